/*
 * Checks the TCP, UDP and ICMP connection trackers against a manual clock and a recording flow
 * logger, so timeouts and flow events can be asserted exactly. Every tracker is built from the
 * fixture's TrackerOptions with background cleanup off, so entries expire only when a test
 * advances the clock and then calls Cleanup. Outbound packets go through TrackOutbound from local
 * to peer, replies are judged by IsValidInbound with the tuple swapped, and GetConnection looks
 * the flow up by its outbound key. Some tests set environment variables before building a tracker,
 * to check the limits and timeouts it picks up then.
 */
#include <gtest/gtest.h>

#include <thread>

#include "firewall/uspfilter/conntrack/icmp.hpp"
#include "firewall/uspfilter/conntrack/tcp.hpp"
#include "firewall/uspfilter/conntrack/udp.hpp"
#include "firewall/uspfilter/log.hpp"
#include "support/fakes.hpp"

namespace sl::firewall::conntrack {
namespace {

using fwtest::Addr;
using std::chrono::seconds;
// Flag shorthands for the step tables, combined with |, so S | A is a SYN-ACK.
constexpr uint8_t S = TCPSyn, A = TCPAck, F = TCPFin, R = TCPRst;

class TrackerTest : public ::testing::Test {
 protected:
  // Every tracker shares the fixture's logger, flow recorder and manual clock, so a test can read
  // what any tracker logged or emitted.
  TrackerOptions Opts(Duration timeout = Duration(0)) {
    TrackerOptions o;
    o.timeout = timeout;
    o.logger = logger;
    o.flowLogger = flows;
    o.clock = clock.Fn();
    // Without background cleanup, entries leave the table only through an explicit Cleanup call,
    // after the test has moved the clock.
    o.startCleanup = false;
    return o;
  }
  // Stops the logger, waiting up to two seconds, before reading the sink, so the text includes
  // what the tracker logged. The fixture's logger stays stopped afterwards, so call this last.
  std::string Logs() {
    logger->Stop(seconds(2));
    return sink.Text();
  }

  fwtest::LogSink sink;
  // Warn level: only warnings and worse reach the sink.
  std::shared_ptr<uspfilter::Logger> logger =
      std::make_shared<uspfilter::Logger>(log::Level::Warn, sink.Output());
  // Records every flow event; tests read it with Events and Count and reset it with Clear.
  std::shared_ptr<fwtest::RecordingFlowLogger> flows = std::make_shared<fwtest::RecordingFlowLogger>();
  // Time moves only through Advance, which makes timeout boundaries exact.
  fwtest::ManualClock clock;
  IPAddr local = Addr("100.64.0.1");
  IPAddr peer = Addr("100.64.0.2");
};

// One step of a TCP exchange: who sends, the flags, and what the tracker
// should then say.
struct Step {
  bool outbound;
  uint8_t flags;
  // Ignored for outbound steps, since only inbound steps are checked against it.
  bool wantValid;  // inbound steps: IsValidInbound's answer
  // Expected state after the step, whichever side sent it.
  TCPState want;
};

// Each case runs on a fresh tracker with ports 40000 to 80. After every step, including rejected
// ones, the flow is looked up by its outbound key, so a rejected segment must leave the state as
// it was.
TEST_F(TrackerTest, TCPStateMachineTable) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"handshake and active close",
       {{true, S, true, TCPState::SynSent},
        {false, S | A, true, TCPState::Established},
        {true, A, true, TCPState::Established},
        {true, F | A, true, TCPState::FinWait1},
        {false, A, true, TCPState::FinWait2},
        {false, F | A, true, TCPState::TimeWait},
        {true, A, true, TCPState::TimeWait}}},
      {"simultaneous FIN-ACK",
       {{true, S, true, TCPState::SynSent},
        {false, S | A, true, TCPState::Established},
        {true, F | A, true, TCPState::FinWait1},
        {false, F | A, true, TCPState::TimeWait}}},
      {"closing",
       {{true, S, true, TCPState::SynSent},
        {false, S | A, true, TCPState::Established},
        {true, F | A, true, TCPState::FinWait1},
        {false, F, true, TCPState::Closing},
        {false, A, true, TCPState::TimeWait}}},
      {"passive close",
       {{true, S, true, TCPState::SynSent},
        {false, S | A, true, TCPState::Established},
        {false, F | A, true, TCPState::CloseWait},
        {true, F | A, true, TCPState::LastAck},
        {false, A, true, TCPState::Closed}}},
      {"ack before syn-ack is invalid",
       {{true, S, true, TCPState::SynSent}, {false, A, false, TCPState::SynSent}}},
      {"rst from peer in syn sent needs ack",
       {{true, S, true, TCPState::SynSent}, {false, R, false, TCPState::SynSent}}},
      {"rst-ack from peer refuses",
       {{true, S, true, TCPState::SynSent}, {false, R | A, true, TCPState::Closed}}},
      {"own rst in syn sent is ignored",
       {{true, S, true, TCPState::SynSent}, {true, R, true, TCPState::SynSent}}},
      {"illegal syn-fin",
       {{true, S, true, TCPState::SynSent},
        {false, S | A, true, TCPState::Established},
        {false, S | F, false, TCPState::Established}}},
      {"data keeps established",
       {{true, S, true, TCPState::SynSent},
        {false, S | A, true, TCPState::Established},
        {false, A | TCPPush, true, TCPState::Established}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh tracker per case, so no state carries over between cases.
    TCPTracker t(Opts());
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.outbound) {
        t.TrackOutbound(local, peer, 40000, 80, s.flags, 60);
      } else {
        EXPECT_EQ(t.IsValidInbound(peer, local, 80, 40000, s.flags, 60), s.wantValid) << "step " << i;
      }
      auto c2 = t.GetConnection(local, 40000, peer, 80);
      // The flow must exist after every step. ASSERT ends this case at the first step where it
      // does not.
      ASSERT_TRUE(c2) << "step " << i;
      // Compared as strings so a failure names both states.
      EXPECT_EQ(ToString(c2->state), ToString(s.want)) << "step " << i;
    }
  }
}

