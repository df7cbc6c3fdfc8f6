// Commands as the bridge checks them before anything reaches the library,
// the log that answers a repeated id with its first result, and the state
// document.
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "bridge_messages.h"
#include "lease.h"
#include "kavtel/kavtel.h"

namespace {

using bridge::CheckCommand;
using bridge::Command;
using bridge::CommandFault;
using nlohmann::json;

// The bridge's clock in the table: milliseconds since 1970.
constexpr std::int64_t kNow = 1800000000000;

// A station with COM 3, a speed limit of 3.0 and elevation from 0 to 10. The table's range cases
// are measured against these limits, and remote decides whether motion commands may pass.
bridge::StationConfig Station(bool remote) {
  bridge::StationConfig s;
  s.name = "belt";
  s.com = 3;
  s.remoteControl = remote;
  s.maxSpeed = 3.0;
  s.minElevation = 0;
  s.maxElevation = 10;
  return s;
}

// One row of the command table. code is empty when the command must be taken and otherwise names
// the refusal. id is the id the result must carry, or nullptr when a refusal must carry none.
struct CommandCase {
  const char* what;
  std::string payload;
  bool remote;
  const char* code;  // "" when the command is taken
  const char* id;    // the id the refusal carries, nullptr for none
};

class BridgeCommands : public testing::TestWithParam<CommandCase> {};

// Runs CheckCommand at kNow. For a taken command it checks the id and kind; for a refusal it
// checks the code, a non-empty detail and whether an id came back.
TEST_P(BridgeCommands, CheckedBeforeTheLibrary) {
  const CommandCase& c = GetParam();
  // Size is checked before parsing, so the 1100-character payload is refused without its id.
  // Parsing is strict: a repeated key at any depth, NaN, a trailing comma, a comment, a second
  // document, invalid UTF-8 and 1e400 are all malformed_json. Validity is checked before remote
  // control, so an expired speed on a station without remote control reports expired.
  const auto checked = CheckCommand(c.payload, Station(c.remote), kNow);
  // The taken rows sit at the edges the refused rows cross. Speed runs from 0 to the station's
  // maximum inclusive (3 is taken, 3.01 and -0.5 are refused), and elevation from minimum to
  // maximum inclusive. Acceleration is a whole number above zero, and hr_limit a whole number from
  // 40 to 220 or null. A label is 1 to 32 characters with no newline, or null, and an id is 1 to
  // 64 characters.
  if (c.code[0] == '\0') {
    ASSERT_TRUE(std::holds_alternative<Command>(checked)) << c.what << ": " << std::get<CommandFault>(checked).detail;
    EXPECT_EQ(std::get<Command>(checked).id, c.id);
    // Taken as the command the payload names, not merely taken.
    EXPECT_EQ(bridge::CommandName(std::get<Command>(checked).kind), json::parse(c.payload)["cmd"]) << c.what;
    return;
  }
  ASSERT_TRUE(std::holds_alternative<CommandFault>(checked)) << c.what << " was taken";
  const auto& fault = std::get<CommandFault>(checked);
  EXPECT_EQ(fault.code, c.code) << c.what << ": " << fault.detail;
  EXPECT_FALSE(fault.detail.empty());
  // Refusals with no id are those found before a usable id is read: an oversized payload, JSON
  // that fails strict parsing, a non-object, or an id that is missing, not a string or not
  // acceptable. Every later refusal carries the id.
  if (c.id == nullptr) {
    EXPECT_FALSE(fault.id) << c.what;
  } else {
    EXPECT_EQ(fault.id.value_or("(none)"), c.id) << c.what;
  }
}

// Validity worked against kNow, 1800000000000: ts 1799999999500 with ttl 1000 ends at
// 1800000000500, after now, so the command is taken. ts 1799999998999 ends at 1799999999999,
// before now, so it has expired. ts 1800000005000 is 5000 ms ahead of now, more than its ttl of
// 1000, so it is out of range. ts and ttl_ms come as a pair, and ttl_ms is a whole number from 1
// to 60000.
INSTANTIATE_TEST_SUITE_P(
    Table, BridgeCommands,
    testing::Values(
        CommandCase{"stop", R"({"id":"s1","cmd":"stop"})", false, "", "s1"},
        CommandCase{"stop with remote control on", R"({"cmd":"stop","id":"s2"})", true, "", "s2"},
        CommandCase{"too large", R"({"id":"big","cmd":"stop","pad":")" + std::string(1100, 'x') + "\"}", false,
                    "payload_too_large", nullptr},
        CommandCase{"not JSON", R"({"id":"x","cmd":"stop")", false, "malformed_json", nullptr},
        CommandCase{"empty", "", false, "malformed_json", nullptr},
        // A key twice, wherever it is: the first and the last value differ.
        CommandCase{"value twice", R"({"id":"x","cmd":"speed","value":99,"value":1.0})", true, "malformed_json",
                    nullptr},
        CommandCase{"value twice, mirrored", R"({"id":"x","cmd":"speed","value":1.0,"value":99})", true,
                    "malformed_json", nullptr},
        CommandCase{"cmd twice", R"({"id":"x","cmd":"speed","cmd":"stop"})", false, "malformed_json", nullptr},
        CommandCase{"id twice", R"({"id":"x","id":"y","cmd":"stop"})", false, "malformed_json", nullptr},
        CommandCase{"a key twice in a nested object", R"({"id":"x","cmd":"stop","pad":{"a":1,"a":2}})", false,
                    "malformed_json", nullptr},
        CommandCase{"the same key in two objects", R"({"id":"x","cmd":"stop","pad":[{"a":1},{"a":2}]})", false,
                    "unknown_field", "x"},
        // What JSON itself does not allow, or a number no double holds.
        CommandCase{"NaN", R"({"id":"x","cmd":"speed","value":NaN})", true, "malformed_json", nullptr},
        CommandCase{"invalid UTF-8 in a string", "{\"id\":\"x\",\"cmd\":\"stop\",\"pad\":\"\xc3\x28\"}", false,
                    "malformed_json", nullptr},
        CommandCase{"a trailing comma", R"({"id":"x","cmd":"stop",})", false, "malformed_json", nullptr},
        CommandCase{"a comment", R"({"id":"x","cmd":"stop"} // stop)", false, "malformed_json", nullptr},
        CommandCase{"two documents", R"({"id":"x","cmd":"stop"} {"id":"y","cmd":"stop"})", false, "malformed_json",
                    nullptr},
        CommandCase{"a speed beyond a double", R"({"id":"h1","cmd":"speed","value":1e400})", true, "malformed_json",
                    nullptr},
        CommandCase{"an array", R"([{"id":"x","cmd":"stop"}])", false, "not_an_object", nullptr},
        CommandCase{"a string", R"("stop")", false, "not_an_object", nullptr},
        CommandCase{"no id", R"({"cmd":"stop"})", false, "missing_field", nullptr},
        CommandCase{"id a number", R"({"id":7,"cmd":"stop"})", false, "wrong_type", nullptr},
        CommandCase{"id empty", R"({"id":"","cmd":"stop"})", false, "bad_id", nullptr},
        CommandCase{"id with a newline", "{\"id\":\"a\\nb\",\"cmd\":\"stop\"}", false, "bad_id", nullptr},
        CommandCase{"id too long", R"({"id":")" + std::string(65, 'i') + R"(","cmd":"stop"})", false, "bad_id",
                    nullptr},
        CommandCase{"no cmd", R"({"id":"c1"})", false, "missing_field", "c1"},
        CommandCase{"cmd a number", R"({"id":"c2","cmd":1})", false, "wrong_type", "c2"},
        CommandCase{"unknown cmd", R"({"id":"c3","cmd":"launch"})", false, "unknown_command", "c3"},
        CommandCase{"stop with a value", R"({"id":"c4","cmd":"stop","value":0})", false, "unknown_field", "c4"},
        CommandCase{"unknown field", R"({"id":"c5","cmd":"stop","force":true})", false, "unknown_field", "c5"},
        CommandCase{"speed without value", R"({"id":"v1","cmd":"speed"})", true, "missing_field", "v1"},
        CommandCase{"speed as text", R"({"id":"v2","cmd":"speed","value":"2.0"})", true, "wrong_type", "v2"},
        CommandCase{"speed as boolean", R"({"id":"v3","cmd":"speed","value":true})", true, "wrong_type", "v3"},
        CommandCase{"speed above the station's", R"({"id":"v4","cmd":"speed","value":3.01})", true, "out_of_range",
                    "v4"},
        CommandCase{"speed negative", R"({"id":"v5","cmd":"speed","value":-0.5})", true, "out_of_range", "v5"},
        CommandCase{"elevation below the station's", R"({"id":"v6","cmd":"elevation","value":-1})", true,
                    "out_of_range", "v6"},
        CommandCase{"elevation above the station's", R"({"id":"v7","cmd":"elevation","value":10.5})", true,
                    "out_of_range", "v7"},
        CommandCase{"acceleration fractional", R"({"id":"v8","cmd":"acceleration","value":2.5})", true,
                    "wrong_type", "v8"},
        CommandCase{"acceleration zero", R"({"id":"v9","cmd":"acceleration","value":0})", true, "out_of_range",
                    "v9"},
        CommandCase{"unknown key", R"({"id":"k1","cmd":"key","key":"jump","pressed":true})", true, "out_of_range",
                    "k1"},
        CommandCase{"key pressed as number", R"({"id":"k2","cmd":"key","key":"up","pressed":1})", true,
                    "wrong_type", "k2"},
        CommandCase{"speed, remote control off", R"({"id":"r1","cmd":"speed","value":1.0})", false,
                    "remote_control_off", "r1"},
        CommandCase{"key, remote control off", R"({"id":"r2","cmd":"key","key":"start","pressed":true})", false,
                    "remote_control_off", "r2"},
        CommandCase{"lease, remote control off", R"({"id":"r3","cmd":"lease"})", false, "remote_control_off", "r3"},
        // Remote control on: these pass the checks; the lease is the bridge's to check.
        CommandCase{"speed in range, remote on", R"({"id":"r4","cmd":"speed","value":3})", true, "", "r4"},
        CommandCase{"elevation in range, remote on", R"({"id":"r5","cmd":"elevation","value":10})", true, "", "r5"},
        CommandCase{"key, remote on", R"({"id":"r6","cmd":"key","key":"down","pressed":false})", true, "", "r6"},
        CommandCase{"lease, remote on", R"({"id":"r7","cmd":"lease"})", true, "", "r7"},
        CommandCase{"release, remote on", R"({"id":"r8","cmd":"release"})", true, "", "r8"},
        CommandCase{"lease with a value", R"({"id":"r9","cmd":"lease","value":1})", true, "unknown_field", "r9"},
        // What a supervisor sets and acknowledges. The limit within 40 to
        // 220 bpm as a whole number, or null to clear it; ack and only ack
        // on a station with remote control off.
        CommandCase{"hr_limit 40", R"({"id":"h1","cmd":"hr_limit","bpm":40})", true, "", "h1"},
        CommandCase{"hr_limit 220", R"({"id":"h2","cmd":"hr_limit","bpm":220})", true, "", "h2"},
        CommandCase{"hr_limit cleared", R"({"id":"h3","cmd":"hr_limit","bpm":null})", true, "", "h3"},
        CommandCase{"hr_limit 39", R"({"id":"h4","cmd":"hr_limit","bpm":39})", true, "out_of_range", "h4"},
        CommandCase{"hr_limit 221", R"({"id":"h5","cmd":"hr_limit","bpm":221})", true, "out_of_range", "h5"},
        CommandCase{"hr_limit fractional", R"({"id":"h6","cmd":"hr_limit","bpm":150.5})", true, "wrong_type", "h6"},
        CommandCase{"hr_limit as text", R"({"id":"h7","cmd":"hr_limit","bpm":"150"})", true, "wrong_type", "h7"},
        CommandCase{"hr_limit without bpm", R"({"id":"h8","cmd":"hr_limit"})", true, "missing_field", "h8"},
        CommandCase{"hr_limit, remote control off", R"({"id":"h9","cmd":"hr_limit","bpm":150})", false,
                    "remote_control_off", "h9"},
        CommandCase{"ack, remote control off", R"({"id":"a1","cmd":"ack","alarm":"hr_above"})", false, "", "a1"},
        CommandCase{"ack of no such alarm", R"({"id":"a2","cmd":"ack","alarm":"fire"})", false, "out_of_range", "a2"},
        CommandCase{"label", R"({"id":"b1","cmd":"label","text":"Zo\u00eb P-042"})", true, "", "b1"},
        CommandCase{"label cleared", R"({"id":"b2","cmd":"label","text":null})", true, "", "b2"},
        CommandCase{"label too long", R"({"id":"b3","cmd":"label","text":")" + std::string(33, 'x') + R"("})", true,
                    "out_of_range", "b3"},
        CommandCase{"label with a newline", R"({"id":"b4","cmd":"label","text":"a\nb"})", true, "out_of_range", "b4"},
        CommandCase{"label empty", R"({"id":"b5","cmd":"label","text":""})", true, "out_of_range", "b5"},
        CommandCase{"session stage", R"({"id":"e1","cmd":"session","stage":"warm-up","remaining_s":600})", true, "",
                    "e1"},
        CommandCase{"session without an end", R"({"id":"e2","cmd":"session","stage":"cool-down","remaining_s":null})",
                    true, "", "e2"},
        CommandCase{"session ended", R"({"id":"e3","cmd":"session","stage":null,"remaining_s":null})", true, "",
                    "e3"},
        CommandCase{"session remaining negative", R"({"id":"e4","cmd":"session","stage":"a","remaining_s":-1})", true,
                    "out_of_range", "e4"},
        CommandCase{"session remaining fractional", R"({"id":"e5","cmd":"session","stage":"a","remaining_s":1.5})",
                    true, "wrong_type", "e5"},
        CommandCase{"session without remaining_s", R"({"id":"e6","cmd":"session","stage":"a"})", true,
                    "missing_field", "e6"},
        CommandCase{"session ended with a bad remaining_s", R"({"id":"e7","cmd":"session","stage":null,"remaining_s":-5})",
                    true, "out_of_range", "e7"},
        // Validity: ts (sent, ms since 1970) and ttl_ms together, checked against the bridge's clock.
        CommandCase{"within its validity", R"({"id":"t1","cmd":"stop","ts":1799999999500,"ttl_ms":1000})", false, "",
                    "t1"},
        CommandCase{"past its validity", R"({"id":"t2","cmd":"stop","ts":1799999998999,"ttl_ms":1000})", false,
                    "expired", "t2"},
        CommandCase{"speed past its validity", R"({"id":"t3","cmd":"speed","value":1,"ts":1799999990000,"ttl_ms":2000})",
                    true, "expired", "t3"},
        CommandCase{"ttl without ts", R"({"id":"t4","cmd":"stop","ttl_ms":1000})", false, "missing_field", "t4"},
        CommandCase{"ts without ttl", R"({"id":"t5","cmd":"stop","ts":1800000000000})", false, "missing_field", "t5"},
        CommandCase{"ts as text", R"({"id":"t6","cmd":"stop","ts":"now","ttl_ms":1000})", false, "wrong_type", "t6"},
        CommandCase{"ttl fractional", R"({"id":"t7","cmd":"stop","ts":1800000000000,"ttl_ms":1.5})", false,
                    "wrong_type", "t7"},
        CommandCase{"ttl zero", R"({"id":"t8","cmd":"stop","ts":1800000000000,"ttl_ms":0})", false, "out_of_range",
                    "t8"},
        CommandCase{"ttl above a minute", R"({"id":"t9","cmd":"stop","ts":1800000000000,"ttl_ms":60001})", false,
                    "out_of_range", "t9"},
        CommandCase{"ts negative", R"({"id":"t10","cmd":"stop","ts":-9223372036854775807,"ttl_ms":1000})", false,
                    "out_of_range", "t10"},
        CommandCase{"ts huge", R"({"id":"t11","cmd":"stop","ts":18446744073709551615,"ttl_ms":1000})", false,
                    "out_of_range", "t11"},
        CommandCase{"ts ahead of the clock beyond its validity",
                    R"({"id":"t12","cmd":"stop","ts":1800000005000,"ttl_ms":1000})", false, "out_of_range", "t12"},
        // The station's own fault names the command first; validity before remote control.
        CommandCase{"expired speed, remote off", R"({"id":"t13","cmd":"speed","value":1,"ts":1,"ttl_ms":1000})",
                    false, "expired", "t13"}),
    [](const testing::TestParamInfo<CommandCase>& param) {
      // Same label-to-name rule as in the fault table: each character that is not a letter or
      // digit becomes '_'.
      std::string name;
      for (const char* p = param.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });

// What a taken command carries is what the library is then driven with.
TEST(BridgeCommands, ATakenCommandCarriesItsValues) {
  using bridge::CommandKind;
  using bridge::KeyName;
  // Returns the taken command, or records a failure and returns a default Command, so a refused
  // payload fails the test without std::get throwing.
  const auto take = [](const std::string& payload) {
    const auto checked = CheckCommand(payload, Station(true), kNow);
    EXPECT_TRUE(std::holds_alternative<Command>(checked)) << payload;
    return std::holds_alternative<Command>(checked) ? std::get<Command>(checked) : Command{};
  };
  const Command speed = take(R"({"id":"a","cmd":"speed","value":2.25})");
  EXPECT_EQ(speed.kind, CommandKind::speed);
  EXPECT_DOUBLE_EQ(speed.value, 2.25);
  const Command elevation = take(R"({"id":"b","cmd":"elevation","value":7.5})");
  EXPECT_EQ(elevation.kind, CommandKind::elevation);
  EXPECT_DOUBLE_EQ(elevation.value, 7.5);
  const Command acceleration = take(R"({"id":"c","cmd":"acceleration","value":6.0})");
  EXPECT_EQ(acceleration.kind, CommandKind::acceleration);
  // Written as 6.0, the acceleration is still taken; the table refuses 2.5 as wrong_type, so a
  // whole number is judged by its value.
  EXPECT_DOUBLE_EQ(acceleration.value, 6);
  const Command up = take(R"({"id":"d","cmd":"key","key":"up","pressed":true})");
  EXPECT_EQ(up.kind, CommandKind::key);
  EXPECT_EQ(up.key, KeyName::up);
  EXPECT_TRUE(up.pressed);
  const Command start = take(R"({"id":"e","cmd":"key","key":"start","pressed":false})");
  EXPECT_EQ(start.key, KeyName::start);
  EXPECT_FALSE(start.pressed);
  EXPECT_EQ(take(R"({"id":"f","cmd":"release"})").kind, CommandKind::release);
}

// A refused command's result names the command once 'cmd' is known, for
// each way it can be refused from there on.
TEST(BridgeCommands, ARefusalNamesItsCommand) {
  // Three payloads refused at different stages after cmd is read: a wrong value type, an expired
  // validity, and remote control off. Each refusal keeps cmd, and FaultResult copies it into the
  // result's 'cmd' field.
  for (const auto& [payload, remote, cmd] : {
           std::tuple<std::string, bool, const char*>{R"({"id":"n1","cmd":"speed","value":"x"})", true, "speed"},
           {R"({"id":"n2","cmd":"stop","ts":1,"ttl_ms":1000})", false, "stop"},
           {R"({"id":"n3","cmd":"key","key":"up","pressed":true})", false, "key"}}) {
    const auto checked = CheckCommand(payload, Station(remote), kNow);
    ASSERT_TRUE(std::holds_alternative<CommandFault>(checked)) << payload;
    const auto& fault = std::get<CommandFault>(checked);
    EXPECT_EQ(fault.cmd.value_or("(none)"), cmd) << payload;
    EXPECT_EQ(bridge::FaultResult(fault)["cmd"], cmd) << payload;
  }
  // With no cmd in the payload, the refusal has no cmd.
  EXPECT_FALSE(std::get<CommandFault>(CheckCommand(R"({"id":"n4"})", Station(true), kNow)).cmd);
}

// A 5-second lease is held until just before t0 + 5 s and refused to anyone else while held. Each
// Take from its holder renews it and restarts the term from that moment.
TEST(BridgeLease, OneHolderRenewedByHeartbeatLapsingWithoutOne) {
  using namespace std::chrono_literals;
  using Taken = bridge::Lease::Taken;
  bridge::Lease lease(5s);
  // The test clock starts 100 s after the clock's epoch; only times relative to t0 are used.
  const auto t0 = bridge::Lease::Clock::time_point{} + 100s;
  EXPECT_FALSE(lease.Holds("console", t0));
  // Lapse on a lease that no one holds reports nothing.
  EXPECT_FALSE(lease.Lapse(t0));
  EXPECT_EQ(lease.Take("console", t0), Taken::granted);
  EXPECT_TRUE(lease.Holds("console", t0 + 4999ms));
  EXPECT_FALSE(lease.Holds("intruder", t0));
  EXPECT_EQ(lease.Take("intruder", t0 + 1s), Taken::held);
  EXPECT_FALSE(lease.Release("intruder", t0 + 1s));
  // Heartbeats every 2 s keep it well past its first term.
  for (auto t = t0 + 2s; t <= t0 + 20s; t += 2s) {
    EXPECT_EQ(lease.Take("console", t), Taken::renewed);
    // 1999 ms after a renewal, just before the next heartbeat 2 s later, the lease has not lapsed.
    EXPECT_FALSE(lease.Lapse(t + 1999ms));
  }
  const auto last = t0 + 20s;
  // The heartbeat stops: no longer held once the term is out, and it lapses once.
  EXPECT_FALSE(lease.Holds("console", last + 5s));
  // Not even its holder renews a lapsed lease before the bridge has ended it.
  EXPECT_EQ(lease.Take("console", last + 5s), Taken::held);
  // Lapse reports the holder only once its term has run out: not 4999 ms after the last renewal,
  // but at 5 s, and then never again.
  EXPECT_FALSE(lease.Lapse(last + 4999ms));
  EXPECT_EQ(lease.Lapse(last + 5s).value_or(""), "console");
  EXPECT_FALSE(lease.Lapse(last + 6s));
  EXPECT_FALSE(lease.Holder());
  // Once Lapse has ended the lease it is empty, and a new taker is granted it.
  EXPECT_EQ(lease.Take("intruder", last + 6s), Taken::granted);
  // Released by its holder: free at once, and nothing lapses later.
  EXPECT_TRUE(lease.Release("intruder", last + 7s));
  EXPECT_FALSE(lease.Holder());
  // A released lease has no term left, so Lapse finds nothing even a minute later.
  EXPECT_FALSE(lease.Lapse(last + 60s));
  EXPECT_EQ(lease.Take("console", last + 60s), Taken::granted);
}

// UnknownStation builds a refusal for a station name that matches none. It takes the id from the
// payload when the payload parses and gives no id when it does not. FaultResult then writes ok
// false, the error code, and a null id when there is none.
TEST(BridgeCommands, UnknownStationKeepsAUsableId) {
  const auto withId = bridge::UnknownStation(R"({"id":"u1","cmd":"stop"})", "belt9");
  EXPECT_EQ(withId.code, "unknown_station");
  EXPECT_NE(withId.detail.find("belt9"), std::string::npos);
  EXPECT_EQ(withId.id.value_or(""), "u1");
  EXPECT_FALSE(bridge::UnknownStation("not json", "belt9").id);
  const json result = bridge::FaultResult(bridge::UnknownStation("{}", "x"));
  EXPECT_EQ(result["ok"], false);
  EXPECT_TRUE(result["id"].is_null());
  EXPECT_EQ(result["error"], "unknown_station");
}

// A log with capacity 8. The first Note of an id is fresh, and a repeat while it runs is pending
// and joins the reply targets. Complete hands back every target in the order they were noted. A
// later repeat is answered, with the stored result written as JSON text to first.
TEST(BridgeCommandLog, ARepeatedIdGetsTheFirstResultAndNeverRunsTwice) {
  bridge::CommandLog log(8);
  std::string first;
  const bridge::ReplyTo a{"r/a", "c1"}, b{"r/b", "c2"}, c{"r/c", ""};
  ASSERT_EQ(log.Note("x", a, &first), bridge::CommandLog::Seen::fresh);
  // Repeated while the first still runs: it waits for that result.
  ASSERT_EQ(log.Note("x", b, &first), bridge::CommandLog::Seen::pending);
  const json result{{"id", "x"}, {"confirmed", true}};
  const auto waiting = log.Complete("x", result);
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].topic, "r/a");
  EXPECT_EQ(waiting[0].correlation, "c1");
  EXPECT_EQ(waiting[1].topic, "r/b");
  EXPECT_EQ(waiting[1].correlation, "c2");
  // Repeated afterwards: the first result, at once.
  ASSERT_EQ(log.Note("x", c, &first), bridge::CommandLog::Seen::answered);
  EXPECT_EQ(json::parse(first), result);
  // Completing an id that has already been answered returns no one to reply to.
  EXPECT_TRUE(log.Complete("x", json{{"other", 1}}).empty());
}

