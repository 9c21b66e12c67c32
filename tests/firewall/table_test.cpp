// The trackers' flow table and the packet path's reader/writer lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "firewall/uspfilter/conntrack/table.hpp"
#include "firewall/uspfilter/conntrack/udp.hpp"
#include "firewall/uspfilter/rwlock.hpp"
#include "support/fakes.hpp"

namespace sl::firewall::conntrack {
namespace {

using fwtest::Addr;
using Table = FlowTable<ConnKey, int, ConnKeyHash>;

ConnKey Key(uint16_t sport, uint8_t last = 2) {
  return ConnKey{Addr("100.64.0.1"), IPAddr::V4(100, 64, 0, last), sport, 443};
}

TEST(FlowTable, InsertFindEraseAndGrow) {
  NodePool pool;
  Table t(16, &pool);
  const size_t buckets = t.BucketCount();
  for (uint16_t p = 1; p <= 200; ++p) {
    auto [n, added] = t.TryEmplace(Key(p));
    ASSERT_TRUE(added);
    n->value = p;
  }
  EXPECT_EQ(t.Size(), 200u);
  EXPECT_GT(t.BucketCount(), buckets) << "grew past the flows it was made for";
  EXPECT_FALSE(t.TryEmplace(Key(7)).second);
  for (uint16_t p = 1; p <= 200; ++p) {
    auto* n = t.Find(Key(p));
    ASSERT_NE(n, nullptr) << p;
    EXPECT_EQ(n->value, p);
  }
  EXPECT_EQ(t.Find(Key(201)), nullptr);
  EXPECT_EQ(t.Find(Key(1, 3)), nullptr) << "another address is another key";

  t.Erase(t.Find(Key(100)));
  EXPECT_EQ(t.Find(Key(100)), nullptr);
  t.EraseIf([](Table::Node& n) { return n.value % 2 == 0; });
  EXPECT_EQ(t.Size(), 100u);
  for (uint16_t p = 1; p <= 200; ++p) EXPECT_EQ(t.Find(Key(p)) != nullptr, p % 2 == 1) << p;
  t.Clear();
  EXPECT_EQ(t.Size(), 0u);
}

// Keys that differ only in a port (a peer's connections to one service)
// must spread over the buckets: a weak hash put them in a few long chains.
// Keys that differ only in the source port (a peer's successive
// connections) or only in the destination port (a sweep over a host's
// services) must spread over the buckets.
TEST(FlowTable, KeysDifferingInOnePortSpread) {
  for (bool source : {true, false}) {
    SCOPED_TRACE(source ? "source ports" : "destination ports");
    NodePool pool;
    // A fixed seed: how evenly a sweep spreads depends a little on the
    // (random) seed of each run.
    Table t(65536, &pool, ConnKeyHash{0x5eed5eed12345678ULL});
    std::vector<uint32_t> perBucket(t.BucketCount());
    for (uint32_t p = 0; p < 65536; ++p) {
      ConnKey k = Key(40000);
      (source ? k.srcPort : k.dstPort) = static_cast<uint16_t>(p);
      t.TryEmplace(k);
      ++perBucket[t.BucketOf(k)];
    }
    ASSERT_EQ(t.Size(), 65536u);
    // 65,536 keys in 131,072 buckets: uniform hashing uses about 39 % of
    // them, none with more than a handful of keys.
    const size_t used =
        static_cast<size_t>(std::count_if(perBucket.begin(), perBucket.end(), [](uint32_t n) { return n != 0; }));
    EXPECT_GT(used, t.BucketCount() / 3) << used << " of " << t.BucketCount() << " buckets used";
    EXPECT_LE(*std::max_element(perBucket.begin(), perBucket.end()), 8u);
  }
}

TEST(FlowTable, SampleWalksBucketsInOrderFromTheStart) {
  NodePool pool;
  Table t(64, &pool);
  for (uint16_t p = 0; p < 40; ++p) t.TryEmplace(Key(p));
  Table::Node* out[9];
  const size_t n = t.Sample(t.SampleStart(t.HashOf(Key(3))), out, 8);
  ASSERT_EQ(n, 8u);
  std::set<Table::Node*> distinct(out, out + n);
  EXPECT_EQ(distinct.size(), 8u);
  // In bucket order from the start bucket on.
  const size_t mask = t.BucketCount() - 1, start = t.SampleStart(t.HashOf(Key(3)));
  size_t last = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t b = (t.BucketOf(out[i]->key) - start) & mask;
    EXPECT_GE(b, last) << i;
    last = b;
  }
  // A table smaller than the sample gives what it has.
  Table small(4, &pool);
  small.TryEmplace(Key(1));
  small.TryEmplace(Key(2));
  EXPECT_EQ(small.Sample(0, out, 8), 2u);
}

TEST(NodePool, RecyclesNodes) {
  NodePool pool;
  void* a = pool.Allocate(48);
  void* b = pool.Allocate(48);
  EXPECT_NE(a, b);
  pool.Deallocate(a, 48);
  EXPECT_EQ(pool.Allocate(48), a) << "a freed node is the next one handed out";
  pool.Deallocate(b, 48);
}

// A full table under concurrent new flows and lookups keeps its bound and
// its counts (run under the thread sanitizer too).
TEST(FlowTable, ConcurrentNewFlowsStayWithinTheBound) {
  fwtest::ScopedEnv env("SL_CONNTRACK_UDP_MAX", "64");
  TrackerOptions o;
  o.startCleanup = false;
  UDPTracker t(o);
  std::vector<std::thread> ths;
  std::atomic<size_t> replies{0};
  for (int w = 0; w < 4; ++w) {
    ths.emplace_back([&, w] {
      for (int i = 0; i < 3000; ++i) {
        const auto port = static_cast<uint16_t>(w * 5000 + i);
        t.TrackOutbound(Addr("100.64.0.1"), Addr("100.64.0.2"), port, 53, 40);
        if (t.IsValidInbound(Addr("100.64.0.2"), Addr("100.64.0.1"), 53, port, 80)) replies.fetch_add(1);
      }
    });
  }
  for (auto& th : ths) th.join();
  EXPECT_LE(t.Len(), 64u);
  EXPECT_GT(replies.load(), 0u);
}

}  // namespace
}  // namespace sl::firewall::conntrack

namespace sl::firewall::uspfilter {
namespace {

// Writers change two values that readers must always see equal.
TEST(RWLock, WritersExcludeReaders) {
  RWLock mu;
  long a = 0, b = 0;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::shared_lock<RWLock> lk(mu);
        if (a != b) torn.fetch_add(1);
        reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        std::unique_lock<RWLock> lk(mu);
        ++a;
        ++b;
      }
    });
  }
  for (auto& th : writers) th.join();
  stop = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(a, 40000);
  EXPECT_EQ(b, 40000);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_GT(reads.load(), 0);
}

TEST(RWLock, ReadersShareAndWaitForAWriter) {
  RWLock mu;
  std::shared_lock<RWLock> r1(mu);
  std::shared_lock<RWLock> r2(mu);  // a second reader enters beside the first
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock<RWLock> lk(mu);
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written.load()) << "the writer waits for the readers inside";
  r1.unlock();
  r2.unlock();
  writer.join();
  EXPECT_TRUE(written.load());

  // A reader that meets a writer sleeps until it is done.
  std::unique_lock<RWLock> w(mu);
  std::atomic<bool> read{false};
  std::thread reader([&] {
    std::shared_lock<RWLock> lk(mu);
    read = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(read.load());
  w.unlock();
  reader.join();
  EXPECT_TRUE(read.load());
}

}  // namespace
}  // namespace sl::firewall::uspfilter
