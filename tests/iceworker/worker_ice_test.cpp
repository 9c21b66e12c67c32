// Two ICE workers, each on the shared port of a WireGuard bind on 127.0.0.1,
// with a signal path between them that carries candidates as text: they
// connect after the offer/answer exchange, the selected path carries data
// both ways and WireGuard's datagrams still reach the bind. Session
// handling, dropped and synthetic remote candidates, and relay-only
// gathering through coturn.
#include "client/internal/iceworker/worker_ice.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <thread>

#include "coturn.hpp"
#include "ice/ice_bind.hpp"

namespace sl::peer {
namespace {

using namespace std::chrono_literals;
namespace sice = ::sl::ice;

// Polls pred every 5ms until it returns true, giving false once the limit has passed. Pred is
// always evaluated at least once, so with a zero limit it still gets one try before the deadline
// check.
bool WaitUntil(const std::function<bool()>& pred, Duration limit = 10s) {
  const auto deadline = SteadyClock::now() + limit;
  while (!pred()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Plays the WireGuard device: runs the bind's receive functions and keeps
// what WireGuard would get.
struct FakeDevice {
  // Guards got; every reader thread takes it before appending.
  std::mutex mu;
  // Notified after each batch a receiver returns, so WaitFor re-checks the whole history.
  std::condition_variable cv;
  // Every non-empty datagram the bind handed to WireGuard, paired with the address it came from.
  std::vector<std::pair<std::vector<uint8_t>, IPAddrPort>> got;
  std::vector<std::thread> threads;

  // Starts one thread per receive function of the opened bind. Each thread reads batches of up to
  // 8 datagrams into reused 2048-byte buffers until the receiver yields no count. It then copies
  // just sizes[i] bytes of each filled slot, skipping zero-length slots.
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
          // No count from the receiver ends this thread; Peer relies on this after closing the
          // bind.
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
  // Peer calls this only after closing the bind, which is what lets each receive loop return;
  // joining earlier would block.
  void Join() {
    for (auto& t : threads) t.join();
    threads.clear();
  }
  // Searches the entire history, not only datagrams arriving after the call, for an exact byte
  // match. On a match it reports that datagram's source through from if given; it returns false
  // when the limit runs out. Tests therefore use a distinct payload per check.
  bool WaitFor(const std::vector<uint8_t>& d, IPAddrPort* from, Duration limit = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] {
      for (auto& [x, f] : got)
        if (x == d) {
          if (from) *from = f;
          return true;
        }
      return false;
    });
  }
  // True if any datagram ever handed to WireGuard was classified as STUN; the tests expect none to
  // leak past the multiplexer.
  bool AnySTUN() {
    std::lock_guard lk(mu);
    for (auto& [x, f] : got)
      if (sice::Classify(x) == sice::DatagramKind::STUN) return true;
    return false;
  }
};

// The two-byte payload the tests expect each worker to send once as its punch.
const std::vector<uint8_t> kPunch = {'s', 'l'};

// The signal service between the test's peers: candidates travel as text to
// the worker registered for the recipient's key, once the gate is open (as
// both offers have arrived by then).
class LoopSignal final : public signal::Client {
 public:
  // Everything but Send and Register is a stub that reports a healthy, connected service; Receive
  // is the one call it refuses.
  Error Close() override { return Error(); }
  std::string GetStatus() override { return signal::kStatusConnected; }
  bool IsHealthy() override { return true; }
  bool Ready() override { return true; }
  Error Receive(const Context&, signal::MessageHandler) override { return NewError("not supported"); }
  Error SendToStream(const signal::EncryptedMessage&) override { return Error(); }
  void SetOnReconnectedListener(std::function<void()>) override {}
  bool StreamConnected() override { return true; }
  bool WaitStreamConnected(const Context&) override { return true; }
  void SetConnStateListener(std::shared_ptr<signal::ConnStateNotifier>) override {}

  // Only candidate messages are accepted. Each is logged in sent_ and queued in held_, and once
  // Open has run it is delivered at once with everything still queued. Delivery happens after mu_
  // is released, so a worker that sends again from inside OnRemoteCandidate cannot deadlock on it.
  Error Send(const Context&, const signal::Message& msg) override {
    if (msg.body.type != signal::Body::CANDIDATE) return NewError("unexpected message");
    std::vector<std::pair<std::shared_ptr<WorkerICE>, std::string>> deliver;
    {
      std::lock_guard lk(mu_);
      sent_.push_back(msg);
      held_.push_back(msg);
      if (open_) deliver = takeLocked();
    }
    for (auto& [w, c] : deliver) w->OnRemoteCandidate(c);
    return Error();
  }

