#pragma once

// What the library tells a local bridge about the ports its host drives,
// as a state machine: the ports as they stand and the time come in as
// arguments, lines to send go to a bounded outbox, stops from the bridge
// come out as requests. It reads no clock, touches no socket and starts no
// thread: the share's thread owns those.
//
// On a connection the library's hello goes first, then every open port's
// state and reading afresh. From then on a port's state line goes out when
// it changed (with the events the change means), and its reading when it
// changed and at least once a second. A stalled bridge costs no more than
// the outbox's bound: a newer reading or state of a port replaces the one
// still waiting, and past the bound the oldest readings, then the oldest
// events, are dropped; hellos and the answers to stops never are.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/share_message.h"

namespace kavtel {

// One port of the host as the share sees it at one moment.
struct TKavtelSharePort {
  std::int32_t com = 0;
  bool open = false;
  bool identified = false;
  std::uint8_t link = 0;  // the exported line states: 0 lost, 1 identifying, 2 ok
  // The readings the flat functions give, as a "reading" message (its com
  // included); used while the port is identified.
  TKavtelShareMessage reading;
};

// A stop the bridge asked for.
struct TKavtelShareStop {
  std::int32_t com = 0;
  std::string id;
};

class TKavtelShareCore {
 public:
  using Clock = std::chrono::steady_clock;

  // The most bytes the outbox holds besides hellos and stop answers.
  static constexpr std::size_t kDefaultBound = 64 * 1024;
  // Stop answers the bridge has not read yet, beyond which it is dropped:
  // it sends stops without reading what comes back.
  static constexpr std::size_t kMaxUnreadAnswers = 64;
  // The longest time between two readings of a port.
  static constexpr std::chrono::milliseconds kRefresh{1000};

  TKavtelShareCore(std::string program, std::int64_t process, std::size_t bound = kDefaultBound);

  // A bridge connected: the outbox starts afresh with the hello; the next
  // Observe sends every port's state and reading.
  void Connected();
  // The bridge went (or was dropped): the outbox is emptied.
  void Disconnected();
  bool IsConnected() const { return connected_; }

  // The host's ports as they stand now; a port it shared before and no
  // longer lists counts as closed.
  void Observe(const std::vector<TKavtelSharePort>& ports, Clock::time_point now);
  // When Observe is due next to send a port's refresh.
  std::optional<Clock::time_point> NextRefresh() const;

  // A line from the bridge, without its "\n". A stop comes out in *stop.
  // False when the bridge must be dropped: its first line is not a bridge's
  // hello of this version, a line does not decode, it is not one a bridge
  // sends, or the bridge does not read the answers to its stops.
  bool Received(std::string_view line, std::optional<TKavtelShareStop>* stop);
  // The outcome of a stop: "queued", "refused" or "not_open".
  void StopDone(const TKavtelShareStop& stop, const char* result);

  // The bytes to send next (the front line's rest), empty when none.
  std::string_view Pending() const;
  // Up to `room` bytes of what waits to be sent, whole lines after the
  // front's rest, replacing what *into held: one write for many lines.
  void PendingInto(std::string* into, std::size_t room) const;
  // `count` bytes of Pending() were sent.
  void Sent(std::size_t count);

  // Lines dropped to keep the bound, since the connection.
  std::size_t Dropped() const { return dropped_; }
  // Bytes in the outbox.
  std::size_t Held() const { return held_; }

 private:
  enum class Line : std::uint8_t { hello, state, reading, event, answer };
  struct Out {
    Line line;
    std::int32_t com;
    std::string text;
  };
  struct Shared {
    bool open = false;
    bool identified = false;
    std::uint8_t link = 0;
    TKavtelShareMessage message;  // the reading last queued, and its line
    std::string reading;
    Clock::time_point readAt{};
  };

  void queue(Line line, std::int32_t com, std::string text);
  void event(std::int32_t com, const char* name);
  void keepBound();

  std::string hello_;
  std::size_t bound_;
  bool connected_ = false;
  bool bridgeSaidHello_ = false;
  bool fresh_ = false;  // connected, the first Observe not yet made
  std::map<std::int32_t, Shared> ports_;
  std::deque<Out> out_;
  std::size_t frontSent_ = 0;  // bytes of the front line already sent
  std::size_t held_ = 0;
  std::size_t dropped_ = 0;
};

}  // namespace kavtel
