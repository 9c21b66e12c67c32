// An in-memory packet device: tests push packets "from the system" with
// Inject and read what the device delivered with NextDelivered.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "core/netip.hpp"
#include "wireguard/tun.hpp"

namespace sltest {

// Two queues share one mutex and one condition variable. Inject fills in_ for Read, and Write
// fills out_ for NextDelivered. Every state change calls notify_all because a blocked Read and a
// blocked NextDelivered wait on the same variable.
class FakeTun final : public sl::wg::TunDevice {
 public:
  // MTU() and BatchSize() only report these values back; Read takes as many packets as it is given
  // buffers, whatever batch_ says.
  explicit FakeTun(int mtu = 1420, size_t batch = 16) : mtu_(mtu), batch_(batch) {}

  void Inject(std::vector<uint8_t> pkt) {
    {
      std::lock_guard lk(mu_);
      in_.push_back(std::move(pkt));
    }
    // The notify comes after the lock is released, so a Read woken here can take the mutex at
    // once.
    cv_.notify_all();
  }

  // All at once: one read may take them together.
  void InjectAll(std::vector<std::vector<uint8_t>> pkts) {
    {
      std::lock_guard lk(mu_);
      for (auto& p : pkts) in_.push_back(std::move(p));
    }
    cv_.notify_all();
  }

  // The predicate is checked before any wait, so a packet already queued comes back at once. A
  // wait of zero milliseconds polls and returns nullopt on an empty queue.
  std::optional<std::vector<uint8_t>> NextDelivered(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, wait, [&] { return !out_.empty(); })) return std::nullopt;
    auto p = std::move(out_.front());
    out_.pop_front();
    return p;
  }

  // The next reads fail as a device that went away would.
  void FailReads(bool fail) {
    {
      std::lock_guard lk(mu_);
      failReads_ = fail;
    }
    cv_.notify_all();
  }

  // The most buffers one Read was offered.
  size_t LargestRead() {
    std::lock_guard lk(mu_);
    return largestRead_;
  }

  // The high-water mark is recorded before blocking, so it counts offers that end in an error too.
  // Closure wins over failure, and failure wins over queued packets. Three queued packets and two
  // buffers give n = 2, and the third waits for the next Read.
  sl::Result<size_t> Read(std::span<sl::wg::PacketBuf> bufs, std::span<size_t> sizes, size_t offset) override {
    std::unique_lock lk(mu_);
    largestRead_ = std::max(largestRead_, bufs.size());
    // There is no timeout here, so only Inject, FailReads or Close can wake a Read that finds
    // nothing queued.
    cv_.wait(lk, [&] { return !in_.empty() || closed_ || failReads_; });
    if (closed_) return sl::NewError("fake tun closed");
    if (failReads_) return sl::NewError("fake tun read failure");
    size_t n = 0;
    while (n < bufs.size() && !in_.empty()) {
      auto& p = in_.front();
      // The packet lands offset bytes into the buffer, but sizes[n] records only the packet
      // length.
      std::copy(p.begin(), p.end(), bufs[n].begin() + static_cast<long>(offset));
      sizes[n++] = p.size();
      in_.pop_front();
    }
    return n;
  }

  // Each buffer gives sizes[i] bytes starting at offset, so sizes needs at least bufs.size()
  // entries.
  sl::Error Write(std::span<const sl::wg::PacketBuf> bufs, std::span<const size_t> sizes, size_t offset) override {
    {
      std::lock_guard lk(mu_);
      for (size_t i = 0; i < bufs.size(); ++i) {
        out_.emplace_back(bufs[i].begin() + static_cast<long>(offset),
                          bufs[i].begin() + static_cast<long>(offset + sizes[i]));
      }
    }
    cv_.notify_all();
    return sl::Error();
  }

  size_t BatchSize() const override { return batch_; }
  std::string Name() const override { return "fake0"; }
  int MTU() const override { return mtu_; }
  // No call clears closed_, so once Close has run every later Read returns an error.
  sl::Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return sl::Error();
  }

 private:
  int mtu_;
  size_t batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_, out_;
  bool closed_ = false;
  bool failReads_ = false;
  // Only grows; it is never reset between reads.
  size_t largestRead_ = 0;
};

// A minimal IPv4 packet (the device reads only version, length and
// addresses).
inline std::vector<uint8_t> Ipv4Packet(const char* src, const char* dst, size_t payload, uint8_t fill = 0xab) {
  std::vector<uint8_t> p(20 + payload, fill);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>((20 + payload) >> 8);
  p[3] = static_cast<uint8_t>(20 + payload);
  p[8] = 64;
  p[9] = 17;
  auto s = *sl::IPAddr::Parse(src);
  auto d = *sl::IPAddr::Parse(dst);
  std::copy(s.Bytes().begin(), s.Bytes().end(), p.begin() + 12);
  std::copy(d.Bytes().begin(), d.Bytes().end(), p.begin() + 16);
  return p;
}

}  // namespace sltest
