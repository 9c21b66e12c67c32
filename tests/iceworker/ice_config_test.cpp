// ICE settings: timing overrides, the relay-only switch, candidate-type
// choice, credentials, the interface filter and the bounded agent close.
#include "client/internal/iceworker/ice_config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <set>

#include "client/internal/iceworker/worker_ice.hpp"
#include "core/env.hpp"

namespace sl::peer {
namespace {

using namespace std::chrono_literals;
using sice_t = ::sl::ice::CandidateType;

// Sets a variable for one scope; tests here run before any worker thread.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  // Saves the previous value at construction, so the destructor can restore it or unset a variable
  // that did not exist.
  ScopedEnv(std::string n, const std::optional<std::string>& v) : name(std::move(n)), old(env::Lookup(name)) {
    if (v) ::setenv(name.c_str(), v->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// Only a plain positive integer counts as seconds. A unit suffix, zero, a negative, empty or
// non-numeric value all fall back to the 6 s default.
TEST(ICEConfig, TimingsFollowTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    Duration want;
  } cases[] = {
      {std::nullopt, 6s}, {"9", 9s}, {"abc", 6s}, {"0", 6s}, {"-3", 6s}, {"7s", 6s}, {"", 6s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value.value_or("<unset>"));
    ScopedEnv e(ice::kEnvFailedTimeout, tc.value);
    auto t = ice::TimingsFromEnv(log::Entry());
    EXPECT_EQ(t.failedTimeout, tc.want);
    // The others keep their defaults.
    EXPECT_EQ(t.keepAlive, 4s);
    EXPECT_EQ(t.disconnectedTimeout, 6s);
    EXPECT_EQ(t.relayAcceptanceMinWait, 2s);
  }
  // Each of the other three variables is read independently of failedTimeout.
  ScopedEnv a(ice::kEnvKeepAlive, "11"), b(ice::kEnvDisconnectedTimeout, "12"), c(ice::kEnvRelayAcceptanceMinWait, "13");
  auto t = ice::TimingsFromEnv(log::Entry());
  EXPECT_EQ(t.keepAlive, 11s);
  EXPECT_EQ(t.disconnectedTimeout, 12s);
  EXPECT_EQ(t.relayAcceptanceMinWait, 13s);
}

// Only "true" in any letter case enables relay; "1", "t" and "yes" do not.
TEST(ICEConfig, ForceRelaySwitchIsCaseInsensitiveTrueOnly) {
  struct Case {
    std::optional<std::string> value;
    bool want;
  } cases[] = {{std::nullopt, false}, {"true", true}, {"TRUE", true}, {"True", true},
               {"1", false},          {"t", false},   {"yes", false}, {"", false}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value.value_or("<unset>"));
    ScopedEnv e(ice::kEnvForceRelayConn, tc.value);
    EXPECT_EQ(ice::ForceRelayFromEnv(), tc.want);
  }
}

// When both sides have a relay server, TURN candidates are dropped even under force. Otherwise
// force leaves relay alone, and without it all three types are used.
TEST(ICEConfig, CandidateTypeChoice) {
  OfferAnswer withRelay;
  withRelay.RelaySrvAddress = "rels://relay.mesh.test:443";
  OfferAnswer without;
  const std::vector<sice_t> all = {sice_t::Host, sice_t::ServerReflexive, sice_t::Relay};
  const std::vector<sice_t> noTurn = {sice_t::Host, sice_t::ServerReflexive};
  const std::vector<sice_t> relayOnly = {sice_t::Relay};
  struct Case {
    const char* name;
    bool localRelay;
    const OfferAnswer* offer;
    bool force;
    std::vector<sice_t> want;
  } cases[] = {
      {"both sides have a relay server", true, &withRelay, false, noTurn},
      {"relay servers win over forced relay", true, &withRelay, true, noTurn},
      {"only the remote has one", false, &withRelay, false, all},
      {"only we have one", true, &without, false, all},
      {"forced relay", false, &without, true, relayOnly},
      {"forced relay, remote relay only", false, &withRelay, true, relayOnly},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(CandidateTypesFor(tc.localRelay, *tc.offer, tc.force), tc.want);
  }
}

TEST(ICEConfig, CredentialsAreLettersOfTheRightLength) {
  std::set<std::string> seen;
  for (size_t n : {lenUFrag, lenPwd}) {
    for (int i = 0; i < 20; ++i) {
      auto c = GenerateICECredential(n);
      ASSERT_TRUE(c.ok());
      EXPECT_EQ(c->size(), n);
      for (char ch : *c) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) << *c;
      seen.insert(*c);
    }
  }
  // 40 distinct strings from 20 of each length means no credential repeated.
  EXPECT_EQ(seen.size(), 40u);
}

TEST(ICEConfig, CandidateEndpoints) {
  auto v4 = ::sl::ice::UnmarshalCandidate("1 1 udp 2130706431 192.0.2.1 51820 typ host");
  auto v6 = ::sl::ice::UnmarshalCandidate("1 1 udp 2130706431 fd00::1 51820 typ host");
  ASSERT_TRUE(v4.ok() && v6.ok());
  EXPECT_EQ(CandidateEndpoint(*v4), "192.0.2.1:51820");
  // IPv6 hosts are bracketed so the port is not read as part of the address.
  EXPECT_EQ(CandidateEndpoint(*v6), "[fd00::1]:51820");
}

// "lo", "lo0" and "loop" are refused though no lo prefix is passed. Names the query reports as
// WireGuard are refused, and an unknown answer (nullopt) is allowed.
TEST(ICEConfig, InterfaceFilter) {
  std::vector<std::string> asked;
  ice::WgDeviceQuery query = [&](const std::string& n) -> std::optional<bool> {
    asked.push_back(n);
    if (n == "ov0" || n == "wgx") return true;
    if (n == "noclient0") return std::nullopt;
    return false;
  };
  auto allow = ice::NewInterfaceFilter({"docker", "veth"}, query);
  struct Case {
    const char* name;
    bool want;
  } cases[] = {
      {"eth0", true},    {"lo", false},        {"lo0", false},   {"loop", false}, {"docker0", false},
      {"veth12", false}, {"ov0", false},       {"wgx", false},   {"ens3", true},  {"noclient0", true},
      {"dock", true},    {"eth0docker", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(allow(tc.name), tc.want) << tc.name;
  // Names refused by their prefix never reach the WireGuard query.
  for (const auto& n : asked) EXPECT_FALSE(n.starts_with("lo") || n.starts_with("docker") || n.starts_with("veth")) << n;
  // Without any query the prefixes still apply.
  auto plain = ice::NewInterfaceFilter({"tun"}, nullptr);
  EXPECT_TRUE(plain("eth1"));
  EXPECT_FALSE(plain("tun0"));
  // A userspace device is found by its control socket.
  auto sys = ice::SystemWgDeviceQuery("/nonexistent-uapi-dir");
  auto r = sys("definitely-not-an-interface");
  // With a control-socket directory that does not exist, the query may answer unknown or false,
  // but never true.
  EXPECT_TRUE(!r.has_value() || !*r);
}

TEST(ICEConfig, StunTurnListIsReplacedAtomically) {
  auto cfg = std::make_shared<const ice::Config>();
  auto before = cfg->StunTurn.Load();
  EXPECT_TRUE(before->empty());
  auto u = ::sl::ice::ParseURI("turn:127.0.0.1:3478?transport=udp");
  ASSERT_TRUE(u.ok());
  u->username = "user";
  u->password = "pass";
  cfg->StunTurn.Store({*u});
  auto after = cfg->StunTurn.Load();
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].password, "pass");
  // Store swaps in a new list, so a snapshot loaded earlier still sees the old one.
  EXPECT_TRUE(before->empty());  // an earlier snapshot is untouched
}

TEST(ICEConfig, CloseOfAHangingAgentIsBounded) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, finished = false;
  int calls = 0;
  // The closer blocks until release is set and increments calls, so the test sees both the hang
  // and the number of attempts.
  ice::ClosableAgent a(nullptr, log::Entry(), ice::kAgentCloseTimeout, [&] {
    std::unique_lock lk(mu);
    ++calls;
    cv.wait(lk, [&] { return release; });
    finished = true;
    cv.notify_all();
    return NewError("late close error");
  });
  const auto start = SteadyClock::now();
  // Close gives up after kAgentCloseTimeout and reports success, while the closer is still
  // running.
  EXPECT_FALSE(a.Close());  // success despite the hang
  EXPECT_GE(SteadyClock::now() - start, ice::kAgentCloseTimeout);
  EXPECT_TRUE(a.Closed());
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(finished);  // still hanging when Close returned
  }
  EXPECT_FALSE(a.Close());  // once only
  {
    std::unique_lock lk(mu);
    EXPECT_EQ(calls, 1);
    // Frees the hanging closer and waits for it, since it refers to mu, cv and the flags, which
    // die with this test.
    release = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return finished; }));
  }
}

TEST(ICEConfig, QuickCloseReturnsItsErrorAndNilAgentIsSkipped) {
  int calls = 0;
  ice::ClosableAgent a(nullptr, log::Entry(), 3s, [&] {
    ++calls;
    return NewError("close failed");
  });
  auto err = a.Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "close failed");
  // The first error is returned once; later calls report nothing and never run the closer again.
  EXPECT_FALSE(a.Close());
  EXPECT_EQ(calls, 1);
  // An agent built without a closer closes without error, every time.
  ice::ClosableAgent none(nullptr, log::Entry());
  EXPECT_FALSE(none.Close());
  EXPECT_FALSE(none.Close());
}

}  // namespace
}  // namespace sl::peer
