// Shared pieces of the connection trackers: keys, flow records, the clock,
// the node pool that lets a warm table insert without allocating, and the
// environment settings.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/duration.hpp"
#include "core/netip.hpp"
#include "firewall/flow.hpp"

namespace sl::firewall::uspfilter {
class Logger;
}

namespace sl::firewall::conntrack {

using uspfilter::Logger;

// Monotonic nanoseconds at tick resolution; injectable for tests.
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

// Seeded per process: ports and addresses are chosen by remote peers.
uint64_t HashAddr(uint64_t h, const IPAddr& a);
uint64_t HashMix(uint64_t h, uint64_t v);
uint64_t HashSeed();

// A 64x64-bit product folded to 64 bits: the mixing step of the flow-key
// hashes, two of them per key.
__extension__ using HashWide = unsigned __int128;
inline uint64_t HashFold(uint64_t a, uint64_t b) {
  const HashWide r = static_cast<HashWide>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

// The two addresses of a key mixed under the seed, plus the ports (or ICMP
// id) times a secret odd number. Keys that differ only in their ports, such
// as a peer's successive connections, then differ by multiples of that
// number, which the flow table's multiplicative bucket choice spreads
// evenly; a peer choosing ports cannot aim at one bucket without knowing it.
inline uint64_t HashAddrPair(uint64_t seed, const IPAddr& a, const IPAddr& b, uint64_t ports) {
  uint64_t wa[2], wb[2];
  std::memcpy(wa, a.Raw16().data(), 16);
  std::memcpy(wb, b.Raw16().data(), 16);
  const uint64_t lens = static_cast<uint64_t>(a.BitLen()) << 48 ^ static_cast<uint64_t>(b.BitLen()) << 56;
  return (HashFold(wa[0] ^ seed ^ 0xa0761d6478bd642fULL, wb[0] ^ 0xe7037ed1a0b428dbULL) ^
          HashFold(wa[1] ^ lens ^ 0x8ebc6af09c88c6e3ULL, wb[1] ^ seed ^ 0x589965cc75374cc3ULL)) +
         ports * ((seed * 0x9e3779b97f4a7c15ULL) | 1);
}

struct ConnKeyHash {
  uint64_t seed = HashSeed();
  size_t operator()(const ConnKey& k) const {
    // The source port in the low bits, where successive connections differ;
    // the destination port scaled by an odd constant, so that a sweep over
    // destination ports spreads as well.
    return HashAddrPair(seed, k.srcIP, k.dstIP, k.srcPort + k.dstPort * 0xc2b2ae3d27d4eb4fULL);
  }
};
struct ICMPConnKeyHash {
  uint64_t seed = HashSeed();
  size_t operator()(const ICMPConnKey& k) const { return HashAddrPair(seed, k.srcIP, k.dstIP, k.id); }
};

// Recycles the nodes of one flow table, so that a table that has been this
// large before inserts without allocating. Nodes are cut from slabs that grow
// to 2 MiB (in huge pages where the kernel gives them): a full table's flows
// then sit in a few pages, and an eviction's sample of scattered flows does
// not miss the TLB for each one. Not thread-safe: the table's writer lock
// covers it.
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
  struct Slab {
    void* mem;
    size_t bytes;
  };
  FreeNode* head_ = nullptr;
  size_t block_ = 0;
  std::vector<Slab> slabs_;
  char* cursor_ = nullptr;
  char* end_ = nullptr;
};

// The common part of every tracked flow. Everything a packet changes is
// atomic: several packets of one flow update it at once under the table's
// reader lock.
struct BaseConnTrack {
  // First, beside the table's link and key: what an eviction's sample reads.
  std::atomic<int64_t> lastSeen{0};
  // TCP only: the connection state (a TCPState) and the tombstone (the flow
  // is finished and must not be used or reported again).
  std::atomic<uint32_t> state{0};
  std::atomic<bool> tombstone{false};
  FlowID flowId{};
  Direction direction = Direction::Egress;
  IPAddr sourceIP;
  IPAddr destIP;
  std::atomic<uint64_t> packetsTx{0};
  std::atomic<uint64_t> packetsRx{0};
  std::atomic<uint64_t> bytesTx{0};
  std::atomic<uint64_t> bytesRx{0};
  std::atomic<uint32_t> dnatOrigPort{0};

  // The first packet of a flow being made under the table's writer lock,
  // where no other packet can reach it: plain stores, no atomic additions.
  void Begin(Direction d, uint64_t size, int64_t now) {
    const bool out = d == Direction::Egress;
    lastSeen.store(now, std::memory_order_relaxed);
    packetsTx.store(out ? 1 : 0, std::memory_order_relaxed);
    bytesTx.store(out ? size : 0, std::memory_order_relaxed);
    packetsRx.store(out ? 0 : 1, std::memory_order_relaxed);
    bytesRx.store(out ? 0 : size, std::memory_order_relaxed);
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

// A flow event to send once the table lock is released. The record is only
// built when an event is due: clearing it for every packet cost as much as
// the table lookup.
struct PendingEvent {
  static_assert(std::is_trivially_destructible_v<FlowEvent>);
  PendingEvent() {}
  // A fresh record, marked to be sent.
  FlowEvent& Start() {
    new (&ev) FlowEvent();
    set = true;
    return ev;
  }

  bool set = false;
  union {
    FlowEvent ev;  // valid once set
  };
};

// Environment settings, reported through the filter's logger when invalid.
Duration DurationSetting(Logger* logger, const char* name, Duration def);
size_t CountSetting(Logger* logger, const char* name, size_t def);

}  // namespace sl::firewall::conntrack
