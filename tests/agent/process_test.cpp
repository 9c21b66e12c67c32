// Runs the built quorlin-agent binary and checks exit statuses, standard
// output and its log lines.
#include <gtest/gtest.h>

#include <regex>

#include "core/format.hpp"
#include "core/json.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace {

using sltest::ProcessOptions;
using sltest::ProcessResult;

// Running the agent as this uid takes away root's capabilities, so the tun checks fail.
constexpr int kNobody = 65534;

// Starts the agent with a cleared environment holding only a fixed PATH, TZ and a loopback HTTP
// management URL, which the agent accepts; entries in env replace these key by key, and uid, when
// set, runs it as that account.
ProcessResult RunAgent(const std::vector<std::string>& args,
                       std::map<std::string, std::optional<std::string>> env = {},
                       std::optional<int> uid = std::nullopt) {
  ProcessOptions o;
  o.clearEnv = true;
  o.env = {{"PATH", "/usr/bin:/bin"}, {"TZ", "UTC"}, {"SL_MANAGEMENT_URL", "http://127.0.0.1:33073"}};
  for (auto& [k, v] : env) o.env[k] = v;
  o.runAsUid = uid;
  o.cwd = "/";
  return sltest::RunProcess(sltest::AgentBinary(), args, o);
}

// The log messages with their date/time prefixes removed; a message that
// spans lines stays whole.
std::vector<std::string> LogMessages(const std::string& err) {
  // Matches the "YYYY/MM/DD HH:MM:SS " date/time prefix that begins each log line.
  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < err.size()) {
    // A last line with no newline is still taken; a trailing newline ends the loop with pos at the
    // end, so no empty message is added.
    size_t nl = err.find('\n', pos);
    std::string line = err.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? err.size() : nl + 1;
    std::smatch m;
    // A prefixed line starts a new message and an unprefixed line joins the previous one, so "how
    // to fix it:" followed by "grant this process ..." becomes one message; text before any
    // prefixed line stands alone.
    if (std::regex_search(line, m, prefix)) {
      out.push_back(m.suffix());
    } else if (!out.empty()) {
      out.back() += "\n" + line;
    } else {
      out.push_back(line);
    }
  }
  return out;
}

// Only a whole message matches, not a part of one.
bool HasMessage(const std::vector<std::string>& msgs, const std::string& want) {
  return std::find(msgs.begin(), msgs.end(), want) != msgs.end();
}

