/*
 * Checks a command payload from the broker in a fixed order (size, JSON with duplicate keys
 * refused, id, cmd looked up in the command table, each field's type, the row's own check, ts and
 * ttl_ms, then remote control) and returns either a filled Command or a CommandFault that carries
 * the id and cmd once they are known. FaultResult turns such a fault into its result document.
 * CommandLog keeps the ids in a map of entries plus a deque in order of first arrival, so a
 * repeated id gets its stored result text, and Complete hands back every reply that waited.
 * StateDocument flattens a Reading into the state document, with null for each absent value.
 */
#include "bridge_messages.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "kavtel/kavtel.h"
#include "state_names.h"

namespace bridge {

using nlohmann::json;

namespace {

// The id and cmd start empty; CheckCommand's lambdas fill them in once each is known.
CommandFault Refuse(std::string code, std::string detail) { return CommandFault{std::move(code), std::move(detail), {}, {}}; }

// Serves both command ids and client names: 1 to kMaxIdLength bytes, each from 0x20 to 0x7e, so an
// empty id, a tab or any UTF-8 byte (0x80 and above) fails.
bool IsPrintableId(const std::string& id) {
  if (id.empty() || id.size() > kMaxIdLength) return false;
  for (unsigned char c : id)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

// Returns the article with the type so messages read "not a string"; any type not tested above is
// reported as an object.
const char* TypeName(const json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "an object";
}

// A command's JSON, parsed; a key that appears twice in one object (at any
// depth) is named in `twice`. Such a payload is refused: a reader that
// takes the first occurrence (a log, a proxy, a reviewer) would see another
// command than the one the last occurrence makes.
json ParseCommand(const std::string& payload, std::string& twice) {
  // object_start pushes a set and object_end pops it, so a key is compared only with its siblings
  // in the same object: "a" in two different nested objects is no duplicate, but {"a":1,"a":2} is.
  std::vector<std::set<std::string>> keys;  // one set per open object
  const json::parser_callback_t watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start: keys.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case json::parse_event_t::key:
        // Only the first duplicate is kept in twice. The callback always returns true, so no value
        // is dropped from the parsed document.
        if (!keys.empty() && !keys.back().insert(parsed.get<std::string>()).second && twice.empty())
          twice = parsed.get<std::string>();
        break;
      default: break;
    }
    return true;
  };
  // With exceptions off, text that is not JSON yields a discarded value instead of throwing; the
  // caller tests is_discarded.
  return json::parse(payload, watch, /*allow_exceptions=*/false);
}

// Three passes: every key besides the four envelope keys must be a field of the row
// ({"id":"a","cmd":"stop","value":1} is unknown_field), then every field must be present, then
// each must have its type. So an unknown key is reported before a missing one. command is a copy,
// filled here and returned.
Checked CheckFields(const json& doc, Command command, const CommandRow& row, const StationConfig& station) {
  for (const auto& [name, value] : doc.items()) {
    if (name == "id" || name == "cmd" || name == "ts" || name == "ttl_ms") continue;
    if (std::none_of(row.fields.begin(), row.fields.end(), [&](const CommandField& f) { return name == f.name; }))
      return Refuse("unknown_field", "'" + name + "' is not a field of " + row.name);
  }
  for (const CommandField& field : row.fields)
    if (!doc.contains(field.name)) return Refuse("missing_field", std::string(row.name) + " needs '" + field.name + "'");
  for (const CommandField& field : row.fields) {
    const json& v = doc[field.name];
    const std::string quoted = std::string("'") + field.name + "'";
    switch (field.type) {
      // A null sets valueNull and leaves value untouched; a number is refused when it does not
      // convert to a finite double.
      case FieldType::numberOrNull:
        if (v.is_null()) {
          command.valueNull = true;
          break;
        }
        if (!v.is_number()) return Refuse("wrong_type", quoted + " must be a number or null, not " + TypeName(v));
        command.value = v.get<double>();
        if (!std::isfinite(command.value)) return Refuse("out_of_range", quoted + " is not a finite number");
        break;
      case FieldType::number:
        if (!v.is_number()) return Refuse("wrong_type", quoted + " must be a number, not " + TypeName(v));
        command.value = v.get<double>();
        if (!std::isfinite(command.value)) return Refuse("out_of_range", quoted + " is not a finite number");
        break;
      case FieldType::textOrNull:
        if (v.is_null()) {
          command.textNull = true;
          break;
        }
        if (!v.is_string()) return Refuse("wrong_type", quoted + " must be a string or null, not " + TypeName(v));
        command.text = v.get<std::string>();
        break;
      case FieldType::text:
        if (!v.is_string()) return Refuse("wrong_type", quoted + " must be a string, not " + TypeName(v));
        command.text = v.get<std::string>();
        break;
      // The name is resolved through the key table; an unknown one is refused with the list of all
      // key names.
      case FieldType::keyName: {
        if (!v.is_string()) return Refuse("wrong_type", quoted + " must be a string, not " + TypeName(v));
        const KeyRow* key = KeyNamed(v.get<std::string>());
        if (!key) return Refuse("out_of_range", quoted + " must be " + KeyNames());
        command.key = key->key;
        break;
      }
      case FieldType::boolean:
        if (!v.is_boolean()) return Refuse("wrong_type", quoted + " must be a boolean, not " + TypeName(v));
        command.pressed = v.get<bool>();
        break;
    }
  }
  // The row's check runs only once every field is typed and stored, so it sees the filled Command
  // together with the station's limits.
  if (row.check)
    if (auto bad = row.check(command, station)) return std::move(*bad);
  return command;
}

// A command may say when it was sent (ts, milliseconds since 1970 UTC) and
// how long it stays valid (ttl_ms); the two come together.
std::optional<CommandFault> CheckValidity(const json& doc, std::int64_t nowMs) {
  // Neither key present means the command carries no validity and is never stale; exactly one
  // present is refused.
  const bool hasTs = doc.contains("ts"), hasTtl = doc.contains("ttl_ms");
  if (!hasTs && !hasTtl) return std::nullopt;
  if (!hasTs) return Refuse("missing_field", "'ttl_ms' needs 'ts', the time the command was sent");
  if (!hasTtl) return Refuse("missing_field", "'ts' needs 'ttl_ms', how long the command stays valid");
  const json& ts = doc["ts"];
  const json& ttl = doc["ttl_ms"];
  if (!ts.is_number_integer()) return Refuse("wrong_type", std::string("'ts' must be a whole number of milliseconds, not ") + TypeName(ts));
  if (!ttl.is_number_integer()) return Refuse("wrong_type", std::string("'ttl_ms' must be a whole number, not ") + TypeName(ttl));
  // Beyond these a time stamp is no time of this era (and the arithmetic
  // below stays far from overflow).
  constexpr std::int64_t kLatestTs = std::int64_t{1} << 50;
  // JSON integers above the int64 range are parsed as unsigned, so they are compared as uint64;
  // signed ones must lie from 0 to 2^50 ms (roughly 35,700 years). After this and the next check
  // both values fit an int64, and the subtractions below cannot overflow.
  if (ts.is_number_unsigned() ? ts.get<std::uint64_t>() > static_cast<std::uint64_t>(kLatestTs)
                              : (ts.get<std::int64_t>() < 0 || ts.get<std::int64_t>() > kLatestTs))
    return Refuse("out_of_range", "'ts' is not a time in milliseconds since 1970");
  if (ttl.is_number_unsigned() ? (ttl.get<std::uint64_t>() < 1 || ttl.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxTtlMs))
                               : (ttl.get<std::int64_t>() < 1 || ttl.get<std::int64_t>() > kMaxTtlMs))
    return Refuse("out_of_range", "'ttl_ms' is outside 1 to " + std::to_string(kMaxTtlMs));
  const std::int64_t sent = ts.get<std::int64_t>();
  const std::int64_t valid = ttl.get<std::int64_t>();
  // With now 1,000,000 and ttl 5,000: ts 990,000 is 10,000 ms old and expired; ts 996,000 passes;
  // ts 1,008,000 lies 8,000 ms ahead and is refused. Exactly ttl old or ahead still passes.
  if (nowMs - sent > valid)
    return Refuse("expired", "the command was sent " + std::to_string(nowMs - sent) + " ms ago and was valid for " +
                                 std::to_string(valid) + " ms");
  if (sent - nowMs > valid)
    return Refuse("out_of_range", "'ts' lies " + std::to_string(sent - nowMs) +
                                      " ms ahead of the bridge's clock, more than its validity: the clocks disagree");
  return std::nullopt;
}

}  // namespace

