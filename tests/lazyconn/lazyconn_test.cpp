// The lazy connection pieces against in-memory stand-ins: the version gate,
// the fake endpoints, the activity listeners (bind and UDP), the inactivity
// timing on an injected clock, and the manager's idle/active cycle with HA
// groups.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "client/internal/lazyconn/activity.hpp"
#include "client/internal/lazyconn/fake_ip.hpp"
#include "client/internal/lazyconn/inactivity.hpp"
#include "client/internal/lazyconn/manager.hpp"
#include "lazy_fakes.hpp"

namespace sl::lazyconn {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeClock;
using testing::FakeIface;
using testing::FakeStore;

// Both helpers dereference the parse result unchecked, so every literal passed to them must parse.
Prefix P(const char* s) { return *Prefix::Parse(s); }
IPAddr A(const char* s) { return *IPAddr::Parse(s); }

// The connection ID defaults to conn- followed by the key, which is the form DeactivatePeer is
// given later, for example conn-A.
PeerConfig Peer(const std::string& key, std::vector<Prefix> allowed, std::string connID = "") {
  return PeerConfig{key, std::move(allowed), connID.empty() ? "conn-" + key : connID, log::WithField("peer", key)};
}

// ---- version gate

TEST(VersionGate, Table) {
  struct Case {
    const char* version;
    bool supported;
  };
  // Development names such as development, ci-… and dev-… pass. Otherwise the table accepts one
  // optional leading letter, then major.minor with an optional patch and a pre-release or build
  // suffix, at 0.45 or above. Four parts, two letters, empty parts, non-numeric parts and an empty
  // string all fail.
  for (const auto& c : std::vector<Case>{
           {"development", true},  {"ci-123", true},       {"dev-x", true},     {"v0.45.0", true},
           {"0.45.0", true},       {"a0.45.0", true},      {"0.45.0-rc1", true}, {"0.45", true},
           {"0.100.0", true},      {"1.0.0", true},        {"0.45.0+build7", true},
           {"0.44.9", false},      {"v0.44.99", false},    {"latest", false},   {"", false},
           {"0.x.1", false},       {"0.45.0.1", false},    {"vv0.45.0", false}, {"0..45", false},
       }) {
    EXPECT_EQ(IsSupported(c.version), c.supported) << c.version;
  }
}

// ---- fake endpoints

TEST(FakeEndpoint, MappingTable) {
  struct Case {
    const char* ip;
    const char* net;
    const char* want;  // "" for no mapping
  };
  for (const auto& c : std::vector<Case>{
           {"100.64.3.9", "100.64.0.0/10", "127.64.3.9"},
           // The same low two bytes in another /16 of the /10: its own address.
           {"100.65.3.9", "100.64.0.0/10", "127.65.3.9"},
           {"100.127.255.254", "100.64.0.0/10", "127.127.255.254"},
           {"100.64.3.9", "100.64.0.0/16", "127.64.3.9"},
           {"10.1.2.3", "10.0.0.0/8", "127.65.2.3"},
           {"10.64.0.1", "10.0.0.0/8", ""},  // offset beyond 2^22
           {"100.128.0.1", "100.64.0.0/10", ""},  // outside the network
           {"fd00::1", "100.64.0.0/10", ""},
       }) {
    auto got = MappedFakeIP(A(c.ip), P(c.net));
    if (*c.want == 0) {
      EXPECT_FALSE(got) << c.ip << " in " << c.net;
    } else {
      ASSERT_TRUE(got) << c.ip << " in " << c.net;
      EXPECT_EQ(got->String(), c.want) << c.ip << " in " << c.net;
    }
  }
}

TEST(FakeEndpoint, NoTwoPeersOfASlash10ShareOne) {
  // Every address 100.X.3.9 of the /10 has the same last two bytes.
  FakeIPAllocator pool;
  std::set<IPAddr> seen;
  // Each of the 64 /16 blocks of the /10 gives one peer, from 100.64 to 100.127. Each must get a
  // distinct 127.x address, and the pool then counts all 64 as in use.
  for (int b = 64; b < 128; ++b) {
    IPAddr ip = IPAddr::V4(100, static_cast<uint8_t>(b), 3, 9);
    auto f = pool.Acquire({Prefix(ip, 32)}, P("100.64.0.0/10"), std::nullopt);
    ASSERT_TRUE(f) << ip.String();
    EXPECT_TRUE(seen.insert(*f).second) << ip.String() << " got " << f->String() << " twice";
    EXPECT_EQ(f->Bytes()[0], 127);
  }
  EXPECT_EQ(pool.InUse(), 64u);
}

TEST(FakeEndpoint, AllocatorFallsBackAndReleases) {
  FakeIPAllocator pool;
  const Prefix net = P("100.64.0.0/10");
  auto a = pool.Acquire({P("100.64.3.9/32")}, net, std::nullopt);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->String(), "127.64.3.9");
  // A clash (the same overlay address twice) and an IPv6-only peer get
  // addresses of the allocated range, each its own.
  auto clash = pool.Acquire({P("100.64.3.9/32")}, net, std::nullopt);
  ASSERT_TRUE(clash);
  EXPECT_EQ(clash->String(), "127.128.0.0");
  auto v6 = pool.Acquire({P("fd00:1::5/128")}, net, P("fd00:1::/64"));
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->String(), "127.128.0.1");
  // Releasing the directly mapped address frees it for the next peer with the same overlay
  // address.
  pool.Release(*a);
  auto again = pool.Acquire({P("100.64.3.9/32")}, net, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->String(), "127.64.3.9");
  // The first allowed IP inside the overlay is the peer's own address.
  auto routed = pool.Acquire({P("198.19.0.0/24"), P("100.64.7.7/32")}, net, std::nullopt);
  ASSERT_TRUE(routed);
  EXPECT_EQ(routed->String(), "127.64.7.7");

  auto none = pool.Acquire({}, net, std::nullopt);
  ASSERT_FALSE(none);
  // No allowed IPs at all fails before the overlay is even consulted.
  EXPECT_EQ(none.error().Message(), "no allowed IPs for peer");
  auto outside = pool.Acquire({P("198.19.0.0/24")}, net, std::nullopt);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "no peer Skylace IP found in allowed IPs");
}

