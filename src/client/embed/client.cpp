/*
 * Embeds a mesh client in a host program. New checks the options, sets process-wide logging,
 * environment and performance settings, and loads or creates the config. Start logs in and then
 * runs the connection supervisor on runThread_, waiting until the engine's running callback fires.
 * A shared RunState carries that thread's progress to Start, Stop and the destructor, all of which
 * poll it while holding mu_. Every other method reaches the engine through RunningEngine, so it
 * fails with ErrClientNotStarted or ErrEngineNotStarted until a Start succeeds and after a Stop.
 */
#include "client/embed/client.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <condition_variable>

#include "client/internal/capture.hpp"
#include "client/internal/connect.hpp"
#include "client/internal/expose.hpp"
#include "client/internal/context_state.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/wgkey.hpp"
#include "iface/address.hpp"
#include "iface/netstack/resolve.hpp"
#include "wireguard/device.hpp"

namespace sl::embed {

// Sentinel errors that callers can match. RunningEngine returns the first two, and Routes also
// returns ErrEngineNotStarted when there is no route manager.
const Error ErrClientAlreadyStarted = NewError("client already started");
const Error ErrClientNotStarted = NewError("client not started");
const Error ErrEngineNotStarted = NewError("engine not started");
const Error ErrConfigNotInitialized = NewError("config not initialized");

// What the supervisor's thread reports.
struct Client::RunState {
  // running is set once Run's callback fires; done and err are set once Run returns. Waiters poll
  // in 50 ms steps under mu, so they also notice their own context ending.
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;
  bool done = false;
  Error err;
};

Result<std::unique_ptr<Client>> Client::New(Options o) {
  // Exactly one credential is required: setting both SetupKey and PrivateKey counts 2 and fails,
  // and setting none counts 0 and fails.
  int creds = !o.SetupKey.empty() + !o.JWTToken.empty() + !o.PrivateKey.empty();
  if (creds == 0) return NewError("one of SetupKey, JWTToken, or PrivateKey must be provided");
  if (creds > 1) return NewError("only one of SetupKey, JWTToken, or PrivateKey can be specified");
  if (o.MTU) {
    if (auto err = iface::ValidateMTU(*o.MTU)) return Errorf("invalid MTU: %w", err);
  }
  // The log writer and level belong to the process logger, so they affect every client in the
  // process.
  if (o.LogOutput) log::Default().SetWriter(o.LogOutput);
  if (!o.LogLevel.empty()) {
    auto l = log::ParseLevel(o.LogLevel);
    if (!l) return Errorf("parse log level: %w", l.error());
    log::Default().SetLevel(*l);
  }
  if (!o.NoUserspace) {
    // Unless NoUserspace is set, these variables are set for the whole process before the config
    // is built. A setenv failure is reported with its errno.
    if (::setenv("SL_USE_NETSTACK_MODE", "true", 1) != 0 || ::setenv("SL_NETSTACK_SKIP_PROXY", "true", 1) != 0) {
      return Errorf("setenv: %w", ErrnoError(errno));
    }
  }
  if (!o.StatePath.empty() && ::setenv("SL_DNS_STATE_FILE", o.StatePath.c_str(), 1) != 0) {
    return Errorf("setenv: %w", ErrnoError(errno));
  }

  profilemanager::ConfigInput in;
  in.ManagementURL = o.ManagementURL;
  in.ConfigPath = o.ConfigPath;
  in.PreSharedKey = o.PreSharedKey;
  // An embedded client serves routes only when asked to.
  in.DisableServerRoutes = !o.ServeRoutes;
  in.DisableClientRoutes = o.DisableClientRoutes;
  in.DisableIPv6 = o.DisableIPv6;
  in.BlockInbound = o.BlockInbound;
  in.BlockLANAccess = o.BlockLANAccess;
  in.RosenpassEnabled = o.EnableRosenpass;
  in.RosenpassPermissive = o.RosenpassPermissive;
  if (o.WireguardPort) in.WireguardPort = *o.WireguardPort;
  if (o.MTU) in.MTU = *o.MTU;
  if (!o.DNSLabels.empty()) in.DNSLabels = o.DNSLabels;
  // Without a ConfigPath a fresh config is created; otherwise the file at that path is updated or
  // created.
  auto cfg = o.ConfigPath.empty() ? profilemanager::createNewConfig(in) : profilemanager::UpdateOrCreateConfig(in);
  if (!cfg) return Errorf("create config: %w", cfg.error());

  auto c = std::unique_ptr<Client>(new Client());
  c->config_ = *cfg;
  // A PrivateKey given in the options overrides the key from the config. LazyConnection changes
  // only when the option is set.
  if (!o.PrivateKey.empty()) c->config_.PrivateKey = o.PrivateKey;
  if (o.LazyConnectionEnabled) c->config_.LazyConnection = *o.LazyConnectionEnabled ? "on" : "off";
  if (o.Performance.PreallocatedBuffersPerPool || o.Performance.MaxBatchSize) {
    // This performance setting is process-wide, not per client.
    wg::SetProcessPerformance(wg::Performance{o.Performance.PreallocatedBuffersPerPool, o.Performance.MaxBatchSize});
  }
  c->deviceName_ = o.DeviceName;
  c->setupKey_ = o.SetupKey;
  c->jwtToken_ = o.JWTToken;
  c->recorder_ = std::make_shared<peer::Status>(c->config_.ManagementURL ? c->config_.ManagementURL->String() : "");
  // When the caller supplies Connect, that shared object is used as it is, and an empty statePath
  // in it is filled from StatePath.
  c->connectOpts_ = o.Connect ? o.Connect : std::make_shared<internal::ConnectOptions>();
  if (c->connectOpts_->statePath.empty()) c->connectOpts_->statePath = o.StatePath;
  return c;
}

Client::~Client() {
  // Stop gets at most 10 seconds, and its error is ignored. The join after it still waits for a
  // run that outlived that limit, so destruction can take longer.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  Stop(ctx);
  cancel();
  std::lock_guard lk(mu_);
  if (runThread_.joinable()) runThread_.join();
}

Error Client::Start(const Context& startCtx) {
  // mu_ is held for the whole start, so Stop, Connected and Running block until it returns.
  std::lock_guard lk(mu_);
  if (connect_) return ErrClientAlreadyStarted;
  // A previous run whose Stop ran out of time must end first: never two
  // engines on one interface.
  if (run_) {
    // Waits until the old run finishes or startCtx ends; in the second case nothing is started.
    std::unique_lock rl(run_->mu);
    while (!run_->done && !startCtx.Done()) run_->cv.wait_for(rl, std::chrono::milliseconds(50));
    if (!run_->done) return Errorf("the previous run is still stopping: %w", startCtx.Err());
    rl.unlock();
    if (runThread_.joinable()) runThread_.join();
    run_.reset();
  }

  // Each run gets fresh internal state and the device name in its context. cctx is the context
  // that cancel_ later ends.
  Context base = WithValue(internal::WithNewState(Background()), internal::kDeviceNameKey, deviceName_);
  auto [cctx, ccancel] = WithCancel(base);
  // The first connection and login honour the caller's context as well.
  auto [lctx, lcancel] = WithCancel(cctx);
  // Cancels the login context if startCtx ends during login. After login both the hook and lctx
  // are released, so startCtx no longer affects cctx.
  AfterFunc stopLogin = startCtx.OnDone([c = lcancel] { c(); });
  auto auth = internal::Auth::New(lctx, config_.PrivateKey, config_);
  if (!auth) {
    stopLogin.Stop();
    lcancel();
    ccancel();
    // When startCtx has ended, its error is reported instead of the auth or login error.
    if (startCtx.Done()) return startCtx.Err();
    return Errorf("create auth client: %w", auth.error());
  }
  auto [err, authErr] = (*auth)->Login(lctx, setupKey_, jwtToken_);
  stopLogin.Stop();
  lcancel();
  (*auth)->Close();
  if (err) {
    ccancel();
    if (startCtx.Done()) return startCtx.Err();
    return Errorf("login: %w", err);
  }

  // The supervisor runs on cctx rather than lctx, so it outlives the login and ends only through
  // cancel_ or the failure path below.
  auto cc = std::make_shared<internal::ConnectClient>(cctx, config_, recorder_, *connectOpts_);
  cc->SetSyncResponsePersistence(true);
  auto st = std::make_shared<RunState>();
  // The thread captures only shared pointers, never this, so it can keep running after Stop gives
  // up waiting.
  runThread_ = std::thread([cc, st] {
    Error e = cc->Run([st] {
      {
        std::lock_guard l(st->mu);
        st->running = true;
      }
      st->cv.notify_all();
    });
    {
      std::lock_guard l(st->mu);
      st->done = true;
      st->err = e;
    }
    st->cv.notify_all();
  });
  // run_ is stored before the wait so that a later Start or Stop can find and join this run.
  run_ = st;

  std::unique_lock rl(st->mu);
  while (!st->running && !st->done && !startCtx.Done()) st->cv.wait_for(rl, std::chrono::milliseconds(50));
  // connect_ and cancel_ are published only on success; until then Running stays false.
  if (st->running) {
    connect_ = cc;
    cancel_ = ccancel;
    return Error();
  }
  bool done = st->done;
  Error runErr = st->err;
  rl.unlock();
  // On failure the supervisor is cancelled and stopped, and the join has no time limit. The error
  // returned is Run's own if it ended with one, then startCtx's, then a generic one.
  ccancel();
  cc->Stop();
  if (runThread_.joinable()) runThread_.join();
  run_.reset();
  if (done && runErr) return Errorf("startup: %w", runErr);
  if (startCtx.Done()) return startCtx.Err();
  return Errorf("startup: %w", NewError("the connection supervisor ended before the engine ran"));
}

Error Client::Stop(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (!connect_) return ErrClientNotStarted;
  // connect_ is cleared before the wait, so Running and every engine call report not started even
  // when the wait times out.
  cancel_();
  connect_.reset();
  std::unique_lock rl(run_->mu);
  while (!run_->done && !ctx.Done()) run_->cv.wait_for(rl, std::chrono::milliseconds(50));
  // If ctx ends first, run_ and the thread are left in place for the next Start or the destructor
  // to wait on and join.
  if (!run_->done) return ctx.Err();  // the run ends on its own; Start waits for it
  rl.unlock();
  if (runThread_.joinable()) runThread_.join();
  run_.reset();
  return Error();
}

std::shared_ptr<internal::ConnectClient> Client::Connected() const {
  std::lock_guard lk(mu_);
  return connect_;
}

// Tells apart no started client from a client whose engine is not up yet.
Result<std::shared_ptr<internal::Engine>> Client::RunningEngine() const {
  auto cc = Connected();
  if (!cc) return ErrClientNotStarted;
  auto e = cc->GetEngine();
  if (!e) return ErrEngineNotStarted;
  return e;
}

Result<std::shared_ptr<internal::RouteManager>> Client::Routes() {
  auto running = RunningEngine();
  if (!running) return running.error();
  auto e = *running;
  auto rm = e->GetRouteManager();
  if (!rm) return ErrEngineNotStarted;
  return rm;
}

Result<std::vector<internal::ClientNetwork>> Client::Networks() {
  auto rm = Routes();
  if (!rm) return rm.error();
  return (*rm)->ClientNetworks();
}

Error Client::SelectNetworks(const std::vector<std::string>& ids, bool append) {
  auto rm = Routes();
  if (!rm) return rm.error();
  // Only a list holding exactly "all" selects every route; "all" together with other IDs is passed
  // on as an ordinary ID.
  if (ids.size() == 1 && ids.front() == "all") {
    (*rm)->SelectAllRoutes();
    return Error();
  }
  return (*rm)->SelectRoutes(ids, append);
}

Error Client::DeselectNetworks(const std::vector<std::string>& ids) {
  auto rm = Routes();
  if (!rm) return rm.error();
  if (ids.size() == 1 && ids.front() == "all") {
    (*rm)->DeselectAllRoutes();
    return Error();
  }
  return (*rm)->DeselectRoutes(ids);
}

bool Client::Running() const {
  std::lock_guard lk(mu_);
  return connect_ != nullptr;
}

Result<profilemanager::Config> Client::GetConfig() const {
  std::lock_guard lk(mu_);
  return config_;
}

peer::FullStatus Client::Status() {
  auto cc = Connected();
  if (cc) {
    // Runs the engine's health probes before the status is read; without an engine the recorder's
    // state is returned as it stands.
    if (auto e = cc->GetEngine()) e->RunHealthProbes(Background(), false);
  }
  return recorder_->GetFullStatus();
}

// addr, when not null, receives the engine's WireGuard address. The call fails when the engine has
// no network stack.
Result<iface::netstack::Net*> Client::Net(iface::Address* addr) {
  auto running = RunningEngine();
  if (!running) return running.error();
  auto e = *running;
  if (addr) *addr = e->GetWgAddr();
  auto net = e->GetNet();
  if (!net) return Errorf("get net: %w", net.error());
  return *net;
}

namespace {

// host:port to addresses: literals as they are, names through the mesh's
// DNS inside the stack first, then the host's resolver. want4/want6 pick
// the families a network name allows.
Result<std::vector<IPAddrPort>> ResolveForDial(const Context& ctx, iface::netstack::Net& net,
                                               const iface::Address& addr, const std::string& address, bool want4,
                                               bool want6) {
  // The port must be decimal and within 0..65535: "80" passes, while "http" or "70000" fail.
  std::string host, port;
  if (auto err = SplitHostPort(address, host, port)) return err;
  unsigned pn = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), pn);
  if (ec != std::errc() || end != port.data() + port.size() || pn > 65535) return Errorf("invalid port %q", port);
  const uint16_t p = uint16_t(pn);
  IPAddr dns;
  // The mesh DNS server is the last usable IP of the overlay network, or an empty address when
  // there is none.
  if (auto d = iface::netstack::LastUsableIP(addr.Network)) dns = *d;
  auto ips = iface::netstack::ResolveHost(ctx, net, dns, host);
  if (!ips) return ips.error();
  std::vector<IPAddrPort> out;
  for (const auto& ip : *ips) {
    // Addresses are unmapped before the family check. With want6 false, a name that resolves only
    // to IPv6 ends in "no suitable address found".
    const bool v4 = ip.Unmap().Is4();
    if ((v4 && want4) || (!v4 && want6)) out.emplace_back(ip.Unmap(), p);
  }
  if (out.empty()) return Errorf("no suitable address found");
  return out;
}

}  // namespace

