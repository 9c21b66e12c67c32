/*
 * Tracks the client's connection state, network availability, peer count and local address under
 * mu_, and sends each change to the current listener as a task on exec_. Every task is tagged with
 * the listener generation. SetListener increments the generation and then replays a snapshot of
 * the address, the state and the peer count. Reports are made while mu_ is held, and each queued
 * task takes mu_ again in IsCurrent, so the task has to run after the caller has released the
 * lock.
 */
#include "client/status/notifier.hpp"

namespace sl::peer {

ClientState Notifier::EffectiveLocked(ClientState s) const {
  // NoNetwork is never stored in last_; it is derived here, and only a Connecting state is hidden
  // behind it.
  if (s == ClientStateConnecting && !networkAvailable_) return ClientStateNoNetwork;
  return s;
}

// NoNetwork has no callback of its own, so listeners see it only through OnStateChanged.
void Notifier::Deliver(Listener& l, ClientState s) {
  switch (s) {
    case ClientStateDisconnected: l.OnDisconnected(); break;
    case ClientStateConnected: l.OnConnected(); break;
    case ClientStateConnecting: l.OnConnecting(); break;
    case ClientStateDisconnecting: l.OnDisconnecting(); break;
    case ClientStateNoNetwork: break;
  }
  l.OnStateChanged(s);
}

bool Notifier::IsCurrent(Generation g) {
  std::lock_guard<std::mutex> lk(mu_);
  return g == gen_ && listener_ != nullptr;
}

void Notifier::PostLocked(std::function<void(Listener&)> call) {
  if (!listener_) return;
  // A report queued for one listener is not handed to its successor, nor
  // delivered after the listener was removed.
  exec_.Post([this, l = listener_, g = gen_, call = std::move(call)] {
    if (!IsCurrent(g)) return;
    call(*l);
  });
}

void Notifier::ReportLocked(ClientState s) {
  PostLocked([s](Listener& l) { Deliver(l, s); });
}

void Notifier::SetListener(std::shared_ptr<Listener> l) {
  std::lock_guard<std::mutex> lk(mu_);
  listener_ = std::move(l);
  // The generation is incremented even when the listener is cleared, so tasks already queued for
  // the old listener are dropped.
  ++gen_;
  if (!listener_) return;
  PostLocked([fqdn = fqdn_, addr = address_](Listener& x) { x.OnAddressChanged(fqdn, addr); });
  ReportLocked(EffectiveLocked(last_));
  PostLocked([n = peers_](Listener& x) { x.OnPeersListChanged(n); });
}

void Notifier::ClientStart() {
  std::lock_guard<std::mutex> lk(mu_);
  running_ = true;
  last_ = ClientStateConnecting;
  ReportLocked(EffectiveLocked(last_));
}

void Notifier::ClientStop() {
  std::lock_guard<std::mutex> lk(mu_);
  running_ = false;
  last_ = ClientStateDisconnected;
  ReportLocked(last_);
}

void Notifier::ClientTeardown() {
  std::lock_guard<std::mutex> lk(mu_);
  running_ = false;
  last_ = ClientStateDisconnecting;
  ReportLocked(last_);
}

void Notifier::UpdateServerStates(bool managementConnected, bool signalConnected) {
  std::lock_guard<std::mutex> lk(mu_);
  ClientState next;
  if (managementConnected && signalConnected) {
    next = ClientStateConnected;
  } else if (managementConnected || signalConnected || running_) {
    // For example, with management up, signal down and last_ Disconnecting, the state stays
    // Disconnecting. With both servers down but running_ true, the state becomes Connecting.
    next = last_ == ClientStateDisconnecting ? ClientStateDisconnecting : ClientStateConnecting;
  } else {
    next = ClientStateDisconnected;
  }
  // Repeated updates that lead to the same state are not reported again.
  if (next == last_) return;
  last_ = next;
  ReportLocked(EffectiveLocked(next));
}

void Notifier::SetNetworkAvailable(bool available) {
  std::lock_guard<std::mutex> lk(mu_);
  if (available == networkAvailable_) return;
  // Only a change that is visible is reported. Losing the network while Connecting reports
  // NoNetwork, but losing it while Connected reports nothing.
  ClientState before = EffectiveLocked(last_);
  networkAvailable_ = available;
  ClientState after = EffectiveLocked(last_);
  if (before != after) ReportLocked(after);
}

void Notifier::PeerListChanged(int count) {
  std::lock_guard<std::mutex> lk(mu_);
  // The count is stored so that SetListener can replay it to a new listener.
  peers_ = count;
  PostLocked([count](Listener& l) { l.OnPeersListChanged(count); });
}

void Notifier::LocalAddressChanged(const std::string& fqdn, const std::string& address) {
  std::lock_guard<std::mutex> lk(mu_);
  fqdn_ = fqdn;
  address_ = address;
  PostLocked([fqdn, address](Listener& l) { l.OnAddressChanged(fqdn, address); });
}

ClientState Notifier::LastState() const {
  std::lock_guard<std::mutex> lk(mu_);
  return last_;
}

bool Notifier::NetworkAvailable() const {
  std::lock_guard<std::mutex> lk(mu_);
  return networkAvailable_;
}

}  // namespace sl::peer
