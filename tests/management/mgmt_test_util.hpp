// Helpers shared by the management tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "management/client/client.hpp"

namespace sltest {

// Polls cond until it holds or the limit passes; for state that offers no
// notification (server-side counters).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The steady clock is used so wall-clock changes don't stretch or cut the limit. Polling happens
  // every 10 ms.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One final check after the deadline, so a condition that became true during the last sleep
  // still passes.
  return cond();
}

// Records the connection notifications.
class RecordingNotifier : public sl::mgmt::ConnStateNotifier {
 public:
  // A connect is stored as an empty Error, so Events() gives the order of both kinds, with empty
  // entries marking connects.
  void MarkManagementConnected() override {
    std::lock_guard lk(mu_);
    connected_++;
    events_.push_back(sl::Error());
    cv_.notify_all();
  }
  void MarkManagementDisconnected(const sl::Error& err) override {
    std::lock_guard lk(mu_);
    disconnected_++;
    events_.push_back(err);
    cv_.notify_all();
  }
  int Connected() {
    std::lock_guard lk(mu_);
    return connected_;
  }
  int Disconnected() {
    std::lock_guard lk(mu_);
    return disconnected_;
  }
  std::vector<sl::Error> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Counts are cumulative. If n is already reached, this returns at once; it returns false only on
  // timeout.
  bool WaitConnected(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return connected_ >= n; });
  }
  bool WaitDisconnected(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return disconnected_ >= n; });
  }

 private:
  // mu_ guards both counters and events_; cv_ is notified while holding it, so waiters never miss
  // an update.
  std::mutex mu_;
  std::condition_variable cv_;
  int connected_ = 0, disconnected_ = 0;
  std::vector<sl::Error> events_;
};

}  // namespace sltest
