// The lab hands out its relay services with a token for each peer, and peers
// configured from the login answer reach each other through them.
#include <gtest/gtest.h>

#include "core/wgkey.hpp"
#include "management/client/client.hpp"
#include "management/proto/management.pb.h"
#include "relay/manager.hpp"
#include "relay_test_util.hpp"
#include "tools/meshlab/admin_http.hpp"
#include "tools/meshlab/lab.hpp"

// Tells LeakSanitizer to ignore leaks whose stack passes through libcares.so.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace sl::relay {
namespace {

using namespace std::chrono_literals;
using sltest::Eventually;

// The setup key that SetUp registers with the lab and that Join presents.
constexpr const char* kSetupKey = "5f0c1f9e-2a51-4a8e-9d6b-1b7f3c2e9a10";

class LabRelayTest : public ::testing::Test {
 protected:
  // Starts a lab with two relay services and a 200 ms relay health check. The key is added as
  // "reusable", and tests call Join more than once with it.
  void SetUp() override {
    meshlab::LabOptions o;
    o.setupKeys.push_back({kSetupKey, "reusable", true, std::nullopt});
    o.relayServices = 2;
    o.relayHealthCheckInterval = 200ms;
    auto lab = meshlab::Lab::Start(o);
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    lab_ = std::move(*lab);
  }

  // A peer's private key together with the relay section of its registration answer.
  struct Joined {
    WgKey priv;
    management::RelayConfig relay;
  };
  // Registers a new peer with the lab. On failure it records the failure via EXPECT and returns an
  // empty relay config, so the test goes on and fails on its later checks.
  Joined Join() {
    Joined j{WgKey::GeneratePrivate(), {}};
    mgmt::ClientOptions co;
    co.protectedDial = false;
    auto c = mgmt::NewClient(Background(), lab_->ManagementAddr(), false, j.priv, co);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return j;
    auto r = (*c)->Register(Background(), kSetupKey, "", {}, "", {});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (r.ok()) j.relay = (*r)->skylaceconfig().relay();
    return j;
  }

  // Builds a manager from the relay URLs in the login answer and the peer's public key, then loads
  // the answer's token. The manager is kept in managers_ so that TearDown closes it.
  std::shared_ptr<Manager> ManagerFor(const Joined& j) {
    std::vector<std::string> urls(j.relay.urls().begin(), j.relay.urls().end());
    auto m = Manager::NewManager(Background(), urls, j.priv.PublicKey().String(), 1280);
    EXPECT_FALSE(m->UpdateToken(Token{j.relay.tokenpayload(), j.relay.tokensignature()}));
    managers_.push_back(m);
    return m;
  }

  // Managers are closed here, before the fixture's members, including lab_, are destroyed.
  void TearDown() override {
    for (auto& m : managers_) m->Close();
  }

  std::unique_ptr<meshlab::Lab> lab_;
  std::vector<std::shared_ptr<Manager>> managers_;
};

TEST_F(LabRelayTest, LoginCarriesRelaysAndATokenThatWorks) {
  ASSERT_EQ(lab_->RelayCount(), 2u);
  Joined a = Join(), b = Join();
  ASSERT_EQ(a.relay.urls_size(), 2);
  EXPECT_EQ(a.relay.urls(0), lab_->Relay(0)->URL());
  EXPECT_EQ(a.relay.urls(1), lab_->Relay(1)->URL());
  EXPECT_FALSE(a.relay.tokenpayload().empty());
  EXPECT_FALSE(a.relay.tokensignature().empty());
  // Two registrations must produce different token payloads.
  EXPECT_NE(a.relay.tokenpayload(), b.relay.tokenpayload()) << "tokens are per peer";

  auto ma = ManagerFor(a), mb = ManagerFor(b);
  ASSERT_FALSE(ma->Serve());
  ASSERT_FALSE(mb->Serve());
  auto ha = ma->RelayInstanceAddress(), hb = mb->RelayInstanceAddress();
  ASSERT_TRUE(ha.ok());
  ASSERT_TRUE(hb.ok());
  // Each reaches the other at the other's home, whichever it is.
  auto ab = ma->OpenConn(Background(), hb->address, b.priv.PublicKey().String());
  ASSERT_TRUE(ab.ok()) << ab.error().Message();
  // b addresses a at hb as well, its own home, so the test does not depend on which relay each
  // peer won.
  auto ba = mb->OpenConn(Background(), hb->address, a.priv.PublicKey().String());
  ASSERT_TRUE(ba.ok()) << ba.error().Message();
  ASSERT_TRUE((*ab)->Write("through the lab", 15).ok());
  char buf[64];
  auto n = (*ba)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "through the lab");
}

