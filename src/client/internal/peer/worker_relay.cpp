/*
 * Opens the relay path for one peer connection when a remote offer arrives, keeping at most one
 * relayed connection together with its close listener. OnNewOffer picks the server, opens the
 * connection through the relay manager, registers a listener that reports the connection by its
 * address, swaps the new pair in under the lock and releases the old pair outside it. CloseConn
 * and CloseConnIf take the kept pair out the same way; the free functions read relay overrides
 * from the environment.
 */
#include "client/internal/peer/worker_relay.hpp"

#include <algorithm>
#include <cctype>

#include "core/env.hpp"

namespace sl::peer {

const Error ErrRelayConnAlreadyExists = NewError("connection already exists");

WorkerRelay::WorkerRelay(Context peerCtx, log::Entry log, bool isController, ConnConfig config,
                         std::shared_ptr<RelayManager> relayManager, RelayWorkerCallbacks conn)
    : peerCtx_(std::move(peerCtx)),
      log_(std::move(log)),
      isController_(isController),
      config_(std::move(config)),
      relayManager_(std::move(relayManager)),
      conn_(std::move(conn)) {}

WorkerRelay::~WorkerRelay() { CloseConn(); }

bool WorkerRelay::IsRelayConnectionSupportedWithPeer() {
  return relaySupportedOnRemotePeer_.load() && relayManager_ && relayManager_->HasRelayAddress();
}

void WorkerRelay::OnNewOffer(const OfferAnswer& remote) {
  // Any missing piece marks the remote as unsupported, which IsRelayConnectionSupportedWithPeer
  // then reports.
  if (!relayManager_ || !relayManager_->HasRelayAddress() || remote.RelaySrvAddress.empty()) {
    log_.Infof("Relay is not supported by remote peer");
    relaySupportedOnRemotePeer_.store(false);
    return;
  }
  relaySupportedOnRemotePeer_.store(true);

  auto home = relayManager_->RelayInstanceAddress();
  if (!home) {
    log_.Errorf("failed to handle new offer: %s", home.error());
    return;
  }
  // Both sides end up on the controller's home server.
  const std::string srv = isController_ ? home->Address : remote.RelaySrvAddress;
  std::optional<IPAddr> hint;
  // The IP hint applies only when dialing the remote's own server, since that IP came with the
  // offer.
  if (srv == remote.RelaySrvAddress) hint = remote.RelaySrvIP;

  auto opened = relayManager_->OpenConn(peerCtx_, srv, config_.Key, hint);
  if (!opened) {
    // An existing connection to this peer stays as it is, and the kept pair is not replaced.
    if (Is(opened.error(), ErrRelayConnAlreadyExists)) {
      log_.Debugf("handled offer by reusing existing relay connection");
      return;
    }
    log_.Errorf("failed to open connection via Relay: %s", opened.error());
    return;
  }
  std::shared_ptr<DatagramConn> c = *opened;
  // The peer context may have ended while opening, so the new connection is closed instead of
  // kept.
  if (peerCtx_.Done()) {
    if (auto err = c->Close()) log_.Warnf("failed to close relay connection: %v", err);
    return;
  }

  auto onClosed = conn_.OnDisconnected;
  // The listener keeps only the raw address, so it never holds the connection alive and lets the
  // receiver tell this connection from a newer one.
  const DatagramConn* raw = c.get();
  auto listener = relayManager_->AddCloseListener(srv, [onClosed, raw] {
    if (onClosed) onClosed(raw);
  });
  if (!listener) {
    log_.Errorf("failed to add close listener: %s", listener.error());
    if (auto err = c->Close()) log_.Warnf("failed to close relay connection: %v", err);
    return;
  }

  Kept old;
  {
    std::lock_guard lk(relayLock_);
    old = std::move(relayed_);
    relayed_ = Kept{c, *listener};
  }
  // The previous pair is released outside the lock, because closing and removing a listener call
  // into the relay manager.
  release(std::move(old));

  log_.Debugf("peer conn opened via Relay: %s", srv);
  if (conn_.OnConnectionReady) {
    conn_.OnConnectionReady(RelayConnInfo{c, remote.RosenpassPubKey, remote.RosenpassAddr, srv});
  }
}

void WorkerRelay::release(Kept k) {
  if (k.listener && relayManager_) relayManager_->RemoveCloseListener(*k.listener);
  if (k.conn) {
    if (auto err = k.conn->Close()) log_.Warnf("failed to close relay connection: %v", err);
  }
}

void WorkerRelay::CloseConn() {
  Kept k;
  {
    std::lock_guard lk(relayLock_);
    k = std::move(relayed_);
    relayed_ = Kept{};
  }
  release(std::move(k));
}

void WorkerRelay::CloseConnIf(const DatagramConn* c) {
  Kept k;
  {
    std::lock_guard lk(relayLock_);
    // Compares by address, so a close notice about an earlier connection leaves a newer one in
    // place.
    if (relayed_.conn.get() != c) return;
    k = std::move(relayed_);
    relayed_ = Kept{};
  }
  release(std::move(k));
}

bool IsForceRelayed() {
  auto v = env::Lookup("SL_FORCE_RELAY");
  if (!v) return false;
  std::string s = *v;
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s == "true";
}

// Example: " a, ,b " gives "a" and "b"; an entry of only whitespace is dropped, and an empty value
// gives nothing.
std::vector<std::string> OverrideRelayURLs() {
  std::vector<std::string> out;
  auto v = env::Lookup("SL_HOME_RELAY_SERVERS");
  if (!v) return out;
  size_t start = 0;
  const std::string& s = *v;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t b = item.find_first_not_of(" \t\r\n\v\f");
    size_t e = item.find_last_not_of(" \t\r\n\v\f");
    if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace sl::peer
