// libFuzzer target: the share channel's lines, from a peer's byte stream.
//
// The stream is cut into the same lines whether it comes in one chunk or
// byte by byte. Whatever line decodes encodes again, no longer than it
// came and in printable text, to a line that decodes to the same message
// and encodes to itself. Integers read back in their only form, and a
// number read from a line is written so that it reads as the same double.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "services/share_message.h"
#include "fuzz/check.h"

namespace {

using kavtel::fuzz::Check;
using namespace kavtel;

void CheckLine(const std::string& line) {
  Check(line.size() < kShareMaxLine);
  const auto decoded = DecodeShareMessage(line);
  if (!decoded) return;

  const std::string encoded = EncodeShareMessage(*decoded);
  Check(!encoded.empty() && encoded.back() == '\n' && encoded.size() <= line.size() + 1);
  for (std::size_t i = 0; i + 1 < encoded.size(); ++i) {
    Check(encoded[i] >= 0x20 && encoded[i] <= 0x7E);
  }
  const auto again = DecodeShareMessage(std::string_view(encoded).substr(0, encoded.size() - 1));
  Check(again.has_value() && *again == *decoded);
  Check(EncodeShareMessage(*again) == encoded);

  for (const auto& [key, value] : decoded->fields) {
    if (const auto n = decoded->Integer(key)) {
      Check(TKavtelShareMessage().AddInteger(key, *n).fields.back().second == value);
    }
    if (const auto x = decoded->Number(key)) {
      const auto back = TKavtelShareMessage().AddNumber(key, *x).Number(key);
      Check(back.has_value() && std::memcmp(&*back, &*x, sizeof *x) == 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  TKavtelShareLines whole;
  std::vector<std::string> lines;
  const bool wholeOk = whole.Feed(bytes, size, lines);

  TKavtelShareLines single;
  std::vector<std::string> singleLines;
  bool singleOk = true;
  for (std::size_t i = 0; i < size && singleOk; ++i) singleOk = single.Feed(bytes + i, 1, singleLines);
  Check(wholeOk == singleOk && lines == singleLines);

  for (const auto& line : lines) CheckLine(line);
  return 0;
}
