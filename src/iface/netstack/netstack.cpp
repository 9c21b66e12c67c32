// lwIP lives only in this file: its headers redefine the socket types.
#include "iface/netstack/netstack.hpp"

// Debian's packaged lwipopts.h (the fallback build) declares the core-lock
// functions without C linkage guards.
extern "C" {
#include <lwip/ip.h>
#include <lwip/ip_addr.h>
#include <lwip/netif.h>
#include <lwip/pbuf.h>
#include <lwip/priv/tcp_priv.h>  // tcp_ack_now
#include <lwip/tcp.h>
#include <lwip/tcpip.h>
#include <lwip/udp.h>
}

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/queue.hpp"

namespace sl::iface::netstack {

namespace {

// ---- the process-wide stack

void EnsureStack() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::promise<void> ready;
    tcpip_init([](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &ready);
    ready.get_future().wait();
  });
}

// Holds lwIP's core lock: every raw-API call happens under it.
struct Core {
  Core() { LOCK_TCPIP_CORE(); }
  ~Core() { UNLOCK_TCPIP_CORE(); }
};

ip_addr_t ToLwip(const IPAddr& a) {
  ip_addr_t out;
  std::memset(&out, 0, sizeof out);
  if (a.Is4()) {
    auto b = a.Bytes();
    IP_ADDR4(&out, b[0], b[1], b[2], b[3]);
  } else {
    IP_SET_TYPE_VAL(out, IPADDR_TYPE_V6);
    std::memcpy(ip_2_ip6(&out)->addr, a.Bytes().data(), 16);
  }
  return out;
}

IPAddr FromLwip(const ip_addr_t* a) {
  if (IP_IS_V4(a)) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&ip_2_ip4(a)->addr);
    return IPAddr::V4(b[0], b[1], b[2], b[3]);
  }
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), ip_2_ip6(a)->addr, 16);
  return IPAddr::V6(b).Unmap();
}

Error LwipError(err_t e) {
  const char* text = "unknown error";
  switch (e) {
    case ERR_MEM: text = "out of memory"; break;
    case ERR_BUF: text = "buffer error"; break;
    case ERR_TIMEOUT: text = "timeout"; break;
    case ERR_RTE: text = "no route to host"; break;
    case ERR_INPROGRESS: text = "operation in progress"; break;
    case ERR_VAL: text = "illegal value"; break;
    case ERR_WOULDBLOCK: text = "operation would block"; break;
    case ERR_USE: text = "address in use"; break;
    case ERR_ALREADY: text = "already connecting"; break;
    case ERR_ISCONN: text = "already connected"; break;
    case ERR_CONN: text = "not connected"; break;
    case ERR_IF: text = "low-level netif error"; break;
    case ERR_ABRT: text = "connection aborted"; break;
    case ERR_RST: text = "connection reset"; break;
    case ERR_CLSD: text = "connection closed"; break;
    case ERR_ARG: text = "illegal argument"; break;
    default: break;
  }
  return Errorf("netstack: %s", text);
}

// ---- TCP connections

// Shared between a Conn and lwIP's callbacks (which run in the stack's
// thread with the core lock held, and never call out of this file).
struct TcpState {
  std::mutex mu;
  std::condition_variable cv;
  tcp_pcb* pcb = nullptr;  // under the core lock; null once lwIP freed it
  // Received and not yet read: lwIP's own buffers as they came (no copy;
  // freeing a pbuf needs no core lock), the first one read up to inOff.
  std::deque<pbuf*> in;
  size_t inOff = 0;
  size_t inBytes = 0;
  // Counts the peer's acknowledgements; a writer waiting for send room
  // waits for it to move.
  uint64_t acked = 0;
  bool eof = false;
  bool connected = false;
  Error err;
  bool closed = false;

  ~TcpState() {
    for (pbuf* p : in) pbuf_free(p);
  }
};

