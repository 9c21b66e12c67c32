// Packet-level TCP for the in-memory DNS service. The stack's state lives
// behind one mutex; everything that calls out (packet writes, accept, data
// and close callbacks) is collected while it is held and run after it is
// released, on the stack's own thread.
#include "dns/packet_tcp.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "dns/packet_bytes.hpp"

namespace sl::dns {

namespace {

using packet::Fold;
using packet::Get16;
using packet::Get32;
using packet::Put16;
using packet::Put32;
using packet::SumWords;

// The IP protocol number for TCP; it goes in the IPv4 protocol field, the IPv6 next-header field
// and the pseudo-header sum.
constexpr uint8_t kProtoTCP = 6;
// The smallest MSS we segment for, whatever a client announces: a tiny one
// would have every answer cut into thousands of segments. Every IPv4 path
// carries this much (and every IPv6 path more).
constexpr size_t kMinMSS = 536;

// Sum of the pseudo-header for a transport length.
uint32_t PseudoSum(const IPAddr& src, const IPAddr& dst, size_t len) {
  // Adds both addresses (4 bytes each for IPv4, 16 for IPv6), the protocol and the TCP length. The
  // length goes in as two 16-bit halves so that a length above 65535 still adds correctly. The sum
  // stays unfolded so that callers can keep summing the segment itself onto it.
  uint32_t s = SumWords(src.Bytes());
  s = SumWords(dst.Bytes(), s);
  return s + kProtoTCP + static_cast<uint32_t>(len & 0xFFFF) + static_cast<uint32_t>(len >> 16);
}

// Sequence-space comparisons (modulo 2^32).
bool SeqLT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
// The wrapped difference, read as signed, puts a before b when b lies less than 2^31 ahead. For
// example, a=0xFFFFFFF0 and b=0x10 give a-b=0xFFFFFFE0, which is -32, so a comes first across the
// wrap.
bool SeqLE(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
bool SeqGT(uint32_t a, uint32_t b) { return SeqLT(b, a); }

}  // namespace

// Checks an IPv4 or IPv6 packet that carries TCP and returns its fields; every failure comes back
// as an error. The payload is a subspan of p, so p must outlive the returned segment. Of the TCP
// options, only MSS is read.
Result<TCPSegment> ParseTCPPacket(std::span<const uint8_t> p) {
  if (p.empty()) return Errorf("empty packet");
  TCPSegment s;
  size_t ihl = 0, total = 0;
  IPAddr src, dst;
  int version = p[0] >> 4;
  if (version == 4) {
    if (p.size() < 20) return Errorf("short IPv4 packet");
    // IHL counts 32-bit words, so 5 means 20 bytes. Bytes past the total length are ignored.
    ihl = size_t{p[0] & 0x0Fu} * 4;
    total = Get16(p, 2);
    if (ihl < 20 || total < ihl || total > p.size()) return Errorf("bad IPv4 header");
    // Summing a header together with its own checksum field folds to zero exactly when the
    // checksum is right.
    if (Fold(SumWords(p.subspan(0, ihl))) != 0) return Errorf("bad IPv4 header checksum");
    if (p[9] != kProtoTCP) return Errorf("not TCP");
    // The mask keeps the more-fragments flag and the fragment offset but not don't-fragment. Any
    // set bit marks a fragment, and fragments are refused because nothing reassembles them.
    if ((Get16(p, 6) & 0x3FFF) != 0) return Errorf("fragmented packet");
    src = IPAddr::FromBytes(p.subspan(12, 4));
    dst = IPAddr::FromBytes(p.subspan(16, 4));
  } else if (version == 6) {
    if (p.size() < 40) return Errorf("short IPv6 packet");
    ihl = 40;
    // The IPv6 payload length leaves out the fixed 40-byte header, so the header is added back to
    // find where the packet ends.
    total = 40 + size_t{Get16(p, 4)};
    if (total > p.size()) return Errorf("bad IPv6 header");
    // Extension headers are not expected towards a DNS service.
    if (p[6] != kProtoTCP) return Errorf("not TCP");
    src = IPAddr::FromBytes(p.subspan(8, 16));
    dst = IPAddr::FromBytes(p.subspan(24, 16));
  } else {
    return Errorf("unknown IP version %d", version);
  }
  // t covers the TCP header and payload, up to the IP length only.
  auto t = p.subspan(ihl, total - ihl);
  if (t.size() < 20) return Errorf("short TCP header");
  // The data offset is the header length in 32-bit words, kept in the high nibble; 5 gives 20
  // bytes, 6 gives 24.
  size_t doff = static_cast<size_t>(t[12] >> 4) * 4;
  if (doff < 20 || doff > t.size()) return Errorf("bad TCP data offset");
  // The checksum covers the pseudo-header and the whole segment; a correct one folds to zero.
  if (Fold(SumWords(t, PseudoSum(src, dst, t.size()))) != 0) return Errorf("bad TCP checksum");
  s.src = IPAddrPort(src, Get16(t, 0));
  s.dst = IPAddrPort(dst, Get16(t, 2));
  s.seq = Get32(t, 4);
  s.ack = Get32(t, 8);
  // Keeps the six classic flag bits: FIN, SYN, RST, PSH, ACK and URG.
  s.flags = t[13] & 0x3F;
  s.window = Get16(t, 14);
  // Kind 0 ends the options and kind 1 is a single pad byte; every other kind carries a length
  // byte. A length under 2, or one that runs past doff, stops the walk. An MSS is recorded only
  // with its exact length of 4.
  for (size_t i = 20; i < doff;) {
    uint8_t kind = t[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff || t[i + 1] < 2 || i + t[i + 1] > doff) break;
    if (kind == 2 && t[i + 1] == 4) s.mss = Get16(t, i + 2);
    i += t[i + 1];
  }
  s.payload = t.subspan(doff);
  return s;
}

std::vector<uint8_t> BuildTCPPacket(const TCPSegmentFields& s) {
  const IPAddr& src = s.src.Addr();
  const IPAddr& dst = s.dst.Addr();
  size_t ihl = src.Is4() ? 20 : 40;
  size_t thl = 20 + (s.mss ? 4 : 0);
  size_t tlen = thl + s.payload.size();
  // The buffer starts zeroed, so fields never set stay zero: IPv4 identification, IPv6 traffic
  // class and flow label, the urgent pointer, and both checksums until they are computed.
  std::vector<uint8_t> p(ihl + tlen);
  if (src.Is4()) {
    // 0x45 is version 4 with a 5-word header.
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(ihl + tlen));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = kProtoTCP;
    std::copy(src.Bytes().begin(), src.Bytes().end(), p.begin() + 12);
    std::copy(dst.Bytes().begin(), dst.Bytes().end(), p.begin() + 16);
    // The header checksum is computed while its own field is still zero.
    Put16(p, 10, Fold(SumWords(std::span(p.data(), 20))));
  } else {
    p[0] = 0x60;
    // The IPv6 length counts only what follows the 40-byte header.
    Put16(p, 4, static_cast<uint16_t>(tlen));
    p[6] = kProtoTCP;
    p[7] = 64;
    std::copy(src.Bytes().begin(), src.Bytes().end(), p.begin() + 8);
    std::copy(dst.Bytes().begin(), dst.Bytes().end(), p.begin() + 24);
  }
  Put16(p, ihl, s.src.Port());
  Put16(p, ihl + 2, s.dst.Port());
  Put32(p, ihl + 4, s.seq);
  Put32(p, ihl + 8, s.ack);
  p[ihl + 12] = static_cast<uint8_t>((thl / 4) << 4);
  p[ihl + 13] = s.flags;
  Put16(p, ihl + 14, s.window);
  if (s.mss) {
    p[ihl + 20] = 2;
    p[ihl + 21] = 4;
    Put16(p, ihl + 22, s.mss);
  }
  std::copy(s.payload.begin(), s.payload.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl + thl));
  // The checksum is taken last, once every field and the payload are in place and its field is
  // still zero.
  Put16(p, ihl + 16, Fold(SumWords(std::span(p.data() + ihl, tlen), PseudoSum(src, dst, tlen))));
  return p;
}

