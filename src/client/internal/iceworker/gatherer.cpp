/*
 * Builds the candidate gatherer used by the guard's watcher. Each call creates a fresh ICE agent
 * limited to host and server-reflexive candidates. It waits until the agent signals the end of
 * gathering or ctx ends, and returns the local candidate addresses. Credentials are drawn once,
 * when the gatherer is made, and reused by every agent.
 */
#include "client/internal/iceworker/gatherer.hpp"

#include <condition_variable>
#include <mutex>

#include "client/internal/iceworker/worker_ice.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "ice/agent.hpp"

namespace sl::peer::ice {

namespace sice = ::sl::ice;

guard::CandidateGatherer NewCandidateGatherer(std::shared_ptr<const Config> cfg) {
  auto ufrag = GenerateICECredential(lenUFrag);
  // pwd is drawn only if ufrag succeeded; otherwise it carries ufrag's error, so the warning
  // reports whichever failed first.
  auto pwd = ufrag ? GenerateICECredential(lenPwd) : ufrag;
  if (!ufrag || !pwd) {
    log::Warnf("Failed to generate ICE credentials: %v", ufrag ? pwd.error() : ufrag.error());
    return nullptr;
  }
  return [cfg, ufrag = *ufrag, pwd = *pwd](const Context& ctx) -> Result<std::vector<std::string>> {
    AgentParams p{{sice::CandidateType::Host, sice::CandidateType::ServerReflexive}, ufrag, pwd, Timings{}};
    auto made = NewAgent(*cfg, p, log::Entry());
    if (!made) return Errorf("create ICE agent: %w", made.error());
    std::shared_ptr<sice::Agent> agent = *made;
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto d = std::make_shared<Done>();
    // A callback with no candidate marks the end of gathering; real candidates are ignored here,
    // because the list is read from the agent afterwards.
    agent->OnCandidate([d](const std::optional<sice::Candidate>& c) {
      if (c) return;
      std::lock_guard lk(d->mu);
      d->done = true;
      d->cv.notify_all();
    });
    // Ending ctx only wakes the waiter; the predicate then sees ctx.Done and stops waiting.
    auto wake = ctx.OnDone([d] {
      std::lock_guard lk(d->mu);
      d->cv.notify_all();
    });
    Error err;
    std::vector<std::string> out;
    if (Error gerr = agent->GatherCandidates()) {
      err = Errorf("gather ICE candidates: %w", gerr);
    } else {
      std::unique_lock lk(d->mu);
      // Checking done under the mutex means an end signal sent before the wait began is not lost.
      d->cv.wait(lk, [&] { return d->done || ctx.Done(); });
      // If ctx ended before gathering finished, this is reported as a timeout and no addresses are
      // returned.
      if (!d->done) err = NewError("wait for gathering timed out");
    }
    wake.Stop();
    if (!err) {
      for (const auto& c : agent->GetLocalCandidates()) out.push_back(c.address);
    }
    // The agent is closed on every path, success or failure; a close error is only logged.
    if (Error cerr = agent->Close()) log::Warnf("Failed to close ICE agent: %v", cerr);
    if (err) return err;
    return out;
  };
}

}  // namespace sl::peer::ice
