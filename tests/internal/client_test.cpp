// The embedded client against the local control plane, in netstack mode
// (no privilege needed).
#include "client/embed/client.hpp"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "client/internal/components.hpp"
#include "client/internal/connect.hpp"
#include "client/profilemanager/sshkey.hpp"
#include "statemanager/manager.hpp"
#include "core/format.hpp"
#include "core/wgkey.hpp"
#include "dns/msg/message.hpp"
#include "pcap_read.hpp"
#include "profilemanager/log_capture.hpp"
#include "support/tempdir.hpp"
#include "tools/meshlab/lab.hpp"
#include "wireguard/device.hpp"

namespace sl::embed {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> ThreadNames() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc/self/task");
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(f, name);
    out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Threads of this program, leaving out gRPC's process-wide pools, which
// grow on their own and are not ours to stop.
size_t ThreadCount() {
  size_t n = 0;
  for (const auto& t : ThreadNames()) {
    bool grpc = t == "default-executo" || t == "event_engine" || t == "grpc_global_tim" || t == "resolver-execut" ||
                t == "timer_manager" || t == "nexting_thread";
    n += !grpc;
  }
  return n;
}

template <class F>
bool Eventually(F f, Duration limit = 20s) {
  auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meshlab::LabOptions lo;
    auto lab = meshlab::Lab::Start(lo);
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    lab_ = std::move(*lab);
    auto key = lab_->AddSetupKey(meshlab::SetupKeySpec{.reusable = true});
    ASSERT_TRUE(key.ok());
    setupKey_ = *key;
  }

  Options Opts() {
    Options o;
    o.DeviceName = "test-peer";
    o.SetupKey = setupKey_;
    o.ManagementURL = "http://" + lab_->ManagementAddr();
    o.StatePath = dir_.File("state.json");
    o.LogLevel = "info";
    o.Connect = std::make_shared<internal::ConnectOptions>();
    o.Connect->backOff = BackOffSettings{100ms, 0.5, 1.5, 1s, Duration(0)};
    o.Connect->statePath = dir_.File("state.json");
    // Peers in one test meet on loopback only: nothing is sent to this
    // machine's other addresses.
    o.Connect->components.HostCandidateIPs = [] { return std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)}; };
    return o;
  }

  // Options for one of several peers in a test: its own state file.
  Options OptsFor(const std::string& name) {
    auto o = Opts();
    o.StatePath = dir_.File(name + ".json");
    o.Connect->statePath = o.StatePath;
    return o;
  }

  std::unique_ptr<Client> Started(Options o) {
    auto c = Client::New(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error().Message();
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    Error err = (*c)->Start(ctx);
    cancel();
    EXPECT_FALSE(err) << err.Message();
    return std::move(*c);
  }

  sltest::TempDir dir_;
  std::unique_ptr<meshlab::Lab> lab_;
  std::string setupKey_;
};

TEST(ClientNew, CredentialsAndMTU) {
  Options o;
  EXPECT_EQ(Client::New(o).error().Message(), "one of SetupKey, JWTToken, or PrivateKey must be provided");
  o.SetupKey = "k";
  o.PrivateKey = WgKey::GeneratePrivate().String();
  EXPECT_EQ(Client::New(o).error().Message(), "only one of SetupKey, JWTToken, or PrivateKey can be specified");
  o.PrivateKey.clear();
  o.ManagementURL = "http://127.0.0.1:1";
  for (uint16_t mtu : {575, 8193}) {
    o.MTU = mtu;
    EXPECT_EQ(Client::New(o).error().Message().rfind("invalid MTU: MTU ", 0), 0u) << mtu;
  }
  for (uint16_t mtu : {576, 8192}) {
    o.MTU = mtu;
    EXPECT_TRUE(Client::New(o).ok()) << mtu;
  }
}

TEST_F(ClientTest, EnrolsAndReportsItsAddress) {
  auto c = Started(Opts());
  ASSERT_TRUE(c);
  auto st = c->Status();
  EXPECT_NE(st.LocalPeerState.IP.find("100.64."), std::string::npos) << st.LocalPeerState.IP;
  EXPECT_NE(st.LocalPeerState.IP.find("/16"), std::string::npos) << "the local IP carries its prefix";
  auto cfg = c->GetConfig();
  ASSERT_TRUE(cfg.ok());
  EXPECT_EQ(st.LocalPeerState.PubKey, WgKey::Parse(cfg->PrivateKey)->PublicKey().String());
  EXPECT_TRUE(st.ManagementState.Connected);

  // Netstack sockets bind the overlay address.
  auto l = c->ListenTCP(":9000");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ((*l)->Addr().Port(), 9000);
  EXPECT_EQ((*l)->Addr().Addr().String() + "/16", st.LocalPeerState.IP);
  (*l)->Close();

  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE(c->Stop(ctx));
  cancel();
  EXPECT_EQ(c->Stop(Background()), ErrClientNotStarted);
}

// What a run that was killed left behind: a record whose clean-up undoes
// it. Each clean-up notes itself in the shared journal.
std::mutex g_journalMu;
std::vector<std::string> g_journal;

void Note(const std::string& what) {
  std::lock_guard lk(g_journalMu);
  g_journal.push_back(what);
}

class LeftoverRecord : public statemanager::CleanableState {
 public:
  std::string what;
  std::string Name() const override { return "leftover_state"; }
  Result<std::string> MarshalJSON() const override { return "{\"What\":\"" + what + "\"}"; }
  Error UnmarshalJSON(std::string_view text) override {
    auto at = text.find("\"What\":\"");
    if (at == std::string_view::npos) return NewError("no What");
    auto rest = text.substr(at + 8);
    what = std::string(rest.substr(0, rest.find('"')));
    return Error();
  }
  Error Cleanup() override {
    Note("cleanup " + what);
    return Error();
  }
};

// The engine undoes the records of a previous run before it builds the DNS
// server (or anything else that registers and writes records), and the
// state file then holds no record under that name.
TEST_F(ClientTest, LeftoverStateIsCleanedUpBeforeTheEngineBuildsAnything) {
  {
    std::lock_guard lk(g_journalMu);
    g_journal.clear();
  }
  auto o = Opts();
  dir_.Write("state.json", R"({"leftover_state":{"What":"routes of the killed run"},"foreign_state":{"x":1}})");
  o.Connect->components.RegisterStates = [](statemanager::Manager& m) { m.RegisterState<LeftoverRecord>(); };
  o.Connect->components.NewDNSServer = [] {
    Note("dns server");
    return std::make_shared<internal::DNSServerNotBuiltYet>();
  };
  auto c = Started(o);
  ASSERT_TRUE(c);
  {
    std::lock_guard lk(g_journalMu);
    ASSERT_GE(g_journal.size(), 2u) << Sprintf("%v", g_journal);
    EXPECT_EQ(g_journal[0], "cleanup routes of the killed run");
    EXPECT_EQ(g_journal[1], "dns server");
  }
  std::ifstream f(dir_.File("state.json"));
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"leftover_state\":null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"foreign_state\":{\"x\":1}"), std::string::npos) << "unknown records survive: " << text;
  EXPECT_FALSE(c->Stop(Background()));
}

