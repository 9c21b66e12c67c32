// Helpers shared by the relay tests.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.hpp"

namespace sltest {

// Calls cond every 5 ms until it returns true or the limit passes, so a test can wait for work
// done on another thread without a fixed sleep.
inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts as success.
  return cond();
}

// Captures the mesh client's log lines (at trace) while alive.
class LogCapture {
 public:
  // Remembers the current level so the destructor can restore it, then raises logging to trace and
  // routes every line into text_.
  LogCapture() : level_(sl::log::Default().GetLevel()) {
    sl::log::Default().SetLevel(sl::log::Level::Trace);
    sl::log::Default().SetWriter([this](std::string_view line) {
      // The writer may be called from the client's threads while Text() reads, so both sides take
      // mu_.
      std::lock_guard lk(mu_);
      text_.append(line);
    });
  }
  ~LogCapture() {
    // Output goes back to file descriptor 2 (standard error), not to whatever writer was set
    // before this capture.
    sl::log::Default().SetOutputFd(2);
    sl::log::Default().SetLevel(level_);
  }
  std::string Text() {
    std::lock_guard lk(mu_);
    return text_;
  }
  bool Contains(const std::string& s) { return Text().find(s) != std::string::npos; }

 private:
  sl::log::Level level_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace sltest
