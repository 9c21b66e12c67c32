// Background tasks on dedicated threads, waited for with a limit. A task
// that outlives the limit is left to finish on its own (it holds what it
// uses), so a wait never blocks forever.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/duration.hpp"

namespace sl::internal {

class TaskGroup {
 public:
  TaskGroup() : st_(std::make_shared<State>()) {}
  ~TaskGroup() { Wait(Duration::max()); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs f on a thread of its own; an exception escaping f is reported to
  // onPanic (with the task's name) instead of ending the process.
  void Go(std::string name, std::function<void()> f,
          std::function<void(const std::string&, const std::string&)> onPanic = nullptr);
  // Waits until every task has ended or the limit passes; returns whether
  // all ended. Threads are joined when they ended, detached otherwise.
  bool Wait(Duration limit);
  size_t Running() const;

 private:
  struct State {
    mutable std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    std::vector<std::thread> threads;
  };
  std::shared_ptr<State> st_;
};

}  // namespace sl::internal
