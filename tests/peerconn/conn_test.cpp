// Peer connection behaviour beyond the priority table: creation, key order,
// the responder's delayed endpoint, forced relaying, handshake timeouts, the
// first packet, relay close listeners and the idle notice.
#include <gtest/gtest.h>

#include <cstdlib>

#include "client/internal/peer/engine_conn.hpp"
#include "fakes.hpp"
#include "signal/client/message.hpp"

namespace sl::peer::testing {
namespace {

using namespace std::chrono_literals;

// The smallest non-relayed ICE result: only the remote connection is set.
ICEConnInfo Direct() {
  ICEConnInfo i;
  i.RemoteConn = std::make_shared<FakeDatagramConn>("203.0.113.7:51820");
  return i;
}

// The last relay proxy made, found by the "relay:" prefix of its connection's remote address; null
// if there is none.
std::shared_ptr<FakeProxy> RelayProxy(Rig& rig) {
  std::shared_ptr<FakeProxy> found;
  for (auto& p : rig.wg->Proxies()) {
    auto c = p->Conn();
    if (c && c->RemoteAddr().rfind("relay:", 0) == 0) found = p;
  }
  return found;
}

// NewConn rejects a config with no allowed IPs and returns this exact message.
TEST(Conn, EmptyAllowedIPsAreRefused) {
  Rig rig;
  ConnConfig c = rig.Config();
  c.WgConfig.AllowedIps.clear();
  auto r = Conn::NewConn(c, rig.Services());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "allowed IPs is empty");
}

// Each Conn made from the same config gets its own ConnID.
TEST(Conn, AccessorsAndRepeatedOpen) {
  Rig rig;
  auto conn = *rig.Make();
  EXPECT_EQ(conn->GetKey(), rig.remoteKey);
  EXPECT_EQ(conn->AgentVersionString(), "0.40.0");
  EXPECT_EQ(conn->AllowedIP().String(), "100.64.0.9");
  auto other = *rig.Make();
  EXPECT_NE(conn->ConnID(), other->ConnID());

  conn->Close(true);  // not opened: nothing happens, nothing is sent
  EXPECT_EQ(rig.signal->CountType(signal::Body::GO_IDLE), 0u);

  ASSERT_FALSE(conn->Open(rig.ctx));
  EXPECT_EQ(rig.status->GetPeer(rig.remoteKey)->ConnStatus, StatusConnecting);
  ASSERT_FALSE(conn->Open(rig.ctx));
  EXPECT_EQ(rig.ice->made, 1);  // the second open did nothing

  // Once open, remote candidates are passed on to the current ICE agent.
  conn->OnRemoteCandidate("candidate:1 1 udp 2130706431 198.18.0.7 51820 typ host");
  EXPECT_EQ(rig.ice->Last()->Candidates().size(), 1u);

  // Closing an opened connection sends exactly one GO_IDLE and sets the peer to Idle.
  conn->Close(true);
  EXPECT_EQ(rig.signal->CountType(signal::Body::GO_IDLE), 1u);
  EXPECT_EQ(rig.status->GetPeer(rig.remoteKey)->ConnStatus, StatusIdle);

  // It can be opened again after a close.
  ASSERT_FALSE(conn->Open(rig.ctx));
  // A reopen creates a fresh ICE agent.
  EXPECT_EQ(rig.ice->made, 2);
  conn->Close(false);
}

// "Local key sorts after remote key" compares the Base64 texts. The keys
// here sort one way as raw bytes and the other way as text.
TEST(Conn, RolesFollowTheTextOrderOfTheKeys) {
  // Each case gives the key order together with the relay server, hint and endpoint timing that
  // should follow from it.
  struct Case {
    bool localTextAfter;
    const char* server;        // where both sides meet
    bool hint;                 // the remote's relay IP goes along
    bool endpointAtOnce;       // initiator
  };
  // When local text sorts after remote, both sides meet on the home relay, no hint is sent and the
  // endpoint is set at once. When it sorts first, they meet on the remote's relay, its IP goes
  // along as the hint, and the endpoint update is delayed.
  for (const Case c : {Case{true, "rels://home.relay.test:443", false, true},
                       Case{false, "rels://remote.relay.test:443", true, false}}) {
    SCOPED_TRACE(c.localTextAfter ? "local text sorts after" : "local text sorts first");
    // Without instant sleep, the delays wait on rig.clock and are released only by Advance.
    Rig rig(c.localTextAfter, /*instantSleep=*/false);
    // Raw bytes say the opposite of the text.
    ASSERT_EQ(WgKey::Parse(rig.localKey)->Bytes() > WgKey::Parse(rig.remoteKey)->Bytes(), !c.localTextAfter);
    auto conn = *rig.Make();
    ASSERT_FALSE(conn->Open(rig.ctx));
    conn->OnRemoteOffer(rig.RemoteOffer());
    // The relay is opened asynchronously after the offer.
    ASSERT_TRUE(WaitUntil([&] { return rig.relay->Opens().size() == 1; }));
    auto open = rig.relay->Opens()[0];
    EXPECT_EQ(open.server, c.server);
    EXPECT_EQ(open.peer, rig.remoteKey);
    EXPECT_EQ(open.hint.has_value(), c.hint);

    // The relay path configures WireGuard, then settles for 100 ms.
    ASSERT_TRUE(WaitUntil([&] { return !rig.wg->Ops().empty() && RelayProxy(rig); }));
    auto proxy = RelayProxy(rig);
    const std::string ep = proxy->EndpointAddr().String();
    if (c.endpointAtOnce) {
      EXPECT_EQ(rig.wg->Ops(), std::vector<std::string>{"update " + ep});
    } else {
      // The responder lets WireGuard learn the endpoint first...
      EXPECT_EQ(rig.wg->Ops(), std::vector<std::string>{"update none"});
    }
    // Pending: the guard's ticker, the watcher's deadline, the settle delay
    // and, on the responder, the delayed endpoint update.
    ASSERT_TRUE(WaitUntil([&] { return rig.clock->Pending() == (c.endpointAtOnce ? 3u : 4u); }))
        << "pending: " << rig.clock->Pending() << " ops: " << rig.wg->Ops().size();
    // Releases the 100 ms settle delay; only after that does the relay report Connected.
    rig.clock->Advance(100ms);
    ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
    if (!c.endpointAtOnce) {
      // ...and sets it itself 5 s after configuring.
      rig.clock->Advance(4800ms);
      EXPECT_EQ(rig.wg->Ops().size(), 1u);
      rig.clock->Advance(100ms);
      ASSERT_TRUE(WaitUntil([&] { return rig.wg->Ops().size() == 2; }));
      EXPECT_EQ(rig.wg->Ops()[1], "update " + ep);
    }
    // The proxy starts before the configuration on the initiator, after it
    // on the responder; either way it ends up working.
    EXPECT_EQ(proxy->Ops(), "Add Work");
    EXPECT_EQ(rig.wg->Peer(rig.remoteKey).endpoint, proxy->EndpointAddr());
    conn->Close(false);
  }
}

TEST(Conn, ForcedRelayHasNoICEAndTheGuardWatchesTheRelayAlone) {
  // The variable is only needed while Open runs. Unsetting it right after keeps later tests
  // unaffected, and made == 0 shows no ICE agent was built.
  setenv("SL_FORCE_RELAY", "TRUE", 1);
  Rig rig;
  auto conn = *rig.Make();
  ASSERT_FALSE(conn->Open(rig.ctx));
  unsetenv("SL_FORCE_RELAY");
  EXPECT_EQ(rig.ice->made, 0);

  // The guard's first tick offers, without ICE credentials.
  ASSERT_TRUE(WaitUntil([&] { return rig.signal->CountType(signal::Body::OFFER) == 1; }));
  // The first message sent is the offer, decoded here to check that it carries no ICE data.
  auto offer = OfferAnswerFromMessage(rig.signal->Sent().at(0));
  ASSERT_TRUE(offer.ok());
  EXPECT_TRUE(offer->IceCredentials.UFrag.empty());
  EXPECT_FALSE(offer->SessionID.has_value());

  conn->OnRemoteOffer(rig.RemoteOffer(/*withICE=*/false));
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
  EXPECT_EQ(conn->CurrentPriority(), ConnPriority::Relay);
  // With the relay up the guard is satisfied: its next tick (3 s +-10 %)
  // sends nothing. Pending: the guard's ticker and the watcher's deadline.
  ASSERT_TRUE(WaitUntil([&] { return rig.clock->Pending() == 2; }));
  const size_t offers = rig.signal->CountType(signal::Body::OFFER);
  // 3300 ms covers the longest tick, 3 s plus 10 %. Pending going back to 2 shows the ticker
  // re-armed.
  rig.clock->Advance(3300ms);
  ASSERT_TRUE(WaitUntil([&] { return rig.clock->Pending() == 2; }));
  EXPECT_EQ(rig.signal->CountType(signal::Body::OFFER), offers);
  // Losing the relay makes the guard offer again.
  RelayProxy(rig)->FireDisconnect();
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Disconnected; }));
  // The guard resets to the 800 ms (+-10 %) back-off.
  ASSERT_TRUE(WaitUntil([&] { return rig.clock->Pending() == 1 && rig.clock->NextIn() <= 880ms; }));
  // 900 ms passes even the longest back-off, so the new offer must have been sent.
  rig.clock->Advance(900ms);
  ASSERT_TRUE(WaitUntil([&] { return rig.signal->CountType(signal::Body::OFFER) == offers + 1; }));
  conn->Close(false);
}