err_t OnRecv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* st = static_cast<TcpState*>(arg);
  if (!st) {
    if (p) pbuf_free(p);
    return ERR_OK;
  }
  // The end of a write on the other side (PSH) is acknowledged at once
  // rather than after the delayed-ACK timer: the sender may be waiting for
  // it to send the rest of a short transfer.
  if (p && (p->flags & PBUF_FLAG_PUSH)) tcp_ack_now(pcb);
  bool wake;
  {
    std::lock_guard lk(st->mu);
    wake = st->in.empty();
    if (!p) {
      st->eof = true;
      wake = true;
    } else if (p->tot_len) {
      st->inBytes += p->tot_len;
      st->in.push_back(p);
      p = nullptr;  // the reader frees it
    }
  }
  // A reader waits only for an empty buffer to fill.
  if (wake) st->cv.notify_all();
  if (p) pbuf_free(p);
  return ERR_OK;
}

err_t OnSent(void* arg, tcp_pcb* pcb, u16_t) {
  if (auto* st = static_cast<TcpState*>(arg)) {
    {
      std::lock_guard lk(st->mu);
      st->acked++;
    }
    // A waiting writer wants 64 KiB of room (or less for a short write): no
    // wake-up for every acknowledgement of a bulk transfer.
    if (tcp_sndbuf(pcb) >= 0xffff || pcb->snd_queuelen == 0) st->cv.notify_all();
  }
  return ERR_OK;
}

void OnErr(void* arg, err_t e) {
  auto* st = static_cast<TcpState*>(arg);
  if (!st) return;
  {
    std::lock_guard lk(st->mu);
    st->pcb = nullptr;  // lwIP has freed it
    st->err = LwipError(e);
  }
  st->cv.notify_all();
}

err_t OnConnected(void* arg, tcp_pcb*, err_t e) {
  auto* st = static_cast<TcpState*>(arg);
  if (!st) return ERR_OK;
  {
    std::lock_guard lk(st->mu);
    if (e == ERR_OK) st->connected = true;
    else st->err = LwipError(e);
  }
  st->cv.notify_all();
  return ERR_OK;
}

void Attach(tcp_pcb* pcb, TcpState* st) {
  // Like the system's sockets in this product, segments go out at once:
  // Nagle together with the peer's delayed ACK stalls request/response
  // exchanges for a whole timer tick.
  tcp_nagle_disable(pcb);
  tcp_arg(pcb, st);
  tcp_recv(pcb, OnRecv);
  tcp_sent(pcb, OnSent);
  tcp_err(pcb, OnErr);
}

void Detach(tcp_pcb* pcb) {
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
}

class TcpConn final : public Conn {
 public:
  TcpConn(std::shared_ptr<TcpState> st, IPAddrPort local, IPAddrPort remote)
      : st_(std::move(st)), local_(local), remote_(remote) {}
  ~TcpConn() override { Close(); }

  Result<size_t> Read(std::span<uint8_t> buf, Duration timeout) override {
    size_t n = 0;
    thread_local std::vector<pbuf*> done;
    done.clear();
    {
      std::unique_lock lk(st_->mu);
      auto ready = [&] { return !st_->in.empty() || st_->eof || st_->err || st_->closed; };
      if (timeout.count() > 0) {
        if (!st_->cv.wait_for(lk, timeout, ready)) return Errorf("read tcp %s: i/o timeout", remote_.String());
      } else {
        st_->cv.wait(lk, ready);
      }
      if (st_->closed) return Errorf("read tcp %s: use of closed connection", remote_.String());
      if (st_->in.empty()) {
        if (st_->eof) return size_t{0};
        return st_->err;
      }
      while (n < buf.size() && !st_->in.empty()) {
        pbuf* seg = st_->in.front();
        const size_t k = std::min<size_t>(buf.size() - n, seg->tot_len - st_->inOff);
        pbuf_copy_partial(seg, buf.data() + n, static_cast<u16_t>(k), static_cast<u16_t>(st_->inOff));
        n += k;
        st_->inOff += k;
        if (st_->inOff == seg->tot_len) {
          st_->in.pop_front();
          st_->inOff = 0;
          done.push_back(seg);
        }
      }
      st_->inBytes -= n;
    }
    for (pbuf* d : done) pbuf_free(d);
    // Open the receive window only as the application consumes (lwIP takes
    // at most 64 KiB per call).
    Core core;
    for (size_t left = n; st_->pcb && left > 0;) {
      const size_t k = std::min<size_t>(left, 0xffff);
      tcp_recved(st_->pcb, static_cast<u16_t>(k));
      left -= k;
    }
    return n;
  }

