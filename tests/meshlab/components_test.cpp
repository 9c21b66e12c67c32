// The lab's compact components: what a peer computes from them is the map the
// lab would otherwise send it ready-made, and an embedded client runs on
// either form.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "client/embed/client.hpp"
#include "client/internal/connect.hpp"
#include "core/json.hpp"
#include "management/client/client.hpp"
#include "management/networkmap/networkmap.hpp"
#include "management/proto/management.pb.h"
#include "support/tempdir.hpp"
#include "tools/meshlab/admin_http.hpp"
#include "tools/meshlab/lab.hpp"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace sl::meshlab {
namespace {

using namespace std::chrono_literals;
using Set = std::multiset<std::string>;

// A test-local poll, coarser than sltest::Eventually: 50 ms steps, a 30 s default, and one last
// check after the deadline.
template <class F>
bool Eventually(F f, Duration limit = 30s) {
  auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

// The port selection a firewall takes from a rule: a non-zero port, or a
// range with both ends set; anything else selects no port.
std::string EffectivePort(const management::PortInfo& pi) {
  // A port of 0 selects nothing. For example, a kPort of 0 yields "", a range 1000 to 2000 yields
  // "1000-2000", and a range with start 0 yields "".
  if (pi.portSelection_case() == management::PortInfo::kPort && pi.port() != 0) return std::to_string(pi.port());
  if (pi.portSelection_case() == management::PortInfo::kRange && pi.range().start() != 0 && pi.range().end() != 0) {
    return std::to_string(pi.range().start()) + "-" + std::to_string(pi.range().end());
  }
  return "";
}

// Comma-separated with no trailing comma; an empty field yields "".
std::string Join(const google::protobuf::RepeatedPtrField<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// One line per peer, made from the compared fields; a multiset ignores order but still counts
// duplicate peers.
Set PeerSet(const google::protobuf::RepeatedPtrField<management::RemotePeerConfig>& peers) {
  Set out;
  for (const auto& p : peers) {
    out.insert(p.wgpubkey() + " ips=" + Join(p.allowedips()) + " fqdn=" + p.fqdn() + " ssh=" +
               p.sshconfig().ShortDebugString() + " v=" + p.agentversion() + " lazy=" + std::to_string(p.lazystate()));
  }
  return out;
}

// Source prefixes are bytes, so they are Base64-encoded. Both the raw port string and the
// effective PortInfo port are compared, so an unset PortInfo and one with port 0 count as equal.
Set RuleSet(const management::NetworkMap& nm) {
  Set out;
  for (const auto& r : nm.firewallrules()) {
    std::string src;
    for (const auto& s : r.sourceprefixes()) src += Base64Encode(s) + ",";
    out.insert("policy=" + r.policyid() + " ip=" + r.peerip() + " dir=" + std::to_string(r.direction()) +
               " action=" + std::to_string(r.action()) + " proto=" + std::to_string(r.protocol()) + " port=" +
               r.port() + " info=" + EffectivePort(r.portinfo()) + " src=" + src);
  }
  return out;
}

// Works for any repeated message field; each element is compared as its ShortDebugString text.
template <class M>
Set DebugSet(const google::protobuf::RepeatedPtrField<M>& items) {
  Set out;
  for (const auto& i : items) out.insert(i.ShortDebugString());
  return out;
}

// A zone's records go through DebugSet first, so record order inside a zone does not matter, only
// the zone fields and the set of records.
Set ZoneSet(const management::DNSConfig& d) {
  Set out;
  for (const auto& z : d.customzones()) {
    std::string text = z.domain() + " nosearch=" + std::to_string(z.searchdomaindisabled()) +
                       " nonauth=" + std::to_string(z.nonauthoritative()) + " records=";
    for (const auto& r : DebugSet(z.records())) text += "[" + r + "]";
    out.insert(text);
  }
  return out;
}

// Compares what matters of two maps, as sets where order is free.
void ExpectSameMap(const management::NetworkMap& want, const management::NetworkMap& got) {
  // Only the fields listed below are compared; anything else in the maps may differ without
  // failing.
  EXPECT_EQ(got.serial(), want.serial());
  EXPECT_EQ(got.peerconfig().ShortDebugString(), want.peerconfig().ShortDebugString());
  EXPECT_EQ(PeerSet(got.remotepeers()), PeerSet(want.remotepeers()));
  EXPECT_EQ(got.remotepeersisempty(), want.remotepeersisempty());
  EXPECT_EQ(PeerSet(got.offlinepeers()), PeerSet(want.offlinepeers()));
  EXPECT_EQ(RuleSet(got), RuleSet(want));
  EXPECT_EQ(got.firewallrulesisempty(), want.firewallrulesisempty());
  EXPECT_EQ(DebugSet(got.routes()), DebugSet(want.routes()));
  EXPECT_EQ(got.dnsconfig().serviceenable(), want.dnsconfig().serviceenable());
  EXPECT_EQ(DebugSet(got.dnsconfig().nameservergroups()), DebugSet(want.dnsconfig().nameservergroups()));
  EXPECT_EQ(ZoneSet(got.dnsconfig()), ZoneSet(want.dnsconfig()));
  EXPECT_EQ(got.dnsconfig().forwarderport(), want.dnsconfig().forwarderport());
}

// key is the Base64 public key; ip is the overlay address without its prefix length.
struct Registered {
  std::string key;
  std::string ip;
};

class ComponentsTest : public ::testing::Test {
 protected:
  // The setup key is reusable, so every Register call in a test can enrol with it.
  void SetUp() override {
    LabOptions o;
    o.adminListen = "127.0.0.1:0";
    auto lab = Lab::Start(o);
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    lab_ = std::move(*lab);
    auto key = lab_->AddSetupKey(SetupKeySpec{.reusable = true});
    ASSERT_TRUE(key.ok());
    setupKey_ = *key;
  }

  // Each call makes a new key and client. version is sent as the version the peer reports at
  // login.
  Registered Register(const std::string& hostname, const std::string& version = "") {
    mgmt::ClientOptions co;
    co.protectedDial = false;
    WgKey k = WgKey::GeneratePrivate();
    auto c = mgmt::NewClient(Background(), lab_->ManagementAddr(), false, k, co);
    EXPECT_TRUE(c.ok());
    if (!c.ok()) return {};
    mgmt::SystemInfo info;
    info.hostname = hostname;
    info.skylaceVersion = version;
    auto r = (*c)->Register(Background(), setupKey_, "", info, "", {});
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (!r.ok()) return {};
    std::string addr = (*r)->peerconfig().address();
    // The prefix length is cut off, e.g. "a.b.c.d/16" becomes "a.b.c.d". An address without '/' is
    // kept whole, because find returns npos and substr then takes everything.
    return {k.PublicKey().String(), addr.substr(0, addr.find('/'))};
  }

  // UpdateFor gives the serialized SyncResponse the lab would send to key, in component form when
  // components is true. An unknown key fails the expectation and returns an empty response.
  management::SyncResponse Update(const std::string& key, bool components) {
    auto body = lab_->UpdateFor(key, components);
    management::SyncResponse u;
    EXPECT_TRUE(body.has_value()) << key;
    if (body) {
      EXPECT_TRUE(u.ParseFromString(*body));
    }
    return u;
  }

  // For every peer: the ready map, and the one computed from components the
  // way the engine does it (own key, domain from its fqdn).
  void ExpectComponentsMatch(const std::vector<Registered>& peers) {
    for (const auto& p : peers) {
      SCOPED_TRACE(p.ip);
      auto full = Update(p.key, false);
      auto comp = Update(p.key, true);
      // The ready map is version 0 and carries networkmap; the component form is version 1 and
      // carries a full envelope instead.
      ASSERT_EQ(full.version(), 0);
      ASSERT_TRUE(full.has_networkmap());
      EXPECT_FALSE(full.has_networkmapenvelope());
      ASSERT_EQ(comp.version(), 1);
      ASSERT_TRUE(comp.networkmapenvelope().has_full());
      EXPECT_FALSE(comp.has_networkmap()) << "components replace the ready map";
      EXPECT_EQ(comp.peerconfig().ShortDebugString(), full.peerconfig().ShortDebugString());
      EXPECT_EQ(comp.skylaceconfig().ShortDebugString(), full.skylaceconfig().ShortDebugString());
      const std::string& fqdn = comp.peerconfig().fqdn();
      // The domain is the fqdn after its first dot; with no dot, find gives npos, npos + 1 wraps
      // to 0, and the whole fqdn is used.
      const std::string domain = fqdn.substr(fqdn.find('.') + 1);
      auto res = networkmap::EnvelopeToNetworkMap(Background(), comp.networkmapenvelope(), p.key, domain);
      ASSERT_TRUE(res.ok()) << res.error().Message();
      ExpectSameMap(full.networkmap(), res->NetworkMap);
    }
  }

  std::unique_ptr<Lab> lab_;
  std::string setupKey_;
};

// Matches the raw port string only; rules that give their port through PortInfo alone are not
// found.
bool HasRule(const management::NetworkMap& nm, const std::string& ip, management::RuleAction action,
             management::RuleProtocol proto, const std::string& port) {
  for (const auto& r : nm.firewallrules()) {
    if (r.peerip() == ip && r.action() == action && r.protocol() == proto && r.port() == port) return true;
  }
  return false;
}

// Returns a pointer into nm, so callers keep the map (ua, ub, nm) alive while using it.
const management::RemotePeerConfig* RemotePeer(const management::NetworkMap& nm, const std::string& key) {
  for (const auto& p : nm.remotepeers()) {
    if (p.wgpubkey() == key) return &p;
  }
  return nullptr;
}

TEST_F(ComponentsTest, LazyFlagAndAgentVersionsReachEveryPeer) {
  auto a = Register("alpha", "0.46.0");
  auto b = Register("beta");
  for (bool comp : {false, true}) {
    // Lazy connection is off by default in both forms.
    EXPECT_FALSE(Update(a.key, comp).peerconfig().lazyconnectionenabled());
  }
  auto ub = Update(b.key, false);
  auto rb = RemotePeer(ub.networkmap(), a.key);
  ASSERT_TRUE(rb);
  EXPECT_EQ(rb->agentversion(), "0.46.0") << "the version the peer reported at login";

  const uint64_t serial = lab_->Serial();
  lab_->SetLazyConnectionEnabled(true);
  // A settings change must raise the serial, or open streams would not be sent a new map.
  EXPECT_GT(lab_->Serial(), serial);
  // SetPeerVersion returns an empty Error on success; here the peer is chosen by overlay address,
  // and further down by key.
  ASSERT_FALSE(lab_->SetPeerVersion(b.ip, "0.44.9"));
  for (bool comp : {false, true}) {
    EXPECT_TRUE(Update(a.key, comp).peerconfig().lazyconnectionenabled()) << comp;
  }
  auto ua = Update(a.key, false);
  auto ra = RemotePeer(ua.networkmap(), b.key);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->agentversion(), "0.44.9");
  EXPECT_TRUE(lab_->SetPeerVersion("100.64.250.250", "1.0.0")) << "no such peer";

  // Peers without agents, for large meshes.
  auto many = lab_->EnrolPeers(3, "0.50.0");
  ASSERT_TRUE(many.ok()) << many.error().Message();
  ASSERT_EQ(many->size(), 3u);
  auto nm = Update(a.key, false).networkmap();
  EXPECT_EQ(nm.remotepeers_size(), 4);
  for (const auto& p : *many) {
    auto rp = RemotePeer(nm, p.key);
    ASSERT_TRUE(rp) << p.key;
    EXPECT_EQ(rp->agentversion(), "0.50.0");
    EXPECT_EQ(rp->allowedips(0), p.ip + "/32");
  }
  ExpectComponentsMatch({a, b});
  // An empty version drops the override; b reported none at login, so it shows as "".
  ASSERT_FALSE(lab_->SetPeerVersion(b.key, ""));  // back to what it reports
  ua = Update(a.key, false);
  ra = RemotePeer(ua.networkmap(), b.key);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->agentversion(), "");
  // A count of zero is rejected.
  EXPECT_FALSE(lab_->EnrolPeers(0, "").ok());
}

TEST_F(ComponentsTest, RoutesNameTheirPeerByAddressOrKey) {
  auto a = Register("client");
  auto r1 = Register("router-1");
  auto r2 = Register("router-2");
  // An HA group (two routing peers, metrics), an exit node not chosen
  // automatically, and a domain route; peers by overlay address or key.
  ASSERT_FALSE(lab_->SetRoutesJson(R"([
    {"ID":"lan-1","NetID":"lan","Network":"198.19.1.0/24","Peer":")" + r1.ip + R"(","Metric":100},
    {"ID":"lan-2","NetID":"lan","Network":"198.19.1.0/24","Peer":")" + r2.key + R"(","Metric":200},
    {"ID":"exit","NetID":"exit","Network":"0.0.0.0/0","Peer":")" + r2.ip + R"(","skipAutoApply":true},
    {"ID":"dom","NetID":"dom","Domains":["app.example"],"Peer":")" + r1.ip + R"(","keepRoute":true}])"));
  // The flag must reach both the SyncResponse's peerconfig and the one inside the map.
  lab_->SetRoutingPeerDnsResolution(true);
  auto u = Update(a.key, false);
  EXPECT_TRUE(u.peerconfig().routingpeerdnsresolutionenabled());
  EXPECT_TRUE(u.networkmap().peerconfig().routingpeerdnsresolutionenabled());
  std::map<std::string, management::Route> byID;
  for (const auto& r : u.networkmap().routes()) byID[r.id()] = r;
  // All four routes reach the client, including the exit route marked skipAutoApply. Routing peers
  // given by address are reported by key.
  ASSERT_EQ(byID.size(), 4u);
  EXPECT_EQ(byID["lan-1"].peer(), r1.key);
  EXPECT_EQ(byID["lan-2"].peer(), r2.key);
  EXPECT_EQ(byID["lan-1"].networktype(), 1);
  EXPECT_EQ(byID["lan-2"].metric(), 200);
  EXPECT_EQ(byID["exit"].peer(), r2.key);
  EXPECT_TRUE(byID["exit"].skipautoapply());
  EXPECT_EQ(byID["dom"].networktype(), 3);
  EXPECT_TRUE(byID["dom"].keeproute());
  // The compact components carry the same routes to the client.
  ExpectComponentsMatch({a});
}

TEST_F(ComponentsTest, ComputedMapEqualsReadyMap) {
  std::vector<Registered> p;
  for (int i = 0; i < 5; ++i) p.push_back(Register("host-" + std::to_string(i)));
  ASSERT_EQ(lab_->Peers().size(), 5u);

  // Accept and drop, ports and none, one-way and both-way; selectors by key,
  // by address and "*".
  ASSERT_FALSE(lab_->SetPolicies({
      PolicySpec{"web", {p[0].key, p[1].ip}, {p[2].key}, "tcp", {"80", "443"}, "accept", false},
      PolicySpec{"no-dns", {p[3].key}, {p[4].ip}, "udp", {"53"}, "drop", true},
      PolicySpec{"ping", {"*"}, {p[2].ip}, "icmp", {}, "accept", true},
      PolicySpec{"admin", {p[0].ip}, {"*"}, "all", {}, "accept", false},
      PolicySpec{"ssh-block", {p[1].key}, {p[3].key}, "tcp", {"22"}, "drop", false},
  }));
  ASSERT_FALSE(lab_->SetRoutesJson(R"([{"ID":"lan","Network":"198.18.7.0/24","Peer":")" + p[2].key +
                                   R"(","NetID":"lan","NetworkType":"1","Metric":"100","Masquerade":true},)"
                                   R"({"ID":"dom","Domains":["svc.example"],"Peer":")" + p[0].key +
                                   R"(","NetID":"svc","NetworkType":"3","keepRoute":true}])"));
  ASSERT_FALSE(lab_->SetDNSJson(
      R"({"ServiceEnable":true,"ForwarderPort":"5353",)"
      R"("NameServerGroups":[{"NameServers":[{"IP":"198.18.0.53","NSType":"1","Port":"53"}],"Primary":true},)"
      R"({"NameServers":[{"IP":"198.18.0.54","NSType":"1","Port":"5353"}],"Domains":["corp.example"],"SearchDomainsEnabled":true}],)"
      R"("CustomZones":[{"Domain":"corp.example.","Records":[{"Name":"db.corp.example.","Type":"1","Class":"IN","TTL":"60","RData":"198.18.7.10"}]}]})"));

  // The account is not trivial: check what the ready maps hold before
  // comparing with them.
  auto m3 = Update(p[3].key, false).networkmap();
  // p3 is the source of the drop rules, and its map holds them with the other side's address, p4
  // for udp/53 and p1 for tcp/22.
  EXPECT_TRUE(HasRule(m3, p[4].ip, management::DROP, management::UDP, "53"));
  EXPECT_TRUE(HasRule(m3, p[1].ip, management::DROP, management::TCP, "22"));
  auto m4 = Update(p[4].key, false).networkmap();
  bool p4SeesP3 = false;
  for (const auto& rp : m4.remotepeers()) p4SeesP3 = p4SeesP3 || rp.wgpubkey() == p[3].key;
  EXPECT_TRUE(p4SeesP3) << "a peer named by a drop rule is connected; the rule does the dropping";
  auto m2 = Update(p[2].key, false).networkmap();
  EXPECT_TRUE(HasRule(m2, p[0].ip, management::ACCEPT, management::TCP, "443"));
  EXPECT_TRUE(HasRule(m2, p[1].ip, management::ACCEPT, management::TCP, "80"));
  // p2 is the routing peer for "lan" and also receives the domain route. Of its two zones, one is
  // the configured corp.example.
  EXPECT_EQ(m2.routes_size(), 2);
  EXPECT_EQ(m2.dnsconfig().customzones_size(), 2);

  ExpectComponentsMatch(p);

  // Nobody reaches anybody: empty lists on both sides, and only a routing
  // peer keeps its own route.
  ASSERT_FALSE(lab_->SetPolicies({}));
  // With no policies, p1 gets an empty rule list and no routes, while p2, the routing peer of
  // "lan", keeps that one route.
  auto lone = Update(p[1].key, false).networkmap();
  EXPECT_TRUE(lone.firewallrulesisempty());
  EXPECT_EQ(lone.routes_size(), 0);
  EXPECT_EQ(Update(p[2].key, false).networkmap().routes_size(), 1);
  ExpectComponentsMatch(p);
}

