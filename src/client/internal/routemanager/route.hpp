// A route from management as the route manager sees it, and the values
// derived from it: the network text, the high-availability group id and the
// exit-node test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/netip.hpp"

namespace sl::routemanager {

inline constexpr int64_t kNetworkInvalid = 0;
inline constexpr int64_t kNetworkIPv4 = 1;
inline constexpr int64_t kNetworkIPv6 = 2;
inline constexpr int64_t kNetworkDomain = 3;

inline constexpr int64_t kMinMetric = 1;
inline constexpr int64_t kMaxMetric = 9999;
inline constexpr size_t kMaxNetIDChar = 40;

// "Invalid", "IPv4", "IPv6", "Domain".
std::string NetworkTypeString(int64_t t);

// One route offered by one routing peer.
struct Route {
  std::string ID;  // the part before the first ":" is the resource id
  std::string AccountID;
  std::string PublicID;
  std::optional<Prefix> Network;     // masked; absent for a domain route
  std::vector<std::string> Domains;  // lower-cased
  bool KeepRoute = false;
  std::string NetID;
  std::string Description;
  std::string Peer;  // routing peer's WireGuard public key
  std::string PeerID;
  std::vector<std::string> PeerGroups;
  int64_t NetworkType = kNetworkInvalid;
  bool Masquerade = false;
  int64_t Metric = 0;
  bool Enabled = false;
  std::vector<std::string> Groups;
  std::vector<std::string> AccessControlGroups;
  bool SkipAutoApply = false;

  friend bool operator==(const Route&, const Route&) = default;

  bool IsDomainRoute() const { return !Domains.empty(); }
  // The domain list in readable form, else the prefix text.
  std::string NetString() const;
  // NetID "|" network text.
  std::string HAUniqueID() const;
  // Exactly 0.0.0.0/0 or ::/0.
  bool IsExitNode() const;
  // The part of ID before the first ":".
  std::string ResourceID() const;
};

// High-availability group id → the group's routes, one per routing peer.
using HAMap = std::map<std::string, std::vector<Route>>;

// The NetID part of a group id: the text before the last "|".
std::string NetIDOfHAUniqueID(const std::string& haID);
// The domains joined by ", ".
std::string DomainsString(const std::vector<std::string>& domains);

}  // namespace sl::routemanager
