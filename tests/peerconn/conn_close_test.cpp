// Closing a connection from inside each of its own call-backs and tasks:
// Close returns, nothing deadlocks, and no thread is left behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "fakes.hpp"
#include "signal/client/message.hpp"

namespace sl::peer::testing {
namespace {

using namespace std::chrono_literals;

ICEConnInfo Direct() {
  ICEConnInfo i;
  i.RemoteConn = std::make_shared<FakeDatagramConn>("203.0.113.7:51820");
  return i;
}

// Starts fn on a thread and waits for it; a deadlock ends the test binary
// with a message instead of hanging it.
void Bounded(const char* what, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread t([&] {
    fn();
    done = true;
  });
  if (!WaitUntil([&] { return done.load(); }, 30s)) {
    fprintf(stderr, "deadlock: %s did not return\n", what);
    std::abort();
  }
  t.join();
}

// Runs one scenario with a fresh rig and checks that every thread it made
// is gone once the connection and rig are.
void WarmUp() {
  // Starts the process-wide threads (timer thread and friends) once.
  WarmUpThreads();
  Rig warm;
  auto c = *warm.Make();
  ASSERT_FALSE(c->Open(warm.ctx));
  c->Close(false);
}

void Scenario(const char* name, const std::function<void(Rig&)>& prep,
              const std::function<void(Rig&, std::shared_ptr<Conn>&, std::atomic<bool>& closedInside)>& body) {
  SCOPED_TRACE(name);
  WarmUp();
  const size_t before = ThreadCount();
  {
    Rig rig;
    if (prep) prep(rig);
    auto made = rig.Make();
    ASSERT_TRUE(made.ok());
    std::shared_ptr<Conn> conn = *made;
    ASSERT_FALSE(conn->Open(rig.ctx));
    std::atomic<bool> closedInside{false};
    body(rig, conn, closedInside);
    ASSERT_TRUE(WaitUntil([&] { return closedInside.load(); })) << "the call-back never closed the connection";
    EXPECT_FALSE(conn->IsOpened());
    EXPECT_FALSE(rig.wg->Peer(rig.remoteKey).present);
    EXPECT_EQ(rig.status->GetPeer(rig.remoteKey)->ConnStatus, StatusIdle);
    EXPECT_TRUE(WaitUntil([&] { return conn->RunningTasks() == 0; }));
    // A second close does nothing.
    conn->Close(false);
  }
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; }))
      << "threads before: " << before << ", now: " << ThreadCount();
}

// The hook closes the connection it belongs to.
std::function<void()> Closer(std::weak_ptr<Conn> weak, std::atomic<bool>& flag, bool signalRemote = false) {
  return [weak, &flag, signalRemote] {
    if (auto c = weak.lock()) {
      c->Close(signalRemote);
      flag = true;
    }
  };
}

TEST(ConnClose, FromOnConnectedOnTheRelayReadyTask) {
  Scenario("relay ready", nullptr, [](Rig& rig, std::shared_ptr<Conn>& conn, std::atomic<bool>& done) {
    auto close = Closer(conn, done);
    conn->SetOnConnected([close](const std::string&, const std::string&, const std::string&, const std::string&) {
      close();
    });
    conn->OnRemoteOffer(rig.RemoteOffer());
  });
}

TEST(ConnClose, FromOnConnectedOnTheICEWorkersThread) {
  Scenario("ice ready", nullptr, [](Rig& rig, std::shared_ptr<Conn>& conn, std::atomic<bool>& done) {
    auto close = Closer(conn, done);
    conn->SetOnConnected([close](const std::string&, const std::string&, const std::string&, const std::string&) {
      close();
    });
    auto ice = rig.ice->Last();
    Bounded("ICE ready", [&] { ice->params.conn.OnConnectionReady(ConnPriority::ICEP2P, Direct()); });
  });
}

TEST(ConnClose, FromOnDisconnectedCalledByClose) {
  Scenario("close", nullptr, [](Rig& rig, std::shared_ptr<Conn>& conn, std::atomic<bool>& done) {
    std::atomic<int> calls{0};
    std::weak_ptr<Conn> weak = conn;
    conn->SetOnDisconnected([weak, &calls](const std::string& key) {
      ++calls;
      EXPECT_FALSE(key.empty());
      if (auto c = weak.lock()) c->Close(true);
    });
    rig.ice->Last()->params.conn.OnConnectionReady(ConnPriority::ICEP2P, Direct());
    Bounded("Close", [&] { conn->Close(true); });
    EXPECT_EQ(calls.load(), 1);
    // Only the outer close tells the remote.
    EXPECT_EQ(rig.signal->CountType(signal::Body::GO_IDLE), 1u);
    done = true;
  });
}

