// Two userspace WireGuard devices whose only path to each other is a virtual
// connection through the lab's relay service, fed in and out by proxies on
// their binds.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "client/internal/peerrelay/bind_proxy.hpp"
#include "core/format.hpp"
#include "ice/ice_bind.hpp"
#include "peerrelay_test_util.hpp"
#include "wireguard/device.hpp"
#include "wireguard/fake_tun.hpp"

namespace sl::peer {
namespace {

using namespace std::chrono_literals;
using sltest::Eventually;
using sltest::FakeTun;
using sltest::Ipv4Packet;

// Each key byte becomes two lowercase hex digits, the key form the IpcSet strings in this file
// carry.
std::string HexKey(const WgKey& k) {
  std::string s;
  for (uint8_t b : k.Bytes()) s += Sprintf("%02x", b);
  return s;
}

// A WireGuard device over a FakeTun and an ICEBind, plus a proxy factory on that bind; join gives
// it a proxy later. The device owns both the TUN and the bind, so tun and bind stay valid only
// while dev lives.
struct WgNode {
  WgKey priv = WgKey::GeneratePrivate();
  std::string overlay;
  FakeTun* tun = nullptr;
  ::sl::ice::ICEBind* bind = nullptr;
  std::unique_ptr<wg::Device> dev;
  ProxyFactory factory;
  std::shared_ptr<Proxy> proxy;

  // rekeyTimeout: WireGuard's retry of an unanswered handshake.
  explicit WgNode(std::string ip, Duration rekeyTimeout = std::chrono::seconds(5)) : overlay(std::move(ip)) {
    auto t = std::make_unique<FakeTun>(1280);
    tun = t.get();
    auto b = std::make_unique<::sl::ice::ICEBind>(wg::NewStdBind(), std::vector<Prefix>{*Prefix::Parse("100.64.0.0/10")},
                                            std::vector<IPAddr>{*IPAddr::Parse("127.0.0.1")}, 1280);
    bind = b.get();
    wg::DeviceOptions o;
    o.timers.tick = 10ms;
    o.timers.rekeyTimeout = rekeyTimeout;
    dev = std::make_unique<wg::Device>(std::move(t), std::move(b), o);
    // IpcSet and Up return an error, so false is success; listen_port=0 lets the system pick the
    // port that join reads back with ListenPort.
    EXPECT_FALSE(dev->IpcSet("private_key=" + HexKey(priv) + "\nlisten_port=0\n"));
    EXPECT_FALSE(dev->Up());
    factory = NewBindProxyFactory(bind, 1280);
  }
  // The proxy closes before the device that owns its bind; after TearDown this is a second
  // CloseConn, and the relay-loss test shows a repeated close returns no error.
  ~WgNode() {
    if (proxy) (void)proxy->CloseConn();
    dev->Close();
  }
  BindProxy& P() { return static_cast<BindProxy&>(*proxy); }
  // Endpoint of the first peer, or empty when none is configured; each node here has at most one
  // peer.
  std::string Endpoint() {
    auto st = dev->Stats();
    return st.empty() ? "" : st[0].endpoint;
  }
};

// Starts a relay service, registers a relay peer under each node's public key and opens one
// virtual connection between them, ca being a's end and cb b's. While joinAtOnce holds, it then
// joins each node over its own end.
class WireGuardOverRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    svc = sltest::StartRelayService();
    ASSERT_TRUE(svc);
    ra = std::make_unique<sltest::RelayPeer>(svc->URL(), a.priv.PublicKey().String());
    rb = std::make_unique<sltest::RelayPeer>(svc->URL(), b.priv.PublicKey().String());
    ASSERT_FALSE(ra->mgr->Serve());
    ASSERT_FALSE(rb->mgr->Serve());
    std::tie(ca, cb) = sltest::OpenPair(*ra, *rb, ra->Home());
    ASSERT_TRUE(ca && cb);
    // A subclass clears the flag in its constructor, which runs before SetUp.
    if (joinAtOnce) {
      join(a, b, ca);
      join(b, a, cb);
    }
  }

