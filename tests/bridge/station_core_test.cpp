// A station of the bridge on a manual clock, with a library that only
// records what it is asked: the stop rule at its edges, the lease's lapse,
// the one path of a refusal, and the stops still open when the port closes.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kavtel/kavtel.h"
#include "station_core.h"
#include "station_test_support.h"

namespace {

using bridge::Reading;
using bridge::StationCore;
using bridge::StationOutput;
using nlohmann::json;
using namespace std::chrono_literals;

using station_test::FakeLibrary;
using station_test::Of;
using station_test::EventNames;

// Only link and state are set; every other field keeps whatever a default-constructed Reading
// holds, so these readings carry no speed or distance.
Reading Belt(int link, int state) {
  Reading r;
  r.link = link;
  r.state = state;
  return r;
}
const Reading kStopped = Belt(KAVTEL_LINK_OK, KAVTEL_STATE_STOP);
const Reading kRunning = Belt(KAVTEL_LINK_OK, KAVTEL_STATE_RUN);
// A lost line that still reports the stop state: the stop rule counts only a working line, so
// kLost breaks a stopped run even though its state is stop.
const Reading kLost = Belt(KAVTEL_LINK_LOST, KAVTEL_STATE_STOP);

// Each test starts with the core connected and one running read at 0 ms, and Take drops what that
// produced, so a test sees only its own outputs.
class Station : public testing::Test {
 protected:
  // library_ is declared before core_, so it is constructed first when core_ is handed it;
  // swapping the two declarations would pass the core a library not yet built.
  Station() : core_(Config(), "kavtel", bridge::StationTimes{}, library_) {
    // Connected comes before the first Tick, because a core publishes nothing until the connection
    // is up.
    core_.Connected();
    Tick(kRunning, 0);
    Take();
  }

  // maxSpeed 3.0 is the bound the refusal test crosses with a speed of 9, while 2.5 and 3 stay
  // within it.
  static bridge::StationConfig Config() {
    bridge::StationConfig c;
    c.name = "belt";
    c.com = 3;
    c.remoteControl = true;
    c.maxSpeed = 3.0;
    c.maxElevation = 10;
    return c;
  }

  // Tests speak only in milliseconds from the start; At turns those into the core's steady time
  // and wall time.
  static StationCore::Time At(int ms) { return station_test::At(ms); }

  // The second argument is always true here, unlike the tests further down that build their own
  // core and pass false.
  void Tick(const Reading& r, int ms) { core_.Tick(r, true, At(ms)); }

  // The reading defaults to a running belt, so a stop sent without one is asked of a moving belt.
  void Send(const std::string& client, const std::string& payload, int ms, const Reading& r = kRunning) {
    station_test::Send(core_, client, payload, ms, r);
  }

  // The outbox is swapped out, so each call returns only what was published since the previous
  // one.
  std::vector<StationOutput> Take() { return station_test::Take(core_); }

