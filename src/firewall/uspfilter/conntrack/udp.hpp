// UDP flow tracking: every datagram opens or refreshes a flow; replies to a
// flow this peer opened pass while it is fresh.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "firewall/uspfilter/conntrack/common.hpp"
#include "firewall/uspfilter/conntrack/table.hpp"
#include "firewall/uspfilter/rwlock.hpp"
#include "firewall/uspfilter/ticker.hpp"

namespace sl::firewall::conntrack {

// Flow state kept in the table; the ports sit beside the shared BaseConnTrack fields, whose
// lastSeen and counters Refresh updates.
struct UDPConnTrack : BaseConnTrack {
  uint16_t sourcePort = 0;
  uint16_t destPort = 0;
};

// A per-flow snapshot returned by value from GetConnection, so it does not change as the flow goes
// on.
struct UDPConnInfo {
  FlowID flowId{};
  Direction direction = Direction::Egress;
  uint16_t dnatOrigPort = 0;
  int64_t lastSeen = 0;
  uint64_t packetsTx = 0, packetsRx = 0, bytesTx = 0, bytesRx = 0;
};

class UDPTracker {
 public:
  explicit UDPTracker(TrackerOptions opts);
  ~UDPTracker();
  UDPTracker(const UDPTracker&) = delete;
  UDPTracker& operator=(const UDPTracker&) = delete;

  // Returns 0 or a port. In the filter, a non-zero result that differs from srcPort is written
  // into the outgoing packet as its source port.
  uint16_t TrackOutbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort, uint64_t size);
  // dnatOrigPort is the decoder's pre-redirect destination port, or 0 when no port rule rewrote
  // the packet.
  void TrackInbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort,
                    std::string_view ruleId, uint64_t size, uint16_t dnatOrigPort);
  bool IsValidInbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort, uint64_t size);
  std::optional<UDPConnInfo> GetConnection(const IPAddr& src, uint16_t srcPort, const IPAddr& dst,
                                           uint16_t dstPort) const;

  Duration Timeout() const { return timeout_; }
  size_t MaxEntries() const { return maxEntries_; }
  void Cleanup();
  void Close();
  size_t Len() const;

 private:
  using Map = FlowTable<ConnKey, UDPConnTrack, ConnKeyHash>;
  using Node = Map::Node;
  // Nanoseconds from the clock given in the options when one is set, otherwise from
  // MonotonicNanos.
  int64_t Now() const { return clock_ ? clock_() : MonotonicNanos(); }
  // The relaxed store only orders the timestamp itself; concurrent refreshes of one flow may
  // interleave with the counting.
  void Refresh(UDPConnTrack& c, Direction dir, uint64_t size) const {
    c.lastSeen.store(Now(), std::memory_order_relaxed);
    c.Count(dir, size);
  }
  void prefetchLookups(size_t first, size_t second) const;
  void Track(const ConnKey& key, Direction dir, std::string_view ruleId, uint64_t size, uint16_t origPort);
  // Track's second half, for a key without a flow.
  void Create(const ConnKey& key, Direction dir, std::string_view ruleId, uint64_t size, uint16_t origPort);
  void EndEvent(const ConnKey& key, const UDPConnTrack& c, PendingEvent& ev) const;
  // Makes room for a new key of the given hash.
  void EvictLocked(PendingEvent& ev, size_t hash);

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<FlowLogger> flowLogger_;
  Clock clock_;
  Duration timeout_;
  size_t maxEntries_;
  NodePool pool_;
  // Mutable so the const lookups can take it.
  mutable uspfilter::RWLock mu_;
  Map conns_;
  uspfilter::Ticker cleanup_;
};

}  // namespace sl::firewall::conntrack
