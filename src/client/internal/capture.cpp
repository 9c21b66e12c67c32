/*
 * Copies the packets the device offers into a bounded queue and writes them from one thread as a
 * pcap stream, as text lines, or both. New checks that an output exists and compiles the optional
 * filter; Begin starts the writer thread, which holds a shared reference until it ends. Offer
 * filters, truncates and queues on the caller's thread, and a record the queue refuses is lost
 * rather than waited for. Stop or a failing output closes the queue, and done_ tells Stop when the
 * writer has returned.
 */
#include "client/internal/capture.hpp"

#include <pcap/pcap.h>

#include <cstring>

#include "core/format.hpp"
#include "core/log.hpp"
#include "firewall/uspfilter/decoder.hpp"

namespace sl::internal {

namespace {

constexpr size_t kQueue = 4096;
constexpr Duration kStopLimit = std::chrono::seconds(5);
constexpr uint32_t kSnapLen = 65535;
// The pcap link type of packets that begin with their IP header.
constexpr uint32_t kLinkTypeRaw = 101;

void PutLE32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutLE16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

std::vector<uint8_t> PcapHeader() {
  std::vector<uint8_t> h;
  PutLE32(h, 0xa1b2c3d4);  // microsecond timestamps
  PutLE16(h, 2);
  PutLE16(h, 4);
  PutLE32(h, 0);  // time zone
  PutLE32(h, 0);  // accuracy
  PutLE32(h, kSnapLen);
  PutLE32(h, kLinkTypeRaw);
  return h;
}

// Time of day in UTC from the Unix time: secs 3661 gives "01:01:01"; the double modulo keeps the
// day's seconds within 0 to 86399.
std::string Clock(Time ts) {
  const int64_t ns = ts.UnixNanos();
  const int64_t secs = ns / 1000000000;
  const int64_t day = ((secs % 86400) + 86400) % 86400;
  return Sprintf("%02d:%02d:%02d.%06d", day / 3600, day / 60 % 60, day % 60, (ns / 1000) % 1000000);
}

// Example: flags 0x12 print "S."; a value with none of these bits prints "none".
std::string TCPFlags(uint8_t f) {
  std::string s;
  if (f & 0x02) s += 'S';
  if (f & 0x01) s += 'F';
  if (f & 0x04) s += 'R';
  if (f & 0x08) s += 'P';
  if (f & 0x20) s += 'U';
  if (f & 0x10) s += '.';
  return s.empty() ? "none" : s;
}

// An offset past the end of a truncated packet reads as 0 rather than out of bounds, so a verbose
// line may show 0 for seq, ack or window.
uint32_t Be32At(std::span<const uint8_t> p, size_t off) {
  return off + 4 <= p.size() ? firewall::uspfilter::Be32(p.data() + off) : 0;
}
uint16_t Be16At(std::span<const uint8_t> p, size_t off) {
  return off + 2 <= p.size() ? firewall::uspfilter::Be16(p.data() + off) : 0;
}

}  // namespace

// The whole packet counts as both caplen and len, because Offer filters before it truncates.
struct PacketCapture::Filter {
  bpf_program prog{};
  ~Filter() { pcap_freecode(&prog); }
  bool Match(std::span<const uint8_t> pkt) const {
    pcap_pkthdr h{};
    h.caplen = h.len = static_cast<bpf_u_int32>(pkt.size());
    return pcap_offline_filter(&prog, &h, pkt.data()) != 0;
  }
};

PacketCapture::PacketCapture(CaptureOptions opts) : opts_(std::move(opts)), queue_(kQueue) {}

PacketCapture::~PacketCapture() {
  Stop();
  // The last reference may go on the writer itself, as it ends.
  if (writer_.joinable()) {
    // A thread cannot join itself (join would throw), so on the writer's own thread it is detached
    // and simply finishes returning.
    if (writer_.get_id() == std::this_thread::get_id()) writer_.detach();
    else writer_.join();
  }
}

Result<std::shared_ptr<PacketCapture>> PacketCapture::New(CaptureOptions opts) {
  if (!opts.Output && !opts.TextOutput) return NewError("packet capture needs an output or a text output");
  auto c = std::shared_ptr<PacketCapture>(new PacketCapture(std::move(opts)));
  if (!c->opts_.Filter.empty()) {
    // A dead handle with the raw-IP link type serves only to compile the filter for the same
    // packet layout that Offer passes to Match.
    pcap_t* p = pcap_open_dead(DLT_RAW, static_cast<int>(kSnapLen));
    if (!p) return NewError("packet capture: cannot make a filter compiler");
    auto f = std::make_unique<Filter>();
    const int rc = pcap_compile(p, &f->prog, c->opts_.Filter.c_str(), 1, PCAP_NETMASK_UNKNOWN);
    const std::string why = rc != 0 ? pcap_geterr(p) : "";
    pcap_close(p);
    if (rc != 0) {
      f->prog = bpf_program{};
      return Errorf("invalid capture filter %q: %s", c->opts_.Filter, why);
    }
    c->filter_ = std::move(f);
  }
  return c;
}

void PacketCapture::Begin() {
  std::lock_guard lk(mu_);
  // Idempotent, and a capture stopped before Begin never starts its thread; the lambda's
  // shared_ptr keeps the object alive until Run returns, which is why New hands out shared
  // ownership.
  if (begun_ || stopping_.load()) return;
  begun_ = true;
  writer_ = std::thread([self = shared_from_this()] { self->Run(); });
}

void PacketCapture::Offer(std::span<const uint8_t> packet, bool outbound) {
  // Runs on the device's packet path, and filters before copying, so unmatched packets cost no
  // allocation.
  if (stopping_.load(std::memory_order_relaxed) || packet.empty()) return;
  if (filter_ && !filter_->Match(packet)) return;
  Record r;
  r.ts = Time::Now();
  r.outbound = outbound;
  // At most kSnapLen bytes are stored, but bytes_ counts the full size: a 70000-byte packet stores
  // 65535 bytes and adds 70000.
  r.data.assign(packet.begin(), packet.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(packet.size(), kSnapLen)));
  const size_t size = packet.size();
  // A record the queue refuses is not counted in packets or bytes; Stats takes the drop count from
  // the queue.
  if (queue_.TryPush(std::move(r))) {
    packets_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(size, std::memory_order_relaxed);
  }
}

