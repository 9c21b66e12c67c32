// Two of our devices in one process, talking over loopback UDP.
#include "wireguard/device.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/format.hpp"
#include "wireguard/cookie.hpp"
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
  // bind: the standard bind when null.
  explicit Node(DeviceOptions o = {}, size_t tunBatch = 16, std::unique_ptr<Bind> bind = nullptr) {
    auto t = std::make_unique<FakeTun>(1420, tunBatch);
    tun = t.get();
    o.timers.tick = std::chrono::milliseconds(10);
    dev = std::make_unique<Device>(std::move(t), bind ? std::move(bind) : NewStdBind(), o);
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

// ---- abuse and faults

DeviceOptions FastKeepalive() {
  DeviceOptions o;
  o.timers.keepaliveTimeout = std::chrono::milliseconds(200);
  o.timers.rekeyTimeout = std::chrono::milliseconds(200);
  return o;
}

class KeepaliveOnlyPair : public ::testing::Test {
 protected:
  Node a{FastKeepalive()};
  Node b;
};

TEST_F(KeepaliveOnlyPair, IdleTunnelWithPersistentKeepaliveKeepsItsSession) {
  ASSERT_FALSE(a.dev->IpcSet("private_key=" + HexKey(a.priv) + "\nlisten_port=0\n"));
  ASSERT_FALSE(b.dev->IpcSet("private_key=" + HexKey(b.priv) + "\n"));
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  ASSERT_FALSE(a.dev->IpcSet(Sprintf("public_key=%s\nendpoint=127.0.0.1:%d\npersistent_keepalive_interval=1\n"
                                     "allowed_ip=100.64.0.2/32\n",
                                     HexKey(b.priv.PublicKey()), b.dev->ListenPort())));
  ASSERT_FALSE(b.dev->IpcSet(Sprintf("public_key=%s\nallowed_ip=100.64.0.1/32\n", HexKey(a.priv.PublicKey()))));
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
  ASSERT_TRUE(b.tun->NextDelivered());
  b.tun->Inject(Ipv4Packet("100.64.0.2", "100.64.0.1", 20));
  ASSERT_TRUE(a.tun->NextDelivered());
  Time first = a.dev->Stats()[0].lastHandshake;
  // From here on A sends only keepalives (every second, and one after B's
  // data), which B never answers. Keepalives are not data that expects an
  // answer: no new handshake may start (here it would after 400 ms).
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  EXPECT_EQ(a.dev->Stats()[0].lastHandshake, first);
  EXPECT_EQ(b.dev->Counters().initiationsConsumed, 1u);
}

// A UDP socket on loopback playing a remote host.
struct Remote {
  int fd = -1;
  uint16_t port = 0;
  explicit Remote(const char* ip = "127.0.0.1") {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Remote() { ::close(fd); }
  std::optional<std::vector<uint8_t>> Recv(int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return buf;
  }
};

// Initiations that carry a valid mac1 and, once the sender holds a cookie,
// a valid mac2: all a flooder can do without the responder's peers' keys.
struct Flooder {
  Remote sock;
  CookieGenerator gen;
  EndpointPtr ep;
  Device& dev;
  Flooder(Device& d, const WgKey& responderPub, const char* ip = "127.0.0.1") : sock(ip), dev(d) {
    Bytes32 pub;
    std::copy(responderPub.Bytes().begin(), responderPub.Bytes().end(), pub.begin());
    gen.Init(pub);
    ep = *dev.GetBind().ParseEndpoint(Sprintf("%s:%d", ip, sock.port));
  }
  std::vector<uint8_t> Initiation() {
    std::vector<uint8_t> m(kInitiationSize, 0x5a);
    m[0] = kMsgInitiation;
    m[1] = m[2] = m[3] = 0;
    gen.AddMacs(m.data(), m.size());
    return m;
  }
  void Send(int count) {
    std::vector<std::vector<uint8_t>> msgs;
    for (int i = 0; i < count; ++i) msgs.push_back(Initiation());
    std::vector<PacketBuf> bufs;
    std::vector<size_t> sizes;
    std::vector<EndpointPtr> eps;
    for (auto& m : msgs) {
      bufs.emplace_back(m.data(), m.size());
      sizes.push_back(m.size());
      eps.push_back(ep);
    }
    dev.ProcessDatagramsForTest(bufs, sizes, eps);
  }
  // One initiation without mac2 earns the cookie reply.
  bool GetCookie() {
    Send(1);
    auto reply = sock.Recv();
    return reply && reply->size() == kCookieReplySize && gen.ConsumeReply(reply->data());
  }
};

TEST(DeviceUnderLoad, OneSourceGetsOnlyAFewExpensiveHandshakes) {
  DeviceOptions o;
  o.assumeUnderLoad = true;
  Node n(o);
  ASSERT_FALSE(n.dev->IpcSet("private_key=" + HexKey(n.priv) + "\nlisten_port=0\n"));
  ASSERT_FALSE(n.dev->Up());
  Flooder flood(*n.dev, n.priv.PublicKey());
  ASSERT_TRUE(flood.GetCookie());
  EXPECT_EQ(n.dev->Counters().initiationsConsumed, 0u) << "without mac2 only a cookie reply is made";
  flood.Send(300);
  auto c = n.dev->Counters();
  EXPECT_LE(c.initiationsConsumed, 6u) << "each of these would cost a Curve25519 operation";
  EXPECT_GE(c.rateLimited, 294u);
  // A second host with its own cookie is not starved by the first.
  Flooder other(*n.dev, n.priv.PublicKey(), "127.0.0.2");
  ASSERT_TRUE(other.GetCookie());
  other.Send(1);
  EXPECT_EQ(n.dev->Counters().initiationsConsumed, c.initiationsConsumed + 1);
}

// Sends one UDP datagram with a forged source address (needs root).
bool SendSpoofed(const char* src, uint16_t sport, const char* dst, uint16_t dport, const std::vector<uint8_t>& payload) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (fd < 0) return false;
  std::vector<uint8_t> pkt(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  auto* ip = reinterpret_cast<iphdr*>(pkt.data());
  ip->version = 4;
  ip->ihl = 5;
  ip->ttl = 64;
  ip->protocol = IPPROTO_UDP;
  ip->tot_len = htons(static_cast<uint16_t>(pkt.size()));
  ::inet_pton(AF_INET, src, &ip->saddr);
  ::inet_pton(AF_INET, dst, &ip->daddr);
  auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
  udp->source = htons(sport);
  udp->dest = htons(dport);
  udp->len = htons(static_cast<uint16_t>(sizeof(udphdr) + payload.size()));
  std::copy(payload.begin(), payload.end(), pkt.begin() + sizeof(iphdr) + sizeof(udphdr));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, dst, &to.sin_addr);
  bool ok = ::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(pkt.size());
  ::close(fd);
  return ok;
}

TEST_F(DevicePair, ForgedDatagramDoesNotMoveTheReplySource) {
  if (::geteuid() != 0) GTEST_SKIP() << "forging a source address needs a raw socket";
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
  ASSERT_TRUE(b.tun->NextDelivered());
  b.tun->Inject(Ipv4Packet("100.64.0.2", "100.64.0.1", 20));
  ASSERT_TRUE(a.tun->NextDelivered());
  const std::string bAddr = Sprintf("127.0.0.1:%d", b.dev->ListenPort());
  ASSERT_EQ(a.dev->Stats()[0].endpoint, bAddr);
  // Junk "from A" to another of B's addresses: a transport message that
  // will not authenticate.
  std::vector<uint8_t> junk(64, 0x33);
  junk[0] = kMsgTransport;
  junk[1] = junk[2] = junk[3] = 0;
  ASSERT_TRUE(SendSpoofed("127.0.0.1", a.dev->ListenPort(), "127.0.0.2", b.dev->ListenPort(), junk));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // B still answers A from the address A talks to.
  b.tun->Inject(Ipv4Packet("100.64.0.2", "100.64.0.1", 21));
  ASSERT_TRUE(a.tun->NextDelivered());
  EXPECT_EQ(a.dev->Stats()[0].endpoint, bAddr);
}

TEST_F(DevicePair, OutboundTrafficSurvivesPortChangesUnderLoad) {
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
  ASSERT_TRUE(b.tun->NextDelivered());
  std::atomic<bool> stop{false};
  std::thread traffic([&] {
    while (!stop) a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 30));
  });
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(a.dev->IpcSet("listen_port=0\n")) << i;
  stop = true;
  traffic.join();
  // Drain what arrived, then a marked packet must still get through.
  while (b.tun->NextDelivered(std::chrono::milliseconds(200))) {
  }
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 77));
  std::optional<std::vector<uint8_t>> got;
  for (int i = 0; i < 3 && !(got && got->size() == 97u); ++i) got = b.tun->NextDelivered();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 97u);
}

