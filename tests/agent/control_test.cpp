// The control API server and the echo service under load and abuse: caps,
// deadlines, descriptor exhaustion and callers that go away. Kernel sockets
// on loopback stand in for the overlay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include "agent/control.hpp"
#include "agent/overlay.hpp"
#include "core/format.hpp"
#include "core/json.hpp"

namespace {

using namespace std::chrono_literals;
using agent::ControlDeps;
using agent::ControlServer;
using agent::EchoServer;
using agent::ServeLimits;

// A connected loopback TCP socket from src to port, or -1.
int Connect(uint16_t port, const char* src = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (src) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, src, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t PortOf(const std::string& hostport) { return static_cast<uint16_t>(std::stoi(hostport.substr(hostport.rfind(':') + 1))); }

// Reads until the peer closes or `limit` passes; returns what came.
std::string ReadAll(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// One HTTP exchange on a fresh connection (Connection: close).
std::string Get(uint16_t port, const std::string& target, std::chrono::milliseconds limit = 20s) {
  int fd = Connect(port);
  if (fd < 0) return "";
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out = ReadAll(fd, limit);
  ::close(fd);
  return out;
}

int StatusOf(const std::string& response) {
  if (response.rfind("HTTP/1.1 ", 0) != 0) return -1;
  return std::stoi(response.substr(9, 3));
}

sl::json::Value BodyOf(const std::string& response) {
  auto p = response.find("\r\n\r\n");
  return sl::json::Value::parse(response.substr(p + 4));
}

template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// An echo service on loopback and a control server whose /dial goes
// through kernel sockets.
struct Fixture {
  std::string echoAddr;
  std::unique_ptr<EchoServer> echo;
  std::thread echoThread;
  std::unique_ptr<agent::OverlaySocket> overlay = agent::NewKernelOverlaySocket("127.0.0.1");
  std::unique_ptr<ControlServer> control;
  std::thread controlThread;
  std::atomic<bool> controlEnded{false};
  sl::Error controlErr;
  uint16_t controlPort = 0;

  explicit Fixture(ServeLimits lim = {}) {
    auto l = agent::ListenKernelTCP("127.0.0.1:0", &echoAddr);
    EXPECT_TRUE(l.ok());
    echo = std::make_unique<EchoServer>(std::move(*l), lim);
    echoThread = std::thread([this] { echo->Serve(); });
    std::string actual;
    auto fd = agent::ListenKernelTCPFd("127.0.0.1:0", &actual);
    EXPECT_TRUE(fd.ok());
    controlPort = PortOf(actual);
    ControlDeps deps;
    deps.overlay = overlay.get();
    control = std::make_unique<ControlServer>(*fd, deps, lim);
    controlThread = std::thread([this] {
      controlErr = control->Serve();
      controlEnded = true;
    });
  }
  ~Fixture() {
    control->Close();
    controlThread.join();
    echo->Close();
    echoThread.join();
  }
};

// A server that accepts and then neither reads nor closes: a dial to it
// stalls once the socket buffers are full.
struct BlackHole {
  std::string addr;
  int fd = -1;
  std::atomic<int> first{-1};
  std::vector<int> accepted;  // the accepting thread's own
  std::thread t;
  std::atomic<bool> stop{false};
  BlackHole() {
    auto l = agent::ListenKernelTCPFd("127.0.0.1:0", &addr);
    fd = *l;
    t = std::thread([this] {
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int c = ::accept(fd, nullptr, nullptr);
        accepted.push_back(c);
        int none = -1;
        first.compare_exchange_strong(none, c);
      }
    });
  }
  bool Accepted() const { return first.load() >= 0; }
  // Whether the first accepted connection was closed by the other side.
  bool PeerClosed() {
    int c = first.load();
    if (c < 0) return false;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN;
    }
  }
  ~BlackHole() {
    stop = true;
    t.join();
    for (int c : accepted) ::close(c);
    ::close(fd);
  }
};

TEST(Dial, SizesOutsideTheRangeAreRefused) {
  auto overlay = agent::NewKernelOverlaySocket("127.0.0.1");
  ControlDeps deps;
  deps.overlay = overlay.get();
  struct Case {
    std::string bytes;
    bool refused;
  } cases[] = {{"-1", true}, {"268435457", true}, {"99999999999999999999", false}, {"-0", false}};
  for (const auto& c : cases) {
    // Port 1 on loopback refuses at once, so an accepted size fails at the dial instead.
    auto a = agent::HandleControlRequest("/dial?addr=127.0.0.1:1&bytes=" + c.bytes, deps);
    EXPECT_EQ(a.status, 502) << c.bytes;
    auto body = sl::json::Value::parse(a.body);
    std::string err = body["error"];
    if (c.refused) {
      EXPECT_EQ(err, "bytes must be within 0..268435456") << c.bytes;
    } else {
      EXPECT_EQ(err.rfind("dial: ", 0), 0u) << c.bytes << ": " << err;
    }
  }
}

// Tun mode dials names through the client's resolver (the mesh's DNS
// first); each address it gives is tried in turn.
TEST(Dial, NamesGoThroughTheResolver) {
  Fixture f;
  std::mutex mu;
  std::vector<std::string> asked;
  auto overlay = agent::NewKernelOverlaySocket("127.0.0.1", [&](const sl::Context&, const std::string& host)
                                                                  -> sl::Result<std::vector<sl::IPAddr>> {
    {
      std::lock_guard lk(mu);
      asked.push_back(host);
    }
    // Nothing listens on ::1 at the echo's port: the second address serves.
    if (host == "peer.mesh.test") return std::vector<sl::IPAddr>{*sl::IPAddr::Parse("::1"), sl::IPAddr::V4(127, 0, 0, 1)};
    return sl::Errorf("lookup %s: no such host", host);
  });
  const std::string port = f.echoAddr.substr(f.echoAddr.rfind(':') + 1);
  ControlDeps deps;
  deps.overlay = overlay.get();
  auto ok = agent::HandleControlRequest("/dial?addr=peer.mesh.test:" + port + "&bytes=4096", deps);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto body = sl::json::Value::parse(ok.body);
  EXPECT_EQ(body["payload_match"], true);
  EXPECT_EQ(body["bytes_echoed"], 4096);

  auto bad = agent::HandleControlRequest("/dial?addr=broken.mesh.test:" + port + "&bytes=16", deps);
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(std::string(sl::json::Value::parse(bad.body)["error"]),
            "dial: dial tcp broken.mesh.test:" + port + ": lookup broken.mesh.test: no such host");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"peer.mesh.test", "broken.mesh.test"}));
  }
  // Literals never reach the resolver; without one, names are refused.
  EXPECT_EQ(agent::HandleControlRequest("/dial?addr=" + f.echoAddr + "&bytes=16", deps).status, 200);
  EXPECT_EQ(asked.size(), 2u);
  auto plain = agent::NewKernelOverlaySocket("127.0.0.1");
  deps.overlay = plain.get();
  EXPECT_EQ(agent::HandleControlRequest("/dial?addr=peer.mesh.test:" + port + "&bytes=16", deps).status, 502);
}

