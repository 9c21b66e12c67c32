// A small TCP responder that works on raw IP packets: enough TCP for the
// in-memory DNS service to take connections to its overlay address without a
// full userspace stack. Passive open only, IPv4 and IPv6, no options beyond
// MSS, in-order receive (out-of-order segments are dropped and re-ACKed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "core/duration.hpp"
#include "core/result.hpp"
#include "dns/service.hpp"

namespace sl::dns {

// Writes one IP packet towards the host.
using PacketWriteFn = std::function<Error(std::span<const uint8_t> packet)>;

struct PacketTCPOptions {
  // Connections in any state; a SYN beyond this evicts the oldest
  // half-open connection, or is refused when there is none.
  size_t maxConns = 256;
  // Packets waiting for the stack's thread; more are dropped (the peer
  // retransmits).
  size_t maxQueuedPackets = 1024;
  size_t maxQueuedBytes = 2 * 1024 * 1024;
  // Bytes written but not yet acknowledged, per connection and in total.
  size_t maxSendBuffer = 256 * 1024;
  size_t maxTotalSendBuffer = 8 * 1024 * 1024;
  // Received bytes held before the application starts reading; this is
  // also the advertised window (no window scaling).
  size_t recvWindow = 65535;
  Duration initialRTO = std::chrono::milliseconds(250);
  Duration maxRTO = std::chrono::seconds(4);
  // Retransmissions of one segment before the connection is given up.
  int maxRetries = 6;
  // An open connection without any segment for this long is closed.
  Duration idleTimeout = std::chrono::seconds(30);
  Duration timeWait = std::chrono::seconds(1);
};

// The stack runs one thread of its own; accept, data and close callbacks run
// on it, never under the stack's lock. Outbound packets are written from that
// thread too.
std::shared_ptr<PacketTCPStack> NewPacketTCPStack(PacketWriteFn write, PacketTCPOptions opts = {});

// Builds a TCP segment inside an IPv4 or IPv6 packet with both checksums
// filled; flags are the TCP header's flag bits. Used by the stack and by
// tests acting as the peer.
struct TCPSegmentFields {
  IPAddrPort src, dst;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t mss = 0;  // non-zero: add the MSS option
  std::span<const uint8_t> payload;
};
std::vector<uint8_t> BuildTCPPacket(const TCPSegmentFields& s);

// A parsed TCP segment; payload points into the packet.
struct TCPSegment {
  IPAddrPort src, dst;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0;
  uint16_t mss = 0;  // from the MSS option, 0 when absent
  std::span<const uint8_t> payload;
};
// Fails on anything that is not a whole, unfragmented TCP segment with
// valid checksums.
Result<TCPSegment> ParseTCPPacket(std::span<const uint8_t> packet);

namespace tcpflag {
inline constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10;
}

}  // namespace sl::dns
