// The connection's concurrency pieces: a task set that never joins the
// thread waiting on it, re-armable timers, and one-slot signals.
#include <gtest/gtest.h>

#include <thread>

#include "client/internal/peer/sync.hpp"
#include "fakes.hpp"

namespace sl::peer::testing {
namespace {

using namespace std::chrono_literals;

TEST(TaskSet, WaitFromInsideATaskDoesNotWaitForItself) {
  WarmUpThreads();
  // The baseline is taken after WarmUpThreads so the final ThreadCount comparison shows every task
  // thread was joined once the set is gone.
  const size_t before = ThreadCount();
  auto tasks = std::make_shared<TaskSet>();
  std::atomic<bool> waited{false}, otherDone{false};
  SignalSlot release;
  tasks->Go("other", [&] {
    release.Wait(Background());
    otherDone = true;
  });
  tasks->Go("self", [&, tasks] {
    EXPECT_TRUE(tasks->InTask());
    release.Notify();
    // Waits for "other" only; returns although this task still runs.
    EXPECT_TRUE(tasks->Wait(10s));
    EXPECT_TRUE(otherDone.load());
    waited = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return waited.load(); }));
  EXPECT_FALSE(tasks->InTask());
  tasks.reset();
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; }));
}

TEST(TaskSet, WaitGivesUpAtItsLimit) {
  TaskSet tasks;
  SignalSlot release;
  tasks.Go("stuck", [&] { release.Wait(Background()); });
  // Wait returns false at its limit and leaves the stuck task counted in Running.
  EXPECT_FALSE(tasks.Wait(20ms));
  EXPECT_EQ(tasks.Running(), 1u);
  release.Notify();
  EXPECT_TRUE(WaitUntil([&] { return tasks.Running() == 0; }));
}

TEST(TaskSet, EndedTasksAreJoinedAsNewOnesStart) {
  WarmUpThreads();
  const size_t before = ThreadCount();
  TaskSet tasks;
  // Fifty tasks run one after another. The thread count staying within baseline + 1 shows ended
  // threads are joined as new ones start; the + 1 allows for the last one not yet joined.
  for (int i = 0; i < 50; ++i) {
    tasks.Go("short", [] {});
    ASSERT_TRUE(WaitUntil([&] { return tasks.Running() == 0; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= before + 1; }));
  EXPECT_TRUE(tasks.Wait(10s));
}

TEST(DeadlineTimer, ReArmingMakesTheEarlierArmingHarmless) {
  auto clock = std::make_shared<FakeClock>();
  auto wake = std::make_shared<Wakeup>();
  DeadlineTimer t(clock, wake);
  t.ArmAfter(5s);
  // Re-arming replaces the pending deadline, so only one timer is pending and the 5 s mark passes
  // without firing.
  t.ArmAfter(10s);
  EXPECT_EQ(clock->Pending(), 1u);
  clock->Advance(5s);
  EXPECT_FALSE(t.Fired());
  clock->Advance(5s);
  // TakeFired reports the firing and clears it, unlike Fired.
  EXPECT_TRUE(t.TakeFired());
  EXPECT_FALSE(t.Fired());
  t.ArmAfter(1s);
  t.Stop();
  clock->Advance(2s);
  EXPECT_FALSE(t.Fired());
}

TEST(SignalSlot, ABurstCollapsesIntoOneEvent) {
  SignalSlot s;
  // Three notifications collapse into one event: the first Wait consumes it, and TryTake then
  // finds nothing.
  s.Notify();
  s.Notify();
  s.Notify();
  EXPECT_TRUE(s.Wait(Background()));
  EXPECT_FALSE(s.TryTake());
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, c = cancel] {
    std::this_thread::yield();
    c();
  });
  EXPECT_FALSE(s.Wait(ctx));
  t.join();
}

TEST(FakeClockSleep, SleepEndsAtTheDeadlineOrWithItsContext) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> result{-1};
  std::thread t([&] { result = clock->Sleep(Background(), 5s) ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([&] { return clock->Pending() == 1; }));
  clock->Advance(5s);
  t.join();
  EXPECT_EQ(result.load(), 1);

  auto [ctx, cancel] = WithCancel(Background());
  std::thread t2([&, ctx = ctx] { result = clock->Sleep(ctx, 5s) ? 1 : 0; });
  ASSERT_TRUE(WaitUntil([&] { return clock->Pending() == 1; }));
  cancel();
  t2.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(clock->Pending(), 0u);
}

}  // namespace
}  // namespace sl::peer::testing
