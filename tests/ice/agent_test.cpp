// Two of our agents against each other over real loopback sockets, each on
// its own shared-socket multiplexer, and through coturn for relayed pairs.
#include "ice/agent.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/random.hpp"
#include "coturn.hpp"
#include "ice/udp_mux.hpp"

namespace sl::ice {
namespace {

using namespace std::chrono_literals;

// Builds an n-letter string by indexing the 52-letter table with RandomUniform(52) for each
// position; Side uses it for 16-letter ufrags and 32-letter passwords, and Exchange uses it to tag
// payloads.
std::string RandomLetters(size_t n) {
  static const char* a = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(a[RandomUniform(52)]);
  return s;
}

// Records what an agent reports, and lets a test wait for it.
struct Side {
  // Set by Config to the shared socket the agent registers on; tests compare candidate ports
  // against its LocalAddr, since a host candidate is that socket's own port.
  std::shared_ptr<UdpMux> mux;
  std::shared_ptr<Agent> agent;
  // Each side's credentials are fresh per Side and reach the other agent only as the remote ufrag
  // and password arguments of its StartChecks.
  std::string ufrag = RandomLetters(16), pwd = RandomLetters(32);

  // Guards every recording member below and trickle; each callback changes them under this lock
  // and then notifies cv so the Wait helpers re-test their predicates.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnectionState> states;
  std::vector<Candidate> candidates;
  bool gatherDone = false;
  std::vector<std::string> data;
  std::optional<std::pair<Candidate, Candidate>> selected;
  // Installed by TrickleTo; empty until then, so candidates gathered earlier are recorded but not
  // forwarded, which is why tests call TrickleTo before GatherCandidates.
  std::function<void(const Candidate&)> trickle;

  // The agent goes first: its callbacks use the members below.
  ~Side() {
    if (agent) agent->Close();
  }

  // Opens a new multiplexer on the given loopback address with port 0 so the system picks a free
  // port, and keeps it in mux before the agent exists. EXPECT rather than ASSERT is needed because
  // gtest ASSERT macros only work in functions returning void.
  AgentConfig Config(IPAddr loopback = IPAddr::V4(127, 0, 0, 1)) {
    auto m = UdpMux::Listen(IPAddrPort(loopback, 0), {});
    EXPECT_TRUE(m.ok());
    mux = *m;
    AgentConfig c;
    c.localUfrag = ufrag;
    c.localPwd = pwd;
    c.mux = mux;
    c.turnLocalBind = IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0);
    c.relayAcceptanceMinWait = 200ms;
    return c;
  }

  // A failed ASSERT here returns only from Start, leaving agent null; the caller's later
  // dereference then stops the test.
  void Start(AgentConfig c) {
    auto a = Agent::New(std::move(c));
    ASSERT_TRUE(a.ok()) << a.error().Message();
    agent = *a;
    // Every callback captures this, so the Side must outlive the agent's callbacks; the destructor
    // closes the agent first for that reason.
    agent->OnConnectionStateChange([this](ConnectionState s) {
      std::lock_guard lk(mu);
      states.push_back(s);
      cv.notify_all();
    });
    // A nullopt candidate marks the end of gathering and is not forwarded. The trickle function is
    // copied under mu and called after the lock is released, so the peer's AddRemoteCandidate
    // never runs while this side's mutex is held.
    agent->OnCandidate([this](const std::optional<Candidate>& c) {
      std::function<void(const Candidate&)> t;
      {
        std::lock_guard lk(mu);
        if (!c) gatherDone = true;
        else candidates.push_back(*c);
        t = trickle;
        cv.notify_all();
      }
      if (c && t) t(*c);
    });
    agent->OnSelectedCandidatePairChange([this](const Candidate& l, const Candidate& r) {
      std::lock_guard lk(mu);
      selected = std::make_pair(l, r);
      cv.notify_all();
    });
    // Each payload is stored as a string so WaitData can match it by exact content; the source
    // address is ignored.
    agent->OnData([this](std::span<const uint8_t> d, const IPAddrPort&) {
      std::lock_guard lk(mu);
      data.emplace_back(d.begin(), d.end());
      cv.notify_all();
    });
  }

