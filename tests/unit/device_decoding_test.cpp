// Identification, the polling schedules and the decoders, with a fake line
// and the test playing the treadmill.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "device_fixture.h"

namespace kavtel::test {
namespace {

using Written = std::vector<std::string>;

class DecodingTest : public DeviceFixture {};

struct VersionCase {
  // The answer to V00 as the device receives it.
  std::string payload;
  // In these cases major is the first character of a three-character payload and minor the other
  // two, so 123 gives 1 and 23.
  int major;
  int minor;
  Written followUps;    // command texts queued after the answer, in order
  bool extendedPolling;  // schedule B (error, weight, energy, power)
};

class VersionTest : public DeviceFixture, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, VersionAnswerSetsTheGenerationAndItsFollowUps) {
  const VersionCase& c = GetParam();
  // take discards what opening the device wrote, so the checks that follow see only what the
  // version answer causes.
  open();
  take();
  answer("V00", c.payload);
  EXPECT_EQ(dev.GetVersionText(), c.payload);
  EXPECT_EQ(dev.GetVersionMajor(), c.major);
  EXPECT_EQ(dev.GetVersionMinor(), c.minor);
  replies["Y00"] = "2";  // a bicycle: no maximum-speed query follows
  Written asked;
  // serveUntilIdle answers each query from replies until the device asks nothing more, and returns
  // the command texts it asked. Among these cases only 203 and 224 lead to Y00.
  for (const auto& code : serveUntilIdle()) asked.push_back(code);
  EXPECT_EQ(asked, c.followUps);
  // After identification the controller state reads ioStop.
  EXPECT_EQ(dev.GetControllerState(), ioStop);

  // One step of the schedule shows which one runs: step 0 asks J01 only in B.
  dev.GetParameter();
  const auto step0 = serveUntilIdle();
  // J01 appears in step 0 only in schedule B, so a count of exactly one marks the extended
  // schedule.
  EXPECT_EQ(std::count(step0.begin(), step0.end(), "J01") == 1, c.extendedPolling);
}

// F0010 follows every version answer, and U17 follows here whenever the major reads 2 or 3. Y00
// and schedule B come only with 203 and 224.
INSTANTIATE_TEST_SUITE_P(
    Payloads, VersionTest,
    ::testing::Values(VersionCase{"203", 2, 3, {"F0010", "U17", "Y00"}, true},
                      VersionCase{"123", 1, 23, {"F0010"}, false},
                      VersionCase{"224", 2, 24, {"F0010", "U17", "Y00"}, true},
                      VersionCase{"202", 2, 2, {"F0010", "U17"}, false},
                      VersionCase{"300", 3, 0, {"F0010", "U17"}, false},
                      // A revision that does not read keeps the one before (none yet).
                      VersionCase{"2x4", 2, 0, {"F0010", "U17"}, false},
                      // Not three characters: the text is kept, the numbers are not.
                      VersionCase{"2030", 0, 0, {"F0010"}, false}));

TEST_F(DecodingTest, ASecondVersionAnswerChangesNothing) {
  identify("203");
  // The first answer, 203, is kept, and the later 123 is only acknowledged.
  answer("V00", "123");
  EXPECT_EQ(dev.GetVersionText(), "203");
  EXPECT_EQ(dev.GetVersionMajor(), 2);
  EXPECT_EQ(take(), (Written{"<ACK>"}));  // and queues no follow-up
}

TEST_F(DecodingTest, EachScheduleAsksExactlyItsCodesInAPass) {
  // In schedule A, D00 is asked at every step, T00 every four steps from 0, P01 every four from 2
  // and S01 every four from 3. S00 comes every eight from 1, E01 at 8 and 16, A00 at 12, and steps
  // 5 and 13 ask D00 alone.
  const Written scheduleA[20] = {
      {"D00", "T00"}, {"D00", "S00"}, {"D00", "P01"}, {"D00", "S01"}, {"D00", "T00"},
      {"D00"}, {"D00", "P01"}, {"D00", "S01"}, {"D00", "T00", "E01"}, {"D00", "S00"},
      {"D00", "P01"}, {"D00", "S01"}, {"D00", "T00", "A00"}, {"D00"}, {"D00", "P01"},
      {"D00", "S01"}, {"D00", "T00", "E01"}, {"D00", "S00"}, {"D00", "P01"}, {"D00", "S01"}};
  // Schedule B differs from A in only four steps: J01 at step 0, J02 at 4, Z00 at 5 and J00 at 13.
  const Written scheduleB[20] = {
      {"D00", "T00", "J01"}, {"D00", "S00"}, {"D00", "P01"}, {"D00", "S01"},
      {"D00", "T00", "J02"}, {"D00", "Z00"}, {"D00", "P01"}, {"D00", "S01"},
      {"D00", "T00", "E01"}, {"D00", "S00"}, {"D00", "P01"}, {"D00", "S01"},
      {"D00", "T00", "A00"}, {"D00", "J00"}, {"D00", "P01"}, {"D00", "S01"},
      {"D00", "T00", "E01"}, {"D00", "S00"}, {"D00", "P01"}, {"D00", "S01"}};
  for (const char* version : {"123", "203"}) {
    SCOPED_TRACE(version);
    // closeQuietly and take drop the previous device's state and writes, so each version starts
    // from step 0.
    closeQuietly();
    take();
    identify(version);
    const Written* schedule = std::string(version) == "203" ? scheduleB : scheduleA;
    // The second pass shows the schedule going back from step 19 to step 0.
    for (int pass = 0; pass < 2; ++pass) {
      for (int step = 0; step < 20; ++step) {
        ASSERT_EQ(dev.Inspect().cycleStep, step);
        dev.GetParameter();
        EXPECT_EQ(serveUntilIdle(), schedule[step]) << "step " << step;
      }
    }
  }
}

TEST_F(DecodingTest, AnOutstandingQueryIsNotAskedAgain) {
  identify("123");
  for (int step = 0; step < 3; ++step) {
    dev.GetParameter();
    serveUntilIdle();
  }
  // Steps 3 to 19 without a single answer: S01 (steps 3, 7, 11, 15, 19) and
  // D00 (every step) stay outstanding after their first query.
  for (int step = 3; step < 20; ++step) dev.GetParameter();
  // S01 came up at steps 3, 7, 11, 15 and 19 but is counted once: a query still outstanding is not
  // queued again.
  EXPECT_EQ(dev.Inspect().commandCounters[kqSpeed], 1);
  const auto asked = serveUntilIdle();
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "S01"), 1);
  // Serving answers the single S01 and the single D00, and the speed's outstanding count falls
  // back to 0.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), "D00"), 1);
  EXPECT_EQ(dev.Inspect().commandCounters[kqSpeed], 0);
}

