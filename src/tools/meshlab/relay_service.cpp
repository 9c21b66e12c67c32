/*
 * Runs one relay: a WebSocket listener on TCP and, when a certificate is given, a QUIC listener on
 * the same port number over UDP, both driven by one io_context on one thread. Each connection
 * becomes a Session whose first message must be an auth message carrying an HMAC token bound to
 * its peer id. Once authenticated, the session sits in byID, where it can route transport messages
 * to other peers and watch their online state. Received messages are handled in batches whose
 * writes wait for EndBatch. Other threads reach the io thread only through RunOnIo under ioMu, and
 * read counters and the online set under mu.
 */
#include "tools/meshlab/relay_service.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstring>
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
#include "relay/quic_internal.hpp"
#include "relay/ws_frame.hpp"

namespace sl::meshlab {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using relay::Bytes;
using relay::MsgType;
using relay::PeerID;
using relay::View;

// HMAC-SHA256 over payload keyed with secret; the multi-part API accepts a key of any length.
static std::array<uint8_t, crypto_auth_hmacsha256_BYTES> Mac(std::string_view secret, std::string_view payload) {
  std::array<uint8_t, crypto_auth_hmacsha256_BYTES> out{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, reinterpret_cast<const unsigned char*>(secret.data()), secret.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  crypto_auth_hmacsha256_final(&st, out.data());
  return out;
}

// The payload is "<expiry seconds>:<hashed peer id>" and the signature is the base64 MAC of it.
// VerifyRelayToken takes a different framing: byte 1, the raw 32-byte MAC, then this payload.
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

// Checks in order: the framing, the MAC compared with sodium_memcmp in constant time, the expiry
// digits, the expiry itself, and finally the peer id. For example, a validly signed payload
// "100:abc" checked at second 101 gives "token expired".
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
  // The digits must run right up to the colon, so "12x:id" is rejected rather than read as 12.
  if (ec != std::errc() || p != payload.data() + colon) return NewError("malformed token expiry");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A token is still accepted during its expiry second itself.
  if (now > expiry) return NewError("token expired");
  if (payload.substr(colon + 1) != peerIDText) return NewError("token issued to another peer");
  return Error();
}

namespace {

// Caps both a session's outgoing queue and a QUIC session's incoming datagrams; anything over the
// cap is dropped, and outgoing drops are counted.
constexpr size_t kMaxQueue = 1024;

// One peer's session, over WebSocket or QUIC; io thread only.
struct Session : std::enable_shared_from_this<Session> {
  explicit Session(const asio::any_io_executor& ex) : hcTimer(ex) {}
  virtual ~Session() = default;
  // Sends what is queued in outq.
  virtual void Pump() = 0;
  // Ends the transport at once.
  virtual void Abort() = 0;
  // Paces HealthLoop; Kill cancels it so the loop wakes and sees closed.
  asio::steady_timer hcTimer;
  std::deque<Bytes> outq;
  // True while a write is in flight; Send starts a pump only when it is false.
  bool writing = false;
  bool pumpDeferred = false;  // waits for the end of a received batch
  bool closing = false;  // close once the queue drains
  // Set once by Kill; after that Send queues nothing.
  bool closed = false;
  // Authenticate clears this on a replaced session so that its Unregister leaves byID and the
  // online set to the newer session.
  bool authed = false;
  PeerID id;
  // Peers this session watches; it mirrors this session's entries in watchers, and Unregister
  // walks it to remove them.
  std::set<PeerID> subs;
};

struct WsSession;
struct QuicSession;

}  // namespace

// Shared with the io thread, which holds a raw pointer to it; RelayService owns it through impl_.
struct RelayService::Impl : std::enable_shared_from_this<RelayService::Impl> {
  RelayServiceOptions opts;
  // A concurrency hint of 1 matches the single thread that runs it.
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::thread thread;
  std::string addr, url;
  // The fault switches are atomics because the admin API sets them while the io thread reads them.
  std::atomic<bool> healthChecks{true};
  std::atomic<bool> refuseAuth{false};
  std::atomic<bool> stallReads{false};
  std::once_flag stopOnce;
  std::atomic<bool> stopped{false};
  // Serializes RunOnIo callers against Stop, so no task is posted after stopped is set.
  std::mutex ioMu;  // calls into the io thread, and Stop

  // io thread only
  std::set<std::shared_ptr<Session>> sessions;
  // At most one authenticated session per peer id, the newest.
  std::map<PeerID, std::shared_ptr<Session>> byID;
  // Raw pointers to sessions watching each peer. Unregister removes them, and Notify locks
  // weak_from_this before using one.
  std::map<PeerID, std::set<Session*>> watchers;

  // inspection
  mutable std::mutex mu;
  std::set<std::string> online;
  std::map<std::string, uint64_t> counts;

  // Counts are created on first use; RelayService::Count reads an unknown name as 0.
  void Count(const std::string& n) {
    std::lock_guard lk(mu);
    counts[n]++;
  }

  // Queues a message and starts a write if none is running. A closing or closed session takes
  // nothing more, and a full queue drops the message and counts it.
  void Send(const std::shared_ptr<Session>& s, Bytes msg) {
    if (s->closed || s->closing) return;
    if (s->outq.size() >= kMaxQueue) {
      Count("dropped");
      return;
    }
    s->outq.push_back(std::move(msg));
    if (!s->writing) PumpSoon(s);
  }

