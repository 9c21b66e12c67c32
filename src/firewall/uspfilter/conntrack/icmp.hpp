// ICMP echo tracking: an echo request this peer sends lets the matching
// reply in. ICMPv4 uses types 8/0, ICMPv6 128/129.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include "firewall/uspfilter/conntrack/common.hpp"
#include "firewall/uspfilter/conntrack/table.hpp"
#include "firewall/uspfilter/rwlock.hpp"
#include "firewall/uspfilter/ticker.hpp"

namespace sl::firewall::conntrack {

struct ICMPConnTrack : BaseConnTrack {
  uint8_t icmpType = 0;
  uint8_t icmpCode = 0;
};

// An ICMP message described for logs: the type name and, for error
// messages that carry enough of it, the packet they report on.
struct ICMPInfo {
  bool v6 = false;
  uint8_t type = 0;
  uint8_t code = 0;
  uint8_t payload[MaxICMPPayloadLength] = {};
  size_t payloadLen = 0;

  static ICMPInfo From(bool v6, uint8_t type, uint8_t code, std::span<const uint8_t> payload);
  std::string String() const;
};

bool IsEchoRequest(bool v6, uint8_t type);
bool IsEchoReply(bool v6, uint8_t type);

class ICMPTracker {
 public:
  explicit ICMPTracker(TrackerOptions opts);
  ~ICMPTracker();
  ICMPTracker(const ICMPTracker&) = delete;
  ICMPTracker& operator=(const ICMPTracker&) = delete;

  // payload: the bytes after the 8-byte ICMP header (for logs only).
  void TrackOutbound(const IPAddr& src, const IPAddr& dst, uint16_t id, uint8_t type, uint8_t code,
                     std::span<const uint8_t> payload, uint64_t size);
  void TrackInbound(const IPAddr& src, const IPAddr& dst, uint16_t id, uint8_t type, uint8_t code,
                    std::string_view ruleId, std::span<const uint8_t> payload, uint64_t size);
  bool IsValidInbound(const IPAddr& src, const IPAddr& dst, uint16_t id, uint8_t type, uint64_t size);

  Duration Timeout() const { return timeout_; }
  size_t MaxEntries() const { return maxEntries_; }
  void Cleanup();
  void Close();
  size_t Len() const;
  bool Has(const IPAddr& src, const IPAddr& dst, uint16_t id) const;

 private:
  using Map = FlowTable<ICMPConnKey, ICMPConnTrack, ICMPConnKeyHash>;
  using Node = Map::Node;
  int64_t Now() const { return clock_ ? clock_() : MonotonicNanos(); }
  bool UpdateExisting(const ICMPConnKey& key, Direction dir, uint64_t size);
  void Track(const ICMPConnKey& key, Direction dir, uint8_t type, uint8_t code, std::string_view ruleId,
             std::span<const uint8_t> payload, uint64_t size);
  void EndEvent(const ICMPConnTrack& c, PendingEvent& ev) const;
  // Makes room for a new key of the given hash.
  void EvictLocked(PendingEvent& ev, size_t hash);

  std::shared_ptr<Logger> logger_;
  std::shared_ptr<FlowLogger> flowLogger_;
  Clock clock_;
  Duration timeout_;
  size_t maxEntries_;
  NodePool pool_;
  mutable uspfilter::RWLock mu_;
  Map conns_;
  uspfilter::Ticker cleanup_;
};

}  // namespace sl::firewall::conntrack
