// A coturn server on 127.0.0.1 for one test: a temporary configuration with
// long-term credentials, no TLS/DTLS, no CLI, loopback peers allowed. It runs
// in the test's own process group and is killed when the object goes.
#pragma once

#include <string>

#include "core/netip.hpp"
#include "support/tempdir.hpp"

namespace sltest {

class Coturn {
 public:
  struct Options {
    std::string user = "alice";
    std::string password = "s3cret-turn-pass";
    std::string realm = "mesh.test";
    int staleNonceSeconds = 0;  // 0: coturn's default
    // Listening and relay address; anything but loopback only inside a
    // namespace of the test's own.
    sl::IPAddr ip = sl::IPAddr::V4(127, 0, 0, 1);
  };
  Coturn() : Coturn(Options{}) {}
  explicit Coturn(Options o);
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  // Empty when the server answers STUN; otherwise why not.
  const std::string& error() const { return error_; }
  sl::IPAddrPort addr() const { return sl::IPAddrPort(opts_.ip, port_); }
  const Options& options() const { return opts_; }
  std::string Log() const;
  // Stops the server's process (it reads nothing, its sockets stay open)
  // and lets it go on again.
  void Freeze();
  void Thaw();

 private:
  Options opts_;
  TempDir dir_;
  int pid_ = -1;
  uint16_t port_ = 0;
  std::string error_;
};

// A UDP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeUdpPort();

}  // namespace sltest
