// What a supervisor watches on a station besides its readings, as a state
// machine: the heart-rate limit and its alarms, what the bridge does
// itself while the limit stays crossed, the station's label and the
// session's stage. Readings and the time come in as arguments; what
// happened comes out for the station to publish and carry out. It reads
// no clock and calls nothing.
//
// The alarms, once a limit is set:
//   hr_above  the heart rate has stayed above the limit for the rule's
//             time (a crossing shorter than that raises nothing);
//   hr_lost   the belt has run that long without a heart-rate reading (0,
//             absent, or a line that is not working: no reading is ever
//             taken for "below the limit");
//   hr_back   after either, a reading at or below the limit.
// The last alarm stays in the state until the next one, with who
// acknowledged it.
#ifndef KAVTEL_BRIDGE_SUPERVISION_H
#define KAVTEL_BRIDGE_SUPERVISION_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "bridge_config.h"
#include "bridge_messages.h"

namespace bridge {

class Supervision {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Supervision(const HeartRule& rule);

  // What one reading brought.
  struct Found {
    const char* alarm = nullptr;  // "hr_above", "hr_back" or "hr_lost", newly raised
    std::optional<double> slowTo;  // lower the belt's speed to this (m/s)
    bool stop = false;             // stop the belt
  };
  Found Tick(const Reading& reading, Clock::time_point now, std::int64_t wallMs);

  // The lease holder's limit (none: cleared); a crossing or a loss is
  // timed afresh against it, the alarm in the state stays.
  void SetLimit(std::optional<int> bpm);
  std::optional<int> Limit() const { return limit_; }

  // Acknowledges the station's alarm if it is the one named: false when
  // the station's last alarm is another (or none). The first to
  // acknowledge it is kept.
  bool Ack(const std::string& alarm, const std::string& client, std::int64_t wallMs);

  void SetLabel(std::optional<std::string> label) { label_ = std::move(label); }
  // A stage starts the session if none runs; a stage of another name
  // starts its time afresh; remaining (seconds) sets when the session
  // ends. No stage ends the session.
  void SetSession(const std::optional<std::string>& stage, std::optional<double> remainingS, std::int64_t wallMs);

  // The supervision's fields of the state document, at wallMs.
  void AddTo(nlohmann::json& state, const Reading& reading, std::int64_t wallMs) const;

 private:
  enum class Raised { none, above, lost };
  struct Alarm {
    std::string name;
    std::int64_t ts = 0;
    std::optional<std::string> ackedBy;
    std::int64_t ackedTs = 0;
  };
  struct Session {
    std::int64_t startedMs = 0;
    std::string stage;
    std::int64_t stageStartedMs = 0;
    std::optional<std::int64_t> endsMs;
  };

  std::optional<int> HeartRate(const Reading& r) const;
  void Raise(const char* name, std::int64_t wallMs);

  HeartRule rule_;
  std::optional<int> limit_;
  Raised raised_ = Raised::none;
  std::optional<Clock::time_point> aboveSince_;
  std::optional<Clock::time_point> missingSince_;
  std::optional<Clock::time_point> nextStep_;  // slow: the next step; stop: none once stopped
  std::optional<double> slowedTo_;             // slow: the speed of this crossing's last step
  bool stopped_ = false;                       // stop: this crossing has stopped the belt
  std::optional<Alarm> alarm_;
  std::optional<std::string> label_;
  std::optional<Session> session_;
};

}  // namespace bridge

#endif
