// The packet-level TCP responder: a scripted peer drives it segment by
// segment (IPv4 and IPv6), then the kernel's own TCP and dig talk to the
// in-memory DNS service through a TUN device in a private namespace.
#include "dns/packet_tcp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/format.hpp"
#include "dns/server.hpp"
#include "scripted_server.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"

namespace sl::dns {
namespace {

using namespace std::chrono_literals;
using testing::Query;
namespace F = tcpflag;

// A segment the stack wrote, with its payload copied out.
struct Got {
  IPAddrPort src, dst;
  uint32_t seq = 0, ack = 0;
  uint8_t flags = 0;
  uint16_t window = 0, mss = 0;
  std::string payload;
};

// Captures what the stack writes.
class Wire {
 public:
  Error Write(std::span<const uint8_t> p) {
    std::unique_lock lk(mu_);
    if (hold_) {
      // Parks the stack's thread inside its write.
      holding_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return !hold_; });
      holding_ = false;
    }
    q_.emplace_back(p.begin(), p.end());
    cv_.notify_all();
    return Error();
  }
  void Hold() {
    std::lock_guard lk(mu_);
    hold_ = true;
  }
  bool WaitHolding() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return holding_; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  // The next packet, parsed (its checksums verified); nullopt on timeout.
  std::optional<Got> Next(Duration wait = 5s) {
    std::vector<uint8_t> p;
    {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, wait, [&] { return !q_.empty(); })) return std::nullopt;
      p = std::move(q_.front());
      q_.pop_front();
    }
    auto s = ParseTCPPacket(p);
    EXPECT_TRUE(s.ok()) << "the stack wrote a bad packet: " << s.error().Message();
    if (!s.ok()) return std::nullopt;
    return Got{s->src,    s->dst,    s->seq, s->ack,
               s->flags, s->window, s->mss, std::string(s->payload.begin(), s->payload.end())};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  bool hold_ = false, holding_ = false;
};

// The application side: accepted connections, bytes read, ends seen.
struct App {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<StreamConn>> conns;
  std::string data;
  int closes = 0;
  // Called with every chunk read (on the stack's thread).
  std::function<void(const std::shared_ptr<StreamConn>&, std::string_view)> onRead;

  void Accept(std::shared_ptr<StreamConn> c) {
    {
      std::lock_guard lk(mu);
      conns.push_back(c);
    }
    std::weak_ptr<StreamConn> w = c;
    c->Start(
        [this, w](std::span<const uint8_t> d) {
          std::string s(d.begin(), d.end());
          std::function<void(const std::shared_ptr<StreamConn>&, std::string_view)> f;
          {
            std::lock_guard lk(mu);
            data += s;
            f = onRead;
            cv.notify_all();
          }
          if (f) f(w.lock(), s);
        },
        [this] {
          std::lock_guard lk(mu);
          ++closes;
          cv.notify_all();
        });
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool()>& pred, Duration wait = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, wait, pred);
  }
  std::shared_ptr<StreamConn> Conn(size_t i) {
    std::lock_guard lk(mu);
    return i < conns.size() ? conns[i] : nullptr;
  }
};

PacketTCPOptions TestOptions() {
  PacketTCPOptions o;
  // Long enough that no retransmission interferes unless a case wants one.
  o.initialRTO = 3s;
  o.maxRTO = 3s;
  o.idleTimeout = 60s;
  o.timeWait = 100ms;
  return o;
}

struct Family {
  std::string name;
  IPAddr client, server;
  size_t ipHeader;
};

void PrintTo(const Family& f, std::ostream* os) { *os << f.name; }

Family V4() { return {"IPv4", IPAddr::V4(100, 64, 0, 7), IPAddr::V4(100, 64, 255, 254), 20}; }
Family V6() { return {"IPv6", *IPAddr::Parse("fd00::7"), *IPAddr::Parse("fd00::53"), 40}; }

// A stack listening on server:53 with a wire and an app.
struct Rig {
  Family fam;
  std::shared_ptr<Wire> wire = std::make_shared<Wire>();
  App app;
  std::shared_ptr<PacketTCPStack> stack;
  IPAddrPort server;

  Rig(Family f, PacketTCPOptions o = TestOptions(), int mtu = 1280) : fam(std::move(f)), server(fam.server, 53) {
    auto w = wire;
    stack = NewPacketTCPStack([w](std::span<const uint8_t> p) { return w->Write(p); }, o);
    EXPECT_FALSE(stack->Listen(server, mtu, [this](std::shared_ptr<StreamConn> c) { app.Accept(std::move(c)); }));
  }
  ~Rig() { stack->Close(); }
};

// The scripted remote end of one connection.
struct Peer {
  Rig& rig;
  IPAddrPort self;
  IPAddrPort to;
  uint32_t seq = 1000;  // next sequence number to send
  uint32_t ack = 0;     // next expected from the stack
  uint16_t window = 65535;