namespace {

enum class St { SynRcvd, Established, CloseWait, FinWait1, FinWait2, Closing, LastAck, TimeWait };

// conns_ is keyed by this; for an incoming segment, its destination is local and its source is
// remote.
struct Key {
  IPAddrPort local, remote;
  auto operator<=>(const Key&) const = default;
};

class Core;

// One connection; all fields are guarded by the core's mutex.
class Tcb final : public StreamConn, public std::enable_shared_from_this<Tcb> {
 public:
  Tcb(std::shared_ptr<Core> core, Key key) : core_(std::move(core)), key_(key) {}
  void Start(std::function<void(std::span<const uint8_t>)> onData, std::function<void()> onClose) override;
  Error Write(std::span<const uint8_t> data) override;
  void Close() override;
  IPAddrPort RemoteAddr() const override { return key_.remote; }

  // sendBuf begins at sndUna, so its first sndNxt - sndUna bytes are already sent. The min handles
  // the FIN, which takes a sequence number but no buffer byte. For example, 10 buffered bytes plus
  // a sent FIN give sndNxt - sndUna = 11, and Unsent returns 0.
  size_t Unsent() const { return sendBuf.size() - std::min<size_t>(sendBuf.size(), sndNxt - sndUna); }

  // The core outlives every connection handed out; the cycle through the
  // table ends when the connection is removed or the stack shuts down.
  std::shared_ptr<Core> core_;
  const Key key_;

  St state = St::SynRcvd;
  uint32_t iss = 0, irs = 0;
  // sndMax is the highest sequence ever sent; it stays put when a timeout rewinds sndNxt. sndWl1
  // and sndWl2 are the seq and ack of the segment that last set sndWnd.
  uint32_t sndUna = 0, sndNxt = 0, sndMax = 0, sndWnd = 0, sndWl1 = 0, sndWl2 = 0;
  uint32_t rcvNxt = 0;
  // A placeholder; Open sets the real value from both sides' limits.
  uint16_t mss = 536;
  // Data from sndUna on: sent but unacknowledged, then unsent.
  std::vector<uint8_t> sendBuf;
  // finQueued means a close was asked for. finSent means the FIN went out; a timeout rewind clears
  // it again. finSeq, once finSeqSet is true, is the FIN's sequence number. finAcked means the
  // peer has acknowledged the FIN.
  bool finQueued = false, finSent = false, finSeqSet = false, finAcked = false;
  uint32_t finSeq = 0;
  // A bare ACK is owed; Output drops the need when a data or FIN segment carries the ACK anyway.
  bool ackNow = false;
  std::vector<uint8_t> rxBuf;  // received, not yet handed to onData
  // The window last advertised; Notify compares it with recvWindow to decide whether to send a
  // window update.
  uint32_t lastAdvWnd = 0;

  // eof means the peer's FIN arrived. dead means the connection has left the table. closeNotified
  // makes sure onClose runs at most once.
  bool started = false, eof = false, dead = false, closeNotified = false;
  std::function<void(std::span<const uint8_t>)> onData;
  std::function<void()> onClose;