// ---- activity listeners

struct EventLog {
  std::mutex mu;
  std::vector<activity::OnActivityEvent> events;
  activity::Manager::Sink Sink() {
    return [this](activity::OnActivityEvent e) {
      std::lock_guard lk(mu);
      events.push_back(std::move(e));
    };
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return events.size();
  }
};

TEST(ActivityManager, BindListenerReportsTheFirstDatagramOnce) {
  auto iface = std::make_shared<FakeIface>();
  EventLog log;
  activity::Manager m(iface, log.Sink());
  ASSERT_FALSE(m.MonitorPeerActivity(Peer("peerA", {P("100.65.3.9/32")}, "c1")));
  ASSERT_FALSE(m.MonitorPeerActivity(Peer("peerA", {P("100.65.3.9/32")}, "c1")));  // already armed: no second one
  EXPECT_EQ(m.Listeners(), 1u);

  const IPAddr fake = A("127.65.3.9");
  ASSERT_TRUE(iface->bind.Has(fake));
  auto ups = iface->Updates();
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].key, "peerA");
  // WireGuard is pointed at the fake IP on kLazyBindPort, with no keepalive and no preshared key.
  EXPECT_EQ(ups[0].endpoint, IPAddrPort(fake, kLazyBindPort));
  EXPECT_EQ(ups[0].keepAlive, Duration::zero());
  EXPECT_FALSE(ups[0].psk);
  EXPECT_EQ(ups[0].allowed, std::vector<Prefix>{P("100.65.3.9/32")});

  // WireGuard's handshake initiation and its retries.
  EXPECT_EQ(iface->bind.Send(fake), std::optional<Error>(Error()));
  (void)iface->bind.Send(fake);
  // The first datagram raises the event and takes the listener down together with its bind
  // endpoint.
  ASSERT_TRUE(Eventually([&] { return log.Size() == 1 && m.Listeners() == 0; }));
  EXPECT_EQ(log.events[0].PeerConnID, "c1");
  EXPECT_EQ(log.events[0].FirstPacket, std::vector<uint8_t>(148, 1)) << "the first datagram, kept";
  EXPECT_FALSE(iface->bind.Has(fake));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Size(), 1u);

  // Armed again after going idle: the same address serves once more.
  ASSERT_FALSE(m.MonitorPeerActivity(Peer("peerA", {P("100.65.3.9/32")}, "c1")));
  EXPECT_TRUE(iface->bind.Has(fake));
}

