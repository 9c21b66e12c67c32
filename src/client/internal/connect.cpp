/*
 * Runs the client's connection to the mesh. Auth logs a peer in or registers it with management,
 * retries transient errors with backoff and swaps in a fresh client when needed. ConnectClient
 * loops over attempts. Each attempt connects to management, logs in, connects to signal and the
 * relays, builds the engine configuration, starts an Engine and then blocks until the engine
 * context ends. Scope guards close the attempt's clients on every exit path. A connection state
 * carried in the run context drives the reported status, a PermissionDenied login ends the loop
 * for good, and Stop cancels the run and waits for Run to return.
 */
#include "client/internal/connect.hpp"
#include "client/internal/netmap.hpp"
#include "firewall/create.hpp"
#include "client/internal/engine_relay.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <regex>

#include "client/internal/context_state.hpp"
#include "client/profilemanager/sshkey.hpp"
#include "net/net.hpp"
#include "statemanager/manager.hpp"
#include "client/status/status.hpp"
#include "core/env.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "management/client/client.hpp"
#include "management/proto/management.pb.h"
#include "signal/client/client.hpp"

namespace sl::internal {

BackOffSettings ConnectBackOff() {
  return BackOffSettings{std::chrono::seconds(1), 1.0, 1.7, std::chrono::seconds(15),
                         Duration(int64_t{7776000000000000})};
}

BackOffSettings AuthBackOff() {
  return BackOffSettings{std::chrono::milliseconds(500), 0.5, 1.5, std::chrono::seconds(10), std::chrono::seconds(120)};
}

namespace {

bool IsUUID(const std::string& s) {
  // The regex is compiled once as a function-local static. It accepts only the 8-4-4-4-12
  // hexadecimal form, in either case.
  static const std::regex re("^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$");
  return std::regex_match(s, re);
}

std::string Lower(std::string s) {
  // Each char is cast to unsigned char before tolower, because passing a negative char value to
  // tolower is undefined.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> Labels(const profilemanager::Config& cfg) {
  // Absent labels become an empty list, so Login and Register always receive a vector.
  return cfg.DNSLabels ? *cfg.DNSLabels : std::vector<std::string>{};
}

Result<std::string> SSHPub(const profilemanager::Config& cfg) {
  auto k = profilemanager::SSHPublicKey(cfg.SSHKey);
  if (!k) return k.error();
  std::string s = *k;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The recorder hears management and signal going up and down.
class MgmtListener final : public mgmt::ConnStateNotifier {
 public:
  explicit MgmtListener(std::shared_ptr<peer::Status> r) : r_(std::move(r)) {}
  // The listener holds the recorder through a shared_ptr, so the recorder outlives any callback
  // from the management client.
  void MarkManagementConnected() override { r_->MarkManagementConnected(); }
  void MarkManagementDisconnected(const Error& err) override { r_->MarkManagementDisconnected(err); }

 private:
  std::shared_ptr<peer::Status> r_;
};

class SignalListener final : public signal::ConnStateNotifier {
 public:
  explicit SignalListener(std::shared_ptr<peer::Status> r) : r_(std::move(r)) {}
  void MarkSignalConnected() override { r_->MarkSignalConnected(); }
  void MarkSignalDisconnected(const Error& err) override { r_->MarkSignalDisconnected(err); }

 private:
  std::shared_ptr<peer::Status> r_;
};

// With no ManagementURL the host is empty. TLS is used only for the "https" scheme; anything else,
// or no URL, connects without it.
std::string MgmHost(const profilemanager::Config& cfg) { return cfg.ManagementURL ? cfg.ManagementURL->Host : ""; }
bool MgmTLS(const profilemanager::Config& cfg) { return cfg.ManagementURL && cfg.ManagementURL->Scheme == "https"; }

}  // namespace

// A host without a usable firewall does not grow one: retrying would only
// turn a clear error into a start timeout.
bool PermanentEngineError(const Error& err) { return Is(err, firewall::ErrNoFirewallManager); }

// Probes IPv4 UDP only. The probe socket is closed before returning, so the port is reported as
// free as of the probe.
Result<int> freePort(int port) {
  auto tryBind = [](int p) -> Result<int> {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoError(errno);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(p));
    // On a failed bind, errno is saved before close because close could overwrite it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      int e = errno;
      ::close(fd);
      return ErrnoError(e);
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    // getsockname reports the port actually bound. That matters when 0 was asked for and the
    // kernel chose the port.
    int got = ntohs(sa.sin_port);
    if (::close(fd) != 0) {
      log::Warnf("closing probe port %d failed: %v. Skylace will still attempt to use this port for connection.", got,
                 ErrnoError(errno));
    }
    return got;
  };
  // Example: if the configured port 51820 is taken, the second probe binds port 0 and the kernel's
  // choice is logged and returned. A requested 0 succeeds on the first probe.
  if (auto ok = tryBind(port)) return *ok;
  auto other = tryBind(0);
  if (!other) return Errorf("unable to get a free port: %v", other.error());
  log::Infof("using %d as wireguard port: %d is in use", *other, port);
  return *other;
}

// Fails on an unparseable overlay address, an unparseable pre-shared key or no free port. An IPv6
// address that cannot be applied only logs a warning.
Result<EngineConfig> createEngineConfig(const WgKey& key, const profilemanager::Config& cfg,
                                        const management::LoginResponse& login) {
  EngineConfig ec;
  ec.WgIfaceName = cfg.WgIface;
  auto addr = iface::Address::ParseWGAddress(login.peerconfig().address());
  if (!addr) return Errorf("parse overlay address %q: %w", login.peerconfig().address(), addr.error());
  ec.WgAddr = *addr;
  if (!cfg.DisableIPv6) {
    const std::string& v6 = login.peerconfig().address_v6();
    if (auto err = ec.WgAddr.SetIPv6FromCompact(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v6.data()), v6.size()))) {
      log::Warnf("failed to apply the IPv6 overlay address: %v", err);
    }
  }
  ec.WgPrivateKey = key;
  ec.NetworkMonitor = cfg.NetworkMonitor.value_or(false);
  ec.IFaceBlackList = cfg.IFaceBlackList;
  ec.DisableIPv6Discovery = cfg.DisableIPv6Discovery;
  if (!cfg.PreSharedKey.empty()) {
    auto psk = WgKey::Parse(cfg.PreSharedKey);
    if (!psk) return psk.error();
    ec.PreSharedKey = *psk;
  }
  ec.SSHKey = cfg.SSHKey;
  ec.NATExternalIPs = cfg.NATExternalIPs.value_or(std::vector<std::string>{});
  ec.CustomDNSAddress = cfg.CustomDNSAddress;
  ec.RosenpassEnabled = cfg.RosenpassEnabled;
  ec.RosenpassPermissive = cfg.RosenpassPermissive;
  ec.ServerSSHAllowed = cfg.ServerSSHAllowed.value_or(true);
  ec.RemoteJobsAllowed = cfg.RemoteJobsAllowed.value_or(false);
  ec.EnableSSHRoot = cfg.EnableSSHRoot;
  ec.EnableSSHSFTP = cfg.EnableSSHSFTP;
  ec.EnableSSHLocalPortForwarding = cfg.EnableSSHLocalPortForwarding;
  ec.EnableSSHRemotePortForwarding = cfg.EnableSSHRemotePortForwarding;
  ec.DisableSSHAuth = cfg.DisableSSHAuth;
  ec.DNSRouteInterval = cfg.DNSRouteInterval;
  ec.DisableClientRoutes = cfg.DisableClientRoutes;
  // BlockInbound also disables server routes, whatever DisableServerRoutes says.
  ec.DisableServerRoutes = cfg.DisableServerRoutes || cfg.BlockInbound;
  ec.DisableDNS = cfg.DisableDNS;
  ec.DisableFirewall = cfg.DisableFirewall;
  ec.BlockLANAccess = cfg.BlockLANAccess;
  ec.BlockInbound = cfg.BlockInbound;
  ec.DisableIPv6 = cfg.DisableIPv6;
  ec.SyncMessageVersion = cfg.SyncMessageVersion;
  // Only the exact lowercase "on" and "off" are recognised here. Other spellings such as "ON" or
  // "true" become Unset, unlike ParseLazyState.
  ec.LazyConnection = cfg.LazyConnection == "on"    ? LazyConnState::On
                      : cfg.LazyConnection == "off" ? LazyConnState::Off
                                                    : LazyConnState::Unset;
  int mtu = cfg.MTU;
  // A configured MTU of 0 takes management's value when that is positive, else 1280. For example,
  // 0 from both gives 1280, and 0 with 1400 from management gives 1400.
  if (mtu == 0) mtu = login.peerconfig().mtu() > 0 ? login.peerconfig().mtu() : 1280;
  ec.MTU = static_cast<uint16_t>(mtu);
  // Only a pointer to cfg is stored, so the profile config must outlive the returned EngineConfig.
  ec.ProfileConfig = &cfg;
  auto port = freePort(cfg.WgPort);
  if (!port) return port.error();
  ec.WgPort = *port;
  return ec;
}

