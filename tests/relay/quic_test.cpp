// The QUIC transport against the lab's relay service: dial, auth and relayed
// datagrams between two clients; the transport choice per mode; the
// oversized-datagram fallback to WebSocket; a server close; certificate
// checks. The lab's throwaway CA is trusted through SL_RELAY_EXTRA_ROOTS.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <regex>
#include <thread>

#include "core/wgkey.hpp"
#include "relay/client.hpp"
#include "relay/tls_trust.hpp"
#include "relay/transport.hpp"
#include "relay_test_util.hpp"
#include "support/tempdir.hpp"
#include "tools/meshlab/lab.hpp"

namespace sl::relay {
namespace {

using namespace std::chrono_literals;
using sltest::Eventually;

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // Keeps the previous value, if any, so the destructor can restore it, or unset the variable when
  // there was none.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the caller's name string must outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

// A WireGuard datagram at interface MTU 1280: the inner packet plus 32 bytes
// of WireGuard framing; with the relay header it is a 1350-byte message.
constexpr size_t kFullSizeWG = 1280 + 32;

// Each test gets a fresh lab with one relay service, whose CA is written to a temp file named by
// the extra-roots variable for the whole test, and the relay's URL.
class RelayQUIC : public ::testing::Test {
 protected:
  void SetUp() override {
    meshlab::LabOptions o;
    o.relayServices = 1;
    o.relayHealthCheckInterval = 1s;
    auto lab = meshlab::Lab::Start(o);
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    lab_ = std::move(*lab);
    ASSERT_FALSE(lab_->RelayCAPEM().empty());
    caFile_ = dir_.Write("relay-ca.pem", lab_->RelayCAPEM());
    // roots_ is declared after dir_ and lab_, so it is destroyed first and the variable is
    // restored before the CA file is removed.
    roots_.emplace(kExtraRootsEnv, caFile_);
    url_ = lab_->Relay(0)->URL();
    // The relay listens on loopback; the certificate test builds its other URLs from this URL's
    // port.
    ASSERT_EQ(url_.rfind("rel://127.0.0.1:", 0), 0u) << url_;
  }

  // A relay client with a fresh WireGuard key and a count of disconnect callbacks.
  struct Peer {
    std::string key = WgKey::GeneratePrivate().PublicKey().String();
    std::shared_ptr<Client> client;
    // Shared with the listener, which runs on a thread of its own.
    std::shared_ptr<std::atomic<int>> disconnectCount = std::make_shared<std::atomic<int>>(0);
    // A reference into the shared counter for the tests to read; the listener holds its own
    // shared_ptr to the counter.
    std::atomic<int>& disconnects = *disconnectCount;
    ~Peer() {
      if (client) {
        client->SetOnDisconnectListener(nullptr);
        client->Close();
      }
    }
  };

  // Issues a lab token for the peer's key and stores it; a falsy UpdateToken result means success.
  // It then builds a client for the lab's relay with MTU 1280, and registers the listener to count
  // disconnects.
  std::unique_ptr<Peer> NewPeer(std::shared_ptr<TransportFallback> fb = nullptr) {
    auto p = std::make_unique<Peer>();
    auto ts = std::make_shared<TokenStore>();
    auto t = lab_->IssueRelayToken(p->key);
    EXPECT_FALSE(ts->UpdateToken(Token{t.payload, t.signature}));
    p->client = Client::NewClientWithServerIP(url_, std::nullopt, ts, p->key, 1280);
    p->client->subscriptionWaitLimit = 5s;
    // In Connected only a gets the fallback record.
    if (fb) p->client->SetTransportFallback(fb);
    p->client->SetOnDisconnectListener([n = p->disconnectCount](const std::string&) { (*n)++; });
    return p;
  }

  // a and b connected, each with a virtual connection to the other.
  struct Pair {
    std::unique_ptr<Peer> a, b;
    std::shared_ptr<Conn> ab, ba;
  };
  // Both peers connect, then open connections to each other. b's open runs on another thread while
  // a's runs here, so the two opens are in flight together.
  Pair Connected(std::shared_ptr<TransportFallback> fb = nullptr) {
    Pair p{NewPeer(fb), NewPeer()};
    EXPECT_FALSE(p.a->client->Connect(Background()));
    EXPECT_FALSE(p.b->client->Connect(Background()));
    auto ba = std::async(std::launch::async, [&] { return p.b->client->OpenConn(Background(), p.a->key); });
    auto ab = p.a->client->OpenConn(Background(), p.b->key);
    auto bar = ba.get();
    EXPECT_TRUE(ab.ok()) << (ab.ok() ? "" : ab.error().Message());
    EXPECT_TRUE(bar.ok()) << (bar.ok() ? "" : bar.error().Message());
    if (ab.ok()) p.ab = *ab;
    if (bar.ok()) p.ba = *bar;
    return p;
  }

