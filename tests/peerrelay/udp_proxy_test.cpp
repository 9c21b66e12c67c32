// The kernel-mode proxy between an in-memory relayed connection and a UDP
// socket standing in for kernel WireGuard's port, in a private network
// namespace (redirected datagrams leave through a raw socket).
#include "client/internal/peerrelay/udp_proxy.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "client/internal/peerrelay/bind_proxy.hpp"
#include "ice/sockaddr.hpp"
#include "peerrelay_test_util.hpp"
#include "support/netns.hpp"

namespace sl::peer {
namespace {

using sltest::Eventually;
using sltest::MemConn;

// Each check returns its message and the failed condition's text from the isolated body, so the
// first failure ends it; an empty string means every check passed, and the test compares the
// body's result with "" once it returns.
#define CHECK(cond, msg)                                     \
  do {                                                       \
    if (!(cond)) return std::string(msg) + " (" #cond ")\n"; \
  } while (0)

// The peer endpoint each relayed connection is added under; in these tests it is only ever an
// argument to AddRelayedConn.
const IPAddrPort kPeerEndpoint(*IPAddr::Parse("100.64.3.7"), 51820);

// Kernel WireGuard's listening socket, played by a plain UDP socket.
struct FakeWG {
  int fd = -1;
  uint16_t port = 0;
  // Binding to loopback with port 0 lets the kernel pick a free port; getsockname reads it back so
  // the proxy can be pointed at it.
  FakeWG() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    port = ntohs(a.sin_port);
  }
  ~FakeWG() { ::close(fd); }
  // Waits up to ms milliseconds and returns nothing on a timeout or a failed read. Otherwise it
  // returns the datagram cut to its real length, plus its sender, which the checks compare with
  // the proxy's endpoint or the redirect address. The 2000 ms default is for datagrams that should
  // arrive; 200 ms is passed where nothing should.
  std::optional<std::pair<std::vector<uint8_t>, IPAddrPort>> Recv(int ms = 2000) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<uint8_t> b(4096);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ssize_t n = ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) return std::nullopt;
    b.resize(size_t(n));
    return std::pair{b, ::sl::ice::FromSockaddr(ss)};
  }
  // True only when the whole datagram went out in one send.
  bool SendTo(const IPAddrPort& to, const std::vector<uint8_t>& d) {
    sockaddr_storage ss{};
    socklen_t sl = ::sl::ice::ToSockaddr(to, ss);
    return ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl) == ssize_t(d.size());
  }
};

// A size and a fill byte are enough to tell datagrams apart in the checks, e.g. Datagram(40, 1) is
// forty bytes of 1.
std::vector<uint8_t> Datagram(size_t n, uint8_t fill) { return std::vector<uint8_t>(n, fill); }

