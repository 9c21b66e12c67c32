/*
 * Keeps peer connections in a store keyed by the remote public key, and decides for each one
 * whether it opens at once or goes to a lazy connection manager that keeps it closed until it is
 * needed. PeerStore guards its map with a shared mutex and calls into connections only after the
 * lock is released. ConnMgr reads the lazy manager pointer under lazyMu_ and then works on a copy,
 * so Close can clear the pointer while other calls finish against the old instance. Until Start
 * has created a manager, or when there is no factory, every added connection opens immediately.
 * Environment variables can override both the configured lazy mode and the inactivity threshold.
 */
#include "client/internal/conn_mgr.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "client/status/status.hpp"
#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::internal {

// ---- peer store

bool PeerStore::AddPeerConn(const std::string& key, std::shared_ptr<internal::PeerConn> conn) {
  std::unique_lock lk(mu_);
  // emplace leaves an existing entry untouched, so a duplicate key keeps the stored connection and
  // returns false.
  return conns_.emplace(key, std::move(conn)).second;
}

std::shared_ptr<internal::PeerConn> PeerStore::Remove(const std::string& key) {
  std::unique_lock lk(mu_);
  auto it = conns_.find(key);
  if (it == conns_.end()) return nullptr;
  // The connection is moved out before the erase, so the caller gets the reference the map held
  // and the map no longer keeps it alive.
  auto c = std::move(it->second);
  conns_.erase(it);
  return c;
}

std::shared_ptr<internal::PeerConn> PeerStore::PeerConn(const std::string& key) const {
  std::shared_lock lk(mu_);
  auto it = conns_.find(key);
  // Returns a shared_ptr copy, so the caller keeps the connection alive even if another thread
  // removes the key right after the lock drops.
  return it == conns_.end() ? nullptr : it->second;
}

// The connection calls run outside the store's lock: they may take time and
// may call back into the engine.
void PeerStore::PeerConnOpen(const Context& ctx, const std::string& key) const {
  auto c = PeerConn(key);
  if (!c) return;
  if (auto err = c->Open(ctx)) log::Errorf("failed to open peer connection: %v", err);
}

void PeerStore::PeerConnOpenWithFirstPacket(const Context& ctx, const std::string& key,
                                            std::vector<uint8_t> packet) const {
  auto c = PeerConn(key);
  if (!c) return;
  // An empty packet falls back to a plain Open, so OpenWithFirstPacket only ever receives a packet
  // it can resend.
  Error err = packet.empty() ? c->Open(ctx) : c->OpenWithFirstPacket(ctx, std::move(packet));
  if (err) log::Errorf("failed to open peer connection: %v", err);
}

void PeerStore::PeerConnIdle(const std::string& key) const {
  // The only difference from PeerConnClose is the flag: true marks an idle close.
  if (auto c = PeerConn(key)) c->Close(true);
}

void PeerStore::PeerConnClose(const std::string& key) const {
  if (auto c = PeerConn(key)) c->Close(false);
}

std::vector<std::string> PeerStore::PeersPubKey() const {
  std::shared_lock lk(mu_);
  std::vector<std::string> out;
  out.reserve(conns_.size());
  // The result is a snapshot in the map's sorted key order. Peers added or removed after the lock
  // drops are not reflected in it.
  for (const auto& [k, _] : conns_) out.push_back(k);
  return out;
}

size_t PeerStore::Size() const {
  std::shared_lock lk(mu_);
  return conns_.size();
}

// ---- lazy mode switches

LazyConnState ParseLazyState(const std::string& text) {
  // An empty value is Unset without a warning, so an unset variable is never logged as an error.
  if (text.empty()) return LazyConnState::Unset;
  std::string v = text;
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  // The text is trimmed at both ends and compared case-insensitively. For example, " ON\n" becomes
  // "ON", lowers to "on" and gives On.
  v.erase(v.begin(), std::find_if(v.begin(), v.end(), notSpace));
  v.erase(std::find_if(v.rbegin(), v.rend(), notSpace).base(), v.end());
  std::string lower = v;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "on") return LazyConnState::On;
  if (lower == "off") return LazyConnState::Off;
  // Any other text goes to env::ParseBool in its trimmed form. A parse error is logged with the
  // original text and yields Unset, which leaves the configuration in charge.
  auto b = env::ParseBool(v);
  if (!b) {
    log::Warnf("failed to parse lazy connection value %q (from %s env or MDM policy): %v", text, "SL_LAZY_CONN",
               b.error());
    return LazyConnState::Unset;
  }
  return *b ? LazyConnState::On : LazyConnState::Off;
}

