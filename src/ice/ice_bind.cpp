/*
 * Shares WireGuard's UDP port with ICE and lets relayed connections stand in for peer endpoints.
 * Open opens the wrapped bind, builds a UdpMux that sends through it, and wraps each receiver so
 * that STUN goes to the mux, transport data updates the ActivityRecorder and handshake initiations
 * are kept in RecentInitiations. Open also adds one receiver that drains the queue filled by
 * ReceiveFromEndpoint and TryReceiveFromEndpoint. Send routes a registered fake IP to its relayed
 * batch and everything else to the wrapped bind. GetICEMux works only after Open.
 */
#include "ice/ice_bind.hpp"

#include <chrono>
#include <cstring>
#include <set>

#include "net/net.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "core/uuid.hpp"

namespace sl::ice {

namespace {

// Anyone can send STUN-looking junk, or anything, to the WireGuard port.
LogBudget stunLog, unknownLog;

// Default clock of both ActivityRecorder and RecentInitiations: steady-clock nanoseconds.
int64_t MonotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now().time_since_epoch()).count();
}

// Transport data longer than a keep-alive.
bool IsTransportData(std::span<const uint8_t> b) {
  // The first four bytes must be 4,0,0,0. Requiring more than 32 bytes keeps keep-alives from
  // counting as activity.
  return b.size() > 32 && b[0] == 4 && b[1] == 0 && b[2] == 0 && b[3] == 0;
}

}  // namespace

// An empty Clock falls back to MonotonicNanos, so a test clock is optional.
ActivityRecorder::ActivityRecorder(Clock now) : now_(now ? std::move(now) : Clock(MonotonicNanos)) {}

// A known peer drops its old address mapping and keeps its lastActivity. A new peer starts at now
// rather than 0. If two peers upsert the same address, the later one owns it in addrToPeer_.
void ActivityRecorder::UpsertAddress(const std::string& peerKey, const IPAddrPort& addr) {
  std::unique_lock lk(mu_);
  auto it = peers_.find(peerKey);
  std::shared_ptr<PeerRecord> rec;
  if (it != peers_.end()) {
    rec = it->second;
    addrToPeer_.erase(rec->address);
    rec->address = addr;
  } else {
    rec = std::make_shared<PeerRecord>();
    rec->address = addr;
    rec->lastActivity.store(now_());
    peers_[peerKey] = rec;
  }
  addrToPeer_[addr] = rec;
}

void ActivityRecorder::Remove(const std::string& peerKey) {
  std::unique_lock lk(mu_);
  auto it = peers_.find(peerKey);
  if (it == peers_.end()) return;
  auto a = addrToPeer_.find(it->second->address);
  // The address entry is erased only if it still points at this record, because another peer may
  // have taken the address since.
  if (a != addrToPeer_.end() && a->second == it->second) addrToPeer_.erase(a);
  peers_.erase(it);
}

std::map<std::string, int64_t> ActivityRecorder::GetLastActivities() const {
  std::shared_lock lk(mu_);
  std::map<std::string, int64_t> out;
  for (const auto& [k, r] : peers_) out[k] = r->lastActivity.load();
  return out;
}

void ActivityRecorder::Record(const IPAddrPort& addr) {
  std::shared_ptr<PeerRecord> rec;
  {
    std::shared_lock lk(mu_);
    auto it = addrToPeer_.find(addr);
    // The shared_ptr copy keeps the record alive after the lock is released, even if Remove runs
    // meanwhile.
    if (it != addrToPeer_.end()) rec = it->second;
  }
  if (!rec) {
    // Any sender can make this happen once per datagram.
    log::Limitedf(unknownLog, log::Level::Warn, "could not find record for address %s", addr.String());
    return;
  }
  int64_t last = rec->lastActivity.load();
  const int64_t now = now_();
  // Throttles writes to one every 5 s per peer. With last = 10 s, a datagram at 12 s is skipped
  // and one at 15 s is stored, so readers may see a value up to 5 s old.
  if (now - last < kSaveFrequencyNanos) return;
  // Losing the race leaves the other task's newer value.
  rec->lastActivity.compare_exchange_strong(last, now);
}

RecentInitiations::RecentInitiations(Clock now) : now_(now ? std::move(now) : Clock(MonotonicNanos)) {}

bool RecentInitiations::IsInitiation(std::span<const uint8_t> d) {
  return d.size() == kInitiationSize && d[0] == 1 && d[1] == 0 && d[2] == 0 && d[3] == 0;
}

void RecentInitiations::expireLocked(int64_t now) {
  // order_ is oldest first, so popping from the front until an entry is fresh expires everything
  // stale. The strict > keeps an entry that is exactly 5 s old.
  while (!order_.empty() && now - order_.front().at > kMaxAgeNanos) {
    index_.erase(order_.front().from);
    order_.pop_front();
  }
}