TEST_F(ClientTest, StartTwiceAndStopLeavesNoThread) {
  {
    // Process-wide helpers (the timer thread, the userspace stack's thread)
    // start on first use; count after one full cycle.
    auto warm = Started(Opts());
    ASSERT_TRUE(warm);
    warm->Stop(Background());
  }
  size_t before = ThreadCount();
  auto c = Started(Opts());
  ASSERT_TRUE(c);
  auto [ctx, cancel] = WithTimeout(Background(), 5s);
  EXPECT_EQ(c->Start(ctx), ErrClientAlreadyStarted);
  cancel();
  EXPECT_FALSE(c->Stop(Background()));
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= before; }, 10s))
      << "threads before " << before << ", after " << Sprintf("%v", ThreadNames());
}

// The ACL manager exists before the DNS server initialises (the server's
// firewall rules go in after the ACL's), and a stopped engine stops the DNS
// server it initialised.
TEST_F(ClientTest, EngineStartsTheACLBeforeTheDNSServer) {
  struct Order {
    std::mutex mu;
    std::vector<std::string> steps;
    void Add(const std::string& s) {
      std::lock_guard lk(mu);
      steps.push_back(s);
    }
    std::vector<std::string> Get() {
      std::lock_guard lk(mu);
      return steps;
    }
  };
  auto order = std::make_shared<Order>();
  struct DNS final : internal::DNSServer {
    std::shared_ptr<Order> o;
    explicit DNS(std::shared_ptr<Order> o) : o(std::move(o)) {}
    Error Initialize() override {
      o->Add("dns initialize");
      return Error();
    }
    Error UpdateDNSServer(uint64_t, const dns::Config&) override { return Error(); }
    void Stop() override { o->Add("dns stop"); }
  };
  struct ACL final : internal::ACLManager {
    void ApplyFiltering(const management::NetworkMap&, bool) override {}
  };
  auto o = Opts();
  o.Connect->components.NewDNSServer = [order] { return std::make_shared<DNS>(order); };
  o.Connect->components.NewACLManager = [order](std::shared_ptr<internal::FirewallManager> fw) {
    order->Add(fw ? "acl" : "acl without firewall");
    return std::make_shared<ACL>();
  };
  auto c = Started(std::move(o));
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Stop(Background()));
  auto steps = order->Get();
  ASSERT_GE(steps.size(), 3u) << Sprintf("%v", steps);
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 3),
            (std::vector<std::string>{"acl", "dns initialize", "dns stop"}));
}

// The client's log level reaches the running engine's firewall.
TEST_F(ClientTest, LogLevelReachesTheFirewall) {
  struct Levels {
    std::mutex mu;
    std::vector<std::pair<int, log::Level>> got;  // (firewall number, level)
    int made = 0;
  };
  auto levels = std::make_shared<Levels>();
  struct Firewall final : internal::FirewallManager {
    std::shared_ptr<Levels> l;
    int n;
    Firewall(std::shared_ptr<Levels> l, int n) : l(std::move(l)), n(n) {}
    bool UpdateLocalIPs(Error&) override { return false; }
    Error SetLegacyManagement(bool) override { return Error(); }
    Error Close() override { return Error(); }
    void SetLogLevel(log::Level level) override {
      std::lock_guard lk(l->mu);
      l->got.emplace_back(n, level);
    }
  };
  auto o = Opts();
  o.Connect->components.NewFirewall = [levels] {
    std::lock_guard lk(levels->mu);
    return std::make_shared<Firewall>(levels, ++levels->made);
  };
  auto c = Started(std::move(o));
  ASSERT_TRUE(c);
  const log::Level before = log::Default().GetLevel();
  EXPECT_EQ(c->SetLogLevel("loud").Message().rfind("parse log level: ", 0), 0u);
  ASSERT_FALSE(c->SetLogLevel("debug"));
  {
    std::lock_guard lk(levels->mu);
    ASSERT_EQ(levels->got.size(), 1u);
    EXPECT_EQ(levels->got[0], std::make_pair(1, log::Level::Debug));
  }
  log::Default().SetLevel(before);
  EXPECT_FALSE(c->Stop(Background()));
}

// An exposure is published through management, renewed while its session
// waits, and withdrawn when the wait ends.
TEST_F(ClientTest, ExposeLivesWhileItsSessionWaits) {
  mgmt::ExposeRequest req;
  req.port = 9000;
  req.protocol = 2;  // TCP
  {
    auto idle = Client::New(Opts());
    ASSERT_TRUE(idle.ok());
    auto r = (*idle)->Expose(Background(), req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ErrClientNotStarted);
  }
  EXPECT_EQ(ExposeSession().Wait(Background()).Message(), "expose session is not initialized");

  auto o = Opts();
  o.Connect->components.ExposeRenewInterval = 100ms;
  auto c = Started(std::move(o));
  ASSERT_TRUE(c);
  mgmt::ExposeRequest bad = req;
  bad.port = 0;
  auto refused = c->Expose(Background(), bad);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message().rfind("expose: ", 0), 0u) << refused.error().Message();

  auto s = c->Expose(Background(), req);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const std::string domain = s->Info().domain;
  ASSERT_EQ(lab_->Exposures().size(), 1u);
  EXPECT_EQ(lab_->Exposures()[0].domain, domain);
  auto [ctx, cancel] = WithCancel(Background());
  Error waited = NewError("still waiting");
  std::thread t([&, sess = *s]() mutable { waited = sess.Wait(ctx); });
  EXPECT_TRUE(Eventually([&] {
    auto ex = lab_->Exposures();
    return !ex.empty() && ex[0].renewals >= 2;
  }, 20s));
  cancel();
  t.join();
  EXPECT_FALSE(waited) << waited.Message();
  EXPECT_TRUE(lab_->Exposures().empty());
  EXPECT_FALSE(c->Stop(Background()));
}

