// The userspace proxy's life cycle over an in-memory relayed connection and a
// real userspace bind whose relayed receive path the test drives itself.
#include "client/internal/peerrelay/bind_proxy.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <thread>

#include "ice/ice_bind.hpp"
#include "peerrelay_test_util.hpp"
#include "wireguard/bind.hpp"

namespace sl::peer {
namespace {

using namespace std::chrono_literals;
using sltest::Eventually;

using sltest::MemConn;

std::vector<uint8_t> Datagram(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

const IPAddrPort kPeerEndpoint(*IPAddr::Parse("100.64.3.7"), 51820);

struct Fixture {
  ::sl::ice::ICEBind bind{wg::NewStdBind(), {*Prefix::Parse("100.64.0.0/10")}, {*IPAddr::Parse("127.0.0.1")}, 1280};
  ProxyFactory factory = NewBindProxyFactory(&bind, 1280);
  std::shared_ptr<Proxy> NewProxy() {
    auto p = factory();
    EXPECT_TRUE(p.ok());
    return *p;
  }
};

// Plays the WireGuard device's relayed receiver on an opened bind.
struct RelayedReceiver {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<uint8_t>, IPAddrPort>> got;
  std::thread t;
  ::sl::ice::ICEBind* bind;
  RelayedReceiver(::sl::ice::ICEBind* b, const wg::ReceiveFunc& f) : bind(b) {
    t = std::thread([this, f] {
      std::vector<uint8_t> storage(2048);
      std::vector<wg::PacketBuf> bufs{wg::PacketBuf(storage)};
      std::vector<size_t> sizes(1);
      std::vector<wg::EndpointPtr> eps(1);
      while (true) {
        auto n = f(bufs, sizes, eps);
        if (!n) return;
        std::lock_guard lk(mu);
        for (size_t i = 0; i < *n; ++i)
          got.emplace_back(std::vector<uint8_t>(storage.begin(), storage.begin() + long(sizes[i])),
                           eps[i]->DstAddrPort());
        cv.notify_all();
      }
    });
  }
  // Closing the bind ends the receive function.
  ~RelayedReceiver() {
    (void)bind->Close();
    t.join();
  }
  std::optional<std::pair<std::vector<uint8_t>, IPAddrPort>> Next(std::chrono::milliseconds wait = 5s) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, wait, [&] { return !got.empty(); })) return std::nullopt;
    auto r = got.front();
    got.erase(got.begin());
    return r;
  }
};

TEST(BindProxy, FakeAddressMirrorsThePeerAndIsUniquePerProxy) {
  Fixture f;
  auto c1 = std::make_shared<MemConn>(), c2 = std::make_shared<MemConn>();
  auto p1 = f.NewProxy(), p2 = f.NewProxy();
  EXPECT_FALSE(p1->EndpointAddr().IsValid()) << "no address before a connection";
  ASSERT_FALSE(p1->AddRelayedConn(Background(), kPeerEndpoint, c1));
  ASSERT_FALSE(p2->AddRelayedConn(Background(), kPeerEndpoint, c2));
  EXPECT_EQ(p1->EndpointAddr().String(), "127.1.3.7:51820");
  EXPECT_NE(p2->EndpointAddr().Addr(), p1->EndpointAddr().Addr()) << "an ICE and a relay proxy of one peer coexist";
  EXPECT_EQ(p2->EndpointAddr().Port(), 51820);
  EXPECT_TRUE(p1->AddRelayedConn(Background(), kPeerEndpoint, c1)) << "one connection per proxy";
  EXPECT_TRUE(p1->AddRelayedConn(Background(), kPeerEndpoint, nullptr));

  // WireGuard's sends to each fake address go to that proxy's connection
  // (written by the proxy's own writer).
  for (auto& [p, c, fill] : {std::tuple{p1, c1, uint8_t(1)}, std::tuple{p2, c2, uint8_t(2)}}) {
    auto ep = f.bind.ParseEndpoint(p->EndpointAddr().String());
    ASSERT_TRUE(ep.ok());
    auto d = Datagram(100, fill);
    std::span<const uint8_t> one[1] = {d};
    ASSERT_FALSE(f.bind.Send(one, *ep));
    ASSERT_TRUE(Eventually([c = c] { return c->Sent().size() == 1u; }));
    EXPECT_EQ(c->Sent()[0], d);
  }
  // InjectPacket sends through the connection too.
  auto pkt = Datagram(60, 9);
  ASSERT_FALSE(p1->InjectPacket(pkt));
  EXPECT_EQ(c1->Sent().back(), pkt);

  // Closing frees the address and unregisters it from the bind.
  const auto addr1 = p1->EndpointAddr();
  ASSERT_FALSE(p1->CloseConn());
  EXPECT_EQ(c1->Closes(), 1);
  EXPECT_TRUE(p1->InjectPacket(pkt));
  auto ep = f.bind.ParseEndpoint(addr1.String());
  ASSERT_TRUE(ep.ok());
  std::span<const uint8_t> one[1] = {pkt};
  (void)f.bind.Send(one, *ep);  // the closed bind's own socket fails it
  EXPECT_EQ(c1->Sent().size(), 2u) << "nothing reaches a closed proxy's connection";
  auto p3 = f.NewProxy();
  ASSERT_FALSE(p3->AddRelayedConn(Background(), kPeerEndpoint, std::make_shared<MemConn>()));
  EXPECT_EQ(p3->EndpointAddr(), addr1) << "a freed address is handed out again";
}