// ---- Auth

struct Auth::Impl {
  profilemanager::Config cfg;
  WgKey key;
  std::string host;
  bool tls = false;
  std::shared_ptr<mgmt::Client> client;
  std::mutex mu;
};

// The key is parsed before any network work. The management client connects during New, so New
// fails when management cannot be reached.
Result<std::unique_ptr<Auth>> Auth::New(const Context& ctx, const std::string& privateKey,
                                        const profilemanager::Config& cfg) {
  auto key = WgKey::Parse(privateKey);
  if (!key) return key.error();
  auto a = std::unique_ptr<Auth>(new Auth());
  a->impl_ = std::make_unique<Impl>();
  Impl& d = *a->impl_;
  d.cfg = cfg;
  d.key = *key;
  d.host = MgmHost(cfg);
  d.tls = MgmTLS(cfg);
  log::Debugf("connecting to Management Service %s", d.host);
  auto c = mgmt::NewClient(ctx, d.host, d.tls, d.key);
  if (!c) {
    log::Errorf("failed connecting to Management Service %s: %v", d.host, c.error());
    return c.error();
  }
  d.client = *c;
  log::Debugf("connected to the Management service %s", d.host);
  return a;
}

Auth::~Auth() { Close(); }

// Takes the same mutex as Login's client swap. Resetting the client makes a later Login report
// Unavailable instead of using a closed client.
void Auth::Close() {
  if (!impl_) return;
  std::lock_guard lk(impl_->mu);
  if (impl_->client) impl_->client->Close();
  impl_->client.reset();
}

