// A per-second budget for log lines that outside input can trigger at will
// (junk packets, floods): the first `perSecond` occurrences in each second
// pass, the rest are counted, and the next line let through reports how many
// were dropped, so a flood costs one line per second instead of one per packet.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/duration.hpp"
#include "core/log.hpp"

namespace sl {

class LogBudget {
 public:
  explicit LogBudget(uint32_t perSecond = 5) : perSecond_(perSecond) {}

  // Whether this occurrence may be logged. When it may, suppressed is the
  // number of occurrences dropped since the last one let through.
  bool Allow(uint64_t& suppressed) { return AllowAt(SteadyClock::now(), suppressed); }
  bool AllowAt(SteadyTime now, uint64_t& suppressed) {
    std::lock_guard lk(mu_);
    if (now - windowStart_ >= std::chrono::seconds(1)) {
      windowStart_ = now;
      used_ = 0;
    }
    if (used_ >= perSecond_) {
      ++dropped_;
      return false;
    }
    ++used_;
    suppressed = dropped_;
    dropped_ = 0;
    return true;
  }

 private:
  std::mutex mu_;
  const uint32_t perSecond_;
  SteadyTime windowStart_{};
  uint32_t used_ = 0;
  uint64_t dropped_ = 0;
};

namespace log {

// Logs within budget: a line that outside input can repeat at will. The
// first line let through after a throttled stretch is preceded by
// "suppressed %d similar log lines".
template <class... A>
void Limitedf(LogBudget& budget, const Entry& e, Level l, std::string_view f, const A&... args) {
  uint64_t suppressed = 0;
  if (!budget.Allow(suppressed)) return;
  if (suppressed) e.Logf(l, "suppressed %d similar log lines", suppressed);
  e.Logf(l, f, args...);
}

template <class... A>
void Limitedf(LogBudget& budget, Level l, std::string_view f, const A&... args) {
  Limitedf(budget, Entry(), l, f, args...);
}

}  // namespace log
}  // namespace sl
