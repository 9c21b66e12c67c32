/*
 * Keeps one authenticated connection to a relay server and multiplexes per-peer virtual
 * connections over it. Connect dials the server (by its IP first when one is given, then by name),
 * handshakes, and starts a read-loop thread that dispatches server messages; a fast path on the
 * transport's own thread delivers transport messages for already-open peers. Each Conn reads from
 * a connContainer, which either queues pooled buffers or pushes them to a receiver. Messages for
 * peers not yet opened wait in earlyMsgBuffer until OpenConn takes them or their time runs out.
 * PeersStateSubscription lets OpenConn wait for a peer to come online and closes connections of
 * peers that go offline. close swaps out all per-peer state and uses the generation and epoch
 * counters so stale teardowns and aborted Connects leave a newer connection alone.
 */
#include "relay/client.hpp"

#include <cstring>
#include <system_error>

#include "core/ratelimit.hpp"
#include "relay/healthcheck.hpp"
#include "relay/transport.hpp"

namespace sl::relay {

namespace {
// Relayed traffic comes from peers we may not know yet.
LogBudget junkLog;
}  // namespace

const Error ErrConnAlreadyExists = NewError("connection already exists");
const Error ErrRelayClientNotConnected = NewError("relay client not connected");
const Error ErrRelayNotEstablished = NewError("relay connection is not established");
const Error ErrConnClosed = NewError("use of closed network connection");

// ---- buffers

std::unique_ptr<BufPool::Buf> BufPool::Get() {
  {
    // A freed buffer is reused when one is available; otherwise a new one is allocated outside the
    // lock.
    std::lock_guard<std::mutex> lk(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  return std::make_unique<Buf>();
}

void BufPool::Put(std::unique_ptr<Buf> b) {
  // A null buffer is ignored; once 4096 buffers are idle, the given one is destroyed when b leaves
  // scope.
  if (!b) return;
  std::lock_guard<std::mutex> lk(mu_);
  // Bounded so a burst does not pin memory forever.
  if (free_.size() < 4096) free_.push_back(std::move(b));
}

size_t BufPool::Idle() const {
  std::lock_guard<std::mutex> lk(mu_);
  return free_.size();
}

// ---- per-peer container

struct connContainer {
  log::Entry log;
  std::shared_ptr<Conn> conn;
  // Holds the messages that Read pops while no receiver is set, or while one is draining.
  BoundedQueue<Msg> messages{connChannelSize};
  std::mutex msgChanLock;
  // Once set, writes are dropped and setReceiver does nothing; close clears the queue under the
  // same lock.
  bool closed = false;
  // Cancelled by close, which wakes a Read blocked on the queue.
  Context ctx;
  CancelFunc cancel;
  // Push delivery (SetReceiver); draining: the messages queued before it
  // are being handed over, later ones queue behind them meanwhile.
  std::shared_ptr<const std::function<void(View)>> receiver;
  bool draining = false;

  // A message in a buffer of the transport's: with push delivery it goes
  // over as it is, else it is copied into a pooled buffer and queued.
  void writeView(View payload, const std::shared_ptr<BufPool>& pool) {
    // The receiver is copied under the lock and called outside it, so the callback never runs with
    // msgChanLock held.
    std::shared_ptr<const std::function<void(View)>> fn;
    {
      std::lock_guard<std::mutex> lk(msgChanLock);
      if (closed) return;
      if (receiver && !draining) fn = receiver;
    }
    if (fn) {
      (*fn)(payload);
      return;
    }
    auto buf = pool->Get();
    // A payload larger than a pool buffer is cut to the buffer's size.
    const size_t n = std::min(payload.size(), buf->size());
    std::memcpy(buf->data(), payload.data(), n);
    writeMsg(Msg(pool, std::move(buf), 0, n));
  }

  // The read loop, the transport's fast path and OpenConn (before the
  // connection is handed out) write, one message at a time each.
  void writeMsg(Msg m) {
    std::shared_ptr<const std::function<void(View)>> fn;
    {
      std::lock_guard<std::mutex> lk(msgChanLock);
      if (closed) return;  // m goes back to the pool
      // While draining, new messages queue behind the older ones, so the receiver still sees them
      // in arrival order.
      if (!receiver || draining) {
        messages.TryPush(std::move(m));
        return;
      }
      fn = receiver;
    }
    (*fn)(m.Payload());
  }

  // The receiver is set with draining on, and the queue is emptied batch by batch outside the
  // lock. Draining is cleared under the same lock that found the queue empty, so no message can
  // queue after the last check and be missed.
  void setReceiver(std::function<void(View)> f) {
    auto fn = std::make_shared<const std::function<void(View)>>(std::move(f));
    {
      std::lock_guard<std::mutex> lk(msgChanLock);
      if (closed) return;
      receiver = fn;
      draining = true;
    }
    for (;;) {
      std::vector<Msg> queued;
      {
        std::lock_guard<std::mutex> lk(msgChanLock);
        while (auto m = messages.TryPop()) queued.push_back(std::move(*m));
        // A close during the drain also ends it; the messages left are dropped by close.
        if (queued.empty() || closed) {
          draining = false;
          return;
        }
      }
      for (auto& m : queued) (*fn)(m.Payload());
    }
  }
  void close() {
    // Cancelled before the lock so a blocked Read wakes even on a repeated close; the closed flag
    // keeps the rest to one run.
    cancel();
    std::lock_guard<std::mutex> lk(msgChanLock);
    if (closed) return;
    closed = true;
    messages.Close();
    while (messages.TryPop()) {
    }
  }
};

// The container gets its own cancellable context, not tied to any caller's, so only close ends a
// pending Read.
static std::shared_ptr<connContainer> newContainer(const log::Entry& lg) {
  auto c = std::make_shared<connContainer>();
  c->log = lg;
  std::tie(c->ctx, c->cancel) = WithCancel(Background());
  return c;
}

// ---- virtual connection

Result<size_t> Conn::Read(void* buf, size_t n) {
  // Blocks until a message arrives or close cancels the context. Only the first n bytes are copied
  // and the rest of that message is lost: with n=100 and a 150-byte payload it returns 100. The
  // message's buffer goes back to the pool when m is destroyed.
  auto c = container_.lock();
  if (!c) return ErrConnClosed;
  auto m = c->messages.Pop(c->ctx);
  if (!m) return ErrConnClosed;
  View p = m->Payload();
  size_t k = std::min(n, p.size());
  if (k) std::memcpy(buf, p.data(), k);
  return k;
}

Result<size_t> Conn::Write(const void* data, size_t n) {
  auto cl = client_.lock();
  auto c = container_.lock();
  if (!cl || !c) return ErrConnClosed;
  // writeTo checks that this container is still the one registered for the peer.
  return cl->writeTo(c, dstID_, View(static_cast<const uint8_t*>(data), n));
}

// False when the client is gone or no relay connection is up.
bool Conn::WriteNeverWaits() const {
  auto cl = client_.lock();
  if (!cl) return false;
  std::lock_guard<std::mutex> lk(cl->mu_);
  return cl->relayConn_ && cl->relayConn_->WriteNeverWaits();
}

void Conn::SetReceiver(std::function<void(View)> fn) {
  if (auto c = container_.lock()) c->setReceiver(std::move(fn));
}

// closeConn returns ErrConnClosed once the peer has been removed, so a second Close reports that
// error.
Error Conn::Close() {
  auto cl = client_.lock();
  auto c = container_.lock();
  if (!cl || !c) return ErrConnClosed;
  return cl->closeConn(c, dstID_);
}

// The local address of the shared relay connection; empty when the client is gone or not
// connected.
std::string Conn::LocalAddr() const {
  auto cl = client_.lock();
  if (!cl) return "";
  std::lock_guard<std::mutex> lk(cl->mu_);
  return cl->relayConn_ ? cl->relayConn_->LocalAddr() : "";
}

// ---- early messages

bool earlyMsgBuffer::put(const PeerID& peer, Msg msg) {
  // A pool buffer is sized for the largest message; what waits here holds
  // only its own bytes.
  msg = std::move(msg).Compact();
  std::list<earlyMsg> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lk(mu_);
  if (closed_) return false;
  // One message per peer: a newer message replaces the older one, whose bytes leave the count
  // first.
  if (auto it = index_.find(peer); it != index_.end()) {
    bytes_ -= it->second->msg.Footprint();
    dropped.splice(dropped.end(), order_, it->second);
    index_.erase(it);
  }
  // The limits are checked after the old entry is removed, so a refused replacement leaves the
  // peer with no buffered message.
  if (order_.size() >= earlyMsgCapacity || bytes_ + msg.Footprint() > earlyMsgMaxBytes) return false;
  bytes_ += msg.Footprint();
  // A replaced peer moves to the back with a fresh time, which keeps order_ sorted oldest first.
  order_.push_back(earlyMsg{peer, std::move(msg), SteadyClock::now()});
  index_[peer] = std::prev(order_.end());
  // A single timer serves the whole buffer; it is armed only when none is pending.
  if (!timer_) armLocked(earlyMsgTTL);
  return true;
}

// Hands the peer's message to the caller and stops the timer once nothing is left.
std::optional<Msg> earlyMsgBuffer::pop(const PeerID& peer) {
  std::lock_guard<std::mutex> lk(mu_);
  auto it = index_.find(peer);
  if (it == index_.end()) return std::nullopt;
  Msg m = std::move(it->second->msg);
  bytes_ -= m.Footprint();
  order_.erase(it->second);
  index_.erase(it);
  if (order_.empty() && timer_) {
    timers::Cancel(*timer_);
    timer_.reset();
  }
  return m;
}

size_t earlyMsgBuffer::size() const {
  std::lock_guard<std::mutex> lk(mu_);
  return order_.size();
}

size_t earlyMsgBuffer::bytes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return bytes_;
}

// The caller holds mu_. The timer keeps only a weak pointer, so it never keeps the buffer alive,
// and the buffer must be owned by a shared_ptr.
void earlyMsgBuffer::armLocked(Duration d) {
  std::weak_ptr<earlyMsgBuffer> weak = weak_from_this();
  timer_ = timers::Schedule(SteadyClock::now() + d, [weak] {
    if (auto self = weak.lock()) self->expire();
  });
}

// Entries whose age has reached the TTL are dropped from the front; because order_ is oldest
// first, the scan stops at the first younger entry. The timer is re-armed for the new front: with
// a TTL of 5s and the front 2s old, it fires in 3s.
void earlyMsgBuffer::expire() {
  std::list<earlyMsg> dropped;  // released outside the lock
  std::lock_guard<std::mutex> lk(mu_);
  timer_.reset();
  if (closed_) return;
  auto now = SteadyClock::now();
  while (!order_.empty() && now - order_.front().createdAt >= earlyMsgTTL) {
    index_.erase(order_.front().peerID);
    bytes_ -= order_.front().msg.Footprint();
    dropped.splice(dropped.end(), order_, order_.begin());
  }
  if (!order_.empty()) armLocked(order_.front().createdAt + earlyMsgTTL - now);
}

// After close, put refuses every message; the entries move into dropped and are released after the
// lock.
void earlyMsgBuffer::close() {
  std::list<earlyMsg> dropped;
  std::lock_guard<std::mutex> lk(mu_);
  closed_ = true;
  if (timer_) timers::Cancel(*timer_);
  timer_.reset();
  index_.clear();
  dropped.swap(order_);
}

// ---- presence

PeersStateSubscription::PeersStateSubscription(log::Entry lg, Writer relayConn,
                                               std::function<void(const std::vector<PeerID>&)> offline)
    : log_(std::move(lg)), relayConn_(std::move(relayConn)), offlineCallback_(std::move(offline)) {}

// The marshaller may split the list into several messages; each is sent even after a failure, and
// the last error is returned.
static Error sendList(const PeersStateSubscription::Writer& w, MsgType t, const std::vector<PeerID>& peers) {
  auto msgs = MarshalPeerListMsgs(t, peers);
  if (!msgs) return msgs.error();
  Error last;
  for (const auto& m : *msgs)
    if (auto err = w(m)) last = err;
  return last;
}

// The wait and the offline listening are recorded before the subscribe is sent, so an online
// notice that arrives right after the send is not missed. Only one waiter per peer is allowed.
Error PeersStateSubscription::WaitToBeOnlineAndSubscribe(const Context& ctx, const PeerID& peer) {
  auto sig = std::make_shared<waitSignal>();
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (waitingPeers_.count(peer)) return NewError("already waiting for peer to come online");
    waitingPeers_[peer] = sig;
    listenForOfflinePeers_.insert(peer);
  }
  // Removes the wait only if it is still this call's signal; a newer waiter for the same peer is
  // left in place.
  auto undo = [&] {
    std::lock_guard<std::mutex> lk(mu_);
    if (auto it = waitingPeers_.find(peer); it != waitingPeers_.end() && it->second == sig) waitingPeers_.erase(it);
    listenForOfflinePeers_.erase(peer);
  };
  if (auto err = sendList(relayConn_, MsgType::SubscribePeerState, {peer})) {
    log_.Errorf("failed to subscribe to peer state: %s", err);
    undo();
    return err;
  }
  auto waitCtx = WithTimeout(ctx, waitLimit);
  Context wctx = waitCtx.first;
  CancelFunc cancel = waitCtx.second;
  // The context ending notifies the condition variable, so the wait below sees Done without
  // polling.
  auto reg = wctx.OnDone([sig] { sig->cv.notify_all(); });
  int state;
  {
    std::unique_lock<std::mutex> lk(sig->mu);
    // A state of 1 is set by OnPeersOnline and 2 by UnsubscribeStateChange or Cleanup; 0 means
    // still waiting.
    sig->cv.wait(lk, [&] { return sig->state != 0 || wctx.Done(); });
    state = sig->state;
  }
  if (!reg.Stop() && wctx.Done()) {
    // The wake-up may be running; it only touches sig, which we keep alive.
  }
  Error werr = wctx.Err();
  cancel();
  // The peer stays in the offline-listening set, so a later offline notice closes its connection.
  if (state == 1) {
    log_.Debugf("peer %s is now online", peer.String());
    return Error();
  }
  // The canceller has already removed the wait, so nothing is undone here.
  if (state == 2) return NewError("wait for peer to come online has been cancelled");
  log_.Debugf("context timed out while waiting for peer %s to come online", peer.String());
  if (auto err = sendList(relayConn_, MsgType::UnsubscribePeerState, {peer}))
    log_.Errorf("failed to unsubscribe from peer state: %s", err);
  undo();
  // On timeout or cancellation of ctx, the peer is unsubscribed and forgotten. The context's error
  // is returned, or ErrDeadlineExceeded when it has none.
  return werr ? werr : ErrDeadlineExceeded;
}

// Peers without a waiter are ignored. Waits are removed under the lock and signalled outside it.
void PeersStateSubscription::OnPeersOnline(const std::vector<PeerID>& peers) {
  std::vector<std::shared_ptr<waitSignal>> wake;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& p : peers) {
      auto it = waitingPeers_.find(p);
      if (it == waitingPeers_.end()) continue;
      wake.push_back(it->second);
      waitingPeers_.erase(it);
    }
  }
  for (auto& s : wake) s->set(1);
}

