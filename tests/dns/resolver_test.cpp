// Handler chain, local records and the infrastructure-name cache.
#include <gtest/gtest.h>

#include <atomic>

#include "core/format.hpp"
#include "dns/handler_chain.hpp"
#include "dns/local/resolver.hpp"
#include "dns/mgmt/cache.hpp"
#include "scripted_server.hpp"

namespace sl::dns {
namespace {

using testing::CaptureWriter;
using testing::Query;

// Answers with a TXT record naming itself, or passes the query on.
class NamedHandler final : public Handler {
 public:
  // The pass flag makes the handler hand every query on instead of answering, and the subs flag is
  // what MatchSubdomains reports to the chain.
  NamedHandler(std::string name, bool pass = false, bool subs = false) : name_(std::move(name)), pass_(pass), subs_(subs) {}
  // Counts each call, then either writes the continue marker through WriteContinue so the chain
  // tries its next handler, or replies with one TXT record named after the question whose text is
  // the handler's name, which Answered reads back.
  void ServeDNS(const Context&, ResponseWriterPtr w, const Message& r) override {
    ++calls;
    if (pass_) {
      WriteContinue(*w, r);
      return;
    }
    Message m;
    m.SetReply(r);
    RR rr;
    rr.name = r.question[0].name;
    rr.type = type::TXT;
    rr.data = RdTXT{{name_}};
    m.answer.push_back(rr);
    (void)w->WriteMsg(m);
  }
  // The chain uses this flag: "exact75" reports false, so "a.exact.com." falls through to the root
  // handler, while the example.com handlers report true and also take "a.example.com.".
  bool MatchSubdomains() const override { return subs_; }
  std::string String() const override { return name_; }
  // Atomic so the test can read the count with load() after the chain has served queries.
  std::atomic<int> calls{0};

 private:
  std::string name_;
  bool pass_, subs_;
};

std::string Answered(const HandlerChain& c, const std::string& name) {
  auto w = std::make_shared<CaptureWriter>();
  c.ServeDNS(Context(), w, Query(name, type::A));
  auto m = w->Wait(std::chrono::milliseconds(1000));
  if (!m) return "<none>";
  if (m->hdr.rcode != rcode::Success) return RcodeString(m->hdr.rcode);
  return std::get<RdTXT>(m->answer.at(0).data).strings.at(0);
}

// The cases show that higher-priority handlers are consulted first, that the longer pattern wins
// within one priority, and that name matching ignores case ("EXAMPLE.com." still reaches
// example.com). They also show that a handler which passes a query on lets a lower priority answer
// it.
TEST(HandlerChain, PriorityPatternsAndPassOn) {
  HandlerChain c;
  c.AddHandler("example.com", std::make_shared<NamedHandler>("match50", false, true), PriorityUpstream);
  c.AddHandler("sub.example.com", std::make_shared<NamedHandler>("sub50", false, true), PriorityUpstream);
  c.AddHandler("*.wild.com", std::make_shared<NamedHandler>("wild75"), PriorityLocal);
  c.AddHandler("exact.com", std::make_shared<NamedHandler>("exact75"), PriorityLocal);
  auto passer = std::make_shared<NamedHandler>("pass150", true);
  c.AddHandler("example.com", passer, PriorityMgmtCache);
  c.AddHandler(".", std::make_shared<NamedHandler>("root1"), PriorityDefault);

  struct Case {
    std::string name, want;
  };
  for (const auto& tc : std::vector<Case>{
           {"x.sub.example.com.", "sub50"},  // longer pattern first at one priority
           {"sub.example.com.", "sub50"},
           {"EXAMPLE.com.", "match50"},  // the 150 handler passed it on
           {"a.example.com.", "match50"},
           {"a.wild.com.", "wild75"},
           {"wild.com.", "root1"},  // wildcard: strict subdomains only
           {"exact.com.", "exact75"},
           {"a.exact.com.", "root1"},  // no subdomain matching
           {"other.org.", "root1"},
       }) {
    // Streams the queried name into the failure message so a failing case can be identified.
    EXPECT_EQ(Answered(c, tc.name), tc.want) << tc.name;
  }
  // Shows the pass-on handler at the higher priority was really consulted and not skipped.
  EXPECT_GE(passer->calls.load(), 1);

  // Re-registering the same pattern and priority replaces the entry.
  c.AddHandler("exact.com", std::make_shared<NamedHandler>("exact75b"), PriorityLocal);
  EXPECT_EQ(Answered(c, "exact.com."), "exact75b");
  int n = 0;
  // Entries keep the registered pattern with a trailing dot, so "exact.com" is listed as
  // "exact.com."; exactly one such entry proves the second AddHandler replaced the first instead
  // of adding to it.
  for (const auto& e : c.Entries()) n += e.origPattern == "exact.com." ? 1 : 0;
  EXPECT_EQ(n, 1);

  c.RemoveHandler(".", PriorityDefault);
  // With the root handler gone no handler matches "other.org.", and the chain replies REFUSED.
  EXPECT_EQ(Answered(c, "other.org."), "REFUSED");
}

TEST(HandlerChain, ResolveInternalHonoursPriorityLimit) {
  HandlerChain c;
  c.AddHandler(".", std::make_shared<NamedHandler>("local"), PriorityLocal);
  // The only handler sits at PriorityLocal, which is above the limit PriorityUpstream, so it is
  // skipped. The error text shows the limit printed as 50.
  auto r = c.ResolveInternal(Context(), Query("x.org.", type::A), PriorityUpstream);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no handler resolved x.org. at priority ≤ 50");
  // A handler at PriorityDefault is within the limit, so the same query now resolves through it.
  c.AddHandler(".", std::make_shared<NamedHandler>("up"), PriorityDefault);
  r = c.ResolveInternal(Context(), Query("x.org.", type::A), PriorityUpstream);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<RdTXT>(r->answer[0].data).strings[0], "up");
  Message empty;
  // A message with no question is rejected before any handler runs.
  EXPECT_EQ(c.ResolveInternal(Context(), empty, 50).error().Message(), "empty question");

