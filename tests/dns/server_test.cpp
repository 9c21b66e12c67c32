// DefaultServer end to end: dig against the listener on loopback, unbound as
// a real upstream, the configuration pipeline and the in-memory service.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <regex>

#include "client/status/status.hpp"
#include "dns/server.hpp"
#include "dns/service.hpp"
#include "scripted_server.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace sl::dns {
namespace {

using testing::AnswerA;
using testing::Query;
using testing::ScriptedServer;

// A port free for both UDP and TCP on ip.
uint16_t FreePort(const std::string& ip) {
  // Each try binds a UDP socket with port zero so the kernel picks a free port, reads that port
  // back with getsockname, and then tries a TCP bind on the same address and port. The first port
  // that both protocols accept is returned after both sockets are closed. After 50 failed tries
  // the result is 0.
  for (int i = 0; i < 50; ++i) {
    int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(u, reinterpret_cast<sockaddr*>(&a), &l);
    int t = socket(AF_INET, SOCK_STREAM, 0);
    bool ok = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(u);
    close(t);
    if (ok) return ntohs(a.sin_port);
  }
  return 0;
}

// One parsed dig run. status stays empty when dig got no reply at all. answers keeps owner, type
// and data but drops TTL and class, so comparisons do not depend on the TTL. raw is streamed into
// failure messages.
struct Dig {
  std::string status;
  std::string flags;
  std::vector<std::string> answers;  // "name TYPE data"
  std::string raw;
};

// dig is given one try, an 8 second wait and no DNS cookie option. The extra options are appended
// after these defaults, so a later "+time=1" replaces the 8 second wait.
Dig RunDig(const IPAddrPort& server, const std::string& name, const std::string& qtype,
           std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"@" + server.Addr().String(), "-p", std::to_string(server.Port()), name, qtype,
                                "+tries=1", "+time=8", "+nocookie"};
  args.insert(args.end(), extra.begin(), extra.end());
  auto r = sltest::RunProcess("/usr/bin/dig", args);
  Dig d;
  d.raw = r.out;
  std::smatch m;
  // With no reply the regex does not match, and status stays empty. The listener test relies on
  // that to see that nothing answers.
  if (std::regex_search(r.out, m, std::regex("status: ([A-Z]+)"))) d.status = m[1];
  // Captures the flag words between "flags:" and the first semicolon, for example "qr aa rd".
  // Tests search this text for "aa" or "tc".
  if (std::regex_search(r.out, m, std::regex(";; flags: ([a-z ]+);"))) d.flags = m[1];
  // The offset 19 on the next lines is the length of this marker, ";; ANSWER SECTION:" (18
  // characters) plus the newline.
  auto pos = r.out.find(";; ANSWER SECTION:\n");
  if (pos != std::string::npos) {
    std::istringstream in(r.out.substr(pos + 19));
    std::string line;
    // The answer section ends at the first empty line of dig output.
    while (std::getline(in, line) && !line.empty()) {
      std::istringstream f(line);
      std::string owner, ttl, cls, type, data, rest;
      // The owner, TTL, class and type are whitespace-separated tokens. Whatever follows is the
      // record data. It is trimmed of leading blanks but otherwise kept whole, so TXT data with
      // spaces stays in one piece.
      f >> owner >> ttl >> cls >> type;
      std::getline(f, rest);
      rest.erase(0, rest.find_first_not_of(" \t"));
      d.answers.push_back(owner + " " + type + " " + rest);
    }
  }
  return d;
}

// Builds a zone with every record at TTL 300: plain A records, a wildcard, a two-step CNAME chain
// (alias to www to peer1), a TXT, an AAAA and one A record of class CH. The tests expect the
// server to drop the CH record.
CustomZone MeshZone() {
  CustomZone z;
  z.Domain = "mesh.example";
  auto add = [&](std::string name, int64_t t, std::string data) {
    z.Records.push_back(SimpleRecord{std::move(name), t, "IN", 300, std::move(data)});
  };
  add("peer1.mesh.example.", type::A, "100.64.0.1");
  add("peer2.mesh.example.", type::A, "100.64.0.2");
  add("*.apps.mesh.example.", type::A, "100.64.0.9");
  add("www.mesh.example.", type::CNAME, "peer1.mesh.example.");
  add("alias.mesh.example.", type::CNAME, "www.mesh.example.");
  add("txt.mesh.example.", type::TXT, "\"hello\"");
  add("peer3.mesh.example.", type::AAAA, "fd00::3");
  z.Records.push_back(SimpleRecord{"bad.mesh.example.", type::A, "CH", 300, "1.2.3.4"});
  return z;
}

struct ServerFixture {
  std::shared_ptr<DefaultServer> srv;
  IPAddrPort addr;

  explicit ServerFixture(ServerOptions o = {}) {
    uint16_t port = FreePort("127.0.0.120");
    o.customAddress = "127.0.0.120:" + std::to_string(port);
    o.upstream.upstreamTimeout = std::chrono::seconds(2);
    // The result is checked with EXPECT rather than ASSERT because a constructor cannot return
    // early. A failure is reported, and the dereference follows anyway.
    auto s = DefaultServer::NewDefaultServer(Context(), std::move(o));
    EXPECT_TRUE(s.ok());
    srv = *s;
    EXPECT_TRUE(srv->Initialize().IsNil());
    // Rebuilds the same address that was written into customAddress, so dig can be pointed at it.
    addr = IPAddrPort(IPAddr::V4(127, 0, 0, 120), port);
  }
  ~ServerFixture() { srv->Stop(); }
};

