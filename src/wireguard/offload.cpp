/*
 * Converts between virtio-net offload packets and plain IP packets. Segmenter checks one packet
 * and its VirtioNetHdr in Reset. Each Next call then produces one segment, with its lengths, IPv4
 * ID, TCP sequence and flags, and checksums rewritten. Coalescer::Run goes the other way over a
 * batch: it links consecutive same-flow TCP segments through nextInGroup_ and records one Write
 * per output packet. Finish rewrites the head packet of a multi-segment chain and fills its GSO
 * header. Packets that cannot merge stay as single writes in their original order.
 */
#include "wireguard/offload.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "core/format.hpp"

namespace sl::wg::offload {

namespace {

constexpr uint8_t kProtoTcp = 6;
constexpr uint8_t kProtoUdp = 17;
constexpr uint8_t kTcpFin = 0x01;
constexpr uint8_t kTcpPsh = 0x08;
constexpr uint8_t kTcpAck = 0x10;
constexpr uint8_t kTcpCwr = 0x80;
// The kernel's GRO stops at 64 segments too.
constexpr uint32_t kMaxCoalesced = 64;
// Open flows tracked while coalescing one batch.
constexpr size_t kMaxOpenFlows = 16;

// Helpers that read and write big-endian (network order) fields.
inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t Get32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// Stores a checksum computed in memory order.
inline void PutSum(uint8_t* p, uint16_t memOrder) { std::memcpy(p, &memOrder, 2); }

// The checksum field is zeroed first, so the header sum does not include the old value.
void SetIPv4Checksum(uint8_t* ip, size_t ipLen) {
  ip[10] = ip[11] = 0;
  PutSum(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(ip, ipLen))));
}

}  // namespace

// The 16-bit fields are copied in memory order, without byte swapping.
void VirtioNetHdr::Encode(uint8_t out[10]) const {
  out[0] = flags;
  out[1] = gsoType;
  std::memcpy(out + 2, &hdrLen, 2);
  std::memcpy(out + 4, &gsoSize, 2);
  std::memcpy(out + 6, &csumStart, 2);
  std::memcpy(out + 8, &csumOffset, 2);
}

VirtioNetHdr VirtioNetHdr::Decode(const uint8_t in[10]) {
  VirtioNetHdr h;
  h.flags = in[0];
  h.gsoType = in[1];
  std::memcpy(&h.hdrLen, in + 2, 2);
  std::memcpy(&h.gsoSize, in + 4, 2);
  std::memcpy(&h.csumStart, in + 6, 2);
  std::memcpy(&h.csumOffset, in + 8, 2);
  return h;
}

// ---- segmentation