  // Keyed by the worker's own local key, since takeLocked routes a message by its remoteKey.
  // Stored weakly, so the signal never keeps a worker alive.
  void Register(const std::string& key, const std::shared_ptr<WorkerICE>& w) {
    std::lock_guard lk(mu_);
    workers_[key] = w;
  }
  // Flushes everything queued before the gate opened; from here on Send delivers immediately.
  void Open() {
    std::vector<std::pair<std::shared_ptr<WorkerICE>, std::string>> deliver;
    {
      std::lock_guard lk(mu_);
      open_ = true;
      deliver = takeLocked();
    }
    for (auto& [w, c] : deliver) w->OnRemoteCandidate(c);
  }
  // Returns a copy of every message ever sent, delivered or not, so tests can inspect it without
  // holding mu_.
  std::vector<signal::Message> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  // Caller holds mu_. Each queued message goes to the worker registered under its remoteKey;
  // operator[] yields an empty weak_ptr for an unknown key, so such messages are dropped. The
  // queue is cleared either way: undeliverable candidates are lost, never retried.
  std::vector<std::pair<std::shared_ptr<WorkerICE>, std::string>> takeLocked() {
    std::vector<std::pair<std::shared_ptr<WorkerICE>, std::string>> out;
    for (auto& m : held_)
      if (auto w = workers_[m.remoteKey].lock()) out.emplace_back(w, m.body.payload);
    held_.clear();
    return out;
  }
  std::mutex mu_;
  bool open_ = false;
  // held_ is the delivery queue, emptied by takeLocked; sent_ is the permanent log.
  std::vector<signal::Message> held_, sent_;
  std::map<std::string, std::weak_ptr<WorkerICE>> workers_;
};

// What a worker told its connection.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<ConnPriority, ICEConnInfo>> ready;
  std::vector<bool> disconnected;

  // The callbacks capture this, so Events must outlive the worker; Peer declares events before
  // worker and resets the worker explicitly in its destructor.
  ICEWorkerCallbacks Callbacks() {
    ICEWorkerCallbacks c;
    c.OnConnectionReady = [this](ConnPriority p, const ICEConnInfo& i) {
      std::lock_guard lk(mu);
      ready.emplace_back(p, i);
      cv.notify_all();
    };
    // The recorded flag is what the tests read as "the session changed": false when the worker
    // closes, true when a new remote session replaces the agent.
    c.OnStateDisconnected = [this](bool changed) {
      std::lock_guard lk(mu);
      disconnected.push_back(changed);
      cv.notify_all();
    };
    return c;
  }
  // Counts are cumulative over the worker's life, so n = 2 waits for the second connection after a
  // session restart.
  bool WaitReady(size_t n = 1, Duration limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return ready.size() >= n; });
  }
  // Returns false if fewer than n disconnect reports arrive within the limit.
  bool WaitDisconnected(size_t n = 1, Duration limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return disconnected.size() >= n; });
  }
};

// One peer: a WireGuard bind on 127.0.0.1 hosting the ICE multiplexer, the
// fake device reading it, and one worker towards the other peer.
struct Peer {
  // 203.0.113.0/24 sits beside the overlay so the multiplexer refuses to
  // send there: the synthetic candidates in these tests must stay unused.
  std::unique_ptr<sice::ICEBind> bind = std::make_unique<sice::ICEBind>(
      wg::NewStdBind(), std::vector<Prefix>{*Prefix::Parse("100.64.0.0/10"), *Prefix::Parse("203.0.113.0/24")},
      std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)}, 1280);
  FakeDevice dev;
  // The bind's real UDP port, also WireGuard's; it stays 0 if opening failed.
  uint16_t port = 0;
  WgKey priv = WgKey::GeneratePrivate();
  std::string key = priv.PublicKey().String();
  // Shared ICE settings; the constructor points both multiplexer slots at the bind's ICE mux, so
  // host and server-reflexive gathering use WireGuard's own port.
  std::shared_ptr<ice::Config> cfg = std::make_shared<ice::Config>();
  std::shared_ptr<Status> status = std::make_shared<Status>();
  Events events;
  std::shared_ptr<WorkerICE> worker;
  // Empty unless a test assigns it before MakeWorker, which copies it into the worker's
  // parameters.
  std::shared_ptr<PortForwardManager> portForward;

  // Open(0) lets the system pick a free port. The fake device must start after Open, since its
  // receive functions come from the result. On failure the constructor stops early, leaving port 0
  // and no multiplexer.
  Peer() {
    auto o = bind->Open(0);
    EXPECT_TRUE(o.ok());
    if (!o.ok()) return;
    port = o->port;
    dev.Run(*o);
    auto mux = bind->GetICEMux();
    EXPECT_TRUE(mux.ok());
    cfg->UDPMux = *mux;
    cfg->UDPMuxSrflx = *mux;
  }
  // The worker is closed and its tasks drained before the bind closes. The device threads are
  // joined last, after the bind close that ends their reads.
  ~Peer() {
    if (worker) {
      worker->Close();
      worker->WaitTasks();
      worker.reset();
    }
    (void)bind->Close();
    dev.Join();
  }

  // Builds this peer's worker towards remoteKey. Without a signal there is no signaler, so local
  // candidates go nowhere. ASSERT failures return early from this void function, leaving worker
  // empty. Registration uses the local key so candidates addressed to this peer reach this worker.
  void MakeWorker(const std::string& remoteKey, std::shared_ptr<LoopSignal> signal, WorkerICE::Options opts = {}) {
    ICEWorkerParams p;
    p.log = log::WithField("peer", remoteKey);
    p.conn = events.Callbacks();
    if (signal) p.signaler = std::make_shared<Signaler>(signal, priv);
    p.statusRecorder = status;
    p.config.Key = remoteKey;
    p.config.LocalKey = key;
    p.config.LocalWgPort = port;
    p.portForwardManager = portForward;
    // The status entry for the remote is what lets the worker record the selected pair's latency,
    // read back in the first test; AddPeer must report no error.
    EXPECT_FALSE(status->AddPeer(remoteKey, "", "100.64.0.2", ""));
    auto factory = NewICEWorkerFactory(cfg, std::move(opts));
    auto w = factory(p);
    ASSERT_TRUE(w.ok()) << w.error().Message();
    worker = std::dynamic_pointer_cast<WorkerICE>(*w);
    ASSERT_TRUE(worker);
    if (signal) signal->Register(key, worker);
  }

  // What this peer would put in its offer or answer: its worker's ICE credentials, its WireGuard
  // port and its local session id. It needs the worker to exist.
  OfferAnswer Offer() {
    OfferAnswer o;
    o.IceCredentials = worker->GetLocalUserCredentials();
    o.WgListenPort = port;
    o.SessionID = worker->SessionID();
    return o;
  }
};