  // A handler that never answers: the caller's context bounds the wait.
  class Silent final : public Handler {
   public:
    // Never writes a reply, so ResolveInternal can only return once the context's deadline passes.
    void ServeDNS(const Context&, ResponseWriterPtr, const Message&) override {}
    std::string String() const override { return "silent"; }
  };
  HandlerChain s;
  s.AddHandler(".", std::make_shared<Silent>(), PriorityDefault);
  // A 100 ms deadline bounds the wait; cancel is called afterwards to release the timeout.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(100));
  r = s.ResolveInternal(ctx, Query("x.org.", type::A), PriorityUpstream);
  cancel();
  ASSERT_FALSE(r.ok());
  // The error matches ErrDeadlineExceeded through Is and is also wrapped with "resolve <name>: ".
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "resolve x.org.: context deadline exceeded");
}

// Builds a zone from zone-file lines. Each line is parsed into an RR and stored as a SimpleRecord
// with class "IN" and its rdata in text form from DataString. nonAuth marks the zone
// non-authoritative.
CustomZone Zone(const std::string& domain, std::vector<std::string> lines, bool nonAuth = false) {
  CustomZone z;
  z.Domain = domain;
  z.NonAuthoritative = nonAuth;
  for (const auto& l : lines) {
    auto rr = ParseRR(l);
    EXPECT_TRUE(rr.ok()) << l;
    z.Records.push_back(SimpleRecord{rr->name, rr->type, "IN", rr->ttl, rr->DataString()});
  }
  return z;
}

// Serves one query straight to the resolver and waits up to three seconds. If nothing was written
// it records a failure and returns an empty Message, so later checks fail instead of crashing.
Message Ask(const std::shared_ptr<LocalResolver>& r, const std::string& name, uint16_t t) {
  auto w = std::make_shared<CaptureWriter>();
  r->ServeDNS(Context(), w, Query(name, t));
  auto m = w->Wait(std::chrono::milliseconds(3000));
  EXPECT_TRUE(m.has_value()) << name;
  return m.value_or(Message{});
}

