// The lab's signal service, spoken to with plain gRPC stubs so that every
// wire detail (headers, status codes, order) is visible.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/netip.hpp"
#include "management/client/client.hpp"
#include "management/proto/management.pb.h"
#include "signal/proto/signalexchange.grpc.pb.h"
#include "tools/meshlab/admin_http.hpp"
#include "tools/meshlab/lab.hpp"
#include "support/http.hpp"

extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace sl::meshlab {
namespace {

using namespace std::chrono_literals;
using signalexchange::EncryptedMessage;
using Stub = signalexchange::SignalExchange::Stub;

constexpr const char* kKey = "a2c8e62b-38f5-4553-b31e-dd66c696cebb";

EncryptedMessage Msg(const std::string& from, const std::string& to, const std::string& body) {
  EncryptedMessage m;
  m.set_key(from);
  m.set_remotekey(to);
  m.set_body(body);
  return m;
}

// One registered stream, read on a thread of its own.
class RawStream {
 public:
  // Opens ConnectStream, sending the peer-id header only when sendHeader is true, so false sends
  // no metadata at all, which differs from sending an empty value. The constructor blocks until
  // the server's initial metadata arrives, so Registered() is settled before it returns. A reader
  // thread then collects every incoming message until the stream ends.
  RawStream(Stub* stub, const std::string& peerID, bool sendHeader = true) {
    if (sendHeader) ctx_.AddMetadata("x-orvantis-peer-id", peerID);
    stream_ = stub->ConnectStream(&ctx_);
    // Blocks until the server sends its headers or ends the call. Without this wait,
    // GetServerInitialMetadata would be read before the server had answered, and registered_ would
    // always be false.
    stream_->WaitForInitialMetadata();
    const auto& md = ctx_.GetServerInitialMetadata();
    // Only the presence of the registration header counts; its value is never read.
    registered_ = md.find("x-orvantis-peer-registered") != md.end();
    // The thread captures this, so it must be joined before any member is destroyed. Close does
    // the join, and the destructor calls Close.
    reader_ = std::thread([this] {
      EncryptedMessage m;
      // Each message is appended and signalled under mu_, so WaitCount wakes on every arrival.
      while (stream_->Read(&m)) {
        std::lock_guard lk(mu_);
        got_.push_back(m);
        cv_.notify_all();
      }
      // Read returned false, meaning the server ended the stream or the client cancelled it.
      // Setting ended_ under the lock and notifying lets WaitEnded return.
      std::lock_guard lk(mu_);
      ended_ = true;
      cv_.notify_all();
    });
  }
  // Calling Close here joins the reader thread on every path, including after a failed ASSERT. The
  // status is discarded.
  ~RawStream() { (void)Close(); }

  bool Registered() const { return registered_; }
  bool Write(const EncryptedMessage& m) { return stream_->Write(m); }
  // Counts every message received so far, not new ones. Callers therefore pass running totals:
  // WaitCount(2) after WaitCount(1) waits for one more.
  bool WaitCount(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return got_.size() >= n; });
  }
  bool WaitEnded(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return ended_; });
  }
  // Returns a copy, so the caller can inspect it while the reader thread keeps appending.
  std::vector<EncryptedMessage> Got() {
    std::lock_guard lk(mu_);
    return got_;
  }
  // Cancels unless the server ended the stream; the final status.
  grpc::Status Close() {
    // Close may run twice, once from the test and once from the destructor. The second call
    // returns the stored status without joining again.
    if (closed_) return status_;
    closed_ = true;
    // WaitEnded(0ms) only checks the flag. If the server has not ended the stream, the call is
    // cancelled so Read returns and the join cannot hang; Finish then reports a cancellation
    // rather than a server code.
    if (!WaitEnded(0ms)) ctx_.TryCancel();
    // Finish is called only after the reader thread has seen Read return false.
    reader_.join();
    status_ = stream_->Finish();
    return status_;
  }

 private:
  // Declared before stream_, so by reverse declaration order it is destroyed after the stream.
  grpc::ClientContext ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<EncryptedMessage, EncryptedMessage>> stream_;
  bool registered_ = false;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<EncryptedMessage> got_;
  bool ended_ = false;
  bool closed_ = false;
  grpc::Status status_;
};

