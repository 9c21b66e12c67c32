// Attributes addresses to the resources (routes) that carry them: exact
// resolved addresses first, then this peer's own routes, then routes through
// remote peers, each list longest prefix first.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/netip.hpp"

namespace sl::peer {

struct RouteMatch {
  std::string ResourceID;  // empty when nothing matched
  bool IsExitNode = false;  // the match was a /0 route
  bool Found = false;
};

class RouteIDLookup {
 public:
  // The Add operations return true when the prefix was already listed and
  // only its resource id was replaced.
  bool AddLocalRouteID(const std::string& resourceID, const Prefix& route);
  void RemoveLocalRouteID(const Prefix& route);
  void ClearLocalRoutes();
  bool AddRemoteRouteID(const std::string& resourceID, const Prefix& route);
  void RemoveRemoteRouteID(const Prefix& route);
  void AddResolvedIP(const std::string& resourceID, const IPAddr& ip);
  void RemoveResolvedIP(const IPAddr& ip);

  // A mapped IPv4 address is looked up as IPv4.
  RouteMatch Lookup(const IPAddr& ip) const;

 private:
  using Table = std::vector<std::pair<Prefix, std::string>>;
  // Whether an existing entry was updated rather than a new one added.
  static bool Add(Table& t, const std::string& resourceID, const Prefix& route);
  static void Remove(Table& t, const Prefix& route);

  mutable std::mutex mu_;
  std::map<IPAddr, std::string> resolved_;
  Table local_;
  Table remote_;
};

}  // namespace sl::peer
