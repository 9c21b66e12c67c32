// Where the mesh client keeps its files: the state directory (SL_STATE_DIR,
// else /var/lib/skylace/), the default configuration, the active-profile
// record and the runtime state file.
#pragma once

#include <string>

#include "core/result.hpp"

namespace sl::profilemanager {

inline constexpr const char* kStateDirEnv = "SL_STATE_DIR";
inline constexpr const char* kStateFileEnv = "SL_DNS_STATE_FILE";
inline constexpr const char* kDefaultProfileName = "default";

// The state directory: SL_STATE_DIR when set and non-empty, else
// "/var/lib/skylace/". Read on every call.
std::string DefaultConfigPathDir();
// <state dir>/default.json
std::string DefaultConfigPath();
// <state dir>/active_profile.json
std::string ActiveProfileStatePath();
// <state dir>/state.json
std::string DefaultStatePath();

// The record of which profile is active, stored as {"name", "username"}.
struct ActiveProfileState {
  std::string name;
  std::string username;
};

// Whether id can name a profile file: 1 to 64 characters of letters, digits,
// "_" and "-" (so never a path separator or "..").
bool IsValidProfileID(const std::string& id);

// username reduced to letters, digits, "_" and "-", safe as a directory name.
std::string SanitizeUsername(const std::string& username);

class ServiceManager {
 public:
  // The active-profile record; created as "default" when missing, and a
  // stored record without a name is rewritten as "default".
  Result<ActiveProfileState> GetActiveProfileState() const;
  Error SetActiveProfileState(const ActiveProfileState& state) const;

  // The runtime state file: SL_DNS_STATE_FILE when set, else the default
  // state file or, for a non-default active profile, its own file in the
  // user's profile directory.
  std::string GetStatePath() const;
};

}  // namespace sl::profilemanager