  FakeLibrary library_;
  StationCore core_;
};

// The stop rule: sent, then reported stopped on a working line for 2.5 s
// without a break, within 10 s of the command.
struct StopCase {
  const char* what;
  // Ticks are fed in order, each with its time in ms after the stop was sent at 0 ms.
  std::vector<std::pair<int, Reading>> ticks;  // ms, the library's readings
  // The time of the one tick that yields the stop's result; that tick is expected to give the only
  // result.
  int endsAt;                                  // the tick whose read ends the stop
  bool confirmed;
  // A detail of "" means the result must carry no detail key at all.
  const char* detail;  // part of the result's detail; "" for none
  // What every press of the stop key returns; anything but KAVTEL_OK leaves the stop unsent.
  int pressRc = KAVTEL_OK;
};

class StopRule : public Station, public testing::WithParamInterface<StopCase> {};

TEST_P(StopRule, EndsAtItsEdge) {
  const StopCase& c = GetParam();
  // Set before the command, because the press happens as the command arrives.
  library_.pressRc = c.pressRc;
  Send("", R"({"id":"s","cmd":"stop"})", 0);
  const auto sent = Take();
  // Only a press that returns KAVTEL_OK yields stop_sent; a refused press yields no event.
  EXPECT_EQ(EventNames(sent), (c.pressRc == KAVTEL_OK ? std::vector<std::string>{"stop_sent"}
                                                      : std::vector<std::string>{}));
  EXPECT_TRUE(Of(sent, StationOutput::Kind::result).empty()) << "answered before it ended";
  std::optional<int> endedAt;
  std::vector<json> results;
  // Every tick's results are collected, and endedAt keeps the time of the first tick that gave
  // one.
  for (const auto& [ms, reading] : c.ticks) {
    Tick(reading, ms);
    const auto out = Take();
    for (const json& r : Of(out, StationOutput::Kind::result)) {
      results.push_back(r);
      if (!endedAt) endedAt = ms;
    }
  }
  // Exactly one result over all ticks: a stop is answered once, never again on later reads.
  ASSERT_EQ(results.size(), 1u) << c.what;
  EXPECT_EQ(endedAt.value_or(-1), c.endsAt) << c.what;
  EXPECT_EQ(results[0]["id"], "s");
  EXPECT_EQ(results[0]["ok"], true);
  EXPECT_EQ(results[0]["confirmed"], c.confirmed) << c.what;
  // The stop arrived with the default running reading, so it never counts as already stopped;
  // compare the standing-belt test.
  EXPECT_EQ(results[0]["already_stopped"], false);
  // The first character is checked because an empty detail means "no detail expected".
  if (c.detail[0] == '\0') {
    EXPECT_FALSE(results[0].contains("detail")) << c.what;
  } else {
    EXPECT_NE(results[0].value("detail", "").find(c.detail), std::string::npos) << c.what << ": " << results[0];
  }
  EXPECT_EQ(core_.OpenStops(), 0u);
}

// Index names are used because gtest test names allow only letters, digits and underscores, which
// the case descriptions break. Worked ends: lost at 2,000 and stopped again at 2,100 ends at 2,100
// + 2,500 = 4,600; running at 2,000 and stopped at 3,000 ends at 5,500; identifying at 0 and
// stopped from 2,600 ends at 5,100; stopped from 7,600 would need 10,100, past the 10,000 window,
// so it ends unconfirmed.
INSTANTIATE_TEST_SUITE_P(
    Edges, StopRule,
    testing::Values(
        StopCase{"stopped 2,499 ms is not yet, 2,500 ms is", {{0, kStopped}, {2499, kStopped}, {2500, kStopped}},
                 2500, true, ""},
        StopCase{"never stopped: open at 9,999 ms, ended at 10,000 ms",
                 {{0, kRunning}, {5000, kRunning}, {9999, kRunning}, {10000, kRunning}}, 10000, false,
                 "did not report the belt stopped"},
        StopCase{"a break in the line starts the 2.5 s anew",
                 {{0, kStopped}, {2000, kLost}, {2100, kStopped}, {4599, kStopped}, {4600, kStopped}}, 4600, true,
                 ""},
        StopCase{"a belt that runs again starts them anew",
                 {{0, kStopped}, {2000, kRunning}, {3000, kStopped}, {5499, kStopped}, {5500, kStopped}}, 5500, true,
                 ""},
        StopCase{"identifying is no working line",
                 {{0, Belt(KAVTEL_LINK_IDENTIFYING, KAVTEL_STATE_STOP)}, {2600, kStopped}, {5099, kStopped},
                  {5100, kStopped}},
                 5100, true, ""},
        StopCase{"stopped too late for the window", {{0, kRunning}, {7600, kStopped}, {9999, kStopped}, {10000, kStopped}},
                 10000, false, "did not report the belt stopped"},
        StopCase{"the key never taken: not reachable",
                 {{0, kStopped}, {5000, kStopped}, {9999, kStopped}, {10000, kStopped}}, 10000, false,
                 "not reachable", KAVTEL_DETECTING}),
    [](const testing::TestParamInfo<StopCase>& param) { return "case" + std::to_string(param.index); });

TEST_F(Station, AStopOnAStandingBeltSaysSoAndAKeyRefusedAtFirstIsPressedAtTheNextRead) {
  // The first press is refused as the library's detecting code.
  library_.pressRc = KAVTEL_DETECTING;
  Send("", R"({"id":"s1","cmd":"stop"})", 0, kStopped);
  EXPECT_EQ(library_.presses, 1);
  // A refused press sends no event; the stop stays open and waits for the next read.
  EXPECT_TRUE(EventNames(Take()).empty());
  library_.pressRc = KAVTEL_OK;
  // The next read tries the key again, and this time it goes.
  Tick(kStopped, 100);
  EXPECT_EQ(library_.presses, 2);
  EXPECT_EQ(EventNames(Take()), std::vector<std::string>{"stop_sent"});
  // The 2.5 s run from the read after the key went.
  Tick(kStopped, 2599);
  EXPECT_TRUE(Of(Take(), StationOutput::Kind::result).empty());
  // The key went at the 100 ms read, so 100 + 2,500 = 2,600 is the first read that ends the stop.
  Tick(kStopped, 2600);
  const auto results = Of(Take(), StationOutput::Kind::result);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["confirmed"], true);
  // The stop arrived with a stopped reading, so the result marks the belt as already stopped.
  EXPECT_EQ(results[0]["already_stopped"], true);
  EXPECT_EQ(library_.presses, 2) << "a sent stop is never pressed again";
}

