// The handshaker: newest-wins slots, the listening loop, what goes into
// offers and answers, and the relay listener that never runs two offers at
// once.
#include <gtest/gtest.h>

#include <thread>

#include "client/internal/peer/handshaker.hpp"
#include "fakes.hpp"
#include "signal/client/message.hpp"

namespace sl::peer::testing {
namespace {

using namespace std::chrono_literals;

struct HandshakerRig {
  explicit HandshakerRig(bool withICE = true) {
    ConnConfig c = rig.Config();
    if (withICE) {
      ICEWorkerParams p;
      ice = std::make_shared<FakeICEWorker>(p);
    }
    signaler = std::make_shared<Signaler>(rig.signal, rig.localPrivate);
    // The last argument is how the handshaker runs each relay-listener call: as a task in tasks,
    // off the listening thread. That is why RelayOffers is polled with WaitUntil, and why
    // StopListening waits on tasks.
    h = std::make_shared<Handshaker>(log::Entry(), c, signaler, ice, rig.relay,
                                     [this](std::function<void()> f) { tasks.Go("relay offer", std::move(f)); });
    h->AddRelayListener([this](const OfferAnswer& oa) {
      std::lock_guard lk(mu);
      relayOffers.push_back(oa);
    });
    // With withICE false, ice stays null and no ICE listener is registered, so such tests must not
    // touch r.ice. The ICE listener receives answers as well as offers, and the fake records both
    // as "offer" events.
    if (ice) h->AddICEListener([this](const OfferAnswer& oa) { ice->OnNewOffer(oa); });
  }
  ~HandshakerRig() { StopListening(); }

  // Listen runs on its own thread until ctx is cancelled. Offers and answers given to h before
  // this call wait in their slots, which the burst test relies on.
  void Listen() {
    auto [c, cancelFn] = WithCancel(Background());
    ctx = c;
    cancel = cancelFn;
    listener = std::thread([this] { h->Listen(ctx); });
  }
  // Cancel first so Listen returns, then join, then wait for relay tasks still running. The
  // destructor calls this so that an early ASSERT return never leaves a joinable std::thread,
  // whose destructor would terminate.
  void StopListening() {
    if (cancel) cancel();
    if (listener.joinable()) listener.join();
    tasks.Wait(10s);
  }
  // Returns a copy taken under mu, because relay-listener tasks append from other threads.
  std::vector<OfferAnswer> RelayOffers() {
    std::lock_guard lk(mu);
    return relayOffers;
  }

