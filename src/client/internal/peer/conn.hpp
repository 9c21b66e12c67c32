// Conn: everything that carries WireGuard traffic to one remote peer. It
// owns an ICE worker (direct or TURN path), a relay worker (virtual
// connection through a relay server), the offer/answer handshaker, the
// reconnect guard, the endpoint updater and the handshake watcher, decides by
// a fixed priority which transport WireGuard uses, and reports every change
// to the status recorder.
//
// Locking: mu_ serialises every transport change and Open/Close. No hook and
// no worker call runs while mu_ is held: handlers collect what they must call
// and call it after releasing mu_, so any hook may call Close.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/peer/conn_types.hpp"
#include "client/internal/peer/endpoint_updater.hpp"
#include "client/internal/peer/guard.hpp"
#include "client/internal/peer/handshaker.hpp"
#include "client/internal/peer/interfaces.hpp"
#include "client/internal/peer/signaler.hpp"
#include "client/internal/peer/sync.hpp"
#include "client/internal/peer/wg_watcher.hpp"
#include "client/internal/peer/worker_relay.hpp"
#include "client/status/state_dump.hpp"
#include "client/status/status.hpp"
#include "core/log.hpp"

namespace sl::peer {

inline constexpr int wgTimeoutEscalationThreshold = 3;

// Shared by all connections of one engine.
struct ServiceDependencies {
  std::shared_ptr<Status> StatusRecorder;
  std::shared_ptr<peer::Signaler> Signaler;
  std::shared_ptr<peer::IFaceDiscover> IFaceDiscover;
  std::shared_ptr<peer::RelayManager> RelayManager;  // may be null: no relaying
  std::shared_ptr<guard::SRWatcher> SrWatcher;
  std::shared_ptr<peer::PortForwardManager> PortForwardManager;  // optional
  // Makes each connection's ICE worker; required unless relaying is forced.
  ICEWorkerFactory NewICEWorker;
  // The post-quantum exchange's initial-key seed; optional.
  RosenpassSeedFunc RosenpassSeed;
  // Null: the system clock.
  std::shared_ptr<peer::Clock> Clock;
};

using OnConnectedHook = std::function<void(const std::string& remoteKey, const std::string& remoteRosenpassPubKey,
                                           const std::string& overlayAddress, const std::string& remoteRosenpassAddr)>;
using OnDisconnectedHook = std::function<void(const std::string& remoteKey)>;
using PresharedKeyValidator = std::function<bool(const std::string& remoteKey)>;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Fails with "allowed IPs is empty". Nothing runs yet.
  static Result<std::shared_ptr<Conn>> NewConn(ConnConfig config, ServiceDependencies services);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A second open of an opened connection does nothing.
  Error Open(const Context& ctx);
  Error OpenWithFirstPacket(const Context& ctx, std::vector<uint8_t> packet);
  // Idempotent; callable from any hook or task of this connection. Waits
  // (bounded) for the connection's tasks except the calling one.
  void Close(bool signalToRemote);

  void OnRemoteOffer(const OfferAnswer& offer);
  void OnRemoteAnswer(const OfferAnswer& answer);
  // A remote ICE candidate in its text form.
  void OnRemoteCandidate(const std::string& candidate);

  void SetOnConnected(OnConnectedHook fn);
  void SetOnDisconnected(OnDisconnectedHook fn);
  void SetRosenpassInitializedPresharedKeyValidator(PresharedKeyValidator fn);

  bool IsConnected();
  const std::string& GetKey() const { return config_.Key; }
  const std::string& AgentVersionString() const { return config_.AgentVersion; }
  IPAddr AllowedIP() const;
  const peer::WgConfig& WgConfig() const { return config_.WgConfig; }
  // Unique to this connection object.
  const void* ConnID() const { return this; }
  const log::Entry& Log() const { return log_; }

  ConnPriority CurrentPriority();
  WorkerStatus StatusICE() const { return statusICE_.Get(); }
  WorkerStatus StatusRelay() const { return statusRelay_.Get(); }
  bool IsOpened();
  // The connection's own tasks still running.
  size_t RunningTasks() const { return tasks_.Running(); }

