// TCP connection tracking: follows each flow through the TCP states so that
// replies to this peer's connections pass and finished flows stop matching.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "firewall/uspfilter/conntrack/common.hpp"
#include "firewall/uspfilter/conntrack/table.hpp"
#include "firewall/uspfilter/rwlock.hpp"
#include "firewall/uspfilter/ticker.hpp"

namespace sl::firewall::conntrack {

enum class TCPState : uint32_t {
  New = 0,
  SynSent = 1,
  SynReceived = 2,
  Established = 3,
  FinWait1 = 4,
  FinWait2 = 5,
  Closing = 6,
  TimeWait = 7,
  CloseWait = 8,
  LastAck = 9,
  Closed = 10,
};
// "New", "SYN Sent", ... ; "Unknown" for other values.
std::string ToString(TCPState s);

// state and tombstone are in the base record, beside lastSeen.
struct TCPConnTrack : BaseConnTrack {
  uint16_t sourcePort = 0;
  uint16_t destPort = 0;

  TCPState State() const { return static_cast<TCPState>(state.load(std::memory_order_acquire)); }
};

// A copy of a flow for diagnostics and tests.
struct TCPConnInfo {
  FlowID flowId{};
  Direction direction = Direction::Egress;
  TCPState state = TCPState::New;
  bool tombstone = false;
  uint16_t dnatOrigPort = 0;
  int64_t lastSeen = 0;
  uint64_t packetsTx = 0, packetsRx = 0, bytesTx = 0, bytesRx = 0;
};

class TCPTracker {
 public:
  explicit TCPTracker(TrackerOptions opts);
  ~TCPTracker();
  TCPTracker(const TCPTracker&) = delete;
  TCPTracker& operator=(const TCPTracker&) = delete;

  // Returns the original port of a redirected flow this packet answers, or 0.
  uint16_t TrackOutbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort, uint8_t flags,
                         uint64_t size);
  void TrackInbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort, uint8_t flags,
                    std::string_view ruleId, uint64_t size, uint16_t dnatOrigPort);
  // Whether this inbound segment belongs to a flow this peer opened.
  bool IsValidInbound(const IPAddr& src, const IPAddr& dst, uint16_t srcPort, uint16_t dstPort, uint8_t flags,
                      uint64_t size);
  std::optional<TCPConnInfo> GetConnection(const IPAddr& src, uint16_t srcPort, const IPAddr& dst,
                                           uint16_t dstPort) const;

  void Cleanup();
  void Close();
  size_t Len() const;
  Duration Timeout() const { return timeout_; }
  Duration WaitTimeout() const { return waitTimeout_; }
  Duration FinWaitTimeoutValue() const { return finWaitTimeout_; }
  Duration CloseWaitTimeoutValue() const { return closeWaitTimeout_; }
  Duration LastAckTimeoutValue() const { return lastAckTimeout_; }
  size_t MaxEntries() const { return maxEntries_; }

 private:
  using Map = FlowTable<ConnKey, TCPConnTrack, ConnKeyHash>;
  using Node = Map::Node;

  int64_t Now() const { return clock_ ? clock_() : MonotonicNanos(); }
  bool Superseded(const TCPConnTrack& c, uint8_t flags) const;
  // The current (not superseded) flow under key, under the reader lock.
  Node* FindCurrent(const ConnKey& key, size_t hash, uint8_t flags) const;
  void prefetchLookups(size_t first, size_t second, uint8_t flags) const;
  // Counts a segment of an existing flow and runs the state machine.
  void Update(Node& n, uint8_t flags, Direction dir, uint64_t size, PendingEvent& ev);
  void Track(const ConnKey& key, uint8_t flags, Direction dir, std::string_view ruleId, uint64_t size,
             uint16_t origPort);
  // Track's second half, for a key without a current flow.
  void Create(const ConnKey& key, uint8_t flags, Direction dir, std::string_view ruleId, uint64_t size,
              uint16_t origPort);
  void UpdateState(const ConnKey& key, TCPConnTrack& c, uint8_t flags, Direction dir, PendingEvent& ev);
  void HandleReset(const ConnKey& key, TCPConnTrack& c, Direction dir, PendingEvent& ev);
  void EndEvent(const ConnKey& key, const TCPConnTrack& c, PendingEvent& ev) const;
  // Makes room for a new key of the given hash.
  void EvictLocked(PendingEvent& ev, size_t hash);
  Duration StateTimeout(TCPState s) const;
  void Emit(const PendingEvent& ev) const;

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<FlowLogger> flowLogger_;
  Clock clock_;
  Duration timeout_;
  Duration waitTimeout_;
  Duration finWaitTimeout_;
  Duration closeWaitTimeout_;
  Duration lastAckTimeout_;
  size_t maxEntries_;

  NodePool pool_;  // before conns_: outlives the table's nodes
  mutable uspfilter::RWLock mu_;
  Map conns_;
  uspfilter::Ticker cleanup_;
};

}  // namespace sl::firewall::conntrack
