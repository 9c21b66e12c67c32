/*
 * Counts connection events for one peer under mu_ and logs them through a one-shot timer that
 * reschedules itself. Start schedules the first tick, and each Tick logs and schedules the next
 * only while the context is live and the dump is not stopped. The Timer block is held by the dump
 * and by every pending callback. Its running flag lets the destructor cancel the pending tick and
 * then wait out one already logging.
 */
#include "client/status/state_dump.hpp"

#include <condition_variable>

#include "client/status/status.hpp"
#include "core/log.hpp"

namespace sl::peer {

// Shared with the pending timer callback, which may fire just as the dump is
// destroyed.
struct StateDump::Timer {
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopped = false;
  // True while a tick is reading the dump; the destructor waits on cv until it clears.
  bool running = false;
  // Handle of the pending timer, 0 when none is scheduled; the destructor cancels only a non-zero
  // id.
  uint64_t id = 0;
  Context ctx;
};

StateDump::StateDump(std::string peerKey, const Status& status, Duration interval)
    : peerKey_(std::move(peerKey)), status_(status), interval_(interval), timer_(std::make_shared<Timer>()) {}

StateDump::~StateDump() {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lk(timer_->mu);
    timer_->stopped = true;
    id = timer_->id;
    timer_->id = 0;
  }
  if (id) timers::Cancel(id);
  // A tick that got past the stopped check is still reading this dump.
  std::unique_lock<std::mutex> lk(timer_->mu);
  timer_->cv.wait(lk, [&] { return !timer_->running; });
}

void StateDump::Start(const Context& ctx) {
  std::lock_guard<std::mutex> lk(timer_->mu);
  // A second Start, or a Start after the destructor has set stopped, schedules nothing.
  if (timer_->started || timer_->stopped) return;
  timer_->started = true;
  timer_->ctx = ctx;
  std::shared_ptr<Timer> t = timer_;
  timer_->id = timers::Schedule(SteadyClock::now() + interval_, [this, t] { Tick(this, t); });
}

void StateDump::Tick(StateDump* self, const std::shared_ptr<Timer>& t) {
  {
    std::lock_guard<std::mutex> lk(t->mu);
    if (t->stopped) return;
    t->running = true;
    // The timer has fired, so its id is cleared and the destructor does not cancel a spent handle.
    t->id = 0;
  }
  const bool live = !t->ctx.Done();
  if (live) log::WithField("peer", self->peerKey_).Infof("%s", self->Message());
  {
    std::lock_guard<std::mutex> lk(t->mu);
    t->running = false;
    // Rescheduling needs the context live both before and after logging and no stop requested
    // meanwhile; otherwise the chain of ticks ends here.
    if (live && !t->stopped && !t->ctx.Done()) {
      t->id = timers::Schedule(SteadyClock::now() + self->interval_, [self, t] { Tick(self, t); });
    }
  }
  t->cv.notify_all();
}

void StateDump::Bump(uint64_t Counters::*field) {
  std::lock_guard<std::mutex> lk(mu_);
  ++(c_.*field);
}

void StateDump::SendOffer() { Bump(&Counters::sentOffer); }
void StateDump::RemoteOffer() { Bump(&Counters::remoteOffer); }
void StateDump::RemoteAnswer() { Bump(&Counters::remoteAnswer); }
void StateDump::RemoteCandidate() { Bump(&Counters::remoteCandidate); }
void StateDump::P2PConnected() { Bump(&Counters::p2pConnected); }
void StateDump::SwitchToRelay() { Bump(&Counters::switchToRelay); }
void StateDump::WGcheckSuccess() { Bump(&Counters::wgCheckSuccess); }
void StateDump::RelayConnected() { Bump(&Counters::relayConnected); }
void StateDump::NewLocalProxy() { Bump(&Counters::localProxies); }

std::string StateDump::Message() const {
  std::string status = "unknown";
  // A peer missing from the status shows as "unknown" while its counters are still logged.
  if (auto st = status_.GetPeer(peerKey_); st.ok()) status = ToString(st->ConnStatus);
  Counters c;
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The counters are copied under mu_ so the formatting runs with the lock released.
    c = c_;
  }
  return Sprintf(
      "Dump stat: Status: %s, SentOffer: %d, RemoteOffer: %d, RemoteAnswer: %d, RemoteCandidate: %d, "
      "P2PConnected: %d, SwitchToRelay: %d, WGCheckSuccess: %d, RelayConnected: %d, LocalProxies: %d",
      status, c.sentOffer, c.remoteOffer, c.remoteAnswer, c.remoteCandidate, c.p2pConnected, c.switchToRelay,
      c.wgCheckSuccess, c.relayConnected, c.localProxies);
}

}  // namespace sl::peer