// n bytes of fill whose first four bytes are 4, 0, 0, 0, WireGuard's transport-data type followed
// by three reserved zeros. Classification therefore sees WireGuard rather than STUN. Transport(96,
// 0x11) gives 04 00 00 00 followed by 92 bytes of 0x11; n must be at least 4.
std::vector<uint8_t> Transport(size_t n, uint8_t fill) {
  std::vector<uint8_t> b(n, fill);
  b[0] = 4;
  b[1] = b[2] = b[3] = 0;
  return b;
}

// On the shared port every datagram that is not STUN belongs to WireGuard:
// what one side writes into its connection reaches the other side's
// WireGuard device, from the address ICE selected.
void ExpectWrite(DatagramConn& conn, FakeDevice& dev, const std::string& wantFrom, uint8_t fill) {
  // Each caller passes its own fill, so the history-wide WaitFor cannot match an earlier write.
  auto msg = Transport(96, fill);
  auto n = conn.Write(msg);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(*n, msg.size());
  IPAddrPort from;
  ASSERT_TRUE(dev.WaitFor(msg, &from));
  EXPECT_EQ(from.String(), wantFrom);
}

// Both peers with workers towards each other, offers exchanged, candidates
// released.
struct Connected {
  // Declared before the peers so it is destroyed after both of them.
  std::shared_ptr<LoopSignal> signal = std::make_shared<LoopSignal>();
  Peer a, b;
  // Both workers are created and registered before any offer. Each offer then gives its worker the
  // other peer's credentials and session, and Open releases the candidates gathered meanwhile to
  // both sides.
  void Start() {
    a.MakeWorker(b.key, signal);
    b.MakeWorker(a.key, signal);
    a.worker->OnNewOffer(b.Offer());
    b.worker->OnNewOffer(a.Offer());
    signal->Open();
  }
};

TEST(WorkerICE, ConnectsOverSharedSocketsAndCarriesData) {
  Connected t;
  t.Start();
  ASSERT_TRUE(t.a.events.WaitReady());
  ASSERT_TRUE(t.b.events.WaitReady());
  auto [prioA, infoA] = t.a.events.ready[0];
  auto [prioB, infoB] = t.b.events.ready[0];
  // Both ends chose a direct pair, so each reports the direct priority.
  EXPECT_EQ(prioA, ConnPriority::ICEP2P);
  EXPECT_EQ(prioB, ConnPriority::ICEP2P);
  const std::string epA = "127.0.0.1:" + std::to_string(t.a.port), epB = "127.0.0.1:" + std::to_string(t.b.port);
  for (auto* i : {&infoA, &infoB}) {
    EXPECT_EQ(i->LocalIceCandidateType, "host");
    EXPECT_EQ(i->RemoteIceCandidateType, "host");
    EXPECT_FALSE(i->Relayed);
    EXPECT_FALSE(i->RelayedOnLocal);
    ASSERT_TRUE(i->RemoteConn);
  }
  EXPECT_EQ(infoA.LocalIceCandidateEndpoint, epA);
  EXPECT_EQ(infoA.RemoteIceCandidateEndpoint, epB);
  EXPECT_EQ(infoB.LocalIceCandidateEndpoint, epB);
  EXPECT_EQ(infoB.RemoteIceCandidateEndpoint, epA);
  EXPECT_EQ(infoA.RemoteConn->LocalAddr(), epA);
  EXPECT_EQ(infoA.RemoteConn->RemoteAddr(), epB);
  // A connected worker no longer counts as in progress.
  EXPECT_FALSE(t.a.worker->InProgress());
  EXPECT_FALSE(t.b.worker->InProgress());

  // Candidates went out as text for the other key.
  auto sent = t.signal->Sent();
  // Every logged message must be a parseable candidate that runs between the two peers' keys in
  // one direction or the other.
  ASSERT_FALSE(sent.empty());
  for (const auto& m : sent) {
    EXPECT_TRUE(sice::UnmarshalCandidate(m.body.payload).ok()) << m.body.payload;
    EXPECT_TRUE((m.key == t.a.key && m.remoteKey == t.b.key) || (m.key == t.b.key && m.remoteKey == t.a.key));
  }

  // One write each way, with different fills.
  ExpectWrite(*infoA.RemoteConn, t.b.dev, epA, 0x11);
  ExpectWrite(*infoB.RemoteConn, t.a.dev, epB, 0x22);

  // WireGuard on the same port reaches the other device; STUN never does.
  auto epParsed = t.a.bind->ParseEndpoint(epB);
  ASSERT_TRUE(epParsed.ok());
  auto wgMsg = Transport(64, 0xAB);
  std::span<const uint8_t> one[1] = {wgMsg};
  // Send returns an error value, so false means it went out.
  ASSERT_FALSE(t.a.bind->Send(one, *epParsed));
  IPAddrPort from;
  ASSERT_TRUE(t.b.dev.WaitFor(wgMsg, &from));
  EXPECT_EQ(from.Port(), t.a.port);

  // One punch datagram each, from the shared port to the peer's WireGuard
  // port; it reaches WireGuard (which ignores it).
  ASSERT_TRUE(t.b.dev.WaitFor(kPunch, &from));
  EXPECT_EQ(from.String(), epA);
  ASSERT_TRUE(t.a.dev.WaitFor(kPunch, &from));
  EXPECT_EQ(from.String(), epB);
  // Exactly one punch per worker for one connection.
  EXPECT_EQ(t.a.worker->PunchesSent(), 1u);
  EXPECT_EQ(t.b.worker->PunchesSent(), 1u);
  EXPECT_FALSE(t.a.dev.AnySTUN());
  EXPECT_FALSE(t.b.dev.AnySTUN());

  // The selected pair's round trip reached the recorder.
  auto st = t.a.status->GetPeer(t.b.key);
  ASSERT_TRUE(st.ok());
  EXPECT_GT(st->Latency, Duration(0));

  // Closing reports the lost connection once, without a session change, and
  // ends a blocked read.
  std::thread reader([&] {
    std::vector<uint8_t> buf(100);
    EXPECT_FALSE(infoB.RemoteConn->Read(buf).ok());
  });
  const auto sidBefore = t.b.worker->SessionID();
  t.b.worker->Close();
  reader.join();
  ASSERT_TRUE(t.b.events.WaitDisconnected());
  t.b.worker->WaitTasks();
  {
    std::lock_guard lk(t.b.events.mu);
    // One report, flagged false: closing is not a session change.
    EXPECT_EQ(t.b.events.disconnected, std::vector<bool>{false});
  }
  EXPECT_EQ(t.b.worker->SessionID(), sidBefore);  // the local id stays
  // After Close the worker holds no agent, and its old connection refuses writes.
  EXPECT_FALSE(t.b.worker->CurrentAgent());
  EXPECT_FALSE(infoB.RemoteConn->Write(std::vector<uint8_t>{1}).ok());
  t.b.worker->Close();  // idempotent
}

