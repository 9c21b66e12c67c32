#include <gtest/gtest.h>

#include "firewall/uspfilter/decoder.hpp"
#include "firewall/uspfilter/rewrite.hpp"
#include "support/packets.hpp"

namespace sl::firewall::uspfilter {
namespace {

using fwtest::Addr;
using fwtest::Bytes;

Decoder Decoded(Bytes& p) {
  Decoder d;
  EXPECT_EQ(Decode(d, p.data(), p.size()), DecodeResult::Full);
  return d;
}

TEST(Checksum, IncrementalUpdateEqualsRecomputation) {
  // Every port pair over a spread of values: the RFC 1624 update must give
  // what a full recomputation gives.
  const uint16_t ports[] = {1, 22, 80, 0x00ff, 0xff00, 0x7fff, 0x8000, 22022, 65534, 65535};
  for (uint16_t from : ports) {
    for (uint16_t to : ports) {
      Bytes p = fwtest::TCP(Addr("100.64.0.2"), Addr("100.64.0.1"), 40000, from, {.flags = fwtest::SYN});
      Decoder d = Decoded(p);
      ASSERT_FALSE(RewritePort(p.data(), d, false, to));
      EXPECT_EQ(fwtest::DstPort(p), to);
      EXPECT_TRUE(fwtest::ChecksumValid(p)) << from << "->" << to;
    }
  }
}

TEST(Checksum, OddLengthUpdateCountsTheLastByteHigh) {
  uint8_t oldB[3] = {0x12, 0x34, 0x56};
  uint8_t newB[3] = {0x12, 0x34, 0x57};
  // A sum over {0x1234, 0x5600} complemented is the checksum of oldB.
  uint16_t before = ChecksumFinish(ChecksumAdd(0, oldB, 3));
  uint16_t after = ChecksumUpdate(before, oldB, newB, 3);
  EXPECT_EQ(after, ChecksumFinish(ChecksumAdd(0, newB, 3)));
}

TEST(RewritePort, UDPChecksumZeroStaysZero) {
  Bytes p = fwtest::UDP(Addr("100.64.0.2"), Addr("100.64.0.1"), 5000, 53, {1, 2, 3}, /*checksum=*/false);
  Decoder d = Decoded(p);
  ASSERT_FALSE(RewritePort(p.data(), d, false, 5353));
  EXPECT_EQ(fwtest::DstPort(p), 5353);
  EXPECT_EQ(fwtest::TransportChecksumField(p), 0);
}

TEST(RewritePort, UDPChecksumNeverBecomesZero) {
  // Find a datagram whose rewritten checksum would fold to zero: it must be
  // written as 0xffff, or the receiver would skip verification.
  bool seen = false;
  for (uint32_t port = 1; port <= 65535 && !seen; ++port) {
    Bytes p = fwtest::UDP(Addr("100.64.0.2"), Addr("100.64.0.1"), 5000, 53, {0xab});
    Decoder d = Decoded(p);
    ASSERT_FALSE(RewritePort(p.data(), d, true, static_cast<uint16_t>(port)));
    uint16_t cs = fwtest::TransportChecksumField(p);
    ASSERT_NE(cs, 0) << "port " << port;
    EXPECT_TRUE(fwtest::ChecksumValid(p));
    if (cs == 0xffff) seen = true;
  }
  EXPECT_TRUE(seen) << "no port produced the zero case";
}

TEST(RewritePort, IPv6AndErrors) {
  Bytes p6 = fwtest::UDP(Addr("fd00::2"), Addr("fd00::1"), 1234, 53, {9, 9});
  Decoder d6 = Decoded(p6);
  ASSERT_FALSE(RewritePort(p6.data(), d6, true, 4321));
  EXPECT_EQ(fwtest::SrcPort(p6), 4321);
  EXPECT_TRUE(fwtest::ChecksumValid(p6));

  // A TCP packet cut short of its ports.
  Bytes p = fwtest::TCP(Addr("100.64.0.2"), Addr("100.64.0.1"), 1, 2);
  Decoder d = Decoded(p);
  d.length = 22;
  EXPECT_EQ(RewritePort(p.data(), d, false, 3).Message(), "packet too short for TCP header");
  Bytes u = fwtest::UDP(Addr("100.64.0.2"), Addr("100.64.0.1"), 1, 2);
  Decoder du = Decoded(u);
  du.length = 27;
  EXPECT_EQ(RewritePort(u.data(), du, false, 3).Message(), "packet too short for UDP header");

  // An IPv4 header length below five words.
  Bytes bad = fwtest::TCP(Addr("100.64.0.2"), Addr("100.64.0.1"), 1, 2);
  Decoder db = Decoded(bad);
  bad[0] = 0x44;
  EXPECT_EQ(RewritePort(bad.data(), db, false, 3).Message(), "invalid IP header length");

  // IPv6 with an extension header in front of the transport: not rewritten.
  Bytes ext = fwtest::UDP(Addr("fd00::2"), Addr("fd00::1"), 1234, 53);
  Decoder de = Decoded(ext);
  ext[6] = 0;  // hop-by-hop options
  Error err = RewritePort(ext.data(), de, true, 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(fwtest::SrcPort(ext), 1234);
}

struct ClampCase {
  const char* name;
  bool v6;
  uint8_t flags;
  Bytes options;
  uint16_t clamp;
  std::optional<uint16_t> want;  // MSS afterwards
  bool changed;
};

TEST(MSSClamp, Table) {
  Bytes mss1460 = fwtest::MSSOption(1460);
  Bytes nopsThenMss{1, 1};
  nopsThenMss.insert(nopsThenMss.end(), mss1460.begin(), mss1460.end());
  // End-of-options ends the list: an MSS-shaped tail after it is padding.
  Bytes eolThenMss{0, 0, 0, 0};
  eolThenMss.insert(eolThenMss.end(), mss1460.begin(), mss1460.end());
  // Window scale, SACK-permitted, timestamp, then MSS.
  Bytes many{3, 3, 7, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 2};
  many.insert(many.end(), mss1460.begin(), mss1460.end());
  // An option whose length runs past the header: nothing after it is read.
  Bytes overrun{1, 30, 9};
  overrun.push_back(0);
  overrun.insert(overrun.end(), mss1460.begin(), mss1460.end());

  ClampCase cases[] = {
      {"v4 syn 1460", false, fwtest::SYN, mss1460, 1240, 1240, true},
      {"v6 syn 1460", true, fwtest::SYN, mss1460, 1220, 1220, true},
      {"syn-ack", false, fwtest::SYN | fwtest::ACK, mss1460, 1240, 1240, true},
      {"below clamp", false, fwtest::SYN, fwtest::MSSOption(1200), 1240, 1200, false},
      {"not a syn", false, fwtest::ACK, mss1460, 1240, 1460, false},
      {"clamp off", false, fwtest::SYN, mss1460, 0, 1460, false},
      {"after nops", false, fwtest::SYN, nopsThenMss, 1240, 1240, true},
      {"after eol", false, fwtest::SYN, eolThenMss, 1240, std::nullopt, false},
      {"among others", false, fwtest::SYN, many, 1240, 1240, true},
      {"no options", false, fwtest::SYN, {}, 1240, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes p = c.v6 ? fwtest::TCP(Addr("fd00::1"), Addr("fd00::2"), 40000, 22, {.flags = c.flags, .options = c.options})
                   : fwtest::TCP(Addr("100.64.0.1"), Addr("100.64.0.2"), 40000, 22,
                                 {.flags = c.flags, .options = c.options});
    Bytes before = p;
    Decoder d = Decoded(p);
    uint16_t old = ClampMSS(p.data(), d, c.clamp);
    EXPECT_EQ(old != 0, c.changed);
    if (c.changed) {
      EXPECT_EQ(old, 1460);
    } else {
      EXPECT_EQ(p, before);
    }
    EXPECT_EQ(fwtest::MSSOf(p), c.want);
    EXPECT_TRUE(fwtest::ChecksumValid(p));
  }

  // The decoder refuses options that run past the header, so a segment with
  // them is never walked at all.
  Bytes bad = fwtest::TCP(Addr("100.64.0.1"), Addr("100.64.0.2"), 40000, 22, {.flags = fwtest::SYN, .options = overrun});
  Decoder d;
  EXPECT_EQ(Decode(d, bad.data(), bad.size()), DecodeResult::Error);
}

TEST(Decoder, LayersAndBounds) {
  Bytes tcp = fwtest::TCP(Addr("100.64.0.2"), Addr("100.64.0.1"), 1234, 80);
  Decoder d;
  ASSERT_EQ(Decode(d, tcp.data(), tcp.size()), DecodeResult::Full);
  EXPECT_EQ(d.trans, TransLayer::TCP);
  EXPECT_EQ(d.src.String(), "100.64.0.2");
  EXPECT_EQ(d.srcPort, 1234);
  EXPECT_EQ(d.dstPort, 80);

  // A buffer longer than the packet: the IP length bounds it.
  Bytes padded = tcp;
  padded.resize(tcp.size() + 100, 0xee);
  ASSERT_EQ(Decode(d, padded.data(), padded.size()), DecodeResult::Full);
  EXPECT_EQ(d.length, tcp.size());

  // Mapped IPv6 addresses are read as IPv4.
  Bytes mapped = fwtest::ICMP(Addr("::ffff:100.64.0.2"), Addr("fd00::1"), 128, 0, 7);
  ASSERT_EQ(Decode(d, mapped.data(), mapped.size()), DecodeResult::Full);
  EXPECT_EQ(d.src.String(), "100.64.0.2");
  EXPECT_EQ(d.trans, TransLayer::ICMPv6);
  EXPECT_EQ(d.icmpId, 7);

  struct Bad {
    const char* name;
    Bytes bytes;
  } bad[] = {
      {"empty", {}},
      {"short v4", Bytes(tcp.begin(), tcp.begin() + 19)},
      {"truncated tcp", Bytes(tcp.begin(), tcp.begin() + 30)},
      {"version 5", [&] { Bytes b = tcp; b[0] = 0x55; return b; }()},
      {"ihl 4", [&] { Bytes b = tcp; b[0] = 0x44; return b; }()},
      {"total below header", [&] { Bytes b = tcp; b[2] = 0; b[3] = 10; return b; }()},
      {"tcp offset 4", [&] { Bytes b = tcp; b[20 + 12] = 0x40; return b; }()},
      {"short v6", Bytes(39, 0x60)},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(Decode(d, b.bytes.data(), b.bytes.size()), DecodeResult::Error) << b.name;
  }

  Bytes frag = fwtest::IPv4Fragment(Addr("100.64.0.2"), Addr("100.64.0.1"), 17, 99, 0, true, Bytes(16, 1));
  ASSERT_EQ(Decode(d, frag.data(), frag.size()), DecodeResult::NetworkOnly);
  EXPECT_TRUE(d.moreFragments);
  Bytes gre = fwtest::IPRaw(Addr("100.64.0.2"), Addr("100.64.0.1"), 47, Bytes(8, 0));
  EXPECT_EQ(Decode(d, gre.data(), gre.size()), DecodeResult::NetworkOnly);
}

}  // namespace
}  // namespace sl::firewall::uspfilter
