#include "client/profilemanager/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "client/profilemanager/jsonfile.hpp"
#include "core/fs.hpp"
#include "core/wgkey.hpp"
#include "profilemanager/log_capture.hpp"
#include "support/tempdir.hpp"

namespace sl::profilemanager {
namespace {

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
  return s;
}

std::string UrlBlock(const std::string& host) {
  return R"({
        "Scheme": "https",
        "Opaque": "",
        "User": null,
        "Host": ")" +
         host + R"(",
        "Path": "",
        "Fragment": "",
        "RawQuery": "",
        "RawPath": "",
        "RawFragment": "",
        "ForceQuery": false,
        "OmitHost": false
    })";
}

// The file a fresh configuration must produce, keys substituted.
std::string ExpectedFreshFile(const Config& c) {
  std::string t = R"({
    "Name": "",
    "PrivateKey": "@PK@",
    "PreSharedKey": "",
    "ManagementURL": @MGMT@,
    "AdminURL": @ADMIN@,
    "WgIface": "ov0",
    "WgPort": 51820,
    "NetworkMonitor": null,
    "IFaceBlackList": [
        "ov0",
        "ov",
        "utun",
        "tun0",
        "zt",
        "ZeroTier",
        "wg",
        "ts",
        "Tailscale",
        "tailscale",
        "docker",
        "veth",
        "br-",
        "lo"
    ],
    "DisableIPv6Discovery": false,
    "RosenpassEnabled": false,
    "RosenpassPermissive": false,
    "ServerSSHAllowed": false,
    "RemoteJobsAllowed": false,
    "EnableSSHRoot": null,
    "EnableSSHSFTP": null,
    "EnableSSHLocalPortForwarding": null,
    "EnableSSHRemotePortForwarding": null,
    "DisableSSHAuth": null,
    "SSHJWTCacheTTL": null,
    "DisableClientRoutes": false,
    "DisableServerRoutes": true,
    "DisableDNS": false,
    "DisableFirewall": false,
    "BlockLANAccess": false,
    "BlockInbound": false,
    "DisableIPv6": false,
    "SyncMessageVersion": null,
    "DisableNotifications": true,
    "DNSLabels": null,
    "LocalMetricsEnabled": false,
    "LocalMetricsAddress": "",
    "SSHKey": "@SSH@",
    "NATExternalIPs": null,
    "CustomDNSAddress": "",
    "DisableAutoConnect": false,
    "DNSRouteInterval": 60000000000,
    "ClientCertPath": "",
    "ClientCertKeyPath": "",
    "MTU": 1280
})";
  t = ReplaceAll(t, "@MGMT@", UrlBlock("127.0.0.1:33073"));
  t = ReplaceAll(t, "@ADMIN@", UrlBlock("app.quorlin.example:443"));
  t = ReplaceAll(t, "@PK@", c.PrivateKey);
  t = ReplaceAll(t, "@SSH@", ReplaceAll(c.SSHKey, "\n", "\\n"));
  return t;
}

// What the embedded client asks for on every start.
ConfigInput EmbeddedInput(const std::string& path) {
  ConfigInput in;
  in.ConfigPath = path;
  in.ManagementURL = "https://127.0.0.1:33073";
  in.PreSharedKey = "";
  in.DisableServerRoutes = true;
  in.DisableClientRoutes = false;
  in.DisableIPv6 = false;
  in.BlockInbound = false;
  in.BlockLANAccess = false;
  in.RosenpassEnabled = false;
  in.RosenpassPermissive = false;
  return in;
}

struct stat Stat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

std::string Read(const std::string& path) {
  auto r = fs::ReadFile(path);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  return r.ok() ? *r : std::string();
}

TEST(UpdateOrCreateConfig, FreshFileMatchesExpectedBytes) {
  sltest::TempDir dir;
  sltest::LogCapture logs;
  const std::string path = dir.File("etc/skylace/config.json");
  auto cfg = UpdateOrCreateConfig(EmbeddedInput(path));
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();

  EXPECT_EQ(Read(path), ExpectedFreshFile(*cfg));
  EXPECT_EQ(Stat(path).st_mode & 07777, 0600u);
  EXPECT_EQ(Stat(dir.File("etc/skylace")).st_mode & 07777, 0750u);
  EXPECT_TRUE(logs.Has("info", "generating new config " + path));
  EXPECT_TRUE(logs.Has("info", "generated new Wireguard key"));
  EXPECT_TRUE(logs.Has("info", "generated new SSH key"));
  // The identity never reaches the log.
  EXPECT_FALSE(logs.Contains(cfg->PrivateKey));
  EXPECT_FALSE(logs.Contains("PRIVATE KEY"));
  // No temporary files are left behind.
  size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.File("etc/skylace"))) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST(UpdateOrCreateConfig, SecondStartReusesIdentityWithoutRewriting) {
  sltest::TempDir dir;
  const std::string path = dir.File("config.json");
  auto first = UpdateOrCreateConfig(EmbeddedInput(path));
  ASSERT_TRUE(first.ok()) << first.error().Message();
  const std::string bytes = Read(path);
  const ino_t inode = Stat(path).st_ino;

  sltest::LogCapture logs;
  auto second = UpdateOrCreateConfig(EmbeddedInput(path));
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_EQ(second->PrivateKey, first->PrivateKey);
  EXPECT_EQ(second->SSHKey, first->SSHKey);
  EXPECT_EQ(second->ManagementURL, first->ManagementURL);
  EXPECT_EQ(MarshalConfig(*second), bytes);
  // Nothing changed, so the file was not replaced.
  EXPECT_EQ(Stat(path).st_ino, inode);
  EXPECT_EQ(Read(path), bytes);
  EXPECT_TRUE(logs.Lines().empty()) << logs.All();

  // A real change rewrites the file and keeps the identity.
  ConfigInput changed = EmbeddedInput(path);
  changed.WireguardPort = 51999;
  auto third = UpdateOrCreateConfig(changed);
  ASSERT_TRUE(third.ok());
  EXPECT_TRUE(logs.Has("info", "updating Wireguard port 51999 (old value 51820)"));
  EXPECT_EQ(third->PrivateKey, first->PrivateKey);
  auto reread = ReadConfig(path);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(reread->WgPort, 51999);
  EXPECT_EQ(reread->PrivateKey, first->PrivateKey);
  EXPECT_EQ(Stat(path).st_mode & 07777, 0600u);
}

