// QUIC transport: one unreliable datagram per relay message, over ngtcp2 with
// GnuTLS. Each connection runs one thread that owns the ngtcp2 connection
// (socket reads, timers, packet writes); callers hand datagrams over through
// queues, so Read, Write and Close may come from any thread.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "net/net.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/netip.hpp"
#include "relay/quic_internal.hpp"
#include "relay/tls_trust.hpp"
#include "relay/transport.hpp"

namespace sl::relay {

namespace {

using namespace quic;

// Received datagrams waiting for Read; more are dropped (the reader never
// holds up the connection).
constexpr size_t kRecvQueue = 1024;
// Datagrams waiting to be packed; more are dropped (a writer never waits
// for the network).
constexpr size_t kSendQueue = 1024;

// The error Read returns after a local Close; the first Finish wins, so an earlier network error
// is kept instead.
const Error ErrLocalClose = NewError("use of closed network connection");

// ip:port for IPv4, [ip]:port otherwise; any family other than AF_INET is read as IPv6.
std::string SockaddrString(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
  port = ntohs(a->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

// Must be owned by a shared_ptr, since WaitOpen takes weak_from_this. Init starts the loop thread,
// WaitOpen blocks until the handshake ends, then Read and Write move datagrams through rq_ and sq_
// under mu_. state_ goes Handshaking, then Open, then Closed, or straight to Closed, and never
// goes back.
class QuicConn final : public TransportConn, public std::enable_shared_from_this<QuicConn> {
 public:
  QuicConn() = default;
  // Close joins the loop thread first, so the ngtcp2 connection and GnuTLS objects are freed only
  // once nothing else can touch them.
  ~QuicConn() override {
    Close();
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
    if (wake_ >= 0) ::close(wake_);
  }

  Error Init(std::unique_ptr<net::Conn> udp, std::string verifyName);
  // Waits for the handshake; closes the connection when it fails.
  Error WaitOpen(const Context& ctx);

  // Datagrams already queued are still delivered after the connection closes; err_ is returned
  // only once the queue is empty. A timeout closes the whole connection, not just this read.
  Result<size_t> Read(uint8_t* buf, size_t n, std::optional<Duration> timeout) override {
    std::unique_lock lk(mu_);
    auto ready = [&] { return !rq_.empty() || state_ == State::Closed; };
    if (timeout) {
      if (!cv_.wait_for(lk, *timeout, ready)) {
        lk.unlock();
        Close();
        return ErrReadTimeout;
      }
    } else {
      cv_.wait(lk, ready);
    }
    if (rq_.empty()) return err_;
    Bytes m = std::move(rq_.front());
    rq_.pop_front();
    // The datagram has already been popped, so one that does not fit buf is lost, not kept for a
    // larger read.
    if (m.size() > n) return ErrMessageTooLarge;
    if (!m.empty()) std::memcpy(buf, m.data(), m.size());
    return m.size();
  }

  // Only queues a copy of msg; success means the loop thread will try to send it, not that it went
  // out.
  Error Write(View msg) override {
    std::unique_lock lk(mu_);
    // Path MTU discovery may still be raising the budget right after the
    // handshake: an oversized datagram waits for it that long, no longer.
    while (state_ == State::Open && msg.size() > budget_ && msg.size() <= maxBudget_ &&
           SteadyClock::now() < mtuGraceUntil_) {
      cv_.wait_until(lk, mtuGraceUntil_);
    }
    // After the grace period an oversized datagram fails. With a 16-byte DCID and a 1200-byte
    // path, overhead is 1+16+4+16+1+2 = 40, so the budget is 1160; on the 1452-byte path maxBudget
    // is 1412, so a 1300-byte datagram waits during the grace period and fails once it ends.
    if (state_ != State::Open) return state_ == State::Closed ? err_ : NewError("connection is not established");
    if (msg.size() > budget_) {
      return Errorf("%w: %d byte datagram over path budget %d", ErrDatagramTooLarge, msg.size(), budget_);
    }
    // The queue is cleared when the connection closes, so anything still queued then is never
    // sent.
    if (sq_.size() >= kSendQueue) return NewError("datagram send queue full");
    // The loop drains the whole queue when it runs: only the first datagram
    // of a batch needs to wake it.
    const bool wake = sq_.empty();
    sq_.emplace_back(msg.begin(), msg.end());
    lk.unlock();
    if (wake) Wake();
    return Error();
  }

  // Runs once. The loop thread sees closeRequested_, flushes what is queued, sends a
  // CONNECTION_CLOSE and exits; joining it orders all of that before the UDP socket is closed.
  // Finish here only matters when the loop never ran or already stopped with its own error, which
  // it keeps.
  Error Close() override {
    std::call_once(closeOnce_, [this] {
      {
        std::lock_guard lk(mu_);
        closeRequested_ = true;
      }
      Wake();
      if (thread_.joinable()) thread_.join();
      Finish(ErrLocalClose);
      if (udp_) udp_->Close();
    });
    return Error();
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }
  std::string Protocol() const override { return "quic"; }
  // Stored as a shared_ptr to const so OnDatagram can copy it under mu_ and call it unlocked;
  // replacing the function never disturbs a call in progress.
  void SetFastPath(std::function<bool(View)> fn) override {
    auto f = std::make_shared<const std::function<bool(View)>>(std::move(fn));
    std::lock_guard lk(mu_);
    fastPath_ = std::move(f);
  }

 private:
  enum class State { Handshaking, Open, Closed };

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; }

  // Runs on the loop thread inside ngtcp2_conn_read_pkt. A fast path returning true consumes the
  // datagram; otherwise it is queued for Read, or dropped when 1024 are already waiting. Always
  // returns 0, so a drop never errors the connection.
  static int OnDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
    auto* self = static_cast<QuicConn*>(user);
    std::shared_ptr<const std::function<bool(View)>> fast;
    {
      std::lock_guard lk(self->mu_);
      fast = self->fastPath_;
    }
    if (fast && (*fast)(View(data, len))) return 0;
    {
      std::lock_guard lk(self->mu_);
      if (self->rq_.size() >= kRecvQueue) return 0;
      self->rq_.emplace_back(data, data + len);
    }
    self->cv_.notify_all();
    return 0;
  }

  // Fills both the new connection ID and its stateless reset token with random bytes.
  static int NewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    RandomBytes(cid->data, cidlen);
    cid->datalen = cidlen;
    RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  // The peer's DER chain is checked against verifyName_; the error is saved so Loop can report the
  // certificate problem instead of a bare TLS alert number.
  static int VerifyPeer(gnutls_session_t s) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(s));
    auto* self = static_cast<QuicConn*>(ref->user_data);
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
    std::vector<std::string_view> der;
    for (unsigned i = 0; certs && i < n; ++i) der.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
    if (Error err = VerifyServerChain(der, self->verifyName_)) {
      self->verifyErr_ = err;
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }

