/*
 * Tests DefaultManager, which turns the peer rules and route rules of a management NetworkMap into
 * backend filter rules. Most tests run it against FakeBackend, which records every requested rule
 * under its GenerateRuleID key and can be made to refuse adds, deletes or the final Flush; the
 * last test drives the real userspace filter and checks packet verdicts. The tests cover how rules
 * merge, how the configuration hash makes an unchanged map cost nothing, and why deny rules are
 * all-or-nothing while accept rules are best-effort. They also cover how HasAppliedConfig turning
 * false after any partial failure makes the next call apply the same map again.
 */
#include "client/acl/manager.hpp"

#include <gtest/gtest.h>

#include <set>

#include "firewall/uspfilter/filter.hpp"
#include "management/proto/management.pb.h"
#include "support/fakes.hpp"

namespace sl::acl {
namespace {

using firewall::Action;
using firewall::Network;
using firewall::Port;
using firewall::Rule;
using fwtest::Addr;
using fwtest::Bytes;

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
management::FirewallRule FR(const char* peerIP, management::RuleDirection dir, management::RuleAction action,
                            management::RuleProtocol proto, const char* port = "", const char* policy = "pol-1") {
  management::FirewallRule r;
  r.set_peerip(peerIP);
  r.set_direction(dir);
  r.set_action(action);
  r.set_protocol(proto);
  r.set_port(port);
  r.set_policyid(policy);
  return r;
}
void SetPeerIP(management::FirewallRule& r, const char* ip) { r.set_peerip(ip); }
#pragma GCC diagnostic pop

// Every route rule is an accept rule with policy "route-pol"; a port of 0 leaves portinfo unset
// rather than setting port 0.
management::RouteFirewallRule RR(std::vector<std::string> sources, const char* dest, management::RuleProtocol proto,
                                 uint32_t port = 0) {
  management::RouteFirewallRule r;
  for (auto& s : sources) r.add_sourceranges(s);
  r.set_destination(dest);
  r.set_protocol(proto);
  r.set_action(management::ACCEPT);
  r.set_policyid("route-pol");
  if (port) r.mutable_portinfo()->set_port(port);
  return r;
}

// A backend that records what the ACL manager asks for and fails on
// request.
class FakeBackend : public firewall::Manager {
 public:
  // It keeps every argument of the add call, so tests can check exactly what the manager asked the
  // backend for.
  struct FakeRule : Rule {
    firewall::RuleID id;
    std::vector<Prefix> sources;
    Network dst;
    std::string proto, policy;
    std::optional<Port> sPort, dPort;
    Action action;
    firewall::RuleID ID() const override { return id; }
  };

  // Every call is counted, refused ones included. failAdd decides per policy and destination port.
  // A request whose GenerateRuleID matches a stored rule returns that same rule, so identical
  // requests collapse into one map entry.
  Result<std::shared_ptr<Rule>> AddFilterRule(const std::string& policy, const std::vector<Prefix>& sources,
                                              const Network& dst, const firewall::Protocol& proto,
                                              const std::optional<Port>& sPort, const std::optional<Port>& dPort,
                                              Action action) override {
    ++adds;
    if (failAdd && failAdd(policy, dPort)) return Errorf("backend refused");
    auto id = firewall::GenerateRuleID(sources, dst, proto, sPort, dPort, action);
    if (auto it = rules.find(id); it != rules.end()) return std::shared_ptr<Rule>(it->second);
    auto r = std::make_shared<FakeRule>();
    r->id = id;
    r->sources = sources;
    r->dst = dst;
    r->proto = proto;
    r->policy = policy;
    r->sPort = sPort;
    r->dPort = dPort;
    r->action = action;
    rules[id] = r;
    return std::shared_ptr<Rule>(r);
  }
  // Every call is counted. With failDelete set the rule stays in the map, and deleting an ID that
  // is not stored is also an error.
  Error DeleteFilterRule(const std::shared_ptr<Rule>& r) override {
    ++deletes;
    if (failDelete) return Errorf("rule busy");
    if (!rules.erase(r->ID())) return Errorf("no such rule");
    return Error();
  }
  // A failed Flush lets tests simulate a commit that fails after all adds succeeded.
  Error Flush() override { return failFlush ? Errorf("commit failed") : Error(); }
  // Stateless backends change how OUT rules are turned into backend rules; see
  // OutRulesOnStatelessBackendsBecomeSourcePortRules.
  bool IsStateful() const override { return stateful; }

