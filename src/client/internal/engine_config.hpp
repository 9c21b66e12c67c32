// What the supervisor hands the engine for one session.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/duration.hpp"
#include "core/wgkey.hpp"
#include "iface/address.hpp"

namespace sl::profilemanager {
// Declared here only so ProfileConfig can point to it without this header including its
// definition.
struct Config;
}

namespace sl::internal {

// Unset is the zero value and is kept apart from an explicit Off, so a session can tell a setting
// that was never given from one that was turned off.
enum class LazyConnState { Unset = 0, On = 1, Off = 2 };

struct EngineConfig {
  int WgPort = 0;
  std::string WgIfaceName;
  iface::Address WgAddr;
  WgKey WgPrivateKey;
  bool NetworkMonitor = false;
  std::vector<std::string> IFaceBlackList;
  bool DisableIPv6Discovery = false;
  std::optional<WgKey> PreSharedKey;
  int UDPMuxPort = 0;
  int UDPMuxSrflxPort = 0;
  std::string SSHKey;
  std::vector<std::string> NATExternalIPs;
  std::string CustomDNSAddress;
  bool RosenpassEnabled = false;
  bool RosenpassPermissive = false;
  bool ServerSSHAllowed = true;
  bool RemoteJobsAllowed = false;
  // Each of these is optional rather than a plain bool, so "not given" stays distinct from an
  // explicit false.
  std::optional<bool> EnableSSHRoot, EnableSSHSFTP, EnableSSHLocalPortForwarding, EnableSSHRemotePortForwarding,
      DisableSSHAuth;
  Duration DNSRouteInterval{0};
  bool DisableClientRoutes = false;
  bool DisableServerRoutes = false;
  bool DisableDNS = false;
  bool DisableFirewall = false;
  bool BlockLANAccess = false;
  bool BlockInbound = false;
  bool DisableIPv6 = false;
  std::optional<int64_t> SyncMessageVersion;
  LazyConnState LazyConnection = LazyConnState::Unset;
  uint16_t MTU = 1280;
  // A non-owning pointer that is null by default; whoever sets it must keep the Config alive for
  // as long as the session uses it.
  const profilemanager::Config* ProfileConfig = nullptr;
  std::string LogPath;
  std::string TempDir;
  std::string StateDir;
};

}  // namespace sl::internal
