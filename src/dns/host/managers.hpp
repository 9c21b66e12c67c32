// The four host managers and the kind detection (internal to the host DNS
// component; sd-bus stays in the .cpp files).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dns/host/hostdns.hpp"
#include "dns/host/resolv_conf.hpp"

namespace sl::dns::host {

// ---- kind detection

struct Probes {
  // systemd-resolved answers a ping on the system bus.
  std::function<bool()> resolvedRunning;
  // NetworkManager answers a ping and its version and DNS mode are supported.
  std::function<bool()> networkManagerUsable;
  // systemd-resolved's ResolvConfMode; nullopt when it cannot be read.
  std::function<std::optional<std::string>()> resolvConfMode;
};
Probes SystemProbes();

struct Detection {
  OSManagerType type = OSManagerType::File;
  std::string reason;
};
Result<Detection> GetOSDNSManagerType(const Paths& paths, const Probes& probes);
// nss-resolve comes before dns on the hosts line.
bool NssResolveInUse(const std::string& nsswitchPath);

// NetworkManager versions this manager works with.
bool NetworkManagerVersionSupported(const std::string& version);
// NetworkManager answers on the system bus with a supported version and a
// DNS mode that takes per-device settings.
bool NetworkManagerUsable();

// ---- managers

std::shared_ptr<OSHostManager> NewFileConfigurator(const Paths& paths);

enum class ResolvconfFlavour : int { Openresolv = 0, Resolvconf = 1 };
std::string ToString(ResolvconfFlavour f);
// program: the resolvconf command (looked up in PATH).
std::shared_ptr<OSHostManager> NewResolvconfManager(const std::string& ifaceName, const Paths& paths,
                                                    const std::string& program = "resolvconf");

Result<std::shared_ptr<OSHostManager>> NewSystemdDbusConfigurator(const std::string& ifaceName);
Result<std::shared_ptr<OSHostManager>> NewNetworkManagerDbusConfigurator(const std::string& ifaceName);

// Whether a network interface of that name exists.
bool InterfaceExists(const std::string& ifaceName);

}  // namespace sl::dns::host
