/*
 * Implements the management client over gRPC: NewClient dials a channel with retries, and
 * GrpcClient wraps that channel and its stub behind the Client interface. Most calls follow one
 * path: check the channel state, fetch the server's public key with GetServerKey, seal the request
 * with it and key_, copy the stub under connMu_, make the call under a BoundCall deadline, and
 * decrypt the reply. The long-lived Sync and Job streams run inside withMgmtStream, which retries
 * them with exponential back-off until a clean end, a PermanentError, or the context ends. Close
 * cancels the client context and drops the channel, stub and forwarder, so later calls find a null
 * stub or a SHUTDOWN state. Health is reported through an optional ConnStateNotifier and the
 * stored result of the last Sync stream.
 */
#include <shared_mutex>

#include "core/backoff.hpp"
#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"
#include "encryption/encryption.hpp"
#include "management/client/client.hpp"
#include "management/client/grpc_conn.hpp"
#include "management/proto/management.grpc.pb.h"

namespace sl::mgmt {

BackOffSettings ShortBackOff() {
  return BackOffSettings{std::chrono::milliseconds(500), 0.5, 1.5, std::chrono::seconds(60), std::chrono::seconds(10)};
}

BackOffSettings StreamBackOff() {
  return BackOffSettings{std::chrono::milliseconds(800), 1.0, 1.7, std::chrono::seconds(10),
                         std::chrono::hours(24 * 90)};
}

// Returns kDefaultMaxMsgSize when the variable is unset, empty, not a whole decimal number,
// outside int32, or not positive, and logs a warning for each rejected value. For example,
// "8388608" gives 8388608, while "4MB" stops at 'M', so *end is not '\0' and the default is used.
int MaxRecvMsgSizeFromEnv() {
  auto v = env::Lookup(kEnvMaxMsgSize);
  if (!v) return kDefaultMaxMsgSize;
  char* end = nullptr;
  // strtoll sets errno only on overflow, so a stale errno from earlier code would otherwise reject
  // a valid number.
  errno = 0;
  long long n = std::strtoll(v->c_str(), &end, 10);
  // The empty check is needed because strtoll on "" returns 0 with end on the terminator and errno
  // unset, which would pass every other test here.
  if (v->empty() || errno != 0 || *end != '\0' || n > INT32_MAX || n < INT32_MIN) {
    log::Warnf("invalid %s value %q, using default: %v", kEnvMaxMsgSize, *v, kDefaultMaxMsgSize);
    return kDefaultMaxMsgSize;
  }
  if (n <= 0) {
    log::Warnf("invalid %s value %d, must be positive, using default", kEnvMaxMsgSize, n);
    return kDefaultMaxMsgSize;
  }
  return static_cast<int>(n);
}

// Clear() comes first because the repeated fields below are appended with add_, so a reused
// message would otherwise keep the previous addresses, files and capabilities.
void FillPeerSystemMeta(const SystemInfo& info, management::PeerSystemMeta* m) {
  m->Clear();
  m->set_hostname(info.hostname);
  m->set_goos(info.goOS);
  m->set_kernel(info.kernel);
  m->set_core(info.osVersion);
  m->set_platform(info.platform);
  m->set_os(info.os);
  m->set_skylaceversion(info.skylaceVersion);
  m->set_uiversion(info.uiVersion);
  m->set_kernelversion(info.kernelVersion);
  m->set_osversion(info.osVersion);
  for (const auto& a : info.networkAddresses) {
    auto* na = m->add_networkaddresses();
    na->set_netip(a.netIP.String());
    na->set_mac(a.mac);
  }
  m->set_sysserialnumber(info.systemSerialNumber);
  m->set_sysproductname(info.systemProductName);
  m->set_sysmanufacturer(info.systemManufacturer);
  m->mutable_environment()->set_cloud(info.environmentCloud);
  m->mutable_environment()->set_platform(info.environmentPlatform);
  for (const auto& f : info.files) {
    auto* pf = m->add_files();
    pf->set_path(f.path);
    pf->set_exist(f.exist);
    pf->set_processisrunning(f.processIsRunning);
  }
  auto* fl = m->mutable_flags();
  fl->set_rosenpassenabled(info.rosenpassEnabled);
  fl->set_rosenpasspermissive(info.rosenpassPermissive);
  fl->set_serversshallowed(info.serverSSHAllowed);
  fl->set_remotejobsallowed(info.remoteJobsAllowed);
  fl->set_disableclientroutes(info.disableClientRoutes);
  fl->set_disableserverroutes(info.disableServerRoutes);
  fl->set_disabledns(info.disableDNS);
  fl->set_disablefirewall(info.disableFirewall);
  fl->set_blocklanaccess(info.blockLANAccess);
  fl->set_blockinbound(info.blockInbound);
  fl->set_disableipv6(info.disableIPv6);
  // The source-prefixes capability is always sent. The IPv6 overlay capability is sent only when
  // IPv6 is not disabled.
  m->add_capabilities(management::PeerCapabilitySourcePrefixes);
  if (!info.disableIPv6) m->add_capabilities(management::PeerCapabilityIPv6Overlay);
  // An unset sync message version is sent as 1.
  m->set_syncmessageversion(info.syncMessageVersion.value_or(1));
}

namespace {

// This single shared value is returned whenever the channel is not READY or IDLE or the stub is
// gone, and some callers wrap it with %w.
const Error ErrNoConnection = NewError("no connection to management");

// Marks an error that must end the stream runner at once.
class PermanentError final : public ErrorImpl {
 public:
  explicit PermanentError(Error inner) : inner_(std::move(inner)) {}
  std::string Message() const override { return inner_.Message(); }
  // Unwrap exposes the inner error so that generic unwrapping still finds the cause under the
  // marker.
  std::vector<Error> Unwrap() const override { return {inner_}; }
  const Error& Inner() const { return inner_; }

