// The kernel-mode proxy of a relayed connection. Kernel WireGuard sees the
// remote peer at a UDP socket of ours on loopback: what WireGuard sends there
// goes into the relayed connection (relay service or TURN allocation), and
// what the connection delivers is sent from that socket to WireGuard's port.
// Redirected datagrams (a standby relay feeding the ICE endpoint) are sent
// through a raw socket with the ICE endpoint as their source, so WireGuard
// does not roam its endpoint back to the proxy. While paused (as it starts)
// the proxy holds what it reads, as the userspace one does.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "client/internal/peer/interfaces.hpp"
#include "client/internal/peer/wgiface_adapter.hpp"

namespace sl::peer {

class UDPProxy final : public Proxy {
 public:
  // wgPort: the kernel WireGuard listen port; datagrams up to interfaceMTU
  // plus the WireGuard overhead are carried.
  UDPProxy(uint16_t wgPort, int interfaceMTU);
  ~UDPProxy() override;

  Error AddRelayedConn(const Context& ctx, const IPAddrPort& endpoint, std::shared_ptr<DatagramConn> conn) override;
  IPAddrPort EndpointAddr() override;
  // Resumes delivery from the proxy's socket (a redirect ends), handing over
  // first, in order, what was held while paused.
  void Work() override;
  // Datagrams read from now on are held (at most kBindProxyHeldDatagrams),
  // not handed to WireGuard. A new proxy starts paused.
  void Pause() override;
  // Resumes delivery as if the datagrams came from endpoint, held ones first.
  void RedirectAs(const IPAddrPort& endpoint) override;
  Error CloseConn() override;
  void SetDisconnectListener(std::function<void()> fn) override;
  Error InjectPacket(std::span<const uint8_t> packet) override;

  struct Counters {
    uint64_t received = 0;    // datagrams read from the relayed connection
    uint64_t delivered = 0;   // sent to WireGuard from the proxy's socket
    uint64_t redirected = 0;  // sent to WireGuard as the redirect endpoint
    uint64_t dropped = 0;     // beyond the held bound, oversized or refused
    uint64_t sent = 0;        // WireGuard's datagrams written to the connection
    uint64_t held = 0;        // waiting now for the proxy to resume
  };
  Counters Stats() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The interface's proxy factory in kernel mode.
ProxyFactory NewUDPProxyFactory(uint16_t wgPort, int mtu);

}  // namespace sl::peer
