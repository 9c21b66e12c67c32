/*
 * The route manager splits network-map routes into the ones this peer serves and client HA groups,
 * and applies the user's and management's exit-node choice to the groups. For each selected group
 * it keeps a handler in activeRoutes_ and a watcher in clientNetworks_, both under mux_. The
 * watcher picks the routing peer and moves allowed IPs through the handler. System routes and
 * WireGuard allowed IPs go through two reference counters that all handlers share. Init must run
 * before routing is used. UpdateRoutes and the Select/Deselect calls reconcile handlers and
 * watchers. Stop tears everything down in a fixed order, ending with the DNS exchange runtime that
 * interceptors use.
 */
#include "client/internal/routemanager/manager.hpp"

#include <algorithm>
#include <cerrno>
#include <typeinfo>
#include <condition_variable>
#include <set>
#include <thread>

#include "net/net.hpp"
#include "client/status/status.hpp"
#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "dns/runtime.hpp"
#include "dns/upstream_client.hpp"
#include "firewall/manager/manager.hpp"
#include "iface/configurer.hpp"
#include "iface/netstack/netstack.hpp"

namespace sl::routemanager {

namespace {

// The suffix of an IPv6 exit-node partner's NetID. Its length, 3, is also hard-coded where the
// base name is cut off.
constexpr const char* kV6Suffix = "-v6";
// The longest time the exchange runtime's destructor waits for in-process-stack queries still
// running.
constexpr Duration kNetstackExchangeWait = std::chrono::seconds(10);

bool NetstackMode() { return env::ExactTrue("SL_USE_NETSTACK_MODE"); }

// Joins IDs for logs, for example ["a","b"] becomes "[a b]".
std::string JoinIDs(const std::vector<std::string>& ids) {
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += " ";
    out += ids[i];
  }
  return out + "]";
}

// One DNS exchange through the in-process stack: UDP, then TCP for a
// truncated answer.
Result<dns::Message> NetstackExchange(iface::netstack::Net* net, const Context& ctx, const dns::Message& q,
                                      const IPAddrPort& upstream) {
  // The query is packed once and reused, so the TCP retry below sends the same bytes.
  auto wire = q.Pack();
  if (!wire) return wire.error();
  auto conn = net->DialUDP(upstream);
  if (!conn) return Errorf("dial udp %s: %w", upstream, conn.error());
  if (Error err = (*conn)->Write(*wire)) {
    (*conn)->Close();
    return Errorf("write: %w", err);
  }
  std::vector<uint8_t> buf(65535);
  dns::Message reply;
  // Datagrams that do not unpack, or whose id differs from the query's, are ignored and reading
  // continues. Only a read error or the context ends the wait.
  for (;;) {
    IPAddrPort from;
    auto n = (*conn)->ReadFrom(buf, from, ctx);
    if (!n) {
      (*conn)->Close();
      // When the context has ended, its error is preferred over the socket's, so callers see
      // cancellation or timeout rather than a bare read failure.
      return ctx.Err() ? ctx.Err() : n.error();
    }
    auto m = dns::Message::Unpack(std::span(buf.data(), *n));
    if (m && m->hdr.id == q.hdr.id) {
      reply = std::move(*m);
      break;
    }
  }
  (*conn)->Close();
  // Only a reply with the truncated flag set goes on to the TCP retry.
  if (!reply.hdr.truncated) return reply;

  auto tcp = net->DialTCP(ctx, upstream);
  if (!tcp) return Errorf("dial tcp %s: %w", upstream, tcp.error());
  // DNS over TCP puts a two-byte big-endian length before each message. For example, a 300-byte
  // query is sent after the bytes 0x01 0x2C.
  std::vector<uint8_t> framed{static_cast<uint8_t>(wire->size() >> 8), static_cast<uint8_t>(wire->size() & 0xff)};
  framed.insert(framed.end(), wire->begin(), wire->end());
  if (Error err = (*tcp)->Write(framed)) {
    (*tcp)->Close();
    return Errorf("write tcp: %w", err);
  }
  // The reader loops until want bytes have arrived. Each read is bounded by the time left before
  // the context deadline, or by 8s when there is none. A zero-byte read means the peer closed.
  auto readFull = [&](uint8_t* p, size_t want) -> Error {
    size_t got = 0;
    while (got < want) {
      Duration left = std::chrono::seconds(8);
      if (auto dl = ctx.Deadline()) left = std::chrono::duration_cast<Duration>(*dl - SteadyClock::now());
      if (left.count() <= 0) return ErrDeadlineExceeded;
      auto n = (*tcp)->Read(std::span(p + got, want - got), left);
      if (!n) return n.error();
      if (*n == 0) return NewError("connection closed");
      got += *n;
    }
    return Error();
  };
  uint8_t len[2];
  Error err = readFull(len, 2);
  std::vector<uint8_t> body;
  if (!err) {
    // The reply length is rebuilt from the two prefix bytes, for example 0x01 0x2C gives 300.
    body.resize((static_cast<size_t>(len[0]) << 8) | len[1]);
    err = readFull(body.data(), body.size());
  }
  (*tcp)->Close();
  if (err) return Errorf("read tcp: %w", err);
  return dns::Message::Unpack(body);
}

}  // namespace

