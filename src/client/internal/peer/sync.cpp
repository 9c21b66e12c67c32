/*
 * Implements the connection's concurrency pieces: a default Clock::Sleep built only from Schedule
 * and Cancel, the process-wide system clock, a wake-up shared by signal slots and deadline timers,
 * and a task set that starts, reaps and joins threads. Slots and timers change their own state
 * first and then notify one Wakeup, so a single waiter can wait for whichever comes first. Timer
 * callbacks and task threads capture the shared State rather than the owning object, so a callback
 * that runs after its owner is gone still touches live memory.
 */
#include "client/internal/peer/sync.hpp"

#include <exception>
#include <vector>

#include "core/log.hpp"

namespace sl::peer {

// Generic Sleep for clocks that only provide Schedule: the timer callback sets fired, the ctx hook
// only wakes the waiter, and both take the mutex before notifying. A ctx that has already ended
// returns false at once; a zero or negative d returns true without scheduling.
bool Clock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  if (d <= Duration::zero()) return true;
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  auto st = std::make_shared<State>();
  // State is held by shared pointer because the callback may still run after Sleep returns when
  // Cancel comes too late.
  const uint64_t id = Schedule(Now() + d, [st] {
    {
      std::lock_guard lk(st->mu);
      st->fired = true;
    }
    st->cv.notify_all();
  });
  AfterFunc reg = ctx.OnDone([st] {
    { std::lock_guard lk(st->mu); }
    st->cv.notify_all();
  });
  bool fired;
  {
    std::unique_lock lk(st->mu);
    st->cv.wait(lk, [&] { return st->fired || ctx.Done(); });
    fired = st->fired;
  }
  // Cancel and Stop run on both outcomes; a ctx end that races the timer still counts as
  // interrupted, since the result needs fired and a live ctx.
  Cancel(id);
  reg.Stop();
  return fired && !ctx.Done();
}

namespace {

class SystemClockImpl final : public Clock {
 public:
  SteadyTime Now() override { return SteadyClock::now(); }
  Time WallNow() override { return Time::Now(); }
  uint64_t Schedule(SteadyTime when, std::function<void()> f) override {
    return timers::Schedule(when, std::move(f));
  }
  bool Cancel(uint64_t id) override { return timers::Cancel(id); }
  bool Sleep(const Context& ctx, Duration d) override {
    if (d <= Duration::zero()) return !ctx.Done();
    return !ctx.WaitFor(d);
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  // A single instance for the process; the function-local static is built once, even under
  // concurrent first calls.
  static const std::shared_ptr<Clock> clock = std::make_shared<SystemClockImpl>();
  return clock;
}

// ---- Wakeup and SignalSlot

void Wakeup::Notify() {
  { std::lock_guard lk(mu_); }
  cv_.notify_all();
}

// The OnDone hook holds a shared pointer to this wake-up, so a Wakeup must already be owned by a
// shared pointer. The result is pred() read again under the mutex, so a true predicate beats a
// simultaneous ctx end.
bool Wakeup::Wait(const Context& ctx, const std::function<bool()>& pred) {
  // The registration may fire after we return; it keeps the wake-up alive.
  AfterFunc reg = ctx.OnDone([self = shared_from_this()] { self->Notify(); });
  bool result;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return pred() || ctx.Done(); });
    result = pred();
  }
  reg.Stop();
  return result;
}

void SignalSlot::Notify() {
  set_.store(true);
  wake_->Notify();
}

// Loops because another user of a shared wake-up may take the slot between the wake and TryTake.
// An ended ctx returns false and leaves a set slot set.
bool SignalSlot::Wait(const Context& ctx) {
  for (;;) {
    wake_->Wait(ctx, [this] { return set_.load(); });
    if (ctx.Done()) return false;
    if (TryTake()) return true;
  }
}

// ---- DeadlineTimer

DeadlineTimer::DeadlineTimer(std::shared_ptr<Clock> clock, std::shared_ptr<Wakeup> wake)
    : clock_(std::move(clock)), wake_(std::move(wake)), st_(std::make_shared<State>()) {}

