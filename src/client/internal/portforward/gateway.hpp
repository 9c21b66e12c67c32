// The port-mapping facility the manager works through: a gateway found on
// the local network that speaks PCP, NAT-PMP or UPnP IGD, and its
// discovery. The implementations talk only to the default route's gateway
// (PCP, NAT-PMP) and to whoever answers the SSDP search on the local link
// (UPnP); each call is bounded by its context.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::portforward {

// "no NAT found": no gateway on the local network answered.
extern const Error ErrNoNATFound;

// What a gateway granted.
struct Lease {
  uint16_t externalPort = 0;
  Duration lifetime{0};  // 0: permanent, or not reported
};

class Gateway {
 public:
  virtual ~Gateway() = default;
  // "PCP", "NAT-PMP" or "UPnP".
  virtual std::string Type() const = 0;
  // Creates or renews the mapping of internalPort; a lease of 0 asks for a
  // permanent one. Renewals of the same port keep the external port when
  // the gateway allows it.
  virtual Result<Lease> AddPortMapping(const Context& ctx, const std::string& protocol, uint16_t internalPort,
                                       const std::string& description, Duration lease) = 0;
  virtual Result<IPAddr> GetExternalAddress(const Context& ctx) = 0;
  virtual Error DeletePortMapping(const Context& ctx, const std::string& protocol, uint16_t internalPort) = 0;

  // Gateways that track their server epoch (PCP) report whether the server
  // lost its state since the previous check (a renewal that met the
  // restarted server counts too, though it put the mapping back already).
  struct EpochCheck {
    uint32_t epoch = 0;
    bool lostState = false;
  };
  virtual bool TracksEpoch() const { return false; }
  virtual Result<EpochCheck> CheckEpoch(const Context&) { return NewError("epoch not tracked"); }

  // Gateways whose mappings are IPv6 pinholes report how the last one went.
  virtual bool ReportsPinholes() const { return false; }
  virtual Error PinholeResult() const { return Error(); }
};

using DiscoverFunc = std::function<Result<std::shared_ptr<Gateway>>(const Context&)>;

// A route's gateway; the interface index scopes a link-local address.
struct RouteGateway {
  IPAddr ip;
  int ifindex = 0;
};

// Where discovery looks. The defaults are the real network: the default
// routes' gateways and the SSDP multicast group.
struct DiscoveryConfig {
  // The IPv4 and IPv6 default routes' gateways.
  std::function<Result<RouteGateway>()> gatewayV4;
  std::function<Result<RouteGateway>()> gatewayV6;
  uint16_t pmpPort = 5351;
  IPAddrPort ssdpTarget = IPAddrPort(IPAddr::V4(239, 255, 255, 250), 1900);
  // How long the SSDP search waits for answers.
  Duration ssdpWait = std::chrono::seconds(2);
};
DiscoveryConfig DefaultDiscoveryConfig();

// Asks the IPv4 gateway for PCP and NAT-PMP and searches for a UPnP IGD, at
// the same time; prefers PCP, then NAT-PMP, then UPnP among those that
// answered before ctx ended. ErrNoNATFound when none did.
Result<std::shared_ptr<Gateway>> DiscoverNAT(const Context& ctx, const DiscoveryConfig& cfg);
// A PCP server on the IPv6 default route's gateway; its mappings are
// pinholes for this machine's own IPv6 address.
Result<std::shared_ptr<Gateway>> DiscoverPinhole(const Context& ctx, const DiscoveryConfig& cfg);

// The gateways themselves, for tests and for discovery.
// PCP answers an ANNOUNCE; a gateway probed over IPv6 maps pinholes.
Result<std::shared_ptr<Gateway>> ProbePCP(const Context& ctx, const RouteGateway& gw, uint16_t port);
// NAT-PMP answers an external-address request.
Result<std::shared_ptr<Gateway>> ProbeNATPMP(const Context& ctx, const RouteGateway& gw, uint16_t port);
// A UPnP IGD from its description URL.
Result<std::shared_ptr<Gateway>> OpenUPnP(const Context& ctx, const std::string& rootDescURL);

// SSDP: the description URL of the first Internet gateway device that
// answers an M-SEARCH sent to target within wait. Answers whose URL names
// another host than the one that answered are ignored.
Result<std::string> SearchIGD(const Context& ctx, const IPAddrPort& target, Duration wait);

// The gateway of the main table's default route of the family (AF_INET or
// AF_INET6) with the lowest metric.
Result<RouteGateway> DefaultRouteGateway(int family);

}  // namespace sl::portforward
