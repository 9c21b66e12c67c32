/*
 * Builds and maintains one nftables table per mesh interface by sending batches of JSON commands
 * through an Nft handle. Create only opens the handle. Init replaces any leftover table with fresh
 * base chains and the input and forward ACL chains, and records the table in the state manager.
 * Every later method refuses work before Init and after Close. Each added filter rule, port
 * forward, redirection or masquerade is kept in a map under its identity, together with its chain
 * and the handles nftables returned, so that deletion removes exactly those rules. One mutex
 * guards the maps and flags, and a manager's nft commands run while holding it.
 */
#include "firewall/nftables/manager.hpp"

#include <algorithm>

#include "statemanager/manager.hpp"
#include "core/context.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "firewall/nftables/nft.hpp"

namespace sl::firewall::nftables {

namespace {

using J = json::Value;

// The inet family lets one table see both IPv4 and IPv6 traffic. That is why rules add an explicit
// nfproto match wherever the address matches alone do not pin the family.
constexpr const char* kFamily = "inet";
// Every table of ours is this prefix plus the interface name, and OurTable checks for it before
// anything is deleted.
constexpr const char* kTablePrefix = "skylace-";

// Chain names inside our table.
constexpr const char* kInput = "input";
// Mesh traffic enters acl-in from input and acl-fwd from forward. Both visit the deny chain before
// the allow chain, so a drop rule wins over an accept rule for the same packet, and anything
// neither accepts reaches the final counted drop. The forward side does this only while routing is
// on and management is not legacy.
constexpr const char* kAclIn = "acl-in";
constexpr const char* kDenyIn = "deny-in";
constexpr const char* kAllowIn = "allow-in";
constexpr const char* kForward = "forward";
constexpr const char* kAclFwd = "acl-fwd";
constexpr const char* kDenyFwd = "deny-fwd";
constexpr const char* kAllowFwd = "allow-fwd";
// The NAT base chains: prerouting holds port forwards and inbound redirections, output-nat holds
// the redirections of locally sent traffic, and postrouting holds the masquerade rules.
constexpr const char* kPrerouting = "prerouting";
constexpr const char* kOutputNat = "output-nat";
constexpr const char* kPostrouting = "postrouting";
// The raw chains are created only by SetupEBPFProxyNoTrack, at priority -300, so they run before
// connection tracking.
constexpr const char* kRawPrerouting = "raw-prerouting";
constexpr const char* kRawOutput = "raw-output";

// IP protocol numbers: names would be looked up in the host's
// /etc/protocols.
constexpr int kTCP = 6, kUDP = 17, kICMP = 1, kICMPv6 = 58;

// Builds a JSON object from the pairs in order; a repeated key overwrites the earlier value.
J Obj(std::initializer_list<std::pair<const char*, J>> kv) {
  J o = J::object();
  for (const auto& [k, v] : kv) o[k] = v;
  return o;
}

// An nftables match expression. op defaults to equality; callers pass "!=" for a negated match and
// "in" for flag and set-membership tests.
J Match(J left, J right, const char* op = "==") {
  return Obj({{"match", Obj({{"op", op}, {"left", std::move(left)}, {"right", std::move(right)}})}});
}
J Meta(const char* key) { return Obj({{"meta", Obj({{"key", key}})}}); }
J Payload(const char* proto, const char* field) {
  return Obj({{"payload", Obj({{"protocol", proto}, {"field", field}})}});
}
J Ct(const char* key) { return Obj({{"ct", Obj({{"key", key}})}}); }
// A statement without an argument, written as the key with a null value; used for accept, drop,
// counter, masquerade and notrack.
J Verdict(const char* v) { return Obj({{v, nullptr}}); }
J Jump(const char* chain) { return Obj({{"jump", Obj({{"target", chain}})}}); }

J PrefixValue(const Prefix& p) {
  const Prefix m = p.Masked();
  if (m.IsSingleIP()) return J(m.Addr().String());
  return Obj({{"prefix", Obj({{"addr", m.Addr().String()}, {"len", m.Bits()}})}});
}

// One prefix is matched directly; several become an anonymous set, which nftables checks as
// membership.
J AddrValue(const std::vector<Prefix>& ps) {
  if (ps.size() == 1) return PrefixValue(ps[0]);
  J set = J::array();
  for (const auto& p : ps) set.push_back(PrefixValue(p));
  return Obj({{"set", set}});
}

// A two-value range becomes a range object, so 1000 and 2000 give {"range":[1000,2000]}. A single
// value is a bare number, and anything else becomes an anonymous set of the values.
J PortValue(const Port& p) {
  if (p.isRange && p.values.size() == 2) return Obj({{"range", J::array({p.values[0], p.values[1]})}});
  if (p.values.size() == 1) return J(p.values[0]);
  J set = J::array();
  for (auto v : p.values) set.push_back(v);
  return Obj({{"set", set}});
}

// A /0 source admits every address of its family, so callers match the family alone instead of the
// source address.
bool AnyDefault(const std::vector<Prefix>& ps) {
  return std::any_of(ps.begin(), ps.end(), [](const Prefix& p) { return p.Bits() == 0; });
}

const char* IPProto(bool v6) { return v6 ? "ip6" : "ip"; }
const char* NfProto(bool v6) { return v6 ? "ipv6" : "ipv4"; }

// The protocol's match (none for "all") and the header its ports live in.
Result<std::pair<std::optional<J>, const char*>> ProtoMatch(const Protocol& proto, bool v6, bool hasPorts) {
  if (proto == ProtocolTCP) return std::pair{std::optional<J>(Match(Meta("l4proto"), kTCP)), "tcp"};
  if (proto == ProtocolUDP) return std::pair{std::optional<J>(Match(Meta("l4proto"), kUDP)), "udp"};
  // ICMP returns an empty header name, so AddFilterRule leaves out any port match. The protocol
  // number follows the family: 1 for IPv4 and 58 for IPv6.
  if (proto == ProtocolICMP) return std::pair{std::optional<J>(Match(Meta("l4proto"), v6 ? kICMPv6 : kICMP)), ""};
  if (proto == ProtocolALL) {
    // Ports with "all" mean the ports of TCP and UDP.
    if (hasPorts)
      return std::pair{std::optional<J>(Match(Meta("l4proto"), Obj({{"set", J::array({kTCP, kUDP})}}))), "th"};
    // "all" without ports adds no protocol match at all.
    return std::pair{std::optional<J>(), ""};
  }
  // Any other protocol text fails the whole rule before anything is sent to nftables.
  return Errorf("unsupported protocol %q", proto);
}

// The handle given back to callers. It holds the content-derived rule id, which finds the
// installed nftables rules, and the policy id from the call that created it.
class NftRule final : public Rule {
 public:
  NftRule(RuleID id, std::string policyID) : id_(std::move(id)), policyID_(std::move(policyID)) {}
  RuleID ID() const override { return id_; }
  const std::string& PolicyID() const { return policyID_; }

