// A host program that shares the ports it drives: what it told the bridge
// over the local channel (its name, each port's state and readings), and
// the stops the bridge has for it. Lines in, bytes out; the bridge owns the
// stream. A host that breaks the channel's rules is dropped by the bridge.
#ifndef KAVTEL_BRIDGE_HOST_LINK_H
#define KAVTEL_BRIDGE_HOST_LINK_H

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_messages.h"
#include "services/share_message.h"
#include "station_core.h"

namespace bridge {

class HostLink {
 public:
  struct Port {
    bool open = false;
    bool identified = false;
    int link = KAVTEL_LINK_LOST;
    Reading reading;  // the last reading line's values
  };

  HostLink(std::string account, std::int64_t process);

  // Bytes from the host. False when the host must be dropped: its first
  // line is not a host's hello of this version, a line does not decode or
  // is not one a host sends, or a line grows beyond the channel's limit.
  bool Feed(const char* bytes, std::size_t count);
  bool Greeted() const { return greeted_; }
  const std::string& Program() const { return program_; }
  std::int64_t Process() const { return process_; }
  const std::string& Account() const { return account_; }
  const std::map<int, Port>& Ports() const { return ports_; }
  // The host's own answers to stops that did not go out ("refused",
  // "not_open"), for the bridge to say; emptied by the call.
  std::vector<std::string> TakeNotes();

  // Queues a stop for the host's port; the host presses its stop key.
  void QueueStop(int com, const std::string& id);
  // Bytes for the host, from the bridge's hello on; Sent(n) after writing n.
  const std::string& Out() const { return out_; }
  void Sent(std::size_t count) { out_.erase(0, count); }

 private:
  bool Take(std::string_view line);

  std::string account_;
  std::int64_t process_;
  std::string program_;
  bool greeted_ = false;
  kavtel::TKavtelShareLines splitter_;
  std::map<int, Port> ports_;
  std::vector<std::string> notes_;
  std::string out_;
};

// One shared port of a host, as a station's source: the readings are what
// the host last told; the only call that reaches the belt is the stop.
class HostPort final : public StationLibrary {
 public:
  HostPort(HostLink& host, int com) : host_(host), com_(com) {}
  // The host's port is open.
  bool Open() override;
  Reading Read() const;
  // Queued for the host once its controller is identified (as the host's
  // own stop key would be taken), KAVTEL_DETECTING before, KAVTEL_NOT_OPEN
  // when the host's port is closed.
  int PressStop() override;
  // Never called: a host station takes no drive commands.
  int Drive(const Command&) override { return KAVTEL_ERROR; }

 private:
  HostLink& host_;
  int com_;
  std::uint64_t stops_ = 0;
};

}  // namespace bridge

#endif
