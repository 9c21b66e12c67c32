// The filter in front of a real TUN device: each test makes its own network
// namespace, and a forked child joins it, opens /dev/net/tun, and plays the
// WireGuard device: what the filter passes inbound is written into the TUN
// for the kernel, and what the kernel sends is read from it and run through
// the outbound path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>

#include "core/random.hpp"
#include "firewall/uspfilter/filter.hpp"
#include "support/fakes.hpp"
#include "support/process.hpp"

namespace sl::firewall::uspfilter {
namespace {

using fwtest::Addr;
using fwtest::Bytes;

// Absolute path, since the child may run with a bare PATH.
constexpr const char* kIP = "/usr/sbin/ip";
constexpr const char* kTun = "sltun0";

class Namespace {
 public:
  // Name unique per process and random suffix, so parallel runs do not collide. The namespace is
  // deleted only if creating it succeeded.
  Namespace() : name_("slfw-" + std::to_string(getpid()) + "-" + RandomHex(4)) {
    auto r = sltest::RunProcess(kIP, {"netns", "add", name_});
    ok_ = r.exitStatus == 0;
    err_ = r.err;
  }
  ~Namespace() {
    if (ok_) sltest::RunProcess(kIP, {"netns", "delete", name_});
  }
  bool ok() const { return ok_; }
  const std::string& err() const { return err_; }
  const std::string& name() const { return name_; }

