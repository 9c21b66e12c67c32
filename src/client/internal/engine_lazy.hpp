// The engine's lazy-connection wiring: the WireGuard interface and its
// shared bind as the lazy connection manager sees them, and the DNS
// server's peer activator, which wakes idle peers whose addresses a query is
// about to hand out.
#pragma once

#include <memory>

#include "client/internal/components.hpp"
#include "client/internal/conn_mgr.hpp"
#include "core/context.hpp"

namespace sl::iface {
class WGIface;
}
namespace sl::ice {
class ICEBind;
}
namespace sl::peer {
class Status;
}
namespace sl::dns {
class PeerActivator;
}

namespace sl::internal {

struct EngineLazyDeps {
  Context ctx;                           // the engine's
  iface::WGIface* wgInterface = nullptr;  // outlives the connection manager
  ice::ICEBind* iceBind = nullptr;        // null without the userspace bind
  std::shared_ptr<PeerStore> store;
  std::weak_ptr<RouteManager> routeManager;
};

LazyConnManagerFactory NewEngineLazyConnManagerFactory(EngineLazyDeps deps);

// For each address, the peer the recorder knows by it that is not
// Connected is woken; then waits (checking every 50 ms) until one of them is
// Connected or ctx ends.
std::shared_ptr<dns::PeerActivator> NewDNSPeerActivator(std::weak_ptr<ConnMgr> connMgr,
                                                        std::shared_ptr<peer::Status> recorder);

}  // namespace sl::internal
