// Whether this process, as invoked, holds what tun mode needs: CAP_NET_ADMIN
// and a way to run WireGuard (the kernel module or an openable TUN device).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"

namespace agent {

struct TunPrivilege {
  bool OK = false;
  std::string Platform;
  std::vector<std::string> Missing;  // sorted
  std::map<std::string, std::string> Checks;
  std::string Remedy;

  // "tun privilege on linux: OK [cap_net_admin=... wireguard_or_tun=...]"
  std::string String() const;
  sl::json::Value ToJson() const;
};

struct PrivilegeSystem {
  std::function<sl::Result<std::string>()> readStatus;
  std::function<uid_t()> euid;
  // detail text and ok flag
  std::function<std::pair<std::string, bool>(const std::string& path)> probeDevice;
  // nil when the path's status can be read
  std::function<sl::Error(const std::string& path)> pathTest;
};

sl::Result<uint64_t> capEffFromStatus(const std::string& status);
std::pair<std::string, bool> writableDevice(const std::string& path);
TunPrivilege linuxTunPrivilege(const PrivilegeSystem& sys);
TunPrivilege tunPrivilegeCheck();

// The --preflight document.
sl::json::Value PreflightReport(const std::string& networkMode, const TunPrivilege& p);

}  // namespace agent