  Error Write(std::span<const uint8_t> buf) override {
    while (!buf.empty()) {
      size_t sent = 0;
      uint64_t acked = 0;
      {
        Core core;
        if (!st_->pcb) {
          std::lock_guard lk(st_->mu);
          return st_->err ? st_->err : Errorf("write tcp %s: connection closed", remote_.String());
        }
        // Everything that fits the send buffer, in writes of at most 64 KiB
        // (lwIP's limit per call), then one output. Each write walks lwIP's
        // whole queue of unsent segments, so a nearly full buffer waits for
        // 64 KiB of room (or room for the rest) rather than taking a few
        // bytes at a time.
        const size_t want = std::min(buf.size(), size_t{0xffff});
        if (tcp_sndbuf(st_->pcb) >= want) {
          while (sent < buf.size()) {
            const size_t room = tcp_sndbuf(st_->pcb);
            const size_t chunk = std::min({buf.size() - sent, room, size_t{0xffff}});
            if (chunk == 0 || (chunk < want && chunk < buf.size() - sent && sent > 0)) break;
            err_t e = tcp_write(st_->pcb, buf.data() + sent, static_cast<u16_t>(chunk), TCP_WRITE_FLAG_COPY);
            if (e == ERR_MEM) break;
            if (e != ERR_OK) return LwipError(e);
            sent += chunk;
          }
        }
        tcp_output(st_->pcb);
        if (sent == 0) {
          // Acknowledgements are counted under the core lock too: one that
          // comes after this moment moves the count.
          std::lock_guard lk(st_->mu);
          acked = st_->acked;
        }
      }
      if (sent == 0) {
        // Wait for the peer to acknowledge something.
        std::unique_lock lk(st_->mu);
        st_->cv.wait_for(lk, std::chrono::seconds(1),
                         [&] { return st_->acked != acked || st_->closed || st_->err; });
        if (st_->closed) return Errorf("write tcp %s: use of closed connection", remote_.String());
        if (st_->err) return st_->err;
        continue;
      }
      buf = buf.subspan(sent);
    }
    return Error();
  }

  Error CloseWrite() override {
    Core core;
    if (!st_->pcb) return NewError("connection closed");
    err_t e = tcp_shutdown(st_->pcb, 0, 1);
    return e == ERR_OK ? Error() : LwipError(e);
  }

  void Close() override {
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
    }
    st_->cv.notify_all();
    Core core;
    if (tcp_pcb* pcb = st_->pcb) {
      Detach(pcb);
      st_->pcb = nullptr;
      if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
    }
  }

  IPAddrPort LocalAddr() const override { return local_; }
  IPAddrPort RemoteAddr() const override { return remote_; }

 private:
  std::shared_ptr<TcpState> st_;
  IPAddrPort local_, remote_;
};

// ---- listeners

struct ListenState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::unique_ptr<Conn>> ready;
  bool closed = false;
};

err_t OnAccept(void* arg, tcp_pcb* newpcb, err_t e) {
  auto* ls = static_cast<ListenState*>(arg);
  if (!ls || e != ERR_OK || !newpcb) return ERR_VAL;
  auto st = std::make_shared<TcpState>();
  st->pcb = newpcb;
  st->connected = true;
  Attach(newpcb, st.get());
  IPAddrPort local(FromLwip(&newpcb->local_ip), newpcb->local_port);
  IPAddrPort remote(FromLwip(&newpcb->remote_ip), newpcb->remote_port);
  {
    std::lock_guard lk(ls->mu);
    if (ls->closed || ls->ready.size() >= 128) {
      Detach(newpcb);
      tcp_abort(newpcb);
      return ERR_ABRT;
    }
    ls->ready.push_back(std::make_unique<TcpConn>(st, local, remote));
  }
  ls->cv.notify_all();
  return ERR_OK;
}

