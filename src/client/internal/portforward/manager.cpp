/*
 * Runs the port-forward lifecycle on the thread that calls Start. It discovers a gateway and
 * creates the UDP mapping, then renews it and checks it on a timer until its context ends. Finally
 * it deletes the mapping, either with the context GracefullyStop handed over or within a fresh
 * cleanup limit. mu_ guards startup and cancel_. mappingLock_ guards mapping_, which other threads
 * read through GetMapping. stopMu_ guards the handed-over context. done_ ends when Start returns,
 * which is what GracefullyStop waits on.
 */
#include "client/internal/portforward/manager.hpp"

#include <regex>

#include "core/env.hpp"
#include "core/format.hpp"

namespace sl::portforward {

namespace {

std::string IPText(const std::optional<IPAddr>& ip) { return ip ? ip->String() : "<nil>"; }

}  // namespace

bool IsOnlyPermanentLeasesError(const Error& err) {
  // Matches the code 725 inside errorCode tags, allowing whitespace around it, anywhere in the
  // error's message.
  static const std::regex re("<errorCode>\\s*725\\s*</errorCode>");
  return err && std::regex_search(err.Message(), re);
}

Manager::Manager(Options opts) : opts_(std::move(opts)) {
  // Empty discovery functions fall back to the real network with the default configuration.
  if (!opts_.discoverNAT) opts_.discoverNAT = [](const Context& c) { return DiscoverNAT(c, DefaultDiscoveryConfig()); };
  if (!opts_.discoverPinhole)
    opts_.discoverPinhole = [](const Context& c) { return DiscoverPinhole(c, DefaultDiscoveryConfig()); };
}

// Only cancels the running task; it does not wait for the task to delete its mapping.
Manager::~Manager() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_();
}

std::optional<Mapping> Manager::GetMapping() const {
  std::lock_guard lk(mappingLock_);
  return mapping_;
}

void Manager::Start(const Context& parent, uint16_t wgPort) {
  std::unique_lock lk(mu_);
  // A set cancel_ means a task is already running, so a second Start returns at once.
  if (cancel_) return;
  if (env::Bool(kEnvDisableNATMapper)) {
    log::Infof("NAT port mapper disabled via %s", std::string(kEnvDisableNATMapper));
    return;
  }
  if (wgPort == 0) {
    log::Warnf("invalid WireGuard port 0; NAT mapping disabled");
    return;
  }
  wgPort_ = wgPort;
  // done_ derives from Background, not from parent, so it ends only when closeDone_ runs. The
  // CloseDone guard calls it on every return path, the early setup failure included.
  std::tie(done_, closeDone_) = WithCancel(Background());
  auto [ctx, cancel] = WithCancel(parent);
  cancel_ = cancel;
  CancelFunc closeDone = closeDone_;
  // The lock is released before any network work so GracefullyStop and the destructor can take mu_
  // meanwhile.
  lk.unlock();
  struct CloseDone {
    CancelFunc f;
    ~CloseDone() { f(); }
  } closeOnExit{closeDone};

  auto gw = setup(ctx);
  if (!gw) {
    log::Infof("port forwarding setup: %v", gw.error());
    return;
  }
  renewLoop(ctx, **gw);

  std::optional<Context> stop;
  {
    std::lock_guard sl(stopMu_);
    // Swapping both takes the context GracefullyStop handed over and empties the slot.
    stop.swap(stopCtx_);
  }
  if (stop) {
    cleanup(*stop, **gw);
  } else {
    // Stopped by cancellation alone: delete within a fresh limit, still on
    // this task, so whoever waits for the task (the engine's stop) also
    // waits for the gateway to hear of it.
    auto [cctx, ccancel] = WithTimeout(Background(), opts_.cleanup);
    cleanup(cctx, **gw);
    ccancel();
  }
}

Result<std::shared_ptr<Gateway>> Manager::setup(const Context& ctx) {
  auto [dctx, dcancel] = WithTimeout(ctx, opts_.discovery);
  auto gw = discover(dctx);
  dcancel();
  if (!gw) return Errorf("discover gateway: %w", gw.error());
  log::Infof("discovered NAT gateway: %s", (*gw)->Type());
  if (auto err = createMapping(ctx, **gw)) return Errorf("create port mapping: %w", err);
  // A pinhole failure is only logged; the IPv4 mapping already made still counts as setup success.
  if ((*gw)->ReportsPinholes()) {
    if (auto err = (*gw)->PinholeResult()) {
      log::Warnf("IPv6 pinhole: %v", err);
    } else {
      log::Infof("IPv6 pinhole open");
    }
  }
  return gw;
}