 private:
  RuleID id_;
  std::string policyID_;
};

// nft reports a rule handle that no longer exists with the ENOENT text. Matching that text tells
// an already removed rule apart from a real failure.
bool NotFound(const Error& e) {
  return e && e.Message().find("No such file or directory") != std::string::npos;
}

Error DeleteTableWith(Nft& nft, const std::string& table) {
  // Adding an existing table changes nothing, so the pair deletes the table
  // whether or not it was there, in one transaction.
  J body = Obj({{"family", kFamily}, {"name", table}});
  J cmds = J::array({Obj({{"add", Obj({{"table", body}})}}), Obj({{"delete", Obj({{"table", body}})}})});
  auto r = nft.Run(cmds);
  return r ? Error() : r.error();
}

// The prefix is 8 characters long, so the length test also refuses the bare prefix with no
// interface part.
bool OurTable(const std::string& name) { return name.rfind(kTablePrefix, 0) == 0 && name.size() > 8; }

// Persisting waits at most 3 seconds, so a slow state store cannot hold up setup or teardown for
// longer than that.
Error PersistBounded(statemanager::Manager* sm) {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(3));
  Error err = sm->PersistState(ctx);
  cancel();
  return err;
}

}  // namespace

std::string TableName(const std::string& ifaceName) { return kTablePrefix + ifaceName; }

// Listing chains changes nothing and fails when nftables does not answer, which is all
// NewKernelFirewall needs to know.
Error Probe() {
  auto nft = Nft::Open();
  if (!nft) return nft.error();
  J cmds = J::array({Obj({{"list", Obj({{"chains", J::object()}})}})});
  auto r = (*nft)->Run(cmds);
  return r ? Error() : r.error();
}

Error DeleteTable(const std::string& table) {
  // Only names with our prefix are deleted, so a table name read from a state file cannot remove a
  // table this code did not create.
  if (!OurTable(table)) return Errorf("refusing to delete table %q: not one of ours", table);
  auto nft = Nft::Open();
  if (!nft) return nft.error();
  return DeleteTableWith(**nft, table);
}

// ---- state record

Result<std::string> State::MarshalJSON() const {
  // The record holds only the family and the table name, which is enough for Cleanup to find and
  // drop the table.
  J o = J::object();
  o["family"] = family_;
  o["table"] = table_;
  return o.dump();
}

// Reads family and then table; the first error from either is returned as it is.
Error State::UnmarshalJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (auto e = json::GetString(*v, "family", family_)) return e;
  return json::GetString(*v, "table", table_);
}

