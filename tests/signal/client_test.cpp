/*
 * Integration tests for the signal client against a meshlab signal server started fresh for each
 * test. Peer bundles a client, its own key, a connection-state recorder and an inbox, and runs
 * Receive on a thread between Start and Stop; tests call Start, wait on Connected, then send. The
 * lab injects server faults (missing registration header, stalled or ended streams, refused,
 * delayed, failed or dropped calls) and counts RPCs, so tests can assert attempts, reconnects and
 * delivery order. Options are shortened so backoffs and the receive watchdog act within test time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/format.hpp"
#include "signal/client/client.hpp"
#include "signal_test_util.hpp"
#include "tools/meshlab/lab.hpp"

// gRPC's resolver library keeps a few bytes for the life of the process
// after resolving "localhost"; not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace sl::signal {
namespace {

using namespace std::chrono_literals;
using sltest::Eventually;
using sltest::Inbox;
using sltest::LogCapture;
using sltest::RecordingNotifier;

// The real policies' shapes, fast enough for tests. The watchdog keeps its
// real (long) timing unless a test shortens it.
ClientOptions Fast() {
  // Turns off protected dialing and shortens dial and stream backoff; sendTimeouts holds one limit
  // per send attempt, and SendRetriesAndGivesUp shows four attempts for its four entries.
  ClientOptions o;
  o.protectedDial = false;
  o.dialTimeout = 5s;
  o.dialBackOff = BackOffSettings{20ms, 0.5, 1.5, 200ms, 5s};
  o.streamBackOff = BackOffSettings{50ms, 1.0, 1.7, 400ms, 1h};
  o.sendTimeouts = {3s, 3s, 3s, 5s};
  return o;
}

ClientOptions FastWatchdog() {
  ClientOptions o = Fast();
  // Inactivity threshold, probe timeout and check interval are cut to 300, 200 and 50 ms, so a
  // silent stream is probed and a stall is declared within about half a second.
  o.receiveInactivityThreshold = 300ms;
  o.receiveProbeTimeout = 200ms;
  o.receiveWatchdogInterval = 50ms;
  return o;
}

// One peer: a client, its receive loop on a thread, what it received.
struct Peer {
  // Each Peer generates its own private key; the public form identifies the peer in messages and
  // in lab fault filters.
  WgKey key = WgKey::GeneratePrivate();
  std::shared_ptr<Client> client;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  Inbox inbox;
  MessageHandler handler;
  Context ctx;
  CancelFunc cancel;
  std::thread th;
  Error result;
  std::atomic<bool> done{false};

  // Uses EXPECT rather than ASSERT because fatal assertions cannot be used in a constructor; on
  // failure client stays null and the destructor skips Close.
  explicit Peer(const std::string& addr, ClientOptions o = Fast()) {
    auto c = NewClient(Background(), addr, false, key, std::move(o));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
    if (c.ok()) client = *c;
    if (client) client->SetConnStateListener(notifier);
    // The default handler stores messages in inbox; a test may replace handler, but only before
    // Start, which passes it to Receive.
    handler = [this](const Message& m) { return inbox.Handle(m); };
  }
  // Stops the loop before Close so the thread is joined before the client is closed.
  ~Peer() {
    Stop();
    if (client) (void)client->Close();
  }
  std::string Pub() const { return key.PublicKey().String(); }
  void Start() {
    // A fresh cancelable context per run lets Stop end Receive; Stop must come before a second
    // Start, since assigning to a joinable std::thread terminates the program.
    std::tie(ctx, cancel) = WithCancel(Background());
    th = std::thread([this, c = ctx] {
      // result and done are written on this thread; tests read result only after join, and done is
      // atomic.
      result = client->Receive(c, handler);
      done = true;
    });
  }
  // Waits up to 20 s for the receive stream; false means it never opened.
  bool Connected() { return client->WaitStreamConnected(WithTimeout(Background(), 20s).first); }
  void Stop() {
    if (cancel) cancel();
    if (th.joinable()) th.join();
  }
  // Builds an unsealed message from this peer to other with the given type and payload.
  Message To(const Peer& other, int32_t type, const std::string& payload) const {
    Message m;
    m.key = Pub();
    m.remoteKey = other.Pub();
    m.body.type = type;
    m.body.payload = payload;
    return m;
  }
};

class SignalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a new lab, so fault rules and RPC counters start empty.
    auto lab = meshlab::Lab::Start(meshlab::LabOptions{});
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    lab_ = std::move(*lab);
    addr_ = lab_->SignalAddr();
  }
  void TearDown() override {
    if (lab_) lab_->Stop();
  }
  std::unique_ptr<meshlab::Lab> lab_;
  std::string addr_;
};

TEST_F(SignalClientTest, PeersExchangeSealedOffersAnswersAndCandidates) {
  LogCapture logs;
  // Three peers, so that c can be handed a message sealed for b.
  Peer a(addr_), b(addr_), c(addr_);
  a.Start();
  b.Start();
  c.Start();
  ASSERT_TRUE(a.Connected() && b.Connected() && c.Connected());
  EXPECT_EQ(a.client->GetStatus(), "Connected");
  EXPECT_TRUE(a.notifier->WaitConnected(1));

  CredentialPayload offer;
  offer.type = Body::OFFER;
  offer.wgListenPort = 51820;
  offer.credential = {"ufragA1", "pwdA1secret"};
  offer.relaySrvAddress = "rels://relay.meshlab.internal:443";
  offer.relaySrvIP = IPAddr::V4(198, 18, 0, 9);
  offer.sessionID = std::string("\x0a\x0b\x0c\x0d\x0e", 5);
  ASSERT_FALSE(a.client->Send(Background(), MarshalCredential(a.key, b.key.PublicKey(), offer)));

  ASSERT_TRUE(b.inbox.WaitCount(1));
  Message got = b.inbox.Messages()[0];
  EXPECT_EQ(got.key, a.Pub());
  EXPECT_EQ(got.remoteKey, b.Pub());
  EXPECT_EQ(got.body.type, Body::OFFER);
  auto cred = UnMarshalCredential(got);
  ASSERT_TRUE(cred.ok());
  EXPECT_EQ(cred->ufrag, "ufragA1");
  EXPECT_EQ(cred->pwd, "pwdA1secret");
  EXPECT_EQ(got.body.wgListenPort, 51820u);
  EXPECT_EQ(RelayServerIPFromBody(got.body)->String(), "198.18.0.9");
  // The five session ID bytes come back as their hex text.
  EXPECT_EQ(SessionIDFromBody(got.body), "0a0b0c0d0e");
  EXPECT_EQ(got.body.relayServerAddress, offer.relaySrvAddress);

  CredentialPayload answer = offer;
  answer.type = Body::ANSWER;
  answer.credential = {"ufragB1", "pwdB1secret"};
  ASSERT_FALSE(b.client->Send(Background(), MarshalCredential(b.key, a.key.PublicKey(), answer)));
  ASSERT_TRUE(a.inbox.WaitCount(1));
  EXPECT_EQ(a.inbox.Messages()[0].body.type, Body::ANSWER);
  EXPECT_EQ(UnMarshalCredential(a.inbox.Messages()[0])->pwd, "pwdB1secret");

  // Candidates arrive in the order they were sent.
  for (int i = 0; i < 5; ++i) {
    // Each candidate carries its index so arrival order can be checked.
    std::string cand = Sprintf("candidate:%d 1 udp 2130706431 198.18.0.1 %d typ host", i, 40000 + i);
    ASSERT_FALSE(a.client->Send(Background(), a.To(b, Body::CANDIDATE, cand)));
  }
  // Six means the offer plus the five candidates.
  ASSERT_TRUE(b.inbox.WaitCount(6));
  auto bm = b.inbox.Messages();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(bm[1 + i].body.type, Body::CANDIDATE);
    // rfind at position 0 is a prefix test: each payload must begin with its own index.
    EXPECT_EQ(bm[1 + i].body.payload.rfind(Sprintf("candidate:%d ", i), 0), 0u) << bm[1 + i].body.payload;
  }

  // A body sealed to b but delivered to c does not open there: c's handler
  // never sees it. The valid message after it proves it was processed.
  auto misrouted = SealMessage(MarshalCredential(a.key, b.key.PublicKey(), offer), a.key);
  ASSERT_TRUE(misrouted.ok());
  // remoteKey is changed after sealing, so the server routes the message to c while its body stays
  // sealed to b.
  misrouted->remoteKey = c.Pub();
  // SendToStream writes an already sealed message on a's stream, bypassing Send.
  ASSERT_FALSE(a.client->SendToStream(*misrouted));
  ASSERT_FALSE(a.client->Send(Background(), a.To(c, Body::GO_IDLE, "")));
  ASSERT_TRUE(c.inbox.WaitCount(1));
  auto cm = c.inbox.Messages();
  ASSERT_EQ(cm.size(), 1u);
  EXPECT_EQ(cm[0].body.type, Body::GO_IDLE);
  // The stream write and the unary send travel separately, so the refusal
  // may be logged after the valid message arrived.
  EXPECT_TRUE(Eventually([&] {
    return logs.Contains("failed to decrypt message: failed to decrypt message from peer " + a.Pub());
  })) << logs.Text();
  // b's count is still six, so the misrouted copy did not reach b either.
  EXPECT_EQ(b.inbox.Messages().size(), 6u);

  // No log line carries ICE credentials or candidates.
  for (const char* secret : {"ufragA1", "pwdA1secret", "ufragB1", "pwdB1secret", "typ host"}) {
    EXPECT_FALSE(logs.Contains(secret)) << secret;
  }
}

TEST_F(SignalClientTest, SendToStreamNeedsAnOpenStream) {
  Peer a(addr_), b(addr_);
  auto sealed = SealMessage(a.To(b, Body::OFFER, "u:p"), a.key);
  ASSERT_TRUE(sealed.ok());
  Error err = a.client->SendToStream(*sealed);
  // Before Receive runs there is no stream, and the call fails with this message instead of
  // waiting.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(),
            "connection to the Signal Exchange has not been established yet. Please call GrpcClient.Receive before "
            "sending messages");
  // b starts first so its stream is open to take a's write.
  b.Start();
  a.Start();
  ASSERT_TRUE(a.Connected() && b.Connected());
  ASSERT_FALSE(a.client->SendToStream(*sealed));
  ASSERT_TRUE(b.inbox.WaitCount(1));
  EXPECT_EQ(b.inbox.Messages()[0].body.payload, "u:p");
}

TEST_F(SignalClientTest, StreamWithoutRegistrationHeaderIsRetried) {
  LogCapture logs;
  Peer a(addr_);
  // Fault fields, as the cases in this file show: kind, peer filter ("*" for all), status code,
  // message, delay, and how many times it applies, with -1 for every time.
  ASSERT_FALSE(lab_->AddSignalFault({"no-header", a.Pub(), 0, "", 0ms, 2}));
  a.Start();
  ASSERT_TRUE(a.Connected());
  ASSERT_TRUE(a.notifier->WaitConnected(1));
  // Two refused streams plus the one that succeeded; the notifier reports a connection only once.
  EXPECT_EQ(lab_->SignalCount("ConnectStream"), 3u);
  EXPECT_EQ(a.notifier->Connected(), 1);
  EXPECT_TRUE(logs.Contains(
      "disconnected from the Signal Exchange due to an error: didn't receive a registration header from the Signal "
      "server whille connecting to the streams"))
      << logs.Text();
}

TEST_F(SignalClientTest, QuietStreamIsProbedAndStays) {
  Peer a(addr_, FastWatchdog());
  a.Start();
  ASSERT_TRUE(a.Connected());
  // Each probe is a heartbeat addressed to a itself; its return is activity.
  ASSERT_TRUE(a.inbox.WaitHeartbeats(3));
  // One stream throughout: the probes kept it alive with no reconnect.
  EXPECT_EQ(lab_->SignalCount("ConnectStream"), 1u);
  EXPECT_EQ(a.notifier->Disconnected(), 0);
  EXPECT_TRUE(a.client->IsHealthy());
  // Heartbeats are counted apart from messages, so the inbox stays empty.
  EXPECT_TRUE(a.inbox.Messages().empty()) << "heartbeats only";
}

TEST_F(SignalClientTest, StalledStreamIsDetectedAndRebuilt) {
  LogCapture logs;
  Peer a(addr_, FastWatchdog()), b(addr_);
  a.Start();
  b.Start();
  ASSERT_TRUE(a.Connected() && b.Connected());
  // Exactly one stream, a's, is stalled; b's is left alone.
  ASSERT_EQ(lab_->StallSignalStreams(a.Pub()), 1);
  // While a cannot get a new stream, it reports the stall and is unhealthy.
  ASSERT_FALSE(lab_->AddSignalFault({"refuse", a.Pub(), 14, "try later", 0ms, -1}));
  ASSERT_TRUE(a.notifier->WaitDisconnected(1));
  EXPECT_TRUE(Is(a.notifier->Errors()[0], ErrReceiveStreamStalled)) << a.notifier->Errors()[0].Message();
  EXPECT_EQ(a.notifier->Errors()[0].Message(), "signal receive stream stalled");
  EXPECT_FALSE(a.client->IsHealthy());
  EXPECT_TRUE(Eventually([&] { return !a.client->StreamConnected(); }));
  EXPECT_TRUE(logs.Contains("signal receive stream stalled: no messages for ")) << logs.Text();
  EXPECT_TRUE(logs.Contains("and probe did not return, reconnecting"));

  // With faults cleared the next attempt succeeds, the second connection the notifier reports.
  lab_->ClearSignalFaults();
  ASSERT_TRUE(a.notifier->WaitConnected(2));
  ASSERT_TRUE(a.Connected());
  EXPECT_TRUE(a.client->IsHealthy());
  auto streams = lab_->SignalStreams();
  // One stream each for a and b, neither stalled.
  ASSERT_EQ(streams.size(), 2u);
  for (const auto& s : streams) EXPECT_FALSE(s.stalled) << s.peer;

  ASSERT_FALSE(b.client->Send(Background(), b.To(a, Body::OFFER, "after:stall")));
  ASSERT_TRUE(a.inbox.WaitCount(1));
  EXPECT_EQ(a.inbox.Messages().back().body.payload, "after:stall");
}

TEST_F(SignalClientTest, BusyHandlerIsNotAStall) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Peer a(addr_, FastWatchdog()), b(addr_);
  std::vector<std::string> seen;
  // Heartbeats return at once and are not recorded; any other message blocks the handler until
  // release is set.
  a.handler = [&](const Message& m) -> Error {
    if (m.body.type == Body::HEARTBEAT) return Error();
    std::unique_lock lk(mu);
    seen.push_back(m.body.payload);
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return Error();
  };
  a.Start();
  b.Start();
  ASSERT_TRUE(a.Connected() && b.Connected());
  for (const char* p : {"1:1", "2:2", "3:3"}) ASSERT_FALSE(b.client->Send(Background(), b.To(a, Body::OFFER, p)));
  {
    std::unique_lock lk(mu);
    // Waits for the first message to reach the handler before checking the server side.
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return !seen.empty(); }));
  }
  // The handler holds the first, the hand-off slot the second, and the
  // reader waits with the third: the stream is busy, not stalled.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& s : lab_->SignalStreams()) {
      // delivered counts what the server pushed on a's stream.
      if (s.peer == a.Pub()) return s.delivered >= 3;
    }
    return false;
  }));
  // Nothing to wait for here but time: several times the threshold plus the
  // probe timeout pass without the watchdog acting.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(a.notifier->Disconnected(), 0);
  // Still one stream per peer: the watchdog never rebuilt a's.
  EXPECT_EQ(lab_->SignalCount("ConnectStream"), 2u);
  {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
  // Once released, all three are handled in the order sent.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() == 3;
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"1:1", "2:2", "3:3"}));
}

TEST_F(SignalClientTest, ServiceRestartIsFollowedByAReconnect) {
  Peer a(addr_), b(addr_);
  int reconnects = 0;
  std::mutex mu;
  // Counts each time a's reconnect listener fires; mu guards the count, which is written on the
  // client's thread.
  a.client->SetOnReconnectedListener([&] {
    std::lock_guard lk(mu);
    reconnects++;
  });
  a.Start();
  b.Start();
  ASSERT_TRUE(a.Connected() && b.Connected());

  // Stopping the server drops both streams; both notifiers must see a disconnect before the
  // restart.
  lab_->StopServer();
  ASSERT_TRUE(a.notifier->WaitDisconnected(1));
  ASSERT_TRUE(b.notifier->WaitDisconnected(1));
  ASSERT_FALSE(lab_->StartServer());
  ASSERT_TRUE(a.notifier->WaitConnected(2));
  ASSERT_TRUE(b.notifier->WaitConnected(2));
  ASSERT_TRUE(Eventually([&] { return lab_->SignalStreams().size() == 2; }));
  {
    std::lock_guard lk(mu);
    // The count is read only after both streams are back on the server.
    EXPECT_EQ(reconnects, 2);
  }
  ASSERT_FALSE(a.client->Send(Background(), a.To(b, Body::OFFER, "x:y")));
  ASSERT_TRUE(b.inbox.WaitCount(1));
  // The receive loop kept running across the restart.
  EXPECT_FALSE(a.done.load());
}

TEST_F(SignalClientTest, StreamEndedByTheServiceIsReopened) {
  struct Case {
    int code;
    std::string log;
  } cases[] = {
      {0, "Signal Service stream closed by server"},
      {14, "Signal Service is unavailable"},
      {13, "Stream receive error: rpc error: code = Internal desc = ended by test"},
  };
  Peer a(addr_);
  a.Start();
  ASSERT_TRUE(a.Connected());
  // Starts at 1 for the first connection; each ended stream must produce one more.
  int connects = 1;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    LogCapture logs;
    // Codes 0, 14 and 13 are gRPC OK, UNAVAILABLE and INTERNAL; each ends a's one stream, and a
    // new one must follow.
    ASSERT_EQ(lab_->EndSignalStreams(a.Pub(), tc.code, "ended by test"), 1);
    ASSERT_TRUE(a.notifier->WaitConnected(++connects));
    EXPECT_TRUE(logs.Contains(tc.log)) << logs.Text();
    EXPECT_TRUE(logs.Contains("disconnected from the Signal service but will retry silently. Reason: "));
  }
  EXPECT_EQ(a.notifier->Disconnected(), 3);
  // The stream ended with code 0 is reported as EOF, and the third, ended with Internal, keeps its
  // code.
  EXPECT_EQ(a.notifier->Errors()[0].Message(), "EOF");
  EXPECT_EQ(CodeOf(a.notifier->Errors()[2]), StatusCode::Internal);
}

TEST_F(SignalClientTest, SendFailsAtOnceWhenTheConnectionIsDown) {
  Peer a(addr_), b(addr_);
  lab_->StopServer();
  // Make the channel try (and fail) to connect, then send while it is in
  // transient failure.
  bool sawNoConnection = false;
  // Up to 200 tries 10 ms apart, about two seconds, for the channel to leave the ready state.
  for (int i = 0; i < 200 && !sawNoConnection; ++i) {
    if (a.client->Ready()) {
      // While the channel still reports ready, the send is only expected to fail against the
      // stopped server, not necessarily with ErrNoConnection.
      EXPECT_TRUE(a.client->Send(Background(), a.To(b, Body::OFFER, "a:b")));
      continue;
    }
    Error err = a.client->Send(Background(), a.To(b, Body::OFFER, "a:b"));
    // Once the channel is not ready, the send must fail with ErrNoConnection rather than wait.
    if (Is(err, ErrNoConnection)) sawNoConnection = true;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sawNoConnection);
}

TEST_F(SignalClientTest, SendRetriesAndGivesUp) {
  struct Case {
    std::string name;
    meshlab::SignalFault fault;
    Duration callerLimit;
    bool ok;
    uint64_t attempts;
    StatusCode code;
  } cases[] = {
      // Three attempts time out; the fourth, with the longest limit, goes through.
      {"fourth attempt", {"delay", "*", 0, "", 500ms, 3}, 0ms, true, 4, StatusCode::OK},
      {"canceled is final", {"fail", "*", 1, "stop", 0ms, -1}, 0ms, false, 1, StatusCode::Canceled},
      {"unavailable four times", {"fail", "*", 14, "down", 0ms, -1}, 0ms, false, 4, StatusCode::Unavailable},
      // The caller's context bounds the whole send.
      {"caller gives up", {"delay", "*", 0, "", 10s, -1}, 100ms, false, 1, StatusCode::DeadlineExceeded},
  };
  // Three short attempts and then a long fourth, so a 500 ms delay times out exactly the first
  // three.
  ClientOptions o = Fast();
  o.sendTimeouts = {150ms, 150ms, 150ms, 5s};
  Peer a(addr_, o), b(addr_);
  b.Start();
  ASSERT_TRUE(b.Connected());
  size_t delivered = 0;
  // Canceled (code 1) is not retried and takes one attempt; unavailable (14) is tried four times;
  // a 100 ms caller deadline under the first 150 ms limit lets only one attempt start.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    lab_->ClearSignalFaults();
    ASSERT_FALSE(lab_->AddSignalFault(tc.fault));
    // Attempts are counted on the server, as the difference around this one call.
    uint64_t before = lab_->SignalCount("Send");
    Context ctx = Background();
    CancelFunc cancel = [] {};
    // A zero callerLimit keeps Background and a no-op cancel; otherwise the caller's own deadline
    // applies.
    if (tc.callerLimit.count() > 0) std::tie(ctx, cancel) = WithTimeout(Background(), tc.callerLimit);
    Error err = a.client->Send(ctx, a.To(b, Body::OFFER, tc.name + ":x"));
    cancel();
    EXPECT_EQ(!err, tc.ok) << err.Message();
    EXPECT_EQ(lab_->SignalCount("Send") - before, tc.attempts);
    if (err) {
      EXPECT_EQ(CodeOf(err), tc.code) << err.Message();
    }
    if (tc.ok) {
      // Only successful cases add to delivered, so b's expected inbox size tracks them.
      ++delivered;
      ASSERT_TRUE(b.inbox.WaitCount(delivered));
    }
  }
  lab_->ClearSignalFaults();
  ASSERT_FALSE(a.client->Send(Background(), a.To(b, Body::OFFER, "last:x")));
  ASSERT_TRUE(b.inbox.WaitCount(delivered + 1));
  // Attempts that timed out were not delivered as well: no duplicates.
  auto msgs = b.inbox.Messages();
  // Only the first case's fourth attempt and the final send arrived.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].body.payload, "fourth attempt:x");
  EXPECT_EQ(msgs[1].body.payload, "last:x");
}

TEST_F(SignalClientTest, DroppedMessageIsLostAndTheNextArrives) {
  Peer a(addr_), b(addr_);
  b.Start();
  ASSERT_TRUE(b.Connected());
  // Drops the next message for b, once.
  ASSERT_FALSE(lab_->AddSignalFault({"drop", b.Pub(), 0, "", 0ms, 1}));
  // Send still succeeds, because the message reached the server before it was dropped.
  ASSERT_FALSE(a.client->Send(Background(), a.To(b, Body::OFFER, "lost:1")));
  ASSERT_FALSE(a.client->Send(Background(), a.To(b, Body::OFFER, "kept:2")));
  ASSERT_TRUE(b.inbox.WaitCount(1));
  EXPECT_EQ(b.inbox.Messages()[0].body.payload, "kept:2");
  EXPECT_EQ(lab_->SignalCount("dropped"), 1u);
}

TEST_F(SignalClientTest, ReceiveEndsWithItsContext) {
  Peer a(addr_);
  a.Start();
  ASSERT_TRUE(a.Connected());
  // Canceling the context ends Receive with no error and leaves the status Disconnected.
  a.Stop();
  EXPECT_TRUE(a.done.load());
  EXPECT_FALSE(a.result) << a.result.Message();
  EXPECT_EQ(a.client->GetStatus(), "Disconnected");
  // Another loop may run afterwards on the same client.
  a.Start();
  ASSERT_TRUE(a.notifier->WaitConnected(2));
}

TEST_F(SignalClientTest, CloseEndsTheLoopAndIsIdempotent) {
  Peer a(addr_), b(addr_);
  a.Start();
  b.Start();
  ASSERT_TRUE(a.Connected());
  // Close ends the running loop, so the thread is joined directly.
  ASSERT_FALSE(a.client->Close());
  a.th.join();
  EXPECT_TRUE(a.done.load());
  EXPECT_EQ(a.result.Message(), "connection to signal has been shut down");
  // A second Close returns no error.
  EXPECT_FALSE(a.client->Close());
  EXPECT_TRUE(Is(a.client->Send(Background(), a.To(b, Body::OFFER, "a:b")), ErrNoConnection));
  EXPECT_FALSE(a.client->Ready());
  EXPECT_EQ(a.client->GetStatus(), "Disconnected");
  // A Receive after Close ends at once.
  EXPECT_EQ(a.client->Receive(Background(), nullptr).Message(), "connection to signal has been shut down");
}

TEST_F(SignalClientTest, CloseFromInsideTheHandler) {
  Peer a(addr_), b(addr_);
  std::atomic<int> calls{0};
  // The handler closes its own client on the first message and returns Close's result.
  a.handler = [&](const Message&) {
    calls++;
    return a.client->Close();
  };
  a.Start();
  b.Start();
  ASSERT_TRUE(a.Connected() && b.Connected());
  ASSERT_FALSE(b.client->Send(Background(), b.To(a, Body::OFFER, "a:b")));
  // join returning shows that a Close from inside the handler ends the loop; calls staying at 1
  // shows that no further message was handled.
  a.th.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(a.result.Message(), "connection to signal has been shut down");
}

TEST_F(SignalClientTest, WaitStreamConnected) {
  Peer a(addr_);
  // Before any loop runs it waits for its context.
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  // With no loop running, the wait lasts until the 50 ms context expires and returns false.
  EXPECT_FALSE(a.client->WaitStreamConnected(ctx));
  cancel();
  std::atomic<bool> woke{false};
  // Started before the loop, so it is blocked when Start opens the stream.
  std::thread waiter([&] { woke = a.client->WaitStreamConnected(Background()); });
  a.Start();
  waiter.join();
  EXPECT_TRUE(woke.load());
  EXPECT_TRUE(a.client->StreamConnected());
  // Once connected, the wait returns true at once.
  EXPECT_TRUE(a.client->WaitStreamConnected(Background()));
  // Closing the client releases a waiter that waits on nothing else.
  a.Stop();
  std::thread late([&] { woke = a.client->WaitStreamConnected(Background()); });
  (void)a.client->Close();
  late.join();
  // The late waiter was released by Close and reports no stream.
  EXPECT_FALSE(woke.load());
}

TEST_F(SignalClientTest, SecondReceiveIsRefused) {
  Peer a(addr_);
  a.Start();
  ASSERT_TRUE(a.Connected());
  // The handler is null here; the call is refused because a loop is already running.
  Error err = a.client->Receive(Background(), nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "signal receive loop is already running");
}

TEST(SignalClient, DialFailureIsReported) {
  LogCapture logs;
  ClientOptions o = Fast();
  o.dialTimeout = 200ms;
  // A short dial timeout and backoff so the failure comes within test time.
  o.dialBackOff = BackOffSettings{20ms, 0.5, 1.5, 50ms, 300ms};
  // A port nobody listens on: bind one and close it.
  auto lab = meshlab::Lab::Start(meshlab::LabOptions{});
  ASSERT_TRUE(lab.ok());
  // Taking the address of a lab and then stopping it leaves a port with no listener.
  std::string addr = (*lab)->SignalAddr();
  (*lab)->Stop();
  auto c = NewClient(Background(), addr, false, WgKey::GeneratePrivate(), o);
  ASSERT_FALSE(c.ok());
  // The error from NewClient starts with "create connection: ", and the log carries the same text.
  EXPECT_EQ(c.error().Message().rfind("create connection: ", 0), 0u) << c.error().Message();
  EXPECT_TRUE(logs.Contains("failed to connect to the signalling server: create connection: ")) << logs.Text();
}

}  // namespace
}  // namespace sl::signal
