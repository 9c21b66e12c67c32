/*
 * Turns each network map's firewall rules into firewall-backend rules and keeps the backend in
 * step as maps change. ApplyFiltering hashes the map's firewall part and returns early when it
 * equals the last fully applied hash. Otherwise it runs ApplyPeerACLs, then ApplyRouteACLs, then
 * Flush. ApplyPeerACLs groups peer rules by everything except their sources and address family,
 * installs deny groups before accept groups, and deletes stale rules. ApplyRouteACLs re-adds every
 * route rule and deletes the old ones that are gone. All applied-rule state sits behind mu_, and
 * any failure clears hasAppliedConfig_, so the next call re-applies even an identical map.
 */
#include "client/acl/manager.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <set>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/netip.hpp"
#include "management/proto/management.pb.h"

namespace sl::acl {

// ApplyRouteACLs matches this error with Is and skips the rule with a debug log, so a route rule
// without source ranges never counts as a failure.
const Error ErrSourceRangesEmpty = NewError("sources range is empty");
// Returned when the backend reports success but hands back a null rule; the caller treats it like
// any other add failure.
const Error ErrNoRuleReturned = NewError("backend returned no rule");

namespace {

using firewall::Action;
using firewall::Network;
using firewall::Port;
using firewall::Rule;
using firewall::RuleID;

// Old management servers still fill the deprecated peer address.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
const std::string& PeerIP(const management::FirewallRule& r) { return r.peerip(); }
// Only ApplyPeerACLs calls this, to build the allow-all fallback rules for servers that send no
// rules and no empty flag.
void SetPeerIP(management::FirewallRule& r, const std::string& ip) { r.set_peerip(ip); }
#pragma GCC diagnostic pop

// ---- configuration hash

uint64_t Mix(uint64_t h, uint64_t v) {
  // Folds v into h and then scrambles the bits with shifts and a multiply, so the argument order
  // matters: Mix(Mix(h, a), b) and Mix(Mix(h, b), a) generally differ.
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 31;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 29;
  return h;
}

// Folds in each byte with an xor and a multiply, then mixes in the length.
uint64_t HashBytes(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return Mix(h, s.size());
}

// A record's hash: each non-zero field mixed in with its index.
class Hasher {
 public:
  // A zero value is skipped entirely, so an unset protobuf field and an explicit zero hash alike.
  // The index goes in before the value, so the same value in two different fields gives different
  // hashes.
  void Field(uint64_t index, uint64_t v) {
    if (v == 0) return;
    h_ = Mix(Mix(h_, index), v);
    any_ = true;
  }
  void Str(uint64_t index, std::string_view s) {
    if (!s.empty()) Field(index, HashBytes(s));
  }
  // Order and repetition do not matter: a list counts as the set of its
  // elements.
  void Set(uint64_t index, std::vector<uint64_t> elems) {
    // An empty list adds nothing, so an absent list and an empty one hash the same.
    if (elems.empty()) return;
    // Sorting and de-duplicating the by-value copy leaves the caller's vector untouched. For
    // example, {3,1,3} and {1,3} both fold 1 and then 3 from the same fixed seed.
    std::sort(elems.begin(), elems.end());
    elems.erase(std::unique(elems.begin(), elems.end()), elems.end());
    uint64_t s = 0x5e7;
    for (uint64_t e : elems) s = Mix(s, e);
    Field(index, s);
  }
  // Zero for a record whose fields are all zero, so that it adds nothing
  // where it is nested.
  uint64_t Sum() const { return any_ ? h_ : 0; }