TEST(BindProxy, DeliversWhileWorkingHoldsWhilePausedAndActsAsTheRedirectedSource) {
  Fixture f;
  auto opened = f.bind.Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  auto recv = std::make_unique<RelayedReceiver>(&f.bind, opened->receivers.back());
  auto c = std::make_shared<MemConn>();
  auto proxyP = f.NewProxy();
  auto* proxy = static_cast<BindProxy*>(proxyP.get());
  ASSERT_FALSE(proxy->AddRelayedConn(Background(), kPeerEndpoint, c));

  // Paused at first: read and held, not handed over.
  c->Push(Datagram(40, 1));
  ASSERT_TRUE(Eventually([&] { return proxy->Stats().held == 1; }));
  EXPECT_FALSE(recv->Next(100ms)) << "nothing handed over while paused";
  proxy->Work();
  c->Push(Datagram(41, 2));
  for (const auto& want : {Datagram(40, 1), Datagram(41, 2)}) {
    auto got = recv->Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, want) << "the held datagram first";
    EXPECT_EQ(got->second, proxy->EndpointAddr());
  }

  proxy->Pause();
  c->Push(Datagram(42, 3));
  ASSERT_TRUE(Eventually([&] { return proxy->Stats().held == 1; }));
  EXPECT_FALSE(recv->Next(100ms)) << "nothing handed over while paused";

  // A redirect resumes, as the new source, held datagrams first.
  const IPAddrPort other(*IPAddr::Parse("127.0.0.1"), 40000);
  proxy->RedirectAs(other);
  c->Push(Datagram(43, 4));
  for (const auto& want : {Datagram(42, 3), Datagram(43, 4)}) {
    auto got = recv->Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, want);
    EXPECT_EQ(got->second, other);
  }
  // Work ends the redirect: the relayed path speaks as itself again.
  proxy->Work();
  c->Push(Datagram(44, 5));
  auto got = recv->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->second, proxy->EndpointAddr());

  // The largest datagram passes whole; a larger one is not cut but dropped.
  c->Push(Datagram(1280 + kBindProxyMTUOverhead + 1, 5));
  c->Push(Datagram(1280 + kBindProxyMTUOverhead, 6));
  got = recv->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, Datagram(1280 + kBindProxyMTUOverhead, 6));
  EXPECT_EQ(proxy->Stats().dropped, 1u);
  // The proxy counts a delivery after the hand-over returns, so the receiver
  // may see the datagram first.
  EXPECT_TRUE(Eventually([&] { return proxy->Stats().delivered == 6u; })) << proxy->Stats().delivered;
  EXPECT_EQ(proxy->Stats().received, 7u);

  ASSERT_FALSE(proxy->CloseConn());
}