  // Adds 1 to the eventfd counter so the loop's poll returns; several wakes before the loop reads
  // it collapse into one. A no-op before Init creates the eventfd.
  void Wake() {
    uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  // Only the first call takes effect and its error is kept. Queued sends are dropped, while
  // received datagrams stay for Read.
  void Finish(Error err) {
    {
      std::lock_guard lk(mu_);
      if (state_ == State::Closed) return;
      state_ = State::Closed;
      err_ = std::move(err);
      sq_.clear();
    }
    cv_.notify_all();
  }

  // The socket is connected, so every packet uses this same path built from the addresses stored
  // by Init.
  ngtcp2_path Path() {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&localSA_), localLen_},
                       {reinterpret_cast<sockaddr*>(&remoteSA_), remoteLen_},
                       nullptr};
  }

  void SendPacket(const uint8_t* p, size_t n) {
    // A full socket buffer or a probe above the path MTU loses the packet;
    // QUIC's recovery and path MTU discovery deal with both.
    (void)!::send(fd_, p, n, MSG_DONTWAIT);
  }

  // Application error code 0, which PeerCloseError reads as a plain close when it comes from the
  // server. Nothing is sent while already closing or draining.
  void SendClose(uint64_t code) {
    if (!conn_ || ngtcp2_conn_is_in_closing_period(conn_) || ngtcp2_conn_is_in_draining_period(conn_)) return;
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
    uint8_t buf[kMaxUDPPayload];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, nullptr, buf, sizeof buf, &ccerr, Now());
    if (n > 0) SendPacket(buf, static_cast<size_t>(n));
  }

  // Why the peer closed the connection.
  Error PeerCloseError() {
    // Transport codes 0x100 to 0x1ff carry a TLS alert in their low byte; e.g. 0x12a is reported
    // as alert 42.
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
    std::string reason(reinterpret_cast<const char*>(ccerr.reason), ccerr.reasonlen);
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      if (ccerr.error_code == 0) return ErrClosedByServer;
      return Errorf("closed by server with application error %d: %s", ccerr.error_code, reason);
    }
    if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT && (ccerr.error_code & 0xff00) == 0x100) {
      return Errorf("tls: server sent alert %d", ccerr.error_code & 0xff);
    }
    return Errorf("closed by server with transport error %d: %s", ccerr.error_code, reason);
  }

  // Packets written but not yet sent: they leave together in one sendmmsg.
  static constexpr size_t kBatch = 32;
  // 32 slots of 1452 bytes live inside the object, which DialQUIC allocates with make_shared.
  uint8_t txbuf_[kBatch][kMaxUDPPayload];
  size_t txlen_[kBatch];
  size_t txn_ = 0;

  // sendmmsg may send fewer messages than asked, so it is called again from the first unsent one;
  // an error skips just that message. The batch is always empty afterwards.
  void SendBatch() {
    if (txn_ == 0) return;
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    std::memset(msgs, 0, sizeof(mmsghdr) * txn_);
    for (size_t i = 0; i < txn_; ++i) {
      iov[i] = {txbuf_[i], txlen_[i]};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // A full socket buffer or a probe above the path MTU loses packets;
    // QUIC's recovery and path MTU discovery deal with both.
    size_t off = 0;
    while (off < txn_) {
      int r = ::sendmmsg(fd_, msgs + off, static_cast<unsigned>(txn_ - off), MSG_DONTWAIT);
      if (r < 0) {
        if (errno == EINTR) continue;
        // The first one failed (too big, buffer full): skip it, send the rest.
        off++;
        continue;
      }
      off += static_cast<size_t>(r);
    }
    txn_ = 0;
  }

  // Packs queued datagrams and whatever else the connection has to send,
  // into a batch of packets sent at once. Returns true when more is ready
  // to go at once.
  Result<bool> Flush() {
    // Writes at most 128 packets per call; when that limit is reached it returns true, so Loop
    // polls with zero timeout and calls again. New datagrams are taken from sq_ only while Open.
    for (int i = 0; i < 128; ++i) {
      if (!cur_) {
        std::lock_guard lk(mu_);
        if (state_ == State::Open && !sq_.empty()) {
          cur_ = std::move(sq_.front());
          sq_.pop_front();
        }
      }
      // A full batch goes out before the next packet is written into slot txn_.
      if (txn_ == kBatch) SendBatch();
      uint8_t* buf = txbuf_[txn_];
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n;
      int accepted = 0;
      if (cur_) {
        ngtcp2_vec v{cur_->data(), cur_->size()};
        // ngtcp2 may write a packet without taking the datagram (accepted stays 0), for instance
        // when other frames fill it; cur_ then waits for a later iteration.
        n = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, buf, kMaxUDPPayload, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, Now());
      } else {
        n = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, buf, kMaxUDPPayload, Now());
      }
      if (n < 0) {
        if (cur_ && n == NGTCP2_ERR_INVALID_ARGUMENT) {
          // Larger than the server takes: the budget check keeps these
          // out, so this is a datagram the path lost room for.
          cur_.reset();
          continue;
        }
        SendBatch();
        return Errorf("quic: %s", ngtcp2_strerror(static_cast<int>(n)));
      }
      if (accepted) cur_.reset();
      if (n == 0) {
        // With a full packet's worth of congestion window free, congestion is not what held the
        // datagram back, so it is dropped instead of blocking everything behind it.
        if (cur_ && ngtcp2_conn_get_cwnd_left(conn_) >= kMaxUDPPayload) {
          // Neither congestion nor other frames hold it: it will never fit.
          cur_.reset();
          continue;
        }
        SendBatch();
        return false;
      }
      // The packet stays in its slot until SendBatch sends the whole batch.
      txlen_[txn_++] = static_cast<size_t>(n);
    }
    SendBatch();
    return true;
  }

  // A server that refuses DATAGRAM frames is closed at once. The grace period is 30 PTOs, clamped
  // to 250 ms–3 s: a 50 ms PTO gives 1.5 s, a 5 ms PTO gives 250 ms. maxBudget_ uses the largest
  // path probed for, so Write knows whether waiting can ever help.
  void OnOpen() {
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(conn_);
    if (!rp || rp->max_datagram_frame_size == 0) {
      SendClose(0);
      Finish(NewError("server does not support QUIC datagrams"));
      return;
    }
    Duration pto = std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
    Duration grace = std::clamp<Duration>(pto * 30, std::chrono::milliseconds(250), std::chrono::seconds(3));
    {
      std::lock_guard lk(mu_);
      if (state_ != State::Handshaking) return;
      state_ = State::Open;
      budget_ = DatagramBudget(conn_);
      maxBudget_ = DatagramBudget(conn_, kMaxUDPPayload);
      mtuGraceUntil_ = SteadyClock::now() + grace;
    }
    cv_.notify_all();
  }

  void Loop();

  std::unique_ptr<net::Conn> udp_;
  int fd_ = -1;
  int wake_ = -1;
  sockaddr_storage localSA_{}, remoteSA_{};
  socklen_t localLen_ = 0, remoteLen_ = 0;
  std::string local_, remote_;
  std::string verifyName_;

  // Loop thread only (and setup before it starts).
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  Error verifyErr_;
  // The datagram being packed; kept across Flush calls until ngtcp2 accepts it or it is dropped.
  std::optional<Bytes> cur_;
  // Received packets of the last recvmmsg not yet read into the connection.
  uint8_t rxbuf_[kBatch][2048];
  size_t rxlen_[kBatch];
  // rcount_ packets came from the last recvmmsg and rnext_ is the next to hand to ngtcp2;
  // leftovers from a capped read turn are used before reading the socket again.
  size_t rcount_ = 0, rnext_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Handshaking;
  Error err_;
  std::deque<Bytes> rq_;
  std::deque<Bytes> sq_;
  std::shared_ptr<const std::function<bool(View)>> fastPath_;
  size_t budget_ = 0;
  size_t maxBudget_ = 0;  // on the largest path we probe for
  SteadyTime mtuGraceUntil_{};
  bool closeRequested_ = false;

  std::thread thread_;
  std::once_flag closeOnce_;
};