 private:
  Error inner_;
};

// withMgmtStream detects the wrapper with dynamic_cast and returns Inner(), so the marker itself
// never leaves the retry loop.
Error Permanent(Error e) { return Error(std::make_shared<PermanentError>(std::move(e))); }

using Stub = management::ManagementService::Stub;

// connMu_ guards conn_, stub_ and closed_. The notifier and the last Sync stream error each have
// their own reader/writer lock, so health checks do not contend with calls on the connection.
class GrpcClient final : public Client, public std::enable_shared_from_this<GrpcClient> {
 public:
  GrpcClient(const Context& ctx, WgKey key, GrpcConnection conn, ClientOptions opts)
      : key_(key), opts_(std::move(opts)), conn_(std::move(conn)) {
    // ctx_ is derived from the caller's context, so cancelling either one ends every call bound to
    // ctx_. cancel_ lets Close end them without ending the caller's context.
    std::tie(ctx_, cancel_) = WithCancel(ctx);
    stub_ = management::ManagementService::NewStub(conn_.channel);
  }
  // Close runs again here. The closed_ flag makes the second run return at once.
  ~GrpcClient() override { (void)Close(); }

  Error Close() override {
    // Cancelling before taking the lock makes in-flight calls and streams bound to ctx_ abort
    // through their BoundCall hooks instead of holding up Close.
    cancel_();
    std::shared_ptr<grpc::Channel> ch;
    std::shared_ptr<ProtectedForwarder> fwd;
    {
      std::lock_guard lk(connMu_);
      if (closed_) return Error();
      closed_ = true;
      // The channel is moved into a local, so it is released when Close returns, outside connMu_.
      // Calls that already hold a stub copy keep their own references.
      ch = std::move(conn_.channel);
      fwd = std::move(conn_.forwarder);
      stub_.reset();
    }
    // Stop joins the forwarder's threads, so it runs outside connMu_.
    if (fwd) fwd->Stop();
    return Error();
  }

  // Reads conn_.target without the lock. Close moves only the channel and forwarder, so the target
  // stays valid.
  std::string GetServerURL() const override { return conn_.target; }

  void SetConnStateListener(std::shared_ptr<ConnStateNotifier> n) override {
    std::unique_lock lk(notifierMu_);
    notifier_ = std::move(n);
  }

  // Differs from Login only in the setup key and JWT placed in the request. Both share the retry
  // logic in login().
  LoginResult Register(const Context& ctx, const std::string& setupKey, const std::string& jwtToken,
                       const SystemInfo& info, const std::string& sshPubKey,
                       const std::vector<std::string>& dnsLabels) override {
    management::LoginRequest req;
    req.set_setupkey(setupKey);
    req.set_jwttoken(jwtToken);
    FillRequest(&req, info, sshPubKey, dnsLabels);
    return login(ctx, req);
  }

  LoginResult Login(const Context& ctx, const SystemInfo& info, const std::string& sshPubKey,
                    const std::vector<std::string>& dnsLabels) override {
    management::LoginRequest req;
    FillRequest(&req, info, sshPubKey, dnsLabels);
    return login(ctx, req);
  }

  Error Sync(const Context& ctx, const SystemInfo& info, SyncCallback cb) override {
    // The lambda captures info and cb by reference. This holds because withMgmtStream runs to
    // completion before Sync returns.
    return withMgmtStream(ctx, [&](const Context& c, ExponentialBackOff& b, const WgKey& serverKey) {
      return handleSyncStream(c, b, serverKey, info, cb);
    });
  }

