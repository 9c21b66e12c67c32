/*
 * Implements the bounded, batching logger. Callers format and push messages onto a deque under
 * mu_. A single worker thread, started by the constructor, drains the deque, formats each message
 * as a timestamped, tagged line and hands batches to the output function. A batch is written when
 * the next line would exceed the size limit, when the flush interval passes, and on stop. Stop
 * sets stopping_, after which Enqueue drops everything, and waits for the worker to report
 * stopped_ once it has written what was queued.
 */
#include "firewall/uspfilter/log.hpp"

#include <charconv>
#include <vector>

#include "core/env.hpp"

namespace sl::firewall::uspfilter {

namespace {

size_t BufferFromEnv() {
  auto v = env::LookupNonEmpty("SL_USPFILTER_LOG_BUFFER");
  if (!v) return Logger::kDefaultBuffer;
  long long n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // Invalid values are ignored without a word: this runs while the logger
  // that would report them is being built.
  if (ec != std::errc() || p != v->data() + v->size() || n <= 0) return Logger::kDefaultBuffer;
  return static_cast<size_t>(n);
}

}  // namespace

std::string_view Logger::LevelTag(log::Level l) {
  switch (l) {
    case log::Level::Panic: return "PANC";
    case log::Level::Fatal: return "FATL";
    case log::Level::Error: return "ERRO";
    case log::Level::Warn: return "WARN";
    case log::Level::Info: return "INFO";
    case log::Level::Debug: return "DEBG";
    case log::Level::Trace: return "TRAC";
  }
  // Reached only for values outside the enum's named levels.
  return "????";
}

Logger::Logger(log::Level level, Output output, size_t capacity)
    : level_(static_cast<int>(level)), out_(std::move(output)), cap_(capacity ? capacity : BufferFromEnv()) {
  // out_ is settled before the worker starts, because Run calls it without a lock.
  if (!out_) out_ = [](std::string_view text) { log::Default().WriteRaw(text); };
  worker_ = std::thread([this] { Run(); });
  log::Debugf("New uspfilter logger created with loglevel %v", log::LevelName(level));
}

Logger::~Logger() {
  Stop(std::chrono::seconds(2));
  if (worker_.joinable()) worker_.join();
}

void Logger::Enqueue(log::Level l, std::string text) {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Rather than blocking the caller, a message is counted in dropped_ when the queue is full or
    // the logger is stopping.
    if (stopping_ || q_.size() >= cap_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    q_.push_back(Msg{l, Time::Now(), std::move(text)});
  }
  // The notify comes after the lock is released, so the woken worker can take mu_ at once.
  cv_.notify_one();
}

void Logger::WriteBatch(std::string& batch) {
  if (batch.empty()) return;
  out_(batch);
  batch.clear();
}

void Logger::Run() {
  std::string batch;
  batch.reserve(kBatchBytes);
  std::vector<Msg> taken;
  auto nextFlush = SteadyClock::now() + kFlushInterval;
  for (;;) {
    bool stop = false;
    {
      std::unique_lock<std::mutex> lk(mu_);
      // Wakes for new messages, for stopping, or at the flush deadline, so a partial batch waits
      // at most kFlushInterval.
      cv_.wait_until(lk, nextFlush, [&] { return !q_.empty() || stopping_; });
      while (!q_.empty()) {
        taken.push_back(std::move(q_.front()));
        q_.pop_front();
      }
      stop = stopping_;
    }
    for (auto& m : taken) {
      std::string line = m.at.RFC3339();
      line += ' ';
      line += LevelTag(m.level);
      line += ' ';
      line += m.text;
      // Each line is cut to kMaxLine - 1 bytes before its newline. A 3000-byte line keeps 2047
      // bytes plus '\n', so no line exceeds 2048 bytes.
      if (line.size() > kMaxLine - 1) line.resize(kMaxLine - 1);
      line += '\n';
      // The batch is written before a line would push it past kBatchBytes. Since a line is at most
      // 2048 bytes, a batch stays within 16 KiB.
      if (batch.size() + line.size() > kBatchBytes) WriteBatch(batch);
      batch += line;
    }
    taken.clear();
    if (SteadyClock::now() >= nextFlush) {
      WriteBatch(batch);
      nextFlush = SteadyClock::now() + kFlushInterval;
    }
    if (stop) {
      WriteBatch(batch);
      std::lock_guard<std::mutex> lk(mu_);
      // Enqueue refuses messages once stopping_ is set, so the queue is normally empty here; if it
      // is not, the loop runs again to write the rest.
      if (q_.empty()) {
        stopped_ = true;
        stoppedCv_.notify_all();
        return;
      }
    }
  }
}

Error Logger::Stop(Duration limit) {
  std::unique_lock<std::mutex> lk(mu_);
  stopping_ = true;
  cv_.notify_all();
  // A second call returns at once, since stopped_ is already true.
  if (!stoppedCv_.wait_for(lk, limit, [&] { return stopped_; })) {
    return sl::Errorf("logger did not stop within %v", limit);
  }
  return Error();
}

}  // namespace sl::firewall::uspfilter