// Expects a connected UDP socket, since getpeername must succeed. Anything created before an error
// is freed by the destructor. The loop thread starts only after the connection is fully set up.
Error QuicConn::Init(std::unique_ptr<net::Conn> udp, std::string verifyName) {
  udp_ = std::move(udp);
  fd_ = udp_->fd();
  verifyName_ = std::move(verifyName);
  localLen_ = sizeof localSA_;
  remoteLen_ = sizeof remoteSA_;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&localSA_), &localLen_) != 0 ||
      getpeername(fd_, reinterpret_cast<sockaddr*>(&remoteSA_), &remoteLen_) != 0) {
    return ErrnoError(errno);
  }
  local_ = SockaddrString(localSA_);
  remote_ = SockaddrString(remoteSA_);
  // Non-blocking, so recvmmsg and sendmmsg in the loop thread never stall it.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  // Room for bursts: a datagram the kernel drops is a packet WireGuard's
  // inner TCP has to retransmit. Capped by the system's limits.
  int bufBytes = 4 << 20;
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);
  setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof bufBytes);
  // Don't fragment: path MTU discovery needs oversized probes to be lost.
  if (localSA_.ss_family == AF_INET) {
    int v = IP_PMTUDISC_PROBE;
    setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
  } else {
    int v = IPV6_PMTUDISC_PROBE;
    setsockopt(fd_, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof v);
  }
  wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) return ErrnoError(errno);

  if (gnutls_certificate_allocate_credentials(&cred_) != 0) return NewError("tls: allocate credentials");
  if (gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA) != 0) return NewError("tls: init session");
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return NewError("tls: configure quic session");
  if (gnutls_priority_set_direct(tls_, kPriority, nullptr) != 0) return NewError("tls: priority");
  if (gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_) != 0) return NewError("tls: credentials");
  gnutls_datum_t alpn = ALPNDatum();
  if (gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) return NewError("tls: alpn");
  // SNI carries names only, never address literals.
  if (!IPAddr::Parse(verifyName_)) {
    gnutls_server_name_set(tls_, GNUTLS_NAME_DNS, verifyName_.data(), verifyName_.size());
  }
  gnutls_session_set_verify_function(tls_, VerifyPeer);
  // ref_ ties the GnuTLS session back to this object: ngtcp2's crypto helpers find the connection
  // through GetConn, and VerifyPeer finds verifyName_ through user_data.
  ref_ = {GetConn, this};
  gnutls_session_set_ptr(tls_, &ref_);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = NewCID;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.recv_datagram = OnDatagram;

  // Random 16-byte initial destination and source connection IDs.
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCIDLen;
  scid.datalen = kCIDLen;
  RandomBytes(dcid.data, dcid.datalen);
  RandomBytes(scid.data, scid.datalen);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  DefaultSettings(s);
  DefaultParams(p);
  ngtcp2_path path = Path();
  // this is the user pointer ngtcp2 hands to callbacks such as OnDatagram.
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &s, &p, nullptr, this);
  if (rv != 0) return Errorf("quic: %s", ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, kKeepAlive);
  thread_ = std::thread([this] { Loop(); });
  return Error();
}