TEST(DeviceFault, ReadFailureIsReportedOnce) {
  std::atomic<int> faults{0};
  DeviceOptions o;
  o.onFault = [&](const Error& err) {
    EXPECT_NE(err.Message().find("fake tun read failure"), std::string::npos);
    ++faults;
  };
  Node n(o);
  n.tun->FailReads(true);
  for (int i = 0; i < 100 && faults.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(faults.load(), 1);
  // Once the device works again, bringing it up restarts the reader.
  n.tun->FailReads(false);
  ASSERT_FALSE(n.dev->IpcSet("private_key=" + HexKey(n.priv) + "\nlisten_port=0\n"));
  ASSERT_FALSE(n.dev->Up());
  WgKey peer = WgKey::GeneratePrivate().PublicKey();
  Remote r;
  ASSERT_FALSE(n.dev->IpcSet(Sprintf("public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=100.64.0.2/32\n",
                                     HexKey(peer), r.port)));
  n.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
  auto init = r.Recv();
  ASSERT_TRUE(init) << "a packet for the peer starts a handshake again";
  EXPECT_EQ(init->size(), kInitiationSize);
}

TEST(DeviceUapi, MalformedLinesAreNotEchoed) {
  Node n;
  std::string secret = HexKey(WgKey::GeneratePrivate());
  Error err = n.dev->IpcSet("private_key" + secret + "\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find(secret), std::string::npos) << err.Message();
  EXPECT_EQ(err.Message().find(secret.substr(0, 16)), std::string::npos) << err.Message();
}

TEST(CookieChecker, KeyChangesRaceNoCheck) {
  // Run under ThreadSanitizer: the configuration thread re-keys while a
  // handshake thread checks macs.
  CookieChecker c;
  Bytes32 k1{}, k2{};
  k1[0] = 1;
  k2[0] = 2;
  c.Init(k1);
  std::atomic<bool> stop{false};
  std::thread t([&] {
    std::vector<uint8_t> m(kInitiationSize, 7);
    while (!stop) (void)c.CheckMac1(ByteSpan(m.data(), m.size()));
  });
  for (int i = 0; i < 2000; ++i) c.Init(i % 2 ? k1 : k2);
  stop = true;
  t.join();
  CookieGenerator g;
  g.Init(k2);
  c.Init(k2);
  std::vector<uint8_t> m(kInitiationSize, 7);
  g.AddMacs(m.data(), m.size());
  EXPECT_TRUE(c.CheckMac1(ByteSpan(m.data(), m.size())));
}

}  // namespace
}  // namespace sl::wg

