// One peer's view of the account: the access-control logic over the decoded
// components.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>

#include <sys/mman.h>

#include "core/log.hpp"
#include "management/networkmap/networkmap.hpp"

namespace sl::networkmap {

// Index from a peer to the routes it serves. Each Ref holds the route's position in Routes;
// viaGroup is true when the peer got the route as a member of one of the route's PeerGroups, and
// false when it is the route's own Peer.
struct RouteIndex {
  struct Ref {
    size_t route;
    bool viaGroup;
  };
  std::unordered_map<std::string, std::vector<Ref>> byPeer;
};

namespace {

// Protocol text that stands for every protocol: sshAccess treats it as reaching the SSH ports, and
// open route rules are written with it.
const std::string kAll = "all";

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// True as soon as one element of a is in b; an empty a gives false.
bool intersects(const std::vector<std::string>& a, const std::unordered_set<std::string>& b) {
  return std::any_of(a.begin(), a.end(), [&](const std::string& x) { return b.count(x) != 0; });
}

// Example: {"80","443"} with "," gives "80,443"; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// An invalid prefix gives empty text instead of failing, so HAUniqueID and rule destinations still
// get a value.
std::string prefixText(const Prefix& p) { return p.IsValid() ? p.String() : std::string(); }

bool isV4Default(const Route& r) { return r.Network.IsValid() && r.Network.Addr().Is4() && r.Network.Bits() == 0; }
bool isV6Route(const Route& r) { return r.Network.IsValid() && r.Network.Addr().Is6(); }

// Parses "1.2.3" (trailing text after the numbers ignored); false when no
// number leads.
bool parseVersion(const std::string& text, int out[3]) {
  // Trace of "v0.48.1-rc": the leading v is dropped, then 0, 48 and 1 are read, and "-rc" does not
  // start with '.', so the result is true with {0,48,1}.
  std::string_view s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  for (int i = 0; i < 3; ++i) out[i] = 0;
  for (int i = 0; i < 3; ++i) {
    int v = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // A failure on the first number means no version at all. Later failures keep what was read, so
    // "1.x" gives true with {1,0,0}.
    if (ec != std::errc()) return i > 0;
    out[i] = v;
    s.remove_prefix(static_cast<size_t>(ptr - s.data()));
    if (s.empty() || s[0] != '.') return true;
    s.remove_prefix(1);
  }
  return true;
}

// Compares the three parts in order. Example: {0,59,3} against 0.60.0 has equal majors, and 59 <
// 60 settles it as false.
bool versionAtLeast(const int v[3], int a, int b, int c) {
  if (v[0] != a) return v[0] > a;
  if (v[1] != b) return v[1] > b;
  return v[2] >= c;
}

// The addresses one rule class has been given rules for in one direction:
// an open-addressing set of small integers. One set per class and direction
// stays small enough to be cached while a group of thousands of peers goes
// through it, where one set of all keys of a large account was not.
class AddressSet {
 public:
  // True when the address was not there yet.
  bool Insert(uint32_t addr) {
    // Keeps the table at most half full, so linear probing always meets an empty slot. The first
    // insert reserves 16 slots. With 16 slots the eighth insert still fits, and the ninth calls
    // Reserve(9), which grows to 32.
    if ((size_ + 1) * 2 > slots_.size()) Reserve(size_ + 1);
    // Slots hold address + 1 so that 0 can mean empty; the Reserve loop undoes the shift when it
    // rehashes.
    const uint32_t stored = addr + 1;
    const size_t mask = slots_.size() - 1;
    // Probes forward from the hashed slot and wraps with the mask, which works because the size is
    // a power of two.
    for (size_t i = slot(addr);; i = (i + 1) & mask) {
      if (slots_[i] == stored) return false;
      if (slots_[i] == 0) {
        slots_[i] = stored;
        ++size_;
        return true;
      }
    }
  }

  // Room for n addresses in all without growing.
  void Reserve(size_t n) {
    // Picks the smallest power of two, starting at 16, with at least 2n slots. For example n = 9
    // gives 32 and n = 100 gives 256.
    size_t want = 16;
    while (want < n * 2) want *= 2;
    // The table never shrinks, and a request that already fits costs nothing.
    if (want <= slots_.size()) return;
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(want, 0);
    // The slot is taken from the top bits of the hash product. For 32 slots countr_zero is 5 and
    // the shift is 59, which keeps 5 bits.
    shift_ = 64 - std::countr_zero(want);
    const size_t mask = want - 1;
    // Every stored value is placed again in the larger table, because its slot depends on shift_.
    for (uint32_t stored : old) {
      if (stored == 0) continue;
      size_t i = slot(stored - 1);
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = stored;
    }
  }

  size_t Size() const { return size_; }

 private:
  // Multiplicative hashing with the 64-bit golden-ratio multiplier. The high bits of the product
  // spread nearby ordinals over the table.
  size_t slot(uint32_t addr) const { return static_cast<size_t>((addr * 0x9e3779b97f4a7c15ULL) >> shift_); }

