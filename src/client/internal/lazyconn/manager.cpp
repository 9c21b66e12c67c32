/*
 * Lazy connection manager: each managed peer is either idle, with an activity listener standing in
 * for it (Watcher::Activity), or active and watched for inactivity (Watcher::Inactivity).
 * managedPeers_ maps public key to config and managedPeersByConnID_ maps connection id to the
 * peer's state; the two are changed together under managedPeersMu_. Activity events from the
 * listener reactor and idle sets from the inactivity thread go through Post into a queue that
 * Start's loop drains one event at a time under that lock. Peers sharing an HA route group move
 * together: waking one wakes its idle partners, and an active partner holds back another's idling.
 */
#include "client/internal/lazyconn/manager.hpp"

#include <algorithm>
#include <thread>

#include "core/format.hpp"
#include "core/queue.hpp"

namespace sl::lazyconn {

Manager::Manager(ManagerOptions opts)
    : engineCtx_(opts.EngineCtx),
      store_(std::move(opts.Store)),
      iface_(opts.Iface),
      reconcileAllowedIPs_(std::move(opts.ReconcileAllowedIPs)) {
  log::Infof("setup lazy connection service");
  // Runs on the activity reactor thread, which must not block: Post takes only eventsMu_, never
  // managedPeersMu_.
  activity_ = std::make_unique<activity::Manager>(opts.Iface, [this](activity::OnActivityEvent e) {
    Event ev;
    ev.activity = std::move(e);
    Post(std::move(ev));
  });
  // Only the userspace bind keeps per-peer activity, so in kernel mode inactivity_ stays null and
  // active peers are never timed out here.
  if (opts.Iface->IsUserspaceBind()) {
    inactivity_ = std::make_unique<inactivity::Manager>(opts.Iface, opts.InactivityThreshold, std::move(opts.Clock),
                                                        opts.CheckInterval);
  } else {
    log::Warnf("inactivity manager not supported for kernel mode, wait for remote peer to close the connection");
  }
}

// Closing the activity manager means no sink call reaches this object once it is gone.
Manager::~Manager() { activity_->Close(); }

// ---- events

void Manager::Post(Event e) {
  {
    std::lock_guard lk(eventsMu_);
    // Activity events queue in arrival order and none is dropped.
    if (e.activity) activityEvents_.push_back(std::move(*e.activity));
    // A newer set replaces one not taken yet: each check sees every peer.
    if (!e.inactive.empty()) inactivePeers_ = std::move(e.inactive);
  }
  eventsCv_.notify_one();
}

std::optional<Manager::Event> Manager::NextEvent(const Context& ctx) {
  queued::Waker wake(ctx, eventsMu_, eventsCv_);
  std::optional<Event> out;
  {
    std::unique_lock lk(eventsMu_);
    // Wakes on a queued activity event, a pending idle set, or the end of ctx.
    eventsCv_.wait(lk, [&] { return !activityEvents_.empty() || inactivePeers_ || ctx.Done(); });
    // Once ctx is done this returns nullopt even with events still queued, ending Start's loop;
    // those events are not handled.
    if (!ctx.Done()) {
      Event e;
      // Queued activity events are always handed out before a pending idle set.
      if (!activityEvents_.empty()) {
        e.activity = std::move(activityEvents_.front());
        activityEvents_.pop_front();
      } else {
        e.inactive = std::move(*inactivePeers_);
        inactivePeers_.reset();
      }
      out = std::move(e);
    }
  }
  wake.Finish(ctx);
  return out;
}

void Manager::Start(const Context& ctx) {
  std::thread inactivityTask;
  if (inactivity_) {
    // The thread holds its own copy of ctx and ends with it; it is joined after the event loop.
    inactivityTask = std::thread([this, ctx] {
      inactivity_->Start(ctx, [this](std::set<std::string> keys) {
        Event e;
        e.inactive = std::move(keys);
        Post(std::move(e));
      });
    });
  }
  while (auto e = NextEvent(ctx)) {
    // Handling each event under managedPeersMu_ keeps it from interleaving with AddPeer,
    // RemovePeer and the other public calls.
    std::lock_guard lk(managedPeersMu_);
    if (e->activity) {
      onPeerActivity(*e->activity);
    } else {
      // An Event without activity carries an idle set: NextEvent fills exactly one of the two.
      onPeerInactivityTimedOut(e->inactive);
    }
  }
  if (inactivityTask.joinable()) inactivityTask.join();
  std::lock_guard lk(managedPeersMu_);
  // After this, the maps are empty and later calls find no managed peers.
  activity_->Close();
  managedPeers_.clear();
  managedPeersByConnID_.clear();
  {
    std::unique_lock rl(routesMu_);
    peerToHAGroups_.clear();
    haGroupToPeers_.clear();
  }
  log::Infof("lazy connection manager closed");
}

// ---- HA groups

void Manager::UpdateRouteHAMap(const HAGroups& groups) {
  // Exclusive here; activeHAGroup and activateHAGroupPeers read under a shared lock.
  std::unique_lock lk(routesMu_);
  peerToHAGroups_.clear();
  haGroupToPeers_.clear();
  for (const auto& [id, routingPeers] : groups) {
    std::vector<std::string> peers;
    for (const auto& p : routingPeers) {
      // Empty keys and repeats are dropped; e.g. {"a", "a", ""} leaves ["a"], and fewer than two
      // distinct peers is no HA group.
      if (!p.empty() && std::find(peers.begin(), peers.end(), p) == peers.end()) peers.push_back(p);
    }
    if (peers.size() < 2) continue;
    for (const auto& p : peers) peerToHAGroups_[p].push_back(id);
    haGroupToPeers_[id] = std::move(peers);
  }
  log::Debugf("updated route HA mappings: %d HA groups, %d peers with routes", haGroupToPeers_.size(),
              peerToHAGroups_.size());
}

// Returns the first of the peer's groups with another managed member that is active and not in
// skip. The caller must hold managedPeersMu_, as managedPeers_ is read without it. skip lets peers
// idling in the same batch not hold each other: with group {A, B} and set {A, B} both go idle;
// with set {A} and B active, A waits.
std::optional<std::string> Manager::activeHAGroup(const std::string& peerKey,
                                                  const std::set<std::string>& skip) const {
  std::shared_lock lk(routesMu_);
  auto groups = peerToHAGroups_.find(peerKey);
  if (groups == peerToHAGroups_.end()) return std::nullopt;
  for (const auto& id : groups->second) {
    auto members = haGroupToPeers_.find(id);
    if (members == haGroupToPeers_.end()) continue;
    for (const auto& other : members->second) {
      if (other == peerKey || skip.count(other)) continue;
      auto cfg = managedPeers_.find(other);
      if (cfg == managedPeers_.end()) continue;
      auto mp = managedPeersByConnID_.find(cfg->second.PeerConnID);
      if (mp != managedPeersByConnID_.end() && mp->second.expectedWatcher == Watcher::Inactivity) return id;
    }
  }
  return std::nullopt;
}

// Collects partners from all of the trigger's groups, without repeats, under the shared lock and
// releases it before touching peers or the store; the caller holds managedPeersMu_.
void Manager::activateHAGroupPeers(const PeerConfig& trigger) {
  std::vector<std::string> partners, groupIDs;
  {
    std::shared_lock lk(routesMu_);
    auto groups = peerToHAGroups_.find(trigger.PublicKey);
    if (groups != peerToHAGroups_.end()) {
      groupIDs = groups->second;
      for (const auto& id : groups->second) {
        auto members = haGroupToPeers_.find(id);
        if (members == haGroupToPeers_.end()) continue;
        for (const auto& p : members->second) {
          if (p != trigger.PublicKey && std::find(partners.begin(), partners.end(), p) == partners.end()) {
            partners.push_back(p);
          }
        }
      }
    }
  }
  if (groupIDs.empty()) {
    trigger.Log.Debugf("peer is not part of any HA groups");
    return;
  }
  int activated = 0;
  for (const auto& key : partners) {
    ManagedPeer* mp = byKey(key);
    // Only idle partners are woken; active or unmanaged ones are skipped, and woken partners are
    // opened without a first packet.
    if (!mp || mp->expectedWatcher != Watcher::Activity) continue;
    activateSinglePeer(*mp);
    mp->peerCfg.Log.Infof("activated peer as part of HA group (triggered by %s)", trigger.PublicKey);
    store_->PeerConnOpen(engineCtx_, key);
    ++activated;
  }
  if (activated > 0) {
    trigger.Log.Infof("activated %d additional peers in HA groups for peer %s (groups: %v)", activated,
                      trigger.PublicKey, groupIDs);
  }
}

// ---- peers

Manager::ManagedPeer* Manager::byKey(const std::string& peerKey) {
  auto cfg = managedPeers_.find(peerKey);
  if (cfg == managedPeers_.end()) return nullptr;
  auto mp = managedPeersByConnID_.find(cfg->second.PeerConnID);
  return mp == managedPeersByConnID_.end() ? nullptr : &mp->second;
}

// Replaces the exclude list and returns the keys that are new to it. Newly excluded peers leave
// lazy management; peers dropped from the list are taken back as active and watched for idling. A
// key repeated in peers keeps its first config.
std::vector<std::string> Manager::ExcludePeer(const std::vector<PeerConfig>& peers) {
  std::lock_guard lk(managedPeersMu_);
  std::map<std::string, PeerConfig> fresh;
  for (const auto& p : peers) {
    p.Log.Infof("update excluded lazy connection list with peer: %s", p.PublicKey);
    fresh.emplace(p.PublicKey, p);
  }
  std::vector<std::string> added;
  for (const auto& [key, cfg] : fresh) {
    if (excludes_.count(key)) continue;
    added.push_back(key);
    cfg.Log.Infof("peer newly added to lazy connection exclude list");
    // No-op when the peer was not managed.
    removePeer(key);
  }
  for (const auto& [key, cfg] : excludes_) {
    if (fresh.count(key)) continue;
    cfg.Log.Infof("peer removed from lazy connection exclude list");
    // Its connection is open already: watch it for inactivity.
    addActivePeer(cfg);
  }
  excludes_ = std::move(fresh);
  return added;
}

Result<bool> Manager::AddPeer(const PeerConfig& peer) {
  std::lock_guard lk(managedPeersMu_);
  peer.Log.Debugf("adding peer to lazy connection manager");
  // true only for an excluded peer, which is not managed; every other outcome is false or an
  // error.
  if (excludes_.count(peer.PublicKey)) return true;
  if (managedPeers_.count(peer.PublicKey)) {
    peer.Log.Warnf("peer already managed");
    return false;
  }
  // The listener is armed before any map entry exists, so a failure leaves nothing recorded.
  if (Error err = armActivityListener(peer)) return err;
  managedPeers_[peer.PublicKey] = peer;
  ManagedPeer& mp = managedPeersByConnID_[peer.PeerConnID] = ManagedPeer{peer, Watcher::Activity};
  // A newcomer whose HA partner is already active wakes at once so the group stays together.
  if (auto group = activeHAGroup(peer.PublicKey, {})) {
    peer.Log.Debugf("peer belongs to active HA group %s, will activate immediately", *group);
    activateSinglePeer(mp);
    peer.Log.Infof("activated newly added peer due to active HA group peers");
    store_->PeerConnOpen(engineCtx_, peer.PublicKey);
  }
  return false;
}

// Always returns an empty Error; peers already managed are logged and skipped, and the exclude
// list is not checked.
Error Manager::AddActivePeers(const std::vector<PeerConfig>& peers) {
  std::lock_guard lk(managedPeersMu_);
  for (const auto& p : peers) {
    if (managedPeers_.count(p.PublicKey)) {
      p.Log.Errorf("peer already managed");
      continue;
    }
    addActivePeer(p);
  }
  return Error();
}

void Manager::addActivePeer(const PeerConfig& peer) {
  if (managedPeers_.count(peer.PublicKey)) {
    peer.Log.Warnf("peer already managed");
    return;
  }
  managedPeers_[peer.PublicKey] = peer;
  managedPeersByConnID_[peer.PeerConnID] = ManagedPeer{peer, Watcher::Inactivity};
  if (inactivity_) inactivity_->AddPeer(peer);
}

void Manager::RemovePeer(const std::string& peerKey) {
  std::lock_guard lk(managedPeersMu_);
  removePeer(peerKey);
}

void Manager::removePeer(const std::string& peerKey) {
  auto it = managedPeers_.find(peerKey);
  if (it == managedPeers_.end()) return;
  const PeerConfig cfg = it->second;
  cfg.Log.Infof("removing lazy peer");
  if (inactivity_) inactivity_->RemovePeer(peerKey);
  activity_->RemovePeer(cfg.Log, cfg.PeerConnID);
  // An idle peer's WireGuard entry (pointing at the listener) is ours: its
  // connection, never opened, would leave it behind.
  auto mp = managedPeersByConnID_.find(cfg.PeerConnID);
  // Only an idle peer's WireGuard entry is removed; an active peer's entry is left to its
  // connection.
  if (mp != managedPeersByConnID_.end() && mp->second.expectedWatcher == Watcher::Activity) {
    if (Error err = iface_->RemovePeer(peerKey)) cfg.Log.Warnf("failed to remove idle peer from interface: %v", err);
  }
  // Both maps lose the peer together, keeping them in step.
  managedPeersByConnID_.erase(cfg.PeerConnID);
  managedPeers_.erase(it);
}

Error Manager::armActivityListener(const PeerConfig& peer) {
  if (Error err = activity_->MonitorPeerActivity(peer)) return err;
  // The routed prefixes of the peer follow it to the listener's endpoint.
  if (reconcileAllowedIPs_) {
    if (Error err = reconcileAllowedIPs_(peer.PublicKey)) {
      peer.Log.Errorf("failed to reconcile routed allowed IPs on wake endpoint: %v", err);
    }
  }
  return Error();
}

bool Manager::activateSinglePeer(ManagedPeer& mp) {
  // false for a peer already active; otherwise drops its listener and starts its inactivity watch
  // with a fresh since time.
  if (mp.expectedWatcher == Watcher::Inactivity) return false;
  mp.expectedWatcher = Watcher::Inactivity;
  activity_->RemovePeer(mp.peerCfg.Log, mp.peerCfg.PeerConnID);
  if (inactivity_) inactivity_->AddPeer(mp.peerCfg);
  return true;
}

void Manager::onPeerActivity(const activity::OnActivityEvent& e) {
  auto it = managedPeersByConnID_.find(e.PeerConnID);
  // Can happen when the event was queued before the peer was removed.
  if (it == managedPeersByConnID_.end()) {
    log::Errorf("peer not found by conn id: %v", e.PeerConnID);
    return;
  }
  ManagedPeer& mp = it->second;
  // The peer was woken by another path (remote signal, HA partner) before this event was handled.
  if (mp.expectedWatcher != Watcher::Activity) {
    mp.peerCfg.Log.Warnf("ignore activity event");
    return;
  }
  mp.peerCfg.Log.Infof("detected peer activity");
  activateSinglePeer(mp);
  const PeerConfig cfg = mp.peerCfg;
  activateHAGroupPeers(cfg);
  // The packet the listener kept is passed on so it is not lost; it is empty when nothing was
  // captured.
  store_->PeerConnOpenWithFirstPacket(engineCtx_, cfg.PublicKey, e.FirstPacket);
}

bool Manager::ActivatePeer(const std::string& peerKey) {
  std::lock_guard lk(managedPeersMu_);
  ManagedPeer* mp = byKey(peerKey);
  // false for an unknown or already active peer; this path opens no connection itself, only the HA
  // partners are opened.
  if (!mp || mp->expectedWatcher != Watcher::Activity) return false;
  mp->peerCfg.Log.Infof("activate peer from inactive state by remote signal message");
  activateSinglePeer(*mp);
  const PeerConfig cfg = mp->peerCfg;
  activateHAGroupPeers(cfg);
  return true;
}

void Manager::DeactivatePeer(const std::string& peerConnID) {
  std::lock_guard lk(managedPeersMu_);
  auto it = managedPeersByConnID_.find(peerConnID);
  // Only an active peer is affected; HA groups are not consulted, unlike the timeout path.
  if (it == managedPeersByConnID_.end() || it->second.expectedWatcher != Watcher::Inactivity) return;
  ManagedPeer& mp = it->second;
  store_->PeerConnClose(mp.peerCfg.PublicKey);
  mp.peerCfg.Log.Infof("start activity monitor");
  mp.expectedWatcher = Watcher::Activity;
  if (inactivity_) inactivity_->RemovePeer(mp.peerCfg.PublicKey);
  if (Error err = armActivityListener(mp.peerCfg)) mp.peerCfg.Log.Errorf("failed to create activity monitor: %v", err);
}

void Manager::onPeerInactivityTimedOut(const std::set<std::string>& keys) {
  for (const auto& key : keys) {
    auto cfg = managedPeers_.find(key);
    if (cfg == managedPeers_.end()) {
      log::Errorf("peer not found by peerId: %v", key);
      continue;
    }
    auto it = managedPeersByConnID_.find(cfg->second.PeerConnID);
    if (it == managedPeersByConnID_.end()) {
      log::Errorf("peer not found by conn id: %v", cfg->second.PeerConnID);
      continue;
    }
    ManagedPeer& mp = it->second;
    if (mp.expectedWatcher != Watcher::Inactivity) {
      mp.peerCfg.Log.Warnf("ignore inactivity event");
      continue;
    }
    // keys is passed as skip so peers timing out in the same set do not defer each other.
    if (activeHAGroup(key, keys)) {
      mp.peerCfg.Log.Infof("defer inactivity due to active HA group peers");
      continue;
    }
    mp.peerCfg.Log.Infof("connection timed out");
    // Closes the connection and tells the remote this side goes idle, then re-arms the listener.
    store_->PeerConnIdle(key);
    mp.expectedWatcher = Watcher::Activity;
    if (inactivity_) inactivity_->RemovePeer(key);
    mp.peerCfg.Log.Infof("start activity monitor");
    if (Error err = armActivityListener(mp.peerCfg)) mp.peerCfg.Log.Errorf("failed to create activity monitor: %v", err);
  }
}

// nullopt for unmanaged peers, excluded ones included.
std::optional<Manager::Watcher> Manager::PeerState(const std::string& peerKey) const {
  std::lock_guard lk(managedPeersMu_);
  auto cfg = managedPeers_.find(peerKey);
  if (cfg == managedPeers_.end()) return std::nullopt;
  auto mp = managedPeersByConnID_.find(cfg->second.PeerConnID);
  if (mp == managedPeersByConnID_.end()) return std::nullopt;
  return mp->second.expectedWatcher;
}

}  // namespace sl::lazyconn
