// The share channel's lines: what the encoder writes for each kind, what
// the decoder refuses, and how a byte stream is cut into lines.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "services/share_message.h"

namespace kavtel {
namespace {

using Kind = TKavtelShareKind;

TKavtelShareMessage Message(Kind kind) {
  TKavtelShareMessage message;
  message.kind = kind;
  return message;
}

// The line without its "\n", as the decoder takes it.
std::string_view Body(const std::string& line) {
  // Cuts off the final byte, whatever it is, and an empty line stays empty. For example, "stop
  // com=1 id=a\n" (16 bytes) becomes the 15 bytes before the newline.
  return std::string_view(line).substr(0, line.empty() ? 0 : line.size() - 1);
}

// One encoding case: the message as built, and the exact line the encoder must write, newline
// included.
struct RoundTrip {
  TKavtelShareMessage message;
  std::string line;
};

// Text values show the escaping rules: a space becomes %20, % becomes %25 and = becomes %3D, all
// in upper-case hexadecimal. Bytes above ASCII, the newline, the tab and the NUL byte are escaped
// too. Fields keep the order they were added in, numbers use a short form such as 1e-07, and the
// lowest int64 is written in full.
TEST(ShareMessage, EachKindIsWrittenAsItsLineAndReadBack) {
  const RoundTrip cases[] = {
      {Message(Kind::hello)
           .AddInteger("v", kShareVersion)
           .AddText("program", "my app%=.exe")
           .AddInteger("pid", 4242)
           .AddText("role", "host"),
       "hello v=1 program=my%20app%25%3D.exe pid=4242 role=host\n"},
      {Message(Kind::hello).AddInteger("v", kShareVersion).AddText("role", "bridge"), "hello v=1 role=bridge\n"},
      {Message(Kind::port).AddInteger("com", 3).AddFlag("open", true).AddFlag("identified", false).AddText(
           "link", "identifying"),
       "port com=3 open=1 identified=0 link=identifying\n"},
      {Message(Kind::reading)
           .AddInteger("com", 255)
           .AddInteger("status", 2)
           .AddNumber("speed", 1.5)
           .AddNumber("elevation", -0.5)
           .AddInteger("distance", 1200)
           .AddInteger("heartrate", 0)
           .AddNumber("energy", 0.1)
           .AddNumber("power", 1e-7)
           .AddInteger("duration", 3600)
           .AddInteger("acceleration", 4)
           .AddInteger("failsafe", 0)
           .AddInteger("error", std::numeric_limits<std::int64_t>::min())
           .AddText("version", "v\xC3\xA9 2\n"),
       "reading com=255 status=2 speed=1.5 elevation=-0.5 distance=1200 heartrate=0 energy=0.1 power=1e-07 "
       "duration=3600 acceleration=4 failsafe=0 error=-9223372036854775808 version=v%C3%A9%202%0A\n"},
      {Message(Kind::reading).AddInteger("com", 1).AddText("version", ""), "reading com=1 version=\n"},
      {Message(Kind::event).AddInteger("com", 1).AddText("name", "line_lost"), "event com=1 name=line_lost\n"},
      {Message(Kind::stop).AddInteger("com", 7).AddText("id", std::string("a%b\t=\0", 6)),
       "stop com=7 id=a%25b%09%3D%00\n"},
      {Message(Kind::stopped).AddInteger("com", 7).AddText("id", "x").AddText("result", "not_open"),
       "stopped com=7 id=x result=not_open\n"},
  };
  // Each case is checked both ways. The decoded message must equal the built one, so decoding has
  // to give back the same fields in the same order.
  for (const auto& c : cases) {
    EXPECT_EQ(EncodeShareMessage(c.message), c.line);
    const auto decoded = DecodeShareMessage(Body(c.line));
    ASSERT_TRUE(decoded.has_value()) << c.line;
    EXPECT_EQ(*decoded, c.message) << c.line;
  }
}

// Find gives the raw text, or nullptr for a key the line lacks. Integer and Flag give an empty
// optional when the text does not parse as their type: "ok" is no integer, and 12 is neither 0 nor
// 1.
TEST(ShareMessage, TypedReadersGiveBackWhatWasAdded) {
  const auto decoded = DecodeShareMessage(Body(EncodeShareMessage(Message(Kind::port)
                                                                      .AddInteger("com", 12)
                                                                      .AddFlag("open", true)
                                                                      .AddFlag("identified", false)
                                                                      .AddText("link", "ok"))));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->Integer("com"), 12);
  EXPECT_EQ(decoded->Flag("open"), true);
  EXPECT_EQ(decoded->Flag("identified"), false);
  EXPECT_EQ(*decoded->Find("link"), "ok");
  EXPECT_EQ(decoded->Find("pid"), nullptr);
  EXPECT_FALSE(decoded->Integer("link").has_value());
  EXPECT_FALSE(decoded->Flag("com").has_value());
}

// The comparison uses memcmp rather than ==, so -0.0 coming back as 0.0 would fail, and so would a
// last-bit difference in 0.1 or 1/3. The list ends with the largest finite doubles and the
// smallest normal double.
TEST(ShareMessage, NumbersComeBackAsTheSameDouble) {
  const double values[] = {0.1,
                           1.0 / 3.0,
                           2.675,
                           -0.0,
                           1e21,
                           123456789.123456789,
                           std::nextafter(1.0, 2.0),
                           std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::min()};
  for (const double value : values) {
    const std::string line = EncodeShareMessage(Message(Kind::reading).AddInteger("com", 1).AddNumber("speed", value));
    const auto decoded = DecodeShareMessage(Body(line));
    ASSERT_TRUE(decoded.has_value()) << line;
    const auto back = decoded->Number("speed");
    ASSERT_TRUE(back.has_value()) << line;
    // Compares the bits of the two doubles, not their values.
    EXPECT_EQ(std::memcmp(&*back, &value, sizeof value), 0) << line;
  }
}

// A line the decoder must take, one key in it, and that key's text after unescaping.
struct Accepted {
  const char* line;
  const char* key;
  const char* value;
};

// The encoder always writes upper-case escapes, only where needed, in its own field order. The
// decoder must still take lower-case hex, needless escapes, any field order and escaped integers.
// Find keeps a number's text as written, such as "-1.25E+2", rather than rewriting it.
TEST(ShareMessage, TheDecoderReadsWhatTheFormatAllowsBesidesTheEncodersOwnForm) {
  const Accepted cases[] = {
      {"stop com=7 id=%7e%7E", "id", "~~"},             // lower-case hexadecimal digits
      {"stop com=7 id=%41%3d", "id", "A="},             // escapes of bytes that need none
      {"stop id=x com=%37", "com", "7"},                // any order; an escaped integer
      {"hello v=2 role=bridge", "v", "2"},              // another version still decodes
      {"reading com=1 speed=-1.25E+2", "speed", "-1.25E+2"},
      {"reading com=1 speed=0e-999", "speed", "0e-999"},  // zero stays zero however written
  };
  for (const auto& c : cases) {
    const auto decoded = DecodeShareMessage(c.line);
    ASSERT_TRUE(decoded.has_value()) << c.line;
    ASSERT_NE(decoded->Find(c.key), nullptr) << c.line;
    EXPECT_EQ(*decoded->Find(c.key), c.value) << c.line;
  }
  // -1.25E+2 is -1.25 × 100, which is -125.
  EXPECT_EQ(DecodeShareMessage("reading com=1 speed=-1.25E+2")->Number("speed"), -125.0);
}

// A kind name must match case and all. Each kind's set of fields is exact: no extra, missing or
// repeated key. Integers must have one form only, so no leading zero, no plus sign and no -0. The
// port must be 1 to 255, the version at least 1, and values must fit in int64. Numbers must be
// finite, and nonzero ones must be normal doubles, so 1e-400 and 4.9e-324 are refused. Flags are 0
// or 1, and words come from fixed sets.
TEST(ShareMessage, TheDecoderRefusesEveryLineOutsideTheFormat) {
  const std::string refused[] = {
      "",
      "goodbye com=1",
      "Stop com=1 id=a",
      "stop=1 com=1 id=a",
      // Fields.
      "stop com=1 id=a extra=1",
      "stop com=1 id=a ID=b",
      "stop com=1 id",
      "stop com=1 =a id=a",
      "stop com=1 id=a com=1",
      "stop com=1 id=a id=b",
      "stop com=1",
      "port com=1 open=1 identified=1",
      // Integers.
      "stop com=01 id=a",
      "stop com=+1 id=a",
      "stop com=1.5 id=a",
      "reading com=1 distance=-0",
      "stop com= id=a",
      "stop com=1e1 id=a",
      "stop com=0 id=a",
      "stop com=256 id=a",
      "hello v=0 role=host",
      "reading com=1 distance=9223372036854775808",
      "reading com=1 distance=-9223372036854775809",
      // Numbers.
      "reading com=1 speed=nan",
      "reading com=1 speed=inf",
      "reading com=1 speed=-inf",
      "reading com=1 speed=1e400",
      "reading com=1 speed=1e-400",
      "reading com=1 speed=4.9e-324",
      "reading com=1 speed=0x10",
      "reading com=1 speed=.5",
      "reading com=1 speed=5.",
      "reading com=1 speed=+1",
      "reading com=1 speed=01.5",
      "reading com=1 speed=1e",
      "reading com=1 speed=1,5",
      "reading com=1 speed=",
      // Flags and words.
      "port com=1 open=2 identified=0 link=ok",
      "port com=1 open=true identified=0 link=ok",
      "port com=1 open=1 identified=0 link=Ok",
      "port com=1 open=1 identified=0 link=ok_",
      "event com=1 name=",
      "hello v=1 role=guest",
      "stopped com=1 id=a result=done",
      // Escapes and raw bytes.
      "stop com=1 id=%G1",
      "stop com=1 id=%4",
      "stop com=1 id=a%4",
      "stop com=1 id=%",
      "stop com=1 id=a=b",
      "stop com=1 id=a\x01" "b",
      "stop com=1 id=a\x7F",
      "stop com=1 id=\xC3\xA9",
      std::string("stop com=1 id=a\0b", 17),
      // Spacing and line ends.
      "stop com=1 id=a ",
      " stop com=1 id=a",
      "stop  com=1 id=a",
      "stop com=1\tid=a",
      "stop com=1 id=a\r",
      "stop com=1 id=a\n",
      // The id's length.
      "stop com=1 id=",
      "stop com=1 id=" + std::string(65, 'a'),
  };
  // Further rules: an escape needs two hex digits, and a raw =, control byte, DEL or non-ASCII
  // byte is refused. Fields are split by single spaces, with no trailing CR or LF, and the id has
  // 1 to 64 bytes.
  for (const auto& line : refused) {
    EXPECT_FALSE(DecodeShareMessage(line).has_value()) << "accepted: " << line;
  }
  // 64 bytes is the id's upper limit, so it is accepted.
  EXPECT_TRUE(DecodeShareMessage("stop com=1 id=" + std::string(64, 'a')).has_value());
}

// kShareMaxLine counts the newline. The head "reading com=1 version=" has 22 bytes, so fits holds
// 512 - 1 - 22 = 489 bytes, and the encoded line is exactly 512.
TEST(ShareMessage, TheLongestLineIs512BytesWithItsNewline) {
  const std::string head = "reading com=1 version=";
  const std::string fits(kShareMaxLine - 1 - head.size(), 'x');
  const std::string line = EncodeShareMessage(Message(Kind::reading).AddInteger("com", 1).AddText("version", fits));
  EXPECT_EQ(line.size(), kShareMaxLine);
  EXPECT_TRUE(DecodeShareMessage(Body(line)).has_value());

  // One byte more: the encoder signals refusal with an empty string. The decoder refuses the
  // 512-byte body, which has no newline.
  const std::string over = fits + "x";
  EXPECT_EQ(EncodeShareMessage(Message(Kind::reading).AddInteger("com", 1).AddText("version", over)), "");
  EXPECT_FALSE(DecodeShareMessage(head + over).has_value());
  // Escapes count as written: three bytes each.
  const std::string escaped(fits.size() / 3 + 1, ' ');
  // 489 / 3 + 1 = 164 spaces, written as %20 each, make 492 bytes, which is over the 489 that fit.
  EXPECT_EQ(EncodeShareMessage(Message(Kind::reading).AddInteger("com", 1).AddText("version", escaped)), "");
}

TEST(ShareMessage, TheEncoderRefusesAMessageThatBreaksItsRow) {
  auto stop = [] { return Message(Kind::stop).AddInteger("com", 1).AddText("id", "a"); };
  const std::pair<const char*, TKavtelShareMessage> cases[] = {
      {"a field the row lacks", stop().AddInteger("extra", 1)},
      {"a text in an integer field", Message(Kind::stop).AddText("com", "one").AddText("id", "a")},
      {"a number in an integer field", Message(Kind::stop).AddNumber("com", 1.5).AddText("id", "a")},
      {"a key twice", stop().AddText("id", "a")},
      {"a required field missing", Message(Kind::stop).AddInteger("com", 1)},
      {"a port out of range", Message(Kind::stop).AddInteger("com", 0).AddText("id", "a")},
      {"an empty id", Message(Kind::stop).AddInteger("com", 1).AddText("id", "")},
      {"an id of 65 bytes", Message(Kind::stop).AddInteger("com", 1).AddText("id", std::string(65, 'a'))},
      {"a word outside its set", Message(Kind::event).AddInteger("com", 1).AddText("name", "gone")},
      {"a flag given as text", Message(Kind::port)
                                   .AddInteger("com", 1)
                                   .AddText("open", "yes")
                                   .AddFlag("identified", true)
                                   .AddText("link", "ok")},
      {"a number that is not a number", Message(Kind::reading)
                                            .AddInteger("com", 1)
                                            .AddNumber("speed", std::numeric_limits<double>::quiet_NaN())},
      {"an infinite number",
       Message(Kind::reading).AddInteger("com", 1).AddNumber("power", std::numeric_limits<double>::infinity())},
      {"a kind without a row", Message(static_cast<Kind>(6))},
  };
  for (const auto& [what, message] : cases) {
    EXPECT_EQ(EncodeShareMessage(message), "") << what;
  }
}

// Every chunk size from 1 up to the whole stream is tried, so chunk edges fall inside lines, on
// newlines and between the two newlines of the empty line. The empty line comes out as "". The
// 511-byte line, the longest allowed, passes.
TEST(ShareLines, SplitsAStreamWhereverItsChunksEnd) {
  const std::string longest(kShareMaxLine - 1, 'x');
  const std::string stream = "hello v=1 role=host\n\nstop com=1 id=a\n" + longest + "\nunfini";
  const std::vector<std::string> expected = {"hello v=1 role=host", "", "stop com=1 id=a", longest};
  for (std::size_t chunk = 1; chunk <= stream.size(); ++chunk) {
    TKavtelShareLines splitter;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      // Feed appends the complete lines to the vector and returns true while the stream stays
      // within the format.
      ASSERT_TRUE(splitter.Feed(stream.data() + at, std::min(chunk, stream.size() - at), lines)) << chunk;
    }
    EXPECT_EQ(lines, expected) << "chunks of " << chunk;
    // The unfinished line waits for its end.
    ASSERT_TRUE(splitter.Feed("shed\n", 5, lines));
    // The held "unfini" and the new "shed" make one line, handed out once its newline arrives.
    EXPECT_EQ(lines.back(), "unfinished");
  }
}

