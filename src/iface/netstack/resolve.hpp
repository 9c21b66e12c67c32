// Name resolution for connections dialled into the overlay: the mesh's DNS
// server first (inside the stack in netstack mode, on its host socket in tun
// mode, so mesh names work either way), then the host's resolver.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "iface/netstack/netstack.hpp"

namespace sl::iface::netstack {

// Opens a UDP socket to remote: one of the stack's, or a kernel one.
using DialUDPFunc = std::function<Result<std::unique_ptr<UDPConn>>(const IPAddrPort& remote)>;

// A kernel UDP socket connected to remote.
Result<std::unique_ptr<UDPConn>> DialKernelUDP(const IPAddrPort& remote);

// Asks the DNS server at server, over a socket from dial, for the A and
// AAAA records of name; IPv4 answers come first. Fails when neither has one.
Result<std::vector<IPAddr>> Lookup(const Context& ctx, const DialUDPFunc& dial, const IPAddrPort& server,
                                   const std::string& name);

// host as an address literal, else through the mesh's DNS at server (when
// it is valid), else through the host's resolver.
Result<std::vector<IPAddr>> ResolveHost(const Context& ctx, const DialUDPFunc& dial, const IPAddrPort& server,
                                        const std::string& host);

// Asks the DNS server at dns (port 53) through the stack for the A and AAAA
// records of name; IPv4 answers come first. Fails when neither has one.
Result<std::vector<IPAddr>> LookupThroughStack(const Context& ctx, Net& net, const IPAddr& dns,
                                               const std::string& name);

// host as an address literal, else through the mesh's DNS (when dns is
// valid), else through the host's resolver.
Result<std::vector<IPAddr>> ResolveHost(const Context& ctx, Net& net, const IPAddr& dns, const std::string& host);

}  // namespace sl::iface::netstack
