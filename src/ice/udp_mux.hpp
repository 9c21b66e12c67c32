// A UDP socket shared by ICE and another protocol (WireGuard). Datagrams are
// classified by their first bytes: WireGuard messages and anything that is
// not STUN go to the other handler; STUN messages go to the ICE connection
// registered for the USERNAME's local fragment and to every connection that
// has written to the sender. STUN from the overlay network is dropped and
// writes towards it are refused, so ICE never runs through the tunnel.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/duration.hpp"
#include "ice/stun.hpp"
#include "ice/transport.hpp"

namespace sl::ice {

enum class DatagramKind { WireGuard, STUN, Other };
// WireGuard: at least 32 bytes and a little-endian type 1..4 first; STUN:
// otherwise at least 20 bytes with the magic cookie at bytes 4..7.
DatagramKind Classify(std::span<const uint8_t> b);

// Addresses of the interfaces that are up and admitted by allow (all when
// it is empty): IPv4 ones, and IPv6 ones unless ipv4Only that are usable
// for ICE (not link-local, not site-local fec0::/10, not IPv4-compatible).
// Loopback interfaces and addresses only with includeLoopback.
std::vector<IPAddr> InterfaceAddrs(const std::function<bool(const std::string& ifname)>& allow, bool ipv4Only,
                                   bool includeLoopback);

class UdpMux : public PacketMux, public std::enable_shared_from_this<UdpMux> {
 public:
  using WriteFn = std::function<Error(std::span<const uint8_t>, const IPAddrPort&)>;
  struct Options {
    // Overlay networks (IPv4 and optional IPv6) that ICE must never use.
    std::vector<Prefix> overlay;
    // Host addresses to offer when the socket is bound to an unspecified
    // address; ignored otherwise. When empty, the interfaces' addresses
    // (InterfaceAddrs with interfaceFilter) are offered, looked up afresh
    // each time.
    std::vector<IPAddr> hostIPs;
    std::function<bool(const std::string& ifname)> interfaceFilter;
    // Datagrams that are not STUN (WireGuard's). When absent they go to the
    // ICE connections that wrote to their sender.
    PacketHandler onOther;
    Duration xorMappedTTL = std::chrono::seconds(25);
  };

  // Opens its own socket on bind and reads it on a thread of its own.
  static Result<std::shared_ptr<UdpMux>> Listen(const IPAddrPort& bind, Options opts);
  // Over a socket someone else reads: that reader passes every datagram to
  // HandleDatagram (or only the STUN ones to HandleSTUN); write sends.
  static std::shared_ptr<UdpMux> Over(WriteFn write, const IPAddrPort& local, Options opts);

  ~UdpMux() override;

  std::vector<IPAddrPort> ListenAddrs() override;
  Result<std::shared_ptr<MuxConn>> Register(const std::string& ufrag, PacketHandler onPacket) override;

  IPAddrPort LocalAddr() const { return local_; }
  void HandleDatagram(std::span<const uint8_t> data, const IPAddrPort& from);
  Error HandleSTUN(std::span<const uint8_t> data, const IPAddrPort& from);
  // Server-reflexive discovery through the shared socket, answered from a
  // cache for xorMappedTTL after the first request to that server.
  Result<IPAddrPort> GetXORMappedAddr(const IPAddrPort& server, Duration wait);
  // Guarded write through the shared socket.
  Error WriteTo(std::span<const uint8_t> data, const IPAddrPort& to);
  void Close();
  bool IsClosed() const { return closed_.load(); }

  // Counters for tests and status.
  uint64_t DroppedOverlay() const { return droppedOverlay_.load(); }
  size_t ConnCount();

 private:
  class Conn;
  struct XorMapped {
    stun::TransactionID tid{};  // of the request in flight
    std::optional<IPAddrPort> addr;
    SteadyTime expires;
    bool done = false;
  };
  UdpMux(Options opts) : opts_(std::move(opts)) {}
  // The overlay network containing ip, if any.
  const Prefix* InOverlay(const IPAddr& ip) const;
  void ReadLoop();
  void Unregister(Conn* c);
  void AddAddress(const std::shared_ptr<Conn>& c, const IPAddrPort& to);

  Options opts_;
  WriteFn write_;
  IPAddrPort local_;
  int fd_ = -1;
  std::thread reader_;
  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> droppedOverlay_{0};

  std::mutex mu_;
  std::map<std::string, std::weak_ptr<Conn>> byUfrag_;
  std::map<IPAddrPort, std::vector<std::weak_ptr<Conn>>> byAddr_;
  std::map<IPAddrPort, XorMapped> xorMapped_;
  std::condition_variable xorCv_;
};

}  // namespace sl::ice