std::pair<Error, bool> Auth::Login(const Context& ctx, const std::string& setupKey, const std::string& jwtToken) {
  Impl& d = *impl_;
  // A bad SSH key is returned without retrying, with the flag false.
  auto sshPub = SSHPub(d.cfg);
  if (!sshPub) return {sshPub.error(), false};
  ExponentialBackOff b(AuthBackOff());
  Error last;
  for (;;) {
    std::shared_ptr<mgmt::Client> c;
    {
      std::lock_guard lk(d.mu);
      // The pointer is copied under the lock, so the RPCs run without holding mu and Close is not
      // blocked by a slow login.
      c = d.client;
    }
    Error err;
    if (!c) {
      err = StatusError(StatusCode::Unavailable, "client is not initialized");
    } else {
      auto info = GetSystemInfo(ctx, d.cfg);
      auto r = c->Login(ctx, info, *sshPub, Labels(d.cfg));
      // PermissionDenied on Login is read as an unregistered peer, so the peer is registered with
      // the setup key or the JWT.
      if (!r && CodeOf(r.error()) == StatusCode::PermissionDenied) {
        log::Debugf("peer registration required");
        // Without a JWT the setup key must be a UUID. For example, a 10-character key gives
        // InvalidArgument "invalid UUID length: 10", and the code below returns that at once with
        // the flag true.
        if (jwtToken.empty() && !IsUUID(setupKey)) {
          err = StatusError(StatusCode::InvalidArgument,
                            Sprintf("invalid setup-key or no sso information provided, err: %v",
                                    Errorf("invalid UUID length: %d", setupKey.size())));
        } else {
          log::Debugf("sending peer registration request to Management Service");
          // The setup key is lowercased before it is sent, so an upper-case UUID is accepted the
          // same way.
          auto reg = c->Register(ctx, Lower(setupKey), jwtToken, info, *sshPub, Labels(d.cfg));
          if (!reg) {
            log::Errorf("failed registering peer %v", reg.error());
            err = reg.error();
            // On the setup-key path, an expired-login denial is replaced with a message that
            // points the user to an interactive SSO login.
            if (jwtToken.empty() && CodeOf(err) == StatusCode::PermissionDenied &&
                StatusDesc(err).find("peer login has expired") != std::string::npos) {
              err = StatusError(StatusCode::PermissionDenied,
                                "this peer was originally enrolled via SSO and its session has expired. Setup keys can "
                                "only enrol new peers \xE2\x80\x94 run `skylace up` (interactive SSO) to re-login.");
            }
          } else {
            log::Infof("peer has been successfully registered on Management Service");
          }
        }
      } else if (!r) {
        err = r.error();
      }
    }
    if (!err) return {Error(), false};
    last = err;
    StatusCode code = CodeOf(err);
    // These two codes return at once with the flag true. Any other code falls through to the
    // backoff wait.
    if (code == StatusCode::InvalidArgument || code == StatusCode::PermissionDenied) {
      return {err, true};
    }
    if (code == StatusCode::Unavailable || code == StatusCode::DeadlineExceeded || code == StatusCode::Canceled ||
        code == StatusCode::Internal) {
      // Transient codes build a fresh management client before waiting, unless the context has
      // already ended.
      if (ctx.Done()) return {err, false};
      log::Warnf("connection error detected, attempting reconnection: %v", err);
      log::Debugf("reconnecting to Management Service %s", d.host);
      auto nc = mgmt::NewClient(ctx, d.host, d.tls, d.key);
      if (!nc) {
        log::Errorf("failed reconnecting to Management Service %s: %v", d.host, nc.error());
        log::Errorf("reconnection failed: %v", nc.error());
      } else {
        std::lock_guard lk(d.mu);
        // The new client is compared with the one this iteration used. If another thread has
        // already replaced it, the new client is closed, so only one replacement is kept.
        if (d.client != c) {
          log::Debugf("client already reconnected by another thread, skipping");
          (*nc)->Close();
        } else {
          if (d.client) d.client->Close();
          d.client = *nc;
          log::Debugf("successfully reconnected to Management service %s", d.host);
        }
      }
    }
    // When the backoff is exhausted, or the context ends during the wait, the last error is
    // returned with the flag false.
    auto wait = b.NextBackOff();
    if (!wait) return {last, false};
    log::Warnf("operation failed, retrying in %v: %v", *wait, err);
    if (ctx.WaitFor(*wait)) return {last, false};
  }
}

