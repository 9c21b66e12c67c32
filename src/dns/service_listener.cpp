// The listener service: UDP and TCP sockets of the host.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <deque>

#include "core/context_asio.hpp"
#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "dns/runtime_asio.hpp"
#include "dns/service.hpp"

namespace sl::dns {

namespace asio = boost::asio;
using asio::awaitable;
using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

namespace {

// Caps on open TCP connections per listener; a connection accepted beyond this is closed at once
// without being served.
constexpr size_t kMaxTCPConns = 256;
// Queries on one TCP connection still waiting for an answer; reaching this ends the connection.
constexpr size_t kMaxTCPPending = 32;
// Limit on reading one whole message (both the length prefix and the body); it starts afresh for
// each message.
constexpr Duration kTCPIdle = std::chrono::seconds(10);
// How long Stop waits for the serving coroutines to finish before it goes on.
constexpr Duration kStopLimit = std::chrono::seconds(5);
// Accept failures back off by doubling from the minimum, for example 5, 10, 20 ms and so on,
// capped at the maximum, and reset after a successful accept.
constexpr Duration kAcceptBackoffMin = std::chrono::milliseconds(5);
constexpr Duration kAcceptBackoffMax = std::chrono::seconds(1);
// Shared by every listener, so accept failure warnings go through one rate-limited budget.
LogBudget acceptLog(1);

asio::ip::address ToAsio(const IPAddr& ip) {
  // Boost takes the IPv4 address as a host-order integer.
  if (ip.Is4()) return asio::ip::address_v4(ip.V4HostOrder());
  return asio::ip::address_v6(ip.Raw16());
}

IPAddrPort FromAsio(const asio::ip::address& a, uint16_t port) {
  if (a.is_v4()) return IPAddrPort(IPAddr::V4(a.to_v4().to_uint()), port);
  auto b = a.to_v6().to_bytes();
  std::array<uint8_t, 16> arr;
  std::copy(b.begin(), b.end(), arr.begin());
  return IPAddrPort(IPAddr::V6(arr).Unmap(), port);
}

// Parses a query; a malformed one that still has a header gets FORMERR.
std::optional<Message> ParseQuery(std::span<const uint8_t> data, std::vector<uint8_t>* formerr) {
  auto m = Message::Unpack(data);
  if (m.ok()) {
    // Responses sent to the server are dropped silently, so no FORMERR goes back either.
    if (m->hdr.response) return std::nullopt;
    return std::move(*m);
  }
  // Only input of at least 12 bytes (a full header) with the QR bit clear gets a reply; anything
  // shorter, or a response, is dropped.
  if (data.size() >= 12 && (data[2] & 0x80) == 0) {
    Message e;
    e.hdr.id = static_cast<uint16_t>((data[0] << 8) | data[1]);
    e.hdr.response = true;
    // The opcode is bits 3 to 6 of the third byte; for example 0x28 gives (0x28 >> 3) & 0xF = 5,
    // which is echoed back with rcode FORMERR and the same id.
    e.hdr.opcode = static_cast<uint8_t>((data[2] >> 3) & 0xF);
    e.hdr.rcode = rcode::FormatError;
    // If packing fails, formerr stays empty and the caller treats the query as silently dropped.
    if (auto w = e.Pack(); w.ok()) *formerr = std::move(*w);
  }
  return std::nullopt;
}

// Serves DNS on host UDP and TCP sockets bound to one address and port. Listen picks the sockets
// and starts one UDP and one TCP coroutine on the runtime's io_context, plus one coroutine per
// accepted connection. tasks_ counts these so Stop can wait for them, and it then undoes the
// forwarder and DNAT that Listen set up.
class ListenerService final : public Service, public std::enable_shared_from_this<ListenerService> {
 public:
  ListenerService(Runtime& rt, DispatchFn dispatch, ListenerOptions opts)
      : io_(IoContext(rt)), dispatch_(std::move(dispatch)), opts_(std::move(opts)) {}
  // Stopping here waits for the coroutines, which hold shared_from_this, so in practice this runs
  // only after they have ended.
  ~ListenerService() override { Stop(); }