TEST(Conn, HandshakeTimeoutClosesTheActiveTransport) {
  // Relay active: the watcher's 30 s deadline passes without a handshake.
  Rig rig;
  auto conn = *rig.Make();
  ASSERT_FALSE(conn->Open(rig.ctx));
  // The arguments mean no ICE data but with relay data, matching the withICE and withRelay flags
  // used elsewhere.
  conn->OnRemoteOffer(rig.RemoteOffer(false, true));
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
  auto relayed = rig.relay->Conns().at(0);
  // The two pending timers are the guard's ticker and the watcher's 30 s deadline; advancing
  // before both exist could miss the deadline.
  ASSERT_TRUE(WaitUntil([&] { return rig.clock->Pending() == 2; }));
  rig.clock->Advance(30s);
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Disconnected; }));
  EXPECT_EQ(conn->CurrentPriority(), ConnPriority::None);
  // On timeout the relayed connection is closed, the WireGuard endpoint cleared and the close
  // listener removed.
  EXPECT_TRUE(relayed->closed.load());
  EXPECT_FALSE(rig.wg->Peer(rig.remoteKey).endpoint.has_value());
  EXPECT_EQ(rig.relay->ListenerCount(), 0u);
  conn->Close(false);
}

TEST(Conn, HandshakeTimeoutOnICEClosesTheAgentWhichReportsTheLoss) {
  Rig rig;
  auto conn = *rig.Make();
  ASSERT_FALSE(conn->Open(rig.ctx));
  auto ice = rig.ice->Last();
  // The agent reports the lost path while it is being closed.
  ice->onClose = [ice] { ice->params.conn.OnStateDisconnected(false); };
  ice->params.conn.OnConnectionReady(ConnPriority::ICEP2P, Direct());
  ASSERT_TRUE(WaitUntil([&] { return rig.clock->Pending() == 2; }));
  rig.clock->Advance(30s);
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusICE() == WorkerStatus::Disconnected; }));
  // The agent is closed once, even though its loss report arrives from inside that close.
  EXPECT_EQ(ice->Closes(), 1);
  EXPECT_EQ(conn->CurrentPriority(), ConnPriority::None);
  conn->Close(false);
}

