#include "core/checksum.hpp"

#include <bit>
#include <cstring>

namespace sl::inet {

uint64_t ChecksumAdd(const uint8_t* d, size_t n, uint64_t sum) {
  // 32-bit words into a 64-bit accumulator: no carry is lost for any
  // packet size, and the fold below brings it back to 16 bits.
  while (n >= 32) {
    uint64_t a, b, c, e;
    std::memcpy(&a, d, 8);
    std::memcpy(&b, d + 8, 8);
    std::memcpy(&c, d + 16, 8);
    std::memcpy(&e, d + 24, 8);
    sum += (a & 0xffffffff) + (a >> 32) + (b & 0xffffffff) + (b >> 32);
    sum += (c & 0xffffffff) + (c >> 32) + (e & 0xffffffff) + (e >> 32);
    d += 32;
    n -= 32;
  }
  while (n >= 8) {
    uint64_t a;
    std::memcpy(&a, d, 8);
    sum += (a & 0xffffffff) + (a >> 32);
    d += 8;
    n -= 8;
  }
  if (n >= 4) {
    uint32_t a;
    std::memcpy(&a, d, 4);
    sum += a;
    d += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t a;
    std::memcpy(&a, d, 2);
    sum += a;
    d += 2;
    n -= 2;
  }
  if (n) {
    // The odd last byte, padded with a zero byte after it.
    if constexpr (std::endian::native == std::endian::little) sum += d[0];
    else sum += uint64_t(d[0]) << 8;
  }
  return sum;
}

uint16_t ChecksumFold(uint64_t sum) {
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffffffff) + (sum >> 32);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t PseudoHeaderSum(const uint8_t* src, const uint8_t* dst, size_t addrLen, uint8_t proto, size_t l4Len) {
  uint64_t sum = ChecksumAdd(src, addrLen);
  sum = ChecksumAdd(dst, addrLen, sum);
  uint8_t tail[4] = {0, proto, static_cast<uint8_t>(l4Len >> 8), static_cast<uint8_t>(l4Len)};
  return ChecksumAdd(tail, 4, sum);
}

}  // namespace sl::inet
