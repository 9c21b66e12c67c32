// Exponential back-off with randomisation. Each wait is drawn uniformly from
// interval * (1 ± randomization factor); the interval then grows by the
// multiplier up to the maximum. Stops (nullopt) once the elapsed time plus
// the next wait would pass the maximum elapsed time (0 = never stops).
#pragma once

#include <functional>
#include <optional>

#include "core/context.hpp"
#include "core/duration.hpp"

namespace sl {

struct BackOffSettings {
  Duration initialInterval = std::chrono::milliseconds(500);
  double randomizationFactor = 0.5;
  double multiplier = 1.5;
  Duration maxInterval = std::chrono::seconds(60);
  Duration maxElapsedTime = std::chrono::minutes(15);
};

class ExponentialBackOff {
 public:
  using Clock = std::function<SteadyTime()>;
  using Rand = std::function<double()>;  // uniform in [0, 1)

  explicit ExponentialBackOff(BackOffSettings s, Clock clock = nullptr, Rand rand = nullptr);

  void Reset();
  std::optional<Duration> NextBackOff();
  Duration ElapsedTime() const;
  Duration CurrentInterval() const { return current_; }
  const BackOffSettings& settings() const { return s_; }

 private:
  BackOffSettings s_;
  Clock clock_;
  Rand rand_;
  Duration current_;
  SteadyTime start_;
};

// Runs op until it succeeds, the back-off stops or ctx ends. notify (if set)
// hears each failure and the wait before the next try. Returns op's last
// error, or ctx's error when it ended first.
Error RetryWithBackOff(const Context& ctx, ExponentialBackOff& b, const std::function<Error()>& op,
                       const std::function<void(const Error&, Duration)>& notify = nullptr);

}  // namespace sl
