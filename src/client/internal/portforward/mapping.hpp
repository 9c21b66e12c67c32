// A port mapping on the local gateway as the ICE worker reads it, and the
// source it reads it from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/duration.hpp"
#include "core/netip.hpp"

namespace sl::portforward {

struct Mapping {
  std::string Protocol = "udp";
  uint16_t InternalPort = 0;  // the WireGuard listen port
  uint16_t ExternalPort = 0;  // the port the gateway opened
  std::optional<IPAddr> ExternalIP;  // absent when it could not be read
  std::string NATType;               // the gateway's protocol: "PCP", "NAT-PMP" or "UPnP"
  Duration TTL{0};                   // the lease the gateway granted; 0 is permanent
};

class MappingSource {
 public:
  virtual ~MappingSource() = default;
  // A copy of the current mapping; none without one. Safe from any thread.
  virtual std::optional<Mapping> GetMapping() const = 0;
};

}  // namespace sl::portforward