Error Segmenter::Reset(const VirtioNetHdr& hdr, std::span<const uint8_t> pkt) {
  pkt_ = pkt;
  hdr_ = hdr;
  next_ = count_ = 0;
  whole_ = false;
  if (pkt.empty()) return NewError("empty packet");
  // The ECN bit is masked off so it does not affect matching the GSO type.
  const uint8_t gso = hdr.gsoType & ~kGsoEcn;
  if (gso == kGsoNone) {
    if (hdr.flags & kHdrFlagNeedsCsum) {
      // The +2 covers the 16-bit checksum field itself, so it must lie wholly inside the packet.
      if (size_t(hdr.csumStart) + hdr.csumOffset + 2 > pkt.size()) return NewError("checksum offsets out of the packet");
    }
    whole_ = true;
    count_ = 1;
    return Error();
  }
  if (gso != kGsoTcpV4 && gso != kGsoTcpV6 && gso != kGsoUdpL4) return Errorf("unsupported GSO type %d", int(hdr.gsoType));
  const uint8_t ver = pkt[0] >> 4;
  uint8_t proto;
  if (ver == 4) {
    if (pkt.size() < 20) return NewError("short IPv4 header");
    // IHL counts 32-bit words: a value of 5 gives 20 bytes, and 15 gives 60.
    ipLen_ = size_t(pkt[0] & 0x0f) * 4;
    if (ipLen_ < 20 || ipLen_ > pkt.size()) return NewError("bad IPv4 header length");
    proto = pkt[9];
    v6_ = false;
  } else if (ver == 6) {
    if (pkt.size() < 40) return NewError("short IPv6 header");
    // Only the fixed header is assumed. Extension headers are not walked, so the next-header byte
    // itself must say TCP or UDP.
    ipLen_ = 40;
    proto = pkt[6];
    v6_ = true;
  } else {
    return Errorf("IP version %d", int(ver));
  }
  if ((gso == kGsoTcpV4 && (v6_ || proto != kProtoTcp)) || (gso == kGsoTcpV6 && (!v6_ || proto != kProtoTcp)) ||
      (gso == kGsoUdpL4 && proto != kProtoUdp)) {
    return NewError("GSO type does not match the packet");
  }
  tcp_ = proto == kProtoTcp;
  if (tcp_) {
    if (ipLen_ + 20 > pkt.size()) return NewError("short TCP header");
    // The data offset is the high nibble, in 32-bit words: 8 gives 32 bytes.
    l4Len_ = size_t(pkt[ipLen_ + 12] >> 4) * 4;
    if (l4Len_ < 20) return NewError("bad TCP header length");
  } else {
    l4Len_ = 8;
  }
  if (ipLen_ + l4Len_ > pkt.size()) return NewError("headers beyond the packet");
  if (hdr.gsoSize == 0) return NewError("GSO size 0");
  segSize_ = hdr.gsoSize;
  payload_ = pkt.size() - ipLen_ - l4Len_;
  // Ceiling division: a payload of 3000 with segSize 1400 gives (3000 + 1399) / 1400 = 3 segments,
  // of 1400, 1400 and 200 bytes. A zero payload still yields one header-only segment.
  count_ = payload_ == 0 ? 1 : (payload_ + segSize_ - 1) / segSize_;
  return Error();
}

size_t Segmenter::Next(std::span<uint8_t> out) {
  if (Done()) return 0;
  if (!whole_) return NextTcpOrUdp(out);
  ++next_;
  if (pkt_.size() > out.size()) return 0;
  std::memcpy(out.data(), pkt_.data(), pkt_.size());
  if (hdr_.flags & kHdrFlagNeedsCsum) {
    // The field holds the pseudo-header sum; the rest is ours to add.
    uint8_t* l4 = out.data() + hdr_.csumStart;
    uint16_t sum = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(l4, pkt_.size() - hdr_.csumStart)));
    // csumOffset 6 is the UDP checksum position, where zero would mean no checksum.
    if (sum == 0 && hdr_.csumOffset == 6) sum = 0xffff;  // UDP sends a zero as all ones
    PutSum(l4 + hdr_.csumOffset, sum);
  }
  return pkt_.size();
}

size_t Segmenter::NextTcpOrUdp(std::span<uint8_t> out) {
  const size_t k = next_++;
  const size_t off = k * segSize_;
  // The last segment takes the remainder: with the numbers above, k = 2 gives off 2800 and segLen
  // 3000 - 2800 = 200.
  const size_t segLen = payload_ == 0 ? 0 : std::min(segSize_, payload_ - off);
  const size_t hdrs = ipLen_ + l4Len_;
  const size_t total = hdrs + segLen;
  if (total > out.size()) return 0;
  uint8_t* p = out.data();
  std::memcpy(p, pkt_.data(), hdrs);
  std::memcpy(p + hdrs, pkt_.data() + hdrs + off, segLen);
  const uint8_t* src;
  const uint8_t* dst;
  size_t alen;
  if (!v6_) {
    Put16(p + 2, static_cast<uint16_t>(total));
    // Each segment's IPv4 ID is the original ID plus k, wrapping at 16 bits.
    Put16(p + 4, static_cast<uint16_t>(Get16(pkt_.data() + 4) + k));
    SetIPv4Checksum(p, ipLen_);
    src = p + 12;
    dst = p + 16;
    alen = 4;
  } else {
    // The IPv6 payload length excludes the fixed 40-byte header.
    Put16(p + 4, static_cast<uint16_t>(total - 40));
    src = p + 8;
    dst = p + 24;
    alen = 16;
  }
  uint8_t* l4 = p + ipLen_;
  const size_t l4Total = l4Len_ + segLen;
  size_t csumAt;
  if (tcp_) {
    // The sequence number advances by the payload offset of this segment.
    Put32(l4 + 4, static_cast<uint32_t>(Get32(pkt_.data() + ipLen_ + 4) + off));
    // FIN and PSH stay only on the last segment, and CWR only on the first.
    if (k + 1 != count_) l4[13] &= static_cast<uint8_t>(~(kTcpFin | kTcpPsh));
    if (k != 0) l4[13] &= static_cast<uint8_t>(~kTcpCwr);
    csumAt = 16;
  } else {
    // The UDP length covers the 8-byte header plus this segment's payload.
    Put16(l4 + 4, static_cast<uint16_t>(l4Total));
    csumAt = 6;
  }
  l4[csumAt] = l4[csumAt + 1] = 0;
  uint64_t sum = PseudoHeaderSum(src, dst, alen, tcp_ ? kProtoTcp : kProtoUdp, l4Total);
  uint16_t c = static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(l4, l4Total, sum)));
  // TCP keeps a computed zero as it is; UDP sends it as all ones.
  if (c == 0 && !tcp_) c = 0xffff;
  PutSum(l4 + csumAt, c);
  return total;
}

