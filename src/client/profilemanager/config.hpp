// The mesh client's persisted configuration and the peer's identity (its
// WireGuard private key), stored as a JSON file and merged with the values an
// embedding program asks for.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/profilemanager/certpair.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/result.hpp"

namespace sl::profilemanager {

// Built-in service URLs used when none is configured.
inline constexpr const char* kDefaultManagementURL = "https://api.quorlin.example:443";
inline constexpr const char* kDefaultAdminURL = "https://app.quorlin.example:443";

inline constexpr const char* kDefaultWgIface = "ov0";
inline constexpr int kDefaultWgPort = 51820;
inline constexpr uint16_t kDefaultMTU = 1280;
inline constexpr Duration kDefaultDNSRouteInterval = std::chrono::seconds(60);
// A pre-shared key as user interfaces show it; never a real key.
inline constexpr const char* kMaskedPreSharedKey = "**********";

// Interface-name prefixes never used for ICE candidates.
const std::vector<std::string>& DefaultInterfaceBlacklist();

// A service URL in its stored form. Host always carries an explicit port;
// user information is refused when parsing, so it is never stored.
struct URL {
  std::string Scheme;
  std::string Opaque;
  std::string Host;  // host:port, IPv6 in brackets
  std::string Path;  // decoded
  std::string Fragment;  // decoded
  std::string RawQuery;
  std::string RawPath;  // the encoded path when it differs from the default encoding
  std::string RawFragment;
  bool ForceQuery = false;
  bool OmitHost = false;

  // The URL text, e.g. "https://api.example:443".
  std::string String() const;
  friend bool operator==(const URL&, const URL&) = default;
};

struct ConfigInput;

struct Config {
  std::string Name;
  std::string PrivateKey;  // WireGuard private key, Base64
  std::string PreSharedKey;
  std::optional<URL> ManagementURL;
  std::optional<URL> AdminURL;
  std::string WgIface;
  int WgPort = 0;
  std::optional<bool> NetworkMonitor;
  std::vector<std::string> IFaceBlackList;
  bool DisableIPv6Discovery = false;
  bool RosenpassEnabled = false;
  bool RosenpassPermissive = false;
  std::optional<bool> ServerSSHAllowed;
  std::optional<bool> RemoteJobsAllowed;
  std::optional<bool> EnableSSHRoot;
  std::optional<bool> EnableSSHSFTP;
  std::optional<bool> EnableSSHLocalPortForwarding;
  std::optional<bool> EnableSSHRemotePortForwarding;
  std::optional<bool> DisableSSHAuth;
  std::optional<int64_t> SSHJWTCacheTTL;  // seconds
  bool DisableClientRoutes = false;
  bool DisableServerRoutes = false;
  bool DisableDNS = false;
  bool DisableFirewall = false;
  bool BlockLANAccess = false;
  bool BlockInbound = false;
  bool DisableIPv6 = false;
  std::optional<int64_t> SyncMessageVersion;
  std::optional<bool> DisableNotifications;
  std::optional<std::vector<std::string>> DNSLabels;  // ASCII (punycode), lower case
  bool LocalMetricsEnabled = false;
  std::string LocalMetricsAddress;
  std::string SSHKey;  // Ed25519 private key, PKCS #8 PEM
  std::optional<std::vector<std::string>> NATExternalIPs;
  std::string CustomDNSAddress;
  bool DisableAutoConnect = false;
  Duration DNSRouteInterval{0};
  std::string ClientCertPath;
  std::string ClientCertKeyPath;
  // Not stored: loaded from the two paths above when both are set.
  std::optional<profilemanager::ClientCertKeyPair> ClientCertKeyPair;
  // Not stored: "on" or "off" as the embedding program decides.
  std::string LazyConnection;
  // Not stored: set by a device-management policy, which this platform lacks.
  std::string DebugBundleUploadURL;
  uint16_t MTU = 0;

  // Merges in and fills defaults; returns whether anything changed. Logs
  // each change (secrets never).
  Result<bool> apply(const ConfigInput& in);
};

// Requested values; empty texts and absent optionals leave the configuration
// as it is.
struct ConfigInput {
  std::string ManagementURL;
  std::string AdminURL;
  std::string ConfigPath;
  std::string StateFilePath;
  std::optional<std::string> PreSharedKey;  // "" clears a stored key
  std::optional<bool> ServerSSHAllowed;
  std::optional<bool> RemoteJobsAllowed;
  std::optional<bool> EnableSSHRoot;
  std::optional<bool> EnableSSHSFTP;
  std::optional<bool> EnableSSHLocalPortForwarding;
  std::optional<bool> EnableSSHRemotePortForwarding;
  std::optional<bool> DisableSSHAuth;
  std::optional<int64_t> SSHJWTCacheTTL;
  std::optional<std::vector<std::string>> NATExternalIPs;
  std::optional<std::string> CustomDNSAddress;
  std::optional<bool> RosenpassEnabled;
  std::optional<bool> RosenpassPermissive;
  std::optional<std::string> InterfaceName;
  std::optional<int> WireguardPort;
  std::optional<bool> NetworkMonitor;
  std::optional<bool> DisableAutoConnect;
  std::vector<std::string> ExtraIFaceBlackList;
  std::optional<Duration> DNSRouteInterval;
  std::string ClientCertPath;
  std::string ClientCertKeyPath;
  std::optional<bool> DisableClientRoutes;
  std::optional<bool> DisableServerRoutes;
  std::optional<bool> DisableDNS;
  std::optional<bool> DisableFirewall;
  std::optional<bool> BlockLANAccess;
  std::optional<bool> BlockInbound;
  std::optional<bool> DisableIPv6;
  std::optional<int64_t> SyncMessageVersion;
  std::optional<bool> DisableNotifications;
  std::optional<std::vector<std::string>> DNSLabels;  // domain names, Unicode or ASCII
  std::optional<uint16_t> MTU;
  std::optional<bool> LocalMetricsEnabled;
  std::optional<std::string> LocalMetricsAddress;
};

// The configuration at in.ConfigPath: read, merged with in and written back
// when something changed; created (and written) when the file is missing.
// A file readable by group or others is narrowed to mode 0600 first.
Result<Config> UpdateOrCreateConfig(const ConfigInput& in);

// A new configuration in memory only (new identity, defaults, then in).
Result<Config> createNewConfig(const ConfigInput& in);

// Parses a service URL (http or https, no user information) and adds the
// scheme's default port when none is given. serviceName appears in errors.
Result<URL> parseURL(const std::string& serviceName, const std::string& text);

// A new clamped Curve25519 private key, Base64 with padding.
std::string generateKey();

// The file text: four-space indentation, declaration order, no trailing
// newline. Fields that are not stored are left out.
std::string MarshalConfig(const Config& cfg);
// Decodes a file text: keys match without regard to case, unknown keys are
// ignored, absent keys keep the zero value.
Result<Config> UnmarshalConfig(std::string_view text);

// ReadJson / WriteJson for the configuration record.
Result<Config> ReadConfig(const std::string& path);
Error WriteConfig(const Context& ctx, const std::string& path, const Config& cfg);

}  // namespace sl::profilemanager