TEST(UpdateOrCreateConfig, UrlWithoutPortIsStoredWithPortAndRewrittenEachStart) {
  sltest::TempDir dir;
  const std::string path = dir.File("config.json");
  ConfigInput in = EmbeddedInput(path);
  in.ManagementURL = "https://mgmt.test";
  auto first = UpdateOrCreateConfig(in);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->ManagementURL->Host, "mgmt.test:443");
  EXPECT_NE(Read(path).find(R"("Host": "mgmt.test:443")"), std::string::npos);
  const std::string bytes = Read(path);
  const ino_t inode = Stat(path).st_ino;

  sltest::LogCapture logs;
  auto second = UpdateOrCreateConfig(in);
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(logs.Has(
      "info", R"(new Management URL provided, updated to "https://mgmt.test" (old value "https://mgmt.test:443"))"))
      << logs.All();
  EXPECT_NE(Stat(path).st_ino, inode);  // rewritten ...
  EXPECT_EQ(Read(path), bytes);         // ... with the same meaning
  EXPECT_EQ(second->PrivateKey, first->PrivateKey);
}

TEST(UpdateOrCreateConfig, ExistingFileReadableByOthersIsRestricted) {
  sltest::TempDir dir;
  const std::string path = dir.File("config.json");
  ASSERT_TRUE(UpdateOrCreateConfig(EmbeddedInput(path)).ok());
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  sltest::LogCapture logs;
  auto cfg = UpdateOrCreateConfig(EmbeddedInput(path));  // no change: no rewrite
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(Stat(path).st_mode & 07777, 0600u);
  EXPECT_TRUE(logs.Has("warning", "config file " + path +
                                      " was accessible to other users (mode 0644), restricted it to 0600"))
      << logs.All();
}

TEST(UpdateOrCreateConfig, RewrittenFileIsAlways0600) {
  sltest::TempDir dir;
  const std::string path = dir.File("config.json");
  ASSERT_TRUE(UpdateOrCreateConfig(EmbeddedInput(path)).ok());
  ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
  ConfigInput in = EmbeddedInput(path);
  in.MTU = 1400;
  auto cfg = UpdateOrCreateConfig(in);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(Stat(path).st_mode & 07777, 0600u);
  EXPECT_EQ(ReadConfig(path)->MTU, 1400);
}

TEST(UpdateOrCreateConfig, OldFileIsFilledWithDefaults) {
  sltest::TempDir dir;
  const std::string key = generateKey();
  // An older file: lower-case keys, an unknown key, many fields missing.
  const std::string path = dir.Write("config.json", R"({"privatekey": ")" + key +
                                                        R"(", "wgport": 51821, "SomethingNew": [1, 2],
      "ManagementURL": {"Scheme": "https", "Host": "mgmt.test:443", "User": {}}})");
  sltest::LogCapture logs;
  ConfigInput in;
  in.ConfigPath = path;
  auto cfg = UpdateOrCreateConfig(in);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->PrivateKey, key);
  EXPECT_EQ(cfg->WgPort, 51821);
  EXPECT_EQ(cfg->ManagementURL->String(), "https://mgmt.test:443");
  EXPECT_EQ(cfg->ServerSSHAllowed, std::optional<bool>(true));
  EXPECT_EQ(cfg->RemoteJobsAllowed, std::optional<bool>(false));
  EXPECT_EQ(cfg->IFaceBlackList, DefaultInterfaceBlacklist());
  EXPECT_EQ(cfg->WgIface, "ov0");
  EXPECT_EQ(cfg->MTU, 1280);
  EXPECT_TRUE(logs.Has("info", "falling back to enabled SSH server for pre-existing configuration"));
  EXPECT_FALSE(logs.Contains("generated new Wireguard key"));

  auto reread = ReadConfig(path);
  ASSERT_TRUE(reread.ok());
  EXPECT_EQ(MarshalConfig(*reread), MarshalConfig(*cfg));
  EXPECT_EQ(Read(path).find("SomethingNew"), std::string::npos);
}

