/*
 * Keeps the client's observable state: remote peers indexed by public key and by address, the
 * local peer, management and signal connection state, routes, resolved domains, DNS and relay
 * health, and an event history. Most data sits under the shared mutex mux_, while events,
 * state-change subscribers and relay data have mutexes of their own and the route lookup locks
 * itself. Mutating methods change state under mux_, collect the affected watchers and a router
 * snapshot there, deliver after releasing it, and end with NotifyStateChange. Listener reports go
 * through notifier_, which is called under mux_ and only queues them.
 */
#include "client/status/status.hpp"

#include <utility>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace sl::peer {

const Error ErrPeerDoesNotExist = NewError("peer doesn't exist");
const Error ErrPeerAlreadyExists = NewError("peer already exist");
const Error ErrNoPeerToRemove = NewError("no peer with to remove");

namespace {

const Error ErrRelayClientNotConnected = NewError("relay client not connected");
const Error ErrNoWgInterface = NewError("wgInterface is nil, cannot retrieve peers status");

std::string AddressText(const LocalPeerState& p) {
  if (p.IPv6.empty()) return p.IP;
  return p.IP + "\n" + p.IPv6;
}

// Route texts that are not network prefixes (domain routes) have no place
// in the route-id lookup.
std::optional<Prefix> ParseRoute(const std::string& route) {
  // Both a failed parse and a parsed but invalid prefix give nullopt; callers still update the
  // textual route set but skip the lookup.
  if (auto p = Prefix::Parse(route); p.ok() && p->IsValid()) return *p;
  return std::nullopt;
}

}  // namespace

// ---- event queue

void EventQueue::Add(SystemEvent e) {
  // Appends, then drops from the front until at most maxSize_ remain, so with maxSize_ 3 a fourth
  // event evicts the oldest and the history keeps the newest in arrival order.
  std::lock_guard<std::mutex> lk(mu_);
  events_.push_back(std::move(e));
  while (events_.size() > maxSize_) events_.pop_front();
}

// A copy taken under the queue's own lock, oldest first.
std::vector<SystemEvent> EventQueue::GetAll() const {
  std::lock_guard<std::mutex> lk(mu_);
  return {events_.begin(), events_.end()};
}

// ---- construction

Status::Status(std::string managementAddress) : mgmAddress_(std::move(managementAddress)) {}

Status::~Status() { UnsubscribeAll(); }

// Each subscriber map is swapped out under its own lock and closed afterwards, so no lock is held
// while closing and the maps are left empty; a later unsubscribe finds nothing to erase.
void Status::UnsubscribeAll() {
  std::map<std::string, SubMap> routeSubs;
  {
    std::unique_lock lk(mux_);
    routeSubs.swap(changeNotify_);
  }
  for (auto& [key, subs] : routeSubs) {
    for (auto& [id, sub] : subs) sub->Events().Close();
  }
  std::map<std::string, std::shared_ptr<EventSubscription>> events;
  {
    std::lock_guard<std::mutex> lk(eventMux_);
    events.swap(eventStreams_);
  }
  for (auto& [id, sub] : events) sub->Events().Close();
  std::map<std::string, std::shared_ptr<LatestSlot<StateChangeSignal>>> changes;
  {
    std::lock_guard<std::mutex> lk(stateChangeMux_);
    changes.swap(stateChangeStreams_);
  }
  for (auto& [id, q] : changes) q->Close();
}

// ---- peers

int Status::PeerCountLocked() const { return static_cast<int>(peers_.size() + offlinePeers_.size()); }

Error Status::AddPeer(const std::string& pubKey, const std::string& fqdn, const std::string& ip,
                      const std::string& ipv6) {
  std::unique_lock lk(mux_);
  // A key already present is refused and its stored state is left untouched; new peers start Idle.
  if (peers_.contains(pubKey)) return ErrPeerAlreadyExists;
  State st;
  st.PubKey = pubKey;
  st.IP = ip;
  st.IPv6 = ipv6;
  st.FQDN = fqdn;
  st.ConnStatus = StatusIdle;
  peers_.emplace(pubKey, std::move(st));
  // An address maps to the newest peer given it, overwriting an earlier owner's entry; RemovePeer
  // checks this ownership before erasing.
  if (!ip.empty()) ipToKey_[ip] = pubKey;
  if (!ipv6.empty()) ipToKey_[ipv6] = pubKey;
  // Only flags the change; the listener and route watchers hear of it when
  // FinishPeerListModifications runs, so a batch of adds and removes yields one report.
  peerListChangedForNotification_ = true;
  return {};
}

