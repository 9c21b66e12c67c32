/*
 * Builds and runs one WireGuard engine session. Engine::Start creates the interface, DNS server,
 * route manager, firewall, ACL, connection manager, peer machinery and network-map applier in a
 * fixed order, then launches the signal, management sync, job and monitor loops as tracked tasks.
 * The adapters in the anonymous namespace let the status recorder, firewall and DNS server reach
 * the interface through their own abstract types. Start, teardown and the handling of each signal
 * message and sync update are serialised by syncMsgMux. A loop that fails, or a detected change,
 * stores ErrResetConnection in the shared state and cancels the supervisor's client context so a
 * new engine gets built. Stop cancels the engine, tears it down under the mutex, then waits a
 * peer-count-based time for its tasks.
 */
#include "client/internal/engine.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "client/acl/manager.hpp"
#include "client/internal/connect.hpp"
#include "client/internal/context_state.hpp"
#include "client/internal/engine_lazy.hpp"
#include "client/internal/engine_peers.hpp"
#include "client/internal/iface_monitor.hpp"
#include "client/internal/lan_block.hpp"
#include "client/internal/peerrelay/bind_proxy.hpp"
#include "client/internal/peerrelay/relay_manager_adapter.hpp"
#include "client/internal/peerrelay/udp_proxy.hpp"
#include "client/internal/portforward/manager.hpp"
#include "client/internal/expose.hpp"
#include "client/internal/session_watcher.hpp"
#include "client/internal/state_cleanup.hpp"
#include "client/internal/netmap.hpp"
#include "client/internal/engine_routes.hpp"
#include "client/internal/tasks.hpp"
#include "net/net.hpp"
#include "client/status/status.hpp"
#include "statemanager/manager.hpp"
#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "dns/host/hostdns.hpp"
#include "dns/packet_tcp.hpp"
#include "dns/server.hpp"
#include "firewall/create.hpp"
#include "ice/ice_bind.hpp"
#include "ice/uri.hpp"
#include "client/internal/capture.hpp"
#include "client/internal/engine_relay.hpp"
#include "relay/probe.hpp"
#include "wireguard/bind.hpp"
#include "firewall/uspfilter/filter.hpp"
#include "iface/filtered_device.hpp"
#include "iface/wgiface.hpp"
#include "management/client/client.hpp"
#include "management/proto/management.pb.h"
#include "signal/client/client.hpp"
#include "wireguard/device.hpp"

namespace sl::internal {

namespace {

// The recorder reads interface statistics through this.
class IfaceStats final : public peer::WGIfaceStatus {
 public:
  // The pointer is not owned. Close detaches this adapter from the recorder when it closes the
  // interface.
  explicit IfaceStats(iface::WGIface* w) : w_(w) {}
  // Copies the interface's statistics field by field into the recorder's types. A peer without an
  // endpoint keeps the default Endpoint.
  Result<peer::WGDeviceStats> FullStats() override {
    auto st = w_->FullStats();
    if (!st) return st.error();
    peer::WGDeviceStats out;
    out.DeviceName = st->DeviceName;
    out.PublicKey = st->PublicKey;
    out.ListenPort = st->ListenPort;
    out.FWMark = st->FWMark;
    for (const auto& p : st->Peers) {
      peer::WGPeerStats ps;
      ps.PublicKey = p.PublicKey;
      if (p.Endpoint) ps.Endpoint = *p.Endpoint;
      ps.AllowedIPs = p.AllowedIPs;
      ps.TxBytes = p.TxBytes;
      ps.RxBytes = p.RxBytes;
      ps.LastHandshake = p.LastHandshake;
      out.Peers.push_back(std::move(ps));
    }
    return out;
  }

 private:
  iface::WGIface* w_;
};

// The interface as the firewall sees it.
class FirewallIface final : public firewall::IFaceMapper {
 public:
  explicit FirewallIface(iface::WGIface* w) : w_(w) {}
  std::string Name() const override { return w_->Name(); }
  firewall::WGAddress Address() const override {
    auto a = w_->GetAddress();
    firewall::WGAddress out;
    out.ip = a.IP;
    out.network = a.Network;
    // The IPv6 fields are filled only when the interface has an IPv6 address or network; otherwise
    // they keep their defaults.
    if (a.IPv6) out.ipv6 = *a.IPv6;
    if (a.IPv6Net) out.ipv6Net = *a.IPv6Net;
    return out;
  }
  bool IsUserspaceBind() const override { return w_->IsUserspaceBind(); }
  Error SetFilter(std::shared_ptr<firewall::PacketFilter> f) override { return w_->SetFilter(std::move(f)); }

 private:
  iface::WGIface* w_;
};

class FirewallAdapter final : public FirewallManager {
 public:
  FirewallAdapter(std::shared_ptr<firewall::Manager> m, statemanager::Manager* sm) : m_(std::move(m)), sm_(sm) {}
  // Only the userspace filter tracks local IPs. For any other firewall this returns false and
  // leaves the error argument untouched.
  bool UpdateLocalIPs(Error&) override {
    auto* usp = dynamic_cast<firewall::uspfilter::Manager*>(m_.get());
    if (!usp) return false;
    usp->UpdateLocalIPs();
    return true;
  }
  Error SetLegacyManagement(bool legacy) override { return m_->SetLegacyManagement(legacy); }
  void SetLogLevel(log::Level level) override { m_->SetLogLevel(level); }
  // Close runs at most once. Later or concurrent calls see closed_ under the mutex and return a
  // nil error without touching the manager.
  Error Close() override {
    std::lock_guard lk(mu_);
    if (closed_) return Error();
    closed_ = true;
    return m_->Close(sm_);
  }
  // Exposes the wrapped manager for the route manager, the ACL and the DNS redirection, which take
  // the firewall type rather than this interface.
  const std::shared_ptr<firewall::Manager>& Raw() const { return m_; }

 private:
  std::shared_ptr<firewall::Manager> m_;
  statemanager::Manager* sm_;
  std::mutex mu_;
  bool closed_ = false;
};

class ACLAdapter final : public ACLManager {
 public:
  // The default ACL manager is built on the same firewall manager the engine uses.
  explicit ACLAdapter(std::shared_ptr<firewall::Manager> fw) : acl_(std::move(fw)) {}
  void ApplyFiltering(const management::NetworkMap& nm, bool flag) override { acl_.ApplyFiltering(nm, flag); }