TEST_F(ComponentsTest, EnvelopeIndexesEveryPeer) {
  std::vector<Registered> p;
  for (int i = 0; i < 3; ++i) p.push_back(Register("n" + std::to_string(i)));
  auto u = Update(p[1].key, true);
  const auto& f = u.networkmapenvelope().full();
  // Both the envelope and its network carry the lab's current serial.
  EXPECT_EQ(f.serial(), lab_->Serial());
  EXPECT_EQ(f.network().serial(), lab_->Serial());
  EXPECT_EQ(f.network().net_cidr(), "100.64.0.0/16");
  EXPECT_EQ(f.custom_zone_domain(), "meshlab.internal");
  ASSERT_EQ(f.peers_size(), 3);
  std::set<std::string> keys, ips;
  for (const auto& pc : f.peers()) {
    // Keys and addresses travel as raw bytes, 32 and 4 of them, and are turned back into text to
    // compare with the registered peers.
    ASSERT_EQ(pc.wg_pub_key().size(), 32u);
    ASSERT_EQ(pc.ip().size(), 4u);
    keys.insert(Base64Encode(pc.wg_pub_key()));
    ips.insert(IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(pc.ip().data()), 4}).String());
  }
  EXPECT_EQ(keys, (std::set<std::string>{p[0].key, p[1].key, p[2].key}));
  EXPECT_EQ(ips, (std::set<std::string>{p[0].ip, p[1].ip, p[2].ip}));
  // The "All" group lists every index once.
  bool found = false;
  for (const auto& g : f.groups()) {
    if (!g.is_all()) continue;
    found = true;
    // Collected into a set, so this checks which indexes appear, not how often.
    std::set<uint32_t> idx(g.peer_indexes().begin(), g.peer_indexes().end());
    EXPECT_EQ(idx, (std::set<uint32_t>{0, 1, 2}));
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(f.all_dns_records_size(), 3);
  // An unknown key gets no update at all.
  EXPECT_FALSE(lab_->UpdateFor(WgKey::GeneratePrivate().PublicKey().String(), true).has_value());
}

