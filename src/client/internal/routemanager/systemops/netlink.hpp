// Routes and policy rules over rtnetlink (libmnl, through the interface
// library's one request path). Kernel answers come back as ErrnoOf errors;
// the callers decide which of them count as success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/routemanager/systemops/nexthop.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::systemops {

inline constexpr int kMainTable = 254;

struct RuleSpec {
  std::string description;
  int priority = 0;
  std::optional<uint32_t> mark;  // fwmark match (full mask)
  int table = kMainTable;
  int family = 0;  // AF_INET or AF_INET6
  bool invert = false;
  std::optional<uint32_t> suppressPrefixLen;
};

// Adds with NLM_F_EXCL: an identical rule answers EEXIST instead of piling
// up a duplicate.
Error RuleAdd(const RuleSpec& r);
Error RuleDel(const RuleSpec& r);

// A unicast route to prefix through nh in table. An IPv6 gateway with a zone
// and no interface takes the interface named by the zone.
Error RouteAdd(const Prefix& prefix, const Nexthop& nh, int table);
Error RouteDel(const Prefix& prefix, const Nexthop& nh, int table);
Error UnreachableAdd(const Prefix& prefix, int table);
Error UnreachableDel(const Prefix& prefix, int table);

// One route of a table as listed.
struct ListedRoute {
  std::optional<Prefix> dst;  // absent for a default route as listed
  std::optional<IPAddr> gateway;
  std::optional<IPAddr> src;
  int oif = 0;
  int table = 0;
  uint8_t type = 0;
  uint8_t scope = 0;
  uint8_t tos = 0;
  uint8_t protocol = 0;
  std::optional<uint32_t> priority;
  int family = 0;
  std::string String() const;
};
Result<std::vector<ListedRoute>> RouteList(int table, int family);
// Deletes one route as listed.
Error RouteDelListed(const ListedRoute& r);

// The kernel's route lookup for one address.
struct RouteLookup {
  int oif = 0;
  std::optional<std::vector<uint8_t>> gateway;   // raw bytes as the kernel gave them
  std::optional<std::vector<uint8_t>> prefsrc;
};
Result<RouteLookup> RouteGet(const IPAddr& dst);

}  // namespace sl::systemops