LazyForce ResolveLazyForce(LazyConnState configured) {
  LazyConnState st = configured;
  // The environment wins only when it parses to On or Off. An absent, empty or unparseable
  // SL_LAZY_CONN keeps the configured state.
  if (auto v = env::Lookup("SL_LAZY_CONN")) {
    LazyConnState e = ParseLazyState(*v);
    if (e != LazyConnState::Unset) st = e;
  }
  switch (st) {
    case LazyConnState::On:
      return LazyForce::On;
    case LazyConnState::Off:
      return LazyForce::Off;
    // Unset maps to None, meaning nothing is forced and the remote feature flag decides (see
    // EffectiveLazy and PeerLazyDefault).
    default:
      return LazyForce::None;
  }
}

std::optional<Duration> InactivityThresholdEnv() {
  constexpr const char* kName = "SL_LAZY_CONN_INACTIVITY_THRESHOLD";
  auto v = env::LookupNonEmpty(kName);
  if (!v) return std::nullopt;
  // The duration syntax is tried first, so "30m" works here. A zero or negative duration gives
  // none, and it does so without a warning.
  if (auto d = ParseDuration(*v)) {
    if (*d > Duration::zero()) return *d;
    return std::nullopt;
  }
  // If that fails, a bare integer is read as minutes: "45" gives 45 minutes. The whole string must
  // be consumed and the value must be positive and below 2^40. Values such as "0", "-5" or "10x"
  // reach the warning instead.
  int64_t minutes = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  auto [p, ec] = std::from_chars(b, e, minutes);
  if (ec == std::errc() && p == e && minutes > 0 && minutes < int64_t(1) << 40) {
    return std::chrono::minutes(minutes);
  }
  log::Warnf("invalid value for %s: %q, expected a duration such as 30m or 1h", kName, *v);
  return std::nullopt;
}

// ---- connection manager

ConnMgr::ConnMgr(std::shared_ptr<PeerStore> store, std::shared_ptr<peer::Status> statusRecorder, LazyForce force,
                 LazyConnManagerFactory lazyFactory)
    : store_(std::move(store)),
      statusRecorder_(std::move(statusRecorder)),
      force_(force),
      lazyFactory_(std::move(lazyFactory)) {}

// Close is idempotent, so the destructor cancels and reaps the lazy task whether or not Start ever
// ran.
ConnMgr::~ConnMgr() { Close(); }

bool ConnMgr::LazyRunning() const {
  std::shared_lock lk(lazyMu_);
  return lazyConnMgr_ != nullptr;
}

bool ConnMgr::RemoteLazyEnabled() const {
  std::lock_guard lk(mu_);
  return remoteLazyEnabled_;
}

Context ConnMgr::EngineContext() const {
  std::shared_lock lk(lazyMu_);
  return engineCtx_;
}

bool ConnMgr::EffectiveLazy() const {
  // A forced mode overrides the remote flag. Only with LazyForce::None does the management flag
  // decide.
  if (force_ == LazyForce::On) return true;
  if (force_ == LazyForce::Off) return false;
  return RemoteLazyEnabled();
}

