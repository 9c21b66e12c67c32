// Context: a cancellation tree with deadlines and values, shared by
// coroutines (see context_asio.hpp) and plain threads.
//
// A cancelled parent cancels every descendant. Cancel functions are
// idempotent. Callbacks registered with OnDone run exactly once, outside any
// lock of the context, on the thread that cancels (or the deadline timer
// thread); keep them short and non-blocking.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>

#include "core/duration.hpp"
#include "core/error.hpp"

namespace sl {

// "context canceled" / "context deadline exceeded".
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

namespace ctxd {
struct Node;
}

// A typed key for context values; compare by address, so declare keys as
// namespace-scope constants.
template <class T>
struct ContextKey {
  const char* name;
};

// Handle returned by OnDone. Stop() prevents a pending call and reports
// whether it did so; destroying the handle does not stop the call.
class AfterFunc {
 public:
  AfterFunc() = default;
  bool Stop();

 private:
  friend class Context;
  std::weak_ptr<ctxd::Node> node_;
  uint64_t id_ = 0;
};

class Context {
 public:
  Context();  // the background context: never done, no deadline, no values

  // nil until done; then ErrCanceled or ErrDeadlineExceeded (or the parent's).
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<SteadyTime> Deadline() const;

  // Blocking waits for threads. Each returns whether the context is done.
  void Wait() const;
  bool WaitFor(Duration d) const;
  bool WaitUntil(SteadyTime t) const;

  // Runs f once when the context is done; at once, on this thread, when it
  // already is. Contexts that can never be done never call f.
  AfterFunc OnDone(std::function<void()> f) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Identity, for tests and maps.
  const void* id() const { return node_.get(); }

 private:
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, SteadyTime);
  template <class T>
  friend Context WithValue(const Context&, const ContextKey<T>&, T);
  static Context AddValue(const Context& parent, const void* key, std::shared_ptr<const void> value);
  const void* FindValue(const void* key) const;

  explicit Context(std::shared_ptr<ctxd::Node> n) : node_(std::move(n)) {}
  std::shared_ptr<ctxd::Node> node_;
};

using CancelFunc = std::function<void()>;

Context Background();
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return Context::AddValue(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Sleeps for d unless ctx ends first; returns ctx.Err() in that case.
Error SleepContext(const Context& ctx, Duration d);

// Process-wide timer thread used for deadlines. Callbacks run on that thread,
// outside its lock.
namespace timers {
uint64_t Schedule(SteadyTime when, std::function<void()> f);
// Returns true when the callback had not run yet and never will.
bool Cancel(uint64_t id);
}  // namespace timers

}  // namespace sl
