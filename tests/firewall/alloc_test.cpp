// The packet path must not touch the heap: every operator new made by this
// thread while counting is switched on is counted.
#include <gtest/gtest.h>

#include <cstring>

#include "firewall/uspfilter/filter.hpp"
#include "support/alloc_counter.hpp"
#include "support/fakes.hpp"

namespace sl::firewall::uspfilter {
namespace {

using fwtest::Addr;
using fwtest::Bytes;

volatile int benchmarkSink;
void* volatile escapedBlock;

// A packet kept in a fixed buffer and restored before every pass, so that
// in-place rewrites repeat and nothing is copied on the heap.
struct Pkt {
  explicit Pkt(const Bytes& b) : tmpl(b), buf(b) {}
  uint8_t* Fresh() {
    std::memcpy(buf.data(), tmpl.data(), tmpl.size());
    return buf.data();
  }
  size_t size() const { return tmpl.size(); }
  Bytes tmpl, buf;
};

class AllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.iface = std::make_shared<fwtest::FakeIface>("100.64.0.1/16", "fd00::1/64");
    o.clock = clock.Fn();
    o.startCleanup = false;
    o.includeSystemAddresses = false;
    o.logOutput = [](std::string_view) {};
    f = *Manager::Create(std::move(o));
    ASSERT_TRUE(f->AddFilterRule("pol", {*Prefix::Parse("100.64.0.2/32")}, Network{}, "tcp", std::nullopt,
                                 Port{false, {22022}}, ActionAccept)
                    .ok());
    ASSERT_TRUE(f->AddFilterRule("pol", {*Prefix::Parse("100.64.0.0/16")}, Network{}, "udp", std::nullopt,
                                 std::nullopt, ActionAccept)
                    .ok());
    ASSERT_FALSE(f->AddInboundDNAT(local, "tcp", 22, 22022));
    f->SetUDPPacketHook(local, 53, [](std::span<const uint8_t>) { return false; });
  }

  template <class Fn>
  size_t Count(Fn fn) {
    sltest::StartCountingAllocs();
    fn();
    return sltest::StopCountingAllocs();
  }

  fwtest::ManualClock clock;
  std::shared_ptr<Manager> f;
  IPAddr local = Addr("100.64.0.1");
  IPAddr peer = Addr("100.64.0.2");
};

TEST_F(AllocTest, CounterSeesAllocations) {
  // The blocks escape: a new/delete pair the compiler can see through may
  // be left out altogether.
  size_t n = Count([] {
    auto p = std::make_unique<int>(1);
    std::vector<int> v(100);
    escapedBlock = p.get();
    escapedBlock = v.data();
    benchmarkSink = *p + v[0];
  });
  EXPECT_EQ(n, 2u);
}

