// Duration texts as the system writes and reads them ("1m30s", "1.5s",
// "750ms", "0s"), and time values with a zero that prints as year 1.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace sl {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// "1h2m3.5s", "1.5s", "750ms", "2µs", "0s".
std::string FormatDuration(Duration d);
// Accepts what FormatDuration writes plus signs and the units ns, us, µs, ms,
// s, m, h; a bare "0" is zero.
Result<Duration> ParseDuration(std::string_view text);

// A wall-clock instant with nanoseconds. The zero value is 0001-01-01 UTC and
// means "never"; IsZero() tells it apart from real instants.
class Time {
 public:
  Time() = default;
  static Time Now();
  static Time FromUnixNanos(int64_t ns);
  static Time FromUnix(int64_t sec, int32_t nsec);
  static Time FromSystem(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t UnixSeconds() const { return sec_; }
  int32_t Nanos() const { return nsec_; }
  // Saturates for instants outside the 64-bit nanosecond range.
  int64_t UnixNanos() const;
  std::chrono::system_clock::time_point ToSystem() const;

  Time Add(Duration d) const;
  Duration Sub(const Time& other) const;  // saturating

  // RFC 3339 in local time ("Z" for a zero offset); the zero time prints as
  // 0001-01-01T00:00:00Z. With nanos, the fraction is written without
  // trailing zeros (RFC3339Nano).
  std::string RFC3339(bool nanos = false) const;
  std::string RFC3339UTC(bool nanos = false) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST", as %v prints a time.
  std::string String() const;

  static Result<Time> ParseRFC3339(std::string_view text);

  friend auto operator<=>(const Time&, const Time&) = default;
  friend bool operator==(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
};

}  // namespace sl