TEST(ActivityManager, RemovedListenerSendsNothing) {
  auto iface = std::make_shared<FakeIface>();
  EventLog log;
  activity::Manager m(iface, log.Sink());
  ASSERT_FALSE(m.MonitorPeerActivity(Peer("peerA", {P("100.64.3.9/32")}, "c1")));
  const IPAddr fake = A("127.64.3.9");
  // Removal is by connection ID, not by peer key.
  m.RemovePeer(log::Entry(), "c1");
  EXPECT_FALSE(iface->bind.Has(fake));
  EXPECT_EQ(m.Listeners(), 0u);
  // With no endpoint left, Send returns nullopt without calling any writer.
  EXPECT_FALSE(iface->bind.Send(fake).has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Size(), 0u);
}

TEST(ActivityManager, ClosedWriterReportsEndOfStream) {
  // The bind's send path may still hold a writer when its listener goes.
  EndpointManager::Writer kept;
  // Captures the writer the manager registers, so the test can still call it after the listener is
  // gone.
  class Spy final : public EndpointManager {
   public:
    explicit Spy(EndpointManager::Writer* out) : out_(out) {}
    void SetEndpoint(const IPAddr&, Writer w) override { *out_ = std::move(w); }
    void RemoveEndpoint(const IPAddr&) override {}
    EndpointManager::Writer* out_;
  };
  auto spyIface = std::make_shared<FakeIface>();
  Spy spy(&kept);
  // Forwards everything to a FakeIface except GetBind, which hands out the spy.
  class SpyIface final : public WGIface {
   public:
    SpyIface(std::shared_ptr<FakeIface> f, EndpointManager* b) : f_(std::move(f)), b_(b) {}
    bool IsUserspaceBind() const override { return true; }
    EndpointManager* GetBind() override { return b_; }
    Error UpdatePeer(const std::string& k, const std::vector<Prefix>& a, Duration d,
                     const std::optional<IPAddrPort>& e, const std::optional<WgKey>& p) override {
      return f_->UpdatePeer(k, a, d, e, p);
    }
    Error RemovePeer(const std::string& k) override { return f_->RemovePeer(k); }
    std::optional<std::map<std::string, Time>> LastActivities() override { return f_->LastActivities(); }
    Prefix Network() const override { return f_->Network(); }
    std::optional<Prefix> IPv6Network() const override { return std::nullopt; }
    int MTU() const override { return 1280; }

   private:
    std::shared_ptr<FakeIface> f_;
    EndpointManager* b_;
  };
  EventLog log;
  activity::Manager m(std::make_shared<SpyIface>(spyIface, &spy), log.Sink());
  ASSERT_FALSE(m.MonitorPeerActivity(Peer("peerB", {P("100.64.3.10/32")}, "c2")));
  ASSERT_TRUE(kept);
  m.RemovePeer(log::Entry(), "c2");
  std::vector<uint8_t> d(148, 1);
  Error err = kept(d);
  ASSERT_TRUE(err);
  // A writer that outlives its listener fails with EOF and raises no event.
  EXPECT_EQ(err.Message(), "EOF");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(log.Size(), 0u);
}

TEST(ActivityManager, BindMissingOrUpdateRefused) {
  auto iface = std::make_shared<FakeIface>();
  iface->withBind = false;
  EventLog log;
  activity::Manager m(iface, log.Sink());
  Error err = m.MonitorPeerActivity(Peer("peerA", {P("100.64.3.9/32")}));
  ASSERT_TRUE(err);
  // A userspace interface without a bind is refused before anything is set up.
  EXPECT_EQ(err.Message(), "interface claims userspace bind but doesn't implement bindProvider");

  iface->withBind = true;
  err = m.MonitorPeerActivity(Peer("peerA", {}));
  ASSERT_TRUE(err);
  // An empty allowed list fails at fake IP derivation, and the error is prefixed with that step.
  EXPECT_EQ(err.Message(), "derive fake IP: no allowed IPs for peer");

  iface->failUpdates = true;
  err = m.MonitorPeerActivity(Peer("peerA", {P("100.64.3.9/32")}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "setup lazy connection: update refused");
  // A refused UpdatePeer leaves no endpoint and no listener behind.
  EXPECT_EQ(iface->bind.Size(), 0u);  // nothing left registered
  EXPECT_EQ(m.Listeners(), 0u);
}

// Sends one datagram from a fresh IPv4 socket, converting the port and address to network byte
// order for sockaddr_in.
void SendUDP(const IPAddrPort& to, const std::vector<uint8_t>& data) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.Port());
  sa.sin_addr.s_addr = htonl(to.Addr().V4HostOrder());
  ASSERT_EQ(::sendto(fd, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa),
            static_cast<ssize_t>(data.size()));
  ::close(fd);
}

