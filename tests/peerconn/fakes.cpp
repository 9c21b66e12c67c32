#include "fakes.hpp"

#include <dirent.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

namespace sl::peer::testing {

// Returns true at once if pred already holds. Otherwise it polls every millisecond of real time,
// and returns false only when the deadline has passed with pred still false. A short limit
// therefore lets a test check that something does not happen within that window.
bool WaitUntil(const std::function<bool()>& pred, Duration limit) {
  const auto deadline = SteadyClock::now() + limit;
  while (!pred()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Each entry of /proc/self/task is one thread of this process. Names starting with a dot (".",
// "..") are skipped. If the directory cannot be opened the result is 0.
size_t ThreadCount() {
  size_t n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
  }
  return n;
}

// The real timer gets a deadline one hour ahead, so its empty callback cannot run before Cancel
// removes it; only the side effect of the first use is wanted.
void WarmUpThreads() {
  std::thread([] {}).join();
  timers::Cancel(timers::Schedule(SteadyClock::now() + std::chrono::hours(1), [] {}));
  Time::Now().RFC3339();
}

// Base64 text of 32 bytes that all equal fill; different fills give different keys of the same
// length.
std::string KeyOf(uint8_t fill) { return Base64Encode(std::string(32, static_cast<char>(fill))); }

// ---- FakeClock

FakeClock::FakeClock()
    : now_(SteadyTime{} + std::chrono::hours(1000)), wallBase_(Time::FromUnix(1'700'000'000, 0)), steadyBase_(now_) {}

SteadyTime FakeClock::Now() {
  std::lock_guard lk(mu_);
  return now_;
}

// Wall time moves only with the fake steady time. It is wallBase_ plus the steady time elapsed
// since construction, so after Advance(3s) it is the base plus 3 s.
Time FakeClock::WallNow() {
  std::lock_guard lk(mu_);
  return wallBase_.Add(now_ - steadyBase_);
}

// Nothing runs here; the callback waits in timers_ until Advance reaches its deadline. Ids start
// at 1 and only grow, so an id is never reused.
uint64_t FakeClock::Schedule(SteadyTime when, std::function<void()> f) {
  std::lock_guard lk(mu_);
  const uint64_t id = next_++;
  timers_[id] = {when, std::move(f)};
  return id;
}

// True only if the timer was still pending; an id that already fired or was cancelled gives false.
bool FakeClock::Cancel(uint64_t id) {
  std::lock_guard lk(mu_);
  return timers_.erase(id) > 0;
}

// With instant sleep, this reports whether ctx is still live without waiting and without moving
// now_.
bool FakeClock::Sleep(const Context& ctx, Duration d) {
  if (instant_) return !ctx.Done();
  return Clock::Sleep(ctx, d);
}

// The target is fixed once, then due timers run one at a time, earliest first, each with now_ set
// to its deadline. The lock is released while a callback runs, so the callback can Schedule or
// Cancel, and a new timer due by the target runs in this same call. Example: timers at now+2s and
// now+5s with Advance(6s) run at +2s, then +5s, and finally now_ becomes +6s.
void FakeClock::Advance(Duration d) {
  SteadyTime target;
  {
    std::lock_guard lk(mu_);
    target = now_ + d;
  }
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard lk(mu_);
      auto best = timers_.end();
      for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        // The strict < keeps the first of equal deadlines, and the map iterates in id order, so
        // ties run in scheduling order.
        if (it->second.first <= target && (best == timers_.end() || it->second.first < best->second.first)) best = it;
      }
      if (best == timers_.end()) {
        now_ = target;
        return;
      }
      // A timer whose deadline is already behind now_ runs without moving the clock backwards.
      if (best->second.first > now_) now_ = best->second.first;
      f = std::move(best->second.second);
      timers_.erase(best);
    }
    f();
  }
}

// Counts timers neither run nor cancelled.
size_t FakeClock::Pending() const {
  std::lock_guard lk(mu_);
  return timers_.size();
}

// Zero or negative when a pending deadline is not after now_.
std::optional<Duration> FakeClock::NextIn() const {
  std::lock_guard lk(mu_);
  std::optional<Duration> best;
  for (auto& [id, t] : timers_) {
    Duration d = t.first - now_;
    if (!best || d < *best) best = d;
  }
  return best;
}

// ---- FakeSignalClient

void FakeSignalClient::SetOnSend(std::function<void(const signal::Message&)> fn) {
  std::lock_guard lk(mu_);
  onSend_ = std::move(fn);
}

// The hook runs before the hang and context checks, so it sees messages that are never recorded.
// While hanging, the hanging counter is raised until ctx ends. A finished context returns its
// error and records nothing.
Error FakeSignalClient::Send(const Context& ctx, const signal::Message& msg) {
  std::function<void(const signal::Message&)> hook;
  {
    std::lock_guard lk(mu_);
    hook = onSend_;
  }
  if (hook) hook(msg);
  if (hang) {
    ++hanging;
    ctx.Wait();
    --hanging;
  }
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lk(mu_);
  sent_.push_back(msg);
  return Error();
}

void FakeSignalClient::SetOnReconnectedListener(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  reconnected_ = std::move(fn);
}

std::vector<signal::Message> FakeSignalClient::Sent() {
  std::lock_guard lk(mu_);
  return sent_;
}

// Matches on m.body.type over every recorded message.
size_t FakeSignalClient::CountType(int32_t type) {
  std::lock_guard lk(mu_);
  return std::count_if(sent_.begin(), sent_.end(), [&](const signal::Message& m) { return m.body.type == type; });
}

// The listener is copied under the lock and called after it is released, so it may call back into
// this fake; it does nothing when unset.
void FakeSignalClient::FireReconnected() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = reconnected_;
  }
  if (fn) fn();
}

