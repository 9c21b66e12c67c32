// The remote-job stream against a small service that speaks only Job.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/format.hpp"
#include "core/uuid.hpp"
#include "encryption/encryption.hpp"
#include "management/client/client.hpp"
#include "management/proto/management.grpc.pb.h"
#include "mgmt_test_util.hpp"

namespace sl::mgmt {
namespace {

class JobService final : public management::ManagementService::Service {
 public:
  explicit JobService(grpc::StatusCode end) : end_(end), key_(WgKey::GeneratePrivate()) {}

  grpc::Status GetServerKey(grpc::ServerContext*, const management::Empty*,
                            management::ServerKeyResponse* resp) override {
    resp->set_key(key_.PublicKey().String());
    return grpc::Status::OK;
  }

  // The handshake is decrypted with the client's public key from wgpubkey and the server's private
  // key, the same pair the client uses to seal it; a bad key or body ends the stream with
  // INVALID_ARGUMENT before anything is recorded.
  grpc::Status Job(grpc::ServerContext*,
                   grpc::ServerReaderWriter<management::EncryptedMessage, management::EncryptedMessage>* stream) override {
    // Counted before any check, so every attempt shows up, including the client's retries after an
    // error status.
    streams_++;
    management::EncryptedMessage in;
    if (!stream->Read(&in)) return grpc::Status(grpc::StatusCode::INTERNAL, "no handshake");
    auto peer = WgKey::Parse(in.wgpubkey());
    management::JobRequest hello;
    if (!peer || encryption::DecryptMessage(*peer, key_, in.body(), &hello)) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "bad handshake");
    }
    // Recorded before the end_ check, so the permission and retry tests also see the handshake;
    // HandshakeAndAnswers expects 36 here.
    handshakeIdLen_ = hello.id().size();
    // With a non-OK status the stream ends right after the handshake, and the client sees that
    // status without receiving any request.
    if (end_ != grpc::StatusCode::OK) return grpc::Status(end_, "ended by test");
    // A request without an ID is skipped; the next one is answered.
    for (const char* id : {"", "job-1"}) {
      management::JobRequest jr;
      jr.set_id(id);
      jr.mutable_bundle()->set_upload_url("http://127.0.0.1:1/upload");
      // Replies are sealed in the opposite direction from the handshake: the client's public key
      // and the server's private key.
      auto sealed = encryption::EncryptMessage(*peer, key_, jr);
      management::EncryptedMessage out;
      out.set_wgpubkey(key_.PublicKey().String());
      out.set_body(*sealed);
      stream->Write(out);
    }
    // Only one answer is read; a client that closes first ends the stream with OK and records
    // nothing.
    if (!stream->Read(&in)) return grpc::Status::OK;
    management::JobResponse resp;
    // A response is stored only if it decrypts; the first test waits on this vector, so an
    // undecryptable answer makes it time out.
    if (!encryption::DecryptMessage(*peer, key_, in.body(), &resp)) {
      std::lock_guard lk(mu_);
      responses_.push_back(resp);
    }
    // Hold the stream until the client goes away.
    while (stream->Read(&in)) {
    }
    return grpc::Status::OK;
  }

  // Public so tests can read them directly: the two counters are atomic, and responses_ must be
  // read under mu_.
  std::atomic<int> streams_{0};
  std::atomic<size_t> handshakeIdLen_{0};
  std::mutex mu_;
  std::vector<management::JobResponse> responses_;

 private:
  grpc::StatusCode end_;
  WgKey key_;
};

// Port 0 lets the OS pick a free port; AddListeningPort writes the chosen one into port during
// BuildAndStart, so Addr() is valid only after construction.
struct Server {
  explicit Server(grpc::StatusCode end) : svc(end) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&svc);
    server = b.BuildAndStart();
  }
  // The deadline matters because Job loops until the client leaves; after one second, open streams
  // are cancelled and the destructor does not hang.
  ~Server() { server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  JobService svc;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

std::shared_ptr<Client> Connect(const std::string& addr) {
  ClientOptions o;
  o.protectedDial = false;
  // A 20 ms first back-off lets the retry test reach three streams quickly.
  o.streamBackOff.initialInterval = std::chrono::milliseconds(20);
  auto c = NewClient(Background(), addr, false, WgKey::GeneratePrivate(), o);
  EXPECT_TRUE(c.ok());
  // On failure this returns nullptr after the expectation has failed, so callers then dereference
  // null.
  return c.ok() ? *c : nullptr;
}

TEST(JobStream, HandshakeAndAnswers) {
  Server s(grpc::StatusCode::OK);
  auto c = Connect(s.Addr());
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> calls{0};
  Error result;
  // The context is copied into the thread so it stays alive independently of the structured
  // binding.
  std::thread th([&, ctx = ctx] {
    result = c->Job(ctx, [&](const management::JobRequest& jr) -> std::shared_ptr<management::JobResponse> {
      calls++;
      EXPECT_EQ(jr.id(), "job-1");
      // A null response is still answered. The assertions below show it becomes a failed
      // JobResponse with a fixed reason.
      return nullptr;  // counts as a failed job
    });
  });
  // Cancel only after the server has stored the answer; cancelling earlier could end the stream
  // before the reply is written.
  ASSERT_TRUE(sltest::Eventually([&] {
    std::lock_guard lk(s.svc.mu_);
    return !s.svc.responses_.empty();
  }));
  cancel();
  th.join();
  // Cancelling an open stream counts as an orderly end, so Job returns an empty Error.
  EXPECT_FALSE(result) << result.Message();
  EXPECT_EQ(s.svc.handshakeIdLen_.load(), 36u);
  EXPECT_EQ(calls.load(), 1) << "the request without an ID is skipped";
  std::lock_guard lk(s.svc.mu_);
  ASSERT_EQ(s.svc.responses_.size(), 1u);
  EXPECT_EQ(s.svc.responses_[0].id(), "job-1");
  EXPECT_EQ(s.svc.responses_[0].status(), management::failed);
  EXPECT_EQ(s.svc.responses_[0].reason(), "handler returned nil response");
}

TEST(JobStream, PermissionDeniedIsPermanent) {
  Server s(grpc::StatusCode::PERMISSION_DENIED);
  auto c = Connect(s.Addr());
  // The handler is null because no request ever arrives; exactly one stream proves
  // PermissionDenied is not retried.
  Error err = c->Job(Background(), nullptr);
  EXPECT_EQ(CodeOf(err), StatusCode::PermissionDenied) << err.Message();
  EXPECT_EQ(s.svc.streams_.load(), 1);
}

TEST(JobStream, OtherErrorsRetry) {
  Server s(grpc::StatusCode::UNAVAILABLE);
  auto c = Connect(s.Addr());
  auto [ctx, cancel] = WithCancel(Background());
  // Seeded with a non-empty error so the last check proves the thread assigned a real result.
  Error result = Errorf("not finished");
  std::thread th([&, ctx = ctx] { result = c->Job(ctx, nullptr); });
  // Three streams show that UNAVAILABLE is retried at least twice.
  ASSERT_TRUE(sltest::Eventually([&] { return s.svc.streams_.load() >= 3; }));
  cancel();
  th.join();
  // Cancelled while a stream is open: an orderly end; while waiting to
  // retry: the context's error.
  EXPECT_TRUE(!result || Is(result, ErrCanceled)) << result.Message();
  EXPECT_NE(result.Message(), "not finished");
}

}  // namespace
}  // namespace sl::mgmt
