/*
 * Tests ExponentialBackOff and RetryWithBackOff, using a fake clock and a fixed random source so
 * that each wait can be checked exactly. The expected numbers show the order of the settings
 * fields: initial interval, randomisation factor, multiplier, maximum interval and maximum elapsed
 * time. In these tests a zero maximum elapsed time never stops the sequence. NextBackOff returns
 * an empty optional once the next wait would pass the elapsed limit, and Reset starts both the
 * interval and the elapsed clock over.
 */
#include "core/backoff.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono;

namespace sl {
namespace {

// Clock whose time moves only when a test adds to now; fn captures this, so the FakeClock must
// outlive any back-off built from it.
struct FakeClock {
  SteadyTime now{};
  ExponentialBackOff::Clock fn() {
    return [this] { return now; };
  }
};

TEST(BackOff, WaitsStayWithinRandomisedInterval) {
  FakeClock clock;
  double r = 0;
  BackOffSettings s{seconds(1), 0.5, 2.0, seconds(10), Duration(0)};
  ExponentialBackOff lo(s, clock.fn(), [&] { return r; });
  // r = 0 gives the low edge: interval * (1 - 0.5).
  EXPECT_EQ(*lo.NextBackOff(), milliseconds(500));
  // The interval doubles after each call and is randomised first: 1 s*0.5=500 ms, 2 s*0.5=1000 ms,
  // 4 s*0.5=2000 ms, 8 s*0.5=4000 ms, then 16 s is capped at 10 s, so every later wait is 10
  // s*0.5=5000 ms.
  EXPECT_EQ(*lo.NextBackOff(), milliseconds(1000));
  EXPECT_EQ(*lo.NextBackOff(), milliseconds(2000));
  EXPECT_EQ(*lo.NextBackOff(), milliseconds(4000));
  EXPECT_EQ(*lo.NextBackOff(), milliseconds(5000)) << "interval capped at the maximum";
  EXPECT_EQ(*lo.NextBackOff(), milliseconds(5000));

  // An r just below 1 gives the high edge, 1 s*1.5=1500 ms; the lambda reads r by reference, so
  // the new value reaches the second back-off.
  r = 0.999999999;
  ExponentialBackOff hi(s, clock.fn(), [&] { return r; });
  Duration first = *hi.NextBackOff();
  EXPECT_LE(first, milliseconds(1500));
  EXPECT_GT(first, milliseconds(1499));
}

// Uses the default clock and random source, so only bounds are checked: each wait lies within
// interval*(1±0.5), with the interval growing by 1.7 up to 15 s as the local copy tracks; 1e-9
// absorbs rounding from the seconds conversion.
TEST(BackOff, RealRandomnessWithinBounds) {
  BackOffSettings s{seconds(1), 0.5, 1.7, seconds(15), Duration(0)};
  ExponentialBackOff b(s);
  double interval = 1.0;
  for (int i = 0; i < 200; ++i) {
    double got = duration<double>(*b.NextBackOff()).count();
    EXPECT_GE(got, interval * 0.5 - 1e-9);
    EXPECT_LE(got, interval * 1.5 + 1e-9);
    interval = std::min(interval * 1.7, 15.0);
  }
}

TEST(BackOff, StopsAfterMaxElapsed) {
  FakeClock clock;
  BackOffSettings s{seconds(1), 0, 2.0, seconds(60), seconds(10)};
  // A randomisation factor of 0 makes every wait the bare interval, whatever the random source
  // returns.
  ExponentialBackOff b(s, clock.fn(), [] { return 0.5; });
  EXPECT_EQ(*b.NextBackOff(), seconds(1));
  clock.now += seconds(8);
  // 8 s elapsed + 2 s next = 10 s: still allowed.
  EXPECT_EQ(*b.NextBackOff(), seconds(2));
  clock.now += seconds(1);
  EXPECT_FALSE(b.NextBackOff()) << "9 s + 4 s passes the 10 s limit";
  b.Reset();
  EXPECT_EQ(*b.NextBackOff(), seconds(1)) << "reset restarts interval and clock";
}

TEST(BackOff, RetryStopsOnSuccessAndOnContext) {
  // Multiplier 1.0 keeps every wait at 1 ms; the notify callback runs once per failed attempt, so
  // three calls give two waits.
  BackOffSettings s{milliseconds(1), 0, 1.0, milliseconds(1), Duration(0)};
  ExponentialBackOff b(s);
  int calls = 0;
  std::vector<Duration> waits;
  Error err = RetryWithBackOff(
      Background(), b,
      [&] { return ++calls < 3 ? NewError("not yet") : Error(); },
      [&](const Error&, Duration d) { waits.push_back(d); });
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(waits.size(), 2u);

  // The back-off b is reused here; the op always fails, so only the cancel from the other thread
  // ends the loop, and RetryWithBackOff returns the context's error.
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(milliseconds(20));
    c();
  });
  err = RetryWithBackOff(ctx, b, [] { return NewError("never"); });
  t.join();
  EXPECT_EQ(err, ErrCanceled);

  // A 5 ms elapsed limit makes the back-off give up without any cancel.
  ExponentialBackOff limited({milliseconds(1), 0, 1.0, milliseconds(1), milliseconds(5)});
  Error last = NewError("always");
  err = RetryWithBackOff(Background(), limited, [&] { return last; });
  EXPECT_EQ(err, last) << "the op's last error comes back when the back-off gives up";
}

}  // namespace
}  // namespace sl