  Error Listen() override;
  void Stop() override;
  bool Running() const override {
    std::lock_guard lock(mu_);
    return running_;
  }
  IPAddr RuntimeIP() const override {
    std::lock_guard lock(mu_);
    return ip_;
  }
  uint16_t RuntimePort() const override {
    std::lock_guard lock(mu_);
    return reportPort_;
  }

 private:
  struct Sockets {
    std::shared_ptr<udp::socket> u;
    std::shared_ptr<tcp::acceptor> t;
  };
  // On failure the UDP socket already opened is closed, so a partial bind leaves nothing held.
  Result<Sockets> TryBind(const IPAddr& ip, uint16_t port, bool logFailures);
  awaitable<void> ServeUDP(std::shared_ptr<udp::socket> sock);
  awaitable<void> ServeTCP(std::shared_ptr<tcp::acceptor> acc);
  awaitable<void> ServeConn(std::shared_ptr<tcp::socket> sock);
  void TaskEnded();

  asio::io_context& io_;
  DispatchFn dispatch_;
  ListenerOptions opts_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool running_ = false;
  IPAddr ip_;
  uint16_t port_ = 0;        // where the sockets are
  uint16_t reportPort_ = 0;  // what the host is told (53 behind a forwarder)
  bool forwarderLoaded_ = false;
  bool dnatAdded_ = false;
  Sockets socks_;
  int tasks_ = 0;
  size_t tcpConns_ = 0;
  // Held through a shared pointer so the close task posted by Stop can walk the list after the
  // lock is released; weak entries let closed connections go away without unregistering.
  std::shared_ptr<std::vector<std::weak_ptr<tcp::socket>>> conns_ =
      std::make_shared<std::vector<std::weak_ptr<tcp::socket>>>();
};

Result<ListenerService::Sockets> ListenerService::TryBind(const IPAddr& ip, uint16_t port, bool logFailures) {
  Sockets s;
  IPAddrPort ap(ip, port);
  boost::system::error_code ec;
  udp::endpoint uep(ToAsio(ip), port);
  s.u = std::make_shared<udp::socket>(io_);
  s.u->open(uep.protocol(), ec);
  if (!ec) s.u->bind(uep, ec);
  if (ec) {
    if (logFailures) log::Warnf("binding dns UDP on %s is not available: %s", ap.String(), ec.message());
    return Errorf("bind udp %s: %s", ap.String(), ec.message());
  }
  tcp::endpoint tep(ToAsio(ip), port);
  s.t = std::make_shared<tcp::acceptor>(io_);
  s.t->open(tep.protocol(), ec);
  // reuse_address lets the TCP port be bound again while older connections on it are still in
  // TIME_WAIT.
  if (!ec) s.t->set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) s.t->bind(tep, ec);
  if (!ec) s.t->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (logFailures) log::Warnf("binding dns TCP on %s is not available: %s", ap.String(), ec.message());
    s.u->close(ec);
    return Errorf("bind tcp %s: %s", ap.String(), ec.message());
  }
  return s;
}