void RecentInitiations::Keep(const IPAddrPort& from0, std::span<const uint8_t> d) {
  // Unmapping makes an IPv4 sender and its IPv4-mapped form one key. Take does the same.
  const IPAddrPort from(from0.Addr().Unmap(), from0.Port());
  const int64_t now = now_();
  std::lock_guard lk(mu_);
  expireLocked(now);
  // A repeat sender's entry moves to the back with the new time. Otherwise, with 256 sources held,
  // the oldest is evicted first.
  if (auto it = index_.find(from); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  } else if (order_.size() >= kMaxSources) {
    index_.erase(order_.front().from);
    order_.pop_front();
  }
  order_.push_back(Entry{from, now, std::vector<uint8_t>(d.begin(), d.end())});
  // std::list iterators stay valid when other entries are erased, so index_ can hold them.
  index_[from] = std::prev(order_.end());
}

std::optional<std::vector<uint8_t>> RecentInitiations::Take(const IPAddrPort& from0) {
  const IPAddrPort from(from0.Addr().Unmap(), from0.Port());
  std::lock_guard lk(mu_);
  expireLocked(now_());
  auto it = index_.find(from);
  if (it == index_.end()) return std::nullopt;
  // Expired entries are removed just before this, so a stale initiation is never returned, and the
  // found one is consumed.
  std::vector<uint8_t> d = std::move(it->second->data);
  order_.erase(it->second);
  index_.erase(it);
  return d;
}

size_t RecentInitiations::Size() const {
  std::lock_guard lk(mu_);
  return order_.size();
}

struct ICEBind::Tracker {
  std::atomic<bool> on{false};
  std::mutex mu;
  std::string id;
  std::set<IPAddrPort> seen;

  void Open() {
    // Reporting is on only for legacy routing. Each Open takes a fresh id and clears seen, so each
    // destination is reported once per opening.
    const bool legacy = !net::AdvancedRouting() && !net::CustomRoutingDisabled();
    std::lock_guard lk(mu);
    id = NewUUIDv4();
    seen.clear();
    on.store(legacy);
  }

  void Sent(const IPAddrPort& to) {
    if (!on.load(std::memory_order_relaxed)) return;
    std::string conn;
    {
      std::lock_guard lk(mu);
      // Only the first send to a destination reaches the hooks. Later sends stop at the relaxed
      // flag check or here.
      if (!seen.insert(to).second) return;
      conn = id;
    }
    // Every write hook gets the connection id and the destination's host prefix. Their errors are
    // combined and logged, never returned to the sender.
    std::vector<Error> errs;
    for (const auto& h : net::GetWriteHooks()) {
      if (Error e = h(conn, net::HostPrefix(to.Addr()))) errs.push_back(e);
    }
    if (Error e = CombineErrors(errs)) log::Errorf("Failed to call write hooks: %v", e);
  }

  void Closed() {
    // The exchange makes the close hooks run at most once per Open, however often Closed is
    // called.
    if (!on.exchange(false)) return;
    std::string conn;
    {
      std::lock_guard lk(mu);
      conn = id;
      seen.clear();
    }
    for (const auto& h : net::GetCloseHooks()) {
      if (Error e = h(conn)) log::Errorf("Error executing close hook: %v", e);
    }
  }
};

ICEBind::ICEBind(std::unique_ptr<wg::Bind> inner, std::vector<Prefix> overlay, std::vector<IPAddr> hostIPs,
                 uint16_t mtu)
    : inner_(std::move(inner)),
      overlay_(std::move(overlay)),
      hostIPs_(std::move(hostIPs)),
      mtu_(mtu),
      tracker_(std::make_shared<Tracker>()) {}

ICEBind::~ICEBind() { (void)Close(); }

Result<wg::Bind::Opened> ICEBind::Open(uint16_t port) {
  auto opened = inner_->Open(port);
  if (!opened) return opened.error();
  {
    std::lock_guard lk(recvMu_);
    // Bumping the generation ends ReceiveRelayed calls still waiting from an earlier opening. They
    // return the closed error.
    closed_ = false;
    generation_++;
    recvCv_.notify_all();  // receivers of an earlier opening stop
  }
  // The multiplexer never reads the socket itself here: the wrapped receive
  // functions feed it, and it writes through the bind's own sockets.
  wg::Bind* inner = inner_.get();
  tracker_->Open();
  UdpMux::Options mo;
  mo.overlay = overlay_;
  mo.hostIPs = hostIPs_;
  auto mux = UdpMux::Over(
      [inner, tracker = tracker_](std::span<const uint8_t> d, const IPAddrPort& to) -> Error {
        auto ep = inner->ParseEndpoint(to.String());
        if (!ep) return ep.error();
        tracker->Sent(to);
        std::span<const uint8_t> one[1] = {d};
        return inner->Send(one, *ep);
      },
      IPAddrPort(IPAddr::V4(0, 0, 0, 0), opened->port), std::move(mo));
  {
    std::lock_guard lk(muxMu_);
    mux_ = mux;
  }
  Opened out;
  out.port = opened->port;
  for (auto& r : opened->receivers) out.receivers.push_back(Wrap(std::move(r)));
  // The relayed receiver comes after the wrapped bind's own receivers.
  out.receivers.push_back([this](std::span<wg::PacketBuf> b, std::span<size_t> s, std::span<wg::EndpointPtr> e) {
    return ReceiveRelayed(b, s, e);
  });
  return out;
}