// State shared by every exchanger one manager hands out. rt and client are created lazily for
// socket exchanges. inflight counts running in-process-stack queries, under mu, and cv signals
// when it reaches zero.
struct DefaultManager::ExchangeRuntime {
  std::unique_ptr<dns::Runtime> rt;
  std::shared_ptr<dns::UpstreamClient> client;
  std::mutex mu;
  std::condition_variable cv;
  int inflight = 0;

  // The destructor waits at most kNetstackExchangeWait for in-flight queries. After that the
  // client is released before the runtime it was built on is stopped.
  ~ExchangeRuntime() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, kNetstackExchangeWait, [&] { return inflight == 0; });
    lk.unlock();
    client.reset();
    if (rt) rt->Stop();
  }
};

std::shared_ptr<DefaultManager> DefaultManager::NewManager(ManagerConfig cfg) {
  return std::shared_ptr<DefaultManager>(new DefaultManager(std::move(cfg)));
}

// ctx_ derives from the configured context, so Stop and the destructor can cancel every watcher
// and resolver task with one call.
DefaultManager::DefaultManager(ManagerConfig cfg) : cfg_(std::move(cfg)) {
  std::tie(ctx_, stop_) = WithCancel(cfg_.ctx);
  sysOps_ = cfg_.sysOps ? cfg_.sysOps : std::make_shared<systemops::SysOps>(cfg_.wgInterface);
  osInterface_ = std::make_shared<IfaceCache>();
  osInterface_->wg = cfg_.wgInterface;
  // In netstack mode, or when client routes are disabled, no operating-system route is ever
  // touched. Allowed IPs are still managed.
  const bool ignoreRoutes = cfg_.disableClientRoutes || NetstackMode();
  // The counters may outlive the manager inside a handler a DNS query still
  // holds: they keep what they need themselves.
  routeRefCounter_ = std::make_shared<RouteRefCounter>(
      [ops = sysOps_, intf = osInterface_, ignoreRoutes](const Prefix& p,
                                                         const refcounter::Empty&) -> Result<refcounter::Empty> {
        // The add callback returns refcounter::ErrIgnore in place of a route, and the matching
        // remove callback does nothing.
        if (ignoreRoutes) return refcounter::ErrIgnore;
        // The interface is looked up through the shared cache only when the first route is added,
        // and only a successful lookup is kept.
        auto i = intf->Get();
        if (!i) return i.error();
        if (Error err = ops->AddVPNRoute(p, *i)) return err;
        return refcounter::Empty{};
      },
      [ops = sysOps_, intf = osInterface_, ignoreRoutes](const Prefix& p, const refcounter::Empty&) -> Error {
        if (ignoreRoutes) return Error();
        auto i = intf->Get();
        if (!i) return i.error();
        return ops->RemoveVPNRoute(p, *i);
      });
  // The allowed-IP callbacks hold the interface weakly. An add with no interface fails, and a
  // remove with no interface succeeds.
  std::weak_ptr<WGIface> wg = cfg_.wgInterface;
  allowedIPsRefCounter_ = std::make_shared<AllowedIPsRefCounter>(
      [wg](const Prefix& p, const std::string& peer) -> Error {
        auto w = wg.lock();
        if (!w) return NewError("no WireGuard interface");
        return w->AddAllowedIP(peer, p);
      },
      [wg](const Prefix& p, const std::string& peer) -> Error {
        auto w = wg.lock();
        if (!w) return Error();
        Error err = w->RemoveAllowedIP(peer, p);
        // These two failures mean the peer or the entry is already gone, so they count as success
        // and only trace-level logs record them.
        if (err && (Is(err, peer::ErrPeerNotFound) || Is(err, iface::ErrAllowedIPNotFound))) {
          log::Tracef("Remove allowed IPs %s for %s: %v", p, peer, err);
          return Error();
        }
        return err;
      });
}

// The context is cancelled first, so watchers wind down. They are joined only after mux_ is
// released. Routes are not removed here; Stop does that.
DefaultManager::~DefaultManager() {
  stop_();
  std::vector<std::shared_ptr<client::Watcher>> ws;
  {
    std::lock_guard lk(mux_);
    for (auto& [_, w] : clientNetworks_) ws.push_back(w);
    clientNetworks_.clear();
    activeRoutes_.clear();
  }
  for (auto& w : ws) w->Join();
}

bool DefaultManager::RoutingManaged() const { return !net::CustomRoutingDisabled() && !cfg_.disableClientRoutes; }

// The first successful lookup is kept for good. Failures are not cached, so a later call asks the
// interface again.
Result<systemops::Interface> DefaultManager::IfaceCache::Get() {
  std::lock_guard lk(mu);
  if (value) return *value;
  auto w = wg.lock();
  if (!w) return NewError("no WireGuard interface");
  auto i = w->ToInterface();
  if (!i) return i.error();
  value = *i;
  return *i;
}

