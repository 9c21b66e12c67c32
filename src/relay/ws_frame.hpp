// The header of a WebSocket frame, read where both ends of the relay's
// WebSocket transport frame messages themselves.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sl::relay {

struct WsFrameHeader {
  bool fin = false;
  bool reserved = false;  // RSV bits: no extension is ever negotiated here
  bool masked = false;
  uint8_t opcode = 0;
  uint64_t length = 0;   // payload bytes
  size_t headerLen = 0;  // bytes before the payload, masking key included
};

// Reads the header at p; false while the avail bytes do not hold all of it.
inline bool ParseWsFrameHeader(const uint8_t* p, size_t avail, WsFrameHeader& h) {
  if (avail < 2) return false;
  h.fin = p[0] & 0x80;
  h.reserved = p[0] & 0x70;
  h.opcode = p[0] & 0x0f;
  h.masked = p[1] & 0x80;
  h.length = p[1] & 0x7f;
  h.headerLen = 2;
  if (h.length == 126) {
    if (avail < 4) return false;
    h.length = uint64_t(p[2]) << 8 | p[3];
    h.headerLen = 4;
  } else if (h.length == 127) {
    if (avail < 10) return false;
    h.length = 0;
    for (int i = 0; i < 8; ++i) h.length = h.length << 8 | p[2 + i];
    h.headerLen = 10;
  }
  if (h.masked) h.headerLen += 4;
  return true;
}

// Unmasks a payload in place; its 4-byte key sits just before it.
inline void UnmaskWsPayload(uint8_t* body, size_t len) {
  const uint8_t* key = body - 4;
  for (size_t i = 0; i < len; ++i) body[i] ^= key[i & 3];
}

}  // namespace sl::relay
