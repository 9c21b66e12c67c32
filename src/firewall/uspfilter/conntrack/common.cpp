/*
 * Provides the connection trackers' shared helpers: random flow ids, a coarse monotonic clock,
 * text forms of flow keys, seeded hashing, a block allocator, flow-event filling and environment
 * overrides. NodePool's first Allocate call fixes the block size for every later call; it then
 * reuses freed blocks before cutting new ones from growing slabs. The settings readers return the
 * given default, with a warning when a logger is passed, whenever a value is unset, unparsable or
 * not positive.
 */
#include "firewall/uspfilter/conntrack/common.hpp"

#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <new>

#include "core/env.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "firewall/uspfilter/log.hpp"

namespace sl::firewall {

namespace {

// Flow ids need to be unique, not secret: a per-thread generator seeded from
// the system's random source keeps a system call off every new flow.
class FlowIDSource {
 public:
  FlowIDSource() { RandomBytes(s_, sizeof(s_)); }
  uint64_t Next() {  // xoshiro256**
    uint64_t r = Rotl(s_[1] * 5, 7) * 9;
    uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return r;
  }

 private:
  static uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  uint64_t s_[4];
};

}  // namespace

FlowID NewFlowID() {
  // One generator per thread, seeded on that thread's first call, so concurrent callers share no
  // state.
  thread_local FlowIDSource src;
  FlowID id;
  uint64_t a = src.Next(), b = src.Next();
  std::memcpy(id.data(), &a, 8);
  std::memcpy(id.data() + 8, &b, 8);
  // Sets the version and variant bits of a random (version 4) UUID, which FlowIDString prints in
  // the 8-4-4-4-12 form.
  id[6] = static_cast<uint8_t>((id[6] & 0x0f) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3f) | 0x80);
  return id;
}

std::string FlowIDString(const FlowID& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0xf];
  }
  return out;
}

}  // namespace sl::firewall

namespace sl::firewall::conntrack {

// The kernel's tick-resolution monotonic clock (a few milliseconds): enough
// for idle timeouts of seconds and more, at a fraction of the precise
// clock's price on every tracked packet.
int64_t MonotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

std::string_view DirectionName(Direction d) { return d == Direction::Ingress ? "inbound" : "outbound"; }

namespace {
std::string AddrPort(const IPAddr& a, uint16_t port) {
  IPAddr u = a.Unmap();
  if (u.Is6()) return "[" + u.String() + "]:" + std::to_string(port);
  return u.String() + ":" + std::to_string(port);
}
}  // namespace

std::string ConnKey::String() const { return AddrPort(srcIP, srcPort) + " → " + AddrPort(dstIP, dstPort); }

std::string ICMPConnKey::String() const {
  return Sprintf("%s → %s (id %d)", srcIP.Unmap().String(), dstIP.Unmap().String(), id);
}

uint64_t HashMix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return h;
}

uint64_t HashAddr(uint64_t h, const IPAddr& a) {
  uint64_t w[2];
  std::memcpy(w, a.Raw16().data(), 16);
  // The bit length is folded into the first word, so two addresses with the same 16 raw bytes but
  // different lengths hash apart.
  return HashMix(HashMix(h, w[0] ^ static_cast<uint64_t>(a.BitLen())), w[1]);
}

uint64_t HashSeed() {
  // Drawn once per process on first use; C++ makes concurrent first calls wait for this
  // initializer.
  static const uint64_t seed = [] {
    uint64_t s;
    RandomBytes(&s, sizeof(s));
    return s;
  }();
  return seed;
}

namespace {
constexpr size_t kHugePage = 2u << 20;
constexpr size_t kFirstSlabNodes = 64;
}  // namespace

NodePool::~NodePool() {
  for (const Slab& s : slabs_) ::operator delete(s.mem, std::align_val_t{kHugePage});
}

void* NodePool::Allocate(size_t bytes) {
  // The first request fixes the block size, rounded up to 16: a 120-byte node gives 128-byte
  // blocks.
  if (block_ == 0) block_ = (bytes + 15) & ~size_t{15};
  // Larger requests bypass the pool, and Deallocate hands them back to plain delete.
  if (bytes > block_) return ::operator new(bytes);
  if (head_) {
    FreeNode* n = head_;
    head_ = n->next;
    return n;
  }
  if (cursor_ == nullptr || static_cast<size_t>(end_ - cursor_) < block_) {
    // Slabs start at 64 blocks and double up to 2 MiB: with 128-byte blocks, 8 KiB, then 16 KiB,
    // and so on until every later slab is 2 MiB. A slab tail shorter than one block is left
    // unused.
    const size_t size = slabs_.empty() ? kFirstSlabNodes * block_ : std::min(slabs_.back().bytes * 2, kHugePage);
    // Aligned to 2 MiB so a full-size slab can be backed by huge pages; the destructor frees it
    // with the matching aligned delete.
    void* mem = ::operator new(size, std::align_val_t{kHugePage});
    if (size >= kHugePage) madvise(mem, size, MADV_HUGEPAGE);  // a hint; refusal is fine
    slabs_.push_back({mem, size});
    cursor_ = static_cast<char*>(mem);
    end_ = cursor_ + size;
  }
  void* p = cursor_;
  cursor_ += block_;
  return p;
}

void NodePool::Deallocate(void* p, size_t bytes) {
  if (bytes > block_) {
    ::operator delete(p);
    return;
  }
  // The freed block itself holds the free-list link, so Allocate reuses the most recently freed
  // block first.
  auto* n = static_cast<FreeNode*>(p);
  n->next = head_;
  head_ = n;
}

void BaseConnTrack::FillEvent(FlowEvent& ev) const {
  ev.flowId = flowId;
  ev.direction = direction;
  ev.sourceIP = sourceIP;
  ev.destIP = destIP;
  // Each counter is loaded separately, so while packets update them the four values are not one
  // consistent snapshot.
  ev.rxPackets = packetsRx.load(std::memory_order_relaxed);
  ev.txPackets = packetsTx.load(std::memory_order_relaxed);
  ev.rxBytes = bytesRx.load(std::memory_order_relaxed);
  ev.txBytes = bytesTx.load(std::memory_order_relaxed);
}

Duration DurationSetting(Logger* logger, const char* name, Duration def) {
  auto v = env::LookupNonEmpty(name);
  if (!v) return def;
  auto d = ParseDuration(*v);
  if (!d) {
    if (logger) logger->Warnf("invalid %s=%q: %v, using default", name, *v, d.error());
    return def;
  }
  if (d->count() <= 0) {
    if (logger) logger->Warnf("invalid %s=%q: must be positive, using default", name, *v);
    return def;
  }
  return *d;
}

size_t CountSetting(Logger* logger, const char* name, size_t def) {
  auto v = env::LookupNonEmpty(name);
  if (!v) return def;
  long long n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  // The whole value must be a decimal number: "10k" and out-of-range values fail here, while "-5"
  // parses and is refused below.
  if (ec != std::errc() || p != v->data() + v->size()) {
    if (logger) {
      logger->Warnf("invalid %s=%q: %v, using default", name, *v,
                    Errorf("strconv.Atoi: parsing %q: invalid syntax", *v));
    }
    return def;
  }
  if (n <= 0) {
    if (logger) logger->Warnf("invalid %s=%q: must be positive, using default", name, *v);
    return def;
  }
  return static_cast<size_t>(n);
}

}  // namespace sl::firewall::conntrack
