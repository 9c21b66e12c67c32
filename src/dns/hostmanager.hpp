// The host side of DNS: whatever owns the host's resolver settings. The
// real managers (resolver file, systemd-resolved, NetworkManager,
// resolvconf) come from the host DNS component through a factory; until one
// exists the server holds the no-op manager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "statemanager/manager.hpp"
#include "dns/config.hpp"

namespace sl::dns {

class HostManager {
 public:
  virtual ~HostManager() = default;
  virtual Error applyDNSConfig(const HostDNSConfig& config, statemanager::Manager& stateManager) = 0;
  virtual Error restoreHostDNS() = 0;
  virtual bool supportCustomPort() const = 0;
  virtual std::string string() const = 0;
  virtual std::vector<IPAddr> getOriginalNameservers() const = 0;
};

class NoopHostManager final : public HostManager {
 public:
  Error applyDNSConfig(const HostDNSConfig&, statemanager::Manager&) override { return Error(); }
  Error restoreHostDNS() override { return Error(); }
  bool supportCustomPort() const override { return true; }
  std::string string() const override { return "noop"; }
  std::vector<IPAddr> getOriginalNameservers() const override { return {}; }
};

// Creates the host manager for the overlay interface.
using HostManagerFactory = std::function<Result<std::shared_ptr<HostManager>>(const std::string& ifaceName)>;

}  // namespace sl::dns