TEST(WorkerICE, NewRemoteSessionReplacesTheAgentAndReportsTheChange) {
  Connected t;
  t.Start();
  ASSERT_TRUE(t.a.events.WaitReady());
  ASSERT_TRUE(t.b.events.WaitReady());
  // Kept so later checks can tell whether the agent object was replaced or merely kept.
  auto first = t.a.worker->CurrentAgent();
  ASSERT_TRUE(first);
  const auto sidA = t.a.worker->SessionID();

  // The same remote session again, and an offer without any: nothing moves.
  auto again = t.b.Offer();
  // Repeating b's current session id, or sending none, must leave a's agent, its state and a's
  // local id as they were.
  t.a.worker->OnNewOffer(again);
  auto noID = again;
  noID.SessionID.reset();
  t.a.worker->OnNewOffer(noID);
  EXPECT_EQ(t.a.worker->CurrentAgent(), first);
  EXPECT_EQ(first->State(), sice::ConnectionState::Connected);
  EXPECT_EQ(t.a.worker->SessionID(), sidA);

  // The remote restarted its session: a new agent, a new local session id,
  // and the connection hears that the session changed.
  auto fresh = again;
  // A session id a has not seen yet, so it counts as a restart by the remote.
  fresh.SessionID = "0a0b0c0d0e";
  t.a.worker->OnNewOffer(fresh);
  ASSERT_TRUE(t.a.events.WaitDisconnected());
  {
    std::lock_guard lk(t.a.events.mu);
    // A single report, flagged true, since the change came from a new remote session.
    EXPECT_EQ(t.a.events.disconnected, std::vector<bool>{true});
  }
  auto second = t.a.worker->CurrentAgent();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  // The replaced agent is closed, a picks a new local id, and the new agent is still connecting.
  EXPECT_EQ(first->State(), sice::ConnectionState::Closed);
  EXPECT_NE(t.a.worker->SessionID(), sidA);
  EXPECT_TRUE(t.a.worker->InProgress());

  // The remote side follows with the new local session: both connect again.
  t.b.worker->OnNewOffer(t.a.Offer());
  ASSERT_TRUE(t.a.events.WaitReady(2));
  ASSERT_TRUE(t.b.events.WaitReady(2));
  const auto& ia = t.a.events.ready[1].second;
  const auto& ib = t.b.events.ready[1].second;
  EXPECT_EQ(t.a.events.ready[1].first, ConnPriority::ICEP2P);
  // The new pair's endpoints are read from the events rather than assumed.
  ExpectWrite(*ia.RemoteConn, t.b.dev, ia.LocalIceCandidateEndpoint, 0x33);
  ExpectWrite(*ib.RemoteConn, t.a.dev, ib.LocalIceCandidateEndpoint, 0x44);
}

// A dial that never completes: the agent stays connecting, checks never
// start.
WorkerICE::Options Parked() {
  WorkerICE::Options o;
  // The dial waits on its context, so only cancellation ends it, by Close or by replacement of the
  // agent, and it returns the context's error. The agent therefore never leaves connecting.
  o.dialFunc = [](const Context& ctx, sice::Agent&, bool, const std::string&, const std::string&) {
    ctx.Wait();
    return ctx.Err();
  };
  return o;
}

// An offer from a remote that never answers: fixed credentials and port, with only the session id
// varying.
OfferAnswer SomeOffer(std::optional<ICESessionID> sid) {
  OfferAnswer o;
  o.IceCredentials = {"remoteufragremot", "remotepasswordremotepasswordremo"};
  o.WgListenPort = 51820;
  o.SessionID = std::move(sid);
  return o;
}

