// A packet capture on the userspace WireGuard device: the packets that
// cross the packet device (outbound before WireGuard seals them, inbound
// once it has opened them), optionally narrowed by a pcap filter
// expression, written as a pcap stream and/or as one text line per packet.
//
// The packet path only filters, copies and queues (a full queue drops and
// counts the packet); a thread of the capture's own calls the writers, so a
// slow writer never holds up traffic.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/queue.hpp"
#include "core/result.hpp"
#include "firewall/packet_filter.hpp"

namespace sl::internal {

struct CaptureOptions {
  // Receives a pcap stream (raw IP link type): the file header at the
  // start, then one record per packet.
  std::function<Error(std::span<const uint8_t>)> Output;
  // Receives one line per packet (each ending in "\n").
  std::function<Error(std::string_view)> TextOutput;
  // A pcap filter expression ("tcp port 80", "icmp or udp"); empty: every
  // packet.
  std::string Filter;
  // Text: the IP header's fields and TCP sequence numbers too.
  bool Verbose = false;
  // Text: the transport payload as printable characters after each line.
  bool ASCII = false;
};

struct CaptureStats {
  uint64_t Packets = 0;  // captured (passed the filter and queued)
  uint64_t Bytes = 0;    // their sizes
  uint64_t Dropped = 0;  // passed the filter, but the queue was full
};

class PacketCapture final : public firewall::PacketCapture, public std::enable_shared_from_this<PacketCapture> {
 public:
  // Checks the options and compiles the filter; nothing is written yet.
  static Result<std::shared_ptr<PacketCapture>> New(CaptureOptions opts);
  // Starts the writer, which writes the pcap header first. Packets offered
  // before are kept for it. Once only.
  void Begin();
  ~PacketCapture() override;

  // From the packet path; never blocks on the writers.
  void Offer(std::span<const uint8_t> packet, bool outbound) override;

  // Writes what is queued, then ends; waits for that up to 5 s.
  // Idempotent; safe from the writers.
  void Stop();
  bool Stopped() const { return stopping_.load(); }
  CaptureStats Stats() const;
  // Done once the capture has ended (Stop, or a writer that failed).
  const Context& Done() const { return done_.first; }
  // Why the capture ended early: the writer's error; nil otherwise.
  Error Err() const;

  // One packet as its text line(s); for tests of the format.
  static std::string Describe(std::span<const uint8_t> packet, bool outbound, Time ts, bool verbose, bool ascii);

 private:
  struct Record {
    Time ts;
    bool outbound = false;
    std::vector<uint8_t> data;
  };
  struct Filter;

  explicit PacketCapture(CaptureOptions opts);
  void Run();
  void Fail(const Error& err);
  Error Write(const Record& r);

  CaptureOptions opts_;
  std::unique_ptr<Filter> filter_;
  BoundedQueue<Record> queue_;
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> packets_{0}, bytes_{0};
  std::pair<Context, CancelFunc> done_ = WithCancel(Background());
  mutable std::mutex mu_;
  Error err_;
  bool begun_ = false;
  std::thread writer_;
  std::once_flag stopOnce_;
};

}  // namespace sl::internal
