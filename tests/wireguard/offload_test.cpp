// Segmentation of the kernel's super-packets and coalescing of TCP segments
// under the kernel's GRO rules, checked against independently built
// packets and checksums.
#include "wireguard/offload.hpp"

#include <gtest/gtest.h>

#include <string>

#include "packets.hpp"

namespace sl::wg::offload {
namespace {

using sltest::BuildPacket;
using sltest::PacketFields;
using sltest::Pattern;

// Drives a Segmenter as callers must: Reset first, then Next until Done only if Reset returned no
// error. Reset's error is copied to err when one is given, and an error yields an empty list, so
// tests can check both.
std::vector<std::vector<uint8_t>> SegmentAll(const VirtioNetHdr& hdr, const std::vector<uint8_t>& pkt,
                                             Error* err = nullptr) {
  Segmenter seg;
  Error e = seg.Reset(hdr, pkt);
  if (err) *err = e;
  std::vector<std::vector<uint8_t>> out;
  if (e) return out;
  // One buffer is reused for every call, and only the first n bytes that Next reports are copied
  // out, so each segment keeps its own length.
  std::vector<uint8_t> buf(kMaxSuperPacket);
  while (!seg.Done()) {
    size_t n = seg.Next(buf);
    out.emplace_back(buf.begin(), buf.begin() + static_cast<long>(n));
  }
  return out;
}

// What the kernel hands over for a TSO/USO send: the first segment's
// headers over the whole payload, lengths covering all of it.
std::vector<uint8_t> SuperPacket(PacketFields s) { return BuildPacket(s); }

// Encodes a header with every field set and checks the single-byte fields at bytes 0 and 1. It
// then checks that hdrLen and gsoSize land at bytes 2 and 4, and that decoding gives back every
// field.
TEST(Offload, VirtioHeaderIsNativeEndianAndRoundTrips) {
  VirtioNetHdr h;
  h.flags = kHdrFlagNeedsCsum;
  h.gsoType = kGsoTcpV6 | kGsoEcn;
  h.hdrLen = 0x1234;
  h.gsoSize = 1380;
  h.csumStart = 40;
  h.csumOffset = 16;
  uint8_t b[kVirtioNetHdrLen];
  h.Encode(b);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(b[1], 0x84);
  uint16_t v;
  // Copying into a native uint16_t matches only if the field was stored in host byte order, not
  // big-endian.
  std::memcpy(&v, b + 2, 2);
  EXPECT_EQ(v, 0x1234);
  std::memcpy(&v, b + 4, 2);
  EXPECT_EQ(v, 1380);
  auto d = VirtioNetHdr::Decode(b);
  EXPECT_EQ(d.flags, h.flags);
  EXPECT_EQ(d.gsoType, h.gsoType);
  EXPECT_EQ(d.hdrLen, h.hdrLen);
  EXPECT_EQ(d.gsoSize, h.gsoSize);
  EXPECT_EQ(d.csumStart, h.csumStart);
  EXPECT_EQ(d.csumOffset, h.csumOffset);
}

TEST(Offload, ChecksumMatchesPlainWordSum) {
  // The lengths include 0, odd counts, values on either side of 32 and 64, and 65535, so a
  // trailing odd byte and long runs are both summed.
  for (size_t len : {0, 1, 2, 3, 7, 8, 31, 32, 33, 63, 1499, 65535}) {
    auto data = Pattern(len, static_cast<uint32_t>(len));
    // Memory-order sum, stored as is, must read back as the big-endian sum.
    uint16_t mem = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(data.data(), data.size())));
    uint8_t stored[2];
    std::memcpy(stored, &mem, 2);
    // stored[0] << 8 | stored[1] reads the two bytes as a big-endian word, the order RefChecksum
    // works in.
    EXPECT_EQ(uint16_t(stored[0] << 8 | stored[1]), sltest::RefChecksum(data)) << len;
  }
}

// One segmentation case: the transport and IP version, the payload length, gsoSize, and the TCP
// flags byte and options the super-packet carries.
struct SegCase {
  const char* name;
  bool v6, udp;
  size_t payload, gsoSize;
  uint8_t flags;
  std::vector<uint8_t> options;
};

