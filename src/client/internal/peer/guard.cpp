/*
 * Watches for events that should trigger a reconnection attempt and paces those attempts.
 * ICEMonitor regathers local ICE candidates each period and reports when the sorted set changes.
 * SRWatcher turns such changes, and Signal or Relay reconnections, into notifications for every
 * registered listener slot. Guard::Start runs one connection's loop: it ticks on an exponential
 * back-off, asks the status function whether the connection is whole, and calls the reconnect
 * callback when it is not. The back-off restarts whenever the network, the watcher, or a lost ICE
 * or relay path signals.
 */
#include "client/internal/peer/guard.hpp"

#include <algorithm>
#include <charconv>

#include "core/env.hpp"

namespace sl::peer::guard {

// A valid positive whole number of seconds overrides the period: "20" gives 20 s, while "0", "-5",
// "20s" or "abc" fall back to the default.
Duration CandidatesMonitorPeriod() {
  auto v = env::Lookup("SL_ICE_MONITOR_PERIOD");
  if (!v) return defaultCandidatesMonitorPeriod;
  int64_t secs = 0;
  const char* b = v->data();
  const char* e = b + v->size();
  auto [p, ec] = std::from_chars(b, e, secs);
  if (ec != std::errc() || p != e || secs <= 0) return defaultCandidatesMonitorPeriod;
  return std::chrono::seconds(secs);
}

// ---- ICEMonitor

ICEMonitor::ICEMonitor(CandidateGatherer gather, Duration period, std::shared_ptr<Clock> clock)
    : gather_(std::move(gather)), tickerPeriod_(period), clock_(clock ? std::move(clock) : SystemClock()) {
  log::Debugf("prepare ICE monitor with period: %s", tickerPeriod_);
}

void ICEMonitor::Start(const Context& ctx, const std::function<void()>& onChanged) {
  // The first check only records a baseline, so a change is reported from the first period on,
  // never at start.
  if (auto r = CheckChanges(ctx); !r) log::Warnf("Failed to check initial ICE candidates: %v", r.error());
  while (clock_->Sleep(ctx, tickerPeriod_)) {
    auto r = CheckChanges(ctx);
    if (!r) {
      log::Warnf("Failed to check ICE changes: %v", r.error());
    } else if (*r) {
      onChanged();
    }
  }
}

Result<bool> ICEMonitor::CheckChanges(const Context& ctx) {
  log::Debugf("Gathering ICE candidates");
  auto [gctx, cancel] = WithTimeout(ctx, candidateGatheringTimeout);
  auto got = gather_(gctx);
  cancel();
  if (!got) return got.error();
  // Sorting makes the comparison ignore the order in which candidates are gathered; a failed
  // gathering leaves the stored set untouched.
  std::vector<std::string> addrs = std::move(*got);
  std::sort(addrs.begin(), addrs.end());
  std::lock_guard lk(candidatesMu_);
  if (addrs == currentCandidatesAddress_) return false;
  currentCandidatesAddress_ = std::move(addrs);
  return true;
}

// ---- SRWatcher

SRWatcher::SRWatcher(std::shared_ptr<ReconnectNotifier> signalClient, std::shared_ptr<ReconnectNotifier> relayManager,
                     CandidateGatherer gather, std::shared_ptr<Clock> clock)
    : signalClient_(std::move(signalClient)),
      relayManager_(std::move(relayManager)),
      gather_(std::move(gather)),
      clock_(clock ? std::move(clock) : SystemClock()) {}

SRWatcher::~SRWatcher() { Close(); }

void SRWatcher::Start(bool disableICEMonitor) {
  Context monitorCtx;
  {
    std::lock_guard lk(mu_);
    // Only the first Start sets up the monitor and listeners; later calls return at once.
    if (started_) return;
    started_ = true;
    auto [ctx, cancel] = WithCancel(Background());
    cancelIceMonitor_ = cancel;
    monitorCtx = ctx;
  }
  if (!disableICEMonitor && gather_) {
    auto monitor = std::make_shared<ICEMonitor>(gather_, CandidatesMonitorPeriod(), clock_);
    tasks_.Go("ice monitor", [this, monitor, monitorCtx] { monitor->Start(monitorCtx, [this] { onICEChanged(); }); });
  }
  if (signalClient_) signalClient_->SetOnReconnectedListener([this] { onReconnected(); });
  if (relayManager_) relayManager_->SetOnReconnectedListener([this] { onReconnected(); });
}

void SRWatcher::Close() {
  CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    cancel = cancelIceMonitor_;
  }
  // The cancel runs outside mu_, then the reconnect listeners are detached and the monitor task is
  // awaited for at most 10 seconds.
  if (cancel) cancel();
  if (signalClient_) signalClient_->SetOnReconnectedListener(nullptr);
  if (relayManager_) relayManager_->SetOnReconnectedListener(nullptr);
  tasks_.Wait(std::chrono::seconds(10));
}

std::shared_ptr<SignalSlot> SRWatcher::NewListener(std::shared_ptr<Wakeup> wake) {
  auto l = std::make_shared<SignalSlot>(std::move(wake));
  std::lock_guard lk(mu_);
  listeners_.insert(l);
  return l;
}

void SRWatcher::RemoveListener(const std::shared_ptr<SignalSlot>& l) {
  std::lock_guard lk(mu_);
  listeners_.erase(l);
}

size_t SRWatcher::ListenerCount() const {
  std::lock_guard lk(mu_);
  return listeners_.size();
}

// ICE changes are ignored while the Signal client is missing or not ready.
void SRWatcher::onICEChanged() {
  if (!signalClient_ || !signalClient_->Ready()) return;
  log::Infof("network changes detected by ICE agent");
  notify();
}

