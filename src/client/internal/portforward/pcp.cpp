/*
 * Encodes PCP ANNOUNCE and MAP requests as byte vectors, decodes the gateway's answers, and judges
 * from successive epochs whether the server lost its state. Header builds the fixed 24-byte
 * request header. EncodeAnnounceRequest sends that header alone, and EncodeMapRequest appends 36
 * bytes of MAP data to it. PutAddress writes each 16-byte address field and GetAddress reads one
 * back. DecodeResponse checks version, direction and opcode before it reads any field.
 * EpochTracker carries the previous epoch and client time from one Observe call to the next, so
 * answers must be fed in the order they arrive.
 */
#include "client/internal/portforward/pcp.hpp"

#include <algorithm>

#include "client/internal/portforward/wire.hpp"
#include "core/format.hpp"
#include "core/random.hpp"

namespace sl::portforward::pcp {

const Error ErrNATPMPOnly = NewError("gateway answers NAT-PMP only");

std::string ResultCodeText(uint8_t code) {
  static const char* const kNames[] = {"SUCCESS",          "UNSUPP_VERSION",   "NOT_AUTHORIZED",
                                       "MALFORMED_REQUEST", "UNSUPP_OPCODE",   "UNSUPP_OPTION",
                                       "MALFORMED_OPTION", "NETWORK_FAILURE",  "NO_RESOURCES",
                                       "UNSUPP_PROTOCOL",  "USER_EX_QUOTA",    "CANNOT_PROVIDE_EXTERNAL",
                                       "ADDRESS_MISMATCH", "EXCESSIVE_REMOTE_PEERS"};
  // The table is indexed by the code itself, so codes 0 to 13 get a name; 14, for example, comes
  // back as "result code 14".
  if (code < std::size(kNames)) return kNames[code];
  return Sprintf("result code %d", int(code));
}

Nonce NewNonce() {
  Nonce n;
  RandomBytes(n.data(), n.size());
  return n;
}

void PutAddress(std::span<uint8_t> out, const IPAddr& ip, bool ipv4) {
  std::fill(out.begin(), out.begin() + 16, uint8_t(0));
  if (!ip.IsValid()) {
    if (ipv4) out[10] = out[11] = 0xff;
    return;
  }
  if (ip.Is4()) {
    out[10] = out[11] = 0xff;
    auto b = ip.Bytes();
    std::copy(b.begin(), b.end(), out.begin() + 12);
    return;
  }
  auto b = ip.Bytes();
  std::copy(b.begin(), b.end(), out.begin());
}

namespace {

// Byte 0 is the version and byte 1 the opcode. Bytes 2 and 3 stay zero, bytes 4 to 7 hold the
// lifetime and bytes 8 to 23 the client address. The payload follows zeroed, so a MAP request is
// 24 + 36 = 60 bytes.
std::vector<uint8_t> Header(uint8_t opcode, uint32_t lifetime, const IPAddr& clientIP, size_t payload) {
  std::vector<uint8_t> b(24 + payload, 0);
  b[0] = kVersion;
  b[1] = opcode;
  wire::Put32(b, 4, lifetime);
  PutAddress(std::span(b).subspan(8, 16), clientIP, clientIP.Is4());
  return b;
}

// Reads the first 16 bytes of b. Unmap turns an IPv4-mapped address back into plain IPv4.
IPAddr GetAddress(std::span<const uint8_t> b) { return IPAddr::FromBytes(b.first(16)).Unmap(); }

}  // namespace

std::vector<uint8_t> EncodeAnnounceRequest(const IPAddr& clientIP) { return Header(kOpAnnounce, 0, clientIP, 0); }

std::vector<uint8_t> EncodeMapRequest(const MapRequest& r) {
  auto b = Header(kOpMap, r.lifetime, r.clientIP, 36);
  // MAP data: nonce in bytes 24 to 35, protocol at 36, bytes 37 to 39 left zero, internal port at
  // 40, suggested port at 42, suggested address at 44 to 59.
  std::copy(r.nonce.begin(), r.nonce.end(), b.begin() + 24);
  b[36] = r.protocol;
  wire::Put16(b, 40, r.internalPort);
  wire::Put16(b, 42, r.suggestedExternalPort);
  PutAddress(std::span(b).subspan(44, 16), r.suggestedExternalIP, r.clientIP.Unmap().Is4());
  return b;
}

Result<Response> DecodeResponse(std::span<const uint8_t> b, uint8_t requestOpcode) {
  // This runs before the length check, so a NAT-PMP reply shorter than 24 bytes (version byte 0)
  // still yields ErrNATPMPOnly rather than a truncation error.
  if (b.size() >= 2 && b[0] == 0) return ErrNATPMPOnly;
  if (b.size() < 24) return Errorf("PCP answer truncated: %d bytes", int(b.size()));
  if (b[0] != kVersion) return Errorf("PCP answer has version %d", int(b[0]));
  if (!(b[1] & kResponseBit)) return NewError("PCP message is a request, not an answer");
  Response r;
  // Clears the response bit, so a byte of 0x81 gives opcode 1 (MAP).
  r.opcode = b[1] & 0x7f;
  if (r.opcode != requestOpcode) return Errorf("PCP answer has opcode %d, want %d", int(r.opcode), int(requestOpcode));
  // Byte 2 is skipped. In an answer, bytes 8 to 11 carry the epoch where the request had the start
  // of the client address.
  r.result = b[3];
  r.lifetime = wire::Get32(b, 4);
  r.epoch = wire::Get32(b, 8);
  if (r.opcode == kOpMap) {
    if (b.size() < 60) {
      // Errors may come without the opcode's data; success never does.
      if (r.result == kSuccess) return Errorf("PCP answer truncated: %d bytes", int(b.size()));
      return r;
    }
    MapData m;
    std::copy(b.begin() + 24, b.begin() + 36, m.nonce.begin());
    m.protocol = b[36];
    m.internalPort = wire::Get16(b, 40);
    m.externalPort = wire::Get16(b, 42);
    m.externalIP = GetAddress(b.subspan(44, 16));
    r.map = m;
  }
  return r;
}

bool EpochTracker::Observe(uint32_t serverEpoch, SteadyTime now) {
  if (!have_) {
    have_ = true;
    prevEpoch_ = serverEpoch;
    prevClient_ = now;
    return false;
  }
  bool lost = false;
  // Widened to 64 bits so that adding 1 cannot wrap. A drop of more than one second is a restart:
  // previous 500 and new 498 gives 499 < 500, so lost; new 499 gives 500 < 500, false, and the
  // clocks are compared instead.
  if (uint64_t(serverEpoch) + 1 < uint64_t(prevEpoch_)) {
    lost = true;
  } else {
    const int64_t client = std::chrono::duration_cast<std::chrono::seconds>(now - prevClient_).count();
    const int64_t server = int64_t(serverEpoch) - int64_t(prevEpoch_);
    // Both clocks must have advanced alike, within 1/16 and two seconds.
    if (client + 2 < server - server / 16 || server + 2 < client - client / 16) lost = true;
  }
  // Updated on every call, lost or not, so the next answer is compared against this one.
  prevEpoch_ = serverEpoch;
  prevClient_ = now;
  return lost;
}

}  // namespace sl::portforward::pcp
