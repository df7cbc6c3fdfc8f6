#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kavtel {

class TKavtelDevice;

// The outstanding-query counters, one per polled code, in this order.
enum TKavtelQuery : std::uint8_t {
  kqStatus, kqVersion, kqAcceleration, kqSpeed, kqDistance, kqElevation, kqHeartRate,
  kqU17, kqTime, kqError, kqEnergy, kqPower, kqWeight, kqSpare,
  kqCount
};

// What an answer changes in the conversation itself, besides the readings.
enum class TKavtelSteer : std::uint8_t {
  none,             // nothing: only the readings take it
  version,          // the identification's answer: the controller's generation
  status,           // the controller state and whether the belt stands; unreadable: a fault
  measuredWhole,    // a measured whole number; unreadable: a fault
  measuredDecimal,  // a measured decimal number; unreadable: a fault
  deviceType,       // a treadmill or a ladder is then asked for its top speed
  topSpeed,         // the last limit the identification waits for
  failSafe,         // the fail-safe sent at the next identification
};

// The rows of the answer table by name, in the table's order.
enum TKavtelAnswerId : std::uint8_t {
  kaStatus, kaVersion, kaHeartRate, kaSpeed, kaElevation, kaDistance, kaAcceleration,
  kaBloodPressureSys, kaUnits, kaTime, kaError, kaWeight, kaEnergy, kaPower,
  kaDeviceType, kaMaxSpeed, kaFailSafe,
  kaCount
};

// A decoder of the device: an answer's payload into the readings.
using TKavtelDeviceDecoder = void (TKavtelDevice::*)(const std::string& payload);

// One answer code and all the engine knows of it: the query that asks for
// it, the counter its answer clears, the device's decoder and what it
// changes in the exchange. The poll schedule, the exchange and the device
// read the same row; a new answer code is a new row.
struct TKavtelAnswerRow {
  TKavtelAnswerId id;
  // The query's frame body: the three-character code and the two digits of
  // its checksum ("S0180"), worked out when the program is built.
  char frameBody[6];
  // The outstanding-query counter an answer clears; kqCount when none.
  TKavtelQuery counter;
  TKavtelDeviceDecoder decoder;
  TKavtelSteer steer;

  constexpr std::string_view Code() const { return {frameBody, 3}; }
  constexpr std::string_view Body() const { return {frameBody, 5}; }
  // The query as it goes on the wire: SOH, the body, ETB.
  std::string Frame() const;
};

// Every row, in TKavtelAnswerId order.
using TKavtelAnswerRows = TKavtelAnswerRow[kaCount];
const TKavtelAnswerRows& AnswerRows();
const TKavtelAnswerRow& AnswerRow(TKavtelAnswerId id);
// The row of a code as received, letter case included; null for a code
// without one (a command's answer such as "S02").
const TKavtelAnswerRow* FindAnswerRow(std::string_view code);

}  // namespace kavtel