TEST(ActivityManager, UDPListenerCapturesTheFirstNonEmptyDatagram) {
  // false selects kernel mode, where the listener is a UDP socket on kListenIP rather than a bind
  // endpoint.
  auto iface = std::make_shared<FakeIface>(false);
  EventLog log;
  activity::Manager m(iface, log.Sink());
  ASSERT_FALSE(m.MonitorPeerActivity(Peer("peerK", {P("100.64.3.9/32")}, "k1")));
  auto ep = m.ListenerEndpoint("k1");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->Addr(), kListenIP);
  EXPECT_NE(ep->Port(), 0);
  // WireGuard is pointed straight at the listener's socket.
  EXPECT_EQ(iface->EndpointOf("peerK"), ep);
  EXPECT_EQ(iface->Updates().at(0).keepAlive, Duration::zero());

  SendUDP(*ep, {});  // too short: the peer stays idle
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.Size(), 0u);
  EXPECT_EQ(m.Listeners(), 1u);

  std::vector<uint8_t> initiation(148);
  // Each byte holds its own index, so a reordered or shortened copy would not compare equal.
  for (size_t i = 0; i < initiation.size(); ++i) initiation[i] = static_cast<uint8_t>(i);
  SendUDP(*ep, initiation);
  ASSERT_TRUE(Eventually([&] { return log.Size() == 1; }));
  EXPECT_EQ(log.events[0].PeerConnID, "k1");
  EXPECT_EQ(log.events[0].FirstPacket, initiation);
  EXPECT_EQ(m.Listeners(), 0u);

  // A closed listener's socket is gone.
  ASSERT_FALSE(m.MonitorPeerActivity(Peer("peerK", {P("100.64.3.9/32")}, "k2")));
  auto ep2 = m.ListenerEndpoint("k2");
  ASSERT_TRUE(ep2);
  // After Close the datagram finds no listener and raises no event, and any further monitoring is
  // refused with an error.
  m.Close();
  SendUDP(*ep2, initiation);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log.Size(), 1u);
  EXPECT_TRUE(m.MonitorPeerActivity(Peer("peerK", {P("100.64.3.9/32")}, "k3")));
}

// ---- inactivity

TEST(Inactivity, ThresholdTable) {
  struct Case {
    std::optional<Duration> configured;
    Duration want;
  };
  // With no setting the threshold is 15 minutes. A setting below 60s is raised to 60s, and any
  // other setting is kept as given.
  for (const auto& c : std::vector<Case>{{std::nullopt, 15min},
                                         {Duration(90s), 90s},
                                         {Duration(60s), 60s},
                                         {Duration(30s), 60s},
                                         {Duration(2h), 2h}}) {
    EXPECT_EQ(inactivity::EffectiveThreshold(c.configured), c.want);
  }
}

TEST(Inactivity, TimingOnInjectedClock) {
  auto iface = std::make_shared<FakeIface>();
  FakeClock clock;
  // The manager reads the time only through the injected clock, so Advance alone decides each
  // outcome.
  inactivity::Manager m(iface, Duration(20min), [&] { return clock.Now(); });
  const Time t0 = clock.Now();
  m.AddPeer(Peer("quiet", {P("100.64.0.2/32")}));
  m.AddPeer(Peer("busy", {P("100.64.0.3/32")}));
  m.AddPeer(Peer("unknown", {P("100.64.0.4/32")}));  // no statistics: never idle
  iface->SetActivity("quiet", t0);
  iface->SetActivity("busy", t0);
  iface->SetActivity("stranger", t0);  // not watched

  clock.Advance(20min);  // exactly the threshold: still active
  auto r = m.Check();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  clock.Advance(1ns);
  // busy was last active a minute ago, so quiet is the only peer past 20 minutes.
  iface->SetActivity("busy", clock.Now().Add(-Duration(1min)));
  r = m.Check();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::set<std::string>{"quiet"});
  clock.Advance(19min);  // busy: exactly 20 min
  r = m.Check();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::set<std::string>{"quiet"});
  clock.Advance(1ms);
  // One more millisecond takes busy past 20 minutes as well.
  EXPECT_EQ(*m.Check(), (std::set<std::string>{"busy", "quiet"}));
  m.RemovePeer("quiet");
  // A removed peer is no longer reported.
  EXPECT_EQ(*m.Check(), std::set<std::string>{"busy"});
}