void SRWatcher::onReconnected() {
  if (!signalClient_ || !signalClient_->Ready()) return;
  // A reconnection is announced only when both the Signal client and the relay manager are present
  // and ready.
  if (!relayManager_ || !relayManager_->Ready()) return;
  log::Infof("reconnected to Signal or Relay server");
  notify();
}

void SRWatcher::notify() {
  std::lock_guard lk(mu_);
  for (auto& l : listeners_) l->Notify();
}

// ---- Guard

Guard::Guard(log::Entry log, std::function<ConnStatus()> isConnectedOnAllWay, Duration timeout,
             std::shared_ptr<SRWatcher> srWatcher, std::shared_ptr<NetWatcher> netWatcher,
             std::shared_ptr<Clock> clock, ExponentialBackOff::Rand rand)
    : log_(std::move(log)),
      isConnectedOnAllWay_(std::move(isConnectedOnAllWay)),
      timeout_(timeout),
      srWatcher_(std::move(srWatcher)),
      netWatcher_(std::move(netWatcher)),
      clock_(clock ? std::move(clock) : SystemClock()),
      rand_(std::move(rand)) {}

ExponentialBackOff Guard::newBackOff(Duration initial) const {
  BackOffSettings s;
  s.initialInterval = initial;
  s.randomizationFactor = 0.1;
  s.multiplier = 2;
  s.maxInterval = timeout_;
  // Each interval roughly doubles from the initial one, within ±10%, and is capped at timeout_.
  // When NextBackOff yields nothing, callers fall back to timeout_ or the reset interval.
  s.maxElapsedTime = Duration::zero();
  auto clock = clock_;
  return ExponentialBackOff(s, [clock] { return clock->Now(); }, rand_);
}

void Guard::Start(const Context& ctx, const std::function<void()>& callback) {
  log_.Infof("starting guard for reconnection with MaxInterval: %s", timeout_);

  std::shared_ptr<SignalSlot> srChanged;
  if (srWatcher_) srChanged = srWatcher_->NewListener(wake_);
  auto netChanged = std::make_shared<SignalSlot>(wake_);
  uint64_t netSub = 0;
  if (netWatcher_) netSub = netWatcher_->OnChanged([netChanged] { netChanged->Notify(); });

  DeadlineTimer ticker(clock_, wake_);
  ExponentialBackOff backOff = newBackOff(initialBackOffInterval);
  int retries = 0;
  bool hourly = false;
  bool tickNow = true;  // the back-off ticker ticks once at once

  // Restarts pacing from the reset interval and clears the ICE retry count and hourly mode.
  auto reset = [&] {
    backOff = newBackOff(resetBackOffInterval);
    ticker.ArmAfter(backOff.NextBackOff().value_or(resetBackOffInterval));
    retries = 0;
    hourly = false;
  };
  auto online = [&] { return !netWatcher_ || netWatcher_->IsOnline(); };

  for (;;) {
    if (!tickNow) {
      // Sleeps until the ticker fires or a slot is set; ctx is then checked before any event is
      // handled.
      wake_->Wait(ctx, [&] {
        return ticker.Fired() || netChanged->IsSet() || (srChanged && srChanged->IsSet()) ||
               iCEConnDisconnected_->IsSet() || relayedConnDisconnected_->IsSet();
      });
    }
    if (ctx.Done()) {
      log_.Debugf("context is done, stop reconnect loop");
      break;
    }
    // The ticker takes precedence over other events. While offline no callback runs, but the
    // ticker is still rearmed. Disconnected calls back on every tick. PartiallyConnected calls
    // back for the first maxICERetries ticks, then switches to hourly mode. Connected does
    // nothing.
    if (tickNow || ticker.TakeFired()) {
      tickNow = false;
      if (online()) {
        switch (isConnectedOnAllWay_()) {
          case ConnStatus::Disconnected:
            callback();
            break;
          case ConnStatus::PartiallyConnected:
            if (hourly) {
              log_.Debugf("hourly ICE retry attempt");
              callback();
            } else if (++retries <= maxICERetries) {
              log_.Debugf("ICE retry attempt %d/%d", retries, maxICERetries);
              callback();
            } else {
              // The tick that exhausts the retries makes no call; hourly mode lasts until a reset.
              log_.Infof("ICE retries exhausted (%d/%d), switching to hourly retry", maxICERetries, maxICERetries);
              hourly = true;
            }
            break;
          case ConnStatus::Connected:
            break;
        }
      }
      if (hourly) {
        ticker.ArmAfter(iceRetryInterval);
      } else {
        ticker.ArmAfter(backOff.NextBackOff().value_or(timeout_));
      }
      continue;
    }
    // Only one event is handled per pass, in the order network, watcher, ICE, relay. A network
    // change while offline is consumed without a reset.
    if (netChanged->TryTake()) {
      if (online()) {
        log_.Debugf("network is back, reset reconnection ticker");
        reset();
      }
      continue;
    }
    if (srChanged && srChanged->TryTake()) {
      log_.Debugf("has network changes, reset reconnection ticker");
      reset();
      continue;
    }
    if (iCEConnDisconnected_->TryTake()) {
      log_.Debugf("ICE connection changed, reset reconnection ticker");
      reset();
      continue;
    }
    if (relayedConnDisconnected_->TryTake()) {
      log_.Debugf("Relay connection changed, reset reconnection ticker");
      reset();
      continue;
    }
  }
  // Unsubscribes from both watchers so they keep no slot of a finished loop.
  ticker.Stop();
  if (netWatcher_) netWatcher_->RemoveOnChanged(netSub);
  if (srChanged) srWatcher_->RemoveListener(srChanged);
}

}  // namespace sl::peer::guard
