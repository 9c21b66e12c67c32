// Flow events: the start, end and drop of traffic flows, handed to a flow
// logger (which lives outside the firewall).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/netip.hpp"

namespace sl::firewall {

enum class FlowEventType : uint8_t { Start = 1, End = 2, Drop = 3 };
enum class FlowDirection : uint8_t { Ingress = 1, Egress = 2 };

using FlowID = std::array<uint8_t, 16>;
// A random (version 4) UUID.
FlowID NewFlowID();
std::string FlowIDString(const FlowID& id);

struct FlowEvent {
  FlowID flowId{};
  FlowEventType type = FlowEventType::Start;
  // The management policy id; only valid during StoreEvent.
  std::string_view ruleId;
  FlowDirection direction = FlowDirection::Ingress;
  uint8_t protocol = 0;  // 6 TCP, 17 UDP, 1 ICMP, 58 ICMPv6, else 0
  IPAddr sourceIP;
  IPAddr destIP;
  uint16_t sourcePort = 0;
  uint16_t destPort = 0;
  uint8_t icmpType = 0;
  uint8_t icmpCode = 0;
  uint64_t rxPackets = 0;
  uint64_t txPackets = 0;
  uint64_t rxBytes = 0;
  uint64_t txBytes = 0;
};

// Called on packet paths, possibly under the caller's locks: implementations
// copy what they keep, never block and never call back into the firewall.
class FlowLogger {
 public:
  virtual ~FlowLogger() = default;
  virtual void StoreEvent(const FlowEvent& event) = 0;
};

}  // namespace sl::firewall
