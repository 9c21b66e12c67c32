// The next hop of a route: an address (possibly with an IPv6 zone) and/or an
// operating-system interface, as the kernel reports and takes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::systemops {

// An operating-system interface.
struct Interface {
  int Index = 0;
  int MTU = 0;
  std::string Name;
  std::string HardwareAddr;  // raw bytes; empty when the link has none
  uint32_t Flags = 0;        // up 1, broadcast 2, loopback 4, point-to-point 8, multicast 16, running 32

  friend bool operator==(const Interface&, const Interface&) = default;
};

// The interface named name (index, MTU, flags, hardware address).
Result<Interface> InterfaceByName(const std::string& name);
Result<Interface> InterfaceByIndex(int index);

struct Nexthop {
  std::optional<IPAddr> IP;
  std::string Zone;  // for link-local IPv6 gateways
  std::optional<Interface> Intf;

  // Addresses equal, and either both interfaces absent or both present with
  // the same index.
  friend bool operator==(const Nexthop& a, const Nexthop& b);
  // The address alone; "%s @ %d (%s)" with an interface; "no-ip @ %d (%s)"
  // without an address.
  std::string String() const;
};

// {"IP": "...", "Intf": null | {"Index","MTU","Name","HardwareAddr","Flags"}}
json::Value NexthopToJSON(const Nexthop& nh);
Result<Nexthop> NexthopFromJSON(const json::Value& v);

}  // namespace sl::systemops
