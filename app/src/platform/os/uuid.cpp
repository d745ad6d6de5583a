/*
 * Formats 16 bytes as a version-4 UUID; e.g. byte 6 of 0xff becomes 0x4f and byte 8 of 0xff
 * becomes 0xbf, and hyphens before bytes 4, 6, 8 and 10 give 8-4-4-4-12 hex digits.
 */
#include "platform/os/uuid.h"

namespace brimtala::os {

std::string uuid_v4_text(std::array<uint8_t, 16> b) {
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0F]);
  }
  return out;
}

}  // namespace brimtala::os
