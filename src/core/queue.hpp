// Hand-offs between tasks: a one-slot queue where the newest value replaces
// an unread older one, and a bounded queue that drops when full. Producers
// never block; consumers wait with a Context.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "core/context.hpp"

namespace sl {

namespace queued {
// Wakes cv when ctx ends. Finish() must be called after waiting, without mu
// held: when the context ended meanwhile, the wake-up may already be on its
// way on the cancelling thread, and the queue must outlive it.
class Waker {
 public:
  Waker(const Context& ctx, std::mutex& mu, std::condition_variable& cv) : mu_(mu), cv_(cv) {
    reg_ = ctx.OnDone([this] {
      std::lock_guard<std::mutex> lk(mu_);
      fired_ = true;
      cv_.notify_all();
    });
  }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  void Finish(const Context& ctx) {
    // Not stopped and the context is done: the call is running or about to.
    if (reg_.Stop() || !ctx.Done()) return;
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait(lk, [this] { return fired_; });
  }

 private:
  std::mutex& mu_;
  std::condition_variable& cv_;
  bool fired_ = false;  // guarded by mu_
  AfterFunc reg_;
};
}  // namespace queued

template <class T>
class LatestSlot {
 public:
  // Stores v, replacing an unread value. Returns false after Close.
  bool Put(T v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_) return false;
      slot_ = std::move(v);
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryTake() {
    std::lock_guard<std::mutex> lk(mu_);
    return TakeLocked();
  }

  // Waits for a value; nullopt when ctx ends or the slot is closed and empty.
  std::optional<T> Take(const Context& ctx) {
    queued::Waker wake(ctx, mu_, cv_);
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return slot_.has_value() || closed_ || ctx.Done(); });
      if (!ctx.Done()) out = TakeLocked();
    }
    wake.Finish(ctx);
    return out;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::optional<T> TakeLocked() {
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> slot_;
  bool closed_ = false;
};

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}

  // Appends v; false (and v dropped) when full or closed.
  bool TryPush(T v) {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ || q_.size() >= cap_) {
        ++dropped_;
        return false;
      }
      q_.push_back(std::move(v));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard<std::mutex> lk(mu_);
    return PopLocked();
  }

  // Waits for an item; nullopt when ctx ends or the queue is closed and
  // drained.
  std::optional<T> Pop(const Context& ctx) {
    if (ctx.Done()) return std::nullopt;
    {
      // An item waiting needs no wake-up registered with the context.
      std::lock_guard<std::mutex> lk(mu_);
      if (!q_.empty()) return PopLocked();
    }
    queued::Waker wake(ctx, mu_, cv_);
    std::optional<T> out;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return !q_.empty() || closed_ || ctx.Done(); });
      if (!ctx.Done()) out = PopLocked();
    }
    wake.Finish(ctx);
    return out;
  }

  void Close() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lk(mu_);
    return q_.size();
  }
  uint64_t Dropped() const {
    std::lock_guard<std::mutex> lk(mu_);
    return dropped_;
  }
  size_t Capacity() const { return cap_; }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    return v;
  }

  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  bool closed_ = false;
  uint64_t dropped_ = 0;
};

}  // namespace sl