struct DecoderCase {
  const char* code;
  const char* payload;
  std::function<void(TKavtelDevice&, TKavtelDeviceCaps&)> check;
};

TEST_F(DecodingTest, DecodersTurnPayloadsIntoValues) {
  const DecoderCase cases[] = {
      {"S00", "1", [](auto& d, auto&) { EXPECT_EQ(d.GetControllerState(), ioRun); }},
      {"S00", "2", [](auto& d, auto&) { EXPECT_EQ(d.GetControllerState(), ioPause); }},
      {"S00", "3", [](auto& d, auto&) { EXPECT_EQ(d.GetControllerState(), ioPause); }},  // unchanged
      {"A00", "9", [](auto& d, auto&) { EXPECT_EQ(d.GetAcceleration(), 7); }},
      {"A00", "0", [](auto& d, auto&) { EXPECT_EQ(d.GetAcceleration(), 1); }},
      {"A00", "-3", [](auto& d, auto&) { EXPECT_EQ(d.GetAcceleration(), 1); }},
      {"A00", "x", [](auto& d, auto&) { EXPECT_EQ(d.GetAcceleration(), 1); }},
      {"A00", "4", [](auto& d, auto&) { EXPECT_EQ(d.GetAcceleration(), 4); }},
      {"T00", "1:02:03", [](auto& d, auto&) { EXPECT_EQ(d.GetDuration(), 3723); }},
      {"T00", "02:03", [](auto& d, auto&) { EXPECT_EQ(d.GetDuration(), 7203); }},
      {"T00", "45", [](auto& d, auto&) { EXPECT_EQ(d.GetDuration(), 45); }},
      {"T00", "1:x:03", [](auto& d, auto&) { EXPECT_EQ(d.GetDuration(), 0); }},
      {"S01", "2.5", [](auto& d, auto&) {
         EXPECT_FLOAT_EQ(d.GetSpeed(), 2.5f);
         EXPECT_EQ(d.GetPower(), 118);
       }},
      {"S01", "1.0", [](auto& d, auto&) { EXPECT_EQ(d.GetPower(), 47); }},
      {"S01", "0", [](auto& d, auto&) { EXPECT_EQ(d.GetPower(), 0); }},
      {"E01", "12.5", [](auto& d, auto&) { EXPECT_FLOAT_EQ(d.GetElevation(), 12.5f); }},
      {"D00", "1234", [](auto& d, auto&) { EXPECT_EQ(d.GetDistance(), 1234); }},
      {"P01", "65613", [](auto& d, auto&) { EXPECT_EQ(d.GetHeartRate(), 77); }},  // low 16 bits
      {"J01", "1.5", [](auto& d, auto&) { EXPECT_EQ(d.GetEnergy(), 1500u); }},
      {"J02", "99.5", [](auto& d, auto&) { EXPECT_EQ(d.GetPower(), 100); }},
      {"J02", "98.5", [](auto& d, auto&) { EXPECT_EQ(d.GetPower(), 98); }},
      {"Z00", "17", [](auto& d, auto&) { EXPECT_EQ(d.GetErrorCode(), 17); }},
      {"Z00", "?", [](auto& d, auto&) { EXPECT_EQ(d.GetErrorCode(), 0); }},
      {"J00", "80", [](auto&, auto& c) { EXPECT_FLOAT_EQ(c.GetCalcWeight(), 80.0f); }},
      {"F00", "-1", [](auto& d, auto&) { EXPECT_EQ(d.GetRNXFailSafe(), 0xFFFFFFFFu); }},
      {"U17", "12C4E6789", [](auto& d, auto&) {
         EXPECT_EQ(d.GetActiveSpeedUnit(), rnxms);
         EXPECT_EQ(d.GetActiveDistance(), rnxkm);
         EXPECT_EQ(d.GetActiveElevationUnit(), rnxdegree);
       }},
      {"U17", "12B3D6789", [](auto& d, auto&) {
         EXPECT_EQ(d.GetActiveSpeedUnit(), rnxmph);
         EXPECT_EQ(d.GetActiveDistance(), rnxmiles);
         EXPECT_EQ(d.GetActiveElevationUnit(), rnxpercent);
       }},
      {"U17", "12C4E678", [](auto& d, auto&) { EXPECT_EQ(d.GetActiveSpeedUnit(), rnxmph); }},
      {"B04", "120", [](auto& d, auto&) { EXPECT_EQ(d.GetControllerState(), ioPause); }},
  };
  identify("123");
  // Cases run in order on one device, so a case that changes nothing shows the value left by the
  // one before; S00 3 keeps the pause set by S00 2. Out-of-range values are clamped, for example
  // A00 9 gives 7. Halves of power go to the even integer: 99.5 gives 100 and 98.5 gives 98.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.code) + " " + c.payload);
    answer(c.code, c.payload);
    c.check(dev, caps);
    // take drops the ACK each answer writes, so frames do not pile up from case to case.
    take();
  }
}