// ---- FakeDatagramConn

Result<size_t> FakeDatagramConn::Write(std::span<const uint8_t> data) {
  // After Close, writes fail and are not recorded. Otherwise a copy of the bytes is kept and the
  // full length is reported as written.
  if (closed) return NewError("use of closed network connection");
  std::lock_guard lk(mu_);
  written_.emplace_back(data.begin(), data.end());
  return data.size();
}

std::vector<std::vector<uint8_t>> FakeDatagramConn::Written() {
  std::lock_guard lk(mu_);
  return written_;
}

// ---- FakeProxy

void FakeProxy::Trace(std::string op) {
  // The sink is called after the proxy's lock is released; the sink that GetProxy installs takes
  // the interface's own lock.
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard lk(mu_);
    ops_.push_back(op);
    sink = sink_;
  }
  if (sink) sink(op);
}

void FakeProxy::SetSink(std::function<void(const std::string&)> sink) {
  std::lock_guard lk(mu_);
  sink_ = std::move(sink);
}

// A later call replaces the stored connection.
Error FakeProxy::AddRelayedConn(const Context&, const IPAddrPort&, std::shared_ptr<DatagramConn> conn) {
  {
    std::lock_guard lk(mu_);
    conn_ = std::move(conn);
  }
  Trace("Add");
  return Error();
}

// The connection is closed outside the lock but kept in conn_, so Conn() still returns it
// afterwards.
Error FakeProxy::CloseConn() {
  std::shared_ptr<DatagramConn> c;
  {
    std::lock_guard lk(mu_);
    c = conn_;
  }
  if (c) c->Close();
  Trace("Close");
  return Error();
}

void FakeProxy::SetDisconnectListener(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  onDisconnect_ = std::move(fn);
}

Error FakeProxy::InjectPacket(std::span<const uint8_t> packet) {
  std::lock_guard lk(mu_);
  injected_.emplace_back(packet.begin(), packet.end());
  return Error();
}

// Empty when nothing happened, otherwise like "Add Work Close".
std::string FakeProxy::Ops() {
  std::lock_guard lk(mu_);
  std::string out;
  for (auto& o : ops_) {
    if (!out.empty()) out += ' ';
    out += o;
  }
  return out;
}

