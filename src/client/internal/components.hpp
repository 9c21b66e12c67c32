// The engine's view of subsystems that other parts of the project build.
// Each has a small interface here; where the real component has not been
// built yet the engine holds a placeholder whose name says so, and which
// never claims to do the work.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/netip.hpp"
#include "dns/config.hpp"
#include "core/result.hpp"

namespace sl::dns {
struct ServerDomains;
}

namespace management {
class NetworkMap;
}

namespace sl::internal {

// A route from management, converted for the route manager.
struct Route {
  std::string ID;
  std::optional<Prefix> Network;     // masked; absent for a domain route
  std::vector<std::string> Domains;  // lower-cased
  std::string NetID;
  int64_t NetworkType = 0;
  std::string Peer;
  int64_t Metric = 0;
  bool Masquerade = false;
  bool KeepRoute = false;
  bool SkipAutoApply = false;
  friend bool operator==(const Route&, const Route&) = default;
};
// High-availability group id → the routes of the group.
using HAMap = std::map<std::string, std::vector<Route>>;

class DNSServer {
 public:
  virtual ~DNSServer() = default;
  virtual Error Initialize() = 0;
  virtual Error UpdateDNSServer(uint64_t serial, const dns::Config& config) = 0;
  // Refreshes the cache of the mesh's own service names (signal, relay,
  // STUN/TURN and flow hosts).
  virtual Error UpdateServerConfig(const dns::ServerDomains&) { return Error(); }
  virtual void Stop() = 0;
};

class RouteManager {
 public:
  virtual ~RouteManager() = default;
  virtual Error Init() = 0;
  virtual void SetDnsForwarderPort(uint16_t port) = 0;
  // Splits routes into the ones this peer serves and the client routes by
  // HA group.
  virtual std::pair<std::vector<Route>, HAMap> ClassifyRoutes(const std::vector<Route>& routes) = 0;
  virtual Error UpdateRoutes(uint64_t serial, const std::vector<Route>& serverRoutes, const HAMap& clientRoutes,
                             bool useNewDNSRoute) = 0;
  virtual void Stop() = 0;
};

class FirewallManager {
 public:
  virtual ~FirewallManager() = default;
  // Refreshes the local-address snapshot; false when the backend keeps none.
  virtual bool UpdateLocalIPs(Error& err) = 0;
  virtual Error SetLegacyManagement(bool legacy) = 0;
  // Restores the system's rules.
  virtual Error Close() = 0;
};

class ACLManager {
 public:
  virtual ~ACLManager() = default;
  virtual void ApplyFiltering(const management::NetworkMap& networkMap, bool dnsRouteFeatureFlag) = 0;
};

class RelayManager {
 public:
  virtual ~RelayManager() = default;
  virtual Error UpdateToken(const std::string& payload, const std::string& signature) = 0;
  virtual void UpdateServerURLs(const std::vector<std::string>& urls) = 0;
  virtual Error Serve() = 0;
  virtual void Close() = 0;
};

// ---- placeholders until the real components land

class DNSServerNotBuiltYet final : public DNSServer {
 public:
  Error Initialize() override {
    log::Warnf("DNS server is not built yet: the mesh's names are not answered on this peer");
    return Error();
  }
  Error UpdateDNSServer(uint64_t, const dns::Config&) override { return Error(); }
  void Stop() override {}
};

class RouteManagerNotBuiltYet final : public RouteManager {
 public:
  Error Init() override {
    log::Warnf("route manager is not built yet: routes from management are not installed");
    return Error();
  }
  void SetDnsForwarderPort(uint16_t) override {}
  std::pair<std::vector<Route>, HAMap> ClassifyRoutes(const std::vector<Route>&) override { return {}; }
  Error UpdateRoutes(uint64_t, const std::vector<Route>&, const HAMap&, bool) override { return Error(); }
  void Stop() override {}
};

class FirewallNotBuiltYet final : public FirewallManager {
 public:
  FirewallNotBuiltYet() { log::Warnf("firewall is not built yet: the mesh's access rules are not enforced"); }
  bool UpdateLocalIPs(Error&) override { return false; }
  Error SetLegacyManagement(bool) override { return Error(); }
  Error Close() override { return Error(); }
};

}  // namespace sl::internal
