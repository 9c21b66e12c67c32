// Captures the mesh client's log entries while alive, so tests can check the
// exact messages and their levels.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"

namespace sltest {

class LogCapture {
 public:
  explicit LogCapture(sl::log::Level level = sl::log::Level::Info) : prev_(sl::log::Default().GetLevel()) {
    sl::log::Default().SetLevel(level);
    sl::log::Default().SetWriter([this](std::string_view line) {
      {
        std::lock_guard<std::mutex> l(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    sl::log::Default().SetOutputFd(2);
    sl::log::Default().SetLevel(prev_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  std::string All() const {
    std::string out;
    for (const auto& l : Lines()) out += l;
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> l(mu_);
    lines_.clear();
  }
  // Whether an entry with exactly this level name ("info", "warning", ...)
  // and message was logged.
  bool Has(std::string_view level, std::string_view msg) const {
    const std::string want = "level=" + std::string(level) + " msg=" + Value(msg);
    for (const auto& l : Lines()) {
      // The message is followed by a space (fields) or the line's end.
      auto pos = l.find(want);
      if (pos != std::string::npos) {
        size_t end = pos + want.size();
        if (end < l.size() && (l[end] == ' ' || l[end] == '\n')) return true;
      }
    }
    return false;
  }
  bool Contains(std::string_view part) const { return All().find(part) != std::string::npos; }

 private:
  // How the logger writes a value: plain words bare, the rest quoted.
  static std::string Value(std::string_view s) {
    for (unsigned char c : s) {
      bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                   c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
      if (!plain) return sl::Quote(s);
    }
    return std::string(s);
  }

  sl::log::Level prev_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace sltest
