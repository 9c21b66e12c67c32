// Big-endian fields of the port-mapping messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sl::portforward::wire {

// Writes v most significant byte first into b[at] and b[at + 1]; the caller must leave room for
// both bytes.
inline void Put16(std::span<uint8_t> b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
// Big-endian order: 0x01020304 lands as 01 02 03 04 starting at b[at].
inline void Put32(std::span<uint8_t> b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
// The readers mirror the writers, treating the first byte as the most significant.
inline uint16_t Get16(std::span<const uint8_t> b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }
inline uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | uint32_t(b[at + 3]);
}

}  // namespace sl::portforward::wire
