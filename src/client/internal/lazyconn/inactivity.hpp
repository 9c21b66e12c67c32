// The inactivity manager: watches active lazy peers and reports those whose
// last traffic lies further back than the threshold. Only the userspace bind
// keeps per-peer activity, so kernel mode has none.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "client/internal/lazyconn/lazyconn.hpp"

namespace sl::lazyconn::inactivity {

using Clock = std::function<Time()>;

// The threshold in force: none configured gives the 15-minute default; one
// below the 60-second minimum is raised to it, with a warning.
Duration EffectiveThreshold(std::optional<Duration> configured);

class Manager {
 public:
  // clock and checkInterval exist for tests; the defaults are the wall
  // clock and one check a minute.
  Manager(std::shared_ptr<WGIface> iface, std::optional<Duration> threshold, Clock clock = {},
          Duration checkInterval = kCheckInterval);

  void AddPeer(const PeerConfig& peer);
  void RemovePeer(const std::string& peerKey);
  bool Interested(const std::string& peerKey) const;
  Duration Threshold() const { return threshold_; }

  // The watched peers whose last traffic, or their addition when that is
  // later, is strictly more than the threshold before the clock's now.
  Result<std::set<std::string>> Check();

  // Every check interval until ctx ends, hands a non-empty set of idle peers
  // to sink (which must not block). A failed check ends the loop.
  void Start(const Context& ctx, const std::function<void(std::set<std::string>)>& sink);

 private:
  std::shared_ptr<WGIface> iface_;
  const Duration threshold_;
  Clock clock_;
  const Duration checkInterval_;
  mutable std::mutex mu_;
  struct Watched {
    PeerConfig peer;
    // A woken peer's last traffic may be the one before it went idle, or
    // come from an address the bind has not tied to it yet: it gets a whole
    // threshold from its waking.
    Time since;
  };
  std::map<std::string, Watched> interestedPeers_;
};

}  // namespace sl::lazyconn::inactivity
