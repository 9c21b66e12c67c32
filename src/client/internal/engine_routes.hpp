// The engine's route manager: built on views of the engine's interface, DNS
// server and peer store, and the route sources the DNS server asks it for.
#pragma once

#include <memory>

#include "client/internal/components.hpp"
#include "client/internal/conn_mgr.hpp"
#include "client/internal/engine_config.hpp"
#include "core/context.hpp"

namespace sl::dns {
class DefaultServer;
}
namespace sl::iface {
class WGIface;
}
namespace sl::peer {
class Status;
}
namespace sl::statemanager {
class Manager;
}

namespace sl::internal {

struct EngineRouteDeps {
  Context ctx;  // the engine's
  const EngineConfig* config = nullptr;
  iface::WGIface* wgInterface = nullptr;  // outlives the route manager's Stop
  std::shared_ptr<peer::Status> statusRecorder;
  std::shared_ptr<RelayManager> relayManager;
  std::shared_ptr<statemanager::Manager> stateManager;
  std::shared_ptr<dns::DefaultServer> dnsServer;  // null: domain routes register nowhere
  std::shared_ptr<PeerStore> peerStore;
};

std::shared_ptr<RouteManager> NewEngineRouteManager(const EngineRouteDeps& d);

// The DNS server weighs its upstreams against the selected and active client
// routes.
void SetDNSRouteSources(dns::DefaultServer& dnsServer, std::weak_ptr<RouteManager> routeManager);

}  // namespace sl::internal