// Escalation shows up as the OnDisconnected hook. It requires a Rosenpass key and a preshared key,
// as the next test shows.
TEST(Conn, ThreeConsecutiveTimeoutsEscalateOnceAndSuccessResetsTheCount) {
  Rig rig;
  rig.rosenpassPubKey = "local-rosenpass-key";
  rig.psk = WgKey::GeneratePrivate();
  auto conn = *rig.Make();
  std::atomic<int> hook{0};
  conn->SetOnDisconnected([&](const std::string& key) {
    EXPECT_EQ(key, rig.remoteKey);
    ++hook;
  });
  ASSERT_FALSE(conn->Open(rig.ctx));

  // Brings the relay up and waits for the ticker and the handshake deadline to be armed.
  auto relayUp = [&] {
    conn->OnRemoteOffer(rig.RemoteOffer(false, true));
    ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
    ASSERT_TRUE(WaitUntil([&] { return rig.clock->Pending() == 2; }));
  };
  // Advances past the deadline and waits for the relay to drop.
  auto timeout = [&](Duration after) {
    rig.clock->Advance(after);
    ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Disconnected; }));
  };

  // Two timeouts, then a good handshake resets the count.
  for (int i = 0; i < 2; ++i) {
    relayUp();
    timeout(30s);
  }
  EXPECT_EQ(hook.load(), 0);
  relayUp();
  // A handshake recorded at the current wall time lets the next check pass.
  rig.wg->SetHandshake(rig.remoteKey, rig.clock->WallNow());
  rig.clock->Advance(30s);
  // The check succeeded: the next deadline is 210 s after the handshake.
  ASSERT_TRUE(WaitUntil([&] { return rig.clock->Pending() == 2 && conn->StatusRelay() == WorkerStatus::Connected; }));
  // The handshake was at T and the check ran at T+30 s, so the new deadline is T+210 s. Another
  // 180 s reaches it with no fresh handshake.
  timeout(180s);  // no renewal: timeout 1 of a new run
  EXPECT_EQ(hook.load(), 0);
  relayUp();
  timeout(30s);
  EXPECT_EQ(hook.load(), 0);
  relayUp();
  timeout(30s);
  // The third consecutive timeout calls the hook once.
  ASSERT_TRUE(WaitUntil([&] { return hook.load() == 1; }));
  // The count restarted: two more timeouts do not escalate again.
  for (int i = 0; i < 2; ++i) {
    relayUp();
    timeout(30s);
  }
  EXPECT_EQ(hook.load(), 1);
  conn->Close(false);
}

