#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/wgkey.hpp"
#include "relay/client.hpp"
#include "relay_test_util.hpp"
#include "tools/meshlab/relay_service.hpp"

namespace sl::relay {
namespace {

using namespace std::chrono_literals;
using sltest::Eventually;

const std::string kSecret = "relay-test-secret";

std::string NewKey() { return WgKey::GeneratePrivate().PublicKey().String(); }

std::shared_ptr<TokenStore> TokenFor(const std::string& key, const std::string& secret = kSecret) {
  auto ts = std::make_shared<TokenStore>();
  auto t = meshlab::IssueRelayToken(secret, key, 1h);
  EXPECT_FALSE(ts->UpdateToken(Token{t.payload, t.signature}));
  return ts;
}

std::unique_ptr<meshlab::RelayService> StartService(Duration hc = 100ms) {
  meshlab::RelayServiceOptions o;
  o.secret = kSecret;
  o.healthCheckInterval = hc;
  auto s = meshlab::RelayService::Start(o);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return std::move(*s);
}

struct Peer {
  std::string key = NewKey();
  std::shared_ptr<Client> client;
  // Shared with the listener, which runs on a thread of its own and may
  // still run after this Peer is gone.
  std::shared_ptr<std::atomic<int>> disconnectCount = std::make_shared<std::atomic<int>>(0);
  std::atomic<int>& disconnects = *disconnectCount;

  Peer(const std::string& url, std::shared_ptr<TokenStore> ts = nullptr) {
    client = Client::NewClientWithServerIP(url, std::nullopt, ts ? ts : TokenFor(key), key, 1280);
    client->subscriptionWaitLimit = 5s;
    client->heartbeatTimeout = 2s;
    client->SetOnDisconnectListener([n = disconnectCount](const std::string&) { (*n)++; });
  }
  ~Peer() {
    client->SetOnDisconnectListener(nullptr);
    client->Close();
  }
};

std::string ReadString(Conn& c) {
  char buf[bufferSize];
  auto n = c.Read(buf, sizeof buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(buf, *n);
}

TEST(RelayClient, TwoPeersExchangeThroughTheService) {
  auto svc = StartService();
  Peer a(svc->URL()), b(svc->URL());
  ASSERT_FALSE(a.client->Connect(Background()));
  ASSERT_FALSE(b.client->Connect(Background()));
  EXPECT_TRUE(a.client->Ready());
  EXPECT_EQ(a.client->Transport(), "ws");
  ASSERT_TRUE(a.client->ServerInstanceURL().ok());
  EXPECT_EQ(*a.client->ServerInstanceURL(), svc->URL());
  ASSERT_TRUE(a.client->ConnectedIP().has_value());
  EXPECT_EQ(a.client->ConnectedIP()->String(), "127.0.0.1");

  auto ab = a.client->OpenConn(Background(), b.key);
  ASSERT_TRUE(ab.ok()) << ab.error().Message();
  auto ba = b.client->OpenConn(Background(), a.key);
  ASSERT_TRUE(ba.ok()) << ba.error().Message();
  EXPECT_EQ((*ab)->RemoteAddr().Network(), "relay");
  EXPECT_EQ((*ab)->RemoteAddr().String(), svc->URL());
  EXPECT_TRUE(a.client->HasConns());

  ASSERT_TRUE((*ab)->Write("ping", 4).ok());
  EXPECT_EQ(ReadString(**ba), "ping");
  ASSERT_TRUE((*ba)->Write("pong", 4).ok());
  EXPECT_EQ(ReadString(**ab), "pong");

  // A full-size payload passes whole; one byte more is refused locally.
  std::string big(MaxTransportPayload, 'x');
  big[0] = 'A';
  big.back() = 'Z';
  auto w = (*ab)->Write(big.data(), big.size());
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(*w, big.size());
  EXPECT_EQ(ReadString(**ba), big);
  std::string tooBig(MaxTransportPayload + 1, 'y');
  EXPECT_FALSE((*ab)->Write(tooBig.data(), tooBig.size()).ok());

  // A short reader buffer takes the head; the rest is dropped.
  ASSERT_TRUE((*ab)->Write("abcdef", 6).ok());
  char small[3];
  auto n = (*ba)->Read(small, sizeof small);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(small, *n), "abc");

  // Many messages in order.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE((*ab)->Write(std::to_string(i).data(), std::to_string(i).size()).ok());
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ReadString(**ba), std::to_string(i));

