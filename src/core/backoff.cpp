/*
 * Implements the randomised exponential back-off and a retry loop on top of it. The constructor
 * fills in a steady clock and a random source when none are given. NextBackOff draws a wait around
 * the current interval, grows that interval for the next call, and gives up once elapsed time plus
 * the wait would exceed the limit. RetryWithBackOff resets the back-off, then alternates tries and
 * waits.
 */
#include "core/backoff.hpp"

#include <cmath>

#include "core/random.hpp"

namespace sl {

ExponentialBackOff::ExponentialBackOff(BackOffSettings s, Clock clock, Rand rand)
    : s_(s), clock_(std::move(clock)), rand_(std::move(rand)) {
  if (!clock_) clock_ = [] { return SteadyClock::now(); };
  if (!rand_) rand_ = [] { return RandomDouble(); };
  Reset();
}

void ExponentialBackOff::Reset() {
  current_ = s_.initialInterval;
  start_ = clock_();
}

Duration ExponentialBackOff::ElapsedTime() const { return clock_() - start_; }

std::optional<Duration> ExponentialBackOff::NextBackOff() {
  const Duration elapsed = ElapsedTime();
  const double interval = static_cast<double>(current_.count());
  const double delta = s_.randomizationFactor * interval;
  const double lo = interval - delta;
  const double hi = interval + delta;
  double r = rand_();
  if (r < 0) r = 0;
  // Clamping keeps the draw inside [lo, hi); with a 500ms interval and factor 0.5 that is 250ms to
  // 750ms.
  if (r >= 1) r = std::nextafter(1.0, 0.0);
  const Duration next(static_cast<int64_t>(lo + r * (hi - lo)));

  // Grow the interval, capped, without overflowing.
  if (static_cast<double>(current_.count()) >= static_cast<double>(s_.maxInterval.count()) / s_.multiplier) {
    current_ = s_.maxInterval;
  } else {
    current_ = Duration(static_cast<int64_t>(static_cast<double>(current_.count()) * s_.multiplier));
  }
  if (s_.maxElapsedTime.count() != 0 && elapsed + next > s_.maxElapsedTime) return std::nullopt;
  return next;
}

Error RetryWithBackOff(const Context& ctx, ExponentialBackOff& b, const std::function<Error()>& op,
                       const std::function<void(const Error&, Duration)>& notify) {
  // Resetting makes the elapsed-time limit count from this call.
  b.Reset();
  for (;;) {
    if (auto err = ctx.Err()) return err;
    Error err = op();
    if (!err) return Error();
    auto wait = b.NextBackOff();
    if (!wait) return err;
    if (notify) notify(err, *wait);
    // True means ctx ended during the wait, so its error is returned instead of retrying.
    if (ctx.WaitFor(*wait)) return ctx.Err();
  }
}

}  // namespace sl
