// Runs a program to completion with a chosen environment and captures its
// output, for tests that drive built binaries.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sltest {

struct ProcessResult {
  int exitStatus = -1;  // -1 when killed by a signal
  int termSignal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (value) or remove (nullopt) on top of this process's
  // environment; clearEnv starts from an empty one instead.
  std::map<std::string, std::optional<std::string>> env;
  bool clearEnv = false;
  std::string cwd;
  // Run under setpriv as this uid/gid with every capability dropped.
  std::optional<int> runAsUid;
  int timeoutSeconds = 60;
};

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args,
                         const ProcessOptions& opts = {});

// The built agent binary: QUORLIN_AGENT_BIN, else the one in the build tree.
std::string AgentBinary();

}  // namespace sltest