// Every answer below is checked in four transport modes. The zone is applied once with serial 1.
TEST(DnsServer, DigAnswersLocalNamesOverUDPAndTCPWithAndWithoutEDNS) {
  ServerFixture f;
  Config c;
  c.ServiceEnable = true;
  c.CustomZones.push_back(MeshZone());
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, c).IsNil());
  // ServiceAddr reports the custom address from the fixture.
  EXPECT_EQ(f.srv->ServiceAddr(), f.addr);

  // The modes cover UDP and TCP, each with EDNS version 0 and with no EDNS at all.
  for (const std::vector<std::string>& mode : std::vector<std::vector<std::string>>{
           {"+notcp", "+edns=0"}, {"+notcp", "+noedns"}, {"+tcp", "+edns=0"}, {"+tcp", "+noedns"}}) {
    std::string tag = mode[0] + mode[1];
    auto d = RunDig(f.addr, "peer1.mesh.example", "A", mode);
    EXPECT_EQ(d.status, "NOERROR") << tag << d.raw;
    // Names in a custom zone are answered with the authoritative-answer flag.
    EXPECT_NE(d.flags.find("aa"), std::string::npos) << tag;
    EXPECT_EQ(d.answers, (std::vector<std::string>{"peer1.mesh.example. A 100.64.0.1"})) << tag;

    // The wildcard "*.apps" matches "x.apps", and the answer carries the queried name as owner.
    d = RunDig(f.addr, "x.apps.mesh.example", "A", mode);
    EXPECT_EQ(d.answers, (std::vector<std::string>{"x.apps.mesh.example. A 100.64.0.9"})) << tag;

    d = RunDig(f.addr, "alias.mesh.example", "A", mode);
    // The CNAME chain is followed inside the zone. The answers appear in chain order, ending with
    // the A record.
    EXPECT_EQ(d.answers, (std::vector<std::string>{"alias.mesh.example. CNAME www.mesh.example.",
                                                   "www.mesh.example. CNAME peer1.mesh.example.",
                                                   "peer1.mesh.example. A 100.64.0.1"}))
        << tag;

    // A name inside the zone with no records gives NXDOMAIN.
    EXPECT_EQ(RunDig(f.addr, "missing.mesh.example", "A", mode).status, "NXDOMAIN") << tag;
    // The name exists but has only a TXT record. An A query therefore gets NOERROR with an empty
    // answer, not NXDOMAIN.
    d = RunDig(f.addr, "txt.mesh.example", "A", mode);
    EXPECT_EQ(d.status, "NOERROR") << tag;
    EXPECT_TRUE(d.answers.empty()) << tag;
    // No handler for names outside the zones.
    EXPECT_EQ(RunDig(f.addr, "elsewhere.test", "A", mode).status, "REFUSED") << tag;
  }
  // The record of class CH was dropped.
  EXPECT_EQ(RunDig(f.addr, "bad.mesh.example", "A").status, "NXDOMAIN");
  // Search domains: the zone is a search domain unless disabled.
  EXPECT_EQ(f.srv->SearchDomains(), (std::vector<std::string>{"mesh.example."}));
  // There is no primary nameserver group, so the host configuration does not route all domains.
  // Its ServerPort is the listener port.
  auto hc = f.srv->CurrentConfig();
  EXPECT_FALSE(hc.RouteAll);
  EXPECT_EQ(hc.ServerPort, f.addr.Port());
}

// Sixty A records for one name. Without EDNS the client advertises no larger UDP buffer, so the
// reply must be truncated.
TEST(DnsServer, ManyRecordsAreTruncatedForUDPAndWholeOverTCP) {
  ServerFixture f;
  Config c;
  c.ServiceEnable = true;
  CustomZone z;
  z.Domain = "mesh.example";
  for (int i = 1; i <= 60; ++i) {
    z.Records.push_back(SimpleRecord{"many.mesh.example.", type::A, "IN", 300, "100.64.1." + std::to_string(i)});
  }
  c.CustomZones.push_back(z);
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, c).IsNil());
  // "+ignore" makes dig show the truncated UDP reply instead of retrying over TCP. The
  // answer-count bounds only require a partial set.
  auto d = RunDig(f.addr, "many.mesh.example", "A", {"+noedns", "+ignore"});
  EXPECT_NE(d.flags.find("tc"), std::string::npos) << d.raw;
  EXPECT_LT(d.answers.size(), 60u);
  EXPECT_GT(d.answers.size(), 10u);
  // Over TCP all 60 records come back and the TC flag is clear.
  d = RunDig(f.addr, "many.mesh.example", "A", {"+tcp"});
  EXPECT_EQ(d.answers.size(), 60u);
  EXPECT_EQ(d.flags.find("tc"), std::string::npos);
}