  Peer(Rig& r, uint16_t port, uint32_t isn = 1000) : rig(r), self(r.fam.client, port), to(r.server), seq(isn) {}

  std::vector<uint8_t> Packet(uint8_t flags, std::string_view payload = {}, std::optional<uint32_t> at = {},
                              uint16_t mss = 0) const {
    TCPSegmentFields s;
    s.src = self;
    s.dst = to;
    s.seq = at.value_or(seq);
    s.ack = (flags & F::ACK) ? ack : 0;
    s.flags = flags;
    s.window = window;
    s.mss = mss;
    s.payload = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
    return BuildTCPPacket(s);
  }
  // Sends a segment and advances seq as a real sender would.
  void Send(uint8_t flags, std::string_view payload = {}, std::optional<uint32_t> at = {}, uint16_t mss = 0) {
    rig.stack->DeliverPacket(Packet(flags, payload, at, mss));
    if (!at) seq += static_cast<uint32_t>(payload.size()) + ((flags & (F::SYN | F::FIN)) ? 1 : 0);
  }
  // SYN, SYN-ACK, ACK; returns the SYN-ACK.
  std::optional<Got> Connect(uint16_t mss = 1000) {
    Send(F::SYN, {}, {}, mss);
    auto g = rig.wire->Next();
    if (!g || g->flags != (F::SYN | F::ACK)) {
      ADD_FAILURE() << "no SYN-ACK";
      return std::nullopt;
    }
    ack = g->seq + 1;
    Send(F::ACK);
    return g;
  }
};

class PacketTCPTest : public ::testing::TestWithParam<Family> {};

TEST_P(PacketTCPTest, HandshakeAnswersSynWithMSSFromTheMTU) {
  Rig rig(GetParam());
  Peer p(rig, 40000, 0xFFFFFFF0u);  // the peer's sequence numbers wrap
  p.Send(F::SYN, {}, {}, 1400);
  auto synAck = rig.wire->Next();
  ASSERT_TRUE(synAck);
  EXPECT_EQ(synAck->flags, F::SYN | F::ACK);
  EXPECT_EQ(synAck->src, rig.server);
  EXPECT_EQ(synAck->dst, p.self);
  EXPECT_EQ(synAck->ack, 0xFFFFFFF1u);
  EXPECT_EQ(synAck->mss, 1280 - rig.fam.ipHeader - 20);
  EXPECT_EQ(synAck->window, 65535);
  // The SYN again (our SYN-ACK lost on the way): the same SYN-ACK.
  p.Send(F::SYN, {}, 0xFFFFFFF0u, 1400);
  auto again = rig.wire->Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->flags, F::SYN | F::ACK);
  EXPECT_EQ(again->seq, synAck->seq);
  // Not accepted before the handshake completes.
  EXPECT_EQ(rig.app.Conn(0), nullptr);
  p.ack = synAck->seq + 1;
  p.Send(F::ACK);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 1; }));
  EXPECT_EQ(rig.app.Conn(0)->RemoteAddr(), p.self);
}

TEST_P(PacketTCPTest, DataBothWaysWithinThePeersWindowAndMSS) {
  Rig rig(GetParam());
  Peer p(rig, 40001);
  auto sa = p.Connect(1000);
  ASSERT_TRUE(sa);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 1; }));
  p.Send(F::ACK | F::PSH, "hello ");
  auto a1 = rig.wire->Next();
  ASSERT_TRUE(a1);
  EXPECT_EQ(a1->flags, F::ACK);
  EXPECT_EQ(a1->ack, p.seq);
  p.Send(F::ACK | F::PSH | F::FIN, "world");
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.data == "hello world" && rig.app.closes == 1; }));
  auto a2 = rig.wire->Next();
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->ack, p.seq);  // data and FIN

  // 3000 bytes out: segments of at most 1000 bytes, never past the window.
  std::string out(3000, 'x');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>('a' + i % 26);
  p.window = 1500;
  p.Send(F::ACK);  // window update
  auto conn = rig.app.Conn(0);
  // Packets handed over before a write are handled before it.
  ASSERT_FALSE(conn->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size())));
  std::string got;
  uint32_t base = sa->seq + 1;
  auto take = [&](size_t want) {
    while (got.size() < want) {
      auto g = rig.wire->Next();
      if (!g) return false;
      EXPECT_EQ(g->seq, base + got.size());
      EXPECT_LE(g->payload.size(), 1000u);
      got += g->payload;
    }
    return true;
  };
  ASSERT_TRUE(take(1500));
  EXPECT_EQ(got.size(), 1500u);  // the window is full
  p.ack = base + 1000;           // half a window acknowledged
  p.Send(F::ACK);
  ASSERT_TRUE(take(2500));
  EXPECT_EQ(got.size(), 2500u);
  p.ack = base + 2500;
  p.window = 65535;
  p.Send(F::ACK);
  ASSERT_TRUE(take(3000));
  EXPECT_EQ(got, out);
}

