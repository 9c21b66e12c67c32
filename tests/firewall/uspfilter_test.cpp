/*
 * Exercises the userspace packet filter Manager end to end, where a true result from FilterInbound
 * or FilterOutbound means the packet is dropped. Each fixture test builds a filter on a fake
 * interface and feeds it packets from the fwtest builders. The filter is wired to a recording flow
 * logger, a fake forwarder, a manual clock and a log sink, with periodic cleanup off, so time
 * moves only when a test advances the clock. Feature switches such as disabled connection
 * tracking, MSS clamping, netstack mode and local forwarding are environment variables, and each
 * test sets them with ScopedEnv before it calls Make.
 */
#include "firewall/uspfilter/filter.hpp"

#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <regex>

#include "firewall/create.hpp"
#include "support/fakes.hpp"

namespace sl::firewall::uspfilter {
namespace {

using fwtest::Addr;
using fwtest::Bytes;
using std::chrono::seconds;

// Dereferences the parse result unchecked, so only literal prefixes that are known to parse belong
// here.
Prefix P(const char* s) { return *Prefix::Parse(s); }
std::vector<Prefix> Ps(std::initializer_list<const char*> l) {
  std::vector<Prefix> out;
  for (auto s : l) out.push_back(P(s));
  return out;
}
// A destination Network that holds only a prefix; an empty Network{} elsewhere means no
// destination, which gives a peer rule rather than a route rule.
Network Dst(const char* s) {
  Network n;
  n.prefix = P(s);
  return n;
}
// A single port, not a range, in the optional form that AddFilterRule takes for source and
// destination ports.
std::optional<Port> Pt(uint16_t p) { return Port{false, {p}}; }

class FilterTest : public ::testing::Test {
 protected:
  // Fills in the fixture's collaborators over whatever Options a test passes, so a test sets only
  // what differs. The forwarder factory is added only when the test left it unset and
  // withForwarder is true. It counts builds, expects an MTU of 1280 and returns the shared fake so
  // the test can inspect what reached it. A failed Create is reported as a test failure and yields
  // null.
  std::shared_ptr<Manager> Make(std::shared_ptr<fwtest::FakeIface> ifc = nullptr, Options o = {}) {
    o.iface = ifc ? ifc : iface;
    o.flowLogger = flows;
    o.clock = clock.Fn();
    o.logOutput = sink.Output();
    o.startCleanup = false;
    o.includeSystemAddresses = systemAddresses;
    if (!o.forwarderFactory && withForwarder) {
      o.forwarderFactory = [this](const ForwarderParams& p) -> Result<std::shared_ptr<Forwarder>> {
        ++forwarderBuilt;
        EXPECT_EQ(p.mtu, 1280);
        return std::shared_ptr<Forwarder>(fwd);
      };
    }
    auto m = Manager::Create(std::move(o));
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().Message());
    return m.ok() ? *m : nullptr;
  }
  // The buffers are passed as mutable data because the filter may rewrite them in place; the
  // redirection and MSS tests read the rewritten bytes afterwards.
  static bool In(Manager& f, Bytes& p) { return f.FilterInbound(p.data(), p.size()); }
  static bool Out(Manager& f, Bytes& p) { return f.FilterOutbound(p.data(), p.size()); }
  // An accept rule from the given sources to any destination, with no source port; the returned
  // rule is null if adding failed.
  std::shared_ptr<Rule> Accept(Manager& f, std::vector<Prefix> src, const char* proto,
                               std::optional<Port> dport = std::nullopt, const char* policy = "pol") {
    auto r = f.AddFilterRule(policy, src, Network{}, proto, std::nullopt, dport, ActionAccept);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : nullptr;
  }

  // The fake interface has both families, so IPv4 peers 100.64.0.x and IPv6 peers fd00::x are
  // overlay addresses for the filter.
  std::shared_ptr<fwtest::FakeIface> iface = std::make_shared<fwtest::FakeIface>("100.64.0.1/16", "fd00::1/64");
  std::shared_ptr<fwtest::RecordingFlowLogger> flows = std::make_shared<fwtest::RecordingFlowLogger>();
  std::shared_ptr<fwtest::FakeForwarder> fwd = std::make_shared<fwtest::FakeForwarder>();
  bool withForwarder = true;
  bool systemAddresses = false;
  int forwarderBuilt = 0;
  fwtest::ManualClock clock;
  fwtest::LogSink sink;
  IPAddr local = Addr("100.64.0.1");
  IPAddr peer = Addr("100.64.0.2");
  IPAddr other = Addr("100.64.0.3");
};

// Create installs the filter on the interface, so the interface's weak reference resolves to this
// same object. Before any rule exists, inbound TCP to the host is dropped, while ICMP errors (IPv4
// type 3, ICMPv6 type 2) pass. One accept rule then opens exactly its peer, protocol and port:
// another port, another peer or UDP still drops.
TEST_F(FilterTest, InstallsItselfAndStartsClosed) {
  auto f = Make();
  EXPECT_EQ(iface->Filter().get(), f.get());
  EXPECT_TRUE(f->IsStateful());
  EXPECT_TRUE(f->IsServerRouteSupported());
  EXPECT_EQ(f->MSSClampValueIPv4(), 1240);
  EXPECT_EQ(f->MSSClampValueIPv6(), 1220);

  Bytes syn = fwtest::TCP(peer, local, 40000, 22);
  EXPECT_TRUE(In(*f, syn)) << "no rule yet";
  Bytes unreach = fwtest::ICMP(peer, local, 3, 1, 0);
  EXPECT_FALSE(In(*f, unreach)) << "ICMP errors always pass";
  Bytes tooBig = fwtest::ICMP(Addr("fd00::2"), Addr("fd00::1"), 2, 0, 0);
  EXPECT_FALSE(In(*f, tooBig));

  Accept(*f, Ps({"100.64.0.2/32"}), "tcp", Pt(22));
  syn = fwtest::TCP(peer, local, 40000, 22);
  EXPECT_FALSE(In(*f, syn));
  Bytes otherPort = fwtest::TCP(peer, local, 40000, 23);
  EXPECT_TRUE(In(*f, otherPort));
  Bytes otherPeer = fwtest::TCP(other, local, 40000, 22);
  EXPECT_TRUE(In(*f, otherPeer));
  Bytes udp = fwtest::UDP(peer, local, 40000, 22);
  EXPECT_TRUE(In(*f, udp));
}

// Create fails when the interface refuses the filter, and it prefixes the interface's error with
// "set filter: ".
TEST_F(FilterTest, SetFilterFailureFailsCreation) {
  auto ifc = std::make_shared<fwtest::FakeIface>();
  ifc->failSetFilter = true;
  Options o;
  o.iface = ifc;
  o.startCleanup = false;
  o.includeSystemAddresses = false;
  auto m = Manager::Create(std::move(o));
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "set filter: device gone");
}

