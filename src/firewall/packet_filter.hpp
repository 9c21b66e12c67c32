// What the WireGuard interface's packet device calls for every packet. Kept
// free of heavy includes: the interface includes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "core/netip.hpp"

namespace sl::firewall {

// Called with the bytes of an outbound packet to a hooked address and port;
// true drops the packet (the hook has consumed it).
using PacketHookFn = std::function<bool(std::span<const uint8_t> packet)>;

class PacketFilter {
 public:
  virtual ~PacketFilter() = default;
  // Packets the local system sends into the mesh. The packet may be
  // rewritten in place; true means drop.
  virtual bool FilterOutbound(uint8_t* packet, size_t size) = 0;
  // Packets WireGuard decrypted from the mesh. size may cover the whole
  // buffer: the IP header's own length bounds the packet. True means drop.
  virtual bool FilterInbound(uint8_t* packet, size_t size) = 0;
  // One hook per protocol; a null hook removes it.
  virtual void SetTCPPacketHook(const IPAddr& ip, uint16_t dPort, PacketHookFn hook) = 0;
  virtual void SetUDPPacketHook(const IPAddr& ip, uint16_t dPort, PacketHookFn hook) = 0;
};

// Receives copies of packets for diagnostics; must not keep the buffer.
class PacketCapture {
 public:
  virtual ~PacketCapture() = default;
  virtual void Offer(std::span<const uint8_t> packet, bool outbound) = 0;
};

}  // namespace sl::firewall
