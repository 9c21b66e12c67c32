// Small concurrency pieces shared by a peer connection and its helpers: a
// clock seam (so back-off, handshake deadlines and delayed updates can run on
// a test clock), one-slot signals that several sources can share one wake-up
// with, a re-armable deadline timer, and the set of threads a connection owns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.hpp"
#include "core/duration.hpp"

namespace sl::peer {

// Time as the connection sees it. The system clock in production; tests
// substitute one they advance by hand.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyTime Now() = 0;
  virtual Time WallNow() = 0;
  // Runs f once at or after when, on a thread of the clock's, outside every
  // lock of the clock. f must be short and must not block.
  virtual uint64_t Schedule(SteadyTime when, std::function<void()> f) = 0;
  // True when the callback had not run and never will.
  virtual bool Cancel(uint64_t id) = 0;
  // Waits d unless ctx ends first; true when the whole time passed and ctx
  // is still live.
  virtual bool Sleep(const Context& ctx, Duration d);
};

// The process's steady and wall clocks, with the shared timer thread.
std::shared_ptr<Clock> SystemClock();

// A condition several signal sources share, so one waiter can wait for the
// first of them. Sources change their state first and then call Notify; the
// waiter re-checks its predicate under the mutex, so no wake-up is lost.
// Always owned through a shared pointer.
class Wakeup : public std::enable_shared_from_this<Wakeup> {
 public:
  void Notify();
  // Waits until pred() holds or ctx ends; returns pred()'s last value.
  // pred runs under the wake-up's mutex and must only read atomics or take
  // leaf locks.
  bool Wait(const Context& ctx, const std::function<bool()>& pred);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A one-slot signal: Notify never blocks and a set slot stays set until it
// is taken, so a burst collapses into one event.
class SignalSlot {
 public:
  explicit SignalSlot(std::shared_ptr<Wakeup> wake = nullptr)
      : wake_(wake ? std::move(wake) : std::make_shared<Wakeup>()) {}

  void Notify();
  bool IsSet() const { return set_.load(); }
  bool TryTake() { return set_.exchange(false); }
  // Waits until the slot is set (and takes it) or ctx ends (false).
  bool Wait(const Context& ctx);
  const std::shared_ptr<Wakeup>& wakeup() const { return wake_; }

 private:
  std::atomic<bool> set_{false};
  std::shared_ptr<Wakeup> wake_;
};

// A one-shot timer that can be re-armed; when it fires it marks itself and
// notifies its wake-up. A re-arm or Stop makes an earlier arming harmless.
class DeadlineTimer {
 public:
  DeadlineTimer(std::shared_ptr<Clock> clock, std::shared_ptr<Wakeup> wake);
  ~DeadlineTimer() { Stop(); }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  void Arm(SteadyTime when);
  void ArmAfter(Duration d) { Arm(clock_->Now() + d); }
  void Stop();
  bool Fired() const;
  bool TakeFired();

 private:
  struct State {
    mutable std::mutex mu;
    uint64_t gen = 0;
    uint64_t id = 0;
    bool fired = false;
  };
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<Wakeup> wake_;
  std::shared_ptr<State> st_;
};

// The threads of one connection. Wait never joins the calling thread: a
// task that ends its own connection is left to return by itself, so Close
// may run from inside any of the connection's callbacks.
class TaskSet {
 public:
  TaskSet() : st_(std::make_shared<State>()) {}
  // Waits for every task, however long they take.
  ~TaskSet();
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;

  // Runs f on a thread of its own. An exception escaping f is logged.
  void Go(std::string name, std::function<void()> f);
  // Waits until every task but the calling one has ended, or the limit
  // passes. Ended threads are joined; the calling task and tasks still
  // running at the limit are detached (they hold what they use). Returns
  // whether every other task ended.
  bool Wait(Duration limit);
  // Tasks that have not ended yet.
  size_t Running() const;
  // Whether the calling thread is one of this set's tasks.
  bool InTask() const;

 private:
  struct Rec {
    std::string name;
    std::thread thread;
    std::thread::id id;
    bool done = false;
  };
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::list<std::shared_ptr<Rec>> tasks;
    size_t running = 0;
  };
  void Reap();
  std::shared_ptr<State> st_;
};

}  // namespace sl::peer