  // One timer serves three uses: SYN-ACK retransmission, data or FIN retransmission, and the
  // window probe. It is unset when none of them is due.
  std::optional<SteadyTime> rtoAt;
  Duration rto{};
  int retries = 0;
  uint64_t serial = 0;  // creation order
  SteadyTime lastActive, timeWaitUntil;
};

// Gathered under the lock and acted on after unlocking: packets to write, new connections for the
// accept callback, and connections whose data or end is to be reported.
struct Batch {
  std::vector<std::vector<uint8_t>> out;
  std::vector<std::shared_ptr<Tcb>> accepts;
  std::vector<std::shared_ptr<Tcb>> notify;
};

// Holds the connection table, the inbound queue and the stack thread. The public entry points only
// change state under mu_ and wake the thread; all protocol work happens in Run.
class Core final : public std::enable_shared_from_this<Core> {
 public:
  Core(PacketWriteFn write, PacketTCPOptions o) : write_(std::move(write)), o_(o) {}

  // The thread keeps the Core alive through its own shared_ptr until Run returns. An mtu of zero
  // or less becomes 1280.
  Error Listen(const IPAddrPort& addr, int mtu, std::function<void(std::shared_ptr<StreamConn>)> onAccept) {
    std::lock_guard lk(mu_);
    if (closed_) return Errorf("tcp stack closed");
    if (listening_) return Errorf("tcp stack already listening on %s", addr_.String());
    if (!onAccept) return Errorf("tcp stack needs an accept callback");
    addr_ = addr;
    mtu_ = mtu > 0 ? mtu : 1280;
    onAccept_ = std::move(onAccept);
    listening_ = true;
    thread_ = std::thread([self = shared_from_this()] { self->Run(); });
    return Error();
  }

  void Deliver(std::span<const uint8_t> packet) {
    std::lock_guard lk(mu_);
    if (closed_ || !listening_) return;
    // Packets arriving before Listen or after Close are ignored. When either the count limit or
    // the byte limit would be passed, the packet is only counted in dropped_. Otherwise it is
    // copied, since the caller's span is not kept.
    if (inbox_.size() >= o_.maxQueuedPackets || inboxBytes_ + packet.size() > o_.maxQueuedBytes) {
      ++dropped_;
      return;
    }
    inboxBytes_ += packet.size();
    inbox_.emplace_back(packet.begin(), packet.end());
    cv_.notify_one();
  }

  // The thread itself runs Shutdown. A second Close finds thread_ already moved out and returns at
  // once.
  void Close() {
    std::thread t;
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      cv_.notify_one();
      t = std::move(thread_);
    }
    if (!t.joinable()) return;
    // From one of our own callbacks the thread ends once it returns.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }

  // ---- called by connections (under no lock)

  Error Write(Tcb& c, std::span<const uint8_t> data) {
    std::lock_guard lk(mu_);
    // Writes fail after the FIN is queued, after removal, and after shutdown. Data is only queued
    // here; the thread sends it.
    if (c.dead || c.finQueued || finished_) return Errorf("write to closed connection %s", c.key_.remote.String());
    if (data.empty()) return Error();
    // Both the per-connection limit and the stack-wide limit apply. On failure nothing is
    // appended.
    if (c.sendBuf.size() + data.size() > o_.maxSendBuffer || totalSend_ + data.size() > o_.maxTotalSendBuffer) {
      return Errorf("tcp send buffer full for %s", c.key_.remote.String());
    }
    c.sendBuf.insert(c.sendBuf.end(), data.begin(), data.end());
    totalSend_ += data.size();
    MarkDirty(c);
    return Error();
  }

  // Calling this again does nothing. Output sends the FIN only after every queued byte is out.
  void CloseConn(Tcb& c) {
    std::lock_guard lk(mu_);
    if (c.dead || c.finQueued) return;
    c.finQueued = true;
    MarkDirty(c);
  }

  // Only the first call counts. Queuing the connection on pendingNotify_ delivers any data, and
  // any end, that came in before Start.
  void StartConn(Tcb& c, std::function<void(std::span<const uint8_t>)> onData, std::function<void()> onClose) {
    bool inline_ = false;
    {
      std::lock_guard lk(mu_);
      if (c.started) return;
      c.started = true;
      c.onData = std::move(onData);
      c.onClose = std::move(onClose);
      if (finished_) {
        inline_ = true;
      } else {
        pendingNotify_.push_back(c.shared_from_this());
        cv_.notify_one();
      }
    }
    // The stack is gone: report the end here, outside the lock.
    if (inline_) Notify(c);
  }

 private:
  // Needs mu_ held. Keys may repeat; Run looks each one up and skips any that are gone.
  void MarkDirty(Tcb& c) {
    dirty_.push_back(c.key_);
    cv_.notify_one();
  }

  // ---- the thread

  void Run() {
    // mu_ is held except while a batch is flushed. Each round waits for work or for the earliest
    // deadline, then handles packets, then timers, then dirty connections. The dirty step includes
    // connections marked by the first two steps.
    std::unique_lock lk(mu_);
    for (;;) {
      auto ready = [&] { return closed_ || !inbox_.empty() || !dirty_.empty() || !pendingNotify_.empty(); };
      // With a deadline, the wait also returns on timeout with nothing queued, so that Timers can
      // run.
      if (auto next = NextDeadline()) {
        cv_.wait_until(lk, *next, ready);
      } else {
        cv_.wait(lk, ready);
      }
      if (closed_) {
        Shutdown(lk);
        return;
      }
      Batch b;
      auto now = SteadyClock::now();
      // A moved-from vector is only valid but unspecified; clear() makes sure it is empty.
      auto in = std::move(inbox_);
      inbox_.clear();
      inboxBytes_ = 0;
      for (auto& p : in) Input(p, now, b);
      Timers(now, b);
      auto dirty = std::move(dirty_);
      dirty_.clear();
      for (const auto& k : dirty) {
        auto it = conns_.find(k);
        if (it != conns_.end()) Output(*it->second, now, b, false);
      }
      for (auto& c : pendingNotify_) b.notify.push_back(std::move(c));
      pendingNotify_.clear();
      // Copied because Shutdown may reset onAccept_ while Flush runs unlocked.
      auto onAccept = onAccept_;
      lk.unlock();
      Flush(b, onAccept);
      lk.lock();
    }
  }

