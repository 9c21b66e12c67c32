// Conversions between IPAddrPort and the socket API's addresses.
#pragma once

#include <sys/socket.h>

#include "core/netip.hpp"

namespace sl::ice {

// Fills ss and returns its length; IPv4 (also when mapped) as sockaddr_in.
socklen_t ToSockaddr(const IPAddrPort& a, sockaddr_storage& ss);
// An IPv4-mapped source is returned as IPv4.
IPAddrPort FromSockaddr(const sockaddr_storage& ss);

}  // namespace sl::ice