  // While a batch of received messages is handled, sessions write once at
  // its end instead of once per message.
  bool batching = false;
  // Sessions waiting for EndBatch; pumpDeferred keeps each listed at most once per batch.
  std::vector<std::shared_ptr<Session>> deferred;
  // Packets a QUIC session writes before they leave in one sendmmsg.
  uint8_t quicTx[32][relay::quic::kMaxUDPPayload];
  // Outside a batch this pumps at once; inside one, the session is queued for a single write at
  // EndBatch.
  void PumpSoon(const std::shared_ptr<Session>& s) {
    if (!batching) {
      s->Pump();
      return;
    }
    if (!s->pumpDeferred) {
      s->pumpDeferred = true;
      deferred.push_back(s);
    }
  }
  // batching is cleared first so the pumps below write immediately. The list is moved out, so
  // sends those pumps cause cannot grow the vector being iterated.
  void EndBatch() {
    batching = false;
    auto d = std::move(deferred);
    deferred.clear();
    for (auto& x : d) {
      x->pumpDeferred = false;
      x->Pump();
    }
  }

  // Idempotent. It does not unregister: Serve does that for WebSocket sessions, and
  // QuicSession::Abort schedules QuicEnded for QUIC ones.
  void Kill(const std::shared_ptr<Session>& s) {
    if (s->closed) return;
    s->closed = true;
    s->hcTimer.cancel();
    s->Abort();
  }

  // A long list may split into several messages; if marshalling fails, nothing is sent.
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
      // Skips a watcher whose session is already being destroyed.
      if (auto sp = w->weak_from_this().lock()) SendList(sp, t, {id});
    }
  }

  // Removes a session from every index. The peer is reported offline only if byID still maps it to
  // this session, so an old session ending after a reconnect leaves the peer online.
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

  // Sends a health check every interval while checks are enabled. Answers are only counted in
  // Dispatch, and nothing closes a session for missing one.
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

  // Gives a session 10 seconds to authenticate, counted from the WebSocket upgrade or the QUIC
  // handshake; if it has not by then, it is refused and killed.
  asio::awaitable<void> AuthDeadline(std::shared_ptr<Session> s) {
    asio::steady_timer t(ioc, std::chrono::seconds(10));
    beast::error_code ec;
    co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (!s->authed && !s->closed) {
      Count("auth_refused");
      Kill(s);
    }
  }

  // The first message: an auth message with a token for the sender.
  bool Authenticate(const std::shared_ptr<Session>& s, View m) {
    bool ok = false;
    auto t = relay::DetermineClientMessageType(m);
    // ValidateVersion yields an error when the version is wrong, so its negation means the version
    // is accepted.
    if (!relay::ValidateVersion(m) && t && *t == MsgType::Auth) {
      auto am = relay::UnmarshalAuthMsg(m);
      // With refuseAuth on, even a valid token is refused.
      if (am && !refuseAuth) {
        std::string tok(am->token.begin(), am->token.end());
        // The token is checked against the id the message claims, so a token issued for one peer
        // cannot log in as another.
        if (auto err = VerifyRelayToken(opts.secret, tok, am->peerID.String())) {
          log::WithField("relay", url).Infof("meshlab relay: refused peer %s: %v", am->peerID.String(), err);
        } else {
          s->id = am->peerID;
          ok = true;
        }
      }
    }
    if (!ok) {
      Count("auth_refused");
      return false;
    }
    Count("auth_ok");
    s->authed = true;
    // Killing the old session before inserting the new one keeps byID at one session per peer.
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
    // The auth response carries this relay's URL.
    Send(s, relay::MarshalAuthResponse(url));
    Notify(s->id, MsgType::PeersOnline);
    // Health checks start only once a session is authenticated.
    asio::co_spawn(ioc, HealthLoop(s), asio::detached);
    return true;
  }

  // Every later message; false when the session is to end.
  bool Dispatch(const std::shared_ptr<Session>& s, View m) {
    // Messages with a bad version or an unknown type are ignored rather than ending the session.
    if (relay::ValidateVersion(m)) return true;
    auto t = relay::DetermineClientMessageType(m);
    if (!t) return true;
    switch (*t) {
      case MsgType::Transport: {
        auto tm = relay::UnmarshalTransportMsg(m);
        if (!tm) break;
        // Only peers online at this relay can receive; anything else is dropped and counted.
        auto it = byID.find(tm->peer);
        if (it == byID.end()) {
          Count("dropped");
          break;
        }
        // The receiver learns the sender.
        Count("routed");
        // The message is re-marshalled with the sender's id in place of the receiver's.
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
        // A subscription is answered with the listed peers already online; an unsubscribe sends
        // nothing, since SendList ignores an empty list.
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
        return false;
      default:
        break;
    }
    return true;
  }

  asio::awaitable<void> Serve(std::shared_ptr<WsSession> s);
  asio::awaitable<void> Accept();

  // ---- QUIC, on the TCP listener's port (io thread only)
  std::optional<udp::socket> quicSock;
  udp::endpoint quicLocal;
  std::shared_ptr<gnutls_certificate_credentials_st> quicCred;
  std::map<std::string, std::shared_ptr<QuicSession>> byCID;
  Error StartQUIC();
  asio::awaitable<void> QuicRecv();
  void OnQuicPacket(const uint8_t* data, size_t n, const udp::endpoint& from);
  std::shared_ptr<QuicSession> NewQuicSession(const uint8_t* data, size_t n, const udp::endpoint& from);
  void QuicRead(const std::shared_ptr<QuicSession>& s, const uint8_t* data, size_t n, const udp::endpoint& from);
  void QuicEnded(const std::shared_ptr<QuicSession>& s);
  void QuicTimer(const std::shared_ptr<QuicSession>& s);

  // Posts f to the io thread and blocks until it returns. It must not be called from the io
  // thread, and only while the context runs, or fut.get never returns; Stop and CloseAll keep the
  // second rule through ioMu and stopped. Capturing task by reference is sound because this frame
  // waits for it.
  template <class F>
  auto RunOnIo(F f) -> decltype(f()) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto fut = task.get_future();
    asio::post(ioc, [&task] { task(); });
    return fut.get();
  }
};

