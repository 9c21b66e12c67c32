// The activity manager: for every idle peer one listener that stands in for
// the peer's WireGuard endpoint and reports (and keeps) the first packet
// WireGuard sends towards it. In userspace-bind mode the endpoint is a fake
// loopback address whose datagrams the bind hands to the listener; with
// kernel WireGuard it is a UDP socket on 127.0.1.1.
//
// Listeners cost no thread of their own: the bind calls a listener's writer
// on WireGuard's send path, which only flags it, and one reactor thread per
// manager (started with the first listener) reads the UDP sockets, retires
// the listeners that saw traffic and reports them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/lazyconn/fake_ip.hpp"
#include "client/internal/lazyconn/lazyconn.hpp"

namespace sl::lazyconn::activity {

struct OnActivityEvent {
  std::string PeerConnID;
  std::vector<uint8_t> FirstPacket;  // empty: nothing captured
};

class Listener;

class Manager {
 public:
  // sink receives one event per listener that saw traffic; it must not
  // block (it runs on the reactor thread).
  using Sink = std::function<void(OnActivityEvent)>;
  Manager(std::shared_ptr<WGIface> iface, Sink sink);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Arms a listener for the peer and points its WireGuard endpoint at it.
  // A connection id that has one already succeeds with a warning.
  Error MonitorPeerActivity(const PeerConfig& peer);
  void RemovePeer(const log::Entry& log, const std::string& peerConnID);
  // Closes every listener; afterwards no event is sent. Idempotent.
  void Close();

  // For tests and diagnostics.
  size_t Listeners() const;
  // The WireGuard endpoint the peer's listener stands in for.
  std::optional<IPAddrPort> ListenerEndpoint(const std::string& peerConnID) const;

  struct Core;

 private:
  void EnsureReactorLocked();
  void Reactor();
  // Called on the reactor thread for a listener that saw traffic.
  void Retire(uint64_t id, const std::string& connID);

  std::shared_ptr<WGIface> iface_;
  Sink sink_;
  std::shared_ptr<Core> core_;
  FakeIPAllocator fakeIPs_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Listener>> peers_;  // by connection id
  bool closing_ = false;
  uint64_t nextID_ = 1;
  std::thread reactor_;
};

}  // namespace sl::lazyconn::activity
