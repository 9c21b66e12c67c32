/*
 * Adapts the engine's WireGuard interface and ICE bind to the interfaces the lazy connection
 * manager expects, builds that manager's factory, and supplies the DNS server's peer activator.
 * LazyIface forwards its calls to the WGIface and wraps the bind in BindEndpoints only when one
 * exists. Route reconciliation and the activator reach the route manager and connection manager
 * through weak pointers, so neither object is kept alive by them. The activator first wakes the
 * non-Connected peers behind a query's addresses, then polls until one of them is Connected or the
 * query's context ends.
 */
#include "client/internal/engine_lazy.hpp"

#include "client/status/status.hpp"
#include "dns/local/resolver.hpp"
#include "ice/ice_bind.hpp"
#include "iface/wgiface.hpp"

namespace sl::internal {

namespace {

class BindEndpoints final : public lazyconn::EndpointManager {
 public:
  explicit BindEndpoints(ice::ICEBind* b) : b_(b) {}
  void SetEndpoint(const IPAddr& fakeIP, Writer w) override { b_->SetEndpoint(fakeIP, std::move(w)); }
  void RemoveEndpoint(const IPAddr& fakeIP) override { b_->RemoveEndpoint(fakeIP); }

 private:
  ice::ICEBind* b_;
};

class LazyIface final : public lazyconn::WGIface {
 public:
  // bind_ is null when b is null, so GetBind returns null without the userspace bind; the wrapper
  // is owned here, while b itself is not.
  LazyIface(iface::WGIface* w, ice::ICEBind* b) : w_(w), bind_(b ? std::make_unique<BindEndpoints>(b) : nullptr) {}
  bool IsUserspaceBind() const override { return w_->IsUserspaceBind(); }
  lazyconn::EndpointManager* GetBind() override { return bind_.get(); }
  Error UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                   const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& psk) override {
    return w_->UpdatePeer(peerKey, allowedIps, keepAlive, endpoint, psk);
  }
  Error RemovePeer(const std::string& peerKey) override { return w_->RemovePeer(peerKey); }
  std::optional<std::map<std::string, Time>> LastActivities() override { return w_->LastActivities(); }
  // Network and IPv6Network read the interface's current address on every call, not a copy taken
  // at construction.
  Prefix Network() const override { return w_->GetAddress().Network; }
  std::optional<Prefix> IPv6Network() const override { return w_->GetAddress().IPv6Net; }
  int MTU() const override { return w_->MTU(); }

 private:
  iface::WGIface* w_;
  std::unique_ptr<BindEndpoints> bind_;
};

class DNSPeerActivator final : public dns::PeerActivator {
 public:
  DNSPeerActivator(std::weak_ptr<ConnMgr> cm, std::shared_ptr<peer::Status> rec)
      : cm_(std::move(cm)), rec_(std::move(rec)) {}

  void ActivatePeers(const Context& ctx, const std::vector<IPAddr>& ips) override {
    auto cm = cm_.lock();
    // With the connection manager gone or no recorder, nothing is woken and the call returns at
    // once.
    if (!cm || !rec_) return;
    std::vector<std::string> woken;
    for (const auto& ip : ips) {
      // Unmap gives an IPv4-mapped IPv6 address its IPv4 form, so the lookup uses the plain IPv4
      // text.
      const std::string text = ip.Unmap().String();
      auto st = rec_->PeerStateByIP(text);
      if (!st || st->ConnStatus == peer::ConnStatus::Connected) continue;
      auto conn = cm->Store()->PeerConn(st->PubKey);
      if (!conn) continue;
      // The connection belongs to the engine, not to this query.
      cm->ActivatePeer(cm->EngineContext(), conn);
      woken.push_back(text);
    }
    if (woken.empty()) return;
    // Dropping the strong reference before the wait keeps this query from holding the connection
    // manager alive while it sleeps.
    cm.reset();
    for (;;) {
      for (const auto& ip : woken) {
        auto st = rec_->PeerStateByIP(ip);
        // One woken peer reaching Connected is enough; the others are not waited for.
        if (st && st->ConnStatus == peer::ConnStatus::Connected) return;
      }
      // WaitFor returning true means ctx has ended; otherwise the states are checked again after
      // 50 ms.
      if (ctx.WaitFor(std::chrono::milliseconds(50))) return;
    }
  }

 private:
  std::weak_ptr<ConnMgr> cm_;
  std::shared_ptr<peer::Status> rec_;
};

}  // namespace

LazyConnManagerFactory NewEngineLazyConnManagerFactory(EngineLazyDeps deps) {
  LazyConnDeps ld;
  ld.engineCtx = deps.ctx;
  ld.store = deps.store;
  ld.iface = std::make_shared<LazyIface>(deps.wgInterface, deps.iceBind);
  std::weak_ptr<RouteManager> rm = deps.routeManager;
  // If the route manager is already gone, reconciliation reports no error instead of failing.
  ld.reconcileRoutedIPs = [rm](const std::string& key) -> Error {
    auto m = rm.lock();
    return m ? m->ReconcilePeerAllowedIPs(key) : Error();
  };
  return NewLazyConnManagerFactory(std::move(ld));
}

std::shared_ptr<dns::PeerActivator> NewDNSPeerActivator(std::weak_ptr<ConnMgr> connMgr,
                                                        std::shared_ptr<peer::Status> recorder) {
  return std::make_shared<DNSPeerActivator>(std::move(connMgr), std::move(recorder));
}

}  // namespace sl::internal