TEST(Offload, SegmenterCutsSuperPacketsLikeTheKernel) {
  // Twelve bytes, a multiple of 4 as the TCP data offset needs.
  const std::vector<uint8_t> ts = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};  // NOP NOP timestamps
  // The flag bits as the loop below treats them: 0x10 ACK, 0x08 PSH, 0x01 FIN, 0x80 CWR.
  const SegCase cases[] = {
      {"tcp4 with a short tail", false, false, 5000, 1380, 0x10 | 0x08 | 0x01 | 0x80, ts},
      {"tcp4 exact multiple", false, false, 4 * 1368, 1368, 0x10, {}},
      {"tcp6 with options", true, false, 9000, 1368, 0x10 | 0x08, ts},
      {"tcp4 single segment", false, false, 700, 1380, 0x18, {}},
      {"udp4", false, true, 4000, 1392, 0, {}},
      {"udp6 exact multiple", true, true, 3 * 1372, 1372, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PacketFields s;
    s.v6 = c.v6;
    s.udp = c.udp;
    s.flags = c.flags;
    s.options = c.options;
    s.payload = Pattern(c.payload, 7);
    s.seq = 0xfffff000;  // wraps within the packet
    auto super = SuperPacket(s);
    VirtioNetHdr h;
    h.flags = kHdrFlagNeedsCsum;
    // The type follows the transport and the IP version, and UDP uses kGsoUdpL4 for both versions.
    h.gsoType = c.udp ? kGsoUdpL4 : (c.v6 ? kGsoTcpV6 : kGsoTcpV4);
    h.gsoSize = static_cast<uint16_t>(c.gsoSize);
    // The length of all headers is IP 20 or 40, plus UDP 8 or TCP 20 plus options. For example,
    // tcp4 with timestamps gives 20 + 20 + 12 = 52.
    const size_t hdrs = (c.v6 ? 40 : 20) + (c.udp ? 8 : 20 + c.options.size());
    h.hdrLen = static_cast<uint16_t>(hdrs);
    // The partial checksum starts at the transport header, and its field sits 6 bytes in for UDP
    // and 16 for TCP.
    h.csumStart = c.v6 ? 40 : 20;
    h.csumOffset = c.udp ? 6 : 16;
    auto segs = SegmentAll(h, super);
    // Ceiling division: 5000 over 1380 gives 4 segments, three of 1380 and a tail of 860, while 4
    // * 1368 over 1368 gives exactly 4.
    const size_t want = (c.payload + c.gsoSize - 1) / c.gsoSize;
    ASSERT_EQ(segs.size(), want);
    for (size_t k = 0; k < segs.size(); ++k) {
      SCOPED_TRACE(k);
      // Each segment is the packet the sender would have built for that
      // slice of the payload.
      PacketFields e = s;
      const size_t off = k * c.gsoSize;
      // Only the last slice can be shorter. In the short-tail case, k = 3 gives off 4140 and len
      // min(1380, 860) = 860.
      const size_t len = std::min(c.gsoSize, c.payload - off);
      e.payload.assign(s.payload.begin() + static_cast<long>(off), s.payload.begin() + static_cast<long>(off + len));
      // Sequence numbers advance by the payload offset modulo 2^32, so from 0xfffff000, which is
      // 4096 below 2^32, offset 4140 wraps to 44.
      e.seq = s.seq + static_cast<uint32_t>(off);
      // IP IDs count up per segment, and BuildPacket writes ipId only into IPv4 headers.
      e.ipId = static_cast<uint16_t>(s.ipId + k);
      if (!c.udp) {
        if (k + 1 != segs.size()) e.flags &= static_cast<uint8_t>(~(0x08 | 0x01));  // PSH, FIN on the last only
        if (k != 0) e.flags &= static_cast<uint8_t>(~0x80);                          // CWR on the first only
      }
      // Each segment must equal a packet built from scratch for its slice. Its transport checksum
      // and, for IPv4, its header checksum must both verify to a zero residue.
      EXPECT_EQ(segs[k], BuildPacket(e));
      EXPECT_EQ(sltest::TransportChecksumResidue(segs[k]), 0);
      if (!c.v6) {
        EXPECT_EQ(sltest::Ipv4HeaderResidue(segs[k]), 0);
      }
    }
  }
}

