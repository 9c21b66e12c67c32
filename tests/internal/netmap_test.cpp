// Applying network maps and dispatching signal messages, against recording
// fakes of the managers the engine hands the pieces to.
#include "client/internal/netmap.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "client/internal/context_state.hpp"
#include "client/internal/engine_lazy.hpp"
#include "client/status/status.hpp"
#include "core/env.hpp"
#include "dns/local/resolver.hpp"
#include "management/proto/management.pb.h"
#include "signal/client/message.hpp"
#include "lazyconn/lazy_fakes.hpp"

namespace sl::internal {
namespace {

using namespace std::chrono_literals;

// Thread-safe log of calls as short strings; Take returns everything logged so far and clears it,
// so each assertion sees only the events since the previous Take.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard lk(mu);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Take() {
    std::lock_guard lk(mu);
    return std::exchange(events, {});
  }
};

// Logs each DNS update with its serial and keeps the last config for inspection;
// UpdateServerConfig flattens the infrastructure names into one event in the order signal, flow,
// relays, STUNs, TURNs.
class FakeDNS : public DNSServer {
 public:
  explicit FakeDNS(Recorder& r) : r_(r) {}
  Error Initialize() override { return Error(); }
  Error UpdateDNSServer(uint64_t serial, const dns::Config& cfg) override {
    r_.Add("dns.update " + std::to_string(serial));
    last = cfg;
    return Error();
  }
  Error UpdateServerConfig(const dns::ServerDomains& d) override {
    std::string e = "dns.servers signal=" + d.Signal + " flow=" + d.Flow;
    for (const auto& v : {d.Relays, d.Stuns, d.Turns})
      for (const auto& u : v) e += " " + u;
    r_.Add(e);
    return Error();
  }
  void Stop() override {}
  dns::Config last;

 private:
  Recorder& r_;
};

// ClassifyRoutes returns no server routes and puts every route into the client map under its
// NetID, so the groups count in the update event equals the number of distinct NetIDs.
class FakeRoutes : public RouteManager {
 public:
  explicit FakeRoutes(Recorder& r) : r_(r) {}
  Error Init() override { return Error(); }
  void SetDnsForwarderPort(uint16_t p) override { r_.Add("routes.fwdport " + std::to_string(p)); }
  std::pair<std::vector<Route>, HAMap> ClassifyRoutes(const std::vector<Route>& routes) override {
    r_.Add("routes.classify " + std::to_string(routes.size()));
    HAMap ha;
    for (const auto& r : routes) ha[r.NetID].push_back(r);
    classified = routes;
    return {{}, ha};
  }
  // The server-route argument is ignored; a set flag is logged as a trailing dnsroute.
  Error UpdateRoutes(uint64_t serial, const std::vector<Route>&, const HAMap& client, bool flag) override {
    r_.Add("routes.update " + std::to_string(serial) + " groups=" + std::to_string(client.size()) +
           (flag ? " dnsroute" : ""));
    return Error();
  }
  void Stop() override {}
  std::vector<Route> classified;

 private:
  Recorder& r_;
};

// UpdateLocalIPs reports success on every call, and the legacy-management flag is logged as true
// or false.
class FakeFirewall : public FirewallManager {
 public:
  explicit FakeFirewall(Recorder& r) : r_(r) {}
  bool UpdateLocalIPs(Error&) override {
    r_.Add("fw.localips");
    return true;
  }
  Error SetLegacyManagement(bool legacy) override {
    r_.Add(std::string("fw.legacy ") + (legacy ? "true" : "false"));
    return Error();
  }
  Error Close() override { return Error(); }

 private:
  Recorder& r_;
};

class FakeACL : public ACLManager {
 public:
  explicit FakeACL(Recorder& r) : r_(r) {}
  void ApplyFiltering(const management::NetworkMap& nm, bool) override {
    r_.Add("acl.apply " + std::to_string(nm.serial()));
  }

 private:
  Recorder& r_;
};

// Logs the token payload, the server URL list and Serve; an empty URL list logs as a bare
// relay.urls.
class FakeRelay : public RelayManager {
 public:
  explicit FakeRelay(Recorder& r) : r_(r) {}
  Error UpdateToken(const std::string& payload, const std::string&) override {
    r_.Add("relay.token " + payload);
    return Error();
  }
  void UpdateServerURLs(const std::vector<std::string>& urls) override {
    std::string all;
    for (const auto& u : urls) all += " " + u;
    r_.Add("relay.urls" + all);
  }
  Error Serve() override {
    r_.Add("relay.serve");
    return Error();
  }
  void Close() override {}

 private:
  Recorder& r_;
};

// Connection that logs open and close by peer key and keeps every offer, answer and candidate
// under mu for the test to read.
class FakeConn : public PeerConn {
 public:
  FakeConn(Recorder& r, PeerConnConfig cfg, int n) : r_(r), cfg_(std::move(cfg)), id_("conn" + std::to_string(n)) {}
  const PeerConnConfig& Config() const override { return cfg_; }
  std::string ConnID() const override { return id_; }
  Error Open(const Context&) override {
    r_.Add("conn.open " + cfg_.Key);
    return Error();
  }
  // A close called with true gets an idle suffix in the log.
  void Close(bool signal) override { r_.Add("conn.close " + cfg_.Key + (signal ? " idle" : "")); }
  void OnRemoteOffer(const OfferAnswer& o) override {
    std::lock_guard lk(mu);
    offers.push_back(o);
  }
  void OnRemoteAnswer(const OfferAnswer& o) override {
    std::lock_guard lk(mu);
    answers.push_back(o);
  }
  // Counts the entry and wakes waiters, then parks while blockCandidates is set. This holds the
  // caller inside delivery, so the test can fill the applier's candidate queue behind it. The
  // second notify serves tests that wait on the candidate count.
  void OnRemoteCandidate(const std::string& c) override {
    std::unique_lock lk(mu);
    ++entered;
    cv.notify_all();
    cv.wait(lk, [&] { return !blockCandidates; });
    candidates.push_back(c);
    cv.notify_all();
  }

  // mu and cv guard every public field below; tests lock mu before reading them.
  std::mutex mu;
  std::condition_variable cv;
  bool blockCandidates = false;
  int entered = 0;
  std::vector<OfferAnswer> offers, answers;
  std::vector<std::string> candidates;

 private:
  Recorder& r_;
  PeerConnConfig cfg_;
  std::string id_;
};

// Local public key; a remote peer entry carrying it is treated as this client itself.
const std::string kSelf = "c2VsZi1rZXktc2VsZi1rZXktc2VsZi1rZXktc2VsZjE=";

class NetMapTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(); }

  // Builds a new applier over a new status, store and connection manager, optionally with a given
  // interface address. rec_, conns_ and connCount_ carry over between calls, so tests drain rec_
  // themselves. The old applier is reset first, so it is gone before its replacement is built.
  void Build(std::optional<iface::Address> addr = std::nullopt) {
    applier_.reset();
    recorder_ = std::make_shared<peer::Status>("");
    store_ = std::make_shared<PeerStore>();
    connMgr_ = std::make_shared<ConnMgr>(store_, recorder_, LazyForce::None);
    dns_ = std::make_shared<FakeDNS>(rec_);
    routes_ = std::make_shared<FakeRoutes>(rec_);
    NetworkMapDeps d;
    d.ctx = ctx_;
    d.statusRecorder = recorder_;
    d.ifaceAddress = addr ? *addr : *iface::Address::ParseWGAddress("100.64.0.1/16");
    d.wgPort = 51820;
    d.localPubKey = kSelf;
    d.dnsServer = dns_;
    d.routeManager = routes_;
    d.firewall = std::make_shared<FakeFirewall>(rec_);
    d.acl = std::make_shared<FakeACL>(rec_);
    d.relayManager = std::make_shared<FakeRelay>(rec_);
    d.connMgr = connMgr_;
    // Every connection the applier asks for is logged and kept in conns_ by key, replacing any
    // earlier one for that key; the counter gives each one a distinct ConnID.
    d.newPeerConn = [this](const PeerConnConfig& c) -> Result<std::shared_ptr<PeerConn>> {
      rec_.Add("conn.create " + c.Key);
      auto conn = std::make_shared<FakeConn>(rec_, c, ++connCount_);
      conns_[c.Key] = conn;
      return std::shared_ptr<PeerConn>(conn);
    };
    d.restartClient = [this] { rec_.Add("restart"); };
    // A fixed jitter makes the connection timeout exact: a 30s base plus 1234ms, as
    // AppliesEachStepInOrder checks.
    d.timeoutJitter = [] { return Duration(1234ms); };
    applier_ = std::make_unique<NetworkMapApplier>(std::move(d));
  }

  // Adds a remote peer. Without an explicit fqdn it uses the key's first four characters, so peerA
  // becomes peer.mesh.test.
  static management::RemotePeerConfig* AddPeer(management::NetworkMap& nm, const std::string& key,
                                               std::vector<std::string> allowed, const std::string& version = "1.0",
                                               const std::string& fqdn = "") {
    auto* p = nm.add_remotepeers();
    p->set_wgpubkey(key);
    for (auto& a : allowed) p->add_allowedips(a);
    p->set_agentversion(version);
    p->set_fqdn(fqdn.empty() ? key.substr(0, 4) + ".mesh.test" : fqdn);
    return p;
  }

  // Its own address matches Build's default interface address, so applying this map never counts
  // as an address change.
  static management::NetworkMap Map(uint64_t serial) {
    management::NetworkMap nm;
    nm.set_serial(serial);
    nm.mutable_peerconfig()->set_address("100.64.0.1/16");
    nm.mutable_peerconfig()->set_fqdn("self.mesh.test");
    return nm;
  }

  Context ctx_ = Background();
  Recorder rec_;
  std::shared_ptr<peer::Status> recorder_;
  std::shared_ptr<PeerStore> store_;
  std::shared_ptr<ConnMgr> connMgr_;
  std::shared_ptr<FakeDNS> dns_;
  std::shared_ptr<FakeRoutes> routes_;
  // Connections created through newPeerConn, by peer key.
  std::map<std::string, std::shared_ptr<FakeConn>> conns_;
  int connCount_ = 0;
  std::unique_ptr<NetworkMapApplier> applier_;
};

TEST_F(NetMapTest, AppliesEachStepInOrder) {
  auto nm = Map(5);
  nm.mutable_peerconfig()->set_routingpeerdnsresolutionenabled(true);
  AddPeer(nm, "peerA", {"100.64.0.2/32"});
  AddPeer(nm, kSelf, {"100.64.0.1/32"});  // our own entry is never a peer
  auto* r = nm.add_routes();
  r->set_id("r1");
  r->set_network("10.1.2.3/16");
  r->set_netid("net1");
  auto* off = nm.add_offlinepeers();
  off->set_wgpubkey("peerOff");
  off->add_allowedips("100.64.0.9/32");
  off->set_fqdn("off.mesh.test");

  ASSERT_FALSE(applier_->UpdateNetworkMap(nm));
  // The order is the contract: firewall local IPs and legacy flag, DNS, forwarder port, route
  // classification and update, ACL, then peer connections. The port is 5353 because the DNS config
  // sets none. The single route with NetID net1 gives groups=1, and the routing-peer DNS flag adds
  // dnsroute.
  EXPECT_EQ(rec_.Take(), (std::vector<std::string>{
                             "fw.localips", "fw.legacy true", "dns.update 5", "routes.fwdport 5353",
                             "routes.classify 1", "routes.update 5 groups=1 dnsroute", "acl.apply 5",
                             "conn.create peerA", "conn.open peerA"}));
  EXPECT_EQ(applier_->NetworkSerial(), 5u);
  ASSERT_EQ(routes_->classified.size(), 1u);
  EXPECT_EQ(routes_->classified[0].Network->String(), "10.1.0.0/16");  // masked

  auto st = recorder_->GetPeer("peerA");
  ASSERT_TRUE(st.ok());
  // The peer's recorded IP drops the /32, while the local state below keeps the /16 from the map.
  EXPECT_EQ(st->IP, "100.64.0.2");
  EXPECT_EQ(st->FQDN, "peer.mesh.test");
  EXPECT_FALSE(recorder_->GetPeer(kSelf).ok());
  auto local = recorder_->GetLocalPeerState();
  EXPECT_EQ(local.IP, "100.64.0.1/16");
  EXPECT_EQ(local.FQDN, "self.mesh.test");
  EXPECT_EQ(local.PubKey, kSelf);
  EXPECT_EQ(local.WgPort, 51820);

  // The offline peer reaches the recorder with its address, yet no connection is created for it,
  // as the event list above shows.
  bool offlineSeen = false;
  for (const auto& p : recorder_->GetPeerStates()) {
    if (p.PubKey == "peerOff") offlineSeen = p.IP == "100.64.0.9";
  }
  EXPECT_TRUE(offlineSeen);

  const auto& cfg = conns_["peerA"]->Config();
  EXPECT_EQ(cfg.LocalKey, kSelf);
  // 30s base plus the 1234ms jitter from Build.
  EXPECT_EQ(cfg.Timeout, Duration(30s + 1234ms));
  EXPECT_EQ(cfg.WgConfig.WgListenPort, 51820);
  ASSERT_EQ(cfg.WgConfig.AllowedIps.size(), 1u);
  EXPECT_EQ(cfg.WgConfig.AllowedIps[0].String(), "100.64.0.2/32");
}