void PacketCapture::Run() {
  Error headerErr;
  if (opts_.Output) {
    auto h = PcapHeader();
    if (auto err = opts_.Output(h)) headerErr = Errorf("write capture header: %w", err);
  }
  // A failed pcap header ends the capture before any record is taken, since records written after
  // it could not be read.
  if (headerErr) Fail(headerErr);
  while (!headerErr) {
    auto r = queue_.Pop(Background());
    if (!r) break;
    if (auto err = Write(*r)) {
      Fail(err);
      break;
    }
  }
  done_.second();
}

void PacketCapture::Fail(const Error& err) {
  {
    std::lock_guard lk(mu_);
    err_ = err;
  }
  log::Warnf("packet capture stopped: %v", err);
  // The error is stored under mu_ so Err can read it from other threads; then offers stop and the
  // queue closes as in Stop.
  stopping_.store(true);
  queue_.Close();
}

Error PacketCapture::Write(const Record& r) {
  if (opts_.Output) {
    std::vector<uint8_t> rec;
    rec.reserve(16 + r.data.size());
    const int64_t us = r.ts.UnixNanos() / 1000;
    // Record header: seconds, microseconds, captured length, original length; a timestamp of 1.5 s
    // gives 1 and 500000. Both lengths are the stored size, since Record keeps no original length.
    PutLE32(rec, static_cast<uint32_t>(us / 1000000));
    PutLE32(rec, static_cast<uint32_t>(us % 1000000));
    PutLE32(rec, static_cast<uint32_t>(r.data.size()));
    PutLE32(rec, static_cast<uint32_t>(r.data.size()));
    rec.insert(rec.end(), r.data.begin(), r.data.end());
    if (auto err = opts_.Output(rec)) return Errorf("write capture: %w", err);
  }
  if (opts_.TextOutput) {
    if (auto err = opts_.TextOutput(Describe(r.data, r.outbound, r.ts, opts_.Verbose, opts_.ASCII))) {
      return Errorf("write capture text: %w", err);
    }
  }
  return Error();
}

void PacketCapture::Stop() {
  std::call_once(stopOnce_, [this] {
    stopping_.store(true);
    queue_.Close();
  });
  bool begun;
  std::thread::id writer;
  {
    std::lock_guard lk(mu_);
    begun = begun_;
    writer = writer_.get_id();
  }
  // Never begun: nothing to write, nobody to wait for.
  if (!begun) {
    done_.second();
    return;
  }
  // The writer drains the queue and ends; a writer that stops its own
  // capture returns to a loop that then ends by itself. A writer stuck in
  // its output is not waited for beyond the limit: it ends on its own.
  if (std::this_thread::get_id() != writer) {
    if (!done_.first.WaitFor(kStopLimit)) log::Warnf("packet capture: the writer is still busy after %v", kStopLimit);
  }
}

