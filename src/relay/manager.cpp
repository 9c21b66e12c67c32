/*
 * Keeps one home relay client connected and opens peer connections through it or through foreign
 * clients, one per server address. ServerPicker races connection attempts across the listed URLs
 * and returns the first success. Guard handles a lost home: it first retries the lost client, then
 * re-picks with backoff, and hands results to Manager over its events queue, which runGuardEvents
 * drains into storeHome. Foreign clients sit in relayClients_ as RelayTracks, so concurrent
 * OpenConn calls for one address share a single connect, and runCleanup later drops idle ones.
 * Background threads start through Manager::go so Close can wait for them; NewManager must create
 * the manager before Serve runs once.
 */
#include "relay/manager.hpp"

#include <cctype>

#include <algorithm>
#include <condition_variable>

#include "core/backoff.hpp"
#include "relay/transport.hpp"

namespace sl::relay {

// Returned by every Serve call after the first.
const Error ErrManagerAlreadyServing = NewError("manager already serving");

// ---- picker

void ServerPicker::SetServerURLs(std::vector<std::string> urls) {
  // The list is guarded because UpdateServerURLs can replace it while a pick or the Guard is
  // reading it.
  std::lock_guard<std::mutex> lk(mu_);
  urls_ = std::move(urls);
}

std::vector<std::string> ServerPicker::ServerURLs() const {
  std::lock_guard<std::mutex> lk(mu_);
  // Returns a copy, so callers iterate without holding mu_.
  return urls_;
}

// Starts one attempt per URL, with at most maxConcurrentServers connecting at once, and returns
// the first client to connect. Later successes close their own client. If every attempt fails, the
// errors are joined in URL order. If connectionTimeout passes first, gaveUp makes any later
// success close itself. Example: with URLs A, B and C where B connects first, B is returned; if A
// then also connects, it logs and closes.
Result<std::shared_ptr<Client>> ServerPicker::PickServer(const Context& ctx) {
  auto urls = ServerURLs();
  log::Debugf("pick server from list: %v", urls);
  if (urls.empty()) return NewError("no relay server available");

  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    size_t running = 0;
    size_t done = 0;
    bool gaveUp = false;
    std::shared_ptr<Client> winner;
    std::vector<Error> errs;
  };
  // The state lives on the heap behind a shared_ptr because attempts can keep running after this
  // call has returned on timeout.
  auto sh = std::make_shared<Shared>();
  // Gives one error slot per URL, so each attempt writes by its own index and failures keep list
  // order regardless of finish order.
  sh->errs.resize(urls.size());
  // Without a spawn hook the attempts run on plain Go threads and are not counted as manager
  // tasks.
  auto start = spawn ? spawn : std::function<void(std::function<void()>)>(Go);
  for (size_t i = 0; i < urls.size(); ++i) {
    // Picker fields are captured by value, so a running attempt reads no picker member after
    // PickServer has returned.
    start([sh, i, url = urls[i], ctx, ts = tokenStore, id = peerID, mtu = mtu, fb = transportFallback, tune = tune] {
      {
        std::unique_lock<std::mutex> lk(sh->mu);
        // This is the throttle. With 10 URLs, attempts 8 to 10 block here until one of the first
        // seven finishes its Connect.
        sh->cv.wait(lk, [&] { return sh->running < maxConcurrentServers; });
        ++sh->running;
      }
      auto c = Client::NewClientWithServerIP(url, std::nullopt, ts, id, mtu);
      c->SetTransportFallback(fb);
      if (tune) tune(*c);
      log::Infof("try to connecting to relay server: %s", url);
      Error err = c->Connect(ctx);
      bool won = false;
      {
        std::lock_guard<std::mutex> lk(sh->mu);
        --sh->running;
        ++sh->done;
        if (err) {
          sh->errs[i] = err;
        } else if (!sh->winner && !sh->gaveUp) {
          sh->winner = c;
          won = true;
        }
      }
      // Wakes both the throttled attempts and the picker's wait_for.
      sh->cv.notify_all();
      if (err) {
        log::Tracef("failed to connect to Relay server: %s: %v", url, err);
      } else if (won) {
        log::Infof("connected to Relay server: %s", url);
      } else {
        // Also a late winner after the picker gave up: nobody will use it.
        log::Infof("closing unnecessary Relay connection to: %s", url);
        if (auto cerr = c->Close()) log::Infof("failed to close connection to %s: %v", url, cerr);
      }
    });
  }
  std::unique_lock<std::mutex> lk(sh->mu);
  // Returns when there is a winner or every attempt has finished. If neither happens within
  // connectionTimeout, finished is false.
  bool finished = sh->cv.wait_for(lk, connectionTimeout, [&] { return sh->winner || sh->done == urls.size(); });
  // The winner is checked before the timeout result, so a success that lands exactly at the
  // deadline is still used.
  if (sh->winner) {
    log::Infof("chosen home Relay server: %s", sh->winner->ConnectionURL());
    return sh->winner;
  }
  if (!finished) {
    // This is set while lk is still held, so any attempt that succeeds afterwards sees gaveUp
    // under the same mutex and closes its client.
    sh->gaveUp = true;
    return Errorf("connect to relay server: %w", ErrDeadlineExceeded);
  }
  std::vector<Error> errs;
  for (auto& e : sh->errs)
    if (e) errs.push_back(e);
  std::string text;
  // Joins the messages with newlines. WrapError receives both the joined text and the individual
  // errors.
  for (size_t i = 0; i < errs.size(); ++i) text += (i ? "\n" : "") + errs[i].Message();
  return WrapError(text, errs);
}

