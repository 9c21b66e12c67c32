// The systemd-resolved manager: per-link DNS server, domains and default
// route over resolved's D-Bus interface; the link is reverted on restore.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>

#include "statemanager/manager.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "dns/host/dbus.hpp"
#include "dns/host/managers.hpp"

namespace sl::dns::host {

namespace {

// Bus name, manager object path and the two interfaces of systemd-resolved that every call below
// uses.
constexpr const char* kResolved = "org.freedesktop.resolve1";
constexpr const char* kResolvedPath = "/org/freedesktop/resolve1";
constexpr const char* kManagerIface = "org.freedesktop.resolve1.Manager";
constexpr const char* kLinkIface = "org.freedesktop.resolve1.Link";

// Asks the resolved manager for the object path of the link with this interface index. The path is
// copied into a std::string because the pointer filled in by sd_bus_message_read points into the
// reply message, which is released when reply goes out of scope.
Result<std::string> GetLink(sd_bus* bus, int index) {
  auto m = dbus::NewCall(bus, kResolved, kResolvedPath, kManagerIface, "GetLink");
  if (!m) return m.error();
  if (auto err = dbus::Check(sd_bus_message_append(m->get(), "i", index), "append")) return err;
  auto reply = dbus::Call(bus, m->get());
  if (!reply) return reply.error();
  const char* path = nullptr;
  if (auto err = dbus::Check(sd_bus_message_read(reply->get(), "o", &path), "read link")) return err;
  return std::string(path);
}

// Interfaces that are up and not loopback, but the one named.
std::vector<std::pair<int, std::string>> OtherUpInterfaces(const std::string& skip, Error& err) {
  std::vector<std::pair<int, std::string>> out;
  // On a listing failure err is set and an empty list is returned, so callers must check err
  // rather than rely on an empty list.
  struct if_nameindex* list = ::if_nameindex();
  if (!list) {
    err = Errorf("list interfaces: %w", ErrnoError(errno));
    return out;
  }
  // One datagram socket is used only as a handle for the SIOCGIFFLAGS query. If it cannot be
  // created, every interface is skipped, which gives an empty list with err left unset.
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (struct if_nameindex* i = list; i->if_index != 0; ++i) {
    if (skip == i->if_name) continue;
    ifreq r{};
    std::strncpy(r.ifr_name, i->if_name, IFNAMSIZ - 1);
    if (s < 0 || ::ioctl(s, SIOCGIFFLAGS, &r) != 0) continue;
    if (!(r.ifr_flags & IFF_UP) || (r.ifr_flags & IFF_LOOPBACK)) continue;
    out.emplace_back(static_cast<int>(i->if_index), i->if_name);
  }
  if (s >= 0) ::close(s);
  ::if_freenameindex(list);
  return out;
}

// Unmapping makes an IPv4-mapped IPv6 address compare equal to its IPv4 form, so a server reported
// both ways is kept once. First-seen order is preserved.
void AddNameserver(std::vector<IPAddr>& out, IPAddr ip) {
  ip = ip.Unmap();
  if (!ip.IsValid() || ip.IsUnspecified()) return;
  // Link-local servers would need the interface as zone, which our
  // addresses do not carry: they are used without it.
  if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
}

// Drives one link of systemd-resolved. Create binds it to an interface's link object,
// applyDNSConfig pushes server, domains and default route to that link, and restoreHostDNS reverts
// it. Each D-Bus call opens its own bus connection.
class SystemdDbusConfigurator final : public OSHostManager {
 public:
  // if_nametoindex returns 0 for an unknown interface. The original nameservers are read from the
  // other default-route links once here, before any setting of this link changes.
  static Result<std::shared_ptr<OSHostManager>> Create(const std::string& iface) {
    unsigned idx = ::if_nametoindex(iface.c_str());
    if (idx == 0) return Errorf("get interface: %w", Errorf("route ip+net: no such network interface"));
    auto bus = dbus::Open();
    if (!bus) return Errorf("get dbus resolved dest: %w", bus.error());
    auto link = GetLink(bus->get(), static_cast<int>(idx));
    if (!link) return Errorf("get dbus link method: %w", link.error());
    log::Debugf("got dbus Link interface: %s from net interface %s and index %d", *link, iface, idx);
    auto c = std::shared_ptr<SystemdDbusConfigurator>(new SystemdDbusConfigurator());
    c->dbusLinkObject_ = *link;
    c->ifaceName_ = iface;
    c->wgIndex_ = static_cast<int>(idx);
    c->CaptureOriginalNameservers(bus->get());
    return std::shared_ptr<OSHostManager>(c);
  }