  Rig rig;
  std::shared_ptr<FakeICEWorker> ice;
  std::shared_ptr<Signaler> signaler;
  std::shared_ptr<Handshaker> h;
  TaskSet tasks;
  std::mutex mu;
  std::vector<OfferAnswer> relayOffers;
  Context ctx;
  CancelFunc cancel;
  std::thread listener;
};

// Tags an offer by its port so a test can tell which one got through: n = 3 gives 50003.
OfferAnswer Numbered(Rig& rig, int n, bool withICE = true) {
  OfferAnswer oa = rig.RemoteOffer(withICE);
  oa.WgListenPort = 50000 + n;
  return oa;
}

TEST(Handshaker, BurstOfOffersCollapsesToTheNewest) {
  HandshakerRig r;
  // Three offers and two answers are queued before Listen starts. Only offer 3 and answer 11 may
  // come out. That gives two ICE hand-overs, two relay hand-overs, and a single ANSWER message,
  // sent for the offer.
  for (int i = 1; i <= 3; ++i) r.h->OnRemoteOffer(Numbered(r.rig, i));
  r.h->OnRemoteAnswer(Numbered(r.rig, 10));
  r.h->OnRemoteAnswer(Numbered(r.rig, 11));
  r.Listen();
  ASSERT_TRUE(WaitUntil([&] {
    return r.ice->Offers().size() == 2 && r.RelayOffers().size() == 2 &&
           r.rig.signal->CountType(signal::Body::ANSWER) == 1;
  }));
  r.StopListening();
  // The answer slot and the offer slot each handed on only their newest.
  std::vector<int> ports;
  for (auto& oa : r.ice->Offers()) ports.push_back(oa.WgListenPort);
  // Sorted because the test does not fix whether the offer slot or the answer slot is handled
  // first.
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports, (std::vector<int>{50003, 50011}));
  // Only the offer is answered.
  EXPECT_EQ(r.rig.signal->CountType(signal::Body::ANSWER), 1u);
  EXPECT_EQ(r.rig.signal->CountType(signal::Body::OFFER), 0u);
}

// Candidates reach the ICE worker in the order the signal service delivered
// them: one that comes while a received answer (or offer) still waits for
// the listening task follows that record; with nothing waiting it goes
// straight through.
TEST(Handshaker, CandidatesKeepTheirPlaceBehindAWaitingAnswer) {
  HandshakerRig r;
  // No answer or offer is waiting yet, so c0 reaches the ICE worker before this call returns.
  r.h->OnRemoteCandidate("c0");
  EXPECT_EQ(r.ice->Events(), (std::vector<std::string>{"c0"})) << "nothing waits: at once";
  r.h->OnRemoteAnswer(r.rig.RemoteOffer());
  r.h->OnRemoteCandidate("c1");
  r.h->OnRemoteCandidate("c2");
  EXPECT_EQ(r.ice->Events(), (std::vector<std::string>{"c0"})) << "held behind the answer";
  r.Listen();
  ASSERT_TRUE(WaitUntil([&] { return r.ice->Events().size() == 4; }));
  // The answer shows up as "offer" because the ICE listener passes answers to OnNewOffer too. c1
  // and c2 were held behind it and follow it.
  EXPECT_EQ(r.ice->Events(), (std::vector<std::string>{"c0", "offer", "c1", "c2"}));
  r.h->OnRemoteCandidate("c3");
  EXPECT_EQ(r.ice->Events().back(), "c3") << "nothing waits again: at once";

  // Behind an offer as well. The agent the offer makes holds its own
  // candidates until the answer has gone: the remote makes its agent from
  // the answer and would drop candidates that came first.
  size_t answersAtRelease = 0;
  // onRelease records how many ANSWER messages were sent at the moment the agent releases its held
  // candidates.
  r.ice->onRelease = [&] { answersAtRelease = r.rig.signal->CountType(signal::Body::ANSWER); };
  r.h->OnRemoteOffer(r.rig.RemoteOffer());
  r.h->OnRemoteCandidate("c4");
  ASSERT_TRUE(WaitUntil([&] { return r.ice->Events().size() == 9; }));
  // Nine events: "hold" precedes the offer, c4 (held behind the waiting offer) follows it, and
  // "release" comes last.
  EXPECT_EQ(r.ice->Events(),
            (std::vector<std::string>{"c0", "offer", "c1", "c2", "c3", "hold", "offer", "c4", "release"}));
  EXPECT_EQ(answersAtRelease, 1u) << "released after the answer was sent";
}

TEST(Handshaker, AnswersCarryCredentialsSessionAndHomeRelay) {
  HandshakerRig r;
  r.Listen();
  r.h->OnRemoteOffer(r.rig.RemoteOffer());
  ASSERT_TRUE(WaitUntil([&] { return r.rig.signal->CountType(signal::Body::ANSWER) == 1; }));
  auto m = r.rig.signal->Sent().at(0);
  EXPECT_EQ(m.remoteKey, r.rig.remoteKey);
  EXPECT_EQ(m.key, r.rig.localPrivate.PublicKey().String());
  auto oa = OfferAnswerFromMessage(m);
  ASSERT_TRUE(oa.ok()) << oa.error().Message();
  EXPECT_EQ(oa->IceCredentials.UFrag, r.ice->GetLocalUserCredentials().UFrag);
  EXPECT_EQ(oa->IceCredentials.Pwd, r.ice->GetLocalUserCredentials().Pwd);
  EXPECT_EQ(oa->SessionID, std::optional<std::string>("0a1b2c3d4e"));
  EXPECT_EQ(oa->RelaySrvAddress, r.rig.relay->home);
  EXPECT_EQ(oa->RelaySrvIP, r.rig.relay->homeIP);
  EXPECT_EQ(oa->WgListenPort, 51820);
  ASSERT_TRUE(m.body.sessionId.has_value());
  EXPECT_EQ(m.body.sessionId->size(), 5u);
}

TEST(Handshaker, RemoteWithoutICECredentialsStopsICE) {
  HandshakerRig r;
  r.Listen();
  EXPECT_TRUE(r.h->RemoteICESupported());
  // Without ICE credentials the remote is treated as relay-only. Support flips to false, the
  // worker is closed once, and the offer goes only to the relay listener.
  r.h->OnRemoteOffer(r.rig.RemoteOffer(/*withICE=*/false));
  ASSERT_TRUE(WaitUntil([&] { return r.rig.signal->CountType(signal::Body::ANSWER) == 1; }));
  EXPECT_FALSE(r.h->RemoteICESupported());
  EXPECT_EQ(r.ice->Closes(), 1);
  EXPECT_TRUE(r.ice->Offers().empty());  // not handed to ICE
  // WaitUntil, because the relay listener runs as a task and may finish after the answer is sent.
  EXPECT_TRUE(WaitUntil([&] { return r.RelayOffers().size() == 1; }));
  auto oa = OfferAnswerFromMessage(r.rig.signal->Sent().at(0));
  ASSERT_TRUE(oa.ok());
  EXPECT_TRUE(oa->IceCredentials.UFrag.empty());
  EXPECT_FALSE(oa->SessionID.has_value());

  // The remote starts offering ICE again.
  r.h->OnRemoteOffer(r.rig.RemoteOffer(/*withICE=*/true));
  ASSERT_TRUE(WaitUntil([&] { return r.rig.signal->CountType(signal::Body::ANSWER) == 2; }));
  EXPECT_TRUE(r.h->RemoteICESupported());
  EXPECT_EQ(r.ice->Offers().size(), 1u);
  auto oa2 = OfferAnswerFromMessage(r.rig.signal->Sent().at(1));
  EXPECT_FALSE(oa2->IceCredentials.UFrag.empty());
}

TEST(Handshaker, OfferNeedsSignal) {
  HandshakerRig r;
  r.rig.signal->ready = false;
  Error err = r.h->SendOffer(Background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "signal is not ready");
  EXPECT_TRUE(r.rig.signal->Sent().empty());
  r.rig.signal->ready = true;
  EXPECT_FALSE(r.h->SendOffer(Background()));
  EXPECT_EQ(r.rig.signal->CountType(signal::Body::OFFER), 1u);
}

TEST(Handshaker, ForcedRelayOffersCarryNoICE) {
  // No ICE worker at all: RemoteICESupported is false from the start, yet offers still go out,
  // with empty credentials but a relay address.
  HandshakerRig r(/*withICE=*/false);
  EXPECT_FALSE(r.h->RemoteICESupported());
  ASSERT_FALSE(r.h->SendOffer(Background()));
  auto oa = OfferAnswerFromMessage(r.rig.signal->Sent().at(0));
  ASSERT_TRUE(oa.ok());
  EXPECT_TRUE(oa->IceCredentials.UFrag.empty());
  EXPECT_TRUE(oa->IceCredentials.Pwd.empty());
  EXPECT_EQ(oa->RelaySrvAddress, r.rig.relay->home);
}

TEST(Handshaker, NoHomeRelayMeansNoRelayAddress) {
  HandshakerRig r;
  // When the relay reports not ready, the optional relay fields are absent from the message body
  // rather than sent empty.
  r.rig.relay->ready = false;
  ASSERT_FALSE(r.h->SendOffer(Background()));
  auto m = r.rig.signal->Sent().at(0);
  EXPECT_FALSE(m.body.relayServerAddress.has_value());
  EXPECT_FALSE(m.body.relayServerIP.has_value());
}

// The first offer (port 1) blocks on release. Ports 2 to 4 arrive while it runs, and only 4 may
// run afterwards. running and maxRunning check that no two calls ever overlap.
TEST(AsyncOfferListener, RunsOneAtATimeAndOnlyTheNewestWaiting) {
  TaskSet tasks;
  SignalSlot release;
  std::mutex mu;
  std::vector<int> seen;
  std::atomic<int> running{0}, maxRunning{0};
  AsyncOfferListener l(
      [&](const OfferAnswer& oa) {
        const int now = ++running;
        maxRunning = std::max(maxRunning.load(), now);
        {
          std::lock_guard lk(mu);
          seen.push_back(oa.WgListenPort);
        }
        if (oa.WgListenPort == 1) release.Wait(Background());
        --running;
      },
      [&](std::function<void()> f) { tasks.Go("listener", std::move(f)); });
  OfferAnswer oa;
  oa.WgListenPort = 1;
  l.Notify(oa);
  // Waiting until the first call is running makes 2 to 4 arrive while it is busy. Without this,
  // the first offer could itself be replaced in the waiting slot.
  ASSERT_TRUE(WaitUntil([&] { return running.load() == 1; }));
  for (int p : {2, 3, 4}) {
    oa.WgListenPort = p;
    l.Notify(oa);
  }
  release.Notify();
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return seen.size() == 2 && running == 0;
  }));
  EXPECT_TRUE(tasks.Wait(10s));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<int>{1, 4}));
  EXPECT_EQ(maxRunning.load(), 1);
}

