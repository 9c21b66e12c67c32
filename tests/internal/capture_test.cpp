// The packet capture on its own: the pcap stream as libpcap reads it, the
// filter, the text lines, and what happens when the writers fail or lag.
#include "client/internal/capture.hpp"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/netip.hpp"
#include "pcap_read.hpp"

namespace sl::internal {
namespace {

using namespace std::chrono_literals;

// Builds a minimal IPv4 packet around l4: version 4 with a 20-byte header, big-endian total
// length, id 0x1234 and TTL 64 (TextLines expects them as id 4660 and ttl 64), and addresses at
// offsets 12 and 16. For a TCP segment carrying "GET /" the total length is 20+20+5 = 45.
std::vector<uint8_t> IPv4(const char* src, const char* dst, uint8_t proto, std::vector<uint8_t> l4) {
  std::vector<uint8_t> p(20);
  const size_t len = 20 + l4.size();
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  p[4] = 0x12;  // id 4660
  p[5] = 0x34;
  p[8] = 64;
  p[9] = proto;
  auto s = *IPAddr::Parse(src), d = *IPAddr::Parse(dst);
  std::copy(s.Bytes().begin(), s.Bytes().end(), p.begin() + 12);
  std::copy(d.Bytes().begin(), d.Bytes().end(), p.begin() + 16);
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// The IPv6 counterpart: a 40-byte header, payload length taken from l4 alone, hop limit 255,
// source at offset 8 and destination at 24. A 12-byte ICMP echo gives the total of 52 seen in the
// verbose line.
std::vector<uint8_t> IPv6(const char* src, const char* dst, uint8_t next, std::vector<uint8_t> l4) {
  std::vector<uint8_t> p(40);
  p[0] = 0x60;
  p[4] = static_cast<uint8_t>(l4.size() >> 8);
  p[5] = static_cast<uint8_t>(l4.size());
  p[6] = next;
  p[7] = 255;
  auto s = *IPAddr::Parse(src), d = *IPAddr::Parse(dst);
  std::copy(s.Bytes().begin(), s.Bytes().end(), p.begin() + 8);
  std::copy(d.Bytes().begin(), d.Bytes().end(), p.begin() + 24);
  p.insert(p.end(), l4.begin(), l4.end());
  return p;
}

// A 20-byte TCP header with data offset 5 words and fixed seq 1, ack 7 and window 65535; flags
// 0x02 print as [S] and 0x18 as [P.].
std::vector<uint8_t> TCP(uint16_t sport, uint16_t dport, uint8_t flags, const std::string& payload) {
  std::vector<uint8_t> t(20);
  t[0] = static_cast<uint8_t>(sport >> 8);
  t[1] = static_cast<uint8_t>(sport);
  t[2] = static_cast<uint8_t>(dport >> 8);
  t[3] = static_cast<uint8_t>(dport);
  t[7] = 1;     // seq 1
  t[11] = 7;    // ack 7
  t[12] = 0x50;
  t[13] = flags;
  t[14] = 0xff;  // win 65535
  t[15] = 0xff;
  t.insert(t.end(), payload.begin(), payload.end());
  return t;
}

std::vector<uint8_t> UDP(uint16_t sport, uint16_t dport, const std::string& payload) {
  std::vector<uint8_t> u(8);
  u[0] = static_cast<uint8_t>(sport >> 8);
  u[1] = static_cast<uint8_t>(sport);
  u[2] = static_cast<uint8_t>(dport >> 8);
  u[3] = static_cast<uint8_t>(dport);
  // Only the low byte of the length is set, so payloads must stay under 248 bytes; "query" gives
  // 8+5 = 13.
  u[5] = static_cast<uint8_t>(8 + payload.size());
  u.insert(u.end(), payload.begin(), payload.end());
  return u;
}

// Eight header bytes (type, code, zero checksum, id 1, seq 1) then four payload bytes, which is
// why Describe reports length 4.
std::vector<uint8_t> ICMPEcho(uint8_t type) { return {type, 0, 0, 0, 0, 1, 0, 1, 'p', 'i', 'n', 'g'}; }

Result<std::shared_ptr<PacketCapture>> Start(CaptureOptions o) {
  auto c = PacketCapture::New(std::move(o));
  // Begin runs only when New succeeded. A capture made by New alone writes nothing, as
  // AFailingWriterEndsTheCapture shows.
  if (c) (*c)->Begin();
  return c;
}

// Everything a capture wrote, collected under a lock.
struct Sink {
  std::mutex mu;
  std::vector<uint8_t> pcap;
  std::string text;
  // The callbacks capture this, so the Sink must outlive the capture it feeds. Each appends under
  // mu because writing goes on apart from the thread that offers packets.
  CaptureOptions Options(std::string filter = "") {
    CaptureOptions o;
    o.Output = [this](std::span<const uint8_t> b) {
      std::lock_guard lk(mu);
      pcap.insert(pcap.end(), b.begin(), b.end());
      return Error();
    };
    o.TextOutput = [this](std::string_view s) {
      std::lock_guard lk(mu);
      text += s;
      return Error();
    };
    o.Filter = std::move(filter);
    return o;
  }
};

TEST(PacketCapture, WritesAStreamLibpcapReadsAndFiltersWithItsExpressions) {
  const auto syn = IPv4("100.64.0.1", "100.64.0.2", 6, TCP(40000, 80, 0x02, ""));
  const auto dns = IPv4("100.64.0.1", "100.127.255.254", 17, UDP(5353, 53, "query"));
  const auto ping6 = IPv6("fd00::1", "fd00::2", 58, ICMPEcho(128));
  struct Case {
    std::string filter;
    std::vector<const std::vector<uint8_t>*> want;
  };
  const std::vector<Case> cases = {
      {"", {&syn, &dns, &ping6}},
      {"udp", {&dns}},
      {"tcp port 80 or icmp6", {&syn, &ping6}},
      {"host 100.64.0.2", {&syn}},
      {"ip6", {&ping6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    Sink sink;
    auto cap = Start(sink.Options(c.filter));
    ASSERT_TRUE(cap.ok()) << cap.error().Message();
    (*cap)->Offer(syn, true);
    (*cap)->Offer(dns, true);
    (*cap)->Offer(ping6, false);
    (*cap)->Stop();
    // Done is already set right after Stop, so Stop returns only once the queued writes are
    // finished.
    EXPECT_TRUE((*cap)->Done().Done());
    auto read = sltest::ReadPcap(sink.pcap);
    ASSERT_TRUE(read.err.empty()) << read.err;
    // DLT_RAW: records are bare IP packets, each compared byte for byte with what was offered.
    EXPECT_EQ(read.linkType, DLT_RAW);
    ASSERT_EQ(read.packets.size(), c.want.size());
    uint64_t bytes = 0;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_TRUE(read.packets[i] == *c.want[i]) << "packet " << i;
      bytes += c.want[i]->size();
    }
    auto st = (*cap)->Stats();
    EXPECT_EQ(st.Packets, c.want.size());
    EXPECT_EQ(st.Bytes, bytes);
    EXPECT_EQ(st.Dropped, 0u);
    // One text line per captured packet.
    EXPECT_EQ(static_cast<size_t>(std::count(sink.text.begin(), sink.text.end(), '\n')), c.want.size());
  }

  Sink sink;
  // A filter that does not parse makes New fail, so Start never calls Begin and no header reaches
  // the sink.
  auto bad = Start(sink.Options("tcp port eighty"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("invalid capture filter \"tcp port eighty\": ", 0), 0u)
      << bad.error().Message();
  EXPECT_TRUE(sink.pcap.empty()) << "nothing is written for a refused filter";
  EXPECT_EQ(Start(CaptureOptions{}).error().Message(),
            "packet capture needs an output or a text output");
}

TEST(PacketCapture, TextLines) {
  // 49510 seconds plus 123456789 ns, so the lines print 13:45:10.123456, the fraction cut to
  // microseconds.
  const Time ts = Time::FromUnix(13 * 3600 + 45 * 60 + 10, 123456789);
  struct Case {
    std::vector<uint8_t> pkt;
    bool out, verbose, ascii;
    std::string want;
  };
  // verbose appends the IP header's ttl or hlim, its id and the total length. ascii adds an
  // indented payload line in which the 0x01 byte becomes '.'. A packet shorter than its header is
  // reported only by its size.
  const std::vector<Case> cases = {
      {IPv4("100.64.0.1", "100.64.0.2", 6, TCP(40000, 80, 0x02, "")), true, false, false,
       "13:45:10.123456 out IP 100.64.0.1.40000 > 100.64.0.2.80: TCP [S] length 0\n"},
      {IPv4("100.64.0.2", "100.64.0.1", 6, TCP(80, 40000, 0x18, "GET /")), false, true, true,
       "13:45:10.123456 in IP 100.64.0.2.80 > 100.64.0.1.40000: TCP [P.] seq 1 ack 7 win 65535 length 5 "
       "(ttl 64, id 4660, length 45)\n  GET /\n"},
      {IPv4("100.64.0.1", "100.64.0.9", 17, UDP(5353, 53, "a\x01z")), true, false, true,
       "13:45:10.123456 out IP 100.64.0.1.5353 > 100.64.0.9.53: UDP length 3\n  a.z\n"},
      {IPv4("100.64.0.1", "100.64.0.2", 1, ICMPEcho(8)), true, false, false,
       "13:45:10.123456 out IP 100.64.0.1 > 100.64.0.2: ICMP type 8 code 0 length 4\n"},
      {IPv6("fd00::1", "fd00::2", 58, ICMPEcho(128)), false, true, false,
       "13:45:10.123456 in IP6 fd00::1 > fd00::2: ICMP6 type 128 code 0 length 4 (hlim 255, length 52)\n"},
      {IPv4("100.64.0.1", "100.64.0.2", 47, {1, 2, 3, 4}), true, false, false,
       "13:45:10.123456 out IP 100.64.0.1 > 100.64.0.2: proto 47 length 4\n"},
      {{0x45, 0, 0}, true, false, false, "13:45:10.123456 out malformed packet, 3 bytes\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PacketCapture::Describe(c.pkt, c.out, ts, c.verbose, c.ascii), c.want);
  }
}

TEST(PacketCapture, AFailingWriterEndsTheCapture) {
  int calls = 0;
  CaptureOptions o;
  o.Output = [&](std::span<const uint8_t>) {
    // The header goes through; the first packet's record fails.
    return ++calls == 1 ? Error() : NewError("disk full");
  };
  auto cap = Start(o);
  ASSERT_TRUE(cap.ok());
  const auto pkt = IPv4("100.64.0.1", "100.64.0.2", 17, UDP(1, 2, "x"));
  (*cap)->Offer(pkt, true);
  // The write fails after Offer has returned, so the test waits for Done instead of expecting it
  // at once.
  ASSERT_TRUE((*cap)->Done().WaitFor(5s));
  EXPECT_EQ((*cap)->Err().Message(), "write capture: disk full");
  // Stopped becomes true through the failure alone. Later Offers are ignored, leaving Packets at 1
  // and calls at 2 (the header plus one record).
  EXPECT_TRUE((*cap)->Stopped());
  (*cap)->Offer(pkt, true);
  EXPECT_EQ((*cap)->Stats().Packets, 1u) << "an ended capture takes nothing more";
  EXPECT_EQ(calls, 2);
  (*cap)->Stop();

  // A header that cannot be written ends the capture before any packet.
  CaptureOptions refuse;
  refuse.Output = [](std::span<const uint8_t>) { return NewError("read-only"); };
  auto ro = Start(refuse);
  ASSERT_TRUE(ro.ok());
  ASSERT_TRUE((*ro)->Done().WaitFor(5s));
  // With the header refused, the error names the header and not one packet is counted.
  EXPECT_EQ((*ro)->Err().Message(), "write capture header: read-only");
  (*ro)->Offer(pkt, true);
  EXPECT_EQ((*ro)->Stats().Packets, 0u);

  // One that never began ends at once when stopped, having written nothing.
  int written = 0;
  CaptureOptions idle;
  idle.Output = [&](std::span<const uint8_t>) {
    ++written;
    return Error();
  };
  auto never = PacketCapture::New(idle);
  ASSERT_TRUE(never.ok());
  (*never)->Offer(pkt, true);
  (*never)->Stop();
  // Stop on a capture that never began is done at once, and a Begin after it still writes not even
  // a header.
  EXPECT_TRUE((*never)->Done().Done());
  (*never)->Begin();
  EXPECT_EQ(written, 0);
}

TEST(PacketCapture, ASlowWriterCostsPacketsNotTheirSenders) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  size_t lines = 0;
  CaptureOptions o;
  // Each text line blocks until release, so the queue behind the writer fills and further offers
  // are dropped.
  o.TextOutput = [&](std::string_view) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    ++lines;
    return Error();
  };
  auto cap = Start(o);
  ASSERT_TRUE(cap.ok());
  const auto pkt = IPv4("100.64.0.1", "100.64.0.2", 17, UDP(1, 2, "x"));
  constexpr int kOffered = 10000;
  const auto start = SteadyClock::now();
  for (int i = 0; i < kOffered; ++i) (*cap)->Offer(pkt, true);
  EXPECT_LT(SteadyClock::now() - start, 5s) << "offering never waits for the writer";
  auto st = (*cap)->Stats();
  EXPECT_GT(st.Dropped, 0u);
  // Each offer is either queued and counted in Packets or dropped, so the two add up to 10000.
  EXPECT_EQ(st.Packets + st.Dropped, static_cast<uint64_t>(kOffered));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  (*cap)->Stop();
  std::lock_guard lk(mu);
  // st was read before release, yet every packet it counted has been written by the time Stop
  // returns.
  EXPECT_EQ(lines, st.Packets) << "what was queued is written before Stop returns";
}

TEST(PacketCapture, AWriterMayStopItsOwnCapture) {
  std::shared_ptr<PacketCapture> self;
  std::mutex mu;
  CaptureOptions o;
  // The writer calls Stop on its own capture; the test requires this to end within 5 seconds and
  // with no error.
  o.TextOutput = [&](std::string_view) {
    std::shared_ptr<PacketCapture> c;
    {
      std::lock_guard lk(mu);
      // The pointer is copied under mu and Stop is called after the lock is released. self is set
      // only after Start, so the first line may see it null.
      c = self;
    }
    if (c) c->Stop();
    return Error();
  };
  auto cap = Start(o);
  ASSERT_TRUE(cap.ok());
  {
    std::lock_guard lk(mu);
    self = *cap;
  }
  (*cap)->Offer(IPv4("100.64.0.1", "100.64.0.2", 17, UDP(1, 2, "x")), true);
  EXPECT_TRUE((*cap)->Done().WaitFor(5s));
  EXPECT_FALSE((*cap)->Err());
  std::lock_guard lk(mu);
  self.reset();
}

}  // namespace
}  // namespace sl::internal
