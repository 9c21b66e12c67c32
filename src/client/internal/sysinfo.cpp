/*
 * Gathers the host description sent to the management service: kernel and OS release, hostname,
 * CPU count, up interfaces' addresses with their MAC, DMI hardware strings with a cloud and
 * virtualisation guess, and configuration flags. The DMI part is read once per process and cached
 * in a function-local static, while addresses and os-release are read on every call.
 * CheckFileAndProcess reports, for each given path, whether the file exists and whether some
 * running process's executable is exactly that path.
 */
#include <filesystem>
#include <set>
#include <algorithm>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "client/internal/connect.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/netip.hpp"
#include "management/client/client.hpp"

namespace sl::internal {

namespace {

struct StaticInfo {
  std::string serial, product, manufacturer, cloud, platform;
};

// Only printable ASCII and tab pass. A value containing a byte above 0x7e or an embedded control
// character is rejected whole rather than trimmed.
bool Ascii(const std::string& s) {
  for (unsigned char c : s) {
    if (c > 0x7e || (c < 0x20 && c != '\t')) return false;
  }
  return true;
}

std::string Dmi(const std::string& name) {
  auto v = fs::ReadFile("/sys/class/dmi/id/" + name);
  if (!v) return "";
  std::string s = *v;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return Ascii(s) ? s : "";
}

// Cloud and virtualisation platform from the machine's own DMI strings; we
// never ask metadata services (that would send traffic off this machine).
std::pair<std::string, std::string> EnvironmentFromDMI(const std::string& vendor, const std::string& product,
                                                       const std::string& bios) {
  std::string cloud, platform;
  auto has = [](const std::string& s, const char* what) { return s.find(what) != std::string::npos; };
  // Each chain stops at its first match, and cloud and platform are judged independently. For
  // example, vendor "QEMU" with a product containing "OpenStack" gives cloud OpenStack and
  // platform kvm.
  if (has(vendor, "Amazon") || has(product, "EC2") || has(bios, "Amazon")) cloud = "Amazon Web Services";
  else if (has(product, "Google Compute Engine") || has(vendor, "Google")) cloud = "Google Cloud Platform";
  else if (has(vendor, "Microsoft Corporation") && has(product, "Virtual Machine")) cloud = "Microsoft Azure";
  else if (has(vendor, "DigitalOcean")) cloud = "Digital Ocean";
  else if (has(vendor, "Hetzner")) cloud = "Hetzner";
  else if (has(vendor, "Alibaba")) cloud = "Alibaba Cloud";
  else if (has(vendor, "OpenStack") || has(product, "OpenStack")) cloud = "OpenStack";
  if (has(product, "KVM") || has(vendor, "QEMU") || has(product, "QEMU")) platform = "kvm";
  else if (has(product, "VMware") || has(vendor, "VMware")) platform = "vmware";
  else if (has(product, "VirtualBox")) platform = "virtualbox";
  else if (has(product, "Virtual Machine") && has(vendor, "Microsoft")) platform = "hyperv";
  return {cloud, platform};
}

const StaticInfo& Static() {
  // The lambda runs once, under C++'s thread-safe static initialisation. Later calls return the
  // cached values, so the warning below can appear at most once per process.
  static const StaticInfo info = [] {
    auto start = SteadyClock::now();
    StaticInfo s;
    std::string chassis = Dmi("chassis_serial");
    // When the chassis serial is empty or the placeholder "Default string", the board serial is
    // tried. The product serial is tried only if the board serial is empty.
    if (chassis.empty() || chassis == "Default string") chassis = Dmi("board_serial");
    if (chassis.empty()) chassis = Dmi("product_serial");
    s.serial = chassis;
    s.product = Dmi("product_name");
    s.manufacturer = Dmi("sys_vendor");
    std::tie(s.cloud, s.platform) = EnvironmentFromDMI(s.manufacturer, s.product, Dmi("bios_vendor"));
    auto took = SteadyClock::now() - start;
    if (took > std::chrono::seconds(1)) log::Warnf("updateStaticInfo took %s", FormatDuration(took));
    return s;
  }();
  return info;
}

std::vector<mgmt::SystemInfo::NetworkAddress> NetworkAddresses() {
  std::vector<mgmt::SystemInfo::NetworkAddress> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log::Warnf("failed to discover network addresses: %s", ErrnoError(errno));
    return out;
  }
  std::map<std::string, std::string> macs;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // First pass: each interface's AF_PACKET entry carries its link-layer address. Interfaces with
    // a zero-length address get no entry, and the second pass then skips all of their IP
    // addresses.
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_PACKET) continue;
    auto* ll = reinterpret_cast<sockaddr_ll*>(a->ifa_addr);
    if (ll->sll_halen == 0) continue;
    std::string mac;
    // The bytes become lowercase colon-separated hex; for example, bytes 0a 1b become "0a:1b".
    for (int i = 0; i < ll->sll_halen; ++i) mac += Sprintf(i ? ":%02x" : "%02x", ll->sll_addr[i]);
    macs[a->ifa_name] = mac;
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Second pass: only addresses on interfaces that are up and have a MAC are kept.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || !macs.count(a->ifa_name)) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    IPAddr ip = fam == AF_INET
                    ? IPAddr::FromBytes(std::span<const uint8_t>(
                          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr), 4))
                    : IPAddr::FromBytes(std::span<const uint8_t>(
                          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr), 16));
    if (!ip.IsValid() || ip.IsLoopback() || ip.IsLinkLocalUnicast() || ip.IsMulticast()) continue;
    int bits = 0;
    if (a->ifa_netmask) {
      auto bytes = fam == AF_INET ? std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(
                                                                 &reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr),
                                                             4)
                                  : std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(
                                                                 &reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr),
                                                             16);
      for (uint8_t b : bytes) bits += __builtin_popcount(b);
    }
    out.push_back({Prefix(ip, bits), macs[a->ifa_name]});
  }
  ::freeifaddrs(list);
  return out;
}

