// One station of the bridge as a state machine: the lease, the ids of its
// commands, the stops it follows until the controller confirms them, the
// link changes it tells and the state it publishes. Checked commands, the
// library's readings and the time come in as arguments; what the station
// publishes (state, events, results, online) goes to its outbox, and the
// library calls go out through StationLibrary, whose return codes decide
// the result in the same step. It reads no clock, touches no socket and
// starts no thread: the bridge owns the loop, the connections and the
// port, and applies the outbox after every event.
#ifndef KAVTEL_BRIDGE_STATION_CORE_H
#define KAVTEL_BRIDGE_STATION_CORE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge_config.h"
#include "bridge_messages.h"
#include "lease.h"
#include "supervision.h"

namespace bridge {

// The library calls of one station: the port's open, the stop key and the
// drives of the command table. The bridge's is the flat API on COM<n>.
class StationLibrary {
 public:
  virtual ~StationLibrary() = default;
  // Opens the port unless it is open; true when it is open.
  virtual bool Open() = 0;
  // The stop key pressed and released: the press's return code.
  virtual int PressStop() = 0;
  // A checked drive command through its row's library call.
  virtual int Drive(const Command& command) = 0;
};

// One thing the station asks its owner to publish (or to say on stderr).
struct StationOutput {
  enum class Kind { state, event, result, online, say };
  Kind kind = Kind::event;
  std::string topic;  // empty for say
  std::string payload;
  int qos = 1;
  bool retain = false;
  std::string correlation;  // MQTT 5 correlation data of a result
};

// The timing of the station's rules.
struct StationTimes {
  // A stop is sent and confirmed within this time, or its result says it
  // was not: the library gives a silent controller up after 5 repeats of 1 s.
  std::chrono::steady_clock::duration stopWindow = std::chrono::seconds(10);
  // How long the library must report the belt stopped on a working line,
  // after the stop key was queued, before the stop counts as confirmed: the
  // polling asks the controller's status at least every 2 s, so by then a
  // status answer given after the key has been decoded (identification
  // alone also reports "stop", before any status answer).
  std::chrono::steady_clock::duration stoppedFor = std::chrono::milliseconds(2500);
  // How long opening a port that failed waits before the next try.
  std::chrono::steady_clock::duration reopenPeriod = std::chrono::seconds(2);
  // The lease lapses when its holder's heartbeat stays away this long: a
  // client renews at least every 2 s, so two heartbeats may go missing.
  std::chrono::steady_clock::duration leaseTerm = std::chrono::seconds(5);
  // How often the bridge reads the station: the publishing interval is met
  // half a read early, so that the reads' spacing never stretches it.
  std::chrono::steady_clock::duration readPeriod = std::chrono::milliseconds(100);
  // The longest time between two states of the station.
  std::chrono::steady_clock::duration publishInterval = std::chrono::seconds(1);
  // Ids the station remembers: a client repeats a command within seconds,
  // and each id costs a few hundred bytes for as long as it is remembered.
  std::size_t rememberedIds = 1024;
};

class StationCore {
 public:
  using Clock = std::chrono::steady_clock;
  // The time of an event: the steady clock for the station's rules, the
  // wall clock (milliseconds since 1970) for the documents' time stamps.
  struct Time {
    Clock::time_point now;
    std::int64_t wallMs = 0;
  };

  StationCore(StationConfig config, const std::string& topicRoot, StationTimes times, StationLibrary& library);

  // --- events ---
  // The station's broker connection is up (again): online, and the state
  // at the next tick whatever changed.
  void Connected();
  // A command on <station>/cmd (client empty) or <station>/cmd/<client>,
  // as CheckCommand gave it; requested: where the client asked for the
  // result; reading: the library's readings now.
  void CommandArrived(const std::string& client, const Checked& checked, const ReplyTo& requested,
                      const Reading& reading, Time t);
  // The bridge's read of the station: the port reopened when due, the
  // lease's lapse, the link's change, the open stops, the state when it
  // changed or is due. connected: the station's broker connection is up.
  void Tick(const Reading& reading, bool connected, Time t);
  // The last state output could not be published: it goes again at the
  // next tick.
  void StateNotPublished() { republish_ = true; }
  // The bridge closes the port with the stop group: stops asked from now
  // on are answered with it.
  void CloseBegun() { closing_ = true; }
  // The port's close ended (rc, and whether the controller confirmed the
  // stop group): every open stop ends with it (why: the detail of their
  // results), then the last state (while connected) and offline.
  void Closed(int rc, bool stopConfirmed, const Reading& reading, bool connected, Time t,
              const char* why = "the bridge closed the port with the stop group");

