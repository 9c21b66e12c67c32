// Shared pieces of the connection trackers: keys, flow records, the clock,
// the node pool that lets a warm table insert without allocating, and the
// environment settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/duration.hpp"
#include "core/netip.hpp"
#include "firewall/flow.hpp"

namespace sl::firewall::uspfilter {
class Logger;
}

namespace sl::firewall::conntrack {

using uspfilter::Logger;

// Monotonic nanoseconds; injectable for tests.
using Clock = std::function<int64_t()>;
int64_t MonotonicNanos();

using Direction = FlowDirection;  // Ingress = inbound, Egress = outbound
std::string_view DirectionName(Direction d);

inline constexpr uint8_t TCPFin = 1;
inline constexpr uint8_t TCPSyn = 2;
inline constexpr uint8_t TCPRst = 4;
inline constexpr uint8_t TCPPush = 8;
inline constexpr uint8_t TCPAck = 16;
inline constexpr uint8_t TCPUrg = 32;

inline constexpr Duration DefaultTCPTimeout = std::chrono::hours(3);
inline constexpr Duration TCPHandshakeTimeout = std::chrono::seconds(60);
inline constexpr Duration FinWaitTimeout = std::chrono::seconds(60);
inline constexpr Duration CloseWaitTimeout = std::chrono::seconds(60);
inline constexpr Duration LastAckTimeout = std::chrono::seconds(30);
inline constexpr Duration MSL = std::chrono::seconds(120);
inline constexpr Duration TimeWaitTimeout = 2 * MSL;
inline constexpr Duration TCPCleanupInterval = std::chrono::minutes(5);
inline constexpr Duration DefaultUDPTimeout = std::chrono::seconds(30);
inline constexpr Duration UDPCleanupInterval = std::chrono::seconds(15);
inline constexpr Duration DefaultICMPTimeout = std::chrono::seconds(30);
inline constexpr Duration ICMPCleanupInterval = std::chrono::seconds(15);
inline constexpr size_t DefaultMaxTCPEntries = 65536;
inline constexpr size_t DefaultMaxUDPEntries = 16384;
inline constexpr size_t DefaultMaxICMPEntries = 2048;
inline constexpr size_t evictSampleSize = 8;
inline constexpr size_t MaxICMPPayloadLength = 48;

// "src:port → dst:port"; IPv6 in brackets, IPv4-mapped unmapped.
struct ConnKey {
  IPAddr srcIP;
  IPAddr dstIP;
  uint16_t srcPort = 0;
  uint16_t dstPort = 0;
  std::string String() const;
  friend bool operator==(const ConnKey&, const ConnKey&) = default;
};

struct ICMPConnKey {
  IPAddr srcIP;
  IPAddr dstIP;
  uint16_t id = 0;
  std::string String() const;
  friend bool operator==(const ICMPConnKey&, const ICMPConnKey&) = default;
};

// Seeded per process: ports and addresses are chosen by remote peers. The
// hashers are deliberately not noexcept: that makes the standard tables
// cache each node's hash, which eviction's bucket walks and erase need.
uint64_t HashAddr(uint64_t h, const IPAddr& a);
uint64_t HashMix(uint64_t h, uint64_t v);
uint64_t HashSeed();

struct ConnKeyHash {
  size_t operator()(const ConnKey& k) const {
    uint64_t h = HashAddr(HashAddr(HashSeed(), k.srcIP), k.dstIP);
    return HashMix(h, (uint64_t(k.srcPort) << 16) | k.dstPort);
  }
};
struct ICMPConnKeyHash {
  size_t operator()(const ICMPConnKey& k) const {
    uint64_t h = HashAddr(HashAddr(HashSeed(), k.srcIP), k.dstIP);
    return HashMix(h, k.id);
  }
};

// Recycles the nodes of one node-based table, so that a table that has
// been this large before inserts without allocating. Not thread-safe: the
// table's writer lock covers it.
class NodePool {
 public:
  NodePool() = default;
  NodePool(const NodePool&) = delete;
  NodePool& operator=(const NodePool&) = delete;
  ~NodePool();
  void* Allocate(size_t bytes);
  void Deallocate(void* p, size_t bytes);