// The cases cover both orders of adding and both ways of nesting the sources. In each one, the
// TCP/22 drop rule wins over an accept rule that covers the same packet, while the accept rule
// still admits TCP to port 80.
TEST_F(FilterTest, DenyWinsWhateverTheOrder) {
  struct Case {
    const char* name;
    bool denyFirst;
    const char* denySrc;
    const char* acceptSrc;
  } cases[] = {
      {"deny host first", true, "100.64.0.2/32", "100.64.0.2/32"},
      {"accept host first", false, "100.64.0.2/32", "100.64.0.2/32"},
      {"deny net, accept host", false, "100.64.0.0/16", "100.64.0.2/32"},
      {"deny host, accept net", false, "100.64.0.2/32", "0.0.0.0/0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Make();
    auto deny = [&] {
      // ASSERT inside a lambda returns only from the lambda, so a failed add shows as a failure
      // but the case goes on.
      ASSERT_TRUE(f->AddFilterRule("d", Ps({c.denySrc}), Network{}, "tcp", std::nullopt, Pt(22), ActionDrop).ok());
    };
    if (c.denyFirst) deny();
    Accept(*f, Ps({c.acceptSrc}), "all");
    if (!c.denyFirst) deny();
    Bytes syn = fwtest::TCP(peer, local, 40000, 22);
    EXPECT_TRUE(In(*f, syn));
    Bytes other22 = fwtest::TCP(peer, local, 40000, 80);
    EXPECT_FALSE(In(*f, other22)) << "the accept rule still admits what the deny rule does not cover";
  }
}

// With protocol "all" the port is ignored: a rule for port 80 admits TCP to 22, UDP to 53 and an
// ICMP echo.
TEST_F(FilterTest, AcceptAllWithPortAdmitsEveryProtocolAndPort) {
  auto f = Make();
  Accept(*f, Ps({"100.64.0.2/32"}), "all", Pt(80));
  Bytes tcp = fwtest::TCP(peer, local, 1, 22);
  Bytes udp = fwtest::UDP(peer, local, 1, 53);
  Bytes icmp = fwtest::ICMP(peer, local, 8, 0, 5);
  EXPECT_FALSE(In(*f, tcp));
  EXPECT_FALSE(In(*f, udp));
  EXPECT_FALSE(In(*f, icmp));
}

TEST_F(FilterTest, ICMPRuleCoversBothFamilies) {
  auto f = Make();
  Accept(*f, Ps({"100.64.0.2/32"}), "icmp");
  Bytes v4 = fwtest::ICMP(peer, local, 8, 0, 5);
  EXPECT_FALSE(In(*f, v4));
  // An ICMPv6 echo from the same peer's address (IPv4-mapped source).
  Bytes v6 = fwtest::ICMP(Addr("::ffff:100.64.0.2"), Addr("fd00::1"), 128, 0, 5);
  EXPECT_FALSE(In(*f, v6));
  Bytes v6other = fwtest::ICMP(Addr("::ffff:100.64.0.3"), Addr("fd00::1"), 128, 0, 5);
  EXPECT_TRUE(In(*f, v6other));
  Bytes tcp = fwtest::TCP(peer, local, 1, 22);
  EXPECT_TRUE(In(*f, tcp));
}

// The second add lists the same sources in another order, one of them IPv4-mapped and under
// another policy, and it gets back the same rule object. The first delete therefore removes the
// only copy, and a second delete reports the rule ID. Route rules, which have a destination
// network, report their own not-found text. An empty source list fails with ErrNoSources.
TEST_F(FilterTest, SameRuleTwiceIsOneRule) {
  auto f = Make();
  auto a = Accept(*f, Ps({"100.64.0.2/32", "100.64.0.3/32"}), "tcp", Pt(22), "policy-a");
  auto b = Accept(*f, Ps({"100.64.0.3/32", "::ffff:100.64.0.2/128"}), "tcp", Pt(22), "policy-b");
  EXPECT_EQ(a.get(), b.get()) << "content-derived identity ignores order, mapping and policy";
  ASSERT_FALSE(f->DeleteFilterRule(a));
  Bytes syn = fwtest::TCP(peer, local, 40000, 22);
  EXPECT_TRUE(In(*f, syn));
  Error err = f->DeleteFilterRule(a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "delete rule: no rule with such id: " + a->ID());

  auto route = f->AddFilterRule("", Ps({"0.0.0.0/0"}), Dst("10.0.0.0/8"), "all", std::nullopt, std::nullopt,
                                ActionAccept);
  ASSERT_TRUE(route.ok());
  ASSERT_FALSE(f->DeleteFilterRule(*route));
  EXPECT_EQ(f->DeleteFilterRule(*route).Message(), "route rule not found: " + (*route)->ID());
  EXPECT_EQ(f->AddFilterRule("", {}, Network{}, "all", std::nullopt, std::nullopt, ActionAccept).error(), ErrNoSources);
}

TEST_F(FilterTest, RangesAndPortSets) {
  auto f = Make();
  ASSERT_TRUE(f->AddFilterRule("", Ps({"100.64.0.0/16"}), Network{}, "udp", std::nullopt, Port{true, {5000, 5010}},
                               ActionAccept)
                  .ok());
  ASSERT_TRUE(f->AddFilterRule("", Ps({"100.64.0.2/32"}), Network{}, "tcp", Port{false, {22, 2222}}, std::nullopt,
                               ActionAccept)
                  .ok());
  struct Case {
    Bytes pkt;
    bool drop;
  } cases[] = {
      {fwtest::UDP(other, local, 1, 5000), false}, {fwtest::UDP(other, local, 1, 5010), false},
      {fwtest::UDP(other, local, 1, 5011), true},  {fwtest::UDP(Addr("100.65.0.1"), local, 1, 5005), true},
      {fwtest::TCP(peer, local, 2222, 80), false}, {fwtest::TCP(peer, local, 2223, 80), true},
  };
  for (auto& c : cases) EXPECT_EQ(In(*f, c.pkt), c.drop) << fwtest::SrcPort(c.pkt) << "->" << fwtest::DstPort(c.pkt);
}

// Outbound packets are tracked, so the matching reply passes with no rule. An ICMPv6 echo reply
// (129) matches its request (128) by id 9. A SYN-ACK to port 40001, which sent nothing, is
// dropped.
TEST_F(FilterTest, RepliesToOwnConnectionsPass) {
  auto f = Make();
  Bytes syn = fwtest::TCP(local, peer, 40000, 80);
  EXPECT_FALSE(Out(*f, syn));
  Bytes synAck = fwtest::TCP(peer, local, 80, 40000, {.flags = fwtest::SYN | fwtest::ACK});
  EXPECT_FALSE(In(*f, synAck));
  Bytes q = fwtest::UDP(local, peer, 5000, 53);
  EXPECT_FALSE(Out(*f, q));
  Bytes a = fwtest::UDP(peer, local, 53, 5000);
  EXPECT_FALSE(In(*f, a));
  Bytes ping = fwtest::ICMP(Addr("fd00::1"), Addr("fd00::2"), 128, 0, 9);
  EXPECT_FALSE(Out(*f, ping));
  Bytes pong = fwtest::ICMP(Addr("fd00::2"), Addr("fd00::1"), 129, 0, 9);
  EXPECT_FALSE(In(*f, pong)) << "ICMPv6 echo replies match their request";
  Bytes stray = fwtest::TCP(peer, local, 80, 40001, {.flags = fwtest::SYN | fwtest::ACK});
  EXPECT_TRUE(In(*f, stray));
}

// With SL_DISABLE_CONNTRACK set there is no TCP tracker and outbound state is not kept, so a DNS
// answer to a query just sent is dropped for lack of a rule.
TEST_F(FilterTest, WithoutConnectionTrackingRepliesNeedRules) {
  fwtest::ScopedEnv env("SL_DISABLE_CONNTRACK", "true");
  auto f = Make();
  EXPECT_FALSE(f->IsStateful());
  EXPECT_EQ(f->TCPTrack(), nullptr);
  Bytes q = fwtest::UDP(local, peer, 5000, 53);
  EXPECT_FALSE(Out(*f, q));
  Bytes a = fwtest::UDP(peer, local, 53, 5000);
  EXPECT_TRUE(In(*f, a));
}

// Even under an accept-all rule, outbound packets the filter cannot parse pass and inbound ones
// drop. The 6-byte buffer is only the start of an IPv4 header, and GRE (protocol 47) carries no
// ports to match.
TEST_F(FilterTest, MalformedOutboundPassesInboundDrops) {
  auto f = Make();
  Accept(*f, Ps({"0.0.0.0/0"}), "all");
  Bytes junk{0x45, 0, 0, 40, 1, 2};
  EXPECT_FALSE(Out(*f, junk));
  EXPECT_TRUE(In(*f, junk));
  Bytes gre = fwtest::IPRaw(peer, local, 47, Bytes(24, 0));
  EXPECT_FALSE(Out(*f, gre));
  EXPECT_TRUE(In(*f, gre)) << "no transport layer we can judge";
}

TEST_F(FilterTest, LoopbackIsLocalButNeverReachableFromPeers) {
  auto f = Make();
  EXPECT_TRUE(f->IsLocalIP(Addr("127.1.2.3")));
  EXPECT_TRUE(f->IsLocalIP(Addr("::1")));
  EXPECT_TRUE(f->IsLocalIP(Addr("100.64.0.1")));
  EXPECT_TRUE(f->IsLocalIP(Addr("fd00::1")));
  EXPECT_FALSE(f->IsLocalIP(Addr("100.64.0.2")));
  Accept(*f, Ps({"0.0.0.0/0"}), "all");
  Bytes toLoop = fwtest::TCP(peer, Addr("127.0.0.1"), 40000, 22);
  EXPECT_TRUE(In(*f, toLoop));
  Bytes toLoop6 = fwtest::UDP(Addr("::ffff:100.64.0.2"), Addr("::1"), 40000, 53);
  Accept(*f, Ps({"::/0"}), "all");
  EXPECT_TRUE(In(*f, toLoop6));
}

// Hooks are keyed by destination address and port, run on outbound packets, and their return value
// becomes the verdict. The hook sees the whole IP packet, at least 20 IP plus 8 UDP bytes. UDP to
// another port or another address skips the hook, which is why udpCalls stays at 2. The TCP hook
// is separate, and setting a null hook removes the UDP one.
TEST_F(FilterTest, OutboundHooks) {
  auto f = Make();
  int udpCalls = 0, tcpCalls = 0;
  bool answer = true;
  f->SetUDPPacketHook(Addr("100.64.0.1"), 53, [&](std::span<const uint8_t> p) {
    ++udpCalls;
    EXPECT_GE(p.size(), 28u);
    return answer;
  });
  f->SetTCPPacketHook(Addr("100.64.0.1"), 53, [&](std::span<const uint8_t>) {
    ++tcpCalls;
    return true;
  });
  Bytes q = fwtest::UDP(Addr("100.64.0.9"), local, 5000, 53);
  EXPECT_TRUE(Out(*f, q));
  answer = false;
  q = fwtest::UDP(Addr("100.64.0.9"), local, 5000, 53);
  EXPECT_FALSE(Out(*f, q));
  Bytes otherPort = fwtest::UDP(Addr("100.64.0.9"), local, 5000, 54);
  Bytes otherDst = fwtest::UDP(Addr("100.64.0.9"), peer, 5000, 53);
  EXPECT_FALSE(Out(*f, otherPort));
  EXPECT_FALSE(Out(*f, otherDst));
  EXPECT_EQ(udpCalls, 2);
  Bytes t = fwtest::TCP(Addr("100.64.0.9"), local, 5000, 53);
  EXPECT_TRUE(Out(*f, t));
  EXPECT_EQ(tcpCalls, 1);
  f->SetUDPPacketHook(Addr("100.64.0.1"), 53, nullptr);
  q = fwtest::UDP(Addr("100.64.0.9"), local, 5000, 53);
  EXPECT_FALSE(Out(*f, q));
  EXPECT_EQ(udpCalls, 2);
}

// Redirection rewrites the inbound destination port before rules are checked, so the accept rules
// name the translated ports 22022 and 5353, not 22 and 53. The connection is tracked under the
// translated port, with the original kept in dnatOrigPort. The outbound reply's source port is
// turned back to 22. Each rewrite leaves a checksum that still verifies.
TEST_F(FilterTest, InboundPortRedirection) {
  auto f = Make();
  Accept(*f, Ps({"100.64.0.2/32"}), "tcp", Pt(22022));
  Accept(*f, Ps({"100.64.0.2/32"}), "udp", Pt(5353));
  ASSERT_FALSE(f->AddInboundDNAT(local, "tcp", 22, 22022));
  ASSERT_FALSE(f->AddInboundDNAT(local, "udp", 53, 5353));
  // Only tcp and udp can be redirected; any other protocol name is refused with this text.
  EXPECT_EQ(f->AddInboundDNAT(local, "icmp", 1, 2).Message(), "unsupported protocol: icmp");

  Bytes syn = fwtest::TCP(peer, local, 40000, 22, {.options = fwtest::MSSOption(1200)});
  EXPECT_FALSE(In(*f, syn));
  EXPECT_EQ(fwtest::DstPort(syn), 22022);
  EXPECT_TRUE(fwtest::ChecksumValid(syn));
  auto conn = f->TCPTrack()->GetConnection(peer, 40000, local, 22022);
  ASSERT_TRUE(conn);
  EXPECT_EQ(conn->dnatOrigPort, 22);

  Bytes synAck = fwtest::TCP(local, peer, 22022, 40000, {.flags = fwtest::SYN | fwtest::ACK});
  EXPECT_FALSE(Out(*f, synAck));
  EXPECT_EQ(fwtest::SrcPort(synAck), 22);
  EXPECT_TRUE(fwtest::ChecksumValid(synAck));

  // With a second rule that moves 22022 on, a peer's packet to 22022 is
  // redirected again, but the service reaching itself through its own
  // address stops at the first rule.
  ASSERT_FALSE(f->AddInboundDNAT(local, "tcp", 22022, 33033));
  Bytes viaSecond = fwtest::TCP(peer, local, 40002, 22022);
  // The verdict does not matter here, only the rewritten destination port does.
  In(*f, viaSecond);
  EXPECT_EQ(fwtest::DstPort(viaSecond), 33033);
  Bytes self = fwtest::TCP(local, local, 40000, 22022);
  In(*f, self);
  EXPECT_EQ(fwtest::DstPort(self), 22022);
  ASSERT_FALSE(f->RemoveInboundDNAT(local, "tcp", 22022, 33033));

  // The query is sent without a UDP checksum, and its field is still 0 after the rewrite, while
  // the reply, which had a checksum, gets a recomputed one that verifies.
  Bytes dns = fwtest::UDP(peer, local, 6000, 53, {1, 2, 3}, /*checksum=*/false);
  EXPECT_FALSE(In(*f, dns));
  EXPECT_EQ(fwtest::DstPort(dns), 5353);
  EXPECT_EQ(fwtest::TransportChecksumField(dns), 0);
  Bytes dnsReply = fwtest::UDP(local, peer, 5353, 6000, {4});
  EXPECT_FALSE(Out(*f, dnsReply));
  EXPECT_EQ(fwtest::SrcPort(dnsReply), 53);
  EXPECT_TRUE(fwtest::ChecksumValid(dnsReply));

  ASSERT_FALSE(f->RemoveInboundDNAT(local, "tcp", 22, 22022));
  ASSERT_FALSE(f->RemoveInboundDNAT(local, "udp", 53, 5353));
  // With both redirections removed, port 22 is no longer rewritten, and no rule admits it.
  Bytes later = fwtest::TCP(peer, local, 40001, 22);
  EXPECT_TRUE(In(*f, later)) << "port 22 itself has no rule";
  EXPECT_EQ(fwtest::DstPort(later), 22);
}

// Adding the same redirection twice and removing it once leaves none, so port 22 stays 22 and an
// accept-all rule passes it.
TEST_F(FilterTest, DuplicatePortRulesAreAllRemoved) {
  auto f = Make();
  Accept(*f, Ps({"0.0.0.0/0"}), "all");
  ASSERT_FALSE(f->AddInboundDNAT(local, "tcp", 22, 22022));
  ASSERT_FALSE(f->AddInboundDNAT(local, "tcp", 22, 22022));
  ASSERT_FALSE(f->RemoveInboundDNAT(local, "tcp", 22, 22022));
  Bytes syn = fwtest::TCP(peer, local, 40000, 22);
  EXPECT_FALSE(In(*f, syn));
  EXPECT_EQ(fwtest::DstPort(syn), 22);
}

// Outbound SYNs carrying MSS 1460 are lowered to the clamp values reported by the filter, 1240
// over IPv4 and 1220 over IPv6, and their checksum is updated. Inbound SYNs keep 1460, and so do
// outbound ones once SL_DISABLE_MSS_CLAMPING is set.
TEST_F(FilterTest, MSSClampingOfOutgoingSyns) {
  {
    auto f = Make();
    Bytes syn = fwtest::TCP(local, peer, 40000, 80, {.options = fwtest::MSSOption(1460)});
    EXPECT_FALSE(Out(*f, syn));
    EXPECT_EQ(fwtest::MSSOf(syn), 1240);
    EXPECT_TRUE(fwtest::ChecksumValid(syn));
    Bytes syn6 = fwtest::TCP(Addr("fd00::1"), Addr("fd00::2"), 40000, 80, {.options = fwtest::MSSOption(1460)});
    EXPECT_FALSE(Out(*f, syn6));
    EXPECT_EQ(fwtest::MSSOf(syn6), 1220);
    EXPECT_TRUE(fwtest::ChecksumValid(syn6));
    // Inbound SYNs are not clamped.
    Accept(*f, Ps({"0.0.0.0/0"}), "all");
    Bytes in = fwtest::TCP(peer, local, 40000, 80, {.options = fwtest::MSSOption(1460)});
    EXPECT_FALSE(In(*f, in));
    EXPECT_EQ(fwtest::MSSOf(in), 1460);
  }
  fwtest::ScopedEnv env("SL_DISABLE_MSS_CLAMPING", "1");
  auto f = Make();
  EXPECT_FALSE(f->MSSClampEnabled());
  Bytes syn = fwtest::TCP(local, peer, 40000, 80, {.options = fwtest::MSSOption(1460)});
  EXPECT_FALSE(Out(*f, syn));
  EXPECT_EQ(fwtest::MSSOf(syn), 1460);
}

// A packet to a non-local destination drops while routing is off and is not injected. Once routing
// is on, a packet a route rule admits is handed to the forwarder, and its flow is registered as
// "src:sport>dst:dport=policy". A packet no route rule admits is dropped with exactly one Drop
// event and is never injected.
TEST_F(FilterTest, RouteRulesAndRouting) {
  auto f = Make();
  ASSERT_TRUE(f->AddFilterRule("route-pol", Ps({"100.64.0.0/16"}), Dst("10.10.0.0/16"), "tcp", std::nullopt, Pt(443),
                               ActionAccept)
                  .ok());
  Bytes pkt = fwtest::TCP(peer, Addr("10.10.1.1"), 40000, 443);
  EXPECT_TRUE(In(*f, pkt)) << "routing is disabled";
  EXPECT_TRUE(fwd->injected.empty());

  ASSERT_FALSE(f->EnableRouting());
  EXPECT_TRUE(f->RoutingEnabled());
  EXPECT_FALSE(f->NativeRouter());
  EXPECT_EQ(forwarderBuilt, 1);

  pkt = fwtest::TCP(peer, Addr("10.10.1.1"), 40000, 443);
  EXPECT_TRUE(In(*f, pkt)) << "the forwarder delivers it, not this path";
  ASSERT_EQ(fwd->injected.size(), 1u);
  EXPECT_EQ(fwd->injected[0], pkt);
  ASSERT_EQ(fwd->registered.size(), 1u);
  EXPECT_EQ(fwd->registered[0], "100.64.0.2:40000>10.10.1.1:443=route-pol");

  flows->Clear();
  Bytes denied = fwtest::TCP(peer, Addr("10.10.1.1"), 40000, 80);
  EXPECT_TRUE(In(*f, denied));
  EXPECT_EQ(fwd->injected.size(), 1u);
  EXPECT_EQ(flows->Count(FlowEventType::Drop), 1u);

  // The block rules keep overlay addresses from being routed, whatever the
  // accept rules say.
  ASSERT_TRUE(f->AddFilterRule("", Ps({"0.0.0.0/0"}), Dst("0.0.0.0/0"), "all", std::nullopt, std::nullopt,
                               ActionAccept)
                  .ok());
  Bytes toPeer = fwtest::TCP(peer, Addr("100.64.0.9"), 40000, 443);
  EXPECT_TRUE(In(*f, toPeer));
  EXPECT_EQ(fwd->injected.size(), 1u);
  Bytes toPeer6 = fwtest::TCP(Addr("fd00::2"), Addr("fd00::9"), 40000, 443);
  ASSERT_TRUE(f->AddFilterRule("", Ps({"::/0"}), Dst("::/0"), "all", std::nullopt, std::nullopt, ActionAccept).ok());
  EXPECT_TRUE(In(*f, toPeer6));
  EXPECT_EQ(fwd->injected.size(), 1u);
  Bytes elsewhere = fwtest::UDP(peer, Addr("192.168.7.7"), 1, 2);
  EXPECT_TRUE(In(*f, elsewhere));
  EXPECT_EQ(fwd->injected.size(), 2u);

  // When injection fails, the flow registered for it is deleted again. The fake still recorded the
  // packet, so injected now holds 3.
  fwd->failInject = true;
  Bytes failing = fwtest::UDP(peer, Addr("192.168.7.7"), 3, 4);
  EXPECT_TRUE(In(*f, failing));
  ASSERT_EQ(fwd->deleted.size(), 1u);
  EXPECT_EQ(fwd->deleted[0], "100.64.0.2:3>192.168.7.7:4");

  // Disabling routing stops the forwarder once. The count of 3 afterwards is the earlier failing
  // packet, so nothing new arrived.
  ASSERT_FALSE(f->DisableRouting());
  EXPECT_FALSE(f->RoutingEnabled());
  EXPECT_EQ(fwd->stops, 1);
  fwd->failInject = false;
  Bytes after = fwtest::TCP(peer, Addr("10.10.1.1"), 40000, 443);
  EXPECT_TRUE(In(*f, after));
  EXPECT_EQ(fwd->injected.size(), 3u) << "nothing reaches a stopped forwarder";
}

// With disableServerRoutes the host is the router: a routed packet passes, is tracked, and no
// forwarder is built. SL_DISABLE_USERSPACE_ROUTING lets EnableRouting succeed but leaves routing
// off. Without a forwarder factory, enabling fails unless hostForwarding is set outside netstack
// mode.
TEST_F(FilterTest, RoutingModes) {
  {
    Options o;
    o.disableServerRoutes = true;
    auto f = Make(nullptr, o);
    ASSERT_FALSE(f->EnableRouting());
    EXPECT_TRUE(f->NativeRouter());
    Bytes pkt = fwtest::TCP(peer, Addr("10.10.1.1"), 40000, 443);
    EXPECT_FALSE(In(*f, pkt)) << "the host routes it";
    EXPECT_TRUE(f->TCPTrack()->GetConnection(peer, 40000, Addr("10.10.1.1"), 443));
    EXPECT_EQ(forwarderBuilt, 0);
  }
  {
    fwtest::ScopedEnv env("SL_DISABLE_USERSPACE_ROUTING", "true");
    auto f = Make();
    ASSERT_FALSE(f->EnableRouting());
    EXPECT_FALSE(f->RoutingEnabled());
  }
  {
    // withForwarder is a fixture member, so it stays false for the remaining blocks of this test.
    withForwarder = false;
    auto f = Make();
    Error err = f->EnableRouting();
    EXPECT_EQ(err.Message(), "determine routing: forwarding not supported");
    EXPECT_FALSE(f->RoutingEnabled());
  }
  {
    // A routing peer whose host forwards: routed traffic goes to the host
    // without a forwarder.
    withForwarder = false;
    Options o;
    o.hostForwarding = true;
    auto f = Make(nullptr, o);
    ASSERT_FALSE(f->EnableRouting());
    EXPECT_TRUE(f->RoutingEnabled());
    EXPECT_TRUE(f->NativeRouter());
    Bytes pkt = fwtest::TCP(peer, Addr("10.10.1.1"), 40001, 443);
    EXPECT_FALSE(In(*f, pkt)) << "the host routes it";
    EXPECT_EQ(forwarderBuilt, 0);
  }
  {
    // In netstack mode there is no host to forward: a forwarder is needed.
    fwtest::ScopedEnv env("SL_USE_NETSTACK_MODE", "true");
    withForwarder = false;
    Options o;
    o.hostForwarding = true;
    auto f = Make(nullptr, o);
    EXPECT_EQ(f->EnableRouting().Message(), "determine routing: forwarding not supported");
  }
}

TEST_F(FilterTest, DomainSetRulesMatchOnceFilled) {
  auto f = Make();
  ASSERT_FALSE(f->EnableRouting());
  Set set = NewDomainSet({"svc.example"});
  Network dst;
  dst.set = set;
  ASSERT_TRUE(f->AddFilterRule("p", Ps({"100.64.0.0/16"}), dst, "udp", std::nullopt, std::nullopt, ActionAccept).ok());
  Bytes pkt = fwtest::UDP(peer, Addr("198.51.100.7"), 1, 53);
  EXPECT_TRUE(In(*f, pkt));
  EXPECT_TRUE(fwd->injected.empty());
  ASSERT_FALSE(f->UpdateSet(set, Ps({"198.51.100.0/24", "198.51.100.0/28"})));
  ASSERT_FALSE(f->UpdateSet(set, Ps({"198.51.100.0/24"})));
  pkt = fwtest::UDP(peer, Addr("198.51.100.7"), 1, 53);
  EXPECT_TRUE(In(*f, pkt));
  EXPECT_EQ(fwd->injected.size(), 1u);
  Set missing = NewDomainSet({"nothing.example"});
  EXPECT_EQ(f->UpdateSet(missing, Ps({"10.0.0.0/8"})).Message(), "no route rule found for set: " + missing.String());
}

// The first fragment carries the UDP header and decides the verdict for the rest of datagram id 7,
// so a trailing fragment seen before it drops. Offsets count 8-byte units: the 24-byte first
// fragment fills units 0..2, the next starts at 3 and covers 3..4, and the last starts at 5. A
// fragment at offset 2 reaches into the inspected header and is dropped; that also ends the
// datagram, so a resent last fragment drops too.
TEST_F(FilterTest, IPv4Fragments) {
  auto f = Make();
  Accept(*f, Ps({"100.64.0.2/32"}), "udp", Pt(53));
  Bytes udpHeader{0x13, 0x88, 0, 53, 0, 40, 0, 0};
  Bytes first = udpHeader;
  first.resize(24, 0xaa);  // 8-byte header and 16 data bytes: 3 octet units
  Bytes trailingEarly = fwtest::IPv4Fragment(peer, local, 17, 7, 3, false, Bytes(16, 0xbb));
  EXPECT_TRUE(In(*f, trailingEarly)) << "no first fragment yet";

  Bytes f1 = fwtest::IPv4Fragment(peer, local, 17, 7, 0, true, first);
  EXPECT_FALSE(In(*f, f1));
  Bytes f2 = fwtest::IPv4Fragment(peer, local, 17, 7, 3, true, Bytes(16, 0xbb));
  EXPECT_FALSE(In(*f, f2));
  Bytes f3 = fwtest::IPv4Fragment(peer, local, 17, 7, 5, false, Bytes(8, 0xcc));
  EXPECT_FALSE(In(*f, f3));
  Bytes overlap = fwtest::IPv4Fragment(peer, local, 17, 7, 2, false, Bytes(8, 0xdd));
  EXPECT_TRUE(In(*f, overlap)) << "would rewrite the inspected header";
  f3 = fwtest::IPv4Fragment(peer, local, 17, 7, 5, false, Bytes(8, 0xcc));
  EXPECT_TRUE(In(*f, f3)) << "the overlap ended the datagram";

  Bytes f1b = fwtest::IPv4Fragment(peer, local, 17, 8, 0, true, first);
  EXPECT_FALSE(In(*f, f1b));
  // Datagram 8 is allowed at first, but 31 s on the manual clock exceeds the 30 s lifetime of its
  // verdict, so its tail drops.
  clock.Advance(seconds(31));
  Bytes late = fwtest::IPv4Fragment(peer, local, 17, 8, 3, false, Bytes(8, 0xcc));
  EXPECT_TRUE(In(*f, late)) << "entries expire after 30 s";

  // The changed header no longer matches the port-53 rule, so the first fragment of datagram 9
  // drops and its tail follows that verdict.
  Bytes denied = udpHeader;
  denied[3] = 54;
  denied.resize(24, 0);
  Bytes d1 = fwtest::IPv4Fragment(peer, local, 17, 9, 0, true, denied);
  EXPECT_TRUE(In(*f, d1));
  Bytes d2 = fwtest::IPv4Fragment(peer, local, 17, 9, 3, false, Bytes(8, 0));
  EXPECT_TRUE(In(*f, d2));

  Bytes shortFirst = fwtest::IPv4Fragment(peer, local, 6, 10, 0, true, Bytes(16, 0));
  EXPECT_TRUE(In(*f, shortFirst)) << "first fragment without a full TCP header";
}

// With SL_FRAGMENT_MAX_ENTRIES at 1, the allowed datagram 0x11223344 fills the only slot. Offset 2
// units is byte 16, right after the 16-byte first fragment.
TEST_F(FilterTest, IPv6FragmentsAndCapacity) {
  fwtest::ScopedEnv env("SL_FRAGMENT_MAX_ENTRIES", "1");
  auto f = Make();
  Accept(*f, Ps({"fd00::2/128"}), "udp");
  IPAddr p6 = Addr("fd00::2"), l6 = Addr("fd00::1");
  Bytes first{0x13, 0x88, 0, 53, 0, 40, 0, 0};
  first.resize(16, 0);
  Bytes a1 = fwtest::IPv6Fragment(p6, l6, 17, 0x11223344, 0, true, first);
  EXPECT_FALSE(In(*f, a1));
  Bytes a2 = fwtest::IPv6Fragment(p6, l6, 17, 0x11223344, 2, false, Bytes(8, 0));
  EXPECT_FALSE(In(*f, a2));
  EXPECT_EQ(f->Fragments()->Len(), 1u);

  // The table is full: a new datagram's first fragment passes, its tail does
  // not, and the warning is logged once.
  Bytes b1 = fwtest::IPv6Fragment(p6, l6, 17, 0x55, 0, true, first);
  EXPECT_FALSE(In(*f, b1));
  Bytes b2 = fwtest::IPv6Fragment(p6, l6, 17, 0x55, 2, false, Bytes(8, 0));
  EXPECT_TRUE(In(*f, b2));
  Bytes c1 = fwtest::IPv6Fragment(p6, l6, 17, 0x56, 0, true, first);
  EXPECT_FALSE(In(*f, c1));
  // The logger is stopped before the sink is read, as in the logger test below, so that all of its
  // lines are in the sink when the test looks for the warning.
  f->FilterLogger()->Stop(seconds(2));
  std::string logs = sink.Text();
  std::string warning =
      "fragment verdict table at capacity (1/1): trailing fragments of new datagrams will be dropped";
  ASSERT_NE(logs.find(warning), std::string::npos) << logs;
  EXPECT_EQ(logs.find(warning), logs.rfind(warning)) << "warned once";
}

// 500 SYNs to a port with no rule all drop, but only kDropEventsPerSecond of them become events
// and the rest are counted as suppressed. One second later on the manual clock, one more event is
// allowed. The first event records one packet of 40 bytes (20 IP plus 20 TCP header) with an empty
// rule ID, since no rule matched.
TEST_F(FilterTest, DropEventsAreRateLimited) {
  auto f = Make();
  for (int i = 0; i < 500; ++i) {
    Bytes syn = fwtest::TCP(peer, local, static_cast<uint16_t>(1000 + i), 22);
    ASSERT_TRUE(In(*f, syn));
  }
  EXPECT_EQ(flows->Count(FlowEventType::Drop), kDropEventsPerSecond);
  EXPECT_EQ(f->SuppressedDropEvents(), 500u - kDropEventsPerSecond);
  auto ev = flows->Events();
  EXPECT_EQ(ev[0].protocol, 6);
  EXPECT_EQ(ev[0].src, "100.64.0.2");
  EXPECT_EQ(ev[0].dport, 22);
  EXPECT_EQ(ev[0].rxPackets, 1u);
  EXPECT_EQ(ev[0].rxBytes, 40u);
  EXPECT_EQ(ev[0].direction, FlowDirection::Ingress);
  EXPECT_EQ(ev[0].ruleId, "");
  clock.Advance(seconds(1));
  Bytes syn = fwtest::TCP(peer, local, 999, 22);
  ASSERT_TRUE(In(*f, syn));
  EXPECT_EQ(flows->Count(FlowEventType::Drop), kDropEventsPerSecond + 1);
}

// Start events of accepted flows carry the accepting rule's policy ID, and drop events carry the
// ID of the drop rule that matched.
TEST_F(FilterTest, AcceptedFlowsCarryThePolicyID) {
  auto f = Make();
  Accept(*f, Ps({"100.64.0.2/32"}), "tcp", Pt(22), "policy-7");
  ASSERT_TRUE(f->AddFilterRule("deny-9", Ps({"100.64.0.3/32"}), Network{}, "all", std::nullopt, std::nullopt,
                               ActionDrop)
                  .ok());
  Bytes syn = fwtest::TCP(peer, local, 40000, 22);
  ASSERT_FALSE(In(*f, syn));
  Bytes denied = fwtest::TCP(other, local, 40000, 22);
  ASSERT_TRUE(In(*f, denied));
  auto ev = flows->Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].type, FlowEventType::Start);
  EXPECT_EQ(ev[0].ruleId, "policy-7");
  EXPECT_EQ(ev[1].type, FlowEventType::Drop);
  EXPECT_EQ(ev[1].ruleId, "deny-9");
}