// Restores the exit-node selector saved by an earlier run, then, when routing is managed, clears
// leftover routing and sets it up with the addresses of the management, signal and relay servers.
// Only a failed setup is returned; every other problem is logged.
Error DefaultManager::Init() {
  statemanager::Manager sm = cfg_.stateManager;
  sm.RegisterState<SelectorState>();
  if (Error err = sm.LoadState<SelectorState>()) {
    // A platform without this state reports ENOTSUP or EOPNOTSUPP. That case is logged at debug
    // level and the run continues with an empty selector.
    if (ErrnoOf(err) == ENOTSUP || ErrnoOf(err) == EOPNOTSUPP) {
      log::Debugf("route selector state unavailable on this platform: %v", err);
    } else {
      log::Warnf("failed to load state: %v", err);
    }
  } else if (auto st = sm.GetState(kSelectorStateName)) {
    auto sel = std::dynamic_pointer_cast<const SelectorState>(st);
    if (!sel) {
      log::Warnf("failed to convert state with type %s to SelectorState", std::string(typeid(*st).name()));
    } else if (Error err = selector_.FromJSON(json::Write(sel->Doc(), json::Layout::Compact))) {
      log::Warnf("failed to load state: %v", err);
    }
  }

  if (!RoutingManaged()) return Error();
  const bool advanced = net::AdvancedRouting();
  if (Error err = sysOps_->CleanupRouting(sm, advanced)) log::Warnf("Failed cleaning up routing: %v", err);
  // An earlier run may have used the other strategy, and a crashed one
  // leaves records instead of routes in memory: undo those too, before
  // routing is set up again.
  if (!advanced) {
    if (Error err = sysOps_->CleanupRouting(sm, true)) log::Warnf("Failed cleaning up routing: %v", err);
  }
  if (Error err = sysOps_->CleanupStoredState(sm)) log::Warnf("Failed cleaning up routing: %v", err);

  std::vector<std::string> urls;
  if (cfg_.statusRecorder) {
    urls.push_back(cfg_.statusRecorder->GetManagementState().URL);
    urls.push_back(cfg_.statusRecorder->GetSignalState().URL);
  }
  if (cfg_.relayURLs) {
    for (auto& u : cfg_.relayURLs()) urls.push_back(u);
  }
  std::vector<IPAddr> ips;
  // Empty URLs are skipped. A host that is already an IP literal is used as it is, with no lookup.
  // A URL or host that fails is logged and left out, so one bad server does not block setup.
  for (const auto& raw : urls) {
    if (raw.empty()) continue;
    auto u = Url::Parse(raw);
    if (!u) {
      log::Errorf("Failed to parse url %s: %v", raw, u.error());
      continue;
    }
    const std::string host = u->Hostname();
    if (auto ip = IPAddr::Parse(host); ip) {
      ips.push_back(ip->Unmap());
      continue;
    }
    auto resolved = cfg_.hostResolver ? cfg_.hostResolver(host) : net::ResolveHost(ctx_, host);
    if (!resolved) {
      log::Errorf("Failed to resolve host %s: %v", host, resolved.error());
      continue;
    }
    // Addresses are unmapped, so an IPv4-mapped answer is passed on as plain IPv4.
    for (const auto& ip : *resolved) ips.push_back(ip.Unmap());
  }
  if (Error err = sysOps_->SetupRouting(ips, sm, advanced)) return Errorf("setup routing: %w", err);
  log::Infof("Routing setup complete");
  return Error();
}

Error DefaultManager::SetFirewall(std::shared_ptr<firewall::Manager> fw) {
  std::lock_guard lk(mux_);
  firewall_ = fw;
  // The server router exists only with a firewall and with server routes enabled. Otherwise any
  // earlier one is dropped.
  if (cfg_.disableServerRoutes || !fw) {
    log::Infof("server routes are disabled");
    serverRouter_.reset();
    return Error();
  }
  serverRouter_ = std::make_shared<ServerRouter>(ctx_, fw, cfg_.statusRecorder);
  return Error();
}

// The port lives in a shared atomic that is handed to every DNS interceptor, so a change reaches
// existing handlers without rebuilding them.
void DefaultManager::SetDnsForwarderPort(uint16_t port) { dnsForwarderPort_->store(port); }

// Routes whose Peer is this peer's key become server routes. Every other route is grouped by HA
// unique ID into the client map.
std::pair<std::vector<Route>, HAMap> DefaultManager::ClassifyRoutes(const std::vector<Route>& routes) {
  std::vector<Route> server;
  HAMap client;
  std::set<std::string> own;
  for (const auto& r : routes) {
    if (r.Peer != cfg_.publicKey) continue;
    // The HA IDs of routes this peer serves are collected first, so the second pass drops any
    // client route in the same HA group. This peer never routes such a group through someone else.
    own.insert(r.HAUniqueID());
    server.push_back(r);
  }
  const bool netstack = NetstackMode();
  const bool custom = !net::CustomRoutingDisabled();
  for (const auto& r : routes) {
    if (r.Peer == cfg_.publicKey) continue;
    const std::string id = r.HAUniqueID();
    if (own.count(id)) continue;
    bool supported = netstack || custom || r.IsDomainRoute() || (r.Network && r.Network->Bits() >= 8);
    if (!supported) {
      log::Warnf("This agent version: %s, doesn't support default routes, received %s, skipping this prefix",
                 cfg_.clientVersion, r.NetString());
      continue;
    }
    client[id].push_back(r);
  }
  return {server, client};
}

