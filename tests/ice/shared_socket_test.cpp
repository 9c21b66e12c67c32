// Kernel-mode sharing, in a network namespace of the test's own: a plain UDP
// socket stands in for kernel WireGuard on the port, the raw sockets see only
// the STUN messages to that port, and an agent connects through them.
#include "ice/shared_socket.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "ice/agent.hpp"
#include "ice/sockaddr.hpp"
#include "ice/stun.hpp"
#include "ice/udp_mux.hpp"
#include "support/netns.hpp"

namespace sl::ice {
namespace {

using namespace std::chrono_literals;

// Binds a UDP socket to a and returns its descriptor, or -1 after closing it if bind fails; with
// port 0 the kernel picks the port, and bound receives what getsockname reports.
int UdpOn(const IPAddrPort& a, IPAddrPort* bound = nullptr) {
  const bool v6 = a.Addr().Is6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_storage ss{};
  socklen_t l = ToSockaddr(a, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), l) != 0) {
    ::close(fd);
    return -1;
  }
  l = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
  if (bound) *bound = FromSockaddr(ss);
  return fd;
}

void SendTo(int fd, std::span<const uint8_t> d, const IPAddrPort& to) {
  sockaddr_storage ss{};
  socklen_t l = ToSockaddr(to, ss);
  ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&ss), l);
}

// Waits up to ms for one datagram and returns its bytes; a timeout or recvfrom error yields an
// empty string, which callers see as a size or content mismatch.
std::string Recv(int fd, IPAddrPort* from, int ms = 2000) {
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

// Runs one family's checks against an already listening shared socket, returning an empty string
// on success or the first failure. Three datagrams are sent in order and only the last may come
// out of ReadFrom, so the first read proves the two earlier ones were filtered.
std::string CheckFamily(SharedSocket& shared, const IPAddr& lo, uint16_t port) {
  IPAddrPort wgAddr(lo, port), client, other;
  int wg = UdpOn(wgAddr);
  int c = UdpOn(IPAddrPort(lo, 0), &client);
  int o = UdpOn(IPAddrPort(lo, 0), &other);
  if (wg < 0 || c < 0 || o < 0) return "sockets for " + lo.String();
  std::vector<uint8_t> wgMsg(48, 0x11);
  wgMsg[0] = 4;
  // A Binding request with only a fingerprint; the same bytes go to two ports, so the destination
  // port alone decides which copy is passed.
  auto stunMsg = stun::Message(stun::Method::Binding, stun::Class::Request).Encode({}, true);
  SendTo(c, wgMsg, wgAddr);             // WireGuard: not for us
  SendTo(c, stunMsg, other);            // STUN to another port: not for us
  SendTo(c, stunMsg, wgAddr);           // ours
  uint8_t buf[2048];
  IPAddrPort from;
  auto n = shared.ReadFrom(buf, from);
  if (!n) return "read: " + n.error().Message();
  if (std::vector<uint8_t>(buf, buf + *n) != stunMsg) return "first datagram read was not the STUN one";
  if (from != client) return "source " + from.String() + " want " + client.String();
  // The kernel socket on the port got both of its datagrams.
  if (Recv(wg, nullptr).size() != wgMsg.size()) return "stand-in lost the WireGuard datagram";
  if (Recv(wg, nullptr).size() != stunMsg.size()) return "stand-in lost the STUN datagram";
  // Sending: the source port is the shared port.
  const std::string hello = "hello from the shared port";
  // A datagram sent through the shared socket must reach the client from the port the kernel
  // socket holds.
  if (Error e = shared.WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(hello.data()), hello.size()),
                               client))
    return "write: " + e.Message();
  IPAddrPort src;
  if (Recv(c, &src) != hello) return "client did not get the datagram";
  if (src != wgAddr) return "datagram came from " + src.String();
  ::close(wg);
  ::close(c);
  ::close(o);
  return "";
}