// Flattens the answer section into "owner TYPE rdata" strings in order, so tests can compare whole
// CNAME chains, including the order of their links.
std::vector<std::string> Data(const Message& m) {
  std::vector<std::string> out;
  for (const auto& rr : m.answer) out.push_back(rr.name + " " + TypeString(rr.type) + " " + rr.DataString());
  return out;
}

TEST(LocalResolver, AnswersExactWildcardAndChains) {
  auto r = std::make_shared<LocalResolver>();
  r->Update({Zone("mesh.", {
                               "peer1.mesh. 300 IN A 100.64.0.1",
                               "*.apps.mesh. 300 IN A 100.64.0.9",
                               "www.mesh. 300 IN CNAME peer1.mesh.",
                               "alias.mesh. 300 IN CNAME www.mesh.",
                               "dangling.mesh. 300 IN CNAME nothere.mesh.",
                               "txtonly.mesh. 300 IN TXT \"x\"",
                               "*.wc.mesh. 300 IN CNAME peer1.mesh.",
                               "mesh. 300 IN SOA ns.mesh. admin.mesh. 1 2 3 4 5",
                           })});
  // The count includes all eight records, the SOA among them.
  EXPECT_EQ(r->String(), "LocalResolver [8 records]");

  // The query is in upper case, but it still matches and the answer carries the stored owner
  // "peer1.mesh.".
  auto m = Ask(r, "PEER1.mesh.", type::A);
  EXPECT_EQ(m.hdr.rcode, rcode::Success);
  EXPECT_TRUE(m.hdr.authoritative);
  EXPECT_TRUE(m.hdr.recursionAvailable);
  EXPECT_EQ(Data(m), (std::vector<std::string>{"peer1.mesh. A 100.64.0.1"}));

  // Wildcard: one label below, owner rewritten; not the parent itself.
  m = Ask(r, "x.apps.mesh.", type::A);
  EXPECT_EQ(Data(m), (std::vector<std::string>{"x.apps.mesh. A 100.64.0.9"}));
  // The wildcard covers neither its parent "apps.mesh." nor names two labels below it, so both are
  // NXDOMAIN.
  EXPECT_EQ(Ask(r, "apps.mesh.", type::A).hdr.rcode, rcode::NameError);
  EXPECT_EQ(Ask(r, "a.b.apps.mesh.", type::A).hdr.rcode, rcode::NameError);
  // A wildcard name exists for other types: empty NOERROR.
  m = Ask(r, "x.apps.mesh.", type::AAAA);
  // The wildcard name exists but has no AAAA, giving NOERROR with an empty answer.
  EXPECT_EQ(m.hdr.rcode, rcode::Success);
  EXPECT_TRUE(m.answer.empty());
  // NS and SOA are never answered from a wildcard.
  EXPECT_EQ(Ask(r, "x.apps.mesh.", type::NS).hdr.rcode, rcode::NameError);

  // CNAME chains of two links.
  m = Ask(r, "alias.mesh.", type::A);
  // Each CNAME is followed to its target, and every link appears in the answer before the final A
  // record.
  EXPECT_EQ(Data(m), (std::vector<std::string>{"alias.mesh. CNAME www.mesh.", "www.mesh. CNAME peer1.mesh.",
                                               "peer1.mesh. A 100.64.0.1"}));
  // A wildcard CNAME.
  m = Ask(r, "q.wc.mesh.", type::A);
  EXPECT_EQ(Data(m), (std::vector<std::string>{"q.wc.mesh. CNAME peer1.mesh.", "peer1.mesh. A 100.64.0.1"}));
  // A chain into the zone that ends nowhere: NXDOMAIN carrying the chain.
  m = Ask(r, "dangling.mesh.", type::A);
  // The chain stops at "nothere.mesh.", which the zone lacks, so the reply is NXDOMAIN with the
  // single CNAME as its answer.
  EXPECT_EQ(m.hdr.rcode, rcode::NameError);
  EXPECT_EQ(m.answer.size(), 1u);
  // A CNAME query is answered directly, not followed.
  EXPECT_EQ(Data(Ask(r, "www.mesh.", type::CNAME)), (std::vector<std::string>{"www.mesh. CNAME peer1.mesh."}));
  // A CNAME query for an unknown name is still NXDOMAIN.
  EXPECT_EQ(Ask(r, "nope.mesh.", type::CNAME).hdr.rcode, rcode::NameError);
  // A name with other types only: CNAME query and A query both NOERROR.
  EXPECT_EQ(Ask(r, "txtonly.mesh.", type::CNAME).hdr.rcode, rcode::Success);
  m = Ask(r, "txtonly.mesh.", type::A);
  EXPECT_EQ(m.hdr.rcode, rcode::Success);
  EXPECT_TRUE(m.answer.empty());
  EXPECT_EQ(Ask(r, "missing.mesh.", type::A).hdr.rcode, rcode::NameError);
}