// The NetIDs of each group's first route, sorted and without duplicates. Empty groups are ignored.
std::vector<std::string> DefaultManager::NetIDs(const HAMap& routes) const {
  std::set<std::string> ids;
  for (const auto& [id, group] : routes) {
    if (!group.empty()) ids.insert(group.front().NetID);
  }
  return std::vector<std::string>(ids.begin(), ids.end());
}

namespace {

// The first route of the group with this NetID, if any.
const Route* FirstOfNetID(const HAMap& routes, const std::string& netID) {
  for (const auto& [_, group] : routes) {
    if (!group.empty() && group.front().NetID == netID) return &group.front();
  }
  return nullptr;
}

bool IsV4Default(const Route* r) {
  return r && r->Network && *r->Network == Prefix(IPAddr::V4(0, 0, 0, 0), 0);
}
bool IsV6Default(const Route* r) { return r && r->Network && *r->Network == Prefix(IPAddr::V6({}), 0); }

// X-v6 is the IPv6 partner of X when X's first route is 0.0.0.0/0 and its
// own is ::/0.
bool IsV6Pair(const HAMap& routes, const std::string& base) {
  return IsV4Default(FirstOfNetID(routes, base)) && IsV6Default(FirstOfNetID(routes, base + kV6Suffix));
}

}  // namespace

std::vector<std::string> DefaultManager::WithV6Partners(const std::vector<std::string>& ids,
                                                        const HAMap& routes) const {
  std::vector<std::string> out = ids;
  for (const auto& id : ids) {
    if (IsV6Pair(routes, id) && std::find(out.begin(), out.end(), id + kV6Suffix) == out.end()) {
      out.push_back(id + kV6Suffix);
    }
  }
  return out;
}

// Brings the selector in line with a new route set. IPv6 partners copy their base's choice, then
// at most one exit node stays selected. Nothing changes while everything is deselected.
void DefaultManager::UpdateSelectorFromManagement(const HAMap& routes) {
  if (!selector_.DeselectAll()) {
    for (const auto& netID : NetIDs(routes)) {
      if (!netID.ends_with(kV6Suffix)) continue;
      // Drops the three-character suffix, so "exit-v6" gives the base "exit".
      const std::string base = netID.substr(0, netID.size() - 3);
      if (!IsV6Pair(routes, base)) continue;
      if (selector_.IsSelected(base)) {
        selector_.Select(netID);
      } else if (selector_.IsDeselected(base)) {
        selector_.Deselect(netID);
      } else {
        selector_.ClearChoice(netID);
      }
    }
  }
  // DeselectAll is checked again on its own before the exit-node pass, so with everything
  // deselected no exit node is selected here.
  if (selector_.DeselectAll()) return;

  // Only IPv4-side exit NetIDs are ranked. Each falls into user-selected, user-deselected or, if
  // any of its routes may be applied automatically, management-selected.
  std::set<std::string> all, mgmt, userSel, userDesel;
  for (const auto& [_, group] : routes) {
    if (group.empty() || !group.front().IsExitNode()) continue;
    const std::string& netID = group.front().NetID;
    if (netID.ends_with(kV6Suffix)) continue;
    all.insert(netID);
    if (selector_.IsSelected(netID)) {
      userSel.insert(netID);
    } else if (selector_.IsDeselected(netID)) {
      userDesel.insert(netID);
    } else if (std::any_of(group.begin(), group.end(), [](const Route& r) { return !r.SkipAutoApply; })) {
      mgmt.insert(netID);
    }
  }
  if (all.empty()) return;
  // A user selection wins over a management one. Among several, the alphabetically first NetID
  // wins, since the sets are ordered. With no candidate, preferred stays empty and every exit node
  // is deselected.
  std::string preferred;
  if (!userSel.empty()) {
    preferred = *userSel.begin();
  } else if (!mgmt.empty()) {
    preferred = *mgmt.begin();
  }
  for (const auto& id : all) {
    if (id == preferred) {
      selector_.Select(id);
    } else {
      selector_.Deselect(id);
    }
  }
  log::Debugf(
      "Exit node selection: %d available, preferred=%q (%d user-selected, %d user-deselected, %d management-selected)",
      static_cast<int>(all.size()), preferred, static_cast<int>(userSel.size()), static_cast<int>(userDesel.size()),
      static_cast<int>(mgmt.size()));
}

