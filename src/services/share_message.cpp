/*
 * Implements the version 1 share line format by checking every message against a fixed table of
 * rows, one per kind, each listing its fields with their type and limits. EncodeShareMessage and
 * DecodeShareMessage both look each key up in the kind's row, refuse keys given twice, test each
 * value with Fits and finally require every required field. Escaping on the way out and unescaping
 * on the way in are handled separately, so Fits always sees unescaped values. The message's typed
 * getters reuse the parsers Fits uses, so a decoded field reads back as exactly what was checked.
 * TKavtelShareLines cuts a peer's byte stream into lines and fails for good once an unfinished
 * line reaches the line bound.
 */
#include "services/share_message.h"

#include <array>
#include <iterator>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "services/number_text.h"

namespace kavtel {
namespace {

enum class TType : std::uint8_t { integer, number, flag, word, text };

// Integer fields given no range get the whole int64 range, so only the parser limits them.
constexpr std::int64_t kAnyLow = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kAnyHigh = std::numeric_limits<std::int64_t>::max();

// One field of a kind's row and what its value may be.
struct TField {
  std::string_view key;
  TType type;
  bool required;
  std::int64_t low;                     // integer: the smallest value
  std::int64_t high;                    // integer: the largest value
  std::array<std::string_view, 4> words;  // word: the words allowed (the empty ones are unused)
  std::size_t shortest;                 // text: bytes after unescaping
  std::size_t longest;
};

constexpr bool kRequired = true;
constexpr bool kOptional = false;

constexpr TField Integer(std::string_view key, bool required, std::int64_t low = kAnyLow,
                         std::int64_t high = kAnyHigh) {
  return {key, TType::integer, required, low, high, {}, 0, 0};
}
// Every kind except hello carries this com field with the range 1 to 255.
constexpr TField Com() { return Integer("com", kRequired, 1, 255); }
// The factories fix requiredness: number fields are always optional, while flag and word fields
// are always required.
constexpr TField Number(std::string_view key) { return {key, TType::number, kOptional, 0, 0, {}, 0, 0}; }
constexpr TField Flag(std::string_view key) { return {key, TType::flag, kRequired, 0, 0, {}, 0, 0}; }
constexpr TField Word(std::string_view key, std::array<std::string_view, 4> words) {
  return {key, TType::word, kRequired, 0, 0, words, 0, 0};
}
// With the default longest, only the line's own bound limits a text field.
constexpr TField Text(std::string_view key, bool required, std::size_t shortest = 0,
                      std::size_t longest = kShareMaxLine) {
  return {key, TType::text, required, 0, 0, {}, shortest, longest};
}

// v has no upper bound, so a hello of another version still decodes and the reader can compare it
// with kShareVersion.
constexpr TField kHello[] = {
    Integer("v", kRequired, 1),
    Text("program", kOptional),
    Integer("pid", kOptional),
    Word("role", {"host", "bridge"}),
};
constexpr TField kPort[] = {
    Com(),
    Flag("open"),
    Flag("identified"),
    Word("link", {"lost", "identifying", "ok"}),
};
constexpr TField kReading[] = {
    Com(),
    Integer("status", kOptional),
    Number("speed"),
    Number("elevation"),
    Integer("distance", kOptional),
    Integer("heartrate", kOptional),
    Number("energy"),
    Number("power"),
    Integer("duration", kOptional),
    Integer("acceleration", kOptional),
    Integer("failsafe", kOptional),
    Integer("error", kOptional),
    Integer("weight", kOptional),
    Text("version", kOptional),
};
constexpr TField kEvent[] = {
    Com(),
    Word("name", {"identified", "line_lost", "line_back", "port_closed"}),
};
constexpr std::size_t kLongestId = 64;
constexpr TField kStop[] = {
    Com(),
    Text("id", kRequired, 1, kLongestId),
};
constexpr TField kStopped[] = {
    Com(),
    Text("id", kRequired, 1, kLongestId),
    Word("result", {"queued", "refused", "not_open"}),
};

// fields points into one of the static field arrays above, and Row takes count from that array's
// size, so the two cannot disagree.
struct TRow {
  TKavtelShareKind kind;
  std::string_view word;
  const TField* fields;
  std::size_t count;
};

template <std::size_t N>
constexpr TRow Row(TKavtelShareKind kind, std::string_view word, const TField (&fields)[N]) {
  return {kind, word, fields, N};
}

// In TKavtelShareKind order.
constexpr TRow kRows[] = {
    Row(TKavtelShareKind::hello, "hello", kHello),       Row(TKavtelShareKind::port, "port", kPort),
    Row(TKavtelShareKind::reading, "reading", kReading), Row(TKavtelShareKind::event, "event", kEvent),
    Row(TKavtelShareKind::stop, "stop", kStop),          Row(TKavtelShareKind::stopped, "stopped", kStopped),
};

constexpr bool RowsInKindOrder() {
  for (std::size_t i = 0; i < std::size(kRows); ++i) {
    if (static_cast<std::size_t>(kRows[i].kind) != i) return false;
  }
  return true;
}
// RowOf(kind) indexes kRows directly, so reordering the enum or the rows without the other stops
// compilation instead of pairing a kind with the wrong row.
static_assert(RowsInKindOrder(), "kRows is indexed by TKavtelShareKind");

// A kind value past the table, for example one cast from a stray byte, yields null rather than
// reading out of bounds.
const TRow* RowOf(TKavtelShareKind kind) {
  const auto i = static_cast<std::size_t>(kind);
  return i < std::size(kRows) ? &kRows[i] : nullptr;
}

// A linear search over the six rows; an empty or unknown kind word matches none of them.
const TRow* RowOf(std::string_view word) {
  for (const TRow& row : kRows) {
    if (row.word == word) return &row;
  }
  return nullptr;
}

const TField* FieldOf(const TRow& row, std::string_view key) {
  for (std::size_t i = 0; i < row.count; ++i) {
    if (row.fields[i].key == key) return &row.fields[i];
  }
  return nullptr;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "0", or an optional "-" and digits without a leading zero, within int64.
std::optional<std::int64_t> ReadInteger(std::string_view text) {
  // digits is the index of the first digit. For "" or "-" it equals the size, so there is no digit
  // to read.
  const std::size_t digits = !text.empty() && text[0] == '-' ? 1 : 0;
  if (digits == text.size()) return std::nullopt;
  if (text[digits] == '0' && text.size() != 1) return std::nullopt;  // "01", "-0", "-01"
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars refuses "+1" and reports an overflowing value as an error, and the ptr check
  // refuses trailing text such as the ".5" of "1.5".
  const auto parsed = std::from_chars(text.data(), end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  return value;
}

// Digits from `at` on; returns where they end (at itself when there are none).
std::size_t SkipDigits(std::string_view text, std::size_t at) {
  while (at < text.size() && IsDigit(text[at])) ++at;
  return at;
}

// A JSON number's text, read as the nearest double: finite, and zero or
// normal, so the reading never depends on how a platform treats underflow.
std::optional<double> ReadNumber(std::string_view text) {
  std::size_t at = 0;
  if (at < text.size() && text[at] == '-') ++at;
  const std::size_t integerEnd = SkipDigits(text, at);
  // text[at] is only read when at least one digit was found. "0.5" passes because its integer part
  // ends one past the zero, while "05" is refused.
  if (integerEnd == at || (text[at] == '0' && integerEnd != at + 1)) return std::nullopt;
  at = integerEnd;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fractionEnd = SkipDigits(text, at + 1);
    if (fractionEnd == at + 1) return std::nullopt;
    at = fractionEnd;
  }
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponentEnd = SkipDigits(text, at);
    if (exponentEnd == at) return std::nullopt;
    at = exponentEnd;
  }
  if (at != text.size()) return std::nullopt;

  double value = 0.0;
  const char* end = text.data() + text.size();
  // The grammar above has already excluded "inf", "nan", hexadecimal and a leading "+", which is
  // why from_chars only ever sees JSON-shaped text here.
  const auto parsed = std::from_chars(text.data(), end, value);
  if (parsed.ec != std::errc() || parsed.ptr != end) return std::nullopt;
  // For example, "1e-310" parses to a subnormal and is refused. "0e5" and "-0" give zero and are
  // accepted; "1e400" is refused either as a from_chars error or as infinite.
  if (!std::isfinite(value) || (value != 0.0 && std::fabs(value) < std::numeric_limits<double>::min())) {
    return std::nullopt;
  }
  return value;
}

bool Fits(const TField& field, const std::string& value) {
  switch (field.type) {
    case TType::integer: {
      const auto n = ReadInteger(value);
      return n && *n >= field.low && *n <= field.high;
    }
    case TType::number:
      return ReadNumber(value).has_value();
    case TType::flag:
      return value == "0" || value == "1";
    case TType::word:
      for (std::string_view word : field.words) {
        if (!word.empty() && word == value) return true;
      }
      return false;
    case TType::text:
      // Text length is counted in bytes after unescaping, so "%41" counts as one byte.
      return value.size() >= field.shortest && value.size() <= field.longest;
  }
  // Only reached for a type outside the enum.
  return false;
}

// Checks presence only; keys given twice are refused by the callers before this runs.
bool HasAllRequired(const TRow& row, const TKavtelShareMessage& message) {
  for (std::size_t i = 0; i < row.count; ++i) {
    if (row.fields[i].required && message.Find(row.fields[i].key) == nullptr) return false;
  }
  return true;
}

constexpr char kHex[] = "0123456789ABCDEF";

// Every byte outside printable ASCII, plus "%", "=" and space, must be escaped for a line to split
// and unescape unambiguously.
bool NeedsEscape(unsigned char c) { return c < 0x21 || c > 0x7E || c == '%' || c == '=' || c == ' '; }

// For example, "a b" becomes "a%20b" and the byte 0xC3 becomes "%C3".
void AppendEscaped(std::string& out, std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (NeedsEscape(byte)) {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> Unescape(std::string_view raw) {
  std::string value;
  value.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto byte = static_cast<unsigned char>(raw[i]);
    // A raw "=" is refused because the decoder splits a token at its first "=", so a later one
    // could only have been written by something other than this encoder.
    if (byte < 0x21 || byte > 0x7E || byte == '=') return std::nullopt;
    if (byte != '%') {
      value += raw[i];
      continue;
    }
    // The escape needs two more bytes; a value ending in "%4" is refused.
    if (raw.size() - i < 3) return std::nullopt;
    const int high = HexDigit(raw[i + 1]);
    const int low = HexDigit(raw[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    value += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return value;
}

}  // namespace

// Returns the first match. Decoded and validly encoded messages never hold a key twice.
const std::string* TKavtelShareMessage::Find(std::string_view key) const {
  for (const auto& field : fields) {
    if (field.first == key) return &field.second;
  }
  return nullptr;
}

std::optional<std::int64_t> TKavtelShareMessage::Integer(std::string_view key) const {
  const std::string* value = Find(key);
  return value != nullptr ? ReadInteger(*value) : std::nullopt;
}

std::optional<double> TKavtelShareMessage::Number(std::string_view key) const {
  const std::string* value = Find(key);
  return value != nullptr ? ReadNumber(*value) : std::nullopt;
}

std::optional<bool> TKavtelShareMessage::Flag(std::string_view key) const {
  const std::string* value = Find(key);
  if (value == nullptr || (*value != "0" && *value != "1")) return std::nullopt;
  return *value == "1";
}

TKavtelShareMessage& TKavtelShareMessage::AddInteger(std::string_view key, std::int64_t value) {
  fields.emplace_back(std::string(key), FormatInteger(value));
  return *this;
}

TKavtelShareMessage& TKavtelShareMessage::AddNumber(std::string_view key, double value) {
  // The shortest text that reads back as the same double, "." whatever the
  // locale; "inf" and "nan" for the others, which no row accepts.
  char buffer[32];
  // to_chars without a format gives the shortest round-trip text and ignores the locale; the
  // longest such text for a double fits in 32 bytes.
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  fields.emplace_back(std::string(key), std::string(buffer, written.ptr));
  return *this;
}

TKavtelShareMessage& TKavtelShareMessage::AddFlag(std::string_view key, bool value) {
  fields.emplace_back(std::string(key), value ? "1" : "0");
  return *this;
}

TKavtelShareMessage& TKavtelShareMessage::AddText(std::string_view key, std::string_view value) {
  fields.emplace_back(std::string(key), std::string(value));
  return *this;
}

bool operator==(const TKavtelShareMessage& a, const TKavtelShareMessage& b) {
  // Field order counts, so two messages with the same fields in a different order are unequal.
  return a.kind == b.kind && a.fields == b.fields;
}

std::string EncodeShareMessage(const TKavtelShareMessage& message) {
  const TRow* row = RowOf(message.kind);
  if (row == nullptr) return {};
  std::string line(row->word);
  for (std::size_t i = 0; i < message.fields.size(); ++i) {
    const auto& [key, value] = message.fields[i];
    const TField* field = FieldOf(*row, key);
    // A key the row does not list, or a value not of its type, refuses the whole message with an
    // empty line.
    if (field == nullptr || !Fits(*field, value)) return {};
    // Refuses a key that already appeared earlier in the message.
    for (std::size_t j = 0; j < i; ++j) {
      if (message.fields[j].first == key) return {};
    }
    line += ' ';
    line += key;
    line += '=';
    AppendEscaped(line, value);
    // The check runs after each field and uses >= because the "\n" must still fit: a 511-byte line
    // is accepted and becomes 512 bytes, while a 512-byte line is refused.
    if (line.size() >= kShareMaxLine) return {};  // no room left for the "\n"
  }
  // Run last, after every present field has been validated, so a message missing a required field
  // is refused even when each field it holds fits.
  if (!HasAllRequired(*row, message)) return {};
  line += '\n';
  return line;
}

std::optional<TKavtelShareMessage> DecodeShareMessage(std::string_view line) {
  // Without its "\n", a valid line is at most 511 bytes.
  if (line.size() >= kShareMaxLine) return std::nullopt;
  // For a line with only the kind word, find returns npos, substr takes the whole line and the
  // field loop never runs.
  std::size_t space = line.find(' ');
  const TRow* row = RowOf(line.substr(0, space));
  if (row == nullptr) return std::nullopt;

  TKavtelShareMessage message;
  message.kind = row->kind;
  // Each pass takes the token up to the next space. Two spaces in a row, or a trailing space, give
  // an empty token with no "=", which is refused.
  while (space != std::string_view::npos) {
    const std::size_t start = space + 1;
    space = line.find(' ', start);
    const std::string_view token =
        line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
    const std::size_t equals = token.find('=');
    if (equals == std::string_view::npos) return std::nullopt;  // an empty field among them
    const std::string_view key = token.substr(0, equals);
    // The row's keys are well formed, so a malformed key is an unknown one.
    const TField* field = FieldOf(*row, key);
    // The key is looked up before its value is unescaped, so a duplicate is caught even when both
    // values are the same.
    if (field == nullptr || message.Find(key) != nullptr) return std::nullopt;
    auto value = Unescape(token.substr(equals + 1));
    if (!value || !Fits(*field, *value)) return std::nullopt;
    message.fields.emplace_back(std::string(key), std::move(*value));
  }
  if (!HasAllRequired(*row, message)) return std::nullopt;
  return message;
}

bool TKavtelShareLines::Feed(const char* data, std::size_t count, std::vector<std::string>& lines) {
  // Once a line has overflowed, every later call fails without reading its bytes.
  if (failed_) return false;
  const char* const end = data + count;
  while (data != end) {
    const auto* newline = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
    const char* const stop = newline != nullptr ? newline : end;
    // A line and its "\n" fit kShareMaxLine, so the text before it is shorter.
    if (partial_.size() + static_cast<std::size_t>(stop - data) >= kShareMaxLine) {
      failed_ = true;
      partial_.clear();
      // Releases the storage so a dropped peer no longer holds its oversized buffer.
      partial_.shrink_to_fit();
      return false;
    }
    partial_.append(data, stop);
    // Without a "\n" the rest stays in partial_ until a later call completes it.
    if (newline == nullptr) break;
    lines.push_back(std::move(partial_));
    // clear returns the moved-from string to a known empty state before the next line is appended.
    partial_.clear();
    data = newline + 1;
  }
  return true;
}

}  // namespace kavtel
