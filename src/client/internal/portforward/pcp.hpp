// PCP (RFC 6887) messages: ANNOUNCE and MAP requests and their answers, and
// the epoch rule by which a client notices that its server lost its state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::portforward::pcp {

inline constexpr uint16_t kServerPort = 5351;
inline constexpr uint8_t kVersion = 2;
inline constexpr uint8_t kOpAnnounce = 0;
inline constexpr uint8_t kOpMap = 1;
inline constexpr uint8_t kResponseBit = 0x80;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoTCP = 6;

enum ResultCode : uint8_t {
  kSuccess = 0,
  kUnsuppVersion = 1,
  kNotAuthorized = 2,
  kMalformedRequest = 3,
  kUnsuppOpcode = 4,
  kUnsuppOption = 5,
  kMalformedOption = 6,
  kNetworkFailure = 7,
  kNoResources = 8,
  kUnsuppProtocol = 9,
  kUserExQuota = 10,
  kCannotProvideExternal = 11,
  kAddressMismatch = 12,
  kExcessiveRemotePeers = 13,
};
std::string ResultCodeText(uint8_t code);

// A version-0 (NAT-PMP) answer: the server speaks NAT-PMP only.
extern const Error ErrNATPMPOnly;

using Nonce = std::array<uint8_t, 12>;
Nonce NewNonce();

// Addresses travel as 16 bytes, IPv4 ones IPv4-mapped; an invalid address
// (no preference) as all zeros, or ::ffff:0.0.0.0 when ipv4 is set.
void PutAddress(std::span<uint8_t> out, const IPAddr& ip, bool ipv4);

std::vector<uint8_t> EncodeAnnounceRequest(const IPAddr& clientIP);

struct MapRequest {
  uint32_t lifetime = 0;  // 0 deletes the mapping
  IPAddr clientIP;        // the address the server sees the request come from
  Nonce nonce{};
  uint8_t protocol = kProtoUDP;
  uint16_t internalPort = 0;
  uint16_t suggestedExternalPort = 0;
  IPAddr suggestedExternalIP;  // invalid: no preference
};
std::vector<uint8_t> EncodeMapRequest(const MapRequest& r);

struct MapData {
  Nonce nonce{};
  uint8_t protocol = 0;
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  IPAddr externalIP;  // IPv4 answers come back unmapped
};

struct Response {
  uint8_t opcode = 0;  // without the response bit
  uint8_t result = 0;
  uint32_t lifetime = 0;
  uint32_t epoch = 0;
  std::optional<MapData> map;  // MAP answers
};

// Refuses truncated answers, requests, another opcode and another version
// (ErrNATPMPOnly for version 0). A result code other than success is
// returned in the record.
Result<Response> DecodeResponse(std::span<const uint8_t> b, uint8_t requestOpcode);

// The client side of the epoch rule: feed every answer's epoch with the
// client's own clock; true when the server must have lost its mappings since
// the previous answer.
class EpochTracker {
 public:
  bool Observe(uint32_t serverEpoch, SteadyTime now);
  void Reset() { have_ = false; }

 private:
  bool have_ = false;
  uint32_t prevEpoch_ = 0;
  SteadyTime prevClient_{};
};

}  // namespace sl::portforward::pcp
