/*
 * Tests the peer records kept by Status: status names, adding, finding and removing peers with
 * their distinct error kinds and messages, the address index, latency and identity updates, and
 * offline peers listed after connected ones. It also checks the merge rules of the
 * connection-state updaters, using a Seeded fixture whose peer has both ICE and relay fields
 * filled. The checks show which fields each updater overwrites, keeps or clears. The last test
 * confirms that snapshots handed out do not share route sets with the recorder.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "client/status/status.hpp"
#include "helpers.hpp"

using namespace std::chrono_literals;

namespace sl::peer {
namespace {

using testing::LogCapture;
using testing::PeerUpdate;

const std::string kA = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kB = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB=";
const std::string kC = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC=";

TEST(ConnStatusText, NamesAndInvalid) {
  EXPECT_EQ(ToString(StatusIdle), "Idle");
  EXPECT_EQ(ToString(StatusConnecting), "Connecting");
  EXPECT_EQ(ToString(StatusConnected), "Connected");
  LogCapture logs;
  // 7 is outside the listed statuses, so ToString falls back to a fixed text and logs an error.
  // The %v formatter gives the same text.
  EXPECT_EQ(ToString(static_cast<ConnStatus>(7)), "INVALID_PEER_CONNECTION_STATUS");
  EXPECT_EQ(Sprintf("%v", static_cast<ConnStatus>(7)), "INVALID_PEER_CONNECTION_STATUS");
  EXPECT_TRUE(logs.Contains("level=error msg=\"unknown status: 7\""));
}

TEST(Peers, AddGetRemove) {
  Status s("https://mgmt.test:443");
  ASSERT_FALSE(s.AddPeer(kA, "a.mesh", "100.64.0.1", "fd00::1"));
  // A duplicate key fails and does not overwrite: the FQDN read back below is still the first one.
  Error dup = s.AddPeer(kA, "other", "100.64.0.9", "");
  EXPECT_TRUE(Is(dup, ErrPeerAlreadyExists));
  // Error messages are compared verbatim, so changing their wording breaks these tests.
  EXPECT_EQ(dup.Message(), "peer already exist");

  auto st = s.GetPeer(kA);
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->PubKey, kA);
  EXPECT_EQ(st->FQDN, "a.mesh");
  EXPECT_EQ(st->IP, "100.64.0.1");
  EXPECT_EQ(st->IPv6, "fd00::1");
  EXPECT_EQ(st->ConnStatus, StatusIdle);
  EXPECT_TRUE(st->LastWireguardHandshake.IsZero());

  auto missing = s.GetPeer(kB);
  ASSERT_FALSE(missing.ok());
  // A missing peer gives three different error kinds depending on the call: ErrPeerNotFound for
  // GetPeer, ErrNoPeerToRemove for RemovePeer and ErrPeerDoesNotExist for the updaters.
  EXPECT_TRUE(Is(missing.error(), ErrPeerNotFound));
  EXPECT_EQ(missing.error().Message(), "peer not found");

  Error rm = s.RemovePeer(kB);
  EXPECT_TRUE(Is(rm, ErrNoPeerToRemove));
  EXPECT_EQ(rm.Message(), "no peer with to remove");

  ASSERT_FALSE(s.RemovePeer(kA));
  EXPECT_FALSE(s.GetPeer(kA).ok());
  // Removal drops both the IPv4 and the IPv6 index entries.
  EXPECT_FALSE(s.PeerStateByIP("100.64.0.1"));
  EXPECT_FALSE(s.PeerStateByIP("fd00::1"));
}

TEST(Peers, UnknownPeerOperationsFail) {
  Status s;
  State up = PeerUpdate(kA, StatusConnected);
  // Each updater is paired with its name so a failure says which one did not report
  // ErrPeerDoesNotExist.
  const std::vector<std::pair<std::string, std::function<Error()>>> ops = {
      {"UpdatePeerState", [&] { return s.UpdatePeerState(up); }},
      {"UpdatePeerICEState", [&] { return s.UpdatePeerICEState(up); }},
      {"UpdatePeerICEStateToDisconnected", [&] { return s.UpdatePeerICEStateToDisconnected(up); }},
      {"UpdatePeerRelayedState", [&] { return s.UpdatePeerRelayedState(up); }},
      {"UpdatePeerRelayedStateToDisconnected", [&] { return s.UpdatePeerRelayedStateToDisconnected(up); }},
      {"UpdateWireGuardPeerState", [&] { return s.UpdateWireGuardPeerState(kA, Time::Now(), 1, 2); }},
      {"UpdateLatency", [&] { return s.UpdateLatency(kA, 5ms); }},
      {"UpdatePeerFQDN", [&] { return s.UpdatePeerFQDN(kA, "x"); }},
      {"UpdatePeerSSHHostKey", [&] { return s.UpdatePeerSSHHostKey(kA, {1, 2}); }},
      {"AddPeerStateRoute", [&] { return s.AddPeerStateRoute(kA, "10.0.0.0/8", "r"); }},
      {"RemovePeerStateRoute", [&] { return s.RemovePeerStateRoute(kA, "10.0.0.0/8"); }},
  };
  for (const auto& [name, op] : ops) {
    Error err = op();
    EXPECT_TRUE(Is(err, ErrPeerDoesNotExist)) << name << ": " << err.Message();
    EXPECT_EQ(err.Message(), "peer doesn't exist") << name;
  }
}

TEST(Peers, ZeroLatencyIsIgnoredEvenForUnknownPeer) {
  Status s;
  // Zero and negative latencies return no error even though kA does not exist yet.
  EXPECT_FALSE(s.UpdateLatency(kA, 0ms));
  EXPECT_FALSE(s.UpdateLatency(kA, -5ms));
  ASSERT_FALSE(s.AddPeer(kA, "", "100.64.0.1", ""));
  ASSERT_FALSE(s.UpdateLatency(kA, 12ms));
  EXPECT_FALSE(s.UpdateLatency(kA, 0ms));
  // The sequence 12ms then 0ms leaves 12ms stored.
  EXPECT_EQ(s.GetPeer(kA)->Latency, 12ms) << "a zero latency must not overwrite a measured one";
}

TEST(Peers, RemovingPeerKeepsAddressReassignedToAnother) {
  Status s;
  ASSERT_FALSE(s.AddPeer(kA, "a", "100.64.0.1", "fd00::1"));
  // The address moves to B before A is removed (a network map reassigns it).
  ASSERT_FALSE(s.AddPeer(kB, "b", "100.64.0.1", ""));
  // Removing A must not delete the entry that now points to B.
  ASSERT_FALSE(s.RemovePeer(kA));
  auto byIP = s.PeerStateByIP("100.64.0.1");
  ASSERT_TRUE(byIP);
  EXPECT_EQ(byIP->PubKey, kB);
  EXPECT_FALSE(s.PeerStateByIP("fd00::1")) << "A's own IPv6 entry goes with it";
}

TEST(Peers, LookupsByAddress) {
  Status s;
  ASSERT_FALSE(s.AddPeer(kA, "a.mesh", "100.64.0.1", "fd00::1"));
  ASSERT_FALSE(s.AddPeer(kB, "b.mesh", "", ""));
  EXPECT_EQ(s.PeerStateByIP("fd00::1")->PubKey, kA);
  // kB has no addresses, yet the lookup of "" still finds nothing.
  EXPECT_FALSE(s.PeerStateByIP("")) << "an empty address is never found, even with a peer lacking one";
  // PeerByIP returns the FQDN, not the key.
  EXPECT_EQ(s.PeerByIP("100.64.0.1"), std::optional<std::string>("a.mesh"));
  EXPECT_FALSE(s.PeerByIP("100.64.0.2"));
  EXPECT_FALSE(s.PeerByIP("fd00::1")) << "PeerByIP matches the IPv4 address only";
}

TEST(Peers, FqdnAndSSHKeyUpdates) {
  Status s;
  ASSERT_FALSE(s.AddPeer(kA, "old", "100.64.0.1", ""));
  ASSERT_FALSE(s.UpdatePeerFQDN(kA, "new.mesh"));
  ASSERT_FALSE(s.UpdatePeerSSHHostKey(kA, {0xde, 0xad}));
  auto st = s.GetPeer(kA);
  EXPECT_EQ(st->FQDN, "new.mesh");
  EXPECT_EQ(st->SSHHostKey, (std::vector<uint8_t>{0xde, 0xad}));
}

TEST(Peers, OfflinePeersFollowConnectedOnes) {
  Status s;
  // The FQDNs are the one-letter prefixes of the keys.
  for (const auto& k : {kA, kB, kC}) ASSERT_FALSE(s.AddPeer(k, k.substr(0, 1), "", ""));
  State off1, off2;
  off1.PubKey = "off1";
  off1.FQDN = "off1.mesh";
  off2.PubKey = "off2";
  s.ReplaceOfflinePeers({off1, off2});

  // Connected peers come back in no fixed order, so they are compared as a set. Offline peers
  // follow in the order given to ReplaceOfflinePeers.
  auto check = [&](const std::vector<State>& peers) {
    ASSERT_EQ(peers.size(), 5u);
    std::set<std::string> firstThree;
    for (size_t i = 0; i < 3; ++i) firstThree.insert(peers[i].PubKey);
    EXPECT_EQ(firstThree, (std::set<std::string>{kA, kB, kC}));
    EXPECT_EQ(peers[3].PubKey, "off1");
    EXPECT_EQ(peers[3].FQDN, "off1.mesh");
    EXPECT_EQ(peers[4].PubKey, "off2");
  };
  check(s.GetPeerStates());
  // GetFullStatus lists peers the same way as GetPeerStates.
  check(s.GetFullStatus().Peers);

  // Replacing keeps a copy: later changes to the caller's list do not leak in.
  std::vector<State> list = {off1};
  s.ReplaceOfflinePeers(list);
  list[0].FQDN = "changed";
  EXPECT_EQ(s.GetPeerStates().back().FQDN, "off1.mesh");
  // An empty list removes every offline peer, leaving the three added ones.
  s.ReplaceOfflinePeers({});
  EXPECT_EQ(s.GetPeerStates().size(), 3u);
}

// ---- merge rules of the five updaters

// A peer with every field of both paths set, to see what each updater keeps.
State FullyConnected(const std::string& key) {
  State st = PeerUpdate(key, StatusConnected);
  // Relayed is false while a relay address is set, so the tests can tell which updater wrote which
  // field.
  st.Relayed = false;
  st.LocalIceCandidateType = "host";
  st.RemoteIceCandidateType = "srflx";
  st.LocalIceCandidateEndpoint = "198.18.0.1:51820";
  st.RemoteIceCandidateEndpoint = "198.18.0.2:40000";
  st.RelayServerAddress = "rels://relay.test:443";
  st.RosenpassEnabled = true;
  return st;
}

struct Seeded {
  Status s;
  Seeded() {
    EXPECT_FALSE(s.AddPeer(kA, "a", "100.64.0.1", ""));
    // Seed through the two paths so both sets of fields are populated.
    State ice = FullyConnected(kA);
    EXPECT_FALSE(s.UpdatePeerICEState(ice));
    State rel = FullyConnected(kA);
    EXPECT_FALSE(s.UpdatePeerRelayedState(rel));
  }
  // Dereferenced without checking, since the constructor added kA.
  State Get() { return *s.GetPeer(kA); }
};

TEST(MergeRules, SameStatusChangesNothing) {
  Seeded f;
  State before = f.Get();
  State same = PeerUpdate(kA, StatusConnected);
  same.Relayed = true;
  same.RelayServerAddress = "other";
  same.LocalIceCandidateType = "relay";
  same.RosenpassEnabled = false;
  same.ConnStatusUpdate = before.ConnStatusUpdate.Add(1h);
  // UpdatePeerState with an unchanged status returns without writing anything, not even a
  // timestamp one hour later.
  ASSERT_FALSE(f.s.UpdatePeerState(same));
  State after = f.Get();
  EXPECT_FALSE(after.Relayed) << "not even Relayed changes";
  EXPECT_EQ(after.RelayServerAddress, before.RelayServerAddress);
  EXPECT_EQ(after.LocalIceCandidateType, "host");
  EXPECT_TRUE(after.RosenpassEnabled);
  EXPECT_EQ(after.ConnStatusUpdate, before.ConnStatusUpdate);
}

TEST(MergeRules, NewStatusCopiesConnectionFields) {
  Seeded f;
  State idle = PeerUpdate(kA, StatusIdle);
  ASSERT_FALSE(f.s.UpdatePeerState(idle));
  State after = f.Get();
  EXPECT_EQ(after.ConnStatus, StatusIdle);
  // A new status is taken together with its timestamp and every connection field, so the update's
  // empty fields clear the stored ones.
  EXPECT_EQ(after.ConnStatusUpdate, idle.ConnStatusUpdate);
  EXPECT_EQ(after.LocalIceCandidateType, "");
  EXPECT_EQ(after.RemoteIceCandidateEndpoint, "");
  EXPECT_EQ(after.RelayServerAddress, "");
  EXPECT_FALSE(after.RosenpassEnabled);
  EXPECT_EQ(after.FQDN, "a") << "identity fields are never taken from an update";
  EXPECT_EQ(after.IP, "100.64.0.1");
}

TEST(MergeRules, IceAndRelayUpdatesKeepEachOthersFields) {
  struct Case {
    const char* name;
    std::function<Error(Status&, const State&)> op;
    bool keepsIce;       // the four ICE fields survive
    bool keepsRelayAddr;  // RelayServerAddress survives
    bool copiesRosenpass;
  };
  const std::vector<Case> cases = {
      {"ICE", [](Status& s, const State& r) { return s.UpdatePeerICEState(r); }, false, true, true},
      {"ICE disconnected", [](Status& s, const State& r) { return s.UpdatePeerICEStateToDisconnected(r); }, false,
       true, false},
      {"relayed", [](Status& s, const State& r) { return s.UpdatePeerRelayedState(r); }, true, false, true},
      {"relayed disconnected", [](Status& s, const State& r) { return s.UpdatePeerRelayedStateToDisconnected(r); },
       true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seeded f;
    // The update differs from the seed in every connection field, so each one shows whether it was
    // copied or kept.
    State r = PeerUpdate(kA, StatusConnecting);
    r.Relayed = true;
    r.LocalIceCandidateType = "relay";
    r.RemoteIceCandidateType = "";
    r.LocalIceCandidateEndpoint = "198.18.0.9:1";
    r.RemoteIceCandidateEndpoint = "";
    r.RelayServerAddress = "rels://new.test:443";
    r.RosenpassEnabled = false;
    r.ConnStatusUpdate = Time::Now().Add(1h);
    ASSERT_FALSE(c.op(f.s, r));
    State got = f.Get();
    EXPECT_EQ(got.ConnStatus, StatusConnecting);
    EXPECT_TRUE(got.Relayed);
    // Status, Relayed and timestamp are taken by all four updaters.
    EXPECT_EQ(got.ConnStatusUpdate, r.ConnStatusUpdate);
    if (c.keepsIce) {
      EXPECT_EQ(got.LocalIceCandidateType, "host");
      EXPECT_EQ(got.RemoteIceCandidateType, "srflx");
      EXPECT_EQ(got.LocalIceCandidateEndpoint, "198.18.0.1:51820");
      EXPECT_EQ(got.RemoteIceCandidateEndpoint, "198.18.0.2:40000");
    } else {
      // Copied, so an empty received field clears the stored one.
      EXPECT_EQ(got.LocalIceCandidateType, "relay");
      EXPECT_EQ(got.RemoteIceCandidateType, "");
      EXPECT_EQ(got.LocalIceCandidateEndpoint, "198.18.0.9:1");
      EXPECT_EQ(got.RemoteIceCandidateEndpoint, "");
    }
    if (c.keepsRelayAddr) {
      EXPECT_EQ(got.RelayServerAddress, "rels://relay.test:443");
    } else if (std::string(c.name) == "relayed") {
      EXPECT_EQ(got.RelayServerAddress, "rels://new.test:443");
    } else {
      EXPECT_EQ(got.RelayServerAddress, "") << "relay disconnect clears the server";
    }
    // The update carries false and the seed true. For example, ICE copies Rosenpass and ends
    // false, while ICE disconnected keeps the seeded true.
    EXPECT_EQ(got.RosenpassEnabled, c.copiesRosenpass ? false : true);
  }
}

TEST(MergeRules, WireGuardCountersAndHandshake) {
  Status s;
  ASSERT_FALSE(s.AddPeer(kA, "", "100.64.0.1", ""));
  Time hs = Time::FromUnix(1714570000, 0);
  // The counters are stored as given, not added to earlier values.
  ASSERT_FALSE(s.UpdateWireGuardPeerState(kA, hs, 1234, 5678));
  auto st = s.GetPeer(kA);
  EXPECT_EQ(st->LastWireguardHandshake, hs);
  EXPECT_EQ(st->BytesTx, 1234);
  EXPECT_EQ(st->BytesRx, 5678);
  ASSERT_FALSE(s.UpdateWireGuardPeerState(kA, Time(), 0, 0));
  // A zero time is stored like any other, clearing the recorded handshake.
  EXPECT_TRUE(s.GetPeer(kA)->LastWireguardHandshake.IsZero());
}

// ---- copies are independent

TEST(Copies, SnapshotsDoNotShareRouteSets) {
  Status s;
  ASSERT_FALSE(s.AddPeer(kA, "", "100.64.0.1", ""));
  ASSERT_FALSE(s.AddPeerStateRoute(kA, "10.1.0.0/16", "res1"));
  State copy = *s.GetPeer(kA);
  // Changing the returned copy must not reach the recorder, and the recorder's later route add
  // must not reach the copy.
  copy.Routes.insert("mutated");
  ASSERT_FALSE(s.AddPeerStateRoute(kA, "10.2.0.0/16", "res2"));
  EXPECT_EQ(s.GetPeer(kA)->Routes, (std::set<std::string>{"10.1.0.0/16", "10.2.0.0/16"}));
  EXPECT_EQ(copy.Routes, (std::set<std::string>{"10.1.0.0/16", "mutated"}));

  s.AddLocalPeerStateRoute("192.168.50.0/24", "local1");
  LocalPeerState lp = s.GetLocalPeerState();
  lp.Routes.clear();
  // The local peer state is returned as a copy too: clearing its routes leaves the stored set
  // intact.
  EXPECT_EQ(s.GetLocalPeerState().Routes, (std::set<std::string>{"192.168.50.0/24"}));
}

}  // namespace
}  // namespace sl::peer
