// Our STUN and TURN clients against a real coturn on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "coturn.hpp"
#include "ice/sockaddr.hpp"
#include "ice/turn_client.hpp"

namespace sl::ice {
namespace {

using namespace std::chrono_literals;

// A plain UDP peer on 127.0.0.1.
struct Peer {
  int fd;
  IPAddrPort addr;
  Peer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t l = ToSockaddr(IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0), ss);
    ::bind(fd, reinterpret_cast<sockaddr*>(&ss), l);
    l = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
    addr = FromSockaddr(ss);
  }
  ~Peer() { ::close(fd); }
  void SendTo(const std::string& s, const IPAddrPort& to) {
    sockaddr_storage ss{};
    socklen_t l = ToSockaddr(to, ss);
    ::sendto(fd, s.data(), s.size(), 0, reinterpret_cast<sockaddr*>(&ss), l);
  }
  // Empty on timeout.
  std::string Recv(IPAddrPort* from, int ms = 3000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return {};
    char buf[2048];
    sockaddr_storage ss{};
    socklen_t l = sizeof ss;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &l);
    if (n < 0) return {};
    if (from) *from = FromSockaddr(ss);
    return std::string(buf, size_t(n));
  }
};

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, IPAddrPort>> got;
  PacketHandler Handler() {
    return [this](std::span<const uint8_t> d, const IPAddrPort& from) {
      std::lock_guard lk(mu);
      got.emplace_back(std::string(d.begin(), d.end()), from);
      cv.notify_all();
    };
  }
  bool WaitFor(const std::string& text, IPAddrPort* from) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] {
      for (auto& [t, f] : got)
        if (t == text) {
          if (from) *from = f;
          return true;
        }
      return false;
    });
  }
};

TEST(Coturn, AnswersOurBindingRequest) {
  sltest::Coturn turn;
  ASSERT_EQ(turn.error(), "");
  TurnClientConfig cfg;
  cfg.server = turn.addr();
  cfg.localBind = IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0);
  auto c = TurnClient::Dial(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto mapped = (*c)->Binding();
  ASSERT_TRUE(mapped.ok()) << mapped.error().Message();
  // Without NAT the server sees our socket's own address.
  EXPECT_EQ(*mapped, (*c)->LocalAddr());
}

TEST(Coturn, AllocateRelayBothWaysAndChannels) {
  sltest::Coturn turn;
  ASSERT_EQ(turn.error(), "");
  TurnClientConfig cfg;
  cfg.server = turn.addr();
  cfg.username = turn.options().user;
  cfg.password = turn.options().password;
  cfg.localBind = IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0);
  auto c = TurnClient::Dial(cfg);
  ASSERT_TRUE(c.ok());
  auto& client = **c;
  Inbox inbox;
  client.SetOnData(inbox.Handler());
  auto relayed = client.Allocate();
  ASSERT_TRUE(relayed.ok()) << relayed.error().Message() << "\n" << turn.Log();
  EXPECT_EQ(relayed->Addr(), IPAddr::V4(127, 0, 0, 1));
  EXPECT_NE(relayed->Port(), turn.addr().Port());
  EXPECT_EQ(client.MappedAddr(), client.LocalAddr());
  EXPECT_GE(client.AuthRetries(), 1u);  // the 401 challenge was answered

  Peer peer;
  ASSERT_FALSE(client.CreatePermission({peer.addr.Addr()}));
  // Send indication -> peer sees the relayed address as the source.
  ASSERT_FALSE(client.SendTo(std::vector<uint8_t>{'h', 'i'}, peer.addr));
  IPAddrPort from;
  EXPECT_EQ(peer.Recv(&from), "hi");
  EXPECT_EQ(from, *relayed);
  // A burst of Send indications all arrive.
  for (int i = 0; i < 10; ++i) {
    std::string t = "burst" + std::to_string(i);
    ASSERT_FALSE(client.SendTo(std::vector<uint8_t>(t.begin(), t.end()), peer.addr));
  }
  for (int i = 0; i < 10; ++i) EXPECT_EQ(peer.Recv(nullptr), "burst" + std::to_string(i));
  // Peer -> relayed address -> Data indication.
  peer.SendTo("hello client", *relayed);
  IPAddrPort dataFrom;
  ASSERT_TRUE(inbox.WaitFor("hello client", &dataFrom));
  EXPECT_EQ(dataFrom, peer.addr);

  // Channel: both directions again, now framed as ChannelData.
  auto ch = client.ChannelBind(peer.addr);
  ASSERT_TRUE(ch.ok()) << ch.error().Message();
  EXPECT_GE(*ch, 0x4000);
  ASSERT_FALSE(client.SendTo(std::vector<uint8_t>{'v', 'i', 'a', ' ', 'c', 'h'}, peer.addr));
  EXPECT_EQ(peer.Recv(&from), "via ch");
  peer.SendTo("back via ch", *relayed);
  ASSERT_TRUE(inbox.WaitFor("back via ch", nullptr));

  ASSERT_FALSE(client.Refresh(600s));
  client.Close();
  client.Close();  // idempotent
  // A closed client refuses to send.
  EXPECT_TRUE(client.SendTo(std::vector<uint8_t>{'x'}, peer.addr));
}