TEST(Dial, StreamsLargePayloadsWithoutHoldingThem) {
  Fixture f;
  // 256 MiB through loopback: holding the payload and its echo would take
  // 512 MiB; streaming takes a few hundred KiB.
  auto r = Get(f.controlPort, "/dial?addr=" + f.echoAddr + "&bytes=268435456", 120s);
  ASSERT_EQ(StatusOf(r), 200) << r;
  auto body = BodyOf(r);
  EXPECT_EQ(body["ok"], true);
  EXPECT_EQ(body["payload_match"], true);
  EXPECT_EQ(body["bytes_echoed"], 268435456);
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow and allocator put this process at ~400 MiB before the dial; the bound means nothing.
  GTEST_SKIP() << "peak memory is not measurable under AddressSanitizer";
#endif
  std::ifstream st("/proc/self/status");
  std::string line;
  long hwmKiB = -1;
  while (std::getline(st, line)) {
    if (line.rfind("VmHWM:", 0) == 0) hwmKiB = std::stol(line.substr(6));
  }
  ASSERT_GT(hwmKiB, 0);
  EXPECT_LT(hwmKiB, 128 * 1024) << "peak resident memory grew with the payload";
}

TEST(Dial, ConcurrentDialsBeyondTheCapGet429) {
  ServeLimits lim;
  lim.maxDials = 1;
  Fixture f(lim);
  BlackHole hole;
  std::string first;
  std::thread t([&] { first = Get(f.controlPort, "/dial?addr=" + hole.addr + "&bytes=67108864", 10s); });
  ASSERT_TRUE(Eventually([&] { return hole.Accepted(); }));
  auto second = Get(f.controlPort, "/dial?addr=" + f.echoAddr + "&bytes=10");
  EXPECT_EQ(StatusOf(second), 429) << second;
  EXPECT_EQ(std::string(BodyOf(second)["error"]), "too many dials in progress (at most 1 at once)");
  // /status-like requests are not dials and still pass.
  EXPECT_EQ(StatusOf(Get(f.controlPort, "/nothing")), 404);
  f.control->Close();
  t.join();
  // Once the first dial is gone the slot is free again.
}