// Returns no error once Open; err_ when the connection closed during the handshake; ctx.Err() when
// the context ended first. Any failure closes the connection.
Error QuicConn::WaitOpen(const Context& ctx) {
  // The callback may still run after Stop: it holds the connection alive.
  std::weak_ptr<QuicConn> weak = weak_from_this();
  AfterFunc stop = ctx.OnDone([weak] {
    if (auto self = weak.lock()) {
      std::lock_guard lk(self->mu_);
      self->cv_.notify_all();
    }
  });
  Error result;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return state_ != State::Handshaking || ctx.Done(); });
    if (state_ == State::Closed) result = err_;
    else if (state_ == State::Handshaking) result = ctx.Err();
  }
  stop.Stop();
  if (result) Close();
  return result;
}

// Each turn handles a close request, flushes, polls the socket and eventfd until the next timer,
// reads packets, runs expired timers and then tracks handshake completion and the datagram budget.
// Every exit follows a Finish.
void QuicConn::Loop() {
  bool more = true;
  for (;;) {
    bool closeReq;
    {
      std::lock_guard lk(mu_);
      closeReq = closeRequested_;
    }
    if (closeReq) {
      // What was written before Close still goes out (a close message).
      bool open;
      {
        std::lock_guard lk(mu_);
        open = state_ == State::Open;
      }
      if (open) (void)Flush();
      SendClose(0);
      Finish(ErrLocalClose);
      return;
    }
    auto flushed = Flush();
    if (!flushed) {
      Finish(flushed.error());
      return;
    }
    more = *flushed;

    // Zero when more is ready to send or packets are still unread; otherwise until ngtcp2's next
    // timer, rounded up to whole milliseconds (2.3 ms left gives 3), capped at 2^30 ms, and -1
    // (forever) when no timer is set. An expiry already passed leaves 0.
    int timeoutMs = 0;
    const bool unread = rnext_ < rcount_;
    if (!more && !unread) {
      ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(conn_), now = Now();
      if (exp == UINT64_MAX) timeoutMs = -1;
      else if (exp > now) timeoutMs = static_cast<int>(std::min<uint64_t>((exp - now + 999999) / 1000000, 1 << 30));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int pn = poll(fds, 2, timeoutMs);
    if (pn < 0 && errno != EINTR) {
      Finish(ErrnoError(errno));
      return;
    }
    // Draining the counter keeps the next poll from returning at once for a wake already handled.
    if (pn > 0 && (fds[1].revents & POLLIN)) {
      uint64_t v;
      (void)!::read(wake_, &v, sizeof v);
    }
    if ((pn > 0 && fds[0].revents) || unread) {
      // At most 256 packets per turn, so sending and timers keep running under heavy inbound
      // traffic; the rest are marked unread, which makes the next poll return at once.
      for (int i = 0; i < 256; ++i) {
        if (rnext_ == rcount_) {
          // Up to a batch of packets per system call.
          mmsghdr msgs[kBatch];
          iovec iov[kBatch];
          std::memset(msgs, 0, sizeof msgs);
          for (size_t k = 0; k < kBatch; ++k) {
            iov[k] = {rxbuf_[k], sizeof rxbuf_[k]};
            msgs[k].msg_hdr.msg_iov = &iov[k];
            msgs[k].msg_hdr.msg_iovlen = 1;
          }
          int r = ::recvmmsg(fd_, msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (r <= 0) {
            if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
              bool handshaking;
              {
                std::lock_guard lk(mu_);
                handshaking = state_ == State::Handshaking;
              }
              // An unreachable port during the handshake means no QUIC
              // server there; later ICMP errors are left to QUIC's own timers.
              if (handshaking && errno == ECONNREFUSED) {
                Finish(Errorf("quic: %s", std::strerror(errno)));
                return;
              }
            }
            // The socket has nothing more for now.
            break;
          }
          rcount_ = static_cast<size_t>(r);
          rnext_ = 0;
          for (size_t k = 0; k < rcount_; ++k) {
            // Truncated: not a packet we could read.
            rxlen_[k] = (msgs[k].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[k].msg_len;
          }
        }
        const size_t k = rnext_++;
        // A truncated packet was marked with length 0 and is skipped.
        if (rxlen_[k] == 0) continue;
        const uint8_t* pkt = rxbuf_[k];
        const size_t n = rxlen_[k];
        ngtcp2_path path = Path();
        ngtcp2_pkt_info pi{};
        int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, pkt, n, Now());
        if (rv == 0) continue;
        // The peer closed the connection; its close reason becomes the error.
        if (rv == NGTCP2_ERR_DRAINING) {
          Finish(PeerCloseError());
          return;
        }
        // A TLS failure sends a close carrying the TLS alert; the certificate error saved by
        // VerifyPeer is preferred as the reported cause.
        if (rv == NGTCP2_ERR_CRYPTO) {
          Error err = verifyErr_ ? verifyErr_
                                 : Errorf("tls: handshake failed (alert %d)", ngtcp2_conn_get_tls_alert(conn_));
          ngtcp2_connection_close_error ccerr;
          ngtcp2_connection_close_error_default(&ccerr);
          ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
          uint8_t buf[kMaxUDPPayload];
          ngtcp2_ssize w = ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, buf, sizeof buf, &ccerr, Now());
          if (w > 0) SendPacket(buf, static_cast<size_t>(w));
          Finish(err);
          return;
        }
        // These end the connection without sending a close.
        if (rv == NGTCP2_ERR_DROP_CONN || rv == NGTCP2_ERR_RETRY) {
          Finish(Errorf("quic: %s", ngtcp2_strerror(rv)));
          return;
        }
        // Anything else is fatal to the connection.
        SendClose(0);
        Finish(Errorf("quic: %s", ngtcp2_strerror(rv)));
        return;
      }
    }
    // Runs retransmission, keep-alive and idle timers; the idle limit is 240 s.
    if (ngtcp2_conn_get_expiry(conn_) <= Now()) {
      int rv = ngtcp2_conn_handle_expiry(conn_, Now());
      if (rv != 0) {
        if (rv == NGTCP2_ERR_IDLE_CLOSE) Finish(NewError("timeout: no recent network activity"));
        else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) Finish(NewError("timeout: handshake did not complete in time"));
        else Finish(Errorf("quic: %s", ngtcp2_strerror(rv)));
        return;
      }
    }
    // OnOpen runs once, on the first turn after the handshake completes; after that the budget is
    // recomputed each turn, and writers waiting in Write are woken when path MTU discovery changes
    // it.
    if (ngtcp2_conn_get_handshake_completed(conn_)) {
      State st;
      {
        std::lock_guard lk(mu_);
        st = state_;
      }
      if (st == State::Handshaking) {
        OnOpen();
      } else if (st == State::Open) {
        size_t b = DatagramBudget(conn_);
        bool changed;
        {
          std::lock_guard lk(mu_);
          changed = b != budget_;
          budget_ = b;
        }
        if (changed) cv_.notify_all();
      }
    }
  }
}

// The TLS verify name is serverName, or the URL's hostname when it is empty. A failed Init is
// closed here; a failed WaitOpen has already closed the connection itself.
Result<std::shared_ptr<TransportConn>> DialQUIC(const Context& ctx, const std::string& address,
                                                const std::string& serverName) {
  auto su = ParseServerURL(address);
  if (!su) return su.error();
  auto hostPort = QUICAddress(address);
  if (!hostPort) return hostPort.error();
  net::Dialer d;
  auto udp = d.DialContext(ctx, "udp", *hostPort);
  if (!udp) return udp.error();
  auto c = std::make_shared<QuicConn>();
  if (Error err = c->Init(std::move(*udp), serverName.empty() ? su->Hostname() : serverName)) {
    c->Close();
    return err;
  }
  if (Error err = c->WaitOpen(ctx)) return err;
  return std::shared_ptr<TransportConn>(c);
}

}  // namespace

// Offers DialQUIC as the dialer named "quic".
Dialer QUICDialer() { return Dialer{"quic", true, DialQUIC}; }

}  // namespace sl::relay
