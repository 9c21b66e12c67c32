#include "firewall/uspfilter/conntrack/tcp.hpp"

#include <mutex>
#include <vector>

#include "firewall/uspfilter/log.hpp"

namespace sl::firewall::conntrack {

namespace {

constexpr uint8_t kProtoTCP = 6;

bool IllegalFlags(uint8_t flags) {
  bool syn = flags & TCPSyn, fin = flags & TCPFin, rst = flags & TCPRst;
  return (syn && fin) || (rst && (syn || fin));
}

// Flags an inbound segment of a tracked flow may carry in each state.
bool FlagsAcceptable(TCPState s, uint8_t flags) {
  bool syn = flags & TCPSyn, ack = flags & TCPAck, fin = flags & TCPFin, rst = flags & TCPRst;
  switch (s) {
    case TCPState::New: return (syn && !ack) || rst;
    case TCPState::SynSent: return (syn && ack) || (rst && ack);
    case TCPState::FinWait1:
    case TCPState::FinWait2:
    case TCPState::CloseWait: return ack || fin || rst;
    case TCPState::SynReceived:
    case TCPState::Established:
    case TCPState::Closing:
    case TCPState::TimeWait:
    case TCPState::LastAck:
    case TCPState::Closed: return ack || rst;
  }
  return false;
}

// The state a segment moves a flow to, if any. same: the segment travels in
// the flow's creation direction.
std::optional<TCPState> Transition(TCPState s, uint8_t flags, bool same, bool createdOutbound) {
  bool syn = flags & TCPSyn, ack = flags & TCPAck, fin = flags & TCPFin;
  switch (s) {
    case TCPState::New:
      if (syn && !ack) return createdOutbound ? TCPState::SynSent : TCPState::SynReceived;
      break;
    case TCPState::SynSent:
      if (syn && ack) return same ? TCPState::SynReceived : TCPState::Established;
      break;
    case TCPState::SynReceived:
      if (ack && !syn && same) return TCPState::Established;
      break;
    case TCPState::Established:
      if (fin) return same ? TCPState::FinWait1 : TCPState::CloseWait;
      break;
    case TCPState::FinWait1:
      if (!same) {
        if (fin && ack) return TCPState::TimeWait;
        if (fin) return TCPState::Closing;
        if (ack) return TCPState::FinWait2;
      }
      break;
    case TCPState::FinWait2:
      if (fin && !same) return TCPState::TimeWait;
      break;
    case TCPState::Closing:
      if (ack && !same) return TCPState::TimeWait;
      break;
    case TCPState::CloseWait:
      if (fin && same) return TCPState::LastAck;
      break;
    case TCPState::LastAck:
      if (ack && !same) return TCPState::Closed;
      break;
    case TCPState::TimeWait:
    case TCPState::Closed: break;
  }
  return std::nullopt;
}

}  // namespace

std::string ToString(TCPState s) {
  switch (s) {
    case TCPState::New: return "New";
    case TCPState::SynSent: return "SYN Sent";
    case TCPState::SynReceived: return "SYN Received";
    case TCPState::Established: return "Established";
    case TCPState::FinWait1: return "FIN Wait 1";
    case TCPState::FinWait2: return "FIN Wait 2";
    case TCPState::Closing: return "Closing";
    case TCPState::TimeWait: return "Time Wait";
    case TCPState::CloseWait: return "Close Wait";
    case TCPState::LastAck: return "Last ACK";
    case TCPState::Closed: return "Closed";
  }
  return "Unknown";
}

TCPTracker::TCPTracker(TrackerOptions opts)
    : logger_(opts.logger ? opts.logger : std::make_shared<Logger>(log::Default().GetLevel())),
      flowLogger_(std::move(opts.flowLogger)),
      clock_(std::move(opts.clock)),
      timeout_(opts.timeout.count() > 0 ? opts.timeout : DefaultTCPTimeout),
      waitTimeout_(opts.timeout.count() > 0 ? opts.timeout / 45 : TimeWaitTimeout),
      finWaitTimeout_(DurationSetting(logger_.get(), "SL_CONNTRACK_TCP_FIN_WAIT_TIMEOUT", FinWaitTimeout)),
      closeWaitTimeout_(DurationSetting(logger_.get(), "SL_CONNTRACK_TCP_CLOSE_WAIT_TIMEOUT", CloseWaitTimeout)),
      lastAckTimeout_(DurationSetting(logger_.get(), "SL_CONNTRACK_TCP_LAST_ACK_TIMEOUT", LastAckTimeout)),
      maxEntries_(CountSetting(logger_.get(), "SL_CONNTRACK_TCP_MAX", DefaultMaxTCPEntries)),
      conns_(0, ConnKeyHash(), std::equal_to<ConnKey>(), PoolAllocator<std::pair<const ConnKey, TCPConnTrack>>(&pool_)) {
  // Buckets for the whole table up front: a full table never rehashes on
  // the packet path.
  conns_.reserve(std::min<size_t>(maxEntries_, DefaultMaxTCPEntries));
  if (opts.startCleanup) cleanup_.Start(TCPCleanupInterval, [this] { Cleanup(); });
}

TCPTracker::~TCPTracker() { Close(); }

bool TCPTracker::Superseded(const TCPConnTrack& c, uint8_t flags) const {
  if (c.tombstone.load(std::memory_order_acquire)) return true;
  return c.State() == TCPState::TimeWait && (flags & TCPSyn) && !(flags & TCPAck);
}

void TCPTracker::Emit(const PendingEvent& ev) const {
  if (ev.set && flowLogger_) flowLogger_->StoreEvent(ev.ev);
}

void TCPTracker::EndEvent(const ConnKey& key, const TCPConnTrack& c, PendingEvent& ev) const {
  if (!flowLogger_) return;
  ev.set = true;
  ev.ev = FlowEvent{};
  c.FillEvent(ev.ev);
  ev.ev.type = FlowEventType::End;
  ev.ev.protocol = kProtoTCP;
  ev.ev.sourcePort = key.srcPort;
  ev.ev.destPort = key.dstPort;
}

void TCPTracker::HandleReset(const ConnKey& key, TCPConnTrack& c, Direction dir, PendingEvent& ev) {
  uint32_t cur = c.state.load(std::memory_order_acquire);
  auto s = static_cast<TCPState>(cur);
  if (s == TCPState::TimeWait) return;
  if (s == TCPState::SynSent && dir == c.direction) return;
  if (!c.state.compare_exchange_strong(cur, static_cast<uint32_t>(TCPState::Closed), std::memory_order_acq_rel)) {
    return;
  }
  c.tombstone.store(true, std::memory_order_release);
  if (logger_->Enabled(log::Level::Trace)) {
    logger_->Tracef("TCP connection reset: %s (dir: %s) [in: %d Pkts/%d B, out: %d Pkts/%d B]", key.String(),
                    DirectionName(dir), c.InPkts(), c.InBytes(), c.OutPkts(), c.OutBytes());
  }
  EndEvent(key, c, ev);
}

void TCPTracker::UpdateState(const ConnKey& key, TCPConnTrack& c, uint8_t flags, Direction dir, PendingEvent& ev) {
  if (IllegalFlags(flags)) return;
  c.lastSeen.store(Now(), std::memory_order_relaxed);
  if (flags & TCPRst) {
    HandleReset(key, c, dir, ev);
    return;
  }
  uint32_t cur = c.state.load(std::memory_order_acquire);
  auto from = static_cast<TCPState>(cur);
  auto to = Transition(from, flags, dir == c.direction, c.direction == Direction::Egress);
  if (!to) return;
  if (!c.state.compare_exchange_strong(cur, static_cast<uint32_t>(*to), std::memory_order_acq_rel)) return;
  if (logger_->Enabled(log::Level::Trace)) {
    logger_->Tracef("TCP connection %s transitioned from %s to %s (dir: %s)", key.String(), ToString(from),
                    ToString(*to), DirectionName(dir));
  }
  if (*to == TCPState::TimeWait) {
    if (logger_->Enabled(log::Level::Trace)) {
      logger_->Tracef("TCP connection %s completed [in: %d Pkts/%d B, out: %d Pkts/%d B]", key.String(), c.InPkts(),
                      c.InBytes(), c.OutPkts(), c.OutBytes());
    }
    EndEvent(key, c, ev);
  } else if (*to == TCPState::Closed) {
    c.tombstone.store(true, std::memory_order_release);
    if (logger_->Enabled(log::Level::Trace)) {
      logger_->Tracef("TCP connection %s closed gracefully [in: %d Pkts/%d, B out: %d Pkts/%d B]", key.String(),
                      c.InPkts(), c.InBytes(), c.OutPkts(), c.OutBytes());
    }
    EndEvent(key, c, ev);
  }
}

bool TCPTracker::UpdateExisting(const ConnKey& key, uint8_t flags, Direction dir, uint64_t size, uint16_t* origPort,
                                PendingEvent& ev) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = conns_.find(key);
  if (it == conns_.end()) return false;
  TCPConnTrack& c = it->second;
  if (Superseded(c, flags)) return false;
  c.Count(dir, size);
  UpdateState(key, c, flags, dir, ev);
  if (origPort) *origPort = static_cast<uint16_t>(c.dnatOrigPort.load(std::memory_order_relaxed));
  return true;
}