// A map with an older serial is dropped before any step runs; a map with an equal serial is
// applied in full again.
TEST_F(NetMapTest, LowerSerialIsIgnoredEqualSerialIsAppliedAgain) {
  ASSERT_FALSE(applier_->UpdateNetworkMap(Map(7)));
  rec_.Take();
  auto older = Map(6);
  older.mutable_dnsconfig()->set_serviceenable(true);
  AddPeer(older, "peerA", {"100.64.0.2/32"});
  ASSERT_FALSE(applier_->UpdateNetworkMap(older));
  EXPECT_TRUE(rec_.Take().empty());  // not even DNS
  EXPECT_EQ(applier_->NetworkSerial(), 7u);
  // The store stays empty because peerA from the older map was never added.
  EXPECT_EQ(store_->Size(), 0u);

  auto same = Map(7);
  same.mutable_dnsconfig()->set_serviceenable(true);
  ASSERT_FALSE(applier_->UpdateNetworkMap(same));
  auto ev = rec_.Take();
  EXPECT_NE(std::find(ev.begin(), ev.end(), "dns.update 7"), ev.end());
  EXPECT_TRUE(dns_->last.ServiceEnable);
}

// Steps run in order against one applier, and each starts from the peers the previous step left
// behind.
TEST_F(NetMapTest, PeerListChanges) {
  struct Step {
    const char* name;
    std::function<void(management::NetworkMap&)> build;
    std::vector<std::string> want;  // connection events
    std::vector<std::string> peers;  // keys in the store afterwards
  };
  std::vector<Step> steps = {
      {"two peers join",
       [](auto& nm) {
         AddPeer(nm, "peerA", {"100.64.0.2/32"});
         AddPeer(nm, "peerB", {"100.64.0.3/32"});
       },
       {"conn.create peerA", "conn.open peerA", "conn.create peerB", "conn.open peerB"},
       {"peerA", "peerB"}},
      {"fqdn change only updates the recorder",
       [](auto& nm) {
         // Only the fqdn differs, so no connection is closed or created.
         AddPeer(nm, "peerA", {"100.64.0.2/32"}, "1.0", "renamed.mesh.test");
         AddPeer(nm, "peerB", {"100.64.0.3/32"});
       },
       {},
       {"peerA", "peerB"}},
      {"version change rebuilds",
       [](auto& nm) {
         // The agent version counts toward a rebuild, so peerA closes and reopens.
         AddPeer(nm, "peerA", {"100.64.0.2/32"}, "2.0");
         AddPeer(nm, "peerB", {"100.64.0.3/32"});
       },
       {"conn.close peerA", "conn.create peerA", "conn.open peerA"},
       {"peerA", "peerB"}},
      {"allowed IPs change rebuilds; order alone does not",
       [](auto& nm) {
         AddPeer(nm, "peerA", {"100.64.0.2/32"}, "2.0");
         AddPeer(nm, "peerB", {"10.9.0.0/24", "100.64.0.3/32"});
       },
       {"conn.close peerB", "conn.create peerB", "conn.open peerB"},
       {"peerA", "peerB"}},
      {"same set in another order changes nothing",
       [](auto& nm) {
         // The same prefixes in reversed order cause no rebuild, so they are compared as a set.
         AddPeer(nm, "peerA", {"100.64.0.2/32"}, "2.0");
         AddPeer(nm, "peerB", {"100.64.0.3/32", "10.9.0.0/24"});
       },
       {},
       {"peerA", "peerB"}},
      {"a missing peer is removed",
       [](auto& nm) { AddPeer(nm, "peerB", {"100.64.0.3/32", "10.9.0.0/24"}); },
       {"conn.close peerA"},
       {"peerB"}},
      {"an empty list without the flag removes everyone and adds none", [](auto&) {}, {"conn.close peerB"}, {}},
      {"peers come back", [](auto& nm) { AddPeer(nm, "peerC", {"100.64.0.4/32"}); },
       {"conn.create peerC", "conn.open peerC"}, {"peerC"}},
      {"the empty flag removes everyone even with peers listed",
       [](auto& nm) {
         // The next-to-last step left peerC alone; here the empty flag overrides the listed peerD,
         // which is never created.
         AddPeer(nm, "peerD", {"100.64.0.5/32"});
         nm.set_remotepeersisempty(true);
       },
       {"conn.close peerC"},
       {}},
  };
  // The serial rises with each step, so no map is ignored as stale.
  uint64_t serial = 1;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto nm = Map(serial++);
    s.build(nm);
    ASSERT_FALSE(applier_->UpdateNetworkMap(nm));
    std::vector<std::string> connEvents;
    for (auto& e : rec_.Take()) {
      // Only conn.* events are compared; the recorder, DNS and route events differ per step and
      // are dropped.
      if (e.rfind("conn.", 0) == 0) connEvents.push_back(e);
    }
    EXPECT_EQ(connEvents, s.want);
    auto keys = store_->PeersPubKey();
    // Compared as an ordered list, so the store must return its keys in this order, including
    // after removals.
    EXPECT_EQ(keys, s.peers);
    for (const auto& k : s.peers) EXPECT_TRUE(recorder_->GetPeer(k).ok()) << k;
  }
  // peerA, removed in the sixth step and never added again, is gone from the recorder as well.
  EXPECT_EQ(recorder_->GetPeer("peerA").ok(), false);
}

TEST_F(NetMapTest, FqdnUpdateReachesRecorder) {
  auto nm = Map(1);
  AddPeer(nm, "peerA", {"100.64.0.2/32"}, "1.0", "a.mesh.test");
  ASSERT_FALSE(applier_->UpdateNetworkMap(nm));
  auto nm2 = Map(2);
  AddPeer(nm2, "peerA", {"100.64.0.2/32"}, "1.0", "b.mesh.test");
  ASSERT_FALSE(applier_->UpdateNetworkMap(nm2));
  EXPECT_EQ(recorder_->GetPeer("peerA")->FQDN, "b.mesh.test");
}

