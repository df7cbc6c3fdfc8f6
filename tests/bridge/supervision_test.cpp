// A station's heart-rate supervision on a manual clock, through the
// station's core: when an alarm is raised (and when a crossing is too
// short to raise one), what the state shows, who may acknowledge, and
// the station's own action: the speed lowered in steps to a floor, or a
// stop.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavtel/kavtel.h"
#include "station_core.h"
#include "station_test_support.h"

namespace {

using bridge::HeartAction;
using bridge::Reading;
using bridge::StationCore;
using bridge::StationOutput;
using nlohmann::json;
using namespace std::chrono_literals;

using station_test::FakeLibrary;

// A running belt at `speed` with heart rate `bpm` (0: the controller has
// no reading).
Reading Belt(int bpm, double speed = 2.0, int state = KAVTEL_STATE_RUN) {
  Reading r;
  r.link = KAVTEL_LINK_OK;
  r.state = state;
  r.speed = speed;
  r.heartRate = bpm;
  return r;
}

// Every station here shares these settings: a 3.0 maximum speed and, for the slow action, steps of
// 0.25 sent 30 s apart down to a floor of 1.0. Tests change only the limit, the action and remote
// control, plus the floor or host where they set those.
bridge::StationConfig Config(std::optional<int> limit, HeartAction action = HeartAction::none,
                             bool remote = true) {
  bridge::StationConfig c;
  c.name = "belt";
  c.com = 3;
  c.remoteControl = remote;
  c.maxSpeed = 3.0;
  c.heart.limit = limit;
  c.heart.action = action;
  // With these numbers a belt at 1.6 under a held crossing is sent 1.35 when the alarm is raised
  // and 1.1 thirty seconds later. It is then sent 1.0, because 0.85 would fall below the floor.
  c.heart.step = 0.25;
  c.heart.stepEvery = 30;
  c.heart.floor = 1.0;
  return c;
}

class Supervised {
 public:
  // The core gets default StationTimes, and every alarm timeline below depends on a condition
  // being held for 10,000 ms before its alarm. Connected is called here, before any Tick or Send.
  explicit Supervised(bridge::StationConfig config) : core_(std::move(config), "kavtel", bridge::StationTimes{}, library_) {
    core_.Connected();
  }

  // Tests give times in milliseconds, and station_test::At turns them into the core's clock. There
  // each published timestamp reads 1800000000000 plus those milliseconds, so a tick at 11,000 is
  // stamped 1800000011000.
  void Tick(const Reading& r, int ms) { core_.Tick(r, true, station_test::At(ms)); }
  // A command travels with a reading too: a calm running belt at 120 bpm unless the test passes
  // another.
  void Send(const std::string& client, const std::string& payload, int ms, const Reading& r = Belt(120)) {
    station_test::Send(core_, client, payload, ms, r);
  }
  std::vector<StationOutput> Take() { return station_test::Take(core_); }
  static std::vector<json> Of(const std::vector<StationOutput>& out, StationOutput::Kind kind) {
    return station_test::Of(out, kind);
  }
  static std::vector<std::string> EventNames(const std::vector<StationOutput>& out) {
    return station_test::EventNames(out);
  }
  // The last state published since the last Take.
  json State() {
    // Take drains every queued output, so events and results published since the previous Take are
    // lost along with the older states. A test that needs them must Take them first. The result is
    // null when no state was published.
    const auto states = Of(Take(), StationOutput::Kind::state);
    return states.empty() ? json() : states.back();
  }