CaptureStats PacketCapture::Stats() const {
  return CaptureStats{packets_.load(), bytes_.load(), queue_.Dropped()};
}

Error PacketCapture::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::string PacketCapture::Describe(std::span<const uint8_t> pkt, bool outbound, Time ts, bool verbose, bool ascii) {
  using namespace firewall::uspfilter;
  std::string line = Clock(ts) + (outbound ? " out " : " in ");
  Decoder d;
  // Decode fills d with the IP and transport fields; an Error result gives only a size line, and a
  // partial decode falls through to the generic protocol line.
  const DecodeResult res = Decode(d, pkt.data(), pkt.size());
  if (res == DecodeResult::Error) return line + Sprintf("malformed packet, %d bytes\n", pkt.size());
  const bool v6 = d.net == NetLayer::IPv6;
  line += v6 ? "IP6 " : "IP ";
  std::string ipInfo;
  if (verbose) {
    // The hop limit is byte 7 of the IPv6 header and the TTL byte 8 of the IPv4 header; a packet
    // too short to hold them shows 0.
    if (v6) ipInfo = Sprintf(" (hlim %d, length %d)", pkt.size() > 7 ? pkt[7] : 0, d.length);
    else ipInfo = Sprintf(" (ttl %d, id %d, length %d)", pkt.size() > 8 ? pkt[8] : 0, d.ipv4Id, d.length);
  }
  size_t payloadOff = 0, payloadLen = 0;
  auto ep = [&](const IPAddr& a, uint16_t port) { return a.String() + "." + std::to_string(port); };
  if (res == DecodeResult::Full && d.trans == TransLayer::TCP) {
    // The payload size comes from the IP length, not from the stored bytes: a 20-byte IPv4 header,
    // a 32-byte TCP header and length 60 give offset 52 and 8 bytes; a smaller length gives 0.
    payloadOff = d.l4Offset + d.tcpHeaderLen;
    payloadLen = d.length > payloadOff ? d.length - payloadOff : 0;
    line += Sprintf("%s > %s: TCP [%s]", ep(d.src, d.srcPort), ep(d.dst, d.dstPort), TCPFlags(d.tcpFlags));
    if (verbose) {
      line += Sprintf(" seq %d ack %d win %d", Be32At(pkt, d.l4Offset + 4), Be32At(pkt, d.l4Offset + 8),
                      Be16At(pkt, d.l4Offset + 14));
    }
    line += Sprintf(" length %d", payloadLen);
  } else if (res == DecodeResult::Full && d.trans == TransLayer::UDP) {
    payloadOff = d.l4Offset + 8;
    payloadLen = d.length > payloadOff ? d.length - payloadOff : 0;
    line += Sprintf("%s > %s: UDP length %d", ep(d.src, d.srcPort), ep(d.dst, d.dstPort), payloadLen);
  } else if (res == DecodeResult::Full && d.IsICMP()) {
    payloadOff = d.l4Offset + 8;
    payloadLen = d.length > payloadOff ? d.length - payloadOff : 0;
    line += Sprintf("%s > %s: %s type %d code %d length %d", d.src.String(), d.dst.String(),
                    d.trans == TransLayer::ICMPv6 ? "ICMP6" : "ICMP", d.icmpType, d.icmpCode, payloadLen);
  } else {
    line += Sprintf("%s > %s: proto %d length %d", d.src.String(), d.dst.String(), d.ipProto,
                    d.length > d.ipHeaderLen ? d.length - d.ipHeaderLen : 0);
  }
  line += ipInfo + "\n";
  // Rows of 64 characters, clamped to the stored bytes, which can be fewer than the IP length
  // claims after truncation; 100 payload bytes give rows of 64 and 36, with non-printable bytes
  // shown as '.'.
  if (ascii && payloadLen > 0 && payloadOff < pkt.size()) {
    const size_t end = std::min(pkt.size(), payloadOff + payloadLen);
    for (size_t i = payloadOff; i < end; i += 64) {
      std::string row = "  ";
      for (size_t j = i; j < std::min(end, i + 64); ++j) {
        const char c = static_cast<char>(pkt[j]);
        row += (pkt[j] >= 0x20 && pkt[j] < 0x7f) ? c : '.';
      }
      line += row + "\n";
    }
  }
  return line;
}

}  // namespace sl::internal
