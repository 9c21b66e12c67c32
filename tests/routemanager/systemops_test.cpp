// System route operations against the real kernel, each test in private
// network and mount namespaces (with a private rt_tables).
#include "client/internal/routemanager/systemops/systemops.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/internal/routemanager/systemops/host.hpp"
#include "client/internal/state_cleanup.hpp"
#include "net/net.hpp"
#include "core/format.hpp"
#include "support/netns.hpp"
#include "support/tempdir.hpp"

namespace sl::systemops {
namespace {

using sltest::RunIsolated;
using sltest::Shell;

// Dereferences without a check, so only literals that parse are passed in.
Prefix P(const char* s) { return *Prefix::Parse(s); }

// Collects failures inside the isolated child, where gtest's own macros
// would not reach the parent.
struct Check {
  // The isolated lambda returns failures; an empty string means every check passed, which is all
  // each test asserts.
  std::string failures;
  void operator()(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
};

// Whether some line starts with prefix and contains every part.
bool Line(const std::string& text, const std::string& prefix, std::initializer_list<const char*> parts) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // rfind from position 0 tests only whether the line starts with prefix.
    if (line.rfind(prefix, 0) != 0) continue;
    bool all = true;
    for (const char* p : parts) all = all && line.find(p) != std::string::npos;
    if (all) return true;
  }
  return false;
}

int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  // The search restarts at p + 1, so overlapping matches are counted too.
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Reads a value under /proc/sys, e.g. net/ipv4/conf/all/rp_filter, and converts it with stoi,
// which throws on text that is not a number.
int Sysctl(const std::string& path) { return std::stoi(ReadFile("/proc/sys/" + path)); }

// Gives SysOps only an address and a name; the name must match the veth that Topology creates.
class Iface final : public WGIface {
 public:
  iface::Address Address() const override { return *iface::Address::ParseWGAddress("100.64.0.1/10"); }
  std::string Name() const override { return "wgtest"; }
};

// A WireGuard stand-in and an uplink with a default route through a gateway.
bool Topology() {
  // The commands are joined by &&, so the first failure stops the chain and leaves a nonzero
  // status in st.
  int st = 0;
  Shell(
      "ip link add wgtest type veth peer name wgpeer && ip addr add 100.64.0.1/10 dev wgtest && "
      "ip link set wgpeer up && ip link set wgtest up && "
      "ip link add up0 type veth peer name up0peer && ip addr add 198.18.5.2/24 dev up0 && "
      "ip link set up0peer up && ip link set up0 up && "
      "ip route add default via 198.18.5.1 dev up0 && echo ok",
      &st);
  return st == 0;
}

// f runs in a forked child that leaves through _exit, which skips destructors and atexit handlers,
// so whatever f set up stays in the kernel and in the state file. The parent waits but ignores the
// exit status.
void RunInChild(const std::function<void()>& f) {
  pid_t pid = fork();
  if (pid == 0) {
    f();
    _exit(0);  // a crash: nothing is cleaned up
  }
  int st = 0;
  waitpid(pid, &st, 0);
}

TEST(SysOps, AdvancedSetupRulesTableAndSysctls) {
  std::string out = RunIsolated([]() -> std::string {
    Check c;
    if (!Topology()) return "topology";
    // Strict rp_filter is set on all, up0 and wgtest first, so the checks can see which of them
    // SetupRouting raises to 2 and which it leaves at 1.
    Shell("sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.up0.rp_filter=1 "
          "net.ipv4.conf.wgtest.rp_filter=1 net.ipv4.conf.all.src_valid_mark=0");
    net::SetAdvancedRouting(true);
    sltest::TempDir dir;
    statemanager::Manager sm(dir.File("state.json"));
    auto wg = std::make_shared<Iface>();
    SysOps ops(wg);
    c(!ops.SetupRouting({}, sm, true), "setup");
    // Rules are counted once per family afterwards, so repeating the set-up must not add copies.
    c(!ops.SetupRouting({}, sm, true), "a second set-up succeeds (the rules exist)");
    std::string v4 = Shell("ip -4 rule"), v6 = Shell("ip -6 rule");
    c(Count(v4, "105:") == 1 && Count(v6, "105:") == 1, "one 105 rule per family:\n" + v4 + v6);
    c(Count(v4, "110:") == 1 && Count(v6, "110:") == 1, "one 110 rule per family:\n" + v4 + v6);
    c(Line(v4, "105:", {"from all", "lookup main", "suppress_prefixlength 0"}), "105 rule form:\n" + v4);
    c(Line(v6, "110:", {"not from all", "fwmark 0x1bd00", "lookup skylace"}), "110 rule form:\n" + v6);
    std::string tables = ReadFile("/etc/iproute2/rt_tables");
    c(Count(tables, "7120\tskylace") == 1, "rt_tables names the table once:\n" + tables);
    c(Sysctl("net/ipv4/conf/all/rp_filter") == 2 && Sysctl("net/ipv4/conf/up0/rp_filter") == 2,
      "strict rp_filter loosened");
    c(Sysctl("net/ipv4/conf/wgtest/rp_filter") == 1, "the WireGuard interface is left alone");
    c(Sysctl("net/ipv4/conf/all/src_valid_mark") == 1, "src_valid_mark on");
    // The sysctl values found are stored under kSysctlStateName, and CleanupRouting later writes
    // them back.
    c(sm.GetState(kSysctlStateName) != nullptr, "the values found are recorded");

    auto intf = InterfaceByName("wgtest");
    if (!intf) return "interface: " + intf.error().Message();
    c(!ops.AddVPNRoute(P("198.19.1.0/24"), *intf), "add 198.19.1.0/24");
    c(!ops.AddVPNRoute(P("0.0.0.0/0"), *intf), "add 0.0.0.0/0");
    // The IPv6 partner of an IPv4 exit node, on an overlay without IPv6:
    // it must not collide with the unreachable ::/0.
    Error e6 = ops.AddVPNRoute(P("::/0"), *intf);
    c(!e6, "add ::/0 next to the IPv4 default: " + (e6 ? e6.Message() : ""));
    // Both families use the same table number, the one that rt_tables names.
    std::string t4 = Shell("ip -4 route show table 7120"), t6 = Shell("ip -6 route show table 7120");
    c(t4.find("198.19.1.0/24 dev wgtest") != std::string::npos, "route in table 7120:\n" + t4);
    c(t4.find("default dev wgtest") != std::string::npos, "default in table 7120:\n" + t4);
    c(t6.find("unreachable default") != std::string::npos, "IPv6 blackhole:\n" + t6);
    c(Shell("ip -4 route show table main").find("198.19.1.0") == std::string::npos, "main untouched");
    c(!ops.RemoveVPNRoute(P("::/0"), *intf), "remove ::/0");
    c(Shell("ip -6 route show table 7120").find("unreachable default") != std::string::npos,
      "the IPv4 default still needs the blackhole");
    c(!ops.RemoveVPNRoute(P("0.0.0.0/0"), *intf), "remove 0.0.0.0/0");
    c(Shell("ip -6 route show table 7120").empty(), "blackhole gone");
    for (const char* bad : {"100.64.9.0/24", "127.0.0.0/8", "fe80::/10", "224.0.0.0/4", "0.0.0.0/8"}) {
      Error err = ops.AddVPNRoute(P(bad), *intf);
      c(err && Is(err, ErrRouteNotAllowed) && err.Message() == "route not allowed", std::string("refused: ") + bad);
    }

    // Cleanup removes the rules and the table's routes and writes back the recorded sysctls.
    c(!ops.CleanupRouting(sm, true), "cleanup");
    c(Shell("ip -4 rule").find("105:") == std::string::npos && Shell("ip -6 rule").find("110:") == std::string::npos,
      "rules removed");
    c(Shell("ip -4 route show table 7120").empty(), "table flushed");
    c(Sysctl("net/ipv4/conf/all/rp_filter") == 1 && Sysctl("net/ipv4/conf/up0/rp_filter") == 1 &&
          Sysctl("net/ipv4/conf/all/src_valid_mark") == 0,
      "sysctls restored");
    c(!ops.CleanupRouting(sm, true), "a second cleanup finds nothing and succeeds");
    return c.failures;
  });
  EXPECT_EQ(out, "");
}

TEST(SysOps, RuleAddsNeverPileUp) {
  std::string out = RunIsolated([]() -> std::string {
    Check c;
    // According to the count below, this is an IPv4 rule at priority 110; RuleAdd and RuleDel pass
    // the kernel's errno through, EEXIST for a duplicate and ENOENT for a rule that is absent.
    RuleSpec r = PolicyRules()[2];
    c(!RuleAdd(r), "first add");
    Error again = RuleAdd(r);
    c(again && ErrnoOf(again) == EEXIST, "an identical rule answers EEXIST");
    c(Count(Shell("ip -4 rule"), "110:") == 1, "one copy");
    c(!RuleDel(r), "delete");
    c(ErrnoOf(RuleDel(r)) == ENOENT, "gone");
    return c.failures;
  });
  EXPECT_EQ(out, "");
}

TEST(SysOps, CrashedRunIsUndoneAtTheNextStart) {
  std::string out = RunIsolated([]() -> std::string {
    Check c;
    if (!Topology()) return "topology";
    Shell("sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.up0.rp_filter=1");
    sltest::TempDir dir;
    const std::string state = dir.File("state.json");
    auto wg = std::make_shared<Iface>();
    // Nothing persists the state manager explicitly here, unlike the child in the exclusion test
    // below.
    RunInChild([&] {
      net::SetAdvancedRouting(true);
      statemanager::Manager sm(state);
      SysOps ops(wg);
      (void)ops.SetupRouting({}, sm, true);  // and the record is on disk at once
    });
    // The forked child shares the parent's network namespace, so its sysctl change is visible
    // here.
    c(Sysctl("net/ipv4/conf/all/rp_filter") == 2, "the crashed run changed rp_filter");
    net::SetAdvancedRouting(true);
    statemanager::Manager sm(state);
    SysOps ops(wg);
    // What the route manager's start does: clean up, then set up again.
    (void)ops.CleanupRouting(sm, true);
    // The child's record still holds the values it found (1), so they are restored rather than the
    // 2 the child left.
    c(!ops.CleanupStoredState(sm), "stored clean-up");
    c(Sysctl("net/ipv4/conf/all/rp_filter") == 1 && Sysctl("net/ipv4/conf/up0/rp_filter") == 1,
      "rp_filter restored from the record");
    // Setting up again over what is left must not duplicate rules or the rt_tables entry.
    c(!ops.SetupRouting({}, sm, true), "setup");
    c(Count(Shell("ip -4 rule"), "105:") == 1 && Count(Shell("ip -4 rule"), "110:") == 1, "one copy of each rule");
    c(Count(ReadFile("/etc/iproute2/rt_tables"), "skylace") == 1, "no rt_tables duplicate");
    c(!ops.CleanupRouting(sm, true), "cleanup");
    c(Sysctl("net/ipv4/conf/all/rp_filter") == 1, "the original value, not the crashed run's");
    return c.failures;
  });
  EXPECT_EQ(out, "");
}

TEST(SysOps, LegacySplitDefaultAndExclusionRoutes) {
  std::string out = RunIsolated([]() -> std::string {
    Check c;
    if (!Topology()) return "topology";
    // In this mode routes go into the main table: an exclusion route via the old gateway for each
    // IP given, and the default split into two halves.
    net::SetAdvancedRouting(false);
    sltest::TempDir dir;
    statemanager::Manager sm(dir.File("state.json"));
    auto wg = std::make_shared<Iface>();
    SysOps ops(wg);
    c(!ops.SetupRouting({*IPAddr::Parse("198.18.0.1"), *IPAddr::Parse("127.0.0.1")}, sm, false), "setup");
    std::string main = Shell("ip -4 route show table main");
    c(main.find("198.18.0.1 via 198.18.5.1 dev up0") != std::string::npos, "exclusion route:\n" + main);
    c(sm.GetState(kRouteStateName) != nullptr, "route_state recorded");

    auto intf = InterfaceByName("wgtest");
    if (!intf) return "interface";
    c(!ops.AddVPNRoute(P("0.0.0.0/0"), *intf), "add default");
    c(!ops.AddVPNRoute(P("::/0"), *intf), "add ::/0 beside it");
    main = Shell("ip -4 route show table main");
    // The two /1 halves are more specific than the machine's default, so they take precedence
    // without replacing it.
    c(main.find("0.0.0.0/1 dev wgtest") != std::string::npos && main.find("128.0.0.0/1 dev wgtest") != std::string::npos,
      "split default:\n" + main);
    c(main.find("default via 198.18.5.1") != std::string::npos, "the machine's default stays");
    std::string m6 = Shell("ip -6 route show table main");
    c(m6.find("unreachable ::/1") != std::string::npos && m6.find("unreachable 8000::/1") != std::string::npos,
      "IPv6 split blackhole:\n" + m6);

    // A control connection to a new server: its exclusion goes through the
    // next hop the machine had before the tunnel, although the kernel would
    // now route it into the tunnel.
    auto hooks = net::GetWriteHooks();
    // SetupRouting registers a write hook and close hooks with net, so each new control connection
    // gets an exclusion route.
    c(hooks.size() == 1, "one write hook");
    if (!hooks.empty()) {
      c(!hooks[0]("conn-1", P("203.0.113.9/32")), "write hook");
      // Exclusion routes are counted per prefix across connection IDs: two connections to one
      // server share one route, which stays until both have closed.
      c(!hooks[0]("conn-2", P("203.0.113.9/32")), "second connection to the same server");
    }
    main = Shell("ip -4 route show table main");
    c(Count(main, "203.0.113.9 via 198.18.5.1 dev up0") == 1, "one exclusion route for two connections:\n" + main);
    for (auto& h : net::GetCloseHooks()) (void)h("conn-1");
    c(Shell("ip -4 route show table main").find("203.0.113.9") != std::string::npos, "kept while conn-2 lives");
    for (auto& h : net::GetCloseHooks()) (void)h("conn-2");
    c(Shell("ip -4 route show table main").find("203.0.113.9") == std::string::npos, "removed with the last one");

    c(!ops.RemoveVPNRoute(P("::/0"), *intf), "remove ::/0");
    c(!ops.RemoveVPNRoute(P("0.0.0.0/0"), *intf), "remove default");
    c(Shell("ip -4 route show table main").find("0.0.0.0/1") == std::string::npos, "split gone");
    c(Shell("ip -6 route show table main").find("unreachable") == std::string::npos, "blackhole gone");

    // Legacy cleanup flushes the exclusions, unregisters the hooks and deletes route_state from
    // the state manager.
    c(!ops.CleanupRouting(sm, false), "cleanup");
    c(Shell("ip -4 route show table main").find("198.18.0.1 via") == std::string::npos, "exclusions flushed");
    c(net::GetWriteHooks().empty() && net::GetCloseHooks().empty(), "hooks removed");
    c(sm.GetState(kRouteStateName) == nullptr, "route_state deleted");
    return c.failures;
  });
  EXPECT_EQ(out, "");
}

TEST(SysOps, StoredRouteStateRemovesACrashedRunsExclusions) {
  std::string out = RunIsolated([]() -> std::string {
    Check c;
    if (!Topology()) return "topology";
    sltest::TempDir dir;
    const std::string state = dir.File("state.json");
    auto wg = std::make_shared<Iface>();
    RunInChild([&] {
      net::SetAdvancedRouting(false);
      statemanager::Manager sm(state);
      SysOps ops(wg);
      (void)ops.SetupRouting({*IPAddr::Parse("198.18.0.1")}, sm, false);
      for (auto& h : net::GetWriteHooks()) (void)h("c", P("203.0.113.7/32"));
      (void)sm.PersistState(Background());
    });
    std::string main = Shell("ip -4 route show table main");
    c(main.find("198.18.0.1 via") != std::string::npos && main.find("203.0.113.7 via") != std::string::npos,
      "the crashed run left its exclusions:\n" + main);
    std::string file = ReadFile(state);
    c(file.find("\"route_state\"") != std::string::npos && file.find("203.0.113.7/32") != std::string::npos,
      "and the record:\n" + file);
    // The engine's start-time clean-up of a killed run's records.
    statemanager::Manager sm(state);
    // Works from the stored route_state alone, without a SysOps: it removes both exclusions and
    // drops the record from the file.
    internal::CleanupPreviousRun(sm);
    main = Shell("ip -4 route show table main");
    c(main.find("198.18.0.1 via") == std::string::npos && main.find("203.0.113.7") == std::string::npos,
      "exclusions removed:\n" + main);
    c(main.find("default via 198.18.5.1") != std::string::npos, "the default untouched");
    c(ReadFile(state).find("203.0.113.7") == std::string::npos, "the record is gone from the file");
    SysOps ops(wg);
    // With the record gone, the route manager's own stored-state clean-up finds nothing and
    // succeeds.
    c(!ops.CleanupStoredState(sm), "nothing left for the route manager's own clean-up");
    return c.failures;
  });
  EXPECT_EQ(out, "");
}

TEST(SysOps, GetNextHop) {
  std::string out = RunIsolated([]() -> std::string {
    Check c;
    if (!Topology()) return "topology";
    // An on-link route without a gateway, to see what GetNextHop returns when the route has no
    // via.
    Shell("ip route add 192.0.2.0/24 dev up0");
    auto viaGw = GetNextHop(*IPAddr::Parse("203.0.113.1"));
    c(viaGw.ok() && viaGw->String().rfind("198.18.5.1 @ ", 0) == 0 && viaGw->String().ends_with("(up0)"),
      "gateway: " + (viaGw ? viaGw->String() : viaGw.error().Message()));
    auto def = GetNextHop(IPAddr::V4(0, 0, 0, 0));
    c(def.ok() && def->IP && def->IP->String() == "198.18.5.1", "unspecified means the default route");
    auto onLink = GetNextHop(*IPAddr::Parse("192.0.2.9"));
    c(onLink.ok() && onLink->IP && onLink->IP->String() == "198.18.5.2",
      "no gateway: the preferred source (" + (onLink ? onLink->String() : onLink.error().Message()) + ")");
    // Topology adds no IPv6 routes, so the lookup fails with ErrRouteNotFound.
    auto none = GetNextHop(*IPAddr::Parse("2001:db8::1"));
    c(!none.ok() && Is(none.error(), ErrRouteNotFound), "no IPv6 route: route not found");
    return c.failures;
  });
  EXPECT_EQ(out, "");
}

TEST(RtTables, NamingTheTable) {
  sltest::TempDir dir;
  const std::string base = "#\n# reserved values\n#\n255\tlocal\n254\tmain\n253\tdefault\n0\tunspec\n";
  std::string path = dir.Write("rt_tables", base, 0644);
  // Appends a blank line and "7120\tskylace"; the second call finds the entry and leaves the file
  // byte for byte as it was.
  ASSERT_FALSE(AddRoutingTableName(path));
  std::string text = ReadFile(path);
  EXPECT_EQ(text, base + "\n7120\tskylace\n");
  ASSERT_FALSE(AddRoutingTableName(path));
  EXPECT_EQ(ReadFile(path), text) << "an existing entry is left unchanged";

  // The same number under another name, separated by a space, is detected and refused with
  // ErrTableIDExists.
  std::string other = dir.Write("other", base + "7120 somethingelse\n", 0644);
  Error err = AddRoutingTableName(other);
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, ErrTableIDExists));
  EXPECT_EQ(err.Message(), "verify entry 7120, skylace: ID exists with different name");

  std::string missing = dir.File("absent");
  // A missing file is not an error, and nothing is written.
  EXPECT_FALSE(AddRoutingTableName(missing));
  EXPECT_EQ(access(missing.c_str(), F_OK), -1) << "a missing file is not created";
}

