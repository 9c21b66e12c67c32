/*
 * Exercises the Status recorder through its public calls: management and signal connection flags,
 * the login-required check, local peer state and routes, session expiry, state-change
 * subscriptions, health data (DNS groups, Rosenpass, lazy connections, relays, forwarding rules,
 * WireGuard counters) and the full snapshot built for the control API. Each test builds its own
 * Status, so no state carries over between tests. The fake relay manager, ingress manager and
 * WireGuard interface call back into that same Status from inside their callbacks, taking its
 * locks. The outer call runs through FinishesInTime, so a Status that kept its own lock across
 * such a callback shows up as a timeout.
 */
#include <gtest/gtest.h>

#include <future>

#include "client/status/status.hpp"
#include "helpers.hpp"

using namespace std::chrono_literals;

namespace sl::peer {
namespace {

using testing::PeerUpdate;

// Two distinct peer keys; the tests only need them to differ and to match between AddPeer and
// later lookups.
const std::string kA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";

// Runs f on another thread and reports whether it finished in time; a
// recorder that called out under its own lock would deadlock the callbacks
// below instead of finishing.
bool FinishesInTime(std::function<void()> f) {
  // std::launch::async forces a new thread, so f cannot run lazily on the waiting thread and block
  // it.
  auto fut = std::async(std::launch::async, std::move(f));
  // A callback that never returns leaves the future unready after 20 seconds, and this returns
  // false.
  return fut.wait_for(20s) == std::future_status::ready;
}

// The constructor's URL is the initial management URL, and the state starts disconnected with no
// error. The error given to MarkManagementDisconnected is stored and compared by equality. Signal
// state follows the same pattern through its own setters.
TEST(Management, FlagsStateAndAddress) {
  Status s("https://mgmt.test:443");
  ManagementState m = s.GetManagementState();
  EXPECT_EQ(m.URL, "https://mgmt.test:443");
  EXPECT_FALSE(m.Connected);
  EXPECT_FALSE(m.Err);

  s.MarkManagementConnected();
  EXPECT_TRUE(s.GetManagementState().Connected);
  Error down = NewError("stream closed");
  s.MarkManagementDisconnected(down);
  m = s.GetManagementState();
  EXPECT_FALSE(m.Connected);
  EXPECT_EQ(m.Err, down);
  s.UpdateManagementAddress("https://other.test:33073");
  EXPECT_EQ(s.GetManagementState().URL, "https://other.test:33073");

  s.UpdateSignalAddress("https://signal.test:443");
  s.MarkSignalConnected();
  SignalState sig = s.GetSignalState();
  EXPECT_EQ(sig.URL, "https://signal.test:443");
  EXPECT_TRUE(sig.Connected);
  s.MarkSignalDisconnected(down);
  EXPECT_FALSE(s.GetSignalState().Connected);
  EXPECT_EQ(s.GetSignalState().Err, down);
}

// PermissionDenied and InvalidArgument status errors require login, also when wrapped with %w.
// Unavailable, plain errors and an empty Error do not.
TEST(Management, IsLoginRequired) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"permission denied", StatusError(StatusCode::PermissionDenied, "no"), true},
      {"invalid argument", StatusError(StatusCode::InvalidArgument, "bad"), true},
      {"wrapped permission denied", Errorf("login: %w", StatusError(StatusCode::PermissionDenied, "no")), true},
      {"unavailable", StatusError(StatusCode::Unavailable, "down"), false},
      {"plain error", NewError("boom"), false},
      {"no error", Error(), false},
  };
  for (const auto& c : cases) {
    Status s;
    // Each case connects first, so the check sees a real connected-to-disconnected transition
    // carrying c.err.
    s.MarkManagementConnected();
    s.MarkManagementDisconnected(c.err);
    EXPECT_EQ(s.IsLoginRequired(), c.want) << c.name;
  }
  // The reverse order: connecting after a PermissionDenied disconnect clears the login
  // requirement.
  Status s;
  s.MarkManagementDisconnected(StatusError(StatusCode::PermissionDenied, "no"));
  s.MarkManagementConnected();
  EXPECT_FALSE(s.IsLoginRequired()) << "a connected management never requires login";
}