TEST(DnsServer, ConfigurationPipeline) {
  ServerFixture f;
  // Two scripted upstreams, each answering every A query with its own fixed address. The answer
  // shows which group handled a query.
  ScriptedServer corp("127.0.0.121", [](const Message& q, bool) { return AnswerA(q, {"198.18.9.1"}); });
  ScriptedServer sub("127.0.0.122", [](const Message& q, bool) { return AnswerA(q, {"198.18.9.2"}); });

  Config c;
  c.ServiceEnable = true;
  c.CustomZones.push_back(MeshZone());
  NameServerGroup g1;
  g1.Domains = {"corp.example"};
  // g1 serves corp.example and leaves search domains off.
  g1.NameServers = {NameServer{corp.Addr().Addr(), NameServerType::UDP, corp.Port()}};
  NameServerGroup g2;
  g2.Domains = {"sub.corp.example"};
  g2.SearchDomainsEnabled = true;
  g2.NameServers = {NameServer{sub.Addr().Addr(), NameServerType::UDP, sub.Port()},
                    NameServer{IPAddr::V4(127, 0, 0, 123), NameServerType::TCP, 53},
                    NameServer{f.addr.Addr(), NameServerType::UDP, f.addr.Port()}};  // ourselves: skipped
  c.NameServerGroups = {g1, g2};
  // The serial 5 becomes the reference for the serial checks further down.
  ASSERT_TRUE(f.srv->UpdateDNSServer(5, c).IsNil());

  // The more specific domain wins: a.sub.corp.example goes to g2's upstream, not to corp's.
  EXPECT_EQ(RunDig(f.addr, "a.sub.corp.example", "A").answers,
            (std::vector<std::string>{"a.sub.corp.example. A 198.18.9.2"}));
  EXPECT_EQ(RunDig(f.addr, "b.corp.example", "A").answers,
            (std::vector<std::string>{"b.corp.example. A 198.18.9.1"}));
  // No group is primary, so a name outside every domain and zone is refused.
  EXPECT_EQ(RunDig(f.addr, "other.test", "A").status, "REFUSED");
  auto hc = f.srv->CurrentConfig();
  // Domains holds three entries and only the first two are checked. Names gain a trailing dot. The
  // third value is true for g1, which leaves search domains off, and false for g2, which enables
  // them.
  ASSERT_EQ(hc.Domains.size(), 3u);
  EXPECT_EQ(hc.Domains[0], (DomainConfig{false, "corp.example.", true}));
  EXPECT_EQ(hc.Domains[1], (DomainConfig{false, "sub.corp.example.", false}));

  // The same configuration again with a higher serial changes nothing; a
  // lower serial is rejected.
  EXPECT_TRUE(f.srv->UpdateDNSServer(6, c).IsNil());
  // The last applied serial is 6, so serial 2 is 6 - 2 = 4 behind, which is the number in the
  // message.
  auto err = f.srv->UpdateDNSServer(2, c);
  ASSERT_FALSE(err.IsNil());
  EXPECT_EQ(err.Message(), "not applying dns update, error: network update is 4 behind the last applied update");

  // An inconsistent update fails whole and keeps the previous handlers.
  Config bad = c;
  NameServerGroup nodomains;
  nodomains.NameServers = {NameServer{corp.Addr().Addr(), NameServerType::UDP, corp.Port()}};
  bad.NameServerGroups.push_back(nodomains);
  err = f.srv->UpdateDNSServer(7, bad);
  ASSERT_FALSE(err.IsNil());
  EXPECT_EQ(err.Message(),
            "apply configuration: upstream handler updater: received a non primary nameserver group with an empty "
            "domain list");
  // The failed update left the earlier handlers in place, so corp still answers.
  EXPECT_EQ(RunDig(f.addr, "b.corp.example", "A").status, "NOERROR");

  // Disabling the service stops the listener.
  Config off;
  // An empty Config has ServiceEnable false. After it, dig with a 1 second wait gets no reply at
  // all.
  ASSERT_TRUE(f.srv->UpdateDNSServer(8, off).IsNil());
  auto d = RunDig(f.addr, "peer1.mesh.example", "A", {"+time=1"});
  EXPECT_EQ(d.status, "");
}

// A non-authoritative zone answers its own records locally. Other names under its domain go to the
// primary upstream instead of getting NXDOMAIN.
TEST(DnsServer, NonAuthoritativeZoneFallsThroughToUpstreams) {
  ServerFixture f;
  ScriptedServer up("127.0.0.124", [](const Message& q, bool) { return AnswerA(q, {"198.18.7.7"}); });
  Config c;
  c.ServiceEnable = true;
  CustomZone z;
  z.Domain = "corp.example";
  z.NonAuthoritative = true;
  z.Records = {SimpleRecord{"known.corp.example.", type::A, "IN", 60, "100.64.3.3"}};
  c.CustomZones.push_back(z);
  NameServerGroup g;
  g.Primary = true;
  g.NameServers = {NameServer{up.Addr().Addr(), NameServerType::UDP, up.Port()}};
  c.NameServerGroups = {g};
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, c).IsNil());
  EXPECT_EQ(RunDig(f.addr, "known.corp.example", "A").answers,
            (std::vector<std::string>{"known.corp.example. A 100.64.3.3"}));
  EXPECT_EQ(RunDig(f.addr, "unknown.corp.example", "A").answers,
            (std::vector<std::string>{"unknown.corp.example. A 198.18.7.7"}));
  // With a primary group present, the host configuration routes all domains.
  EXPECT_TRUE(f.srv->CurrentConfig().RouteAll);
}