// What the remote sends before the owner resumes the proxy (its first
// handshake, typically, while WireGuard does not know the peer yet) is kept,
// in order, up to a bound; beyond it datagrams are dropped, never queued
// without end.
TEST(BindProxy, APausedProxyKeepsABoundedQueueAndHandsItOverInOrder) {
  Fixture f;
  auto opened = f.bind.Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  auto recv = std::make_unique<RelayedReceiver>(&f.bind, opened->receivers.back());
  auto c = std::make_shared<MemConn>();
  auto proxyP = f.NewProxy();
  auto* proxy = static_cast<BindProxy*>(proxyP.get());
  ASSERT_FALSE(proxy->AddRelayedConn(Background(), kPeerEndpoint, c));

  auto numbered = [](size_t i) {
    std::vector<uint8_t> d(64, 0);
    d[0] = uint8_t(i >> 8);
    d[1] = uint8_t(i);
    return d;
  };
  const size_t extra = 5, sent = kBindProxyHeldDatagrams + extra;
  for (size_t i = 0; i < sent; ++i) c->Push(numbered(i));
  ASSERT_TRUE(Eventually([&] { return proxy->Stats().received == sent; }));
  EXPECT_EQ(proxy->Stats().held, kBindProxyHeldDatagrams);
  EXPECT_EQ(proxy->Stats().dropped, extra) << "the ones beyond the bound";
  EXPECT_FALSE(recv->Next(100ms));

  proxy->Work();
  c->Push(numbered(9999));  // read after the resume: after every held one
  for (size_t i = 0; i < kBindProxyHeldDatagrams; ++i) {
    auto got = recv->Next();
    ASSERT_TRUE(got) << i;
    ASSERT_EQ(got->first, numbered(i)) << "oldest first";
  }
  auto got = recv->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, numbered(9999));
  EXPECT_EQ(proxy->Stats().held, 0u);

  // Closing forgets what a paused proxy still holds.
  proxy->Pause();
  c->Push(numbered(1));
  ASSERT_TRUE(Eventually([&] { return proxy->Stats().held == 1; }));
  ASSERT_FALSE(proxy->CloseConn());
  EXPECT_EQ(proxy->Stats().held, 0u);
  proxy->Work();  // after the close: hands nothing over
  EXPECT_FALSE(recv->Next(100ms));
}

TEST(BindProxy, ClosingNeverReportsADisconnectAndIsIdempotent) {
  Fixture f;
  auto c = std::make_shared<MemConn>();
  auto p = f.NewProxy();
  auto calls = std::make_shared<std::atomic<int>>(0);
  p->SetDisconnectListener([calls] { (*calls)++; });
  ASSERT_FALSE(p->AddRelayedConn(Background(), kPeerEndpoint, c));
  p->Work();
  ASSERT_FALSE(p->CloseConn());
  ASSERT_FALSE(p->CloseConn());
  EXPECT_EQ(c->Closes(), 1);
  c->Fail();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*calls, 0);

  // A proxy that never got a connection closes too.
  auto q = f.NewProxy();
  EXPECT_FALSE(q->CloseConn());
  EXPECT_TRUE(q->AddRelayedConn(Background(), kPeerEndpoint, std::make_shared<MemConn>()));
}

TEST(BindProxy, AFailedConnectionIsReportedOnceFromTheProxysThread) {
  Fixture f;
  struct Case {
    const char* name;
    bool listenerFirst;
  };
  for (const Case& tc : {Case{"listener set before the failure", true}, Case{"listener set after it", false}}) {
    SCOPED_TRACE(tc.name);
    auto c = std::make_shared<MemConn>();
    auto p = f.NewProxy();
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto where = std::make_shared<std::promise<std::thread::id>>();
    auto whereF = where->get_future();
    std::weak_ptr<Proxy> weak = p;
    // Closing from inside the listener must return.
    auto listener = [calls, weak, where] {
      if ((*calls)++ == 0) {
        if (auto self = weak.lock()) {
          EXPECT_FALSE(self->CloseConn());
        }
        where->set_value(std::this_thread::get_id());
      }
    };
    if (tc.listenerFirst) p->SetDisconnectListener(listener);
    ASSERT_FALSE(p->AddRelayedConn(Background(), kPeerEndpoint, c));
    p->Work();
    c->Fail();
    if (!tc.listenerFirst) {
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(*calls, 0);
      p->SetDisconnectListener(listener);
    }
    ASSERT_EQ(whereF.wait_for(10s), std::future_status::ready);
    EXPECT_NE(whereF.get(), std::this_thread::get_id());
    EXPECT_FALSE(p->CloseConn());
    EXPECT_EQ(c->Closes(), 1);
    p.reset();
    EXPECT_EQ(*calls, 1);
  }
}

