/*
 * Tests how traffic addresses are attributed to resources and how route watchers hear of peer
 * changes. RouteIDLookup tries exact resolved addresses first, then local routes, then remote
 * routes, each time by longest prefix, and flags an IPv4 /0 match as an exit node. Status feeds it
 * from peer routes, local routes and resolved domains through CheckRoutes. Watchers subscribe per
 * peer and receive snapshots of every watched peer's status, relay flag and latency. A queue keeps
 * only the newest snapshot, never blocks the updater, and closes on unsubscribe or when the
 * recorder is destroyed.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "client/status/status.hpp"
#include "helpers.hpp"

using namespace std::chrono_literals;

namespace sl::peer {
namespace {

using testing::LogCapture;
using testing::PeerUpdate;

const std::string kA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";

// The parse results are dereferenced unchecked, so these helpers take only valid literals.
IPAddr IP(const char* s) { return *IPAddr::Parse(s); }
Prefix P(const char* s) { return *Prefix::Parse(s); }

// ---- route-id lookup

TEST(RouteLookup, PrecedenceAndLongestPrefix) {
  RouteIDLookup l;
  EXPECT_FALSE(l.AddRemoteRouteID("remote-wide", P("10.0.0.0/8")));
  EXPECT_FALSE(l.AddRemoteRouteID("remote-narrow", P("10.1.0.0/16")));
  EXPECT_FALSE(l.AddRemoteRouteID("exit", P("0.0.0.0/0")));
  EXPECT_FALSE(l.AddLocalRouteID("local", P("10.1.2.0/24")));
  // A resolved entry is a single address, not a prefix.
  l.AddResolvedIP("resolved", IP("10.1.2.3"));

  struct Case {
    const char* ip;
    const char* want;
    bool exit;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", "resolved", false},  // exact resolved address first
      {"10.1.2.4", "local", false},     // then local routes
      {"10.1.9.9", "remote-narrow", false},  // then remote, longest first
      {"10.9.9.9", "remote-wide", false},
      {"8.8.4.4", "exit", true},  // a /0 route is an exit node
  };
  for (const auto& c : cases) {
    RouteMatch m = l.Lookup(IP(c.ip));
    EXPECT_TRUE(m.Found) << c.ip;
    EXPECT_EQ(m.ResourceID, c.want) << c.ip;
    EXPECT_EQ(m.IsExitNode, c.exit) << c.ip;
  }
  // The /0 route is IPv4 only, so an IPv6 address finds nothing.
  EXPECT_FALSE(l.Lookup(IP("fd00::1")).Found) << "an IPv4 default does not cover IPv6";
  // An IPv4-mapped IPv6 address is unmapped before the lookup.
  EXPECT_EQ(l.Lookup(IP("::ffff:10.1.2.3")).ResourceID, "resolved") << "mapped addresses are looked up as IPv4";

  // Removing one layer at a time exposes the next: resolved, then local, then the narrowest
  // remote.
  l.RemoveResolvedIP(IP("10.1.2.3"));
  EXPECT_EQ(l.Lookup(IP("10.1.2.3")).ResourceID, "local");
  l.RemoveLocalRouteID(P("10.1.2.0/24"));
  EXPECT_EQ(l.Lookup(IP("10.1.2.3")).ResourceID, "remote-narrow");
  l.RemoveRemoteRouteID(P("0.0.0.0/0"));
  EXPECT_FALSE(l.Lookup(IP("8.8.4.4")).Found);
}

TEST(RouteLookup, OrderDoesNotDependOnInsertion) {
  RouteIDLookup l;
  l.AddRemoteRouteID("a24", P("192.168.1.0/24"));
  l.AddRemoteRouteID("a16", P("192.168.0.0/16"));
  l.AddRemoteRouteID("a28", P("192.168.1.0/28"));
  // Insertion order was /24, /16, /28. .1 lies in the /28, which covers .0 to .15, so the /28
  // wins.
  EXPECT_EQ(l.Lookup(IP("192.168.1.1")).ResourceID, "a28");
  // .100 lies outside the /28 but inside the /24.
  EXPECT_EQ(l.Lookup(IP("192.168.1.100")).ResourceID, "a24");
  EXPECT_EQ(l.Lookup(IP("192.168.7.1")).ResourceID, "a16");
}

TEST(RouteLookup, ReAddingReplacesTheResourceID) {
  LogCapture logs(log::Level::Trace);
  Status s;
  ASSERT_FALSE(s.AddPeer(kA, "", "100.64.0.1", ""));
  ASSERT_FALSE(s.AddPeerStateRoute(kA, "10.0.0.0/8", "first"));
  // Re-adding the same prefix replaces its resource ID and logs the change at trace level, for
  // remote and local routes alike.
  ASSERT_FALSE(s.AddPeerStateRoute(kA, "10.0.0.0/8", "second"));
  EXPECT_EQ(s.CheckRoutes(IP("10.2.3.4")).ResourceID, "second");
  EXPECT_TRUE(logs.Contains("resourceID for route 10.0.0.0/8 updated to second in remote routes"));
  s.AddLocalPeerStateRoute("172.16.0.0/12", "l1");
  s.AddLocalPeerStateRoute("172.16.0.0/12", "l2");
  EXPECT_EQ(s.CheckRoutes(IP("172.16.1.1")).ResourceID, "l2");
  EXPECT_TRUE(logs.Contains("resourceID for route 172.16.0.0/12 updated to l2 in local routes"));
}

TEST(RouteLookup, ThroughTheRecorder) {
  Status s;
  ASSERT_FALSE(s.AddPeer(kA, "", "100.64.0.1", ""));
  ASSERT_FALSE(s.AddPeerStateRoute(kA, "0.0.0.0/0", "exit-res"));
  // Routes are kept as strings, so an unparsable one is still listed for the peer.
  ASSERT_FALSE(s.AddPeerStateRoute(kA, "not-a-network", "ignored"));
  EXPECT_EQ(s.GetPeer(kA)->Routes, (std::set<std::string>{"0.0.0.0/0", "not-a-network"}));
  RouteMatch m = s.CheckRoutes(IP("1.1.1.1"));
  EXPECT_EQ(m.ResourceID, "exit-res");
  EXPECT_TRUE(m.IsExitNode);

  s.AddLocalPeerStateRoute("192.168.10.0/24", "lan");
  EXPECT_EQ(s.CheckRoutes(IP("192.168.10.5")).ResourceID, "lan");
  s.CleanLocalPeerStateRoutes();
  // Once local routes are cleaned, the remote exit route attributes the address.
  EXPECT_EQ(s.CheckRoutes(IP("192.168.10.5")).ResourceID, "exit-res")
      << "cleaned local routes no longer attribute traffic";

  // The entry is added as a prefix and removed by that prefix's text form.
  s.AddResolvedIPLookupEntry(P("93.184.216.34/32"), "web");
  EXPECT_EQ(s.CheckRoutes(IP("93.184.216.34")).ResourceID, "web");
  // A resolved match is never an exit node, even when a /0 route also covers the address.
  EXPECT_FALSE(s.CheckRoutes(IP("93.184.216.34")).IsExitNode);
  s.RemoveResolvedIPLookupEntry("93.184.216.34/32");
  EXPECT_EQ(s.CheckRoutes(IP("93.184.216.34")).ResourceID, "exit-res");

  ASSERT_FALSE(s.RemovePeerStateRoute(kA, "0.0.0.0/0"));
  // Removing the peer's route also removes it from the lookup.
  EXPECT_FALSE(s.CheckRoutes(IP("1.1.1.1")).Found);
  EXPECT_EQ(s.GetPeer(kA)->Routes, (std::set<std::string>{"not-a-network"}));
}

TEST(ResolvedDomains, UpdateAndDeleteByParent) {
  Status s;
  // The states are keyed by domain, and each domain records its parent. IPv6 prefixes are
  // attributed as well.
  s.UpdateResolvedDomainsStates("example.com", "www.example.com", {P("93.184.216.34/32"), P("2001:db8::1/128")},
                                "res-ex");
  s.UpdateResolvedDomainsStates("example.com", "api.example.com", {P("93.184.216.35/32")}, "res-ex");
  s.UpdateResolvedDomainsStates("other.org", "other.org", {P("198.51.100.7/32")}, "res-other");

  auto states = s.GetResolvedDomainsStates();
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states["www.example.com"].ParentDomain, "example.com");
  EXPECT_EQ(states["www.example.com"].Prefixes.size(), 2u);
  EXPECT_EQ(s.CheckRoutes(IP("2001:db8::1")).ResourceID, "res-ex");
  EXPECT_EQ(s.CheckRoutes(IP("93.184.216.35")).ResourceID, "res-ex");

  // Deleting by parent removes every child domain and takes their prefixes out of the lookup.
  s.DeleteResolvedDomainsStates("example.com");
  states = s.GetResolvedDomainsStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_TRUE(states.contains("other.org"));
  EXPECT_FALSE(s.CheckRoutes(IP("93.184.216.34")).Found);
  EXPECT_FALSE(s.CheckRoutes(IP("2001:db8::1")).Found);
  EXPECT_EQ(s.CheckRoutes(IP("198.51.100.7")).ResourceID, "res-other");
}

// ---- route watcher subscriptions

struct Watched {
  Status s;
  // The adds are left without FinishPeerListModifications, which
  // FinishPeerListModificationsDispatchesToAllWatched relies on.
  Watched() {
    EXPECT_FALSE(s.AddPeer(kA, "a", "100.64.0.1", ""));
    EXPECT_FALSE(s.AddPeer(kB, "b", "100.64.0.2", ""));
  }
};

TEST(RouteWatchers, SnapshotCoversEveryWatchedPeer) {
  Watched w;
  auto subA = w.s.SubscribeToPeerStateChanges(Background(), kA);
  auto subB = w.s.SubscribeToPeerStateChanges(Background(), kB);
  EXPECT_EQ(subA->PeerID(), kA);
  EXPECT_EQ(subA->ID().size(), 36u);
  // A latency change does not dispatch, yet it shows in later snapshots.
  ASSERT_FALSE(w.s.UpdateLatency(kB, 25ms));

  State conn = PeerUpdate(kA, StatusConnected);
  conn.Relayed = true;
  ASSERT_FALSE(w.s.UpdatePeerRelayedState(conn));
  auto snap = subA->Events().TryTake();
  ASSERT_TRUE(snap);
  // The snapshot covers every watched peer, not only the changed one. kB is included because subB
  // watches it.
  EXPECT_EQ(*snap, (RouterStates{{kA, RouterState{StatusConnected, true, 0ms}},
                                 {kB, RouterState{StatusIdle, false, 25ms}}}));
  EXPECT_FALSE(subB->Events().TryTake()) << "only the changed peer's subscribers hear of it";
}

TEST(RouteWatchers, WhenUpdatersDispatch) {
  struct Step {
    const char* name;
    std::function<Error(Status&)> op;
    bool dispatches;
  };
  auto st = [](ConnStatus c, bool relayed) {
    State x = PeerUpdate(kA, c);
    x.Relayed = relayed;
    return x;
  };
  // Applied in order to one peer that starts Idle.
  const std::vector<Step> steps = {
      {"state connecting", [&](Status& s) { return s.UpdatePeerState(st(StatusConnecting, false)); }, false},
      {"ice connected", [&](Status& s) { return s.UpdatePeerICEState(st(StatusConnected, false)); }, true},
      {"ice same again", [&](Status& s) { return s.UpdatePeerICEState(st(StatusConnected, false)); }, false},
      {"relay flag only", [&](Status& s) { return s.UpdatePeerRelayedState(st(StatusConnected, true)); }, true},
      {"relay same again", [&](Status& s) { return s.UpdatePeerRelayedState(st(StatusConnected, true)); }, false},
      {"ice lost", [&](Status& s) { return s.UpdatePeerICEStateToDisconnected(st(StatusConnecting, true)); }, true},
      {"relay lost", [&](Status& s) { return s.UpdatePeerRelayedStateToDisconnected(st(StatusConnecting, false)); },
       true},
      {"state idle", [&](Status& s) { return s.UpdatePeerState(st(StatusIdle, false)); }, true},
      {"state idle again", [&](Status& s) { return s.UpdatePeerState(st(StatusIdle, false)); }, true},
  };
  Watched w;
  auto sub = w.s.SubscribeToPeerStateChanges(Background(), kA);
  for (const auto& step : steps) {
    ASSERT_FALSE(step.op(w.s)) << step.name;
    auto snap = sub->Events().TryTake();
    EXPECT_EQ(snap.has_value(), step.dispatches) << step.name;
    if (snap) {
      State now = *w.s.GetPeer(kA);
      // Each dispatched snapshot matches the stored record at that moment.
      EXPECT_EQ(snap->at(kA), (RouterState{now.ConnStatus, now.Relayed, now.Latency})) << step.name;
    }
  }
}

TEST(RouteWatchers, NewestSnapshotWins) {
  Watched w;
  auto sub = w.s.SubscribeToPeerStateChanges(Background(), kA);
  ASSERT_FALSE(w.s.UpdatePeerICEState(PeerUpdate(kA, StatusConnecting)));
  ASSERT_FALSE(w.s.UpdatePeerICEState(PeerUpdate(kA, StatusConnected)));
  // Two updates but one snapshot: the queue keeps only the newest.
  auto snap = sub->Events().TryTake();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->at(kA).Status, StatusConnected);
  EXPECT_FALSE(sub->Events().TryTake());
}

TEST(RouteWatchers, CancelledOrIdleWatcherNeverBlocksUpdates) {
  Watched w;
  auto [ctx, cancel] = WithCancel(Background());
  auto cancelled = w.s.SubscribeToPeerStateChanges(ctx, kA);
  cancel();
  // This one is live but never reads.
  auto idle = w.s.SubscribeToPeerStateChanges(Background(), kA);

  // If an update waited for a reader, this loop would stall on the idle subscriber.
  auto fut = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) {
      // The last iteration, i = 999, sets Connected through ICE and then Idle, so the final
      // snapshot must show Idle.
      State up = PeerUpdate(kA, i % 2 ? StatusConnected : StatusIdle);
      EXPECT_FALSE(w.s.UpdatePeerICEState(up));
      EXPECT_FALSE(w.s.UpdatePeerState(PeerUpdate(kA, StatusIdle)));
    }
  });
  ASSERT_EQ(fut.wait_for(30s), std::future_status::ready) << "an update waited for a watcher";
  EXPECT_FALSE(cancelled->Events().TryTake()) << "nothing is handed to a cancelled watcher";
  auto last = idle->Events().TryTake();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->at(kA).Status, StatusIdle);
}

TEST(RouteWatchers, WatcherTaskReceivesChangesUntilUnsubscribed) {
  Watched w;
  auto [ctx, cancel] = WithCancel(Background());
  auto sub = w.s.SubscribeToPeerStateChanges(ctx, kA);
  std::promise<RouterStates> seen;
  // Take blocks until a snapshot arrives or the slot closes, and an empty result ends the loop.
  std::thread watcher([&, c = ctx] {
    bool set = false;
    while (auto snap = sub->Events().Take(c)) {
      // set_value may only be called once, hence the flag.
      if (!set && snap->at(kA).Status == StatusConnected) {
        seen.set_value(*snap);
        set = true;
      }
    }
  });
  ASSERT_FALSE(w.s.UpdatePeerICEState(PeerUpdate(kA, StatusConnected)));
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get().at(kA).Status, StatusConnected);
  // Unsubscribing closes the slot, which ends the watcher's loop.
  w.s.UnsubscribePeerStateChanges(sub);
  // A second unsubscribe must be harmless.
  w.s.UnsubscribePeerStateChanges(sub);
  watcher.join();
  cancel();
  ASSERT_FALSE(w.s.UpdatePeerICEState(PeerUpdate(kA, StatusIdle)));
  EXPECT_FALSE(sub->Events().TryTake());
}

TEST(RouteWatchers, FinishPeerListModificationsDispatchesToAllWatched) {
  LogCapture logs(log::Level::Warn);
  Watched w;
  auto subA = w.s.SubscribeToPeerStateChanges(Background(), kA);
  auto subB = w.s.SubscribeToPeerStateChanges(Background(), kB);
  auto subGone = w.s.SubscribeToPeerStateChanges(Background(), "gone-peer");
  // This dispatches to every watcher, including one whose key is no peer.
  w.s.FinishPeerListModifications();  // the adds of the fixture
  for (auto* sub : {&subA, &subB, &subGone}) {
    auto snap = (*sub)->Events().TryTake();
    ASSERT_TRUE(snap);
    // Each snapshot holds both peers regardless of which key it watches.
    EXPECT_EQ(snap->size(), 2u);
    EXPECT_TRUE(snap->contains(kA));
    EXPECT_TRUE(snap->contains(kB));
    EXPECT_FALSE(snap->contains("gone-peer")) << "a watched key that is no peer is left out";
  }
  // The unknown watched key is logged at warning level.
  EXPECT_TRUE(logs.Contains("router peer not found in peers list: gone-peer"));

  w.s.FinishPeerListModifications();
  EXPECT_FALSE(subA->Events().TryTake()) << "no change since the last batch: nothing to say";
  ASSERT_FALSE(w.s.RemovePeer(kB));
  w.s.FinishPeerListModifications();
  auto snap = subA->Events().TryTake();
  ASSERT_TRUE(snap);
  // After kB's removal the snapshot holds only kA, though kB is still watched.
  EXPECT_EQ(snap->size(), 1u);
}

TEST(RouteWatchers, DestroyingTheRecorderClosesSubscriptions) {
  auto s = std::make_unique<Status>();
  auto route = s->SubscribeToPeerStateChanges(Background(), kA);
  auto events = s->SubscribeToEvents();
  auto changes = s->SubscribeToStateChanges();
  // Destruction closes each kind of subscription, so the takes below return empty at once instead
  // of blocking.
  s.reset();
  EXPECT_FALSE(route->Events().Take(Background()));
  EXPECT_FALSE(events->Events().Pop(Background()));
  EXPECT_FALSE(changes.Queue->Take(Background()));
}

}  // namespace
}  // namespace sl::peer