  // Reads one message within the limit. The detached thread owns the promise, so a read still
  // blocked after the limit can finish later. The result is the data, an error text in angle
  // brackets, or <nothing> on timeout.
  static std::string ReadWithin(Conn& c, Duration limit = 5s) {
    auto res = std::make_shared<std::promise<std::string>>();
    auto f = res->get_future();
    std::thread([&c, res] {
      char buf[bufferSize];
      auto n = c.Read(buf, sizeof buf);
      res->set_value(n.ok() ? std::string(buf, *n) : "<error: " + n.error().Message() + ">");
    }).detach();
    if (f.wait_for(limit) != std::future_status::ready) return "<nothing>";
    return f.get();
  }

  sltest::TempDir dir_;
  std::unique_ptr<meshlab::Lab> lab_;
  std::string caFile_, url_;
  std::optional<ScopedEnv> roots_;
};

// Forces QUIC for both clients through the transport variable.
TEST_F(RelayQUIC, TwoClientsExchangeDatagramsThroughTheLab) {
  ScopedEnv mode(kTransportEnv, "quic");
  auto p = Connected();
  ASSERT_TRUE(p.ab && p.ba);
  EXPECT_EQ(p.a->client->Transport(), "quic");
  EXPECT_EQ(p.b->client->Transport(), "quic");
  // At least two QUIC sessions and exactly two successful auths, one per client.
  EXPECT_GE(lab_->Relay(0)->Count("quic_sessions"), 2u);
  EXPECT_EQ(lab_->Relay(0)->Count("auth_ok"), 2u);

  ASSERT_TRUE(p.ab->Write("over quic", 9).ok());
  EXPECT_EQ(ReadWithin(*p.ba), "over quic");
  ASSERT_TRUE(p.ba->Write("and back", 8).ok());
  EXPECT_EQ(ReadWithin(*p.ab), "and back");

  // A full-size relayed WireGuard packet fits: on loopback path MTU
  // discovery raises the budget above the 1200-byte start.
  std::string full(kFullSizeWG, 'w');
  // A repeating alphabet pattern, so a truncated or shifted payload does not compare equal.
  for (size_t i = 0; i < full.size(); ++i) full[i] = static_cast<char>('a' + i % 26);
  auto w = p.ab->Write(full.data(), full.size());
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(ReadWithin(*p.ba), full);
  auto back = p.ba->Write(full.data(), full.size());
  ASSERT_TRUE(back.ok()) << back.error().Message();
  EXPECT_EQ(ReadWithin(*p.ab), full);
  EXPECT_EQ(p.a->disconnects, 0);
}

TEST_F(RelayQUIC, OversizedDatagramReportsTheBudgetAndTheBudgetHolds) {
  ScopedEnv mode(kTransportEnv, "quic");
  auto p = Connected();  // no fallback record: the connection stays up
  ASSERT_TRUE(p.ab && p.ba);
  std::string big(3000, 'x');
  auto w = p.ab->Write(big.data(), big.size());
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), ErrDatagramTooLarge)) << w.error().Message();
  std::smatch m;
  std::string text = w.error().Message();
  ASSERT_TRUE(std::regex_search(text, m, std::regex(R"(^datagram frame too large: (\d+) byte datagram over path budget (\d+)$)")))
      << text;
  // The reported size includes the relay header: 3000 plus headerTotalSizeTransport.
  EXPECT_EQ(std::stoul(m[1]), big.size() + headerTotalSizeTransport);
  size_t budget = std::stoul(m[2]);
  std::printf("QUIC datagram budget on loopback: %zu bytes (full-size relayed packet: %zu)\n", budget,
              kFullSizeWG + headerTotalSizeTransport);
  // The path budget must hold a full-size relayed packet, kFullSizeWG plus the header.
  EXPECT_GE(budget, kFullSizeWG + headerTotalSizeTransport);
  // Exactly the budget goes through; one byte more does not.
  std::string edge(budget - headerTotalSizeTransport, 'e');
  ASSERT_TRUE(p.ab->Write(edge.data(), edge.size()).ok());
  EXPECT_EQ(ReadWithin(*p.ba), edge);
  // One byte over the budget is refused with the same error.
  edge.push_back('e');
  auto over = p.ab->Write(edge.data(), edge.size());
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(Is(over.error(), ErrDatagramTooLarge));
  EXPECT_TRUE(p.a->client->Ready()) << "without a fallback record the connection stays";
  ASSERT_TRUE(p.ab->Write("still here", 10).ok());
  EXPECT_EQ(ReadWithin(*p.ba), "still here");
}