// A peer woken after an hour of idleness still shows that hour-old traffic
// (and traffic from an address the bind has not tied to it yet counts for
// nothing): it is measured from its waking, not put back to idle at once.
TEST(Inactivity, WokenPeerGetsAWholeThreshold) {
  auto iface = std::make_shared<FakeIface>();
  FakeClock clock;
  inactivity::Manager m(iface, Duration(20min), [&] { return clock.Now(); });
  iface->SetActivity("woken", clock.Now());
  clock.Advance(1h);
  const Time woke = clock.Now();
  // The last activity is an hour old when the peer is added, but inactivity is measured from the
  // moment it was added.
  m.AddPeer(Peer("woken", {P("100.64.0.2/32")}));
  EXPECT_TRUE(m.Check()->empty());
  clock.Advance(20min);
  EXPECT_TRUE(m.Check()->empty());
  clock.Advance(1ns);
  EXPECT_EQ(*m.Check(), std::set<std::string>{"woken"});
  // Traffic after the waking is what counts from then on.
  iface->SetActivity("woken", woke.Add(Duration(15min)));
  EXPECT_TRUE(m.Check()->empty());
  clock.Advance(15min);
  EXPECT_EQ(*m.Check(), std::set<std::string>{"woken"});
  // Removed and added again (idle, then woken once more): a fresh start.
  m.RemovePeer("woken");
  m.AddPeer(Peer("woken", {P("100.64.0.2/32")}));
  // Adding the peer again starts the measure from the current time, so the old activity no longer
  // counts.
  EXPECT_TRUE(m.Check()->empty());
}

TEST(Inactivity, LoopReportsAndStopsOnFailedCheck) {
  auto iface = std::make_shared<FakeIface>();
  FakeClock clock;
  // The last argument is the check interval, set to 5ms so the loop reports quickly.
  inactivity::Manager m(iface, Duration(60s), [&] { return clock.Now(); }, 5ms);
  m.AddPeer(Peer("p", {P("100.64.0.2/32")}));
  iface->SetActivity("p", clock.Now());
  // 61s past a 60s threshold, so p is idle at the very first check.
  clock.Advance(61s);
  std::mutex mu;
  std::vector<std::set<std::string>> got;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&, ctx = ctx] {
    m.Start(ctx, [&](std::set<std::string> s) {
      std::lock_guard lk(mu);
      got.push_back(std::move(s));
    });
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return !got.empty();
  }));
  cancel();
  t.join();
  // Only the first report is checked; later ticks may repeat it before the cancel lands.
  EXPECT_EQ(got.front(), std::set<std::string>{"p"});

  // An interface without activity statistics ends the loop by itself.
  class NoStats final : public WGIface {
   public:
    bool IsUserspaceBind() const override { return true; }
    EndpointManager* GetBind() override { return nullptr; }
    Error UpdatePeer(const std::string&, const std::vector<Prefix>&, Duration, const std::optional<IPAddrPort>&,
                     const std::optional<WgKey>&) override {
      return Error();
    }
    Error RemovePeer(const std::string&) override { return Error(); }
    std::optional<std::map<std::string, Time>> LastActivities() override { return std::nullopt; }
    Prefix Network() const override { return Prefix(); }
    std::optional<Prefix> IPv6Network() const override { return std::nullopt; }
    int MTU() const override { return 1280; }
  };
  // No threshold, no clock and a 5ms interval. LastActivities returns nullopt, so the first check
  // fails and Start returns on its own.
  inactivity::Manager broken(std::make_shared<NoStats>(), std::nullopt, {}, 5ms);
  std::thread t2([&] { broken.Start(Background(), [](std::set<std::string>) {}); });
  t2.join();  // returns without a cancel
}

// ---- the manager

