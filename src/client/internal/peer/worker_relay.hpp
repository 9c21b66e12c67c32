// WorkerRelay: the relay transport of one connection. On every remote offer
// it opens (or keeps) a virtual connection to the peer through a relay
// server both sides agree on, and reports it to the connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/peer/conn_types.hpp"
#include "client/internal/peer/interfaces.hpp"
#include "core/log.hpp"

namespace sl::peer {

struct RelayConnInfo {
  std::shared_ptr<DatagramConn> relayedConn;
  std::string rosenpassPubKey;
  std::string rosenpassAddr;
  std::string relayServerAddress;  // the server the connection runs through
};

// How the worker reaches its connection. Both start work on a task of the
// connection's; they never run the connection's handlers on the caller.
struct RelayWorkerCallbacks {
  std::function<void(const RelayConnInfo&)> OnConnectionReady;
  // The argument names the connection that went, so a late notice about an
  // earlier connection cannot tear down a newer one.
  std::function<void(const DatagramConn*)> OnDisconnected;
};

class WorkerRelay {
 public:
  WorkerRelay(Context peerCtx, log::Entry log, bool isController, ConnConfig config,
              std::shared_ptr<RelayManager> relayManager, RelayWorkerCallbacks conn);
  ~WorkerRelay();

  void OnNewOffer(const OfferAnswer& remote);
  // Closes the kept connection, if any, and removes its close listener.
  void CloseConn();
  // The same, only when the kept connection is c.
  void CloseConnIf(const DatagramConn* c);
  // The remote announced a relay server in its last offer or answer and
  // relaying is possible locally.
  bool IsRelayConnectionSupportedWithPeer();
  bool IsController() const { return isController_; }

 private:
  struct Kept {
    std::shared_ptr<DatagramConn> conn;
    std::optional<uint64_t> listener;
  };
  void release(Kept k);

  Context peerCtx_;
  log::Entry log_;
  const bool isController_;
  ConnConfig config_;
  std::shared_ptr<RelayManager> relayManager_;
  RelayWorkerCallbacks conn_;
  std::mutex relayLock_;
  Kept relayed_;
  std::atomic<bool> relaySupportedOnRemotePeer_{false};
};

// SL_FORCE_RELAY, compared case-insensitively with "true".
bool IsForceRelayed();

// The home-relay override: SL_HOME_RELAY_SERVERS split at ",", entries
// trimmed, empty ones dropped. Empty when unset or nothing is left.
std::vector<std::string> OverrideRelayURLs();

}  // namespace sl::peer
