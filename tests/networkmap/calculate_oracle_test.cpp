// The library's calculation against the plain one it replaced, over generated
// accounts that mix every feature the calculation looks at (the "All" group,
// repeated and unknown members, shared addresses, peer resources, posture
// checks, repeated policy IDs, expiry, IPv6, routes, resources and routers).
// Every peer of every account must get exactly the same map, in the same
// order.
#include <gtest/gtest.h>

#include <random>

#include "management/networkmap/networkmap.hpp"
#include "networkmap/envelope_builder.hpp"
#include "networkmap/reference_calculate.hpp"

namespace sl::networkmap {
namespace {

using testing::EnvelopeBuilder;
namespace mgmt = management;

// A fixed clock makes expiry decisions identical for both calculations and on every run.
const Time kNow = Time::FromUnix(1'800'000'000, 0);

// Seeded generator: the same seed rebuilds the same account within one build, so a failing
// parameter can be rerun.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  // Returns a value in [0, n-1]; n == 0 returns 0 rather than building the distribution with n - 1
  // wrapped around.
  uint32_t Below(uint32_t n) { return n == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
  // Chance(30) is true for 30 of the 100 equally likely values 0..99.
  bool Chance(int percent) { return Below(100) < static_cast<uint32_t>(percent); }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(static_cast<uint32_t>(v.size()))];
  }

