// The packet-level DNS paths of the in-memory service: IP/UDP parsing and the
// reply builder, DNS-over-TCP framing, and the TCP responder's state machine
// driven with well-formed segments whose fields come from the input (raw
// bytes rarely carry valid checksums, so those are parsed separately).
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "dns/packet_tcp.hpp"
#include "dns/service.hpp"

using namespace sl;
using namespace sl::dns;

namespace {

struct Stack {
  std::shared_ptr<PacketTCPStack> s;
  IPAddrPort server{IPAddr::V4(100, 64, 255, 254), 53};
  Stack() {
    PacketTCPOptions o;
    o.maxConns = 16;
    s = NewPacketTCPStack([](std::span<const uint8_t> pkt) {
      if (!ParseTCPPacket(pkt).ok()) std::abort();  // what we send is always well formed
      return Error();
    }, o);
    (void)s->Listen(server, 1280, [](std::shared_ptr<StreamConn> c) {
      auto framer = std::make_shared<TCPFramer>();
      std::weak_ptr<StreamConn> w = c;
      c->Start(
          [w, framer](std::span<const uint8_t> d) {
            for (auto& m : framer->Feed(d)) {
              if (auto c = w.lock()) (void)c->Write(m);
            }
          },
          [] {});
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Stack st;
  if (size > 1 << 14) return 0;
  std::span<const uint8_t> in(data, size);
  // Raw packets.
  if (auto u = ParseUDPPacket(in); u.ok()) {
    auto r = BuildUDPReply(in, u->payload);
    if (r.ok()) {
      auto back = ParseUDPPacket(*r);
      if (!back.ok() || back->src != u->dst || back->dst != u->src) std::abort();
    }
  }
  (void)ParseTCPPacket(in);
  TCPFramer f;
  for (size_t off = 0; off < size; off += 7) (void)f.Feed(in.subspan(off, std::min<size_t>(7, size - off)));
  // Segments: [flags][seq lo][ack lo][window hi][mss][port lo][len] payload...
  size_t i = 0;
  uint32_t seq = 1000;
  while (i + 7 <= size) {
    TCPSegmentFields s;
    s.flags = data[i] & 0x1f;
    seq += data[i + 1];
    s.seq = seq;
    s.ack = 0x10000u * data[i + 2];
    s.window = static_cast<uint16_t>(data[i + 3] << 8);
    s.mss = data[i + 4];
    s.src = IPAddrPort(IPAddr::V4(100, 64, 0, 7), static_cast<uint16_t>(40000 + (data[i + 5] & 3)));
    s.dst = st.server;
    size_t len = std::min<size_t>(data[i + 6], size - i - 7);
    s.payload = in.subspan(i + 7, len);
    st.s->DeliverPacket(BuildTCPPacket(s));
    i += 7 + len;
  }
  return 0;
}