// Runs with the test's own account, so the privilege report is expected to be OK.
TEST(AgentProcess, PreflightTunAsRoot) {
  auto r = RunAgent({"--preflight"});
  // A passing preflight writes nothing to standard error.
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(r.err.empty()) << r.err;
  auto doc = sl::json::Parse(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ((*doc)["network_mode"], "tun");
  EXPECT_EQ((*doc)["can_run"], true);
  EXPECT_EQ((*doc)["tun_privilege"]["ok"], true);
  // An OK report leaves out the missing and remedy keys entirely.
  EXPECT_FALSE((*doc)["tun_privilege"].contains("missing"));
  EXPECT_FALSE((*doc)["tun_privilege"].contains("remedy"));
  EXPECT_EQ(r.out.back(), '\n');
  // The output is indented JSON ending in a newline, with network_mode and can_run as its first
  // keys.
  EXPECT_EQ(r.out.rfind("{\n  \"network_mode\": \"tun\",\n  \"can_run\": true,", 0), 0u) << r.out;
}

TEST(AgentProcess, PreflightWithoutPrivilege) {
  // netstack needs no privilege: the report says it can run even though
  // the privilege report is not OK.
  auto ns = RunAgent({"--preflight", "--network-mode", "netstack"}, {}, kNobody);
  ASSERT_EQ(ns.exitStatus, 0) << ns.err;
  auto doc = sl::json::Parse(ns.out);
  ASSERT_TRUE(doc.ok()) << ns.out;
  EXPECT_EQ((*doc)["network_mode"], "netstack");
  EXPECT_EQ((*doc)["can_run"], true);
  EXPECT_EQ((*doc)["tun_privilege"]["ok"], false);
  EXPECT_NE(ns.out.find("\\u003cpath to quorlin-agent\\u003e"), std::string::npos);

  // In tun mode the same missing privilege makes preflight exit with status 3, with the report
  // still on standard output.
  auto tun = RunAgent({"--preflight", "--network-mode=tun"}, {}, kNobody);
  ASSERT_EQ(tun.exitStatus, 3) << tun.err;
  auto tdoc = sl::json::Parse(tun.out);
  ASSERT_TRUE(tdoc.ok()) << tun.out;
  EXPECT_EQ((*tdoc)["can_run"], false);
  auto missing = (*tdoc)["tun_privilege"]["missing"];
  ASSERT_TRUE(missing.is_array());
  EXPECT_EQ(missing[0], "cap_net_admin");
  // Whether wireguard_or_tun is missing too depends on the host's tun device and module for uid
  // 65534, so both lists are accepted; missing names are separated by spaces inside brackets.
  std::string missingText = missing.size() == 1 ? "[cap_net_admin]" : "[cap_net_admin wireguard_or_tun]";
  EXPECT_EQ(tun.err, "quorlin-agent preflight: cannot run in tun mode.\nmissing: " + missingText + "\n" +
                         (*tdoc)["tun_privilege"]["remedy"].get<std::string>() + "\n");
}

// Without --preflight, the default tun mode is refused at start with status 3 and nothing on
// standard output.
TEST(AgentProcess, RefusesTunWithoutPrivilege) {
  auto r = RunAgent({"--setup-key", "k"}, {}, kNobody);
  ASSERT_EQ(r.exitStatus, 3) << r.err;
  EXPECT_TRUE(r.out.empty());
  auto msgs = LogMessages(r.err);
  // Expected order: the privilege summary, the refusal, the missing list, the multi-line remedy
  // and the note that netstack is not used instead.
  ASSERT_GE(msgs.size(), 5u) << r.err;
  EXPECT_EQ(msgs[0].rfind("quorlin-agent: tun privilege on linux: MISSING cap_net_admin", 0), 0u) << msgs[0];
  EXPECT_EQ(msgs[1], "quorlin-agent: REFUSING to start in tun mode without the privilege it needs.");
  EXPECT_EQ(msgs[2].rfind("quorlin-agent: missing: [cap_net_admin", 0), 0u);
  EXPECT_EQ(msgs[3].rfind("quorlin-agent: how to fix it:\ngrant this process CAP_NET_ADMIN", 0), 0u) << msgs[3];
  EXPECT_EQ(msgs[4].rfind("quorlin-agent: not falling back to netstack:", 0), 0u);
  EXPECT_EQ(msgs.size(), 5u) << "nothing runs after the refusal";
}

// Each bad value is fatal with status 1, empty standard output and the exact message in the log.
TEST(AgentProcess, FatalOptionValues) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  } cases[] = {
      {{"--network-mode", "kernel"},
       {},
       "quorlin-agent: --network-mode: unknown network mode \"kernel\": expected \"tun\" or \"netstack\""},
      {{"--management-url", "http://10.0.0.1"},
       {},
       "quorlin-agent: --management-url: must be https://api.quorlin.example (loopback HTTP is allowed only for local "
       "development); refusing retired/non-product control plane \"http://10.0.0.1\""},
      // A bad URL ends even a preflight run before any report.
      {{"--preflight", "--management-url", "https://localhost"},
       {},
       "quorlin-agent: --management-url: must be https://api.quorlin.example (loopback HTTP is allowed only for local "
       "development); refusing retired/non-product control plane \"https://localhost\""},
      {{"--preflight"},
       {{"SL_MANAGEMENT_URL", "http://localhost/api"}},
       "quorlin-agent: --management-url: must be https://api.quorlin.example (loopback HTTP is allowed only for local "
       "development); refusing retired/non-product control plane \"http://localhost/api\""},
      {{"--network-mode", "netstack"},
       {{"SL_SETUP_KEY", std::nullopt}},
       "quorlin-agent: a setup key is required: pass --setup-key-file (preferred) or --setup-key/SL_SETUP_KEY"},
  };
  for (const auto& c : cases) {
    auto r = RunAgent(c.args, c.env);
    EXPECT_EQ(r.exitStatus, 1) << c.message << "\n" << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_TRUE(HasMessage(LogMessages(r.err), c.message)) << r.err;
  }
}

