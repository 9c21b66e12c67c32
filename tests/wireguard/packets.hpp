// Builders and checkers of TCP and UDP packets over IPv4 and IPv6 with
// valid checksums, for the offload tests and their fuzzer. The checksum
// here is a plain big-endian word sum, independent of the code under test.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace sltest {

struct PacketFields {
  bool v6 = false;
  bool udp = false;
  uint8_t srcLast = 1, dstLast = 2;  // last address byte of each end
  uint16_t sport = 40000, dport = 5201;
  uint32_t seq = 1000, ack = 77;
  uint8_t flags = 0x10;  // ACK
  uint16_t window = 512;
  std::vector<uint8_t> options;  // TCP options, a multiple of 4 bytes
  // ipId is written only into IPv4 headers, and df likewise.
  uint16_t ipId = 100;
  bool df = true;
  // For IPv6, ttl is the hop limit and tos is the traffic class.
  uint8_t ttl = 64, tos = 0;
  // IPv6 only; bits above the low 20 are dropped.
  uint32_t flowLabel = 0;
  std::vector<uint8_t> payload;
};

// Sums big-endian 16-bit words, padding an odd last byte with a zero low byte, then folds the
// carries back in and complements. Empty input gives 0xffff.
inline uint16_t RefChecksum(const std::vector<uint8_t>& words) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < words.size(); i += 2) sum += uint32_t(words[i]) << 8 | words[i + 1];
  if (words.size() & 1) sum += uint32_t(words.back()) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// IPv4 uses IHL times 4, and any other version is taken as a fixed 40-byte IPv6 header.
inline size_t IpHeaderLen(const std::vector<uint8_t>& p) { return (p[0] >> 4) == 4 ? size_t(p[0] & 15) * 4 : 40; }

// The transport checksum over the pseudo-header and the segment: 0 when
// the stored checksum is right.
inline uint16_t TransportChecksumResidue(const std::vector<uint8_t>& p) {
  const bool v6 = (p[0] >> 4) == 6;
  const size_t ip = IpHeaderLen(p);
  const uint8_t proto = v6 ? p[6] : p[9];
  const size_t l4 = p.size() - ip;
  std::vector<uint8_t> w;
  // The pseudo-header takes both IPv6 addresses at bytes 8 to 39, or both IPv4 addresses at bytes
  // 12 to 19. A zero byte, the protocol and the 16-bit transport length follow.
  if (v6) w.insert(w.end(), p.begin() + 8, p.begin() + 40);
  else w.insert(w.end(), p.begin() + 12, p.begin() + 20);
  w.push_back(0);
  w.push_back(proto);
  w.push_back(static_cast<uint8_t>(l4 >> 8));
  w.push_back(static_cast<uint8_t>(l4));
  // The stored checksum is summed too, so a correct one complements to 0.
  w.insert(w.end(), p.begin() + static_cast<long>(ip), p.end());
  return RefChecksum(w);
}

inline uint16_t Ipv4HeaderResidue(const std::vector<uint8_t>& p) {
  return RefChecksum(std::vector<uint8_t>(p.begin(), p.begin() + static_cast<long>(IpHeaderLen(p))));
}

inline std::vector<uint8_t> BuildPacket(const PacketFields& s) {
  const size_t ipLen = s.v6 ? 40 : 20;
  const size_t l4Hdr = s.udp ? 8 : 20 + s.options.size();
  // The buffer is zero-filled, so unset fields such as the IPv4 fragment offset and both checksums
  // start at 0.
  std::vector<uint8_t> p(ipLen + l4Hdr + s.payload.size(), 0);
  const size_t total = p.size();
  const uint8_t proto = s.udp ? 17 : 6;
  if (!s.v6) {
    p[0] = 0x45;
    p[1] = s.tos;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[4] = static_cast<uint8_t>(s.ipId >> 8);
    p[5] = static_cast<uint8_t>(s.ipId);
    p[6] = s.df ? 0x40 : 0;
    p[8] = s.ttl;
    p[9] = proto;
    p[12] = 100, p[13] = 64, p[14] = 0, p[15] = s.srcLast;
    p[16] = 100, p[17] = 64, p[18] = 0, p[19] = s.dstLast;
  } else {
    // The traffic class straddles bytes 0 and 1, split across their nibbles.
    p[0] = static_cast<uint8_t>(0x60 | (s.tos >> 4));
    p[1] = static_cast<uint8_t>((s.tos << 4) | ((s.flowLabel >> 16) & 15));
    p[2] = static_cast<uint8_t>(s.flowLabel >> 8);
    p[3] = static_cast<uint8_t>(s.flowLabel);
    const size_t pl = total - 40;
    p[4] = static_cast<uint8_t>(pl >> 8);
    p[5] = static_cast<uint8_t>(pl);
    p[6] = proto;
    p[7] = s.ttl;
    p[8] = 0xfd;
    p[23] = s.srcLast;
    p[24] = 0xfd;
    p[39] = s.dstLast;
  }
  uint8_t* l4 = p.data() + ipLen;
  l4[0] = static_cast<uint8_t>(s.sport >> 8);
  l4[1] = static_cast<uint8_t>(s.sport);
  l4[2] = static_cast<uint8_t>(s.dport >> 8);
  l4[3] = static_cast<uint8_t>(s.dport);
  if (s.udp) {
    const size_t ul = 8 + s.payload.size();
    l4[4] = static_cast<uint8_t>(ul >> 8);
    l4[5] = static_cast<uint8_t>(ul);
  } else {
    for (int i = 0; i < 4; ++i) l4[4 + i] = static_cast<uint8_t>(s.seq >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) l4[8 + i] = static_cast<uint8_t>(s.ack >> (24 - 8 * i));
    l4[12] = static_cast<uint8_t>(((20 + s.options.size()) / 4) << 4);
    l4[13] = s.flags;
    l4[14] = static_cast<uint8_t>(s.window >> 8);
    l4[15] = static_cast<uint8_t>(s.window);
    if (!s.options.empty()) std::memcpy(l4 + 20, s.options.data(), s.options.size());
  }
  if (!s.payload.empty()) std::memcpy(l4 + l4Hdr, s.payload.data(), s.payload.size());
  if (!s.v6) {
    // The header checksum is taken over the 20 bytes while its own field is still zero.
    uint16_t c = RefChecksum(std::vector<uint8_t>(p.begin(), p.begin() + 20));
    p[10] = static_cast<uint8_t>(c >> 8);
    p[11] = static_cast<uint8_t>(c);
  }
  const size_t csumAt = ipLen + (s.udp ? 6 : 16);
  // The transport checksum field is still zero here, so the residue is the value to store.
  uint16_t c = TransportChecksumResidue(p);
  // A computed UDP checksum of 0 is sent as 0xffff, because 0 in UDP means no checksum.
  if (s.udp && c == 0) c = 0xffff;
  p[csumAt] = static_cast<uint8_t>(c >> 8);
  p[csumAt + 1] = static_cast<uint8_t>(c);
  return p;
}

inline std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  // Each byte is the top byte of (seed + i) times a fixed odd constant modulo 2^32, so different
  // seeds shift the same sequence.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>((seed + i) * 2654435761u >> 24);
  return v;
}

}  // namespace sltest