namespace sl::wg {
namespace {

// ---- the parallel packet path

DeviceOptions WithWorkers(int n) {
  DeviceOptions o;
  o.workers = n;
  return o;
}

// A packet carrying its sequence number; every seventh one is large, so
// that chunks take unequal times on the workers.
std::vector<uint8_t> Numbered(const char* src, const char* dst, uint32_t seq) {
  auto p = Ipv4Packet(src, dst, seq % 7 == 0 ? 1380 : 40, static_cast<uint8_t>(seq));
  p[20] = static_cast<uint8_t>(seq >> 24);
  p[21] = static_cast<uint8_t>(seq >> 16);
  p[22] = static_cast<uint8_t>(seq >> 8);
  p[23] = static_cast<uint8_t>(seq);
  return p;
}
uint32_t SeqOf(const std::vector<uint8_t>& p) {
  return uint32_t(p[20]) << 24 | uint32_t(p[21]) << 16 | uint32_t(p[22]) << 8 | p[23];
}

class ParallelPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(a.dev->IpcSet("private_key=" + HexKey(a.priv) + "\nlisten_port=0\n"));
    ASSERT_FALSE(b.dev->IpcSet("private_key=" + HexKey(b.priv) + "\nlisten_port=0\n"));
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    ASSERT_FALSE(a.dev->IpcSet(Sprintf("public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=100.64.0.2/32\n",
                                       HexKey(b.priv.PublicKey()), b.dev->ListenPort())));
    ASSERT_FALSE(b.dev->IpcSet(Sprintf("public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=100.64.0.1/32\n",
                                       HexKey(a.priv.PublicKey()), a.dev->ListenPort())));
    a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
    ASSERT_TRUE(b.tun->NextDelivered());
    b.tun->Inject(Ipv4Packet("100.64.0.2", "100.64.0.1", 20));
    ASSERT_TRUE(a.tun->NextDelivered());
  }
  Node a{WithWorkers(3)}, b{WithWorkers(3)};
};

