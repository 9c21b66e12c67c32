// Two of our devices in one process, talking over loopback UDP.
#include "wireguard/device.hpp"

#include <gtest/gtest.h>

#include "core/format.hpp"
#include "fake_tun.hpp"
#include "wireguard/crypto.hpp"

namespace sl::wg {
namespace {

using sltest::FakeTun;
using sltest::Ipv4Packet;

std::string HexKey(const WgKey& k) {
  std::string s;
  for (uint8_t b : k.Bytes()) s += Sprintf("%02x", b);
  return s;
}

struct Node {
  FakeTun* tun;
  std::unique_ptr<Device> dev;
  WgKey priv = WgKey::GeneratePrivate();
  Node() {
    auto t = std::make_unique<FakeTun>();
    tun = t.get();
    DeviceOptions o;
    o.timers.tick = std::chrono::milliseconds(10);
    dev = std::make_unique<Device>(std::move(t), NewStdBind(), o);
  }
};

class DevicePair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(a.dev->IpcSet("private_key=" + HexKey(a.priv) + "\nlisten_port=0\n"));
    ASSERT_FALSE(b.dev->IpcSet("private_key=" + HexKey(b.priv) + "\n"));
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    psk = WgKey::GeneratePrivate();
    ASSERT_FALSE(a.dev->IpcSet(Sprintf("public_key=%s\npreshared_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=100.64.0.2/32\n",
                                       HexKey(b.priv.PublicKey()), HexKey(psk), b.dev->ListenPort())));
    ASSERT_FALSE(b.dev->IpcSet(Sprintf("public_key=%s\npreshared_key=%s\nallowed_ip=100.64.0.1/32\n",
                                       HexKey(a.priv.PublicKey()), HexKey(psk))));
  }
  Node a, b;
  WgKey psk;
};

TEST_F(DevicePair, PacketsFlowBothWaysAfterHandshake) {
  auto pkt = Ipv4Packet("100.64.0.1", "100.64.0.2", 100);
  a.tun->Inject(pkt);
  auto got = b.tun->NextDelivered();
  ASSERT_TRUE(got) << "first packet waits for the handshake, then arrives";
  EXPECT_EQ(*got, pkt) << "delivered without padding, byte for byte";

  // B learned A's endpoint from the handshake and can answer.
  auto reply = Ipv4Packet("100.64.0.2", "100.64.0.1", 1300, 0x11);
  b.tun->Inject(reply);
  auto back = a.tun->NextDelivered();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reply);

  // A burst in one batch.
  for (int i = 0; i < 50; ++i) a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 10 + i, static_cast<uint8_t>(i)));
  for (int i = 0; i < 50; ++i) {
    auto p = b.tun->NextDelivered();
    ASSERT_TRUE(p) << i;
    EXPECT_EQ(p->size(), static_cast<size_t>(30 + i));
  }
  auto stats = a.dev->Stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_GT(stats[0].txBytes, 0u);
  EXPECT_GT(stats[0].rxBytes, 0u);
  EXPECT_FALSE(stats[0].lastHandshake.IsZero());
}

TEST_F(DevicePair, SourceOutsideAllowedIPsIsDropped) {
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
  ASSERT_TRUE(b.tun->NextDelivered());
  // A sends a packet whose inner source B has not allowed for A.
  a.tun->Inject(Ipv4Packet("100.64.0.99", "100.64.0.2", 20));
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 21));
  auto next = b.tun->NextDelivered();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 41u) << "the spoofed packet never reaches the system";
}

TEST_F(DevicePair, NoRouteNoSend) {
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.77", 20));
  EXPECT_FALSE(b.tun->NextDelivered(std::chrono::milliseconds(300)));
}

TEST_F(DevicePair, RemovedPeerStopsAndReaddedWorks) {
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
  ASSERT_TRUE(b.tun->NextDelivered());
  ASSERT_FALSE(b.dev->IpcSet("public_key=" + HexKey(a.priv.PublicKey()) + "\nremove=true\n"));
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 22));
  EXPECT_FALSE(b.tun->NextDelivered(std::chrono::milliseconds(300)));
  EXPECT_TRUE(b.dev->Stats().empty());
  ASSERT_FALSE(b.dev->IpcSet(Sprintf("public_key=%s\npreshared_key=%s\nallowed_ip=100.64.0.1/32\n",
                                     HexKey(a.priv.PublicKey()), HexKey(psk))));
  // A still holds the old session; a fresh peer on A's side re-handshakes.
  ASSERT_FALSE(a.dev->IpcSet("public_key=" + HexKey(b.priv.PublicKey()) + "\nremove=true\n"));
  ASSERT_FALSE(a.dev->IpcSet(Sprintf("public_key=%s\npreshared_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=100.64.0.2/32\n",
                                     HexKey(b.priv.PublicKey()), HexKey(psk), b.dev->ListenPort())));
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 23));
  auto got = b.tun->NextDelivered();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 43u);
}