// A flow opened by an inbound SYN that a rule admitted. It is keyed by the peer as source and
// records the rule id for its flow events.
TEST_F(TrackerTest, InboundFlowCreatedByRuleFollowsStates) {
  TCPTracker t(Opts());
  t.TrackInbound(peer, local, 50000, 22, S, "policy-1", 60, 0);
  auto c = t.GetConnection(peer, 50000, local, 22);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->state, TCPState::SynReceived);
  EXPECT_EQ(c->direction, Direction::Ingress);
  // Our SYN-ACK does not move it; the peer's ACK does.
  t.TrackOutbound(local, peer, 22, 50000, S | A, 60);
  EXPECT_EQ(t.GetConnection(peer, 50000, local, 22)->state, TCPState::SynReceived);
  t.TrackInbound(peer, local, 50000, 22, A, "policy-1", 52, 0);
  c = t.GetConnection(peer, 50000, local, 22);
  EXPECT_EQ(c->state, TCPState::Established);
  // Two received packets (SYN and ACK), one sent (the SYN-ACK); bytesRx 112 is the 60-byte SYN
  // plus the 52-byte ACK.
  EXPECT_EQ(c->packetsRx, 2u);
  EXPECT_EQ(c->packetsTx, 1u);
  EXPECT_EQ(c->bytesRx, 112u);

  auto ev = flows->Events();
  // Setting up the handshake emits only the Start event. Moving to Established adds none.
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, FlowEventType::Start);
  EXPECT_EQ(ev[0].ruleId, "policy-1");
  // 6 is the IP protocol number for TCP.
  EXPECT_EQ(ev[0].protocol, 6);
  EXPECT_EQ(ev[0].direction, FlowDirection::Ingress);
  EXPECT_EQ(ev[0].sport, 50000);
  EXPECT_EQ(ev[0].dport, 22);
}

// A segment without SYN, or SYN combined with FIN or RST, creates no entry, so a later reply to
// those ports finds nothing to match.
TEST_F(TrackerTest, OnlySynOpensAFlow) {
  TCPTracker t(Opts());
  t.TrackOutbound(local, peer, 40000, 80, A, 40);
  t.TrackOutbound(local, peer, 40001, 80, S | F, 40);
  t.TrackOutbound(local, peer, 40002, 80, S | R, 40);
  EXPECT_EQ(t.Len(), 0u);
  EXPECT_FALSE(t.IsValidInbound(peer, local, 80, 40000, A, 40));
}

