/*
 * Keeps one high-availability route group pointed at its best routing peer. Route lists arrive
 * through SendUpdate, and per-peer subscription threads drop the newest peer-state snapshot into a
 * single slot; both wake the loop thread through cv_. The loop rebuilds peer statuses and asks
 * GetBestRouteFromStatuses for a choice, which RecalculateLocked applies through the route handler
 * and the status recorder. Stop joins the loop before tearing down the chosen route.
 */
#include "client/internal/routemanager/client/watcher.hpp"

#include <chrono>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/queue.hpp"

namespace sl::routemanager::client {

namespace {

// Replaces a zero or over-one-second latency, so such a peer's latency term becomes 1 - 0.999 =
// 0.001, near the bottom of the range.
constexpr Duration kZeroLatencyFallback = std::chrono::milliseconds(999);

std::string Keys(const std::map<std::string, Route>& routes) {
  std::string out = "[";
  bool first = true;
  for (const auto& [_, r] : routes) {
    if (!first) out += " ";
    out += r.Peer;
    first = false;
  }
  return out + "]";
}

}  // namespace

// Each route whose peer has a status and is not connecting scores (kMaxMetric - Metric) * 10 + 1 -
// latency in seconds, plus 100000 when connected and 1 when not relayed. The connected bonus
// outweighs everything else, and one metric step (10) outweighs any latency gap (at most 1). On a
// tie the route first in ID order wins, because only a strictly higher score replaces the pick.
Choice GetBestRouteFromStatuses(const std::map<std::string, Route>& routes,
                                const std::map<std::string, RouterPeerStatus>& statuses, const std::string& currentID,
                                const std::string& group) {
  Choice c;
  for (const auto& [id, r] : routes) {
    auto st = statuses.find(r.Peer);
    if (st == statuses.end()) continue;
    if (st->second.status == peer::StatusConnecting) continue;
    double metricPart = r.Metric < kMaxMetric ? static_cast<double>(kMaxMetric - r.Metric) * 10 : 0;
    Duration latency = st->second.latency;
    if (latency.count() == 0) {
      if (st->second.status != peer::StatusIdle && !st->second.relayed) {
        log::Tracef("peer %s has 0 latency: [%v]", r.Peer, group);
      }
      latency = kZeroLatencyFallback;
    } else if (latency > std::chrono::seconds(1)) {
      latency = kZeroLatencyFallback;
    }
    double score = metricPart + 1 - std::chrono::duration<double>(latency).count();
    if (st->second.status == peer::StatusConnected) score += 100000;
    if (!st->second.relayed) score += 1;
    if (c.chosenID.empty() || score > c.chosenScore) {
      c.chosenID = id;
      c.chosenScore = score;
    }
    // currentScore stays 0 when the current route was skipped or is absent, and the check below
    // then reads it as having no current candidate.
    if (id == currentID) c.currentScore = score;
  }
  log::Debugf("chosen route: %s, chosen score: %f, current route: %s, current score: %f",
              c.chosenID.empty() ? std::string("<none>") : c.chosenID, c.chosenScore,
              currentID.empty() ? std::string("<none>") : currentID, c.currentScore);
  if (c.chosenID.empty()) {
    log::Infof("network [%v] has not been assigned a routing peer as no peers from the list %s are currently available",
               group, Keys(routes));
    return c;
  }
  // Another route replaces the current one only if it scores at least 0.01 more, which is 10 ms of
  // latency. Example: both connected and direct with equal metric, current at 20 ms scores x+0.98
  // and a rival at 15 ms scores x+0.985; the gap of 0.005 keeps the current route.
  if (!currentID.empty() && c.chosenID != currentID && c.currentScore != 0 &&
      c.chosenScore < c.currentScore + 0.01) {
    auto cur = routes.find(currentID);
    log::Debugf(
        "keeping current routing peer %s for [%v]: the score difference with latency is less than 0.01(10ms): "
        "current: %f, new: %f",
        cur != routes.end() ? cur->second.Peer : currentID, group, c.currentScore, c.chosenScore);
    c.chosenID = currentID;
    c.chosenScore = c.currentScore;
    return c;
  }
  if (c.chosenID != currentID) {
    const Route& r = routes.at(c.chosenID);
    log::Infof("New chosen route is %s with peer %s with score %f for network [%v]", r.ID, r.Peer, c.chosenScore,
               group);
  }
  return c;
}

// Cancelling ctx_ ends the loop and every subscription, whose contexts derive from it, and makes
// SendUpdate drop further updates.
Watcher::Watcher(const Context& parent, Duration dnsRouteInterval, std::shared_ptr<peer::Status> recorder,
                 Route first, std::shared_ptr<RouteHandler> handler)
    : dnsRouteInterval_(dnsRouteInterval),
      recorder_(std::move(recorder)),
      first_(std::move(first)),
      handler_(std::move(handler)) {
  std::tie(ctx_, cancel_) = WithCancel(parent);
}

Watcher::~Watcher() {
  cancel_();
  Join();
}

void Watcher::Start() {
  std::lock_guard lk(mu_);
  if (started_ || stopped_) return;
  started_ = true;
  loop_ = std::thread([this] { Loop(); });
}

// The queue has no bound and is filled under mu_; notification happens after the lock is released.
void Watcher::SendUpdate(uint64_t serial, std::vector<Route> routes) {
  if (ctx_.Done()) return;
  {
    std::lock_guard lk(mu_);
    routeUpdates_.push_back(RoutesUpdate{serial, std::move(routes)});
  }
  cv_.notify_all();
}

// The thread handle is moved out under mu_, so only one of several concurrent callers gets a
// joinable handle. Joining is skipped on the loop thread itself, where join would throw instead of
// waiting.
void Watcher::Join() {
  std::thread t;
  {
    std::lock_guard lk(mu_);
    t = std::move(loop_);
  }
  if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

// Only the first call proceeds. currentChosen_ is touched only after the join, when no other
// thread uses it.
void Watcher::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  log::Debugf("Stopping watcher for network [%v]", handler_->String());
  cancel_();
  // The loop must be gone before the allowed IPs go, or it could add them
  // again behind our back.
  Join();
  if (currentChosen_) {
    if (Error err = RemoveAllowedIPs(*currentChosen_, Reason::Shutdown)) {
      log::Errorf("Failed to remove routes for [%v]: %v", handler_->String(), err);
    }
  }
  currentChosen_.reset();
  currentChosenStatus_.reset();
  std::lock_guard lk(mu_);
  currentPeer_.clear();
}

std::string Watcher::CurrentPeer() const {
  std::lock_guard lk(mu_);
  return currentPeer_;
}

// Route updates are drained in arrival order before any snapshot. Subscription threads overwrite
// the single snapshot slot, so a burst of peer changes collapses into one recalculation with the
// newest states.
void Watcher::Loop() {
  queued::Waker wake(ctx_, mu_, cv_);
  for (;;) {
    std::optional<RoutesUpdate> update;
    std::optional<peer::RouterStates> snap;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return ctx_.Done() || !routeUpdates_.empty() || snapshot_.has_value(); });
      if (ctx_.Done()) break;
      if (!routeUpdates_.empty()) {
        update = std::move(routeUpdates_.front());
        routeUpdates_.pop_front();
      } else {
        snap = std::move(snapshot_);
        snapshot_.reset();
      }
    }
    if (update) {
      // An equal serial is still applied; only strictly older ones are dropped.
      if (update->UpdateSerial < updateSerial_) {
        log::Warnf("Received a routes update with smaller serial number (%d -> %d), ignoring it", updateSerial_,
                   update->UpdateSerial);
        continue;
      }
      HandleRouteUpdate(std::move(*update));
      continue;
    }
    // Peers missing from the snapshot get no status, so their routes are not candidates in this
    // round.
    std::map<std::string, RouterPeerStatus> statuses;
    for (const auto& [_, r] : routes_) {
      auto it = snap->find(r.Peer);
      if (it == snap->end()) {
        log::Warnf("couldn't fetch peer state: %v", Errorf("peer %s not found in the snapshot", r.Peer));
        continue;
      }
      statuses[r.Peer] = RouterPeerStatus{it->second.Status, it->second.Relayed, it->second.Latency};
    }
    if (Error err = RecalculateLocked(Reason::PeerUpdate, statuses)) {
      log::Errorf("Failed to recalculate routes for network [%v]: %v", handler_->String(), err);
    }
  }
  wake.Finish(ctx_);
  // Every subscription is cancelled before any is joined, so their threads wind down together.
  for (auto& [key, sub] : subs_) sub.cancel();
  for (auto& [key, sub] : subs_) {
    if (sub.thread.joinable()) sub.thread.join();
  }
  subs_.clear();
}