  Error Job(const Context& ctx, JobCallback cb) override {
    return withMgmtStream(ctx, [&](const Context& c, ExponentialBackOff& b, const WgKey& serverKey) {
      return handleJobStream(c, b, serverKey, cb);
    });
  }

  // Bound only to the client context, with a 10 s deadline. The reply body is empty and ignored.
  Error SyncMeta(const SystemInfo& info) override {
    if (!ReadyOrIdle()) return ErrNoConnection;
    auto serverKey = getServerPublicKey();
    if (!serverKey) return serverKey.error();
    management::SyncMetaRequest req;
    FillPeerSystemMeta(info, req.mutable_meta());
    auto sealed = encryption::EncryptMessage(*serverKey, key_, req);
    if (!sealed) return sealed.error();
    auto stub = stub_copy();
    if (!stub) return ErrNoConnection;
    BoundCall call(ctx_, nullptr, std::chrono::seconds(10));
    management::Empty resp;
    return StatusToError(stub->SyncMeta(call.get(), Envelope(*sealed), &resp));
  }

  // Reports healthy when the channel is READY or IDLE and a GetServerKey round trip succeeds.
  Error HealthCheck() override {
    if (!ReadyOrIdle()) return ErrNoConnection;
    auto k = getServerPublicKey();
    return k ? Error() : k.error();
  }

  // CONNECTING and SHUTDOWN count as healthy without notifying anyone, and TRANSIENT_FAILURE
  // counts as unhealthy. Otherwise the result is an isHealthy RPC with a 5 s deadline, followed by
  // the last Sync stream error, and the notifier is told which outcome was reached.
  bool IsHealthy() override {
    auto st = State();
    if (st == GRPC_CHANNEL_CONNECTING || st == GRPC_CHANNEL_SHUTDOWN) return true;
    if (st == GRPC_CHANNEL_TRANSIENT_FAILURE) return false;
    auto stub = stub_copy();
    // A null stub means Close has already run. That case is treated as healthy, the same as
    // SHUTDOWN above.
    if (!stub) return true;
    BoundCall call(ctx_, nullptr, std::chrono::seconds(5));
    management::Empty req, resp;
    if (Error err = StatusToError(stub->isHealthy(call.get(), req, &resp))) {
      notifyDisconnected(err);
      log::Warnf("health check returned: %s", err);
      return false;
    }
    // The transport can answer while the Sync stream is down. handleSyncStream stores that
    // stream's failure and clears it once the stream delivers its first message.
    if (Error err = syncStreamErr()) {
      notifyDisconnected(err);
      log::Warnf("management transport is up but the Sync stream is unhealthy: %s", err);
      return false;
    }
    notifyConnected();
    return true;
  }

  // Unlike the other unary calls there is no readiness check here, and each failure is wrapped
  // with the step that failed. The deadline is 15 s.
  Error Logout() override {
    auto serverKey = getServerPublicKey();
    if (!serverKey) return Errorf("get server public key: %w", serverKey.error());
    auto sealed = encryption::EncryptMessage(*serverKey, key_, management::Empty());
    if (!sealed) return Errorf("encrypt logout message: %w", sealed.error());
    auto stub = stub_copy();
    if (!stub) return Errorf("logout: %w", ErrNoConnection);
    BoundCall call(ctx_, nullptr, std::chrono::seconds(15));
    management::Empty resp;
    if (Error err = StatusToError(stub->Logout(call.get(), Envelope(*sealed), &resp))) {
      return Errorf("logout: %w", err);
    }
    return Error();
  }

  Result<std::shared_ptr<management::ExtendAuthSessionResponse>> ExtendAuthSession(const SystemInfo& info,
                                                                                  const std::string& jwt) override {
    if (!ReadyOrIdle()) return ErrNoConnection;
    auto serverKey = getServerPublicKey();
    if (!serverKey) return serverKey.error();
    management::ExtendAuthSessionRequest req;
    req.set_jwttoken(jwt);
    FillPeerSystemMeta(info, req.mutable_meta());
    auto sealed = encryption::EncryptMessage(*serverKey, key_, req);
    if (!sealed) {
      log::Errorf("failed to encrypt extend auth session message: %s", sealed.error());
      return sealed.error();
    }
    auto stub = stub_copy();
    if (!stub) return ErrNoConnection;
    management::EncryptedMessage resp;
    {
      // The scope removes the call's context hooks before decryption, so a later cancellation
      // cannot touch a finished ClientContext.
      BoundCall call(ctx_, nullptr, std::chrono::seconds(10));
      if (Error err = StatusToError(stub->ExtendAuthSession(call.get(), Envelope(std::move(*sealed)), &resp))) {
        log::Errorf("failed to extend auth session on Management Service: %v", err);
        return err;
      }
    }
    auto out = std::make_shared<management::ExtendAuthSessionResponse>();
    // The reply is decrypted with the same server key fetched for the request. No second
    // GetServerKey call is made.
    if (Error err = encryption::DecryptMessage(*serverKey, key_, resp.body(), out.get())) {
      log::Errorf("failed to decrypt extend auth session response: %s", err);
      return err;
    }
    return out;
  }