void ConnMgr::Start(const Context& engineCtx) {
  // lazyMu_ is held exclusively through the whole setup, so two concurrent Starts cannot create
  // two managers.
  std::unique_lock lk(lazyMu_);
  if (lazyConnMgr_) {
    log::Errorf("lazy connection manager is already started");
    return;
  }
  // The engine context is stored even when there is no factory, so EngineContext still returns it
  // afterwards.
  engineCtx_ = engineCtx;
  if (!lazyFactory_) {
    lk.unlock();
    // Without the lazy manager nothing waits for traffic: report what is
    // really in effect.
    log::Infof("no lazy connection manager: every peer connection opens at once");
    if (statusRecorder_) statusRecorder_->UpdateLazyConnection(false);
    return;
  }
  auto threshold = InactivityThresholdEnv();
  lazyConnMgr_ = lazyFactory_(threshold);
  // The lazy manager runs under a child of the engine context, so Close can stop it without ending
  // the engine.
  auto [lctx, lcancel] = WithCancel(engineCtx);
  lazyCancel_ = lcancel;
  {
    std::lock_guard ml(mu_);
    // The remembered exclude list is forgotten, so the next SetExcludeList reaches the new manager
    // even if the set is unchanged. mu_ is nested inside lazyMu_ only here; no code in this file
    // takes lazyMu_ while holding mu_.
    appliedExcludeList_.reset();
  }
  auto mgr = lazyConnMgr_;
  // The thread captures its own copy of the manager, so it stays valid after Close resets
  // lazyConnMgr_. mgr->Start blocks until lctx ends.
  lazyTask_ = std::thread([mgr, lctx = lctx] { mgr->Start(lctx); });
  lk.unlock();
  // EffectiveLazy takes mu_, so it is called only after lazyMu_ is released.
  if (statusRecorder_) statusRecorder_->UpdateLazyConnection(EffectiveLazy());
}

Error ConnMgr::UpdatedRemoteFeatureFlag(const Context&, bool enabled) {
  {
    std::lock_guard lk(mu_);
    remoteLazyEnabled_ = enabled;
  }
  // The status changes only while a manager runs. Without one, Start has already reported false
  // and a flag change does not alter that.
  if (LazyRunning() && statusRecorder_) statusRecorder_->UpdateLazyConnection(EffectiveLazy());
  return Error();
}

// The per-peer state uses 1 for lazy and 2 for eager, and any other value follows the remote flag.
// A forced mode beats all of them.
bool ConnMgr::PeerLazyDefault(int lazyState) const {
  if (force_ == LazyForce::On) return true;
  if (force_ == LazyForce::Off) return false;
  switch (lazyState) {
    case 1:  // LazyStateLazy
      return true;
    case 2:  // LazyStateEager
      return false;
    default:
      return RemoteLazyEnabled();
  }
}

void ConnMgr::UpdateRouteHAMap(const HAMap& haMap) {
  std::shared_ptr<LazyConnManager> mgr;
  {
    std::shared_lock lk(lazyMu_);
    mgr = lazyConnMgr_;
  }
  if (!mgr) {
    log::Debugf("lazy connection manager is not started, skipping UpdateRouteHAMap");
    return;
  }
  mgr->UpdateRouteHAMap(haMap);
}

void ConnMgr::OpenNow(const Context& ctx, const std::shared_ptr<PeerConn>& conn) {
  if (auto err = conn->Open(ctx)) log::Errorf("failed to open connection: %v", err);
}

void ConnMgr::SetExcludeList(const Context& ctx, const std::set<std::string>& peerKeys) {
  std::shared_ptr<LazyConnManager> mgr;
  {
    std::shared_lock lk(lazyMu_);
    mgr = lazyConnMgr_;
  }
  if (!mgr) return;
  {
    std::lock_guard lk(mu_);
    // An identical set to the last one applied is skipped. The set is recorded before the store
    // lookups, so keys with no connection still count as applied.
    if (appliedExcludeList_ && *appliedExcludeList_ == peerKeys) return;
    appliedExcludeList_ = peerKeys;
  }
  std::vector<LazyPeerConfig> records;
  for (const auto& key : peerKeys) {
    auto conn = store_->PeerConn(key);
    if (!conn) {
      log::Warnf("failed to find peer conn for peerID: %s", key);
      continue;
    }
    records.push_back({key, conn->Config().WgConfig.AllowedIps, conn->ConnID(), log::WithField("peer", key)});
  }
  // Only the keys the manager reports as newly excluded are opened here. Peers that were already
  // excluded are left as they are.
  for (const auto& key : mgr->ExcludePeer(records)) {
    auto conn = store_->PeerConn(key);
    if (!conn) continue;
    log::WithField("peer", key).Infof("peer has been added to lazy connection exclude list, opening permanent connection");
    OpenNow(ctx, conn);
  }
}

