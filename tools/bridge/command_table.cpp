/*
 * Holds the command table: for each command its kind, its name on the wire, its fields and their
 * types, an optional check against the station's limits, the action it maps to, and for the
 * driving commands the library setter to call. A second table maps key names to the library's
 * key-press functions. Both are static vectors built on first use; every lookup scans them
 * linearly, by kind or by name. The name lists used in fault messages are joined once from the
 * tables, in table order.
 */
#include "command_table.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <sstream>

#include "kavtel/kavtel.h"

namespace bridge {

namespace {

// The classic locale keeps the decimal point a dot whatever the process locale is, so 2.5 prints
// "2.5"; default precision gives six significant digits, so 99.99 prints "99.99".
std::string Number(double v) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << v;
  return out.str();
}

// Both bounds are inclusive; a NaN fails both comparisons and is out of range. For example: "speed
// 12 is outside 0 to 5 m/s for this station".
std::optional<CommandFault> Within(const char* what, double v, double low, double high, const char* unit) {
  if (v >= low && v <= high) return std::nullopt;
  return CommandFault{"out_of_range",
                      std::string(what) + " " + Number(v) + " is outside " + Number(low) + " to " + Number(high) +
                          unit + " for this station",
                      {},
                      {}};
}

std::optional<CommandFault> CheckSpeed(const Command& c, const StationConfig& s) {
  // The station's limit is capped by the library's: a maxSpeed of 120 still allows at most 99.99.
  return Within("speed", c.value, 0.0, std::min(s.maxSpeed, kLibraryMaxSpeed), " m/s");
}

std::optional<CommandFault> CheckElevation(const Command& c, const StationConfig& s) {
  // Each bound is clamped to the library's range independently: minElevation -150 becomes -99.9.
  return Within("elevation", c.value, std::max(s.minElevation, -kLibraryMaxElevation),
                std::min(s.maxElevation, kLibraryMaxElevation), "");
}

std::optional<CommandFault> CheckAcceleration(const Command& c, const StationConfig&) {
  // The whole-number test comes first: 2.5 is wrong_type, while 8 or 0 is out_of_range.
  if (c.value != std::floor(c.value))
    return CommandFault{"wrong_type", "'value' of acceleration must be a whole number", {}, {}};
  return Within("acceleration", c.value, 1, 7, "");
}

std::optional<CommandFault> CheckHeartLimit(const Command& c, const StationConfig&) {
  // A null passes; any number must be a whole one within kMinHeartLimit to kMaxHeartLimit.
  if (c.valueNull) return std::nullopt;  // clears the limit
  if (c.value != std::floor(c.value))
    return CommandFault{"wrong_type", "'bpm' of hr_limit must be a whole number (or null)", {}, {}};
  return Within("hr_limit", c.value, kMinHeartLimit, kMaxHeartLimit, " bpm");
}

std::optional<CommandFault> CheckAck(const Command& c, const StationConfig&) {
  if (c.text == "hr_above" || c.text == "hr_back" || c.text == "hr_lost") return std::nullopt;
  return CommandFault{"out_of_range", "'alarm' must be hr_above, hr_back or hr_lost", {}, {}};
}

// Shown on the panel beside the belt: a little text, no control characters.
std::optional<CommandFault> CheckShownText(const char* what, const std::string& text, std::size_t most) {
  // Only bytes below 0x20 and 0x7f count as control characters, so UTF-8 bytes pass, and the limit
  // counts bytes, not characters.
  const bool control = std::any_of(text.begin(), text.end(), [](char ch) {
    const auto u = static_cast<unsigned char>(ch);
    return u < 0x20 || u == 0x7f;
  });
  if (!text.empty() && text.size() <= most && !control) return std::nullopt;
  return CommandFault{"out_of_range",
                      std::string("'") + what + "' must be 1 to " + std::to_string(most) +
                          " bytes of text without control characters (or null)",
                      {},
                      {}};
}

std::optional<CommandFault> CheckLabel(const Command& c, const StationConfig&) {
  if (c.textNull) return std::nullopt;
  return CheckShownText("text", c.text, kMaxLabelBytes);
}

std::optional<CommandFault> CheckSession(const Command& c, const StationConfig&) {
  // The stage is checked first, so its fault wins; when both fields are null, the command passes.
  if (!c.textNull)
    if (auto bad = CheckShownText("stage", c.text, kMaxLabelBytes)) return bad;
  if (c.valueNull) return std::nullopt;
  if (c.value != std::floor(c.value))
    return CommandFault{"wrong_type", "'remaining_s' of session must be a whole number of seconds (or null)", {}, {}};
  return Within("remaining_s", c.value, 0, kMaxSessionSeconds, " s");
}

// Each setter gets the COM number and the checked command and returns the library's result code;
// for acceleration the cast is exact, since the check allowed only whole numbers from 1 to 7.
int SetSpeed(int com, const Command& c) { return kavtelsetSpeed(com, c.value); }
int SetElevation(int com, const Command& c) { return kavtelsetElevation(com, c.value); }
int SetAcceleration(int com, const Command& c) { return kavtelsetAcceleration(com, static_cast<int>(c.value)); }
// Looks up the key's row by value and passes pressed to it as 1 or 0.
int PressKey(int com, const Command& c) { return RowOf(c.key).press(com, c.pressed ? 1 : 0); }

// A key function with this table's calling convention (the flat API's is
// stdcall in a 32-bit Windows build).
template <int(KAVTEL_CALL* Press)(int, int)>
int Key(int com, int pressed) {
  // Instantiated once per library key function, so every KeyRow holds a plain function pointer
  // whatever convention the library uses.
  return Press(com, pressed);
}

std::string Joined(const std::vector<const char*>& names) {
  std::string text;
  for (const char* n : names) text += (text.empty() ? "" : ", ") + std::string(n);
  return text;
}

}  // namespace

