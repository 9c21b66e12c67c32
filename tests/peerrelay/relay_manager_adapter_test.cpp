// The relay manager as peer connections use it, against the lab's relay
// service on loopback.
#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include "peerrelay_test_util.hpp"

namespace sl::peer {
namespace {

using namespace std::chrono_literals;
using sltest::Eventually;
using sltest::RelayPeer;

std::string ReadText(DatagramConn& c) {
  std::vector<uint8_t> buf(2048);
  auto n = c.Read(buf);
  if (!n) return "error: " + n.error().Message();
  return std::string(buf.begin(), buf.begin() + static_cast<long>(*n));
}

Error WriteText(DatagramConn& c, const std::string& s) {
  auto n = c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  if (!n) return n.error();
  EXPECT_EQ(*n, s.size());
  return Error();
}

TEST(RelayManagerAdapter, TwoPeersExchangeDatagramsThroughTheirVirtualConnections) {
  auto svc = sltest::StartRelayService();
  ASSERT_TRUE(svc);
  RelayPeer a(svc->URL(), sltest::NewPublicKey()), b(svc->URL(), sltest::NewPublicKey());
  ASSERT_FALSE(a.mgr->Serve());
  ASSERT_FALSE(b.mgr->Serve());
  EXPECT_TRUE(a.adapter->Ready());
  EXPECT_TRUE(a.adapter->HasRelayAddress());
  auto inst = a.adapter->RelayInstanceAddress();
  ASSERT_TRUE(inst.ok()) << inst.error().Message();
  EXPECT_EQ(inst->Address, svc->URL());

  auto [ca, cb] = sltest::OpenPair(a, b, a.Home());
  ASSERT_TRUE(ca && cb);
  EXPECT_EQ(ca->RemoteAddr(), svc->URL());
  EXPECT_FALSE(ca->LocalAddr().empty());

  ASSERT_FALSE(WriteText(*ca, "from a"));
  EXPECT_EQ(ReadText(*cb), "from a");
  ASSERT_FALSE(WriteText(*cb, "from b"));
  EXPECT_EQ(ReadText(*ca), "from b");
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(WriteText(*ca, "n" + std::to_string(i)));
  for (int i = 0; i < 20; ++i) EXPECT_EQ(ReadText(*cb), "n" + std::to_string(i));

  // A second connection to the same peer is the connection's "reuse" case.
  auto again = a.adapter->OpenConn(Background(), a.Home(), b.key, std::nullopt);
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(Is(again.error(), ErrRelayConnAlreadyExists));
  EXPECT_EQ(again.error().Message(), "connection already exists");

  // Close is idempotent and ends reads and writes.
  EXPECT_FALSE(ca->Close());
  EXPECT_FALSE(ca->Close());
  EXPECT_FALSE(ca->Read(std::span<uint8_t>()).ok());
  EXPECT_TRUE(WriteText(*ca, "late"));
  // After closing, the peer can be reached again.
  std::shared_ptr<DatagramConn> ca2;
  {
    auto r = a.adapter->OpenConn(Background(), a.Home(), b.key, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ca2 = *r;
  }
  ASSERT_FALSE(WriteText(*ca2, "second"));
  EXPECT_EQ(ReadText(*cb), "second");
}

TEST(RelayManagerAdapter, WithoutAHomeServerListenersAndConnectionsFail) {
  RelayPeer a("rel://127.0.0.1:1", sltest::NewPublicKey());
  // Not serving: no home server.
  auto l = a.adapter->AddCloseListener("rel://127.0.0.1:1", [] {});
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(Is(l.error(), relay::ErrRelayClientNotConnected));
  auto c = a.adapter->OpenConn(Background(), "rel://127.0.0.1:1", sltest::NewPublicKey(), std::nullopt);
  EXPECT_FALSE(c.ok());
  EXPECT_FALSE(a.adapter->Ready());
  EXPECT_FALSE(a.adapter->RelayInstanceAddress().ok());
  // Unknown ids are ignored.
  a.adapter->RemoveCloseListener(12345);
}

TEST(RelayManagerAdapter, RemovedCloseListenersNeverRunAndKeptOnesRunOnce) {
  auto svc = sltest::StartRelayService();
  ASSERT_TRUE(svc);
  RelayPeer a(svc->URL(), sltest::NewPublicKey());
  ASSERT_FALSE(a.mgr->Serve());
  const std::string home = a.Home();
  ASSERT_FALSE(home.empty());

  constexpr int kListeners = 7;
  auto counts = std::make_shared<std::array<std::atomic<int>, kListeners>>();
  auto add = [&](int i) {
    auto id = a.adapter->AddCloseListener(home, [counts, i] { (*counts)[i]++; });
    EXPECT_TRUE(id.ok()) << id.error().Message();
    return id.ok() ? *id : 0;
  };
  const uint64_t id0 = add(0);
  const uint64_t id1 = add(1);
  const uint64_t id2 = add(2);
  EXPECT_NE(id0, id1);
  a.adapter->RemoveCloseListener(id0);
  a.adapter->RemoveCloseListener(id0);  // twice: no effect
  a.adapter->RemoveCloseListener(id2);
  // These take over the slots of the removed ones; their ids are new.
  const uint64_t id3 = add(3);
  const uint64_t id4 = add(4);
  EXPECT_NE(id3, id0);
  EXPECT_NE(id4, id2);
  a.adapter->RemoveCloseListener(id4);
  add(5);
  // Removed and left free.
  a.adapter->RemoveCloseListener(add(6));
  // A removed id that a reused slot now serves does not remove the new one.
  a.adapter->RemoveCloseListener(id2);

  svc->Stop();
  ASSERT_TRUE(Eventually([&] { return (*counts)[1] == 1 && (*counts)[3] == 1 && (*counts)[5] == 1; }));
  // Every wrapper the manager holds has had its chance once the kept ones ran
  // (they start together); give stragglers a moment anyway.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ((*counts)[0], 0);
  EXPECT_EQ((*counts)[2], 0);
  EXPECT_EQ((*counts)[4], 0);
  EXPECT_EQ((*counts)[6], 0);
  EXPECT_EQ((*counts)[1], 1);
  EXPECT_EQ((*counts)[3], 1);
  EXPECT_EQ((*counts)[5], 1);
  // Removing a listener that already ran is harmless.
  a.adapter->RemoveCloseListener(id1);
}

TEST(RelayManagerAdapter, ListenersOfALostServerDoNotRunForTheNextLoss) {
  auto svc = sltest::StartRelayService();
  ASSERT_TRUE(svc);
  RelayPeer a(svc->URL(), sltest::NewPublicKey());
  ASSERT_FALSE(a.mgr->Serve());
  const std::string home = a.Home();
  auto first = std::make_shared<std::atomic<int>>(0), second = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(a.adapter->AddCloseListener(home, [first] { (*first)++; }).ok());
  auto reconnected = std::make_shared<std::atomic<int>>(0);
  a.adapter->SetOnReconnectedListener([reconnected] { (*reconnected)++; });

  // The service drops every session; the manager reconnects to it.
  EXPECT_GE(svc->CloseAll(false), 1);
  ASSERT_TRUE(Eventually([&] { return *first == 1; }));
  ASSERT_TRUE(Eventually([&] { return a.adapter->Ready() && *reconnected >= 1; }));
  ASSERT_TRUE(a.adapter->AddCloseListener(home, [second] { (*second)++; }).ok());

  EXPECT_GE(svc->CloseAll(false), 1);
  ASSERT_TRUE(Eventually([&] { return *second == 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(*first, 1);
  EXPECT_EQ(*second, 1);
}

}  // namespace
}  // namespace sl::peer