std::shared_ptr<DatagramConn> FakeProxy::Conn() {
  std::lock_guard lk(mu_);
  return conn_;
}

void FakeProxy::FireDisconnect() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = onDisconnect_;
  }
  if (fn) fn();
}

std::vector<std::vector<uint8_t>> FakeProxy::Injected() {
  std::lock_guard lk(mu_);
  return injected_;
}

// ---- FakeWgInterface

Error FakeWgInterface::UpdatePeer(const std::string& peerKey, const std::vector<Prefix>&, Duration,
                                  const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& psk) {
  // The operation is logged before the failUpdate check, so a failed update still appears in Ops
  // and Timeline. On success, an update with no endpoint keeps the previous one, while psk is
  // always overwritten, even with nullopt.
  std::lock_guard lk(mu_);
  ops_.push_back("update " + (endpoint ? endpoint->String() : std::string("none")));
  timeline_.push_back(ops_.back());
  if (failUpdate) return NewError("update failed");
  auto& p = peers_[peerKey];
  p.present = true;
  if (endpoint) p.endpoint = endpoint;
  p.psk = psk;
  return Error();
}

// operator[] creates an entry if none exists; only the endpoint is cleared. Like RemovePeer, this
// is logged in Ops but not in Timeline.
Error FakeWgInterface::RemoveEndpointAddress(const std::string& peerKey) {
  std::lock_guard lk(mu_);
  ops_.push_back("remove-endpoint");
  peers_[peerKey].endpoint.reset();
  return Error();
}

Error FakeWgInterface::RemovePeer(const std::string& peerKey) {
  std::lock_guard lk(mu_);
  ops_.push_back("remove");
  peers_.erase(peerKey);
  return Error();
}

// Changes the key silently: neither Ops nor Timeline records it.
Error FakeWgInterface::SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool) {
  std::lock_guard lk(mu_);
  peers_[peerKey].psk = psk;
  return Error();
}

// A set error takes precedence over any stored stats.
Result<std::map<std::string, iface::WGStats>> FakeWgInterface::GetStats() {
  std::lock_guard lk(mu_);
  if (statsErr_) return statsErr_;
  return stats_;
}

// Each proxy gets the next loopback port from 30000. n is its index at creation, matching its
// place in Proxies() and its "proxy<n>" label in the timeline.
Result<std::shared_ptr<Proxy>> FakeWgInterface::GetProxy() {
  std::lock_guard lk(mu_);
  auto p = std::make_shared<FakeProxy>(IPAddrPort(IPAddr::V4(127, 0, 0, 1), nextPort_++));
  p->SetSink([this, n = proxies_.size()](const std::string& op) {
    std::lock_guard lk(mu_);
    timeline_.push_back("proxy" + std::to_string(n) + " " + op);
  });
  proxies_.push_back(p);
  return std::shared_ptr<Proxy>(p);
}

bool FakeWgInterface::RedeliverInitiation(const IPAddrPort& from) {
  std::lock_guard lk(mu_);
  timeline_.push_back("redeliver " + from.String());
  return true;
}

std::vector<std::string> FakeWgInterface::Timeline() {
  std::lock_guard lk(mu_);
  return timeline_;
}

// Unknown or removed keys give a default state with present false.
WgPeerState FakeWgInterface::Peer(const std::string& key) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(key);
  return it == peers_.end() ? WgPeerState{} : it->second;
}

std::vector<std::string> FakeWgInterface::Ops() {
  std::lock_guard lk(mu_);
  return ops_;
}

std::vector<std::shared_ptr<FakeProxy>> FakeWgInterface::Proxies() {
  std::lock_guard lk(mu_);
  return proxies_;
}

void FakeWgInterface::SetHandshake(const std::string& key, Time t) {
  std::lock_guard lk(mu_);
  stats_[key].LastHandshake = t;
}