// ---- guard

Error Guard::LastErr() const {
  std::lock_guard<std::mutex> lk(errMu_);
  return lastErr_;
}

void Guard::SetLastErr(Error e) {
  std::lock_guard<std::mutex> lk(errMu_);
  lastErr_ = std::move(e);
}

// Matches by exact string. A lost home whose URL was dropped by UpdateServerURLs is therefore not
// retried directly.
bool Guard::isServerURLStillValid(const std::string& url) const {
  auto urls = serverPicker_->ServerURLs();
  return std::find(urls.begin(), urls.end(), url) != urls.end();
}

// It first waits quickReconnectWait and retries Connect once on the same lost client, but only if
// its URL is still listed; success pushes null onto events. Otherwise it loops on PickServer with
// backoff until a pick succeeds (pushing the new client) or ctx ends. LastErr records each outcome
// for RelayConnectError and RelayStates.
void Guard::StartReconnectTrys(const Context& ctx, std::shared_ptr<Client> lost) {
  if (lost && isServerURLStillValid(lost->ConnectionURL())) {
    if (!SleepContext(ctx, quickReconnectWait)) {
      log::Infof("try to reconnect to Relay server: %s", lost->ConnectionURL());
      if (auto err = lost->Connect(ctx)) {
        log::Errorf("failed to reconnect to relay server: %s", err);
        SetLastErr(err);
      } else {
        SetLastErr(Error());
        // A null entry tells runGuardEvents to keep the current home and only notify the reconnect
        // listener.
        events.TryPush(nullptr);
        return;
      }
    }
  }
  // Nominal waits start at initialInterval (2 s by default) and double, capped at
  // maxBackoffInterval_ (60 s by default), with each wait randomized by factor 0.5.
  BackOffSettings s;
  s.initialInterval = initialInterval;
  s.randomizationFactor = 0.5;
  s.multiplier = 2;
  s.maxInterval = maxBackoffInterval_;
  s.maxElapsedTime = Duration(0);
  ExponentialBackOff b(s);
  while (!ctx.Done()) {
    log::Infof("try to pick up a new Relay server");
    auto c = serverPicker_->PickServer(ctx);
    if (c) {
      SetLastErr(Error());
      events.TryPush(*c);
      return;
    }
    log::Errorf("failed to pick new Relay server: %s", c.error());
    SetLastErr(c.error());
    auto wait = b.NextBackOff();
    // Falls back to maxBackoffInterval_ when NextBackOff gives no value. A true result from
    // SleepContext means ctx ended, so the loop exits.
    if (SleepContext(ctx, wait.value_or(maxBackoffInterval_))) return;
  }
}