TEST(ConnClose, FromThePresharedKeyValidator) {
  // The validator is asked only with the post-quantum exchange on.
  auto prep = [](Rig& rig) { rig.rosenpassPubKey = "local-rosenpass-key"; };
  Scenario("validator", prep, [](Rig& rig, std::shared_ptr<Conn>& conn, std::atomic<bool>& done) {
    auto close = Closer(conn, done);
    conn->SetRosenpassInitializedPresharedKeyValidator([close](const std::string&) {
      close();
      return true;
    });
    ICEConnInfo info = Direct();
    info.RosenpassPubKey = "remote-rosenpass-key";
    Bounded("ICE ready", [&] { rig.ice->Last()->params.conn.OnConnectionReady(ConnPriority::ICEP2P, info); });
    // Closed before the path was taken into use.
    EXPECT_EQ(conn->CurrentPriority(), ConnPriority::None);
  });
}

TEST(ConnClose, FromTheGuardsOfferSend) {
  Scenario("guard", nullptr, [](Rig& rig, std::shared_ptr<Conn>& conn, std::atomic<bool>& done) {
    auto close = Closer(conn, done);
    rig.signal->SetOnSend([close](const signal::Message& m) {
      if (m.body.type == signal::Body::OFFER) close();
    });
    // Either the guard's first tick (at once) or the next one (3 s +-10 %
    // later) sends an offer with the hook in place.
    ASSERT_TRUE(WaitUntil([&] { return done.load() || rig.clock->Pending() == 1; }));
    if (!done) rig.clock->Advance(4s);
  });
}

TEST(ConnClose, FromTheHandshakersAnswerSend) {
  Scenario("handshaker", nullptr, [](Rig& rig, std::shared_ptr<Conn>& conn, std::atomic<bool>& done) {
    auto close = Closer(conn, done);
    rig.signal->SetOnSend([close](const signal::Message& m) {
      if (m.body.type == signal::Body::ANSWER) close();
    });
    conn->OnRemoteOffer(rig.RemoteOffer(true, false));
  });
}

TEST(ConnClose, SendsInFlightEndWithTheConnection) {
  // An offer and an answer stuck in the signal client's retries: closing
  // ends both, so Close finds every task finished instead of giving up on
  // them at its limit.
  Rig rig;
  rig.signal->hang = true;
  auto conn = *rig.Make();
  ASSERT_FALSE(conn->Open(rig.ctx));
  conn->OnRemoteOffer(rig.RemoteOffer(true, false));
  ASSERT_TRUE(WaitUntil([&] { return rig.signal->hanging.load() == 2; }));
  Bounded("Close", [&] { conn->Close(false); });
  EXPECT_EQ(rig.signal->hanging.load(), 0);
  EXPECT_EQ(conn->RunningTasks(), 0u);
}

TEST(ConnClose, ICEWorkerReportingLossWhileBeingClosed) {
  Scenario("ice close", nullptr, [](Rig& rig, std::shared_ptr<Conn>& conn, std::atomic<bool>& done) {
    auto ice = rig.ice->Last();
    ice->params.conn.OnConnectionReady(ConnPriority::ICEP2P, Direct());
    // Like an agent whose close reports the lost path on the closing thread.
    ice->onClose = [ice] { ice->params.conn.OnStateDisconnected(false); };
    Bounded("Close", [&] { conn->Close(false); });
    EXPECT_EQ(ice->Closes(), 1);
    done = true;
  });
}

TEST(ConnClose, FromOnDisconnectedOnTheWatcherThread) {
  // Rosenpass on: three handshake timeouts call the disconnect hook, which
  // closes the connection from the watcher's own thread.
  WarmUp();
  const size_t before = ThreadCount();
  {
    Rig rig;
    rig.rosenpassPubKey = "local-rosenpass-key";
    rig.psk = WgKey::GeneratePrivate();
    auto conn = *rig.Make();
    std::atomic<int> hook{0};
    std::atomic<bool> closed{false};
    std::weak_ptr<Conn> weak = conn;
    conn->SetOnDisconnected([&, weak](const std::string&) {
      if (++hook == 1) {
        if (auto c = weak.lock()) c->Close(false);
        closed = true;
      }
    });
    ASSERT_FALSE(conn->Open(rig.ctx));
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      conn->OnRemoteOffer(rig.RemoteOffer(false, true));
      ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
      // The guard's ticker and the watcher's 30 s deadline.
      ASSERT_TRUE(WaitUntil([&] { return rig.clock->Pending() == 2; }));
      rig.clock->Advance(30s);
      ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Disconnected; }));
    }
    ASSERT_TRUE(WaitUntil([&] { return closed.load(); }));
    EXPECT_EQ(hook.load(), 1);
    EXPECT_FALSE(conn->IsOpened());
    EXPECT_TRUE(WaitUntil([&] { return conn->RunningTasks() == 0; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return ThreadCount() == before; }));
}

}  // namespace
}  // namespace sl::peer::testing