// Capacity 3 with one id left running. The running id keeps its place while finished ids give way
// oldest first, so after a to d only c and d are still answered beside it.
TEST(BridgeCommandLog, ForgetsTheOldestFinishedIdsBeyondItsCapacity) {
  bridge::CommandLog log(3);
  std::string out;
  const bridge::ReplyTo r{"t", ""};
  log.Note("running", r, &out);  // never completed
  for (const char* id : {"a", "b", "c", "d"}) {
    ASSERT_EQ(log.Note(id, r, &out), bridge::CommandLog::Seen::fresh) << id;
    log.Complete(id, json{{"id", id}});
  }
  // A command still running is never forgotten; the oldest finished ones
  // made room for the newer.
  EXPECT_EQ(log.Note("running", r, &out), bridge::CommandLog::Seen::pending);
  EXPECT_EQ(log.Note("d", r, &out), bridge::CommandLog::Seen::answered);
  EXPECT_EQ(log.Note("c", r, &out), bridge::CommandLog::Seen::answered);
  // Once it has ended, the oldest finished ids go as new ones come: the
  // newest are still answered, the oldest run again as new.
  log.Complete("running", json{{"id", "running"}});
  // e is a new id, so it is fresh and takes a place, pushing out an older finished one.
  ASSERT_EQ(log.Note("e", r, &out), bridge::CommandLog::Seen::fresh);
  EXPECT_EQ(log.Note("d", r, &out), bridge::CommandLog::Seen::answered);
  EXPECT_EQ(json::parse(out), json({{"id", "d"}}));
  // a gave way while running held its place, so it is fresh again. By the end, running, now
  // finished, has also been pushed out and comes back as fresh.
  EXPECT_EQ(log.Note("a", r, &out), bridge::CommandLog::Seen::fresh);
  EXPECT_EQ(log.Note("running", r, &out), bridge::CommandLog::Seen::fresh);

  // Without a running command the capacity holds from the start.
  bridge::CommandLog small(2);
  for (const char* id : {"x", "y", "z"}) {
    ASSERT_EQ(small.Note(id, r, &out), bridge::CommandLog::Seen::fresh) << id;
    small.Complete(id, json{{"id", id}});
  }
  // x, y and z each finish, so the third one pushes x out: z is answered and x is fresh.
  EXPECT_EQ(small.Note("z", r, &out), bridge::CommandLog::Seen::answered);
  EXPECT_EQ(small.Note("x", r, &out), bridge::CommandLog::Seen::fresh);
}

