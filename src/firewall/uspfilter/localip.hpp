// The set of this host's own addresses, swapped in whole so that the packet
// path always reads one consistent snapshot.
#pragma once

#include <memory>
#include <vector>

#include "core/netip.hpp"
#include "firewall/iface.hpp"
#include "firewall/uspfilter/rwlock.hpp"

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
  // Readers hold the lock's reader side while they search the snapshot, so
  // that the one it replaces is freed after them: two atomic operations per
  // lookup, where loading a shared pointer atomically took a spin lock and a
  // reference count.
  mutable RWLock mu_;
  std::unique_ptr<const Snapshot> snap_;
};

}  // namespace sl::firewall::uspfilter
