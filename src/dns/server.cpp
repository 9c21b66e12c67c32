/*
 * Builds the DNS server: a handler chain fed by an in-memory or listener service, with local
 * zones, per-domain upstream groups and a fallback to the host's original nameservers.
 * UpdateDNSServer, under mux_, rebuilds the chain's handlers from each network config and pushes
 * the derived host config through the host manager, which also registers the fallback.
 * RegisterHandler and DeregisterHandler add domains counted in extraDomains_, pushed to the host
 * at once or at EndBatch. A health loop, woken by updates or every healthInterval, merges upstream
 * health from the chain, decides per nameserver group whether to warn, and reports states and
 * events to the status recorder.
 */
#include "dns/server.hpp"

#include <algorithm>
#include <set>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "dns/runtime.hpp"

namespace sl::dns {

namespace {

constexpr const char* kWarnDelayEnv = "SL_DNS_HEALTH_WARNING_DELAY";
constexpr Duration kDefaultWarnDelay = std::chrono::seconds(60);
// Upstream successes and failures older than this no longer count in RefreshHealth.
constexpr Duration kHealthWindow = std::chrono::seconds(60);
// Cap on the extra grace earned from the selected route count, one second per hundred routes.
constexpr Duration kMaxGrace = std::chrono::seconds(30);
// Deadline for the CNAME-chasing queries the local resolver sends through the chain.
constexpr Duration kInternalResolveLimit = std::chrono::seconds(4);

bool NetstackMode() { return env::ExactTrue("SL_USE_NETSTACK_MODE"); }

// Sorts copies of both lists so that groups naming the same servers and domains in another order
// share one key; the key identifies a group in projections_ and in the reported states.
std::string GroupKey(const std::vector<std::string>& servers, const std::vector<std::string>& domains) {
  auto s = servers;
  auto d = domains;
  std::sort(s.begin(), s.end());
  std::sort(d.begin(), d.end());
  return Sprintf("%v_%v", s, d);
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

}  // namespace

// Read from the environment on each call; a missing value gives 60 s silently, while an
// unparsable, zero or negative one gives 60 s with a warning.
Duration HealthWarningDelay() {
  auto v = env::LookupNonEmpty(kWarnDelayEnv);
  if (!v) return kDefaultWarnDelay;
  auto d = ParseDuration(*v);
  if (!d.ok()) {
    log::Warnf("invalid %s value %q, using default %v: %v", kWarnDelayEnv, *v, kDefaultWarnDelay, d.error());
    return kDefaultWarnDelay;
  }
  if (d->count() <= 0) {
    log::Warnf("%s must be positive, got %v, using default %v", kWarnDelayEnv, *d, kDefaultWarnDelay);
    return kDefaultWarnDelay;
  }
  return *d;
}

// A factory rather than a plain constructor because the callbacks below hold a weak_ptr to the
// server, which needs the shared_ptr to exist first; once the server is gone each callback does
// nothing or reports an error, and none of them keeps it alive.
Result<std::shared_ptr<DefaultServer>> DefaultServer::NewDefaultServer(const Context& ctx, ServerOptions opts) {
  // A custom address that fails to parse fails construction before the server object exists.
  if (!opts.customAddress.empty()) {
    auto ap = IPAddrPort::Parse(opts.customAddress);
    if (!ap.ok()) return Errorf("unable to parse the custom dns address, got error: %s", ap.error());
    opts.listener.customAddr = *ap;
  }
  std::shared_ptr<DefaultServer> s(new DefaultServer(ctx, std::move(opts)));
  std::weak_ptr<DefaultServer> weak = s;
  DispatchFn dispatch = LimitInflight(
      [weak](ResponseWriterPtr w, const Message& r) {
        // Queries arriving after the server is destroyed are dropped, as the weak lock fails.
        if (auto self = weak.lock()) self->chain_.ServeDNS(self->ctx_, std::move(w), r);
      },
      kMaxQueriesInFlight);
  // Userspace-bound interfaces get a service answered from memory; otherwise a listener takes the
  // interface's address as its overlay IP.
  if (s->opts_.iface && s->opts_.iface->IsUserspaceBind()) {
    s->service_ = NewMemoryService(*s->runtime_, dispatch, s->opts_.iface);
  } else {
    ListenerOptions lo = s->opts_.listener;
    if (s->opts_.iface) lo.overlayIP = s->opts_.iface->Address();
    s->service_ = NewListenerService(*s->runtime_, dispatch, lo);
  }
  // CNAME targets outside the local zones go to the upstreams only, never
  // back into this server through the host's resolver.
  s->localResolver_->SetExternalResolver(
      [weak](const Context& ctx, const std::string& name, uint16_t qtype, std::function<void(Result<Message>)> done) {
        auto self = weak.lock();
        if (!self) {
          done(Errorf("dns server stopped"));
          return;
        }
        // A fresh recursive query with a random id, answered by the chain from PriorityUpstream
        // on; the timeout's cancel runs when the result arrives, before done is called.
        Message q;
        q.hdr.id = static_cast<uint16_t>(RandomUint32());
        q.hdr.recursionDesired = true;
        q.question.push_back(Question{name, qtype, cls::INET});
        auto limited = WithTimeout(ctx, kInternalResolveLimit);
        Context rctx = limited.first;
        CancelFunc cancel = limited.second;
        self->chain_.ResolveInternalAsync(rctx, q, PriorityUpstream,
                                          [cancel, done](Result<Message> res) {
                                            cancel();
                                            done(std::move(res));
                                          });
      });
  if (auto st = s->opts_.statusRecorder) {
    std::weak_ptr<peer::StatusRecorder> ws = st;
    // Reports whether the peer owning an IP is connected; no answer when the recorder is gone or
    // knows no such peer.
    s->localResolver_->SetPeerConnChecker([ws](const IPAddr& ip) -> std::optional<bool> {
      auto st = ws.lock();
      if (!st) return std::nullopt;
      auto p = st->PeerStateByIP(ip.String());
      if (!p) return std::nullopt;
      return p->ConnStatus == peer::ConnStatus::Connected;
    });
  }
  // Upstream queries use the interface MTU when there is an interface, else the configured value.
  s->opts_.upstream.mtu = s->opts_.iface ? s->opts_.iface->MTU() : s->opts_.upstream.mtu;
  s->opts_.upstream.routePeer = [weak](const IPAddr& ip) -> std::optional<std::string> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    return self->RoutePeer(ip);
  };
  return s;
}

DefaultServer::DefaultServer(const Context& ctx, ServerOptions opts) : opts_(std::move(opts)) {
  // ctx_ is a cancellable child of ctx, cancelled in Stop; the runtime must exist before the
  // default upstream client, which is built on it.
  std::tie(ctx_, ctxCancel_) = WithCancel(ctx);
  runtime_ = std::make_unique<Runtime>();
  client_ = opts_.upstreamClient ? opts_.upstreamClient : NewSocketUpstreamClient(*runtime_);
  localResolver_ = std::make_shared<LocalResolver>();
  mgmtCache_ = std::make_shared<MgmtCacheResolver>(&chain_, opts_.hostResolver ? opts_.hostResolver
                                                                                 : SystemHostResolver());
  hostManager_ = std::make_shared<NoopHostManager>();
}

DefaultServer::~DefaultServer() {
  Stop();
}

std::optional<std::string> DefaultServer::RoutePeer(const IPAddr& ip) const {
  if (!opts_.statusRecorder) return std::nullopt;
  std::optional<std::string> best;
  int bestBits = -1;
  for (const auto& p : opts_.statusRecorder->GetPeerStates()) {
    for (const auto& r : p.Routes) {
      auto pfx = Prefix::Parse(r);
      if (!pfx.ok() || !pfx->Contains(ip) || pfx->Bits() <= bestBits) continue;
      bestBits = pfx->Bits();
      best = Sprintf("%s (%s)", p.FQDN.empty() ? p.PubKey : p.FQDN, peer::ToString(p.ConnStatus));
    }
  }
  return best;
}

IPAddrPort DefaultServer::ServiceAddr() const { return IPAddrPort(service_->RuntimeIP(), service_->RuntimePort()); }

HostDNSConfig DefaultServer::CurrentConfig() const {
  std::lock_guard lock(mux_);
  return currentConfig_;
}

// Without a factory the current manager stays and this counts as success; a factory failure is
// logged with errPrefix and leaves the previous manager in place.
bool DefaultServer::CreateHostManagerLocked(std::string_view errPrefix) {
  if (!opts_.hostManagerFactory) {
    log::Debugf("no host DNS manager available, keeping %s", hostManager_->string());
    return true;
  }
  std::string name = opts_.iface ? opts_.iface->Name() : "";
  auto hm = opts_.hostManagerFactory(name);
  if (!hm.ok()) {
    log::Errorf("%s", Sprintf("%s: %v", std::string(errPrefix), hm.error()));
    return false;
  }
  hostManager_ = *hm;
  hostManagerReal_ = true;
  return true;
}

Error DefaultServer::Initialize() {
  std::lock_guard lock(mux_);
  // Returns early on a second call, or when EnableDNSLocked already installed a real manager;
  // initialized_ is set before the factory runs, so after a factory failure a later call also
  // returns early.
  if (initialized_ || hostManagerReal_) return Error();
  initialized_ = true;
  if (opts_.registerShutdownState) opts_.registerShutdownState(opts_.stateManager);
  {
    std::lock_guard hl(healthMu_);
    if (!healthStarted_) {
      healthStarted_ = true;
      // Stop (also run by the destructor) waits for this task.
      tasks_.Go([this] { HealthLoop(); });
    }
  }
  // With system DNS disabled or netstack mode on, the no-op manager stays; the health loop has
  // still been started.
  if (opts_.disableSys || NetstackMode()) {
    log::Infof("system DNS is disabled, not setting up host manager");
    return Error();
  }
  if (!opts_.hostManagerFactory) return Error();
  std::string name = opts_.iface ? opts_.iface->Name() : "";
  auto hm = opts_.hostManagerFactory(name);
  if (!hm.ok()) return Errorf("initialize: %w", hm.error());
  hostManager_ = *hm;
  hostManagerReal_ = true;
  return Error();
}

// Starts the service, then installs a real host manager if none is in place and system DNS is
// allowed; each failure is only logged and stops the rest, and the caller carries on with the
// update.
void DefaultServer::EnableDNSLocked() {
  if (auto err = service_->Listen()) {
    log::Errorf("failed to enable DNS: %v", Errorf("start DNS service: %w", err));
    return;
  }
  if (!hostManagerReal_ && !opts_.disableSys && !NetstackMode() && opts_.hostManagerFactory) {
    log::Infof("DNS service re-enabled, initializing host manager");
    // The host is pointed at the service's runtime IP, so no manager is made without a valid one.
    if (!service_->RuntimeIP().IsValid()) {
      log::Errorf("failed to enable DNS: %v", Errorf("DNS service runtime IP is invalid"));
      return;
    }
    std::string name = opts_.iface ? opts_.iface->Name() : "";
    auto hm = opts_.hostManagerFactory(name);
    if (!hm.ok()) {
      log::Errorf("failed to enable DNS: %v", Errorf("initialize host manager: %w", hm.error()));
      return;
    }
    hostManager_ = *hm;
    hostManagerReal_ = true;
  }
}

// Undoes EnableDNSLocked: fallback removed, host DNS restored, the saved shutdown state deleted
// only after a successful restore on a real manager, then the no-op manager installed. Clearing
// currentConfigHash_ makes the next ApplyHostConfigLocked push the config instead of skipping it
// as unchanged.
void DefaultServer::DisableDNSLocked() {
  log::Debugf("deregistering fallback handlers");
  RemoveFallbackLocked();
  if (auto err = hostManager_->restoreHostDNS()) {
    log::Errorf("failed to restore host DNS settings: %v", err);
  } else if (hostManagerReal_) {
    if (auto err = opts_.stateManager.DeleteState("dns_state")) {
      log::Errorf("failed to delete shutdown dns state: %v", err);
    }
  }
  hostManager_ = std::make_shared<NoopHostManager>();
  hostManagerReal_ = false;
  currentConfigHash_.reset();
  service_->Stop();
}

// Keeps only UDP nameservers and drops any equal to this server's own address, which would loop
// queries back here; with an invalid own address that check drops nothing.
std::vector<IPAddrPort> DefaultServer::FilterNameServersLocked(const NameServerGroup& g) const {
  std::vector<IPAddrPort> out;
  IPAddrPort own = ServiceAddr();
  for (const auto& ns : g.NameServers) {
    IPAddrPort ap(ns.IP, static_cast<uint16_t>(ns.Port));
    if (ns.NSType != NameServerType::UDP) {
      log::Warnf("skipping nameserver %s with type %s, this peer supports only %s", ap.String(), ToString(ns.NSType),
                 ToString(NameServerType::UDP));
      continue;
    }
    if (own.IsValid() && ap == own) {
      log::Warnf("skipping nameserver %s as it matches our DNS server IP, preventing potential loop", ap.String());
      continue;
    }
    out.push_back(ap);
  }
  return out;
}

// Merges groups by domain, so two groups for example.com. become one UpstreamResolver holding both
// as separate groups. Every primary group goes under the root with PriorityDefault; other groups
// go under each lowercased FQDN domain with PriorityUpstream. Groups with no servers are skipped,
// but a non-primary group without domains, or any empty domain string, fails the whole update.
Result<std::vector<DefaultServer::MuxUpdate>> DefaultServer::BuildUpstreamHandlersLocked(const Config& c) {
  // domain → its groups, in order of first appearance
  std::vector<std::string> order;
  std::map<std::string, std::vector<const NameServerGroup*>> byDomain;
  for (const auto& g : c.NameServerGroups) {
    if (g.NameServers.empty()) {
      log::Warnf("received a nameserver group with empty nameserver list");
      continue;
    }
    if (!g.Primary && g.Domains.empty()) {
      return Errorf("received a non primary nameserver group with an empty domain list");
    }
    for (const auto& d : g.Domains) {
      if (d.empty()) return Errorf("received a nameserver group with an empty domain element");
    }
    auto add = [&](const std::string& d) {
      // order records each domain's first appearance, so handlers come out in config order rather
      // than map order.
      if (!byDomain.contains(d)) order.push_back(d);
      byDomain[d].push_back(&g);
    };
    if (g.Primary) {
      add(".");
    } else {
      for (const auto& d : g.Domains) add(Fqdn(ToLowerASCII(d)));
    }
  }
  std::vector<MuxUpdate> out;
  for (const auto& d : order) {
    int prio = d == "." ? PriorityDefault : PriorityUpstream;
    auto r = std::make_shared<UpstreamResolver>(ctx_, client_, d, opts_.upstream);
    int groups = 0;
    for (const auto* g : byDomain[d]) {
      auto servers = FilterNameServersLocked(*g);
      if (servers.empty()) {
        log::Warnf("nameserver group for domain=%s yielded no usable servers, skipping", d);
        continue;
      }
      r->AddGroup(std::move(servers));
      ++groups;
    }
    // A domain whose groups all filtered to nothing gets no handler, and its resolver is dropped.
    if (groups == 0) {
      log::Warnf("no usable nameservers for domain=%s", d);
      continue;
    }
    log::Debugf("creating merged handler for domain=%s with %d group(s) priority=%d", d, groups, prio);
    out.push_back(MuxUpdate{d, r, prio});
  }
  return out;
}

Error DefaultServer::UpdateDNSServer(uint64_t serial, const Config& config) {
  std::unique_lock lock(mux_);
  if (auto err = ctx_.Err()) {
    log::Infof("not updating DNS server as context is closed");
    return err;
  }
  // Serials may repeat but not go backwards; an update 3 behind reports 3.
  if (serial < updateSerial_) {
    return Errorf("not applying dns update, error: network update is %d behind the last applied update",
                  updateSerial_ - serial);
  }
  uint64_t hash = HashConfig(config);
  // An unchanged config hash only advances the serial; nothing is re-applied, not even the service
  // enable state.
  if (previousConfigHash_ && *previousConfigHash_ == hash) {
    log::Debugf("not applying the dns configuration update as there is nothing new");
    updateSerial_ = serial;
    return Error();
  }

  if (config.ServiceEnable) {
    EnableDNSLocked();
  } else {
    DisableDNSLocked();
  }

  // Local zones.
  std::vector<CustomZone> zones;
  std::vector<MuxUpdate> handlers;
  for (const auto& z : config.CustomZones) {
    // A zone with no records is skipped entirely; records of a class other than IN are dropped,
    // but the zone keeps its handler even if none remain.
    if (z.Records.empty()) {
      log::Warnf("received a custom zone with empty records, skipping domain: %s", z.Domain);
      continue;
    }
    CustomZone kept = z;
    kept.Records.clear();
    for (const auto& r : z.Records) {
      if (r.Class != "IN") {
        log::Warnf("received an invalid class type: %s", r.Class);
        continue;
      }
      kept.Records.push_back(r);
    }
    // Every kept zone routes to the shared localResolver_ at PriorityLocal.
    handlers.push_back(MuxUpdate{Fqdn(ToLowerASCII(z.Domain)), localResolver_, PriorityLocal});
    zones.push_back(std::move(kept));
  }

  auto ups = BuildUpstreamHandlersLocked(config);
  // An upstream config error returns before the chain is touched, so the previous handlers stay;
  // the service enable or disable above has already run.
  if (!ups.ok()) return Errorf("apply configuration: %w", Errorf("upstream handler updater: %w", ups.error()));
  for (auto& u : *ups) handlers.push_back(std::move(u));

  // Replace the previous configuration's handlers.
  for (const auto& h : dnsMuxHandlers_) {
    // Old handlers are removed and stopped before the new ones go in; localResolver_ is shared
    // across configs and only updated, never stopped here.
    chain_.RemoveHandler(h.domain, h.priority);
    if (h.handler != localResolver_) h.handler->Stop();
  }
  for (const auto& h : handlers) chain_.AddHandler(h.domain, h.handler, h.priority);
  dnsMuxHandlers_ = std::move(handlers);
  localResolver_->Update(zones);

  // What the host is told.
  HostDNSConfig hc;
  // Every domain of a group with servers and every custom zone is listed for the host; any primary
  // group with servers makes the host route all queries here.
  for (const auto& g : config.NameServerGroups) {
    if (g.NameServers.empty()) continue;
    if (g.Primary) hc.RouteAll = true;
    for (const auto& d : g.Domains) {
      hc.Domains.push_back(DomainConfig{false, Fqdn(ToLowerASCII(d)), !g.SearchDomainsEnabled});
    }
  }
  for (const auto& z : config.CustomZones) {
    hc.Domains.push_back(DomainConfig{false, Fqdn(ToLowerASCII(z.Domain)), z.SearchDomainDisabled});
  }
  IPAddrPort sa = ServiceAddr();
  hc.ServerIP = sa.Addr();
  hc.ServerPort = sa.Port();
  // A host manager that cannot use a port other than 53 cannot send all queries here, so routing
  // all is turned off while per-domain routing stays.
  if (hc.ServerPort != 53 && !hostManager_->supportCustomPort() && hc.RouteAll) {
    hc.RouteAll = false;
    log::Warnf(
        "the DNS manager of this peer doesn't support custom port. Disabling primary DNS setup. "
        "Learn more at: docs/dns.md#custom-port");
  }
  currentConfig_ = hc;
  ApplyHostConfigLocked();

  if (!opts_.stateManager.IsNil()) {
    auto sm = opts_.stateManager;
    auto ctx = ctx_;
    // Persisting runs as a task outside mux_; Stop waits for it through tasks_.
    tasks_.Go([sm, ctx]() mutable {
      if (auto err = sm.PersistState(ctx)) log::Errorf("Failed to persist dns state: %v", err);
    });
  }
  nsGroups_ = config.NameServerGroups;
  updateSerial_ = serial;
  previousConfigHash_ = hash;
  // mux_ is released before waking the health loop so its refresh, which takes mux_, can read the
  // new nameserver groups straight away.
  lock.unlock();
  WakeHealth();
  return Error();
}

// Adds each registered extra domain not already in the config, hashes the result and applies it
// only when it differs from the last applied hash. The hash and the fallback change only after the
// host manager accepts the config, so a rejected config is tried again on the next call.
void DefaultServer::ApplyHostConfigLocked() {
  // Nothing is pushed to the host once the server's context is cancelled.
  if (ctx_.Done()) return;
  HostDNSConfig cfg = currentConfig_;
  std::vector<std::string> extra;
  for (const auto& entry : extraDomains_) {
    const std::string& d = entry.first;
    bool present = std::any_of(cfg.Domains.begin(), cfg.Domains.end(),
                               [&](const DomainConfig& dc) { return dc.Domain == d; });
    if (present) continue;
    cfg.Domains.push_back(DomainConfig{false, d, true});
    extra.push_back(d);
  }
  if (!extra.empty()) log::Debugf("extra match domains: %v", extra);
  uint64_t h = HashHostConfig(cfg);
  if (currentConfigHash_ && *currentConfigHash_ == h) {
    log::Debugf("not applying host config as there are no changes");
    return;
  }
  log::Debugf("applying host config as there are changes");
  if (auto err = hostManager_->applyDNSConfig(cfg, opts_.stateManager)) {
    log::Errorf("failed to apply DNS host manager update: %v", err);
    return;
  }
  currentConfigHash_ = h;
  RegisterFallbackLocked();
}

void DefaultServer::RemoveFallbackLocked() {
  // No-op without a fallback; otherwise unregisters it from the root at PriorityFallback and stops
  // it.
  if (!fallbackHandler_) return;
  chain_.RemoveHandler(".", PriorityFallback);
  fallbackHandler_->Stop();
  fallbackHandler_.reset();
}

// The host's original nameservers, minus this server's own IP, become one fallback group on the
// root at port 53; the previous fallback is removed first, and with no servers left the fallback
// is just removed.
void DefaultServer::RegisterFallbackLocked() {
  IPAddr own = service_->RuntimeIP();
  std::vector<IPAddrPort> servers;
  for (const auto& ip : hostManager_->getOriginalNameservers()) {
    if (ip == own) {
      log::Debugf("skipping original nameserver %s as it is the same as the server IP %s", ip.String(), own.String());
      continue;
    }
    servers.emplace_back(ip, 53);
  }
  if (servers.empty()) {
    log::Debugf("no fallback upstreams to register; clearing PriorityFallback handler");
    RemoveFallbackLocked();
    return;
  }
  std::vector<std::string> texts;
  for (const auto& s : servers) texts.push_back(s.String());
  log::Debugf("registering original nameservers %v as upstream handlers with priority %d", texts, PriorityFallback);
  auto r = std::make_shared<UpstreamResolver>(ctx_, client_, ".", opts_.upstream);
  r->AddGroup(servers);
  RemoveFallbackLocked();
  fallbackHandler_ = r;
  chain_.AddHandler(".", r, PriorityFallback);
}

void DefaultServer::RegisterHandler(const std::vector<std::string>& domains, std::shared_ptr<Handler> handler,
                                    int priority) {
  std::lock_guard lock(mux_);
  for (const auto& d : domains) {
    std::string fq = Fqdn(ToLowerASCII(d));
    chain_.AddHandler(fq, handler, priority);
    // Wildcard and plain forms share one count: registering *.a.com and a.com adds 2 to a.com.,
    // and the host entry stays until deregistering brings that count to zero.
    std::string plain = fq.starts_with("*.") ? fq.substr(2) : fq;
    ++extraDomains_[plain];
  }
  if (!batchMode_) ApplyHostConfigLocked();
}

void DefaultServer::DeregisterHandler(const std::vector<std::string>& domains, int priority) {
  std::lock_guard lock(mux_);
  for (const auto& d : domains) {
    std::string fq = Fqdn(ToLowerASCII(d));
    chain_.RemoveHandler(fq, priority);
    std::string plain = fq.starts_with("*.") ? fq.substr(2) : fq;
    auto it = extraDomains_.find(plain);
    // Unknown domains are ignored and a count is never kept at zero or below.
    if (it != extraDomains_.end() && --it->second <= 0) extraDomains_.erase(it);
  }
  if (!batchMode_) ApplyHostConfigLocked();
}

void DefaultServer::BeginBatch() {
  std::lock_guard lock(mux_);
  log::Debugf("DNS batch mode enabled");
  // In batch mode Register and Deregister still change the chain and counts but leave the host
  // push to EndBatch; CancelBatch leaves batch mode without pushing, so those changes reach the
  // host with the next apply.
  batchMode_ = true;
}

void DefaultServer::EndBatch() {
  std::lock_guard lock(mux_);
  log::Debugf("DNS batch mode disabled, applying accumulated changes");
  batchMode_ = false;
  ApplyHostConfigLocked();
}

void DefaultServer::CancelBatch() {
  std::lock_guard lock(mux_);
  log::Debugf("DNS batch mode cancelled");
  batchMode_ = false;
}

void DefaultServer::SetFirewall(std::function<Error(const IPAddr&, uint16_t, uint16_t)> addDNAT,
                                std::function<Error(const IPAddr&, uint16_t, uint16_t)> removeDNAT) {
  // The listener reads these when it starts; a running listener keeps the
  // ones it started with.
  std::lock_guard lock(mux_);
  opts_.listener.addDNAT = std::move(addDNAT);
  opts_.listener.removeDNAT = std::move(removeDNAT);
}

void DefaultServer::SetRouteSources(std::function<std::vector<ClientRoute>()> selected,
                                    std::function<std::vector<ClientRoute>()> active) {
  std::lock_guard lock(mux_);
  selectedRoutes_ = std::move(selected);
  activeRoutes_ = std::move(active);
}

void DefaultServer::SetPeerActivator(std::shared_ptr<PeerActivator> activator) {
  localResolver_->SetPeerActivator(std::move(activator));
}

// Built from the config UpdateDNSServer stored, not from the extra registered domains.
std::vector<std::string> DefaultServer::SearchDomains() const {
  std::lock_guard lock(mux_);
  std::vector<std::string> out;
  for (const auto& d : currentConfig_.Domains) {
    if (!d.Disabled && !d.MatchOnly) out.push_back(d.Domain);
  }
  return out;
}

// Both delegate to the management cache with the server's context, which Stop cancels.
Error DefaultServer::PopulateManagementDomain(const std::string& mgmtURL) {
  return mgmtCache_->PopulateManagementDomain(ctx_, mgmtURL);
}

void DefaultServer::UpdateServerConfig(const ServerDomains& domains) { mgmtCache_->UpdateServerConfig(ctx_, domains); }

// stopped_, set under healthMu_, lets only the first call proceed and wakes the health loop to
// exit. The context is cancelled before anything is torn down, so work still running sees it.
void DefaultServer::Stop() {
  {
    std::lock_guard hl(healthMu_);
    if (stopped_) return;
    stopped_ = true;
    healthCv_.notify_all();
  }
  ctxCancel_();
  mgmtCache_->Stop();
  {
    std::lock_guard lock(mux_);
    log::Debugf("deregistering fallback handlers");
    RemoveFallbackLocked();
    if (auto err = hostManager_->restoreHostDNS()) {
      log::Errorf("failed to disable DNS: %v", err);
    } else if (hostManagerReal_) {
      if (auto err = opts_.stateManager.DeleteState("dns_state")) {
        log::Errorf("failed to delete shutdown dns state: %v", err);
      }
    }
    hostManager_ = std::make_shared<NoopHostManager>();
    hostManagerReal_ = false;
    for (const auto& h : dnsMuxHandlers_) {
      chain_.RemoveHandler(h.domain, h.priority);
      if (h.handler != localResolver_) h.handler->Stop();
    }
    dnsMuxHandlers_.clear();
    extraDomains_.clear();
  }
  service_->Stop();
  localResolver_->Stop();
  // Waits for the health loop and persist tasks before ending the I/O thread they may still depend
  // on.
  tasks_.Wait();
  runtime_->Stop();
  // The health loop has ended: nothing reports these groups healthy again.
  if (auto st = opts_.statusRecorder) {
    auto states = st->GetDNSStates();
    const Error stopped = NewError("DNS server stopped");
    for (auto& g : states) {
      g.Enabled = false;
      g.Err = stopped;
    }
    st->UpdateDNSStates(states);
  }
}

// ---- health

void DefaultServer::WakeHealth() {
  std::lock_guard hl(healthMu_);
  healthWake_ = true;
  healthCv_.notify_all();
}

// Refreshes after each wake or every healthInterval; healthWake_ is cleared before the refresh so
// a wake during it brings another pass, and stopped_ is checked after each wait so no new refresh
// starts after Stop.
void DefaultServer::HealthLoop() {
  for (;;) {
    {
      std::unique_lock hl(healthMu_);
      healthCv_.wait_for(hl, opts_.healthInterval, [&] { return healthWake_ || stopped_; });
      if (stopped_) return;
      healthWake_ = false;
    }
    RefreshHealth();
  }
}

// True when the server is neither in the interface's network nor in any selected route; any domain
// route among the selected makes it false for every server.
bool DefaultServer::ReachedOutsideMesh(const IPAddrPort& server, const std::vector<ClientRoute>& selected) const {
  if (opts_.iface && opts_.iface->Network().IsValid() && opts_.iface->Network().Contains(server.Addr())) return false;
  for (const auto& r : selected) {
    if (r.IsDomainRoute) return false;
    if (r.Network.IsValid() && r.Network.Contains(server.Addr())) return false;
  }
  return true;
}

// True when some active route's network contains the server.
bool DefaultServer::RoutedThroughActive(const IPAddrPort& server, const std::vector<ClientRoute>& active) const {
  return std::any_of(active.begin(), active.end(), [&](const ClientRoute& r) {
    return r.Network.IsValid() && r.Network.Contains(server.Addr());
  });
}

// Copies its inputs under mux_ and then works without it, calling the route sources outside any
// lock. Health from each upstream resolver in the chain, fallback included, is merged per server
// into the latest success and the latest failure with its error.
void DefaultServer::RefreshHealth() {
  std::vector<NameServerGroup> groups;
  std::vector<std::shared_ptr<UpstreamResolver>> resolvers;
  std::function<std::vector<ClientRoute>()> selFn, actFn;
  IPAddrPort own;
  {
    std::lock_guard lock(mux_);
    groups = nsGroups_;
    selFn = selectedRoutes_;
    actFn = activeRoutes_;
  }
  own = ServiceAddr();
  for (const auto& e : chain_.Entries()) {
    if (auto u = std::dynamic_pointer_cast<UpstreamResolver>(e.handler)) resolvers.push_back(u);
  }
  std::map<std::string, UpstreamHealth> merged;
  for (const auto& r : resolvers) {
    for (const auto& [srv, h] : r->Health()) {
      auto& m = merged[srv];
      if (h.LastOk > m.LastOk) m.LastOk = h.LastOk;
      if (h.LastFail > m.LastFail) {
        m.LastFail = h.LastFail;
        m.LastErr = h.LastErr;
      }
    }
  }
  std::vector<ClientRoute> selected = selFn ? selFn() : std::vector<ClientRoute>{};
  std::vector<ClientRoute> active = actFn ? actFn() : std::vector<ClientRoute>{};
  Time now = Time::Now();
  // A zero time, or one more than 60 s old, does not count.
  auto within = [&](const Time& t) { return !t.IsZero() && now.Sub(t) <= kHealthWindow; };

  std::vector<peer::NSGroupState> states;
  std::set<std::string> seen;
  struct Event {
    bool warning;
    std::string upstreams;
  };
  std::vector<Event> events;
  {
    std::lock_guard hl(healthMu_);
    for (const auto& g : groups) {
      std::vector<std::string> serverTexts, domains;
      std::vector<IPAddrPort> usable;
      for (const auto& ns : g.NameServers) {
        IPAddrPort ap(ns.IP, static_cast<uint16_t>(ns.Port));
        serverTexts.push_back(ap.String());
        if (ns.NSType == NameServerType::UDP && ap != own) usable.push_back(ap);
      }
      if (serverTexts.empty()) continue;
      for (const auto& d : g.Domains) domains.push_back(d);
      std::string key = GroupKey(serverTexts, domains);
      // Groups with the same servers and domains are reported once.
      if (!seen.insert(key).second) continue;
      // A server is healthy when its latest in-window result is a success, broken when it is a
      // failure, with a tie counting as broken. One healthy server makes the group Healthy: A ok
      // 10 s ago and B failed 5 s ago gives Healthy. Servers with no record or only stale results
      // leave it Unknown.
      enum { Unknown, Healthy, Unhealthy } st = Unknown;
      Time lastFail;
      std::string lastErr;
      for (const auto& s : usable) {
        auto it = merged.find(s.String());
        if (it == merged.end()) continue;
        const auto& h = it->second;
        bool ok = within(h.LastOk), fail = within(h.LastFail);
        bool healthy = (ok && !fail) || (ok && fail && h.LastOk > h.LastFail);
        bool broken = (fail && !ok) || (ok && fail && h.LastFail >= h.LastOk);
        if (healthy) st = Healthy;
        if (broken) {
          if (st != Healthy) st = Unhealthy;
          if (h.LastFail > lastFail) {
            lastFail = h.LastFail;
            lastErr = h.LastErr;
          }
        }
      }
      auto& proj = projections_[key];
      std::vector<std::string> usableTexts;
      for (const auto& s : usable) usableTexts.push_back(s.String());
      std::string upstreams = JoinComma(usableTexts);
      peer::NSGroupState gs;
      gs.ID = key;
      gs.Servers = serverTexts;
      gs.Domains = domains;
      // Unknown clears the unhealthy timer but keeps an active warning, reporting the group
      // disabled until it turns Healthy.
      if (st == Unknown) {
        proj.unhealthySince.reset();
        proj.holdLogged = false;
        gs.Enabled = !proj.warningActive;
      } else if (st == Healthy) {
        proj.everHealthy = true;
        proj.unhealthySince.reset();
        proj.holdLogged = false;
        if (proj.warningActive) {
          events.push_back(Event{false, upstreams});
          log::Infof("DNS health: group [%s] recovered, emitting event", upstreams);
          proj.warningActive = false;
        }
        gs.Enabled = true;
      } else {
        // A warning is raised once per unhealthy stretch: at once when a usable server lies
        // outside the mesh or behind an active route, or when the group was ever healthy;
        // otherwise only after the grace below has passed since it first turned unhealthy.
        auto steady = SteadyClock::now();
        if (!proj.unhealthySince) proj.unhealthySince = steady;
        gs.Enabled = false;
        gs.Err = NewError(lastErr);
        if (!proj.warningActive) {
          std::string reason;
          bool outside = std::any_of(usable.begin(), usable.end(), [&](const IPAddrPort& s) {
            return ReachedOutsideMesh(s, selected) || RoutedThroughActive(s, active);
          });
          if (outside) {
            reason = "immediate";
          } else if (proj.everHealthy) {
            reason = "ever-healthy";
          } else {
            // Integer division of the route count: 2500 selected routes give 25 s plus the default
            // 60 s, 85 s; 5000 routes hit the 30 s cap, 90 s.
            Duration grace = std::min<Duration>(std::chrono::seconds(selected.size() / 100), kMaxGrace) +
                             HealthWarningDelay();
            if (steady - *proj.unhealthySince >= grace) {
              reason = "grace-elapsed";
            } else if (!proj.holdLogged) {
              // holdLogged keeps the hold message to once until the group turns Healthy or
              // Unknown.
              proj.holdLogged = true;
              log::Infof(
                  "DNS health: group [%s] unreachable but holding warning for up to %v (overlay-routed, no connected "
                  "peer)",
                  upstreams, grace);
            }
          }
          if (!reason.empty()) {
            proj.warningActive = true;
            events.push_back(Event{true, upstreams});
            log::Warnf("DNS health: group [%s] unreachable, emitting event (reason=%s)", upstreams, reason);
          }
        }
      }
      states.push_back(std::move(gs));
    }
    // Projections of groups no longer configured are dropped, so a group that returns starts with
    // no warning or history.
    for (auto it = projections_.begin(); it != projections_.end();) {
      if (!seen.contains(it->first)) it = projections_.erase(it);
      else ++it;
    }
  }
  // Events and states go to the recorder outside healthMu_, in the order they were found.
  auto st = opts_.statusRecorder;
  if (!st) return;
  for (const auto& e : events) {
    if (e.warning) {
      st->PublishEvent(peer::EventSeverity::WARNING, peer::EventCategory::DNS, "Nameserver group unreachable",
                       "Unable to reach one or more DNS servers. This might affect your ability to connect to some "
                       "services.",
                       {{"upstreams", e.upstreams}});
    } else {
      st->PublishEvent(peer::EventSeverity::INFO, peer::EventCategory::DNS, "Nameserver group recovered",
                       "DNS servers are reachable again.", {{"upstreams", e.upstreams}});
    }
  }
  st->UpdateDNSStates(states);
}

}  // namespace sl::dns