  Result<std::shared_ptr<management::DeviceAuthorizationFlow>> GetDeviceAuthorizationFlow() override {
    return getFlow<management::DeviceAuthorizationFlowRequest, management::DeviceAuthorizationFlow>(
        "no connection to management in order to get device authorization flow",
        "failed to decrypt device authorization flow message: %s", &Stub::GetDeviceAuthorizationFlow);
  }

  Result<std::shared_ptr<management::PKCEAuthorizationFlow>> GetPKCEAuthorizationFlow() override {
    return getFlow<management::PKCEAuthorizationFlowRequest, management::PKCEAuthorizationFlow>(
        "no connection to management in order to get pkce authorization flow",
        "failed to decrypt pkce authorization flow message: %s", &Stub::GetPKCEAuthorizationFlow);
  }

  Result<ExposeResponse> CreateExpose(const Context& ctx, const ExposeRequest& in) override {
    // Rejects values outside 0..4 before the cast, so an arbitrary int never reaches the protobuf
    // enum setter.
    if (in.protocol < 0 || in.protocol > 4) return Errorf("invalid expose protocol: %d", in.protocol);
    management::ExposeServiceRequest req;
    req.set_port(in.port);
    req.set_protocol(static_cast<management::ExposeProtocol>(in.protocol));
    req.set_pin(in.pin);
    req.set_password(in.password);
    for (const auto& g : in.userGroups) req.add_user_groups(g);
    req.set_domain(in.domain);
    req.set_name_prefix(in.namePrefix);
    req.set_listen_port(in.listenPort);
    management::EncryptedMessage resp;
    WgKey serverKey;
    if (Error err = exposeCall(ctx, req, "encrypt create expose request: %w", &Stub::CreateExpose, &resp,
                               &serverKey)) {
      return err;
    }
    management::ExposeServiceResponse opened;
    // serverKey was filled by exposeCall with the key used to seal the request, so both directions
    // use one key.
    if (Error err = encryption::DecryptMessage(serverKey, key_, resp.body(), &opened)) {
      return Errorf("decrypt create expose response: %w", err);
    }
    ExposeResponse out;
    out.serviceName = opened.service_name();
    out.serviceURL = opened.service_url();
    out.domain = opened.domain();
    out.portAutoAssigned = opened.port_auto_assigned();
    return out;
  }

  // RenewExpose and StopExpose check only the status and ignore the reply body.
  Error RenewExpose(const Context& ctx, const std::string& domain) override {
    management::RenewExposeRequest req;
    req.set_domain(domain);
    management::EncryptedMessage resp;
    WgKey serverKey;
    return exposeCall(ctx, req, "encrypt renew expose request: %w", &Stub::RenewExpose, &resp, &serverKey);
  }

  Error StopExpose(const Context& ctx, const std::string& domain) override {
    management::StopExposeRequest req;
    req.set_domain(domain);
    management::EncryptedMessage resp;
    WgKey serverKey;
    return exposeCall(ctx, req, "encrypt stop expose request: %w", &Stub::StopExpose, &resp, &serverKey);
  }

 private:
  using UnaryMethod = grpc::Status (Stub::*)(grpc::ClientContext*, const management::EncryptedMessage&,
                                             management::EncryptedMessage*);

  // Shared body of the two authorization-flow getters. It sends an empty Req, uses a 2 s deadline,
  // and reports both no-connection cases with the caller's message.
  template <typename Req, typename Resp>
  Result<std::shared_ptr<Resp>> getFlow(const char* noConnection, const char* decryptFailed, UnaryMethod method) {
    if (!ReadyOrIdle()) return Errorf("%s", std::string(noConnection));
    auto serverKey = getServerPublicKey();
    if (!serverKey) return serverKey.error();
    auto sealed = encryption::EncryptMessage(*serverKey, key_, Req());
    if (!sealed) return sealed.error();
    auto stub = stub_copy();
    if (!stub) return Errorf("%s", std::string(noConnection));
    management::EncryptedMessage resp;
    {
      BoundCall call(ctx_, nullptr, std::chrono::seconds(2));
      // Calls the chosen Stub member through the pointer. Every method passed here has the
      // EncryptedMessage-in, EncryptedMessage-out shape of UnaryMethod.
      if (Error err = StatusToError(((*stub).*method)(call.get(), Envelope(std::move(*sealed)), &resp))) return err;
    }
    auto out = std::make_shared<Resp>();
    if (Error err = encryption::DecryptMessage(*serverKey, key_, resp.body(), out.get())) {
      log::Errorf(decryptFailed, err);
      return err;
    }
    return out;
  }