Error State::Cleanup() {
  // An empty table name means there is nothing to remove. A record whose family or name is not
  // ours only produces a warning and is never acted on.
  if (table_.empty()) return Error();
  if (family_ != kFamily || !OurTable(table_)) {
    log::Warnf("not removing nftables table %s %s named in the state file: not one of ours", family_, table_);
    return Error();
  }
  if (auto err = DeleteTable(table_)) return Errorf("delete nftables table %s: %w", table_, err);
  log::Infof("removed nftables table %s left by an earlier run", table_);
  return Error();
}

// ---- manager

Result<std::shared_ptr<Manager>> Manager::Create(std::shared_ptr<IFaceMapper> iface) {
  // Opening the nft handle is the only system work done here; no table exists until Init.
  if (!iface) return NewError("no interface");
  auto nft = Nft::Open();
  if (!nft) return nft.error();
  std::shared_ptr<Manager> m(new Manager());
  m->iface_ = std::move(iface);
  // The interface name is read once. The table name and the iifname and oifname matches all use
  // this copy.
  m->ifname_ = m->iface_->Name();
  m->table_ = TableName(m->ifname_);
  m->nft_ = std::move(*nft);
  return m;
}

Manager::~Manager() = default;

// Scopes every object command to our table in the inet family, so callers pass only the object's
// name and its own fields.
J Manager::Cmd(const char* verb, const char* kind, J body) const {
  body["family"] = kFamily;
  body["table"] = table_;
  return Obj({{verb, Obj({{kind, std::move(body)}})}});
}

// The comment carries the rule id or key, which makes our rules recognisable in nft's listing. An
// empty comment is left out.
J Manager::RuleCmd(const std::string& chain, J expr, const std::string& comment) const {
  J body = Obj({{"chain", chain}, {"expr", std::move(expr)}});
  if (!comment.empty()) body["comment"] = comment;
  return Cmd("add", "rule", std::move(body));
}

// A second Init after success does nothing, and Init after Close fails. On success the table
// exists with all its chains, and the state record has been written and persisted; failing to
// record state is only logged.
Error Manager::Init(statemanager::Manager* stateManager) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return NewError("firewall is closed");
    if (initialized_) return Error();
    // A table of ours that is still there belongs to a run that did not
    // stop; nothing in it is current.
    if (auto err = DeleteTableWith(*nft_, table_)) return Errorf("remove stale table %s: %w", table_, err);

    // Everything below goes in one batch, so the table and its chains appear together or not at
    // all.
    J cmds = J::array();
    J table = Obj({{"family", kFamily}, {"name", table_}});
    cmds.push_back(Obj({{"add", Obj({{"table", table}})}}));
    // All base chains default to accept: only traffic sent into the ACL chains can be dropped, and
    // other host traffic passes through this table unchanged.
    auto base = [&](const char* name, const char* type, const char* hook, int prio) {
      cmds.push_back(
          Cmd("add", "chain", Obj({{"name", name}, {"type", type}, {"hook", hook}, {"prio", prio}, {"policy", "accept"}})));
    };
    auto regular = [&](const char* name) { cmds.push_back(Cmd("add", "chain", Obj({{"name", name}}))); };
    base(kInput, "filter", "input", 0);
    base(kForward, "filter", "forward", 0);
    // Priorities -100 and 100 are the usual places for destination NAT and source NAT.
    base(kPrerouting, "nat", "prerouting", -100);
    base(kOutputNat, "nat", "output", -100);
    base(kPostrouting, "nat", "postrouting", 100);
    for (const char* c : {kAclIn, kDenyIn, kAllowIn, kAclFwd, kDenyFwd, kAllowFwd}) regular(c);

    // Only packets arriving on the mesh interface enter the ACL chains.
    const J fromMesh = Match(Meta("iifname"), ifname_);
    cmds.push_back(RuleCmd(kInput, J::array({fromMesh, Jump(kAclIn)}), ""));
    cmds.push_back(RuleCmd(kForward, J::array({fromMesh, Jump(kAclFwd)}), ""));
    // Replies of admitted flows, and traffic already translated by a port forward, pass before any
    // deny rule is checked.
    const J tracked = Match(Ct("state"), J::array({"established", "related"}), "in");
    const J translated = Match(Ct("status"), "dnat", "in");
    cmds.push_back(RuleCmd(kAclIn, J::array({tracked, Verdict("accept")}), ""));
    cmds.push_back(RuleCmd(kAclIn, J::array({translated, Verdict("accept")}), ""));
    cmds.push_back(RuleCmd(kAclIn, J::array({Jump(kDenyIn)}), ""));
    cmds.push_back(RuleCmd(kAclIn, J::array({Jump(kAllowIn)}), ""));
    cmds.push_back(RuleCmd(kAclIn, J::array({Verdict("counter"), Verdict("drop")}), ""));
    auto r = nft_->Run(cmds);
    if (!r) return Errorf("create table %s: %w", table_, r.error());
    // The forward ACL is built by a separate call so that EnableRouting, DisableRouting and
    // SetLegacyManagement can rebuild it on its own. If it cannot be built, the new table is
    // removed again and the manager stays uninitialised.
    if (auto err = RewriteForwardLocked()) {
      (void)DeleteTableWith(*nft_, table_);
      return err;
    }
    initialized_ = true;
  }
  // The state step runs outside the lock, because persisting can block for up to 3 seconds.
  if (stateManager) {
    stateManager->RegisterState<State>();
    if (auto err = stateManager->UpdateState(State(kFamily, table_))) {
      log::Warnf("failed to record nftables state: %v", err);
    } else if (auto err = PersistBounded(stateManager)) {
      log::Warnf("failed to persist nftables state: %v", err);
    }
  }
  log::Infof("nftables table %s %s created for interface %s", kFamily, table_, ifname_);
  return Error();
}

