// The transport seam: how WireGuard datagrams leave and arrive. A bind may
// carry them over UDP sockets, a shared socket with ICE, or a relay; the
// device only sees endpoints it got from the bind.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"
#include "wireguard/tun.hpp"

namespace sl::wg {

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Forget the sticky source address (after the route may have changed).
  virtual void ClearSrc() {}
  virtual std::string DstToString() const = 0;
  // Identifies the sender for cookies; stable for one address.
  virtual std::string DstToBytes() const = 0;
  virtual IPAddrPort DstAddrPort() const = 0;
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Fills up to bufs.size() datagrams with their sizes and endpoints and
// returns how many. A size of 0 means "not for WireGuard, skip it". An error
// ends the receive loop (after Close it is expected).
using ReceiveFunc = std::function<Result<size_t>(std::span<PacketBuf> bufs, std::span<size_t> sizes,
                                                 std::span<EndpointPtr> eps)>;

class Bind {
 public:
  virtual ~Bind() = default;
  struct Opened {
    std::vector<ReceiveFunc> receivers;
    uint16_t port = 0;
  };
  // Port 0 picks one; the actual port comes back.
  virtual Result<Opened> Open(uint16_t port) = 0;
  // Unblocks every receive function; idempotent.
  virtual Error Close() = 0;
  virtual Error SetMark(uint32_t mark) = 0;
  virtual Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) = 0;
  virtual Result<EndpointPtr> ParseEndpoint(const std::string& s) = 0;
  virtual size_t BatchSize() const = 0;
};

struct StdBindOptions {
  // Send each run of equal-sized datagrams to one endpoint as one UDP GSO
  // (UDP_SEGMENT) message.
  bool gso = true;
  // Receive coalesced runs of datagrams (UDP_GRO) and split them here.
  bool gro = true;
};
// The defaults, with SL_WG_DISABLE_UDP_GSO and SL_WG_DISABLE_UDP_GRO
// turning either off.
StdBindOptions DefaultStdBindOptions();

// UDP over IPv4 and IPv6 sockets with recvmmsg/sendmmsg batches, a sticky
// source address per endpoint and SO_MARK. An offload the kernel refuses is
// dropped (the log says so once) and batches go out and come in one
// datagram per message.
std::unique_ptr<Bind> NewStdBind(StdBindOptions opts = DefaultStdBindOptions());

}  // namespace sl::wg