TEST(UDPProxy, CarriesBothDirectionsAndRedirects) {
  // The private network namespace and the raw socket used for redirected datagrams need root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string res = sltest::RunIsolated([]() -> std::string {
    FakeWG wg;
    auto factory = NewUDPProxyFactory(wg.port, 1280);
    auto made = factory();
    CHECK(made.ok(), "factory");
    // The factory's product is treated as a UDPProxy so the test can reach Stats, Work, Pause and
    // RedirectAs.
    auto* proxy = static_cast<UDPProxy*>(made->get());
    auto c = std::make_shared<MemConn>();
    CHECK(!proxy->AddRelayedConn(Background(), kPeerEndpoint, c), "add");
    // A second add on the same proxy must return an error.
    CHECK(proxy->AddRelayedConn(Background(), kPeerEndpoint, c), "one connection per proxy");
    const IPAddrPort ep = proxy->EndpointAddr();
    CHECK(ep.Addr() == IPAddr::V4(127, 0, 0, 1) && ep.Port() != 0, "loopback endpoint " + ep.String());

    // Paused at first: read from the connection and held.
    c->Push(Datagram(40, 1));
    // A new proxy starts paused: it still reads from the connection but keeps the datagram,
    // counted in held.
    CHECK(Eventually([&] { return proxy->Stats().held == 1; }), "paused hold");
    CHECK(!wg.Recv(200), "nothing reaches WireGuard while paused");

    // Work first releases the held datagram, then forwards new ones, so the 40-byte one must
    // arrive before the 148-byte one.
    proxy->Work();
    c->Push(Datagram(148, 2));
    auto got = wg.Recv();
    CHECK(got && got->first == Datagram(40, 1), "the held datagram reaches WireGuard first");
    CHECK(got->second == ep, "from the proxy's endpoint, not " + got->second.String());
    got = wg.Recv();
    CHECK(got && got->first == Datagram(148, 2), "relayed datagram reaches WireGuard");
    CHECK(got->second == ep, "from the proxy's endpoint, not " + got->second.String());
    CHECK(proxy->Stats().dropped == 0, "nothing dropped");

    // WireGuard's datagrams to the endpoint go into the connection.
    CHECK(wg.SendTo(ep, Datagram(92, 3)), "send");
    CHECK(Eventually([&] { return c->Sent().size() == 1; }), "WireGuard's datagram relayed");
    CHECK(c->Sent()[0] == Datagram(92, 3), "unchanged");

    // Redirected: WireGuard sees the ICE endpoint as the sender.
    const IPAddrPort ice(*IPAddr::Parse("198.18.5.5"), 51820);
    // With a redirect set, datagrams are sent with the given address as their source, so WireGuard
    // sees the ICE endpoint instead of ep.
    proxy->RedirectAs(ice);
    c->Push(Datagram(60, 4));
    got = wg.Recv();
    CHECK(got && got->first == Datagram(60, 4), "redirected datagram arrives");
    CHECK(got->second == ice, "as " + ice.String() + ", not " + got->second.String());
    // Counted once the send returns, which may be after the datagram arrived.
    CHECK(Eventually([&] { return proxy->Stats().redirected == 1; }), "counted as redirected");
    // A default IPAddrPort clears the redirect.
    proxy->RedirectAs(IPAddrPort());
    c->Push(Datagram(61, 5));
    got = wg.Recv();
    CHECK(got && got->second == ep, "redirect cleared");

    // Paused, then redirected: the held datagram goes first, as the ICE
    // endpoint; Work ends the redirect.
    proxy->Pause();
    c->Push(Datagram(62, 10));
    CHECK(Eventually([&] { return proxy->Stats().held == 1; }), "held again");
    CHECK(!wg.Recv(200), "nothing reaches WireGuard while paused");
    // Setting a redirect while paused hands the held datagram over as the ICE endpoint, without a
    // call to Work.
    proxy->RedirectAs(ice);
    got = wg.Recv();
    CHECK(got && got->first == Datagram(62, 10) && got->second == ice, "held datagram handed over as the ICE endpoint");
    proxy->Work();
    c->Push(Datagram(63, 11));
    got = wg.Recv();
    CHECK(got && got->first == Datagram(63, 11) && got->second == ep, "Work speaks as the proxy again");

    // Oversized datagrams never reach WireGuard.
    const auto before = proxy->Stats().dropped;
    // Bigger than the 1280 given to the factory, so it is counted as dropped rather than
    // delivered.
    c->Push(Datagram(1280 + 221, 6));
    CHECK(Eventually([&] { return proxy->Stats().dropped == before + 1; }), "oversized dropped");
    CHECK(!wg.Recv(200), "nothing of it delivered");

    // The held queue is bounded; beyond it datagrams are dropped.
    proxy->Pause();
    const auto dropped0 = proxy->Stats().dropped;
    // Pushing the bound plus 3 fills the held queue and drops exactly 3. After Work, the held ones
    // arrive with fills 0 up to the bound minus one, in push order.
    for (size_t i = 0; i < kBindProxyHeldDatagrams + 3; ++i) c->Push(Datagram(50, uint8_t(i)));
    CHECK(Eventually([&] { return proxy->Stats().held == kBindProxyHeldDatagrams; }), "held up to the bound");
    CHECK(Eventually([&] { return proxy->Stats().dropped == dropped0 + 3; }), "the rest dropped");
    proxy->Work();
    for (size_t i = 0; i < kBindProxyHeldDatagrams; ++i) {
      got = wg.Recv();
      CHECK(got && got->first == Datagram(50, uint8_t(i)), "held datagrams in order");
    }

    // InjectPacket writes straight into the connection; an empty Error means success.
    CHECK(!proxy->InjectPacket(Datagram(20, 7)), "inject");
    CHECK(c->Sent().back() == Datagram(20, 7), "injected through the connection");

    // CloseConn may be called twice; Closes() == 1 shows the connection itself was closed only
    // once.
    CHECK(!proxy->CloseConn(), "close");
    CHECK(!proxy->CloseConn(), "close twice");
    CHECK(c->Closes() == 1, "connection closed once");
    CHECK(proxy->InjectPacket(Datagram(20, 8)), "inject after close fails");
    wg.SendTo(ep, Datagram(30, 9));
    usleep(100000);
    // Only the 92-byte datagram and the injected one were written, so WireGuard's send after close
    // went nowhere.
    CHECK(c->Sent().size() == 2, "nothing relayed after close");
    return "";
  });
  EXPECT_EQ(res, "");
}

TEST(UDPProxy, ReportsALostConnectionOnceAndMayBeClosedFromTheListener) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string res = sltest::RunIsolated([]() -> std::string {
    FakeWG wg;
    UDPProxy proxy(wg.port, 1280);
    auto c = std::make_shared<MemConn>();
    CHECK(!proxy.AddRelayedConn(Background(), kPeerEndpoint, c), "add");
    proxy.Work();
    // The failure comes before a listener is set: it is still told.
    c->Fail();
    std::atomic<int> calls{0};
    // The listener closes the proxy from inside the callback. The test needs that to finish, and
    // needs a later CloseConn to succeed too.
    proxy.SetDisconnectListener([&] {
      calls++;
      (void)proxy.CloseConn();  // a connection closes its proxy from here
    });
    CHECK(Eventually([&] { return calls.load() == 1; }), "listener called");
    usleep(100000);
    CHECK(calls.load() == 1, "once");
    CHECK(!proxy.CloseConn(), "close after the listener's close");

    // A cancelled context ends the connection without a notice.
    UDPProxy quiet(wg.port, 1280);
    auto c2 = std::make_shared<MemConn>();
    // Cancelling the context passed to AddRelayedConn must close the connection without calling
    // the disconnect listener.
    auto [ctx, cancel] = WithCancel(Background());
    std::atomic<int> told{0};
    CHECK(!quiet.AddRelayedConn(ctx, kPeerEndpoint, c2), "add");
    quiet.SetDisconnectListener([&] { told++; });
    cancel();
    CHECK(Eventually([&] { return c2->Closes() == 1; }), "connection closed with the context");
    usleep(100000);
    CHECK(told.load() == 0, "no disconnect notice");
    CHECK(!quiet.CloseConn(), "close");
    return "";
  });
  EXPECT_EQ(res, "");
}

}  // namespace
}  // namespace sl::peer