// The close sequence reaches TimeWait, which emits the flow's End event once. Cleanup then removes
// the entry only when it has been idle for more than WaitTimeout, here 240 s.
TEST_F(TrackerTest, TimeWaitEndsOnceAndIsCleanedAfterWaitTimeout) {
  TCPTracker t(Opts());
  EXPECT_EQ(t.WaitTimeout(), seconds(240));
  t.TrackOutbound(local, peer, 40000, 80, S, 60);
  ASSERT_TRUE(t.IsValidInbound(peer, local, 80, 40000, S | A, 60));
  t.TrackOutbound(local, peer, 40000, 80, F | A, 40);
  ASSERT_TRUE(t.IsValidInbound(peer, local, 80, 40000, F | A, 40));
  t.TrackOutbound(local, peer, 40000, 80, A, 40);
  EXPECT_EQ(t.GetConnection(local, 40000, peer, 80)->state, TCPState::TimeWait);
  EXPECT_EQ(flows->Count(FlowEventType::End), 1u);
  // A late segment of the peer is still answered.
  EXPECT_TRUE(t.IsValidInbound(peer, local, 80, 40000, A, 40));

  clock.Advance(seconds(240));
  t.Cleanup();
  // Removal needs strictly more than 240 s idle, so the extra second below is what expires it.
  EXPECT_EQ(t.Len(), 1u) << "idle for exactly the timeout is kept";
  clock.Advance(seconds(1));
  t.Cleanup();
  EXPECT_EQ(t.Len(), 0u);
  EXPECT_EQ(flows->Count(FlowEventType::End), 1u) << "no second end event";
}

// A bare RST from the peer in Established is accepted. It closes and tombstones the flow and emits
// End at once.
TEST_F(TrackerTest, ResetTombstonesTheFlow) {
  TCPTracker t(Opts());
  t.TrackOutbound(local, peer, 40000, 80, S, 60);
  ASSERT_TRUE(t.IsValidInbound(peer, local, 80, 40000, S | A, 60));
  ASSERT_TRUE(t.IsValidInbound(peer, local, 80, 40000, R, 40));
  auto c = t.GetConnection(local, 40000, peer, 80);
  EXPECT_TRUE(c->tombstone);
  EXPECT_EQ(c->state, TCPState::Closed);
  EXPECT_EQ(flows->Count(FlowEventType::End), 1u);
  EXPECT_FALSE(t.IsValidInbound(peer, local, 80, 40000, A, 40)) << "a finished flow no longer matches";
  // The clock is not advanced: a tombstone goes on the next Cleanup whatever its age.
  t.Cleanup();
  EXPECT_EQ(t.Len(), 0u);
  EXPECT_EQ(flows->Count(FlowEventType::End), 1u) << "tombstones go silently";
}

// A fresh SYN on the same tuple as a TimeWait flow starts a new flow with a new id and new
// counters, instead of continuing the old one.
TEST_F(TrackerTest, NewSynReplacesTimeWaitFlow) {
  TCPTracker t(Opts());
  t.TrackOutbound(local, peer, 40000, 80, S, 60);
  ASSERT_TRUE(t.IsValidInbound(peer, local, 80, 40000, S | A, 60));
  t.TrackOutbound(local, peer, 40000, 80, F | A, 40);
  ASSERT_TRUE(t.IsValidInbound(peer, local, 80, 40000, F | A, 40));
  // Taken before the new SYN so its flow id can be compared with the replacement's.
  auto old = t.GetConnection(local, 40000, peer, 80);
  ASSERT_EQ(old->state, TCPState::TimeWait);
  t.TrackOutbound(local, peer, 40000, 80, S, 60);
  auto fresh = t.GetConnection(local, 40000, peer, 80);
  EXPECT_EQ(fresh->state, TCPState::SynSent);
  EXPECT_NE(FlowIDString(fresh->flowId), FlowIDString(old->flowId));
  EXPECT_EQ(fresh->packetsTx, 1u);
  EXPECT_EQ(flows->Count(FlowEventType::Start), 2u);
}