Error ListenerService::Listen() {
  {
    std::lock_guard lock(mu_);
    if (running_) return Error();
  }
  std::optional<Sockets> socks;
  IPAddr ip;
  uint16_t port = 0, report = 0;
  bool fwd = false;
  // A custom address is bound exactly, and its failure is returned with no fallback to the
  // candidates.
  if (opts_.customAddr) {
    auto s = TryBind(opts_.customAddr->Addr(), opts_.customAddr->Port(), true);
    if (!s.ok()) return s.error();
    socks = std::move(*s);
    ip = opts_.customAddr->Addr();
    port = report = opts_.customAddr->Port();
  } else {
    std::vector<IPAddr> cands;
    // Order of attempts: every candidate on the main port (overlay address first), then port 53 of
    // the overlay forwarded to another port, then every candidate on the alternate port.
    if (opts_.overlayIP.IsValid()) cands.push_back(opts_.overlayIP);
    for (const auto& c : opts_.candidates) cands.push_back(c);
    for (const auto& c : cands) {
      if (auto s = TryBind(c, opts_.port, true); s.ok()) {
        socks = std::move(*s);
        ip = c;
        port = report = opts_.port;
        break;
      }
    }
    if (!socks && opts_.forwarder && opts_.overlayIP.IsValid()) {
      // Port 53 of the overlay address forwarded to a free port.
      std::optional<Sockets> s;
      uint16_t p = opts_.altPort;
      // If the alternate port is taken, the port the system gave the UDP socket is used, and UDP
      // and TCP are then bound together on it; if that fails, the forwarder path is skipped.
      if (auto b = TryBind(opts_.overlayIP, opts_.altPort, false); b.ok()) {
        s = std::move(*b);
      } else if (auto r = TryBind(opts_.overlayIP, 0, false); r.ok()) {
        s = std::move(*r);
        p = s->u->local_endpoint().port();
        boost::system::error_code ec;
        s->t->close(ec);
        if (auto t2 = TryBind(opts_.overlayIP, p, false); t2.ok()) {
          s->u->close(ec);
          s = std::move(*t2);
        } else {
          s.reset();
        }
      }
      if (s) {
        // When the forwarder fails to load, its sockets are closed and the search goes on to the
        // alternate port.
        if (auto err = opts_.forwarder->Load(opts_.overlayIP, p)) {
          log::Warnf("failed to load the dns forwarder: %v", err);
          boost::system::error_code ec;
          s->u->close(ec);
          s->t->close(ec);
        } else {
          socks = std::move(*s);
          ip = opts_.overlayIP;
          port = p;
          // Behind the forwarder the host is told port 53 while the sockets sit on p.
          report = opts_.port;
          fwd = true;
        }
      }
    }
    if (!socks) {
      for (const auto& c : cands) {
        if (auto s = TryBind(c, opts_.altPort, true); s.ok()) {
          socks = std::move(*s);
          ip = c;
          port = report = opts_.altPort;
          break;
        }
      }
    }
    if (!socks) return Errorf("failed to find a free port for DNS server");
  }
  // Only a custom address with port 0 reaches here with port 0; the UDP socket's actual port is
  // then used and reported.
  if (port == 0) port = report = socks->u->local_endpoint().port();

  bool dnat = false;
  // The forwarder covers UDP; TCP to port 53 needs this DNAT rule, and Stop removes it only if it
  // was added.
  if (fwd && port != 53 && opts_.addDNAT) {
    if (auto err = opts_.addDNAT(ip, 53, port)) {
      log::Warnf("failed to add DNS TCP DNAT rule, TCP DNS on port 53 will not work: %v", err);
    } else {
      log::Infof("added DNS TCP DNAT rule: %s:%d -> %s:%d", ip.String(), 53, ip.String(), port);
      dnat = true;
    }
  }
  {
    std::lock_guard lock(mu_);
    running_ = true;
    ip_ = ip;
    port_ = port;
    reportPort_ = report;
    forwarderLoaded_ = fwd;
    dnatAdded_ = dnat;
    socks_ = *socks;
    // Counted before spawning so that a Stop racing with the coroutines' start still waits for
    // both.
    tasks_ += 2;
  }
  log::Infof("starting dns on %s (UDP + TCP)", IPAddrPort(ip, port).String());
  auto self = shared_from_this();
  asio::co_spawn(io_, [self, u = socks->u]() { return self->ServeUDP(u); }, asio::detached);
  asio::co_spawn(io_, [self, t = socks->t]() { return self->ServeTCP(t); }, asio::detached);
  return Error();
}

void ListenerService::TaskEnded() {
  std::lock_guard lock(mu_);
  if (--tasks_ == 0) cv_.notify_all();
}

