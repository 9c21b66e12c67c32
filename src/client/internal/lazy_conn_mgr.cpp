// The connection manager's lazy connection manager: lazyconn's Manager seen
// through the LazyConnManager interface.
#include "client/internal/conn_mgr.hpp"
#include "client/internal/lazyconn/manager.hpp"

namespace sl::internal {

namespace {

// Forwards each LazyConnManager call unchanged to the lazyconn::Manager it owns. The only
// exception is the HA map, which is reshaped first.
class LazyManagerAdapter final : public LazyConnManager {
 public:
  explicit LazyManagerAdapter(lazyconn::ManagerOptions opts) : m_(std::move(opts)) {}

  void Start(const Context& ctx) override { m_.Start(ctx); }
  bool IsSupported(const std::string& agentVersion) const override { return lazyconn::IsSupported(agentVersion); }
  Result<bool> AddPeer(const LazyPeerConfig& peer) override { return m_.AddPeer(peer); }
  void RemovePeer(const std::string& key) override { m_.RemovePeer(key); }
  bool ActivatePeer(const std::string& key) override { return m_.ActivatePeer(key); }
  void DeactivatePeer(const std::string& connID) override { m_.DeactivatePeer(connID); }
  std::vector<std::string> ExcludePeer(const std::vector<LazyPeerConfig>& peers) override {
    return m_.ExcludePeer(peers);
  }
  // Keeps each HA group's id and reduces its routes to the list of their peers. A peer listed by
  // several routes appears once per route.
  void UpdateRouteHAMap(const HAMap& haMap) override {
    lazyconn::HAGroups groups;
    for (const auto& [id, routes] : haMap) {
      auto& peers = groups[id];
      for (const auto& r : routes) peers.push_back(r.Peer);
    }
    m_.UpdateRouteHAMap(groups);
  }

 private:
  lazyconn::Manager m_;
};

}  // namespace

// deps is captured by value. Each call builds a new manager with the given inactivity threshold,
// which may be absent.
LazyConnManagerFactory NewLazyConnManagerFactory(LazyConnDeps deps) {
  return [deps = std::move(deps)](std::optional<Duration> threshold) -> std::shared_ptr<LazyConnManager> {
    lazyconn::ManagerOptions o;
    o.InactivityThreshold = threshold;
    o.ReconcileAllowedIPs = deps.reconcileRoutedIPs;
    o.EngineCtx = deps.engineCtx;
    o.Store = deps.store;
    o.Iface = deps.iface;
    return std::make_shared<LazyManagerAdapter>(std::move(o));
  };
}

}  // namespace sl::internal