TEST(WorkerICE, OffersWhileAnAgentIsConnecting) {
  Peer p;
  p.MakeWorker(WgKey::GeneratePrivate().PublicKey().String(), nullptr, Parked());
  EXPECT_FALSE(p.worker->InProgress());
  EXPECT_FALSE(p.worker->CurrentAgent());
  const auto sid0 = p.worker->SessionID();
  // A worker has a 10-character local session id from creation, before any offer.
  ASSERT_EQ(sid0.size(), 10u);

  // The first offer creates an agent without changing the local id.
  p.worker->OnNewOffer(SomeOffer("0011223344"));
  auto first = p.worker->CurrentAgent();
  ASSERT_TRUE(first);
  EXPECT_TRUE(p.worker->InProgress());
  EXPECT_EQ(p.worker->SessionID(), sid0);

  // Cases run in order on one worker. Each is judged against the agent and local id left by the
  // previous case, so "the replacement's id again" compares against the id set two cases earlier.
  struct Case {
    const char* name;
    std::optional<ICESessionID> sid;
    bool replaces;
  } cases[] = {
      {"same session id", "0011223344", false},
      {"no session id", std::nullopt, false},
      {"new session id", "5566778899", true},
      {"no session id after the replacement", std::nullopt, false},
      {"the replacement's id again", "5566778899", false},
  };
  auto current = first;
  auto sid = sid0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    p.worker->OnNewOffer(SomeOffer(tc.sid));
    auto now = p.worker->CurrentAgent();
    ASSERT_TRUE(now);
    EXPECT_TRUE(p.worker->InProgress());
    if (tc.replaces) {
      EXPECT_NE(now, current);
      EXPECT_EQ(current->State(), sice::ConnectionState::Closed);
      EXPECT_NE(p.worker->SessionID(), sid);
    } else {
      EXPECT_EQ(now, current);
      EXPECT_NE(now->State(), sice::ConnectionState::Closed);
      EXPECT_EQ(p.worker->SessionID(), sid);
    }
    current = now;
    sid = p.worker->SessionID();
  }
  // Never connected: nothing to report, closing included.
  p.worker->Close();
  EXPECT_FALSE(p.worker->InProgress());
  EXPECT_EQ(current->State(), sice::ConnectionState::Closed);
  p.worker->WaitTasks();
  std::lock_guard lk(p.events.mu);
  EXPECT_TRUE(p.events.disconnected.empty());
  EXPECT_TRUE(p.events.ready.empty());
}

TEST(WorkerICE, RemoteCandidateBeforeAnyOfferIsDropped) {
  Peer p;
  p.MakeWorker(WgKey::GeneratePrivate().PublicKey().String(), nullptr, Parked());
  // No agent exists yet, so the candidate is discarded, and it does not create an agent.
  p.worker->OnRemoteCandidate("candidate:1 1 udp 2130706431 127.0.0.1 5000 typ host");
  EXPECT_FALSE(p.worker->CurrentAgent());
  p.worker->OnNewOffer(SomeOffer("0011223344"));
  auto agent = p.worker->CurrentAgent();
  ASSERT_TRUE(agent);
  // The agent made by the later offer starts with no remote candidates.
  EXPECT_TRUE(agent->GetRemoteCandidates().empty());  // not kept for later
  p.worker->OnRemoteCandidate("candidate:1 1 udp 2130706431 127.0.0.1 5001 typ host");
  // Unparseable text is ignored, leaving only the 5001 candidate.
  p.worker->OnRemoteCandidate("not a candidate");
  ASSERT_EQ(agent->GetRemoteCandidates().size(), 1u);
  EXPECT_EQ(agent->GetRemoteCandidates()[0].port, 5001);
}

// While held (around an answer), the local candidates of a new agent wait;
// the release sends them.
TEST(WorkerICE, HeldLocalCandidatesGoOutOnRelease) {
  auto signal = std::make_shared<LoopSignal>();
  Peer p;
  p.MakeWorker(WgKey::GeneratePrivate().PublicKey().String(), signal, Parked());
  auto candidatesSent = [&] {
    size_t n = 0;
    for (const auto& m : signal->Sent()) n += m.body.type == signal::Body::CANDIDATE;
    return n;
  };
  // Holds nest: each hold needs its own release before candidates flow.
  p.worker->HoldLocalCandidates();
  p.worker->HoldLocalCandidates();  // nested
  p.worker->OnNewOffer(SomeOffer("0011223344"));
  auto agent = p.worker->CurrentAgent();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(WaitUntil([&] { return !agent->GetLocalCandidates().empty(); }));
  // Gives an unheld send time to reach the signal, so a count of zero shows the hold worked.
  std::this_thread::sleep_for(200ms);  // time enough for a send that does not wait
  EXPECT_EQ(candidatesSent(), 0u);
  p.worker->ReleaseLocalCandidates();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(candidatesSent(), 0u) << "still held once";
  p.worker->ReleaseLocalCandidates();
  // On the last release every gathered local candidate goes out once, so the sent count equals the
  // agent's local candidate count.
  ASSERT_TRUE(WaitUntil([&] { return candidatesSent() == agent->GetLocalCandidates().size(); }));
  p.worker->ReleaseLocalCandidates();  // one too many: nothing happens
}