class ManagerTest : public ::testing::Test {
 protected:
  // Each test gets a fresh manager on a userspace fake, with its loop running on a separate
  // thread.
  void SetUp() override { Build(std::make_shared<FakeIface>()); }
  void TearDown() override { Stop(); }

  void Build(std::shared_ptr<FakeIface> i) {
    // A test may call Build again, so any earlier manager is stopped first and its loop never
    // shares the new fakes.
    Stop();
    iface = std::move(i);
    store = std::make_shared<FakeStore>();
    ManagerOptions o;
    o.InactivityThreshold = Duration(20min);
    // Records each key the manager asks to reconcile and reports success.
    o.ReconcileAllowedIPs = [this](const std::string& key) {
      std::lock_guard lk(mu);
      reconciled.push_back(key);
      return Error();
    };
    o.Store = store;
    o.Iface = iface;
    o.Clock = [this] { return clock.Now(); };
    // Checks every 5ms, so a clock Advance takes effect almost at once.
    o.CheckInterval = 5ms;
    mgr = std::make_unique<Manager>(std::move(o));
    auto [c, cancel] = WithCancel(Background());
    stop = cancel;
    loop = std::thread([this, c = c] { mgr->Start(c); });
  }
  void Stop() {
    if (!mgr) return;
    // Cancel first, then join, so the manager is destroyed only after its loop has returned.
    stop();
    loop.join();
    mgr.reset();
  }
  // The fake IP the manager should choose when the mapping is direct.
  IPAddr FakeOf(const char* overlay) { return *MappedFakeIP(A(overlay), iface->Network()); }
  std::optional<Manager::Watcher> State(const std::string& k) { return mgr->PeerState(k); }

  std::shared_ptr<FakeIface> iface;
  std::shared_ptr<FakeStore> store;
  FakeClock clock;
  std::unique_ptr<Manager> mgr;
  CancelFunc stop;
  std::thread loop;
  std::mutex mu;
  std::vector<std::string> reconciled;
};

TEST_F(ManagerTest, IdleActiveIdleCycle) {
  auto added = mgr->AddPeer(Peer("A", {P("100.64.3.9/32")}));
  ASSERT_TRUE(added);
  // false means the peer is managed, not excluded.
  EXPECT_FALSE(*added);
  // Activity means idle and waiting for traffic; Inactivity means open and watched for going
  // quiet.
  EXPECT_EQ(State("A"), Manager::Watcher::Activity);
  EXPECT_TRUE(store->Take().empty());  // idle: nothing opened
  EXPECT_EQ(reconciled, std::vector<std::string>{"A"});
  EXPECT_EQ(iface->EndpointOf("A"), IPAddrPort(FakeOf("100.64.3.9"), kLazyBindPort));

  // Traffic towards the peer opens it.
  iface->SetActivity("A", clock.Now());
  ASSERT_TRUE(iface->bind.Send(FakeOf("100.64.3.9")));
  EXPECT_EQ(store->TakeN(1), std::vector<std::string>{"open+packet A 148"});
  EXPECT_EQ(State("A"), Manager::Watcher::Inactivity);
  EXPECT_FALSE(mgr->ActivatePeer("A"));  // already active

  // Quiet for longer than the threshold: closed with the idle notice and
  // armed again.
  clock.Advance(20min + 1s);
  EXPECT_EQ(store->TakeN(1), std::vector<std::string>{"idle A"});
  // Re-arming finishes after the idle notice, so the state is polled rather than read at once.
  ASSERT_TRUE(Eventually([&] { return State("A") == Manager::Watcher::Activity; }));
  EXPECT_TRUE(iface->bind.Has(FakeOf("100.64.3.9")));

  // The remote asks: the caller opens it.
  EXPECT_TRUE(mgr->ActivatePeer("A"));
  EXPECT_FALSE(iface->bind.Has(FakeOf("100.64.3.9")));
  // The remote goes idle: closed without a notice, armed again.
  mgr->DeactivatePeer("conn-A");
  EXPECT_EQ(store->Take(), std::vector<std::string>{"close A"});
  EXPECT_EQ(State("A"), Manager::Watcher::Activity);
  EXPECT_TRUE(iface->bind.Has(FakeOf("100.64.3.9")));
  mgr->DeactivatePeer("conn-A");  // idle already: nothing
  EXPECT_TRUE(store->Take().empty());

  mgr->RemovePeer("A");
  EXPECT_FALSE(State("A"));
  EXPECT_FALSE(iface->bind.Has(FakeOf("100.64.3.9")));
  // A peer that is no longer managed cannot be activated.
  EXPECT_FALSE(mgr->ActivatePeer("A"));
  // Idle, its WireGuard entry was the manager's: gone with it.
  EXPECT_EQ(iface->Removed(), std::vector<std::string>{"A"});

  // An active peer's entry belongs to its connection, which closes it.
  ASSERT_TRUE(mgr->AddPeer(Peer("B", {P("100.64.3.10/32")})));
  EXPECT_TRUE(mgr->ActivatePeer("B"));
  mgr->RemovePeer("B");
  EXPECT_EQ(iface->Removed(), std::vector<std::string>{"A"});
}