// RunIsolated runs the body in the test's own network namespace and returns its string; any
// non-empty string is the failure text.
TEST(SharedSocket, FilterPassesOnlySTUNToThePort) {
  std::string failure = sltest::RunIsolated([]() -> std::string {
    const uint16_t port = 51820;
    auto shared = SharedSocket::Listen(port, IncomingSTUNFilter{}, 1280);
    if (!shared) return "listen: " + shared.error().Message();
    if (auto r = CheckFamily(**shared, IPAddr::V4(127, 0, 0, 1), port); !r.empty()) return "v4: " + r;
    // The IPv6 pass runs only when the shared socket reports IPv6 support, so hosts without it
    // still run the IPv4 checks.
    if ((*shared)->HasIPv6()) {
      if (auto r = CheckFamily(**shared, *IPAddr::Parse("::1"), port); !r.empty()) return "v6: " + r;
    }
    if ((*shared)->LocalAddr().String() != "0.0.0.0:51820") return "local addr " + (*shared)->LocalAddr().String();
    // Close releases a blocked reader.
    std::thread closer([&] { (void)(*shared)->Close(); });
    uint8_t buf[64];
    IPAddrPort from;
    auto r = (*shared)->ReadFrom(buf, from);
    closer.join();
    if (r.ok() || r.error().Message() != "shared socket stopped") return "read after close did not stop";
    return "";
  });
  EXPECT_EQ(failure, "");
}

// Agent A reaches the network only through the shared raw sockets, agent B through an ordinary mux
// on an ephemeral port; B must end up seeing A at the kernel socket's port.
TEST(SharedSocket, AgentConnectsThroughTheRawSockets) {
  std::string failure = sltest::RunIsolated([]() -> std::string {
    const uint16_t port = 51820;
    const IPAddr lo = IPAddr::V4(127, 0, 0, 1);
    int wg = UdpOn(IPAddrPort(lo, port));  // kernel WireGuard's place
    if (wg < 0) return "stand-in socket";
    auto shared = SharedSocket::Listen(port, IncomingSTUNFilter{}, 1280);
    if (!shared) return "listen: " + shared.error().Message();
    SharedSocket* raw = shared->get();
    UdpMux::Options mo;
    mo.hostIPs = {lo};
    // Writes go out through the shared socket's WriteTo, and the mux is given the shared socket's
    // local address as its own.
    auto muxA = UdpMux::Over([raw](std::span<const uint8_t> d, const IPAddrPort& to) { return raw->WriteTo(d, to); },
                             raw->LocalAddr(), mo);
    // Feeds every datagram the filter passes to A's mux; errors other than the stopped one are
    // skipped, so the loop ends only when Close on the shared socket stops ReadFrom.
    std::thread reader([raw, muxA] {
      std::vector<uint8_t> buf(1500);
      IPAddrPort from;
      while (true) {
        auto n = raw->ReadFrom(buf, from);
        if (!n) {
          if (n.error().Message() == "shared socket stopped") return;
          continue;
        }
        (void)muxA->HandleSTUN(std::span<const uint8_t>(buf.data(), *n), from);
      }
    });
    auto muxB = UdpMux::Listen(IPAddrPort(lo, 0), {});
    if (!muxB) return "mux b";

    // Per-agent state: connected is set under mu by the state callback, and cv is woken on every
    // state change so the waits below can re-check it.
    struct Side {
      std::shared_ptr<Agent> agent;
      std::mutex mu;
      std::condition_variable cv;
      bool connected = false;
    } a, b;
    // Each password is the ufrag plus a fixed suffix, which is why StartChecks can spell out the
    // peer's credentials from its ufrag alone.
    auto make = [](Side& s, std::shared_ptr<PacketMux> mux, const char* ufrag) -> bool {
      AgentConfig c;
      c.localUfrag = ufrag;
      c.localPwd = std::string(ufrag) + "-password-long-enough";
      c.mux = std::move(mux);
      auto ag = Agent::New(c);
      if (!ag) return false;
      s.agent = *ag;
      s.agent->OnConnectionStateChange([&s](ConnectionState st) {
        std::lock_guard lk(s.mu);
        if (st == ConnectionState::Connected) s.connected = true;
        s.cv.notify_all();
      });
      return true;
    };
    if (!make(a, muxA, "ufragA") || !make(b, *muxB, "ufragB")) return "agents";
    a.agent->OnCandidate([&](const std::optional<Candidate>& c) {
      if (c) (void)b.agent->AddRemoteCandidate(*c);
    });
    b.agent->OnCandidate([&](const std::optional<Candidate>& c) {
      if (c) (void)a.agent->AddRemoteCandidate(*c);
    });
    (void)a.agent->GatherCandidates();
    (void)b.agent->GatherCandidates();
    (void)a.agent->StartChecks(true, "ufragB", "ufragB-password-long-enough");
    (void)b.agent->StartChecks(false, "ufragA", "ufragA-password-long-enough");
    std::string result;
    // The two waits run one after the other, each up to ten seconds, and either timing out sets
    // the failure.
    for (Side* s : {&a, &b}) {
      std::unique_lock lk(s->mu);
      if (!s->cv.wait_for(lk, 10s, [&] { return s->connected; })) result = "agents did not connect";
    }
    if (result.empty()) {
      auto sel = b.agent->GetSelectedCandidatePair();
      // The second member of B's selected pair must carry the shared port, which shows A's checks
      // left from the kernel socket's port.
      if (!sel || sel->second.port != port) result = "b does not see a on the WireGuard port";
    }
    // Agents close first; closing the shared socket then stops the reader's ReadFrom, and only
    // after that is the reader joined.
    a.agent->Close();
    b.agent->Close();
    (void)raw->Close();
    reader.join();
    ::close(wg);
    return result;
  });
  EXPECT_EQ(failure, "");
}

