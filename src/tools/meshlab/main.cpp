// meshlab: a local control plane for peers (management and signal services,
// admin API). Prints MANAGEMENT_ADDR=, SIGNAL_ADDR= and ADMIN_ADDR= lines
// when ready and serves until SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <iostream>

#include "core/flags.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/netip.hpp"
#include "tools/meshlab/lab.hpp"

using namespace sl;

// Parses and checks flags, builds LabOptions, blocks the stop signals, starts the lab, prints its
// address lines and waits for a signal to stop it. Exit code 2 means bad usage, 1 a failure
// reading files or starting the lab, and 0 a help request or a signalled stop.
int main(int argc, char** argv) {
  FlagSet fs("meshlab");
  // Port 0 lets the system choose; the chosen port is printed in MANAGEMENT_ADDR.
  auto* listen = fs.String("listen", "127.0.0.1:33073", "management gRPC address (host:port; port 0 picks one)");
  auto* admin = fs.String("admin", "127.0.0.1:0", "admin HTTP address on loopback; empty disables it");
  auto* adminTokenFile = fs.String("admin-token-file", "", "file holding a token the admin API requires as a Bearer token");
  auto* keysFile = fs.String("setup-keys", "", "JSON file of setup keys: [{\"key\",\"name\",\"reusable\",\"expires_in\"}]");
  auto* stateFile = fs.String("state", "", "file that keeps the server key, peers and setup keys across restarts");
  auto* tlsCert = fs.String("tls-cert", "", "PEM certificate chain for TLS (with -tls-key)");
  auto* tlsKey = fs.String("tls-key", "", "PEM private key for TLS");
  auto* domain = fs.String("dns-domain", "meshlab.internal", "DNS domain of the peers' names");
  auto* signalURI = fs.String("signal-uri", "", "signal service address handed to peers (host:port; default: this server)");
  auto* relayURL = fs.String("relay-url", "", "relay URL handed to peers");
  auto* relays = fs.Int("relays", 0, "relay services to run and hand to peers");
  auto* relayHost = fs.String("relay-host", "127.0.0.1", "address the relay services listen on");
  auto* relayCAOut = fs.String("relay-ca-out", "",
                               "file to write the throwaway CA of the relays' QUIC certificate to (PEM, for SL_RELAY_EXTRA_ROOTS)");
  auto* stun = fs.String("stun", "", "STUN URIs handed to peers, comma-separated (stun:host:port)");
  auto* turn = fs.String("turn", "", "TURN URIs handed to peers, comma-separated (turn:host:port?transport=udp)");
  auto* turnUser = fs.String("turn-user", "", "TURN user name handed to peers");
  auto* turnPasswordFile = fs.String("turn-password-file", "", "file holding the TURN password handed to peers");
  auto* logLevel = fs.String("log-level", "info", "log level: error, warn, info, debug, trace");
  auto* components = fs.Bool("components", false,
                             "send peers the account's compact components (Version 1) instead of ready maps");

  std::vector<std::string> args(argv + 1, argv + argc);
  // Help is printed to stdout with status 0; a parse error goes to stderr with the usage and
  // status 2.
  switch (fs.Parse(args)) {
    case FlagSet::Outcome::Help:
      std::cout << "usage: meshlab [options]\n" << fs.Usage();
      return 0;
    case FlagSet::Outcome::Error:
      std::cerr << "meshlab: " << fs.error() << "\n" << fs.Usage();
      return 2;
    case FlagSet::Outcome::Ok:
      break;
  }
  if (!fs.positional().empty()) {
    std::cerr << "meshlab: unexpected argument " << fs.positional().front() << "\n";
    return 2;
  }
  auto level = log::ParseLevel(*logLevel);
  if (!level) {
    std::cerr << "meshlab: " << level.error().Message() << "\n";
    return 2;
  }
  log::Default().SetLevel(*level);
  // Comparing the two emptiness tests rejects exactly the case where only one of them is set.
  if (tlsCert->empty() != tlsKey->empty()) {
    std::cerr << "meshlab: -tls-cert and -tls-key go together\n";
    return 2;
  }

  meshlab::LabOptions opts;
  opts.listen = *listen;
  opts.adminListen = *admin;
  opts.stateFile = *stateFile;
  opts.tlsCertFile = *tlsCert;
  opts.tlsKeyFile = *tlsKey;
  opts.dnsDomain = *domain;
  opts.signalURI = *signalURI;
  opts.components = *components;
  // This flag can add a single relay URL.
  if (!relayURL->empty()) opts.relayURLs.push_back(*relayURL);
  // The range is checked before the cast, so a large value cannot wrap into the int.
  if (*relays < 0 || *relays > 16) {
    std::cerr << "meshlab: -relays must be between 0 and 16\n";
    return 2;
  }
  opts.relayServices = static_cast<int>(*relays);
  // Only an IP literal is accepted, not a host name; relay_cert.cpp also parses this value as an
  // IP for the certificate's names.
  if (IPAddr::Parse(*relayHost).ok()) {
    opts.relayHost = *relayHost;
  } else {
    std::cerr << "meshlab: -relay-host must be an IP address\n";
    return 2;
  }
  // Splits on commas and drops empty pieces; e.g. "a,,b," gives {a, b} and "" gives nothing. The
  // loop runs while start <= size so the piece after the last comma is taken.
  auto splitList = [](const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= s.size()) {
      size_t end = s.find(',', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) out.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return out;
  };
  opts.stunURIs = splitList(*stun);
  std::string turnPassword;
  if (!turnPasswordFile->empty()) {
    auto pw = fs::ReadFile(*turnPasswordFile);
    if (!pw) {
      std::cerr << "meshlab: " << pw.error().Message() << "\n";
      return 1;
    }
    // Only trailing CR and LF are stripped, so a password ending in spaces keeps them.
    turnPassword = *pw;
    while (!turnPassword.empty() && (turnPassword.back() == '\n' || turnPassword.back() == '\r')) turnPassword.pop_back();
  }
  // Every TURN URI is handed out with the same user and password.
  for (auto& u : splitList(*turn)) opts.turnServers.push_back({u, *turnUser, turnPassword});
  if (!adminTokenFile->empty()) {
    auto tok = fs::ReadFile(*adminTokenFile);
    if (!tok) {
      std::cerr << "meshlab: " << tok.error().Message() << "\n";
      return 1;
    }
    std::string t = *tok;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r' || t.back() == ' ')) t.pop_back();
    // A file that holds nothing but whitespace is an error rather than a way to turn the token
    // off.
    if (t.empty()) {
      std::cerr << "meshlab: admin token file is empty\n";
      return 1;
    }
    opts.adminToken = t;
  }
  if (!keysFile->empty()) {
    auto keys = meshlab::LoadSetupKeysFile(*keysFile);
    if (!keys) {
      std::cerr << "meshlab: " << keys.error().Message() << "\n";
      return 1;
    }
    opts.setupKeys = std::move(*keys);
  }
  // An empty -admin disables the admin API; otherwise it must parse as address and port and the
  // address must be loopback.
  if (!opts.adminListen.empty()) {
    auto ap = IPAddrPort::Parse(opts.adminListen);
    if (!ap || !ap->Addr().IsLoopback()) {
      std::cerr << "meshlab: -admin must be a loopback address and port\n";
      return 2;
    }
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started by Lab::Start inherit this mask, so SIGINT and SIGTERM stay pending for
  // sigwait instead of ending the process or landing on another thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto lab = meshlab::Lab::Start(std::move(opts));
  if (!lab) {
    std::cerr << "meshlab: " << lab.error().Message() << "\n";
    return 1;
  }
  // These KEY=value lines go to stdout for whatever launched the process; log output stays
  // separate.
  std::printf("MANAGEMENT_ADDR=%s\n", (*lab)->ManagementAddr().c_str());
  std::printf("SIGNAL_ADDR=%s\n", (*lab)->SignalAddr().c_str());
  std::printf("ADMIN_ADDR=%s\n", (*lab)->AdminAddr().c_str());
  std::printf("SERVER_KEY=%s\n", (*lab)->ServerPublicKey().String().c_str());
  // One RELAY_URL line is printed per running relay.
  for (size_t i = 0; i < (*lab)->RelayCount(); ++i) std::printf("RELAY_URL=%s\n", (*lab)->Relay(i)->URL().c_str());
  if (!relayCAOut->empty()) {
    // The CA is written after the lab has started; a write failure still exits with 1.
    if (Error err = fs::WriteFileAtomic(*relayCAOut, (*lab)->RelayCAPEM(), 0644)) {
      std::cerr << "meshlab: " << err.Message() << "\n";
      return 1;
    }
  }
  // stdout is block-buffered when it is a pipe; flushing makes the lines visible before the
  // process blocks.
  std::fflush(stdout);
  log::Infof("meshlab serving management on %s", (*lab)->ManagementAddr());

  int sig = 0;
  // Returns once SIGINT or SIGTERM is pending; sig receives its number.
  sigwait(&set, &sig);
  log::Infof("meshlab stopping on signal %d", sig);
  (*lab)->Stop();
  return 0;
}