TEST(WorkerICE, ExtraServerReflexiveCandidateOnTheRelatedPort) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<uint16_t> wantPorts;
  } cases[] = {
      {"srflx with cid on another port",
       "candidate:2 1 udp 1694498815 203.0.113.5 40000 typ srflx raddr 198.18.0.2 rport 51820 cid c1",
       {40000, 51820}},
      {"same port", "candidate:2 1 udp 1694498815 203.0.113.5 51820 typ srflx raddr 198.18.0.2 rport 51820 cid c1",
       {51820}},
      {"no cid", "candidate:2 1 udp 1694498815 203.0.113.5 40000 typ srflx raddr 198.18.0.2 rport 51820", {40000}},
      {"host with cid", "candidate:1 1 udp 2130706431 203.0.113.5 40000 typ host cid c1", {40000}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Peer p;
    p.MakeWorker(WgKey::GeneratePrivate().PublicKey().String(), nullptr, Parked());
    p.worker->OnNewOffer(SomeOffer("0011223344"));
    auto agent = p.worker->CurrentAgent();
    ASSERT_TRUE(agent);
    p.worker->OnRemoteCandidate(tc.text);
    auto remotes = agent->GetRemoteCandidates();
    ASSERT_EQ(remotes.size(), tc.wantPorts.size());
    for (size_t i = 0; i < remotes.size(); ++i) {
      EXPECT_EQ(remotes[i].address, "203.0.113.5");
      EXPECT_EQ(remotes[i].port, tc.wantPorts[i]);
    }
    // The copy keeps the original's type, related address and port, component and cid.
    if (remotes.size() == 2) {
      const auto& extra = remotes[1];
      EXPECT_EQ(extra.type, sice::CandidateType::ServerReflexive);
      EXPECT_EQ(extra.relatedAddress, "198.18.0.2");
      EXPECT_EQ(extra.relatedPort, 51820);
      EXPECT_EQ(extra.component, remotes[0].component);
      ASSERT_TRUE(extra.GetExtension("cid"));
      EXPECT_EQ(extra.GetExtension("cid")->value, "c1");
    }
    // Parked: no checks ran, so no pair was ever tried.
    for (const auto& s : agent->GetCandidatePairsStats()) EXPECT_EQ(s.requestsSent, 0u);
  }
}

TEST(WorkerICE, PunchSkipsAPortOutOfRange) {
  Connected t;
  // The workers are created by hand here so b's offer can be altered before a sees it.
  t.a.MakeWorker(t.b.key, t.signal);
  t.b.MakeWorker(t.a.key, t.signal);
  auto offerB = t.b.Offer();
  offerB.WgListenPort = 65536 + t.b.port;  // would wrap onto b's own port
  t.a.worker->OnNewOffer(offerB);
  t.b.worker->OnNewOffer(t.a.Offer());
  t.signal->Open();
  ASSERT_TRUE(t.a.events.WaitReady());
  ASSERT_TRUE(t.b.events.WaitReady());
  // b punches a as usual; a sends nothing.
  ASSERT_TRUE(t.a.dev.WaitFor(kPunch, nullptr));
  // The negative check waits 1.5s for a punch that must never arrive at b.
  EXPECT_FALSE(t.b.dev.WaitFor(kPunch, nullptr, 1500ms));
  EXPECT_EQ(t.a.worker->PunchesSent(), 0u);
}

TEST(WorkerICE, FactoryUsesTheConnectionsSettingsFirst) {
  ICEWorkerParams p;
  p.config.Key = WgKey::GeneratePrivate().PublicKey().String();
  p.config.LocalKey = WgKey::GeneratePrivate().PublicKey().String();
  // Without any settings there is no worker.
  auto none = NewICEWorkerFactory(nullptr)(p);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no ICE configuration");

  // Settings without a multiplexer: the worker exists, its offers make no
  // agent.
  auto bare = std::make_shared<ice::Config>();
  // Settings without a multiplexer give a worker, but its offers create no agent, so it never goes
  // in progress.
  auto w = NewICEWorkerFactory(bare, Parked())(p);
  ASSERT_TRUE(w.ok());
  (*w)->OnNewOffer(SomeOffer("0011223344"));
  EXPECT_FALSE((*w)->InProgress());

  // The connection's own settings win over the bound ones.
  Peer peer;
  // The connection's own config carries the peer's multiplexer and takes precedence over the
  // factory's empty one, so this worker does start an agent.
  p.config.ICEConfig = peer.cfg;
  auto w2 = NewICEWorkerFactory(bare, Parked())(p);
  ASSERT_TRUE(w2.ok());
  (*w2)->OnNewOffer(SomeOffer("0011223344"));
  EXPECT_TRUE((*w2)->InProgress());
  auto creds = (*w2)->GetLocalUserCredentials();
  EXPECT_EQ(creds.UFrag.size(), lenUFrag);
  EXPECT_EQ(creds.Pwd.size(), lenPwd);
  // Each worker draws its own credentials of the fixed lengths.
  EXPECT_NE(creds.UFrag, (*w)->GetLocalUserCredentials().UFrag);
  (*w2)->Close();
  std::dynamic_pointer_cast<WorkerICE>(*w2)->WaitTasks();
}