Result<std::vector<IPAddr>> Client::LookupHost(const Context& ctx, const std::string& host) {
  // An IP literal is returned as it is, without needing a running engine.
  if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{*ip};
  auto running = RunningEngine();
  if (!running) return running.error();
  auto e = *running;
  if (auto net = e->GetNet()) {
    IPAddr dns;
    if (auto d = iface::netstack::LastUsableIP(e->GetWgAddr().Network)) dns = *d;
    return iface::netstack::ResolveHost(ctx, **net, dns, host);
  }
  // Tun mode: the mesh's DNS server listens on a host socket.
  auto server = e->DNSServiceAddr().value_or(IPAddrPort());
  return iface::netstack::ResolveHost(ctx, iface::netstack::DialKernelUDP, server, host);
}

Result<std::unique_ptr<iface::netstack::Conn>> Client::Dial(const Context& ctx, const std::string& network,
                                                            const std::string& address) {
  // "tcp" and "udp" allow both families, while the 4 and 6 suffixes allow one. UDP names pass this
  // check only to be sent to DialUDP.
  bool want4 = network == "tcp" || network == "tcp4" || network == "udp" || network == "udp4";
  bool want6 = network == "tcp" || network == "tcp6" || network == "udp" || network == "udp6";
  if (!want4 && !want6) return Errorf("dial %s %s: unsupported network", network, address);
  if (network.rfind("udp", 0) == 0) {
    return Errorf("dial %s %s: use DialUDP for datagrams", network, address);
  }
  iface::Address addr;
  auto net = Net(&addr);
  if (!net) return net.error();
  auto targets = ResolveForDial(ctx, **net, addr, address, want4, want6);
  if (!targets) return Errorf("dial %s %s: %w", network, address, targets.error());
  Error last;
  // Tries each address in resolver order and returns the first connection that succeeds. It stops
  // early once ctx ends and returns the last error.
  for (const auto& t : *targets) {
    auto c = (*net)->DialTCP(ctx, t);
    if (c) return c;
    last = c.error();
    if (ctx.Done()) break;
  }
  return last;
}