  // True once s appears anywhere in the recorded history, so a state already left still counts;
  // the order of states is checked separately where it matters.
  bool WaitState(ConnectionState s, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
  // Waits up to 10 s for the end-of-gathering report.
  bool WaitGathered() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return gatherDone; });
  }
  // Waits up to 5 s for an exact payload; earlier or other payloads do not satisfy it.
  bool WaitData(const std::string& d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, [&] { return std::find(data.begin(), data.end(), d) != data.end(); });
  }
};

// Candidates travel as text, as they do over the signal service.
void TrickleTo(Side& from, Side& to) {
  // The lock is needed because OnCandidate reads trickle from the agent's callback thread while
  // the test thread writes it here.
  std::lock_guard lk(from.mu);
  // The other side may be gone first; its agent then refuses politely.
  from.trickle = [w = std::weak_ptr<Agent>(to.agent)](const Candidate& c) {
    // The candidate is marshalled and parsed back with the "candidate:" prefix, so every trickled
    // candidate also exercises the text round trip; an ASSERT failure here returns only from the
    // lambda.
    auto parsed = UnmarshalCandidate("candidate:" + c.Marshal());
    ASSERT_TRUE(parsed.ok());
    // The result is discarded: a refused candidate is not a failure of these tests.
    if (auto agent = w.lock()) (void)agent->AddRemoteCandidate(*parsed);
  };
}

// Sends a random-tagged ping from a to b and a pong back, so each direction is proven and no
// earlier payload can satisfy the wait. Send, like the other agent calls, returns a falsy value on
// success.
void Exchange(Side& a, Side& b) {
  const std::string ping = "ping-" + RandomLetters(8), pong = "pong-" + RandomLetters(8);
  ASSERT_FALSE(a.agent->Send(std::vector<uint8_t>(ping.begin(), ping.end())));
  EXPECT_TRUE(b.WaitData(ping));
  ASSERT_FALSE(b.agent->Send(std::vector<uint8_t>(pong.begin(), pong.end())));
  EXPECT_TRUE(a.WaitData(pong));
}

// Both agents on IPv4 loopback with a controlling: the selected pair must be host-to-host between
// the two multiplexer ports, and after traffic the pair's stats must show nomination, a measured
// round trip and bytes both ways.
TEST(Agent, TwoAgentsConnectThroughHostCandidates) {
  Side a, b;
  a.Start(a.Config());
  b.Start(b.Config());
  TrickleTo(a, b);
  TrickleTo(b, a);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  ASSERT_FALSE(a.agent->StartChecks(true, b.ufrag, b.pwd));
  ASSERT_FALSE(b.agent->StartChecks(false, a.ufrag, a.pwd));
  ASSERT_TRUE(a.WaitState(ConnectionState::Connected));
  ASSERT_TRUE(b.WaitState(ConnectionState::Connected));
  // End of gathering is reported on its own path, independent of reaching Connected, so it is
  // awaited separately.
  EXPECT_TRUE(a.WaitGathered());

  auto sel = a.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->first.type, CandidateType::Host);
  EXPECT_EQ(sel->first.port, a.mux->LocalAddr().Port());
  EXPECT_EQ(sel->second.port, b.mux->LocalAddr().Port());
  auto selB = b.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(selB.ok());
  EXPECT_EQ(selB->second.port, a.mux->LocalAddr().Port());
  EXPECT_TRUE(a.agent->IsControlling());
  EXPECT_FALSE(b.agent->IsControlling());

  Exchange(a, b);
  auto st = a.agent->GetSelectedCandidatePairStats();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->nominated);
  EXPECT_EQ(st->state, PairState::Succeeded);
  EXPECT_GE(st->responsesReceived, 1u);
  EXPECT_GT(st->currentRoundTripTime.count(), 0);
  EXPECT_GT(st->bytesSent, 0u);
  EXPECT_GT(st->bytesReceived, 0u);
  EXPECT_FALSE(a.agent->GetCandidatePairsStats().empty());
  EXPECT_EQ(a.agent->State(), ConnectionState::Connected);
}

