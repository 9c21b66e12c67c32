// Big-endian field access and the Internet checksum for the raw IP packets
// the in-memory DNS service reads and writes (UDP answers, the TCP responder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sl::dns::packet {

inline uint16_t Get16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>((b[off] << 8) | b[off + 1]);
}
inline uint32_t Get32(std::span<const uint8_t> b, size_t off) {
  return (uint32_t{b[off]} << 24) | (uint32_t{b[off + 1]} << 16) | (uint32_t{b[off + 2]} << 8) | b[off + 3];
}
inline void Put16(std::vector<uint8_t>& b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}
inline void Put32(std::vector<uint8_t>& b, size_t off, uint32_t v) {
  Put16(b, off, static_cast<uint16_t>(v >> 16));
  Put16(b, off + 2, static_cast<uint16_t>(v));
}

// One's-complement sum of 16-bit words (an odd last byte is padded).
inline uint32_t SumWords(std::span<const uint8_t> b, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += static_cast<uint32_t>((b[i] << 8) | b[i + 1]);
  if (b.size() % 2 == 1) sum += static_cast<uint32_t>(b.back() << 8);
  return sum;
}

// The checksum of a sum: folded and complemented.
inline uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

}  // namespace sl::dns::packet
