// The Internet checksum (one's-complement sum of 16-bit words), shared by
// the WireGuard offloads and the netstack's lwIP.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sl::inet {

// One's-complement sum of data in memory order, added to initial; data
// must start at an even offset of the packet it belongs to.
uint64_t ChecksumAdd(const uint8_t* data, size_t len, uint64_t initial = 0);
// Folds a sum to 16 bits (memory order), not complemented.
uint16_t ChecksumFold(uint64_t sum);
// Sum of the TCP/UDP pseudo-header (addresses in memory order).
uint64_t PseudoHeaderSum(const uint8_t* src, const uint8_t* dst, size_t addrLen, uint8_t proto, size_t l4Len);

}  // namespace sl::inet
