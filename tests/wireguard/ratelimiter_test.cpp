#include "wireguard/ratelimiter.hpp"

#include <gtest/gtest.h>

namespace sl::wg {
namespace {

using namespace std::chrono_literals;

IPAddr A(const char* s) { return *IPAddr::Parse(s); }

TEST(Ratelimiter, BurstThenSteadyRatePerSource) {
  Ratelimiter r;
  SteadyTime t0{std::chrono::hours(1)};
  int allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += r.AllowAt(A("198.18.0.5"), t0);
  EXPECT_EQ(allowed, Ratelimiter::kPacketsBurstable) << "a burst at one instant";
  // Another host is not held back by the first one's flood.
  EXPECT_TRUE(r.AllowAt(A("198.18.0.6"), t0));
  // A second later the flooder has earned a second's worth again, capped at the burst.
  allowed = 0;
  for (int i = 0; i < 100; ++i) allowed += r.AllowAt(A("198.18.0.5"), t0 + 1s);
  EXPECT_EQ(allowed, Ratelimiter::kPacketsBurstable);
  // At the steady rate every packet passes.
  allowed = 0;
  for (int i = 0; i < 40; ++i) allowed += r.AllowAt(A("198.18.0.5"), t0 + 2s + i * 50ms);
  EXPECT_EQ(allowed, 40);
}

TEST(Ratelimiter, Ipv6SendersShareTheirSlash64AndOldEntriesGo) {
  Ratelimiter r;
  SteadyTime t0{std::chrono::hours(1)};
  int allowed = 0;
  for (int i = 0; i < 50; ++i) {
    allowed += r.AllowAt(*IPAddr::Parse("fd00:1:2:3::" + std::to_string(i + 1)), t0);
  }
  EXPECT_EQ(allowed, Ratelimiter::kPacketsBurstable) << "one host rotating through its /64";
  EXPECT_TRUE(r.AllowAt(A("fd00:1:2:4::1"), t0));
  EXPECT_TRUE(r.AllowAt(A("::ffff:198.18.0.9"), t0));
  EXPECT_EQ(r.Entries(), 3u);
  r.AllowAt(A("198.18.0.10"), t0 + 3s);
  EXPECT_EQ(r.Entries(), 1u) << "idle entries are collected";
}

}  // namespace
}  // namespace sl::wg