// DNS switched off: the peer is in a group that has the service disabled,
// and both forms say so.
TEST_F(ComponentsTest, DNSDisabledForEveryPeer) {
  auto a = Register("a");
  Register("b");
  ASSERT_FALSE(lab_->SetDNSJson(R"({"ServiceEnable":false})"));
  auto comp = Update(a.key, true);
  // The domain is passed literally here rather than taken from the fqdn.
  auto res = networkmap::EnvelopeToNetworkMap(Background(), comp.networkmapenvelope(), a.key, "meshlab.internal");
  ASSERT_TRUE(res.ok()) << res.error().Message();
  EXPECT_FALSE(Update(a.key, false).networkmap().dnsconfig().serviceenable());
  EXPECT_FALSE(res->NetworkMap.dnsconfig().serviceenable());
}

TEST_F(ComponentsTest, SwitchOverAdminAPI) {
  std::string admin = lab_->AdminAddr();
  struct Case {
    std::string body;
    int status;
    bool mode;
  } cases[] = {
      {R"({"enabled":true})", 200, true},
      {R"({"enabled":"yes"})", 400, true},
      {R"({})", 400, true},
      {R"([true])", 400, true},
      {R"({"Enabled":false})", 200, false},
  };
  // Only a boolean "enabled" is accepted, and the key also matches as "Enabled". A 400 leaves the
  // mode as it was, which is why it stays true until the last case.
  for (const auto& c : cases) {
    AdminReply r = HandleAdmin(lab_.get(), "POST", "/api/components", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    EXPECT_EQ(lab_->ComponentsMode(), c.mode) << c.body;
  }
  uint64_t before = lab_->Serial();
  auto on = HandleAdmin(lab_.get(), "POST", "/api/components", R"({"enabled":true})");
  // The reply echoes the mode as JSON with a trailing newline.
  EXPECT_EQ(on.body, "{\"enabled\":true}\n");
  EXPECT_GT(lab_->Serial(), before) << "open streams get the new form";
  auto state = json::Parse(lab_->StateJson());
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->at("components"), true);
  // Switching to the mode in force changes nothing.
  before = lab_->Serial();
  lab_->SetComponentsMode(true);
  EXPECT_EQ(lab_->Serial(), before);
}

