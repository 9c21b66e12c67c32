/*
 * Tests the text form of Duration and the Time type. FormatDuration writes the largest unit first
 * and trims trailing fractional zeros, ParseDuration accepts an optional sign followed by
 * number-and-unit pairs, and the round-trip test ties the two together. TimeTest sets TZ to UTC
 * for each test and restores the caller's value afterwards, so Time's local formatting gives fixed
 * output.
 */
#include "core/duration.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

using namespace std::chrono;

namespace sl {
namespace {

// Below one second a single unit is chosen by size; from one second up the form is hours, minutes
// and fractional seconds, and zero minutes are kept once hours appear, as 1h0m0s shows; the int64
// extremes cover both signs at full range.
TEST(Duration, Format) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {milliseconds(750), "750ms"},
      {milliseconds(1500), "1.5s"},
      {seconds(90), "1m30s"},
      {minutes(2), "2m0s"},
      {hours(1), "1h0m0s"},
      {hours(2160), "2160h0m0s"},
      {seconds(-5), "-5s"},
      {nanoseconds(2200000), "2.2ms"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

// A bare 0 is the only number accepted without a unit; a leading dot, either sign, and both
// microsecond spellings are accepted.
TEST(Duration, Parse) {
  struct Case {
    const char* in;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"30s", seconds(30)},
      {"1m30s", seconds(90)},
      {"1.5s", milliseconds(1500)},
      {"750ms", milliseconds(750)},
      {"2h45m", minutes(165)},
      {"-1.5h", -minutes(90)},
      {"+3us", microseconds(3)},
      {"3\xC2\xB5s", microseconds(3)},
      {"1h1m1s1ms1us1ns", hours(1) + minutes(1) + seconds(1) + milliseconds(1) + microseconds(1) + nanoseconds(1)},
      {".5s", milliseconds(500)},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // Rejected: empty text, a unit with no number, a number with no unit, an unknown unit, a value
  // too large for int64 nanoseconds, and a sign inside the sequence.
  for (const char* bad : {"", "s", "10", "1x", "1.s.", "-", "9999999999h", "1m-1s"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseDuration("10").error().Message(), "time: missing unit in duration \"10\"");
}

TEST(Duration, RoundTrip) {
  // Values chosen to hit each output form: plain nanoseconds, a fractional millisecond, minutes
  // with seconds, and hours with a trailing nanosecond of precision.
  for (int64_t ns : {int64_t{1}, int64_t{999}, int64_t{1234567}, int64_t{61000000000}, int64_t{3723000000001}}) {
    auto back = ParseDuration(FormatDuration(Duration(ns)));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->count(), ns);
  }
}

class TimeTest : public ::testing::Test {
 protected:
  // tzset must follow setenv so the C library rereads TZ; hadTz_ lets TearDown tell an unset TZ
  // from an empty one.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    oldTz_ = tz ? tz : "";
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) setenv("TZ", oldTz_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string oldTz_;
  bool hadTz_ = false;
};

TEST_F(TimeTest, ZeroPrintsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(zero.RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.RFC3339(true), "0001-01-01T00:00:00Z");
  // The zero Time is year one, not the Unix epoch, so FromUnix(0, 0) is not zero.
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  EXPECT_EQ(Time::FromUnix(0, 0).RFC3339(), "1970-01-01T00:00:00Z");
}

TEST_F(TimeTest, FormatsAndParses) {
  Time t = Time::FromUnix(1714571110, 120000000);  // 2024-05-01 13:45:10.12 UTC
  EXPECT_EQ(t.RFC3339(), "2024-05-01T13:45:10Z");
  // RFC3339(true) adds fractional seconds with trailing zeros trimmed: 120000000 ns prints as .12.
  EXPECT_EQ(t.RFC3339(true), "2024-05-01T13:45:10.12Z");
  EXPECT_EQ(t.String(), "2024-05-01 13:45:10.12 +0000 UTC");
  // The +02:00 offset is folded into the same instant, so equality compares instants, not zones.
  auto p = Time::ParseRFC3339("2024-05-01T15:45:10.12+02:00");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, t);
  auto z = Time::ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(z.ok());
  EXPECT_TRUE(z->IsZero());
  EXPECT_FALSE(Time::ParseRFC3339("2024-13-01T00:00:00Z").ok());
  EXPECT_FALSE(Time::ParseRFC3339("2024-05-01 13:45:10Z").ok());
}

TEST_F(TimeTest, LocalOffset) {
  // EST5 names a zone five hours west with no daylight rule, so RFC3339 prints local time with
  // -05:00; TearDown restores TZ afterwards.
  setenv("TZ", "EST5", 1);
  tzset();
  Time t = Time::FromUnix(1714571110, 0);
  EXPECT_EQ(t.RFC3339(), "2024-05-01T08:45:10-05:00");
}

// Threads that print times at once, each the first to touch the local zone
// in a fresh process, must not race on the C library's zone set-up (seen by
// ThreadSanitizer builds).
TEST(Time, LocalFormattingFromManyThreads) {
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&ok, i] {
      // The size check only confirms that each thread got a formatted string; the test's point is
      // running the local-zone path from several threads at once.
      if (Time::FromUnix(1714571110 + i, 0).String().size() > 20) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(Time, SubSaturates) {
  Time a = Time::FromUnix(10, 0), b = Time::FromUnix(8, 500000000);
  EXPECT_EQ(a.Sub(b), milliseconds(1500));
  EXPECT_EQ(a.Add(-milliseconds(1500)), b);
  // The span from year one to this far-future time is too wide for Duration, so Sub saturates at
  // Duration::max instead of wrapping.
  EXPECT_EQ(Time::FromUnix(INT64_MAX / 2, 0).Sub(Time()), Duration::max());
}

}  // namespace
}  // namespace sl
