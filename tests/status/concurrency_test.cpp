// Many threads updating, snapshotting and subscribing at once. Run under
// ThreadSanitizer (the build-status-tsan tree) to catch data races; the
// assertions here catch lost updates and wedged hand-offs.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "client/status/status.hpp"
#include "helpers.hpp"

using namespace std::chrono_literals;

namespace sl::peer {
namespace {

using testing::PeerUpdate;
using testing::RecordingListener;

constexpr int kPeers = 16;
std::string Key(int i) { return Sprintf("peer-%02d", i); }

class CountingWG : public WGIfaceStatus {
 public:
  Result<WGDeviceStats> FullStats() override {
    WGDeviceStats st;
    int64_t n = ++calls_;
    for (int i = 0; i < kPeers; ++i) st.Peers.push_back(WGPeerStats{Key(i), {}, {}, n, n, Time::Now()});
    return st;
  }

 private:
  std::atomic<int64_t> calls_{0};
};

class StaticRelays : public RelayStatusSource {
 public:
  std::vector<RelayConnState> RelayStates() override { return {}; }
  Error RelayConnectError() override { return Error(); }
  std::vector<std::string> ServerURLs() override { return {"rels://r.test:443"}; }
};

bool IsAcceptable(const Error& err) { return !err || Is(err, ErrPeerDoesNotExist); }

TEST(Concurrency, UpdatersSnapshotsAndSubscribers) {
  Status s("https://mgmt.test:443");
  s.SetWgIface(std::make_shared<CountingWG>());
  s.SetRelayMgr(std::make_shared<StaticRelays>());
  auto listener = std::make_shared<RecordingListener>();
  s.SetConnectionListener(listener);
  s.ClientStart();
  for (int i = 0; i < kPeers; ++i) ASSERT_FALSE(s.AddPeer(Key(i), Key(i) + ".mesh", Sprintf("100.64.0.%d", i + 1), ""));
  s.FinishPeerListModifications();

  auto [stopCtx, stop] = WithCancel(Background());

  // Route watchers that come and go, each with a task reading its slot.
  auto watcherLoop = [&](int seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    for (int round = 0; round < 60 && !stopCtx.Done(); ++round) {
      auto [ctx, cancel] = WithCancel(stopCtx);
      auto sub = s.SubscribeToPeerStateChanges(ctx, Key(static_cast<int>(rng() % kPeers)));
      std::thread reader([&, sub, c = ctx] {
        while (auto snap = sub->Events().Take(c)) {
          if (snap->empty()) ADD_FAILURE() << "a dispatched snapshot names at least the changed peer";
        }
      });
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
      if (round % 3 == 0) {
        cancel();  // cancelled but still subscribed for a while
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
      }
      s.UnsubscribePeerStateChanges(sub);
      reader.join();
      cancel();
    }
  };

  auto updaterLoop = [&](int seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    for (int i = 0; i < 1500; ++i) {
      const std::string k = Key(static_cast<int>(rng() % kPeers));
      State up = PeerUpdate(k, static_cast<ConnStatus>(rng() % 3));
      up.Relayed = rng() % 2;
      up.LocalIceCandidateType = "host";
      up.RelayServerAddress = "rels://r.test:443";
      switch (rng() % 8) {
        case 0: EXPECT_TRUE(IsAcceptable(s.UpdatePeerState(up))); break;
        case 1: EXPECT_TRUE(IsAcceptable(s.UpdatePeerICEState(up))); break;
        case 2: EXPECT_TRUE(IsAcceptable(s.UpdatePeerICEStateToDisconnected(up))); break;
        case 3: EXPECT_TRUE(IsAcceptable(s.UpdatePeerRelayedState(up))); break;
        case 4: EXPECT_TRUE(IsAcceptable(s.UpdatePeerRelayedStateToDisconnected(up))); break;
        case 5: EXPECT_TRUE(IsAcceptable(s.UpdateLatency(k, std::chrono::milliseconds(1 + rng() % 50)))); break;
        case 6: EXPECT_TRUE(IsAcceptable(s.AddPeerStateRoute(k, Sprintf("10.%d.0.0/16", rng() % 8), "res"))); break;
        case 7: EXPECT_TRUE(IsAcceptable(s.RemovePeerStateRoute(k, Sprintf("10.%d.0.0/16", rng() % 8)))); break;
      }
    }
  };

  // Peers beyond the fixed set come and go in batches.
  auto churnLoop = [&](int seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    for (int i = 0; i < 400; ++i) {
      const std::string k = Sprintf("churn-%d-%d", seed, static_cast<int>(rng() % 4));
      if (rng() % 2) {
        (void)s.AddPeer(k, "", Sprintf("100.65.%d.%d", seed, rng() % 4), "");
      } else {
        (void)s.RemovePeer(k);
      }
      if (i % 10 == 0) {
        State off;
        off.PubKey = Sprintf("offline-%d", seed);
        s.ReplaceOfflinePeers({off});
      }
      s.FinishPeerListModifications();
    }
  };

  auto readerLoop = [&](int seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    for (int i = 0; i < 400; ++i) {
      switch (rng() % 6) {
        case 0: {
          FullStatus fs = s.GetFullStatus();
          EXPECT_GE(fs.Peers.size(), static_cast<size_t>(kPeers));
          EXPECT_LE(fs.Events.size(), eventQueueSize);
          break;
        }
        case 1: EXPECT_FALSE(s.RefreshWireGuardStats()); break;
        case 2: (void)s.PeerStateByIP(Sprintf("100.64.0.%d", 1 + rng() % kPeers)); break;
        case 3: (void)s.CheckRoutes(*IPAddr::Parse(Sprintf("10.%d.1.1", rng() % 8))); break;
        case 4: (void)s.GetRelayStates(); break;
        case 5: (void)s.GetPeerStates(); break;
      }
    }
  };

  auto servicesLoop = [&](int seed) {
    std::mt19937 rng(static_cast<uint32_t>(seed));
    auto events = s.SubscribeToEvents();
    auto changes = s.SubscribeToStateChanges();
    for (int i = 0; i < 400; ++i) {
      switch (rng() % 7) {
        case 0: s.MarkManagementConnected(); break;
        case 1: s.MarkManagementDisconnected(NewError("mgmt down")); break;
        case 2: s.MarkSignalConnected(); break;
        case 3: s.MarkSignalDisconnected(NewError("signal down")); break;
        case 4: s.PublishEvent(EventSeverity::INFO, EventCategory::NETWORK, "tick", "", {{"i", Sprintf("%d", i)}}); break;
        case 5: s.SetNetworkAvailable(rng() % 2); break;
        case 6: {
          LocalPeerState lp;
          lp.IP = "100.64.0.100/16";
          lp.FQDN = Sprintf("me-%d.mesh", seed);
          s.UpdateLocalPeerState(lp);
          break;
        }
      }
      (void)events->Events().TryPop();
      (void)changes.Queue->TryTake();
      if (i % 100 == 0) {
        s.UnsubscribeFromEvents(events);
        events = s.SubscribeToEvents();
        s.SetConnectionListener(listener);
      }
    }
    s.UnsubscribeFromEvents(events);
    s.UnsubscribeFromStateChanges(changes.ID);
  };

  std::vector<std::future<void>> tasks;
  for (int t = 0; t < 3; ++t) tasks.push_back(std::async(std::launch::async, updaterLoop, 100 + t));
  for (int t = 0; t < 2; ++t) tasks.push_back(std::async(std::launch::async, watcherLoop, 200 + t));
  for (int t = 0; t < 2; ++t) tasks.push_back(std::async(std::launch::async, churnLoop, 300 + t));
  for (int t = 0; t < 2; ++t) tasks.push_back(std::async(std::launch::async, readerLoop, 400 + t));
  for (int t = 0; t < 2; ++t) tasks.push_back(std::async(std::launch::async, servicesLoop, 500 + t));
  for (auto& f : tasks) {
    ASSERT_EQ(f.wait_for(300s), std::future_status::ready) << "a worker is wedged";
  }
  stop();

  // Settled: one more batch and update must be reflected exactly.
  for (int i = 0; i < kPeers; ++i) ASSERT_FALSE(s.UpdatePeerState(PeerUpdate(Key(i), StatusConnected)));
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(s.GetPeer(Key(i))->ConnStatus, StatusConnected);
  ASSERT_FALSE(s.AddPeer("final", "", "", ""));
  s.FinishPeerListModifications();
  const int want = static_cast<int>(s.GetPeerStates().size());
  // Notifications are serial: once this address change arrives, the count
  // above has been delivered and must be the last one.
  LocalPeerState lp;
  lp.FQDN = "barrier";
  s.UpdateLocalPeerState(lp);
  ASSERT_TRUE(listener->WaitFor("address:barrier|"));
  std::string lastCount;
  for (const auto& c : listener->Calls()) {
    if (c.rfind("peers:", 0) == 0) lastCount = c;
  }
  EXPECT_EQ(lastCount, Sprintf("peers:%d", want));
  EXPECT_EQ(s.GetEventHistory().size(), eventQueueSize);
}

TEST(Concurrency, ListenersComeAndGoWhileNotifying) {
  for (int round = 0; round < 20; ++round) {
    auto s = std::make_unique<Status>();
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (int i = 0; !done && i < 2000; ++i) {
        (void)s->AddPeer(Sprintf("k%d", i), "", "", "");
        s->FinishPeerListModifications();
        if (i % 2) s->MarkSignalConnected();
        else s->MarkSignalDisconnected(NewError("x"));
      }
    });
    for (int i = 0; i < 20; ++i) {
      auto l = std::make_shared<RecordingListener>();
      s->SetConnectionListener(l);
      std::this_thread::yield();
      s->RemoveConnectionListener();
    }
    done = true;
    writer.join();
    s.reset();  // joins the notification thread with work possibly queued
  }
}

}  // namespace
}  // namespace sl::peer
