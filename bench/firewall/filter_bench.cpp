// Nanoseconds per packet through the userspace filter's pass path: tracked
// flows in both directions, flows admitted by rules, and new flows. Every
// timed loop counts the heap allocations it makes (operator new is replaced
// in this binary): a path that allocates is reported as an error, with the
// count, instead of a figure.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "firewall/uspfilter/filter.hpp"
#include "support/alloc_counter.hpp"
#include "support/packets.hpp"

namespace {

// Counts this thread's allocations from construction to Report, which
// publishes them per packet and turns any into an error.
class AllocCount {
 public:
  AllocCount() { sltest::StartCountingAllocs(); }
  ~AllocCount() { sltest::StopCountingAllocs(); }
  void Report(benchmark::State& st, const char* name) {
    const size_t tAllocs = sltest::StopCountingAllocs();
    const double perPacket = st.iterations() ? static_cast<double>(tAllocs) / static_cast<double>(st.iterations()) : 0;
    st.counters["allocs_per_pkt"] = perPacket;
    if (tAllocs != 0) {
      std::fprintf(stderr, "ALLOCATION ON THE PACKET PATH: %s made %zu allocations in %lld packets\n",
                   name, tAllocs, static_cast<long long>(st.iterations()));
      st.SkipWithError("the packet path allocated");
    }
  }
};

using namespace sl;
using namespace sl::firewall;
using fwtest::Addr;
using fwtest::Bytes;

class Iface : public IFaceMapper {
 public:
  std::string Name() const override { return "bench0"; }
  WGAddress Address() const override {
    WGAddress a;
    a.ip = IPAddr::V4(100, 64, 0, 1);
    a.network = Prefix(IPAddr::V4(100, 64, 0, 0), 16);
    return a;
  }
  bool IsUserspaceBind() const override { return true; }
  Error SetFilter(std::shared_ptr<PacketFilter>) override { return Error(); }
};

std::shared_ptr<uspfilter::Manager> NewFilter() {
  uspfilter::Options o;
  o.iface = std::make_shared<Iface>();
  o.startCleanup = false;
  o.includeSystemAddresses = false;
  o.logOutput = [](std::string_view) {};
  auto f = *uspfilter::Manager::Create(std::move(o));
  // A realistic rule set: one rule per peer plus a few network rules.
  for (int i = 2; i < 250; ++i) {
    auto src = Prefix(IPAddr::V4(100, 64, 1, static_cast<uint8_t>(i)), 32);
    (void)f->AddFilterRule("pol", {src}, Network{}, "tcp", std::nullopt, Port{false, {static_cast<uint16_t>(1000 + i)}},
                           ActionAccept);
  }
  (void)f->AddFilterRule("pol", {*Prefix::Parse("100.64.0.2/32")}, Network{}, "tcp", std::nullopt,
                         Port{false, {22}}, ActionAccept);
  (void)f->AddFilterRule("pol", {*Prefix::Parse("100.64.0.0/16")}, Network{}, "udp", std::nullopt, std::nullopt,
                         ActionAccept);
  (void)f->AddFilterRule("deny", {*Prefix::Parse("100.64.9.0/24")}, Network{}, "all", std::nullopt, std::nullopt,
                         ActionDrop);
  return f;
}

struct Pkt {
  explicit Pkt(Bytes b) : tmpl(std::move(b)), buf(tmpl) {}
  uint8_t* Fresh() {
    std::memcpy(buf.data(), tmpl.data(), tmpl.size());
    return buf.data();
  }
  size_t size() const { return tmpl.size(); }
  Bytes tmpl, buf;
};

const IPAddr kLocal = IPAddr::V4(100, 64, 0, 1);
const IPAddr kPeer = IPAddr::V4(100, 64, 0, 2);

void BM_TrackedTCPOutbound(benchmark::State& st) {
  auto f = NewFilter();
  Pkt syn(fwtest::TCP(kLocal, kPeer, 40000, 443));
  Pkt synAck(fwtest::TCP(kPeer, kLocal, 443, 40000, {.flags = fwtest::SYN | fwtest::ACK}));
  f->FilterOutbound(syn.Fresh(), syn.size());
  f->FilterInbound(synAck.Fresh(), synAck.size());
  Pkt data(fwtest::TCP(kLocal, kPeer, 40000, 443, {.flags = fwtest::ACK, .payload = Bytes(1200, 1)}));
  AllocCount allocs;
  for (auto _ : st) benchmark::DoNotOptimize(f->FilterOutbound(data.buf.data(), data.size()));
  allocs.Report(st, __func__);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TrackedTCPOutbound);

void BM_TrackedTCPInbound(benchmark::State& st) {
  auto f = NewFilter();
  Pkt syn(fwtest::TCP(kLocal, kPeer, 40000, 443));
  Pkt synAck(fwtest::TCP(kPeer, kLocal, 443, 40000, {.flags = fwtest::SYN | fwtest::ACK}));
  f->FilterOutbound(syn.Fresh(), syn.size());
  f->FilterInbound(synAck.Fresh(), synAck.size());
  Pkt data(fwtest::TCP(kPeer, kLocal, 443, 40000, {.flags = fwtest::ACK, .payload = Bytes(1200, 1)}));
  AllocCount allocs;
  for (auto _ : st) {
    if (f->FilterInbound(data.buf.data(), data.size())) st.SkipWithError("tracked reply dropped");
  }
  allocs.Report(st, __func__);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TrackedTCPInbound);

void BM_TrackedUDPInbound(benchmark::State& st) {
  auto f = NewFilter();
  Pkt q(fwtest::UDP(kLocal, kPeer, 5000, 9999, Bytes(100, 1)));
  f->FilterOutbound(q.Fresh(), q.size());
  Pkt a(fwtest::UDP(kPeer, kLocal, 9999, 5000, Bytes(1200, 1)));
  AllocCount allocs;
  for (auto _ : st) {
    if (f->FilterInbound(a.buf.data(), a.size())) st.SkipWithError("tracked reply dropped");
  }
  allocs.Report(st, __func__);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TrackedUDPInbound);

// An inbound flow admitted by a per-peer rule: one index lookup per packet.
void BM_RuleAcceptedInbound(benchmark::State& st) {
  auto f = NewFilter();
  Pkt p(fwtest::TCP(IPAddr::V4(100, 64, 1, 200), kLocal, 40000, 1200, {.flags = fwtest::SYN}));
  f->FilterInbound(p.Fresh(), p.size());
  Pkt ack(fwtest::TCP(IPAddr::V4(100, 64, 1, 200), kLocal, 40000, 1200, {.flags = fwtest::ACK}));
  AllocCount allocs;
  for (auto _ : st) {
    if (f->FilterInbound(ack.buf.data(), ack.size())) st.SkipWithError("accepted flow dropped");
  }
  allocs.Report(st, __func__);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_RuleAcceptedInbound);

// A new flow per packet into a full table: the tracker evicts one flow and
// inserts (the table is filled before the timing, so that its nodes are
// recycled from then on).
void BM_NewUDPFlowOutbound(benchmark::State& st) {
  auto f = NewFilter();
  Pkt p(fwtest::UDP(kLocal, kPeer, 1, 53, Bytes(64, 1)));
  size_t hl = fwtest::IPHeaderLen(p.tmpl);
  uint32_t n = 0;
  auto next = [&] {
    ++n;
    // New source port and destination per packet (checksums are not looked at).
    p.buf[hl] = static_cast<uint8_t>(n >> 8);
    p.buf[hl + 1] = static_cast<uint8_t>(n);
    p.buf[19] = static_cast<uint8_t>(n >> 16);
  };
  while (f->UDPTrack()->Len() < f->UDPTrack()->MaxEntries()) {
    next();
    f->FilterOutbound(p.buf.data(), p.size());
  }
  AllocCount allocs;
  for (auto _ : st) {
    next();
    benchmark::DoNotOptimize(f->FilterOutbound(p.buf.data(), p.size()));
  }
  allocs.Report(st, __func__);
  st.SetItemsProcessed(st.iterations());
  st.counters["tracked"] = static_cast<double>(f->UDPTrack()->Len());
}
BENCHMARK(BM_NewUDPFlowOutbound);

// A rule-admitted SYN per packet into a full table. Only the source port can
// change (the rule names one peer and one port), so the table is kept below
// the 65,536 ports: every SYN then opens a new flow and evicts one, instead
// of refreshing a flow that a previous round of ports left behind.
void BM_NewTCPFlowInboundAccepted(benchmark::State& st) {
  setenv("SL_CONNTRACK_TCP_MAX", "16384", 1);
  auto f = NewFilter();
  unsetenv("SL_CONNTRACK_TCP_MAX");
  Pkt p(fwtest::TCP(kPeer, kLocal, 1, 22, {.flags = fwtest::SYN}));
  size_t hl = fwtest::IPHeaderLen(p.tmpl);
  uint32_t n = 0;
  auto next = [&] {
    ++n;
    p.buf[hl] = static_cast<uint8_t>(n >> 8);
    p.buf[hl + 1] = static_cast<uint8_t>(n);
  };
  while (f->TCPTrack()->Len() < f->TCPTrack()->MaxEntries()) {
    next();
    f->FilterInbound(p.buf.data(), p.size());
  }
  AllocCount allocs;
  for (auto _ : st) {
    next();
    if (f->FilterInbound(p.buf.data(), p.size())) st.SkipWithError("accepted SYN dropped");
  }
  allocs.Report(st, __func__);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_NewTCPFlowInboundAccepted);

void BM_DeniedInbound(benchmark::State& st) {
  auto f = NewFilter();
  Pkt p(fwtest::TCP(IPAddr::V4(100, 64, 9, 9), kLocal, 40000, 22));
  AllocCount allocs;
  for (auto _ : st) benchmark::DoNotOptimize(f->FilterInbound(p.buf.data(), p.size()));
  allocs.Report(st, __func__);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DeniedInbound);

void BM_ClampedSynOutbound(benchmark::State& st) {
  auto f = NewFilter();
  Pkt p(fwtest::TCP(kLocal, kPeer, 40000, 443, {.options = fwtest::MSSOption(1460)}));
  f->FilterOutbound(p.Fresh(), p.size());  // the flow, made once
  AllocCount allocs;
  for (auto _ : st) benchmark::DoNotOptimize(f->FilterOutbound(p.Fresh(), p.size()));
  allocs.Report(st, __func__);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_ClampedSynOutbound);

}  // namespace

BENCHMARK_MAIN();