// Same timeout sequence without a Rosenpass key or preshared key: the hook must never fire.
TEST(Conn, TimeoutsWithoutPostQuantumKeysNeverEscalate) {
  Rig rig;
  auto conn = *rig.Make();
  std::atomic<int> hook{0};
  conn->SetOnDisconnected([&](const std::string&) { ++hook; });
  ASSERT_FALSE(conn->Open(rig.ctx));
  for (int i = 0; i < 3; ++i) {
    conn->OnRemoteOffer(rig.RemoteOffer(false, true));
    ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
    ASSERT_TRUE(WaitUntil([&] { return rig.clock->Pending() == 2; }));
    rig.clock->Advance(30s);
    ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Disconnected; }));
  }
  EXPECT_EQ(hook.load(), 0);
  conn->Close(false);
  EXPECT_EQ(hook.load(), 0);  // nothing was connected at close
}

TEST(Conn, FirstPacketGoesThroughTheFirstPath) {
  const std::vector<uint8_t> pkt = {0x45, 0, 0, 20, 1, 2, 3};
  {
    SCOPED_TRACE("direct");
    Rig rig;
    auto conn = *rig.Make();
    // The packet is held until the first path is ready, then written straight to the direct
    // connection.
    ASSERT_FALSE(conn->OpenWithFirstPacket(rig.ctx, pkt));
    ICEConnInfo info = Direct();
    auto direct = std::static_pointer_cast<FakeDatagramConn>(info.RemoteConn);
    rig.ice->Last()->params.conn.OnConnectionReady(ConnPriority::ICEP2P, info);
    EXPECT_EQ(direct->Written(), std::vector<std::vector<uint8_t>>{pkt});
    // Sent once only.
    rig.ice->Last()->params.conn.OnConnectionReady(ConnPriority::ICEP2P, info);
    EXPECT_EQ(direct->Written().size(), 1u);
    conn->Close(false);
  }
  {
    SCOPED_TRACE("relay");
    Rig rig;
    auto conn = *rig.Make();
    ASSERT_FALSE(conn->OpenWithFirstPacket(rig.ctx, pkt));
    conn->OnRemoteOffer(rig.RemoteOffer());
    ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
    // On the relay path the packet is injected into the relay proxy rather than written to the
    // network.
    EXPECT_EQ(RelayProxy(rig)->Injected(), std::vector<std::vector<uint8_t>>{pkt});
    conn->Close(false);
  }
}

