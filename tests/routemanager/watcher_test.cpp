/*
 * Tests route selection and the route watcher: a table of route and peer-status cases checks which
 * route GetBestRouteFromStatuses picks and with what score, and fixture tests drive a Watcher with
 * peer.Status changes and serial-numbered route updates. FakeHandler stands in for the route
 * handler and records every allowed-IPs grant and release, so tests can assert both the current
 * peer and the exact sequence of switches. Each Watcher test calls Start before SendUpdate and
 * ends with Stop. After Stop no handler calls are expected. Waits poll with WaitFor because the
 * watcher acts on its own thread.
 */
#include "client/internal/routemanager/client/watcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "core/log.hpp"

namespace sl::routemanager::client {
namespace {

using namespace std::chrono_literals;

// Builds a route toward peer in network "net", with the prefix parsed from net; the parse result
// is dereferenced directly, so net must be a valid prefix.
Route R(const std::string& id, const std::string& peer, int64_t metric, const char* net = "198.19.1.0/24") {
  Route r;
  r.ID = id;
  r.NetID = "net";
  r.Network = *Prefix::Parse(net);
  r.Peer = peer;
  r.Metric = metric;
  return r;
}

RouterPeerStatus St(peer::ConnStatus s, bool relayed, Duration latency) { return RouterPeerStatus{s, relayed, latency}; }

// Each case lists the candidate routes, each routing peer's status, the currently chosen route ID
// (empty for none) and the expected choice; an empty want means no route is chosen.
TEST(Scoring, Table) {
  const auto C = peer::StatusConnected;
  struct Case {
    std::string name;
    std::map<std::string, Route> routes;
    std::map<std::string, RouterPeerStatus> statuses;
    std::string current;
    std::string want;
  } cases[] = {
      {"lower metric wins regardless of latency",
       {{"r1", R("r1", "A", 100)}, {"r2", R("r2", "B", 200)}},
       {{"A", St(C, false, 900ms)}, {"B", St(C, false, 1ms)}},
       "",
       "r1"},
      {"direct beats a faster relayed peer",
       {{"r1", R("r1", "A", 100)}, {"r2", R("r2", "B", 100)}},
       {{"A", St(C, false, 300ms)}, {"B", St(C, true, 10ms)}},
       "",
       "r1"},
      {"connected beats idle",
       {{"r1", R("r1", "A", 1)}, {"r2", R("r2", "B", 9999)}},
       {{"A", St(peer::StatusIdle, false, 0ms)}, {"B", St(C, true, 0ms)}},
       "",
       "r2"},
      {"connecting is never chosen",
       {{"r1", R("r1", "A", 1)}},
       {{"A", St(peer::StatusConnecting, false, 1ms)}},
       "",
       ""},
      {"idle is chosen when nothing better exists",
       {{"r1", R("r1", "A", 1)}, {"r2", R("r2", "B", 1)}},
       {{"A", St(peer::StatusIdle, false, 0ms)}, {"B", St(peer::StatusConnecting, false, 1ms)}},
       "",
       "r1"},
      {"a peer without state is skipped",
       {{"r1", R("r1", "A", 1)}, {"r2", R("r2", "B", 500)}},
       {{"B", St(C, false, 5ms)}},
       "",
       "r2"},
      // Equal metrics: current 100000.8 (200 ms), challenger 100000.805
      // (195 ms) is not enough; 100000.82 (180 ms) is.
      {"current kept within 10 ms",
       {{"r1", R("r1", "A", 9999)}, {"r2", R("r2", "B", 9999)}},
       {{"A", St(C, true, 200ms)}, {"B", St(C, true, 195ms)}},
       "r1",
       "r1"},
      {"challenger takes over beyond 10 ms",
       {{"r1", R("r1", "A", 9999)}, {"r2", R("r2", "B", 9999)}},
       {{"A", St(C, true, 200ms)}, {"B", St(C, true, 180ms)}},
       "r1",
       "r2"},
      {"latency above a second counts as 999 ms",
       {{"r1", R("r1", "A", 100)}, {"r2", R("r2", "B", 100)}},
       {{"A", St(C, false, 5s)}, {"B", St(C, false, 998ms)}},
       "",
       "r2"},
  };
  // In the last case A's 5 s counts as 999 ms, giving a latency term of 1 - 0.999 = 0.001 against
  // B's 0.002, so B wins with equal metrics; in "connected beats idle" the connected bonus
  // outweighs a metric of 1 against 9999.
  for (const auto& tc : cases) {
    // The last argument is the network ID, the same "net" that R puts in NetID.
    Choice c = GetBestRouteFromStatuses(tc.routes, tc.statuses, tc.current, "net");
    EXPECT_EQ(c.chosenID, tc.want) << tc.name;
  }
  // The score itself: metric part + 1 - latency + 100000 (connected) + 1 (direct).
  Choice c = GetBestRouteFromStatuses({{"r1", R("r1", "A", 9999)}}, {{"A", St(C, false, 300ms)}}, "", "net");
  // Traced: 100000 for connected plus 1 for direct plus 1 - 0.3 for 300 ms gives 100001.7, so a
  // metric of 9999 adds nothing here.
  EXPECT_NEAR(c.chosenScore, 100001.7, 1e-9);
}

// A handler that records what the watcher asks of it.
class FakeHandler final : public RouteHandler {
 public:
  // Route add and removal always succeed and are not recorded; only allowed-IPs changes are
  // tracked.
  Error AddRoute(const Context&) override { return Error(); }
  Error RemoveRoute() override { return Error(); }
  // Logs "+key" and remembers key as the peer holding the allowed IPs; mu is taken because the
  // watcher calls in from its own thread while the test reads.
  Error AddAllowedIPs(const std::string& peerKey) override {
    std::lock_guard lk(mu);
    log.push_back("+" + peerKey);
    current = peerKey;
    return Error();
  }
  // Logs "-" with the peer being released before clearing it, so a switch from A to B reads "-A",
  // "+B".
  Error RemoveAllowedIPs() override {
    std::lock_guard lk(mu);
    log.push_back("-" + current);
    current.clear();
    return Error();
  }
  std::string String() const override { return network; }

