/*
 * Runs one peer connection over ICE (direct or TURN) and a relay, and decides which of them
 * WireGuard uses as the peer's endpoint. Open builds the relay worker, an optional ICE worker, the
 * handshaker, the connectivity guard and an optional state dump, then spawns tasks for them. The
 * workers report back through weak pointers, so a dropped Conn is not kept alive. The ready and
 * disconnected handlers take mu_, compare each new path's priority with currentConnPriority_, set
 * the WireGuard endpoint, and pause, switch or close the per-transport proxies. Components are
 * published under compMu_ and hooks under hooksMu_, so readers copy them without mu_; hooks are
 * queued in a Deferred list and run after mu_ is released.
 */
#include "client/internal/peer/conn.hpp"

namespace sl::peer {

namespace {

// Lets WireGuard move over to a new endpoint before the old path is touched.
constexpr Duration kSwitchSettleDelay = std::chrono::milliseconds(100);
// Bounds the idle notice sent while closing.
constexpr Duration kIdleSignalTimeout = std::chrono::seconds(3);
// Bounds Close's wait for the connection's tasks.
constexpr Duration kCloseTaskWait = std::chrono::seconds(10);

// Runs the queued callbacks in order, then empties the list, so a second call on the same list
// does nothing. Callers fill the list under mu_ and call this after releasing it, so a hook that
// calls back into the connection cannot deadlock on mu_.
void RunAll(std::vector<std::function<void()>>& fns) {
  for (auto& f : fns) f();
  fns.clear();
}

}  // namespace

// An empty allowed-IP list is rejected because AllowedIP() reads its first entry unconditionally.
// The connection is owned by a shared_ptr so that open() can hand weak_from_this() to every
// callback.
Result<std::shared_ptr<Conn>> Conn::NewConn(ConnConfig config, ServiceDependencies services) {
  if (config.WgConfig.AllowedIps.empty()) return NewError("allowed IPs is empty");
  return std::shared_ptr<Conn>(new Conn(std::move(config), std::move(services)));
}

// The clock falls back to the system clock when none is injected. forceRelay_ is computed once
// here, so changing it requires building a new Conn.
Conn::Conn(ConnConfig config, ServiceDependencies services)
    : log_(log::WithField("peer", config.Key)),
      config_(std::move(config)),
      services_(std::move(services)),
      clock_(services_.Clock ? services_.Clock : SystemClock()),
      forceRelay_(IsForceRelayed()) {
  // The key comparison fixes this side's role, which is later read through Initiator(). The relay
  // worker receives the same comparison.
  endpointUpdater_ = std::make_unique<EndpointUpdater>(
      log_, config_.WgConfig, LocalKeySortsAfter(config_.LocalKey, config_.Key), clock_);
}

Conn::~Conn() {
  // Ends the tasks of a connection dropped without Close; tasks_ (the last
  // member) then waits for them.
  if (ctxCancel_) ctxCancel_();
  // The WireGuard watcher has its own cancel function, so it is stopped separately from the
  // connection context.
  if (wgWatcherCancel_) wgWatcherCancel_();
}

// NewConn guarantees at least one allowed IP. The first entry's address is used both as the proxy
// endpoint address and as the address passed to the connected hook.
IPAddr Conn::AllowedIP() const { return config_.WgConfig.AllowedIps.front().Addr(); }

// All work goes through tasks_, so that Close and the destructor can wait for it to end.
void Conn::spawn(std::string name, std::function<void()> f) { tasks_.Go(std::move(name), std::move(f)); }

// ---- open and close

Error Conn::Open(const Context& ctx) { return open(ctx, std::nullopt); }

Error Conn::OpenWithFirstPacket(const Context& ctx, std::vector<uint8_t> packet) {
  return open(ctx, std::move(packet));
}

// A second Open while opened returns without error and ignores its firstPacket; only the first
// call's packet is kept.
Error Conn::open(const Context& parent, std::optional<std::vector<uint8_t>> firstPacket) {
  std::lock_guard lk(mu_);
  if (opened_) return Error();

  // A child context, so that Close can stop every worker by cancelling it without touching the
  // caller's context.
  auto [ctx, cancel] = WithCancel(parent);
  std::weak_ptr<Conn> weak = weak_from_this();

  // Spawns through a weak pointer: once the Conn is gone, late worker callbacks are dropped
  // instead of resurrecting it.
  auto spawnFn = [weak](std::string name, std::function<void()> f) {
    if (auto self = weak.lock()) self->spawn(std::move(name), std::move(f));
  };

  RelayWorkerCallbacks relayCallbacks;
  // Relay reports are moved onto a task of this connection. The handlers take mu_, and running
  // them on the relay worker's own thread would tie that thread to mu_.
  relayCallbacks.OnConnectionReady = [weak, spawnFn](const RelayConnInfo& info) {
    spawnFn("relay ready", [weak, info] {
      if (auto self = weak.lock()) self->onRelayConnectionIsReady(info);
    });
  };
  relayCallbacks.OnDisconnected = [weak, spawnFn](const DatagramConn* which) {
    spawnFn("relay lost", [weak, which] {
      if (auto self = weak.lock()) self->onRelayDisconnected(which);
    });
  };
  // The relay worker is always created, even when ICE will carry the traffic; relay then serves as
  // the fallback path.
  auto relay = std::make_shared<WorkerRelay>(ctx, log_, LocalKeySortsAfter(config_.LocalKey, config_.Key), config_,
                                             services_.RelayManager, relayCallbacks);

  std::shared_ptr<ICEWorker> ice;
  // In force-relay mode no ICE worker exists, and ice stays null in the handshaker, the guard
  // check and the component set.
  if (!forceRelay_) {
    if (!services_.NewICEWorker) {
      // On each failure path the child context is cancelled before returning, so nothing started
      // from it keeps running; opened_ stays false.
      cancel();
      return NewError("create ICE worker: no ICE worker factory");
    }
    ICEWorkerParams p;
    p.ctx = ctx;
    p.log = log_;
    p.conn.OnConnectionReady = [weak](ConnPriority prio, const ICEConnInfo& info) {
      if (auto self = weak.lock()) self->onICEConnectionIsReady(prio, info);
    };
    p.conn.OnStateDisconnected = [weak](bool sessionChanged) {
      if (auto self = weak.lock()) self->onICEStateDisconnected(sessionChanged);
    };
    p.signaler = services_.Signaler;
    p.iFaceDiscover = services_.IFaceDiscover;
    p.statusRecorder = services_.StatusRecorder;
    // Tells the ICE worker whether this side has a relay address at all.
    p.hasRelayOnLocally = services_.RelayManager && services_.RelayManager->HasRelayAddress();
    p.config = config_;
    p.portForwardManager = services_.PortForwardManager;
    auto w = services_.NewICEWorker(p);
    if (!w) {
      cancel();
      return w.error();
    }
    ice = *w;
  }

  // The handshaker forwards each offer or answer to the relay and ICE listeners. Its relay offer
  // work runs as a task of this connection.
  auto handshaker = std::make_shared<Handshaker>(
      log_, config_, services_.Signaler, ice, services_.RelayManager,
      [spawnFn](std::function<void()> f) { spawnFn("relay offer", std::move(f)); });
  handshaker->AddRelayListener([relay](const OfferAnswer& oa) { relay->OnNewOffer(oa); });
  if (ice) handshaker->AddICEListener([ice](const OfferAnswer& oa) { ice->OnNewOffer(oa); });

  // The guard's status check reads only atomics and the components it was
  // made with, never mu_.
  const bool forceRelay = forceRelay_;
  // Reads only the atomic statuses. A Conn that is already gone counts as fully disconnected.
  auto statusICE = [weak]() -> std::pair<bool, bool> {
    if (auto self = weak.lock()) return {self->statusICE_.IsConnected(), self->statusRelay_.IsConnected()};
    return {false, false};
  };
  log::Entry glog = log_;
  // Worked examples with ICE possible and the relay usable: ICE up and relay up gives Connected;
  // ICE down and relay up gives PartiallyConnected; ICE up but relay down gives Disconnected,
  // because the relay must also be up whenever it is usable. An ICE attempt still in progress
  // counts as up.
  auto isConnectedOnAllWay = [forceRelay, handshaker, ice, relay, statusICE, glog]() -> guard::ConnStatus {
    const bool relayUsable = relay->IsRelayConnectionSupportedWithPeer();
    auto [iceUp, relayUp] = statusICE();
    guard::ConnStatus st;
    if (!forceRelay && handshaker->RemoteICESupported() && ice) {
      const bool iceOK = iceUp || ice->InProgress();
      if (iceOK && (!relayUsable || relayUp)) {
        st = guard::ConnStatusConnected;
      } else if (relayUsable && relayUp) {
        st = guard::ConnStatusPartiallyConnected;
      } else {
        st = guard::ConnStatusDisconnected;
      }
    } else {
      // Without ICE (forced relay, no ICE worker, or a remote without ICE support), only the relay
      // decides, and an unusable relay always means Disconnected.
      st = relayUsable && relayUp ? guard::ConnStatusConnected : guard::ConnStatusDisconnected;
    }
    // Logs only on Disconnected, which is the result that makes the guard act.
    if (st == guard::ConnStatusDisconnected) {
      if (relayUsable) {
        glog.Tracef("connectivity guard check, relay state: %s, ice state: %s", ToString(relayUp ? WorkerStatusConnected : WorkerStatusDisconnected),
                    ToString(iceUp ? WorkerStatusConnected : WorkerStatusDisconnected));
      } else {
        glog.Tracef("connectivity guard check, ice state: %s", ToString(iceUp ? WorkerStatusConnected : WorkerStatusDisconnected));
      }
    }
    return st;
  };
  // The guard calls the check on its own schedule and raises an event whenever it decides an offer
  // is needed.
  auto g = std::make_shared<guard::Guard>(log_, isConnectedOnAllWay, config_.Timeout, services_.SrWatcher,
                                          config_.NetMgr, clock_);
  // State dumps exist only with a status recorder; every later use checks for null.
  auto dump = services_.StatusRecorder ? std::make_shared<StateDump>(config_.Key, *services_.StatusRecorder)
                                       : nullptr;

  {
    // Published under compMu_ so that remote events and guard events can copy the pointers without
    // waiting for mu_.
    std::lock_guard clk(compMu_);
    workerRelay_ = relay;
    workerICE_ = ice;
    handshaker_ = handshaker;
    guard_ = g;
    dumpState_ = dump;
  }
  // Close sends its idle notice under parentCtx_, because ctx_ is cancelled during Close.
  parentCtx_ = parent;
  ctx_ = ctx;
  ctxCancel_ = cancel;

  // Listens until ctx is cancelled by Close or by destruction.
  spawn("handshaker", [handshaker, ctx = ctx] { handshaker->Listen(ctx); });
  if (dump) dump->Start(ctx);

  // Reports Connecting as soon as the connection is opened, before any transport is up.
  if (services_.StatusRecorder) {
    State st;
    st.PubKey = config_.Key;
    st.ConnStatus = StatusConnecting;
    st.ConnStatusUpdate = clock_->WallNow();
    if (auto err = services_.StatusRecorder->UpdatePeerState(st)) {
      log_.Warnf("error while updating the state err: %v", err);
    }
  }

  // Each guard event sends a new offer through onGuardEvent on the guard's task.
  spawn("guard", [g, ctx = ctx, weak] {
    g->Start(ctx, [weak, ctx] {
      if (auto self = weak.lock()) self->onGuardEvent(ctx);
    });
  });

  // Held until a transport first comes up; handlePendingFirstPacket then sends it and clears it.
  if (firstPacket) pendingFirstPacket_ = std::move(firstPacket);
  opened_ = true;
  return Error();
}

// Closing an unopened connection is a no-op. The ICE worker close, the task wait and the hooks all
// run after mu_ is released.
void Conn::Close(bool signalToRemote) {
  Deferred after;
  std::shared_ptr<ICEWorker> ice;
  {
    std::lock_guard lk(mu_);
    if (!opened_) {
      log_.Debugf("ignore close connection to peer");
      return;
    }
    // The idle notice is sent while mu_ is held, bounded to three seconds, and only when the
    // caller asks for it and a signaler exists.
    if (signalToRemote && services_.Signaler) {
      auto [sctx, scancel] = WithTimeout(parentCtx_, kIdleSignalTimeout);
      if (auto err = services_.Signaler->SignalIdle(sctx, config_.Key)) {
        log_.Errorf("failed to signal idle state to peer: %v", err);
      }
      scancel();
    }
    log_.Infof("close peer connection");
    // Cancels before the teardown, so workers and the watcher stop producing events that would
    // rebuild what is being removed.
    ctxCancel_();
    stopWgWatcher();

    std::shared_ptr<WorkerRelay> relay;
    {
      std::lock_guard clk(compMu_);
      relay = workerRelay_;
      ice = workerICE_;
    }
    if (relay) relay->CloseConn();

    // Clearing wgProxyRelayConn_ as well drops the identity that relay disconnect notices are
    // matched against.
    if (wgProxyRelay_) {
      if (auto err = wgProxyRelay_->CloseConn()) log_.Warnf("failed to close wg proxy for relay: %v", err);
      wgProxyRelay_.reset();
      wgProxyRelayConn_ = nullptr;
    }
    if (wgProxyICE_) {
      if (auto err = wgProxyICE_->CloseConn()) log_.Warnf("failed to close wg proxy for ice: %v", err);
      wgProxyICE_.reset();
    }
    // Removes the peer from WireGuard, whichever transport it was using.
    if (auto err = endpointUpdater_->RemoveWgPeer()) log_.Errorf("failed to remove wg endpoint: %v", err);

    // The disconnected hook is queued only if some transport had been up; a connection that never
    // connected reports nothing.
    if (statusICE_.IsConnected() || statusRelay_.IsConnected()) {
      OnDisconnectedHook hook;
      {
        std::lock_guard hk(hooksMu_);
        hook = onDisconnected_;
      }
      if (hook) after.push_back([hook, key = config_.Key] { hook(key); });
    }
    statusICE_.SetDisconnected();
    statusRelay_.SetDisconnected();
    // Priority None makes the next transport that comes up after a reopen take over
    // unconditionally.
    currentConnPriority_ = ConnPriority::None;

    if (services_.StatusRecorder) {
      State st;
      st.PubKey = config_.Key;
      st.ConnStatus = StatusIdle;
      st.ConnStatusUpdate = clock_->WallNow();
      if (auto err = services_.StatusRecorder->UpdatePeerState(st)) {
        log_.Debugf("error while updating peer's state, err: %v", err);
      }
      // Zero time and counters reset the recorder's WireGuard statistics for this peer.
      if (auto err = services_.StatusRecorder->UpdateWireGuardPeerState(config_.Key, Time(), 0, 0)) {
        log_.Debugf("failed to reset wireguard stats for peer: %s", err);
      }
    }
    pendingFirstPacket_.reset();
    // Clearing opened_ lets a later Open build a new set of components.
    opened_ = false;
  }
  // The ICE worker may report the loss of its path while closing; that
  // handler takes mu_, so the worker is closed outside it.
  if (ice) ice->Close();
  // The wait is bounded to ten seconds; tasks still running are only logged, not stopped, and
  // teardown continues.
  if (!tasks_.Wait(kCloseTaskWait)) log_.Warnf("peer connection tasks did not end in time");
  log_.Infof("peer connection closed");
  // Hooks run last, outside every lock and after the tasks have been waited for.
  RunAll(after);
}

// Takes mu_, so the call waits while a transport switch (which can include a 100 ms sleep) is in
// progress. CurrentPriority reads the atomic and does not wait.
bool Conn::IsOpened() {
  std::lock_guard lk(mu_);
  return opened_;
}

ConnPriority Conn::CurrentPriority() { return currentConnPriority_.load(); }

bool Conn::IsConnected() {
  std::lock_guard lk(mu_);
  return statusICE_.IsConnected() || statusRelay_.IsConnected();
}

// ---- remote events

void Conn::OnRemoteOffer(const OfferAnswer& offer) {
  // Components are copied under compMu_ and used outside it; before Open they are null and the
  // offer is dropped.
  std::shared_ptr<Handshaker> h;
  std::shared_ptr<StateDump> dump;
  {
    std::lock_guard clk(compMu_);
    h = handshaker_;
    dump = dumpState_;
  }
  if (dump) dump->RemoteOffer();
  log_.Infof("OnRemoteOffer, on status ICE: %s, status Relay: %s", statusICE_.String(), statusRelay_.String());
  if (h) h->OnRemoteOffer(offer);
}

void Conn::OnRemoteAnswer(const OfferAnswer& answer) {
  std::shared_ptr<Handshaker> h;
  std::shared_ptr<StateDump> dump;
  {
    std::lock_guard clk(compMu_);
    h = handshaker_;
    dump = dumpState_;
  }
  if (dump) dump->RemoteAnswer();
  // The atomic priority is read without mu_, only for the log line.
  const ConnPriority prio = currentConnPriority_.load();
  log_.Infof("OnRemoteAnswer, priority: %s, status ICE: %s, status relay: %s", ToString(prio), statusICE_.String(),
             statusRelay_.String());
  if (h) h->OnRemoteAnswer(answer);
}

void Conn::OnRemoteCandidate(const std::string& candidate) {
  std::shared_ptr<ICEWorker> ice;
  std::shared_ptr<Handshaker> h;
  std::shared_ptr<StateDump> dump;
  {
    std::lock_guard clk(compMu_);
    ice = workerICE_;
    h = handshaker_;
    dump = dumpState_;
  }
  if (dump) dump->RemoteCandidate();
  // Through the handshaker, which keeps candidates behind an offer or answer
  // that arrived before them.
  if (h) {
    h->OnRemoteCandidate(candidate);
  } else if (ice) {
    ice->OnRemoteCandidate(candidate);
  }
}

// Hooks may be replaced at any time. Readers copy them under hooksMu_ and call the copy outside
// every lock.
void Conn::SetOnConnected(OnConnectedHook fn) {
  std::lock_guard hk(hooksMu_);
  onConnected_ = std::move(fn);
}

void Conn::SetOnDisconnected(OnDisconnectedHook fn) {
  std::lock_guard hk(hooksMu_);
  onDisconnected_ = std::move(fn);
}

void Conn::SetRosenpassInitializedPresharedKeyValidator(PresharedKeyValidator fn) {
  std::lock_guard hk(hooksMu_);
  rosenpassInitializedPresharedKeyValidator_ = std::move(fn);
}

// ---- ICE

void Conn::onICEConnectionIsReady(ConnPriority priority, const ICEConnInfo& info) {
  // The preshared key is resolved before mu_ is taken, because it takes hooksMu_ and may call the
  // seed function.
  const std::optional<WgKey> psk = presharedKey(info.RosenpassPubKey);
  Deferred after;
  {
    std::lock_guard lk(mu_);
    // Reports that arrive after Close or cancellation are ignored.
    if (!opened_ || ctx_.Done()) return;
    if (!info.RemoteConn) {
      log_.Errorf("remote ICE connection is nil");
      return;
    }
    // A path ranked below the current one, in the enum's order, is only recorded as connected for
    // status; WireGuard's endpoint stays where it is.
    if (priority < currentConnPriority_) {
      log_.Infof("current connection priority (%s) is higher than the new one (%s), do not upgrade connection",
                 ToString(currentConnPriority_.load()), ToString(priority));
      statusICE_.SetConnected();
      updateIceState(info);
      return;
    }

    log_.Debugf("set ICE to active connection");
    std::shared_ptr<Proxy> iceProxy;
    IPAddrPort ep;
    // An ICE path relayed on the local side goes through a local proxy whose endpoint WireGuard
    // uses. Otherwise WireGuard sends straight to the remote address.
    if (info.RelayedOnLocal) {
      auto p = newProxy(info.RemoteConn);
      if (!p) {
        log_.Errorf("failed to add relayed net.Conn to local proxy: %v", p.error());
        return;
      }
      iceProxy = *p;
      ep = iceProxy->EndpointAddr();
    } else {
      auto addr = IPAddrPort::Parse(info.RemoteConn->RemoteAddr());
      if (!addr) {
        log_.Errorf("failed to resolveUDPaddr");
        // With a null proxy this only resumes the relay proxy that would otherwise be paused.
        handleConfigurationFailure(addr.error(), nullptr);
        return;
      }
      ep = *addr;
    }
    // An ICE path replacing another (a TURN path upgraded to a direct one)
    // must not leave the older proxy running.
    if (wgProxyICE_ && wgProxyICE_ != iceProxy) {
      if (auto err = wgProxyICE_->CloseConn()) log_.Warnf("failed to close deprecated wg proxy conn: %v", err);
    }
    wgProxyICE_ = iceProxy;

    // The relay proxy is paused while the endpoint moves, and resumed by
    // handleConfigurationFailure if configuration fails.
    if (wgProxyRelay_) wgProxyRelay_->Pause();

    // The watcher is started before the endpoint is set, so its handshake check covers the new
    // path.
    enableWgWatcherIfNeeded();
    if (auto err = endpointUpdater_->ConfigureWGEndpoint(ep, psk)) {
      handleConfigurationFailure(err, iceProxy);
      return;
    }
    // Only now does WireGuard know the peer. The remote side may have been
    // quicker: its first handshake, already sent, waits in the paused proxy
    // or was ignored by WireGuard on the shared socket; either way it is
    // handed over now rather than lost to WireGuard's five-second retry.
    if (iceProxy) {
      iceProxy->Work();
    } else if (config_.WgConfig.WgInterface && config_.WgConfig.WgInterface->RedeliverInitiation(ep)) {
      log_.Debugf("handed WireGuard the remote's early handshake again");
    }

    // mu_ stays held during the settle delay. If the context is cancelled meanwhile, the handler
    // returns without marking ICE connected.
    if (!clock_->Sleep(ctx_, kSwitchSettleDelay)) return;
    // After the delay, the relay proxy is pointed at the ICE endpoint.
    if (wgProxyRelay_) wgProxyRelay_->RedirectAs(ep);

    // The first packet goes through the ICE proxy when there is one, otherwise over the direct
    // connection.
    handlePendingFirstPacket(iceProxy, info.RemoteConn);
    currentConnPriority_ = priority;
    statusICE_.SetConnected();
    updateIceState(info);
    if (dumpState_) dumpState_->P2PConnected();
    // The connected hook is queued here and runs after mu_ is released.
    doOnConnected(info.RosenpassPubKey, info.RosenpassAddr, after);
  }
  RunAll(after);
}

void Conn::onICEStateDisconnected(bool sessionChanged) {
  // The remote key remembered from the last relay setup; it drives the preshared-key choice, which
  // must be made before mu_ is taken.
  std::string remembered;
  {
    std::lock_guard kk(keyMu_);
    remembered = rosenpassRemoteKey_;
  }
  const std::optional<WgKey> psk = presharedKey(remembered);
  {
    std::lock_guard lk(mu_);
    if (!opened_ || ctx_.Done()) return;

    if (wgProxyICE_) {
      if (auto err = wgProxyICE_->CloseConn()) log_.Warnf("failed to close deprecated wg proxy conn: %v", err);
      wgProxyICE_.reset();
    }

    if (wgProxyRelay_) {
      // With the relay already carrying the traffic there is nothing to
      // switch; dropping its endpoint here would cut the working path.
      if (currentConnPriority_ != ConnPriority::Relay) {
        log_.Infof("ICE disconnected, set Relay to active connection");
        // A changed session clears the endpoint first, but only on the initiator side;
        // resetEndpoint checks the role.
        if (sessionChanged) resetEndpoint();
        // The standby relay proxy is started and WireGuard is moved to its endpoint; a switch
        // error is logged and the priority still becomes Relay.
        wgProxyRelay_->Work();
        if (auto err = endpointUpdater_->SwitchWGEndpoint(wgProxyRelay_->EndpointAddr(), psk)) {
          log_.Errorf("failed to switch to relay conn: %v", err);
        }
        currentConnPriority_ = ConnPriority::Relay;
        if (dumpState_) dumpState_->SwitchToRelay();
      }
    } else {
      // Without a relay proxy nothing carries the traffic, so the endpoint address is removed and
      // the priority falls to None.
      log_.Infof("ICE disconnected, do not switch to Relay. Reset priority to: %s", ToString(ConnPriority::None));
      currentConnPriority_ = ConnPriority::None;
      if (auto err = endpointUpdater_->RemoveEndpointAddress()) log_.Errorf("failed to remove wg endpoint: %v", err);
    }

    // The guard is told only on the transition from connected, not on repeated reports.
    if (statusICE_.IsConnected() && guard_) guard_->SetICEConnDisconnected();
    statusICE_.SetDisconnected();

    // The watcher stops only when no transport remains; a switch to relay keeps it.
    if (currentConnPriority_ == ConnPriority::None) stopWgWatcher();

    if (services_.StatusRecorder) {
      State st;
      st.PubKey = config_.Key;
      st.ConnStatus = evalStatus();
      st.Relayed = relayedNow();
      st.ConnStatusUpdate = clock_->WallNow();
      if (auto err = services_.StatusRecorder->UpdatePeerICEStateToDisconnected(st)) {
        log_.Warnf("unable to set peer's state to disconnected ice, got error: %v", err);
      }
    }
  }
}

// ---- relay

void Conn::onRelayConnectionIsReady(const RelayConnInfo& info) {
  const std::optional<WgKey> psk = presharedKey(info.rosenpassPubKey);
  Deferred after;
  {
    std::lock_guard lk(mu_);
    if (!opened_ || ctx_.Done()) {
      // The offered connection is closed here, because nobody else holds it after this return.
      if (auto err = info.relayedConn->Close()) log_.Warnf("failed to close unnecessary relayed connection: %v", err);
      return;
    }

    auto p = newProxy(info.relayedConn);
    if (!p) {
      log_.Errorf("failed to add relayed net.Conn to local proxy: %v", p.error());
      return;
    }
    std::shared_ptr<Proxy> proxy = *p;
    std::weak_ptr<Conn> weak = weak_from_this();
    const DatagramConn* which = info.relayedConn.get();
    // Called on the proxy's thread; the handler runs on a task of ours so a
    // proxy that reports while being closed under mu_ cannot deadlock.
    proxy->SetDisconnectListener([weak, which] {
      if (auto self = weak.lock()) {
        self->spawn("relay lost", [weak, which] {
          if (auto s = weak.lock()) s->onRelayDisconnected(which);
        });
      }
    });

    // Installs the new proxy, closing any other relay proxy first, and remembers which connection
    // it carries so later disconnect notices can be matched.
    auto keep = [&] {
      if (wgProxyRelay_ && wgProxyRelay_ != proxy) {
        if (auto err = wgProxyRelay_->CloseConn()) log_.Warnf("failed to close wg proxy for relay: %v", err);
      }
      wgProxyRelay_ = proxy;
      wgProxyRelayConn_ = which;
    };

    // While ICE is active and connected, the relay becomes standby: the proxy is kept but not
    // started, and WireGuard is not touched. onICEStateDisconnected starts it if ICE drops.
    if ((currentConnPriority_ == ConnPriority::ICETurn || currentConnPriority_ == ConnPriority::ICEP2P) &&
        statusICE_.IsConnected()) {
      log_.Debugf("do not switch to relay because current priority is: %s", ToString(currentConnPriority_.load()));
      keep();
      statusRelay_.SetConnected();
      updateRelayState(info.relayServerAddress, info.rosenpassPubKey);
      return;
    }

    // The initiator starts the proxy before WireGuard learns the new endpoint; the other side
    // starts it only after configuration succeeds.
    const bool initiator = endpointUpdater_->Initiator();
    if (initiator) proxy->Work();
    enableWgWatcherIfNeeded();
    if (auto err = endpointUpdater_->ConfigureWGEndpoint(proxy->EndpointAddr(), psk)) {
      if (auto cerr = proxy->CloseConn()) log_.Warnf("Failed to close relay connection: %v", cerr);
      log_.Errorf("Failed to update WireGuard peer configuration: %v", err);
      return;
    }
    if (!initiator) proxy->Work();

    // If the context is cancelled during the settle delay, the proxy is closed, because it has not
    // been installed yet.
    if (!clock_->Sleep(ctx_, kSwitchSettleDelay)) {
      if (auto cerr = proxy->CloseConn()) log_.Warnf("Failed to close relay connection: %v", cerr);
      return;
    }
    handlePendingFirstPacket(proxy, nullptr);
    {
      // Remembered for onICEStateDisconnected, which must derive the same preshared key when it
      // falls back to this relay.
      std::lock_guard kk(keyMu_);
      rosenpassRemoteKey_ = info.rosenpassPubKey;
    }
    currentConnPriority_ = ConnPriority::Relay;
    statusRelay_.SetConnected();
    keep();
    updateRelayState(info.relayServerAddress, info.rosenpassPubKey);
    log_.Infof("start to communicate with peer via relay");
    if (dumpState_) dumpState_->RelayConnected();
    doOnConnected(info.rosenpassPubKey, info.rosenpassAddr, after);
  }
  RunAll(after);
}

// The locking entry point; onWGDisconnected calls the Locked variant because it already holds mu_.
void Conn::onRelayDisconnected(const DatagramConn* which) {
  std::lock_guard lk(mu_);
  onRelayDisconnectedLocked(which);
}

void Conn::onRelayDisconnectedLocked(const DatagramConn* which) {
  if (!opened_ || ctx_.Done()) return;
  std::shared_ptr<WorkerRelay> relay;
  {
    std::lock_guard clk(compMu_);
    relay = workerRelay_;
  }
  // For example, when a newer relay connection has replaced an older one, a late notice about the
  // older one only closes it in the worker.
  if (which && which != wgProxyRelayConn_) {
    // A notice about a connection that no longer carries anything (replaced,
    // or lost before it was taken into use): forget it, keep the rest.
    if (relay) relay->CloseConnIf(which);
    log_.Debugf("ignore disconnect of a relayed connection that is not in use");
    return;
  }
  log_.Infof("relay connection is disconnected");
  // The endpoint is removed only when the relay was the active path; an active ICE path is left
  // untouched.
  if (currentConnPriority_ == ConnPriority::Relay) {
    log_.Infof("clean up WireGuard config");
    currentConnPriority_ = ConnPriority::None;
    if (auto err = endpointUpdater_->RemoveEndpointAddress()) log_.Errorf("failed to remove wg endpoint: %v", err);
  }
  if (wgProxyRelay_) {
    if (auto err = wgProxyRelay_->CloseConn()) log_.Warnf("failed to close wg proxy for relay: %v", err);
    wgProxyRelay_.reset();
  }
  // The worker's connection is dead with it; a kept one would make the next
  // offer "reuse" it and never bring the relay back.
  if (relay && wgProxyRelayConn_) relay->CloseConnIf(wgProxyRelayConn_);
  wgProxyRelayConn_ = nullptr;

  // As with ICE, the guard is told only on the transition from connected.
  if (statusRelay_.IsConnected() && guard_) guard_->SetRelayedConnDisconnected();
  statusRelay_.SetDisconnected();

  if (currentConnPriority_ == ConnPriority::None) stopWgWatcher();

  if (services_.StatusRecorder) {
    State st;
    st.PubKey = config_.Key;
    st.ConnStatus = evalStatus();
    st.Relayed = relayedNow();
    st.ConnStatusUpdate = clock_->WallNow();
    if (auto err = services_.StatusRecorder->UpdatePeerRelayedStateToDisconnected(st)) {
      log_.Warnf("unable to save peer's state to Relay disconnected, got error: %v", err);
    }
  }
}

// ---- WireGuard watcher

void Conn::enableWgWatcherIfNeeded() {
  // There is at most one watcher; the presence of the cancel function marks it as running.
  if (wgWatcherCancel_) return;
  // Derived from ctx_, so cancelling the connection also stops the watcher.
  auto [wctx, cancel] = WithCancel(ctx_);
  auto watcher = std::make_shared<WGWatcher>(log_, config_.WgConfig.WgInterface, config_.Key, dumpState_, clock_);
  watcher->PrepareInitialHandshake();
  wgWatcher_ = watcher;
  wgWatcherCancel_ = cancel;
  // The enabling time is handed to the watcher, which uses it when checking for handshakes.
  const Time enabledAt = clock_->WallNow();
  std::weak_ptr<Conn> weak = weak_from_this();
  // All three watcher callbacks go through the weak pointer and take mu_ in their handlers.
  spawn("wg watcher", [weak, watcher, wctx = wctx, enabledAt] {
    watcher->EnableWgWatcher(
        wctx, enabledAt,
        [weak, wctx] {
          if (auto self = weak.lock()) self->onWGDisconnected(wctx);
        },
        [weak](Time t) {
          if (auto self = weak.lock()) self->onWGHandshakeSuccess(t);
        },
        [weak] {
          if (auto self = weak.lock()) self->onWGCheckSuccess();
        });
  });
}

// Cancels the watcher's context and forgets it, so the next enableWgWatcherIfNeeded starts a fresh
// one. Callers hold mu_ (or are in the destructor).
void Conn::stopWgWatcher() {
  if (!wgWatcherCancel_) return;
  wgWatcherCancel_();
  wgWatcherCancel_ = nullptr;
  wgWatcher_.reset();
}

// A timeout from a watcher whose context was already cancelled, because it was stopped or
// replaced, is ignored.
void Conn::onWGDisconnected(const Context& watcherCtx) {
  Deferred after;
  {
    std::lock_guard lk(mu_);
    if (!opened_ || ctx_.Done() || watcherCtx.Done()) return;
    log_.Warnf("WireGuard handshake timeout detected, closing current connection");
    // This watcher has ended; the next transport configuration starts another.
    stopWgWatcher();
    switch (currentConnPriority_.load()) {
      // A relay timeout is handled as a loss of the current relay connection; the worker's
      // connection is then closed as well.
      case ConnPriority::Relay: {
        const DatagramConn* current = wgProxyRelayConn_;
        onRelayDisconnectedLocked(current);
        std::shared_ptr<WorkerRelay> relay;
        {
          std::lock_guard clk(compMu_);
          relay = workerRelay_;
        }
        if (relay) relay->CloseConn();
        break;
      }
      case ConnPriority::ICETurn:
      case ConnPriority::ICEP2P: {
        std::shared_ptr<ICEWorker> ice;
        {
          std::lock_guard clk(compMu_);
          ice = workerICE_;
        }
        // Closing the agent makes the worker report the loss, which takes mu_.
        if (ice) after.push_back([ice] { ice->Close(); });
        break;
      }
      default:
        log_.Infof("No active connection to close on WG timeout");
        break;
    }
    // Timeouts are counted only when Rosenpass is configured. onWGCheckSuccess resets the count,
    // so only consecutive timeouts add up.
    if (!config_.RosenpassConfig.PubKey.empty()) {
      ++wgTimeouts_;
      OnDisconnectedHook hook;
      {
        std::lock_guard hk(hooksMu_);
        hook = onDisconnected_;
      }
      // When the threshold is reached and a disconnected hook is set, the counter restarts from
      // zero and the hook is queued to reset Rosenpass state.
      if (wgTimeouts_ >= wgTimeoutEscalationThreshold && hook) {
        wgTimeouts_ = 0;
        log_.Warnf("%d consecutive WireGuard handshake timeouts, resetting rosenpass state for peer",
                   wgTimeoutEscalationThreshold);
        after.push_back([hook, key = config_.Key] { hook(key); });
      }
    }
  }
  RunAll(after);
}

// Records the time of the last WireGuard handshake reported by the watcher.
void Conn::onWGHandshakeSuccess(Time when) {
  std::lock_guard lk(mu_);
  lastHandshake_ = when;
}

// A successful check clears the timeout count that onWGDisconnected escalates on.
void Conn::onWGCheckSuccess() {
  std::lock_guard lk(mu_);
  wgTimeouts_ = 0;
}

// ---- guard

void Conn::onGuardEvent(const Context& ctx) {
  // Never takes mu_: a transport change in progress must not hold up offers.
  std::shared_ptr<Handshaker> h;
  std::shared_ptr<StateDump> dump;
  {
    std::lock_guard clk(compMu_);
    h = handshaker_;
    dump = dumpState_;
  }
  // Before Open there is no handshaker, and the event is dropped.
  if (!h) return;
  if (dump) dump->SendOffer();
  if (auto err = h->SendOffer(ctx)) log_.Errorf("failed to send offer: %v", err);
}

// ---- helpers (under mu_)

void Conn::handleConfigurationFailure(const Error& err, const std::shared_ptr<Proxy>& iceProxy) {
  // Called under mu_ when setting the WireGuard endpoint for a new ICE path fails.
  log_.Warnf("Failed to update wg peer configuration: %v", err);
  if (iceProxy) {
    if (auto cerr = iceProxy->CloseConn()) log_.Warnf("Failed to close wg proxy: %v", cerr);
    // The failed proxy is cleared only if it had already been installed.
    if (wgProxyICE_ == iceProxy) wgProxyICE_.reset();
  }
  // Resumes the relay proxy that onICEConnectionIsReady paused before configuring.
  if (wgProxyRelay_) wgProxyRelay_->Work();
}

void Conn::resetEndpoint() {
  // Only the initiator resets; on the other side this does nothing.
  if (!endpointUpdater_->Initiator()) return;
  log_.Infof("reset wg endpoint");
  // Resets the watcher before the address is removed.
  if (wgWatcher_) wgWatcher_->Reset();
  if (auto err = endpointUpdater_->RemoveEndpointAddress()) {
    log_.Warnf("failed to remove endpoint address before update: %v", err);
  }
}

void Conn::handlePendingFirstPacket(const std::shared_ptr<Proxy>& proxy,
                                    const std::shared_ptr<DatagramConn>& direct) {
  // The captured packet is sent at most once. If sending fails it is kept, and the next transport
  // that comes up tries again.
  if (!pendingFirstPacket_) return;
  const std::vector<uint8_t>& pkt = *pendingFirstPacket_;
  if (proxy) {
    if (auto err = proxy->InjectPacket(pkt)) {
      log_.Debugf("failed to reinject captured first packet via proxy: %v", err);
      return;
    }
  } else if (direct) {
    auto n = direct->Write(pkt);
    if (!n) {
      log_.Debugf("failed to reinject captured first packet via direct conn: %v", n.error());
      return;
    }
  } else {
    log_.Debugf("no transport available to reinject captured first packet");
    return;
  }
  log_.Debugf("reinjected captured first packet (%d bytes)", pkt.size());
  pendingFirstPacket_.reset();
}

// The hook's arguments are copied into the queued call, so it can run after mu_ is released; the
// address is the first allowed IP as text.
void Conn::doOnConnected(const std::string& remoteRosenpassKey, const std::string& remoteRosenpassAddr,
                         Deferred& after) {
  OnConnectedHook hook;
  {
    std::lock_guard hk(hooksMu_);
    hook = onConnected_;
  }
  if (!hook) return;
  after.push_back([hook, key = config_.Key, remoteRosenpassKey, addr = AllowedIP().String(), remoteRosenpassAddr] {
    hook(key, remoteRosenpassKey, addr, remoteRosenpassAddr);
  });
}

// Fails when there is no WireGuard interface. The relayed connection is registered with the proxy
// under the peer's allowed IP and the local WireGuard port.
Result<std::shared_ptr<Proxy>> Conn::newProxy(const std::shared_ptr<DatagramConn>& conn) {
  auto& wg = config_.WgConfig.WgInterface;
  if (!wg) return NewError("no WireGuard interface");
  auto p = wg->GetProxy();
  if (!p) return p.error();
  const IPAddrPort ep(AllowedIP(), static_cast<uint16_t>(config_.LocalWgPort));
  if (auto err = (*p)->AddRelayedConn(ctx_, ep, conn)) return Errorf("add relayed conn to proxy: %w", err);
  if (dumpState_) dumpState_->NewLocalProxy();
  return *p;
}

// Connected when either transport is up; otherwise Connecting, never Idle, which only Close sets.
ConnStatus Conn::evalStatus() const {
  return statusICE_.IsConnected() || statusRelay_.IsConnected() ? StatusConnected : StatusConnecting;
}

// TURN-based ICE counts as relayed, just like the relay transport.
bool Conn::relayedNow() const {
  return currentConnPriority_ == ConnPriority::Relay || currentConnPriority_ == ConnPriority::ICETurn;
}

void Conn::updateIceState(const ICEConnInfo& info) {
  if (!services_.StatusRecorder) return;
  State st;
  st.PubKey = config_.Key;
  st.ConnStatus = evalStatus();
  st.ConnStatusUpdate = clock_->WallNow();
  st.Relayed = relayedNow();
  st.LocalIceCandidateType = info.LocalIceCandidateType;
  st.RemoteIceCandidateType = info.RemoteIceCandidateType;
  st.LocalIceCandidateEndpoint = info.LocalIceCandidateEndpoint;
  st.RemoteIceCandidateEndpoint = info.RemoteIceCandidateEndpoint;
  st.RosenpassEnabled = !info.RosenpassPubKey.empty();
  if (auto err = services_.StatusRecorder->UpdatePeerICEState(st)) {
    log_.Warnf("unable to save peer's ICE state, got error: %v", err);
  }
}

void Conn::updateRelayState(const std::string& relayServerAddress, const std::string& remoteRosenpassKey) {
  if (!services_.StatusRecorder) return;
  State st;
  st.PubKey = config_.Key;
  st.ConnStatus = evalStatus();
  st.ConnStatusUpdate = clock_->WallNow();
  st.Relayed = relayedNow();
  st.RelayServerAddress = relayServerAddress;
  st.RosenpassEnabled = !remoteRosenpassKey.empty();
  if (auto err = services_.StatusRecorder->UpdatePeerRelayedState(st)) {
    log_.Warnf("unable to save peer's Relay state, got error: %v", err);
  }
}

// ---- outside mu_

std::optional<WgKey> Conn::presharedKey(const std::string& remoteRosenpassKey) {
  // Order: the plain configured key when Rosenpass is off, or when the remote has no Rosenpass key
  // and permissive mode is on; otherwise none if the validator reports the peer initialized; then
  // the configured key; then a seed-derived key.
  const auto& rp = config_.RosenpassConfig;
  if (rp.PubKey.empty() || (remoteRosenpassKey.empty() && rp.PermissiveMode)) {
    return config_.WgConfig.PreSharedKey;
  }
  PresharedKeyValidator validator;
  {
    std::lock_guard hk(hooksMu_);
    validator = rosenpassInitializedPresharedKeyValidator_;
  }
  // nullopt here means no preshared key is passed along with the endpoint.
  if (validator && validator(config_.Key)) return std::nullopt;
  if (config_.WgConfig.PreSharedKey) return config_.WgConfig.PreSharedKey;
  // Without a seed function, or when it fails, the result is nullopt and an error is logged.
  if (!services_.RosenpassSeed) {
    log_.Errorf("failed to generate Rosenpass initial key: %v", NewError("post-quantum key exchange is not available"));
    return std::nullopt;
  }
  auto key = services_.RosenpassSeed(config_.LocalKey, config_.Key);
  if (!key) {
    log_.Errorf("failed to generate Rosenpass initial key: %v", key.error());
    return std::nullopt;
  }
  return *key;
}

}  // namespace sl::peer