Error Status::RemovePeer(const std::string& pubKey) {
  std::unique_lock lk(mux_);
  auto it = peers_.find(pubKey);
  if (it == peers_.end()) return ErrNoPeerToRemove;
  // An address may have been handed to another peer meanwhile; its entry
  // then belongs to that peer.
  for (const std::string* addr : {&it->second.IP, &it->second.IPv6}) {
    if (addr->empty()) continue;
    auto k = ipToKey_.find(*addr);
    if (k != ipToKey_.end() && k->second == pubKey) ipToKey_.erase(k);
  }
  peers_.erase(it);
  peerListChangedForNotification_ = true;
  return {};
}

Error Status::UpdatePeerFQDN(const std::string& pubKey, const std::string& fqdn) {
  std::unique_lock lk(mux_);
  auto it = peers_.find(pubKey);
  if (it == peers_.end()) return ErrPeerDoesNotExist;
  it->second.FQDN = fqdn;
  return {};
}

Error Status::UpdatePeerSSHHostKey(const std::string& pubKey, const std::vector<uint8_t>& key) {
  std::unique_lock lk(mux_);
  auto it = peers_.find(pubKey);
  if (it == peers_.end()) return ErrPeerDoesNotExist;
  it->second.SSHHostKey = key;
  return {};
}

// Replaced as a whole and kept out of peers_ and ipToKey_, so GetPeer and the address lookups
// never find offline peers, though they count in PeerCountLocked and appear in GetPeerStates and
// GetFullStatus.
void Status::ReplaceOfflinePeers(const std::vector<State>& peers) {
  std::unique_lock lk(mux_);
  offlinePeers_ = peers;
  peerListChangedForNotification_ = true;
}

void Status::FinishPeerListModifications() {
  RouterStates snapshot;
  std::vector<std::string> missing;
  SubList subs;
  {
    std::unique_lock lk(mux_);
    // Nothing is reported without an add, remove or offline replacement since the last call; the
    // flag is cleared first, so an immediate second call reports nothing.
    if (!peerListChangedForNotification_) return;
    peerListChangedForNotification_ = false;
    // Queued (not delivered) here, so counts reach the listener in the order
    // the changes were made.
    notifier_.PeerListChanged(PeerCountLocked());
    // Watchers of every peer are collected, not only of changed ones; the snapshot is built only
    // when at least one watcher exists.
    for (const auto& [key, m] : changeNotify_) {
      for (const auto& [id, sub] : m) subs.push_back(sub);
    }
    if (!subs.empty()) snapshot = RouterSnapshotLocked(missing);
  }
  DispatchSnapshot(snapshot, subs, missing);
  NotifyStateChange();
}

Result<State> Status::GetPeer(const std::string& pubKey) const {
  std::shared_lock lk(mux_);
  auto it = peers_.find(pubKey);
  // A copy of the stored state is returned; offline peers are not searched.
  if (it == peers_.end()) return ErrPeerNotFound;
  return it->second;
}

