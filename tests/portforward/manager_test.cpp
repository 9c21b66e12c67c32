// The manager: set-up, renewal at half the lease the gateway granted, the
// permanent-lease retry, the PCP health check, deletion with the stop's
// context or on its own, and its switches. Gateways are in-memory fakes, or
// the fake servers on loopback with our real clients.
#include "client/internal/portforward/manager.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <thread>

#include "fakes.hpp"
#include "profilemanager/log_capture.hpp"

namespace sl::portforward {
namespace {

using namespace std::chrono_literals;

// Sets (or clears) an environment variable for one test and puts it back.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    // The old value is saved before any change, so the destructor can restore it or unset a
    // variable that was absent before.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the callers here pass constants.
  const char* name_;
  std::optional<std::string> old_;
};

// The test binaries switch the mapper off (no_host_gateway.cpp); these tests
// only ever talk to fakes.
struct MapperOn {
  // nullptr unsets the variable for the guard's life; both switches are back when the test ends.
  EnvGuard a{kEnvDisableNATMapper, nullptr};
  EnvGuard b{kEnvDisablePCPHealthCheck, nullptr};
};

// An in-memory gateway that records what it was asked.
class FakeGateway final : public Gateway {
 public:
  std::string type = "PCP";
  bool tracksEpoch = false;
  bool pinholes = false;
  Error pinholeErr;
  // Zero echoes the asked lease; a nonzero grant is returned instead, as a server shortening the
  // lease would.
  Duration grant{0};  // 0: as asked
  uint16_t externalPort = 51820;
  Error addErr;       // returned once by the next AddPortMapping
  // Cleared by the check that reports it, so one restart is reported once.
  bool lost = false;  // the next epoch check reports a restart
  std::optional<IPAddr> externalIP = IPAddr::V4(198, 18, 5, 5);

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Duration> adds;
  int epochChecks = 0;
  // Context ids let a test tell whether a delete ran on the stop's context or on another one.
  std::vector<const void*> deleteCtx;

  std::string Type() const override { return type; }
  Result<Lease> AddPortMapping(const Context&, const std::string& proto, uint16_t port, const std::string& desc,
                               Duration lease) override {
    std::lock_guard lk(mu);
    EXPECT_EQ(proto, "udp");
    EXPECT_EQ(port, 51820);
    EXPECT_EQ(desc, "Skylace");
    adds.push_back(lease);
    cv.notify_all();
    // std::exchange returns the set error and clears it, so the next add succeeds again.
    if (addErr) return std::exchange(addErr, Error());
    return Lease{externalPort, grant > 0s ? grant : lease};
  }
  Result<IPAddr> GetExternalAddress(const Context&) override {
    if (!externalIP) return NewError("no address");
    return *externalIP;
  }
  Error DeletePortMapping(const Context& ctx, const std::string&, uint16_t) override {
    std::lock_guard lk(mu);
    // Each call notifies cv, so WaitFor wakes to re-test its predicate after any add, delete or
    // epoch check.
    deleteCtx.push_back(ctx.id());
    cv.notify_all();
    return Error();
  }
  bool TracksEpoch() const override { return tracksEpoch; }
  Result<EpochCheck> CheckEpoch(const Context&) override {
    std::lock_guard lk(mu);
    ++epochChecks;
    cv.notify_all();
    // The epoch is always 7; only the lost flag varies, and exchange resets it after one report.
    return EpochCheck{7, std::exchange(lost, false)};
  }
  bool ReportsPinholes() const override { return pinholes; }
  Error PinholeResult() const override { return pinholeErr; }

  template <class P>
  bool WaitFor(P pred, Duration limit = 5s) {
    std::unique_lock lk(mu);
    // The predicate runs with mu held, so it may read adds or epochChecks directly.
    return cv.wait_for(lk, limit, [&] { return pred(); });
  }
};

// A manager running on its own thread, stopped (gracefully) at the end.
struct Running {
  std::shared_ptr<Manager> mgr;
  Context ctx;
  CancelFunc cancel;
  std::thread task;
  std::atomic<bool> ended{false};