TEST_F(ManagerTest, PeersOfOneSlash10WakeAlone) {
  // 100.64.3.9 and 100.65.3.9 share their last two bytes.
  ASSERT_TRUE(mgr->AddPeer(Peer("A", {P("100.64.3.9/32")})));
  ASSERT_TRUE(mgr->AddPeer(Peer("B", {P("100.65.3.9/32")})));
  auto ea = iface->EndpointOf("A"), eb = iface->EndpointOf("B");
  ASSERT_TRUE(ea && eb);
  EXPECT_NE(*ea, *eb);
  // Sending to B's fake address wakes only B. A shares the low two bytes but has its own fake IP.
  ASSERT_TRUE(iface->bind.Send(eb->Addr()));
  EXPECT_EQ(store->TakeN(1), std::vector<std::string>{"open+packet B 148"});
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(store->Take().empty());
  EXPECT_EQ(State("A"), Manager::Watcher::Activity);
}

TEST_F(ManagerTest, ExcludeListAndAdmission) {
  // ExcludePeer returns the keys that were newly excluded.
  EXPECT_TRUE(mgr->ExcludePeer({Peer("X", {P("100.64.0.9/32")})}) == std::vector<std::string>{"X"});
  auto ex = mgr->AddPeer(Peer("X", {P("100.64.0.9/32")}));
  ASSERT_TRUE(ex);
  // true: X is on the exclude list, so the manager takes no state for it.
  EXPECT_TRUE(*ex);
  EXPECT_FALSE(State("X"));

  ASSERT_TRUE(mgr->AddPeer(Peer("Y", {P("100.64.0.10/32")})));
  // Y becomes excluded: no longer managed (the caller opens it); X leaves
  // the list and is watched as an active peer.
  auto fresh = mgr->ExcludePeer({Peer("Y", {P("100.64.0.10/32")})});
  EXPECT_EQ(fresh, std::vector<std::string>{"Y"});
  EXPECT_FALSE(State("Y"));
  EXPECT_FALSE(iface->bind.Has(FakeOf("100.64.0.10")));
  // X, dropped from the list, comes back as an active peer watched for inactivity.
  EXPECT_EQ(State("X"), Manager::Watcher::Inactivity);
  EXPECT_TRUE(mgr->ExcludePeer({Peer("Y", {P("100.64.0.10/32")})}).empty());  // same list again

  auto noIPs = mgr->AddPeer(Peer("Z", {}));
  ASSERT_FALSE(noIPs);
  EXPECT_EQ(noIPs.error().Message(), "derive fake IP: no allowed IPs for peer");
  EXPECT_FALSE(State("Z"));

  // AddActivePeers reports no error and adds W as already open.
  EXPECT_FALSE(mgr->AddActivePeers({Peer("W", {P("100.64.0.11/32")})}));
  EXPECT_EQ(State("W"), Manager::Watcher::Inactivity);
  auto again = mgr->AddPeer(Peer("W", {P("100.64.0.11/32")}));  // managed already
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(State("W"), Manager::Watcher::Inactivity);
}

