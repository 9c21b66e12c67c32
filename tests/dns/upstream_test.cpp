// Upstream resolvers against scripted servers on 127.0.0.x.
#include <gtest/gtest.h>

#include "dns/runtime.hpp"
#include "dns/upstream.hpp"
#include "scripted_server.hpp"

namespace sl::dns {
namespace {

using testing::AnswerA;
using testing::CaptureWriter;
using testing::Query;
using testing::ScriptedServer;

std::optional<Message> Silent(const Message&, bool) { return std::nullopt; }

struct Fixture {
  Runtime rt;
  std::shared_ptr<UpstreamClient> client = NewSocketUpstreamClient(rt);
  std::shared_ptr<UpstreamResolver> Make(const std::string& domain, std::vector<std::vector<IPAddrPort>> groups,
                                         UpstreamOptions o = {}) {
    auto r = std::make_shared<UpstreamResolver>(Context(), client, domain, o);
    for (auto& g : groups) r->AddGroup(g);
    return r;
  }
  ~Fixture() { rt.Stop(); }
};

Message Resolve(const std::shared_ptr<UpstreamResolver>& r, const Message& q, std::shared_ptr<CaptureWriter> w = nullptr) {
  if (!w) w = std::make_shared<CaptureWriter>();
  r->ServeDNS(Context(), w, q);
  auto m = w->Wait();
  EXPECT_TRUE(m.has_value());
  return m.value_or(Message{});
}

// SERVFAIL without an extended error is not final: the resolver moves on to the next server in the
// same group, and each server sees exactly one query.
TEST(Upstream, FailsOverInOrderAndAcceptsFinalExtendedErrors) {
  Fixture f;
  ScriptedServer servfail("127.0.0.2", [](const Message& q, bool) {
    Message m;
    m.SetRcode(q, rcode::ServerFailure);
    return m;
  });
  ScriptedServer good("127.0.0.3", [](const Message& q, bool) { return AnswerA(q, {"198.18.1.1"}); });
  auto r = f.Make(".", {{servfail.Addr(), good.Addr()}});
  auto w = std::make_shared<CaptureWriter>();
  auto m = Resolve(r, Query("svc.example.", type::A, 0xBEEF), w);
  EXPECT_EQ(m.hdr.rcode, rcode::Success);
  EXPECT_EQ(m.hdr.id, 0xBEEF);
  EXPECT_FALSE(m.hdr.zero);
  ASSERT_EQ(m.answer.size(), 1u);
  EXPECT_EQ(servfail.Count(), 1u);
  EXPECT_EQ(good.Count(), 1u);
  // The writer's "upstream" field names the server whose answer was accepted, not the first one
  // tried.
  EXPECT_EQ(w->Field("upstream"), good.Addr().String());
  EXPECT_EQ(w->Field("upstream_protocol"), "udp");
  // The EDNS record the resolver added is not handed to the client.
  EXPECT_EQ(m.Edns0(), nullptr);
  // Each exchange used its own ID, never the client's.
  EXPECT_NE(servfail.Queries()[0].msg.hdr.id, 0xBEEF);
  EXPECT_NE(good.Queries()[0].msg.hdr.id, 0xBEEF);
  // The query went out with an EDNS0 size of MTU - 68 and the AD bit.
  ASSERT_NE(good.Queries()[0].msg.Edns0(), nullptr);
  // The advertised UDP payload size is carried in the OPT record's class field: 1280 - 68 = 1212.
  EXPECT_EQ(good.Queries()[0].msg.Edns0()->cls, 1280 - 68);
  EXPECT_TRUE(good.Queries()[0].msg.hdr.authenticatedData);

  // SERVFAIL with "Blocked" is final.
  ScriptedServer blocked("127.0.0.4", [](const Message& q, bool) {
    Message m;
    m.SetRcode(q, rcode::ServerFailure);
    // The test's own comment names code 15 "Blocked"; a SERVFAIL carrying it stops failover, so
    // the second server is never queried and the writer reports the code by name.
    m.AddExtendedError(15, "policy");
    return m;
  });
  ScriptedServer never("127.0.0.5", [](const Message& q, bool) { return AnswerA(q, {"198.18.1.2"}); });
  auto r2 = f.Make(".", {{blocked.Addr(), never.Addr()}});
  auto w2 = std::make_shared<CaptureWriter>();
  m = Resolve(r2, Query("ads.example.", type::A), w2);
  EXPECT_EQ(m.hdr.rcode, rcode::ServerFailure);
  EXPECT_EQ(never.Count(), 0u);
  EXPECT_EQ(w2->Field("ede"), "Blocked");

  // Everything failing: SERVFAIL, health records the failure.
  auto r3 = f.Make(".", {{servfail.Addr()}});
  m = Resolve(r3, Query("x.example.", type::A));
  EXPECT_EQ(m.hdr.rcode, rcode::ServerFailure);
  auto h = r3->Health();
  ASSERT_TRUE(h.contains(servfail.Addr().String()));
  // A health entry exists for the server and its LastOk is set, even though its only reply was
  // SERVFAIL.
  EXPECT_FALSE(h[servfail.Addr().String()].LastOk.IsZero());
}

TEST(Upstream, IgnoresAnswersWithWrongIDOrQuestion) {
  Fixture f;
  // The first server answers with the wrong ID and then a wrong question;
  // both are dropped and the try times out.
  ScriptedServer liar("127.0.0.6", [](const Message& q, bool) {
    Message m = AnswerA(q, {"203.0.113.66"});
    // The answer is otherwise valid; only the ID is off by one.
    m.hdr.id = static_cast<uint16_t>(q.hdr.id + 1);
    return m;
  });
  ScriptedServer wrongQ("127.0.0.7", [](const Message& q, bool) {
    // The reply carries the matching ID but another question, so only the question check can
    // reject it.
    Message other = Query("evil.example.", type::A, q.hdr.id);
    return AnswerA(other, {"203.0.113.67"});
  });
  UpstreamOptions o;
  // A short timeout keeps both rounds quick; each must end with a timeout in health, which shows
  // the bad replies were dropped rather than rejected as errors.
  o.upstreamTimeout = std::chrono::milliseconds(300);
  for (auto* s : {&liar, &wrongQ}) {
    auto r = f.Make(".", {{s->Addr()}}, o);
    auto m = Resolve(r, Query("bank.example.", type::A));
    EXPECT_EQ(m.hdr.rcode, rcode::ServerFailure);
    EXPECT_TRUE(m.answer.empty());
    auto h = r->Health();
    EXPECT_TRUE(h[s->Addr().String()].LastErr.starts_with("timeout after ")) << h[s->Addr().String()].LastErr;
  }
}

TEST(Upstream, ThreeServerGroupSplitsItsTimeBudget) {
  Fixture f;
  ScriptedServer a("127.0.0.8", Silent);
  ScriptedServer b("127.0.0.9", Silent);
  ScriptedServer c("127.0.0.10", [](const Message& q, bool) { return AnswerA(q, {"198.18.2.2"}); });
  auto r = f.Make("corp.example.", {{a.Addr(), b.Addr(), c.Addr()}});
  auto start = SteadyClock::now();
  auto m = Resolve(r, Query("x.corp.example.", type::A));
  auto took = SteadyClock::now() - start;
  EXPECT_EQ(m.hdr.rcode, rcode::Success);
  EXPECT_EQ(c.Count(), 1u);
  // 2 s for each silent server before the third is asked.
  EXPECT_GE(took, std::chrono::milliseconds(3900));
  auto h = r->Health();
  EXPECT_TRUE(h[a.Addr().String()].LastErr.starts_with("timeout after 2")) << h[a.Addr().String()].LastErr;
  EXPECT_FALSE(h[c.Addr().String()].LastOk.IsZero());
}

TEST(Upstream, GroupsRaceAndTheLoserIsCancelledWithoutBlame) {
  Fixture f;
  ScriptedServer slow("127.0.0.11", Silent);
  ScriptedServer fast("127.0.0.12", [](const Message& q, bool) { return AnswerA(q, {"198.18.3.3"}); });
  // There are two groups of one server each, which race instead of failing over.
  auto r = f.Make("race.example.", {{slow.Addr()}, {fast.Addr()}});
  auto m = Resolve(r, Query("a.race.example.", type::A));
  // The slow server never answers: the answer can only be the fast group's.
  EXPECT_EQ(m.hdr.rcode, rcode::Success);
  ASSERT_EQ(m.answer.size(), 1u);
  // Wait for the slow group's query to have been sent and cancelled.
  for (int i = 0; i < 100 && slow.Count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto h = r->Health();
  EXPECT_FALSE(h.contains(slow.Addr().String())) << "cancellation must not count as a failure";
  EXPECT_FALSE(h[fast.Addr().String()].LastOk.IsZero());
}

TEST(Upstream, TruncatedUDPIsRetriedOverTCPAndCutForTheClient) {
  Fixture f;
  auto big = [](const Message& q) {
    Message m;
    m.SetReply(q);
    for (int i = 0; i < 30; ++i) {
      RR rr;
      rr.name = q.question[0].name;
      rr.type = type::TXT;
      rr.ttl = 60;
      // There are 30 TXT records of 100 bytes each, far above 512 bytes, so a client without EDNS0
      // can never get them all over UDP.
      rr.data = RdTXT{{std::string(100, static_cast<char>('a' + i % 26))}};
      m.answer.push_back(rr);
    }
    return m;
  };
  ScriptedServer s("127.0.0.13", [&](const Message& q, bool tcp) -> std::optional<Message> {
    Message m = big(q);
    if (!tcp) {
      // Over UDP the server keeps only 2 records and sets TC, which forces the resolver to retry
      // the same question over TCP.
      m.answer.resize(2);
      m.hdr.truncated = true;
    }
    return m;
  });
  auto r = f.Make(".", {{s.Addr()}});
  auto w = std::make_shared<CaptureWriter>();
  auto m = Resolve(r, Query("big.example.", type::TXT), w);  // client without EDNS0
  EXPECT_EQ(w->Field("upstream_protocol"), "tcp");
  EXPECT_TRUE(m.hdr.truncated);
  // The full TCP answer is cut down to fit 512 bytes for this client, with TC set and at least one
  // record kept.
  EXPECT_LE(m.Len(), 512u);
  EXPECT_GE(m.answer.size(), 1u);
  auto qs = s.Queries();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_FALSE(qs[0].tcp);
  EXPECT_TRUE(qs[1].tcp);
  // The TCP retry is a new exchange with its own ID.
  EXPECT_NE(qs[0].msg.hdr.id, qs[1].msg.hdr.id);

  // A client with a big EDNS0 buffer gets everything.
  Message q = Query("big.example.", type::TXT);
  // A 4096-byte buffer holds all 30 records, so nothing is cut.
  q.SetEdns0(4096, false);
  m = Resolve(r, q);
  EXPECT_FALSE(m.hdr.truncated);
  EXPECT_EQ(m.answer.size(), 30u);

  // A client asking over TCP is forwarded over TCP directly.
  auto wt = std::make_shared<CaptureWriter>("tcp");
  m = Resolve(r, Query("big.example.", type::TXT), wt);
  EXPECT_EQ(m.answer.size(), 30u);
  EXPECT_TRUE(s.Queries().back().tcp);
}

TEST(Upstream, IdentityAndStop) {
  Fixture f;
  // No server listens on these addresses; this test never sends a query that needs an answer.
  auto a = IPAddrPort(IPAddr::V4(127, 0, 0, 2), 53);
  auto b = IPAddrPort(IPAddr::V4(127, 0, 0, 3), 53);
  auto r1 = f.Make("example.com.", {{a, b}});
  auto r2 = f.Make("example.com.", {{a}, {b}});
  EXPECT_TRUE(r1->ID().starts_with("upstream-"));
  // An ID is "upstream-" plus 16 characters; the same domain and servers split into different
  // groups still yield a different ID.
  EXPECT_EQ(r1->ID().size(), std::string("upstream-").size() + 16);
  EXPECT_NE(r1->ID(), r2->ID());
  EXPECT_EQ(r1->String(), "Upstream [127.0.0.2:53 127.0.0.3:53]");
  r1->Stop();
  auto w = std::make_shared<CaptureWriter>();
  r1->ServeDNS(Context(), w, Query("x.example.com.", type::A));
  // After Stop, ServeDNS writes no reply within 200 ms.
  EXPECT_FALSE(w->Wait(std::chrono::milliseconds(200)).has_value());
}

}  // namespace
}  // namespace sl::dns
