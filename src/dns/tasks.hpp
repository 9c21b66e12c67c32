// Detached worker threads that a component can wait for when it stops.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace sl::dns {

class TaskGroup {
 public:
  TaskGroup() : st_(std::make_shared<State>()) {}
  // Runs f on a thread of its own.
  void Go(std::function<void()> f) {
    {
      std::lock_guard lock(st_->mu);
      ++st_->running;
    }
    std::thread([st = st_, f = std::move(f)] {
      f();
      std::lock_guard lock(st->mu);
      if (--st->running == 0) st->cv.notify_all();
    }).detach();
  }
  // Waits until every task has ended.
  void Wait() {
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, [&] { return st_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<State> st_;
};

}  // namespace sl::dns