TEST_P(PacketTCPTest, TinyAnnouncedMSSIsFloored) {
  Rig rig(GetParam());
  Peer p(rig, 40007);
  auto sa = p.Connect(1);
  ASSERT_TRUE(sa);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 1; }));
  std::string out(2000, 'q');
  ASSERT_FALSE(rig.app.Conn(0)->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size())));
  size_t segments = 0, got = 0;
  while (got < out.size()) {
    auto g = rig.wire->Next();
    ASSERT_TRUE(g);
    if (g->payload.empty()) continue;
    ++segments;
    got += g->payload.size();
  }
  EXPECT_LE(segments, 4u) << "2000 bytes for a peer announcing an MSS of 1";
}

TEST_P(PacketTCPTest, OutOfOrderAndOverlappingSegments) {
  Rig rig(GetParam());
  Peer p(rig, 40002);
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 1; }));
  uint32_t s0 = p.seq;
  p.Send(F::ACK, "world", s0 + 5);  // ahead of what is expected
  auto dup = rig.wire->Next();
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->flags, F::ACK);
  EXPECT_EQ(dup->ack, s0);  // still waiting for the gap
  p.Send(F::ACK, "hello", s0);
  auto a = rig.wire->Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ack, s0 + 5);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.data == "hello"; }));
  // A resend that overlaps what was taken: only the new bytes count.
  p.Send(F::ACK, "loworld", s0 + 3);
  auto b = rig.wire->Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ack, s0 + 10);
  // An old duplicate is answered with an ACK and not delivered again.
  p.Send(F::ACK, "hello", s0);
  auto c = rig.wire->Next();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ack, s0 + 10);
  p.Send(F::ACK, "!", s0 + 10);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.data == "helloworld!"; }));
}

TEST_P(PacketTCPTest, LostSegmentsAreRetransmittedThenGivenUp) {
  auto o = TestOptions();
  o.initialRTO = 30ms;
  o.maxRTO = 100ms;
  o.maxRetries = 3;
  Rig rig(GetParam(), o);

  // A lost SYN-ACK is sent again with the same sequence number.
  Peer lazy(rig, 40010);
  lazy.Send(F::SYN, {}, {}, 1000);
  auto s1 = rig.wire->Next();
  auto s2 = rig.wire->Next();
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(s2->flags, F::SYN | F::ACK);
  EXPECT_EQ(s2->seq, s1->seq);
  lazy.ack = s1->seq + 1;
  lazy.Send(F::ACK);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 1; }));
  // Drain SYN-ACK retransmissions that raced with the ACK.
  auto conn = rig.app.Conn(0);
  std::string msg = "answer";
  ASSERT_FALSE(conn->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  std::optional<Got> first;
  while (auto g = rig.wire->Next()) {
    if (!g->payload.empty()) {
      first = g;
      break;
    }
  }
  ASSERT_TRUE(first);
  auto again = rig.wire->Next();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->seq, first->seq);  // not acknowledged: sent again
  EXPECT_EQ(again->payload, "answer");
  lazy.ack = first->seq + 6;
  lazy.Send(F::ACK);

  // Never acknowledged: maxRetries resends, then a reset and the end.
  std::string more = "more";
  ASSERT_FALSE(conn->Write(std::span(reinterpret_cast<const uint8_t*>(more.data()), more.size())));
  int sends = 0;
  std::optional<Got> last;
  while (auto g = rig.wire->Next()) {
    if (g->flags & F::RST) {
      last = g;
      break;
    }
    if (g->payload == "more") ++sends;
  }
  ASSERT_TRUE(last);
  EXPECT_EQ(sends, 1 + o.maxRetries);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.closes == 1; }));
  EXPECT_TRUE(conn->Write(std::span(reinterpret_cast<const uint8_t*>(more.data()), more.size())));
  // The connection is gone: its segments are now refused.
  lazy.Send(F::ACK);
  auto r = rig.wire->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, F::RST);
}

TEST_P(PacketTCPTest, FinFromThePeerThenTheApplication) {
  Rig rig(GetParam());
  Peer p(rig, 40020);
  auto sa = p.Connect();
  ASSERT_TRUE(sa);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 1; }));
  p.Send(F::ACK | F::FIN, "q");
  auto a = rig.wire->Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ack, p.seq);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.data == "q" && rig.app.closes == 1; }));
  // Half closed: the answer can still go out.
  auto conn = rig.app.Conn(0);
  std::string ans = "a";
  ASSERT_FALSE(conn->Write(std::span(reinterpret_cast<const uint8_t*>(ans.data()), ans.size())));
  conn->Close();
  conn->Close();  // idempotent
  std::string got;
  std::optional<Got> fin;
  while (auto g = rig.wire->Next()) {
    got += g->payload;
    if (g->flags & F::FIN) {
      fin = g;
      break;
    }
  }
  ASSERT_TRUE(fin);
  EXPECT_EQ(got, "a");
  EXPECT_EQ(fin->seq, sa->seq + 2);
  p.ack = fin->seq + 1;
  p.Send(F::ACK);
  // Closed for good: the next segment gets a reset.
  p.Send(F::ACK);
  auto r = rig.wire->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, F::RST);
  EXPECT_EQ(rig.app.closes, 1);  // reported once
}

