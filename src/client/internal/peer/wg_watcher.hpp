// WGWatcher: checks that WireGuard really talks to the remote peer. It polls
// the interface's per-peer statistics and declares the transport dead when
// no new handshake appears in time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "client/internal/peer/interfaces.hpp"
#include "client/internal/peer/sync.hpp"
#include "client/status/state_dump.hpp"
#include "core/log.hpp"

namespace sl::peer {

inline constexpr Duration wgHandshakeOvertime = std::chrono::seconds(30);
inline constexpr Duration wgHandshakePeriod = std::chrono::seconds(180);
inline constexpr Duration checkPeriod = wgHandshakePeriod + wgHandshakeOvertime;

class WGWatcher {
 public:
  // stateDump may be null.
  WGWatcher(log::Entry log, std::shared_ptr<WgInterface> wgIfaceStater, std::string peerKey,
            std::shared_ptr<StateDump> stateDump, std::shared_ptr<Clock> clock = nullptr);

  // Remembers the peer's current handshake time (zero when none or unreadable).
  void PrepareInitialHandshake();
  // The check loop; returns when ctx ends or a check fails (after calling
  // onDisconnected, unless ctx ended).
  void EnableWgWatcher(const Context& ctx, Time enabledTime, const std::function<void()>& onDisconnected,
                       const std::function<void(Time)>& onHandshakeSuccess,
                       const std::function<void()>& onCheckSuccess);
  // Restarts the 30 s period; never waits.
  void Reset() { resetCh_->Notify(); }

 private:
  // The handshake time, or the error that fails the check.
  Result<Time> handshakeCheck(const Time& previous);
  Result<Time> wgState();

  log::Entry log_;
  std::shared_ptr<WgInterface> wgIfaceStater_;
  std::string peerKey_;
  std::shared_ptr<StateDump> stateDump_;
  std::shared_ptr<Clock> clock_;
  std::mutex mu_;
  Time initialHandshake_;
  std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
  std::shared_ptr<SignalSlot> resetCh_ = std::make_shared<SignalSlot>(wake_);
};

}  // namespace sl::peer
