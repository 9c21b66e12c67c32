/*
 * Parses an IPv4 or IPv6 header and, when it comes straight after, a TCP, UDP or ICMP header,
 * writing the results into a caller-owned Decoder. Decode checks every length against the buffer
 * before reading it and resets every field except dnatOrigPort. It sorts each packet into Error,
 * NetworkOnly (fragments, other protocols, IPv6 extension headers) or Full. DecodeTransport is
 * shared with the filter's fragment path, which runs it on the payload of a first fragment.
 */
#include "firewall/uspfilter/decoder.hpp"

#include <cstring>

namespace sl::firewall::uspfilter {

namespace {

IPAddr V4At(const uint8_t* p) { return IPAddr::V4Bytes(p); }
// IPv4-mapped IPv6 addresses become plain IPv4, so rules and lookups see one form of each address.
IPAddr V6At(const uint8_t* p) { return IPAddr::V6Bytes(p).Unmap(); }

// TCP options up to End-of-options, each whole inside the header.
bool TCPOptionsValid(const uint8_t* opt, size_t n) {
  // Kind 0 ends the list and kind 1 is a one-byte pad. Any other kind needs a length byte of at
  // least 2 that fits in what is left. Example: n=4 with bytes {2,4,x,x} gives len 4, i becomes 4
  // and the loop ends true. A len of 5 there would overrun and return false.
  size_t i = 0;
  while (i < n) {
    uint8_t kind = opt[i];
    if (kind == 0) return true;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (n - i < 2) return false;
    uint8_t len = opt[i + 1];
    if (len < 2 || len > n - i) return false;
    i += len;
  }
  return true;
}

}  // namespace

uint8_t Decoder::ProtoNumber() const {
  switch (trans) {
    case TransLayer::TCP: return kProtoTCP;
    case TransLayer::UDP: return kProtoUDP;
    case TransLayer::ICMPv4: return kProtoICMP;
    case TransLayer::ICMPv6: return kProtoICMPv6;
    case TransLayer::None: return 0;
  }
  return 0;
}

std::span<const uint8_t> Decoder::ICMPPayload(const uint8_t* pkt) const {
  if (!IsICMP() || l4Len <= 8) return {};
  return std::span<const uint8_t>(pkt + l4Offset + 8, l4Len - 8);
}

bool DecodeTransport(Decoder& d, uint8_t proto, const uint8_t* l4, size_t n, bool v6) {
  switch (proto) {
    case kProtoTCP: {
      if (n < 20) return false;
      // The data-offset nibble counts 32-bit words, so 5 gives the minimum 20-byte header and 15
      // gives 60.
      size_t hl = static_cast<size_t>(l4[12] >> 4) * 4;
      if (hl < 20 || hl > n) return false;
      if (!TCPOptionsValid(l4 + 20, hl - 20)) return false;
      d.trans = TransLayer::TCP;
      d.srcPort = Be16(l4);
      d.dstPort = Be16(l4 + 2);
      d.tcpFlags = l4[13];
      d.tcpHeaderLen = hl;
      return true;
    }
    case kProtoUDP:
      if (n < 8) return false;
      d.trans = TransLayer::UDP;
      d.srcPort = Be16(l4);
      d.dstPort = Be16(l4 + 2);
      return true;
    case kProtoICMP:
      if (v6 || n < 8) return false;
      d.trans = TransLayer::ICMPv4;
      d.icmpType = l4[0];
      d.icmpCode = l4[1];
      d.icmpId = Be16(l4 + 4);
      return true;
    case kProtoICMPv6:
      if (!v6 || n < 4) return false;
      d.trans = TransLayer::ICMPv6;
      d.icmpType = l4[0];
      d.icmpCode = l4[1];
      // A 4- or 5-byte ICMPv6 message has no identifier field, so the id is left at 0.
      d.icmpId = n >= 6 ? Be16(l4 + 4) : 0;
      return true;
    default: return false;
  }
}

DecodeResult Decode(Decoder& d, const uint8_t* p, size_t n) {
  // Field by field, keeping dnatOrigPort: a whole-struct reset was a
  // measurable part of a tracked packet's cost.
  d.net = NetLayer::None;
  d.trans = TransLayer::None;
  d.length = d.ipHeaderLen = d.l4Offset = d.l4Len = d.tcpHeaderLen = 0;
  d.ipProto = d.tcpFlags = d.icmpType = d.icmpCode = 0;
  d.ipv4Id = d.fragOffset = d.srcPort = d.dstPort = d.icmpId = 0;
  d.moreFragments = false;
  d.src = d.dst = IPAddr();
  // Every field above is cleared before the first early return, so an Error result never leaves
  // the previous packet's values behind.
  if (n < 1) return DecodeResult::Error;
  uint8_t version = p[0] >> 4;
  if (version == 4) {
    if (n < 20) return DecodeResult::Error;
    size_t ihl = static_cast<size_t>(p[0] & 0x0f) * 4;
    if (ihl < 20 || ihl > n) return DecodeResult::Error;
    size_t total = Be16(p + 2);
    // A zero total length is taken as the whole buffer rather than rejected.
    if (total == 0) {
      total = n;  // segmentation offload leaves the length to the buffer
    } else if (total < ihl) {
      return DecodeResult::Error;
    }
    d.net = NetLayer::IPv4;
    // A total larger than the buffer is cut down to the buffer. Because total is at least ihl and
    // ihl is at most n, length - ihl below cannot go negative.
    d.length = total < n ? total : n;
    d.ipHeaderLen = ihl;
    d.ipProto = p[9];
    d.ipv4Id = Be16(p + 4);
    uint16_t ff = Be16(p + 6);
    d.moreFragments = ff & 0x2000;
    d.fragOffset = ff & 0x1fff;
    d.src = V4At(p + 12);
    d.dst = V4At(p + 16);
    // Any fragment, first or later, stops here; the filter's fragment path decodes the transport
    // header of a first fragment itself.
    if (d.moreFragments || d.fragOffset != 0) return DecodeResult::NetworkOnly;
    if (d.ipProto != kProtoTCP && d.ipProto != kProtoUDP && d.ipProto != kProtoICMP) {
      return DecodeResult::NetworkOnly;
    }
    d.l4Offset = ihl;
    d.l4Len = d.length - ihl;
    if (!DecodeTransport(d, d.ipProto, p + ihl, d.l4Len, false)) return DecodeResult::Error;
    return DecodeResult::Full;
  }
  if (version == 6) {
    if (n < 40) return DecodeResult::Error;
    size_t payload = Be16(p + 4);
    d.net = NetLayer::IPv6;
    // payload 0 means the whole buffer. Otherwise the packet is 40 plus payload, capped at n; for
    // example payload 1460 with n 1500 gives length 1500.
    d.length = payload == 0 ? n : (40 + payload < n ? 40 + payload : n);
    d.ipHeaderLen = 40;
    d.ipProto = p[6];
    d.src = V6At(p + 8);
    d.dst = V6At(p + 24);
    // Only a transport header straight after the fixed header is decoded;
    // extension headers (fragments among them) leave the network layer.
    if (d.ipProto != kProtoTCP && d.ipProto != kProtoUDP && d.ipProto != kProtoICMPv6) {
      return DecodeResult::NetworkOnly;
    }
    d.l4Offset = 40;
    d.l4Len = d.length - 40;
    if (!DecodeTransport(d, d.ipProto, p + 40, d.l4Len, true)) return DecodeResult::Error;
    return DecodeResult::Full;
  }
  return DecodeResult::Error;
}

}  // namespace sl::firewall::uspfilter
