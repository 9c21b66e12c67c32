// The userspace WireGuard transport that shares its UDP port with ICE. It
// wraps the standard bind: every received datagram is classified by its
// first bytes; STUN goes to the ICE multiplexer and is reported to WireGuard
// with size 0, everything else goes to WireGuard. A relayed connection can
// stand in for a peer's UDP endpoint (a fake IP), and the activity recorder
// notes when each peer last sent transport data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/context.hpp"
#include "ice/udp_mux.hpp"
#include "wireguard/bind.hpp"

namespace sl::ice {

class ActivityRecorder {
 public:
  using Clock = std::function<int64_t()>;  // monotonic nanoseconds
  explicit ActivityRecorder(Clock now = {});

  void UpsertAddress(const std::string& peerKey, const IPAddrPort& addr);
  void Remove(const std::string& peerKey);
  std::map<std::string, int64_t> GetLastActivities() const;
  // Called by the receive paths for transport data from addr.
  void Record(const IPAddrPort& addr);

  static constexpr int64_t kSaveFrequencyNanos = 5'000'000'000;

 private:
  struct PeerRecord {
    IPAddrPort address;
    std::atomic<int64_t> lastActivity{0};
  };
  Clock now_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<PeerRecord>> peers_;
  std::map<IPAddrPort, std::shared_ptr<PeerRecord>> addrToPeer_;
};

// The last WireGuard handshake initiation from each source, kept a short
// while. One that arrives before WireGuard knows its sender (the other side
// configured its peer first) is lost to WireGuard, and the sender tries again
// only after five seconds; the connection that then configures the peer asks
// for it once more. At most kMaxSources sources; the oldest goes first.
class RecentInitiations {
 public:
  using Clock = std::function<int64_t()>;  // monotonic nanoseconds
  explicit RecentInitiations(Clock now = {});

  static constexpr size_t kMaxSources = 256;
  // WireGuard's own retry interval: an older initiation has been sent again.
  static constexpr int64_t kMaxAgeNanos = 5'000'000'000;
  static constexpr size_t kInitiationSize = 148;

  static bool IsInitiation(std::span<const uint8_t> d);
  // Keeps d (an initiation) as from's latest.
  void Keep(const IPAddrPort& from, std::span<const uint8_t> d);
  // from's initiation if it is fresh; it is forgotten either way.
  std::optional<std::vector<uint8_t>> Take(const IPAddrPort& from);
  size_t Size() const;

 private:
  struct Entry {
    IPAddrPort from;
    int64_t at;
    std::vector<uint8_t> data;
  };
  void expireLocked(int64_t now);

  Clock now_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // oldest first
  std::map<IPAddrPort, std::list<Entry>::iterator> index_;
};

class ICEBind final : public wg::Bind {
 public:
  // Writes one datagram to a relayed connection.
  using RelayedConn = std::function<Error(std::span<const uint8_t>)>;
  // Hands a batch of datagrams (one WireGuard send) to a relayed connection.
  // It runs on WireGuard's send path: it must queue, never wait for the
  // network.
  using RelayedBatch = std::function<Error(std::span<const std::span<const uint8_t>>)>;

  // overlay: the overlay networks (v4, optional v6); hostIPs: the addresses
  // ICE may offer as host candidates on this port.
  ICEBind(std::unique_ptr<wg::Bind> inner, std::vector<Prefix> overlay, std::vector<IPAddr> hostIPs, uint16_t mtu);
  ~ICEBind() override;

  Result<Opened> Open(uint16_t port) override;
  Error Close() override;
  Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Error Send(std::span<const std::span<const uint8_t>> bufs, const wg::EndpointPtr& ep) override;
  Result<wg::EndpointPtr> ParseEndpoint(const std::string& s) override { return inner_->ParseEndpoint(s); }
  size_t BatchSize() const override { return 128; }

  // "ICEBind has not been initialized yet" before the first Open.
  Result<std::shared_ptr<UdpMux>> GetICEMux();
  ActivityRecorder& GetActivityRecorder() { return activity_; }
  uint16_t MTU() const { return mtu_; }

  void SetEndpoint(const IPAddr& fakeIP, RelayedConn conn);
  void SetEndpointBatch(const IPAddr& fakeIP, RelayedBatch conn);
  void RemoveEndpoint(const IPAddr& fakeIP);
  // Relayed datagrams waiting for WireGuard, all relayed connections together.
  static constexpr size_t kRelayedQueue = 1024;
  // Hands one relayed datagram to WireGuard: queues it, in order, and waits
  // only while the queue is full (until there is room, the bind closes, or
  // ctx ends).
  Error ReceiveFromEndpoint(const Context& ctx, const IPAddrPort& from, std::span<const uint8_t> data);
  // The same without waiting: a full queue drops the datagram (an error).
  Error TryReceiveFromEndpoint(const IPAddrPort& from, std::span<const uint8_t> data);
  // Hands WireGuard once more the handshake initiation that last came from
  // `from` on the bind's sockets, if it came within the last five seconds;
  // called once WireGuard knows the peer at that address. WireGuard ignores
  // an initiation it has already answered. True when one was handed over.
  bool RedeliverInitiation(const Context& ctx, const IPAddrPort& from);
  RecentInitiations& GetRecentInitiations() { return initiations_; }

 private:
  wg::ReceiveFunc Wrap(wg::ReceiveFunc inner);
  Result<size_t> ReceiveRelayed(std::span<wg::PacketBuf> bufs, std::span<size_t> sizes, std::span<wg::EndpointPtr> eps);

  std::unique_ptr<wg::Bind> inner_;
  std::vector<Prefix> overlay_;
  std::vector<IPAddr> hostIPs_;
  uint16_t mtu_;
  ActivityRecorder activity_;
  RecentInitiations initiations_;

  std::mutex endpointsMu_;
  std::map<IPAddr, std::shared_ptr<const RelayedBatch>> endpoints_;

  // The hand-over of relayed datagrams (WireGuard's relayed receiver takes
  // a batch per wake-up), and the open/closed state.
  std::mutex recvMu_;
  std::condition_variable recvCv_;      // the receiver waits for datagrams
  std::condition_variable recvRoomCv_;  // senders wait for room
  struct RecvMessage {
    IPAddrPort from;
    std::vector<uint8_t> data;
  };
  std::deque<RecvMessage> relayed_;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of taken datagrams, reused
  bool closed_ = true;
  uint64_t generation_ = 0;
  // The relayed receiver's endpoints by source.
  std::mutex epsMu_;
  std::map<IPAddrPort, wg::EndpointPtr> relayedEps_;

  std::mutex muxMu_;
  std::shared_ptr<UdpMux> mux_;

  // Legacy routing: every destination the shared socket sends to is
  // reported once to the routing side's write hooks (which keep it outside
  // the tunnel), and the socket's closing to its close hooks.
  struct Tracker;
  std::shared_ptr<Tracker> tracker_;
};

}  // namespace sl::ice