// Sends n numbered packets from `from` and collects what `to` delivers
// until it goes quiet; returns the sequence numbers in delivery order.
std::vector<uint32_t> Burst(Node& from, Node& to, const char* src, const char* dst, uint32_t n) {
  std::vector<uint32_t> got;
  std::thread reader([&] {
    while (auto p = to.tun->NextDelivered(std::chrono::milliseconds(1500))) got.push_back(SeqOf(*p));
  });
  for (uint32_t i = 0; i < n; ++i) {
    from.tun->Inject(Numbered(src, dst, i));
    // Paced in runs, as a TCP window would be: loopback drops what a full
    // socket buffer cannot take, and this test is about order, not loss.
    if (i % 256 == 255) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  return got;
}

TEST_F(ParallelPair, EachPeersPacketsKeepTheirOrderThroughTheWorkerPool) {
  constexpr uint32_t kN = 4000;
  std::vector<uint32_t> ab, ba;
  // Both directions at once: each side seals and opens in parallel.
  std::thread t([&] { ba = Burst(b, a, "100.64.0.2", "100.64.0.1", kN); });
  ab = Burst(a, b, "100.64.0.1", "100.64.0.2", kN);
  t.join();
  for (auto* v : {&ab, &ba}) {
    EXPECT_GT(v->size(), kN / 2) << "most packets arrive";
    for (size_t i = 1; i < v->size(); ++i) ASSERT_LT((*v)[i - 1], (*v)[i]) << "reordered at " << i;
  }
}

TEST_F(ParallelPair, BuffersAllGoBackOnceTrafficStops) {
  // Idle, the pool lends only the readers' own batches.
  auto settle = [](Node& n, size_t want) {
    for (int i = 0; i < 200 && n.dev->BuffersInUse() != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return n.dev->BuffersInUse();
  };
  // (The set-up's last packets may still be on their way out.)
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const size_t idleA = a.dev->BuffersInUse(), idleB = b.dev->BuffersInUse();
  for (int round = 0; round < 3; ++round) {
    auto got = Burst(a, b, "100.64.0.1", "100.64.0.2", 2000);
    EXPECT_GT(got.size(), 1000u);
    EXPECT_EQ(settle(a, idleA), idleA) << "round " << round;
    EXPECT_EQ(settle(b, idleB), idleB) << "round " << round;
  }
}

TEST(DeviceWorkers, InlineOnlyDeviceCarriesTraffic) {
  // workers=0: the readers seal and open everything themselves.
  Node a{WithWorkers(0)}, b{WithWorkers(0)};
  ASSERT_FALSE(a.dev->IpcSet("private_key=" + HexKey(a.priv) + "\nlisten_port=0\n"));
  ASSERT_FALSE(b.dev->IpcSet("private_key=" + HexKey(b.priv) + "\n"));
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  ASSERT_FALSE(a.dev->IpcSet(Sprintf("public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=100.64.0.2/32\n",
                                     HexKey(b.priv.PublicKey()), b.dev->ListenPort())));
  ASSERT_FALSE(b.dev->IpcSet(Sprintf("public_key=%s\nallowed_ip=100.64.0.1/32\n", HexKey(a.priv.PublicKey()))));
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
  ASSERT_TRUE(b.tun->NextDelivered());
  auto got = Burst(a, b, "100.64.0.1", "100.64.0.2", 1000);
  EXPECT_GT(got.size(), 500u);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]);
}