// Peers are reconciled in list order, and a failing peer aborts the rest. peerA, before it, stays;
// peerZ, after it, is never created; the serial does not advance.
TEST_F(NetMapTest, ReconcileFailuresStopTheUpdate) {
  struct Case {
    const char* name;
    std::vector<std::string> allowed;
    std::string err;
  };
  // On the IPv4-only default interface, an IPv6-only peer has no prefix left; 300 is not a valid
  // octet.
  std::vector<Case> cases = {
      {"IPv6-only peer on an IPv4 interface", {"fd00:1::2/128"}, "peer peerBad has no usable AllowedIPs"},
      {"unparsable prefix", {"100.64.0.300/32"}, "failed to parse allowedIPS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new applier per case, so the previous case's peerA does not linger.
    Build();
    auto nm = Map(3);
    AddPeer(nm, "peerA", {"100.64.0.2/32"});
    AddPeer(nm, "peerBad", c.allowed);
    AddPeer(nm, "peerZ", {"100.64.0.4/32"});
    Error err = applier_->UpdateNetworkMap(nm);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find(c.err), std::string::npos) << err.Message();
    EXPECT_EQ(applier_->NetworkSerial(), 0u);  // not advanced
    EXPECT_TRUE(store_->PeerConn("peerA"));    // handled before the failure
    EXPECT_FALSE(store_->PeerConn("peerZ"));   // after it: not reached
  }
}

// With an IPv6 address on the interface, the peer's IPv6 prefix is kept beside its IPv4 one, and
// the recorder gets its IPv6 address.
TEST_F(NetMapTest, IPv6PrefixesKeptOnlyWithIPv6Interface) {
  auto addr = *iface::Address::ParseWGAddress("100.64.0.1/16");
  ASSERT_FALSE(addr.SetIPv6FromCompact(std::vector<uint8_t>{0xfd, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 64}));
  Build(addr);
  auto nm = Map(1);
  // The map carries the same 17 compact bytes as the interface, so the IPv6 address counts as
  // unchanged and no restart happens.
  std::string v6(reinterpret_cast<const char*>(std::vector<uint8_t>{0xfd, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 64}.data()), 17);
  nm.mutable_peerconfig()->set_address_v6(v6);
  AddPeer(nm, "peerA", {"100.64.0.2/32", "fd00:1::2/128"});
  ASSERT_FALSE(applier_->UpdateNetworkMap(nm));
  EXPECT_EQ(conns_["peerA"]->Config().WgConfig.AllowedIps.size(), 2u);
  EXPECT_EQ(recorder_->GetPeer("peerA")->IPv6, "fd00:1::2");
}

