/*
 * Checks the firewall manager's value types: port text and matching, port validation, set hashing
 * that ignores member order, network and rule-ID text, prefix unmapping, and the text of actions,
 * forward rules and router pairs. Where a value is a hash, the test recomputes it with libsodium's
 * SHA-256 from the expected input bytes or text, so the exact serialization is pinned, not just
 * its stability.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "core/format.hpp"
#include "firewall/manager/types.hpp"

namespace sl::firewall {
namespace {

Prefix P(const char* s) { return *Prefix::Parse(s); }

// A range matches both its ends and everything between them, while a list matches only its
// members; the text form is "range:a,b" for ranges and comma-separated numbers for lists.
TEST(FirewallTypes, PortTextAndMatching) {
  struct Case {
    Port port;
    std::string text;
    std::vector<uint16_t> in, out;
  } cases[] = {
      {Port{false, {22}}, "22", {22}, {21, 23}},
      {Port{true, {1000, 2000}}, "range:1000,2000", {1000, 1500, 2000}, {999, 2001}},
      {Port{false, {80, 443, 8080}}, "80,443,8080", {80, 443, 8080}, {81, 444}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.port.String(), c.text);
    for (auto p : c.in) EXPECT_TRUE(c.port.Matches(p)) << c.text << " " << p;
    for (auto p : c.out) EXPECT_FALSE(c.port.Matches(p)) << c.text << " " << p;
  }
}

// NewPort rejects an empty list and any entry outside 1..65535, and names the first bad value; one
// entry gives a single port and two entries give a range.
TEST(FirewallTypes, NewPortValidates) {
  auto one = NewPort({443});
  ASSERT_TRUE(one.ok());
  EXPECT_FALSE(one->isRange);
  auto range = NewPort({1000, 2000});
  ASSERT_TRUE(range.ok());
  EXPECT_TRUE(range->isRange);
  EXPECT_EQ(range->String(), "range:1000,2000");
  EXPECT_EQ(NewPort({}).error().Message(), "no port provided");
  EXPECT_EQ(NewPort({0}).error().Message(), "invalid port number: 0 (must be between 1-65535)");
  EXPECT_EQ(NewPort({80, 65536}).error().Message(), "invalid port number: 65536 (must be between 1-65535)");
}

TEST(FirewallTypes, SetsHashTheirMembersWhateverTheOrder) {
  Set a = NewPrefixSet({P("10.0.0.0/8"), P("10.0.0.0/16"), P("192.168.1.0/24")});
  Set b = NewPrefixSet({P("192.168.1.0/24"), P("10.0.0.0/16"), P("10.0.0.0/8")});
  EXPECT_EQ(a, b);
  EXPECT_NE(a, NewPrefixSet({P("10.0.0.0/8")}));
  EXPECT_TRUE(a.comment.empty());

  // The hash is SHA-256 over address bytes and length, longer prefix first.
  uint8_t input[] = {10, 0, 0, 0, 16, 10, 0, 0, 0, 8, 192, 168, 1, 0, 24};
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, input, sizeof(input));
  // The name is "sl-" followed by the first four digest bytes in hex, 11 characters in all, which
  // is the length the domain-set check below expects.
  EXPECT_EQ(a.HashedName(), Sprintf("sl-%02x%02x%02x%02x", digest[0], digest[1], digest[2], digest[3]));
  EXPECT_EQ(a.String(), a.HashedName());

  // Domain sets hash the same in either order, but their comment keeps the given order, and String
  // appends it after the hashed name.
  Set d = NewDomainSet({"b.example", "a.example"});
  EXPECT_EQ(d.hash, NewDomainSet({"a.example", "b.example"}).hash);
  EXPECT_EQ(d.comment, "b.example, a.example");
  EXPECT_EQ(d.String(), d.HashedName() + ": b.example, a.example");
  EXPECT_EQ(d.HashedName().size(), 11u);
}

TEST(FirewallTypes, NetworkText) {
  Network none;
  EXPECT_TRUE(none.IsZero());
  EXPECT_EQ(none.String(), "<invalid network>");
  Network pfx;
  pfx.prefix = P("10.1.0.0/16");
  EXPECT_EQ(pfx.String(), "10.1.0.0/16");
  Network set;
  set.set = NewDomainSet({"x.example"});
  EXPECT_EQ(set.String(), set.set.HashedName());
}

// A ::ffff:-mapped prefix becomes IPv4 with 96 taken off its length: /120 gives /24 and /96 gives
// /0, and /90, shorter than 96, also ends at /0. Other IPv6 and IPv4 prefixes come back unchanged.
TEST(FirewallTypes, UnmapPrefix) {
  EXPECT_EQ(UnmapPrefix(P("::ffff:10.1.2.0/120")).String(), "10.1.2.0/24");
  EXPECT_EQ(UnmapPrefix(P("::ffff:0.0.0.0/96")).String(), "0.0.0.0/0");
  EXPECT_EQ(UnmapPrefix(P("::ffff:0.0.0.0/90")).String(), "0.0.0.0/0");
  EXPECT_EQ(UnmapPrefix(P("fd00::/64")).String(), "fd00::/64");
  EXPECT_EQ(UnmapPrefix(P("10.0.0.0/8")).String(), "10.0.0.0/8");
}

// The ID is the destination text, a dash, and the first 8 digest bytes in hex of a text made of
// the sorted sources, the destination, the protocol, both ports (<nil> when absent) and the action
// as a number. Sorting the sources is why the reversed list gives the same ID, while swapping the
// ports or changing the action or protocol changes it.
TEST(FirewallTypes, RuleIDIsContentDerived) {
  std::vector<Prefix> srcs{P("100.64.0.3/32"), P("100.64.0.2/32")};
  RuleID id = GenerateRuleID(srcs, Network{}, "tcp", std::nullopt, Port{false, {22}}, ActionAccept);

  std::string text =
      "sources:100.64.0.2/32,100.64.0.3/32,destination:<invalid network>proto:tcpsPort:<nil>dPort:22action:0";
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += Sprintf("%02x", digest[i]);
  EXPECT_EQ(id, "<invalid network>-" + hex);

  std::vector<Prefix> reversed{srcs[1], srcs[0]};
  EXPECT_EQ(GenerateRuleID(reversed, Network{}, "tcp", std::nullopt, Port{false, {22}}, ActionAccept), id);
  EXPECT_NE(GenerateRuleID(srcs, Network{}, "tcp", std::nullopt, Port{false, {22}}, ActionDrop), id);
  EXPECT_NE(GenerateRuleID(srcs, Network{}, "tcp", Port{false, {22}}, std::nullopt, ActionAccept), id);
  EXPECT_NE(GenerateRuleID(srcs, Network{}, "udp", std::nullopt, Port{false, {22}}, ActionAccept), id);

  Network dst;
  dst.prefix = P("10.0.0.0/8");
  RuleID routed = GenerateRuleID(srcs, dst, "all", std::nullopt, std::nullopt, ActionAccept);
  EXPECT_EQ(routed.rfind("10.0.0.0/8-", 0), 0u) << routed;
  // 8 digest bytes give 16 hex characters after the destination prefix.
  EXPECT_EQ(routed.size(), std::string("10.0.0.0/8-").size() + 16);
}

// An action value outside the known ones prints as "unknown".
TEST(FirewallTypes, ActionsForwardRulesAndPairs) {
  EXPECT_EQ(ToString(ActionAccept), "accept");
  EXPECT_EQ(ToString(ActionDrop), "drop");
  EXPECT_EQ(ToString(static_cast<Action>(7)), "unknown");

  ForwardRule fr{"tcp", Port{false, {8080}}, *IPAddr::Parse("100.64.0.9"), Port{true, {80, 90}}};
  EXPECT_EQ(fr.ID(), "tcp;8080;100.64.0.9;range:80,90");
  EXPECT_EQ(fr.String(), "protocol: tcp, destinationPort: 8080, translatedAddress: 100.64.0.9, translatedPort: range:80,90");

  RouterPair rp;
  rp.id = "route-1";
  rp.inverse = true;
  // GenKey fills %s with the id and %t with the inverse flag as true or false.
  EXPECT_EQ(rp.GenKey("%s-%t"), "route-1-true");
}

}  // namespace
}  // namespace sl::firewall