// ---- manager

std::shared_ptr<Manager> Manager::NewManager(const Context& ctx, std::vector<std::string> serverURLs,
                                             std::string peerID, int mtu, ManagerOptions opts) {
  // The constructor is private, so make_shared cannot reach it and the object is built with new.
  auto m = std::shared_ptr<Manager>(new Manager(ctx, std::move(serverURLs), std::move(peerID), mtu, std::move(opts)));
  // Captures only a weak_ptr, because the manager owns the picker and a strong capture would form
  // an ownership cycle. Once the manager is gone, attempts fall back to plain Go.
  m->serverPicker_->spawn = [w = std::weak_ptr<Manager>(m)](std::function<void()> fn) {
    if (auto self = w.lock()) self->go(std::move(fn));
    else Go(std::move(fn));
  };
  return m;
}

Manager::Manager(const Context& ctx, std::vector<std::string> urls, std::string peerID, int mtu, ManagerOptions opts)
    : peerID_(std::move(peerID)), opts_(std::move(opts)), mtu_(mtu) {
  // ctx_ is a child context. Close and the destructor cancel it, which ends the guard, cleanup and
  // event loops and any pending waits.
  std::tie(ctx_, cancel_) = WithCancel(ctx);
  transportFallback_ = std::make_shared<TransportFallback>();
  serverPicker_ = std::make_shared<ServerPicker>();
  // The picker shares the token store and transport fallback that openConnVia gives to foreign
  // clients.
  serverPicker_->tokenStore = tokenStore_;
  serverPicker_->peerID = peerID_;
  serverPicker_->mtu = mtu_;
  serverPicker_->connectionTimeout = opts_.pickTimeout;
  serverPicker_->transportFallback = transportFallback_;
  serverPicker_->tune = opts_.tuneClient;
  serverPicker_->SetServerURLs(std::move(urls));
  reconnectGuard_ = std::make_shared<Guard>(serverPicker_, opts_.maxBackoffInterval);
  reconnectGuard_->quickReconnectWait = opts_.quickReconnectWait;
}

// Only cancels; closing the clients is left to Close.
Manager::~Manager() { cancel_(); }

namespace {
// The manager whose task runs on this thread, if any.
thread_local const Manager* tlsTaskOwner = nullptr;
// The upper bound on how long Close waits for tasks to end.
constexpr Duration kTaskWindDown = std::chrono::seconds(5);
}  // namespace

// The task is counted before its thread starts, so a Close that runs immediately afterwards still
// waits for it. Done's destructor undoes the count when the thread body exits.
void Manager::go(std::function<void()> fn) {
  // The task keeps the manager alive, so counting it down is always safe.
  auto self = weak_from_this().lock();
  // No owner is left during destruction, so the task runs uncounted.
  if (!self) return Go(std::move(fn));
  {
    std::lock_guard<std::mutex> lk(tasksMu_);
    ++tasks_;
  }
  // Capturing self keeps the manager alive until the task ends, so Done decrements a live object.
  Go([self, fn = std::move(fn)] {
    struct Done {
      Manager* m;
      ~Done() {
        tlsTaskOwner = nullptr;
        std::lock_guard<std::mutex> lk(m->tasksMu_);
        --m->tasks_;
        m->tasksCv_.notify_all();
      }
    } done{self.get()};
    // Marks the thread, so that a Close called from inside this task leaves itself out of the
    // wait.
    tlsTaskOwner = self.get();
    fn();
  });
}