TEST_F(Station, ALapsedLeaseStopsTheBeltItWasDriving) {
  // Console takes the lease at 0 ms and drives it to 2.5 at 1,000 ms.
  Send("console", R"({"id":"l1","cmd":"lease"})", 0);
  Send("console", R"({"id":"d1","cmd":"speed","value":2.5})", 1000);
  ASSERT_EQ(library_.drives.size(), 1u);
  EXPECT_DOUBLE_EQ(library_.drives[0].value, 2.5);
  auto out = Take();
  // A speed command yields a result but no event; only the lease taken is told.
  EXPECT_EQ(EventNames(out), std::vector<std::string>{"lease_taken"});
  ASSERT_EQ(Of(out, StationOutput::Kind::result).size(), 2u);
  EXPECT_EQ(Of(out, StationOutput::Kind::result)[1]["ok"], true);

  // With the default StationTimes the lease has not lapsed at 4,999 ms and has lapsed at 5,000 ms.
  Tick(kRunning, 4999);
  EXPECT_TRUE(EventNames(Take()).empty());
  EXPECT_EQ(library_.presses, 0);
  Tick(kRunning, 5000);
  out = Take();
  // The lapse is told before the stop it sends.
  EXPECT_EQ(EventNames(out), (std::vector<std::string>{"lease_lapsed", "stop_sent"}));
  EXPECT_EQ(Of(out, StationOutput::Kind::event)[1]["cause"], "lease_lapsed");
  // No command asked for this stop, so it has no id and its cause names the lapse.
  EXPECT_TRUE(Of(out, StationOutput::Kind::event)[1]["id"].is_null());
  EXPECT_EQ(library_.presses, 1);
  EXPECT_FALSE(core_.StationLease().Holder());

  // The lapsed holder drives no more; its stop ends with events only.
  Send("console", R"({"id":"d2","cmd":"speed","value":3})", 5100);
  // The drive count stays at one: the lapsed holder's speed never reaches the library.
  EXPECT_EQ(library_.drives.size(), 1u);
  out = Take();
  ASSERT_EQ(Of(out, StationOutput::Kind::result).size(), 1u);
  EXPECT_EQ(Of(out, StationOutput::Kind::result)[0]["error"], "not_lease_holder");
  Tick(kStopped, 5200);
  // Stopped from 5,200 ms, so 5,200 + 2,500 = 7,700 confirms the stop.
  Tick(kStopped, 7700);
  out = Take();
  EXPECT_EQ(EventNames(out), std::vector<std::string>{"stop_confirmed"});
  // A stop with no asker ends with the event only, and no result.
  EXPECT_TRUE(Of(out, StationOutput::Kind::result).empty());
}

