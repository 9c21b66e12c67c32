// How queries reach the server: real UDP and TCP sockets (kernel
// interface), or in memory through the packet filter's hooks (userspace
// WireGuard), where the answers are written back to the host as packets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"
#include "dns/handler.hpp"

namespace sl::dns {

class Runtime;

// Hands one query to the server's handler chain.
using DispatchFn = std::function<void(ResponseWriterPtr w, const Message& r)>;

// Bounds the queries being answered at once (each may hold an upstream
// exchange, its socket and buffer, for seconds): beyond max a query gets
// SERVFAIL at once.
DispatchFn LimitInflight(DispatchFn inner, size_t max);
inline constexpr size_t kMaxQueriesInFlight = 512;

class Service {
 public:
  virtual ~Service() = default;
  // Starts serving; a second call while running does nothing.
  virtual Error Listen() = 0;
  // Stops serving; idempotent.
  virtual void Stop() = 0;
  virtual bool Running() const = 0;
  virtual IPAddr RuntimeIP() const = 0;
  virtual uint16_t RuntimePort() const = 0;
};

// ---- what the in-memory service needs from the interface

// Called with an outbound packet to the hooked address; true consumes it.
using PacketHookFn = std::function<bool(std::span<const uint8_t> packet)>;

// The packet filter's hook registry; a null hook removes the hook.
class PacketHooks {
 public:
  virtual ~PacketHooks() = default;
  virtual void SetUDPPacketHook(const IPAddr& ip, uint16_t port, PacketHookFn hook) = 0;
  virtual void SetTCPPacketHook(const IPAddr& ip, uint16_t port, PacketHookFn hook) = 0;
};

// One accepted connection of an in-process TCP/IP stack.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // onData gets the bytes in order; onClose runs once when the peer or the
  // stack ends the connection.
  virtual void Start(std::function<void(std::span<const uint8_t>)> onData, std::function<void()> onClose) = 0;
  virtual Error Write(std::span<const uint8_t> data) = 0;
  virtual void Close() = 0;
  virtual IPAddrPort RemoteAddr() const = 0;
};

// An in-process TCP/IP stack fed with the packets the TCP hook takes; it
// writes its own packets back to the host.
class PacketTCPStack {
 public:
  virtual ~PacketTCPStack() = default;
  virtual Error Listen(const IPAddrPort& addr, int mtu, std::function<void(std::shared_ptr<StreamConn>)> onAccept) = 0;
  virtual void DeliverPacket(std::span<const uint8_t> packet) = 0;
  virtual void Close() = 0;
};

// The WireGuard interface as the DNS server sees it.
class WGIface {
 public:
  virtual ~WGIface() = default;
  virtual std::string Name() const = 0;
  virtual IPAddr Address() const = 0;
  virtual Prefix Network() const = 0;
  // WireGuard runs in this process (userspace or netstack mode).
  virtual bool IsUserspaceBind() const = 0;
  virtual int MTU() const { return 1280; }
  // The packet filter's hooks; null while the interface has no filter.
  virtual std::shared_ptr<PacketHooks> GetFilter() const = 0;
  // Writes a packet towards the local host (as if it came from the mesh).
  virtual Error InjectToHost(std::span<const uint8_t> packet) = 0;
  // An in-process TCP stack for DNS over TCP; null without a filtered
  // device.
  virtual std::shared_ptr<PacketTCPStack> NewTCPStack() { return nullptr; }
};

// ---- listener

// Loads a forwarder from port 53 of ip to the given port (eBPF in the
// product); null when the platform has none.
class PortForwarder {
 public:
  virtual ~PortForwarder() = default;
  virtual Error Load(const IPAddr& ip, uint16_t toPort) = 0;
  virtual Error Free() = 0;
};

struct ListenerOptions {
  // Set: listen exactly here.
  std::optional<IPAddrPort> customAddr;
  // The interface's overlay address (first candidate) when there is one.
  IPAddr overlayIP;
  // Other candidates, in order.
  std::vector<IPAddr> candidates{IPAddr::V4(127, 0, 0, 1), IPAddr::V4(127, 0, 0, 153)};
  uint16_t port = 53;
  uint16_t altPort = 5053;
  std::shared_ptr<PortForwarder> forwarder;
  // Adds and removes the output DNAT of TCP port 53 to the real port.
  std::function<Error(const IPAddr& ip, uint16_t from, uint16_t to)> addDNAT;
  std::function<Error(const IPAddr& ip, uint16_t from, uint16_t to)> removeDNAT;
};

std::shared_ptr<Service> NewListenerService(Runtime& rt, DispatchFn dispatch, ListenerOptions opts);

// The last usable IPv4 address of the network (the server's in-memory
// address).
IPAddr LastUsableIP(const Prefix& network);

std::shared_ptr<Service> NewMemoryService(Runtime& rt, DispatchFn dispatch, std::shared_ptr<WGIface> iface);

// Builds the reply datagram to an IPv4 or IPv6 UDP packet: addresses and
// ports swapped, checksums filled.
Result<std::vector<uint8_t>> BuildUDPReply(std::span<const uint8_t> request, std::span<const uint8_t> payload);
// The UDP payload of an IPv4/IPv6 packet, with its source and destination.
struct UDPPacket {
  IPAddrPort src, dst;
  std::span<const uint8_t> payload;
};
Result<UDPPacket> ParseUDPPacket(std::span<const uint8_t> packet);

// Splits a DNS-over-TCP byte stream into messages (two-byte length prefix).
class TCPFramer {
 public:
  // Appends bytes; returns whole messages now complete.
  std::vector<std::vector<uint8_t>> Feed(std::span<const uint8_t> data);

 private:
  std::vector<uint8_t> buf_;
};

}  // namespace sl::dns
