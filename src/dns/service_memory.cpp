// The in-memory service: queries to the server's overlay address are taken
// from the packet filter's hooks and answered with packets written back to
// the host.
#include <boost/asio/post.hpp>
#include <atomic>
#include <deque>
#include <mutex>

#include "core/log.hpp"
#include "dns/packet_bytes.hpp"
#include "dns/runtime_asio.hpp"
#include "dns/service.hpp"

namespace sl::dns {

namespace asio = boost::asio;

namespace {

// DNS's well-known port; both the UDP hook and the in-process TCP listener use it.
constexpr uint16_t kPort = 53;
// The largest length the two-byte TCP prefix can carry.
constexpr size_t kMaxTCPMessage = 65535;

using packet::Fold;
using packet::Get16;
using packet::Put16;
using packet::SumWords;

}  // namespace

IPAddr LastUsableIP(const Prefix& network) {
  if (!network.IsValid() || !network.Addr().Is4()) return IPAddr();
  Prefix m = network.Masked();
  uint32_t base = m.Addr().V4HostOrder();
  int bits = m.Bits();
  uint32_t hostMask = bits >= 32 ? 0 : (0xFFFFFFFFu >> bits);
  // A /31 has mask 1 and a /32 mask 0, so there is no broadcast to skip: the highest address,
  // base|mask, is returned unchanged.
  if (hostMask < 2) return IPAddr::V4(base | hostMask);
  return IPAddr::V4((base | hostMask) - 1);
}

// Reads source and destination address and port plus a view of the UDP payload from a raw IP
// packet. The payload span points into p, so it is valid only while p is.
Result<UDPPacket> ParseUDPPacket(std::span<const uint8_t> p) {
  if (p.empty()) return Errorf("empty packet");
  int version = p[0] >> 4;
  size_t ihl = 0;
  UDPPacket out;
  size_t total = 0;
  if (version == 4) {
    if (p.size() < 20) return Errorf("short IPv4 packet");
    // IPv4 header length, stored in 32-bit words: the low nibble 5 gives 20 bytes.
    ihl = size_t{p[0] & 0x0Fu} * 4;
    total = Get16(p, 2);
    // The total length field must cover the header plus a UDP header and fit in the buffer;
    // trailing bytes beyond total are ignored.
    if (ihl < 20 || total < ihl + 8 || total > p.size()) return Errorf("bad IPv4 header");
    if (p[9] != 17) return Errorf("not UDP");
    // Rejects any packet with the more-fragments flag or a non-zero fragment offset.
    if ((Get16(p, 6) & 0x3FFF) != 0) return Errorf("fragmented packet");
    IPAddr src = IPAddr::FromBytes(p.subspan(12, 4));
    IPAddr dst = IPAddr::FromBytes(p.subspan(16, 4));
    out.src = IPAddrPort(src, Get16(p, ihl));
    out.dst = IPAddrPort(dst, Get16(p, ihl + 2));
  } else if (version == 6) {
    // IPv6 has a fixed 40-byte header; 48 leaves room for the UDP header.
    if (p.size() < 48) return Errorf("short IPv6 packet");
    ihl = 40;
    total = 40 + size_t{Get16(p, 4)};
    if (total > p.size() || total < 48) return Errorf("bad IPv6 header");
    // Only a UDP header directly after the fixed header is accepted; any extension header is
    // refused as "not UDP".
    if (p[6] != 17) return Errorf("not UDP");
    out.src = IPAddrPort(IPAddr::FromBytes(p.subspan(8, 16)), Get16(p, 40));
    out.dst = IPAddrPort(IPAddr::FromBytes(p.subspan(24, 16)), Get16(p, 42));
  } else {
    return Errorf("unknown IP version %d", version);
  }
  size_t ulen = Get16(p, ihl + 4);
  // The UDP length must be at least its own 8-byte header and stay within the IP packet.
  if (ulen < 8 || ihl + ulen > total) return Errorf("bad UDP length");
  out.payload = p.subspan(ihl + 8, ulen - 8);
  return out;
}

// Reparses the request and builds an IP/UDP packet that goes back the other way: the queried
// address and port become the source. The IP version follows the queried address.
Result<std::vector<uint8_t>> BuildUDPReply(std::span<const uint8_t> request, std::span<const uint8_t> payload) {
  auto req = ParseUDPPacket(request);
  if (!req.ok()) return req.error();
  size_t ulen = 8 + payload.size();
  if (ulen > 0xFFFF) return Errorf("payload too long");
  std::vector<uint8_t> p;
  const IPAddr& src = req->dst.Addr();  // we answer from the queried address
  const IPAddr& dst = req->src.Addr();
  // Header length follows the family of the address we answer from.
  size_t ihl = src.Is4() ? 20 : 40;
  if (ihl + ulen > 0xFFFF) return Errorf("payload too long");
  p.resize(ihl + ulen);
  uint32_t pseudo = 0;
  if (src.Is4()) {
    // Version 4 with a 5-word header; the don't-fragment flag, TTL 64 and protocol UDP follow.
    p[0] = 0x45;
    Put16(p, 2, static_cast<uint16_t>(ihl + ulen));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = 17;
    std::copy(src.Bytes().begin(), src.Bytes().end(), p.begin() + 12);
    std::copy(dst.Bytes().begin(), dst.Bytes().end(), p.begin() + 16);
    // The vector is zero-filled by resize, so the header checksum is computed while its own field
    // is still zero.
    Put16(p, 10, Fold(SumWords(std::span(p.data(), 20))));
    // UDP pseudo-header sum: both IPv4 addresses, the protocol and the UDP length.
    pseudo = SumWords(std::span(p.data() + 12, 8)) + 17 + static_cast<uint32_t>(ulen);
  } else {
    p[0] = 0x60;
    Put16(p, 4, static_cast<uint16_t>(ulen));
    p[6] = 17;
    p[7] = 64;
    std::copy(src.Bytes().begin(), src.Bytes().end(), p.begin() + 8);
    std::copy(dst.Bytes().begin(), dst.Bytes().end(), p.begin() + 24);
    // The IPv6 pseudo-header covers both 16-byte addresses (32 bytes from offset 8), the protocol
    // and the UDP length.
    pseudo = SumWords(std::span(p.data() + 8, 32)) + 17 + static_cast<uint32_t>(ulen);
  }
  Put16(p, ihl, req->dst.Port());
  Put16(p, ihl + 2, req->src.Port());
  Put16(p, ihl + 4, static_cast<uint16_t>(ulen));
  std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(ihl + 8));
  // Sums the UDP header, whose checksum field is still zero, and the payload, seeded with the
  // pseudo-header.
  uint16_t sum = Fold(SumWords(std::span(p.data() + ihl, ulen), pseudo));
  // A computed checksum of zero is sent as 0xFFFF, because zero in the UDP checksum field means no
  // checksum.
  Put16(p, ihl + 6, sum == 0 ? 0xFFFF : sum);
  return p;
}