// Each TCP state has its own idle limit, e.g. 60 s in SynSent, 3 h in Established, 30 s in
// LastAck. An entry survives exactly its limit and goes one nanosecond later, with one End event.
TEST_F(TrackerTest, TCPCleanupUsesStateTimeouts) {
  struct Case {
    std::vector<std::pair<bool, uint8_t>> segs;  // outbound?, flags
    TCPState state;
    Duration timeout;
  } cases[] = {
      {{{true, S}}, TCPState::SynSent, seconds(60)},
      {{{true, S}, {false, S | A}}, TCPState::Established, std::chrono::hours(3)},
      {{{true, S}, {false, S | A}, {true, F | A}}, TCPState::FinWait1, seconds(60)},
      {{{true, S}, {false, S | A}, {false, F | A}}, TCPState::CloseWait, seconds(60)},
      {{{true, S}, {false, S | A}, {false, F | A}, {true, F | A}}, TCPState::LastAck, seconds(30)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ToString(c.state));
    // The clock keeps running across cases. Each new tracker's entries start at the current time,
    // so only the advance within the case counts.
    TCPTracker t(Opts());
    for (auto [out, f] : c.segs) {
      if (out) {
        t.TrackOutbound(local, peer, 40000, 80, f, 60);
      } else {
        ASSERT_TRUE(t.IsValidInbound(peer, local, 80, 40000, f, 60));
      }
    }
    ASSERT_EQ(t.GetConnection(local, 40000, peer, 80)->state, c.state);
    // Drops the setup's events, so the count checked below is only what expiry emitted.
    flows->Clear();
    clock.Advance(c.timeout);
    t.Cleanup();
    EXPECT_EQ(t.Len(), 1u);
    clock.Advance(std::chrono::nanoseconds(1));
    t.Cleanup();
    EXPECT_EQ(t.Len(), 0u);
    EXPECT_EQ(flows->Count(FlowEventType::End), 1u);
  }
}

// A valid duration is used as is, with nothing logged. Zero or unparsable text falls back to the
// 30 s default with a WARN line naming the variable and its value.
TEST_F(TrackerTest, TCPTimeoutSettingsFromEnvironment) {
  struct Case {
    const char* value;
    Duration want;
    const char* warning;
  } cases[] = {
      {"45s", seconds(45), nullptr},
      {"0s", seconds(30), "invalid SL_CONNTRACK_TCP_LAST_ACK_TIMEOUT=\"0s\": must be positive, using default"},
      {"abc", seconds(30), "invalid SL_CONNTRACK_TCP_LAST_ACK_TIMEOUT=\"abc\": "},
  };
  for (const auto& c : cases) {
    fwtest::LogSink s;
    // Info level per case, so an empty sink for the valid value shows nothing was logged at Info
    // or above.
    auto lg = std::make_shared<uspfilter::Logger>(log::Level::Info, s.Output());
    // Set before the tracker is built, since the tracker reads it then.
    fwtest::ScopedEnv env("SL_CONNTRACK_TCP_LAST_ACK_TIMEOUT", c.value);
    TrackerOptions o = Opts();
    o.logger = lg;
    TCPTracker t(o);
    EXPECT_EQ(t.LastAckTimeoutValue(), c.want) << c.value;
    lg->Stop(seconds(2));
    if (c.warning) {
      EXPECT_NE(s.Text().find(c.warning), std::string::npos) << s.Text();
      EXPECT_NE(s.Text().find(" WARN "), std::string::npos) << s.Text();
      EXPECT_NE(s.Text().find("using default"), std::string::npos) << s.Text();
    } else {
      EXPECT_EQ(s.Text(), "");
    }
  }
  // A negative table size also falls back to the default, and is reported through the fixture's
  // logger.
  fwtest::ScopedEnv max("SL_CONNTRACK_TCP_MAX", "-5");
  TCPTracker t(Opts());
  EXPECT_EQ(t.MaxEntries(), DefaultMaxTCPEntries);
  EXPECT_NE(Logs().find("invalid SL_CONNTRACK_TCP_MAX=\"-5\": must be positive, using default"), std::string::npos);
}