  // Runs fn in a child process inside the namespace; "" means success,
  // anything else is the failure.
  std::string Run(const std::function<std::string()>& fn) {
    int p[2];
    if (pipe(p) != 0) return "pipe failed";
    pid_t pid = fork();
    if (pid < 0) return "fork failed";
    // The child closes its copy of the read end. alarm ends it through SIGALRM if fn hangs, which
    // the parent reports as a signal.
    if (pid == 0) {
      close(p[0]);
      alarm(60);  // whatever happens, the child ends
      std::string res;
      // ip netns add leaves a handle for the namespace under /var/run/netns. setns moves only this
      // child into it.
      int fd = open(("/var/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        res = "cannot join the namespace";
      } else {
        res = fn();
      }
      // Writes the result, then exits with _exit so the test framework's exit handlers do not run
      // in the child. Status 3 means the result could not be written.
      if (write(p[1], res.data(), res.size()) < 0) _exit(3);
      _exit(res.empty() ? 0 : 1);
    }
    // The parent closes the write end so its read loop sees end of file once the child exits.
    close(p[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A killed child, e.g. by the alarm, is reported with whatever text it wrote first.
    if (WIFSIGNALED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status)) + ": " + out;
    // A failing child with no text, such as status 3, gets a status message. Otherwise the child's
    // own text is returned, where empty means success.
    if (WEXITSTATUS(status) != 0 && out.empty()) return "child failed with status " + std::to_string(WEXITSTATUS(status));
    return out;
  }

 private:
  std::string name_;
  bool ok_ = false;
  std::string err_;
};

// Skips unless running as root with read-write access to /dev/net/tun, then fails if the namespace
// could not be made. It expands to bare statements, so do not use it as the body of an unbraced
// if.
#define REQUIRE_NETNS(ns)                                                         \
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";             \
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun"; \
  ASSERT_TRUE((ns).ok()) << "ip netns add failed: " << (ns).err()

// Everything below runs in the child, inside the namespace.

std::string Sh(const std::vector<std::string>& args) {
  // Returns the command line and ip's stderr on failure, and empty on success, to fit TRY.
  auto r = sltest::RunProcess(kIP, args);
  if (r.exitStatus != 0) {
    std::string cmd = "ip";
    for (const auto& a : args) cmd += " " + a;
    return cmd + ": " + r.err;
  }
  return "";
}

// For functions that return an error string: returns the first non-empty result.
#define TRY(expr)                        \
  do {                                   \
    std::string e_ = (expr);             \
    if (!e_.empty()) return e_;          \
  } while (0)
// Returns the message followed by the failed condition's text.
#define CHECK(cond, msg)                          \
  do {                                            \
    if (!(cond)) return std::string(msg) + " (" #cond ")"; \
  } while (0)

// A TUN device with the overlay address, up.
struct Device {
  int fd = -1;
  ~Device() {
    if (fd >= 0) close(fd);
  }
  // IFF_NO_PI makes every read and write a bare IP packet. The name is copied leaving room for its
  // terminator.
  std::string Open(int mtu, bool v6) {
    fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return "open /dev/net/tun: " + std::string(strerror(errno));
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, kTun, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) return "TUNSETIFF: " + std::string(strerror(errno));
    TRY(Sh({"link", "set", "lo", "up"}));
    TRY(Sh({"addr", "add", "100.64.0.1/16", "dev", kTun}));
    // nodad makes the IPv6 address usable at once, without waiting for duplicate address
    // detection.
    if (v6) TRY(Sh({"addr", "add", "fd00::1/64", "dev", kTun, "nodad"}));
    TRY(Sh({"link", "set", kTun, "mtu", std::to_string(mtu), "up"}));
    return "";
  }
  void Write(const Bytes& p) {
    if (write(fd, p.data(), p.size()) < 0) std::perror("tun write");
  }
  // Reads packets the kernel sends until one passes the outbound filter and
  // matches; gives up after the limit.
  std::optional<Bytes> ReadUntil(Manager& f, const std::function<bool(const Bytes&)>& match,
                                 std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    uint8_t buf[65536];
    for (;;) {
      // The remaining time is recomputed each round, so timeouts, errors and dropped packets all
      // count against one deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) continue;
      // FilterOutbound returns true for a drop, and such packets are skipped. It may rewrite buf
      // in place, so match sees the rewritten packet.
      if (f.FilterOutbound(buf, static_cast<size_t>(n))) continue;
      Bytes p(buf, buf + n);
      if (match(p)) return p;
    }
  }
  // What the WireGuard device does with a decrypted packet.
  bool Deliver(Manager& f, Bytes p) {
    // Only packets the inbound filter passes are written into the TUN for the kernel. The result
    // tells whether it passed.
    bool drop = f.FilterInbound(p.data(), p.size());
    if (!drop) Write(p);
    return !drop;
  }
};

std::shared_ptr<Manager> NewFilter(uint16_t mtu) {
  Options o;
  o.iface = std::make_shared<fwtest::FakeIface>("100.64.0.1/16", "fd00::1/64");
  o.mtu = mtu;
  o.logOutput = [](std::string_view) {};
  auto m = Manager::Create(std::move(o));
  // Null on failure, which callers check with CHECK.
  return m.ok() ? *m : nullptr;
}

int Bound(int type, const char* ip, uint16_t port) {
  int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  // Returns -1 if binding or listening fails. Stream sockets listen with a backlog of 4.
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return -1;
  if (type == SOCK_STREAM && listen(s, 4) != 0) return -1;
  return s;
}

// Receives one datagram within the limit.
std::optional<std::string> Recv(int s, int ms = 5000) {
  pollfd pfd{s, POLLIN, 0};
  // Waits up to ms for a datagram, then receives without blocking.
  if (poll(&pfd, 1, ms) <= 0) return std::nullopt;
  char buf[2048];
  ssize_t n = recv(s, buf, sizeof(buf), MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

bool Pending(int s) {
  char c;
  // Peeks without blocking: true only if something is already queued.
  return recv(s, &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
}

// Bytes of the text without its terminating NUL.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

uint32_t SeqOf(const Bytes& p) {
  size_t o = fwtest::IPHeaderLen(p) + 4;
  // The sequence number is the big-endian word 4 bytes into the TCP header, which starts after the
  // IP header.
  return (uint32_t(p[o]) << 24) | (uint32_t(p[o + 1]) << 16) | (uint32_t(p[o + 2]) << 8) | p[o + 3];
}

bool IsTCPTo(const Bytes& p, uint16_t dport, uint8_t flags) {
  // IPv4 only: version nibble 4 and protocol byte 6. All the given flags must be set, and others
  // may be too.
  return (p[0] >> 4) == 4 && p[9] == 6 && fwtest::DstPort(p) == dport && (fwtest::TCPFlags(p) & flags) == flags;
}

TEST(FilterOnTun, RulesDecideWhatReachesKernelListeners) {
  Namespace ns;
  REQUIRE_NETNS(ns);
  std::string res = ns.Run([]() -> std::string {
    Device dev;
    TRY(dev.Open(1280, false));
    auto f = NewFilter(1280);
    CHECK(f, "filter creation");
    CHECK(f->IsLocalIP(Addr("100.64.0.1")), "overlay address is local");
    IPAddr local = Addr("100.64.0.1"), peer = Addr("100.64.0.2"), stranger = Addr("100.64.0.3");
    // Only the peer may reach UDP 7001 and TCP 8080, and the stranger is refused on both.
    CHECK(f->AddFilterRule("pol", {*Prefix::Parse("100.64.0.2/32")}, Network{}, "udp", std::nullopt,
                           Port{false, {7001}}, ActionAccept)
              .ok(),
          "add udp rule");
    CHECK(f->AddFilterRule("pol", {*Prefix::Parse("100.64.0.2/32")}, Network{}, "tcp", std::nullopt,
                           Port{false, {8080}}, ActionAccept)
              .ok(),
          "add tcp rule");
    int u7000 = Bound(SOCK_DGRAM, "100.64.0.1", 7000);
    int u7001 = Bound(SOCK_DGRAM, "100.64.0.1", 7001);
    int t8080 = Bound(SOCK_STREAM, "100.64.0.1", 8080);
    int t8081 = Bound(SOCK_STREAM, "100.64.0.1", 8081);
    CHECK(u7000 >= 0 && u7001 >= 0 && t8080 >= 0 && t8081 >= 0, "listeners");

    // Denied datagrams first, then the allowed one: the first thing the
    // listeners see must be the allowed datagram.
    CHECK(!dev.Deliver(*f, fwtest::UDP(peer, local, 5000, 7000, Text("no rule for this port"))), "7000 dropped");
    CHECK(!dev.Deliver(*f, fwtest::UDP(stranger, local, 5000, 7001, Text("stranger"))), "stranger dropped");
    CHECK(dev.Deliver(*f, fwtest::UDP(peer, local, 5000, 7001, Text("allowed"))), "allowed passes");
    auto got = Recv(u7001);
    CHECK(got && *got == "allowed", "the allowed datagram reaches the listener");
    CHECK(!Pending(u7000), "nothing reached the port without a rule");

    // A SYN the rules admit is answered by the kernel; one they do not is
    // never seen by it.
    CHECK(!dev.Deliver(*f, fwtest::TCP(peer, local, 41000, 8081, {.flags = fwtest::SYN})), "8081 dropped");
    CHECK(dev.Deliver(*f, fwtest::TCP(peer, local, 41001, 8080, {.flags = fwtest::SYN})), "8080 passes");
    // Had the first SYN reached the kernel, its answer (a RST or a SYN-ACK,
    // whichever) would come out before the second one's.
    bool answeredDropped = false;
    // Marks any TCP packet towards 41000 seen before the SYN-ACK for 41001.
    auto synAck = dev.ReadUntil(*f, [&](const Bytes& p) {
      if ((p[0] >> 4) == 4 && p[9] == 6 && fwtest::DstPort(p) == 41000) answeredDropped = true;
      return IsTCPTo(p, 41001, fwtest::SYN | fwtest::ACK);
    });
    CHECK(synAck, "SYN-ACK from the listener");
    CHECK(fwtest::SrcPort(*synAck) == 8080, "answered by 8080");
    CHECK(!answeredDropped, "no answer to the dropped SYN");

    // Replies to the kernel's own flows pass by tracking alone.
    int u7100 = Bound(SOCK_DGRAM, "100.64.0.1", 7100);
    CHECK(u7100 >= 0, "client socket");
    // Refused before the kernel socket has sent anything to the peer.
    CHECK(!dev.Deliver(*f, fwtest::UDP(peer, local, 9000, 7100, Text("unsolicited"))), "unsolicited dropped");
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9000);
    inet_pton(AF_INET, "100.64.0.2", &to.sin_addr);
    CHECK(sendto(u7100, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 4, "sendto");
    // Passing the kernel's datagram through the outbound filter records the flow, so the same
    // reply shape now passes.
    auto out = dev.ReadUntil(*f, [](const Bytes& p) { return (p[0] >> 4) == 4 && p[9] == 17 && fwtest::DstPort(p) == 9000; });
    CHECK(out, "the kernel's datagram leaves through the device");
    CHECK(dev.Deliver(*f, fwtest::UDP(peer, local, 9000, 7100, Text("pong"))), "reply passes");
    got = Recv(u7100);
    CHECK(got && *got == "pong", "the reply reaches the kernel socket");
    f->Close(nullptr);
    return "";
  });
  EXPECT_EQ(res, "");
}

TEST(FilterOnTun, RedirectedSynIsAcceptedOnTheTranslatedPort) {
  Namespace ns;
  REQUIRE_NETNS(ns);
  std::string res = ns.Run([]() -> std::string {
    Device dev;
    TRY(dev.Open(1280, false));
    auto f = NewFilter(1280);
    CHECK(f, "filter creation");
    IPAddr local = Addr("100.64.0.1"), peer = Addr("100.64.0.2");
    // Success reads as false here. The rule below admits the translated port 22022, not 22.
    CHECK(!f->AddInboundDNAT(local, "tcp", 22, 22022), "port rule");
    CHECK(f->AddFilterRule("ssh", {*Prefix::Parse("100.64.0.2/32")}, Network{}, "tcp", std::nullopt,
                           Port{false, {22022}}, ActionAccept)
              .ok(),
          "accept rule");
    int lst = Bound(SOCK_STREAM, "100.64.0.1", 22022);
    CHECK(lst >= 0, "listener on the translated port");

    Bytes syn = fwtest::TCP(peer, local, 40000, 22, {.flags = fwtest::SYN, .seq = 5000});
    // The filter turns port 22 into 22022 on the way in, so the listener on 22022 gets the SYN.
    CHECK(dev.Deliver(*f, syn), "redirected SYN passes");
    auto synAck = dev.ReadUntil(*f, [](const Bytes& p) { return IsTCPTo(p, 40000, fwtest::SYN | fwtest::ACK); });
    CHECK(synAck, "the kernel answers on the translated port");
    // The outbound pass turns the source 22022 back into 22 and must keep the checksum valid.
    CHECK(fwtest::SrcPort(*synAck) == 22, "the peer sees the original port");
    CHECK(fwtest::ChecksumValid(*synAck), "SYN-ACK checksum after the rewrite");

    Bytes ack = fwtest::TCP(peer, local, 40000, 22,
                            {.flags = fwtest::ACK, .seq = 5001, .ack = SeqOf(*synAck) + 1, .payload = Text("hi")});
    CHECK(dev.Deliver(*f, ack), "the handshake's ACK passes");
    pollfd pfd{lst, POLLIN, 0};
    CHECK(poll(&pfd, 1, 5000) == 1, "connection ready on the listener");
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    int c = accept(lst, reinterpret_cast<sockaddr*>(&from), &len);
    CHECK(c >= 0, "accepted");
    CHECK(ntohs(from.sin_port) == 40000, "peer port");
    char buf[8];
    pollfd cfd{c, POLLIN, 0};
    CHECK(poll(&cfd, 1, 5000) == 1 && recv(c, buf, sizeof(buf), 0) == 2 && std::memcmp(buf, "hi", 2) == 0,
          "payload arrives");
    CHECK(send(c, "ok", 2, 0) == 2, "send");
    auto data = dev.ReadUntil(*f, [](const Bytes& p) {
      // The payload shows as length beyond a 20-byte TCP header, so a bare ACK does not match.
      return IsTCPTo(p, 40000, fwtest::ACK) && p.size() > fwtest::IPHeaderLen(p) + 20;
    });
    CHECK(data, "the answer leaves");
    CHECK(fwtest::SrcPort(*data) == 22 && fwtest::ChecksumValid(*data), "answer rewritten to port 22");
    close(c);
    f->Close(nullptr);
    return "";
  });
  EXPECT_EQ(res, "");
}

TEST(FilterOnTun, KernelSynsAreClamped) {
  Namespace ns;
  REQUIRE_NETNS(ns);
  std::string res = ns.Run([]() -> std::string {
    Device dev;
    // The device announces a larger MTU than the tunnel's, so the kernel's
    // SYNs carry MSS 1460 (IPv4) and 1440 (IPv6).
    TRY(dev.Open(1500, true));
    auto f = NewFilter(1280);
    CHECK(f, "filter creation");
    struct Case {
      int family;
      const char* dst;
      uint16_t want;
    } cases[] = {{AF_INET, "100.64.0.2", 1240}, {AF_INET6, "fd00::2", 1220}};
    for (const auto& c : cases) {
      int s = socket(c.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      socklen_t sl;
      if (c.family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(9);
        inet_pton(AF_INET, c.dst, &a->sin_addr);
        sl = sizeof(sockaddr_in);
      } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(9);
        inet_pton(AF_INET6, c.dst, &a->sin6_addr);
        sl = sizeof(sockaddr_in6);
      }
      // Non-blocking connect returns at once. The SYN is then read from the device.
      connect(s, reinterpret_cast<sockaddr*>(&ss), sl);
      int fam = c.family;
      auto syn = dev.ReadUntil(*f, [fam](const Bytes& p) {
        bool v4 = (p[0] >> 4) == 4;
        if (v4 != (fam == AF_INET)) return false;
        // The protocol is byte 9 in IPv4 and the next-header byte 6 in IPv6. Flags must be exactly
        // SYN, which excludes retransmitted SYN-ACKs.
        uint8_t proto = v4 ? p[9] : p[6];
        return proto == 6 && fwtest::DstPort(p) == 9 && fwtest::TCPFlags(p) == fwtest::SYN;
      });
      CHECK(syn, std::string("SYN towards ") + c.dst);
      auto mss = fwtest::MSSOf(*syn);
      CHECK(mss && *mss == c.want, std::string("clamped MSS for ") + c.dst + ": got " +
                                        (mss ? std::to_string(*mss) : std::string("none")));
      CHECK(fwtest::ChecksumValid(*syn), "checksum after clamping");

      // The peer's SYN-ACK passes by tracking and completes the connection.
      IPAddr src = Addr(c.dst);
      IPAddr dst = fam == AF_INET ? Addr("100.64.0.1") : Addr("fd00::1");
      Bytes synAck = fwtest::TCP(src, dst, 9, fwtest::SrcPort(*syn),
                                 {.flags = fwtest::SYN | fwtest::ACK, .seq = 777, .ack = SeqOf(*syn) + 1,
                                  .options = fwtest::MSSOption(1200)});
      CHECK(dev.Deliver(*f, synAck), "SYN-ACK admitted by tracking");
      pollfd pfd{s, POLLOUT, 0};
      // Writable with SO_ERROR 0 means the kernel accepted the SYN-ACK and completed the
      // connection.
      CHECK(poll(&pfd, 1, 5000) == 1, "connect completes");
      int err = -1;
      socklen_t el = sizeof(err);
      getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &el);
      CHECK(err == 0, std::string("connected to ") + c.dst);
      close(s);
    }
    f->Close(nullptr);
    return "";
  });
  EXPECT_EQ(res, "");
}

}  // namespace
}  // namespace sl::firewall::uspfilter
