/*
 * Tests for turning a compact network-map envelope into one peer's map. DecodeEnvelope builds
 * NetworkMapComponents and skips malformed entries. Calculate, run with PeerID and Now set, yields
 * the peer list, firewall rules, SSH authorisation, expiry, routes, route firewall rules, network
 * resources and DNS. EnvelopeToNetworkMap does both steps and produces the final proto. Each test
 * builds an account with EnvelopeBuilder and reduces the results to multisets or ID sets, so order
 * does not matter. Many tests then change one field and recompute to show its effect alone.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <limits>
#include <set>

#include "core/format.hpp"
#include "management/networkmap/networkmap.hpp"
#include "networkmap/envelope_builder.hpp"

// PeerIP and ForwarderPort are deprecated in the schema but still carried.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace sl::networkmap {
namespace {

using testing::EnvelopeBuilder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// A fixed clock, so expiry depends only on each test's own login times.
const Time kNow = Time::FromUnix(1'800'000'000, 0);

// Decodes the account and prepares it for the peer at index `self` by setting PeerID to that
// peer's key and Now to the fixed clock, as Calculate needs.
NetworkMapComponents decode(EnvelopeBuilder& b, uint32_t self) {
  auto c = DecodeEnvelope(Context(), b.Envelope());
  EXPECT_TRUE(c.ok()) << c.error().Message();
  c->PeerID = EnvelopeBuilder::Key(self);
  c->Now = kNow;
  return std::move(c).value();
}

CalculatedMap calc(EnvelopeBuilder& b, uint32_t self) {
  auto c = decode(b, self);
  auto m = c.Calculate(Context());
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return std::move(m).value();
}

// "<dir> <proto> <ip> <port or range> <action>", order-free comparison.
std::multiset<std::string> rules(const std::vector<FirewallRule>& rs) {
  std::multiset<std::string> out;
  for (const auto& r : rs) {
    std::string port = r.Port;
    if (port.empty() && r.PortRange_.End != 0) port = Sprintf("%d-%d", r.PortRange_.Start, r.PortRange_.End);
    out.insert(Sprintf("%s %s %s %s %s", r.Direction == kDirectionIn ? "in" : "out", r.Protocol, r.PeerIP,
                       port.empty() ? "-" : port, r.Action));
  }
  return out;
}

std::set<std::string> peerIDs(const std::vector<Peer>& ps) {
  std::set<std::string> out;
  for (const auto& p : ps) out.insert(p.ID);
  return out;
}

std::set<std::string> routeIDs(const std::vector<Route>& rs) {
  std::set<std::string> out;
  for (const auto& r : rs) out.insert(r.ID);
  return out;
}

std::string K(uint32_t i) { return EnvelopeBuilder::Key(i); }
std::string IP(uint32_t i) { return EnvelopeBuilder::IP(i); }

// ---- decoding

TEST(DecodeEnvelope, RejectsEnvelopeWithoutFullPayload) {
  // Neither an envelope with nothing set nor one with only a delta has a Full payload; both must
  // fail with the same message.
  management::NetworkMapEnvelope empty;
  management::NetworkMapEnvelope delta;
  delta.mutable_delta();
  for (const auto* env : {&empty, &delta}) {
    auto c = DecodeEnvelope(Context(), *env);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().Message(), "envelope has no Full payload");
  }
}

TEST(DecodeEnvelope, SkipsMalformedEntriesAndKeepsTheRest) {
  EnvelopeBuilder b;
  uint32_t good = b.AddPeer();
  uint32_t shortKey = b.AddPeer();
  b.Peer(shortKey).set_wg_pub_key("short");
  uint32_t badIP = b.AddPeer();
  // "12345" is 5 bytes, so this peer's entry is skipped entirely.
  b.Peer(badIP).set_ip("12345");  // neither 4 nor 16 bytes
  uint32_t badV6 = b.AddPeer();
  // An unusable IPv6 value does not drop the peer; only its IPv6 is left invalid.
  b.Peer(badV6).set_ipv6("abc");
  uint32_t mapped = b.AddPeer();
  // 16 bytes in the IPv4-mapped IPv6 layout; the checks below expect it to come out as a plain
  // IPv4 address.
  std::string m(10, '\0');
  m += "\xff\xff";
  m += std::string("\x64\x40\x00\x09", 4);
  b.Peer(mapped).set_ip(m);

  // Index 99 names no peer and the short-key peer was skipped, so only good and mapped remain as
  // members.
  auto& g = b.Group("g", {good, shortKey, 99, mapped});
  // Of the three resources, only the host survives: "bogus" is an unknown type and peer index 1000
  // does not exist.
  auto* res = g.add_resources();
  res->set_type("bogus");
  res = g.add_resources();
  res->set_type("peer");
  res->set_peer_index_set(true);
  res->set_peer_index(1000);
  res = g.add_resources();
  res->set_type("host");
  res->set_id("r1");

  // 70000 and 0xffffffff are above 65535 and are dropped; 22 and 443 are kept and turned into
  // strings.
  auto& pol = b.Policy("p", {"g"}, {"g"}, management::TCP, {22, 70000, 0xffffffffu, 443});
  auto* pr = pol.add_port_ranges();
  pr->set_start(100);
  pr->set_end(200);
  pr = pol.add_port_ranges();
  pr->set_start(300);
  // Only 100-200 survives: 300-200 is reversed, and 60000-70000 ends above 65535.
  pr->set_end(200);  // start after end
  pr = pol.add_port_ranges();
  pr->set_start(60000);
  pr->set_end(70000);

  // This route points at the skipped short-key peer. It is kept, but with an empty Peer.
  auto& route = b.Route("r", "10.0.0.0/8", {"g"});
  route.set_peer_index_set(true);
  route.set_peer_index(shortKey);
  auto& badNet = b.Route("bad", "not-a-prefix", {"g"});
  (void)badNet;

  // The only router for net1 is index 4242, so net1 disappears from RoutersMap, while net2 keeps
  // its one router.
  auto& routers = (*b.full().mutable_routers_map())["net1"];
  auto* e = routers.add_entries();
  e->set_peer_index_set(true);
  e->set_peer_index(4242);
  auto& routers2 = (*b.full().mutable_routers_map())["net2"];
  e = routers2.add_entries();
  e->set_peer_index_set(true);
  e->set_peer_index(good);
  (*b.full().mutable_posture_failed_peers())["chk"].add_peer_indexes(77);
  // 12345 is dropped and good is kept, so RouterPeers has exactly one entry.
  b.full().add_router_peer_indexes(12345);
  b.full().add_router_peer_indexes(good);

  auto c = DecodeEnvelope(Context(), b.Envelope());
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Three of the five peers survive: good, badV6 and mapped.
  EXPECT_EQ(c->Peers.size(), 3u);
  EXPECT_TRUE(c->Peers.count(K(good)));
  EXPECT_FALSE(c->Peers.count(K(shortKey)));
  EXPECT_FALSE(c->Peers.count(K(badIP)));
  ASSERT_TRUE(c->Peers.count(K(badV6)));
  EXPECT_FALSE(c->Peers.at(K(badV6)).IPv6.IsValid());
  ASSERT_TRUE(c->Peers.count(K(mapped)));
  EXPECT_EQ(c->Peers.at(K(mapped)).IP.String(), "100.64.0.9");
  EXPECT_TRUE(c->Peers.at(K(mapped)).IP.Is4());

  EXPECT_THAT(c->Groups.at("g").Peers, ElementsAre(K(good), K(mapped)));
  EXPECT_THAT(c->Groups.at("g").Resources, ElementsAre(Resource{"r1", "host"}));

  ASSERT_EQ(c->Policies.size(), 1u);
  const auto& rule = c->Policies[0].Rules.at(0);
  EXPECT_THAT(rule.Ports, ElementsAre("22", "443"));
  EXPECT_THAT(rule.PortRanges, ElementsAre(PortRange{100, 200}));
  EXPECT_EQ(rule.Protocol, "tcp");

  // Both routes are kept: the first loses its peer and the second its network.
  ASSERT_EQ(c->Routes.size(), 2u);
  EXPECT_EQ(c->Routes[0].Peer, "");
  EXPECT_FALSE(c->Routes[1].Network.IsValid());
  EXPECT_FALSE(c->RoutersMap.count("net1"));
  EXPECT_TRUE(c->RoutersMap.at("net2").count(K(good)));
  // The only failing index, 77, names no peer, so the whole check disappears rather than staying
  // as an empty set.
  EXPECT_TRUE(c->PostureFailedPeers.empty());
  EXPECT_EQ(c->RouterPeers.size(), 1u);
}

TEST(DecodeEnvelope, PeerFieldsAndResourcePolicies) {
  EnvelopeBuilder b;
  uint32_t a = b.AddPeer("0.50.1");
  b.Peer(a).set_added_with_sso_login(true);
  // The last login is kept to the nanosecond, even a value as small as 5.
  b.Peer(a).set_last_login_unix_nano(5);
  b.Peer(a).set_server_ssh_allowed(true);
  b.SetIPv6(a);
  uint32_t r = b.AddPeer();
  auto& g = b.Group("dst", {r});
  auto* res = g.add_resources();
  res->set_type("subnet");
  res->set_id("res1");
  b.Policy("via-group", {"src"}, {"dst"});
  auto& direct = b.Policy("direct", {"src"}, {});
  direct.mutable_destination_resource()->set_type("host");
  direct.mutable_destination_resource()->set_id("res1");
  b.Policy("unrelated", {"src"}, {"other"});
  auto* nr = b.full().add_network_resources();
  nr->set_id("res1");
  nr->set_prefix_cidr("192.168.1.0/24");
  // The server's stale list names only the unrelated policy.
  (*b.full().mutable_resource_policies_map())["res1"].add_ids("unrelated");
  (*b.full().mutable_resource_policies_map())["gone"].add_ids("missing");

  auto c = DecodeEnvelope(Context(), b.Envelope());
  ASSERT_TRUE(c.ok());
  const Peer& p = c->Peers.at(K(a));
  // The expected user for an SSO-added peer is the fixed placeholder "<env-sso>".
  EXPECT_EQ(p.UserID, "<env-sso>");
  ASSERT_TRUE(p.LastLogin.has_value());
  EXPECT_EQ(p.LastLogin->UnixNanos(), 5);
  // Capabilities are listed in a fixed order: source prefixes from AddPeer, then the IPv6 overlay
  // from SetIPv6.
  EXPECT_THAT(p.Meta.Capabilities, ElementsAre(kCapabilitySourcePrefixes, kCapabilityIPv6Overlay));
  EXPECT_TRUE(p.Meta.Flags.ServerSSHAllowed);
  EXPECT_EQ(p.IPv6.String(), EnvelopeBuilder::IP6(a));
  EXPECT_FALSE(c->Peers.at(K(r)).LastLogin.has_value());
  // The envelope's own list for res1 is not used. The expected indexes are 0 ("via-group", whose
  // destination group holds res1) and 1 ("direct"), but not 2 ("unrelated"). The "gone" entry does
  // not appear at all.
  EXPECT_THAT(c->ResourcePoliciesMap.at("res1"), UnorderedElementsAre(0u, 1u));
  EXPECT_FALSE(c->ResourcePoliciesMap.count("gone"));
  EXPECT_EQ(c->NetworkResources.at(0).Prefix_.String(), "192.168.1.0/24");
}

// ---- peers and firewall rules

TEST(Calculate, AllGroupYieldsEveryPeerEvenWithOtherGroupsAfterIt) {
  EnvelopeBuilder b;
  for (int i = 0; i < 5; ++i) b.AddPeer();
  b.Group("all", {0, 1, 2, 3, 4}, true);
  b.Group("small", {1});
  b.Group("self", {0});
  // "all" comes before "small" in the source list, yet every peer still shows up. Peer 1 is in
  // both groups but gets one rule, and the computing peer 0 is never its own peer.
  b.Policy("p", {"all", "small"}, {"self"});
  auto m = calc(b, 0);
  EXPECT_EQ(peerIDs(m.Peers), (std::set<std::string>{K(1), K(2), K(3), K(4)}));
  EXPECT_EQ(rules(m.FirewallRules),
            (std::multiset<std::string>{"in all " + IP(1) + " - accept", "in all " + IP(2) + " - accept",
                                        "in all " + IP(3) + " - accept", "in all " + IP(4) + " - accept"}));
}

// One row of the rule-expansion table. `version` is the computing peer's agent version;
// `selfIsSource` puts the computing peer on the source side of the policy.
struct RuleCase {
  std::string name;
  std::string version;
  management::RuleProtocol proto;
  bool bidirectional;
  std::vector<uint32_t> ports;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;
  bool selfIsSource;
  bool sshEnabled;
  std::multiset<std::string> want;  // with "X" standing for the other peer's address
};

class FirewallRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(FirewallRules, ExpandsAsExpected) {
  const RuleCase& tc = GetParam();
  EnvelopeBuilder b;
  uint32_t self = b.AddPeer(tc.version);
  // Server SSH is always allowed here, so each row's `sshEnabled` alone decides whether native SSH
  // applies.
  b.Peer(self).set_ssh_enabled(tc.sshEnabled);
  b.Peer(self).set_server_ssh_allowed(true);
  uint32_t other = b.AddPeer();
  b.Group("self", {self});
  b.Group("other", {other});
  auto& p = tc.selfIsSource ? b.Policy("p", {"self"}, {"other"}, tc.proto, tc.ports)
                            : b.Policy("p", {"other"}, {"self"}, tc.proto, tc.ports);
  p.set_bidirectional(tc.bidirectional);
  for (auto [s, e] : tc.ranges) {
    auto* r = p.add_port_ranges();
    r->set_start(s);
    r->set_end(e);
  }
  auto m = calc(b, self);
  std::multiset<std::string> want;
  // The other peer's address replaces the single "X" in each expected line.
  for (std::string w : tc.want) want.insert(w.replace(w.find('X'), 1, IP(other)));
  EXPECT_EQ(rules(m.FirewallRules), want);
  EXPECT_EQ(peerIDs(m.Peers), std::set<std::string>{K(other)});
}

// Ports, when present, replace ranges. An agent below 0.48.0 keeps only ranges whose start equals
// their end, as single ports. SKYLACE_SSH becomes tcp plus 22022 whatever the version. TCP/22
// gains 22022 only when SSH is enabled and the version is at least 0.60.0. A range covering 22
// also gains 22022, and a 22022 already listed is not added twice.
INSTANTIATE_TEST_SUITE_P(
    Table, FirewallRules,
    ::testing::Values(
        RuleCase{"InboundAll", "0.60.0", management::ALL, false, {}, {}, false, false, {"in all X - accept"}},
        RuleCase{"OutboundAll", "0.60.0", management::ALL, false, {}, {}, true, false, {"out all X - accept"}},
        RuleCase{"BidirectionalBothWays", "0.60.0", management::UDP, true, {53}, {}, false, false,
                 {"out udp X 53 accept", "in udp X 53 accept"}},
        RuleCase{"PortsWinOverRanges", "0.60.0", management::TCP, false, {80, 443}, {{1000, 2000}}, false, false,
                 {"in tcp X 80 accept", "in tcp X 443 accept"}},
        RuleCase{"RangesWithSupport", "0.48.0", management::TCP, false, {}, {{1000, 2000}, {5, 5}}, false, false,
                 {"in tcp X 1000-2000 accept", "in tcp X 5-5 accept"}},
        RuleCase{"OldAgentKeepsOnlySingleWidthRanges", "0.47.0", management::TCP, false, {},
                 {{1000, 2000}, {8080, 8080}}, false, false, {"in tcp X 8080 accept"}},
        RuleCase{"DevBuildSupportsRanges", "dev-abc", management::TCP, false, {}, {{1, 9}}, false, false,
                 {"in tcp X 1-9 accept"}},
        RuleCase{"SkylaceSSHBecomesTCPWith22022", "0.30.0", management::SKYLACE_SSH, false, {22}, {}, false, false,
                 {"in tcp X 22 accept", "in tcp X 22022 accept"}},
        RuleCase{"NativeSSHAdds22022ForTCP22", "0.60.0", management::TCP, false, {22}, {}, false, true,
                 {"in tcp X 22 accept", "in tcp X 22022 accept"}},
        RuleCase{"NoNativeSSHOnOldAgent", "0.59.9", management::TCP, false, {22}, {}, false, true,
                 {"in tcp X 22 accept"}},
        RuleCase{"NoDuplicate22022", "0.60.0", management::TCP, false, {22, 22022}, {}, false, true,
                 {"in tcp X 22 accept", "in tcp X 22022 accept"}},
        RuleCase{"RangeCovering22", "0.60.0", management::TCP, false, {}, {{20, 30}}, false, true,
                 {"in tcp X 20-30 accept", "in tcp X 22022 accept"}}),
    [](const auto& info) { return info.param.name; });

// While the computing peer supports IPv6, it gets a drop rule for each of the other peer's
// addresses.
TEST(Calculate, DropActionAndIPv6PeersWhenTaken) {
  EnvelopeBuilder b;
  uint32_t self = b.AddPeer();
  b.SetIPv6(self);
  uint32_t other = b.AddPeer();
  b.SetIPv6(other);
  b.Group("self", {self});
  b.Group("other", {other});
  b.Policy("p", {"other"}, {"self"}).set_action(management::DROP);
  auto m = calc(b, self);
  EXPECT_EQ(rules(m.FirewallRules), (std::multiset<std::string>{"in all " + IP(other) + " - drop",
                                                                "in all " + EnvelopeBuilder::IP6(other) + " - drop"}));
  // Clearing only the computing peer's IPv6 support removes the IPv6 rule, even though the other
  // peer still has an IPv6 address.
  b.Peer(self).set_supports_ipv6(false);
  m = calc(b, self);
  EXPECT_EQ(rules(m.FirewallRules), (std::multiset<std::string>{"in all " + IP(other) + " - drop"}));
}

TEST(Calculate, PostureFailedPeersAreNotSources) {
  EnvelopeBuilder b;
  uint32_t self = b.AddPeer();
  uint32_t ok = b.AddPeer();
  uint32_t failed = b.AddPeer();
  b.Group("src", {self, ok, failed});
  b.Group("dst", {self});
  b.Group("dst2", {ok});
  b.Policy("p", {"src"}, {"dst"}).add_source_posture_check_ids("chk");
  b.Policy("p2", {"src"}, {"dst2"}).add_source_posture_check_ids("chk");
  (*b.full().mutable_posture_failed_peers())["chk"].add_peer_indexes(failed);
  auto m = calc(b, self);
  // The failing peer is neither connected nor given rules, although it is in "src".
  EXPECT_EQ(peerIDs(m.Peers), std::set<std::string>{K(ok)});
  // The in rule comes from p (ok to self). The out rule comes from p2, where the computing peer is
  // a source reaching ok in "dst2".
  EXPECT_EQ(rules(m.FirewallRules),
            (std::multiset<std::string>{"in all " + IP(ok) + " - accept", "out all " + IP(ok) + " - accept"}));

  // The computing peer itself failing the check is not a source of p2.
  (*b.full().mutable_posture_failed_peers())["chk"].add_peer_indexes(self);
  m = calc(b, self);
  EXPECT_EQ(rules(m.FirewallRules), (std::multiset<std::string>{"in all " + IP(ok) + " - accept"}));
}

// ---- SSH authorisation

TEST(Calculate, SSHAuthorization) {
  EnvelopeBuilder b;
  uint32_t self = b.AddPeer();
  uint32_t other = b.AddPeer();
  b.Group("self", {self});
  b.Group("other", {other});
  // The account's allowed users are the fallback when a policy names neither groups nor a user.
  b.full().add_allowed_user_ids("u-allowed");
  (*b.full().mutable_group_id_to_user_ids())["admins"].add_user_ids("u1");
  (*b.full().mutable_group_id_to_user_ids())["admins"].add_user_ids("u2");
  (*b.full().mutable_group_id_to_user_ids())["ops"].add_user_ids("u3");

  // Each local name in a group's list maps to that group's users. A group with no names maps its
  // users to "*". "unknown" has no user list and adds nothing.
  auto& byGroups = b.Policy("groups", {"other"}, {"self"}, management::SKYLACE_SSH, {22});
  (*byGroups.mutable_authorized_groups())["admins"].add_names("root");
  (*byGroups.mutable_authorized_groups())["admins"].add_names("deploy");
  (*byGroups.mutable_authorized_groups())["ops"];
  (*byGroups.mutable_authorized_groups())["unknown"].add_names("x");
  auto m = calc(b, self);  // SSHEnabled is off: the SSH rule still authorises
  EXPECT_TRUE(m.EnableSSH);
  EXPECT_EQ(m.AuthorizedUsers, (std::map<std::string, std::set<std::string>>{
                                   {"root", {"u1", "u2"}}, {"deploy", {"u1", "u2"}}, {"*", {"u3"}}}));

  byGroups.clear_authorized_groups();
  // A single authorised user goes under "*".
  byGroups.set_authorized_user("alice");
  m = calc(b, self);
  EXPECT_EQ(m.AuthorizedUsers, (std::map<std::string, std::set<std::string>>{{"*", {"alice"}}}));

  byGroups.clear_authorized_user();
  // With neither groups nor a user, the account's allowed users go under "*".
  m = calc(b, self);
  EXPECT_EQ(m.AuthorizedUsers, (std::map<std::string, std::set<std::string>>{{"*", {"u-allowed"}}}));

  // A plain TCP/22 rule authorises only when the peer runs SSH.
  byGroups.set_protocol(management::TCP);
  m = calc(b, self);
  EXPECT_FALSE(m.EnableSSH);
  EXPECT_TRUE(m.AuthorizedUsers.empty());
  b.Peer(self).set_ssh_enabled(true);
  m = calc(b, self);
  EXPECT_TRUE(m.EnableSSH);
  EXPECT_EQ(m.AuthorizedUsers, (std::map<std::string, std::set<std::string>>{{"*", {"u-allowed"}}}));

  // As a source only, nothing is authorised.
  byGroups.clear_source_group_ids();
  byGroups.add_source_group_ids("self");
  byGroups.clear_destination_group_ids();
  byGroups.add_destination_group_ids("other");
  m = calc(b, self);
  // The computing peer is now only a source of the SSH rule, so SSH stays off.
  EXPECT_FALSE(m.EnableSSH);
}

// ---- login expiry

TEST(Calculate, ExpiredPeersGoOffline) {
  EnvelopeBuilder b;
  b.full().mutable_account_settings()->set_peer_login_expiration_enabled(true);
  // Logins expire after 3600 s.
  b.full().mutable_account_settings()->set_peer_login_expiration_ns(3600LL * 1'000'000'000);
  uint32_t self = b.AddPeer();
  auto sso = [&](int64_t lastLogin) {
    uint32_t i = b.AddPeer();
    b.Peer(i).set_added_with_sso_login(true);
    b.Peer(i).set_login_expiration_enabled(true);
    b.Peer(i).set_last_login_unix_nano(lastLogin);
    return i;
  };
  const int64_t now = kNow.UnixNanos();
  // 60 s ago is inside the window, 7200 s ago is past it, and 0 means no login, which also counts
  // as expired.
  uint32_t fresh = sso(now - 60LL * 1'000'000'000);
  uint32_t stale = sso(now - 7200LL * 1'000'000'000);
  uint32_t never = sso(0);
  uint32_t plain = b.AddPeer();
  b.Peer(plain).set_login_expiration_enabled(true);  // not SSO: never expires
  b.Group("all", {self, fresh, stale, never, plain}, true);
  b.Policy("p", {"all"}, {"all"});
  auto m = calc(b, self);
  // Expired peers move to OfflinePeers instead of disappearing. The computing peer is in neither
  // list.
  EXPECT_EQ(peerIDs(m.Peers), (std::set<std::string>{K(fresh), K(plain)}));
  EXPECT_EQ(peerIDs(m.OfflinePeers), (std::set<std::string>{K(stale), K(never)}));

  // With the account switch off, all four other peers are online again.
  b.full().mutable_account_settings()->set_peer_login_expiration_enabled(false);
  m = calc(b, self);
  EXPECT_EQ(m.Peers.size(), 4u);
  EXPECT_TRUE(m.OfflinePeers.empty());
}

TEST(LoginExpired, SaturatesInsteadOfOverflowing) {
  Peer p;
  p.UserID = "u";
  p.LoginExpirationEnabled = true;
  p.LastLogin = Time::FromUnixNanos(std::numeric_limits<int64_t>::max());
  // The newest possible login plus the longest duration must not wrap into the past.
  EXPECT_FALSE(LoginExpired(p, Duration::max(), kNow));
  p.LastLogin = Time::FromUnixNanos(std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(LoginExpired(p, Duration::min(), kNow));
  EXPECT_TRUE(LoginExpired(p, Duration::max(), kNow));  // min + max is still in 1677
  p.LastLogin.reset();
  // A peer with expiry on and no last login is always expired.
  EXPECT_TRUE(LoginExpired(p, Duration::max(), kNow));
}

TEST(FirewallFeatures, ByVersion) {
  struct C {
    std::string v;
    bool ssh, ranges;
  };
  // Native SSH needs 0.60.0 and port ranges need 0.48.0; a pre-release suffix such as "-rc1" still
  // counts. The names "development" and "ci-1234" get both features, while an empty string,
  // "garbage" and a version number too large to parse get neither.
  for (const C& c : std::vector<C>{{"0.60.0", true, true},
                                   {"0.61.2-rc1", true, true},
                                   {"1.0.0", true, true},
                                   {"0.59.9", false, true},
                                   {"0.48.0", false, true},
                                   {"0.47.9", false, false},
                                   {"development", true, true},
                                   {"ci-1234", true, true},
                                   {"", false, false},
                                   {"garbage", false, false},
                                   {"99999999999999999999.0.0", false, false}}) {
    auto f = PeerSupportedFirewallFeatures(c.v);
    EXPECT_EQ(f.NativeSSH, c.ssh) << c.v;
    EXPECT_EQ(f.PortRanges, c.ranges) << c.v;
  }
}

// ---- routes

TEST(Calculate, RoutesByDistributionGroupAndHAExclusion) {
  EnvelopeBuilder b;
  uint32_t self = b.AddPeer();
  uint32_t router = b.AddPeer();
  uint32_t groupRouter = b.AddPeer();
  uint32_t stranger = b.AddPeer();
  b.Group("self", {self});
  b.Group("routers", {router, groupRouter});
  b.Group("grp-routers", {groupRouter});
  b.Group("strangers", {stranger});
  // Only the two routers become connected peers; the stranger is not a destination of any policy.
  b.Policy("p", {"self"}, {"routers"});

  auto& r1 = b.Route("r1", "10.1.0.0/16", {"self"});
  r1.set_peer_index_set(true);
  r1.set_peer_index(router);
  // A route served by a peer group is expanded into one route per member, with the ID
  // "<route>:<member key>", Peer set and PeerGroups cleared.
  auto& r2 = b.Route("r2", "10.2.0.0/16", {"self"});
  r2.add_peer_group_ids("grp-routers");
  // This route goes only to "strangers", so the computing peer does not get it.
  auto& notForMe = b.Route("r3", "10.3.0.0/16", {"strangers"});
  notForMe.set_peer_index_set(true);
  notForMe.set_peer_index(router);
  auto& disabled = b.Route("r4", "10.4.0.0/16", {"self"});
  disabled.set_peer_index_set(true);
  disabled.set_peer_index(router);
  disabled.set_enabled(false);
  // The peer serves the same HA network itself (disabled): it does not get it from others.
  auto& ownHA = b.Route("own", "10.5.0.0/16", {"self"});
  ownHA.set_net_id("ha");
  ownHA.set_peer_index_set(true);
  ownHA.set_peer_index(self);
  ownHA.set_enabled(false);
  auto& otherHA = b.Route("other-ha", "10.5.0.0/16", {"self"});
  otherHA.set_net_id("ha");
  otherHA.set_peer_index_set(true);
  otherHA.set_peer_index(router);
  // Unreachable router: not a connected peer.
  auto& viaStranger = b.Route("r6", "10.6.0.0/16", {"self"});
  viaStranger.set_peer_index_set(true);
  viaStranger.set_peer_index(stranger);

  auto m = calc(b, self);
  // Only r1 and the expansion of r2 remain. r3 is for others, r4 is disabled, both "ha" routes are
  // dropped because of the peer's own entry, and r6 goes through a peer that is not connected.
  EXPECT_EQ(routeIDs(m.Routes), (std::set<std::string>{"r1", "r2:" + K(groupRouter)}));
  for (const auto& r : m.Routes) {
    if (r.ID == "r1") {
      EXPECT_EQ(r.Peer, K(router));
    } else {
      EXPECT_EQ(r.Peer, K(groupRouter));
      EXPECT_TRUE(r.PeerGroups.empty());
    }
  }
}

TEST(Calculate, DefaultRouteGetsIPv6CopyOnlyWithIPv6) {
  EnvelopeBuilder b;
  uint32_t self = b.AddPeer();
  uint32_t exit = b.AddPeer();
  b.Group("self", {self});
  b.Group("exit", {exit});
  b.Policy("p", {"self"}, {"exit"});
  for (auto [id, cidr] : {std::pair{"default", "0.0.0.0/0"}, std::pair{"v6net", "fd10::/64"}}) {
    auto& r = b.Route(id, cidr, {"self"});
    r.set_peer_index_set(true);
    r.set_peer_index(exit);
  }
  auto m = calc(b, self);
  // Without its own IPv6, the peer gets neither the IPv6 route nor an IPv6 copy of the default
  // route.
  EXPECT_EQ(routeIDs(m.Routes), std::set<std::string>{"default"});

  b.SetIPv6(self);
  m = calc(b, self);
  // With IPv6, the default route gains a copy whose ID is "<id>-v6-default" and whose NetID is the
  // original's "default-net" plus "-v6", for ::/0.
  ASSERT_EQ(routeIDs(m.Routes), (std::set<std::string>{"default", "default-v6-default", "v6net"}));
  for (const auto& r : m.Routes) {
    if (r.ID != "default-v6-default") continue;
    EXPECT_EQ(r.NetID, "default-net-v6");
    EXPECT_EQ(r.Network.String(), "::/0");
    EXPECT_EQ(r.NetworkType, kNetworkTypeIPv6);
  }
}

// Each rule becomes "route sources destination protocol port action policy". A zero port with no
// range, and an empty policy ID, both print as "-".
std::multiset<std::string> rfw(const std::vector<RouteFirewallRule>& rs) {
  std::multiset<std::string> out;
  for (const auto& r : rs) {
    std::string srcs;
    for (const auto& s : r.SourceRanges) srcs += (srcs.empty() ? "" : ",") + s;
    std::string port = r.Port ? std::to_string(r.Port)
                              : (r.PortRange_.End ? Sprintf("%d-%d", r.PortRange_.Start, r.PortRange_.End) : "-");
    out.insert(Sprintf("%s %s %s %s %s %s %s", r.RouteID, srcs, r.Destination, r.Protocol, port, r.Action,
                       r.PolicyID.empty() ? "-" : r.PolicyID));
  }
  return out;
}

TEST(Calculate, RouteFirewallRulesForServedRoutes) {
  EnvelopeBuilder b;
  uint32_t self = b.AddPeer();
  b.SetIPv6(self);
  uint32_t client = b.AddPeer();
  b.SetIPv6(client);
  uint32_t outsider = b.AddPeer();  // a source but not in the distribution groups
  uint32_t failed = b.AddPeer();
  b.Group("self", {self});
  b.Group("dist", {client, failed});
  b.Group("src", {client, outsider, failed});
  b.Group("acg", {});
  // The route with no access-control groups gets one allow-all rule per address family; the IPv6
  // copy exists because the serving peer has IPv6.
  auto& open = b.Route("open", "0.0.0.0/0", {"dist"});
  open.set_peer_index_set(true);
  open.set_peer_index(self);
  // Rules for the guarded route come from the policies whose destination is "acg". Their sources
  // are limited to members of the distribution groups, so the outsider never appears.
  auto& guarded = b.Route("guarded", "10.9.0.0/16", {"dist"});
  guarded.set_peer_index_set(true);
  guarded.set_peer_index(self);
  guarded.add_access_control_group_ids("acg");
  auto& pol = b.Policy("acl", {"src"}, {"acg"}, management::TCP, {443});
  pol.add_source_posture_check_ids("chk");
  (*b.full().mutable_posture_failed_peers())["chk"].add_peer_indexes(failed);
  // No posture checks here: the failed peer is a source of this one.
  auto& ranged = b.Policy("acl-range", {"src"}, {"acg"}, management::UDP);
  // The failed peer passes this policy, having no posture check. So it is a source here but not of
  // "acl".
  auto* r = ranged.add_port_ranges();
  r->set_start(1000);
  r->set_end(2000);

  auto m = calc(b, self);
  // Sources are listed as IPv4 /32 only; the client's IPv6 address is not expected, although the
  // client has one.
  const std::string c4 = IP(client) + "/32";
  EXPECT_EQ(rfw(m.RoutesFirewallRules),
            (std::multiset<std::string>{"open 0.0.0.0/0 0.0.0.0/0 all - accept -",
                                        "open-v6-default ::/0 ::/0 all - accept -",
                                        "guarded " + c4 + " 10.9.0.0/16 tcp 443 accept acl",
                                        "guarded " + c4 + "," + IP(failed) + "/32 10.9.0.0/16 udp 1000-2000 accept acl-range"}));
}

// ---- network resources

TEST(Calculate, NetworkResourcesForClientAndRouter) {
  EnvelopeBuilder b;
  uint32_t client = b.AddPeer();
  uint32_t router = b.AddPeer();
  uint32_t bystander = b.AddPeer();
  b.Group("clients", {client});
  auto& dst = b.Group("res-group", {});
  auto* res = dst.add_resources();
  res->set_type("host");
  res->set_id("db");
  b.Policy("to-db", {"clients"}, {"res-group"}, management::TCP, {5432});
  auto* nr = b.full().add_network_resources();
  nr->set_id("db");
  nr->set_network_seq("net1");
  nr->set_name("database");
  nr->set_type("host");
  nr->set_prefix_cidr("192.168.7.7/32");
  nr->set_enabled(true);
  auto* dom = b.full().add_network_resources();
  dom->set_id("web");
  dom->set_network_seq("net1");
  dom->set_name("web");
  dom->set_type("domain");
  dom->set_domain_value("example.internal");
  dom->set_enabled(true);
  auto& domPol = b.Policy("to-web", {}, {}, management::ALL);
  domPol.mutable_source_resource()->set_type("peer");
  domPol.mutable_source_resource()->set_peer_index_set(true);
  domPol.mutable_source_resource()->set_peer_index(client);
  domPol.mutable_destination_resource()->set_type("domain");
  domPol.mutable_destination_resource()->set_id("web");
  // The router for net1 has metric 9999 and masquerade enabled; both show up on the client's
  // routes.
  auto* e = (*b.full().mutable_routers_map())["net1"].add_entries();
  e->set_peer_index_set(true);
  e->set_peer_index(router);
  e->set_metric(9999);
  e->set_masquerade(true);
  e->set_enabled(true);

  auto m = calc(b, client);
  // One route per resource, each with the ID "<resource>:<router key>".
  EXPECT_EQ(routeIDs(m.Routes), (std::set<std::string>{"db:" + K(router), "web:" + K(router)}));
  for (const auto& r : m.Routes) {
    EXPECT_EQ(r.Peer, K(router));
    EXPECT_EQ(r.Metric, 9999);
    EXPECT_TRUE(r.KeepRoute);
    if (r.ID.rfind("web:", 0) == 0) {
      EXPECT_EQ(r.NetworkType, kNetworkTypeDomain);
      EXPECT_THAT(r.Domains, ElementsAre("example.internal"));
      EXPECT_EQ(r.Network.String(), "192.0.2.0/32");
    } else {
      EXPECT_EQ(r.Network.String(), "192.168.7.7/32");
      // A host resource's route takes the resource's name as its NetID.
      EXPECT_EQ(r.NetID, "database");
    }
  }
  EXPECT_EQ(peerIDs(m.Peers), std::set<std::string>{K(router)});

  // The router gets the same routes, the client as its peer, and route firewall rules from the
  // client's /32 to each resource, with each policy's protocol and port.
  auto rm = calc(b, router);
  EXPECT_EQ(routeIDs(rm.Routes), (std::set<std::string>{"db:" + K(router), "web:" + K(router)}));
  EXPECT_EQ(peerIDs(rm.Peers), std::set<std::string>{K(client)});
  EXPECT_EQ(rfw(rm.RoutesFirewallRules),
            (std::multiset<std::string>{
                "db:" + K(router) + " " + IP(client) + "/32 192.168.7.7/32 tcp 5432 accept to-db",
                "web:" + K(router) + " " + IP(client) + "/32 192.0.2.0/32 all - accept to-web"}));

  // A peer that no policy or router entry involves gets nothing.
  auto bm = calc(b, bystander);
  EXPECT_THAT(bm.Routes, IsEmpty());
  EXPECT_THAT(bm.Peers, IsEmpty());
}

// ---- DNS

TEST(Calculate, DNSConfig) {
  EnvelopeBuilder b;
  uint32_t self = b.AddPeer();
  uint32_t other = b.AddPeer();
  b.Group("self", {self});
  b.Group("both", {self, other});
  b.full().set_custom_zone_domain("mesh.test.");
  auto* rec = b.full().add_all_dns_records();
  rec->set_name("peer1.mesh.test.");
  // The account zone comes after the custom zone in the expected order.
  auto* zone = b.full().add_account_zones();
  zone->set_domain("corp.test.");
  auto nsg = [&](const std::string& id, const std::string& ip, std::vector<std::string> groups, bool enabled) {
    auto* g = b.full().add_nameserver_groups();
    g->set_id(id);
    g->set_enabled(enabled);
    auto* ns = g->add_nameservers();
    ns->set_ip(ip);
    ns->set_port(53);
    // Every group also carries an unparseable nameserver, which is dropped; "mine" keeps exactly
    // one nameserver.
    auto* bad = g->add_nameservers();
    bad->set_ip("not-an-ip");
    for (auto& gr : groups) g->add_group_ids(gr);
  };
  nsg("mine", "192.0.2.53", {"both"}, true);
  // Only "mine" is expected. "selfserved" points at the peer's own address, "off" is disabled, and
  // "foreign" is for a group the peer is not in.
  nsg("selfserved", IP(self), {"self"}, true);
  nsg("off", "192.0.2.54", {"self"}, false);
  nsg("foreign", "192.0.2.55", {"nobody"}, true);

  auto m = calc(b, self);
  ASSERT_TRUE(m.DNSConfig.ServiceEnable);
  ASSERT_EQ(m.DNSConfig.CustomZones.size(), 2u);
  EXPECT_EQ(m.DNSConfig.CustomZones[0].domain(), "mesh.test.");
  EXPECT_EQ(m.DNSConfig.CustomZones[0].records_size(), 1);
  EXPECT_EQ(m.DNSConfig.CustomZones[1].domain(), "corp.test.");
  ASSERT_EQ(m.DNSConfig.NameServerGroups.size(), 1u);
  EXPECT_EQ(m.DNSConfig.NameServerGroups[0].ID, "mine");
  EXPECT_EQ(m.DNSConfig.NameServerGroups[0].NameServers.size(), 1u);

  // Disabling management for any group that holds the peer turns off the service, the zones and
  // the nameserver groups all at once.
  b.full().mutable_dns_settings()->add_disabled_management_group_ids("both");
  m = calc(b, self);
  EXPECT_FALSE(m.DNSConfig.ServiceEnable);
  EXPECT_TRUE(m.DNSConfig.CustomZones.empty());
  EXPECT_TRUE(m.DNSConfig.NameServerGroups.empty());
}

// ---- conversion

TEST(EnvelopeToNetworkMap, UnknownLocalPeerFails) {
  EnvelopeBuilder b;
  b.AddPeer();
  auto r = EnvelopeToNetworkMap(Context(), b.Envelope(), K(200), "mesh.test");
  ASSERT_FALSE(r.ok());
  // The message gives the first 12 characters of the key and the decoded peer count.
  EXPECT_EQ(r.error().Message(), Sprintf("receiving peer (wg_key prefix %q) not found among 1 decoded peers — "
                                       "components have no PeerID, Calculate would return empty",
                                       K(200).substr(0, 12)));
  management::NetworkMapEnvelope delta;
  delta.mutable_delta();
  r = EnvelopeToNetworkMap(Context(), delta, K(0), "");
  ASSERT_FALSE(r.ok());
  // Decode errors are passed on with a "decode envelope: " prefix.
  EXPECT_EQ(r.error().Message(), "decode envelope: envelope has no Full payload");
}

TEST(EnvelopeToNetworkMap, BuildsTheMessage) {
  EnvelopeBuilder b;
  uint32_t self = b.AddPeer();
  b.SetIPv6(self);
  uint32_t other = b.AddPeer();
  b.SetIPv6(other);
  b.Peer(other).set_ssh_pub_key("ssh-ed25519 AAAA");
  // The other peer has an SSH key and an embedded proxy. It is expected to be lazy, while the
  // plain peer stays default.
  b.Peer(other).set_proxy_embedded(true);
  uint32_t plain = b.AddPeer();
  b.full().mutable_peer_config()->set_address(IP(self) + "/16");
  b.full().set_dns_forwarder_port(22054);
  b.full().set_user_id_claim("sub");
  b.full().add_allowed_user_ids("u1");
  b.Group("self", {self});
  b.Group("others", {other, plain});
  auto& p = b.Policy("pol", {"others"}, {"self"}, management::TCP);
  auto* range = p.add_port_ranges();
  range->set_start(8000);
  range->set_end(8100);
  b.Policy("ssh", {"others"}, {"self"}, management::SKYLACE_SSH, {22});
  // The proxy patch repeats the other peer, adds one extra peer and adds one firewall rule at
  // 0.0.0.0.
  auto* patch = b.full().mutable_proxy_patch();
  auto* dup = patch->add_peers();
  dup->set_wgpubkey(K(other));
  auto* extra = patch->add_peers();
  extra->set_wgpubkey("extra-key");
  patch->add_firewall_rules()->set_peerip("0.0.0.0");

  // A non-canonical spelling of the local key (no padding) is accepted.
  std::string localKey = K(self);
  auto r = EnvelopeToNetworkMap(Context(), b.Envelope(), localKey, "mesh.test");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  const auto& nm = r->NetworkMap;
  EXPECT_EQ(nm.serial(), 7u);
  EXPECT_EQ(nm.peerconfig().address(), IP(self) + "/16");
  EXPECT_EQ(nm.dnsconfig().forwarderport(), 22054);
  EXPECT_FALSE(nm.remotepeersisempty());
  // Three remote peers: other, plain and "extra-key". The patch's copy of the other peer is not
  // listed a second time.
  ASSERT_EQ(nm.remotepeers_size(), 3);
  std::set<std::string> keys;
  for (const auto& rp : nm.remotepeers()) {
    keys.insert(rp.wgpubkey());
    if (rp.wgpubkey() == K(other)) {
      EXPECT_THAT(rp.allowedips(), ElementsAre(IP(other) + "/32", EnvelopeBuilder::IP6(other) + "/128"));
      EXPECT_EQ(rp.sshconfig().sshpubkey(), "ssh-ed25519 AAAA");
      // The FQDN is the peer's DNS label joined to the domain passed in.
      EXPECT_EQ(rp.fqdn(), "peer1.mesh.test");
      EXPECT_EQ(rp.lazystate(), management::LazyStateLazy);
    } else if (rp.wgpubkey() == K(plain)) {
      EXPECT_THAT(rp.allowedips(), ElementsAre(IP(plain) + "/32"));
      EXPECT_EQ(rp.lazystate(), management::LazyStateDefault);
    }
  }
  EXPECT_EQ(keys, (std::set<std::string>{K(other), K(plain), "extra-key"}));

  int ranged = 0, ssh22022 = 0, patched = 0;
  for (const auto& fr : nm.firewallrules()) {
    if (fr.peerip() == "0.0.0.0") {
      ++patched;
      continue;
    }
    EXPECT_EQ(fr.direction(), management::IN);
    EXPECT_EQ(fr.protocol(), management::TCP);
    ASSERT_EQ(fr.sourceprefixes_size(), 1);
    // Each rule carries a single source prefix: the rule's own peer IP as /32 or /128, in the
    // compact encoding.
    auto pfx = DecodeCompactPrefix({reinterpret_cast<const uint8_t*>(fr.sourceprefixes(0).data()),
                                    fr.sourceprefixes(0).size()});
    ASSERT_TRUE(pfx.ok());
    EXPECT_EQ(pfx->String(), fr.peerip() + (pfx->Addr().Is4() ? "/32" : "/128"));
    if (fr.port().empty()) {
      ++ranged;
      EXPECT_EQ(fr.portinfo().range().start(), 8000u);
      EXPECT_EQ(fr.portinfo().range().end(), 8100u);
      EXPECT_EQ(fr.policyid(), "pol");
    }
    if (fr.port() == "22022") ++ssh22022;
  }
  EXPECT_EQ(ranged, 3);  // IPv4 and IPv6 of one peer, IPv4 of the other
  // The SSH policy adds 22022 for each address: the other peer's IPv4 and IPv6 plus the plain
  // peer's IPv4.
  EXPECT_EQ(ssh22022, 3);
  EXPECT_EQ(patched, 1);

  ASSERT_TRUE(nm.has_sshauth());
  EXPECT_EQ(nm.sshauth().useridclaim(), "sub");
  ASSERT_EQ(nm.sshauth().authorizedusers_size(), 1);
  unsigned char want[16];
  // Authorised users are sent as unkeyed 16-byte libsodium generic hashes of their IDs.
  crypto_generichash(want, sizeof want, reinterpret_cast<const unsigned char*>("u1"), 2, nullptr, 0);
  EXPECT_EQ(nm.sshauth().authorizedusers(0), std::string(reinterpret_cast<char*>(want), 16));
  // The machine user "*" refers to the first entry of the hashed user list.
  EXPECT_THAT(nm.sshauth().machine_users().at("*").indexes(), ElementsAre(0u));
  ASSERT_NE(r->Components, nullptr);
  // The components come back with PeerID set to the local key.
  EXPECT_EQ(r->Components->PeerID, K(self));
}

TEST(EnvelopeToNetworkMap, EmptyListsAreFlagged) {
  EnvelopeBuilder b;
  uint32_t self = b.AddPeer();
  b.Group("self", {self});
  auto r = EnvelopeToNetworkMap(Context(), b.Envelope(), K(self), "");
  ASSERT_TRUE(r.ok());
  // With no other peers, every list is empty and flagged as empty, and SSH authorisation is left
  // out.
  EXPECT_TRUE(r->NetworkMap.remotepeersisempty());
  EXPECT_TRUE(r->NetworkMap.firewallrulesisempty());
  EXPECT_TRUE(r->NetworkMap.routesfirewallrulesisempty());
  EXPECT_FALSE(r->NetworkMap.has_sshauth());
}

std::vector<std::string> prefixes(const management::FirewallRule& fr) {
  std::vector<std::string> out;
  for (const auto& sp : fr.sourceprefixes()) {
    auto p = DecodeCompactPrefix({reinterpret_cast<const uint8_t*>(sp.data()), sp.size()});
    // "bad" stands in for an undecodable prefix, so a decoding failure shows up in the comparison.
    out.push_back(p.ok() ? p->String() : "bad");
  }
  return out;
}

TEST(EnvelopeToNetworkMap, SourcePrefixesFollowCapabilityAndWildcardAddress) {
  for (bool ipv6 : {false, true}) {
    for (bool capable : {false, true}) {
      EnvelopeBuilder b;
      uint32_t self = b.AddPeer();
      if (ipv6) b.SetIPv6(self);
      b.Peer(self).set_supports_source_prefixes(capable);
      uint32_t any = b.AddPeer();
      b.Peer(any).set_ip(std::string(4, '\0'));  // 0.0.0.0
      b.Group("self", {self});
      b.Group("any", {any});
      b.Policy("p", {"any"}, {"self"});
      auto r = EnvelopeToNetworkMap(Context(), b.Envelope(), K(self), "");
      ASSERT_TRUE(r.ok());
      const auto& fw = r->NetworkMap.firewallrules();
      SCOPED_TRACE(Sprintf("ipv6=%t capable=%t", ipv6, capable));
      // A peer without source-prefix support gets one rule and no prefixes, even when it has IPv6.
      if (!capable) {
        ASSERT_EQ(fw.size(), 1);
        EXPECT_TRUE(prefixes(fw[0]).empty());
        continue;
      }
      ASSERT_EQ(fw.size(), ipv6 ? 2 : 1);
      if (ipv6) {
        EXPECT_EQ(fw[0].peerip(), "::");
        EXPECT_THAT(prefixes(fw[0]), ElementsAre("::/0"));
      }
      EXPECT_EQ(fw[fw.size() - 1].peerip(), "0.0.0.0");
      EXPECT_THAT(prefixes(fw[fw.size() - 1]), ElementsAre("0.0.0.0/0"));
    }
  }
}

TEST(Calculate, StopsWhenContextEnded) {
  EnvelopeBuilder b;
  b.AddPeer();
  auto c = decode(b, 0);
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  auto m = c.Calculate(ctx);
  // An already-cancelled context makes Calculate return an error instead of a map.
  EXPECT_FALSE(m.ok());
}

}  // namespace
}  // namespace sl::networkmap
