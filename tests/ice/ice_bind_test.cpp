// The WireGuard bind that shares its port with ICE: two agents connect over
// two such binds while "WireGuard" datagrams pass beside them, STUN never
// reaching WireGuard and WireGuard never reaching ICE.
#include "ice/ice_bind.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "net/net.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "ice/agent.hpp"
#include "wireguard/device.hpp"
#include "wireguard/fake_tun.hpp"

namespace sl::ice {
namespace {

using namespace std::chrono_literals;

// Plays the WireGuard device: runs every receive function and keeps what
// WireGuard would get.
struct FakeDevice {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<uint8_t>, IPAddrPort>> got;
  std::vector<std::thread> threads;

  void Run(const wg::Bind::Opened& o) {
    for (const auto& f : o.receivers) {
      threads.emplace_back([this, f] {
        std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(2048));
        std::vector<wg::PacketBuf> bufs;
        for (auto& s : storage) bufs.emplace_back(s);
        std::vector<size_t> sizes(8);
        std::vector<wg::EndpointPtr> eps(8);
        while (true) {
          auto n = f(bufs, sizes, eps);
          if (!n) return;
          std::lock_guard lk(mu);
          for (size_t i = 0; i < *n; ++i)
            if (sizes[i] > 0)
              got.emplace_back(std::vector<uint8_t>(bufs[i].begin(), bufs[i].begin() + long(sizes[i])),
                               eps[i]->DstAddrPort());
          cv.notify_all();
        }
      });
    }
  }
  void Join() {
    for (auto& t : threads) t.join();
  }
  bool WaitFor(const std::vector<uint8_t>& d, IPAddrPort* from) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] {
      for (auto& [x, f] : got)
        if (x == d) {
          if (from) *from = f;
          return true;
        }
      return false;
    });
  }
  bool AnySTUN() {
    std::lock_guard lk(mu);
    for (auto& [x, f] : got)
      if (Classify(x) == DatagramKind::STUN) return true;
    return false;
  }
};

std::string Letters(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(char('a' + RandomUniform(26)));
  return s;
}

std::vector<uint8_t> Transport(size_t n, uint8_t fill) {
  std::vector<uint8_t> b(n, fill);
  b[0] = 4;
  b[1] = b[2] = b[3] = 0;
  return b;
}

TEST(ICEBind, AgentsConnectWhileWireGuardTrafficPassesBeside) {
  const std::vector<IPAddr> hosts = {IPAddr::V4(127, 0, 0, 1)};
  const std::vector<Prefix> overlay = {*Prefix::Parse("100.64.0.1/10")};
  ICEBind bindA(wg::NewStdBind(), overlay, hosts, 1280), bindB(wg::NewStdBind(), overlay, hosts, 1280);
  EXPECT_EQ(bindA.GetICEMux().error().Message(), "ICEBind has not been initialized yet");
  auto oa = bindA.Open(0);
  auto ob = bindB.Open(0);
  ASSERT_TRUE(oa.ok() && ob.ok());
  FakeDevice devA, devB;
  devA.Run(*oa);
  devB.Run(*ob);
  auto muxA = bindA.GetICEMux(), muxB = bindB.GetICEMux();
  ASSERT_TRUE(muxA.ok() && muxB.ok());

  struct Side {
    std::shared_ptr<Agent> agent;
    std::string ufrag = Letters(16), pwd = Letters(32);
    std::mutex mu;
    std::condition_variable cv;
    bool connected = false;
  } a, b;
  auto make = [](Side& s, std::shared_ptr<UdpMux> mux) {
    AgentConfig c;
    c.localUfrag = s.ufrag;
    c.localPwd = s.pwd;
    c.mux = std::move(mux);
    auto ag = Agent::New(c);
    ASSERT_TRUE(ag.ok());
    s.agent = *ag;
    s.agent->OnConnectionStateChange([&s](ConnectionState st) {
      std::lock_guard lk(s.mu);
      if (st == ConnectionState::Connected) s.connected = true;
      s.cv.notify_all();
    });
  };
  make(a, *muxA);
  make(b, *muxB);
  a.agent->OnCandidate([&](const std::optional<Candidate>& c) {
    if (c) {
      EXPECT_FALSE(b.agent->AddRemoteCandidate(*c));
    }
  });
  b.agent->OnCandidate([&](const std::optional<Candidate>& c) {
    if (c) {
      EXPECT_FALSE(a.agent->AddRemoteCandidate(*c));
    }
  });
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  ASSERT_FALSE(a.agent->StartChecks(true, b.ufrag, b.pwd));
  ASSERT_FALSE(b.agent->StartChecks(false, a.ufrag, a.pwd));
  for (Side* s : {&a, &b}) {
    std::unique_lock lk(s->mu);
    ASSERT_TRUE(s->cv.wait_for(lk, 10s, [&] { return s->connected; }));
  }
  auto sel = a.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->first.port, oa->port);
  EXPECT_EQ(sel->second.port, ob->port);

  // WireGuard on the same port, to the address ICE found.
  auto epB = bindA.ParseEndpoint(sel->second.AddrPort()->String());
  ASSERT_TRUE(epB.ok());
  auto wgMsg = Transport(64, 0xAB);
  std::span<const uint8_t> one[1] = {wgMsg};
  ASSERT_FALSE(bindA.Send(one, *epB));
  IPAddrPort from;
  ASSERT_TRUE(devB.WaitFor(wgMsg, &from));
  EXPECT_EQ(from.Port(), oa->port);
  // All the checks and keep-alives were hidden from WireGuard.
  EXPECT_FALSE(devA.AnySTUN());
  EXPECT_FALSE(devB.AnySTUN());

  a.agent->Close();
  b.agent->Close();
  ASSERT_FALSE(bindA.Close());
  ASSERT_FALSE(bindB.Close());
  EXPECT_FALSE(bindA.Close());
  devA.Join();
  devB.Join();
}