// ---- ConnectClient

struct ConnectClient::Impl : std::enable_shared_from_this<ConnectClient::Impl> {
  Context ctx;
  // Cancels ctx, the run's own context. Stop uses it, and so does a PermissionDenied login, to end
  // the whole retry loop.
  CancelFunc runCancel;
  profilemanager::Config cfg;
  std::shared_ptr<peer::Status> recorder;
  ConnectOptions opts;

  std::mutex runMu;
  std::condition_variable runCv;
  // runStarted and runExited, guarded by runMu and signalled through runCv, let Stop wait until
  // Run has finished.
  bool runStarted = false;
  bool runExited = false;

  mutable std::mutex engineMutex;
  std::shared_ptr<Engine> engine;
  // Kept under engineMutex and copied into every engine an attempt creates, together with
  // logLevel.
  bool persistSyncResponse = false;
  std::optional<log::Level> logLevel;  // engineMutex; every new engine gets it

  Error Run(const std::function<void()>& running);
  // nil: end the loop; ErrResetConnection or another error: retry (a
  // permanent error is flagged).
  Error Attempt(ExponentialBackOff& b, const std::function<void()>& running, bool& fired, bool& permanent);
};

ConnectClient::ConnectClient(const Context& ctx, profilemanager::Config cfg, std::shared_ptr<peer::Status> recorder,
                             ConnectOptions opts)
    : impl_(std::make_shared<Impl>()) {
  // The run context is a child of the caller's, so Stop cancels this client without touching the
  // caller's context.
  std::tie(impl_->ctx, impl_->runCancel) = WithCancel(ctx);
  impl_->cfg = std::move(cfg);
  impl_->recorder = std::move(recorder);
  impl_->opts = std::move(opts);
}