  // A failed SetDNS, SetDefaultRoute or SetDomains aborts with an error. Failures of DNSSEC,
  // DNS-over-TLS, state saving and cache flush are only logged. Steps that already succeeded are
  // not undone when a later one fails.
  Error applyDNSConfig(const HostDNSConfig& config, statemanager::Manager& stateManager) override {
    if (auto err = SetDNS(config)) {
      return Errorf("set interface DNS server %s:%d: %w", config.ServerIP.String(), config.ServerPort, err);
    }
    if (auto err = CallLink("SetDNSSEC", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "no"); })) {
      log::Warnf("failed to set DNSSEC to 'no': %v", err);
    }
    if (auto err = CallLink("SetDNSOverTLS", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "no"); })) {
      log::Warnf("failed to set DNSOverTLS to 'no': %v", err);
    }
    // Each entry pairs a domain with resolved's routing-only flag. For example, {a.mesh, search}
    // and {b.mesh, match-only} plus RouteAll yield [(a.mesh,false),(b.mesh,true),(.,true)];
    // disabled entries are left out.
    std::vector<std::pair<std::string, bool>> domains;
    std::vector<std::string> searchList, matchList;
    for (const auto& d : config.Domains) {
      if (d.Disabled) continue;
      domains.emplace_back(d.Domain, d.MatchOnly);
      (d.MatchOnly ? matchList : searchList).push_back(d.Domain);
    }
    if (config.RouteAll) {
      if (auto err = CallLink("SetDefaultRoute", [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 1); })) {
        return Errorf("set link as default dns router: %w", err);
      }
      // The root domain as a routing-only entry makes this link the route for every name, not just
      // the listed ones.
      domains.emplace_back(".", true);
      log::Infof("configured %s:%d as main DNS forwarder for this peer", config.ServerIP.String(), config.ServerPort);
    } else {
      if (auto err = CallLink("SetDefaultRoute", [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 0); })) {
        return Errorf("remove link as default dns router: %w", err);
      }
    }
    // The manager type and interface are saved before SetDomains runs, so they are recorded even
    // if that call fails.
    ShutdownState st;
    st.ManagerType = static_cast<int>(OSManagerType::Systemd);
    st.WgIface = ifaceName_;
    if (auto err = stateManager.UpdateState(std::move(st))) log::Errorf("failed to update shutdown state: %s", err);
    log::Infof("adding %d search domains and %d match domains. Search list: %s , Match list: %s", searchList.size(),
               matchList.size(), Sprintf("%v", searchList), Sprintf("%v", matchList));
    // r keeps the first negative sd-bus result, and later appends are skipped once one fails.
    // CallLink turns that negative value into the returned error.
    if (auto err = CallLink("SetDomains", [&](sd_bus_message* m) {
          int r = sd_bus_message_open_container(m, 'a', "(sb)");
          for (const auto& [d, routing] : domains) {
            if (r >= 0) r = sd_bus_message_append(m, "(sb)", d.c_str(), routing ? 1 : 0);
          }
          if (r >= 0) r = sd_bus_message_close_container(m);
          return r;
        })) {
      // Without its domains the link answers nothing of the mesh's names.
      Error wrapped = Errorf("setting domains configuration failed with error: %w", err);
      log::Errorf("failed to set domains for interface: %v", wrapped);
      return wrapped;
    }
    if (auto err = FlushCaches()) log::Errorf("failed to flush DNS cache: %v", err);
    return Error();
  }

  Error restoreHostDNS() override {
    log::Infof("reverting link settings and flushing cache");
    auto bus = dbus::Open();
    if (!bus) return bus.error();
    if (dbus::Ping(bus->get(), kResolved, dbusLinkObject_.c_str())) return Error();  // the link is gone
    // Revert takes no arguments and resets the per-link settings resolved holds for this link.
    if (auto err = CallLink("Revert", nullptr)) {
      // UnknownObject is likewise taken as a link that no longer exists and reported as success.
      if (dbus::HasName(err, "org.freedesktop.DBus.Error.UnknownObject")) return Error();
      return Errorf("unable to revert link configuration, got error: %w", err);
    }
    if (auto err = FlushCaches()) log::Errorf("failed to flush DNS cache: %v", err);
    return Error();
  }

  // The address argument is not used: reverting the link is enough whatever server was configured.
  Error restoreUncleanShutdownDNS(const IPAddr&) override {
    if (auto err = restoreHostDNS()) return Errorf("restoring dns via systemd: %w", err);
    return Error();
  }

  bool supportCustomPort() const override { return true; }
  std::string string() const override { return "dbus"; }
  // Returns the list captured once in Create; it is not refreshed later.
  std::vector<IPAddr> getOriginalNameservers() const override { return origNameservers_; }

 private:
  SystemdDbusConfigurator() = default;

  // Port 53 through SetDNS; any other port needs SetDNSEx (resolved 246 and
  // later): never a server entry that points the host at a port nothing
  // serves.
  Error SetDNS(const HostDNSConfig& config) {
    // Unmapping first makes an IPv4-mapped address go out as AF_INET with 4 bytes rather than
    // AF_INET6 with 16, so family and byte count agree.
    const IPAddr ip = config.ServerIP.Unmap();
    const int family = ip.Is4() ? AF_INET : AF_INET6;
    auto bytes = ip.Bytes();
    if (config.ServerPort == 53) {
      return CallLink("SetDNS", [&](sd_bus_message* m) {
        int r = sd_bus_message_open_container(m, 'a', "(iay)");
        if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
        if (r >= 0) r = sd_bus_message_append(m, "i", family);
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
        return r;
      });
    }
    Error err = CallLink("SetDNSEx", [&](sd_bus_message* m) {
      // SetDNSEx adds a 16-bit port and a server name to each entry; the name is sent empty.
      int r = sd_bus_message_open_container(m, 'a', "(iayqs)");
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iayqs");
      if (r >= 0) r = sd_bus_message_append(m, "i", family);
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
      if (r >= 0) r = sd_bus_message_append(m, "qs", config.ServerPort, "");
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    });
    // UnknownMethod means this resolved has no SetDNSEx, and the error is reworded to name the
    // port that could not be set. Other errors pass through unchanged.
    if (err && dbus::HasName(err, "org.freedesktop.DBus.Error.UnknownMethod")) {
      return Errorf("this systemd-resolved cannot use a DNS server on port %d (no SetDNSEx): %w", config.ServerPort,
                    err);
    }
    return err;
  }

  // Calls a method on this link's object. args appends the arguments and returns an sd-bus status,
  // or is empty for methods without arguments such as Revert. The reply body is discarded.
  Error CallLink(const char* method, const std::function<int(sd_bus_message*)>& args) {
    auto bus = dbus::Open();
    if (!bus) return bus.error();
    auto m = dbus::NewCall(bus->get(), kResolved, dbusLinkObject_.c_str(), kLinkIface, method);
    if (!m) return Errorf("attempting to retrieve the object, err: %w", m.error());
    if (args) {
      if (auto err = dbus::Check(args(m->get()), "append")) return Errorf("calling command with context, err: %w", err);
    }
    auto reply = dbus::Call(bus->get(), m->get());
    if (!reply) return Errorf("calling command with context, err: %w", reply.error());
    return Error();
  }

  // FlushCaches is a manager method, so it clears resolved's cache for all links, not only this
  // one.
  Error FlushCaches() {
    auto bus = dbus::Open();
    if (!bus) return bus.error();
    auto m = dbus::NewCall(bus->get(), kResolved, kResolvedPath, kManagerIface, "FlushCaches");
    if (!m) return Errorf("attempting to retrieve the object %s, err: %w", kResolvedPath, m.error());
    auto reply = dbus::Call(bus->get(), m->get());
    if (!reply) return Errorf("calling the FlushCaches method with context, err: %w", reply.error());
    return Error();
  }

  // Collects DNS servers from every other up, non-loopback interface whose resolved link has
  // DefaultRoute set. A failed lookup or property read skips that interface without logging. A
  // failure to list interfaces leaves origNameservers_ as it was.
  void CaptureOriginalNameservers(sd_bus* bus) {
    Error listErr;
    auto ifaces = OtherUpInterfaces(ifaceName_, listErr);
    if (listErr) {
      log::Warnf("capture original nameservers from systemd-resolved: %v", listErr);
      return;
    }
    std::vector<IPAddr> out;
    for (const auto& [idx, name] : ifaces) {
      auto link = GetLink(bus, idx);
      if (!link) continue;
      auto def = dbus::GetProperty(bus, kResolved, link->c_str(), kLinkIface, "DefaultRoute");
      if (!def) continue;
      int on = 0;
      if (sd_bus_message_read(def->get(), "v", "b", &on) < 0 || !on) continue;
      auto dns = dbus::GetProperty(bus, kResolved, link->c_str(), kLinkIface, "DNS");
      if (!dns) continue;
      sd_bus_message* m = dns->get();
      // The DNS property is a variant holding an array of (family, address bytes) structs, and
      // each level must be entered before its contents can be read.
      if (sd_bus_message_enter_container(m, 'v', "a(iay)") < 0) continue;
      if (sd_bus_message_enter_container(m, 'a', "(iay)") < 0) continue;
      while (sd_bus_message_enter_container(m, 'r', "iay") > 0) {
        int family = 0;
        const void* data = nullptr;
        size_t size = 0;
        // A malformed entry stops reading this link's remaining entries, while servers already
        // collected are kept.
        if (sd_bus_message_read(m, "i", &family) < 0 || sd_bus_message_read_array(m, 'y', &data, &size) < 0) break;
        // Leaving the struct lets the next enter_container call reach the following array element.
        sd_bus_message_exit_container(m);
        // Only 4-byte and 16-byte addresses are taken; other lengths are skipped.
        if (size == 4 || size == 16) {
          AddNameserver(out, IPAddr::FromBytes({static_cast<const uint8_t*>(data), size}));
        }
      }
    }
    if (out.empty()) {
      log::Warnf("no original nameservers captured from systemd-resolved default-route links; DNS fallback will be "
                 "empty");
    } else {
      std::vector<std::string> texts;
      for (const auto& ip : out) texts.push_back(ip.String());
      log::Debugf("captured %d original nameservers from systemd-resolved default-route links: %v", out.size(), texts);
    }
    origNameservers_ = out;
  }

  // Object path of this interface's link in resolved, as returned by GetLink; every per-link call
  // targets it.
  std::string dbusLinkObject_;
  // Name of the managed interface. It is excluded from nameserver capture and stored in the
  // shutdown state.
  std::string ifaceName_;
  int wgIndex_ = 0;
  std::vector<IPAddr> origNameservers_;
};

}  // namespace