  std::string Current() {
    std::lock_guard lk(mu);
    return current;
  }
  // Returns a copy taken under the lock so callers can compare it while the watcher keeps writing.
  std::vector<std::string> Log() {
    std::lock_guard lk(mu);
    return log;
  }

  std::string network = "198.19.1.0/24";
  std::mutex mu;
  std::vector<std::string> log;
  std::string current;
};

// Polls f every 10 ms until it holds or limit passes, then checks once more so a condition met
// right at the deadline still counts.
bool WaitFor(const std::function<bool()>& f, Duration limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// Feeds an ICE state for key into the recorder; a failing ASSERT only returns from this helper,
// not from the calling test.
void SetState(peer::Status& rec, const std::string& key, peer::ConnStatus s, bool relayed = false) {
  peer::State st;
  st.PubKey = key;
  st.ConnStatus = s;
  st.Relayed = relayed;
  ASSERT_FALSE(rec.UpdatePeerICEState(st));
}

class WatcherTest : public ::testing::Test {
 protected:
  // Each test gets a fresh recorder with peers A and B added, and a fresh handler with an empty
  // log.
  void SetUp() override {
    rec = std::make_shared<peer::Status>();
    ASSERT_FALSE(rec->AddPeer("A", "a.mesh", "100.64.0.2", ""));
    ASSERT_FALSE(rec->AddPeer("B", "b.mesh", "100.64.0.3", ""));
    handler = std::make_shared<FakeHandler>();
  }

  std::shared_ptr<peer::Status> rec;
  std::shared_ptr<FakeHandler> handler;
};

TEST_F(WatcherTest, FailsOverWhenTheChosenPeerGoesAway) {
  SetState(*rec, "A", peer::StatusConnected);
  SetState(*rec, "B", peer::StatusConnected);
  Watcher w(Background(), 60s, rec, R("r1", "A", 100), handler);
  w.Start();
  // Serial 1 offers both routes; A's lower metric (100 against 200) makes r1 the choice.
  w.SendUpdate(1, {R("r1", "A", 100), R("r2", "B", 200)});
  ASSERT_TRUE(WaitFor([&] { return handler->Current() == "A"; })) << "the better metric first";
  EXPECT_TRUE(WaitFor([&] { return w.CurrentPeer() == "A"; }));
  auto st = rec->GetPeer("A");
  ASSERT_TRUE(st.ok());
  // Choosing a route also records its network on the chosen peer's state in the recorder.
  EXPECT_TRUE(WaitFor([&] { return rec->GetPeer("A")->Routes.count("198.19.1.0/24") > 0; }));

  // A going to connecting makes it ineligible, so the watcher must release A before granting B.
  SetState(*rec, "A", peer::StatusConnecting);
  ASSERT_TRUE(WaitFor([&] { return handler->Current() == "B"; })) << "moves to the other routing peer";
  EXPECT_EQ(handler->Log(), (std::vector<std::string>{"+A", "-A", "+B"}));
  EXPECT_EQ(rec->GetPeer("A")->Routes.count("198.19.1.0/24"), 0u);

  // A is back and better: the traffic returns to it.
  SetState(*rec, "A", peer::StatusConnected);
  ASSERT_TRUE(WaitFor([&] { return handler->Current() == "A"; }));

  w.Stop();
  EXPECT_EQ(handler->Current(), "") << "stop releases the allowed IPs";
  EXPECT_EQ(w.CurrentPeer(), "");
  const auto log = handler->Log();
  // State flips after Stop must not reach the handler; the fixed sleep gives time for any stray
  // call, since there is no event to wait for.
  SetState(*rec, "A", peer::StatusConnecting);
  SetState(*rec, "A", peer::StatusConnected);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(handler->Log(), log) << "nothing happens after stop";
}

TEST_F(WatcherTest, StaleSerialIsIgnoredEqualIsProcessed) {
  SetState(*rec, "A", peer::StatusConnected);
  SetState(*rec, "B", peer::StatusConnected);
  Watcher w(Background(), 60s, rec, R("r1", "A", 100), handler);
  w.Start();
  // Serial 5 is the highest seen; the later serial 3 update would move traffic to B if it were
  // applied.
  w.SendUpdate(5, {R("r1", "A", 100)});
  ASSERT_TRUE(WaitFor([&] { return handler->Current() == "A"; }));
  w.SendUpdate(3, {R("r2", "B", 100)});
  // A fixed sleep, because the expected outcome is that nothing changes.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(handler->Current(), "A") << "a smaller serial is dropped";
  w.SendUpdate(5, {R("r2", "B", 100)});
  ASSERT_TRUE(WaitFor([&] { return handler->Current() == "B"; })) << "an equal serial is applied";
  w.Stop();
}

// Flattens the recorder's event history into "SEVERITY: message" strings in recorded order.
std::vector<std::string> Events(peer::Status& rec) {
  std::vector<std::string> out;
  for (const auto& e : rec.GetEventHistory()) out.push_back(peer::ToString(e.Severity) + ": " + e.Message);
  return out;
}

TEST_F(WatcherTest, ExitNodeEvents) {
  SetState(*rec, "A", peer::StatusConnected);
  handler->network = "0.0.0.0/0";
  Route exit = R("x1", "A", 100, "0.0.0.0/0");
  Watcher w(Background(), 60s, rec, exit, handler);
  w.Start();
  w.SendUpdate(1, {exit});
  ASSERT_TRUE(WaitFor([&] { return handler->Current() == "A"; }));
  ASSERT_TRUE(WaitFor([&] { return !Events(*rec).empty(); }));
  EXPECT_EQ(Events(*rec).front(), "INFO: Default route added");
  auto hist = rec->GetEventHistory();
  EXPECT_EQ(hist.front().UserMessage, "Exit node connected.");
  EXPECT_EQ(hist.front().Metadata.at("network"), "0.0.0.0/0");
  // The id metadata carries the "net" value that R puts in NetID.
  EXPECT_EQ(hist.front().Metadata.at("id"), "net");
  EXPECT_EQ(hist.front().Metadata.at("peer"), "A");

  // Its only routing peer reconnecting: no candidate is left.
  SetState(*rec, "A", peer::StatusConnecting);
  // With A connecting no candidate remains, so the allowed IPs are released with no replacement
  // and a warning is published.
  ASSERT_TRUE(WaitFor([&] { return handler->Current().empty(); }));
  ASSERT_TRUE(WaitFor([&] {
    auto ev = Events(*rec);
    return !ev.empty() && ev.back() == "WARNING: Default route disconnected due to peer unreachability";
  }));
  SetState(*rec, "A", peer::StatusConnected);
  ASSERT_TRUE(WaitFor([&] { return handler->Current() == "A"; }));
  w.Stop();
  // Stop on the default route publishes a removal event after the release.
  ASSERT_TRUE(WaitFor([&] { return Events(*rec).back() == "INFO: Default route removed"; }));
}

TEST_F(WatcherTest, PlainNetworksPublishNoExitEvents) {
  SetState(*rec, "A", peer::StatusConnected);
  Watcher w(Background(), 60s, rec, R("r1", "A", 100), handler);
  w.Start();
  w.SendUpdate(1, {R("r1", "A", 100)});
  ASSERT_TRUE(WaitFor([&] { return handler->Current() == "A"; }));
  w.Stop();
  // A non-default network produces no event at any point, including on Stop.
  EXPECT_TRUE(Events(*rec).empty());
}

}  // namespace
}  // namespace sl::routemanager::client