// In a non-authoritative zone an unknown name yields the continue marker so the chain can pass it
// on, while a name that exists with other types still gets an empty NOERROR.
TEST(LocalResolver, NonAuthoritativeZonePassesNXDOMAINOn) {
  auto r = std::make_shared<LocalResolver>();
  r->Update({Zone("corp.example.", {"svc.corp.example. 60 IN A 10.1.0.1", "txt.corp.example. 60 IN TXT \"t\""}, true)});
  auto m = Ask(r, "other.corp.example.", type::A);
  EXPECT_TRUE(IsContinue(m));
  m = Ask(r, "txt.corp.example.", type::A);  // exists with other types: empty answer, not passed on
  EXPECT_FALSE(IsContinue(m));
  EXPECT_EQ(m.hdr.rcode, rcode::Success);
  EXPECT_EQ(Ask(r, "svc.corp.example.", type::A).answer.size(), 1u);
}

// Each query rotates which record comes first, so four queries give .1, .2, .3 and then .1 again.
TEST(LocalResolver, RoundRobinAndDisconnectedPeers) {
  auto r = std::make_shared<LocalResolver>();
  r->Update({Zone("mesh.", {"multi.mesh. 60 IN A 100.64.0.1", "multi.mesh. 60 IN A 100.64.0.2",
                            "multi.mesh. 60 IN A 100.64.0.3"})});
  auto first = [&] { return std::get<RdA>(Ask(r, "multi.mesh.", type::A).answer.at(0).data).addr.String(); };
  EXPECT_EQ(first(), "100.64.0.1");
  EXPECT_EQ(first(), "100.64.0.2");
  EXPECT_EQ(first(), "100.64.0.3");
  EXPECT_EQ(first(), "100.64.0.1");

  // Captured by reference, so reassigning the map later changes what the checker sees. Addresses
  // missing from the map return nullopt (unknown).
  std::map<std::string, bool> connected{{"100.64.0.1", false}, {"100.64.0.2", true}};
  r->SetPeerConnChecker([&](const IPAddr& ip) -> std::optional<bool> {
    auto it = connected.find(ip.String());
    if (it == connected.end()) return std::nullopt;
    return it->second;
  });
  auto m = Ask(r, "multi.mesh.", type::A);
  // .1 is reported disconnected and dropped, .2 is connected and kept, and .3 is unknown and kept,
  // which leaves 2 records.
  EXPECT_EQ(m.answer.size(), 2u);  // .1 dropped, .3 unknown kept
  for (const auto& rr : m.answer) EXPECT_NE(std::get<RdA>(rr.data).addr.String(), "100.64.0.1");
  // All disconnected: the original list.
  connected = {{"100.64.0.1", false}, {"100.64.0.2", false}, {"100.64.0.3", false}};
  // When every address is disconnected, the full list of 3 is returned instead of an empty answer.
  EXPECT_EQ(Ask(r, "multi.mesh.", type::A).answer.size(), 3u);
}