Result<std::unique_ptr<iface::netstack::UDPConn>> Client::DialUDP(const std::string& address) {
  iface::Address addr;
  auto net = Net(&addr);
  if (!net) return net.error();
  // Resolution has its own 10-second limit, allows both families and uses only the first address.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(10));
  auto targets = ResolveForDial(ctx, **net, addr, address, true, true);
  cancel();
  if (!targets) return Errorf("dial udp %s: %w", address, targets.error());
  return (*net)->DialUDP(targets->front());
}

std::unique_ptr<HTTPClient> Client::NewHTTPClient() {
  return std::make_unique<HTTPClient>(
      [this](const Context& ctx, const std::string& network, const std::string& address) {
        return Dial(ctx, network, address);
      });
}

namespace {

Result<IPAddrPort> OverlayBind(const iface::Address& addr, const std::string& address, const char* proto) {
  std::string host, port;
  if (auto err = SplitHostPort(address, host, port)) return Errorf("split host port: %w", err);
  auto ap = IPAddrPort::Parse(JoinHostPort(addr.IP.String(), port));
  if (!ap) return Errorf("resolve: %w", Errorf("%s address %s: %w", proto, address, ap.error()));
  return *ap;
}

}  // namespace

Result<std::unique_ptr<iface::netstack::Listener>> Client::ListenTCP(const std::string& address) {
  iface::Address addr;
  auto net = Net(&addr);
  if (!net) return net.error();
  auto ap = OverlayBind(addr, address, "tcp");
  if (!ap) return ap.error();
  return (*net)->ListenTCP(*ap);
}