// Needs mu_ held and the table in place. acl-fwd is flushed and refilled in one batch. It takes
// one of three shapes: with routing off, only established and port-forwarded traffic passes; with
// legacy management, all routed mesh traffic is accepted; otherwise packets go through deny-fwd
// and then allow-fwd. The counted drop always ends the chain.
Error Manager::RewriteForwardLocked() {
  J cmds = J::array();
  cmds.push_back(Cmd("flush", "chain", Obj({{"name", kAclFwd}})));
  cmds.push_back(
      RuleCmd(kAclFwd, J::array({Match(Ct("state"), J::array({"established", "related"}), "in"), Verdict("accept")}), ""));
  cmds.push_back(RuleCmd(kAclFwd, J::array({Match(Ct("status"), "dnat", "in"), Verdict("accept")}), ""));
  if (routing_) {
    if (legacy_) {
      // Old management servers send no route rules: routed traffic is
      // admitted as it was before they existed.
      cmds.push_back(RuleCmd(kAclFwd, J::array({Verdict("accept")}), ""));
    } else {
      cmds.push_back(RuleCmd(kAclFwd, J::array({Jump(kDenyFwd)}), ""));
      cmds.push_back(RuleCmd(kAclFwd, J::array({Jump(kAllowFwd)}), ""));
    }
  }
  cmds.push_back(RuleCmd(kAclFwd, J::array({Verdict("counter"), Verdict("drop")}), ""));
  auto r = nft_->Run(cmds);
  return r ? Error() : Errorf("set up forwarding rules: %w", r.error());
}

// A second Close returns at once. closed_ is set, and all bookkeeping is dropped, even when the
// table could not be deleted.
Error Manager::Close(statemanager::Manager* stateManager) {
  Error err;
  {
    std::lock_guard lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    if (initialized_) {
      if (auto e = DeleteTableWith(*nft_, table_)) err = Errorf("delete nftables table %s: %w", table_, e);
    }
    filterRules_.clear();
    dnatRules_.clear();
    inboundDNAT_.clear();
    outputDNAT_.clear();
    natRules_.clear();
    sets_.clear();
  }
  // The record stays while the table does, so that a later start retries.
  if (stateManager && !err) {
    // Only an existing record is deleted and persisted, so a Close without a recorded state writes
    // nothing.
    if (stateManager->GetState(State::kName)) {
      if (auto e = stateManager->DeleteState(State::kName)) log::Debugf("drop nftables state: %v", e);
      if (auto e = PersistBounded(stateManager)) log::Warnf("failed to persist state: %v", e);
    }
  }
  return err;
}

// Runs the commands as one batch and returns the handle nftables reported for each added rule. The
// count is checked after the batch has already run.
Result<std::vector<uint64_t>> Manager::AddRules(std::vector<J> cmds) {
  J batch = J::array();
  for (auto& c : cmds) batch.push_back(std::move(c));
  auto r = nft_->Run(batch);
  if (!r) return r.error();
  auto handles = AddedRuleHandles(*r);
  if (handles.size() != batch.size()) return Errorf("nftables reported %d rule handles for %d rules", handles.size(), batch.size());
  return handles;
}

Error Manager::DeleteHandles(const std::string& chain, const std::vector<uint64_t>& handles) {
  // An empty handle list is a no-op.
  if (handles.empty()) return Error();
  J batch = J::array();
  for (auto h : handles) batch.push_back(Cmd("delete", "rule", Obj({{"chain", chain}, {"handle", h}})));
  auto r = nft_->Run(batch);
  if (r) return Error();
  // One rule already gone fails the whole batch: delete the rest one by one.
  std::vector<Error> errs;
  for (auto h : handles) {
    auto one = nft_->Run(J::array({Cmd("delete", "rule", Obj({{"chain", chain}, {"handle", h}}))}));
    // Handles that are already gone count as deleted; other failures are collected and returned
    // together.
    if (!one && !NotFound(one.error())) errs.push_back(one.error());
  }
  return CombineErrors(errs);
}

