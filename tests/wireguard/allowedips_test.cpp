/*
 * Checks the AllowedIPs trie with peer pointers as values: longest-prefix lookup across IPv4 and
 * IPv6, masking of host bits, moving a prefix to a new owner on reinsert, removal limited to the
 * owning peer, and that removal frees nodes so the node count returns to its baseline.
 */
#include "wireguard/allowedips.hpp"

#include <gtest/gtest.h>

namespace sl::wg {
namespace {

struct P {
  int id;
};

// A and N dereference the parse result unchecked, so each literal must be valid.
IPAddr A(const char* s) { return *IPAddr::Parse(s); }
Prefix N(const char* s) { return *Prefix::Parse(s); }

TEST(AllowedIPs, LongestPrefixWins) {
  P a{1}, b{2}, c{3};
  AllowedIPs<P> t;
  t.Insert(N("100.64.0.0/10"), &a);
  t.Insert(N("100.64.0.0/16"), &b);
  t.Insert(N("100.64.0.9/32"), &c);
  t.Insert(N("0.0.0.0/0"), &c);
  t.Insert(N("fd00::/8"), &a);
  t.Insert(N("fd00:1::/32"), &b);
  struct Case {
    const char* ip;
    P* want;
  } cases[] = {
      {"100.64.0.9", &c}, {"100.64.0.8", &b}, {"100.65.0.1", &a}, {"8.8.8.8", &c},
      {"fd00:1::5", &b},  {"fd00:2::5", &a},  {"fe80::1", nullptr},
  };
  // fe80::1 lies outside both IPv6 prefixes, and the IPv4 default does not apply to it, so Lookup
  // returns nullptr.
  for (const auto& cs : cases) EXPECT_EQ(t.Lookup(A(cs.ip)), cs.want) << cs.ip;
}

TEST(AllowedIPs, HostBitsAreMaskedAndReinsertMoves) {
  P a{1}, b{2};
  AllowedIPs<P> t;
  t.Insert(N("10.1.2.3/24"), &a);
  EXPECT_EQ(t.Lookup(A("10.1.2.200")), &a);
  EXPECT_EQ(t.EntriesForPeer(&a), std::vector<Prefix>{N("10.1.2.0/24")});
  t.Insert(N("10.1.2.0/24"), &b);
  EXPECT_EQ(t.Lookup(A("10.1.2.200")), &b);
  EXPECT_TRUE(t.EntriesForPeer(&a).empty());
}

TEST(AllowedIPs, RemoveOnlyOwnPrefixes) {
  P a{1}, b{2};
  AllowedIPs<P> t;
  t.Insert(N("100.64.0.1/32"), &a);
  t.Insert(N("100.64.0.2/32"), &b);
  t.Insert(N("fd00::1/128"), &a);
  t.Remove(N("100.64.0.2/32"), &a);
  EXPECT_EQ(t.Lookup(A("100.64.0.2")), &b) << "removing another peer's prefix does nothing";
  t.RemoveByPeer(&a);
  EXPECT_EQ(t.Lookup(A("100.64.0.1")), nullptr);
  EXPECT_EQ(t.Lookup(A("fd00::1")), nullptr);
  EXPECT_EQ(t.EntriesForPeer(&b), std::vector<Prefix>{N("100.64.0.2/32")});
}

TEST(AllowedIPs, FamiliesStaySeparate) {
  P a{1};
  AllowedIPs<P> t;
  t.Insert(N("::/0"), &a);
  EXPECT_EQ(t.Lookup(A("1.2.3.4")), nullptr);
  EXPECT_EQ(t.Lookup(A("::ffff:1.2.3.4")), &a);
}

}  // namespace
}  // namespace sl::wg

namespace sl::wg {
namespace {

TEST(AllowedIPs, RemovalsFreeTheirNodes) {
  P a{1}, b{2};
  AllowedIPs<P> t;
  t.Insert(N("10.0.0.0/8"), &b);
  // base counts the nodes with only b's prefix present; every round must end there.
  const size_t base = t.Nodes();
  // A peer that comes and goes many times (a churning mesh) must not grow
  // the trie.
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 64; ++i) t.Insert(*Prefix::Parse("100.64." + std::to_string(round) + "." + std::to_string(i) + "/32"), &a);
    t.Insert(N("fd00:1234::/64"), &a);
    if (round % 2) {
      t.RemoveByPeer(&a);
    } else {
      for (int i = 0; i < 64; ++i) t.Remove(*Prefix::Parse("100.64." + std::to_string(round) + "." + std::to_string(i) + "/32"), &a);
      t.Remove(N("fd00:1234::/64"), &a);
    }
    ASSERT_EQ(t.Nodes(), base) << "round " << round;
  }
  EXPECT_EQ(t.Lookup(A("10.9.9.9")), &b) << "the survivor's prefix is untouched";
  // Removing a prefix that has a longer one below it keeps the longer one.
  t.Insert(N("192.168.0.0/16"), &a);
  t.Insert(N("192.168.1.0/24"), &a);
  t.Remove(N("192.168.0.0/16"), &a);
  EXPECT_EQ(t.Lookup(A("192.168.1.7")), &a);
  EXPECT_EQ(t.Lookup(A("192.168.2.7")), nullptr);
  t.Remove(N("192.168.1.0/24"), &a);
  EXPECT_EQ(t.Nodes(), base);
}

}  // namespace
}  // namespace sl::wg