  // self reaches other through conn.
  void join(WgNode& self, WgNode& other, std::shared_ptr<DatagramConn> conn) {
    auto p = self.factory();
    ASSERT_TRUE(p.ok());
    self.proxy = *p;
    // The connection is registered under the other node's overlay address paired with self's own
    // listen port.
    const IPAddrPort ep(*IPAddr::Parse(other.overlay), self.dev->ListenPort());
    ASSERT_FALSE(self.proxy->AddRelayedConn(Background(), ep, conn));
    // The peer's endpoint is the proxy's local address, so WireGuard exchanges the peer's traffic
    // with the proxy, which carries it over conn.
    ASSERT_FALSE(self.dev->IpcSet(Sprintf("public_key=%s\nendpoint=%s\nallowed_ip=%s/32\n",
                                          HexKey(other.priv.PublicKey()), self.proxy->EndpointAddr().String(),
                                          other.overlay)));
    // Until Work, the proxy holds what arrives from conn.
    self.proxy->Work();
  }

  // Runs while the relay service and peers still exist; members are destroyed after it in reverse
  // order, so the nodes go last.
  void TearDown() override {
    // Proxies go before the devices that own their binds.
    for (WgNode* n : {&a, &b})
      if (n->proxy) (void)n->proxy->CloseConn();
  }

  // A lost handshake would be retried only after an hour here.
  WgNode a{"100.64.0.1", std::chrono::hours(1)}, b{"100.64.0.2", std::chrono::hours(1)};
  bool joinAtOnce = true;
  std::shared_ptr<DatagramConn> ca, cb;
  std::unique_ptr<meshlab::RelayService> svc;
  std::unique_ptr<sltest::RelayPeer> ra, rb;
};

// The order of a connection whose local key sorts first (the responder): its
// proxy is there before WireGuard knows the peer, and it resumes only after
// configuring it (without an endpoint). The initiator's first handshake comes
// in between; it waits in the proxy and is answered, with no retry.
class WireGuardOverRelayResponderLate : public WireGuardOverRelay {
 protected:
  WireGuardOverRelayResponderLate() { joinAtOnce = false; }
};

TEST_F(WireGuardOverRelayResponderLate, TheInitiatorsFirstHandshakeWaitsForTheResponder) {
  auto p = b.factory();
  ASSERT_TRUE(p.ok());
  b.proxy = *p;
  // b's proxy is registered but not working, and b's WireGuard does not know a yet.
  ASSERT_FALSE(b.proxy->AddRelayedConn(Background(), IPAddrPort(*IPAddr::Parse(a.overlay), b.dev->ListenPort()), cb));
  join(a, b, ca);
  auto pkt = Ipv4Packet("100.64.0.1", "100.64.0.2", 300);
  a.tun->Inject(pkt);
  // The held packet is a's first handshake initiation, sent because a knows b as a peer.
  ASSERT_TRUE(Eventually([&] { return b.P().Stats().held >= 1; })) << "the first handshake reached the proxy";

  // Without an endpoint, b can learn one only from the source of the handshake it answers.
  ASSERT_FALSE(b.dev->IpcSet(Sprintf("public_key=%s\nallowed_ip=%s/32\npersistent_keepalive_interval=25\n",
                                     HexKey(a.priv.PublicKey()), a.overlay)));
  EXPECT_FALSE(b.tun->NextDelivered(300ms)) << "nothing passes a paused proxy";
  b.proxy->Work();
  // With an hour-long rekey timeout no second initiation comes within 10 seconds, so this delivery
  // means the held first one was answered.
  auto got = b.tun->NextDelivered(10s);
  ASSERT_TRUE(got) << "the handshake completed without a retry";
  EXPECT_EQ(*got, pkt);
  EXPECT_EQ(b.Endpoint(), b.proxy->EndpointAddr().String()) << "the responder learnt the endpoint from it";
  auto reply = Ipv4Packet("100.64.0.2", "100.64.0.1", 500, 0x33);
  b.tun->Inject(reply);
  auto back = a.tun->NextDelivered(10s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reply);
}

TEST_F(WireGuardOverRelay, HandshakeAndPacketsBothWays) {
  auto pkt = Ipv4Packet("100.64.0.1", "100.64.0.2", 200);
  a.tun->Inject(pkt);
  // Delivery needs the handshake first, and with the hour-long rekey timeout it must be the first
  // initiation that succeeded.
  auto got = b.tun->NextDelivered(15s);
  ASSERT_TRUE(got) << "the handshake and the first packet crossed the relay";
  EXPECT_EQ(*got, pkt);
  auto reply = Ipv4Packet("100.64.0.2", "100.64.0.1", 1200, 0x5a);
  b.tun->Inject(reply);
  auto back = a.tun->NextDelivered(15s);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reply);

  auto st = a.dev->Stats();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_FALSE(st[0].lastHandshake.IsZero());
  EXPECT_EQ(b.Endpoint(), b.proxy->EndpointAddr().String()) << "B sees A at its proxy's address";
  EXPECT_GT(svc->Count("routed"), 0u);
  EXPECT_GE(a.P().Stats().delivered, 1u);
  EXPECT_GE(b.P().Stats().delivered, 1u);
}

