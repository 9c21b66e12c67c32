/*
 * Takes the agent from its command line to a running peer in two stages. AgentMain parses options
 * and runs the start-up checks in a fixed order (management URL, attach mode, tun privilege,
 * inherited netstack switch, setup key); it stops early for help (0), a bad option (2) or tun mode
 * without privilege (3), and every other failed check ends the process through Fatalf. RunSequence
 * then builds and starts the embedded client and, in tun mode, waits for the OS interface to carry
 * the overlay address, exiting 4 if it never does. After that it serves an echo listener on its
 * own thread and the control API on the calling thread until the control listener fails.
 */
#include "agent/agent.hpp"

#include <unistd.h>

#include <cstdio>

#include <sys/stat.h>

#include <thread>

#include "agent/control.hpp"
#include "agent/overlay.hpp"
#include "agent/shutdown.hpp"
#include "client/embed/client.hpp"
#include "core/env.hpp"
#include "core/json.hpp"
#include "core/stdlog.hpp"
#include "iface/netstack/socks5.hpp"

namespace agent {

namespace {

// Loops until every byte is written: a partial write advances the view, EINTR retries, and any
// other error or a zero-byte write returns silently, so callers never learn of a short write.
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
  // Before any thread starts: every thread inherits the blocked signals.
  InstallOrderlyStop();
  // One EnvOps, backed by getenv and unsetenv, supplies the option defaults here and is reused for
  // the netstack switch in step 8.
  EnvOps env = RealEnv();

  // 1. Options, with their environment defaults.
  ParsedOptions parsed = ParseOptions(args, env.lookup);
  // Help goes to stderr with status 0; a parse error prints the message and then the usage, with
  // status 2.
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
  // Fatalf ends the process; on success the trimmed URL, with trailing slashes removed, replaces
  // the raw one.
  if (!url) sl::stdlog::Fatalf("quorlin-agent: --management-url: %v", url.error());
  opts.managementURL = *url;

  // 3. Attach mode.
  auto mode = ParseNetworkMode(opts.networkMode);
  if (!mode) sl::stdlog::Fatalf("quorlin-agent: --network-mode: %v", mode.error());

  // 4. Privilege, in both modes.
  TunPrivilege priv = tunPrivilegeCheck();