  // The shared shape of the exposure calls: no readiness check, the caller's
  // context and the client's both bound the call.
  Error exposeCall(const Context& ctx, const google::protobuf::MessageLite& req, const char* encryptFailed,
                   UnaryMethod method, management::EncryptedMessage* resp, WgKey* serverKeyOut) {
    auto serverKey = getServerPublicKey();
    if (!serverKey) return Errorf("get server public key: %w", serverKey.error());
    auto sealed = encryption::EncryptMessage(*serverKey, key_, req);
    if (!sealed) return Errorf(encryptFailed, sealed.error());
    auto stub = stub_copy();
    if (!stub) return ErrNoConnection;
    // The caller's context comes first and the client's context second, so either one ending
    // cancels the call.
    BoundCall call(ctx, &ctx_, std::chrono::seconds(10));
    if (Error err = StatusToError(((*stub).*method)(call.get(), Envelope(std::move(*sealed)), resp))) return err;
    *serverKeyOut = *serverKey;
    return Error();
  }

  using StreamHandler = std::function<Error(const Context&, ExponentialBackOff&, const WgKey&)>;

  // The public key sent is derived from the private key_ on each call, so it always matches the
  // key that seals the body.
  void FillRequest(management::LoginRequest* req, const SystemInfo& info, const std::string& sshPubKey,
                   const std::vector<std::string>& dnsLabels) const {
    FillPeerSystemMeta(info, req->mutable_meta());
    req->mutable_peerkeys()->set_sshpubkey(sshPubKey);
    req->mutable_peerkeys()->set_wgpubkey(key_.PublicKey().String());
    for (const auto& l : dnsLabels) req->add_dnslabels(l);
  }

  // wgpubkey names the sender beside the sealed body, which tells the server whose key opens it.
  management::EncryptedMessage Envelope(std::string body) const {
    management::EncryptedMessage m;
    m.set_wgpubkey(key_.PublicKey().String());
    m.set_body(std::move(body));
    return m;
  }

  // Returns a copy, so a running call keeps the stub alive even if Close resets stub_ at the same
  // moment. The result is null after Close.
  std::shared_ptr<Stub> stub_copy() {
    std::lock_guard lk(connMu_);
    return stub_;
  }

  // The channel is copied under the lock and queried outside it. GetState(false) only reads the
  // state and does not start a connection attempt.
  grpc_connectivity_state State() {
    std::shared_ptr<grpc::Channel> ch;
    {
      std::lock_guard lk(connMu_);
      if (closed_) return GRPC_CHANNEL_SHUTDOWN;
      ch = conn_.channel;
    }
    return ch->GetState(false);
  }

  // IDLE is accepted because gRPC starts connecting on the first call made on an idle channel.
  bool ReadyOrIdle() {
    auto st = State();
    return st == GRPC_CHANNEL_READY || st == GRPC_CHANNEL_IDLE;
  }

  // Waits for one state change from st, or ctx's end.
  void WaitStateChange(const Context& ctx, grpc_connectivity_state st) {
    std::shared_ptr<grpc::Channel> ch;
    {
      std::lock_guard lk(connMu_);
      if (closed_) return;
      ch = conn_.channel;
    }
    while (!ctx.Done() && !ctx_.Done()) {
      // WaitForStateChange does not watch either context, so waiting in 100 ms slices lets
      // cancellation be noticed within about that long.
      if (ch->WaitForStateChange(st, std::chrono::system_clock::now() + std::chrono::milliseconds(100))) return;
    }
  }

  // The notifier is copied under the shared lock and called outside it, so a callback can call
  // SetConnStateListener without deadlocking.
  void notifyConnected() {
    std::shared_ptr<ConnStateNotifier> n;
    {
      std::shared_lock lk(notifierMu_);
      n = notifier_;
    }
    if (n) n->MarkManagementConnected();
  }
  void notifyDisconnected(const Error& err) {
    std::shared_ptr<ConnStateNotifier> n;
    {
      std::shared_lock lk(notifierMu_);
      n = notifier_;
    }
    if (n) n->MarkManagementDisconnected(err);
  }
  Error syncStreamErr() {
    std::shared_lock lk(syncStreamMu_);
    return syncStreamErr_;
  }
  void setSyncStreamErr(Error e) {
    std::unique_lock lk(syncStreamMu_);
    syncStreamErr_ = std::move(e);
  }

