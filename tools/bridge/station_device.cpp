/*
 * Implements the station's library calls over the kavtel flat API for one COM port number. An
 * atomic flag records whether the port is open: Open sets it from the open call's code, and Close
 * clears it after closing, so a later Open tries again. Read returns an empty Reading while the
 * flag is false. PressStop, Drive and Close pass the library's return codes straight back to the
 * caller.
 */
#include "station_device.h"

#include "kavtel/kavtel.h"

namespace bridge {

bool StationDevice::Open() {
  // The port is opened only while the flag is false, so a failed open leaves it false and the next
  // call tries again.
  if (!open_.load()) open_.store(kavtelopenPort(com_) == KAVTEL_OK);
  return open_.load();
}

namespace {
template <typename T, typename R>
std::optional<T> Get(int (*reader)(int, R*), int com) {
  R value{};
  // A reader's failing code leaves the field empty rather than zero, so "not read" is never shown
  // as a real 0.
  if (reader(com, &value) != KAVTEL_OK) return std::nullopt;
  return static_cast<T>(value);
}
}  // namespace

Reading StationDevice::Read() const {
  Reading r;
  if (!open_.load()) return r;
  int link = 0;
  // A link state that cannot be read is reported as -1.
  r.link = kavtelgetLinkState(com_, &link) == KAVTEL_OK ? link : -1;
  char version[KAVTEL_VERSION_BUFFER_SIZE] = {};
  if (kavtelgetVersion(com_, version) == KAVTEL_OK) r.version = std::string(version);
  int state = 0;
  const int stateCode = kavtelgetStatus(com_, &state);
  if (stateCode == KAVTEL_OK) {
    r.state = state;
  } else if (stateCode == KAVTEL_DETECTING) {
    r.state = KAVTEL_STATE_DETECTING;
  }
  r.speed = Get<double>(&kavtelgetSpeed, com_);
  r.elevation = Get<double>(&kavtelgetElevation, com_);
  r.acceleration = Get<int>(&kavtelgetAcceleration, com_);
  r.distance = Get<int>(&kavtelgetDistance, com_);
  r.duration = Get<int>(&kavtelgetDuration, com_);
  r.heartRate = Get<int>(&kavtelgetHeartrate, com_);
  r.energy = Get<double>(&kavtelgetEnergy, com_);
  r.power = Get<double>(&kavtelgetPower, com_);
  r.failSafe = Get<int>(&kavtelgetFailSafe, com_);
  r.error = Get<int>(&kavtelgetError, com_);
  r.weight = Get<int>(&kavtelgetWeight, com_);
  return r;
}

int StationDevice::PressStop() {
  const int pressed = kavtelKeyPressStop(com_, 1);
  // The release goes only after a press was accepted, and the press's code is the result either
  // way.
  if (pressed == KAVTEL_OK) kavtelKeyPressStop(com_, 0);
  return pressed;
}

int StationDevice::Drive(const Command& c) {
  const CommandRow& row = RowOf(c.kind);
  // A row without a library call gives KAVTEL_ERROR.
  return row.call ? row.call(com_, c) : KAVTEL_ERROR;
}

int StationDevice::Close(int* confirmed) {
  *confirmed = 0;
  // A port that is not open returns KAVTEL_NOT_OPEN with *confirmed at 0, without calling the
  // library.
  if (!open_.load()) return KAVTEL_NOT_OPEN;
  const int rc = kavtelclosePortEx(com_, confirmed);
  // The flag is cleared whatever rc the close returned.
  open_.store(false);
  return rc;
}

}  // namespace bridge