// WireGuard learns of the peer only when a path configures it, and the remote
// side may be quicker: its first handshake has then already arrived, either
// on the shared socket (where WireGuard ignored it) or in the ICE path's
// proxy. Both are handed over right after the configuration, never before.
TEST(Conn, TheRemotesEarlyHandshakeIsHandedOverOnceWireGuardKnowsThePeer) {
  // want is the ordered timeline of WireGuard updates, redeliveries and ICE proxy ops expected for
  // each case.
  struct Case {
    const char* name;
    bool initiator;
    bool relayedOnLocal;
    std::vector<std::string> want;
  };
  // proxy is the endpoint the fake gives the first ICE proxy.
  const std::string direct = "203.0.113.7:51820", proxy = "127.0.0.1:30000";
  for (const Case& c : {
           Case{"direct, initiator", true, false, {"update " + direct, "redeliver " + direct}},
           Case{"direct, responder", false, false, {"update none", "redeliver " + direct}},
           Case{"TURN on this side, initiator", true, true, {"proxy0 Add", "update " + proxy, "proxy0 Work"}},
           Case{"TURN on this side, responder", false, true, {"proxy0 Add", "update none", "proxy0 Work"}},
       }) {
    SCOPED_TRACE(c.name);
    Rig rig(c.initiator);
    // Without a relay, only the ICE path appears in the timeline.
    rig.relay->hasRelay = false;  // ICE alone
    auto conn = *rig.Make();
    ASSERT_FALSE(conn->Open(rig.ctx));
    ICEConnInfo info = Direct();
    info.RelayedOnLocal = c.relayedOnLocal;
    info.Relayed = c.relayedOnLocal;
    rig.ice->Last()->params.conn.OnConnectionReady(
        c.relayedOnLocal ? ConnPriority::ICETurn : ConnPriority::ICEP2P, info);
    EXPECT_EQ(conn->StatusICE(), WorkerStatus::Connected);
    auto timeline = rig.wg->Timeline();
    // The responder's delayed endpoint update, instant with this rig's clock,
    // may come at any point after its first configuration.
    if (!c.initiator) std::erase(timeline, "update " + (c.relayedOnLocal ? proxy : direct));
    // The config update always comes before the redelivery, or before the proxy's Work. The
    // responder's first update leaves the endpoint unset.
    EXPECT_EQ(timeline, c.want);
    conn->Close(false);
  }
}

TEST(Conn, RelayCloseListenersGoWithTheirConnection) {
  Rig rig;
  auto conn = *rig.Make();
  ASSERT_FALSE(conn->Open(rig.ctx));
  conn->OnRemoteOffer(rig.RemoteOffer());
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
  // Exactly one close listener is registered for the relay connection.
  EXPECT_EQ(rig.relay->ListenerCount(), 1u);

  // The relay server is lost: the listener runs once and the path is gone.
  rig.relay->FireServerLost(rig.relay->home);
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Disconnected; }));
  EXPECT_EQ(conn->CurrentPriority(), ConnPriority::None);
  EXPECT_EQ(rig.relay->ListenerCount(), 0u);

  // A new offer brings the relay back (the dead connection was not kept for
  // "reuse"), and closing removes its listener.
  conn->OnRemoteOffer(rig.RemoteOffer());
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
  EXPECT_EQ(rig.relay->Opens().size(), 2u);
  EXPECT_EQ(rig.relay->ListenerCount(), 1u);
  conn->Close(false);
  EXPECT_EQ(rig.relay->ListenerCount(), 0u);
  // Every relay connection made during the test ends up closed.
  for (auto& c : rig.relay->Conns()) EXPECT_TRUE(c->closed.load());
}