// ---- coalescing

namespace {

// Parses a TCP packet; false for anything else.
struct TcpView {
  bool v6;
  size_t ipLen, tcpLen, payload;
  uint8_t flags;
};

bool ParseTcp(std::span<uint8_t> p, TcpView& v) {
  if (p.size() < 20) return false;
  const uint8_t ver = p[0] >> 4;
  if (ver == 4) {
    // Options or fragments keep a packet out of any merge.
    if ((p[0] & 0x0f) != 5 || p[9] != kProtoTcp) return false;
    // The IPv4 total length must equal the buffer size, so padded or truncated packets never
    // merge.
    if (Get16(p.data() + 2) != p.size()) return false;
    // The mask 0x3fff covers MF and the fragment offset, so any fragment is refused.
    if (Get16(p.data() + 6) & 0x3fff) return false;
    v.v6 = false;
    v.ipLen = 20;
  } else if (ver == 6) {
    if (p.size() < 40 || p[6] != kProtoTcp) return false;
    if (size_t(Get16(p.data() + 4)) + 40 != p.size()) return false;
    v.v6 = true;
    v.ipLen = 40;
  } else {
    return false;
  }
  if (v.ipLen + 20 > p.size()) return false;
  v.tcpLen = size_t(p[v.ipLen + 12] >> 4) * 4;
  if (v.tcpLen < 20 || v.ipLen + v.tcpLen > p.size()) return false;
  v.payload = p.size() - v.ipLen - v.tcpLen;
  v.flags = p[v.ipLen + 13];
  return true;
}

// Like the kernel's GRO, only segments whose checksums verify are merged:
// the merged packet's checksum is the kernel's to fill in, which would
// otherwise turn a corrupt segment into an accepted one.
bool ChecksumsValid(std::span<uint8_t> p, const TcpView& v) {
  // A valid ones'-complement sum, the stored checksum included, folds to 0xffff.
  if (!v.v6 && ChecksumFold(ChecksumAdd(p.data(), v.ipLen)) != 0xffff) return false;
  const uint8_t* src = p.data() + (v.v6 ? 8 : 12);
  const uint8_t* dst = p.data() + (v.v6 ? 24 : 16);
  const size_t l4 = p.size() - v.ipLen;
  const uint64_t sum = PseudoHeaderSum(src, dst, v.v6 ? 16 : 4, kProtoTcp, l4);
  return ChecksumFold(ChecksumAdd(p.data() + v.ipLen, l4, sum)) == 0xffff;
}

// The key is addresses plus ports. IPv4 takes 8 address bytes from offset 12 and the 4 port bytes
// at offset 20, giving 12. IPv6 takes 32 address bytes plus 4 port bytes, giving 36.
uint8_t FlowKey(std::span<uint8_t> p, const TcpView& v, uint8_t key[36]) {
  if (!v.v6) {
    std::memcpy(key, p.data() + 12, 8);
    std::memcpy(key + 8, p.data() + 20, 4);
    return 12;
  }
  std::memcpy(key, p.data() + 8, 32);
  std::memcpy(key + 32, p.data() + 40, 4);
  return 36;
}

}  // namespace

