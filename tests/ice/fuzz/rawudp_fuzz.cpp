// Fuzzes the decoding of what the shared port's raw sockets deliver. The
// first byte picks the family; whatever decodes must lie inside the input
// and match the UDP length and port it claims.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ice/shared_socket.hpp"

using namespace sl::ice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool v6 = data[0] & 1;
  std::span<const uint8_t> in(data + 1, size - 1);
  uint16_t src = 0;
  auto r = DecodeRawUDP(in, v6, 51820, src);
  if (!r.ok()) return 0;
  const uint8_t* begin = in.data();
  const uint8_t* end = in.data() + in.size();
  if (r->data() < begin + 8 || r->data() + r->size() > end) std::abort();
  const uint8_t* udp = r->data() - 8;
  if (size_t(udp[4] << 8 | udp[5]) != r->size() + 8) std::abort();
  if (uint16_t(udp[2] << 8 | udp[3]) != 51820 || uint16_t(udp[0] << 8 | udp[1]) != src) std::abort();
  return 0;
}