// With NEEDS_CSUM and no GSO type, a single packet whose checksum field holds only the
// pseudo-header sum must come out with the full checksum.
TEST(Offload, SegmenterCompletesChecksumsOfSinglePackets) {
  for (bool udp : {false, true}) {
    PacketFields s;
    s.udp = udp;
    s.payload = Pattern(333, 3);
    auto want = BuildPacket(s);
    auto partial = want;
    // A partial checksum holds only the pseudo-header's sum.
    const size_t at = 20 + (udp ? 6 : 16);
    const size_t l4 = partial.size() - 20;
    uint32_t sum = (100 << 8 | 64) + (0 << 8 | 1) + (100 << 8 | 64) + (0 << 8 | 2) + (udp ? 17 : 6) + l4;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The sum is stored big-endian and uncomplemented, so matching want requires the segmenter to
    // add the segment's words and complement the result.
    partial[at] = static_cast<uint8_t>(sum >> 8);
    partial[at + 1] = static_cast<uint8_t>(sum);
    VirtioNetHdr h;
    h.flags = kHdrFlagNeedsCsum;
    h.csumStart = 20;
    h.csumOffset = udp ? 6 : 16;
    auto segs = SegmentAll(h, partial);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], want) << "udp " << udp;
    // Without NEEDS_CSUM the packet passes untouched.
    segs = SegmentAll(VirtioNetHdr{}, partial);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0], partial);
  }
}

// Each malformed header or packet must make Reset fail and SegmentAll return no segments.
TEST(Offload, SegmenterRefusesMalformedSuperPackets) {
  PacketFields s;
  s.payload = Pattern(3000, 1);
  const auto tcp4 = BuildPacket(s);
  s.v6 = true;
  const auto tcp6 = BuildPacket(s);
  s.v6 = false;
  s.udp = true;
  const auto udp4 = BuildPacket(s);
  auto gso = [](uint8_t type, uint16_t size) {
    VirtioNetHdr h;
    h.gsoType = type;
    h.gsoSize = size;
    return h;
  };
  auto badIhl = tcp4;
  // 0x44 keeps version 4 but gives IHL 4, which is a 16-byte header.
  badIhl[0] = 0x44;
  auto badDoff = tcp4;
  // A data offset nibble of 4 means a 16-byte TCP header.
  badDoff[20 + 12] = 0x40;
  auto ver5 = tcp4;
  ver5[0] = 0x55;
  struct Case {
    const char* name;
    VirtioNetHdr h;
    std::vector<uint8_t> pkt;
  } cases[] = {
      {"empty", VirtioNetHdr{}, {}},
      {"UFO is not ours to do", gso(3, 1000), udp4},
      {"TCPv4 type on IPv6", gso(kGsoTcpV4, 1000), tcp6},
      {"TCPv6 type on IPv4", gso(kGsoTcpV6, 1000), tcp4},
      {"UDP type on TCP", gso(kGsoUdpL4, 1000), tcp4},
      {"GSO size 0", gso(kGsoTcpV4, 0), tcp4},
      {"short IPv4 header", gso(kGsoTcpV4, 1000), std::vector<uint8_t>(tcp4.begin(), tcp4.begin() + 19)},
      {"IPv4 header length below 20", gso(kGsoTcpV4, 1000), badIhl},
      {"TCP data offset below 20", gso(kGsoTcpV4, 1000), badDoff},
      {"TCP header beyond the packet", gso(kGsoTcpV4, 1000), std::vector<uint8_t>(tcp4.begin(), tcp4.begin() + 30)},
      {"IP version 5", gso(kGsoTcpV4, 1000), ver5},
      {"checksum offsets beyond the packet", [] {
         VirtioNetHdr h;
         h.flags = kHdrFlagNeedsCsum;
         // The packet is 20 + 20 + 3000 = 3040 bytes, so a checksum field at 3030 + 16 lies past
         // its end.
         h.csumStart = 3030;
         h.csumOffset = 16;
         return h;
       }(), tcp4},
  };
  for (const auto& c : cases) {
    Error err;
    auto segs = SegmentAll(c.h, c.pkt, &err);
    EXPECT_TRUE(err) << c.name;
    EXPECT_TRUE(segs.empty()) << c.name << ": " << segs.size();
  }
  // The ECN bit on a GSO type is accepted.
  Error err;
  // A 3000-byte payload at gsoSize 1000 gives 3 segments.
  EXPECT_EQ(SegmentAll(gso(kGsoTcpV4 | kGsoEcn, 1000), tcp4, &err).size(), 3u);
  EXPECT_FALSE(err);
}

