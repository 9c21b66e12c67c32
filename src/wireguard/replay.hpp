// Sliding-window replay protection for transport counters: a ring of 2048
// bits, so up to 1984 counters behind the newest one are still accepted once.
#pragma once

#include <array>
#include <cstdint>

namespace sl::wg {

class ReplayFilter {
 public:
  static constexpr uint64_t kBlockBits = 64;
  static constexpr uint64_t kRingBlocks = 32;  // 2048 bits
  static constexpr uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  void Reset() {
    last_ = 0;
    ring_.fill(0);
  }

  // True the first time a counter below limit is seen inside the window.
  bool ValidateCounter(uint64_t counter, uint64_t limit) {
    if (counter >= limit) return false;
    uint64_t indexBlock = counter / kBlockBits;
    if (counter > last_) {
      uint64_t current = last_ / kBlockBits;
      uint64_t diff = indexBlock - current;
      if (diff > kRingBlocks) diff = kRingBlocks;
      for (uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
      last_ = counter;
    } else if (last_ - counter > kWindowSize) {
      return false;
    }
    indexBlock %= kRingBlocks;
    const uint64_t bit = 1ULL << (counter % kBlockBits);
    const uint64_t old = ring_[indexBlock];
    ring_[indexBlock] = old | bit;
    return (old & bit) == 0;
  }

 private:
  uint64_t last_ = 0;
  std::array<uint64_t, kRingBlocks> ring_{};
};

}  // namespace sl::wg
