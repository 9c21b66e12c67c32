/*
 * Chooses and builds the host's resolver manager. DefaultPaths supplies file locations,
 * GetOSDNSManagerType detects which facility owns the settings, and NewHostManagerFromType maps
 * that type to a configurator. ShutdownState is the JSON record kept for crash recovery. Its
 * Cleanup rebuilds the recorded manager and asks it to undo the settings left behind. Factory
 * adapts NewHostManager to the HostManager interface.
 */
#include "dns/host/hostdns.hpp"

#include <net/if.h>

#include "statemanager/manager.hpp"
#include "core/env.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "dns/host/managers.hpp"

namespace sl::dns::host {

std::string ToString(OSManagerType t) {
  switch (t) {
    case OSManagerType::Skylace: return "skylace";
    case OSManagerType::File: return "file";
    case OSManagerType::NetworkManager: return "networkManager";
    case OSManagerType::Systemd: return "systemd";
    case OSManagerType::Resolvconf: return "resolvconf";
  }
  // Reached for integers outside the enum, e.g. a value cast from a state file.
  return "unknown";
}

Paths DefaultPaths() {
  Paths p;
  // An explicit file path wins. Otherwise the state directory (default /var/lib/skylace) gets
  // "resolv.conf", with a slash added only when missing: "/state" gives "/state/resolv.conf".
  if (auto f = env::LookupNonEmpty("SL_UNCLEAN_SHUTDOWN_RESOLV_FILE")) {
    p.uncleanCopy = *f;
  } else {
    std::string dir = env::LookupNonEmpty("SL_STATE_DIR").value_or("/var/lib/skylace");
    p.uncleanCopy = dir + (dir.ends_with('/') ? "" : "/") + "resolv.conf";
  }
  return p;
}

bool InterfaceExists(const std::string& ifaceName) {
  // if_nametoindex returns 0 for an unknown name. The empty name is rejected before the call.
  return !ifaceName.empty() && ::if_nametoindex(ifaceName.c_str()) != 0;
}

Result<std::string> ShutdownState::MarshalJSON() const {
  json::Value v = json::Value::object();
  v["ManagerType"] = ManagerType;
  // An invalid address is written as "", which UnmarshalJSON skips, so DNSAddress stays unset on
  // load.
  v["DNSAddress"] = DNSAddress.IsValid() ? DNSAddress.String() : "";
  v["WgIface"] = WgIface;
  std::string s = json::Write(v, json::Layout::Compact);
  // The compact layout ends its output with a newline, which is removed.
  s.pop_back();  // the layout's newline
  return s;
}

// Missing or wrongly typed fields keep their current values. The only failures are text that does
// not parse, a value that is not an object, and a non-empty address that cannot be parsed.
Error ShutdownState::UnmarshalJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return v.error();
  if (!v->is_object()) return NewError("dns_state: not an object");
  if (const auto* t = json::Find(*v, "ManagerType"); t && t->is_number_integer()) ManagerType = t->get<int>();
  if (const auto* a = json::Find(*v, "DNSAddress"); a && a->is_string() && !a->get<std::string>().empty()) {
    auto ip = IPAddr::Parse(a->get<std::string>());
    if (!ip) return Errorf("dns_state: DNSAddress: %w", ip.error());
    DNSAddress = *ip;
  }
  if (const auto* w = json::Find(*v, "WgIface"); w && w->is_string()) WgIface = w->get<std::string>();
  return Error();
}

Error ShutdownState::Cleanup() {
  // The stored integer is cast back unchecked; values outside the enum fall to the file
  // configurator below.
  auto kind = static_cast<OSManagerType>(ManagerType);
  // Per-link settings go with their link: a link that is gone holds
  // nothing to undo (and no manager can be made for it).
  if ((kind == OSManagerType::NetworkManager || kind == OSManagerType::Systemd) && !InterfaceExists(WgIface)) {
    log::Infof("interface %s is gone: no DNS settings of it to restore", WgIface);
    return Error();
  }
  auto m = NewHostManagerFromType(WgIface, ManagerType);
  if (!m) return Errorf("create previous host manager: %w", m.error());
  if (auto err = (*m)->restoreUncleanShutdownDNS(DNSAddress)) return Errorf("restore unclean shutdown dns: %w", err);
  return Error();
}

Result<std::shared_ptr<OSHostManager>> NewHostManagerFromType(const std::string& ifaceName, int kind,
                                                              const Paths& paths) {
  // Every other value, including File and this program's own type, gets the file configurator.
  switch (static_cast<OSManagerType>(kind)) {
    case OSManagerType::NetworkManager: return NewNetworkManagerDbusConfigurator(ifaceName);
    case OSManagerType::Systemd: return NewSystemdDbusConfigurator(ifaceName);
    case OSManagerType::Resolvconf: return NewResolvconfManager(ifaceName, paths);
    default: return NewFileConfigurator(paths);
  }
}

Result<std::shared_ptr<OSHostManager>> NewHostManager(const std::string& ifaceName) {
  Paths paths = DefaultPaths();
  // A detection failure, such as an unreadable resolver file, fails creation.
  auto d = GetOSDNSManagerType(paths, SystemProbes());
  if (!d) return Errorf("get os dns manager type: %w", d.error());
  log::Infof("System DNS manager discovered: %s (%s)", ToString(d->type), d->reason);
  auto m = NewHostManagerFromType(ifaceName, static_cast<int>(d->type), paths);
  if (!m) return Errorf("create host manager: %w", m.error());
  return m;
}

HostManagerFactory Factory() {
  return [](const std::string& ifaceName) -> Result<std::shared_ptr<HostManager>> {
    auto m = NewHostManager(ifaceName);
    if (!m) return m.error();
    // Upcasts the shared pointer to the HostManager base, sharing ownership.
    return std::shared_ptr<HostManager>(*m);
  };
}

void RegisterShutdownState(statemanager::Manager& m) { m.RegisterState<ShutdownState>(); }

}  // namespace sl::dns::host