TEST_F(AllocTest, TrackedFlowsPassWithoutAllocating) {
  // Outbound TCP flow, its replies; a redirected inbound flow and its
  // replies; UDP both ways; an ICMP echo and its reply; a clamped SYN.
  Pkt outSyn(fwtest::TCP(local, peer, 40000, 80, {.options = fwtest::MSSOption(1460)}));
  Pkt inSynAck(fwtest::TCP(peer, local, 80, 40000, {.flags = fwtest::SYN | fwtest::ACK}));
  Pkt outAck(fwtest::TCP(local, peer, 40000, 80, {.flags = fwtest::ACK, .payload = Bytes(100, 1)}));
  Pkt inAck(fwtest::TCP(peer, local, 80, 40000, {.flags = fwtest::ACK, .payload = Bytes(1000, 2)}));
  Pkt dnatSyn(fwtest::TCP(peer, local, 50000, 22));
  Pkt dnatAck(fwtest::TCP(peer, local, 50000, 22, {.flags = fwtest::ACK, .payload = Bytes(64, 3)}));
  Pkt dnatReply(fwtest::TCP(local, peer, 22022, 50000, {.flags = fwtest::ACK, .payload = Bytes(64, 4)}));
  Pkt outUdp(fwtest::UDP(local, peer, 5000, 53, Bytes(40, 5)));
  Pkt inUdp(fwtest::UDP(peer, local, 53, 5000, Bytes(80, 6)));
  Pkt inRuleUdp(fwtest::UDP(Addr("100.64.0.7"), local, 7000, 7001, Bytes(80, 7)));
  Pkt ping(fwtest::ICMP(Addr("fd00::1"), Addr("fd00::2"), 128, 0, 42));
  Pkt pong(fwtest::ICMP(Addr("fd00::2"), Addr("fd00::1"), 129, 0, 42));

  // Open every flow once.
  ASSERT_FALSE(f->FilterOutbound(outSyn.Fresh(), outSyn.size()));
  ASSERT_FALSE(f->FilterInbound(inSynAck.Fresh(), inSynAck.size()));
  ASSERT_FALSE(f->FilterInbound(dnatSyn.Fresh(), dnatSyn.size()));
  ASSERT_FALSE(f->FilterOutbound(outUdp.Fresh(), outUdp.size()));
  ASSERT_FALSE(f->FilterInbound(inRuleUdp.Fresh(), inRuleUdp.size()));
  ASSERT_FALSE(f->FilterOutbound(ping.Fresh(), ping.size()));

  size_t n = Count([&] {
    for (int i = 0; i < 200; ++i) {
      EXPECT_FALSE(f->FilterOutbound(outAck.Fresh(), outAck.size()));
      EXPECT_FALSE(f->FilterInbound(inAck.Fresh(), inAck.size()));
      EXPECT_FALSE(f->FilterOutbound(outSyn.Fresh(), outSyn.size()));
      EXPECT_FALSE(f->FilterInbound(dnatAck.Fresh(), dnatAck.size()));
      EXPECT_FALSE(f->FilterOutbound(dnatReply.Fresh(), dnatReply.size()));
      EXPECT_FALSE(f->FilterOutbound(outUdp.Fresh(), outUdp.size()));
      EXPECT_FALSE(f->FilterInbound(inUdp.Fresh(), inUdp.size()));
      EXPECT_FALSE(f->FilterInbound(inRuleUdp.Fresh(), inRuleUdp.size()));
      EXPECT_FALSE(f->FilterOutbound(ping.Fresh(), ping.size()));
      EXPECT_FALSE(f->FilterInbound(pong.Fresh(), pong.size()));
    }
  });
  EXPECT_EQ(n, 0u);
  // The rewrites really ran on the counted path.
  EXPECT_EQ(fwtest::MSSOf(outSyn.buf), 1240);
  EXPECT_EQ(fwtest::SrcPort(dnatReply.buf), 22);
  EXPECT_EQ(fwtest::DstPort(dnatAck.buf), 22022);
}

TEST_F(AllocTest, NewFlowsReuseTableNodes) {
  // Fill the tables once and let the flows expire: their nodes are kept.
  constexpr int kFlows = 64;
  std::vector<Pkt> udp, tcp;
  for (int i = 0; i < kFlows; ++i) {
    udp.emplace_back(fwtest::UDP(local, peer, static_cast<uint16_t>(10000 + i), 9999));
    tcp.emplace_back(fwtest::TCP(local, peer, static_cast<uint16_t>(20000 + i), 443));
  }
  for (int round = 0; round < 2; ++round) {
    for (auto& p : udp) ASSERT_FALSE(f->FilterOutbound(p.Fresh(), p.size()));
    for (auto& p : tcp) ASSERT_FALSE(f->FilterOutbound(p.Fresh(), p.size()));
    clock.Advance(std::chrono::minutes(2));
    f->UDPTrack()->Cleanup();
    f->TCPTrack()->Cleanup();
    ASSERT_EQ(f->UDPTrack()->Len(), 0u);
  }
  // Brand-new flows, counted.
  size_t n = Count([&] {
    for (auto& p : udp) EXPECT_FALSE(f->FilterOutbound(p.Fresh(), p.size()));
    for (auto& p : tcp) EXPECT_FALSE(f->FilterOutbound(p.Fresh(), p.size()));
  });
  EXPECT_EQ(f->UDPTrack()->Len(), static_cast<size_t>(kFlows));
  EXPECT_EQ(f->TCPTrack()->Len(), static_cast<size_t>(kFlows));
  EXPECT_EQ(n, 0u);
}

TEST_F(AllocTest, DroppedPacketsWithoutFlowLoggerDoNotAllocate) {
  Pkt denied(fwtest::TCP(Addr("100.64.0.9"), local, 1, 23));
  Pkt junk(Bytes{0x45, 0, 0, 60, 0, 0});
  size_t n = Count([&] {
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(f->FilterInbound(denied.Fresh(), denied.size()));
      EXPECT_TRUE(f->FilterInbound(junk.Fresh(), junk.size()));
    }
  });
  EXPECT_EQ(n, 0u);
}

}  // namespace
}  // namespace sl::firewall::uspfilter
