// Kernel-module probing and loading, with every system touch passed in so
// the decisions can be exercised on a made-up system.
#pragma once

#include <functional>
#include <string>

#include "core/result.hpp"

namespace sl::iface::kmod {

enum class ModuleStatus { Unknown = 1, Unloaded = 2, Unloading = 3, Loading = 4, Live = 5, InUse = 6 };

struct System {
  std::string moduleDir;  // "/lib/modules/" + kernel release
  std::function<Result<std::string>(const std::string& path)> readFile;
  // Visits regular files under root until visit returns true.
  std::function<Error(const std::string& root, const std::function<bool(const std::string& path)>& visit)> walk;
  // finit_module on an open file; flags as the system call takes them.
  std::function<Error(const std::string& path, int flags)> loadFromFile;
  // init_module from memory.
  std::function<Error(const std::string& image)> loadFromMemory;
  // Whether a path can be examined (stat).
  std::function<bool(const std::string& path)> exists;
  // Whether the kernel knows the link kind (a probe link that cannot be
  // created for another reason proves it).
  std::function<bool(const std::string& kind)> linkKindKnown;
};

// The real system; fails only when the kernel release cannot be read.
Result<System> RealSystem();

// "wire-guard.ko.xz" -> "wire_guard".
std::string ModuleNameFromPath(const std::string& path);
ModuleStatus StatusOf(const System& sys, const std::string& name, Error* err = nullptr);
// Loads a module and its dependencies unless it is built in or already
// loading or live. A module without a file is simply not loaded (no error).
Error LoadModule(const System& sys, const std::string& name, bool* loaded = nullptr);

bool WireGuardModuleIsLoaded(const System& sys);
bool ModuleTunIsLoaded(const System& sys);

}  // namespace sl::iface::kmod