// Any change to the own address fails the update with ErrResetConnection and calls restartClient.
// No firewall, DNS, route or peer step runs, and the serial stays 0.
TEST_F(NetMapTest, AddressChangeRestartsAndAppliesNothingElse) {
  struct Case {
    const char* name;
    std::function<void(management::NetworkMap&)> edit;
  };
  std::vector<Case> cases = {
      {"IPv4 address", [](auto& nm) { nm.mutable_peerconfig()->set_address("100.64.0.9/16"); }},
      {"IPv4 prefix length", [](auto& nm) { nm.mutable_peerconfig()->set_address("100.64.0.1/24"); }},
      {"IPv6 address appears",
       [](auto& nm) {
         std::vector<uint8_t> b{0xfd, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 64};
         nm.mutable_peerconfig()->set_address_v6(std::string(b.begin(), b.end()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build();
    auto nm = Map(4);
    c.edit(nm);
    AddPeer(nm, "peerA", {"100.64.0.2/32"});
    Error err = applier_->UpdateNetworkMap(nm);
    EXPECT_TRUE(Is(err, ErrResetConnection));
    EXPECT_EQ(rec_.Take(), std::vector<std::string>{"restart"});
    EXPECT_EQ(applier_->NetworkSerial(), 0u);
  }
  // An undecodable IPv6 field is not a change.
  Build();
  auto nm = Map(4);
  nm.mutable_peerconfig()->set_address_v6("\x01\x02");
  // The short value is ignored, and the map applies as a normal update.
  EXPECT_FALSE(applier_->UpdateNetworkMap(nm));
  auto ev = rec_.Take();
  EXPECT_EQ(std::find(ev.begin(), ev.end(), "restart"), ev.end());
}

// The /10 interface network yields the reverse zone 64.100.in-addr.arpa., which is appended after
// the given zones, giving zones+1 in total.
TEST(DNSConversion, ZonesAndReverseZones) {
  auto addr = *iface::Address::ParseWGAddress("100.64.0.1/10");
  struct Case {
    const char* name;
    int zones;
    bool wantNonAuth;
  };
  // A lone zone marked non-authoritative is made authoritative, and that is what lets its A record
  // produce a PTR.
  for (auto c : {Case{"single non-authoritative zone is authoritative", 1, false},
                 Case{"two zones keep the flag", 2, true}}) {
    SCOPED_TRACE(c.name);
    management::DNSConfig in;
    in.set_serviceenable(true);
    for (int i = 0; i < c.zones; ++i) {
      auto* z = in.add_customzones();
      z->set_domain(i == 0 ? "mesh.test." : "other.test.");
      z->set_nonauthoritative(true);
      auto* r = z->add_records();
      r->set_name("peer7.mesh.test");
      // Type 1 is an A record. The expected PTR has type 12, and its target name gains a trailing
      // dot.
      r->set_type(1);
      r->set_class_("IN");
      r->set_ttl(300);
      r->set_rdata("100.64.0.7");
    }
    // ToDNSConfig reports the forwarder port through this out parameter.
    uint16_t port = 0;
    auto out = ToDNSConfig(in, addr, &port);
    EXPECT_EQ(port, 5353);
    EXPECT_TRUE(out.ServiceEnable);
    ASSERT_EQ(out.CustomZones.size(), static_cast<size_t>(c.zones) + 1);
    EXPECT_EQ(out.CustomZones[0].NonAuthoritative, c.wantNonAuth);
    const auto& rev = out.CustomZones.back();
    EXPECT_EQ(rev.Domain, "64.100.in-addr.arpa.");
    EXPECT_TRUE(rev.SearchDomainDisabled);
    if (!c.wantNonAuth) {
      ASSERT_EQ(rev.Records.size(), 1u);
      EXPECT_EQ(rev.Records[0].Name, "7.0.64.100.in-addr.arpa.");
      EXPECT_EQ(rev.Records[0].Type, 12);
      EXPECT_EQ(rev.Records[0].RData, "peer7.mesh.test.");
      EXPECT_EQ(rev.Records[0].TTL, 300);
    } else {
      EXPECT_TRUE(rev.Records.empty());  // non-authoritative zones give no PTRs
    }
  }
}

// A config without custom zones gets no reverse zone. The deprecated forwarder port 5454 is still
// honoured, and a group whose name server fails to parse is dropped while the valid group stays.
TEST(DNSConversion, NoZonesNoReverseAndBadNameServersDropTheirGroup) {
  management::DNSConfig in;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  // The setter is deprecated in the proto, so the warning is silenced for this one call.
  in.set_forwarderport(5454);
#pragma GCC diagnostic pop
  auto* g = in.add_nameservergroups();
  g->set_primary(true);
  auto* ns = g->add_nameservers();
  ns->set_ip("127.0.0.53");
  ns->set_nstype(1);
  ns->set_port(53);
  auto* bad = in.add_nameservergroups();
  bad->add_domains("bad.test");
  bad->add_nameservers()->set_ip("not-an-ip");
  uint16_t port = 0;
  auto out = ToDNSConfig(in, *iface::Address::ParseWGAddress("100.64.0.1/16"), &port);
  EXPECT_EQ(port, 5454);
  EXPECT_TRUE(out.CustomZones.empty());
  ASSERT_EQ(out.NameServerGroups.size(), 1u);
  EXPECT_EQ(out.NameServerGroups[0].NameServers[0].AddrPort(), "127.0.0.53:53");
}

// Labels are the octets the prefix touches (nibbles for IPv6), in reverse: /10 gives two octets,
// /24 three, /32 four, /64 sixteen nibbles, and /0 an empty name.
TEST(DNSConversion, ReverseNames) {
  struct Case {
    const char* prefix;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{"100.64.0.0/10", "64.100.in-addr.arpa."},
                                         {"10.1.2.0/24", "2.1.10.in-addr.arpa."},
                                         {"100.64.0.7/32", "7.0.64.100.in-addr.arpa."},
                                         {"fd00:1::/64", "0.0.0.0.0.0.0.0.1.0.0.0.0.0.d.f.ip6.arpa."},
                                         {"0.0.0.0/0", ""}}) {
    EXPECT_EQ(ReverseZoneName(*Prefix::Parse(c.prefix)), c.want) << c.prefix;
  }
}

// A version-1 response without components is an error, with this exact message.
TEST_F(NetMapTest, SyncResponseHandling) {
  management::SyncResponse u;
  u.set_version(1);
  Error err = applier_->HandleSync(u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "received a SyncReponse indicating use of components network map, but components are missing");

  management::SyncResponse bad;
  // A TURN URI with an http scheme is rejected, and the error carries the update TURNs prefix.
  bad.mutable_skylaceconfig()->add_turns()->mutable_hostconfig()->set_uri("http://turn.test");
  err = applier_->HandleSync(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("update TURNs: ", 0), 0u) << err.Message();

  management::SyncResponse good;
  auto* t = good.mutable_skylaceconfig()->add_turns();
  t->mutable_hostconfig()->set_uri("turn:127.0.0.1:3478?transport=udp");
  t->set_user("u");
  t->set_password("p");
  good.mutable_skylaceconfig()->add_stuns()->set_uri("stun:127.0.0.1:3478");
  auto* relay = good.mutable_skylaceconfig()->mutable_relay();
  relay->add_urls("rels://relay.test:443");
  relay->set_tokenpayload("tok");
  good.mutable_skylaceconfig()->mutable_signal()->set_uri("signal.test:443");
  *good.mutable_networkmap() = Map(2);
  ASSERT_FALSE(applier_->HandleSync(good));
  // StunTurn lists STUN servers before TURN servers, and the TURN entry keeps its credentials.
  auto st = applier_->StunTurn();
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].URI, "stun:127.0.0.1:3478");
  EXPECT_EQ(st[1].Username, "u");
  auto ev = rec_.Take();
  // Relay token, URLs and Serve come first, in that order.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[0], "relay.token tok");
  EXPECT_EQ(ev[1], "relay.urls rels://relay.test:443");
  EXPECT_EQ(ev[2], "relay.serve");
  // The infrastructure names follow the configuration, before the map.
  ASSERT_GE(ev.size(), 4u);
  EXPECT_EQ(ev[3],
            "dns.servers signal=signal.test:443 flow= rels://relay.test:443 stun:127.0.0.1:3478 "
            "turn:127.0.0.1:3478?transport=udp");
  // Applying the embedded map publishes a Network map updated event in the recorder history.
  bool published = false;
  for (const auto& e : recorder_->GetEventHistory()) published |= e.Message == "Network map updated";
  EXPECT_TRUE(published);

  // An empty TURN list keeps the old one; a missing relay section empties
  // the server list; a flow section without interval fails.
  management::SyncResponse next;
  next.mutable_skylaceconfig()->mutable_flow()->set_enabled(true);
  err = applier_->HandleSync(next);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "handle the flow configuration: flow interval is nil");
  // The relay step ran with an empty list before the failure, and nothing after it did: no DNS or
  // map events.
  EXPECT_EQ(applier_->StunTurn().size(), 2u);
  EXPECT_EQ(rec_.Take(), std::vector<std::string>{"relay.urls"});
}

