// How relay transports trust servers: the system roots (the TLS library's
// default locations) plus, for labs and tests, the PEM roots in the file named
// by SL_RELAY_EXTRA_ROOTS. Verification is never switched off. Light header.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

struct ssl_ctx_st;

namespace sl::relay {

inline constexpr const char* kExtraRootsEnv = "SL_RELAY_EXTRA_ROOTS";

// Loads the roots into a client context (WebSocket over TLS).
Error ConfigureTrust(ssl_ctx_st* ctx);

// Verifies a server's chain (DER, leaf first) against the roots and the
// name: a host name, or an IP literal checked against the IP names.
Error VerifyServerChain(const std::vector<std::string_view>& der, const std::string& name);

}  // namespace sl::relay