  explicit Running(Manager::Options o, uint16_t port = 51820) : mgr(std::make_shared<Manager>(std::move(o))) {
    std::tie(ctx, cancel) = WithCancel(Background());
    // Start blocks until the manager stops or ctx is cancelled; ended lets tests see that it
    // returned.
    task = std::thread([this, port] {
      mgr->Start(ctx, port);
      ended = true;
    });
  }
  ~Running() {
    // Cancelling even after a graceful stop ensures Start returns, so the join cannot hang.
    cancel();
    task.join();
  }
  std::optional<Mapping> WaitMapping(Duration limit = 5s) {
    const auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      // GetMapping is polled every 10 ms, as the manager gives no signal when the mapping appears.
      if (auto m = mgr->GetMapping()) return m;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  bool WaitEnded(Duration limit = 5s) {
    const auto end = SteadyClock::now() + limit;
    while (!ended && SteadyClock::now() < end) std::this_thread::sleep_for(10ms);
    return ended;
  }
};

Manager::Options With(std::shared_ptr<FakeGateway> gw) {
  Manager::Options o;
  // Every discovery hands back the same fake, so the test keeps access to what it records.
  o.discoverNAT = [gw](const Context&) { return Result<std::shared_ptr<Gateway>>(std::shared_ptr<Gateway>(gw)); };
  // Pinhole discovery always fails here, so only the NAT path can produce a mapping.
  o.discoverPinhole = [](const Context&) { return Result<std::shared_ptr<Gateway>>(NewError("no pinhole")); };
  // A 100 ms health interval lets epoch checks happen within the tests' short waits.
  o.healthInterval = 100ms;
  return o;
}

TEST(Manager, RenewsAtHalfTheLeaseThePCPServerGranted) {
  MapperOn on;
  sltest::LogCapture logs(log::Level::Debug);
  sltest::FakePMPServer::Options so;
  so.grantLifetime = 1;  // asked for two hours, granted one second
  sltest::FakePMPServer srv(so);
  Manager::Options o;
  DiscoveryConfig cfg;
  cfg.gatewayV4 = [] { return Result<RouteGateway>(RouteGateway{IPAddr::V4(127, 0, 0, 1), 0}); };
  cfg.pmpPort = srv.port();
  // Port 9 is the discard service, so the SSDP search gets no answer and only PCP can be found.
  cfg.ssdpTarget = IPAddrPort(IPAddr::V4(127, 0, 0, 1), 9);  // discard: no UPnP here
  cfg.ssdpWait = 200ms;
  o.discoverNAT = [cfg](const Context& c) { return DiscoverNAT(c, cfg); };
  {
    Running r(o);
    auto m = r.WaitMapping();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Protocol, "udp");
    EXPECT_EQ(m->InternalPort, 51820);
    EXPECT_EQ(m->ExternalPort, 51820);
    EXPECT_EQ(m->NATType, "PCP");
    ASSERT_TRUE(m->ExternalIP);
    EXPECT_EQ(m->ExternalIP->String(), "198.18.5.5");
    // The TTL is the granted second, not the two hours asked.
    EXPECT_EQ(m->TTL, 1s);
    EXPECT_TRUE(logs.Has("info", "discovered NAT gateway: PCP"));
    EXPECT_TRUE(logs.Has("info", "created port mapping: 51820 -> 51820 via PCP (external IP: 198.18.5.5)"));
    // A renewal every half second keeps a one-second lease alive (asking
    // for two hours each time): four of them take about two seconds, never
    // the hour that half the asked lease would be.
    const auto t0 = SteadyClock::now();
    auto maps = [&] {
      size_t n = 0;
      // Only PCP MAPs asking 7200 seconds count, so the deletion, with lifetime 0, is left out.
      for (const auto& q : srv.Requests()) n += q.version == 2 && q.opcode == 1 && q.lifetime == 7200;
      return n;
    };
    while (maps() < 5 && SteadyClock::now() - t0 < 8s) std::this_thread::sleep_for(20ms);
    const auto took = SteadyClock::now() - t0;
    EXPECT_GE(maps(), 5u);
    // Four renewals at 500 ms each take about two seconds, so more than 1.5 s shows they wait for
    // half the lease.
    EXPECT_GT(took, 1500ms);  // not a busy loop either
    EXPECT_TRUE(logs.Has("debug", "renewed port mapping: 51820 -> 51820"));
    EXPECT_EQ(srv.Mappings().size(), 1u);
    // An empty Error means the stop succeeded; the fake's mapping must be gone once the block
    // ends.
    ASSERT_FALSE(r.mgr->GracefullyStop(WithTimeout(Background(), 5s).first));
    EXPECT_TRUE(r.WaitEnded());  // Start returns just after the stop is signalled
  }
  EXPECT_TRUE(srv.Mappings().empty());
  EXPECT_TRUE(logs.Has("info", "deleted port mapping for port 51820"));
}

TEST(Manager, PermanentLeaseFromAGatewayThatAnswers725) {
  MapperOn on;
  sltest::LogCapture logs;
  sltest::FakeUPnPGateway fake({.permanentOnly = true});
  ASSERT_EQ(fake.error(), "");
  DiscoveryConfig cfg;
  // The IPv4 route lookup fails, so PCP and NAT-PMP are skipped and discovery falls through to
  // UPnP via SSDP.
  cfg.gatewayV4 = [] { return Result<RouteGateway>(NewError("no IPv4 default route")); };
  cfg.ssdpTarget = fake.ssdp();
  cfg.ssdpWait = 1s;
  Manager::Options o;
  o.discoverNAT = [cfg](const Context& c) { return DiscoverNAT(c, cfg); };
  o.healthInterval = 100ms;
  Running r(o);
  auto m = r.WaitMapping(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->NATType, "UPnP");
  EXPECT_EQ(m->TTL, 0s);
  ASSERT_TRUE(m->ExternalIP);
  EXPECT_EQ(m->ExternalIP->String(), "198.18.5.5");
  EXPECT_TRUE(logs.Has("info", "gateway only supports permanent leases, retrying with indefinite duration"));
  std::vector<std::string> leases;
  for (const auto& c : fake.Calls())
    if (c.action == "AddPortMapping") leases.push_back(c.args.at("NewLeaseDuration"));
  // The first add asks two hours and gets fault 725; the retry asks 0, a permanent lease.
  EXPECT_EQ(leases, (std::vector<std::string>{"7200", "0"}));
  // Permanent: health checks only (UPnP has no epoch), never a renewal.
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(fake.Count("AddPortMapping"), 2u);
  ASSERT_FALSE(r.mgr->GracefullyStop(WithTimeout(Background(), 10s).first));
  EXPECT_EQ(fake.Count("DeletePortMapping"), 1u);
  // A graceful stop clears the stored mapping as well as deleting it at the gateway.
  EXPECT_FALSE(r.mgr->GetMapping());
}

TEST(Manager, ExternalPortChangedOnRenewalIsStored) {
  MapperOn on;
  sltest::LogCapture logs;
  auto gw = std::make_shared<FakeGateway>();
  // A one-second grant makes the manager renew after about half a second, soon enough for the port
  // change to show.
  gw->grant = 1s;
  Running r(With(gw));
  auto m = r.WaitMapping();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ExternalPort, 51820);
  {
    // The fake's fields are read under mu in AddPortMapping, so the change is made under the same
    // lock.
    std::lock_guard lk(gw->mu);
    gw->externalPort = 40001;
  }
  ASSERT_TRUE(gw->WaitFor([&] { return gw->adds.size() >= 2; }));
  auto deadline = SteadyClock::now() + 2s;
  // The renewal's answer may arrive before the manager stores it, so GetMapping is polled briefly.
  while (r.mgr->GetMapping()->ExternalPort != 40001 && SteadyClock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(r.mgr->GetMapping()->ExternalPort, 40001);
  EXPECT_TRUE(logs.Has("warning", "external port changed on renewal: 51820 -> 40001 (candidate may be stale)"));
}

TEST(Manager, PCPServerRestartRecreatesTheMapping) {
  MapperOn on;
  sltest::LogCapture logs;
  auto gw = std::make_shared<FakeGateway>();
  gw->tracksEpoch = true;
  Running r(With(gw));  // two-hour lease: no renewal during the test
  ASSERT_TRUE(r.WaitMapping());
  // Two checks show the health loop runs and has seen a steady epoch before the restart is faked.
  ASSERT_TRUE(gw->WaitFor([&] { return gw->epochChecks >= 2; }));
  {
    std::lock_guard lk(gw->mu);
    // A two-hour lease gives no renewal in this span, so the second add below can only be the
    // recreation.
    EXPECT_EQ(gw->adds.size(), 1u);
    gw->lost = true;
  }
  ASSERT_TRUE(gw->WaitFor([&] { return gw->adds.size() >= 2; }));
  EXPECT_TRUE(logs.Has("warning", "PCP server restart detected (epoch=7), recreating port mapping"));
  std::lock_guard lk(gw->mu);
  // The recreated mapping asks the full two hours again.
  EXPECT_EQ(gw->adds[1], 2h);
}

TEST(Manager, HealthCheckSwitchedOff) {
  MapperOn on;
  // Setting the switch after MapperOn's guard cleared it turns the epoch check off for this test
  // alone.
  EnvGuard off(kEnvDisablePCPHealthCheck, "true");
  auto gw = std::make_shared<FakeGateway>();
  gw->tracksEpoch = true;
  Running r(With(gw));
  ASSERT_TRUE(r.WaitMapping());
  // Four health intervals pass with no epoch check.
  std::this_thread::sleep_for(400ms);
  std::lock_guard lk(gw->mu);
  EXPECT_EQ(gw->epochChecks, 0);
}

TEST(Manager, StopDeletesWithItsOwnContextOrAFreshOne) {
  MapperOn on;
  sltest::LogCapture logs;
  {
    auto gw = std::make_shared<FakeGateway>();
    Running r(With(gw));
    ASSERT_TRUE(r.WaitMapping());
    auto [stop, cancel] = WithTimeout(Background(), 5s);
    ASSERT_FALSE(r.mgr->GracefullyStop(stop));
    std::lock_guard lk(gw->mu);
    ASSERT_EQ(gw->deleteCtx.size(), 1u);
    // The delete must run on the context given to GracefullyStop, so the caller's deadline bounds
    // it.
    EXPECT_EQ(gw->deleteCtx[0], stop.id());
    cancel();
  }
  {
    // Cancellation alone: the task deletes before it ends, on a context of
    // its own.
    auto gw = std::make_shared<FakeGateway>();
    Running r(With(gw));
    ASSERT_TRUE(r.WaitMapping());
    r.cancel();
    ASSERT_TRUE(r.WaitEnded());
    std::lock_guard lk(gw->mu);
    ASSERT_EQ(gw->deleteCtx.size(), 1u);
    // r.ctx is already cancelled, so the delete must use another context to reach the gateway.
    EXPECT_NE(gw->deleteCtx[0], r.ctx.id());
    EXPECT_FALSE(r.mgr->GetMapping());
  }
  // Nothing runs: a stop succeeds at once.
  Manager idle;
  // A manager that never started has nothing to delete, so the stop returns no error.
  EXPECT_FALSE(idle.GracefullyStop(Background()));
}

TEST(Manager, StartRefusals) {
  struct Case {
    const char* name;
    const char* disable;  // SL_DISABLE_NAT_MAPPER
    uint16_t port;
    bool runs;
    const char* level;
    const char* log;
  } cases[] = {
      {"switched off", "1", 51820, false, "info", "NAT port mapper disabled via SL_DISABLE_NAT_MAPPER"},
      {"switched off (true)", "true", 51820, false, "info", "NAT port mapper disabled via SL_DISABLE_NAT_MAPPER"},
      {"unparsable switch counts as off", "maybe", 51820, true, "warning",
       "failed to parse SL_DISABLE_NAT_MAPPER: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {"port 0", nullptr, 0, false, "warning", "invalid WireGuard port 0; NAT mapping disabled"},
      {"runs", "0", 51820, true, nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    MapperOn on;
    EnvGuard sw(kEnvDisableNATMapper, tc.disable);
    sltest::LogCapture logs;
    auto gw = std::make_shared<FakeGateway>();
    std::atomic<int> discovered{0};
    auto o = With(gw);
    auto inner = o.discoverNAT;
    o.discoverNAT = [&discovered, inner](const Context& c) {
      ++discovered;
      return inner(c);
    };
    // The port given to Start is checked before discovery; 0 is refused.
    Running r(o, tc.port);
    if (tc.runs) {
      EXPECT_TRUE(r.WaitMapping());
    } else {
      ASSERT_TRUE(r.WaitEnded());
      EXPECT_FALSE(r.mgr->GetMapping());
      // A refusal comes before discovery, so the counting wrapper must never run.
      EXPECT_EQ(discovered.load(), 0);
    }
    if (tc.log) {
      EXPECT_TRUE(logs.Has(tc.level, tc.log)) << logs.All();
    }
  }
}

TEST(Manager, NoGatewayAndPinholeOnly) {
  MapperOn on;
  {
    sltest::LogCapture logs(log::Level::Debug);
    Manager::Options o;
    // %w wraps ErrNoNATFound, so the manager must recognise it through the wrapping and try a
    // pinhole.
    o.discoverNAT = [](const Context&) { return Result<std::shared_ptr<Gateway>>(Errorf("%w (test)", ErrNoNATFound)); };
    o.discoverPinhole = [](const Context&) { return Result<std::shared_ptr<Gateway>>(NewError("no IPv6 route")); };
    Running r(o);
    ASSERT_TRUE(r.WaitEnded());
    EXPECT_FALSE(r.mgr->GetMapping());
    size_t n = 0;
    for (const auto& l : logs.Lines())
      n += l.find("port forwarding setup: discover gateway: no NAT found (test)") != std::string::npos;
    // The setup failure is logged exactly once.
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(logs.Has("debug", "no IPv6 pinhole after no NAT found (test): no IPv6 route"));
  }
  {
    sltest::LogCapture logs;
    auto gw = std::make_shared<FakeGateway>();
    gw->pinholes = true;
    gw->externalIP = *IPAddr::Parse("fd00::2");
    Manager::Options o = With(gw);
    // The same fake now comes from pinhole discovery while the NAT search reports none.
    o.discoverPinhole = o.discoverNAT;
    o.discoverNAT = [](const Context&) { return Result<std::shared_ptr<Gateway>>(ErrNoNATFound); };
    Running r(o);
    auto m = r.WaitMapping();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ExternalIP->String(), "fd00::2");
    EXPECT_TRUE(logs.Has("info", "no IPv4 gateway, continuing with an IPv6 pinhole only"));
    EXPECT_TRUE(logs.Has("info", "IPv6 pinhole open"));
  }
  {
    // Another discovery error is not followed by a pinhole search.
    sltest::LogCapture logs;
    std::atomic<int> pinhole{0};
    Manager::Options o;
    // Any error other than ErrNoNATFound ends Start without a pinhole search.
    o.discoverNAT = [](const Context&) { return Result<std::shared_ptr<Gateway>>(NewError("netlink down")); };
    o.discoverPinhole = [&pinhole](const Context&) {
      ++pinhole;
      return Result<std::shared_ptr<Gateway>>(NewError("unused"));
    };
    Running r(o);
    ASSERT_TRUE(r.WaitEnded());
    EXPECT_EQ(pinhole.load(), 0);
    EXPECT_TRUE(logs.Has("info", "port forwarding setup: discover gateway: netlink down"));
  }
}

}  // namespace
}  // namespace sl::portforward