TEST_F(ClientTest, ReconnectsAfterAManagementRestart) {
  auto c = Started(Opts());
  ASSERT_TRUE(c);
  // The restart is to hit an open update stream, not the moment it opens.
  ASSERT_TRUE(Eventually([&] {
    auto peers = lab_->Peers();
    return !peers.empty() && peers[0].streams > 0;
  }, 20s));
  lab_->StopServer();
  EXPECT_TRUE(Eventually([&] { return !c->Status().ManagementState.Connected; }, 40s));
  ASSERT_FALSE(lab_->StartServer());
  EXPECT_TRUE(Eventually([&] {
    auto st = c->Status();
    return st.ManagementState.Connected && st.SignalState.Connected && !st.LocalPeerState.IP.empty();
  }, 40s));
  c->Stop(Background());
}

TEST_F(ClientTest, PermissionDeniedAtLoginEndsTheRunWithNeedsLogin) {
  auto c = Started(Opts());
  ASSERT_TRUE(c);
  auto cfg = *c->GetConfig();
  ASSERT_FALSE(lab_->RemovePeer(WgKey::Parse(cfg.PrivateKey)->PublicKey().String()));
  // The removed peer's stream ends; the next attempt's login is refused and
  // the supervisor gives up for good.
  EXPECT_TRUE(Eventually([&] { return c->Status().ManagementState.Err.Message().find("PermissionDenied") !=
                                      std::string::npos; }, 40s))
      << c->Status().ManagementState.Err.Message();
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  c->Stop(ctx);
  cancel();
}

}  // namespace
}  // namespace sl::embed

namespace sl::embed {
namespace {

bool HasPeer(Client& c, const std::string& key, const std::string& ip) {
  for (const auto& p : c.Status().Peers) {
    if (p.PubKey == key) return p.IP == ip;
  }
  return false;
}

// Peers appear in each other's status when their maps arrive and leave when
// management removes them.
TEST_F(ClientTest, PeersFollowTheNetworkMap) {
  auto oa = OptsFor("a");
  oa.DeviceName = "peer-a";
  auto ob = OptsFor("b");
  ob.DeviceName = "peer-b";
  auto a = Started(oa);
  auto b = Started(ob);
  ASSERT_TRUE(a && b);
  const auto sa = a->Status().LocalPeerState;
  const auto sb = b->Status().LocalPeerState;
  const std::string ipA = sa.IP.substr(0, sa.IP.find('/'));
  const std::string ipB = sb.IP.substr(0, sb.IP.find('/'));
  EXPECT_TRUE(Eventually([&] { return HasPeer(*a, sb.PubKey, ipB); }));
  EXPECT_TRUE(Eventually([&] { return HasPeer(*b, sa.PubKey, ipA); }));
  // Our own key is never a remote peer.
  for (const auto& p : a->Status().Peers) EXPECT_NE(p.PubKey, sa.PubKey);

  ASSERT_FALSE(lab_->RemovePeer(sb.PubKey));
  EXPECT_TRUE(Eventually([&] {
    for (const auto& p : a->Status().Peers) {
      if (p.PubKey == sb.PubKey) return false;
    }
    return true;
  }));

  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE(a->Stop(ctx));
  EXPECT_FALSE(b->Stop(ctx));
  cancel();
}

}  // namespace
}  // namespace sl::embed

namespace sl::embed {
namespace {

// From inside the overlay, the peer's DNS address answers the mesh's names:
// the query leaves the in-process stack, the packet filter's hook hands it
// to the DNS server, and the answer is written back into the stack.
TEST_F(ClientTest, OverlayDNSAnswersPeerNames) {
  auto oa = OptsFor("a");
  auto ob = OptsFor("b");
  auto a = Started(oa);
  auto b = Started(ob);
  ASSERT_TRUE(a && b);
  const auto sb = b->Status().LocalPeerState;
  const std::string ipB = sb.IP.substr(0, sb.IP.find('/'));
  std::string fqdnB;
  ASSERT_TRUE(Eventually([&] {
    for (const auto& p : a->Status().Peers) {
      if (p.PubKey == sb.PubKey) fqdnB = p.FQDN;
    }
    return !fqdnB.empty();
  }));

  // The service sits on the last usable address of the overlay network.
  auto net = Prefix::Parse(a->Status().LocalPeerState.IP)->Masked();
  uint32_t v4 = net.Addr().V4HostOrder() | ((1u << (32 - net.Bits())) - 2);
  IPAddrPort dnsAddr(IPAddr::V4(v4), 53);

  auto conn = a->DialUDP(dnsAddr.String());
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  struct Case {
    std::string name;
    uint16_t rcode;
    std::string want;  // A record data, empty for none
  };
  std::vector<Case> cases = {{fqdnB + ".", 0, ipB}, {"nobody." + fqdnB.substr(fqdnB.find('.') + 1) + ".", 3, ""}};
  uint16_t id = 4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dns::Message q;
    q.hdr.id = ++id;
    q.hdr.recursionDesired = true;
    q.question.push_back(dns::Question{c.name, dns::type::A, dns::cls::INET});
    auto wire = q.Pack();
    ASSERT_TRUE(wire.ok());
    std::optional<dns::Message> resp;
    // UDP: a lost datagram is retried a few times, each bounded.
    for (int attempt = 0; attempt < 5 && !resp; ++attempt) {
      ASSERT_FALSE((*conn)->Write(*wire));
      std::vector<uint8_t> buf(1500);
      IPAddrPort from;
      auto [rctx, rcancel] = WithTimeout(Background(), 2s);
      auto n = (*conn)->ReadFrom(buf, from, rctx);
      rcancel();
      if (!n.ok()) continue;
      auto m = dns::Message::Unpack(std::span<const uint8_t>(buf.data(), *n));
      ASSERT_TRUE(m.ok()) << m.error().Message();
      resp = *m;
    }
    ASSERT_TRUE(resp) << "no answer from " << dnsAddr.String();
    EXPECT_EQ(resp->hdr.id, id);
    EXPECT_EQ(resp->hdr.rcode, c.rcode);
    if (c.want.empty()) {
      EXPECT_TRUE(resp->answer.empty());
    } else {
      ASSERT_EQ(resp->answer.size(), 1u);
      EXPECT_EQ(resp->answer[0].DataString(), c.want);
    }
  }
  (*conn)->Close();