// A client name follows the same rules as a command id.
bool IsClientName(const std::string& name) { return IsPrintableId(name); }

Checked CheckCommand(const std::string& payload, const StationConfig& station, std::int64_t nowMs) {
  // Checked before parsing, so an oversized payload is never parsed and its fault carries no id.
  if (payload.size() > kMaxCommandBytes)
    return Refuse("payload_too_large", "a command is at most " + std::to_string(kMaxCommandBytes) + " bytes, this one " +
                                          std::to_string(payload.size()));
  std::string twice;
  const json doc = ParseCommand(payload, twice);
  if (doc.is_discarded()) return Refuse("malformed_json", "the payload is not JSON");
  // The duplicated key is cut to kMaxIdLength characters in the detail.
  if (!twice.empty()) return Refuse("malformed_json", "the key '" + twice.substr(0, kMaxIdLength) + "' appears twice");
  // Faults up to and including a bad id carry no id, since none is known yet.
  if (!doc.is_object()) return Refuse("not_an_object", std::string("a command is a JSON object, not ") + TypeName(doc));

  if (!doc.contains("id")) return Refuse("missing_field", "a command needs an 'id'");
  const json& idField = doc["id"];
  if (!idField.is_string()) return Refuse("wrong_type", std::string("'id' must be a string, not ") + TypeName(idField));
  const std::string id = idField.get<std::string>();
  if (!IsPrintableId(id))
    return Refuse("bad_id", "'id' is 1 to " + std::to_string(kMaxIdLength) + " printable ASCII characters");

  // Adds the id to a fault and passes a Command through untouched.
  auto withId = [&](Checked checked) -> Checked {
    if (auto* fault = std::get_if<CommandFault>(&checked)) fault->id = id;
    return checked;
  };
  if (!doc.contains("cmd")) return withId(Refuse("missing_field", "a command needs 'cmd'"));
  const json& cmdField = doc["cmd"];
  if (!cmdField.is_string())
    return withId(Refuse("wrong_type", std::string("'cmd' must be a string, not ") + TypeName(cmdField)));
  const CommandRow* row = RowNamed(cmdField.get<std::string>());
  if (!row)
    return withId(Refuse("unknown_command", "'" + cmdField.get<std::string>() + "' is not a command (" + CommandNames() + ")"));
  // From here on a fault names the command as well as its id.
  auto named = [&](CommandFault fault) -> Checked {
    fault.id = id;
    fault.cmd = row->name;
    return fault;
  };
  Command command;
  command.id = id;
  command.kind = row->kind;
  // CheckFields gets a Command with id and kind already set and returns it filled.
  Checked checked = CheckFields(doc, command, *row, station);
  if (auto* fault = std::get_if<CommandFault>(&checked)) return named(std::move(*fault));
  // Last, so that every other fault is named first: a command past its
  // validity, then one the station does not take from the broker at all.
  if (auto stale = CheckValidity(doc, nowMs)) return named(std::move(*stale));
  if (NeedsRemoteControl(*row) && !station.remoteControl)
    return named(Refuse("remote_control_off", "station '" + station.name + "' takes no " + row->name +
                                                  " from the broker (remote control off)"));
  // The Command that CheckFields filled.
  return checked;
}