// Dispatch by sender key: heartbeats are accepted from anyone, other messages from unknown keys
// are errors, and offers, answers and candidates reach the peer's connection.
TEST_F(NetMapTest, SignalDispatch) {
  auto nm = Map(1);
  AddPeer(nm, "peerA", {"100.64.0.2/32"});
  ASSERT_FALSE(applier_->UpdateNetworkMap(nm));

  signal::Message hb;
  hb.key = "nobody";
  hb.body.type = signal::Body::HEARTBEAT;
  EXPECT_FALSE(applier_->HandleSignalMessage(hb));

  signal::Message stray;
  stray.key = "nobody";
  stray.body.type = signal::Body::CANDIDATE;
  Error err = applier_->HandleSignalMessage(stray);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "wrongly addressed message nobody");

  // A real offer, built and read back through the message helpers.
  WgKey remote = WgKey::GeneratePrivate();
  signal::CredentialPayload cp;
  cp.type = signal::Body::OFFER;
  cp.wgListenPort = 51999;
  cp.credential = {"ufragA", "pwdA"};
  cp.relaySrvAddress = "rels://relay.test:443";
  cp.relaySrvIP = IPAddr::V4(127, 0, 0, 9);
  cp.sessionID = std::string("\x01\x02\x03\x04\x05", 5);
  // Built by MarshalCredential, so the fields pass through a full encode and decode before
  // reaching the connection.
  auto msg = signal::MarshalCredential(remote, WgKey::GeneratePrivate().PublicKey(), cp);
  msg.key = "peerA";
  ASSERT_FALSE(applier_->HandleSignalMessage(msg));
  auto conn = conns_["peerA"];
  ASSERT_EQ(conn->offers.size(), 1u);
  const auto& o = conn->offers[0];
  EXPECT_EQ(o.Ufrag, "ufragA");
  EXPECT_EQ(o.Pwd, "pwdA");
  EXPECT_EQ(o.WgListenPort, 51999);
  EXPECT_EQ(o.RelaySrvAddress, "rels://relay.test:443");
  ASSERT_TRUE(o.RelaySrvIP);
  EXPECT_EQ(o.RelaySrvIP->String(), "127.0.0.9");
  // The raw session ID bytes come back as hex text.
  EXPECT_EQ(o.SessionID.value_or(""), "0102030405");

  // The same credential message retyped as an answer lands in answers, not offers.
  msg.body.type = signal::Body::ANSWER;
  ASSERT_FALSE(applier_->HandleSignalMessage(msg));
  EXPECT_EQ(conn->answers.size(), 1u);

  // A listen port that is not a port never reaches the connection.
  auto badPort = msg;
  // 70000 is outside the 16-bit port range; the answer count stays at 1.
  badPort.body.wgListenPort = 70000;
  Error perr = applier_->HandleSignalMessage(badPort);
  ASSERT_TRUE(perr);
  EXPECT_NE(perr.Message().find("invalid wgListenPort 70000"), std::string::npos) << perr.Message();
  EXPECT_EQ(conn->answers.size(), 1u);

  signal::Message cand;
  cand.key = "peerA";
  cand.body.type = signal::Body::CANDIDATE;
  cand.body.payload = "candidate:1 1 udp 2130706431 127.0.0.1 40000 typ host";
  ASSERT_FALSE(applier_->HandleSignalMessage(cand));
  // Candidates are delivered off the calling thread, so the test polls under the connection lock
  // for up to ten seconds.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::lock_guard lk(conn->mu);
    if (!conn->candidates.empty()) break;
  }
  std::lock_guard lk(conn->mu);
  ASSERT_EQ(conn->candidates.size(), 1u);
  EXPECT_EQ(conn->candidates[0], cand.body.payload);
}

// One candidate is held inside OnRemoteCandidate, then three times kCandidateQueueLimit more are
// sent. Only the held one plus the first limit queued ones arrive. With a limit of 4, that is 13
// sent and 5 delivered: first, then c0 to c3.
TEST_F(NetMapTest, CandidateFloodIsBoundedPerConnection) {
  auto nm = Map(1);
  AddPeer(nm, "peerA", {"100.64.0.2/32"});
  ASSERT_FALSE(applier_->UpdateNetworkMap(nm));
  auto conn = conns_["peerA"];
  {
    std::lock_guard lk(conn->mu);
    conn->blockCandidates = true;
  }
  signal::Message cand;
  cand.key = "peerA";
  cand.body.type = signal::Body::CANDIDATE;
  // The first one is taken by the dispatcher and blocks in the connection.
  cand.body.payload = "first";
  ASSERT_FALSE(applier_->HandleSignalMessage(cand));
  {
    std::unique_lock lk(conn->mu);
    // Waits until the dispatcher is parked in the connection, so every later candidate must queue.
    ASSERT_TRUE(conn->cv.wait_for(lk, 10s, [&] { return conn->entered == 1; }));
  }
  const size_t extra = NetworkMapApplier::kCandidateQueueLimit * 3;
  for (size_t i = 0; i < extra; ++i) {
    cand.body.payload = "c" + std::to_string(i);
    ASSERT_FALSE(applier_->HandleSignalMessage(cand));  // dropping is not an error for the sender
  }
  {
    std::lock_guard lk(conn->mu);
    conn->blockCandidates = false;
  }
  conn->cv.notify_all();
  // The held candidate plus one full queue.
  const size_t want = NetworkMapApplier::kCandidateQueueLimit + 1;
  std::unique_lock lk(conn->mu);
  ASSERT_TRUE(conn->cv.wait_for(lk, 10s, [&] { return conn->candidates.size() >= want; }));
  lk.unlock();
  // Anything beyond the queue was dropped, not delivered late.
  std::this_thread::sleep_for(200ms);
  lk.lock();
  // Exactly want arrive: the held one first and c(limit-1) last.
  EXPECT_EQ(conn->candidates.size(), want);
  EXPECT_EQ(conn->candidates.front(), "first");
  EXPECT_EQ(conn->candidates.back(), "c" + std::to_string(NetworkMapApplier::kCandidateQueueLimit - 1));
}

// Parsing trims spaces and ignores case, accepting forms such as On, off, true, 1 and F; anything
// else, such as yes, is Unset.
TEST(LazySwitches, ParseStateAndForce) {
  struct Case {
    const char* text;
    LazyConnState want;
  };
  for (const auto& c : std::vector<Case>{{"", LazyConnState::Unset},
                                         {" On ", LazyConnState::On},
                                         {"off", LazyConnState::Off},
                                         {"true", LazyConnState::On},
                                         {"1", LazyConnState::On},
                                         {"F", LazyConnState::Off},
                                         {"yes", LazyConnState::Unset}}) {
    EXPECT_EQ(ParseLazyState(c.text), c.want) << c.text;
  }
  ::setenv("SL_LAZY_CONN", "off", 1);
  // A recognised environment value overrides the configured state, an unrecognised one leaves the
  // configuration in force, and with neither set nothing is forced.
  EXPECT_EQ(ResolveLazyForce(LazyConnState::On), LazyForce::Off);
  ::setenv("SL_LAZY_CONN", "yes", 1);
  EXPECT_EQ(ResolveLazyForce(LazyConnState::On), LazyForce::On);  // configuration stays in force
  ::unsetenv("SL_LAZY_CONN");
  EXPECT_EQ(ResolveLazyForce(LazyConnState::Unset), LazyForce::None);
}

// A bare number counts as minutes and a value with a unit is taken as given; zero, negative,
// non-numeric and empty values give no threshold.
TEST(LazySwitches, InactivityThreshold) {
  struct Case {
    const char* text;
    std::optional<Duration> want;
  };
  for (const auto& c : std::vector<Case>{{"45", Duration(45min)},
                                         {"90s", Duration(90s)},
                                         {"0s", std::nullopt},
                                         {"soon", std::nullopt},
                                         {"-5", std::nullopt},
                                         {"", std::nullopt}}) {
    ::setenv("SL_LAZY_CONN_INACTIVITY_THRESHOLD", c.text, 1);
    EXPECT_EQ(InactivityThresholdEnv(), c.want) << c.text;
  }
  ::unsetenv("SL_LAZY_CONN_INACTIVITY_THRESHOLD");
}