// Returns the first non-loopback IPv4 interface address; the loop stops as soon as one is found.
// If getifaddrs fails or no such address exists, the result is an invalid address, and the caller
// skips the test.
IPAddr HostAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return IPAddr();
  IPAddr out;
  for (ifaddrs* it = list; it && !out.IsValid(); it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    IPAddr a = IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4));
    if (!a.IsLoopback()) out = a;
  }
  freeifaddrs(list);
  return out;
}

// With local forwarding on and system addresses included, the host's own address counts as local.
// Traffic to it drops until routing builds the forwarder, and after that it is injected. Traffic
// to the overlay address passes to the host stack. Traffic from a source no rule admits is never
// injected.
TEST_F(FilterTest, LocalForwardingOfHostAddresses) {
  IPAddr host = HostAddress();
  if (!host.IsValid()) GTEST_SKIP() << "this host has no non-loopback IPv4 address";
  fwtest::ScopedEnv env("SL_ENABLE_LOCAL_FORWARDING", "true");
  systemAddresses = true;
  auto f = Make();
  EXPECT_TRUE(f->LocalForwarding());
  EXPECT_TRUE(f->IsLocalIP(host));
  Accept(*f, Ps({"100.64.0.2/32"}), "all");
  // Outside netstack mode the forwarder comes with routing; until then such
  // packets are dropped, not delivered to the host stack.
  Bytes toHost = fwtest::TCP(peer, host, 40000, 8080);
  EXPECT_TRUE(In(*f, toHost));
  EXPECT_TRUE(fwd->injected.empty());
  ASSERT_FALSE(f->EnableRouting());
  toHost = fwtest::TCP(peer, host, 40000, 8080);
  EXPECT_TRUE(In(*f, toHost));
  ASSERT_EQ(fwd->injected.size(), 1u);
  EXPECT_EQ(fwd->injected[0], toHost);
  // The overlay address itself is the host stack's.
  Bytes toOverlay = fwtest::TCP(peer, local, 40000, 8080);
  EXPECT_FALSE(In(*f, toOverlay));
  EXPECT_EQ(fwd->injected.size(), 1u);
  // Denied packets never reach the forwarder.
  Bytes denied = fwtest::TCP(other, host, 40000, 8080);
  EXPECT_TRUE(In(*f, denied));
  EXPECT_EQ(fwd->injected.size(), 1u);
}

