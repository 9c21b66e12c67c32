// The connection manager: owns the peer store and decides whether a new
// connection opens at once or waits for the lazy connection manager.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/components.hpp"
#include "client/internal/engine_config.hpp"
#include "client/internal/lazyconn/lazyconn.hpp"
#include "client/internal/peer_conn.hpp"
#include "core/context.hpp"

namespace sl::peer {
class Status;
}

namespace sl::internal {

// Remote public key → connection.
class PeerStore final : public lazyconn::PeerStore {
 public:
  // False when the key is already present.
  bool AddPeerConn(const std::string& key, std::shared_ptr<internal::PeerConn> conn);
  std::shared_ptr<internal::PeerConn> Remove(const std::string& key);
  std::shared_ptr<internal::PeerConn> PeerConn(const std::string& key) const;
  void PeerConnOpen(const Context& ctx, const std::string& key) const override;
  // The connection re-sends packet once a transport is up.
  void PeerConnOpenWithFirstPacket(const Context& ctx, const std::string& key,
                                   std::vector<uint8_t> packet) const override;
  // Closes and tells the remote we go idle.
  void PeerConnIdle(const std::string& key) const override;
  void PeerConnClose(const std::string& key) const override;
  std::vector<std::string> PeersPubKey() const;
  size_t Size() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<internal::PeerConn>> conns_;
};

enum class LazyForce { None = 0, On = 1, Off = 2 };

// "" → Unset; "on"/"off" and the boolean spellings; anything else warns and
// is Unset.
LazyConnState ParseLazyState(const std::string& text);
// SL_LAZY_CONN overrides the configuration when it says on or off.
LazyForce ResolveLazyForce(LazyConnState configured);
// SL_LAZY_CONN_INACTIVITY_THRESHOLD: a duration above zero, or a whole number
// of minutes; none otherwise.
std::optional<Duration> InactivityThresholdEnv();

using LazyPeerConfig = lazyconn::PeerConfig;

// The lazy connection manager: keeps idle peers closed until traffic or the
// remote wakes them.
class LazyConnManager {
 public:
  virtual ~LazyConnManager() = default;
  // Runs until ctx ends.
  virtual void Start(const Context& ctx) = 0;
  // Whether a client version can take part.
  virtual bool IsSupported(const std::string& agentVersion) const = 0;
  // Returns whether the peer is on the exclude list (kept open).
  virtual Result<bool> AddPeer(const LazyPeerConfig& peer) = 0;
  virtual void RemovePeer(const std::string& key) = 0;
  // True when the peer was idle and must now be opened.
  virtual bool ActivatePeer(const std::string& key) = 0;
  virtual void DeactivatePeer(const std::string& connID) = 0;
  // Returns the keys newly excluded.
  virtual std::vector<std::string> ExcludePeer(const std::vector<LazyPeerConfig>& peers) = 0;
  virtual void UpdateRouteHAMap(const HAMap& haMap) = 0;
};

using LazyConnManagerFactory =
    std::function<std::shared_ptr<LazyConnManager>(std::optional<Duration> inactivityThreshold)>;

// What the lazy connection manager works through.
struct LazyConnDeps {
  Context engineCtx;
  std::shared_ptr<lazyconn::PeerStore> store;
  std::shared_ptr<lazyconn::WGIface> iface;
  // Re-installs one peer's routed allowed IPs; may be unset.
  std::function<Error(const std::string& peerKey)> reconcileRoutedIPs;
};

// Makes the lazy connection manager of lazyconn over deps.
LazyConnManagerFactory NewLazyConnManagerFactory(LazyConnDeps deps);

class ConnMgr {
 public:
  // A null lazy factory means this build has no lazy connection manager:
  // every connection opens at once.
  ConnMgr(std::shared_ptr<PeerStore> store, std::shared_ptr<peer::Status> statusRecorder, LazyForce force,
          LazyConnManagerFactory lazyFactory = nullptr);
  ~ConnMgr();

  void Start(const Context& engineCtx);
  Error UpdatedRemoteFeatureFlag(const Context& ctx, bool enabled);
  bool PeerLazyDefault(int lazyState) const;
  void UpdateRouteHAMap(const HAMap& haMap);
  void SetExcludeList(const Context& ctx, const std::set<std::string>& peerKeys);
  // Returns true when the key was already present (nothing stored).
  bool AddPeerConn(const Context& ctx, const std::string& key, std::shared_ptr<PeerConn> conn, bool permanent);
  void RemovePeerConn(const std::string& key);
  void ActivatePeer(const Context& ctx, const std::shared_ptr<PeerConn>& conn);
  void DeactivatePeer(const std::shared_ptr<PeerConn>& conn);
  void Close();

  LazyForce Force() const { return force_; }
  bool RemoteLazyEnabled() const;
  // The context connections are opened under (set by Start).
  Context EngineContext() const;
  std::shared_ptr<PeerStore> Store() const { return store_; }

 private:
  bool LazyRunning() const;
  bool EffectiveLazy() const;
  static void OpenNow(const Context& ctx, const std::shared_ptr<PeerConn>& conn);

  std::shared_ptr<PeerStore> store_;
  std::shared_ptr<peer::Status> statusRecorder_;
  const LazyForce force_;
  LazyConnManagerFactory lazyFactory_;

  mutable std::mutex mu_;  // remoteLazyEnabled_, appliedExcludeList_
  bool remoteLazyEnabled_ = false;
  std::optional<std::set<std::string>> appliedExcludeList_;

  mutable std::shared_mutex lazyMu_;  // lazyConnMgrMu
  std::shared_ptr<LazyConnManager> lazyConnMgr_;
  CancelFunc lazyCancel_;
  std::thread lazyTask_;
  Context engineCtx_;
};

}  // namespace sl::internal