TEST(WorkerICE, RelayOnlyGatheringThroughCoturn) {
  sltest::Coturn turn;
  ASSERT_EQ(turn.error(), "");
  auto uri = sice::ParseURI("turn:" + turn.addr().String() + "?transport=udp");
  ASSERT_TRUE(uri.ok());
  uri->username = turn.options().user;
  uri->password = turn.options().password;

  Connected t;
  // Only a knows the TURN server; b gathers host candidates alone.
  t.a.cfg->StunTurn.Store({*uri});
  {
    // The variable is set only around a's MakeWorker, so it must be read when the worker is
    // created; b is built after it is unset. The assertion keeps the test from overwriting a value
    // set outside it.
    const char* old = ::getenv(ice::kEnvForceRelayConn);
    ASSERT_EQ(old, nullptr);
    ::setenv(ice::kEnvForceRelayConn, "TRUE", 1);
    t.a.MakeWorker(t.b.key, t.signal);
    ::unsetenv(ice::kEnvForceRelayConn);
  }
  t.b.MakeWorker(t.a.key, t.signal);
  t.a.worker->OnNewOffer(t.b.Offer());
  t.b.worker->OnNewOffer(t.a.Offer());
  t.signal->Open();
  ASSERT_TRUE(t.a.events.WaitReady()) << turn.Log();
  ASSERT_TRUE(t.b.events.WaitReady());

  // a only offered its relayed address.
  for (const auto& m : t.signal->Sent()) {
    if (m.key != t.a.key) continue;
    auto c = sice::UnmarshalCandidate(m.body.payload);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c->type, sice::CandidateType::Relay) << m.body.payload;
  }
  auto [prioA, infoA] = t.a.events.ready[0];
  auto [prioB, infoB] = t.b.events.ready[0];
  // Both ends report the TURN priority because the pair uses a's relay; only a's side is relayed
  // locally.
  EXPECT_EQ(prioA, ConnPriority::ICETurn);
  EXPECT_EQ(prioB, ConnPriority::ICETurn);
  EXPECT_EQ(infoA.LocalIceCandidateType, "relay");
  EXPECT_TRUE(infoA.Relayed);
  EXPECT_TRUE(infoA.RelayedOnLocal);
  EXPECT_EQ(infoB.RemoteIceCandidateType, "relay");
  EXPECT_EQ(infoB.LocalIceCandidateType, "host");
  EXPECT_TRUE(infoB.Relayed);
  EXPECT_FALSE(infoB.RelayedOnLocal);
  // b's remote is exactly a's relayed address, which is not a's shared port.
  EXPECT_EQ(infoB.RemoteIceCandidateEndpoint, infoA.LocalIceCandidateEndpoint);
  EXPECT_NE(infoA.LocalIceCandidateEndpoint, "127.0.0.1:" + std::to_string(t.a.port));
  // a's side reads what arrives through its relay; b's side writes from
  // its shared port and reaches a's connection, not a's WireGuard.
  ExpectWrite(*infoA.RemoteConn, t.b.dev, infoA.LocalIceCandidateEndpoint, 0x55);
  // In the other direction, b writes from its shared port to the relay, and the data comes out of
  // a's connection rather than a's WireGuard device.
  auto toA = Transport(96, 0x66);
  ASSERT_TRUE(infoB.RemoteConn->Write(toA).ok());
  std::vector<uint8_t> buf(1500);
  auto r = infoA.RemoteConn->Read(buf);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + long(*r)), toA);

  // b's pair is direct on its side, so b punches (towards the relayed
  // address with a's WireGuard port, which on loopback is a's own port);
  // a, relayed locally, never does.
  IPAddrPort from;
  ASSERT_TRUE(t.a.dev.WaitFor(kPunch, &from));
  EXPECT_EQ(from.Port(), t.b.port);
  // a's pair is relayed locally, so a sends no punch; the wait lasts 1.5s.
  EXPECT_FALSE(t.b.dev.WaitFor(kPunch, nullptr, 1500ms));
  EXPECT_EQ(t.a.worker->PunchesSent(), 0u);
  EXPECT_EQ(t.b.worker->PunchesSent(), 1u);
}