// Each logical set exists twice, once per family, because an nftables set holds one address type.
// The IPv6 variant carries the -v6 suffix.
std::string Manager::SetName(const Set& s, bool v6) const { return s.HashedName() + (v6 ? "-v6" : ""); }

// sets_ records the created sets by hashed name, so each set is created once per manager, with
// both family variants in one batch. The interval flag lets elements be prefixes, and auto-merge
// joins overlapping ones.
Error Manager::EnsureSetLocked(const Set& s) {
  const std::string name = s.HashedName();
  if (sets_.count(name)) return Error();
  J batch = J::array();
  for (bool v6 : {false, true}) {
    J body = Obj({{"name", SetName(s, v6)},
                  {"type", v6 ? "ipv6_addr" : "ipv4_addr"},
                  {"flags", J::array({"interval"})},
                  {"auto-merge", true}});
    batch.push_back(Cmd("add", "set", std::move(body)));
  }
  auto r = nft_->Run(batch);
  if (!r) return Errorf("create set %s: %w", name, r.error());
  sets_.insert(name);
  return Error();
}

Result<std::shared_ptr<Rule>> Manager::AddFilterRule(const std::string& id, const std::vector<Prefix>& sources,
                                                     const Network& destination, const Protocol& proto,
                                                     const std::optional<Port>& sPort,
                                                     const std::optional<Port>& dPort, Action action) {
  // These checks run before the lock, so a rule with no sources or with an action other than
  // accept or drop never reaches nftables.
  if (sources.empty()) return ErrNoSources;
  if (action != ActionAccept && action != ActionDrop) return Errorf("unsupported action %d", int(action));
  // The id ignores the policy id, so a second policy with the same rule gets back the first rule
  // object and no new nftables rules are added.
  const RuleID rid = GenerateRuleID(sources, destination, proto, sPort, dPort, action);
  std::lock_guard lk(mu_);
  if (closed_ || !initialized_) return NewError("firewall is not initialized");
  if (auto it = filterRules_.find(rid); it != filterRules_.end()) return it->second.rule;

  std::vector<Prefix> byFamily[2];
  for (const auto& s : sources) {
    const Prefix u = UnmapPrefix(s);
    if (!u.IsValid()) return Errorf("invalid source %s", s.String());
    byFamily[u.Addr().Is6() ? 1 : 0].push_back(u.Masked());
  }
  const bool routed = !destination.IsZero();
  // A zero destination means traffic to this peer, on the input side; anything else is routed, on
  // the forward side. For example, a routed accept rule goes to allow-fwd, and a drop rule to this
  // peer goes to deny-in.
  const std::string chain = std::string(action == ActionDrop ? "deny-" : "allow-") + (routed ? "fwd" : "in");
  if (destination.IsSet()) {
    if (auto err = EnsureSetLocked(destination.set)) return err;
  }
  // Empty port lists count as no ports.
  const bool hasPorts = (sPort && !sPort->values.empty()) || (dPort && !dPort->values.empty());

  std::vector<J> cmds;
  for (int f = 0; f < 2; ++f) {
    const bool v6 = f == 1;
    const auto& srcs = byFamily[f];
    if (srcs.empty()) continue;
    std::optional<Prefix> dst;
    if (destination.IsPrefix()) {
      dst = UnmapPrefix(destination.prefix).Masked();
      // A prefix destination of the other family can never match this family's sources, so no rule
      // is made for them.
      if (dst->Addr().Is6() != v6) continue;
    }
    J expr = J::array();
    if (AnyDefault(srcs) || (dst && dst->Bits() == 0)) expr.push_back(Match(Meta("nfproto"), NfProto(v6)));
    if (!AnyDefault(srcs)) expr.push_back(Match(Payload(IPProto(v6), "saddr"), AddrValue(srcs)));
    if (dst && dst->Bits() > 0) expr.push_back(Match(Payload(IPProto(v6), "daddr"), PrefixValue(*dst)));
    // A set destination matches this family's variant of the set, which UpdateSet fills.
    if (destination.IsSet()) expr.push_back(Match(Payload(IPProto(v6), "daddr"), "@" + SetName(destination.set, v6)));
    auto pm = ProtoMatch(proto, v6, hasPorts);
    if (!pm) return pm.error();
    if (pm->first) expr.push_back(*pm->first);
    // An empty header name, from ICMP or from "all" without ports, leaves the port matches out.
    if (*pm->second) {
      if (sPort && !sPort->values.empty()) expr.push_back(Match(Payload(pm->second, "sport"), PortValue(*sPort)));
      if (dPort && !dPort->values.empty()) expr.push_back(Match(Payload(pm->second, "dport"), PortValue(*dPort)));
    }
    expr.push_back(Verdict("counter"));
    expr.push_back(Verdict(action == ActionDrop ? "drop" : "accept"));
    // The rule id becomes the comment of every nftables rule created for it.
    cmds.push_back(RuleCmd(chain, std::move(expr), rid));
  }
  // Reached when every family was skipped because of a family mismatch.
  if (cmds.empty())
    return Errorf("destination %s does not match the address family of the sources", destination.String());
  auto handles = AddRules(std::move(cmds));
  if (!handles) return Errorf("add rule %s: %w", rid, handles.error());
  auto rule = std::make_shared<NftRule>(rid, id);
  // The chain and handles are what DeleteFilterRule needs to remove all of this rule's nftables
  // rules.
  filterRules_[rid] = Installed{chain, *handles, rule};
  return std::shared_ptr<Rule>(rule);
}