uint16_t TCPTracker::TrackOutbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                                   uint8_t flags, uint64_t size) {
  PendingEvent ev;
  uint16_t orig = 0;
  if (UpdateExisting(ConnKey{dst, src, dstPort, srcPort}, flags, Direction::Egress, size, &orig, ev)) {
    Emit(ev);
    return orig;
  }
  Track(ConnKey{src, dst, srcPort, dstPort}, flags, Direction::Egress, {}, size, 0);
  return 0;
}

void TCPTracker::TrackInbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                              uint8_t flags, std::string_view ruleId, uint64_t size, uint16_t dnatOrigPort) {
  Track(ConnKey{src, dst, srcPort, dstPort}, flags, Direction::Ingress, ruleId, size, dnatOrigPort);
}

void TCPTracker::Track(const ConnKey& key, uint8_t flags, Direction dir, std::string_view ruleId, uint64_t size,
                       uint16_t origPort) {
  PendingEvent ev;
  if (UpdateExisting(key, flags, dir, size, nullptr, ev)) {
    Emit(ev);
    return;
  }
  // Only a connection attempt opens a flow.
  if (!(flags & TCPSyn) || (flags & (TCPFin | TCPRst))) return;

  PendingEvent evicted, startEv, stateEv;
  bool created = false;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    auto it = conns_.find(key);
    if (it != conns_.end() && !Superseded(it->second, flags)) {
      // Another packet created it meanwhile.
      it->second.Count(dir, size);
      UpdateState(key, it->second, flags, dir, stateEv);
    } else {
      if (it == conns_.end() && conns_.size() >= maxEntries_) EvictLocked(evicted);
      if (it == conns_.end()) it = conns_.try_emplace(key).first;
      TCPConnTrack& c = it->second;
      created = true;
      c.Reset();
      c.flowId = NewFlowID();
      c.direction = dir;
      c.sourceIP = key.srcIP;
      c.destIP = key.dstIP;
      c.sourcePort = key.srcPort;
      c.destPort = key.dstPort;
      c.dnatOrigPort.store(origPort, std::memory_order_relaxed);
      c.state.store(static_cast<uint32_t>(TCPState::New), std::memory_order_relaxed);
      c.tombstone.store(false, std::memory_order_relaxed);
      c.lastSeen.store(Now(), std::memory_order_relaxed);
      c.Count(dir, size);
      UpdateState(key, c, flags, dir, stateEv);
      if (flowLogger_) {
        startEv.set = true;
        c.FillEvent(startEv.ev);
        startEv.ev.type = FlowEventType::Start;
        startEv.ev.ruleId = ruleId;
        startEv.ev.protocol = kProtoTCP;
        startEv.ev.sourcePort = key.srcPort;
        startEv.ev.destPort = key.dstPort;
      }
    }
  }
  if (created && logger_->Enabled(log::Level::Trace)) {
    if (origPort) {
      logger_->Tracef("New %s TCP connection: %s (port DNAT %d -> %d)", DirectionName(dir), key.String(), origPort,
                      key.dstPort);
    } else {
      logger_->Tracef("New %s TCP connection: %s", DirectionName(dir), key.String());
    }
  }
  Emit(evicted);
  Emit(startEv);
  Emit(stateEv);
}

