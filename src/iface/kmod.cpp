/*
 * Decides whether the wireguard and tun kernel modules are available and loads them with their
 * dependencies. Every file read, directory walk, syscall and probe goes through the function
 * members of System, so the logic can run against a fake one. StatusOf reads /proc/modules.
 * LoadModule checks modules.builtin and the current status first, then finds the module file under
 * moduleDir, reads its dependencies from modules.dep, and loads each of those before the module
 * itself through LoadFile. RealSystem binds the members to the host.
 */
#include "iface/kmod.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <vector>

#include "core/env.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "iface/rtnl.hpp"

#ifndef MODULE_INIT_COMPRESSED_FILE
// finit_module's flag asking the kernel to decompress the file; defined here only when the system
// headers do not provide it.
#define MODULE_INIT_COMPRESSED_FILE 4
#endif

namespace sl::iface::kmod {

namespace {

// Splits on runs of whitespace, so "a   b" gives two fields and a blank line gives none.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Each line is a module path, compared by derived name, so "kernel/x/wireguard.ko" matches
// "wireguard". An unreadable file counts as not built in.
bool Builtin(const System& sys, const std::string& name) {
  auto text = sys.readFile(sys.moduleDir + "/modules.builtin");
  if (!text) return false;
  for (const auto& l : Lines(*text)) {
    if (!l.empty() && ModuleNameFromPath(l) == name) return true;
  }
  return false;
}

Error LoadFile(const System& sys, const std::string& path) {
  // Relies on the enum order Loading < Live < InUse: a module in any of these states is skipped as
  // already done.
  if (StatusOf(sys, ModuleNameFromPath(path)) >= ModuleStatus::Loading) return Error();
  Error err = sys.loadFromFile(path, 0);
  if (!err) return Error();
  int e = ErrnoOf(err);
  if (e == ENOEXEC) {
    // A compressed module (.ko.xz, .ko.zst): let the kernel decompress it.
    Error again = sys.loadFromFile(path, MODULE_INIT_COMPRESSED_FILE);
    if (!again) return Error();
    return Errorf("module file %s is compressed and this kernel cannot load it as is: %w", path, again);
  }
  // ENOSYS means finit_module is unavailable, so the whole image is read into memory and handed to
  // init_module instead.
  if (e == ENOSYS) {
    auto image = sys.readFile(path);
    if (!image) return image.error();
    return sys.loadFromMemory(*image);
  }
  return err;
}

}  // namespace

// Strips the directory, then every dot suffix, then surrounding whitespace, then maps '-' to '_'.
// For example, "/m/wire-guard.ko.xz" becomes "wire-guard.ko.xz", then "wire-guard.ko", then
// "wire-guard", and finally "wire_guard".
std::string ModuleNameFromPath(const std::string& path) {
  std::string base = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  for (auto dot = base.find_last_of('.'); dot != std::string::npos; dot = base.find_last_of('.')) base.resize(dot);
  size_t b = base.find_first_not_of(" \t\r\n");
  size_t e = base.find_last_not_of(" \t\r\n");
  base = b == std::string::npos ? "" : base.substr(b, e - b + 1);
  for (char& c : base) {
    if (c == '-') c = '_';
  }
  return base;
}

// Fields are name, size, refcount, deps, state. A non-zero refcount gives InUse whatever the
// state. A short line or an unrecognised state gives Unloaded, and so does a missing line. Only a
// read failure gives Unknown, with the error stored in *err when err is given.
ModuleStatus StatusOf(const System& sys, const std::string& name, Error* err) {
  auto text = sys.readFile("/proc/modules");
  if (!text) {
    if (err) *err = text.error();
    return ModuleStatus::Unknown;
  }
  for (const auto& l : Lines(*text)) {
    auto f = Fields(l);
    if (f.empty() || f[0] != name) continue;
    if (f.size() > 2 && f[2] != "0") return ModuleStatus::InUse;
    if (f.size() > 4) {
      if (f[4] == "Live") return ModuleStatus::Live;
      if (f[4] == "Loading") return ModuleStatus::Loading;
      if (f[4] == "Unloading") return ModuleStatus::Unloading;
    }
    return ModuleStatus::Unloaded;
  }
  return ModuleStatus::Unloaded;
}

// *loaded stays false on every error return and when no module file exists.
Error LoadModule(const System& sys, const std::string& name, bool* loaded) {
  if (loaded) *loaded = false;
  if (Builtin(sys, name) || StatusOf(sys, name) >= ModuleStatus::Loading) {
    if (loaded) *loaded = true;
    return Error();
  }
  std::string path;
  // The walk stops at the first regular file whose derived name matches. If none matches, path
  // stays empty.
  Error walkErr = sys.walk(sys.moduleDir, [&](const std::string& p) {
    if (ModuleNameFromPath(p) != name) return false;
    path = p;
    return true;
  });
  if (walkErr) return Errorf("couldn't find module path for %s, error: %v", name, walkErr);
  if (path.empty()) return Error();  // no such module: not loaded, not an error

  log::Infof("trying to load %s module", name);
  auto dep = sys.readFile(sys.moduleDir + "/modules.dep");
  if (!dep) return Errorf("couldn't load %s module, error: %v", name, Errorf("couldn't load list of module %s dependencies", name));
  std::vector<std::string> deps;
  bool found = false;
  // A line looks like "kernel/a.ko: kernel/b.ko kernel/c.ko". The trailing colon is dropped from
  // the first field, and the module's own name is skipped among its dependencies.
  for (const auto& l : Lines(*dep)) {
    auto f = Fields(l);
    if (f.empty()) continue;
    std::string first = f[0];
    if (!first.empty() && first.back() == ':') first.pop_back();
    if (ModuleNameFromPath(first) != name) continue;
    found = true;
    for (size_t i = 1; i < f.size(); ++i) {
      if (ModuleNameFromPath(f[i]) != name) deps.push_back(f[i]);
    }
    break;
  }
  if (!found) return Errorf("couldn't load %s module, error: %v", name, NewError("module not found"));
  for (const auto& d : deps) {
    // Relative entries are resolved against moduleDir; absolute ones are kept as they are.
    std::string full = d.front() == '/' ? d : sys.moduleDir + "/" + d;
    if (auto err = LoadFile(sys, full)) {
      return Errorf("couldn't load %s module, error: %v", name,
                    Errorf("couldn't load dependency module %s for %s", ModuleNameFromPath(d), name));
    }
  }
  if (auto err = LoadFile(sys, path)) return Errorf("couldn't load %s module, error: %v", name, err);
  if (loaded) *loaded = true;
  return Error();
}

bool WireGuardModuleIsLoaded(const System& sys) {
  if (env::ExactTrue("SL_WG_KERNEL_DISABLED")) {
    log::Debugf("WireGuard kernel module disabled because the %s env is set to true", "SL_WG_KERNEL_DISABLED");
    return false;
  }
  // A link kind the kernel already knows needs no module-file work at all.
  if (sys.linkKindKnown("wireguard")) return true;
  bool loaded = false;
  if (auto err = LoadModule(sys, "wireguard", &loaded)) log::Infof("%v", err);
  return loaded;
}

bool ModuleTunIsLoaded(const System& sys) {
  // Only stat success on the device node is checked, not whether it can be opened.
  if (sys.exists("/dev/net/tun")) return true;
  log::Infof("couldn't access device /dev/net/tun; trying to load the tun module (in a container, the NET_ADMIN "
             "capability is needed)");
  bool loaded = false;
  if (auto err = LoadModule(sys, "tun", &loaded)) {
    log::Errorf("unable to find or load tun module, got error: %v", err);
  }
  return loaded;
}

Result<System> RealSystem() {
  struct utsname u {};
  if (::uname(&u) != 0) return Errorf("read kernel release: %w", ErrnoError(errno));
  System s;
  s.moduleDir = std::string("/lib/modules/") + u.release;
  s.readFile = [](const std::string& p) { return fs::ReadFile(p); };
  s.walk = [](const std::string& root, const std::function<bool(const std::string&)>& visit) -> Error {
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root, std::filesystem::directory_options::skip_permission_denied, ec);
    if (ec) return Errorf("%s", ec.message());
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) return Errorf("%s", ec.message());
      if (it->is_regular_file(ec) && visit(it->path().string())) break;
    }
    return Error();
  };
  s.loadFromFile = [](const std::string& path, int flags) -> Error {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return PathError("open", path, errno);
    // errno is saved before close, so the close call cannot overwrite the load's error code.
    long rc = ::syscall(SYS_finit_module, fd, "", flags);
    int e = errno;
    ::close(fd);
    return rc == 0 ? Error() : ErrnoError(e);
  };
  s.loadFromMemory = [](const std::string& image) -> Error {
    // Loads from memory with an empty parameter string, the same as the file path.
    long rc = ::syscall(SYS_init_module, image.data(), image.size(), "");
    return rc == 0 ? Error() : ErrnoError(errno);
  };
  s.exists = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  s.linkKindKnown = [](const std::string& kind) { return rtnl::ProbeLinkKind(kind); };
  return s;
}

}  // namespace sl::iface::kmod