TEST(BindProxy, CloseWhileTheListenerIsBlockedDoesNotWaitForIt) {
  Fixture f;
  auto c = std::make_shared<MemConn>();
  auto p = f.NewProxy();
  auto entered = std::make_shared<std::promise<void>>();
  std::promise<void> release;
  auto enteredF = entered->get_future();
  auto releaseF = release.get_future().share();
  p->SetDisconnectListener([entered, releaseF] {
    entered->set_value();
    releaseF.wait();
  });
  ASSERT_FALSE(p->AddRelayedConn(Background(), kPeerEndpoint, c));
  c->Fail();
  enteredF.wait();
  // The owner closes under its own lock while the listener waits for it.
  EXPECT_FALSE(p->CloseConn());
  p.reset();
  release.set_value();
}

TEST(BindProxy, TheCallersContextEndingStopsTheProxyQuietly) {
  Fixture f;
  auto c = std::make_shared<MemConn>();
  auto p = f.NewProxy();
  auto calls = std::make_shared<std::atomic<int>>(0);
  p->SetDisconnectListener([calls] { (*calls)++; });
  auto [ctx, cancel] = WithCancel(Background());
  ASSERT_FALSE(p->AddRelayedConn(ctx, kPeerEndpoint, c));
  cancel();
  ASSERT_TRUE(Eventually([&] { return c->Closes() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(*calls, 0);
  EXPECT_FALSE(p->CloseConn());
}

// WireGuard sends through the bind on its own threads: a relayed connection
// that stops taking datagrams (a relay server that stopped reading) must not
// hold those threads, nor the traffic of another proxy on the same bind. The
// proxy's queue is bounded and drops what does not fit.
TEST(BindProxy, AStalledConnectionNeverHoldsUpWireGuardOrAnotherProxy) {
  Fixture f;
  auto stalled = std::make_shared<MemConn>(), fine = std::make_shared<MemConn>();
  stalled->StallWrites(true);
  auto ps = f.NewProxy(), pf = f.NewProxy();
  ASSERT_FALSE(ps->AddRelayedConn(Background(), kPeerEndpoint, stalled));
  ASSERT_FALSE(pf->AddRelayedConn(Background(), IPAddrPort(*IPAddr::Parse("100.64.3.8"), 51820), fine));
  auto epS = f.bind.ParseEndpoint(ps->EndpointAddr().String());
  auto epF = f.bind.ParseEndpoint(pf->EndpointAddr().String());
  ASSERT_TRUE(epS.ok() && epF.ok());

  const auto d = Datagram(1200, 7);
  std::vector<std::span<const uint8_t>> batch(64, std::span<const uint8_t>(d));
  const size_t batches = (kBindProxySendQueue * 4) / batch.size(), total = batches * batch.size();
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < batches; ++i) ASSERT_FALSE(f.bind.Send(batch, *epS));
  ASSERT_FALSE(f.bind.Send(std::span<const std::span<const uint8_t>>(batch.data(), 1), *epF));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s) << "sends to a stalled connection only queue";
  ASSERT_TRUE(Eventually([&] { return stalled->BlockedWriters() == 1; })) << "the proxy's writer waits alone";

  // The other proxy's datagram goes out meanwhile.
  ASSERT_TRUE(Eventually([&] { return fine->Sent().size() == 1; }));
  auto st = static_cast<BindProxy*>(ps.get())->Stats();
  EXPECT_LE(st.queued, kBindProxySendQueue);
  // At most one queue's worth waits, and at most one is in the writer's hands.
  EXPECT_GE(st.sendDropped, total - 2 * kBindProxySendQueue) << "what did not fit was dropped";

  // Once the path takes datagrams again, what was queued goes out in order.
  stalled->StallWrites(false);
  ASSERT_TRUE(Eventually([&] {
    auto s = static_cast<BindProxy*>(ps.get())->Stats();
    return s.sent + s.sendDropped == total;
  }));
  EXPECT_EQ(stalled->Sent().size(), static_cast<BindProxy*>(ps.get())->Stats().sent);

  // Closing ends a write that is stuck on the connection.
  stalled->StallWrites(true);
  ASSERT_FALSE(f.bind.Send(batch, *epS));
  ASSERT_TRUE(Eventually([&] { return stalled->BlockedWriters() == 1; }));
  auto closed = std::async(std::launch::async, [&] { return ps->CloseConn(); });
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(closed.get());
  EXPECT_FALSE(pf->CloseConn());
}

// A connection that pushes its datagrams does so from its own receiving
// thread (a relay client's reader, a TURN client's): the proxy hands them
// over without a reader thread of its own and never makes that thread wait;
// when WireGuard falls behind, what does not fit is dropped.
TEST(BindProxy, PushedDatagramsAreHandedOverInOrderAndNeverWait) {
  Fixture f;
  auto opened = f.bind.Open(0);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  auto c = std::make_shared<MemConn>(/*push=*/true);
  auto proxyP = f.NewProxy();
  auto* proxy = static_cast<BindProxy*>(proxyP.get());
  ASSERT_FALSE(proxy->AddRelayedConn(Background(), kPeerEndpoint, c));

  auto numbered = [](size_t i) {
    std::vector<uint8_t> d(64, 0);
    d[0] = uint8_t(i >> 8);
    d[1] = uint8_t(i);
    return d;
  };
  c->Push(numbered(0));  // paused: held
  EXPECT_EQ(proxy->Stats().held, 1u);
  proxy->Work();
  // Nobody takes from the bind yet: its queue fills, the rest is dropped.
  const size_t extra = 10, sent = ::sl::ice::ICEBind::kRelayedQueue + extra;
  auto start = std::chrono::steady_clock::now();
  for (size_t i = 1; i < sent; ++i) c->Push(numbered(i));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the pushing thread never waits";
  auto st = proxy->Stats();
  EXPECT_EQ(st.received, sent);
  EXPECT_EQ(st.delivered, ::sl::ice::ICEBind::kRelayedQueue);
  EXPECT_EQ(st.dropped, extra);

  auto recv = std::make_unique<RelayedReceiver>(&f.bind, opened->receivers.back());
  for (size_t i = 0; i < 3; ++i) {
    auto got = recv->Next();
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->first, numbered(i)) << "the held one first, then in order";
    EXPECT_EQ(got->second, proxy->EndpointAddr());
  }
  ASSERT_FALSE(proxy->CloseConn());
}

