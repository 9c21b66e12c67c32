/*
 * Reads environment variables and turns them into booleans and durations, falling back to a
 * default and logging a warning when a set value does not parse.
 */
#include "core/env.hpp"

#include <cstdlib>

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::env {

std::optional<std::string> Lookup(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> LookupNonEmpty(const std::string& name) {
  auto v = Lookup(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

Result<bool> ParseBool(std::string_view t) {
  // Matching is exact and case-sensitive beyond the listed spellings, so "yes" or "TRue" fail.
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return Errorf("strconv.ParseBool: parsing %q: invalid syntax", std::string(t));
}

bool Bool(const std::string& name) {
  auto v = Lookup(name);
  // An unset variable counts as false with no warning; only a set but unparsable value is logged.
  if (!v) return false;
  auto b = ParseBool(*v);
  if (!b) {
    log::Warnf("failed to parse %s: %v", name, b.error());
    return false;
  }
  return *b;
}

bool ExactTrue(const std::string& name) {
  auto v = Lookup(name);
  return v && *v == "true";
}

Duration DurationOr(const std::string& name, Duration def) {
  auto v = LookupNonEmpty(name);
  if (!v) return def;
  auto d = ParseDuration(*v);
  if (!d) {
    log::Warnf("invalid %s value %q, using default %v: %v", name, *v, def, d.error());
    return def;
  }
  // Zero and negative durations are refused as well, so "0s" or "-1s" still returns def.
  if (d->count() <= 0) {
    log::Warnf("non-positive %s value %q, using default %v", name, *v, def);
    return def;
  }
  return *d;
}

}  // namespace sl::env