// A segment bigger than the buffer handed to Next is dropped: Next returns 0 for it and moves on,
// so later calls with a larger buffer still get the rest.
TEST(Offload, SegmentTooLargeForTheBufferIsSkipped) {
  PacketFields s;
  s.payload = Pattern(3000, 1);
  auto pkt = BuildPacket(s);
  Segmenter seg;
  VirtioNetHdr h;
  h.gsoType = kGsoTcpV4;
  h.gsoSize = 1000;
  ASSERT_FALSE(seg.Reset(h, pkt));
  std::vector<uint8_t> small(500), big(2000);
  // Each segment is 20 + 20 + 1000 = 1040 bytes, more than 500, so the first one is skipped with a
  // return of 0.
  EXPECT_EQ(seg.Next(small), 0u);
  EXPECT_EQ(seg.Next(big), 1040u);
  EXPECT_EQ(seg.Next(big), 1040u);
  // Two segments written plus one skipped account for all three.
  EXPECT_TRUE(seg.Done());
}

// ---- coalescing

struct Pkt {
  PacketFields s;
  int flow = 0;  // for the order check
};

// The segments of a flow, each built from the one before (next seq, next
// IP ID), with payload sizes as given.
std::vector<Pkt> Flow(std::vector<size_t> sizes, PacketFields base = {}, int flow = 0) {
  std::vector<Pkt> out;
  uint32_t seq = base.seq;
  uint16_t id = base.ipId;
  for (size_t n : sizes) {
    // Each packet starts from base, so its other fields are shared by the whole flow.
    Pkt p{base, flow};
    p.s.seq = seq;
    p.s.ipId = id++;
    // The payload is seeded by seq, so each segment's bytes differ and a misplaced slice shows up.
    p.s.payload = Pattern(n, seq);
    seq += static_cast<uint32_t>(n);
    out.push_back(p);
  }
  return out;
}