// Appends bytes and splits off every complete message carrying a two-byte big-endian length.
// Example: 00 03 a b c 00 05 x yields "abc" and keeps 00 05 x for the next call. A zero length
// yields an empty message.
std::vector<std::vector<uint8_t>> TCPFramer::Feed(std::span<const uint8_t> data) {
  buf_.insert(buf_.end(), data.begin(), data.end());
  std::vector<std::vector<uint8_t>> out;
  size_t off = 0;
  while (buf_.size() - off >= 2) {
    size_t len = (size_t{buf_[off]} << 8) | buf_[off + 1];
    if (buf_.size() - off - 2 < len) break;
    out.emplace_back(buf_.begin() + static_cast<std::ptrdiff_t>(off + 2),
                     buf_.begin() + static_cast<std::ptrdiff_t>(off + 2 + len));
    off += 2 + len;
  }
  // Only the consumed prefix is erased, so a partial frame survives across calls.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(off));
  return out;
}

namespace {

// Answers one UDP query by building a reply packet and injecting it into the host. The saved
// request gives the addresses and ports.
class PacketWriter final : public ResponseWriter {
 public:
  PacketWriter(std::shared_ptr<WGIface> iface, std::vector<uint8_t> request, UDPPacket info, size_t max)
      : iface_(std::move(iface)), request_(std::move(request)), info_(info), max_(max) {}
  Error WriteMsg(const Message& m) override {
    // exchange makes only the first WriteMsg send; any later call gets an error.
    if (written_.exchange(true)) return Errorf("dns response already written");
    Message out = m;
    // Keeps the answer within max_, the size allowed for this client and interface.
    if (out.Len() > max_) out.Truncate(max_);
    auto wire = out.Pack();
    if (!wire.ok()) return wire.error();
    auto pkt = BuildUDPReply(request_, *wire);
    if (!pkt.ok()) return pkt.error();
    return iface_->InjectToHost(*pkt);
  }
  IPAddrPort LocalAddr() const override { return info_.dst; }
  IPAddrPort RemoteAddr() const override { return info_.src; }
  std::string_view Network() const override { return "udp"; }

