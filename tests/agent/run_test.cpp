// The agent's run sequence against the local control plane, in netstack
// mode: enrolment, the CONTROL_ADDR line, /status and /dial.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "core/json.hpp"
#include "core/netip.hpp"
#include "core/wgkey.hpp"
#include "management/client/client.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "tools/meshlab/lab.hpp"

namespace {

using namespace std::chrono_literals;

// A running agent: its control address and its log.
struct RunningAgent {
  // The destructor kills and reaps pid while it is positive; tests set it to -1 once WaitExit has
  // reaped the child so it is not signalled again.
  pid_t pid = -1;
  // Parent-side read ends of the agent's stdout and stderr pipes.
  int outFd = -1, errFd = -1;
  // Address from the CONTROL_ADDR line; stays empty when the line never came.
  std::string control;
  // Everything read from standard output while waiting for the CONTROL_ADDR line.
  std::string out;
  ~RunningAgent() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (outFd >= 0) ::close(outFd);
    if (errFd >= 0) ::close(errFd);
  }
};

// errPath: where the agent's log goes; empty keeps it in an undrained pipe,
// which suits only short runs.
// waitForControl: return only once the CONTROL_ADDR line came (at most 30 s).
std::unique_ptr<RunningAgent> StartAgent(const std::vector<std::string>& args, const std::string& errPath = "",
                                         bool waitForControl = true) {
  // Forks and execs the agent binary with args, wiring its stdout and stderr to pipes; returns
  // nullptr only when a pipe cannot be made.
  auto a = std::make_unique<RunningAgent>();
  int o[2], e[2];
  if (::pipe(o) != 0 || ::pipe(e) != 0) return nullptr;
  a->pid = ::fork();
  if (a->pid == 0) {
    ::dup2(o[1], 1);
    ::dup2(e[1], 2);
    // This runs after the pipe is set on fd 2, so the log file replaces it; if the file cannot be
    // opened the log stays on the pipe.
    if (!errPath.empty()) {
      int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
    }
    std::vector<std::string> argv = {sltest::AgentBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> av;
    // execv needs a null-terminated array of mutable char pointers; they point into argv, which
    // lives until exec.
    for (auto& s : argv) av.push_back(s.data());
    av.push_back(nullptr);
    ::execv(av[0], av.data());
    ::_exit(127);
  }
  ::close(o[1]);
  ::close(e[1]);
  a->outFd = o[0];
  a->errFd = e[0];
  // Without waiting, control stays empty and callers watch the log file instead.
  if (!waitForControl) return a;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The trailing newline is required, so a line cut off by a partial read is not taken until it is
  // complete.
  std::regex line("CONTROL_ADDR=([^\\n]+)\\n");
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{a->outFd, POLLIN, 0};
    // Short polls let the deadline be rechecked; a timeout or interrupted poll just loops.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[1024];
    ssize_t n = ::read(a->outFd, buf, sizeof buf);
    // End of file or a read error means the agent closed its standard output, so waiting longer
    // cannot help.
    if (n <= 0) break;
    a->out.append(buf, static_cast<size_t>(n));
    std::smatch m;
    // The whole accumulated text is searched, so a line split across reads is still found.
    if (std::regex_search(a->out, m, line)) {
      a->control = m[1];
      return a;
    }
  }
  // On deadline or early end, control is empty and the callers' asserts report the failure.
  return a;
}

// A plain HTTP/1.0 request on loopback: status code and body.
std::pair<int, std::string> Request(const std::string& method, const std::string& hostport,
                                    const std::string& target) {
  // IPv4 only: the host:port is parsed and its four address bytes copied into a sockaddr_in.
  auto ap = *sl::IPAddrPort::Parse(hostport);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap.Port());
  std::memcpy(&sa.sin_addr, ap.Addr().Bytes().data(), 4);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    // Status 0 marks a failed connect, as no HTTP status is 0.
    return {0, ""};
  }
  // HTTP/1.0 makes the server close after one response, so reading until recv returns 0 collects
  // it all.
  std::string req = method + " " + target + " HTTP/1.0\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), 0);
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The code sits after "HTTP/1.x ": for "HTTP/1.0 200 OK", substr(9, 3) is "200".
  int status = std::stoi(resp.substr(9, 3));
  auto body = resp.find("\r\n\r\n");
  // The body is everything after the first blank line, or empty when there is none.
  return {status, body == std::string::npos ? "" : resp.substr(body + 4)};
}

