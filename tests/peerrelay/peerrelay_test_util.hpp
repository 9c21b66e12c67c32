// A relay service on loopback and relay managers admitted to it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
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

inline std::string NewPublicKey() { return sl::WgKey::GeneratePrivate().PublicKey().String(); }

}  // namespace sltest
