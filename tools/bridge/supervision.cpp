#include "supervision.h"

#include <algorithm>
#include <cmath>

#include "kavtel/kavtel.h"

namespace bridge {

using nlohmann::json;

namespace {

Supervision::Clock::duration Seconds(double s) {
  return std::chrono::duration_cast<Supervision::Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

Supervision::Supervision(const HeartRule& rule) : rule_(rule), limit_(rule.limit) {}

// A heart rate counts only from a working line and above 0: the controller
// reports 0 while no chest strap is worn.
std::optional<int> Supervision::HeartRate(const Reading& r) const {
  if (r.link != KAVTEL_LINK_OK || !r.heartRate || *r.heartRate <= 0) return std::nullopt;
  return *r.heartRate;
}

void Supervision::Raise(const char* name, std::int64_t wallMs) { alarm_ = Alarm{name, wallMs, std::nullopt, 0}; }

void Supervision::SetLimit(std::optional<int> bpm) {
  limit_ = bpm;
  raised_ = Raised::none;
  aboveSince_.reset();
  missingSince_.reset();
  nextStep_.reset();
  slowedTo_.reset();
  stopped_ = false;
}

Supervision::Found Supervision::Tick(const Reading& r, Clock::time_point now, std::int64_t wallMs) {
  Found found;
  if (!limit_) return found;
  const Clock::duration after = Seconds(rule_.alarmAfter);
  const std::optional<int> bpm = HeartRate(r);
  if (bpm) {
    missingSince_.reset();
    if (*bpm > *limit_) {
      if (!aboveSince_) aboveSince_ = now;
      if (raised_ != Raised::above && now - *aboveSince_ >= after) {
        raised_ = Raised::above;
        found.alarm = "hr_above";
        Raise(found.alarm, wallMs);
        nextStep_ = now;  // the first step at once
        slowedTo_.reset();
        stopped_ = false;
      }
    } else {
      aboveSince_.reset();
      if (raised_ != Raised::none) {
        raised_ = Raised::none;
        found.alarm = "hr_back";
        Raise(found.alarm, wallMs);
      }
    }
  } else {
    // Without a reading nothing says the heart rate is still above: the
    // crossing is timed afresh, and no action is taken on it.
    aboveSince_.reset();
    const bool running = r.link == KAVTEL_LINK_OK && r.state == KAVTEL_STATE_RUN;
    if (!running) {
      missingSince_.reset();
    } else {
      if (!missingSince_) missingSince_ = now;
      if (raised_ != Raised::lost && now - *missingSince_ >= after) {
        raised_ = Raised::lost;
        found.alarm = "hr_lost";
        Raise(found.alarm, wallMs);
      }
    }
  }
  // The action, while the heart rate is read above the limit after its alarm.
  if (raised_ == Raised::above && bpm && *bpm > *limit_) {
    if (rule_.action == HeartAction::stop && !stopped_) {
      found.stop = true;
      stopped_ = true;
    } else if (rule_.action == HeartAction::slow && nextStep_ && now >= *nextStep_ && r.speed &&
               r.state == KAVTEL_STATE_RUN) {
      // Only a running belt: a speed sent to a belt someone stopped would
      // start it again. From the belt's speed, or from the last step's
      // while the belt is still slowing down to it; never below the floor
      // (in the hundredths the speed is sent in), and a belt at or below it
      // is left as it is.
      const double from = slowedTo_ ? std::min(*r.speed, *slowedTo_) : *r.speed;
      const double to = std::max(std::ceil(rule_.floor * 100 - 1e-6) / 100,
                                 std::round(std::max(rule_.floor, from - rule_.step) * 100) / 100);
      if (to < from - 1e-9) found.slowTo = slowedTo_ = to;
      nextStep_ = now + Seconds(rule_.stepEvery);
    }
  }
  return found;
}

bool Supervision::Ack(const std::string& alarm, const std::string& client, std::int64_t wallMs) {
  if (!alarm_ || alarm_->name != alarm) return false;
  if (!alarm_->ackedBy) {
    alarm_->ackedBy = client;
    alarm_->ackedTs = wallMs;
  }
  return true;
}

void Supervision::SetSession(const std::optional<std::string>& stage, std::optional<double> remainingS,
                             std::int64_t wallMs) {
  if (!stage) {
    session_.reset();
    return;
  }
  if (!session_) session_ = Session{wallMs, "", wallMs, std::nullopt};
  if (session_->stage != *stage) {
    session_->stage = *stage;
    session_->stageStartedMs = wallMs;
  }
  session_->endsMs = remainingS ? std::optional<std::int64_t>(wallMs + static_cast<std::int64_t>(*remainingS * 1000))
                                : std::nullopt;
}

void Supervision::AddTo(json& state, const Reading& r, std::int64_t wallMs) const {
  const std::optional<int> bpm = HeartRate(r);
  state["hr_limit_bpm"] = OrNull(limit_);
  state["hr_above_limit"] = limit_ && bpm ? json(*bpm > *limit_) : json(nullptr);
  if (alarm_) {
    state["alarm"] = {{"alarm", alarm_->name},
                      {"ts", alarm_->ts},
                      {"acked_by", OrNull(alarm_->ackedBy)},
                      {"acked_ts", alarm_->ackedBy ? json(alarm_->ackedTs) : json(nullptr)}};
  } else {
    state["alarm"] = nullptr;
  }
  state["label"] = OrNull(label_);
  if (session_) {
    json s{{"started_ts", session_->startedMs},
           {"stage", session_->stage},
           {"stage_started_ts", session_->stageStartedMs},
           {"in_stage_s", std::max<std::int64_t>(0, (wallMs - session_->stageStartedMs) / 1000)}};
    // Rounded up: "0 s left" only once the time is over.
    s["remaining_s"] = session_->endsMs
                           ? json(std::max<std::int64_t>(0, (*session_->endsMs - wallMs + 999) / 1000))
                           : json(nullptr);
    state["session"] = std::move(s);
  } else {
    state["session"] = nullptr;
  }
}

}  // namespace bridge
