/*
 * Checks the two LAN-blocking helpers. LocalNetworks runs inside an isolated network namespace
 * where the test alone creates the interfaces and addresses. BlockLanAccess runs against a
 * userspace filter manager built on a fixed test interface, and each rule it returns is inspected
 * as a route rule.
 */
#include "client/internal/lan_block.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "firewall/uspfilter/filter.hpp"
#include "support/netns.hpp"

namespace sl::internal {
namespace {

class FakeIface final : public firewall::IFaceMapper {
 public:
  std::string Name() const override { return "sl-test0"; }
  firewall::WGAddress Address() const override {
    firewall::WGAddress a;
    a.ip = IPAddr::V4(100, 64, 0, 1);
    a.network = *Prefix::Parse("100.64.0.0/16");
    return a;
  }
  bool IsUserspaceBind() const override { return true; }
  Error SetFilter(std::shared_ptr<firewall::PacketFilter>) override { return Error(); }
};

// Inside a fresh namespace the local networks are exactly what the test
// puts there.
TEST(LanBlock, LocalNetworksListsEveryInterfaceNetworkMasked) {
  std::string out = sltest::RunIsolated([] {
    int st = 0;
    // nodad skips duplicate address detection, so the IPv6 address is usable at once instead of
    // tentative.
    sltest::Shell("ip link set lo up && ip link add sl-lan0 type veth peer name sl-lan1 && ip link set sl-lan0 up && ip link set sl-lan1 up && "
                  "ip addr add 198.18.5.7/24 dev sl-lan0 && ip addr add fd00:5::7/64 dev sl-lan0 nodad",
                  &st);
    // A failed setup returns a marker string, so every find below fails with that text shown.
    if (st != 0) return std::string("setup failed");
    Error errs;
    auto nets = LocalNetworks(errs);
    std::string got;
    for (const auto& n : nets) got += n.String() + " ";
    if (errs) got += "errors: " + errs.Message();
    return got;
  });
  EXPECT_NE(out.find("127.0.0.0/8 "), std::string::npos) << out;
  EXPECT_NE(out.find("198.18.5.0/24 "), std::string::npos) << out;
  EXPECT_NE(out.find("fd00:5::/64 "), std::string::npos) << out;
  EXPECT_EQ(out.find("198.18.5.7"), std::string::npos) << "addresses are masked: " << out;
  EXPECT_EQ(out.find("errors"), std::string::npos) << out;
}

TEST(LanBlock, OneDropRulePerNetworkFromItsOwnFamily) {
  firewall::uspfilter::Options o;
  o.iface = std::make_shared<FakeIface>();
  auto fw = firewall::uspfilter::Manager::Create(std::move(o));
  ASSERT_TRUE(fw.ok()) << fw.error().Message();
  std::vector<Prefix> nets = {*Prefix::Parse("192.168.7.0/24"), *Prefix::Parse("fd00:7::/64")};
  Error errs;
  auto rules = BlockLanAccess(**fw, nets, errs);
  EXPECT_FALSE(errs) << errs.Message();
  ASSERT_EQ(rules.size(), 2u);
  for (size_t i = 0; i < rules.size(); ++i) {
    auto* r = dynamic_cast<firewall::uspfilter::RouteRule*>(rules[i].get());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->action, firewall::ActionDrop);
    ASSERT_EQ(r->destinations.size(), 1u);
    EXPECT_EQ(r->destinations[0], nets[i]);
    ASSERT_EQ(r->sources.size(), 1u);
    // The source has zero bits and the same family as its destination, so the rule drops traffic
    // from any sender of that family to the network.
    EXPECT_EQ(r->sources[0].Bits(), 0);
    EXPECT_EQ(r->sources[0].Addr().Is4(), nets[i].Addr().Is4());
  }
  EXPECT_FALSE((*fw)->Close(nullptr));
}

}  // namespace
}  // namespace sl::internal
