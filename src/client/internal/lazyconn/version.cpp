/*
 * Decides whether an agent version string meets a minimum version. Strings starting with
 * "development", "ci-" or "dev-" always pass. Any other string must contain a dot; it then loses
 * one leading 'v' or 'a', everything from the first '-' and any "+build" metadata, and is parsed
 * into three numbers. Those numbers are compared with the minimum.
 */
#include <array>
#include <charconv>
#include <string_view>

#include "client/internal/lazyconn/lazyconn.hpp"

namespace sl::lazyconn {

namespace {

// std::array's operator>= compares part by part, so 0.45.0 and anything above passes; 0.44.9 fails
// on its second part.
constexpr std::array<uint64_t, 3> kMinVersion{0, 45, 0};

// "1", "1.2" or "1.2.3" (missing parts are 0), with optional "+build"
// metadata; anything else does not parse.
std::optional<std::array<uint64_t, 3>> ParseVersion(std::string_view v) {
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  std::array<uint64_t, 3> out{0, 0, 0};
  size_t part = 0;
  while (true) {
    if (part >= out.size()) return std::nullopt;
    size_t dot = v.find('.');
    std::string_view num = v.substr(0, dot);
    // Empty parts fail here, so "1..2", a trailing dot and an empty string do not parse.
    if (num.empty()) return std::nullopt;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), out[part]);
    // from_chars must consume the whole part, so "2a" or a leading sign rejects the string; a
    // value too large for uint64_t fails the same way.
    if (ec != std::errc() || p != num.data() + num.size()) return std::nullopt;
    ++part;
    if (dot == std::string_view::npos) break;
    v = v.substr(dot + 1);
  }
  return out;
}

}  // namespace

bool IsSupported(const std::string& agentVersion) {
  std::string_view v = agentVersion;
  for (std::string_view pre : {"development", "ci-", "dev-"}) {
    if (v.starts_with(pre)) return true;
  }
  // A dotless string such as "45" is rejected before parsing, although ParseVersion alone would
  // accept it.
  if (v.find('.') == std::string_view::npos) return false;
  if (v.starts_with('v') || v.starts_with('a')) v.remove_prefix(1);
  // A pre-release suffix is cut, so "v0.45.0-rc1" becomes "0.45.0", which passes.
  if (auto dash = v.find('-'); dash != std::string_view::npos) v = v.substr(0, dash);
  auto parsed = ParseVersion(v);
  return parsed && *parsed >= kMinVersion;
}

}  // namespace sl::lazyconn