class TcpListener final : public Listener {
 public:
  TcpListener(tcp_pcb* pcb, IPAddrPort addr) : pcb_(pcb), addr_(addr), st_(std::make_shared<ListenState>()) {
    tcp_arg(pcb_, st_.get());
    tcp_accept(pcb_, OnAccept);
  }
  ~TcpListener() override { Close(); }

  Result<std::unique_ptr<Conn>> Accept(const Context& ctx) override {
    std::unique_lock lk(st_->mu);
    while (st_->ready.empty() && !st_->closed && !ctx.Done()) st_->cv.wait_for(lk, std::chrono::milliseconds(100));
    if (st_->closed) return Errorf("accept tcp %s: use of closed network connection", addr_.String());
    if (st_->ready.empty()) return ctx.Err();
    auto c = std::move(st_->ready.front());
    st_->ready.pop_front();
    return c;
  }

  void Close() override {
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
    }
    st_->cv.notify_all();
    {
      Core core;
      tcp_arg(pcb_, nullptr);
      tcp_accept(pcb_, nullptr);
      tcp_close(pcb_);
    }
    // Connections accepted but never taken are dropped with the listener;
    // each takes the core lock to close, so not while it is held.
    decltype(st_->ready) dropped;
    {
      std::lock_guard lk(st_->mu);
      dropped.swap(st_->ready);
    }
  }

  IPAddrPort Addr() const override { return addr_; }

 private:
  tcp_pcb* pcb_;
  IPAddrPort addr_;
  std::shared_ptr<ListenState> st_;
};

// ---- UDP

struct Datagram {
  std::vector<uint8_t> data;
  IPAddrPort from;
};

struct UdpState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Datagram> in;
  bool closed = false;
};

void OnUdpRecv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* st = static_cast<UdpState*>(arg);
  if (st && p) {
    Datagram d;
    d.data.resize(p->tot_len);
    pbuf_copy_partial(p, d.data.data(), p->tot_len, 0);
    d.from = IPAddrPort(FromLwip(addr), port);
    {
      std::lock_guard lk(st->mu);
      // Bounded: a slow reader loses datagrams, as with a kernel socket.
      if (st->in.size() < 512) st->in.push_back(std::move(d));
    }
    st->cv.notify_all();
  }
  if (p) pbuf_free(p);
}

class UdpSock final : public UDPConn {
 public:
  UdpSock(udp_pcb* pcb, std::optional<IPAddrPort> remote) : pcb_(pcb), remote_(remote), st_(std::make_shared<UdpState>()) {
    udp_recv(pcb_, OnUdpRecv, st_.get());
  }
  ~UdpSock() override { Close(); }

  Result<size_t> ReadFrom(std::span<uint8_t> buf, IPAddrPort& from, const Context& ctx) override {
    std::unique_lock lk(st_->mu);
    while (st_->in.empty() && !st_->closed && !ctx.Done()) st_->cv.wait_for(lk, std::chrono::milliseconds(100));
    if (st_->closed) return NewError("read udp: use of closed network connection");
    if (st_->in.empty()) return ctx.Err();
    Datagram d = std::move(st_->in.front());
    st_->in.pop_front();
    size_t n = std::min(buf.size(), d.data.size());
    std::copy_n(d.data.begin(), n, buf.begin());
    from = d.from;
    return n;
  }

  Error WriteTo(std::span<const uint8_t> buf, const IPAddrPort& to) override {
    if (buf.size() > 0xffff) return NewError("write udp: message too long");
    pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(buf.size()), PBUF_RAM);
    if (!p) return NewError("write udp: out of memory");
    pbuf_take(p, buf.data(), static_cast<u16_t>(buf.size()));
    ip_addr_t dst = ToLwip(to.Addr());
    err_t e;
    {
      Core core;
      e = closed_ ? static_cast<err_t>(ERR_CLSD) : udp_sendto(pcb_, p, &dst, to.Port());
    }
    pbuf_free(p);
    return e == ERR_OK ? Error() : LwipError(e);
  }

  Error Write(std::span<const uint8_t> buf) override {
    if (!remote_) return NewError("write udp: not connected");
    return WriteTo(buf, *remote_);
  }

  void Close() override {
    {
      std::lock_guard lk(st_->mu);
      if (st_->closed) return;
      st_->closed = true;
    }
    st_->cv.notify_all();
    Core core;
    closed_ = true;
    udp_recv(pcb_, nullptr, nullptr);
    udp_remove(pcb_);
  }

  IPAddrPort LocalAddr() const override {
    Core core;
    return IPAddrPort(FromLwip(&pcb_->local_ip), pcb_->local_port);
  }

 private:
  udp_pcb* pcb_;
  std::optional<IPAddrPort> remote_;
  std::shared_ptr<UdpState> st_;
  bool closed_ = false;  // under the core lock
};

