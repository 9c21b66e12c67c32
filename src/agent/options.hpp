// The agent's options: command line over environment over built-in default.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/checks.hpp"
#include "core/duration.hpp"

namespace agent {

struct Options {
  std::string deviceName;
  std::string setupKey;
  std::string setupKeyFile;
  std::string managementURL;
  std::string controlAddr;
  std::string configPath;
  std::string statePath;
  int64_t echoPort = 9000;
  sl::Duration startTimeout = std::chrono::seconds(60);
  std::string networkMode;
  sl::Duration tunVerifyTimeout = std::chrono::seconds(30);
  bool preflight = false;
  bool serveRoutes = false;
  bool socks5 = false;  // netstack mode: the SOCKS5 proxy into the overlay
};

struct ParsedOptions {
  enum class Outcome { Ok, Help, Error } outcome = Outcome::Ok;
  Options options;
  std::string usage;  // printed for Help and Error
  std::string error;  // set for Error
};

// lookupEnv returns a variable's value when set; an empty value counts as unset.
ParsedOptions ParseOptions(const std::vector<std::string>& args,
                           const std::function<std::optional<std::string>(const std::string&)>& lookupEnv);

}  // namespace agent
