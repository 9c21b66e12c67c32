#include "agent/shutdown.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "client/embed/client.hpp"
#include "core/stdlog.hpp"

namespace agent {

namespace {

struct StopState {
  std::mutex mu;  // held for the whole stop: clearing the target waits for it
  sl::embed::Client* client = nullptr;
  sl::CancelFunc startCancel;
  sl::Duration limit{};
};

StopState& State() {
  static StopState* s = new StopState();  // never destroyed: the waiting thread outlives main
  return *s;
}

std::atomic<bool> gRequested{false};

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void WaitAndStop() {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  gRequested = true;
  // From here a second signal takes its default action.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

  StopState& s = State();
  std::lock_guard lk(s.mu);
  sl::stdlog::Printf("quorlin-agent: received %s, stopping skylace", sig == SIGTERM ? "SIGTERM" : "SIGINT");
  if (s.startCancel) s.startCancel();
  if (s.client) {
    auto [ctx, cancel] = sl::WithTimeout(sl::Background(), s.limit);
    sl::Error err = s.client->Stop(ctx);
    cancel();
    if (err && !sl::Is(err, sl::embed::ErrClientNotStarted)) {
      sl::stdlog::Printf("quorlin-agent: skylace shutdown: %v", err);
    }
  }
  sl::stdlog::Printf("quorlin-agent: stopped");
  // Threads of the serving loops are still running: leave without running
  // static destructors under them.
  ::_exit(0);
}

}  // namespace

void InstallOrderlyStop(sl::Duration stopLimit) {
  State().limit = stopLimit;
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(WaitAndStop).detach();
}

void SetStopTarget(sl::embed::Client* client) {
  StopState& s = State();
  std::lock_guard lk(s.mu);
  s.client = client;
}

void SetStartCancel(sl::CancelFunc cancel) {
  StopState& s = State();
  std::lock_guard lk(s.mu);
  s.startCancel = std::move(cancel);
}

bool StopRequested() { return gRequested; }

void AwaitOrderlyStop() {
  for (;;) ::pause();
}

}  // namespace agent
