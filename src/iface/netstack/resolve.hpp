// Name resolution for connections dialled through the stack: the mesh's DNS
// server (reached inside the stack, so mesh names work) first, then the
// host's resolver.
#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "iface/netstack/netstack.hpp"

namespace sl::iface::netstack {

// Asks the DNS server at dns (port 53) through the stack for the A and AAAA
// records of name; IPv4 answers come first. Fails when neither has one.
Result<std::vector<IPAddr>> LookupThroughStack(const Context& ctx, Net& net, const IPAddr& dns,
                                               const std::string& name);

// host as an address literal, else through the mesh's DNS (when dns is
// valid), else through the host's resolver.
Result<std::vector<IPAddr>> ResolveHost(const Context& ctx, Net& net, const IPAddr& dns, const std::string& host);

}  // namespace sl::iface::netstack