TEST_F(DecodingTest, ASpeedAnswerThatRepeatsTheSpeedLeavesThePowerAlone) {
  identify("123");
  answer("S01", "2.5");
  ASSERT_EQ(dev.GetPower(), 118);
  answer("E01", "10");
  // The elevation changed in between, yet the repeated speed leaves the power at 118. Only a
  // changed speed recomputes it.
  answer("S01", "2.5");
  EXPECT_EQ(dev.GetPower(), 118);
  answer("S01", "2.6");
  EXPECT_GT(dev.GetPower(), 118);
}

TEST_F(DecodingTest, TheChangeCountMovesOnAChangedValueOnly) {
  identify("123");
  answer("S01", "2.5");
  const std::uint32_t before = dev.Changes().Value();
  const std::uint32_t anyBefore = TKavtelDevice::AnyDeviceChanges().Value();
  answer("S01", "2.5");  // the same speed again
  EXPECT_EQ(dev.Changes().Value(), before);
  // identify leaves the heart rate at 0, so answering 0 is not a change.
  answer("P01", "0");  // the heart rate the device already holds
  EXPECT_EQ(dev.Changes().Value(), before);
  answer("S01", "2.6");
  EXPECT_EQ(dev.Changes().Value(), before + 1);
  // AnyDeviceChanges is read from the class rather than from dev, so only an increase is checked,
  // not an exact value.
  EXPECT_GT(TKavtelDevice::AnyDeviceChanges().Value(), anyBefore);
  // A waiter that saw the old count returns at once with the new one.
  EXPECT_EQ(dev.Changes().WaitPast(before, 60000), before + 1);
  // Each changed value counts once, so the heart rate going from 0 to 77 brings the count to
  // before plus 2.
  answer("P01", "77");
  EXPECT_EQ(dev.Changes().Value(), before + 2);
}

TEST_F(DecodingTest, AbsurdReadingsHoldThePowerEstimateInItsRangeInsteadOfThrowing) {
  identify("123");
  const std::string huge(40, '9');  // beyond any 64-bit counter, and beyond a float
  answer("S01", huge);
  // The estimate is held at 65535 for a speed beyond any float, and at 0 for its negative.
  EXPECT_EQ(dev.GetPower(), 65535);
  answer("S01", "-" + huge);
  EXPECT_EQ(dev.GetPower(), 0);
  answer("E01", huge);  // the stored elevation becomes infinite
  answer("S01", "0");   // 0 x infinity is not a number
  EXPECT_EQ(dev.GetPower(), 0);
  answer("S01", "2.5");
  // A real speed against an infinite elevation gives the top of the range.
  EXPECT_EQ(dev.GetPower(), 65535);
  // The device goes on decoding after all of it.
  answer("E01", "0");
  answer("S01", "1.0");
  // With the elevation back at 0, a speed of 1.0 again gives 47.
  EXPECT_EQ(dev.GetPower(), 47);
  EXPECT_TRUE(dev.GetOnline());
}

