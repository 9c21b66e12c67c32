// The client-state machine reported to the front end's Listener.
//
// State is computed under one mutex; each report is queued, in that same
// critical section, on a serial executor, so the listener sees changes in
// the order they happened and is never called with any lock held. Every
// operation here is non-blocking and may be called under the recorder's
// locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "client/status/serial_executor.hpp"
#include "peerstatus/types.hpp"

namespace sl::peer {

class Notifier {
 public:
  Notifier() = default;
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Replays the last address, the effective state and the last peer count to
  // the new listener. Null removes the listener.
  void SetListener(std::shared_ptr<Listener> l);
  void RemoveListener() { SetListener(nullptr); }

  void ClientStart();
  void ClientStop();
  void ClientTeardown();
  void UpdateServerStates(bool managementConnected, bool signalConnected);
  void SetNetworkAvailable(bool available);
  void PeerListChanged(int count);
  void LocalAddressChanged(const std::string& fqdn, const std::string& address);

  // For tests and diagnostics.
  ClientState LastState() const;
  bool NetworkAvailable() const;

 private:
  using Generation = uint64_t;
  ClientState EffectiveLocked(ClientState s) const;
  // Queue a state report for the current listener; mu_ held.
  void ReportLocked(ClientState s);
  void PostLocked(std::function<void(Listener&)> call);
  bool IsCurrent(Generation g);
  static void Deliver(Listener& l, ClientState s);

  mutable std::mutex mu_;
  std::shared_ptr<Listener> listener_;
  Generation gen_ = 0;  // bumped whenever the listener changes
  bool running_ = false;
  ClientState last_ = ClientStateDisconnected;
  bool networkAvailable_ = true;
  int peers_ = 0;
  std::string fqdn_;
  std::string address_;
  // Last member: destroyed (and joined) first, while the state its tasks
  // read is still alive.
  SerialExecutor exec_;
};

}  // namespace sl::peer