// A server-reflexive candidate carrying a ufrag extension; the extension must survive into the
// derived candidate.
sice::Candidate Srflx() {
  auto c = sice::UnmarshalCandidate(
      "candidate:77 1 udp 1694498815 198.18.1.2 40000 typ srflx raddr 198.18.101.2 rport 51820 ufrag x");
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(PortForwardedCandidate, FromTheMappingAndTheServerReflexiveCandidate) {
  const auto srflx = Srflx();
  struct Case {
    const char* name;
    std::optional<std::string> externalIP;
    std::string relatedAddress;  // of the server-reflexive candidate
    bool made;
    std::string address, raddr;
  } cases[] = {
      {"the gateway's address", "198.18.1.9", "198.18.101.2", true, "198.18.1.9", "198.18.101.2"},
      {"IPv4-mapped", "::ffff:198.18.1.9", "198.18.101.2", true, "198.18.1.9", "198.18.101.2"},
      {"no address: the candidate's", std::nullopt, "198.18.101.2", true, "198.18.1.2", "198.18.101.2"},
      {"unspecified: the candidate's", "0.0.0.0", "198.18.101.2", true, "198.18.1.2", "198.18.101.2"},
      {"no related address", "198.18.1.9", "", true, "198.18.1.9", "198.18.1.2"},
      {"related 0.0.0.0", "198.18.1.9", "0.0.0.0", true, "198.18.1.9", "198.18.1.2"},
      {"IPv6-only mapping", "fd00::2", "198.18.101.2", false, "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto s = srflx;
    s.relatedAddress = tc.relatedAddress;
    portforward::Mapping m;
    m.InternalPort = 51820;
    m.ExternalPort = 40001;
    m.NATType = "PCP";
    if (tc.externalIP) m.ExternalIP = *IPAddr::Parse(*tc.externalIP);
    auto c = PortForwardedCandidate(s, m);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    ASSERT_EQ(c->has_value(), tc.made);
    if (!tc.made) continue;
    const auto& pf = **c;
    EXPECT_EQ(pf.type, sice::CandidateType::ServerReflexive);
    EXPECT_EQ(pf.address, tc.address);
    EXPECT_EQ(pf.port, 40001);
    EXPECT_EQ(pf.component, s.component);
    EXPECT_EQ(pf.transport, "udp");
    EXPECT_EQ(pf.priority, s.priority + 1000);
    EXPECT_EQ(pf.relatedAddress, tc.raddr);
    EXPECT_EQ(pf.relatedPort, 51820);
    EXPECT_EQ(pf.NetworkType(), s.NetworkType());
    ASSERT_TRUE(pf.GetExtension("ufrag"));
    EXPECT_EQ(pf.GetExtension("ufrag")->value, "x");
    ASSERT_TRUE(pf.GetExtension("cid"));
    // The cid ties the derived candidate to the candidate it came from.
    EXPECT_EQ(pf.GetExtension("cid")->value, CandidateID(s));
    // It survives the signal path.
    auto back = sice::UnmarshalCandidate(pf.Marshal());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, pf);
  }
  portforward::Mapping noPort;
  // A default-constructed mapping, with no ports set, is an error rather than an empty result.
  EXPECT_FALSE(PortForwardedCandidate(srflx, noPort).ok());
}

// Serves a mapping a test can swap under a mutex while worker threads read it.
class FixedMapping final : public PortForwardManager {
 public:
  std::optional<portforward::Mapping> GetMapping() const override {
    std::lock_guard lk(mu);
    return m;
  }
  void Set(std::optional<portforward::Mapping> v) {
    std::lock_guard lk(mu);
    m = std::move(v);
  }

 private:
  mutable std::mutex mu;
  std::optional<portforward::Mapping> m;
};

TEST(WorkerICE, PortForwardedCandidateSignalledOncePerAgent) {
  sltest::Coturn stun;
  ASSERT_EQ(stun.error(), "");
  auto uri = sice::ParseURI("stun:" + stun.addr().String());
  ASSERT_TRUE(uri.ok());
  auto mapping = std::make_shared<FixedMapping>();
  auto signal = std::make_shared<LoopSignal>();
  Peer p;
  // The internal port is the peer's shared port, the port its server-reflexive candidate is
  // related to.
  mapping->Set(
      portforward::Mapping{"udp", p.port, 40001, IPAddr::V4(198, 18, 1, 9), "NAT-PMP", std::chrono::hours(2)});
  // A STUN server on loopback, so the worker's server-reflexive candidate has address 127.0.0.1.
  p.cfg->StunTurn.Store({*uri});
  p.portForward = mapping;
  p.MakeWorker(WgKey::GeneratePrivate().PublicKey().String(), signal, Parked());

  // Parses every logged payload and keeps the candidates of one type and address.
  auto sentOf = [&](sice::CandidateType type, const std::string& address) {
    std::vector<sice::Candidate> out;
    for (const auto& msg : signal->Sent()) {
      auto c = sice::UnmarshalCandidate(msg.body.payload);
      if (c.ok() && c->type == type && c->address == address) out.push_back(*c);
    }
    return out;
  };
  // Polls up to 500 times at 10ms, about 5s, for n derived candidates, then returns whatever was
  // sent.
  auto waitFor = [&](size_t n) {
    for (int i = 0; i < 500 && sentOf(sice::CandidateType::ServerReflexive, "198.18.1.9").size() < n; ++i)
      std::this_thread::sleep_for(10ms);
    return sentOf(sice::CandidateType::ServerReflexive, "198.18.1.9");
  };

  p.worker->OnNewOffer(SomeOffer("0011223344"));
  auto pf = waitFor(1);
  ASSERT_EQ(pf.size(), 1u) << stun.Log();
  auto srflx = sentOf(sice::CandidateType::ServerReflexive, "127.0.0.1");
  ASSERT_EQ(srflx.size(), 1u);
  EXPECT_EQ(pf[0].port, 40001);
  EXPECT_EQ(pf[0].priority, srflx[0].priority + 1000);
  EXPECT_EQ(pf[0].relatedAddress, "127.0.0.1");
  EXPECT_EQ(pf[0].relatedPort, p.port);
  // Only the remote learns it: the local agent does not have it.
  auto agent = p.worker->CurrentAgent();
  ASSERT_TRUE(agent);
  // The derived candidate is only signalled; it never joins the local agent.
  for (const auto& c : agent->GetLocalCandidates()) EXPECT_NE(c.address, "198.18.1.9");

  // A new agent (new remote session) offers it once more; a mapping that
  // went away offers nothing.
  p.worker->OnNewOffer(SomeOffer("5566778899"));
  EXPECT_EQ(waitFor(2).size(), 2u);
  mapping->Set(std::nullopt);
  p.worker->OnNewOffer(SomeOffer("aabbccddee"));
  // Allows the third agent time to gather and signal. The result is three ordinary
  // server-reflexive candidates, one per agent, and still only two derived ones.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sentOf(sice::CandidateType::ServerReflexive, "198.18.1.9").size(), 2u);
  EXPECT_EQ(sentOf(sice::CandidateType::ServerReflexive, "127.0.0.1").size(), 3u);
}

}  // namespace
}  // namespace sl::peer
