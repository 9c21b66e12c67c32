/*
 * Encodes and decodes NAT-PMP messages. Requests are byte vectors: a two-byte external-address
 * request and a 12-byte mapping request whose port and lifetime fields go in through the wire
 * helpers. Both decoders first pass CheckHeader, which checks the version, the response opcode and
 * a length that depends on the result code. Only then do they read the result, epoch and payload
 * fields.
 */
#include "client/internal/portforward/natpmp.hpp"

#include "client/internal/portforward/wire.hpp"
#include "core/format.hpp"

namespace sl::portforward::natpmp {

std::string ResultCodeText(uint16_t code) {
  switch (code) {
    case kSuccess: return "success";
    case kUnsupportedVersion: return "unsupported version";
    case kNotAuthorized: return "not authorized/refused";
    case kNetworkFailure: return "network failure";
    case kOutOfResources: return "out of resources";
    case kUnsupportedOpcode: return "unsupported opcode";
    // Codes outside the known set are shown by number.
    default: return Sprintf("result code %d", int(code));
  }
}

std::vector<uint8_t> EncodeExternalAddressRequest() { return {kVersion, kOpExternalAddress}; }

std::vector<uint8_t> EncodeMapRequest(uint8_t opcode, uint16_t internalPort, uint16_t suggestedExternalPort,
                                      uint32_t lifetimeSeconds) {
  // Bytes 2 and 3 stay zero; the fields start at offset 4.
  std::vector<uint8_t> b(12, 0);
  b[0] = kVersion;
  b[1] = opcode;
  wire::Put16(b, 4, internalPort);
  wire::Put16(b, 6, suggestedExternalPort);
  wire::Put32(b, 8, lifetimeSeconds);
  return b;
}

namespace {

Error CheckHeader(std::span<const uint8_t> b, size_t want, uint8_t requestOpcode) {
  if (b.size() < 4) return Errorf("NAT-PMP answer truncated: %d bytes", int(b.size()));
  if (b[0] != kVersion) return Errorf("NAT-PMP answer has version %d", int(b[0]));
  // An answer carries the request's opcode with the response bit added.
  if (b[1] != (requestOpcode | kResponseBit))
    return Errorf("NAT-PMP answer has opcode %d, want %d", int(b[1]), int(requestOpcode | kResponseBit));
  // An error answer may stop after the epoch.
  const uint16_t result = wire::Get16(b, 2);
  // Example: a successful external-address answer needs 12 bytes. An error answer of 8 passes,
  // while one of 6 is rejected as truncated.
  if (b.size() < (result == kSuccess ? want : 8))
    return Errorf("NAT-PMP answer truncated: %d bytes", int(b.size()));
  return Error();
}

}  // namespace

Result<ExternalAddressResponse> DecodeExternalAddressResponse(std::span<const uint8_t> b) {
  if (auto err = CheckHeader(b, 12, kOpExternalAddress)) return err;
  ExternalAddressResponse r;
  r.result = wire::Get16(b, 2);
  r.epoch = wire::Get32(b, 4);
  // The address is read only on success; an error answer leaves ip at its default.
  if (r.result == kSuccess) r.ip = IPAddr::FromBytes(b.subspan(8, 4));
  return r;
}

Result<MapResponse> DecodeMapResponse(std::span<const uint8_t> b, uint8_t requestOpcode) {
  if (auto err = CheckHeader(b, 16, requestOpcode)) return err;
  MapResponse r;
  r.opcode = requestOpcode;
  r.result = wire::Get16(b, 2);
  r.epoch = wire::Get32(b, 4);
  // An error answer shorter than 16 bytes leaves ports and lifetime at their defaults.
  if (b.size() >= 16) {
    r.internalPort = wire::Get16(b, 8);
    r.externalPort = wire::Get16(b, 10);
    r.lifetime = wire::Get32(b, 12);
  }
  return r;
}

}  // namespace sl::portforward::natpmp