// The handler kind is chosen once, when a group first gets a handler. A later change of
// useNewDNSRoute_ affects only groups created after it.
std::shared_ptr<RouteHandler> DefaultManager::NewHandlerLocked(const Route& first) {
  std::weak_ptr<WGIface> wg = cfg_.wgInterface;
  // The overlay lookup holds the interface weakly and gives an empty address once it is gone, so
  // no overlay range is refused after that.
  auto overlay = [wg]() -> iface::Address {
    auto w = wg.lock();
    return w ? w->Address() : iface::Address{};
  };
  if (first.IsDomainRoute()) {
    if (useNewDNSRoute_) {
      dnsinterceptor::Deps d;
      d.route = first;
      d.routeRefCounter = routeRefCounter_;
      d.allowedIPsRefCounter = allowedIPsRefCounter_;
      d.statusRecorder = cfg_.statusRecorder;
      d.dnsServer = cfg_.dnsServer;
      d.peerAddr = cfg_.peerAddr;
      d.overlay = overlay;
      d.forwarderPort = dnsForwarderPort_;
      d.exchange = cfg_.exchange ? cfg_.exchange : DefaultExchanger();
      return std::make_shared<dnsinterceptor::DnsInterceptor>(std::move(d));
    }
    dynamic::Deps d;
    d.route = first;
    d.routeRefCounter = routeRefCounter_;
    d.allowedIPsRefCounter = allowedIPsRefCounter_;
    // A zero or negative configured interval falls back to 60s.
    d.interval = cfg_.dnsRouteInterval.count() > 0 ? cfg_.dnsRouteInterval : std::chrono::seconds(60);
    d.statusRecorder = cfg_.statusRecorder;
    d.resolver = cfg_.resolver;
    d.overlay = overlay;
    return std::make_shared<dynamic::Route>(std::move(d));
  }
  return std::make_shared<StaticRoute>(first, routeRefCounter_, allowedIPsRefCounter_);
}

// Returns the function interceptors use to reach a routing peer's DNS forwarder. It goes through
// the in-process stack when the interface has one, and otherwise through a shared socket client.
dnsinterceptor::Exchanger DefaultManager::DefaultExchanger() {
  std::shared_ptr<ExchangeRuntime> ex;
  {
    std::lock_guard lk(exchangeMu_);
    // One runtime per manager, created on first use and shared by every exchanger returned later.
    if (!exchangeRuntime_) exchangeRuntime_ = std::make_shared<ExchangeRuntime>();
    ex = exchangeRuntime_;
  }
  std::weak_ptr<WGIface> wg = cfg_.wgInterface;
  // Weak: the manager owns the runtime and ends it at Stop; an exchange
  // asked for after that fails.
  std::weak_ptr<ExchangeRuntime> weakEx = ex;
  // Every path calls done exactly once. That is straight away when the manager has stopped, from
  // the query thread in netstack mode, or from the socket client's callback.
  return [weakEx, wg](const Context& ctx, const dns::Message& q, const IPAddrPort& upstream,
                      dnsinterceptor::ExchangeDone done) {
    auto ex = weakEx.lock();
    if (!ex) {
      done(NewError("route manager stopped"));
      return;
    }
    auto w = wg.lock();
    iface::netstack::Net* net = w ? w->GetNet() : nullptr;
    // GetNet is asked on each query, so the path follows the interface's current mode.
    if (net) {
      // The stack's sockets block: one short task per query, counted so
      // that the manager waits for them before the stack goes.
      {
        std::lock_guard lk(ex->mu);
        ++ex->inflight;
      }
      // The thread holds the interface and the runtime, so the stack and the inflight counter
      // outlive the query. inflight drops only after done has returned.
      std::thread([ex, w, net, ctx, q, upstream, done = std::move(done)] {
        Result<dns::Message> r = NetstackExchange(net, ctx, q, upstream);
        done(std::move(r));
        std::lock_guard lk(ex->mu);
        if (--ex->inflight == 0) ex->cv.notify_all();
      }).detach();
      return;
    }
    {
      std::lock_guard lk(ex->mu);
      // The socket runtime and client are built on the first query that needs them, under the
      // runtime's lock, and reused after that.
      if (!ex->client) {
        ex->rt = std::make_unique<dns::Runtime>();
        ex->client = dns::NewSocketUpstreamClient(*ex->rt);
      }
    }
    dns::ExchangeParams p;
    p.server = upstream;
    p.clientNetwork = "udp";
    p.clientMaxSize = 65535;
    // Only the message is passed to done. The rest of the exchange result is discarded.
    ex->client->Exchange(ctx, q, p, [done = std::move(done)](Result<dns::ExchangeResult> r) {
      if (!r) {
        done(r.error());
      } else {
        done(std::move(r->msg));
      }
    });
  };
}

void DefaultManager::StopStaleWatchersLocked(const HAMap& filtered) {
  // A group that goes away stops its watcher first: the watcher releases the
  // allowed IPs through the handler, which must still know its prefixes.
  for (auto it = clientNetworks_.begin(); it != clientNetworks_.end();) {
    auto f = filtered.find(it->first);
    // A group whose list is empty counts as gone, the same as one missing from the map.
    if (f != filtered.end() && !f->second.empty()) {
      ++it;
      continue;
    }
    it->second->Stop();
    it = clientNetworks_.erase(it);
  }
}

