// The reader/writer lock of the packet path (flow tables, rule set). A reader
// costs two atomic operations, inline; the system's lock added two calls and
// their checks to every packet. A writer announces itself, so that no new
// reader enters, and waits for the readers inside (their sections are a
// table lookup) to leave; readers and writers that meet a writer sleep until
// it is done. Works with std::shared_lock and std::unique_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace sl::firewall::uspfilter {

class RWLock {
 public:
  RWLock() = default;
  RWLock(const RWLock&) = delete;
  RWLock& operator=(const RWLock&) = delete;

  void lock_shared() {
    if (state_.fetch_add(1, std::memory_order_acquire) & kWriter) [[unlikely]] waitAsReader();
  }
  void unlock_shared() { state_.fetch_sub(1, std::memory_order_release); }

  void lock() {
    uint32_t s = state_.load(std::memory_order_relaxed);
    for (;;) {
      if (s & kWriter) {
        state_.wait(s, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
        continue;
      }
      if (state_.compare_exchange_weak(s, s | kWriter, std::memory_order_acquire, std::memory_order_relaxed)) break;
    }
    for (int spins = 0; (state_.load(std::memory_order_acquire) & ~kWriter) != 0; ++spins) {
      if (spins >= 64) std::this_thread::yield();
    }
  }
  void unlock() {
    state_.fetch_and(~kWriter, std::memory_order_release);
    state_.notify_all();
  }

 private:
  static constexpr uint32_t kWriter = 1u << 31;  // the low bits count readers

  // A reader that met a writer steps back (the writer waits for the count to
  // drain) and sleeps until the writer is gone.
  void waitAsReader() {
    for (;;) {
      uint32_t s = state_.fetch_sub(1, std::memory_order_relaxed) - 1;
      while (s & kWriter) {
        state_.wait(s, std::memory_order_relaxed);
        s = state_.load(std::memory_order_relaxed);
      }
      if (!(state_.fetch_add(1, std::memory_order_acquire) & kWriter)) return;
    }
  }

  std::atomic<uint32_t> state_{0};
};

}  // namespace sl::firewall::uspfilter
