// Reachability probe of the STUN and TURN servers management names: a STUN
// binding per STUN server, a TURN allocation per TURN server, all at once,
// with results cached for a while. Light header.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "ice/uri.hpp"

namespace sl::relay {

extern const Error ErrCheckInProgress;  // "probe check is already in progress"

struct ProbeResult {
  std::string URI;
  Error Err;
  std::string Addr;
};

inline constexpr Duration DefaultCacheTTL = std::chrono::seconds(20);
inline constexpr Duration probeTimeout = std::chrono::seconds(6);

class StunTurnProbe {
 public:
  // Returns fresh cached results, or starts a probe and waits a little for
  // it; results still being gathered carry ErrCheckInProgress.
  std::vector<ProbeResult> ProbeAll(const Context& ctx, const std::vector<ice::URI>& stuns,
                                    const std::vector<ice::URI>& turns);
  // Waits for a running probe or runs one.
  std::vector<ProbeResult> ProbeAllWaitResult(const Context& ctx, const std::vector<ice::URI>& stuns,
                                              const std::vector<ice::URI>& turns);

  Duration cacheTTL = DefaultCacheTTL;
  Duration timeout = probeTimeout;
  Duration shortWait = std::chrono::milliseconds(1300);

  // One server (exposed for tests).
  static ProbeResult ProbeSTUN(const Context& ctx, const ice::URI& uri);
  static ProbeResult ProbeTURN(const Context& ctx, const ice::URI& uri);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<ProbeResult> cacheResults;
    SteadyTime cacheTimestamp{};
    std::string cacheKey;
    bool probeInProgress = false;
    uint64_t generation = 0;  // finished probes
  };
  static std::string key(const std::vector<ice::URI>& stuns, const std::vector<ice::URI>& turns);
  static std::vector<ProbeResult> inProgress(const std::vector<ice::URI>& stuns, const std::vector<ice::URI>& turns);
  void start(const std::vector<ice::URI>& stuns, const std::vector<ice::URI>& turns, const std::string& k);
  std::vector<ProbeResult> cachedOr(const std::string& k, const std::vector<ice::URI>& stuns,
                                    const std::vector<ice::URI>& turns);
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace sl::relay