Result<std::shared_ptr<Gateway>> Manager::discover(const Context& ctx) {
  // Leave time for the pinhole search when the NAT search finds nothing.
  Duration natLimit = opts_.discovery;
  if (auto dl = ctx.Deadline()) {
    const Duration left = std::chrono::duration_cast<Duration>(*dl - SteadyClock::now());
    // Example: 10s left with a 3s pinhole share gives the NAT search 7s. With 2s left, the NAT
    // search takes all of it and the pinhole search starts on a context about to end.
    natLimit = left > opts_.pinholeDiscovery ? left - opts_.pinholeDiscovery : left;
  }
  auto [nctx, ncancel] = WithTimeout(ctx, natLimit);
  auto gw = opts_.discoverNAT(nctx);
  ncancel();
  if (gw) return gw;
  // Only the no-NAT error falls through to the pinhole search; any other error from discoverNAT is
  // returned as is.
  if (!Is(gw.error(), ErrNoNATFound)) return gw.error();
  auto pin = opts_.discoverPinhole(ctx);
  if (pin) {
    log::Infof("no IPv4 gateway, continuing with an IPv6 pinhole only");
    return pin;
  }
  log::Debugf("no IPv6 pinhole after %v: %v", gw.error(), pin.error());
  // When both searches fail, the NAT error is returned and the pinhole error is only logged.
  return gw.error();
}

Error Manager::createMapping(const Context& parent, Gateway& gw) {
  // One requestTimeout bounds both AddPortMapping attempts and the external-address query
  // together.
  auto [ctx, cancel] = WithTimeout(parent, opts_.requestTimeout);
  Duration asked = opts_.mappingTTL;
  auto lease = gw.AddPortMapping(ctx, "udp", wgPort_, kMappingDescription, asked);
  if (!lease && IsOnlyPermanentLeasesError(lease.error())) {
    log::Infof("gateway only supports permanent leases, retrying with indefinite duration");
    asked = Duration(0);
    lease = gw.AddPortMapping(ctx, "udp", wgPort_, kMappingDescription, asked);
  }
  if (!lease) {
    cancel();
    return lease.error();
  }
  Mapping m;
  m.Protocol = "udp";
  m.InternalPort = wgPort_;
  m.ExternalPort = lease->externalPort;
  m.NATType = gw.Type();
  // Renewals follow what the gateway granted, which may be less than asked.
  m.TTL = asked == Duration(0) ? Duration(0) : (lease->lifetime > Duration(0) ? lease->lifetime : asked);
  // Failing to read the external address still leaves a usable mapping, with ExternalIP empty.
  if (auto ip = gw.GetExternalAddress(ctx)) {
    m.ExternalIP = *ip;
  } else {
    log::Debugf("failed to get external address: %v", ip.error());
  }
  cancel();
  requestedLease_ = asked;
  log::Infof("created port mapping: %d -> %d via %s (external IP: %s)", int(m.InternalPort), int(m.ExternalPort),
             m.NATType, IPText(m.ExternalIP));
  std::lock_guard lk(mappingLock_);
  mapping_ = m;
  return Error();
}

Duration Manager::renewInterval() const {
  std::lock_guard lk(mappingLock_);
  const Duration ttl = mapping_ ? mapping_->TTL : Duration(0);
  // Half the granted lease; never a busy loop for a lease of a second.
  return std::max<Duration>(ttl / 2, std::chrono::milliseconds(500));
}

