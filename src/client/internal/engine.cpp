#include "client/internal/engine.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "client/internal/context_state.hpp"
#include "client/internal/iface_monitor.hpp"
#include "client/internal/tasks.hpp"
#include "client/status/status.hpp"
#include "client/statemanager/manager.hpp"
#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "iface/filtered_device.hpp"
#include "iface/wgiface.hpp"
#include "management/client/client.hpp"
#include "management/proto/management.pb.h"
#include "signal/client/client.hpp"

namespace sl::internal {

namespace {

// The recorder reads interface statistics through this.
class IfaceStats final : public peer::WGIfaceStatus {
 public:
  explicit IfaceStats(iface::WGIface* w) : w_(w) {}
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

// Network maps are applied by the network-map subsystem, which is not
// built yet: updates are kept (for GetLatestSyncResponse) but not applied.
class NetworkMapNotAppliedYet final : public SyncHandler {
 public:
  Error HandleSync(const management::SyncResponse& update) override {
    if (!warned_.exchange(true)) {
      log::Warnf("network map application is not built yet: updates are received but not applied");
    }
    log::Debugf("received management update with serial %d", update.has_networkmap() ? update.networkmap().serial() : 0);
    return Error();
  }

 private:
  std::atomic<bool> warned_{false};
};

}  // namespace

struct Engine::Impl : std::enable_shared_from_this<Engine::Impl> {
  Context clientCtx;
  CancelFunc clientCancel;
  Context ctx;
  CancelFunc cancel;
  EngineConfig config;
  EngineServices svc;
  EngineComponents comps;

  std::mutex syncMsgMux;
  bool started = false;
  std::unique_ptr<iface::WGIface> wgInterface;
  std::shared_ptr<DNSServer> dnsServer;
  std::shared_ptr<RouteManager> routeManager;
  std::shared_ptr<FirewallManager> firewall;
  std::shared_ptr<ConnectionManager> connMgr;
  std::shared_ptr<SyncHandler> syncHandler;
  size_t knownPeers = 0;

  mutable std::mutex syncRespMux;
  bool persistSyncResponse = false;
  std::shared_ptr<management::SyncResponse> latestSync;

  TaskGroup tasks;     // shutdownWg
  TaskGroup jobTasks;  // jobExecutorWG

  const log::Entry& L() const {
    static const log::Entry e;
    return e;
  }

  void OnTaskPanic(const std::string& task, const std::string& what) {
    log::Errorf("Panic occurred in %s: %v", task, what);
    TriggerClientRestart();
  }

  void Go(const std::string& name, std::function<void()> f) {
    std::weak_ptr<Impl> weak = weak_from_this();
    tasks.Go(name, std::move(f), [weak](const std::string& n, const std::string& what) {
      if (auto self = weak.lock()) self->OnTaskPanic(n, what);
    });
  }

  // Marks the shared state and cancels the supervisor's attempt.
  void RequestReset() {
    if (auto st = StateFrom(clientCtx)) st->Wrap(ErrResetConnection);
    clientCancel();
  }