using sltest::Http;

// Each test gets a fresh lab. Its admin server listens on a port the OS picks, and it holds one
// setup key. A channel and stub point at the lab's signal address.
class SignalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LabOptions o;
    o.adminListen = "127.0.0.1:0";
    o.setupKeys.push_back({kKey, "reusable", true, std::nullopt});
    auto lab = Lab::Start(o);
    // A failed ASSERT in SetUp ends the test with lab_ still null, which is why TearDown checks
    // it.
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    lab_ = std::move(*lab);
    channel_ = grpc::CreateChannel(lab_->SignalAddr(), grpc::InsecureChannelCredentials());
    stub_ = signalexchange::SignalExchange::NewStub(channel_);
  }
  void TearDown() override {
    if (lab_) lab_->Stop();
  }
  // Makes a unary Send with an absolute deadline and checks only the status; the response is
  // discarded. The 10 s default can be shortened, as the delay-fault case does with 50 ms.
  grpc::Status Send(const EncryptedMessage& m, Duration limit = 10s) {
    grpc::ClientContext c;
    c.set_deadline(std::chrono::system_clock::now() + limit);
    EncryptedMessage resp;
    return stub_->Send(&c, m, &resp);
  }
  // Every call makes a fresh key, so peers never collide within a test. It also gives the
  // well-formed peer id that the refused cases ("not-a-key", "AAAA") lack.
  static std::string NewKey() { return WgKey::GeneratePrivate().PublicKey().String(); }
  // Polls up to 2000 times at 5 ms, about 10 s in all, until the lab lists exactly n streams.
  // Ended streams leave the list on the server's own schedule, not when the client sees the end.
  bool WaitStreams(size_t n) {
    for (int i = 0; i < 2000; ++i) {
      if (lab_->SignalStreams().size() == n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::unique_ptr<Lab> lab_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;
};

TEST_F(SignalServiceTest, StreamIsRegisteredByItsPeerID) {
  std::string a = NewKey();
  RawStream s(stub_.get(), a);
  EXPECT_TRUE(s.Registered()) << "the header comes before any message";
  auto streams = lab_->SignalStreams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].peer, a);

  struct Case {
    bool send;
    std::string id;
  } refused[] = {{false, ""}, {true, ""}, {true, "not-a-key"}, {true, "AAAA"}};
  for (const auto& tc : refused) {
    SCOPED_TRACE(tc.id);
    RawStream bad(stub_.get(), tc.id, tc.send);
    EXPECT_FALSE(bad.Registered());
    // Waiting for the server to end the stream first keeps Close from cancelling it; otherwise the
    // status would be a client cancellation instead of UNAUTHENTICATED.
    ASSERT_TRUE(bad.WaitEnded());
    auto st = bad.Close();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(st.error_message(), "missing or invalid x-orvantis-peer-id header");
  }
  // The count is still one, so no refused stream was ever added to the list.
  EXPECT_EQ(lab_->SignalStreams().size(), 1u);
}

