// The userspace WireGuard transport that shares its UDP port with ICE. It
// wraps the standard bind: every received datagram is classified by its
// first bytes; STUN goes to the ICE multiplexer and is reported to WireGuard
// with size 0, everything else goes to WireGuard. A relayed connection can
// stand in for a peer's UDP endpoint (a fake IP), and the activity recorder
// notes when each peer last sent transport data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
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

class ICEBind final : public wg::Bind {
 public:
  // Writes one datagram to a relayed connection.
  using RelayedConn = std::function<Error(std::span<const uint8_t>)>;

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
  void RemoveEndpoint(const IPAddr& fakeIP);
  // Hands one relayed datagram to WireGuard; returns once it is taken, the
  // bind closes, or ctx ends.
  Error ReceiveFromEndpoint(const Context& ctx, const IPAddrPort& from, std::span<const uint8_t> data);

 private:
  wg::ReceiveFunc Wrap(wg::ReceiveFunc inner);
  Result<size_t> ReceiveRelayed(std::span<wg::PacketBuf> bufs, std::span<size_t> sizes, std::span<wg::EndpointPtr> eps);

  std::unique_ptr<wg::Bind> inner_;
  std::vector<Prefix> overlay_;
  std::vector<IPAddr> hostIPs_;
  uint16_t mtu_;
  ActivityRecorder activity_;

  std::mutex endpointsMu_;
  std::map<IPAddr, RelayedConn> endpoints_;

  // One-slot hand-over of relayed datagrams, and the open/closed state.
  std::mutex recvMu_;
  std::condition_variable recvCv_;
  struct RecvMessage {
    IPAddrPort from;
    std::vector<uint8_t> data;
  };
  std::optional<RecvMessage> slot_;
  bool closed_ = true;
  uint64_t generation_ = 0;

  std::mutex muxMu_;
  std::shared_ptr<UdpMux> mux_;

  // Legacy routing: every destination the shared socket sends to is
  // reported once to the routing side's write hooks (which keep it outside
  // the tunnel), and the socket's closing to its close hooks.
  struct Tracker;
  std::shared_ptr<Tracker> tracker_;
};

}  // namespace sl::ice