  // --- the outbox: filled by the events, emptied by the owner ---
  std::vector<StationOutput>& Outbox() { return out_; }

  // --- state ---
  const StationConfig& Config() const { return config_; }
  const std::string& Prefix() const { return prefix_; }
  const Lease& StationLease() const { return lease_; }
  const Supervision& StationSupervision() const { return supervision_; }
  std::size_t OpenStops() const { return stops_.size(); }

  // Where a result goes: the station's result topic, or one below it that
  // the client named (never elsewhere: another station's state, say).
  static ReplyTo ReplyFor(const std::string& resultTopic, const ReplyTo& requested);

 private:
  struct PendingStop {
    std::optional<std::string> id;  // none: the station's own stop
    const char* cause = nullptr;
    Clock::time_point deadline;
    bool sent = false;
    bool alreadyStopped = false;  // the library's last word before the key: stopped, on a working line
    std::optional<Clock::time_point> stoppedSince;
  };
  using Outcome = std::variant<nlohmann::json, CommandFault>;

  Outcome TakeLease(const std::string& client, const Command& command, Time t);
  Outcome ReleaseLease(const std::string& client, const Command& command, Time t);
  // The lease holder's commands (CommandArrived has checked the lease).
  Outcome DriveBelt(const Command& command);
  Outcome Supervise(const std::string& client, const Command& command, Time t);
  Outcome Acknowledge(const std::string& client, const Command& command, Time t);
  // The heart rate against the limit: alarms, and the station's own action.
  void Watch(const Reading& reading, Time t);
  // The one way a refusal goes out: the command_refused event, and the
  // result to the id's askers (logged: noted) or to the reply alone.
  void Refuse(const CommandFault& fault, bool noted, const ReplyTo& reply, Time t);
  void Reopen(Time t);
  void CheckLease(const Reading& reading, Time t);
  void TellLink(const Reading& reading, Time t);
  void FollowStops(const Reading& reading, Time t);
  // A stop asked by a command (id) or by the station itself (a lapsed
  // lease: no id, cause names why; no result, its events say what happened).
  void StartStop(const std::optional<std::string>& id, const char* cause, const Reading& reading, Time t);
  // Presses the stop key for a stop not sent yet; "stop_sent" once it went.
  void SendStop(PendingStop& stop, Time t);
  // The stop's last event and, for a command's stop, its result (detail: why
  // it is not confirmed, or how it ended; none when confirmed in time).
  void EndStop(const PendingStop& stop, bool confirmed, const char* detail, Time t);
  void StopEvent(const char* event, const PendingStop& stop, Time t);
  void Event(nlohmann::json event, Time t);
  void Answer(const std::string& id, const nlohmann::json& result);
  void Publish(StationOutput::Kind kind, std::string topic, std::string payload, int qos, bool retain,
               std::string correlation = "");
  void PublishState(const Reading& reading, Time t);

  StationConfig config_;
  std::string prefix_;  // <root>/<station>
  StationTimes times_;
  StationLibrary& library_;
  CommandLog log_;
  Lease lease_;
  Supervision supervision_;
  std::vector<StationOutput> out_;
  std::vector<PendingStop> stops_;
  Reading last_;
  bool republish_ = true;  // publish at the next tick whatever changed (till the first state is on the broker)
  bool connected_ = false;
  Clock::time_point lastPublish_{};
  std::uint64_t sequence_ = 0;
  int lastLink_ = -2;
  Clock::time_point nextOpen_{};
  bool open_ = false;
  bool openFailureSaid_ = false;  // the port's failure to open is on stderr
  bool closing_ = false;
};

}  // namespace bridge

#endif
