/*
 * Provides Internet checksum arithmetic, one's-complement sums over big-endian 16-bit words, and
 * uses it for in-place header rewrites. RewritePort updates the TCP or UDP checksum incrementally
 * from the two changed bytes. ClampMSS edits an option and then recomputes the whole transport
 * checksum over the pseudo-header and segment. Both find the transport header by parsing the IP
 * header and rely on the decoder's length and offsets for the bytes behind it.
 */
#include "firewall/uspfilter/rewrite.hpp"

#include "core/format.hpp"

namespace sl::firewall::uspfilter {

namespace {

// Adds carries back into the low 16 bits until none remain; 0x1FFFE folds to 0xFFFF.
uint32_t Fold(uint32_t s) {
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return s;
}

// Sums big-endian words. With complement set, each word is complemented first, which is the
// subtraction step of an incremental update.
uint32_t SumWords(uint32_t sum, const uint8_t* b, size_t n, bool complement) {
  for (size_t i = 0; i + 1 < n; i += 2) {
    uint16_t w = Be16(b + i);
    sum += complement ? static_cast<uint16_t>(~w) : w;
  }
  if (n % 2) {
    // An odd last byte counts as the high byte of a word padded with zero.
    uint16_t w = static_cast<uint16_t>(b[n - 1] << 8);
    sum += complement ? static_cast<uint16_t>(~w) : w;
  }
  return Fold(sum);
}

}  // namespace

uint16_t ChecksumUpdate(uint16_t checksum, const uint8_t* oldBytes, const uint8_t* newBytes, size_t n) {
  // Computes ~HC + ~m + m' per RFC 1624: start from the complemented checksum, subtract the old
  // words by adding their complements, then add the new words.
  uint32_t sum = static_cast<uint16_t>(~checksum);
  sum = SumWords(sum, oldBytes, n, true);
  sum = SumWords(sum, newBytes, n, false);
  return static_cast<uint16_t>(~Fold(sum));
}

uint32_t ChecksumAdd(uint32_t sum, const uint8_t* data, size_t n) {
  // A 64-bit accumulator leaves room for carries on long inputs before the final fold.
  uint64_t s = sum;
  size_t i = 0;
  for (; i + 1 < n; i += 2) s += Be16(data + i);
  if (i < n) s += static_cast<uint32_t>(data[i]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint32_t>(s);
}

uint16_t ChecksumFinish(uint32_t sum) { return static_cast<uint16_t>(~Fold(sum)); }

uint16_t TransportChecksum(const uint8_t* pkt, const Decoder& d) {
  // Length of the transport segment, header included, taken from the decoder's total length and
  // offset.
  size_t l4Len = d.length - d.l4Offset;
  uint32_t sum = 0;
  // Any transport other than TCP is summed as UDP.
  uint8_t proto = d.trans == TransLayer::TCP ? kProtoTCP : kProtoUDP;
  if (d.net == NetLayer::IPv4) {
    // IPv4 pseudo-header: source and destination at bytes 12-19, then a zero byte, the protocol
    // and the 16-bit segment length.
    sum = ChecksumAdd(sum, pkt + 12, 8);
    uint8_t tail[4] = {0, proto, static_cast<uint8_t>(l4Len >> 8), static_cast<uint8_t>(l4Len)};
    sum = ChecksumAdd(sum, tail, 4);
  } else {
    // IPv6 pseudo-header: source and destination at bytes 8-39, then a 32-bit length, three zero
    // bytes and the next-header value.
    sum = ChecksumAdd(sum, pkt + 8, 32);
    uint8_t tail[8] = {static_cast<uint8_t>(l4Len >> 24), static_cast<uint8_t>(l4Len >> 16),
                       static_cast<uint8_t>(l4Len >> 8), static_cast<uint8_t>(l4Len), 0, 0, 0, proto};
    sum = ChecksumAdd(sum, tail, 8);
  }
  // Offset of the checksum field: 16 in a TCP header, 6 in a UDP header.
  size_t csOff = d.trans == TransLayer::TCP ? 16 : 6;
  const uint8_t* l4 = pkt + d.l4Offset;
  // Sum the segment with its checksum field taken as zero.
  sum = ChecksumAdd(sum, l4, csOff);
  sum = ChecksumAdd(sum, l4 + csOff + 2, l4Len - csOff - 2);
  return ChecksumFinish(sum);
}

Result<size_t> RewriteHeaderLen(const uint8_t* pkt, const Decoder& d) {
  if (d.net == NetLayer::IPv4) {
    // IHL counts 32-bit words: 5 means 20 bytes, the minimum, and 15 means 60.
    size_t ihl = pkt[0] & 0x0f;
    if (ihl < 5) return Errorf("invalid IP header length");
    return ihl * 4;
  }
  if (d.net == NetLayer::IPv6) {
    uint8_t nh = pkt[6];
    if (nh != kProtoTCP && nh != kProtoUDP) return Errorf("unsupported IPv6 next header: %d", nh);
    return size_t{40};
  }
  return Errorf("unknown IP layer: %v", static_cast<int>(d.net));
}

Error RewritePort(uint8_t* pkt, const Decoder& d, bool source, uint16_t port) {
  auto hlr = RewriteHeaderLen(pkt, d);
  if (!hlr) return hlr.error();
  size_t hl = *hlr;
  size_t n = d.length;
  bool tcp = d.trans == TransLayer::TCP;
  // Both ports lie in the first 4 bytes of either header. TCP's checksum is updated only when the
  // packet reaches its field at bytes 16-17.
  if (tcp && n < hl + 4) return Errorf("packet too short for TCP header");
  if (!tcp && n < hl + 8) return Errorf("packet too short for UDP header");
  // Source port at offset 0, destination port at offset 2.
  uint8_t* field = pkt + hl + (source ? 0 : 2);
  uint8_t old[2] = {field[0], field[1]};
  PutBe16(field, port);
  if (tcp) {
    if (n >= hl + 18) {
      uint8_t* cs = pkt + hl + 16;
      PutBe16(cs, ChecksumUpdate(Be16(cs), old, field, 2));
    }
  } else {
    uint8_t* cs = pkt + hl + 6;
    uint16_t sum = Be16(cs);
    // A UDP checksum of zero means none was sent, so it stays zero.
    if (sum != 0) {
      sum = ChecksumUpdate(sum, old, field, 2);
      // Zero would mean "no checksum": its one's complement twin stands in.
      PutBe16(cs, sum == 0 ? 0xffff : sum);
    }
  }
  return Error();
}

uint16_t ClampMSS(uint8_t* pkt, const Decoder& d, uint16_t clamp) {
  // Only SYNs (flag 0x02) whose TCP header carries options are considered, and only with a nonzero
  // clamp.
  if (d.trans != TransLayer::TCP || !(d.tcpFlags & 0x02) || d.tcpHeaderLen <= 20 || clamp == 0) return 0;
  size_t hl;
  if (d.net == NetLayer::IPv4) {
    hl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
    if (hl < 20) return 0;
  } else {
    if (pkt[6] != kProtoTCP) return 0;
    hl = 40;
  }
  // The options are read at hl + 20 only when hl agrees with the decoder's transport offset.
  if (hl != d.l4Offset) return 0;
  uint8_t* opt = pkt + hl + 20;
  size_t n = d.tcpHeaderLen - 20;
  size_t i = 0;
  while (i < n) {
    uint8_t kind = opt[i];
    if (kind == 0) break;  // End of options: nothing after it is an option
    // NOP is a single byte with no length field.
    if (kind == 1) {
      ++i;
      continue;
    }
    if (n - i < 2) break;
    uint8_t len = opt[i + 1];
    // A length under 2, or one running past the options area, stops the walk rather than reading
    // beyond it.
    if (len < 2 || len > n - i) break;
    if (kind == 2 && len == 4) {
      uint16_t mss = Be16(opt + i + 2);
      // Only an MSS above the clamp is lowered. 1460 with clamp 1380 becomes 1380 and 1460 is
      // returned; 1200 is left alone and the walk goes on.
      if (mss > clamp) {
        PutBe16(opt + i + 2, clamp);
        // The checksum is recomputed over the whole segment rather than updated incrementally.
        PutBe16(pkt + hl + 16, TransportChecksum(pkt, d));
        return mss;
      }
    }
    i += len;
  }
  return 0;
}

}  // namespace sl::firewall::uspfilter