// UpdateLocalPeerState replaces the whole record. CleanLocalPeerStateRoutes empties only Routes,
// while CleanLocalPeerState resets every field to its default.
TEST(LocalPeer, UpdateCleanAndRoutes) {
  Status s;
  LocalPeerState lp;
  lp.IP = "100.64.0.7/16";
  lp.IPv6 = "fd00::7/64";
  lp.PubKey = kA;
  lp.KernelInterface = true;
  lp.FQDN = "me.mesh";
  lp.WgPort = 51820;
  s.UpdateLocalPeerState(lp);
  LocalPeerState got = s.GetLocalPeerState();
  EXPECT_EQ(got.IP, "100.64.0.7/16");
  EXPECT_EQ(got.FQDN, "me.mesh");
  EXPECT_EQ(got.WgPort, 51820);
  EXPECT_TRUE(got.KernelInterface);

  // Routes holds only the prefixes; the second argument does not appear in the set, and removal is
  // keyed by prefix.
  s.AddLocalPeerStateRoute("192.168.1.0/24", "res-local");
  s.AddLocalPeerStateRoute("192.168.2.0/24", "res-local2");
  s.RemoveLocalPeerStateRoute("192.168.2.0/24");
  EXPECT_EQ(s.GetLocalPeerState().Routes, (std::set<std::string>{"192.168.1.0/24"}));
  s.CleanLocalPeerStateRoutes();
  EXPECT_TRUE(s.GetLocalPeerState().Routes.empty());
  EXPECT_EQ(s.GetLocalPeerState().IP, "100.64.0.7/16") << "only the routes are cleaned";

  s.CleanLocalPeerState();
  got = s.GetLocalPeerState();
  EXPECT_EQ(got.IP, "");
  EXPECT_EQ(got.PubKey, "");
  EXPECT_EQ(got.WgPort, 0);
}

// Only a different expiry signals subscribers. Setting the same time twice yields no signal, and
// resetting to a zero Time does count as a change.
TEST(Session, ExpirySignalsOnlyOnChange) {
  Status s;
  // The subscription is taken before the first change so that its queue receives it.
  auto sub = s.SubscribeToStateChanges();
  Time t = Time::FromUnix(1800000000, 0);
  s.SetSessionExpiresAt(t);
  EXPECT_EQ(s.GetSessionExpiresAt(), t);
  EXPECT_TRUE(sub.Queue->TryTake());
  s.SetSessionExpiresAt(t);
  EXPECT_FALSE(sub.Queue->TryTake()) << "the same expiry is no change";
  s.SetSessionExpiresAt(Time());
  EXPECT_TRUE(sub.Queue->TryTake());
  EXPECT_TRUE(s.GetSessionExpiresAt().IsZero());
}

// Fifty alternating peer updates leave exactly one pending signal, so the queue coalesces rather
// than counting. A networks revision bump also signals. Unsubscribing closes the queue.
TEST(StateChanges, SignalsCoalesceAndCloseOnUnsubscribe) {
  Status s;
  ASSERT_FALSE(s.AddPeer(kA, "", "100.64.0.1", ""));
  auto sub = s.SubscribeToStateChanges();
  EXPECT_EQ(sub.ID.size(), 36u);
  for (int i = 0; i < 50; ++i) {
    // i % 2 alternates Connecting and Connected, so every one of the fifty updates is a real
    // change.
    ASSERT_FALSE(s.UpdatePeerState(PeerUpdate(kA, i % 2 ? StatusConnected : StatusConnecting)));
  }
  EXPECT_TRUE(sub.Queue->TryTake());
  EXPECT_FALSE(sub.Queue->TryTake()) << "fifty changes leave one pending signal";

  uint64_t rev = s.GetNetworksRevision();
  // The revision grows by exactly one per bump.
  s.BumpNetworksRevision();
  EXPECT_EQ(s.GetNetworksRevision(), rev + 1);
  EXPECT_TRUE(sub.Queue->TryTake()) << "a revision bump signals";

  s.UnsubscribeFromStateChanges(sub.ID);
  // Repeating the unsubscribe with the same ID must not fail.
  s.UnsubscribeFromStateChanges(sub.ID);  // idempotent
  s.NotifyStateChange();
  // Take on a closed queue returns false at once instead of blocking on the Background context.
  EXPECT_FALSE(sub.Queue->Take(Background())) << "the closed queue wakes its reader";
}