 private:
  acl::DefaultManager acl_;
};

// The packet filter's hooks as the DNS server registers them.
class DNSHooks final : public dns::PacketHooks {
 public:
  explicit DNSHooks(std::shared_ptr<firewall::PacketFilter> f) : f_(std::move(f)) {}
  void SetUDPPacketHook(const IPAddr& ip, uint16_t port, dns::PacketHookFn hook) override {
    f_->SetUDPPacketHook(ip, port, std::move(hook));
  }
  void SetTCPPacketHook(const IPAddr& ip, uint16_t port, dns::PacketHookFn hook) override {
    f_->SetTCPPacketHook(ip, port, std::move(hook));
  }

 private:
  std::shared_ptr<firewall::PacketFilter> f_;
};

// The interface as the DNS server sees it.
class DNSIface final : public dns::WGIface {
 public:
  explicit DNSIface(iface::WGIface* w) : w_(w) {}
  std::string Name() const override { return w_->Name(); }
  IPAddr Address() const override { return w_->GetAddress().IP; }
  Prefix Network() const override { return w_->GetAddress().Network; }
  bool IsUserspaceBind() const override { return w_->IsUserspaceBind(); }
  int MTU() const override { return w_->MTU(); }
  // Null when the interface has no packet filter; otherwise a fresh hooks adapter on each call.
  std::shared_ptr<dns::PacketHooks> GetFilter() const override {
    auto f = w_->GetFilter();
    if (!f) return nullptr;
    return std::make_shared<DNSHooks>(std::move(f));
  }
  // Only the userspace packet device can inject. In kernel mode this returns an error.
  Error InjectToHost(std::span<const uint8_t> packet) override {
    auto* dev = w_->GetDevice();
    if (!dev) return NewError("no userspace packet device");
    return dev->InjectToHost(packet);
  }
  // DNS over TCP in userspace and netstack mode: a packet-level responder
  // behind the filter's TCP hook, answering through the device.
  std::shared_ptr<dns::PacketTCPStack> NewTCPStack() override {
    // Null in kernel mode, where there is no userspace device to answer through.
    if (!w_->GetDevice()) return nullptr;
    // The closure captures the raw interface pointer and looks the device up on every send, so a
    // missing device yields an error rather than a call on a stale device pointer.
    iface::WGIface* w = w_;
    return dns::NewPacketTCPStack([w](std::span<const uint8_t> packet) -> Error {
      auto* dev = w->GetDevice();
      if (!dev) return NewError("no userspace packet device");
      return dev->InjectToHost(packet);
    });
  }

 private:
  iface::WGIface* w_;
};

class DNSServerAdapter final : public DNSServer {
 public:
  explicit DNSServerAdapter(std::shared_ptr<dns::DefaultServer> s) : s_(std::move(s)) {}
  Error Initialize() override { return s_->Initialize(); }
  Error UpdateDNSServer(uint64_t serial, const dns::Config& cfg) override { return s_->UpdateDNSServer(serial, cfg); }
  // The wrapped update reports no error, so this always returns nil.
  Error UpdateServerConfig(const dns::ServerDomains& d) override {
    s_->UpdateServerConfig(d);
    return Error();
  }
  void Stop() override { s_->Stop(); }
  // Redirections the server asks for (its TCP port 53 when it listens
  // elsewhere) go through the firewall's output DNAT.
  void SetFirewall(const std::shared_ptr<firewall::Manager>& fw) {
    // Held weakly: once the firewall manager is released, the callbacks return "firewall closed"
    // instead of keeping the manager alive.
    std::weak_ptr<firewall::Manager> w = fw;
    // rule(true) builds the add callback and rule(false) the remove callback. Both apply TCP
    // output DNAT for the given address from one port to the other.
    auto rule = [w](bool add) {
      return [w, add](const IPAddr& ip, uint16_t from, uint16_t to) -> Error {
        auto f = w.lock();
        if (!f) return NewError("firewall closed");
        const firewall::Protocol tcp(firewall::ProtocolTCP);
        return add ? f->AddOutputDNAT(ip, tcp, from, to) : f->RemoveOutputDNAT(ip, tcp, from, to);
      };
    };
    s_->SetFirewall(rule(true), rule(false));
  }

 private:
  std::shared_ptr<dns::DefaultServer> s_;
};

}  // namespace

// The shared bind's activity recorder as the configurer sees it. The bind
// is made by the interface after this, so it is looked up on each call.
class BindActivity final : public iface::ActivityRecorder {
 public:
  // Held weakly because the interface, which the engine owns, keeps this recorder. A strong
  // reference would keep the engine alive through its own interface.
  explicit BindActivity(std::weak_ptr<Engine::Impl> e) : e_(std::move(e)) {}
  void UpsertAddress(const std::string& peerKey, const IPAddrPort& addr) override {
    // Calls made before the bind exists, or after the engine is gone, are dropped silently.
    if (auto* r = Recorder()) r->UpsertAddress(peerKey, addr);
  }
  void Remove(const std::string& peerKey) override {
    if (auto* r = Recorder()) r->Remove(peerKey);
  }
  std::map<std::string, Time> GetLastActivities() override;

 private:
  ice::ActivityRecorder* Recorder();
  std::weak_ptr<Engine::Impl> e_;
};

// Holds everything one engine builds. Tasks and callbacks reach it through weak references from
// enable_shared_from_this, so one that fires after destruction does nothing.
struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  // The supervisor's context and its cancel. Cancelling it ends the whole connection attempt, not
  // only this engine.
  Context clientCtx;
  CancelFunc clientCancel;
  // The engine's own context, a child of clientCtx. It is cancelled by Stop, by the destructor and
  // by a failed Start.
  Context ctx;
  CancelFunc cancel;
  EngineConfig config;
  EngineServices svc;
  EngineComponents comps;

  // Guards start, teardown, and the handling of every signal message and sync update, so these
  // never interleave.
  std::mutex syncMsgMux;
  // Set by the first Start and never cleared, so an engine can be started only once, even after a
  // failed attempt.
  bool started = false;
  std::unique_ptr<iface::WGIface> wgInterface;
  std::shared_ptr<DNSServer> dnsServer;
  std::shared_ptr<dns::DefaultServer> realDNS;  // null when a test replaced the server
  std::shared_ptr<RouteManager> routeManager;
  std::shared_ptr<FirewallManager> firewall;
  std::shared_ptr<ACLManager> acl;
  std::shared_ptr<PeerStore> peerStore = std::make_shared<PeerStore>();
  std::shared_ptr<ConnMgr> connMgr;
  std::unique_ptr<NetworkMapApplier> applier;
  // Set by the bind factory when the interface creates its bind. It stays null when the interface
  // makes no ICE bind.
  ice::ICEBind* iceBind = nullptr;  // owned by the interface
  std::unique_ptr<PeerMachinery> peers;
  std::shared_ptr<portforward::Manager> portForwardManager;
  relay::StunTurnProbe prober;  // its cache outlives single probes
  // The remote peer count from the latest sync update. It sizes Stop's wait for tasks.
  size_t knownPeers = 0;
  std::unique_ptr<SessionWatcher> sessionWatcher;
  std::shared_ptr<ExposeManager> exposeManager;
  // Remembered so that a firewall created after SetLogLevel still gets the level.
  std::optional<log::Level> logLevel;  // for the firewall, once it exists
  std::shared_ptr<PacketCapture> capture;  // attached to the device
  CancelFunc stopNetworkMonitor;  // set while the network monitor runs