// half is 256 bytes. After "ok\n" the first chunk leaves 256 bytes waiting, and the second chunk
// brings the pending line to 512 bytes with no newline. That is over the 511 allowed, so Feed
// fails.
TEST(ShareLines, ALineThatOutgrowsTheLimitAcrossChunksDropsThePeer) {
  TKavtelShareLines splitter;
  std::vector<std::string> lines;
  const std::string half(kShareMaxLine / 2, 'y');
  const std::string first = "ok\n" + half;
  ASSERT_TRUE(splitter.Feed(first.data(), first.size(), lines));
  EXPECT_FALSE(splitter.Feed(half.data(), half.size(), lines));
  EXPECT_TRUE(splitter.Failed());
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});
  // Nothing the peer sends later is taken for a line.
  EXPECT_FALSE(splitter.Feed("\nstop com=1 id=a\n", 17, lines));
  EXPECT_EQ(lines, std::vector<std::string>{"ok"});

  // The lines before the long one in the same chunk are still handed out.
  TKavtelShareLines other;
  std::vector<std::string> more;
  // 512 bytes of z before the newline are one over the limit. The lines "a" and "b", completed
  // before it in the same chunk, are still handed out.
  const std::string chunk = "a\nb\n" + std::string(kShareMaxLine, 'z') + "\n";
  EXPECT_FALSE(other.Feed(chunk.data(), chunk.size(), more));
  EXPECT_EQ(more, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kavtel