namespace {

struct WsSession final : Session {
  WsSession(tcp::socket s, RelayService::Impl* i) : Session(s.get_executor()), ws(std::move(s)), impl(i) {}
  websocket::stream<beast::tcp_stream> ws;
  RelayService::Impl* impl;

  // Everything queued goes out in one write of ready-made frames (a server's
  // frames are unmasked), not one system call per relayed packet. Beast
  // itself writes nothing after the handshake here: the relay protocol has
  // no pings, and a close frame ends the session anyway.
  Bytes wbuf;
  // Encodes queued messages as unmasked binary frames into wbuf, adding messages until it reaches
  // 1 MiB, and writes it to the raw socket. A 100-byte message takes header 0x82 100; a 300-byte
  // one takes 0x82 126 0x01 0x2C. Each completed write pumps again until the queue is empty.
  void Pump() override {
    // Once the queue is empty, a session that was closing is killed, which lets a queued close
    // message leave first.
    if (outq.empty()) {
      writing = false;
      if (closing) impl->Kill(shared_from_this());
      return;
    }
    if (closed) return;
    writing = true;
    wbuf.clear();
    while (!outq.empty() && wbuf.size() < (1u << 20)) {
      const Bytes& m = outq.front();
      const size_t n = m.size();
      wbuf.push_back(0x82);  // FIN, binary
      if (n < 126) {
        wbuf.push_back(static_cast<uint8_t>(n));
      } else if (n <= 0xffff) {
        wbuf.push_back(126);
        wbuf.push_back(static_cast<uint8_t>(n >> 8));
        wbuf.push_back(static_cast<uint8_t>(n));
      } else {
        wbuf.push_back(127);
        for (int i = 7; i >= 0; --i) wbuf.push_back(static_cast<uint8_t>(uint64_t(n) >> (8 * i)));
      }
      wbuf.insert(wbuf.end(), m.begin(), m.end());
      outq.pop_front();
    }
    auto self = std::static_pointer_cast<WsSession>(shared_from_this());
    // wbuf is not touched until this callback runs, because writing stays true and Send only
    // appends to outq.
    asio::async_write(beast::get_lowest_layer(ws).socket(), asio::buffer(wbuf), [self](beast::error_code ec, size_t) {
      // A failed write kills the session; Serve's pending read then fails and unregisters it.
      if (ec) {
        self->writing = false;
        self->impl->Kill(self);
        return;
      }
      self->Pump();
    });
  }

  // Shutdown and close make Serve's pending read fail, which ends its loop.
  void Abort() override {
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }
};

// A QUIC session: relay messages are DATAGRAM frames. Datagrams received
// while ngtcp2 runs a callback are handled once it returns.
struct QuicSession final : Session {
  QuicSession(const asio::any_io_executor& ex, RelayService::Impl* i) : Session(ex), timer(ex), impl(i) {}
  // Frees conn before tls; cred is a member, so it outlives the tls session.
  ~QuicSession() override {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
  std::shared_ptr<gnutls_certificate_credentials_st> cred;  // outlives tls
  asio::steady_timer timer;
  RelayService::Impl* impl;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  // Lets ngtcp2's gnutls glue find conn from the tls session, through QuicGetConn.
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage localSA{}, remoteSA{};
  socklen_t localLen = 0, remoteLen = 0;
  udp::endpoint peer;
  // Every connection id registered in byCID for this session, so QuicEnded can remove them all.
  std::vector<std::string> cids;
  // Filled by QuicOnDatagram during ngtcp2_conn_read_pkt and drained by QuicRead once that call
  // returns.
  std::deque<Bytes> inq;
  // The message being written; it stays here until ngtcp2 reports it accepted or it is dropped.
  std::optional<Bytes> cur;
  bool open = false;
  bool gone = false;  // removed from the service
  // Marks the end of the handshake and starts the grace period Pump gives oversized datagrams.
  std::chrono::steady_clock::time_point openedAt;

  ngtcp2_path Path() {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&localSA), localLen},
                       {reinterpret_cast<sockaddr*>(&remoteSA), remoteLen},
                       nullptr};
  }
  void SendPacket(const uint8_t* p, size_t n);
  void Pump() override;
  void Abort() override;
  void SendClose(uint64_t code);
};

ngtcp2_conn* QuicGetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicSession*>(ref->user_data)->conn; }

