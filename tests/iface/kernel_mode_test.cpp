// Kernel-mode WireGuard: the link, the raw shared socket ICE reads the STUN
// messages of the WireGuard port from, and their teardown. It needs a kernel
// with the WireGuard module, so it runs inside the kernel-mode VM
// (tests/vm) and is skipped elsewhere: outside it, probing would ask the
// host's kernel to load a module.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/format.hpp"
#include "ice/sockaddr.hpp"
#include "ice/stun.hpp"
#include "ice/udp_mux.hpp"
#include "iface/wgiface.hpp"
#include "support/netns.hpp"

namespace sl::iface {
namespace {

using sltest::RunIsolated;
using sltest::Shell;

// Returns a failure text from the enclosing lambda, holding msg and the failed condition. An empty
// string means every check passed.
#define CHECK(cond, msg)                                     \
  do {                                                       \
    if (!(cond)) return std::string(msg) + " (" #cond ")\n"; \
  } while (0)

bool Has(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

// A UDP socket bound to loopback with a port the kernel picks, stored in addr so the source of ICE
// traffic can be compared with it.
struct Client {
  int fd = -1;
  IPAddrPort addr;
  Client() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    addr = IPAddrPort(IPAddr::V4(127, 0, 0, 1), ntohs(a.sin_port));
  }
  ~Client() { ::close(fd); }
  void SendTo(const IPAddrPort& to, std::span<const uint8_t> d) {
    sockaddr_storage ss{};
    socklen_t sl = ice::ToSockaddr(to, ss);
    (void)::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl);
  }
  std::optional<IPAddrPort> Recv(std::vector<uint8_t>& out) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 3 s; a timeout or poll error gives nullopt.
    if (::poll(&p, 1, 3000) <= 0) return std::nullopt;
    out.resize(4096);
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    ssize_t n = ::recvfrom(fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) return std::nullopt;
    out.resize(size_t(n));
    // The sender's address, used to check the source port.
    return ice::FromSockaddr(ss);
  }
};