TEST_F(ManagerTest, HAGroupWakeUpTable) {
  // Groups: g1 = A, B (B listed twice); g2 = C alone (not a group).
  mgr->UpdateRouteHAMap({{"net1|198.19.1.0/24", {"A", "B", "B"}}, {"net2|198.19.2.0/24", {"C", "C"}}});
  for (auto [k, ip] : std::vector<std::pair<std::string, const char*>>{
           {"A", "100.64.0.1/32"}, {"B", "100.64.0.2/32"}, {"C", "100.64.0.3/32"}}) {
    ASSERT_TRUE(mgr->AddPeer(Peer(k, {P(ip)})));
  }
  EXPECT_TRUE(store->Take().empty());

  // Traffic to A opens A and its partner B.
  ASSERT_TRUE(iface->bind.Send(FakeOf("100.64.0.1")));
  auto calls = store->TakeN(2);
  std::sort(calls.begin(), calls.end());
  // A opens with its packet and B with a plain open; the calls are sorted because their order is
  // not fixed.
  EXPECT_EQ(calls, (std::vector<std::string>{"open B", "open+packet A 148"}));
  EXPECT_EQ(State("B"), Manager::Watcher::Inactivity);
  EXPECT_EQ(State("C"), Manager::Watcher::Activity);  // a single-peer group wakes nobody

  // C alone.
  ASSERT_TRUE(iface->bind.Send(FakeOf("100.64.0.3")));
  EXPECT_EQ(store->TakeN(1), std::vector<std::string>{"open+packet C 148"});

  // A goes quiet while B is busy: A stays up.
  const Time t0 = clock.Now();
  iface->SetActivity("A", t0);
  iface->SetActivity("B", t0);
  iface->SetActivity("C", t0);
  clock.Advance(20min + 1s);
  // B shows fresh traffic right after the advance, so the group stays up although A is quiet.
  iface->SetActivity("B", clock.Now());
  // C has no partner and goes idle alone.
  EXPECT_EQ(store->TakeN(1), std::vector<std::string>{"idle C"});
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(store->Take().empty());
  EXPECT_EQ(State("A"), Manager::Watcher::Inactivity);

  // Both quiet: both go idle in one check.
  clock.Advance(20min + 1s);
  // With both A and B quiet, the group goes idle together.
  calls = store->TakeN(2);
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"idle A", "idle B"}));
  ASSERT_TRUE(Eventually([&] { return State("A") == Manager::Watcher::Activity; }));

  // A remote request for B wakes A too.
  EXPECT_TRUE(mgr->ActivatePeer("B"));
  // The caller of ActivatePeer opens B itself, so the store sees only the partner A opened.
  EXPECT_EQ(store->Take(), std::vector<std::string>{"open A"});

  // A peer added to a group with an active member starts active.
  mgr->UpdateRouteHAMap({{"net1|198.19.1.0/24", {"A", "B", "D"}}});
  ASSERT_TRUE(mgr->AddPeer(Peer("D", {P("100.64.0.4/32")})));
  EXPECT_EQ(store->Take(), std::vector<std::string>{"open D"});
  EXPECT_EQ(State("D"), Manager::Watcher::Inactivity);
  EXPECT_FALSE(iface->bind.Has(FakeOf("100.64.0.4")));
}

TEST_F(ManagerTest, KernelModeHasNoInactivityManager) {
  // Kernel mode: no inactivity checks, and the listeners are UDP sockets.
  Build(std::make_shared<FakeIface>(false));
  EXPECT_FALSE(mgr->HasInactivityManager());
  ASSERT_TRUE(mgr->AddPeer(Peer("K", {P("100.64.0.7/32")})));
  auto ep = iface->EndpointOf("K");
  ASSERT_TRUE(ep);
  EXPECT_EQ(ep->Addr(), kListenIP);
  std::vector<uint8_t> initiation(148, 7);
  SendUDP(*ep, initiation);
  EXPECT_EQ(store->TakeN(1), std::vector<std::string>{"open+packet K 148"});
  // Quiet forever: only the remote puts it back to idle.
  clock.Advance(24h);
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(store->Take().empty());
  mgr->DeactivatePeer("conn-K");
  EXPECT_EQ(store->Take(), std::vector<std::string>{"close K"});
  // Arming again in kernel mode binds a new socket, so the endpoint changes.
  EXPECT_NE(iface->EndpointOf("K"), ep);  // a fresh listener
}

TEST_F(ManagerTest, StopForgetsEverything) {
  ASSERT_TRUE(mgr->AddPeer(Peer("A", {P("100.64.0.1/32")})));
  // Stop cancels the loop; by the time it returns, no bind endpoint is left.
  Stop();
  EXPECT_EQ(iface->bind.Size(), 0u);
}

}  // namespace
}  // namespace sl::lazyconn
