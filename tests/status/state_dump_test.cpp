/*
 * Checks StateDump, which keeps per-peer signalling counters and builds a message that includes
 * the peer's current status read from a shared Status. The checks cover the message format,
 * periodic logging started by Start until its context ends, and that destroying a dump stops its
 * timer. LogCapture collects the log lines each test inspects.
 */
#include <gtest/gtest.h>

#include "client/status/state_dump.hpp"
#include "client/status/status.hpp"
#include "helpers.hpp"

using namespace std::chrono_literals;

namespace sl::peer {
namespace {

using testing::LogCapture;
using testing::PeerUpdate;

// Before the peer is added, the status reads "unknown"; afterwards it reads the recorded state.
// Each call adds one to its own counter, so two SendOffer calls give 2 and three RemoteCandidate
// calls give 3.
TEST(StateDump, CountersAndStatusText) {
  Status s;
  StateDump d("peerkey", s);
  EXPECT_EQ(d.Message(),
            "Dump stat: Status: unknown, SentOffer: 0, RemoteOffer: 0, RemoteAnswer: 0, RemoteCandidate: 0, "
            "P2PConnected: 0, SwitchToRelay: 0, WGCheckSuccess: 0, RelayConnected: 0, LocalProxies: 0");
  ASSERT_FALSE(s.AddPeer("peerkey", "", "100.64.0.1", ""));
  ASSERT_FALSE(s.UpdatePeerState(PeerUpdate("peerkey", StatusConnected)));
  d.SendOffer();
  d.SendOffer();
  d.RemoteOffer();
  d.RemoteAnswer();
  d.RemoteCandidate();
  d.RemoteCandidate();
  d.RemoteCandidate();
  d.P2PConnected();
  d.SwitchToRelay();
  d.WGcheckSuccess();
  d.RelayConnected();
  d.NewLocalProxy();
  d.NewLocalProxy();
  EXPECT_EQ(d.Message(),
            "Dump stat: Status: Connected, SentOffer: 2, RemoteOffer: 1, RemoteAnswer: 1, RemoteCandidate: 3, "
            "P2PConnected: 1, SwitchToRelay: 1, WGCheckSuccess: 1, RelayConnected: 1, LocalProxies: 2");
}

TEST(StateDump, LogsPeriodicallyUntilContextEnds) {
  LogCapture logs;
  Status s;
  ASSERT_FALSE(s.AddPeer("k1", "", "100.64.0.1", ""));
  auto [ctx, cancel] = WithCancel(Background());
  {
    // The third argument is the dump interval; 10ms makes several ticks fit into the waits below.
    StateDump d("k1", s, 10ms);
    d.SendOffer();
    // Start runs after SendOffer, so the first logged dump already shows SentOffer: 1.
    d.Start(ctx);
    d.Start(ctx);  // a second start adds no second timer
    ASSERT_TRUE(logs.WaitFor("Dump stat: Status: Idle, SentOffer: 1"));
    d.RemoteOffer();
    // A counter changed after Start appears in a later tick, so each dump reads the counters
    // afresh.
    ASSERT_TRUE(logs.WaitFor("RemoteOffer: 1"));
    cancel();
    // After the context ends at most a dump already under way finishes.
    size_t n = logs.Lines().size();
    std::this_thread::sleep_for(100ms);
    // Allows one dump that had already begun when cancel ran, but no more.
    EXPECT_LE(logs.Lines().size(), n + 1);
  }
  // Every dump is logged at info level and carries the peer key as a field.
  for (const auto& l : logs.Lines()) {
    EXPECT_NE(l.find("level=info"), std::string::npos) << l;
    EXPECT_NE(l.find("peer=k1"), std::string::npos) << l;
  }
}

// Two hundred dumps with a 1ms interval, each destroyed right after Start. Once all are gone, the
// log must stop growing.
TEST(StateDump, DestroyedWhileTicking) {
  LogCapture logs;
  Status s;
  for (int i = 0; i < 200; ++i) {
    StateDump d("k", s, 1ms);
    d.Start(Background());
    // Odd iterations sleep, so some destructions land during or after a tick and others before the
    // first one.
    if (i % 2) std::this_thread::sleep_for(1ms);
  }  // each destruction must wait out a tick in progress and stop the timer
  size_t n = logs.Lines().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(logs.Lines().size(), n) << "no dump after its owner is gone";
}

}  // namespace
}  // namespace sl::peer
