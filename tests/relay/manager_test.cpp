/*
 * Runs the relay Manager against in-process meshlab relay services that share one secret, so every
 * token issued here verifies on every service. Node builds a manager with shortened timings and a
 * valid token; Serve picks a home relay by racing all listed URLs, and OpenConn reaches peers on
 * the home or on foreign servers that management has listed. The tests cover home selection,
 * reconnecting after a loss, cleanup of unused foreign servers, refusing servers management never
 * named, a picker that gives up before the winner arrives, and the engine-facing adapter. Close
 * listeners and reconnect listeners are observed through counters that the listeners share.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/wgkey.hpp"
#include "relay/client.hpp"
#include "client/internal/engine_relay.hpp"
#include "relay/manager.hpp"
#include "relay_test_util.hpp"
#include "tools/meshlab/relay_service.hpp"

namespace sl::relay {
namespace {

using namespace std::chrono_literals;
using sltest::Eventually;

// Both configures every service and signs every token, which is why any Node's token is accepted
// by any started service.
const std::string kSecret = "relay-manager-secret";

std::string NewKey() { return WgKey::GeneratePrivate().PublicKey().String(); }

// Starts a relay service that uses the shared secret and a 100 ms health check interval.
std::unique_ptr<meshlab::RelayService> StartService() {
  meshlab::RelayServiceOptions o;
  o.secret = kSecret;
  o.healthCheckInterval = 100ms;
  auto s = meshlab::RelayService::Start(o);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return std::move(*s);
}

// Shortened timings let reconnects and unused-server cleanup (a 200 ms interval after 100 ms
// unused) happen inside the Eventually windows. The tuneClient hook sets a 5 s limit on
// subscription waits, which bounds an OpenConn to a peer that never comes online, and a 2 s
// heartbeat timeout.
ManagerOptions Fast() {
  ManagerOptions o;
  o.quickReconnectWait = 100ms;
  o.cleanupInterval = 200ms;
  o.keepUnusedServerTime = 100ms;
  o.pickTimeout = 10s;
  o.tuneClient = [](Client& c) {
    c.subscriptionWaitLimit = 5s;
    c.heartbeatTimeout = 2s;
  };
  return o;
}

// One peer: a fresh key, a manager at MTU 1280, and a one-hour token issued for that key. The
// destructor closes the manager.
struct Node {
  std::string key = NewKey();
  std::shared_ptr<Manager> mgr;
  explicit Node(std::vector<std::string> urls, ManagerOptions o = Fast()) {
    mgr = Manager::NewManager(Background(), std::move(urls), key, 1280, std::move(o));
    auto t = meshlab::IssueRelayToken(kSecret, key, 1h);
    EXPECT_FALSE(mgr->UpdateToken(Token{t.payload, t.signature}));
  }
  ~Node() { mgr->Close(); }
  // Returns an empty string when the manager has no home address.
  std::string Home() {
    auto a = mgr->RelayInstanceAddress();
    return a ? a->address : "";
  }
};

// Returns what a single Read delivers. A read error is turned into text, so a failing EXPECT_EQ
// shows the message.
std::string ReadString(Conn& c) {
  char buf[bufferSize];
  auto n = c.Read(buf, sizeof buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(buf, *n);
}

TEST(RelayManager, HomeIsTheFirstToAuthenticateAndTheOthersAreClosed) {
  auto s1 = StartService(), s2 = StartService(), s3 = StartService();
  Node n({s1->URL(), s2->URL(), s3->URL()});
  ASSERT_FALSE(n.mgr->Serve());
  EXPECT_TRUE(n.mgr->Ready());
  std::string home = n.Home();
  EXPECT_TRUE(home == s1->URL() || home == s2->URL() || home == s3->URL()) << home;
  // All three services authenticate the node (auth_ok totals 3), yet the session count settles at
  // 1 because the losers are closed.
  ASSERT_TRUE(Eventually([&] { return s1->Count("auth_ok") + s2->Count("auth_ok") + s3->Count("auth_ok") == 3; }));
  ASSERT_TRUE(Eventually([&] { return s1->Sessions() + s2->Sessions() + s3->Sessions() == 1; }));
  auto* homeSvc = home == s1->URL() ? s1.get() : home == s2->URL() ? s2.get() : s3.get();
  EXPECT_EQ(homeSvc->Sessions(), 1u);
  auto states = n.mgr->RelayStates();
  // Without foreign servers, RelayStates lists only the home.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].URL, home);
  EXPECT_EQ(states[0].Transport, "ws");
  EXPECT_FALSE(states[0].Err);
  // A second Serve is rejected and leaves the manager running.
  EXPECT_TRUE(Is(n.mgr->Serve(), ErrManagerAlreadyServing));
  EXPECT_EQ(n.mgr->Serve().Message(), "manager already serving");
}

TEST(RelayManager, EmptyListFailsAndKeepsTrying) {
  Node n({});
  // With no URLs, Serve fails at once, but the manager keeps trying in the background.
  Error err = n.mgr->Serve();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "no relay server available");
  EXPECT_FALSE(n.mgr->Ready());
  EXPECT_TRUE(n.mgr->RelayConnectError());
  EXPECT_FALSE(n.mgr->HasRelayAddress());
  auto r = n.mgr->RelayInstanceAddress();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrRelayClientNotConnected));
  // A server added later is picked up by the guard.
  auto s = StartService();
  // HasRelayAddress turns true as soon as the URL is set. Ready follows once the background retry
  // connects, within 30 s.
  n.mgr->UpdateServerURLs({s->URL()});
  EXPECT_TRUE(n.mgr->HasRelayAddress());
  ASSERT_TRUE(Eventually([&] { return n.mgr->Ready(); }, 30s));
  EXPECT_EQ(n.Home(), s->URL());
  EXPECT_FALSE(n.mgr->RelayConnectError());
}

TEST(RelayManager, LosingTheHomeRelayMovesToAnother) {
  auto s1 = StartService(), s2 = StartService();
  Node n({s1->URL()});
  ASSERT_FALSE(n.mgr->Serve());
  ASSERT_EQ(n.Home(), s1->URL());
  // The counters live behind shared_ptr because the listeners stay registered until the Node is
  // destroyed, and the Node is declared before these locals.
  auto reconnectedP = std::make_shared<std::atomic<int>>(0), lostP = std::make_shared<std::atomic<int>>(0);
  auto& reconnected = *reconnectedP;
  auto& lost = *lostP;
  n.mgr->SetOnReconnectedListener([reconnectedP] { (*reconnectedP)++; });
  // An empty Error means the listener was registered.
  ASSERT_FALSE(n.mgr->AddCloseListener(s1->URL(), [lostP] { (*lostP)++; }));
  // s2 is listed before s1 stops, so the manager has a server to move to.
  n.mgr->UpdateServerURLs({s1->URL(), s2->URL()});
  s1->Stop();
  ASSERT_TRUE(Eventually([&] { return lost == 1; }));
  ASSERT_TRUE(Eventually([&] { return n.mgr->Ready() && n.Home() == s2->URL(); }, 30s));
  ASSERT_TRUE(Eventually([&] { return reconnected == 1; }));
  // The counter is still 1 after the move to s2, so the listener did not run a second time.
  EXPECT_EQ(lost, 1) << "close listeners run once";
}

TEST(RelayManager, QuickReconnectReusesTheSameClient) {
  auto s = StartService();
  Node n({s->URL()});
  ASSERT_FALSE(n.mgr->Serve());
  auto before = n.mgr->HomeClient();
  auto reconnectedP = std::make_shared<std::atomic<int>>(0);
  auto& reconnected = *reconnectedP;
  n.mgr->SetOnReconnectedListener([reconnectedP] { (*reconnectedP)++; });
  // Closes the single session and reports one closed.
  ASSERT_EQ(s->CloseAll(true), 1);
  ASSERT_TRUE(Eventually([&] { return reconnected == 1 && n.mgr->Ready(); }));
  // A quick reconnect keeps the same Client object instead of building a new one.
  EXPECT_EQ(n.mgr->HomeClient(), before);
  // After a further 300 ms the count is unchanged, so the one drop caused only one reconnect.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(reconnected, 1);
}

TEST(RelayManager, PeersOnTheSameHomeAndOnAForeignRelayAreReached) {
  auto s1 = StartService(), s2 = StartService();
  // a and c are homed on s1, and b on s2.
  Node a({s1->URL()}), b({s2->URL()}), c({s1->URL()});
  ASSERT_FALSE(a.mgr->Serve());
  ASSERT_FALSE(b.mgr->Serve());
  ASSERT_FALSE(c.mgr->Serve());
  // Management lists both servers; a's home stays the one it won.
  a.mgr->UpdateServerURLs({s1->URL(), s2->URL()});

  // Same home: a <-> c through s1.
  auto ac = a.mgr->OpenConn(Background(), c.Home(), c.key);
  // Same home: a and c connect to each other through s1.
  auto ca = c.mgr->OpenConn(Background(), a.Home(), a.key);
  ASSERT_TRUE(ac.ok()) << ac.error().Message();
  ASSERT_TRUE(ca.ok()) << ca.error().Message();
  ASSERT_TRUE((*ac)->Write("to c", 4).ok());
  EXPECT_EQ(ReadString(**ca), "to c");
  // Reaching a peer on the home needs no foreign server.
  EXPECT_EQ(a.mgr->ForeignServers(), 0u);

  // b lives on s2: a reaches it there, in parallel twice with one dial.
  auto p1 = std::async(std::launch::async, [&] { return a.mgr->OpenConn(Background(), b.Home(), b.key); });
  auto dKey = NewKey();
  // dKey is captured by reference and stays alive until p2.get() returns. dKey never comes online,
  // so this call ends only after the 5 s subscription wait limit.
  auto p2 = std::async(std::launch::async, [&] { return a.mgr->OpenConn(Background(), b.Home(), dKey); });
  auto ab = p1.get();
  ASSERT_TRUE(ab.ok()) << ab.error().Message();
  auto ba = b.mgr->OpenConn(Background(), b.Home(), a.key);
  ASSERT_TRUE(ba.ok()) << ba.error().Message();
  ASSERT_TRUE((*ab)->Write("hello b", 7).ok());
  EXPECT_EQ(ReadString(**ba), "hello b");
  ASSERT_TRUE((*ba)->Write("hello a", 7).ok());
  EXPECT_EQ(ReadString(**ab), "hello a");
  // Exactly one foreign server is tracked after the two parallel opens.
  EXPECT_EQ(a.mgr->ForeignServers(), 1u);
  EXPECT_EQ(s2->Count("auth_ok"), 2u) << "b's home connection and a's single foreign one";
  auto states = a.mgr->RelayStates();
  ASSERT_EQ(states.size(), 2u);
  // The foreign server is listed after the home, at index 1.
  EXPECT_EQ(states[1].URL, s2->URL());
  (void)p2.get();  // d never comes online; its wait ends with the limit

  // Losing the foreign server runs its listeners and forgets it.
  auto lostP = std::make_shared<std::atomic<int>>(0);
  // Same shared_ptr pattern as above, so a late callback cannot touch freed stack.
  auto& lost = *lostP;
  ASSERT_FALSE(a.mgr->AddCloseListener(b.Home(), [lostP] { (*lostP)++; }));
  // Unused foreign servers are cleaned up once nothing uses them.
  ASSERT_FALSE((*ab)->Close());
  // Closing ab leaves s2 unused, and the cleanup timers drop it. s2 is then left with only b's
  // home session.
  ASSERT_TRUE(Eventually([&] { return a.mgr->ForeignServers() == 0u; }));
  EXPECT_TRUE(Eventually([&] { return s2->Sessions() == 1; }));
  // Cleaning up an unused server does not count as a loss, so close listeners are not run.
  EXPECT_EQ(lost, 0) << "a clean-up is not a loss";
}

TEST(RelayManager, ForeignServerLossNotifiesListeners) {
  auto s1 = StartService(), s2 = StartService();
  Node a({s1->URL()}), b({s2->URL()});
  ASSERT_FALSE(a.mgr->Serve());
  ASSERT_FALSE(b.mgr->Serve());
  a.mgr->UpdateServerURLs({s1->URL(), s2->URL()});
  // The foreign server can be addressed by its URL directly.
  auto ab = a.mgr->OpenConn(Background(), s2->URL(), b.key);
  ASSERT_TRUE(ab.ok()) << ab.error().Message();
  auto lostP = std::make_shared<std::atomic<int>>(0);
  auto& lost = *lostP;
  ASSERT_FALSE(a.mgr->AddCloseListener(s2->URL(), [lostP] { (*lostP)++; }));
  s2->Stop();
  ASSERT_TRUE(Eventually([&] { return lost == 1; }));
  ASSERT_TRUE(Eventually([&] { return a.mgr->ForeignServers() == 0u; }));
  // Losing a foreign server leaves the home connection Ready.
  EXPECT_TRUE(a.mgr->Ready()) << "the home server is untouched";
}

TEST(RelayManager, ServersManagementDidNotNameNeverSeeTheToken) {
  auto s1 = StartService(), s2 = StartService();
  Node a({s1->URL()}), b({s2->URL()});
  ASSERT_FALSE(a.mgr->Serve());
  ASSERT_FALSE(b.mgr->Serve());
  // A baseline of s2's auth attempts, so the test can show that the refused opens below never
  // reached it.
  const size_t authsBefore = s2->Count("auth_ok") + s2->Count("auth_refused");
  struct Case {
    std::string addr;
    std::string err;
  } cases[] = {
      // A real relay of another deployment that a remote peer names: over
      // TLS or not, our token does not go there.
      {s2->URL(), "refusing relay server \"" + s2->URL() + "\": management did not name it"},
      {"rels://relay.elsewhere.example:443", "refusing relay server \"rels://relay.elsewhere.example:443\": management did not name it"},
      {"rel://127.0.0.2:9", "refusing relay server \"rel://127.0.0.2:9\": management did not name it"},
      {"https://relay.example", "unsupported scheme: https"},
  };
  // Each address is refused before any dial: the unlisted ones with "management did not name it",
  // and https for its scheme.
  for (const auto& c : cases) {
    auto r = a.mgr->OpenConn(Background(), c.addr, NewKey());
    ASSERT_FALSE(r.ok()) << c.addr;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_EQ(a.mgr->ForeignServers(), 0u);
  // The attempt counts are unchanged, so no auth message was sent to the unnamed server.
  EXPECT_EQ(s2->Count("auth_ok") + s2->Count("auth_refused"), authsBefore) << "no hello reached the unnamed server";
  // Once management lists it, it is one of ours.
  a.mgr->UpdateServerURLs({s1->URL(), s2->URL()});
  // The same URL is accepted once UpdateServerURLs lists it.
  auto ab = a.mgr->OpenConn(Background(), s2->URL(), b.key);
  EXPECT_TRUE(ab.ok()) << ab.error().Message();
}

TEST(RelayManager, FailedForeignDialLeavesNoTrack) {
  auto s1 = StartService();
  // gone is the URL of a service that is destroyed when this block ends.
  std::string gone;
  {
    auto tmp = StartService();
    gone = tmp->URL();
  }
  Node a({s1->URL()});
  Error serr = a.mgr->Serve();
  ASSERT_FALSE(serr) << serr.Message();
  a.mgr->UpdateServerURLs({s1->URL(), gone});
  auto r = a.mgr->OpenConn(Background(), gone, NewKey());
  ASSERT_FALSE(r.ok());
  // A failed foreign dial leaves no entry behind.
  EXPECT_EQ(a.mgr->ForeignServers(), 0u);
}

TEST(RelayManager, NotServingMeansNotConnected) {
  // Serve is never called, so both OpenConn and AddCloseListener report
  // ErrRelayClientNotConnected.
  Node a({"rel://127.0.0.1:9"});
  auto r = a.mgr->OpenConn(Background(), "rel://127.0.0.1:9", NewKey());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrRelayClientNotConnected));
  EXPECT_TRUE(Is(a.mgr->AddCloseListener("rel://127.0.0.1:9", [] {}), ErrRelayClientNotConnected));
}

// A connection that completes after the picker stopped waiting is closed,
// never left open unused.
TEST(RelayManager, LateWinnerAfterThePickerGaveUpIsClosed) {
  // Drives ServerPicker directly. A zero connectionTimeout makes PickServer give up at once with
  // ErrDeadlineExceeded and the "connect to relay server: " prefix. The service still sees the
  // late authentication (auth_ok 1), and that session is then closed, so the session count falls
  // to 0.
  auto s = StartService();
  std::string key = NewKey();
  ServerPicker p;
  p.tokenStore = std::make_shared<TokenStore>();
  auto t = meshlab::IssueRelayToken(kSecret, key, 1h);
  ASSERT_FALSE(p.tokenStore->UpdateToken(Token{t.payload, t.signature}));
  p.peerID = key;
  p.connectionTimeout = Duration(0);
  p.SetServerURLs({s->URL()});
  auto r = p.PickServer(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded));
  EXPECT_EQ(r.error().Message().rfind("connect to relay server: ", 0), 0u);
  ASSERT_TRUE(Eventually([&] { return s->Count("auth_ok") == 1; }));
  EXPECT_TRUE(Eventually([&] { return s->Sessions() == 0; }));
}

// Drives the Manager through the internal::RelayManager interface of EngineRelayManager.
TEST(RelayManager, EngineInterfaceDrivesTheManager) {
  auto s = StartService();
  std::string key = NewKey();
  auto m = Manager::NewManager(Background(), {}, key, 1280, Fast());
  internal::EngineRelayManager e(m);
  internal::RelayManager& iface = e;
  // "%%%" is not base64, so the signature fails to decode and UpdateToken returns an error.
  Error bad = iface.UpdateToken("payload", "%%%");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.Message().rfind("decode signature: ", 0), 0u);
  auto t = meshlab::IssueRelayToken(kSecret, key, 1h);
  ASSERT_FALSE(iface.UpdateToken(t.payload, t.signature));
  // URLs set through the interface show up in the manager's own list.
  iface.UpdateServerURLs({s->URL()});
  EXPECT_EQ(m->ServerURLs(), std::vector<std::string>{s->URL()});
  ASSERT_FALSE(iface.Serve());
  EXPECT_TRUE(m->Ready());
  EXPECT_TRUE(Is(iface.Serve(), ErrManagerAlreadyServing));
  iface.Close();
  EXPECT_FALSE(m->Ready());
  ASSERT_TRUE(Eventually([&] { return s->Sessions() == 0; }));
  // A second Close is called after the first; the test expects it to be harmless.
  iface.Close();
}

}  // namespace
}  // namespace sl::relay
