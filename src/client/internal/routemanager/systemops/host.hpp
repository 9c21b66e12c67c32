// The host files the routing set-up touches: the routing-table names
// (rt_tables) and kernel parameters under /proc/sys.
#pragma once

#include <map>
#include <string>

#include "core/result.hpp"

namespace sl::systemops {

inline constexpr int kRoutingTableID = 7120;
inline constexpr const char* kRoutingTableName = "skylace";
inline constexpr const char* kRtTablesPath = "/etc/iproute2/rt_tables";

// "ID exists with different name"
extern const Error ErrTableIDExists;

// Names table id in the file unless it already is; a missing file is left
// alone (nothing to do).
Error AddRoutingTableName(const std::string& path = kRtTablesPath, int id = kRoutingTableID,
                          const std::string& name = kRoutingTableName);

// Sets one kernel parameter and returns the value found before. With
// onlyIfOne the value is changed only while it is 1. An interface name inside
// the key may contain dots.
Result<int> SetSysctl(const std::string& key, int value, bool onlyIfOne, const std::string& procRoot = "/proc/sys");

// The routing set-up's parameters: src_valid_mark on, and rp_filter loose
// (2) where it is strict (1), for "all" and every interface but "lo" and the
// WireGuard interface. Every key read is remembered with the value found,
// also when the set-up failed.
struct SysctlResult {
  std::map<std::string, int> saved;
  Error err;
};
SysctlResult SetupSysctl(const std::string& wgIface, const std::string& procRoot = "/proc/sys");
// Writes every remembered value back.
Error CleanupSysctl(const std::map<std::string, int>& saved, const std::string& procRoot = "/proc/sys");

}  // namespace sl::systemops
