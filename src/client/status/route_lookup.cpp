/*
 * Keeps three tables behind one mutex: exact resolved addresses in a map, and this peer's and
 * remote peers' prefixes in vectors kept longest prefix first. Add and Remove work on the masked
 * form of a prefix, and Add updates an existing entry in place. Lookup tries the exact map first,
 * then the local table, then the remote table, and stops at the first match.
 */
#include "client/status/route_lookup.hpp"

#include <algorithm>


namespace sl::peer {

bool RouteIDLookup::Add(Table& t, const std::string& resourceID, const Prefix& raw) {
  // Add and Remove both compare the masked form, so a route added and later removed through
  // different prefix texts that mask alike still matches the same entry.
  const Prefix route = raw.Masked();
  for (auto& [p, id] : t) {
    if (p == route) {
      id = resourceID;
      return true;
    }
  }
  // Insert after every prefix at least as long, so equal lengths keep their
  // insertion order and the list stays longest first.
  auto at = std::find_if(t.begin(), t.end(), [&](const auto& e) { return e.first.Bits() < route.Bits(); });
  t.emplace(at, route, resourceID);
  return false;
}

void RouteIDLookup::Remove(Table& t, const Prefix& raw) {
  const Prefix route = raw.Masked();
  std::erase_if(t, [&](const auto& e) { return e.first == route; });
}

bool RouteIDLookup::AddLocalRouteID(const std::string& resourceID, const Prefix& route) {
  std::lock_guard<std::mutex> lk(mu_);
  return Add(local_, resourceID, route);
}

void RouteIDLookup::RemoveLocalRouteID(const Prefix& route) {
  std::lock_guard<std::mutex> lk(mu_);
  Remove(local_, route);
}

bool RouteIDLookup::AddRemoteRouteID(const std::string& resourceID, const Prefix& route) {
  std::lock_guard<std::mutex> lk(mu_);
  return Add(remote_, resourceID, route);
}

void RouteIDLookup::RemoveRemoteRouteID(const Prefix& route) {
  std::lock_guard<std::mutex> lk(mu_);
  Remove(remote_, route);
}

void RouteIDLookup::ClearLocalRoutes() {
  std::lock_guard<std::mutex> lk(mu_);
  local_.clear();
}

void RouteIDLookup::AddResolvedIP(const std::string& resourceID, const IPAddr& ip) {
  std::lock_guard<std::mutex> lk(mu_);
  resolved_[ip.Unmap()] = resourceID;
}

void RouteIDLookup::RemoveResolvedIP(const IPAddr& ip) {
  std::lock_guard<std::mutex> lk(mu_);
  resolved_.erase(ip.Unmap());
}

RouteMatch RouteIDLookup::Lookup(const IPAddr& addr) const {
  const IPAddr ip = addr.Unmap();
  std::lock_guard<std::mutex> lk(mu_);
  // An exact resolved address wins over any prefix and is never reported as an exit node.
  if (auto it = resolved_.find(ip); it != resolved_.end()) {
    return RouteMatch{it->second, false, true};
  }
  for (const Table* t : {&local_, &remote_}) {
    for (const auto& [p, id] : *t) {
      if (p.Contains(ip)) return RouteMatch{id, p.Bits() == 0, true};
    }
  }
  return {};
}

}  // namespace sl::peer