wg::ReceiveFunc ICEBind::Wrap(wg::ReceiveFunc inner) {
  return [this, inner = std::move(inner)](std::span<wg::PacketBuf> bufs, std::span<size_t> sizes,
                                          std::span<wg::EndpointPtr> eps) -> Result<size_t> {
    auto n = inner(bufs, sizes, eps);
    if (!n) return n;
    std::shared_ptr<UdpMux> mux;
    for (size_t i = 0; i < *n; ++i) {
      // Empty slots and slots without an endpoint are left untouched.
      if (sizes[i] == 0 || !eps[i]) continue;
      std::span<const uint8_t> d(bufs[i].data(), sizes[i]);
      const IPAddrPort from = eps[i]->DstAddrPort();
      if (Classify(d) == DatagramKind::STUN) {
        // mux_ is read at most once per batch, and only when STUN appears. After Close it is null
        // and STUN is dropped without a log.
        if (!mux) {
          std::lock_guard lk(muxMu_);
          mux = mux_;
        }
        if (mux) {
          if (Error e = mux->HandleSTUN(d, from)) log::Limitedf(stunLog, log::Level::Warn, "failed to handle STUN packet: %v", e);
        }
        sizes[i] = 0;  // never WireGuard's
        continue;
      }
      // Other datagrams go to WireGuard unchanged.
      if (IsTransportData(d)) activity_.Record(from);
      else if (RecentInitiations::IsInitiation(d)) initiations_.Keep(from, d);
    }
    // The count stays n. STUN slots are left in place with size 0 rather than compacted.
    return n;
  };
}

Result<size_t> ICEBind::ReceiveRelayed(std::span<wg::PacketBuf> bufs, std::span<size_t> sizes,
                                       std::span<wg::EndpointPtr> eps) {
  // The thread_local vector reuses its capacity across calls on the same receiver thread.
  thread_local std::vector<RecvMessage> batch;
  batch.clear();
  {
    std::unique_lock lk(recvMu_);
    // The generation is captured before waiting, so a reopen during the wait is noticed.
    const uint64_t gen = generation_;
    recvCv_.wait(lk, [&] { return closed_ || generation_ != gen || !relayed_.empty(); });
    if (closed_ || generation_ != gen) return NewError("use of closed network connection");
    // Senders can be waiting for room only if the queue was full, so it is measured before
    // draining. At most bufs.size() messages are taken.
    const bool wasFull = relayed_.size() >= kRelayedQueue;
    while (!relayed_.empty() && batch.size() < bufs.size()) {
      batch.push_back(std::move(relayed_.front()));
      relayed_.pop_front();
    }
    if (wasFull) recvRoomCv_.notify_all();
  }
  size_t n = 0;
  // Copying happens after recvMu_ is released, so senders are not blocked by memcpy.
  std::lock_guard elk(epsMu_);
  for (auto& m : batch) {
    auto& ep = relayedEps_[m.from];
    if (!ep) {
      // Bounded: sources come and go with relayed connections.
      if (relayedEps_.size() > 4096) {
        relayedEps_.clear();
        ep = relayedEps_[m.from];
      }
      auto parsed = inner_->ParseEndpoint(m.from.String());
      // An unparseable source is skipped without advancing n, so its slot is reused.
      if (!parsed) continue;
      ep = *parsed;
    }
    // A datagram longer than the buffer is cut to the buffer's size.
    const size_t len = std::min(bufs[n].size(), m.data.size());
    std::memcpy(bufs[n].data(), m.data.data(), len);
    sizes[n] = len;
    eps[n] = ep;
    if (IsTransportData(m.data)) activity_.Record(m.from);
    n++;
  }
  {
    std::lock_guard lk(recvMu_);
    for (auto& m : batch)
      if (spare_.size() < 256) spare_.push_back(std::move(m.data));
  }
  batch.clear();
  return n;
}

