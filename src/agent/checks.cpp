/*
 * Holds the start-up checks that AgentMain calls in order. Each returns a Result, and the failures
 * wrap the exported sentinel errors with %w so callers can match them. Environment access goes
 * through the EnvOps function objects, so a caller can supply its own lookup and unset.
 */
#include "agent/checks.hpp"

#include <cerrno>
#include <cstdlib>

#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/url.hpp"

namespace agent {

using sl::Error;
using sl::Errorf;

const Error ErrUnknownNetworkMode = sl::NewError("unknown network mode");
const Error ErrNoSetupKey =
    sl::NewError("a setup key is required: pass --setup-key-file (preferred) or --setup-key/SL_SETUP_KEY");
const Error ErrNoOSRoute = sl::NewError("no OS-level route to the overlay network");

namespace {

// An empty or all-whitespace string returns "".
std::string TrimSpace(const std::string& s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Every value other than Tun is printed as "netstack".
std::string ToString(NetworkMode m) { return m == NetworkMode::Tun ? "tun" : "netstack"; }

sl::Result<std::string> validateManagementURL(const std::string& raw) {
  std::string s = TrimSpace(raw);
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s == kProductManagementURL) return s;
  if (auto u = sl::Url::Parse(s); u.ok()) {
    std::string host = u->Hostname();
    if (u->scheme == "http" && !u->host.empty() && u->path.empty() && u->rawQuery.empty() && !u->forceQuery &&
        !u->fragment && u->opaque.empty() && (host == "localhost" || host == "127.0.0.1" || host == "::1")) {
      return s;
    }
  }
  return Errorf("must be %s (loopback HTTP is allowed only for local development); refusing retired/non-product control plane %q",
                kProductManagementURL, raw);
}

// Matching ignores case and surrounding whitespace, so " TUN " parses as Tun; the error shows the
// original text.
sl::Result<NetworkMode> ParseNetworkMode(const std::string& text) {
  std::string m = TrimSpace(text);
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (m == "tun") return NetworkMode::Tun;
  if (m == "netstack") return NetworkMode::Netstack;
  return Errorf("%w %q: expected %q or %q", ErrUnknownNetworkMode, text, "tun", "netstack");
}

// An unset variable gives nullopt, while a variable set to nothing gives an empty string.
EnvOps RealEnv() {
  EnvOps ops;
  ops.lookup = [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
  ops.unset = [](const std::string& name) -> Error {
    if (::unsetenv(name.c_str()) != 0) return sl::ErrnoError(errno);
    return Error();
  };
  return ops;
}

// Only tun mode is affected, and an empty value counts as absent. The result is true only after
// the unset succeeds.
sl::Result<bool> sanitizeNetstackEnv(NetworkMode mode, const EnvOps& env) {
  if (mode != NetworkMode::Tun) return false;
  static const std::string kVar = "SL_USE_NETSTACK_MODE";
  auto v = env.lookup(kVar);
  if (!v || v->empty()) return false;
  if (auto err = env.unset(kVar)) return Errorf("clear %s=%q for tun mode: %w", kVar, *v, err);
  return true;
}

// 077 masks the group and other bits: 0640 is too open and reads "mode 0640", while 0600 passes;
// the 0777 mask keeps setuid-type bits out of the text.
std::pair<bool, std::string> setupKeyFileTooOpen(const struct stat& st) {
  return {(st.st_mode & 077) != 0, sl::Sprintf("mode %04o", st.st_mode & 0777)};
}

// The file path, when set, is used even if a value is also given. The checks run in order: stat,
// directory, permissions, read, trim. A whitespace-only file reports its raw byte count. A
// whitespace-only value counts as missing, but a non-empty value is returned untrimmed.
sl::Result<std::string> readSetupKey(const std::string& value, const std::string& filePath) {
  if (!filePath.empty()) {
    struct stat st {};
    if (::stat(filePath.c_str(), &st) != 0) {
      return Errorf("setup-key file %s: %w", filePath, sl::PathError("stat", filePath, errno));
    }
    if (S_ISDIR(st.st_mode)) return Errorf("setup-key file %s is a directory, not a file", filePath);
    if (auto [open, mode] = setupKeyFileTooOpen(st); open) {
      return Errorf(
          "setup-key file %s is readable by accounts other than its owner (%s), and a setup key enrols new peers "
          "into the mesh. %s",
          filePath, mode, sl::Sprintf("Fix with: chmod 600 %s", filePath));
    }
    auto content = sl::fs::ReadFile(filePath);
    if (!content) return Errorf("setup-key file %s: %w", filePath, content.error());
    std::string key = TrimSpace(*content);
    if (key.empty()) {
      return Errorf("setup-key file %s is empty (%d bytes on disk, nothing but whitespace)", filePath, content->size());
    }
    return key;
  }
  if (!TrimSpace(value).empty()) return value;
  return ErrNoSetupKey;
}

}  // namespace agent
