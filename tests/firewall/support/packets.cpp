/*
 * Builds raw IPv4 and IPv6 packets byte by byte for the firewall tests and reads fields back out
 * of them. The TCP, UDP and ICMP builders lay out a transport header. WithChecksum then fills in
 * the Internet checksum, using the pseudo-header where the protocol has one, and IPRaw wraps the
 * segment in a minimal IP header. The readers read ports, flags, the checksum and options at fixed
 * offsets, so callers must pass packets long enough for the field they read.
 */
#include "support/packets.hpp"

#include <stdexcept>

namespace fwtest {

namespace {

// Big-endian reads and writes of 16-bit values; Put32 writes the high half first.
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  Put16(p, static_cast<uint16_t>(v >> 16));
  Put16(p + 2, static_cast<uint16_t>(v));
}

// Adds big-endian 16-bit words into a 32-bit accumulator and pads an odd last byte with a zero low
// byte, so bytes {1,2,3} add 0x0102 + 0x0300.
uint32_t Sum(uint32_t s, const uint8_t* d, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) s += Be16(d + i);
  if (n % 2) s += static_cast<uint32_t>(d[n - 1]) << 8;
  return s;
}
// Folds carries back into the low 16 bits until none remain, then complements: 0x1fffe folds to
// 0xffff, which yields 0.
uint16_t Finish(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// The pseudo-header sum covers both addresses, the protocol number and the segment length. The
// length is added in two 16-bit halves, so the sum stays right for lengths above 65535.
uint32_t Pseudo(const sl::IPAddr& src, const sl::IPAddr& dst, uint8_t proto, size_t len) {
  uint32_t s = 0;
  auto sb = src.Bytes();
  auto db = dst.Bytes();
  s = Sum(s, sb.data(), sb.size());
  s = Sum(s, db.data(), db.size());
  s += proto;
  s += static_cast<uint32_t>(len & 0xffff);
  s += static_cast<uint32_t>(len >> 16);
  return s;
}

// The checksum of a transport segment: ICMPv4 has no pseudo-header.
uint16_t L4Checksum(const sl::IPAddr& src, const sl::IPAddr& dst, uint8_t proto, const Bytes& l4) {
  // ICMPv4 (protocol 1) starts from 0; every other protocol starts from the pseudo-header sum.
  uint32_t s = proto == 1 ? 0 : Pseudo(src, dst, proto, l4.size());
  return Finish(Sum(s, l4.data(), l4.size()));
}

// The checksum field lies at byte 16 of a TCP header and byte 6 of a UDP header; any other
// protocol number also gets 2.
size_t ChecksumOffset(uint8_t proto) {
  switch (proto) {
    case 6: return 16;
    case 17: return 6;
    default: return 2;  // ICMP and ICMPv6
  }
}

}  // namespace

// Throws instead of returning an invalid address, so a mistyped literal stops the test at once.
sl::IPAddr Addr(const char* text) {
  auto a = sl::IPAddr::Parse(text);
  if (!a) throw std::runtime_error(std::string("bad address ") + text);
  return *a;
}

