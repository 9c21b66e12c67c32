// Chooses and builds the firewall backend for the WireGuard interface.
#pragma once

#include <functional>
#include <memory>

#include "firewall/flow.hpp"
#include "firewall/iface.hpp"
#include "firewall/manager/manager.hpp"
#include "firewall/packet_filter.hpp"

namespace sl::firewall {

// "no firewall manager found": no kernel firewall is usable.
extern const Error ErrNoFirewallManager;

struct NewFirewallOptions {
  std::shared_ptr<IFaceMapper> iface;
  statemanager::Manager* stateManager = nullptr;
  std::shared_ptr<FlowLogger> flowLogger;
  bool disableServerRoutes = false;
  uint16_t mtu = 1280;
  ForwarderFactory forwarderFactory;
  // The userspace filter hands routed traffic to the host's own routing
  // (outside netstack mode) instead of to a userspace forwarder.
  bool hostForwarding = false;
  // Host-firewall allowers, tried in this order; null means the variant is
  // not available in this build.
  std::function<Result<std::shared_ptr<InterfaceAllower>>()> nftablesAllower;
  std::function<Result<std::shared_ptr<InterfaceAllower>>()> iptablesAllower;
  // The hooks-only filter is installed through this when a kernel backend
  // is used with userspace WireGuard.
  std::function<Error(std::shared_ptr<PacketFilter>)> setHooksFilter;
  // Whether nftables answers on this host; the real check when unset.
  std::function<Error()> probeNftables;
};

// The userspace filter in netstack mode, or with userspace WireGuard when
// forced or when no kernel backend works; else the kernel backend.
Result<std::shared_ptr<Manager>> NewFirewall(const NewFirewallOptions& opts);

// Detects and builds the kernel firewall backend: nftables when it answers,
// else ErrNoFirewallManager with the reason.
Result<std::shared_ptr<Manager>> NewKernelFirewall(const NewFirewallOptions& opts);

}  // namespace sl::firewall