// Capacity 2 with both ids running: a new id is refused as busy and not recorded, so asking again
// is busy again. Once y finishes, z gets a place.
TEST(BridgeCommandLog, RunningCommandsNeverMakeItGrowBeyondItsBounds) {
  bridge::CommandLog log(2);
  std::string out;
  const bridge::ReplyTo r{"t", ""};
  ASSERT_EQ(log.Note("x", r, &out), bridge::CommandLog::Seen::fresh);
  ASSERT_EQ(log.Note("y", r, &out), bridge::CommandLog::Seen::fresh);
  // Both still running: a third id is refused, not remembered.
  EXPECT_EQ(log.Note("z", r, &out), bridge::CommandLog::Seen::busy);
  EXPECT_EQ(log.Note("z", r, &out), bridge::CommandLog::Seen::busy);
  log.Complete("y", json{{"id", "y"}});
  EXPECT_EQ(log.Note("z", r, &out), bridge::CommandLog::Seen::fresh);
  // The askers of a running id are bounded too (the first one included).
  for (std::size_t i = 1; i < bridge::CommandLog::kMaxWaiting; ++i)
    ASSERT_EQ(log.Note("x", r, &out), bridge::CommandLog::Seen::pending) << i;
  // The first Note plus kMaxWaiting - 1 repeats fill the waiting list. One more asker is busy, and
  // Complete returns exactly kMaxWaiting targets.
  EXPECT_EQ(log.Note("x", r, &out), bridge::CommandLog::Seen::busy);
  EXPECT_EQ(log.Complete("x", json{{"id", "x"}}).size(), bridge::CommandLog::kMaxWaiting);
}

