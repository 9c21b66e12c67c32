/*
 * Decides which watched lazy peers have gone idle. The threshold is fixed once at construction;
 * AddPeer and RemovePeer keep a map from public key to the peer and the time it was added, and
 * Check compares each peer's last traffic from the interface against the clock. Start repeats
 * Check on a timer and passes idle sets to a sink. mu_ guards only the map: Check copies it under
 * the lock and does the rest without it.
 */
#include "client/internal/lazyconn/inactivity.hpp"

#include <algorithm>
#include <vector>

#include "core/format.hpp"

namespace sl::lazyconn::inactivity {

// None configured gives 15 minutes; 30 s is raised to 60 s with a warning; 90 s is kept as is.
Duration EffectiveThreshold(std::optional<Duration> configured) {
  Duration t = kDefaultInactivityThreshold;
  if (configured) {
    if (*configured >= kMinimumInactivityThreshold) {
      t = *configured;
    } else {
      Error err = Errorf("configured inactivity threshold %v is too low, using %v", *configured,
                         kMinimumInactivityThreshold);
      log::Warnf("invalid inactivity threshold configured: %v, using default: %v", err, kDefaultInactivityThreshold);
      // The user asked for a short threshold: the shortest allowed is
      // closer to that than the default.
      t = kMinimumInactivityThreshold;
    }
  }
  log::Infof("inactivity threshold configured: %v", t);
  return t;
}

Manager::Manager(std::shared_ptr<WGIface> iface, std::optional<Duration> threshold, Clock clock,
                 Duration checkInterval)
    : iface_(std::move(iface)),
      threshold_(EffectiveThreshold(threshold)),
      clock_(clock ? std::move(clock) : Clock([] { return Time::Now(); })),
      checkInterval_(checkInterval) {}

void Manager::AddPeer(const PeerConfig& peer) {
  std::lock_guard lk(mu_);
  // A duplicate key keeps the first record and its since time, so adding again does not restart
  // the peer's grace period.
  if (interestedPeers_.count(peer.PublicKey)) return;
  peer.Log.Infof("adding peer to inactivity manager");
  interestedPeers_.emplace(peer.PublicKey, Watched{peer, clock_()});
}

void Manager::RemovePeer(const std::string& peerKey) {
  std::lock_guard lk(mu_);
  auto it = interestedPeers_.find(peerKey);
  if (it == interestedPeers_.end()) return;
  it->second.peer.Log.Debugf("remove peer from inactivity manager");
  interestedPeers_.erase(it);
}

bool Manager::Interested(const std::string& peerKey) const {
  std::lock_guard lk(mu_);
  return interestedPeers_.count(peerKey) > 0;
}

Result<std::set<std::string>> Manager::Check() {
  // Fetched before taking mu_; nullopt (kernel mode) makes Check fail, which ends Start's loop.
  auto last = iface_->LastActivities();
  if (!last) return NewError("no activity statistics on this interface");
  const Time now = clock_();
  std::vector<Watched> peers;
  {
    std::lock_guard lk(mu_);
    // Copies the watched peers so the lookups and logging below run unlocked; a peer added
    // meanwhile is seen at the next check.
    for (const auto& [_, w] : interestedPeers_) peers.push_back(w);
  }
  std::set<std::string> idle;
  for (const auto& [p, since] : peers) {
    auto it = last->find(p.PublicKey);
    // A peer absent from the statistics is skipped, never reported idle.
    if (it == last->end()) {
      p.Log.Warnf("peer not found in wg stats");
      continue;
    }
    // With a 15-minute threshold, traffic at 10:00 and addition at 10:10, lastSeen is 10:10: idle
    // at 10:26 (16 min), not at 10:25 (exactly 15, the test is strictly greater).
    const Time lastSeen = std::max(it->second, since);
    if (now.Sub(lastSeen) > threshold_) {
      p.Log.Infof("peer is inactive since time: %s", lastSeen.RFC3339());
      idle.insert(p.PublicKey);
    }
  }
  return idle;
}

void Manager::Start(const Context& ctx, const std::function<void(std::set<std::string>)>& sink) {
  // The wait comes first, so the first check runs one interval after Start is called.
  while (!ctx.WaitFor(checkInterval_)) {
    auto idle = Check();
    if (!idle) {
      log::Errorf("error checking stats: %v", idle.error());
      // Returning ends the loop for good; no later check is tried.
      return;
    }
    if (!idle->empty()) sink(std::move(*idle));
  }
}

}  // namespace sl::lazyconn::inactivity
