// The agent's start-up checks: management URL, attach mode, inherited
// netstack switch and setup key.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"

namespace agent {

// The product management service. Tests never dial it.
inline constexpr const char* kProductManagementURL = "https://api.quorlin.example";

extern const sl::Error ErrUnknownNetworkMode;
extern const sl::Error ErrNoSetupKey;
extern const sl::Error ErrNoOSRoute;

enum class NetworkMode { Tun, Netstack };
std::string ToString(NetworkMode m);

sl::Result<std::string> validateManagementURL(const std::string& raw);
sl::Result<NetworkMode> ParseNetworkMode(const std::string& text);

struct EnvOps {
  std::function<std::optional<std::string>(const std::string&)> lookup;
  std::function<sl::Error(const std::string&)> unset;
};
EnvOps RealEnv();

// Returns whether SL_USE_NETSTACK_MODE was cleared.
sl::Result<bool> sanitizeNetstackEnv(NetworkMode mode, const EnvOps& env);

// Whether group or others hold any permission bit; the mode text is
// "mode %04o" over the nine permission bits.
std::pair<bool, std::string> setupKeyFileTooOpen(const struct stat& st);

sl::Result<std::string> readSetupKey(const std::string& value, const std::string& filePath);

}  // namespace agent
