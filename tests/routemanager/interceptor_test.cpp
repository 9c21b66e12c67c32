/*
 * Tests the DNS interceptor, which registers its domains with the DNS server and forwards each
 * matching query to the chosen peer's overlay address at the forwarder port. It writes the reply
 * back and turns A and AAAA answers into system routes and allowed IPs for that peer. The fake
 * exchange records each query and upstream and calls its callback before returning, so ServeDNS's
 * effects can be checked as soon as it returns. Failures, and queries with no usable peer, get a
 * ServFail that mirrors the query's header and question.
 */
#include "client/internal/routemanager/dnsinterceptor/interceptor.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

namespace sl::routemanager::dnsinterceptor {
namespace {

Prefix P(const char* s) { return *Prefix::Parse(s); }

// Records the messages written and the log fields set, under a lock; the local and remote
// addresses are fixed.
class Writer final : public dns::ResponseWriter {
 public:
  Error WriteMsg(const dns::Message& m) override {
    std::lock_guard lk(mu);
    msgs.push_back(m);
    return Error();
  }
  IPAddrPort LocalAddr() const override { return IPAddrPort(*IPAddr::Parse("100.127.255.254"), 53); }
  IPAddrPort RemoteAddr() const override { return IPAddrPort(*IPAddr::Parse("100.64.0.1"), 40000); }
  std::string_view Network() const override { return "udp"; }
  void SetLogField(const std::string& k, const std::string& v) override {
    std::lock_guard lk(mu);
    fields[k] = v;
  }
  std::mutex mu;
  std::vector<dns::Message> msgs;
  std::map<std::string, std::string> fields;
};

// Records each registered domain with its priority; deregistration erases the domains.
class FakeDNS final : public DNSServer {
 public:
  void RegisterHandler(const std::vector<std::string>& d, std::shared_ptr<dns::Handler>, int prio) override {
    for (const auto& x : d) registered[x] = prio;
  }
  void DeregisterHandler(const std::vector<std::string>& d, int) override {
    for (const auto& x : d) registered.erase(x);
  }
  void BeginBatch() override {}
  void EndBatch() override {}
  std::map<std::string, int> registered;
};

// Sets RD and CD so ServFail replies can be checked for copying them; EDNS with size 1232 is added
// only on request.
dns::Message Query(const std::string& name, uint16_t type, bool edns = false) {
  dns::Message q;
  q.hdr.id = 0x1234;
  q.hdr.recursionDesired = true;
  q.hdr.checkingDisabled = true;
  q.question.push_back(dns::Question{name, type, dns::cls::INET});
  if (edns) q.SetEdns0(1232, false);
  return q;
}

// Both record builders use TTL 60.
dns::RR A(const std::string& name, const char* ip) {
  return dns::RR{name, dns::type::A, dns::cls::INET, 60, dns::RdA{*IPAddr::Parse(ip)}};
}
dns::RR AAAA(const std::string& name, const char* ip) {
  return dns::RR{name, dns::type::AAAA, dns::cls::INET, 60, dns::RdAAAA{*IPAddr::Parse(ip)}};
}

class InterceptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes = std::make_shared<RouteRefCounter>(
        [this](const Prefix& p, const refcounter::Empty&) -> Result<refcounter::Empty> {
          std::lock_guard lk(mu);
          sys.insert(p.String());
          return refcounter::Empty{};
        },
        [this](const Prefix& p, const refcounter::Empty&) -> Error {
          std::lock_guard lk(mu);
          sys.erase(p.String());
          return Error();
        });
    allowed = std::make_shared<AllowedIPsRefCounter>(
        [this](const Prefix& p, const std::string& peer) -> Error {
          std::lock_guard lk(mu);
          wg[peer].insert(p.String());
          return Error();
        },
        [this](const Prefix& p, const std::string& peer) -> Error {
          std::lock_guard lk(mu);
          wg[peer].erase(p.String());
          return Error();
        });
    rec = std::make_shared<peer::Status>();
    dnsServer = std::make_shared<FakeDNS>();
  }