// The first check goes when the checks start (or a candidate arrives), and
// the nomination as soon as a pair has succeeded: with a pacing interval far
// longer than the wait below, two agents still connect.
TEST(Agent, FirstChecksAndNominationDoNotWaitForTheNextInterval) {
  Side a, b;
  AgentConfig ca = a.Config(), cb = b.Config();
  ca.checkInterval = cb.checkInterval = 30s;
  a.Start(std::move(ca));
  b.Start(std::move(cb));
  TrickleTo(a, b);
  TrickleTo(b, a);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  ASSERT_FALSE(a.agent->StartChecks(true, b.ufrag, b.pwd));
  ASSERT_FALSE(b.agent->StartChecks(false, a.ufrag, a.pwd));
  ASSERT_TRUE(a.WaitState(ConnectionState::Connected, 10s));
  ASSERT_TRUE(b.WaitState(ConnectionState::Connected, 10s));
  auto st = a.agent->GetSelectedCandidatePairStats();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->nominated);
}

// Both multiplexers on ::1: the selected local candidate must be of network type udp6 and the
// remote one must carry the address ::1.
TEST(Agent, TwoAgentsConnectOverIPv6) {
  Side a, b;
  const IPAddr lo6 = *IPAddr::Parse("::1");
  a.Start(a.Config(lo6));
  b.Start(b.Config(lo6));
  TrickleTo(a, b);
  TrickleTo(b, a);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  ASSERT_FALSE(a.agent->StartChecks(true, b.ufrag, b.pwd));
  ASSERT_FALSE(b.agent->StartChecks(false, a.ufrag, a.pwd));
  ASSERT_TRUE(a.WaitState(ConnectionState::Connected));
  ASSERT_TRUE(b.WaitState(ConnectionState::Connected));
  auto sel = a.agent->GetSelectedCandidatePair();
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->first.NetworkType(), "udp6");
  EXPECT_EQ(sel->second.address, "::1");
  Exchange(a, b);
}

TEST(Agent, RoleConflictIsResolved) {
  // Both agents start in the same role, so a role conflict arises in each pass: with tie-breakers
  // 1000 and 2000, b must end up controlling whether a has to yield the role or b has to take it.
  // Each pass builds new Sides and sockets.
  for (bool bothControlling : {true, false}) {
    SCOPED_TRACE(bothControlling ? "both controlling" : "both controlled");
    Side a, b;
    auto ca = a.Config(), cb = b.Config();
    ca.tieBreaker = 1000;
    cb.tieBreaker = 2000;
    a.Start(ca);
    b.Start(cb);
    TrickleTo(a, b);
    TrickleTo(b, a);
    ASSERT_FALSE(a.agent->GatherCandidates());
    ASSERT_FALSE(b.agent->GatherCandidates());
    ASSERT_FALSE(a.agent->StartChecks(bothControlling, b.ufrag, b.pwd));
    ASSERT_FALSE(b.agent->StartChecks(bothControlling, a.ufrag, a.pwd));
    ASSERT_TRUE(a.WaitState(ConnectionState::Connected));
    ASSERT_TRUE(b.WaitState(ConnectionState::Connected));
    // The larger tie-breaker ends up controlling.
    EXPECT_FALSE(a.agent->IsControlling());
    EXPECT_TRUE(b.agent->IsControlling());
    Exchange(a, b);
  }
}

// Only b's candidates are trickled, so b can learn a only from the source address of a's incoming
// checks: its sole remote candidate must be peer-reflexive at a's multiplexer port.
TEST(Agent, LearnsPeerReflexiveCandidates) {
  Side a, b;
  a.Start(a.Config());
  b.Start(b.Config());
  TrickleTo(b, a);  // only a learns b's candidates
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->StartChecks(false, a.ufrag, a.pwd));
  ASSERT_FALSE(a.agent->StartChecks(true, b.ufrag, b.pwd));
  ASSERT_TRUE(a.WaitState(ConnectionState::Connected));
  ASSERT_TRUE(b.WaitState(ConnectionState::Connected));
  auto remotes = b.agent->GetRemoteCandidates();
  ASSERT_EQ(remotes.size(), 1u);
  EXPECT_EQ(remotes[0].type, CandidateType::PeerReflexive);
  EXPECT_EQ(remotes[0].port, a.mux->LocalAddr().Port());
  Exchange(a, b);
}