bool TCPTracker::IsValidInbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                                uint8_t flags, uint64_t size) {
  ConnKey key{dst, src, dstPort, srcPort};
  PendingEvent ev;
  bool valid = false;
  {
    std::shared_lock<std::shared_mutex> lk(mu_);
    auto it = conns_.find(key);
    if (it == conns_.end() || Superseded(it->second, flags)) return false;
    TCPConnTrack& c = it->second;
    TCPState s = c.State();
    if (IllegalFlags(flags)) {
      if (logger_->Enabled(log::Level::Warn)) {
        logger_->Warnf("TCP illegal flag combination %x for connection %s (state %s)", flags, key.String(),
                       ToString(s));
      }
      return false;
    }
    if (!FlagsAcceptable(s, flags)) {
      if (logger_->Enabled(log::Level::Warn)) {
        logger_->Warnf("TCP state %s is not valid with flags %x for connection %s", ToString(s), flags, key.String());
      }
      return false;
    }
    c.Count(Direction::Ingress, size);
    UpdateState(key, c, flags, Direction::Ingress, ev);
    valid = true;
  }
  Emit(ev);
  return valid;
}

std::optional<TCPConnInfo> TCPTracker::GetConnection(const IPAddr& src, uint16_t srcPort, const IPAddr& dst,
                                                     uint16_t dstPort) const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = conns_.find(ConnKey{src, dst, srcPort, dstPort});
  if (it == conns_.end()) return std::nullopt;
  const TCPConnTrack& c = it->second;
  TCPConnInfo out;
  out.flowId = c.flowId;
  out.direction = c.direction;
  out.state = c.State();
  out.tombstone = c.tombstone.load();
  out.dnatOrigPort = static_cast<uint16_t>(c.dnatOrigPort.load());
  out.lastSeen = c.lastSeen.load();
  out.packetsTx = c.packetsTx.load();
  out.packetsRx = c.packetsRx.load();
  out.bytesTx = c.bytesTx.load();
  out.bytesRx = c.bytesRx.load();
  return out;
}

