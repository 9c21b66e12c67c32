// Per-source token buckets for handshake initiations under load: a sender
// that proved its address with a cookie still gets only a few expensive
// handshakes per second, so one flooding host cannot starve the others.
#pragma once

#include <array>
#include <mutex>
#include <unordered_map>

#include "core/duration.hpp"
#include "core/netip.hpp"

namespace sl::wg {

class Ratelimiter {
 public:
  static constexpr int64_t kPacketsPerSecond = 20;
  static constexpr int64_t kPacketsBurstable = 5;

  // Whether a handshake from ip may be processed now. IPv6 senders are
  // limited per /64, which is what one host usually holds.
  bool Allow(const IPAddr& ip) { return AllowAt(ip, SteadyClock::now()); }
  bool AllowAt(const IPAddr& ip, SteadyTime now);
  size_t Entries() const;

 private:
  static constexpr int64_t kPacketCost = 1000000000 / kPacketsPerSecond;
  static constexpr int64_t kMaxTokens = kPacketCost * kPacketsBurstable;
  static constexpr size_t kMaxEntries = 1 << 16;

  struct Key {
    std::array<uint8_t, 8> b{};
    bool v6 = false;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t v = 0;
      for (uint8_t x : k.b) v = v * 1099511628211ULL + x;
      return static_cast<size_t>(v ^ k.v6);
    }
  };
  struct Entry {
    SteadyTime last;
    int64_t tokens = 0;
  };
  void CollectLocked(SteadyTime now);

  mutable std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> table_;
  SteadyTime lastCollect_{};
};

inline bool Ratelimiter::AllowAt(const IPAddr& ip, SteadyTime now) {
  Key k;
  IPAddr a = ip.Unmap();
  auto raw = a.Raw16();
  if (a.Is4()) {
    std::copy(raw.begin(), raw.begin() + 4, k.b.begin());
  } else {
    std::copy(raw.begin(), raw.begin() + 8, k.b.begin());
    k.v6 = true;
  }
  std::lock_guard lk(mu_);
  if (now - lastCollect_ >= std::chrono::seconds(1)) CollectLocked(now);
  auto it = table_.find(k);
  if (it == table_.end()) {
    if (table_.size() >= kMaxEntries) return false;  // spread over too many sources: refuse until collected
    table_.emplace(k, Entry{now, kMaxTokens - kPacketCost});
    return true;
  }
  Entry& e = it->second;
  e.tokens = std::min<int64_t>(kMaxTokens, e.tokens + std::chrono::duration_cast<Duration>(now - e.last).count());
  e.last = now;
  if (e.tokens < kPacketCost) return false;
  e.tokens -= kPacketCost;
  return true;
}

inline void Ratelimiter::CollectLocked(SteadyTime now) {
  lastCollect_ = now;
  for (auto it = table_.begin(); it != table_.end();) {
    it = now - it->second.last > std::chrono::seconds(1) ? table_.erase(it) : std::next(it);
  }
}

inline size_t Ratelimiter::Entries() const {
  std::lock_guard lk(mu_);
  return table_.size();
}

}  // namespace sl::wg