  // Declared before core_ because members are built in declaration order and core_'s constructor
  // is handed library_. Tests read its drives (speed commands) and presses (stops) to see what the
  // station sent.
  FakeLibrary library_;
  StationCore core_;
};

// One timeline of readings against a limit of 150 bpm and the default 10 s.
struct AlarmCase {
  const char* what;
  // std::nullopt leaves the station with no limit, and so with no heart-rate alarm at all.
  std::optional<int> limit;
  std::vector<std::pair<int, Reading>> ticks;        // ms, reading
  std::vector<std::pair<int, std::string>> alarms;  // ms, alarm raised then
};

class HeartAlarms : public testing::TestWithParam<AlarmCase> {};

TEST_P(HeartAlarms, RaisedWhenTheConditionHeldLongEnough) {
  const AlarmCase& c = GetParam();
  Supervised s(Config(c.limit));
  std::vector<std::pair<int, std::string>> raised;
  for (const auto& [ms, reading] : c.ticks) {
    s.Tick(reading, ms);
    // Only events whose names start with hr_ are recorded, each with its tick's time, so other
    // events in the same output do not enter the comparison.
    for (const std::string& name : Supervised::EventNames(s.Take()))
      if (name.rfind("hr_", 0) == 0) raised.emplace_back(ms, name);
  }
  EXPECT_EQ(raised, c.alarms) << c.what;
}

// Each case is named by its index. In the brief crossing 150 is not above the limit, so the
// crossing restarts at 15,000 ms; at 24,999 it has lasted 9,999 ms, one short. In the
// missing-reading case the gap at 5,000 ends the crossing and the reading counts as lost from
// 15,000, so hr_lost comes at 25,000.
INSTANTIATE_TEST_SUITE_P(
    Timelines, HeartAlarms,
    testing::Values(
        AlarmCase{"above for 9,999 ms is not yet, 10,000 ms is",
                  150,
                  {{0, Belt(151)}, {9999, Belt(160)}, {10000, Belt(158)}, {11000, Belt(170)}},
                  {{10000, "hr_above"}}},
        AlarmCase{"a brief crossing raises nothing",
                  150,
                  {{0, Belt(160)}, {9000, Belt(160)}, {9100, Belt(150)}, {15000, Belt(160)}, {24999, Belt(160)}},
                  {}},
        AlarmCase{"back below after the alarm",
                  150,
                  {{0, Belt(160)}, {10000, Belt(160)}, {12000, Belt(149)}, {13000, Belt(140)}},
                  {{10000, "hr_above"}, {12000, "hr_back"}}},
        AlarmCase{"a running belt without a reading is lost, and back with one",
                  150,
                  {{0, Belt(0)}, {9999, Belt(0)}, {10000, Belt(0)}, {20000, Belt(0)}, {21000, Belt(130)}},
                  {{10000, "hr_lost"}, {21000, "hr_back"}}},
        AlarmCase{"a missing reading is never below: it breaks the crossing and counts as lost",
                  150,
                  {{0, Belt(160)}, {5000, Belt(0)}, {9000, Belt(160)}, {15000, Belt(0)}, {25000, Belt(0)}},
                  {{25000, "hr_lost"}}},
        AlarmCase{"a standing belt without a reading is not lost",
                  150,
                  {{0, Belt(0, 0, KAVTEL_STATE_STOP)}, {30000, Belt(0, 0, KAVTEL_STATE_STOP)}},
                  {}},
        AlarmCase{"no limit, no alarm", std::nullopt, {{0, Belt(200)}, {30000, Belt(0)}, {60000, Belt(0)}}, {}}),
    [](const testing::TestParamInfo<AlarmCase>& param) { return "case" + std::to_string(param.index); });

TEST(Supervision, TheStateShowsTheLimitTheCrossingAndWhoAcknowledged) {
  Supervised s(Config(150));
  s.Tick(Belt(120), 0);
  json state = s.State();
  EXPECT_EQ(state["hr_limit_bpm"], 150);
  EXPECT_EQ(state["hr_above_limit"], false);
  EXPECT_TRUE(state["alarm"].is_null());
  s.Tick(Belt(0), 100);
  EXPECT_TRUE(s.State()["hr_above_limit"].is_null()) << "no reading is never 'below'";

  // The crossing starts at 1,000 ms, so at 11,000 it has lasted the 10,000 ms an alarm needs, and
  // the alarm carries that tick's timestamp.
  s.Tick(Belt(170), 1000);
  s.Tick(Belt(170), 11000);
  state = s.State();
  EXPECT_EQ(state["hr_above_limit"], true);
  EXPECT_EQ(state["alarm"], (json{{"alarm", "hr_above"}, {"ts", 1800000011000}, {"acked_by", nullptr},
                                  {"acked_ts", nullptr}}));

  // On the shared topic an ack names no one: refused. Another alarm's name
  // is refused too; the right one is taken and the first acker kept.
  s.Send("", R"({"id":"k0","cmd":"ack","alarm":"hr_above"})", 11500);
  // The current alarm is hr_above, so naming hr_lost gets no_alarm. The earlier ack with an empty
  // client gets no_client.
  s.Send("nurse", R"({"id":"k1","cmd":"ack","alarm":"hr_lost"})", 11600);
  auto out = s.Take();
  auto results = Supervised::Of(out, StationOutput::Kind::result);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["error"], "no_client");
  EXPECT_EQ(results[1]["error"], "no_alarm");
  s.Send("nurse", R"({"id":"k2","cmd":"ack","alarm":"hr_above"})", 12000);
  // A second acker is also answered ok and gets its own alarm_acked event, yet the state still
  // names the nurse as the one who acknowledged.
  s.Send("doctor", R"({"id":"k3","cmd":"ack","alarm":"hr_above"})", 12500);
  out = s.Take();
  results = Supervised::Of(out, StationOutput::Kind::result);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[1]["ok"], true);
  EXPECT_EQ(Supervised::EventNames(out), (std::vector<std::string>{"alarm_acked", "alarm_acked"}));
  s.Tick(Belt(170), 13000);
  EXPECT_EQ(s.State()["alarm"]["acked_by"], "nurse");

  // The next alarm is a new one, not acknowledged.
  s.Tick(Belt(140), 14000);
  // Dropping to 140 raises hr_back on that same tick, with no waiting period. It replaces hr_above
  // and starts again with acked_by null.
  state = s.State();
  EXPECT_EQ(state["alarm"]["alarm"], "hr_back");
  EXPECT_TRUE(state["alarm"]["acked_by"].is_null());
}

