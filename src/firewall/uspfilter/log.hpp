// The packet filter's own logger. Packet paths must never wait on output:
// messages go to a bounded queue (dropped when it is full) and a worker
// writes them in batches, each line as
//   <RFC 3339 local time> <LEVL> <text>
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/duration.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::firewall::uspfilter {

class Logger {
 public:
  using Output = std::function<void(std::string_view text)>;

  static constexpr size_t kDefaultBuffer = 1000;
  static constexpr size_t kMaxLine = 2048;
  static constexpr size_t kBatchBytes = 16 * 1024;
  static constexpr Duration kFlushInterval = std::chrono::seconds(2);

  // output null: the process logger's output. capacity 0: from
  // SL_USPFILTER_LOG_BUFFER, else 1000.
  explicit Logger(log::Level level, Output output = nullptr, size_t capacity = 0);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(log::Level l) { level_.store(static_cast<int>(l), std::memory_order_relaxed); }
  log::Level GetLevel() const { return static_cast<log::Level>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(log::Level l) const { return static_cast<int>(l) <= level_.load(std::memory_order_relaxed); }

  template <class... A>
  void Logf(log::Level l, std::string_view f, const A&... args) {
    if (!Enabled(l)) return;
    Enqueue(l, Sprintf(f, args...));
  }
  template <class... A> void Tracef(std::string_view f, const A&... a) { Logf(log::Level::Trace, f, a...); }
  template <class... A> void Debugf(std::string_view f, const A&... a) { Logf(log::Level::Debug, f, a...); }
  template <class... A> void Infof(std::string_view f, const A&... a) { Logf(log::Level::Info, f, a...); }
  template <class... A> void Warnf(std::string_view f, const A&... a) { Logf(log::Level::Warn, f, a...); }
  template <class... A> void Errorf(std::string_view f, const A&... a) { Logf(log::Level::Error, f, a...); }

  // Writes what is queued and stops the worker; fails when that takes
  // longer than limit. Idempotent.
  Error Stop(Duration limit);
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

  // "PANC", "FATL", "ERRO", "WARN", "INFO", "DEBG", "TRAC".
  static std::string_view LevelTag(log::Level l);

 private:
  struct Msg {
    log::Level level;
    Time at;
    std::string text;
  };
  void Enqueue(log::Level l, std::string text);
  void Run();
  void WriteBatch(std::string& batch);

  std::atomic<int> level_;
  Output out_;
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable stoppedCv_;
  std::deque<Msg> q_;
  bool stopping_ = false;
  bool stopped_ = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread worker_;
};

}  // namespace sl::firewall::uspfilter
