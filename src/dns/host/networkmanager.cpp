// The NetworkManager manager: changes the DNS settings of the overlay
// device's applied connection (never its saved profile) and reapplies the
// settings it found there on restore.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "statemanager/manager.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "dns/host/dbus.hpp"
#include "dns/host/managers.hpp"

namespace sl::dns::host {

namespace {

// Bus name, root object path and device interface used by every NetworkManager call below; kNM is
// also the interface name of the root object.
constexpr const char* kNM = "org.freedesktop.NetworkManager";
constexpr const char* kNMPath = "/org/freedesktop/NetworkManager";
constexpr const char* kDevIface = "org.freedesktop.NetworkManager.Device";

// Reads a string property of a NetworkManager object and gives an empty string on any failure, so
// callers treat a missing value and an error alike.
std::string ReadString(sd_bus* bus, const char* path, const char* iface, const char* prop) {
  auto v = dbus::GetStringProperty(bus, kNM, path, iface, prop);
  return v ? *v : "";
}

// Reads an object-path property, which arrives wrapped in a variant. An empty string means the
// read failed; a "/" from NetworkManager is passed through for the caller to test.
std::string ReadObjectPath(sd_bus* bus, const char* path, const char* iface, const char* prop) {
  auto reply = dbus::GetProperty(bus, kNM, path, iface, prop);
  if (!reply) return "";
  const char* o = nullptr;
  if (sd_bus_message_read(reply->get(), "v", "o", &o) < 0 || !o) return "";
  return o;
}

void AddNameserver(std::vector<IPAddr>& out, IPAddr ip) {
  ip = ip.Unmap();
  if (!ip.IsValid() || ip.IsUnspecified()) return;
  if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
}

// How one setting of the applied connection is changed: keys dropped, then
// entries appended.
struct SettingEdit {
  // Keys of this setting that are skipped while copying, whatever their values.
  std::set<std::string> drop;
  // Runs after the kept keys are copied. An empty function adds nothing, and a setting absent from
  // src is then not created.
  std::function<int(sd_bus_message*)> add;  // appends "{sv}" entries
};

// Copies an a{sa{sv}} from src into dst with the edits applied; a setting
// that is edited but absent from src is added.
int CopySettings(sd_bus_message* dst, sd_bus_message* src, const std::map<std::string, SettingEdit>& edits) {
  // Records every setting name met in src, so the closing loop creates only settings that src
  // lacked. With a null src, only edited settings that have an add function appear; with no edits
  // the copy is verbatim. Returns the first negative sd-bus result, else the result of closing the
  // outer array.
  std::set<std::string> seen;
  int r = sd_bus_message_open_container(dst, 'a', "{sa{sv}}");
  if (r < 0) return r;
  if (src) {
    r = sd_bus_message_enter_container(src, 'a', "{sa{sv}}");
    if (r < 0) return r;
    // Each pass handles one setting entry. The loop ends with 0 at the end of the array or with a
    // negative error, which the check after the loop returns.
    while ((r = sd_bus_message_enter_container(src, 'e', "sa{sv}")) > 0) {
      const char* name = nullptr;
      if ((r = sd_bus_message_read(src, "s", &name)) < 0) return r;
      std::string setting = name;
      auto edit = edits.find(setting);
      seen.insert(setting);
      if ((r = sd_bus_message_open_container(dst, 'e', "sa{sv}")) < 0) return r;
      if ((r = sd_bus_message_append(dst, "s", setting.c_str())) < 0) return r;
      if ((r = sd_bus_message_open_container(dst, 'a', "{sv}")) < 0) return r;
      if ((r = sd_bus_message_enter_container(src, 'a', "{sv}")) < 0) return r;
      while ((r = sd_bus_message_enter_container(src, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(src, "s", &key)) < 0) return r;
        // A dropped key's variant is skipped whole, so the reader lands at the end of the entry.
        if (edit != edits.end() && edit->second.drop.contains(key)) {
          if ((r = sd_bus_message_skip(src, "v")) < 0) return r;
        } else {
          if ((r = sd_bus_message_open_container(dst, 'e', "sv")) < 0) return r;
          if ((r = sd_bus_message_append(dst, "s", key)) < 0) return r;
          // With all set to false, the copy takes exactly one complete type: here the variant with
          // whatever it holds, signature included.
          if ((r = sd_bus_message_copy(dst, src, false)) < 0) return r;
          if ((r = sd_bus_message_close_container(dst)) < 0) return r;
        }
        if ((r = sd_bus_message_exit_container(src)) < 0) return r;
      }
      if (r < 0) return r;
      if ((r = sd_bus_message_exit_container(src)) < 0) return r;  // a{sv}
      // Added entries go after the kept ones inside the same a{sv}. Because dropped keys were
      // removed first, a key that is both dropped and added appears once, with the new value.
      if (edit != edits.end() && edit->second.add && (r = edit->second.add(dst)) < 0) return r;
      if ((r = sd_bus_message_close_container(dst)) < 0) return r;  // a{sv}
      if ((r = sd_bus_message_close_container(dst)) < 0) return r;  // e
      if ((r = sd_bus_message_exit_container(src)) < 0) return r;   // e
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(src)) < 0) return r;
  }
  // Example: with an IPv6 server and no ipv6 setting in the applied connection, an ipv6 setting is
  // created that holds only dns, dns-priority and dns-search.
  for (const auto& [setting, edit] : edits) {
    if (seen.contains(setting) || !edit.add) continue;
    if ((r = sd_bus_message_open_container(dst, 'e', "sa{sv}")) < 0) return r;
    if ((r = sd_bus_message_append(dst, "s", setting.c_str())) < 0) return r;
    if ((r = sd_bus_message_open_container(dst, 'a', "{sv}")) < 0) return r;
    if ((r = edit.add(dst)) < 0) return r;
    if ((r = sd_bus_message_close_container(dst)) < 0) return r;
    if ((r = sd_bus_message_close_container(dst)) < 0) return r;
  }
  return sd_bus_message_close_container(dst);
}

// Holds the device object path, resolved once at creation. Every apply and restore reads the
// device's current applied connection and sends it back through Reapply with edits. original_
// keeps the first settings seen, so later applies never overwrite the restore point.
class NetworkManagerDbusConfigurator final : public OSHostManager {
 public:
  // Fails if the bus cannot be opened or if NetworkManager has no device for the interface name.
  // The nameserver snapshot is taken here, before any apply; a failure there is only logged.
  static Result<std::shared_ptr<OSHostManager>> Create(const std::string& iface) {
    auto bus = dbus::Open();
    if (!bus) return Errorf("get nm dbus: %w", bus.error());
    auto m = dbus::NewCall(bus->get(), kNM, kNMPath, kNM, "GetDeviceByIpIface");
    if (!m) return Errorf("get nm dbus: %w", m.error());
    if (auto err = dbus::Check(sd_bus_message_append(m->get(), "s", iface.c_str()), "append")) return err;
    auto reply = dbus::Call(bus->get(), m->get());
    if (!reply) return Errorf("call: %w", reply.error());
    const char* path = nullptr;
    // The returned path points into the reply, which stays alive until the path is copied into the
    // new object.
    if (auto err = dbus::Check(sd_bus_message_read(reply->get(), "o", &path), "read device")) {
      return Errorf("call: %w", err);
    }
    log::Debugf("got network manager dbus Link Object: %s from net interface %s", path, iface);
    auto c = std::shared_ptr<NetworkManagerDbusConfigurator>(new NetworkManagerDbusConfigurator());
    c->dbusLinkObject_ = path;
    c->ifaceName_ = iface;
    c->CaptureOriginalNameservers(bus->get());
    return std::shared_ptr<OSHostManager>(c);
  }