// The bind underneath, counting the packets of each send.
class CountingBind final : public Bind {
 public:
  explicit CountingBind(std::unique_ptr<Bind> inner) : inner_(std::move(inner)) {}
  Result<Opened> Open(uint16_t port) override { return inner_->Open(port); }
  Error Close() override { return inner_->Close(); }
  Error SetMark(uint32_t mark) override { return inner_->SetMark(mark); }
  Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    {
      std::lock_guard lk(mu_);
      sends_.push_back(bufs.size());
    }
    return inner_->Send(bufs, ep);
  }
  Result<EndpointPtr> ParseEndpoint(const std::string& s) override { return inner_->ParseEndpoint(s); }
  size_t BatchSize() const override { return inner_->BatchSize(); }
  std::vector<size_t> Sends() {
    std::lock_guard lk(mu_);
    return sends_;
  }

 private:
  std::unique_ptr<Bind> inner_;
  std::mutex mu_;
  std::vector<size_t> sends_;
};

TEST(DeviceWorkers, AReaderSendsItsWholeBatchInOneCall) {
  // The readers seal themselves; 200 packets are read at once and take
  // four chunks.
  auto counting = std::make_unique<CountingBind>(NewStdBind());
  CountingBind* counted = counting.get();
  Node a{WithWorkers(0), 256, std::move(counting)}, b{WithWorkers(0)};
  ASSERT_FALSE(a.dev->IpcSet("private_key=" + HexKey(a.priv) + "\nlisten_port=0\n"));
  ASSERT_FALSE(b.dev->IpcSet("private_key=" + HexKey(b.priv) + "\n"));
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  ASSERT_FALSE(a.dev->IpcSet(Sprintf("public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=100.64.0.2/32\n",
                                     HexKey(b.priv.PublicKey()), b.dev->ListenPort())));
  ASSERT_FALSE(b.dev->IpcSet(Sprintf("public_key=%s\nallowed_ip=100.64.0.1/32\n", HexKey(a.priv.PublicKey()))));
  a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
  ASSERT_TRUE(b.tun->NextDelivered().has_value()) << "no handshake";
  std::vector<std::vector<uint8_t>> burst;
  for (uint32_t i = 0; i < 200; ++i) burst.push_back(Numbered("100.64.0.1", "100.64.0.2", i));
  a.tun->InjectAll(std::move(burst));
  std::vector<uint32_t> got;
  while (auto p = b.tun->NextDelivered(std::chrono::milliseconds(1500))) got.push_back(SeqOf(*p));
  EXPECT_GT(got.size(), 150u);
  for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "reordered at " << i;
  const auto sends = counted->Sends();
  ASSERT_FALSE(sends.empty());
  EXPECT_EQ(*std::max_element(sends.begin(), sends.end()), 200u) << "the batch left in pieces";
}

TEST(DeviceWorkers, DefaultPoolLeavesSmallMachinesToTheReaders) {
  struct Case {
    unsigned cores;
    size_t workers;
  };
  // 0 is what the standard library reports when it cannot tell.
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{3, 3}, Case{8, 8}, Case{64, 64}}) {
    EXPECT_EQ(DefaultWorkers(c.cores), c.workers) << c.cores << " cores";
  }
}

// ---- the UDP bind's offloads against real sockets on loopback

struct BindCase {
  bool gso, gro;
};

class BindOffloads : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindOffloads, RunsArriveWholeAndInOrder) {
  StdBindOptions so;
  so.gso = GetParam().gso;
  so.gro = GetParam().gro;
  auto tx = NewStdBind(so);
  auto rx = NewStdBind(so);
  auto txOpen = tx->Open(0);
  ASSERT_TRUE(txOpen);
  auto rxOpen = rx->Open(0);
  ASSERT_TRUE(rxOpen);
  auto ep = rx->ParseEndpoint(Sprintf("127.0.0.1:%d", rxOpen->port));
  ASSERT_TRUE(ep);
  // Runs of equal sizes with a shorter tail (one GSO message each where
  // offloads are on), then odd sizes one by one.
  std::vector<std::vector<uint8_t>> sent;
  for (int run = 0; run < 3; ++run) {
    for (int i = 0; i < 40; ++i) sent.push_back(std::vector<uint8_t>(1000, static_cast<uint8_t>(run * 50 + i)));
    sent.push_back(std::vector<uint8_t>(321, static_cast<uint8_t>(run)));
  }
  for (size_t n : {7, 1400, 90, 90, 1200}) sent.push_back(std::vector<uint8_t>(n, static_cast<uint8_t>(n)));
  std::vector<std::span<const uint8_t>> spans;
  for (auto& s : sent) spans.emplace_back(s);
  ASSERT_FALSE(tx->Send(spans, *ep));