  // The same names over TCP from the netstack: one connection, the queries
  // pipelined, each answer framed by its two-byte length.
  auto [dctx, dcancel] = WithTimeout(Background(), 20s);
  auto tcp = a->Dial(dctx, "tcp", dnsAddr.String());
  dcancel();
  ASSERT_TRUE(tcp.ok()) << tcp.error().Message();
  std::vector<uint8_t> stream;
  for (size_t i = 0; i < cases.size(); ++i) {
    dns::Message q;
    q.hdr.id = static_cast<uint16_t>(5000 + i);
    q.hdr.recursionDesired = true;
    q.question.push_back(dns::Question{cases[i].name, dns::type::A, dns::cls::INET});
    auto wire = q.Pack();
    ASSERT_TRUE(wire.ok());
    stream.push_back(static_cast<uint8_t>(wire->size() >> 8));
    stream.push_back(static_cast<uint8_t>(wire->size()));
    stream.insert(stream.end(), wire->begin(), wire->end());
  }
  ASSERT_FALSE((*tcp)->Write(stream));
  std::vector<uint8_t> got;
  std::map<uint16_t, dns::Message> answers;
  std::vector<uint8_t> buf(4096);
  while (answers.size() < cases.size()) {
    auto n = (*tcp)->Read(buf, 10s);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    ASSERT_GT(*n, 0u) << "connection ended after " << answers.size() << " answers";
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    while (got.size() >= 2 && got.size() >= 2 + ((size_t{got[0]} << 8) | got[1])) {
      size_t len = (size_t{got[0]} << 8) | got[1];
      auto m = dns::Message::Unpack(std::span<const uint8_t>(got.data() + 2, len));
      ASSERT_TRUE(m.ok()) << m.error().Message();
      answers[m->hdr.id] = *m;
      got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(2 + len));
    }
  }
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("tcp " + cases[i].name);
    auto it = answers.find(static_cast<uint16_t>(5000 + i));
    ASSERT_NE(it, answers.end());
    EXPECT_EQ(it->second.hdr.rcode, cases[i].rcode);
    if (cases[i].want.empty()) {
      EXPECT_TRUE(it->second.answer.empty());
    } else {
      ASSERT_EQ(it->second.answer.size(), 1u);
      EXPECT_EQ(it->second.answer[0].DataString(), cases[i].want);
    }
  }
  // Our end finished: the server closes its side once the answers are out.
  ASSERT_FALSE((*tcp)->CloseWrite());
  auto end = (*tcp)->Read(buf, 10s);
  ASSERT_TRUE(end.ok()) << end.error().Message();
  EXPECT_EQ(*end, 0u);
  (*tcp)->Close();

  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE(a->Stop(ctx));
  EXPECT_FALSE(b->Stop(ctx));
  cancel();
}

}  // namespace
}  // namespace sl::embed

namespace sl::embed {
namespace {

std::optional<peer::State> PeerState(Client& c, const std::string& key) {
  for (const auto& p : c.Status().Peers) {
    if (p.PubKey == key) return p;
  }
  return std::nullopt;
}

// b echoes one TCP connection on port; a sends size patterned bytes to
// ipB:port from its own thread and reads them back. Adds a failure for
// anything short of the same bytes returned.
void ExpectTCPEcho(Client& a, Client& b, const std::string& ipB, const std::string& port, size_t size) {
  auto l = b.ListenTCP(":" + port);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::thread echo([&] {
    auto [actx, acancel] = WithTimeout(Background(), 30s);
    auto c = (*l)->Accept(actx);
    acancel();
    if (!c.ok()) return;
    std::vector<uint8_t> buf(4096);
    while (true) {
      auto n = (*c)->Read(buf, 20s);
      if (!n.ok() || *n == 0) break;
      if ((*c)->Write(std::span<const uint8_t>(buf.data(), *n))) break;
    }
    (*c)->Close();
  });
  auto [dctx, dcancel] = WithTimeout(Background(), 20s);
  auto conn = a.Dial(dctx, "tcp", ipB + ":" + port);
  dcancel();
  if (conn.ok()) {
    std::vector<uint8_t> payload(size);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 3);
    // Written from its own thread: the echo sends back while we still write.
    Error writeErr;
    std::thread writer([&] { writeErr = (*conn)->Write(payload); });
    std::vector<uint8_t> got, buf(65536);
    while (got.size() < payload.size()) {
      auto n = (*conn)->Read(buf, 20s);
      if (!n.ok() || *n == 0) break;
      got.insert(got.end(), buf.begin(), buf.begin() + *n);
    }
    writer.join();
    EXPECT_FALSE(writeErr) << writeErr.Message();
    EXPECT_EQ(got.size(), payload.size());
    EXPECT_TRUE(got == payload);
    (*conn)->Close();
  } else {
    ADD_FAILURE() << "dial " << ipB << ":" << port << ": " << conn.error().Message();
  }
  (*l)->Close();
  echo.join();
}

// Two peers on one machine find each other through ICE host candidates and
// carry a TCP stream through WireGuard between their in-process stacks.
TEST_F(ClientTest, PeersConnectDirectlyAndCarryTraffic) {
  auto oa = OptsFor("a");
  auto ob = OptsFor("b");
  auto a = Started(oa);
  auto b = Started(ob);
  ASSERT_TRUE(a && b);
  const auto sa = a->Status().LocalPeerState;
  const auto sb = b->Status().LocalPeerState;
  const std::string ipB = sb.IP.substr(0, sb.IP.find('/'));

  auto connected = [](Client& c, const std::string& key) {
    auto st = PeerState(c, key);
    return st && st->ConnStatus == peer::StatusConnected;
  };
  ASSERT_TRUE(Eventually([&] { return connected(*a, sb.PubKey) && connected(*b, sa.PubKey); }, 30s))
      << "a sees b as " << (PeerState(*a, sb.PubKey) ? peer::ToString(PeerState(*a, sb.PubKey)->ConnStatus) : "absent");
  auto st = *PeerState(*a, sb.PubKey);
  EXPECT_EQ(st.LocalIceCandidateType, "host");
  // The remote end may first be learnt from its checks (peer reflexive).
  EXPECT_TRUE(st.RemoteIceCandidateType == "host" || st.RemoteIceCandidateType == "prflx")
      << st.RemoteIceCandidateType;
  EXPECT_FALSE(st.Relayed);

  const size_t size = 200000;
  ExpectTCPEcho(*a, *b, ipB, "9100", size);
  // Both clients live in this process: the bytes must have crossed their
  // WireGuard tunnel, not a shortcut inside one userspace stack.
  EXPECT_TRUE(Eventually([&] {
    auto s = PeerState(*a, sb.PubKey);
    const auto want = static_cast<int64_t>(size);
    return s && s->BytesTx >= want && s->BytesRx >= want;
  }, 10s)) << "a's tunnel to b carried tx=" << PeerState(*a, sb.PubKey)->BytesTx
           << " rx=" << PeerState(*a, sb.PubKey)->BytesRx;

  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE(a->Stop(ctx));
  EXPECT_FALSE(b->Stop(ctx));
  cancel();
}

}  // namespace
}  // namespace sl::embed

