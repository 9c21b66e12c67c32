// A periodic task on a thread of its own, stopped by Stop (idempotent; must
// not be called from inside the task).
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/duration.hpp"

namespace sl::firewall::uspfilter {

class Ticker {
 public:
  Ticker() = default;
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  ~Ticker() { Stop(); }

  void Start(Duration interval, std::function<void()> fn) {
    Stop();
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = false;
    thread_ = std::thread([this, interval, fn = std::move(fn)] {
      std::unique_lock<std::mutex> lk(mu_);
      for (;;) {
        if (cv_.wait_for(lk, interval, [this] { return stop_; })) return;
        lk.unlock();
        fn();
        lk.lock();
      }
    });
  }

  void Stop() {
    std::thread t;
    {
      std::lock_guard<std::mutex> lk(mu_);
      stop_ = true;
      t = std::move(thread_);
    }
    cv_.notify_all();
    if (t.joinable()) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace sl::firewall::uspfilter