 private:
  std::mt19937 rng_;
};

// peer_index_set marks the index as present, so index 0 can be told apart from no index at all.
mgmt::ResourceCompact* SetPeerResource(mgmt::ResourceCompact* r, uint32_t idx) {
  r->set_type("peer");
  r->set_peer_index_set(true);
  r->set_peer_index(idx);
  return r;
}

// An account of a few dozen peers; the seed picks everything.
EnvelopeBuilder Account(uint32_t seed) {
  Gen g(seed);
  EnvelopeBuilder b;
  // Between 12 and 41 peers.
  const uint32_t peers = 12 + g.Below(30);
  // These versions sit on both sides of the feature thresholds that the version test checks: port
  // ranges from 0.48.0, native SSH from 0.60.0, a dev build, and an empty version.
  const std::vector<std::string> versions{"0.47.0", "0.48.0", "0.59.9", "0.60.0", "dev-x", ""};
  for (uint32_t i = 0; i < peers; ++i) {
    b.AddPeer(g.Pick(versions));
    auto& p = b.Peer(i);
    if (g.Chance(50)) b.SetIPv6(i);
    if (g.Chance(15)) p.set_supports_ipv6(false);
    p.set_ssh_enabled(g.Chance(40));
    p.set_server_ssh_allowed(g.Chance(50));
    p.set_supports_source_prefixes(g.Chance(80));
    p.set_proxy_embedded(g.Chance(10));
    if (g.Chance(30)) {
      p.set_added_with_sso_login(true);
      p.set_login_expiration_enabled(g.Chance(70));
      // Logged in long ago, just now, or never.
      const int choice = static_cast<int>(g.Below(3));
      // Choice 0 is 400000 s before now, well past the 3600 s expiry set for the account; choice 1
      // is 10 s before now; choice 2 leaves the last login unset.
      if (choice == 0) p.set_last_login_unix_nano((kNow.UnixSeconds() - 400'000) * 1'000'000'000LL);
      if (choice == 1) p.set_last_login_unix_nano((kNow.UnixSeconds() - 10) * 1'000'000'000LL);
    }
    // A few peers share another's address (the second one's rules are the
    // first one's, by address).
    if (i > 0 && g.Chance(8)) p.set_ip(b.Peer(g.Below(i)).ip());
  }
  // A broken entry: skipped when decoding, its index unknown afterwards.
  if (g.Chance(50)) b.Peer(g.Below(peers)).set_wg_pub_key("short");
  // The account-wide expiry switch is random too, so the per-peer settings above are sometimes
  // overridden.
  b.full().mutable_account_settings()->set_peer_login_expiration_enabled(g.Chance(70));
  b.full().mutable_account_settings()->set_peer_login_expiration_ns(3600LL * 1'000'000'000);

  std::vector<std::string> groups;
  std::vector<uint32_t> all;
  // The "All" group normally lists every peer; leaving some out shows that
  // it is taken as it stands.
  for (uint32_t i = 0; i < peers; ++i) {
    // Each peer is left out of "all" with 10% chance.
    if (!g.Chance(10)) all.push_back(i);
  }
  // One account in five has no "all" group at all.
  if (g.Chance(80)) {
    b.Group("all", all, true);
    groups.push_back("all");
  }
  const uint32_t ngroups = 4 + g.Below(6);
  for (uint32_t k = 0; k < ngroups; ++k) {
    std::vector<uint32_t> members;
    const uint32_t n = g.Below(peers / 2 + 2);
    // Members are drawn with replacement, so they can repeat. With 5% chance the range goes up to
    // peers + 2, which yields indexes that name no peer.
    for (uint32_t j = 0; j < n; ++j) members.push_back(g.Below(peers + (g.Chance(5) ? 3 : 0)));
    auto& gc = b.Group("g" + std::to_string(k), members);
    if (g.Chance(20)) SetPeerResource(gc.add_resources(), g.Below(peers));
    groups.push_back("g" + std::to_string(k));
  }
  // A group ID that no group defines, so sources, destinations and routes sometimes name it.
  groups.push_back("missing");

  const std::vector<mgmt::RuleProtocol> protos{mgmt::ALL, mgmt::TCP, mgmt::UDP, mgmt::ICMP, mgmt::SKYLACE_SSH};
  // The ports include 22 and 22022 and the ranges include 20-30, so the SSH port additions get
  // exercised. 5-5 and 22022-22022 are single-width ranges.
  const std::vector<uint32_t> portChoices{22, 80, 443, 22022, 53};
  const std::vector<std::pair<uint32_t, uint32_t>> rangeChoices{{20, 30}, {1000, 2000}, {5, 5}, {22022, 22022}};
  const uint32_t npolicies = 8 + g.Below(20);
  std::vector<std::string> policyIDs;
  for (uint32_t k = 0; k < npolicies; ++k) {
    // Now and then a policy repeats an earlier one's ID.
    std::string id = !policyIDs.empty() && g.Chance(10) ? g.Pick(policyIDs) : "pol" + std::to_string(k);
    policyIDs.push_back(id);
    std::vector<std::string> src, dst;
    for (uint32_t j = 0, n = 1 + g.Below(3); j < n; ++j) src.push_back(g.Pick(groups));
    for (uint32_t j = 0, n = 1 + g.Below(2); j < n; ++j) dst.push_back(g.Pick(groups));
    std::vector<uint32_t> ports;
    if (g.Chance(40)) {
      for (uint32_t j = 0, n = 1 + g.Below(3); j < n; ++j) ports.push_back(g.Pick(portChoices));
    }
    auto& pol = b.Policy(id, src, dst, g.Pick(protos), ports);
    pol.set_bidirectional(g.Chance(50));
    if (g.Chance(15)) pol.set_action(mgmt::DROP);
    if (g.Chance(35)) {
      for (uint32_t j = 0, n = 1 + g.Below(2); j < n; ++j) {
        auto [s, e] = g.Pick(rangeChoices);
        auto* r = pol.add_port_ranges();
        r->set_start(s);
        r->set_end(e);
      }
    }
    if (g.Chance(10)) SetPeerResource(pol.mutable_source_resource(), g.Below(peers));
    if (g.Chance(10)) SetPeerResource(pol.mutable_destination_resource(), g.Below(peers));
    if (g.Chance(15)) pol.add_source_posture_check_ids(g.Chance(50) ? "chk1" : "chk2");
    // g0 authorises the local user "root"; g1 is an entry with an empty name list.
    if (g.Chance(10)) (*pol.mutable_authorized_groups())["g0"].add_names("root");
    if (g.Chance(10)) (*pol.mutable_authorized_groups())["g1"];
    if (g.Chance(10)) pol.set_authorized_user("user-7");
  }
  for (const char* chk : {"chk1", "chk2"}) {
    // Both posture checks referenced above get up to three failing peers each; the indexes can
    // repeat.
    auto& set = (*b.full().mutable_posture_failed_peers())[chk];
    for (uint32_t j = 0, n = g.Below(4); j < n; ++j) set.add_peer_indexes(g.Below(peers));
  }
  (*b.full().mutable_group_id_to_user_ids())["g0"].add_user_ids("user-1");
  (*b.full().mutable_group_id_to_user_ids())["g1"].add_user_ids("user-2");
  b.full().add_allowed_user_ids("user-1");
  b.full().add_allowed_user_ids("user-3");

  // The CIDRs cover the IPv4 and IPv6 default routes, a plain IPv6 network, and an empty CIDR that
  // turns the route into a domain route.
  const std::vector<std::string> cidrs{"10.1.0.0/16", "10.2.0.0/16", "0.0.0.0/0", "fd10::/64", "::/0", ""};
  for (uint32_t k = 0, n = g.Below(9); k < n; ++k) {
    std::string cidr = g.Pick(cidrs);
    auto& r = b.Route("route" + std::to_string(k), cidr, {g.Pick(groups)});
    if (cidr.empty()) {
      r.set_network_type(3);
      r.add_domains("svc" + std::to_string(k) + ".example");
    }
    // Routes that share a net ID are treated together, as in the HA case of the unit tests.
    if (g.Chance(30)) r.set_net_id("shared-net");
    if (g.Chance(50)) {
      r.add_peer_group_ids(g.Pick(groups));
    } else {
      r.set_peer_index_set(true);
      // The index can be one past the last peer, which makes the router unknown.
      r.set_peer_index(g.Below(peers + 1));
    }
    r.set_enabled(g.Chance(85));
    if (g.Chance(40)) r.add_access_control_group_ids(g.Pick(groups));
  }

  for (uint32_t k = 0, n = g.Below(4); k < n; ++k) {
    auto* ns = b.full().add_nameserver_groups();
    ns->set_id("ns" + std::to_string(k));
    ns->set_enabled(g.Chance(80));
    ns->add_group_ids(g.Pick(groups));
    auto* s = ns->add_nameservers();
    // With 30% chance a nameserver is a peer's own overlay address.
    s->set_ip(g.Chance(30) ? EnvelopeBuilder::IP(g.Below(peers)) : "192.0.2.53");
    s->set_port(53);
  }
  if (g.Chance(30)) b.full().mutable_dns_settings()->add_disabled_management_group_ids(g.Pick(groups));
  if (g.Chance(50)) {
    b.full().set_custom_zone_domain("mesh.test");
    auto* rec = b.full().add_all_dns_records();
    rec->set_name("peer0.mesh.test");
    rec->set_rdata(EnvelopeBuilder::IP(0));
  }

  for (uint32_t k = 0, n = g.Below(5); k < n; ++k) {
    const std::string res = "res" + std::to_string(k);
    // Only net0 to net2 exist, so several resources may share a network and its router list.
    const std::string net = "net" + std::to_string(g.Below(3));
    auto* nr = b.full().add_network_resources();
    nr->set_id(res);
    nr->set_network_seq(net);
    nr->set_name(res + "-name");
    nr->set_type(g.Chance(30) ? "domain" : "subnet");
    nr->set_domain_value(res + ".example");
    nr->set_prefix_cidr("172.16." + std::to_string(k) + ".0/24");
    nr->set_enabled(g.Chance(85));
    // Each resource appends one router entry to its network's list.
    auto* e = (*b.full().mutable_routers_map())[net].add_entries();
    e->set_peer_index_set(true);
    e->set_peer_index(g.Below(peers));
    e->set_enabled(true);
    e->set_metric(static_cast<int32_t>(g.Below(1000)));
    std::vector<std::string> src;
    for (uint32_t j = 0, m = 1 + g.Below(2); j < m; ++j) src.push_back(g.Pick(groups));
    // A resource policy has no destination groups; its destination is the resource named by ID.
    auto& pol = b.Policy("respol" + std::to_string(k), src, {});
    pol.mutable_destination_resource()->set_type("subnet");
    pol.mutable_destination_resource()->set_id(res);
    if (g.Chance(20)) SetPeerResource(pol.mutable_source_resource(), g.Below(peers));
    if (g.Chance(20)) pol.add_source_posture_check_ids("chk1");
  }
  // Router peer indexes may repeat.
  for (uint32_t j = 0, n = g.Below(3); j < n; ++j) b.full().add_router_peer_indexes(g.Below(peers));
  return b;
}

class SameAsPlainCalculation : public ::testing::TestWithParam<uint32_t> {};

TEST_P(SameAsPlainCalculation, ForEveryPeer) {
  EnvelopeBuilder b = Account(GetParam());
  // The account is decoded once. Then the same components are reused for each peer by changing
  // PeerID.
  auto c = DecodeEnvelope(Context(), b.Envelope());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  c->Now = kNow;
  size_t rules = 0;
  for (int i = 0; i < b.full().peers_size(); ++i) {
    c->PeerID = EnvelopeBuilder::Key(static_cast<uint32_t>(i));
    auto got = c->Calculate(Context());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // The reference runs on the very components the library just used, and the two results are
    // compared as dumps, so order matters as well as content.
    const std::string want = reference::Dump(reference::Calculate(*c));
    ASSERT_EQ(reference::Dump(*got), want) << "peer " << i;
    rules += got->FirewallRules.size();
  }
  // Guards against seeds that produce accounts with no rules, which would compare only empty maps.
  EXPECT_GT(rules, 0u) << "the account gives no rule at all: the comparison would prove little";
}

// Seeds 1 to 40; the end of the range is exclusive.
INSTANTIATE_TEST_SUITE_P(Accounts, SameAsPlainCalculation, ::testing::Range(1u, 41u));

// Rules for the same address and direction from two policies that share an
// ID, protocol, action and ports are one rule; a different port list makes
// them two.
TEST(SameAsPlainCalculation, RepeatedPolicyIDsDeduplicateByKey) {
  EnvelopeBuilder b;
  uint32_t self = b.AddPeer();
  uint32_t other = b.AddPeer();
  b.Group("self", {self});
  b.Group("other", {other});
  b.Policy("p", {"other"}, {"self"}, mgmt::TCP, {80});
  b.Policy("p", {"other"}, {"self"}, mgmt::TCP, {80});
  b.Policy("p", {"other"}, {"self"}, mgmt::TCP, {80, 443});
  auto c = DecodeEnvelope(Context(), b.Envelope());
  ASSERT_TRUE(c.ok());
  c->PeerID = EnvelopeBuilder::Key(self);
  c->Now = kNow;
  auto got = c->Calculate(Context());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(reference::Dump(*got), reference::Dump(reference::Calculate(*c)));
  // Three rules: the first two policies give one shared tcp/80 rule, and the third gives tcp/80
  // and tcp/443 under a different key.
  EXPECT_EQ(got->FirewallRules.size(), 3u) << reference::Dump(*got);
}

}  // namespace
}  // namespace sl::networkmap