// In netstack mode with local forwarding, the forwarder is built at creation. TCP to a port
// registered as a netstack service passes to the in-process stack. Other accepted traffic to the
// local address, ICMP included, is injected into the forwarder, as is the service's port once
// unregistered. Turning routing on and off leaves the forwarder running, so stops stays 0.
TEST_F(FilterTest, NetstackLocalForwardingSkipsRegisteredServices) {
  fwtest::ScopedEnv ns("SL_USE_NETSTACK_MODE", "true");
  fwtest::ScopedEnv lf("SL_ENABLE_NETSTACK_LOCAL_FORWARDING", "1");
  fwtest::ScopedEnv legacy("SL_ENABLE_LOCAL_FORWARDING", "false");
  auto f = Make();
  EXPECT_TRUE(f->Netstack());
  EXPECT_TRUE(f->LocalForwarding());
  EXPECT_EQ(forwarderBuilt, 1) << "netstack forwarding builds the forwarder at once";
  Accept(*f, Ps({"100.64.0.2/32"}), "all");
  f->RegisterNetstackService(6, 9000);
  Bytes echo = fwtest::TCP(peer, local, 40000, 9000);
  EXPECT_FALSE(In(*f, echo)) << "the in-process stack serves it";
  EXPECT_TRUE(fwd->injected.empty());
  Bytes web = fwtest::TCP(peer, local, 40000, 8080);
  EXPECT_TRUE(In(*f, web));
  EXPECT_EQ(fwd->injected.size(), 1u);
  Bytes ping = fwtest::ICMP(peer, local, 8, 0, 3);
  EXPECT_TRUE(In(*f, ping));
  EXPECT_EQ(fwd->injected.size(), 2u);
  f->UnregisterNetstackService(6, 9000);
  echo = fwtest::TCP(peer, local, 40001, 9000);
  EXPECT_TRUE(In(*f, echo));
  EXPECT_EQ(fwd->injected.size(), 3u);
  // Routing off again keeps the forwarder that local forwarding needs.
  ASSERT_FALSE(f->EnableRouting());
  ASSERT_FALSE(f->DisableRouting());
  EXPECT_EQ(fwd->stops, 0);
}

