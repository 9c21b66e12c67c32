// Kernel-mode sharing of the WireGuard port: the kernel's WireGuard link owns
// the UDP port, so ICE reads a copy of the STUN messages arriving there
// through raw sockets whose kernel filter passes only datagrams to that port
// carrying the STUN magic cookie, and sends UDP datagrams with that port as
// their source port.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include <linux/filter.h>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::ice {

extern const Error ErrSharedSockStopped;  // "shared socket stopped"
extern const Error ErrNotSharedPort;

// What a raw socket delivered (IPv4: from the IP header on; IPv6: from the
// UDP header on) down to the UDP payload and source port. Fragments, bad
// lengths and datagrams to a port other than `port` are refused.
Result<std::span<const uint8_t>> DecodeRawUDP(std::span<const uint8_t> d, bool v6, uint16_t port,
                                              uint16_t& srcPort);

// The classic BPF programs for the IPv4 raw socket (which sees the IP header,
// options included, first) and the IPv6 one (which starts at the UDP header).
struct IncomingSTUNFilter {
  std::pair<std::vector<sock_filter>, std::vector<sock_filter>> Programs(uint16_t port) const;
};

class SharedSocket {
 public:
  // mark: SO_MARK for the raw sockets, 0 for none.
  static Result<std::unique_ptr<SharedSocket>> Listen(uint16_t port, const IncomingSTUNFilter& filter, uint16_t mtu,
                                                      uint32_t mark = 0);
  ~SharedSocket();
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;

  // Blocks for the next STUN datagram: its payload (cut to buf) and source.
  Result<size_t> ReadFrom(std::span<uint8_t> buf, IPAddrPort& from);
  Error WriteTo(std::span<const uint8_t> data, const IPAddrPort& to);
  IPAddrPort LocalAddr() const;
  bool HasIPv6() const { return fd6_ >= 0; }
  // Queued checks discarded because the reader fell behind.
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }
  Error Close();

 private:
  struct Packet {
    std::vector<uint8_t> data;
    IPAddr src;
    bool v6 = false;
  };
  SharedSocket() = default;
  void ReadLoop(int fd, bool v6);
  Result<IPAddr> SourceFor(const IPAddr& dst) const;

  uint16_t port_ = 0;
  uint16_t mtu_ = 0;
  uint32_t mark_ = 0;
  int fd4_ = -1, fd6_ = -1;
  int wake_ = -1;
  std::atomic<bool> closed_{false};
  std::vector<std::thread> readers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Packet> queue_;  // small: when full the oldest is dropped
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace sl::ice