  // DNAT rule additions are refused; the remaining overrides do nothing and report success.
  Result<std::shared_ptr<Rule>> AddDNATRule(const firewall::ForwardRule&) override { return Errorf("no"); }
  Error AddInboundDNAT(const IPAddr&, const firewall::Protocol&, uint16_t, uint16_t) override { return Error(); }
  Error AddNatRule(const firewall::RouterPair&) override { return Error(); }
  Error AddOutputDNAT(const IPAddr&, const firewall::Protocol&, uint16_t, uint16_t) override { return Error(); }
  Error Close(statemanager::Manager*) override { return Error(); }
  Error DeleteDNATRule(const std::shared_ptr<Rule>&) override { return Error(); }
  Error DisableRouting() override { return Error(); }
  Error EnableRouting() override { return Error(); }
  Error Init(statemanager::Manager*) override { return Error(); }
  bool IsServerRouteSupported() const override { return true; }
  Error RemoveInboundDNAT(const IPAddr&, const firewall::Protocol&, uint16_t, uint16_t) override { return Error(); }
  Error RemoveNatRule(const firewall::RouterPair&) override { return Error(); }
  Error RemoveOutputDNAT(const IPAddr&, const firewall::Protocol&, uint16_t, uint16_t) override { return Error(); }
  Error SetLegacyManagement(bool) override { return Error(); }
  void SetLogLevel(log::Level) override {}
  Error SetupEBPFProxyNoTrack(uint16_t, uint16_t) override { return Error(); }
  Error UpdateSet(const firewall::Set&, const std::vector<Prefix>&) override { return Error(); }

  // The map is keyed by rule ID, so All() returns rules in ID order, not in the order they were
  // added.
  std::map<firewall::RuleID, std::shared_ptr<FakeRule>> rules;
  std::function<bool(const std::string&, const std::optional<Port>&)> failAdd;
  bool failDelete = false;
  bool failFlush = false;
  bool stateful = true;
  int adds = 0, deletes = 0;