TEST(UpdateOrCreateConfig, ErrorsAreReturned) {
  sltest::TempDir dir;
  const std::string file = dir.Write("plain", "x");
  struct Case {
    std::string name, path, content, wantPrefix;
  } cases[] = {
      {"stat fails", file + "/config.json", "", "failed to check if config file exists: stat " + file},
      {"malformed json", "", "{\"WgPort\": ", "invalid JSON"},
      {"wrong type", "", R"({"WgPort": "x"})", "json: field \"WgPort\" is not an integer"},
      {"bad MTU", "", R"({"MTU": 70000})", "json: field \"MTU\" is out of range"},
      {"bad name", "", R"({"Name": " \u0001 "})", "invalid profile name: name is empty after sanitization"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.path.empty() ? dir.Write(c.name + ".json", c.content) : c.path;
    ConfigInput in;
    in.ConfigPath = path;
    auto cfg = UpdateOrCreateConfig(in);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error().Message().rfind(c.wantPrefix, 0), 0u) << cfg.error().Message();
    if (c.path.empty()) {
      EXPECT_EQ(Read(path), c.content);  // left as it was
    }
  }
}

TEST(UpdateOrCreateConfig, InvalidManagementUrlLeavesFileUntouched) {
  sltest::TempDir dir;
  const std::string path = dir.File("config.json");
  ASSERT_TRUE(UpdateOrCreateConfig(EmbeddedInput(path)).ok());
  const std::string before = Read(path);
  ConfigInput in = EmbeddedInput(path);
  in.ManagementURL = "ftp://mgmt.test";
  auto cfg = UpdateOrCreateConfig(in);
  ASSERT_FALSE(cfg.ok());
  EXPECT_EQ(cfg.error().Message(),
            "invalid Management URL URL provided ftp://mgmt.test. Supported format [http|https]://[host]:[port]");
  EXPECT_EQ(Read(path), before);

  // A new file is not created from bad input either.
  ConfigInput fresh = EmbeddedInput(dir.File("new.json"));
  fresh.ManagementURL = "ftp://mgmt.test";
  EXPECT_FALSE(UpdateOrCreateConfig(fresh).ok());
  EXPECT_FALSE(fs::Exists(dir.File("new.json")));
}

TEST(CreateNewConfig, InMemoryOnly) {
  sltest::TempDir dir;
  ConfigInput in = EmbeddedInput(dir.File("never.json"));
  auto a = createNewConfig(in);
  auto b = createNewConfig(in);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_FALSE(fs::Exists(dir.File("never.json")));
  EXPECT_NE(a->PrivateKey, b->PrivateKey);  // every start is a new peer
  EXPECT_EQ(a->ServerSSHAllowed, std::optional<bool>(false));
  EXPECT_EQ(a->RemoteJobsAllowed, std::optional<bool>(false));
  EXPECT_EQ(a->WgPort, 51820);
  EXPECT_EQ(a->ManagementURL->String(), "https://127.0.0.1:33073");
  EXPECT_EQ(a->AdminURL->String(), kDefaultAdminURL);
}

TEST(ConfigJson, RoundTripKeepsNullVersusEmpty) {
  auto cfg = createNewConfig(ConfigInput{});
  ASSERT_TRUE(cfg.ok());
  cfg->NATExternalIPs = std::vector<std::string>{};
  cfg->DNSLabels = std::vector<std::string>{"a", "xn--bcher-kva"};
  cfg->SSHJWTCacheTTL = 300;
  cfg->SyncMessageVersion = 2;
  cfg->NetworkMonitor = false;
  cfg->Name = "work <&>";
  cfg->DNSRouteInterval = std::chrono::milliseconds(1500);
  const std::string text = MarshalConfig(*cfg);
  EXPECT_NE(text.find(R"("NATExternalIPs": [],)"), std::string::npos);
  EXPECT_NE(text.find(R"("Name": "work \u003c\u0026\u003e",)"), std::string::npos);
  EXPECT_NE(text.find(R"("DNSRouteInterval": 1500000000,)"), std::string::npos);
  EXPECT_NE(text.find(R"("NetworkMonitor": false,)"), std::string::npos);
  EXPECT_NE(text.back(), '\n');
  auto back = UnmarshalConfig(text);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(MarshalConfig(*back), text);
  EXPECT_EQ(back->NATExternalIPs, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  EXPECT_EQ(back->DNSLabels, cfg->DNSLabels);
  EXPECT_EQ(back->DNSRouteInterval, cfg->DNSRouteInterval);

  // Fields that are never stored are neither written nor read.
  cfg->LazyConnection = "on";
  EXPECT_EQ(MarshalConfig(*cfg), text);
  auto ignored = UnmarshalConfig(R"({"LazyConnection": "on", "ClientCertKeyPair": {"x": 1}})");
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(ignored->LazyConnection, "");
  EXPECT_FALSE(ignored->ClientCertKeyPair.has_value());
}

}  // namespace
}  // namespace sl::profilemanager