ConnectClient::~ConnectClient() { Stop(); }

Error ConnectClient::Run(std::function<void()> running, const std::string&) { return impl_->Run(running); }

// runStarted is set first, so a Stop that comes after this point waits for Run to exit.
Error ConnectClient::Impl::Run(const std::function<void()>& running) {
  {
    std::lock_guard lk(runMu);
    runStarted = true;
  }
  auto state = StateFrom(ctx);
  // finish must run on every exit path, including an exception, because Stop waits for runExited.
  // A NeedsLogin status is kept; any other status becomes Idle.
  auto finish = [&] {
    recorder->SetSessionExpiresAt(Time());
    recorder->ClientStop();
    if (state && state->CurrentStatus() != kStatusNeedsLogin) state->Set(kStatusIdle);
    {
      std::lock_guard lk(runMu);
      runExited = true;
    }
    runCv.notify_all();
  };
  try {
    log::Infof("starting Skylace client version %s on %s/%s", "development", "linux", "amd64");
    net::DetectAdvancedRouting();
    if (!state) {
      finish();
      return NewError("connection state missing from the client context");
    }
    auto key = WgKey::Parse(cfg.PrivateKey);
    if (!key) {
      log::Errorf("failed parsing Wireguard key: %s", key.error());
      finish();
      return key.error();
    }
    // The key and SSH key are checked here once, so Attempt can dereference their parse results
    // without checking again.
    if (auto ssh = SSHPub(cfg); !ssh) {
      finish();
      return ssh.error();
    }
    recorder->ClientStart();
    ExponentialBackOff b(opts.backOff);
    bool fired = false;
    Error result;
    // An attempt that returns nil ends the loop. A permanent error or an exhausted backoff sets
    // result. A cancel during the wait just breaks. ErrResetConnection is retried, and the backoff
    // was reset by the session that just ended.
    for (;;) {
      if (ctx.Done()) break;
      bool permanent = false;
      Error err = Attempt(b, running, fired, permanent);
      if (!err) break;
      if (permanent) {
        result = err;
        break;
      }
      auto wait = b.NextBackOff();
      if (!wait) {
        result = err;
        break;
      }
      if (ctx.WaitFor(*wait)) break;
    }
    if (result && !ctx.Done()) {
      log::Debugf("exiting client retry loop due to unrecoverable error: %s", result);
      // A PermissionDenied result marks the state NeedsLogin and cancels the run, so finish keeps
      // that status.
      if (CodeOf(result) == StatusCode::PermissionDenied) {
        state->Set(kStatusNeedsLogin);
        runCancel();
      }
    } else if (result) {
      // PermissionDenied already set the state and cancelled the run.
    } else {
      log::Infof("exiting client retry loop, context cancelled");
    }
    finish();
    return result;
  } catch (const std::exception& e) {
    recorder->PublishEvent(peer::EventSeverity::CRITICAL, peer::EventCategory::SYSTEM, "panic occurred",
                           "The Skylace service panicked. Please restart the service and submit a bug report with the "
                           "client logs.",
                           {});
    log::Errorf("Panic occurred: %v, stack trace: %s", std::string(e.what()), "(not available)");
    finish();
    // The exception is rethrown after the event is published and finish has run, so Stop is not
    // left waiting.
    throw;
  }
}