  Error applyDNSConfig(const HostDNSConfig& config, statemanager::Manager& stateManager) override {
    auto bus = dbus::Open();
    if (!bus) return bus.error();
    auto applied = GetAppliedConnection(bus->get());
    if (!applied) return Errorf("retrieving the applied connection settings, error: %w", applied.error());
    auto& [settings, version] = *applied;
    // What the device carried before our first change, for the restore.
    if (!original_) original_ = dbus::Msg(sd_bus_message_ref(settings.get()));

    const IPAddr ip = config.ServerIP.Unmap();
    const bool v4 = ip.Is4();
    std::vector<std::string> domains;
    std::vector<std::string> searchList, matchList;
    // Search domains come first in the dns-search list whatever their order in config; disabled
    // domains are left out of both loops.
    for (const auto& d : config.Domains) {
      if (d.Disabled || d.MatchOnly) continue;
      domains.push_back(d.Domain);
      searchList.push_back(d.Domain);
    }
    // Match-only domains go into the same list with the "~." prefix, and are also counted
    // separately for the priority and the log.
    for (const auto& d : config.Domains) {
      if (d.Disabled || !d.MatchOnly) continue;
      domains.push_back("~." + d.Domain);
      matchList.push_back(d.Domain);
    }
    // Routing everything adds a bare "~." entry at the end of the list.
    if (config.RouteAll) domains.push_back("~.");
    // Priority is picked from three cases: -500 when routing all queries, 0 when any match-only
    // domain is active, else 50. Example: two search domains and one match-only domain without
    // RouteAll give 0.
    const int priority = config.RouteAll ? -500 : (!matchList.empty() ? 0 : 50);
    // routingAll_ only remembers the last state so a change is logged once; it does not affect the
    // settings sent.
    if (config.RouteAll && !routingAll_) {
      log::Infof("configured %s:%d as main DNS forwarder for this peer", config.ServerIP.String(), config.ServerPort);
      routingAll_ = true;
    } else if (!config.RouteAll && routingAll_) {
      log::Infof("removing %s:%d as main DNS forwarder for this peer", config.ServerIP.String(), config.ServerPort);
      routingAll_ = false;
    }

    // Both address families lose their addresses, routes and DNS keys in the applied copy, and
    // only the server's family gets new DNS entries, so the device carries DNS for that family
    // alone.
    std::map<std::string, SettingEdit> edits;
    const std::set<std::string> addrKeys = {"addresses", "routes"};
    std::string family = v4 ? "ipv4" : "ipv6", other = v4 ? "ipv6" : "ipv4";
    edits[family].drop = {"addresses", "routes", "dns", "dns-priority", "dns-search"};
    // Appends dns, dns-priority and dns-search as {sv} entries. Each step runs only while r is
    // non-negative, so the lambda returns the first sd-bus failure.
    edits[family].add = [ip, v4, priority, domains](sd_bus_message* m) {
      auto bytes = ip.Bytes();
      int r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", "dns");
      if (v4) {
        uint32_t u;
        std::memcpy(&u, bytes.data(), 4);  // network order, as NetworkManager stores it
        // "au" with a count of 1: a one-element array holding the address.
        if (r >= 0) r = sd_bus_message_append(m, "v", "au", 1, u);
      } else {
        // IPv6 nameservers are an array of byte arrays; the address bytes go in as one inner
        // array.
        if (r >= 0) r = sd_bus_message_open_container(m, 'v', "aay");
        if (r >= 0) r = sd_bus_message_open_container(m, 'a', "ay");
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_append(m, "{sv}", "dns-priority", "i", priority);
      if (r >= 0) r = sd_bus_message_open_container(m, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(m, "s", "dns-search");
      if (r >= 0) r = sd_bus_message_open_container(m, 'v', "as");
      if (r >= 0) r = sd_bus_message_open_container(m, 'a', "s");
      // An empty domains list still writes an empty dns-search array, which clears any search
      // entries the device had.
      for (const auto& d : domains) {
        if (r >= 0) r = sd_bus_message_append(m, "s", d.c_str());
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      if (r >= 0) r = sd_bus_message_close_container(m);
      return r;
    };
    edits[other].drop = {"addresses", "routes", "dns", "dns-priority", "dns-search"};

    // The undo record is written before Reapply, so it still exists if a crash comes between the
    // two. A failure to store it is only logged, and the apply goes on.
    ShutdownState st;
    st.ManagerType = static_cast<int>(OSManagerType::NetworkManager);
    st.WgIface = ifaceName_;
    if (auto err = stateManager.UpdateState(std::move(st))) log::Errorf("failed to update shutdown state: %s", err);
    log::Infof("adding %d search domains and %d match domains. Search list: %s , Match list: %s", searchList.size(),
               matchList.size(), Sprintf("%v", searchList), Sprintf("%v", matchList));
    // Passing the version id read with the settings lets NetworkManager refuse the reapply if the
    // applied connection changed in between.
    if (auto err = Reapply(bus->get(), settings.get(), edits, version)) {
      return Errorf("reapplying the connection with new settings, error: %w", err);
    }
    return Error();
  }

  // Reapplies what the device carried before our first apply; the device
  // itself is left alone.
  Error restoreHostDNS() override {
    // Nothing to undo if no apply captured settings. After a successful restore original_ is
    // cleared, so a second call does nothing.
    if (!original_) return Error();
    auto bus = dbus::Open();
    if (!bus) return bus.error();
    auto applied = GetAppliedConnection(bus->get());
    if (!applied) {
      // UnknownObject or UnknownMethod means the device object no longer exists. That counts as
      // restored, and original_ is left as it is.
      if (dbus::HasName(applied.error(), "org.freedesktop.DBus.Error.UnknownObject") ||
          dbus::HasName(applied.error(), "org.freedesktop.DBus.Error.UnknownMethod")) {
        return Error();  // the device is gone
      }
      return Errorf("restore connection settings: %w", applied.error());
    }
    // original_ was read to its end when it was copied into the first Reapply, so it must be
    // rewound before it can be copied again. The version id used is the current one, not the one
    // from the first apply.
    if (auto err = dbus::Check(sd_bus_message_rewind(original_.get(), true), "rewind")) return err;
    if (auto err = Reapply(bus->get(), original_.get(), {}, applied->second)) {
      return Errorf("restore connection settings: %w", err);
    }
    original_.reset();
    routingAll_ = false;
    return Error();
  }

  // After a crash the changed settings are not known: reapplying with no
  // settings brings back those of the device's saved profile.
  Error restoreUncleanShutdownDNS(const IPAddr&) override {
    auto bus = dbus::Open();
    if (!bus) return Errorf("restoring dns via network-manager: %w", bus.error());
    // A null settings message with no edits makes CopySettings send an empty settings map, and
    // version 0 skips the version check.
    if (auto err = Reapply(bus->get(), nullptr, {}, 0)) {
      return Errorf("restoring dns via network-manager: %w", Errorf("restore connection settings: %w", err));
    }
    return Error();
  }

  // The dns entries written by applyDNSConfig hold addresses only, with no port.
  bool supportCustomPort() const override { return false; }
  std::string string() const override { return "network-manager"; }
  // The snapshot taken at creation from devices other than the overlay interface; it is empty if
  // the capture failed.
  std::vector<IPAddr> getOriginalNameservers() const override { return origNameservers_; }

 private:
  NetworkManagerDbusConfigurator() = default;

  // The applied settings (positioned at their a{sa{sv}}) and version id.
  Result<std::pair<dbus::Msg, uint64_t>> GetAppliedConnection(sd_bus* bus) {
    auto m = dbus::NewCall(bus, kNM, dbusLinkObject_.c_str(), kDevIface, "GetAppliedConnection");
    if (!m) return Errorf("attempting to retrieve the applied connection settings, err: %w", m.error());
    // The single argument is a flags value of 0.
    if (auto err = dbus::Check(sd_bus_message_append(m->get(), "u", 0u), "append")) return err;
    auto reply = dbus::Call(bus, m->get());
    if (!reply) return Errorf("calling GetAppliedConnection method with context, err: %w", reply.error());
    // Read the version id behind the settings, then go back to them.
    sd_bus_message* r = reply->get();
    uint64_t version = 0;
    if (auto err = dbus::Check(sd_bus_message_skip(r, "a{sa{sv}}"), "read settings")) return err;
    if (auto err = dbus::Check(sd_bus_message_read(r, "t", &version), "read version id")) return err;
    if (auto err = dbus::Check(sd_bus_message_rewind(r, true), "rewind")) return err;
    // The reply itself is returned, so the settings stay owned by it and CopySettings reads them
    // in place.
    return std::make_pair(std::move(*reply), version);
  }

  // Builds the Reapply call as settings map, version id and flags 0. An error while building the
  // map is returned as is; a bus error from the call is wrapped.
  Error Reapply(sd_bus* bus, sd_bus_message* settings, const std::map<std::string, SettingEdit>& edits,
                uint64_t version) {
    auto m = dbus::NewCall(bus, kNM, dbusLinkObject_.c_str(), kDevIface, "Reapply");
    if (!m) return Errorf("calling ReApply method with context, err: %w", m.error());
    if (auto err = dbus::Check(CopySettings(m->get(), settings, edits), "build settings")) return err;
    if (auto err = dbus::Check(sd_bus_message_append(m->get(), "tu", version, 0u), "append")) return err;
    auto reply = dbus::Call(bus, m->get());
    if (!reply) return Errorf("calling ReApply method with context, err: %w", reply.error());
    return Error();
  }

  // Lists every device, skips the one named like the overlay interface, and collects each other
  // device's IPv4 then IPv6 nameservers in device order, deduplicated by AddNameserver. An
  // unreadable property of a device is skipped silently; only a failed device listing or an empty
  // result is logged.
  void CaptureOriginalNameservers(sd_bus* bus) {
    auto m = dbus::NewCall(bus, kNM, kNMPath, kNM, "GetDevices");
    // A failed NewCall takes the same error path as a failed call.
    Result<dbus::Msg> reply = m ? dbus::Call(bus, m->get()) : Result<dbus::Msg>(m.error());
    if (!reply) {
      log::Warnf("capture original nameservers from NetworkManager: %v",
                 Errorf("dbus NetworkManager: %w", Errorf("list devices: %w", reply.error())));
      return;
    }
    std::vector<std::string> devices;
    sd_bus_message* r = reply->get();
    if (sd_bus_message_enter_container(r, 'a', "o") >= 0) {
      const char* p = nullptr;
      while (sd_bus_message_read(r, "o", &p) > 0) devices.push_back(p);
    }
    std::vector<IPAddr> out;
    for (const auto& dev : devices) {
      std::string name = ReadString(bus, dev.c_str(), kDevIface, "Interface");
      // A device whose Interface cannot be read gets an empty name and is still scanned.
      if (name == ifaceName_) continue;
      std::string ip4 = ReadObjectPath(bus, dev.c_str(), kDevIface, "Ip4Config");
      // "/" is the path NetworkManager gives a device that has no such configuration.
      if (!ip4.empty() && ip4 != "/") {
        size_t before = out.size();
        if (auto data = dbus::GetProperty(bus, kNM, ip4.c_str(), "org.freedesktop.NetworkManager.IP4Config",
                                          "NameserverData")) {
          sd_bus_message* d = data->get();
          // NameserverData is an array of dictionaries. Only the string under "address" is used;
          // other keys are skipped so the reader stays aligned.
          if (sd_bus_message_enter_container(d, 'v', "aa{sv}") > 0 && sd_bus_message_enter_container(d, 'a', "a{sv}") > 0) {
            while (sd_bus_message_enter_container(d, 'a', "{sv}") > 0) {
              while (sd_bus_message_enter_container(d, 'e', "sv") > 0) {
                const char* key = nullptr;
                sd_bus_message_read(d, "s", &key);
                const char* addr = nullptr;
                if (key && std::strcmp(key, "address") == 0 && sd_bus_message_read(d, "v", "s", &addr) > 0) {
                  if (auto ip = IPAddr::Parse(addr ? addr : "")) AddNameserver(out, *ip);
                } else {
                  sd_bus_message_skip(d, "v");
                }
                sd_bus_message_exit_container(d);
              }
              sd_bus_message_exit_container(d);
            }
          }
        }
        // Falls back to the older Nameservers property only when NameserverData added nothing for
        // this device. That also happens when all of its addresses were already collected from an
        // earlier device.
        if (out.size() == before) {
          if (auto ns = dbus::GetProperty(bus, kNM, ip4.c_str(), "org.freedesktop.NetworkManager.IP4Config",
                                          "Nameservers")) {
            sd_bus_message* d = ns->get();
            if (sd_bus_message_enter_container(d, 'v', "au") > 0 && sd_bus_message_enter_container(d, 'a', "u") > 0) {
              uint32_t u = 0;
              while (sd_bus_message_read(d, "u", &u) > 0) {
                uint8_t b[4];
                std::memcpy(b, &u, 4);
                AddNameserver(out, IPAddr::V4(b[0], b[1], b[2], b[3]));
              }
            }
          }
        }
      }
      std::string ip6 = ReadObjectPath(bus, dev.c_str(), kDevIface, "Ip6Config");
      if (!ip6.empty() && ip6 != "/") {
        if (auto ns = dbus::GetProperty(bus, kNM, ip6.c_str(), "org.freedesktop.NetworkManager.IP6Config",
                                        "Nameservers")) {
          sd_bus_message* d = ns->get();
          if (sd_bus_message_enter_container(d, 'v', "aay") > 0 && sd_bus_message_enter_container(d, 'a', "ay") > 0) {
            const void* data = nullptr;
            size_t size = 0;
            while (sd_bus_message_read_array(d, 'y', &data, &size) > 0) {
              // Entries whose length is neither 16 nor 4 bytes are ignored.
              if (size == 16 || size == 4) AddNameserver(out, IPAddr::FromBytes({static_cast<const uint8_t*>(data), size}));
            }
          }
        }
      }
    }
    if (out.empty()) {
      log::Warnf("no original nameservers captured from non-WG NetworkManager devices; DNS fallback will be empty");
    } else {
      std::vector<std::string> texts;
      for (const auto& ip : out) texts.push_back(ip.String());
      log::Debugf("captured %d original nameservers from non-WG NetworkManager devices: %v", out.size(), texts);
    }
    // Replaced whole, so an empty capture leaves an empty list.
    origNameservers_ = out;
  }

  std::string dbusLinkObject_;
  bool routingAll_ = false;
  std::string ifaceName_;
  std::vector<IPAddr> origNameservers_;
  dbus::Msg original_;  // the applied settings before our first apply
};

}  // namespace

Result<std::shared_ptr<OSHostManager>> NewNetworkManagerDbusConfigurator(const std::string& ifaceName) {
  return NetworkManagerDbusConfigurator::Create(ifaceName);
}

// Usable only if NetworkManager answers a ping, its Version passes NetworkManagerVersionSupported,
// and its DNS manager either runs one of three modes or manages the resolver file. Every failure
// returns false; errors reading a property are also logged.
bool NetworkManagerUsable() {
  auto bus = dbus::Open();
  if (!bus) return false;
  // A non-empty result from Ping is treated as no answer.
  if (dbus::Ping(bus->get(), kNM, kNMPath)) return false;
  auto version = dbus::GetStringProperty(bus->get(), kNM, kNMPath, kNM, "Version");
  if (!version) {
    log::Errorf("unable to retrieve network manager mode, got error: %s", version.error());
    return false;
  }
  if (!NetworkManagerVersionSupported(*version)) return false;
  const char* dnsPath = "/org/freedesktop/NetworkManager/DnsManager";
  const char* dnsIface = "org.freedesktop.NetworkManager.DnsManager";
  auto mode = dbus::GetStringProperty(bus->get(), kNM, dnsPath, dnsIface, "Mode");
  if (!mode) {
    log::Errorf("%v", Errorf("getting property %s: %w", "org.freedesktop.NetworkManager.DnsManager.Mode", mode.error()));
    return false;
  }
  // These three modes are accepted without looking at RcManager. Any other mode, e.g. "default",
  // is usable unless RcManager is "unmanaged", so "default" with "symlink" gives true.
  if (*mode == "dnsmasq" || *mode == "unbound" || *mode == "systemd-resolved") return true;
  auto rc = dbus::GetStringProperty(bus->get(), kNM, dnsPath, dnsIface, "RcManager");
  if (!rc) {
    log::Errorf("%v", Errorf("getting property %s: %w", "org.freedesktop.NetworkManager.DnsManager.RcManager", rc.error()));
    return false;
  }
  return *rc != "unmanaged";
}

}  // namespace sl::dns::host
