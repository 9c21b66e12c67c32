// The userspace WireGuard device's logger: its lines start with "[skylace] "
// so they stand apart from the mesh client's own, and it is silent unless
// SL_WG_DEBUG is exactly "true" (the device is chatty per handshake).
#pragma once

#include "core/log.hpp"

namespace sl::iface {

inline constexpr const char* kEnvWGDebug = "SL_WG_DEBUG";

// Reads SL_WG_DEBUG now; the loggers behind the entries live for the process.
log::Entry WireGuardLogger();

}  // namespace sl::iface