 private:
  std::shared_ptr<WGIface> iface_;
  // Owned copy of the raw query packet, reparsed by BuildUDPReply to address the reply.
  std::vector<uint8_t> request_;
  UDPPacket info_;  // payload not used: it points into the request
  size_t max_;
  std::atomic<bool> written_{false};
};

// What one TCP connection of the in-process stack has in flight: answers
// are written asynchronously, so the connection is closed only once the
// peer has finished sending and the last answer is out.
struct TCPConnState {
  // Guards every field below; the stack's callbacks and the writers run on different threads.
  std::mutex mu;
  // Queries dispatched on this connection whose writer has neither answered nor been destroyed.
  int pending = 0;
  bool peerDone = false;
  // Set once by whoever closes, so Close is called at most once.
  bool closed = false;
};

// Pipelined queries a client may have unanswered on one connection.
constexpr int kMaxPendingPerConn = 64;

// DNS over one connection of the in-process TCP stack.
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(std::shared_ptr<StreamConn> conn, std::shared_ptr<TCPConnState> st, IPAddrPort local)
      : conn_(std::move(conn)), st_(std::move(st)), local_(local), remote_(conn_->RemoteAddr()) {}
  ~StreamWriter() override {
    // A handler that never answered still releases its slot.
    if (!written_.load()) Done();
  }
  Error WriteMsg(const Message& m) override {
    // Same single-answer rule as the UDP writer; the flag also tells the destructor the slot was
    // already released.
    if (written_.exchange(true)) return Errorf("dns response already written");
    Error err = Send(m);
    // The slot is released even when sending failed, so the connection can still close.
    Done();
    return err;
  }
  IPAddrPort LocalAddr() const override { return local_; }
  IPAddrPort RemoteAddr() const override { return remote_; }
  std::string_view Network() const override { return "tcp"; }

 private:
  Error Send(const Message& m) {
    Message out = m;
    // Too large for the two-byte length: whole records are dropped and TC set.
    if (out.Len() > kMaxTCPMessage) out.Truncate(kMaxTCPMessage);
    auto wire = out.Pack();
    if (!wire.ok()) return wire.error();
    // Packing can still exceed the limit after truncation; such an answer is refused, not sent
    // with a wrong length.
    if (wire->size() > kMaxTCPMessage) return Errorf("dns response of %d bytes too long for TCP", wire->size());
    std::vector<uint8_t> b;
    b.reserve(wire->size() + 2);
    b.push_back(static_cast<uint8_t>(wire->size() >> 8));
    b.push_back(static_cast<uint8_t>(wire->size()));
    b.insert(b.end(), wire->begin(), wire->end());
    return conn_->Write(b);
  }
  // Gives back this query's pending slot and closes the connection when the peer has stopped
  // sending and nothing is left in flight.
  void Done() {
    bool close = false;
    {
      std::lock_guard lock(st_->mu);
      --st_->pending;
      if (st_->peerDone && st_->pending == 0 && !st_->closed) close = st_->closed = true;
    }
    // Close runs outside the lock so the stream's own callbacks cannot deadlock on st_->mu.
    if (close) conn_->Close();
  }

  std::shared_ptr<StreamConn> conn_;
  std::shared_ptr<TCPConnState> st_;
  IPAddrPort local_, remote_;
  std::atomic<bool> written_{false};
};