TEST(ICEBind, RelayedEndpointsAndClose) {
  ICEBind bind(wg::NewStdBind(), {}, {}, 1280);
  EXPECT_EQ(bind.MTU(), 1280);
  EXPECT_EQ(bind.BatchSize(), 128u);
  auto o = bind.Open(0);
  ASSERT_TRUE(o.ok());
  FakeDevice dev;
  dev.Run(*o);

  // Sends to a registered fake IP go to the relayed connection.
  std::vector<std::vector<uint8_t>> relayedOut;
  const IPAddr fake = IPAddr::V4(127, 2, 3, 4);
  bind.SetEndpoint(fake, [&](std::span<const uint8_t> d) {
    relayedOut.emplace_back(d.begin(), d.end());
    return Error();
  });
  auto ep = bind.ParseEndpoint("127.2.3.4:51820");
  ASSERT_TRUE(ep.ok());
  auto m1 = Transport(40, 1), m2 = Transport(50, 2);
  std::span<const uint8_t> two[2] = {m1, m2};
  ASSERT_FALSE(bind.Send(two, *ep));
  ASSERT_EQ(relayedOut.size(), 2u);
  EXPECT_EQ(relayedOut[1], m2);
  bind.RemoveEndpoint(fake);

  // Relayed datagrams reach WireGuard with the fake endpoint.
  auto in = Transport(48, 7);
  ASSERT_FALSE(bind.ReceiveFromEndpoint(Context(), *IPAddrPort::Parse("127.2.3.4:51820"), in));
  IPAddrPort from;
  ASSERT_TRUE(dev.WaitFor(in, &from));
  EXPECT_EQ(from.String(), "127.2.3.4:51820");

  // A relayed datagram is queued; a sender waits only while the queue is
  // full, and a cancelled context gives up a hand-over that finds no room.
  ICEBind idle(wg::NewStdBind(), {}, {}, 1280);
  ASSERT_TRUE(idle.Open(0).ok());  // its receive functions are never run
  for (size_t i = 0; i < ICEBind::kRelayedQueue; ++i)
    ASSERT_FALSE(idle.ReceiveFromEndpoint(Context(), *IPAddrPort::Parse("127.2.3.4:1"), in));  // fills the queue
  auto [ctx, cancel] = WithCancel(Context());
  std::thread canceller([c = cancel] { c(); });
  Error e = idle.ReceiveFromEndpoint(ctx, *IPAddrPort::Parse("127.2.3.4:1"), in);
  canceller.join();
  EXPECT_TRUE(Is(e, ErrCanceled)) << e.Message();
  // Close releases a sender blocked on the full queue.
  std::thread closer([&] { (void)idle.Close(); });
  Error e2 = idle.ReceiveFromEndpoint(Context(), *IPAddrPort::Parse("127.2.3.4:1"), in);
  closer.join();
  EXPECT_TRUE(e2);

  ASSERT_FALSE(bind.Close());
  dev.Join();
  EXPECT_TRUE(bind.ReceiveFromEndpoint(Context(), *IPAddrPort::Parse("127.2.3.4:1"), in));
}