TEST_P(PacketTCPTest, FinFromTheApplicationThenTimeWait) {
  Rig rig(GetParam());
  Peer p(rig, 40021);
  auto sa = p.Connect();
  ASSERT_TRUE(sa);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 1; }));
  auto conn = rig.app.Conn(0);
  conn->Close();
  auto fin = rig.wire->Next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->flags, F::FIN | F::ACK);
  EXPECT_EQ(fin->seq, sa->seq + 1);
  std::string late = "late";
  EXPECT_TRUE(conn->Write(std::span(reinterpret_cast<const uint8_t*>(late.data()), late.size())));
  // The peer still sends (half close), then ends.
  p.ack = fin->seq + 1;
  p.Send(F::ACK, "tail");
  auto a = rig.wire->Next();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ack, p.seq);
  p.Send(F::ACK | F::FIN);
  auto b = rig.wire->Next();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->flags, F::ACK);
  EXPECT_EQ(b->ack, p.seq);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.data == "tail" && rig.app.closes == 1; }));
  // After the short TIME_WAIT the tuple is forgotten: a stray ACK is reset
  // (inside TIME_WAIT it is taken silently).
  bool reset = false;
  for (int i = 0; i < 100 && !reset; ++i) {
    p.Send(F::ACK);
    auto g = rig.wire->Next(50ms);
    reset = g && (g->flags & F::RST) != 0;
  }
  EXPECT_TRUE(reset);
}

TEST_P(PacketTCPTest, ResetFromThePeer) {
  Rig rig(GetParam());
  Peer p(rig, 40030);
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 1; }));
  // In the window but not where expected: a challenge ACK, no reset.
  p.Send(F::RST, {}, p.seq + 100);
  auto ch = rig.wire->Next();
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->flags, F::ACK);
  EXPECT_EQ(ch->ack, p.seq);
  EXPECT_EQ(rig.app.closes, 0);
  // Outside the window: ignored; the probe after it shows the connection
  // alive.
  p.Send(F::RST, {}, p.seq + 200000);
  p.Send(F::ACK, "x");
  auto alive = rig.wire->Next();
  ASSERT_TRUE(alive);
  EXPECT_EQ(alive->flags, F::ACK);
  EXPECT_EQ(alive->ack, p.seq);
  p.Send(F::RST);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.closes == 1; }));
  p.Send(F::ACK);
  auto r = rig.wire->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, F::RST);
}

TEST_P(PacketTCPTest, SegmentsOfUnknownConnectionsAreReset) {
  Rig rig(GetParam());
  struct Case {
    std::string name;
    uint8_t flags;
    std::string payload;
    uint16_t port;
    // Expected answer: flags, and seq/ack relative to the segment's.
    uint8_t wantFlags;
    bool seqFromAck;
    uint32_t ackDelta;
  };
  std::vector<Case> cases = {
      {"bare ACK", F::ACK, "", 53, F::RST, true, 0},
      {"data with ACK", F::ACK | F::PSH, "abc", 53, F::RST, true, 0},
      {"data without ACK", F::PSH, "abcd", 53, F::RST | F::ACK, false, 4},
      {"FIN without ACK", F::FIN, "", 53, F::RST | F::ACK, false, 1},
      {"SYN to a closed port", F::SYN, "", 54, F::RST | F::ACK, false, 1},
      {"SYN-ACK", F::SYN | F::ACK, "", 53, F::RST, true, 0},
  };
  uint16_t port = 41000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(rig, ++port, 5000);
    p.ack = 777;
    p.to = IPAddrPort(rig.fam.server, c.port);
    // A reset is never answered: the probe behind it gets the next reply.
    p.Send(F::RST | F::ACK);
    p.Send(c.flags, c.payload);
    auto g = rig.wire->Next();
    ASSERT_TRUE(g);
    EXPECT_EQ(g->flags, c.wantFlags);
    EXPECT_EQ(g->src, p.to);
    EXPECT_EQ(g->dst, p.self);
    if (c.seqFromAck) {
      EXPECT_EQ(g->seq, 777u);
    } else {
      EXPECT_EQ(g->seq, 0u);
      EXPECT_EQ(g->ack, 5000u + c.ackDelta);
    }
  }
  EXPECT_TRUE(rig.app.conns.empty());
}