TEST_F(RelayQUIC, OversizedDatagramFallsBackToWebSocket) {
  // QUIC first, WebSocket when it fails: the first dial is QUIC.
  ScopedEnv mode(kTransportEnv, "prefer-quic");
  sltest::LogCapture logs;
  auto fb = std::make_shared<TransportFallback>();
  auto p = Connected(fb);
  ASSERT_TRUE(p.ab && p.ba);
  ASSERT_EQ(p.a->client->Transport(), "quic");
  std::string big(4000, 'x');
  auto w = p.ab->Write(big.data(), big.size());
  ASSERT_FALSE(w.ok());
  EXPECT_TRUE(Is(w.error(), ErrDatagramTooLarge));
  // The refusal is recorded against this relay's URL.
  EXPECT_TRUE(fb->avoidDatagramSized(url_));
  // The client closed its connection and told its listener.
  ASSERT_TRUE(Eventually([&] { return p.a->disconnects.load() == 1; }));
  EXPECT_FALSE(p.a->client->Ready());
  // The log names the avoidance period, ten minutes.
  EXPECT_TRUE(logs.Contains("avoiding datagram-sized transport for 10m0s")) << logs.Text();
  // b hears that a went offline and drops its connection to a.
  ASSERT_TRUE(Eventually([&] { return !p.b->client->HasConns(); }));

  // The next connection to that server goes over WebSocket.
  ASSERT_FALSE(p.a->client->Connect(Background()));
  // Although the mode prefers QUIC, the record for this URL makes the reconnect use WebSocket.
  EXPECT_EQ(p.a->client->Transport(), "ws");
  EXPECT_TRUE(logs.Contains("relay recently rejected a datagram-sized transport, avoiding it"));
  EXPECT_EQ(fb->avoidDatagramSized(url_), true);
  auto ba = std::async(std::launch::async, [&] { return p.b->client->OpenConn(Background(), p.a->key); });
  auto ab = p.a->client->OpenConn(Background(), p.b->key);
  auto bar = ba.get();
  ASSERT_TRUE(ab.ok()) << ab.error().Message();
  ASSERT_TRUE(bar.ok()) << bar.error().Message();
  // a's transport now takes the large message (WebSocket is not
  // datagram-sized); b is still on QUIC, so only small ones reach it.
  ASSERT_TRUE((*ab)->Write(big.data(), big.size()).ok());
  ASSERT_TRUE((*ab)->Write("over websocket", 14).ok());
  EXPECT_EQ(ReadWithin(**bar), "over websocket");
  EXPECT_EQ(p.b->client->Transport(), "quic");
}

// Drives the dialer by hand. It dials, sends an auth message built from a lab token and reads the
// response. It then waits until the relay lists the key online and has the relay close its
// sessions.
TEST_F(RelayQUIC, ServerCloseWithCodeZeroReadsAsClosedByServer) {
  auto d = QUICDialer();
  EXPECT_EQ(d.Protocol, "quic");
  EXPECT_TRUE(d.datagramSized);
  // Dial gets the relay URL and an empty server name.
  auto c = d.Dial(Background(), url_, "");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ((*c)->Protocol(), "quic");
  std::string key = WgKey::GeneratePrivate().PublicKey().String();
  auto t = lab_->IssueRelayToken(key);
  TokenStore ts;
  ASSERT_FALSE(ts.UpdateToken(Token{t.payload, t.signature}));
  auto auth = MarshalAuthMsg(ts.TokenBinary(), HashID(key));
  ASSERT_TRUE(auth.ok());
  ASSERT_FALSE((*c)->Write(*auth));
  uint8_t buf[MaxHandshakeRespSize];
  auto n = (*c)->Read(buf, sizeof buf, 5s);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  // The auth response carries the relay URL, which must equal the one dialled.
  auto inst = UnmarshalAuthResponse(View(buf, *n));
  ASSERT_TRUE(inst.ok());
  EXPECT_EQ(*inst, url_);
  ASSERT_TRUE(Eventually([&] { return lab_->Relay(0)->Online(HashID(key).String()); }));

  // Exactly one session, this connection, is expected to be closed.
  EXPECT_EQ(lab_->Relay(0)->CloseAll(false), 1);
  auto r = (*c)->Read(buf, sizeof buf, 5s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrClosedByServer)) << r.error().Message();
  EXPECT_EQ(r.error().Message(), "closed by server");
  // Writes fail the same way; Close stays quiet and can be repeated.
  EXPECT_TRUE(Is((*c)->Write(*auth), ErrClosedByServer));
  EXPECT_FALSE((*c)->Close());
  EXPECT_FALSE((*c)->Close());
}