TEST(LocalResolver, LazyPeersAreWokenInNonAuthoritativeZones) {
  class Activator final : public PeerActivator {
   public:
    // The mutex guards woken, which the test reads under the same lock after Stop.
    void ActivatePeers(const Context&, const std::vector<IPAddr>& ips) override {
      std::lock_guard lock(mu);
      for (const auto& ip : ips) woken.push_back(ip.String());
    }
    std::mutex mu;
    std::vector<std::string> woken;
  };
  auto act = std::make_shared<Activator>();
  auto r = std::make_shared<LocalResolver>();
  r->SetPeerActivator(act);
  r->Update({Zone("lazy.", {"p.lazy. 60 IN A 100.64.0.4", "p.lazy. 60 IN A 100.64.0.5"}, true),
             Zone("auth.", {"p.auth. 60 IN A 100.64.0.6", "p.auth. 60 IN A 100.64.0.7"})});
  EXPECT_EQ(Ask(r, "p.lazy.", type::A).answer.size(), 2u);
  EXPECT_EQ(Ask(r, "p.auth.", type::A).answer.size(), 2u);
  r->Stop();
  std::lock_guard lock(act->mu);
  // Sorted so the check does not depend on the order in which activations arrive.
  std::sort(act->woken.begin(), act->woken.end());
  // Only the two peers of the non-authoritative "lazy." zone are woken, not those of "auth.".
  EXPECT_EQ(act->woken, (std::vector<std::string>{"100.64.0.4", "100.64.0.5"}));
}

TEST(LocalResolver, ExternalCNAMETargetsUseTheGivenResolver) {
  auto r = std::make_shared<LocalResolver>();
  r->Update({Zone("mesh.", {"ext.mesh. 60 IN CNAME service.example.org."})});
  std::vector<std::string> asked;
  // The stub records each name and type it is asked for and answers with one A record whose TTL is
  // 3600.
  r->SetExternalResolver([&](const Context&, const std::string& name, uint16_t qtype,
                             std::function<void(Result<Message>)> done) {
    asked.push_back(name + "/" + TypeString(qtype));
    Message up = testing::AnswerA(Query(name, qtype), {"198.18.0.10"});
    up.answer[0].ttl = 3600;
    done(up);
  });
  auto m = Ask(r, "ext.mesh.", type::A);
  EXPECT_EQ(asked, (std::vector<std::string>{"service.example.org./A"}));
  // Part of the answer came from outside the zone, so the reply is not authoritative.
  EXPECT_FALSE(m.hdr.authoritative);
  ASSERT_EQ(m.answer.size(), 2u);
  // The upstream TTL of 3600 comes back as 60, which is the TTL of the CNAME record.
  EXPECT_EQ(m.answer[1].ttl, 60u);
  EXPECT_EQ(Data(m)[1], "service.example.org. A 198.18.0.10");
  // Other types are not resolved outside.
  EXPECT_EQ(Ask(r, "ext.mesh.", type::TXT).hdr.rcode, rcode::NotImplemented);
  // A failing resolver gives SERVFAIL with the chain.
  r->SetExternalResolver([](const Context&, const std::string&, uint16_t, std::function<void(Result<Message>)> done) {
    done(Errorf("no upstream"));
  });
  m = Ask(r, "ext.mesh.", type::A);
  // The resolver's error becomes SERVFAIL, and the answer still carries the one CNAME record.
  EXPECT_EQ(m.hdr.rcode, rcode::ServerFailure);
  EXPECT_EQ(m.answer.size(), 1u);
}

