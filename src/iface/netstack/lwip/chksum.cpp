// lwIP's checksum routine (LWIP_CHKSUM in lwipopts.h): lwIP's own sums two
// bytes a step, and every segment the stack sends is summed as it is copied.
#include "core/checksum.hpp"

extern "C" unsigned short sl_lwip_chksum(const void* data, int len) {
  if (len <= 0) return 0;
  return sl::inet::ChecksumFold(sl::inet::ChecksumAdd(static_cast<const uint8_t*>(data), static_cast<size_t>(len)));
}
