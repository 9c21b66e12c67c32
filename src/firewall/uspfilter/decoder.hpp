// Per-packet decoding of the network and transport headers, in place and
// without allocating. Only the headers the filter looks at are parsed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/netip.hpp"

namespace sl::firewall::uspfilter {

enum class NetLayer : uint8_t { None, IPv4, IPv6 };
enum class TransLayer : uint8_t { None, TCP, UDP, ICMPv4, ICMPv6 };

enum class DecodeResult : uint8_t {
  Error,        // malformed headers
  NetworkOnly,  // a network layer, but no transport layer we decode
  Full,         // network and transport layers
};

inline constexpr uint8_t kProtoICMP = 1;
inline constexpr uint8_t kProtoTCP = 6;
inline constexpr uint8_t kProtoUDP = 17;
inline constexpr uint8_t kProtoIPv6Frag = 44;
inline constexpr uint8_t kProtoICMPv6 = 58;

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// Decode sets every field but dnatOrigPort, so a new decoder is left
// unset: clearing it for every packet was a measurable part of the cost.
struct Decoder {
  NetLayer net;
  TransLayer trans;

  // The packet as bounded by its IP header's length.
  size_t length;
  size_t ipHeaderLen;
  // IPv4 protocol or the IPv6 fixed header's next header.
  uint8_t ipProto;
  IPAddr src;  // IPv4-mapped forms unmapped
  IPAddr dst;

  // IPv4 fragmentation fields.
  uint16_t ipv4Id;
  uint16_t fragOffset;  // in 8-octet units
  bool moreFragments;

  // Transport layer (offset from the packet start).
  size_t l4Offset;
  size_t l4Len;
  uint16_t srcPort;
  uint16_t dstPort;
  uint8_t tcpFlags;
  size_t tcpHeaderLen;
  uint8_t icmpType;
  uint8_t icmpCode;
  uint16_t icmpId;

  // Original destination port of an inbound packet redirected by a port
  // rule; consumed by inbound tracking.
  uint16_t dnatOrigPort = 0;

  bool IsTCPorUDP() const { return trans == TransLayer::TCP || trans == TransLayer::UDP; }
  bool IsICMP() const { return trans == TransLayer::ICMPv4 || trans == TransLayer::ICMPv6; }
  // IP protocol number of the transport layer (6, 17, 1, 58), else 0.
  uint8_t ProtoNumber() const;
  // The bytes after the 8-byte ICMP header.
  std::span<const uint8_t> ICMPPayload(const uint8_t* pkt) const;
};

DecodeResult Decode(Decoder& d, const uint8_t* pkt, size_t size);

// Decodes a transport header of the given protocol at l4 (l4Len bytes);
// fills the transport fields. False when it is too short or malformed.
bool DecodeTransport(Decoder& d, uint8_t proto, const uint8_t* l4, size_t l4Len, bool v6);

}  // namespace sl::firewall::uspfilter
