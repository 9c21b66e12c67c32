// The systemd-resolved manager against Debian's systemd-resolved (unpacked
// into the build tree, never installed) on a private system bus, in a
// namespace with its own /etc and /run, on a veth link: server with a
// custom port (SetDNSEx), search and routing domains, default route, a
// failing SetDomains that fails the apply, revert on restore and through
// the state record's clean-up.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "statemanager/manager.hpp"
#include "core/fs.hpp"
#include "dns/host/managers.hpp"
#include "support/netns.hpp"
#include "support/tempdir.hpp"

namespace sl::dns::host {
namespace {

using namespace std::chrono_literals;

const std::string kDebs = SL_TEST_DEBS_DIR;
// The bus address and socket path must match the listen element written into bus.conf and the
// socket file polled for before the daemon is used.
const std::string kBus = "unix:path=/run/sl-test-dbus/system_bus_socket";

// Starts argv with extra environment, its output in logPath. Its pid goes
// to pidFile: systemd-resolved drops its privileges, which clears the
// parent-death signal, so the test's parent kills what is listed there.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& logPath,
            const std::string& pidFile) {
  pid_t pid = ::fork();
  // The parent appends the pid and returns at once; opening in append mode lets the dbus-daemon
  // and systemd-resolved entries collect in one pids file.
  if (pid != 0) {
    std::ofstream(pidFile, std::ios::app) << pid << "\n";
    return pid;
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // If the log cannot be opened, the child keeps the test's stdout and stderr.
  int fd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd >= 0) {
    ::dup2(fd, 1);
    ::dup2(fd, 2);
  }
  // putenv keeps a pointer to each string, which stays valid because the child's copy of env lives
  // until execv replaces the process.
  for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
  std::vector<char*> av;
  // execv does no PATH search, so argv[0] must be a full path; the array must end with nullptr.
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  ::execv(av[0], av.data());
  ::_exit(127);
}

template <class F>
bool Eventually(F f, Duration limit = 10s) {
  // Polls every 100ms until the limit, then checks once more so a condition that turns true right
  // at the deadline still counts.
  auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return f();
}

class SystemdResolvedTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    int st = 0;
    // Runs once per suite; a non-zero exit status from the fetch script stops the suite before any
    // scenario runs.
    std::string out = sltest::Shell(std::string("python3 ") + SL_SOURCE_DIR + "/tests/e2e/hostdns_e2e.py --fetch-debs " +
                                        kDebs + " systemd-resolved libsystemd-shared 2>&1",
                                    &st);
    ASSERT_EQ(st, 0) << "fetching Debian's systemd-resolved: " << out;
  }
};