// With room for one UDP flow, the second flow evicts the first. The events run Start(1000),
// End(1000), Start(1001): the eviction's End comes before the newcomer's Start.
TEST_F(TrackerTest, FullTableEvictsTheStalestSampledFlow) {
  fwtest::ScopedEnv env("SL_CONNTRACK_UDP_MAX", "1");
  UDPTracker t(Opts());
  t.TrackOutbound(local, peer, 1000, 53, 40);
  clock.Advance(seconds(1));
  t.TrackOutbound(local, peer, 1001, 53, 40);
  EXPECT_EQ(t.Len(), 1u);
  EXPECT_FALSE(t.GetConnection(local, 1000, peer, 53));
  EXPECT_TRUE(t.GetConnection(local, 1001, peer, 53));
  auto ev = flows->Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].type, FlowEventType::End);
  EXPECT_EQ(ev[1].sport, 1000);
  EXPECT_EQ(ev[2].type, FlowEventType::Start);

  // TCP prefers a finished flow and removes it without an event.
  fwtest::ScopedEnv tenv("SL_CONNTRACK_TCP_MAX", "2");
  // Two TCP slots: 2000 stays live in SynSent, and 2001 is refused by RST-ACK, which tombstones
  // it.
  TCPTracker tt(Opts());
  tt.TrackOutbound(local, peer, 2000, 80, S, 60);
  tt.TrackOutbound(local, peer, 2001, 80, S, 60);
  ASSERT_TRUE(tt.IsValidInbound(peer, local, 80, 2001, R | A, 40));  // refused: tombstoned
  // The refusal already emitted 2001's End. Clearing it shows the eviction below emits nothing
  // more.
  flows->Clear();
  clock.Advance(seconds(1));
  // The table is full, and the tombstoned 2001 is evicted rather than the live 2000.
  tt.TrackOutbound(local, peer, 2002, 80, S, 60);
  EXPECT_TRUE(tt.GetConnection(local, 2000, peer, 80)) << "the live flow stays";
  EXPECT_FALSE(tt.GetConnection(local, 2001, peer, 80));
  EXPECT_EQ(flows->Count(FlowEventType::End), 0u);
}

TEST_F(TrackerTest, UDPRepliesAndTimeouts) {
  UDPTracker t(Opts());
  // Replies are accepted only from the same peer address and port, within 30 s of the flow's last
  // activity.
  EXPECT_EQ(t.Timeout(), seconds(30));
  // Returns 0 for a flow that was not redirected. The redirect test shows the original port
  // returned otherwise.
  EXPECT_EQ(t.TrackOutbound(local, peer, 5000, 53, 60), 0);
  EXPECT_TRUE(t.IsValidInbound(peer, local, 53, 5000, 80));
  EXPECT_FALSE(t.IsValidInbound(peer, local, 53, 5001, 80)) << "other port";
  EXPECT_FALSE(t.IsValidInbound(Addr("100.64.0.3"), local, 53, 5000, 80)) << "other peer";
  clock.Advance(seconds(30));
  EXPECT_TRUE(t.IsValidInbound(peer, local, 53, 5000, 80)) << "exactly the timeout is still fresh";
  clock.Advance(seconds(31));
  EXPECT_FALSE(t.IsValidInbound(peer, local, 53, 5000, 80));
  // The expired entry is still in the table because no Cleanup ran, so this datagram reuses it and
  // its counters.
  EXPECT_EQ(t.TrackOutbound(local, peer, 5000, 53, 60), 0) << "a further datagram of our flow";
  auto c = t.GetConnection(local, 5000, peer, 53);
  ASSERT_TRUE(c);
  // Rx counts only the two accepted replies. The reply refused after 31 s is not counted.
  EXPECT_EQ(c->packetsTx, 2u);
  EXPECT_EQ(c->packetsRx, 2u);
  clock.Advance(seconds(31));
  t.Cleanup();
  EXPECT_EQ(t.Len(), 0u);
  EXPECT_EQ(flows->Count(FlowEventType::End), 1u);
}

// For a redirected inbound flow, the last TrackInbound argument is the port the peer addressed.
// The reply's TrackOutbound returns it so the caller can restore the source port: 5353 back to 53,
// 22022 back to 22.
TEST_F(TrackerTest, RedirectedInboundFlowReturnsOriginalPort) {
  UDPTracker u(Opts());
  u.TrackInbound(peer, local, 6000, 5353, "p", 60, 53);
  EXPECT_EQ(u.TrackOutbound(local, peer, 5353, 6000, 80), 53);
  TCPTracker t(Opts());
  t.TrackInbound(peer, local, 50000, 22022, S, "p", 60, 22);
  EXPECT_EQ(t.TrackOutbound(local, peer, 22022, 50000, S | A, 60), 22);
  EXPECT_EQ(t.GetConnection(peer, 50000, local, 22022)->dnatOrigPort, 22);
}

