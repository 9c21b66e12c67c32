/*
 * Exercises StunTurnProbe against a Coturn server that the fixture starts. It covers single STUN
 * probes, TURN probes over UDP and TCP, and a TURN probe with a wrong password. It then checks how
 * one probe object caches results and reports checks that are still running. URIs come from the
 * local Parse helper, which attaches credentials after parsing.
 */
#include <gtest/gtest.h>

#include "ice/coturn.hpp"
#include "relay/probe.hpp"
#include "relay_test_util.hpp"

namespace sl::relay {
namespace {

using namespace std::chrono_literals;

// Parses a STUN or TURN URI and sets the credentials on it. A parse failure is a non-fatal failure
// that yields a default URI, so the test keeps running and fails later on its own checks.
ice::URI Parse(const std::string& text, const std::string& user = "", const std::string& pass = "") {
  auto u = ice::ParseURI(text);
  EXPECT_TRUE(u.ok()) << text;
  ice::URI out = u.ok() ? *u : ice::URI{};
  out.username = user;
  out.password = pass;
  return out;
}

class RelayProbe : public ::testing::Test {
 protected:
  // error() is empty when the server started. Otherwise every test stops here, so later failures
  // are not blamed on the probe.
  void SetUp() override { ASSERT_EQ(turn_.error(), "") << turn_.error(); }
  std::string hostPort() { return turn_.addr().String(); }
  sltest::Coturn turn_;
};

TEST_F(RelayProbe, StunAndTurnAgainstARealServer) {
  auto [ctx, cancel] = WithTimeout(Background(), 6s);
  auto s = StunTurnProbe::ProbeSTUN(ctx, Parse("stun:" + hostPort()));
  ASSERT_FALSE(s.Err) << s.Err.Message();
  // rfind at position 0 tests that the mapped address starts with the loopback prefix.
  EXPECT_EQ(s.Addr.rfind("127.0.0.1:", 0), 0u) << s.Addr;
  EXPECT_EQ(s.URI, "stun:" + hostPort());

  const auto& o = turn_.options();
  auto t = StunTurnProbe::ProbeTURN(ctx, Parse("turn:" + hostPort() + "?transport=udp", o.user, o.password));
  ASSERT_FALSE(t.Err) << t.Err.Message();
  EXPECT_EQ(t.Addr.rfind("127.0.0.1:", 0), 0u) << t.Addr;
  auto tcp = StunTurnProbe::ProbeTURN(ctx, Parse("turn:" + hostPort() + "?transport=tcp", o.user, o.password));
  EXPECT_FALSE(tcp.Err) << tcp.Err.Message();

  // With no transport given, the wrong password must fail at the allocate step and must leave the
  // address empty.
  auto bad = StunTurnProbe::ProbeTURN(ctx, Parse("turn:" + hostPort(), o.user, "wrong"));
  ASSERT_TRUE(bad.Err);
  EXPECT_EQ(bad.Err.Message().rfind("allocate: ", 0), 0u) << bad.Err.Message();
  EXPECT_EQ(bad.Addr, "");
  cancel();
}

TEST_F(RelayProbe, CacheAndInProgress) {
  sltest::LogCapture logs;
  const auto& o = turn_.options();
  std::vector<ice::URI> stuns{Parse("stun:" + hostPort())};
  std::vector<ice::URI> turns{Parse("turn:" + hostPort(), o.user, o.password)};
  StunTurnProbe p;
  // The waiting call runs first, so the cache is filled before ProbeAll is expected to return the
  // same address and log the cache hit.
  auto first = p.ProbeAllWaitResult(Background(), stuns, turns);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_FALSE(first[0].Err);
  EXPECT_FALSE(first[1].Err);
  auto cached = p.ProbeAll(Background(), stuns, turns);
  ASSERT_EQ(cached.size(), 2u);
  EXPECT_EQ(cached[0].Addr, first[0].Addr);
  EXPECT_TRUE(logs.Contains("returning cached probe results"));

  // A server that never answers keeps a probe running; meanwhile every
  // server reads "in progress", and waiting gives the outcome.
  std::vector<ice::URI> silent{Parse("stun:127.0.0.1:" + std::to_string(sltest::FreeUdpPort()))};
  // shortWait is far below the timeout, so ProbeAll returns after about 100ms while the silent
  // STUN probe is still running.
  p.timeout = 2s;
  p.shortWait = 100ms;
  auto a = p.ProbeAll(Background(), silent, turns);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(Is(a[0].Err, ErrCheckInProgress));
  auto b = p.ProbeAll(Background(), silent, turns);
  ASSERT_EQ(b.size(), 2u);
  for (const auto& r : b) EXPECT_EQ(r.Err.Message(), "probe check is already in progress");
  // Waiting gives the silent server's real failure rather than the in-progress error, while the
  // TURN server still succeeds.
  auto done = p.ProbeAllWaitResult(Background(), silent, turns);
  ASSERT_EQ(done.size(), 2u);
  ASSERT_TRUE(done[0].Err);
  EXPECT_FALSE(Is(done[0].Err, ErrCheckInProgress)) << done[0].Err.Message();
  EXPECT_FALSE(done[1].Err) << done[1].Err.Message();
}

}  // namespace
}  // namespace sl::relay
