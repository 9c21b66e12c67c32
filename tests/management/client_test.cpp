/*
 * Exercises the management client against an in-process meshlab server: configuration helpers,
 * registration and login, the Sync stream and its reconnection, device-flow login, TLS trust and
 * exposures. LabTest starts a fresh lab with three setup keys for each test and builds clients
 * with FastOptions. SyncRunner runs the blocking Sync on its own thread and hands out updates and
 * the final result through a mutex and condition variable. Most checks pair the client's return
 * values with the lab's per-method RPC counters (Calls) and stored state (Peers, Exposures) to
 * show how many calls a path made. Environment variables set by a test are unset before it ends,
 * so later clients see defaults.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "core/format.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "encryption/encryption.hpp"
#include "management/client/client.hpp"
#include "management/client/grpc_conn.hpp"
#include "management/proto/management.grpc.pb.h"
#include "mgmt_test_util.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "tools/meshlab/lab.hpp"

// gRPC's resolver library keeps a few bytes for the life of the process
// after resolving "localhost"; not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcares.so\n"; }

namespace sl::mgmt {
namespace {

using sltest::Eventually;
using sltest::RecordingNotifier;

// Registered in SetUp as the reusable key; Registered() uses it for every peer it creates.
constexpr const char* kKey = "a2c8e62b-38f5-4553-b31e-dd66c696cebb";
// Registered as the one-off key: SetupKeyRules shows that a second registration with it is refused
// with "setup key was already used".
constexpr const char* kOnceKey = "0b5a3a52-3a8e-4f5e-9f41-6f5d1c1f2a10";

// Fixed system info that differs only in hostname; SystemMetaFields shows osVersion becoming both
// core and osversion, and kernel becoming the lower-cased goos.
SystemInfo Info(const std::string& host) {
  SystemInfo i;
  i.hostname = host;
  i.osVersion = "12";
  i.kernel = "Linux";
  return i;
}

// Fast policies so that reconnect tests take milliseconds, with the shape of
// the real ones.
ClientOptions FastOptions() {
  ClientOptions o;
  // Dials the server directly; TestCA turns this on to go through the local forwarder.
  o.protectedDial = false;
  o.dialTimeout = std::chrono::seconds(5);
  // Fields are initial interval, randomization factor, multiplier, max interval and max elapsed
  // time, in the order BackOffPolicies reads them; waits here are capped at 400 ms, and the
  // one-hour limit keeps Sync retrying for the whole test.
  o.streamBackOff = BackOffSettings{std::chrono::milliseconds(50), 1.0, 1.7, std::chrono::milliseconds(400),
                                    std::chrono::hours(1)};
  // TestCA shortens this policy's elapsed limit to make a failing client creation end quickly.
  o.shortBackOff = BackOffSettings{std::chrono::milliseconds(20), 0.5, 1.5, std::chrono::milliseconds(200),
                                   std::chrono::seconds(5)};
  return o;
}

class LabTest : public ::testing::Test {
 protected:
  // Each test gets a new lab and so a clean address pool, call counters and peer list.
  void SetUp() override {
    meshlab::LabOptions o;
    o.setupKeys.push_back({kKey, "reusable", true, std::nullopt});
    o.setupKeys.push_back({kOnceKey, "once", false, std::nullopt});
    // The third field is true for the reusable keys and false for the one-off key; the last is an
    // expiry, absent for the first two and an hour in the past here.
    o.setupKeys.push_back({"c2f0e1d4-1111-4222-8333-944455556666", "expired", true, Time::Now().Add(-std::chrono::hours(1))});
    auto lab = meshlab::Lab::Start(std::move(o));
    // After a fatal failure in SetUp gtest skips the body, and lab_ stays null, which TearDown
    // checks.
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    lab_ = std::move(*lab);
  }
  void TearDown() override {
    if (lab_) lab_->Stop();
  }

  // Returns nullptr when NewClient fails, after recording a non-fatal failure, so callers must
  // check the pointer.
  std::shared_ptr<Client> NewPeer(WgKey key, ClientOptions o = FastOptions()) {
    auto c = NewClient(Background(), lab_->ManagementAddr(), false, key, std::move(o));
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
    return c.ok() ? *c : nullptr;
  }

  // A failed registration is only recorded; the client is still returned.
  std::shared_ptr<Client> Registered(WgKey key, const std::string& host) {
    auto c = NewPeer(key);
    if (!c) return nullptr;
    auto r = c->Register(Background(), kKey, "", Info(host), "", {});
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Message());
    return c;
  }

  std::unique_ptr<meshlab::Lab> lab_;
};

// Collects updates from a Sync running on its own thread.
class SyncRunner {
 public:
  // ctx_ is assigned before the thread starts because the thread reads it. Sync blocks until the
  // context is cancelled or the stream ends for good, and the callback's empty Error accepts each
  // update.
  SyncRunner(std::shared_ptr<Client> c, const std::string& host) : c_(std::move(c)) {
    std::tie(ctx_, cancel_) = WithCancel(Background());
    th_ = std::thread([this, host] {
      result_ = c_->Sync(ctx_, Info(host), [this](const management::SyncResponse& u) {
        std::lock_guard lk(mu_);
        updates_.push_back(u);
        cv_.notify_all();
        return Error();
      });
      // done_ is set only after Sync has returned, so WaitDone tells a finished Sync from one
      // still retrying.
      std::lock_guard lk(mu_);
      done_ = true;
      cv_.notify_all();
    });
  }
  // Cancelling and joining before the members are destroyed keeps the thread from touching them
  // afterwards; a second Stop only cancels again, since join runs only while the thread is
  // joinable.
  ~SyncRunner() { Stop(); }
  void Stop() {
    cancel_();
    if (th_.joinable()) th_.join();
  }
  // Returns false if fewer than n updates arrived within the limit; n counts every update since
  // the runner started, not only new ones.
  bool WaitUpdates(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return updates_.size() >= n; });
  }
  bool WaitDone(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return done_; });
  }
  // Returns a copy, so callers can inspect updates while the thread keeps appending.
  std::vector<management::SyncResponse> Updates() {
    std::lock_guard lk(mu_);
    return updates_;
  }
  // Read after WaitDone or Stop; an empty Error then means Sync ended in order.
  Error Result() {
    std::lock_guard lk(mu_);
    return result_;
  }

 private:
  std::shared_ptr<Client> c_;
  Context ctx_;
  CancelFunc cancel_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<management::SyncResponse> updates_;
  Error result_;
  bool done_ = false;
};

// Unset, non-numeric, zero, negative and empty values all fall back to 16777216 bytes (16 × 1024 ×
// 1024); only the positive integer is used as given.
TEST(ManagementClientConfig, MaxMessageSizeFromEnv) {
  struct Case {
    std::optional<std::string> value;
    int want;
  } cases[] = {
      {std::nullopt, 16777216}, {"abc", 16777216}, {"0", 16777216},
      {"-5", 16777216},         {"", 16777216},    {"33554432", 33554432},
  };
  for (const auto& tc : cases) {
    if (tc.value) {
      setenv(kEnvMaxMsgSize, tc.value->c_str(), 1);
    } else {
      unsetenv(kEnvMaxMsgSize);
    }
    EXPECT_EQ(MaxRecvMsgSizeFromEnv(), tc.want) << tc.value.value_or("<unset>");
  }
  // Unset so that clients created by later tests get the default limit.
  unsetenv(kEnvMaxMsgSize);
}

TEST(ManagementClientConfig, BackOffPolicies) {
  auto s = ShortBackOff();
  EXPECT_EQ(s.initialInterval, std::chrono::milliseconds(500));
  EXPECT_EQ(s.randomizationFactor, 0.5);
  EXPECT_EQ(s.multiplier, 1.5);
  EXPECT_EQ(s.maxInterval, std::chrono::seconds(60));
  EXPECT_EQ(s.maxElapsedTime, std::chrono::seconds(10));
  auto st = StreamBackOff();
  EXPECT_EQ(st.initialInterval, std::chrono::milliseconds(800));
  EXPECT_EQ(st.randomizationFactor, 1.0);
  EXPECT_EQ(st.multiplier, 1.7);
  EXPECT_EQ(st.maxInterval, std::chrono::seconds(10));
  EXPECT_EQ(st.maxElapsedTime, std::chrono::hours(24 * 90));
  // The first stream wait lies within 0..1.6 s and the interval grows by 1.7.
  ExponentialBackOff b(st, nullptr, [] { return 0.999; });
  auto first = b.NextBackOff();
  ASSERT_TRUE(first);
  // A random source of 0.999 puts the first wait at the top of the 800 ms ± 800 ms range, just
  // under 1600 ms.
  EXPECT_LE(*first, std::chrono::milliseconds(1600));
  // 800 ms × 1.7 = 1360 ms after one step.
  EXPECT_EQ(b.CurrentInterval(), std::chrono::nanoseconds(std::chrono::milliseconds(1360)));
}

TEST(ManagementClientConfig, SystemMetaFields) {
  SystemInfo i = Info("box");
  i.networkAddresses.push_back({*Prefix::Parse("192.0.2.5/24"), "aa:bb:cc:dd:ee:ff"});
  i.serverSSHAllowed = true;
  i.enableSSHRoot = true;  // not sent
  management::PeerSystemMeta m;
  FillPeerSystemMeta(i, &m);
  EXPECT_EQ(m.core(), "12");
  EXPECT_EQ(m.osversion(), "12");
  EXPECT_EQ(m.goos(), "linux");
  ASSERT_EQ(m.networkaddresses_size(), 1);
  EXPECT_EQ(m.networkaddresses(0).netip(), "192.0.2.5/24");
  EXPECT_TRUE(m.flags().serversshallowed());
  EXPECT_FALSE(m.flags().enablesshroot());
  // Default info advertises two capabilities and sync message version 1.
  ASSERT_EQ(m.capabilities_size(), 2);
  EXPECT_EQ(m.capabilities(0), management::PeerCapabilitySourcePrefixes);
  EXPECT_EQ(m.capabilities(1), management::PeerCapabilityIPv6Overlay);
  EXPECT_EQ(m.syncmessageversion(), 1);
  i.disableIPv6 = true;
  i.syncMessageVersion = 3;
  // Refilling the same message shows that repeated fields are replaced rather than appended: with
  // IPv6 disabled one capability remains.
  FillPeerSystemMeta(i, &m);
  ASSERT_EQ(m.capabilities_size(), 1);
  EXPECT_TRUE(m.flags().disableipv6());
  EXPECT_EQ(m.syncmessageversion(), 3);
}

TEST_F(LabTest, RegisterThenLoginKeepsAddress) {
  WgKey key = WgKey::GeneratePrivate();
  auto c = NewPeer(key);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->GetServerURL(), lab_->ManagementAddr());

  auto unknown = c->Login(Background(), Info("alpha"), "", {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(CodeOf(unknown.error()), StatusCode::PermissionDenied);
  // Calls counts RPCs per method on the server, so exactly one Login attempt was made.
  EXPECT_EQ(lab_->Calls("Login"), 1u) << "PermissionDenied is not retried";

  auto reg = c->Register(Background(), kKey, "", Info("alpha"), "ssh-ed25519 AAAA", {"extra"});
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  const std::string addr = (*reg)->peerconfig().address();
  EXPECT_EQ(addr, "100.64.0.1/16");
  EXPECT_EQ((*reg)->peerconfig().fqdn(), "alpha.meshlab.internal");

  for (int i = 0; i < 2; ++i) {
    auto again = c->Login(Background(), Info("alpha"), "", {});
    ASSERT_TRUE(again.ok()) << again.error().Message();
    EXPECT_EQ((*again)->peerconfig().address(), addr);
  }
  // A fresh client for the same key (a restart of the peer) gets the same address.
  auto c2 = NewPeer(key);
  auto third = c2->Login(Background(), Info("alpha"), "", {});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)->peerconfig().address(), addr);

  // A second peer must get a different address from the first.
  auto other = Registered(WgKey::GeneratePrivate(), "beta");
  auto peers = lab_->Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_NE(peers[0].ip, peers[1].ip);
}

TEST_F(LabTest, SetupKeyRules) {
  auto a = NewPeer(WgKey::GeneratePrivate());
  auto b = NewPeer(WgKey::GeneratePrivate());
  auto first = a->Register(Background(), kOnceKey, "", Info("a"), "", {});
  ASSERT_TRUE(first.ok()) << first.error().Message();
  struct Case {
    std::string name, key, want;
  } cases[] = {
      {"used one-off", kOnceKey, "setup key was already used"},
      {"expired", "c2f0e1d4-1111-4222-8333-944455556666", "setup key is expired"},
      {"unknown", "11111111-2222-4333-8444-555555555555", "invalid setup key"},
  };
  for (const auto& tc : cases) {
    // Registration goes through the Login RPC, and each refused key costs exactly one call:
    // PermissionDenied is not retried.
    uint64_t before = lab_->Calls("Login");
    auto r = b->Register(Background(), tc.key, "", Info("b"), "", {});
    ASSERT_FALSE(r.ok()) << tc.name;
    EXPECT_EQ(CodeOf(r.error()), StatusCode::PermissionDenied) << tc.name;
    EXPECT_NE(r.error().Message().find(tc.want), std::string::npos) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(lab_->Calls("Login"), before + 1) << tc.name;
  }
  // The registered peer logs in without a key afterwards.
  EXPECT_TRUE(a->Login(Background(), Info("a"), "", {}).ok());
  // The refused attempts by b left no peer behind.
  EXPECT_EQ(lab_->Peers().size(), 1u);
}

TEST_F(LabTest, SyncUpdatesArriveInOrder) {
  WgKey ka = WgKey::GeneratePrivate();
  auto a = Registered(ka, "alpha");
  auto notifier = std::make_shared<RecordingNotifier>();
  a->SetConnStateListener(notifier);
  SyncRunner sync(a, "alpha");
  // The first update arrives as soon as the stream opens, with no remote peers and
  // remotepeersisempty set.
  ASSERT_TRUE(sync.WaitUpdates(1));
  ASSERT_TRUE(notifier->WaitConnected(1));
  EXPECT_TRUE(a->IsHealthy());
  EXPECT_EQ(sync.Updates()[0].networkmap().remotepeers_size(), 0);
  EXPECT_TRUE(sync.Updates()[0].networkmap().remotepeersisempty());

  // A peer joins: a new map with it.
  WgKey kb = WgKey::GeneratePrivate();
  auto b = Registered(kb, "beta");
  ASSERT_TRUE(sync.WaitUpdates(2));
  auto u = sync.Updates().back();
  ASSERT_EQ(u.networkmap().remotepeers_size(), 1);
  EXPECT_EQ(u.networkmap().remotepeers(0).wgpubkey(), kb.PublicKey().String());
  // The second peer's overlay address, listed as a /32 allowed IP.
  EXPECT_EQ(u.networkmap().remotepeers(0).allowedips(0), "100.64.0.2/32");
  EXPECT_GT(u.networkmap().firewallrules_size(), 0);

  // Routes, DNS and policies each produce a map.
  ASSERT_FALSE(lab_->SetRoutesJson(R"([{"ID":"r1","Network":"198.18.5.0/24","Peer":")" + kb.PublicKey().String() +
                                   R"(","NetID":"lan","NetworkType":"1"}])"));
  ASSERT_TRUE(sync.WaitUpdates(3));
  ASSERT_EQ(sync.Updates().back().networkmap().routes_size(), 1);
  EXPECT_EQ(sync.Updates().back().networkmap().routes(0).network(), "198.18.5.0/24");
  // Lab setters return an Error that is empty on success, hence ASSERT_FALSE; each change adds
  // exactly one update.
  ASSERT_FALSE(lab_->SetDNSJson(R"({"ServiceEnable":true,"NameServerGroups":[{"NameServers":[{"IP":"198.18.0.53","NSType":"1","Port":"53"}],"Primary":true}]})"));
  ASSERT_TRUE(sync.WaitUpdates(4));
  EXPECT_EQ(sync.Updates().back().networkmap().dnsconfig().nameservergroups_size(), 1);
  // Nobody reaches anybody.
  ASSERT_FALSE(lab_->SetPolicies({}));
  ASSERT_TRUE(sync.WaitUpdates(5));
  EXPECT_EQ(sync.Updates().back().networkmap().remotepeers_size(), 0);
  EXPECT_TRUE(sync.Updates().back().networkmap().firewallrulesisempty());
  // The peer leaves.
  ASSERT_FALSE(lab_->SetPolicies({meshlab::PolicySpec{"all"}}));
  // Restoring a policy that lets all peers reach each other brings beta back before it is removed.
  ASSERT_TRUE(sync.WaitUpdates(6));
  EXPECT_EQ(sync.Updates().back().networkmap().remotepeers_size(), 1);
  ASSERT_FALSE(lab_->RemovePeer(kb.PublicKey().String()));
  ASSERT_TRUE(sync.WaitUpdates(7));
  EXPECT_EQ(sync.Updates().back().networkmap().remotepeers_size(), 0);

  auto all = sync.Updates();
  // Each of the seven updates carries a higher serial than the one before.
  for (size_t i = 1; i < all.size(); ++i) {
    EXPECT_GT(all[i].networkmap().serial(), all[i - 1].networkmap().serial()) << "update " << i;
  }
  EXPECT_EQ(lab_->Calls("Sync"), 1u) << "one stream carried every update";
}

TEST_F(LabTest, UnopenableUpdateEndsStreamAndReconnects) {
  auto a = Registered(WgKey::GeneratePrivate(), "alpha");
  auto notifier = std::make_shared<RecordingNotifier>();
  a->SetConnStateListener(notifier);
  SyncRunner sync(a, "alpha");
  ASSERT_TRUE(sync.WaitUpdates(1));
  // The next update sent cannot be opened by the client.
  lab_->CorruptNextUpdates(1);
  // The bad update is dropped, the stream ends, a new one opens and brings
  // the current map.
  ASSERT_TRUE(Eventually([&] { return lab_->Calls("Sync") >= 2; }));
  ASSERT_TRUE(sync.WaitUpdates(2));
  ASSERT_TRUE(notifier->WaitDisconnected(1));
  // Exactly two updates reached the callback, so the corrupted one was never handed over.
  EXPECT_EQ(sync.Updates().size(), 2u);
  EXPECT_GE(notifier->Connected(), 2);
}

TEST_F(LabTest, CallbackErrorKeepsStream) {
  auto a = Registered(WgKey::GeneratePrivate(), "alpha");
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> seen{0};
  // ctx is bound by an init-capture because C++17 lambdas cannot capture structured bindings.
  std::thread th([&, ctx = ctx] {
    (void)a->Sync(ctx, Info("alpha"), [&](const management::SyncResponse&) {
      seen++;
      // Every update is answered with an error, yet the counters show the stream neither ends nor
      // reopens.
      return Errorf("cannot apply");
    });
  });
  ASSERT_TRUE(Eventually([&] { return seen.load() >= 1; }));
  (void)Registered(WgKey::GeneratePrivate(), "beta");
  ASSERT_TRUE(Eventually([&] { return seen.load() >= 2; }));
  EXPECT_EQ(lab_->Calls("Sync"), 1u);
  cancel();
  th.join();
}

TEST_F(LabTest, ServerRestartReconnectsWithBackOff) {
  auto a = Registered(WgKey::GeneratePrivate(), "alpha");
  auto notifier = std::make_shared<RecordingNotifier>();
  a->SetConnStateListener(notifier);
  SyncRunner sync(a, "alpha");
  ASSERT_TRUE(sync.WaitUpdates(1));
  lab_->StopServer();
  ASSERT_TRUE(notifier->WaitDisconnected(1));
  // Let a few reconnect attempts fail while nobody listens.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_FALSE(lab_->StartServer());
  ASSERT_TRUE(sync.WaitUpdates(2, std::chrono::seconds(30)));
  // Attempts made while the server was down never reached it, so only the stream after the restart
  // is counted.
  EXPECT_EQ(lab_->Calls("Sync"), 2u);
  // A 1 ms wait only samples done_: the runner is still inside Sync.
  EXPECT_FALSE(sync.WaitDone(std::chrono::milliseconds(1))) << "the runner must not give up";
  sync.Stop();
  // Stop cancelled the context, and Sync returns an empty Error for that.
  EXPECT_FALSE(sync.Result()) << "an ended context is an orderly end";
}

TEST_F(LabTest, EndedStreamsReconnectUntilPermissionDenied) {
  WgKey key = WgKey::GeneratePrivate();
  auto a = Registered(key, "alpha");
  SyncRunner sync(a, "alpha");
  ASSERT_TRUE(sync.WaitUpdates(1));
  // EndStreams returns how many open streams it ended, one here, and the client opens a new one.
  EXPECT_EQ(lab_->EndStreams(14, "maintenance"), 1);
  ASSERT_TRUE(sync.WaitUpdates(2));
  EXPECT_EQ(lab_->Calls("Sync"), 2u);
  // Removal ends the stream with PermissionDenied: permanent.
  ASSERT_FALSE(lab_->RemovePeer(key.PublicKey().String()));
  // The runner returns without being cancelled, and no third stream is opened.
  ASSERT_TRUE(sync.WaitDone());
  EXPECT_EQ(CodeOf(sync.Result()), StatusCode::PermissionDenied) << sync.Result().Message();
  EXPECT_EQ(lab_->Calls("Sync"), 2u);
}

TEST_F(LabTest, SyncOfUnknownPeerIsPermanent) {
  auto c = NewPeer(WgKey::GeneratePrivate());
  SyncRunner sync(c, "ghost");
  ASSERT_TRUE(sync.WaitDone());
  EXPECT_EQ(CodeOf(sync.Result()), StatusCode::PermissionDenied);
  EXPECT_EQ(lab_->Calls("Sync"), 1u);
  EXPECT_TRUE(sync.Updates().empty());
}

TEST_F(LabTest, LoginRetriesCancelledOnly) {
  auto c = NewPeer(WgKey::GeneratePrivate());
  // Fault fields as used here: method, status code, message, delay, and how many calls it covers;
  // this one fails the next two Logins.
  lab_->AddFault({"Login", 1, "cancelled by lab", Duration(0), 2});
  auto r = c->Register(Background(), kKey, "", Info("a"), "", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Two faulted attempts, retried, plus the third that succeeds.
  EXPECT_EQ(lab_->Calls("Login"), 3u);

  // A different code fails one call and is returned to the caller without retry, so the count
  // rises by only one.
  lab_->AddFault({"Login", 14, "unavailable", Duration(0), 1});
  auto u = c->Login(Background(), Info("a"), "", {});
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(CodeOf(u.error()), StatusCode::Unavailable);
  EXPECT_EQ(lab_->Calls("Login"), 4u);
}

TEST_F(LabTest, LoginHonoursCallerContext) {
  auto c = NewPeer(WgKey::GeneratePrivate());
  // An empty message with a 20 s delay stalls the next Login on the server instead of failing it.
  lab_->AddFault({"Login", 0, "", std::chrono::seconds(20), 1});
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(300));
  auto start = SteadyClock::now();
  auto r = c->Register(ctx, kKey, "", Info("a"), "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrDeadlineExceeded)) << r.error().Message();
  // Far below the 20 s stall, so the caller's 300 ms deadline ended the wait.
  EXPECT_LT(SteadyClock::now() - start, std::chrono::seconds(10));
  cancel();

  // A cancelled caller stops the login as well.
  lab_->AddFault({"Login", 0, "", std::chrono::seconds(20), 1});
  auto [ctx2, cancel2] = WithCancel(Background());
  // Cancels only after the second stalled Login has reached the server, so the cancellation hits a
  // call in flight.
  std::thread stopper([&] {
    Eventually([&] { return lab_->Calls("Login") >= 2; });
    cancel2();
  });
  auto r2 = c->Register(ctx2, kKey, "", Info("a"), "", {});
  stopper.join();
  ASSERT_FALSE(r2.ok());
  EXPECT_TRUE(Is(r2.error(), ErrCanceled)) << r2.error().Message();
}

TEST_F(LabTest, LoginWithoutConnectionFailsAtOnce) {
  auto c = NewPeer(WgKey::GeneratePrivate());
  lab_->StopServer();
  // Health probes drive the channel into a failed state.
  ASSERT_TRUE(Eventually([&] { return c->HealthCheck().Message() == "no connection to management"; }));
  auto r = c->Login(Background(), Info("a"), "", {});
  ASSERT_FALSE(r.ok());
  // Once the channel reports no connection, Login fails with that same message.
  EXPECT_EQ(r.error().Message(), "no connection to management");
  EXPECT_FALSE(c->IsHealthy());
}

TEST_F(LabTest, SyncMetaAndLogout) {
  WgKey key = WgKey::GeneratePrivate();
  auto a = Registered(key, "alpha");
  // SyncMeta returns an Error that is empty on success and changes the hostname stored for the
  // peer.
  ASSERT_FALSE(a->SyncMeta(Info("renamed")));
  ASSERT_EQ(lab_->Peers().size(), 1u);
  EXPECT_EQ(lab_->Peers()[0].hostname, "renamed");
  EXPECT_FALSE(a->HealthCheck());
  // Logout deletes the peer from the lab, so the Login after it is refused.
  ASSERT_FALSE(a->Logout());
  EXPECT_TRUE(lab_->Peers().empty());
  auto r = a->Login(Background(), Info("alpha"), "", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(CodeOf(r.error()), StatusCode::PermissionDenied);
  // A second Logout for a peer that no longer exists is refused as PermissionDenied.
  Error again = a->Logout();
  ASSERT_TRUE(again);
  EXPECT_EQ(CodeOf(again), StatusCode::PermissionDenied);
}

TEST_F(LabTest, JobStreamUnsupportedEndsQuietly) {
  auto a = Registered(WgKey::GeneratePrivate(), "alpha");
  // The lab does not serve the job stream; Job still returns an empty Error, and no handler is
  // needed because no job arrives.
  Error err = a->Job(Background(), nullptr);
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(LabTest, ClosedClientStops) {
  auto a = Registered(WgKey::GeneratePrivate(), "alpha");
  SyncRunner sync(a, "alpha");
  ASSERT_TRUE(sync.WaitUpdates(1));
  EXPECT_FALSE(a->Close());
  // Closing again still returns no error.
  EXPECT_FALSE(a->Close());
  // Close also ends the running Sync without its context being cancelled.
  ASSERT_TRUE(sync.WaitDone());
  auto r = a->Login(Background(), Info("alpha"), "", {});
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(a->IsHealthy()) << "a shut-down connection answers without a probe";
}

TEST_F(LabTest, OversizedUpdateIsRefusedWithoutCrash) {
  auto a = Registered(WgKey::GeneratePrivate(), "alpha");
  // The limit is read when the client is built, so it is set only around NewPeer; client a and
  // later clients keep the default.
  setenv(kEnvMaxMsgSize, "64", 1);
  auto small = NewPeer(WgKey::GeneratePrivate());
  unsetenv(kEnvMaxMsgSize);
  ASSERT_TRUE(small);
  auto r = small->Register(Background(), kKey, "", Info("small"), "", {});
  ASSERT_FALSE(r.ok());
  // The Login response is larger than 64 bytes, so the client refuses it with ResourceExhausted.
  EXPECT_EQ(CodeOf(r.error()), StatusCode::ResourceExhausted) << r.error().Message();
  // The regular client still works against the same server.
  EXPECT_TRUE(a->Login(Background(), Info("alpha"), "", {}).ok());
}

TEST_F(LabTest, ServerRejectsMalformedEnvelopes) {
  // A raw stub with no client logic, so the server itself sees each malformed envelope.
  auto ch = grpc::CreateChannel(lab_->ManagementAddr(), grpc::InsecureChannelCredentials());
  auto stub = management::ManagementService::NewStub(ch);
  WgKey peer = WgKey::GeneratePrivate();
  struct Case {
    std::string name, pubkey, body;
  } cases[] = {
      {"bad key", "not-a-key", "x"},
      {"empty body", peer.PublicKey().String(), ""},
      {"short body", peer.PublicKey().String(), std::string(10, 'x')},
      {"garbage body", peer.PublicKey().String(), std::string(200, 'x')},
  };
  for (const auto& tc : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
    management::EncryptedMessage req, resp;
    req.set_wgpubkey(tc.pubkey);
    req.set_body(tc.body);
    auto st = stub->Login(&ctx, req, &resp);
    // An unparsable key and bodies that are empty, too short or cannot be opened are all refused
    // as INVALID_ARGUMENT.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << tc.name << ": " << st.error_message();
  }
  // A body sealed by another key than the one claimed does not open either.
  WgKey impostor = WgKey::GeneratePrivate();
  // Sealed for the server with the impostor's private key while the envelope names peer's public
  // key, so the server cannot open it.
  auto sealed = encryption::EncryptMessage(lab_->ServerPublicKey(), impostor, management::LoginRequest());
  ASSERT_TRUE(sealed.ok());
  grpc::ClientContext ctx;
  management::EncryptedMessage req, resp;
  req.set_wgpubkey(peer.PublicKey().String());
  req.set_body(*sealed);
  EXPECT_EQ(stub->Login(&ctx, req, &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // None of the rejected requests created a peer.
  EXPECT_TRUE(lab_->Peers().empty());
}

// TLS with a private CA: trusted only when the client is given the CA.
TEST(ManagementTLS, TestCA) {
  sltest::TempDir dir;
  // Fails the test on a non-zero exit; an ASSERT inside a lambda only returns from the lambda, so
  // later steps still run.
  auto run = [&](std::vector<std::string> args) {
    auto r = sltest::RunProcess("/usr/bin/openssl", args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
  };
  // A self-signed P-256 CA with an unencrypted key, valid for two days.
  run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-days", "2", "-subj",
       "/CN=meshlab test CA", "-keyout", dir.File("ca.key"), "-out", dir.File("ca.pem")});
  run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj", "/CN=localhost", "-keyout",
       dir.File("srv.key"), "-out", dir.File("srv.csr")});
  // The client dials localhost, so the DNS entry of this subjectAltName is the one verification
  // must match.
  dir.Write("ext.cnf", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
  // Signs the server certificate with the CA; -CAcreateserial creates the serial file the signing
  // needs.
  run({"x509", "-req", "-in", dir.File("srv.csr"), "-CA", dir.File("ca.pem"), "-CAkey", dir.File("ca.key"),
       "-CAcreateserial", "-days", "2", "-extfile", dir.File("ext.cnf"), "-out", dir.File("srv.pem")});

  meshlab::LabOptions o;
  // Binds an ephemeral port on loopback; the port actually used is read back from ManagementAddr.
  o.listen = "127.0.0.1:0";
  o.tlsCertFile = dir.File("srv.pem");
  o.tlsKeyFile = dir.File("srv.key");
  o.setupKeys.push_back({kKey, "k", true, std::nullopt});
  auto lab = meshlab::Lab::Start(o);
  ASSERT_TRUE(lab.ok()) << lab.error().Message();
  // The text after the last colon of the address is the port.
  std::string port = (*lab)->ManagementAddr().substr((*lab)->ManagementAddr().rfind(':') + 1);

  std::ifstream caf(dir.File("ca.pem"));
  std::string ca((std::istreambuf_iterator<char>(caf)), {});
  ClientOptions opts = FastOptions();
  opts.rootCertsPEM = ca;
  // The fourth argument is true here, where the server speaks TLS, and false for the plain LabTest
  // server; rootCertsPEM makes the private CA the trust root.
  auto c = NewClient(Background(), "localhost:" + port, true, WgKey::GeneratePrivate(), opts);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  auto r = (*c)->Register(Background(), kKey, "", Info("tls"), "", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ((*r)->peerconfig().address(), "100.64.0.1/16");

  // Through the protected path (a local forwarder) TLS still checks the
  // real server name.
  ClientOptions viaForwarder = opts;
  viaForwarder.protectedDial = true;
  auto fc = NewClient(Background(), "localhost:" + port, true, WgKey::GeneratePrivate(), viaForwarder);
  ASSERT_TRUE(fc.ok()) << fc.error().Message();
  auto fr = (*fc)->Register(Background(), kKey, "", Info("tls2"), "", {});
  ASSERT_TRUE(fr.ok()) << fr.error().Message();
  // Second registration in this lab, so the next address.
  EXPECT_EQ((*fr)->peerconfig().address(), "100.64.0.2/16");

  // The same server is not trusted through the system roots.
  ClientOptions sys = FastOptions();
  // A short dial timeout and a 600 ms retry limit make the expected failure end quickly.
  sys.dialTimeout = std::chrono::milliseconds(500);
  sys.shortBackOff.maxElapsedTime = std::chrono::milliseconds(600);
  auto bad = NewClient(Background(), "localhost:" + port, true, WgKey::GeneratePrivate(), sys);
  ASSERT_FALSE(bad.ok());
  // rfind from position 0 checks the prefix: client creation fails while dialing.
  EXPECT_EQ(bad.error().Message().rfind("create connection: dial context: ", 0), 0u) << bad.error().Message();
}

}  // namespace
}  // namespace sl::mgmt

namespace sl::mgmt {
namespace {

// Header for the form-encoded posts to the device and token endpoints.
const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

// "http://host:port/path" -> {"host:port", "/path"}.
std::pair<std::string, std::string> SplitURL(const std::string& url) {
  // Expects a scheme and a path: with no '/' after the host, substr(npos) throws
  // std::out_of_range.
  const std::string rest = url.substr(url.find("://") + 3);
  const size_t slash = rest.find('/');
  return {rest.substr(0, slash), rest.substr(slash)};
}

class InteractiveLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    meshlab::LabOptions o;
    // The admin API, whose address the announced device endpoint must use and where approval is
    // posted.
    o.adminListen = "127.0.0.1:0";
    // Two hours; DeviceFlow checks the extended session expiry against this.
    o.sessionLifetime = std::chrono::hours(2);
    o.setupKeys.push_back({kKey, "reusable", true, std::nullopt});
    auto lab = meshlab::Lab::Start(std::move(o));
    ASSERT_TRUE(lab.ok()) << lab.error().Message();
    lab_ = std::move(*lab);
  }
  void TearDown() override {
    if (lab_) lab_->Stop();
  }
  std::shared_ptr<Client> NewPeer() {
    auto c = NewClient(Background(), lab_->ManagementAddr(), false, WgKey::GeneratePrivate(), FastOptions());
    EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().Message());
    return c.ok() ? *c : nullptr;
  }
  std::unique_ptr<meshlab::Lab> lab_;
};

// The whole device flow: the settings from management, the device code from
// the announced endpoint, approval through the admin API, the token, then
// registration and a session extension with it.
TEST_F(InteractiveLoginTest, DeviceFlowRegistersAndExtendsTheSession) {
  auto c = NewPeer();
  ASSERT_TRUE(c);
  auto flow = c->GetDeviceAuthorizationFlow();
  ASSERT_TRUE(flow.ok()) << flow.error().Message();
  const auto& pc = (*flow)->providerconfig();
  EXPECT_EQ(pc.clientid(), "meshlab");
  auto [authHost, authPath] = SplitURL(pc.deviceauthendpoint());
  auto [tokenHost, tokenPath] = SplitURL(pc.tokenendpoint());
  // Management announces the device endpoint on the lab's admin listener.
  EXPECT_EQ(authHost, lab_->AdminAddr());

  auto [st, body] = sltest::Http(authHost, "POST", authPath, "client_id=meshlab&scope=openid", kForm);
  ASSERT_EQ(st, 200) << body;
  auto dc = json::Parse(body);
  ASSERT_TRUE(dc.ok());
  const std::string deviceCode = (*dc)["device_code"].get<std::string>();
  const std::string userCode = (*dc)["user_code"].get<std::string>();
  // Form body for polling the token endpoint, reused for every poll below.
  const std::string poll = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Adevice_code&client_id=meshlab"
                           "&device_code=" + deviceCode;
  auto [pst, pbody] = sltest::Http(tokenHost, "POST", tokenPath, poll, kForm);
  // Before approval the token endpoint answers 400 with authorization_pending, as in the OAuth
  // device grant.
  EXPECT_EQ(pst, 400);
  EXPECT_NE(pbody.find("authorization_pending"), std::string::npos) << pbody;

  // Nobody can register with a token before it is granted.
  auto early = c->Register(Background(), "", "mlt.forged", Info("alpha"), "", {});
  ASSERT_FALSE(early.ok());
  // An empty setup key with an unknown token is refused.
  EXPECT_EQ(CodeOf(early.error()), StatusCode::PermissionDenied);

  // Approves the user code through the admin API on behalf of a user.
  auto [ast, abody] = sltest::Http(lab_->AdminAddr(), "POST", "/api/device-flow/approve",
                                   R"({"user_code":")" + userCode + R"(","user":"alice"})");
  ASSERT_EQ(ast, 200) << abody;
  auto [tst, tbody] = sltest::Http(tokenHost, "POST", tokenPath, poll, kForm);
  ASSERT_EQ(tst, 200) << tbody;
  const std::string token = (*json::Parse(tbody))["access_token"].get<std::string>();
  // A device code is good for one token.
  auto [again, againBody] = sltest::Http(tokenHost, "POST", tokenPath, poll, kForm);
  // The previous poll spent the device code.
  EXPECT_EQ(again, 400);
  EXPECT_NE(againBody.find("invalid_grant"), std::string::npos) << againBody;

  // An empty setup key with the granted token: registration by token alone.
  auto reg = c->Register(Background(), "", token, Info("alpha"), "", {});
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  ASSERT_EQ(lab_->Peers().size(), 1u);

  auto ext = c->ExtendAuthSession(Info("alpha"), token);
  ASSERT_TRUE(ext.ok()) << ext.error().Message();
  // Seconds are scaled to nanoseconds; the fractional part of the timestamp is dropped.
  const Time expires = Time::FromUnixNanos((*ext)->sessionexpiresat().seconds() * 1000000000LL);
  // With a two-hour lifetime the expiry lies about 120 minutes ahead; the 110 to 121 minute window
  // allows for elapsed test time and the dropped fraction.
  EXPECT_GT(expires.Sub(Time::Now()), std::chrono::minutes(110));
  EXPECT_LT(expires.Sub(Time::Now()), std::chrono::minutes(121));

  auto bad = c->ExtendAuthSession(Info("alpha"), "mlt.forged");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(CodeOf(bad.error()), StatusCode::PermissionDenied);
}

TEST_F(InteractiveLoginTest, FlowQueriesPassTheServersRefusalAndNeedAConnection) {
  auto c = NewPeer();
  ASSERT_TRUE(c);
  // The lab runs no browser login.
  auto pkce = c->GetPKCEAuthorizationFlow();
  ASSERT_FALSE(pkce.ok());
  // The server's NotFound is passed back unchanged.
  EXPECT_EQ(CodeOf(pkce.error()), StatusCode::NotFound) << pkce.error().Message();

  lab_->StopServer();
  // Waits until the client sees the channel down before checking messages.
  ASSERT_TRUE(Eventually([&] { return c->HealthCheck().Message() == "no connection to management"; }));
  struct Case {
    const char* name;
    std::function<Error()> call;
    std::string want;
  } cases[] = {
      {"device", [&] { return c->GetDeviceAuthorizationFlow().error(); },
       "no connection to management in order to get device authorization flow"},
      {"pkce", [&] { return c->GetPKCEAuthorizationFlow().error(); },
       "no connection to management in order to get pkce authorization flow"},
      {"extend", [&] { return c->ExtendAuthSession(Info("a"), "t").error(); }, "no connection to management"},
  };
  // The two flow queries name themselves in their message; ExtendAuthSession uses the bare
  // message.
  for (const auto& tc : cases) EXPECT_EQ(tc.call().Message(), tc.want) << tc.name;
}

TEST_F(LabTest, ExposeCreateRenewStop) {
  auto a = Registered(WgKey::GeneratePrivate(), "alpha");
  ASSERT_TRUE(a);
  ExposeRequest req;
  req.port = 8080;
  req.protocol = 2;  // TCP
  req.namePrefix = "web";
  auto r = a->CreateExpose(Background(), req);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(r->portAutoAssigned);
  EXPECT_EQ(r->serviceName, "web");
  EXPECT_EQ(r->serviceURL.rfind("tcp://" + r->domain + ":", 0), 0u) << r->serviceURL;
  ASSERT_EQ(lab_->Exposures().size(), 1u);
  // The lab stores the requested local port, 8080.
  EXPECT_EQ(lab_->Exposures()[0].port, 8080u);

  // A second peer can neither renew nor stop it, nor take its domain.
  auto b = Registered(WgKey::GeneratePrivate(), "beta");
  ASSERT_TRUE(b);
  // Another peer's exposure looks absent to b rather than forbidden.
  EXPECT_EQ(CodeOf(b->RenewExpose(Background(), r->domain)), StatusCode::NotFound);
  EXPECT_EQ(CodeOf(b->StopExpose(Background(), r->domain)), StatusCode::NotFound);
  ExposeRequest same = req;
  same.domain = r->domain;
  auto taken = b->CreateExpose(Background(), same);
  ASSERT_FALSE(taken.ok());
  // A domain already exposed by a is refused as AlreadyExists.
  EXPECT_EQ(CodeOf(taken.error()), StatusCode::AlreadyExists);

  ASSERT_FALSE(a->RenewExpose(Background(), r->domain));
  // Only the owner's renewal is counted.
  EXPECT_EQ(lab_->Exposures()[0].renewals, 1u);
  ASSERT_FALSE(a->StopExpose(Background(), r->domain));
  EXPECT_TRUE(lab_->Exposures().empty());
  // Once stopped, the domain is unknown even to its owner.
  EXPECT_EQ(CodeOf(a->RenewExpose(Background(), r->domain)), StatusCode::NotFound);

  // An HTTP exposure keeps the port out of its URL.
  ExposeRequest web;
  web.port = 80;
  web.protocol = 0;
  web.domain = "site.example.test";
  auto w = a->CreateExpose(Background(), web);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  EXPECT_EQ(w->serviceURL, "http://site.example.test");
  EXPECT_FALSE(w->portAutoAssigned);

  // The protocol is checked before anything is sent.
  const uint64_t before = lab_->Calls("CreateExpose");
  for (int bad : {-1, 5, 7}) {
    ExposeRequest x = req;
    x.protocol = bad;
    auto e = a->CreateExpose(Background(), x);
    ASSERT_FALSE(e.ok());
    // Each rejected value is named in the error message.
    EXPECT_EQ(e.error().Message(), Sprintf("invalid expose protocol: %d", bad));
  }
  EXPECT_EQ(lab_->Calls("CreateExpose"), before);

  // A cancelled caller's call does not go out.
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  EXPECT_EQ(CodeOf(a->StopExpose(ctx, w->domain)), StatusCode::Canceled);
}

}  // namespace
}  // namespace sl::mgmt