TEST(ICESessionID, BytesRoundTripAndErrors) {
  auto id = NewICESessionID();
  ASSERT_TRUE(id.ok());
  // 10 lowercase hex characters, so the session ID is 5 bytes, which matches the length error
  // below.
  EXPECT_EQ(id->size(), 10u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto raw = ICESessionIDBytes(*id);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(*ICESessionIDFromBytes(*raw), *id);
  EXPECT_EQ(ICESessionIDBytes("").error().Message(), "ICE session ID is empty");
  // "0a1b" is 4 hex characters, 2 bytes, so the length check rejects it.
  EXPECT_EQ(ICESessionIDBytes("0a1b").error().Message(), "invalid ICE session ID length: expected 5 bytes, got 2");
  // rfind(prefix, 0) == 0 is a starts-with test; the rest of the message is not checked.
  EXPECT_EQ(ICESessionIDBytes("zz1b2c3d4e").error().Message().rfind("invalid ICE session ID encoding: ", 0), 0u);
  EXPECT_EQ(ICESessionIDFromBytes("abc").error().Message(), "invalid session ID length: 3");
}

TEST(Signaler, BadSessionIDIsLeftOut) {
  auto signal = std::make_shared<FakeSignalClient>();
  Signaler s(signal, WgKey::GeneratePrivate());
  OfferAnswer oa;
  oa.SessionID = "not-hex!!!";
  // An unparsable session ID is dropped from the body, but the offer is still sent without an
  // error.
  ASSERT_FALSE(s.SignalOffer(Background(), KeyOf(1), oa));
  auto m = signal->Sent().at(0);
  EXPECT_EQ(m.body.type, signal::Body::OFFER);
  EXPECT_FALSE(m.body.sessionId.has_value());
  ASSERT_FALSE(s.SignalIdle(Background(), KeyOf(1)));
  // Candidates travel as the payload string unchanged, addressed to the given remote key.
  ASSERT_FALSE(s.SignalICECandidate(Background(), "candidate:1 1 udp 1 198.18.0.2 51820 typ host", KeyOf(1)));
  auto sent = signal->Sent();
  EXPECT_EQ(sent.at(1).body.type, signal::Body::GO_IDLE);
  EXPECT_EQ(sent.at(2).body.type, signal::Body::CANDIDATE);
  EXPECT_EQ(sent.at(2).body.payload, "candidate:1 1 udp 1 198.18.0.2 51820 typ host");
  EXPECT_EQ(sent.at(2).remoteKey, KeyOf(1));
}

}  // namespace
}  // namespace sl::peer::testing