// unbound from Debian, answering only its own local data on loopback.
class Unbound {
 public:
  Unbound() {
    if (access("/usr/sbin/unbound", X_OK) != 0) return;
    port_ = FreePort("127.0.0.125");
    std::string conf = "server:\n"
                       "  interface: 127.0.0.125\n"
                       "  port: " + std::to_string(port_) + "\n"
                       "  outgoing-interface: 127.0.0.125\n"
                       "  do-ip6: no\n"
                       "  do-daemonize: no\n"
                       "  use-syslog: no\n"
                       "  logfile: \"\"\n"
                       "  chroot: \"\"\n"
                       "  username: \"\"\n"
                       "  directory: \"" + dir_.path() + "\"\n"
                       "  pidfile: \"\"\n"
                       "  access-control: 127.0.0.0/8 allow\n"
                       "  module-config: \"iterator\"\n"
                       "  local-zone: \".\" static\n"
                       "  local-data: \"real.example. 60 IN A 198.18.5.5\"\n";
    // Forty TXT records under one name. Each string is 80 copies of one letter followed by its
    // index, so all 40 differ even though the letters repeat after 26.
    for (int i = 0; i < 40; ++i) {
      conf += "  local-data: 'big.example. 60 IN TXT \"" + std::string(80, static_cast<char>('a' + i % 26)) +
              std::to_string(i) + "\"'\n";
    }
    conf += "remote-control:\n  control-enable: no\n";
    std::string path = dir_.Write("unbound.conf", conf);
    // The child replaces itself with unbound in foreground mode. If exec fails it calls
    // _exit(127), so it never runs the parent's test code.
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/unbound", "unbound", "-d", "-c", path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready when it answers.
    for (int i = 0; i < 50; ++i) {
      // Polls up to 50 times, each with a 1 second dig wait and a 100 ms pause. unbound counts as
      // ready once its local A record answers NOERROR.
      auto d = RunDig(Addr(), "real.example", "A", {"+time=1"});
      if (d.status == "NOERROR") {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  // Only a forked child is signalled. waitpid reaps it, so no zombie outlives the test.
  ~Unbound() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Ready() const { return ready_; }
  // When unbound is not installed the port is 0. Callers check Ready first.
  IPAddrPort Addr() const { return IPAddrPort(IPAddr::V4(127, 0, 0, 125), port_); }

 private:
  sltest::TempDir dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST(DnsServer, UnboundAsRealUpstreamWithFailoverAndTruncation) {
  Unbound ub;
  if (!ub.Ready()) GTEST_SKIP() << "unbound is not installed (scripts/deps.sh installs it)";
  ServerFixture f;
  // This upstream never replies. It is listed before unbound in the same primary group, so the
  // resolver must time out on it and move on.
  ScriptedServer dead("127.0.0.126", [](const Message&, bool) -> std::optional<Message> { return std::nullopt; });
  Config c;
  c.ServiceEnable = true;
  NameServerGroup g;
  g.Primary = true;
  g.NameServers = {NameServer{dead.Addr().Addr(), NameServerType::UDP, dead.Port()},
                   NameServer{ub.Addr().Addr(), NameServerType::UDP, ub.Addr().Port()}};
  c.NameServerGroups = {g};
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, c).IsNil());

  auto d = RunDig(f.addr, "real.example", "A");
  EXPECT_EQ(d.status, "NOERROR") << d.raw;
  EXPECT_EQ(d.answers, (std::vector<std::string>{"real.example. A 198.18.5.5"}));
  // The dead server saw exactly one query, so the failover did not retry it.
  EXPECT_EQ(dead.Count(), 1u);  // tried first, then failed over
  // unbound's static root zone gives NXDOMAIN, and the server passes that rcode through.
  EXPECT_EQ(RunDig(f.addr, "nothing.example", "A").status, "NXDOMAIN");

  // 40 TXT records of ~85 bytes do not fit MTU - 68: unbound truncates over
  // UDP, the resolver retries over TCP and the client gets what fits.
  d = RunDig(f.addr, "big.example", "TXT", {"+noedns", "+ignore"});
  EXPECT_NE(d.flags.find("tc"), std::string::npos) << d.raw;
  d = RunDig(f.addr, "big.example", "TXT", {"+tcp"});
  // Over TCP the client gets all 40 TXT records.
  EXPECT_EQ(d.answers.size(), 40u) << d.raw;

  // Health checks are refreshed after traffic has reached both upstreams. The test only checks
  // that the call returns.
  f.srv->RefreshHealth();
}

TEST(DnsServer, ListenerFallsBackToTheAlternatePort) {
  uint16_t busy = FreePort("127.0.0.127");
  uint16_t alt = FreePort("127.0.0.127");
  // Occupy the primary port for UDP.
  int blocker = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.127", &a.sin_addr);
  a.sin_port = htons(busy);
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  ServerOptions o;
  o.listener.candidates = {IPAddr::V4(127, 0, 0, 127)};
  o.listener.port = busy;
  o.listener.altPort = alt;
  auto s = DefaultServer::NewDefaultServer(Context(), std::move(o));
  ASSERT_TRUE(s.ok());
  auto srv = *s;
  Config c;
  c.ServiceEnable = true;
  c.CustomZones.push_back(MeshZone());
  NameServerGroup g;
  g.Primary = true;
  g.NameServers = {NameServer{IPAddr::V4(127, 0, 0, 128), NameServerType::UDP, 53}};
  c.NameServerGroups = {g};

  // A host manager that cannot use another port: all-domain routing is off.
  class FixedPortHost final : public HostManager {
   public:
    // Keeps every host configuration the server applies, so the test can count and inspect them.
    Error applyDNSConfig(const HostDNSConfig& cfg, statemanager::Manager&) override {
      applied.push_back(cfg);
      return Error();
    }
    Error restoreHostDNS() override {
      ++restored;
      return Error();
    }
    // Returning false here is why, below, RouteAll is off even though the configuration has a
    // primary group.
    bool supportCustomPort() const override { return false; }
    std::string string() const override { return "fixed"; }
    std::vector<IPAddr> getOriginalNameservers() const override { return {}; }
    std::vector<HostDNSConfig> applied;
    int restored = 0;
  };
  auto host = std::make_shared<FixedPortHost>();
  ServerOptions o2;
  o2.listener.candidates = {IPAddr::V4(127, 0, 0, 127)};
  o2.listener.port = busy;
  o2.listener.altPort = alt;
  // The factory ignores its argument and always hands back the same host object, so the test can
  // inspect it.
  o2.hostManagerFactory = [host](const std::string&) -> Result<std::shared_ptr<HostManager>> { return std::shared_ptr<HostManager>(host); };
  srv->Stop();
  s = DefaultServer::NewDefaultServer(Context(), std::move(o2));
  ASSERT_TRUE(s.ok());
  srv = *s;
  ASSERT_TRUE(srv->Initialize().IsNil());
  ASSERT_TRUE(srv->UpdateDNSServer(1, c).IsNil());
  // The primary port is held by the blocker, so the service address uses alt.
  EXPECT_EQ(srv->ServiceAddr(), IPAddrPort(IPAddr::V4(127, 0, 0, 127), alt));
  ASSERT_EQ(host->applied.size(), 1u);
  EXPECT_FALSE(host->applied[0].RouteAll);
  EXPECT_EQ(host->applied[0].ServerPort, alt);
  EXPECT_EQ(RunDig(srv->ServiceAddr(), "peer2.mesh.example", "A").answers,
            (std::vector<std::string>{"peer2.mesh.example. A 100.64.0.2"}));
  // Handlers registered from outside become match domains of the host.
  class Dummy final : public Handler {
   public:
    // Passes every query on with WriteContinue, leaving it to the next handler.
    void ServeDNS(const Context&, ResponseWriterPtr w, const Message& r) override { WriteContinue(*w, r); }
    std::string String() const override { return "dummy"; }
  };
  // Registering a handler for "*.route.example" applies a new host configuration right away. Its
  // last domain is "route.example." with the third value true.
  srv->RegisterHandler({"*.route.example"}, std::make_shared<Dummy>(), PriorityDNSRoute);
  ASSERT_EQ(host->applied.size(), 2u);
  EXPECT_EQ(host->applied[1].Domains.back(), (DomainConfig{false, "route.example.", true}));
  // Between BeginBatch and EndBatch the deregistration does not touch the host. EndBatch then
  // applies exactly one configuration.
  srv->BeginBatch();
  srv->DeregisterHandler({"*.route.example"}, PriorityDNSRoute);
  EXPECT_EQ(host->applied.size(), 2u);
  srv->EndBatch();
  EXPECT_EQ(host->applied.size(), 3u);
  // Stopping restores the host DNS exactly once.
  srv->Stop();
  EXPECT_EQ(host->restored, 1);
  close(blocker);
}

// ---- in-memory service

class FakeHooks final : public PacketHooks {
 public:
  // Stores the UDP hook and its address under mu. The test copies the hook out under the same
  // lock.
  void SetUDPPacketHook(const IPAddr& ip, uint16_t port, PacketHookFn hook) override {
    std::lock_guard lock(mu);
    udpAddr = IPAddrPort(ip, port);
    udp = std::move(hook);
  }
  // Only the TCP hook is kept; its address is ignored.
  void SetTCPPacketHook(const IPAddr&, uint16_t, PacketHookFn hook) override {
    std::lock_guard lock(mu);
    tcp = std::move(hook);
  }
  std::mutex mu;
  IPAddrPort udpAddr;
  PacketHookFn udp, tcp;
};

class FakeIface final : public WGIface {
 public:
  std::string Name() const override { return "ov0"; }
  IPAddr Address() const override { return IPAddr::V4(100, 64, 0, 7); }
  Prefix Network() const override { return Prefix(IPAddr::V4(100, 64, 0, 0), 16); }
  bool IsUserspaceBind() const override { return true; }
  std::shared_ptr<PacketHooks> GetFilter() const override { return filter; }
  Error InjectToHost(std::span<const uint8_t> packet) override {
    std::lock_guard lock(mu);
    injected.emplace_back(packet.begin(), packet.end());
    cv.notify_all();
    return Error();
  }
  std::shared_ptr<FakeHooks> filter;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<uint8_t>> injected;
};

// The seed is a 28-byte IPv4 plus UDP header going from dst:53 to src:sport. Its fields are
// version 4 with a 5-word header, total length 28, TTL 64, protocol 17 (UDP) and UDP length 8.
std::vector<uint8_t> UDPQueryPacket(const IPAddr& src, uint16_t sport, const IPAddr& dst, const Message& q) {
  // Built as the "reply" to a packet going the other way, which swaps the
  // ends back.
  std::vector<uint8_t> seed(28, 0);
  seed[0] = 0x45;
  seed[3] = 28;
  seed[8] = 64;
  seed[9] = 17;
  // The server address goes in the source field (offset 12) and the client address in the
  // destination field (offset 16). BuildUDPReply swaps them back.
  std::copy(dst.Bytes().begin(), dst.Bytes().end(), seed.begin() + 12);
  std::copy(src.Bytes().begin(), src.Bytes().end(), seed.begin() + 16);
  seed[20] = 0;
  seed[21] = 53;
  // The port is stored big-endian. For 40001 = 0x9C41 the bytes are 0x9C and 0x41.
  seed[22] = static_cast<uint8_t>(sport >> 8);
  seed[23] = static_cast<uint8_t>(sport);
  seed[25] = 8;
  auto wire = q.Pack();
  // BuildUDPReply turns the seed into a packet from src:sport to dst:53 that carries the packed
  // query.
  return *BuildUDPReply(seed, *wire);
}

TEST(DnsServer, InMemoryServiceAnswersThroughTheFilterHook) {
  auto iface = std::make_shared<FakeIface>();
  ServerOptions o;
  o.iface = iface;
  // No listener options are set. The interface alone decides where the service lives.
  auto s = DefaultServer::NewDefaultServer(Context(), o);
  ASSERT_TRUE(s.ok());
  auto srv = *s;
  Config c;
  c.ServiceEnable = true;
  c.CustomZones.push_back(MeshZone());
  // Without a filter the service cannot start; the update still applies.
  ASSERT_TRUE(srv->UpdateDNSServer(1, c).IsNil());
  iface->filter = std::make_shared<FakeHooks>();
  // The last record is the CH one, which the server drops anyway, so only the configuration
  // differs.
  c.CustomZones[0].Records.pop_back();  // make the configuration differ
  ASSERT_TRUE(srv->UpdateDNSServer(2, c).IsNil());
  EXPECT_EQ(srv->ServiceAddr(), IPAddrPort(IPAddr::V4(100, 64, 255, 254), 53));
  PacketHookFn hook;
  {
    std::lock_guard lock(iface->filter->mu);
    EXPECT_EQ(iface->filter->udpAddr, IPAddrPort(IPAddr::V4(100, 64, 255, 254), 53));
    hook = iface->filter->udp;
  }
  ASSERT_TRUE(hook);
  auto pkt = UDPQueryPacket(IPAddr::V4(100, 64, 0, 7), 40001, IPAddr::V4(100, 64, 255, 254),
                            Query("peer2.mesh.example.", type::A, 0x4242));
  // The hook returns true when it takes the packet. The reply arrives later on another thread,
  // through InjectToHost.
  EXPECT_TRUE(hook(pkt));
  std::vector<uint8_t> reply;
  {
    std::unique_lock lock(iface->mu);
    // Waits up to 5 seconds for the injected reply instead of assuming it is already there.
    ASSERT_TRUE(iface->cv.wait_for(lock, std::chrono::seconds(5), [&] { return !iface->injected.empty(); }));
    reply = iface->injected[0];
  }
  auto info = ParseUDPPacket(reply);
  ASSERT_TRUE(info.ok());
  // The reply swaps the ends of the query, from the service at port 53 back to the client at
  // 40001.
  EXPECT_EQ(info->src, IPAddrPort(IPAddr::V4(100, 64, 255, 254), 53));
  EXPECT_EQ(info->dst, IPAddrPort(IPAddr::V4(100, 64, 0, 7), 40001));
  auto m = Message::Unpack(info->payload);
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->hdr.id, 0x4242);
  ASSERT_EQ(m->answer.size(), 1u);
  EXPECT_EQ(std::get<RdA>(m->answer[0].data).addr.String(), "100.64.0.2");
  // The IPv4 header checksum of the reply verifies.
  uint32_t sum = 0;
  // Adds the ten 16-bit words of the 20-byte header, checksum field included, and folds the
  // carries. A correct IPv4 checksum makes the total 0xFFFF.
  for (size_t i = 0; i < 20; i += 2) sum += static_cast<uint32_t>((reply[i] << 8) | reply[i + 1]);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  EXPECT_EQ(sum, 0xFFFFu);
  srv->Stop();
  // Read under the lock, since the server clears the hook while stopping.
  std::lock_guard lock(iface->filter->mu);
  EXPECT_FALSE(iface->filter->udp);  // the hook was removed
}

// TCPFramer reads 2-byte big-endian length prefixes. The first feed holds all of "abc" and only
// the start of "xy". The second feed completes "xy" and leaves half of a new length. The third
// supplies the other half, and the length 0 yields an empty message.
TEST(DnsServer, TCPFramerSplitsAndJoins) {
  TCPFramer f;
  std::vector<uint8_t> s = {0, 3, 'a', 'b', 'c', 0, 2, 'x'};
  auto out = f.Feed(s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (std::vector<uint8_t>{'a', 'b', 'c'}));
  std::vector<uint8_t> rest = {'y', 0};
  out = f.Feed(rest);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], (std::vector<uint8_t>{'x', 'y'}));
  std::vector<uint8_t> last = {0};
  EXPECT_EQ(f.Feed(last).size(), 1u);  // an empty message
  EXPECT_EQ(LastUsableIP(Prefix(IPAddr::V4(100, 64, 0, 0), 10)).String(), "100.127.255.254");
}

