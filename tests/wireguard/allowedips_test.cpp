#include "wireguard/allowedips.hpp"

#include <gtest/gtest.h>

namespace sl::wg {
namespace {

struct P {
  int id;
};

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