Error Manager::DeleteFilterRule(const std::shared_ptr<Rule>& rule) {
  // A rule that was never added, or has already been deleted, is an error.
  if (!rule) return Errorf("delete rule: no rule with such id: %v", "<nil>");
  std::lock_guard lk(mu_);
  auto it = filterRules_.find(rule->ID());
  if (it == filterRules_.end()) return Errorf("delete rule: no rule with such id: %v", rule->ID());
  if (closed_) return Error();
  // The record stays when deletion fails, so the delete can be tried again.
  if (auto err = DeleteHandles(it->second.chain, it->second.handles)) return Errorf("delete rule %s: %w", rule->ID(), err);
  filterRules_.erase(it);
  return Error();
}

size_t Manager::FilterRuleCount() const {
  std::lock_guard lk(mu_);
  return filterRules_.size();
}

// Turns on the routed part of the forward ACL. The flag is restored if the rewrite fails, so it
// keeps matching the installed chain.
Error Manager::EnableRouting() {
  std::lock_guard lk(mu_);
  if (closed_ || !initialized_) return NewError("firewall is not initialized");
  if (routing_) return Error();
  routing_ = true;
  if (auto err = RewriteForwardLocked()) {
    routing_ = false;
    return err;
  }
  return Error();
}

Error Manager::DisableRouting() {
  std::lock_guard lk(mu_);
  // Without a table there is nothing to undo, so this succeeds quietly.
  if (closed_ || !initialized_) return Error();
  if (!routing_) return Error();
  routing_ = false;
  if (auto err = RewriteForwardLocked()) {
    routing_ = true;
    return err;
  }
  return Error();
}

// The flag is stored even before Init or while routing is off; Init and a later EnableRouting
// build the chain from it.
Error Manager::SetLegacyManagement(bool isLegacy) {
  std::lock_guard lk(mu_);
  if (legacy_ == isLegacy) return Error();
  legacy_ = isLegacy;
  if (closed_ || !initialized_ || !routing_) return Error();
  return RewriteForwardLocked();
}

// ---- NAT

Result<std::shared_ptr<Rule>> Manager::AddDNATRule(const ForwardRule& rule) {
  // The rule's ID string is the dedupe key, so adding the same forward twice returns the first
  // rule.
  const std::string id = rule.ID();
  if (!rule.translatedAddress.IsValid()) return Errorf("invalid translated address for %s", rule.String());
  if (rule.protocol != ProtocolTCP && rule.protocol != ProtocolUDP)
    return Errorf("unsupported protocol %q for a port forward", rule.protocol);
  if (rule.destinationPort.values.empty()) return Errorf("no destination port for %s", rule.String());
  std::lock_guard lk(mu_);
  if (closed_ || !initialized_) return NewError("firewall is not initialized");
  if (auto it = dnatRules_.find(id); it != dnatRules_.end()) return it->second.rule;
  // The translated address decides the family; a mapped IPv4 address is unmapped, so the rule
  // matches IPv4 traffic.
  const IPAddr to = rule.translatedAddress.Unmap();
  const bool v6 = to.Is6();
  const char* l4 = rule.protocol == ProtocolTCP ? "tcp" : "udp";
  J nat = Obj({{"family", IPProto(v6)}, {"addr", to.String()}});
  // Without a translated port, only the address is rewritten and the destination port is kept.
  if (!rule.translatedPort.values.empty()) nat["port"] = PortValue(rule.translatedPort);
  J expr = J::array({Match(Meta("iifname"), ifname_), Match(Meta("nfproto"), NfProto(v6)),
                     Match(Meta("l4proto"), rule.protocol == ProtocolTCP ? kTCP : kUDP),
                     Match(Payload(l4, "dport"), PortValue(rule.destinationPort)), Obj({{"dnat", nat}})});
  auto handles = AddRules({RuleCmd(kPrerouting, std::move(expr), "dnat " + id)});
  if (!handles) return Errorf("add port forward %s: %w", id, handles.error());
  auto r = std::make_shared<NftRule>(id, "");
  dnatRules_[id] = Installed{kPrerouting, *handles, r};
  return std::shared_ptr<Rule>(r);
}