  auto again = a.client->OpenConn(Background(), b.key);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrConnAlreadyExists));
  EXPECT_EQ(again.error().Message(), "connection already exists");
}

TEST(RelayClient, OpenConnWaitsForThePeerAndClosesWhenItLeaves) {
  auto svc = StartService();
  Peer a(svc->URL());
  ASSERT_FALSE(a.client->Connect(Background()));
  auto cKey = NewKey();
  auto pending = std::async(std::launch::async, [&] { return a.client->OpenConn(Background(), cKey); });
  ASSERT_TRUE(Eventually([&] { return svc->Count("subscribe") >= 1; }));
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout) << "the peer is not online yet";

  auto c = Client::NewClientWithServerIP(svc->URL(), std::nullopt, TokenFor(cKey), cKey, 1280);
  ASSERT_FALSE(c->Connect(Background()));
  auto ac = pending.get();
  ASSERT_TRUE(ac.ok()) << ac.error().Message();

  // The peer leaves: the server says so and the connection ends.
  sltest::LogCapture logs;
  ASSERT_FALSE(c->Close());
  EXPECT_EQ(ReadString(**ac), "error: use of closed network connection");
  EXPECT_TRUE(Eventually([&] { return !a.client->HasConns(); }));
  EXPECT_TRUE(Eventually([&] { return svc->Count("unsubscribe") >= 1; }));
  EXPECT_TRUE(logs.Contains("remote peer has been disconnected, free up connection"));
  auto w = (*ac)->Write("x", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), ErrConnClosed));
}

TEST(RelayClient, OpenConnForAbsentPeerTimesOutAndLeavesNothing) {
  auto svc = StartService();
  Peer a(svc->URL());
  a.client->subscriptionWaitLimit = 300ms;
  ASSERT_FALSE(a.client->Connect(Background()));
  auto r = a.client->OpenConn(Background(), NewKey());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  EXPECT_FALSE(a.client->HasConns());
  EXPECT_TRUE(Eventually([&] { return svc->Count("unsubscribe") == 1; }));
  EXPECT_TRUE(a.client->Ready()) << "the server connection survives";
}

TEST(RelayClient, EarlyMessageIsDeliveredFirstAndReplacedByANewerOne) {
  auto svc = StartService();
  Peer a(svc->URL()), b(svc->URL());
  ASSERT_FALSE(a.client->Connect(Background()));
  ASSERT_FALSE(b.client->Connect(Background()));
  auto ba = b.client->OpenConn(Background(), a.key);
  ASSERT_TRUE(ba.ok());
  sltest::LogCapture logs;
  ASSERT_TRUE((*ba)->Write("first", 5).ok());
  ASSERT_TRUE(Eventually([&] { return logs.Contains("buffered early transport message"); }));
  ASSERT_TRUE((*ba)->Write("second", 6).ok());
  ASSERT_TRUE(Eventually([&] { return svc->Count("routed") == 2; }));
  // Routed is not yet received: wait for the second buffering too.
  ASSERT_TRUE(Eventually([&] {
    auto t = logs.Text();
    size_t first = t.find("buffered early transport message");
    return first != std::string::npos && t.find("buffered early transport message", first + 1) != std::string::npos;
  }));
  auto ab = a.client->OpenConn(Background(), b.key);
  ASSERT_TRUE(ab.ok());
  EXPECT_EQ(ReadString(**ab), "second");
  ASSERT_TRUE((*ba)->Write("third", 5).ok());
  EXPECT_EQ(ReadString(**ab), "third");
}