TEST(Conn, StaleRelayLossDoesNotTouchANewerPath) {
  Rig rig;
  auto conn = *rig.Make();
  ASSERT_FALSE(conn->Open(rig.ctx));
  conn->OnRemoteOffer(rig.RemoteOffer());
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
  auto first = RelayProxy(rig);
  first->FireDisconnect();
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Disconnected; }));
  conn->OnRemoteOffer(rig.RemoteOffer());
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
  auto second = RelayProxy(rig);
  // The second relay proxy is a distinct object, so the late notice below comes from a proxy that
  // is no longer current.
  ASSERT_NE(first, second);
  // A late second notice from the first proxy changes nothing.
  first->FireDisconnect();
  // WaitUntil is expected to give up after 200 ms with the relay still Connected.
  EXPECT_FALSE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Disconnected; }, 200ms));
  EXPECT_EQ(conn->CurrentPriority(), ConnPriority::Relay);
  EXPECT_EQ(second->Ops(), "Add Work");
  conn->Close(false);
}

TEST(Conn, ExistingRelayConnectionIsReused) {
  Rig rig;
  // The relay open reports an existing connection. The worker still answers the offer, but it
  // builds no proxy, registers no listener and stays Disconnected.
  rig.relay->alreadyExists = true;
  auto conn = *rig.Make();
  ASSERT_FALSE(conn->Open(rig.ctx));
  conn->OnRemoteOffer(rig.RemoteOffer());
  ASSERT_TRUE(WaitUntil([&] { return rig.relay->Opens().size() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return rig.signal->CountType(signal::Body::ANSWER) == 1; }));
  EXPECT_TRUE(rig.wg->Proxies().empty());
  EXPECT_EQ(rig.relay->ListenerCount(), 0u);
  EXPECT_EQ(conn->StatusRelay(), WorkerStatus::Disconnected);
  conn->Close(false);
}

TEST(Conn, NoRelayWhenEitherSideHasNone) {
  // Covers the local side having a relay or not, while the remote offer never carries one. ICE
  // still gets the offer, and the relay is never opened.
  for (bool localHasRelay : {false, true}) {
    SCOPED_TRACE(localHasRelay);
    Rig rig;
    rig.relay->hasRelay = localHasRelay;
    auto conn = *rig.Make();
    ASSERT_FALSE(conn->Open(rig.ctx));
    conn->OnRemoteOffer(rig.RemoteOffer(true, /*withRelay=*/false));
    ASSERT_TRUE(WaitUntil([&] { return rig.signal->CountType(signal::Body::ANSWER) == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return rig.ice->Last()->Offers().size() == 1; }));
    EXPECT_TRUE(rig.relay->Opens().empty());
    conn->Close(false);
  }
}