namespace {

class UDPWriter final : public ResponseWriter {
 public:
  UDPWriter(std::shared_ptr<udp::socket> sock, udp::endpoint to, IPAddrPort local, IPAddrPort remote, uint16_t max)
      : sock_(std::move(sock)), to_(to), local_(local), remote_(remote), max_(max) {}
  Error WriteMsg(const Message& m) override {
    // Only the first answer for a query is sent; later calls get an error.
    if (written_.exchange(true)) return Errorf("dns response already written");
    Message out = m;
    // The answer is cut to the UDP size the query advertised.
    if (out.Len() > max_) out.Truncate(max_);
    auto wire = out.Pack();
    if (!wire.ok()) return wire.error();
    auto buf = std::make_shared<std::vector<uint8_t>>(std::move(*wire));
    // The send runs on the socket's executor, so handlers may answer from any thread; the buffer
    // is shared so it outlives this call.
    asio::post(sock_->get_executor(), [sock = sock_, to = to_, buf] {
      boost::system::error_code ec;
      sock->send_to(asio::buffer(*buf), to, 0, ec);
      if (ec) log::Debugf("write dns answer to %s: %s", to.address().to_string(), ec.message());
    });
    return Error();
  }
  IPAddrPort LocalAddr() const override { return local_; }
  IPAddrPort RemoteAddr() const override { return remote_; }
  std::string_view Network() const override { return "udp"; }

 private:
  std::shared_ptr<udp::socket> sock_;
  udp::endpoint to_;
  IPAddrPort local_, remote_;
  uint16_t max_;
  std::atomic<bool> written_{false};
};

// Answers on one TCP connection, written in order of completion, one at a
// time.
struct TCPConnState : std::enable_shared_from_this<TCPConnState> {
  // The connection's state is touched only on the I/O thread (through posts), so it needs no lock.
  std::shared_ptr<tcp::socket> sock;
  std::deque<std::shared_ptr<std::vector<uint8_t>>> queue;
  bool writing = false;
  size_t pending = 0;  // queries without an answer yet
  // Runs on the I/O thread.
  void Enqueue(std::shared_ptr<std::vector<uint8_t>> b) {
    queue.push_back(std::move(b));
    // At most one async_write runs at a time; the completion handler starts the next one.
    if (!writing) WriteNext();
  }
  void WriteNext() {
    if (queue.empty()) {
      writing = false;
      return;
    }
    writing = true;
    auto b = queue.front();
    queue.pop_front();
    auto self = shared_from_this();
    // The handler captures the buffer so it stays alive until the write completes.
    asio::async_write(*sock, asio::buffer(*b), [self, b](boost::system::error_code ec, size_t) {
      if (ec) {
        // On a write error all queued answers are dropped and the socket is closed, which also
        // ends the read loop in ServeConn.
        self->queue.clear();
        self->writing = false;
        boost::system::error_code ig;
        self->sock->close(ig);
        return;
      }
      self->WriteNext();
    });
  }
};

class TCPWriter final : public ResponseWriter {
 public:
  TCPWriter(std::shared_ptr<TCPConnState> st, IPAddrPort local, IPAddrPort remote)
      : st_(std::move(st)), local_(local), remote_(remote) {}
  Error WriteMsg(const Message& m) override {
    if (written_.exchange(true)) return Errorf("dns response already written");
    Message out = m;
    // The two-byte length prefix can express at most 65535 bytes.
    if (out.Len() > 65535) out.Truncate(65535);
    auto wire = out.Pack();
    if (!wire.ok()) return wire.error();
    auto buf = std::make_shared<std::vector<uint8_t>>();
    // Big-endian length prefix; for example a 300-byte message gets 0x01 0x2C.
    buf->push_back(static_cast<uint8_t>(wire->size() >> 8));
    buf->push_back(static_cast<uint8_t>(wire->size()));
    buf->insert(buf->end(), wire->begin(), wire->end());
    asio::post(st_->sock->get_executor(), [st = st_, buf] {
      // The decrement and the enqueue happen together on the I/O thread, so ServeConn's pending
      // check sees a consistent count.
      --st->pending;
      st->Enqueue(buf);
    });
    return Error();
  }
  IPAddrPort LocalAddr() const override { return local_; }
  IPAddrPort RemoteAddr() const override { return remote_; }
  std::string_view Network() const override { return "tcp"; }

