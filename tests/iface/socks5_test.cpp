// The netstack SOCKS5 proxy with its dialling replaced by one over host
// sockets: curl as the client, and hand-made requests for the refusals.
#include "iface/netstack/socks5.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/format.hpp"
#include "support/process.hpp"

namespace sl::iface::netstack {
namespace {

using namespace std::chrono_literals;

// A Conn over a host TCP socket.
class HostConn final : public Conn {
 public:
  // Wraps an already connected fd; local and remote are the addresses it reports, not ones read
  // from the socket.
  HostConn(int fd, IPAddrPort local, IPAddrPort remote) : fd_(fd), local_(local), remote_(remote) {}
  ~HostConn() override {
    // Close only shuts the socket down and the fd is released here, so a Read blocked elsewhere
    // wakes while the descriptor number stays valid.
    Close();
    ::close(fd_);
  }
  // The timeout is ignored; recv blocks and returns 0 at end of stream, which callers take as the
  // peer's close.
  Result<size_t> Read(std::span<uint8_t> buf, Duration) override {
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n < 0) return ErrnoError(errno);
    return size_t(n);
  }
  Error Write(std::span<const uint8_t> buf) override {
    // send may take fewer bytes than given, so the rest is resent; MSG_NOSIGNAL turns writing to a
    // closed peer into an EPIPE error instead of a signal.
    while (!buf.empty()) {
      ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n < 0) return ErrnoError(errno);
      buf = buf.subspan(size_t(n));
    }
    return {};
  }
  Error CloseWrite() override { return ::shutdown(fd_, SHUT_WR) == 0 ? Error() : ErrnoError(errno); }
  void Close() override {
    // exchange lets only the first Close shut the socket down, so the destructor's call after an
    // explicit Close does nothing.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  IPAddrPort LocalAddr() const override { return local_; }
  IPAddrPort RemoteAddr() const override { return remote_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
  IPAddrPort local_, remote_;
};

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back into
// port.
int Listen(uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 16);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  port = ntohs(a.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // The 5 s receive timeout keeps a test from hanging when the proxy never answers or never
  // closes; recv then returns -1.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// "peer.mesh.test" and address literals reach 127.0.0.1; other names fail
// as a failed lookup does.
struct Dialer {
  std::mutex mu;
  std::vector<std::string> asked;
  // Every request is recorded as host:port under mu before any check, so tests can see exactly
  // what reached the dialler, even when called from the proxy's own threads.
  Socks5Proxy::DialFunc Func() {
    return [this](const Context&, const std::string& host, uint16_t port) -> Result<std::unique_ptr<Conn>> {
      {
        std::lock_guard lk(mu);
        asked.push_back(JoinHostPort(host, std::to_string(port)));
      }
      if (host != "peer.mesh.test" && host != "127.0.0.1") return Errorf("lookup %s: no such host", host);
      int fd = Connect(port);
      if (fd < 0) return Errorf("dial tcp %s: connection refused", host);
      return std::unique_ptr<Conn>(
          new HostConn(fd, IPAddrPort(IPAddr::V4(100, 64, 0, 1), 40000), IPAddrPort(IPAddr::V4(127, 0, 0, 1), port)));
    };
  }
};

// An HTTP server that answers every request with body.
struct HttpServer {
  uint16_t port = 0;
  int fd = -1;
  std::thread t;
  explicit HttpServer(std::string body) {
    fd = Listen(port);
    t = std::thread([this, body] {
      while (true) {
        // Serves one client at a time; accept fails once the destructor shuts the listener down,
        // which ends the thread.
        int c = ::accept(fd, nullptr, nullptr);
        if (c < 0) return;
        char buf[4096];
        std::string req;
        // Reads only up to the end of the request headers; any body is never read.
        while (req.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          req.append(buf, size_t(n));
        }
        std::string resp = Sprintf("HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s",
                                   int(body.size()), body);
        (void)!::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~HttpServer() {
    ::shutdown(fd, SHUT_RDWR);
    t.join();
    ::close(fd);
  }
};

TEST(Socks5Proxy, CurlFetchesThroughItByName) {
  Dialer d;
  HttpServer http("hello through the overlay");
  auto proxy = Socks5Proxy::Start(IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0), d.Func());
  ASSERT_TRUE(proxy->Serving());
  sltest::ProcessOptions o;
  // Clearing the proxy variables leaves --socks5-hostname as curl's only proxy setting.
  o.env = {{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
           {"ALL_PROXY", std::nullopt}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}};
  o.timeoutSeconds = 30;
  const std::string url = Sprintf("http://peer.mesh.test:%d/file", int(http.port));
  // --socks5-hostname makes curl hand the name to the proxy instead of resolving it, so the Dialer
  // sees peer.mesh.test.
  auto r = sltest::RunProcess("/usr/bin/curl", {"-sS", "--max-time", "10", "--socks5-hostname",
                                                proxy->Addr().String(), url}, o);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out, "hello through the overlay");
  {
    std::lock_guard lk(d.mu);
    ASSERT_EQ(d.asked.size(), 1u);
    EXPECT_EQ(d.asked[0], Sprintf("peer.mesh.test:%d", int(http.port))) << "the name reaches the dialler unresolved";
  }
  // An unknown name: curl hears "host unreachable" and fails.
  r = sltest::RunProcess("/usr/bin/curl", {"-sS", "--max-time", "10", "--socks5-hostname", proxy->Addr().String(),
                                           "http://nowhere.mesh.test/"}, o);
  // The Dialer fails nowhere.mesh.test as an unknown name, so no connection is made.
  EXPECT_NE(r.exitStatus, 0);
  EXPECT_EQ(proxy->Close(), Error());
}

// Sends the greeting and request back to back without waiting for the method reply, then reads
// until want bytes, end of stream or the 5 s timeout.
std::vector<uint8_t> Exchange(uint16_t port, const std::vector<uint8_t>& greeting, const std::vector<uint8_t>& request,
                              size_t want) {
  int fd = Connect(port);
  if (fd < 0) return {};
  (void)!::send(fd, greeting.data(), greeting.size(), MSG_NOSIGNAL);
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::vector<uint8_t> got;
  uint8_t buf[256];
  while (got.size() < want) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(fd);
  return got;
}

TEST(Socks5Proxy, RefusalsFollowTheProtocol) {
  Dialer d;
  HttpServer http("x");
  auto proxy = Socks5Proxy::Start(IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0), d.Func());
  const uint16_t hp = http.port;
  // Version 5, one method offered, method 0 (no authentication).
  const std::vector<uint8_t> noAuth = {5, 1, 0};
  auto connectIPv4 = [&](uint8_t cmd) {
    return std::vector<uint8_t>{5, cmd, 0, 1, 127, 0, 0, 1, uint8_t(hp >> 8), uint8_t(hp)};
  };
  // Address type 3 with a length byte of 7, then the seven letters of "nowhere" and port bytes
  // 0,80, that is port 80.
  std::vector<uint8_t> unknownName = {5, 1, 0, 3, 7};
  for (char c : std::string("nowhere")) unknownName.push_back(uint8_t(c));
  unknownName.push_back(0);
  unknownName.push_back(80);
  // The length of 3 covers 'a', the NUL and 'b'; the proxy must refuse it like a name that does
  // not resolve.
  std::vector<uint8_t> nulName = {5, 1, 0, 3, 3, 'a', 0, 'b', 0, 80};
  // A refusal after method 0 is the method reply 5,0 followed by a ten-byte reply: version, reply
  // code, reserved, address type 1, a zero IPv4 address and a zero port; on success the bytes
  // 0x9C,0x40 give 156·256+64 = 40000, the Dialer's fixed local port.
  struct Case {
    const char* name;
    std::vector<uint8_t> greeting, request;
    std::vector<uint8_t> want;  // the proxy's whole answer, then it closes
  } cases[] = {
      {"only username/password offered", {5, 1, 2}, {}, {5, 0xFF}},
      {"SOCKS4 greeting", {4, 1, 0}, {}, {}},
      {"BIND is not supported", noAuth, connectIPv4(2), {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"UDP ASSOCIATE is not supported", noAuth, connectIPv4(3), {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"unknown address type", noAuth, {5, 1, 0, 9, 1, 2, 3, 4, 0, 80}, {5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"name that does not resolve", noAuth, unknownName, {5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"name with a NUL", noAuth, nulName, {5, 0, 5, 4, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"refused connection", noAuth, {5, 1, 0, 1, 127, 0, 0, 1, 0, 1}, {5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"connect succeeds with the stack's address", noAuth, connectIPv4(1),
       {5, 0, 5, 0, 0, 1, 100, 64, 0, 1, 0x9C, 0x40}},
  };
  for (const auto& c : cases) {
    // One byte more than expected: a refusal must be followed by the close.
    const bool success = c.want.size() == 12 && c.want[3] == 0;
    // The reply code sits at index 3, after the two method bytes. A refusal asks for one extra
    // byte, so reading ends only at the proxy's close or the timeout, and any byte beyond want
    // fails the comparison; a success asks for exactly 12 because its relay stays open.
    auto got = Exchange(proxy->Addr().Port(), c.greeting, c.request, c.want.size() + (success ? 0 : 1));
    EXPECT_EQ(got, c.want) << c.name;
  }
  EXPECT_EQ(proxy->Close(), Error());
}

TEST(Socks5Proxy, LimitsAndCloseEndEveryClient) {
  Dialer d;
  uint16_t echoPort = 0;
  int echo = Listen(echoPort);
  std::vector<int> accepted;
  // Accepts the two relayed connections at the target and holds them without reading, so both
  // relays stay active until Close.
  std::thread acceptor([&] {
    for (int i = 0; i < 2; i++) {
      int c = ::accept(echo, nullptr, nullptr);
      if (c < 0) return;
      accepted.push_back(c);  // held open: the relay stays busy
    }
  });
  Socks5Proxy::Limits lim;
  lim.maxConns = 2;
  lim.handshake = 300ms;
  auto proxy = Socks5Proxy::Start(IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0), d.Func(), lim);
  const uint16_t pp = proxy->Addr().Port();
  // A client that never finishes its greeting is dropped after the limit.
  int slow = Connect(pp);
  uint8_t b[16];
  // recv returns 0 once the proxy drops the client after the 300 ms handshake limit; were it never
  // closed, Connect's timeout would make it -1.
  EXPECT_EQ(::recv(slow, b, sizeof b, 0), 0) << "a silent client is closed";
  ::close(slow);
  // Two relaying clients fill the proxy; a third is closed at once.
  std::vector<int> clients;
  for (int i = 0; i < 2; i++) {
    int c = Connect(pp);
    std::vector<uint8_t> hello = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, uint8_t(echoPort >> 8), uint8_t(echoPort)};
    ::send(c, hello.data(), hello.size(), MSG_NOSIGNAL);
    // Two bytes of method reply, then the ten-byte CONNECT reply, whose b[1] is the reply code, 0
    // on success.
    ASSERT_EQ(::recv(c, b, 2, MSG_WAITALL), 2);
    ASSERT_EQ(::recv(c, b, 10, MSG_WAITALL), 10);
    EXPECT_EQ(b[1], 0) << "client " << i;
    clients.push_back(c);
  }
  // Joining waits until both relays have reached the target, so both slots are taken before the
  // third client arrives.
  acceptor.join();
  int third = Connect(pp);
  EXPECT_EQ(::recv(third, b, sizeof b, 0), 0) << "beyond the cap";
  ::close(third);
  // Close ends both relays, though neither side hung up.
  EXPECT_EQ(proxy->Close(), Error());
  for (int c : clients) {
    // Each client sees end of stream once Close ends its relay.
    EXPECT_EQ(::recv(c, b, sizeof b, 0), 0);
    ::close(c);
  }
  EXPECT_EQ(proxy->Close(), Error()) << "a second Close is harmless";
  for (int c : accepted) ::close(c);
  ::close(echo);
}

TEST(Socks5Proxy, ListenFailureLeavesAProxyThatServesNothing) {
  uint16_t port = 0;
  int taken = Listen(port);
  Dialer d;
  auto proxy = Socks5Proxy::Start(IPAddrPort(IPAddr::V4(127, 0, 0, 1), port), d.Func());
  // A proxy whose listen failed still exists, reports that it is not serving, and closes without
  // error.
  EXPECT_FALSE(proxy->Serving());
  EXPECT_EQ(proxy->Close(), Error());
  ::close(taken);
}

TEST(Socks5Proxy, ListenAddressFromTheEnvironment) {
  struct Case {
    const char* addr;
    const char* port;
    const char* want;
  } cases[] = {
      {nullptr, nullptr, "127.0.0.1:1080"}, {"::1", nullptr, "[::1]:1080"},
      {"localhost", nullptr, "127.0.0.1:1080"}, {"100.64.0.1", "9050", "100.64.0.1:9050"},
      {nullptr, "0", "127.0.0.1:1080"}, {nullptr, "65536", "127.0.0.1:1080"},
      {nullptr, "12ab", "127.0.0.1:1080"}, {nullptr, "65535", "127.0.0.1:65535"},
  };
  // Each case sets or clears both variables first, so earlier cases leave nothing behind; ports 0,
  // 65536 and non-numeric text fall back to 1080, 65535 is kept, and localhost becomes 127.0.0.1.
  for (const auto& c : cases) {
    if (c.addr) setenv("SL_SOCKS5_LISTENER_ADDRESS", c.addr, 1); else unsetenv("SL_SOCKS5_LISTENER_ADDRESS");
    if (c.port) setenv("SL_SOCKS5_LISTENER_PORT", c.port, 1); else unsetenv("SL_SOCKS5_LISTENER_PORT");
    EXPECT_EQ(Socks5ListenAddr().String(), c.want) << (c.addr ? c.addr : "-") << " " << (c.port ? c.port : "-");
  }
  unsetenv("SL_SOCKS5_LISTENER_ADDRESS");
  unsetenv("SL_SOCKS5_LISTENER_PORT");
}

}  // namespace
}  // namespace sl::iface::netstack