  // Makes a handler for one exact name and one wildcard and runs AddRoute, which registers them.
  // Only peerA has an overlay address. The forwarder port is a shared atomic, so a test can change
  // it after construction.
  std::shared_ptr<DnsInterceptor> Make(bool keepRoute = false) {
    Deps d;
    d.route.ID = "res1:x";
    d.route.NetID = "dom";
    d.route.Domains = {"app.example", "*.svc.example"};
    d.route.KeepRoute = keepRoute;
    d.routeRefCounter = routes;
    d.allowedIPsRefCounter = allowed;
    d.statusRecorder = rec;
    d.dnsServer = dnsServer;
    d.peerAddr = [](const std::string& key) -> std::optional<IPAddr> {
      if (key == "peerA") return *IPAddr::Parse("100.64.0.2");
      return std::nullopt;
    };
    d.overlay = [] { return *iface::Address::ParseWGAddress("100.64.0.1/10"); };
    d.forwarderPort = port;
    // Replies synchronously: a timeout error when no answer is set, otherwise a copy of the answer
    // carrying the query's id.
    d.exchange = [this](const Context&, const dns::Message& q, const IPAddrPort& up, ExchangeDone done) {
      sent.push_back(q);
      upstreams.push_back(up.String());
      if (!answer) {
        done(NewError("i/o timeout"));
        return;
      }
      dns::Message r = *answer;
      r.hdr.id = q.hdr.id;
      done(r);
    };
    auto h = std::make_shared<DnsInterceptor>(std::move(d));
    EXPECT_FALSE(h->AddRoute(Background()));
    return h;
  }

  // SetReply fills the reply header and question from q before the records are attached.
  dns::Message Answer(const dns::Message& q, std::vector<dns::RR> rrs) {
    dns::Message r;
    r.SetReply(q);
    r.answer = std::move(rrs);
    return r;
  }

  std::set<std::string> Sys() {
    std::lock_guard lk(mu);
    return sys;
  }
  std::set<std::string> WG(const std::string& peer) {
    std::lock_guard lk(mu);
    return wg[peer];
  }

  std::mutex mu;
  std::set<std::string> sys;
  std::map<std::string, std::set<std::string>> wg;
  std::shared_ptr<RouteRefCounter> routes;
  std::shared_ptr<AllowedIPsRefCounter> allowed;
  std::shared_ptr<peer::Status> rec;
  std::shared_ptr<FakeDNS> dnsServer;
  std::shared_ptr<std::atomic<uint16_t>> port = std::make_shared<std::atomic<uint16_t>>(5353);
  std::optional<dns::Message> answer;
  std::vector<dns::Message> sent;
  std::vector<std::string> upstreams;
};

// Stub resolvers match replies by id and question, so a ServFail must keep both, set the response
// flag, copy RD and CD, and carry no answers.
void ExpectServFail(const dns::Message& m, const dns::Message& q) {
  EXPECT_EQ(m.hdr.rcode, dns::rcode::ServerFailure);
  EXPECT_TRUE(m.hdr.response) << "stub resolvers need the reply flag";
  EXPECT_EQ(m.hdr.id, q.hdr.id);
  EXPECT_TRUE(m.hdr.recursionDesired);
  EXPECT_TRUE(m.hdr.checkingDisabled);
  ASSERT_EQ(m.question.size(), 1u) << "and the question";
  EXPECT_EQ(m.question[0].name, q.question[0].name);
  EXPECT_TRUE(m.answer.empty());
}

// Both the exact and the wildcard domain are registered at priority 100.
TEST_F(InterceptorTest, RegistersAtPriority100AndDeregistersOnRemove) {
  auto h = Make();
  EXPECT_EQ(dnsServer->registered, (std::map<std::string, int>{{"app.example", 100}, {"*.svc.example", 100}}));
  EXPECT_FALSE(h->RemoveRoute());
  EXPECT_TRUE(dnsServer->registered.empty());
}

