// The shared-socket multiplexer: classification, routing by USERNAME and by
// remote address, the overlay guard and server-reflexive discovery.
#include "ice/udp_mux.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "ice/sockaddr.hpp"
#include "support/netns.hpp"

namespace sl::ice {
namespace {

using namespace std::chrono_literals;

// Builds a test datagram of n zero bytes with the type's low byte at offset 0. With cookie set, it
// writes the STUN magic cookie at offsets 4 to 7, which is only possible when there is room for it
// (n >= 8).
std::vector<uint8_t> WG(uint32_t type, size_t n, bool cookie) {
  std::vector<uint8_t> b(n, 0);
  b[0] = uint8_t(type);
  if (cookie && n >= 8) {
    b[4] = 0x21;
    b[5] = 0x12;
    b[6] = 0xA4;
    b[7] = 0x42;
  }
  return b;
}

// The cases sit on the boundaries Classify must keep. With the cookie, 19 bytes is Other and 20 is
// STUN, so 20 is the shortest STUN. Type 4 with the cookie is WireGuard at 32 bytes but STUN at
// 31, so a WireGuard type only wins at a length it can really have. Type 5 is never WireGuard,
// even at 32.
TEST(UdpMux, Classification) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    DatagramKind want;
  } cases[] = {
      {"wireguard initiation", WG(1, 148, false), DatagramKind::WireGuard},
      {"wireguard transport with cookie bytes", WG(4, 32, true), DatagramKind::WireGuard},
      {"type 5 with cookie is STUN", WG(5, 32, true), DatagramKind::STUN},
      {"19 bytes with cookie is too short for STUN", WG(0, 19, true), DatagramKind::Other},
      {"20 bytes with cookie", WG(0, 20, true), DatagramKind::STUN},
      {"31 bytes type 4 with cookie", WG(4, 31, true), DatagramKind::STUN},
      {"31 bytes type 4 without cookie", WG(4, 31, false), DatagramKind::Other},
      {"punch datagram", {'s', 'l'}, DatagramKind::Other},
      {"real STUN", stun::Message(stun::Method::Binding, stun::Class::Request).Encode(), DatagramKind::STUN},
  };
  // The case name is streamed into the failure message so a broken row can be found without a
  // debugger.
  for (const auto& c : cases) EXPECT_EQ(Classify(c.bytes), c.want) << c.name;
}