TEST(RelayClient, EarlyBufferExpiresAndCaps) {
  auto pool = std::make_shared<BufPool>();
  auto buf = std::make_shared<earlyMsgBuffer>();
  auto msg = [&](uint8_t v) {
    auto b = pool->Get();
    (*b)[0] = v;
    return Msg(pool, std::move(b), 0, 1);
  };
  PeerID p1 = HashID("p1"), p2 = HashID("p2");
  ASSERT_TRUE(buf->put(p1, msg(1)));
  ASSERT_TRUE(buf->put(p1, msg(2)));
  EXPECT_EQ(buf->size(), 1u);
  ASSERT_TRUE(buf->put(p2, msg(3)));
  auto m = buf->pop(p1);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Payload()[0], 2);
  EXPECT_FALSE(buf->pop(p1).has_value());
  // Waiting messages hold their own bytes, not pool buffers.
  EXPECT_EQ(pool->Idle(), 1u) << "every pool buffer went back at once";
  EXPECT_EQ(buf->bytes(), 1u);
  // p2 expires after the TTL.
  ASSERT_TRUE(Eventually([&] { return buf->size() == 0; }, 8000ms));
  EXPECT_EQ(buf->bytes(), 0u);
  buf->close();
  EXPECT_FALSE(buf->put(p1, msg(4)));
  // Capacity.
  auto full = std::make_shared<earlyMsgBuffer>();
  for (size_t i = 0; i < earlyMsgCapacity; ++i) ASSERT_TRUE(full->put(HashID(std::to_string(i)), Msg()));
  EXPECT_FALSE(full->put(HashID("one more"), Msg()));
  full->close();
  EXPECT_EQ(full->size(), 0u);
  // A byte budget across all peers: large messages for many unknown peers
  // cannot pin megabytes.
  auto big = std::make_shared<earlyMsgBuffer>();
  const size_t len = 8000;
  size_t accepted = 0;
  for (size_t i = 0; i < 1000; ++i) {
    auto b = pool->Get();
    accepted += big->put(HashID("big" + std::to_string(i)), Msg(pool, std::move(b), 0, len));
  }
  EXPECT_EQ(accepted, earlyMsgMaxBytes / len);
  EXPECT_LE(big->bytes(), earlyMsgMaxBytes);
  big->close();
}

TEST(RelayClient, BadTokensAreRefused) {
  auto svc = StartService();
  {
    std::string key = NewKey();
    Peer p(svc->URL(), TokenFor(key, "wrong-secret"));
    Error err = p.client->Connect(Background());
    ASSERT_TRUE(err);
    EXPECT_FALSE(p.client->Ready());
  }
  {
    // A token issued to someone else.
    Peer p(svc->URL(), TokenFor(NewKey()));
    EXPECT_TRUE(p.client->Connect(Background()));
  }
  {
    Peer p(svc->URL(), std::make_shared<TokenStore>());
    EXPECT_TRUE(p.client->Connect(Background()));
  }
  svc->SetRefuseAuth(true);
  {
    Peer p(svc->URL());
    EXPECT_TRUE(p.client->Connect(Background()));
  }
  EXPECT_EQ(svc->Count("auth_refused"), 4u);
  EXPECT_EQ(svc->Count("auth_ok"), 0u);
  svc->SetRefuseAuth(false);
  Peer ok(svc->URL());
  EXPECT_FALSE(ok.client->Connect(Background()));
}

TEST(RelayClient, UnreachableServerFailsToDial) {
  // A port nobody listens on: take one and free it.
  std::string url;
  {
    auto svc = StartService();
    url = svc->URL();
  }
  Peer p(url);
  Error err = p.client->Connect(Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("dial via FQDN: ", 0), 0u) << err.Message();
}

TEST(RelayClient, HealthCheckTimeoutClosesWithoutReadError) {
  auto svc = StartService(50ms);
  Peer a(svc->URL());
  a.client->heartbeatTimeout = 400ms;
  sltest::LogCapture logs;
  ASSERT_FALSE(a.client->Connect(Background()));
  ASSERT_TRUE(Eventually([&] { return svc->Count("health_checks_answered") >= 10; }));
  EXPECT_TRUE(a.client->Ready()) << "health checks keep the connection";
  svc->SetHealthChecks(false);
  ASSERT_TRUE(Eventually([&] { return a.disconnects == 1; }));
  EXPECT_FALSE(a.client->Ready());
  EXPECT_TRUE(logs.Contains("health check timeout"));
  EXPECT_FALSE(logs.Contains("failed to read message from relay server"));
}