TEST_P(PacketTCPTest, BadChecksumsAreDropped) {
  Rig rig(GetParam());
  Peer bad(rig, 42000);
  auto pkt = bad.Packet(F::SYN, {}, {}, 1000);
  pkt[rig.fam.ipHeader + 16] ^= 0x5A;  // TCP checksum
  rig.stack->DeliverPacket(pkt);
  if (rig.fam.client.Is4()) {
    auto ip = bad.Packet(F::SYN, {}, {}, 1000);
    ip[10] ^= 0x01;  // IPv4 header checksum
    rig.stack->DeliverPacket(ip);
  }
  auto truncated = bad.Packet(F::SYN, {}, {}, 1000);
  truncated.resize(truncated.size() - 6);
  rig.stack->DeliverPacket(truncated);
  // Handled in order: the first reply is to the good SYN.
  Peer good(rig, 42001);
  good.Send(F::SYN, {}, {}, 1000);
  auto g = rig.wire->Next();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->dst, good.self);
  EXPECT_EQ(g->flags, F::SYN | F::ACK);
}

TEST_P(PacketTCPTest, ConnectionLimitAndSynFlood) {
  auto o = TestOptions();
  o.maxConns = 4;
  Rig rig(GetParam(), o);
  // A flood of half-open connections: each new SYN evicts the oldest.
  std::vector<uint32_t> synAckSeq;
  for (uint16_t i = 0; i < 200; ++i) {
    Peer p(rig, static_cast<uint16_t>(43000 + i));
    p.Send(F::SYN, {}, {}, 1000);
    auto g = rig.wire->Next();
    ASSERT_TRUE(g);
    ASSERT_EQ(g->flags, F::SYN | F::ACK);
    synAckSeq.push_back(g->seq);
  }
  // An early one is gone, the last ones complete.
  Peer early(rig, 43000);
  early.seq = 1001;
  early.ack = synAckSeq[0] + 1;
  early.Send(F::ACK);
  auto r = rig.wire->Next();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->flags, F::RST);
  for (uint16_t i = 196; i < 200; ++i) {
    Peer p(rig, static_cast<uint16_t>(43000 + i));
    p.seq = 1001;
    p.ack = synAckSeq[i] + 1;
    p.Send(F::ACK);
  }
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 4; }));
  // Full of established connections: a new SYN is refused.
  Peer late(rig, 44000);
  late.Send(F::SYN, {}, {}, 1000);
  auto refused = rig.wire->Next();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->flags, F::RST | F::ACK);
  EXPECT_EQ(refused->ack, 1001u);
  // One ends; room again.
  Peer first(rig, 43196);
  first.seq = 1001;
  first.ack = synAckSeq[196] + 1;
  first.Send(F::RST);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.closes == 1; }));
  Peer next(rig, 44001);
  ASSERT_TRUE(next.Connect());
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 5; }));
}

TEST_P(PacketTCPTest, PacketQueueIsBounded) {
  auto o = TestOptions();
  o.maxQueuedPackets = 8;
  Rig rig(GetParam(), o);
  rig.wire->Hold();
  Peer first(rig, 44500);
  first.Send(F::SYN, {}, {}, 1000);
  ASSERT_TRUE(rig.wire->WaitHolding());
  // The stack's thread is stuck: only the queue's worth is kept.
  for (uint16_t i = 1; i <= 50; ++i) {
    Peer p(rig, static_cast<uint16_t>(44500 + i));
    p.Send(F::SYN, {}, {}, 1000);
  }
  rig.wire->Release();
  int synAcks = 0;
  for (int i = 0; i < 9; ++i) {
    auto g = rig.wire->Next();
    ASSERT_TRUE(g);
    if (g->flags == (F::SYN | F::ACK)) ++synAcks;
  }
  EXPECT_EQ(synAcks, 9);
  // Handled in order: nothing else comes before the answer to a marker.
  Peer marker(rig, 44999);
  marker.ack = 4242;
  marker.Send(F::ACK);
  auto m = rig.wire->Next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->flags, F::RST);
  EXPECT_EQ(m->dst, marker.self);
}

TEST_P(PacketTCPTest, SendBufferIsBounded) {
  auto o = TestOptions();
  o.maxSendBuffer = 4000;
  o.maxTotalSendBuffer = 6000;
  Rig rig(GetParam(), o);
  Peer a(rig, 45000), b(rig, 45001);
  a.window = 0;  // reads nothing
  b.window = 0;
  ASSERT_TRUE(a.Connect());
  ASSERT_TRUE(b.Connect());
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 2; }));
  std::vector<uint8_t> chunk(3000, 'z');
  auto ca = rig.app.Conn(0), cb = rig.app.Conn(1);
  EXPECT_FALSE(ca->Write(chunk));
  EXPECT_TRUE(ca->Write(chunk));   // over the per-connection bound
  EXPECT_FALSE(cb->Write(chunk));  // 6000 in total
  EXPECT_TRUE(cb->Write(std::vector<uint8_t>(1, 'z')));  // over the total
}