void FakeWgInterface::SetStatsError(Error e) {
  std::lock_guard lk(mu_);
  statsErr_ = std::move(e);
}

void FakeWgInterface::RemoveStats(const std::string& key) {
  std::lock_guard lk(mu_);
  stats_.erase(key);
}

// ---- FakeRelayManager

void FakeRelayManager::SetOnReconnectedListener(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  reconnected_ = std::move(fn);
}

Result<std::shared_ptr<DatagramConn>> FakeRelayManager::OpenConn(const Context& ctx, const std::string& serverAddress,
                                                                 const std::string& peerKey,
                                                                 const std::optional<IPAddr>& serverIP) {
  // A finished context fails before anything is recorded. Otherwise every attempt is logged,
  // including the alreadyExists failure, so Opens() counts attempts while Conns() holds only the
  // connections handed out.
  if (ctx.Done()) return ctx.Err();
  std::lock_guard lk(mu_);
  opens_.push_back({serverAddress, peerKey, serverIP});
  if (alreadyExists) return Errorf("open: %w", ErrRelayConnAlreadyExists);
  auto c = std::make_shared<FakeDatagramConn>("relay:" + serverAddress);
  conns_.push_back(c);
  return std::shared_ptr<DatagramConn>(c);
}

// Ids start at 1; each listener remembers the server it watches.
Result<uint64_t> FakeRelayManager::AddCloseListener(const std::string& serverAddress, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  const uint64_t id = nextID_++;
  listeners_[id] = {serverAddress, std::move(fn)};
  return id;
}

void FakeRelayManager::RemoveCloseListener(uint64_t id) {
  std::lock_guard lk(mu_);
  listeners_.erase(id);
}

Result<RelayInstance> FakeRelayManager::RelayInstanceAddress() {
  if (!ready) return NewError("relay client not connected");
  return RelayInstance{home, homeIP};
}

std::vector<FakeRelayManager::Open> FakeRelayManager::Opens() {
  std::lock_guard lk(mu_);
  return opens_;
}

std::vector<std::shared_ptr<FakeDatagramConn>> FakeRelayManager::Conns() {
  std::lock_guard lk(mu_);
  return conns_;
}

size_t FakeRelayManager::ListenerCount() {
  std::lock_guard lk(mu_);
  return listeners_.size();
}

