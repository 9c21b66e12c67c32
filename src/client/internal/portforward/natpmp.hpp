// NAT-PMP (RFC 6886) messages: the external-address and mapping requests a
// client sends to its gateway on UDP port 5351, and their answers.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::portforward::natpmp {

inline constexpr uint16_t kServerPort = 5351;
inline constexpr uint8_t kVersion = 0;

inline constexpr uint8_t kOpExternalAddress = 0;
inline constexpr uint8_t kOpMapUDP = 1;
inline constexpr uint8_t kOpMapTCP = 2;
// Answers carry the request's opcode plus 128.
inline constexpr uint8_t kResponseBit = 0x80;

enum ResultCode : uint16_t {
  kSuccess = 0,
  kUnsupportedVersion = 1,
  kNotAuthorized = 2,
  kNetworkFailure = 3,
  kOutOfResources = 4,
  kUnsupportedOpcode = 5,
};
std::string ResultCodeText(uint16_t code);

std::vector<uint8_t> EncodeExternalAddressRequest();
// A lifetime of 0 with an external port of 0 deletes the mapping.
std::vector<uint8_t> EncodeMapRequest(uint8_t opcode, uint16_t internalPort, uint16_t suggestedExternalPort,
                                      uint32_t lifetimeSeconds);

struct ExternalAddressResponse {
  uint16_t result = 0;
  uint32_t epoch = 0;  // seconds since the gateway's mapping table was (re)started
  IPAddr ip;
};

struct MapResponse {
  uint8_t opcode = 0;  // the request's opcode
  uint16_t result = 0;
  uint32_t epoch = 0;
  uint16_t internalPort = 0;
  uint16_t externalPort = 0;
  uint32_t lifetime = 0;  // seconds granted
};

// Both refuse truncated answers, another version, and answers to another
// opcode. A result code other than success is returned in the record; the
// address and ports of such an answer are not meaningful.
Result<ExternalAddressResponse> DecodeExternalAddressResponse(std::span<const uint8_t> b);
Result<MapResponse> DecodeMapResponse(std::span<const uint8_t> b, uint8_t requestOpcode);

}  // namespace sl::portforward::natpmp