// Cancels first so guard loops and waits stop, then snapshots every client under its lock and
// closes them outside the locks. The disconnect listeners are cleared before closing; otherwise
// each close would enter onServerDisconnected and start reconnects or evictions. Finally it waits
// up to kTaskWindDown for the task count to fall.
void Manager::Close() {
  cancel_();
  std::shared_ptr<Client> home;
  std::vector<std::shared_ptr<Client>> foreign;
  {
    std::unique_lock<std::shared_mutex> lk(relayClientMu_);
    home = relayClient_;
  }
  {
    std::lock_guard<std::mutex> lk(relayClientsMutex_);
    for (auto& [_, t] : relayClients_) {
      std::lock_guard<std::mutex> tl(t->mu);
      if (t->relayClient) foreign.push_back(t->relayClient);
    }
  }
  // Closing on purpose: no loss handling.
  if (home) home->SetOnDisconnectListener(nullptr);
  for (auto& c : foreign) c->SetOnDisconnectListener(nullptr);
  if (home) home->Close();
  for (auto& c : foreign) c->Close();
  // Cancelled tasks end soon; one running Close itself does not wait for
  // itself.
  const int self = tlsTaskOwner == this ? 1 : 0;
  std::unique_lock<std::mutex> lk(tasksMu_);
  // Example: when called from a listener task, self is 1, so the wait ends once only the caller's
  // own task remains.
  if (!tasksCv_.wait_for(lk, kTaskWindDown, [&] { return tasks_ <= self; })) {
    log::Warnf("relay manager closed with %d tasks still running", tasks_ - self);
  }
}

// The new listener holds only a weak manager pointer, so a client outliving the manager does
// nothing on loss. The previous home has its listener cleared before it closes on a task, so its
// loss does not trigger a reconnect.
void Manager::storeHome(const std::shared_ptr<Client>& c) {
  std::weak_ptr<Manager> weak = weak_from_this();
  c->SetOnDisconnectListener([weak](const std::string& url) {
    if (auto self = weak.lock()) self->onServerDisconnected(url);
  });
  std::shared_ptr<Client> old;
  {
    std::unique_lock<std::shared_mutex> lk(relayClientMu_);
    old = relayClient_;
    relayClient_ = c;
  }
  // Storing the same client twice does not close it.
  if (old && old != c) {
    old->SetOnDisconnectListener(nullptr);
    go([old] { old->Close(); });
  }
}

// Runs once. The first pick is synchronous; on failure the error is returned and recorded, and the
// Guard keeps trying in the background, so a home can still appear later. The event and cleanup
// loops start in both cases.
Error Manager::Serve() {
  {
    std::lock_guard<std::mutex> lk(runMu_);
    if (running_) return ErrManagerAlreadyServing;
    running_ = true;
  }
  log::Debugf("starting relay client manager with %v relay servers", serverPicker_->ServerURLs());
  auto c = serverPicker_->PickServer(ctx_);
  auto self = shared_from_this();
  Error err;
  if (c) {
    storeHome(*c);
  } else {
    err = c.error();
    reconnectGuard_->SetLastErr(err);
    go([self] { self->reconnectGuard_->StartReconnectTrys(self->ctx_, nullptr); });
  }
  go([self] { self->runGuardEvents(); });
  go([self] { self->runCleanup(); });
  return err;
}

void Manager::runGuardEvents() {
  while (auto ev = reconnectGuard_->events.Pop(ctx_)) {
    // A null event means the lost home reconnected in place, so nothing is stored, but the
    // reconnect listener still runs.
    if (*ev) storeHome(*ev);
    notifyReconnected();
  }
}

void Manager::notifyReconnected() {
  // Copies the listener under the lock and runs it on its own task, so the listener neither holds
  // listenerLock_ nor blocks the event loop.
  std::function<void()> fn;
  {
    std::lock_guard<std::mutex> lk(listenerLock_);
    fn = onReconnectedListenerFn_;
  }
  if (fn) go(fn);
}

void Manager::runCleanup() {
  while (!SleepContext(ctx_, opts_.cleanupInterval)) cleanUpUnusedRelays();
}

