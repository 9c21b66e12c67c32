// The candidate gatherer of the engine's ICE monitor: one throw-away agent
// per check on the shared socket, so a change of the local network's
// addresses (a new uplink, a new public mapping) wakes every guard.
#pragma once

#include <memory>

#include "client/internal/iceworker/ice_config.hpp"
#include "client/internal/peer/guard.hpp"

namespace sl::peer::ice {

// Gathers host and server-reflexive candidates with credentials drawn once
// here, and returns their addresses without ports. Empty (no monitor) when
// the credentials cannot be drawn.
guard::CandidateGatherer NewCandidateGatherer(std::shared_ptr<const Config> cfg);

}  // namespace sl::peer::ice