// Rebuilds routes_ keyed by route ID, where a repeated ID keeps the last route. The group counts
// as changed when the count differs, an ID disappears or a surviving route differs. Only then is
// the choice recalculated, from states read directly off the recorder.
void Watcher::HandleRouteUpdate(RoutesUpdate u) {
  log::Debugf("Received a new client network route update for [%v]", handler_->String());
  std::map<std::string, Route> next;
  for (auto& r : u.Routes) next[r.ID] = r;
  bool different = next.size() != routes_.size();
  for (const auto& [id, old] : routes_) {
    auto it = next.find(id);
    if (it == next.end()) {
      different = true;
      // Its peer's subscription is of no use any more, unless another route
      // of the group uses the same peer.
      bool stillUsed = false;
      for (const auto& [_, r] : next) stillUsed = stillUsed || r.Peer == old.Peer;
      if (!stillUsed) StopSubscription(old.Peer);
    } else if (!(it->second == old)) {
      different = true;
    }
  }
  routes_ = std::move(next);
  updateSerial_ = u.UpdateSerial;
  if (different) {
    log::Debugf("client network update %v for [%v] contains different routes, recalculating routes", u.UpdateSerial,
                handler_->String());
    if (Error err = RecalculateLocked(Reason::RouteUpdate, StatusesFromRecorder())) {
      log::Errorf("failed to recalculate routes for network [%v]: %v", handler_->String(), err);
    }
  } else {
    log::Debugf("route update %v for [%v] is not different, skipping route recalculation", u.UpdateSerial,
                handler_->String());
  }
  StartSubscriptions();
}

