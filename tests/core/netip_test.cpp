/*
 * Tests IP addresses, prefixes and address-port pairs. Parsing accepts only strict dotted and
 * colon forms and prints a canonical text, which must agree with inet_ntop for random addresses.
 * The classification and ordering helpers are checked. Prefix masking, containment and overlap
 * follow the prefix length. The compact prefix encoding must round-trip. Bad inputs are rejected,
 * including those with embedded NUL bytes.
 */
#include "core/netip.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace sl {
namespace {

TEST(IPAddr, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"100.64.0.7", "100.64.0.7"},
      {"0.0.0.0", "0.0.0.0"},
      {"::", "::"},
      {"::1", "::1"},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
      {"fd00:0:0:1::", "fd00:0:0:1::"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"fe80::1:0:0:0", "fe80::1:0:0:0"},
      {"255.255.255.255", "255.255.255.255"},
      {"10.0.100.9", "10.0.100.9"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},
      {"0:0:1:2:3:4:5:0", "::1:2:3:4:5:0"},
      {"1:2:3:4:5:6:0:0", "1:2:3:4:5:6::"},
      {"ffff:abcd:10:f00:0:0:0:1", "ffff:abcd:10:f00::1"},
      {"::1.2.3.4", "::102:304"},
      {"::ffff:255.0.10.1", "::ffff:255.0.10.1"},
  };
  for (const auto& c : cases) {
    auto ip = IPAddr::Parse(c.in);
    ASSERT_TRUE(ip.ok()) << c.in;
    EXPECT_EQ(ip->String(), c.want) << c.in;
  }
  // Inputs with leading zeros, a zone suffix, a prefix length or a ninth group are rejected, not
  // trimmed.
  for (const char* bad : {"", "1.2.3", "1.2.3.256", "01.2.3.4", "::g", "1.2.3.4/8", "fe80::1%eth0", "1:2:3:4:5:6:7:8:9"}) {
    EXPECT_FALSE(IPAddr::Parse(bad).ok()) << bad;
  }
  // An embedded NUL ends the text for C parsers; the rest must not vanish.
  using namespace std::string_view_literals;
  // The sv literals keep the NUL and the bytes after it in the length, so the parser sees the
  // whole text.
  for (auto bad : {"1.2.3.4\0junk"sv, "::1\0"sv, "\0"sv}) EXPECT_FALSE(IPAddr::Parse(bad).ok());
  EXPECT_FALSE(IPAddrPort::Parse("1.2.3.4\0:53"sv).ok());
  // A default-constructed IPAddr holds no address and prints "invalid IP".
  EXPECT_EQ(IPAddr().String(), "invalid IP");
}

// The C library's text agrees with ours except for the IPv4-compatible
// forms under ::/80, which it prints dotted; those stay out of the draw.
TEST(IPAddr, TextMatchesInetNtop) {
  // The fixed seed makes the 20000 draws repeatable.
  std::mt19937 rng(7);
  char want[INET6_ADDRSTRLEN];
  for (int n = 0; n < 20000; ++n) {
    std::array<uint8_t, 16> b{};
    for (int w = 0; w < 8; ++w) {
      if (rng() % 2) continue;  // zero runs of every length and place
      // One in four kept groups gets a value below 16, which exercises short hex groups. The
      // others take the low 16 bits of a full draw.
      const uint32_t v = rng() % 4 == 0 ? rng() % 16 : rng();
      b[2 * w] = static_cast<uint8_t>(v >> 8);
      b[2 * w + 1] = static_cast<uint8_t>(v);
    }
    // Setting byte 0 to 0x20 is how draws whose first 10 bytes are all zero get moved out of
    // ::/80.
    if (std::all_of(b.begin(), b.begin() + 10, [](uint8_t x) { return x == 0; })) b[0] = 0x20;
    ASSERT_NE(inet_ntop(AF_INET6, b.data(), want, sizeof want), nullptr);
    ASSERT_EQ(IPAddr::V6(b).String(), want);
    const uint32_t v4 = rng();
    // The value is split most significant byte first, so V4 takes the address as a host-order
    // integer; below, 0x64400001 gives 100.64.0.1.
    uint8_t b4[4] = {static_cast<uint8_t>(v4 >> 24), static_cast<uint8_t>(v4 >> 16), static_cast<uint8_t>(v4 >> 8),
                     static_cast<uint8_t>(v4)};
    ASSERT_NE(inet_ntop(AF_INET, b4, want, sizeof want), nullptr);
    ASSERT_EQ(IPAddr::V4(v4).String(), want);
  }
}