TEST_F(SignalServiceTest, RoutesByRecipientInOrderAndUnchanged) {
  std::string a = NewKey(), b = NewKey();
  RawStream sa(stub_.get(), a), sb(stub_.get(), b);
  ASSERT_TRUE(sa.Registered() && sb.Registered());
  std::vector<std::string> bodies;
  for (int i = 0; i < 300; ++i) {
    // Each body starts with its index and "|", then has i % 50 bytes of (i*31+j)&0xff. For
    // example, i=2 gives "2|" then bytes 62 and 63, and i=0 gives just "0|". The prefix makes
    // every body distinct, so comparing by position checks order, and the extra bytes include
    // non-text values.
    std::string body = Sprintf("%d|", i);
    for (int j = 0; j < i % 50; ++j) body.push_back(static_cast<char>((i * 31 + j) & 0xff));
    bodies.push_back(body);
    ASSERT_TRUE(Send(Msg(a, b, body)).ok()) << i;
  }
  ASSERT_TRUE(sb.WaitCount(300));
  auto got = sb.Got();
  ASSERT_EQ(got.size(), 300u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].body(), bodies[i]) << i;
    EXPECT_EQ(got[i].key(), a);
    EXPECT_EQ(got[i].remotekey(), b);
  }
  EXPECT_TRUE(sa.Got().empty());
  // Per-peer message counts follow the sender: a has 300, b has 0 because it only received, and
  // "*" gives the total.
  EXPECT_EQ(lab_->SignalCount("routed"), 300u);
  EXPECT_EQ(lab_->SignalCount("Send"), 300u);
  EXPECT_EQ(lab_->SignalPeerMessages(a), 300u);
  EXPECT_EQ(lab_->SignalPeerMessages(b), 0u);
  EXPECT_EQ(lab_->SignalPeerMessages("*"), 300u);
}

// No stream is opened here. A well-formed recipient with no stream gives NOT_FOUND, while a
// malformed recipient or sender gives INVALID_ARGUMENT.
TEST_F(SignalServiceTest, SendErrors) {
  std::string a = NewKey(), b = NewKey();
  struct Case {
    EncryptedMessage m;
    grpc::StatusCode code;
  } cases[] = {
      {Msg(a, b, "x"), grpc::StatusCode::NOT_FOUND},  // b has no stream
      {Msg(a, "nope", "x"), grpc::StatusCode::INVALID_ARGUMENT},
      {Msg("nope", b, "x"), grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& tc : cases) EXPECT_EQ(Send(tc.m).error_code(), tc.code) << tc.m.remotekey();
}

TEST_F(SignalServiceTest, HeartbeatReturnsToItsSender) {
  std::string a = NewKey();
  RawStream sa(stub_.get(), a);
  ASSERT_TRUE(Send(Msg(a, a, "hb")).ok());
  ASSERT_TRUE(sa.WaitCount(1));
  EXPECT_EQ(sa.Got()[0].body(), "hb");
  // A message a peer sends to itself comes back on its own stream but is not counted as a peer
  // message. A send to a key with no stream still counts for the sender, so a reaches 1.
  EXPECT_EQ(lab_->SignalPeerMessages("*"), 0u) << "a probe to oneself is no message to a peer";
  // Counted even when the recipient has no stream.
  EXPECT_EQ(Send(Msg(a, NewKey(), "x")).error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(lab_->SignalPeerMessages(a), 1u);
}

TEST_F(SignalServiceTest, MessagesOnTheStreamAreRoutedForTheirOwnSenderOnly) {
  std::string a = NewKey(), b = NewKey(), c = NewKey();
  RawStream sa(stub_.get(), a), sb(stub_.get(), b);
  // a's stream carries a message claiming sender c. It is dropped, counted as "dropped", and never
  // reaches b.
  ASSERT_TRUE(sa.Write(Msg(c, b, "forged")));
  ASSERT_TRUE(sa.Write(Msg(a, b, "genuine")));
  // Waiting for "genuine" before the unary Send fixes the order between the two paths; without it,
  // "after" could arrive first.
  ASSERT_TRUE(sb.WaitCount(1));
  ASSERT_TRUE(Send(Msg(a, b, "after")).ok());
  ASSERT_TRUE(sb.WaitCount(2));
  auto got = sb.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body(), "genuine");
  EXPECT_EQ(got[1].body(), "after");
  EXPECT_EQ(lab_->SignalCount("dropped"), 1u);
}

TEST_F(SignalServiceTest, NewerStreamReplacesTheOlderAndTakesItsQueue) {
  std::string a = NewKey(), b = NewKey();
  RawStream old(stub_.get(), a);
  // Stalling the first stream makes the service hold messages "1" and "2" in its queue instead of
  // delivering them.
  ASSERT_EQ(lab_->StallSignalStreams(a), 1);
  ASSERT_TRUE(Send(Msg(b, a, "1")).ok());
  ASSERT_TRUE(Send(Msg(b, a, "2")).ok());
  RawStream newer(stub_.get(), a);
  ASSERT_TRUE(newer.Registered());
  // Registering the same peer again ends the old stream with ABORTED. The old stream received
  // nothing, and the newer one gets the held "1" and "2" before "3", so the queue moved over
  // rather than being flushed or lost.
  ASSERT_TRUE(old.WaitEnded());
  auto st = old.Close();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::ABORTED) << st.error_message();
  EXPECT_TRUE(old.Got().empty());
  ASSERT_TRUE(Send(Msg(b, a, "3")).ok());
  ASSERT_TRUE(newer.WaitCount(3));
  auto got = newer.Got();
  EXPECT_EQ(got[0].body(), "1");
  EXPECT_EQ(got[1].body(), "2");
  EXPECT_EQ(got[2].body(), "3");
  EXPECT_EQ(lab_->SignalStreams().size(), 1u);
}