 private:
  using Deferred = std::vector<std::function<void()>>;

  Conn(ConnConfig config, ServiceDependencies services);
  Error open(const Context& ctx, std::optional<std::vector<uint8_t>> firstPacket);

  // Worker call-backs.
  void onICEConnectionIsReady(ConnPriority priority, const ICEConnInfo& info);
  void onICEStateDisconnected(bool sessionChanged);
  void onRelayConnectionIsReady(const RelayConnInfo& info);
  void onRelayDisconnected(const DatagramConn* which);
  void onWGDisconnected(const Context& watcherCtx);
  void onWGHandshakeSuccess(Time when);
  void onWGCheckSuccess();
  void onGuardEvent(const Context& ctx);

  // Everything below runs under mu_.
  void onRelayDisconnectedLocked(const DatagramConn* which);
  void handleConfigurationFailure(const Error& err, const std::shared_ptr<Proxy>& iceProxy);
  void enableWgWatcherIfNeeded();
  void stopWgWatcher();
  void resetEndpoint();
  void handlePendingFirstPacket(const std::shared_ptr<Proxy>& proxy, const std::shared_ptr<DatagramConn>& direct);
  void doOnConnected(const std::string& remoteRosenpassKey, const std::string& remoteRosenpassAddr, Deferred& after);
  Result<std::shared_ptr<Proxy>> newProxy(const std::shared_ptr<DatagramConn>& conn);
  ConnStatus evalStatus() const;
  bool relayedNow() const;
  void updateIceState(const ICEConnInfo& info);
  void updateRelayState(const std::string& relayServerAddress, const std::string& remoteRosenpassKey);

  // Outside mu_ (calls the validator hook).
  std::optional<WgKey> presharedKey(const std::string& remoteRosenpassKey);
  void spawn(std::string name, std::function<void()> f);

  const log::Entry log_;
  std::mutex mu_;
  Context parentCtx_;
  Context ctx_;
  CancelFunc ctxCancel_;
  const ConnConfig config_;
  ServiceDependencies services_;
  std::shared_ptr<peer::Clock> clock_;
  const bool forceRelay_;

  // Hooks: their own lock, never held while calling them.
  std::mutex hooksMu_;
  OnConnectedHook onConnected_;
  OnDisconnectedHook onDisconnected_;
  PresharedKeyValidator rosenpassInitializedPresharedKeyValidator_;

  AtomicWorkerStatus statusRelay_;
  AtomicWorkerStatus statusICE_;
  // Written under mu_; read without it by the signal dispatch.
  std::atomic<ConnPriority> currentConnPriority_{ConnPriority::None};
  bool opened_ = false;

  // Components of the current opening. Set in Open under both mu_ and
  // compMu_; readers that must not wait for mu_ take compMu_ alone.
  mutable std::mutex compMu_;
  std::shared_ptr<ICEWorker> workerICE_;
  std::shared_ptr<WorkerRelay> workerRelay_;
  std::shared_ptr<Handshaker> handshaker_;
  std::shared_ptr<guard::Guard> guard_;
  std::shared_ptr<StateDump> dumpState_;

  std::shared_ptr<WGWatcher> wgWatcher_;
  CancelFunc wgWatcherCancel_;
  int wgTimeouts_ = 0;
  Time lastHandshake_;

  // The remote Rosenpass key of the last relay path; its own lock, since the
  // pre-shared key is chosen before mu_ is taken.
  std::mutex keyMu_;
  std::string rosenpassRemoteKey_;

  std::shared_ptr<Proxy> wgProxyICE_;
  std::shared_ptr<Proxy> wgProxyRelay_;
  const DatagramConn* wgProxyRelayConn_ = nullptr;  // identity of the relayed conn behind wgProxyRelay_

  std::unique_ptr<EndpointUpdater> endpointUpdater_;
  std::optional<std::vector<uint8_t>> pendingFirstPacket_;

  // Last member: destroyed first, waiting for the tasks while the rest is whole.
  TaskSet tasks_;
};

}  // namespace sl::peer
