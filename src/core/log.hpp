// The mesh client's levelled logger. Each entry is one line of key=value
// pairs: time (RFC 3339), level, msg, then the entry's fields, e.g.
//   time="2024-05-01T13:45:10Z" level=info msg="peer connected" peer=abc
// Values that are not plain words are written quoted.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/format.hpp"

namespace sl::log {

enum class Level : int { Panic = 0, Fatal, Error, Warn, Info, Debug, Trace };

// "panic", "fatal", "error", "warn" or "warning", "info", "debug", "trace".
Result<Level> ParseLevel(std::string_view name);
std::string_view LevelName(Level l);

using Fields = std::vector<std::pair<std::string, std::string>>;
using Writer = std::function<void(std::string_view line)>;

class Logger {
 public:
  Logger();
  void SetLevel(Level l);
  Level GetLevel() const;
  bool Enabled(Level l) const;
  // Each call receives one whole line (with its newline); writers must be
  // thread-safe. The default writes to standard error.
  void SetWriter(Writer w);
  void SetOutputFd(int fd);

  void Log(Level l, std::string_view msg, const Fields& fields) const;
  // Hands already formatted text (whole lines) to the writer as it is, for
  // components that keep a line format of their own.
  void WriteRaw(std::string_view text) const;

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// The process's logger, configured by the embedding program.
Logger& Default();

// Formats one entry line; exposed for tests.
std::string FormatLine(const Time& t, Level l, std::string_view msg, const Fields& fields);

class Entry {
 public:
  Entry() = default;
  explicit Entry(const Logger* l) : logger_(l) {}

  template <class V>
  Entry WithField(std::string key, const V& value) const {
    Entry e = *this;
    e.fields_.emplace_back(std::move(key), Sprintf("%v", value));
    return e;
  }
  Entry WithError(const Error& err) const { return WithField("error", err); }

  template <class... A>
  void Logf(Level l, std::string_view f, const A&... args) const {
    const Logger& lg = logger();
    if (!lg.Enabled(l)) return;
    lg.Log(l, Sprintf(f, args...), fields_);
    if (l <= Level::Fatal) Terminate(l);
  }
  template <class... A> void Tracef(std::string_view f, const A&... a) const { Logf(Level::Trace, f, a...); }
  template <class... A> void Debugf(std::string_view f, const A&... a) const { Logf(Level::Debug, f, a...); }
  template <class... A> void Infof(std::string_view f, const A&... a) const { Logf(Level::Info, f, a...); }
  template <class... A> void Warnf(std::string_view f, const A&... a) const { Logf(Level::Warn, f, a...); }
  template <class... A> void Errorf(std::string_view f, const A&... a) const { Logf(Level::Error, f, a...); }
  template <class... A> void Fatalf(std::string_view f, const A&... a) const { Logf(Level::Fatal, f, a...); }

  const Fields& fields() const { return fields_; }

 private:
  const Logger& logger() const { return logger_ ? *logger_ : Default(); }
  [[noreturn]] static void Terminate(Level l);
  const Logger* logger_ = nullptr;
  Fields fields_;
};

template <class V>
Entry WithField(std::string key, const V& value) {
  return Entry().WithField(std::move(key), value);
}

template <class... A> void Tracef(std::string_view f, const A&... a) { Entry().Tracef(f, a...); }
template <class... A> void Debugf(std::string_view f, const A&... a) { Entry().Debugf(f, a...); }
template <class... A> void Infof(std::string_view f, const A&... a) { Entry().Infof(f, a...); }
template <class... A> void Warnf(std::string_view f, const A&... a) { Entry().Warnf(f, a...); }
template <class... A> void Errorf(std::string_view f, const A&... a) { Entry().Errorf(f, a...); }
template <class... A> void Fatalf(std::string_view f, const A&... a) { Entry().Fatalf(f, a...); }

}  // namespace sl::log
