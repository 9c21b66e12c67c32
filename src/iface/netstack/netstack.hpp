// A userspace TCP/IP stack (lwIP) whose TUN end feeds our WireGuard device:
// in netstack mode only this process's own sockets reach the overlay.
// lwIP keeps one stack per process; each NetStack adds its own interface
// and removes it again on Close.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "core/context.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "wireguard/tun.hpp"

namespace sl::iface::netstack {

// A TCP connection of the stack. Read, Write and Close may be called from
// different threads.
class Conn {
 public:
  virtual ~Conn() = default;
  // Blocks until data, end of stream (0) or an error; a deadline of zero
  // means none.
  virtual Result<size_t> Read(std::span<uint8_t> buf, Duration timeout = Duration(0)) = 0;
  // Writes everything or fails.
  virtual Error Write(std::span<const uint8_t> buf) = 0;
  // Sends FIN; reads continue.
  virtual Error CloseWrite() = 0;
  // Idempotent.
  virtual void Close() = 0;
  virtual IPAddrPort LocalAddr() const = 0;
  virtual IPAddrPort RemoteAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<Conn>> Accept(const Context& ctx) = 0;
  virtual void Close() = 0;
  virtual IPAddrPort Addr() const = 0;
};

class UDPConn {
 public:
  virtual ~UDPConn() = default;
  // Waits for one datagram; its sender comes back in from.
  virtual Result<size_t> ReadFrom(std::span<uint8_t> buf, IPAddrPort& from, const Context& ctx) = 0;
  virtual Error WriteTo(std::span<const uint8_t> buf, const IPAddrPort& to) = 0;
  // For a dialled socket: the one remote it talks to.
  virtual Error Write(std::span<const uint8_t> buf) = 0;
  virtual void Close() = 0;
  virtual IPAddrPort LocalAddr() const = 0;
};

// The stack handle the embedded client and the agent use.
class Net {
 public:
  virtual ~Net() = default;
  // Cancelled by ctx (and bounded by its deadline).
  virtual Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, const IPAddrPort& remote) = 0;
  virtual Result<std::unique_ptr<Listener>> ListenTCP(const IPAddrPort& local) = 0;
  virtual Result<std::unique_ptr<UDPConn>> ListenUDP(const IPAddrPort& local) = 0;
  virtual Result<std::unique_ptr<UDPConn>> DialUDP(const IPAddrPort& remote) = 0;
};

class NetStackTun : public wg::TunDevice, public Net {
 public:
  // addresses: the IPv4 overlay address, then optionally the IPv6 one.
  static Result<std::shared_ptr<NetStackTun>> Create(const std::vector<IPAddr>& addresses, const IPAddr& dns, int mtu);
};

// The last usable address of a network: its broadcast address minus one.
Result<IPAddr> LastUsableIP(const Prefix& network);

// The TCP receive window the stack was built to offer, in bytes: beyond
// 64 KiB with the project's own lwIP build, 64 KiB at most with the packaged
// library the build falls back to.
size_t TCPWindowBytes();

}  // namespace sl::iface::netstack