// WireGuard's relayed receiver takes what the relayed connections queued in
// one call, in order, each with its source as endpoint.
TEST(ICEBind, RelayedDatagramsReachWireGuardInBatchesInOrder) {
  ICEBind bind(wg::NewStdBind(), {}, {}, 1280);
  auto o = bind.Open(0);
  ASSERT_TRUE(o.ok());
  const auto a = *IPAddrPort::Parse("127.1.0.5:51820"), b = *IPAddrPort::Parse("127.1.0.6:51820");
  for (uint8_t i = 0; i < 5; ++i) ASSERT_FALSE(bind.ReceiveFromEndpoint(Context(), i % 2 ? b : a, Transport(40 + i, i)));
  std::vector<std::vector<uint8_t>> storage(8, std::vector<uint8_t>(2048));
  std::vector<wg::PacketBuf> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(8);
  std::vector<wg::EndpointPtr> eps(8);
  auto n = o->receivers.back()(bufs, sizes, eps);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 5u) << "one call takes everything queued";
  for (uint8_t i = 0; i < 5; ++i) {
    EXPECT_EQ(std::vector<uint8_t>(storage[i].begin(), storage[i].begin() + long(sizes[i])), Transport(40 + i, i));
    EXPECT_EQ(eps[i]->DstAddrPort(), i % 2 ? b : a);
  }
  ASSERT_FALSE(bind.Close());
  EXPECT_FALSE(o->receivers.back()(bufs, sizes, eps).ok()) << "a closed bind ends the receiver";
}

// Legacy routing: the shared socket reports each new destination once to the
// write hooks (which keep it outside the tunnel) and its closing to the close
// hooks; relayed endpoints are not reported, and with advanced routing
// nothing is.
TEST(ICEBind, LegacyRoutingReportsEachDestinationOnce) {
  unsetenv("SL_USE_NETSTACK_MODE");
  unsetenv("SL_DISABLE_CUSTOM_ROUTING");
  std::mutex mu;
  std::vector<std::string> writes, closes;
  net::AddWriteHook([&](const std::string& id, const Prefix& p) -> Error {
    std::lock_guard lk(mu);
    writes.push_back(id + " " + p.String());
    return Error();
  });
  net::AddCloseHook([&](const std::string& id) -> Error {
    std::lock_guard lk(mu);
    closes.push_back(id);
    return Error();
  });
  auto send = [](ICEBind& b, const std::string& to) {
    auto ep = b.ParseEndpoint(to);
    ASSERT_TRUE(ep.ok());
    auto m = Transport(40, 1);
    std::span<const uint8_t> one[1] = {m};
    ASSERT_FALSE(b.Send(one, *ep));
  };

  net::SetAdvancedRouting(false);
  {
    ICEBind bind(wg::NewStdBind(), {}, {}, 1280);
    ASSERT_TRUE(bind.Open(0).ok());
    bind.SetEndpoint(IPAddr::V4(127, 2, 3, 4), [](std::span<const uint8_t>) { return Error(); });
    send(bind, "127.0.0.1:9");
    send(bind, "127.0.0.1:9");
    send(bind, "127.0.0.1:10");
    send(bind, "127.0.0.2:9");
    send(bind, "127.2.3.4:51820");
    auto mux = bind.GetICEMux();
    ASSERT_TRUE(mux.ok());
    ASSERT_FALSE(bind.Close());
    std::lock_guard lk(mu);
    ASSERT_EQ(writes.size(), 3u);
    const std::string id = writes[0].substr(0, writes[0].find(' '));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(writes[0], id + " 127.0.0.1/32");
    EXPECT_EQ(writes[1], id + " 127.0.0.1/32") << "another port is another destination";
    EXPECT_EQ(writes[2], id + " 127.0.0.2/32");
    EXPECT_EQ(closes, std::vector<std::string>{id});
    writes.clear();
    closes.clear();
  }
  net::SetAdvancedRouting(true);
  {
    ICEBind bind(wg::NewStdBind(), {}, {}, 1280);
    ASSERT_TRUE(bind.Open(0).ok());
    send(bind, "127.0.0.1:9");
    ASSERT_FALSE(bind.Close());
    std::lock_guard lk(mu);
    EXPECT_TRUE(writes.empty());
    EXPECT_TRUE(closes.empty());
  }
  net::SetAdvancedRouting(false);
  net::RemoveWriteHooks();
  net::RemoveCloseHooks();
}

