/*
 * Lists the subnets this host is attached to and installs firewall drop rules toward them.
 * LocalNetworks reads the host's addresses with getifaddrs, turns each address and netmask into a
 * masked prefix and drops duplicates. BlockLanAccess adds one drop rule per prefix. Both carry on
 * past failures, appending them to the caller's error and returning what succeeded.
 */
#include "client/internal/lan_block.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::internal {

namespace {

int MaskBits(const sockaddr* mask) {
  if (!mask) return -1;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  } else {
    return -1;
  }
  int bits = 0;
  for (size_t i = 0; i < n; ++i) bits += __builtin_popcount(b[i]);
  return bits;
}

}  // namespace

std::vector<Prefix> LocalNetworks(Error& errs) {
  std::vector<Prefix> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    errs = AppendErrors(errs, {Errorf("get local addresses: %w", ErrnoError(errno))});
    return out;
  }
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    // Entries without an address, and non-IP families such as link-layer ones, are skipped without
    // being reported.
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    IPAddr ip;
    if (fam == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      ip = IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4});
    } else {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      ip = IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16});
    }
    int bits = MaskBits(a->ifa_netmask);
    if (!ip.IsValid() || bits < 0) {
      errs = AppendErrors(errs, {Errorf("get addresses for interface %s: %w", a->ifa_name,
                                        NewError("address without a usable netmask"))});
      continue;
    }
    Prefix p = Prefix(ip, bits).Masked();
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::shared_ptr<firewall::Rule>> BlockLanAccess(firewall::Manager& fw, const std::vector<Prefix>& networks,
                                                            Error& errs) {
  log::Infof("blocking route LAN access for networks: %v", networks);
  std::vector<std::shared_ptr<firewall::Rule>> rules;
  for (const auto& n : networks) {
    Prefix any = n.Addr().Is4() ? Prefix(IPAddr::V4(0, 0, 0, 0), 0) : Prefix(IPAddr::V6({}), 0);
    firewall::Network dst;
    dst.prefix = n;
    auto r = fw.AddFilterRule("", {any}, dst, std::string(firewall::ProtocolALL), std::nullopt, std::nullopt,
                              firewall::ActionDrop);
    // A rule that fails is recorded and skipped. The returned list holds only rules that were
    // actually added, so the caller can remove exactly those.
    if (!r) {
      errs = AppendErrors(errs, {Errorf("add fw rule for network %s: %w", n.String(), r.error())});
      continue;
    }
    rules.push_back(*r);
  }
  return rules;
}

}  // namespace sl::internal