// A connection whose Write only queues for a writer of its own is written
// from WireGuard's send path directly: the datagrams are there when the
// send returns, in order, with no thread of the proxy's in between.
TEST(BindProxy, AConnectionThatOnlyQueuesIsWrittenDirectly) {
  Fixture f;
  auto c = std::make_shared<MemConn>(/*push=*/true, /*neverWaits=*/true);
  auto p = f.NewProxy();
  ASSERT_FALSE(p->AddRelayedConn(Background(), kPeerEndpoint, c));
  auto ep = f.bind.ParseEndpoint(p->EndpointAddr().String());
  ASSERT_TRUE(ep.ok());
  const auto d1 = Datagram(100, 1), d2 = Datagram(120, 2);
  std::span<const uint8_t> two[2] = {d1, d2};
  ASSERT_FALSE(f.bind.Send(two, *ep));
  ASSERT_EQ(c->Sent().size(), 2u) << "written before the send returned";
  EXPECT_EQ(c->Sent()[0], d1);
  EXPECT_EQ(c->Sent()[1], d2);
  EXPECT_EQ(static_cast<BindProxy*>(p.get())->Stats().sent, 2u);
  ASSERT_FALSE(p->CloseConn());
}

TEST(BindProxy, FactoryWithoutABindFails) {
  auto f = NewBindProxyFactory(nullptr, 1280);
  EXPECT_FALSE(f().ok());
}

}  // namespace
}  // namespace sl::peer
