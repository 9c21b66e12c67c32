// The handshake watcher on a hand-driven clock: the 30 s first deadline, the
// 210 s renewal deadline, resets, and every way a check fails.
#include <gtest/gtest.h>

#include <thread>

#include "client/internal/peer/wg_watcher.hpp"
#include "fakes.hpp"

namespace sl::peer::testing {
namespace {

using namespace std::chrono_literals;

// The one peer key that every rig's watcher and fake interface use.
const std::string kPeer = KeyOf(0x42);

struct WatcherRig {
  WatcherRig() { watcher = std::make_shared<WGWatcher>(log::Entry(), wg, kPeer, nullptr, clock); }
  ~WatcherRig() { Stop(); }

  void Start() {
    // PrepareInitialHandshake runs before the watcher thread starts, and the enable time is read
    // from the fake clock at that moment. Handshakes at or before it do not count as new.
    watcher->PrepareInitialHandshake();
    auto [c, cancelFn] = WithCancel(Background());
    ctx = c;
    cancel = cancelFn;
    const Time enabled = clock->WallNow();
    // The three callbacks count disconnects, record first-handshake times and count successful
    // checks. ended is set only once EnableWgWatcher returns.
    th = std::thread([this, enabled] {
      watcher->EnableWgWatcher(
          ctx, enabled, [this] { ++disconnects; },
          [this](Time t) {
            std::lock_guard lk(mu);
            handshakes.push_back(t);
          },
          [this] { ++checks; });
      ended = true;
    });
  }
  void Stop() {
    if (cancel) cancel();
    if (th.joinable()) th.join();
  }
  // The watcher arms its timer on its own thread, so this polls until exactly one timer is pending
  // with d left.
  bool ArmedIn(Duration d) { return WaitUntil([&] { return clock->Pending() == 1 && clock->NextIn() == d; }); }
  std::vector<Time> Handshakes() {
    std::lock_guard lk(mu);
    return handshakes;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeWgInterface> wg = std::make_shared<FakeWgInterface>();
  std::shared_ptr<WGWatcher> watcher;
  Context ctx;
  CancelFunc cancel;
  std::thread th;
  std::atomic<int> disconnects{0}, checks{0};
  std::atomic<bool> ended{false};
  std::mutex mu;
  std::vector<Time> handshakes;
};

TEST(WGWatcher, NoHandshakeWithinThirtySecondsDisconnects) {
  WatcherRig r;
  // A zero Time counts as no handshake at all, so the 30 s check fails and the watcher returns.
  r.wg->SetHandshake(kPeer, Time());
  r.Start();
  ASSERT_TRUE(r.ArmedIn(30s));
  r.clock->Advance(30s);
  ASSERT_TRUE(WaitUntil([&] { return r.ended.load(); }));
  EXPECT_EQ(r.disconnects.load(), 1);
  EXPECT_EQ(r.checks.load(), 0);
  EXPECT_TRUE(r.Handshakes().empty());
}

TEST(WGWatcher, FirstHandshakeThenRenewalDeadline) {
  WatcherRig r;
  r.wg->SetHandshake(kPeer, Time());
  r.Start();
  ASSERT_TRUE(r.ArmedIn(30s));
  r.clock->Advance(10s);
  const Time hs = r.clock->WallNow();
  r.wg->SetHandshake(kPeer, hs);
  r.clock->Advance(20s);
  // Success: the next check is due 210 s after the handshake.
  ASSERT_TRUE(r.ArmedIn(190s));
  EXPECT_EQ(r.checks.load(), 1);
  ASSERT_EQ(r.Handshakes().size(), 1u);
  EXPECT_EQ(r.Handshakes()[0], hs);

  // A renewal keeps it going, without another first-handshake call.
  r.clock->Advance(100s);
  const Time hs2 = r.clock->WallNow();
  r.wg->SetHandshake(kPeer, hs2);
  r.clock->Advance(90s);
  // The renewal at 130 s puts the next check at 130 + 210 = 340 s; at 220 s that is 120 s left.
  // The handshake callback is not called again.
  ASSERT_TRUE(r.ArmedIn(120s));
  EXPECT_EQ(r.checks.load(), 2);
  EXPECT_EQ(r.Handshakes().size(), 1u);

  // No renewal: the next check fails.
  r.clock->Advance(120s);
  ASSERT_TRUE(WaitUntil([&] { return r.ended.load(); }));
  EXPECT_EQ(r.disconnects.load(), 1);
}

TEST(WGWatcher, FailingChecks) {
  struct Case {
    const char* name;
    std::function<void(WatcherRig&)> before;  // before enabling
    std::function<void(WatcherRig&)> during;  // within the first 30 s
  };
  // Each case prepares the fake before Start and changes it at 5 s. Every one must end in a
  // disconnect at 30 s with no successful check. "peer missing" sets no handshake, so the fake has
  // no entry for kPeer.
  const std::vector<Case> cases = {
      {"handshake unchanged since before enabling",
       [](WatcherRig& r) { r.wg->SetHandshake(kPeer, r.clock->WallNow().Add(-60s)); }, [](WatcherRig&) {}},
      {"handshake in the future", [](WatcherRig& r) { r.wg->SetHandshake(kPeer, Time()); },
       [](WatcherRig& r) { r.wg->SetHandshake(kPeer, r.clock->WallNow().Add(1h)); }},
      {"handshake too old", [](WatcherRig& r) { r.wg->SetHandshake(kPeer, Time()); },
       [](WatcherRig& r) { r.wg->SetHandshake(kPeer, r.clock->WallNow().Add(-300s)); }},
      {"peer missing", [](WatcherRig&) {}, [](WatcherRig&) {}},
      {"statistics unreadable", [](WatcherRig& r) { r.wg->SetHandshake(kPeer, Time()); },
       [](WatcherRig& r) { r.wg->SetStatsError(NewError("device gone")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatcherRig r;
    c.before(r);
    r.Start();
    ASSERT_TRUE(r.ArmedIn(30s));
    r.clock->Advance(5s);
    c.during(r);
    r.clock->Advance(25s);
    ASSERT_TRUE(WaitUntil([&] { return r.ended.load(); }));
    EXPECT_EQ(r.disconnects.load(), 1);
    EXPECT_EQ(r.checks.load(), 0);
  }
}

TEST(WGWatcher, ResetRestartsTheFirstDeadline) {
  WatcherRig r;
  // A handshake from before enabling: a success would not count as "first".
  const Time old = r.clock->WallNow().Add(-10s);
  r.wg->SetHandshake(kPeer, old);
  r.Start();
  ASSERT_TRUE(r.ArmedIn(30s));
  r.clock->Advance(20s);
  // Reset at 20 s re-arms a full 30 s from now, not the 10 s that remained.
  r.watcher->Reset();
  ASSERT_TRUE(r.ArmedIn(30s));  // restarted from the reset
  r.clock->Advance(10s);
  const Time hs = r.clock->WallNow();
  r.wg->SetHandshake(kPeer, hs);
  r.clock->Advance(20s);
  // The handshake at 30 s is checked at 50 s, and 30 + 210 − 50 leaves 190 s.
  ASSERT_TRUE(r.ArmedIn(190s));
  // After a reset the previous handshake counts as none, so this success is
  // reported as the first handshake.
  ASSERT_EQ(r.Handshakes().size(), 1u);
  EXPECT_EQ(r.Handshakes()[0], hs);
  EXPECT_EQ(r.disconnects.load(), 0);
}

TEST(WGWatcher, CancelStopsWithoutCallingBack) {
  WatcherRig r;
  r.wg->SetHandshake(kPeer, Time());
  r.Start();
  ASSERT_TRUE(r.ArmedIn(30s));
  // Cancelling ends EnableWgWatcher with no disconnect callback and removes its pending timer.
  r.Stop();
  EXPECT_TRUE(r.ended.load());
  EXPECT_EQ(r.disconnects.load(), 0);
  EXPECT_EQ(r.clock->Pending(), 0u);
}

}  // namespace
}  // namespace sl::peer::testing