// The family is chosen from src alone, so dst must be of the same family. IPv4 gets a 20-byte
// header without options, with the total length, TTL 64 and a header checksum summed while its own
// field is still zero. IPv6 gets a 40-byte header whose payload length counts only l4, with hop
// limit 64.
Bytes IPRaw(const sl::IPAddr& src, const sl::IPAddr& dst, uint8_t proto, const Bytes& l4) {
  Bytes p;
  if (src.Is4()) {
    p.assign(20, 0);
    p[0] = 0x45;
    Put16(&p[2], static_cast<uint16_t>(20 + l4.size()));
    Put16(&p[4], 0x1234);
    p[8] = 64;
    p[9] = proto;
    std::copy(src.Bytes().begin(), src.Bytes().end(), p.begin() + 12);
    std::copy(dst.Bytes().begin(), dst.Bytes().end(), p.begin() + 16);
    Put16(&p[10], Finish(Sum(0, p.data(), 20)));
  } else {
    p.assign(40, 0);
    p[0] = 0x60;
    Put16(&p[4], static_cast<uint16_t>(l4.size()));
    p[6] = proto;
    p[7] = 64;
    std::copy(src.Bytes().begin(), src.Bytes().end(), p.begin() + 8);
    std::copy(dst.Bytes().begin(), dst.Bytes().end(), p.begin() + 24);
  }
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

static Bytes WithChecksum(const sl::IPAddr& src, const sl::IPAddr& dst, uint8_t proto, Bytes l4) {
  size_t off = ChecksumOffset(proto);
  // The field is zeroed first because the checksum is computed over the segment including its own
  // field.
  l4[off] = l4[off + 1] = 0;
  uint16_t cs = L4Checksum(src, dst, proto, l4);
  // A UDP checksum that computes to 0 is sent as 0xffff, since a zero field means "no checksum"
  // and readers would skip the check.
  if (proto == 17 && cs == 0) cs = 0xffff;
  Put16(&l4[off], cs);
  return IPRaw(src, dst, proto, l4);
}

Bytes TCP(const sl::IPAddr& src, const sl::IPAddr& dst, uint16_t sport, uint16_t dport, const TCPSpec& spec) {
  // Options are padded with zeros to a 4-byte boundary, and the data offset counts 32-bit words: a
  // 4-byte MSS option gives a 24-byte header, so byte 12 is 6 << 4 = 0x60.
  Bytes opts = spec.options;
  while (opts.size() % 4) opts.push_back(0);
  Bytes l4(20 + opts.size(), 0);
  Put16(&l4[0], sport);
  Put16(&l4[2], dport);
  Put32(&l4[4], spec.seq);
  Put32(&l4[8], spec.ack);
  l4[12] = static_cast<uint8_t>(((20 + opts.size()) / 4) << 4);
  l4[13] = spec.flags;
  Put16(&l4[14], spec.window);
  std::copy(opts.begin(), opts.end(), l4.begin() + 20);
  l4.insert(l4.end(), spec.payload.begin(), spec.payload.end());
  return WithChecksum(src, dst, 6, l4);
}

Bytes UDP(const sl::IPAddr& src, const sl::IPAddr& dst, uint16_t sport, uint16_t dport, const Bytes& payload,
          bool checksum) {
  Bytes l4(8, 0);
  Put16(&l4[0], sport);
  Put16(&l4[2], dport);
  // The UDP length covers the 8-byte header plus the payload.
  Put16(&l4[4], static_cast<uint16_t>(8 + payload.size()));
  l4.insert(l4.end(), payload.begin(), payload.end());
  // Without a checksum the field stays 0, which ChecksumValid accepts for IPv4.
  if (!checksum) return IPRaw(src, dst, 17, l4);
  return WithChecksum(src, dst, 17, l4);
}

Bytes ICMP(const sl::IPAddr& src, const sl::IPAddr& dst, uint8_t type, uint8_t code, uint16_t id, uint16_t seq,
           const Bytes& payload) {
  Bytes l4(8, 0);
  l4[0] = type;
  l4[1] = code;
  Put16(&l4[4], id);
  Put16(&l4[6], seq);
  l4.insert(l4.end(), payload.begin(), payload.end());
  // Protocol 1 for IPv4 and 58 (ICMPv6) for IPv6; only ICMPv6 includes the pseudo-header in its
  // checksum.
  return WithChecksum(src, dst, src.Is4() ? 1 : 58, l4);
}

// MSS 1460 gives {2, 4, 0x05, 0xb4}.
Bytes MSSOption(uint16_t mss) { return Bytes{2, 4, static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss)}; }

// Builds a whole packet, then rewrites the identification and the flags/offset field: the
// more-fragments bit 0x2000 with a 13-bit offset, so offset 3 with more set gives 0x2003. Both
// changes invalidate the header checksum, so its field is cleared and summed again. The total
// length counts only this fragment's data.
Bytes IPv4Fragment(const sl::IPAddr& src, const sl::IPAddr& dst, uint8_t proto, uint16_t id, uint16_t offset,
                   bool more, const Bytes& data) {
  Bytes p = IPRaw(src, dst, proto, data);
  Put16(&p[4], id);
  Put16(&p[6], static_cast<uint16_t>((more ? 0x2000 : 0) | (offset & 0x1fff)));
  p[10] = p[11] = 0;
  Put16(&p[10], Finish(Sum(0, p.data(), 20)));
  return p;
}