// Only peers being listened for reach the callback, which runs without mu_ held.
void PeersStateSubscription::OnPeersWentOffline(const std::vector<PeerID>& peers) {
  std::vector<PeerID> gone;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& p : peers)
      if (listenForOfflinePeers_.count(p)) gone.push_back(p);
  }
  if (!gone.empty() && offlineCallback_) offlineCallback_(gone);
}

// The unsubscribe is sent first. Waiters are cancelled and listening stops whether or not the send
// failed, and the send error is returned.
Error PeersStateSubscription::UnsubscribeStateChange(const std::vector<PeerID>& peers) {
  Error err = sendList(relayConn_, MsgType::UnsubscribePeerState, peers);
  std::vector<std::shared_ptr<waitSignal>> cancel;
  {
    std::lock_guard<std::mutex> lk(mu_);
    for (const auto& p : peers) {
      if (auto it = waitingPeers_.find(p); it != waitingPeers_.end()) {
        cancel.push_back(it->second);
        waitingPeers_.erase(it);
      }
      listenForOfflinePeers_.erase(p);
    }
  }
  for (auto& s : cancel) s->set(2);
  return err;
}

// Run when the read loop ends: every pending wait is cancelled and the offline listening is
// cleared.
void PeersStateSubscription::Cleanup() {
  std::map<PeerID, std::shared_ptr<waitSignal>> waits;
  {
    std::lock_guard<std::mutex> lk(mu_);
    waits.swap(waitingPeers_);
    listenForOfflinePeers_.clear();
  }
  for (auto& [_, s] : waits) s->set(2);
}