const std::vector<CommandRow>& CommandRows() {
  using A = CommandAction;
  using F = FieldType;
  // Built once, on the first call. The row order is the order of CommandNames, and the first row
  // (stop) is what RowOf falls back on.
  static const std::vector<CommandRow> kRows{
      {CommandKind::stop, "stop", {}, nullptr, A::stop, nullptr},
      {CommandKind::lease, "lease", {}, nullptr, A::lease, nullptr},
      {CommandKind::release, "release", {}, nullptr, A::release, nullptr},
      {CommandKind::speed, "speed", {{"value", F::number}}, &CheckSpeed, A::drive, &SetSpeed},
      {CommandKind::elevation, "elevation", {{"value", F::number}}, &CheckElevation, A::drive, &SetElevation},
      {CommandKind::acceleration, "acceleration", {{"value", F::number}}, &CheckAcceleration, A::drive,
       &SetAcceleration},
      {CommandKind::key, "key", {{"key", F::keyName}, {"pressed", F::boolean}}, nullptr, A::drive, &PressKey},
      {CommandKind::hr_limit, "hr_limit", {{"bpm", F::numberOrNull}}, &CheckHeartLimit, A::supervise, nullptr},
      {CommandKind::ack, "ack", {{"alarm", F::text}}, &CheckAck, A::ack, nullptr},
      {CommandKind::label, "label", {{"text", F::textOrNull}}, &CheckLabel, A::supervise, nullptr},
      {CommandKind::session, "session", {{"stage", F::textOrNull}, {"remaining_s", F::numberOrNull}}, &CheckSession,
       A::supervise, nullptr},
  };
  return kRows;
}

const CommandRow& RowOf(CommandKind kind) {
  for (const CommandRow& row : CommandRows())
    if (row.kind == kind) return row;
  // Falls back on the stop row rather than returning nothing.
  return CommandRows().front();  // every kind has its row (the table test checks it)
}

const CommandRow* RowNamed(const std::string& name) {
  for (const CommandRow& row : CommandRows())
    if (name == row.name) return &row;
  return nullptr;
}

const char* CommandName(CommandKind kind) { return RowOf(kind).name; }

const std::string& CommandNames() {
  static const std::string kNames = [] {
    std::vector<const char*> names;
    for (const CommandRow& row : CommandRows()) names.push_back(row.name);
    return Joined(names);
  }();
  return kNames;
}

const std::vector<KeyRow>& KeyRows() {
  static const std::vector<KeyRow> kRows{
      {KeyName::start, "start", &Key<kavtelKeyPressStart>}, {KeyName::stop, "stop", &Key<kavtelKeyPressStop>},
      {KeyName::plus, "plus", &Key<kavtelKeyPressPlus>},    {KeyName::minus, "minus", &Key<kavtelKeyPressMinus>},
      {KeyName::up, "up", &Key<kavtelKeyPressUp>},          {KeyName::down, "down", &Key<kavtelKeyPressDown>},
  };
  return kRows;
}

const KeyRow& RowOf(KeyName key) {
  for (const KeyRow& row : KeyRows())
    if (row.key == key) return row;
  return KeyRows().front();
}

const KeyRow* KeyNamed(const std::string& name) {
  for (const KeyRow& row : KeyRows())
    if (name == row.name) return &row;
  return nullptr;
}

const std::string& KeyNames() {
  static const std::string kNames = [] {
    std::vector<const char*> names;
    for (const KeyRow& row : KeyRows()) names.push_back(row.name);
    std::string text = Joined(names);
    const auto last = text.rfind(", ");
    // Turns "start, stop, plus, minus, up, down" into "start, stop, plus, minus, up or down".
    return last == std::string::npos ? text : text.replace(last, 2, " or ");
  }();
  return kNames;
}

}  // namespace bridge