  // Packets go first, then accepts, then notifications, so the application receives a connection
  // before that connection's first data. Write failures are only traced.
  void Flush(Batch& b, const std::function<void(std::shared_ptr<StreamConn>)>& onAccept) {
    for (auto& p : b.out) {
      if (auto err = write_(p)) log::Tracef("tcp stack: write packet: %v", err);
    }
    for (auto& c : b.accepts) {
      if (onAccept) onAccept(c);
    }
    for (auto& c : b.notify) Notify(*c);
  }

  // Hands received bytes to the application and reports the end once.
  void Notify(Tcb& c) {
    // rxBuf is taken and the callbacks copied under the lock. The callbacks then run unlocked, so
    // they may call Write or Close. Before Start, the data stays buffered.
    std::vector<uint8_t> data;
    bool doClose = false;
    std::function<void(std::span<const uint8_t>)> onData;
    std::function<void()> onClose;
    {
      std::lock_guard lk(mu_);
      if (!c.started) return;
      data.swap(c.rxBuf);
      // The end is reported on the peer's FIN or on removal, only once. Clearing the callbacks
      // afterwards makes any later Notify deliver nothing.
      if ((c.eof || c.dead) && !c.closeNotified) {
        c.closeNotified = true;
        doClose = true;
      }
      onData = c.onData;
      onClose = c.onClose;
      if (doClose) {
        c.onData = nullptr;
        c.onClose = nullptr;
      }
      // The window was nearly shut: tell the peer it is open again.
      if (!data.empty() && !c.dead && !finished_ && c.lastAdvWnd < o_.recvWindow / 2) {
        c.ackNow = true;
        MarkDirty(c);
      }
    }
    if (!data.empty() && onData) onData(data);
    if (doClose && onClose) onClose();
  }

  // Resets each connection that is past the handshake and not in TIME-WAIT. Every connection is
  // marked dead and notified, so each started application sees onClose. finished_ then makes Write
  // fail and makes StartConn report the end itself.
  void Shutdown(std::unique_lock<std::mutex>& lk) {
    Batch b;
    for (auto& [k, c] : conns_) {
      if (c->state != St::SynRcvd && c->state != St::TimeWait) EmitRst(*c, b);
      c->dead = true;
      b.notify.push_back(c);
    }
    conns_.clear();
    for (auto& c : pendingNotify_) b.notify.push_back(std::move(c));
    pendingNotify_.clear();
    inbox_.clear();
    inboxBytes_ = 0;
    dirty_.clear();
    totalSend_ = 0;
    finished_ = true;
    onAccept_ = nullptr;
    if (dropped_ > 0) log::Debugf("tcp stack: %d packets dropped on a full queue", dropped_);
    lk.unlock();
    Flush(b, nullptr);
  }

  // Returns the earliest TIME-WAIT expiry, retransmission timer or idle deadline. With no
  // connections it returns none, and the thread sleeps until woken.
  std::optional<SteadyTime> NextDeadline() const {
    std::optional<SteadyTime> next;
    auto consider = [&](SteadyTime t) {
      if (!next || t < *next) next = t;
    };
    for (const auto& [k, c] : conns_) {
      if (c->state == St::TimeWait) {
        consider(c->timeWaitUntil);
        continue;
      }
      if (c->rtoAt) consider(*c->rtoAt);
      consider(c->lastActive + o_.idleTimeout);
    }
    return next;
  }

  // ---- segments out

  uint16_t AdvWindow(Tcb& c) const {
    // The window is recvWindow minus what the application has not yet taken, capped at 16 bits
    // since no window scaling is offered. For example, recvWindow 65536 with 1000 bytes pending
    // gives 64536.
    size_t w = o_.recvWindow > c.rxBuf.size() ? o_.recvWindow - c.rxBuf.size() : 0;
    return static_cast<uint16_t>(std::min<size_t>(w, 0xFFFF));
  }

  // The ACK field is filled only when the ACK flag is set. Every segment records the window it
  // advertised.
  void Emit(Tcb& c, Batch& b, uint32_t seq, uint8_t flags, std::span<const uint8_t> payload = {}, uint16_t mss = 0) {
    TCPSegmentFields s;
    s.src = c.key_.local;
    s.dst = c.key_.remote;
    s.seq = seq;
    s.ack = (flags & tcpflag::ACK) ? c.rcvNxt : 0;
    s.flags = flags;
    s.window = AdvWindow(c);
    s.mss = mss;
    s.payload = payload;
    c.lastAdvWnd = s.window;
    b.out.push_back(BuildTCPPacket(s));
  }

  void EmitSynAck(Tcb& c, Batch& b) {
    size_t ipHdr = c.key_.local.Addr().Is4() ? 20 : 40;
    // Our MSS is the MTU minus the IP and TCP headers, with a floor of 64. For example, mtu 1500
    // gives 1460 for IPv4 and 1440 for IPv6, while mtu 100 over IPv4 falls to 64.
    size_t ours = static_cast<size_t>(mtu_) > ipHdr + 20 + 64 ? static_cast<size_t>(mtu_) - ipHdr - 20 : 64;
    Emit(c, b, c.iss, tcpflag::SYN | tcpflag::ACK, {}, static_cast<uint16_t>(std::min<size_t>(ours, 0xFFFF)));
  }

