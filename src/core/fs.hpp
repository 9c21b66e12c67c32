// File helpers: whole-file reads and crash-safe replacement.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/result.hpp"

namespace sl::fs {

Result<std::string> ReadFile(const std::string& path);

// Creates path and its missing parents with the given mode.
Error MkdirAll(const std::string& path, mode_t mode = 0750);

// Replaces path with data atomically: a temporary "." + name + random digits
// in the same directory (mode 0600 unless given), fsynced, renamed over the
// target, then the directory fsynced. Missing directories are created with
// mode 0750. A crash leaves either the old or the new content, never a
// partial file.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Replaces path with data as the mesh client stores its files: missing
// directories are created with mode 0750, the bytes go to a temporary "." +
// name + digits file (mode 0600) that is fsynced and renamed over the target.
// ctx is checked before each step; a cancelled ctx leaves the target
// untouched.
Error WriteFileBytes(const Context& ctx, const std::string& path, std::string_view data);

bool Exists(const std::string& path);

std::string Dir(const std::string& path);
std::string Base(const std::string& path);

}  // namespace sl::fs