  // 5. Preflight report.
  if (opts.preflight) {
    // The JSON report goes to stdout; preflight exits 3 only for tun mode without privilege, and
    // netstack preflight exits 0 whatever the privilege check found.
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
    // Uses the same status 3 as preflight, so a failed preflight and a refused start look alike to
    // the caller.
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
  // True means the variable was set to a non-empty value and has been removed; a failed unset is
  // fatal.
  if (!cleared) sl::stdlog::Fatalf("quorlin-agent: %v", cleared.error());
  if (*cleared) {
    sl::stdlog::Printf(
        "quorlin-agent: cleared an inherited SL_USE_NETSTACK_MODE from the environment; --network-mode tun wins over it");
  }

  // 9. Setup key.
  auto key = readSetupKey(opts.setupKey, opts.setupKeyFile);
  // A setup-key file, when given, wins over the value from the flag or the environment.
  if (!key) sl::stdlog::Fatalf("quorlin-agent: %v", key.error());

  // 10.
  return RunSequence(Checked{opts, *mode, priv, *key});
}

// Receives only values that AgentMain has already validated.
int RunSequence(const Checked& c) {
  const Options& o = c.options;
  // 1. Identity.
  if (o.configPath.empty()) {
    sl::stdlog::Printf(
        "quorlin-agent: identity NOT persisted (no --config-path): this start registers a NEW peer and will get a NEW "
        "overlay IP");
  } else if (struct stat st {}; ::stat(o.configPath.c_str(), &st) != 0) {
    // Any stat failure takes this branch, not only a missing file.
    sl::stdlog::Printf("quorlin-agent: no identity at %s yet -- this start enrols a new peer and persists it there",
                       o.configPath);
  } else {
    sl::stdlog::Printf("quorlin-agent: reusing the persisted peer identity at %s (same overlay IP across restarts)",
                       o.configPath);
  }

  // 2. The client.
  sl::embed::Options eo;
  eo.DeviceName = o.deviceName;
  eo.SetupKey = c.setupKey;
  eo.ManagementURL = o.managementURL;
  eo.ConfigPath = o.configPath;
  eo.StatePath = o.statePath;
  eo.LogOutput = [](std::string_view line) { WriteFd(2, std::string(line)); };
  eo.LogLevel = sl::env::LookupNonEmpty("QUORLIN_LOG_LEVEL").value_or("info");
  // Tun mode turns the client's userspace path off; netstack mode keeps it.
  eo.NoUserspace = c.mode == NetworkMode::Tun;
  eo.ServeRoutes = o.serveRoutes;
  auto client = sl::embed::Client::New(eo);
  if (!client) sl::stdlog::Fatalf("quorlin-agent: create client: %v", client.error());
  if (o.socks5 && c.mode == NetworkMode::Netstack) {
    // The embedded client turns the stack's proxy off; the operator asked
    // for it, so it comes back before the interface is built.
    if (::setenv("SL_NETSTACK_SKIP_PROXY", "false", 1) != 0)
      sl::stdlog::Fatalf("quorlin-agent: setenv: %v", sl::ErrnoError(errno));
    // Netstack with --socks5 only; in tun mode the flag is logged and otherwise ignored.
    sl::stdlog::Printf("quorlin-agent: SOCKS5 proxy into the overlay on %s (no authentication)",
                       sl::iface::netstack::Socks5ListenAddr().String());
  } else if (o.socks5) {
    sl::stdlog::Printf("quorlin-agent: --socks5 applies to netstack mode only; in tun mode every program already "
                       "reaches the overlay");
  }
  // From here SIGTERM and SIGINT stop the client before the process ends.
  SetStopTarget(client->get());
  // Declared after the client, so it is destroyed before the client on every return from here on
  // (including the status 4 path and the normal end), and the stop target never points at a
  // destroyed client.
  struct ClearTarget {
    ~ClearTarget() { SetStopTarget(nullptr); }
  } clearTarget;

  // 3. Start, bounded by --start-timeout.
  sl::stdlog::Printf("quorlin-agent: starting %q in %s mode against management=%s ...", o.deviceName, ToString(c.mode),
                     o.managementURL);
  {
    // The cancel function is registered while Start runs, so a stop signal can abort it; it is
    // deregistered and then called to release the timer. When a failure coincides with a requested
    // stop, AwaitOrderlyStop runs before the Fatalf.
    auto [ctx, cancel] = sl::WithTimeout(sl::Background(), o.startTimeout);
    SetStartCancel(cancel);
    sl::Error err = (*client)->Start(ctx);
    SetStartCancel(nullptr);
    cancel();
    if (err && StopRequested()) AwaitOrderlyStop();
    if (err) sl::stdlog::Fatalf("quorlin-agent: start: %v", err);
  }
  // 4.
  sl::stdlog::Printf("quorlin-agent: %q connected to the mesh", o.deviceName);

  // 5, 6. Interface name and overlay address.
  std::string ifaceName;
  // If the config cannot be read, ifaceName stays empty and the run continues with it into the
  // interface checks.
  if (auto cfg = (*client)->GetConfig(); cfg.ok()) {
    ifaceName = cfg->WgIface;
  } else {
    sl::stdlog::Printf("quorlin-agent: could not read skylace's config to learn the interface name: %v", cfg.error());
  }
  std::string overlay = (*client)->Status().LocalPeerState.IP;

  // 7. The OS view of the interface.
  InterfaceLookup lookup = realInterfaceLookup;
  if (c.mode == NetworkMode::Netstack) {
    // Netstack mode only inspects and logs once; it neither waits nor fails on what it finds.
    OSInterfaceState s = inspectOSInterface(ifaceName, overlay, lookup);
    sl::stdlog::Printf(
        "quorlin-agent: NETSTACK mode: no OS route to the overlay. Interface %q present=%v. Only this process can "
        "reach overlay addresses (its own Dial/ListenTCP); rsync, scp, ssh and daemons/quor_xferd's "
        "_quorlin_peer_reachable() CANNOT.",
        ifaceName, s.Present);
  } else {
    // Polls the OS through lookup once a second until tunVerifyTimeout, with the clock and the
    // sleep passed in as lambdas.
    auto [s, err] = awaitOSInterface(
        ifaceName, overlay, o.tunVerifyTimeout, std::chrono::seconds(1), lookup, [] { return sl::SteadyClock::now(); },
        [](sl::Duration d) { std::this_thread::sleep_for(d); });
    if (err) {
      sl::stdlog::Printf("quorlin-agent: %v", err);
      sl::stdlog::Printf(
          "quorlin-agent: this peer is ENROLLED but the OS has no route to it, which is the failure mode tun mode "
          "exists to prevent. Exiting rather than serving a /status that says Connected.");
      sl::stdlog::Printf("quorlin-agent: privilege at start: %s", c.privilege.String());
      // The stop is bounded at ten seconds and its error is only logged; the exit status is 4
      // either way.
      auto [ctx, cancel] = sl::WithTimeout(sl::Background(), std::chrono::seconds(10));
      if (auto serr = (*client)->Stop(ctx)) {
        sl::stdlog::Printf("quorlin-agent: skylace shutdown after the failed route check: %v", serr);
      }
      cancel();
      return 4;
    }
    sl::stdlog::Printf(
        "quorlin-agent: OS interface %q is up carrying %s (addresses %v) -- every process on this box can route to the "
        "overlay",
        ifaceName, s.OverlayIP, s.Addresses.value_or(std::vector<std::string>{}));
  }

  // 8. Overlay sockets.
  // Names resolve through the mesh's DNS first in both modes.
  sl::embed::Client* mesh = client->get();
  // Tun mode uses kernel sockets bound to the normalized overlay IP, with lookups through the
  // client; netstack mode sends sockets through the client. Both keep a raw pointer to the client,
  // which outlives sock because it is declared first.
  std::unique_ptr<OverlaySocket> sock =
      c.mode == NetworkMode::Tun
          ? NewKernelOverlaySocket(normalizeIP(overlay),
                                   [mesh](const sl::Context& ctx, const std::string& host) {
                                     return mesh->LookupHost(ctx, host);
                                   })
          : NewNetstackOverlaySocket(mesh);
  sl::stdlog::Printf("quorlin-agent: overlay sockets via %s", sock->How());

  // 9. Echo service.
  auto echo = sock->Listen(static_cast<int>(o.echoPort));
  if (!echo) sl::stdlog::Fatalf("quorlin-agent: listen on overlay network: %v", echo.error());
  // The thread captures echoServer by reference, so the join below must come before echoServer
  // leaves scope.
  EchoServer echoServer(std::move(*echo));
  std::thread echoThread([&echoServer] { echoServer.Serve(); });

  // 10, 11. Control API on loopback.
  ControlDeps deps;
  deps.client = client->get();
  deps.mode = c.mode;
  deps.ifaceName = ifaceName;
  deps.lookup = lookup;
  deps.overlay = sock.get();
  deps.privilege = c.privilege;
  std::string actual;
  int fd = -1;
  {
    // actual receives the address the listener is bound to, which is the address logged and
    // printed next.
    auto l = ListenKernelTCPFd(o.controlAddr, &actual);
    if (!l) sl::stdlog::Fatalf("quorlin-agent: listen control API: %v", l.error());
    fd = *l;
  }
  sl::stdlog::Printf("quorlin-agent: control API on http://%s", actual);
  // The address also goes to stdout as a single KEY=value line, apart from the log on stderr.
  WriteFd(1, sl::Sprintf("CONTROL_ADDR=%s\n", actual));

  // 12. Serve until the listener fails.
  ControlServer control(fd, deps);
  // Serve blocks. Afterwards the control server is closed, then the echo server, so that Serve on
  // the echo thread can return before the join; status 1 if the control listener failed.
  sl::Error err = control.Serve();
  control.Close();
  echoServer.Close();
  echoThread.join();
  if (err) sl::stdlog::Printf("quorlin-agent: %v", err);
  return err ? 1 : 0;
}

}  // namespace agent
