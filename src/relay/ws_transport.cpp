// WebSocket transport. The upgrade is an HTTP exchange (Beast's parser);
// after it the frames are ours (RFC 6455, client side): each connection runs
// one io thread that reads without pause and parses what arrives into a
// queue that Read takes from, and that writes, in one go, every frame callers
// queued since its last write. Write only frames the message into the
// pending buffer: no round trip per message, no system call per message, and
// no wait: over the send limit the message is dropped, as a datagram would be.
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "net/net.hpp"
#include "core/format.hpp"
#include "core/random.hpp"
#include "core/url.hpp"
#include "core/wgkey.hpp"
#include "relay/tls_trust.hpp"
#include "relay/transport.hpp"
#include "relay/ws_frame.hpp"

namespace sl::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Handlers on the io thread capture the connection itself: it outlives them,
// since its destructor closes the socket and stops the io thread first.

// Bytes framed but not yet written; beyond it a message is dropped.
constexpr size_t kSendLimit = 4 << 20;
// Messages read but not yet taken; beyond it reading pauses (TCP pushes back).
constexpr size_t kRecvLimitBytes = 4 << 20;
// The largest message taken; a larger one ends the connection.
constexpr size_t kMaxMessage = 64 * 1024;
// How long Close waits for what was queued before it to go out.
constexpr auto kCloseFlush = std::chrono::seconds(1);
constexpr size_t kReadChunk = 256 * 1024;

const Error ErrSendQueueFull = NewError("websocket send queue full");

Error EcError(const boost::system::error_code& ec) { return NewError(ec.message()); }

enum Opcode : uint8_t { kCont = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };

// Mask keys: unpredictable to the network, cheap per frame.
class MaskSource {
 public:
  MaskSource() { RandomBytes(reinterpret_cast<uint8_t*>(&s_), sizeof s_); }
  uint32_t Next() {
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return static_cast<uint32_t>(z ^ (z >> 31));
  }

 private:
  uint64_t s_ = 0;
};

// Appends one masked client frame.
void AppendFrame(Bytes& out, uint8_t opcode, View payload, uint32_t mask) {
  const size_t n = payload.size();
  uint8_t h[14];
  size_t hl = 0;
  h[hl++] = static_cast<uint8_t>(0x80 | opcode);
  if (n < 126) {
    h[hl++] = static_cast<uint8_t>(0x80 | n);
  } else if (n <= 0xffff) {
    h[hl++] = 0x80 | 126;
    h[hl++] = static_cast<uint8_t>(n >> 8);
    h[hl++] = static_cast<uint8_t>(n);
  } else {
    h[hl++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) h[hl++] = static_cast<uint8_t>(uint64_t(n) >> (8 * i));
  }
  uint8_t key[4];
  std::memcpy(key, &mask, 4);
  std::memcpy(h + hl, key, 4);
  hl += 4;
  const size_t at = out.size();
  out.resize(at + hl + n);
  uint8_t* dst = out.data() + at;
  std::memcpy(dst, h, hl);
  dst += hl;
  const uint8_t* src = payload.data();
  size_t i = 0;
  uint64_t k8;
  std::memcpy(&k8, key, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(&k8) + 4, key, 4);
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= k8;
    std::memcpy(dst + i, &v, 8);
  }
  for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

std::string AcceptKey(const std::string& key) {
  std::string s = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char d[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), d);
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

bool HeaderHasToken(std::string_view v, std::string_view token) {
  size_t i = 0;
  while (i <= v.size()) {
    size_t j = v.find(',', i);
    if (j == std::string_view::npos) j = v.size();
    std::string_view t = v.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (beast::iequals(t, token)) return true;
    i = j + 1;
  }
  return false;
}