// The payload is parsed only to recover an id, under the same rules as CheckCommand (size, no
// duplicate keys, an object, a printable string id); otherwise the fault has no id and FaultResult
// writes null.
CommandFault UnknownStation(const std::string& payload, const std::string& station) {
  CommandFault fault = Refuse("unknown_station", "this bridge serves no station '" + station + "'");
  if (payload.size() <= kMaxCommandBytes) {
    std::string twice;
    const json doc = ParseCommand(payload, twice);
    if (twice.empty() && doc.is_object() && doc.contains("id") && doc["id"].is_string() && IsPrintableId(doc["id"].get<std::string>()))
      fault.id = doc["id"].get<std::string>();
  }
  return fault;
}

// A missing id is written as null; a missing cmd leaves the key out entirely.
json FaultResult(const CommandFault& fault) {
  json result{{"ok", false}, {"error", fault.code}, {"detail", fault.detail}};
  result["id"] = OrNull(fault.id);
  if (fault.cmd) result["cmd"] = *fault.cmd;
  return result;
}

// A known id: finished ones copy the stored text into *result; running ones add the reply unless
// kMaxWaiting already wait. A pending asker does not change the id's place in order_. A new id at
// capacity evicts the oldest finished one: with capacity 2, a finished and b running, c evicts a;
// with both running, c is busy and nothing is stored.
CommandLog::Seen CommandLog::Note(const std::string& id, const ReplyTo& reply, std::string* result) {
  const auto it = entries_.find(id);
  if (it != entries_.end()) {
    if (it->second.done) {
      *result = it->second.result;
      return Seen::answered;
    }
    if (it->second.waiting.size() >= kMaxWaiting) return Seen::busy;
    it->second.waiting.push_back(reply);
    return Seen::pending;
  }
  if (order_.size() >= capacity_) {
    // The oldest finished id goes; one still running keeps its place.
    const auto finished = std::find_if(order_.begin(), order_.end(), [&](const std::string& known) {
      const auto e = entries_.find(known);
      // An id in order_ without an entry counts as finished, so it is removed as well.
      return e == entries_.end() || e->second.done;
    });
    if (finished == order_.end()) return Seen::busy;
    entries_.erase(*finished);
    order_.erase(finished);
  }
  Entry entry;
  entry.waiting.push_back(reply);
  entries_.emplace(id, std::move(entry));
  order_.push_back(id);
  return Seen::fresh;
}

