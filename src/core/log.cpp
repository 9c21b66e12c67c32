/*
 * Formats and writes the key=value log lines. Logger::Log builds each line with FormatLine, takes
 * a reference to the current writer under the mutex and calls it outside the lock. SetOutputFd
 * wraps a file descriptor in a writer that loops over write(2). Logger copies share one State
 * through st_, so level and writer changes reach every copy. Enabled reads the level atomically
 * without the lock, and Entry::Terminate ends the process after fatal and panic entries.
 */
#include "core/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace sl::log {

Result<Level> ParseLevel(std::string_view name) {
  std::string n(name);
  // Matching ignores case, so "WARN" and "Info" are accepted; the error quotes the text as it was
  // given.
  for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (n == "panic") return Level::Panic;
  if (n == "fatal") return Level::Fatal;
  if (n == "error") return Level::Error;
  if (n == "warn" || n == "warning") return Level::Warn;
  if (n == "info") return Level::Info;
  if (n == "debug") return Level::Debug;
  if (n == "trace") return Level::Trace;
  return sl::Errorf("not a valid log level: %q", std::string(name));
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    // Warn is written as "warning", which ParseLevel also accepts, so names round-trip.
    case Level::Warn: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

namespace {

// An empty value contains no disallowed byte, so it is written bare as key=.
bool NeedsQuoting(std::string_view s) {
  for (unsigned char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '/' || c == '@' || c == '^' || c == '+')) {
      return true;
    }
  }
  return false;
}

void AppendKV(std::string& out, std::string_view k, std::string_view v) {
  if (!out.empty()) out += ' ';
  out += k;
  out += '=';
  if (NeedsQuoting(v)) out += Quote(v);
  else out += v;
}

void WriteFd(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    // A zero-byte write, or any error other than EINTR, drops the rest of the line; short writes
    // loop until the whole line is out.
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string FormatLine(const Time& t, Level l, std::string_view msg, const Fields& fields) {
  std::string out;
  out.reserve(96 + msg.size());
  AppendKV(out, "time", t.RFC3339());
  AppendKV(out, "level", LevelName(l));
  AppendKV(out, "msg", msg);
  for (const auto& [k, v] : fields) AppendKV(out, k, v);
  out += '\n';
  return out;
}

struct Logger::State {
  // Lower numbers are more severe; the stored level is the most verbose one let through.
  std::atomic<int> level{static_cast<int>(Level::Info)};
  std::mutex mu;
  std::shared_ptr<const Writer> writer;
};

Logger::Logger() : st_(std::make_shared<State>()) { SetOutputFd(2); }

void Logger::SetLevel(Level l) { st_->level.store(static_cast<int>(l)); }
Level Logger::GetLevel() const { return static_cast<Level>(st_->level.load()); }
// Levels at or below the threshold pass: with Info (4) set, Warn (3) logs and Debug (5) does not.
bool Logger::Enabled(Level l) const { return static_cast<int>(l) <= st_->level.load(std::memory_order_relaxed); }

void Logger::SetWriter(Writer w) {
  // The writer is built before the lock is taken, so the critical section is only a pointer swap.
  auto p = std::make_shared<const Writer>(std::move(w));
  std::lock_guard<std::mutex> lk(st_->mu);
  st_->writer = std::move(p);
}

void Logger::SetOutputFd(int fd) {
  SetWriter([fd](std::string_view line) { WriteFd(fd, line); });
}

void Logger::Log(Level l, std::string_view msg, const Fields& fields) const {
  std::string line = FormatLine(Time::Now(), l, msg, fields);
  std::shared_ptr<const Writer> w;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    // Holding a shared_ptr copy keeps the old writer alive if SetWriter replaces it during the
    // call. The call itself runs without the lock, so writers may run concurrently.
    w = st_->writer;
  }
  if (w && *w) (*w)(line);
}

void Logger::WriteRaw(std::string_view text) const {
  std::shared_ptr<const Writer> w;
  {
    std::lock_guard<std::mutex> lk(st_->mu);
    w = st_->writer;
  }
  if (w && *w) (*w)(text);
}

Logger& Default() {
  static Logger* l = new Logger();  // outlives every static that logs
  return *l;
}

void Entry::Terminate(Level l) {
  // Panic aborts; Fatal exits with status 1.
  if (l == Level::Panic) std::abort();
  std::exit(1);
}

}  // namespace sl::log
