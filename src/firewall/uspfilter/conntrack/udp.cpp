#include "firewall/uspfilter/conntrack/udp.hpp"

#include <mutex>
#include <vector>

#include "firewall/uspfilter/log.hpp"

namespace sl::firewall::conntrack {

namespace {
constexpr uint8_t kProtoUDP = 17;
}

UDPTracker::UDPTracker(TrackerOptions opts)
    : logger_(opts.logger ? opts.logger : std::make_shared<Logger>(log::Default().GetLevel())),
      flowLogger_(std::move(opts.flowLogger)),
      clock_(std::move(opts.clock)),
      timeout_(opts.timeout.count() > 0 ? opts.timeout : DefaultUDPTimeout),
      maxEntries_(CountSetting(logger_.get(), "SL_CONNTRACK_UDP_MAX", DefaultMaxUDPEntries)),
      conns_(0, ConnKeyHash(), std::equal_to<ConnKey>(), PoolAllocator<std::pair<const ConnKey, UDPConnTrack>>(&pool_)) {
  conns_.reserve(std::min<size_t>(maxEntries_, DefaultMaxUDPEntries));
  if (opts.startCleanup) cleanup_.Start(UDPCleanupInterval, [this] { Cleanup(); });
}

UDPTracker::~UDPTracker() { Close(); }

void UDPTracker::EndEvent(const ConnKey& key, const UDPConnTrack& c, PendingEvent& ev) const {
  if (!flowLogger_) return;
  ev.set = true;
  ev.ev = FlowEvent{};
  c.FillEvent(ev.ev);
  ev.ev.type = FlowEventType::End;
  ev.ev.protocol = kProtoUDP;
  ev.ev.sourcePort = key.srcPort;
  ev.ev.destPort = key.dstPort;
}

bool UDPTracker::UpdateExisting(const ConnKey& key, Direction dir, uint64_t size, uint16_t* origPort) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = conns_.find(key);
  if (it == conns_.end()) return false;
  UDPConnTrack& c = it->second;
  c.lastSeen.store(Now(), std::memory_order_relaxed);
  c.Count(dir, size);
  if (origPort) *origPort = static_cast<uint16_t>(c.dnatOrigPort.load(std::memory_order_relaxed));
  return true;
}

uint16_t UDPTracker::TrackOutbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                                   uint64_t size) {
  uint16_t orig = 0;
  if (UpdateExisting(ConnKey{dst, src, dstPort, srcPort}, Direction::Egress, size, &orig)) return orig;
  Track(ConnKey{src, dst, srcPort, dstPort}, Direction::Egress, {}, size, 0);
  return 0;
}

void UDPTracker::TrackInbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                              std::string_view ruleId, uint64_t size, uint16_t dnatOrigPort) {
  Track(ConnKey{src, dst, srcPort, dstPort}, Direction::Ingress, ruleId, size, dnatOrigPort);
}

void UDPTracker::Track(const ConnKey& key, Direction dir, std::string_view ruleId, uint64_t size,
                       uint16_t origPort) {
  if (UpdateExisting(key, dir, size, nullptr)) return;
  PendingEvent evicted, startEv;
  bool created = false;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    auto it = conns_.find(key);
    if (it != conns_.end()) {
      it->second.lastSeen.store(Now(), std::memory_order_relaxed);
      it->second.Count(dir, size);
    } else {
      if (conns_.size() >= maxEntries_) EvictLocked(evicted);
      UDPConnTrack& c = conns_.try_emplace(key).first->second;
      created = true;
      c.flowId = NewFlowID();
      c.direction = dir;
      c.sourceIP = key.srcIP;
      c.destIP = key.dstIP;
      c.sourcePort = key.srcPort;
      c.destPort = key.dstPort;
      c.dnatOrigPort.store(origPort, std::memory_order_relaxed);
      c.lastSeen.store(Now(), std::memory_order_relaxed);
      c.Count(dir, size);
      if (flowLogger_) {
        startEv.set = true;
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
    if (evicted.set) flowLogger_->StoreEvent(evicted.ev);
    if (startEv.set) flowLogger_->StoreEvent(startEv.ev);
  }
}

bool UDPTracker::IsValidInbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                                uint64_t size) {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = conns_.find(ConnKey{dst, src, dstPort, srcPort});
  if (it == conns_.end()) return false;
  UDPConnTrack& c = it->second;
  int64_t now = Now();
  if (now - c.lastSeen.load(std::memory_order_relaxed) > timeout_.count()) return false;
  c.lastSeen.store(now, std::memory_order_relaxed);
  c.Count(Direction::Ingress, size);
  return true;
}

std::optional<UDPConnInfo> UDPTracker::GetConnection(const IPAddr& src, uint16_t srcPort, const IPAddr& dst,
                                                     uint16_t dstPort) const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  auto it = conns_.find(ConnKey{src, dst, srcPort, dstPort});
  if (it == conns_.end()) return std::nullopt;
  const UDPConnTrack& c = it->second;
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

void UDPTracker::EvictLocked(PendingEvent& ev) {
  if (conns_.empty()) return;
  size_t buckets = conns_.bucket_count();
  size_t start = static_cast<size_t>(rng_.Next() % buckets);
  const ConnKey* victim = nullptr;
  int64_t oldest = 0;
  size_t seen = 0;
  for (size_t i = 0; i < buckets && seen < evictSampleSize; ++i) {
    size_t b = (start + i) % buckets;
    for (auto it = conns_.begin(b); it != conns_.end(b) && seen < evictSampleSize; ++it, ++seen) {
      int64_t ls = it->second.lastSeen.load(std::memory_order_relaxed);
      if (!victim || ls < oldest) {
        victim = &it->first;
        oldest = ls;
      }
    }
  }
  if (!victim) return;
  auto it = conns_.find(*victim);
  EndEvent(it->first, it->second, ev);
  conns_.erase(it);
}

void UDPTracker::Cleanup() {
  std::vector<FlowEvent> events;
  {
    std::unique_lock<std::shared_mutex> lk(mu_);
    int64_t now = Now();
    for (auto it = conns_.begin(); it != conns_.end();) {
      const UDPConnTrack& c = it->second;
      if (now - c.lastSeen.load(std::memory_order_relaxed) <= timeout_.count()) {
        ++it;
        continue;
      }
      if (logger_->Enabled(log::Level::Trace)) {
        logger_->Tracef("Removed UDP connection %s (timeout) [in: %d Pkts/%d B, out: %d Pkts/%d B]",
                        it->first.String(), c.InPkts(), c.InBytes(), c.OutPkts(), c.OutBytes());
      }
      if (flowLogger_) {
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

void UDPTracker::Close() {
  cleanup_.Stop();
  std::unique_lock<std::shared_mutex> lk(mu_);
  conns_.clear();
}

size_t UDPTracker::Len() const {
  std::shared_lock<std::shared_mutex> lk(mu_);
  return conns_.size();
}

}  // namespace sl::firewall::conntrack
