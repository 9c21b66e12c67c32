// The userspace proxy of a relayed connection: WireGuard sees the remote peer
// at a fake loopback address whose datagrams the userspace bind sends through
// the relayed connection; datagrams read from the connection enter WireGuard
// through the bind as if they came from that address. While paused (as it
// starts) it holds what it reads, so that nothing the remote sends before
// WireGuard knows the peer is lost.
//
// WireGuard's send path only queues for the connection: each proxy has a
// bounded send queue (full: the datagram is dropped, WireGuard recovers
// losses) and a writer thread of its own, so a slow or stalled relay delays
// nobody but the peers behind it. A connection whose Write itself only
// queues for a writer of its own (WriteNeverWaits) is written directly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "client/internal/peer/interfaces.hpp"
#include "client/internal/peer/wgiface_adapter.hpp"

namespace sl::ice {
class ICEBind;
}

namespace sl::peer {

// Room above the interface MTU for the WireGuard header and padding.
inline constexpr int kBindProxyMTUOverhead = 220;
// Datagrams a paused proxy keeps for WireGuard (the depth of WireGuard's own
// queue of packets waiting for a session); later ones are dropped.
inline constexpr size_t kBindProxyHeldDatagrams = 128;
// Datagrams queued for a proxy's writer; more are dropped.
inline constexpr size_t kBindProxySendQueue = 1024;

// Hands out the fake addresses (127.1.0.0/16) of the proxies of one bind, so
// that two proxies never stand in for each other.
class FakeIPPool {
 public:
  // Prefers the address that mirrors the low half of hint (100.64.3.7 ->
  // 127.1.3.7); any free one otherwise.
  Result<IPAddr> Acquire(const IPAddr& hint);
  void Release(const IPAddr& ip);
  size_t InUse() const;

 private:
  mutable std::mutex mu_;
  std::set<uint16_t> used_;
  uint32_t next_ = 1;
};

class BindProxy final : public Proxy {
 public:
  // bind must outlive the proxy's relayed connection (until CloseConn).
  BindProxy(::sl::ice::ICEBind* bind, int interfaceMTU, std::shared_ptr<FakeIPPool> pool);
  ~BindProxy() override;

  Error AddRelayedConn(const Context& ctx, const IPAddrPort& endpoint, std::shared_ptr<DatagramConn> conn) override;
  IPAddrPort EndpointAddr() override;
  // Resumes delivery as the proxy's own address (a redirect ends), handing
  // over first, in order, what was held while paused.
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
    uint64_t received = 0;   // datagrams read from the relayed connection
    uint64_t delivered = 0;  // handed to WireGuard
    uint64_t dropped = 0;    // beyond the held bound, oversized, or not taken by the bind
    uint64_t held = 0;       // waiting now for the proxy to resume
    uint64_t sent = 0;       // written to the relayed connection
    uint64_t sendDropped = 0;  // from WireGuard, dropped: the send queue was full or the write failed
    uint64_t queued = 0;     // waiting now for the writer
  };
  Counters Stats() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The interface's proxy factory in the userspace modes: proxies over bind,
// their datagrams up to mtu + kBindProxyMTUOverhead bytes.
ProxyFactory NewBindProxyFactory(::sl::ice::ICEBind* bind, int mtu);

}  // namespace sl::peer