// Every refusal, whoever finds it, is one event and one result to the
// id's askers; a repeated id gets its first result and is never run again.
TEST_F(Station, ARefusalIsOneEventAndOneResult) {
  struct Refusal {
    std::string client, payload, error;
    int driveRc;
  };
  const std::vector<Refusal> refusals{
      {"console", R"({"id":"r1","cmd":"speed","value":9})", "out_of_range", KAVTEL_OK},
      {"", R"({"id":"r2","cmd":"speed","value":1})", "no_client", KAVTEL_OK},
      {"console", R"({"id":"r3","cmd":"release"})", "not_lease_holder", KAVTEL_OK},
      {"console", R"({"id":"r4","cmd":"speed","value":1})", "not_lease_holder", KAVTEL_OK},
      {"other", R"({"id":"r5","cmd":"lease"})", "lease_held", KAVTEL_OK},
      {"console", R"({"id":"r6","cmd":"speed","value":1})", "treadmill_refused", KAVTEL_DETECTING},
  };
  // Each send moves the clock on by 100 ms.
  int ms = 0;
  for (const Refusal& r : refusals) {
    // Console must hold the lease first, so that "other" is refused for a held lease; console then
    // keeps it, which lets r6 get past the lease check and reach the library.
    if (r.error == "lease_held") {
      Send("console", R"({"id":"take","cmd":"lease"})", ms);
      Take();
    }
    // Only r6 sets a failing drive code, and only r6 reaches Drive.
    library_.driveRc = r.driveRc;
    const std::size_t drives = library_.drives.size();
    Send(r.client, r.payload, ms += 100);
    const auto out = Take();
    const auto events = Of(out, StationOutput::Kind::event);
    const auto results = Of(out, StationOutput::Kind::result);
    ASSERT_EQ(events.size(), 1u) << r.payload;
    ASSERT_EQ(results.size(), 1u) << r.payload;
    EXPECT_EQ(events[0]["event"], "command_refused");
    EXPECT_EQ(events[0]["error"], r.error) << r.payload;
    EXPECT_EQ(results[0]["error"], r.error) << r.payload;
    EXPECT_EQ(results[0]["id"], events[0]["id"]);
    EXPECT_EQ(results[0]["ok"], false);
    // Refusals found by the station itself never call Drive; only the library's own refusal adds a
    // drive. r1 is out of range although console holds no lease, so here the range is checked
    // first.
    EXPECT_EQ(library_.drives.size(), drives + (r.error == "treadmill_refused" ? 1 : 0)) << r.payload;
    // Asked again: the same result, not run again.
    Send(r.client, r.payload, ms += 100);
    const auto again = Take();
    EXPECT_TRUE(Of(again, StationOutput::Kind::event).empty()) << r.payload;
    ASSERT_EQ(Of(again, StationOutput::Kind::result).size(), 1u);
    // The repeat gets back the very same result document, with no new event.
    EXPECT_EQ(Of(again, StationOutput::Kind::result)[0], results[0]);
    EXPECT_EQ(library_.drives.size(), drives + (r.error == "treadmill_refused" ? 1 : 0)) << r.payload;
  }
}

// The port closes with the stop group: a stop still open, and one asked
// while the group is on its way (not pressed again), end with the close.
TEST_F(Station, StopsStillOpenAtTheCloseEndWithIt) {
  // Each case is the close's return code, whether the close confirmed the stop, and the confirmed
  // flag expected on the results; only KAVTEL_OK with a confirmed close gives confirmed results.
  for (const auto& [rc, confirmed, expected] : {std::tuple<int, bool, bool>{KAVTEL_OK, true, true},
                                                {KAVTEL_OK, false, false},
                                                {KAVTEL_NOT_OPEN, false, false}}) {
    FakeLibrary library;
    StationCore core(Config(), "kavtel", bridge::StationTimes{}, library);
    core.Connected();
    core.Tick(kRunning, true, At(0));
    // Stop a arrives before the close and is pressed at once.
    core.CommandArrived("", bridge::CheckCommand(R"({"id":"a","cmd":"stop"})", core.Config(), At(0).wallMs), {},
                        kRunning, At(0));
    // From here the close is on its way, so stop b is not pressed.
    core.CloseBegun();
    core.CommandArrived("", bridge::CheckCommand(R"({"id":"b","cmd":"stop"})", core.Config(), At(50).wallMs), {},
                        kRunning, At(50));
    EXPECT_EQ(library.presses, 1);
    // Cleared so that only the close's outputs are checked.
    core.Outbox().clear();
    // No ticks come between 0 and 20,000 ms, so the stops end with the close and not with their
    // window.
    core.Closed(rc, confirmed, kStopped, true, At(20000));
    const auto& out = core.Outbox();
    const auto results = Of(out, StationOutput::Kind::result);
    // Both a and b get a result, though only a was ever pressed.
    ASSERT_EQ(results.size(), 2u);
    for (const json& r : results) {
      EXPECT_EQ(r["confirmed"], expected) << rc << " " << confirmed;
      EXPECT_EQ(r["detail"], "the bridge closed the port with the stop group");
    }
    EXPECT_EQ(core.OpenStops(), 0u);
    // The last state, then offline, retained.
    ASSERT_GE(out.size(), 2u);
    // Order at the end: the last state, then online false, retained.
    EXPECT_EQ(out[out.size() - 2].kind, StationOutput::Kind::state);
    EXPECT_EQ(out.back().kind, StationOutput::Kind::online);
    EXPECT_EQ(out.back().payload, "false");
    EXPECT_TRUE(out.back().retain);
    // port_closed is the first event only when the close returned KAVTEL_OK.
    EXPECT_EQ(EventNames(out).front() == "port_closed", rc == KAVTEL_OK);
  }
}