TEST(Conn, PresharedKeyChoice) {
  const WgKey configured = WgKey::GeneratePrivate();
  const WgKey seeded = WgKey::GeneratePrivate();
  struct Case {
    const char* name;
    std::string localRp;
    std::string remoteRp;
    bool permissive;
    bool withConfigured;
    std::optional<bool> validator;
    std::optional<WgKey> want;
  };
  // From the cases: if the local Rosenpass key is empty, the configured key is used, or none. If
  // both sides have keys and the validator says true, no key is set. If the validator says false,
  // the configured key is used, else the seeded one. If the remote has no key, permissive mode
  // uses the configured key and strict mode the seeded one.
  const std::vector<Case> cases = {
      {"exchange off", "", "rk", false, true, std::nullopt, configured},
      {"exchange off, no key", "", "rk", false, false, std::nullopt, std::nullopt},
      {"remote off, permissive", "lk", "", true, true, std::nullopt, configured},
      {"managed by the exchange", "lk", "rk", false, true, true, std::nullopt},
      {"not managed, configured", "lk", "rk", false, true, false, configured},
      {"not managed, seeded", "lk", "rk", false, false, false, seeded},
      {"remote off, strict, seeded", "lk", "", false, false, std::nullopt, seeded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.rosenpassPubKey = c.localRp;
    if (c.withConfigured) rig.psk = configured;
    ServiceDependencies s = rig.Services();
    // The seed function must receive the local and remote WireGuard keys, in that order.
    s.RosenpassSeed = [&](const std::string& local, const std::string& remote) -> Result<WgKey> {
      EXPECT_EQ(local, rig.localKey);
      EXPECT_EQ(remote, rig.remoteKey);
      return seeded;
    };
    auto conn = *Conn::NewConn(rig.Config(), s);
    if (c.validator) {
      const bool v = *c.validator;
      conn->SetRosenpassInitializedPresharedKeyValidator([v](const std::string&) { return v; });
    }
    ASSERT_FALSE(conn->Open(rig.ctx));
    ICEConnInfo info = Direct();
    info.RosenpassPubKey = c.remoteRp;
    rig.ice->Last()->params.conn.OnConnectionReady(ConnPriority::ICEP2P, info);
    // The chosen key is the preshared key set on the WireGuard peer; nullopt means none.
    EXPECT_EQ(rig.wg->Peer(rig.remoteKey).psk, c.want);
    conn->Close(false);
  }
}

TEST(Conn, OnConnectedCarriesTheOverlayAddressAndRemoteKeys) {
  Rig rig;
  auto conn = *rig.Make();
  std::mutex mu;
  std::vector<std::string> got;
  // Arguments: remote key, remote Rosenpass key, overlay address, Rosenpass address.
  conn->SetOnConnected([&](const std::string& key, const std::string& rpKey, const std::string& addr,
                           const std::string& rpAddr) {
    std::lock_guard lk(mu);
    got = {key, rpKey, addr, rpAddr};
  });
  ASSERT_FALSE(conn->Open(rig.ctx));
  ICEConnInfo info = Direct();
  info.RosenpassPubKey = "rk";
  info.RosenpassAddr = "198.18.0.9:9999";
  rig.ice->Last()->params.conn.OnConnectionReady(ConnPriority::ICEP2P, info);
  // The callback may run on another thread, so the vector is read under the lock.
  std::lock_guard lk(mu);
  // The overlay address is the allowed IP without its prefix length.
  EXPECT_EQ(got, (std::vector<std::string>{rig.remoteKey, "rk", "100.64.0.9", "198.18.0.9:9999"}));
  auto st = rig.status->GetPeer(rig.remoteKey);
  // Receiving a remote Rosenpass key marks the peer as Rosenpass-enabled in the status.
  EXPECT_TRUE(st->RosenpassEnabled);
  conn->Close(false);
}

TEST(RelayOverride, SplitsTrimsAndDropsEmptyEntries) {
  // The list is split on commas and each entry trimmed; empty entries are dropped.
  setenv("SL_HOME_RELAY_SERVERS", " rels://a.test:443 ,,rel://b.test:80,  ", 1);
  EXPECT_EQ(OverrideRelayURLs(), (std::vector<std::string>{"rels://a.test:443", "rel://b.test:80"}));
  setenv("SL_HOME_RELAY_SERVERS", " , ", 1);
  EXPECT_TRUE(OverrideRelayURLs().empty());
  unsetenv("SL_HOME_RELAY_SERVERS");
  EXPECT_TRUE(OverrideRelayURLs().empty());
}

TEST(ForceRelay, ComparedCaseInsensitively) {
  // Only "true", in any letter case, forces relaying; "1", "yes", an empty value and an unset
  // variable do not.
  for (const char* v : {"true", "TRUE", "True", "tRuE"}) {
    setenv("SL_FORCE_RELAY", v, 1);
    EXPECT_TRUE(IsForceRelayed()) << v;
  }
  for (const char* v : {"1", "yes", "", "false"}) {
    setenv("SL_FORCE_RELAY", v, 1);
    EXPECT_FALSE(IsForceRelayed()) << v;
  }
  unsetenv("SL_FORCE_RELAY");
  EXPECT_FALSE(IsForceRelayed());
}

TEST(ConnPriorityText, Names) {
  EXPECT_EQ(ToString(ConnPriority::None), "None");
  EXPECT_EQ(ToString(ConnPriority::Relay), "PriorityRelay");
  EXPECT_EQ(ToString(ConnPriority::ICETurn), "PriorityICETurn");
  EXPECT_EQ(ToString(ConnPriority::ICEP2P), "PriorityICEP2P");
  // A value outside the enum is printed with its number.
  EXPECT_EQ(ToString(static_cast<ConnPriority>(7)), "ConnPriority(7)");
  EXPECT_EQ(ToString(WorkerStatus::Connected), "Connected");
  EXPECT_EQ(ToString(WorkerStatus::Disconnected), "Disconnected");
}

}  // namespace
}  // namespace sl::peer::testing

