// What the tests of a station's core share: a library that only records
// what it is asked, the manual clock, and the outbox read as documents.
#ifndef KAVTEL_TESTS_BRIDGE_STATION_TEST_SUPPORT_H
#define KAVTEL_TESTS_BRIDGE_STATION_TEST_SUPPORT_H

#include <chrono>
#include <string>
#include <vector>

#include "kavtel/kavtel.h"
#include "station_core.h"

namespace station_test {

using nlohmann::json;

struct FakeLibrary final : bridge::StationLibrary {
  bool Open() override {
    ++openCalls;
    return opens;
  }
  int PressStop() override {
    ++presses;
    return pressRc;
  }
  int Drive(const bridge::Command& command) override {
    drives.push_back(command);
    return driveRc;
  }
  bool opens = true;
  int openCalls = 0;
  int pressRc = KAVTEL_OK;
  int driveRc = KAVTEL_OK;
  int presses = 0;
  std::vector<bridge::Command> drives;
};

// The manual clock: ms after the station's start.
inline bridge::StationCore::Time At(int ms) {
  using namespace std::chrono_literals;
  return {bridge::StationCore::Clock::time_point{} + 1000s + std::chrono::milliseconds(ms), 1800000000000 + ms};
}

// What the station published since the last call.
inline std::vector<bridge::StationOutput> Take(bridge::StationCore& core) {
  std::vector<bridge::StationOutput> out;
  out.swap(core.Outbox());
  return out;
}

inline std::vector<json> Of(const std::vector<bridge::StationOutput>& out, bridge::StationOutput::Kind kind) {
  std::vector<json> docs;
  for (const auto& o : out)
    if (o.kind == kind) docs.push_back(json::parse(o.payload));
  return docs;
}

inline std::vector<std::string> EventNames(const std::vector<bridge::StationOutput>& out) {
  std::vector<std::string> names;
  for (const json& e : Of(out, bridge::StationOutput::Kind::event)) names.push_back(e["event"]);
  return names;
}

// A checked command arriving from client (empty: the shared topic).
inline void Send(bridge::StationCore& core, const std::string& client, const std::string& payload, int ms,
                 const bridge::Reading& reading) {
  core.CommandArrived(client, bridge::CheckCommand(payload, core.Config(), At(ms).wallMs), bridge::ReplyTo{},
                      reading, At(ms));
}

}  // namespace station_test

#endif
