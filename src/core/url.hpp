// URLs parsed the way the system's peers write them: scheme (lower-cased),
// optional user info, host with optional port (IPv6 in brackets), path,
// query and fragment kept as written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace sl {

struct Url {
  std::string scheme;
  std::string opaque;  // "mailto:x" style, when the rest has no leading '/'
  std::optional<std::string> userinfo;
  std::string host;  // host[:port], brackets kept for IPv6
  std::string path;
  std::string rawQuery;
  bool forceQuery = false;  // a '?' with nothing after it
  std::optional<std::string> fragment;

  static Result<Url> Parse(std::string_view raw);

  // Host without port and brackets.
  std::string Hostname() const;
  // The port text, empty when none.
  std::string Port() const;
  std::string String() const;
};

}  // namespace sl