  // The key is not cached, so each call costs one GetServerKey round trip with a 5 s deadline.
  // Parse failures of the key are returned as they are.
  Result<WgKey> getServerPublicKey() {
    auto stub = stub_copy();
    if (!stub) return Errorf("failed getting Management Service public key: %w", ErrNoConnection);
    BoundCall call(ctx_, nullptr, std::chrono::seconds(5));
    management::Empty req;
    management::ServerKeyResponse resp;
    if (Error err = StatusToError(stub->GetServerKey(call.get(), req, &resp))) {
      return Errorf("failed getting Management Service public key: %w", err);
    }
    return WgKey::Parse(resp.key());
  }

  // Retries only when the status is CANCELLED and neither context has ended. Any other code, for
  // example UNAVAILABLE, is logged and returned on the first failure.
  LoginResult login(const Context& ctx, const management::LoginRequest& req) {
    if (!ReadyOrIdle()) return ErrNoConnection;
    auto serverKey = getServerPublicKey();
    if (!serverKey) return serverKey.error();
    auto sealed = encryption::EncryptMessage(*serverKey, key_, req);
    if (!sealed) {
      log::Errorf("failed to encrypt message: %s", sealed.error());
      return sealed.error();
    }
    // The envelope is built once and reused on every retry, so the request is sealed only once.
    const management::EncryptedMessage msg = Envelope(std::move(*sealed));
    ExponentialBackOff b(opts_.shortBackOff);
    management::EncryptedMessage resp;
    for (;;) {
      auto stub = stub_copy();
      if (!stub) return ErrNoConnection;
      grpc::Status st;
      {
        // The scope drops the call's context hooks before any back-off sleep.
        BoundCall call(ctx, &ctx_, std::chrono::seconds(10));
        st = stub->Login(call.get(), msg, &resp);
      }
      if (st.ok()) break;
      Error err = StatusToError(st);
      // When the caller's context ended, its error is put in front, for example "context canceled:
      // <rpc error>".
      if (Error cerr = ctx.Err()) err = Errorf("%w: %v", cerr, err);
      if (ctx.Done() || ctx_.Done() || st.error_code() != grpc::StatusCode::CANCELLED) {
        log::Errorf("failed to login to Management Service: %v", err);
        return err;
      }
      auto next = b.NextBackOff();
      if (!next) {
        log::Errorf("failed to login to Management Service: %v", err);
        return err;
      }
      // SleepContext returns an error when ctx ends during the wait, and that error ends the
      // login.
      if (Error serr = SleepContext(ctx, *next)) return serr;
    }
    auto out = std::make_shared<management::LoginResponse>();
    if (Error err = encryption::DecryptMessage(*serverKey, key_, resp.body(), out.get())) {
      log::Errorf("failed to decrypt login response: %s", err);
      return err;
    }
    return out;
  }

  // A nil result from an attempt ends the loop with nil. A PermanentError ends it with its inner
  // error. Any other error sleeps for the next back-off and retries, until ctx ends or the
  // back-off gives up.
  Error withMgmtStream(const Context& ctx, const StreamHandler& handler) {
    ExponentialBackOff b(opts_.streamBackOff);
    // Reset gives each Sync or Job run a fresh back-off sequence.
    b.Reset();
    Error last;
    Error result;
    for (;;) {
      Error attempt = [&]() -> Error {
        auto st = State();
        log::Debugf("management connection state %v", ConnStateName(st));
        if (st == GRPC_CHANNEL_SHUTDOWN) return Permanent(Errorf("connection to management has been shut down"));
        if (st != GRPC_CHANNEL_IDLE && st != GRPC_CHANNEL_READY) {
          // Waits for at most one state change. If the channel is still not usable afterwards, the
          // attempt fails and the back-off decides when to look again.
          WaitStateChange(ctx, st);
          st = State();
          if (st == GRPC_CHANNEL_SHUTDOWN) {
            return Permanent(Errorf("connection to management has been shut down"));
          }
          if (st != GRPC_CHANNEL_IDLE && st != GRPC_CHANNEL_READY) {
            return Errorf("connection to management is not ready and in %s state", ConnStateName(st));
          }
        }
        auto serverKey = getServerPublicKey();
        if (!serverKey) {
          log::Debugf("failed getting Management Service public key: %s", serverKey.error());
          return serverKey.error();
        }
        // The handler receives b so it can Reset it once its stream is open. A stream that stays
        // up and then drops then retries from the initial interval.
        return handler(ctx, b, *serverKey);
      }();
      if (!attempt) break;
      if (const auto* p = dynamic_cast<const PermanentError*>(attempt.impl())) {
        result = p->Inner();
        break;
      }
      last = attempt;
      if (Error cerr = ctx.Err()) {
        result = cerr;
        break;
      }
      auto next = b.NextBackOff();
      if (!next) {
        // Back-off is exhausted. The context's error is preferred, and otherwise the last
        // attempt's error is returned.
        result = ctx.Err() ? ctx.Err() : last;
        break;
      }
      if (Error serr = SleepContext(ctx, *next)) {
        result = serr;
        break;
      }
    }
    if (result) {
      log::Warnf("exiting the Management service connection retry loop due to the unrecoverable error: %s", result);
    }
    return result;
  }

