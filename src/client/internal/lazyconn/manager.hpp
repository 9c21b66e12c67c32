// The lazy connection manager: owns the idle/active cycle of every lazily
// added peer. An idle peer has an activity listener standing in for its
// WireGuard endpoint; traffic, a remote request or an HA partner's wake-up
// makes it active (listener removed, connection opened, inactivity watched);
// the inactivity threshold or the remote's idle notice makes it idle again.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "client/internal/lazyconn/activity.hpp"
#include "client/internal/lazyconn/inactivity.hpp"
#include "client/internal/lazyconn/lazyconn.hpp"

namespace sl::lazyconn {

// HA group id ("NetID|network") → the routing peers of its routes, in route
// order (repeats allowed).
using HAGroups = std::map<std::string, std::vector<std::string>>;

struct ManagerOptions {
  std::optional<Duration> InactivityThreshold;
  // Re-installs a peer's routed allowed IPs; may be unset.
  std::function<Error(const std::string& peerKey)> ReconcileAllowedIPs;
  Context EngineCtx;
  std::shared_ptr<PeerStore> Store;
  std::shared_ptr<WGIface> Iface;
  // Tests: the inactivity manager's clock and check interval.
  inactivity::Clock Clock;
  Duration CheckInterval = kCheckInterval;
};

class Manager {
 public:
  enum class Watcher { Activity = 0, Inactivity = 1 };

  explicit Manager(ManagerOptions opts);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Runs until ctx ends; on the way out every listener is closed and every
  // peer forgotten.
  void Start(const Context& ctx);

  void UpdateRouteHAMap(const HAGroups& groups);
  // Replaces the exclude list; returns the keys newly excluded (no longer
  // managed: the caller opens them).
  std::vector<std::string> ExcludePeer(const std::vector<PeerConfig>& peers);
  // Adds an idle peer; true when it is excluded (the caller opens it).
  Result<bool> AddPeer(const PeerConfig& peer);
  // Adds peers whose connection is already open.
  Error AddActivePeers(const std::vector<PeerConfig>& peers);
  void RemovePeer(const std::string& peerKey);
  // A remote request: true when the peer was idle (the caller opens it).
  bool ActivatePeer(const std::string& peerKey);
  // The remote went idle: close the connection and wait for traffic again.
  void DeactivatePeer(const std::string& peerConnID);

  // Inspection: the peer's watcher, nullopt when not managed.
  std::optional<Watcher> PeerState(const std::string& peerKey) const;
  bool HasInactivityManager() const { return inactivity_ != nullptr; }
  const activity::Manager& Activity() const { return *activity_; }

 private:
  struct ManagedPeer {
    PeerConfig peerCfg;
    Watcher expectedWatcher = Watcher::Activity;
  };
  struct Event {
    std::optional<activity::OnActivityEvent> activity;
    std::set<std::string> inactive;
  };

  void Post(Event e);
  std::optional<Event> NextEvent(const Context& ctx);

  // managedPeersMu_ held for all below.
  void onPeerActivity(const activity::OnActivityEvent& e);
  void onPeerInactivityTimedOut(const std::set<std::string>& keys);
  void addActivePeer(const PeerConfig& peer);
  void removePeer(const std::string& peerKey);
  Error armActivityListener(const PeerConfig& peer);
  bool activateSinglePeer(ManagedPeer& mp);
  void activateHAGroupPeers(const PeerConfig& trigger);
  // An HA group of peerKey with another managed, active peer that is not in
  // skip: its id.
  std::optional<std::string> activeHAGroup(const std::string& peerKey, const std::set<std::string>& skip) const;
  ManagedPeer* byKey(const std::string& peerKey);

  const Context engineCtx_;
  const std::shared_ptr<PeerStore> store_;
  const std::shared_ptr<WGIface> iface_;
  const std::function<Error(const std::string&)> reconcileAllowedIPs_;

  mutable std::mutex managedPeersMu_;
  std::map<std::string, PeerConfig> managedPeers_;
  std::map<std::string, ManagedPeer> managedPeersByConnID_;
  std::map<std::string, PeerConfig> excludes_;

  mutable std::shared_mutex routesMu_;
  std::map<std::string, std::vector<std::string>> peerToHAGroups_;
  std::map<std::string, std::vector<std::string>> haGroupToPeers_;

  std::mutex eventsMu_;
  std::condition_variable eventsCv_;
  std::deque<activity::OnActivityEvent> activityEvents_;
  std::optional<std::set<std::string>> inactivePeers_;

  std::unique_ptr<inactivity::Manager> inactivity_;  // null in kernel mode
  std::unique_ptr<activity::Manager> activity_;      // last: closed first
};

}  // namespace sl::lazyconn
