// The agent's entry point: options, checks, then the run sequence.
#pragma once

#include <string>
#include <vector>

#include "agent/checks.hpp"
#include "agent/options.hpp"
#include "agent/privilege.hpp"

namespace agent {

// What the checks hand to the run sequence.
struct Checked {
  Options options;
  NetworkMode mode;
  TunPrivilege privilege;
  std::string setupKey;
};

// Runs the agent; returns the process exit status (fatal paths exit
// directly through the standard logger).
int AgentMain(const std::vector<std::string>& args);

// Builds and starts the mesh client and serves until the process ends.
int RunSequence(const Checked& c);

}  // namespace agent
