/*
 * Schedules one warning per lead time before a login session expires. SetExpiresAt stores the
 * expiry, bumps a generation counter and cancels the previous expiry's timers; Arm then starts one
 * timeout per lead time still ahead. Both the timers and the immediate warning go through
 * State::Fire, which drops the call once the generation has moved on or the watcher has closed.
 * Timer callbacks hold the State only through a weak pointer, so a timer that outlives the watcher
 * does nothing.
 */
#include "client/internal/session_watcher.hpp"

#include <algorithm>
#include <optional>

#include "client/status/status.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::internal {

struct SessionWatcher::State {
  std::vector<Duration> leads;  // longest first
  Warn warn;
  std::mutex mu;
  bool closed = false;
  Time expiresAt;
  uint64_t generation = 0;
  std::vector<CancelFunc> timers;

  // Warns unless the expiry changed or the watcher closed meanwhile.
  void Fire(uint64_t gen, Duration lead, Time t) {
    {
      std::lock_guard lk(mu);
      // The generation check turns a timer armed for an older expiry into a no-op. The lock is
      // released before warn runs, so the callback may call SetExpiresAt or Close without
      // deadlocking on the non-recursive mutex.
      if (closed || generation != gen) return;
    }
    warn(lead, t);
  }
};

SessionWatcher::SessionWatcher(std::vector<Duration> leads, Warn warn) : st_(std::make_shared<State>()) {
  // Sorting longest first lets Arm keep overwriting its passed lead, so the last one kept is the
  // shortest that has already passed.
  std::sort(leads.begin(), leads.end(), std::greater<>());
  st_->leads = std::move(leads);
  st_->warn = std::move(warn);
}

SessionWatcher::~SessionWatcher() { Close(); }

void SessionWatcher::SetExpiresAt(Time t) {
  std::vector<CancelFunc> old;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed || t == st_->expiresAt) return;
    st_->expiresAt = t;
    st_->generation++;
    // The old timers are taken out under the lock and cancelled after it. The generation has
    // already been bumped, so any of them that still fires is dropped by Fire.
    old.swap(st_->timers);
  }
  for (auto& c : old) c();
  if (!t.IsZero()) Arm(st_, t);
}

void SessionWatcher::Arm(const std::shared_ptr<State>& st, Time t) {
  const Duration left = t.Sub(Time::Now());
  if (left <= Duration(0)) return;  // already over: management tells the supervisor
  uint64_t gen;
  {
    std::lock_guard lk(st->mu);
    gen = st->generation;
  }
  std::optional<Duration> passed;
  std::vector<std::pair<Duration, Duration>> due;  // (wait, lead)
  // With leads 600s and 120s and 300s left, 600 has passed and warns at once, while 120 gets a
  // timer that waits 300-120 = 180s.
  for (Duration lead : st->leads) {
    if (left > lead) {
      due.emplace_back(left - lead, lead);
    } else {
      passed = lead;  // longest first: the last kept is the shortest passed
    }
  }
  if (passed) st->Fire(gen, *passed, t);
  std::vector<CancelFunc> made;
  std::weak_ptr<State> weak = st;
  for (const auto& [wait, lead] : due) {
    auto [c, cancel] = WithTimeout(Background(), wait);
    c.OnDone([c = c, weak, gen, lead = lead, t] {
      // Cancelling also completes the context, so only an expired deadline means the lead time has
      // arrived.
      if (!Is(c.Err(), ErrDeadlineExceeded)) return;
      if (auto s = weak.lock()) s->Fire(gen, lead, t);
    });
    made.push_back(cancel);
  }
  bool stale;
  {
    std::lock_guard lk(st->mu);
    // A SetExpiresAt or Close may have run while these timers were being made and would never have
    // seen them, so they are cancelled here instead of stored.
    stale = st->closed || st->generation != gen;
    if (!stale) st->timers.insert(st->timers.end(), made.begin(), made.end());
  }
  if (stale) {
    for (auto& c : made) c();
  }
}

void SessionWatcher::Close() {
  std::vector<CancelFunc> old;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return;
    st_->closed = true;
    st_->generation++;
    old.swap(st_->timers);
  }
  for (auto& c : old) c();
}

SessionWatcher::Warn RecorderSessionWarning(std::shared_ptr<peer::Status> recorder) {
  return [recorder](Duration lead, Time expiresAt) {
    log::Warnf("login session expires in %v (at %s); log in again to stay connected", lead, expiresAt.RFC3339UTC());
    if (!recorder) return;
    recorder->PublishEvent(peer::EventSeverity::WARNING, peer::EventCategory::AUTHENTICATION,
                           Sprintf("login session expires in %v", lead),
                           Sprintf("Your session expires in %v. Log in again to stay connected.", lead),
                           {{"expires_at", expiresAt.RFC3339UTC()}});
  };
}

}  // namespace sl::internal