// A Sync stream in components mode carries Version 1 updates, and the stream
// switches form when the mode does.
TEST_F(ComponentsTest, SyncStreamFollowsTheMode) {
  // Set before the client registers, so the first update on the stream already has component form.
  lab_->SetComponentsMode(true);
  WgKey k = WgKey::GeneratePrivate();
  mgmt::ClientOptions co;
  co.protectedDial = false;
  auto c = mgmt::NewClient(Background(), lab_->ManagementAddr(), false, k, co);
  ASSERT_TRUE(c.ok());
  ASSERT_TRUE((*c)->Register(Background(), setupKey_, "", {}, "", {}).ok());
  std::mutex mu;
  std::vector<management::SyncResponse> got;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread th([&, ctx = ctx] {
    (void)(*c)->Sync(ctx, {}, [&](const management::SyncResponse& u) {
      std::lock_guard lk(mu);
      got.push_back(u);
      return Error();
    });
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    return got.size();
  };
  ASSERT_TRUE(Eventually([&] { return count() >= 1; }));
  // Switching the mode must push a new update on the open stream, in ready-map form.
  lab_->SetComponentsMode(false);
  ASSERT_TRUE(Eventually([&] { return count() >= 2; }));
  cancel();
  th.join();
  std::lock_guard lk(mu);
  EXPECT_EQ(got[0].version(), 1);
  EXPECT_TRUE(got[0].networkmapenvelope().has_full());
  EXPECT_EQ(got[1].version(), 0);
  EXPECT_TRUE(got[1].has_networkmap());
}

// GET over loopback HTTP/1.1; the body, empty on failure.
std::string HttpGet(const std::string& addr, const std::string& path) {
  auto ap = IPAddrPort::Parse(addr);
  if (!ap) return "";
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(ap->Port());
  std::memcpy(&sa.sin_addr, ap->Addr().Bytes().data(), 4);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return "";
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n\r\n";
  (void)!write(fd, req.data(), req.size());
  std::string resp;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) resp.append(buf, static_cast<size_t>(n));
  close(fd);
  size_t at = resp.find("\r\n\r\n");
  // Everything after the blank line is the body; a response without a header end gives "".
  return at == std::string::npos ? "" : resp.substr(at + 4);
}

