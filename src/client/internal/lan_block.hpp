// Keeps peers from reaching this machine's local networks through it.
#pragma once

#include <memory>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"
#include "firewall/manager/manager.hpp"

namespace sl::internal {

// The networks of every address of every local interface, masked. Errors of
// single interfaces are collected; the others are still listed.
std::vector<Prefix> LocalNetworks(Error& errs);

// Adds one drop rule per network, from any source of the network's family.
// Returns the rules added; failures are collected into the error.
std::vector<std::shared_ptr<firewall::Rule>> BlockLanAccess(firewall::Manager& fw, const std::vector<Prefix>& networks,
                                                            Error& errs);

}  // namespace sl::internal
