// The per-HA-group watcher: scores every routing peer of the group from its
// connection state, relay use, latency and the route's metric, switches only
// when another peer is clearly better, and moves the group's allowed IPs to
// the chosen peer through the group's route handler. It follows the routing
// peers through the status recorder's subscriptions and publishes exit-node
// events.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/internal/routemanager/handler.hpp"
#include "client/status/status.hpp"
#include "core/context.hpp"

namespace sl::routemanager::client {

enum class Reason : int { Unknown = 0, RouteUpdate = 1, PeerUpdate = 2, Shutdown = 3, HAChange = 4 };

struct RoutesUpdate {
  uint64_t UpdateSerial = 0;  // 0 for selection-driven updates
  std::vector<Route> Routes;
};

struct RouterPeerStatus {
  peer::ConnStatus status = peer::StatusIdle;
  bool relayed = false;
  Duration latency{0};
  friend bool operator==(const RouterPeerStatus&, const RouterPeerStatus&) = default;
};

// The outcome of one scoring round.
struct Choice {
  std::string chosenID;  // empty: no candidate
  double chosenScore = 0;
  double currentScore = 0;
};

// Scores the routes (route ID → route) against the peers' states (peer key
// → status) and decides, given the current route ID (empty for none).
// group: the group's network text, for the log lines.
Choice GetBestRouteFromStatuses(const std::map<std::string, Route>& routes,
                                const std::map<std::string, RouterPeerStatus>& statuses, const std::string& currentID,
                                const std::string& group);

class Watcher {
 public:
  Watcher(const Context& parent, Duration dnsRouteInterval, std::shared_ptr<peer::Status> recorder, Route first,
          std::shared_ptr<RouteHandler> handler);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Starts the loop on a thread of its own; it runs until the context ends.
  void Start();
  // Hands an update to the loop; never blocks.
  void SendUpdate(uint64_t serial, std::vector<Route> routes);
  // Cancels the loop and waits for it, then removes the chosen route's
  // allowed IPs. Idempotent.
  void Stop();
  // Waits for the loop to end (after the parent context ended).
  void Join();

  // The chosen route's peer ("" for none), for inspection.
  std::string CurrentPeer() const;
  std::shared_ptr<RouteHandler> Handler() const { return handler_; }

 private:
  void Loop();
  void HandleRouteUpdate(RoutesUpdate u);
  Error RecalculateLocked(Reason reason, const std::map<std::string, RouterPeerStatus>& statuses);
  std::map<std::string, RouterPeerStatus> StatusesFromRecorder() const;
  void StartSubscriptions();
  void StopSubscription(const std::string& peerKey);
  Error AddAllowedIPs(const Route& r);
  Error RemoveAllowedIPs(const Route& r, Reason reason);
  bool GroupIsExitNode() const;
  void PublishConnect(const Route& r);
  void PublishDisconnect(const Route& r, Reason reason);

  struct Sub {
    CancelFunc cancel;
    std::thread thread;
  };

  Context ctx_;
  CancelFunc cancel_;
  Duration dnsRouteInterval_;
  std::shared_ptr<peer::Status> recorder_;
  Route first_;
  std::shared_ptr<RouteHandler> handler_;

  // The loop's own state: only the loop thread touches these while it runs.
  std::map<std::string, Route> routes_;
  std::map<std::string, Sub> subs_;
  std::optional<Route> currentChosen_;
  std::optional<RouterPeerStatus> currentChosenStatus_;
  uint64_t updateSerial_ = 0;

  mutable std::mutex mu_;  // the queues, currentPeer_, stop state
  std::condition_variable cv_;
  std::deque<RoutesUpdate> routeUpdates_;
  std::optional<peer::RouterStates> snapshot_;
  std::string currentPeer_;
  bool started_ = false;
  bool stopped_ = false;
  std::thread loop_;
};

}  // namespace sl::routemanager::client
