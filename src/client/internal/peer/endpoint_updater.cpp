/*
 * Applies endpoint and pre-shared key changes for one WireGuard peer through the interface, with
 * every call serialised by mu_. Every public call first cancels and joins any pending delayed
 * update left by an earlier responder configuration. A stale timer therefore cannot overwrite a
 * newer endpoint or act on a removed peer.
 */
#include "client/internal/peer/endpoint_updater.hpp"

namespace sl::peer {

EndpointUpdater::EndpointUpdater(log::Entry log, WgConfig wgConfig, bool initiator, std::shared_ptr<Clock> clock)
    : log_(std::move(log)),
      wgConfig_(std::move(wgConfig)),
      initiator_(initiator),
      clock_(clock ? std::move(clock) : SystemClock()) {}

EndpointUpdater::~EndpointUpdater() {
  std::lock_guard lk(mu_);
  cancelPending();
}

void EndpointUpdater::cancelPending() {
  // Cancelling before joining wakes the sleeping task, so the join does not wait out
  // fallbackDelay.
  if (cancelFunc_) {
    cancelFunc_();
    cancelFunc_ = nullptr;
  }
  // The delayed task never takes mu_, so joining under it is safe.
  if (updateWg_.joinable()) updateWg_.join();
}

Error EndpointUpdater::updatePeer(const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& psk) {
  if (!wgConfig_.WgInterface) return NewError("no WireGuard interface");
  return wgConfig_.WgInterface->UpdatePeer(wgConfig_.RemoteKey, wgConfig_.AllowedIps, defaultWgKeepAlive, endpoint,
                                           psk);
}

Error EndpointUpdater::ConfigureWGEndpoint(const IPAddrPort& endpoint, const std::optional<WgKey>& preSharedKey) {
  std::lock_guard lk(mu_);
  if (initiator_) {
    log_.Debugf("configure up WireGuard as initiator");
    cancelPending();
    return updatePeer(endpoint, preSharedKey);
  }
  log_.Debugf("configure up WireGuard as responder");
  cancelPending();
  log_.Debugf("configure up WireGuard and wait for handshake");
  auto [ctx, cancel] = WithCancel(Background());
  cancelFunc_ = cancel;
  // The task uses this; it stays valid because the destructor and every later call join the thread
  // first.
  updateWg_ = std::thread([this, ctx = ctx, endpoint, preSharedKey] {
    // A false return means the wait was cancelled, so the delayed update is skipped.
    if (!clock_->Sleep(ctx, fallbackDelay)) return;
    if (auto err = updatePeer(endpoint, preSharedKey)) {
      log_.Errorf("failed to update WireGuard peer, address: %s, error: %v", endpoint, err);
    }
  });
  // Meanwhile the peer is programmed with no endpoint, so WireGuard can take it from the
  // initiator's handshake. If that fails, the delayed update is cancelled and the error returned.
  if (auto err = updatePeer(std::nullopt, preSharedKey)) {
    cancelPending();
    return err;
  }
  return Error();
}

Error EndpointUpdater::SwitchWGEndpoint(const IPAddrPort& endpoint, const std::optional<WgKey>& preSharedKey) {
  std::lock_guard lk(mu_);
  cancelPending();
  return updatePeer(endpoint, preSharedKey);
}

Error EndpointUpdater::RemoveWgPeer() {
  std::lock_guard lk(mu_);
  cancelPending();
  if (!wgConfig_.WgInterface) return NewError("no WireGuard interface");
  return wgConfig_.WgInterface->RemovePeer(wgConfig_.RemoteKey);
}

Error EndpointUpdater::RemoveEndpointAddress() {
  std::lock_guard lk(mu_);
  cancelPending();
  if (!wgConfig_.WgInterface) return NewError("no WireGuard interface");
  return wgConfig_.WgInterface->RemoveEndpointAddress(wgConfig_.RemoteKey);
}

}  // namespace sl::peer
