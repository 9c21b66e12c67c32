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

#include "client/internal/routemanager/route.hpp"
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
namespace sl::firewall {
class Manager;
}

namespace sl::internal {

// A route from management, converted for the route manager.
using Route = routemanager::Route;
// High-availability group id → the routes of the group.
using HAMap = routemanager::HAMap;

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

// One client network as a user sees it (for selecting routes).
struct ClientNetwork {
  std::string NetID;
  std::string Network;  // the group's network text
  bool Selected = false;
  std::vector<std::string> Peers;  // routing peers' keys
  std::string ActivePeer;          // the routing peer carrying it now; empty for none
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

  // The firewall, for serving routes; null when there is none.
  virtual Error SetFirewall(std::shared_ptr<firewall::Manager>) { return Error(); }
  // A peer's WireGuard entry was re-created: add the allowed IPs it owns again.
  virtual Error ReconcilePeerAllowedIPs(const std::string&) { return Error(); }
  // The user's route selection, by NetID.
  virtual Error SelectRoutes(const std::vector<std::string>&, bool) { return NewError("route selection is not supported"); }
  virtual Error DeselectRoutes(const std::vector<std::string>&) { return NewError("route selection is not supported"); }
  virtual void SelectAllRoutes() {}
  virtual void DeselectAllRoutes() {}
  virtual HAMap GetClientRoutes() const { return {}; }
  virtual HAMap GetSelectedClientRoutes() const { return {}; }
  virtual HAMap GetActiveClientRoutes() const { return {}; }
  virtual std::vector<ClientNetwork> ClientNetworks() const { return {}; }
};

class FirewallManager {
 public:
  virtual ~FirewallManager() = default;
  // Refreshes the local-address snapshot; false when the backend keeps none.
  virtual bool UpdateLocalIPs(Error& err) = 0;
  virtual Error SetLegacyManagement(bool legacy) = 0;
  // Restores the system's rules.
  virtual Error Close() = 0;
  // The level of the firewall's own log (the userspace filter's).
  virtual void SetLogLevel(log::Level) {}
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

class FirewallNotBuiltYet final : public FirewallManager {
 public:
  FirewallNotBuiltYet() { log::Warnf("firewall is not built yet: the mesh's access rules are not enforced"); }
  bool UpdateLocalIPs(Error&) override { return false; }
  Error SetLegacyManagement(bool) override { return Error(); }
  Error Close() override { return Error(); }
};

}  // namespace sl::internal
