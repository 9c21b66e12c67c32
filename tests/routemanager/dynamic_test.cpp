/*
 * Tests a domain route that resolves its names and keeps system routes and WireGuard allowed IPs
 * in step with the answers. The fixture's counters write into plain sets under one mutex, because
 * the route's background task resolves on its own thread. Update resolves every domain once and
 * reconciles; AddRoute also starts the periodic task; RemoveRoute stops it and releases
 * everything. AddAllowedIPs chooses the peer that receives the routed prefixes, before or after
 * they exist.
 */
#include "client/internal/routemanager/dynamic/route.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace sl::routemanager::dynamic {
namespace {

using namespace std::chrono_literals;

// Stands in for the system route table (sys) and the per-peer WireGuard allowed IPs (wg).
class DynamicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    routes = std::make_shared<RouteRefCounter>(
        [this](const Prefix& p, const refcounter::Empty&) -> Result<refcounter::Empty> {
          std::lock_guard lk(mu);
          sys.insert(p.String());
          return refcounter::Empty{};
        },
        [this](const Prefix& p, const refcounter::Empty&) -> Error {
          std::lock_guard lk(mu);
          sys.erase(p.String());
          return Error();
        });
    allowed = std::make_shared<AllowedIPsRefCounter>(
        [this](const Prefix& p, const std::string& peer) -> Error {
          std::lock_guard lk(mu);
          wg[peer].insert(p.String());
          return Error();
        },
        [this](const Prefix& p, const std::string& peer) -> Error {
          std::lock_guard lk(mu);
          wg[peer].erase(p.String());
          return Error();
        });
    rec = std::make_shared<peer::Status>();
  }

  std::shared_ptr<Route> Make(bool keep = false, Duration interval = 60s) {
    Deps d;
    d.route.ID = "r1";
    d.route.NetID = "dom";
    d.route.Domains = {"a.example", "b.example"};
    d.route.KeepRoute = keep;
    d.routeRefCounter = routes;
    d.allowedIPsRefCounter = allowed;
    d.interval = interval;
    d.statusRecorder = rec;
    d.overlay = [] { return *iface::Address::ParseWGAddress("100.64.0.1/10"); };
    d.resolver = [this](const Context&, const std::string& name) -> Result<std::vector<IPAddr>> {
      std::lock_guard lk(mu);
      ++lookups[name];
      auto it = answers.find(name);
      if (it == answers.end()) return NewError("no such host");
      std::vector<IPAddr> out;
      for (const auto& s : it->second) out.push_back(*IPAddr::Parse(s));
      return out;
    };
    return std::make_shared<Route>(std::move(d));
  }

  // Answers may change while the background task runs, so they are written under mu.
  void Answer(const std::string& name, std::vector<std::string> ips) {
    std::lock_guard lk(mu);
    answers[name] = std::move(ips);
  }
  void Forget(const std::string& name) {
    std::lock_guard lk(mu);
    answers.erase(name);
  }
  // Returns a copy under the lock so the test reads a consistent snapshot while the task may be
  // writing.
  std::set<std::string> Sys() {
    std::lock_guard lk(mu);
    return sys;
  }
  std::set<std::string> WG(const std::string& peer) {
    std::lock_guard lk(mu);
    return wg[peer];
  }
  int Lookups(const std::string& name) {
    std::lock_guard lk(mu);
    return lookups[name];
  }

  std::mutex mu;
  std::map<std::string, std::vector<std::string>> answers;
  std::map<std::string, int> lookups;
  std::set<std::string> sys;
  std::map<std::string, std::set<std::string>> wg;
  std::shared_ptr<RouteRefCounter> routes;
  std::shared_ptr<AllowedIPsRefCounter> allowed;
  std::shared_ptr<peer::Status> rec;
};