// Without a recorder, or for peers whose lookup fails, no status is produced, so those routes
// cannot be chosen.
std::map<std::string, RouterPeerStatus> Watcher::StatusesFromRecorder() const {
  std::map<std::string, RouterPeerStatus> out;
  if (!recorder_) return out;
  for (const auto& [_, r] : routes_) {
    auto st = recorder_->GetPeer(r.Peer);
    if (!st) {
      log::Debugf("couldn't fetch peer state %v: %v", r.Peer, st.error());
      continue;
    }
    out[r.Peer] = RouterPeerStatus{st->ConnStatus, st->Relayed, st->Latency};
  }
  return out;
}

// Keeps one subscription per peer key, however many routes share it. Each thread copies every
// snapshot into snapshot_ and wakes the loop, and unsubscribes once Take returns empty.
void Watcher::StartSubscriptions() {
  if (!recorder_) return;
  for (const auto& [_, r] : routes_) {
    if (subs_.count(r.Peer)) continue;
    auto [sctx, scancel] = WithCancel(ctx_);
    auto sub = recorder_->SubscribeToPeerStateChanges(sctx, r.Peer);
    Sub s;
    s.cancel = scancel;
    s.thread = std::thread([this, sctx = sctx, sub, key = r.Peer] {
      while (auto snap = sub->Events().Take(sctx)) {
        log::Debugf("triggered route state update for Peer: %s", key);
        {
          std::lock_guard lk(mu_);
          snapshot_ = std::move(*snap);
        }
        cv_.notify_all();
      }
      recorder_->UnsubscribePeerStateChanges(sub);
    });
    subs_[r.Peer] = std::move(s);
  }
}

// Runs on the loop thread without holding mu_, which the subscription thread may briefly need
// before it can exit.
void Watcher::StopSubscription(const std::string& peerKey) {
  auto it = subs_.find(peerKey);
  if (it == subs_.end()) return;
  it->second.cancel();
  if (it->second.thread.joinable()) it->second.thread.join();
  subs_.erase(it);
}