// ---- the interface and its TUN end

class Stack final : public NetStackTun {
 public:
  Stack(std::vector<IPAddr> addrs, IPAddr dns, int mtu) : addrs_(std::move(addrs)), dns_(dns), mtu_(mtu) {}

  ~Stack() override { Close(); }

  Error Start() {
    EnsureStack();
    std::memset(&netif_, 0, sizeof netif_);
    ip4_addr_t ip, mask, gw;
    ip4_addr_set_zero(&ip);
    ip4_addr_set_zero(&mask);  // every destination routes here
    ip4_addr_set_zero(&gw);
    for (const auto& a : addrs_) {
      if (a.Is4()) {
        auto b = a.Bytes();
        IP4_ADDR(&ip, b[0], b[1], b[2], b[3]);
      }
    }
    Core core;
    // Input runs under the core lock on WireGuard's own thread (Write), not
    // through a hand-over to lwIP's thread per packet.
    if (!netif_add(&netif_, &ip, &mask, &gw, this, InitNetif, ip_input)) return NewError("netstack: netif_add failed");
    netif_.ip6_autoconfig_enabled = 0;  // addresses come from management only
    netif_.rs_count = 0;                // and no router solicitations
    for (const auto& a : addrs_) {
      if (!a.Is6()) continue;
      ip6_addr_t v6;
      std::memcpy(v6.addr, a.Bytes().data(), 16);
      ip6_addr_clear_zone(&v6);
      s8_t idx = 0;
      if (netif_add_ip6_address(&netif_, &v6, &idx) == ERR_OK) netif_ip6_addr_set_state(&netif_, idx, IP6_ADDR_VALID);
    }
    netif_set_default(&netif_);
    netif_set_link_up(&netif_);
    netif_set_up(&netif_);
    added_ = true;
    return Error();
  }

  // TunDevice: packets the stack sends, and packets for the stack. Both move
  // in batches: one wake-up and one lock per batch, not per packet.
  Result<size_t> Read(std::span<wg::PacketBuf> bufs, std::span<size_t> sizes, size_t offset) override {
    thread_local std::vector<std::vector<uint8_t>> batch;
    batch.clear();
    {
      std::unique_lock lk(outMu_);
      outCv_.wait(lk, [&] { return !out_.empty() || outClosed_; });
      if (out_.empty()) return NewError("netstack tun closed");
      while (!out_.empty() && batch.size() < bufs.size()) {
        batch.push_back(std::move(out_.front()));
        out_.pop_front();
      }
    }
    size_t n = 0;
    for (auto& p : batch) {
      const size_t len = std::min(p.size(), bufs[n].size() - offset);
      std::memcpy(bufs[n].data() + offset, p.data(), len);
      sizes[n++] = len;
    }
    {
      std::lock_guard lk(outMu_);
      for (auto& p : batch)
        if (spare_.size() < kSpare) spare_.push_back(std::move(p));
    }
    batch.clear();
    return n;
  }