std::map<std::string, std::string> OsRelease() {
  std::map<std::string, std::string> out;
  std::ifstream f("/etc/os-release");
  if (!f) {
    log::Warnf("failed to open file /etc/os-release: %s", ErrnoError(errno));
    return out;
  }
  std::string line;
  while (std::getline(f, line)) {
    // Lines without '=' are skipped, and all quotes in the value are removed, so NAME="Ubuntu"
    // becomes Ubuntu. A repeated key keeps its last value.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string v = line.substr(eq + 1);
    std::erase(v, '"');
    out[line.substr(0, eq)] = v;
  }
  return out;
}

}  // namespace

const ContextKey<std::string> kDeviceNameKey{"deviceName"};

mgmt::SystemInfo GetSystemInfo(const Context& ctx, const profilemanager::Config& cfg) {
  mgmt::SystemInfo info;
  struct utsname u {};
  ::uname(&u);
  info.kernel = u.sysname;
  info.platform = u.machine;
  info.kernelVersion = u.release;
  auto osr = OsRelease();
  // When os-release lacks NAME, the OS name falls back to the uname system name. A missing
  // VERSION_ID leaves the version empty.
  info.os = osr.count("NAME") ? osr["NAME"] : std::string(u.sysname);
  info.osVersion = osr["VERSION_ID"];
  // A non-empty device name stored in the context overrides the kernel hostname.
  if (const auto* dn = ctx.Value(kDeviceNameKey); dn && !dn->empty()) {
    info.hostname = *dn;
  } else {
    // The zeroed buffer and the byte held back keep the name terminated even if gethostname
    // truncates it.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    info.hostname = host;
  }
  // hardware_concurrency returns 0 when the count is unknown, and that 0 is reported as is.
  info.cpus = static_cast<int>(std::thread::hardware_concurrency());
  info.skylaceVersion = "development";
  info.networkAddresses = NetworkAddresses();
  const StaticInfo& s = Static();
  info.systemSerialNumber = s.serial;
  info.systemProductName = s.product;
  info.systemManufacturer = s.manufacturer;
  info.environmentCloud = s.cloud;
  info.environmentPlatform = s.platform;

  info.rosenpassEnabled = cfg.RosenpassEnabled;
  info.rosenpassPermissive = cfg.RosenpassPermissive;
  // Unset optional options take defaults: the SSH server is allowed unless set, and the other
  // optional flags default to false. syncMessageVersion keeps SystemInfo's default when unset.
  info.serverSSHAllowed = cfg.ServerSSHAllowed.value_or(true);
  info.remoteJobsAllowed = cfg.RemoteJobsAllowed.value_or(false);
  info.disableClientRoutes = cfg.DisableClientRoutes;
  info.disableServerRoutes = cfg.DisableServerRoutes;
  info.disableDNS = cfg.DisableDNS;
  info.disableFirewall = cfg.DisableFirewall;
  info.blockLANAccess = cfg.BlockLANAccess;
  info.blockInbound = cfg.BlockInbound;
  info.disableIPv6 = cfg.DisableIPv6;
  info.enableSSHRoot = cfg.EnableSSHRoot.value_or(false);
  info.enableSSHSFTP = cfg.EnableSSHSFTP.value_or(false);
  info.enableSSHLocalPortForwarding = cfg.EnableSSHLocalPortForwarding.value_or(false);
  info.enableSSHRemotePortForwarding = cfg.EnableSSHRemotePortForwarding.value_or(false);
  info.disableSSHAuth = cfg.DisableSSHAuth.value_or(false);
  if (cfg.SyncMessageVersion) info.syncMessageVersion = static_cast<int32_t>(*cfg.SyncMessageVersion);
  return info;
}

}  // namespace sl::internal

namespace sl::internal {

std::vector<mgmt::SystemInfo::File> CheckFileAndProcess(const std::vector<std::string>& paths) {
  std::set<std::string> running;
  std::error_code ec;
  // Collects the executable path of every process whose /proc entry can be read. Entries that are
  // not all digits are not processes, and a failing read_symlink (the process exited, or no
  // permission) is skipped. If /proc cannot be listed, ec is set and the set stays empty.
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
      continue;
    }
    std::error_code rec;
    auto exe = std::filesystem::read_symlink(e.path() / "exe", rec);
    if (!rec) running.insert(exe.string());
  }
  std::vector<mgmt::SystemInfo::File> out;
  for (const auto& p : paths) {
    mgmt::SystemInfo::File f;
    f.path = p;
    std::error_code fec;
    // Matching uses the exact path string, so a path reaches processIsRunning only in the resolved
    // form that /proc/<pid>/exe shows. An error from exists counts as absent.
    f.exist = std::filesystem::exists(p, fec);
    f.processIsRunning = running.count(p) > 0;
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace sl::internal