// With no candidate, the current route is dropped with the caller's reason. An unchanged route
// whose status is also unchanged is left alone; so is one chosen when no status was recorded.
// Otherwise the old route is removed as an HA change, even when the same route comes back only
// because its status changed, and the new route is added.
Error Watcher::RecalculateLocked(Reason reason, const std::map<std::string, RouterPeerStatus>& statuses) {
  const std::string curID = currentChosen_ ? currentChosen_->ID : "";
  Choice c = GetBestRouteFromStatuses(routes_, statuses, curID, handler_->String());
  if (c.chosenID.empty()) {
    if (currentChosen_) {
      Route cur = *currentChosen_;
      currentChosen_.reset();
      currentChosenStatus_.reset();
      {
        std::lock_guard lk(mu_);
        currentPeer_.clear();
      }
      if (Error err = RemoveAllowedIPs(cur, reason)) return Errorf("remove obsolete: %w", err);
    }
    return Error();
  }
  const Route chosen = routes_.at(c.chosenID);
  std::optional<RouterPeerStatus> status;
  if (auto it = statuses.find(chosen.Peer); it != statuses.end()) status = it->second;
  if (currentChosen_ && currentChosen_->ID == chosen.ID && *currentChosen_ == chosen &&
      (!currentChosenStatus_ || (status && *currentChosenStatus_ == *status))) {
    return Error();
  }
  if (currentChosen_) {
    Route cur = *currentChosen_;
    currentChosen_.reset();
    currentChosenStatus_.reset();
    {
      std::lock_guard lk(mu_);
      currentPeer_.clear();
    }
    if (Error err = RemoveAllowedIPs(cur, Reason::HAChange)) return Errorf("remove old: %w", err);
  }
  // currentChosen_ is set only after the add succeeds, so after a failed add there is no current
  // route and the next round adds again.
  if (Error err = AddAllowedIPs(chosen)) return Errorf("add new: %w", err);
  if (status && status->status != peer::StatusIdle) PublishConnect(chosen);
  currentChosen_ = chosen;
  currentChosenStatus_ = status;
  std::lock_guard lk(mu_);
  currentPeer_ = chosen.Peer;
  return Error();
}

// Only a handler failure aborts. A recorder failure is just logged, and the connect event still
// goes out.
Error Watcher::AddAllowedIPs(const Route& r) {
  if (Error err = handler_->AddAllowedIPs(r.Peer)) return Errorf("add allowed IPs for peer %s: %w", r.Peer, err);
  if (recorder_) {
    if (Error err = recorder_->AddPeerStateRoute(r.Peer, handler_->String(), r.ResourceID())) {
      log::Warnf("Failed to update peer state: %v", err);
    }
  }
  PublishConnect(r);
  return Error();
}

// The recorder entry goes first; if the handler then fails, no disconnect event is published.
Error Watcher::RemoveAllowedIPs(const Route& r, Reason reason) {
  if (recorder_) {
    if (Error err = recorder_->RemovePeerStateRoute(r.Peer, handler_->String())) {
      log::Warnf("Failed to update peer state: %v", err);
    }
  }
  if (Error err = handler_->RemoveAllowedIPs()) return Errorf("remove allowed IPs: %w", err);
  PublishDisconnect(r, reason);
  return Error();
}

// A group is an exit node when any of its routes, or the first route, has a zero-length prefix.
bool Watcher::GroupIsExitNode() const {
  if (first_.Network && first_.Network->Bits() == 0) return true;
  for (const auto& [_, r] : routes_) {
    if (r.Network && r.Network->Bits() == 0) return true;
  }
  return false;
}

void Watcher::PublishConnect(const Route& r) {
  if (!recorder_ || !GroupIsExitNode()) return;
  recorder_->PublishEvent(peer::EventSeverity::INFO, peer::EventCategory::NETWORK, "Default route added",
                          "Exit node connected.",
                          {{"network", handler_->String()}, {"id", r.NetID}, {"peer", r.Peer}});
}

// Unreachability is a warning and an unknown reason is an error. A configuration change carries no
// user message.
void Watcher::PublishDisconnect(const Route& r, Reason reason) {
  if (!recorder_ || !GroupIsExitNode()) return;
  peer::EventSeverity sev = peer::EventSeverity::INFO;
  std::string msg, user;
  switch (reason) {
    case Reason::RouteUpdate:
      msg = "Default route updated due to configuration change";
      break;
    case Reason::PeerUpdate:
      sev = peer::EventSeverity::WARNING;
      msg = "Default route disconnected due to peer unreachability";
      user = "Exit node connection lost. Your internet access might be affected.";
      break;
    case Reason::Shutdown:
      msg = "Default route removed";
      user = "Exit node disconnected.";
      break;
    case Reason::HAChange:
      msg = "Default route disconnected due to high availability change";
      user = "Exit node disconnected due to high availability change.";
      break;
    default:
      sev = peer::EventSeverity::ERROR;
      msg = "Default route disconnected for unknown reasons";
      user = "Exit node disconnected for unknown reasons.";
      break;
  }
  recorder_->PublishEvent(sev, peer::EventCategory::NETWORK, msg, user,
                          {{"network", handler_->String()}, {"id", r.NetID}, {"peer", r.Peer}});
}

}  // namespace sl::routemanager::client