namespace sl::embed {
namespace {

// The status carries the reachability of the STUN servers management names:
// here one where nothing answers.
TEST(ClientHealth, StunServersAreProbed) {
  sltest::TempDir dir;
  meshlab::LabOptions lo;
  lo.stunURIs = {"stun:127.0.0.1:9"};  // discard port: nothing answers STUN there
  auto lab = meshlab::Lab::Start(lo);
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  auto key = (*lab)->AddSetupKey(meshlab::SetupKeySpec{.reusable = true});
  ASSERT_TRUE(key.ok());
  Options o;
  o.SetupKey = *key;
  o.ManagementURL = "http://" + (*lab)->ManagementAddr();
  o.StatePath = dir.File("state.json");
  o.Connect = std::make_shared<internal::ConnectOptions>();
  o.Connect->statePath = o.StatePath;
  auto c = Client::New(o);
  ASSERT_TRUE(c.ok());
  auto [sctx, scancel] = WithTimeout(Background(), 30s);
  ASSERT_FALSE((*c)->Start(sctx));
  scancel();
  std::vector<peer::ProbeResult> relays;
  EXPECT_TRUE(Eventually(
      [&] {
        relays = (*c)->Status().Relays;
        return relays.size() == 1 && relays[0].Err && relays[0].Err.Message().find("in progress") == std::string::npos;
      },
      30s));
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_NE(relays[0].URI.find("127.0.0.1:9"), std::string::npos) << relays[0].URI;
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE((*c)->Stop(ctx));
  cancel();
}

}  // namespace
}  // namespace sl::embed

namespace sl::embed {
namespace {

// The mesh's access rules hold on the receiving peer: with a policy that
// lets a reach b's port but not the other way, only a's dial goes through.
TEST_F(ClientTest, AccessRulesFromManagementAreEnforced) {
  auto oa = OptsFor("a");
  auto ob = OptsFor("b");
  auto a = Started(oa);
  auto b = Started(ob);
  ASSERT_TRUE(a && b);
  const auto sa = a->Status().LocalPeerState;
  const auto sb = b->Status().LocalPeerState;
  const std::string ipA = sa.IP.substr(0, sa.IP.find('/'));
  const std::string ipB = sb.IP.substr(0, sb.IP.find('/'));

  meshlab::PolicySpec oneWay;
  oneWay.id = "a-to-b";
  oneWay.sources = {sa.PubKey};
  oneWay.destinations = {sb.PubKey};
  oneWay.protocol = "tcp";
  oneWay.ports = {"9100"};
  oneWay.bidirectional = false;
  ASSERT_FALSE(lab_->SetPolicies({oneWay}));

  auto connected = [](Client& c, const std::string& key) {
    auto st = PeerState(c, key);
    return st && st->ConnStatus == peer::StatusConnected;
  };
  ASSERT_TRUE(Eventually([&] { return connected(*a, sb.PubKey) && connected(*b, sa.PubKey); }, 30s));

  auto la = a->ListenTCP(":9100");
  auto lb = b->ListenTCP(":9100");
  ASSERT_TRUE(la.ok() && lb.ok());
  auto dial = [](Client& from, const std::string& to) {
    auto [ctx, cancel] = WithTimeout(Background(), 4s);
    auto c = from.Dial(ctx, "tcp", to + ":9100");
    cancel();
    if (c.ok()) (*c)->Close();
    return c.ok();
  };
  // The map with the new rules may take a moment to arrive at both.
  EXPECT_TRUE(Eventually([&] { return dial(*a, ipB); }, 20s)) << "a may reach b";
  EXPECT_FALSE(dial(*b, ipA)) << "b may not reach a";

  // Allowing everything again opens the other way too.
  ASSERT_FALSE(lab_->SetPolicies({meshlab::PolicySpec{"default"}}));
  EXPECT_TRUE(Eventually([&] { return dial(*b, ipA); }, 20s)) << "b may reach a again";

  (*la)->Close();
  (*lb)->Close();
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE(a->Stop(ctx));
  EXPECT_FALSE(b->Stop(ctx));
  cancel();
}

}  // namespace
}  // namespace sl::embed

namespace sl::embed {
namespace {

// With ICE switched off, peers meet through the control plane's relay
// service and carry traffic over it; transport "quic" allows only QUIC (the
// lab's relay certificate comes from a throwaway CA the peers are told to
// trust), "" leaves the choice to the transport race.
void RelayedPeersCarryTraffic(const std::string& transport) {
  sltest::TempDir dir;
  meshlab::LabOptions lo;
  lo.relayServices = 1;
  auto lab = meshlab::Lab::Start(lo);
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  auto key = (*lab)->AddSetupKey(meshlab::SetupKeySpec{.reusable = true});
  ASSERT_TRUE(key.ok());
  ::setenv("SL_FORCE_RELAY", "true", 1);
  if (!transport.empty()) {
    ::setenv("SL_RELAY_EXTRA_ROOTS", dir.Write("relay-ca.pem", (*lab)->RelayCAPEM()).c_str(), 1);
    ::setenv("SL_RELAY_TRANSPORT", transport.c_str(), 1);
  }
  auto opts = [&](const std::string& name) {
    Options o;
    o.SetupKey = *key;
    o.ManagementURL = "http://" + (*lab)->ManagementAddr();
    o.StatePath = dir.File(name + ".json");
    o.Connect = std::make_shared<internal::ConnectOptions>();
    o.Connect->statePath = o.StatePath;
    o.Connect->components.HostCandidateIPs = [] { return std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)}; };
    return o;
  };
  auto start = [&](const std::string& name) -> std::unique_ptr<Client> {
    auto c = Client::New(opts(name));
    if (!c.ok()) return nullptr;
    auto [ctx, cancel] = WithTimeout(Background(), 30s);
    Error err = (*c)->Start(ctx);
    cancel();
    if (err) return nullptr;
    return std::move(*c);
  };
  auto a = start("a");
  auto b = start("b");
  ASSERT_TRUE(a && b);
  const auto sa = a->Status().LocalPeerState;
  const auto sb = b->Status().LocalPeerState;
  const std::string ipB = sb.IP.substr(0, sb.IP.find('/'));
  auto connected = [](Client& c, const std::string& k) {
    auto st = PeerState(c, k);
    return st && st->ConnStatus == peer::StatusConnected;
  };
  EXPECT_TRUE(Eventually([&] { return connected(*a, sb.PubKey) && connected(*b, sa.PubKey); }, 30s));
  auto st = PeerState(*a, sb.PubKey);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Relayed);
  EXPECT_FALSE(st->RelayServerAddress.empty());
  if (transport == "quic") {
    EXPECT_GE((*lab)->Relay(0)->Count("quic_sessions"), 2u);
  }

  ExpectTCPEcho(*a, *b, ipB, "9200", 50000);
  // The bytes crossed the relay service: 2 x 50 KB in full-size packets is
  // well over 50 routed messages. Over QUIC alone, every admitted session
  // was a QUIC one.
  EXPECT_GE((*lab)->Relay(0)->Count("routed"), 50u);
  if (transport == "quic") {
    EXPECT_EQ((*lab)->Relay(0)->Count("auth_ok"), (*lab)->Relay(0)->Count("quic_sessions"));
  }
  ::unsetenv("SL_FORCE_RELAY");
  ::unsetenv("SL_RELAY_TRANSPORT");
  ::unsetenv("SL_RELAY_EXTRA_ROOTS");
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE(a->Stop(ctx));
  EXPECT_FALSE(b->Stop(ctx));
  cancel();
}

