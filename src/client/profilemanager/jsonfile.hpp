// JSON files as the mesh client stores them: four-space indentation, no
// trailing newline, replaced atomically with mode 0600.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace sl::profilemanager {

// Replaces path with data: missing directories are created with mode 0750,
// the bytes go to a temporary "." + name + digits file (mode 0600) that is
// fsynced and renamed over the target. ctx is checked before each step; a
// cancelled ctx leaves the target untouched.
Error WriteFileBytes(const Context& ctx, const std::string& path, std::string_view data);

// Encodes doc with four-space indentation and no trailing newline and
// writes it with WriteFileBytes.
Error WriteJson(const Context& ctx, const std::string& path, const json::Value& doc);
// Same as WriteJson; kept as a separate name for callers that want to say
// the file holds secrets (every file we write is 0600 anyway).
Error WriteJsonWithRestrictedPermission(const Context& ctx, const std::string& path, const json::Value& doc);

// Reads and decodes a whole file. Open, read and decode errors are returned
// as they are.
Result<json::Value> ReadJson(const std::string& path);

}  // namespace sl::profilemanager
