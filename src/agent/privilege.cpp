/*
 * Decides whether this process can run tun mode on Linux. linuxTunPrivilege fills one Checks entry
 * for the CAP_NET_ADMIN bit, read from the status file with euid as fallback, and one for the
 * wireguard kernel module or an openable TUN device. Every failed check goes into a sorted Missing
 * list, and a Remedy is attached when that list is not empty. System access goes through
 * PrivilegeSystem so a fake can replace it; tunPrivilegeCheck wires in the real calls. String,
 * ToJson and PreflightReport render the result.
 */
#include "agent/privilege.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/format.hpp"
#include "core/fs.hpp"

namespace agent {

using sl::Error;
using sl::Errorf;
using sl::Sprintf;

namespace {

constexpr const char* kStatusPath = "/proc/self/status";
constexpr const char* kModulePath = "/sys/module/wireguard";
constexpr const char* kTunPath = "/dev/net/tun";
// CAP_NET_ADMIN is capability number 12, so its bit in the CapEff mask is 1<<12 = 0x1000.
constexpr uint64_t kCapNetAdmin = 1ULL << 12;

const char* const kRemedy =
    "grant this process CAP_NET_ADMIN and give it /dev/net/tun. Any one of:\n"
    "  * run the service as root (a systemd SYSTEM unit, not --user);\n"
    "  * keep it unprivileged and grant just this binary the capability:\n"
    "      sudo setcap cap_net_admin,cap_net_raw+eip <path to quorlin-agent>\n"
    "    (an operator step: an agent session cannot grant itself privilege);\n"
    "  * in a container, start it with --cap-add=NET_ADMIN --device=/dev/net/tun.\n"
    "Or, to keep this peer deliberately unroutable-from-the-OS, pass\n"
    "--network-mode netstack explicitly -- it is never chosen automatically.";

// Returns a view into s, so it must not outlive the string it was cut from.
std::string_view TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Scans line by line for the first "CapEff:" line: "CapEff:\t0000000000001000" yields 0x1000. More
// than 16 hex digits gives a range error, any non-hex character a syntax error, and a missing line
// an error giving the byte count.
sl::Result<uint64_t> capEffFromStatus(const std::string& status) {
  size_t pos = 0;
  // Using <= lets a last line with no newline be checked; the break below ends the scan after that
  // line.
  while (pos <= status.size()) {
    size_t nl = status.find('\n', pos);
    std::string_view line = std::string_view(status).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    if (line.starts_with("CapEff:")) {
      std::string value(TrimSpace(line.substr(7)));
      if (value.empty()) return Errorf("CapEff line has no value: %q", std::string(line));
      // At most 16 hex digits always fit in 64 bits, so the stoull below cannot overflow or throw.
      bool hex = value.size() <= 16 && std::all_of(value.begin(), value.end(), [](char c) {
                   return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                 });
      if (!hex) {
        Error cause = value.size() > 16 && std::all_of(value.begin(), value.end(), ::isxdigit)
                          ? Errorf("strconv.ParseUint: parsing %q: value out of range", value)
                          : Errorf("strconv.ParseUint: parsing %q: invalid syntax", value);
        return Errorf("CapEff value %q is not a 64-bit hex mask: %w", value, cause);
      }
      return static_cast<uint64_t>(std::stoull(value, nullptr, 16));
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return Errorf("no CapEff line in %d bytes of status", status.size());
}

// The device is opened read-write and closed at once; on failure the detail is the open error's
// message.
std::pair<std::string, bool> writableDevice(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return {sl::PathError("open", path, errno).Message(), false};
  ::close(fd);
  return {"openable read-write", true};
}

// A status file that is unreadable or unparseable counts as "assumed" held when euid is 0, and as
// "unknown" and missing otherwise. A parsed mask decides on its own, so euid 0 without the bit is
// reported NOT held.
TunPrivilege linuxTunPrivilege(const PrivilegeSystem& sys) {
  TunPrivilege p;
  p.Platform = "linux";
  const uid_t euid = sys.euid();

  auto status = sys.readStatus();
  if (!status) {
    if (euid != 0) {
      p.Checks["cap_net_admin"] = Sprintf("unknown: %s unreadable (%v) and euid=%d", kStatusPath, status.error(), euid);
      p.Missing.push_back("cap_net_admin");
    } else {
      p.Checks["cap_net_admin"] = Sprintf("assumed: %s unreadable (%v) but euid=0", kStatusPath, status.error());
    }
  } else if (auto mask = capEffFromStatus(*status); !mask) {
    if (euid == 0) {
      p.Checks["cap_net_admin"] = Sprintf("assumed: %v but euid=0", mask.error());
    } else {
      p.Checks["cap_net_admin"] = Sprintf("unknown: %v (euid=%d)", mask.error(), euid);
      p.Missing.push_back("cap_net_admin");
    }
  } else if (*mask & kCapNetAdmin) {
    p.Checks["cap_net_admin"] = Sprintf("held (CapEff=%016x, euid=%d)", *mask, euid);
  } else {
    p.Checks["cap_net_admin"] = Sprintf("NOT held (CapEff=%016x, euid=%d)", *mask, euid);
    p.Missing.push_back("cap_net_admin");
  }

  // The module directory alone satisfies this check, even when the device will not open. The
  // device is probed either way so its detail appears in the text.
  Error modErr = sys.pathTest(kModulePath);
  auto [detail, tunOK] = sys.probeDevice(kTunPath);
  if (!modErr) {
    p.Checks["wireguard_or_tun"] =
        Sprintf("in-kernel wireguard module present (%s); %s: %s", kModulePath, kTunPath, detail);
  } else if (tunOK) {
    p.Checks["wireguard_or_tun"] = Sprintf(
        "%s %s; no in-kernel wireguard module (%v) so skylace uses userspace wireguard over tun", kTunPath, detail, modErr);
  } else {
    p.Checks["wireguard_or_tun"] = Sprintf("neither: %s -> %s, and %s -> %v", kTunPath, detail, kModulePath, modErr);
    p.Missing.push_back("wireguard_or_tun");
  }

  // Sorted so the Missing order does not depend on which check ran first.
  std::sort(p.Missing.begin(), p.Missing.end());
  p.OK = p.Missing.empty();
  if (!p.OK) p.Remedy = kRemedy;
  return p;
}

TunPrivilege tunPrivilegeCheck() {
  PrivilegeSystem sys;
  sys.readStatus = [] { return sl::fs::ReadFile(kStatusPath); };
  sys.euid = [] { return ::geteuid(); };
  sys.probeDevice = writableDevice;
  sys.pathTest = [](const std::string& path) -> Error {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return sl::PathError("stat", path, errno);
    return Error();
  };
  return linuxTunPrivilege(sys);
}

// Renders, for example, "MISSING cap_net_admin,wireguard_or_tun"; Checks come out in key order
// because they are held in a std::map.
std::string TunPrivilege::String() const {
  std::string state = OK ? "OK" : "MISSING ";
  if (!OK) {
    for (size_t i = 0; i < Missing.size(); ++i) state += (i ? "," : "") + Missing[i];
  }
  std::string checks;
  for (const auto& [k, v] : Checks) {
    if (!checks.empty()) checks += " ";
    checks += k + "=" + v;
  }
  return Sprintf("tun privilege on %s: %s [%s]", Platform, state, checks);
}

// missing and remedy are left out when empty; checks is always present, as an object.
sl::json::Value TunPrivilege::ToJson() const {
  sl::json::Value j = sl::json::Value::object();
  j["ok"] = OK;
  j["platform"] = Platform;
  if (!Missing.empty()) j["missing"] = Missing;
  sl::json::Value checks = sl::json::Value::object();
  for (const auto& [k, v] : Checks) checks[k] = v;
  j["checks"] = checks;
  if (!Remedy.empty()) j["remedy"] = Remedy;
  return j;
}

// Netstack mode needs no tun privilege, so can_run is true there whatever p holds; any other mode
// string takes p.OK.
sl::json::Value PreflightReport(const std::string& networkMode, const TunPrivilege& p) {
  sl::json::Value j = sl::json::Value::object();
  j["network_mode"] = networkMode;
  j["can_run"] = networkMode == "netstack" ? true : p.OK;
  j["tun_privilege"] = p.ToJson();
  return j;
}

}  // namespace agent