// Alternates a[i] and b[i], then appends the rest of the longer list. Two flows of three packets
// put a at 0, 2, 4 and b at 1, 3, 5.
std::vector<Pkt> Interleave(const std::vector<Pkt>& a, const std::vector<Pkt>& b) {
  std::vector<Pkt> out;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

// Takes the vector by value and changes packet i only, giving one odd packet inside an otherwise
// intact flow.
template <class F>
std::vector<Pkt> Edit(std::vector<Pkt> v, size_t i, F f) {
  f(v[i].s);
  return v;
}
// Edits packet i and every one after it: the flow changes at i.
template <class F>
std::vector<Pkt> EditFrom(std::vector<Pkt> v, size_t i, F f) {
  for (; i < v.size(); ++i) f(v[i].s);
  return v;
}

// The packets in raw are indexed after those in pkts, so groups can name them.
struct CoalesceCase {
  const char* name;
  std::vector<Pkt> pkts;
  std::vector<std::vector<uint32_t>> groups;  // the writes, in order
  std::vector<std::vector<uint8_t>> raw = {};  // packets built by hand, appended
};

// Runs the coalescer, checks the writes against the expected groups, and
// cuts every merged write back into segments: they must be the original
// packets, byte for byte.
void Check(const CoalesceCase& c) {
  SCOPED_TRACE(c.name);
  std::vector<std::vector<uint8_t>> orig;
  for (const auto& p : c.pkts) orig.push_back(BuildPacket(p.s));
  for (const auto& r : c.raw) orig.push_back(r);
  // Run is given spans into work, so orig keeps the bytes as built for the comparisons below.
  auto work = orig;
  std::vector<std::span<uint8_t>> spans;
  for (auto& w : work) spans.emplace_back(w);
  Coalescer co;
  co.Run(spans);
  std::vector<std::vector<uint32_t>> got;
  for (const auto& w : co.Writes()) {
    // A write's packets form a chain: Following gives the next index, and UINT32_MAX ends the
    // chain.
    std::vector<uint32_t> g{w.first};
    if (w.count > 1)
      for (uint32_t j = co.Following(w.first); j != UINT32_MAX; j = co.Following(j)) g.push_back(j);
    EXPECT_EQ(g.size(), w.count);
    got.push_back(g);
    // Rebuilds the merged packet from work: the first packet whole, then each following packet
    // without its first HeaderLen bytes.
    std::vector<uint8_t> super(work[w.first].begin(), work[w.first].end());
    for (size_t k = 1; k < g.size(); ++k) {
      super.insert(super.end(), work[g[k]].begin() + co.HeaderLen(g[k]), work[g[k]].end());
    }
    if (w.count == 1) {
      EXPECT_EQ(w.hdr.gsoType, kGsoNone);
      EXPECT_EQ(super, orig[w.first]) << "a packet written alone is untouched";
      continue;
    }
    // The IP version is the high nibble of the first byte.
    const bool v6 = (orig[w.first][0] >> 4) == 6;
    EXPECT_EQ(w.hdr.flags, kHdrFlagNeedsCsum);
    EXPECT_EQ(w.hdr.gsoType, v6 ? kGsoTcpV6 : kGsoTcpV4);
    EXPECT_EQ(w.hdr.csumStart, v6 ? 40 : 20);
    EXPECT_EQ(w.hdr.csumOffset, 16);
    // hdrLen must equal the header length of the other members, read here from the second one.
    EXPECT_EQ(w.hdr.hdrLen, co.HeaderLen(g[1]));
    // Segmenting the merged write must give back each member exactly, checksums included.
    auto segs = SegmentAll(w.hdr, super);
    ASSERT_EQ(segs.size(), g.size());
    for (size_t k = 0; k < g.size(); ++k) EXPECT_EQ(segs[k], orig[g[k]]) << "segment " << k << " of write " << w.first;
  }
  EXPECT_EQ(got, c.groups);
}

TEST(Offload, CoalescerFollowsTheKernelsGroRules) {
  PacketFields v6;
  v6.v6 = true;
  PacketFields noDf;
  noDf.df = false;
  PacketFields ts;
  ts.options = {1, 1, 8, 10, 0, 0, 0, 5, 0, 0, 0, 9};
  PacketFields other;
  other.sport = 40001;
  // Four 1000-byte segments form the base flow that most cases alter.
  const std::vector<size_t> four(4, 1000);

  std::vector<CoalesceCase> cases = {
      {"in-order segments of one flow merge", Flow(four), {{0, 1, 2, 3}}},
      {"IPv6 alike", Flow(four, v6), {{0, 1, 2, 3}}},
      {"identical timestamp options merge", Flow(four, ts), {{0, 1, 2, 3}}},
      {"without DF, counting IDs merge", Flow(four, noDf), {{0, 1, 2, 3}}},
      {"without DF, a repeated ID splits", EditFrom(Flow(four, noDf), 2, [](PacketFields& s) { s.ipId--; }), {{0, 1}, {2, 3}}},
      {"a sequence gap splits", EditFrom(Flow(four), 2, [](PacketFields& s) { s.seq += 1; }), {{0, 1}, {2, 3}}},
      {"a shorter segment ends the merge", Flow({1000, 1000, 500, 1000}), {{0, 1, 2}, {3}}},
      {"a larger segment is not merged", Flow({500, 1000, 1000}), {{0}, {1, 2}}},
      {"PSH ends the merge", Edit(Flow(four), 1, [](PacketFields& s) { s.flags |= 0x08; }), {{0, 1}, {2, 3}}},
      {"another acknowledgement splits", EditFrom(Flow(four), 2, [](PacketFields& s) { s.ack++; }), {{0, 1}, {2, 3}}},
      {"another window splits", EditFrom(Flow(four), 2, [](PacketFields& s) { s.window++; }), {{0, 1}, {2, 3}}},
      {"other option bytes split", EditFrom(Flow(four, ts), 2, [](PacketFields& s) { s.options[7]++; }), {{0, 1}, {2, 3}}},
      {"another TTL splits", EditFrom(Flow(four), 2, [](PacketFields& s) { s.ttl--; }), {{0, 1}, {2, 3}}},
      {"another TOS splits", EditFrom(Flow(four), 2, [](PacketFields& s) { s.tos = 4; }), {{0, 1}, {2, 3}}},
      {"another IPv6 flow label splits", EditFrom(Flow(four, v6), 2, [](PacketFields& s) { s.flowLabel = 5; }),
       {{0, 1}, {2, 3}}},
      {"another hop limit splits", EditFrom(Flow(four, v6), 2, [](PacketFields& s) { s.ttl = 9; }), {{0, 1}, {2, 3}}},
      {"FIN is never merged", Edit(Flow(four), 2, [](PacketFields& s) { s.flags |= 0x01; }), {{0, 1}, {2}, {3}}},
      {"URG is never merged", Edit(Flow(four), 0, [](PacketFields& s) { s.flags |= 0x20; }), {{0}, {1, 2, 3}}},
      {"CWR is never merged", Edit(Flow(four), 1, [](PacketFields& s) { s.flags |= 0x80; }), {{0}, {1}, {2, 3}}},
      {"a pure ACK passes alone and keeps its place",
       [] {
         // These sizes give seq 1000, 2000, 3000, 3000, 4000. The empty ACK takes no sequence
         // space, so packets 3 and 4 continue at its seq and merge with each other.
         auto v = Flow({1000, 1000, 0, 1000, 1000});
         v[3].s.seq = v[2].s.seq;
         v[4].s.seq = v[3].s.seq + 1000;
         return v;
       }(),
       {{0, 1}, {2}, {3, 4}}},
      {"interleaved flows merge each, in order", Interleave(Flow({1000, 1000, 1000}), Flow({800, 800, 800}, other, 1)),
       {{0, 2, 4}, {1, 3, 5}}},
      {"64 segments at most", Flow(std::vector<size_t>(70, 100)),
       {[] {
          // The first write takes 64 segments of 100 bytes, and the remaining six form the second
          // write.
          std::vector<uint32_t> g;
          for (uint32_t i = 0; i < 64; ++i) g.push_back(i);
          return g;
        }(),
        {64, 65, 66, 67, 68, 69}}},
      {"64 KiB at most", Flow(std::vector<size_t>(50, 1400)),
       {[] {
          // 46 * 1400 = 64400 bytes plus 40 bytes of headers stays within 65535, while 47 segments
          // would reach 65800 bytes of payload alone.
          std::vector<uint32_t> g;
          for (uint32_t i = 0; i < 46; ++i) g.push_back(i);
          return g;
        }(),
        {46, 47, 48, 49}}},
      {"a bad TCP checksum is never merged",
       [] {
         // These are placeholder packets: the block after the list replaces the middle and last
         // packets with raw ones.
         auto v = Flow({1000, 1000, 1000});
         return v;
       }(),
       {{0}, {1}, {2}}},
  };
  // The last case gets a corrupt checksum in the middle packet, built raw.
  {
    auto& c = cases.back();
    auto bad = BuildPacket(c.pkts[1].s);
    // Byte 36 lies inside the TCP checksum field after the 20-byte IPv4 header, so flipping a bit
    // makes that packet's checksum wrong.
    bad[20 + 16] ^= 1;
    auto third = c.pkts[2];
    // Keeping only packet 0 makes the raw packets indices 1 and 2. The third does not merge with
    // packet 0, because its seq of 3000 leaves a gap after packet 0's 1000 bytes starting at 1000.
    c.pkts.resize(1);
    c.raw = {bad, BuildPacket(third.s)};
    c.groups = {{0}, {1}, {2}};
  }
  for (const auto& c : cases) Check(c);
}

TEST(Offload, CoalescerKeepsEachFlowsOrderAroundPacketsItCannotRead) {
  auto flow = Flow({1000, 1000, 1000});
  std::vector<std::vector<uint8_t>> pkts;
  for (auto& p : flow) pkts.push_back(BuildPacket(p.s));
  // A packet of the same flow with IP options (never merged) between the
  // second and third: the third must not be merged in front of it.
  auto opt = pkts[1];
  // Inserts four option bytes after the 20-byte header, and 0x46 sets IHL 6, a 24-byte header.
  opt.insert(opt.begin() + 20, {1, 1, 1, 0});
  opt[0] = 0x46;
  // The order is now 0, 1, the options packet at 2 and the flow's third segment at 3. UDP at 4 and
  // the two-byte garbage at 5 follow.
  pkts.insert(pkts.begin() + 2, opt);
  // A UDP packet and garbage pass alone too.
  PacketFields u;
  u.udp = true;
  u.payload = Pattern(100, 1);
  pkts.push_back(BuildPacket(u));
  pkts.push_back({0x00, 0x01});
  auto orig = pkts;
  std::vector<std::span<uint8_t>> spans;
  for (auto& p : pkts) spans.emplace_back(p);
  Coalescer co;
  co.Run(spans);
  std::vector<uint32_t> firsts;
  for (const auto& w : co.Writes()) firsts.push_back(w.first);
  // Only packets 0 and 1 merge. Packet 3 stays behind packet 2 in a write of its own, and packets
  // 4 and 5 go alone.
  EXPECT_EQ(firsts, (std::vector<uint32_t>{0, 2, 3, 4, 5}));
  EXPECT_EQ(co.Writes()[0].count, 2u);
  // Packets written alone keep their bytes.
  for (uint32_t i : {2u, 3u, 4u, 5u}) EXPECT_EQ(pkts[i], orig[i]);
}

TEST(Offload, ManyFlowsInOneBatchStayCorrect) {
  // More flows than the coalescer tracks at once, round robin.
  std::vector<std::vector<Pkt>> flows;
  for (int f = 0; f < 20; ++f) {
    PacketFields s;
    s.sport = static_cast<uint16_t>(30000 + f);
    flows.push_back(Flow({600, 600, 600}, s, f));
  }
  std::vector<std::vector<uint8_t>> pkts;
  std::vector<int> flowOf;
  // The packet index is k * 20 + f, so each flow's segments are 20 apart.
  for (size_t k = 0; k < 3; ++k)
    for (int f = 0; f < 20; ++f) {
      pkts.push_back(BuildPacket(flows[f][k].s));
      flowOf.push_back(f);
    }
  auto orig = pkts;
  std::vector<std::span<uint8_t>> spans;
  for (auto& p : pkts) spans.emplace_back(p);
  Coalescer co;
  co.Run(spans);
  // Every packet written once; within a flow, in the original order.
  std::vector<int> seen(pkts.size(), 0);
  std::vector<int> lastOfFlow(20, -1);
  for (const auto& w : co.Writes()) {
    std::vector<uint32_t> g{w.first};
    if (w.count > 1)
      for (uint32_t j = co.Following(w.first); j != UINT32_MAX; j = co.Following(j)) g.push_back(j);
    for (uint32_t i : g) {
      seen[i]++;
      // The indices of a flow must rise across the writes in write order.
      EXPECT_GT(static_cast<int>(i), lastOfFlow[flowOf[i]]);
      lastOfFlow[flowOf[i]] = static_cast<int>(i);
    }
  }
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 1) << i;
}

}  // namespace
}  // namespace sl::wg::offload
