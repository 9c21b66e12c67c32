/*
 * Parses the agent's command line into Options. Every string flag takes its default from an
 * environment variable read through lookupEnv, and an empty value counts as unset. The two boolean
 * switches take theirs from a parsed boolean variable, while the remaining flags have fixed
 * defaults. Help and error outcomes return at once with only the usage, and the error, filled in;
 * otherwise every flag value is copied into the options.
 */
#include "agent/options.hpp"

#include "core/env.hpp"
#include "core/flags.hpp"

namespace agent {

// Environment values come only through lookupEnv, never straight from the process.
ParsedOptions ParseOptions(const std::vector<std::string>& args,
                           const std::function<std::optional<std::string>(const std::string&)>& lookupEnv) {
  auto envOr = [&](const char* name, std::string def) {
    auto v = lookupEnv(name);
    return v && !v->empty() ? *v : def;
  };
  sl::FlagSet fs("quorlin-agent");
  ParsedOptions out;
  Options& o = out.options;
  auto* deviceName = fs.String("device-name", envOr("QUORLIN_DEVICE_NAME", "quorlin-box"),
                               "this peer's name in the Quorlin mesh");
  auto* setupKey = fs.String("setup-key", envOr("SL_SETUP_KEY", ""),
                             "Skylace setup key (also read from SL_SETUP_KEY); prefer --setup-key-file on a real box");
  auto* setupKeyFile = fs.String(
      "setup-key-file", envOr("QUORLIN_SETUP_KEY_FILE", ""),
      "file holding the Skylace setup key (also read from QUORLIN_SETUP_KEY_FILE); takes precedence over --setup-key");
  auto* managementURL = fs.String("management-url", envOr("SL_MANAGEMENT_URL", kProductManagementURL),
                                  "Skylace management server URL (also read from SL_MANAGEMENT_URL)");
  auto* controlAddr = fs.String("control-addr", envOr("QUORLIN_CONTROL_ADDR", "127.0.0.1:0"),
                                "local loopback address for this agent's own control HTTP API");
  auto* configPath = fs.String("config-path", envOr("QUORLIN_CONFIG_PATH", ""),
                               "file to persist this peer's identity in (also read from QUORLIN_CONFIG_PATH); empty = "
                               "in-memory, a NEW peer identity on every start");
  auto* statePath = fs.String("state-path", envOr("QUORLIN_STATE_PATH", ""),
                              "file to persist Skylace's own runtime state in (also read from QUORLIN_STATE_PATH)");
  // echo-port, start-timeout, tun-verify-timeout and preflight have no environment variable.
  auto* echoPort =
      fs.Int("echo-port", 9000, "TCP port this agent listens on inside the Quorlin overlay for the connectivity test");
  auto* startTimeout = fs.DurationFlag("start-timeout", std::chrono::seconds(60),
                                       "how long to wait for the mesh connection to come up");
  auto* networkMode = fs.String(
      "network-mode", envOr("QUORLIN_NETWORK_MODE", "tun"),
      "how this peer attaches to the machine: \"tun\" (a REAL system interface the whole OS can route through; needs "
      "elevated privilege) or \"netstack\" (userspace-only, no privilege, and NOTHING outside this process can reach "
      "an overlay address)");
  auto* tunVerifyTimeout = fs.DurationFlag(
      "tun-verify-timeout", std::chrono::seconds(30),
      "in tun mode, how long to wait after skylace starts for the OS to actually show the interface carrying this "
      "peer's overlay address before giving up");
  bool serveDefault = false;
  // Unset or unparsable values leave the default false, and the command-line flag can still
  // override it.
  if (auto v = lookupEnv("QUORLIN_SERVE_ROUTES")) serveDefault = sl::env::ParseBool(*v).value_or(false);
  auto* serveRoutes = fs.Bool("serve-routes", serveDefault,
                              "serve the routes management assigns to this peer (a routing peer): routed traffic "
                              "from other peers is handed to this host's own routing (also read from "
                              "QUORLIN_SERVE_ROUTES); forwarding and masquerading are the host's to set up");
  bool socksDefault = false;
  // Read the same way as the serve-routes default: unset or unparsable means false.
  if (auto v = lookupEnv("QUORLIN_SOCKS5")) socksDefault = sl::env::ParseBool(*v).value_or(false);
  auto* socks5 = fs.Bool("socks5", socksDefault,
                         "in netstack mode, also run a SOCKS5 proxy into the overlay so other programs on this host "
                         "can reach peers (curl --socks5-hostname); it listens on SL_SOCKS5_LISTENER_ADDRESS:"
                         "SL_SOCKS5_LISTENER_PORT, 127.0.0.1:1080 by default, without authentication (also read from "
                         "QUORLIN_SOCKS5)");
  auto* preflight = fs.Bool("preflight", false,
                            "check whether THIS binary, as invoked, holds the privilege --network-mode needs; print "
                            "the report as JSON and exit without starting, enrolling or touching the network. Exit 0 "
                            "= it can run, 3 = it cannot");

  // Usage is stored for every outcome, Help and Error included.
  out.usage = fs.Usage();
  // On Help or Error the flag values are not copied, so out.options keeps its default-constructed
  // fields.
  switch (fs.Parse(args)) {
    case sl::FlagSet::Outcome::Help:
      out.outcome = ParsedOptions::Outcome::Help;
      return out;
    case sl::FlagSet::Outcome::Error:
      out.outcome = ParsedOptions::Outcome::Error;
      out.error = fs.error();
      return out;
    case sl::FlagSet::Outcome::Ok:
      break;
  }
  // Each flag's default came from its environment variable, so a value given on the command line
  // wins over the environment.
  o.deviceName = *deviceName;
  o.setupKey = *setupKey;
  o.setupKeyFile = *setupKeyFile;
  o.managementURL = *managementURL;
  o.controlAddr = *controlAddr;
  o.configPath = *configPath;
  o.statePath = *statePath;
  o.echoPort = *echoPort;
  o.startTimeout = *startTimeout;
  o.networkMode = *networkMode;
  o.tunVerifyTimeout = *tunVerifyTimeout;
  o.preflight = *preflight;
  o.serveRoutes = *serveRoutes;
  o.socks5 = *socks5;
  return out;
}

}  // namespace agent
