#include "tools/meshlab/relay_service.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <charconv>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/netip.hpp"
#include "core/wgkey.hpp"
#include "relay/messages.hpp"

namespace sl::meshlab {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using relay::Bytes;
using relay::MsgType;
using relay::PeerID;
using relay::View;

static std::array<uint8_t, crypto_auth_hmacsha256_BYTES> Mac(std::string_view secret, std::string_view payload) {
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> out{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

RelayToken IssueRelayToken(std::string_view secret, const std::string& peerKey, Duration ttl) {
  auto expiry = std::chrono::duration_cast<std::chrono::seconds>(
                    (std::chrono::system_clock::now() + ttl).time_since_epoch())
                    .count();
  RelayToken t;
  t.payload = std::to_string(expiry) + ":" + relay::HashID(peerKey).String();
  auto mac = Mac(secret, t.payload);
  t.signature = Base64Encode(std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
  return t;
}

Error VerifyRelayToken(std::string_view secret, std::string_view token, const std::string& peerIDText) {
  constexpr size_t macSize = crypto_auth_hmacsha256_BYTES;
  if (token.size() < 1 + macSize || token[0] != 1) return NewError("malformed token");
  std::string_view sig = token.substr(1, macSize);
  std::string_view payload = token.substr(1 + macSize);
  auto mac = Mac(secret, payload);
  if (sodium_memcmp(mac.data(), sig.data(), macSize) != 0) return NewError("bad token signature");
  auto colon = payload.find(':');
  if (colon == std::string_view::npos) return NewError("malformed token payload");
  int64_t expiry = 0;
  auto [p, ec] = std::from_chars(payload.data(), payload.data() + colon, expiry);
  if (ec != std::errc() || p != payload.data() + colon) return NewError("malformed token expiry");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (now > expiry) return NewError("token expired");
  if (payload.substr(colon + 1) != peerIDText) return NewError("token issued to another peer");
  return Error();
}

namespace {

constexpr size_t kMaxQueue = 1024;

struct Session : std::enable_shared_from_this<Session> {
  explicit Session(tcp::socket s) : ws(std::move(s)), hcTimer(ws.get_executor()) {}
  websocket::stream<beast::tcp_stream> ws;
  asio::steady_timer hcTimer;
  std::deque<Bytes> outq;
  bool writing = false;
  bool closing = false;  // close once the queue drains
  bool closed = false;
  bool authed = false;
  PeerID id;
  std::set<PeerID> subs;
};

}  // namespace

struct RelayService::Impl : std::enable_shared_from_this<RelayService::Impl> {
  RelayServiceOptions opts;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::string addr, url;
  std::atomic<bool> healthChecks{true};
  std::atomic<bool> refuseAuth{false};
  std::once_flag stopOnce;
  std::atomic<bool> stopped{false};
  std::mutex ioMu;  // calls into the io thread, and Stop

  // io thread only
  std::set<std::shared_ptr<Session>> sessions;
  std::map<PeerID, std::shared_ptr<Session>> byID;
  std::map<PeerID, std::set<Session*>> watchers;

  // inspection
  mutable std::mutex mu;
  std::set<std::string> online;
  std::map<std::string, uint64_t> counts;

  void Count(const std::string& n) {
    std::lock_guard lk(mu);
    counts[n]++;
  }

  void Send(const std::shared_ptr<Session>& s, Bytes msg) {
    if (s->closed || s->closing) return;
    if (s->outq.size() >= kMaxQueue) {
      Count("dropped");
      return;
    }
    s->outq.push_back(std::move(msg));
    if (!s->writing) WriteNext(s);
  }

  void WriteNext(const std::shared_ptr<Session>& s) {
    if (s->outq.empty()) {
      s->writing = false;
      if (s->closing) Kill(s);
      return;
    }
    if (s->closed) return;
    s->writing = true;
    s->ws.async_write(asio::buffer(s->outq.front()), [this, s](beast::error_code ec, size_t) {
      s->outq.pop_front();
      if (ec) {
        s->writing = false;
        Kill(s);
        return;
      }
      WriteNext(s);
    });
  }

  void Kill(const std::shared_ptr<Session>& s) {
    if (s->closed) return;
    s->closed = true;
    beast::error_code ec;
    s->hcTimer.cancel();
    beast::get_lowest_layer(s->ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(s->ws).socket().close(ec);
  }

  void SendList(const std::shared_ptr<Session>& s, MsgType t, const std::vector<PeerID>& ids) {
    if (ids.empty()) return;
    auto msgs = relay::MarshalPeerListMsgs(t, ids);
    if (!msgs) return;
    for (auto& m : *msgs) Send(s, std::move(m));
  }

  void Notify(const PeerID& id, MsgType t) {
    auto it = watchers.find(id);
    if (it == watchers.end()) return;
    for (Session* w : it->second) {
      if (auto sp = w->weak_from_this().lock()) SendList(sp, t, {id});
    }
  }

  void Unregister(const std::shared_ptr<Session>& s) {
    sessions.erase(s);
    for (const auto& p : s->subs) {
      auto it = watchers.find(p);
      if (it == watchers.end()) continue;
      it->second.erase(s.get());
      if (it->second.empty()) watchers.erase(it);
    }
    s->subs.clear();
    if (s->authed) {
      auto it = byID.find(s->id);
      if (it != byID.end() && it->second == s) {
        byID.erase(it);
        {
          std::lock_guard lk(mu);
          online.erase(s->id.String());
        }
        Notify(s->id, MsgType::PeersWentOffline);
      }
    }
  }

  asio::awaitable<void> HealthLoop(std::shared_ptr<Session> s) {
    beast::error_code ec;
    while (!s->closed) {
      s->hcTimer.expires_after(opts.healthCheckInterval);
      co_await s->hcTimer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (s->closed) break;
      if (healthChecks) {
        Count("health_checks_sent");
        Send(s, relay::MarshalHealthCheck());
      }
    }
  }

  asio::awaitable<void> AuthDeadline(std::shared_ptr<Session> s) {
    asio::steady_timer t(ioc, std::chrono::seconds(10));
    beast::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!s->authed && !s->closed) {
      Count("auth_refused");
      Kill(s);
    }
  }

  asio::awaitable<void> Serve(std::shared_ptr<Session> s) {
    beast::error_code ec;
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    beast::get_lowest_layer(s->ws).expires_after(std::chrono::seconds(10));
    co_await http::async_read(beast::get_lowest_layer(s->ws), buf, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !websocket::is_upgrade(req) || req.target() != "/relay") {
      log::WithField("relay", url).Debugf("meshlab relay: not a relay request: %s", ec ? ec.message() : std::string(req.target()));
      Kill(s);
      sessions.erase(s);
      co_return;
    }
    co_await s->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
    beast::get_lowest_layer(s->ws).expires_never();
    if (ec) {
      log::WithField("relay", url).Debugf("meshlab relay: websocket accept: %s", ec.message());
      Kill(s);
      sessions.erase(s);
      co_return;
    }
    s->ws.binary(true);
    s->ws.read_message_max(64 * 1024);

    // The first message authenticates, within a bounded time.
    asio::co_spawn(ioc, AuthDeadline(s), asio::detached);
    buf.clear();
    co_await s->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
    bool ok = false;
    if (!ec) {
      View m(static_cast<const uint8_t*>(buf.data().data()), buf.size());
      auto t = relay::DetermineClientMessageType(m);
      if (!relay::ValidateVersion(m) && t && *t == MsgType::Auth) {
        auto am = relay::UnmarshalAuthMsg(m);
        if (am && !refuseAuth) {
          std::string tok(am->token.begin(), am->token.end());
          if (auto err = VerifyRelayToken(opts.secret, tok, am->peerID.String())) {
            log::WithField("relay", url).Infof("meshlab relay: refused peer %s: %v", am->peerID.String(), err);
          } else {
            s->id = am->peerID;
            ok = true;
          }
        }
      }
    }
    if (!ok) {
      Count("auth_refused");
      Kill(s);
      sessions.erase(s);
      co_return;
    }
    Count("auth_ok");
    s->authed = true;
    if (auto it = byID.find(s->id); it != byID.end()) {
      // A newer session of the same peer replaces the old one.
      auto old = it->second;
      byID.erase(it);
      old->authed = false;
      Kill(old);
    }
    byID[s->id] = s;
    {
      std::lock_guard lk(mu);
      online.insert(s->id.String());
    }
    Send(s, relay::MarshalAuthResponse(url));
    Notify(s->id, MsgType::PeersOnline);
    asio::co_spawn(ioc, HealthLoop(s), asio::detached);

    for (;;) {
      buf.clear();
      co_await s->ws.async_read(buf, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || s->closed) break;
      View m(static_cast<const uint8_t*>(buf.data().data()), buf.size());
      if (relay::ValidateVersion(m)) continue;
      auto t = relay::DetermineClientMessageType(m);
      if (!t) continue;
      bool leave = false;
      switch (*t) {
        case MsgType::Transport: {
          auto tm = relay::UnmarshalTransportMsg(m);
          if (!tm) break;
          auto it = byID.find(tm->peer);
          if (it == byID.end()) {
            Count("dropped");
            break;
          }
          // The receiver learns the sender.
          Count("routed");
          Send(it->second, relay::MarshalTransportMsg(s->id, tm->payload));
          break;
        }
        case MsgType::SubscribePeerState:
        case MsgType::UnsubscribePeerState: {
          auto ids = relay::UnmarshalPeerListMsg(m);
          if (!ids) break;
          bool sub = *t == MsgType::SubscribePeerState;
          Count(sub ? "subscribe" : "unsubscribe");
          std::vector<PeerID> on;
          for (const auto& p : *ids) {
            if (sub) {
              s->subs.insert(p);
              watchers[p].insert(s.get());
              if (byID.count(p)) on.push_back(p);
            } else {
              s->subs.erase(p);
              if (auto w = watchers.find(p); w != watchers.end()) {
                w->second.erase(s.get());
                if (w->second.empty()) watchers.erase(w);
              }
            }
          }
          SendList(s, MsgType::PeersOnline, on);
          break;
        }
        case MsgType::HealthCheck:
          Count("health_checks_answered");
          break;
        case MsgType::Close:
          leave = true;
          break;
        default:
          break;
      }
      if (leave) break;
    }
    Unregister(s);
    Kill(s);
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      beast::error_code ec;
      tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!acceptor.is_open()) co_return;
        continue;
      }
      auto s = std::make_shared<Session>(std::move(sock));
      sessions.insert(s);
      asio::co_spawn(ioc, Serve(s), asio::detached);
    }
  }

  template <class F>
  auto RunOnIo(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return fut.get();
  }
};

Result<std::unique_ptr<RelayService>> RelayService::Start(RelayServiceOptions opts) {
  if (opts.secret.empty()) return NewError("relay service needs a secret");
  auto ap = IPAddrPort::Parse(opts.listen);
  if (!ap) return Errorf("relay listen address: %w", ap.error());
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address(ap->Addr().String()), ap->Port());
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("relay listen %s: %s", impl->opts.listen, ec.message());
  auto local = impl->acceptor.local_endpoint();
  impl->addr = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                       : local.address().to_string() + ":" + std::to_string(local.port());
  impl->url = impl->opts.instanceURL.empty() ? "rel://" + impl->addr : impl->opts.instanceURL;
  asio::co_spawn(impl->ioc, impl->Accept(), asio::detached);
  impl->thread = std::thread([i = impl.get()] { i->ioc.run(); });
  log::Infof("meshlab relay serving on %s as %s", impl->addr, impl->url);
  return std::unique_ptr<RelayService>(new RelayService(std::move(impl)));
}