// Each text in bad must parse yet be refused by AddRemoteCandidate (truthy result): unspecified,
// multicast and broadcast addresses, port 0, tcp transport and a .local name. Three usable
// candidates then fill the limit of 3.
TEST(Agent, RejectsUnusableRemoteCandidates) {
  Side a;
  auto cfg = a.Config();
  cfg.maxRemoteCandidates = 3;
  a.Start(cfg);
  const char* bad[] = {
      "1 1 udp 2130706431 0.0.0.0 5000 typ host",       "1 1 udp 2130706431 :: 5000 typ host",
      "1 1 udp 2130706431 224.0.0.1 5000 typ host",     "1 1 udp 2130706431 ff02::1 5000 typ host",
      "1 1 udp 2130706431 255.255.255.255 5000 typ host", "1 1 udp 2130706431 10.0.0.1 0 typ host",
      "1 1 tcp 2130706431 10.0.0.1 5000 typ host",      "1 1 udp 2130706431 abc.local 5000 typ host",
  };
  for (const char* t : bad) {
    auto c = UnmarshalCandidate(t);
    ASSERT_TRUE(c.ok()) << t;
    EXPECT_TRUE(a.agent->AddRemoteCandidate(*c)) << t;
  }
  for (int i = 1; i <= 3; ++i) {
    auto c = UnmarshalCandidate("1 1 udp 2130706431 198.18.0." + std::to_string(i) + " 5000 typ host");
    EXPECT_FALSE(a.agent->AddRemoteCandidate(*c));
  }
  // The same candidate again is not a new one; a fourth one is too many.
  EXPECT_FALSE(a.agent->AddRemoteCandidate(*UnmarshalCandidate("1 1 udp 2130706431 198.18.0.1 5000 typ host")));
  EXPECT_TRUE(a.agent->AddRemoteCandidate(*UnmarshalCandidate("1 1 udp 2130706431 198.18.0.4 5000 typ host")));
  // The duplicate was accepted without adding an entry and the fourth was refused, so the count
  // stays at the limit.
  EXPECT_EQ(a.agent->GetRemoteCandidates().size(), 3u);
}

TEST(Agent, LoopbackAndLinkLocalRemotesOnlyWhereTheyCanBeReal) {
  // An agent offering real host addresses: a peer naming this host's
  // loopback or a link-local neighbour is refused.
  Side a;
  UdpMux::Options mo;
  mo.hostIPs = {IPAddr::V4(198, 18, 0, 9)};
  auto m = UdpMux::Listen(IPAddrPort(IPAddr::V4(0, 0, 0, 0), 0), mo);
  ASSERT_TRUE(m.ok());
  auto cfg = a.Config();
  // This replaces the loopback multiplexer Config opened; a.mux still names that one.
  cfg.mux = *m;
  a.Start(cfg);
  for (const char* t : {"1 1 udp 2130706431 127.0.0.1 22 typ host", "1 1 udp 2130706431 ::1 22 typ host",
                        "1 1 udp 2130706431 127.9.9.9 5000 typ srflx raddr 0.0.0.0 rport 0",
                        "1 1 udp 2130706431 169.254.1.1 5000 typ host", "1 1 udp 2130706431 fe80::1 5000 typ host"}) {
    auto c = UnmarshalCandidate(t);
    ASSERT_TRUE(c.ok()) << t;
    EXPECT_TRUE(a.agent->AddRemoteCandidate(*c)) << t;
  }
  EXPECT_TRUE(a.agent->GetRemoteCandidates().empty());
  (*m)->Close();
  // Agents that both offer loopback (one host, as in tests) still meet there.
  Side b;
  b.Start(b.Config());
  EXPECT_FALSE(b.agent->AddRemoteCandidate(*UnmarshalCandidate("1 1 udp 2130706431 127.0.0.1 5000 typ host")));
  // A link-local remote stays refused even for an agent offering only loopback.
  EXPECT_TRUE(b.agent->AddRemoteCandidate(*UnmarshalCandidate("1 1 udp 2130706431 169.254.1.1 5000 typ host")));
}