  // A mutex separate from syncMsgMux, so reading the persisted response never waits for update
  // handling.
  mutable std::mutex syncRespMux;
  bool persistSyncResponse = false;
  std::shared_ptr<management::SyncResponse> latestSync;

  TaskGroup tasks;     // shutdownWg
  TaskGroup jobTasks;  // jobExecutorWG

  const log::Entry& L() const {
    static const log::Entry e;
    return e;
  }

  // A panic in any task started through Go is logged and restarts the client.
  void OnTaskPanic(const std::string& task, const std::string& what) {
    log::Errorf("Panic occurred in %s: %v", task, what);
    TriggerClientRestart();
  }

  // The panic handler holds only a weak reference, so a task that panics after the engine is
  // destroyed does not revive it.
  void Go(const std::string& name, std::function<void()> f) {
    std::weak_ptr<Impl> weak = weak_from_this();
    tasks.Go(name, std::move(f), [weak](const std::string& n, const std::string& what) {
      if (auto self = weak.lock()) self->OnTaskPanic(n, what);
    });
  }

  // Marks the shared state and cancels the supervisor's attempt.
  void RequestReset() {
    // The error is stored before the cancel, so the state already carries ErrResetConnection by
    // the time the cancellation can be observed. This path does not touch the status text or
    // syncMsgMux.
    if (auto st = StateFrom(clientCtx)) st->Wrap(ErrResetConnection);
    clientCancel();
  }

  // Takes syncMsgMux, so it must not be called from code that already holds it. Code running under
  // the mutex uses RequestReset instead.
  void TriggerClientRestart() {
    std::lock_guard lk(syncMsgMux);
    // Once the engine's context is done, a late restart request from a task or monitor is ignored.
    if (ctx.Done()) return;
    log::Infof("restarting engine");
    if (auto st = StateFrom(clientCtx)) {
      // Set clears the stored error, so it must come before Wrap. In the reverse order the reset
      // error would be wiped.
      st->Set(kStatusConnecting);
      st->Wrap(ErrResetConnection);
    }
    log::Infof("cancelling client context, engine will be recreated");
    clientCancel();
  }

  Error StartLocked(const management::SkylaceConfig* sc, const std::string& managementURL);
  void StopLocked();
  void Close();
  void ReceiveSignalEvents();
  void ReceiveManagementEvents();
  void ReceiveJobEvents();
  void StartNetworkMonitor();
  void StartIfaceMonitor();
};

// Null until the bind factory has run, or once the engine is gone.
ice::ActivityRecorder* BindActivity::Recorder() {
  auto e = e_.lock();
  return e && e->iceBind ? &e->iceBind->GetActivityRecorder() : nullptr;
}

// For example, with a monotonic now of 1000 s and an activity at 995 s, the entry becomes the
// wall-clock now minus 5 s.
std::map<std::string, Time> BindActivity::GetLastActivities() {
  std::map<std::string, Time> out;
  auto* r = Recorder();
  if (!r) return out;
  // Monotonic instants to wall-clock ones, relative to now.
  const int64_t monoNow =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const Time wallNow = Time::Now();
  for (const auto& [k, mono] : r->GetLastActivities()) {
    // The recorder's instants must be steady_clock nanoseconds like monoNow, or the offset is
    // meaningless.
    out[k] = wallNow.Add(Duration(mono - monoNow));
  }
  return out;
}

Engine::Engine(Context clientCtx, CancelFunc clientCancel, EngineConfig config, EngineServices services,
               EngineComponents components)
    : impl_(std::make_shared<Impl>()) {
  Impl& d = *impl_;
  d.clientCtx = clientCtx;
  d.clientCancel = std::move(clientCancel);
  // Deriving the engine context from clientCtx means cancelling the supervisor also stops the
  // engine, while the engine can still be cancelled on its own.
  std::tie(d.ctx, d.cancel) = WithCancel(clientCtx);
  d.config = std::move(config);
  d.svc = std::move(services);
  d.comps = std::move(components);
  // A port-forward factory supplied in the components takes precedence over the default manager.
  d.portForwardManager =
      d.comps.NewPortForwardManager ? d.comps.NewPortForwardManager() : std::make_shared<portforward::Manager>();
  // Session expiry warnings at the first and last warning offsets are reported through the status
  // recorder.
  d.sessionWatcher = std::make_unique<SessionWatcher>(
      std::vector<Duration>{SessionWatcher::kFirstWarning, SessionWatcher::kLastWarning},
      RecorderSessionWarning(d.svc.StatusRecorder));
  log::Infof("I am: %s", d.config.WgPrivateKey.PublicKey().String());
}

Engine::~Engine() {
  // Destruction only cancels. The teardown itself happens in Stop or in a failed Start.
  if (impl_) impl_->cancel();
}

Error Engine::Start(const management::SkylaceConfig* sc, const std::string& managementURL) {
  Impl& d = *impl_;
  // The mutex is held for the whole start-up, so signal and sync handlers that arrive early wait
  // until every part exists.
  std::lock_guard lk(d.syncMsgMux);
  if (d.started) return NewError("engine already started");
  if (auto err = d.ctx.Err()) return Errorf("engine already stopped: %w", err);
  d.started = true;
  Error err = d.StartLocked(sc, managementURL);
  // On failure the context is cancelled before teardown, so tasks already started see it done, and
  // StopLocked undoes whichever parts were built.
  if (err) {
    d.cancel();
    d.StopLocked();
  }
  return err;
}

