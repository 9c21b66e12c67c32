// The connection supervisor: the first login (Auth) and the loop that keeps
// a session up (ConnectClient), rebuilding the engine with back-off.
#pragma once

#include "management/client/client.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/internal/engine.hpp"
#include "client/profilemanager/config.hpp"
#include "core/backoff.hpp"
#include "core/context.hpp"

namespace management {
class LoginResponse;
}
namespace sl::mgmt {
struct SystemInfo;
}

namespace sl::internal {

// The device name the embedding program reports as the host name.
extern const ContextKey<std::string> kDeviceNameKey;

BackOffSettings ConnectBackOff();
BackOffSettings AuthBackOff();

// System information for logins: gathered once per process for the static
// parts (environment from DMI only: probing cloud metadata services would
// send traffic off this machine).
mgmt::SystemInfo GetSystemInfo(const Context& ctx, const profilemanager::Config& cfg);
// Posture checks: whether each file exists and whether a process runs it.
std::vector<mgmt::SystemInfo::File> CheckFileAndProcess(const std::vector<std::string>& paths);

// The configured port when it can be bound, else a free one.
Result<int> freePort(int port);

// An engine start failure that no retry mends (no usable kernel firewall for
// kernel WireGuard): the supervisor ends at once instead of backing off.
bool PermanentEngineError(const Error& err);

Result<EngineConfig> createEngineConfig(const WgKey& key, const profilemanager::Config& cfg,
                                        const management::LoginResponse& login);

class Auth {
 public:
  // Connects to management for the first login.
  static Result<std::unique_ptr<Auth>> New(const Context& ctx, const std::string& privateKey,
                                           const profilemanager::Config& cfg);
  ~Auth();
  // Logs in, registering with the setup key (or JWT) when management does
  // not know the peer. The flag tells an authentication failure.
  std::pair<Error, bool> Login(const Context& ctx, const std::string& setupKey, const std::string& jwtToken);
  void Close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct ConnectOptions {
  // Test seams.
  BackOffSettings backOff = ConnectBackOff();
  EngineComponents components;
  std::string statePath;  // the runtime state file
};

class ConnectClient {
 public:
  ConnectClient(const Context& ctx, profilemanager::Config cfg, std::shared_ptr<peer::Status> recorder,
                ConnectOptions opts = {});
  ~ConnectClient();

  // Runs the loop until it ends. running() fires once, when the first
  // engine has started.
  Error Run(std::function<void()> running, const std::string& logPath = "");
  // Cancels the loop and waits for Run to return; idempotent.
  void Stop();
  std::string Status() const;
  std::shared_ptr<Engine> GetEngine() const;
  Result<std::shared_ptr<management::SyncResponse>> GetLatestSyncResponse() const;
  void SetSyncResponsePersistence(bool enabled);
  // Reaches the running engine's firewall and every later engine's.
  void SetLogLevel(log::Level level);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace sl::internal
