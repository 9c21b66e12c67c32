// The first, plain calculation of a peer's map, kept unchanged as an oracle:
// the library's calculation must give exactly what this gives, field by field
// and in the same order. Tests compare the two over generated accounts and the
// benchmark prints both times.
#include "networkmap/reference_calculate.hpp"

#include <algorithm>
#include <charconv>

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::networkmap::reference {

namespace {

const std::string kAll = "all";

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// True when any element of a is in b, so an empty a gives false. It is used to test a list of
// group IDs against the groups of the computing peer.
bool intersects(const std::vector<std::string>& a, const std::unordered_set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return b.count(x) != 0; });
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Invalid prefixes render as an empty string instead of being passed to String.
std::string prefixText(const Prefix& p) { return p.IsValid() ? p.String() : std::string(); }

bool isV4Default(const Route& r) { return r.Network.IsValid() && r.Network.Addr().Is4() && r.Network.Bits() == 0; }
bool isV6Route(const Route& r) { return r.Network.IsValid() && r.Network.Addr().Is6(); }

// Maps each peer ID to refs into c.Routes; viaGroup marks a ref reached through one of the route's
// peer groups rather than its direct Peer.
struct RefRouteIndex {
  struct Ref {
    size_t route;
    bool viaGroup;
  };
  std::unordered_map<std::string, std::vector<Ref>> byPeer;
};

// Refs are added in route order. For each route, every member of each known peer group comes
// first, then the direct Peer; unknown group IDs are skipped. A peer in two of a route's groups
// gets two refs, and routingPeerRoutes collapses them by ID.
RefRouteIndex buildIndex(const NetworkMapComponents& c) {
  RefRouteIndex idx;
  for (size_t i = 0; i < c.Routes.size(); ++i) {
    const Route& r = c.Routes[i];
    for (const auto& gid : r.PeerGroups) {
      auto g = c.Groups.find(gid);
      if (g == c.Groups.end()) continue;
      for (const auto& pid : g->second.Peers) idx.byPeer[pid].push_back({i, true});
    }
    if (!r.Peer.empty()) idx.byPeer[r.Peer].push_back({i, false});
  }
  return idx;
}

class Calculator {
 public:
  Calculator(const NetworkMapComponents& c, const Context& ctx)
      : c_(c), ctx_(ctx), now_(c.Now.IsZero() ? Time::Now() : c.Now), index_(buildIndex(c)) {
    auto it = c_.Peers.find(c_.PeerID);
    self_ = it == c_.Peers.end() ? nullptr : &it->second;
    includeIPv6_ = c_.IncludeIPv6();
    if (self_ != nullptr) features_ = PeerSupportedFirewallFeatures(self_->Meta.WtVersion);
  }

  Result<CalculatedMap> Run();

 private:
  // The peers one side of a rule resolves to, minus the computing peer. selfIncluded records
  // whether the computing peer was among them, which decides the direction of the generated rules.
  struct PeerList {
    std::vector<const Peer*> peers;
    bool selfIncluded = false;
  };

  // Searches Peers first, then RouterPeers, and returns null when the ID is in neither.
  const Peer* lookupPeer(const std::string& id) const {
    auto it = c_.Peers.find(id);
    if (it != c_.Peers.end()) return &it->second;
    auto rt = c_.RouterPeers.find(id);
    return rt == c_.RouterPeers.end() ? nullptr : &rt->second;
  }

  // A peer fails when any one of the checks lists it as failing, so an empty check list never
  // fails.
  bool postureFailed(const std::string& peerID, const std::vector<std::string>& checks) const {
    for (const auto& chk : checks) {
      auto it = c_.PostureFailedPeers.find(chk);
      if (it != c_.PostureFailedPeers.end() && it->second.count(peerID)) return true;
    }
    return false;
  }

  // "All" or a single group gives that group's list as it stands; otherwise
  // the union of the groups' peers. Points into Groups: no copies of IDs.
  std::vector<const std::string*> peersOfGroups(const std::vector<std::string>& groupIDs) const {
    std::vector<const std::string*> out;
    std::unordered_set<std::string_view> seen;
    for (const auto& gid : groupIDs) {
      auto it = c_.Groups.find(gid);
      if (it == c_.Groups.end()) continue;
      const Group& g = it->second;
      // A group named "All", or a lone group ID, short-circuits and discards whatever earlier
      // groups added. For example, [G1, All] gives exactly All's members, and an unknown lone ID
      // gives an empty list.
      if (g.Name == "All" || groupIDs.size() == 1) {
        out.clear();
        out.reserve(g.Peers.size());
        for (const auto& p : g.Peers) out.push_back(&p);
        return out;
      }
      for (const auto& p : g.Peers) {
        // seen holds views into the Groups' strings, and the first occurrence of an ID decides its
        // place in the order.
        if (seen.insert(p).second) out.push_back(&p);
      }
    }
    return out;
  }

  // Whether the computing peer can be among the peers of these groups or
  // the resource at all; cheap, so most policies are passed over at once.
  bool mayInclude(const Resource& res, const std::vector<std::string>& groups) const {
    // A resource of type peer with an ID overrides the group list entirely.
    if (res.Type == "peer" && !res.ID.empty()) return res.ID == c_.PeerID;
    return intersects(groups, peerGroups_);
  }

  // Keeps IDs found in Peers, so router-only peers drop out, and keeps only peers that pass the
  // checks, in the order of ids. The computing peer is flagged rather than listed; if it fails the
  // checks, selfIncluded stays false.
  PeerList filterPolicyPeers(const std::vector<const std::string*>& ids,
                             const std::vector<std::string>& checks) const {
    PeerList out;
    out.peers.reserve(ids.size());
    for (const std::string* id : ids) {
      auto it = c_.Peers.find(*id);
      if (it == c_.Peers.end()) continue;
      if (postureFailed(*id, checks)) continue;
      if (*id == c_.PeerID) {
        out.selfIncluded = true;
        continue;
      }
      out.peers.push_back(&it->second);
    }
    return out;
  }

  PeerList rulePeers(const Resource& res, const std::vector<std::string>& groups,
                     const std::vector<std::string>& checks) const {
    if (res.Type == "peer" && !res.ID.empty()) return filterPolicyPeers({&res.ID}, checks);
    return filterPolicyPeers(peersOfGroups(groups), checks);
  }

  void connectionResources();
  void generateFirewallRules(const PolicyRule& rule, const std::vector<const Peer*>& peers, int direction);
  void addRulesForAddress(const PolicyRule& rule, const std::string& protocol, const std::string& addr,
                          int direction);
  std::vector<FirewallRule> expandPortsAndRanges(const FirewallRule& base, const PolicyRule& rule) const;
  void sshAccess(const PolicyRule& rule);

  std::pair<std::vector<Route>, std::vector<Route>> routingPeerRoutes(const std::string& peerID) const;
  std::vector<Route> routesToSync();
  std::vector<Route> filterAndExpand(std::vector<Route> routes) const;
  std::vector<RouteFirewallRule> peerRoutesFirewallRules(const std::vector<Route>& own) const;
  std::vector<RouteFirewallRule> generateRouteFirewallRules(const Route& route, const PolicyRule& rule,
                                                            const std::vector<const Peer*>& peers) const;
  void networkResources(std::vector<Route>& routes, std::vector<RouteFirewallRule>& rfw);
  std::vector<const Peer*> rulePeersForRoute(const Policy& policy, const PolicyRule& rule,
                                             const std::unordered_set<std::string>* distribution) const;
  DNSConfig dnsConfig() const;

  const NetworkMapComponents& c_;
  const Context& ctx_;
  Time now_;
  RefRouteIndex index_;
  const Peer* self_ = nullptr;
  bool includeIPv6_ = false;
  // Taken from the computing peer's version; it decides port-range support and native SSH handling
  // in expandPortsAndRanges.
  FirewallFeatures features_;
  // IDs of every group whose members include the computing peer. It is filled at the start of Run
  // and read by mayInclude, routesToSync and dnsConfig.
  std::unordered_set<std::string> peerGroups_;

  // Connection resources.
  std::vector<const Peer*> connected_;
  std::unordered_set<std::string> connectedIDs_;
  // Dedup keys built by addRulesForAddress. A repeated key adds no rules.
  std::unordered_set<std::string> ruleKeys_;
  std::vector<FirewallRule> rules_;
  // Maps a local user name, or "*", to the user IDs allowed to log in under it.
  std::map<std::string, std::set<std::string>> authorized_;
  bool enableSSH_ = false;

  // Network resources.
  std::vector<std::string> resourceRouters_;
  // Peer IDs, each kept once in first-seen order.
  std::vector<std::string> resourceSources_;
  // Set when the computing peer is a router for the network of any enabled resource.
  bool isRoutingPeer_ = false;
};

void Calculator::connectionResources() {
  // Walks enabled policies and rules in order, so the order of rules_, connected_ and authorized_
  // follows the policy list. Rules where neither side can include the computing peer are skipped
  // before any peers are resolved.
  for (const auto& policy : c_.Policies) {
    if (!policy.Enabled) continue;
    for (const auto& rule : policy.Rules) {
      if (!rule.Enabled) continue;
      if (!mayInclude(rule.SourceResource, rule.Sources) &&
          !mayInclude(rule.DestinationResource, rule.Destinations)) {
        continue;
      }
      PeerList src = rulePeers(rule.SourceResource, rule.Sources, policy.SourcePostureChecks);
      // Destination peers are never filtered by posture checks; only the source side passes the
      // policy's checks.
      PeerList dst = rulePeers(rule.DestinationResource, rule.Destinations, {});
      // For a bidirectional rule, each side that holds the computing peer yields rules both ways.
      // For example, self among the sources gives In rules here and Out rules below for the
      // destination peers. SSH access is granted only through the destination branch.
      if (rule.Bidirectional) {
        if (src.selfIncluded) generateFirewallRules(rule, dst.peers, kDirectionIn);
        if (dst.selfIncluded) generateFirewallRules(rule, src.peers, kDirectionOut);
      }
      if (src.selfIncluded) generateFirewallRules(rule, dst.peers, kDirectionOut);
      if (dst.selfIncluded) {
        generateFirewallRules(rule, src.peers, kDirectionIn);
        sshAccess(rule);
      }
    }
  }
}

void Calculator::sshAccess(const PolicyRule& rule) {
  // For the ssh protocol, each authorized group maps its users to the listed local names, or to
  // "*" when it lists none. Groups unknown to GroupIDToUserIDs are skipped. Without groups, a
  // single AuthorizedUser goes under "*"; otherwise every allowed user ID does. SSH is enabled
  // even if no user was added.
  if (rule.Protocol == "skylace-ssh") {
    if (!rule.AuthorizedGroups.empty()) {
      for (const auto& [gid, names] : rule.AuthorizedGroups) {
        auto users = c_.GroupIDToUserIDs.find(gid);
        if (users == c_.GroupIDToUserIDs.end()) continue;
        static const std::vector<std::string> kAny{"*"};
        for (const auto& name : names.empty() ? kAny : names) {
          authorized_[name].insert(users->second.begin(), users->second.end());
        }
      }
    } else if (!rule.AuthorizedUser.empty()) {
      authorized_["*"].insert(rule.AuthorizedUser);
    } else {
      authorized_["*"].insert(c_.AllowedUserIDs.begin(), c_.AllowedUserIDs.end());
    }
    enableSSH_ = true;
    return;
  }
  // Other protocols grant access only when the rule can reach port 22 or 22022, and only if the
  // computing peer has SSH enabled. That means protocol all, or tcp with either port listed or
  // covered by a range. For example, tcp with ports ["2222"] grants nothing, and udp never does.
  bool sshPort = rule.Protocol == kAll;
  if (rule.Protocol == "tcp") {
    sshPort = contains(rule.Ports, "22") || contains(rule.Ports, "22022") ||
              std::any_of(rule.PortRanges.begin(), rule.PortRanges.end(),
                          [](const PortRange& r) { return r.Covers(22) || r.Covers(22022); });
  }
  if (sshPort && self_->SSHEnabled) {
    authorized_["*"].insert(c_.AllowedUserIDs.begin(), c_.AllowedUserIDs.end());
    enableSSH_ = true;
  }
}

void Calculator::generateFirewallRules(const PolicyRule& rule, const std::vector<const Peer*>& peers,
                                       int direction) {
  // The ssh protocol becomes plain tcp in peer firewall rules.
  const std::string protocol = rule.Protocol == "skylace-ssh" ? "tcp" : rule.Protocol;
  for (const Peer* p : peers) {
    // connected_ keeps first-seen order. A peer reached through several rules is listed once but
    // still gets entries for each rule.
    if (connectedIDs_.insert(p->ID).second) connected_.push_back(p);
    addRulesForAddress(rule, protocol, p->IP.String(), direction);
    // An IPv6 entry is added only when the peer has an IPv6 address and IPv6 is included for the
    // computing peer.
    if (p->IPv6.IsValid() && includeIPv6_) addRulesForAddress(rule, protocol, p->IPv6.String(), direction);
  }
}

void Calculator::addRulesForAddress(const PolicyRule& rule, const std::string& protocol, const std::string& addr,
                                    int direction) {
  // The dedup key joins rule ID, address, direction, protocol, action and ports. Port ranges are
  // not part of it, so a second call with the same values adds nothing.
  std::string key = rule.ID + addr + std::to_string(direction) + protocol + rule.Action + join(rule.Ports, ",");
  if (!ruleKeys_.insert(std::move(key)).second) return;
  FirewallRule base{rule.ID, addr, direction, rule.Action, protocol, "", {}};
  // With neither ports nor ranges, a single rule with an empty port is emitted.
  if (rule.Ports.empty() && rule.PortRanges.empty()) {
    rules_.push_back(std::move(base));
    return;
  }
  for (auto& r : expandPortsAndRanges(base, rule)) rules_.push_back(std::move(r));
}

std::vector<FirewallRule> Calculator::expandPortsAndRanges(const FirewallRule& base, const PolicyRule& rule) const {
  std::vector<FirewallRule> out;
  // Makes one copy of base per listed port. Ranges are used only when no ports are listed.
  for (const auto& port : rule.Ports) {
    FirewallRule r = base;
    r.Port = port;
    out.push_back(std::move(r));
  }
  if (rule.Ports.empty()) {
    for (const auto& pr : rule.PortRanges) {
      FirewallRule r = base;
      // Peers whose version lacks port-range support keep single-port ranges as plain ports and
      // lose wider ones. For example, 443-443 becomes "443" and 8000-8100 is dropped.
      if (features_.PortRanges) {
        r.PortRange_ = pr;
      } else if (pr.Start == pr.End) {
        r.Port = std::to_string(pr.Start);
      } else {
        continue;
      }
      out.push_back(std::move(r));
    }
  }
  // For ssh rules, and for tcp rules when the computing peer can run the native SSH server, a rule
  // reaching port 22 also gets a 22022 rule unless one already reaches 22022. For example, ports
  // ["22","80"] yield 22, 80 and 22022, and a supported range 20-30 adds port 22022.
  bool check = rule.Protocol == "skylace-ssh" ||
               (features_.NativeSSH && self_->SSHEnabled && self_->Meta.Flags.ServerSSHAllowed && rule.Protocol == "tcp");
  if (check) {
    auto has = [&](uint16_t port) {
      const std::string text = std::to_string(port);
      return std::any_of(out.begin(), out.end(), [&](const FirewallRule& r) {
        // A range counts only on rules without a single port and only when its end is nonzero.
        return r.Port == text || (r.Port.empty() && r.PortRange_.Covers(port) && r.PortRange_.End != 0);
      });
    };
    if (!has(22022) && has(22)) {
      FirewallRule r = base;
      r.Port = "22022";
      out.push_back(std::move(r));
    }
  }
  return out;
}

// Returns the routes served by peerID as (enabled, disabled). Group-derived routes are made
// peer-specific: R1 reached through a group becomes "R1:p2" with PeerGroups cleared, so members of
// one group don't clash. Repeats of the same resulting ID are dropped, and Peer is set to the
// serving peer's key.
std::pair<std::vector<Route>, std::vector<Route>> Calculator::routingPeerRoutes(const std::string& peerID) const {
  std::pair<std::vector<Route>, std::vector<Route>> out;
  const Peer* peer = lookupPeer(peerID);
  if (peer == nullptr) return out;
  const RefRouteIndex& idx = index_;
  auto it = idx.byPeer.find(peerID);
  if (it == idx.byPeer.end()) return out;
  std::unordered_set<std::string> seen;
  for (const auto& ref : it->second) {
    Route r = c_.Routes[ref.route];
    if (ref.viaGroup) {
      r.ID = r.ID + ":" + peerID;
      r.PeerGroups.clear();
    }
    if (!seen.insert(r.ID).second) continue;
    r.Peer = peer->Key;
    (r.Enabled ? out.first : out.second).push_back(std::move(r));
  }
  return out;
}

std::vector<Route> Calculator::routesToSync() {
  // The computing peer's own enabled routes come first. HA IDs of its own routes, enabled or
  // disabled, keep other peers' routes with the same HA ID out.
  auto [own, ownDisabled] = routingPeerRoutes(c_.PeerID);
  std::unordered_set<std::string> taken;
  for (const auto& r : own) taken.insert(r.HAUniqueID());
  for (const auto& r : ownDisabled) taken.insert(r.HAUniqueID());
  std::vector<Route> out = own;
  // Other peers contribute only enabled routes whose distribution groups include one of the
  // computing peer's groups. taken is not extended here, so two connected peers offering the same
  // HA ID both appear. Run removes expired peers from connected_ before this step.
  for (const Peer* p : connected_) {
    auto [enabled, disabled] = routingPeerRoutes(p->ID);
    (void)disabled;
    for (auto& r : enabled) {
      if (!intersects(r.Groups, peerGroups_)) continue;
      if (taken.count(r.HAUniqueID())) continue;
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<Route> Calculator::filterAndExpand(std::vector<Route> routes) const {
  std::vector<Route> out;
  out.reserve(routes.size());
  for (auto& r : routes) {
    if (!includeIPv6_) {
      if (!isV6Route(r)) out.push_back(std::move(r));
      continue;
    }
    bool v4default = isV4Default(r);
    out.push_back(r);
    if (v4default) {
      Route v6 = std::move(r);
      v6.ID += "-v6-default";
      v6.NetID += "-v6";
      v6.Network = Prefix(IPAddr::V6({}), 0);
      v6.NetworkType = kNetworkTypeIPv6;
      out.push_back(std::move(v6));
    }
  }
  return out;
}

// Collects the source peers of one rule: its source groups in order, then its peer resource. It
// skips the computing peer, repeats, IDs outside distribution when one is given, IDs not in Peers,
// and peers failing the policy's posture checks.
std::vector<const Peer*> Calculator::rulePeersForRoute(const Policy& policy, const PolicyRule& rule,
                                                       const std::unordered_set<std::string>* distribution) const {
  std::vector<const Peer*> out;
  std::unordered_set<std::string> seen;
  auto consider = [&](const std::string& id) {
    if (id == c_.PeerID || !seen.insert(id).second) return;
    if (distribution != nullptr && !distribution->count(id)) return;
    auto it = c_.Peers.find(id);
    if (it == c_.Peers.end()) return;
    if (postureFailed(id, policy.SourcePostureChecks)) return;
    out.push_back(&it->second);
  };
  for (const auto& gid : rule.Sources) {
    auto g = c_.Groups.find(gid);
    if (g == c_.Groups.end()) continue;
    for (const auto& id : g->second.Peers) consider(id);
  }
  if (rule.SourceResource.Type == "peer" && !rule.SourceResource.ID.empty()) consider(rule.SourceResource.ID);
  return out;
}

std::vector<RouteFirewallRule> Calculator::peerRoutesFirewallRules(const std::vector<Route>& own) const {
  std::vector<RouteFirewallRule> out;
  for (const auto& route : own) {
    if (!route.Enabled) continue;
    // A route without access control groups admits any source of its address family, for all
    // protocols. With IPv6 included, dynamic and IPv4 default routes get a second rule from ::/0;
    // for a default route it targets ::/0 under the "-v6-default" ID that filterAndExpand creates.
    if (route.AccessControlGroups.empty()) {
      const bool v6 = isV6Route(route);
      if (v6 && !includeIPv6_) continue;
      RouteFirewallRule base;
      base.RouteID = route.ID;
      base.Action = "accept";
      base.Protocol = kAll;
      base.Destination = prefixText(route.Network);
      base.SourceRanges = {v6 ? "::/0" : "0.0.0.0/0"};
      base.Domains = route.Domains;
      base.IsDynamic = route.IsDynamic();
      out.push_back(base);
      if (includeIPv6_ && (route.IsDynamic() || isV4Default(route))) {
        RouteFirewallRule r6 = base;
        r6.SourceRanges = {"::/0"};
        if (isV4Default(route)) {
          r6.Destination = "::/0";
          r6.RouteID += "-v6-default";
        }
        out.push_back(std::move(r6));
      }
      continue;
    }
    // With access control groups, sources are limited to peers in the route's distribution groups.
    std::unordered_set<std::string> distribution;
    for (const auto& gid : route.Groups) {
      auto g = c_.Groups.find(gid);
      if (g != c_.Groups.end()) distribution.insert(g->second.Peers.begin(), g->second.Peers.end());
    }
    // A policy is taken when any of its rules lists the access control group among its
    // destinations; then all of its enabled rules contribute. done keeps a policy naming several
    // of the route's groups from being applied twice.
    std::unordered_set<size_t> done;
    for (const auto& acg : route.AccessControlGroups) {
      for (size_t pi = 0; pi < c_.Policies.size(); ++pi) {
        const Policy& policy = c_.Policies[pi];
        if (!policy.Enabled || done.count(pi)) continue;
        bool targets = std::any_of(policy.Rules.begin(), policy.Rules.end(),
                                   [&](const PolicyRule& r) { return contains(r.Destinations, acg); });
        if (!targets) continue;
        done.insert(pi);
        for (const auto& rule : policy.Rules) {
          if (!rule.Enabled) continue;
          auto peers = rulePeersForRoute(policy, rule, &distribution);
          for (auto& r : generateRouteFirewallRules(route, rule, peers)) out.push_back(std::move(r));
        }
      }
    }
  }
  return out;
}

std::vector<RouteFirewallRule> Calculator::generateRouteFirewallRules(const Route& route, const PolicyRule& rule,
                                                                      const std::vector<const Peer*>& peers) const {
  std::vector<RouteFirewallRule> out;
  const bool v6route = isV6Route(route);
  if (v6route && !includeIPv6_) return out;
  // Every peer adds a /32 for its IPv4 address and, if it has one, a /128 for IPv6. An IPv6 route
  // uses only the /128 list.
  std::vector<std::string> v4src;
  std::vector<std::string> v6src;
  for (const Peer* p : peers) {
    v4src.push_back(p->IP.String() + "/32");
    if (p->IPv6.IsValid()) v6src.push_back(p->IPv6.String() + "/128");
  }
  std::unordered_set<std::string> seen;
  auto emit = [&](const RouteFirewallRule& base) {
    // seen is local to this call, so dedup holds only within one route and rule. The key covers
    // sources, protocol and action but not destination. An IPv6 copy with the same sources as the
    // base is therefore dropped, for example for a dynamic IPv6 route.
    const std::string key = rule.ID + join(base.SourceRanges, ",") + "0" + rule.Protocol + rule.Action;
    if (!rule.Ports.empty()) {
      for (const auto& port : rule.Ports) {
        uint16_t v = 0;
        // Ports must be whole decimal numbers that fit in 16 bits: "8080" passes, while "80a" and
        // "70000" are logged and skipped.
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        if (ec != std::errc() || ptr != port.data() + port.size()) {
          log::Errorf("failed to parse port %s for rule: %s", port, rule.ID);
          continue;
        }
        if (!seen.insert(key + port).second) continue;
        RouteFirewallRule r = base;
        r.Port = v;
        out.push_back(std::move(r));
      }
      return;
    }
    if (!rule.PortRanges.empty()) {
      for (const auto& pr : rule.PortRanges) {
        // Each range gets its own key suffix, for example "1000-2000", so duplicate ranges
        // collapse.
        if (!seen.insert(Sprintf("%s%d-%d", key, pr.Start, pr.End)).second) continue;
        RouteFirewallRule r = base;
        r.PortRange_ = pr;
        out.push_back(std::move(r));
      }
      return;
    }
    if (seen.insert(key).second) out.push_back(base);
  };
  RouteFirewallRule base;
  base.PolicyID = rule.PolicyID;
  base.RouteID = route.ID;
  base.SourceRanges = v6route ? v6src : v4src;
  base.Action = rule.Action;
  base.Protocol = rule.Protocol;
  base.Destination = prefixText(route.Network);
  base.Domains = route.Domains;
  base.IsDynamic = route.IsDynamic();
  emit(base);
  // The IPv6 copy needs at least one peer with an IPv6 address.
  if (includeIPv6_ && !v6src.empty() && (route.IsDynamic() || isV4Default(route))) {
    RouteFirewallRule r6 = base;
    r6.SourceRanges = v6src;
    if (isV4Default(route)) {
      r6.Destination = "::/0";
      r6.RouteID += "-v6-default";
    }
    emit(r6);
  }
  return out;
}

Route networkResourceToRoute(const NetworkResource& res, const Peer& router, const NetworkRouter& nr) {
  Route r;
  // The route ID is "<resource ID>:<router ID>", and networkResources recovers the resource ID as
  // the text before the first ':'. KeepRoute is always set, and metric and masquerade come from
  // the router entry. Domain resources become domain routes; others take the resource prefix and
  // its family.
  r.ID = res.ID + ":" + router.ID;
  r.AccountID = res.AccountID;
  r.Peer = router.Key;
  r.PeerID = router.ID;
  r.Metric = nr.Metric;
  r.Masquerade = nr.Masquerade;
  r.Enabled = res.Enabled;
  r.KeepRoute = true;
  r.NetID = res.Name;
  r.Description = res.Description;
  if (res.Type == "domain") {
    r.Domains = {res.Domain};
    r.NetworkType = kNetworkTypeDomain;
    r.Network = Prefix(IPAddr::V4(192, 0, 2, 0), 32);
  } else {
    r.Network = res.Prefix_;
    r.NetworkType = res.Prefix_.IsValid() && res.Prefix_.Addr().Is6() ? kNetworkTypeIPv6 : kNetworkTypeIPv4;
  }
  return r;
}

void Calculator::networkResources(std::vector<Route>& routes, std::vector<RouteFirewallRule>& rfw) {
  std::unordered_set<std::string> routersSeen;
  std::unordered_set<std::string> sourcesSeen;
  static const std::vector<size_t> kNone;
  // Resources are handled in order, skipping disabled ones. When the computing peer routes the
  // resource's network, it gets its own route if any policy applies, and it records the policies'
  // sources as peers it must know. Otherwise it gets one route per known router of the network,
  // through the first policy that admits it. routes starts empty in Run, so it ends up holding
  // only resource routes.
  for (const auto& res : c_.NetworkResources) {
    if (!res.Enabled) continue;
    auto pit = c_.ResourcePoliciesMap.find(res.ID);
    const std::vector<size_t>& policies = pit == c_.ResourcePoliciesMap.end() ? kNone : pit->second;
    auto rit = c_.RoutersMap.find(res.NetworkID);
    const std::unordered_map<std::string, NetworkRouter>* routers =
        rit == c_.RoutersMap.end() ? nullptr : &rit->second;
    // This is a value-initialized iterator when there is no router map; it is compared only after
    // routers is checked for null.
    auto selfRouter = routers ? routers->find(c_.PeerID) : decltype(routers->find(c_.PeerID)){};
    if (routers != nullptr && selfRouter != routers->end()) {
      isRoutingPeer_ = true;
      if (!policies.empty()) routes.push_back(networkResourceToRoute(res, *self_, selfRouter->second));
      for (size_t pi : policies) {
        const Policy& policy = c_.Policies[pi];
        for (const auto& rule : policy.Rules) {
          // No distribution filter applies here: every source peer of the resource's policies,
          // other than the computing peer, is recorded once, in first-seen order.
          for (const Peer* p : rulePeersForRoute(policy, rule, nullptr)) {
            if (sourcesSeen.insert(p->ID).second) resourceSources_.push_back(p->ID);
          }
        }
      }
      continue;
    }
    for (size_t pi : policies) {
      const Policy& policy = c_.Policies[pi];
      if (!policy.Enabled || policy.Rules.empty()) continue;
      bool member = false;
      // A single rule with a peer source resource decides membership by ID alone. Otherwise the
      // sources of all the policy's rules are pooled, so an "All" group among them yields all its
      // members.
      if (policy.Rules.size() == 1 && policy.Rules[0].SourceResource.Type == "peer" &&
          !policy.Rules[0].SourceResource.ID.empty()) {
        member = policy.Rules[0].SourceResource.ID == c_.PeerID;
      } else {
        std::vector<std::string> groups;
        for (const auto& rule : policy.Rules) groups.insert(groups.end(), rule.Sources.begin(), rule.Sources.end());
        for (const std::string* id : peersOfGroups(groups)) member = member || *id == c_.PeerID;
      }
      if (!member || postureFailed(c_.PeerID, policy.SourcePostureChecks)) continue;
      if (routers != nullptr) {
        for (const auto& [routerID, nr] : *routers) {
          const Peer* rp = lookupPeer(routerID);
          if (rp == nullptr) continue;
          routes.push_back(networkResourceToRoute(res, *rp, nr));
          if (routersSeen.insert(routerID).second) resourceRouters_.push_back(routerID);
        }
      }
      // Only the first policy that admits the computing peer and passes its posture checks adds
      // routes, so each resource is routed once per router.
      break;
    }
  }
  // Firewall rules for resource routes are built only when the computing peer routes at least one
  // resource.
  if (!isRoutingPeer_) return;
  for (const auto& route : routes) {
    if (route.PeerID != c_.PeerID) continue;
    const std::string resID = route.ID.substr(0, route.ID.find(':'));
    auto pit = c_.ResourcePoliciesMap.find(resID);
    if (pit == c_.ResourcePoliciesMap.end()) continue;
    // distribution collects every source of every rule of the resource's policies, unlike the
    // route-group limit in peerRoutesFirewallRules. Rules left without any source range are
    // dropped.
    std::unordered_set<std::string> distribution;
    for (size_t pi : pit->second) {
      const Policy& policy = c_.Policies[pi];
      for (const auto& rule : policy.Rules) {
        for (const std::string* id : peersOfGroups(rule.Sources)) distribution.insert(*id);
        if (rule.SourceResource.Type == "peer" && !rule.SourceResource.ID.empty()) {
          distribution.insert(rule.SourceResource.ID);
        }
      }
    }
    for (size_t pi : pit->second) {
      const Policy& policy = c_.Policies[pi];
      for (const auto& rule : policy.Rules) {
        if (!rule.Enabled) continue;
        auto peers = rulePeersForRoute(policy, rule, &distribution);
        for (auto& r : generateRouteFirewallRules(route, rule, peers)) {
          if (!r.SourceRanges.empty()) rfw.push_back(std::move(r));
        }
      }
    }
  }
}

DNSConfig Calculator::dnsConfig() const {
  DNSConfig d;
  // Membership in any disabled management group turns DNS off and leaves every other field empty.
  d.ServiceEnable = !intersects(c_.DNSSettings.DisabledManagementGroups, peerGroups_);
  if (!d.ServiceEnable) return d;
  // The account's custom zone holds all records and precedes the account zones. It is added only
  // when both a domain and records exist.
  if (!c_.CustomZoneDomain.empty() && !c_.AllDNSRecords.empty()) {
    management::CustomZone z;
    z.set_domain(c_.CustomZoneDomain);
    for (const auto& rec : c_.AllDNSRecords) *z.add_records() = rec;
    d.CustomZones.push_back(std::move(z));
  }
  d.CustomZones.insert(d.CustomZones.end(), c_.AccountZones.begin(), c_.AccountZones.end());
  for (const auto& g : c_.NameServerGroups) {
    if (!g.Enabled || !intersects(g.Groups, peerGroups_)) continue;
    // A name server group is included when it is enabled and targets one of the computing peer's
    // groups. It is left out when the computing peer is itself one of its servers, matched by IPv4
    // or IPv6 address.
    bool selfServes = std::any_of(g.NameServers.begin(), g.NameServers.end(), [&](const NameServer& ns) {
      return ns.IP == self_->IP || (self_->IPv6.IsValid() && ns.IP == self_->IPv6);
    });
    if (!selfServes) d.NameServerGroups.push_back(g);
  }
  return d;
}

// Stages run in a fixed order. Group membership comes first because later stages read peerGroups_;
// then come connection resources, expiry, routes, network resources and DNS. The context is
// checked after two stages, and cancellation returns its error.
Result<CalculatedMap> Calculator::Run() {
  CalculatedMap m;
  m.Network = c_.Network;
  // An unknown computing peer gets a map holding only the network.
  if (self_ == nullptr) return m;
  for (const auto& [gid, g] : c_.Groups) {
    if (contains(g.Peers, c_.PeerID)) peerGroups_.insert(gid);
  }

  connectionResources();
  if (Error err = ctx_.Err()) return err;

  std::vector<const Peer*> active;
  std::unordered_set<std::string> offlineIDs;
  for (const Peer* p : connected_) {
    // Peers whose login has expired move into OfflinePeers before routes are collected, so their
    // routes are not synced and they are not re-added as extra peers. Firewall rules already built
    // for them remain.
    if (c_.AccountSettings.PeerLoginExpirationEnabled && LoginExpired(*p, c_.AccountSettings.PeerLoginExpiration, now_)) {
      m.OfflinePeers.push_back(*p);
      offlineIDs.insert(p->ID);
    } else {
      active.push_back(p);
    }
  }
  connected_ = std::move(active);

  std::vector<Route> routes = routesToSync();
  // Computed again instead of reused from routesToSync; only the enabled list feeds the route
  // firewall rules.
  auto own = routingPeerRoutes(c_.PeerID).first;
  std::vector<RouteFirewallRule> routeRules = peerRoutesFirewallRules(own);
  if (Error err = ctx_.Err()) return err;

  std::vector<Route> resRoutes;
  std::vector<RouteFirewallRule> resRules;
  networkResources(resRoutes, resRules);

  std::unordered_set<std::string> have;
  for (const Peer* p : connected_) {
    have.insert(p->ID);
    m.Peers.push_back(*p);
  }
  // Extra peers needed for resources are appended after the connected peers: routers always,
  // sources only when the computing peer routes a resource. The computing peer, peers already
  // listed and expired peers are skipped.
  auto addExtra = [&](const std::string& id) {
    if (id == c_.PeerID || have.count(id) || offlineIDs.count(id)) return;
    const Peer* p = lookupPeer(id);
    if (p == nullptr) return;
    have.insert(id);
    m.Peers.push_back(*p);
  };
  for (const auto& id : resourceRouters_) addExtra(id);
  if (isRoutingPeer_) {
    for (const auto& id : resourceSources_) addExtra(id);
  }

  // Resource routes precede synced routes, and resource route rules precede peer route rules; the
  // comparison with the library checks this order.
  m.Routes = filterAndExpand(std::move(resRoutes));
  for (auto& r : filterAndExpand(std::move(routes))) m.Routes.push_back(std::move(r));
  m.RoutesFirewallRules = std::move(resRules);
  for (auto& r : routeRules) m.RoutesFirewallRules.push_back(std::move(r));
  m.DNSConfig = dnsConfig();
  m.FirewallRules = std::move(rules_);
  m.AuthorizedUsers = std::move(authorized_);
  m.EnableSSH = enableSSH_;
  return m;
}

}  // namespace

CalculatedMap Calculate(const NetworkMapComponents& c) {
  // Runs with a default context, and any error yields an empty map rather than a partial one.
  auto m = Calculator(c, Context()).Run();
  return m.ok() ? std::move(m).value() : CalculatedMap{};
}

namespace {

std::string list(const std::vector<std::string>& v) { return Sprintf("%v", v); }

// Writes one line per peer holding every compared field. An absent last login or IPv6 address
// prints as "-".
void dumpPeer(std::string& out, const char* what, const Peer& p) {
  out += Sprintf("%s %s key=%s ssh=%q label=%s user=%s sshOn=%t exp=%t last=%s ip=%s ip6=%s ver=%s caps=%v "
                 "srvssh=%t noip6=%t emb=%t\n",
                 what, p.ID, p.Key, p.SSHKey, p.DNSLabel, p.UserID, p.SSHEnabled, p.LoginExpirationEnabled,
                 p.LastLogin ? p.LastLogin->String() : std::string("-"), p.IP.String(),
                 p.IPv6.IsValid() ? p.IPv6.String() : std::string("-"), p.Meta.WtVersion, p.Meta.Capabilities,
                 p.Meta.Flags.ServerSSHAllowed, p.Meta.Flags.DisableIPv6, p.Proxy.Embedded);
}

}  // namespace

// Renders a map as text, one line per item in a fixed section order, so two maps can be compared
// as strings. AuthorizedUsers is a std::map of sets, so names and user IDs print sorted.
std::string Dump(const CalculatedMap& m) {
  std::string out;
  out += Sprintf("network %s %s %s %s %d\n", m.Network.Identifier, m.Network.Net.IsValid() ? m.Network.Net.String() : "",
                 m.Network.NetV6.IsValid() ? m.Network.NetV6.String() : "", m.Network.Dns, m.Network.Serial);
  for (const auto& p : m.Peers) dumpPeer(out, "peer", p);
  for (const auto& p : m.OfflinePeers) dumpPeer(out, "offline", p);
  for (const auto& r : m.Routes) {
    out += Sprintf("route %s acct=%s net=%s desc=%s pfx=%s dom=%s keep=%t peer=%s peerID=%s pg=%s type=%d masq=%t "
                   "metric=%d on=%t groups=%s acg=%s skip=%t\n",
                   r.ID, r.AccountID, r.NetID, r.Description, r.Network.IsValid() ? r.Network.String() : "",
                   list(r.Domains), r.KeepRoute, r.Peer, r.PeerID, list(r.PeerGroups), r.NetworkType, r.Masquerade,
                   r.Metric, r.Enabled, list(r.Groups), list(r.AccessControlGroups), r.SkipAutoApply);
  }
  out += Sprintf("dns %t\n", m.DNSConfig.ServiceEnable);
  for (const auto& g : m.DNSConfig.NameServerGroups) {
    out += Sprintf("nsgroup %s groups=%s primary=%t domains=%s on=%t search=%t", g.ID, list(g.Groups), g.Primary,
                   list(g.Domains), g.Enabled, g.SearchDomainsEnabled);
    for (const auto& ns : g.NameServers) out += Sprintf(" %s/%d/%d", ns.IP.String(), ns.NSType, ns.Port);
    out += "\n";
  }
  for (const auto& z : m.DNSConfig.CustomZones) out += "zone " + z.ShortDebugString() + "\n";
  for (const auto& r : m.FirewallRules) {
    out += Sprintf("rule %s %s %d %s %s %s %d-%d\n", r.PolicyID, r.PeerIP, r.Direction, r.Action, r.Protocol, r.Port,
                   r.PortRange_.Start, r.PortRange_.End);
  }
  for (const auto& r : m.RoutesFirewallRules) {
    out += Sprintf("routerule %s %s src=%s %s dst=%s %s %d %d-%d dom=%s dyn=%t\n", r.PolicyID, r.RouteID,
                   list(r.SourceRanges), r.Action, r.Destination, r.Protocol, r.Port, r.PortRange_.Start,
                   r.PortRange_.End, list(r.Domains), r.IsDynamic);
  }
  for (const auto& [name, users] : m.AuthorizedUsers) {
    out += "ssh " + name;
    for (const auto& u : users) out += " " + u;
    out += "\n";
  }
  out += Sprintf("sshEnabled %t\n", m.EnableSSH);
  return out;
}

}  // namespace sl::networkmap::reference
