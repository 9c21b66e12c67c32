/*
 * Tracks UDP flows in a FlowTable keyed by the four-tuple. With no handshake to follow, a flow
 * lives until it has been idle longer than timeout_ or is evicted to make room. Any datagram that
 * misses creates a flow. Packet-path lookups run under the reader lock and refresh a flow there,
 * while Create, eviction, Cleanup and Close take the writer lock. Start and end events are built
 * under the lock and reach the flow logger only after it is released.
 */
#include "firewall/uspfilter/conntrack/udp.hpp"

#include <mutex>
#include <vector>

#include "firewall/uspfilter/log.hpp"

namespace sl::firewall::conntrack {

namespace {
constexpr uint8_t kProtoUDP = 17;
}

// A positive opts.timeout replaces DefaultUDPTimeout. The table starts sized for at most
// DefaultMaxUDPEntries flows, so a larger maxEntries_ is reached by rehashing as flows are
// inserted.
UDPTracker::UDPTracker(TrackerOptions opts)
    : logger_(opts.logger ? opts.logger : std::make_shared<Logger>(log::Default().GetLevel())),
      flowLogger_(std::move(opts.flowLogger)),
      clock_(std::move(opts.clock)),
      timeout_(opts.timeout.count() > 0 ? opts.timeout : DefaultUDPTimeout),
      maxEntries_(CountSetting(logger_.get(), "SL_CONNTRACK_UDP_MAX", DefaultMaxUDPEntries)),
      conns_(std::min<size_t>(maxEntries_, DefaultMaxUDPEntries), &pool_) {
  // The callback walks the table; Close stops this ticker before clearing it.
  if (opts.startCleanup) cleanup_.Start(UDPCleanupInterval, [this] { Cleanup(); });
}

UDPTracker::~UDPTracker() { Close(); }

void UDPTracker::EndEvent(const ConnKey& key, const UDPConnTrack& c, PendingEvent& ev) const {
  // Without a flow logger, ev is left unset, so nothing is stored for it.
  if (!flowLogger_) return;
  ev.Start();
  c.FillEvent(ev.ev);
  ev.ev.type = FlowEventType::End;
  ev.ev.protocol = kProtoUDP;
  ev.ev.sourcePort = key.srcPort;
  ev.ev.destPort = key.dstPort;
}

// Under the reader lock: the buckets and first flows of both lookups, and,
// when a miss would have to evict, the flows the eviction samples, all
// requested before any is read.
void UDPTracker::prefetchLookups(size_t first, size_t second) const {
  conns_.Prefetch(first);
  conns_.Prefetch(second);
  // Any miss creates a flow, so the eviction sample is prefetched whenever the table is full. It
  // is taken around second, the hash a new flow would be inserted under.
  if (conns_.Size() >= maxEntries_) conns_.PrefetchSample(conns_.SampleStart(second), evictSampleSize);
  conns_.PrefetchHead(first);
  conns_.PrefetchHead(second);
}

uint16_t UDPTracker::TrackOutbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                                   uint64_t size) {
  const ConnKey fwd{src, dst, srcPort, dstPort};
  const ConnKey rev{dst, src, dstPort, srcPort};
  const size_t fwdHash = conns_.HashOf(fwd), revHash = conns_.HashOf(rev);
  {
    // A reply on a flow the peer opened, else a further datagram of our own:
    // both lookups under one hold of the reader lock.
    std::shared_lock<uspfilter::RWLock> lk(mu_);
    prefetchLookups(revHash, fwdHash);
    // rev is the key of a flow the peer opened, so it is tried first. A hit returns its
    // dnatOrigPort for the caller to restore.
    if (Node* n = conns_.Find(rev, revHash)) {
      Refresh(n->value, Direction::Egress, size);
      return static_cast<uint16_t>(n->value.dnatOrigPort.load(std::memory_order_relaxed));
    }
    // A further datagram of our own flow returns 0, as a newly created flow does.
    if (Node* own = conns_.Find(fwd, fwdHash)) {
      Refresh(own->value, Direction::Egress, size);
      return 0;
    }
  }
  // Outbound flows carry no rule id and no DNAT port.
  Create(fwd, Direction::Egress, {}, size, 0);
  return 0;
}

void UDPTracker::TrackInbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                              std::string_view ruleId, uint64_t size, uint16_t dnatOrigPort) {
  Track(ConnKey{src, dst, srcPort, dstPort}, Direction::Ingress, ruleId, size, dnatOrigPort);
}

void UDPTracker::Track(const ConnKey& key, Direction dir, std::string_view ruleId, uint64_t size,
                       uint16_t origPort) {
  const size_t hash = conns_.HashOf(key);
  {
    std::shared_lock<uspfilter::RWLock> lk(mu_);
    prefetchLookups(hash, hash);
    if (Node* n = conns_.Find(key, hash)) {
      Refresh(n->value, dir, size);
      return;
    }
  }
  Create(key, dir, ruleId, size, origPort);
}