  void EmitRst(Tcb& c, Batch& b) { Emit(c, b, c.sndNxt, tcpflag::RST | tcpflag::ACK); }

  // The answer to a segment that belongs to no connection.
  void RstFor(const TCPSegment& seg, Batch& b) {
    // An RST is never answered. If the segment carries an ACK, the reset takes its seq from that
    // ack. Otherwise it acknowledges the whole segment, counting SYN and FIN as one each; a bare
    // SYN with seq 1000 gets RST|ACK with ack 1001.
    if (seg.flags & tcpflag::RST) return;
    TCPSegmentFields s;
    s.src = seg.dst;
    s.dst = seg.src;
    if (seg.flags & tcpflag::ACK) {
      s.seq = seg.ack;
      s.flags = tcpflag::RST;
    } else {
      uint32_t len = static_cast<uint32_t>(seg.payload.size()) + ((seg.flags & tcpflag::SYN) ? 1 : 0) +
                     ((seg.flags & tcpflag::FIN) ? 1 : 0);
      s.ack = seg.seq + len;
      s.flags = tcpflag::RST | tcpflag::ACK;
    }
    b.out.push_back(BuildTCPPacket(s));
  }

  // Sends what the window allows, then a FIN once everything is out, or a
  // bare ACK when one is owed. force sends one segment even into a shut
  // window (retransmission and window probe).
  void Output(Tcb& c, SteadyTime now, Batch& b, bool force) {
    if (c.dead) return;
    // Nothing goes out before the handshake ends; the timer resends the SYN-ACK.
    if (c.state == St::SynRcvd) return;
    bool sent = false;
    if (c.state != St::TimeWait) {
      for (;;) {
        size_t off = c.sndNxt - c.sndUna;
        if (off >= c.sendBuf.size()) break;
        // The usable window is the peer's window minus the bytes in flight. For example, sndWnd
        // 1000, 600 in flight, mss 536 and 2000 buffered give n=536, cut to the 400 usable. The
        // next pass finds nothing usable and stops.
        int64_t usable = int64_t{c.sndWnd} - int64_t{static_cast<uint32_t>(c.sndNxt - c.sndUna)};
        size_t n = std::min<size_t>(c.mss, c.sendBuf.size() - off);
        if (usable <= 0) {
          if (!force) break;
          // A forced pass may send a single byte into a shut window. force is cleared after the
          // first segment, so only one segment can go beyond the window.
          n = 1;
        } else {
          n = std::min<size_t>(n, static_cast<size_t>(usable));
        }
        force = false;
        Emit(c, b, c.sndNxt, tcpflag::ACK | tcpflag::PSH, std::span(c.sendBuf.data() + off, n));
        c.sndNxt += static_cast<uint32_t>(n);
        if (SeqGT(c.sndNxt, c.sndMax)) c.sndMax = c.sndNxt;
        sent = true;
      }
      // The FIN waits until all buffered data is out. The listed states are those where our side
      // has not sent a FIN yet, or is resending it after a rewind.
      if (c.finQueued && !c.finSent && c.sndNxt - c.sndUna == c.sendBuf.size() &&
          (c.state == St::Established || c.state == St::CloseWait || c.state == St::FinWait1 ||
           c.state == St::Closing || c.state == St::LastAck)) {
        c.finSeq = c.sndNxt;
        c.finSeqSet = true;
        c.finSent = true;
        Emit(c, b, c.sndNxt, tcpflag::FIN | tcpflag::ACK);
        // The FIN takes one sequence number.
        c.sndNxt += 1;
        if (SeqGT(c.sndNxt, c.sndMax)) c.sndMax = c.sndNxt;
        if (c.state == St::Established) c.state = St::FinWait1;
        if (c.state == St::CloseWait) c.state = St::LastAck;
        sent = true;
      }
    }
    if (sent) {
      c.ackNow = false;
      // The timer is armed only when it is not already running, so a steady flow of sends does not
      // push the deadline back.
      if (!c.rtoAt) c.rtoAt = now + c.rto;
    } else if (c.ackNow) {
      c.ackNow = false;
      Emit(c, b, c.sndNxt, tcpflag::ACK);
    }
    // Data held back by a shut window: the timer probes it.
    if (!c.rtoAt && c.Unsent() > 0) c.rtoAt = now + c.rto;
  }

  // ---- timers

  void Timers(SteadyTime now, Batch& b) {
    // The connections are copied first because Remove erases entries from conns_ during the loop.
    std::vector<std::shared_ptr<Tcb>> all;
    all.reserve(conns_.size());
    for (auto& [k, c] : conns_) all.push_back(c);
    for (auto& cp : all) {
      Tcb& c = *cp;
      if (c.state == St::TimeWait) {
        if (now >= c.timeWaitUntil) Remove(c, b);
        continue;
      }
      if (c.rtoAt && now >= *c.rtoAt) OnRTO(c, now, b);
      // OnRTO may have aborted the connection.
      if (c.dead) continue;
      if (now - c.lastActive >= o_.idleTimeout) {
        // An idle connection that can still send gets a FIN. Anything else idle is aborted:
        // half-open ones silently, the rest with an RST.
        if ((c.state == St::Established || c.state == St::CloseWait) && !c.finQueued) {
          // Idle: close politely; the FIN's retransmissions bound the rest.
          c.finQueued = true;
          c.lastActive = now;
          Output(c, now, b, false);
        } else {
          Abort(c, b, c.state != St::SynRcvd);
        }
      }
    }
  }

