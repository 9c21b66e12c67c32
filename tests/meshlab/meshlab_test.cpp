/*
 * Integration tests for meshlab. Each AdminTest starts its own Lab with an admin HTTP listener on
 * an OS-chosen port, sends raw requests through Http, and checks status codes and body text
 * against the Lab's own accessors such as Serial, Peers and the settings getters. Several tests
 * also register or log in peers through a management client at ManagementAddr, so admin calls and
 * management calls act on one shared account state. LabState tests start a Lab twice over one
 * state file to see what persists. MeshlabProgram tests fork and exec the built binary to check
 * its stdout address lines, its shutdown on SIGTERM and its exit codes for bad flags.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "core/json.hpp"
#include "core/netip.hpp"
#include "management/client/client.hpp"
#include "management/proto/management.pb.h"
#include "support/http.hpp"
#include "support/tempdir.hpp"
#include "tools/meshlab/admin_http.hpp"
#include "tools/meshlab/lab.hpp"

namespace sl::meshlab {
namespace {

// Has the 36-character UUID form that setup keys must take; the restart test checks that this
// exact text never reaches the state file.
constexpr const char* kKey = "a2c8e62b-38f5-4553-b31e-dd66c696cebb";

using sltest::Http;

// A fresh Lab per test keeps Serial and Peers at known starting values; port 0 lets the OS pick,
// and AdminAddr reports what was bound.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LabOptions o;
    o.adminListen = "127.0.0.1:0";
    auto lab = Lab::Start(o);
    // A fatal failure in SetUp stops the test before its body runs, so no body ever uses a null
    // lab_.
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    lab_ = std::move(*lab);
    admin_ = lab_->AdminAddr();
    // An empty address would mean the admin listener never came up.
    ASSERT_FALSE(admin_.empty());
  }
  std::unique_ptr<Lab> lab_;
  std::string admin_;
};

TEST_F(AdminTest, SetupKeysOverHttp) {
  auto [st, body] = Http(admin_, "POST", "/api/setup-keys", R"({"name":"ci","reusable":true,"expires_in":"1h"})");
  ASSERT_EQ(st, 200) << body;
  auto doc = json::Parse(body);
  ASSERT_TRUE(doc.ok());
  std::string key = doc->at("key").get<std::string>();
  // 36 is the length of a hyphenated UUID, the same form the endpoint demands for caller-chosen
  // keys.
  EXPECT_EQ(key.size(), 36u);

  // The key registers a peer; the state lists it but never the key itself.
  mgmt::ClientOptions co;
  co.protectedDial = false;
  auto c = mgmt::NewClient(Background(), lab_->ManagementAddr(), false, WgKey::GeneratePrivate(), co);
  ASSERT_TRUE(c.ok());
  mgmt::SystemInfo info;
  info.hostname = "Web Server 01";
  // Registering with the new key makes one peer. The hostname "Web Server 01" comes back
  // lowercased and hyphenated under meshlab.internal.
  auto r = (*c)->Register(Background(), key, "", info, "", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->peerconfig().fqdn(), "web-server-01.meshlab.internal");
  auto [st2, state] = Http(admin_, "GET", "/api/state");
  ASSERT_EQ(st2, 200);
  // Searches the raw body rather than parsed fields, so the key cannot leak through any field at
  // all.
  EXPECT_EQ(state.find(key), std::string::npos) << "setup keys are never shown";
  auto sdoc = json::Parse(state);
  ASSERT_TRUE(sdoc.ok());
  ASSERT_EQ(sdoc->at("peers").size(), 1u);
  EXPECT_EQ(sdoc->at("peers")[0].at("ip"), "100.64.0.1");
  EXPECT_EQ(sdoc->at("setup_keys")[0].at("uses"), 1);

  // Remove the peer through the API.
  std::string peerKey = sdoc->at("peers")[0].at("key").get<std::string>();
  auto [st3, _] = Http(admin_, "POST", "/api/peers/remove", json::Write({{"key", peerKey}}, json::Layout::Compact));
  EXPECT_EQ(st3, 200);
  EXPECT_TRUE(lab_->Peers().empty());
  // Removing the same key a second time gives 404, so a repeated remove is reported, not silently
  // accepted.
  auto [st4, again] = Http(admin_, "POST", "/api/peers/remove", json::Write({{"key", peerKey}}, json::Layout::Compact));
  EXPECT_EQ(st4, 404) << again;
}

TEST_F(AdminTest, BadInputGetsClearErrors) {
  // Each case pairs a bad request with its status and a fragment that must appear in the error
  // body, so messages stay specific to the field at fault.
  struct Case {
    std::string method, path, body;
    int want;
    std::string text;
  } cases[] = {
      {"POST", "/api/setup-keys", "{not json", 400, "invalid JSON body"},
      {"POST", "/api/setup-keys", R"({"key":"not-a-uuid"})", 400, "setup key must be a UUID"},
      {"POST", "/api/setup-keys", R"({"expires_in":"soon"})", 400, "expires_in"},
      {"POST", "/api/setup-keys", R"({"reusable":"yes"})", 400, "reusable"},
      {"PUT", "/api/policies", R"({"id":"x"})", 400, "array"},
      {"PUT", "/api/policies", R"([{"id":"x","protocol":"sctp"}])", 400, "unknown protocol"},
      {"PUT", "/api/policies", R"([{"id":"x","protocol":"tcp","ports":["99999"]}])", 400, "bad port"},
      {"PUT", "/api/dns", R"({"ServiceEnable":"maybe"})", 400, "invalid DNS configuration"},
      {"PUT", "/api/routes", R"([{"ID":"r","Network":"300.1.1.0/24"}])", 400, "bad network"},
      {"PUT", "/api/routes", R"({"ID":"r"})", 400, "array"},
      {"PUT", "/api/routes", R"([{"ID":"r","Network":"10.1.0.0/16"}])", 400, "has no peer"},
      {"PUT", "/api/routes", R"([{"ID":"r","Network":"10.1.0.0/16","Peer":"k","Metric":10000}])", 400, "metric"},
      {"PUT", "/api/routes", R"([{"ID":"r","Network":"10.1.0.0/16","Domains":["a.b"],"Peer":"k"}])", 400,
       "both a network and domains"},
      {"PUT", "/api/settings", R"({"routing_peer_dns_resolution":"yes"})", 400, "true or false"},
      {"POST", "/api/faults", R"({"code":99})", 400, "gRPC status code"},
      {"POST", "/api/faults", R"({"delay":"-1s"})", 400, "delay"},
      {"POST", "/api/streams/end", R"({"code":-1})", 400, "gRPC status code"},
      {"POST", "/api/peers/remove", R"({"key":"zz"})", 404, "invalid peer key"},
      {"GET", "/api/nothing", "", 404, "no such endpoint"},
  };
  for (const auto& tc : cases) {
    auto [st, body] = Http(admin_, tc.method, tc.path, tc.body);
    EXPECT_EQ(st, tc.want) << tc.method << " " << tc.path << " " << tc.body << ": " << body;
    EXPECT_NE(body.find(tc.text), std::string::npos) << tc.path << " " << tc.body << ": " << body;
  }
  // A mutating request must say it is JSON.
  auto [st, body] = Http(admin_, "POST", "/api/setup-keys", "{}", "Content-Type: text/plain\r\n");
  EXPECT_EQ(st, 415) << body;
  // A Serial of 1 after every case means no rejected request, whether 400, 404 or 415, bumped the
  // account.
  EXPECT_EQ(lab_->Serial(), 1u) << "no bad request changed the account";
}

TEST_F(AdminTest, RoutingPeerDnsResolutionSetting) {
  // The first real change moves Serial from 1 to 2. Repeating the same value leaves it at 2, so
  // only an actual change makes peers receive a new map.
  auto [st, body] = Http(admin_, "PUT", "/api/settings", R"({"routing_peer_dns_resolution":true})");
  ASSERT_EQ(st, 200) << body;
  // The reply echoes both settings in a fixed key order, followed by a trailing newline.
  EXPECT_EQ(body, "{\"routing_peer_dns_resolution\":true,\"lazy_connection_enabled\":false}\n");
  EXPECT_TRUE(lab_->RoutingPeerDnsResolution());
  EXPECT_EQ(lab_->Serial(), 2u) << "peers get a new map";
  auto [st2, body2] = Http(admin_, "PUT", "/api/settings", R"({"routing_peer_dns_resolution":true})");
  ASSERT_EQ(st2, 200) << body2;
  EXPECT_EQ(lab_->Serial(), 2u) << "nothing changed";
}

TEST_F(AdminTest, LazySettingVersionsAndEnrolment) {
  auto [st, body] = Http(admin_, "PUT", "/api/settings", R"({"lazy_connection_enabled":true})");
  ASSERT_EQ(st, 200) << body;
  EXPECT_EQ(body, "{\"routing_peer_dns_resolution\":false,\"lazy_connection_enabled\":true}\n");
  EXPECT_TRUE(lab_->LazyConnectionEnabled());
  EXPECT_EQ(Http(admin_, "PUT", "/api/settings", R"({"lazy_connection_enabled":"yes"})").first, 400);

  // Enrols five peers at once, all reporting version 0.44.0; the first one's IP is used later to
  // pick a single peer to update.
  auto [est, ebody] = Http(admin_, "POST", "/api/peers/enrol", R"({"count":5,"version":"0.44.0"})");
  ASSERT_EQ(est, 200) << ebody;
  auto doc = json::Parse(ebody);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->at("peers").size(), 5u);
  const std::string ip = doc->at("peers")[0].at("ip").get<std::string>();
  EXPECT_EQ(lab_->Peers().size(), 5u);
  for (const auto& p : lab_->Peers()) EXPECT_EQ(p.version, "0.44.0");
  // A count of zero, a count of 10001 or a non-number are all rejected, so count must be a
  // positive number within a limit that 10001 exceeds.
  for (const char* bad : {R"({"count":0})", R"({"count":10001})", R"({"count":"x"})"}) {
    EXPECT_EQ(Http(admin_, "POST", "/api/peers/enrol", bad).first, 400) << bad;
  }

  auto [vst, vbody] = Http(admin_, "POST", "/api/peers/version", R"({"peer":")" + ip + R"(","version":"0.45.0"})");
  ASSERT_EQ(vst, 200) << vbody;
  int updated = 0;
  // Adding the bool to an int counts the peers that match both the IP and the new version; exactly
  // one must.
  for (const auto& p : lab_->Peers()) updated += p.ip == ip && p.version == "0.45.0";
  EXPECT_EQ(updated, 1);
  // An IP that no peer holds gives 404, while a body with no peer field gives 400.
  EXPECT_EQ(Http(admin_, "POST", "/api/peers/version", R"({"peer":"100.64.99.99","version":"1"})").first, 404);
  EXPECT_EQ(Http(admin_, "POST", "/api/peers/version", R"({"version":"1"})").first, 400);
  auto state = json::Parse(lab_->StateJson());
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->at("lazy_connection_enabled").get<bool>());
  // No signal messages between peers have flowed in this test, so the counter is still zero.
  EXPECT_EQ(state->at("signal").at("peer_messages").get<uint64_t>(), 0u);
}

// The device's endpoints refuse what a device flow does not send, and the
// approval is the admin's.
TEST_F(AdminTest, DeviceFlowEndpointsRefuse) {
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  // A percent-encoded device-code grant type with the expected client_id; cases append a
  // device_code to it.
  const std::string grant = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=meshlab";
  struct Case {
    const char* name;
    std::string method, path, body, headers;
    int status;
    std::string error;
  } cases[] = {
      {"json body", "POST", "/oauth/token", "{}", "Content-Type: application/json\r\n", 415, ""},
      {"GET", "GET", "/oauth/token", "", "", 405, ""},
      {"wrong client", "POST", "/oauth/device/authorize", "client_id=other", form, 400, "invalid_client"},
      {"wrong grant", "POST", "/oauth/token", "grant_type=password&client_id=meshlab", form, 400,
       "unsupported_grant_type"},
      {"unknown device code", "POST", "/oauth/token", grant + "&device_code=abc", form, 400, "invalid_grant"},
      {"broken escape", "POST", "/oauth/token", grant + "&device_code=%4", form, 400, "invalid_request"},
      {"unknown user code", "POST", "/api/device-flow/approve", R"({"user_code":"BCDF-GHJK"})",
       "Content-Type: application/json\r\n", 404, ""},
  };
  // The "%4" case is a truncated percent escape and must fail as invalid_request, not as an
  // unknown code.
  for (const auto& tc : cases) {
    auto [st, body] = Http(admin_, tc.method, tc.path, tc.body, tc.headers);
    EXPECT_EQ(st, tc.status) << tc.name << ": " << body;
    // An empty error string means only the status is checked for that case.
    if (!tc.error.empty()) {
      EXPECT_NE(body.find(tc.error), std::string::npos) << tc.name << ": " << body;
    }
  }
  // A grant approved once cannot be approved again (by someone else).
  DeviceCode dc = lab_->StartDeviceGrant();
  EXPECT_TRUE(lab_->ApproveDevice(dc.userCode, "alice"));
  EXPECT_FALSE(lab_->ApproveDevice(dc.userCode, "mallory"));
  auto token = lab_->RedeemDeviceGrant(dc.deviceCode);
  ASSERT_TRUE(token.ok());
  EXPECT_FALSE(lab_->RedeemDeviceGrant(dc.deviceCode).ok());
}

TEST_F(AdminTest, FaultsAndStreamsOverHttp) {
  // A fault on Login with code 14 (gRPC Unavailable) and count 1. Register fails with it, so
  // registration goes through that method, and the next call succeeds once the count is used up.
  ASSERT_EQ(Http(admin_, "POST", "/api/faults", R"({"method":"Login","code":14,"count":1})").first, 200);
  ASSERT_TRUE(lab_->AddSetupKey({kKey, "k", true, std::nullopt}).ok());
  mgmt::ClientOptions co;
  co.protectedDial = false;
  auto c = mgmt::NewClient(Background(), lab_->ManagementAddr(), false, WgKey::GeneratePrivate(), co);
  ASSERT_TRUE(c.ok());
  auto r = (*c)->Register(Background(), kKey, "", {}, "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), StatusCode::Unavailable);
  auto r2 = (*c)->Register(Background(), kKey, "", {}, "", {});
  EXPECT_TRUE(r2.ok()) << "a fault with a count ends by itself";
  // No management streams are open at this point, so ending them with code 14 reports zero ended.
  auto [st, body] = Http(admin_, "POST", "/api/streams/end", R"({"code":14})");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(body, "{\"ended\":0}\n");
  // DELETE clears every installed fault.
  EXPECT_EQ(Http(admin_, "DELETE", "/api/faults").first, 200);
}

TEST(AdminToken, RequiredWhenConfigured) {
  LabOptions o;
  o.adminListen = "127.0.0.1:0";
  o.adminToken = "s3cret-token";
  auto lab = Lab::Start(o);
  ASSERT_TRUE(lab.ok());
  std::string addr = (*lab)->AdminAddr();
  EXPECT_EQ(Http(addr, "GET", "/api/state").first, 401);
  // A wrong bearer token is refused the same way as a missing one.
  EXPECT_EQ(Http(addr, "GET", "/api/state", "", "Authorization: Bearer wrong-token!\r\n").first, 401);
  EXPECT_EQ(Http(addr, "GET", "/api/state", "", "Authorization: Bearer s3cret-token\r\n").first, 200);
  // The device's side of the login needs no admin token; the approval does.
  auto [st, body] = Http(addr, "POST", "/oauth/device/authorize", "client_id=meshlab",
                         "Content-Type: application/x-www-form-urlencoded\r\n");
  ASSERT_EQ(st, 200) << body;
  auto dc = json::Parse(body);
  ASSERT_TRUE(dc.ok());
  const std::string approve = R"({"user_code":")" + (*dc)["user_code"].get<std::string>() + R"("})";
  EXPECT_EQ(Http(addr, "POST", "/api/device-flow/approve", approve).first, 401);
  EXPECT_EQ(Http(addr, "POST", "/api/device-flow/approve", approve,
                 "Content-Type: application/json\r\nAuthorization: Bearer s3cret-token\r\n")
                .first,
            200);
}

// Registers a peer, drops the Lab, then starts a new one on the same state file to see what
// carried over.
TEST(LabState, PeersAndServerKeySurviveRestart) {
  sltest::TempDir dir;
  LabOptions o;
  o.stateFile = dir.File("state.json");
  o.setupKeys.push_back({kKey, "k", false, std::nullopt});
  std::string addr;
  WgKey serverKey;
  uint64_t serialBefore = 0;
  WgKey peer = WgKey::GeneratePrivate();
  mgmt::ClientOptions co;
  co.protectedDial = false;
  {
    auto lab = Lab::Start(o);
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    serverKey = (*lab)->ServerPublicKey();
    auto c = mgmt::NewClient(Background(), (*lab)->ManagementAddr(), false, peer, co);
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE((*c)->Register(Background(), kKey, "", {}, "", {}).ok());
    serialBefore = (*lab)->Serial();
  }
  std::ifstream in(dir.File("state.json"));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // Only a hash of the setup key is kept on disk, never the key text.
  EXPECT_EQ(text.find(kKey), std::string::npos) << "the state keeps only a hash of setup keys";

  auto lab = Lab::Start(o);
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  EXPECT_EQ((*lab)->ServerPublicKey(), serverKey);
  // Peers ignore maps that are not newer than the last one they applied.
  EXPECT_GT((*lab)->Serial(), serialBefore);
  auto c = mgmt::NewClient(Background(), (*lab)->ManagementAddr(), false, peer, co);
  ASSERT_TRUE(c.ok());
  auto r = (*c)->Login(Background(), {}, "", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->peerconfig().address(), "100.64.0.1/16");
  // The one-off key stays used across the restart.
  auto other = mgmt::NewClient(Background(), (*lab)->ManagementAddr(), false, WgKey::GeneratePrivate(), co);
  auto used = (*other)->Register(Background(), kKey, "", {}, "", {});
  ASSERT_FALSE(used.ok());
  // The key was stored as not reusable, and its single use survives the restart, so a second
  // registration is denied.
  EXPECT_EQ(CodeOf(used.error()), StatusCode::PermissionDenied);
}

TEST(LabState, CorruptStateIsAClearError) {
  sltest::TempDir dir;
  LabOptions o;
  // server_key holds a number instead of a key, so Start must fail with a message naming the
  // state.
  o.stateFile = dir.Write("state.json", "{\"server_key\": 5}");
  auto lab = Lab::Start(o);
  ASSERT_FALSE(lab.ok());
  EXPECT_NE(lab.error().Message().find("state"), std::string::npos) << lab.error().Message();
}

// The program: starts, prints its addresses, serves, stops on SIGTERM.
TEST(MeshlabProgram, ServesUntilSignalled) {
  sltest::TempDir dir;
  std::string keys = dir.Write("keys.json", std::string(R"([{"key":")") + kKey + R"(","reusable":true}])");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The child's stdout goes to the pipe so the parent can read the address lines the program
    // prints.
    dup2(out[1], 1);
    close(out[0]);
    execl(MESHLAB_BIN, "meshlab", "-listen", "127.0.0.1:0", "-setup-keys", keys.c_str(), "-log-level", "error",
          nullptr);
    // _exit runs only if exec failed; it keeps the child from carrying on into the parent's test
    // code.
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  // Reads until SERVER_KEY= has appeared and the text ends in a newline. While nothing has
  // arrived, find fails first, so back() is never called on an empty string; EOF or an error ends
  // the loop early.
  while (text.find("SERVER_KEY=") == std::string::npos || text.back() != '\n') {
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  auto field = [&](const std::string& k) {
    size_t at = text.find(k + "=");
    if (at == std::string::npos) return std::string();
    return text.substr(at + k.size() + 1, text.find('\n', at) - at - k.size() - 1);
  };
  std::string mgmtAddr = field("MANAGEMENT_ADDR"), adminAddr = field("ADMIN_ADDR");
  ASSERT_FALSE(mgmtAddr.empty()) << text;
  ASSERT_FALSE(adminAddr.empty()) << text;

  mgmt::ClientOptions co;
  co.protectedDial = false;
  auto c = mgmt::NewClient(Background(), mgmtAddr, false, WgKey::GeneratePrivate(), co);
  ASSERT_TRUE(c.ok());
  auto r = (*c)->Register(Background(), kKey, "", {}, "", {});
  EXPECT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(Http(adminAddr, "GET", "/api/state").first, 200);

  // SIGTERM must lead to a normal exit with status 0, not death by the signal.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Flag and option errors exit with 2, while a setup-keys file that cannot be read exits with 1.
TEST(MeshlabProgram, RejectsBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int want;
  } cases[] = {
      {{"-nope"}, 2},
      {{"-admin", "0.0.0.0:0"}, 2},
      {{"-tls-cert", "/nonexistent"}, 2},
      {{"-setup-keys", "/nonexistent/keys.json"}, 1},
      {{"-listen", "127.0.0.1:0", "-admin", "", "-log-level", "loud"}, 2},
  };
  for (const auto& tc : cases) {
    pid_t pid = fork();
    if (pid == 0) {
      std::vector<char*> argv{const_cast<char*>("meshlab")};
      for (const auto& a : tc.args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      // Only stderr is discarded, to keep the usage text out of the test log.
      int devnull = ::open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      execv(MESHLAB_BIN, argv.data());
      _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // The first argument is printed on failure to show which case went wrong.
    EXPECT_EQ(WEXITSTATUS(status), tc.want) << tc.args[0];
  }
}

}  // namespace
}  // namespace sl::meshlab