// IPv4 header (IHL words of 4 bytes), UDP header to dstPort, payload.
std::vector<uint8_t> RawV4(uint8_t ihl, uint16_t dstPort, std::vector<uint8_t> payload, uint16_t frag = 0) {
  // IHL counts 4-byte words, so ihl 5 gives the bare 20-byte header and ihl 8 a 32-byte one with
  // 12 bytes of zeroed options.
  std::vector<uint8_t> p(size_t(ihl) * 4, 0);
  // Byte 0 holds version 4 in the high nibble and the IHL in the low one; bytes 6 and 7 take the
  // flags and fragment offset word.
  p[0] = uint8_t(0x40 | ihl);
  p[6] = uint8_t(frag >> 8);
  p[7] = uint8_t(frag);
  const size_t udpLen = 8 + payload.size();
  // UDP header: source port 0x3039, that is 48 * 256 + 57 = 12345, then the destination port, a
  // length of 8 header bytes plus the payload, and a zero checksum.
  std::vector<uint8_t> udp = {0x30, 0x39, uint8_t(dstPort >> 8), uint8_t(dstPort), uint8_t(udpLen >> 8),
                              uint8_t(udpLen), 0, 0};
  p.insert(p.end(), udp.begin(), udp.end());
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

TEST(SharedSocket, DecodesWhatTheRawSocketsDeliver) {
  const std::vector<uint8_t> body = {1, 2, 3, 4, 5};
  auto v6 = RawV4(5, 51820, body);
  // Dropping the 20-byte IPv4 header leaves a datagram that starts at its UDP header, the shape
  // decoded with v6 set.
  v6.erase(v6.begin(), v6.begin() + 20);
  auto badLen = RawV4(5, 51820, body);
  // ihl 15 declares a 60-byte header, but the buffer is cut to 40 bytes.
  auto longHeader = RawV4(15, 51820, {});
  longHeader.resize(40);
  // Byte 25 is the low byte of the UDP length (20-byte IP header plus offset 5); 40 exceeds the 13
  // bytes of UDP header and body present.
  badLen[20 + 5] = 40;
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool v6;
    std::string error;  // empty: the body decodes with source port 12345
  } cases[] = {
      {"plain IPv4", RawV4(5, 51820, body), false, ""},
      {"IPv4 with options", RawV4(8, 51820, body), false, ""},
      {"IPv6 from the UDP header", v6, true, ""},
      {"another port", RawV4(5, 51821, body), false, "datagram for another port"},
      {"another port with options", RawV4(6, 51821, body), false, "datagram for another port"},
      {"later fragment", RawV4(5, 51820, body, 0x00B9), false, "received IPv4 fragment"},
      {"not IPv4", std::vector<uint8_t>(28, 0x60), false, "received invalid IPv4 packet"},
      {"header longer than the packet", longHeader, false, "received invalid IPv4 header"},
      {"truncated UDP", std::vector<uint8_t>(v6.begin(), v6.begin() + 6), true, "received truncated UDP header"},
      {"UDP length past the end", badLen, false, "received invalid UDP length"},
  };
  for (const auto& c : cases) {
    uint16_t src = 0;
    auto r = DecodeRawUDP(c.data, c.v6, 51820, src);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(std::vector<uint8_t>(r->begin(), r->end()), body) << c.name;
      EXPECT_EQ(src, 12345) << c.name;
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    }
  }
}

