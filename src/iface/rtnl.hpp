// The few rtnetlink operations the interface needs: link lookup, kind,
// up/MTU, delete, and replacing its addresses.
#pragma once

#include <linux/netlink.h>

#include <functional>
#include <string>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::iface::rtnl {

// "link not found" (wrapped by the callers' context).
extern const Error ErrLinkNotFound;

Result<int> LinkIndex(const std::string& name);
// The link's kind ("wireguard", "tun", "veth", ...); empty for links
// without one (physical devices, loopback).
Result<std::string> LinkKind(const std::string& name);
Error LinkSetUp(const std::string& name);
Error LinkSetMTU(const std::string& name, int mtu);
Error LinkDelete(const std::string& name);
// Creates a link of the given kind; EEXIST comes back as an ErrnoOf error.
Error LinkAdd(const std::string& name, const std::string& kind);

// Whether the kernel knows a link kind: a probe link with an impossible MTU
// is refused as invalid (kind known) rather than unsupported; nothing is
// created either way.
bool ProbeLinkKind(const std::string& kind);

Result<std::vector<Prefix>> AddrList(const std::string& name);
Error AddrDel(const std::string& name, const Prefix& p);
// EEXIST comes back as an ErrnoOf error.
Error AddrAdd(const std::string& name, const Prefix& p);

// One request (built with libmnl) on a fresh rtnetlink socket; cb sees
// every answer message. The kernel's error answer comes back as an ErrnoOf
// error. Other subsystems (policy rules, routes) build on this.
Error Exchange(nlmsghdr* req, const std::function<void(const nlmsghdr*)>& cb = nullptr);

}  // namespace sl::iface::rtnl