std::pair<int, std::string> Get(const std::string& hostport, const std::string& target) {
  return Request("GET", hostport, target);
}

// Enrols one agent against a local control plane with a reusable key and checks its stdout line,
// /status, /dial errors, an unknown path and a dial to itself.
TEST(AgentRun, NetstackEnrolmentStatusAndDial) {
  auto lab = sl::meshlab::Lab::Start({});
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  auto key = (*lab)->AddSetupKey(sl::meshlab::SetupKeySpec{.reusable = true});
  ASSERT_TRUE(key.ok());
  sltest::TempDir dir;
  // Mode 0600 is one the agent accepts for key files.
  std::string keyFile = dir.Write("key", *key + "\n", 0600);
  auto agent = StartAgent({"--network-mode", "netstack", "--setup-key-file", keyFile, "--management-url",
                           "http://" + (*lab)->ManagementAddr(), "--config-path", dir.File("id.json"), "--echo-port",
                           "9000"});
  ASSERT_TRUE(agent);
  ASSERT_FALSE(agent->control.empty()) << "no CONTROL_ADDR line; stdout: " << agent->out;
  // Up to this point the CONTROL_ADDR line is all the agent wrote to standard output.
  EXPECT_EQ(agent->out, "CONTROL_ADDR=" + agent->control + "\n") << "the one line on standard output";
  EXPECT_EQ(agent->control.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(agent->control, "127.0.0.1:0") << "the real port is printed";

  auto [code, body] = Get(agent->control, "/status");
  ASSERT_EQ(code, 200) << body;
  auto st = sl::json::Parse(body);
  ASSERT_TRUE(st.ok()) << body;
  // local_ip carries its prefix length, here /16.
  EXPECT_NE((*st)["local_ip"].get<std::string>().find("/16"), std::string::npos);
  EXPECT_EQ((*st)["network_mode"], "netstack");
  EXPECT_EQ((*st)["os_routable"], false) << "netstack mode is never OS-routable";
  EXPECT_EQ((*st)["management_url"], "http://" + (*lab)->ManagementAddr());
  EXPECT_TRUE((*st)["peers"].is_null()) << "no remote peers yet";
  EXPECT_EQ(body.back(), '\n');

  auto [dcode, dbody] = Get(agent->control, "/dial");
  EXPECT_EQ(dcode, 502);
  // A missing addr still returns the full result object, with every count zero and ok false.
  EXPECT_EQ(dbody,
            "{\"ok\":false,\"error\":\"missing ?addr=ip:port\",\"bytes_sent\":0,\"bytes_echoed\":0,\"round_trip_ms\":0,"
            "\"throughput_mb_per_sec\":0,\"payload_match\":false}\n");
  // A negative byte count is rejected before any dial.
  auto [tcode, tbody] = Get(agent->control, "/dial?addr=127.0.0.1:1&bytes=-5");
  EXPECT_EQ(tcode, 502);
  EXPECT_NE(tbody.find("bytes must be within"), std::string::npos) << tbody;
  auto [ncode, nbody] = Get(agent->control, "/nope");
  EXPECT_EQ(ncode, 404);

  // The agent dials its own echo service through its own stack.
  auto st2 = sl::json::Parse(Get(agent->control, "/status").second);
  std::string self = (*st2)["local_ip"].get<std::string>();
  // Strips the "/16" to get the bare overlay address to dial.
  self = self.substr(0, self.find('/'));
  // Dials its own overlay address on the echo port given at start, through its own netstack; all
  // 100000 bytes must come back.
  auto [ecode, ebody] = Get(agent->control, "/dial?addr=" + self + ":9000&bytes=100000");
  EXPECT_EQ(ecode, 200) << ebody;
  auto dj = sl::json::Parse(ebody);
  ASSERT_TRUE(dj.ok());
  EXPECT_EQ((*dj)["ok"], true) << ebody;
  EXPECT_EQ((*dj)["bytes_echoed"], 100000);
}

// The exit status of pid once it ends within limit; -1 when it did not end
// (then it is killed), or 128 + the signal that ended it.
int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  // Polls waitpid without blocking every 50 ms; an exit gives its status and a signal gives 128
  // plus its number, so SIGKILL (9) yields 137.
  auto deadline = std::chrono::steady_clock::now() + limit;
  int st = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    if (r == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

std::string ReadFile(const std::string& path) {
  // An unreadable or missing file gives an empty string, so the waiting loops just keep polling.
  std::string out;
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// SIGTERM and SIGINT stop the client in order (the engine's stop sequence
// runs) and the agent exits with status 0.
TEST(AgentRun, TermAndIntStopTheClientAndExitZero) {
  auto lab = sl::meshlab::Lab::Start({});
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  auto key = (*lab)->AddSetupKey(sl::meshlab::SetupKeySpec{.reusable = true});
  ASSERT_TRUE(key.ok());
  sltest::TempDir dir;
  std::string keyFile = dir.Write("key", *key + "\n", 0600);
  // The reusable key and the same id.json serve both runs; each run gets its own log.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGINT");
    std::string log = dir.File("agent-" + std::to_string(sig) + ".log");
    auto agent = StartAgent({"--network-mode", "netstack", "--setup-key-file", keyFile, "--management-url",
                             "http://" + (*lab)->ManagementAddr(), "--config-path", dir.File("id.json"),
                             "--state-path", dir.File("state.json")},
                            log);
    ASSERT_TRUE(agent);
    ASSERT_FALSE(agent->control.empty()) << ReadFile(log);
    ASSERT_EQ(::kill(agent->pid, sig), 0);
    int code = WaitExit(agent->pid, 20s);
    // WaitExit has reaped or killed the child, so the destructor must not signal this pid again.
    agent->pid = -1;
    std::string text = ReadFile(log);
    EXPECT_EQ(code, 0) << text;
    // The log must show the signal name, the engine's stop and the agent's final stop line.
    EXPECT_NE(text.find(std::string("quorlin-agent: received ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT") +
                        ", stopping skylace"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("stopped Skylace Engine"), std::string::npos) << "the engine's stop sequence ran:\n" << text;
    EXPECT_NE(text.find("quorlin-agent: stopped"), std::string::npos) << text;
  }
}

// A signal while the client is still starting (management never answers)
// ends the start and the process with status 0, long before the start
// deadline.
TEST(AgentRun, TermDuringStartEndsAtOnce) {
  sltest::TempDir dir;
  std::string log = dir.File("agent.log");
  // Port 1 on loopback never answers, and the 60 s start timeout is far beyond the 15 s wait
  // below, so exit 0 shows the signal ended the start; no CONTROL_ADDR line comes, so StartAgent
  // does not wait for one.
  auto agent = StartAgent({"--network-mode", "netstack", "--setup-key", "a2c8e62b-38f5-4553-b31e-dd66c696cebb",
                           "--management-url", "http://127.0.0.1:1", "--start-timeout", "60s"},
                          log, false);
  ASSERT_TRUE(agent);
  // Give the agent time to reach the start.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits up to 10 s for "starting" in the log file before sending the signal.
  while (std::chrono::steady_clock::now() < deadline && ReadFile(log).find("starting") == std::string::npos) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(ReadFile(log).find("starting"), std::string::npos) << ReadFile(log);
  ASSERT_EQ(::kill(agent->pid, SIGTERM), 0);
  int code = WaitExit(agent->pid, 15s);
  agent->pid = -1;
  std::string text = ReadFile(log);
  EXPECT_EQ(code, 0) << text;
  // A fatal start failure would log "start:"; its absence shows the signal, not the deadline,
  // ended the start.
  EXPECT_EQ(text.find("quorlin-agent: start:"), std::string::npos) << "no fatal start failure:\n" << text;
  EXPECT_NE(text.find("quorlin-agent: stopped"), std::string::npos) << text;
}

// The user's route selection through the control API: /routes lists the
// networks reached through other peers, POST /routes/select and
// /routes/deselect change the selection.
TEST(AgentRun, RouteSelectionOverTheControlAPI) {
  auto lab = sl::meshlab::Lab::Start({});
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  auto key = (*lab)->AddSetupKey(sl::meshlab::SetupKeySpec{.reusable = true});
  ASSERT_TRUE(key.ok());
  // A routing peer that is registered but never runs.
  sl::mgmt::ClientOptions co;
  co.protectedDial = false;
  sl::WgKey routerKey = sl::WgKey::GeneratePrivate();
  auto c = sl::mgmt::NewClient(sl::Background(), (*lab)->ManagementAddr(), false, routerKey, co);
  ASSERT_TRUE(c.ok());
  sl::mgmt::SystemInfo info;
  info.hostname = "router";
  ASSERT_TRUE((*c)->Register(sl::Background(), *key, "", info, "", {}).ok());
  const std::string router = routerKey.PublicKey().String();
  // SetRoutesJson returns an error value that tests false on success; exit-b is the only route
  // marked skipAutoApply.
  ASSERT_FALSE((*lab)->SetRoutesJson(R"([
    {"ID":"a","NetID":"exit-a","Network":"0.0.0.0/0","Peer":")" + router + R"("},
    {"ID":"b","NetID":"exit-b","Network":"0.0.0.0/0","Peer":")" + router + R"(","skipAutoApply":true},
    {"ID":"l","NetID":"lan","Network":"198.19.1.0/24","Peer":")" + router + R"("}])"));

  sltest::TempDir dir;
  std::string keyFile = dir.Write("key", *key + "\n", 0600);
  auto agent = StartAgent({"--network-mode", "netstack", "--setup-key-file", keyFile, "--management-url",
                           "http://" + (*lab)->ManagementAddr(), "--config-path", dir.File("id.json"), "--state-path",
                           dir.File("state.json")},
                          dir.File("agent.log"));
  ASSERT_TRUE(agent);
  ASSERT_FALSE(agent->control.empty()) << agent->out;

  // Maps each network id in a /routes-style body to its selected flag; a body that does not parse
  // gives an empty map.
  auto selected = [&](const std::string& body) {
    std::map<std::string, bool> out;
    auto doc = sl::json::Parse(body);
    if (!doc.ok()) return out;
    for (const auto& n : (*doc)["networks"]) out[n["id"].get<std::string>()] = n["selected"].get<bool>();
    return out;
  };
  std::map<std::string, bool> nets;
  // Polls /routes up to 100 times, 100 ms apart, until all three networks are listed.
  for (int i = 0; i < 100 && nets.size() < 3; ++i) {
    nets = selected(Get(agent->control, "/routes").second);
    if (nets.size() < 3) std::this_thread::sleep_for(100ms);
  }
  // Routes without skipAutoApply start selected; exit-b starts unselected.
  EXPECT_EQ(nets, (std::map<std::string, bool>{{"exit-a", true}, {"exit-b", false}, {"lan", true}}));

  auto [gcode, gbody] = Get(agent->control, "/routes/select?ids=exit-b");
  // A GET to a select endpoint is refused with 405 and changes nothing.
  EXPECT_EQ(gcode, 405) << "a GET never changes the selection: " << gbody;
  auto [bcode, bbody] = Request("POST", agent->control, "/routes/select");
  // A POST with no ids is a bad request.
  EXPECT_EQ(bcode, 400) << bbody;
  // An unknown id is refused with 400, naming the id.
  auto [ucode, ubody] = Request("POST", agent->control, "/routes/select?ids=nope&append=true");
  EXPECT_EQ(ucode, 400);
  EXPECT_NE(ubody.find("route 'nope' is not available"), std::string::npos) << ubody;

  // Selecting exit-b with append=true deselects exit-a while lan stays selected; the response body
  // carries the new selection.
  auto [scode, sbody] = Request("POST", agent->control, "/routes/select?ids=exit-b&append=true");
  ASSERT_EQ(scode, 200) << sbody;
  EXPECT_EQ(selected(sbody), (std::map<std::string, bool>{{"exit-a", false}, {"exit-b", true}, {"lan", true}}));
  auto [dcode, dbody] = Request("POST", agent->control, "/routes/deselect?ids=lan");
  ASSERT_EQ(dcode, 200) << dbody;
  EXPECT_EQ(selected(dbody), (std::map<std::string, bool>{{"exit-a", false}, {"exit-b", true}, {"lan", false}}));
  // The id "all" deselects every network.
  auto [acode, abody] = Request("POST", agent->control, "/routes/deselect?ids=all");
  ASSERT_EQ(acode, 200) << abody;
  EXPECT_EQ(selected(abody), (std::map<std::string, bool>{{"exit-a", false}, {"exit-b", false}, {"lan", false}}));
  // Selecting "all" selects lan again; the exit routes are not checked here.
  auto [ecode, ebody] = Request("POST", agent->control, "/routes/select?ids=all");
  ASSERT_EQ(ecode, 200) << ebody;
  EXPECT_EQ(selected(ebody)["lan"], true);
}

TEST(AgentRun, StartFailureIsFatal) {
  // Uses RunProcess directly, not RunAgent, with only the log level set to error.
  sltest::ProcessOptions o;
  o.env = {{"QUORLIN_LOG_LEVEL", "error"}};
  auto r = sltest::RunProcess(sltest::AgentBinary(),
                              {"--network-mode", "netstack", "--setup-key", "a2c8e62b-38f5-4553-b31e-dd66c696cebb",
                               "--management-url", "http://127.0.0.1:1", "--start-timeout", "3s"},
                              o);
  // Management at port 1 never answers, so the 3 s start deadline expires and the agent exits 1.
  EXPECT_EQ(r.exitStatus, 1) << r.err;
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("quorlin-agent: start: context deadline exceeded"), std::string::npos)
      << "the start deadline bounds the first connection too: " << r.err;
}

}  // namespace

namespace {

// Returns the /status peer entry whose ip equals ip; nullopt when /status does not parse or peers
// is not an array (it is null with no peers).
std::optional<sl::json::Value> PeerIn(const std::string& control, const std::string& ip) {
  auto st = sl::json::Parse(Get(control, "/status").second);
  if (!st.ok() || !(*st)["peers"].is_array()) return std::nullopt;
  for (const auto& p : (*st)["peers"]) {
    if (p["ip"] == ip) return p;
  }
  return std::nullopt;
}

// The agent's overlay address without its prefix length, or empty when /status does not parse.
std::string OverlayIP(const std::string& control) {
  auto st = sl::json::Parse(Get(control, "/status").second);
  if (!st.ok()) return "";
  std::string ip = (*st)["local_ip"].get<std::string>();
  return ip.substr(0, ip.find('/'));
}

}  // namespace

// Each agent lists the other once management's map arrives, connects to it
// and dials its echo service through the tunnel, and drops it when
// management removes it. Run in a fresh network namespace: the agents
// gather ICE candidates from every interface they see, and there they see
// only loopback.
TEST(AgentRun, PeersAppearConnectAndDialEachOther) {
  // RunIsolated returns a failure description, empty on success, so each step returns its own
  // message instead of asserting.
  sltest::TempDir dir;
  std::string failure = sltest::RunIsolated([&]() -> std::string {
    // Loopback starts down in a new namespace and must be up for the lab and the agents to reach
    // each other.
    sltest::Shell("ip link set lo up");
    auto lab = sl::meshlab::Lab::Start({});
    if (!lab.ok()) return "lab: " + lab.error().Message();
    auto key = (*lab)->AddSetupKey(sl::meshlab::SetupKeySpec{.reusable = true});
    if (!key.ok()) return "setup key: " + key.error().Message();
    std::string keyFile = dir.Write("key", *key + "\n", 0600);
    // Both agents share the reusable key but keep their own config file and log.
    auto start = [&](const std::string& name) {
      return StartAgent({"--network-mode", "netstack", "--setup-key-file", keyFile, "--management-url",
                         "http://" + (*lab)->ManagementAddr(), "--config-path", dir.File(name + ".json"),
                         "--echo-port", "9000"},
                        dir.File(name + ".log"));
    };
    auto a = start("a");
    auto b = start("b");
    if (!a || !b || a->control.empty() || b->control.empty()) return "an agent did not start";
    const std::string ipA = OverlayIP(a->control), ipB = OverlayIP(b->control);
    // Empty or equal overlay addresses would make the checks below meaningless.
    if (ipA.empty() || ipA == ipB) return "bad overlay addresses " + ipA + " " + ipB;

    auto deadline = std::chrono::steady_clock::now() + 20s;
    std::optional<sl::json::Value> seenB, seenA;
    // Waits up to 20 s for each agent to list the other.
    while (std::chrono::steady_clock::now() < deadline && !(seenB && seenA)) {
      seenB = PeerIn(a->control, ipB);
      seenA = PeerIn(b->control, ipA);
      if (!(seenB && seenA)) std::this_thread::sleep_for(100ms);
    }
    if (!seenB) return "agent a never listed b";
    if (!seenA) return "agent b never listed a";
    // A listed peer must already carry a conn_status string and a non-empty fqdn.
    if (!(*seenB)["conn_status"].is_string() || (*seenB)["fqdn"].get<std::string>().empty()) {
      return "peer entry incomplete: " + seenB->dump();
    }

    // The tunnel comes up over ICE host candidates, and /dial carries data
    // through it to the other agent's echo service.
    deadline = std::chrono::steady_clock::now() + 30s;
    // Waits up to 30 s for a to report b as Connected.
    while (std::chrono::steady_clock::now() < deadline) {
      seenB = PeerIn(a->control, ipB);
      if (seenB && (*seenB)["conn_status"] == "Connected") break;
      std::this_thread::sleep_for(100ms);
    }
    if (!seenB || (*seenB)["conn_status"] != "Connected") return "never connected: " + (seenB ? seenB->dump() : "");
    // With only loopback present the path must use host candidates on both sides and no relay.
    if ((*seenB)["local_ice_candidate_type"] != "host" || (*seenB)["remote_ice_candidate_type"] != "host" ||
        (*seenB)["relayed"] != false) {
      return "unexpected path: " + seenB->dump();
    }
    // 300000 bytes must travel through the tunnel to b's echo service and come back unchanged.
    auto [dcode, dbody] = Get(a->control, "/dial?addr=" + ipB + ":9000&bytes=300000");
    auto dj = sl::json::Parse(dbody);
    if (dcode != 200 || !dj.ok() || (*dj)["ok"] != true || (*dj)["payload_match"] != true ||
        (*dj)["bytes_echoed"] != 300000) {
      return "dial failed: " + std::to_string(dcode) + " " + dbody;
    }

    std::string keyB;
    for (const auto& p : (*lab)->Peers()) {
      // The lab may store an address with its prefix length, so both the bare address and
      // "address/" prefixes match.
      if (p.ip == ipB || p.ip.rfind(ipB + "/", 0) == 0) keyB = p.key;
    }
    if (keyB.empty()) return "b unknown to the lab";
    // RemovePeer returns an error value that tests true only on failure.
    if (auto err = (*lab)->RemovePeer(keyB)) return "remove: " + err.Message();
    deadline = std::chrono::steady_clock::now() + 20s;
    // Waits up to 20 s for a to drop b from its peer list.
    while (std::chrono::steady_clock::now() < deadline && PeerIn(a->control, ipB)) {
      std::this_thread::sleep_for(100ms);
    }
    if (PeerIn(a->control, ipB)) return "a still lists the removed peer";
    return "";
  }, 90);
  EXPECT_EQ(failure, "");
}
