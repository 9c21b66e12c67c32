// The offload paths on arbitrary input. First byte even: a virtio-net
// header and a packet as a TUN read would hand them over, cut into
// segments. Odd: a batch of packets (each behind a two-byte length) as the
// receive path would write them, coalesced; every merged write, cut again,
// must give back the packets it was made of.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "wireguard/offload.hpp"

namespace off = sl::wg::offload;

namespace {

void Segment(const uint8_t* data, size_t size) {
  if (size < off::kVirtioNetHdrLen) return;
  auto hdr = off::VirtioNetHdr::Decode(data);
  std::span<const uint8_t> pkt(data + off::kVirtioNetHdrLen, size - off::kVirtioNetHdrLen);
  off::Segmenter seg;
  if (seg.Reset(hdr, pkt)) return;
  static std::vector<uint8_t> out(off::kMaxSuperPacket);
  // A small buffer now and then: the segment is skipped, not overrun.
  size_t rounds = 0;
  while (!seg.Done()) {
    const size_t cap = (rounds++ % 5 == 4) ? 64 : out.size();
    size_t n = seg.Next(std::span<uint8_t>(out.data(), cap));
    if (n > cap) std::abort();
  }
}

// IPv4 packets with DF may carry any ID; a cut packet counts IDs up from
// the first. Those bytes (and the header checksum over them) are compared
// for validity only.
bool SameSegment(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
  if (got.size() != want.size()) return false;
  if ((want[0] >> 4) != 4 || !(want[6] & 0x40)) return got == want;
  for (size_t i = 0; i < got.size(); ++i) {
    if (i == 4 || i == 5 || i == 10 || i == 11) continue;
    if (got[i] != want[i]) return false;
  }
  return off::ChecksumFold(off::ChecksumAdd(got.data(), size_t(got[0] & 15) * 4)) == 0xffff;
}

void Coalesce(const uint8_t* data, size_t size) {
  std::vector<std::vector<uint8_t>> pkts;
  while (size >= 2 && pkts.size() < 128) {
    size_t len = (size_t(data[0]) << 8 | data[1]) % 2048;
    data += 2;
    size -= 2;
    len = std::min(len, size);
    pkts.emplace_back(data, data + len);
    data += len;
    size -= len;
  }
  const auto orig = pkts;
  std::vector<std::span<uint8_t>> spans;
  for (auto& p : pkts) spans.emplace_back(p);
  static off::Coalescer co;
  co.Run(spans);
  std::vector<int> seen(pkts.size(), 0);
  for (const auto& w : co.Writes()) {
    if (w.first >= pkts.size()) std::abort();
    std::vector<uint32_t> group{w.first};
    if (w.count > 1)
      for (uint32_t j = co.Following(w.first); j != UINT32_MAX; j = co.Following(j)) group.push_back(j);
    if (group.size() != w.count) std::abort();
    for (uint32_t i : group) {
      if (i >= pkts.size() || seen[i]++) std::abort();
    }
    if (w.count == 1) {
      if (pkts[w.first] != orig[w.first]) std::abort();
      continue;
    }
    std::vector<uint8_t> super = pkts[w.first];
    for (size_t k = 1; k < group.size(); ++k) {
      const auto& p = pkts[group[k]];
      if (co.HeaderLen(group[k]) > p.size()) std::abort();
      super.insert(super.end(), p.begin() + co.HeaderLen(group[k]), p.end());
    }
    off::Segmenter seg;
    if (seg.Reset(w.hdr, super)) std::abort();
    std::vector<uint8_t> out(off::kMaxSuperPacket);
    for (uint32_t i : group) {
      if (seg.Done()) std::abort();
      size_t n = seg.Next(out);
      if (!SameSegment(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<long>(n)), orig[i])) std::abort();
    }
    if (!seg.Done()) std::abort();
  }
  for (int s : seen)
    if (s != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 200000) return 0;
  if (data[0] % 2 == 0) Segment(data + 1, size - 1);
  else Coalesce(data + 1, size - 1);
  return 0;
}