TEST(Sysctl, OnlyStrictValuesChange) {
  sltest::TempDir dir;
  // A temporary directory serves as the /proc/sys root, so no real sysctl is touched; eth.0 has a
  // dot in its name.
  Shell("mkdir -p " + dir.path() + "/net/ipv4/conf/all " + dir.path() + "/net/ipv4/conf/eth.0");
  dir.Write("net/ipv4/conf/all/rp_filter", "0\n", 0644);
  dir.Write("net/ipv4/conf/eth.0/rp_filter", "1\n", 0644);
  // With true as the third argument, only a strict 1 is raised to 2 and 0 stays as it is; either
  // way the call returns the value it found.
  auto r0 = SetSysctl("net.ipv4.conf.all.rp_filter", 2, true, dir.path());
  ASSERT_TRUE(r0.ok());
  EXPECT_EQ(*r0, 0);
  EXPECT_EQ(ReadFile(dir.File("net/ipv4/conf/all/rp_filter")), "0\n") << "0 is left as it is";
  // The dot in the interface name is written as %2E so that it is not taken as a path separator;
  // the value is written back without a trailing newline.
  auto r1 = SetSysctl("net.ipv4.conf.eth%2E0.rp_filter", 2, true, dir.path());
  ASSERT_TRUE(r1.ok()) << r1.error().Message();
  EXPECT_EQ(*r1, 1);
  EXPECT_EQ(ReadFile(dir.File("net/ipv4/conf/eth.0/rp_filter")), "2") << "a dotted interface name survives";
  // Writes back each recorded value, here 1.
  ASSERT_FALSE(CleanupSysctl({{"net.ipv4.conf.eth%2E0.rp_filter", 1}}, dir.path()));
  EXPECT_EQ(ReadFile(dir.File("net/ipv4/conf/eth.0/rp_filter")), "1");
  dir.Write("net/ipv4/conf/all/rp_filter", "abc", 0644);
  // A current value that is not a number fails, with a message that starts with the conversion
  // prefix.
  auto bad = SetSysctl("net.ipv4.conf.all.rp_filter", 2, false, dir.path());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("convert current desiredValue to int: ", 0), 0u);
}

}  // namespace
}  // namespace sl::systemops