  Error Write(std::span<const wg::PacketBuf> bufs, std::span<const size_t> sizes, size_t offset) override {
    if (closed_.load()) return NewError("netstack tun closed");
    Core core;
    if (!added_) return NewError("netstack tun closed");
    for (size_t i = 0; i < bufs.size(); ++i) {
      if (sizes[i] == 0 || sizes[i] > 0xffff) continue;
      pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(sizes[i]), PBUF_RAM);
      if (!p) continue;
      pbuf_take(p, bufs[i].data() + offset, static_cast<u16_t>(sizes[i]));
      if (netif_.input(p, &netif_) != ERR_OK) pbuf_free(p);
    }
    return Error();
  }

  size_t BatchSize() const override { return 64; }
  std::string Name() const override { return "netstack"; }
  int MTU() const override { return mtu_; }

  Error Close() override {
    if (closed_.exchange(true)) return Error();
    {
      std::lock_guard lk(outMu_);
      outClosed_ = true;
      out_.clear();
    }
    outCv_.notify_all();
    Core core;
    if (added_) {
      netif_set_down(&netif_);
      netif_remove(&netif_);
      added_ = false;
    }
    return Error();
  }

  // Net
  Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, const IPAddrPort& remote) override {
    auto st = std::make_shared<TcpState>();
    ip_addr_t dst = ToLwip(remote.Addr());
    {
      Core core;
      tcp_pcb* pcb = tcp_new_ip_type(remote.Addr().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
      if (!pcb) return NewError("netstack: out of memory");
      BindToOurNetif(pcb);
      st->pcb = pcb;
      Attach(pcb, st.get());
      err_t e = tcp_connect(pcb, &dst, remote.Port(), OnConnected);
      if (e != ERR_OK) {
        Detach(pcb);
        tcp_abort(pcb);
        st->pcb = nullptr;
        return Errorf("dial tcp %s: %w", remote.String(), LwipError(e));
      }
    }
    {
      std::unique_lock lk(st->mu);
      while (!st->connected && !st->err && !ctx.Done()) st->cv.wait_for(lk, std::chrono::milliseconds(50));
      if (!st->connected) {
        Error err = st->err ? st->err : ctx.Err();
        lk.unlock();
        Core core;
        if (st->pcb) {
          Detach(st->pcb);
          tcp_abort(st->pcb);
          st->pcb = nullptr;
        }
        return Errorf("dial tcp %s: %w", remote.String(), err);
      }
    }
    IPAddrPort local;
    {
      Core core;
      if (st->pcb) local = IPAddrPort(FromLwip(&st->pcb->local_ip), st->pcb->local_port);
    }
    return std::unique_ptr<Conn>(new TcpConn(st, local, remote));
  }

  Result<std::unique_ptr<Listener>> ListenTCP(const IPAddrPort& local) override {
    Core core;
    tcp_pcb* pcb = tcp_new_ip_type(local.Addr().IsValid() && local.Addr().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_ANY);
    if (!pcb) return NewError("netstack: out of memory");
    BindToOurNetif(pcb);
    ip_addr_t addr = local.Addr().IsValid() ? ToLwip(local.Addr()) : ip_addr_t(*IP_ANY_TYPE);
    err_t e = tcp_bind(pcb, &addr, local.Port());
    if (e != ERR_OK) {
      tcp_abort(pcb);
      return Errorf("listen tcp %s: %w", local.String(), LwipError(e));
    }
    tcp_pcb* lpcb = tcp_listen_with_backlog(pcb, 128);
    if (!lpcb) {
      tcp_abort(pcb);
      return Errorf("listen tcp %s: out of memory", local.String());
    }
    IPAddrPort bound(local.Addr(), lpcb->local_port);
    return std::unique_ptr<Listener>(new TcpListener(lpcb, bound));
  }

  Result<std::unique_ptr<UDPConn>> ListenUDP(const IPAddrPort& local) override {
    Core core;
    udp_pcb* pcb = udp_new_ip_type(local.Addr().IsValid() && local.Addr().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_ANY);
    if (!pcb) return NewError("netstack: out of memory");
    udp_bind_netif(pcb, &netif_);
    ip_addr_t addr = local.Addr().IsValid() ? ToLwip(local.Addr()) : ip_addr_t(*IP_ANY_TYPE);
    err_t e = udp_bind(pcb, &addr, local.Port());
    if (e != ERR_OK) {
      udp_remove(pcb);
      return Errorf("listen udp %s: %w", local.String(), LwipError(e));
    }
    return std::unique_ptr<UDPConn>(new UdpSock(pcb, std::nullopt));
  }

  Result<std::unique_ptr<UDPConn>> DialUDP(const IPAddrPort& remote) override {
    Core core;
    udp_pcb* pcb = udp_new_ip_type(remote.Addr().Is4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (!pcb) return NewError("netstack: out of memory");
    udp_bind_netif(pcb, &netif_);
    ip_addr_t any = *IP_ANY_TYPE;
    udp_bind(pcb, &any, 0);
    return std::unique_ptr<UDPConn>(new UdpSock(pcb, remote));
  }

 private:
  // lwIP is one stack per process, and every interface of this process
  // (two embedded clients, say) is a netif in it. A socket bound to its own
  // netif sends through this interface's tunnel and only takes packets that
  // came in on it; unbound, a packet for another local netif's address
  // would be handed over inside lwIP and never cross WireGuard.
  void BindToOurNetif(tcp_pcb* pcb) { tcp_bind_netif(pcb, &netif_); }

  static err_t InitNetif(struct netif* n) {
    auto* self = static_cast<Stack*>(n->state);
    n->name[0] = 's';
    n->name[1] = 'l';
    n->mtu = static_cast<u16_t>(self->mtu_);
    n->mtu6 = static_cast<u16_t>(self->mtu_);
    n->output = [](struct netif* nif, pbuf* p, const ip4_addr_t*) { return static_cast<Stack*>(nif->state)->Output(p); };
    n->output_ip6 = [](struct netif* nif, pbuf* p, const ip6_addr_t*) {
      return static_cast<Stack*>(nif->state)->Output(p);
    };
    n->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
  }

  // Under the core lock: copy out and queue; WireGuard's reader takes the
  // queue in batches. A full queue drops the packet, as a full device
  // would.
  err_t Output(pbuf* p) {
    bool wake;
    {
      std::lock_guard lk(outMu_);
      if (outClosed_ || out_.size() >= kOutQueue) return ERR_OK;
      std::vector<uint8_t> pkt;
      if (!spare_.empty()) {
        pkt = std::move(spare_.back());
        spare_.pop_back();
      }
      pkt.resize(p->tot_len);
      pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
      wake = out_.empty();
      out_.push_back(std::move(pkt));
    }
    // The reader waits only for an empty queue.
    if (wake) outCv_.notify_one();
    return ERR_OK;
  }

  std::vector<IPAddr> addrs_;
  IPAddr dns_;
  int mtu_;
  struct netif netif_;
  bool added_ = false;  // under the core lock
  std::atomic<bool> closed_{false};
  // Packets the stack sent, for WireGuard's reader; bounded.
  static constexpr size_t kOutQueue = 8192;
  static constexpr size_t kSpare = 1024;
  std::mutex outMu_;
  std::condition_variable outCv_;
  std::deque<std::vector<uint8_t>> out_;
  std::vector<std::vector<uint8_t>> spare_;  // buffers of taken packets, reused
  bool outClosed_ = false;
};

}  // namespace

Result<std::shared_ptr<NetStackTun>> NetStackTun::Create(const std::vector<IPAddr>& addresses, const IPAddr& dns,
                                                         int mtu) {
  auto s = std::make_shared<Stack>(addresses, dns, mtu);
  if (auto err = s->Start()) return err;
  return std::shared_ptr<NetStackTun>(s);
}

size_t TCPWindowBytes() { return static_cast<size_t>(TCP_WND); }

Result<IPAddr> LastUsableIP(const Prefix& network) {
  if (!network.IsValid()) return NewError("invalid network");
  Prefix m = network.Masked();
  auto raw = m.Addr().Raw16();
  int total = m.Addr().BitLen();
  for (int i = m.Bits(); i < total; ++i) raw[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  // Broadcast minus one.
  for (int i = total / 8 - 1; i >= 0; --i) {
    if (raw[i]-- != 0) break;
  }
  IPAddr last = m.Addr().Is4() ? IPAddr::V4(raw[0], raw[1], raw[2], raw[3]) : IPAddr::V6(raw);
  if (!m.Contains(last)) return Errorf("network %s has no usable address", network.String());
  return last;
}

}  // namespace sl::iface::netstack