// StateDocument turns a Reading, a sequence number and a timestamp into JSON with unit-suffixed
// keys. Each reading the Reading lacks is still written, as null.
TEST(BridgeState, DocumentCarriesEveryReadingAndNullForTheAbsent) {
  bridge::Reading r;
  r.link = KAVTEL_LINK_OK;
  r.version = "203";
  r.state = KAVTEL_STATE_RUN;
  r.speed = 2.5;
  r.elevation = 3.5;
  r.acceleration = 7;
  r.distance = 120;
  r.duration = 61;
  r.heartRate = 98;
  r.energy = 12.5;
  r.power = 140;
  r.failSafe = 10;
  // error and weight: absent (a generation without them)
  const json doc = bridge::StateDocument(r, 42, 1700000000123);
  EXPECT_EQ(doc["seq"], 42);
  EXPECT_EQ(doc["ts"], 1700000000123);
  EXPECT_EQ(doc["link"], "ok");
  EXPECT_EQ(doc["version"], "203");
  EXPECT_EQ(doc["state"], "run");
  // Keys carry their units: speed_mps, duration_s, heart_rate_bpm and power_w.
  EXPECT_EQ(doc["speed_mps"], 2.5);
  EXPECT_EQ(doc["elevation"], 3.5);
  EXPECT_EQ(doc["acceleration"], 7);
  EXPECT_EQ(doc["distance"], 120);
  EXPECT_EQ(doc["duration_s"], 61);
  EXPECT_EQ(doc["heart_rate_bpm"], 98);
  EXPECT_EQ(doc["energy"], 12.5);
  EXPECT_EQ(doc["power_w"], 140);
  EXPECT_EQ(doc["fail_safe"], 10);
  // error and weight were never set; their keys are present with null values rather than left out.
  EXPECT_TRUE(doc.contains("error") && doc["error"].is_null());
  EXPECT_TRUE(doc.contains("weight_kg") && doc["weight_kg"].is_null());

  // A default Reading reports its link as closed and its state as null.
  const json closed = bridge::StateDocument(bridge::Reading{}, 1, 0);
  EXPECT_EQ(closed["link"], "closed");
  EXPECT_TRUE(closed["state"].is_null());
  // With the link lost, the state is still named, here as detecting.
  EXPECT_EQ(bridge::StateDocument([] { bridge::Reading d; d.link = KAVTEL_LINK_LOST; d.state = KAVTEL_STATE_DETECTING; return d; }(), 1, 0)["state"],
            "detecting");
}