  std::vector<std::shared_ptr<FakeRule>> All() const {
    std::vector<std::shared_ptr<FakeRule>> out;
    for (auto& [_, r] : rules) out.push_back(r);
    return out;
  }
};

// Each test gets a fresh backend and a manager bound to it; nm starts with no rules and no flags.
class ACLTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeBackend> fw = std::make_shared<FakeBackend>();
  DefaultManager acl{fw};
  management::NetworkMap nm;
};

TEST_F(ACLTest, OldManagementGetsAcceptAll) {
  acl.ApplyFiltering(nm, false);
  ASSERT_EQ(fw->rules.size(), 1u) << "the OUT rule is skipped for 'all'";
  auto r = fw->All()[0];
  EXPECT_EQ(r->sources.size(), 1u);
  EXPECT_EQ(r->sources[0].String(), "0.0.0.0/0");
  EXPECT_EQ(r->proto, "all");
  EXPECT_EQ(r->action, firewall::ActionAccept);
  EXPECT_TRUE(r->dst.IsZero());
  EXPECT_TRUE(acl.HasAppliedConfig());

  // The flag marks the list as deliberately empty, so every installed rule is deleted.
  nm.set_firewallrulesisempty(true);
  acl.ApplyFiltering(nm, false);
  EXPECT_TRUE(fw->rules.empty()) << "an explicitly empty list removes everything";
  EXPECT_TRUE(acl.PeerRulesPairs().empty());
}

TEST_F(ACLTest, RulesMergeBySourcesAndFamily) {
  *nm.add_firewallrules() = FR("100.64.0.2", management::IN, management::ACCEPT, management::TCP, "22");
  *nm.add_firewallrules() = FR("100.64.0.3", management::IN, management::ACCEPT, management::TCP, "22");
  *nm.add_firewallrules() = FR("fd00::2", management::IN, management::ACCEPT, management::TCP, "22");
  *nm.add_firewallrules() = FR("100.64.0.4", management::IN, management::ACCEPT, management::TCP, "22", "pol-2");
  acl.ApplyFiltering(nm, false);
  // The two IPv4 peers share policy, direction, action, protocol and port, so they merge into one
  // rule with two sources. The IPv6 peer stays separate by address family, and pol-2 stays
  // separate by policy, giving sizes {1, 1, 2}.
  ASSERT_EQ(fw->rules.size(), 3u);
  std::multiset<size_t> sizes;
  for (auto& r : fw->All()) {
    sizes.insert(r->sources.size());
    ASSERT_TRUE(r->dPort);
    EXPECT_EQ(r->dPort->String(), "22");
    EXPECT_FALSE(r->sPort);
  }
  EXPECT_EQ(sizes, (std::multiset<size_t>{1, 1, 2}));
  EXPECT_EQ(acl.PeerRulesPairs().size(), 3u);
}

TEST_F(ACLTest, SourcePrefixesAreCompactAddresses) {
  // The peer IP is empty; the sources come only from the compact-encoded prefixes.
  auto r = FR("", management::IN, management::ACCEPT, management::UDP);
  r.add_sourceprefixes(EncodeCompactPrefix(*Prefix::Parse("100.64.0.7/16")));
  r.add_sourceprefixes(EncodeCompactPrefix(*Prefix::Parse("::ffff:100.64.0.8/128")));
  r.mutable_portinfo()->mutable_range()->set_start(5000);
  r.mutable_portinfo()->mutable_range()->set_end(5100);
  *nm.add_firewallrules() = r;
  acl.ApplyFiltering(nm, false);
  ASSERT_EQ(fw->rules.size(), 1u);
  auto fr = fw->All()[0];
  ASSERT_EQ(fr->sources.size(), 2u);
  // Both inputs come back as host /32 addresses: the /16 length is not kept, and the IPv4-mapped
  // IPv6 address comes back as plain IPv4.
  EXPECT_EQ(fr->sources[0].String(), "100.64.0.7/32");
  EXPECT_EQ(fr->sources[1].String(), "100.64.0.8/32");
  EXPECT_EQ(fr->dPort->String(), "range:5000,5100");
}

TEST_F(ACLTest, UnchangedMapIsFree) {
  *nm.add_firewallrules() = FR("100.64.0.2", management::IN, management::ACCEPT, management::TCP, "22");
  *nm.add_firewallrules() = FR("100.64.0.3", management::IN, management::DROP, management::UDP, "53");
  *nm.add_routesfirewallrules() = RR({"100.64.0.0/16"}, "10.0.0.0/8", management::TCP, 443);
  acl.ApplyFiltering(nm, false);
  int adds = fw->adds;

  management::NetworkMap reordered;
  *reordered.add_firewallrules() = nm.firewallrules(1);
  *reordered.add_firewallrules() = nm.firewallrules(0);
  *reordered.add_routesfirewallrules() = nm.routesfirewallrules(0);
  reordered.set_serial(99);  // not part of the firewall configuration
  acl.ApplyFiltering(reordered, false);
  EXPECT_EQ(fw->adds, adds) << "same rules in another order are not re-applied";
  // The hash ignores rule order and the serial, so the reordered map is skipped without any
  // AddFilterRule call.
  EXPECT_EQ(HashFirewallConfig(nm, false), HashFirewallConfig(reordered, false));

  // The second argument enters the hash, so flipping it applies the same rules again.
  acl.ApplyFiltering(reordered, true);
  EXPECT_GT(fw->adds, adds) << "the DNS-route flag is part of the configuration";
}

TEST(ACLHash, EveryFieldCounts) {
  management::NetworkMap base;
  *base.add_firewallrules() = FR("100.64.0.2", management::IN, management::ACCEPT, management::TCP, "22");
  *base.add_routesfirewallrules() = RR({"100.64.0.0/16"}, "10.0.0.0/8", management::TCP, 443);
  // Each change below alters one field of the base map; every one must give a hash other than h,
  // or the manager would skip a real change.
  uint64_t h = HashFirewallConfig(base, false);
  std::vector<std::pair<const char*, std::function<void(management::NetworkMap&)>>> changes = {
      {"peer ip", [](auto& m) { SetPeerIP(*m.mutable_firewallrules(0), "100.64.0.9"); }},
      {"text port", [](auto& m) { m.mutable_firewallrules(0)->set_port("23"); }},
      {"direction", [](auto& m) { m.mutable_firewallrules(0)->set_direction(management::OUT); }},
      {"action", [](auto& m) { m.mutable_firewallrules(0)->set_action(management::DROP); }},
      {"protocol", [](auto& m) { m.mutable_firewallrules(0)->set_protocol(management::UDP); }},
      {"port info", [](auto& m) { m.mutable_firewallrules(0)->mutable_portinfo()->set_port(22); }},
      {"policy", [](auto& m) { m.mutable_firewallrules(0)->set_policyid("other"); }},
      {"source prefix", [](auto& m) { m.mutable_firewallrules(0)->add_sourceprefixes("abcde"); }},
      {"empty flag", [](auto& m) { m.set_firewallrulesisempty(true); }},
      {"route dest", [](auto& m) { m.mutable_routesfirewallrules(0)->set_destination("10.0.0.0/9"); }},
      {"route source", [](auto& m) { m.mutable_routesfirewallrules(0)->add_sourceranges("fd00::/8"); }},
      {"route dynamic", [](auto& m) { m.mutable_routesfirewallrules(0)->set_isdynamic(true); }},
      {"route domains", [](auto& m) { m.mutable_routesfirewallrules(0)->add_domains("a.example"); }},
      {"route id", [](auto& m) { m.mutable_routesfirewallrules(0)->set_routeid("r2"); }},
      {"route range", [](auto& m) { m.mutable_routesfirewallrules(0)->mutable_portinfo()->mutable_range()->set_end(9); }},
      {"route empty flag", [](auto& m) { m.set_routesfirewallrulesisempty(true); }},
      {"extra rule", [](auto& m) { *m.add_firewallrules() = FR("100.64.0.9", management::IN, management::ACCEPT, management::ALL); }},
  };
  for (auto& [name, change] : changes) {
    management::NetworkMap m = base;
    change(m);
    EXPECT_NE(HashFirewallConfig(m, false), h) << name;
  }
  // Lists are sets; a repeated rule adds nothing, an empty sub-message adds
  // nothing.
  management::NetworkMap dup = base;
  *dup.add_firewallrules() = base.firewallrules(0);
  // A rule repeated verbatim leaves the hash unchanged.
  EXPECT_EQ(HashFirewallConfig(dup, false), h);
  management::NetworkMap emptyInfo = base;
  // Creating portinfo without setting anything in it leaves the hash unchanged.
  emptyInfo.mutable_firewallrules(0)->mutable_portinfo();
  EXPECT_EQ(HashFirewallConfig(emptyInfo, false), h);
  EXPECT_NE(HashFirewallConfig(base, true), h);
}

TEST_F(ACLTest, BadDenySourceChangesNothing) {
  *nm.add_firewallrules() = FR("100.64.0.2", management::IN, management::ACCEPT, management::TCP, "22");
  acl.ApplyFiltering(nm, false);
  auto before = fw->All();
  ASSERT_EQ(before.size(), 1u);

  management::NetworkMap next;
  *next.add_firewallrules() = FR("100.64.0.3", management::IN, management::ACCEPT, management::TCP, "80");
  // A deny rule with an unparseable source rejects the whole map: the old port-22 rule stays, the
  // new port-80 accept is not installed, and HasAppliedConfig turns false.
  auto bad = FR("", management::IN, management::DROP, management::ALL);
  bad.add_sourceprefixes("\x01\x02");
  *next.add_firewallrules() = bad;
  acl.ApplyFiltering(next, false);
  ASSERT_EQ(fw->rules.size(), 1u);
  EXPECT_EQ(fw->All()[0]->id, before[0]->id);
  EXPECT_FALSE(acl.HasAppliedConfig());

  // A bad accept source only costs that rule.
  management::NetworkMap third;
  *third.add_firewallrules() = FR("100.64.0.3", management::IN, management::ACCEPT, management::TCP, "80");
  *third.add_firewallrules() = FR("not-an-ip", management::IN, management::ACCEPT, management::TCP, "81");
  // A bad peer IP on an accept rule drops only that rule. The valid port-80 rule still replaces
  // the old port-22 rule, but HasAppliedConfig stays false because not everything applied.
  acl.ApplyFiltering(third, false);
  ASSERT_EQ(fw->rules.size(), 1u);
  EXPECT_EQ(fw->All()[0]->dPort->String(), "80");
  EXPECT_FALSE(acl.HasAppliedConfig());
}

TEST_F(ACLTest, DenyRulesAreAllOrNothing) {
  *nm.add_firewallrules() = FR("100.64.0.2", management::IN, management::DROP, management::TCP, "22", "old");
  *nm.add_firewallrules() = FR("100.64.0.5", management::IN, management::ACCEPT, management::TCP, "80", "old");
  acl.ApplyFiltering(nm, false);
  ASSERT_EQ(fw->rules.size(), 2u);
  auto oldIds = acl.PeerRulesPairs();

  management::NetworkMap next;
  *next.add_firewallrules() = FR("100.64.0.2", management::IN, management::DROP, management::TCP, "22", "old");
  *next.add_firewallrules() = FR("100.64.0.3", management::IN, management::DROP, management::TCP, "23", "new");
  *next.add_firewallrules() = FR("100.64.0.4", management::IN, management::DROP, management::TCP, "24", "new");
  *next.add_firewallrules() = FR("100.64.0.6", management::IN, management::ACCEPT, management::TCP, "81", "new");
  // Only a rule whose destination port starts with 24 is refused. By then the port-23 deny may
  // already be in, and the test expects it rolled back.
  fw->failAdd = [](const std::string&, const std::optional<Port>& p) { return p && p->values[0] == 24; };
  acl.ApplyFiltering(next, false);
  // The previous two rules stay as they were, and the new port-81 accept rule is not installed
  // either.
  EXPECT_EQ(acl.PeerRulesPairs(), oldIds) << "the previous rules stay, the new deny rule was rolled back";
  ASSERT_EQ(fw->rules.size(), 2u);
  EXPECT_FALSE(acl.HasAppliedConfig());

  fw->failAdd = nullptr;
  // With no failures there are four rules: the "old" port-22 deny is kept, the old port-80 accept
  // is deleted, and three new rules are added.
  acl.ApplyFiltering(next, false);
  EXPECT_EQ(fw->rules.size(), 4u);
  EXPECT_TRUE(acl.HasAppliedConfig());
}

TEST_F(ACLTest, AcceptFailuresAreBestEffort) {
  *nm.add_firewallrules() = FR("100.64.0.2", management::IN, management::ACCEPT, management::TCP, "22");
  *nm.add_firewallrules() = FR("100.64.0.3", management::IN, management::ACCEPT, management::TCP, "abc");
  *nm.add_firewallrules() = FR("100.64.0.4", management::IN, management::ACCEPT, management::CUSTOM, "");
  *nm.add_firewallrules() = FR("100.64.0.5", management::IN, management::ACCEPT, management::UDP, "");
  // The text port "abc" and the CUSTOM protocol are skipped; the TCP port-22 rule and the UDP
  // any-port rule are still installed.
  acl.ApplyFiltering(nm, false);
  ASSERT_EQ(fw->rules.size(), 2u);
  bool anyPort = false;
  for (auto& r : fw->All()) {
    if (r->proto == "udp") {
      EXPECT_FALSE(r->dPort) << "an empty text port means any port";
      anyPort = true;
    }
  }
  EXPECT_TRUE(anyPort);
  // One skipped rule is enough to leave HasAppliedConfig false, so the map is retried next time.
  EXPECT_FALSE(acl.HasAppliedConfig());
}

TEST_F(ACLTest, OutRulesOnStatelessBackendsBecomeSourcePortRules) {
  fw->stateful = false;
  *nm.add_firewallrules() = FR("100.64.0.2", management::OUT, management::ACCEPT, management::TCP, "22");
  *nm.add_firewallrules() = FR("100.64.0.2", management::OUT, management::ACCEPT, management::ICMP, "");
  *nm.add_firewallrules() = FR("100.64.0.2", management::OUT, management::ACCEPT, management::UDP, "");
  // On a stateless backend, the OUT TCP rule to port 22 becomes an inbound rule from the peer with
  // source port 22; the ICMP and portless UDP OUT rules yield no rule.
  acl.ApplyFiltering(nm, false);
  ASSERT_EQ(fw->rules.size(), 1u);
  auto r = fw->All()[0];
  ASSERT_TRUE(r->sPort);
  EXPECT_EQ(r->sPort->String(), "22");
  EXPECT_FALSE(r->dPort);
  EXPECT_EQ(r->sources[0].String(), "100.64.0.2/32");

  fw->stateful = true;
  // A fresh manager is needed because acl has already applied this map, and an unchanged
  // configuration is not applied again.
  DefaultManager statefulAcl(fw);
  fw->rules.clear();
  statefulAcl.ApplyFiltering(nm, false);
  EXPECT_TRUE(fw->rules.empty()) << "a stateful backend tracks replies itself";
}

TEST_F(ACLTest, FailedDeletionsAreRetried) {
  *nm.add_firewallrules() = FR("100.64.0.2", management::IN, management::ACCEPT, management::TCP, "22");
  acl.ApplyFiltering(nm, false);
  management::NetworkMap empty;
  empty.set_firewallrulesisempty(true);
  fw->failDelete = true;
  acl.ApplyFiltering(empty, false);
  // A rule whose deletion failed stays in PeerRulesPairs. HasAppliedConfig false lets the next
  // call with the same empty map delete it, even though the hash is unchanged.
  EXPECT_EQ(acl.PeerRulesPairs().size(), 1u) << "kept for the next call";
  EXPECT_FALSE(acl.HasAppliedConfig());
  fw->failDelete = false;
  acl.ApplyFiltering(empty, false);
  EXPECT_TRUE(acl.PeerRulesPairs().empty());
  EXPECT_TRUE(fw->rules.empty());
  EXPECT_TRUE(acl.HasAppliedConfig());
}

TEST_F(ACLTest, FlushFailureForcesReapply) {
  *nm.add_firewallrules() = FR("100.64.0.2", management::IN, management::ACCEPT, management::TCP, "22");
  fw->failFlush = true;
  acl.ApplyFiltering(nm, false);
  EXPECT_FALSE(acl.HasAppliedConfig());
  int adds = fw->adds;
  fw->failFlush = false;
  // The failed Flush left HasAppliedConfig false, so the unchanged map is applied again and
  // AddFilterRule is called again.
  acl.ApplyFiltering(nm, false);
  EXPECT_GT(fw->adds, adds);
  EXPECT_TRUE(acl.HasAppliedConfig());
}

TEST_F(ACLTest, RouteRules) {
  nm.set_firewallrulesisempty(true);
  *nm.add_routesfirewallrules() = RR({}, "10.0.0.0/8", management::ALL);
  auto dyn = RR({"100.64.0.0/16"}, "", management::UDP, 53);
  dyn.set_isdynamic(true);
  *nm.add_routesfirewallrules() = dyn;
  auto dyn6 = RR({"fd00::/8"}, "", management::ALL);
  dyn6.set_isdynamic(true);
  *nm.add_routesfirewallrules() = dyn6;
  auto named = RR({"100.64.0.0/16"}, "", management::TCP);
  named.set_isdynamic(true);
  named.add_domains("Svc.Example");
  *nm.add_routesfirewallrules() = named;
  *nm.add_routesfirewallrules() = RR({"100.64.0.0/16"}, "bad", management::TCP);
  acl.ApplyFiltering(nm, true);
  auto routes = acl.RouteRules();
  ASSERT_EQ(routes.size(), 3u) << "the empty one is skipped, the bad one fails";
  std::set<std::string> dests;
  for (auto& r : fw->All()) dests.insert(r->dst.String());
  EXPECT_TRUE(dests.count("0.0.0.0/0"));
  EXPECT_TRUE(dests.count("::/0"));
  EXPECT_TRUE(dests.count(firewall::NewDomainSet({"svc.example"}).HashedName()));
  EXPECT_FALSE(acl.HasAppliedConfig());

  // Without the flag a dynamic rule is routed to the default destination.
  management::NetworkMap plain;
  plain.set_firewallrulesisempty(true);
  *plain.add_routesfirewallrules() = named;
  // The domain rule now gets the IPv4 default destination, and every route rule from the previous
  // map is deleted from the backend.
  acl.ApplyFiltering(plain, false);
  routes = acl.RouteRules();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(fw->rules.size(), 1u) << "rules no longer in the map are deleted";
  EXPECT_EQ(fw->All()[0]->dst.String(), "0.0.0.0/0");
}

TEST_F(ACLTest, NoBackendSkips) {
  // With no backend, ApplyFiltering installs nothing and the manager reports no applied
  // configuration.
  DefaultManager none(nullptr);
  none.ApplyFiltering(nm, false);
  EXPECT_FALSE(none.HasAppliedConfig());
}

// The ACL manager driving the real userspace filter.
TEST(ACLWithFilter, PacketsFollowTheMap) {
  auto iface = std::make_shared<fwtest::FakeIface>();
  firewall::uspfilter::Options o;
  o.iface = iface;
  // With cleanup off there is no background expiry of tracked flows during the test.
  o.startCleanup = false;
  o.includeSystemAddresses = false;
  auto f = *firewall::uspfilter::Manager::Create(o);
  DefaultManager acl(f);
  IPAddr local = Addr("100.64.0.1"), a = Addr("100.64.0.2"), b = Addr("100.64.0.3");
  // FilterInbound returns true when the packet is dropped.
  auto in = [&](Bytes p) { return f->FilterInbound(p.data(), p.size()); };

  management::NetworkMap legacy;
  // An unflagged empty map means allow-all, so both packets pass.
  acl.ApplyFiltering(legacy, false);
  EXPECT_FALSE(in(fwtest::TCP(a, local, 40000, 22)));
  EXPECT_FALSE(in(fwtest::UDP(b, local, 1, 2)));

  management::NetworkMap nm;
  *nm.add_firewallrules() = FR("100.64.0.2", management::IN, management::ACCEPT, management::TCP, "22");
  *nm.add_firewallrules() = FR("0.0.0.0", management::IN, management::DROP, management::UDP, "");
  *nm.add_firewallrules() = FR("0.0.0.0", management::IN, management::ACCEPT, management::ALL, "");
  acl.ApplyFiltering(nm, false);
  EXPECT_FALSE(in(fwtest::TCP(a, local, 40000, 22)));
  EXPECT_FALSE(in(fwtest::TCP(b, local, 40000, 80)));
  EXPECT_TRUE(in(fwtest::UDP(b, local, 1, 2))) << "deny wins";

  management::NetworkMap strict;
  *strict.add_firewallrules() = FR("100.64.0.2", management::IN, management::ACCEPT, management::TCP, "22");
  // Only TCP port 22 from the first peer remains; the three earlier rules are replaced by one.
  acl.ApplyFiltering(strict, false);
  EXPECT_FALSE(in(fwtest::TCP(a, local, 40001, 22)));
  EXPECT_TRUE(in(fwtest::TCP(b, local, 40001, 80)));
  EXPECT_TRUE(in(fwtest::UDP(b, local, 3, 4)));
  EXPECT_EQ(acl.PeerRulesPairs().size(), 1u);
  f->Close(nullptr);
}

}  // namespace
}  // namespace sl::acl
