/*
 * Keeps what a host program has told the bridge over the share channel, and queues what the bridge
 * sends back to it. Feed splits the raw bytes into lines, and Take decodes each one. The first
 * line must be the host's hello; after that, port and reading lines update the per-port map and
 * stopped lines become notes. The outgoing bytes start with the bridge's own hello and grow by one
 * line with each queued stop. HostPort presents one port of that map as a station's library.
 */
#include "host_link.h"

#include <limits>
#include <optional>

namespace bridge {

using kavtel::TKavtelShareKind;
using kavtel::TKavtelShareMessage;

// The bridge's hello is queued before anything else, so the host receives it first, whatever the
// host sends.
HostLink::HostLink(std::string account, std::int64_t process) : account_(std::move(account)), process_(process) {
  TKavtelShareMessage hello;
  hello.kind = TKavtelShareKind::hello;
  hello.AddInteger("v", kavtel::kShareVersion).AddText("role", "bridge");
  out_ = kavtel::EncodeShareMessage(hello);
}

bool HostLink::Feed(const char* bytes, std::size_t count) {
  std::vector<std::string> lines;
  // Every complete line is taken even when the splitter reports an overlong remainder; the host is
  // dropped only after those lines.
  const bool fits = splitter_.Feed(bytes, count, lines);
  for (const std::string& line : lines)
    if (!Take(line)) return false;
  return fits;
}

std::vector<std::string> HostLink::TakeNotes() {
  std::vector<std::string> notes;
  // Swapping leaves notes_ empty, so each note is handed out once.
  notes.swap(notes_);
  return notes;
}

void HostLink::QueueStop(int com, const std::string& id) {
  TKavtelShareMessage stop;
  stop.kind = TKavtelShareKind::stop;
  stop.AddInteger("com", com).AddText("id", id);
  out_ += kavtel::EncodeShareMessage(stop);
}

namespace {

template <typename T>
std::optional<T> AsInt(const TKavtelShareMessage& m, const char* key) {
  const auto v = m.Integer(key);
  // An absent value, or one outside T's range, reads as missing instead of wrapping: 2^40 read as
  // an int gives no value.
  if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(*v);
}

int LinkOf(const std::string& word) {
  if (word == "ok") return KAVTEL_LINK_OK;
  if (word == "identifying") return KAVTEL_LINK_IDENTIFYING;
  // Any word other than ok or identifying counts as a lost link.
  return KAVTEL_LINK_LOST;
}

}  // namespace

bool HostLink::Take(std::string_view line) {
  const std::optional<TKavtelShareMessage> m = kavtel::DecodeShareMessage(line);
  if (!m) return false;
  if (!greeted_) {
    const std::string* role = m->Find("role");
    if (m->kind != TKavtelShareKind::hello || m->Integer("v") != kavtel::kShareVersion || role == nullptr ||
        *role != "host")
      return false;
    const std::string* program = m->Find("program");
    // An absent or empty program name shows as host in the notes.
    program_ = program != nullptr && !program->empty() ? *program : "host";
    greeted_ = true;
    return true;
  }
  // A hello again, or a stop: not what a host sends.
  if (m->kind == TKavtelShareKind::hello || m->kind == TKavtelShareKind::stop) return false;
  const int com = static_cast<int>(*m->Integer("com"));
  switch (m->kind) {
    case TKavtelShareKind::port: {
      Port& p = ports_[com];
      p.open = *m->Flag("open");
      p.identified = *m->Flag("identified");
      p.link = LinkOf(*m->Find("link"));
      // A port that is no longer identified drops its last values, so a newly identified
      // controller never shows an earlier one's readings.
      if (!p.identified) p.reading = Reading{};
      return true;
    }
    case TKavtelShareKind::reading: {
      auto known = ports_.find(com);
      if (known == ports_.end()) return true;  // a reading of a port it never told of: nothing to show
      Reading& r = known->second.reading;
      // Each reading line replaces the whole reading, so a field missing from this line reads as
      // missing rather than keeping its previous value.
      r = Reading{};
      r.state = AsInt<int>(*m, "status");
      r.speed = m->Number("speed");
      r.elevation = m->Number("elevation");
      r.energy = m->Number("energy");
      r.power = m->Number("power");
      r.acceleration = AsInt<int>(*m, "acceleration");
      r.distance = AsInt<int>(*m, "distance");
      r.duration = AsInt<int>(*m, "duration");
      r.heartRate = AsInt<int>(*m, "heartrate");
      r.failSafe = AsInt<int>(*m, "failsafe");
      r.error = AsInt<int>(*m, "error");
      r.weight = AsInt<int>(*m, "weight");
      if (const std::string* version = m->Find("version")) r.version = *version;
      return true;
    }
    case TKavtelShareKind::event:
      // The station tells the link's changes from the states themselves.
      return true;
    case TKavtelShareKind::stopped: {
      const std::string& result = *m->Find("result");
      // Only stops the host could not pass on become notes, e.g. "host host (pid 42) COM3: stop
      // bridge-1 refused".
      if (result != "queued")
        notes_.push_back("host " + program_ + " (pid " + std::to_string(process_) + ") COM" + std::to_string(com) +
                         ": stop " + *m->Find("id") + " " + result);
      return true;
    }
    default:
      return false;
  }
}

bool HostPort::Open() {
  const auto& ports = host_.Ports();
  const auto p = ports.find(com_);
  return p != ports.end() && p->second.open;
}

Reading HostPort::Read() const {
  const auto& ports = host_.Ports();
  const auto p = ports.find(com_);
  if (p == ports.end() || !p->second.open) return Reading{};
  Reading r = p->second.identified ? p->second.reading : Reading{};
  r.link = p->second.link;
  // Before identification the station sees only the link and a detecting state, with no readings.
  if (!p->second.identified) r.state = KAVTEL_STATE_DETECTING;
  return r;
}

int HostPort::PressStop() {
  const auto& ports = host_.Ports();
  const auto p = ports.find(com_);
  if (p == ports.end() || !p->second.open) return KAVTEL_NOT_OPEN;
  if (!p->second.identified) return KAVTEL_DETECTING;
  // Ids count per HostPort from bridge-1 and advance only for stops that are actually queued.
  host_.QueueStop(com_, "bridge-" + std::to_string(++stops_));
  return KAVTEL_OK;
}

}  // namespace bridge