// Echo flows are keyed by the two addresses and the echo identifier. Only the reply type of the
// right family, with the same identifier, passes inbound.
TEST_F(TrackerTest, ICMPEchoTracking) {
  struct Case {
    const char* name;
    IPAddr a, b;
    uint8_t request, reply;
  } cases[] = {
      {"icmpv4", Addr("100.64.0.1"), Addr("100.64.0.2"), 8, 0},
      {"icmpv6", Addr("fd00::1"), Addr("fd00::2"), 128, 129},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ICMPTracker t(Opts());
    // Echo request with identifier 77, code 0 and an empty payload span.
    t.TrackOutbound(c.a, c.b, 77, c.request, 0, {}, 64);
    EXPECT_TRUE(t.Has(c.a, c.b, 77));
    EXPECT_TRUE(t.IsValidInbound(c.b, c.a, 77, c.reply, 64));
    EXPECT_FALSE(t.IsValidInbound(c.b, c.a, 78, c.reply, 64)) << "unknown identifier";
    EXPECT_FALSE(t.IsValidInbound(c.b, c.a, 77, c.request, 64)) << "only replies";
    clock.Advance(seconds(31));
    EXPECT_FALSE(t.IsValidInbound(c.b, c.a, 77, c.reply, 64)) << "after 31 s of silence";
    // The reply type of the other family does not open anything.
    t.TrackOutbound(c.a, c.b, 90, c.reply, 0, {}, 64);
    EXPECT_FALSE(t.Has(c.a, c.b, 90));
  }
  // Other ICMP messages produce one start event each and no flow.
  flows->Clear();
  ICMPTracker t(Opts());
  uint8_t orig[28] = {0x45, 0, 0, 28, 0, 0, 0, 0, 64, 17, 0, 0, 100, 64, 0, 1, 100, 64, 0, 2, 0x13, 0x88, 0, 53};
  t.TrackInbound(peer, local, 0, 3, 3, "p", std::span<const uint8_t>(orig, 28), 56);
  EXPECT_EQ(t.Len(), 0u);
  auto ev = flows->Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].type, FlowEventType::Start);
  EXPECT_EQ(ev[0].rxPackets, 1u);
  EXPECT_EQ(ev[0].icmpType, 3);
  // The text combines the message name and code with a summary of the packet carried in the orig
  // bytes.
  EXPECT_EQ(ICMPInfo::From(false, 3, 3, std::span<const uint8_t>(orig, 28)).String(),
            "DestinationUnreachable(code 3) (original: UDP 100.64.0.1:5000 → 100.64.0.2:53)");
}

// IPv6 addresses are bracketed, IPv4-mapped IPv6 prints as plain IPv4, the ICMP key shows its
// identifier, and an out-of-range state renders as Unknown.
TEST_F(TrackerTest, KeyTexts) {
  EXPECT_EQ((ConnKey{Addr("100.64.0.1"), Addr("100.64.0.2"), 1, 2}).String(), "100.64.0.1:1 → 100.64.0.2:2");
  EXPECT_EQ((ConnKey{Addr("fd00::1"), Addr("::ffff:10.0.0.1"), 1, 2}).String(), "[fd00::1]:1 → 10.0.0.1:2");
  EXPECT_EQ((ICMPConnKey{Addr("100.64.0.1"), Addr("100.64.0.2"), 9}).String(), "100.64.0.1 → 100.64.0.2 (id 9)");
  EXPECT_EQ(ToString(static_cast<TCPState>(42)), "Unknown");
}

// Four threads each send 1000 ACKs both ways on one Established flow. With the handshake's SYN and
// SYN-ACK that is 4001 per direction, so the exact totals show no update was lost.
TEST_F(TrackerTest, ConcurrentPacketsOfOneFlowAreAllCounted) {
  TCPTracker t(Opts());
  t.TrackOutbound(local, peer, 40000, 80, S, 60);
  ASSERT_TRUE(t.IsValidInbound(peer, local, 80, 40000, S | A, 60));
  std::vector<std::thread> ths;
  for (int i = 0; i < 4; ++i) {
    ths.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) {
        t.TrackOutbound(local, peer, 40000, 80, A, 100);
        t.IsValidInbound(peer, local, 80, 40000, A, 100);
      }
    });
  }
  for (auto& th : ths) th.join();
  auto c = t.GetConnection(local, 40000, peer, 80);
  EXPECT_EQ(c->packetsTx, 4001u);
  EXPECT_EQ(c->packetsRx, 4001u);
  EXPECT_EQ(c->state, TCPState::Established);
}

}  // namespace
}  // namespace sl::firewall::conntrack