Result<std::unique_ptr<iface::netstack::UDPConn>> Client::ListenUDP(const std::string& address) {
  iface::Address addr;
  auto net = Net(&addr);
  if (!net) return net.error();
  auto ap = OverlayBind(addr, address, "udp");
  if (!ap) return ap.error();
  return (*net)->ListenUDP(*ap);
}

Error Client::SetLogLevel(const std::string& level) {
  auto l = log::ParseLevel(level);
  if (!l) return Errorf("parse log level: %w", l.error());
  log::Default().SetLevel(*l);
  auto cc = Connected();
  // The new level goes to the process logger and, when connected, to the running supervisor.
  if (cc) cc->SetLogLevel(*l);
  return Error();
}

Error Client::SetPerformance(const embed::Performance& p) {
  // Only PreallocatedBuffersPerPool can change at runtime; it is set for the process and then on
  // the running engine, if any.
  if (p.MaxBatchSize) return NewError("MaxBatchSize is construction-only and cannot be changed at runtime");
  if (!p.PreallocatedBuffersPerPool) return Error();
  const uint32_t n = *p.PreallocatedBuffersPerPool;
  wg::SetProcessPerformance(wg::Performance{n, std::nullopt});
  auto cc = Connected();
  if (!cc) return Error();
  if (auto e = cc->GetEngine()) {
    // The log line appears only when the engine reports an interface name.
    if (auto name = e->SetPreallocatedBuffersPerPool(n)) {
      log::Infof("PreallocatedBuffersPerPool set to %d on interface %s", n, *name);
    }
  }
  return Error();
}

