// JSON as the system writes and reads it. Documents are nlohmann ordered_json
// (keys keep insertion order, so build records in declaration order and maps
// from sorted containers). Writing escapes <, > and & as \u003c, \u003e,
// \u0026; reading matches keys without regard to case.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace sl::json {

using Value = nlohmann::ordered_json;

enum class Layout {
  Compact,        // no spaces, newline at the end (HTTP bodies)
  Indent2,        // two-space indent, newline at the end (preflight report)
  Indent4NoNewline,  // four-space indent, no newline (configuration files)
};

std::string Write(const Value& v, Layout layout);

Result<Value> Parse(std::string_view text);

// The member whose key equals key exactly or, failing that, without regard
// to case; nullptr when absent or when obj is not an object.
const Value* Find(const Value& obj, std::string_view key);

// Typed reads of a member; absent members and JSON null leave out untouched
// and succeed. A member of the wrong type is an error naming the key.
Error GetString(const Value& obj, std::string_view key, std::string& out);
Error GetBool(const Value& obj, std::string_view key, bool& out);
Error GetInt(const Value& obj, std::string_view key, int64_t& out);

}  // namespace sl::json