// Records the interface it is asked to allow and counts Close calls; with failClose set, Close
// returns an error.
class FakeAllower : public InterfaceAllower {
 public:
  Error AllowInterface(const std::string& name) override {
    allowed = name;
    return Error();
  }
  Error Close() override {
    ++closes;
    return failClose ? Errorf("rule vanished") : Error();
  }
  std::string allowed;
  int closes = 0;
  bool failClose = false;
};

// Close gathers the errors of its parts into one multi-error text. It still stops the forwarder
// and empties the UDP tracker that the outbound query filled. A second Close returns no error and
// does not close the allower again. After Close the rules are gone, so an inbound SYN drops.
TEST_F(FilterTest, CloseIsIdempotentAndReleasesEverything) {
  auto allower = std::make_shared<FakeAllower>();
  allower->failClose = true;
  Options o;
  o.allower = allower;
  auto f = Make(nullptr, o);
  EXPECT_EQ(allower->allowed, "sltest0");
  Accept(*f, Ps({"0.0.0.0/0"}), "all");
  ASSERT_FALSE(f->EnableRouting());
  auto capture = std::shared_ptr<PacketCapture>();
  f->SetPacketCapture(capture);
  Bytes q = fwtest::UDP(local, peer, 5000, 53);
  ASSERT_FALSE(Out(*f, q));
  Error err = f->Close(nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "1 error occurred:\n\t* close interface allower: rule vanished");
  EXPECT_EQ(fwd->stops, 1);
  EXPECT_FALSE(f->Close(nullptr)) << "second close does nothing";
  EXPECT_EQ(allower->closes, 1);
  EXPECT_EQ(f->UDPTrack()->Len(), 0u);
  // Packets after Close see no rules.
  Bytes syn = fwtest::TCP(peer, local, 40000, 22);
  EXPECT_TRUE(In(*f, syn));
}

