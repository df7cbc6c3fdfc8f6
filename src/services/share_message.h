#pragma once

// The messages of the share channel: what the library, inside a host
// process, and a local bridge process say to each other, one line each.
// Another process parses these lines, so the format below is exact; any
// change to it, however small, is a new version.
//
// Version 1
//
// A message is one line of printable ASCII ending in "\n" (a "\r" before
// it is an error), at most kShareMaxLine (512) bytes with the "\n". The
// line is a kind word, then zero or more fields "key=value", separated by
// single spaces: no space at either end, no two spaces in a row, no empty
// field.
//
//   key    1 to 16 characters of a-z, 0-9 and "_".
//   value  any bytes, possibly none ("key="). The encoder writes every byte
//          outside 0x21..0x7E, and "%", "=" and " ", as "%XX": two
//          upper-case hexadecimal digits. The decoder also reads lower-case
//          digits and escapes of bytes that need none ("%41" is "A"). A "%"
//          not followed by two hexadecimal digits, a raw byte outside
//          0x21..0x7E and a raw "=" inside a value are errors.
//
// Each kind has one row below: its fields, each with its type and whether
// it is required. A key the row does not list, a key given twice in one
// line (a reader that takes the first one must never see something else
// than one that takes the last) and a missing required field are errors.
// Fields may come in any order; the encoder writes them in the order the
// message holds them. The types, on the value after unescaping:
//
//   integer  "0", or an optional "-" and decimal digits without leading
//            zeros ("-0", "+1", "01" and "1.5" are errors), within int64
//            and within the range the row gives.
//   number   a finite double written as a JSON number: an optional "-",
//            "0" or digits without leading zeros, optionally "." and one or
//            more digits, optionally "e" or "E", an optional sign and one
//            or more digits. Read as the nearest double, never through the
//            host's locale. A value that reads as infinite, or as nonzero
//            but smaller in magnitude than the smallest normal double
//            (2.2250738585072014e-308), is an error; so are "nan", "inf",
//            "0x10", ".5" and "5.". The encoder writes the shortest text
//            that reads back as the same double ("0.1", "1e-07", "-0").
//   flag     "0" or "1".
//   word     one of the words the row lists.
//   text     any bytes, as many as the row allows (the line's length bounds
//            them all).
//
//   kind     direction           field         type                 required
//   hello    both ways, the      v             integer >= 1         yes
//            first line each     program       text                 no
//            side sends          pid           integer              no
//                                role          word host|bridge     yes
//   port     host to bridge      com           integer 1..255       yes
//                                open          flag                 yes
//                                identified    flag                 yes
//                                link          word lost|           yes
//                                                   identifying|ok
//   reading  host to bridge      com           integer 1..255       yes
//                                status        integer              no
//                                speed         number               no
//                                elevation     number               no
//                                distance      integer              no
//                                heartrate     integer              no
//                                energy        number               no
//                                power         number               no
//                                duration      integer              no
//                                acceleration  integer              no
//                                failsafe      integer              no
//                                error         integer              no
//                                weight        integer              no
//                                version       text                 no
//   event    host to bridge      com           integer 1..255       yes
//                                name          word identified|     yes
//                                                   line_lost|
//                                                   line_back|
//                                                   port_closed
//   stop     bridge to host      com           integer 1..255       yes
//                                id            text, 1..64 bytes    yes
//   stopped  host to bridge,     com           integer 1..255       yes
//            the answer to a     id            text, 1..64 bytes    yes
//            stop                result        word queued|         yes
//                                                   refused|not_open
//
// A hello's v is the version its sender speaks. Any v >= 1 decodes, so that
// a reader can tell a peer of another version from a peer sending garbage;
// the reader compares it with kShareVersion and drops a peer that differs.
//
// The program's file name in a hello is better kept short: the encoder
// refuses the whole line when it gets longer than kShareMaxLine.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavtel {

// The format's version, sent as the v of each side's hello.
constexpr std::int64_t kShareVersion = 1;
// The longest line, its "\n" included.
constexpr std::size_t kShareMaxLine = 512;

enum class TKavtelShareKind : std::uint8_t { hello, port, reading, event, stop, stopped };

// One message: its kind and its fields in line order, with their values
// unescaped. Building one checks nothing; EncodeShareMessage checks the
// whole message against its kind's row.
struct TKavtelShareMessage {
  TKavtelShareKind kind = TKavtelShareKind::hello;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of the first field of that key; null when there is none.
  const std::string* Find(std::string_view key) const;
  // The field's value read as its type; empty when the field is missing or
  // its value is not of that type.
  std::optional<std::int64_t> Integer(std::string_view key) const;
  std::optional<double> Number(std::string_view key) const;
  std::optional<bool> Flag(std::string_view key) const;

  // Append a field, its value written as the type's text. A number that is
  // not finite is kept as a text no row accepts, so the encoder refuses the
  // message. AddText takes text and word fields.
  TKavtelShareMessage& AddInteger(std::string_view key, std::int64_t value);
  TKavtelShareMessage& AddNumber(std::string_view key, double value);
  TKavtelShareMessage& AddFlag(std::string_view key, bool value);
  TKavtelShareMessage& AddText(std::string_view key, std::string_view value);
};

bool operator==(const TKavtelShareMessage& a, const TKavtelShareMessage& b);
inline bool operator!=(const TKavtelShareMessage& a, const TKavtelShareMessage& b) { return !(a == b); }

// The message as its line, "\n" included. Empty when the message does not
// keep to its kind's row (a field the row lacks, a value not of its type,
// a key twice, a required field missing) or its line would be too long.
std::string EncodeShareMessage(const TKavtelShareMessage& message);

// Reads one line given WITHOUT its "\n" (as TKavtelShareLines hands it
// out), so that a "\n" inside it is an error like any other control byte.
// Empty on any error. Never throws for a bad line and reads nothing beyond
// the view; the work is bounded by the line's length.
std::optional<TKavtelShareMessage> DecodeShareMessage(std::string_view line);

// Cuts a byte stream from a peer into lines. Holds at most one unfinished
// line, shorter than kShareMaxLine, whatever the peer sends.
class TKavtelShareLines {
 public:
  // Appends each line the bytes complete to `lines`, without its "\n", and
  // keeps the rest for the next call. False when a line grows to
  // kShareMaxLine bytes without its "\n": the peer sends what no encoder
  // writes and the caller drops it. The lines completed before that are
  // still appended; from then on every call returns false and appends
  // nothing. Bytes are not checked here: DecodeShareMessage refuses a line
  // with a NUL or another control byte.
  bool Feed(const char* data, std::size_t count, std::vector<std::string>& lines);

  bool Failed() const { return failed_; }

 private:
  std::string partial_;
  bool failed_ = false;
};

}  // namespace kavtel