TEST(DeviceUapi, GetShowsWhatWasSet) {
  Node n;
  WgKey peer = WgKey::GeneratePrivate().PublicKey();
  ASSERT_FALSE(n.dev->IpcSet("private_key=" + HexKey(n.priv) + "\nlisten_port=0\nfwmark=51820\n"));
  ASSERT_FALSE(n.dev->IpcSet(Sprintf("public_key=%s\nendpoint=127.0.0.1:9\npersistent_keepalive_interval=0\n"
                                     "allowed_ip=100.64.0.0/16\nallowed_ip=fd00::/8\nprotocol_version=1\n",
                                     HexKey(peer))));
  std::string got = n.dev->IpcGet();
  EXPECT_NE(got.find("private_key=" + HexKey(n.priv) + "\n"), std::string::npos) << got;
  EXPECT_NE(got.find("fwmark=51820\n"), std::string::npos);
  EXPECT_NE(got.find("public_key=" + HexKey(peer) + "\npreshared_key=" + std::string(64, '0') +
                     "\nprotocol_version=1\nendpoint=127.0.0.1:9\nlast_handshake_time_sec=0\n"),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("allowed_ip=100.64.0.0/16\nallowed_ip=fd00::/8\n"), std::string::npos) << got;

  // replace_allowed_ips drops the old list.
  ASSERT_FALSE(n.dev->IpcSet(Sprintf("public_key=%s\nreplace_allowed_ips=true\nallowed_ip=100.64.1.0/24\n", HexKey(peer))));
  got = n.dev->IpcGet();
  EXPECT_EQ(got.find("100.64.0.0/16"), std::string::npos);
  EXPECT_NE(got.find("allowed_ip=100.64.1.0/24\n"), std::string::npos);

  // update_only never creates a peer; replace_peers removes every one.
  WgKey other = WgKey::GeneratePrivate().PublicKey();
  ASSERT_FALSE(n.dev->IpcSet("public_key=" + HexKey(other) + "\nupdate_only=true\n"));
  EXPECT_EQ(n.dev->Stats().size(), 1u);
  ASSERT_FALSE(n.dev->IpcSet("replace_peers=true\n"));
  EXPECT_TRUE(n.dev->Stats().empty());
  // Our own key is never a peer.
  ASSERT_FALSE(n.dev->IpcSet("public_key=" + HexKey(n.priv.PublicKey()) + "\n"));
  EXPECT_TRUE(n.dev->Stats().empty());
}

TEST(DeviceUapi, BadInputChangesNothing) {
  Node n;
  WgKey peer = WgKey::GeneratePrivate().PublicKey();
  const std::string pk = "public_key=" + HexKey(peer) + "\n";
  struct Case {
    std::string config;
    const char* fragment;
  } cases[] = {
      {"listen_port=70000\n", "listen_port"},
      {"private_key=zz\n", "private_key"},
      {"bogus=1\n", "invalid UAPI device key"},
      {pk + "allowed_ip=100.64.0.0/40\n", "allowed ip"},
      {pk + "endpoint=nowhere\n", "endpoint"},
      {pk + "protocol_version=2\n", "protocol version"},
      {pk + "persistent_keepalive_interval=-1\n", "keepalive"},
      {pk + "remove=yes\n", "remove"},
      {pk + "frobnicate=true\n", "invalid UAPI peer key"},
      {"no equals sign\n", "failed to parse line"},
  };
  for (const auto& c : cases) {
    Error err = n.dev->IpcSet(c.config);
    ASSERT_TRUE(err) << c.config;
    EXPECT_NE(err.Message().find(c.fragment), std::string::npos) << err.Message();
    const auto* ie = As<IpcError>(err);
    ASSERT_NE(ie, nullptr);
    EXPECT_EQ(ie->Errno(), EINVAL);
    EXPECT_TRUE(n.dev->Stats().empty()) << "a rejected operation changes nothing: " << c.config;
  }
}

TEST(DeviceFuzzEntry, GarbageIsIgnored) {
  Node n;
  ASSERT_FALSE(n.dev->IpcSet("private_key=" + HexKey(n.priv) + "\n"));
  auto ep = *n.dev->GetBind().ParseEndpoint("127.0.0.1:9");
  std::vector<std::vector<uint8_t>> datagrams = {
      {}, {1}, {4, 0, 0, 0}, std::vector<uint8_t>(148, 0), std::vector<uint8_t>(92, 0),
      std::vector<uint8_t>(64, 0), std::vector<uint8_t>(200, 4),
  };
  datagrams[3][0] = 1;
  datagrams[4][0] = 2;
  datagrams[5][0] = 3;
  for (auto& d : datagrams) {
    d.resize(std::max<size_t>(d.size(), 1));
    PacketBuf buf(d.data(), d.size());
    size_t size = d.size();
    EndpointPtr eps[1] = {ep};
    n.dev->ProcessDatagramsForTest(std::span<PacketBuf>(&buf, 1), std::span<size_t>(&size, 1), eps);
  }
  EXPECT_FALSE(n.tun->NextDelivered(std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace sl::wg
