/*
 * Shared helpers for route handlers, and the handler of plain prefix routes. StaticRoute holds one
 * system-route reference and, while a peer is chosen, one allowed-IP reference for that peer on
 * the route's single network.
 */
#include "client/internal/routemanager/handler.hpp"

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::routemanager {

Prefix HostPrefixOf(const IPAddr& ip) {
  IPAddr a = ip.Unmap();
  return Prefix(a, a.BitLen());
}

// The address is unmapped before any check, so a mapped loopback or overlay address is refused
// too. An empty Error means the prefix may be routed.
Error ValidateResolvedPrefix(const Prefix& prefix, const iface::Address& overlay) {
  IPAddr a = prefix.Addr().Unmap();
  if (!a.IsValid() || a.IsUnspecified() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast()) {
    return systemops::ErrRouteNotAllowed;
  }
  // Each overlay network is checked only when it is set. With no IPv6 overlay, IPv6 answers are
  // limited only by the address-class checks.
  if (overlay.Network.IsValid() && overlay.Network.Contains(a)) return systemops::ErrRouteNotAllowed;
  if (overlay.IPv6Net && overlay.IPv6Net->Contains(a)) return systemops::ErrRouteNotAllowed;
  return Error();
}

StaticRoute::StaticRoute(Route route, std::shared_ptr<RouteRefCounter> routes,
                         std::shared_ptr<AllowedIPsRefCounter> allowed)
    : route_(std::move(route)), routes_(std::move(routes)), allowed_(std::move(allowed)) {}

Error StaticRoute::AddRoute(const Context&) {
  if (!route_.Network) return NewError("route has no network");
  auto [_, err] = routes_->Increment(*route_.Network, refcounter::Empty{});
  return err;
}

// A route without a network took nothing in AddRoute, so removing it succeeds without doing
// anything.
Error StaticRoute::RemoveRoute() {
  if (!route_.Network) return Error();
  auto [_, err] = routes_->Decrement(*route_.Network);
  return err;
}

Error StaticRoute::AddAllowedIPs(const std::string& peerKey) {
  if (!route_.Network) return NewError("route has no network");
  std::lock_guard lk(mu_);
  auto ref = allowed_->Increment(*route_.Network, peerKey);
  if (!ref) return ref.error();
  // When another peer already owns the prefix in the counter, the reference is still taken, but
  // failover between peers is reported as disabled.
  if (ref->Total > 1 && !ref->ActivePeer.empty() && ref->ActivePeer != peerKey) {
    log::Warnf("Prefix [%s] is already routed by peer [%s]. HA routing disabled", *route_.Network, ref->ActivePeer);
  }
  currentPeer_ = peerKey;
  return Error();
}

Error StaticRoute::RemoveAllowedIPs() {
  if (!route_.Network) return Error();
  std::lock_guard lk(mu_);
  // With no recorded peer nothing is released, so a repeated RemoveAllowedIPs does not decrement
  // twice. On failure currentPeer_ is kept, so a later call can retry.
  if (currentPeer_.empty()) return Error();
  auto ref = allowed_->Decrement(*route_.Network, currentPeer_);
  if (!ref) return Errorf("remove allowed IP %s: %w", *route_.Network, ref.error());
  currentPeer_.clear();
  return Error();
}

}  // namespace sl::routemanager
