// The UAPI socket under many, idle and failing connections, and with the
// real `wg` tool.
#include "wireguard/uapi.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include "fake_tun.hpp"
#include "support/netns.hpp"
#include "support/tempdir.hpp"

namespace sl::wg {
namespace {

using namespace std::chrono_literals;

// Returns a connected stream socket, or -1 if connect fails. The path is cut to fit sun_path along
// with its terminator.
int ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closed fd within the limit.
bool ClosedByServer(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
}

// Counts this process's threads as the entries under /proc/self/task.
size_t Threads() {
  size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.exists();
  return n;
}

// Polls f every 10 ms until the limit passes, then checks once more, so a true result at the
// deadline still counts.
template <class F>
bool Eventually(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

// A device on a fake TUN, with a UAPI listener whose socket lives in a temporary directory.
struct Served {
  sltest::TempDir dir;
  Device dev{std::make_unique<sltest::FakeTun>(), NewStdBind()};
  std::unique_ptr<UapiListener> l;
  Served() {
    auto r = UapiListener::Listen("wgt0", dev, dir.path());
    EXPECT_TRUE(r.ok());
    l = std::move(*r);
  }
};

TEST(UapiListener, FinishedConnectionsAreReaped) {
  Served s;
  const size_t before = Threads();
  for (int i = 0; i < 60; ++i) {
    int fd = ConnectUnix(s.l->Path());
    ASSERT_GE(fd, 0);
    const char req[] = "get=1\n\n";
    ASSERT_EQ(::send(fd, req, sizeof req - 1, 0), static_cast<ssize_t>(sizeof req - 1));
    char buf[512];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
  }
  // Sixty served connections must leave no worker behind.
  EXPECT_TRUE(Eventually([&] { return s.l->Workers() == 0; }));
  // One more connection joins what has ended; no thread per past connection stays.
  int fd = ConnectUnix(s.l->Path());
  ::close(fd);
  // before + 1 allows for the single connection just made.
  EXPECT_TRUE(Eventually([&] { return Threads() <= before + 1; })) << Threads() << " threads, " << before << " before";
}

TEST(UapiListener, ConnectionsBeyondTheCapAreClosed) {
  Served s;
  std::vector<int> idle;
  // Opens four more connections than the cap, all of them idle.
  for (size_t i = 0; i < kMaxUapiConnections + 4; ++i) idle.push_back(ConnectUnix(s.l->Path()));
  ASSERT_TRUE(Eventually([&] { return s.l->Workers() == kMaxUapiConnections; }));
  int refused = 0;
  for (int fd : idle) refused += ClosedByServer(fd, 200ms);
  // Exactly the four above the cap are closed, and the rest stay with their workers.
  EXPECT_EQ(refused, 4);
  for (int fd : idle) ::close(fd);
  EXPECT_TRUE(Eventually([&] { return s.l->Workers() == 0; }));
  // Closing twice must be harmless.
  s.l->Close();
  s.l->Close();
}

TEST(UapiListener, AcceptFailuresBackOffInsteadOfSpinning) {
  Served s;
  // A client waits in the backlog while the process has no descriptor
  // left for accept.
  int waiting = ConnectUnix(s.l->Path());
  ASSERT_GE(waiting, 0);
  // open returns the lowest free descriptor. After it is closed, a soft limit equal to that number
  // leaves no descriptor free for accept.
  int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(probe);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  rusage r0{}, r1{};
  ::getrusage(RUSAGE_SELF, &r0);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // The CPU time used over this second shows whether the acceptor retries a failing accept in a
  // tight loop.
  std::this_thread::sleep_for(1s);
  ::getrusage(RUSAGE_SELF, &r1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  // Adds user and system time in seconds; the total must stay under 0.3 s for a 1 s wait.
  EXPECT_LT(cpu(r1) - cpu(r0), 0.3) << "the acceptor spun on a failing accept";
  // Once descriptors are back the waiting client is served.
  const char req[] = "get=1\n\n";
  ASSERT_EQ(::send(waiting, req, sizeof req - 1, 0), static_cast<ssize_t>(sizeof req - 1));
  pollfd p{waiting, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 5000), 1);
  ::close(waiting);
}

TEST(UapiListener, WgToolReadsTheDeviceRepeatedly) {
  // Skipped unless running as root with wg on PATH.
  if (::geteuid() != 0 || std::system("command -v wg >/dev/null") != 0) GTEST_SKIP() << "needs root and wg";
  std::string failure = sltest::RunIsolated([]() -> std::string {
    Device dev(std::make_unique<sltest::FakeTun>(), NewStdBind());
    // A truthy result from IpcSet is treated as failure.
    if (dev.IpcSet("private_key=" + std::string(63, '0') + "1\nlisten_port=0\n")) return "configure";
    auto l = UapiListener::Listen("wgt1", dev);
    if (!l) return "listen: " + l.error().Message();
    for (int i = 0; i < 30; ++i) {
      int status = 0;
      // Runs thirty rounds of wg show, and a nonzero status or empty output fails on that round.
      std::string out = sltest::Shell("wg show wgt1 listen-port", &status);
      if (status != 0 || out.empty()) return "wg show failed on round " + std::to_string(i);
    }
    // The workers from all rounds must end.
    if (!Eventually([&] { return (*l)->Workers() == 0; })) return "workers left behind";
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace sl::wg