// Collects what a registration receives.
struct Sink {
  // Guards got, because the mux may call the handler on a thread other than the test's.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<uint8_t>, IPAddrPort>> got;
  // The handler copies the bytes out of the span, since the span does not own them. It captures
  // this, so the Sink must outlive every registration given this handler.
  PacketHandler H() {
    return [this](std::span<const uint8_t> d, const IPAddrPort& f) {
      std::lock_guard lk(mu);
      got.emplace_back(std::vector<uint8_t>(d.begin(), d.end()), f);
      cv.notify_all();
    };
  }
  // Reads the size under the lock so it never races a handler that is still appending.
  size_t Count() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

// A Binding request whose USERNAME is user. The tests pass "ufrag:remote" forms and register only
// the part before the colon, so they expect routing on that part alone.
std::vector<uint8_t> Request(const std::string& user) {
  stun::Message m(stun::Method::Binding, stun::Class::Request);
  m.AddString(stun::attr::Username, user);
  return m.Encode(stun::ShortTermKey("irrelevant-password-xx"), true);
}

// A mux fed by hand, recording what it writes.
struct HandMux {
  // Every payload and destination the mux asked to send, in order.
  std::vector<std::pair<std::vector<uint8_t>, IPAddrPort>> written;
  std::shared_ptr<UdpMux> mux;
  // The writer lambda captures this, so a HandMux must not be copied or moved after construction.
  // Returning an empty Error makes each write succeed.
  explicit HandMux(UdpMux::Options o = {}) {
    mux = UdpMux::Over(
        [this](std::span<const uint8_t> d, const IPAddrPort& to) {
          written.emplace_back(std::vector<uint8_t>(d.begin(), d.end()), to);
          return Error();
        },
        *IPAddrPort::Parse("0.0.0.0:51820"), std::move(o));
  }
};

// Two routes are checked: a request is matched by its USERNAME, and a USERNAME-less response by
// the remote address a registration last wrote to.
TEST(UdpMux, RoutesByUsernameAndByRemoteAddress) {
  HandMux h;
  Sink s1, s2;
  auto c1 = h.mux->Register("ufragOne", s1.H());
  auto c2 = h.mux->Register("ufragTwo", s2.H());
  ASSERT_TRUE(c1.ok() && c2.ok());
  const auto peer = *IPAddrPort::Parse("198.18.0.5:40000");
  const auto server = *IPAddrPort::Parse("198.18.0.9:3478");
  // A check for ufragOne reaches only the first registration.
  h.mux->HandleDatagram(Request("ufragOne:remote"), peer);
  EXPECT_EQ(s1.Count(), 1u);
  EXPECT_EQ(s2.Count(), 0u);
  // A response carries no USERNAME: it follows the address c2 wrote to.
  ASSERT_FALSE((*c2)->WriteTo(std::vector<uint8_t>{1, 2, 3}, server));
  ASSERT_EQ(h.written.size(), 1u);
  EXPECT_EQ(h.written[0].second, server);
  // A Success response carries no USERNAME, so only the address learned just above can route it.
  h.mux->HandleDatagram(stun::Message(stun::Method::Binding, stun::Class::Success).Encode(), server);
  EXPECT_EQ(s1.Count(), 1u);
  EXPECT_EQ(s2.Count(), 1u);
  // Unknown ufrag, unknown address: nobody.
  h.mux->HandleDatagram(Request("nobody:x"), *IPAddrPort::Parse("198.18.0.77:1"));
  // Neither key matches, so the total stays at the 2 already delivered.
  EXPECT_EQ(s1.Count() + s2.Count(), 2u);
}

// Registering a ufrag that is already taken makes the newer registration its owner. Closing the
// older one must remove only its own routes.
TEST(UdpMux, ClosingOneRegistrationLeavesItsSuccessorAlone) {
  HandMux h;
  Sink oldSink, newSink;
  auto oldConn = h.mux->Register("sameUfrag", oldSink.H());
  const auto a = *IPAddrPort::Parse("198.18.0.5:40000");
  const auto b = *IPAddrPort::Parse("198.18.0.6:40000");
  ASSERT_FALSE((*oldConn)->WriteTo(std::vector<uint8_t>{1}, a));
  // The replacing agent registers the same ufrag and talks to b.
  auto newConn = h.mux->Register("sameUfrag", newSink.H());
  ASSERT_FALSE((*newConn)->WriteTo(std::vector<uint8_t>{1}, b));
  // The new agent never receives the old one's traffic, and vice versa.
  h.mux->HandleDatagram(Request("sameUfrag:r"), *IPAddrPort::Parse("198.18.0.7:1"));
  EXPECT_EQ(newSink.Count(), 1u);
  EXPECT_EQ(oldSink.Count(), 0u);
  (*oldConn)->Close();
  (*oldConn)->Close();
  // The successor keeps its ufrag and its addresses.
  h.mux->HandleDatagram(Request("sameUfrag:r"), *IPAddrPort::Parse("198.18.0.7:1"));
  // Routed by b, which newConn wrote to. The count of 3 is 1 from each of the three datagrams sent
  // since registration.
  h.mux->HandleDatagram(stun::Message(stun::Method::Binding, stun::Class::Success).Encode(), b);
  EXPECT_EQ(newSink.Count(), 3u);
  // The closed one is gone from address routing too.
  h.mux->HandleDatagram(stun::Message(stun::Method::Binding, stun::Class::Success).Encode(), a);
  EXPECT_EQ(oldSink.Count(), 0u);
  // A truthy Error means the write was refused, which is what a closed registration must do.
  EXPECT_TRUE((*oldConn)->WriteTo(std::vector<uint8_t>{1}, a));
  EXPECT_EQ(h.mux->ConnCount(), 1u);
}

TEST(UdpMux, OverlayGuard) {
  UdpMux::Options o;
  // Prefixes keep their host bits as written; the refusal message quotes them that way.
  o.overlay = {*Prefix::Parse("100.64.0.7/10"), *Prefix::Parse("fd00:1234::7/64")};
  HandMux h(o);
  Sink s;
  auto c = h.mux->Register("ufrag", s.H());
  auto err = (*c)->WriteTo(std::vector<uint8_t>{1}, *IPAddrPort::Parse("100.64.0.9:51820"));
  ASSERT_TRUE(err);
  // The message names both the destination and the overlay prefix it fell into.
  EXPECT_EQ(err.Message(), "address 100.64.0.9:51820 is part of the Skylace network 100.64.0.7/10, refusing to write");
  EXPECT_TRUE((*c)->WriteTo(std::vector<uint8_t>{1}, *IPAddrPort::Parse("[fd00:1234::9]:1")));
  EXPECT_TRUE((*c)->WriteTo(std::vector<uint8_t>{1}, *IPAddrPort::Parse("[::ffff:100.64.1.1]:1")));
  // Refused writes never reach the underlying writer.
  EXPECT_TRUE(h.written.empty());
  EXPECT_FALSE((*c)->WriteTo(std::vector<uint8_t>{1}, *IPAddrPort::Parse("100.128.0.1:1")));
  // STUN from the overlay is dropped before anyone sees it.
  h.mux->HandleDatagram(Request("ufrag:x"), *IPAddrPort::Parse("100.64.0.9:51820"));
  h.mux->HandleDatagram(Request("ufrag:x"), *IPAddrPort::Parse("[fd00:1234::2]:1"));
  EXPECT_EQ(s.Count(), 0u);
  // Both dropped requests are counted, one IPv4 and one IPv6.
  EXPECT_EQ(h.mux->DroppedOverlay(), 2u);
  h.mux->HandleDatagram(Request("ufrag:x"), *IPAddrPort::Parse("198.18.0.1:1"));
  EXPECT_EQ(s.Count(), 1u);
}

// Non-STUN traffic goes to onOther even from a remote a registration wrote to, so classification
// decides before address routing does.
TEST(UdpMux, OtherTrafficGoesToTheOtherHandler) {
  Sink other, ice;
  UdpMux::Options o;
  o.onOther = other.H();
  HandMux h(o);
  auto c = h.mux->Register("ufrag", ice.H());
  const auto peer = *IPAddrPort::Parse("198.18.0.5:40000");
  ASSERT_FALSE((*c)->WriteTo(std::vector<uint8_t>{1}, peer));
  h.mux->HandleDatagram(WG(4, 64, false), peer);
  // Per Classification, a 32-byte type 4 stays WireGuard even with cookie bytes.
  h.mux->HandleDatagram(WG(4, 32, true), peer);  // WireGuard despite the cookie bytes
  h.mux->HandleDatagram(std::vector<uint8_t>{'s', 'l'}, peer);
  EXPECT_EQ(other.Count(), 3u);
  EXPECT_EQ(ice.Count(), 0u);
}

// A STUN server on loopback that answers Binding requests and counts them.
struct FakeStunServer {
  int fd;
  IPAddrPort addr;
  // Atomic because the server thread increments it while the test thread reads it.
  std::atomic<int> requests{0};
  // When answer is false, requests are still counted but never answered, which gives the test a
  // timeout case.
  std::atomic<bool> answer{true}, stop{false};
  std::thread t;
  FakeStunServer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t l = ToSockaddr(IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0), ss);
    ::bind(fd, reinterpret_cast<sockaddr*>(&ss), l);
    l = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
    addr = FromSockaddr(ss);
    // The 50 ms poll timeout keeps the loop checking stop, so the destructor's join returns
    // shortly after stop is set.
    t = std::thread([this] {
      uint8_t buf[1500];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        sockaddr_storage from{};
        socklen_t fl = sizeof from;
        ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
        // A failed recvfrom becomes an empty span instead of a negative size.
        auto m = stun::Decode(std::span<const uint8_t>(buf, size_t(n > 0 ? n : 0)));
        if (!m.ok()) continue;
        // Counts every message that decodes, before deciding whether to answer.
        requests++;
        if (!answer) continue;
        // The reply reuses the request's transaction id, which is how the caller pairs it with its
        // request.
        stun::Message r(stun::Method::Binding, stun::Class::Success, m->tid);
        // A fixed mapped address, so the test can compare the exact string.
        r.AddXorAddress(stun::attr::XorMappedAddress, *IPAddrPort::Parse("203.0.113.5:40000"));
        auto w = r.Encode({}, true);
        ::sendto(fd, w.data(), w.size(), 0, reinterpret_cast<sockaddr*>(&from), fl);
      }
    });
  }
  // Stops and joins the thread before closing fd, so the loop never polls a closed descriptor.
  ~FakeStunServer() {
    stop = true;
    t.join();
    ::close(fd);
  }
};