// Removes the handlers of groups no longer wanted, then creates and adds a handler for each new
// non-empty group. Existing handlers are left as they are.
Error DefaultManager::UpdateSystemRoutesLocked(const HAMap& filtered) {
  std::set<std::string> wanted;
  for (const auto& [id, group] : filtered) {
    if (!group.empty()) wanted.insert(id);
  }
  // Batching the DNS server lets handler registrations and removals across all groups take effect
  // together. EndBatch runs even when some steps failed.
  if (cfg_.dnsServer) cfg_.dnsServer->BeginBatch();
  std::vector<Error> errs;
  for (auto it = activeRoutes_.begin(); it != activeRoutes_.end();) {
    if (wanted.count(it->first)) {
      ++it;
      continue;
    }
    // A handler is erased even when its RemoveRoute fails, so it is never retried.
    if (Error err = it->second->RemoveRoute()) errs.push_back(Errorf("remove route %s: %w", it->second->String(), err));
    it = activeRoutes_.erase(it);
  }
  for (const auto& id : wanted) {
    if (activeRoutes_.count(id)) continue;
    auto handler = NewHandlerLocked(filtered.at(id).front());
    // A handler whose AddRoute fails is not stored. The next update sees the group as new and
    // tries again.
    if (Error err = handler->AddRoute(ctx_)) {
      errs.push_back(Errorf("add route %s: %w", handler->String(), err));
      continue;
    }
    activeRoutes_[id] = handler;
  }
  if (cfg_.dnsServer) cfg_.dnsServer->EndBatch();
  return CombineErrors(errs);
}

// Existing watchers get the new group and serial. A new group gets a watcher only if it has a
// handler, and the watcher is started before its first update.
void DefaultManager::UpdateClientNetworksLocked(uint64_t serial, const HAMap& filtered) {
  StopStaleWatchersLocked(filtered);
  for (const auto& [id, group] : filtered) {
    if (group.empty()) continue;
    auto w = clientNetworks_.find(id);
    if (w != clientNetworks_.end()) {
      w->second->SendUpdate(serial, group);
      continue;
    }
    auto h = activeRoutes_.find(id);
    if (h == activeRoutes_.end()) {
      log::Errorf("No active handler found for route %s", id);
      continue;
    }
    auto watcher = std::make_shared<client::Watcher>(ctx_, cfg_.dnsRouteInterval, cfg_.statusRecorder, group.front(),
                                                     h->second);
    watcher->Start();
    watcher->SendUpdate(serial, group);
    clientNetworks_[id] = watcher;
  }
}

// Applies a network-map update. The order is selector, filtering, stale watchers, handlers, then
// watchers. The server routes are updated last, outside mux_.
Error DefaultManager::UpdateRoutes(uint64_t serial, const std::vector<Route>& serverRoutes, const HAMap& clientRoutes,
                                   bool useNewDNSRoute) {
  // Once the manager's context has ended, updates are ignored without error.
  if (ctx_.Done()) {
    log::Infof("not updating routes as context is closed");
    return Error();
  }
  std::shared_ptr<ServerRouter> server;
  std::vector<Error> errs;
  {
    std::lock_guard lk(mux_);
    useNewDNSRoute_ = useNewDNSRoute;
    if (!cfg_.disableClientRoutes) {
      UpdateSelectorFromManagement(clientRoutes);
      HAMap filtered = selector_.FilterSelectedExitNodes(clientRoutes);
      // Stale watchers stop before their handlers are removed, as StopStaleWatchersLocked
      // requires. The second call inside UpdateClientNetworksLocked then finds nothing left to
      // stop.
      StopStaleWatchersLocked(filtered);
      if (Error err = UpdateSystemRoutesLocked(filtered)) errs.push_back(Errorf("update system routes: %w", err));
      UpdateClientNetworksLocked(serial, filtered);
      if (cfg_.statusRecorder) {
        cfg_.statusRecorder->BumpNetworksRevision();
        cfg_.statusRecorder->NotifyStateChange();
      }
    }
    // The full client map is kept even when client routes are disabled, so the getters and later
    // selections work from it.
    clientRoutes_ = clientRoutes;
    server = serverRouter_;
  }
  if (server) {
    // Routes are keyed by ID for the server router. With duplicate IDs the last one wins.
    std::map<std::string, Route> byID;
    for (const auto& r : serverRoutes) byID[r.ID] = r;
    if (Error err = server->UpdateRoutes(byID, useNewDNSRoute)) errs.push_back(Errorf("update server routes: %w", err));
  }
  return CombineErrors(errs);
}

void DefaultManager::PersistSelector() {
  statemanager::Manager sm = cfg_.stateManager;
  if (Error err = sm.UpdateState(SelectorState(selector_.ToJSON()))) {
    log::Errorf("failed to update state: %v", err);
    return;
  }
  // A choice the user made is written at once rather than at the next
  // periodic save, so that a crash soon after does not lose it.
  auto [pctx, pcancel] = WithTimeout(Background(), std::chrono::seconds(3));
  if (Error err = sm.PersistState(pctx)) log::Errorf("failed to persist state: %v", err);
  pcancel();
}

