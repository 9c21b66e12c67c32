// The agent's standard logger: "2024/05/01 13:45:10 " (local time) before
// each message, one line each, to standard error.
#pragma once

#include <string>
#include <string_view>

#include "core/format.hpp"

namespace sl::stdlog {

// Redirects output (tests); -1 restores standard error.
void SetOutputFd(int fd);
void Print(std::string_view msg);
[[noreturn]] void Fatal(std::string_view msg);

template <class... A>
void Printf(std::string_view f, const A&... args) {
  Print(Sprintf(f, args...));
}

template <class... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... args) {
  Fatal(Sprintf(f, args...));
}

// The prefix for the given instant.
std::string Prefix(const Time& t);

}  // namespace sl::stdlog