// Link changes are told once the connection is up, against the last one
// told; the state goes out on a change or when the interval is due.
TEST_F(Station, TellsTheLinkWhenConnectedAndPublishesOnChangeOrWhenDue) {
  // A fresh core that is not yet connected, unlike the fixture's.
  FakeLibrary library;
  StationCore core(Config(), "kavtel", bridge::StationTimes{}, library);
  // A lost read before Connected publishes nothing and is not remembered as told.
  core.Tick(kLost, false, At(0));
  EXPECT_TRUE(core.Outbox().empty()) << "nothing is published before the connection is up";
  core.Connected();
  core.Tick(kStopped, true, At(100));
  auto out = core.Outbox();
  core.Outbox().clear();
  // Nothing had been told yet, so the stopped read is told as identified, with no link_back.
  EXPECT_EQ(EventNames(out), std::vector<std::string>{"identified"}) << "told against the last told, not lost";
  ASSERT_EQ(Of(out, StationOutput::Kind::state).size(), 1u);
  // The first state published carries seq 1.
  EXPECT_EQ(Of(out, StationOutput::Kind::state)[0]["seq"], 1);
  core.Tick(kStopped, true, At(200));
  EXPECT_TRUE(core.Outbox().empty()) << "nothing changed, nothing due";
  core.Tick(kLost, true, At(300));
  out = core.Outbox();
  core.Outbox().clear();
  // The change from a working line to a lost one is told, and the state goes out with it.
  EXPECT_EQ(EventNames(out), std::vector<std::string>{"link_lost"});
  EXPECT_EQ(Of(out, StationOutput::Kind::state).size(), 1u);
  // Due: the interval (1 s) less half a read (50 ms) after the last state.
  core.Tick(kLost, true, At(1249));
  EXPECT_TRUE(core.Outbox().empty());
  // The last state went out at 300 ms, so 300 + 1,000 - 50 = 1,250 is the first due read.
  core.Tick(kLost, true, At(1250));
  EXPECT_EQ(Of(core.Outbox(), StationOutput::Kind::state).size(), 1u);
  core.Outbox().clear();
  core.Tick(kStopped, true, At(1300));
  // Going from lost to a working stopped line tells link_back, then identified.
  EXPECT_EQ(EventNames(core.Outbox()), (std::vector<std::string>{"link_back", "identified"}));
}

TEST_F(Station, APortThatDoesNotOpenIsTriedEveryTwoSecondsAndSaidOnce) {
  FakeLibrary library;
  library.opens = false;
  StationCore core(Config(), "kavtel", bridge::StationTimes{}, library);
  int says = 0;
  // 61 ticks, 100 ms apart, with the port never opening.
  for (int ms = 0; ms <= 6000; ms += 100) {
    core.Tick(Reading{}, false, At(ms));
    // Says are counted over every tick; only the first failure is said.
    for (const auto& o : core.Outbox()) says += o.kind == StationOutput::Kind::say;
    core.Outbox().clear();
  }
  EXPECT_EQ(says, 1);
  EXPECT_EQ(library.openCalls, 4);  // at 0, 2,000, 4,000 and 6,000 ms
  library.opens = true;
  // 6,100 ms is not yet two seconds after the 6,000 ms try, so no open is tried.
  core.Tick(Reading{}, false, At(6100));
  EXPECT_EQ(library.openCalls, 4);
  // At 8,000 ms the try is due and the port opens, the fifth call.
  core.Tick(Reading{}, false, At(8000));
  core.Tick(Reading{}, false, At(12000));
  EXPECT_EQ(library.openCalls, 5) << "an open port is not opened again";
  // Connected is never called on this core, and the ticks after the port opens leave the outbox
  // empty.
  EXPECT_TRUE(core.Outbox().empty());
}

}  // namespace