// Matching listeners are taken out under the lock and run after it is released, so each runs once
// and a listener may re-register. Listeners of other servers stay.
void FakeRelayManager::FireServerLost(const std::string& server) {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lk(mu_);
    for (auto it = listeners_.begin(); it != listeners_.end();) {
      if (it->second.first == server) {
        fns.push_back(std::move(it->second.second));
        it = listeners_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& f : fns) f();
}

void FakeRelayManager::FireReconnected() {
  std::function<void()> fn;
  {
    std::lock_guard lk(mu_);
    fn = reconnected_;
  }
  if (fn) fn();
}

// ---- FakeICEWorker

void FakeICEWorker::OnNewOffer(const OfferAnswer& remote) {
  std::lock_guard lk(mu_);
  offers_.push_back(remote);
  events_.push_back("offer");
}

void FakeICEWorker::OnRemoteCandidate(const std::string& candidate) {
  std::lock_guard lk(mu_);
  candidates_.push_back(candidate);
  events_.push_back(candidate);
}

void FakeICEWorker::HoldLocalCandidates() {
  std::lock_guard lk(mu_);
  events_.push_back("hold");
}

// onRelease runs before "release" is appended, so Events() seen from inside it does not yet
// include this release.
void FakeICEWorker::ReleaseLocalCandidates() {
  if (onRelease) onRelease();
  std::lock_guard lk(mu_);
  events_.push_back("release");
}

std::vector<std::string> FakeICEWorker::Events() {
  std::lock_guard lk(mu_);
  return events_;
}

// onClose runs with no lock held.
void FakeICEWorker::Close() {
  ++closes;
  if (onClose) onClose();
}

std::vector<OfferAnswer> FakeICEWorker::Offers() {
  std::lock_guard lk(mu_);
  return offers_;
}

std::vector<std::string> FakeICEWorker::Candidates() {
  std::lock_guard lk(mu_);
  return candidates_;
}

// The factory captures this, so the ICEFactory must outlive every use of it. Each call builds a
// new worker from the given params and records it as last.
ICEWorkerFactory ICEFactory::Factory() {
  return [this](const ICEWorkerParams& p) -> Result<std::shared_ptr<ICEWorker>> {
    auto w = std::make_shared<FakeICEWorker>(p);
    std::lock_guard lk(mu);
    last = w;
    ++made;
    return std::shared_ptr<ICEWorker>(w);
  };
}

std::shared_ptr<FakeICEWorker> ICEFactory::Last() {
  std::lock_guard lk(mu);
  return last;
}

// ---- Rig

Rig::Rig(bool localIsInitiator, bool instantSleep) {
  // As text "AAAA.." sorts after "////..".
  localKey = localIsInitiator ? KeyOf(0x00) : KeyOf(0xFF);
  // The remote key always takes the other fill, so the two keys always differ.
  remoteKey = localIsInitiator ? KeyOf(0xFF) : KeyOf(0x00);
  localPrivate = WgKey::GeneratePrivate();
  // Set before anything else gets the clock.
  clock->SetInstantSleep(instantSleep);
  srWatcher = std::make_shared<guard::SRWatcher>(nullptr, nullptr, nullptr, clock);
  auto [c, cancelFn] = WithCancel(Background());
  ctx = c;
  cancel = cancelFn;
  // Registers the remote peer with the status recorder; a falsy Error means success.
  EXPECT_FALSE(status->AddPeer(remoteKey, "peer.test", "100.64.0.9", ""));
}

Rig::~Rig() { cancel(); }

// Reads psk and rosenpassPubKey at call time, so a test must set them before Make.
ConnConfig Rig::Config() {
  ConnConfig c;
  c.Key = remoteKey;
  c.LocalKey = localKey;
  c.AgentVersion = "0.40.0";
  c.Timeout = std::chrono::seconds(30);
  c.WgConfig.WgListenPort = 51820;
  c.WgConfig.RemoteKey = remoteKey;
  c.WgConfig.WgInterface = wg;
  c.WgConfig.AllowedIps = {Prefix::Parse("100.64.0.9/32").value()};
  c.WgConfig.PreSharedKey = psk;
  c.LocalWgPort = 51820;
  c.RosenpassConfig.PubKey = rosenpassPubKey;
  return c;
}

// Each call wraps the shared fake signal client in a new Signaler. Because the ICE factory comes
// from ice, ice->Last() returns workers made by the Conn.
ServiceDependencies Rig::Services() {
  ServiceDependencies s;
  s.StatusRecorder = status;
  s.Signaler = std::make_shared<Signaler>(signal, localPrivate);
  s.RelayManager = relay;
  s.SrWatcher = srWatcher;
  s.NewICEWorker = ice->Factory();
  s.Clock = clock;
  return s;
}

Result<std::shared_ptr<Conn>> Rig::Make() { return Conn::NewConn(Config(), Services()); }

// Without ICE the credentials stay empty; without relay no relay address or IP is set.
OfferAnswer Rig::RemoteOffer(bool withICE, bool withRelay) {
  OfferAnswer oa;
  if (withICE) oa.IceCredentials = {"remoteufragxxxxx", "remotepasswordxxxxxxxxxxxxxxxxxx"};
  oa.WgListenPort = 51820;
  oa.Version = "0.40.0";
  if (withRelay) {
    oa.RelaySrvAddress = "rels://remote.relay.test:443";
    oa.RelaySrvIP = IPAddr::V4(198, 18, 0, 20);
  }
  oa.SessionID = "ffeeddccbb";
  return oa;
}

}  // namespace sl::peer::testing