Result<std::shared_ptr<management::SyncResponse>> Client::GetLatestSyncResponse() {
  auto cc = Connected();
  if (!cc) return ErrClientNotStarted;
  auto r = cc->GetLatestSyncResponse();
  if (!r) return Errorf("get sync response: %w", r.error());
  return r;
}

std::optional<std::pair<std::string, std::string>> Client::IdentityForIP(const std::string& ip) const {
  // Returns the peer's public key and FQDN, or nullopt when no peer has that address.
  auto st = recorder_->PeerStateByIP(ip);
  if (!st) return std::nullopt;
  return std::make_pair(st->PubKey, st->FQDN);
}

namespace {

// An SSH public key in its wire form: an authorized-keys line ("type base64
// [comment]") is decoded, anything else is taken as the wire form already.
// A wire form begins with a length, so never with the printable key type of
// a line, and a line's blob names that same type first.
std::string SSHKeyBlob(std::string_view key) {
  const auto sp = key.find(' ');
  if (sp != std::string_view::npos && sp > 0) {
    const std::string_view type = key.substr(0, sp);
    // The key type must be non-empty printable ASCII without spaces.
    const bool printable = std::all_of(type.begin(), type.end(), [](char c) { return c > 0x20 && c < 0x7f; });
    std::string_view rest = key.substr(sp + 1);
    // The base64 token ends at the next space, CR or LF, so a trailing comment is dropped.
    rest = rest.substr(0, rest.find_first_of(" \r\n"));
    if (printable && !rest.empty()) {
      if (auto blob = Base64Decode(rest); blob && blob->size() >= 4 + type.size()) {
        // The blob must start with a big-endian 32-bit length equal to the type's length, followed
        // by the type itself: a type of 11 characters needs the bytes 0,0,0,11 and then those
        // characters. If anything fails, the input is returned unchanged.
        const uint32_t n = (uint32_t(uint8_t((*blob)[0])) << 24) | (uint32_t(uint8_t((*blob)[1])) << 16) |
                           (uint32_t(uint8_t((*blob)[2])) << 8) | uint32_t(uint8_t((*blob)[3]));
        if (n == type.size() && blob->compare(4, n, type) == 0) return *blob;
      }
    }
  }
  return std::string(key);
}

}  // namespace

