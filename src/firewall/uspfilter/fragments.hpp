// Verdicts for IP fragments: trailing fragments pass only after an allowed
// first fragment of the same datagram, and never when they would overwrite
// the transport header the filter inspected.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "core/duration.hpp"
#include "core/netip.hpp"
#include "firewall/uspfilter/conntrack/common.hpp"
#include "firewall/uspfilter/ticker.hpp"

namespace sl::firewall::uspfilter {

class Logger;

struct FragmentKey {
  IPAddr src;
  IPAddr dst;
  uint32_t id = 0;
  uint8_t proto = 0;
  friend bool operator==(const FragmentKey&, const FragmentKey&) = default;
};

enum class FragmentVerdict : uint8_t { Deny = 0, Allow = 1, Overlap = 2 };

class FragmentTracker {
 public:
  static constexpr Duration kTimeout = std::chrono::seconds(30);
  static constexpr Duration kCleanupInterval = std::chrono::seconds(10);
  static constexpr size_t kDefaultMaxEntries = 16384;

  // maxEntries 0: from SL_FRAGMENT_MAX_ENTRIES, else 16384.
  FragmentTracker(std::shared_ptr<Logger> logger, conntrack::Clock clock, size_t maxEntries = 0,
                  bool startCleanup = true);
  ~FragmentTracker();

  // Records an allowed first fragment; headerEndOctets is its transport
  // payload length in 8-octet units, rounded up.
  void Record(const FragmentKey& key, uint16_t headerEndOctets);
  void Remove(const FragmentKey& key);
  // Verdict for a trailing fragment at offset (8-octet units).
  FragmentVerdict Check(const FragmentKey& key, uint16_t offset);
  void Cleanup();
  void Close();
  size_t Len();
  size_t MaxEntries() const { return maxEntries_; }

 private:
  struct Entry {
    uint16_t headerEndOctets;
    int64_t recordedAt;
  };
  struct KeyHash {
    size_t operator()(const FragmentKey& k) const {
      uint64_t h = conntrack::HashAddr(conntrack::HashAddr(conntrack::HashSeed(), k.src), k.dst);
      return conntrack::HashMix(h, (uint64_t(k.id) << 8) | k.proto);
    }
  };
  int64_t Now() const { return clock_ ? clock_() : conntrack::MonotonicNanos(); }

  std::shared_ptr<Logger> logger_;
  conntrack::Clock clock_;
  size_t maxEntries_;
  std::mutex mu_;
  std::unordered_map<FragmentKey, Entry, KeyHash> entries_;
  bool atCapacity_ = false;
  Ticker cleanup_;
};

}  // namespace sl::firewall::uspfilter