TEST(ActivityRecorder, CountsTransportDataAtMostEveryFiveSeconds) {
  int64_t now = 1'000'000'000'000;
  ActivityRecorder r([&] { return now; });
  const auto addr = *IPAddrPort::Parse("198.18.0.5:51820");
  r.UpsertAddress("peerA", addr);
  const int64_t start = r.GetLastActivities().at("peerA");
  EXPECT_EQ(start, now);
  now += 6'000'000'000;
  r.Record(addr);
  EXPECT_EQ(r.GetLastActivities().at("peerA"), now);
  const int64_t recorded = now;
  now += 4'000'000'000;  // within 5 s: unchanged
  r.Record(addr);
  EXPECT_EQ(r.GetLastActivities().at("peerA"), recorded);
  // A new address moves the record and keeps its time.
  const auto addr2 = *IPAddrPort::Parse("198.18.0.6:51820");
  r.UpsertAddress("peerA", addr2);
  now += 10'000'000'000;
  r.Record(addr);  // the old address no longer maps
  EXPECT_EQ(r.GetLastActivities().at("peerA"), recorded);
  r.Record(addr2);
  EXPECT_EQ(r.GetLastActivities().at("peerA"), now);
  r.Remove("peerA");
  EXPECT_TRUE(r.GetLastActivities().empty());
}

std::vector<uint8_t> Initiation(uint8_t fill) {
  std::vector<uint8_t> b(RecentInitiations::kInitiationSize, fill);
  b[0] = 1;
  b[1] = b[2] = b[3] = 0;
  return b;
}

TEST(RecentInitiations, TellsAnInitiationByTypeAndSize) {
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
    bool want;
  };
  auto wrongSize = Initiation(1);
  wrongSize.push_back(0);
  auto response = Initiation(1);
  response[0] = 2;
  auto reserved = Initiation(1);
  reserved[2] = 1;
  for (const auto& c : {Case{"initiation", Initiation(1), true}, Case{"one byte longer", wrongSize, false},
                        Case{"response type", response, false}, Case{"reserved bytes set", reserved, false},
                        Case{"transport", Transport(148, 1), false}, Case{"empty", {}, false}}) {
    EXPECT_EQ(RecentInitiations::IsInitiation(c.d), c.want) << c.name;
  }
}

TEST(RecentInitiations, KeepsTheLatestPerSourceForFiveSecondsAndHandsItOutOnce) {
  int64_t now = 1'000'000'000'000;
  RecentInitiations r([&] { return now; });
  const auto a = *IPAddrPort::Parse("198.18.1.2:51820");
  const auto b = *IPAddrPort::Parse("198.18.2.2:51820");
  r.Keep(a, Initiation(1));
  r.Keep(a, Initiation(2));  // the sender's retry replaces its first
  r.Keep(b, Initiation(3));
  EXPECT_EQ(r.Size(), 2u);
  EXPECT_EQ(r.Take(a), Initiation(2));
  EXPECT_FALSE(r.Take(a)) << "handed out once";
  // An IPv4-mapped source is the same source.
  EXPECT_EQ(r.Take(*IPAddrPort::Parse("[::ffff:198.18.2.2]:51820")), Initiation(3));
  EXPECT_FALSE(r.Take(*IPAddrPort::Parse("198.18.2.2:51821"))) << "another port is another source";

  // After WireGuard's own retry interval the sender has sent it again.
  r.Keep(a, Initiation(4));
  now += RecentInitiations::kMaxAgeNanos;
  r.Keep(b, Initiation(5));
  now += 1;
  EXPECT_FALSE(r.Take(a));
  EXPECT_EQ(r.Take(b), Initiation(5));

  // Bounded: a flood of sources pushes out the oldest, never grows the table.
  for (size_t i = 0; i < RecentInitiations::kMaxSources + 10; ++i) {
    r.Keep(IPAddrPort(IPAddr::V4(198, 18, uint8_t(i >> 8), uint8_t(i)), 1000), Initiation(uint8_t(i)));
  }
  EXPECT_EQ(r.Size(), RecentInitiations::kMaxSources);
  EXPECT_FALSE(r.Take(IPAddrPort(IPAddr::V4(198, 18, 0, 0), 1000))) << "the oldest went first";
  const size_t last = RecentInitiations::kMaxSources + 9;
  EXPECT_EQ(r.Take(IPAddrPort(IPAddr::V4(198, 18, uint8_t(last >> 8), uint8_t(last)), 1000)),
            Initiation(uint8_t(last)));
}