class WsConn final : public TransportConn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn() : work_(asio::make_work_guard(ioc_)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~WsConn() override {
    Abort(ErrLocalClosed());
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  static const Error& ErrLocalClosed() {
    static const Error e = NewError("use of closed network connection");
    return e;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<net::Conn> raw_;  // keeps the protected socket's hooks
  std::unique_ptr<asio::ssl::context> sslctx_;
  std::unique_ptr<tcp::socket> plain_;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> tls_;
  std::string local_, remote_;

  template <class F>
  void WithStream(F&& f) {
    if (tls_) f(*tls_);
    else f(*plain_);
  }

  // Runs start on the io thread and waits for the completion it reports;
  // when ctx ends first the socket is closed, which completes it. Only for
  // the set-up steps.
  boost::system::error_code Await(const Context& ctx,
                                  std::function<void(std::function<void(boost::system::error_code)>)> start) {
    auto p = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = p->get_future();
    asio::post(ioc_, [start, p] { start([p](boost::system::error_code ec) { p->set_value(ec); }); });
    std::weak_ptr<WsConn> weak = weak_from_this();
    auto reg = ctx.OnDone([weak] {
      if (auto self = weak.lock()) asio::post(self->ioc_, [s = self.get()] { s->CloseSocketOnIo(); });
    });
    auto ec = f.get();
    reg.Stop();
    return ec;
  }

  // io thread only.
  std::function<bool(View)> fastPath_;

  // ---- shared state (mu_)
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> rq_;
  size_t rqBytes_ = 0;
  bool readPaused_ = false;  // the io thread waits for the queue to drain
  Bytes pending_;            // framed, waiting for the io thread
  bool writeScheduled_ = false;
  bool writing_ = false;
  bool closed_ = false;  // no more writes are taken
  bool ended_ = false;   // the connection is over: reads drain then fail
  Error err_;
  MaskSource masks_;

  // ---- io thread
  Bytes rbuf_;
  size_t rlen_ = 0;
  Bytes inflight_;
  Bytes frag_;  // a fragmented message so far
  bool fragActive_ = false;
  bool socketClosed_ = false;

  // Ends the connection with err: pending reads see it once the queue is
  // drained, writes fail from now on.
  void End(Error err) {
    {
      std::lock_guard lk(mu_);
      if (!ended_) {
        ended_ = true;
        closed_ = true;
        err_ = std::move(err);
        pending_.clear();
      }
    }
    cv_.notify_all();
  }

  void CloseSocketOnIo() {
    if (socketClosed_) return;
    socketClosed_ = true;
    boost::system::error_code ec;
    auto& sock = tls_ ? tls_->next_layer() : *plain_;
    if (sock.is_open()) {
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
    if (raw_) raw_->Close();
  }

  void Abort(Error err) {
    End(std::move(err));
    if (!thread_.joinable()) return;
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    asio::post(ioc_, [this, p] {
      CloseSocketOnIo();
      p->set_value();
    });
    f.wait();
  }

  // ---- reading (io thread)

  void StartReading(const Bytes& leftover) {
    rbuf_.resize(std::max(kReadChunk, leftover.size() * 2));
    std::memcpy(rbuf_.data(), leftover.data(), leftover.size());
    rlen_ = leftover.size();
    asio::post(ioc_, [this] {
      if (Parse()) ReadMore();
    });
  }

  void ReadMore() {
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      if (rqBytes_ > kRecvLimitBytes) {
        readPaused_ = true;
        return;
      }
    }
    if (rbuf_.size() - rlen_ < 4096) rbuf_.resize(rbuf_.size() * 2);
    WithStream([&](auto& s) {
      s.async_read_some(asio::buffer(rbuf_.data() + rlen_, rbuf_.size() - rlen_),
                        [this](boost::system::error_code ec, size_t n) {
                          if (ec) {
                            End(EcError(ec));
                            CloseSocketOnIo();
                            return;
                          }
                          rlen_ += n;
                          if (Parse()) ReadMore();
                        });
    });
  }

  // Takes every complete frame out of rbuf_; false when the connection ended.
  bool Parse() {
    size_t off = 0;
    std::deque<Bytes> got;
    size_t gotBytes = 0;
    Error fail;
    while (!fail) {
      WsFrameHeader h;
      if (!ParseWsFrameHeader(rbuf_.data() + off, rlen_ - off, h)) break;
      const size_t avail = rlen_ - off;
      const bool fin = h.fin;
      const uint8_t op = h.opcode;
      const uint64_t len = h.length;
      const size_t hl = h.headerLen;
      if (h.reserved) {
        fail = NewError("websocket: reserved bits set");
        break;
      }
      if (len > kMaxMessage) {
        fail = NewError("websocket: message too big");
        break;
      }
      if (avail < hl + len) {
        // Room for the whole frame.
        if (rbuf_.size() < hl + len) rbuf_.resize(hl + len);
        break;
      }
      uint8_t* body = rbuf_.data() + off + hl;
      if (h.masked) UnmaskWsPayload(body, len);
      // Data frames whose message the fast path takes are never copied.
      View payload(body, len);
      off += hl + len;
      if (op >= 8) {
        if (!fin || len > 125) {
          fail = NewError("websocket: bad control frame");
          break;
        }
        if (op == kPing) {
          Queue(kPong, payload, true);
        } else if (op == kClose) {
          Queue(kClose, View(payload.data(), std::min<size_t>(payload.size(), 2)), true);
          fail = NewError("websocket: closed by server");
        } else if (op != kPong) {
          fail = NewError("websocket: unknown control frame");
        }
        continue;
      }
      if (op == kText || (op == kCont && fragActive_ && fragText_)) {
        // The relay speaks binary only.
        fail = NewError("unexpected message type");
        break;
      }
      if (op == kBinary || op == kText) {
        if (fragActive_) {
          fail = NewError("websocket: message interrupted");
          break;
        }
        if (fin) {
          if (fastPath_ && fastPath_(payload)) continue;
          gotBytes += payload.size();
          got.emplace_back(payload.begin(), payload.end());
        } else {
          fragActive_ = true;
          fragText_ = op == kText;
          frag_.assign(payload.begin(), payload.end());
        }
      } else if (op == kCont) {
        if (!fragActive_) {
          fail = NewError("websocket: continuation without a message");
          break;
        }
        if (frag_.size() + payload.size() > kMaxMessage) {
          fail = NewError("websocket: message too big");
          break;
        }
        frag_.insert(frag_.end(), payload.begin(), payload.end());
        if (fin) {
          fragActive_ = false;
          if (fastPath_ && fastPath_(frag_)) {
            frag_.clear();
            continue;
          }
          gotBytes += frag_.size();
          got.push_back(std::move(frag_));
          frag_.clear();
        }
      } else {
        fail = NewError("websocket: unknown opcode");
      }
    }
    if (off) {
      std::memmove(rbuf_.data(), rbuf_.data() + off, rlen_ - off);
      rlen_ -= off;
    }
    if (!got.empty()) {
      {
        std::lock_guard lk(mu_);
        for (auto& m : got) rq_.push_back(std::move(m));
        rqBytes_ += gotBytes;
      }
      cv_.notify_all();
    }
    if (fail) {
      // What was queued before (a close answer) still goes out, briefly.
      End(fail);
      FlushThenClose();
      return false;
    }
    return true;
  }
  bool fragText_ = false;

  // After End: writes what is queued for the socket (control answers), then
  // closes it.
  void FlushThenClose() {
    if (writing_) return;  // the write in flight closes when it completes
    CloseSocketOnIo();
  }

  // ---- writing

  // Frames msg into the pending buffer; the io thread writes it.
  Error Queue(uint8_t opcode, View payload, bool onIo) {
    bool kick = false;
    {
      std::lock_guard lk(mu_);
      if (closed_ && !onIo) return err_ ? err_ : ErrLocalClosed();
      if (ended_) return err_;
      if (opcode == kBinary && pending_.size() > kSendLimit) return ErrSendQueueFull;
      AppendFrame(pending_, opcode, payload, masks_.Next());
      if (!writeScheduled_) {
        writeScheduled_ = true;
        kick = true;
      }
    }
    if (kick) {
      if (onIo) WriteNext();
      else asio::post(ioc_, [this] { WriteNext(); });
    }
    return Error();
  }

  void WriteNext() {
    {
      std::lock_guard lk(mu_);
      if (writing_) return;
      if (pending_.empty() || socketClosed_) {
        writeScheduled_ = false;
        cv_.notify_all();  // Close may wait for the queue to drain
        return;
      }
      inflight_.swap(pending_);
      writing_ = true;
    }
    WithStream([&](auto& s) {
      asio::async_write(s, asio::buffer(inflight_), [this](boost::system::error_code ec, size_t) {
        bool ended;
        {
          std::lock_guard lk(mu_);
          writing_ = false;
          inflight_.clear();
          ended = ended_;
        }
        if (ec || ended) {
          if (ec) End(EcError(ec));
          CloseSocketOnIo();
          cv_.notify_all();
          return;
        }
        WriteNext();
      });
    });
  }

  // ---- TransportConn

  Result<size_t> Read(uint8_t* buf, size_t n, std::optional<Duration> timeout) override {
    Bytes m;
    bool resume = false;
    {
      std::unique_lock lk(mu_);
      auto ready = [&] { return !rq_.empty() || ended_; };
      if (timeout) {
        if (!cv_.wait_for(lk, *timeout, ready)) {
          lk.unlock();
          Abort(ErrReadTimeout);
          return ErrReadTimeout;
        }
      } else {
        cv_.wait(lk, ready);
      }
      if (rq_.empty()) return err_;
      m = std::move(rq_.front());
      rq_.pop_front();
      rqBytes_ -= m.size();
      if (readPaused_ && rqBytes_ <= kRecvLimitBytes / 2) {
        readPaused_ = false;
        resume = true;
      }
    }
    if (resume) asio::post(ioc_, [this] { ReadMore(); });
    if (m.size() > n) return ErrMessageTooLarge;
    if (!m.empty()) std::memcpy(buf, m.data(), m.size());
    return m.size();
  }

  Error Write(View msg) override { return Queue(kBinary, msg, false); }

  Error Close() override {
    {
      std::unique_lock lk(mu_);
      if (closed_) {
        lk.unlock();
        Abort(ErrLocalClosed());
        return Error();
      }
      // What was written before Close (a close message) goes out first.
      closed_ = true;
      cv_.wait_for(lk, kCloseFlush, [&] { return ended_ || (!writeScheduled_ && !writing_ && pending_.empty()); });
    }
    Abort(ErrLocalClosed());
    return Error();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  std::string Protocol() const override { return "ws"; }
  bool WriteNeverWaits() const override { return true; }
  void SetFastPath(std::function<bool(View)> fn) override {
    // On the io thread: reading may already run.
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    asio::post(ioc_, [this, p, fn = std::move(fn)]() mutable {
      fastPath_ = std::move(fn);
      p->set_value();
    });
    f.wait();
  }
};

Result<std::shared_ptr<TransportConn>> DialWS(const Context& ctx, const std::string& address,
                                              const std::string& serverName) {
  auto wsurl = WebSocketURL(address);
  if (!wsurl) return wsurl.error();
  auto u = Url::Parse(*wsurl);
  if (!u) return u.error();
  bool tls = u->scheme == "wss";
  std::string host = u->Hostname();
  std::string port = u->Port().empty() ? (tls ? "443" : "80") : u->Port();
  std::string hostPort = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;

  net::Dialer d;
  auto raw = d.DialContext(ctx, "tcp", hostPort);
  if (!raw) return raw.error();
  auto remote = (*raw)->RemoteAddr();
  auto local = (*raw)->LocalAddr();
  if (!remote || !local) return NewError("connection has no address");

  auto c = std::make_shared<WsConn>();
  c->remote_ = remote->String();
  c->local_ = local->String();
  int fd = ::dup((*raw)->fd());
  if (fd < 0) return ErrnoError(errno);
  // Each message is one relayed packet: send it now, not after the previous
  // one is acknowledged (Nagle would hold WireGuard packets back). Writes
  // are coalesced here instead.
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->raw_ = std::move(*raw);
  boost::system::error_code ec;
  auto proto = remote->Addr().Is6() ? tcp::v6() : tcp::v4();
  std::string verifyName = serverName.empty() ? host : serverName;
  // The Host header names the server as the caller knows it.
  std::string hostHeader = serverName.empty() ? u->host : (u->Port().empty() ? serverName : serverName + ":" + port);

  if (!tls) {
    c->plain_ = std::make_unique<tcp::socket>(c->ioc_);
    c->plain_->assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return EcError(ec);
    }
  } else {
    c->sslctx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    if (Error err = ConfigureTrust(c->sslctx_->native_handle())) {
      ::close(fd);
      c->Close();
      return err;
    }
    c->sslctx_->set_verify_mode(asio::ssl::verify_peer);
    c->sslctx_->set_verify_callback(asio::ssl::host_name_verification(verifyName));
    c->tls_ = std::make_unique<asio::ssl::stream<tcp::socket>>(c->ioc_, *c->sslctx_);
    c->tls_->next_layer().assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return EcError(ec);
    }
    // SNI carries names only, never address literals.
    if (!IPAddr::Parse(verifyName)) SSL_set_tlsext_host_name(c->tls_->native_handle(), verifyName.c_str());
    auto* t = c->tls_.get();
    ec = c->Await(ctx, [t](std::function<void(boost::system::error_code)> done) {
      t->async_handshake(asio::ssl::stream_base::client, done);
    });
    if (ec) {
      c->Close();
      if (auto err = ctx.Err()) return err;
      return Errorf("tls handshake: %s", ec.message());
    }
  }

  // The upgrade.
  uint8_t nonce[16];
  RandomBytes(nonce, sizeof nonce);
  const std::string key = Base64Encode(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce));
  auto req = std::make_shared<http::request<http::empty_body>>(http::verb::get, "/relay", 11);
  req->set(http::field::host, hostHeader);
  req->set(http::field::upgrade, "websocket");
  req->set(http::field::connection, "Upgrade");
  req->set(http::field::sec_websocket_key, key);
  req->set(http::field::sec_websocket_version, "13");
  req->set(http::field::user_agent, "skylace-relay");
  auto hbuf = std::make_shared<beast::flat_buffer>();
  auto parser = std::make_shared<http::response_parser<http::empty_body>>();
  parser->header_limit(16 * 1024);
  ec = c->Await(ctx, [c = c.get(), req, hbuf, parser](std::function<void(boost::system::error_code)> done) {
    c->WithStream([&](auto& s) {
      http::async_write(s, *req, [&s, hbuf, parser, done](boost::system::error_code ec, size_t) {
        if (ec) return done(ec);
        http::async_read_header(s, *hbuf, *parser, [done](boost::system::error_code ec, size_t) { done(ec); });
      });
    });
  });
  if (ec) {
    c->Close();
    if (auto err = ctx.Err()) return err;
    return Errorf("websocket handshake: %s", ec.message());
  }
  const auto& res = parser->get();
  Error bad;
  if (res.result() != http::status::switching_protocols) {
    bad = Errorf("websocket handshake: server answered %d %s", res.result_int(), std::string(res.reason()));
  } else if (!beast::iequals(res[http::field::upgrade], "websocket") ||
             !HeaderHasToken(res[http::field::connection], "upgrade")) {
    bad = NewError("websocket handshake: server did not upgrade");
  } else if (res[http::field::sec_websocket_accept] != AcceptKey(key)) {
    bad = NewError("websocket handshake: wrong accept key");
  }
  if (bad) {
    c->Close();
    return bad;
  }
  // Bytes after the answer's head are the first frames.
  auto data = hbuf->data();
  Bytes leftover(static_cast<const uint8_t*>(data.data()), static_cast<const uint8_t*>(data.data()) + data.size());
  c->StartReading(leftover);
  return std::shared_ptr<TransportConn>(c);
}

}  // namespace

Dialer WebSocketDialer() { return Dialer{"ws", false, DialWS}; }

}  // namespace sl::relay