  // A watchdog ends the receive should anything be lost.
  std::atomic<bool> done{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) rx->Close();
  });
  ReceiveFunc recv;
  for (auto& r : rxOpen->receivers) {
    // The IPv4 socket's receiver is the first.
    recv = r;
    break;
  }
  std::vector<std::vector<uint8_t>> got;
  // Small batches: a coalesced message is handed out across calls.
  std::vector<std::vector<uint8_t>> storage(16, std::vector<uint8_t>(2048));
  std::vector<PacketBuf> bufs;
  for (auto& s : storage) bufs.emplace_back(s.data(), s.size());
  std::vector<size_t> sizes(16);
  std::vector<EndpointPtr> eps(16);
  while (got.size() < sent.size()) {
    auto n = recv(bufs, sizes, eps);
    if (!n) break;
    for (size_t i = 0; i < *n; ++i) {
      got.emplace_back(storage[i].begin(), storage[i].begin() + static_cast<long>(sizes[i]));
      ASSERT_TRUE(eps[i]);
      EXPECT_EQ(eps[i]->DstAddrPort().Port(), txOpen->port);
    }
  }
  done = true;
  watchdog.join();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(got[i], sent[i]) << "datagram " << i;
}

INSTANTIATE_TEST_SUITE_P(Combinations, BindOffloads,
                         ::testing::Values(BindCase{true, true}, BindCase{true, false}, BindCase{false, true},
                                           BindCase{false, false}),
                         [](const auto& info) {
                           return std::string(info.param.gso ? "Gso" : "NoGso") + (info.param.gro ? "Gro" : "NoGro");
                         });

}  // namespace
}  // namespace sl::wg