Error ConnectClient::Impl::Attempt(ExponentialBackOff& b, const std::function<void()>& running, bool& fired,
                                   bool& permanent) {
  auto state = StateFrom(ctx);
  if (ctx.Done()) return Error();
  state->Set(kStatusConnecting);
  auto [engineCtx, engineCancel] = WithCancel(ctx);
  // Guards are destroyed in reverse order, so this one runs last: after the relay, signal and
  // management clients are closed it records the disconnect, clears the local peer state and
  // cancels the engine context.
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&, ec = engineCancel] {
    recorder->MarkManagementDisconnected(state->Err());
    recorder->CleanLocalPeerState();
    ec();
  }};

  const std::string host = MgmHost(cfg);
  // Dereferenced without a check because Run already rejected an unparseable key.
  auto key = *WgKey::Parse(cfg.PrivateKey);
  log::Debugf("connecting to the Management service %s", host);
  auto mgmRes = mgmt::NewClient(ctx, host, MgmTLS(cfg), key);
  if (!mgmRes) {
    if (ctx.Done()) return Error();
    return state->Wrap(StatusError(StatusCode::FailedPrecondition,
                                   Sprintf("failed connecting to Management Service : %s", mgmRes.error())));
  }
  std::shared_ptr<mgmt::Client> mgm = *mgmRes;
  struct CloseMgm {
    std::shared_ptr<mgmt::Client> c;
    ~CloseMgm() {
      if (auto err = c->Close()) log::Warnf("failed to close the Management service client %v", err);
    }
  } closeMgm{mgm};
  mgm->SetConnStateListener(std::make_shared<MgmtListener>(recorder));
  log::Debugf("connected to the Management service %s", host);

  auto info = GetSystemInfo(ctx, cfg);
  auto login = mgm->Login(engineCtx, info, *SSHPub(cfg), Labels(cfg));
  if (!login) {
    log::Debugf("login failed: %v", login.error());
    // A PermissionDenied login sets NeedsLogin, cancels the whole run and flags the error
    // permanent, so Run stops without retrying.
    if (CodeOf(login.error()) == StatusCode::PermissionDenied) {
      state->Set(kStatusNeedsLogin);
      // Kept so the recorder reports why a login is needed.
      state->Wrap(login.error());
      runCancel();
      permanent = true;
      return login.error();
    }
    // Any other login error is recorded in the state and retried after the backoff wait.
    return state->Wrap(login.error());
  }
  const management::LoginResponse& lr = **login;
  recorder->MarkManagementConnected();
  peer::LocalPeerState lps;
  lps.IP = lr.peerconfig().address();
  lps.PubKey = key.PublicKey().String();
  lps.KernelInterface = false;  // this build runs WireGuard in userspace or netstack here
  lps.FQDN = lr.peerconfig().fqdn();
  recorder->UpdateLocalPeerState(lps);

  // Signal.
  const auto& sig = lr.skylaceconfig().signal();
  std::string proto = Lower(management::HostConfig::Protocol_Name(sig.protocol()));
  recorder->UpdateSignalAddress(Sprintf("%s://%s", proto, sig.uri()));
  recorder->MarkSignalDisconnected(Error());
  std::shared_ptr<signal::Client> sigClient;
  // The guard holds a pointer to sigClient, so it closes whatever client was assigned later. If
  // the connection failed it only records the disconnect.
  struct CloseSig {
    std::shared_ptr<signal::Client>* c;
    std::shared_ptr<peer::Status> r;
    std::shared_ptr<ContextState> s;
    ~CloseSig() {
      r->MarkSignalDisconnected(s->Err());
      if (*c) {
        if (auto err = (*c)->Close()) log::Warnf("failed closing Signal service client %v", err);
      }
    }
  } closeSig{&sigClient, recorder, state};
  auto sigRes = signal::NewClient(engineCtx, sig.uri(), sig.protocol() == management::HostConfig::HTTPS, key);
  if (!sigRes) {
    log::Errorf("error while connecting to the Signal Exchange Service %s: %s", sig.uri(), sigRes.error());
    return state->Wrap(
        StatusError(StatusCode::FailedPrecondition, Sprintf("failed connecting to Signal Service : %s", sigRes.error())));
  }
  sigClient = *sigRes;
  sigClient->SetConnStateListener(std::make_shared<SignalListener>(recorder));
  recorder->MarkSignalConnected();

  // Relays.
  std::vector<std::string> relayURLs(lr.skylaceconfig().relay().urls().begin(), lr.skylaceconfig().relay().urls().end());
  // The environment override replaces management's relay list entirely rather than adding to it.
  if (auto over = OverrideRelayURLs()) {
    relayURLs = *over;
    log::Infof("overriding relay URLs from %s: %v", "SL_HOME_RELAY_SERVERS", relayURLs);
  }

  auto ec = createEngineConfig(key, cfg, lr);
  if (!ec) {
    log::Errorf("%v", ec.error());
    return state->Wrap(Errorf("create engine config: %w", ec.error()));
  }
  // StateDir is the directory that holds the state file, or empty when no state path was given.
  ec->StateDir = opts.statePath.empty() ? "" : fs::Dir(opts.statePath);
  std::shared_ptr<RelayManager> relayMgr;
  if (opts.components.NewRelayManager) {
    relayMgr = opts.components.NewRelayManager(engineCtx, relayURLs, key.PublicKey().String(), ec->MTU);
  } else {
    relayMgr = std::make_shared<EngineRelayManager>(
        relay::Manager::NewManager(engineCtx, relayURLs, key.PublicKey().String(), ec->MTU));
  }
  // Whatever ends this attempt, its relay connections go with it.
  struct RelayCloser {
    std::shared_ptr<RelayManager> m;
    ~RelayCloser() { m->Close(); }
  } relayCloser{relayMgr};
  // With no relay URLs the token and Serve steps are skipped, but the guard still closes the
  // manager. A Serve error is only logged and does not fail the attempt.
  if (!relayURLs.empty()) {
    if (auto err = relayMgr->UpdateToken(lr.skylaceconfig().relay().tokenpayload(),
                                         lr.skylaceconfig().relay().tokensignature())) {
      log::Errorf("failed to update token: %s", err);
      return state->Wrap(err);
    }
    std::string joined;
    for (size_t i = 0; i < relayURLs.size(); ++i) joined += (i ? ", " : "") + relayURLs[i];
    log::Infof("connecting to the Relay service(s): %s", joined);
    if (auto err = relayMgr->Serve()) log::Errorf("%v", err);
  }

  EngineServices svc;
  svc.SignalClient = sigClient;
  svc.MgmClient = mgm;
  svc.RelayMgr = relayMgr;
  svc.StatusRecorder = recorder;
  if (!opts.statePath.empty()) svc.StateManager = std::make_shared<statemanager::Manager>(opts.statePath);
  std::shared_ptr<Engine> eng;
  {
    // The engine is built under engineMutex with the stored persistence and log level, so settings
    // made between attempts carry over.
    std::lock_guard lk(engineMutex);
    eng = std::make_shared<Engine>(engineCtx, engineCancel, *ec, svc, opts.components);
    eng->SetSyncResponsePersistence(persistSyncResponse);
    if (logLevel) eng->SetLogLevel(*logLevel);
    engine = eng;
  }
  // On a failed Start the engine is cleared before Stop, so GetEngine never hands out an engine
  // that failed to start. A host with no firewall marks the error permanent.
  if (auto err = eng->Start(&lr.skylaceconfig(), cfg.ManagementURL ? cfg.ManagementURL->String() : "")) {
    log::Errorf("error while starting Skylace Connection Engine: %s", err);
    {
      std::lock_guard lk(engineMutex);
      engine.reset();
    }
    eng->Stop();
    if (PermanentEngineError(err)) permanent = true;
    return state->Wrap(err);
  }
  if (lr.has_sessionexpiresat()) {
    recorder->SetSessionExpiresAt(Time::FromUnix(lr.sessionexpiresat().seconds(), lr.sessionexpiresat().nanos()));
  }
  log::Infof("Skylace engine started, the IP is: %s", lr.peerconfig().address());
  state->Set(kStatusConnected);
  // running is called once for the whole run, on the first successful connection, not on every
  // reconnect.
  if (!fired) {
    fired = true;
    if (running) running();
  }

  // Blocks until the engine context ends, whether from a cancel of the run or from the engine's
  // own engineCancel.
  engineCtx.Wait();

  {
    std::lock_guard lk(engineMutex);
    engine.reset();
  }
  log::Infof("ensuring wg interface is removed, Skylace engine context cancelled");
  eng->Stop();
  recorder->ClientTeardown();
  // The backoff is reset after a session that connected, so the next attempt starts from the
  // shortest wait.
  b.Reset();
  log::Infof("stopped Skylace client");
  // Only ErrResetConnection in the state makes Run retry. A nil return ends Run's loop.
  if (Is(state->Err(), ErrResetConnection)) return ErrResetConnection;
  return Error();
}