// No peer has been chosen, so the query is answered ServFail without any exchange.
TEST_F(InterceptorTest, NoRoutingPeerAnswersServFail) {
  auto h = Make();
  auto w = std::make_shared<Writer>();
  auto q = Query("app.example.", dns::type::A);
  h->ServeDNS(Background(), w, q);
  ASSERT_EQ(w->msgs.size(), 1u);
  ExpectServFail(w->msgs[0], q);
  EXPECT_TRUE(sent.empty());
  // A query without a question gets no answer at all.
  dns::Message empty;
  // A message with no question is dropped: nothing more is written.
  h->ServeDNS(Background(), w, empty);
  EXPECT_EQ(w->msgs.size(), 1u);
}

TEST_F(InterceptorTest, FailedExchangeAnswersAProperServFail) {
  auto h = Make();
  ASSERT_FALSE(h->AddAllowedIPs("peerA"));
  auto w = std::make_shared<Writer>();
  auto q = Query("app.example.", dns::type::A);
  h->ServeDNS(Background(), w, q);
  ASSERT_EQ(w->msgs.size(), 1u);
  ExpectServFail(w->msgs[0], q);
  ASSERT_EQ(upstreams.size(), 1u);
  EXPECT_EQ(upstreams[0], "100.64.0.2:5353");
}

// peerZ has no overlay address, so nothing is sent upstream.
TEST_F(InterceptorTest, UnknownPeerAnswersServFail) {
  auto h = Make();
  ASSERT_FALSE(h->AddAllowedIPs("peerZ"));
  auto w = std::make_shared<Writer>();
  auto q = Query("app.example.", dns::type::A);
  h->ServeDNS(Background(), w, q);
  ASSERT_EQ(w->msgs.size(), 1u);
  ExpectServFail(w->msgs[0], q);
  EXPECT_TRUE(sent.empty());
}

// The client sent no EDNS. The upstream query still gets EDNS with size 4096 and the AD bit, and
// the reply's EDNS is stripped before it reaches the client. The id stays 0x1234, logged as "1234"
// together with the peer.
TEST_F(InterceptorTest, EDNSIsAddedUpstreamAndRemovedFromTheAnswer) {
  auto h = Make();
  ASSERT_FALSE(h->AddAllowedIPs("peerA"));
  // The port is read per query, so this change after Make takes effect.
  port->store(5454);
  auto q = Query("app.example.", dns::type::A);
  answer = Answer(q, {A("app.example.", "198.19.7.1")});
  answer->SetEdns0(4096, false);
  auto w = std::make_shared<Writer>();
  h->ServeDNS(Background(), w, q);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_NE(sent[0].Edns0(), nullptr);
  EXPECT_EQ(sent[0].Edns0()->cls, 4096);
  EXPECT_TRUE(sent[0].hdr.authenticatedData);
  EXPECT_EQ(upstreams[0], "100.64.0.2:5454");
  ASSERT_EQ(w->msgs.size(), 1u);
  EXPECT_EQ(w->msgs[0].Edns0(), nullptr);
  EXPECT_EQ(w->msgs[0].hdr.id, 0x1234);
  EXPECT_EQ(w->fields["peer"], "peerA");
  EXPECT_EQ(w->fields["dns_id"], "1234");
}

