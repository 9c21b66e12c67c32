/*
 * Tracks TCP flows in a FlowTable keyed by the four-tuple, moving each through the TCP states as
 * segments pass and emitting start and end flow events. Packet-path calls look a flow up under the
 * reader lock and change its atomics there. A compare-and-swap on state makes concurrent segments
 * settle on one transition. Only Create, eviction, Cleanup and Close take the writer lock. A flow
 * ends when it is tombstoned (reset or full close), when it idles past its state's timeout, or
 * when it is evicted because the table holds maxEntries_ flows. Events are built into PendingEvent
 * values under the lock and reach the flow logger only after the lock is released.
 */
#include "firewall/uspfilter/conntrack/tcp.hpp"

#include <mutex>
#include <vector>

#include "firewall/uspfilter/log.hpp"

namespace sl::firewall::conntrack {

namespace {

constexpr uint8_t kProtoTCP = 6;

// A segment with both SYN and FIN, or with RST plus SYN or FIN, fits no state. UpdateState ignores
// such a segment and IsValidInbound rejects it.
bool IllegalFlags(uint8_t flags) {
  bool syn = flags & TCPSyn, fin = flags & TCPFin, rst = flags & TCPRst;
  return (syn && fin) || (rst && (syn || fin));
}

// Flags an inbound segment of a tracked flow may carry in each state.
bool FlagsAcceptable(TCPState s, uint8_t flags) {
  bool syn = flags & TCPSyn, ack = flags & TCPAck, fin = flags & TCPFin, rst = flags & TCPRst;
  switch (s) {
    // In New, only a bare SYN or a RST fits. In SynSent, the answer must be a SYN-ACK or a RST
    // that acknowledges. In the states where the peer may still close, a FIN without ACK is also
    // taken.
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
      // createdOutbound picks the opening state: a flow opened by outbound traffic goes to
      // SynSent, and one opened by inbound traffic goes to SynReceived.
      if (syn && !ack) return createdOutbound ? TCPState::SynSent : TCPState::SynReceived;
      break;
    case TCPState::SynSent:
      // A SYN-ACK from the opposite side completes the handshake. One in the creation direction
      // means both ends opened at once, so the flow waits in SynReceived for the final ACK.
      // Example: our SYN moves New to SynSent, then the peer's SYN-ACK (same false) gives
      // Established.
      if (syn && ack) return same ? TCPState::SynReceived : TCPState::Established;
      break;
    case TCPState::SynReceived:
      // Only an ACK from the side that created the flow completes the handshake from SynReceived.
      if (ack && !syn && same) return TCPState::Established;
      break;
    case TCPState::Established:
      // Which side sends the first FIN, measured against the creation direction, chooses between
      // the active close (FinWait1) and the passive close (CloseWait).
      if (fin) return same ? TCPState::FinWait1 : TCPState::CloseWait;
      break;
    case TCPState::FinWait1:
      if (!same) {
        // A FIN that also acknowledges skips FinWait2 and goes straight to TimeWait. A bare FIN
        // from the other side means both ends are closing at once.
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
    // TimeWait and Closed have no exits here. A fresh SYN on a TimeWait flow is handled by
    // Superseded instead, which lets Create reuse the node.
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

// A positive opts.timeout replaces the Established timeout and also sets the TimeWait timeout to a
// 45th of it: 90 minutes gives 2 minutes. Without one, both keep their defaults. The table starts
// sized for the smaller of maxEntries_ and DefaultMaxTCPEntries, so a larger maximum is reached by
// rehashing on insert.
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
      conns_(std::min<size_t>(maxEntries_, DefaultMaxTCPEntries), &pool_) {
  // The callback captures this. Close stops the ticker before clearing the table, and the
  // destructor calls Close.
  if (opts.startCleanup) cleanup_.Start(TCPCleanupInterval, [this] { Cleanup(); });
}

TCPTracker::~TCPTracker() { Close(); }

bool TCPTracker::Superseded(const TCPConnTrack& c, uint8_t flags) const {
  // A tombstoned flow counts as absent, and so does a TimeWait flow met by a SYN without ACK.
  // Lookups then miss, and Create resets that node for the new connection instead of inserting a
  // second one.
  if (c.tombstone.load(std::memory_order_acquire)) return true;
  return c.State() == TCPState::TimeWait && (flags & TCPSyn) && !(flags & TCPAck);
}

void TCPTracker::Emit(const PendingEvent& ev) const {
  // Only an event that was filled in reaches the flow logger. Every caller runs this after
  // releasing mu_.
  if (ev.set && flowLogger_) flowLogger_->StoreEvent(ev.ev);
}

void TCPTracker::EndEvent(const ConnKey& key, const TCPConnTrack& c, PendingEvent& ev) const {
  // Without a flow logger, ev is left untouched, so the later Emit drops it.
  if (!flowLogger_) return;
  ev.Start();
  c.FillEvent(ev.ev);
  ev.ev.type = FlowEventType::End;
  ev.ev.protocol = kProtoTCP;
  ev.ev.sourcePort = key.srcPort;
  ev.ev.destPort = key.dstPort;
}

void TCPTracker::HandleReset(const ConnKey& key, TCPConnTrack& c, Direction dir, PendingEvent& ev) {
  uint32_t cur = c.state.load(std::memory_order_acquire);
  auto s = static_cast<TCPState>(cur);
  // A RST is ignored in TimeWait. It is also ignored in SynSent when it travels the same way as
  // the opening SYN.
  if (s == TCPState::TimeWait) return;
  if (s == TCPState::SynSent && dir == c.direction) return;
  // The swap fails if a concurrent segment changed the state since the load. Only the winner
  // tombstones the flow and builds its end event, so the end is reported once.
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
  // Illegal combinations return before lastSeen is written, so they never keep a flow alive.
  if (IllegalFlags(flags)) return;
  c.lastSeen.store(Now(), std::memory_order_relaxed);
  if (flags & TCPRst) {
    HandleReset(key, c, dir, ev);
    return;
  }
  uint32_t cur = c.state.load(std::memory_order_acquire);
  auto from = static_cast<TCPState>(cur);
  // same compares the segment's direction with the direction the flow was created in.
  // createdOutbound is true for flows opened by egress traffic.
  auto to = Transition(from, flags, dir == c.direction, c.direction == Direction::Egress);
  if (!to) return;
  // Callers hold only the reader lock, so another thread may have moved the state. A lost swap
  // drops this transition rather than apply it to a state it was not computed from.
  if (!c.state.compare_exchange_strong(cur, static_cast<uint32_t>(*to), std::memory_order_acq_rel)) return;
  if (logger_->Enabled(log::Level::Trace)) {
    logger_->Tracef("TCP connection %s transitioned from %s to %s (dir: %s)", key.String(), ToString(from),
                    ToString(*to), DirectionName(dir));
  }
  // TimeWait reports the end but does not tombstone, so late segments still match until
  // waitTimeout_. Cleanup and eviction therefore send no second end event for TimeWait flows.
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

// Under the reader lock: the buckets and first flows of both lookups, and,
// when a miss would have to evict, the flows the eviction samples, all
// requested before any is read.
void TCPTracker::prefetchLookups(size_t first, size_t second, uint8_t flags) const {
  conns_.Prefetch(first);
  conns_.Prefetch(second);
  // Only a SYN can create a flow, and eviction runs only at capacity, so the sample is fetched
  // just for a SYN that may miss while the table is full. It is taken around second, the hash
  // Create would insert under.
  if ((flags & TCPSyn) && conns_.Size() >= maxEntries_) conns_.PrefetchSample(conns_.SampleStart(second), evictSampleSize);
  conns_.PrefetchHead(first);
  conns_.PrefetchHead(second);
}

TCPTracker::Node* TCPTracker::FindCurrent(const ConnKey& key, size_t hash, uint8_t flags) const {
  Node* n = conns_.Find(key, hash);
  return n && !Superseded(n->value, flags) ? n : nullptr;
}

void TCPTracker::Update(Node& n, uint8_t flags, Direction dir, uint64_t size, PendingEvent& ev) {
  // The segment is counted before the state machine runs, so an end event built by this update
  // already includes it.
  n.value.Count(dir, size);
  UpdateState(n.key, n.value, flags, dir, ev);
}

uint16_t TCPTracker::TrackOutbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                                   uint8_t flags, uint64_t size) {
  const ConnKey fwd{src, dst, srcPort, dstPort};
  // rev is the key a peer-opened flow is stored under, the segment with addresses and ports
  // swapped. fwd is the key of a flow this side opens.
  const ConnKey rev{dst, src, dstPort, srcPort};
  const size_t fwdHash = conns_.HashOf(fwd), revHash = conns_.HashOf(rev);
  PendingEvent ev;
  uint16_t orig = 0;
  bool found = false;
  {
    // A reply on a flow the peer opened, else a further segment of our own:
    // both lookups under one hold of the reader lock.
    std::shared_lock<uspfilter::RWLock> lk(mu_);
    prefetchLookups(revHash, fwdHash, flags);
    // A reply to a peer-opened flow returns that flow's dnatOrigPort, so a redirected port can be
    // restored. A hit on our own flow returns 0.
    if (Node* n = FindCurrent(rev, revHash, flags)) {
      Update(*n, flags, Direction::Egress, size, ev);
      orig = static_cast<uint16_t>(n->value.dnatOrigPort.load(std::memory_order_relaxed));
      found = true;
    } else if (Node* own = FindCurrent(fwd, fwdHash, flags)) {
      Update(*own, flags, Direction::Egress, size, ev);
      found = true;
    }
  }
  // The event is emitted only after the reader lock has been dropped.
  if (found) {
    Emit(ev);
    return orig;
  }
  // On a miss, Create drops anything but an opening SYN. Outbound flows carry no rule id and no
  // DNAT port.
  Create(fwd, flags, Direction::Egress, {}, size, 0);
  return 0;
}

void TCPTracker::TrackInbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                              uint8_t flags, std::string_view ruleId, uint64_t size, uint16_t dnatOrigPort) {
  Track(ConnKey{src, dst, srcPort, dstPort}, flags, Direction::Ingress, ruleId, size, dnatOrigPort);
}

void TCPTracker::Track(const ConnKey& key, uint8_t flags, Direction dir, std::string_view ruleId, uint64_t size,
                       uint16_t origPort) {
  PendingEvent ev;
  bool found = false;
  const size_t hash = conns_.HashOf(key);
  {
    std::shared_lock<uspfilter::RWLock> lk(mu_);
    // A single key, so both prefetch arguments are the same hash.
    prefetchLookups(hash, hash, flags);
    if (Node* n = FindCurrent(key, hash, flags)) {
      Update(*n, flags, dir, size, ev);
      found = true;
    }
  }
  if (found) {
    Emit(ev);
    return;
  }
  Create(key, flags, dir, ruleId, size, origPort);
}

void TCPTracker::Create(const ConnKey& key, uint8_t flags, Direction dir, std::string_view ruleId, uint64_t size,
                        uint16_t origPort) {
  // Only a connection attempt opens a flow.
  if (!(flags & TCPSyn) || (flags & (TCPFin | TCPRst))) return;

  // Events are gathered while the writer lock is held and emitted in this order after it is
  // released: eviction end, then start, then a state change.
  PendingEvent evicted, startEv, stateEv;
  bool created = false;
  {
    const size_t hash = conns_.HashOf(key);
    std::unique_lock<uspfilter::RWLock> lk(mu_);
    // The key is looked up again under the writer lock, because another thread may have inserted
    // it between the reader lookup and here.
    Node* n = conns_.Find(key, hash);
    if (n && !Superseded(n->value, flags)) {
      // Another packet created it meanwhile.
      Update(*n, flags, dir, size, stateEv);
    } else {
      // Eviction happens only when a new node is needed. A superseded node is reused in place, so
      // the table does not grow.
      if (!n && conns_.Size() >= maxEntries_) EvictLocked(evicted, hash);
      if (!n) n = conns_.Insert(key, hash);
      TCPConnTrack& c = n->value;
      created = true;
      // Every field is written, including tombstone, because a reused superseded node still holds
      // the previous connection's values.
      c.flowId = NewFlowID();
      c.direction = dir;
      c.sourceIP = key.srcIP;
      c.destIP = key.dstIP;
      c.sourcePort = key.srcPort;
      c.destPort = key.dstPort;
      c.dnatOrigPort.store(origPort, std::memory_order_relaxed);
      c.tombstone.store(false, std::memory_order_relaxed);
      c.Begin(dir, size, Now());
      // The creating segment through the state machine from New; a SYN
      // without FIN or RST, so only the opening transition can apply, and
      // nothing else holds the flow to race for it.
      const std::optional<TCPState> to = Transition(TCPState::New, flags, true, dir == Direction::Egress);
      // A SYN-ACK passes the filter above but has no transition from New, so value_or leaves such
      // a flow in New.
      c.state.store(static_cast<uint32_t>(to.value_or(TCPState::New)), std::memory_order_relaxed);
      if (to && logger_->Enabled(log::Level::Trace)) {
        logger_->Tracef("TCP connection %s transitioned from %s to %s (dir: %s)", n->key.String(),
                        ToString(TCPState::New), ToString(*to), DirectionName(dir));
      }
      if (flowLogger_) {
        startEv.Start();
        c.FillEvent(startEv.ev);
        startEv.ev.type = FlowEventType::Start;
        startEv.ev.ruleId = ruleId;
        startEv.ev.protocol = kProtoTCP;
        startEv.ev.sourcePort = key.srcPort;
        startEv.ev.destPort = key.dstPort;
      }
    }
  }
  // Trace output is written after the writer lock is dropped.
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
  // The key is the segment reversed, so it finds the flow that this inbound segment answers.
  ConnKey key{dst, src, dstPort, srcPort};
  PendingEvent ev;
  bool valid = false;
  {
    std::shared_lock<uspfilter::RWLock> lk(mu_);
    Node* n = FindCurrent(key, conns_.HashOf(key), flags);
    if (!n) {
      // Not a reply: the rules decide, and an admitted segment is tracked
      // under its own key; that lookup's memory loads meanwhile.
      const size_t fwd = conns_.HashOf(ConnKey{src, dst, srcPort, dstPort});
      prefetchLookups(fwd, fwd, flags);
      return false;
    }
    TCPConnTrack& c = n->value;
    TCPState s = c.State();
    // Flag checks run only after a flow is found. On a miss, the rules decide instead.
    if (IllegalFlags(flags)) {
      if (logger_->Enabled(log::Level::Warn)) {
        logger_->Warnf("TCP illegal flag combination %x for connection %s (state %s)", flags, key.String(),
                       ToString(s));
      }
      return false;
    }
    // Example: a flow in SynSent accepts only a SYN-ACK or an acknowledging RST. A bare ACK is
    // rejected here, and the flow is neither counted nor refreshed.
    if (!FlagsAcceptable(s, flags)) {
      if (logger_->Enabled(log::Level::Warn)) {
        logger_->Warnf("TCP state %s is not valid with flags %x for connection %s", ToString(s), flags, key.String());
      }
      return false;
    }
    // A valid segment is counted and passed through the state machine, which may tombstone the
    // flow. Any end event is emitted after the lock is released.
    c.Count(Direction::Ingress, size);
    UpdateState(key, c, flags, Direction::Ingress, ev);
    valid = true;
  }
  Emit(ev);
  return valid;
}

std::optional<TCPConnInfo> TCPTracker::GetConnection(const IPAddr& src, uint16_t srcPort, const IPAddr& dst,
                                                     uint16_t dstPort) const {
  std::shared_lock<uspfilter::RWLock> lk(mu_);
  // Uses Find rather than FindCurrent, so a tombstoned or superseded flow is still reported, with
  // its tombstone flag set. The key is built as src, dst, srcPort, dstPort even though the
  // parameters are grouped by endpoint.
  const Node* n = conns_.Find(ConnKey{src, dst, srcPort, dstPort});
  if (!n) return std::nullopt;
  const TCPConnTrack& c = n->value;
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
    // New, SynSent, SynReceived and Closed fall to TCPHandshakeTimeout. Closed flows are
    // tombstoned, so Cleanup removes them before it ever asks for a timeout.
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

void TCPTracker::EvictLocked(PendingEvent& ev, size_t hash) {
  // Sample writes the head of each bucket before deciding whether to count it, so it needs one
  // slot beyond the limit.
  Node* sample[evictSampleSize + 1];
  const size_t count = conns_.Sample(conns_.SampleStart(hash), sample, evictSampleSize);
  if (count == 0) return;
  int64_t seen[evictSampleSize];
  bool dead[evictSampleSize];
  // Every lastSeen and tombstone is loaded before any comparison, so the reads of the sampled
  // flows overlap.
  for (size_t i = 0; i < count; ++i) {
    seen[i] = sample[i]->value.lastSeen.load(std::memory_order_relaxed);
    dead[i] = sample[i]->value.tombstone.load(std::memory_order_acquire);
  }
  // The first finished flow in the walk goes at once; otherwise the oldest.
  for (size_t i = 0; i < count; ++i) {
    // A tombstoned flow has already reported its end, so it is erased without an event.
    if (dead[i]) {
      conns_.Erase(sample[i]);
      return;
    }
  }
  size_t v = 0;
  // Picks the smallest lastSeen, keeping the first on ties. Example: seen = {50, 20, 20} picks
  // index 1.
  for (size_t i = 1; i < count; ++i) v = seen[i] < seen[v] ? i : v;
  Node* victim = sample[v];
  // A TimeWait flow reported its end when it entered TimeWait, so only flows in other states get
  // an end event here.
  if (victim->value.State() != TCPState::TimeWait) EndEvent(victim->key, victim->value, ev);
  conns_.Erase(victim);
}

void TCPTracker::Cleanup() {
  // End events are collected while the writer lock is held and stored after it is released.
  std::vector<FlowEvent> events;
  {
    std::unique_lock<uspfilter::RWLock> lk(mu_);
    int64_t now = Now();
    conns_.EraseIf([&](Node& n) {
      TCPConnTrack& c = n.value;
      // Tombstoned flows are removed without an event, because they already reported their end.
      if (c.tombstone.load(std::memory_order_acquire)) return true;
      TCPState s = c.State();
      int64_t idle = now - c.lastSeen.load(std::memory_order_relaxed);
      // A flow is kept while its idle time is at most its state's timeout, so a flow idle exactly
      // that long survives this pass.
      if (idle <= StateTimeout(s).count()) return false;
      if (logger_->Enabled(log::Level::Trace)) {
        logger_->Tracef("Cleaned up timed-out TCP connection %s (%s) [in: %d Pkts/%d, B out: %d Pkts/%d B]",
                        n.key.String(), ToString(s), c.InPkts(), c.InBytes(), c.OutPkts(), c.OutBytes());
      }
      if (s != TCPState::TimeWait && flowLogger_) {
        PendingEvent ev;
        EndEvent(n.key, c, ev);
        events.push_back(ev.ev);
      }
      return true;
    });
  }
  if (flowLogger_) {
    for (const auto& e : events) flowLogger_->StoreEvent(e);
  }
}

void TCPTracker::Close() {
  // Stopping the ticker first keeps Cleanup from running against a table that is being cleared.
  cleanup_.Stop();
  std::unique_lock<uspfilter::RWLock> lk(mu_);
  conns_.Clear();
}

size_t TCPTracker::Len() const {
  std::shared_lock<uspfilter::RWLock> lk(mu_);
  return conns_.Size();
}

}  // namespace sl::firewall::conntrack