// ---- client

std::shared_ptr<Client> Client::NewClientWithServerIP(std::string serverURL, std::optional<IPAddr> serverIP,
                                                      std::shared_ptr<TokenStore> tokenStore,
                                                      const std::string& peerID, int mtu) {
  // Always owned by a shared_ptr, which weak_from_this and shared_from_this in Connect and
  // OpenConn need.
  return std::shared_ptr<Client>(new Client(std::move(serverURL), serverIP, std::move(tokenStore), peerID, mtu));
}

Client::Client(std::string serverURL, std::optional<IPAddr> serverIP, std::shared_ptr<TokenStore> ts,
               const std::string& peerID, int mtu)
    : connectionURL_(std::move(serverURL)),
      serverIP_(serverIP),
      authTokenStore_(std::move(ts)),
      hashedID_(HashID(peerID)),
      mtu_(mtu) {
  // The log carries the configured URL until the handshake supplies the instance URL.
  baseLog_ = log::WithField("relay", connectionURL_);
  log_ = baseLog_;
  log_.Infof("create new relay connection: local peerID: %s, local peer hashedID: %s", peerID, hashedID_.String());
}

Client::~Client() {
  // Stops the context watch so an ending connect context no longer schedules a teardown.
  ctxWatch_.Stop();
  // The last reference can be dropped by the read loop itself.
  if (readThread_.joinable()) {
    if (readThread_.get_id() == std::this_thread::get_id()) readThread_.detach();
    else readThread_.join();
  }
  if (healthCheck_) healthCheck_->Stop();
  // Closing the early buffer cancels its expiry timer.
  earlyMsgs_->close();
}