// Reapplies the selector to routes: it stops deselected groups' watchers, reconciles handlers, and
// starts watchers for newly selected groups with serial 0. Watchers that already exist get no new
// update here.
void DefaultManager::TriggerSelection(const HAMap& routes) {
  {
    std::lock_guard lk(mux_);
    HAMap filtered = selector_.FilterSelectedExitNodes(routes);
    StopStaleWatchersLocked(filtered);
    if (Error err = UpdateSystemRoutesLocked(filtered)) {
      log::Errorf("failed to update system routes during selection: %v", err);
    }
    for (const auto& [id, group] : filtered) {
      if (group.empty() || clientNetworks_.count(id)) continue;
      auto h = activeRoutes_.find(id);
      if (h == activeRoutes_.end()) {
        log::Warnf("no active handler found for route %s", id);
        continue;
      }
      auto watcher = std::make_shared<client::Watcher>(ctx_, cfg_.dnsRouteInterval, cfg_.statusRecorder,
                                                       group.front(), h->second);
      watcher->Start();
      watcher->SendUpdate(0, group);
      clientNetworks_[id] = watcher;
    }
  }
  // The selector is saved after the lock is released, since persisting may take up to its 3s
  // timeout.
  PersistSelector();
  if (cfg_.statusRecorder) {
    cfg_.statusRecorder->BumpNetworksRevision();
    cfg_.statusRecorder->NotifyStateChange();
  }
}

// Routes are taken from a snapshot copied under mux_, so the selector work runs without the lock.
Error DefaultManager::SelectRoutes(const std::vector<std::string>& ids, bool append) {
  HAMap routes;
  {
    std::lock_guard lk(mux_);
    routes = clientRoutes_;
  }
  const std::vector<std::string> all = NetIDs(routes);
  const std::vector<std::string> expanded = WithV6Partners(ids, routes);
  log::Debugf("selecting routes with ids: %v", JoinIDs(expanded));
  Error errs = selector_.SelectRoutes(expanded, append, all);
  // Picking an exit node deselects every other exit NetID not in the expanded request. For
  // example, selecting "a" with exit nodes a, a-v6 and b deselects only b.
  bool exit = false;
  for (const auto& id : ids) {
    const Route* r = FirstOfNetID(routes, id);
    exit = exit || (r && r->IsExitNode());
  }
  if (exit) {
    std::vector<std::string> siblings;
    for (const auto& [_, group] : routes) {
      if (group.empty() || !group.front().IsExitNode()) continue;
      const std::string& netID = group.front().NetID;
      if (std::find(expanded.begin(), expanded.end(), netID) != expanded.end()) continue;
      if (std::find(siblings.begin(), siblings.end(), netID) == siblings.end()) siblings.push_back(netID);
    }
    if (!siblings.empty()) {
      if (Error err = selector_.DeselectRoutes(siblings, all)) {
        errs = AppendErrors(errs, {Errorf("deselect sibling exit nodes: %w", err)});
      }
    }
  }
  // The selection is applied even when the selector reported errors, so partial changes take
  // effect.
  TriggerSelection(routes);
  if (errs) return Errorf("select routes: %w", errs);
  return Error();
}

Error DefaultManager::DeselectRoutes(const std::vector<std::string>& ids) {
  HAMap routes;
  {
    std::lock_guard lk(mux_);
    routes = clientRoutes_;
  }
  const std::vector<std::string> expanded = WithV6Partners(ids, routes);
  log::Debugf("deselecting routes with ids: %v", JoinIDs(expanded));
  Error err = selector_.DeselectRoutes(expanded, NetIDs(routes));
  TriggerSelection(routes);
  if (err) return Errorf("deselect routes: %w", err);
  return Error();
}

void DefaultManager::SelectAllRoutes() {
  HAMap routes;
  {
    std::lock_guard lk(mux_);
    routes = clientRoutes_;
  }
  selector_.SelectAllRoutes();
  {
    std::lock_guard lk(mux_);
    // Select-all is followed by the management pass, so at most one exit node stays selected
    // instead of all of them.
    UpdateSelectorFromManagement(routes);
  }
  TriggerSelection(routes);
}

void DefaultManager::DeselectAllRoutes() {
  HAMap routes;
  {
    std::lock_guard lk(mux_);
    routes = clientRoutes_;
  }
  selector_.DeselectAllRoutes();
  TriggerSelection(routes);
}

HAMap DefaultManager::GetClientRoutes() const {
  std::lock_guard lk(mux_);
  return clientRoutes_;
}

HAMap DefaultManager::GetSelectedClientRoutes() const {
  std::lock_guard lk(mux_);
  return selector_.FilterSelectedExitNodes(clientRoutes_);
}

// A selected group counts as active when any of its routes has a connected peer that reports that
// route's network. An empty map comes back without a status recorder.
HAMap DefaultManager::GetActiveClientRoutes() const {
  HAMap selected = GetSelectedClientRoutes();
  HAMap out;
  if (!cfg_.statusRecorder) return out;
  for (const auto& [id, group] : selected) {
    for (const auto& r : group) {
      auto st = cfg_.statusRecorder->GetPeer(r.Peer);
      if (!st || st->ConnStatus != peer::StatusConnected) continue;
      if (!st->Routes.count(r.NetString())) continue;
      out[id] = group;
      break;
    }
  }
  return out;
}