 private:
  std::shared_ptr<TCPConnState> st_;
  IPAddrPort local_, remote_;
  std::atomic<bool> written_{false};
};

}  // namespace

awaitable<void> ListenerService::ServeUDP(std::shared_ptr<udp::socket> sock) {
  // One buffer is reused for every datagram; the parsed Message must not refer to it after
  // dispatch.
  std::vector<uint8_t> buf(65535);
  boost::system::error_code ec;
  auto localEp = sock->local_endpoint(ec);
  IPAddrPort local = FromAsio(localEp.address(), localEp.port());
  for (;;) {
    udp::endpoint from;
    size_t n = co_await sock->async_receive_from(asio::buffer(buf), from,
                                                 asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Only cancellation or a closed socket ends the loop; other receive errors are skipped.
      if (ec == asio::error::operation_aborted || !sock->is_open()) break;
      continue;  // e.g. ICMP errors surfacing on the socket
    }
    std::vector<uint8_t> formerr;
    auto q = ParseQuery(std::span(buf.data(), n), &formerr);
    if (!q) {
      // The FORMERR reply is sent synchronously from the coroutine, and a send error is ignored.
      if (!formerr.empty()) sock->send_to(asio::buffer(formerr), from, 0, ec);
      continue;
    }
    auto w = std::make_shared<UDPWriter>(sock, from, local, FromAsio(from.address(), from.port()), q->UDPSize());
    try {
      // A throwing handler is logged and does not end the loop.
      dispatch_(std::move(w), *q);
    } catch (const std::exception& e) {
      log::Errorf("dns query failed: %s", e.what());
    }
  }
  TaskEnded();
}

awaitable<void> ListenerService::ServeTCP(std::shared_ptr<tcp::acceptor> acc) {
  boost::system::error_code ec;
  auto backoff = kAcceptBackoffMin;
  for (;;) {
    auto sock = std::make_shared<tcp::socket>(io_);
    co_await acc->async_accept(*sock, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acc->is_open()) break;
      // Out of descriptors or memory: the connection stays queued and the
      // next accept fails at once, so wait instead of spinning.
      log::Limitedf(acceptLog, log::Level::Warn, "dns TCP accept failed: %s", ec.message());
      asio::steady_timer t(io_, backoff);
      co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      backoff = std::min<Duration>(backoff * 2, kAcceptBackoffMax);
      continue;
    }
    backoff = kAcceptBackoffMin;
    {
      std::lock_guard lock(mu_);
      // After Stop, or at the cap, the connection is closed without being served.
      if (!running_ || tcpConns_ >= kMaxTCPConns) {
        sock->close(ec);
        continue;
      }
      ++tcpConns_;
      // Each connection coroutine counts as a task, so Stop also waits for it.
      ++tasks_;
      // Expired entries are pruned on each accept so the list tracks only live connections.
      std::erase_if(*conns_, [](const auto& w) { return w.expired(); });
      conns_->push_back(sock);
    }
    auto self = shared_from_this();
    asio::co_spawn(io_, [self, sock]() { return self->ServeConn(sock); }, asio::detached);
  }
  TaskEnded();
}