// Bumping gen first turns every earlier callback into a no-op even if its Cancel loses the race.
// The new id is stored only while this arming is current and not yet fired, because a callback
// that fires before Schedule returns has already cleared id.
void DeadlineTimer::Arm(SteadyTime when) {
  uint64_t old;
  uint64_t gen;
  {
    std::lock_guard lk(st_->mu);
    old = st_->id;
    st_->id = 0;
    gen = ++st_->gen;
    st_->fired = false;
  }
  if (old) clock_->Cancel(old);
  auto st = st_;
  auto wake = wake_;
  const uint64_t id = clock_->Schedule(when, [st, wake, gen] {
    {
      std::lock_guard lk(st->mu);
      if (st->gen != gen) return;
      st->fired = true;
      st->id = 0;
    }
    wake->Notify();
  });
  std::lock_guard lk(st_->mu);
  if (st_->gen == gen && !st_->fired) st_->id = id;
}

// Same invalidation as Arm without a new schedule; fired is cleared so a deadline that passed just
// before Stop is not reported afterwards.
void DeadlineTimer::Stop() {
  uint64_t old;
  {
    std::lock_guard lk(st_->mu);
    old = st_->id;
    st_->id = 0;
    ++st_->gen;
    st_->fired = false;
  }
  if (old) clock_->Cancel(old);
}

bool DeadlineTimer::Fired() const {
  std::lock_guard lk(st_->mu);
  return st_->fired;
}

bool DeadlineTimer::TakeFired() {
  std::lock_guard lk(st_->mu);
  const bool f = st_->fired;
  st_->fired = false;
  return f;
}

// ---- TaskSet

TaskSet::~TaskSet() { Wait(Duration::max()); }

// Joins ended tasks outside the lock, because an ended thread may still be finishing its notify.
// The caller's own record is skipped since a thread cannot join itself.
void TaskSet::Reap() {
  std::vector<std::shared_ptr<Rec>> ended;
  const auto self = std::this_thread::get_id();
  {
    std::lock_guard lk(st_->mu);
    for (auto it = st_->tasks.begin(); it != st_->tasks.end();) {
      if ((*it)->done && (*it)->id != self) {
        ended.push_back(*it);
        it = st_->tasks.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& r : ended) {
    if (r->thread.joinable()) r->thread.join();
  }
}

// The lock is held from the count increase until the record is in the list, so the thread's final
// update, which needs the same lock, cannot run before its record exists.
void TaskSet::Go(std::string name, std::function<void()> f) {
  Reap();
  auto st = st_;
  auto rec = std::make_shared<Rec>();
  rec->name = std::move(name);
  std::lock_guard lk(st->mu);
  ++st->running;
  rec->thread = std::thread([st, rec, f = std::move(f)] {
    try {
      f();
    } catch (const std::exception& e) {
      log::Errorf("task %s failed: %s", rec->name, e.what());
    } catch (...) {
      log::Errorf("task %s failed", rec->name);
    }
    {
      std::lock_guard lk2(st->mu);
      rec->done = true;
      --st->running;
    }
    st->cv.notify_all();
  });
  rec->id = rec->thread.get_id();
  st->tasks.push_back(rec);
}

// The caller's unfinished tasks are subtracted from running, so a task waiting on its own set does
// not wait for itself. Example: three running, the caller among them, gives mine 1, and Wait
// returns once running drops to 1. Every record then leaves the list, joined or detached.
bool TaskSet::Wait(Duration limit) {
  const auto self = std::this_thread::get_id();
  std::vector<std::shared_ptr<Rec>> recs;
  bool all;
  {
    std::unique_lock lk(st_->mu);
    size_t mine = 0;
    for (auto& r : st_->tasks) {
      if (r->id == self && !r->done) ++mine;
    }
    auto pred = [&] { return st_->running <= mine; };
    if (limit == Duration::max()) {
      st_->cv.wait(lk, pred);
      all = true;
    } else {
      all = st_->cv.wait_for(lk, limit, pred);
    }
    recs.assign(st_->tasks.begin(), st_->tasks.end());
    st_->tasks.clear();
  }
  for (auto& r : recs) {
    if (!r->thread.joinable()) continue;
    if (r->id == self) {
      r->thread.detach();
    } else if (r->done) {
      r->thread.join();
    } else {
      log::Warnf("task %s did not end in time, leaving it to finish", r->name);
      r->thread.detach();
    }
  }
  return all;
}

size_t TaskSet::Running() const {
  std::lock_guard lk(st_->mu);
  return st_->running;
}

bool TaskSet::InTask() const {
  const auto self = std::this_thread::get_id();
  std::lock_guard lk(st_->mu);
  for (auto& r : st_->tasks) {
    if (r->id == self && !r->done) return true;
  }
  return false;
}

}  // namespace sl::peer