bool Client::Ready() const {
  std::lock_guard<std::mutex> lk(mu_);
  return serviceIsRunning_;
}

bool Client::HasConns() const {
  std::lock_guard<std::mutex> lk(mu_);
  return !conns_.empty();
}

// Set by a successful Connect and cleared by close.
Result<std::string> Client::ServerInstanceURL() const {
  std::lock_guard<std::mutex> lk(muInstanceURL_);
  if (instanceURL_.empty()) return ErrRelayNotEstablished;
  return instanceURL_;
}

std::optional<IPAddr> Client::ConnectedIP() const {
  std::lock_guard<std::mutex> lk(mu_);
  if (!relayConn_) return std::nullopt;
  return ExtractIP(relayConn_->RemoteAddr());
}

std::string Client::Transport() const {
  std::lock_guard<std::mutex> lk(mu_);
  return transport_;
}

void Client::SetOnDisconnectListener(std::function<void(const std::string&)> fn) {
  std::lock_guard<std::mutex> lk(listenerMutex_);
  onDisconnectListener_ = std::move(fn);
}

void Client::SetTransportFallback(std::shared_ptr<TransportFallback> fb) {
  std::lock_guard<std::mutex> lk(mu_);
  transportFallback_ = std::move(fb);
}

// The dialers come from the environment's transport mode unless dialersOverride is set.
// Datagram-sized transports are dropped while the fallback advises it, unless that would leave no
// dialer.
Result<std::shared_ptr<TransportConn>> Client::dial(const Context& ctx) {
  log::Entry lg;
  std::shared_ptr<TransportFallback> fb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    lg = log_;
    fb = transportFallback_;
  }
  auto mode = TransportModeFromEnv();
  auto dialers = dialersOverride.empty() ? BaseDialers(mode, mtu_, lg) : dialersOverride;
  if (fb && fb->avoidDatagramSized(connectionURL_)) {
    auto rest = NonDatagramDialers(dialers);
    if (!rest.empty()) {
      lg.Infof("relay recently rejected a datagram-sized transport, avoiding it");
      dialers = rest;
    }
  }
  // With a known server IP, the IP is dialed and the URL's host is kept as the server name. Any
  // failure, including a failed host substitution, falls back to dialing by name.
  if (serverIP_) {
    auto sub = SubstituteHost(connectionURL_, *serverIP_);
    Error err;
    if (!sub) {
      err = Errorf("substitute host: %w", sub.error());
    } else {
      lg.Debugf("dialing via server IP %s (SNI=%s)", serverIP_->String(), sub->serverName);
      auto c = RaceDial(lg, sub->url, dialers, sub->serverName, Sequential(mode)).Dial(ctx);
      if (c) return c;
      err = c.error();
    }
    lg.Infof("dial via server IP %s failed, falling back to FQDN: %v", serverIP_->String(), err);
  }
  auto c = RaceDial(lg, connectionURL_, dialers, "", Sequential(mode)).Dial(ctx);
  if (!c) return Errorf("dial via FQDN: %w", c.error());
  return c;
}