// HooksFilter drops only when a hook for the destination address and port says so, and the query
// here is the one packet that runs it. Another port, TCP, an IPv6 packet to fd00::1, a trailing
// fragment, a 4-byte header stub and the same query sent inbound all pass without calling the
// hook.
TEST(HooksFilter, OnlyHookTrafficIsDropped) {
  HooksFilter h;
  int calls = 0;
  h.SetUDPPacketHook(Addr("100.64.0.1"), 53, [&](std::span<const uint8_t>) {
    ++calls;
    return true;
  });
  Bytes q = fwtest::UDP(Addr("100.64.0.9"), Addr("100.64.0.1"), 5000, 53);
  EXPECT_TRUE(h.FilterOutbound(q.data(), q.size()));
  Bytes other = fwtest::UDP(Addr("100.64.0.9"), Addr("100.64.0.1"), 5000, 54);
  EXPECT_FALSE(h.FilterOutbound(other.data(), other.size()));
  Bytes tcp = fwtest::TCP(Addr("100.64.0.9"), Addr("100.64.0.1"), 5000, 53);
  EXPECT_FALSE(h.FilterOutbound(tcp.data(), tcp.size()));
  Bytes v6 = fwtest::UDP(Addr("fd00::9"), Addr("fd00::1"), 5000, 53);
  EXPECT_FALSE(h.FilterOutbound(v6.data(), v6.size()));
  Bytes trailing = fwtest::IPv4Fragment(Addr("100.64.0.9"), Addr("100.64.0.1"), 17, 1, 1, false, {0x13, 0x88, 0, 53});
  EXPECT_FALSE(h.FilterOutbound(trailing.data(), trailing.size()));
  Bytes tiny{0x45, 0, 0, 20};
  EXPECT_FALSE(h.FilterOutbound(tiny.data(), tiny.size()));
  EXPECT_FALSE(h.FilterInbound(q.data(), q.size()));
  EXPECT_EQ(calls, 1);
}