TEST(ClientRelay, PeersConnectThroughTheRelayService) { RelayedPeersCarryTraffic(""); }
TEST(ClientRelay, PeersConnectThroughTheRelayServiceOverQUIC) { RelayedPeersCarryTraffic("quic"); }

}  // namespace
}  // namespace sl::embed

namespace sl::embed {
namespace {

bool BothConnected(Client& a, Client& b) {
  const auto ka = a.Status().LocalPeerState.PubKey, kb = b.Status().LocalPeerState.PubKey;
  auto sa = PeerState(a, kb), sb = PeerState(b, ka);
  return sa && sb && sa->ConnStatus == peer::StatusConnected && sb->ConnStatus == peer::StatusConnected;
}

// The device tuning is process-wide from New on; at run time only the
// buffer reserve may change, and it reaches the running device.
TEST_F(ClientTest, PerformanceReachesTheDevice) {
  sltest::LogCapture logs;
  auto oa = OptsFor("a");
  oa.Performance.PreallocatedBuffersPerPool = 64;
  oa.Performance.MaxBatchSize = 8;
  auto a = Started(oa);
  auto b = Started(OptsFor("b"));
  ASSERT_TRUE(a && b);
  auto proc = wg::ProcessPerformance();
  EXPECT_EQ(proc.preallocatedBuffersPerPool, 64u);
  EXPECT_EQ(proc.maxBatchSize, 8u);

  // Both devices read in batches of at most 8 and still carry a stream.
  ASSERT_TRUE(Eventually([&] { return BothConnected(*a, *b); }, 30s));
  const auto sb = b->Status().LocalPeerState;
  ExpectTCPEcho(*a, *b, sb.IP.substr(0, sb.IP.find('/')), "9300", 100000);

  Performance batch;
  batch.MaxBatchSize = 16;
  EXPECT_EQ(a->SetPerformance(batch).Message(), "MaxBatchSize is construction-only and cannot be changed at runtime");
  EXPECT_EQ(wg::ProcessPerformance().maxBatchSize, 8u) << "a refused change changes nothing";
  EXPECT_FALSE(a->SetPerformance(Performance{}));

  Performance reserve;
  reserve.PreallocatedBuffersPerPool = 128;
  ASSERT_FALSE(a->SetPerformance(reserve));
  EXPECT_EQ(wg::ProcessPerformance().preallocatedBuffersPerPool, 128u);
  EXPECT_TRUE(logs.Contains("PreallocatedBuffersPerPool set to 128 on interface ")) << logs.All();
  ExpectTCPEcho(*a, *b, sb.IP.substr(0, sb.IP.find('/')), "9301", 100000);

  // Stopped, the client still sets it for the devices to come.
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE(a->Stop(ctx));
  EXPECT_FALSE(b->Stop(ctx));
  cancel();
  reserve.PreallocatedBuffersPerPool = 32;
  EXPECT_FALSE(a->SetPerformance(reserve));
  EXPECT_EQ(wg::ProcessPerformance().preallocatedBuffersPerPool, 32u);
  EXPECT_FALSE(logs.Contains("PreallocatedBuffersPerPool set to 32"));
  // 0 is none: later tests in this process get the defaults.
  wg::SetProcessPerformance(wg::Performance{0, 0});
}

}  // namespace
}  // namespace sl::embed

namespace sl::embed {
namespace {

// A small HTTP server on a peer's overlay address: one connection at a time,
// each closed after its answer. It notes who asked for what.
class OverlayHTTPServer {
 public:
  struct Seen {
    std::string requestLine, host, from;
  };

  OverlayHTTPServer(Client& c, uint16_t port) {
    auto l = c.ListenTCP(":" + std::to_string(port));
    if (!l.ok()) {
      err_ = l.error();
      return;
    }
    l_ = std::move(*l);
    thread_ = std::thread([this] { Serve(); });
  }
  ~OverlayHTTPServer() {
    cancel_();
    if (l_) l_->Close();
    if (thread_.joinable()) thread_.join();
  }
  const Error& Err() const { return err_; }
  std::vector<Seen> Requests() {
    std::lock_guard lk(mu_);
    return seen_;
  }