// The parts are built in dependency order: interface object, state cleanup, DNS, routes, interface
// creation, firewall, interface up, ACL, DNS init, connection manager, peer machinery, applier,
// then the loops. The first error returns at once, leaving cleanup to Start.
Error Engine::Impl::StartLocked(const management::SkylaceConfig* sc, const std::string& managementURL) {
  if (auto err = iface::ValidateMTU(config.MTU)) return Errorf("invalid MTU configuration: %w", err);
  if (svc.MgmClient) {
    // The expose manager exists only when there is a management client. A non-positive test
    // interval falls back to kExposeRenewInterval.
    exposeManager = std::make_shared<ExposeManager>(
        svc.MgmClient, ctx, comps.ExposeRenewInterval > Duration(0) ? comps.ExposeRenewInterval : kExposeRenewInterval);
  }

  iface::WGIFaceOpts opts;
  opts.IFaceName = config.WgIfaceName;
  opts.address = config.WgAddr;
  opts.WGPort = config.WgPort;
  opts.WGPrivKey = config.WgPrivateKey.String();
  opts.MTU = config.MTU;
  opts.DisableDNS = config.DisableDNS;
  // The control-plane mark is set only with advanced routing; otherwise it is zero.
  opts.ControlPlaneMark = net::AdvancedRouting() ? net::ControlPlaneMark() : 0;
  {
    // ICE shares the WireGuard port: the userspace bind hides STUN from
    // WireGuard and hands it to the ICE multiplexer.
    std::vector<Prefix> overlay{config.WgAddr.Network};
    if (config.WgAddr.IPv6Net) overlay.push_back(*config.WgAddr.IPv6Net);
    // A test seam, when present, supplies the host candidate addresses instead of enumerating the
    // interfaces.
    auto hostIPs = comps.HostCandidateIPs ? comps.HostCandidateIPs()
                                          : HostCandidateIPs(config.IFaceBlackList, config.DisableIPv6Discovery);
    uint16_t mtu = config.MTU;
    std::weak_ptr<Impl> weak = weak_from_this();
    opts.Activity = std::make_shared<BindActivity>(weak);
    opts.ICEHostIPs = hostIPs;
    // The interface calls the factory after New. The factory records the bind in iceBind through
    // the weak reference, while ownership of the bind stays with the interface.
    opts.BindFactory = [weak, overlay, hostIPs, mtu]() -> std::unique_ptr<wg::Bind> {
      auto b = std::make_unique<ice::ICEBind>(wg::NewStdBind(), overlay, hostIPs, mtu);
      if (auto self = weak.lock()) self->iceBind = b.get();
      return b;
    };
  }
  auto w = iface::WGIface::New(opts);
  if (!w) {
    log::Errorf("failed creating wireguard interface instance %s: [%s]", config.WgIfaceName, w.error());
    return Errorf("new wg interface: %w", w.error());
  }
  wgInterface = std::move(*w);
  // Without a status recorder, no statistics adapter is installed.
  if (svc.StatusRecorder) svc.StatusRecorder->SetWgIface(std::make_shared<IfaceStats>(wgInterface.get()));

  if (config.RosenpassEnabled) {
    log::Infof("rosenpass is enabled");
    log::Infof(config.RosenpassPermissive ? "running rosenpass in permissive mode" : "running rosenpass in strict mode");
    log::Warnf("post-quantum pre-shared keys are not part of this build; running without them");
  }

  // Undo what a run that was killed left behind before anything below
  // registers and writes its own records.
  if (svc.StateManager) {
    CleanupPreviousRun(*svc.StateManager, comps.RegisterStates);
    svc.StateManager->Start(ctx);
  }

  if (comps.NewDNSServer) {
    dnsServer = comps.NewDNSServer();
    // A factory that returns null is a start-up error.
    if (!dnsServer) return Errorf("create dns server: %w", NewError("no DNS server"));
  } else {
    // Only the default server sets realDNS, so with a test server the DNS-only wiring below is
    // skipped: route sources, the peer activator and the port redirection.
    dns::ServerOptions so;
    so.iface = std::make_shared<DNSIface>(wgInterface.get());
    so.customAddress = config.CustomDNSAddress;
    so.statusRecorder = svc.StatusRecorder;
    so.disableSys = config.DisableDNS;
    if (svc.StateManager) so.stateManager = *svc.StateManager;
    so.hostManagerFactory = dns::host::Factory();
    so.registerShutdownState = dns::host::RegisterShutdownState;
    auto srv = dns::DefaultServer::NewDefaultServer(ctx, std::move(so));
    if (!srv) return Errorf("create dns server: %w", srv.error());
    // A failure to pre-resolve the management domain is only a warning.
    if (!managementURL.empty()) {
      if (auto err = (*srv)->PopulateManagementDomain(managementURL)) {
        log::Warnf("failed to populate DNS cache: %v", err);
      }
    }
    // With no login config, the server keeps its default domains.
    if (sc) (*srv)->UpdateServerConfig(ServerDomainsOf(*sc));
    realDNS = *srv;
    dnsServer = std::make_shared<DNSServerAdapter>(*srv);
  }

  if (comps.NewRouteManager) {
    routeManager = comps.NewRouteManager();
  } else {
    routeManager = NewEngineRouteManager(EngineRouteDeps{ctx, &config, wgInterface.get(), svc.StatusRecorder,
                                                         svc.RelayMgr, svc.StateManager, realDNS, peerStore});
  }
  // A failed route manager init is logged but not fatal; start-up continues.
  if (auto err = routeManager->Init()) log::Errorf("Failed to initialize route manager: %s", err);
  if (realDNS) SetDNSRouteSources(*realDNS, routeManager);

  // The interface is created only after DNS and routes are set up, and before the firewall is
  // built on it.
  if (auto err = wgInterface->Create()) {
    log::Errorf("failed creating tunnel interface %s: [%s]", config.WgIfaceName, err);
    return Errorf("create wg interface: %w", err);
  }
  // Only a userspace device exists here. A panic inside it restarts the client through a weak
  // reference.
  if (auto* fd = wgInterface->GetDevice()) {
    std::weak_ptr<Impl> weak = weak_from_this();
    fd->SetPanicHandler(std::make_shared<iface::FilteredDevice::PanicHandler>([weak] {
      if (auto self = weak.lock()) self->TriggerClientRestart();
    }));
  }

  if (config.DisableFirewall) {
    log::Infof("firewall is disabled");
  } else if (comps.NewFirewall) {
    firewall = comps.NewFirewall();
    // A test factory that returns null is refused, just like a nil default manager below.
    if (!firewall) return NewError("create firewall manager: received nil manager");
  } else {
    firewall::NewFirewallOptions fo;
    fo.iface = std::make_shared<FirewallIface>(wgInterface.get());
    fo.stateManager = svc.StateManager.get();
    fo.disableServerRoutes = config.DisableServerRoutes;
    // A routing peer on a system interface: the host forwards what it serves.
    fo.hostForwarding = !config.DisableServerRoutes;
    fo.mtu = config.MTU;
    auto fw = firewall::NewFirewall(fo);
    if (!fw) return Errorf("create firewall manager: %w", fw.error());
    if (!*fw) return NewError("create firewall manager: received nil manager");
    firewall = std::make_shared<FirewallAdapter>(*fw, svc.StateManager.get());
    // LAN blocking is applied only when inbound traffic is not blocked. Errors from listing
    // networks and from blocking are gathered into one warning and are not fatal.
    if (config.BlockLANAccess && !config.BlockInbound) {
      Error errs;
      auto nets = LocalNetworks(errs);
      BlockLanAccess(**fw, nets, errs);
      if (errs) log::Warnf("encountered errors blocking IPs to block LAN access: %v", errs);
    }
  }

  // Applies a level that was set before the firewall existed.
  if (firewall && logLevel) firewall->SetLogLevel(*logLevel);
  // Only the real firewall reaches the route manager. With no firewall it is told nil; a test
  // firewall of another type leaves it untouched.
  if (auto* real = dynamic_cast<FirewallAdapter*>(firewall.get())) {
    if (auto err = routeManager->SetFirewall(real->Raw())) return Errorf("set firewall: %w", err);
  } else if (!firewall) {
    (void)routeManager->SetFirewall(nullptr);
  }
  // The DNS port redirection needs both the real firewall and the default DNS server.
  if (auto* fw = dynamic_cast<FirewallAdapter*>(firewall.get())) {
    if (auto* ds = dynamic_cast<DNSServerAdapter*>(dnsServer.get())) ds->SetFirewall(fw->Raw());
  }

  if (auto err = wgInterface->Up()) {
    log::Errorf("failed to pull up wgInterface [%s]: %s", wgInterface->Name(), err);
    return Errorf("up wg interface: %w", err);
  }

  // Port forwarding runs as a tracked task on the WireGuard port and ends with the engine's
  // context.
  if (portForwardManager) {
    auto pf = portForwardManager;
    Context c = ctx;
    const uint16_t port = uint16_t(config.WgPort);
    Go("port forwarding manager", [pf, c, port] { pf->Start(c, port); });
  }

  // There is no ACL manager when the firewall is disabled or inbound traffic is blocked. There is
  // also none when a test firewall comes without a test ACL factory.
  if (firewall && !config.BlockInbound) {
    if (comps.NewACLManager) {
      acl = comps.NewACLManager(firewall);
    } else if (auto* real = dynamic_cast<FirewallAdapter*>(firewall.get())) {
      acl = std::make_shared<ACLAdapter>(real->Raw());
    }
  }

  if (auto err = dnsServer->Initialize()) return Errorf("initialize dns server: %w", err);

  LazyConnManagerFactory lazyFactory = comps.NewLazyConnManager;
  if (!lazyFactory) {
    // The default lazy factory gets iceBind as the factory left it, which may be null.
    lazyFactory = NewEngineLazyConnManagerFactory({ctx, wgInterface.get(), iceBind, peerStore, routeManager});
  }
  connMgr = std::make_shared<ConnMgr>(peerStore, svc.StatusRecorder, ResolveLazyForce(config.LazyConnection),
                                      std::move(lazyFactory));
  connMgr->Start(ctx);
  // A query for names of idle peers wakes them before it is answered.
  if (realDNS) realDNS->SetPeerActivator(NewDNSPeerActivator(connMgr, svc.StatusRecorder));

  // With a test peer factory no peer machinery is built, so STUN/TURN updates and relay proxies
  // are skipped.
  PeerConnFactory peerFactory = comps.NewPeerConn;
  if (!peerFactory) {
    PeerMachineryDeps pd;
    pd.config = config;
    pd.wgInterface = wgInterface.get();
    pd.iceBind = iceBind;
    // The interface's UDP mux is used only when there is no ICE bind.
    if (!iceBind) pd.udpMux = wgInterface->GetUDPMux();
    pd.signalClient = svc.SignalClient;
    pd.statusRecorder = svc.StatusRecorder;
    pd.portForwardManager = portForwardManager;
    // The relay manager is passed on only when it is the engine's own relay type.
    if (auto* er = dynamic_cast<EngineRelayManager*>(svc.RelayMgr.get())) {
      pd.relayManager = std::make_shared<peer::RelayManagerAdapter>(er->manager());
    }
    // Relayed paths enter WireGuard through the shared bind; the proxies are
    // closed with their connections, before the interface drops the bind.
    // Kernel WireGuard reaches them through loopback UDP proxies instead.
    if (iceBind) {
      pd.proxyFactory = peer::NewBindProxyFactory(iceBind, config.MTU);
    } else if (!wgInterface->IsUserspaceBind()) {
      pd.proxyFactory = peer::NewUDPProxyFactory(uint16_t(config.WgPort), config.MTU);
    }
    // The route manager is held weakly, so the peer machinery's callback does not keep it alive
    // after the engine drops it.
    std::weak_ptr<RouteManager> weakRM = routeManager;
    pd.onPeerConnected = [weakRM](const std::string& key) {
      if (auto rm = weakRM.lock()) {
        if (auto err = rm->ReconcilePeerAllowedIPs(key)) log::Warnf("reconcile allowed IPs of %s: %v", key, err);
      }
    };
    auto pm = PeerMachinery::Build(std::move(pd));
    if (!pm) return Errorf("create peer connections: %w", pm.error());
    peers = std::move(*pm);
    peerFactory = peers->Factory();
    // The initial STUN and TURN servers come from the login config. STUN entries carry no
    // credentials.
    if (sc) {
      std::vector<IceServer> servers;
      for (const auto& st : sc->stuns()) servers.push_back({st.uri(), "", ""});
      for (const auto& t : sc->turns()) servers.push_back({t.hostconfig().uri(), t.user(), t.password()});
      peers->UpdateStunTurn(servers);
    }
  }

  NetworkMapDeps nd;
  nd.ctx = ctx;
  nd.statusRecorder = svc.StatusRecorder;
  nd.ifaceAddress = wgInterface->GetAddress();
  nd.kernelInterface = !wgInterface->IsUserspaceBind();
  nd.wgPort = config.WgPort;
  nd.localPubKey = config.WgPrivateKey.PublicKey().String();
  nd.preSharedKey = config.PreSharedKey;
  nd.disableIPv6 = config.DisableIPv6;
  nd.dnsServer = dnsServer;
  nd.routeManager = routeManager;
  nd.firewall = firewall;
  nd.acl = acl;
  nd.relayManager = svc.RelayMgr;
  nd.connMgr = connMgr;
  nd.newPeerConn = peerFactory;
  std::weak_ptr<Impl> weakSelf = weak_from_this();
  // The applier runs under syncMsgMux, so its reset must use RequestReset. TriggerClientRestart
  // would try to lock the same non-recursive mutex and deadlock.
  nd.restartClient = [weakSelf] {
    if (auto self = weakSelf.lock()) self->RequestReset();
  };
  // Updates both the recorder and the engine's own expiry warnings.
  nd.sessionExpiresAt = [rec = svc.StatusRecorder, weakSelf](Time t) {
    if (rec) rec->SetSessionExpiresAt(t);
    if (auto self = weakSelf.lock()) self->sessionWatcher->SetExpiresAt(t);
  };
  // The login's expiry, until an update brings another.
  if (svc.StatusRecorder) sessionWatcher->SetExpiresAt(svc.StatusRecorder->GetSessionExpiresAt());
  // Gathers system information with a 15-second limit plus the posture-check results. Without a
  // management client it does nothing and returns nil.
  nd.syncMeta = [weakSelf](const std::vector<std::vector<std::string>>& checks) -> Error {
    auto self = weakSelf.lock();
    if (!self || !self->svc.MgmClient) return Error();
    mgmt::SystemInfo info;
    if (self->config.ProfileConfig) {
      auto [ictx, icancel] = WithTimeout(self->ctx, std::chrono::seconds(15));
      info = GetSystemInfo(ictx, *self->config.ProfileConfig);
      icancel();
    }
    std::vector<std::string> paths;
    // Flattens the check groups, so {{a, b}, {c}} become the paths a, b, c.
    for (const auto& c : checks) paths.insert(paths.end(), c.begin(), c.end());
    info.files = CheckFileAndProcess(paths);
    return self->svc.MgmClient->SyncMeta(info);
  };
  // A copy is stored only while persistence is on, and each update replaces the previous one.
  nd.persist = [weakSelf](const management::SyncResponse& u) {
    auto self = weakSelf.lock();
    if (!self) return;
    std::lock_guard rl(self->syncRespMux);
    if (!self->persistSyncResponse) return;
    self->latestSync = std::make_shared<management::SyncResponse>(u);
    log::Debugf("sync response persisted with serial %d", u.networkmap().serial());
  };
  nd.parseCandidate = comps.ParseCandidate ? comps.ParseCandidate : ParseRemoteCandidate;
  nd.parseIceURI = comps.ParseIceURI ? comps.ParseIceURI : ParseIceServerURI;
  // STUN/TURN changes reach the peer machinery only when it was built here.
  if (peers) {
    PeerMachinery* pm = peers.get();
    nd.stunTurnChanged = [pm](const std::vector<IceServer>& servers) { pm->UpdateStunTurn(servers); };
  }
  applier = std::make_unique<NetworkMapApplier>(std::move(nd));

  // The signal receive loop, and wait until its stream is connected.
  if (svc.SignalClient) {
    std::weak_ptr<Impl> weak = weak_from_this();
    Go("signal receive loop", [weak] {
      if (auto self = weak.lock()) self->ReceiveSignalEvents();
    });
    // Start-up fails if the stream has not connected before the engine's context ends. The error
    // is the context's own, or a closed-stream error.
    if (!svc.SignalClient->WaitStreamConnected(ctx)) {
      return Errorf("wait for signal stream: %w", ctx.Err() ? ctx.Err() : NewError("signal stream closed"));
    }
  }

  std::weak_ptr<Impl> weak = weak_from_this();
  if (svc.MgmClient) {
    // Sync runs in tasks, which Stop waits on with a limit. The job loop runs in jobTasks, which
    // StopLocked waits on without one.
    Go("management sync loop", [weak] {
      if (auto self = weak.lock()) self->ReceiveManagementEvents();
    });
    jobTasks.Go("management job loop", [weak] {
      if (auto self = weak.lock()) self->ReceiveJobEvents();
    });
  }
  StartNetworkMonitor();
  StartIfaceMonitor();
  return Error();
}