 private:
  struct FreeNode {
    FreeNode* next;
  };
  FreeNode* head_ = nullptr;
  size_t block_ = 0;
};

template <class T>
struct PoolAllocator {
  using value_type = T;
  // Only single objects of node size are pooled; bucket arrays are not.
  static constexpr bool kPooled = sizeof(T) >= 2 * sizeof(void*);

  explicit PoolAllocator(NodePool* p) noexcept : pool(p) {}
  template <class U>
  PoolAllocator(const PoolAllocator<U>& o) noexcept : pool(o.pool) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    if (kPooled && n == 1) return static_cast<T*>(pool->Allocate(sizeof(T)));
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (kPooled && n == 1) {
      pool->Deallocate(p, sizeof(T));
      return;
    }
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const PoolAllocator<U>& o) const noexcept {
    return pool == o.pool;
  }

  NodePool* pool;
};

// The common part of every tracked flow. Everything a packet changes is
// atomic: several packets of one flow update it at once under the table's
// reader lock.
struct BaseConnTrack {
  FlowID flowId{};
  Direction direction = Direction::Egress;
  IPAddr sourceIP;
  IPAddr destIP;
  std::atomic<int64_t> lastSeen{0};
  std::atomic<uint64_t> packetsTx{0};
  std::atomic<uint64_t> packetsRx{0};
  std::atomic<uint64_t> bytesTx{0};
  std::atomic<uint64_t> bytesRx{0};
  std::atomic<uint32_t> dnatOrigPort{0};

  void Reset() {
    lastSeen.store(0, std::memory_order_relaxed);
    packetsTx.store(0, std::memory_order_relaxed);
    packetsRx.store(0, std::memory_order_relaxed);
    bytesTx.store(0, std::memory_order_relaxed);
    bytesRx.store(0, std::memory_order_relaxed);
    dnatOrigPort.store(0, std::memory_order_relaxed);
  }
  void Count(Direction d, uint64_t size) {
    if (d == Direction::Egress) {
      packetsTx.fetch_add(1, std::memory_order_relaxed);
      bytesTx.fetch_add(size, std::memory_order_relaxed);
    } else {
      packetsRx.fetch_add(1, std::memory_order_relaxed);
      bytesRx.fetch_add(size, std::memory_order_relaxed);
    }
  }
  // Fills the flow-event fields this record knows.
  void FillEvent(FlowEvent& ev) const;
  // "[in: %d Pkts/%d B, out: %d Pkts/%d B]"-style counters for logs.
  uint64_t InPkts() const { return packetsRx.load(std::memory_order_relaxed); }
  uint64_t InBytes() const { return bytesRx.load(std::memory_order_relaxed); }
  uint64_t OutPkts() const { return packetsTx.load(std::memory_order_relaxed); }
  uint64_t OutBytes() const { return bytesTx.load(std::memory_order_relaxed); }
};

struct TrackerOptions {
  Duration timeout{0};  // 0: the tracker's default
  std::shared_ptr<Logger> logger;
  std::shared_ptr<FlowLogger> flowLogger;
  Clock clock;               // null: monotonic time
  bool startCleanup = true;  // run the periodic cleanup task
};

// A flow event to send once the table lock is released.
struct PendingEvent {
  bool set = false;
  FlowEvent ev;
};

// Environment settings, reported through the filter's logger when invalid.
Duration DurationSetting(Logger* logger, const char* name, Duration def);
size_t CountSetting(Logger* logger, const char* name, size_t def);

// Small fast generator for eviction sampling.
class SampleRng {
 public:
  SampleRng();
  uint64_t Next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }

 private:
  uint64_t s_;
};

}  // namespace sl::firewall::conntrack
