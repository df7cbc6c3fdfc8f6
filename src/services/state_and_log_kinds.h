#pragma once

// Two plain enumerations that parts without a log or an interface object
// still speak in (the exchange reports log lines and controller states as
// values): nothing here brings a thread, a lock or the system in.

#include <cstdint>

namespace kavtel {

// The kind of a traffic log line.
enum TAPPSYSProtocolEvent : std::uint8_t {
  apmTD = 0,       // "TD: " data sent to the device
  apmRD = 1,       // "RD: " data received from the device
  apmComment = 2,  // "OE: " a remark of the system's own
};

// The controller state the host sees; the ordinals are part of the exported
// interface (every state from ioDetecting upward counts as not ready).
enum TAPPIOControllerState : std::uint8_t {
  ioStop = 0,
  ioRun = 1,
  ioPause = 2,
  ioStopping = 3,
  ioDetecting = 4,
  ioOff = 5,
};

}  // namespace kavtel