TEST(Supervision, AStationWithRemoteControlOffIsAcknowledgedButNotSet) {
  Supervised s(Config(150, HeartAction::none, /*remote=*/false));
  s.Tick(Belt(0), 0);
  // A running belt with no reading for 10,000 ms raises hr_lost, which the nurse then acknowledges
  // without holding a lease.
  s.Tick(Belt(0), 10000);
  s.Take();
  s.Send("nurse", R"({"id":"k1","cmd":"ack","alarm":"hr_lost"})", 10100);
  s.Send("nurse", R"({"id":"k2","cmd":"hr_limit","bpm":120})", 10200);
  const auto results = Supervised::Of(s.Take(), StationOutput::Kind::result);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[1]["error"], "remote_control_off");
  EXPECT_EQ(s.core_.StationSupervision().Limit(), 150);
}

TEST(Supervision, OnlyTheLeaseHolderSetsTheLimitLabelAndSession) {
  Supervised s(Config(std::nullopt));
  s.Send("nurse", R"({"id":"h0","cmd":"hr_limit","bpm":140})", 0);
  EXPECT_EQ(Supervised::Of(s.Take(), StationOutput::Kind::result).at(0)["error"], "not_lease_holder");
  // Once the nurse holds the lease, the next four commands succeed, while a label from another
  // client is still refused.
  s.Send("nurse", R"({"id":"l","cmd":"lease"})", 100);
  s.Send("nurse", R"({"id":"h1","cmd":"hr_limit","bpm":140})", 200);
  s.Send("nurse", R"({"id":"b1","cmd":"label","text":"P-042"})", 300);
  s.Send("nurse", R"({"id":"e1","cmd":"session","stage":"warm-up","remaining_s":600})", 1000);
  s.Send("other", R"({"id":"b2","cmd":"label","text":"someone else"})", 1100);
  auto out = s.Take();
  const auto results = Supervised::Of(out, StationOutput::Kind::result);
  ASSERT_EQ(results.size(), 5u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i]["ok"], true) << results[i];
  EXPECT_EQ(results[4]["error"], "not_lease_holder");

  // The session started at 1,000 ms, so at 61,500 it has run 60,500 ms, shown as 60 whole seconds.
  // remaining_s counts down from the 600 it was given to 540.
  s.Tick(Belt(120), 61500);
  json state = s.State();
  EXPECT_EQ(state["hr_limit_bpm"], 140);
  EXPECT_EQ(state["label"], "P-042");
  EXPECT_EQ(state["session"], (json{{"started_ts", 1800000001000}, {"stage", "warm-up"},
                                    {"stage_started_ts", 1800000001000}, {"in_stage_s", 60}, {"remaining_s", 540}}));
  // The same stage again keeps its time; another starts it anew; null ends.
  s.Send("nurse", R"({"id":"l2","cmd":"lease"})", 61900);  // a lease of 5 s, renewed
  // Sending the stage already running keeps its stage_started_ts; only remaining_s is replaced.
  s.Send("nurse", R"({"id":"e2","cmd":"session","stage":"warm-up","remaining_s":500})", 62000);
  // Each lease is taken less than 5 s after the one before, so the nurse still holds it for every
  // command up to 76,000 ms.
  s.Send("nurse", R"({"id":"l3","cmd":"lease"})", 66000);
  s.Send("nurse", R"({"id":"e3","cmd":"session","stage":"stage 2","remaining_s":null})", 70000);
  s.Send("nurse", R"({"id":"l4","cmd":"lease"})", 74000);
  // Stage 2 began at 70,000 ms, so at 75,000 it is five seconds in, while started_ts keeps the
  // session's first start. Its null remaining_s stays null instead of counting down.
  s.Tick(Belt(120), 75000);
  state = s.State();
  EXPECT_EQ(state["session"]["started_ts"], 1800000001000);
  EXPECT_EQ(state["session"]["stage"], "stage 2");
  EXPECT_EQ(state["session"]["in_stage_s"], 5);
  EXPECT_TRUE(state["session"]["remaining_s"].is_null());
  s.Send("nurse", R"({"id":"e4","cmd":"session","stage":null,"remaining_s":null})", 76000);
  s.Send("nurse", R"({"id":"b3","cmd":"label","text":null})", 76000);
  // Clearing the limit also turns hr_above_limit null, since with no limit there is nothing to be
  // above.
  s.Send("nurse", R"({"id":"h2","cmd":"hr_limit","bpm":null})", 76000);
  s.Tick(Belt(120), 76100);
  state = s.State();
  EXPECT_TRUE(state["session"].is_null());
  EXPECT_TRUE(state["label"].is_null());
  EXPECT_TRUE(state["hr_limit_bpm"].is_null());
  EXPECT_TRUE(state["hr_above_limit"].is_null());
}