Error Manager::DeleteDNATRule(const std::shared_ptr<Rule>& rule) {
  if (!rule) return NewError("delete port forward: no rule");
  std::lock_guard lk(mu_);
  auto it = dnatRules_.find(rule->ID());
  if (it == dnatRules_.end()) return Errorf("delete port forward: no rule with such id: %v", rule->ID());
  if (closed_) return Error();
  if (auto err = DeleteHandles(it->second.chain, it->second.handles)) return Errorf("delete port forward: %w", err);
  dnatRules_.erase(it);
  return Error();
}

Error Manager::AddRedirect(const char* chain, std::map<std::string, Installed>& into, const IPAddr& localAddr,
                           const Protocol& proto, uint16_t originalPort, uint16_t translatedPort) {
  if (proto != ProtocolTCP && proto != ProtocolUDP) return Errorf("unsupported protocol: %s", proto);
  const IPAddr addr = localAddr.Unmap();
  if (!addr.IsValid()) return NewError("invalid local address");
  const std::string key = Sprintf("%s %s %d %d", addr.String(), proto, originalPort, translatedPort);
  std::lock_guard lk(mu_);
  if (closed_ || !initialized_) return NewError("firewall is not initialized");
  if (into.count(key)) return Error();
  const bool v6 = addr.Is6();
  const char* l4 = proto == ProtocolTCP ? "tcp" : "udp";
  // Packets to addr on the original port are sent to the same address on the translated port.
  J expr = J::array({Match(Payload(IPProto(v6), "daddr"), addr.String()),
                     Match(Meta("l4proto"), proto == ProtocolTCP ? kTCP : kUDP),
                     Match(Payload(l4, "dport"), originalPort),
                     Obj({{"dnat", Obj({{"family", IPProto(v6)}, {"addr", addr.String()}, {"port", translatedPort}})}})});
  auto handles = AddRules({RuleCmd(chain, std::move(expr), "redirect " + key)});
  if (!handles) return Errorf("add redirection %s: %w", key, handles.error());
  into[key] = Installed{chain, *handles, nullptr};
  return Error();
}

Error Manager::RemoveRedirect(std::map<std::string, Installed>& from, const IPAddr& localAddr,
                              const Protocol& proto, uint16_t originalPort, uint16_t translatedPort) {
  // Builds the same key as AddRedirect. An unknown key, or a closed manager, succeeds without
  // doing anything.
  const std::string key = Sprintf("%s %s %d %d", localAddr.Unmap().String(), proto, originalPort, translatedPort);
  std::lock_guard lk(mu_);
  auto it = from.find(key);
  if (it == from.end() || closed_) return Error();
  if (auto err = DeleteHandles(it->second.chain, it->second.handles)) return Errorf("remove redirection %s: %w", key, err);
  from.erase(it);
  return Error();
}

Error Manager::AddInboundDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                              uint16_t translatedPort) {
  return AddRedirect(kPrerouting, inboundDNAT_, localAddr, proto, originalPort, translatedPort);
}

Error Manager::RemoveInboundDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                                 uint16_t translatedPort) {
  return RemoveRedirect(inboundDNAT_, localAddr, proto, originalPort, translatedPort);
}

Error Manager::AddOutputDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                             uint16_t translatedPort) {
  return AddRedirect(kOutputNat, outputDNAT_, localAddr, proto, originalPort, translatedPort);
}

Error Manager::RemoveOutputDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                                uint16_t translatedPort) {
  return RemoveRedirect(outputDNAT_, localAddr, proto, originalPort, translatedPort);
}

