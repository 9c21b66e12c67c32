/*
 * Tests the Context tree: Background as a root that never ends, children made by WithCancel,
 * WithTimeout and WithDeadline, WithValue lookups, OnDone callbacks, and both blocking and Asio
 * waits. Cancellation travels only downward, from a context to everything built on it, and a
 * context keeps the first cause recorded, ErrCanceled or ErrDeadlineExceeded. The tests still call
 * each cancel function they get, even after the context is done, since a repeated cancel has no
 * effect. The thread tests check that a cancel wakes every waiter and reaches children created
 * while it runs.
 */
#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

#include "core/context_asio.hpp"

using namespace std::chrono_literals;

namespace sl {
namespace {

// Typed keys for WithValue; Value returns a pointer to the nearest value stored under the key, or
// nullptr.
const ContextKey<std::string> kName{"name"};
const ContextKey<int> kNumber{"number"};

TEST(Context, BackgroundNeverDone) {
  Context bg = Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  // WaitFor returns false when its time runs out before the context ends, here after 5 ms.
  EXPECT_FALSE(bg.WaitFor(5ms));
  bool called = false;
  bg.OnDone([&] { called = true; });
  EXPECT_FALSE(called);
}

TEST(Context, CancelReachesEveryDescendant) {
  auto [root, cancelRoot] = WithCancel(Background());
  auto [a, cancelA] = WithCancel(root);
  // The value layer sits between two cancel layers, which shows that cancellation passes through
  // WithValue contexts.
  Context av = WithValue(a, kNumber, 1);
  auto [b, cancelB] = WithCancel(av);
  auto [sibling, cancelSibling] = WithCancel(root);

  cancelA();
  EXPECT_EQ(a.Err(), ErrCanceled);
  EXPECT_EQ(av.Err(), ErrCanceled);
  EXPECT_EQ(b.Err(), ErrCanceled);
  EXPECT_FALSE(root.Err()) << "a child's cancel must not reach its parent";
  EXPECT_FALSE(sibling.Err());

  cancelRoot();
  EXPECT_EQ(sibling.Err(), ErrCanceled);
  EXPECT_EQ(ErrCanceled.Message(), "context canceled");
  cancelRoot();  // idempotent
  cancelB();
  cancelSibling();
}

// A child made from a parent that is already cancelled must be done at creation rather than wait
// for a later signal.
TEST(Context, ChildOfDoneParentIsDoneAtOnce) {
  auto [p, cancel] = WithCancel(Background());
  cancel();
  auto [c, cc] = WithCancel(p);
  EXPECT_EQ(c.Err(), ErrCanceled);
  cc();
}

TEST(Context, DeadlineExceeded) {
  auto [ctx, cancel] = WithTimeout(Background(), 30ms);
  ASSERT_TRUE(ctx.Deadline());
  EXPECT_FALSE(ctx.Err());
  // The 5 s limit only bounds the test; WaitFor returns true once the 30 ms deadline ends the
  // context.
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  EXPECT_EQ(ctx.Err().Message(), "context deadline exceeded");
  cancel();
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded) << "cancel after the deadline keeps the first cause";
}

TEST(Context, ParentDeadlineReachesChild) {
  auto [parent, cp] = WithTimeout(Background(), 30ms);
  auto [child, cc] = WithTimeout(parent, 1h);
  EXPECT_EQ(*child.Deadline(), *parent.Deadline()) << "a later child deadline is capped by the parent";
  // Wait has no time limit; the child ends through the parent's timer and reports the deadline
  // error, not a cancel.
  child.Wait();
  EXPECT_EQ(child.Err(), ErrDeadlineExceeded);
  cp();
  cc();
}

TEST(Context, PastDeadlineIsDoneImmediately) {
  // A deadline in the past ends the context during creation, with no timer wait.
  auto [ctx, cancel] = WithDeadline(Background(), SteadyClock::now() - 1s);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
}

TEST(Context, CancelBeforeDeadlineStopsTimer) {
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  cancel();
  EXPECT_EQ(ctx.Err(), ErrCanceled);
  // Sleeping past the 20 ms deadline shows that the timer did not overwrite the cancel's cause.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(ctx.Err(), ErrCanceled);
}

TEST(Context, Values) {
  Context c1 = WithValue(Background(), kName, std::string("outer"));
  auto [c2, cancel] = WithCancel(c1);
  // c3 shadows kName from c1; lookups walk from the newest layer outward, so c4 sees "inner" while
  // c2 still sees "outer".
  Context c3 = WithValue(c2, kName, std::string("inner"));
  Context c4 = WithValue(c3, kNumber, 42);
  ASSERT_NE(c4.Value(kName), nullptr);
  EXPECT_EQ(*c4.Value(kName), "inner");
  EXPECT_EQ(*c4.Value(kNumber), 42);
  EXPECT_EQ(*c2.Value(kName), "outer");
  EXPECT_EQ(c2.Value(kNumber), nullptr);
  EXPECT_EQ(Background().Value(kName), nullptr);
  cancel();
}

TEST(Context, OnDoneRunsOnceOutsideLocks) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls{0};
  // The callback reads the context: it would deadlock if run under its lock.
  ctx.OnDone([&, c = ctx] {
    EXPECT_TRUE(c.Err());
    ++calls;
  });
  // Stop returns true only when it removes a callback that has not yet run; the second Stop here,
  // and the Stop after the late callback has run, both return false.
  AfterFunc stopped = ctx.OnDone([&] { calls += 100; });
  EXPECT_TRUE(stopped.Stop());
  EXPECT_FALSE(stopped.Stop());
  cancel();
  cancel();
  // After two cancels calls is 1: the first callback ran once and the stopped one (+100) never
  // ran.
  EXPECT_EQ(calls.load(), 1);
  // Registered after the end: runs at once.
  bool late = false;
  AfterFunc r = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late);
  EXPECT_FALSE(r.Stop());
}