// Sends the auth message (token plus hashed id) and reads a single response within
// serverResponseTimeout. The version and the message type are checked, and the auth response
// yields the server's instance URL. The context is not used.
Result<std::string> Client::handShake(const Context&, TransportConn& conn) {
  auto msg = MarshalAuthMsg(authTokenStore_->TokenBinary(), hashedID_);
  if (!msg) {
    log_.Errorf("failed to marshal auth message: %s", msg.error());
    return msg.error();
  }
  if (auto err = conn.Write(*msg)) {
    log_.Errorf("failed to send auth message: %s", err);
    return err;
  }
  std::vector<uint8_t> buf(MaxHandshakeRespSize);
  auto n = conn.Read(buf.data(), buf.size(), serverResponseTimeout);
  if (!n) {
    log_.Errorf("failed to read auth response: %s", n.error());
    return n.error();
  }
  View resp(buf.data(), *n);
  if (auto err = ValidateVersion(resp)) return Errorf("validate version: %w", err);
  auto t = DetermineServerMessageType(resp);
  if (!t) {
    log_.Errorf("failed to determine message type: %s", t.error());
    return t.error();
  }
  if (*t != MsgType::AuthResponse) {
    log_.Errorf("unexpected message type: %s", ToString(*t));
    return ErrUnexpectedMsgType;
  }
  return UnmarshalAuthResponse(resp);
}

Error Client::Connect(const Context& ctx) {
  uint64_t epoch, gen = 0;
  {
    std::lock_guard<std::mutex> lk(mu_);
    log_.Infof("connecting to relay server");
    // Already connected counts as success, with no new dial.
    if (serviceIsRunning_) return Error();
    if (connecting_) return NewError("relay connection is being established");
    connecting_ = true;
    // Each owner's close increments epoch_, so the check after dialing detects a close made while
    // this Connect was dialing.
    epoch = ++epoch_;
  }
  // A previous read loop finishes its close path before we start again.
  {
    std::unique_lock<std::mutex> lk(mu_);
    // Waits until an earlier read loop has cleared readLoopRunning_, then joins its thread.
    cv_.wait(lk, [&] { return !readLoopRunning_; });
  }
  joinReadThread();
  auto fail = [&](Error err) {
    std::lock_guard<std::mutex> lk(mu_);
    connecting_ = false;
    return err;
  };

  auto conn = dial(ctx);
  if (!conn) return fail(conn.error());
  std::shared_ptr<TransportConn> rc = *conn;
  // Re-armed for each connection, so datagramFallback can act once per connection.
  datagramFallbackTriggered_ = false;
  auto inst = handShake(ctx, *rc);
  if (!inst) {
    if (auto err = rc->Close()) log_.Errorf("failed to close connection: %s", err);
    return fail(inst.error());
  }

  std::weak_ptr<Client> weak = weak_from_this();
  // The subscription writes straight to this transport, and its offline callback holds the client
  // only weakly.
  auto sub = std::make_shared<PeersStateSubscription>(
      log_, [rc](View m) { return rc->Write(m); },
      [weak](const std::vector<PeerID>& peers) {
        if (auto self = weak.lock()) self->closeConnsByPeerID(peers);
      });
  sub->waitLimit = subscriptionWaitLimit;
  // Set by a health-check timeout, so the read loop does not log the read error that the forced
  // close causes.
  auto stopFlag = std::make_shared<std::atomic<bool>>(false);
  ReceiverOptions ro = ReceiverOptionsFromEnv();
  if (heartbeatTimeout) ro.heartbeatTimeout = *heartbeatTimeout;

  {
    std::lock_guard<std::mutex> lk(mu_);
    connecting_ = false;
    if (epoch != epoch_) {
      // Closed while we were dialing.
      rc->Close();
      return ErrRelayNotEstablished;
    }
    {
      std::lock_guard<std::mutex> ilk(muInstanceURL_);
      instanceURL_ = *inst;
    }
    log_ = log::WithField("relay", *inst);
    relayConn_ = rc;
    transport_ = rc->Protocol();
    stateSubscription_ = sub;
    internalStopFlag_ = stopFlag;
    serviceIsRunning_ = true;
    readLoopRunning_ = true;
    // The generation tags this connection: close calls that carry an older generation are ignored.
    gen = ++connGen_;
    log_.Infof("relay connection established");
    auto lg = log_;
    // The timeout closes the transport, which makes the read loop's Read fail and run the
    // teardown.
    healthCheck_ = std::make_shared<Receiver>(lg, ro, [lg, stopFlag, rc] {
      lg.Errorf("health check timeout");
      *stopFlag = true;
      if (auto err = rc->Close()) lg.Warnf("failed to close connection: %s", err);
    });
  }
  // Stop event: the connect context ending closes the connection.
  auto watch = ctx.OnDone([weak, gen] {
    Go([weak, gen] {
      auto self = weak.lock();
      if (!self) return;
      if (auto err = self->close(true, gen)) self->baseLog_.Errorf("failed to teardown connection: %s", err);
    });
  });
  {
    std::lock_guard<std::mutex> lk(mu_);
    ctxWatch_ = watch;
  }
  // Transport messages for open connections go to them from the
  // transport's own thread; the read loop sees the rest.
  rc->SetFastPath([weak](View m) {
    auto self = weak.lock();
    return self && self->fastTransport(m);
  });
  auto self = shared_from_this();
  {
    // Held while the thread starts: its first step takes the lock, so it sees its own id recorded.
    std::unique_lock<std::mutex> lk(mu_);
    if (readThread_.joinable()) readThread_.detach();  // reconnecting from inside the old loop
    try {
      // The thread holds a strong reference to the client, which is why the destructor may run on
      // the read thread.
      readThread_ = std::thread([self, rc, stopFlag, gen] { self->readLoop(rc, stopFlag, gen); });
      readThreadID_ = readThread_.get_id();
      return Error();
    } catch (const std::system_error& e) {
      readLoopRunning_ = false;
      lk.unlock();
      cv_.notify_all();
      log_.Errorf("failed to start the relay read loop: %s", e.what());
      close(false, gen);
      return NewError(std::string("relay read loop: ") + e.what());
    }
  }
}

