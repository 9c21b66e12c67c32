/*
 * Looks up operating-system interfaces by name or index, compares and prints next hops, and
 * converts them to and from the JSON that the route state records store. InterfaceByName is the
 * one lookup path. It reads the index, then the MTU, flags and hardware address by ioctl on a
 * socket it closes before returning.
 */
#include "client/internal/routemanager/systemops/nexthop.hpp"

#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.hpp"
#include "core/wgkey.hpp"

namespace sl::systemops {

namespace {

// The portable flag bits the route state records carry.
uint32_t PortableFlags(short kernel) {
  // Maps kernel IFF_ bits onto the fixed values Interface::Flags documents, so stored flags do not
  // depend on the kernel's numbering.
  uint32_t f = 0;
  if (kernel & IFF_UP) f |= 1;
  if (kernel & IFF_BROADCAST) f |= 2;
  if (kernel & IFF_LOOPBACK) f |= 4;
  if (kernel & IFF_POINTOPOINT) f |= 8;
  if (kernel & IFF_MULTICAST) f |= 16;
  if (kernel & IFF_RUNNING) f |= 32;
  return f;
}

}  // namespace

Result<Interface> InterfaceByName(const std::string& name) {
  // The index lookup comes first, so a missing interface fails before any socket is opened. Each
  // ioctl after it is optional: one that fails leaves its field at the default.
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) return Errorf("route ip+net: no such network interface %s", name);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ErrnoError(errno);
  Interface out;
  out.Index = static_cast<int>(idx);
  out.Name = name;
  ifreq ifr{};
  // ifr is zeroed and at most IFNAMSIZ-1 bytes are copied, so the name stays terminated.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFMTU, &ifr) == 0) out.MTU = ifr.ifr_mtu;
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) == 0) out.Flags = PortableFlags(ifr.ifr_flags);
  if (::ioctl(s, SIOCGIFHWADDR, &ifr) == 0 &&
      (ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER || ifr.ifr_hwaddr.sa_family == ARPHRD_IEEE802)) {
    // Only Ethernet and IEEE 802 links get a hardware address, always six bytes of it.
    out.HardwareAddr.assign(ifr.ifr_hwaddr.sa_data, ifr.ifr_hwaddr.sa_data + 6);
  }
  ::close(s);
  return out;
}

Result<Interface> InterfaceByIndex(int index) {
  char name[IF_NAMESIZE] = {};
  // An index of 0 or below is rejected. Otherwise the name is resolved and looked up again, so
  // every field, the index included, comes from InterfaceByName.
  if (index <= 0 || !if_indextoname(static_cast<unsigned>(index), name)) {
    return Errorf("route ip+net: no such network interface %d", index);
  }
  return InterfaceByName(name);
}

bool operator==(const Nexthop& a, const Nexthop& b) {
  if (a.IP != b.IP) return false;
  // The zone is compared only when there is an address.
  if (a.IP && a.Zone != b.Zone) return false;
  if (a.Intf.has_value() != b.Intf.has_value()) return false;
  return !a.Intf || a.Intf->Index == b.Intf->Index;
}

std::string Nexthop::String() const {
  std::string ip = IP ? IP->String() : "";
  if (IP && !Zone.empty()) ip += "%" + Zone;
  if (!Intf) return ip;
  if (!IP) return Sprintf("no-ip @ %d (%s)", Intf->Index, Intf->Name);
  return Sprintf("%s @ %d (%s)", ip, Intf->Index, Intf->Name);
}

json::Value NexthopToJSON(const Nexthop& nh) {
  json::Value v = json::Value::object();
  std::string ip = nh.IP ? nh.IP->String() : "";
  if (nh.IP && !nh.Zone.empty()) ip += "%" + nh.Zone;
  v["IP"] = ip;
  if (!nh.Intf) {
    v["Intf"] = nullptr;
  } else {
    json::Value i = json::Value::object();
    i["Index"] = nh.Intf->Index;
    i["MTU"] = nh.Intf->MTU;
    i["Name"] = nh.Intf->Name;
    if (nh.Intf->HardwareAddr.empty()) {
      i["HardwareAddr"] = nullptr;
    } else {
      i["HardwareAddr"] = Base64Encode(nh.Intf->HardwareAddr);
    }
    i["Flags"] = nh.Intf->Flags;
    v["Intf"] = std::move(i);
  }
  return v;
}

Result<Nexthop> NexthopFromJSON(const json::Value& v) {
  Nexthop nh;
  // A JSON null reads as an empty next hop, with neither an address nor an interface.
  if (v.is_null()) return nh;
  if (!v.is_object()) return NewError("next hop: want an object");
  std::string ip;
  if (Error err = json::GetString(v, "IP", ip)) return err;
  if (!ip.empty()) {
    // Text after the first '%' is the zone: "fe80::1%eth0" gives zone "eth0" and address fe80::1.
    auto pct = ip.find('%');
    if (pct != std::string::npos) {
      nh.Zone = ip.substr(pct + 1);
      ip = ip.substr(0, pct);
    }
    auto a = IPAddr::Parse(ip);
    if (!a) return Errorf("next hop IP %q: %w", ip, a.error());
    nh.IP = *a;
  }
  const json::Value* intf = json::Find(v, "Intf");
  if (intf && !intf->is_null()) {
    if (!intf->is_object()) return NewError("next hop interface: want an object");
    Interface i;
    int64_t n = 0;
    if (Error err = json::GetInt(*intf, "Index", n)) return err;
    i.Index = static_cast<int>(n);
    n = 0;
    if (Error err = json::GetInt(*intf, "MTU", n)) return err;
    i.MTU = static_cast<int>(n);
    if (Error err = json::GetString(*intf, "Name", i.Name)) return err;
    std::string hw;
    if (Error err = json::GetString(*intf, "HardwareAddr", hw)) return err;
    // A hardware address that does not decode leaves the field empty instead of failing the load.
    if (!hw.empty()) {
      auto raw = Base64Decode(hw);
      if (raw) i.HardwareAddr = *raw;
    }
    n = 0;
    if (Error err = json::GetInt(*intf, "Flags", n)) return err;
    i.Flags = static_cast<uint32_t>(n);
    nh.Intf = i;
  }
  return nh;
}

}  // namespace sl::systemops