std::optional<State> Status::PeerStateByIP(const std::string& ip) const {
  if (ip.empty()) return std::nullopt;
  std::shared_lock lk(mux_);
  // Uses the index built by AddPeer, so both the IPv4 and the IPv6 address match; an index entry
  // whose peer is gone counts as not found.
  auto k = ipToKey_.find(ip);
  if (k == ipToKey_.end()) return std::nullopt;
  auto it = peers_.find(k->second);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Status::PeerByIP(const std::string& ip) const {
  if (ip.empty()) return std::nullopt;
  std::shared_lock lk(mux_);
  // Unlike PeerStateByIP this scans peers_ and compares only the IP field, not IPv6, returning the
  // first match's FQDN.
  for (const auto& [key, st] : peers_) {
    if (st.IP == ip) return st.FQDN;
  }
  return std::nullopt;
}

std::vector<State> Status::GetPeerStates() const {
  std::shared_lock lk(mux_);
  std::vector<State> out;
  // Entries from peers_ come first, then offline peers in the order they were given.
  out.reserve(peers_.size() + offlinePeers_.size());
  for (const auto& [key, st] : peers_) out.push_back(st);
  out.insert(out.end(), offlinePeers_.begin(), offlinePeers_.end());
  return out;
}

// ---- connection state

template <class Merge>
Error Status::UpdateConnState(const State& received, Merge merge) {
  // Shared path of the Update*State methods: merge applies the received fields to the stored state
  // and returns whether that peer's route watchers must hear of it. An unknown key returns
  // ErrPeerDoesNotExist with nothing signalled; otherwise the snapshot is taken under mux_,
  // delivered after release, and the change signal fires.
  RouterStates snapshot;
  std::vector<std::string> missing;
  SubList subs;
  {
    std::unique_lock lk(mux_);
    auto it = peers_.find(received.PubKey);
    if (it == peers_.end()) return ErrPeerDoesNotExist;
    State& stored = it->second;
    const ConnStatus oldStatus = stored.ConnStatus;
    const bool dispatchWanted = merge(stored, received);
    const bool statusChanged = stored.ConnStatus != oldStatus;
    // Reports the count, which a status change leaves unchanged, on each status transition.
    if (statusChanged) notifier_.PeerListChanged(PeerCountLocked());
    if (dispatchWanted) {
      // Only this peer's watchers are collected, but the snapshot covers every watched peer.
      subs = SubscriptionsLocked(received.PubKey);
      if (!subs.empty()) snapshot = RouterSnapshotLocked(missing);
    }
  }
  DispatchSnapshot(snapshot, subs, missing);
  NotifyStateChange();
  return {};
}

namespace {

void CopyIce(State& to, const State& from) {
  to.LocalIceCandidateType = from.LocalIceCandidateType;
  to.RemoteIceCandidateType = from.RemoteIceCandidateType;
  to.LocalIceCandidateEndpoint = from.LocalIceCandidateEndpoint;
  to.RemoteIceCandidateEndpoint = from.RemoteIceCandidateEndpoint;
}

// Whether route watchers must hear about this change.
bool StatusOrRelayChanged(const State& before, const State& after) {
  // Only status and relay flag are compared; ICE endpoints, relay address and the Rosenpass flag
  // can change without a dispatch.
  return before.ConnStatus != after.ConnStatus || before.Relayed != after.Relayed;
}

}  // namespace

Error Status::UpdatePeerState(const State& received) {
  return UpdateConnState(received, [](State& st, const State& r) {
    // Fields are copied only when the status differs; a received state with the same status leaves
    // every stored field, ICE and relay data included, as it was.
    if (r.ConnStatus != st.ConnStatus) {
      st.ConnStatus = r.ConnStatus;
      st.ConnStatusUpdate = r.ConnStatusUpdate;
      st.Relayed = r.Relayed;
      CopyIce(st, r);
      st.RelayServerAddress = r.RelayServerAddress;
      st.RosenpassEnabled = r.RosenpassEnabled;
    }
    // Watchers are told whenever the received status is Idle, even if the peer already was Idle,
    // and for no other status: Connected to Idle dispatches, Idle to Connecting does not.
    return r.ConnStatus == StatusIdle;
  });
}

Error Status::UpdatePeerICEState(const State& received) {
  // Unlike UpdatePeerState, copies whatever the status and leaves RelayServerAddress as stored.
  return UpdateConnState(received, [](State& st, const State& r) {
    const State before = st;
    st.ConnStatus = r.ConnStatus;
    st.ConnStatusUpdate = r.ConnStatusUpdate;
    st.Relayed = r.Relayed;
    CopyIce(st, r);
    st.RosenpassEnabled = r.RosenpassEnabled;
    return StatusOrRelayChanged(before, st);
  });
}

Error Status::UpdatePeerICEStateToDisconnected(const State& received) {
  // RosenpassEnabled and RelayServerAddress are left as stored.
  return UpdateConnState(received, [](State& st, const State& r) {
    const State before = st;
    st.ConnStatus = r.ConnStatus;
    st.Relayed = r.Relayed;
    st.ConnStatusUpdate = r.ConnStatusUpdate;
    CopyIce(st, r);
    return StatusOrRelayChanged(before, st);
  });
}

Error Status::UpdatePeerRelayedState(const State& received) {
  // ICE candidate fields are left as stored.
  return UpdateConnState(received, [](State& st, const State& r) {
    const State before = st;
    st.ConnStatus = r.ConnStatus;
    st.ConnStatusUpdate = r.ConnStatusUpdate;
    st.Relayed = r.Relayed;
    st.RelayServerAddress = r.RelayServerAddress;
    st.RosenpassEnabled = r.RosenpassEnabled;
    return StatusOrRelayChanged(before, st);
  });
}

Error Status::UpdatePeerRelayedStateToDisconnected(const State& received) {
  return UpdateConnState(received, [](State& st, const State& r) {
    const State before = st;
    st.ConnStatus = r.ConnStatus;
    st.Relayed = r.Relayed;
    st.ConnStatusUpdate = r.ConnStatusUpdate;
    // The relay address is cleared rather than copied; ICE fields and RosenpassEnabled stay as
    // stored.
    st.RelayServerAddress.clear();
    return StatusOrRelayChanged(before, st);
  });
}

Error Status::UpdateWireGuardPeerState(const std::string& pubKey, Time lastHandshake, int64_t bytesTx,
                                       int64_t bytesRx) {
  std::unique_lock lk(mux_);
  auto it = peers_.find(pubKey);
  if (it == peers_.end()) return ErrPeerDoesNotExist;
  // The values replace the stored ones rather than adding to them; no watcher or change signal is
  // triggered.
  it->second.LastWireguardHandshake = lastHandshake;
  it->second.BytesTx = bytesTx;
  it->second.BytesRx = bytesRx;
  return {};
}

Error Status::UpdateLatency(const std::string& pubKey, Duration latency) {
  // A zero or negative latency is dropped before the peer is looked up, so UpdateLatency(k, 0ms)
  // returns no error whatever k is.
  if (latency <= Duration::zero()) return {};
  std::unique_lock lk(mux_);
  auto it = peers_.find(pubKey);
  if (it == peers_.end()) return ErrPeerDoesNotExist;
  it->second.Latency = latency;
  return {};
}

// ---- route watchers

Status::SubList Status::SubscriptionsLocked(const std::string& key) const {
  SubList out;
  auto it = changeNotify_.find(key);
  if (it == changeNotify_.end()) return out;
  // Shared pointers are copied out so delivery can run after mux_ is released while the
  // subscriptions stay alive.
  for (const auto& [id, sub] : it->second) out.push_back(sub);
  return out;
}

RouterStates Status::RouterSnapshotLocked(std::vector<std::string>& missing) const {
  RouterStates out;
  for (const auto& [key, subs] : changeNotify_) {
    // Covers every key with at least one watcher; a watched key absent from peers_, such as an
    // offline or removed peer, goes into missing instead of the snapshot.
    if (subs.empty()) continue;
    auto it = peers_.find(key);
    if (it == peers_.end()) {
      missing.push_back(key);
      continue;
    }
    out[key] = RouterState{it->second.ConnStatus, it->second.Relayed, it->second.Latency};
  }
  return out;
}

void Status::DispatchSnapshot(const RouterStates& snapshot, const SubList& subs,
                              const std::vector<std::string>& missing) {
  // Without subscribers nothing is logged, even for missing keys.
  if (subs.empty()) return;
  for (const std::string& key : missing) log::Warnf("router peer not found in peers list: %s", key);
  // Newest wins: a watcher that has not read the previous snapshot gets this
  // one instead, and a cancelled or slow watcher never holds us up.
  for (const auto& sub : subs) {
    // Watchers whose context ended are skipped but stay registered until unsubscribed.
    if (sub->Ctx().Done()) continue;
    sub->Events().Put(snapshot);
  }
}

std::shared_ptr<StatusChangeSubscription> Status::SubscribeToPeerStateChanges(const Context& ctx,
                                                                              const std::string& peerKey) {
  // Each subscription gets a fresh UUID, so one peer can have many watchers, stored by key and
  // then id.
  auto sub = std::make_shared<StatusChangeSubscription>(peerKey, NewUUIDv4(), ctx);
  std::unique_lock lk(mux_);
  changeNotify_[peerKey][sub->ID()] = sub;
  return sub;
}

void Status::UnsubscribePeerStateChanges(const std::shared_ptr<StatusChangeSubscription>& sub) {
  if (!sub) return;
  {
    std::unique_lock lk(mux_);
    // The peer's map is dropped once its last watcher leaves; the events are closed after mux_ is
    // released even when the subscription was no longer registered.
    auto it = changeNotify_.find(sub->PeerID());
    if (it != changeNotify_.end()) {
      it->second.erase(sub->ID());
      if (it->second.empty()) changeNotify_.erase(it);
    }
  }
  sub->Events().Close();
}

// ---- routes

Error Status::AddPeerStateRoute(const std::string& pubKey, const std::string& route, const std::string& resourceID) {
  bool updated = false;
  {
    std::unique_lock lk(mux_);
    auto it = peers_.find(pubKey);
    if (it == peers_.end()) return ErrPeerDoesNotExist;
    // The route text enters the peer's set even when it is not a prefix; only parsable prefixes
    // reach the lookup, and updated is true when the prefix was listed and only its resource id
    // changed.
    it->second.Routes.insert(route);
    if (auto p = ParseRoute(route)) updated = routeIDLookup_.AddRemoteRouteID(resourceID, *p);
    // Reports the count, which a route leaves unchanged, to the listener.
    notifier_.PeerListChanged(PeerCountLocked());
  }
  if (updated) log::Tracef("resourceID for route %v updated to %s in remote routes", route, resourceID);
  NotifyStateChange();
  return {};
}

Error Status::RemovePeerStateRoute(const std::string& pubKey, const std::string& route) {
  {
    std::unique_lock lk(mux_);
    auto it = peers_.find(pubKey);
    if (it == peers_.end()) return ErrPeerDoesNotExist;
    it->second.Routes.erase(route);
    // The remote table is keyed by prefix alone, so this removes the entry whichever peer added
    // it.
    if (auto p = ParseRoute(route)) routeIDLookup_.RemoveRemoteRouteID(*p);
    notifier_.PeerListChanged(PeerCountLocked());
  }
  NotifyStateChange();
  return {};
}

void Status::AddLocalPeerStateRoute(const std::string& route, const std::string& resourceID) {
  bool updated = false;
  {
    std::unique_lock lk(mux_);
    localPeer_.Routes.insert(route);
    // The lookup's own lock is taken here while mux_ is held; local route changes report nothing
    // to the listener and fire no change signal.
    if (auto p = ParseRoute(route)) updated = routeIDLookup_.AddLocalRouteID(resourceID, *p);
  }
  if (updated) log::Tracef("resourceID for route %v updated to %s in local routes", route, resourceID);
}

void Status::RemoveLocalPeerStateRoute(const std::string& route) {
  std::unique_lock lk(mux_);
  localPeer_.Routes.erase(route);
  if (auto p = ParseRoute(route)) routeIDLookup_.RemoveLocalRouteID(*p);
}

void Status::CleanLocalPeerStateRoutes() {
  std::unique_lock lk(mux_);
  localPeer_.Routes.clear();
  // The lookup's local table mirrors the local route set; left behind, its
  // entries would keep attributing traffic to routes this peer no longer
  // serves.
  routeIDLookup_.ClearLocalRoutes();
}

void Status::AddResolvedIPLookupEntry(const Prefix& prefix, const std::string& resourceID) {
  // Only the prefix's address is recorded, as an exact-match entry; the lookup locks itself, so
  // mux_ is not taken.
  routeIDLookup_.AddResolvedIP(resourceID, prefix.Addr());
}

void Status::RemoveResolvedIPLookupEntry(const std::string& route) {
  auto p = ParseRoute(route);
  // A route text that does not parse is logged at debug level and ignored.
  if (!p) {
    log::Debugf("failed to parse resolved route %s", route);
    return;
  }
  // Removes by the prefix's address, the same key AddResolvedIPLookupEntry stores.
  routeIDLookup_.RemoveResolvedIP(p->Addr());
}

void Status::UpdateResolvedDomainsStates(const std::string& originalDomain, const std::string& resolvedDomain,
                                         const std::vector<Prefix>& prefixes, const std::string& resourceID) {
  std::unique_lock lk(mux_);
  // Keyed by resolved domain, remembering the original domain as parent; each prefix's address
  // becomes an exact-match entry for resourceID.
  resolvedDomainsStates_[resolvedDomain] = ResolvedDomainInfo{prefixes, originalDomain};
  for (const Prefix& p : prefixes) routeIDLookup_.AddResolvedIP(resourceID, p.Addr());
}

void Status::DeleteResolvedDomainsStates(const std::string& domain) {
  std::unique_lock lk(mux_);
  // Removes every entry whose parent is domain, with each of its addresses; erase returns the next
  // iterator, so the loop continues past the erased entry.
  for (auto it = resolvedDomainsStates_.begin(); it != resolvedDomainsStates_.end();) {
    if (it->second.ParentDomain != domain) {
      ++it;
      continue;
    }
    for (const Prefix& p : it->second.Prefixes) routeIDLookup_.RemoveResolvedIP(p.Addr());
    it = resolvedDomainsStates_.erase(it);
  }
}

std::map<std::string, ResolvedDomainInfo> Status::GetResolvedDomainsStates() const {
  std::shared_lock lk(mux_);
  return resolvedDomainsStates_;
}

// Takes no mux_; the lookup locks itself.
RouteMatch Status::CheckRoutes(const IPAddr& ip) const { return routeIDLookup_.Lookup(ip); }

// ---- local peer and services

void Status::NotifyAddressLocked() { notifier_.LocalAddressChanged(localPeer_.FQDN, AddressText(localPeer_)); }

// Called with mux_ held; notifier_ only queues the report.
void Status::NotifyServerStatesLocked() { notifier_.UpdateServerStates(managementConnected_, signalConnected_); }

void Status::UpdateLocalPeerState(const LocalPeerState& state) {
  {
    std::unique_lock lk(mux_);
    // The whole local state is replaced and its FQDN and joined addresses are reported in the same
    // critical section, so reports follow the order of updates.
    localPeer_ = state;
    NotifyAddressLocked();
  }
  NotifyStateChange();
}

LocalPeerState Status::GetLocalPeerState() const {
  std::shared_lock lk(mux_);
  return localPeer_;
}

void Status::CleanLocalPeerState() {
  {
    std::unique_lock lk(mux_);
    // The cleared state reports an empty FQDN and empty address text.
    localPeer_ = LocalPeerState{};
    NotifyAddressLocked();
  }
  NotifyStateChange();
}

void Status::MarkManagementConnected() {
  {
    std::unique_lock lk(mux_);
    // A repeated call while connected without error changes and signals nothing.
    if (managementConnected_ && !managementError_) return;
    managementConnected_ = true;
    managementError_ = Error();
    NotifyServerStatesLocked();
  }
  NotifyStateChange();
}

void Status::MarkManagementDisconnected(const Error& err) {
  {
    std::unique_lock lk(mux_);
    // Skipped only when already disconnected with an error matching err by Is; a different error
    // is recorded and reported again.
    if (!managementConnected_ && Is(managementError_, err)) return;
    managementConnected_ = false;
    managementError_ = err;
    NotifyServerStatesLocked();
  }
  NotifyStateChange();
}

void Status::MarkSignalConnected() {
  {
    std::unique_lock lk(mux_);
    if (signalConnected_ && !signalError_) return;
    signalConnected_ = true;
    signalError_ = Error();
    NotifyServerStatesLocked();
  }
  NotifyStateChange();
}

void Status::MarkSignalDisconnected(const Error& err) {
  {
    std::unique_lock lk(mux_);
    if (!signalConnected_ && Is(signalError_, err)) return;
    signalConnected_ = false;
    signalError_ = err;
    NotifyServerStatesLocked();
  }
  NotifyStateChange();
}

void Status::UpdateSignalAddress(const std::string& address) {
  std::unique_lock lk(mux_);
  // Address, Rosenpass and lazy-connection updates neither report to the listener nor fire the
  // change signal.
  signalAddress_ = address;
}

void Status::UpdateManagementAddress(const std::string& address) {
  std::unique_lock lk(mux_);
  mgmAddress_ = address;
}

void Status::UpdateRosenpass(bool enabled, bool permissive) {
  std::unique_lock lk(mux_);
  rosenpassEnabled_ = enabled;
  rosenpassPermissive_ = permissive;
}

void Status::UpdateLazyConnection(bool enabled) {
  std::unique_lock lk(mux_);
  lazyConnectionEnabled_ = enabled;
}

void Status::SetSessionExpiresAt(Time t) {
  {
    std::unique_lock lk(mux_);
    // An unchanged time fires no change signal.
    if (sessionExpiresAt_ == t) return;
    sessionExpiresAt_ = t;
  }
  NotifyStateChange();
}

Time Status::GetSessionExpiresAt() const {
  std::shared_lock lk(mux_);
  return sessionExpiresAt_;
}

ManagementState Status::GetManagementState() const {
  std::shared_lock lk(mux_);
  return ManagementState{mgmAddress_, managementConnected_, managementError_};
}

SignalState Status::GetSignalState() const {
  std::shared_lock lk(mux_);
  return SignalState{signalAddress_, signalConnected_, signalError_};
}

bool Status::IsLoginRequired() const {
  std::shared_lock lk(mux_);
  // True only when management is disconnected with an error whose code is InvalidArgument or
  // PermissionDenied; connected, or disconnected without error, gives false.
  if (managementConnected_ || !managementError_) return false;
  StatusCode c = CodeOf(managementError_);
  return c == StatusCode::InvalidArgument || c == StatusCode::PermissionDenied;
}

void Status::ClientStart() { notifier_.ClientStart(); }
void Status::ClientStop() { notifier_.ClientStop(); }
void Status::ClientTeardown() { notifier_.ClientTeardown(); }
void Status::SetNetworkAvailable(bool available) { notifier_.SetNetworkAvailable(available); }
void Status::SetConnectionListener(std::shared_ptr<Listener> listener) { notifier_.SetListener(std::move(listener)); }
void Status::RemoveConnectionListener() { notifier_.RemoveListener(); }

// ---- health

void Status::SetRelayMgr(std::shared_ptr<RelayStatusSource> mgr) {
  // Relay data sits under relayMux_, apart from mux_.
  std::unique_lock lk(relayMux_);
  relayMgr_ = std::move(mgr);
}

void Status::UpdateRelayStates(const std::vector<ProbeResult>& states) {
  std::unique_lock lk(relayMux_);
  relayStates_ = states;
}

std::vector<ProbeResult> Status::GetRelayStates() const {
  std::vector<ProbeResult> out;
  std::shared_ptr<RelayStatusSource> mgr;
  {
    std::shared_lock lk(relayMux_);
    // Stored probe results come first; the manager's view is appended after them.
    out = relayStates_;
    mgr = relayMgr_;
  }
  if (!mgr) return out;
  // The manager has locks of its own: ask it with ours released.
  std::vector<RelayConnState> states = mgr->RelayStates();
  if (!states.empty()) {
    // Reported connections are appended with an empty third field and their own transport.
    for (auto& s : states) out.push_back(ProbeResult{std::move(s.URL), s.Err, "", std::move(s.Transport)});
    return out;
  }
  // With no connections reported, each server URL is listed with the manager's connect error, or
  // ErrRelayClientNotConnected when it has none: two URLs and no error give two entries carrying
  // ErrRelayClientNotConnected.
  Error err = mgr->RelayConnectError();
  if (!err) err = ErrRelayClientNotConnected;
  for (auto& url : mgr->ServerURLs()) out.push_back(ProbeResult{std::move(url), err, "", ""});
  return out;
}

void Status::UpdateDNSStates(const std::vector<NSGroupState>& states) {
  std::unique_lock lk(mux_);
  nsGroupStates_ = states;
}

std::vector<NSGroupState> Status::GetDNSStates() const {
  std::shared_lock lk(mux_);
  return nsGroupStates_;
}

void Status::SetIngressGwMgr(std::shared_ptr<IngressGwStatus> mgr) {
  std::unique_lock lk(mux_);
  ingressGwMgr_ = std::move(mgr);
}

std::vector<ForwardRuleInfo> Status::ForwardingRules() const {
  std::shared_ptr<IngressGwStatus> mgr;
  {
    std::shared_lock lk(mux_);
    // The manager pointer is copied under mux_ and called after release; with none set the result
    // is empty.
    mgr = ingressGwMgr_;
  }
  if (!mgr) return {};
  return mgr->ForwardingRules();
}

void Status::SetWgIface(std::shared_ptr<WGIfaceStatus> iface) {
  std::unique_lock lk(mux_);
  wgIface_ = std::move(iface);
}

Error Status::RefreshWireGuardStats() {
  std::shared_ptr<WGIfaceStatus> iface;
  {
    std::shared_lock lk(mux_);
    iface = wgIface_;
  }
  // Without an interface this succeeds and refreshes nothing.
  if (!iface) return {};
  // The device read may block; it runs before the lock is taken.
  Result<WGDeviceStats> stats = iface->FullStats();
  // On a failed read the error is wrapped and no peer is touched.
  if (!stats.ok()) return Errorf("get wireguard stats: %w", stats.error());
  std::unique_lock lk(mux_);
  for (const WGPeerStats& p : stats->Peers) {
    auto it = peers_.find(p.PublicKey);
    // Device peers unknown to peers_ are skipped; known peers absent from the device keep their
    // old values.
    if (it == peers_.end()) continue;
    it->second.LastWireguardHandshake = p.LastHandshake;
    it->second.BytesTx = p.TxBytes;
    it->second.BytesRx = p.RxBytes;
  }
  return {};
}

Result<WGDeviceStats> Status::PeersStatus() const {
  std::shared_ptr<WGIfaceStatus> iface;
  {
    std::shared_lock lk(mux_);
    iface = wgIface_;
  }
  // Unlike RefreshWireGuardStats, a missing interface is an error here.
  if (!iface) return ErrNoWgInterface;
  return iface->FullStats();
}

// ---- events

void Status::PublishEvent(EventSeverity severity, EventCategory category, const std::string& message,
                          const std::string& userMessage, const std::map<std::string, std::string>& metadata) {
  SystemEvent ev;
  ev.Id = NewUUIDv4();
  ev.Severity = severity;
  ev.Category = category;
  ev.Message = message;
  ev.UserMessage = userMessage;
  ev.Timestamp = Time::Now();
  ev.Metadata = metadata;
  int skipped = 0;
  {
    std::lock_guard<std::mutex> lk(eventMux_);
    // The event enters the history even when some stream refuses it.
    eventQueue_.Add(ev);
    for (auto& [id, sub] : eventStreams_) {
      // TryPush does not wait; a stream that refuses the event misses it, and each miss is logged
      // once after eventMux_ is released.
      if (!sub->Events().TryPush(ev)) ++skipped;
    }
  }
  for (int i = 0; i < skipped; ++i) log::Debugf("event stream buffer full, skipping event: %v", ev);
  log::Debugf("event published: %v", ev);
}

std::shared_ptr<EventSubscription> Status::SubscribeToEvents() {
  auto sub = std::make_shared<EventSubscription>(NewUUIDv4());
  std::lock_guard<std::mutex> lk(eventMux_);
  eventStreams_[sub->ID()] = sub;
  return sub;
}

void Status::UnsubscribeFromEvents(const std::shared_ptr<EventSubscription>& sub) {
  // A null subscription is ignored; otherwise its events are closed after it is removed and the
  // lock released.
  if (!sub) return;
  {
    std::lock_guard<std::mutex> lk(eventMux_);
    eventStreams_.erase(sub->ID());
  }
  sub->Events().Close();
}

// The history has its own lock, so no mux_ is taken.
std::vector<SystemEvent> Status::GetEventHistory() const { return eventQueue_.GetAll(); }

// ---- generic change signal

StateChangeSubscription Status::SubscribeToStateChanges() {
  // Each subscription gets its own slot, registered under a new id.
  StateChangeSubscription sub{NewUUIDv4(), std::make_shared<LatestSlot<StateChangeSignal>>()};
  std::lock_guard<std::mutex> lk(stateChangeMux_);
  stateChangeStreams_[sub.ID] = sub.Queue;
  return sub;
}

void Status::UnsubscribeFromStateChanges(const std::string& id) {
  std::shared_ptr<LatestSlot<StateChangeSignal>> q;
  {
    std::lock_guard<std::mutex> lk(stateChangeMux_);
    auto it = stateChangeStreams_.find(id);
    // An unknown id closes nothing.
    if (it == stateChangeStreams_.end()) return;
    q = std::move(it->second);
    stateChangeStreams_.erase(it);
  }
  q->Close();
}

void Status::NotifyStateChange() {
  // Takes only stateChangeMux_, so callers run it after releasing mux_; every registered
  // subscriber gets a signal.
  std::lock_guard<std::mutex> lk(stateChangeMux_);
  for (auto& [id, q] : stateChangeStreams_) q->Put(StateChangeSignal{});
}

void Status::BumpNetworksRevision() {
  // Relaxed ordering: the revision is a counter only and orders no other data.
  networksRevision_.fetch_add(1, std::memory_order_relaxed);
  NotifyStateChange();
}

uint64_t Status::GetNetworksRevision() const { return networksRevision_.load(std::memory_order_relaxed); }

// ---- snapshot

FullStatus Status::GetFullStatus() const {
  // Each part is read under its own lock in turn, and mux_ is not held while GetRelayStates and
  // ForwardingRules call out to managers, so parts can come from different moments.
  FullStatus fs;
  fs.ManagementState = GetManagementState();
  fs.SignalState = GetSignalState();
  fs.Relays = GetRelayStates();
  {
    std::shared_lock lk(mux_);
    fs.RosenpassState = RosenpassState{rosenpassEnabled_, rosenpassPermissive_};
  }
  fs.NSGroupStates = GetDNSStates();
  fs.NumOfForwardingRules = static_cast<int>(ForwardingRules().size());
  {
    std::shared_lock lk(mux_);
    fs.LazyConnectionEnabled = lazyConnectionEnabled_;
  }
  std::shared_lock lk(mux_);
  fs.LocalPeerState = localPeer_;
  fs.Peers.reserve(peers_.size() + offlinePeers_.size());
  for (const auto& [key, st] : peers_) fs.Peers.push_back(st);
  fs.Peers.insert(fs.Peers.end(), offlinePeers_.begin(), offlinePeers_.end());
  // The event history is read through the queue's own lock while mux_ is also held.
  fs.Events = eventQueue_.GetAll();
  return fs;
}

}  // namespace sl::peer