 private:
  // h_ starts from a fixed seed. any_ records whether any field was non-zero, which Sum uses.
  uint64_t h_ = 0x84222325cbf29ce4ULL;
  bool any_ = false;
};

// Only the selected branch of the oneof counts, and a range hashes as a nested record under index
// 2. A range of 0..0 has a nested Sum of 0, so it hashes like no port info at all.
uint64_t HashPortInfo(const management::PortInfo& p) {
  Hasher h;
  if (p.portSelection_case() == management::PortInfo::kPort) h.Field(1, p.port());
  if (p.portSelection_case() == management::PortInfo::kRange) {
    Hasher r;
    r.Field(1, p.range().start());
    r.Field(2, p.range().end());
    h.Field(2, r.Sum());
  }
  return h.Sum();
}

// Hashes each raw string. Passed to Hasher::Set, this makes prefix and domain lists compare as
// sets.
template <class List>
std::vector<uint64_t> StringHashes(const List& l) {
  std::vector<uint64_t> out;
  for (const auto& s : l) out.push_back(HashBytes(s));
  return out;
}

// Covers every field that GroupPeerRules and ApplyPeerGroup read, plus customprotocol, so a change
// to any of them changes the configuration hash.
uint64_t HashPeerRule(const management::FirewallRule& r) {
  Hasher h;
  h.Str(1, PeerIP(r));
  h.Field(2, static_cast<uint64_t>(r.direction()));
  h.Field(3, static_cast<uint64_t>(r.action()));
  h.Field(4, static_cast<uint64_t>(r.protocol()));
  h.Str(5, r.port());
  if (r.has_portinfo()) h.Field(6, HashPortInfo(r.portinfo()));
  h.Str(7, r.policyid());
  h.Field(8, r.customprotocol());
  h.Set(9, StringHashes(r.sourceprefixes()));
  return h.Sum();
}

// Covers every field that ApplyRouteACL and RouteDestination read, plus customprotocol and
// routeid. A non-dynamic rule adds 0 under index 6, which means nothing is mixed in.
uint64_t HashRouteRule(const management::RouteFirewallRule& r) {
  Hasher h;
  h.Set(1, StringHashes(r.sourceranges()));
  h.Field(2, static_cast<uint64_t>(r.action()));
  h.Str(3, r.destination());
  h.Field(4, static_cast<uint64_t>(r.protocol()));
  if (r.has_portinfo()) h.Field(5, HashPortInfo(r.portinfo()));
  h.Field(6, r.isdynamic() ? 1 : 0);
  h.Set(7, StringHashes(r.domains()));
  h.Field(8, r.customprotocol());
  h.Str(9, r.policyid());
  h.Str(10, r.routeid());
  return h.Sum();
}

// ---- peer rules

struct PeerRuleGroup {
  // Holds the input for one backend rule. Its sources collect the prefixes of one address family
  // from every rule that shares the same PeerRuleKey.
  management::RuleDirection direction;
  management::RuleAction action;
  management::RuleProtocol protocol;
  std::optional<management::PortInfo> port;
  std::string legacyPort;
  std::string policyID;
  std::vector<Prefix> sources;
};

struct PeerRuleKey {
  // Holds every field that separates groups except the sources. v6 keeps the two families apart,
  // port info is flattened into zeros when absent, and the defaulted <=> lets the key order a
  // std::map.
  bool v6;
  std::string policyID;
  int direction, action, protocol;
  std::string legacyPort;
  uint32_t port, rangeStart, rangeEnd;
  friend auto operator<=>(const PeerRuleKey&, const PeerRuleKey&) = default;
};

// Newer servers send compact-encoded source prefixes. Only the unmapped address of each decoded
// prefix is kept, as a full-length host prefix (/32 or /128).
Result<std::vector<Prefix>> RuleSources(const management::FirewallRule& r) {
  std::vector<Prefix> out;
  if (r.sourceprefixes_size() > 0) {
    for (const auto& enc : r.sourceprefixes()) {
      auto p = DecodeCompactPrefix(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()));
      if (!p) return Errorf("decode source prefix: %w", p.error());
      IPAddr a = p->Addr().Unmap();
      out.emplace_back(a, a.BitLen());
    }
    return out;
  }
  auto ip = IPAddr::Parse(PeerIP(r));
  if (!ip) return Errorf("parse peer IP %q: %w", PeerIP(r), ip.error());
  // Unmapping puts a v4-mapped IPv6 address into the IPv4 family for grouping.
  IPAddr a = ip->Unmap();
  if (a.IsUnspecified()) {
    out.emplace_back(a, 0);
  } else {
    out.emplace_back(a, a.BitLen());
  }
  return out;
}

// Rules that differ only in their sources share one group per family.
Result<std::vector<PeerRuleGroup>> GroupPeerRules(const std::vector<management::FirewallRule>& rules,
                                                  std::vector<Error>& errs) {
  std::vector<PeerRuleGroup> groups;
  std::map<PeerRuleKey, size_t> index;
  for (const auto& r : rules) {
    auto sources = RuleSources(r);
    if (!sources) {
      // A deny rule whose sources cannot be read aborts the whole pass before anything changes,
      // because dropping it could admit traffic. An accept rule with the same problem is recorded
      // in errs and skipped.
      if (r.action() == management::DROP) return Errorf("decode deny rule sources: %w", sources.error());
      errs.push_back(sources.error());
      continue;
    }
    std::vector<Prefix> v4, v6;
    for (const auto& p : *sources) (p.Addr().Is4() ? v4 : v6).push_back(p);
    // Zeros stand for absent port info, so these keys line up with the zero-filled PeerRuleKey
    // fields.
    uint32_t port = 0, rs = 0, re = 0;
    if (r.has_portinfo()) {
      if (r.portinfo().portSelection_case() == management::PortInfo::kPort) port = r.portinfo().port();
      if (r.portinfo().portSelection_case() == management::PortInfo::kRange) {
        rs = r.portinfo().range().start();
        re = r.portinfo().range().end();
      }
    }
    for (int fam = 0; fam < 2; ++fam) {
      auto& src = fam == 0 ? v4 : v6;
      if (src.empty()) continue;
      PeerRuleKey key{fam == 1, r.policyid(), r.direction(), r.action(), r.protocol(), r.port(), port, rs, re};
      auto it = index.find(key);
      if (it == index.end()) {
        PeerRuleGroup g;
        g.direction = r.direction();
        g.action = r.action();
        g.protocol = r.protocol();
        if (r.has_portinfo()) g.port = r.portinfo();
        g.legacyPort = r.port();
        g.policyID = r.policyid();
        // index maps each key to a position in groups, so groups keep the order in which each key
        // was first seen.
        index[key] = groups.size();
        groups.push_back(std::move(g));
        it = index.find(key);
      }
      auto& dst = groups[it->second].sources;
      dst.insert(dst.end(), src.begin(), src.end());
    }
  }
  return groups;
}

// Only ALL, TCP, UDP and ICMP convert. Any other value yields an error that names the enum value
// when it is valid and the raw number when it is not.
Result<std::string> ConvertProtocol(management::RuleProtocol p) {
  switch (p) {
    case management::ALL: return std::string(firewall::ProtocolALL);
    case management::TCP: return std::string(firewall::ProtocolTCP);
    case management::UDP: return std::string(firewall::ProtocolUDP);
    case management::ICMP: return std::string(firewall::ProtocolICMP);
    default: break;
  }
  std::string name = management::RuleProtocol_IsValid(p) ? management::RuleProtocol_Name(p) : std::to_string(p);
  return Errorf("invalid protocol type: %s", name);
}

Result<Action> ConvertAction(management::RuleAction a) {
  switch (a) {
    case management::ACCEPT: return firewall::ActionAccept;
    case management::DROP: return firewall::ActionDrop;
    default: break;
  }
  return Errorf("invalid action type: %d", static_cast<int>(a));
}

// A port of 0, or a range with a zero start or end, yields nullopt, which means no port
// restriction.
std::optional<Port> PortFromInfo(const management::PortInfo& info) {
  if (info.portSelection_case() == management::PortInfo::kPort && info.port() != 0) {
    return Port{false, {static_cast<uint16_t>(info.port())}};
  }
  if (info.portSelection_case() == management::PortInfo::kRange && info.range().start() != 0 &&
      info.range().end() != 0) {
    return Port{true, {static_cast<uint16_t>(info.range().start()), static_cast<uint16_t>(info.range().end())}};
  }
  return std::nullopt;
}

// When neither installed nor err is set, nothing was installed on purpose, for example an OUT
// group on a stateful backend.
struct GroupResult {
  bool installed = false;
  bool skipped = false;  // the rule cannot be expressed; the others go on
  RuleID id;
  std::shared_ptr<Rule> rule;
  Error err;
};

GroupResult ApplyPeerGroup(firewall::Manager& fw, const PeerRuleGroup& g) {
  GroupResult res;
  auto proto = ConvertProtocol(g.protocol);
  if (!proto) {
    res.skipped = true;
    res.err = Errorf("skipping firewall rule: %w", proto.error());
    return res;
  }
  auto action = ConvertAction(g.action);
  if (!action) {
    res.skipped = true;
    res.err = Errorf("skipping firewall rule: %w", action.error());
    return res;
  }
  std::optional<Port> port;
  // Structured port info wins. The legacy string is parsed only when the info gives no usable
  // port, and it must be all decimal digits within uint16: "443" passes, "70000" fails as out of
  // range and "80a" as invalid syntax. This error is not marked skipped, so in a deny group it
  // triggers the rollback.
  if (g.port) port = PortFromInfo(*g.port);
  if (!port && !g.legacyPort.empty()) {
    uint16_t v = 0;
    auto [p, ec] = std::from_chars(g.legacyPort.data(), g.legacyPort.data() + g.legacyPort.size(), v);
    if (ec != std::errc() || p != g.legacyPort.data() + g.legacyPort.size()) {
      const char* why = ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      res.err = Errorf("invalid port: %w", Errorf("strconv.ParseUint: parsing %q: %s", g.legacyPort, why));
      return res;
    }
    port = Port{false, {v}};
  }

  // Starts as a success holding a null rule, so an unhandled direction cannot reach the checks
  // below with a stale value.
  Result<std::shared_ptr<Rule>> added = std::shared_ptr<Rule>();
  if (g.direction == management::IN) {
    // For IN, the group's sources are the remote peers and the port restricts the destination
    // port.
    added = fw.AddFilterRule(g.policyID, g.sources, Network{}, *proto, std::nullopt, port, *action);
  } else if (g.direction == management::OUT) {
    // Replies to this peer's own connections: a stateful backend tracks
    // them; otherwise admit what comes back from the remote port.
    if (fw.IsStateful() || *proto == firewall::ProtocolALL || *proto == firewall::ProtocolICMP || !port) return res;
    // The port fills the source-port slot, so only replies coming from the remote's port are
    // admitted.
    added = fw.AddFilterRule(g.policyID, g.sources, Network{}, *proto, port, std::nullopt, *action);
  } else {
    res.err = Errorf("invalid direction");
    return res;
  }
  if (!added) {
    res.err = Errorf("add firewall rule: %w", added.error());
    return res;
  }
  // A success with a null rule is reported as ErrNoRuleReturned and never stored.
  if (!*added) {
    res.err = Errorf("add firewall rule: %w", ErrNoRuleReturned);
    return res;
  }
  res.installed = true;
  res.rule = *added;
  res.id = res.rule->ID();
  return res;
}

// ---- route rules

Result<Network> RouteDestination(const management::RouteFirewallRule& r, const std::vector<Prefix>& sources,
                                 bool dnsRouteFeatureFlag) {
  // A static rule uses its parsed destination prefix. A dynamic rule, with the flag on and domains
  // present, uses a lowercased domain set. Every other dynamic rule falls back to a /0 prefix in
  // the family of its first source.
  Network n;
  if (!r.isdynamic()) {
    auto p = Prefix::Parse(r.destination());
    if (!p) return Errorf("parse destination: %w", p.error());
    n.prefix = *p;
    return n;
  }
  if (dnsRouteFeatureFlag) {
    if (r.domains_size() > 0) {
      std::vector<std::string> domains;
      for (const auto& d : r.domains()) {
        std::string l = d;
        for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        domains.push_back(std::move(l));
      }
      n.set = firewall::NewDomainSet(domains);
      return n;
    }
    log::Warnf("connected to an older version of management server (no domains in rules), using default destination");
  }
  bool v6 = !sources.empty() && sources.front().IsValid() && sources.front().Addr().Is6();
  n.prefix = v6 ? Prefix(IPAddr::V6({}), 0) : Prefix(IPAddr::V4(0, 0, 0, 0), 0);
  return n;
}

Result<std::shared_ptr<Rule>> ApplyRouteACL(firewall::Manager& fw, const management::RouteFirewallRule& r,
                                            bool dnsRouteFeatureFlag) {
  // Checked first, so an empty rule is reported as ErrSourceRangesEmpty before any parsing.
  if (r.sourceranges_size() == 0) return ErrSourceRangesEmpty;
  std::vector<Prefix> sources;
  for (const auto& s : r.sourceranges()) {
    auto p = Prefix::Parse(s);
    if (!p) return Errorf("parse source range: %w", p.error());
    sources.push_back(firewall::UnmapPrefix(*p));
  }
  auto dest = RouteDestination(r, sources, dnsRouteFeatureFlag);
  if (!dest) return Errorf("determine destination: %w", dest.error());
  auto proto = ConvertProtocol(r.protocol());
  if (!proto) return Errorf("invalid protocol: %w", proto.error());
  auto action = ConvertAction(r.action());
  if (!action) return Errorf("invalid action: %w", action.error());
  std::optional<Port> dPort;
  if (r.has_portinfo()) {
    const auto& pi = r.portinfo();
    // Unlike PortFromInfo, a range is taken here as it comes, even when its start or end is zero.
    if (pi.portSelection_case() == management::PortInfo::kPort && pi.port() != 0) {
      dPort = Port{false, {static_cast<uint16_t>(pi.port())}};
    } else if (pi.portSelection_case() == management::PortInfo::kRange) {
      dPort = Port{true, {static_cast<uint16_t>(pi.range().start()), static_cast<uint16_t>(pi.range().end())}};
    }
  }
  // Route rules pass a real destination network, while peer rules pass an empty Network.
  auto added = fw.AddFilterRule(r.policyid(), sources, *dest, *proto, std::nullopt, dPort, *action);
  if (!added) return added.error();
  if (!*added) return ErrNoRuleReturned;
  return *added;
}

}  // namespace

