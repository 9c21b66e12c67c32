// The SOCKS5 front door of netstack mode (RFC 1928, no authentication,
// CONNECT only): ordinary programs on the host reach the overlay through the
// agent's userspace stack, e.g. `curl --socks5-hostname 127.0.0.1:1080`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "iface/netstack/netstack.hpp"

namespace sl::iface::netstack {

inline constexpr uint16_t DefaultSocks5Port = 1080;

// From SL_SOCKS5_LISTENER_ADDRESS and SL_SOCKS5_LISTENER_PORT, falling back
// (with a warning) to 127.0.0.1 and 1080.
IPAddrPort Socks5ListenAddr();

class Socks5Proxy {
 public:
  // Dials host (a name or an address literal) and port for one client.
  using DialFunc = std::function<Result<std::unique_ptr<Conn>>(const Context&, const std::string& host, uint16_t port)>;

  struct Limits {
    size_t maxConns = 256;                              // more are closed at once
    Duration handshake = std::chrono::seconds(10);      // greeting and request
    Duration dial = std::chrono::seconds(30);
  };

  // Listens on addr and serves every client on its own thread. A failure to
  // listen is logged and leaves a proxy that serves nothing (the interface
  // works without it).
  static std::unique_ptr<Socks5Proxy> Start(const IPAddrPort& addr, DialFunc dial, Limits limits);
  static std::unique_ptr<Socks5Proxy> Start(const IPAddrPort& addr, DialFunc dial) {
    return Start(addr, std::move(dial), Limits{});
  }
  ~Socks5Proxy();
  Socks5Proxy(const Socks5Proxy&) = delete;
  Socks5Proxy& operator=(const Socks5Proxy&) = delete;

  bool Serving() const;
  // The bound address (its port when 0 was asked for).
  IPAddrPort Addr() const;
  // Stops accepting, ends every client's connection and waits for their
  // threads (bounded). Idempotent.
  Error Close();

  struct State;

 private:
  Socks5Proxy() = default;
  std::shared_ptr<State> st_;
};

}  // namespace sl::iface::netstack
