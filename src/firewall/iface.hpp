// What the firewall needs from the WireGuard interface and from the
// components around it. The interface and the engine provide the real ones;
// tests use fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::firewall {

class PacketFilter;
class PacketCapture;
class FlowLogger;
namespace uspfilter {
class Logger;
}

// The overlay address of the interface.
struct WGAddress {
  IPAddr ip;        // IPv4 overlay address
  Prefix network;   // IPv4 overlay network, masked
  IPAddr ipv6;      // invalid when there is none
  Prefix ipv6Net;   // invalid when there is none
  bool HasIPv6() const { return ipv6.IsValid(); }
};

// The interface mapper: the WireGuard interface as the firewall sees it.
class IFaceMapper {
 public:
  virtual ~IFaceMapper() = default;
  virtual std::string Name() const = 0;
  virtual WGAddress Address() const = 0;
  // WireGuard runs in this process (userspace or netstack mode).
  virtual bool IsUserspaceBind() const = 0;
  // Installs the filter on the interface's packet device; null removes it.
  virtual Error SetFilter(std::shared_ptr<PacketFilter> filter) = 0;
};

// The host-firewall component that admits all traffic of the mesh
// interface, so that the host firewall does not drop what the filter let in.
class InterfaceAllower {
 public:
  virtual ~InterfaceAllower() = default;
  virtual Error AllowInterface(const std::string& name) = 0;
  virtual Error Close() = 0;
};

// Delivers allowed routed and locally forwarded packets through a userspace
// TCP/IP stack. It takes over delivering every packet it is given.
class Forwarder {
 public:
  virtual ~Forwarder() = default;
  virtual Error InjectIncomingPacket(std::span<const uint8_t> packet) = 0;
  // The flows the forwarder opens for this tuple carry the policy id.
  virtual void RegisterRuleID(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                              std::string_view ruleId) = 0;
  virtual void DeleteRuleID(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort) = 0;
  virtual void SetCapture(std::shared_ptr<PacketCapture> capture) = 0;
  virtual void Stop() = 0;
};

struct ForwarderParams {
  IFaceMapper* iface = nullptr;
  std::shared_ptr<uspfilter::Logger> logger;
  std::shared_ptr<FlowLogger> flowLogger;
  bool netstack = false;
  uint16_t mtu = 0;
};
// Builds the forwarder; fails when the interface has no userspace WireGuard
// device.
using ForwarderFactory = std::function<Result<std::shared_ptr<Forwarder>>(const ForwarderParams&)>;

}  // namespace sl::firewall