std::string HexKey(const WgKey& k) {
  std::string s;
  for (uint8_t b : k.Bytes()) s += Sprintf("%02x", b);
  return s;
}

// Two WireGuard devices on shared sockets. Alpha knows beta and sends its
// first handshake before beta knows alpha, so beta's WireGuard ignores it; a
// lost handshake would be retried only after an hour here. Once beta knows
// alpha, the bind hands it the kept initiation and the first packet arrives.
TEST(ICEBind, AnInitiationThatCameBeforeWireGuardKnewThePeerIsAnsweredWhenHandedOverAgain) {
  struct Node {
    WgKey priv = WgKey::GeneratePrivate();
    sltest::FakeTun* tun = nullptr;
    ICEBind* bind = nullptr;
    std::unique_ptr<wg::Device> dev;
    Node() {
      auto t = std::make_unique<sltest::FakeTun>(1280);
      tun = t.get();
      auto b = std::make_unique<ICEBind>(wg::NewStdBind(), std::vector<Prefix>{*Prefix::Parse("100.64.0.0/10")},
                                         std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)}, 1280);
      bind = b.get();
      wg::DeviceOptions o;
      o.timers.tick = 10ms;
      o.timers.rekeyTimeout = std::chrono::hours(1);
      dev = std::make_unique<wg::Device>(std::move(t), std::move(b), o);
      EXPECT_FALSE(dev->IpcSet("private_key=" + HexKey(priv) + "\nlisten_port=0\n"));
      EXPECT_FALSE(dev->Up());
    }
    ~Node() { dev->Close(); }
    IPAddrPort Addr() const { return IPAddrPort(IPAddr::V4(127, 0, 0, 1), dev->ListenPort()); }
  };
  Node alpha, beta;
  ASSERT_FALSE(alpha.dev->IpcSet(Sprintf("public_key=%s\nendpoint=%s\nallowed_ip=100.64.0.2/32\n",
                                         HexKey(beta.priv.PublicKey()), beta.Addr().String())));
  const auto pkt = sltest::Ipv4Packet("100.64.0.1", "100.64.0.2", 100);
  alpha.tun->Inject(pkt);
  // Beta has seen it and kept it, WireGuard has ignored it.
  for (int i = 0; i < 500 && beta.bind->GetRecentInitiations().Size() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(beta.bind->GetRecentInitiations().Size(), 1u);
  EXPECT_FALSE(beta.tun->NextDelivered(200ms));

  // Beta's connection configures alpha as a responder does: no endpoint.
  ASSERT_FALSE(beta.dev->IpcSet(Sprintf("public_key=%s\nallowed_ip=100.64.0.1/32\n", HexKey(alpha.priv.PublicKey()))));
  EXPECT_FALSE(beta.tun->NextDelivered(300ms)) << "knowing the peer alone brings nothing: the handshake is gone";
  EXPECT_FALSE(beta.bind->RedeliverInitiation(Context(), *IPAddrPort::Parse("127.0.0.1:9")))
      << "nothing came from there";
  ASSERT_TRUE(beta.bind->RedeliverInitiation(Context(), alpha.Addr()));
  auto got = beta.tun->NextDelivered(10s);
  ASSERT_TRUE(got) << "the handshake completed without a retry and the first packet came through";
  EXPECT_EQ(*got, pkt);
  auto st = beta.dev->Stats();
  ASSERT_EQ(st.size(), 1u);
  EXPECT_EQ(st[0].endpoint, alpha.Addr().String()) << "beta learnt alpha's endpoint from it";
  EXPECT_FALSE(beta.bind->RedeliverInitiation(Context(), alpha.Addr())) << "handed over once";
}

}  // namespace
}  // namespace sl::ice
