/*
 * Watches one WireGuard peer's last handshake time, read from the interface statistics, and
 * reports a failed transport when that time stops advancing. PrepareInitialHandshake records the
 * handshake seen before the watch; EnableWgWatcher checks first after the overtime period and then
 * one check period past each new handshake. Reset, through a signal slot sharing the loop's
 * wake-up, restarts the short first deadline.
 */
#include "client/internal/peer/wg_watcher.hpp"

#include <algorithm>

namespace sl::peer {

WGWatcher::WGWatcher(log::Entry log, std::shared_ptr<WgInterface> wgIfaceStater, std::string peerKey,
                     std::shared_ptr<StateDump> stateDump, std::shared_ptr<Clock> clock)
    : log_(std::move(log)),
      wgIfaceStater_(std::move(wgIfaceStater)),
      peerKey_(std::move(peerKey)),
      stateDump_(std::move(stateDump)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

void WGWatcher::PrepareInitialHandshake() {
  log_.Debugf("enable WireGuard watcher");
  auto hs = wgState();
  std::lock_guard lk(mu_);
  // An unreadable or absent peer stores a zero time, so the first check accepts any handshake.
  initialHandshake_ = hs ? *hs : Time();
}

Result<Time> WGWatcher::wgState() {
  if (!wgIfaceStater_) return NewError("no WireGuard interface");
  auto stats = wgIfaceStater_->GetStats();
  if (!stats) return stats.error();
  auto it = stats->find(peerKey_);
  if (it == stats->end()) return Errorf("peer %s not found in WireGuard endpoints", peerKey_);
  return it->second.LastHandshake;
}

// Fails, in this order, when the time equals previous (no new handshake), is more than checkPeriod
// (210 s) old, or lies ahead of the wall clock. Example: a handshake 211 s before now fails as
// timed out.
Result<Time> WGWatcher::handshakeCheck(const Time& previous) {
  auto hs = wgState();
  if (!hs) {
    log_.Errorf("failed to read wg stats: %v", hs.error());
    return hs.error();
  }
  const Time now = clock_->WallNow();
  if (*hs == previous) {
    log_.Warnf("WireGuard handshake not updated: %v", *hs);
    return NewError("handshake not updated");
  }
  if (hs->Add(checkPeriod) < now) {
    log_.Warnf("WireGuard handshake timed out: %v", *hs);
    return NewError("handshake timed out");
  }
  if (*hs > now) {
    log_.Warnf("WireGuard handshake is in the future: %v", *hs);
    return NewError("handshake is in the future");
  }
  return *hs;
}

void WGWatcher::EnableWgWatcher(const Context& ctx, Time enabledTime, const std::function<void()>& onDisconnected,
                                const std::function<void(Time)>& onHandshakeSuccess,
                                const std::function<void()>& onCheckSuccess) {
  log_.Infof("WireGuard watcher started");
  Time previous;
  {
    std::lock_guard lk(mu_);
    previous = initialHandshake_;
  }
  // The timer notifies the same wake-up as the reset slot, so one Wait covers both.
  DeadlineTimer timer(clock_, wake_);
  timer.ArmAfter(wgHandshakeOvertime);

  for (;;) {
    wake_->Wait(ctx, [&] { return timer.Fired() || resetCh_->IsSet(); });
    if (ctx.Done()) {
      log_.Infof("WireGuard watcher stopped");
      return;
    }
    // A reset wins over a fired timer; zeroing previous makes the next handshake count as the
    // first again.
    if (resetCh_->TryTake()) {
      log_.Infof("WireGuard watcher received peer reset, restarting handshake timeout");
      timer.ArmAfter(wgHandshakeOvertime);
      previous = Time();
      enabledTime = clock_->WallNow();
      continue;
    }
    if (!timer.TakeFired()) continue;

    auto hs = handshakeCheck(previous);
    if (!hs) {
      if (!ctx.Done()) onDisconnected();
      return;
    }
    if (previous.IsZero()) {
      // Example: enabled at t and a handshake at t+4.5 s logs 4.50; a handshake older than
      // enabledTime logs 0.
      const double secs = std::max(0.0, static_cast<double>(hs->Sub(enabledTime).count()) / 1e9);
      log_.Infof("first wg handshake detected within: %.2fsec, (%s)", secs, *hs);
      if (!ctx.Done()) onHandshakeSuccess(*hs);
    }
    if (!ctx.Done()) onCheckSuccess();
    previous = *hs;
    // The next deadline is checkPeriod after the handshake: a handshake 10 s old arms the timer
    // for 200 s.
    const Duration wait = hs->Add(checkPeriod).Sub(clock_->WallNow());
    timer.ArmAfter(wait);
    log_.Debugf("WireGuard watcher reset timer: %v", wait);
    if (stateDump_) stateDump_->WGcheckSuccess();
  }
}

}  // namespace sl::peer
