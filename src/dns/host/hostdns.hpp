// The host side of DNS: finds what owns the host's resolver settings
// (systemd-resolved, NetworkManager, a resolvconf program, or nobody: then
// the resolver file is written directly) and gives the DNS server a
// manager that points the host at it and puts the host back afterwards.
// Each apply leaves a "dns_state" record that undoes it after a crash.
#pragma once

#include <memory>
#include <string>

#include "statemanager/state.hpp"
#include "core/netip.hpp"
#include "dns/hostmanager.hpp"

namespace sl::statemanager {
class Manager;
}

namespace sl::dns::host {

// Stored in the state file: the numbers are fixed.
enum class OSManagerType : int { Skylace = 0, File = 1, NetworkManager = 2, Systemd = 3, Resolvconf = 4 };
// "skylace", "file", "networkManager", "systemd", "resolvconf", "unknown".
std::string ToString(OSManagerType t);

// Where the managers read and write; tests point them elsewhere.
struct Paths {
  std::string resolvConf = "/etc/resolv.conf";
  std::string backup = "/etc/resolv.conf.original.skylace";
  std::string nsswitch = "/etc/nsswitch.conf";
  // The copy of the backup an unclean-shutdown restore puts back.
  std::string uncleanCopy;
};
// The real paths; the copy from SL_UNCLEAN_SHUTDOWN_RESOLV_FILE, else
// "resolv.conf" in SL_STATE_DIR (or /var/lib/skylace).
Paths DefaultPaths();

// The managers' undo record.
class ShutdownState final : public statemanager::CleanableState {
 public:
  int ManagerType = 0;
  IPAddr DNSAddress;     // resolver-file manager only
  std::string WgIface;   // D-Bus and resolvconf managers

  std::string Name() const override { return "dns_state"; }
  Result<std::string> MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;
  Error Cleanup() override;
};

// A real manager: it can also undo an earlier run's change.
class OSHostManager : public HostManager {
 public:
  virtual Error restoreUncleanShutdownDNS(const IPAddr& storedDNSAddress) = 0;
};

// Detects the kind, logs it and creates its manager.
Result<std::shared_ptr<OSHostManager>> NewHostManager(const std::string& ifaceName);
// The manager of a given kind (unknown kinds: the resolver file).
Result<std::shared_ptr<OSHostManager>> NewHostManagerFromType(const std::string& ifaceName, int kind,
                                                              const Paths& paths = DefaultPaths());

// What the DNS server plugs in.
HostManagerFactory Factory();
void RegisterShutdownState(statemanager::Manager& m);

}  // namespace sl::dns::host