// Removes foreign tracks that connected successfully, are older than keepUnusedServerTime, and
// whose client has no connections. Tracks still connecting or holding an error are kept. The
// dropped clients close after the map lock is released.
void Manager::cleanUpUnusedRelays() {
  std::vector<std::shared_ptr<Client>> drop;
  {
    std::lock_guard<std::mutex> lk(relayClientsMutex_);
    for (auto it = relayClients_.begin(); it != relayClients_.end();) {
      auto& t = it->second;
      std::unique_lock<std::mutex> tl(t->mu);
      if (t->ready && !t->err && t->relayClient && SteadyClock::now() - t->created > opts_.keepUnusedServerTime &&
          !t->relayClient->HasConns()) {
        log::Debugf("clean up unused relay server connection: %s", it->first);
        drop.push_back(t->relayClient);
        // Must unlock before the erase, because t refers into the map element and the erase can
        // destroy the track, and with it the mutex tl holds.
        tl.unlock();
        it = relayClients_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& c : drop) {
    // Clearing the listener keeps the close from re-entering onServerDisconnected, which would
    // take relayClientsMutex_ again.
    c->SetOnDisconnectListener(nullptr);
    go([c] { c->Close(); });
  }
}

// For the home URL it starts the Guard with the lost client. Any other URL evicts the foreign
// track so the next OpenConn reconnects. Every listener registered for url is then removed and run
// on its own task, so each fires once per registration.
void Manager::onServerDisconnected(const std::string& url) {
  {
    std::unique_lock<std::shared_mutex> lk(relayClientMu_);
    if (relayClient_ && relayClient_->ConnectionURL() == url) {
      auto self = shared_from_this();
      auto lost = relayClient_;
      go([self, lost] { self->reconnectGuard_->StartReconnectTrys(self->ctx_, lost); });
    } else {
      // relayClientsMutex_ is taken inside relayClientMu_ here; no path may take them in the
      // reverse order.
      std::lock_guard<std::mutex> cl(relayClientsMutex_);
      if (relayClients_.erase(url)) log::Debugf("evicted disconnected foreign relay client: %s", url);
    }
  }
  std::vector<listener> fns;
  {
    std::lock_guard<std::mutex> lk(listenerLock_);
    auto it = onDisconnectedListeners_.find(url);
    if (it != onDisconnectedListeners_.end()) {
      fns = std::move(it->second);
      onDisconnectedListeners_.erase(it);
    }
  }
  for (auto& l : fns) go(l.fn);
}

// Our token goes only to servers of our own deployment: one management
// listed, or the one we are connected to as home. A remote peer can name
// any address; an unlisted one never sees the token.
static bool SameServer(const ServerURL& a, const ServerURL& b) {
  // Compares scheme exactly, hostname case-insensitively, and port with the default filled in (443
  // when TLS() is set, else 80). So a URL with an explicit default port equals the same URL
  // without one.
  auto lower = [](std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto port = [](const ServerURL& u) {
    std::string p = u.Port();
    return p.empty() ? std::string(u.TLS() ? "443" : "80") : p;
  };
  return a.scheme == b.scheme && lower(a.Hostname()) == lower(b.Hostname()) && port(a) == port(b);
}

// The address is accepted if it matches a listed URL, the home connection URL or the home instance
// URL. List entries that fail to parse are skipped.
Error Manager::checkForeignAddress(const std::string& serverAddress, const std::shared_ptr<Client>& home) const {
  auto f = ParseServerURL(serverAddress);
  if (!f) return f.error();
  std::vector<std::string> ours = serverPicker_->ServerURLs();
  ours.push_back(home->ConnectionURL());
  if (auto inst = home->ServerInstanceURL()) ours.push_back(*inst);
  for (const auto& o : ours) {
    if (auto h = ParseServerURL(o); h && SameServer(*h, *f)) return Error();
  }
  return Errorf("refusing relay server %q: management did not name it", serverAddress);
}

Result<std::shared_ptr<Conn>> Manager::OpenConn(const Context& ctx, const std::string& serverAddress,
                                                const std::string& remotePeer, std::optional<IPAddr> serverIP) {
  std::shared_ptr<Client> home;
  {
    std::shared_lock<std::shared_mutex> lk(relayClientMu_);
    home = relayClient_;
  }
  // A home is required even for foreign servers, because routing compares against its instance
  // URL.
  if (!home) return ErrRelayClientNotConnected;
  auto inst = home->ServerInstanceURL();
  if (!inst) return NewError("relay client not connected");
  // The wait for the peer to come online runs without our locks.
  if (*inst == serverAddress) {
    log::Debugf("open peer connection via permanent server: %s", remotePeer);
    return home->OpenConn(ctx, remotePeer);
  }
  log::Debugf("open peer connection via foreign server: %s", remotePeer);
  return openConnVia(ctx, serverAddress, remotePeer, serverIP, home);
}

// The first caller for an address creates the track and connects with ctx_, not the caller's ctx,
// so the shared client does not end with one caller's deadline. Other callers wait on the track
// until it is ready or their own ctx ends. On failure, waiters receive the error and the track is
// removed, so the next call retries.
Result<std::shared_ptr<Conn>> Manager::openConnVia(const Context& ctx, const std::string& serverAddress,
                                                   const std::string& remotePeer, std::optional<IPAddr> serverIP,
                                                   const std::shared_ptr<Client>& home) {
  if (auto err = checkForeignAddress(serverAddress, home)) return err;
  std::shared_ptr<RelayTrack> track;
  bool creator = false;
  {
    std::lock_guard<std::mutex> lk(relayClientsMutex_);
    auto it = relayClients_.find(serverAddress);
    if (it != relayClients_.end()) {
      track = it->second;
    } else {
      track = std::make_shared<RelayTrack>();
      track->created = SteadyClock::now();
      relayClients_[serverAddress] = track;
      creator = true;
    }
  }
  if (!creator) {
    std::shared_ptr<Client> c;
    Error terr;
    {
      // The cv has no other wake-up on cancellation. Notifying under track->mu keeps the notify
      // from slipping between the predicate check and the wait.
      auto reg = ctx.OnDone([track] {
        std::lock_guard<std::mutex> tl(track->mu);
        track->cv.notify_all();
      });
      std::unique_lock<std::mutex> tl(track->mu);
      track->cv.wait(tl, [&] { return track->ready || ctx.Done(); });
      c = track->relayClient;
      terr = track->err;
      bool ready = track->ready;
      tl.unlock();
      if (!reg.Stop() && ctx.Done()) {
        // The wake-up may still run; it holds the track alive itself.
      }
      // Not ready means the waiter was woken by its context, not by the creator.
      if (!ready) return ctx.Err();
    }
    if (terr) return terr;
    if (!c) return ErrRelayClientNotConnected;
    return c->OpenConn(ctx, remotePeer);
  }

  auto c = Client::NewClientWithServerIP(serverAddress, serverIP, tokenStore_, peerID_, mtu_);
  c->SetTransportFallback(transportFallback_);
  if (opts_.tuneClient) opts_.tuneClient(*c);
  Error err = c->Connect(ctx_);
  if (err) {
    {
      std::lock_guard<std::mutex> tl(track->mu);
      track->err = err;
      track->ready = true;
    }
    track->cv.notify_all();
    std::lock_guard<std::mutex> lk(relayClientsMutex_);
    // Erases only if the entry is still this track, so a newer track for the same address
    // survives.
    if (auto it = relayClients_.find(serverAddress); it != relayClients_.end() && it->second == track)
      relayClients_.erase(it);
    return err;
  }
  std::weak_ptr<Manager> weak = weak_from_this();
  // The listener is attached only after a successful connect, so failed clients never report
  // losses.
  c->SetOnDisconnectListener([weak](const std::string& url) {
    if (auto self = weak.lock()) self->onServerDisconnected(url);
  });
  {
    std::lock_guard<std::mutex> tl(track->mu);
    track->relayClient = c;
    track->ready = true;
  }
  track->cv.notify_all();
  return c->OpenConn(ctx, remotePeer);
}

// A listener for the home instance address is keyed by the home ConnectionURL, because
// onServerDisconnected receives that URL. Foreign addresses use the same key as relayClients_. A
// null tag always appends.
Error Manager::AddCloseListener(const std::string& serverAddress, std::function<void()> fn, const void* tag) {
  std::shared_ptr<Client> home;
  {
    std::shared_lock<std::shared_mutex> lk(relayClientMu_);
    home = relayClient_;
  }
  if (!home) return ErrRelayClientNotConnected;
  auto inst = home->ServerInstanceURL();
  if (!inst) return NewError("relay client not connected");
  std::string key = *inst == serverAddress ? home->ConnectionURL() : serverAddress;
  std::lock_guard<std::mutex> lk(listenerLock_);
  // Creates an empty list on first use of key.
  auto& list = onDisconnectedListeners_[key];
  if (tag)
    for (const auto& l : list)
      if (l.tag == tag) return Error();
  list.push_back(listener{std::move(fn), tag});
  return Error();
}

void Manager::SetOnReconnectedListener(std::function<void()> fn) {
  std::lock_guard<std::mutex> lk(listenerLock_);
  onReconnectedListenerFn_ = std::move(fn);
}

bool Manager::Ready() const {
  std::shared_lock<std::shared_mutex> lk(relayClientMu_);
  return relayClient_ && relayClient_->Ready();
}

Result<Manager::InstanceAddress> Manager::RelayInstanceAddress() const {
  std::shared_ptr<Client> home;
  {
    std::shared_lock<std::shared_mutex> lk(relayClientMu_);
    home = relayClient_;
  }
  if (!home) return ErrRelayClientNotConnected;
  auto inst = home->ServerInstanceURL();
  if (!inst) return inst.error();
  return InstanceAddress{*inst, home->ConnectedIP()};
}

std::vector<std::string> Manager::ServerURLs() const { return serverPicker_->ServerURLs(); }
bool Manager::HasRelayAddress() const { return !serverPicker_->ServerURLs().empty(); }

void Manager::UpdateServerURLs(std::vector<std::string> urls) {
  log::Infof("update relay server URLs: %v", urls);
  serverPicker_->SetServerURLs(std::move(urls));
}

Error Manager::UpdateToken(const std::optional<Token>& token) { return tokenStore_->UpdateToken(token); }

Error Manager::RelayConnectError() const { return reconnectGuard_->LastErr(); }

// The home entry shows the instance URL and transport when ready, otherwise the connection URL
// with the guard's last error. With no home but an error, the first listed URL stands in. Only
// ready foreign clients are listed.
std::vector<RelayConnState> Manager::RelayStates() const {
  std::vector<RelayConnState> out;
  std::shared_ptr<Client> home;
  {
    std::shared_lock<std::shared_mutex> lk(relayClientMu_);
    home = relayClient_;
  }
  if (home) {
    auto inst = home->ServerInstanceURL();
    if (home->Ready() && inst) out.push_back({*inst, home->Transport(), Error()});
    else out.push_back({home->ConnectionURL(), "", reconnectGuard_->LastErr()});
  } else if (auto err = reconnectGuard_->LastErr()) {
    auto urls = serverPicker_->ServerURLs();
    out.push_back({urls.empty() ? "" : urls.front(), "", err});
  }
  std::lock_guard<std::mutex> lk(relayClientsMutex_);
  for (const auto& [addr, t] : relayClients_) {
    std::lock_guard<std::mutex> tl(t->mu);
    if (t->relayClient && t->relayClient->Ready()) out.push_back({addr, t->relayClient->Transport(), Error()});
  }
  return out;
}

size_t Manager::ForeignServers() const {
  std::lock_guard<std::mutex> lk(relayClientsMutex_);
  return relayClients_.size();
}

std::shared_ptr<Client> Manager::HomeClient() const {
  std::shared_lock<std::shared_mutex> lk(relayClientMu_);
  return relayClient_;
}

}  // namespace sl::relay