// The snapshot carries the DNS groups, both Rosenpass flags and the lazy flag as given. With no
// ingress manager set, the forwarding rule count is 0. An empty DNS update clears the stored
// groups.
TEST(Health, DNSAndRosenpassAndLazyInSnapshot) {
  Status s;
  NSGroupState g;
  g.ID = "grp1";
  g.Servers = {"198.18.0.53:53"};
  g.Domains = {"corp.example"};
  g.Enabled = true;
  s.UpdateDNSStates({g});
  s.UpdateRosenpass(true, false);
  s.UpdateLazyConnection(true);
  FullStatus fs = s.GetFullStatus();
  ASSERT_EQ(fs.NSGroupStates.size(), 1u);
  EXPECT_EQ(fs.NSGroupStates[0].ID, "grp1");
  EXPECT_EQ(fs.NSGroupStates[0].Servers, std::vector<std::string>{"198.18.0.53:53"});
  EXPECT_TRUE(fs.RosenpassState.Enabled);
  EXPECT_FALSE(fs.RosenpassState.Permissive);
  EXPECT_TRUE(fs.LazyConnectionEnabled);
  EXPECT_EQ(fs.NumOfForwardingRules, 0);
  s.UpdateDNSStates({});
  EXPECT_TRUE(s.GetDNSStates().empty());
}

// A relay manager whose getters each write the recorder's relay states before answering, to prove
// Status asks them without holding its relay lock.
class FakeRelayMgr : public RelayStatusSource {
 public:
  explicit FakeRelayMgr(Status* s) : s_(s) {}
  std::vector<RelayConnState> RelayStates() override {
    Touch();
    return states;
  }
  Error RelayConnectError() override {
    Touch();
    return lastErr;
  }
  std::vector<std::string> ServerURLs() override {
    Touch();
    return urls;
  }
  std::vector<RelayConnState> states;
  Error lastErr;
  std::vector<std::string> urls;
  // Touch writes this list back, so the recorder's stored probes stay the same after every getter
  // call.
  std::vector<ProbeResult> base;  // what the recorder already holds

 private:
  // Takes the recorder's relay lock for writing: would deadlock if the
  // recorder called the manager with that lock held.
  void Touch() { s_->UpdateRelayStates(base); }
  Status* s_;
};

// GetRelayStates lists the stored probe results first and then adds the manager's view. Before the
// manager has any connection, that view is one entry per server URL with a generic error, or the
// manager's last connect error once one is set. After a connection, the view is the manager's own
// states instead.
TEST(Health, RelayStates) {
  Status s;
  ProbeResult stun{"stun:stun.test:3478", Error(), "198.18.0.3:3478", "udp"};
  s.UpdateRelayStates({stun});
  ASSERT_EQ(s.GetRelayStates().size(), 1u);

  auto mgr = std::make_shared<FakeRelayMgr>(&s);
  mgr->base = {stun};
  s.SetRelayMgr(mgr);

  // No relay connection yet: one entry per configured URL with the generic
  // error.
  mgr->urls = {"rels://r1.test:443", "rels://r2.test:443"};
  std::vector<ProbeResult> got;
  // One stored STUN probe plus two configured URLs gives 3 entries.
  ASSERT_TRUE(FinishesInTime([&] { got = s.GetRelayStates(); }));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].URI, "stun:stun.test:3478");
  EXPECT_EQ(got[1].URI, "rels://r1.test:443");
  EXPECT_EQ(got[1].Err.Message(), "relay client not connected");
  EXPECT_EQ(got[2].URI, "rels://r2.test:443");

  // The guard's last error replaces the generic one.
  mgr->lastErr = NewError("dial relay: connection refused");
  // lastErr replaces the generic message on the URL entries.
  got = s.GetRelayStates();
  EXPECT_EQ(got[1].Err, mgr->lastErr);

  // Connected: the manager's own states, not the URL list.
  mgr->states = {RelayConnState{"rels://r1.test:443", "quic", Error()}};
  // With states non-empty the URL list is ignored: 1 stored probe plus 1 connection state gives 2.
  got = s.GetRelayStates();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].URI, "rels://r1.test:443");
  EXPECT_EQ(got[1].Transport, "quic");
  EXPECT_FALSE(got[1].Err);
  // The full snapshot reports the same merged relay list.
  EXPECT_EQ(s.GetFullStatus().Relays.size(), 2u);

  // Clearing the manager leaves only the stored probe.
  s.SetRelayMgr(nullptr);
  EXPECT_EQ(s.GetRelayStates().size(), 1u);
}

