// The management client as the supervisor and the engine see it. Light on
// purpose: no gRPC or generated headers; the protocol messages are only
// declared here (include "management/proto/management.pb.h" to read them).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backoff.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "core/wgkey.hpp"

namespace management {
class LoginResponse;
class SyncResponse;
class JobRequest;
class JobResponse;
class PeerSystemMeta;
class ExtendAuthSessionResponse;
class DeviceAuthorizationFlow;
class PKCEAuthorizationFlow;
}  // namespace management

namespace sl::mgmt {

inline constexpr const char* kEnvMaxMsgSize = "SL_MANAGEMENT_GRPC_MAX_MSG_SIZE";
inline constexpr int kDefaultMaxMsgSize = 16 * 1024 * 1024;

// The system information sent with every login, registration, sync and
// meta-data update.
struct SystemInfo {
  struct NetworkAddress {
    Prefix netIP;
    std::string mac;
  };
  struct File {
    std::string path;
    bool exist = false;
    bool processIsRunning = false;
  };
  std::string goOS = "linux";
  std::string kernel;
  std::string platform;
  std::string os;
  std::string osVersion;
  std::string hostname;
  int cpus = 0;
  std::string skylaceVersion;
  std::string uiVersion;
  std::string kernelVersion;
  std::vector<NetworkAddress> networkAddresses;
  std::string systemSerialNumber;
  std::string systemProductName;
  std::string systemManufacturer;
  std::string environmentCloud;
  std::string environmentPlatform;
  std::vector<File> files;

  bool rosenpassEnabled = false;
  bool rosenpassPermissive = false;
  bool serverSSHAllowed = false;
  bool remoteJobsAllowed = false;
  bool disableClientRoutes = false;
  bool disableServerRoutes = false;
  bool disableDNS = false;
  bool disableFirewall = false;
  bool blockLANAccess = false;
  bool blockInbound = false;
  bool disableIPv6 = false;
  bool enableSSHRoot = false;
  bool enableSSHSFTP = false;
  bool enableSSHLocalPortForwarding = false;
  bool enableSSHRemotePortForwarding = false;
  bool disableSSHAuth = false;
  std::optional<int32_t> syncMessageVersion;
};

// Fills the protocol's meta-data record from the system information.
void FillPeerSystemMeta(const SystemInfo& info, management::PeerSystemMeta* meta);

// Hears the management connection going up and down (the status recorder).
class ConnStateNotifier {
 public:
  virtual ~ConnStateNotifier() = default;
  virtual void MarkManagementConnected() = 0;
  virtual void MarkManagementDisconnected(const Error& err) = 0;
};

using LoginResult = Result<std::shared_ptr<management::LoginResponse>>;
// Runs on the sync task for every opened update, one after another. An error
// is logged and the stream goes on.
using SyncCallback = std::function<Error(const management::SyncResponse&)>;
// Produces the answer to a remote job; nullptr counts as a failed job.
using JobCallback = std::function<std::shared_ptr<management::JobResponse>(const management::JobRequest&)>;

// A local service to publish through management's expose service.
struct ExposeRequest {
  uint32_t port = 0;
  // management.ExposeProtocol: 0 HTTP, 1 HTTPS, 2 TCP, 3 UDP, 4 TLS.
  int protocol = 0;
  std::string pin;
  std::string password;
  std::vector<std::string> userGroups;
  std::string domain;
  std::string namePrefix;
  uint32_t listenPort = 0;
};

struct ExposeResponse {
  std::string serviceName;
  std::string serviceURL;
  std::string domain;
  bool portAutoAssigned = false;
};

class Client {
 public:
  virtual ~Client() = default;

  // Closes the connection; running streams end. Idempotent.
  virtual Error Close() = 0;
  virtual std::string GetServerURL() const = 0;
  virtual void SetConnStateListener(std::shared_ptr<ConnStateNotifier> n) = 0;

  // Registers the peer with a setup key (canonical UUID text) and/or JWT.
  // ctx bounds the whole attempt, retries included.
  virtual LoginResult Register(const Context& ctx, const std::string& setupKey, const std::string& jwtToken,
                               const SystemInfo& info, const std::string& sshPubKey,
                               const std::vector<std::string>& dnsLabels) = 0;
  // Logs a known peer in; PermissionDenied when management does not know it.
  virtual LoginResult Login(const Context& ctx, const SystemInfo& info, const std::string& sshPubKey,
                            const std::vector<std::string>& dnsLabels) = 0;

  // Keeps the Sync stream open until ctx ends (nil) or it gives up (the
  // error), reconnecting with back-off in between.
  virtual Error Sync(const Context& ctx, const SystemInfo& info, SyncCallback cb) = 0;
  // The same for the remote-job stream.
  virtual Error Job(const Context& ctx, JobCallback cb) = 0;

  virtual Error SyncMeta(const SystemInfo& info) = 0;
  virtual Error HealthCheck() = 0;
  virtual bool IsHealthy() = 0;
  virtual Error Logout() = 0;

  // Extends the login session granted with jwt; the response carries the new
  // expiry. 10 s limit.
  virtual Result<std::shared_ptr<management::ExtendAuthSessionResponse>> ExtendAuthSession(
      const SystemInfo& info, const std::string& jwt) = 0;
  // The interactive-login settings; 2 s limit each.
  virtual Result<std::shared_ptr<management::DeviceAuthorizationFlow>> GetDeviceAuthorizationFlow() = 0;
  virtual Result<std::shared_ptr<management::PKCEAuthorizationFlow>> GetPKCEAuthorizationFlow() = 0;

  // Service exposure; ctx and a 10 s limit bound each call.
  virtual Result<ExposeResponse> CreateExpose(const Context& ctx, const ExposeRequest& req) = 0;
  virtual Error RenewExpose(const Context& ctx, const std::string& domain) = 0;
  virtual Error StopExpose(const Context& ctx, const std::string& domain) = 0;
};

// Dialling and login: 500 ms, r 0.5, x1.5, at most 60 s, 10 s in all.
BackOffSettings ShortBackOff();
// The Sync and Job streams: 800 ms, r 1.0, x1.7, at most 10 s, 90 days in all.
BackOffSettings StreamBackOff();

struct ClientOptions {
  // Trusted roots (PEM) instead of the system's; for private test CAs.
  std::optional<std::string> rootCertsPEM;
  // Force protected sockets on or off (default: only as root).
  std::optional<bool> protectedDial;
  Duration dialTimeout = std::chrono::seconds(30);
  // The two retry policies; tests shorten them.
  BackOffSettings shortBackOff = ShortBackOff();
  BackOffSettings streamBackOff = StreamBackOff();
};

// The receive limit from SL_MANAGEMENT_GRPC_MAX_MSG_SIZE (16 MiB by default).
int MaxRecvMsgSizeFromEnv();

// Connects to the management service at addr ("host:port") with the peer's
// private key. ctx bounds the dial and, afterwards, the client's calls.
Result<std::shared_ptr<Client>> NewClient(const Context& ctx, const std::string& addr, bool tls,
                                          const WgKey& privateKey, ClientOptions opts = {});

}  // namespace sl::mgmt
