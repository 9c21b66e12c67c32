#include "core/queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>

using namespace std::chrono_literals;

namespace sl {
namespace {

TEST(LatestSlot, NewestWins) {
  LatestSlot<int> slot;
  EXPECT_FALSE(slot.TryTake());
  slot.Put(1);
  slot.Put(2);
  slot.Put(3);
  EXPECT_EQ(slot.TryTake(), 3);
  EXPECT_FALSE(slot.TryTake());
}

TEST(LatestSlot, TakeWaitsAndHonoursContext) {
  LatestSlot<std::string> slot;
  std::thread producer([&] {
    std::this_thread::sleep_for(10ms);
    slot.Put("hello");
  });
  EXPECT_EQ(slot.Take(Background()), "hello");
  producer.join();

  auto [ctx, cancel] = WithTimeout(Background(), 20ms);
  EXPECT_FALSE(slot.Take(ctx));
  cancel();

  slot.Close();
  EXPECT_FALSE(slot.Put("late"));
  EXPECT_FALSE(slot.Take(Background())) << "a closed empty slot does not block";
}

TEST(LatestSlot, ProducerNeverBlocks) {
  LatestSlot<int> slot;
  for (int i = 0; i < 100000; ++i) slot.Put(i);
  EXPECT_EQ(slot.TryTake(), 99999);
}

TEST(BoundedQueue, DropsWhenFull) {
  BoundedQueue<int> q(3);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_TRUE(q.TryPush(3));
  EXPECT_FALSE(q.TryPush(4));
  EXPECT_EQ(q.Dropped(), 1u);
  EXPECT_EQ(q.Size(), 3u);
  EXPECT_EQ(q.Pop(Background()), 1);
  EXPECT_EQ(q.Pop(Background()), 2);
  EXPECT_TRUE(q.TryPush(5));
  EXPECT_EQ(q.TryPop(), 3);
  EXPECT_EQ(q.TryPop(), 5);
  EXPECT_FALSE(q.TryPop());
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<int> q(4);
  q.TryPush(7);
  q.Close();
  EXPECT_FALSE(q.TryPush(8));
  EXPECT_EQ(q.Pop(Background()), 7);
  EXPECT_FALSE(q.Pop(Background()));
}

TEST(BoundedQueue, ConcurrentProducersConsumer) {
  BoundedQueue<int> q(64);
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> accepted{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) accepted += q.TryPush(i) ? 1 : 0;
    });
  }
  int received = 0;
  std::thread consumer([&, c = ctx] {
    while (q.Pop(c)) ++received;
  });
  for (auto& t : producers) t.join();
  // Wait for the consumer to drain what was accepted, then stop it.
  while (q.Size() > 0) std::this_thread::sleep_for(1ms);
  q.Close();
  consumer.join();
  cancel();
  EXPECT_EQ(received, accepted.load());
  EXPECT_EQ(static_cast<uint64_t>(accepted.load()) + q.Dropped(), 8000u);
}

// A cancel runs the context's callbacks after it has marked the context
// done, so a waiter can see "done" while its wake-up call is still pending on
// the cancelling thread. The wait must not return (and let its owner free
// the queue) before that call has finished with the queue.
template <class Q>
void CheckWaitOutlivesWakeUp(std::function<bool(Q&, const Context&)> wait, std::function<void(Q&)> feed) {
  auto [ctx, cancel] = WithCancel(Background());
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> blocking;
  // Registered before the waiter's wake-up, so it runs first and holds it
  // back.
  ctx.OnDone([&blocking, released] {
    blocking.set_value();
    released.wait();
  });
  auto q = std::make_unique<Q>();
  std::atomic<bool> returned{false};
  std::thread waiter([&, c = ctx] {
    (void)wait(*q, c);
    returned = true;
  });
  // Give the waiter time to register; if it has not, its registration finds
  // the context done and the check below passes trivially.
  std::this_thread::sleep_for(20ms);
  std::thread canceller([&, cancel = cancel] { cancel(); });
  blocking.get_future().wait();
  feed(*q);  // wakes the waiter while its wake-up call is held back
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned) << "the wait returned while its wake-up call was still pending";
  release.set_value();
  waiter.join();
  canceller.join();
  EXPECT_TRUE(returned);
  q.reset();
}

TEST(LatestSlot, TakeOutlivesPendingWakeUp) {
  CheckWaitOutlivesWakeUp<LatestSlot<int>>([](LatestSlot<int>& s, const Context& c) { return s.Take(c).has_value(); },
                                           [](LatestSlot<int>& s) { s.Put(1); });
}

struct Queue8 : BoundedQueue<int> {
  Queue8() : BoundedQueue<int>(8) {}
};

TEST(BoundedQueue, PopOutlivesPendingWakeUp) {
  CheckWaitOutlivesWakeUp<Queue8>([](Queue8& q, const Context& c) { return q.Pop(c).has_value(); },
                                  [](Queue8& q) { q.TryPush(1); });
}

}  // namespace
}  // namespace sl