// A new A answer replaces the old /32 in both the system and peerA's allowed IPs. The state is
// keyed by the queried name with its trailing dot, and ParentDomain is the configured domain that
// matched.
TEST_F(InterceptorTest, ChangedAnswerMovesTheRoute) {
  auto h = Make();
  ASSERT_FALSE(h->AddAllowedIPs("peerA"));
  auto q = Query("app.example.", dns::type::A);
  answer = Answer(q, {A("app.example.", "198.19.7.1")});
  h->ServeDNS(Background(), std::make_shared<Writer>(), q);
  EXPECT_EQ(Sys(), std::set<std::string>{"198.19.7.1/32"});
  EXPECT_EQ(WG("peerA"), std::set<std::string>{"198.19.7.1/32"});
  auto states = rec->GetResolvedDomainsStates();
  ASSERT_EQ(states.count("app.example."), 1u);
  EXPECT_EQ(states["app.example."].ParentDomain, "app.example");

  answer = Answer(q, {A("app.example.", "198.19.7.2")});
  h->ServeDNS(Background(), std::make_shared<Writer>(), q);
  EXPECT_EQ(Sys(), std::set<std::string>{"198.19.7.2/32"});
  EXPECT_EQ(WG("peerA"), std::set<std::string>{"198.19.7.2/32"});

  // Removing the handler takes everything away.
  ASSERT_FALSE(h->RemoveRoute());
  EXPECT_TRUE(Sys().empty());
  EXPECT_TRUE(WG("peerA").empty());
  EXPECT_TRUE(rec->GetResolvedDomainsStates().empty());
}

TEST_F(InterceptorTest, KeepRouteKeepsBoth) {
  auto h = Make(true);
  ASSERT_FALSE(h->AddAllowedIPs("peerA"));
  auto q = Query("app.example.", dns::type::A);
  answer = Answer(q, {A("app.example.", "198.19.7.1")});
  h->ServeDNS(Background(), std::make_shared<Writer>(), q);
  answer = Answer(q, {A("app.example.", "198.19.7.2")});
  h->ServeDNS(Background(), std::make_shared<Writer>(), q);
  EXPECT_EQ(Sys(), (std::set<std::string>{"198.19.7.1/32", "198.19.7.2/32"}));
  // Prefixes lists what is routed for the queried name, here both addresses.
  EXPECT_EQ(h->Prefixes("app.example.").size(), 2u);
}

// Routes are replaced per address family: a new A answer swaps the IPv4 route and keeps the IPv6
// one.
TEST_F(InterceptorTest, AnAAAAAnswerLeavesTheARoutesAlone) {
  auto h = Make();
  ASSERT_FALSE(h->AddAllowedIPs("peerA"));
  auto qa = Query("app.example.", dns::type::A);
  answer = Answer(qa, {A("app.example.", "198.19.7.1")});
  h->ServeDNS(Background(), std::make_shared<Writer>(), qa);
  auto q6 = Query("app.example.", dns::type::AAAA);
  answer = Answer(q6, {AAAA("app.example.", "fd00:19::7")});
  h->ServeDNS(Background(), std::make_shared<Writer>(), q6);
  EXPECT_EQ(Sys(), (std::set<std::string>{"198.19.7.1/32", "fd00:19::7/128"}));
  // A new A answer replaces the IPv4 routes only.
  answer = Answer(qa, {A("app.example.", "198.19.7.9")});
  h->ServeDNS(Background(), std::make_shared<Writer>(), qa);
  EXPECT_EQ(Sys(), (std::set<std::string>{"198.19.7.9/32", "fd00:19::7/128"}));
}

TEST_F(InterceptorTest, AnswersThatMustNotBeRoutedAreNot) {
  auto h = Make();
  ASSERT_FALSE(h->AddAllowedIPs("peerA"));
  auto q = Query("app.example.", dns::type::A);
  // Another peer's overlay address, loopback, unspecified, link-local and
  // multicast: a routing peer must not be able to claim them.
  answer = Answer(q, {A("app.example.", "100.64.0.9"), A("app.example.", "127.0.0.1"), A("app.example.", "0.0.0.0"),
                      A("app.example.", "169.254.1.1"), A("app.example.", "224.0.0.5"),
                      A("app.example.", "198.19.7.3")});
  auto w = std::make_shared<Writer>();
  h->ServeDNS(Background(), w, q);
  EXPECT_EQ(Sys(), std::set<std::string>{"198.19.7.3/32"});
  EXPECT_EQ(WG("peerA"), std::set<std::string>{"198.19.7.3/32"});
  ASSERT_EQ(w->msgs.size(), 1u);
  EXPECT_EQ(w->msgs[0].answer.size(), 6u) << "the answer itself is passed on unchanged";
}