// peerA is chosen before any address resolves, so prefixes added later by Update reach it too.
TEST_F(DynamicTest, ChangedAnswerMovesTheRouteAndFailuresKeepThem) {
  auto r = Make();
  ASSERT_FALSE(r->AddAllowedIPs("peerA"));
  Answer("a.example", {"198.19.3.1", "fd00:19::1"});
  Answer("b.example", {"198.19.3.2"});
  ASSERT_FALSE(r->Update(Background()));
  // Each address becomes a host prefix: /32 for IPv4, /128 for IPv6.
  EXPECT_EQ(Sys(), (std::set<std::string>{"198.19.3.1/32", "fd00:19::1/128", "198.19.3.2/32"}));
  EXPECT_EQ(WG("peerA"), Sys());
  EXPECT_EQ(rec->GetResolvedDomainsStates().count("a.example"), 1u);

  Answer("a.example", {"198.19.3.9"});
  Forget("b.example");
  Error err = r->Update(Background());
  EXPECT_FALSE(err) << "one domain failing is only a warning";
  // b.example's lookups: one in the first Update, then two in this one (the failure and its
  // retry), giving 3.
  EXPECT_EQ(Sys(), (std::set<std::string>{"198.19.3.9/32", "198.19.3.2/32"})) << "b keeps its route";
  EXPECT_EQ(Lookups("b.example"), 3) << "a failed lookup is tried once more";

  Forget("a.example");
  err = r->Update(Background());
  // When every domain fails, Update returns an error starting "resolve domains: " and leaves the
  // existing routes in place.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("resolve domains: ", 0), 0u) << err.Message();
  EXPECT_EQ(Sys(), (std::set<std::string>{"198.19.3.9/32", "198.19.3.2/32"}));

  // RemoveRoute drops system routes, allowed IPs and the resolved-domain states together.
  ASSERT_FALSE(r->RemoveRoute());
  EXPECT_TRUE(Sys().empty());
  EXPECT_TRUE(WG("peerA").empty()) << "a removed domain route releases its allowed IPs";
  EXPECT_TRUE(rec->GetResolvedDomainsStates().empty());
}

TEST_F(DynamicTest, KeepRouteAndValidation) {
  auto r = Make(true);
  Answer("a.example", {"198.19.3.1", "100.64.0.7", "127.0.0.1"});
  Answer("b.example", {"198.19.3.2"});
  ASSERT_FALSE(r->Update(Background()));
  EXPECT_EQ(Sys(), (std::set<std::string>{"198.19.3.1/32", "198.19.3.2/32"})) << "overlay and loopback are refused";
  Answer("a.example", {"198.19.3.5"});
  ASSERT_FALSE(r->Update(Background()));
  EXPECT_EQ(Sys(), (std::set<std::string>{"198.19.3.1/32", "198.19.3.5/32", "198.19.3.2/32"}));
  // A peer chosen after routing gets every current prefix at once.
  ASSERT_FALSE(r->AddAllowedIPs("peerB"));
  EXPECT_EQ(WG("peerB"), Sys()) << "a newly chosen peer gets every routed prefix";
  ASSERT_FALSE(r->RemoveAllowedIPs());
  EXPECT_TRUE(WG("peerB").empty());
}

// The 1 s interval is raised to 2 s. The first lookup comes as soon as AddRoute starts the task,
// and the second about 2 s later; 1900 ms allows for timer slack.
TEST_F(DynamicTest, ResolverTaskRunsAtOnceAndOnTheMinimumInterval) {
  auto r = Make(false, 1s);  // raised to 2 s
  Answer("a.example", {"198.19.3.1"});
  Answer("b.example", {"198.19.3.2"});
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(r->AddRoute(Background()));
  for (int i = 0; i < 100 && Lookups("a.example") < 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(Lookups("a.example"), 1) << "the first update runs at once";
  for (int i = 0; i < 400 && Lookups("a.example") < 2; ++i) std::this_thread::sleep_for(10ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Lookups("a.example"), 2);
  EXPECT_GE(took, 1900ms) << "an interval below 2 s is raised to 2 s";
  ASSERT_FALSE(r->RemoveRoute());
  // After RemoveRoute the count must stay fixed, showing the task has stopped.
  int n = Lookups("a.example");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Lookups("a.example"), n) << "the task has stopped";
  EXPECT_TRUE(Sys().empty());
}

// With a 60 s interval, a round where every lookup fails is retried after 5 s; 4500 ms allows for
// timer slack. Answers are added only after both first lookups have failed.
TEST_F(DynamicTest, AFailedUpdateIsRetriedAfterFiveSeconds) {
  auto r = Make(false, 60s);
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(r->AddRoute(Background()));  // nothing resolves yet
  // Both domains' lookups fail first: answering while one of them is still
  // out would make that round a partial success, which waits the interval.
  for (int i = 0; i < 500 && (Lookups("a.example") < 2 || Lookups("b.example") < 2); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Lookups("a.example"), 2) << "a failed lookup is tried once more at once";
  EXPECT_EQ(Lookups("b.example"), 2);
  Answer("a.example", {"198.19.3.1"});
  Answer("b.example", {"198.19.3.2"});
  for (int i = 0; i < 800 && Sys().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Sys().size(), 2u) << "the retry came within 8 s, not after the 60 s interval";
  EXPECT_GE(took, 4500ms) << "and not before the 5 s retry";
  ASSERT_FALSE(r->RemoveRoute());
}

}  // namespace
}  // namespace sl::routemanager::dynamic