TEST(Agent, DisconnectedThenFailedWhenThePeerGoesQuiet) {
  Side a, b;
  auto ca = a.Config();
  // Keep-alives every 100 ms against a 1 s disconnected timeout and a further 1 s failed timeout
  // keep the test short.
  ca.keepAliveInterval = 100ms;
  ca.disconnectedTimeout = 1s;
  ca.failedTimeout = 1s;
  a.Start(ca);
  b.Start(b.Config());
  TrickleTo(a, b);
  TrickleTo(b, a);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  ASSERT_FALSE(a.agent->StartChecks(true, b.ufrag, b.pwd));
  ASSERT_FALSE(b.agent->StartChecks(false, a.ufrag, a.pwd));
  ASSERT_TRUE(a.WaitState(ConnectionState::Connected));
  ASSERT_TRUE(b.WaitState(ConnectionState::Connected));
  // Keep-alives hold the pair up well past the disconnected timeout.
  {
    std::unique_lock lk(a.mu);
    // wait_for with a predicate returns false on timeout, so this passes only if 2.5 s, over twice
    // the disconnected timeout, go by without Disconnected.
    EXPECT_FALSE(a.cv.wait_for(lk, 2500ms, [&] {
      return std::find(a.states.begin(), a.states.end(), ConnectionState::Disconnected) != a.states.end();
    }));
  }
  ASSERT_FALSE(b.agent->Close());
  // Close is synchronous: the state reads Closed as soon as it returns.
  EXPECT_EQ(b.agent->State(), ConnectionState::Closed);
  ASSERT_TRUE(a.WaitState(ConnectionState::Disconnected, 5s));
  ASSERT_TRUE(a.WaitState(ConnectionState::Failed, 5s));
  // The lock is held because a's callbacks may still append while the history is compared.
  std::lock_guard lk(a.mu);
  const std::vector<ConnectionState> want = {ConnectionState::Checking, ConnectionState::Connected,
                                             ConnectionState::Disconnected, ConnectionState::Failed};
  // The history must match exactly, so a flap back to Connected or a repeated report fails the
  // test.
  EXPECT_EQ(a.states, want);
}

TEST(Agent, TimersFollowTheInjectedClock) {
  // a's protocol clock runs with the real one plus an offset the test moves.
  auto offset = std::make_shared<std::atomic<int64_t>>(0);
  Side a, b;
  auto ca = a.Config();
  // The offset lives in a shared atomic captured by value, so the agent's timer thread reads it
  // without a lock and it stays valid as long as the clock function does.
  ca.clock = [offset] { return SteadyClock::now() + std::chrono::nanoseconds(offset->load()); };
  a.Start(ca);
  b.Start(b.Config());
  TrickleTo(a, b);
  TrickleTo(b, a);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  ASSERT_FALSE(a.agent->StartChecks(true, b.ufrag, b.pwd));
  ASSERT_FALSE(b.agent->StartChecks(false, a.ufrag, a.pwd));
  ASSERT_TRUE(a.WaitState(ConnectionState::Connected));
  ASSERT_FALSE(b.agent->Close());
  // Default timeouts (5 s, then 25 s more) pass in an instant.
  offset->fetch_add(std::chrono::nanoseconds(6s).count());
  ASSERT_TRUE(a.WaitState(ConnectionState::Disconnected, 3s));
  {
    std::lock_guard lk(a.mu);
    EXPECT_EQ(std::count(a.states.begin(), a.states.end(), ConnectionState::Failed), 0);
  }
  // The offset is now 6 + 26 = 32 s, past the 30 s at which Failed is due.
  offset->fetch_add(std::chrono::nanoseconds(26s).count());
  ASSERT_TRUE(a.WaitState(ConnectionState::Failed, 3s));
}