TEST_P(PacketTCPTest, ShutWindowIsProbedAndReopened) {
  auto o = TestOptions();
  o.initialRTO = 30ms;
  o.maxRTO = 60ms;
  o.maxRetries = 20;
  Rig rig(GetParam(), o);
  Peer p(rig, 45100);
  p.window = 0;
  auto sa = p.Connect();
  ASSERT_TRUE(sa);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 1; }));
  std::string msg = "0123456789";
  ASSERT_FALSE(rig.app.Conn(0)->Write(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size())));
  auto probe = rig.wire->Next();
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->payload, "0");  // one byte into the shut window
  EXPECT_EQ(probe->seq, sa->seq + 1);
  p.window = 100;
  p.ack = sa->seq + 2;
  p.Send(F::ACK);
  std::string got = "0";
  while (got.size() < msg.size()) {
    auto g = rig.wire->Next();
    ASSERT_TRUE(g);
    if (g->seq == sa->seq + 1 + got.size()) got += g->payload;
  }
  EXPECT_EQ(got, msg);
}

TEST_P(PacketTCPTest, IdleConnectionsAreClosed) {
  auto o = TestOptions();
  o.idleTimeout = 200ms;
  o.initialRTO = 50ms;
  o.maxRTO = 50ms;
  o.maxRetries = 2;
  Rig rig(GetParam(), o);
  Peer p(rig, 45200);
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 1; }));
  auto fin = rig.wire->Next();
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->flags, F::FIN | F::ACK);
  // Never answered: retransmitted, then reset, and the application told.
  std::optional<Got> rst;
  while (auto g = rig.wire->Next()) {
    if (g->flags & F::RST) {
      rst = g;
      break;
    }
    EXPECT_EQ(g->flags, F::FIN | F::ACK);
  }
  ASSERT_TRUE(rst);
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.closes == 1; }));
}

TEST_P(PacketTCPTest, CloseResetsConnectionsAndIsSafeFromCallbacks) {
  Rig rig(GetParam());
  Peer p(rig, 45300), q(rig, 45301);
  ASSERT_TRUE(p.Connect());
  ASSERT_TRUE(q.Connect());
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.conns.size() == 2; }));
  // The application closes the whole stack from inside its read callback.
  std::atomic<int> reads{0};
  rig.app.onRead = [&](const std::shared_ptr<StreamConn>&, std::string_view) {
    ++reads;
    rig.stack->Close();
    rig.stack->Close();
  };
  p.Send(F::ACK, "bye");
  ASSERT_TRUE(rig.app.WaitFor([&] { return rig.app.closes == 2; }));
  EXPECT_EQ(reads.load(), 1);
  int resets = 0;
  while (auto g = rig.wire->Next(1s)) {
    if (g->flags & F::RST) ++resets;
  }
  EXPECT_EQ(resets, 2);
  // Nothing more is taken once closed.
  p.Send(F::ACK, "more");
  EXPECT_FALSE(rig.wire->Next(200ms));
  EXPECT_TRUE(rig.app.Conn(0)->Write(std::vector<uint8_t>(1, 'x')));
}

INSTANTIATE_TEST_SUITE_P(Families, PacketTCPTest, ::testing::Values(V4(), V6()),
                         [](const ::testing::TestParamInfo<Family>& i) { return i.param.name; });

// ---- the DNS service over the stack

CustomZone Zone(int bigTXT = 0) {
  CustomZone z;
  z.Domain = "mesh.example";
  z.Records.push_back(SimpleRecord{"peer1.mesh.example.", type::A, "IN", 300, "100.64.0.1"});
  z.Records.push_back(SimpleRecord{"peer2.mesh.example.", type::A, "IN", 300, "100.64.0.2"});
  for (int i = 0; i < bigTXT; ++i) {
    std::string s(200, static_cast<char>('a' + i % 26));
    s += std::to_string(i);
    z.Records.push_back(SimpleRecord{"big.mesh.example.", type::TXT, "IN", 300, "\"" + s + "\""});
  }
  return z;
}

class Hooks final : public PacketHooks {
 public:
  void SetUDPPacketHook(const IPAddr&, uint16_t, PacketHookFn hook) override {
    std::lock_guard lk(mu);
    udp = std::move(hook);
  }
  void SetTCPPacketHook(const IPAddr&, uint16_t, PacketHookFn hook) override {
    std::lock_guard lk(mu);
    tcp = std::move(hook);
  }
  PacketHookFn TCP() {
    std::lock_guard lk(mu);
    return tcp;
  }
  PacketHookFn UDP() {
    std::lock_guard lk(mu);
    return udp;
  }
  std::mutex mu;
  PacketHookFn udp, tcp;
};

