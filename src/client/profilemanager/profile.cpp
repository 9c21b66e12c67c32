/*
 * Works out where the client keeps its files under the state directory and keeps the
 * active-profile record. GetStatePath calls GetActiveProfileState, which can write that record as
 * it reads it, so just asking for the state path may create or repair active_profile.json. The
 * profile name and username become path parts only after they are checked or filtered here.
 */
#include "client/profilemanager/profile.hpp"

#include <errno.h>
#include <sys/stat.h>

#include "client/profilemanager/jsonfile.hpp"
#include "core/env.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"

namespace sl::profilemanager {

namespace {

bool IsIDChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// An empty dir gives just the name, and a trailing slash avoids doubling it. For example,
// "/var/lib/skylace/" with "state.json" gives "/var/lib/skylace/state.json", and "/tmp/x" with "a"
// gives "/tmp/x/a".
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The errno is taken from the error. ENOTSUP and EOPNOTSUPP are compared separately because they
// can differ on some systems.
bool IsUnsupported(const Error& err) {
  int e = ErrnoOf(err);
  return e == ENOTSUP || e == EOPNOTSUPP || e == ENOSYS;
}

}  // namespace

std::string DefaultConfigPathDir() {
  if (auto dir = env::LookupNonEmpty(kStateDirEnv)) return *dir;
  return "/var/lib/skylace/";
}

std::string DefaultConfigPath() { return Join(DefaultConfigPathDir(), "default.json"); }
std::string ActiveProfileStatePath() { return Join(DefaultConfigPathDir(), "active_profile.json"); }
std::string DefaultStatePath() { return Join(DefaultConfigPathDir(), "state.json"); }

bool IsValidProfileID(const std::string& id) {
  // The limit counts bytes, and the character check below is ASCII-only, so any non-ASCII byte
  // rejects the ID.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!IsIDChar(c)) return false;
  }
  return true;
}

// The result can be empty. Joining the state directory with "" returns the directory itself, so
// that profile's state file then sits directly in the state directory.
std::string SanitizeUsername(const std::string& username) {
  std::string out;
  for (char c : username) {
    if (IsIDChar(c)) out += c;
  }
  return out;
}

Error ServiceManager::SetActiveProfileState(const ActiveProfileState& state) const {
  json::Value doc = json::Value::object();
  doc["name"] = state.name;
  doc["username"] = state.username;
  return WriteJson(Background(), ActiveProfileStatePath(), doc);
}

Result<ActiveProfileState> ServiceManager::GetActiveProfileState() const {
  const std::string path = ActiveProfileStatePath();
  struct stat st {};
  // Only a missing file leads to creating the default record. Any other stat failure is returned
  // together with its errno.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return PathError("stat", path, errno);
    ActiveProfileState def{kDefaultProfileName, ""};
    if (auto err = SetActiveProfileState(def)) return Errorf("create active profile state: %w", err);
    return def;
  }
  auto doc = ReadJson(path);
  if (!doc) return doc.error();
  ActiveProfileState state;
  if (auto err = json::GetString(*doc, "name", state.name)) return err;
  if (auto err = json::GetString(*doc, "username", state.username)) return err;
  // A record with an empty name is repaired on disk, so later reads see "default".
  if (state.name.empty()) {
    state.name = kDefaultProfileName;
    if (auto err = SetActiveProfileState(state)) return Errorf("update active profile state: %w", err);
  }
  return state;
}

std::string ServiceManager::GetStatePath() const {
  // The environment override takes priority over the profile lookup and over any failure in that
  // lookup.
  if (auto p = env::LookupNonEmpty(kStateFileEnv)) return *p;
  const std::string defaultPath = DefaultStatePath();

  auto active = GetActiveProfileState();
  if (!active) {
    if (IsUnsupported(active.error())) {
      log::Debugf("active profile state unavailable on this platform: %v", active.error());
    } else {
      log::Warnf("failed to get active profile state: %v", active.error());
    }
    return defaultPath;
  }
  if (active->name == kDefaultProfileName) return defaultPath;
  // The name is checked before it becomes part of a file name, so it cannot contain a separator or
  // "..".
  if (!IsValidProfileID(active->name)) {
    log::Warnf("invalid active profile ID %q, using default state path", active->name);
    return defaultPath;
  }
  const std::string userDir = Join(DefaultConfigPathDir(), SanitizeUsername(active->username));
  if (auto err = fs::MkdirAll(userDir, 0700)) {
    // The state write creates missing directories itself; keep the profile's
    // own path so that profiles never share a state file.
    log::Warnf("failed to create profile directory %s: %v", userDir, err);
  }
  return Join(userDir, active->name + ".state.json");
}

}  // namespace sl::profilemanager