Error Client::VerifySSHHostKey(const std::string& peerAddress, std::span<const uint8_t> key) const {
  std::string host = peerAddress, port;
  // Accepts host:port, [v6]:port, a bare IP or a bracketed IP; when splitting fails, the whole
  // address is used as the host.
  if (SplitHostPort(peerAddress, host, port)) host = peerAddress;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ip = IPAddr::Parse(host);
  if (!ip) return Errorf("invalid peer address %q", peerAddress);
  const std::string addr = ip->Unmap().String();
  auto st = recorder_->PeerStateByIP(addr);
  if (!st) return Errorf("no peer with address %s: %w", addr, peer::ErrPeerNotFound);
  if (st->SSHHostKey.empty()) return Errorf("no SSH host key known for peer %s", addr);
  // Both keys are brought to wire form first, so a stored authorized-keys line matches a presented
  // wire key. An empty presented key never matches.
  const std::string want =
      SSHKeyBlob(std::string_view(reinterpret_cast<const char*>(st->SSHHostKey.data()), st->SSHHostKey.size()));
  const std::string got = SSHKeyBlob(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  if (got.empty() || got != want) return Errorf("SSH host key mismatch for peer %s", addr);
  return Error();
}

void CaptureSession::Stop() {
  // A default session with no capture does nothing here and reports zero stats.
  if (c_) c_->Stop();
}

CaptureStats CaptureSession::Stats() const {
  if (!c_) return {};
  auto s = c_->Stats();
  return CaptureStats{s.Packets, s.Bytes, s.Dropped};
}

Context CaptureSession::Done() const {
  if (c_) return c_->Done();
  // A session that never ran has ended.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  return ctx;
}

Error CaptureSession::Err() const { return c_ ? c_->Err() : Error(); }

Result<CaptureSession> Client::StartCapture(CaptureOptions opts) {
  auto running = RunningEngine();
  if (!running) return running.error();
  auto e = *running;
  internal::CaptureOptions io;
  io.Output = std::move(opts.Writer);
  io.TextOutput = std::move(opts.TextWriter);
  io.Filter = std::move(opts.Filter);
  io.Verbose = opts.Verbose;
  io.ASCII = opts.ASCII;
  // The capture is created first and then handed to the engine. If the engine refuses it, the
  // capture is stopped before the error returns.
  auto c = internal::PacketCapture::New(std::move(io));
  if (!c) return Errorf("start capture: %w", c.error());
  if (auto err = e->StartCapture(*c)) {
    (*c)->Stop();
    return Errorf("start capture: %w", err);
  }
  return CaptureSession(*c);
}

Error Client::StopCapture() {
  auto running = RunningEngine();
  if (!running) return running.error();
  auto e = *running;
  // Stops the engine's capture through the engine, independent of any CaptureSession the caller
  // holds.
  if (auto err = e->StopCapture()) return Errorf("stop capture: %w", err);
  return Error();
}

// A session without a backing object reports an empty response, and Wait fails on it.
mgmt::ExposeResponse ExposeSession::Info() const { return s_ ? s_->Info() : mgmt::ExposeResponse{}; }

Error ExposeSession::Wait(const Context& ctx) {
  if (!s_) return NewError("expose session is not initialized");
  return s_->Wait(ctx);
}

Result<ExposeSession> Client::Expose(const Context& ctx, const mgmt::ExposeRequest& req) {
  auto running = RunningEngine();
  if (!running) return running.error();
  auto e = *running;
  // Exposing needs the engine's expose manager, which may be absent even while the engine runs.
  auto mgr = e->GetExposeManager();
  if (!mgr) return NewError("expose manager not available");
  auto s = mgr->Expose(ctx, req);
  if (!s) return Errorf("expose: %w", s.error());
  return ExposeSession(*s);
}

}  // namespace sl::embed