TEST(Dial, CallerThatHangsUpCancelsTheExchange) {
  Fixture f;
  BlackHole hole;
  int fd = Connect(f.controlPort);
  ASSERT_GE(fd, 0);
  std::string req = "GET /dial?addr=" + hole.addr + "&bytes=67108864 HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(Eventually([&] { return hole.Accepted(); }));
  ::close(fd);
  // Without cancellation the exchange would hold its connection for 60 s.
  EXPECT_TRUE(Eventually([&] { return f.control->Connections() == 0; }, 5s));
  EXPECT_TRUE(Eventually([&] { return hole.PeerClosed(); }, 5s));
}

TEST(Dial, EchoThatAltersBytesIsAMismatch) {
  // A one-shot echo that flips one byte in the middle.
  std::string addr;
  int lfd = *agent::ListenKernelTCPFd("127.0.0.1:0", &addr);
  std::thread srv([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    size_t total = 0;
    char buf[4096];
    while (total < 200000) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (total + static_cast<size_t>(i) == 150001) buf[i] ^= 1;
      }
      (void)::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
      total += static_cast<size_t>(n);
    }
    ::close(c);
  });
  auto overlay = agent::NewKernelOverlaySocket("127.0.0.1");
  ControlDeps deps;
  deps.overlay = overlay.get();
  auto a = agent::HandleControlRequest("/dial?addr=" + addr + "&bytes=200000", deps);
  srv.join();
  ::close(lfd);
  EXPECT_EQ(a.status, 200);
  auto body = sl::json::Value::parse(a.body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["payload_match"], false);
  EXPECT_FALSE(body.contains("error"));
}