TEST(DnsServer, BadCustomAddressIsRejected) {
  ServerOptions o;
  o.customAddress = "not-an-address";
  // A custom address that does not parse makes construction itself fail, before Initialize is
  // called.
  auto s = DefaultServer::NewDefaultServer(Context(), o);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(s.error().Message().starts_with("unable to parse the custom dns address, got error: "));
}

// ---- abuse

// A raw DNS header with no question.
std::vector<uint8_t> EmptyQuestion(uint16_t id) {
  // A 12-byte DNS header: the id big-endian, flags 0x0100 (only recursion desired set) and all
  // four section counts zero.
  return {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0};
}

// A connected UDP socket, so plain send and recv go to and come from that one server.
int UDPTo(const IPAddrPort& a) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(a.Port());
  inet_pton(AF_INET, a.Addr().String().c_str(), &sa.sin_addr);
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  return fd;
}

// Returns nullopt on timeout, on a receive error or empty read, and on a reply that does not
// unpack. The 65535-byte buffer holds any UDP payload.
std::optional<Message> RecvMsg(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return std::nullopt;
  std::vector<uint8_t> buf(65535);
  ssize_t n = recv(fd, buf.data(), buf.size(), 0);
  if (n <= 0) return std::nullopt;
  auto m = Message::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
  if (!m.ok()) return std::nullopt;
  return *m;
}