  void OnRTO(Tcb& c, SteadyTime now, Batch& b) {
    // Work is outstanding when data is unacknowledged, data is unsent, or a FIN is queued and not
    // yet acknowledged. A half-open connection always resends its SYN-ACK.
    bool outstanding = c.sndUna != c.sndMax || c.Unsent() > 0 || (c.finQueued && !c.finAcked);
    if (c.state != St::SynRcvd && !outstanding) {
      c.rtoAt.reset();
      c.retries = 0;
      return;
    }
    // The connection is aborted once the timer fires more than maxRetries times in a row; any
    // advancing ACK resets the count.
    if (++c.retries > o_.maxRetries) {
      log::Debugf("tcp stack: giving up on %s after %d retransmissions", c.key_.remote.String(), o_.maxRetries);
      Abort(c, b, c.state != St::SynRcvd);
      return;
    }
    // The timeout doubles before each resend. For example, initialRTO 1s and maxRTO 4s give waits
    // of 1s, then 2s, 4s, 4s.
    c.rto = std::min(c.rto * 2, o_.maxRTO);
    c.rtoAt = now + c.rto;
    if (c.state == St::SynRcvd) {
      EmitSynAck(c, b);
      return;
    }
    // Go back to the first unacknowledged byte.
    c.sndNxt = c.sndUna;
    if (c.finSent && !c.finAcked) c.finSent = false;
    Output(c, now, b, true);
  }

  // ---- connection end

  void Remove(Tcb& c, Batch& b) {
    // Frees this connection's share of totalSend_ and queues a notification, so the application
    // sees the end. A second call finds no entry and queues nothing more.
    totalSend_ -= std::min(totalSend_, c.sendBuf.size());
    c.sendBuf.clear();
    c.sendBuf.shrink_to_fit();
    c.rtoAt.reset();
    c.dead = true;
    auto it = conns_.find(c.key_);
    if (it != conns_.end()) {
      b.notify.push_back(it->second);
      conns_.erase(it);
    }
  }

  void Abort(Tcb& c, Batch& b, bool sendRst) {
    if (sendRst) EmitRst(c, b);
    Remove(c, b);
  }

  // ---- segments in

  bool ForUs(const IPAddrPort& dst) const {
    // A listening address with no valid IP, or with an unspecified one, takes any destination on
    // the port.
    if (dst.Port() != addr_.Port()) return false;
    return !addr_.Addr().IsValid() || addr_.Addr().IsUnspecified() || dst.Addr() == addr_.Addr();
  }

  void Input(const std::vector<uint8_t>& pkt, SteadyTime now, Batch& b) {
    auto seg = ParseTCPPacket(pkt);
    if (!seg.ok()) {
      log::Tracef("tcp stack: dropping packet: %v", seg.error());
      return;
    }
    // Only a bare SYN aimed at the listening address opens a connection. Any other segment without
    // a connection gets a reset.
    Key k{seg->dst, seg->src};
    auto it = conns_.find(k);
    if (it == conns_.end()) {
      if ((seg->flags & (tcpflag::SYN | tcpflag::ACK | tcpflag::RST | tcpflag::FIN)) == tcpflag::SYN &&
          ForUs(seg->dst)) {
        Open(k, *seg, now, b);
      } else {
        RstFor(*seg, b);
      }
      return;
    }
    auto c = it->second;
    Segment(*c, *seg, now, b);
  }

  void Open(const Key& k, const TCPSegment& seg, SteadyTime now, Batch& b) {
    // When the table is full, the oldest half-open connection is evicted; if none is half-open,
    // the newcomer is reset.
    if (conns_.size() >= o_.maxConns) {
      // A flood of half-open connections gives way to new ones; established
      // ones are kept and the newcomer is refused.
      std::shared_ptr<Tcb> oldest;
      for (auto& [key, c] : conns_) {
        if (c->state == St::SynRcvd && (!oldest || c->serial < oldest->serial)) oldest = c;
      }
      if (!oldest) {
        RstFor(seg, b);
        return;
      }
      Remove(*oldest, b);
    }
    auto c = std::make_shared<Tcb>(shared_from_this(), k);
    // Our SYN takes sequence iss, so sndNxt starts one past it. sndUna stays at iss until the peer
    // acknowledges the SYN.
    c->iss = RandomUint32();
    c->irs = seg.seq;
    c->rcvNxt = seg.seq + 1;
    c->sndUna = c->iss;
    c->sndNxt = c->iss + 1;
    c->sndMax = c->sndNxt;
    c->sndWnd = seg.window;
    c->sndWl1 = seg.seq;
    c->sndWl2 = c->iss;
    size_t ipHdr = k.local.Addr().Is4() ? 20 : 40;
    size_t ours = static_cast<size_t>(mtu_) > ipHdr + 20 + 64 ? static_cast<size_t>(mtu_) - ipHdr - 20 : 64;
    // Theirs is the peer's MSS, or 536 without the option, raised to kMinMSS. For example, a peer
    // announcing 100 gets 536; on IPv4 with mtu 1500, a peer announcing 1400 gets 1400.
    size_t theirs = std::max<size_t>(seg.mss ? seg.mss : 536, kMinMSS);
    c->mss = static_cast<uint16_t>(std::min({ours, theirs, size_t{0xFFFF}}));
    c->rto = o_.initialRTO;
    // This timer drives SYN-ACK retransmission until the handshake's ACK arrives.
    c->rtoAt = now + c->rto;
    c->serial = ++serial_;
    c->lastActive = now;
    conns_.emplace(k, c);
    EmitSynAck(*c, b);
  }