TEST(KernelWGIface, SharesTheWireGuardPortWithICE) {
  // Without this variable the test skips before creating anything.
  if (!getenv("SL_TEST_KERNEL_WIREGUARD")) GTEST_SKIP() << "runs in the kernel-mode VM (tests/vm)";
  // The lambda returns its failure text, or an empty string when every check passed; RunIsolated
  // hands that string back.
  std::string res = RunIsolated([]() -> std::string {
    WGIFaceOpts o;
    o.IFaceName = "ov0";
    o.address = *Address::ParseWGAddress("100.64.0.7/16");
    o.WGPort = 51820;
    o.WGPrivKey = WgKey::GeneratePrivate().String();
    o.MTU = 1280;
    o.ICEHostIPs = {IPAddr::V4(127, 0, 0, 1)};
    auto made = WGIface::New(o);
    CHECK(made.ok(), "new: " + (made.ok() ? "" : made.error().Message()));
    auto& w = **made;
    CHECK(!w.IsUserspaceBind(), "the module is here: kernel mode");
    // Before Create, Close succeeds and does nothing, while Up returns a not-ready error.
    CHECK(!w.Close(), "closing before Create does nothing");
    CHECK(w.Up().Message() == "device is not ready yet", "Up before Create");
    if (Error e = w.Create()) return "create: " + e.Message();
    CHECK(Has(Shell("ip -d link show ov0"), "wireguard"), "a wireguard link");
    CHECK(Has(Shell("wg show ov0 listen-port"), "51820"), "wg reads it through the kernel");
    // The multiplexer exists only after Up, and a second Up returns the same one.
    CHECK(w.GetUDPMux() == nullptr, "no multiplexer before Up");
    if (Error e = w.Up()) return "up: " + e.Message();
    auto mux = w.GetUDPMux();
    CHECK(mux, "multiplexer");
    CHECK(!w.Up() && w.GetUDPMux() == mux, "Up again opens nothing new");
    CHECK(Has(Shell("ip link show ov0"), "UP"), "link up");
    // Kernel mode has no userspace packet path, so SetFilter is refused.
    CHECK(w.SetFilter(nullptr).Message() == "userspace packet filtering not handled on this device", "no filter");

    // A STUN request to the WireGuard port reaches the ICE connection of
    // its USERNAME; WireGuard traffic does not.
    std::mutex mu;
    std::vector<std::pair<std::vector<uint8_t>, IPAddrPort>> got;
    // got is shared with the receive callback, so both sides take mu.
    auto conn = mux->Register("ufragA", [&](std::span<const uint8_t> d, const IPAddrPort& from) {
      std::lock_guard lk(mu);
      got.emplace_back(std::vector<uint8_t>(d.begin(), d.end()), from);
    });
    CHECK(conn.ok(), "register");
    Client c;
    const IPAddrPort wgPort(IPAddr::V4(127, 0, 0, 1), 51820);
    // A 148-byte datagram with first byte 1 is sent first; it must never show up in got.
    std::vector<uint8_t> handshake(148, 0);
    handshake[0] = 1;
    c.SendTo(wgPort, handshake);
    ice::stun::Message req(ice::stun::Method::Binding, ice::stun::Class::Request);
    // The part of USERNAME before the colon, ufragA, selects the registered connection.
    req.AddString(ice::stun::attr::Username, "ufragA:remote");
    auto wire = req.Encode({}, true);
    bool arrived = false;
    // Resends every 100 ms, up to 30 times, until the callback has stored something.
    for (int i = 0; i < 30 && !arrived; ++i) {
      c.SendTo(wgPort, wire);
      usleep(100000);
      std::lock_guard lk(mu);
      arrived = !got.empty();
    }
    {
      std::lock_guard lk(mu);
      CHECK(arrived, "the STUN request reached ICE");
      for (const auto& [d, from] : got) {
        // Every datagram handed to ICE must equal the STUN request, which shows the earlier
        // datagram was kept away.
        CHECK(d == wire, "only STUN is handed to ICE");
        CHECK(from == c.addr, "from the sender " + from.String());
      }
    }
    // ICE writes leave from the WireGuard port.
    const std::vector<uint8_t> answer = {1, 2, 3, 4, 5};
    if (Error e = (*conn)->WriteTo(answer, c.addr)) return "write: " + e.Message();
    std::vector<uint8_t> in;
    auto from = c.Recv(in);
    CHECK(from && in == answer, "ICE datagram received");
    CHECK(from->Port() == 51820, "with the WireGuard port as its source: " + from->String());
    // A write to an overlay address returns an error.
    CHECK((*conn)->WriteTo(answer, IPAddrPort(*IPAddr::Parse("100.64.0.9"), 51820)), "overlay writes are refused");

    // Peers are programmed through the kernel.
    const std::string peer = WgKey::GeneratePrivate().PublicKey().String();
    // Through the interface, the peer is written to the kernel device, and wg then reads it back.
    if (Error e = w.UpdatePeer(peer, {*Prefix::Parse("100.64.0.9/32")}, std::chrono::seconds(25),
                               IPAddrPort(*IPAddr::Parse("127.0.0.1"), 40000), std::nullopt))
      return "update peer: " + e.Message();
    CHECK(Has(Shell("wg show ov0 endpoints"), "127.0.0.1:40000"), "endpoint set: " + Shell("wg show ov0"));

    if (Error e = w.Close()) return "close: " + e.Message();
    // Close deletes the link and closes the multiplexer; a second Close does nothing.
    CHECK(!Has(Shell("ip link show 2>&1"), "ov0"), "link gone");
    CHECK(mux->IsClosed(), "multiplexer closed");
    CHECK(!w.Close(), "Close twice");
    return "";
  });
  EXPECT_EQ(res, "");
}

}  // namespace
}  // namespace sl::iface