awaitable<void> ListenerService::ServeConn(std::shared_ptr<tcp::socket> sock) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<TCPConnState>();
  st->sock = sock;
  boost::system::error_code ec;
  auto lep = sock->local_endpoint(ec);
  auto rep = sock->remote_endpoint(ec);
  IPAddrPort local = FromAsio(lep.address(), lep.port());
  IPAddrPort remote = FromAsio(rep.address(), rep.port());
  for (;;) {
    // An idle connection is closed after a while.
    auto [ctx, cancel] = WithTimeout(Background(), kTCPIdle);
    // The timeout context cancels the pending read through the slot, which ends the read with an
    // error and closes an idle connection.
    ContextCancellation cc(ctx, ex);
    uint8_t lenb[2];
    co_await asio::async_read(*sock, asio::buffer(lenb),
                              asio::bind_cancellation_slot(cc.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    if (ec) {
      cancel();
      break;
    }
    // A zero length gives an empty message, which ParseQuery cannot answer, so the connection
    // ends.
    size_t len = (size_t{lenb[0]} << 8) | lenb[1];
    std::vector<uint8_t> buf(len);
    co_await asio::async_read(*sock, asio::buffer(buf),
                              asio::bind_cancellation_slot(cc.slot(), asio::redirect_error(asio::use_awaitable, ec)));
    cancel();
    if (ec) break;
    std::vector<uint8_t> formerr;
    auto q = ParseQuery(buf, &formerr);
    if (!q) {
      // Input too short to carry a header ends the connection, because the stream can no longer be
      // trusted to be framed.
      if (formerr.empty()) break;
      auto b = std::make_shared<std::vector<uint8_t>>();
      b->push_back(static_cast<uint8_t>(formerr.size() >> 8));
      b->push_back(static_cast<uint8_t>(formerr.size()));
      b->insert(b->end(), formerr.begin(), formerr.end());
      st->Enqueue(b);
      continue;
    }
    // The check happens before counting, so at most kMaxTCPPending queries per connection wait for
    // answers.
    if (st->pending >= kMaxTCPPending) break;  // a client that never reads its answers
    ++st->pending;
    auto w = std::make_shared<TCPWriter>(st, local, remote);
    try {
      dispatch_(std::move(w), *q);
    } catch (const std::exception& e) {
      log::Errorf("dns query failed: %s", e.what());
    }
  }
  // Answers still being written go out before the socket closes with its
  // last owner; a read error means the client is gone anyway.
  if (st->queue.empty() && !st->writing && st->pending == 0) sock->close(ec);
  {
    std::lock_guard lock(mu_);
    // This frees a connection slot even while queued answers are still being written.
    --tcpConns_;
  }
  TaskEnded();
}

void ListenerService::Stop() {
  Sockets s;
  bool fwd = false, dnat = false;
  IPAddr ip;
  uint16_t port = 0;
  std::shared_ptr<std::vector<std::weak_ptr<tcp::socket>>> conns;
  {
    std::lock_guard lock(mu_);
    if (!running_) return;
    running_ = false;
    s = socks_;
    // The sockets are cleared under the lock so a second Stop returns early and Listen can bind
    // anew.
    socks_ = {};
    fwd = forwarderLoaded_;
    dnat = dnatAdded_;
    ip = ip_;
    port = port_;
    conns = conns_;
  }
  // The closes run on the I/O thread, where the sockets are used; they abort the pending receive,
  // accept and reads, so every coroutine reaches TaskEnded.
  asio::post(io_, [s, conns] {
    boost::system::error_code ec;
    if (s.u) s.u->close(ec);
    if (s.t) s.t->close(ec);
    for (auto& w : *conns) {
      if (auto c = w.lock()) c->close(ec);
    }
  });
  {
    std::unique_lock lock(mu_);
    // After the limit Stop goes on anyway, and the DNAT rule and forwarder are removed even if
    // coroutines are still running.
    if (!cv_.wait_for(lock, kStopLimit, [&] { return tasks_ == 0; })) {
      log::Warnf("dns listener did not stop within %v", kStopLimit);
    }
  }
  // The DNAT rule is removed with the port it was added for, which is kept in port_.
  if (dnat && opts_.removeDNAT) {
    if (auto err = opts_.removeDNAT(ip, 53, port)) log::Warnf("failed to remove DNS TCP DNAT rule: %v", err);
  }
  if (fwd && opts_.forwarder) {
    if (auto err = opts_.forwarder->Free()) log::Warnf("failed to free the dns forwarder: %v", err);
  }
}

}  // namespace

std::shared_ptr<Service> NewListenerService(Runtime& rt, DispatchFn dispatch, ListenerOptions opts) {
  // The service does nothing until Listen is called.
  return std::make_shared<ListenerService>(rt, std::move(dispatch), std::move(opts));
}

}  // namespace sl::dns