// An interface whose host side is a function (the wire or a TUN device).
class Iface final : public WGIface {
 public:
  Iface(std::function<Error(std::span<const uint8_t>)> inject, PacketTCPOptions o = TestOptions())
      : inject_(std::move(inject)), o_(o) {}
  std::string Name() const override { return "ov0"; }
  IPAddr Address() const override { return IPAddr::V4(100, 64, 0, 7); }
  Prefix Network() const override { return Prefix(IPAddr::V4(100, 64, 0, 0), 16); }
  bool IsUserspaceBind() const override { return true; }
  std::shared_ptr<PacketHooks> GetFilter() const override { return hooks; }
  Error InjectToHost(std::span<const uint8_t> p) override { return inject_(p); }
  std::shared_ptr<PacketTCPStack> NewTCPStack() override { return NewPacketTCPStack(inject_, o_); }
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();

 private:
  std::function<Error(std::span<const uint8_t>)> inject_;
  PacketTCPOptions o_;
};

std::shared_ptr<DefaultServer> StartServer(std::shared_ptr<Iface> iface, int bigTXT = 0) {
  ServerOptions o;
  o.iface = iface;
  auto s = DefaultServer::NewDefaultServer(Context(), o);
  EXPECT_TRUE(s.ok());
  if (!s.ok()) return nullptr;
  Config c;
  c.ServiceEnable = true;
  c.CustomZones.push_back(Zone(bigTXT));
  EXPECT_TRUE((*s)->UpdateDNSServer(1, c).IsNil());
  return *s;
}

std::string Framed(const Message& q) {
  auto w = q.Pack();
  std::string s;
  s.push_back(static_cast<char>(w->size() >> 8));
  s.push_back(static_cast<char>(w->size()));
  s.append(w->begin(), w->end());
  return s;
}

TEST(PacketTCPService, SplitLengthPrefixPipelinedQueriesAndHalfClose) {
  auto wire = std::make_shared<Wire>();
  auto iface = std::make_shared<Iface>([wire](std::span<const uint8_t> p) { return wire->Write(p); });
  auto srv = StartServer(iface);
  ASSERT_TRUE(srv);
  auto hook = iface->hooks->TCP();
  ASSERT_TRUE(hook);
  // The scripted peer talks through the filter hook, as the host would.
  Rig shim(V4());  // only for Peer's packet building
  struct HookPeer {
    PacketHookFn hook;
    Peer p;
    void Send(uint8_t flags, std::string_view payload = {}) {
      auto pkt = p.Packet(flags, payload);
      EXPECT_TRUE(hook(pkt));
      p.seq += static_cast<uint32_t>(payload.size()) + ((flags & (F::SYN | F::FIN)) ? 1 : 0);
    }
  } hp{hook, Peer(shim, 46000)};
  hp.p.to = IPAddrPort(IPAddr::V4(100, 64, 255, 254), 53);
  hp.Send(F::SYN);
  auto sa = wire->Next();
  ASSERT_TRUE(sa);
  ASSERT_EQ(sa->flags, F::SYN | F::ACK);
  hp.p.ack = sa->seq + 1;
  hp.Send(F::ACK);
  std::string two = Framed(Query("peer1.mesh.example.", type::A, 0x0101)) +
                    Framed(Query("peer2.mesh.example.", type::A, 0x0202));
  // The length prefix split across segments, then the rest with the
  // second query, then the peer's FIN before any answer is read.
  hp.Send(F::ACK, two.substr(0, 1));
  hp.Send(F::ACK, two.substr(1, 4));
  hp.Send(F::ACK | F::FIN, two.substr(5));
  std::string stream;
  bool fin = false;
  while (!fin) {
    auto g = wire->Next();
    ASSERT_TRUE(g) << "no FIN after the answers";
    if (!g->payload.empty() && g->seq == hp.p.ack) {
      stream += g->payload;
      hp.p.ack += static_cast<uint32_t>(g->payload.size());
      hp.Send(F::ACK);
    }
    if (g->flags & F::FIN) fin = true;
  }
  TCPFramer framer;
  auto msgs = framer.Feed(std::span(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()));
  ASSERT_EQ(msgs.size(), 2u);
  std::map<uint16_t, std::string> byID;
  for (auto& m : msgs) {
    auto r = Message::Unpack(m);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->answer.size(), 1u);
    byID[r->hdr.id] = r->answer[0].DataString();
  }
  EXPECT_EQ(byID[0x0101], "100.64.0.1");
  EXPECT_EQ(byID[0x0202], "100.64.0.2");
  srv->Stop();
  EXPECT_FALSE(iface->hooks->TCP());
}

// ---- against the kernel's TCP, through a TUN device in a private namespace

// Opens a TUN device; -1 on failure.
int OpenTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads what the host sends into the TUN device and hands DNS packets to
// the filter hooks, as the userspace device's read path does.
class TunPump {
 public:
  TunPump(int fd, std::shared_ptr<Hooks> hooks) : fd_(fd), hooks_(std::move(hooks)) {
    t_ = std::thread([this] { Run(); });
  }
  ~TunPump() {
    stop_ = true;
    t_.join();
  }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n <= 0) continue;
      std::span<const uint8_t> pkt(buf.data(), static_cast<size_t>(n));
      if ((pkt[0] >> 4) != 4 || pkt.size() < 24) continue;
      size_t ihl = size_t{pkt[0] & 0x0Fu} * 4;
      if (pkt.size() < ihl + 4 || ((pkt[ihl + 2] << 8) | pkt[ihl + 3]) != 53) continue;
      PacketHookFn h = pkt[9] == 6 ? hooks_->TCP() : pkt[9] == 17 ? hooks_->UDP() : nullptr;
      if (h) h(pkt);
    }
  }
  int fd_;
  std::shared_ptr<Hooks> hooks_;
  std::atomic<bool> stop_{false};
  std::thread t_;
};

