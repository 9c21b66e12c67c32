#include "agent/agent.hpp"

#include <unistd.h>

#include <cstdio>

#include "core/json.hpp"
#include "core/stdlog.hpp"

namespace agent {

namespace {

void WriteFd(int fd, const std::string& s) {
  std::string_view rest = s;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

int AgentMain(const std::vector<std::string>& args) {
  EnvOps env = RealEnv();

  // 1. Options, with their environment defaults.
  ParsedOptions parsed = ParseOptions(args, env.lookup);
  if (parsed.outcome == ParsedOptions::Outcome::Help) {
    WriteFd(2, parsed.usage);
    return 0;
  }
  if (parsed.outcome == ParsedOptions::Outcome::Error) {
    WriteFd(2, parsed.error + "\n" + parsed.usage);
    return 2;
  }
  Options opts = parsed.options;

  // 2. Management URL.
  auto url = validateManagementURL(opts.managementURL);
  if (!url) sl::stdlog::Fatalf("quorlin-agent: --management-url: %v", url.error());
  opts.managementURL = *url;

  // 3. Attach mode.
  auto mode = ParseNetworkMode(opts.networkMode);
  if (!mode) sl::stdlog::Fatalf("quorlin-agent: --network-mode: %v", mode.error());

  // 4. Privilege, in both modes.
  TunPrivilege priv = tunPrivilegeCheck();

  // 5. Preflight report.
  if (opts.preflight) {
    WriteFd(1, sl::json::Write(PreflightReport(ToString(*mode), priv), sl::json::Layout::Indent2));
    if (*mode == NetworkMode::Tun && !priv.OK) {
      WriteFd(2, sl::Sprintf("quorlin-agent preflight: cannot run in tun mode.\nmissing: %v\n%s\n", priv.Missing,
                             priv.Remedy));
      return 3;
    }
    return 0;
  }

  // 6.
  sl::stdlog::Printf("quorlin-agent: %s", priv.String());

  // 7. Never fall back to netstack on our own.
  if (*mode == NetworkMode::Tun && !priv.OK) {
    sl::stdlog::Printf("quorlin-agent: REFUSING to start in tun mode without the privilege it needs.");
    sl::stdlog::Printf("quorlin-agent: missing: %v", priv.Missing);
    sl::stdlog::Printf("quorlin-agent: how to fix it:\n%s", priv.Remedy);
    sl::stdlog::Printf(
        "quorlin-agent: not falling back to netstack: a netstack peer joins the mesh, reports Connected and is "
        "unreachable from every other process on this box, including rsync/scp and daemons/quor_xferd's reachability "
        "probe.");
    return 3;
  }

  // 8. An inherited netstack switch must not override tun mode.
  auto cleared = sanitizeNetstackEnv(*mode, env);
  if (!cleared) sl::stdlog::Fatalf("quorlin-agent: %v", cleared.error());
  if (*cleared) {
    sl::stdlog::Printf(
        "quorlin-agent: cleared an inherited SL_USE_NETSTACK_MODE from the environment; --network-mode tun wins over it");
  }

  // 9. Setup key.
  auto key = readSetupKey(opts.setupKey, opts.setupKeyFile);
  if (!key) sl::stdlog::Fatalf("quorlin-agent: %v", key.error());

  // 10.
  return RunSequence(Checked{opts, *mode, priv, *key});
}

int RunSequence(const Checked&) {
  // The mesh client is not part of this build yet; stop after the checks
  // rather than pretend to serve.
  sl::stdlog::Printf("quorlin-agent: the run sequence is not built yet; stopping after the start-up checks");
  return 1;
}

}  // namespace agent