// Each case dials with or without trust in the lab CA, and every failure must mention the
// certificate. The rels scheme on the same port and a kept name of localhost over an IP dial are
// both expected to succeed.
TEST_F(RelayQUIC, ServerIsVerifiedByRootAndName) {
  std::string port = url_.substr(url_.rfind(':') + 1);
  struct Case {
    std::string name;
    std::string url;
    std::string serverName;
    bool trustLab;
    bool ok;
  } cases[] = {
      {"ip literal in url", url_, "", true, true},
      {"name in url", "rel://localhost:" + port, "", true, true},
      {"ip dialled, name kept", url_, "localhost", true, true},
      {"rels scheme, same port", "rels://127.0.0.1:" + port, "", true, true},
      {"wrong name", url_, "elsewhere.invalid", true, false},
      {"untrusted root", url_, "", false, false},
  };
  for (const auto& c : cases) {
    std::optional<ScopedEnv> noRoots;
    // An empty extra-roots value for this case only; the optional restores the fixture's value at
    // the end of each iteration.
    if (!c.trustLab) noRoots.emplace(kExtraRootsEnv, "");
    auto [ctx, cancel] = WithTimeout(Background(), 10s);
    auto conn = QUICDialer().Dial(ctx, c.url, c.serverName);
    cancel();
    EXPECT_EQ(conn.ok(), c.ok) << c.name << ": " << (conn.ok() ? "connected" : conn.error().Message());
    if (!conn.ok() && !c.ok) {
      // A failure that should happen must name the certificate, not some other cause.
      EXPECT_NE(conn.error().Message().find("certificate"), std::string::npos) << c.name << ": " << conn.error().Message();
    }
    if (conn.ok()) (*conn)->Close();
  }
}

TEST_F(RelayQUIC, NoServerOnThePortFailsFast) {
  // A UDP port nobody listens on answers with port unreachable.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  // Binding and then closing gives a loopback port that was free a moment ago and now has no
  // listener.
  close(fd);
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  auto conn = QUICDialer().Dial(ctx, "rel://127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "");
  // Any context error means the 20-second limit ran out; the dial must fail sooner, with refused
  // in its message.
  bool timedOut = ctx.Err() != Error();
  cancel();
  ASSERT_FALSE(conn.ok());
  EXPECT_FALSE(timedOut) << "refused at once, not by the dial limit";
  EXPECT_NE(conn.error().Message().find("refused"), std::string::npos) << conn.error().Message();
}

// With MTU 1280 or 1000, the Auto and prefer modes include QUIC in the listed order. At 1420 only
// the forced QUIC mode keeps it, and the other modes get WebSocket alone. Each QUIC dialer must be
// datagram-sized, and every dialer must have a Dial function.
TEST(RelayTransportModes, BaseDialersPerModeAndMTU) {
  struct Case {
    TransportMode mode;
    int mtu;
    std::vector<std::string> want;
  } cases[] = {
      {TransportMode::Auto, 1280, {"quic", "ws"}},
      {TransportMode::PreferQUIC, 1280, {"quic", "ws"}},
      {TransportMode::PreferWS, 1280, {"ws", "quic"}},
      {TransportMode::QUIC, 1280, {"quic"}},
      {TransportMode::WS, 1280, {"ws"}},
      {TransportMode::Auto, 1420, {"ws"}},
      {TransportMode::PreferQUIC, 1420, {"ws"}},
      {TransportMode::PreferWS, 1420, {"ws"}},
      {TransportMode::QUIC, 1420, {"quic"}},
      {TransportMode::Auto, 1000, {"quic", "ws"}},
  };
  sltest::LogCapture logs;
  for (const auto& c : cases) {
    auto d = BaseDialers(c.mode, c.mtu, log::WithField("relay", "test"));
    std::vector<std::string> got;
    for (const auto& x : d) {
      got.push_back(x.Protocol);
      EXPECT_EQ(x.datagramSized, x.Protocol == "quic");
      EXPECT_TRUE(static_cast<bool>(x.Dial));
    }
    EXPECT_EQ(got, c.want) << ToString(c.mode) << " mtu " << c.mtu;
    // Dropping datagram-sized dialers must leave only WebSocket ones.
    auto rest = NonDatagramDialers(d);
    for (const auto& x : rest) EXPECT_EQ(x.Protocol, "ws");
  }
  // Both lines must have been logged during the loop: the avoidance at MTU 1420 and the forced
  // QUIC mode.
  EXPECT_TRUE(logs.Contains("MTU 1420 exceeds default (1280), avoiding datagram-sized transports"));
  EXPECT_TRUE(logs.Contains("SL_RELAY_TRANSPORT=quic, using QUIC transport"));
}

}  // namespace
}  // namespace sl::relay
