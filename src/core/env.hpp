// Environment switches.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/duration.hpp"
#include "core/result.hpp"

namespace sl::env {

// The variable's value when it is set (possibly empty).
std::optional<std::string> Lookup(const std::string& name);
// The value when set and non-empty.
std::optional<std::string> LookupNonEmpty(const std::string& name);

// 1, t, T, TRUE, true, True / 0, f, F, FALSE, false, False.
Result<bool> ParseBool(std::string_view text);

// A boolean switch: false when unset; an unparsable value is logged at warn
// level and counts as false.
bool Bool(const std::string& name);
// True only for the exact text "true".
bool ExactTrue(const std::string& name);

// A duration switch: the default when unset; an invalid or non-positive
// value keeps the default with a warning.
Duration DurationOr(const std::string& name, Duration def);

}  // namespace sl::env