// A state is published on change: a reading that changes in any one field
// must count as changed.
TEST(BridgeState, AChangeInAnyReadingIsAChange) {
  // Every optional reading is set to zero, so each change below moves one field away from a set
  // value. The last change empties speed instead.
  const bridge::Reading base = [] {
    bridge::Reading r;
    r.link = KAVTEL_LINK_OK;
    r.version = "203";
    r.state = 0;
    r.speed = r.elevation = r.energy = r.power = 0.0;
    r.acceleration = r.distance = r.duration = r.heartRate = r.failSafe = r.error = r.weight = 0;
    return r;
  }();
  using Change = void (*)(bridge::Reading&);
  const Change changes[] = {
      [](bridge::Reading& r) { r.link = KAVTEL_LINK_LOST; },  [](bridge::Reading& r) { r.version = "224"; },
      [](bridge::Reading& r) { r.state = 1; },                [](bridge::Reading& r) { r.speed = 0.1; },
      [](bridge::Reading& r) { r.elevation = 0.5; },          [](bridge::Reading& r) { r.energy = 0.1; },
      [](bridge::Reading& r) { r.power = 1; },                [](bridge::Reading& r) { r.acceleration = 1; },
      [](bridge::Reading& r) { r.distance = 1; },             [](bridge::Reading& r) { r.duration = 1; },
      [](bridge::Reading& r) { r.heartRate = 1; },            [](bridge::Reading& r) { r.failSafe = 1; },
      [](bridge::Reading& r) { r.error = 1; },                [](bridge::Reading& r) { r.weight = 1; },
      [](bridge::Reading& r) { r.speed.reset(); },
  };
  // A reading equals itself, which shows the comparison does not report every pair as changed.
  EXPECT_EQ(base, base);
  // Each change is applied alone to a fresh copy of base, and its index identifies it in a failure
  // message.
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    bridge::Reading changed = base;
    changes[i](changed);
    EXPECT_NE(changed, base) << "change " << i;
  }
}

}  // namespace