namespace sl::peer::testing {
namespace {

// The engine factory wraps a Conn behind the engine's own config and offer types, sharing the
// rig's services and WireGuard interface.
TEST(EnginePeerConn, TheEnginesViewDrivesTheConnection) {
  Rig rig;
  EngineConnDeps deps;
  deps.services = rig.Services();
  deps.wgInterface = rig.wg;
  auto factory = NewEnginePeerConnFactory(deps);

  internal::PeerConnConfig cfg;
  cfg.Key = rig.remoteKey;
  cfg.LocalKey = rig.localKey;
  cfg.AgentVersion = "0.41.0";
  cfg.Timeout = std::chrono::seconds(40);
  cfg.WgConfig.WgListenPort = 51820;
  cfg.WgConfig.RemoteKey = rig.remoteKey;
  cfg.WgConfig.AllowedIps = {Prefix::Parse("100.64.0.9/32").value()};
  cfg.LocalWgPort = 51820;

  auto made = factory(cfg);
  ASSERT_TRUE(made.ok());
  auto pc = *made;
  auto other = *factory(cfg);
  // Each product of the factory gets its own ConnID.
  EXPECT_NE(pc->ConnID(), other->ConnID());
  EXPECT_EQ(pc->Config().AgentVersion, "0.41.0");

  ASSERT_FALSE(pc->Open(rig.ctx));
  internal::OfferAnswer offer;
  offer.Ufrag = "remoteufragxxxxx";
  offer.Pwd = "remotepasswordxxxxxxxxxxxxxxxxxx";
  offer.WgListenPort = 51999;
  offer.Version = "0.41.0";
  offer.RelaySrvAddress = "rels://remote.relay.test:443";
  offer.RelaySrvIP = IPAddr::V4(198, 18, 0, 20);
  offer.SessionID = "0011223344";
  // The engine's offer fields must reach the ICE agent unchanged under the agent's own field
  // names.
  pc->OnRemoteOffer(offer);
  auto ice = rig.ice->Last();
  ASSERT_TRUE(WaitUntil([&] { return ice->Offers().size() == 1; }));
  const OfferAnswer got = ice->Offers()[0];
  EXPECT_EQ(got.IceCredentials.UFrag, offer.Ufrag);
  EXPECT_EQ(got.IceCredentials.Pwd, offer.Pwd);
  EXPECT_EQ(got.WgListenPort, 51999);
  EXPECT_EQ(got.RelaySrvAddress, offer.RelaySrvAddress);
  EXPECT_EQ(got.RelaySrvIP, offer.RelaySrvIP);
  EXPECT_EQ(got.SessionID, offer.SessionID);
  // The relay path comes up through the same offer.
  auto conn = std::static_pointer_cast<EnginePeerConn>(pc)->Conn();
  ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
  pc->OnRemoteCandidate("candidate:1 1 udp 2130706431 198.18.0.7 51820 typ host");
  EXPECT_EQ(ice->Candidates().size(), 1u);
  // Close(true) behaves as on a bare Conn: one GO_IDLE is sent and the WireGuard peer is removed.
  pc->Close(true);
  EXPECT_EQ(rig.signal->CountType(signal::Body::GO_IDLE), 1u);
  EXPECT_FALSE(rig.wg->Peer(rig.remoteKey).present);

  cfg.WgConfig.AllowedIps.clear();
  // The factory passes on NewConn's error for an empty allowed-IP list.
  EXPECT_EQ(factory(cfg).error().Message(), "allowed IPs is empty");
}

}  // namespace
}  // namespace sl::peer::testing
