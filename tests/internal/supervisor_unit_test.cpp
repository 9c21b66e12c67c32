/*
 * Unit tests for the client's connection pieces that can run without a live engine: the context
 * status state and its change callback, the engine's stop wait, the connect back-off driven by an
 * injected clock and random source, building the engine configuration from a login response,
 * finding a free UDP port, deciding which engine errors are permanent, and the task group's
 * bounded wait. Each test calls one helper directly and checks its results against fixed values.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "client/internal/connect.hpp"
#include "client/internal/context_state.hpp"
#include "client/internal/tasks.hpp"
#include "core/format.hpp"
#include "firewall/create.hpp"
#include "management/proto/management.pb.h"

namespace sl::internal {
namespace {

using namespace std::chrono_literals;

TEST(ContextState, StatusAndErrors) {
  ContextState st;
  std::vector<std::string> seen;
  st.SetOnChange([&](const std::string& s) {
    // Called outside the lock: reading back must not deadlock.
    seen.push_back(s + "/" + st.CurrentStatus());
  });
  EXPECT_EQ(st.Status(), "Idle");
  st.Set(kStatusConnecting);
  EXPECT_EQ(st.Status(), "Connecting");
  Error e = NewError("boom");
  // Wrap stores the error and hands it back unchanged. After that Status reports Idle, while
  // CurrentStatus still gives the last status that was set.
  EXPECT_EQ(st.Wrap(e), e);
  EXPECT_EQ(st.Status(), "Idle") << "a stored error reads as Idle";
  EXPECT_EQ(st.CurrentStatus(), "Connecting");
  st.Set(kStatusConnected);
  EXPECT_FALSE(st.Err()) << "Set clears the error";
  // Wrap fires no change callback, so only the two Set calls appear, and each one reads back the
  // status it had just set.
  EXPECT_EQ(seen, (std::vector<std::string>{"Connecting/Connecting", "Connected/Connected"}));
  Context c = WithNewState(Background());
  ASSERT_NE(StateFrom(c), nullptr);
  EXPECT_EQ(StateFrom(Background()), nullptr);
}

TEST(Engine, StopWaitLimit) {
  // The stop wait grows with its argument: 10s at 0, 15s at 50, 30s at 250.
  EXPECT_EQ(Engine::StopWaitLimit(0), 10s);
  EXPECT_EQ(Engine::StopWaitLimit(50), 15s);
  EXPECT_EQ(Engine::StopWaitLimit(250), 30s);
}

TEST(Supervisor, ConnectBackOffBounds) {
  SteadyTime now{};
  // A random value just below 1 puts each step at the top of its jitter range, so these checks
  // bound the largest delay.
  double r = 0.999999;
  ExponentialBackOff b(ConnectBackOff(), [&] { return now; }, [&] { return r; });
  EXPECT_LE(*b.NextBackOff(), 2s);
  EXPECT_LE(*b.NextBackOff(), 3400ms);
  r = 0;
  ExponentialBackOff z(ConnectBackOff(), [&] { return now; }, [&] { return r; });
  EXPECT_EQ(*z.NextBackOff(), Duration(0)) << "full jitter reaches down to zero";
  ExponentialBackOff m(ConnectBackOff(), [&] { return now; }, [] { return 0.999999; });
  // Even after twenty steps at the top of the jitter range, no delay goes past 30s.
  for (int i = 0; i < 20; ++i) EXPECT_LE(*m.NextBackOff(), 30s);
}

// Builds a login response that sets only the overlay address, the MTU and an optional compact IPv6
// address.
management::LoginResponse Login(const std::string& addr, int mtu, const std::string& v6 = "") {
  management::LoginResponse lr;
  lr.mutable_peerconfig()->set_address(addr);
  lr.mutable_peerconfig()->set_mtu(mtu);
  lr.mutable_peerconfig()->set_address_v6(v6);
  return lr;
}

TEST(Supervisor, CreateEngineConfig) {
  profilemanager::Config cfg;
  cfg.WgIface = "ov0";
  cfg.WgPort = 0;
  WgKey key = WgKey::GeneratePrivate();
  auto ec = createEngineConfig(key, cfg, Login("100.64.0.7/16", 0));
  ASSERT_TRUE(ec.ok()) << ec.error().Message();
  // The login's MTU is 0 and the config sets none, so the value falls back to 1280.
  EXPECT_EQ(ec->MTU, 1280) << "no MTU anywhere: 1280";
  EXPECT_EQ(ec->WgAddr.String(), "100.64.0.7/16");
  EXPECT_TRUE(ec->ServerSSHAllowed) << "unset means allowed";
  EXPECT_FALSE(ec->RemoteJobsAllowed);
  EXPECT_EQ(createEngineConfig(key, cfg, Login("100.64.0.7/16", 1400))->MTU, 1400);
  cfg.MTU = 1300;
  EXPECT_EQ(createEngineConfig(key, cfg, Login("100.64.0.7/16", 1400))->MTU, 1300) << "the configuration wins";
  cfg.BlockInbound = true;
  EXPECT_TRUE(createEngineConfig(key, cfg, Login("100.64.0.7/16", 0))->DisableServerRoutes);
  cfg.LazyConnection = "on";
  EXPECT_EQ(createEngineConfig(key, cfg, Login("100.64.0.7/16", 0))->LazyConnection, LazyConnState::On);

  // The IPv6 address is passed in its compact encoding, not as text.
  std::string v6 = EncodeCompactPrefix(*Prefix::Parse("fd00::7/64"));
  EXPECT_TRUE(createEngineConfig(key, cfg, Login("100.64.0.7/16", 0, v6))->WgAddr.HasIPv6());
  cfg.DisableIPv6 = true;
  EXPECT_FALSE(createEngineConfig(key, cfg, Login("100.64.0.7/16", 0, v6))->WgAddr.HasIPv6());

  auto bad = createEngineConfig(key, cfg, Login("not an address", 0));
  ASSERT_FALSE(bad.ok());
  // rfind at position 0 checks that the message starts with this prefix; the parser's own reason
  // follows it.
  EXPECT_EQ(bad.error().Message().rfind("parse overlay address \"not an address\": ", 0), 0u);
  cfg.PreSharedKey = "garbage";
  EXPECT_FALSE(createEngineConfig(key, cfg, Login("100.64.0.7/16", 0)).ok());
}

TEST(Supervisor, FreePortMovesOffATakenPort) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // Port 0 in the zeroed address lets the kernel choose one; getsockname then reads back the port
  // it took.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  int taken = ntohs(sa.sin_port);
  // While the socket holds the port, freePort must return a different, nonzero port.
  auto other = freePort(taken);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, taken);
  EXPECT_GT(*other, 0);
  ::close(fd);
  EXPECT_EQ(*freePort(taken), taken) << "a free port is used as configured";
}

TEST(Supervisor, OnlyAMissingFirewallEndsTheRetries) {
  // Counts as permanent because ErrNoFirewallManager is wrapped with %w, two layers deep.
  EXPECT_TRUE(PermanentEngineError(Errorf(
      "create firewall manager: %w", Errorf("create firewall: %w (nftables: no nf_tables)", firewall::ErrNoFirewallManager))));
  EXPECT_FALSE(PermanentEngineError(Errorf("up wg interface: %w", NewError("link setup: device busy"))));
  EXPECT_FALSE(PermanentEngineError(Errorf("init firewall: %s", firewall::ErrNoFirewallManager))) << "text only";
  // An empty error is not permanent.
  EXPECT_FALSE(PermanentEngineError(Error()));
}

TEST(TaskGroup, WaitsWithALimit) {
  TaskGroup g;
  auto release = std::make_shared<std::atomic<bool>>(false);
  g.Go("quick", [] {});
  g.Go("slow", [release] {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  // Wait returns false when the limit passes before every task has ended.
  EXPECT_FALSE(g.Wait(50ms)) << "the slow task outlives the limit";
  // Lets the slow task leave its loop so it does not keep spinning after the check.
  release->store(true);
  TaskGroup h;
  std::string panicked;
  // The third argument receives the task name and the exception's what() text when the task
  // throws.
  h.Go("thrower", [] { throw std::runtime_error("boom"); }, [&](const std::string& n, const std::string& w) {
    panicked = n + ": " + w;
  });
  EXPECT_TRUE(h.Wait(5s));
  EXPECT_EQ(panicked, "thrower: boom");
  // A task that threw still counts as finished.
  EXPECT_EQ(h.Running(), 0u);
}

}  // namespace
}  // namespace sl::internal
