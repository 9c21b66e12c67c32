// What the route manager's pieces share: the route handler contract (one
// handler per installed HA group), the two reference counters, the
// WireGuard interface and DNS server as the handlers see them, and the
// static handler for prefix routes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/routemanager/refcounter/allowed_ips.hpp"
#include "client/internal/routemanager/refcounter/counter.hpp"
#include "client/internal/routemanager/route.hpp"
#include "client/internal/routemanager/systemops/systemops.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace sl::dns {
class Handler;
}
namespace sl::iface::netstack {
class Net;
}

namespace sl::routemanager {

// System routes per prefix: the first reference adds the route through the
// interface, the last removes it.
using RouteRefCounter = refcounter::Counter<Prefix, refcounter::Empty, refcounter::Empty>;
using AllowedIPsRefCounter = refcounter::AllowedIPsCounter;

class RouteHandler {
 public:
  virtual ~RouteHandler() = default;
  virtual Error AddRoute(const Context& ctx) = 0;
  virtual Error RemoveRoute() = 0;
  virtual Error AddAllowedIPs(const std::string& peerKey) = 0;
  virtual Error RemoveAllowedIPs() = 0;
  // The group's network text.
  virtual std::string String() const = 0;
};

// The WireGuard interface as the route manager sees it.
class WGIface : public systemops::WGIface {
 public:
  // "peer not found" and "allowed IP not found" failures of RemoveAllowedIP
  // are expected when a peer went away first.
  virtual Error AddAllowedIP(const std::string& peerKey, const Prefix& prefix) = 0;
  virtual Error RemoveAllowedIP(const std::string& peerKey, const Prefix& prefix) = 0;
  // The operating-system interface (index, name); looked up on first use.
  virtual Result<systemops::Interface> ToInterface() = 0;
  virtual bool IsUserspaceBind() const = 0;
  // The in-process stack in netstack mode, else null.
  virtual iface::netstack::Net* GetNet() = 0;
};

// The DNS server as domain-route handlers use it.
class DNSServer {
 public:
  virtual ~DNSServer() = default;
  virtual void RegisterHandler(const std::vector<std::string>& domains, std::shared_ptr<dns::Handler> handler,
                               int priority) = 0;
  virtual void DeregisterHandler(const std::vector<std::string>& domains, int priority) = 0;
  virtual void BeginBatch() = 0;
  virtual void EndBatch() = 0;
};

// A peer's overlay address by its key; nullopt when unknown.
using PeerAddrLookup = std::function<std::optional<IPAddr>(const std::string& peerKey)>;

// ErrRouteNotAllowed for an address that a domain answer must never route:
// another peer's overlay address (anything inside the overlay networks),
// loopback, unspecified, link-local or multicast.
Error ValidateResolvedPrefix(const Prefix& prefix, const iface::Address& overlay);

// The host prefix of an address (/32, also for an IPv4-mapped one; /128).
Prefix HostPrefixOf(const IPAddr& ip);

// The handler of a prefix route: its system route and its allowed IP.
class StaticRoute final : public RouteHandler {
 public:
  StaticRoute(Route route, std::shared_ptr<RouteRefCounter> routes, std::shared_ptr<AllowedIPsRefCounter> allowed);
  Error AddRoute(const Context& ctx) override;
  Error RemoveRoute() override;
  Error AddAllowedIPs(const std::string& peerKey) override;
  Error RemoveAllowedIPs() override;
  std::string String() const override { return route_.NetString(); }

 private:
  Route route_;
  std::shared_ptr<RouteRefCounter> routes_;
  std::shared_ptr<AllowedIPsRefCounter> allowed_;
  std::mutex mu_;
  std::string currentPeer_;
};

}  // namespace sl::routemanager