// Lazy manager for these tests: Start blocks until its context ends, and every version except old
// is supported. AddPeer reports whether the peer is already excluded. ActivatePeer succeeds only
// for a key in idle and removes it. ExcludePeer returns only keys not excluded before.
class FakeLazy : public LazyConnManager {
 public:
  explicit FakeLazy(Recorder& r) : r_(r) {}
  void Start(const Context& ctx) override { ctx.Wait(); }
  bool IsSupported(const std::string& v) const override { return v != "old"; }
  Result<bool> AddPeer(const LazyPeerConfig& p) override {
    r_.Add("lazy.add " + p.PublicKey);
    return excluded.count(p.PublicKey) > 0;
  }
  void RemovePeer(const std::string& key) override { r_.Add("lazy.remove " + key); }
  bool ActivatePeer(const std::string& key) override {
    r_.Add("lazy.activate " + key);
    return idle.erase(key) > 0;
  }
  void DeactivatePeer(const std::string& id) override { r_.Add("lazy.deactivate " + id); }
  std::vector<std::string> ExcludePeer(const std::vector<LazyPeerConfig>& peers) override {
    std::vector<std::string> fresh;
    for (const auto& p : peers) {
      if (excluded.insert(p.PublicKey).second) fresh.push_back(p.PublicKey);
    }
    r_.Add("lazy.exclude " + std::to_string(peers.size()));
    return fresh;
  }
  void UpdateRouteHAMap(const HAMap&) override {}
  std::set<std::string> excluded, idle;

 private:
  Recorder& r_;
};

// With lazy forced on and a factory given, the manager is created at Start, and the recorder
// reports lazy on.
TEST(ConnMgrTest, LazyManagerDecidesWhatOpens) {
  Recorder rec;
  auto recorder = std::make_shared<peer::Status>("");
  auto store = std::make_shared<PeerStore>();
  std::shared_ptr<FakeLazy> lazy;
  ConnMgr mgr(store, recorder, LazyForce::On, [&](std::optional<Duration>) {
    lazy = std::make_shared<FakeLazy>(rec);
    return lazy;
  });
  auto [ctx, cancel] = WithCancel(Background());
  mgr.Start(ctx);
  ASSERT_TRUE(lazy);
  EXPECT_TRUE(recorder->GetFullStatus().LazyConnectionEnabled);

  auto mk = [&](const std::string& key, const std::string& version) {
    PeerConnConfig c;
    c.Key = key;
    c.AgentVersion = version;
    c.WgConfig.AllowedIps = {*Prefix::Parse("100.64.0.2/32")};
    return std::make_shared<FakeConn>(rec, c, 0);
  };
  // lazyPeer goes to the lazy manager and stays closed. oldPeer's unsupported version and
  // permPeer's permanent flag open them directly. A second add of the same key returns an error.
  EXPECT_FALSE(mgr.AddPeerConn(ctx, "lazyPeer", mk("lazyPeer", "1.0"), false));
  EXPECT_FALSE(mgr.AddPeerConn(ctx, "oldPeer", mk("oldPeer", "old"), false));
  EXPECT_FALSE(mgr.AddPeerConn(ctx, "permPeer", mk("permPeer", "1.0"), true));
  EXPECT_TRUE(mgr.AddPeerConn(ctx, "permPeer", mk("permPeer", "1.0"), true));  // already present
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"lazy.add lazyPeer", "conn.open oldPeer", "conn.open permPeer"}));

  // Excluding lazyPeer makes it newly excluded, so the manager opens it; repeating the same list
  // logs nothing, not even an exclude call.
  mgr.SetExcludeList(ctx, {"lazyPeer"});
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"lazy.exclude 1", "conn.open lazyPeer"}));
  mgr.SetExcludeList(ctx, {"lazyPeer"});  // same list: nothing
  EXPECT_TRUE(rec.Take().empty());

  // ActivatePeer opens a connection only when the lazy manager reports the peer was idle; the
  // second call finds it no longer idle.
  lazy->idle.insert("oldPeer");
  mgr.ActivatePeer(ctx, store->PeerConn("oldPeer"));
  mgr.ActivatePeer(ctx, store->PeerConn("oldPeer"));  // already active: opens nothing
  EXPECT_EQ(rec.Take(),
            (std::vector<std::string>{"lazy.activate oldPeer", "conn.open oldPeer", "lazy.activate oldPeer"}));

  // The second removal finds nothing and logs nothing, and Close may be called twice.
  mgr.RemovePeerConn("oldPeer");
  mgr.RemovePeerConn("oldPeer");
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"lazy.remove oldPeer", "conn.close oldPeer"}));
  mgr.Close();
  mgr.Close();
  cancel();
}

// Forcing lazy on without a factory leaves no lazy manager, so peers open at once and the recorder
// reports lazy off.
TEST(ConnMgrTest, WithoutLazyManagerEverythingOpensAndRecorderSaysOff) {
  Recorder rec;
  auto recorder = std::make_shared<peer::Status>("");
  auto store = std::make_shared<PeerStore>();
  ConnMgr mgr(store, recorder, LazyForce::On);
  mgr.Start(Background());
  EXPECT_FALSE(recorder->GetFullStatus().LazyConnectionEnabled);
  PeerConnConfig c;
  c.Key = "p";
  EXPECT_FALSE(mgr.AddPeerConn(Background(), "p", std::make_shared<FakeConn>(rec, c, 0), false));
  EXPECT_EQ(rec.Take(), std::vector<std::string>{"conn.open p"});
  EXPECT_TRUE(mgr.PeerLazyDefault(0));  // forced on still answers per peer
}