// Copies each received datagram; past kMaxQueue it is dropped without counting.
int QuicOnDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  auto* s = static_cast<QuicSession*>(user);
  if (s->inq.size() < kMaxQueue) s->inq.emplace_back(data, data + len);
  return 0;
}

}  // namespace

// Connection ids map packets to sessions; ngtcp2 adds and retires them.
static int QuicNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  auto* s = static_cast<QuicSession*>(user);
  RandomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  std::string key(reinterpret_cast<const char*>(cid->data), cidlen);
  s->cids.push_back(key);
  s->impl->byCID[key] = std::static_pointer_cast<QuicSession>(s->shared_from_this());
  return 0;
}

static int QuicRemoveCID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  auto* s = static_cast<QuicSession*>(user);
  s->impl->byCID.erase(std::string(reinterpret_cast<const char*>(cid->data), cid->datalen));
  return 0;
}

// Send errors are ignored, as if the packet had been lost.
void QuicSession::SendPacket(const uint8_t* p, size_t n) {
  boost::system::error_code ec;
  impl->quicSock->send_to(asio::buffer(p, n), peer, 0, ec);
}

namespace {
constexpr size_t kQuicBatch = 32;
// Ties the rows of quicTx to the batch size SendQuicBatch handles.
static_assert(std::size(decltype(RelayService::Impl::quicTx){}) == kQuicBatch);

// Sends packets to one peer in one system call (or as few as it takes).
void SendQuicBatch(int fd, const udp::endpoint& to, uint8_t (*bufs)[relay::quic::kMaxUDPPayload], const size_t* lens,
                   size_t n) {
  mmsghdr msgs[kQuicBatch];
  iovec iov[kQuicBatch];
  std::memset(msgs, 0, sizeof(mmsghdr) * n);
  for (size_t i = 0; i < n; ++i) {
    iov[i] = {bufs[i], lens[i]};
    msgs[i].msg_hdr.msg_name = const_cast<sockaddr*>(to.data());
    msgs[i].msg_hdr.msg_namelen = static_cast<socklen_t>(to.size());
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  size_t off = 0;
  while (off < n) {
    // A partial send advances off by the count sent; a failed message is skipped rather than
    // retried.
    int r = ::sendmmsg(fd, msgs + off, static_cast<unsigned>(n - off), MSG_DONTWAIT);
    if (r < 0) {
      if (errno == EINTR) continue;
      off++;  // lost, as a datagram may be
      continue;
    }
    off += static_cast<size_t>(r);
  }
}
}  // namespace

// Sends nothing once the connection is closing or draining; otherwise sends one close packet with
// the given application code.
void QuicSession::SendClose(uint64_t code) {
  if (!conn || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
  uint8_t buf[relay::quic::kMaxUDPPayload];
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, nullptr, nullptr, buf, sizeof buf, &ccerr, relay::quic::Now());
  if (n > 0) SendPacket(buf, static_cast<size_t>(n));
}

// Writes up to 256 packets per call, flushing every 32 with sendmmsg. A queued message is taken
// into cur only once the handshake is done and is written as a DATAGRAM frame; otherwise ngtcp2
// writes whatever else it has pending. The loop ends when ngtcp2 has nothing more, and then the
// timer is rearmed.
void QuicSession::Pump() {
  if (gone || !conn) return;
  auto self = std::static_pointer_cast<QuicSession>(shared_from_this());
  // Inside a received batch, the write waits for EndBatch.
  if (impl->batching) {
    impl->PumpSoon(self);
    return;
  }
  auto& bufs = impl->quicTx;  // the service's io thread only
  size_t lens[kQuicBatch];
  size_t nb = 0;
  const int fd = impl->quicSock->native_handle();
  for (int i = 0; i < 256; ++i) {
    if (nb == kQuicBatch) {
      SendQuicBatch(fd, peer, bufs, lens, nb);
      nb = 0;
    }
    uint8_t* buf = bufs[nb];
    if (!cur && open && !outq.empty()) {
      cur = std::move(outq.front());
      outq.pop_front();
      // A message larger than the datagram budget for a full-size UDP payload can never be sent,
      // so it is dropped.
      if (cur->size() > relay::quic::DatagramBudget(conn, relay::quic::kMaxUDPPayload)) {
        // Larger than any path could take.
        impl->Count("dropped");
        cur.reset();
        continue;
      }
    }
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    int accepted = 0;
    ngtcp2_ssize n;
    if (cur) {
      ngtcp2_vec v{cur->data(), cur->size()};
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, relay::quic::kMaxUDPPayload, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, relay::quic::Now());
    } else {
      n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, relay::quic::kMaxUDPPayload, relay::quic::Now());
    }
    if (n < 0) {
      // For a datagram, ngtcp2 reports one that cannot fit this way; it is dropped and the loop
      // continues. Any other error flushes what was written and ends the session.
      if (cur && n == NGTCP2_ERR_INVALID_ARGUMENT) {
        impl->Count("dropped");
        cur.reset();
        continue;
      }
      SendQuicBatch(fd, peer, bufs, lens, nb);
      impl->Kill(self);
      return;
    }
    // cur is kept if it was not taken, and is retried on the next pass or pump.
    if (accepted) cur.reset();
    if (n == 0) {
      // Nothing written while a datagram waits and the congestion window still has room means the
      // datagram does not fit the path yet.
      if (cur && ngtcp2_conn_get_cwnd_left(conn) >= relay::quic::kMaxUDPPayload) {
        // Over the path's budget; right after the handshake path MTU
        // discovery may still make room, so it waits for that a while.
        if (std::chrono::steady_clock::now() - openedAt > std::chrono::seconds(3)) {
          impl->Count("dropped");
          cur.reset();
          continue;
        }
      }
      break;
    }
    lens[nb++] = static_cast<size_t>(n);
  }
  SendQuicBatch(fd, peer, bufs, lens, nb);
  // A session closing once everything has left is killed here, after its close message was sent.
  if (closing && outq.empty() && !cur) {
    impl->Kill(self);
    return;
  }
  // Rearms the timer to the connection's next expiry, for retransmission, acks or idle close.
  impl->QuicTimer(self);
}

