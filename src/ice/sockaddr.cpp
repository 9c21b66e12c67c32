/*
 * Converts between IPAddrPort and the sockaddr_in or sockaddr_in6 layouts that socket calls take.
 * IPv4-mapped addresses are unmapped in both directions, so IPv4 peers always go out as AF_INET
 * and come back as IPv4.
 */
#include "ice/sockaddr.hpp"

#include <netinet/in.h>

#include <cstring>

namespace sl::ice {

socklen_t ToSockaddr(const IPAddrPort& a, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof(ss));
  const IPAddr ip = a.Addr().Unmap();
  if (ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(a.Port());
    std::memcpy(&s->sin_addr, ip.Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(a.Port());
  // An address that is neither IPv4 nor IPv6 leaves the zeroed bytes, i.e. ::.
  if (ip.Is6()) std::memcpy(&s->sin6_addr, ip.Bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

IPAddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    return IPAddrPort(IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s->sin_addr), 4)),
                      ntohs(s->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    IPAddr ip = IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16));
    return IPAddrPort(ip.Unmap(), ntohs(s->sin6_port));
  }
  // Any other family yields a default IPAddrPort.
  return {};
}

}  // namespace sl::ice