Error ICEBind::TryReceiveFromEndpoint(const IPAddrPort& from, std::span<const uint8_t> data) {
  std::unique_lock lk(recvMu_);
  if (closed_) return NewError("use of closed network connection");
  if (relayed_.size() >= kRelayedQueue) return NewError("relayed receive queue full");
  std::vector<uint8_t> d;
  if (!spare_.empty()) {
    d = std::move(spare_.back());
    spare_.pop_back();
  }
  d.assign(data.begin(), data.end());
  // The receiver waits only on an empty queue, so notifying is needed only then. The notify
  // happens after unlocking.
  const bool wake = relayed_.empty();
  relayed_.push_back(RecvMessage{from, std::move(d)});
  lk.unlock();
  if (wake) recvCv_.notify_all();
  return {};
}

Error ICEBind::ReceiveFromEndpoint(const Context& ctx, const IPAddrPort& from, std::span<const uint8_t> data) {
  std::unique_lock lk(recvMu_);
  if (relayed_.size() >= kRelayedQueue && !closed_) {
    // Full: wait for the receiver to take some, bounded by ctx.
    lk.unlock();
    auto wake = ctx.OnDone([this] {
      std::lock_guard l(recvMu_);
      recvRoomCv_.notify_all();
    });
    lk.lock();
    recvRoomCv_.wait(lk, [&] { return closed_ || ctx.Done() || relayed_.size() < kRelayedQueue; });
    lk.unlock();
    wake.Stop();
    lk.lock();
  }
  if (closed_) return NewError("use of closed network connection");
  // A queue that is still full after the wait means ctx ended. Closing is checked first and wins.
  if (relayed_.size() >= kRelayedQueue) return ctx.Err();
  std::vector<uint8_t> d;
  if (!spare_.empty()) {
    d = std::move(spare_.back());
    spare_.pop_back();
  }
  d.assign(data.begin(), data.end());
  const bool wake = relayed_.empty();
  relayed_.push_back(RecvMessage{from, std::move(d)});
  lk.unlock();
  if (wake) recvCv_.notify_all();
  return {};
}

bool ICEBind::RedeliverInitiation(const Context& ctx, const IPAddrPort& from) {
  auto d = initiations_.Take(from);
  if (!d) return false;
  // Take forgets the initiation either way. The result is true only if it was queued without an
  // error.
  return !ReceiveFromEndpoint(ctx, IPAddrPort(from.Addr().Unmap(), from.Port()), *d);
}

Error ICEBind::Close() {
  {
    std::lock_guard lk(recvMu_);
    // closed_ starts true, so Close before any Open returns at once without touching the wrapped
    // bind.
    if (closed_) return {};
    closed_ = true;
    relayed_.clear();
    recvCv_.notify_all();
    recvRoomCv_.notify_all();
  }
  {
    // Forgotten, not closed: its owner closes the multiplexer it obtained.
    std::lock_guard lk(muxMu_);
    mux_.reset();
  }
  // The wrapped bind closes after the mux is forgotten. The close hooks run last.
  Error err = inner_->Close();
  tracker_->Closed();
  return err;
}

Error ICEBind::Send(std::span<const std::span<const uint8_t>> bufs, const wg::EndpointPtr& ep) {
  std::shared_ptr<const RelayedBatch> conn;
  {
    std::lock_guard lk(endpointsMu_);
    // The lookup uses the destination IP only, not the port. Holding the shared_ptr keeps the
    // batch function alive if RemoveEndpoint runs during the call.
    if (auto it = endpoints_.find(ep->DstAddrPort().Addr()); it != endpoints_.end()) conn = it->second;
  }
  if (!conn) {
    tracker_->Sent(ep->DstAddrPort());
    return inner_->Send(bufs, ep);
  }
  return (*conn)(bufs);
}

Result<std::shared_ptr<UdpMux>> ICEBind::GetICEMux() {
  std::lock_guard lk(muxMu_);
  // This error also comes after Close, which resets mux_.
  if (!mux_) return NewError("ICEBind has not been initialized yet");
  return mux_;
}

void ICEBind::SetEndpoint(const IPAddr& fakeIP, RelayedConn conn) {
  SetEndpointBatch(fakeIP, [conn = std::move(conn)](std::span<const std::span<const uint8_t>> bufs) -> Error {
    // Stops at the first failing datagram, and the rest of the batch is not written.
    for (const auto& b : bufs)
      if (Error e = conn(b)) return e;
    return {};
  });
}

void ICEBind::SetEndpointBatch(const IPAddr& fakeIP, RelayedBatch conn) {
  // The function is stored as shared_ptr<const> so that Send can call it outside endpointsMu_. A
  // second call for the same fake IP replaces the first.
  auto c = std::make_shared<const RelayedBatch>(std::move(conn));
  std::lock_guard lk(endpointsMu_);
  endpoints_[fakeIP] = std::move(c);
}

void ICEBind::RemoveEndpoint(const IPAddr& fakeIP) {
  std::lock_guard lk(endpointsMu_);
  endpoints_.erase(fakeIP);
}

}  // namespace sl::ice