bool ConnMgr::AddPeerConn(const Context& ctx, const std::string& key, std::shared_ptr<PeerConn> conn,
                          bool permanent) {
  // A duplicate key returns true and opens nothing; the connection passed in is not the one
  // stored.
  if (!store_->AddPeerConn(key, conn)) return true;
  std::shared_ptr<LazyConnManager> mgr;
  {
    std::shared_lock lk(lazyMu_);
    mgr = lazyConnMgr_;
  }
  // A permanent connection, or no running manager, means the connection opens now. The false
  // return still means it was stored.
  if (!mgr || permanent) {
    OpenNow(ctx, conn);
    return false;
  }
  auto L = log::WithField("peer", key);
  const auto& version = conn->Config().AgentVersion;
  if (!mgr->IsSupported(version)) {
    L.Warnf("peer does not support lazy connection (%s), open permanent connection", version);
    OpenNow(ctx, conn);
    return false;
  }
  // If AddPeer fails, the connection opens anyway so the peer stays reachable. If the peer is
  // excluded it also opens. Otherwise it stays closed until the lazy manager opens it through the
  // store.
  auto excluded = mgr->AddPeer({key, conn->Config().WgConfig.AllowedIps, conn->ConnID(), L});
  if (!excluded) {
    L.Errorf("failed to add peer to lazyconn manager: %v", excluded.error());
    OpenNow(ctx, conn);
  } else if (*excluded) {
    L.Infof("peer is on lazy conn manager exclude list, opening connection");
    OpenNow(ctx, conn);
  } else {
    L.Infof("peer added to lazy conn manager");
  }
  return false;
}

void ConnMgr::RemovePeerConn(const std::string& key) {
  // The connection is taken out of the store first, so store lookups by the lazy manager find
  // nothing while removal finishes.
  auto conn = store_->Remove(key);
  if (!conn) return;
  std::shared_ptr<LazyConnManager> mgr;
  {
    std::shared_lock lk(lazyMu_);
    mgr = lazyConnMgr_;
  }
  if (mgr) {
    mgr->RemovePeer(key);
    log::WithField("peer", key).Infof("removed peer from lazy conn manager");
  }
  // The connection is closed only after the lazy manager has dropped the peer, so the manager
  // cannot reopen it by key in between.
  conn->Close(false);
}

void ConnMgr::ActivatePeer(const Context& ctx, const std::shared_ptr<PeerConn>& conn) {
  std::shared_ptr<LazyConnManager> mgr;
  {
    std::shared_lock lk(lazyMu_);
    mgr = lazyConnMgr_;
  }
  if (!mgr || !conn) return;
  // The connection opens only when the manager reports that the peer was idle, so an already
  // active peer is not opened twice.
  if (mgr->ActivatePeer(conn->Config().Key)) {
    if (auto err = conn->Open(ctx)) log::Errorf("failed to open connection: %v", err);
  }
}

void ConnMgr::DeactivatePeer(const std::shared_ptr<PeerConn>& conn) {
  std::shared_ptr<LazyConnManager> mgr;
  {
    std::shared_lock lk(lazyMu_);
    mgr = lazyConnMgr_;
  }
  if (!mgr || !conn) return;
  log::WithField("peer", conn->Config().Key)
      .Infof("closing peer connection: remote peer initiated inactive, idle lazy state and sent GOAWAY");
  // The manager is addressed here by ConnID, while ActivatePeer addresses it by the peer key.
  mgr->DeactivatePeer(conn->ConnID());
}

void ConnMgr::Close() {
  std::thread task;
  {
    std::unique_lock lk(lazyMu_);
    // A missing manager means nothing to do. This makes repeated Close calls and the destructor
    // harmless.
    if (!lazyConnMgr_) return;
    // Cancelling the lazy context makes the manager's Start return, so the thread can be joined.
    if (lazyCancel_) lazyCancel_();
    task = std::move(lazyTask_);
    lazyConnMgr_.reset();
  }
  // A thread cannot join itself, so when Close runs on the lazy task's own thread the task is
  // detached instead.
  if (task.joinable() && task.get_id() != std::this_thread::get_id()) task.join();
  else if (task.joinable()) task.detach();
  std::lock_guard lk(mu_);
  // Clearing the list means a later Start and its first SetExcludeList begin with no remembered
  // set.
  appliedExcludeList_.reset();
}

}  // namespace sl::internal