TEST(Agent, CloseIsBoundedWhileATurnServerHangs) {
  // A "TURN server" that never answers: the allocation would wait a minute.
  IPAddrPort silentAddr;
  auto silent = UdpMux::Listen(IPAddrPort(IPAddr::V4(127, 0, 0, 1), 0), {});
  ASSERT_TRUE(silent.ok());
  silentAddr = (*silent)->LocalAddr();
  Side a;
  auto cfg = a.Config();
  URI u = *ParseURI("turn:" + silentAddr.String());
  u.username = "user";
  u.password = "pass";
  cfg.urls = {u};
  cfg.gatherTimeout = 60s;
  // The 2 s close timeout, set against a 60 s gather timeout, is what bounds Close.
  cfg.closeTimeout = 2s;
  a.Start(cfg);
  ASSERT_FALSE(a.agent->GatherCandidates());
  // The remote credentials are arbitrary, since no remote candidate is ever added; starting checks
  // only puts the agent into its working state.
  ASSERT_FALSE(a.agent->StartChecks(true, "remoteufrag", "remote-password-of-enough-length"));
  const auto start = SteadyClock::now();
  EXPECT_FALSE(a.agent->Close());
  // Far below the allocation's own limit: Close cut it short.
  EXPECT_LT(SteadyClock::now() - start, 30s);
  EXPECT_EQ(a.agent->State(), ConnectionState::Closed);
  std::lock_guard lk(a.mu);
  // Gathering never finished before Close, and no end-of-gathering report may arrive afterwards.
  EXPECT_FALSE(a.gatherDone);  // no callbacks after Close
}