void Engine::Impl::ReceiveSignalEvents() {
  // Measures how long the message waited for syncMsgMux and passes that to the applier. A null
  // applier drops the message.
  auto handler = [this](const signal::Message& msg) -> Error {
    auto waitStart = std::chrono::steady_clock::now();
    std::lock_guard lk(syncMsgMux);
    auto waited = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - waitStart);
    if (!applier) return Error();
    return applier->HandleSignalMessage(msg, waited);
  };
  // Receive blocks until the stream ends. An error while the engine still runs asks the supervisor
  // for a reset; an error after cancellation is expected.
  Error err = svc.SignalClient->Receive(ctx, handler);
  if (err && !ctx.Done()) {
    log::Errorf("signal stream gave up: %v", err);
    RequestReset();
  }
}

void Engine::Impl::ReceiveManagementEvents() {
  log::Infof("connecting to Management Service updates stream");
  mgmt::SystemInfo info;  // the supervisor fills the full record for logins
  info.hostname = "";
  Error err = svc.MgmClient->Sync(ctx, info, [this](const management::SyncResponse& update) -> Error {
    std::lock_guard lk(syncMsgMux);
    // Updates that arrive after cancellation are ignored, not applied to a tearing-down engine.
    if (ctx.Done()) return Error();
    // Counts the remote peers from the network map when it is present, else from the top-level
    // list.
    knownPeers = static_cast<size_t>(update.has_networkmap() ? update.networkmap().remotepeers_size()
                                                              : update.remotepeers_size());
    return applier ? applier->HandleSync(update) : Error();
  });
  if (err) {
    if (!ctx.Done()) {
      log::Errorf("management sync stream gave up: %v", err);
      RequestReset();
    }
    return;
  }
  log::Debugf("stopped receiving updates from Management Service");
}

