// apply: how requested values merge into a configuration and which defaults
// it fills in.
#include <gtest/gtest.h>

#include <functional>

#include "client/profilemanager/config.hpp"
#include "core/wgkey.hpp"
#include "profilemanager/log_capture.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace sl::profilemanager {
namespace {

// A configuration as createNewConfig leaves it (every default filled).
Config Fresh() {
  auto c = createNewConfig(ConfigInput{});
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : Config{};
}

// A configuration read from an older file that lacks most fields.
std::function<Config()> OldFile(std::string extra = "") {
  return [extra] {
    auto c = UnmarshalConfig(R"({"PrivateKey": "oAS5PMNmZcbbQvbZeW+iDSCBsAdm8NdzJkxbYfxVGVo=", )" + extra +
                             R"("SSHKey": "placeholder", "WgPort": 51820})");
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : Config{};
  };
}

const std::string kKey1 = "kqVxkZrU8ZQzs7AfiBhVwpGGG2Yw5WdLCuPbXLm2R1o=";
const std::string kKey2 = "GNs8S3q0YBJaHn7ODp4zFWuCZ0Cf6+xHSsAXxUxMqVA=";

struct Case {
  std::string name;
  std::function<Config()> start;
  std::function<void(ConfigInput&)> input;
  bool wantChanged;
  std::function<void(const Config&)> check;
  std::vector<std::pair<std::string, std::string>> wantLogs;  // level, message
  std::vector<std::string> forbiddenLogs = {};                // substrings
};

std::vector<Case> Cases() {
  return {
      {"new configuration has the SSH server off", [] { return Config{}; }, [](ConfigInput&) {}, true,
       [](const Config&) {
         auto fresh = Fresh();
         EXPECT_EQ(fresh.ServerSSHAllowed, std::optional<bool>(false));
         EXPECT_EQ(fresh.RemoteJobsAllowed, std::optional<bool>(false));
         EXPECT_EQ(fresh.DisableNotifications, std::optional<bool>(true));
       },
       {}},
      {"old file without ServerSSHAllowed falls back to enabled", OldFile(), [](ConfigInput&) {}, true,
       [](const Config& c) {
         EXPECT_EQ(c.ServerSSHAllowed, std::optional<bool>(true));
         EXPECT_EQ(c.RemoteJobsAllowed, std::optional<bool>(false));
       },
       {{"info", "falling back to enabled SSH server for pre-existing configuration"}}},
      {"old file with ServerSSHAllowed false keeps it", OldFile(R"("ServerSSHAllowed": false, )"),
       [](ConfigInput&) {}, true, [](const Config& c) { EXPECT_EQ(c.ServerSSHAllowed, std::optional<bool>(false)); },
       {},
       {"falling back to enabled SSH server"}},
      {"ServerSSHAllowed given", Fresh, [](ConfigInput& in) { in.ServerSSHAllowed = true; }, true,
       [](const Config& c) { EXPECT_EQ(c.ServerSSHAllowed, std::optional<bool>(true)); },
       {{"info", "enabling SSH server"}}},
      {"ServerSSHAllowed given unchanged", Fresh, [](ConfigInput& in) { in.ServerSSHAllowed = false; }, false,
       [](const Config& c) { EXPECT_EQ(c.ServerSSHAllowed, std::optional<bool>(false)); }, {}},
      {"empty interface blacklist gets the defaults", OldFile(R"("IFaceBlackList": [], )"), [](ConfigInput&) {},
       true, [](const Config& c) { EXPECT_EQ(c.IFaceBlackList, DefaultInterfaceBlacklist()); },
       {{"info",
         "filling in interface blacklist with defaults: [ ov0 ov utun tun0 zt ZeroTier wg ts Tailscale tailscale "
         "docker veth br- lo ]"}}},
      {"a blacklist with entries only gets missing extras", OldFile(R"("IFaceBlackList": ["eth9"], )"),
       [](ConfigInput& in) { in.ExtraIFaceBlackList = {"eth9", "docker0", "docker0"}; }, true,
       [](const Config& c) { EXPECT_EQ(c.IFaceBlackList, (std::vector<std::string>{"eth9", "docker0"})); },
       {{"info", "adding new entry to interface blacklist: docker0"}},
       {"filling in interface blacklist", "adding new entry to interface blacklist: eth9"}},
      {"empty interface name becomes ov0", OldFile(), [](ConfigInput&) {}, true,
       [](const Config& c) { EXPECT_EQ(c.WgIface, "ov0"); }, {{"info", "using default Wireguard interface ov0"}}},
      {"interface name given", Fresh, [](ConfigInput& in) { in.InterfaceName = "wt7"; }, true,
       [](const Config& c) { EXPECT_EQ(c.WgIface, "wt7"); },
       {{"info", R"(updating Wireguard interface "wt7" (old value "ov0"))"}}},
      {"MTU 0 becomes 1280", OldFile(R"("MTU": 0, )"), [](ConfigInput&) {}, true,
       [](const Config& c) { EXPECT_EQ(c.MTU, 1280); }, {{"info", "using default MTU 1280"}}},
      {"MTU given", Fresh, [](ConfigInput& in) { in.MTU = 1400; }, true, [](const Config& c) { EXPECT_EQ(c.MTU, 1400); },
       {{"info", "updating MTU to 1400 (old value 1280)"}}},
      {"MTU given unchanged", Fresh, [](ConfigInput& in) { in.MTU = 1280; }, false,
       [](const Config& c) { EXPECT_EQ(c.MTU, 1280); }, {}},
      {"zero DNS route interval becomes 60s", OldFile(), [](ConfigInput&) {}, true,
       [](const Config& c) { EXPECT_EQ(c.DNSRouteInterval, std::chrono::seconds(60)); },
       {{"info", "using default DNS route interval 1m0s"}}},
      {"DNS route interval given", Fresh, [](ConfigInput& in) { in.DNSRouteInterval = std::chrono::seconds(90); },
       true, [](const Config& c) { EXPECT_EQ(c.DNSRouteInterval, std::chrono::seconds(90)); },
       {{"info", "updating DNS route interval to 1m30s (old value 1m0s)"}}},
      {"masked pre-shared key never replaces the stored one",
       [] {
         auto c = Fresh();
         c.PreSharedKey = kKey1;
         return c;
       },
       [](ConfigInput& in) { in.PreSharedKey = kMaskedPreSharedKey; }, false,
       [](const Config& c) { EXPECT_EQ(c.PreSharedKey, kKey1); }, {}, {"pre-shared key"}},
      {"new pre-shared key replaces the old one without logging it",
       [] {
         auto c = Fresh();
         c.PreSharedKey = kKey1;
         return c;
       },
       [](ConfigInput& in) { in.PreSharedKey = kKey2; }, true, [](const Config& c) { EXPECT_EQ(c.PreSharedKey, kKey2); },
       {{"info", "new pre-shared key provided, replacing old key"}}, {kKey1, kKey2}},
      {"empty pre-shared key clears it",
       [] {
         auto c = Fresh();
         c.PreSharedKey = kKey1;
         return c;
       },
       [](ConfigInput& in) { in.PreSharedKey = ""; }, true, [](const Config& c) { EXPECT_EQ(c.PreSharedKey, ""); },
       {{"info", "new pre-shared key provided, replacing old key"}}},
      {"NAT external addresses", Fresh,
       [](ConfigInput& in) { in.NATExternalIPs = std::vector<std::string>{"198.51.100.1", "203.0.113.9"}; }, true,
       [](const Config& c) {
         EXPECT_EQ(c.NATExternalIPs, (std::optional<std::vector<std::string>>({"198.51.100.1", "203.0.113.9"})));
       },
       {{"info", "updating NAT External IP [ 198.51.100.1 203.0.113.9 ] (old value: [  ])"}}},
      {"empty NAT list equals none", Fresh, [](ConfigInput& in) { in.NATExternalIPs = std::vector<std::string>{}; },
       false, [](const Config& c) { EXPECT_FALSE(c.NATExternalIPs.has_value()); }, {}},
      {"DNS labels stored in ASCII lower case", Fresh,
       [](ConfigInput& in) { in.DNSLabels = std::vector<std::string>{"Bücher", "Host-A"}; }, true,
       [](const Config& c) {
         EXPECT_EQ(c.DNSLabels, (std::optional<std::vector<std::string>>({"xn--bcher-kva", "host-a"})));
       },
       {{"info", "updating DNS labels [ bücher, host-a ] (old value: [  ])"}}},
      {"switches", Fresh,
       [](ConfigInput& in) {
         in.DisableDNS = true;
         in.BlockInbound = true;
         in.BlockLANAccess = true;
         in.DisableFirewall = true;
         in.DisableServerRoutes = true;
         in.DisableIPv6 = true;
         in.DisableClientRoutes = false;  // unchanged
         in.RosenpassEnabled = true;
         in.DisableAutoConnect = true;
         in.NetworkMonitor = true;
         in.SyncMessageVersion = 2;
         in.LocalMetricsEnabled = true;
         in.LocalMetricsAddress = "127.0.0.1:9090";
         in.CustomDNSAddress = "127.0.0.1:5353";
       },
       true,
       [](const Config& c) {
         EXPECT_TRUE(c.DisableDNS && c.BlockInbound && c.BlockLANAccess && c.DisableFirewall &&
                     c.DisableServerRoutes && c.DisableIPv6 && c.RosenpassEnabled && c.DisableAutoConnect &&
                     c.LocalMetricsEnabled);
         EXPECT_FALSE(c.DisableClientRoutes);
         EXPECT_EQ(c.NetworkMonitor, std::optional<bool>(true));
         EXPECT_EQ(c.SyncMessageVersion, std::optional<int64_t>(2));
         EXPECT_EQ(c.CustomDNSAddress, "127.0.0.1:5353");
       },
       {{"info", "disabling DNS configuration"},
        {"info", "blocking inbound connections"},
        {"info", "blocking LAN access"},
        {"info", "disabling firewall configuration"},
        {"info", "disabling server routes"},
        {"info", "setting IPv6 overlay disabled=true"},
        {"info", "switching Rosenpass to true"},
        {"info", "turning off automatic connection on startup"},
        {"info", "switching Network Monitor to true"},
        {"info", "setting SyncMessageVersion to 2"},
        {"info", "switching local metrics to true"},
        {"info", "switching local metrics address to 127.0.0.1:9090"},
        {"info", R"(updating custom DNS address "127.0.0.1:5353" (old value ""))"}},
       {"client routes"}},
      {"SSH options", Fresh,
       [](ConfigInput& in) {
         in.EnableSSHRoot = true;
         in.EnableSSHSFTP = false;
         in.DisableSSHAuth = true;
         in.SSHJWTCacheTTL = 600;
         in.RemoteJobsAllowed = true;
       },
       true,
       [](const Config& c) {
         EXPECT_EQ(c.EnableSSHRoot, std::optional<bool>(true));
         EXPECT_EQ(c.EnableSSHSFTP, std::optional<bool>(false));
         EXPECT_EQ(c.DisableSSHAuth, std::optional<bool>(true));
         EXPECT_EQ(c.SSHJWTCacheTTL, std::optional<int64_t>(600));
         EXPECT_EQ(c.RemoteJobsAllowed, std::optional<bool>(true));
       },
       {{"info", "enabling SSH root login"},
        {"info", "disabling SSH SFTP subsystem"},
        {"info", "disabling SSH authentication"},
        {"info", "updating SSH JWT cache TTL to 600 seconds"},
        {"info", "enabling remote jobs"}}},
      {"notifications enabled on request stay enabled", Fresh,
       [](ConfigInput& in) { in.DisableNotifications = false; }, true,
       [](const Config& c) { EXPECT_EQ(c.DisableNotifications, std::optional<bool>(false)); },
       {{"info", "enabling notifications"}}, {"setting notifications to disabled by default"}},
      {"old file gets notifications disabled", OldFile(), [](ConfigInput&) {}, true,
       [](const Config& c) { EXPECT_EQ(c.DisableNotifications, std::optional<bool>(true)); },
       {{"info", "setting notifications to disabled by default"}}},
      {"profile name is sanitised", OldFile(R"("Name": "  My\u0001 Laptop\u0085\t ", )"), [](ConfigInput&) {}, true,
       [](const Config& c) { EXPECT_EQ(c.Name, "My Laptop"); }, {}},
      {"management URL given", Fresh, [](ConfigInput& in) { in.ManagementURL = "http://127.0.0.1:8080"; }, true,
       [](const Config& c) { EXPECT_EQ(c.ManagementURL->String(), "http://127.0.0.1:8080"); },
       {{"info", R"(new Management URL provided, updated to "http://127.0.0.1:8080" (old value "https://api.quorlin.example:443"))"}}},
      {"admin URL given", Fresh, [](ConfigInput& in) { in.AdminURL = "https://admin.test"; }, true,
       [](const Config& c) { EXPECT_EQ(c.AdminURL->String(), "https://admin.test:443"); },
       {{"info", R"(new Admin Panel URL provided, updated to "https://admin.test" (old value "https://app.quorlin.example:443"))"}}},
      {"missing URLs get the defaults", OldFile(), [](ConfigInput&) {}, true,
       [](const Config& c) {
         EXPECT_EQ(c.ManagementURL->String(), kDefaultManagementURL);
         EXPECT_EQ(c.AdminURL->String(), kDefaultAdminURL);
       },
       {{"info", "using default Management URL https://api.quorlin.example:443"},
        {"info", "using default Admin URL https://app.quorlin.example:443"}}},
  };
}

TEST(ConfigApply, Table) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    Config cfg = c.start();
    ConfigInput in;
    c.input(in);
    sltest::LogCapture logs;
    auto changed = cfg.apply(in);
    ASSERT_TRUE(changed.ok()) << changed.error().Message();
    EXPECT_EQ(*changed, c.wantChanged);
    c.check(cfg);
    for (const auto& [level, msg] : c.wantLogs) EXPECT_TRUE(logs.Has(level, msg)) << msg << "\n" << logs.All();
    for (const auto& part : c.forbiddenLogs) EXPECT_FALSE(logs.Contains(part)) << part << "\n" << logs.All();

    // Applying the same input again changes nothing.
    logs.Clear();
    auto again = cfg.apply(in);
    ASSERT_TRUE(again.ok());
    if (in.AdminURL.empty()) {  // a URL without port is rewritten every time
      EXPECT_FALSE(*again) << logs.All();
    }
  }
}

TEST(ConfigApply, RejectsBadInput) {
  struct Bad {
    std::string name;
    std::function<void(Config&, ConfigInput&)> setup;
    std::string want;
  } cases[] = {
      {"invalid pre-shared key", [](Config&, ConfigInput& in) { in.PreSharedKey = "not-a-key"; },
       "invalid pre-shared key: failed to parse base64-encoded key: illegal base64 data at input byte 3"},
      {"port out of range", [](Config&, ConfigInput& in) { in.WireguardPort = 70000; }, "invalid Wireguard port 70000"},
      {"name not UTF-8", [](Config& c, ConfigInput&) { c.Name = "bad\xff"; },
       "invalid profile name: name is not valid UTF-8"},
      {"name only control characters", [](Config& c, ConfigInput&) { c.Name = " \x01\x7f "; },
       "invalid profile name: name is empty after sanitization"},
      {"name too long", [](Config& c, ConfigInput&) { c.Name = std::string(129, 'n'); },
       "invalid profile name: name exceeds 128 characters"},
      {"invalid DNS label", [](Config&, ConfigInput& in) { in.DNSLabels = std::vector<std::string>{std::string(64, 'a')}; },
       "invalid DNS labels: invalid domain name \"" + std::string(64, 'a') + "\""},
      {"management URL with user information",
       [](Config&, ConfigInput& in) { in.ManagementURL = "https://admin:s3cret@mgmt.test"; },
       "invalid Management URL URL provided https://mgmt.test: user information (user:password@) is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = Fresh();
    const std::string before = MarshalConfig(cfg);
    ConfigInput in;
    c.setup(cfg, in);
    sltest::LogCapture logs;
    auto changed = cfg.apply(in);
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().Message().rfind(c.want, 0), 0u) << changed.error().Message();
    EXPECT_FALSE(logs.Contains("s3cret"));
  }
  // 128 characters of several bytes each are fine.
  Config cfg = Fresh();
  std::string name;
  for (int i = 0; i < 128; ++i) name += "é";
  cfg.Name = name;
  ASSERT_TRUE(cfg.apply(ConfigInput{}).ok());
  EXPECT_EQ(cfg.Name, name);
}

TEST(ConfigApply, ClientCertificateIsLoadedWhenBothPathsWork) {
  sltest::TempDir dir;
  const std::string cert = dir.File("client.crt"), key = dir.File("client.key"), other = dir.File("other.key");
  auto gen = sltest::RunProcess("/usr/bin/openssl",
                                {"req", "-x509", "-newkey", "ed25519", "-nodes", "-keyout", key, "-out", cert, "-subj",
                                 "/CN=peer", "-days", "1"});
  ASSERT_EQ(gen.exitStatus, 0) << gen.err;
  auto gen2 = sltest::RunProcess("/usr/bin/openssl", {"genpkey", "-algorithm", "ed25519", "-out", other});
  ASSERT_EQ(gen2.exitStatus, 0) << gen2.err;

  {
    Config cfg = Fresh();
    ConfigInput in;
    in.ClientCertPath = cert;
    in.ClientCertKeyPath = key;
    sltest::LogCapture logs;
    auto changed = cfg.apply(in);
    ASSERT_TRUE(changed.ok());
    EXPECT_TRUE(*changed);
    EXPECT_TRUE(logs.Has("info", "Loaded client mTLS cert/key pair")) << logs.All();
    ASSERT_TRUE(cfg.ClientCertKeyPair.has_value());
    EXPECT_NE(cfg.ClientCertKeyPair->certChainPEM.find("BEGIN CERTIFICATE"), std::string::npos);
    EXPECT_EQ(cfg.ClientCertPath, cert);
    // The pair itself is never stored.
    EXPECT_EQ(MarshalConfig(cfg).find("BEGIN"), MarshalConfig(cfg).find("BEGIN PRIVATE KEY"));
  }
  for (const auto& [certPath, keyPath] : {std::pair{cert, other}, std::pair{cert, dir.File("missing.key")}}) {
    Config cfg = Fresh();
    ConfigInput in;
    in.ClientCertPath = certPath;
    in.ClientCertKeyPath = keyPath;
    sltest::LogCapture logs;
    auto changed = cfg.apply(in);
    ASSERT_TRUE(changed.ok());  // the configuration is still used, without mutual TLS
    EXPECT_FALSE(cfg.ClientCertKeyPair.has_value());
    EXPECT_TRUE(logs.Contains("level=error msg=\"Failed to load mTLS cert/key pair: ")) << logs.All();
  }
}

}  // namespace
}  // namespace sl::profilemanager