  void TriggerClientRestart() {
    std::lock_guard lk(syncMsgMux);
    if (ctx.Done()) return;
    log::Infof("restarting engine");
    if (auto st = StateFrom(clientCtx)) {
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

Engine::Engine(Context clientCtx, CancelFunc clientCancel, EngineConfig config, EngineServices services,
               EngineComponents components)
    : impl_(std::make_shared<Impl>()) {
  Impl& d = *impl_;
  d.clientCtx = clientCtx;
  d.clientCancel = std::move(clientCancel);
  std::tie(d.ctx, d.cancel) = WithCancel(clientCtx);
  d.config = std::move(config);
  d.svc = std::move(services);
  d.comps = std::move(components);
  log::Infof("I am: %s", d.config.WgPrivateKey.PublicKey().String());
}

Engine::~Engine() {
  if (impl_) impl_->cancel();
}

Error Engine::Start(const management::SkylaceConfig* sc, const std::string& managementURL) {
  Impl& d = *impl_;
  std::lock_guard lk(d.syncMsgMux);
  if (d.started) return NewError("engine already started");
  if (auto err = d.ctx.Err()) return Errorf("engine already stopped: %w", err);
  d.started = true;
  Error err = d.StartLocked(sc, managementURL);
  if (err) {
    d.cancel();
    d.StopLocked();
  }
  return err;
}

Error Engine::Impl::StartLocked(const management::SkylaceConfig* sc, const std::string& managementURL) {
  (void)managementURL;
  if (auto err = iface::ValidateMTU(config.MTU)) return Errorf("invalid MTU configuration: %w", err);

  iface::WGIFaceOpts opts;
  opts.IFaceName = config.WgIfaceName;
  opts.address = config.WgAddr;
  opts.WGPort = config.WgPort;
  opts.WGPrivKey = config.WgPrivateKey.String();
  opts.MTU = config.MTU;
  opts.DisableDNS = config.DisableDNS;
  auto w = iface::WGIface::New(opts);
  if (!w) {
    log::Errorf("failed creating wireguard interface instance %s: [%s]", config.WgIfaceName, w.error());
    return Errorf("new wg interface: %w", w.error());
  }
  wgInterface = std::move(*w);
  if (svc.StatusRecorder) svc.StatusRecorder->SetWgIface(std::make_shared<IfaceStats>(wgInterface.get()));

  if (config.RosenpassEnabled) {
    log::Infof("rosenpass is enabled");
    log::Infof(config.RosenpassPermissive ? "running rosenpass in permissive mode" : "running rosenpass in strict mode");
    log::Warnf("post-quantum pre-shared keys are not part of this build; running without them");
  }

  if (svc.StateManager) svc.StateManager->Start(ctx);

  dnsServer = comps.NewDNSServer ? comps.NewDNSServer() : std::make_shared<DNSServerNotBuiltYet>();
  if (!dnsServer) return Errorf("create dns server: %w", NewError("no DNS server"));

  routeManager = comps.NewRouteManager ? comps.NewRouteManager() : std::make_shared<RouteManagerNotBuiltYet>();
  if (auto err = routeManager->Init()) log::Errorf("Failed to initialize route manager: %s", err);

  if (auto err = wgInterface->Create()) {
    log::Errorf("failed creating tunnel interface %s: [%s]", config.WgIfaceName, err);
    return Errorf("create wg interface: %w", err);
  }
  if (auto* fd = wgInterface->GetDevice()) {
    std::weak_ptr<Impl> weak = weak_from_this();
    fd->SetPanicHandler(std::make_shared<iface::FilteredDevice::PanicHandler>([weak] {
      if (auto self = weak.lock()) self->TriggerClientRestart();
    }));
  }

  if (config.DisableFirewall) {
    log::Infof("firewall is disabled");
  } else {
    firewall = comps.NewFirewall ? comps.NewFirewall() : std::make_shared<FirewallNotBuiltYet>();
    if (!firewall) return NewError("create firewall manager: received nil manager");
  }

  if (auto err = wgInterface->Up()) {
    log::Errorf("failed to pull up wgInterface [%s]: %s", wgInterface->Name(), err);
    return Errorf("up wg interface: %w", err);
  }

  if (auto err = dnsServer->Initialize()) return Errorf("initialize dns server: %w", err);

  connMgr = comps.NewConnectionManager ? comps.NewConnectionManager() : std::make_shared<ConnectionManagerNotBuiltYet>();
  connMgr->Start();
  syncHandler = comps.NewSyncHandler ? comps.NewSyncHandler() : std::make_shared<NetworkMapNotAppliedYet>();
  (void)sc;

  // The signal receive loop, and wait until its stream is connected.
  if (svc.SignalClient) {
    std::weak_ptr<Impl> weak = weak_from_this();
    Go("signal receive loop", [weak] {
      if (auto self = weak.lock()) self->ReceiveSignalEvents();
    });
    if (!svc.SignalClient->WaitStreamConnected(ctx)) {
      return Errorf("wait for signal stream: %w", ctx.Err() ? ctx.Err() : NewError("signal stream closed"));
    }
  }

  std::weak_ptr<Impl> weak = weak_from_this();
  if (svc.MgmClient) {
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
  auto handler = [this](const signal::Message& msg) -> Error {
    std::lock_guard lk(syncMsgMux);
    if (!connMgr) return Error();
    return connMgr->HandleSignalMessage(msg);
  };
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
    if (ctx.Done()) return Error();
    {
      std::lock_guard rl(syncRespMux);
      if (persistSyncResponse) latestSync = std::make_shared<management::SyncResponse>(update);
    }
    knownPeers = static_cast<size_t>(update.has_networkmap() ? update.networkmap().remotepeers_size()
                                                              : update.remotepeers_size());
    return syncHandler ? syncHandler->HandleSync(update) : Error();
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
  if (!config.NetworkMonitor || env::ExactTrue("SL_USE_NETSTACK_MODE")) {
    log::Infof("Network monitor is disabled, not starting");
    return;
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  Context c = ctx;
  Go("network monitor", [weak, c] {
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

void Engine::Impl::StopLocked() {
  if (connMgr) connMgr->Close();
  log::Infof("cleaning up status recorder states");
  if (svc.StatusRecorder) {
    svc.StatusRecorder->ReplaceOfflinePeers({});
    svc.StatusRecorder->UpdateDNSStates({});
    svc.StatusRecorder->UpdateRelayStates({});
  }
  if (connMgr) connMgr->RemoveAllPeers();
  if (routeManager) routeManager->Stop();
  if (dnsServer) dnsServer->Stop();
  jobTasks.Wait(Duration::max());
  Close();
  if (svc.StateManager) {
    auto [sctx, scancel] = WithTimeout(Background(), std::chrono::seconds(3));
    if (auto err = svc.StateManager->Stop(sctx)) log::Errorf("failed to stop state manager: %v", err);
    scancel();
    auto [pctx, pcancel] = WithTimeout(Background(), std::chrono::seconds(3));
    if (auto err = svc.StateManager->PersistState(pctx)) log::Errorf("failed to persist state: %v", err);
    pcancel();
  }
}

void Engine::Impl::Close() {
  if (wgInterface) {
    log::Debugf("removing Skylace interface %s", wgInterface->Name());
    if (auto err = wgInterface->Close()) log::Errorf("failed closing Skylace interface %s %v", wgInterface->Name(), err);
    if (svc.StatusRecorder) svc.StatusRecorder->SetWgIface(nullptr);
  }
  if (firewall) {
    if (auto err = firewall->Close()) log::Errorf("failed to reset firewall: %s", err);
  }
  std::lock_guard rl(syncRespMux);
  latestSync.reset();
}

Duration Engine::StopWaitLimit(size_t peers) {
  Duration limit = std::chrono::seconds(10) + std::chrono::milliseconds(100) * static_cast<int64_t>(peers);
  return std::min<Duration>(limit, std::chrono::seconds(30));
}

void Engine::Stop() {
  Impl& d = *impl_;
  d.cancel();
  size_t peers;
  {
    std::lock_guard lk(d.syncMsgMux);
    d.StopLocked();
    peers = d.knownPeers;
  }
  Duration limit = StopWaitLimit(peers);
  log::Debugf("waiting for engine tasks to stop, at most %v", limit);
  if (!d.tasks.Wait(limit)) {
    log::Warnf("engine tasks did not stop within %v; some tasks may still be running", limit);
  }
  log::Infof("stopped Skylace Engine");
}

void Engine::TriggerClientRestart() { impl_->TriggerClientRestart(); }

bool Engine::RunHealthProbes(const Context& ctx, bool waitForResult) {
  (void)ctx;
  (void)waitForResult;
  Impl& d = *impl_;
  bool signalOK = true, mgmtOK = true;
  {
    std::lock_guard lk(d.syncMsgMux);
    if (d.svc.SignalClient) signalOK = d.svc.SignalClient->IsHealthy();
    log::Debugf("signal health check: healthy=%t", signalOK);
    if (d.svc.MgmClient) mgmtOK = d.svc.MgmClient->IsHealthy();
    log::Debugf("management health check: healthy=%t", mgmtOK);
    if (d.svc.StatusRecorder && d.wgInterface) {
      if (auto err = d.svc.StatusRecorder->RefreshWireGuardStats()) log::Debugf("refresh wireguard stats: %v", err);
    }
  }
  // STUN and TURN probes arrive with the relay subsystem; none is counted.
  bool healthy = signalOK && mgmtOK;
  log::Debugf("all health checks completed: healthy=%t", healthy);
  return healthy;
}

iface::Address Engine::GetWgAddr() const {
  if (impl_->wgInterface) return impl_->wgInterface->GetAddress();
  return impl_->config.WgAddr;
}

Result<iface::netstack::Net*> Engine::GetNet() const {
  if (!impl_->wgInterface) return NewError("wireguard interface not initialized");
  auto* net = impl_->wgInterface->GetNet();
  if (!net) return NewError("failed to get netstack");
  return net;
}

Result<std::shared_ptr<management::SyncResponse>> Engine::GetLatestSyncResponse() const {
  std::lock_guard lk(impl_->syncRespMux);
  if (!impl_->latestSync) return NewError("sync response is not available");
  return impl_->latestSync;
}

void Engine::SetSyncResponsePersistence(bool enabled) {
  std::lock_guard lk(impl_->syncRespMux);
  impl_->persistSyncResponse = enabled;
  if (!enabled) impl_->latestSync.reset();
}

}  // namespace sl::internal
