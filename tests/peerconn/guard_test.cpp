// The reconnect guard on a hand-driven clock: the back-off schedule, the
// switch to hourly ICE retries, and every event that resets it.
#include <gtest/gtest.h>

#include <thread>

#include "client/internal/peer/guard.hpp"
#include "fakes.hpp"

namespace sl::peer::testing {
namespace {

using namespace std::chrono_literals;
using guard::ConnStatus;

class FakeNetWatcher final : public NetWatcher {
 public:
  bool IsOnline() override { return online; }
  uint64_t OnChanged(std::function<void()> fn) override {
    std::lock_guard lk(mu);
    fns[++next] = std::move(fn);
    return next;
  }
  void RemoveOnChanged(uint64_t id) override {
    std::lock_guard lk(mu);
    fns.erase(id);
  }
  void Fire() {
    std::vector<std::function<void()>> call;
    {
      std::lock_guard lk(mu);
      for (auto& [id, f] : fns) call.push_back(f);
    }
    for (auto& f : call) f();
  }
  size_t Subscribers() {
    std::lock_guard lk(mu);
    return fns.size();
  }
  std::atomic<bool> online{true};
  std::mutex mu;
  std::map<uint64_t, std::function<void()>> fns;
  uint64_t next = 0;
};

// A guard running on its own thread with a fake clock and no jitter (the
// random draw sits in the middle of the range, so each wait is the interval).
struct GuardRig {
  explicit GuardRig(Duration timeout = 20s, std::shared_ptr<FakeNetWatcher> net = nullptr,
                    ConnStatus initial = ConnStatus::Disconnected)
      : net(std::move(net)), status(initial) {
    sr = std::make_shared<guard::SRWatcher>(SignalReconnectNotifier(signal), relay, nullptr, clock);
    sr->Start(true);
    g = std::make_shared<guard::Guard>(
        log::Entry(), [this] { return status.load(); }, timeout, sr, this->net, clock, [] { return 0.5; });
    auto [c, cancelFn] = WithCancel(Background());
    ctx = c;
    cancel = cancelFn;
    th = std::thread([this] { g->Start(ctx, [this] { ++calls; }); });
  }
  ~GuardRig() {
    cancel();
    th.join();
  }
  // The guard is waiting with its ticker armed to fire in d.
  bool ArmedIn(Duration d) {
    return WaitUntil([&] { return clock->Pending() == 1 && clock->NextIn() == d; });
  }
  bool CallsAre(int n) { return WaitUntil([&] { return calls.load() == n; }); }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeSignalClient> signal = std::make_shared<FakeSignalClient>();
  std::shared_ptr<FakeRelayManager> relay = std::make_shared<FakeRelayManager>();
  std::shared_ptr<FakeNetWatcher> net;
  std::shared_ptr<guard::SRWatcher> sr;
  std::shared_ptr<guard::Guard> g;
  std::atomic<ConnStatus> status{ConnStatus::Disconnected};
  std::atomic<int> calls{0};
  Context ctx;
  CancelFunc cancel;
  std::thread th;
};

TEST(Guard, DisconnectedPeerGetsAnOfferOnEveryBackOffTick) {
  GuardRig r(20s);
  // The first tick comes at once, then 3 s, 6 s, 12 s, capped at the timeout.
  ASSERT_TRUE(r.CallsAre(1));
  const std::vector<Duration> waits = {3s, 6s, 12s, 20s, 20s};
  int want = 1;
  for (Duration w : waits) {
    ASSERT_TRUE(r.ArmedIn(w)) << "expected the next tick in " << FormatDuration(w);
    r.clock->Advance(w);
    ASSERT_TRUE(r.CallsAre(++want));
  }
}

TEST(Guard, BackOffWaitsStayWithinTenPercent) {
  // With a real random draw every wait lies within 10 % of its interval.
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> calls{0};
  guard::Guard g(log::Entry(), [] { return ConnStatus::Disconnected; }, 20s, nullptr, nullptr, clock);
  auto [ctx, cancel] = WithCancel(Background());
  std::thread th([&, ctx = ctx] { g.Start(ctx, [&] { ++calls; }); });
  ASSERT_TRUE(WaitUntil([&] { return calls == 1 && clock->Pending() == 1; }));
  for (Duration base : {3s, 6s, 12s}) {
    auto in = clock->NextIn();
    ASSERT_TRUE(in);
    EXPECT_GE(*in, base * 9 / 10);
    EXPECT_LE(*in, base * 11 / 10);
    const int before = calls;
    clock->Advance(*in);
    ASSERT_TRUE(WaitUntil([&] { return calls == before + 1 && clock->Pending() == 1 && clock->NextIn() != Duration::zero(); }));
  }
  cancel();
  th.join();
}

TEST(Guard, ConnectedPeerGetsNoOffers) {
  GuardRig r(20s, nullptr, ConnStatus::Connected);
  ASSERT_TRUE(r.ArmedIn(3s));
  r.clock->Advance(3s);
  ASSERT_TRUE(r.ArmedIn(6s));
  EXPECT_EQ(r.calls.load(), 0);
}

TEST(Guard, RelayOnlyPeerGetsThreeICERetriesThenHourly) {
  GuardRig r(20s, nullptr, ConnStatus::PartiallyConnected);
  ASSERT_TRUE(r.CallsAre(1));
  ASSERT_TRUE(r.ArmedIn(3s));
  r.clock->Advance(3s);
  ASSERT_TRUE(r.CallsAre(2));
  ASSERT_TRUE(r.ArmedIn(6s));
  r.clock->Advance(6s);
  ASSERT_TRUE(r.CallsAre(3));
  ASSERT_TRUE(r.ArmedIn(12s));
  // The fourth partial tick sends nothing and switches to the hourly ticker.
  r.clock->Advance(12s);
  ASSERT_TRUE(r.ArmedIn(1h));
  EXPECT_EQ(r.calls.load(), 3);
  r.clock->Advance(1h);
  ASSERT_TRUE(r.CallsAre(4));
  ASSERT_TRUE(r.ArmedIn(1h));

  // A signal reconnect returns the guard to the fast back-off, 800 ms first,
  // with a fresh retry budget.
  r.signal->FireReconnected();
  ASSERT_TRUE(r.ArmedIn(800ms));
  EXPECT_EQ(r.calls.load(), 4);
  r.clock->Advance(800ms);
  ASSERT_TRUE(r.CallsAre(5));
  ASSERT_TRUE(r.ArmedIn(1600ms));
}

TEST(Guard, ReconnectNeedsBothSignalAndRelayReady) {
  GuardRig r(20s, nullptr, ConnStatus::Connected);
  ASSERT_TRUE(r.ArmedIn(3s));
  r.relay->ready = false;
  r.signal->FireReconnected();
  r.relay->FireReconnected();
  // Nothing was reset: the pending tick is still the 3 s one.
  EXPECT_EQ(r.sr->ListenerCount(), 1u);
  EXPECT_EQ(r.clock->NextIn(), 3s);
  r.relay->ready = true;
  r.relay->FireReconnected();
  ASSERT_TRUE(r.ArmedIn(800ms));
}

TEST(Guard, TransportLossResetsTheBackOff) {
  for (bool relayLoss : {false, true}) {
    SCOPED_TRACE(relayLoss ? "relay" : "ice");
    GuardRig r(20s, nullptr, ConnStatus::Connected);
    ASSERT_TRUE(r.ArmedIn(3s));
    r.clock->Advance(3s);
    ASSERT_TRUE(r.ArmedIn(6s));
    if (relayLoss) {
      r.g->SetRelayedConnDisconnected();
    } else {
      r.g->SetICEConnDisconnected();
    }
    ASSERT_TRUE(r.ArmedIn(800ms));
  }
}

TEST(Guard, OfflineNetworkPausesOffersAndComingBackResets) {
  auto net = std::make_shared<FakeNetWatcher>();
  net->online = false;
  GuardRig r(20s, net);
  ASSERT_TRUE(r.ArmedIn(3s));
  EXPECT_EQ(r.calls.load(), 0);  // the immediate tick found the network offline
  r.clock->Advance(3s);
  ASSERT_TRUE(r.ArmedIn(6s));
  EXPECT_EQ(r.calls.load(), 0);
  // A change while still offline changes nothing.
  net->Fire();
  EXPECT_FALSE(WaitUntil([&] { return r.clock->NextIn() != 6s; }, 50ms));
  net->online = true;
  net->Fire();
  ASSERT_TRUE(r.ArmedIn(800ms));
  r.clock->Advance(800ms);
  ASSERT_TRUE(r.CallsAre(1));
}

TEST(Guard, StopsWithItsContextAndUnregisters) {
  auto net = std::make_shared<FakeNetWatcher>();
  auto r = std::make_unique<GuardRig>(20s, net);
  ASSERT_TRUE(r->ArmedIn(3s));
  EXPECT_EQ(r->sr->ListenerCount(), 1u);
  EXPECT_EQ(net->Subscribers(), 1u);
  auto sr = r->sr;
  auto clock = r->clock;
  r.reset();  // cancels and joins
  EXPECT_EQ(sr->ListenerCount(), 0u);
  EXPECT_EQ(net->Subscribers(), 0u);
  EXPECT_EQ(clock->Pending(), 0u);
}

TEST(ICEMonitor, ChangesAreNewOrMissingAddressesOnly) {
  std::mutex mu;
  std::vector<std::string> addrs = {"198.18.0.2", "203.0.113.9"};
  guard::ICEMonitor m(
      [&](const Context&) -> Result<std::vector<std::string>> {
        std::lock_guard lk(mu);
        return addrs;
      },
      300s);
  Context bg;
  ASSERT_TRUE(*m.CheckChanges(bg));  // the first check fills the list
  EXPECT_FALSE(*m.CheckChanges(bg));
  {
    std::lock_guard lk(mu);
    addrs = {"203.0.113.9", "198.18.0.2"};  // same set, other order
  }
  EXPECT_FALSE(*m.CheckChanges(bg));
  {
    std::lock_guard lk(mu);
    addrs.push_back("198.18.0.3");
  }
  EXPECT_TRUE(*m.CheckChanges(bg));
  EXPECT_FALSE(*m.CheckChanges(bg));
}

TEST(ICEMonitor, PeriodicChecksWakeGuardsOnlyWhenSignalIsReady) {
  auto clock = std::make_shared<FakeClock>();
  auto signal = std::make_shared<FakeSignalClient>();
  std::atomic<int> round{0};
  auto sr = std::make_shared<guard::SRWatcher>(
      SignalReconnectNotifier(signal), nullptr,
      [&](const Context&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"198.18.0." + std::to_string(2 + round.load())};
      },
      clock);
  auto l = sr->NewListener();
  sr->Start(false);
  // Initial check, then the monitor sleeps one period (300 s by default).
  ASSERT_TRUE(WaitUntil([&] { return clock->NextIn() == 300s; }));
  round = 1;
  signal->ready = false;
  clock->Advance(300s);
  ASSERT_TRUE(WaitUntil([&] { return clock->NextIn() == 300s; }));
  EXPECT_FALSE(l->TryTake());
  round = 2;
  signal->ready = true;
  clock->Advance(300s);
  ASSERT_TRUE(WaitUntil([&] { return l->IsSet(); }));
  sr->Close();
}

TEST(ICEMonitor, PeriodFromEnvironment) {
  setenv("SL_ICE_MONITOR_PERIOD", "42", 1);
  EXPECT_EQ(guard::CandidatesMonitorPeriod(), 42s);
  for (const char* bad : {"0", "-5", "1m", "abc", ""}) {
    setenv("SL_ICE_MONITOR_PERIOD", bad, 1);
    EXPECT_EQ(guard::CandidatesMonitorPeriod(), 300s) << bad;
  }
  unsetenv("SL_ICE_MONITOR_PERIOD");
  EXPECT_EQ(guard::CandidatesMonitorPeriod(), 300s);
}

}  // namespace
}  // namespace sl::peer::testing