// The empty flags are hashed apart from the lists because an empty peer list without the flag
// triggers the allow-all fallback, while with the flag it removes every rule. The DNS-route flag
// is included because it changes the destinations of dynamic route rules.
uint64_t HashFirewallConfig(const management::NetworkMap& nm, bool dnsRouteFeatureFlag) {
  Hasher h;
  std::vector<uint64_t> peer, route;
  for (const auto& r : nm.firewallrules()) peer.push_back(HashPeerRule(r));
  for (const auto& r : nm.routesfirewallrules()) route.push_back(HashRouteRule(r));
  h.Set(1, std::move(peer));
  h.Field(2, nm.firewallrulesisempty() ? 1 : 0);
  h.Set(3, std::move(route));
  h.Field(4, nm.routesfirewallrulesisempty() ? 1 : 0);
  h.Field(5, dnsRouteFeatureFlag ? 1 : 0);
  return h.Sum();
}

DefaultManager::DefaultManager(std::shared_ptr<firewall::Manager> firewall) : firewall_(std::move(firewall)) {}

// Returns a copy taken under mu_, so the caller never sees a pass halfway through.
DefaultManager::RulePairs DefaultManager::PeerRulesPairs() const {
  std::lock_guard<std::mutex> lk(mu_);
  return peerRulesPairs_;
}

