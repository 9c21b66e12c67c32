/*
 * Tracks, per prefix, how many references each peer holds, and keeps the prefix installed on at
 * most one peer at a time (the active one) through the add_ and remove_ callbacks. Increment
 * installs the prefix for the first holder. When the active peer's count reaches zero, Decrement
 * removes the prefix from that peer and hands it to the first remaining peer. Flush uninstalls
 * everything and clears all state. ReconcilePeer reinstalls the prefixes whose active peer is the
 * given one. Every method holds mu_ for its whole run.
 */
#include "client/internal/routemanager/refcounter/allowed_ips.hpp"

#include <vector>

#include "client/internal/routemanager/refcounter/counter.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::refcounter {

// When add_ fails with this error it is not reported: Increment returns an empty ref, a swap
// leaves no active peer, and a reconcile skips the prefix.
const Error ErrIgnore = NewError("ignore");

std::string WithLocation(const CallSite& loc, const std::string& msg) {
  std::string file = loc.file_name();
  if (file.empty()) return msg;
  auto slash = file.rfind('/');
  if (slash != std::string::npos) file = file.substr(slash + 1);
  return Sprintf("[%s:%d] %s", file, loc.Line(), msg);
}

Result<AllowedIPRef> AllowedIPsCounter::Increment(const Prefix& prefix, const std::string& peerKey) {
  std::lock_guard lk(mu_);
  // This creates an empty entry on first use, so a failed first add must erase it again.
  Entry& e = entries_[prefix];
  if (e.active.empty()) {
    if (Error err = add_(prefix, peerKey)) {
      // The entry is erased only when no peer counted on it; entries that already have holders are
      // kept.
      if (e.total == 0) entries_.erase(prefix);
      if (Is(err, ErrIgnore)) return AllowedIPRef{};
      return Errorf("failed to add allowed IP %v for peer %s: %w", prefix, peerKey, err);
    }
    e.active = peerKey;
  }
  // Example: A increments twice, then B once; A's count goes 1 then 2, B's count is 1, total is 3,
  // and the active peer stays A.
  int before = e.peers[peerKey];
  e.peers[peerKey] = before + 1;
  e.total++;
  log::Tracef("Increasing allowed IP ref count for prefix %v peer %s [peer %d -> %d, total %d -> %d, active %q]", prefix,
              peerKey, before, before + 1, e.total - 1, e.total, e.active);
  return AllowedIPRef{before + 1, e.total, e.active};
}

Result<AllowedIPRef> AllowedIPsCounter::Decrement(const Prefix& prefix, const std::string& peerKey) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(prefix);
  if (it == entries_.end()) {
    log::Tracef("No allowed IP reference found for prefix %v", prefix);
    return AllowedIPRef{};
  }
  Entry& e = it->second;
  auto pit = e.peers.find(peerKey);
  if (pit == e.peers.end()) {
    log::Tracef("No allowed IP reference found for prefix %v peer %s", prefix, peerKey);
    return AllowedIPRef{0, e.total, e.active};
  }
  int before = pit->second;
  log::Tracef("Decreasing allowed IP ref count for prefix %v peer %s [peer %d -> %d, total %d -> %d, active %q]", prefix,
              peerKey, before, before - 1, e.total, e.total - 1, e.active);
  if (--pit->second == 0) e.peers.erase(pit);
  e.total--;
  // The active peer still holds references, so the device needs no change.
  if (e.peers.count(e.active)) return AllowedIPRef{before - 1, e.total, e.active};

  // The active peer has let go: take the prefix from it and hand it on.
  if (!e.active.empty()) {
    if (Error err = remove_(prefix, e.active)) {
      // Keep the bookkeeping as it was, so a retry finds the reference.
      e.peers[peerKey] = before;
      e.total++;
      return Errorf("remove allowed IP %v for peer %s: %w", prefix, e.active, err);
    }
    e.active.clear();
  }
  if (e.peers.empty()) {
    entries_.erase(it);
    return AllowedIPRef{before - 1, 0, ""};
  }
  // The next holder is the first peer in the peers container's order, not the most recent one.
  const std::string survivor = e.peers.begin()->first;
  if (Error err = add_(prefix, survivor)) {
    if (!Is(err, ErrIgnore)) return Errorf("swap allowed IP %v to peer %s: %w", prefix, survivor, err);
  } else {
    e.active = survivor;
  }
  return AllowedIPRef{before - 1, e.total, e.active};
}

Error AllowedIPsCounter::Flush() {
  std::lock_guard lk(mu_);
  std::vector<Error> errs;
  for (const auto& [prefix, e] : entries_) {
    if (e.active.empty()) continue;
    if (Error err = remove_(prefix, e.active)) {
      errs.push_back(Errorf("remove allowed IP %v for peer %s: %w", prefix, e.active, err));
    }
  }
  entries_.clear();
  return CombineErrors(errs);
}

Error AllowedIPsCounter::ReconcilePeer(const std::string& peerKey) {
  std::lock_guard lk(mu_);
  std::vector<Error> errs;
  for (const auto& [prefix, e] : entries_) {
    if (e.active != peerKey) continue;
    if (Error err = add_(prefix, peerKey); err && !Is(err, ErrIgnore)) {
      errs.push_back(Errorf("add allowed IP %s for peer %s: %w", prefix, peerKey, err));
    }
  }
  return CombineErrors(errs);
}

// The per-peer count is not reported and is always 0 here.
std::optional<AllowedIPRef> AllowedIPsCounter::Get(const Prefix& prefix) const {
  std::lock_guard lk(mu_);
  auto it = entries_.find(prefix);
  if (it == entries_.end()) return std::nullopt;
  return AllowedIPRef{0, it->second.total, it->second.active};
}

}  // namespace sl::refcounter