// A CNAME to a name outside the domains yields no address to route; a later A answer is recorded
// under the wildcard pattern.
TEST_F(InterceptorTest, CNAMEOnlyAnswerRoutesNothing) {
  auto h = Make();
  ASSERT_FALSE(h->AddAllowedIPs("peerA"));
  auto q = Query("x.svc.example.", dns::type::A);
  answer = Answer(q, {dns::RR{"x.svc.example.", dns::type::CNAME, dns::cls::INET, 60, dns::RdName{"y.other."}}});
  h->ServeDNS(Background(), std::make_shared<Writer>(), q);
  EXPECT_TRUE(Sys().empty());
  answer = Answer(q, {A("x.svc.example.", "198.19.8.8")});
  h->ServeDNS(Background(), std::make_shared<Writer>(), q);
  auto states = rec->GetResolvedDomainsStates();
  ASSERT_EQ(states.count("x.svc.example."), 1u);
  EXPECT_EQ(states["x.svc.example."].ParentDomain, "*.svc.example") << "the wildcard pattern that matched";
}

// Two handlers share the counters. The prefix ends with Total 2, but only peerA, the first to
// claim it, is active in WireGuard.
TEST_F(InterceptorTest, SameAddressThroughTwoPeersStaysWithTheFirst) {
  auto h1 = Make();
  auto h2 = Make();
  ASSERT_FALSE(h1->AddAllowedIPs("peerA"));
  ASSERT_FALSE(h2->AddAllowedIPs("peerB"));
  auto q = Query("app.example.", dns::type::A);
  answer = Answer(q, {A("app.example.", "198.19.7.1")});
  h1->ServeDNS(Background(), std::make_shared<Writer>(), q);
  // h2 has no address for peerB, so it is fed the answer directly.
  auto w = std::make_shared<Writer>();
  // WriteReply handles an upstream answer directly and skips the exchange.
  ASSERT_FALSE(h2->WriteReply(*w, q, *answer));
  EXPECT_EQ(WG("peerA"), std::set<std::string>{"198.19.7.1/32"});
  EXPECT_TRUE(WG("peerB").empty());
  auto ref = allowed->Get(P("198.19.7.1/32"));
  ASSERT_TRUE(ref.has_value());
  EXPECT_EQ(ref->Total, 2);
  EXPECT_EQ(ref->ActivePeer, "peerA");
}

// RemoveAllowedIPs takes prefixes only from WireGuard, and the system route stays. A newly chosen
// peer receives every prefix already routed and becomes CurrentPeer.
TEST_F(InterceptorTest, AllowedIPsFollowTheChosenPeer) {
  auto h = Make();
  ASSERT_FALSE(h->AddAllowedIPs("peerA"));
  auto q = Query("app.example.", dns::type::A);
  answer = Answer(q, {A("app.example.", "198.19.7.1")});
  h->ServeDNS(Background(), std::make_shared<Writer>(), q);
  ASSERT_FALSE(h->RemoveAllowedIPs());
  EXPECT_TRUE(WG("peerA").empty());
  EXPECT_EQ(Sys(), std::set<std::string>{"198.19.7.1/32"}) << "the system route stays while the handler lives";
  ASSERT_FALSE(h->AddAllowedIPs("peerB"));
  EXPECT_EQ(WG("peerB"), std::set<std::string>{"198.19.7.1/32"});
  EXPECT_EQ(h->CurrentPeer(), "peerB");
}

}  // namespace
}  // namespace sl::routemanager::dnsinterceptor
