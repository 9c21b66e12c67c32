// Helpers shared by the signal tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/log.hpp"
#include "signal/client/client.hpp"

namespace sltest {

// Polls cond until it holds or the limit passes; for state that offers no
// notification (server-side counters).
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The deadline is fixed once. cond is checked one last time after it passes, so a condition that
  // became true during the final 5 ms sleep still counts as success.
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// Captures the mesh client's log lines (at debug) while alive.
class LogCapture {
 public:
  // The previous level is saved for the destructor. Trace makes every line reach the writer. The
  // writer captures this, so lines are appended to this object under mu_, whatever thread logs
  // them.
  LogCapture() : level_(sl::log::Default().GetLevel()) {
    sl::log::Default().SetLevel(sl::log::Level::Trace);
    sl::log::Default().SetWriter([this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_.append(line);
    });
  }
  // Sends log output back to file descriptor 2, standard error, and restores the saved level.
  ~LogCapture() {
    sl::log::Default().SetOutputFd(2);
    sl::log::Default().SetLevel(level_);
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  // Searches the whole captured text, so a match may span line boundaries.
  bool Contains(const std::string& s) { return Text().find(s) != std::string::npos; }
  void Clear() {
    std::lock_guard lk(mu_);
    text_.clear();
  }

 private:
  sl::log::Level level_;
  std::mutex mu_;
  std::string text_;
};

// Records the connection notifications.
class RecordingNotifier : public sl::signal::ConnStateNotifier {
 public:
  // Counters change under mu_ and waiters are notified, so WaitConnected cannot miss an increment.
  void MarkSignalConnected() override {
    std::lock_guard lk(mu_);
    connected_++;
    cv_.notify_all();
  }
  void MarkSignalDisconnected(const sl::Error& err) override {
    std::lock_guard lk(mu_);
    disconnected_++;
    errors_.push_back(err);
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
  std::vector<sl::Error> Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }
  // Counts are cumulative and never reset, so n is a total since construction. Returns false if
  // limit passes first.
  bool WaitConnected(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return connected_ >= n; });
  }
  bool WaitDisconnected(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return disconnected_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int connected_ = 0, disconnected_ = 0;
  std::vector<sl::Error> errors_;
};

// What a receive loop handed over, heartbeats counted apart.
class Inbox {
 public:
  // Heartbeats are only counted, not stored, so Messages and WaitCount see every other type in
  // arrival order. Always returns success, so the receive loop never sees a handler failure.
  sl::Error Handle(const sl::signal::Message& m) {
    std::lock_guard lk(mu_);
    if (m.body.type == sl::signal::Body::HEARTBEAT) {
      heartbeats_++;
    } else {
      msgs_.push_back(m);
    }
    cv_.notify_all();
    return sl::Error();
  }
  bool WaitCount(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return msgs_.size() >= n; });
  }
  bool WaitHeartbeats(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return heartbeats_ >= n; });
  }
  std::vector<sl::signal::Message> Messages() {
    std::lock_guard lk(mu_);
    return msgs_;
  }
  int Heartbeats() {
    std::lock_guard lk(mu_);
    return heartbeats_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<sl::signal::Message> msgs_;
  int heartbeats_ = 0;
};

}  // namespace sltest