TEST(AgentProcess, CommandLineWinsOverEnvironment) {
  // Both environment values would be fatal alone (a non-loopback HTTP URL, an unknown mode), so
  // exit 0 shows the command-line values replace them; the bracketed IPv6 loopback HTTP URL is
  // allowed.
  auto r = RunAgent({"--preflight", "--management-url", "http://[::1]:8080/", "--network-mode", "netstack"},
                    {{"SL_MANAGEMENT_URL", "http://10.1.1.1"}, {"QUORLIN_NETWORK_MODE", "kernel"}});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  // An empty variable counts as unset: the default "tun" applies.
  auto e = RunAgent({"--preflight"}, {{"QUORLIN_NETWORK_MODE", ""}});
  EXPECT_EQ(e.exitStatus, 0) << e.err;
  EXPECT_NE(e.out.find("\"network_mode\": \"tun\""), std::string::npos);
  // The environment value is trimmed and matched without regard to case.
  auto env = RunAgent({"--preflight"}, {{"QUORLIN_NETWORK_MODE", " NetStack "}});
  EXPECT_NE(env.out.find("\"network_mode\": \"netstack\""), std::string::npos) << env.out;
}

// Parse errors exit 2 and --help or -h exit 0, and every case prints the usage text to standard
// error and nothing to standard output.
TEST(AgentProcess, UsageAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--no-such-option"}, 2},
      {{"--echo-port", "many"}, 2},
      {{"--start-timeout", "10"}, 2},
      {{"--preflight=perhaps"}, 2},
      {{"--help"}, 0},
      {{"-h"}, 0},
  };
  for (const auto& c : cases) {
    auto r = RunAgent(c.args);
    EXPECT_EQ(r.exitStatus, c.status) << c.args[0];
    EXPECT_TRUE(r.out.empty());
    EXPECT_NE(r.err.find("Usage of quorlin-agent:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("--tun-verify-timeout duration"), std::string::npos);
    // The usage text must list the options with their defaults, including one of 9000.
    EXPECT_NE(r.err.find("(default 9000)"), std::string::npos);
  }
}

TEST(AgentProcess, SetupKeyFileModes) {
  sltest::TempDir dir;
  // Owner-only modes 0600 and 0400 are both accepted: the run gets past the key and fails later,
  // in start, since no management service listens.
  for (unsigned mode : {0600u, 0400u}) {
    std::string key = dir.Write("key-" + std::to_string(mode), "KEY\n", mode);
    auto r = RunAgent({"--network-mode", "netstack", "--setup-key-file", key, "--start-timeout", "3s"});
    EXPECT_EQ(r.exitStatus, 1);
    auto msgs = LogMessages(r.err);
    // The key was accepted; with no management service listening the
    // start fails after it.
    EXPECT_EQ(msgs.back().rfind("quorlin-agent: start: ", 0), 0u) << r.err;
  }
  // Mode 0640 is group-readable and fatal; the file check still applies when --setup-key is also
  // given.
  std::string open = dir.Write("key-open", "KEY\n", 0640);
  auto r = RunAgent({"--network-mode", "netstack", "--setup-key-file", open, "--setup-key", "also", "--start-timeout", "3s"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_TRUE(HasMessage(LogMessages(r.err),
                         sl::Sprintf("quorlin-agent: setup-key file %s is readable by accounts other than its owner "
                                     "(mode 0640), and a setup key enrols new peers into the mesh. Fix with: chmod 600 %s",
                                     open, open)))
      << r.err;
}

TEST(AgentProcess, ClearsInheritedNetstackSwitchInTunMode) {
  // In tun mode an inherited SL_USE_NETSTACK_MODE is removed and logged exactly once; in netstack
  // mode or without the variable there is no such line.
  const std::string cleared =
      "quorlin-agent: cleared an inherited SL_USE_NETSTACK_MODE from the environment; --network-mode tun wins over it";
  // A short start: nothing listens for management, and only the start-up log lines matter here.
  const std::string shortStart = "3s";
  auto tun = RunAgent({"--setup-key", "k", "--start-timeout", shortStart}, {{"SL_USE_NETSTACK_MODE", "true"}});
  auto msgs = LogMessages(tun.err);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), cleared), 1) << tun.err;
  auto ns = RunAgent({"--setup-key", "k", "--network-mode", "netstack", "--start-timeout", shortStart},
                     {{"SL_USE_NETSTACK_MODE", "true"}});
  EXPECT_FALSE(HasMessage(LogMessages(ns.err), cleared)) << ns.err;
  auto none = RunAgent({"--setup-key", "k", "--start-timeout", shortStart});
  EXPECT_FALSE(HasMessage(LogMessages(none.err), cleared));
}

}  // namespace
