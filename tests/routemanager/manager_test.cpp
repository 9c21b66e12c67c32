#include "client/internal/routemanager/manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/fs.hpp"
#include "iface/configurer.hpp"
#include "support/tempdir.hpp"

namespace sl::routemanager {
namespace {

using namespace std::chrono_literals;

// Polls f every 10 ms until it returns true or limit elapses, then calls f once more, so a
// condition that turns true right at the deadline still counts; false comes back only if that last
// call fails too.
bool WaitFor(const std::function<bool()>& f, Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Sets an environment variable for the object's lifetime; on destruction the earlier value is
// restored, or the variable is removed if it had none. Only the key pointer is kept, so it must
// outlive the object, as the string literals used here do.
class ScopedEnv {
 public:
  ScopedEnv(const char* k, const char* v) : k_(k) {
    // getenv's pointer may be overwritten by the setenv that follows, so the old value is copied
    // into a string first.
    if (const char* old = getenv(k)) old_ = old;
    setenv(k, v, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(k_, old_->c_str(), 1);
    } else {
      unsetenv(k_);
    }
  }

 private:
  const char* k_;
  std::optional<std::string> old_;
};

// Records each routing call in calls, in order, as "setup", "cleanup", "add <prefix>" or "remove
// <prefix>", and keeps the current route set. Tests lock mu themselves before reading calls,
// because the manager may be calling in from other threads.
class FakeOps final : public systemops::Ops {
 public:
  Error SetupRouting(const std::vector<IPAddr>& ips, statemanager::Manager, bool) override {
    std::lock_guard lk(mu);
    calls.push_back("setup");
    setupIPs = ips;
    return Error();
  }
  Error CleanupRouting(statemanager::Manager, bool) override {
    std::lock_guard lk(mu);
    calls.push_back("cleanup");
    return Error();
  }
  // Not recorded, so calls shows only cleanup and setup after Init.
  Error CleanupStoredState(statemanager::Manager) override { return Error(); }
  Error AddVPNRoute(const Prefix& p, const systemops::Interface& i) override {
    std::lock_guard lk(mu);
    // Every route must name the interface FakeWG reports; a wrong name fails the running test, but
    // the route is still recorded.
    EXPECT_EQ(i.Name, "wgtest");
    routes.insert(p.String());
    calls.push_back("add " + p.String());
    return Error();
  }
  Error RemoveVPNRoute(const Prefix& p, const systemops::Interface&) override {
    std::lock_guard lk(mu);
    // Removing a route that was never added is not an error here; erase simply does nothing.
    routes.erase(p.String());
    calls.push_back("remove " + p.String());
    return Error();
  }
  std::set<std::string> Routes() {
    std::lock_guard lk(mu);
    return routes;
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::set<std::string> routes;
  std::vector<IPAddr> setupIPs;
};

// Reports a fixed overlay address and name and keeps per-peer allowed-IP sets in memory. Removing
// an entry that is absent returns iface::ErrAllowedIPNotFound, so a double removal reaches the
// manager as an error.
class FakeWG final : public WGIface {
 public:
  iface::Address Address() const override { return *iface::Address::ParseWGAddress("100.64.0.1/10"); }
  std::string Name() const override { return "wgtest"; }
  Error AddAllowedIP(const std::string& peer, const Prefix& p) override {
    std::lock_guard lk(mu);
    allowed[peer].insert(p.String());
    return Error();
  }
  Error RemoveAllowedIP(const std::string& peer, const Prefix& p) override {
    std::lock_guard lk(mu);
    // operator[] creates an empty set for an unknown peer, so that case also yields the not-found
    // error.
    if (!allowed[peer].erase(p.String())) return iface::ErrAllowedIPNotFound;
    return Error();
  }
  // The name here must match the one FakeOps::AddVPNRoute expects.
  Result<systemops::Interface> ToInterface() override { return systemops::Interface{5, 1280, "wgtest", "", 0}; }
  bool IsUserspaceBind() const override { return true; }
  iface::netstack::Net* GetNet() override { return nullptr; }

  // Returns a copy taken under the lock, so the caller can inspect it while the manager keeps
  // changing the map.
  std::set<std::string> Allowed(const std::string& peer) {
    std::lock_guard lk(mu);
    return allowed[peer];
  }

  std::mutex mu;
  std::map<std::string, std::set<std::string>> allowed;
};

Route R(const std::string& netID, const char* net, const std::string& peer, int64_t metric = 100, bool skip = false) {
  Route r;
  r.ID = netID + ":" + peer;
  r.NetID = netID;
  r.Network = Prefix::Parse(net)->Masked();
  r.NetworkType = r.Network->Addr().Is4() ? kNetworkIPv4 : kNetworkIPv6;
  r.Peer = peer;
  r.Metric = metric;
  r.SkipAutoApply = skip;
  return r;
}

class ManagerTest : public ::testing::Test {
 protected:
  // Registers p1, p2 and p3 with the status recorder so that routes through them name known peers;
  // AddPeer returns a false value on success.
  void SetUp() override {
    rec = std::make_shared<peer::Status>("https://mgmt.example:443");
    for (const char* k : {"p1", "p2", "p3"}) ASSERT_FALSE(rec->AddPeer(k, "", "", ""));
    ops = std::make_shared<FakeOps>();
    wg = std::make_shared<FakeWG>();
    // Each test gets its own state file, so a selection persisted by one test never reaches
    // another; reusing statePath with a second Make starts a manager on the first one's saved
    // state.
    statePath = dir.File("state.json");
  }

  // Routes whose peer is "self", the publicKey, belong to this node. tweak runs after all
  // defaults, so it can override any field, and Init must return no error.
  std::shared_ptr<DefaultManager> Make(std::function<void(ManagerConfig&)> tweak = nullptr) {
    ManagerConfig c;
    c.ctx = Background();
    c.publicKey = "self";
    c.wgInterface = wg;
    c.statusRecorder = rec;
    c.stateManager = statemanager::Manager(statePath);
    c.sysOps = ops;
    c.hostResolver = [](const std::string&) -> Result<std::vector<IPAddr>> {
      return std::vector<IPAddr>{*IPAddr::Parse("198.18.0.1")};
    };
    if (tweak) tweak(c);
    auto m = DefaultManager::NewManager(std::move(c));
    EXPECT_FALSE(m->Init());
    return m;
  }

  // Keeps only the client HA map from ClassifyRoutes; the first element, the server routes, is
  // dropped.
  HAMap Classify(DefaultManager& m, const std::vector<Route>& routes) { return m.ClassifyRoutes(routes).second; }

  sltest::TempDir dir;
  std::string statePath;
  std::shared_ptr<peer::Status> rec;
  std::shared_ptr<FakeOps> ops;
  std::shared_ptr<FakeWG> wg;
};

TEST_F(ManagerTest, InitSetsUpRoutingForTheControlPlane) {
  auto m = Make();
  // The lock is held to the end because calls and setupIPs are read directly.
  std::lock_guard lk(ops->mu);
  ASSERT_GE(ops->calls.size(), 2u);
  EXPECT_EQ(ops->calls.front(), "cleanup") << "what an earlier run left goes first";
  EXPECT_EQ(ops->calls.back(), "setup");
  ASSERT_EQ(ops->setupIPs.size(), 1u) << "the management host, resolved";
  EXPECT_EQ(ops->setupIPs[0].String(), "198.18.0.1");
}

TEST_F(ManagerTest, ClassifyKeepsOwnNetworksOutOfClientRoutes) {
  auto m = Make();
  auto [server, client] = m->ClassifyRoutes({R("lan", "198.19.1.0/24", "self"), R("lan", "198.19.1.0/24", "p1"),
                                             R("other", "198.19.2.0/24", "p2")});
  ASSERT_EQ(server.size(), 1u);
  EXPECT_EQ(server[0].Peer, "self");
  EXPECT_EQ(client.count("lan|198.19.1.0/24"), 0u) << "a network this peer serves is never routed through others";
  EXPECT_EQ(client.count("other|198.19.2.0/24"), 1u);
}

TEST_F(ManagerTest, WithoutCustomRoutingDefaultRoutesAreSkipped) {
  auto m = Make();
  // Set after Make, so the variable affects ClassifyRoutes but not Init.
  ScopedEnv env("SL_DISABLE_CUSTOM_ROUTING", "true");
  auto client = Classify(*m, {R("exit", "0.0.0.0/0", "p1"), R("ten", "10.0.0.0/8", "p1"), R("tiny", "10.0.0.0/7", "p1")});
  EXPECT_EQ(client.count("exit|0.0.0.0/0"), 0u);
  EXPECT_EQ(client.count("tiny|10.0.0.0/7"), 0u);
  EXPECT_EQ(client.count("ten|10.0.0.0/8"), 1u);
}

TEST_F(ManagerTest, HAGroupsGetRoutesAndAllowedIPsThroughOneWatcher) {
  auto m = Make();
  // Routes through p1 (metric 100) and p2 (metric 200) for one network form a single HA group, and
  // p1 ends up chosen.
  auto client = Classify(*m, {R("lan", "198.19.1.0/24", "p1", 100), R("lan", "198.19.1.0/24", "p2", 200)});
  ASSERT_EQ(client.size(), 1u);
  // The system route is checked right after UpdateRoutes returns, while the allowed IP is polled.
  ASSERT_FALSE(m->UpdateRoutes(1, {}, client, false));
  EXPECT_EQ(ops->Routes(), (std::set<std::string>{"198.19.1.0/24"}));
  ASSERT_TRUE(WaitFor([&] { return wg->Allowed("p1").count("198.19.1.0/24") > 0; }));
  EXPECT_TRUE(wg->Allowed("p2").empty());
  EXPECT_EQ(m->ChosenPeer("lan|198.19.1.0/24"), "p1");
  EXPECT_EQ(m->CurrentRouteRange(), std::vector<std::string>{"198.19.1.0/24"});

  // The group goes away: route and allowed IP with it.
  ASSERT_FALSE(m->UpdateRoutes(2, {}, {}, false));
  // Removal is checked without waiting: when UpdateRoutes returns, both the route and the allowed
  // IP are already gone.
  EXPECT_TRUE(ops->Routes().empty());
  EXPECT_TRUE(wg->Allowed("p1").empty());
  m->Stop();
}

TEST_F(ManagerTest, ExitNodeAutoSelectionPicksTheFirstNetID) {
  auto m = Make();
  // exit-b is listed first, yet exit-a is chosen, so list order does not decide; the exit node not
  // chosen is marked deselected in the route selector.
  auto client = Classify(*m, {R("exit-b", "0.0.0.0/0", "p2"), R("exit-a", "0.0.0.0/0", "p1")});
  ASSERT_FALSE(m->UpdateRoutes(1, {}, client, false));
  auto sel = m->GetSelectedClientRoutes();
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel.begin()->first, "exit-a|0.0.0.0/0");
  EXPECT_TRUE(m->GetRouteSelector().IsDeselected("exit-b"));
  ASSERT_TRUE(WaitFor([&] { return wg->Allowed("p1").count("0.0.0.0/0") > 0; }));
  EXPECT_TRUE(wg->Allowed("p2").empty());
  m->Stop();
}

TEST_F(ManagerTest, SkipAutoApplyExitNodeOnlyOnceSelectedAndTheChoicePersists) {
  {
    auto m = Make();
    auto client =
        Classify(*m, {R("exit-a", "0.0.0.0/0", "p1"), R("exit-b", "0.0.0.0/0", "p2", 100, true),
                      R("lan", "198.19.1.0/24", "p3")});
    // exit-b has SkipAutoApply set, so only exit-a is selected automatically.
    ASSERT_FALSE(m->UpdateRoutes(1, {}, client, false));
    EXPECT_EQ(m->GetSelectedClientRoutes().count("exit-b|0.0.0.0/0"), 0u);
    EXPECT_EQ(m->GetSelectedClientRoutes().count("exit-a|0.0.0.0/0"), 1u);

    // Appending exit-b makes it the exit node in place of exit-a but keeps lan.
    ASSERT_FALSE(m->SelectRoutes({"exit-b"}, true));
    auto sel = m->GetSelectedClientRoutes();
    EXPECT_EQ(sel.count("exit-b|0.0.0.0/0"), 1u);
    EXPECT_EQ(sel.count("exit-a|0.0.0.0/0"), 0u) << "sibling exit nodes are deselected";
    EXPECT_EQ(sel.count("lan|198.19.1.0/24"), 1u) << "appending keeps the other networks";
    ASSERT_TRUE(WaitFor([&] { return wg->Allowed("p2").count("0.0.0.0/0") > 0; }));
    ASSERT_TRUE(WaitFor([&] { return wg->Allowed("p1").empty(); }));
    // One unknown netID fails the call with the selector's message prefixed by "select routes: ".
    Error err = m->SelectRoutes({"nope"}, true);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "select routes: 1 error occurred:\n\t* route 'nope' is not available");
    m->Stop();
  }
  // The selection is in the state file, and a new manager (the next run)
  // starts with it: the user's exit node wins over management's.
  auto text = fs::ReadFile(statePath);
  // The first manager has written its selected and deselected sets under routeselector_state.
  ASSERT_TRUE(text.ok());
  auto doc = json::Parse(*text);
  ASSERT_TRUE(doc.ok()) << *text;
  ASSERT_TRUE(doc->contains("routeselector_state")) << *text;
  EXPECT_TRUE((*doc)["routeselector_state"]["selected_routes"].contains("exit-b")) << *text;
  EXPECT_TRUE((*doc)["routeselector_state"]["deselected_routes"].contains("exit-a")) << *text;
  // A second manager on the same state file loads that selection, so exit-b stays chosen over the
  // auto-applicable exit-a.
  auto m2 = Make();
  auto client = Classify(*m2, {R("exit-a", "0.0.0.0/0", "p1"), R("exit-b", "0.0.0.0/0", "p2", 100, true)});
  ASSERT_FALSE(m2->UpdateRoutes(7, {}, client, false));
  auto sel = m2->GetSelectedClientRoutes();
  ASSERT_EQ(sel.size(), 1u);
  EXPECT_EQ(sel.begin()->first, "exit-b|0.0.0.0/0");
  m2->Stop();
}

TEST_F(ManagerTest, DeselectAllRemovesHandlersAndSelectAllBringsThemBack) {
  auto m = Make();
  auto client = Classify(*m, {R("lan", "198.19.1.0/24", "p1"), R("exit-a", "0.0.0.0/0", "p2")});
  ASSERT_FALSE(m->UpdateRoutes(1, {}, client, false));
  // One active group per network: lan and the exit node.
  EXPECT_EQ(m->ActiveGroups().size(), 2u);
  // DeselectAllRoutes drops the handlers and their system routes at once, with no UpdateRoutes
  // needed.
  m->DeselectAllRoutes();
  EXPECT_TRUE(m->ActiveGroups().empty());
  EXPECT_TRUE(ops->Routes().empty());
  // A later update with the same routes leaves everything deselected, including the exit node that
  // would otherwise be auto-selected.
  ASSERT_FALSE(m->UpdateRoutes(2, {}, client, false));
  EXPECT_TRUE(m->ActiveGroups().empty()) << "management's exit choice does not undo deselect-all";
  // SelectAllRoutes restores both groups and their system routes without a new update.
  m->SelectAllRoutes();
  EXPECT_EQ(m->ActiveGroups().size(), 2u);
  EXPECT_EQ(ops->Routes(), (std::set<std::string>{"0.0.0.0/0", "198.19.1.0/24"}));
  m->Stop();
}

TEST_F(ManagerTest, IPv6ExitPairFollowsItsIPv4Partner) {
  auto m = Make();
  // ex and ex-v6 both go through p1. ex wins auto-selection over ey, and ex-v6 is selected along
  // with it.
  auto client = Classify(*m, {R("ex", "0.0.0.0/0", "p1"), R("ex-v6", "::/0", "p1"), R("ey", "0.0.0.0/0", "p2")});
  ASSERT_FALSE(m->UpdateRoutes(1, {}, client, false));
  auto sel = m->GetSelectedClientRoutes();
  EXPECT_EQ(sel.count("ex|0.0.0.0/0"), 1u);
  EXPECT_EQ(sel.count("ex-v6|::/0"), 1u) << "the pair is mirrored once its partner is chosen";
  // After a second update with the same routes, ex-v6 is selected in the selector itself, not only
  // in the applied map.
  ASSERT_FALSE(m->UpdateRoutes(2, {}, client, false));
  EXPECT_TRUE(m->GetRouteSelector().IsSelected("ex-v6"));
  // Choosing ey drops both ex and its IPv6 pair.
  ASSERT_FALSE(m->SelectRoutes({"ey"}, true));
  sel = m->GetSelectedClientRoutes();
  EXPECT_EQ(sel.count("ey|0.0.0.0/0"), 1u);
  EXPECT_EQ(sel.count("ex|0.0.0.0/0"), 0u);
  EXPECT_EQ(sel.count("ex-v6|::/0"), 0u);
  m->Stop();
}

TEST_F(ManagerTest, NetstackModeAddsAllowedIPsButNoSystemRoutes) {
  // Set before Make, so Init already runs in netstack mode and calls neither CleanupRouting nor
  // SetupRouting, which leaves calls empty.
  ScopedEnv env("SL_USE_NETSTACK_MODE", "true");
  auto m = Make();
  auto client = Classify(*m, {R("lan", "198.19.1.0/24", "p1")});
  ASSERT_FALSE(m->UpdateRoutes(1, {}, client, false));
  ASSERT_TRUE(WaitFor([&] { return wg->Allowed("p1").count("198.19.1.0/24") > 0; }));
  EXPECT_TRUE(ops->Routes().empty());
  std::lock_guard lk(ops->mu);
  EXPECT_TRUE(ops->calls.empty()) << "no routing set-up without custom routing";
  m->Stop();
}

TEST_F(ManagerTest, RemovedDomainRouteReleasesItsAllowedIPs) {
  auto m = Make([](ManagerConfig& c) {
    c.resolver = [](const Context&, const std::string&) -> Result<std::vector<IPAddr>> {
      return std::vector<IPAddr>{*IPAddr::Parse("198.19.5.5")};
    };
  });
  // A domain route carries Domains and kNetworkDomain instead of a Network prefix, so it is built
  // by hand rather than with R.
  Route d;
  d.ID = "dom:p1";
  d.NetID = "dom";
  d.Domains = {"app.example"};
  d.NetworkType = kNetworkDomain;
  d.Peer = "p1";
  auto client = Classify(*m, {d});
  ASSERT_FALSE(m->UpdateRoutes(1, {}, client, false));
  ASSERT_TRUE(WaitFor([&] { return wg->Allowed("p1").count("198.19.5.5/32") > 0; }));
  EXPECT_TRUE(ops->Routes().count("198.19.5.5/32"));
  // Dropping the group releases the /32 allowed IP and the system route before UpdateRoutes
  // returns.
  ASSERT_FALSE(m->UpdateRoutes(2, {}, {}, false));
  EXPECT_TRUE(wg->Allowed("p1").empty()) << "the allowed IP must not outlive its route";
  EXPECT_TRUE(ops->Routes().empty());
  m->Stop();
}

TEST_F(ManagerTest, ReconcileAddsBackWhatAPeerOwns) {
  auto m = Make();
  auto client = Classify(*m, {R("lan", "198.19.1.0/24", "p1")});
  ASSERT_FALSE(m->UpdateRoutes(1, {}, client, false));
  ASSERT_TRUE(WaitFor([&] { return wg->Allowed("p1").count("198.19.1.0/24") > 0; }));
  {
    std::lock_guard lk(wg->mu);
    wg->allowed["p1"].clear();  // the peer's WireGuard entry was re-created
  }
  // Re-adds the prefixes the manager has assigned to p1; the check right after runs without
  // WaitFor, so this happens before the call returns.
  ASSERT_FALSE(m->ReconcilePeerAllowedIPs("p1"));
  EXPECT_EQ(wg->Allowed("p1").count("198.19.1.0/24"), 1u);
  // Stop releases the allowed IP and the system route before it returns.
  m->Stop();
  EXPECT_TRUE(wg->Allowed("p1").empty());
  EXPECT_TRUE(ops->Routes().empty());
}

}  // namespace
}  // namespace sl::routemanager