TEST(Supervision, SlowLowersTheSpeedInStepsNeverBelowTheFloorAndOnlyWhileAbove) {
  Supervised s(Config(150, HeartAction::slow));
  s.Tick(Belt(170, 1.6), 0);
  s.Take();  // the link's event
  EXPECT_TRUE(s.library_.drives.empty());
  // The first step is taken from the belt's own reading: 1.6 − 0.25 = 1.35.
  s.Tick(Belt(170, 1.6), 10000);  // the alarm, and the first step with it
  ASSERT_EQ(s.library_.drives.size(), 1u);
  EXPECT_EQ(s.library_.drives[0].kind, bridge::CommandKind::speed);
  EXPECT_DOUBLE_EQ(s.library_.drives[0].value, 1.35);
  const auto events = Supervised::Of(s.Take(), StationOutput::Kind::event);
  // The first event is the alarm itself, hr_above; the second reports the action, with done true.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1]["event"], "hr_action");
  EXPECT_EQ(events[1]["action"], "slow");
  EXPECT_EQ(events[1]["cause"], "hr_above");
  EXPECT_EQ(events[1]["done"], true);

  // At 39,999 ms only 29,999 ms have passed since the first step, one short of the 30 s interval.
  s.Tick(Belt(170, 1.5), 39999);  // the belt still slowing down
  EXPECT_EQ(s.library_.drives.size(), 1u) << "a step waits its interval";
  s.Tick(Belt(170, 1.5), 40000);
  ASSERT_EQ(s.library_.drives.size(), 2u);
  // 1.35 − 0.25 = 1.1, even though the belt still reports 1.5.
  EXPECT_DOUBLE_EQ(s.library_.drives[1].value, 1.1) << "from the last step, not from the slowing belt";
  s.Tick(Belt(170, 1.1), 70000);
  ASSERT_EQ(s.library_.drives.size(), 3u);
  // 1.1 − 0.25 = 0.85 is below the 1.0 floor, so the floor itself is sent.
  EXPECT_DOUBLE_EQ(s.library_.drives[2].value, 1.0) << "the floor, not below";
  s.Tick(Belt(170, 1.05), 100000);
  EXPECT_EQ(s.library_.drives.size(), 3u) << "a belt at the floor is left as it is, slowing down or not";

  // Back below: no more steps, even when it crosses again briefly.
  s.Tick(Belt(140, 1.5), 101000);
  s.Tick(Belt(170, 1.5), 102000);
  // The new crossing began at 102,000 ms and at 111,000 has lasted only 9,000 ms. That is too
  // short to raise hr_above again, so no step follows.
  s.Tick(Belt(170, 1.5), 111000);
  EXPECT_EQ(s.library_.drives.size(), 3u);
}

