/*
 * Makes a random version 4 UUID from 16 random bytes with the version and variant bits forced. It
 * is written as 32 lower-case hex digits, with dashes before bytes 4, 6, 8 and 10.
 */
#include "core/uuid.hpp"

#include <cstdint>

#include "core/random.hpp"

namespace sl {

std::string NewUUIDv4() {
  uint8_t b[16];
  RandomBytes(b, sizeof b);
  // The top nibble of byte 6 becomes 4, the version, and the top two bits of byte 8 become binary
  // 10, the variant.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0xf];
  }
  return out;
}

}  // namespace sl
