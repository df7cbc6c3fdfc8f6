/*
 * Builds one wire frame from a text.
 */
#include "device/wire_frame.h"

namespace kavtel {

std::string BuildFrame(const std::string& text) {
  const int sum = FrameChecksum(text);
  std::string frame;
  frame.reserve(text.size() + 4);
  frame += kSOH;
  frame += text;
  // The checksum is below 100, so two decimal digits always fit: 7 gives "07".
  frame += static_cast<char>('0' + sum / 10);
  frame += static_cast<char>('0' + sum % 10);
  frame += kETB;
  return frame;
}

}  // namespace kavtel