TEST_F(SignalServiceTest, StallHoldsMessagesUntilCleared) {
  std::string a = NewKey(), b = NewKey();
  RawStream sa(stub_.get(), a), sb(stub_.get(), b);
  // "*" stalls every listed stream and returns how many it stalled: here 2.
  EXPECT_EQ(lab_->StallSignalStreams("*"), 2);
  ASSERT_TRUE(Send(Msg(b, a, "held")).ok());
  auto views = lab_->SignalStreams();
  for (const auto& v : views) {
    EXPECT_TRUE(v.stalled);
    // The held message sits on the recipient a's queue; b's queue stays empty.
    EXPECT_EQ(v.queued, v.peer == a ? 1u : 0u);
  }
  EXPECT_TRUE(sa.Got().empty());
  // Clearing faults also releases the stall, so the held message is then delivered.
  lab_->ClearSignalFaults();
  ASSERT_TRUE(sa.WaitCount(1));
  EXPECT_EQ(sa.Got()[0].body(), "held");
}

TEST_F(SignalServiceTest, FullQueueIsReportedToTheSender) {
  std::string a = NewKey(), b = NewKey();
  RawStream sb(stub_.get(), b);
  ASSERT_EQ(lab_->StallSignalStreams(b), 1);
  // With b stalled, 1024 sends are accepted and queued. The 1025th gets RESOURCE_EXHAUSTED back to
  // the sender, and after clearing, all 1024 are delivered.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(Send(Msg(a, b, "m")).ok()) << i;
  EXPECT_EQ(Send(Msg(a, b, "one too many")).error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  lab_->ClearSignalFaults();
  ASSERT_TRUE(sb.WaitCount(1024));
}

TEST_F(SignalServiceTest, FaultSwitches) {
  std::string a = NewKey(), b = NewKey();
  RawStream sb(stub_.get(), b);

  // drop: the sender hears success, nothing arrives.
  ASSERT_FALSE(lab_->AddSignalFault({"drop", b, 0, "", 0ms, 1}));
  ASSERT_TRUE(Send(Msg(a, b, "dropped")).ok());
  // fail: the call fails with the code.
  ASSERT_FALSE(lab_->AddSignalFault({"fail", b, 9, "nope", 0ms, 1}));
  auto st = Send(Msg(a, b, "failed"));
  EXPECT_EQ(st.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(st.error_message(), "nope");
  // delay: held past the caller's deadline, then not delivered.
  ASSERT_FALSE(lab_->AddSignalFault({"delay", b, 0, "", 300ms, 1}));
  // A 300 ms hold against a 50 ms deadline makes the caller time out, and "late" never arrives:
  // only two bodies reach b.
  EXPECT_EQ(Send(Msg(a, b, "late"), 50ms).error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // delay within the deadline: delivered after the hold.
  ASSERT_FALSE(lab_->AddSignalFault({"delay", "*", 0, "", 100ms, 1}));
  EXPECT_TRUE(Send(Msg(a, b, "delayed")).ok());
  ASSERT_TRUE(Send(Msg(a, b, "plain")).ok());
  ASSERT_TRUE(sb.WaitCount(2));
  auto got = sb.Got();
  // Of the five sends, only "delayed" and "plain" arrive; "dropped", "failed" and "late" do not.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body(), "delayed");
  EXPECT_EQ(got[1].body(), "plain");

  // refuse and no-header act on streams opened by the peer.
  std::string c = NewKey();
  // refuse ends a new stream from c with code 14, UNAVAILABLE, before the registration header is
  // sent.
  ASSERT_FALSE(lab_->AddSignalFault({"refuse", c, 14, "go away", 0ms, 1}));
  {
    RawStream refused(stub_.get(), c);
    EXPECT_FALSE(refused.Registered());
    ASSERT_TRUE(refused.WaitEnded());
    EXPECT_EQ(refused.Close().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  // no-header leaves c's stream open but without the registration header. Sends to c then get
  // NOT_FOUND, so such a stream is not routable either.
  ASSERT_FALSE(lab_->AddSignalFault({"no-header", c, 0, "", 0ms, 1}));
  {
    RawStream unregistered(stub_.get(), c);
    EXPECT_FALSE(unregistered.Registered());
    EXPECT_EQ(Send(Msg(a, c, "x")).error_code(), grpc::StatusCode::NOT_FOUND);
  }
  // A third stream from c registers normally, so neither earlier stream fault still applies to c.
  RawStream fine(stub_.get(), c);
  EXPECT_TRUE(fine.Registered());

  // Bad faults are refused with a reason.
  EXPECT_TRUE(lab_->AddSignalFault({"explode", "*", 0, "", 0ms, 1}));
  EXPECT_TRUE(lab_->AddSignalFault({"drop", "nobody", 0, "", 0ms, 1}));
  EXPECT_TRUE(lab_->AddSignalFault({"fail", "*", 17, "", 0ms, 1}));
}

TEST_F(SignalServiceTest, EndStreamsWithACode) {
  std::string a = NewKey(), b = NewKey();
  RawStream sa(stub_.get(), a), sb(stub_.get(), b);
  // Returns the number of streams ended. Code 13 arrives as INTERNAL with the given message.
  EXPECT_EQ(lab_->EndSignalStreams(a, 13, "bye"), 1);
  ASSERT_TRUE(sa.WaitEnded());
  auto st = sa.Close();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "bye");
  // Waits until a's ended stream has left the list, so the "*" call ends only b and returns 1
  // rather than 2.
  ASSERT_TRUE(WaitStreams(1));
  EXPECT_EQ(lab_->EndSignalStreams("*", 14, "all"), 1);
  ASSERT_TRUE(sb.WaitEnded());
}

TEST_F(SignalServiceTest, ServerStopEndsStreamsAndRestartServesAgain) {
  std::string a = NewKey();
  {
    RawStream sa(stub_.get(), a);
    // Stopping the server ends open streams with UNAVAILABLE. After a restart, the same channel
    // and stub reach it again and the same peer id registers anew.
    lab_->StopServer();
    ASSERT_TRUE(sa.WaitEnded());
    EXPECT_EQ(sa.Close().error_code(), grpc::StatusCode::UNAVAILABLE);
  }
  ASSERT_FALSE(lab_->StartServer());
  RawStream again(stub_.get(), a);
  EXPECT_TRUE(again.Registered());
}

TEST_F(SignalServiceTest, PeersAreToldWhereTheSignalServiceIs) {
  mgmt::ClientOptions co;
  co.protectedDial = false;
  auto c = mgmt::NewClient(Background(), lab_->ManagementAddr(), false, WgKey::GeneratePrivate(), co);
  ASSERT_TRUE(c.ok());
  // Registration uses the lab's setup key kKey. The returned config must name the lab's signal
  // address as the signal URI, with protocol HTTP.
  auto r = (*c)->Register(Background(), kKey, "", {}, "", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->skylaceconfig().signal().uri(), lab_->SignalAddr());
  EXPECT_EQ((*r)->skylaceconfig().signal().protocol(), management::HostConfig::HTTP);
}

TEST_F(SignalServiceTest, AdminEndpoints) {
  std::string admin = lab_->AdminAddr();
  std::string a = NewKey();
  RawStream sa(stub_.get(), a);

  // The admin listing of streams is a JSON array with one object per stream.
  auto [st, body] = Http(admin, "GET", "/api/signal/streams");
  ASSERT_EQ(st, 200) << body;
  auto doc = json::Parse(body);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->size(), 1u);
  EXPECT_EQ((*doc)[0].at("peer"), a);

  auto [st2, body2] = Http(admin, "POST", "/api/signal/streams/stall", json::Write({{"peer", a}}, json::Layout::Compact));
  ASSERT_EQ(st2, 200) << body2;
  EXPECT_EQ(json::Parse(body2)->at("stalled"), 1);
  auto [st3, body3] = Http(admin, "GET", "/api/state");
  ASSERT_EQ(st3, 200);
  auto state = json::Parse(body3);
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(state->at("signal").at("streams")[0].at("stalled"), true);

  auto [st4, body4] = Http(admin, "POST", "/api/signal/faults", R"({"action":"drop","peer":"*","count":2})");
  ASSERT_EQ(st4, 200) << body4;
  // A drop fault for "*" shows up as one entry in the state's fault count. DELETE removes all
  // faults, and the next check shows it also resumes stalled streams.
  EXPECT_EQ(json::Parse(Http(admin, "GET", "/api/state").second)->at("signal").at("faults"), 1);
  EXPECT_EQ(Http(admin, "DELETE", "/api/signal/faults").first, 200);
  EXPECT_EQ(json::Parse(Http(admin, "GET", "/api/state").second)->at("signal").at("faults"), 0);
  EXPECT_FALSE(lab_->SignalStreams()[0].stalled) << "clearing resumes stalled streams";

  auto [st5, body5] =
      Http(admin, "POST", "/api/signal/streams/end", R"({"peer":"*","code":10,"message":"admin says bye"})");
  ASSERT_EQ(st5, 200) << body5;
  EXPECT_EQ(json::Parse(body5)->at("ended"), 1);
  ASSERT_TRUE(sa.WaitEnded());
  EXPECT_EQ(sa.Close().error_code(), grpc::StatusCode::ABORTED);

  struct Case {
    std::string method, path, body;
    int want;
    std::string text;
  } bad[] = {
      {"POST", "/api/signal/faults", R"({"action":"explode"})", 400, "unknown signal fault action"},
      {"POST", "/api/signal/faults", R"({"action":"drop","peer":"x"})", 400, "neither"},
      {"POST", "/api/signal/faults", R"({"action":"fail","code":99})", 400, "gRPC status code"},
      {"POST", "/api/signal/faults", R"({"action":"delay","delay":"soon"})", 400, "delay must be a duration"},
      {"POST", "/api/signal/faults", R"(["drop"])", 400, "want a JSON object"},
      {"POST", "/api/signal/streams/end", R"({"code":"x"})", 400, "code"},
      {"POST", "/api/signal/streams/stall", R"({"peer":5})", 400, "peer"},
      {"GET", "/api/signal/nothing", "", 404, "no such endpoint"},
  };
  for (const auto& tc : bad) {
    auto [code, text] = Http(admin, tc.method, tc.path, tc.body);
    EXPECT_EQ(code, tc.want) << tc.path << " " << tc.body << " -> " << text;
    // Only a fragment of the error text must appear in the response, not the whole message.
    EXPECT_NE(text.find(tc.text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace sl::meshlab