void ConnectClient::Stop() {
  Impl& d = *impl_;
  // The run is cancelled first and then waited for only if it started. A Stop before Run returns
  // at once, and the cancelled context makes a later Run end quickly.
  d.runCancel();
  std::unique_lock lk(d.runMu);
  if (!d.runStarted) return;
  d.runCv.wait(lk, [&] { return d.runExited; });
}

std::string ConnectClient::Status() const {
  auto st = StateFrom(impl_->ctx);
  // With no connection state in the context the status is Idle.
  return st ? st->Status() : kStatusIdle;
}

void ConnectClient::SetLogLevel(log::Level level) {
  std::shared_ptr<Engine> e;
  {
    std::lock_guard lk(impl_->engineMutex);
    // The level is stored so later engines get it, and it is applied to the current engine outside
    // the lock.
    impl_->logLevel = level;
    e = impl_->engine;
  }
  if (e) e->SetLogLevel(level);
}

std::shared_ptr<Engine> ConnectClient::GetEngine() const {
  std::lock_guard lk(impl_->engineMutex);
  return impl_->engine;
}

Result<std::shared_ptr<management::SyncResponse>> ConnectClient::GetLatestSyncResponse() const {
  auto e = GetEngine();
  if (!e) return NewError("engine is not initialized");
  auto r = e->GetLatestSyncResponse();
  if (!r) return Errorf("get latest sync response: %w", r.error());
  return r;
}

void ConnectClient::SetSyncResponsePersistence(bool enabled) {
  // Unlike SetLogLevel, this applies the setting to the current engine while holding engineMutex.
  std::lock_guard lk(impl_->engineMutex);
  impl_->persistSyncResponse = enabled;
  if (impl_->engine) impl_->engine->SetSyncResponsePersistence(enabled);
}

}  // namespace sl::internal
