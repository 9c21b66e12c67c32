// WebSocket transport on Beast. Each connection runs its own io_context on a
// thread; callers block on futures, so nothing here blocks that thread, and
// writes queue there so one goes out at a time.
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <future>
#include <thread>
#include <variant>

#include "net/net.hpp"
#include "core/format.hpp"
#include "core/url.hpp"
#include "relay/tls_trust.hpp"
#include "relay/transport.hpp"

namespace sl::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

using PlainWS = websocket::stream<beast::tcp_stream>;
using TlsWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

Error EcError(const boost::system::error_code& ec) { return NewError(ec.message()); }

class WsConn final : public TransportConn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn() : work_(asio::make_work_guard(ioc_)) {
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~WsConn() override {
    CloseNow();
    work_.reset();
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<net::Conn> raw_;  // keeps the protected socket's hooks
  std::unique_ptr<asio::ssl::context> sslctx_;
  std::variant<std::monostate, std::unique_ptr<PlainWS>, std::unique_ptr<TlsWS>> ws_;
  std::string local_, remote_;

  // io-thread state
  beast::flat_buffer rbuf_;
  struct Pending {
    Bytes msg;
    std::shared_ptr<std::promise<boost::system::error_code>> done;
  };
  std::deque<Pending> wq_;
  bool writing_ = false;
  bool closed_ = false;  // io thread only
  std::atomic<bool> closedFlag_{false};

  template <class F>
  void WithWS(F&& f) {
    if (auto* p = std::get_if<std::unique_ptr<PlainWS>>(&ws_)) f(**p);
    else if (auto* t = std::get_if<std::unique_ptr<TlsWS>>(&ws_)) f(**t);
  }

  // Runs start on the io thread and waits for the completion it reports;
  // when ctx ends first the socket is closed, which completes it.
  boost::system::error_code Await(const Context& ctx,
                                  std::function<void(std::function<void(boost::system::error_code)>)> start) {
    auto p = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = p->get_future();
    asio::post(ioc_, [start, p] { start([p](boost::system::error_code ec) { p->set_value(ec); }); });
    std::weak_ptr<WsConn> weak = weak_from_this();
    auto reg = ctx.OnDone([weak] {
      if (auto self = weak.lock()) asio::post(self->ioc_, [s = self.get()] { s->CloseOnIo(); });
    });
    auto ec = f.get();
    reg.Stop();
    return ec;
  }

  void CloseOnIo() {
    if (closed_) return;
    closed_ = true;
    closedFlag_ = true;
    boost::system::error_code ec;
    WithWS([&](auto& ws) {
      auto& sock = beast::get_lowest_layer(ws).socket();
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    });
    for (auto& w : wq_) {
      if (!writing_ || &w != &wq_.front()) w.done->set_value(asio::error::operation_aborted);
    }
    if (writing_) {
      auto front = std::move(wq_.front());
      wq_.clear();
      wq_.push_back(std::move(front));
    } else {
      wq_.clear();
    }
    if (raw_) raw_->Close();
  }

  void CloseNow() {
    if (!thread_.joinable()) return;
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    asio::post(ioc_, [this, p] {
      CloseOnIo();
      p->set_value();
    });
    f.wait();
  }

  // ---- TransportConn

  Result<size_t> Read(uint8_t* buf, size_t n, std::optional<Duration> timeout) override {
    Context ctx = Background();
    CancelFunc cancel;
    if (timeout) std::tie(ctx, cancel) = WithTimeout(Background(), *timeout);
    bool binary = true;
    size_t got = 0;
    bool tooLarge = false;
    auto ec = Await(ctx, [this, buf, n, &binary, &got, &tooLarge](std::function<void(boost::system::error_code)> done) {
      if (closed_) return done(asio::error::operation_aborted);
      rbuf_.clear();
      WithWS([&](auto& ws) {
        ws.async_read(rbuf_, [this, &ws, done, buf, n, &binary, &got, &tooLarge](boost::system::error_code ec, size_t) {
          if (!ec) {
            binary = ws.got_binary();
            got = rbuf_.size();
            if (got > n) tooLarge = true;
            else if (got) std::memcpy(buf, rbuf_.data().data(), got);
          }
          done(ec);
        });
      });
    });
    if (cancel) cancel();
    if (ec) {
      if (timeout && ctx.Err() == ErrDeadlineExceeded) return ErrReadTimeout;
      return EcError(ec);
    }
    if (!binary) return NewError("unexpected message type");
    if (tooLarge) return ErrMessageTooLarge;
    return got;
  }

  Error Write(View msg) override {
    auto p = std::make_shared<std::promise<boost::system::error_code>>();
    auto f = p->get_future();
    asio::post(ioc_, [this, m = Bytes(msg.begin(), msg.end()), p]() mutable {
      if (closed_) return p->set_value(asio::error::operation_aborted);
      wq_.push_back(Pending{std::move(m), p});
      if (!writing_) WriteNext();
    });
    auto ec = f.get();
    if (ec) return EcError(ec);
    return Error();
  }

  void WriteNext() {
    if (wq_.empty() || closed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    WithWS([&](auto& ws) {
      ws.async_write(asio::buffer(wq_.front().msg), [this](boost::system::error_code ec, size_t) {
        auto done = wq_.front().done;
        wq_.pop_front();
        done->set_value(ec);
        writing_ = false;
        WriteNext();
      });
    });
  }

  Error Close() override {
    if (closedFlag_.exchange(true)) return Error();
    CloseNow();
    return Error();
  }
  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  std::string Protocol() const override { return "ws"; }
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
  // one is acknowledged (Nagle would hold WireGuard packets back).
  int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  c->raw_ = std::move(*raw);
  boost::system::error_code ec;
  auto proto = remote->Addr().Is6() ? tcp::v6() : tcp::v4();
  std::string verifyName = serverName.empty() ? host : serverName;
  // The Host header names the server as the caller knows it.
  std::string hostHeader = serverName.empty() ? u->host : (u->Port().empty() ? serverName : serverName + ":" + port);

  if (!tls) {
    auto ws = std::make_unique<PlainWS>(c->ioc_);
    beast::get_lowest_layer(*ws).socket().assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return EcError(ec);
    }
    c->ws_ = std::move(ws);
  } else {
    c->sslctx_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    if (Error err = ConfigureTrust(c->sslctx_->native_handle())) {
      ::close(fd);
      c->Close();
      return err;
    }
    c->sslctx_->set_verify_mode(asio::ssl::verify_peer);
    c->sslctx_->set_verify_callback(asio::ssl::host_name_verification(verifyName));
    auto ws = std::make_unique<TlsWS>(c->ioc_, *c->sslctx_);
    beast::get_lowest_layer(*ws).socket().assign(proto, fd, ec);
    if (ec) {
      ::close(fd);
      return EcError(ec);
    }
    // SNI carries names only, never address literals.
    if (!IPAddr::Parse(verifyName)) SSL_set_tlsext_host_name(ws->next_layer().native_handle(), verifyName.c_str());
    c->ws_ = std::move(ws);
    TlsWS* t = std::get<std::unique_ptr<TlsWS>>(c->ws_).get();
    ec = c->Await(ctx, [t](std::function<void(boost::system::error_code)> done) {
      t->next_layer().async_handshake(asio::ssl::stream_base::client, done);
    });
    if (ec) {
      c->Close();
      if (auto err = ctx.Err()) return err;
      return Errorf("tls handshake: %s", ec.message());
    }
  }
  ec = c->Await(ctx, [c = c.get(), hostHeader](std::function<void(boost::system::error_code)> done) {
    c->WithWS([&](auto& ws) {
      ws.binary(true);
      ws.read_message_max(64 * 1024);
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
        req.set(beast::http::field::user_agent, "skylace-relay");
      }));
      ws.async_handshake(hostHeader, "/relay", done);
    });
  });
  if (ec) {
    c->Close();
    if (auto err = ctx.Err()) return err;
    return Errorf("websocket handshake: %s", ec.message());
  }
  return std::shared_ptr<TransportConn>(c);
}

}  // namespace

Dialer WebSocketDialer() { return Dialer{"ws", false, DialWS}; }

}  // namespace sl::relay
