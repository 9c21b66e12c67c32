// Watches the kernel's link and route events for the engine.
#pragma once

#include <string>

#include "core/context.hpp"

namespace sl::internal {

// Watches the WireGuard interface until ctx ends. Sets restart when the
// interface was deleted, recreated or renamed (the error says which).
Error WatchInterface(const Context& ctx, const std::string& name, bool& restart);

// Returns nil when the default route changes, ctx's error when it ends
// first, or a subscription error.
Error WaitForNetworkChange(const Context& ctx);

}  // namespace sl::internal