TEST(RelayClient, ServerCloseEndsTheConnectionAndNotifies) {
  auto svc = StartService();
  Peer a(svc->URL()), b(svc->URL());
  ASSERT_FALSE(a.client->Connect(Background()));
  ASSERT_FALSE(b.client->Connect(Background()));
  auto ab = a.client->OpenConn(Background(), b.key);
  ASSERT_TRUE(ab.ok());
  sltest::LogCapture logs;
  EXPECT_EQ(svc->CloseAll(true), 2);
  ASSERT_TRUE(Eventually([&] { return a.disconnects == 1 && b.disconnects == 1; }));
  EXPECT_FALSE(a.client->Ready());
  EXPECT_EQ(ReadString(**ab), "error: use of closed network connection");
  EXPECT_TRUE(logs.Contains("relay connection close by server"));
  // The same client connects again.
  ASSERT_FALSE(a.client->Connect(Background()));
  EXPECT_TRUE(a.client->Ready());
}

TEST(RelayClient, OwnerCloseSendsCloseAndNotifiesOnce) {
  auto svc = StartService();
  Peer a(svc->URL());
  ASSERT_FALSE(a.client->Connect(Background()));
  ASSERT_TRUE(Eventually([&] { return svc->Sessions() == 1; }));
  sltest::LogCapture logs;
  ASSERT_FALSE(a.client->Close());
  EXPECT_TRUE(Eventually([&] { return svc->Sessions() == 0; }));
  ASSERT_TRUE(Eventually([&] { return a.disconnects == 1; }));
  EXPECT_TRUE(logs.Contains("relay connection was already marked as not running"));
  EXPECT_FALSE(a.client->Close()) << "idempotent";
  EXPECT_FALSE(a.client->Ready());
  auto r = a.client->ServerInstanceURL();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "relay connection is not established");
}

// The read loop holds the client while it runs; once Close returns nothing of it may be left, whether the
// owner or the server ended the connection.
TEST(RelayClient, CloseLeavesNoReadLoopBehind) {
  auto svc = StartService();
  // The loop logs on its way out after the owner's close; slowing that line widens the window in which a
  // Close that does not wait for the loop would return early.
  auto level = sl::log::Default().GetLevel();
  sl::log::Default().SetLevel(sl::log::Level::Info);
  auto testThread = std::this_thread::get_id();
  sl::log::Default().SetWriter([testThread](std::string_view line) {
    if (std::this_thread::get_id() != testThread && line.find("already marked as not running") != line.npos)
      std::this_thread::sleep_for(300ms);
  });
  struct Restore {
    sl::log::Level level;
    ~Restore() {
      sl::log::Default().SetOutputFd(2);
      sl::log::Default().SetLevel(level);
    }
  } restore{level};
  for (bool serverFirst : {false, true}) {
    SCOPED_TRACE(serverFirst ? "server closed first" : "owner closed");
    Peer a(svc->URL());
    ASSERT_FALSE(a.client->Connect(Background()));
    ASSERT_TRUE(Eventually([&] { return svc->Sessions() == 1; }));
    if (serverFirst) {
      EXPECT_EQ(svc->CloseAll(true), 1);
      ASSERT_TRUE(Eventually([&] { return a.disconnects == 1; }));
    }
    ASSERT_FALSE(a.client->Close());
    EXPECT_EQ(a.client.use_count(), 1);
    ASSERT_TRUE(Eventually([&] { return svc->Sessions() == 0; }));
  }
}

TEST(RelayClient, ConnectContextEndingClosesTheConnection) {
  auto svc = StartService();
  Peer a(svc->URL());
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_FALSE(a.client->Connect(ctx));
  cancel();
  ASSERT_TRUE(Eventually([&] { return !a.client->Ready() && svc->Sessions() == 0; }));
}

TEST(RelayClient, WriteAfterTheConnectionWasReplacedFails) {
  auto svc = StartService();
  Peer a(svc->URL()), b(svc->URL());
  ASSERT_FALSE(a.client->Connect(Background()));
  ASSERT_FALSE(b.client->Connect(Background()));
  auto first = a.client->OpenConn(Background(), b.key);
  ASSERT_TRUE(first.ok());
  ASSERT_FALSE((*first)->Close());
  auto second = a.client->OpenConn(Background(), b.key);
  ASSERT_TRUE(second.ok());
  auto w = (*first)->Write("x", 1);
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), ErrConnClosed));
  EXPECT_TRUE(Is((*first)->Close(), ErrConnClosed) || (*first)->Close().Message() == "conn reference mismatch");
  EXPECT_TRUE((*second)->Write("y", 1).ok());
}

}  // namespace
}  // namespace sl::relay