TEST(Coturn, WrongPasswordFails) {
  sltest::Coturn turn;
  ASSERT_EQ(turn.error(), "");
  TurnClientConfig cfg;
  cfg.server = turn.addr();
  cfg.username = turn.options().user;
  cfg.password = "not-" + turn.options().password;
  auto c = TurnClient::Dial(cfg);
  ASSERT_TRUE(c.ok());
  auto r = (*c)->Allocate();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("401"), std::string::npos) << r.error().Message();
  // The password never shows up in what we report.
  EXPECT_EQ(r.error().Message().find(cfg.password), std::string::npos);
}

TEST(Coturn, StaleNonceIsRenewed) {
  sltest::Coturn::Options o;
  o.staleNonceSeconds = 1;
  sltest::Coturn turn(o);
  ASSERT_EQ(turn.error(), "");
  TurnClientConfig cfg;
  cfg.server = turn.addr();
  cfg.username = o.user;
  cfg.password = o.password;
  auto c = TurnClient::Dial(cfg);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Allocate().ok());
  const auto before = (*c)->AuthRetries();
  std::this_thread::sleep_for(2500ms);  // let the nonce expire on the server
  ASSERT_FALSE((*c)->Refresh(600s));
  EXPECT_GT((*c)->AuthRetries(), before);  // answered a 438 with the new nonce
}

}  // namespace
}  // namespace sl::ice

namespace sl::ice {
namespace {

TEST(Coturn, AllocateOverTCP) {
  sltest::Coturn turn;
  ASSERT_EQ(turn.error(), "");
  TurnClientConfig cfg;
  cfg.server = turn.addr();
  cfg.proto = ProtoType::TCP;
  cfg.username = turn.options().user;
  cfg.password = turn.options().password;
  cfg.localBind = IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0);
  auto c = TurnClient::Dial(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto& client = **c;
  Inbox inbox;
  client.SetOnData(inbox.Handler());
  auto relayed = client.Allocate();
  ASSERT_TRUE(relayed.ok()) << relayed.error().Message();
  Peer peer;
  ASSERT_FALSE(client.CreatePermission({peer.addr.Addr()}));
  ASSERT_FALSE(client.SendTo(std::vector<uint8_t>{'t', 'c', 'p'}, peer.addr));
  IPAddrPort from;
  EXPECT_EQ(peer.Recv(&from), "tcp");
  EXPECT_EQ(from, *relayed);
  peer.SendTo("over the stream", *relayed);
  ASSERT_TRUE(inbox.WaitFor("over the stream", nullptr));
  // Channel frames are padded on a stream; odd lengths must not shift the
  // framing of what follows.
  ASSERT_TRUE(client.ChannelBind(peer.addr).ok());
  ASSERT_FALSE(client.SendTo(std::vector<uint8_t>{'o', 'd', 'd'}, peer.addr));
  EXPECT_EQ(peer.Recv(&from), "odd");
  peer.SendTo("x", *relayed);
  peer.SendTo("after padding", *relayed);
  ASSERT_TRUE(inbox.WaitFor("x", nullptr));
  ASSERT_TRUE(inbox.WaitFor("after padding", nullptr));
  client.Close();
}

// A TURN server that stops reading its TCP connection must not stall the
// caller of SendTo (WireGuard's send path, through the relayed proxy's
// writer): relayed data queues up to a bound and is dropped beyond it, and
// Close stays bounded.
TEST(Coturn, AStalledTCPServerNeverBlocksSendToOrClose) {
  sltest::Coturn turn;
  ASSERT_EQ(turn.error(), "");
  TurnClientConfig cfg;
  cfg.server = turn.addr();
  cfg.proto = ProtoType::TCP;
  cfg.username = turn.options().user;
  cfg.password = turn.options().password;
  cfg.localBind = IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0);
  auto c = TurnClient::Dial(cfg);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto client = *c;
  ASSERT_TRUE(client->Allocate().ok());
  Peer peer;
  ASSERT_TRUE(client->ChannelBind(peer.addr).ok());

  turn.Freeze();
  // Far more than the kernel's buffers on both ends and the client's queue.
  const std::vector<uint8_t> d(1200, 'x');
  auto sender = std::async(std::launch::async, [&] {
    size_t refused = 0;
    for (int i = 0; i < 40000; ++i)
      if (client->SendTo(d, peer.addr)) refused++;
    return refused;
  });
  const bool done = sender.wait_for(20s) == std::future_status::ready;
  if (!done) turn.Thaw();  // lets a blocked sender out before the verdict
  ASSERT_TRUE(done) << "SendTo blocked on a server that stopped reading";
  EXPECT_GT(sender.get(), 0u) << "what did not fit was refused, not queued without end";

  auto closed = std::async(std::launch::async, [&] { client->Close(); });
  const bool closedInTime = closed.wait_for(10s) == std::future_status::ready;
  turn.Thaw();
  EXPECT_TRUE(closedInTime) << "Close waited for a server that stopped reading";
}

}  // namespace
}  // namespace sl::ice