TEST(IPAddr, UnmapAndClasses) {
  IPAddr mapped = *IPAddr::Parse("::ffff:100.64.0.1");
  // Unmap turns ::ffff:a.b.c.d into the plain IPv4 address and returns an IPv4 address unchanged.
  EXPECT_TRUE(mapped.Is4In6());
  IPAddr v4 = mapped.Unmap();
  EXPECT_TRUE(v4.Is4());
  EXPECT_EQ(v4, *IPAddr::Parse("100.64.0.1"));
  EXPECT_EQ(v4.Unmap(), v4);
  EXPECT_TRUE(IPAddr::Parse("127.0.0.9")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("::1")->IsLoopback());
  EXPECT_TRUE(IPAddr::Parse("224.0.0.1")->IsMulticast());
  EXPECT_TRUE(IPAddr::Parse("ff02::1")->IsMulticast());
  EXPECT_TRUE(IPAddr::Parse("169.254.1.1")->IsLinkLocalUnicast());
  EXPECT_TRUE(IPAddr::Parse("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(IPAddr::Parse("10.1.2.3")->IsPrivate());
  EXPECT_TRUE(IPAddr::Parse("fd00::1")->IsPrivate());
  EXPECT_FALSE(IPAddr::Parse("100.64.0.1")->IsPrivate());
  EXPECT_EQ(IPAddr::V4(0x64400001).String(), "100.64.0.1");
  EXPECT_LT(*IPAddr::Parse("10.0.0.1"), *IPAddr::Parse("10.0.0.2"));
  EXPECT_LT(*IPAddr::Parse("255.0.0.1"), *IPAddr::Parse("::1")) << "IPv4 sorts before IPv6";
}

TEST(Prefix, ParseMaskContains) {
  auto p = Prefix::Parse("100.64.0.7/16");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->String(), "100.64.0.7/16");
  // Masked clears the host bits, while the unmasked prefix keeps the given address and prints it
  // as given.
  EXPECT_EQ(p->Masked().String(), "100.64.0.0/16");
  EXPECT_TRUE(p->Contains(*IPAddr::Parse("100.64.255.1")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("100.65.0.1")));
  EXPECT_FALSE(p->Contains(*IPAddr::Parse("::ffff:100.64.0.1"))) << "families never mix";
  auto v6 = Prefix::Parse("fd00:1234::/33");
  ASSERT_TRUE(v6.ok());
  // With /33, the top bit of the third group decides: 7fff is inside the prefix and 8000 is
  // outside.
  EXPECT_TRUE(v6->Contains(*IPAddr::Parse("fd00:1234:7fff::1")));
  EXPECT_FALSE(v6->Contains(*IPAddr::Parse("fd00:1234:8000::1")));
  EXPECT_TRUE(Prefix::Parse("0.0.0.0/0")->Contains(*IPAddr::Parse("8.8.8.8")));
  EXPECT_TRUE(Prefix::Parse("10.0.0.0/8")->Overlaps(*Prefix::Parse("10.1.0.0/16")));
  EXPECT_FALSE(Prefix::Parse("10.0.0.0/16")->Overlaps(*Prefix::Parse("10.1.0.0/16")));
  // Rejected: no length, a length beyond the family's bit count, a negative length, a leading
  // zero, a non-address and an empty length.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/08", "::/129", "x/8", "10.0.0.0/"}) {
    EXPECT_FALSE(Prefix::Parse(bad).ok()) << bad;
  }
}

TEST(CompactPrefix, RoundTripAndRejects) {
  for (const char* text : {"100.64.0.0/10", "10.1.2.3/32", "fd00::/8", "::/0"}) {
    Prefix p = *Prefix::Parse(text);
    std::string enc = EncodeCompactPrefix(p);
    // The encoding is the address bytes followed by one length byte: 4+1 for IPv4 and 16+1 for
    // IPv6.
    EXPECT_EQ(enc.size(), p.Addr().Is4() ? 5u : 17u);
    auto dec = DecodeCompactPrefix(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(enc.data()), enc.size()));
    ASSERT_TRUE(dec.ok()) << text;
    EXPECT_EQ(*dec, p);
  }
  // A length of 33 exceeds the 32 bits of IPv4. The four-byte input matches neither the 5-byte nor
  // the 17-byte size.
  const uint8_t tooLong[] = {10, 0, 0, 1, 33};
  EXPECT_FALSE(DecodeCompactPrefix(tooLong).ok());
  const uint8_t odd[] = {10, 0, 0, 24};
  EXPECT_FALSE(DecodeCompactPrefix(odd).ok());
}

TEST(IPAddrPort, ParseAndPrint) {
  auto a = IPAddrPort::Parse("198.18.0.1:51820");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Port(), 51820);
  EXPECT_EQ(a->String(), "198.18.0.1:51820");
  auto b = IPAddrPort::Parse("[fd00::1]:53");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->String(), "[fd00::1]:53");
  // A port is required and must be decimal in the range 0 to 65535, and IPv6 needs brackets. Host
  // names are not accepted.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "[::1:53", "::1:53", "host:80", "1.2.3.4:8a"}) {
    EXPECT_FALSE(IPAddrPort::Parse(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace sl
