// Who gives WireGuard the endpoint, and when: the initiator at once, the
// responder after fallbackDelay, with every later operation winning.
#include <gtest/gtest.h>

#include "client/internal/peer/endpoint_updater.hpp"
#include "fakes.hpp"

namespace sl::peer::testing {
namespace {

using namespace std::chrono_literals;

// Peer key used both in the updater's config and for looking up the peer's state in the fake
// interface.
const std::string kPeer = KeyOf(0x42);
// Two distinct endpoints, so the ops trace shows which configuration reached WireGuard.
const IPAddrPort kEp1 = IPAddrPort::Parse("203.0.113.7:51820").value();
const IPAddrPort kEp2 = IPAddrPort::Parse("203.0.113.8:51820").value();

// clock and wg are declared after the constructor but initialised before its body runs, so both
// exist when the config and updater are built.
struct UpdaterRig {
  explicit UpdaterRig(bool initiator) {
    WgConfig c;
    c.RemoteKey = kPeer;
    c.WgInterface = wg;
    c.AllowedIps = {Prefix::Parse("100.64.0.9/32").value()};
    // The updater gets the fake clock, so its delayed update becomes a FakeClock timer that tests
    // count with Pending and fire with Advance.
    u = std::make_unique<EndpointUpdater>(log::Entry(), c, initiator, clock);
  }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeWgInterface> wg = std::make_shared<FakeWgInterface>();
  std::unique_ptr<EndpointUpdater> u;
};

using Ops = std::vector<std::string>;

TEST(EndpointUpdater, InitiatorSetsTheEndpointAtOnce) {
  UpdaterRig r(true);
  ASSERT_FALSE(r.u->ConfigureWGEndpoint(kEp1, std::nullopt));
  EXPECT_EQ(r.wg->Ops(), Ops({"update " + kEp1.String()}));
  EXPECT_EQ(r.clock->Pending(), 0u);
}

TEST(EndpointUpdater, ResponderWaitsForTheInitiatorThenSetsIt) {
  UpdaterRig r(false);
  const WgKey psk = WgKey::GeneratePrivate();
  ASSERT_FALSE(r.u->ConfigureWGEndpoint(kEp1, psk));
  EXPECT_EQ(r.wg->Ops(), Ops({"update none"}));
  EXPECT_EQ(r.wg->Peer(kPeer).psk, psk);
  // Polled rather than checked once, so the check holds whether the timer is armed before or after
  // ConfigureWGEndpoint returns.
  ASSERT_TRUE(WaitUntil([&] { return r.clock->NextIn() == 5s; }));
  // 4 s is short of the 5 s deadline, so Advance only moves time and runs nothing.
  r.clock->Advance(4s);
  EXPECT_EQ(r.wg->Ops().size(), 1u);
  // Now 5 s have passed in total, which meets the deadline, and the update runs inside this
  // Advance.
  r.clock->Advance(1s);
  ASSERT_TRUE(WaitUntil([&] { return r.wg->Ops().size() == 2; }));
  EXPECT_EQ(r.wg->Ops(), Ops({"update none", "update " + kEp1.String()}));
  EXPECT_EQ(r.wg->Peer(kPeer).endpoint, kEp1);
  EXPECT_EQ(r.wg->Peer(kPeer).psk, psk);
}

TEST(EndpointUpdater, ALaterConfigurationCancelsThePendingOne) {
  UpdaterRig r(false);
  ASSERT_FALSE(r.u->ConfigureWGEndpoint(kEp1, std::nullopt));
  ASSERT_TRUE(WaitUntil([&] { return r.clock->NextIn() == 5s; }));
  // At 3 s a second configuration arrives, so the replacement timer is due at 8 s.
  r.clock->Advance(3s);
  ASSERT_FALSE(r.u->ConfigureWGEndpoint(kEp2, std::nullopt));
  // A single pending timer, 5 s away, shows the first one (due at 5 s) was cancelled rather than
  // kept.
  ASSERT_TRUE(WaitUntil([&] { return r.clock->Pending() == 1 && r.clock->NextIn() == 5s; }));
  r.clock->Advance(5s);
  ASSERT_TRUE(WaitUntil([&] { return r.wg->Ops().size() == 3; }));
  EXPECT_EQ(r.wg->Ops(), Ops({"update none", "update none", "update " + kEp2.String()}));
}

TEST(EndpointUpdater, OtherOperationsActAtOnceAndCancelThePendingUpdate) {
  struct Case {
    const char* name;
    std::function<Error(EndpointUpdater&)> op;
    std::string trace;
  };
  const std::vector<Case> cases = {
      {"switch", [](EndpointUpdater& u) { return u.SwitchWGEndpoint(kEp2, std::nullopt); }, "update " + kEp2.String()},
      {"remove peer", [](EndpointUpdater& u) { return u.RemoveWgPeer(); }, "remove"},
      {"remove endpoint", [](EndpointUpdater& u) { return u.RemoveEndpointAddress(); }, "remove-endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterRig r(false);
    ASSERT_FALSE(r.u->ConfigureWGEndpoint(kEp1, std::nullopt));
    ASSERT_TRUE(WaitUntil([&] { return r.clock->Pending() == 1; }));
    // Each operation must reach the interface at once, not through the clock.
    ASSERT_FALSE(c.op(*r.u));
    EXPECT_EQ(r.wg->Ops(), Ops({"update none", c.trace}));
    EXPECT_EQ(r.clock->Pending(), 0u);  // the delayed update is gone
    // Well past the old 5 s deadline, so a surviving timer would add a third op.
    r.clock->Advance(10s);
    EXPECT_EQ(r.wg->Ops().size(), 2u);
  }
}

TEST(EndpointUpdater, ResponderFailureCancelsTheDelayedUpdate) {
  UpdaterRig r(false);
  r.wg->failUpdate = true;
  // The fake logs "update none" and then fails, so the error surfaces and no delayed update is
  // left behind.
  EXPECT_TRUE(r.u->ConfigureWGEndpoint(kEp1, std::nullopt));
  EXPECT_EQ(r.clock->Pending(), 0u);
  r.wg->failUpdate = false;
  r.clock->Advance(10s);
  EXPECT_EQ(r.wg->Ops(), Ops({"update none"}));
}

TEST(EndpointUpdater, DestroyingCancelsThePendingUpdate) {
  UpdaterRig r(false);
  ASSERT_FALSE(r.u->ConfigureWGEndpoint(kEp1, std::nullopt));
  r.u.reset();
  // With the updater gone, no timer remains for this Advance to run.
  r.clock->Advance(10s);
  EXPECT_EQ(r.wg->Ops(), Ops({"update none"}));
}

TEST(KeyOrder, ComparesBase64TextsNotRawBytes) {
  const std::string low = KeyOf(0x00);   // "AAAA...": raw bytes smallest
  const std::string high = KeyOf(0xFF);  // "////...": raw bytes largest
  ASSERT_LT(WgKey::Parse(low)->Bytes(), WgKey::Parse(high)->Bytes());
  EXPECT_TRUE(LocalKeySortsAfter(low, high));
  EXPECT_FALSE(LocalKeySortsAfter(high, low));
  // The order is strict: equal keys give false.
  EXPECT_FALSE(LocalKeySortsAfter(low, low));
}

}  // namespace
}  // namespace sl::peer::testing