  void Segment(Tcb& c, const TCPSegment& seg, SteadyTime now, Batch& b) {
    const uint8_t f = seg.flags;
    uint32_t plen = static_cast<uint32_t>(seg.payload.size());
    uint32_t segLen = plen + ((f & tcpflag::SYN) ? 1 : 0) + ((f & tcpflag::FIN) ? 1 : 0);

    // In TIME-WAIT, only a bare SYN with seq past rcvNxt starts a fresh connection on the same
    // addresses and ports.
    if (c.state == St::TimeWait && (f & tcpflag::SYN) && !(f & tcpflag::ACK) && SeqGT(seg.seq, c.rcvNxt)) {
      // A new incarnation of the same 4-tuple.
      Key k = c.key_;
      Remove(c, b);
      Open(k, seg, now, b);
      return;
    }

    if (c.state == St::SynRcvd) {
      if (f & tcpflag::RST) {
        // An RST is taken anywhere from rcvNxt through rcvNxt plus the window, inclusive.
        if (SeqLE(c.rcvNxt, seg.seq) && SeqLT(seg.seq, c.rcvNxt + AdvWindow(c) + 1)) Remove(c, b);
        return;
      }
      if (f & tcpflag::SYN) {
        // The SYN again: our SYN-ACK was lost.
        if (seg.seq == c.irs && !(f & tcpflag::ACK)) EmitSynAck(c, b);
        return;
      }
      if (!(f & tcpflag::ACK)) return;
      // The ACK must cover exactly our SYN; anything else is reset.
      if (seg.ack != c.iss + 1) {
        RstFor(seg, b);
        return;
      }
      c.lastActive = now;
      c.state = St::Established;
      c.sndUna = seg.ack;
      c.sndWnd = seg.window;
      c.sndWl1 = seg.seq;
      c.sndWl2 = seg.ack;
      c.retries = 0;
      c.rto = o_.initialRTO;
      c.rtoAt.reset();
      // The application is given the connection in Flush, after this batch's packets are written.
      b.accepts.push_back(c.shared_from_this());
      // Data or FIN in the same segment is handled below.
    } else {
      uint32_t wnd = AdvWindow(c);
      // The width is at least 1, so a shut window still admits seq == rcvNxt.
      bool inWindow = SeqLE(c.rcvNxt, seg.seq) && SeqLT(seg.seq, c.rcvNxt + std::max<uint32_t>(wnd, 1));
      if (f & tcpflag::RST) {
        // Only an RST at exactly rcvNxt closes the connection. One elsewhere in the window draws
        // an ACK, and one outside the window is ignored.
        if (seg.seq == c.rcvNxt) {
          Remove(c, b);
        } else if (inWindow) {
          // Not exactly where we expect it: a challenge, not a reset.
          c.ackNow = true;
          MarkDirty(c);
        }
        return;
      }
      if (f & tcpflag::SYN) {
        c.ackNow = true;
        MarkDirty(c);
        return;
      }
      if (!(f & tcpflag::ACK)) return;
      bool acceptable;
      // For example, with rcvNxt 1000, wnd 500 and a 200-byte segment at 900, the last byte 1099
      // is in the window, so the segment is accepted. Its first 100 bytes are trimmed below.
      if (segLen == 0) {
        acceptable = seg.seq == c.rcvNxt || (wnd > 0 && inWindow);
      } else {
        uint32_t last = seg.seq + segLen - 1;
        acceptable = wnd > 0 && (inWindow || (SeqLE(c.rcvNxt, last) && SeqLT(last, c.rcvNxt + wnd)));
      }
      if (!acceptable) {
        // A resent FIN in TIME-WAIT lies before rcvNxt, and it restarts the wait.
        if (c.state == St::TimeWait && (f & tcpflag::FIN)) c.timeWaitUntil = now + o_.timeWait;
        c.ackNow = true;
        MarkDirty(c);
        return;
      }
      c.lastActive = now;
      if (!Ack(c, seg, now, b)) return;
    }

    bool fin = (f & tcpflag::FIN) != 0;
    uint32_t seq = seg.seq;
    auto payload = seg.payload;
    bool receiving = c.state == St::Established || c.state == St::FinWait1 || c.state == St::FinWait2;
    if (!payload.empty() && receiving) {
      // For example, with rcvNxt 1000 and 200 bytes at 900, 100 bytes are skipped and the
      // remaining 100 land at 1000.
      if (SeqLT(seq, c.rcvNxt)) {
        uint32_t skip = c.rcvNxt - seq;
        if (skip >= payload.size()) {
          payload = {};
        } else {
          payload = payload.subspan(skip);
        }
        seq = c.rcvNxt;
      }
      if (seq != c.rcvNxt) {
        // Out of order: no reassembly here; the duplicate ACK makes the
        // peer resend from where we are.
        c.ackNow = true;
        MarkDirty(c);
        return;
      }
      // Bytes beyond the window are dropped, and a FIN behind them is not processed.
      size_t take = std::min<size_t>(payload.size(), AdvWindow(c));
      if (take > 0) {
        c.rxBuf.insert(c.rxBuf.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(take));
        c.rcvNxt += static_cast<uint32_t>(take);
        b.notify.push_back(c.shared_from_this());
      }
      if (take < payload.size()) fin = false;  // the FIN lies beyond the window
      seq += static_cast<uint32_t>(take);
      c.ackNow = true;
    } else if (!payload.empty()) {
      c.ackNow = true;  // data after the peer's FIN: not taken
      fin = false;
    }
    if (fin) {
      // A FIN is taken only in order and only once; the states excluded here have already received
      // one.
      if (seq == c.rcvNxt && c.state != St::CloseWait && c.state != St::LastAck && c.state != St::Closing &&
          c.state != St::TimeWait) {
        c.rcvNxt += 1;
        c.eof = true;
        b.notify.push_back(c.shared_from_this());
        switch (c.state) {
          case St::Established: c.state = St::CloseWait; break;
          case St::FinWait1: c.state = St::Closing; break;
          case St::FinWait2:
            c.state = St::TimeWait;
            c.timeWaitUntil = now + o_.timeWait;
            c.rtoAt.reset();
            break;
          default: break;
        }
      }
      c.ackNow = true;
    }
    // The batch's output step then sends the owed ACK, the queued data or the FIN.
    if (c.ackNow || c.Unsent() > 0 || (c.finQueued && !c.finSent)) MarkDirty(c);
  }

