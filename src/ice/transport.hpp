// The packet path the ICE agent uses. The agent owns no socket: host and
// server-reflexive traffic goes through a multiplexer over a socket shared
// with WireGuard, which hands the agent the datagrams meant for it (by the
// USERNAME's local fragment, or by the remote address the agent has sent to).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::ice {

using PacketHandler = std::function<void(std::span<const uint8_t> data, const IPAddrPort& from)>;

// One agent's view of the shared socket.
class MuxConn {
 public:
  virtual ~MuxConn() = default;
  // Sends one datagram; the destination's later datagrams are routed here.
  virtual Error WriteTo(std::span<const uint8_t> data, const IPAddrPort& to) = 0;
  virtual IPAddrPort LocalAddr() const = 0;
  // Unregisters this connection only; idempotent. The handler is not called
  // after Close returns.
  virtual void Close() = 0;
};

class PacketMux {
 public:
  virtual ~PacketMux() = default;
  // Addresses (IP and the socket's port) the agent may offer as host
  // candidates.
  virtual std::vector<IPAddrPort> ListenAddrs() = 0;
  // Registers a receiver for STUN messages whose USERNAME begins with
  // ufrag + ":" and for datagrams from addresses it writes to. A newer
  // registration for the same ufrag takes that ufrag over; the older one
  // keeps only its own addresses.
  virtual Result<std::shared_ptr<MuxConn>> Register(const std::string& ufrag, PacketHandler onPacket) = 0;
};

}  // namespace sl::ice
