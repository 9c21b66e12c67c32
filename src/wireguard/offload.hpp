// Segmentation and coalescing offloads between a TUN device with virtio-net
// headers and plain IP packets. The kernel hands us TCP and UDP
// super-packets (one header, up to 64 KiB of payload) that we cut into
// MTU-sized packets with correct checksums; in the other direction we merge
// consecutive TCP segments of a flow into super-packets, under the rules the
// kernel's own GRO keeps, so that its TCP sees a few large segments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/checksum.hpp"
#include "core/result.hpp"

namespace sl::wg::offload {

// struct virtio_net_hdr, in host byte order (TUN speaks native-endian
// headers unless told otherwise).
struct VirtioNetHdr {
  uint8_t flags = 0;
  uint8_t gsoType = 0;
  uint16_t hdrLen = 0;
  uint16_t gsoSize = 0;
  uint16_t csumStart = 0;
  uint16_t csumOffset = 0;

  void Encode(uint8_t out[10]) const;
  static VirtioNetHdr Decode(const uint8_t in[10]);
};
constexpr size_t kVirtioNetHdrLen = 10;

constexpr uint8_t kHdrFlagNeedsCsum = 1;
constexpr uint8_t kHdrFlagDataValid = 2;
constexpr uint8_t kGsoNone = 0;
constexpr uint8_t kGsoTcpV4 = 1;
constexpr uint8_t kGsoTcpV6 = 4;
constexpr uint8_t kGsoUdpL4 = 5;
constexpr uint8_t kGsoEcn = 0x80;

// The largest packet a TUN with offloads hands over, and what it accepts.
constexpr size_t kMaxSuperPacket = 65535;

using inet::ChecksumAdd;
using inet::ChecksumFold;
using inet::PseudoHeaderSum;

// Cuts one packet read from a TUN with a virtio-net header into plain
// packets. It may be emitted across several calls (a read batch may be
// smaller than a super-packet): Next until Done.
class Segmenter {
 public:
  // pkt stays the caller's and must outlive the segmentation. An error
  // means the packet is malformed and yields nothing.
  Error Reset(const VirtioNetHdr& hdr, std::span<const uint8_t> pkt);
  bool Done() const { return next_ >= count_; }
  size_t Remaining() const { return count_ - next_; }
  // Writes the next packet to out; 0 when it does not fit (it is skipped).
  size_t Next(std::span<uint8_t> out);

 private:
  size_t NextTcpOrUdp(std::span<uint8_t> out);

  std::span<const uint8_t> pkt_;
  VirtioNetHdr hdr_;
  bool v6_ = false;
  bool tcp_ = false;
  size_t ipLen_ = 0;   // IP header length
  size_t l4Len_ = 0;   // TCP or UDP header length
  size_t payload_ = 0; // bytes after the headers
  size_t segSize_ = 0;
  size_t count_ = 0;
  size_t next_ = 0;
  // A packet without segmentation, passed on (checksum completed if asked).
  bool whole_ = false;
};

// Groups a batch of plain IP packets into writes for a TUN with virtio-net
// headers. Packets of one TCP flow that the kernel's GRO would merge become
// one super-packet (the first packet's headers are rewritten in place);
// every other packet is written alone. The order of packets within a flow
// is kept. Scratch space is reused between calls: no allocation once warm.
class Coalescer {
 public:
  struct Write {
    VirtioNetHdr hdr;
    uint32_t first = 0;  // index of the packet that carries the headers
    uint32_t count = 1;  // packets in the super-packet
  };
  // pkts[i] is packet i (IP header first). Only the first packet of each
  // merged group is modified.
  void Run(std::span<const std::span<uint8_t>> pkts);
  const std::vector<Write>& Writes() const { return writes_; }
  // The packets of a write in order: first, then Following(first), ...
  uint32_t Following(uint32_t i) const { return nextInGroup_[i]; }
  // Header bytes of packet i that a super-packet leaves out (it takes only
  // the payload of every packet but the first).
  uint32_t HeaderLen(uint32_t i) const { return hdrLen_[i]; }

 private:
  struct Flow {
    uint8_t key[36];
    uint8_t keyLen = 0;
    bool v6 = false;
    bool closed = false;
    bool lastPsh = false;
    uint32_t first = 0, last = 0;
    uint32_t write = 0;  // index in writes_
    uint32_t ipLen = 0, tcpLen = 0;
    uint32_t nextSeq = 0;
    uint32_t gsoSize = 0;
    uint32_t total = 0;  // payload bytes
    uint32_t count = 0;
    uint16_t lastId = 0;
  };
  void Finish(Flow& f, std::span<const std::span<uint8_t>> pkts);

  std::vector<Write> writes_;
  std::vector<uint32_t> nextInGroup_;
  std::vector<uint32_t> hdrLen_;
  std::vector<Flow> flows_;
};

}  // namespace sl::wg::offload