// An ingress manager whose ForwardingRules writes to Status, to prove the snapshot asks for the
// rules without holding the main lock.
class FakeIngress : public IngressGwStatus {
 public:
  explicit FakeIngress(Status* s) : s_(s) {}
  std::vector<ForwardRuleInfo> ForwardingRules() override {
    s_->UpdateLazyConnection(true);  // takes the main lock for writing
    return {{"tcp", "8080", "100.64.0.9", "80"}, {"udp", "53", "100.64.0.9", "5353"}};
  }

 private:
  Status* s_;
};

TEST(Health, ForwardingRulesAreAskedWithoutLocks) {
  Status s;
  // With no ingress manager there are no rules to report.
  EXPECT_TRUE(s.ForwardingRules().empty());
  s.SetIngressGwMgr(std::make_shared<FakeIngress>(&s));
  FullStatus fs;
  ASSERT_TRUE(FinishesInTime([&] { fs = s.GetFullStatus(); }));
  // The snapshot stores only the count of the fake's two rules.
  EXPECT_EQ(fs.NumOfForwardingRules, 2);
  EXPECT_EQ(s.ForwardingRules()[0].DestinationPort, "8080");
}

// A WireGuard interface whose FullStats reads and writes Status first. With fail set, it returns a
// wrapped error instead of stats; calls counts every invocation.
class FakeWG : public WGIfaceStatus {
 public:
  explicit FakeWG(Status* s) : s_(s) {}
  Result<WGDeviceStats> FullStats() override {
    // Reads and writes the recorder: a recorder holding its lock across this
    // call would deadlock here.
    (void)s_->GetPeerStates();
    (void)s_->UpdateLatency("nobody", 1ms);
    calls++;
    if (fail) return Errorf("ipc get: %w", NewError("device gone"));
    return stats;
  }
  WGDeviceStats stats;
  bool fail = false;
  int calls = 0;

 private:
  Status* s_;
};

// Without an interface, RefreshWireGuardStats returns no error and PeersStatus returns an error.
// With one, device counters and handshake times are copied by key onto known peers. Device keys
// with no known peer are skipped, and peers the device omits keep their old values. A failed read
// is wrapped with a prefix and leaves all peers unchanged.
TEST(Health, RefreshWireGuardStats) {
  Status s;
  EXPECT_FALSE(s.RefreshWireGuardStats()) << "without an interface it does nothing";
  auto ps = s.PeersStatus();
  ASSERT_FALSE(ps.ok());
  EXPECT_EQ(ps.error().Message(), "wgInterface is nil, cannot retrieve peers status");

  ASSERT_FALSE(s.AddPeer(kA, "", "100.64.0.1", ""));
  ASSERT_FALSE(s.AddPeer(kB, "", "100.64.0.2", ""));
  auto wg = std::make_shared<FakeWG>(&s);
  Time hs = Time::FromUnix(1714570000, 0);
  // Per the assertions below, the first count becomes BytesTx and the second BytesRx;
  // "unknown-key" matches no added peer.
  wg->stats.Peers = {WGPeerStats{kA, {}, {}, 100, 200, hs}, WGPeerStats{"unknown-key", {}, {}, 1, 1, hs}};
  s.SetWgIface(wg);

  Error err;
  ASSERT_TRUE(FinishesInTime([&] { err = s.RefreshWireGuardStats(); }));
  ASSERT_FALSE(err) << err.Message();
  State a = *s.GetPeer(kA);
  EXPECT_EQ(a.BytesTx, 100);
  EXPECT_EQ(a.BytesRx, 200);
  EXPECT_EQ(a.LastWireguardHandshake, hs);
  State b = *s.GetPeer(kB);
  EXPECT_EQ(b.BytesTx, 0) << "a peer the device does not report keeps its counters";
  EXPECT_TRUE(b.LastWireguardHandshake.IsZero());

  auto raw = s.PeersStatus();
  ASSERT_TRUE(raw.ok());
  // PeersStatus returns the device's raw report, so both device entries come back, including the
  // unknown key.
  EXPECT_EQ(raw->Peers.size(), 2u);

  wg->fail = true;
  err = s.RefreshWireGuardStats();
  ASSERT_TRUE(err);
  // The message shows the prefix, the fake's own wrap and the inner error, joined by ": ".
  EXPECT_EQ(err.Message(), "get wireguard stats: ipc get: device gone");
  EXPECT_EQ(s.GetPeer(kA)->BytesTx, 100) << "a failed read changes nothing";

  // Removing the interface returns to the no-op case.
  s.SetWgIface(nullptr);
  EXPECT_FALSE(s.RefreshWireGuardStats());
}

