// Our PCP, NAT-PMP and UPnP clients against small gateways on loopback (and
// on a veth pair inside a namespace of the test's own for the default-route
// lookup): mappings, renewals that keep the nonce and the port, deletion,
// the epoch check, refused and NAT-PMP-only servers, the SSDP search and the
// order in which discovery prefers the protocols.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>

#include "client/internal/portforward/gateway.hpp"
#include "fakes.hpp"
#include "support/netns.hpp"

namespace sl::portforward {
namespace {

using namespace std::chrono_literals;
using sltest::FakePMPServer;
using sltest::FakeUPnPGateway;

// Every probe aims at loopback, where the fakes listen, so these tests need no default-route
// lookup.
const RouteGateway kLoopback{IPAddr::V4(127, 0, 0, 1), 0};

// A UDP port on loopback where nothing listens.
uint16_t ClosedUdpPort() {
  // Binding to port 0 makes the kernel pick a free port; getsockname reads that port back, and
  // closing the socket leaves the port with no listener.
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A context that its deadline ends.
Context Limit(Duration d) { return WithTimeout(Background(), d).first; }

TEST(PCPGateway, MapsRenewsChecksTheEpochAndDeletes) {
  FakePMPServer::Options o;
  o.grantLifetime = 30;
  // A 30-second grant against a two-hour request shows whether the client reports the granted
  // lifetime or the asked one.
  FakePMPServer srv(o);
  ASSERT_EQ(srv.error(), "");
  auto gw = ProbePCP(Limit(5s), kLoopback, srv.port());
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  EXPECT_EQ((*gw)->Type(), "PCP");
  EXPECT_TRUE((*gw)->TracksEpoch());
  EXPECT_FALSE((*gw)->ReportsPinholes());
  // For PCP the external address comes from a MAP answer, so the query fails until a mapping
  // exists.
  EXPECT_FALSE((*gw)->GetExternalAddress(Limit(5s)).ok());  // nothing mapped yet

  // Two hours is asked for here and in each renewal; maps[0].lifetime below checks that it went
  // out as 7200 seconds.
  auto l1 = (*gw)->AddPortMapping(Limit(5s), "udp", 51820, "Skylace", 2h);
  ASSERT_TRUE(l1.ok()) << l1.error().Message();
  EXPECT_EQ(l1->externalPort, 51820);
  EXPECT_EQ(l1->lifetime, 30s);  // what the server granted, not what we asked
  auto ip = (*gw)->GetExternalAddress(Limit(5s));
  ASSERT_TRUE(ip.ok());
  EXPECT_EQ(ip->String(), "198.18.5.5");

  // The server moves the mapping: the renewal reports the new port.
  srv.SetExternalPort(40001);
  auto l2 = (*gw)->AddPortMapping(Limit(5s), "udp", 51820, "Skylace", 2h);
  ASSERT_TRUE(l2.ok());
  EXPECT_EQ(l2->externalPort, 40001);
  // With 0 the fake grants whatever port was suggested, so l3 shows which port the client
  // suggested on renewal.
  srv.SetExternalPort(0);
  auto l3 = (*gw)->AddPortMapping(Limit(5s), "udp", 51820, "Skylace", 2h);
  ASSERT_TRUE(l3.ok());
  EXPECT_EQ(l3->externalPort, 40001);  // we asked for the port we had

  // The server is unchanged since the first mapping, so its epoch has only grown as expected.
  auto e1 = (*gw)->CheckEpoch(Limit(5s));
  ASSERT_TRUE(e1.ok());
  EXPECT_FALSE(e1->lostState);
  // Restart puts the epoch back near 0 and empties the mappings, so the next check must see the
  // epoch go backwards.
  srv.Restart();
  auto e2 = (*gw)->CheckEpoch(Limit(5s));
  ASSERT_TRUE(e2.ok());
  EXPECT_TRUE(e2->lostState);
  // The restarted epoch starts near 0, so a few seconds later it is still below 5.
  EXPECT_LT(e2->epoch, 5u);
  // The previous check stored the new epoch, so the loss is reported once, not on every check
  // after it.
  auto e3 = (*gw)->CheckEpoch(Limit(5s));
  ASSERT_TRUE(e3.ok());
  EXPECT_FALSE(e3->lostState);

  // An empty Error means success, hence ASSERT_FALSE.
  ASSERT_FALSE((*gw)->DeletePortMapping(Limit(5s), "udp", 51820));
  EXPECT_TRUE(srv.Mappings().empty());
  EXPECT_TRUE((*gw)->DeletePortMapping(Limit(5s), "udp", 51820));  // nothing left to delete

  // Every MAP of the mapping, the delete included, carried one nonce.
  std::vector<FakePMPServer::Request> maps;
  for (const auto& r : srv.Requests())
    if (r.version == 2 && r.opcode == 1) maps.push_back(r);
  // Four MAPs: the first add, the two renewals and the first delete; the second delete adds none.
  ASSERT_EQ(maps.size(), 4u);
  for (const auto& r : maps) {
    EXPECT_EQ(r.nonce, maps[0].nonce);
    EXPECT_EQ(r.internalPort, 51820);
  }
  EXPECT_EQ(maps[0].lifetime, 7200u);
  // The delete is a MAP with lifetime 0 that names the external port the mapping last had.
  EXPECT_EQ(maps[3].lifetime, 0u);
  EXPECT_EQ(maps[3].suggestedPort, 40001);
}

TEST(PCPGateway, RenewalAfterARestartIsStillReported) {
  FakePMPServer srv;
  auto gw = ProbePCP(Limit(5s), kLoopback, srv.port());
  ASSERT_TRUE(gw.ok());
  ASSERT_TRUE((*gw)->AddPortMapping(Limit(5s), "udp", 51820, "Skylace", 2h).ok());
  srv.Restart();
  // The renewal puts the mapping back; the next check still says so.
  ASSERT_TRUE((*gw)->AddPortMapping(Limit(5s), "udp", 51820, "Skylace", 2h).ok());
  EXPECT_EQ(srv.Mappings().size(), 1u);
  // Even after the renewal, the restart must still come out of the epoch check so the caller
  // learns of it.
  auto e = (*gw)->CheckEpoch(Limit(5s));
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->lostState);
}

TEST(NATPMPGateway, MapsAndDeletes) {
  FakePMPServer::Options o;
  o.pcp = false;
  // 600 seconds against a two-hour request shows the client reports what the NAT-PMP server
  // granted.
  o.grantLifetime = 600;
  FakePMPServer srv(o);
  auto gw = ProbeNATPMP(Limit(5s), kLoopback, srv.port());
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  EXPECT_EQ((*gw)->Type(), "NAT-PMP");
  // NAT-PMP is not treated as tracking the epoch, unlike the PCP gateway above.
  EXPECT_FALSE((*gw)->TracksEpoch());
  auto l = (*gw)->AddPortMapping(Limit(5s), "udp", 51820, "Skylace", 2h);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(l->externalPort, 51820);
  EXPECT_EQ(l->lifetime, 600s);
  EXPECT_EQ((*gw)->GetExternalAddress(Limit(5s))->String(), "198.18.5.5");
  ASSERT_FALSE((*gw)->DeletePortMapping(Limit(5s), "udp", 51820));
  EXPECT_TRUE(srv.Mappings().empty());
  auto reqs = srv.Requests();
  ASSERT_FALSE(reqs.empty());
  // NAT-PMP deletes with a map request that carries lifetime 0 and external port 0, so the last
  // request must look like that.
  EXPECT_EQ(reqs.back().opcode, 1);
  EXPECT_EQ(reqs.back().lifetime, 0u);
  EXPECT_EQ(reqs.back().suggestedPort, 0);
  // NAT-PMP only maps UDP and TCP, so an SCTP request must fail.
  EXPECT_FALSE((*gw)->AddPortMapping(Limit(5s), "sctp", 51820, "Skylace", 2h).ok());
}

TEST(PMPProbes, RefusedAndWrongProtocolAnswersEndQuickly) {
  FakePMPServer::Options natpmpOnly;
  natpmpOnly.pcp = false;
  FakePMPServer pmp(natpmpOnly);
  FakePMPServer::Options pcpOnly;
  pcpOnly.natpmp = false;
  FakePMPServer pcpSrv(pcpOnly);
  // Two probe cases aim at this port to show a refusal ends a probe early.
  const uint16_t closed = ClosedUdpPort();
  struct Case {
    const char* name;
    bool pcp;
    uint16_t port;
    bool ok;
  } cases[] = {
      {"PCP at a NAT-PMP server", true, pmp.port(), false},
      {"PCP at a closed port", true, closed, false},
      {"NAT-PMP at a closed port", false, closed, false},
      {"NAT-PMP at a PCP-only server times out", false, pcpSrv.port(), false},
      {"PCP at a PCP server", true, pcpSrv.port(), true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto t0 = SteadyClock::now();
    // 1500 ms is the time limit for each probe; the timing check below needs failures to end well
    // before it.
    auto g = tc.pcp ? ProbePCP(Limit(1500ms), kLoopback, tc.port) : ProbeNATPMP(Limit(1500ms), kLoopback, tc.port);
    EXPECT_EQ(g.ok(), tc.ok);
    // Only the NAT-PMP probe of the PCP-only server may use the whole deadline; every other
    // failure must end within a second.
    if (!g.ok() && tc.port != pcpSrv.port()) {
      EXPECT_LT(SteadyClock::now() - t0, 1s) << g.error().Message();
    }
    // A PCP probe that gets a NAT-PMP answer must say so with ErrNATPMPOnly, so discovery can tell
    // this case from a plain failure.
    if (!g.ok() && tc.pcp && tc.port == pmp.port()) {
      EXPECT_TRUE(Is(g.error(), pcp::ErrNATPMPOnly));
    }
  }
}

TEST(SSDP, FindsTheGatewayThatAnswered) {
  struct Case {
    const char* name;
    FakeUPnPGateway::Options opts;
    bool ok;
  } cases[] = {
      {"an IGD", {}, true},
      {"description on another host", {.ssdpLocationHost = "127.0.0.2"}, false},
      {"not a gateway", {.ssdpST = "urn:schemas-upnp-org:device:MediaServer:1"}, false},
      {"an error status", {.ssdpStatus = 404}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakeUPnPGateway fake(tc.opts);
    ASSERT_EQ(fake.error(), "");
    // The search is sent to the fake's SSDP port and waits 600 ms for answers within the 5-second
    // context.
    auto url = SearchIGD(Limit(5s), fake.ssdp(), 600ms);
    // On a mismatch the message shows the URL found or the search's error.
    ASSERT_EQ(url.ok(), tc.ok) << (url ? *url : url.error().Message());
    if (tc.ok) {
      EXPECT_EQ(*url, fake.descURL());
    }
  }
}

TEST(UPnPGateway, MapsReadsTheGrantedLeaseAndDeletes) {
  // The fake reports a 900-second lease from GetSpecificPortMappingEntry, so the lifetime must
  // come from that read-back, not from the 7200 asked.
  FakeUPnPGateway fake({.grantLease = 900});
  auto gw = OpenUPnP(Limit(10s), fake.descURL());
  ASSERT_TRUE(gw.ok()) << gw.error().Message();
  EXPECT_EQ((*gw)->Type(), "UPnP");
  auto l = (*gw)->AddPortMapping(Limit(10s), "udp", 51820, "Skylace", 2h);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(l->externalPort, 51820);
  EXPECT_EQ(l->lifetime, 900s);
  EXPECT_EQ((*gw)->GetExternalAddress(Limit(10s))->String(), "198.18.5.5");
  ASSERT_FALSE((*gw)->DeletePortMapping(Limit(10s), "udp", 51820));
  auto calls = fake.Calls();
  auto add = std::find_if(calls.begin(), calls.end(), [](const auto& c) { return c.action == "AddPortMapping"; });
  ASSERT_NE(add, calls.end());
  EXPECT_EQ(add->args["NewExternalPort"], "51820");
  EXPECT_EQ(add->args["NewInternalPort"], "51820");
  EXPECT_EQ(add->args["NewInternalClient"], "127.0.0.1");
  // The client's lowercase "udp" goes out in upper case.
  EXPECT_EQ(add->args["NewProtocol"], "UDP");
  EXPECT_EQ(add->args["NewLeaseDuration"], "7200");
  EXPECT_EQ(add->args["NewPortMappingDescription"], "Skylace");
  EXPECT_EQ(fake.Count("DeletePortMapping"), 1u);
}

TEST(UPnPGateway, PermanentOnlyGatewayAnswers725InTheFault) {
  FakeUPnPGateway fake({.permanentOnly = true});
  auto gw = OpenUPnP(Limit(10s), fake.descURL());
  ASSERT_TRUE(gw.ok());
  auto l = (*gw)->AddPortMapping(Limit(10s), "udp", 51820, "Skylace", 2h);
  ASSERT_FALSE(l.ok());
  // The message must carry the SOAP fault body, so the 725 code can be found in it.
  EXPECT_NE(l.error().Message().find("<errorCode>725</errorCode>"), std::string::npos) << l.error().Message();
  // A lease of 0 asks for a permanent mapping, which this gateway accepts.
  auto p = (*gw)->AddPortMapping(Limit(10s), "udp", 51820, "Skylace", 0s);
  ASSERT_TRUE(p.ok()) << p.error().Message();
  EXPECT_EQ(p->lifetime, 0s);
}

TEST(Discovery, PrefersPCPThenNATPMPThenUPnP) {
  struct Case {
    const char* name;
    bool pcp, natpmp, upnp;
    std::string want;  // empty: none found
  } cases[] = {
      {"all three", true, true, true, "PCP"},
      {"NAT-PMP and UPnP", false, true, true, "NAT-PMP"},
      {"UPnP only", false, false, true, "UPnP"},
      {"PCP only", true, false, false, "PCP"},
      {"nothing", false, false, false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FakePMPServer::Options po;
    po.pcp = tc.pcp;
    po.natpmp = tc.natpmp;
    FakePMPServer pmp(po);
    FakeUPnPGateway upnp;
    DiscoveryConfig cfg;
    // The IPv4 gateway lookup is pinned to loopback so the PCP and NAT-PMP probes reach the fake.
    cfg.gatewayV4 = [] { return Result<RouteGateway>(kLoopback); };
    // With neither protocol on, the probes aim at a port with no listener so they fail fast
    // instead of reaching the fake.
    cfg.pmpPort = tc.pcp || tc.natpmp ? pmp.port() : ClosedUdpPort();
    // Without UPnP the SSDP search goes to a closed port and finds nothing within ssdpWait.
    cfg.ssdpTarget = tc.upnp ? upnp.ssdp() : IPAddrPort(IPAddr::V4(127, 0, 0, 1), ClosedUdpPort());
    cfg.ssdpWait = 800ms;
    auto gw = DiscoverNAT(Limit(4s), cfg);
    if (tc.want.empty()) {
      ASSERT_FALSE(gw.ok());
      // When all three fail, the error must be ErrNoNATFound, which the manager uses to start a
      // pinhole search.
      EXPECT_TRUE(Is(gw.error(), ErrNoNATFound)) << gw.error().Message();
    } else {
      ASSERT_TRUE(gw.ok()) << gw.error().Message();
      EXPECT_EQ((*gw)->Type(), tc.want);
    }
  }
}

// Runs f with the calling thread in the named network namespace: sockets
// made meanwhile stay there.
template <class F>
auto InNamespace(const std::string& name, F f) {
  // The own namespace is opened before the switch, as it is the way back; setns moves only the
  // calling thread.
  int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  int other = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  // The namespace must already exist under /run/netns, as "ip netns add" makes it.
  EXPECT_EQ(::setns(other, CLONE_NEWNET), 0);
  auto r = f();
  EXPECT_EQ(::setns(self, CLONE_NEWNET), 0);
  ::close(other);
  ::close(self);
  return r;
}

TEST(Discovery, DefaultRouteGatewaysAndAPinhole) {
  // We sit on v0; the gateway on v1 in a namespace of its own, where its
  // PCP servers listen.
  std::string failure = sltest::RunIsolated([]() -> std::string {
    int st = 0;
    // nodad skips duplicate address detection so the IPv6 addresses work at once; the two default
    // routes differ by metric so the lookup must pick the lower one.
    sltest::Shell(
        "ip link set lo up && ip netns add gw && ip link add v0 type veth peer name v1 netns gw && "
        "ip addr add 198.18.77.2/24 dev v0 && ip -n gw addr add 198.18.77.1/24 dev v1 && "
        "ip -6 addr add fd00:77::2/64 dev v0 nodad && ip -n gw -6 addr add fd00:77::1/64 dev v1 nodad && "
        "ip link set v0 up && ip -n gw link set v1 up && ip -n gw link set lo up && "
        "ip route add default via 198.18.77.1 dev v0 metric 200 && "
        "ip route add default via 198.18.77.3 dev v0 metric 300 && "
        "ip -6 route add default via fd00:77::1 dev v0",
        &st);
    if (st != 0) return "topology failed";
    auto v4 = DefaultRouteGateway(AF_INET);
    if (!v4 || v4->ip.String() != "198.18.77.1")
      return "IPv4 default gateway: " + (v4 ? v4->ip.String() : v4.error().Message());
    auto v6 = DefaultRouteGateway(AF_INET6);
    // The IPv6 answer must also name the interface, checked through a positive ifindex.
    if (!v6 || v6->ip.String() != "fd00:77::1" || v6->ifindex <= 0)
      return "IPv6 default gateway: " + (v6 ? v6->ip.String() : v6.error().Message());

    // Made inside "gw", the server's socket stays there after the switch back, bound to the
    // gateway's address on v1.
    auto srv4 = InNamespace("gw", [] {
      FakePMPServer::Options o;
      o.bind = IPAddr::V4(198, 18, 77, 1);
      return std::make_unique<FakePMPServer>(o);
    });
    // The IPv6 server speaks PCP only and reports our own v0 address as external, as a pinhole
    // without translation does.
    auto srv6 = InNamespace("gw", [] {
      FakePMPServer::Options o;
      o.bind = *IPAddr::Parse("fd00:77::1");
      o.externalIP = *IPAddr::Parse("fd00:77::2");
      o.natpmp = false;
      return std::make_unique<FakePMPServer>(o);
    });
    if (!srv4->error().empty() || !srv6->error().empty()) return "fake servers: " + srv4->error() + srv6->error();

    DiscoveryConfig cfg = DefaultDiscoveryConfig();
    // SSDP aims at a closed port so UPnP drops out quickly and only the default-route PCP path can
    // succeed.
    cfg.ssdpTarget = IPAddrPort(IPAddr::V4(127, 0, 0, 1), ClosedUdpPort());
    cfg.ssdpWait = 300ms;
    cfg.pmpPort = srv4->port();
    auto gw = DiscoverNAT(Limit(5s), cfg);
    if (!gw || (*gw)->Type() != "PCP") return "NAT discovery: " + (gw ? (*gw)->Type() : gw.error().Message());
    auto l = (*gw)->AddPortMapping(Limit(5s), "udp", 51820, "Skylace", 2h);
    // The mapping must show up at the server reached through the default route.
    if (!l || srv4->Mappings().size() != 1) return "mapping through the default gateway failed";

    // Pinhole discovery reuses the config with the port switched to the IPv6 server.
    cfg.pmpPort = srv6->port();
    auto pin = DiscoverPinhole(Limit(5s), cfg);
    if (!pin) return "pinhole discovery: " + pin.error().Message();
    if (!(*pin)->ReportsPinholes()) return "the IPv6 gateway does not report pinholes";
    auto pl = (*pin)->AddPortMapping(Limit(5s), "udp", 51820, "Skylace", 2h);
    if (!pl) return "pinhole: " + pl.error().Message();
    // An empty PinholeResult means the pinhole is open.
    if ((*pin)->PinholeResult()) return "pinhole result: " + (*pin)->PinholeResult().Message();
    auto ext = (*pin)->GetExternalAddress(Limit(5s));
    if (!ext || ext->String() != "fd00:77::2") return "pinhole address";

    // With both default routes gone, the IPv4 lookup must fail instead of returning a stale
    // gateway.
    sltest::Shell("ip route del default via 198.18.77.1; ip route del default via 198.18.77.3", &st);
    if (DefaultRouteGateway(AF_INET).ok()) return "a default gateway without a default route";
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace sl::portforward