void QuicSession::Abort() {
  if (gone) return;
  SendClose(0);
  auto self = std::static_pointer_cast<QuicSession>(shared_from_this());
  // Unregistering may touch sets a caller is walking: do it next.
  asio::post(impl->ioc, [self] { self->impl->QuicEnded(self); });
}

// Reads the HTTP upgrade within 10 seconds and accepts only a WebSocket upgrade to /relay. It then
// parses frames itself from its own buffer and handles each chunk of the stream as one batch. The
// first message must authenticate, and the session ends on a close frame, a text frame, a bad
// frame, a failed read or a Close message.
asio::awaitable<void> RelayService::Impl::Serve(std::shared_ptr<WsSession> s) {
  beast::error_code ec;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  beast::get_lowest_layer(s->ws).expires_after(std::chrono::seconds(10));
  co_await http::async_read(beast::get_lowest_layer(s->ws), buf, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec || !websocket::is_upgrade(req) || req.target() != "/relay") {
    log::WithField("relay", url).Debugf("meshlab relay: not a relay request: %s", ec ? ec.message() : std::string(req.target()));
    Kill(s);
    // The session was never authenticated, so only the sessions set holds it.
    sessions.erase(s);
    co_return;
  }
  co_await s->ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  // No deadline after the upgrade; AuthDeadline covers sessions that never authenticate.
  beast::get_lowest_layer(s->ws).expires_never();
  if (ec) {
    log::WithField("relay", url).Debugf("meshlab relay: websocket accept: %s", ec.message());
    Kill(s);
    sessions.erase(s);
    co_return;
  }
  // From here the frames are read here: a whole chunk of the stream at a
  // time, every message in it handled before the sessions write.
  Bytes rbuf(256 * 1024);
  // Bytes Beast read past the request are already frames, so they are copied into rbuf before
  // anything else is read.
  size_t rlen = buf.size();
  if (rlen > rbuf.size()) rbuf.resize(rlen);
  std::memcpy(rbuf.data(), buf.data().data(), rlen);
  Bytes frag;
  bool fragActive = false;

  // The first message authenticates, within a bounded time.
  asio::co_spawn(ioc, AuthDeadline(s), asio::detached);
  auto& sock = beast::get_lowest_layer(s->ws).socket();
  bool end = false;
  while (!end) {
    // Every complete frame in the buffer.
    size_t off = 0;
    batching = true;
    while (!end) {
      relay::WsFrameHeader h;
      if (!relay::ParseWsFrameHeader(rbuf.data() + off, rlen - off, h)) break;
      const size_t avail = rlen - off;
      const bool fin = h.fin;
      const uint8_t op = h.opcode;
      const uint64_t len = h.length;
      const size_t hl = h.headerLen;
      // Frames over 64 KiB, unmasked frames and frames with reserved bits set end the session.
      if (len > 64 * 1024 || !h.masked || h.reserved) {
        end = true;  // not what a relay client sends
        break;
      }
      // An incomplete frame stays in the buffer until more bytes arrive.
      if (avail < hl + len) {
        if (rbuf.size() < hl + len) rbuf.resize(hl + len);
        break;
      }
      uint8_t* body = rbuf.data() + off + hl;
      // Unmasking happens in place, so the message views the buffer itself.
      relay::UnmaskWsPayload(body, len);
      off += hl + len;
      View m(body, len);
      // Control frames have opcodes 8 and up; 8 is close.
      if (op >= 8) {
        // No pings in the relay protocol; a close frame ends the session.
        if (op == 8) end = true;
        continue;
      }
      // A text frame, or a continuation with no message begun, ends the session.
      if (op == 1 || (op == 0 && !fragActive)) {
        end = true;
        break;
      }
      // The first fragment of a binary message starts reassembly in frag.
      if (op == 2 && !fin) {
        fragActive = true;
        frag.assign(m.begin(), m.end());
        continue;
      }
      if (op == 0) {
        frag.insert(frag.end(), m.begin(), m.end());
        // A reassembled message is also capped at 64 KiB.
        if (frag.size() > 64 * 1024) {
          end = true;
          break;
        }
        if (!fin) continue;
        fragActive = false;
        m = View(frag);
      }
      // Until the session authenticates, each message goes to Authenticate, and the first failure
      // ends the session without reading further.
      if (!s->authed) {
        if (!Authenticate(s, m)) {
          EndBatch();
          Kill(s);
          sessions.erase(s);
          co_return;
        }
      } else if (!Dispatch(s, m)) {
        end = true;
      }
    }
    EndBatch();
    // Moves the unread tail, an incomplete frame, to the front of the buffer.
    if (off) {
      std::memmove(rbuf.data(), rbuf.data() + off, rlen - off);
      rlen -= off;
    }
    if (end || s->closed) break;
    // A stalled server reads nothing: the socket stays open and fills up.
    if (stallReads) {
      asio::steady_timer t(ioc);
      // Polls every 20 ms, so clearing the flag resumes reading within about that time.
      while (stallReads && !s->closed) {
        t.expires_after(std::chrono::milliseconds(20));
        co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (s->closed) break;
    }
    // Doubles the buffer when less than 4 KiB is free; e.g. 256 KiB holding 253 KiB grows to 512
    // KiB.
    if (rbuf.size() - rlen < 4096) rbuf.resize(rbuf.size() * 2);
    size_t n = co_await sock.async_read_some(asio::buffer(rbuf.data() + rlen, rbuf.size() - rlen),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (ec || s->closed) {
      // A read failure before authentication counts as a refused login.
      if (!s->authed && !s->closed) Count("auth_refused");
      break;
    }
    rlen += n;
  }
  if (!s->authed) {
    Kill(s);
    sessions.erase(s);
    co_return;
  }
  // Unregister comes before Kill so the peer's offline notice goes out while the indexes are still
  // consistent.
  Unregister(s);
  Kill(s);
}

asio::awaitable<void> RelayService::Impl::Accept() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // A closed acceptor, as after Stop, ends the loop; other accept errors are skipped.
      if (!acceptor.is_open()) co_return;
      continue;
    }
    // Each message is one relayed packet: send it now, not after the
    // previous one is acknowledged.
    sock.set_option(tcp::no_delay(true), ec);
    // The session holds this raw pointer; Impl outlives it because Stop drops the sessions.
    auto s = std::make_shared<WsSession>(std::move(sock), this);
    sessions.insert(s);
    asio::co_spawn(ioc, Serve(s), asio::detached);
  }
}