// The activator wakes idle peers whose overlay address is queried, then waits until a woken peer
// connects or the query context ends.
TEST(ConnMgrTest, DNSActivatorWakesIdlePeersAndWaitsForOne) {
  Recorder rec;
  auto recorder = std::make_shared<peer::Status>("");
  auto store = std::make_shared<PeerStore>();
  std::shared_ptr<FakeLazy> lazy;
  auto mgr = std::make_shared<ConnMgr>(store, recorder, LazyForce::On, [&](std::optional<Duration>) {
    lazy = std::make_shared<FakeLazy>(rec);
    return lazy;
  });
  auto [engineCtx, engineCancel] = WithCancel(Background());
  mgr->Start(engineCtx);
  int n = 0;
  auto add = [&](const std::string& key, const std::string& ip) {
    PeerConnConfig c;
    c.Key = key;
    c.WgConfig.AllowedIps = {*Prefix::Parse(ip + "/32")};
    // Registers the peer in the recorder too, so its address and status are there for setStatus to
    // edit.
    ASSERT_FALSE(recorder->AddPeer(key, key + ".mesh.", ip, ""));
    ASSERT_FALSE(mgr->AddPeerConn(engineCtx, key, std::make_shared<FakeConn>(rec, c, ++n), false));
  };
  add("idleA", "100.64.0.2");
  add("upB", "100.64.0.3");
  add("idleC", "100.64.0.4");
  // None is excluded, so AddPeer left all three closed; idle marks which ones ActivatePeer may
  // wake.
  lazy->idle = {"idleA", "idleC"};
  auto setStatus = [&](const std::string& key, peer::ConnStatus st) {
    auto s = recorder->GetPeer(key);
    ASSERT_TRUE(s);
    s->ConnStatus = st;
    ASSERT_FALSE(recorder->UpdatePeerState(*s));
  };
  setStatus("upB", peer::ConnStatus::Connected);
  // Drops the lazy.add events from setup.
  rec.Take();

  auto act = NewDNSPeerActivator(mgr, recorder);
  auto ip = [](const char* s) { return *IPAddr::Parse(s); };
  // The query waits for the woken peer; the connected one and an address
  // no peer has are left alone.
  auto [qctx, qcancel] = WithTimeout(Background(), 10s);
  std::atomic<bool> returned{false};
  // Runs on its own thread because the call blocks until idleA connects.
  std::thread q([&, qctx = qctx] {
    act->ActivatePeers(qctx, {ip("100.64.0.2"), ip("100.64.0.3"), ip("100.64.9.9")});
    returned = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(returned.load());
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"lazy.activate idleA", "conn.open idleA"}));
  // Marking idleA connected releases the wait in well under a second.
  setStatus("idleA", peer::ConnStatus::Connected);
  auto t0 = std::chrono::steady_clock::now();
  q.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  qcancel();

  // A peer that never connects: the query's own limit ends the wait.
  auto [sctx, scancel] = WithTimeout(Background(), 150ms);
  t0 = std::chrono::steady_clock::now();
  act->ActivatePeers(sctx, {ip("100.64.0.4")});
  // The 150ms deadline bounds the wait; 10ms of slack allows for timer precision.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 140ms);
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"lazy.activate idleC", "conn.open idleC"}));
  scancel();

  // Everyone connected: nothing to wake, no wait.
  t0 = std::chrono::steady_clock::now();
  act->ActivatePeers(Background(), {ip("100.64.0.3")});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(rec.Take().empty());
  mgr->Close();
  engineCancel();
}

// Real lazy manager from NewLazyConnManagerFactory on a test interface: supported peers with an
// overlay /32 stay closed behind a local endpoint until traffic reaches it.
TEST(ConnMgrTest, RealLazyManagerKeepsPeersIdleAndReportsLazyOn) {
  Recorder rec;
  auto recorder = std::make_shared<peer::Status>("");
  auto store = std::make_shared<PeerStore>();
  auto iface = std::make_shared<lazyconn::testing::FakeIface>();
  LazyConnDeps deps;
  deps.store = store;
  deps.iface = iface;
  auto [ctx, cancel] = WithCancel(Background());
  deps.engineCtx = ctx;
  ConnMgr mgr(store, recorder, LazyForce::On, NewLazyConnManagerFactory(deps));
  mgr.Start(ctx);
  EXPECT_TRUE(recorder->GetFullStatus().LazyConnectionEnabled);
  int n = 0;
  auto mk = [&](const std::string& key, const std::string& version, const char* ip) {
    PeerConnConfig c;
    c.Key = key;
    c.AgentVersion = version;
    c.WgConfig.AllowedIps = {*Prefix::Parse(ip)};
    return std::make_shared<FakeConn>(rec, c, ++n);
  };
  // 0.45.1 and development count as supporting lazy connections, and 0.44.9 does not; noip's only
  // prefix is a /24 outside the overlay.
  EXPECT_FALSE(mgr.AddPeerConn(ctx, "new", mk("new", "0.45.1", "100.64.0.2/32"), false));
  EXPECT_FALSE(mgr.AddPeerConn(ctx, "old", mk("old", "0.44.9", "100.64.0.3/32"), false));
  EXPECT_FALSE(mgr.AddPeerConn(ctx, "noip", mk("noip", "development", "198.19.0.0/24"), false));
  // The new peer waits behind its fake endpoint; the old one and the one
  // without an overlay address open at once.
  EXPECT_EQ(rec.Take(), (std::vector<std::string>{"conn.open old", "conn.open noip"}));
  EXPECT_EQ(iface->EndpointOf("new"), IPAddrPort(*IPAddr::Parse("127.64.0.2"), lazyconn::kLazyBindPort));
  // Traffic towards it opens it.
  ASSERT_TRUE(iface->bind.Send(*IPAddr::Parse("127.64.0.2")));
  std::vector<std::string> woken;
  // Opening happens asynchronously, so events are gathered until exactly conn.open new has
  // appeared.
  ASSERT_TRUE(lazyconn::testing::Eventually([&] {
    for (auto& e : rec.Take()) woken.push_back(e);
    return woken == std::vector<std::string>{"conn.open new"};
  }));

  // Two routing peers of one HA group (the route manager's client routes)
  // wake together.
  EXPECT_FALSE(mgr.AddPeerConn(ctx, "r1", mk("r1", "development", "100.64.1.1/32"), false));
  EXPECT_FALSE(mgr.AddPeerConn(ctx, "r2", mk("r2", "development", "100.64.1.2/32"), false));
  // Both routes share NetID lan and the same network, so they fall under one HAUniqueID key and
  // form one group.
  HAMap ha;
  for (const char* peer : {"r1", "r2"}) {
    Route r;
    r.ID = std::string("lan-") + peer;
    r.NetID = "lan";
    r.Network = *Prefix::Parse("198.19.1.0/24");
    r.Peer = peer;
    ha[r.HAUniqueID()].push_back(r);
  }
  mgr.UpdateRouteHAMap(ha);
  // Traffic to r2's endpoint alone wakes r1 too; events are sorted because the two opens have no
  // fixed order.
  ASSERT_TRUE(iface->bind.Send(*IPAddr::Parse("127.64.1.2")));
  std::vector<std::string> opened;
  ASSERT_TRUE(lazyconn::testing::Eventually([&] {
    for (auto& e : rec.Take()) opened.push_back(e);
    std::sort(opened.begin(), opened.end());
    return opened == std::vector<std::string>{"conn.open r1", "conn.open r2"};
  }));
  mgr.Close();
  cancel();
}

}  // namespace
}  // namespace sl::internal
