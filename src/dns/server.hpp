// DefaultServer: the peer's DNS server. Owns the handler chain, the local
// records resolver, the infrastructure-name cache, the upstream resolvers
// built from each configuration, the service the queries arrive through and
// the host manager that points the host at it.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dns/config.hpp"
#include "dns/handler_chain.hpp"
#include "dns/hostmanager.hpp"
#include "dns/local/resolver.hpp"
#include "dns/mgmt/cache.hpp"
#include "dns/service.hpp"
#include "dns/tasks.hpp"
#include "dns/upstream.hpp"
#include "peerstatus/recorder.hpp"
#include "statemanager/manager.hpp"

namespace sl::dns {

class Runtime;

struct ServerOptions {
  // Null: no interface (the listener uses the loopback candidates).
  std::shared_ptr<WGIface> iface;
  // "ip:port" to listen on instead of choosing.
  std::string customAddress;
  std::shared_ptr<peer::StatusRecorder> statusRecorder;
  statemanager::Manager stateManager;
  bool disableSys = false;
  HostManagerFactory hostManagerFactory;
  // Registers the host manager's shutdown record with the state manager.
  std::function<void(statemanager::Manager&)> registerShutdownState;
  // Defaults: exchanges over the host's sockets; getaddrinfo.
  std::shared_ptr<UpstreamClient> upstreamClient;
  HostResolver hostResolver;
  // Candidates and ports of the listener (the custom address overrides).
  ListenerOptions listener;
  UpstreamOptions upstream;
  Duration healthInterval = std::chrono::seconds(10);
};

// SL_DNS_HEALTH_WARNING_DELAY, default 60 s.
Duration HealthWarningDelay();

class DefaultServer : public std::enable_shared_from_this<DefaultServer> {
 public:
  static Result<std::shared_ptr<DefaultServer>> NewDefaultServer(const Context& ctx, ServerOptions opts);
  ~DefaultServer();
  DefaultServer(const DefaultServer&) = delete;
  DefaultServer& operator=(const DefaultServer&) = delete;

  Error Initialize();
  Error UpdateDNSServer(uint64_t serial, const Config& config);
  void UpdateServerConfig(const ServerDomains& domains);
  Error PopulateManagementDomain(const std::string& mgmtURL);

  void RegisterHandler(const std::vector<std::string>& domains, std::shared_ptr<Handler> handler, int priority);
  void DeregisterHandler(const std::vector<std::string>& domains, int priority);
  void BeginBatch();
  void EndBatch();
  void CancelBatch();

  // Output DNAT of TCP port 53 when the listener sits behind a forwarder.
  void SetFirewall(std::function<Error(const IPAddr&, uint16_t, uint16_t)> addDNAT,
                   std::function<Error(const IPAddr&, uint16_t, uint16_t)> removeDNAT);
  void SetRouteSources(std::function<std::vector<ClientRoute>()> selected,
                       std::function<std::vector<ClientRoute>()> active);
  void SetPeerActivator(std::shared_ptr<PeerActivator> activator);

  std::vector<std::string> SearchDomains() const;
  void Stop();

  // The address the service answers on (what the host is told).
  IPAddrPort ServiceAddr() const;
  HandlerChain& Chain() { return chain_; }
  HostDNSConfig CurrentConfig() const;
  std::shared_ptr<MgmtCacheResolver> MgmtCache() const { return mgmtCache_; }
  // Runs the health projection once (the refresher does so every interval).
  void RefreshHealth();

 private:
  struct MuxUpdate {
    std::string domain;
    std::shared_ptr<Handler> handler;
    int priority = 0;
  };
  struct GroupProj {
    std::optional<SteadyTime> unhealthySince;
    bool everHealthy = false;
    bool warningActive = false;
    bool holdLogged = false;
  };

  DefaultServer(const Context& ctx, ServerOptions opts);

  void EnableDNSLocked();
  void DisableDNSLocked();
  Result<std::vector<MuxUpdate>> BuildUpstreamHandlersLocked(const Config& c);
  std::vector<IPAddrPort> FilterNameServersLocked(const NameServerGroup& g) const;
  void ApplyHostConfigLocked();
  void RegisterFallbackLocked();
  void RemoveFallbackLocked();
  bool CreateHostManagerLocked(std::string_view errPrefix);
  void HealthLoop();
  void WakeHealth();
  bool ReachedOutsideMesh(const IPAddrPort& server, const std::vector<ClientRoute>& selected) const;
  bool RoutedThroughActive(const IPAddrPort& server, const std::vector<ClientRoute>& active) const;
  std::optional<std::string> RoutePeer(const IPAddr& ip) const;

  Context ctx_;
  CancelFunc ctxCancel_;
  ServerOptions opts_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<UpstreamClient> client_;
  HandlerChain chain_;
  std::shared_ptr<LocalResolver> localResolver_;
  std::shared_ptr<MgmtCacheResolver> mgmtCache_;
  std::shared_ptr<Service> service_;
  TaskGroup tasks_;

  mutable std::mutex mux_;
  std::vector<MuxUpdate> dnsMuxHandlers_;
  std::shared_ptr<HostManager> hostManager_;
  bool hostManagerReal_ = false;
  bool initialized_ = false;
  uint64_t updateSerial_ = 0;
  std::optional<uint64_t> previousConfigHash_;
  HostDNSConfig currentConfig_;
  std::optional<uint64_t> currentConfigHash_;
  std::map<std::string, int> extraDomains_;
  bool batchMode_ = false;
  std::shared_ptr<UpstreamResolver> fallbackHandler_;
  std::function<std::vector<ClientRoute>()> selectedRoutes_;
  std::function<std::vector<ClientRoute>()> activeRoutes_;
  std::vector<NameServerGroup> nsGroups_;

  std::mutex healthMu_;
  std::condition_variable healthCv_;
  bool healthWake_ = false;
  bool healthStarted_ = false;
  std::map<std::string, GroupProj> projections_;
  bool stopped_ = false;
};

}  // namespace sl::dns