// An interface bound in userspace falls back to the userspace Manager when the nftables probe
// fails, and so does netstack mode set to exactly "true". "TRUE" and a kernel interface both fail
// with ErrNoFirewallManager, whose text ends with the probe's error. On success SetFilter is
// called once and Close succeeds.
TEST(Factory, ChoosesTheBackend) {
  struct Case {
    const char* name;
    bool userspace;
    const char* netstack;
    bool wantOK;
    std::string wantErr;
  } cases[] = {
      {"userspace wireguard falls back", true, nullptr, true, ""},
      {"netstack", false, "true", true, ""},
      {"netstack needs the exact text", false, "TRUE", false,
       "create firewall: no firewall manager found (nftables: not here)"},
      {"kernel wireguard", false, nullptr, false, "create firewall: no firewall manager found (nftables: not here)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fwtest::ScopedEnv env("SL_USE_NETSTACK_MODE", c.netstack);
    auto ifc = std::make_shared<fwtest::FakeIface>("100.64.0.1/16", nullptr, c.userspace);
    NewFirewallOptions o;
    o.iface = ifc;
    // This host's own nftables is never touched; the nftables backend has
    // its own tests in private namespaces.
    o.probeNftables = [] { return NewError("not here"); };
    auto fw = NewFirewall(o);
    ASSERT_EQ(fw.ok(), c.wantOK) << (fw.ok() ? "" : fw.error().Message());
    if (c.wantOK) {
      EXPECT_NE(dynamic_cast<Manager*>(fw->get()), nullptr);
      EXPECT_EQ(ifc->setFilterCalls, 1);
      EXPECT_FALSE((*fw)->Close(nullptr));
    } else {
      EXPECT_EQ(fw.error().Message(), c.wantErr);
      EXPECT_TRUE(Is(fw.error(), ErrNoFirewallManager));
    }
  }
}

// At Debug level, Trace lines are hidden. Each line is a timestamp with a UTC or numeric offset, a
// four-letter level tag and the message. The 5000-byte message is cut so that the whole line,
// newline included, is kMaxLine bytes. With room for three queued lines, the last message may be
// lost, so the test does not look for it. Writes after Stop are discarded.
TEST(FilterLogger, LineFormatLevelsAndLimits) {
  fwtest::LogSink sink;
  Logger lg(log::Level::Debug, sink.Output(), 3);
  lg.Tracef("hidden %d", 1);
  lg.Debugf("shown %d", 2);
  lg.Errorf("%s", std::string(5000, 'x'));
  lg.Warnf("third");
  lg.Infof("over capacity, maybe dropped");
  ASSERT_FALSE(lg.Stop(seconds(2)));
  std::string out = sink.Text();
  std::regex line(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) DEBG shown 2\n)");
  EXPECT_TRUE(std::regex_search(out, line)) << out.substr(0, 200);
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  auto erro = out.find(" ERRO ");
  ASSERT_NE(erro, std::string::npos);
  auto end = out.find('\n', erro);
  // The cut line starts after the previous newline, or at offset 0 if it is the first line.
  size_t lineStart = out.rfind('\n', erro);
  lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
  EXPECT_EQ(end - lineStart + 1, Logger::kMaxLine) << "long lines are cut to 2048 bytes";
  lg.Errorf("after stop");
  EXPECT_EQ(sink.Text().find("after stop"), std::string::npos);
  EXPECT_EQ(Logger::LevelTag(log::Level::Panic), "PANC");
  EXPECT_EQ(Logger::LevelTag(log::Level::Fatal), "FATL");
  EXPECT_EQ(Logger::LevelTag(log::Level::Trace), "TRAC");
}

}  // namespace
}  // namespace sl::firewall::uspfilter