// The thread is moved out under the lock and joined outside it, since the loop takes mu_ on its
// way out.
void Client::joinReadThread() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // From inside the loop's own callbacks there is nothing to wait for.
    if (!readThread_.joinable() || readThread_.get_id() == std::this_thread::get_id()) return;
    t = std::move(readThread_);
  }
  t.join();
}

// True once close has run; it quietens the errors an ordinary teardown produces.
bool Client::stopping() const {
  std::lock_guard<std::mutex> lk(mu_);
  return !serviceIsRunning_;
}

void Client::readLoop(std::shared_ptr<TransportConn> conn, std::shared_ptr<std::atomic<bool>> stopFlag, uint64_t gen) {
  std::shared_ptr<Receiver> hc;
  std::shared_ptr<PeersStateSubscription> sub;
  log::Entry lg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    hc = healthCheck_;
    sub = stateSubscription_;
    lg = log_;
  }
  for (;;) {
    // Each read gets its own pooled buffer; ownership moves into the message for transport
    // messages.
    auto buf = bufPool_->Get();
    auto n = conn->Read(buf->data(), buf->size());
    if (!n) {
      // An oversized message is skipped and the loop keeps reading; any other read error ends the
      // loop.
      if (Is(n.error(), ErrMessageTooLarge)) {
        bufPool_->Put(std::move(buf));
        continue;
      }
      lg.Infof("start to Relay read loop exit");
      if (!stopping() && !*stopFlag) lg.Errorf("failed to read message from relay server: %s", n.error());
      bufPool_->Put(std::move(buf));
      break;
    }
    View msg(buf->data(), *n);
    // Messages that fail validation or typing are logged and skipped rather than ending the
    // connection.
    if (auto err = ValidateVersion(msg)) {
      lg.Errorf("failed to validate protocol version: %s", err);
      bufPool_->Put(std::move(buf));
      continue;
    }
    auto t = DetermineServerMessageType(msg);
    if (!t) {
      lg.Errorf("failed to determine message type: %s", t.error());
      bufPool_->Put(std::move(buf));
      continue;
    }
    bool leave = false;
    switch (*t) {
      case MsgType::Transport: {
        size_t len = *n;
        View whole(buf->data(), len);
        // The payload follows the header; a message shorter than the header gives an empty
        // payload. buf is null afterwards, so the Put after the switch skips it.
        Msg m(bufPool_, std::move(buf), headerTotalSizeTransport,
              len >= headerTotalSizeTransport ? len - headerTotalSizeTransport : 0);
        handleTransportMsg(whole, std::move(m), leave);
        break;
      }
      case MsgType::Close:
        lg.Debugf("relay connection close by server");
        leave = true;
        break;
      case MsgType::HealthCheck:
        // The reply goes out and the health check is reset, which keeps its timeout from firing.
        if (auto err = conn->Write(MarshalHealthCheck())) {
          if (!stopping()) lg.Errorf("failed to send heartbeat: %s", err);
        }
        if (hc) hc->Heartbeat();
        break;
      case MsgType::PeersOnline: {
        auto peers = UnmarshalPeerListMsg(msg);
        if (!peers) lg.Errorf("failed to unmarshal peers online msg: %s", peers.error());
        else if (sub) sub->OnPeersOnline(*peers);
        break;
      }
      case MsgType::PeersWentOffline: {
        auto peers = UnmarshalPeerListMsg(msg);
        if (!peers) lg.Errorf("failed to unmarshal peers went offline msg: %s", peers.error());
        else if (sub) sub->OnPeersWentOffline(*peers);
        break;
      }
      default:
        break;
    }
    if (buf) bufPool_->Put(std::move(buf));
    if (leave) break;
  }
  // The health check stops and pending waits are cancelled before the running flag clears. close
  // then runs with this loop's generation and no close message, so it does nothing when a newer
  // connection is up. The transport is closed again in case close returned early, and the listener
  // is notified last.
  if (hc) hc->Stop();
  if (sub) sub->Cleanup();
  {
    std::lock_guard<std::mutex> lk(mu_);
    readLoopRunning_ = false;
  }
  cv_.notify_all();
  close(false, gen);
  conn->Close();
  notifyDisconnected();
}