  Error handleSyncStream(const Context& parent, ExponentialBackOff& backoff, const WgKey& serverKey,
                         const SystemInfo& info, const SyncCallback& cb) {
    // The guard cancels this child context on every return path. It is declared before the
    // BoundCall, so the call's hooks are stopped first.
    auto [ctx, cancel] = WithCancel(parent);
    struct Cancel {
      CancelFunc& c;
      ~Cancel() { c(); }
    } guard{cancel};

    management::SyncRequest req;
    FillPeerSystemMeta(info, req.mutable_meta());
    auto sealed = encryption::EncryptMessage(serverKey, key_, req);
    if (!sealed) {
      log::Errorf("failed encrypting message: %s", sealed.error());
      return sealed.error();
    }
    auto stub = stub_copy();
    if (!stub) return Permanent(Errorf("connection to management has been shut down"));

    // A zero limit sets no deadline, so the stream lasts until the server ends it or a context is
    // cancelled.
    BoundCall call(ctx, &ctx_, Duration(0));
    auto reader = stub->Sync(call.get(), Envelope(std::move(*sealed)));
    management::EncryptedMessage msg;
    bool opened = false;
    Error loopErr;
    bool ended = false;
    while (reader->Read(&msg)) {
      // Only the first message marks the stream as connected. It notifies the listener, clears the
      // stored stream error, and resets the back-off.
      if (!opened) {
        opened = true;
        log::Infof("connected to the Management Service stream");
        notifyConnected();
        setSyncStreamErr(Error());
        backoff.Reset();
      }
      log::Debugf("got an update message from Management Service");
      management::SyncResponse update;
      // A message that cannot be decrypted cancels the stream and ends the attempt. A callback
      // error is only logged, and the stream keeps reading.
      if (Error err = encryption::DecryptMessage(serverKey, key_, msg.body(), &update)) {
        log::Errorf("failed decrypting update message from Management Service: %s", err);
        loopErr = err;
        call.Cancel();
        break;
      }
      if (cb) {
        if (Error err = cb(update)) {
          log::Errorf("failed handling an update message received from Management Service: %v", err);
        }
      }
    }
    // Finish is called after Read returns false and gives the final status of the stream.
    grpc::Status st = reader->Finish();
    if (!loopErr) {
      if (st.ok()) {
        ended = true;
        // A clean close by the server becomes an "EOF" error, so withMgmtStream reconnects instead
        // of treating the close as success.
        loopErr = Errorf("EOF");
        log::Debugf("Management stream has been closed by server: %s", loopErr);
      } else {
        loopErr = StatusToError(st);
        if (opened) log::Debugf("disconnected from Management Service sync stream: %v", loopErr);
      }
    }
    (void)ended;
    // The stream failed before any message arrived. PERMISSION_DENIED is made permanent, and other
    // codes are retried.
    if (!opened && st.error_code() != grpc::StatusCode::OK && !parent.Done()) {
      // The stream never delivered anything: it could not be opened.
      log::Debugf("failed to open Management Service stream: %s", loopErr);
      notifyDisconnected(loopErr);
      setSyncStreamErr(loopErr);
      if (st.error_code() == grpc::StatusCode::PERMISSION_DENIED) return Permanent(loopErr);
      return loopErr;
    }
    notifyDisconnected(loopErr);
    setSyncStreamErr(loopErr);
    // The parent context ended, which is treated as shutdown. A nil result makes withMgmtStream
    // stop without retrying.
    if (parent.Done()) {
      log::Debugf("management connection context has been canceled, this usually indicates shutdown");
      return Error();
    }
    // Permission denied after the stream had opened is also permanent and ends the retry loop.
    if (CodeOf(loopErr) == StatusCode::PermissionDenied) return Permanent(loopErr);
    log::Warnf("disconnected from the Management service but will retry silently. Reason: %v", loopErr);
    return loopErr;
  }

