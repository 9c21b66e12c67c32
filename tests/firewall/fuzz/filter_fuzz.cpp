// Fuzzes both directions of the userspace packet filter with arbitrary
// packets. The first input byte picks the direction order; the rest is the
// packet, which the filter may rewrite in place.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "firewall/uspfilter/decoder.hpp"
#include "firewall/uspfilter/filter.hpp"
#include "firewall/uspfilter/rewrite.hpp"

namespace {

using namespace sl;
using namespace sl::firewall;

class Iface : public IFaceMapper {
 public:
  std::string Name() const override { return "fuzz0"; }
  WGAddress Address() const override {
    WGAddress a;
    a.ip = IPAddr::V4(100, 64, 0, 1);
    a.network = Prefix(IPAddr::V4(100, 64, 0, 0), 16);
    a.ipv6 = *IPAddr::Parse("fd00::1");
    a.ipv6Net = *Prefix::Parse("fd00::/64");
    return a;
  }
  bool IsUserspaceBind() const override { return true; }
  Error SetFilter(std::shared_ptr<PacketFilter>) override { return Error(); }
};

class SinkForwarder : public Forwarder {
 public:
  // Fails for packet sizes divisible by 7, so inputs reach both the success and the error path of
  // injection.
  Error InjectIncomingPacket(std::span<const uint8_t> p) override { return p.size() % 7 ? Error() : Errorf("full"); }
  void RegisterRuleID(const IPAddr&, const IPAddr&, uint16_t, uint16_t, std::string_view) override {}
  void DeleteRuleID(const IPAddr&, const IPAddr&, uint16_t, uint16_t) override {}
  void SetCapture(std::shared_ptr<PacketCapture>) override {}
  void Stop() override {}
};

class CountingFlows : public FlowLogger {
 public:
  // Adds up fields of every event so the logged values are actually read.
  void StoreEvent(const FlowEvent& e) override { n += e.rxBytes + e.txBytes + e.ruleId.size(); }
  uint64_t n = 0;
};

// Built once through a function-local static and reused for every input, so tracked connections
// carry over from one input to the next. The rules cover a TCP port, a UDP port set, ICMP, a
// dropped host, a routed network, two inbound redirects and a UDP hook; their results are ignored.
std::shared_ptr<uspfilter::Manager> Filter() {
  static std::shared_ptr<uspfilter::Manager> f = [] {
    uspfilter::Options o;
    o.iface = std::make_shared<Iface>();
    o.flowLogger = std::make_shared<CountingFlows>();
    o.forwarderFactory = [](const ForwarderParams&) -> Result<std::shared_ptr<Forwarder>> {
      return std::shared_ptr<Forwarder>(std::make_shared<SinkForwarder>());
    };
    o.startCleanup = false;
    o.includeSystemAddresses = false;
    o.logOutput = [](std::string_view) {};
    // Dereferenced without a check: the fuzzer cannot run without a filter.
    auto m = *uspfilter::Manager::Create(std::move(o));
    auto P = [](const char* s) { return *Prefix::Parse(s); };
    (void)m->AddFilterRule("a", {P("100.64.0.2/32")}, Network{}, "tcp", std::nullopt, Port{false, {22022}},
                           ActionAccept);
    (void)m->AddFilterRule("b", {P("100.64.0.0/16"), P("fd00::/64")}, Network{}, "udp", std::nullopt,
                           Port{true, {1, 1000}}, ActionAccept);
    (void)m->AddFilterRule("c", {P("0.0.0.0/0")}, Network{}, "icmp", std::nullopt, std::nullopt, ActionAccept);
    (void)m->AddFilterRule("d", {P("100.64.0.9/32")}, Network{}, "all", std::nullopt, std::nullopt, ActionDrop);
    Network routed;
    routed.prefix = P("10.0.0.0/8");
    (void)m->AddFilterRule("r", {P("100.64.0.0/16")}, routed, "all", std::nullopt, std::nullopt, ActionAccept);
    (void)m->AddInboundDNAT(IPAddr::V4(100, 64, 0, 1), "tcp", 22, 22022);
    (void)m->AddInboundDNAT(IPAddr::V4(100, 64, 0, 1), "udp", 53, 5353);
    // The hook returns true for odd-sized packets and false for even ones.
    m->SetUDPPacketHook(IPAddr::V4(100, 64, 0, 1), 53, [](std::span<const uint8_t> p) { return p.size() % 2; });
    (void)m->EnableRouting();
    return m;
  }();
  return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Byte 0 is the mode, so an empty input has nothing to fuzz.
  if (size < 1) return 0;
  auto f = Filter();
  uint8_t mode = data[0];
  std::vector<uint8_t> a(data + 1, data + size);
  // Separate copies, because each direction may rewrite its packet in place and must see the input
  // unchanged.
  std::vector<uint8_t> b = a;
  // Bit 0 of the mode picks which direction runs first against the shared tracking state.
  if (mode & 1) {
    f->FilterInbound(a.data(), a.size());
    f->FilterOutbound(b.data(), b.size());
  } else {
    f->FilterOutbound(a.data(), a.size());
    f->FilterInbound(b.data(), b.size());
  }
  // The rewrites on their own, with whatever the decoder accepted.
  uspfilter::Decoder d;
  std::vector<uint8_t> c(data + 1, data + size);
  // The rewrites run only on packets the decoder fully accepted. The MSS is the mode times 8 (0 to
  // 2040), and bit 1 and the whole mode byte feed RewritePort.
  if (uspfilter::Decode(d, c.data(), c.size()) == uspfilter::DecodeResult::Full) {
    uspfilter::ClampMSS(c.data(), d, static_cast<uint16_t>(mode << 3));
    if (d.IsTCPorUDP()) (void)uspfilter::RewritePort(c.data(), d, mode & 2, mode);
  }
  return 0;
}