// An id that was never noted returns no replies. The result is stored as its dump, so every later
// repeat gets the same bytes. Swapping empties the waiting list, so a second Complete for the id
// returns nothing and overwrites the stored text.
std::vector<ReplyTo> CommandLog::Complete(const std::string& id, const json& result) {
  const auto it = entries_.find(id);
  if (it == entries_.end()) return {};
  it->second.done = true;
  it->second.result = result.dump();
  std::vector<ReplyTo> waiting;
  waiting.swap(it->second.waiting);
  return waiting;
}

// Every field takes part; two absent optionals compare equal, an absent one never equals a present
// one.
bool Reading::operator==(const Reading& o) const {
  return link == o.link && version == o.version && state == o.state && speed == o.speed &&
         elevation == o.elevation && energy == o.energy && power == o.power && acceleration == o.acceleration &&
         distance == o.distance && duration == o.duration && heartRate == o.heartRate && failSafe == o.failSafe &&
         error == o.error && weight == o.weight;
}

// The caller supplies seq and ts. An empty hostProgram gives source "bridge" and program null; any
// other gives "host" and the name.
json StateDocument(const Reading& r, std::uint64_t sequence, std::int64_t timeMs, const std::string& hostProgram) {
  json doc;
  doc["seq"] = sequence;
  doc["ts"] = timeMs;
  doc["link"] = kavtel::names::LinkName(r.link, "closed");  // -1: the port is not open
  doc["version"] = OrNull(r.version);
  doc["state"] = r.state ? json(kavtel::names::StateName(*r.state)) : json(nullptr);
  doc["speed_mps"] = OrNull(r.speed);
  doc["elevation"] = OrNull(r.elevation);
  doc["acceleration"] = OrNull(r.acceleration);
  doc["distance"] = OrNull(r.distance);
  doc["duration_s"] = OrNull(r.duration);
  doc["heart_rate_bpm"] = OrNull(r.heartRate);
  doc["energy"] = OrNull(r.energy);
  doc["power_w"] = OrNull(r.power);
  doc["fail_safe"] = OrNull(r.failSafe);
  doc["error"] = OrNull(r.error);
  doc["weight_kg"] = OrNull(r.weight);
  doc["source"] = hostProgram.empty() ? "bridge" : "host";
  doc["program"] = hostProgram.empty() ? json(nullptr) : json(hostProgram);
  return doc;
}

}  // namespace bridge