// Connects with the kernel's TCP, asks once, reads the framed answer.
Result<Message> AskOverKernelTCP(const std::string& ip, const Message& q) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return Errorf("socket failed");
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  auto fail = [s](const std::string& what) {
    ::close(s);
    return Errorf("%s: %s", what, std::strerror(errno));
  };
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return fail("connect");
  std::string req = Framed(q);
  if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return fail("send");
  std::vector<uint8_t> all;
  uint8_t buf[8192];
  for (;;) {
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n < 0) return fail("recv");
    if (n == 0) break;
    all.insert(all.end(), buf, buf + n);
    if (all.size() >= 2 && all.size() >= 2 + ((size_t{all[0]} << 8) | all[1])) break;
  }
  ::close(s);
  if (all.size() < 2) return Errorf("short answer of %d bytes", all.size());
  size_t len = (size_t{all[0]} << 8) | all[1];
  if (all.size() != len + 2) return Errorf("answer framed as %d bytes, got %d", len, all.size() - 2);
  return Message::Unpack(std::span(all).subspan(2));
}

TEST(PacketTCPKernel, DigAndKernelTCPAreAnsweredThroughATunDevice) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  auto res = sltest::RunIsolated(
      []() -> std::string {
        int fd = OpenTun("dnstun0");
        if (fd < 0) return "cannot open a TUN device";
        int st = 0;
        sltest::Shell(
            "ip link set dnstun0 mtu 1280 && ip addr add 100.64.0.7/16 dev dnstun0 && ip link set dnstun0 up", &st);
        if (st != 0) return "cannot configure dnstun0";
        auto iface = std::make_shared<Iface>(
            [fd](std::span<const uint8_t> p) -> Error {
              if (::write(fd, p.data(), p.size()) != static_cast<ssize_t>(p.size())) return Errorf("tun write");
              return Error();
            },
            PacketTCPOptions{});
        std::string out;
        {
          auto srv = StartServer(iface, 400);
          if (!srv) return "server did not start";
          TunPump pump(fd, iface->hooks);
          // dig over TCP, and over UDP for comparison.
          for (const char* mode : {"+tcp", "+notcp"}) {
            auto r = sltest::RunProcess("/usr/bin/dig", {"@100.64.255.254", "peer2.mesh.example", "A", mode,
                                                          "+tries=1", "+time=5", "+short"});
            if (r.out != "100.64.0.2\n") out += std::string("dig ") + mode + ": " + r.out + r.err + "\n";
          }
          // Several kernel connections in a row, then an answer too large for
          // one TCP message: truncated by whole records with TC set.
          for (int i = 0; i < 5; ++i) {
            auto m = AskOverKernelTCP("100.64.255.254", Query("peer1.mesh.example.", type::A, 0x0100 + i));
            if (!m.ok()) {
              out += "kernel query: " + m.error().Message() + "\n";
            } else if (m->hdr.id != 0x0100 + i || m->answer.size() != 1 ||
                       m->answer[0].DataString() != "100.64.0.1") {
              out += "kernel query: wrong answer " + m->String() + "\n";
            }
          }
          auto big = AskOverKernelTCP("100.64.255.254", Query("big.mesh.example.", type::TXT, 0x7777));
          if (!big.ok()) {
            out += "big query: " + big.error().Message() + "\n";
          } else {
            auto len = big->Pack()->size();
            if (!big->hdr.truncated) out += "big answer not marked truncated\n";
            if (big->answer.empty() || big->answer.size() >= 400) {
              out += "big answer kept " + std::to_string(big->answer.size()) + " records\n";
            }
            if (len > 65535 || len < 60000) out += "big answer of " + std::to_string(len) + " bytes\n";
          }
          auto r = sltest::RunProcess("/usr/bin/dig", {"@100.64.255.254", "big.mesh.example", "TXT", "+tcp",
                                                        "+tries=1", "+time=5", "+ignore"});
          auto flags = r.out.find(";; flags:");
          if (flags == std::string::npos || r.out.substr(flags, r.out.find(';', flags + 3) - flags).find(" tc") ==
                                                std::string::npos) {
            out += "dig big: " + r.out.substr(0, 400) + "\n";
          }
          srv->Stop();
        }
        ::close(fd);
        return out;
      },
      120);
  EXPECT_EQ(res, "");
}

}  // namespace
}  // namespace sl::dns