namespace sl::wg {
namespace {

// ---- tuning

DeviceOptions WithPerformance(std::optional<uint32_t> reserve, std::optional<uint32_t> batch) {
  DeviceOptions o;
  o.performance.preallocatedBuffersPerPool = reserve;
  o.performance.maxBatchSize = batch;
  return o;
}

// Waits until the device has handed every buffer back but the readers'.
size_t SettleFree(Device& d) {
  size_t last = SIZE_MAX;
  for (int i = 0; i < 200; ++i) {
    size_t used = d.BuffersInUse();
    if (used == last) break;
    last = used;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return d.BuffersAllocated() - d.BuffersInUse();
}

// Waits until the device's readers have taken their batches of buffers.
void WaitForReaders(Device& d) {
  size_t last = 0;
  for (int i = 0; i < 200; ++i) {
    size_t used = d.BuffersInUse();
    if (used > 0 && used == last) return;
    last = used;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TEST(DevicePerformance, TheBufferReserveIsReadyUpFrontAndBoundsWhatIsKept) {
  // Crypto workers, whatever the machine: chunks in flight on them hold
  // buffers while the readers go on, so a burst grows the pool.
  DeviceOptions withReserve = WithPerformance(600, std::nullopt), plain = WithWorkers(2);
  withReserve.workers = 2;
  Node a{withReserve}, b{plain};
  ASSERT_FALSE(a.dev->IpcSet("private_key=" + HexKey(a.priv) + "\nlisten_port=0\n"));
  ASSERT_FALSE(b.dev->IpcSet("private_key=" + HexKey(b.priv) + "\nlisten_port=0\n"));
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  EXPECT_EQ(a.dev->PreallocatedBuffersPerPool(), 600u);
  // Allocated at construction: the readers took their batches out of it.
  EXPECT_EQ(a.dev->BuffersAllocated(), 600u);
  EXPECT_LT(a.dev->BuffersInUse(), 600u);
  EXPECT_EQ(b.dev->PreallocatedBuffersPerPool(), 0u);

  // At run time the pool tops up at once, or lets go of what is beyond.
  WaitForReaders(*a.dev);
  a.dev->SetPreallocatedBuffersPerPool(1000);
  EXPECT_EQ(a.dev->BuffersAllocated() - a.dev->BuffersInUse(), 1000u);
  a.dev->SetPreallocatedBuffersPerPool(30);
  EXPECT_EQ(a.dev->BuffersAllocated() - a.dev->BuffersInUse(), 30u);

  ASSERT_FALSE(a.dev->IpcSet(Sprintf("public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=100.64.0.2/32\n",
                                     HexKey(b.priv.PublicKey()), b.dev->ListenPort())));
  ASSERT_FALSE(b.dev->IpcSet(Sprintf("public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=100.64.0.1/32\n",
                                     HexKey(a.priv.PublicKey()), a.dev->ListenPort())));
  // The handshake first, with room for a loaded machine: the burst's reader gives up after 1.5 s of silence.
  a.tun->Inject(Numbered("100.64.0.1", "100.64.0.2", 0));
  ASSERT_TRUE(b.tun->NextDelivered(std::chrono::seconds(20)).has_value()) << "no handshake";
  // A burst both ways needs more than the reserve; what comes back beyond
  // it is freed, while the device without one keeps all it grew to.
  std::thread t([&] { Burst(b, a, "100.64.0.2", "100.64.0.1", 3000); });
  auto got = Burst(a, b, "100.64.0.1", "100.64.0.2", 3000);
  t.join();
  EXPECT_GT(got.size(), 1500u);
  // At most the reserve (a reader may refill its batch after the last
  // buffer came back); b shows that the burst grew both pools past it.
  EXPECT_LE(SettleFree(*a.dev), 30u);
  EXPECT_GT(SettleFree(*b.dev), 30u);
}

TEST(DevicePerformance, MaxBatchSizeBoundsEachReadOfThePacketDevice) {
  struct Case {
    std::optional<uint32_t> own, process;
    size_t wantLimit, wantLargestRead;  // FakeTun offers batches of 16
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 0, 16},
      {4, std::nullopt, 4, 4},
      {std::nullopt, 3, 3, 3},
      {5, 3, 5, 5},        // the device's own options win
      {64, std::nullopt, 64, 16},  // never more than the packet device's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("own=%v process=%v", c.own.value_or(0), c.process.value_or(0)));
    if (c.process) SetProcessPerformance(Performance{std::nullopt, c.process});
    Node a{WithPerformance(std::nullopt, c.own)}, b;
    // Back to none for the next devices (0 means none).
    SetProcessPerformance(Performance{std::nullopt, 0});
    EXPECT_EQ(a.dev->MaxBatchSize(), c.wantLimit);
    ASSERT_FALSE(a.dev->IpcSet("private_key=" + HexKey(a.priv) + "\nlisten_port=0\n"));
    ASSERT_FALSE(b.dev->IpcSet("private_key=" + HexKey(b.priv) + "\nlisten_port=0\n"));
    ASSERT_FALSE(a.dev->Up());
    ASSERT_FALSE(b.dev->Up());
    ASSERT_FALSE(a.dev->IpcSet(Sprintf("public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=100.64.0.2/32\n",
                                       HexKey(b.priv.PublicKey()), b.dev->ListenPort())));
    ASSERT_FALSE(b.dev->IpcSet(Sprintf("public_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=100.64.0.1/32\n",
                                       HexKey(a.priv.PublicKey()), a.dev->ListenPort())));
    a.tun->Inject(Ipv4Packet("100.64.0.1", "100.64.0.2", 20));
    ASSERT_TRUE(b.tun->NextDelivered());
    auto got = Burst(a, b, "100.64.0.1", "100.64.0.2", 500);
    EXPECT_GT(got.size(), 250u);
    for (size_t i = 1; i < got.size(); ++i) ASSERT_LT(got[i - 1], got[i]) << "reordered at " << i;
    EXPECT_EQ(a.tun->LargestRead(), c.wantLargestRead);
  }
}

}  // namespace
}  // namespace sl::wg