  std::vector<uint32_t> slots_;  // address + 1; 0 is empty
  // 64 holds only while the table has no slots; Insert always reserves before slot is used.
  int shift_ = 64;
  size_t size_ = 0;
};

// A large account's rule list is tens of megabytes written once, front to
// back; in 4 KiB pages the first touch of each page cost more than building
// the rules. Huge pages where the kernel offers them on request (a hint: any
// refusal leaves the buffer as it was).
void adviseHugePages(const void* data, size_t bytes) {
  // kHuge is 2 MiB. Buffers under 8 MiB are not advised.
  constexpr uintptr_t kHuge = 2u << 20;
  if (bytes < 4 * kHuge) return;
  // Rounds the start up and the end down to 2 MiB boundaries, so only whole huge pages inside the
  // buffer are named. Example: data at 0x1001000 with 9 MiB gives 0x1200000 to 0x1800000, which is
  // three huge pages.
  const auto begin = (reinterpret_cast<uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHuge - 1);
  // The madvise result is ignored.
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Hashes all 16 raw bytes and mixes in BitLen, so an IPv4 and an IPv6 address with the same raw
// bytes still hash apart.
struct IPAddrHash {
  size_t operator()(const IPAddr& a) const {
    const auto& b = a.Raw16();
    uint64_t lo, hi;
    std::memcpy(&lo, b.data(), 8);
    std::memcpy(&hi, b.data() + 8, 8);
    return std::hash<uint64_t>()(lo * 0x9e3779b97f4a7c15ULL ^ hi ^ static_cast<uint64_t>(a.BitLen()));
  }
};

// Computes one map per object: it keeps references to the components and the context, so it must
// not outlive them, and Run moves state out, so it is called once.
class Calculator {
 public:
  Calculator(const NetworkMapComponents& c, const Context& ctx)
      : c_(c), ctx_(ctx), now_(c.Now.IsZero() ? Time::Now() : c.Now) {
    auto it = c_.Peers.find(c_.PeerID);
    // self_ is null when PeerID is not in Peers. Run then returns a map with only Network set.
    self_ = it == c_.Peers.end() ? nullptr : &it->second;
    includeIPv6_ = c_.IncludeIPv6();
    // Without a computing peer, features_ keeps its defaults.
    if (self_ != nullptr) features_ = PeerSupportedFirewallFeatures(self_->Meta.WtVersion);
  }

  Result<CalculatedMap> Run();

 private:
  // Marks a missing ordinal: an ID not in Peers, or an address not yet numbered.
  static constexpr uint32_t kNone = UINT32_MAX;

  // The peers this calculation meets get dense ordinals, so the per-peer
  // work of the rule loops indexes vectors instead of hashing key texts.
  struct PeerSlot {
    // Points into c_.Peers and stays valid while the components live.
    const Peer* peer;
    uint32_t addr4 = kNone;  // address ordinals, made on first use
    uint32_t addr6 = kNone;
    uint32_t stamp = 0;  // union of groups: last union that took it
    // Set the first time a rule emits toward this peer; from then on the peer is in connected_.
    bool connected = false;
  };

  struct PeerList {
    std::vector<uint32_t> peers;  // ordinals
    // True when the computing peer was among the peers and passed posture. It is then left out of
    // peers.
    bool selfIncluded = false;
  };

  // What a policy rule produces for any one address: the protocol written
  // into its rules, the expanded ports and ranges, and its class, the rule's
  // part of the deduplication key (rule ID, protocol, action, ports).
  struct RuleInfo {
    // Points into c_.Policies.
    const PolicyRule* rule;
    std::string protocol;
    // One FirewallRule per entry is built for each address the rule reaches.
    std::vector<std::pair<std::string, PortRange>> expanded;
    // Index into ruleClasses_. Rules with the same class key share one AddressSet per direction.
    uint32_t cls;
  };

  // One (rule, address, direction) that passed deduplication; the rules
  // themselves are built at the end, when their number is known.
  struct Emission {
    uint32_t rule;  // index into ruleInfos_
    uint32_t addr;  // address ordinal
    int direction;
  };

  // Peers is searched first, then RouterPeers, so router-only peers are found too.
  const Peer* lookupPeer(const std::string& id) const {
    auto it = c_.Peers.find(id);
    if (it != c_.Peers.end()) return &it->second;
    auto rt = c_.RouterPeers.find(id);
    return rt == c_.RouterPeers.end() ? nullptr : &rt->second;
  }

  // An empty check list or a check with no failures gives false.
  bool postureFailed(const std::string& peerID, const std::vector<std::string>& checks) const {
    for (const auto& chk : checks) {
      auto it = c_.PostureFailedPeers.find(chk);
      if (it != c_.PostureFailedPeers.end() && it->second.count(peerID)) return true;
    }
    return false;
  }

  // The ordinal of a peer known to Peers, kNone for an unknown ID.
  uint32_t ordinal(const std::string& id) {
    // Unknown IDs are cached as kNone, so each ID is looked up in Peers only once. Known IDs get
    // the next dense number: the first peer met is 0.
    auto [it, added] = ordinalOf_.try_emplace(id, kNone);
    if (added) {
      auto p = c_.Peers.find(id);
      if (p != c_.Peers.end()) {
        it->second = static_cast<uint32_t>(slots_.size());
        slots_.push_back(PeerSlot{&p->second});
      }
    }
    return it->second;
  }

  // A group's members that are known peers, in list order (repeats kept).
  const std::vector<uint32_t>& members(const Group& g) {
    // Cached by the Group's address, so each group's list is turned into ordinals once per
    // calculation.
    auto [it, added] = members_.try_emplace(&g);
    if (added) {
      it->second.reserve(g.Peers.size());
      for (const auto& id : g.Peers) {
        uint32_t o = ordinal(id);
        if (o != kNone) it->second.push_back(o);
      }
    }
    return it->second;
  }

  // New addresses get the next number, and their text is stored at that index in addrText_ for
  // buildRules.
  uint32_t addressOrdinal(const IPAddr& a) {
    auto [it, added] = addrOrdinalOf_.try_emplace(a, static_cast<uint32_t>(addrText_.size()));
    if (added) addrText_.push_back(a.String());
    return it->second;
  }

  // "All" or a single group gives that group's list as it stands; otherwise
  // the union of the groups' peers. Peers unknown to Peers are left out here
  // already; the filter below would drop them anyway.
  void peersOfGroups(const std::vector<std::string>& groupIDs, std::vector<uint32_t>& out) {
    // Each call takes a new stamp. A slot whose stamp already equals it was added earlier in this
    // call, so no clearing is needed between calls.
    out.clear();
    const uint32_t stamp = ++unionStamp_;
    for (const auto& gid : groupIDs) {
      auto it = c_.Groups.find(gid);
      if (it == c_.Groups.end()) continue;
      const Group& g = it->second;
      // "All" or a lone group replaces whatever earlier groups added and ends the call. Example:
      // for {A, All}, A's members are pushed and then replaced by All's list. A lone group keeps
      // its repeats.
      if (g.Name == "All" || groupIDs.size() == 1) {
        const auto& m = members(g);
        out.assign(m.begin(), m.end());
        return;
      }
      // Across several groups each peer is added once, in the order first met.
      for (uint32_t o : members(g)) {
        if (slots_[o].stamp == stamp) continue;
        slots_[o].stamp = stamp;
        out.push_back(o);
      }
    }
  }

  // Whether the computing peer is among the peers of these groups, by the
  // same "All" and single-group rule as peersOfGroups.
  bool groupsIncludeSelf(const std::vector<std::string>& groupIDs) const {
    // Missing group IDs are skipped. The first "All" group or lone group decides the answer by
    // itself.
    bool any = false;
    for (const auto& gid : groupIDs) {
      auto it = c_.Groups.find(gid);
      if (it == c_.Groups.end()) continue;
      const bool self = peerGroups_.count(gid) != 0;
      if (it->second.Name == "All" || groupIDs.size() == 1) return self;
      any = any || self;
    }
    return any;
  }

  // Whether the computing peer can be among the peers of these groups or
  // the resource at all; cheap, so most policies are passed over at once.
  bool mayInclude(const Resource& res, const std::vector<std::string>& groups) const {
    // A peer resource with an ID decides only by that ID, and the groups are not looked at.
    if (res.Type == "peer" && !res.ID.empty()) return res.ID == c_.PeerID;
    return intersects(groups, peerGroups_);
  }

  // Unknown peers were dropped already; drops peers failing a posture check,
  // then takes the computing peer out.
  PeerList filterPolicyPeers(const std::vector<uint32_t>& ords, const std::vector<std::string>& checks) const {
    // Only checks with at least one failed peer are kept, so when nothing failed the loop below
    // does no per-peer lookups.
    std::vector<const std::unordered_set<std::string>*> failed;
    for (const auto& chk : checks) {
      auto it = c_.PostureFailedPeers.find(chk);
      if (it != c_.PostureFailedPeers.end() && !it->second.empty()) failed.push_back(&it->second);
    }
    PeerList out;
    out.peers.reserve(ords.size());
    for (uint32_t o : ords) {
      if (!failed.empty()) {
        const std::string& id = slots_[o].peer->ID;
        if (std::any_of(failed.begin(), failed.end(), [&](const auto* set) { return set->count(id) != 0; })) {
          continue;
        }
      }
      // The computing peer is taken out only after the posture test, so a computing peer failing
      // posture leaves selfIncluded false.
      if (o == selfOrd_) {
        out.selfIncluded = true;
        continue;
      }
      out.peers.push_back(o);
    }
    return out;
  }

  PeerList rulePeers(const Resource& res, const std::vector<std::string>& groups,
                     const std::vector<std::string>& checks) {
    // A peer resource gives that one peer, or nothing when the ID is unknown, and the groups are
    // ignored.
    if (res.Type == "peer" && !res.ID.empty()) {
      // scratch_ is reused between calls; filterPolicyPeers copies out of it, so the next call may
      // overwrite it.
      scratch_.clear();
      uint32_t o = ordinal(res.ID);
      if (o != kNone) scratch_.push_back(o);
    } else {
      peersOfGroups(groups, scratch_);
    }
    return filterPolicyPeers(scratch_, checks);
  }

  uint32_t ruleInfo(const PolicyRule& rule);
  // Slot index is cls * 2 + (direction & 1). Example: class 3, direction 1 gives 7. Growing the
  // vector invalidates earlier references, so a caller holds one reference only until the next
  // call.
  AddressSet& addressesOf(uint32_t cls, int direction) {
    const size_t i = static_cast<size_t>(cls) * 2 + static_cast<size_t>(direction & 1);
    if (ruleKeys_.size() <= i) ruleKeys_.resize(i + 1);
    return ruleKeys_[i];
  }
  std::vector<FirewallRule> buildRules() const;

  void connectionResources();
  void generateFirewallRules(const PolicyRule& rule, const std::vector<uint32_t>& peers, int direction);
  std::vector<std::pair<std::string, PortRange>> expandPortsAndRanges(const PolicyRule& rule) const;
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
  const Peer* self_ = nullptr;
  bool includeIPv6_ = false;
  FirewallFeatures features_;
  // IDs of the groups whose Peers list holds the computing peer. Run fills it before anything
  // reads it.
  std::unordered_set<std::string> peerGroups_;

  // Peer ordinals.
  std::vector<PeerSlot> slots_;
  // Keys are views of ID strings held by the components; unknown IDs map to kNone.
  std::unordered_map<std::string_view, uint32_t> ordinalOf_;
  std::unordered_map<const Group*, std::vector<uint32_t>> members_;
  std::unordered_map<IPAddr, uint32_t, IPAddrHash> addrOrdinalOf_;
  std::vector<std::string> addrText_;
  uint32_t selfOrd_ = kNone;
  // Raised by each peersOfGroups call and compared with PeerSlot::stamp.
  uint32_t unionStamp_ = 0;
  std::vector<uint32_t> scratch_;

  // Connection resources.
  std::vector<uint32_t> connected_;  // ordinals, in the order first met
  // Indexed by the number ruleInfo returns.
  std::vector<RuleInfo> ruleInfos_;
  std::unordered_map<const PolicyRule*, uint32_t> ruleInfoOf_;
  std::unordered_map<std::string, uint32_t> ruleClasses_;
  std::vector<AddressSet> ruleKeys_;  // by class and direction
  std::vector<Emission> emissions_;
  // Exact number of FirewallRules the emissions expand to, so buildRules reserves once.
  size_t ruleCount_ = 0;
  // Local user name, or "*", mapped to the user IDs allowed to use it.
  std::map<std::string, std::set<std::string>> authorized_;
  bool enableSSH_ = false;

  // Network resources.
  std::vector<std::string> resourceRouters_;
  std::vector<std::string> resourceSources_;
  bool isRoutingPeer_ = false;
};

// For each enabled rule of each enabled policy, rules are emitted only toward the side the
// computing peer is not on. Posture checks apply to sources only: destinations are filtered with
// an empty list.
void Calculator::connectionResources() {
  for (const auto& policy : c_.Policies) {
    if (!policy.Enabled) continue;
    for (const auto& rule : policy.Rules) {
      if (!rule.Enabled) continue;
      // Skips rules where the computing peer can be on neither side, which passes over most rules
      // without building peer lists.
      if (!mayInclude(rule.SourceResource, rule.Sources) &&
          !mayInclude(rule.DestinationResource, rule.Destinations)) {
        continue;
      }
      PeerList src = rulePeers(rule.SourceResource, rule.Sources, policy.SourcePostureChecks);
      PeerList dst = rulePeers(rule.DestinationResource, rule.Destinations, {});
      // Trace for a bidirectional rule with self among the sources: inbound rules from the
      // destinations come from this line and outbound ones from the line after the block. A
      // one-way rule gives only the outbound ones.
      if (rule.Bidirectional) {
        if (src.selfIncluded) generateFirewallRules(rule, dst.peers, kDirectionIn);
        if (dst.selfIncluded) generateFirewallRules(rule, src.peers, kDirectionOut);
      }
      if (src.selfIncluded) generateFirewallRules(rule, dst.peers, kDirectionOut);
      if (dst.selfIncluded) {
        generateFirewallRules(rule, src.peers, kDirectionIn);
        // SSH access is only granted when the computing peer is a destination.
        sshAccess(rule);
      }
    }
  }
}

void Calculator::sshAccess(const PolicyRule& rule) {
  // Example for skylace-ssh: group g1 with users {u1,u2} and names {"root"} adds u1 and u2 under
  // "root". An empty names list puts them under "*". Groups with no user mapping add nothing.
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
  // Outside skylace-ssh, "all" counts as reaching SSH, tcp counts only when its ports or ranges
  // take in 22 or 22022, and any other protocol does not count.
  bool sshPort = rule.Protocol == kAll;
  if (rule.Protocol == "tcp") {
    sshPort = contains(rule.Ports, "22") || contains(rule.Ports, "22022") ||
              std::any_of(rule.PortRanges.begin(), rule.PortRanges.end(),
                          [](const PortRange& r) { return r.Covers(22) || r.Covers(22022); });
  }
  // self_ is not null here, because Run returns before rules are computed when it is.
  if (sshPort && self_->SSHEnabled) {
    authorized_["*"].insert(c_.AllowedUserIDs.begin(), c_.AllowedUserIDs.end());
    enableSSH_ = true;
  }
}

// A rule's rules for one address are emitted once per rule ID, address,
// direction, protocol, action and ports; the rule's class stands for all of
// it but the address and the direction.
void Calculator::generateFirewallRules(const PolicyRule& rule, const std::vector<uint32_t>& peers, int direction) {
  // Example: ports {80,443} give 2 rules per address. Three peers, each with IPv6 while the
  // computing peer includes IPv6, give up to 6 addresses and 12 rules.
  const uint32_t ri = ruleInfo(rule);
  const size_t perAddress = ruleInfos_[ri].expanded.size();
  AddressSet& seen = addressesOf(ruleInfos_[ri].cls, direction);
  // Room for every address this call can add, so the set does not rehash in the middle of the
  // loop.
  seen.Reserve(seen.Size() + peers.size() * (includeIPv6_ ? 2 : 1));
  auto emit = [&](uint32_t addr) {
    // An address already emitted for this class and direction is skipped. This happens, for
    // example, when a peer sits in two source groups or the same rule is met again.
    if (!seen.Insert(addr)) return;
    emissions_.push_back({ri, addr, direction});
    ruleCount_ += perAddress;
  };
  for (uint32_t o : peers) {
    PeerSlot& s = slots_[o];
    // Keeps connected_ in the order peers were first given a rule.
    if (!s.connected) {
      s.connected = true;
      connected_.push_back(o);
    }
    if (s.addr4 == kNone) s.addr4 = addressOrdinal(s.peer->IP);
    emit(s.addr4);
    // The IPv6 address counts only when the peer has one and the computing peer includes IPv6.
    if (s.peer->IPv6.IsValid() && includeIPv6_) {
      if (s.addr6 == kNone) s.addr6 = addressOrdinal(s.peer->IPv6);
      emit(s.addr6);
    }
  }
}

// Cached by the rule's address. A new entry takes the index ruleInfos_.size(), which the push_back
// below fills.
uint32_t Calculator::ruleInfo(const PolicyRule& rule) {
  auto [it, added] = ruleInfoOf_.try_emplace(&rule, static_cast<uint32_t>(ruleInfos_.size()));
  if (!added) return it->second;
  RuleInfo info;
  info.rule = &rule;
  // skylace-ssh rules are written as tcp.
  info.protocol = rule.Protocol == "skylace-ssh" ? "tcp" : rule.Protocol;
  if (rule.Ports.empty() && rule.PortRanges.empty()) {
    // No ports and no ranges give one empty entry: one port-less rule per address.
    info.expanded.emplace_back();
  } else {
    info.expanded = expandPortsAndRanges(rule);
  }
  // Each part length-prefixed, so different parts never spell the same class.
  std::string classKey;
  // Example: ID "r1", protocol "tcp", action "accept" and ports {22,80} give
  // "2:r13:tcp6:accept22,80".
  const std::string* parts[] = {&rule.ID, &info.protocol, &rule.Action};
  for (const std::string* part : parts) {
    classKey += std::to_string(part->size());
    classKey += ':';
    classKey += *part;
  }
  classKey += join(rule.Ports, ",");
  // A key not seen before gets the next class number, the count of classes so far.
  info.cls = ruleClasses_.try_emplace(std::move(classKey), static_cast<uint32_t>(ruleClasses_.size())).first->second;
  ruleInfos_.push_back(std::move(info));
  return it->second;
}

std::vector<FirewallRule> Calculator::buildRules() const {
  std::vector<FirewallRule> out;
  // Reserves before advising, so the advice covers the whole block the rules are written into.
  out.reserve(ruleCount_);
  adviseHugePages(out.data(), out.capacity() * sizeof(FirewallRule));
  for (const Emission& e : emissions_) {
    const RuleInfo& info = ruleInfos_[e.rule];
    for (const auto& [port, range] : info.expanded) {
      // Rules come out in emission order, and within it in the order of the rule's expanded
      // entries.
      out.emplace_back(info.rule->ID, addrText_[e.addr], e.direction, info.rule->Action, info.protocol, port, range);
    }
  }
  return out;
}

// The ports and ranges one rule expands to, whatever the peer (as port text
// and range; an empty text with a zero range is the unexpanded rule).
std::vector<std::pair<std::string, PortRange>> Calculator::expandPortsAndRanges(const PolicyRule& rule) const {
  // Listed ports win: ranges are used only when Ports is empty.
  std::vector<std::pair<std::string, PortRange>> out;
  for (const auto& port : rule.Ports) out.emplace_back(port, PortRange{});
  if (rule.Ports.empty()) {
    for (const auto& pr : rule.PortRanges) {
      // A peer without range support gets single-port ranges as port text, and wider ranges are
      // dropped. Example: 8000-8000 becomes "8000", while 8000-8100 yields nothing.
      if (features_.PortRanges) {
        out.emplace_back(std::string(), pr);
      } else if (pr.Start == pr.End) {
        out.emplace_back(std::to_string(pr.Start), PortRange{});
      }
    }
  }
  // The port-22022 companion is added for skylace-ssh rules, or for tcp when the computing peer
  // supports native SSH, has SSH enabled and allows the SSH server.
  bool check = rule.Protocol == "skylace-ssh" ||
               (features_.NativeSSH && self_->SSHEnabled && self_->Meta.Flags.ServerSSHAllowed && rule.Protocol == "tcp");
  if (check) {
    auto has = [&](uint16_t port) {
      const std::string text = std::to_string(port);
      return std::any_of(out.begin(), out.end(), [&](const auto& r) {
        // End != 0 keeps an empty zero range from matching.
        return r.first == text || (r.first.empty() && r.second.Covers(port) && r.second.End != 0);
      });
    };
    // Example: ports {"22"} become {"22","22022"}. A kept range 20-30 covers 22 but not 22022, so
    // "22022" is added as well.
    if (!has(22022) && has(22)) out.emplace_back("22022", PortRange{});
  }
  return out;
}

// Returns the enabled and the disabled routes served by the peer. Routes reached through a peer
// group get the ID "routeID:peerID" and no PeerGroups, so each member has its own copy.
std::pair<std::vector<Route>, std::vector<Route>> Calculator::routingPeerRoutes(const std::string& peerID) const {
  std::pair<std::vector<Route>, std::vector<Route>> out;
  const RouteIndex& idx = c_.routeIndex();
  auto it = idx.byPeer.find(peerID);
  if (it == idx.byPeer.end()) return out;
  const Peer* peer = lookupPeer(peerID);
  // lookupPeer accepts router peers as well as ordinary ones.
  if (peer == nullptr) return out;
  std::unordered_set<std::string> seen;
  for (const auto& ref : it->second) {
    Route r = c_.Routes[ref.route];
    if (ref.viaGroup) {
      r.ID = r.ID + ":" + peerID;
      r.PeerGroups.clear();
    }
    // A peer in two of a route's peer groups yields the same ID twice; only the first copy is
    // kept.
    if (!seen.insert(r.ID).second) continue;
    r.Peer = peer->Key;
    (r.Enabled ? out.first : out.second).push_back(std::move(r));
  }
  return out;
}

// The computing peer's own enabled routes, plus enabled routes of connected peers that target one
// of its groups and whose HAUniqueID does not match any own route, enabled or disabled.
std::vector<Route> Calculator::routesToSync() {
  auto [own, ownDisabled] = routingPeerRoutes(c_.PeerID);
  std::unordered_set<std::string> taken;
  for (const auto& r : own) taken.insert(r.HAUniqueID());
  for (const auto& r : ownDisabled) taken.insert(r.HAUniqueID());
  std::vector<Route> out = own;
  // taken is not extended here, so several connected peers serving the same network all stay in
  // the result.
  for (uint32_t o : connected_) {
    auto [enabled, disabled] = routingPeerRoutes(slots_[o].peer->ID);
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
    // Copied, not moved, because the v6 companion below is built by moving from r.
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

// Source peers of one rule: group members, then the peer resource. Each ID is taken once; the
// computing peer, IDs outside a given distribution, IDs not in Peers and peers failing the
// policy's posture checks are left out.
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

// Routes without access-control groups accept everything from any source. Otherwise rules come
// from policies whose rules name an access-control group as a destination, with sources limited to
// the route's distribution groups.
std::vector<RouteFirewallRule> Calculator::peerRoutesFirewallRules(const std::vector<Route>& own) const {
  std::vector<RouteFirewallRule> out;
  for (const auto& route : own) {
    if (!route.Enabled) continue;
    if (route.AccessControlGroups.empty()) {
      const bool v6 = isV6Route(route);
      if (v6 && !includeIPv6_) continue;
      RouteFirewallRule base;
      base.RouteID = route.ID;
      base.Action = "accept";
      base.Protocol = kAll;
      base.Destination = prefixText(route.Network);
      // The source range follows the family of the route.
      base.SourceRanges = {v6 ? "::/0" : "0.0.0.0/0"};
      base.Domains = route.Domains;
      base.IsDynamic = route.IsDynamic();
      out.push_back(base);
      // Dynamic routes and IPv4 default routes also get a ::/0 source rule; for the default route
      // its destination becomes ::/0 and its ID gets "-v6-default".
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
    std::unordered_set<std::string> distribution;
    for (const auto& gid : route.Groups) {
      auto g = c_.Groups.find(gid);
      if (g != c_.Groups.end()) distribution.insert(g->second.Peers.begin(), g->second.Peers.end());
    }
    // Each policy is handled once per route even when it targets several of the access-control
    // groups.
    std::unordered_set<size_t> done;
    for (const auto& acg : route.AccessControlGroups) {
      for (size_t pi = 0; pi < c_.Policies.size(); ++pi) {
        const Policy& policy = c_.Policies[pi];
        if (!policy.Enabled || done.count(pi)) continue;
        bool targets = std::any_of(policy.Rules.begin(), policy.Rules.end(),
                                   [&](const PolicyRule& r) { return contains(r.Destinations, acg); });
        if (!targets) continue;
        done.insert(pi);
        // Once a policy targets the group, all its enabled rules produce route rules, not only the
        // rules naming the group.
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
  // IPv6 routes give nothing when the computing peer does not include IPv6.
  const bool v6route = isV6Route(route);
  if (v6route && !includeIPv6_) return out;
  std::vector<std::string> v4src;
  std::vector<std::string> v6src;
  for (const Peer* p : peers) {
    v4src.push_back(p->IP.String() + "/32");
    if (p->IPv6.IsValid()) v6src.push_back(p->IPv6.String() + "/128");
  }
  std::unordered_set<std::string> seen;
  auto emit = [&](const RouteFirewallRule& base) {
    // seen is local to one call, so only the base rule and its IPv6 companion are deduplicated
    // against each other. Example: for a dynamic IPv6 route the companion has the same sources and
    // key, so it is dropped.
    const std::string key = rule.ID + join(base.SourceRanges, ",") + "0" + rule.Protocol + rule.Action;
    if (!rule.Ports.empty()) {
      for (const auto& port : rule.Ports) {
        uint16_t v = 0;
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
        // Text that is not wholly a number, or is above 65535 (for example "80a" or "70000"), is
        // logged and skipped.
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
        // A range is keyed by key followed by "8000-8100".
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
  // An IPv4 route takes the IPv4 sources. Peers without IPv6 add only an IPv4 source.
  base.SourceRanges = v6route ? v6src : v4src;
  base.Action = rule.Action;
  base.Protocol = rule.Protocol;
  base.Destination = prefixText(route.Network);
  base.Domains = route.Domains;
  base.IsDynamic = route.IsDynamic();
  emit(base);
  // The companion needs at least one source with IPv6.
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

// Route ID is "resourceID:routerID"; networkResources later splits it back at the first ':'.
// Domain resources carry their domain in Domains over a fixed /32 network.
Route networkResourceToRoute(const NetworkResource& res, const Peer& router, const NetworkRouter& nr) {
  Route r;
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
    // An invalid prefix counts as IPv4.
    r.NetworkType = res.Prefix_.IsValid() && res.Prefix_.Addr().Is6() ? kNetworkTypeIPv6 : kNetworkTypeIPv4;
  }
  return r;
}

// If the computing peer routes a resource, it gets that resource's route and notes the policies'
// source peers. Otherwise it gets routes through every known router of the resource once some
// policy lets it in. Route firewall rules are built only for routing peers.
void Calculator::networkResources(std::vector<Route>& routes, std::vector<RouteFirewallRule>& rfw) {
  std::unordered_set<std::string> routersSeen;
  std::unordered_set<std::string> sourcesSeen;
  static const std::vector<size_t> kNone;
  for (const auto& res : c_.NetworkResources) {
    if (!res.Enabled) continue;
    auto pit = c_.ResourcePoliciesMap.find(res.ID);
    const std::vector<size_t>& policies = pit == c_.ResourcePoliciesMap.end() ? kNone : pit->second;
    auto rit = c_.RoutersMap.find(res.NetworkID);
    const std::unordered_map<std::string, NetworkRouter>* routers =
        rit == c_.RoutersMap.end() ? nullptr : &rit->second;
    // A default iterator when there are no routers; it is only compared once routers is known to
    // be non-null.
    auto selfRouter = routers ? routers->find(c_.PeerID) : decltype(routers->find(c_.PeerID)){};
    if (routers != nullptr && selfRouter != routers->end()) {
      isRoutingPeer_ = true;
      // The own route is added only when some policy names the resource.
      if (!policies.empty()) routes.push_back(networkResourceToRoute(res, *self_, selfRouter->second));
      for (size_t pi : policies) {
        const Policy& policy = c_.Policies[pi];
        for (const auto& rule : policy.Rules) {
          for (const Peer* p : rulePeersForRoute(policy, rule, nullptr)) {
            if (sourcesSeen.insert(p->ID).second) resourceSources_.push_back(p->ID);
          }
        }
      }
      continue;
    }
    // The first enabled policy that includes the computing peer and passes its posture checks
    // gives the routes, and break stops there, so each resource adds one set of routes.
    for (size_t pi : policies) {
      const Policy& policy = c_.Policies[pi];
      if (!policy.Enabled || policy.Rules.empty()) continue;
      bool member = false;
      // A one-rule policy with a peer resource decides by that ID. Otherwise the sources of all
      // its rules are joined and checked by group.
      if (policy.Rules.size() == 1 && policy.Rules[0].SourceResource.Type == "peer" &&
          !policy.Rules[0].SourceResource.ID.empty()) {
        member = policy.Rules[0].SourceResource.ID == c_.PeerID;
      } else if (policy.Rules.size() == 1) {
        member = groupsIncludeSelf(policy.Rules[0].Sources);
      } else {
        std::vector<std::string> groups;
        for (const auto& rule : policy.Rules) groups.insert(groups.end(), rule.Sources.begin(), rule.Sources.end());
        member = groupsIncludeSelf(groups);
      }
      if (!member || postureFailed(c_.PeerID, policy.SourcePostureChecks)) continue;
      if (routers != nullptr) {
        // Routers not found in Peers or RouterPeers are skipped.
        for (const auto& [routerID, nr] : *routers) {
          const Peer* rp = lookupPeer(routerID);
          if (rp == nullptr) continue;
          routes.push_back(networkResourceToRoute(res, *rp, nr));
          if (routersSeen.insert(routerID).second) resourceRouters_.push_back(routerID);
        }
      }
      break;
    }
  }
  if (!isRoutingPeer_) return;
  for (const auto& route : routes) {
    if (route.PeerID != c_.PeerID) continue;
    // Example: "res1:peerA" gives the resource ID "res1".
    const std::string resID = route.ID.substr(0, route.ID.find(':'));
    auto pit = c_.ResourcePoliciesMap.find(resID);
    if (pit == c_.ResourcePoliciesMap.end()) continue;
    // Every source peer of the resource's policies, from groups and peer resources, forms the
    // distribution that limits the rule sources.
    std::unordered_set<std::string> distribution;
    for (size_t pi : pit->second) {
      const Policy& policy = c_.Policies[pi];
      for (const auto& rule : policy.Rules) {
        peersOfGroups(rule.Sources, scratch_);
        for (uint32_t o : scratch_) distribution.insert(slots_[o].peer->ID);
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
          // Rules without any source range are dropped, for example an IPv4 route whose source
          // peers were all filtered out.
          if (!r.SourceRanges.empty()) rfw.push_back(std::move(r));
        }
      }
    }
  }
}

DNSConfig Calculator::dnsConfig() const {
  DNSConfig d;
  // DNS is off when the computing peer is in any disabled-management group, and the result then
  // has no zones or servers.
  d.ServiceEnable = !intersects(c_.DNSSettings.DisabledManagementGroups, peerGroups_);
  if (!d.ServiceEnable) return d;
  // The custom zone is added only when it has both a domain and records.
  if (!c_.CustomZoneDomain.empty() && !c_.AllDNSRecords.empty()) {
    management::CustomZone z;
    z.set_domain(c_.CustomZoneDomain);
    for (const auto& rec : c_.AllDNSRecords) *z.add_records() = rec;
    d.CustomZones.push_back(std::move(z));
  }
  d.CustomZones.insert(d.CustomZones.end(), c_.AccountZones.begin(), c_.AccountZones.end());
  for (const auto& g : c_.NameServerGroups) {
    if (!g.Enabled || !intersects(g.Groups, peerGroups_)) continue;
    // Name server groups where the computing peer is itself one of the servers are left out.
    bool selfServes = std::any_of(g.NameServers.begin(), g.NameServers.end(), [&](const NameServer& ns) {
      return ns.IP == self_->IP || (self_->IPv6.IsValid() && ns.IP == self_->IPv6);
    });
    if (!selfServes) d.NameServerGroups.push_back(g);
  }
  return d;
}

// Order matters: peerGroups_ must be filled before mayInclude runs, selfOrd_ must be set before
// filterPolicyPeers can spot the computing peer, and the route steps read connected_ only after
// login-expired peers are taken out.
Result<CalculatedMap> Calculator::Run() {
  CalculatedMap m;
  m.Network = c_.Network;
  if (self_ == nullptr) return m;
  for (const auto& [gid, g] : c_.Groups) {
    if (contains(g.Peers, c_.PeerID)) peerGroups_.insert(gid);
  }
  // The computing peer is the first peer numbered, so its ordinal is 0.
  selfOrd_ = ordinal(c_.PeerID);

  connectionResources();
  // Cancellation is checked between the large phases and ends the calculation with the context's
  // error.
  if (Error err = ctx_.Err()) return err;

  // Offline peers keep their connected mark: they are not added again below.
  std::vector<uint32_t> active;
  active.reserve(connected_.size());
  for (uint32_t o : connected_) {
    const Peer& p = *slots_[o].peer;
    // Expiry is applied only when the account enables peer login expiration.
    if (c_.AccountSettings.PeerLoginExpirationEnabled && LoginExpired(p, c_.AccountSettings.PeerLoginExpiration, now_)) {
      m.OfflinePeers.push_back(p);
    } else {
      active.push_back(o);
    }
  }
  connected_ = std::move(active);

  std::vector<Route> routes = routesToSync();
  // The own routes are looked up again here; peerRoutesFirewallRules skips disabled ones.
  auto own = routingPeerRoutes(c_.PeerID).first;
  std::vector<RouteFirewallRule> routeRules = peerRoutesFirewallRules(own);
  if (Error err = ctx_.Err()) return err;

  std::vector<Route> resRoutes;
  std::vector<RouteFirewallRule> resRules;
  networkResources(resRoutes, resRules);

  m.Peers.reserve(connected_.size() + resourceRouters_.size() + resourceSources_.size());
  for (uint32_t o : connected_) m.Peers.push_back(*slots_[o].peer);
  std::unordered_set<std::string> extras;
  // Adds resource routers and sources that are not the computing peer, not already connected and
  // not added before. lookupPeer lets router-only peers through.
  auto addExtra = [&](const std::string& id) {
    if (id == c_.PeerID || extras.count(id)) return;
    auto known = ordinalOf_.find(id);
    // Login-expired peers still carry the connected mark, so they are not added back here.
    if (known != ordinalOf_.end() && known->second != kNone && slots_[known->second].connected) return;
    const Peer* p = lookupPeer(id);
    if (p == nullptr) return;
    extras.insert(id);
    m.Peers.push_back(*p);
  };
  for (const auto& id : resourceRouters_) addExtra(id);
  // Sources are added only when the computing peer routes some resource.
  if (isRoutingPeer_) {
    for (const auto& id : resourceSources_) addExtra(id);
  }

  // Resource routes come first, then peer routes, both passed through the IPv6 filtering and
  // expansion.
  m.Routes = filterAndExpand(std::move(resRoutes));
  for (auto& r : filterAndExpand(std::move(routes))) m.Routes.push_back(std::move(r));
  m.RoutesFirewallRules = std::move(resRules);
  for (auto& r : routeRules) m.RoutesFirewallRules.push_back(std::move(r));
  m.DNSConfig = dnsConfig();
  m.FirewallRules = buildRules();
  // Moved out, which is one reason Run can be called only once.
  m.AuthorizedUsers = std::move(authorized_);
  m.EnableSSH = enableSSH_;
  return m;
}

}  // namespace

bool Peer::HasCapability(int c) const {
  return std::find(Meta.Capabilities.begin(), Meta.Capabilities.end(), c) != Meta.Capabilities.end();
}

std::string Route::HAUniqueID() const {
  if (NetworkType == kNetworkTypeDomain) return NetID + "|" + join(Domains, ",");
  return NetID + "|" + prefixText(Network);
}

FirewallFeatures PeerSupportedFirewallFeatures(const std::string& version) {
  // Builds whose version starts with "development", "ci-" or "dev-" get both features; rfind at
  // position 0 checks a prefix.
  if (version.rfind("development", 0) == 0 || version.rfind("ci-", 0) == 0 || version.rfind("dev-", 0) == 0) {
    return {true, true};
  }
  int v[3];
  // An unreadable version gives no features.
  if (!parseVersion(version, v)) return {};
  FirewallFeatures f;
  // Example: "0.55.2" gives NativeSSH false and PortRanges true; "0.60.0" and later give both.
  f.NativeSSH = versionAtLeast(v, 0, 60, 0);
  f.PortRanges = f.NativeSSH || versionAtLeast(v, 0, 48, 0);
  return f;
}

bool LoginExpired(const Peer& p, Duration expiresAfter, const Time& now) {
  // Peers without a user, or with expiration turned off, never expire.
  if (p.UserID.empty() || !p.LoginExpirationEnabled) return false;
  // Time::Add works in seconds, so a huge duration cannot wrap around.
  Time deadline = p.LastLogin.value_or(Time{}).Add(expiresAfter);
  // A deadline equal to now counts as expired. A missing LastLogin counts from the zero time.
  return !(deadline > now);
}

bool NetworkMapComponents::IncludeIPv6() const {
  auto it = Peers.find(PeerID);
  if (it == Peers.end()) return false;
  const Peer& p = it->second;
  // All three are needed: IPv6 not disabled by the peer, the overlay capability, and a valid IPv6
  // address.
  return !p.Meta.Flags.DisableIPv6 && p.HasCapability(kCapabilityIPv6Overlay) && p.IPv6.IsValid();
}

// Built once and kept in routeIndex_; later calls return the same index even if Routes or Groups
// change afterwards. Group members are keyed by their IDs, and direct entries by the route's Peer.
const RouteIndex& NetworkMapComponents::routeIndex() const {
  if (routeIndex_) return *routeIndex_;
  auto idx = std::make_shared<RouteIndex>();
  for (size_t i = 0; i < Routes.size(); ++i) {
    const Route& r = Routes[i];
    for (const auto& gid : r.PeerGroups) {
      auto g = Groups.find(gid);
      if (g == Groups.end()) continue;
      for (const auto& pid : g->second.Peers) idx->byPeer[pid].push_back({i, true});
    }
    if (!r.Peer.empty()) idx->byPeer[r.Peer].push_back({i, false});
  }
  routeIndex_ = idx;
  return *routeIndex_;
}

Result<CalculatedMap> NetworkMapComponents::Calculate(const Context& ctx) const {
  // A fresh Calculator is made on each call, after an early cancellation check.
  if (Error err = ctx.Err()) return err;
  return Calculator(*this, ctx).Run();
}

}  // namespace sl::networkmap