std::map<RuleID, std::shared_ptr<Rule>> DefaultManager::RouteRules() const {
  std::lock_guard<std::mutex> lk(mu_);
  return routeRules_;
}

bool DefaultManager::HasAppliedConfig() const {
  std::lock_guard<std::mutex> lk(mu_);
  return hasAppliedConfig_;
}

// mu_ stays held for the whole pass, so the accessors only ever see the state before or after it.
void DefaultManager::ApplyFiltering(const management::NetworkMap& networkMap, bool dnsRouteFeatureFlag) {
  std::lock_guard<std::mutex> lk(mu_);
  if (!firewall_) {
    log::Debugf("firewall manager is not supported, skipping firewall rules");
    return;
  }
  auto start = SteadyClock::now();
  uint64_t hash = HashFirewallConfig(networkMap, dnsRouteFeatureFlag);
  // Skips only when the last pass fully succeeded with the same hash, so a map that failed once is
  // always re-applied.
  if (hasAppliedConfig_ && hash == previousConfigHash_) {
    log::Debugf("not applying the firewall configuration update as there is nothing new (hash: %d)", hash);
    return;
  }
  // Peer rules, route rules and Flush each run even when an earlier step failed. A failure in any
  // of them clears hasAppliedConfig_, and previousConfigHash_ changes only on full success.
  bool failed = false;
  if (Error err = ApplyPeerACLs(networkMap)) {
    log::Errorf("apply peer ACLs: %v", err);
    failed = true;
  }
  if (Error err = ApplyRouteACLs(networkMap, dnsRouteFeatureFlag)) {
    log::Errorf("apply route ACLs: %v", err);
    failed = true;
  }
  if (Error err = firewall_->Flush()) {
    log::Errorf("failed to flush firewall rules: %v", err);
    failed = true;
  }
  if (failed) {
    hasAppliedConfig_ = false;
  } else {
    previousConfigHash_ = hash;
    hasAppliedConfig_ = true;
  }
  size_t total = 0;
  // The logged total counts peer rules only; route rules are not included.
  for (const auto& [id, rules] : peerRulesPairs_) total += rules.size();
  log::Infof("ACL rules processed in: %v, total rules count: %d", SteadyClock::now() - start, total);
}