// Serves DNS on the last usable address of the interface's network. UDP arrives through a
// packet-filter hook and is handled on the runtime's io_context. TCP goes through an optional
// in-process stack fed by a second hook. Listen and Stop install and remove both hooks.
class MemoryService final : public Service, public std::enable_shared_from_this<MemoryService> {
 public:
  MemoryService(Runtime& rt, DispatchFn dispatch, std::shared_ptr<WGIface> iface)
      : io_(IoContext(rt)), dispatch_(std::move(dispatch)), iface_(std::move(iface)) {
    // Fixed at construction; an IPv6-only network gives an empty address.
    ip_ = LastUsableIP(iface_->Network());
  }
  ~MemoryService() override { Stop(); }

  Error Listen() override {
    // startMu_ orders Listen and Stop; mu_ is never held across calls out.
    std::lock_guard start(startMu_);
    // A second Listen while running does nothing and reports success.
    if (Running()) return Error();
    auto filter = iface_->GetFilter();
    if (!filter) return Errorf("DNS filter not initialized");
    std::weak_ptr<MemoryService> weak = weak_from_this();
    // The hooks hold only a weak pointer, so they never keep the service alive; once it is gone
    // the UDP hook returns false.
    filter->SetUDPPacketHook(ip_, kPort, [weak](std::span<const uint8_t> packet) {
      auto self = weak.lock();
      if (!self) return false;
      self->OnUDPPacket(packet);
      return true;
    });
    // TCP is optional: without a stack, or if Listen fails, only UDP is served.
    if (auto stack = iface_->NewTCPStack()) {
      IPAddrPort addr(ip_, kPort);
      // The stack's MTU falls back to 1280 when the interface reports none.
      auto err = stack->Listen(addr, iface_->MTU() > 0 ? iface_->MTU() : 1280,
                               [weak, addr](std::shared_ptr<StreamConn> c) {
                                 if (auto self = weak.lock()) self->OnTCPConn(std::move(c), addr);
                               });
      if (err) {
        log::Warnf("failed to start the in-memory dns TCP server: %v", err);
      } else {
        // Only after the listener is up does TCP traffic to the service address get routed into
        // the stack.
        filter->SetTCPPacketHook(ip_, kPort, [stack](std::span<const uint8_t> packet) {
          stack->DeliverPacket(packet);
          return true;
        });
        std::lock_guard lock(mu_);
        stack_ = stack;
      }
    }
    {
      std::lock_guard lock(mu_);
      filter_ = filter;
      running_ = true;
    }
    log::Infof("dns service listening on: %s", IPAddrPort(ip_, kPort).String());
    return Error();
  }

  // Takes the hooks and stack out under mu_, then clears the hooks and closes the stack outside
  // it. A second Stop sees running_ false and returns.
  void Stop() override {
    std::lock_guard start(startMu_);
    std::shared_ptr<PacketHooks> filter;
    std::shared_ptr<PacketTCPStack> stack;
    {
      std::lock_guard lock(mu_);
      if (!running_) return;
      running_ = false;
      filter = std::move(filter_);
      stack = std::move(stack_);
    }
    filter->SetUDPPacketHook(ip_, kPort, nullptr);
    if (stack) {
      filter->SetTCPPacketHook(ip_, kPort, nullptr);
      stack->Close();
    }
  }

  bool Running() const override {
    std::lock_guard lock(mu_);
    return running_;
  }
  IPAddr RuntimeIP() const override { return ip_; }
  uint16_t RuntimePort() const override { return kPort; }