// HA groups that share a NetID are merged into one list.
std::map<std::string, std::vector<Route>> DefaultManager::GetClientRoutesWithNetID() const {
  std::lock_guard lk(mux_);
  std::map<std::string, std::vector<Route>> out;
  for (const auto& [id, group] : clientRoutes_) {
    auto& v = out[NetIDOfHAUniqueID(id)];
    v.insert(v.end(), group.begin(), group.end());
  }
  return out;
}

// Only prefix routes of selected groups, sorted and without duplicates. Domain routes have no
// fixed range.
std::vector<std::string> DefaultManager::CurrentRouteRange() const {
  if (cfg_.disableClientRoutes) return {};
  std::set<std::string> out;
  for (const auto& [_, group] : GetSelectedClientRoutes()) {
    for (const auto& r : group) {
      if (!r.IsDomainRoute()) out.insert(r.NetString());
    }
  }
  return std::vector<std::string>(out.begin(), out.end());
}

std::vector<internal::ClientNetwork> DefaultManager::ClientNetworks() const {
  std::lock_guard lk(mux_);
  HAMap selected = selector_.FilterSelectedExitNodes(clientRoutes_);
  std::vector<internal::ClientNetwork> out;
  for (const auto& [id, group] : clientRoutes_) {
    if (group.empty()) continue;
    internal::ClientNetwork n;
    n.NetID = group.front().NetID;
    n.Network = group.front().NetString();
    // Selected reflects the selector's filter, while the list covers every client group.
    // ActivePeer stays empty for groups without a watcher.
    n.Selected = selected.count(id) > 0;
    for (const auto& r : group) n.Peers.push_back(r.Peer);
    if (auto w = clientNetworks_.find(id); w != clientNetworks_.end()) n.ActivePeer = w->second->CurrentPeer();
    out.push_back(std::move(n));
  }
  return out;
}

std::vector<std::string> DefaultManager::ActiveGroups() const {
  std::lock_guard lk(mux_);
  std::vector<std::string> out;
  for (const auto& [id, _] : activeRoutes_) out.push_back(id);
  return out;
}

// An empty string means the group has no watcher, for example because it is deselected.
std::string DefaultManager::ChosenPeer(const std::string& haID) const {
  std::lock_guard lk(mux_);
  auto it = clientNetworks_.find(haID);
  return it == clientNetworks_.end() ? "" : it->second->CurrentPeer();
}

Error DefaultManager::ReconcilePeerAllowedIPs(const std::string& peerKey) {
  return allowedIPsRefCounter_->ReconcilePeer(peerKey);
}

// Tears down in order: cancel, join watchers outside the lock, remove handler routes, clean up
// server routes, flush both counters for any reference left, undo system routing, then release the
// DNS exchange runtime.
void DefaultManager::Stop() {
  stop_();
  std::vector<std::shared_ptr<client::Watcher>> watchers;
  std::vector<std::shared_ptr<RouteHandler>> handlers;
  std::shared_ptr<ServerRouter> server;
  {
    std::lock_guard lk(mux_);
    for (auto& [_, w] : clientNetworks_) watchers.push_back(w);
    clientNetworks_.clear();
    for (auto& [_, h] : activeRoutes_) handlers.push_back(h);
    activeRoutes_.clear();
    server = serverRouter_;
  }
  // Watchers are joined before handlers are removed, so no watcher moves allowed IPs through a
  // handler that has already released its routes.
  for (auto& w : watchers) w->Join();
  for (auto& h : handlers) {
    if (Error err = h->RemoveRoute()) log::Debugf("remove route %s: %v", h->String(), err);
  }
  handlers.clear();
  if (server) server->CleanUp();
  // Flushing releases whatever references remain after the handlers, so no route or allowed IP
  // outlives the manager.
  if (Error err = routeRefCounter_->Flush()) log::Errorf("Error flushing route ref counter: %v", err);
  if (Error err = allowedIPsRefCounter_->Flush()) log::Errorf("Error flushing allowed IPs ref counter: %v", err);
  if (RoutingManaged()) {
    if (Error err = sysOps_->CleanupRouting(cfg_.stateManager, net::AdvancedRouting())) {
      log::Errorf("Error cleaning up routing: %v", err);
    } else {
      log::Infof("Routing cleanup complete");
    }
  }
  std::shared_ptr<ExchangeRuntime> ex;
  {
    std::lock_guard lk(exchangeMu_);
    ex = std::move(exchangeRuntime_);
  }
  // Releasing the last reference runs the runtime's destructor. That waits up to 10s for
  // in-process-stack queries, and exchangers created earlier then fail with "route manager
  // stopped".
  ex.reset();
  std::lock_guard lk(mux_);
  clientRoutes_.clear();
}

}  // namespace sl::routemanager
