// A relay service on loopback and relay managers admitted to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "client/internal/peerrelay/relay_manager_adapter.hpp"
#include "core/wgkey.hpp"
#include "relay/client.hpp"
#include "relay/manager.hpp"
#include "tools/meshlab/relay_service.hpp"

namespace sltest {

using namespace std::chrono_literals;

inline bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

inline const std::string kRelaySecret = "peerrelay-test-secret";

inline std::unique_ptr<sl::meshlab::RelayService> StartRelayService() {
  sl::meshlab::RelayServiceOptions o;
  o.secret = kRelaySecret;
  o.healthCheckInterval = 200ms;
  auto s = sl::meshlab::RelayService::Start(o);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(*s) : nullptr;
}

// One peer's relay side: its manager (serving) and the adapter over it.
struct RelayPeer {
  std::string key;
  std::shared_ptr<sl::relay::Manager> mgr;
  std::shared_ptr<sl::peer::RelayManagerAdapter> adapter;

  RelayPeer(const std::string& url, std::string publicKey) : key(std::move(publicKey)) {
    sl::relay::ManagerOptions o;
    o.quickReconnectWait = 100ms;
    o.maxBackoffInterval = 1s;
    o.pickTimeout = 10s;
    o.tuneClient = [](sl::relay::Client& c) {
      c.subscriptionWaitLimit = 5s;
      c.heartbeatTimeout = 2s;
    };
    mgr = sl::relay::Manager::NewManager(sl::Background(), {url}, key, 1280, o);
    auto t = sl::meshlab::IssueRelayToken(kRelaySecret, key, 1h);
    EXPECT_FALSE(mgr->UpdateToken(sl::relay::Token{t.payload, t.signature}));
    adapter = std::make_shared<sl::peer::RelayManagerAdapter>(mgr);
  }
  ~RelayPeer() { mgr->Close(); }
  std::string Home() {
    auto a = adapter->RelayInstanceAddress();
    return a ? a->Address : "";
  }
};

// Opens the virtual connections a->b and b->a at once (each waits for the
// other to be online).
inline std::pair<std::shared_ptr<sl::peer::DatagramConn>, std::shared_ptr<sl::peer::DatagramConn>> OpenPair(
    RelayPeer& a, RelayPeer& b, const std::string& server) {
  std::shared_ptr<sl::peer::DatagramConn> ca, cb;
  std::thread t([&] {
    auto r = b.adapter->OpenConn(sl::Background(), server, a.key, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    if (r) cb = *r;
  });
  auto r = a.adapter->OpenConn(sl::Background(), server, b.key, std::nullopt);
  EXPECT_TRUE(r.ok()) << r.error().Message();
  if (r) ca = *r;
  t.join();
  return {ca, cb};
}

// A relayed connection in memory: Push makes datagrams readable, Fail ends
// reads as a lost server would, Sent shows what was written.
class MemConn final : public sl::peer::DatagramConn {
 public:
  // With push delivery on, SetReceiver takes the receiver and Push hands
  // datagrams to it on the caller's thread.
  // neverWaits: it says its Write only queues (as a WebSocket relay
  // connection does), so a proxy writes to it directly.
  explicit MemConn(bool push = false, bool neverWaits = false) : push_(push), neverWaits_(neverWaits) {}
  bool WriteNeverWaits() const override { return neverWaits_; }
  void Push(std::vector<uint8_t> d) {
    std::function<void(std::span<const uint8_t>)> fn;
    {
      std::lock_guard lk(mu_);
      if (!receiver_) {
        in_.push_back(std::move(d));
      } else {
        fn = receiver_;
      }
    }
    if (fn) fn(d);
    cv_.notify_all();
  }
  bool SetReceiver(std::function<void(std::span<const uint8_t>)> fn) override {
    if (!push_) return false;
    std::lock_guard lk(mu_);
    receiver_ = std::move(fn);
    return true;
  }
  void Fail() {
    {
      std::lock_guard lk(mu_);
      failed_ = true;
    }
    cv_.notify_all();
  }
  std::vector<std::vector<uint8_t>> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  // While on, Write blocks (until off again or closed), as over a path whose
  // far end stopped reading.
  void StallWrites(bool on) {
    {
      std::lock_guard lk(mu_);
      stalled_ = on;
    }
    cv_.notify_all();
  }
  int BlockedWriters() {
    std::lock_guard lk(mu_);
    return blocked_;
  }
  int Closes() {
    std::lock_guard lk(mu_);
    return closes_;
  }
  sl::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !in_.empty() || closed_ || failed_; });
    if (closed_ || failed_) return sl::NewError("use of closed network connection");
    auto d = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(d.size(), buf.size());
    std::copy(d.begin(), d.begin() + static_cast<long>(n), buf.begin());
    return n;
  }
  sl::Result<size_t> Write(std::span<const uint8_t> data) override {
    std::unique_lock lk(mu_);
    blocked_++;
    cv_.wait(lk, [&] { return !stalled_ || closed_; });
    blocked_--;
    if (closed_) return sl::NewError("use of closed network connection");
    sent_.emplace_back(data.begin(), data.end());
    return data.size();
  }
  sl::Error Close() override {
    {
      std::lock_guard lk(mu_);
      closes_++;
      closed_ = true;
    }
    cv_.notify_all();
    return sl::Error();
  }
  std::string LocalAddr() const override { return "mem"; }
  std::string RemoteAddr() const override { return "mem"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> in_;
  std::vector<std::vector<uint8_t>> sent_;
  std::function<void(std::span<const uint8_t>)> receiver_;
  bool push_ = false, neverWaits_ = false;
  bool closed_ = false, failed_ = false, stalled_ = false;
  int closes_ = 0, blocked_ = 0;
};

inline std::string NewPublicKey() { return sl::WgKey::GeneratePrivate().PublicKey().String(); }

}  // namespace sltest
