/*
 * Checks overlay address handling. MTU validation accepts 576 through 8192 inclusive, rejecting
 * either side with a message naming the limit. WireGuard addresses need a prefix, and an
 * IPv4-mapped one is stored unmapped. An IPv6 overlay address can be set from a compact encoding;
 * a rejected value leaves the previous address in place.
 */
#include "iface/address.hpp"

#include <gtest/gtest.h>

namespace sl::iface {
namespace {

TEST(MTU, Bounds) {
  EXPECT_EQ(ValidateMTU(575).Message(), "MTU 575 below minimum (576 bytes)");
  EXPECT_FALSE(ValidateMTU(576));
  EXPECT_FALSE(ValidateMTU(1280));
  EXPECT_FALSE(ValidateMTU(8192));
  EXPECT_EQ(ValidateMTU(8193).Message(), "MTU 8193 exceeds maximum supported size (8192 bytes)");
}

TEST(Address, ParseAndPrefix) {
  auto a = Address::ParseWGAddress("100.64.0.7/10");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->IP.String(), "100.64.0.7");
  EXPECT_EQ(a->Network.String(), "100.64.0.0/10");
  EXPECT_EQ(a->String(), "100.64.0.7/10");
  EXPECT_FALSE(a->HasIPv6());
  EXPECT_EQ(a->IPv6String(), "");
  EXPECT_FALSE(Address::ParseWGAddress("100.64.0.7").ok());
  // The mapped prefix shrinks by the 96 bits of the mapping: /106 becomes /10.
  auto mapped = Address::ParseWGAddress("::ffff:100.64.0.7/106");
  ASSERT_TRUE(mapped.ok());
  EXPECT_TRUE(mapped->IP.Is4()) << "a mapped address is stored unmapped";
  EXPECT_EQ(mapped->String(), "100.64.0.7/10");
}

TEST(Address, IPv6FromCompact) {
  Address a = *Address::ParseWGAddress("100.64.0.7/16");
  // Empty input returns no error and sets nothing.
  EXPECT_FALSE(a.SetIPv6FromCompact({}));
  EXPECT_FALSE(a.HasIPv6()) << "empty input does nothing";
  std::string enc = EncodeCompactPrefix(*Prefix::Parse("fd00:1234::7/64"));
  ASSERT_FALSE(a.SetIPv6FromCompact(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(enc.data()), enc.size())));
  EXPECT_EQ(a.IPv6->String(), "fd00:1234::7");
  EXPECT_EQ(a.IPv6Net->String(), "fd00:1234::/64");
  EXPECT_EQ(a.IPv6String(), "fd00:1234::7/64");

  std::string v4 = EncodeCompactPrefix(*Prefix::Parse("10.0.0.1/8"));
  Error err = a.SetIPv6FromCompact(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v4.data()), v4.size()));
  EXPECT_EQ(err.Message(), "expected IPv6 address, got 10.0.0.1");
  const uint8_t bad[] = {1, 2, 3};
  // rfind at position 0 checks that the message starts with this prefix; the decoder's own detail
  // follows it.
  EXPECT_EQ(a.SetIPv6FromCompact(bad).Message().rfind("decode v6 overlay address: ", 0), 0u);
  EXPECT_EQ(a.IPv6->String(), "fd00:1234::7") << "a rejected value leaves the old one";
  a.ClearIPv6();
  EXPECT_FALSE(a.HasIPv6());
}

}  // namespace
}  // namespace sl::iface
