// TCP connection tracking: follows each flow through the TCP states so that
// replies to this peer's connections pass and finished flows stop matching.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "firewall/uspfilter/conntrack/common.hpp"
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

struct TCPConnTrack : BaseConnTrack {
  uint16_t sourcePort = 0;
  uint16_t destPort = 0;
  std::atomic<uint32_t> state{0};
  // The flow is finished and must not be used or reported again.
  std::atomic<bool> tombstone{false};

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
  using Map = std::unordered_map<ConnKey, TCPConnTrack, ConnKeyHash, std::equal_to<ConnKey>,
                                 PoolAllocator<std::pair<const ConnKey, TCPConnTrack>>>;

  int64_t Now() const { return clock_ ? clock_() : MonotonicNanos(); }
  bool Superseded(const TCPConnTrack& c, uint8_t flags) const;
  // Updates an existing, current flow; false when there is none.
  bool UpdateExisting(const ConnKey& key, uint8_t flags, Direction dir, uint64_t size, uint16_t* origPort,
                      PendingEvent& ev);
  void Track(const ConnKey& key, uint8_t flags, Direction dir, std::string_view ruleId, uint64_t size,
             uint16_t origPort);
  void UpdateState(const ConnKey& key, TCPConnTrack& c, uint8_t flags, Direction dir, PendingEvent& ev);
  void HandleReset(const ConnKey& key, TCPConnTrack& c, Direction dir, PendingEvent& ev);
  void EndEvent(const ConnKey& key, const TCPConnTrack& c, PendingEvent& ev) const;
  void EvictLocked(PendingEvent& ev);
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
  mutable std::shared_mutex mu_;
  Map conns_;
  SampleRng rng_;
  uspfilter::Ticker cleanup_;
};

}  // namespace sl::firewall::conntrack