TEST(Context, ThreadsWaitForCancel) {
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  // Eight threads each hold a copy of ctx and block in Wait; one cancel must wake all of them.
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, c = ctx] {
      c.Wait();
      ++woke;
    });
  }
  cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 8);
}

TEST(Context, ConcurrentCancelAndChildren) {
  // Many threads creating children while the root is cancelled: every child
  // ends up cancelled and nothing races (run under TSan).
  auto [root, cancel] = WithCancel(Background());
  std::vector<std::thread> ts;
  std::atomic<int> notDone{0};
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, r = root] {
      for (int k = 0; k < 200; ++k) {
        auto [c, cc] = WithTimeout(r, 1h);
        // r.Done() is read after c is made, so if the root is done by then, c was either born done
        // or reached by the cancel; either way c must report done.
        if (r.Done() && !c.Done()) ++notDone;
        cc();
      }
    });
  }
  cancel();
  for (auto& t : ts) t.join();
  EXPECT_EQ(notDone.load(), 0);
}

TEST(Context, SleepContext) {
  auto [ctx, cancel] = WithCancel(Background());
  // SleepContext returns a nil error when the full time passes, and the context's error when the
  // context ends first.
  EXPECT_FALSE(SleepContext(ctx, 1ms));
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_EQ(SleepContext(ctx, 1h), ErrCanceled);
  t.join();
}

TEST(ContextAsio, SleepAndCancel) {
  boost::asio::io_context io;
  auto [ctx, cancel] = WithCancel(Background());
  Error first, second;
  bool waited = false;
  // The coroutine runs on io and io.run returns only when it finishes, which needs the other
  // thread's cancel to end the 1 h sleep.
  boost::asio::co_spawn(
      io,
      [&, c = ctx]() -> boost::asio::awaitable<void> {
        first = co_await AsyncSleep(c, 1ms);
        second = co_await AsyncSleep(c, 1h);
        // ctx is already cancelled at this point, so this wait must still complete for waited to
        // be set.
        co_await AsyncWaitDone(c);
        waited = true;
      },
      boost::asio::detached);
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  io.run();
  canceller.join();
  EXPECT_FALSE(first);
  EXPECT_EQ(second, ErrCanceled);
  EXPECT_TRUE(waited);
}

TEST(ContextAsio, DeadlineEndsWait) {
  boost::asio::io_context io;
  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&, c = ctx]() -> boost::asio::awaitable<void> {
        co_await AsyncWaitDone(c);
        done = true;
      },
      boost::asio::detached);
  // io.run returns only after the 20 ms deadline ends the wait, since nothing else is queued.
  io.run();
  EXPECT_TRUE(done);
  EXPECT_EQ(ctx.Err(), ErrDeadlineExceeded);
  cancel();
}

}  // namespace
}  // namespace sl