  // The ACK field of an acceptable segment; false when the segment is to be
  // dropped or the connection has ended.
  bool Ack(Tcb& c, const TCPSegment& seg, SteadyTime now, Batch& b) {
    // An ACK for data never sent draws an ACK back, and the segment is dropped.
    if (SeqGT(seg.ack, c.sndMax)) {
      c.ackNow = true;
      MarkDirty(c);
      return false;
    }
    if (SeqGT(seg.ack, c.sndUna)) {
      uint32_t acked = seg.ack - c.sndUna;
      // acked may count the FIN's sequence number, which has no buffer byte. For example, 10 bytes
      // plus the FIN give acked 11 and data 10.
      size_t data = std::min<size_t>(acked, c.sendBuf.size());
      c.sendBuf.erase(c.sendBuf.begin(), c.sendBuf.begin() + static_cast<std::ptrdiff_t>(data));
      totalSend_ -= std::min(totalSend_, data);
      c.sndUna = seg.ack;
      // After a timeout rewind, sndNxt may lag behind the new sndUna.
      if (SeqLT(c.sndNxt, c.sndUna)) c.sndNxt = c.sndUna;
      c.retries = 0;
      c.rto = o_.initialRTO;
      if (c.sndUna == c.sndMax) {
        c.rtoAt.reset();
      } else {
        c.rtoAt = now + c.rto;
      }
      if (c.finSeqSet && SeqGT(seg.ack, c.finSeq)) {
        c.finAcked = true;
        // Setting finSent again keeps a rewound FIN from being sent a second time.
        c.finSent = true;
        switch (c.state) {
          case St::FinWait1: c.state = St::FinWait2; break;
          case St::Closing:
            c.state = St::TimeWait;
            c.timeWaitUntil = now + o_.timeWait;
            c.rtoAt.reset();
            break;
          case St::LastAck: Remove(c, b); return false;
          default: break;
        }
      }
    }
    // Only a segment at least as new as the last one used may set the window, judged by seq and
    // then by ack. This keeps a reordered old segment from shrinking it.
    if (!SeqLT(seg.ack, c.sndUna) &&
        (SeqLT(c.sndWl1, seg.seq) || (c.sndWl1 == seg.seq && SeqLE(c.sndWl2, seg.ack)))) {
      c.sndWnd = seg.window;
      c.sndWl1 = seg.seq;
      c.sndWl2 = seg.ack;
    }
    if (c.Unsent() > 0) MarkDirty(c);
    return true;
  }

  PacketWriteFn write_;
  const PacketTCPOptions o_;

  std::mutex mu_;
  std::condition_variable cv_;
  // listening_ is set once by Listen and closed_ by Close. finished_ means Shutdown has run.
  bool listening_ = false, closed_ = false, finished_ = false;
  IPAddrPort addr_;
  int mtu_ = 1280;
  std::function<void(std::shared_ptr<StreamConn>)> onAccept_;
  std::vector<std::vector<uint8_t>> inbox_;
  size_t inboxBytes_ = 0;
  // Connections needing Output this round.
  std::vector<Key> dirty_;
  std::vector<std::shared_ptr<Tcb>> pendingNotify_;
  std::map<Key, std::shared_ptr<Tcb>> conns_;
  // The sum of all sendBuf sizes, checked against maxTotalSendBuffer.
  size_t totalSend_ = 0;
  size_t dropped_ = 0;
  // Counts connections in the order they were created, so that Open can evict the oldest half-open
  // one.
  uint64_t serial_ = 0;
  std::thread thread_;
};

// Each call takes the core's lock. core_ keeps the Core alive while the application holds the
// connection.
void Tcb::Start(std::function<void(std::span<const uint8_t>)> onData, std::function<void()> onClose) {
  core_->StartConn(*this, std::move(onData), std::move(onClose));
}
Error Tcb::Write(std::span<const uint8_t> data) { return core_->Write(*this, data); }
void Tcb::Close() { core_->CloseConn(*this); }

class Stack final : public PacketTCPStack {
 public:
  Stack(PacketWriteFn write, PacketTCPOptions o) : core_(std::make_shared<Core>(std::move(write), o)) {}
  // Closes and joins the thread, unless the Stack is destroyed on that thread; connections may
  // still hold the Core.
  ~Stack() override { core_->Close(); }
  Error Listen(const IPAddrPort& addr, int mtu, std::function<void(std::shared_ptr<StreamConn>)> onAccept) override {
    return core_->Listen(addr, mtu, std::move(onAccept));
  }
  void DeliverPacket(std::span<const uint8_t> packet) override { core_->Deliver(packet); }
  void Close() override { core_->Close(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

// Packets are ignored until Listen succeeds.
std::shared_ptr<PacketTCPStack> NewPacketTCPStack(PacketWriteFn write, PacketTCPOptions opts) {
  return std::make_shared<Stack>(std::move(write), opts);
}

}  // namespace sl::dns