// Builds one snapshot from every source and checks what the control API reads: local peer,
// management state, peers and events. Known peers come first and offline peers after them. An
// offline peer reads as Idle with a zero handshake time.
TEST(Snapshot, FieldsForTheControlAPI) {
  Status s("https://mgmt.test:443");
  LocalPeerState lp;
  lp.IP = "100.64.0.7/16";
  lp.PubKey = kA;
  s.UpdateLocalPeerState(lp);
  ASSERT_FALSE(s.AddPeer(kB, "b.mesh", "100.64.0.2", ""));
  State conn = PeerUpdate(kB, StatusConnected);
  conn.LocalIceCandidateType = "host";
  conn.RemoteIceCandidateType = "prflx";
  // The ICE update records the connection status together with the candidate types.
  ASSERT_FALSE(s.UpdatePeerICEState(conn));
  // Of the two counts, the test checks only the last, which shows up as BytesRx.
  ASSERT_FALSE(s.UpdateWireGuardPeerState(kB, Time::FromUnix(1714570000, 0), 10, 20));
  State off;
  off.PubKey = "offline";
  off.IP = "100.64.0.3";
  // ReplaceOfflinePeers stores peers that were never added with AddPeer, so they show up only in
  // the snapshot's second slot.
  s.ReplaceOfflinePeers({off});
  s.MarkManagementConnected();
  s.PublishEvent(EventSeverity::INFO, EventCategory::SYSTEM, "Network map updated", "", {});

  FullStatus fs = s.GetFullStatus();
  EXPECT_EQ(fs.LocalPeerState.IP, "100.64.0.7/16");
  EXPECT_EQ(fs.LocalPeerState.PubKey, kA);
  EXPECT_EQ(fs.ManagementState.URL, "https://mgmt.test:443");
  EXPECT_TRUE(fs.ManagementState.Connected);
  ASSERT_EQ(fs.Peers.size(), 2u);
  EXPECT_EQ(fs.Peers[0].PubKey, kB);
  EXPECT_EQ(fs.Peers[0].IP, "100.64.0.2");
  EXPECT_EQ(ToString(fs.Peers[0].ConnStatus), "Connected");
  EXPECT_EQ(fs.Peers[0].LocalIceCandidateType, "host");
  EXPECT_EQ(fs.Peers[0].BytesRx, 20);
  EXPECT_EQ(fs.Peers[0].LastWireguardHandshake.RFC3339UTC(), "2024-05-01T13:26:40Z");
  EXPECT_EQ(fs.Peers[1].PubKey, "offline");
  EXPECT_EQ(ToString(fs.Peers[1].ConnStatus), "Idle");
  EXPECT_EQ(fs.Peers[1].LastWireguardHandshake.RFC3339UTC(), "0001-01-01T00:00:00Z");
  ASSERT_EQ(fs.Events.size(), 1u);
  EXPECT_EQ(fs.Events[0].Message, "Network map updated");
}

}  // namespace
}  // namespace sl::peer
