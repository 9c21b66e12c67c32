/*
 * Runs named tasks on threads of their own and waits for them with an optional time limit. Go and
 * Wait share one State behind a shared_ptr: Go counts a task as running under the mutex before its
 * thread starts, and the thread lowers the count and signals the condition variable when it ends.
 * Wait takes the thread list, joining threads only when every task ended.
 */
#include "client/internal/tasks.hpp"

#include <exception>

namespace sl::internal {

void TaskGroup::Go(std::string name, std::function<void()> f,
                   std::function<void(const std::string&, const std::string&)> onPanic) {
  auto st = st_;
  std::lock_guard lk(st->mu);
  ++st->running;
  // Each thread holds its own reference to the state, so a detached task can still update it after
  // the group is destroyed.
  st->threads.emplace_back([st, name = std::move(name), f = std::move(f), onPanic = std::move(onPanic)] {
    try {
      f();
    } catch (const std::exception& e) {
      if (onPanic) onPanic(name, e.what());
    } catch (...) {
      if (onPanic) onPanic(name, "unknown failure");
    }
    {
      std::lock_guard lk2(st->mu);
      --st->running;
    }
    st->cv.notify_all();
  });
}

bool TaskGroup::Wait(Duration limit) {
  std::vector<std::thread> threads;
  bool all;
  {
    std::unique_lock lk(st_->mu);
    if (limit == Duration::max()) {
      st_->cv.wait(lk, [&] { return st_->running == 0; });
      all = true;
    } else {
      all = st_->cv.wait_for(lk, limit, [&] { return st_->running == 0; });
    }
    threads.swap(st_->threads);
  }
  for (auto& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a task waiting for its own group
    } else if (all) {
      t.join();
    } else {
      t.detach();
    }
  }
  return all;
}

size_t TaskGroup::Running() const {
  std::lock_guard lk(st_->mu);
  return static_cast<size_t>(st_->running);
}

}  // namespace sl::internal