  // Opens a bidirectional stream and first writes a sealed hello carrying a new UUID. The back-off
  // resets only once that write succeeds. Each request is answered with the callback's response,
  // and a request with an empty ID gets no reply.
  Error handleJobStream(const Context& parent, ExponentialBackOff& backoff, const WgKey& serverKey,
                        const JobCallback& cb) {
    auto [ctx, cancel] = WithCancel(parent);
    struct Cancel {
      CancelFunc& c;
      ~Cancel() { c(); }
    } guard{cancel};
    auto stub = stub_copy();
    if (!stub) return Permanent(Errorf("connection to management has been shut down"));

    management::JobRequest hello;
    hello.set_id(NewUUIDv4());
    auto sealed = encryption::EncryptMessage(serverKey, key_, hello);
    if (!sealed) return sealed.error();

    BoundCall call(ctx, &ctx_, Duration(0));
    auto stream = stub->Job(call.get());
    Error attemptErr;
    if (stream->Write(Envelope(std::move(*sealed)))) {
      backoff.Reset();
      management::EncryptedMessage msg;
      while (stream->Read(&msg)) {
        management::JobRequest jr;
        if (Error err = encryption::DecryptMessage(serverKey, key_, msg.body(), &jr)) {
          log::Warnf("failed to decrypt job request: %v", err);
          attemptErr = err;
          call.Cancel();
          break;
        }
        if (jr.id().empty()) {
          log::Debugf("received a job request with an empty ID, skipping");
          continue;
        }
        // A missing callback or a null response still gets a reply: a failed status carrying the
        // request's ID.
        std::shared_ptr<management::JobResponse> resp = cb ? cb(jr) : nullptr;
        if (!resp) {
          resp = std::make_shared<management::JobResponse>();
          resp->set_id(jr.id());
          resp->set_status(management::failed);
          resp->set_reason("handler returned nil response");
        }
        auto out = encryption::EncryptMessage(serverKey, key_, *resp);
        if (!out) {
          attemptErr = out.error();
          call.Cancel();
          break;
        }
        // A failed write ends the loop without an error of its own. The status from Finish then
        // decides the result.
        if (!stream->Write(Envelope(std::move(*out)))) break;
      }
    }
    // WritesDone half-closes the client side before Finish waits for the server's status.
    stream->WritesDone();
    grpc::Status st = stream->Finish();
    if (parent.Done()) return Error();
    if (attemptErr) return attemptErr;
    if (st.error_code() == grpc::StatusCode::PERMISSION_DENIED) return Permanent(StatusToError(st));
    // A nil result here makes withMgmtStream stop, so an unsupported Job stream is not retried.
    if (st.error_code() == grpc::StatusCode::UNIMPLEMENTED) {
      log::Warnf(
          "Job feature is not supported by the current management server version. Please update the management "
          "service to use this feature.");
      return Error();
    }
    // A clean end from the server becomes "EOF", so the stream is reopened after back-off.
    Error err = st.ok() ? Errorf("EOF") : StatusToError(st);
    log::Warnf("job stream disconnected, will retry silently. Reason: %v", err);
    return err;
  }

  WgKey key_;
  Context ctx_;
  CancelFunc cancel_;
  ClientOptions opts_;

  // connMu_ guards conn_, stub_ and closed_. Each reader copies what it needs and releases the
  // lock before any blocking gRPC call.
  std::mutex connMu_;
  GrpcConnection conn_;
  std::shared_ptr<Stub> stub_;
  bool closed_ = false;

  std::shared_mutex notifierMu_;
  std::shared_ptr<ConnStateNotifier> notifier_;
  std::shared_mutex syncStreamMu_;
  // Holds the outcome of the last Sync stream. It is empty after a stream's first message and set
  // again when the stream ends.
  Error syncStreamErr_;
};

}  // namespace

// Dialling is retried with the short back-off until it succeeds, ctx ends, the back-off gives up,
// or a sleep is interrupted. The last dial error is then logged and returned wrapped.
Result<std::shared_ptr<Client>> NewClient(const Context& ctx, const std::string& addr, bool tls,
                                          const WgKey& privateKey, ClientOptions opts) {
  DialOptions d;
  d.rootCertsPEM = opts.rootCertsPEM;
  d.protectedDial = opts.protectedDial;
  d.dialTimeout = opts.dialTimeout;
  d.maxRecvMsgSize = MaxRecvMsgSizeFromEnv();
  log::Infof("management gRPC max receive message size set to %d bytes", d.maxRecvMsgSize);

  ExponentialBackOff b(opts.shortBackOff);
  Result<GrpcConnection> conn = Errorf("not dialled");
  for (;;) {
    conn = DialGrpc(ctx, addr, tls, "/management", d);
    if (conn.ok()) break;
    if (ctx.Done()) break;
    auto next = b.NextBackOff();
    if (!next) break;
    if (SleepContext(ctx, *next)) break;
  }
  if (!conn.ok()) {
    log::Errorf("failed creating connection to Management Service: %v", conn.error());
    return Errorf("create connection: %w", conn.error());
  }
  return std::shared_ptr<Client>(std::make_shared<GrpcClient>(ctx, privateKey, std::move(*conn), std::move(opts)));
}

}  // namespace sl::mgmt