void Coalescer::Finish(Flow& f, std::span<const std::span<uint8_t>> pkts) {
  // A flow that gathered one packet keeps its default write header and is left untouched.
  if (f.count < 2) return;
  uint8_t* p = pkts[f.first].data();
  // The TCP length is the head's header plus every merged payload; e.g. a 20-byte header and 3 ×
  // 1400 bytes give 4220.
  const uint32_t l4 = f.tcpLen + f.total;
  const uint8_t* src;
  const uint8_t* dst;
  size_t alen;
  if (!f.v6) {
    Put16(p + 2, static_cast<uint16_t>(f.ipLen + l4));
    SetIPv4Checksum(p, f.ipLen);
    src = p + 12;
    dst = p + 16;
    alen = 4;
  } else {
    Put16(p + 4, static_cast<uint16_t>(l4));
    src = p + 8;
    dst = p + 24;
    alen = 16;
  }
  uint8_t* tcp = p + f.ipLen;
  // A PSH on the last merged segment is carried onto the head packet.
  if (f.lastPsh) tcp[13] |= kTcpPsh;
  // With NEEDS_CSUM the field carries the pseudo-header sum only.
  PutSum(tcp + 16, ChecksumFold(PseudoHeaderSum(src, dst, alen, kProtoTcp, l4)));
  Write& w = writes_[f.write];
  w.count = f.count;
  w.hdr.flags = kHdrFlagNeedsCsum;
  w.hdr.gsoType = f.v6 ? kGsoTcpV6 : kGsoTcpV4;
  w.hdr.hdrLen = static_cast<uint16_t>(f.ipLen + f.tcpLen);
  // gsoSize is the first segment's payload. Later segments are no larger, and only the last one
  // may be shorter.
  w.hdr.gsoSize = static_cast<uint16_t>(f.gsoSize);
  w.hdr.csumStart = static_cast<uint16_t>(f.ipLen);
  w.hdr.csumOffset = 16;
}