TEST_F(DecodingTest, UnreadableMeasuredValuesAreProtocolErrors) {
  for (const char* code : {"S00", "S01", "E01", "D00"}) {
    SCOPED_TRACE(code);
    closeQuietly();
    identify("123");
    // An unreadable answer to any of these four codes sends the device back to detecting and
    // awaiting a new identification. A00 x or Z00 ? only leave a value.
    answer(code, "x");
    EXPECT_EQ(dev.GetControllerState(), ioDetecting);
    EXPECT_TRUE(dev.GetAwaitingIdentification());
  }
}

TEST_F(DecodingTest, DeviceTypeChoosesTheMaximumSpeedConversion) {
  identify("123");
  answer("Y00", "0");
  EXPECT_EQ(caps.GetDeviceType(), rnxtreadmill);
  // A treadmill queues the maximum-speed query S04, written as S0483.
  EXPECT_EQ(take(), (Written{"<ACK>", "S0483"}));  // the maximum-speed query follows
  answer("S04", "6.1");
  // For a treadmill, 6.1 is scaled by 3.6 to 21.96.
  EXPECT_NEAR(caps.GetMaxSpeed(), 21.96f, 1e-4);
  answer("Y00", "1");
  answer("S04", "10");
  EXPECT_EQ(caps.GetDeviceType(), rnxladder);
  EXPECT_NEAR(caps.GetMaxSpeed(), 0.6f, 1e-6);
  take();
  answer("Y00", "2");
  EXPECT_EQ(caps.GetDeviceType(), rnxbicycle);
  // A bicycle's S04 answer is not applied, so the 0.6 set while it was a ladder stays.
  answer("S04", "9");
  EXPECT_NEAR(caps.GetMaxSpeed(), 0.6f, 1e-6);  // a bicycle keeps its value
}

TEST_F(DecodingTest, AnAnswerWithAnotherCodeDoesNotFreezeTheValue) {
  identify("224");
  dev.updateControllerState(ioRun);
  // Step 3 of the schedule asks the speed.
  for (int i = 0; i < 4; ++i) dev.GetParameter();
  // Four GetParameter calls from step 0 run the schedule through step 3, where S01 is queued.
  ASSERT_EQ(dev.Inspect().commandCounters[kqSpeed], 1);
  // Serving stops once nothing is pending, after at most 20 rounds. The speed query gets a P01
  // frame, and every other query is answered from replies by its first three characters.
  for (int guard = 0; guard < 20 && dev.Inspect().pending; ++guard) {
    const Written sent = take();
    ASSERT_FALSE(sent.empty());
    const std::string asked = Text(sent.back());
    // The speed query gets a heart-rate frame; the rest their own answers.
    if (asked == "S01") answer("P01", "90");
    else answer(asked.substr(0, 3), replies[asked.substr(0, 3)]);
  }
  // The mismatched frame still clears the outstanding speed query, so S01 is asked again on its
  // next turn and its answer lands.
  EXPECT_EQ(dev.Inspect().commandCounters[kqSpeed], 0);
  for (int i = 0; i < 4; ++i) dev.GetParameter();  // to step 7, the speed's next turn
  replies["S01"] = "3.25";
  serveUntilIdle();
  EXPECT_FLOAT_EQ(dev.GetSpeed(), 3.25f);
}

TEST_F(DecodingTest, PowerAndEnergyReadingsAreHeldAtTheirCountersEnds) {
  identify("224");
  struct Case {
    const char* code;
    const char* payload;
    std::uint32_t power, energy;
  };
  // Each case starts from power 7 and energy 7 (thousandths), so a reading
  // that was dropped instead of held shows.
  for (const Case& c : {Case{"J02", "70000", 65535, 7}, Case{"J02", "-5", 0, 7},
                        Case{"J02", "10000000000000000000000000000000000000000", 65535, 7},
                        Case{"J01", "5000000", 7, 4294967295u}, Case{"J01", "-1", 7, 0}}) {
    SCOPED_TRACE(std::string(c.code) + c.payload);
    // Energy is reset to 7 thousandths and power to 7 before each case.
    answer("J01", "0.007");
    answer("J02", "7");
    // Out-of-range readings are held at the counter's ends: power at 0 or 65535, energy at 0 or
    // 4294967295. 5,000,000 is 5,000,000,000 thousandths, past that end. The other counter stays
    // at 7.
    answer(c.code, c.payload);
    EXPECT_EQ(dev.GetPower(), c.power);
    EXPECT_EQ(dev.GetEnergy(), c.energy);
  }
}

}  // namespace
}  // namespace kavtel::test
