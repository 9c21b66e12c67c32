// DefaultManager: turns the routes of each network map into working paths.
// It splits them into server routes (this peer serves them) and client routes
// (reached through other peers) grouped into high-availability groups,
// applies the user's and management's selection (above all of exit nodes),
// installs one route handler and one watcher per selected group, and keeps
// system routes and WireGuard allowed IPs consistent through two reference
// counters. The selection survives restarts ("routeselector_state").
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/components.hpp"
#include "client/internal/routemanager/client/watcher.hpp"
#include "client/internal/routemanager/dnsinterceptor/interceptor.hpp"
#include "client/internal/routemanager/dynamic/route.hpp"
#include "client/internal/routemanager/handler.hpp"
#include "client/internal/routemanager/routeselector.hpp"
#include "client/internal/routemanager/server_router.hpp"
#include "statemanager/manager.hpp"
#include "client/status/status.hpp"
#include "core/context.hpp"

namespace sl::routemanager {

struct ManagerConfig {
  Context ctx;
  std::string publicKey;  // Base64
  Duration dnsRouteInterval = std::chrono::seconds(60);
  std::shared_ptr<WGIface> wgInterface;
  std::shared_ptr<peer::Status> statusRecorder;
  // The relay manager's server URLs.
  std::function<std::vector<std::string>()> relayURLs;
  statemanager::Manager stateManager;
  std::shared_ptr<DNSServer> dnsServer;  // may be null
  PeerAddrLookup peerAddr;               // the peer store's overlay addresses
  bool disableClientRoutes = false;
  bool disableServerRoutes = false;

  // Seams (defaults: the real system, the system resolver, a DNS client
  // over the host's sockets or the in-process stack).
  std::shared_ptr<systemops::Ops> sysOps;
  dynamic::Resolver resolver;
  dnsinterceptor::Exchanger exchange;
  std::function<Result<std::vector<IPAddr>>(const std::string& host)> hostResolver;
  std::string clientVersion = "development";
};

class DefaultManager final : public internal::RouteManager, public std::enable_shared_from_this<DefaultManager> {
 public:
  static std::shared_ptr<DefaultManager> NewManager(ManagerConfig cfg);
  ~DefaultManager() override;

  Error Init() override;
  Error SetFirewall(std::shared_ptr<firewall::Manager> fw) override;
  void SetDnsForwarderPort(uint16_t port) override;
  std::pair<std::vector<Route>, HAMap> ClassifyRoutes(const std::vector<Route>& routes) override;
  Error UpdateRoutes(uint64_t serial, const std::vector<Route>& serverRoutes, const HAMap& clientRoutes,
                     bool useNewDNSRoute) override;
  void Stop() override;

  void TriggerSelection(const HAMap& routes);
  Error SelectRoutes(const std::vector<std::string>& ids, bool append) override;
  Error DeselectRoutes(const std::vector<std::string>& ids) override;
  void SelectAllRoutes() override;
  void DeselectAllRoutes() override;
  RouteSelector& GetRouteSelector() { return selector_; }

  HAMap GetClientRoutes() const override;
  HAMap GetSelectedClientRoutes() const override;
  HAMap GetActiveClientRoutes() const override;
  std::map<std::string, std::vector<Route>> GetClientRoutesWithNetID() const;
  std::vector<std::string> CurrentRouteRange() const;
  std::vector<internal::ClientNetwork> ClientNetworks() const override;
  Error ReconcilePeerAllowedIPs(const std::string& peerKey) override;

  // For inspection.
  std::shared_ptr<RouteRefCounter> RouteCounter() const { return routeRefCounter_; }
  std::shared_ptr<AllowedIPsRefCounter> AllowedIPsCounter() const { return allowedIPsRefCounter_; }
  std::vector<std::string> ActiveGroups() const;
  std::string ChosenPeer(const std::string& haID) const;

 private:
  explicit DefaultManager(ManagerConfig cfg);
  bool RoutingManaged() const;
  void UpdateSelectorFromManagement(const HAMap& routes);
  std::vector<std::string> NetIDs(const HAMap& routes) const;
  std::vector<std::string> WithV6Partners(const std::vector<std::string>& ids, const HAMap& routes) const;
  void StopStaleWatchersLocked(const HAMap& filtered);
  Error UpdateSystemRoutesLocked(const HAMap& filtered);
  void UpdateClientNetworksLocked(uint64_t serial, const HAMap& filtered);
  std::shared_ptr<RouteHandler> NewHandlerLocked(const Route& first);
  void PersistSelector();
  dnsinterceptor::Exchanger DefaultExchanger();

  // The operating-system interface, looked up on first use.
  struct IfaceCache {
    std::mutex mu;
    std::weak_ptr<WGIface> wg;
    std::optional<systemops::Interface> value;
    Result<systemops::Interface> Get();
  };

  ManagerConfig cfg_;
  Context ctx_;
  CancelFunc stop_;
  std::shared_ptr<systemops::Ops> sysOps_;
  std::shared_ptr<RouteRefCounter> routeRefCounter_;
  std::shared_ptr<AllowedIPsRefCounter> allowedIPsRefCounter_;
  std::shared_ptr<std::atomic<uint16_t>> dnsForwarderPort_ = std::make_shared<std::atomic<uint16_t>>(5353);
  RouteSelector selector_;

  mutable std::mutex mux_;
  std::map<std::string, std::shared_ptr<client::Watcher>> clientNetworks_;
  std::map<std::string, std::shared_ptr<RouteHandler>> activeRoutes_;
  HAMap clientRoutes_;
  bool useNewDNSRoute_ = false;
  std::shared_ptr<firewall::Manager> firewall_;
  std::shared_ptr<ServerRouter> serverRouter_;

  std::shared_ptr<IfaceCache> osInterface_;

  struct ExchangeRuntime;
  std::mutex exchangeMu_;
  std::shared_ptr<ExchangeRuntime> exchangeRuntime_;
};

}  // namespace sl::routemanager