Error DefaultManager::ApplyPeerACLs(const management::NetworkMap& nm) {
  std::vector<management::FirewallRule> rules(nm.firewallrules().begin(), nm.firewallrules().end());
  if (rules.empty() && !nm.firewallrulesisempty()) {
    log::Warnf(
        "this peer is connected to a Skylace Management service with an older version. Allowing all traffic from "
        "connected peers");
    for (auto dir : {management::IN, management::OUT}) {
      management::FirewallRule r;
      SetPeerIP(r, "0.0.0.0");
      r.set_direction(dir);
      r.set_action(management::ACCEPT);
      r.set_protocol(management::ALL);
      rules.push_back(std::move(r));
    }
  }

  std::vector<Error> errs;
  auto groups = GroupPeerRules(rules, errs);
  if (!groups) return groups.error();

  std::vector<const PeerRuleGroup*> deny, accept;
  // The groups are split so that every deny group is installed before any accept group.
  for (const auto& g : *groups) (g.action == management::DROP ? deny : accept).push_back(&g);

  std::set<RuleID> before;
  // before holds the IDs present at the start of the pass. A rollback removes only IDs that were
  // new in this pass, never rules that the previous map already had.
  for (const auto& [id, _] : peerRulesPairs_) before.insert(id);
  std::set<RuleID> current;

  // Deny rules are all or nothing: a partial deny set could admit what the
  // new map means to block.
  std::vector<RuleID> addedNow;
  for (const PeerRuleGroup* g : deny) {
    GroupResult r = ApplyPeerGroup(*firewall_, *g);
    // A deny group that cannot be expressed (unknown protocol or action) is recorded and skipped
    // rather than aborting the pass.
    if (r.skipped) {
      errs.push_back(r.err);
      continue;
    }
    // Any other deny failure deletes the deny rules newly added in this pass. Rules that fail to
    // delete stay in peerRulesPairs_. The function then returns before the accept groups and the
    // stale deletion run, so the previous rules stay in place.
    if (r.err) {
      std::vector<Error> rbErrs;
      for (const RuleID& id : addedNow) {
        auto it = peerRulesPairs_.find(id);
        if (it == peerRulesPairs_.end()) continue;
        std::vector<std::shared_ptr<Rule>> kept;
        for (const auto& rule : it->second) {
          if (Error derr = firewall_->DeleteFilterRule(rule)) {
            rbErrs.push_back(derr);
            kept.push_back(rule);
          }
        }
        if (kept.empty()) {
          peerRulesPairs_.erase(it);
        } else {
          it->second = std::move(kept);
        }
      }
      if (Error rb = CombineErrors(rbErrs)) log::Errorf("rollback peer rules: %v", rb);
      return Errorf("install deny rules: %w", Errorf("apply firewall rule: %w", r.err));
    }
    if (!r.installed) continue;
    // An ID that existed before, or that an earlier group in this pass already produced, is not
    // added to the rollback list.
    if (!before.count(r.id) && !current.count(r.id)) addedNow.push_back(r.id);
    // Each applied ID maps to exactly the one rule just returned, replacing any earlier entry.
    peerRulesPairs_[r.id] = {r.rule};
    current.insert(r.id);
  }

  for (const PeerRuleGroup* g : accept) {
    GroupResult r = ApplyPeerGroup(*firewall_, *g);
    // Accept failures are only collected; the remaining groups still go on.
    if (r.err) {
      errs.push_back(r.skipped ? r.err : Errorf("apply firewall rule: %w", r.err));
      continue;
    }
    if (!r.installed) continue;
    peerRulesPairs_[r.id] = {r.rule};
    current.insert(r.id);
  }

  // Every ID not produced in this pass is stale. Rules whose deletion fails stay in the map, and
  // the returned error forces the next ApplyFiltering to retry them.
  for (auto it = peerRulesPairs_.begin(); it != peerRulesPairs_.end();) {
    if (current.count(it->first)) {
      ++it;
      continue;
    }
    std::vector<std::shared_ptr<Rule>> kept;
    for (const auto& rule : it->second) {
      if (Error err = firewall_->DeleteFilterRule(rule)) {
        errs.push_back(Errorf("delete peer rule, will retry: %w", err));
        kept.push_back(rule);
      }
    }
    if (kept.empty()) {
      it = peerRulesPairs_.erase(it);
    } else {
      it->second = std::move(kept);
      ++it;
    }
  }
  return CombineErrors(errs);
}

