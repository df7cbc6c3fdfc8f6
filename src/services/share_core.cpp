/*
 * Turns a host's view of its serial ports into lines for a bridge and reads the bridge's replies.
 * Observe compares each port list with what it last shared in ports_ and queues state, event and
 * reading lines into out_. The caller drains out_ with Pending or PendingInto and reports written
 * bytes through Sent. Received accepts the bridge's hello, then only stop requests, which StopDone
 * answers. Connected must come before anything is queued, because Disconnected drops the queue,
 * and keepBound holds its byte total near bound_ by dropping readings, then events.
 */
#include "services/share_core.h"

#include <algorithm>
#include <utility>

namespace kavtel {

namespace {

// Link 0 is "lost", 1 is "identifying", and every other value is "ok".
const char* LinkWord(std::uint8_t link) {
  switch (link) {
    case 0:
      return "lost";
    case 1:
      return "identifying";
    default:
      return "ok";
  }
}

}  // namespace

// Only the hello line is built here. Connected queues it again at the start of each connection.
TKavtelShareCore::TKavtelShareCore(std::string program, std::int64_t process, std::size_t bound) : bound_(bound) {
  TKavtelShareMessage hello;
  hello.kind = TKavtelShareKind::hello;
  hello.AddInteger("v", kShareVersion).AddText("role", "host").AddInteger("pid", process);
  // A name too long for a line is cut: the bridge matches on it, so the
  // cut is at a fixed length and the same every time.
  if (program.size() > 128) program.resize(128);
  hello.AddText("program", program);
  hello_ = EncodeShareMessage(hello);
}

void TKavtelShareCore::Connected() {
  // Clears whatever a previous connection left, so the hello is first in out_ and the next Observe
  // counts as fresh.
  Disconnected();
  connected_ = true;
  fresh_ = true;
  queue(Line::hello, 0, hello_);
}

void TKavtelShareCore::Disconnected() {
  connected_ = false;
  bridgeSaidHello_ = false;
  fresh_ = false;
  out_.clear();
  frontSent_ = 0;
  held_ = 0;
  dropped_ = 0;
}

void TKavtelShareCore::Observe(const std::vector<TKavtelSharePort>& ports, Clock::time_point now) {
  // Only the first look after Connected is fresh. On that look every open port's state and every
  // identified port's reading are queued, even when nothing changed.
  const bool fresh = std::exchange(fresh_, false);
  std::map<std::int32_t, const TKavtelSharePort*> listed;
  for (const TKavtelSharePort& p : ports) listed[p.com] = &p;
  // A port shared before and gone from the list has been closed.
  for (auto& [com, shared] : ports_) {
    if (shared.open && listed.count(com) == 0) {
      shared = Shared{};  // its reading too: a port opened again is told afresh
      if (connected_) {
        TKavtelShareMessage state;
        state.kind = TKavtelShareKind::port;
        state.AddInteger("com", com).AddFlag("open", false).AddFlag("identified", false).AddText("link", "lost");
        queue(Line::state, com, EncodeShareMessage(state));
        event(com, "port_closed");
      }
    }
  }
  for (const auto& [com, port] : listed) {
    auto known = ports_.find(com);
    if (known == ports_.end()) {
      // A port that is not in ports_ and is closed is never added to it, so a port that stays
      // closed causes no lines.
      if (!port->open) continue;  // never shared: nothing to tell
      known = ports_.emplace(com, Shared{}).first;
    }
    Shared& shared = known->second;
    const bool changed =
        shared.open != port->open || shared.identified != port->identified || shared.link != port->link;
    if (changed || (fresh && port->open)) {
      if (connected_) {
        TKavtelShareMessage state;
        state.kind = TKavtelShareKind::port;
        state.AddInteger("com", com)
            .AddFlag("open", port->open)
            .AddFlag("identified", port->identified)
            .AddText("link", LinkWord(port->link));
        queue(Line::state, com, EncodeShareMessage(state));
        // Events tell what happened between two looks; a new connection
        // gets the state alone.
        if (changed && shared.open && !port->open) {
          event(com, "port_closed");
        } else if (changed && port->open) {
          if (shared.open && shared.link != 0 && port->link == 0) event(com, "line_lost");
          if (shared.open && shared.link == 0 && port->link != 0) event(com, "line_back");
          if (!shared.identified && port->identified) event(com, "identified");
        }
      }
      shared.open = port->open;
      shared.identified = port->identified;
      shared.link = port->link;
    }
    if (!port->open) {
      shared.reading.clear();
      shared.message = TKavtelShareMessage{};
      continue;
    }
    if (!port->identified) continue;
    // Encoded only when it changed: most looks find most ports as they were.
    const bool changedReading = shared.reading.empty() || port->reading != shared.message;
    // An unchanged reading is sent again once kRefresh has passed since readAt. readAt moves even
    // while not connected.
    if (!fresh && !changedReading && now - shared.readAt < kRefresh) continue;
    if (changedReading) {
      std::string line = EncodeShareMessage(port->reading);
      // Leaves shared.message and shared.reading as they were, so the next look tries to encode
      // this reading again.
      if (line.empty()) continue;  // a reading the format cannot carry
      shared.message = port->reading;
      shared.reading = std::move(line);
    }
    shared.readAt = now;
    if (connected_) queue(Line::reading, com, shared.reading);
  }
  keepBound();
}

// Returns the earliest time at which an open port with an encoded reading is due for a refresh.
// Returns nothing when no port qualifies.
std::optional<TKavtelShareCore::Clock::time_point> TKavtelShareCore::NextRefresh() const {
  std::optional<Clock::time_point> next;
  for (const auto& [com, shared] : ports_) {
    if (!shared.open || shared.reading.empty()) continue;
    const Clock::time_point due = shared.readAt + kRefresh;
    if (!next || due < *next) next = due;
  }
  return next;
}

bool TKavtelShareCore::Received(std::string_view line, std::optional<TKavtelShareStop>* stop) {
  stop->reset();
  const std::optional<TKavtelShareMessage> message = DecodeShareMessage(line);
  if (!message) return false;
  if (!bridgeSaidHello_) {
    // Until the bridge's hello has arrived with kShareVersion and role "bridge", every other line
    // is refused and the hello is looked for again.
    if (message->kind != TKavtelShareKind::hello || message->Integer("v") != kShareVersion) return false;
    const std::string* role = message->Find("role");
    if (role == nullptr || *role != "bridge") return false;
    bridgeSaidHello_ = true;
    return true;
  }
  if (message->kind != TKavtelShareKind::stop) return false;
  std::size_t unread = 0;
  for (const Out& o : out_) unread += o.line == Line::answer ? 1 : 0;
  // Refuses a stop while kMaxUnreadAnswers or more answers are still waiting in out_.
  if (unread >= kMaxUnreadAnswers) return false;
  *stop = TKavtelShareStop{static_cast<std::int32_t>(*message->Integer("com")), *message->Find("id")};
  return true;
}

void TKavtelShareCore::StopDone(const TKavtelShareStop& stop, const char* result) {
  if (!connected_) return;
  TKavtelShareMessage answer;
  answer.kind = TKavtelShareKind::stopped;
  answer.AddInteger("com", stop.com).AddText("id", stop.id).AddText("result", result);
  queue(Line::answer, stop.com, EncodeShareMessage(answer));
}

std::string_view TKavtelShareCore::Pending() const {
  if (out_.empty()) return {};
  // Skips the bytes of the front line that Sent has already counted as written.
  return std::string_view(out_.front().text).substr(frontSent_);
}

void TKavtelShareCore::PendingInto(std::string* into, std::size_t room) const {
  into->clear();
  for (std::size_t i = 0; i < out_.size(); ++i) {
    const std::string_view line = std::string_view(out_[i].text).substr(i == 0 ? frontSent_ : 0);
    if (i > 0 && into->size() + line.size() > room) break;
    // The first line may be cut to fit `room`, and later lines are added only whole. With room 100
    // and 150 bytes left of the front line, 100 bytes are taken and the loop then stops.
    into->append(line.substr(0, room - std::min(room, into->size())));
  }
}

void TKavtelShareCore::Sent(std::size_t count) {
  // Bytes can span lines. With a 40-byte front line, frontSent_ 10 and Sent(50), the front line is
  // popped and 20 bytes count against the next line. A count larger than the queue is ignored.
  while (count > 0 && !out_.empty()) {
    const std::size_t rest = out_.front().text.size() - frontSent_;
    if (count < rest) {
      frontSent_ += count;
      return;
    }
    count -= rest;
    held_ -= out_.front().text.size();
    out_.pop_front();
    frontSent_ = 0;
  }
}

void TKavtelShareCore::queue(Line line, std::int32_t com, std::string text) {
  if (text.empty()) return;
  // A newer state or reading of a port replaces the one still waiting (not
  // one already begun on the wire).
  if (line == Line::state || line == Line::reading) {
    // Searches newest first and stops above index 0 when the front line is partly sent, because
    // bytes of that line are already on the wire.
    for (std::size_t i = out_.size(); i-- > (frontSent_ > 0 ? 1 : 0);) {
      Out& o = out_[i];
      if (o.line != line || o.com != com) continue;
      if (line == Line::reading) {
        // In its place: the bridge gets the newest values as soon as it
        // would have got the old ones.
        held_ = held_ - o.text.size() + text.size();
        o.text = std::move(text);
        return;
      }
      // A state goes to the end, behind the events that led to it.
      held_ -= o.text.size();
      out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  held_ += text.size();
  out_.push_back(Out{line, com, std::move(text)});
}

void TKavtelShareCore::event(std::int32_t com, const char* name) {
  TKavtelShareMessage e;
  e.kind = TKavtelShareKind::event;
  e.AddInteger("com", com).AddText("name", name);
  queue(Line::event, com, EncodeShareMessage(e));
}

void TKavtelShareCore::keepBound() {
  for (const Line droppable : {Line::reading, Line::event}) {
    // Drops every reading first and events only after that, oldest first, until held_ is at most
    // bound_. The partly sent front line, states, hello and answers are never dropped.
    for (std::size_t i = frontSent_ > 0 ? 1 : 0; i < out_.size() && held_ > bound_;) {
      if (out_[i].line != droppable) {
        ++i;
        continue;
      }
      held_ -= out_[i].text.size();
      out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(i));
      ++dropped_;
    }
  }
}

}  // namespace kavtel