Duration TCPTracker::StateTimeout(TCPState s) const {
  switch (s) {
    case TCPState::Established: return timeout_;
    case TCPState::FinWait1:
    case TCPState::FinWait2:
    case TCPState::Closing: return finWaitTimeout_;
    case TCPState::TimeWait: return waitTimeout_;
    case TCPState::CloseWait: return closeWaitTimeout_;
    case TCPState::LastAck: return lastAckTimeout_;
    default: return TCPHandshakeTimeout;
  }
}

void TCPTracker::EvictLocked(PendingEvent& ev) {
  if (conns_.empty()) return;
  size_t buckets = conns_.bucket_count();
  size_t start = static_cast<size_t>(rng_.Next() % buckets);
  const ConnKey* victim = nullptr;
  int64_t oldest = 0;
  size_t seen = 0;
  for (size_t i = 0; i < buckets && seen < evictSampleSize; ++i) {
    size_t b = (start + i) % buckets;
    for (auto it = conns_.begin(b); it != conns_.end(b) && seen < evictSampleSize; ++it, ++seen) {
      if (it->second.tombstone.load(std::memory_order_acquire)) {
        conns_.erase(it->first);
        return;
      }
      int64_t ls = it->second.lastSeen.load(std::memory_order_relaxed);
      if (!victim || ls < oldest) {
        victim = &it->first;
        oldest = ls;
      }
    }
  }
  if (!victim) return;
  auto it = conns_.find(*victim);
  if (it->second.State() != TCPState::TimeWait) EndEvent(it->first, it->second, ev);
  conns_.erase(it);
}

void TCPTracker::Cleanup() {
  std::vector<FlowEvent> events;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    int64_t now = Now();
    for (auto it = conns_.begin(); it != conns_.end();) {
      TCPConnTrack& c = it->second;
      if (c.tombstone.load(std::memory_order_acquire)) {
        it = conns_.erase(it);
        continue;
      }
      TCPState s = c.State();
      int64_t idle = now - c.lastSeen.load(std::memory_order_relaxed);
      if (idle <= StateTimeout(s).count()) {
        ++it;
        continue;
      }
      if (logger_->Enabled(log::Level::Trace)) {
        logger_->Tracef("Cleaned up timed-out TCP connection %s (%s) [in: %d Pkts/%d, B out: %d Pkts/%d B]",
                        it->first.String(), ToString(s), c.InPkts(), c.InBytes(), c.OutPkts(), c.OutBytes());
      }
      if (s != TCPState::TimeWait && flowLogger_) {
        PendingEvent ev;
        EndEvent(it->first, c, ev);
        events.push_back(ev.ev);
      }
      it = conns_.erase(it);
    }
  }
  if (flowLogger_) {
    for (const auto& e : events) flowLogger_->StoreEvent(e);
  }
}

void TCPTracker::Close() {
  cleanup_.Stop();
  std::unique_lock<std::shared_mutex> lk(mu_);
  conns_.clear();
}

size_t TCPTracker::Len() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return conns_.size();
}

}  // namespace sl::firewall::conntrack