void Manager::renewLoop(const Context& ctx, Gateway& gw) {
  bool permanent;
  {
    std::lock_guard lk(mappingLock_);
    permanent = !mapping_ || mapping_->TTL == Duration(0);
  }
  // A permanent mapping is never renewed, so only the health-check time wakes the loop.
  SteadyTime renewAt = permanent ? SteadyTime::max() : SteadyClock::now() + renewInterval();
  SteadyTime healthAt = SteadyClock::now() + opts_.healthInterval;
  while (!ctx.WaitUntil(std::min(renewAt, healthAt))) {
    const SteadyTime now = SteadyClock::now();
    if (now >= renewAt) {
      if (auto err = renew(ctx, gw)) log::Warnf("failed to renew port mapping: %v", err);
      // A failed renewal is retried only after a full interval, not sooner.
      renewAt = SteadyClock::now() + renewInterval();
    }
    if (now >= healthAt) {
      // A mapping recreated after a server restart has a fresh lease, so the renewal timer
      // restarts from now.
      if (healthCheck(ctx, gw) && !permanent) renewAt = SteadyClock::now() + renewInterval();
      healthAt = SteadyClock::now() + opts_.healthInterval;
    }
  }
}

Error Manager::renew(const Context& parent, Gateway& gw) {
  std::optional<Mapping> m = GetMapping();
  if (!m) return NewError("no mapping");
  auto [ctx, cancel] = WithTimeout(parent, opts_.requestTimeout);
  // Renewals ask for requestedLease_, not the granted TTL, so a gateway that forced a permanent
  // lease keeps getting 0.
  auto lease = gw.AddPortMapping(ctx, m->Protocol, m->InternalPort, kMappingDescription, requestedLease_);
  cancel();
  if (!lease) return Errorf("add port mapping: %w", lease.error());
  if (lease->externalPort != m->ExternalPort)
    log::Warnf("external port changed on renewal: %d -> %d (candidate may be stale)", int(m->ExternalPort),
               int(lease->externalPort));
  {
    std::lock_guard lk(mappingLock_);
    if (mapping_) {
      mapping_->ExternalPort = lease->externalPort;
      // TTL follows the gateway only for timed leases whose lifetime was reported; the external
      // port is updated either way.
      if (requestedLease_ > Duration(0) && lease->lifetime > Duration(0)) mapping_->TTL = lease->lifetime;
    }
  }
  log::Debugf("renewed port mapping: %d -> %d", int(m->InternalPort), int(lease->externalPort));
  return Error();
}

bool Manager::healthCheck(const Context& parent, Gateway& gw) {
  if (env::Bool(kEnvDisablePCPHealthCheck)) return false;
  if (!GetMapping() || !gw.TracksEpoch()) return false;
  auto [ctx, cancel] = WithTimeout(parent, opts_.healthTimeout);
  auto check = gw.CheckEpoch(ctx);
  cancel();
  if (!check) {
    log::Debugf("PCP health check failed: %v", check.error());
    return false;
  }
  if (!check->lostState) return false;
  log::Warnf("PCP server restart detected (epoch=%d), recreating port mapping", check->epoch);
  // The recreation uses parent, so it gets the full requestTimeout rather than what remains of the
  // health timeout.
  if (auto err = renew(parent, gw)) {
    log::Errorf("failed to recreate port mapping after server restart: %v", err);
    return false;
  }
  return true;
}

void Manager::cleanup(const Context& ctx, Gateway& gw) {
  std::optional<Mapping> m;
  {
    std::lock_guard lk(mappingLock_);
    // Swapping clears mapping_ before the delete, so GetMapping returns none from here on, even
    // when the delete fails.
    m.swap(mapping_);
  }
  if (!m) return;
  if (auto err = gw.DeletePortMapping(ctx, m->Protocol, m->InternalPort)) {
    log::Warnf("delete port mapping on stop: %v", err);
    return;
  }
  log::Infof("deleted port mapping for port %d", int(m->InternalPort));
}

Error Manager::GracefullyStop(const Context& ctx) {
  std::lock_guard lk(mu_);
  if (!cancel_) return Error();
  {
    std::lock_guard sl(stopMu_);
    // An earlier handed-over context is not replaced.
    if (!stopCtx_) stopCtx_ = ctx;
  }
  cancel_();
  // Clearing cancel_ lets a later Start run again and makes the destructor skip cancelling.
  cancel_ = nullptr;
  // Wait for the task or for ctx, whichever ends first.
  auto [w, wcancel] = WithCancel(ctx);
  // w ends either when the task ends, through wcancel, or when ctx ends. mu_ stays held, which
  // Start no longer needs after startup.
  auto h = done_.OnDone(wcancel);
  w.Wait();
  h.Stop();
  wcancel();
  // Success only if the task really ended; otherwise ctx's own error is returned.
  if (done_.Done()) return Error();
  return ctx.Err();
}

}  // namespace sl::portforward
