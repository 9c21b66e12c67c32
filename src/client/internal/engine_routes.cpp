/*
 * Builds the engine's route manager on thin views of the WireGuard interface and the DNS server,
 * and feeds the DNS server the manager's client routes. NewEngineRouteManager copies the relevant
 * config and adds a relay URL source only for an EngineRelayManager. It passes lambdas that reach
 * the relay manager and peer store through weak pointers, so the route manager keeps neither
 * alive. SetDNSRouteSources gives the DNS server two callbacks that flatten the selected and the
 * active route maps on each call, and yield empty lists once the route manager is gone.
 */
#include "client/internal/engine_routes.hpp"

#include "client/internal/routemanager/manager.hpp"
#include "statemanager/manager.hpp"
#include "client/status/status.hpp"
#include "dns/server.hpp"
#include "iface/netstack/netstack.hpp"
#include "iface/wgiface.hpp"
#include "client/internal/engine_relay.hpp"

namespace sl::internal {

namespace {

// The interface as the route manager sees it.
class RouteIface final : public routemanager::WGIface {
 public:
  explicit RouteIface(iface::WGIface* w) : w_(w) {}
  iface::Address Address() const override { return w_->GetAddress(); }
  std::string Name() const override { return w_->Name(); }
  Error AddAllowedIP(const std::string& peerKey, const Prefix& prefix) override {
    return w_->AddAllowedIP(peerKey, prefix);
  }
  Error RemoveAllowedIP(const std::string& peerKey, const Prefix& prefix) override {
    return w_->RemoveAllowedIP(peerKey, prefix);
  }
  // The interface is looked up by name on every call, so the result follows the system's current
  // state.
  Result<systemops::Interface> ToInterface() override { return systemops::InterfaceByName(w_->Name()); }
  bool IsUserspaceBind() const override { return w_->IsUserspaceBind(); }
  iface::netstack::Net* GetNet() override { return w_->GetNet(); }

 private:
  iface::WGIface* w_;
};

// The DNS server as the domain-route handlers see it.
class RouteDNS final : public routemanager::DNSServer {
 public:
  explicit RouteDNS(std::shared_ptr<dns::DefaultServer> s) : s_(std::move(s)) {}
  void RegisterHandler(const std::vector<std::string>& domains, std::shared_ptr<dns::Handler> handler,
                       int priority) override {
    s_->RegisterHandler(domains, std::move(handler), priority);
  }
  void DeregisterHandler(const std::vector<std::string>& domains, int priority) override {
    s_->DeregisterHandler(domains, priority);
  }
  void BeginBatch() override { s_->BeginBatch(); }
  void EndBatch() override { s_->EndBatch(); }

 private:
  std::shared_ptr<dns::DefaultServer> s_;
};

// Flattens the HA groups into one list; a route without a Network keeps the default Network and is
// marked by IsDomainRoute instead. Example: two groups of two routes each give four entries, in
// map order.
std::vector<dns::ClientRoute> DNSRoutesOf(const HAMap& routes) {
  std::vector<dns::ClientRoute> out;
  for (const auto& [_, group] : routes) {
    for (const auto& r : group) {
      dns::ClientRoute c;
      if (r.Network) c.Network = *r.Network;
      c.IsDomainRoute = r.IsDomainRoute();
      c.PeerKey = r.Peer;
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace

std::shared_ptr<RouteManager> NewEngineRouteManager(const EngineRouteDeps& d) {
  routemanager::ManagerConfig rc;
  rc.ctx = d.ctx;
  // The route manager gets the public key derived from the private key, as text.
  rc.publicKey = d.config->WgPrivateKey.PublicKey().String();
  rc.dnsRouteInterval = d.config->DNSRouteInterval;
  rc.wgInterface = std::make_shared<RouteIface>(d.wgInterface);
  rc.statusRecorder = d.statusRecorder;
  // Only the engine's own relay manager exposes server URLs; for any other implementation
  // relayURLs stays unset.
  if (dynamic_cast<EngineRelayManager*>(d.relayManager.get())) {
    std::weak_ptr<RelayManager> weakRelay = d.relayManager;
    rc.relayURLs = [weakRelay]() -> std::vector<std::string> {
      auto r = weakRelay.lock();
      auto* e = r ? dynamic_cast<EngineRelayManager*>(r.get()) : nullptr;
      return e ? e->manager()->ServerURLs() : std::vector<std::string>{};
    };
  }
  if (d.stateManager) rc.stateManager = *d.stateManager;
  // Without a DNS server no view is made, and domain routes have nowhere to register.
  if (d.dnsServer) rc.dnsServer = std::make_shared<RouteDNS>(d.dnsServer);
  std::weak_ptr<PeerStore> store = d.peerStore;
  // A peer's overlay address: the IPv4 host prefix among its allowed IPs.
  rc.peerAddr = [store](const std::string& key) -> std::optional<IPAddr> {
    auto s = store.lock();
    auto conn = s ? s->PeerConn(key) : nullptr;
    // An unknown peer, or a store that is already gone, gives no address.
    if (!conn) return std::nullopt;
    const auto& ips = conn->Config().WgConfig.AllowedIps;
    for (const auto& p : ips) {
      if (p.Addr().Is4() && p.Bits() == 32) return p.Addr();
    }
    if (!ips.empty()) return ips.front().Addr();
    return std::nullopt;
  };
  rc.disableClientRoutes = d.config->DisableClientRoutes;
  rc.disableServerRoutes = d.config->DisableServerRoutes;
  return routemanager::DefaultManager::NewManager(std::move(rc));
}

// Both callbacks compute their lists on every call instead of caching them, so they follow route
// changes.
void SetDNSRouteSources(dns::DefaultServer& dnsServer, std::weak_ptr<RouteManager> routeManager) {
  dnsServer.SetRouteSources(
      [routeManager] {
        auto rm = routeManager.lock();
        return rm ? DNSRoutesOf(rm->GetSelectedClientRoutes()) : std::vector<dns::ClientRoute>{};
      },
      [routeManager] {
        auto rm = routeManager.lock();
        return rm ? DNSRoutesOf(rm->GetActiveClientRoutes()) : std::vector<dns::ClientRoute>{};
      });
}

}  // namespace sl::internal