TEST(DnsServer, QueryWithoutQuestionGetsFormerrAndFreesItsSlot) {
  ServerFixture f;
  Config c;
  c.ServiceEnable = true;
  c.CustomZones = {MeshZone()};
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, c).IsNil());
  int u = UDPTo(f.addr);
  auto q = EmptyQuestion(0x1234);
  ASSERT_EQ(send(u, q.data(), q.size(), 0), static_cast<ssize_t>(q.size()));
  auto r = RecvMsg(u, 3000);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->hdr.id, 0x1234);
  // The reply keeps the query id and has the response bit set, even though there was no question
  // to copy.
  EXPECT_TRUE(r->hdr.response);
  EXPECT_EQ(r->hdr.rcode, rcode::FormatError);
  close(u);

  // Over TCP: more question-less queries than a connection may have
  // pending, then a real one on the same connection.
  int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(f.addr.Port());
  inet_pton(AF_INET, "127.0.0.120", &sa.sin_addr);
  ASSERT_EQ(connect(t, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  std::vector<uint8_t> stream;
  // Forty question-less queries with ids 0 to 39, each framed with its 2-byte length (0 and 12).
  // They are followed by one real query with id 0x4242, all in one send.
  for (int i = 0; i < 40; ++i) {
    auto e = EmptyQuestion(static_cast<uint16_t>(i));
    stream.push_back(0);
    stream.push_back(static_cast<uint8_t>(e.size()));
    stream.insert(stream.end(), e.begin(), e.end());
  }
  Message real;
  real.hdr.id = 0x4242;
  real.question.push_back(Question{"peer1.mesh.example.", type::A, cls::INET});
  auto wire = *real.Pack();
  stream.push_back(static_cast<uint8_t>(wire.size() >> 8));
  stream.push_back(static_cast<uint8_t>(wire.size()));
  stream.insert(stream.end(), wire.begin(), wire.end());
  ASSERT_EQ(send(t, stream.data(), stream.size(), MSG_NOSIGNAL), static_cast<ssize_t>(stream.size()));
  int answered = 0;
  bool sawReal = false;
  std::vector<uint8_t> in;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Reads until the real answer appears or 5 seconds pass. recv returning 0 or less means the
  // server closed the connection.
  while (!sawReal && std::chrono::steady_clock::now() < end) {
    pollfd p{t, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    uint8_t buf[4096];
    ssize_t n = recv(t, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.insert(in.end(), buf, buf + n);
    // Handles each complete frame in the buffer. A partial frame stays until more bytes arrive.
    while (in.size() >= 2 && in.size() >= 2u + ((in[0] << 8) | in[1])) {
      size_t len = (in[0] << 8) | in[1];
      auto m = Message::Unpack(std::span<const uint8_t>(in.data() + 2, len));
      in.erase(in.begin(), in.begin() + 2 + static_cast<long>(len));
      ASSERT_TRUE(m.ok());
      if (m->hdr.id == 0x4242) {
        sawReal = true;
        EXPECT_EQ(m->hdr.rcode, rcode::Success);
      } else {
        EXPECT_EQ(m->hdr.rcode, rcode::FormatError);
        ++answered;
      }
    }
  }
  close(t);
  // All 40 bad queries were answered with FORMERR. None was silently dropped while holding a
  // pending slot.
  EXPECT_EQ(answered, 40);
  EXPECT_TRUE(sawReal) << "the connection was closed for queries that never got an answer";
}

TEST(DnsServer, QueriesBeyondTheInFlightBoundGetServfailAtOnce) {
  ServerFixture f;
  ScriptedServer dead("127.0.0.126", [](const Message&, bool) -> std::optional<Message> { return std::nullopt; });
  Config c;
  c.ServiceEnable = true;
  NameServerGroup g;
  g.Primary = true;
  g.NameServers = {NameServer{dead.Addr().Addr(), NameServerType::UDP, dead.Port()}};
  c.NameServerGroups = {g};
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, c).IsNil());
  int u = UDPTo(f.addr);
  // kMaxQueriesInFlight queries fill the bound, and the 100 extra ones should be turned away at
  // once.
  const int total = static_cast<int>(kMaxQueriesInFlight) + 100;
  for (int i = 0; i < total; ++i) {
    Message q;
    q.hdr.id = static_cast<uint16_t>(i);
    q.hdr.recursionDesired = true;
    // Each query uses its own name and id.
    q.question.push_back(Question{"n" + std::to_string(i) + ".slow.example.", type::A, cls::INET});
    auto w = *q.Pack();
    ASSERT_EQ(send(u, w.data(), w.size(), 0), static_cast<ssize_t>(w.size()));
    // Paced, so that the server's socket buffer does not overflow.
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  // The upstream never answers (2 s timeout): what comes back in the first
  // second are the refusals of queries beyond the bound.
  int servfail = 0;
  // The fixture's upstream timeout is 2 seconds, so within this 1 second window a query inside the
  // bound cannot have failed yet.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  while (std::chrono::steady_clock::now() < end) {
    auto r = RecvMsg(u, 100);
    if (r && r->hdr.rcode == rcode::ServerFailure) ++servfail;
  }
  close(u);
  // Every query beyond the bound (100, less the few the socket may drop) and
  // none within it.
  EXPECT_GE(servfail, 50);
  EXPECT_LE(servfail, 100);
}

TEST(DnsServer, TCPAcceptFailuresBackOff) {
  ServerFixture f;
  Config c;
  c.ServiceEnable = true;
  c.CustomZones = {MeshZone()};
  ASSERT_TRUE(f.srv->UpdateDNSServer(1, c).IsNil());
  int waiting = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(f.addr.Port());
  inet_pton(AF_INET, "127.0.0.120", &sa.sin_addr);
  // This connection is made while descriptors are still available.
  ASSERT_EQ(connect(waiting, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // open returns the lowest free descriptor, so probe is the number the next descriptor would get.
  int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(probe);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit tight = old;
  // With the soft limit at probe, any new descriptor would need a number at or above the limit, so
  // every open and accept in the process fails.
  tight.rlim_cur = static_cast<rlim_t>(probe);
  rusage r0{}, r1{};
  // RUSAGE_SELF covers every thread of the process, the server's DNS thread included.
  getrusage(RUSAGE_SELF, &r0);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  getrusage(RUSAGE_SELF, &r1);
  // The old limit comes back before the CPU check, so later code can open descriptors again.
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  auto cpu = [](const rusage& r) {
    return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  EXPECT_LT(cpu(r1) - cpu(r0), 0.3) << "the DNS thread spun on a failing accept";
  close(waiting);
  // Still serving afterwards.
  EXPECT_EQ(RunDig(f.addr, "peer1.mesh.example", "A", {"+tcp"}).status, "NOERROR");
}

// A stopped server leaves every group it reported as disabled, with the
// reason, so status does not show stale healthy upstreams.
TEST(DnsServer, StopMarksTheRecordedGroupsStopped) {
  // The recorder is shared with the server through the options, so the test can read what Stop
  // writes into it.
  auto rec = std::make_shared<peer::Status>();
  ServerOptions o;
  o.statusRecorder = rec;
  ServerFixture f(o);
  peer::NSGroupState g;
  g.ID = "198.19.0.53:53|example.test";
  g.Servers = {"198.19.0.53:53"};
  g.Domains = {"example.test"};
  g.Enabled = true;
  // The group is put into the recorder directly, without any DNS configuration. Stop must still
  // mark it disabled, with the error "DNS server stopped".
  rec->UpdateDNSStates({g});
  f.srv->Stop();
  auto states = rec->GetDNSStates();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].ID, g.ID);
  EXPECT_FALSE(states[0].Enabled);
  EXPECT_EQ(states[0].Err.Message(), "DNS server stopped");
}

}  // namespace
}  // namespace sl::dns
