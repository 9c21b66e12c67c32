// The ACL manager: turns the firewall rules of each network map into rules
// of the firewall backend and keeps the backend in step with each new map.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/error.hpp"
#include "firewall/manager/manager.hpp"

namespace management {
class NetworkMap;
}

namespace sl::acl {

extern const Error ErrSourceRangesEmpty;  // "sources range is empty"
extern const Error ErrNoRuleReturned;     // "backend returned no rule"

class DefaultManager {
 public:
  using RulePairs = std::map<firewall::RuleID, std::vector<std::shared_ptr<firewall::Rule>>>;

  // firewall may be null: then every map is skipped.
  explicit DefaultManager(std::shared_ptr<firewall::Manager> firewall);

  // Applies the map's peer and route firewall rules. Never fails: errors are
  // logged and make the next call re-apply even an unchanged map.
  void ApplyFiltering(const management::NetworkMap& networkMap, bool dnsRouteFeatureFlag);

  // For tests and diagnostics.
  RulePairs PeerRulesPairs() const;
  std::map<firewall::RuleID, std::shared_ptr<firewall::Rule>> RouteRules() const;
  bool HasAppliedConfig() const;

 private:
  Error ApplyPeerACLs(const management::NetworkMap& networkMap);
  Error ApplyRouteACLs(const management::NetworkMap& networkMap, bool dnsRouteFeatureFlag);

  std::shared_ptr<firewall::Manager> firewall_;
  mutable std::mutex mu_;
  RulePairs peerRulesPairs_;
  std::map<firewall::RuleID, std::shared_ptr<firewall::Rule>> routeRules_;
  uint64_t previousConfigHash_ = 0;
  bool hasAppliedConfig_ = false;
};

// The 64-bit structural hash of a map's firewall configuration: rule lists
// count as sets, an absent list equals an empty one, zero fields add
// nothing.
uint64_t HashFirewallConfig(const management::NetworkMap& networkMap, bool dnsRouteFeatureFlag);

}  // namespace sl::acl