void Client::notifyDisconnected() {
  std::function<void(const std::string&)> fn;
  {
    std::lock_guard<std::mutex> lk(listenerMutex_);
    fn = onDisconnectListener_;
  }
  // The listener gets the configured URL and runs as a separate task, outside every lock.
  if (fn) Go([fn, url = connectionURL_] { fn(url); });
}

void Client::handleTransportMsg(View buf, Msg msg, bool& stop) {
  auto tm = UnmarshalTransportMsg(buf);
  if (!tm) {
    if (!stopping()) log::Limitedf(junkLog, log_, log::Level::Error, "failed to parse transport message: %v", tm.error());
    return;
  }
  std::shared_ptr<connContainer> c;
  std::shared_ptr<earlyMsgBuffer> early;
  log::Entry lg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // After close, the read loop is told to stop.
    if (!serviceIsRunning_) {
      stop = true;
      return;
    }
    auto it = conns_.find(tm->peer);
    if (it != conns_.end()) c = it->second;
    early = earlyMsgs_;
    lg = log_;
  }
  // A registered peer gets the message directly; otherwise it waits in the early buffer for
  // OpenConn.
  if (c) {
    c->writeMsg(std::move(msg));
    return;
  }
  if (!early->put(tm->peer, std::move(msg))) {
    log::Limitedf(junkLog, lg, log::Level::Warn, "failed to buffer early message for peer: %s", tm->peer.String());
    return;
  }
  log::Limitedf(junkLog, lg, log::Level::Debug, "buffered early transport message for peer: %s", tm->peer.String());
}

bool Client::fastTransport(View msg) {
  // A non-empty ValidateVersion result is an error, so invalid messages are left to the read loop.
  if (msg.size() < headerTotalSizeTransport || ValidateVersion(msg)) return false;
  auto t = DetermineServerMessageType(msg);
  if (!t || *t != MsgType::Transport) return false;
  auto tm = UnmarshalTransportMsg(msg);
  if (!tm) return false;  // the read loop reports it
  std::shared_ptr<connContainer> c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!serviceIsRunning_) return false;
    auto it = conns_.find(tm->peer);
    if (it == conns_.end()) return false;  // early messages wait in the read loop's buffer
    c = it->second;
  }
  c->writeView(tm->payload, bufPool_);
  return true;
}

Result<std::shared_ptr<Conn>> Client::OpenConn(const Context& ctx, const std::string& remotePeer) {
  // Connections are keyed by the hashed peer id, the same form transport messages carry.
  PeerID id = HashID(remotePeer);
  std::shared_ptr<connContainer> c;
  std::optional<Msg> early;
  std::shared_ptr<PeersStateSubscription> sub;
  log::Entry lg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!serviceIsRunning_) return ErrRelayNotEstablished;
    // One connection per peer: a second OpenConn fails until the first is closed.
    if (conns_.count(id)) return ErrConnAlreadyExists;
    lg = log_;
    lg.Infof("prepare the relayed connection, waiting for remote peer: %s", remotePeer);
    c = newContainer(lg.WithField("peer", remotePeer));
    c->conn = std::make_shared<Conn>();
    c->conn->client_ = weak_from_this();
    c->conn->container_ = c;
    c->conn->dstID_ = id;
    {
      std::lock_guard<std::mutex> ilk(muInstanceURL_);
      c->conn->instanceURL_ = instanceURL_;
    }
    // Registered before the wait, so messages that arrive while waiting queue in the container.
    conns_[id] = c;
    early = earlyMsgs_->pop(id);
    sub = stateSubscription_;
  }
  if (early) {
    // The early message is queued first, ahead of any that arrive afterwards.
    c->writeMsg(std::move(*early));
    lg.Tracef("flushed buffered early message for peer: %s", remotePeer);
  }
  if (auto err = sub->WaitToBeOnlineAndSubscribe(ctx, id)) {
    lg.Errorf("peer not available: %s, %s", remotePeer, err);
    {
      std::lock_guard<std::mutex> lk(mu_);
      // Removed only if the entry is still this container, since a concurrent close may already
      // have replaced it.
      if (auto it = conns_.find(id); it != conns_.end() && it->second == c) conns_.erase(it);
    }
    c->close();
    return err;
  }
  {
    std::lock_guard<std::mutex> lk(mu_);
    // A close during the wait has already swapped conns_ out, so the connection is refused.
    if (serviceIsRunning_) {
      lg.Infof("remote peer is available: %s", remotePeer);
      return c->conn;
    }
    if (auto it = conns_.find(id); it != conns_.end() && it->second == c) conns_.erase(it);
  }
  c->close();
  return ErrRelayNotEstablished;
}

Result<size_t> Client::writeTo(const std::shared_ptr<connContainer>& c, const PeerID& dst, View payload) {
  std::shared_ptr<TransportConn> rc;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = conns_.find(dst);
    // Only the container still registered for dst may write, so a closed Conn cannot send for a
    // peer that was reopened.
    if (it == conns_.end() || it->second != c || !serviceIsRunning_) return ErrConnClosed;
    rc = relayConn_;
  }
  if (payload.size() > MaxTransportPayload) return Errorf("payload of %d bytes is too large", payload.size());
  // Header and payload are assembled in one stack buffer so a single Write sends them.
  uint8_t buf[MaxMessageSize];
  PutTransportHeader(buf, dst);
  if (!payload.empty()) std::memcpy(buf + headerTotalSizeTransport, payload.data(), payload.size());
  if (auto err = rc->Write(View(buf, headerTotalSizeTransport + payload.size()))) {
    // Too large for the datagram transport: this may trigger the transport fallback, and the error
    // still goes to the caller.
    if (Is(err, ErrDatagramTooLarge)) datagramFallback(rc, err);
    else log_.Errorf("failed to write transport message: %s", err);
    return err;
  }
  return payload.size();
}