TEST(UdpMux, XorMappedDiscoveryIsCached) {
  FakeStunServer srv;
  UdpMux::Options o;
  o.xorMappedTTL = 400ms;
  auto mux = UdpMux::Listen(IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0), o);
  ASSERT_TRUE(mux.ok());
  auto first = (*mux)->GetXORMappedAddr(srv.addr, 2s);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_EQ(first->String(), "203.0.113.5:40000");
  // Asked again within the 400 ms TTL, so the cache answers and requests stays at 1.
  auto second = (*mux)->GetXORMappedAddr(srv.addr, 2s);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(srv.requests.load(), 1);
  // After the lifetime the next call asks again.
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE((*mux)->GetXORMappedAddr(srv.addr, 2s).ok());
  EXPECT_EQ(srv.requests.load(), 2);

  FakeStunServer silent;
  silent.answer = false;
  // The silent server never replies, so the 300 ms wait ends with the timeout error below.
  auto r = (*mux)->GetXORMappedAddr(silent.addr, 300ms);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "timeout while waiting for XORMappedAddr");
  (*mux)->Close();
}

}  // namespace
}  // namespace sl::ice

namespace sl::ice {
namespace {

// Runs in an isolated network namespace so the veth pair and its addresses cannot touch the host.
TEST(UdpMux, InterfaceAddressesForHostCandidates) {
  std::string failure = sltest::RunIsolated([]() -> std::string {
    int st = -1;
    // eth9 gets usable IPv4 and IPv6 addresses plus a site-local fec0 one; blk0 gets one that the
    // filter must hide. nodad skips duplicate address detection so the IPv6 addresses can be used
    // at once.
    std::string out = sltest::Shell(
        "ip link add eth9 type veth peer name blk0 && ip link set eth9 up && ip link set blk0 up && "
        "ip addr add 198.18.5.1/24 dev eth9 && ip addr add fd00:5::1/64 dev eth9 nodad && "
        "ip addr add fec0::1/64 dev eth9 nodad && ip addr add 198.18.6.1/24 dev blk0 2>&1",
        &st);
    if (st != 0) return "setup: " + out;
    // rfind at position 0 is a prefix test: any name starting with "blk" is refused.
    auto notBlocked = [](const std::string& n) { return n.rfind("blk", 0) != 0; };
    auto join = [](const std::vector<IPAddr>& v) {
      std::string s;
      for (const auto& ip : v) s += ip.String() + " ";
      return s;
    };
    // Both flags false. The failure text at 544 calls the pair ipv4Only and loopback.
    auto all = InterfaceAddrs(notBlocked, false, false);
    auto has = [](const std::vector<IPAddr>& v, const char* ip) {
      return std::find(v.begin(), v.end(), *IPAddr::Parse(ip)) != v.end();
    };
    if (!has(all, "198.18.5.1") || !has(all, "fd00:5::1")) return "missing usable addresses: " + join(all);
    if (has(all, "198.18.6.1")) return "filtered interface used: " + join(all);
    if (has(all, "fec0::1")) return "site-local used: " + join(all);
    for (const auto& ip : all)
      if (ip.IsLinkLocalUnicast() || ip.IsLoopback()) return "link-local or loopback used: " + join(all);
    auto v4 = InterfaceAddrs(notBlocked, true, true);
    if (has(v4, "fd00:5::1") || !has(v4, "127.0.0.1")) return "ipv4Only/loopback: " + join(v4);
    // A multiplexer on the unspecified address offers them with its port.
    UdpMux::Options o;
    o.interfaceFilter = notBlocked;
    // Bound to the unspecified address, ListenAddrs must expand to the interface addresses, each
    // paired with the socket's real port.
    auto mux = UdpMux::Listen(*IPAddrPort::Parse("0.0.0.0:0"), o);
    if (!mux) return "listen";
    bool found = false;
    for (const auto& a : (*mux)->ListenAddrs())
      found = found || (a.Addr() == *IPAddr::Parse("198.18.5.1") && a.Port() == (*mux)->LocalAddr().Port());
    if (!found) return "listen addresses lack 198.18.5.1";
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace sl::ice