// The program's flag starts the lab in components mode.
TEST(ComponentsProgram, FlagSwitchesModeOn) {
  // The child's stdout goes to the pipe. MESHLAB_BIN comes from the build. If execl fails, the
  // child exits with 127.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    execl(MESHLAB_BIN, "meshlab", "-listen", "127.0.0.1:0", "-admin", "127.0.0.1:0", "-components", "-log-level",
          "error", nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  // Reading stops once text holds SERVER_KEY= and ends on a newline, so ADMIN_ADDR= must already
  // be printed by then. The find check comes first, so back() is never called on empty text.
  while (text.find("SERVER_KEY=") == std::string::npos || text.back() != '\n') {
    ssize_t n = read(out[0], buf, sizeof(buf));
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  size_t at = text.find("ADMIN_ADDR=");
  // 11 is the length of "ADMIN_ADDR="; the value runs from there to the end of its line.
  std::string admin = at == std::string::npos ? "" : text.substr(at + 11, text.find('\n', at) - at - 11);
  std::string state = admin.empty() ? "" : HttpGet(admin, "/api/state");
  // The state is fetched before SIGTERM. The child is reaped before any assertion can return, and
  // the exit code must be 0.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(admin.empty()) << text;
  auto doc = json::Parse(state);
  ASSERT_TRUE(doc.ok()) << state;
  EXPECT_EQ(doc->at("components"), true);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace sl::meshlab

namespace sl::embed {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string ip, fqdn;
  bool operator==(const Seen&) const = default;
};

// Keyed by public key, so the comparison ignores the order of the status list.
std::map<std::string, Seen> PeersOf(Client& c) {
  std::map<std::string, Seen> out;
  for (const auto& p : c.Status().Peers) out[p.PubKey] = {p.IP, p.FQDN};
  return out;
}

class ComponentsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto lab = meshlab::Lab::Start(meshlab::LabOptions{});
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    lab_ = std::move(*lab);
    auto key = lab_->AddSetupKey(meshlab::SetupKeySpec{.reusable = true});
    ASSERT_TRUE(key.ok());
    setupKey_ = *key;
  }

  // Each client gets its own state file in the temp dir, loopback as its only host candidate, and
  // short reconnect back-off. Start is bounded at 30 s.
  std::unique_ptr<Client> Start(const std::string& name) {
    Options o;
    o.DeviceName = name;
    o.SetupKey = setupKey_;
    o.ManagementURL = "http://" + lab_->ManagementAddr();
    o.StatePath = dir_.File(name + ".json");
    o.LogLevel = "warn";
    o.Connect = std::make_shared<internal::ConnectOptions>();
    o.Connect->backOff = BackOffSettings{100ms, 0.5, 1.5, 1s, Duration(0)};
    o.Connect->statePath = o.StatePath;
    o.Connect->components.HostCandidateIPs = [] { return std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)}; };
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    if (!c.ok()) return nullptr;
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    Error err = (*c)->Start(ctx);
    cancel();
    EXPECT_FALSE(err) << err.Message();
    return std::move(*c);
  }

  // What the lab says each peer should be seen as by the others.
  std::map<std::string, Seen> Expected(const std::string& except) {
    std::map<std::string, Seen> out;
    for (const auto& p : lab_->Peers()) {
      if (p.key != except) out[p.key] = {p.ip, p.fqdn};
    }
    return out;
  }

  // Exact equality: a missing peer, an extra stale peer, or a changed ip or fqdn all make it
  // false.
  bool SeesAll(Client& c) { return PeersOf(c) == Expected(c.Status().LocalPeerState.PubKey); }

  sltest::TempDir dir_;
  std::unique_ptr<meshlab::Lab> lab_;
  std::string setupKey_;
};

