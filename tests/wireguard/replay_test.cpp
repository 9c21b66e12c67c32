/*
 * Checks ReplayFilter::ValidateCounter. Each counter is accepted once, counters up to kWindowSize
 * below the highest accepted one still pass, and counters at the limit fail. A long random walk
 * must also agree with a set-based model.
 */
#include "wireguard/replay.hpp"

#include <gtest/gtest.h>

#include <set>

namespace sl::wg {
namespace {

// The limit is 2^13 below the largest uint64_t.
constexpr uint64_t kLimit = ~0ULL - (1ULL << 13);

TEST(Replay, AcceptsOnceInWindow) {
  ReplayFilter f;
  EXPECT_TRUE(f.ValidateCounter(0, kLimit));
  EXPECT_FALSE(f.ValidateCounter(0, kLimit));
  EXPECT_TRUE(f.ValidateCounter(2, kLimit));
  EXPECT_TRUE(f.ValidateCounter(1, kLimit)) << "reordering inside the window is fine";
  EXPECT_FALSE(f.ValidateCounter(1, kLimit));
  EXPECT_FALSE(f.ValidateCounter(kLimit, kLimit));
}

TEST(Replay, WindowEdges) {
  ReplayFilter f;
  const uint64_t top = 10000;
  ASSERT_TRUE(f.ValidateCounter(top, kLimit));
  EXPECT_TRUE(f.ValidateCounter(top - ReplayFilter::kWindowSize, kLimit)) << "the oldest counter still inside";
  EXPECT_FALSE(f.ValidateCounter(top - ReplayFilter::kWindowSize - 1, kLimit)) << "one older is outside";
  // A big jump clears the whole ring: old bits must not shadow new counters.
  ASSERT_TRUE(f.ValidateCounter(top + 100000, kLimit));
  // 64 below the new top is accepted, because the jump cleared the bits the old counters had set.
  EXPECT_TRUE(f.ValidateCounter(top + 100000 - 64, kLimit));
  EXPECT_FALSE(f.ValidateCounter(top, kLimit));
}

TEST(Replay, MatchesReferenceModel) {
  // Compare against a plain set-based model over a pseudo-random walk.
  ReplayFilter f;
  std::set<uint64_t> seen;
  uint64_t last = 0;
  uint64_t x = 12345;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    // Steps range from -2300 to +299, so most steps go backward and probe the window edge.
    int64_t delta = static_cast<int64_t>((x >> 33) % 2600) - 2300;
    uint64_t c = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(last) + delta));
    bool want;
    if (c > last || seen.empty()) {
      want = !seen.count(c);
    } else {
      // In the model, a counter at or below the top passes only if it is within kWindowSize of the
      // top and unseen.
      want = last - c <= ReplayFilter::kWindowSize && !seen.count(c);
    }
    bool got = f.ValidateCounter(c, kLimit);
    ASSERT_EQ(got, want) << "counter " << c << " last " << last;
    if (got) {
      seen.insert(c);
      last = std::max(last, c);
    }
  }
}

}  // namespace
}  // namespace sl::wg