void UDPTracker::Create(const ConnKey& key, Direction dir, std::string_view ruleId, uint64_t size,
                        uint16_t origPort) {
  PendingEvent evicted, startEv;
  bool created = false;
  {
    const size_t hash = conns_.HashOf(key);
    std::unique_lock<uspfilter::RWLock> lk(mu_);
    // The key is looked up again under the writer lock, because another thread may have created it
    // since the reader lookup.
    if (Node* n = conns_.Find(key, hash)) {
      Refresh(n->value, dir, size);
    } else {
      // At capacity, one flow is evicted before the insert: the least recently seen of a sample
      // taken around this key's bucket.
      if (conns_.Size() >= maxEntries_) EvictLocked(evicted, hash);
      UDPConnTrack& c = conns_.Insert(key, hash)->value;
      created = true;
      c.flowId = NewFlowID();
      c.direction = dir;
      c.sourceIP = key.srcIP;
      c.destIP = key.dstIP;
      c.sourcePort = key.srcPort;
      c.destPort = key.dstPort;
      c.dnatOrigPort.store(origPort, std::memory_order_relaxed);
      c.Begin(dir, size, Now());
      if (flowLogger_) {
        startEv.Start();
        c.FillEvent(startEv.ev);
        startEv.ev.type = FlowEventType::Start;
        startEv.ev.ruleId = ruleId;
        startEv.ev.protocol = kProtoUDP;
        startEv.ev.sourcePort = key.srcPort;
        startEv.ev.destPort = key.dstPort;
      }
    }
  }
  if (created && logger_->Enabled(log::Level::Trace)) {
    if (origPort) {
      logger_->Tracef("New %s UDP connection: %s (port DNAT %d -> %d)", DirectionName(dir), key.String(), origPort,
                      key.dstPort);
    } else {
      logger_->Tracef("New %s UDP connection: %s", DirectionName(dir), key.String());
    }
  }
  if (flowLogger_) {
    // The evicted flow's end is stored before the new flow's start.
    if (evicted.set) flowLogger_->StoreEvent(evicted.ev);
    if (startEv.set) flowLogger_->StoreEvent(startEv.ev);
  }
}

bool UDPTracker::IsValidInbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                                uint64_t size) {
  std::shared_lock<uspfilter::RWLock> lk(mu_);
  // The key is swapped, so it finds the flow this datagram answers.
  Node* n = conns_.Find(ConnKey{dst, src, dstPort, srcPort});
  if (!n) {
    // Not a reply: the rules decide, and an admitted datagram is tracked
    // under its own key; that lookup's memory loads meanwhile.
    const size_t fwd = conns_.HashOf(ConnKey{src, dst, srcPort, dstPort});
    prefetchLookups(fwd, fwd);
    return false;
  }
  UDPConnTrack& c = n->value;
  int64_t now = Now();
  // A flow idle past timeout_ that Cleanup has not yet removed no longer admits replies, and it is
  // neither refreshed nor counted.
  if (now - c.lastSeen.load(std::memory_order_relaxed) > timeout_.count()) return false;
  c.lastSeen.store(now, std::memory_order_relaxed);
  c.Count(Direction::Ingress, size);
  return true;
}

std::optional<UDPConnInfo> UDPTracker::GetConnection(const IPAddr& src, uint16_t srcPort, const IPAddr& dst,
                                                     uint16_t dstPort) const {
  std::shared_lock<uspfilter::RWLock> lk(mu_);
  // Any entry still in the table is reported, even one idle past timeout_.
  const Node* n = conns_.Find(ConnKey{src, dst, srcPort, dstPort});
  if (!n) return std::nullopt;
  const UDPConnTrack& c = n->value;
  UDPConnInfo out;
  out.flowId = c.flowId;
  out.direction = c.direction;
  out.dnatOrigPort = static_cast<uint16_t>(c.dnatOrigPort.load());
  out.lastSeen = c.lastSeen.load();
  out.packetsTx = c.packetsTx.load();
  out.packetsRx = c.packetsRx.load();
  out.bytesTx = c.bytesTx.load();
  out.bytesRx = c.bytesRx.load();
  return out;
}

void UDPTracker::EvictLocked(PendingEvent& ev, size_t hash) {
  // LeastRecentInSample returns null only on an empty table. Every UDP victim gets an end event,
  // since none was sent before.
  Node* victim = conns_.LeastRecentInSample<evictSampleSize>(hash);
  if (!victim) return;
  EndEvent(victim->key, victim->value, ev);
  conns_.Erase(victim);
}

void UDPTracker::Cleanup() {
  std::vector<FlowEvent> events;
  {
    std::unique_lock<uspfilter::RWLock> lk(mu_);
    int64_t now = Now();
    conns_.EraseIf([&](Node& n) {
      const UDPConnTrack& c = n.value;
      // A flow is kept while its idle time is at most timeout_, so a flow idle exactly timeout_
      // survives this pass.
      if (now - c.lastSeen.load(std::memory_order_relaxed) <= timeout_.count()) return false;
      if (logger_->Enabled(log::Level::Trace)) {
        logger_->Tracef("Removed UDP connection %s (timeout) [in: %d Pkts/%d B, out: %d Pkts/%d B]", n.key.String(),
                        c.InPkts(), c.InBytes(), c.OutPkts(), c.OutBytes());
      }
      // End events are collected under the writer lock and stored once it is released.
      if (flowLogger_) {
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

void UDPTracker::Close() {
  // Stopping the ticker first keeps Cleanup from running against a table that is being cleared.
  cleanup_.Stop();
  std::unique_lock<uspfilter::RWLock> lk(mu_);
  conns_.Clear();
}

size_t UDPTracker::Len() const {
  std::shared_lock<uspfilter::RWLock> lk(mu_);
  return conns_.Size();
}

}  // namespace sl::firewall::conntrack
