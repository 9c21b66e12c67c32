/*
 * Covers fwmark base parsing and the marks derived from the base, host prefixes, and the
 * per-connection route hooks in the net package. The LegacyHooks fixture registers write, close
 * and address-remove callbacks that record their calls under a mutex; its tests then dial or send
 * and check which callbacks ran in legacy, netstack or advanced routing. Tests that depend on the
 * environment or need a namespace run the NSCHECK_BIN helper in a child process and search its
 * output. The namespaced tests skip unless run as root.
 */
#include "net/net.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/eventfd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/format.hpp"
#include "core/random.hpp"
#include "support/process.hpp"

namespace sl::net {
namespace {

TEST(Fwmark, ParseBase) {
  // Accepted forms: hex, decimal with spaces trimmed (74496 is 0x12300), and a leading 0 as octal
  // (01000 is 512). Refused forms: a "0o" prefix, any set bit in the low byte (0x12345), zero,
  // values past 32 bits, and negatives.
  struct Case {
    std::string text;
    bool ok;
    uint32_t want;
    std::string err;
  } cases[] = {
      {"0x12300", true, 0x12300, ""},
      {" 74496 ", true, 74496, ""},
      {"0o1000", false, 0, "not a 32 bit number"},
      {"01000", true, 01000, ""},
      {"0x12345", false, 0, "base 0x12345 must leave the low byte free"},
      {"0", false, 0, "base must not be zero"},
      {"0x100000000", false, 0, "not a 32 bit number"},
      {"-256", false, 0, "not a 32 bit number"},
      {"abc", false, 0, "not a 32 bit number"},
  };
  for (const auto& tc : cases) {
    auto r = ParseFwmarkBase(tc.text);
    ASSERT_EQ(r.ok(), tc.ok) << tc.text;
    if (tc.ok) {
      EXPECT_EQ(*r, tc.want) << tc.text;
    } else {
      // rfind(err, 0) returns 0 only when the message starts with err, so this checks a prefix of
      // the error text.
      EXPECT_EQ(r.error().Message().rfind(tc.err, 0), 0u) << tc.text << ": " << r.error().Message();
    }
  }
}

TEST(Fwmark, DefaultTable) {
  // With the variable unset, every mark is an offset from 0x1BD00: control is the base, data
  // in/out are +0x10/+0x11, the data range runs from +0x10 to +0xFF, and the prerouting marks are
  // +0x20 to +0x22.
  unsetenv(kEnvFwmarkBase);
  EXPECT_EQ(ControlPlaneMark(), 0x1BD00u);
  EXPECT_EQ(DataPlaneMarkIn(), 0x1BD10u);
  EXPECT_EQ(DataPlaneMarkOut(), 0x1BD11u);
  EXPECT_EQ(DataPlaneMarkLower(), 0x1BD10u);
  EXPECT_EQ(DataPlaneMarkUpper(), 0x1BDFFu);
  EXPECT_EQ(PreroutingFwmarkRedirected(), 0x1BD20u);
  EXPECT_EQ(PreroutingFwmarkMasquerade(), 0x1BD21u);
  EXPECT_EQ(PreroutingFwmarkMasqueradeReturn(), 0x1BD22u);
}

TEST(Fwmark, BaseFromEnvironment) {
  struct Case {
    std::string value, want;
  } cases[] = {{"0x12300", "control=0x12300 upper=0x123ff"},
               {"0x12345", "control=0x1bd00 upper=0x1bdff"},
               {"0", "control=0x1bd00 upper=0x1bdff"}};
  // Each value is tried in a new process started with that environment. A valid base moves the
  // range to 0x12300-0x123ff, while a set low byte or zero falls back to the default range with a
  // note on stderr.
  for (const auto& tc : cases) {
    sltest::ProcessOptions o;
    o.env[kEnvFwmarkBase] = tc.value;
    auto r = sltest::RunProcess(NSCHECK_BIN, {"fwmark"}, o);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_NE(r.out.find(tc.want), std::string::npos) << tc.value << ": " << r.out;
    if (tc.value != "0x12300") {
      EXPECT_NE(r.err.find("using the default range"), std::string::npos) << r.err;
    } else {
      EXPECT_NE(r.err.find("using fwmark range 0x12300-0x123ff from SL_FWMARK_BASE"), std::string::npos) << r.err;
    }
  }
}

TEST(HostPrefixes, Forms) {
  // An IPv4-mapped IPv6 address is reduced to its IPv4 form with /32; a plain IPv6 address gets
  // /128.
  EXPECT_EQ(HostPrefix(*IPAddr::Parse("198.18.0.1")).String(), "198.18.0.1/32");
  EXPECT_EQ(HostPrefix(*IPAddr::Parse("::ffff:198.18.0.1")).String(), "198.18.0.1/32");
  EXPECT_EQ(HostPrefix(*IPAddr::Parse("fd00::1")).String(), "fd00::1/128");
}

// Legacy strategy on loopback: only callbacks run, nothing is marked.
class LegacyHooks : public ::testing::Test {
 protected:
  // Clears the routing variables and advanced routing so every test starts in legacy mode. The
  // close hook returns an error on purpose: the tests still expect Close to succeed, which shows a
  // failing close hook does not fail the close.
  void SetUp() override {
    unsetenv("SL_USE_NETSTACK_MODE");
    unsetenv("SL_DISABLE_CUSTOM_ROUTING");
    SetAdvancedRouting(false);
    AddWriteHook([this](const std::string& id, const Prefix& p) {
      std::lock_guard lk(mu_);
      writes_.emplace_back(id, p.String());
      return Error();
    });
    AddCloseHook([this](const std::string& id) {
      std::lock_guard lk(mu_);
      closes_.push_back(id);
      return Errorf("close hook fails but nothing breaks");
    });
    AddAddressRemoveHook([this](const std::string& id, const Prefix& p) {
      std::lock_guard lk(mu_);
      removes_.emplace_back(id, p.String());
      return Error();
    });
  }
  // All three hook lists must be empty afterwards so the next test's fixture starts with only its
  // own hooks.
  void TearDown() override {
    RemoveWriteHooks();
    RemoveCloseHooks();
    RemoveAddressRemoveHooks();
    EXPECT_TRUE(GetWriteHooks().empty() && GetCloseHooks().empty() && GetAddressRemoveHooks().empty());
  }
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> writes_, removes_;
  std::vector<std::string> closes_;
};

// Binds loopback on a port the OS picks and listens with a backlog of 4 without ever accepting;
// the kernel still completes connects into the backlog, so dials succeed.
int ListenTCP(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  EXPECT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

TEST_F(LegacyHooks, DialReportsEveryResolvedAddress) {
  int port = 0;
  int lfd = ListenTCP(&port);
  Dialer d;
  // The resolver replaces DNS and returns two addresses. The write hook must run once per address,
  // in resolver order, before the dial returns, each time with the connection's 36-character ID.
  d.resolver = [](const Context&, const std::string& host) -> Result<std::vector<IPAddr>> {
    EXPECT_EQ(host, "mgmt.test");
    return std::vector<IPAddr>{*IPAddr::Parse("127.0.0.1"), *IPAddr::Parse("127.0.0.2")};
  };
  auto c = d.DialContext(Background(), "tcp", "mgmt.test:" + std::to_string(port));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  std::string id = (*c)->ID();
  ASSERT_EQ(id.size(), 36u);
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(writes_.size(), 2u);
    EXPECT_EQ(writes_[0], std::make_pair(id, std::string("127.0.0.1/32")));
    EXPECT_EQ(writes_[1], std::make_pair(id, std::string("127.0.0.2/32")));
    EXPECT_TRUE(closes_.empty());
  }
  EXPECT_FALSE((*c)->Close());
  // The first Close returns success despite the failing close hook, and the second must not run
  // the hooks again.
  EXPECT_FALSE((*c)->Close());  // idempotent: hooks run once
  std::lock_guard lk(mu_);
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_EQ(closes_[0], id);
  close(lfd);
}

TEST_F(LegacyHooks, FailedDialRunsCloseHooksWithSameId) {
  int port = 0;
  int lfd = ListenTCP(&port);
  // With the listener closed the dial is refused. Still, one write hook ran for the address, and
  // the close hook gets the same ID, so whatever the write hook recorded is released.
  close(lfd);  // nobody listens there now
  auto c = DialTCP(Background(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message().rfind("dialing TCP 127.0.0.1:", 0), 0u) << c.error().Message();
  std::lock_guard lk(mu_);
  ASSERT_EQ(writes_.size(), 1u);
  ASSERT_EQ(closes_.size(), 1u);
  EXPECT_EQ(closes_[0], writes_[0].first);
}

TEST_F(LegacyHooks, PacketConnReportsNewDestinationsOnce) {
  auto recv = ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(recv.ok()) << recv.error().Message();
  auto dst = *(*recv)->LocalAddr();
  auto pc = ListenUDP("udp4", "127.0.0.1:0");
  ASSERT_TRUE(pc.ok());
  std::string id = (*pc)->ID();
  ASSERT_FALSE(id.empty());
  // Five writes to one destination run the write hook once; it fires only for destinations not yet
  // seen.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*pc)->WriteTo("x", 1, dst).ok());
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(writes_.size(), 1u);
    EXPECT_EQ(writes_[0].second, "127.0.0.1/32");
  }
  char buf[8];
  IPAddrPort from;
  // Reading at the receiver shows the packets really left from pc's local address.
  auto n = (*recv)->ReadFrom(buf, sizeof(buf), &from);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(from, *(*pc)->LocalAddr());

  (*pc)->RemoveAddress(dst.String());
  (*pc)->RemoveAddress(dst.String());  // no longer seen: nothing
  // Only the first RemoveAddress runs the remove hook. Because dst was forgotten, the next write
  // to it counts as new and runs the write hook a second time.
  ASSERT_TRUE((*pc)->WriteTo("x", 1, dst).ok());
  {
    std::lock_guard lk(mu_);
    ASSERT_EQ(removes_.size(), 1u);
    EXPECT_EQ(removes_[0], std::make_pair(id, std::string("127.0.0.1/32")));
    EXPECT_EQ(writes_.size(), 2u);
  }
  EXPECT_FALSE((*pc)->Close());
  std::lock_guard lk(mu_);
  EXPECT_EQ(std::count(closes_.begin(), closes_.end(), id), 1);
}

TEST_F(LegacyHooks, DisabledCustomRoutingMeansPlainSockets) {
  // Netstack mode is set only for this dial. The connection has no ID and no hook runs at dial or
  // close.
  setenv("SL_USE_NETSTACK_MODE", "true", 1);
  int port = 0;
  int lfd = ListenTCP(&port);
  auto c = DialTCP(Background(), "127.0.0.1:" + std::to_string(port));
  unsetenv("SL_USE_NETSTACK_MODE");
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE((*c)->ID().empty());
  EXPECT_FALSE((*c)->Close());
  std::lock_guard lk(mu_);
  EXPECT_TRUE(writes_.empty());
  EXPECT_TRUE(closes_.empty());
  close(lfd);
}

TEST_F(LegacyHooks, AdvancedRoutingCallsNoHook) {
  SetAdvancedRouting(true);
  setenv("SL_SKIP_SOCKET_MARK", "garbage", 1);  // unrelated here: the flag alone decides
  int port = 0;
  int lfd = ListenTCP(&port);
  // Marks need CAP_NET_ADMIN; as root the mark is set (and harmless on loopback).
  auto c = DialTCP(Background(), "127.0.0.1:" + std::to_string(port));
  unsetenv("SL_SKIP_SOCKET_MARK");
  SetAdvancedRouting(false);
  if (geteuid() != 0) {
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().Message().find("set SO_MARK"), std::string::npos) << c.error().Message();
  } else {
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_TRUE((*c)->ID().empty());
  }
  std::lock_guard lk(mu_);
  EXPECT_TRUE(writes_.empty());
  EXPECT_TRUE(closes_.empty());
  close(lfd);
}

TEST(DialContext, HonoursCancellation) {
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  // A cancelled context, an unknown network name and an address without a port must all fail; only
  // the last error text is checked.
  auto c = Dialer{}.DialContext(ctx, "tcp", "127.0.0.1:9");
  ASSERT_FALSE(c.ok());
  auto bad = Dialer{}.DialContext(Background(), "sctp", "127.0.0.1:9");
  ASSERT_FALSE(bad.ok());
  auto noPort = Dialer{}.DialContext(Background(), "tcp", "127.0.0.1");
  ASSERT_FALSE(noPort.ok());
  EXPECT_EQ(noPort.error().Message().rfind("split host and port: ", 0), 0u) << noPort.error().Message();
}

// A dial that has to wait for the connection must close only descriptors it
// opened: another thread's descriptors stay open however the numbers fall.
// The listener never accepts, so every dial waits and times out.
TEST(DialContext, ClosesOnlyItsOwnDescriptors) {
  int ln = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ln, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(bind(ln, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  // A backlog of 0 plus the four non-blocking fillers below fills the accept queue, so later dials
  // wait for the connection instead of completing.
  ASSERT_EQ(listen(ln, 0), 0);
  ASSERT_EQ(getsockname(ln, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  // Fill the backlog.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    int f = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    fillers.push_back(f);
  }

  std::atomic<bool> stop{false};
  std::atomic<int> stolen{0};
  // Repeatedly opens an eventfd, checks up to 200 times that it is still open, then closes it.
  // Descriptor numbers are reused, so a dial that closed a number it no longer owned could hit
  // this thread's eventfd, making fcntl or close fail and raising stolen.
  std::thread other([&] {
    while (!stop) {
      int fd = eventfd(0, EFD_CLOEXEC);
      if (fd < 0) continue;
      for (int i = 0; i < 200; ++i) {
        if (fcntl(fd, F_GETFD) < 0) {
          stolen++;
          break;
        }
      }
      if (close(fd) != 0) stolen++;
    }
  });
  Dialer d;
  // The 2 ms timeout makes each dial end quickly by timing out; up to 300 dials run, stopping at
  // the first stolen descriptor.
  d.timeout = std::chrono::milliseconds(2);
  for (int i = 0; i < 300 && stolen == 0; ++i) (void)d.DialContext(Background(), "tcp", addr);
  stop = true;
  other.join();
  for (int f : fillers) close(f);
  close(ln);
  EXPECT_EQ(stolen, 0) << "a dial closed a descriptor it did not own";
}

// A network namespace made and removed by the test.
class Namespace {
 public:
  // The pid and random suffix keep names from colliding between concurrent runs. ok_ turns false
  // if either adding the namespace or bringing up its loopback fails, while err_ holds only the
  // add step's stderr.
  Namespace() : name_("sltest-net-" + std::to_string(getpid()) + "-" + RandomHex(4)) {
    auto r = sltest::RunProcess("/usr/sbin/ip", {"netns", "add", name_});
    ok_ = r.exitStatus == 0;
    err_ = r.err;
    if (ok_) ok_ = sltest::RunProcess("/usr/sbin/ip", {"-n", name_, "link", "set", "lo", "up"}).exitStatus == 0;
  }
  // Deletes the namespace even when creation failed, ignoring the result.
  ~Namespace() { sltest::RunProcess("/usr/sbin/ip", {"netns", "delete", name_}); }
  bool ok() const { return ok_; }
  const std::string& err() const { return err_; }
  sltest::ProcessResult Run(const std::vector<std::string>& args,
                            std::map<std::string, std::optional<std::string>> env = {}) {
    // Runs the command inside the namespace through "ip netns exec".
    std::vector<std::string> full{"netns", "exec", name_};
    full.insert(full.end(), args.begin(), args.end());
    sltest::ProcessOptions o;
    o.env = std::move(env);
    return sltest::RunProcess("/usr/sbin/ip", full, o);
  }

 private:
  std::string name_;
  bool ok_ = false;
  std::string err_;
};

// Skips without root, then fails the test if the namespace could not be made.
#define REQUIRE_NETNS(ns)                                                              \
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";                  \
  ASSERT_TRUE((ns).ok()) << "ip netns add failed: " << (ns).err()

TEST(Namespaced, ProtectedSocketsCarryTheMark) {
  Namespace ns;
  REQUIRE_NETNS(ns);
  // In advanced mode the helper must report both its TCP and UDP sockets carrying the default
  // control mark 0x1bd00.
  auto r = ns.Run({NSCHECK_BIN, "advanced"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("tcp_mark=0x1bd00"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("udp_mark=0x1bd00"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("system supports advanced routing"), std::string::npos) << r.err;
}

TEST(Namespaced, LegacyRoutingLeavesSocketsUnmarked) {
  Namespace ns;
  REQUIRE_NETNS(ns);
  // SL_USE_LEGACY_ROUTING turns off advanced routing, and the helper reports advanced=0.
  auto r = ns.Run({NSCHECK_BIN, "legacy"}, {{"SL_USE_LEGACY_ROUTING", "true"}});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("advanced=0"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("advanced routing has been requested to be disabled"), std::string::npos) << r.err;
}

TEST(Namespaced, ManagementConnectionThroughProtectedPath) {
  Namespace ns;
  REQUIRE_NETNS(ns);
  auto r = ns.Run({NSCHECK_BIN, "management"});
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("address=100.64.0.1/16"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unmarked_packets=0"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace sl::net