void Client::datagramFallback(const std::shared_ptr<TransportConn>& conn, const Error& err) {
  // The exchange lets only the first oversize error per connection act.
  if (datagramFallbackTriggered_.exchange(true)) return;
  log::Entry lg;
  std::shared_ptr<TransportFallback> fb;
  {
    std::lock_guard<std::mutex> lk(mu_);
    lg = log_;
    fb = transportFallback_;
  }
  auto rest = NonDatagramDialers(BaseDialers(TransportModeFromEnv(), mtu_, lg));
  if (rest.empty()) {
    lg.Warnf("%s, but no non-datagram transport is available, not falling back", err);
    return;
  }
  if (!fb) {
    lg.Debugf("%s, but no transport fallback configured, leaving connection up", err);
    return;
  }
  // recordFailure makes later dials avoid datagram-sized transports to this URL. Closing the
  // transport then ends the read loop.
  Duration d = fb->recordFailure(connectionURL_);
  lg.Warnf("%s, avoiding datagram-sized transport for %s", err, d);
  if (auto cerr = conn->Close()) lg.Debugf("close relay connection for transport fallback: %s", cerr);
}

Error Client::closeConn(const std::shared_ptr<connContainer>& c, const PeerID& dst) {
  std::shared_ptr<PeersStateSubscription> sub;
  log::Entry lg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = conns_.find(dst);
    if (it == conns_.end()) return ErrConnClosed;
    // The peer was reopened with a new container; the new connection is left alone.
    if (it->second != c) return NewError("conn reference mismatch");
    conns_.erase(it);
    sub = stateSubscription_;
    lg = log_;
  }
  c->close();
  lg.Infof("free up connection to peer: %s", dst.String());
  if (sub)
    if (auto err = sub->UnsubscribeStateChange({dst})) lg.Errorf("failed to unsubscribe from peer state change: %s", err);
  return Error();
}

// Called for peers reported offline. Unknown peers are warned about and skipped, but every listed
// peer is unsubscribed.
void Client::closeConnsByPeerID(const std::vector<PeerID>& peers) {
  std::vector<std::shared_ptr<connContainer>> closing;
  std::shared_ptr<PeersStateSubscription> sub;
  log::Entry lg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    lg = log_;
    sub = stateSubscription_;
    for (const auto& p : peers) {
      auto it = conns_.find(p);
      if (it == conns_.end()) {
        lg.Warnf("can not close connection, peer not found: %s", p.String());
        continue;
      }
      lg.Infof("remote peer has been disconnected, free up connection: %s", p.String());
      closing.push_back(it->second);
      conns_.erase(it);
    }
  }
  for (auto& c : closing) c->close();
  if (sub)
    if (auto err = sub->UnsubscribeStateChange(peers))
      lg.Errorf("failed to unsubscribe from peer state change: %s, %s", peers, err);
}

Error Client::Close() {
  // Generation 0 marks an owner's close: it applies to any live connection and increments the
  // epoch.
  Error err = close(true, 0);
  joinReadThread();
  return err;
}

Error Client::close(bool graceful, uint64_t gen) {
  std::shared_ptr<TransportConn> rc;
  std::map<PeerID, std::shared_ptr<connContainer>> conns;
  std::shared_ptr<earlyMsgBuffer> oldEarly;
  log::Entry lg;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!gen) ++epoch_;  // an owner's close: a Connect in flight gives up its connection
    lg = log_;
    // Already closed, or a teardown from an older connection, so nothing is done.
    if (!serviceIsRunning_ || (gen && gen != connGen_)) {
      lg.Warnf("relay connection was already marked as not running");
      return Error();
    }
    serviceIsRunning_ = false;
    transport_.clear();
    {
      std::lock_guard<std::mutex> ilk(muInstanceURL_);
      instanceURL_.clear();
    }
    // The conns map and the early buffer are replaced, so messages buffered for the old connection
    // never reach a new one.
    conns.swap(conns_);
    oldEarly = earlyMsgs_;
    earlyMsgs_ = std::make_shared<earlyMsgBuffer>();
    rc = relayConn_;
    // The connect context's watch is stopped so it cannot schedule a second teardown.
    ctxWatch_.Stop();
  }
  lg.Infof("closing all peer connections");
  for (auto& [_, c] : conns) c->close();
  oldEarly->close();
  // Only a graceful close tells the server before the transport is closed.
  if (graceful && rc)
    if (auto err = rc->Write(MarshalCloseMsg())) lg.Errorf("failed to send close message: %s", err);
  Error err = rc ? rc->Close() : Error();
  lg.Infof("waiting for read loop to close");
  {
    std::unique_lock<std::mutex> lk(mu_);
    // The loop's own callbacks may close the client; the loop ends after they return.
    if (readThreadID_ != std::this_thread::get_id()) cv_.wait(lk, [&] { return !readLoopRunning_; });
  }
  lg.Infof("relay connection closed");
  return err;
}

}  // namespace sl::relay