Error Manager::AddNatRule(const RouterPair& pair) {
  // The key is formatted from the route id and the inverse flag, so a pair and its inverse are
  // separate entries.
  const std::string key = pair.GenKey("%s-%t");
  std::lock_guard lk(mu_);
  if (closed_ || !initialized_) return NewError("firewall is not initialized");
  // A pair without masquerade needs no rule here and is not recorded.
  if (natRules_.count(key) || !pair.masquerade) return Error();
  for (const Network* n : {&pair.source, &pair.destination}) {
    if (n->IsSet()) {
      if (auto err = EnsureSetLocked(n->set)) return err;
    }
  }
  // Traffic of the routed pair leaving towards the routed network (or, for
  // the inverse pair, into the mesh) leaves with this host's address.
  std::vector<J> cmds;
  for (bool v6 : {false, true}) {
    J expr = J::array();
    // Only routed traffic: from the mesh out to the routed network or, for
    // the inverse pair, from elsewhere into the mesh.
    expr.push_back(Match(Meta("oifname"), ifname_, pair.inverse ? "==" : "!="));
    if (!pair.inverse) expr.push_back(Match(Meta("iifname"), ifname_));
    bool familyOK = true;
    bool any = false;
    for (auto [n, field] : {std::pair{&pair.source, "saddr"}, std::pair{&pair.destination, "daddr"}}) {
      if (n->IsPrefix()) {
        const Prefix p = UnmapPrefix(n->prefix).Masked();
        if (p.Addr().Is6() != v6) familyOK = false;
        if (p.Bits() > 0) expr.push_back(Match(Payload(IPProto(v6), field), PrefixValue(p)));
        any = true;
      } else if (n->IsSet()) {
        expr.push_back(Match(Payload(IPProto(v6), field), "@" + SetName(n->set, v6)));
        any = true;
      }
    }
    // A family is skipped when a prefix belongs to the other family, or when neither side names a
    // network.
    if (!familyOK || !any) continue;
    // The family match goes first, so a pair whose networks add no address match, such as /0
    // prefixes, still stays within one family.
    expr.insert(expr.begin(), Match(Meta("nfproto"), NfProto(v6)));
    expr.push_back(Verdict("masquerade"));
    cmds.push_back(RuleCmd(kPostrouting, std::move(expr), "nat " + key));
  }
  // Reached when both networks are zero, or when their prefixes are of different families.
  if (cmds.empty()) return Errorf("router pair %s has no usable networks", pair.id);
  auto handles = AddRules(std::move(cmds));
  if (!handles) return Errorf("add masquerade for %s: %w", pair.id, handles.error());
  natRules_[key] = Installed{kPostrouting, *handles, nullptr};
  return Error();
}

Error Manager::RemoveNatRule(const RouterPair& pair) {
  const std::string key = pair.GenKey("%s-%t");
  std::lock_guard lk(mu_);
  auto it = natRules_.find(key);
  if (it == natRules_.end() || closed_) return Error();
  if (auto err = DeleteHandles(it->second.chain, it->second.handles)) return Errorf("remove masquerade for %s: %w", pair.id, err);
  natRules_.erase(it);
  return Error();
}

// Done once per manager: later calls are no-ops, even with other ports.
Error Manager::SetupEBPFProxyNoTrack(uint16_t proxyPort, uint16_t wgPort) {
  std::lock_guard lk(mu_);
  if (closed_ || !initialized_) return NewError("firewall is not initialized");
  if (noTrack_) return Error();
  // The proxy and WireGuard talk over loopback; tracking those flows only
  // fills the connection table.
  J batch = J::array();
  batch.push_back(Cmd("add", "chain", Obj({{"name", kRawPrerouting}, {"type", "filter"}, {"hook", "prerouting"},
                                           {"prio", -300}, {"policy", "accept"}})));
  batch.push_back(Cmd("add", "chain", Obj({{"name", kRawOutput}, {"type", "filter"}, {"hook", "output"},
                                           {"prio", -300}, {"policy", "accept"}})));
  // Four rules in all: on each hook, UDP on loopback from the proxy port to the WireGuard port,
  // and back.
  for (auto [chain, dir] : {std::pair{kRawPrerouting, "iifname"}, std::pair{kRawOutput, "oifname"}}) {
    for (auto [s, d] : {std::pair{proxyPort, wgPort}, std::pair{wgPort, proxyPort}}) {
      batch.push_back(RuleCmd(chain,
                              J::array({Match(Meta(dir), "lo"), Match(Meta("l4proto"), kUDP),
                                        Match(Payload("udp", "sport"), s), Match(Payload("udp", "dport"), d),
                                        Verdict("notrack")}),
                              "proxy notrack"));
    }
  }
  auto r = nft_->Run(batch);
  if (!r) return Errorf("set up proxy notrack: %w", r.error());
  noTrack_ = true;
  return Error();
}

// Creates the set first if needed, then adds the prefixes as elements. Elements already in the set
// stay, so this only grows it. Invalid prefixes are skipped, and a list with none left does
// nothing.
Error Manager::UpdateSet(const Set& set, const std::vector<Prefix>& prefixes) {
  std::lock_guard lk(mu_);
  if (closed_ || !initialized_) return NewError("firewall is not initialized");
  if (auto err = EnsureSetLocked(set)) return err;
  J elems[2] = {J::array(), J::array()};
  for (const auto& p : prefixes) {
    const Prefix u = UnmapPrefix(p);
    if (!u.IsValid()) continue;
    elems[u.Addr().Is6() ? 1 : 0].push_back(PrefixValue(u));
  }
  J batch = J::array();
  for (int f = 0; f < 2; ++f) {
    if (elems[f].empty()) continue;
    batch.push_back(Cmd("add", "element", Obj({{"name", SetName(set, f == 1)}, {"elem", elems[f]}})));
  }
  if (batch.empty()) return Error();
  auto r = nft_->Run(batch);
  return r ? Error() : Errorf("update set %s: %w", set.HashedName(), r.error());
}

}  // namespace sl::firewall::nftables