TEST(ControlServer, ConnectionsBeyondTheCapGet503AndIdleOnesAreClosed) {
  ServeLimits lim;
  lim.maxConnections = 3;
  lim.idle = 300ms;
  Fixture f(lim);
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(Connect(f.controlPort));
  ASSERT_TRUE(Eventually([&] { return f.control->Connections() == 3; }));
  auto refused = Get(f.controlPort, "/nothing");
  EXPECT_EQ(StatusOf(refused), 503) << refused;
  // The idle ones are dropped after the idle limit, which frees the slots.
  for (int fd : idle) {
    bool closed = false;
    ReadAll(fd, 3s, &closed);
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_EQ(StatusOf(Get(f.controlPort, "/nothing")), 404);
}

TEST(ControlServer, KeepsServingThroughDescriptorExhaustion) {
  Fixture f;
  int waiting = Connect(f.controlPort);
  ASSERT_GE(waiting, 0);
  // No descriptor is left for accept: the lowest free one is the limit.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(probe, 0);
  ::close(probe);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_FALSE(f.controlEnded.load()) << f.controlErr.Message();
  std::string req = "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(waiting, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_EQ(StatusOf(ReadAll(waiting, 5s)), 404);
  ::close(waiting);
}

TEST(ControlServer, CloseEndsOpenConnectionsAndServe) {
  Fixture f;
  int a = Connect(f.controlPort), b = Connect(f.controlPort);
  ASSERT_TRUE(Eventually([&] { return f.control->Connections() == 2; }));
  f.control->Close();
  f.control->Close();  // idempotent
  EXPECT_EQ(f.control->Connections(), 0u);
  EXPECT_TRUE(Eventually([&] { return f.controlEnded.load(); }));
  EXPECT_FALSE(f.controlErr) << f.controlErr.Message();
  ::close(a);
  ::close(b);
}

TEST(EchoServer, EchoesAndCapsConnectionsPerSource) {
  ServeLimits lim;
  lim.maxEchoPerSource = 4;
  lim.maxEcho = 6;
  Fixture f(lim);
  uint16_t port = PortOf(f.echoAddr);
  std::vector<int> hog;
  for (int i = 0; i < 10; ++i) hog.push_back(Connect(port, "127.0.0.2"));
  // Four are served; the rest are closed at once.
  int closedCount = 0;
  for (int fd : hog) {
    bool closed = false;
    ReadAll(fd, 200ms, &closed);
    closedCount += closed;
  }
  EXPECT_EQ(closedCount, 6);
  EXPECT_EQ(f.echo->Connections(), 4u);
  // Another source still gets its bytes back.
  int fd = Connect(port, "127.0.0.3");
  std::string msg(100000, 'x');
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<char>(i * 7);
  std::thread w([&] { (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL); });
  std::string back;
  auto end = std::chrono::steady_clock::now() + 5s;
  while (back.size() < msg.size() && std::chrono::steady_clock::now() < end) back += ReadAll(fd, 200ms);
  w.join();
  EXPECT_EQ(back, msg);
  // The total cap: 4 + this one + one more from a third source, then refusal.
  int g = Connect(port, "127.0.0.4");
  ASSERT_TRUE(Eventually([&] { return f.echo->Connections() == 6u; }));
  int h = Connect(port, "127.0.0.5");
  bool closed = false;
  ReadAll(h, 1s, &closed);
  EXPECT_TRUE(closed);
  for (int x : hog) ::close(x);
  for (int x : {fd, g, h}) ::close(x);
  EXPECT_TRUE(Eventually([&] { return f.echo->Connections() == 0u; }));
}

TEST(EchoServer, IdleConnectionsAreClosed) {
  ServeLimits lim;
  lim.echoIdle = 300ms;
  Fixture f(lim);
  int fd = Connect(PortOf(f.echoAddr));
  bool closed = false;
  ReadAll(fd, 3s, &closed);
  EXPECT_TRUE(closed);
  ::close(fd);
  EXPECT_TRUE(Eventually([&] { return f.echo->Connections() == 0u; }));
}

// A listener whose first accepts fail for want of descriptors.
class ExhaustedListener final : public agent::Listener {
 public:
  std::atomic<int> calls{0};
  std::atomic<bool> closed{false};
  sl::Result<std::unique_ptr<agent::Conn>> Accept() override {
    int n = ++calls;
    if (n <= 3) return sl::Errorf("accept: %w", sl::ErrnoError(EMFILE));
    while (!closed) std::this_thread::sleep_for(5ms);
    return sl::Errorf("accept: %w", sl::ErrnoError(EBADF));
  }
  void Close() override { closed = true; }
};

TEST(EchoServer, TransientAcceptFailuresDoNotEndTheService) {
  auto l = std::make_shared<ExhaustedListener>();
  EchoServer echo(l);
  std::atomic<bool> ended{false};
  std::thread t([&] {
    echo.Serve();
    ended = true;
  });
  EXPECT_TRUE(Eventually([&] { return l->calls.load() >= 4; }));
  EXPECT_FALSE(ended.load());
  echo.Close();
  t.join();
  EXPECT_TRUE(ended.load());
}

}  // namespace