 private:
  void OnUDPPacket(std::span<const uint8_t> packet) {
    // The hook runs on the device's packet path: the query is answered on
    // the server's own thread.
    auto copy = std::make_shared<std::vector<uint8_t>>(packet.begin(), packet.end());
    std::weak_ptr<MemoryService> weak = weak_from_this();
    // The packet is copied because the span is only valid during the hook call; the work then
    // moves to the io_context.
    asio::post(io_, [weak, copy] {
      auto self = weak.lock();
      // Queries queued before Stop are dropped once the service is no longer running.
      if (!self || !self->Running()) return;
      auto info = ParseUDPPacket(*copy);
      if (!info.ok()) {
        log::Tracef("dropping malformed dns packet: %v", info.error());
        return;
      }
      auto q = Message::Unpack(info->payload);
      // Undecodable messages and messages with the response bit are dropped without a reply.
      if (!q.ok() || q->hdr.response) return;
      // The answer must fit one packet of the interface.
      size_t ipHdr = info->src.Addr().Is4() ? 20 : 40;
      size_t mtu = static_cast<size_t>(self->iface_->MTU() > 0 ? self->iface_->MTU() : 1280);
      // With MTU 1280 over IPv4, 1280 - 20 - 8 = 1252, and the limit is the smaller of that and
      // the client's UDP size. An MTU too small for the headers leaves 512.
      size_t max = std::min<size_t>(q->UDPSize(), mtu > ipHdr + 8 ? mtu - ipHdr - 8 : 512);
      // Payload is left empty; the writer keeps the full packet and reparses it.
      UDPPacket meta{info->src, info->dst, {}};
      auto w = std::make_shared<PacketWriter>(self->iface_, std::move(*copy), meta, max);
      self->dispatch_(std::move(w), *q);
    });
  }

  void OnTCPConn(std::shared_ptr<StreamConn> conn, IPAddrPort local) {
    auto framer = std::make_shared<TCPFramer>();
    auto st = std::make_shared<TCPConnState>();
    std::weak_ptr<MemoryService> weak = weak_from_this();
    // The stack keeps the connection alive while it is open.
    std::weak_ptr<StreamConn> wconn = conn;
    // The data callback decodes frames and dispatches them. The second callback runs when the peer
    // has finished sending.
    conn->Start(
        [weak, wconn, framer, st, local](std::span<const uint8_t> data) {
          auto self = weak.lock();
          auto c = wconn.lock();
          if (!self || !c) return;
          for (auto& m : framer->Feed(data)) {
            auto q = Message::Unpack(m);
            bool tooMany = false;
            {
              std::lock_guard lock(st->mu);
              // Frames arriving after the connection was marked closed are ignored.
              if (st->closed) return;
              tooMany = st->pending >= kMaxPendingPerConn;
              // A malformed query, a response, or too many queries in flight marks the connection
              // closed. A good query reserves its pending slot before dispatch, so the writer's
              // Done always has one to release.
              if (!q.ok() || q->hdr.response || tooMany) {
                st->closed = true;
              } else {
                ++st->pending;
              }
            }
            if (!q.ok() || q->hdr.response || tooMany) {
              log::Tracef("closing dns TCP connection from %s: %s", c->RemoteAddr().String(),
                          tooMany ? "too many queries in flight" : "malformed query");
              c->Close();
              return;
            }
            // Each query gets its own writer sharing st; answers may arrive in any order.
            self->dispatch_(std::make_shared<StreamWriter>(c, st, local), *q);
          }
        },
        [wconn, st] {
          bool close = false;
          {
            std::lock_guard lock(st->mu);
            st->peerDone = true;
            // Closes now only if no answer is still pending; otherwise the last writer's Done
            // closes it.
            if (st->pending == 0 && !st->closed) close = st->closed = true;
          }
          if (auto c = wconn.lock(); c && close) c->Close();
        });
  }

  // The runtime's io_context; the runtime must outlive the service.
  asio::io_context& io_;
  DispatchFn dispatch_;
  std::shared_ptr<WGIface> iface_;
  IPAddr ip_;
  // Serialises Listen and Stop as a whole, while mu_ only guards the fields below.
  std::mutex startMu_;
  mutable std::mutex mu_;
  bool running_ = false;
  std::shared_ptr<PacketHooks> filter_;
  std::shared_ptr<PacketTCPStack> stack_;
};

}  // namespace

std::shared_ptr<Service> NewMemoryService(Runtime& rt, DispatchFn dispatch, std::shared_ptr<WGIface> iface) {
  return std::make_shared<MemoryService>(rt, std::move(dispatch), std::move(iface));
}

}  // namespace sl::dns