TEST(Agent, FailsWhenNothingAnswers) {
  struct Case {
    const char* name;
    Duration checkingTimeout, failedTimeout;
    bool pairsExhausted;
  } cases[] = {
      {"checking lasts too long", 600ms, 30s, false},
      {"every pair failed", 30s, 300ms, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Side a;
    auto cfg = a.Config();
    cfg.checkingTimeout = tc.checkingTimeout;
    cfg.failedTimeout = tc.failedTimeout;
    cfg.checkRTO = 50ms;
    cfg.maxBindingRequests = tc.pairsExhausted ? 3 : 7;
    a.Start(cfg);
    ASSERT_FALSE(a.agent->GatherCandidates());
    // A loopback port nobody listens on.
    ASSERT_FALSE(a.agent->AddRemoteCandidate(*UnmarshalCandidate(
        "1 1 udp 2130706431 127.0.0.1 " + std::to_string(sltest::FreeUdpPort()) + " typ host")));
    ASSERT_FALSE(a.agent->StartChecks(true, "remoteufrag", "remote-password-of-enough-length"));
    ASSERT_TRUE(a.WaitState(ConnectionState::Failed, 5s));
    auto pairs = a.agent->GetCandidatePairsStats();
    ASSERT_EQ(pairs.size(), 1u);
    EXPECT_EQ(pairs[0].state == PairState::Failed, tc.pairsExhausted);
    EXPECT_GE(pairs[0].requestsSent, 3u);
    EXPECT_EQ(pairs[0].responsesReceived, 0u);
  }
}

TEST(Agent, CloseFromItsOwnCallbackAndTwice) {
  Side a, b;
  a.Start(a.Config());
  b.Start(b.Config());
  std::atomic<bool> closedInCallback{false};
  // Set after Start, so this handler runs on the agent's callback path, where Close must return
  // without error and without blocking on itself.
  a.agent->OnSelectedCandidatePairChange([&](const Candidate&, const Candidate&) {
    EXPECT_FALSE(a.agent->Close());
    closedInCallback = true;
    // Notifying under a.mu keeps the waiter from missing the wake-up between testing
    // closedInCallback and going to sleep, since the flag is set outside the lock.
    std::lock_guard lk(a.mu);
    a.cv.notify_all();
  });
  TrickleTo(a, b);
  TrickleTo(b, a);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_FALSE(b.agent->GatherCandidates());
  ASSERT_FALSE(a.agent->StartChecks(true, b.ufrag, b.pwd));
  ASSERT_FALSE(b.agent->StartChecks(false, a.ufrag, a.pwd));
  {
    std::unique_lock lk(a.mu);
    ASSERT_TRUE(a.cv.wait_for(lk, 10s, [&] { return closedInCallback.load(); }));
  }
  EXPECT_EQ(a.agent->State(), ConnectionState::Closed);
  // A second Close returns falsy, while Send and AddRemoteCandidate return an error (truthy) once
  // closed.
  EXPECT_FALSE(a.agent->Close());
  EXPECT_TRUE(a.agent->Send(std::vector<uint8_t>{1}));
  EXPECT_TRUE(a.agent->AddRemoteCandidate(*UnmarshalCandidate("1 1 udp 1 198.18.0.1 5000 typ host")));
  // Its registration is gone from the multiplexer.
  EXPECT_EQ(a.mux->ConnCount(), 0u);
}

TEST(Agent, GathersServerReflexiveAndRelayedFromCoturn) {
  // Starts a coturn process; error() is empty only once it answered a Binding request.
  sltest::Coturn turn;
  ASSERT_EQ(turn.error(), "");
  Side a;
  auto cfg = a.Config();
  URI stunURI = *ParseURI("stun:" + turn.addr().String());
  URI turnURI = *ParseURI("turn:" + turn.addr().String() + "?transport=udp");
  turnURI.username = turn.options().user;
  turnURI.password = turn.options().password;
  cfg.urls = {stunURI, turnURI};
  a.Start(cfg);
  ASSERT_FALSE(a.agent->GatherCandidates());
  ASSERT_TRUE(a.WaitGathered());
  std::lock_guard lk(a.mu);
  std::map<CandidateType, Candidate> byType;
  // Keeps the last candidate of each type; one of each is enough for the checks below.
  for (const auto& c : a.candidates) byType[c.type] = c;
  ASSERT_TRUE(byType.contains(CandidateType::Host));
  ASSERT_TRUE(byType.contains(CandidateType::ServerReflexive));
  ASSERT_TRUE(byType.contains(CandidateType::Relay));
  // No NAT on loopback: the reflexive address is the shared socket itself.
  EXPECT_EQ(byType[CandidateType::ServerReflexive].port, a.mux->LocalAddr().Port());
  EXPECT_EQ(byType[CandidateType::ServerReflexive].relatedAddress, "127.0.0.1");
  // The relay port comes from the server's relay range, not its listening port.
  EXPECT_NE(byType[CandidateType::Relay].port, turn.addr().Port());
  // Priorities must rank host above server-reflexive above relay.
  EXPECT_LT(byType[CandidateType::Relay].priority, byType[CandidateType::ServerReflexive].priority);
  EXPECT_LT(byType[CandidateType::ServerReflexive].priority, byType[CandidateType::Host].priority);
}

TEST(Agent, ConnectsThroughATurnRelay) {
  sltest::Coturn turn;
  ASSERT_EQ(turn.error(), "");
  // The same relayed connection is tried over UDP and then TCP to the server, with fresh Sides for
  // each transport and a shared server.
  for (const char* transport : {"udp", "tcp"}) {
    SCOPED_TRACE(transport);
    Side a, b;
    auto ca = a.Config();
    URI turnURI = *ParseURI("turn:" + turn.addr().String() + "?transport=" + transport);
    turnURI.username = turn.options().user;
    turnURI.password = turn.options().password;
    ca.urls = {turnURI};
    // a offers only relayed candidates while b offers host ones, so the selected pair must be
    // relay on a's side and host on b's.
    ca.candidateTypes = {CandidateType::Relay};  // a may only use the relay
    a.Start(ca);
    b.Start(b.Config());
    TrickleTo(a, b);
    TrickleTo(b, a);
    ASSERT_FALSE(a.agent->GatherCandidates());
    ASSERT_FALSE(b.agent->GatherCandidates());
    ASSERT_FALSE(a.agent->StartChecks(true, b.ufrag, b.pwd));
    ASSERT_FALSE(b.agent->StartChecks(false, a.ufrag, a.pwd));
    // The server log is printed on failure because relayed connects depend on the external
    // process.
    ASSERT_TRUE(a.WaitState(ConnectionState::Connected, 15s)) << turn.Log();
    ASSERT_TRUE(b.WaitState(ConnectionState::Connected, 15s));
    auto sel = a.agent->GetSelectedCandidatePair();
    ASSERT_TRUE(sel.ok());
    EXPECT_EQ(sel->first.type, CandidateType::Relay);
    auto selB = b.agent->GetSelectedCandidatePair();
    ASSERT_TRUE(selB.ok());
    EXPECT_EQ(selB->first.type, CandidateType::Host);
    // b sees a at its relayed address.
    EXPECT_EQ(selB->second.port, sel->first.port);
    Exchange(a, b);
    EXPECT_FALSE(a.agent->Close());
  }
}

}  // namespace
}  // namespace sl::ice