  static std::string Big() {
    std::string s(300000, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }

 private:
  void Serve() {
    while (true) {
      auto c = l_->Accept(ctx_);
      if (!c.ok()) return;
      Handle(**c);
      (*c)->Close();
    }
  }

  static std::string Reply(const std::string& status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
           "Connection: close\r\n\r\n" + body;
  }

  void Handle(iface::netstack::Conn& c) {
    std::string in;
    std::vector<uint8_t> buf(4096);
    size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = c.Read(buf, 10s);
      if (!n.ok() || *n == 0 || in.size() > 65536) return;
      in.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    const std::string head = in.substr(0, headEnd);
    std::string body = in.substr(headEnd + 4);
    const std::string line = head.substr(0, head.find("\r\n"));
    auto field = [&](const std::string& name) {
      auto p = head.find("\r\n" + name + ": ");
      if (p == std::string::npos) return std::string();
      p += name.size() + 4;
      return head.substr(p, head.find("\r\n", p) - p);
    };
    const size_t want = field("Content-Length").empty() ? 0 : std::stoul(field("Content-Length"));
    while (body.size() < want) {
      auto n = c.Read(buf, 10s);
      if (!n.ok() || *n == 0) return;
      body.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    {
      std::lock_guard lk(mu_);
      seen_.push_back({line, field("Host"), c.RemoteAddr().Addr().String()});
    }
    const std::string method = line.substr(0, line.find(' '));
    const std::string path = line.substr(method.size() + 1, line.rfind(' ') - method.size() - 1);
    std::string out;
    if (path == "/hello") {
      out = Reply("200 OK", "hello from the overlay\n", "Content-Type: text/plain\r\n");
    } else if (path == "/chunked") {
      out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n1\r\n \r\n"
            "7\r\noverlay\r\n0\r\n\r\n";
    } else if (path == "/moved") {
      out = Reply("302 Found", "", "Location: /hello\r\n");
    } else if (path == "/see-other") {
      out = Reply("303 See Other", "", "Location: echo\r\n");
    } else if (path == "/loop") {
      out = Reply("302 Found", "", "Location: /loop\r\n");
    } else if (path == "/echo") {
      out = Reply("200 OK", method + " " + body);
    } else if (path == "/big") {
      out = Reply("200 OK", Big());
    } else if (path == "/slow") {
      // Answers nothing; waits for the client to give up.
      (void)c.Read(buf, 10s);
      return;
    } else {
      out = Reply("404 Not Found", "no such page");
    }
    (void)c.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
  }

  std::unique_ptr<iface::netstack::Listener> l_;
  Error err_;
  std::pair<Context, CancelFunc> ctxPair_ = WithCancel(Background());
  Context& ctx_ = ctxPair_.first;
  CancelFunc& cancel_ = ctxPair_.second;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// The HTTP client fetches from a peer's server in the overlay, by address
// and by the peer's mesh name, through the client's own stack.
TEST_F(ClientTest, HTTPClientFetchesFromAPeerInTheOverlay) {
  auto a = Started(OptsFor("a"));
  auto b = Started(OptsFor("b"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Eventually([&] { return BothConnected(*a, *b); }, 30s));
  const auto sa = a->Status().LocalPeerState;
  const auto sb = b->Status().LocalPeerState;
  const std::string ipA = sa.IP.substr(0, sa.IP.find('/'));
  const std::string ipB = sb.IP.substr(0, sb.IP.find('/'));
  const std::string fqdnB = PeerState(*a, sb.PubKey)->FQDN;
  ASSERT_FALSE(fqdnB.empty());

  // Names resolve as Dial resolves them: the mesh's first.
  {
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto ips = a->LookupHost(ctx, fqdnB);
    cancel();
    ASSERT_TRUE(ips.ok()) << ips.error().Message();
    EXPECT_EQ(ips->front().String(), ipB);
    EXPECT_EQ(a->LookupHost(Background(), ipA)->front().String(), ipA);
    auto idle = Client::New(Opts());
    ASSERT_TRUE(idle.ok());
    EXPECT_EQ((*idle)->LookupHost(Background(), fqdnB).error(), ErrClientNotStarted);
  }

  OverlayHTTPServer server(*b, 8080);
  ASSERT_FALSE(server.Err()) << server.Err().Message();
  auto hc = a->NewHTTPClient();

  struct Case {
    std::string method, host, path, body;
    int status;
    std::string want, finalPath;
  };
  const std::string byIP = ipB + ":8080", byName = fqdnB + ":8080";
  const std::vector<Case> cases = {
      {"GET", byIP, "/hello", "", 200, "hello from the overlay\n", "/hello"},
      {"GET", byName, "/hello", "", 200, "hello from the overlay\n", "/hello"},
      {"GET", byIP, "/chunked", "", 200, "hello overlay", "/chunked"},
      {"GET", byName, "/moved", "", 200, "hello from the overlay\n", "/hello"},
      {"POST", byIP, "/echo", "ping", 200, "POST ping", "/echo"},
      {"POST", byIP, "/see-other", "dropped", 200, "GET ", "/echo"},
      {"GET", byIP, "/missing", "", 404, "no such page", "/missing"},
      {"GET", byIP, "/big", "", 200, OverlayHTTPServer::Big(), "/big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.host + c.path);
    HTTPRequest req;
    req.Method = c.method;
    req.URL = "http://" + c.host + c.path;
    req.Body = c.body;
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto r = hc->Do(ctx, req);
    cancel();
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->StatusCode, c.status);
    EXPECT_EQ(r->Body.size(), c.want.size());
    EXPECT_TRUE(r->Body == c.want);
    EXPECT_EQ(r->URL, "http://" + c.host + c.finalPath);
  }
  auto seen = server.Requests();
  ASSERT_FALSE(seen.empty());
  for (const auto& s : seen) EXPECT_EQ(s.from, ipA) << s.requestLine << ": the request came through the tunnel";
  EXPECT_EQ(seen[1].requestLine, "GET /hello HTTP/1.1");
  EXPECT_EQ(seen[1].host, byName) << "the Host header names the peer";

  struct Failure {
    std::string url;
    std::string want;  // part of the message
  };
  const std::vector<Failure> failures = {
      {"http://" + byIP + "/loop", "stopped after 10 redirects"},
      {"https://" + byIP + "/hello", "unsupported protocol scheme \"https\""},
      {"http://" + ipB + ":8081/hello", "GET \"http://" + ipB + ":8081/hello\": "},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.url);
    auto [ctx, cancel] = WithTimeout(Background(), 20s);
    auto r = hc->Get(ctx, f.url);
    cancel();
    ASSERT_FALSE(r.ok()) << r->Status;
    EXPECT_NE(r.error().Message().find(f.want), std::string::npos) << r.error().Message();
  }
  hc->MaxBodyBytes = 1000;
  EXPECT_FALSE(hc->Get(Background(), "http://" + byIP + "/big").ok()) << "a body over the limit fails";
  hc->MaxBodyBytes = size_t{64} << 20;
  hc->Timeout = 500ms;
  auto slow = hc->Get(Background(), "http://" + byIP + "/slow");
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(Is(slow.error(), ErrDeadlineExceeded)) << slow.error().Message();

  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE(a->Stop(ctx));
  EXPECT_FALSE(b->Stop(ctx));
  cancel();
}

}  // namespace
}  // namespace sl::embed

namespace sl::embed {
namespace {

// Management announces each peer's SSH public key as its host key; a
// presented key is checked against it, in either of its written forms.
TEST_F(ClientTest, VerifySSHHostKeyChecksWhatManagementAnnounced) {
  auto a = Started(OptsFor("a"));
  auto b = Started(OptsFor("b"));
  ASSERT_TRUE(a && b);
  const auto sb = b->Status().LocalPeerState;
  const std::string ipB = sb.IP.substr(0, sb.IP.find('/'));
  auto keyA = profilemanager::SSHPublicKey(a->GetConfig()->SSHKey);
  auto keyB = profilemanager::SSHPublicKey(b->GetConfig()->SSHKey);
  ASSERT_TRUE(keyA.ok() && keyB.ok());
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  auto blobB = Base64Decode(keyB->substr(keyB->find(' ') + 1));
  ASSERT_TRUE(blobB.ok());

  ASSERT_TRUE(Eventually([&] { return !a->VerifySSHHostKey(ipB, bytes(*keyB)); }, 30s))
      << a->VerifySSHHostKey(ipB, bytes(*keyB)).Message();
  struct Case {
    std::string addr;
    std::vector<uint8_t> key;
    std::string want;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {ipB, bytes(*keyB + " b@mesh\n"), ""},
      {ipB + ":22", bytes(*blobB), ""},
      {"[::ffff:" + ipB + "]:22022", bytes(*keyB), ""},
      {ipB, bytes(*keyA), "SSH host key mismatch for peer " + ipB},
      {ipB, {}, "SSH host key mismatch for peer " + ipB},
      {"100.64.255.254", bytes(*keyB), "no peer with address 100.64.255.254: peer not found"},
      {"peer-b:22", bytes(*keyB), "invalid peer address \"peer-b:22\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    Error err = a->VerifySSHHostKey(c.addr, c.key);
    if (c.want.empty()) EXPECT_FALSE(err) << err.Message();
    else EXPECT_EQ(err.Message(), c.want);
  }
  EXPECT_TRUE(Is(a->VerifySSHHostKey("100.64.255.254", bytes(*keyB)), peer::ErrPeerNotFound));
  // And the other way round.
  const auto sa = a->Status().LocalPeerState;
  EXPECT_TRUE(Eventually([&] { return !b->VerifySSHHostKey(sa.IP.substr(0, sa.IP.find('/')), bytes(*keyA)); }, 30s));

  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE(a->Stop(ctx));
  EXPECT_FALSE(b->Stop(ctx));
  cancel();
}

// The capture sees the device's packets, narrowed by its filter, until it
// is stopped; one runs at a time.
TEST_F(ClientTest, CaptureRecordsTheDevicesPackets) {
  {
    auto idle = Client::New(Opts());
    ASSERT_TRUE(idle.ok());
    CaptureOptions co;
    co.TextWriter = [](std::string_view) { return Error(); };
    EXPECT_EQ((*idle)->StartCapture(co).error(), ErrClientNotStarted);
    EXPECT_EQ((*idle)->StopCapture(), ErrClientNotStarted);
  }
  auto a = Started(OptsFor("a"));
  auto b = Started(OptsFor("b"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(Eventually([&] { return BothConnected(*a, *b); }, 30s));
  const auto sa = a->Status().LocalPeerState, sb = b->Status().LocalPeerState;
  const std::string ipA = sa.IP.substr(0, sa.IP.find('/')), ipB = sb.IP.substr(0, sb.IP.find('/'));

  struct Out {
    std::mutex mu;
    std::vector<uint8_t> pcap;
    std::string text;
  };
  auto out = std::make_shared<Out>();
  CaptureOptions co;
  co.Writer = [out](std::span<const uint8_t> b) {
    std::lock_guard lk(out->mu);
    out->pcap.insert(out->pcap.end(), b.begin(), b.end());
    return Error();
  };
  co.TextWriter = [out](std::string_view s) {
    std::lock_guard lk(out->mu);
    out->text += s;
    return Error();
  };
  co.Filter = "tcp port 9400";
  auto s = a->StartCapture(co);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  auto second = a->StartCapture(co);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "start capture: a packet capture is already running");
  auto badFilter = co;
  badFilter.Filter = "port nine";
  EXPECT_EQ(a->StartCapture(badFilter).error().Message().rfind("start capture: invalid capture filter", 0), 0u);

  ExpectTCPEcho(*a, *b, ipB, "9400", 20000);
  ExpectTCPEcho(*a, *b, ipB, "9401", 5000);  // not in the filter
  ASSERT_FALSE(a->StopCapture());
  EXPECT_TRUE(s->Done().Done());
  EXPECT_FALSE(s->Err());
  EXPECT_EQ(a->StopCapture().Message(), "stop capture: no packet capture running");

  const auto st = s->Stats();
  std::lock_guard lk(out->mu);
  auto read = sltest::ReadPcap(out->pcap);
  ASSERT_TRUE(read.err.empty()) << read.err;
  ASSERT_EQ(read.packets.size(), st.Packets);
  uint64_t bytes = 0, payloadOut = 0, payloadIn = 0;
  for (const auto& p : read.packets) {
    ASSERT_GE(p.size(), 40u);
    bytes += p.size();
    auto src = IPAddr::FromBytes(std::span<const uint8_t>(p.data() + 12, 4)).String();
    auto dst = IPAddr::FromBytes(std::span<const uint8_t>(p.data() + 16, 4)).String();
    const size_t ihl = (p[0] & 0x0f) * 4;
    const uint16_t sport = uint16_t(p[ihl] << 8 | p[ihl + 1]), dport = uint16_t(p[ihl + 2] << 8 | p[ihl + 3]);
    const size_t payload = p.size() - ihl - (p[ihl + 12] >> 4) * 4;
    EXPECT_EQ(p[9], 6) << "TCP only";
    if (src == ipA) {
      EXPECT_EQ(dst, ipB);
      EXPECT_EQ(dport, 9400);
      payloadOut += payload;
    } else {
      EXPECT_EQ(src, ipB);
      EXPECT_EQ(dst, ipA);
      EXPECT_EQ(sport, 9400);
      payloadIn += payload;
    }
  }
  EXPECT_EQ(bytes, st.Bytes);
  EXPECT_EQ(st.Dropped, 0u);
  // The echo's bytes went out and came back (a retransmission may repeat
  // some).
  EXPECT_GE(payloadOut, 20000u);
  EXPECT_GE(payloadIn, 20000u);
  EXPECT_NE(out->text.find(" out IP " + ipA + "."), std::string::npos);
  EXPECT_NE(out->text.find(" > " + ipB + ".9400: TCP [S] length 0\n"), std::string::npos) << out->text.substr(0, 400);
  EXPECT_NE(out->text.find(" in IP " + ipB + ".9400 > " + ipA + "."), std::string::npos);
  EXPECT_EQ(out->text.find(".9401"), std::string::npos);

  // A new capture may start after the last one; stopping the client ends it.
  CaptureOptions again;
  again.TextWriter = [](std::string_view) { return Error(); };
  auto s2 = a->StartCapture(again);
  ASSERT_TRUE(s2.ok()) << s2.error().Message();
  auto [ctx, cancel] = WithTimeout(Background(), 20s);
  EXPECT_FALSE(a->Stop(ctx));
  EXPECT_FALSE(b->Stop(ctx));
  cancel();
  EXPECT_TRUE(s2->Done().Done()) << "the engine's end stops its capture";
}

}  // namespace
}  // namespace sl::embed