Error RelayService::Impl::StartQUIC() {
  gnutls_certificate_credentials_t cred = nullptr;
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return NewError("tls: allocate credentials");
  // The shared_ptr frees the credentials when the last session holding cred lets go.
  quicCred.reset(cred, gnutls_certificate_free_credentials);
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(opts.quicCertPEM.data()),
                      static_cast<unsigned>(opts.quicCertPEM.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(opts.quicKeyPEM.data()),
                     static_cast<unsigned>(opts.quicKeyPEM.size())};
  if (int rv = gnutls_certificate_set_x509_key_mem(cred, &cert, &key, GNUTLS_X509_FMT_PEM); rv < 0) {
    return Errorf("relay QUIC certificate: %s", gnutls_strerror(rv));
  }
  auto local = acceptor.local_endpoint();
  // QUIC binds the same address and port number that the TCP acceptor got.
  quicLocal = udp::endpoint(local.address(), local.port());
  quicSock.emplace(ioc);
  boost::system::error_code ec;
  quicSock->open(quicLocal.protocol(), ec);
  if (!ec) quicSock->bind(quicLocal, ec);
  if (ec) return Errorf("relay QUIC listen %s: %s", addr, ec.message());
  int fd = quicSock->native_handle();
  quicSock->non_blocking(true, ec);
  // Every session shares this socket: room for their bursts.
  int bufBytes = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof bufBytes);
  if (quicLocal.address().is_v4()) {
    // Probe mode sets Don't Fragment but ignores the kernel's path MTU, so ngtcp2's own MTU probes
    // reach the wire.
    int v = IP_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  } else {
    int v = IPV6_PMTUDISC_PROBE;
    setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
  }
  asio::co_spawn(ioc, QuicRecv(), asio::detached);
  return Error();
}

asio::awaitable<void> RelayService::Impl::QuicRecv() {
  // 2048-byte slots; a datagram that was truncated into its slot is skipped.
  constexpr size_t kPkt = 2048;
  std::vector<uint8_t> buf(kQuicBatch * kPkt);
  for (;;) {
    boost::system::error_code ec;
    co_await quicSock->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (!quicSock->is_open() || stopped) co_return;
      continue;
    }
    // Whatever is there, a batch per system call; the sessions write once
    // the batch is handled.
    batching = true;
    // At most 8 rounds of 32, so 256 datagrams per wakeup, before EndBatch writes.
    for (int round = 0; round < 8; ++round) {
      mmsghdr msgs[kQuicBatch];
      iovec iov[kQuicBatch];
      sockaddr_storage from[kQuicBatch];
      std::memset(msgs, 0, sizeof msgs);
      for (size_t i = 0; i < kQuicBatch; ++i) {
        iov[i] = {buf.data() + i * kPkt, kPkt};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int r = ::recvmmsg(quicSock->native_handle(), msgs, kQuicBatch, MSG_DONTWAIT, nullptr);
      if (r <= 0) break;
      for (int i = 0; i < r; ++i) {
        if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        udp::endpoint ep;
        // Copies the sender address so packets route to the address they came from.
        std::memcpy(ep.data(), &from[i], msgs[i].msg_hdr.msg_namelen);
        ep.resize(msgs[i].msg_hdr.msg_namelen);
        OnQuicPacket(buf.data() + size_t(i) * kPkt, msgs[i].msg_len, ep);
      }
      // A short batch means the socket is drained.
      if (static_cast<size_t>(r) < kQuicBatch) break;
    }
    EndBatch();
  }
}

