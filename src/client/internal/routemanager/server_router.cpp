/*
 * Serves this peer's routes to other peers. UpdateRoutes compares the wanted routes with those
 * already applied and removes any that changed or were dropped. It then turns firewall routing off
 * when nothing remains, or on when something does, and adds the new routes as NAT rules and
 * status-recorder entries. One mutex covers routes_ and routingEnabled_. CleanUp removes every
 * applied route, disables routing and clears the recorder's local routes.
 */
#include "client/internal/routemanager/server_router.hpp"

#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"
#include "firewall/manager/manager.hpp"

namespace sl::routemanager {

namespace {

firewall::RouterPair PairOf(const Route& r) {
  firewall::RouterPair p;
  p.id = r.ID;
  const bool v6 = r.Network && r.Network->Addr().Is6();
  p.source.prefix = Prefix(v6 ? IPAddr::V6({}) : IPAddr::V4(0, 0, 0, 0), 0);
  if (r.Network) p.destination.prefix = *r.Network;
  p.masquerade = r.Masquerade;
  p.dynamic = r.IsDomainRoute();
  return p;
}

}  // namespace

ServerRouter::ServerRouter(const Context& ctx, std::shared_ptr<firewall::Manager> fw,
                           std::shared_ptr<peer::Status> recorder)
    : ctx_(ctx), fw_(std::move(fw)), recorder_(std::move(recorder)) {}

bool ServerRouter::RoutingEnabled() const {
  std::lock_guard lk(mu_);
  return routingEnabled_;
}

Error ServerRouter::AddRoute(const Route& r) {
  // Routes without a prefix get no NAT rule but are still recorded.
  if (r.Network) {
    if (Error err = fw_->AddNatRule(PairOf(r))) return Errorf("add nat rule for %s: %w", r.NetString(), err);
  }
  if (recorder_) recorder_->AddLocalPeerStateRoute(r.NetString(), r.ResourceID());
  return Error();
}

Error ServerRouter::RemoveRoute(const Route& r) {
  if (r.Network) {
    if (Error err = fw_->RemoveNatRule(PairOf(r))) return Errorf("remove nat rule for %s: %w", r.NetString(), err);
  }
  if (recorder_) recorder_->RemoveLocalPeerStateRoute(r.NetString());
  return Error();
}

Error ServerRouter::UpdateRoutes(const std::map<std::string, Route>& routes, bool) {
  std::lock_guard lk(mu_);
  if (ctx_.Done()) {
    log::Infof("not updating server routes as context is closed");
    return ctx_.Err();
  }
  std::vector<Error> errs;
  for (auto it = routes_.begin(); it != routes_.end();) {
    auto n = routes.find(it->first);
    if (n != routes.end() && n->second == it->second) {
      ++it;
      continue;
    }
    // A route whose ID disappeared or whose contents changed is removed here, and a changed one is
    // re-added below, because only IDs missing from routes_ get added.
    if (Error err = RemoveRoute(it->second)) errs.push_back(err);
    it = routes_.erase(it);
  }
  if (routes.empty()) {
    if (routingEnabled_) {
      if (Error err = fw_->DisableRouting()) errs.push_back(Errorf("disable routing: %w", err));
      routingEnabled_ = false;
    }
    return CombineErrors(errs);
  }
  // If routing cannot be enabled, no route is added and routes_ holds only the unchanged ones, so
  // the next update tries again.
  if (!routingEnabled_) {
    if (Error err = fw_->EnableRouting()) {
      errs.push_back(Errorf("enable routing: %w", err));
      return CombineErrors(errs);
    }
    routingEnabled_ = true;
    log::Infof("serving %d route(s) for other peers", static_cast<int>(routes.size()));
  }
  for (const auto& [id, r] : routes) {
    if (routes_.count(id)) continue;
    if (Error err = AddRoute(r)) {
      errs.push_back(err);
      continue;
    }
    // Only routes added successfully are remembered, so a failed one is attempted again on the
    // next update.
    routes_[id] = r;
  }
  return CombineErrors(errs);
}

void ServerRouter::CleanUp() {
  std::lock_guard lk(mu_);
  for (const auto& [_, r] : routes_) {
    if (Error err = RemoveRoute(r)) log::Errorf("failed to remove server route %s: %v", r.NetString(), err);
  }
  routes_.clear();
  if (routingEnabled_) {
    if (Error err = fw_->DisableRouting()) log::Errorf("failed to disable routing: %v", err);
    routingEnabled_ = false;
  }
  if (recorder_) recorder_->CleanLocalPeerStateRoutes();
}

}  // namespace sl::routemanager
