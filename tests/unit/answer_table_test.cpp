// The answer table: one row per answer code, read by the poll schedule, the
// exchange and the device.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <map>
#include <string>

#include "device/answer_table.h"
#include "device/device_caps.h"
#include "device/kavtel_device.h"
#include "device/wire_frame.h"

namespace kavtel::test {
namespace {

TEST(AnswerTable, QueryBodiesAreTheCodeAndItsChecksumAsOnTheWire) {
  // The bodies the schedule and the identification have always sent.
  const std::map<std::string, std::string> onTheWire = {
      {"D00", "D0064"}, {"T00", "T0080"}, {"S00", "S0079"}, {"P01", "P0177"},
      {"S01", "S0180"}, {"E01", "E0166"}, {"A00", "A0061"}, {"J01", "J0171"},
      {"J02", "J0272"}, {"Z00", "Z0086"}, {"J00", "J0070"}, {"V00", "V0082"},
  };
  for (const auto& [code, body] : onTheWire) {
    const TKavtelAnswerRow* row = FindAnswerRow(code);
    ASSERT_NE(row, nullptr) << code;
    EXPECT_EQ(row->Body(), body);
  }
  // Every row's query is the frame the builder makes of its code.
  for (const TKavtelAnswerRow& row : AnswerRows())
    EXPECT_EQ(row.Frame(), BuildFrame(std::string(row.Code()))) << row.Code();
}

TEST(AnswerTable, ARowIsFoundByItsIdAndByItsExactCode) {
  for (const TKavtelAnswerRow& row : AnswerRows()) {
    EXPECT_EQ(&AnswerRow(row.id), &row) << row.Code();
    EXPECT_EQ(FindAnswerRow(row.Code()), &row) << row.Code();
  }
  // The exchange steers by the code as received: letter case counts.
  for (const char* code : {"s01", "S02", "S0", "S001", ""}) EXPECT_EQ(FindAnswerRow(code), nullptr) << code;
}

// Each row's decoder is the device's decoder of that code: the payload
// lands in the reading the code stands for.
TEST(AnswerTable, TheDeviceDecodesEachCodeWithItsRowsDecoder) {
  TKavtelDeviceCaps caps;
  TKavtelDevice device(8);
  device.SetDeviceCaps(&caps);
  ASSERT_EQ(device.GetAnswerCount(), std::size(AnswerRows()));
  for (const TKavtelAnswerRow& row : AnswerRows())
    EXPECT_NE(device.FindAnswer(std::string(row.Code())), nullptr) << row.Code();

  struct Case {
    const char* code;
    const char* payload;
    std::function<bool()> landed;
  };
  const Case cases[] = {
      {"S01", "2.5", [&] { return device.GetSpeed() == 2.5f; }},
      {"E01", "1.5", [&] { return device.GetElevation() == 1.5f; }},
      {"D00", "123", [&] { return device.GetDistance() == 123; }},
      {"P01", "81", [&] { return device.GetHeartRate() == 81; }},
      {"A00", "4", [&] { return device.GetAcceleration() == 4; }},
      {"T00", "1:00:01", [&] { return device.GetDuration() == 3601; }},
      {"Z00", "7", [&] { return device.GetErrorCode() == 7; }},
      {"J01", "1.5", [&] { return device.GetEnergy() == 1500u; }},
      {"J02", "99", [&] { return device.GetPower() == 99; }},
      {"J00", "72", [&] { return caps.GetCalcWeight() == 72.0f; }},
      {"F00", "21", [&] { return device.GetRNXFailSafe() == 21u; }},
      {"U17", "12C4E6789", [&] { return device.GetActiveSpeedUnit() == rnxms; }},
      {"S04", "6.1", [&] { return device.GetReportedMaxSpeed() == 6.1f; }},  // a treadmill's
      {"Y00", "1", [&] { return caps.GetDeviceType() == rnxladder; }},
  };
  for (const Case& c : cases) {
    ASSERT_NE(device.FindAnswer(c.code), nullptr) << c.code;
    device.FindAnswer(c.code)->decoder(c.payload);
    EXPECT_TRUE(c.landed()) << c.code << " " << c.payload;
  }
}

}  // namespace
}  // namespace kavtel::test