void Coalescer::Run(std::span<const std::span<uint8_t>> pkts) {
  writes_.clear();
  flows_.clear();
  // The per-packet arrays only grow, so they are reused across batches.
  if (nextInGroup_.size() < pkts.size()) {
    nextInGroup_.resize(pkts.size());
    hdrLen_.resize(pkts.size());
  }
  if (flows_.capacity() < kMaxOpenFlows) flows_.reserve(kMaxOpenFlows);
  for (uint32_t i = 0; i < pkts.size(); ++i) {
    nextInGroup_[i] = UINT32_MAX;
    hdrLen_[i] = 0;
    std::span<uint8_t> p = pkts[i];
    TcpView v;
    if (!ParseTcp(p, v)) {
      // It may belong to an open flow (a TCP packet with IP options, say):
      // nothing that comes after it may be merged into a packet before it.
      for (auto& f : flows_) Finish(f, pkts);
      flows_.clear();
      writes_.push_back(Write{VirtioNetHdr{}, i, 1});
      continue;
    }
    uint8_t key[36];
    const uint8_t keyLen = FlowKey(p, v, key);
    Flow* f = nullptr;
    for (auto& fl : flows_) {
      if (fl.keyLen == keyLen && std::memcmp(fl.key, key, keyLen) == 0) {
        f = &fl;
        break;
      }
    }
    // Only data segments with flags exactly ACK or ACK|PSH and valid checksums can start or join a
    // flow.
    const bool mergeable = v.payload > 0 && (v.flags & ~kTcpPsh) == kTcpAck && ChecksumsValid(p, v);
    const uint8_t* t = p.data() + v.ipLen;
    // A segment joins only with the same header sizes, the exact next sequence number, no more
    // payload than the first segment, and a merged size within the 65535 IP length field.
    if (f && mergeable && !f->closed && f->count < kMaxCoalesced && f->v6 == v.v6 && f->tcpLen == v.tcpLen &&
        v.payload <= f->gsoSize && f->ipLen + f->tcpLen + f->total + v.payload <= 65535 &&
        Get32(t + 4) == f->nextSeq) {
      const uint8_t* h = pkts[f->first].data();
      const uint8_t* ht = h + f->ipLen;
      bool same;
      if (!v.v6) {
        // TOS, flags and TTL alike; without DF the IDs must count up.
        const bool df = Get16(p.data() + 6) & 0x4000;
        // p[1] is TOS, offset 6 holds the flags and fragment field, and p[8] is TTL. Without DF
        // each ID must be the previous one plus 1.
        same = p[1] == h[1] && Get16(p.data() + 6) == Get16(h + 6) && p[8] == h[8] &&
               (df || Get16(p.data() + 4) == static_cast<uint16_t>(f->lastId + 1));
      } else {
        // The first 4 bytes hold version, traffic class and flow label, and byte 7 is the hop
        // limit.
        same = std::memcmp(p.data(), h, 4) == 0 && p[7] == h[7];
      }
      // Acknowledgement, data offset, flags but PSH, window, urgent
      // pointer and every option byte alike.
      same = same && std::memcmp(t + 8, ht + 8, 5) == 0 && (t[13] & ~kTcpPsh) == (ht[13] & ~kTcpPsh) &&
             std::memcmp(t + 14, ht + 14, 2) == 0 && std::memcmp(t + 18, ht + 18, 2) == 0 &&
             std::memcmp(t + 20, ht + 20, v.tcpLen - 20) == 0;
      if (same) {
        // Appends packet i to the flow's chain; the head's Write gains its count in Finish.
        nextInGroup_[f->last] = i;
        hdrLen_[i] = static_cast<uint32_t>(v.ipLen + v.tcpLen);
        f->last = i;
        f->count++;
        f->total += static_cast<uint32_t>(v.payload);
        f->nextSeq += static_cast<uint32_t>(v.payload);
        if (!v.v6) f->lastId = Get16(p.data() + 4);
        // A short segment ends the flow: with gsoSize 1400, a 600-byte segment joins and then
        // closes it.
        if (v.payload < f->gsoSize) f->closed = true;
        if (v.flags & kTcpPsh) {
          f->closed = true;
          f->lastPsh = true;
        }
        continue;
      }
    }
    // Anything else of this flow goes after what was gathered so far.
    if (f) {
      // The flow is finished before this packet's write is recorded, so the merged packet stays
      // ahead of it.
      Finish(*f, pkts);
      flows_.erase(flows_.begin() + (f - flows_.data()));
    }
    writes_.push_back(Write{VirtioNetHdr{}, i, 1});
    if (!mergeable) continue;
    // With 16 flows open, the oldest is finished to make room.
    if (flows_.size() >= kMaxOpenFlows) {
      Finish(flows_.front(), pkts);
      flows_.erase(flows_.begin());
    }
    Flow nf;
    std::memcpy(nf.key, key, keyLen);
    nf.keyLen = keyLen;
    nf.v6 = v.v6;
    nf.first = nf.last = i;
    // The flow remembers the index of its head's Write, so Finish can fill the GSO header later.
    nf.write = static_cast<uint32_t>(writes_.size() - 1);
    nf.ipLen = static_cast<uint32_t>(v.ipLen);
    nf.tcpLen = static_cast<uint32_t>(v.tcpLen);
    nf.gsoSize = static_cast<uint32_t>(v.payload);
    nf.total = static_cast<uint32_t>(v.payload);
    nf.count = 1;
    nf.nextSeq = Get32(t + 4) + static_cast<uint32_t>(v.payload);
    nf.lastId = v.v6 ? 0 : Get16(p.data() + 4);
    if (v.flags & kTcpPsh) {
      nf.closed = true;
      nf.lastPsh = true;
    }
    flows_.push_back(nf);
  }
  // Flows still open at the end of the batch are finished here.
  for (auto& f : flows_) Finish(f, pkts);
  flows_.clear();
}

}  // namespace sl::wg::offload