TEST_F(WireGuardOverRelay, PauseHoldsDeliveryAndWorkHandsItOver) {
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
  ASSERT_TRUE(b.tun->NextDelivered(15s));

  b.proxy->Pause();
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 21));
  // Exactly one, as the session from the first packet is already up and only the data packet
  // arrives.
  ASSERT_TRUE(Eventually([&] { return b.P().Stats().held == 1; })) << "it arrived and was held";
  EXPECT_FALSE(b.tun->NextDelivered(200ms));

  b.proxy->Work();
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 22));
  // A delivered packet is the Ipv4Packet size plus 20, so 41 is the held packet and 42 the new
  // one, and they must come in that order.
  for (size_t want : {41u, 42u}) {
    auto got = b.tun->NextDelivered(15s);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), want);
  }
}

TEST_F(WireGuardOverRelay, RedirectChangesTheSourceWireGuardSees) {
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
  ASSERT_TRUE(b.tun->NextDelivered(15s));
  // As if ICE had found a path at this address (nothing listens there).
  const IPAddrPort elsewhere(*IPAddr::Parse("127.0.0.1"), 9);
  // WireGuard moves a peer's endpoint to the source of its latest authenticated packet, so B's
  // endpoint for A becomes elsewhere.
  b.proxy->RedirectAs(elsewhere);
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 23));
  ASSERT_TRUE(b.tun->NextDelivered(15s));
  EXPECT_EQ(b.Endpoint(), elsewhere.String()) << "B's WireGuard roamed to the redirected source";

  // Redirecting back restores the endpoint, so B's reply goes to the proxy and reaches A as 45
  // bytes, size 25 plus 20.
  b.proxy->RedirectAs(b.proxy->EndpointAddr());
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 24));
  ASSERT_TRUE(b.tun->NextDelivered(15s));
  EXPECT_EQ(b.Endpoint(), b.proxy->EndpointAddr().String());
  b.tun->Inject(Ipv4Packet("100.64.0.2", "100.64.0.1", 25));
  auto back = a.tun->NextDelivered(15s);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size(), 45u);
}

TEST_F(WireGuardOverRelay, LosingTheRelayIsReportedOnceAndClosingInsideTheReportReturns) {
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
  ASSERT_TRUE(b.tun->NextDelivered(15s));

  auto aCalls = std::make_shared<std::atomic<int>>(0), bCalls = std::make_shared<std::atomic<int>>(0);
  auto bClosed = std::make_shared<std::promise<void>>();
  auto bClosedF = bClosed->get_future();
  a.proxy->SetDisconnectListener([aCalls] { (*aCalls)++; });
  // A weak_ptr keeps the listener, which b's proxy holds, from owning that proxy in a cycle.
  std::weak_ptr<Proxy> weakB = b.proxy;
  b.proxy->SetDisconnectListener([bCalls, weakB, bClosed] {
    // Only the first report acts; a later one would still raise bCalls and fail the count check.
    if ((*bCalls)++ != 0) return;
    if (auto p = weakB.lock()) {
      // Closing inside the proxy's own disconnect listener must return; the promise shows it did.
      EXPECT_FALSE(p->CloseConn());
    }
    bClosed->set_value();
  });

  // Stopping the service drops the relayed connection, which both proxies then report.
  svc->Stop();
  ASSERT_EQ(bClosedF.wait_for(20s), std::future_status::ready) << "CloseConn inside the listener returned";
  ASSERT_TRUE(Eventually([&] { return *aCalls == 1; }));
  EXPECT_FALSE(a.proxy->CloseConn());
  EXPECT_FALSE(a.proxy->CloseConn());
  // Leaves time for a duplicate report to show up before the counts are checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(*aCalls, 1);
  EXPECT_EQ(*bCalls, 1);
  // Nothing is carried any more.
  EXPECT_TRUE(b.proxy->InjectPacket(Ipv4Packet("100.64.0.2", "100.64.0.1", 20)));
}

}  // namespace
}  // namespace sl::peer