// Exposes Create of the anonymous-namespace class as the systemd-resolved manager factory.
Result<std::shared_ptr<OSHostManager>> NewSystemdDbusConfigurator(const std::string& ifaceName) {
  return SystemdDbusConfigurator::Create(ifaceName);
}

// Each probe opens its own bus connection when called. resolvedRunning reports whether the
// resolved manager object answers a ping and logs failures only at trace level. resolvConfMode
// returns the manager's ResolvConfMode string, or nullopt after logging the error.
Probes SystemProbes() {
  Probes p;
  p.resolvedRunning = [] {
    auto bus = dbus::Open();
    if (!bus) {
      log::Tracef("error getting dbus object: %s", bus.error());
      return false;
    }
    if (auto err = dbus::Ping(bus->get(), kResolved, kResolvedPath)) {
      log::Tracef("error calling dbus: %s", err);
      return false;
    }
    return true;
  };
  p.resolvConfMode = []() -> std::optional<std::string> {
    auto bus = dbus::Open();
    Result<std::string> mode = bus ? dbus::GetStringProperty(bus->get(), kResolved, kResolvedPath, kManagerIface,
                                                               "ResolvConfMode")
                                   : Result<std::string>(bus.error());
    if (!mode) {
      log::Errorf("got an error while checking systemd resolv conf mode, error: %s",
                  Errorf("getting property %s: %w", "org.freedesktop.resolve1.Manager.ResolvConfMode", mode.error()));
      return std::nullopt;
    }
    return *mode;
  };
  p.networkManagerUsable = [] { return NetworkManagerUsable(); };
  return p;
}

}  // namespace sl::dns::host
