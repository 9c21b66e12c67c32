// JSON files as the mesh client stores them: four-space indentation, no
// trailing newline, replaced atomically with mode 0600.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace sl::profilemanager {

// The state manager writes its file the same way, so the writer lives in
// core.
using fs::WriteFileBytes;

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