void RelayService::Impl::OnQuicPacket(const uint8_t* data, size_t n, const udp::endpoint& from) {
  ngtcp2_version_cid vc;
  // Packets that cannot be decoded are dropped; kCIDLen gives the length of short-header ids.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, relay::quic::kCIDLen) != 0) return;
  auto it = byCID.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  std::shared_ptr<QuicSession> s;
  if (it != byCID.end()) {
    s = it->second;
  } else {
    // An id not yet known may open a new session; anything that is not a valid client Initial is
    // dropped.
    s = NewQuicSession(data, n, from);
    if (!s) return;
  }
  QuicRead(s, data, n, from);
}

std::shared_ptr<QuicSession> RelayService::Impl::NewQuicSession(const uint8_t* data, size_t n,
                                                                const udp::endpoint& from) {
  using namespace relay::quic;
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept fails for anything but a client's first packet, so stray packets never create
  // sessions.
  if (ngtcp2_accept(&hd, data, n) != 0) return nullptr;
  auto s = std::make_shared<QuicSession>(ioc.get_executor(), this);
  s->peer = from;
  s->localLen = static_cast<socklen_t>(quicLocal.size());
  std::memcpy(&s->localSA, quicLocal.data(), quicLocal.size());
  // On any failure below, dropping s frees whatever was set up.
  if (gnutls_init(&s->tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return nullptr;
  gnutls_datum_t alpn = ALPNDatum();
  if (ngtcp2_crypto_gnutls_configure_server_session(s->tls) != 0 ||
      gnutls_priority_set_direct(s->tls, kPriority, nullptr) != 0 ||
      gnutls_credentials_set(s->tls, GNUTLS_CRD_CERTIFICATE, quicCred.get()) != 0 ||
      gnutls_alpn_set_protocols(s->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    return nullptr;
  }
  s->cred = quicCred;
  s->ref = {QuicGetConn, s.get()};
  gnutls_session_set_ptr(s->tls, &s->ref);

  ngtcp2_callbacks cb{};
  cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = QuicNewCID;
  cb.remove_connection_id = QuicRemoveCID;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_datagram = QuicOnDatagram;

  ngtcp2_settings st;
  ngtcp2_transport_params p;
  DefaultSettings(st);
  DefaultParams(p);
  p.original_dcid = hd.dcid;
  ngtcp2_cid scid;
  scid.datalen = kCIDLen;
  RandomBytes(scid.data, scid.datalen);
  s->remoteLen = static_cast<socklen_t>(from.size());
  std::memcpy(&s->remoteSA, from.data(), from.size());
  ngtcp2_path path = s->Path();
  // Callbacks receive s.get(); byCID and sessions keep the session alive while ngtcp2 may call
  // them.
  if (ngtcp2_conn_server_new(&s->conn, &hd.scid, &scid, &path, hd.version, &cb, &st, &p, nullptr, s.get()) != 0) {
    return nullptr;
  }
  ngtcp2_conn_set_tls_native_handle(s->conn, s->tls);
  // Both the server's new id and the id the client chose route to this session, since the client
  // keeps using its own until the handshake moves it over.
  for (const ngtcp2_cid* c : {&scid, &hd.dcid}) {
    std::string key(reinterpret_cast<const char*>(c->data), c->datalen);
    s->cids.push_back(key);
    byCID[key] = s;
  }
  return s;
}

void RelayService::Impl::QuicRead(const std::shared_ptr<QuicSession>& s, const uint8_t* data, size_t n,
                                  const udp::endpoint& from) {
  if (s->gone) return;
  // The path is updated on each packet, so replies follow a peer whose address changes.
  s->peer = from;
  s->remoteLen = static_cast<socklen_t>(from.size());
  std::memcpy(&s->remoteSA, from.data(), from.size());
  ngtcp2_path path = s->Path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(s->conn, &path, &pi, data, n, relay::quic::Now());
  // On a read error a close packet is sent unless the connection is draining or to be dropped
  // silently; a crypto error carries the TLS alert.
  if (rv != 0) {
    if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_DROP_CONN) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      if (rv == NGTCP2_ERR_CRYPTO) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(s->conn), nullptr, 0);
      } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
      }
      uint8_t buf[relay::quic::kMaxUDPPayload];
      ngtcp2_ssize w = ngtcp2_conn_write_connection_close(s->conn, nullptr, nullptr, buf, sizeof buf, &ccerr,
                                                          relay::quic::Now());
      if (w > 0) s->SendPacket(buf, static_cast<size_t>(w));
    }
    // Marked closed here rather than through Kill, because QuicEnded unregisters at once.
    s->closed = true;
    s->hcTimer.cancel();
    QuicEnded(s);
    return;
  }
  // Only a completed handshake makes the session visible to Stop and CloseAll, and starts its auth
  // deadline.
  if (!s->open && ngtcp2_conn_get_handshake_completed(s->conn)) {
    s->open = true;
    s->openedAt = std::chrono::steady_clock::now();
    Count("quic_sessions");
    sessions.insert(s);
    asio::co_spawn(ioc, AuthDeadline(s), asio::detached);
  }
  // Datagrams are handled only after ngtcp2_conn_read_pkt has returned, never inside its callback.
  while (!s->inq.empty() && !s->closed && !s->gone) {
    Bytes m = std::move(s->inq.front());
    s->inq.pop_front();
    if (!s->authed) {
      if (!Authenticate(s, m)) {
        Kill(s);
        return;
      }
    } else if (!Dispatch(s, m)) {
      Unregister(s);
      Kill(s);
      return;
    }
  }
  s->Pump();
}