TEST(Supervision, ABeltSomeoneStoppedIsNeverSentASpeed) {
  Supervised s(Config(150, HeartAction::slow));
  s.Tick(Belt(170, 2.0), 0);
  s.Tick(Belt(170, 2.0), 10000);
  ASSERT_EQ(s.library_.drives.size(), 1u);
  // Stopped while the heart rate is still above: a speed now would start
  // the belt again, however fast it still turns while it slows down.
  s.Tick(Belt(170, 1.2, KAVTEL_STATE_STOPPING), 40000);
  s.Tick(Belt(170, 0.0, KAVTEL_STATE_STOP), 70000);
  EXPECT_EQ(s.library_.drives.size(), 1u) << "a step sent to a belt that was stopped";
}

TEST(Supervision, AFloorBetweenHundredthsIsNeverUnderstepped) {
  bridge::StationConfig config = Config(150, HeartAction::slow);
  config.heart.floor = 0.554;  // the speed goes out in hundredths
  Supervised s(config);
  s.Tick(Belt(170, 0.7), 0);
  s.Tick(Belt(170, 0.7), 10000);
  ASSERT_EQ(s.library_.drives.size(), 1u);
  // 0.7 − 0.25 = 0.45 lies below the floor. The nearest hundredth to 0.554, 0.55, is itself under
  // the floor, so 0.56 is sent.
  EXPECT_DOUBLE_EQ(s.library_.drives[0].value, 0.56);
}

TEST(Supervision, StopStopsAHostsBeltOnceACrossingAndSaysWhy) {
  bridge::StationConfig config = Config(150, HeartAction::stop, /*remote=*/false);
  config.host = "trainer.exe";  // a host's belt: the stop and nothing else
  Supervised s(config);
  s.Tick(Belt(170), 0);
  s.Take();  // the link's event
  s.Tick(Belt(170), 10000);
  // presses counts the stops the station sent through the library.
  EXPECT_EQ(s.library_.presses, 1);
  const auto events = Supervised::Of(s.Take(), StationOutput::Kind::event);
  // The alarm's tick yields three events, in order: the alarm with its reading and limit, the
  // action, and the sent stop naming its cause.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0]["event"], "hr_above");
  EXPECT_EQ(events[0]["bpm"], 170);
  EXPECT_EQ(events[0]["limit_bpm"], 150);
  EXPECT_EQ(events[1]["event"], "hr_action");
  EXPECT_EQ(events[1]["action"], "stop");
  EXPECT_EQ(events[2]["event"], "stop_sent");
  EXPECT_EQ(events[2]["cause"], "hr_above");
  s.Tick(Belt(170, 0, KAVTEL_STATE_STOP), 11000);
  s.Tick(Belt(165, 0, KAVTEL_STATE_STOP), 20000);
  // Later ticks are still above the limit while the belt stands, yet they bring no second press.
  EXPECT_EQ(s.library_.presses, 1) << "one stop for one crossing";
  EXPECT_TRUE(s.library_.drives.empty());
}

}  // namespace
