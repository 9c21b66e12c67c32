// The reconnect guard of one connection, the engine-wide watcher that wakes
// every guard when signal or relay come back or the local ICE candidates
// change, and the monitor that notices those changes.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "client/internal/peer/interfaces.hpp"
#include "client/internal/peer/sync.hpp"
#include "core/backoff.hpp"
#include "core/context.hpp"
#include "core/log.hpp"

namespace sl::peer::guard {

// What the connection reports to its guard.
enum class ConnStatus : int {
  Disconnected = 0,
  PartiallyConnected = 1,  // the relay path is up, a usable ICE path is not
  Connected = 2,
};
inline constexpr ConnStatus ConnStatusDisconnected = ConnStatus::Disconnected;
inline constexpr ConnStatus ConnStatusPartiallyConnected = ConnStatus::PartiallyConnected;
inline constexpr ConnStatus ConnStatusConnected = ConnStatus::Connected;

inline constexpr int maxICERetries = 3;
inline constexpr Duration iceRetryInterval = std::chrono::hours(1);
inline constexpr Duration defaultCandidatesMonitorPeriod = std::chrono::seconds(300);
inline constexpr Duration candidateGatheringTimeout = std::chrono::seconds(5);
inline constexpr Duration initialBackOffInterval = std::chrono::seconds(3);
inline constexpr Duration resetBackOffInterval = std::chrono::milliseconds(800);

// The period of the candidate monitor: SL_ICE_MONITOR_PERIOD when it is a
// positive whole number of seconds, else 300 s.
Duration CandidatesMonitorPeriod();

// Gathers host and server-reflexive candidates once with throw-away
// credentials and returns their addresses without ports. The ICE worker's
// module provides it; ctx carries the gathering limit.
using CandidateGatherer = std::function<Result<std::vector<std::string>>(const Context& ctx)>;

class ICEMonitor {
 public:
  ICEMonitor(CandidateGatherer gather, Duration period, std::shared_ptr<Clock> clock = nullptr);
  // One check now (its result is only remembered), then one per period until
  // ctx ends; onChanged runs after each check that saw a change.
  void Start(const Context& ctx, const std::function<void()>& onChanged);
  // One check: whether the sorted address list differs from the last one.
  Result<bool> CheckChanges(const Context& ctx);

 private:
  CandidateGatherer gather_;
  Duration tickerPeriod_;
  std::shared_ptr<Clock> clock_;
  std::mutex candidatesMu_;
  std::vector<std::string> currentCandidatesAddress_;
};

class SRWatcher {
 public:
  // gather may be empty: no candidate monitor then.
  SRWatcher(std::shared_ptr<ReconnectNotifier> signalClient, std::shared_ptr<ReconnectNotifier> relayManager,
            CandidateGatherer gather = nullptr, std::shared_ptr<Clock> clock = nullptr);
  ~SRWatcher();
  SRWatcher(const SRWatcher&) = delete;
  SRWatcher& operator=(const SRWatcher&) = delete;

  // Once; later calls do nothing.
  void Start(bool disableICEMonitor);
  void Close();
  // A new one-slot signal that wakes wake (a fresh wake-up when null).
  std::shared_ptr<SignalSlot> NewListener(std::shared_ptr<Wakeup> wake = nullptr);
  void RemoveListener(const std::shared_ptr<SignalSlot>& l);
  size_t ListenerCount() const;

 private:
  void onICEChanged();
  void onReconnected();
  void notify();

  std::shared_ptr<ReconnectNotifier> signalClient_;
  std::shared_ptr<ReconnectNotifier> relayManager_;
  CandidateGatherer gather_;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<SignalSlot>> listeners_;
  bool started_ = false;
  CancelFunc cancelIceMonitor_;
  TaskSet tasks_;
};

class Guard {
 public:
  // rand (uniform in [0, 1)) and clock are for tests; null means the real ones.
  Guard(log::Entry log, std::function<ConnStatus()> isConnectedOnAllWay, Duration timeout,
        std::shared_ptr<SRWatcher> srWatcher, std::shared_ptr<NetWatcher> netWatcher,
        std::shared_ptr<Clock> clock = nullptr, ExponentialBackOff::Rand rand = nullptr);

  // The reconnect loop; callback asks for a new offer. Returns when ctx ends.
  void Start(const Context& ctx, const std::function<void()>& callback);
  void SetRelayedConnDisconnected() { relayedConnDisconnected_->Notify(); }
  void SetICEConnDisconnected() { iCEConnDisconnected_->Notify(); }

 private:
  ExponentialBackOff newBackOff(Duration initial) const;

  log::Entry log_;
  std::function<ConnStatus()> isConnectedOnAllWay_;
  Duration timeout_;
  std::shared_ptr<SRWatcher> srWatcher_;
  std::shared_ptr<NetWatcher> netWatcher_;
  std::shared_ptr<Clock> clock_;
  ExponentialBackOff::Rand rand_;
  std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
  std::shared_ptr<SignalSlot> relayedConnDisconnected_ = std::make_shared<SignalSlot>(wake_);
  std::shared_ptr<SignalSlot> iCEConnDisconnected_ = std::make_shared<SignalSlot>(wake_);
};

}  // namespace sl::peer::guard