// Everything below runs in the isolated child; a non-empty result is the
// failure.
std::string Scenario(const sltest::TempDir& dir) {
  if (auto err = sltest::PrivateEtc(); !err.empty()) return err;
  {
    // Adds the systemd-resolve account that the daemon switches to; the inner block closes both
    // streams before any later step reads the files.
    std::ofstream p("/etc/passwd", std::ios::app);
    p << "systemd-resolve:x:990:990:systemd Resolver:/:/usr/sbin/nologin\n";
    std::ofstream g("/etc/group", std::ios::app);
    g << "systemd-resolve:x:990:\n";
  }
  sltest::Shell("mkdir -p /run/systemd /run/sl-test-dbus");
  // The policy lets any user own names and send method calls, so systemd-resolved can claim its
  // bus name and the test can call it without a system policy.
  std::string conf = dir.Write("bus.conf",
                               "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>system</type><listen>" + kBus +
                                   "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
                                   "<allow own=\"*\"/><allow send_type=\"method_call\"/><allow send_destination=\"*\"/>"
                                   "<allow receive_sender=\"*\"/></policy></busconfig>\n");
  Spawn({"/usr/bin/dbus-daemon", "--nofork", "--nopidfile", "--config-file=" + conf}, {}, dir.File("bus.log"), dir.File("pids"));
  if (!Eventually([] { return fs::Exists("/run/sl-test-dbus/system_bus_socket"); })) return "no private bus";
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", kBus.c_str(), 1);
  // The same library path is given to the daemon and to resolvectl, both of which link against the
  // unpacked libsystemd-shared.
  const std::string libs = "LD_LIBRARY_PATH=" + kDebs + "/libsystemd-shared/usr/lib/x86_64-linux-gnu/systemd";
  Spawn({kDebs + "/systemd-resolved/lib/systemd/systemd-resolved"}, {libs, "SYSTEMD_LOG_LEVEL=debug"},
        dir.File("resolved.log"), dir.File("pids"));
  // The trailing space lets each check append a resolvectl subcommand.
  const std::string ctl = "env " + libs + " DBUS_SYSTEM_BUS_ADDRESS=" + kBus + " " + kDebs +
                          "/systemd-resolved/usr/bin/resolvectl ";
  // A "Global" section in the status output is taken as proof that the daemon answers on the
  // private bus.
  if (!Eventually([&] { return sltest::Shell(ctl + "status 2>&1").find("Global") != std::string::npos; })) {
    return "systemd-resolved did not come up: " + *fs::ReadFile(dir.File("resolved.log"));
  }
  // sl-test0 is the link the manager configures; the peer only exists so the veth pair can be
  // created and brought up.
  sltest::Shell("ip link add sl-test0 type veth peer name sl-test1 && ip link set sl-test0 up && ip link set sl-test1 up");

  // Probes on the private bus.
  if (!SystemProbes().resolvedRunning()) return "the probe does not see systemd-resolved";
  // Only readability of the mode is required; its value is not checked.
  auto mode = SystemProbes().resolvConfMode();
  if (!mode) return "ResolvConfMode unreadable";

  auto m = NewSystemdDbusConfigurator("sl-test0");
  if (!m.ok()) return "create: " + m.error().Message();
  if ((*m)->string() != "dbus" || !(*m)->supportCustomPort()) return "name or custom port";
  statemanager::Manager sm(dir.File("state.json"));
  RegisterShutdownState(sm);
  HostDNSConfig cfg;
  // Judging by the checks below, mesh.test becomes a search domain, routed.test a routing-only "~"
  // domain, and off.test must not appear.
  cfg.Domains = {{false, "mesh.test.", false}, {false, "routed.test.", true}, {true, "off.test.", false}};
  // RouteAll is expected to show up as the "~." domain and as default-route yes.
  cfg.RouteAll = true;
  cfg.ServerIP = IPAddr::V4(100, 64, 255, 254);
  cfg.ServerPort = 5053;
  if (auto err = (*m)->applyDNSConfig(cfg, sm)) return "apply: " + err.Message();
  std::string dns = sltest::Shell(ctl + "dns sl-test0");
  if (dns.find("100.64.255.254:5053") == std::string::npos) return "server with its port: " + dns;
  std::string domains = sltest::Shell(ctl + "domain sl-test0");
  if (domains.find(" mesh.test") == std::string::npos || domains.find("~routed.test") == std::string::npos ||
      domains.find("~.") == std::string::npos || domains.find("off.test") != std::string::npos) {
    return "domains: " + domains;
  }
  if (sltest::Shell(ctl + "default-route sl-test0").find("yes") == std::string::npos) return "not the default route";
  auto rec = sm.GetState<ShutdownState>();
  // The apply must leave a record of manager type 3 for the link in the state file.
  if (!rec || rec->ManagerType != 3 || rec->WgIface != "sl-test0") return "no dns_state record";

  // systemd-resolved refuses the domain: the apply fails.
  HostDNSConfig bad = cfg;
  // With port 53 the server is listed without a port, so the later check looks for the bare
  // address.
  bad.ServerPort = 53;
  bad.Domains = {{false, "bad..name.", false}};
  Error err = (*m)->applyDNSConfig(bad, sm);
  if (!err || err.Message().find("setting domains configuration failed with error") == std::string::npos) {
    return "a refused SetDomains did not fail the apply: " + err.Message();
  }
  // The server part of the failed apply is still expected to be in place.
  if (sltest::Shell(ctl + "dns sl-test0").find("100.64.255.254") == std::string::npos) return "port 53 server";

  if (auto rerr = (*m)->restoreHostDNS()) return "restore: " + rerr.Message();
  dns = sltest::Shell(ctl + "dns sl-test0");
  if (dns.find("100.64.255.254") != std::string::npos) return "not reverted: " + dns;
  if (sltest::Shell(ctl + "domain sl-test0").find("mesh.test") != std::string::npos) return "domains not reverted";

  // A killed run's record, cleaned up the way a new start does it.
  if (auto aerr = (*m)->applyDNSConfig(cfg, sm)) return "apply again: " + aerr.Message();
  // Built by hand, as a new start would load it from a killed run's state file, without going
  // through the manager object.
  ShutdownState left;
  left.ManagerType = 3;
  left.WgIface = "sl-test0";
  if (auto cerr = left.Cleanup()) return "cleanup: " + cerr.Message();
  if (sltest::Shell(ctl + "dns sl-test0").find("100.64.255.254") != std::string::npos) return "cleanup did not revert";
  // A link that has gone: the restore succeeds.
  sltest::Shell("ip link del sl-test0");
  // The link was deleted just before, so restoring must tolerate a missing interface.
  if (auto gerr = (*m)->restoreHostDNS()) return "restore of a vanished link: " + gerr.Message();
  return "";
}

TEST_F(SystemdResolvedTest, LinkSettingsAppliedAndReverted) {
  sltest::TempDir dir;
  // Scenario needs its own namespace with private /etc and /run, so it runs isolated; its returned
  // string is the test result.
  std::string failure = sltest::RunIsolated([&] { return Scenario(dir); }, 90);
  std::ifstream pids(dir.File("pids"));
  // Every listed pid is killed, including ones that outlived the isolated child because their
  // parent-death signal was cleared.
  for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
  // An empty string means every step in Scenario passed.
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace sl::dns::host