void Engine::Impl::ReceiveJobEvents() {
  log::Infof("connecting to Management Service jobs stream");
  const bool allowed = config.RemoteJobsAllowed;
  // Every job is answered with a failed status. The reason tells whether remote jobs are disabled
  // here or the job is not available.
  Error err = svc.MgmClient->Job(ctx, [allowed](const management::JobRequest& req) {
    auto resp = std::make_shared<management::JobResponse>();
    resp->set_id(req.id());
    resp->set_status(management::failed);
    if (!allowed) {
      log::Warnf("refusing remote job: remote jobs are not enabled on this peer (enable with --allow-remote-jobs)");
      resp->set_reason("remote jobs are not enabled on this peer");
    } else {
      // Debug bundles are not part of this build.
      resp->set_reason("not implemented");
    }
    return resp;
  });
  if (err) {
    if (!ctx.Done()) {
      log::Errorf("management job stream gave up: %v", err);
      RequestReset();
    }
    return;
  }
  log::Infof("stopped receiving jobs from Management Service");
}

void Engine::Impl::StartNetworkMonitor() {
  // The monitor is not started when the config disables it or in netstack mode.
  if (!config.NetworkMonitor || env::ExactTrue("SL_USE_NETSTACK_MODE")) {
    log::Infof("Network monitor is disabled, not starting");
    return;
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  // Its own child context lets StopLocked stop the monitor independently of the engine's context.
  auto [c, stop] = WithCancel(ctx);
  stopNetworkMonitor = stop;
  Go("network monitor", [weak, c = c] {
    // Waits for a single change. A change restarts the client, and so the engine, so the monitor
    // never needs to loop.
    Error err = WaitForNetworkChange(c);
    auto self = weak.lock();
    if (!self) return;
    if (c.Done()) {
      log::Infof("network monitor stopped");
    } else if (err) {
      log::Errorf("network monitor error: %v", err);
    } else {
      log::Infof("Network monitor: detected network change, triggering client restart");
      self->TriggerClientRestart();
    }
  });
}

void Engine::Impl::StartIfaceMonitor() {
  if (env::ExactTrue("SL_USE_NETSTACK_MODE")) {
    log::Debugf("Interface monitor: skipped in netstack mode");
    return;
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  Context c = ctx;
  std::string name = wgInterface->Name();
  Go("interface monitor", [weak, c, name] {
    bool restart = false;
    // A single watch. A restart verdict restarts the client; an error alone is only logged.
    Error err = WatchInterface(c, name, restart);
    auto self = weak.lock();
    if (!self) return;
    if (restart) {
      log::Infof("WireGuard interface monitor: %s, restarting engine", err);
      self->TriggerClientRestart();
    } else if (err) {
      log::Warnf("WireGuard interface monitor: %s", err);
    }
  });
}

// Runs with syncMsgMux held, called from Stop and from a failed Start, both of which cancel ctx
// first. Connections and monitors go first, then recorder states, peers, routes and DNS, then the
// job loop. After that the interface and firewall close, and finally the state is stopped and
// persisted.
void Engine::Impl::StopLocked() {
  if (connMgr) connMgr->Close();
  if (stopNetworkMonitor) {
    stopNetworkMonitor();
    stopNetworkMonitor = nullptr;
    log::Infof("Network monitor: stopped");
  }
  // The signal/relay watcher goes with what all peer connections share.
  if (peers) peers->Close();
  sessionWatcher->Close();
  log::Infof("cleaning up status recorder states");
  if (svc.StatusRecorder) {
    svc.StatusRecorder->ReplaceOfflinePeers({});
    svc.StatusRecorder->UpdateDNSStates({});
    svc.StatusRecorder->UpdateRelayStates({});
  }
  // Peers are removed before the applier closes and before routes and DNS stop.
  if (applier) applier->RemoveAllPeers();
  if (applier) applier->Close();
  if (routeManager) routeManager->Stop();
  if (dnsServer) dnsServer->Stop();
  // Waits without a limit. This ends only because the caller has already cancelled ctx, which the
  // job stream watches.
  jobTasks.Wait(Duration::max());
  Close();
  if (svc.StateManager) {
    // Background contexts are used because the engine's context is already cancelled; deriving
    // from it would end these steps at once.
    auto [sctx, scancel] = WithTimeout(Background(), std::chrono::seconds(3));
    if (auto err = svc.StateManager->Stop(sctx)) log::Errorf("failed to stop state manager: %v", err);
    scancel();
    auto [pctx, pcancel] = WithTimeout(Background(), std::chrono::seconds(3));
    if (auto err = svc.StateManager->PersistState(pctx)) log::Errorf("failed to persist state: %v", err);
    pcancel();
  }
}

void Engine::Impl::Close() {
  // The capture is detached from the device before it is stopped, so the device stops feeding it
  // first.
  if (capture) {
    if (auto* fd = wgInterface ? wgInterface->GetDevice() : nullptr) fd->SetCapture(nullptr);
    capture->Stop();
    capture.reset();
  }
  if (wgInterface) {
    log::Debugf("removing Skylace interface %s", wgInterface->Name());
    if (auto err = wgInterface->Close()) log::Errorf("failed closing Skylace interface %s %v", wgInterface->Name(), err);
    if (svc.StatusRecorder) svc.StatusRecorder->SetWgIface(nullptr);
  }
  if (firewall) {
    if (auto err = firewall->Close()) log::Errorf("failed to reset firewall: %s", err);
  }
  if (portForwardManager) {
    // Port forwarding gets up to 5 seconds to stop gracefully; a failure is only a warning.
    auto [sctx, scancel] = WithTimeout(Background(), std::chrono::seconds(5));
    if (auto err = portForwardManager->GracefullyStop(sctx))
      log::Warnf("failed to gracefully stop port forwarding manager: %s", err);
    scancel();
  }
  std::lock_guard rl(syncRespMux);
  // Drops the persisted response, so a stopped engine reports none.
  latestSync.reset();
}

uint64_t Engine::NetworkSerial() const {
  std::lock_guard lk(impl_->syncMsgMux);
  // Returns 0 before the applier exists.
  return impl_->applier ? impl_->applier->NetworkSerial() : 0;
}

std::shared_ptr<PeerStore> Engine::GetPeerStore() const { return impl_->peerStore; }

std::shared_ptr<RouteManager> Engine::GetRouteManager() const {
  std::lock_guard lk(impl_->syncMsgMux);
  return impl_->routeManager;
}

// The limit is 10 s plus 100 ms per peer, capped at 30 s. For example, 50 peers give 15 s, and 250
// peers would give 35 s but are capped at 30 s.
Duration Engine::StopWaitLimit(size_t peers) {
  Duration limit = std::chrono::seconds(10) + std::chrono::milliseconds(100) * static_cast<int64_t>(peers);
  return std::min<Duration>(limit, std::chrono::seconds(30));
}

void Engine::Stop() {
  Impl& d = *impl_;
  // Cancels first so every loop starts to end. Tasks are awaited only after the mutex is released,
  // because their handlers need it to finish.
  d.cancel();
  size_t peers;
  {
    std::lock_guard lk(d.syncMsgMux);
    d.StopLocked();
    peers = d.knownPeers;
  }
  Duration limit = StopWaitLimit(peers);
  log::Debugf("waiting for engine tasks to stop, at most %v", limit);
  // Tasks still running after the limit are left behind with a warning, and Stop returns anyway.
  if (!d.tasks.Wait(limit)) {
    log::Warnf("engine tasks did not stop within %v; some tasks may still be running", limit);
  }
  log::Infof("stopped Skylace Engine");
}

void Engine::TriggerClientRestart() { impl_->TriggerClientRestart(); }

// Healthy only when signal, management and every relay probe pass. A missing client counts as
// healthy.
bool Engine::RunHealthProbes(const Context& ctx, bool waitForResult) {
  Impl& d = *impl_;
  bool signalOK = true, mgmtOK = true;
  std::vector<ice::URI> stuns, turns;
  std::shared_ptr<signal::Client> signalClient;
  std::shared_ptr<mgmt::Client> mgmClient;
  {
    std::lock_guard lk(d.syncMsgMux);
    signalClient = d.svc.SignalClient;
    mgmClient = d.svc.MgmClient;
  }
  // The clients answer outside the engine's mutex: the management one makes
  // a call to the server, and every status query runs these probes, so the
  // signal messages and sync updates that need the mutex would wait for that
  // round trip (with a frequent status reader, for most of the time).
  if (signalClient) signalOK = signalClient->IsHealthy();
  log::Debugf("signal health check: healthy=%t", signalOK);
  if (mgmClient) mgmtOK = mgmClient->IsHealthy();
  log::Debugf("management health check: healthy=%t", mgmtOK);
  {
    std::lock_guard lk(d.syncMsgMux);
    if (d.applier) {
      for (const auto& srv : d.applier->StunTurn()) {
        auto u = ice::ParseURI(srv.URI);
        // Server URIs that fail to parse are skipped and do not count against relay health.
        if (!u) continue;
        u->username = srv.Username;
        u->password = srv.Password;
        (u->IsTURN() ? turns : stuns).push_back(*u);
      }
    }
    if (d.svc.StatusRecorder && d.wgInterface) {
      if (auto err = d.svc.StatusRecorder->RefreshWireGuardStats()) log::Debugf("refresh wireguard stats: %v", err);
    }
  }
  // The probe ends with the caller's context or the engine's.
  auto [pctx, pcancel] = WithCancel(ctx);
  // The engine's context cancels the probe through this registration, which is removed once
  // probing returns.
  auto stopWithEngine = d.ctx.OnDone(pcancel);
  // waitForResult chooses which of the prober's two calls runs.
  auto results = waitForResult ? d.prober.ProbeAllWaitResult(pctx, stuns, turns) : d.prober.ProbeAll(pctx, stuns, turns);
  stopWithEngine.Stop();
  pcancel();
  bool relayOK = true;
  std::vector<peer::ProbeResult> states;
  for (const auto& r : results) {
    relayOK = relayOK && !r.Err;
    states.push_back(peer::ProbeResult{r.URI, r.Err, r.Addr, ""});
  }
  if (d.svc.StatusRecorder) d.svc.StatusRecorder->UpdateRelayStates(states);
  log::Debugf("relay health check: healthy=%t", relayOK);
  bool healthy = signalOK && mgmtOK && relayOK;
  log::Debugf("all health checks completed: healthy=%t", healthy);
  return healthy;
}

iface::Address Engine::GetWgAddr() const {
  // Falls back to the configured address before the interface exists.
  if (impl_->wgInterface) return impl_->wgInterface->GetAddress();
  return impl_->config.WgAddr;
}

Result<iface::netstack::Net*> Engine::GetNet() const {
  if (!impl_->wgInterface) return NewError("wireguard interface not initialized");
  auto* net = impl_->wgInterface->GetNet();
  if (!net) return NewError("failed to get netstack");
  return net;
}

std::optional<IPAddrPort> Engine::DNSServiceAddr() const {
  std::shared_ptr<dns::DefaultServer> dns;
  bool netstack;
  {
    std::lock_guard lk(impl_->syncMsgMux);
    dns = impl_->realDNS;
    netstack = impl_->wgInterface && impl_->wgInterface->GetNet();
  }
  // No address in netstack mode or without the default DNS server. There is also none when the
  // server reports an invalid address or port zero.
  if (!dns || netstack) return std::nullopt;
  auto a = dns->ServiceAddr();
  if (!a.IsValid() || a.Port() == 0) return std::nullopt;
  return a;
}

Result<std::shared_ptr<management::SyncResponse>> Engine::GetLatestSyncResponse() const {
  std::lock_guard lk(impl_->syncRespMux);
  // An error when persistence is off, no update has arrived yet, or the engine has closed.
  if (!impl_->latestSync) return NewError("sync response is not available");
  return impl_->latestSync;
}

std::shared_ptr<ExposeManager> Engine::GetExposeManager() const {
  std::lock_guard lk(impl_->syncMsgMux);
  return impl_->exposeManager;
}

void Engine::SetLogLevel(log::Level level) {
  std::shared_ptr<FirewallManager> fw;
  {
    std::lock_guard lk(impl_->syncMsgMux);
    impl_->logLevel = level;
    fw = impl_->firewall;
  }
  if (fw) fw->SetLogLevel(level);
}

std::optional<std::string> Engine::SetPreallocatedBuffersPerPool(uint32_t n) {
  // Under the mutex the stop sequence holds: the device cannot go meanwhile.
  std::lock_guard lk(impl_->syncMsgMux);
  // Returns nullopt without a userspace WireGuard device; otherwise the interface name once the
  // setting is applied.
  if (!impl_->wgInterface) return std::nullopt;
  auto* dev = impl_->wgInterface->GetWGDevice();
  if (!dev) return std::nullopt;
  dev->SetPreallocatedBuffersPerPool(n);
  return impl_->wgInterface->Name();
}

Error Engine::StartCapture(std::shared_ptr<PacketCapture> c) {
  std::lock_guard lk(impl_->syncMsgMux);
  if (impl_->ctx.Done()) return NewError("engine stopped");
  auto* fd = impl_->wgInterface ? impl_->wgInterface->GetDevice() : nullptr;
  if (!fd) return NewError("packet capture needs the userspace WireGuard device: kernel mode has none");
  // Only one capture runs at a time. An earlier one that has already stopped is replaced.
  if (impl_->capture && !impl_->capture->Stopped()) return NewError("a packet capture is already running");
  impl_->capture = c;
  // Begin is called before the device is handed the capture.
  c->Begin();
  fd->SetCapture(std::move(c));
  log::Infof("packet capture started on interface %s", impl_->wgInterface->Name());
  return Error();
}

Error Engine::StopCapture() {
  std::shared_ptr<PacketCapture> c;
  {
    std::lock_guard lk(impl_->syncMsgMux);
    if (!impl_->capture) return NewError("no packet capture running");
    // The device lets go of the capture before ownership moves out of the engine.
    if (auto* fd = impl_->wgInterface ? impl_->wgInterface->GetDevice() : nullptr) fd->SetCapture(nullptr);
    c = std::move(impl_->capture);
  }
  // Outside the mutex: the writer may take a moment to finish.
  c->Stop();
  log::Infof("packet capture stopped");
  return Error();
}

void Engine::SetSyncResponsePersistence(bool enabled) {
  std::lock_guard lk(impl_->syncRespMux);
  impl_->persistSyncResponse = enabled;
  // Turning persistence off also drops the stored response.
  if (!enabled) impl_->latestSync.reset();
}

}  // namespace sl::internal
