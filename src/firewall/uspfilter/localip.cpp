/*
 * Builds the host's own address set as a sorted, de-duplicated vector in a fresh snapshot, then
 * swaps it in under the writer side of the RWLock. Lookups take the reader side and binary-search,
 * so the snapshot they search cannot be freed under them. Update builds its snapshot without the
 * lock; only the pointer swap excludes readers.
 */
#include "firewall/uspfilter/localip.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "firewall/uspfilter/log.hpp"

namespace sl::firewall::uspfilter {

// Starts with an empty snapshot, so lookups before the first Update find nothing instead of
// dereferencing null.
LocalIPManager::LocalIPManager() : snap_(std::make_unique<const Snapshot>()) {}

bool LocalIPManager::IsLocalIP(const IPAddr& ip) const {
  if (ip.Is4() && ip.Raw16()[0] == 127) return true;
  std::shared_lock<RWLock> lk(mu_);
  return std::binary_search(snap_->sorted.begin(), snap_->sorted.end(), ip);
}

std::vector<IPAddr> LocalIPManager::Addresses() const {
  std::shared_lock<RWLock> lk(mu_);
  return snap_->sorted;
}

void LocalIPManager::Update(const WGAddress& overlay, bool includeSystem, Logger* logger) {
  auto next = std::make_unique<Snapshot>();
  auto add = [&](const IPAddr& a) {
    // Invalid addresses are skipped and IPv4-mapped ones are stored unmapped, so each IPv4 address
    // appears in its plain form.
    if (a.IsValid()) next->sorted.push_back(a.Unmap());
  };
  add(IPAddr::V4(127, 0, 0, 1));
  add(*IPAddr::Parse("::1"));
  add(overlay.ip);
  if (overlay.HasIPv6()) add(overlay.ipv6);
  if (includeSystem) {
    ifaddrs* list = nullptr;
    // If the interface listing fails, the failure is logged and the set keeps loopback and the
    // overlay addresses.
    if (getifaddrs(&list) != 0) {
      if (logger) logger->Warnf("failed to get interfaces: %v", ErrnoError(errno));
    } else {
      for (ifaddrs* it = list; it; it = it->ifa_next) {
        if (!it->ifa_addr) continue;
        int fam = it->ifa_addr->sa_family;
        if (fam == AF_INET) {
          auto* sin = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
          add(IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4)));
        } else if (fam == AF_INET6) {
          auto* sin6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
          IPAddr a = IPAddr::FromBytes(std::span<const uint8_t>(sin6->sin6_addr.s6_addr, 16));
          if (!a.IsValid()) {
            if (logger) logger->Warnf("invalid IP address %s in interface %s", a.String(), it->ifa_name);
            continue;
          }
          add(a);
        }
      }
      freeifaddrs(list);
    }
  }
  // IsLocalIP's binary_search depends on this sort and on the duplicates being removed.
  std::sort(next->sorted.begin(), next->sorted.end());
  next->sorted.erase(std::unique(next->sorted.begin(), next->sorted.end()), next->sorted.end());
  if (logger && logger->Enabled(log::Level::Debug)) logger->Debugf("Local IP addresses: %v", next->sorted);
  std::unique_ptr<const Snapshot> old;
  {
    std::unique_lock<RWLock> lk(mu_);
    // The replaced snapshot is freed when old goes out of scope, after the writer lock is
    // released, so readers do not wait on the deallocation.
    old = std::exchange(snap_, std::move(next));
  }
}

}  // namespace sl::firewall::uspfilter
