/*
 * Writes timestamped lines to a file descriptor held in an atomic, which SetOutputFd swaps so
 * later lines go elsewhere. Print builds one line from the local-time prefix, the message and a
 * trailing newline, then writes it with retries. Fatal prints and then exits with status 1.
 */
#include "core/stdlog.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace sl::stdlog {

namespace {
std::atomic<int> g_fd{2};
}

void SetOutputFd(int fd) { g_fd.store(fd < 0 ? 2 : fd); }

std::string Prefix(const Time& t) {
  time_t secs = static_cast<time_t>(t.UnixSeconds());
  struct tm tmv {};
  localtime_r(&secs, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tmv);
  return buf;
}

void Print(std::string_view msg) {
  std::string line = Prefix(Time::Now());
  line += msg;
  // The newline is added only when missing, so a message that already ends in one is not doubled.
  if (line.empty() || line.back() != '\n') line += '\n';
  std::string_view rest = line;
  int fd = g_fd.load();
  // write may take fewer bytes than asked, so the loop sends the rest. It retries on EINTR and
  // gives up silently on any other error or on a zero-byte write.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Fatal(std::string_view msg) {
  Print(msg);
  std::exit(1);
}

}  // namespace sl::stdlog