RelayService::RelayService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayService::~RelayService() { Stop(); }

void RelayService::Stop() {
  std::call_once(impl_->stopOnce, [this] {
    {
      std::lock_guard lk(impl_->ioMu);
      impl_->stopped = true;
      impl_->RunOnIo([i = impl_.get()] {
        beast::error_code ec;
        i->acceptor.close(ec);
        auto all = i->sessions;
        for (auto& s : all) i->Kill(s);
        return 0;
      });
    }
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Coroutines still suspended hold sessions; dropping them here ends them.
    impl_->sessions.clear();
    impl_->byID.clear();
    impl_->watchers.clear();
  });
}

std::string RelayService::Addr() const { return impl_->addr; }
std::string RelayService::URL() const { return impl_->url; }
void RelayService::SetHealthChecks(bool on) { impl_->healthChecks = on; }
void RelayService::SetRefuseAuth(bool on) { impl_->refuseAuth = on; }

int RelayService::CloseAll(bool sendClose) {
  std::lock_guard lk(impl_->ioMu);
  if (impl_->stopped) return 0;
  return impl_->RunOnIo([i = impl_.get(), sendClose] {
    int n = 0;
    auto all = i->sessions;
    for (auto& s : all) {
      if (!s->authed || s->closed) continue;
      ++n;
      if (sendClose) {
        i->Send(s, relay::MarshalCloseMsg());
        s->closing = true;
        if (!s->writing) i->Kill(s);
      } else {
        i->Kill(s);
      }
    }
    return n;
  });
}

size_t RelayService::Sessions() const {
  std::lock_guard lk(impl_->mu);
  return impl_->online.size();
}

bool RelayService::Online(const std::string& peerIDText) const {
  std::lock_guard lk(impl_->mu);
  return impl_->online.count(peerIDText) > 0;
}

uint64_t RelayService::Count(const std::string& name) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->counts.find(name);
  return it == impl_->counts.end() ? 0 : it->second;
}

}  // namespace sl::meshlab
