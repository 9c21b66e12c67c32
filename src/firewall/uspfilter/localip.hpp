// The set of this host's own addresses, swapped in whole so that the packet
// path reads a consistent snapshot without a lock.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "core/netip.hpp"
#include "firewall/iface.hpp"

namespace sl::firewall::uspfilter {

class Logger;

class LocalIPManager {
 public:
  LocalIPManager();
  // Every 127.0.0.0/8 address, else membership in the current set.
  bool IsLocalIP(const IPAddr& ip) const;
  // Rebuilds the set from loopback, the overlay addresses and (when
  // includeSystem) every address of every system interface.
  void Update(const WGAddress& overlay, bool includeSystem, Logger* logger);
  std::vector<IPAddr> Addresses() const;

 private:
  struct Snapshot {
    std::vector<IPAddr> sorted;
  };
  std::atomic<std::shared_ptr<const Snapshot>> snap_;
};

}  // namespace sl::firewall::uspfilter
