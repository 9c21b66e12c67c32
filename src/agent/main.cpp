/*
 * Entry point that hands the arguments after the program name to AgentMain.
 */
#include <string>
#include <vector>

#include "agent/agent.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return agent::AgentMain(args);
}
