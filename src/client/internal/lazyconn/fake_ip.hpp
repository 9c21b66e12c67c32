// Fake WireGuard endpoints of idle peers in userspace-bind mode. An idle
// peer's endpoint is a loopback address that the bind hands to the peer's
// activity listener instead of the network, so every idle peer needs an
// address of its own.
//
// The address mirrors the peer's host offset inside the overlay network:
// 127.64.0.0 plus the offset, which fits for any overlay address whose
// offset is below 2^22 (every address of a /10 or longer network), so two
// peers never share one. Others (IPv6 overlays, larger networks, a clash)
// get the next free address of 127.128.0.0/10. Neither range meets the
// relay proxies' 127.1.0.0/16.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::lazyconn {

// 127.64.0.0 + the offset of ip in network; nullopt when ip is not an IPv4
// address inside network or its offset does not fit.
std::optional<IPAddr> MappedFakeIP(const IPAddr& ip, const Prefix& network);

// The peer's own overlay address among its allowed IPs: the first IPv4
// address inside v4Net, else the first address inside v6Net. Fails with
// "no allowed IPs for peer" or "no peer Skylace IP found in allowed IPs".
Result<IPAddr> PeerOverlayIP(const std::vector<Prefix>& allowedIPs, const Prefix& v4Net,
                             const std::optional<Prefix>& v6Net);

class FakeIPAllocator {
 public:
  Result<IPAddr> Acquire(const std::vector<Prefix>& allowedIPs, const Prefix& v4Net,
                         const std::optional<Prefix>& v6Net);
  void Release(const IPAddr& ip);
  size_t InUse() const;

 private:
  mutable std::mutex mu_;
  std::set<IPAddr> used_;
  uint32_t next_ = 0;  // next offset to try in the allocated range
};

}  // namespace sl::lazyconn