TEST_F(ComponentsClientTest, PeersListedAlikeInBothModes) {
  auto a = Start("alpha");
  auto b = Start("beta");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(meshlab::Eventually([&] { return SeesAll(*a) && SeesAll(*b); }))
      << "full maps: alpha sees " << PeersOf(*a).size() << ", beta " << PeersOf(*b).size();
  const auto fullA = PeersOf(*a);
  // With two peers, each side lists exactly the other.
  ASSERT_EQ(fullA.size(), 1u);
  EXPECT_FALSE(fullA.begin()->second.fqdn.empty());

  // Switched on a running lab: the peers stay listed, and a peer that joins
  // now reaches the others only through components.
  lab_->SetComponentsMode(true);
  auto c = Start("gamma");
  ASSERT_TRUE(c);
  EXPECT_TRUE(meshlab::Eventually([&] { return SeesAll(*a) && SeesAll(*b) && SeesAll(*c); }))
      << "components: alpha sees " << PeersOf(*a).size() << ", beta " << PeersOf(*b).size() << ", gamma "
      << PeersOf(*c).size();
  auto compA = PeersOf(*a);
  // operator[] inserts an empty Seen for a missing key, so a peer lost in components mode fails
  // here.
  for (const auto& [key, seen] : fullA) EXPECT_EQ(compA[key], seen) << key << " looks the same in both modes";

  // And back: a peer removed while in full mode leaves every list.
  lab_->SetComponentsMode(false);
  const std::string gammaKey = c->Status().LocalPeerState.PubKey;
  // RemovePeer returns an empty Error on success.
  ASSERT_FALSE(lab_->RemovePeer(gammaKey));
  EXPECT_TRUE(meshlab::Eventually([&] { return SeesAll(*a) && SeesAll(*b) && !PeersOf(*a).count(gammaKey); }));
  // After the removal in full mode, alpha's list must be exactly what it was before gamma joined.
  EXPECT_EQ(PeersOf(*a), fullA);

  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE(a->Stop(ctx));
  EXPECT_FALSE(b->Stop(ctx));
  // gamma was removed and stopped by itself; stopping it must still end.
  (void)c->Stop(ctx);
  cancel();
}

}  // namespace
}  // namespace sl::embed
