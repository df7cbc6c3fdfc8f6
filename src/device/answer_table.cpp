/*
 * Builds, when the program is compiled, one row per answer code holding its query's frame body
 * (the code plus two checksum digits), the counter its answer clears, the device's decoder and its
 * steer. A static_assert rejects a table whose rows stray from their ids or repeat a code or
 * counter. Rows are found by id through direct indexing, or by a received code through a scan that
 * matches letter case exactly.
 */
#include "device/answer_table.h"

#include "device/kavtel_device.h"  // the decoders' addresses
#include "device/wire_frame.h"

namespace kavtel {

namespace {

using D = TKavtelDevice;
using S = TKavtelSteer;

// A row with its query's frame body worked out from the code: the code,
// then its checksum in two digits.
constexpr TKavtelAnswerRow Row(TKavtelAnswerId id, const char (&code)[4], TKavtelQuery counter,
                               TKavtelDeviceDecoder decoder, TKavtelSteer steer) {
  // frameBody starts empty; the two digits take sum / 10 and sum % 10, so only a checksum from 0
  // to 99 fits (80 gives '8' then '0').
  TKavtelAnswerRow row{id, {}, counter, decoder, steer};
  const int sum = FrameChecksum(std::string_view(code, 3));
  for (int i = 0; i < 3; ++i) row.frameBody[i] = code[i];
  row.frameBody[3] = static_cast<char>('0' + sum / 10);
  row.frameBody[4] = static_cast<char>('0' + sum % 10);
  // Body reads five characters; the sixth ends the array as a C string.
  row.frameBody[5] = '\0';
  return row;
}

// Being constexpr, every checksum here is worked out at build time; rows must follow
// TKavtelAnswerId order.
constexpr TKavtelAnswerRow kRows[kaCount] = {
    Row(kaStatus, "S00", kqStatus, &D::rnxStrToStatus, S::status),
    Row(kaVersion, "V00", kqVersion, &D::rnxStrToVersion, S::version),
    Row(kaHeartRate, "P01", kqHeartRate, &D::rnxStrToHeartRate, S::none),
    Row(kaSpeed, "S01", kqSpeed, &D::rnxStrToSpeed, S::measuredDecimal),
    Row(kaElevation, "E01", kqElevation, &D::rnxStrToElevation, S::measuredDecimal),
    Row(kaDistance, "D00", kqDistance, &D::rnxStrToDistance, S::measuredWhole),
    Row(kaAcceleration, "A00", kqAcceleration, &D::rnxStrToAcceleration, S::none),
    Row(kaBloodPressureSys, "B04", kqCount, &D::rnxStrToBloodPressureSys, S::none),
    Row(kaUnits, "U17", kqU17, &D::rnxStrToU17, S::none),
    Row(kaTime, "T00", kqTime, &D::rnxStrToTime, S::none),
    Row(kaError, "Z00", kqError, &D::rnxStrToError, S::none),
    Row(kaWeight, "J00", kqWeight, &D::rnxStrToWeight, S::none),
    Row(kaEnergy, "J01", kqEnergy, &D::rnxStrToEnergy, S::none),
    Row(kaPower, "J02", kqPower, &D::rnxStrToPower, S::none),
    Row(kaDeviceType, "Y00", kqCount, &D::rnxStrToDeviceTypeID, S::deviceType),
    Row(kaMaxSpeed, "S04", kqCount, &D::rnxStrToMaxSpeed, S::topSpeed),
    Row(kaFailSafe, "F00", kqCount, &D::rnxStrToFailSafe, S::failSafe),
};

// A row sits at its id, no code has two rows, and no counter is cleared by
// two codes.
constexpr bool WellFormed() {
  for (int i = 0; i < kaCount; ++i) {
    if (kRows[i].id != i) return false;
    for (int j = 0; j < i; ++j) {
      if (kRows[i].Code() == kRows[j].Code()) return false;
      // Rows with kqCount clear no counter, so any number of them may share it.
      if (kRows[i].counter != kqCount && kRows[i].counter == kRows[j].counter) return false;
    }
  }
  return true;
}
static_assert(WellFormed(), "the answer table: one row per code and per counter, each at its id");

}  // namespace

std::string TKavtelAnswerRow::Frame() const {
  std::string frame;
  // SOH, five body characters, ETB.
  frame.reserve(7);
  frame += kSOH;
  frame += Body();
  frame += kETB;
  return frame;
}

const TKavtelAnswerRows& AnswerRows() { return kRows; }

// No range check: id must be below kaCount.
const TKavtelAnswerRow& AnswerRow(TKavtelAnswerId id) { return kRows[id]; }

const TKavtelAnswerRow* FindAnswerRow(std::string_view code) {
  // WellFormed keeps codes unique, so at most one row matches.
  for (const TKavtelAnswerRow& row : kRows) {
    if (row.Code() == code) return &row;
  }
  return nullptr;
}

}  // namespace kavtel