// The fragment header holds the next header, a reserved byte, the offset shifted left 3 with the M
// flag in the low bit, and a 32-bit id; IPRaw is given next header 44 for it. Offset 2 without
// more gives 0x0010.
Bytes IPv6Fragment(const sl::IPAddr& src, const sl::IPAddr& dst, uint8_t proto, uint32_t id, uint16_t offset,
                   bool more, const Bytes& data) {
  Bytes fh(8, 0);
  fh[0] = proto;
  Put16(&fh[2], static_cast<uint16_t>((offset << 3) | (more ? 1 : 0)));
  Put32(&fh[4], id);
  fh.insert(fh.end(), data.begin(), data.end());
  return IPRaw(src, dst, 44, fh);
}

// IPv4 uses the IHL nibble times 4; anything else is taken as IPv6 with a fixed 40 bytes, so for
// an IPv6 fragment the fragment header is what counts as transport.
size_t IPHeaderLen(const Bytes& p) { return (p[0] >> 4) == 4 ? static_cast<size_t>(p[0] & 0x0f) * 4 : 40; }

Bytes TransportOf(const Bytes& p) { return Bytes(p.begin() + static_cast<long>(IPHeaderLen(p)), p.end()); }

uint16_t SrcPort(const Bytes& p) { return Be16(&p[IPHeaderLen(p)]); }
uint16_t DstPort(const Bytes& p) { return Be16(&p[IPHeaderLen(p) + 2]); }
uint8_t TCPFlags(const Bytes& p) { return p[IPHeaderLen(p) + 13]; }

static uint8_t ProtoOf(const Bytes& p) { return (p[0] >> 4) == 4 ? p[9] : p[6]; }

uint16_t TransportChecksumField(const Bytes& p) {
  return Be16(&p[IPHeaderLen(p) + ChecksumOffset(ProtoOf(p))]);
}

// Rebuilds the addresses from the header and sums the segment including its stored checksum; a
// correct checksum makes the folded complement 0. For IPv4 UDP a zero field counts as valid, and
// ICMPv4 is summed without the pseudo-header.
bool ChecksumValid(const Bytes& p) {
  bool v4 = (p[0] >> 4) == 4;
  size_t hl = IPHeaderLen(p);
  sl::IPAddr src = sl::IPAddr::FromBytes(std::span<const uint8_t>(&p[v4 ? 12 : 8], v4 ? 4 : 16));
  sl::IPAddr dst = sl::IPAddr::FromBytes(std::span<const uint8_t>(&p[v4 ? 16 : 24], v4 ? 4 : 16));
  uint8_t proto = ProtoOf(p);
  Bytes l4(p.begin() + static_cast<long>(hl), p.end());
  if (proto == 17 && v4 && Be16(&l4[6]) == 0) return true;
  uint32_t s = proto == 1 ? 0 : Pseudo(src, dst, proto, l4.size());
  return Finish(Sum(s, l4.data(), l4.size())) == 0;
}

// Walks the TCP options from byte 20 of the TCP header up to the data offset. Kind 0 ends the
// list, kind 1 is a one-byte pad, and other kinds carry a length byte; a length below 2 stops the
// walk, since stepping by it would never advance. The result is the first kind-2 option of length
// 4.
std::optional<uint16_t> MSSOf(const Bytes& p) {
  size_t hl = IPHeaderLen(p);
  size_t thl = static_cast<size_t>(p[hl + 12] >> 4) * 4;
  for (size_t i = hl + 20; i < hl + thl;) {
    uint8_t kind = p[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    uint8_t len = p[i + 1];
    if (len < 2) break;
    if (kind == 2 && len == 4) return Be16(&p[i + 2]);
    i += len;
  }
  return std::nullopt;
}

}  // namespace fwtest