void RelayService::Impl::QuicTimer(const std::shared_ptr<QuicSession>& s) {
  if (s->gone) return;
  ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(s->conn);
  // UINT64_MAX means no timer is needed, so any pending wait is cancelled.
  if (exp == UINT64_MAX) {
    s->timer.cancel();
    return;
  }
  s->timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(exp)));
  // The weak pointer keeps a pending timer from holding an ended session alive.
  std::weak_ptr<QuicSession> weak = s;
  s->timer.async_wait([this, weak](boost::system::error_code ec) {
    auto s = weak.lock();
    if (ec || !s || s->gone) return;
    // Failure here means an idle timeout or a handshake that never finished.
    int rv = ngtcp2_conn_handle_expiry(s->conn, relay::quic::Now());
    if (rv != 0) {
      // Idle, or a handshake that never finished.
      s->closed = true;
      s->hcTimer.cancel();
      QuicEnded(s);
      return;
    }
    s->Pump();
  });
}

void RelayService::Impl::QuicEnded(const std::shared_ptr<QuicSession>& s) {
  // Idempotent. Only ids still mapped to this session are removed, so an id already reused
  // elsewhere is left alone.
  if (s->gone) return;
  s->gone = true;
  s->timer.cancel();
  for (const auto& c : s->cids) {
    auto it = byCID.find(c);
    if (it != byCID.end() && it->second == s) byCID.erase(it);
  }
  s->cids.clear();
  Unregister(s);
}

Result<std::unique_ptr<RelayService>> RelayService::Start(RelayServiceOptions opts) {
  // Without a secret no token could verify, so start is refused.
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
  // IPv6 addresses are bracketed, e.g. [::1]:4000.
  impl->addr = local.address().is_v6() ? "[" + local.address().to_string() + "]:" + std::to_string(local.port())
                                       : local.address().to_string() + ":" + std::to_string(local.port());
  impl->url = impl->opts.instanceURL.empty() ? "rel://" + impl->addr : impl->opts.instanceURL;
  // QUIC runs only when a certificate is supplied; otherwise only WebSocket is served.
  if (!impl->opts.quicCertPEM.empty()) {
    if (Error err = impl->StartQUIC()) return err;
  }
  asio::co_spawn(impl->ioc, impl->Accept(), asio::detached);
  // The thread gets a raw pointer; the Impl stays alive through impl_ until after Stop joins it.
  impl->thread = std::thread([i = impl.get()] { i->ioc.run(); });
  log::Infof("meshlab relay serving on %s as %s", impl->addr, impl->url);
  return std::unique_ptr<RelayService>(new RelayService(std::move(impl)));
}

RelayService::RelayService(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
RelayService::~RelayService() { Stop(); }

void RelayService::Stop() {
  // Runs once even when called again, for example by the destructor. Setting stopped under ioMu
  // makes later CloseAll calls return 0 instead of posting to a stopped context.
  std::call_once(impl_->stopOnce, [this] {
    {
      std::lock_guard lk(impl_->ioMu);
      impl_->stopped = true;
      impl_->RunOnIo([i = impl_.get()] {
        beast::error_code ec;
        i->acceptor.close(ec);
        // Iterates a copy, because a QUIC kill schedules QuicEnded, which erases from the set.
        auto all = i->sessions;
        for (auto& s : all) i->Kill(s);
        // After the kills, whose close packets use it.
        if (i->quicSock) i->quicSock->close(ec);
        return 0;
      });
    }
    // Stops the context after the kills; handlers not yet run are discarded.
    impl_->ioc.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    // Coroutines still suspended hold sessions; dropping them here ends them.
    impl_->sessions.clear();
    impl_->byID.clear();
    impl_->watchers.clear();
    impl_->byCID.clear();
  });
}

std::string RelayService::Addr() const { return impl_->addr; }
std::string RelayService::URL() const { return impl_->url; }
void RelayService::SetHealthChecks(bool on) { impl_->healthChecks = on; }
void RelayService::SetRefuseAuth(bool on) { impl_->refuseAuth = on; }
void RelayService::SetStallReads(bool on) { impl_->stallReads = on; }

// Closes every authenticated, open session and returns how many. With sendClose, a Close message
// is queued first and the session ends once the message has left.
int RelayService::CloseAll(bool sendClose) {
  std::lock_guard lk(impl_->ioMu);
  if (impl_->stopped) return 0;
  return impl_->RunOnIo([i = impl_.get(), sendClose] {
    int n = 0;
    auto all = i->sessions;
    for (auto& s : all) {
      // Sessions still authenticating and sessions already closed are not counted or touched.
      if (!s->authed || s->closed) continue;
      ++n;
      if (sendClose) {
        i->Send(s, relay::MarshalCloseMsg());
        s->closing = true;
        // A QUIC session's Pump has already handed the message to ngtcp2 and leaves writing false,
        // so it is killed here. A WebSocket session has a write in flight, and its Pump kills it
        // once the queue drains.
        if (!s->writing) i->Kill(s);
      } else {
        i->Kill(s);
      }
    }
    return n;
  });
}

// Counts peers online at this relay, not open connections.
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