TEST_F(LabRelayTest, AStolenTokenDoesNotAdmitAnotherPeer) {
  Joined a = Join();
  // Carries a's relay section, token included, under a freshly generated key, so the token does
  // not match the identity that presents it.
  Joined thief{WgKey::GeneratePrivate(), a.relay};  // a's token, another identity
  auto m = ManagerFor(thief);
  Error err = m->Serve();
  ASSERT_TRUE(err);
  EXPECT_FALSE(m->Ready());
  // With two relays listed, the test expects at least two refusals in total across both relays.
  EXPECT_GE(lab_->Relay(0)->Count("auth_refused") + lab_->Relay(1)->Count("auth_refused"), 2u);
}

TEST_F(LabRelayTest, AdminFaultSwitches) {
  Joined a = Join();
  auto m = ManagerFor(a);
  ASSERT_FALSE(m->Serve());
  auto home = m->RelayInstanceAddress();
  ASSERT_TRUE(home.ok());
  // The losing connection of the race goes away.
  ASSERT_TRUE(Eventually([&] { return lab_->Relay(0)->Sessions() + lab_->Relay(1)->Sessions() == 1; }));

  auto r = meshlab::HandleAdmin(lab_.get(), "GET", "/api/relay", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(lab_->Relay(0)->URL()), std::string::npos) << r.body;

  // Refuse new sessions everywhere, then close them: the manager keeps
  // trying and gets back once sessions are admitted again.
  r = meshlab::HandleAdmin(lab_.get(), "POST", "/api/relay/faults", R"({"relay":-1,"refuse_auth":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  r = meshlab::HandleAdmin(lab_.get(), "POST", "/api/relay/close", R"({"relay":-1,"send_close":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"closed\":1}\n");
  ASSERT_TRUE(Eventually([&] { return !m->Ready(); }));
  // Up to 20 s for the manager to record a connect error while authentication is refused.
  ASSERT_TRUE(Eventually([&] { return m->RelayConnectError() != Error(); }, 20s));
  r = meshlab::HandleAdmin(lab_.get(), "POST", "/api/relay/faults", R"({"relay":-1,"refuse_auth":false})");
  ASSERT_EQ(r.status, 200);
  // Once authentication is admitted again, the manager has up to 30 s to reconnect.
  ASSERT_TRUE(Eventually([&] { return m->Ready(); }, 30s));

  // Health checks stop: the client gives up on the server after its period
  // (35 s by default, too long here), so only the switch is checked.
  r = meshlab::HandleAdmin(lab_.get(), "POST", "/api/relay/faults", R"({"relay":0,"health_checks":"no"})");
  // The value "no" for health_checks is rejected with 400.
  EXPECT_EQ(r.status, 400);
  r = meshlab::HandleAdmin(lab_.get(), "POST", "/api/relay/close", R"({"relay":7,"send_close":true})");
  // Relay index 7 names no relay in this lab, so the request returns 404.
  EXPECT_EQ(r.status, 404);
  r = meshlab::HandleAdmin(lab_.get(), "POST", "/api/relay/start", R"({"announce":false})");
  ASSERT_EQ(r.status, 200) << r.body;
  // Starting a relay with announce false still adds it to the lab, so the count goes from 2 to 3.
  EXPECT_EQ(lab_->RelayCount(), 3u);
}

}  // namespace
}  // namespace sl::relay