TEST(MgmtCache, ServesCachedAndPassesOthersOn) {
  HandlerChain chain;
  std::atomic<int> lookups{0};
  auto cache = std::make_shared<MgmtCacheResolver>(
      &chain,
      [&](const Context&, const std::string& host, int family) -> Result<std::vector<IPAddr>> {
        ++lookups;
        if (host == "fail.example") return Errorf("lookup failed");
        if (family == AF_INET) return std::vector<IPAddr>{IPAddr::V4(198, 18, 0, 1)};
        return std::vector<IPAddr>{};
      },
      std::chrono::seconds(300));
  // The host is taken from the URL and stored fully qualified with a trailing dot, and a handler
  // is registered for it in the chain.
  ASSERT_TRUE(cache->PopulateManagementDomain(Context(), "https://api.mgmt.example:443").IsNil());
  EXPECT_EQ(cache->MgmtDomain(), "api.mgmt.example.");
  EXPECT_TRUE(chain.HasHandlers("api.mgmt.example."));

  auto w = std::make_shared<CaptureWriter>();
  chain.ServeDNS(Context(), w, Query("API.mgmt.example.", type::A));
  auto m = w->Wait(std::chrono::milliseconds(1000));
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->hdr.authoritative);
  ASSERT_EQ(m->answer.size(), 1u);
  // The answer TTL lies in (290, 300], within the 300 second lifetime given to the cache.
  EXPECT_GT(m->answer[0].ttl, 290u);
  EXPECT_LE(m->answer[0].ttl, 300u);
  // AAAA has nothing cached: passed on, and with nothing else, refused.
  w = std::make_shared<CaptureWriter>();
  chain.ServeDNS(Context(), w, Query("api.mgmt.example.", type::AAAA));
  // The AAAA lookup returned no addresses, so nothing is cached; the cache passes the query on and
  // the otherwise empty chain refuses it.
  EXPECT_EQ(w->Wait(std::chrono::milliseconds(1000))->hdr.rcode, rcode::Refused);

  ServerDomains d;
  d.Signal = "https://signal.example:443";
  d.Stuns = {"stun:stun.example:3478"};
  d.Turns = {"turn:fail.example:3478?transport=udp"};
  d.Relays = {"rels://relay.example:443/relay"};
  // Hosts are taken from every URI. WaitTasks waits for the lookups to finish before the cache is
  // inspected.
  cache->UpdateServerConfig(Context(), d);
  cache->WaitTasks();
  std::vector<std::string> want{"api.mgmt.example.", "relay.example.", "signal.example.", "stun.example."};
  // The cached domains are listed sorted. "fail.example" is missing because its lookup failed, and
  // it gets no chain handler.
  EXPECT_EQ(cache->CachedDomains(), want);
  EXPECT_TRUE(chain.HasHandlers("relay.example."));
  EXPECT_FALSE(chain.HasHandlers("fail.example."));

  // Hosts no longer listed are dropped, the management host stays.
  cache->UpdateServerConfig(Context(), ServerDomains{"https://signal.example:443", {}, "", {}, {}});
  cache->WaitTasks();
  EXPECT_EQ(cache->CachedDomains(), (std::vector<std::string>{"api.mgmt.example.", "signal.example."}));
  EXPECT_FALSE(chain.HasHandlers("relay.example."));
  cache->Stop();
}

TEST(MgmtCache, PrefersTheChainsUpstreamsOverTheHostResolver) {
  HandlerChain chain;
  std::atomic<int> osLookups{0};
  auto cache = std::make_shared<MgmtCacheResolver>(
      &chain,
      [&](const Context&, const std::string&, int) -> Result<std::vector<IPAddr>> {
        ++osLookups;
        return std::vector<IPAddr>{};
      },
      std::chrono::seconds(300));
  class Up final : public Handler {
   public:
    // Answers A queries with two addresses and sends an empty reply for every other type.
    void ServeDNS(const Context&, ResponseWriterPtr w, const Message& r) override {
      if (r.question[0].qtype == type::A) {
        (void)w->WriteMsg(testing::AnswerA(r, {"198.18.0.7", "198.18.0.8"}));
      } else {
        Message m;
        m.SetReply(r);
        (void)w->WriteMsg(m);
      }
    }
    std::string String() const override { return "up"; }
  };
  chain.AddHandler(".", std::make_shared<Up>(), PriorityDefault);
  EXPECT_TRUE(cache->AddDomain(Context(), "signal.example").IsNil());
  // The domain resolved through the chain's handler, so the host lookup function was never called.
  EXPECT_EQ(osLookups.load(), 0);
  // Brackets around an IPv6 host are removed, as are the scheme, port, path and user info.
  EXPECT_EQ(HostFromURI("turn:[fd00::1]:3478"), "fd00::1");
  EXPECT_EQ(HostFromURI("rels://relay.example:443/relay"), "relay.example");
  EXPECT_EQ(HostFromURI("stun:stun.example:3478"), "stun.example");
  EXPECT_EQ(HostFromURI("https://user@h.example/x"), "h.example");
  cache->Stop();
}

}  // namespace
}  // namespace sl::dns
