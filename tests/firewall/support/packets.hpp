// Builds IPv4/IPv6 packets with valid checksums for the firewall's tests,
// benchmarks and fuzz seeds, and reads fields back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/netip.hpp"

namespace fwtest {

using Bytes = std::vector<uint8_t>;

inline constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;

sl::IPAddr Addr(const char* text);

struct TCPSpec {
  uint8_t flags = SYN;
  uint32_t seq = 1000;
  uint32_t ack = 0;
  uint16_t window = 65535;
  Bytes options;  // padded to a multiple of 4
  Bytes payload;
};

Bytes TCP(const sl::IPAddr& src, const sl::IPAddr& dst, uint16_t sport, uint16_t dport, const TCPSpec& spec = {});
Bytes UDP(const sl::IPAddr& src, const sl::IPAddr& dst, uint16_t sport, uint16_t dport, const Bytes& payload = {},
          bool checksum = true);
// ICMPv4 for IPv4 addresses, ICMPv6 for IPv6 ones; id and seq fill bytes
// 4..7 (the "rest of header").
Bytes ICMP(const sl::IPAddr& src, const sl::IPAddr& dst, uint8_t type, uint8_t code, uint16_t id, uint16_t seq = 1,
           const Bytes& payload = {});
// An IP packet around a ready transport payload; no checksum work.
Bytes IPRaw(const sl::IPAddr& src, const sl::IPAddr& dst, uint8_t proto, const Bytes& l4);

// An MSS option (kind 2, length 4).
Bytes MSSOption(uint16_t mss);

// IPv4 fragment of a datagram: offset in 8-octet units.
Bytes IPv4Fragment(const sl::IPAddr& src, const sl::IPAddr& dst, uint8_t proto, uint16_t id, uint16_t offset,
                   bool more, const Bytes& data);
// IPv6 packet with a fragment header before data.
Bytes IPv6Fragment(const sl::IPAddr& src, const sl::IPAddr& dst, uint8_t proto, uint32_t id, uint16_t offset,
                   bool more, const Bytes& data);

// Transport header (as the transport layer of a packet built above).
Bytes TransportOf(const Bytes& packet);
size_t IPHeaderLen(const Bytes& packet);
uint16_t SrcPort(const Bytes& packet);
uint16_t DstPort(const Bytes& packet);
uint8_t TCPFlags(const Bytes& packet);
uint16_t TransportChecksumField(const Bytes& packet);
// Whether the TCP/UDP/ICMP checksum verifies (UDP checksum 0 counts as
// valid for IPv4).
bool ChecksumValid(const Bytes& packet);
// The value of the first MSS option, if any.
std::optional<uint16_t> MSSOf(const Bytes& packet);

}  // namespace fwtest