Error DefaultManager::ApplyRouteACLs(const management::NetworkMap& nm, bool dnsRouteFeatureFlag) {
  // next is built from scratch: each route rule is added again and stored under the ID the backend
  // returns.
  std::map<RuleID, std::shared_ptr<Rule>> next;
  std::vector<Error> errs;
  for (const auto& r : nm.routesfirewallrules()) {
    auto added = ApplyRouteACL(*firewall_, r, dnsRouteFeatureFlag);
    if (!added) {
      if (Is(added.error(), ErrSourceRangesEmpty)) {
        log::Debugf("skipping empty sources rule with destination %s: %v", r.destination(), added.error());
        continue;
      }
      errs.push_back(Errorf("add route rule: %w", added.error()));
      continue;
    }
    next[(*added)->ID()] = *added;
  }
  // Old rules whose IDs are not in next are deleted. A rule that fails to delete is carried into
  // next so that a later pass retries it.
  for (const auto& [id, rule] : routeRules_) {
    if (next.count(id)) continue;
    if (Error err = firewall_->DeleteFilterRule(rule)) {
      errs.push_back(Errorf("delete route rule, will retry: %w", err));
      next[id] = rule;
    }
  }
  routeRules_ = std::move(next);
  return CombineErrors(errs);
}

}  // namespace sl::acl