// A sender with IP options pushes the UDP header past byte 20, so a filter that assumes a fixed
// header would read the wrong ports.
TEST(SharedSocket, FilterFindsTheUDPHeaderAfterIPv4Options) {
  std::string failure = sltest::RunIsolated([]() -> std::string {
    const uint16_t port = 51820;
    const IPAddr lo = IPAddr::V4(127, 0, 0, 1);
    auto shared = SharedSocket::Listen(port, IncomingSTUNFilter{}, 1280);
    if (!shared) return "listen: " + shared.error().Message();
    IPAddrPort client, other;
    int c = UdpOn(IPAddrPort(lo, 0), &client);
    int wg = UdpOn(IPAddrPort(lo, port));
    int o = UdpOn(IPAddrPort(lo, 0), &other);
    if (c < 0 || wg < 0 || o < 0) return "sockets";
    // A record-route option padded to 8 bytes: the IP header grows to 28.
    const uint8_t opts[8] = {7, 7, 4, 0, 0, 0, 0, 0};
    // IP_OPTIONS applies to every datagram later sent on c, so both sends below carry the 28-byte
    // header.
    if (::setsockopt(c, IPPROTO_IP, IP_OPTIONS, opts, sizeof opts) != 0) return "IP_OPTIONS";
    auto stunMsg = stun::Message(stun::Method::Binding, stun::Class::Request).Encode({}, true);
    SendTo(c, stunMsg, other);                 // to another port: not ours
    SendTo(c, stunMsg, IPAddrPort(lo, port));  // ours, behind the options
    // Then one without options, so a filter that misses the first shows it
    // by handing this one over first.
    auto plain = stun::Message(stun::Method::Binding, stun::Class::Request).Encode({}, true);
    SendTo(o, plain, IPAddrPort(lo, port));
    uint8_t buf[2048];
    IPAddrPort from;
    auto n = (*shared)->ReadFrom(buf, from);
    std::string result;
    if (!n) {
      result = "read: " + n.error().Message();
    } else if (std::vector<uint8_t>(buf, buf + *n) != stunMsg) {
      result = "payload differs";
    } else if (from != client) {
      result = "source " + from.String();
    }
    (void)(*shared)->Close();
    ::close(c);
    ::close(wg);
    ::close(o);
    return result;
  });
  EXPECT_EQ(failure, "");
}

// With nobody calling ReadFrom, old checks must be dropped so that a later one still gets through
// within a bounded number of reads.
TEST(SharedSocket, ASlowReaderLosesTheOldestChecksNotTheNewest) {
  std::string failure = sltest::RunIsolated([]() -> std::string {
    const uint16_t port = 51820;
    const IPAddr lo = IPAddr::V4(127, 0, 0, 1);
    auto shared = SharedSocket::Listen(port, IncomingSTUNFilter{}, 1280);
    if (!shared) return "listen: " + shared.error().Message();
    int c = UdpOn(IPAddrPort(lo, 0));
    int wg = UdpOn(IPAddrPort(lo, port));
    if (c < 0 || wg < 0) return "sockets";
    stun::Message req(stun::Method::Binding, stun::Class::Request);
    const auto stale = req.Encode({}, true);
    constexpr int kFlood = 200;
    for (int i = 0; i < kFlood; i++) SendTo(c, stale, IPAddrPort(lo, port));
    // Nobody reads: the reading thread keeps draining the socket anyway,
    // until the count of dropped checks settles.
    uint64_t last = ~uint64_t(0);
    for (int i = 0; i < 100 && (*shared)->Dropped() != last; i++) {
      last = (*shared)->Dropped();
      std::this_thread::sleep_for(50ms);
    }
    // A nonzero drop count shows the reading thread kept taking datagrams off the socket with no
    // caller of ReadFrom.
    if ((*shared)->Dropped() == 0) return "reader stalled: nothing dropped";
    stun::Message fresh(stun::Method::Binding, stun::Class::Request);
    // fresh gets its own transaction ID, which is all that tells the marker's bytes apart from the
    // stale copies.
    const auto marker = fresh.Encode({}, true);
    SendTo(c, marker, IPAddrPort(lo, port));
    std::string result = "the newest check never came";
    uint8_t buf[2048];
    IPAddrPort from;
    // Reads until the marker appears, failing if a read errors or the marker is not among the
    // first 66 datagrams.
    for (int i = 0; i < 66; i++) {
      auto n = (*shared)->ReadFrom(buf, from);
      if (!n) {
        result = "read: " + n.error().Message();
        break;
      }
      if (std::vector<uint8_t>(buf, buf + *n) == marker) {
        result = "";
        break;
      }
    }
    (void)(*shared)->Close();
    ::close(c);
    ::close(wg);
    return result;
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace sl::ice
