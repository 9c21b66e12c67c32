// A first step towards the QUIC transport: an ngtcp2 client and server (TLS
// 1.3 through GnuTLS, ALPN "sl-quic", datagrams enabled) complete a
// handshake on loopback with the client verifying the server's certificate,
// and exchange unreliable datagrams both ways. Both ends run in this thread.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/random.hpp"
#include "test_certs.hpp"

namespace sl::relay {
namespace {

using namespace testcerts;

// Size of the stack buffer that each outgoing packet is written into; Settings caps the UDP
// payload at 1232, below this.
constexpr size_t kMaxPkt = 1452;

// Steady-clock nanoseconds, the unit of ngtcp2_tstamp. Every timestamp handed to ngtcp2 comes from
// here, so they compare with the expiry from ngtcp2_conn_get_expiry.
ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Random source for ngtcp2, backed by RandomBytes; the context argument is ignored.
void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RandomBytes(dest, len); }

// Fills each new connection ID of the requested length and its stateless reset token with random
// bytes; 0 tells ngtcp2 it succeeded.
int NewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  RandomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  RandomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// One side of the connection: its UDP socket and addresses, its ngtcp2 connection and GnuTLS
// session, and what its callbacks record. The destructor frees the connection first, then the
// session, the credentials and the socket.
struct End {
  int fd = -1;
  sockaddr_in local{}, remote{};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  std::vector<std::string> got;
  bool handshakeDone = false;

  ~End() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) close(fd);
  }
  // The path points at this object's own address fields, so it is valid only while the End lives
  // and sees later changes to remote.
  ngtcp2_path Path() {
    return ngtcp2_path{{reinterpret_cast<sockaddr*>(&local), sizeof(local)},
                       {reinterpret_cast<sockaddr*>(&remote), sizeof(remote)},
                       nullptr};
  }
  // Sends whatever the connection has to send; with data, one datagram.
  bool Flush(const std::string* datagram = nullptr, bool* accepted = nullptr) {
    uint8_t buf[kMaxPkt];
    // Loops until ngtcp2 has nothing more to write. While a datagram is pending, each packet is
    // written with writev_datagram. Once ngtcp2 reports the datagram accepted, the pointer is
    // cleared, so it is sent once and later packets carry only other frames.
    for (;;) {
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n;
      if (datagram) {
        ngtcp2_vec v{reinterpret_cast<uint8_t*>(const_cast<char*>(datagram->data())), datagram->size()};
        int acc = 0;
        n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, sizeof buf, &acc, NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0,
                                        &v, 1, Now());
        if (acc) {
          if (accepted) *accepted = true;
          datagram = nullptr;
        }
      } else {
        n = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buf, sizeof buf, Now());
      }
      // A negative result is an ngtcp2 error code; it fails the test and stops the pump.
      if (n < 0) {
        ADD_FAILURE() << "write: " << ngtcp2_strerror(static_cast<int>(n));
        return false;
      }
      if (n == 0) return true;
      // Packets always go to remote rather than to the path ngtcp2 filled in; a short send counts
      // as failure.
      if (sendto(fd, buf, n, 0, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != n) return false;
    }
  }
  // Drains the socket without blocking and feeds each packet to the connection. Any recvfrom
  // failure, including no more data, ends the loop with success. The sender becomes remote, so the
  // path given to ngtcp2 names where the packet came from.
  bool Read() {
    uint8_t buf[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t fl = sizeof(from);
      ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
      if (n < 0) return true;
      remote = from;
      ngtcp2_path p = Path();
      ngtcp2_pkt_info pi{};
      int rv = ngtcp2_conn_read_pkt(conn, &p, &pi, buf, n, Now());
      if (rv != 0) {
        ADD_FAILURE() << "read: " << ngtcp2_strerror(rv);
        return false;
      }
    }
  }
};

// recv_datagram callback: user is the End passed as user data when the connection was made, and
// each payload is copied into got.
int OnDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  static_cast<End*>(user)->got.emplace_back(reinterpret_cast<const char*>(data), len);
  return 0;
}
// handshake_completed callback; the pump loop waits for this flag before offering its datagram.
int OnHandshake(ngtcp2_conn*, void* user) {
  static_cast<End*>(user)->handshakeDone = true;
  return 0;
}
// Lets the ngtcp2 GnuTLS glue find the connection: the session's pointer is the End's ref, whose
// user_data is the End.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<End*>(ref->user_data)->conn; }

// Client and server differ only in Initial handling: the client creates its Initial and handles
// Retry, and the server receives the client's Initial. The other slots are ngtcp2 crypto helpers
// or record handshakes and datagrams into the End.
ngtcp2_callbacks Callbacks(bool client) {
  ngtcp2_callbacks cb{};
  if (client) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.handshake_completed = OnHandshake;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.rand = Rand;
  cb.get_new_connection_id = NewCID;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.recv_datagram = OnDatagram;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  return cb;
}

// Both ends use the same values. A nonzero max_datagram_frame_size enables datagrams. The
// 1232-byte payload cap is the packet size the budget search at the end uses. initial_ts is taken
// at the call.
void Settings(ngtcp2_settings& s, ngtcp2_transport_params& p) {
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  s.max_tx_udp_payload_size = 1232;
  ngtcp2_transport_params_default(&p);
  p.initial_max_data = 1 << 20;
  p.initial_max_stream_data_bidi_local = 1 << 18;
  p.max_idle_timeout = 240ull * NGTCP2_SECONDS;
  p.max_datagram_frame_size = 65535;
}

// Binds a UDP socket to loopback on a port the kernel picks, then reads the chosen port back into
// local. Returns -1 when bind fails.
int OpenUDP(sockaddr_in& local) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  local = {};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(local);
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return -1;
  getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
  return fd;
}

// ALPN id with length 7, the length of sl-quic without its terminating NUL; both ends mark it
// mandatory.
const gnutls_datum_t kALPN{reinterpret_cast<unsigned char*>(const_cast<char*>("sl-quic")), 7};
// Limits both sessions to TLS 1.3 and three AEAD ciphers, since QUIC runs only over TLS 1.3.
const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";

TEST(RelayQUICSpike, HandshakeVerifiesServerAndDatagramsFlowBothWays) {
  KeyCert ca, leaf;
  Make(ca, nullptr, "quic test CA", "");
  Make(leaf, &ca, "localhost", "DNS:localhost,IP:127.0.0.1");
  std::string caPem = CertPEM(ca.cert), certPem = CertPEM(leaf.cert) + caPem, keyPem = KeyPEM(leaf.key);

  End cli, srv;
  srv.fd = OpenUDP(srv.local);
  cli.fd = OpenUDP(cli.local);
  ASSERT_GE(srv.fd, 0);
  ASSERT_GE(cli.fd, 0);
  // The client sends to the server's bound address; the server learns the client's address from
  // the first packet.
  cli.remote = srv.local;

  // Client: verifies the chain against our CA and the name "localhost".
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cli.cred), 0);
  gnutls_datum_t caD{reinterpret_cast<unsigned char*>(caPem.data()), static_cast<unsigned>(caPem.size())};
  // set_x509_trust_mem returns how many certificates it loaded, hence 1.
  ASSERT_EQ(gnutls_certificate_set_x509_trust_mem(cli.cred, &caD, GNUTLS_X509_FMT_PEM), 1);
  ASSERT_EQ(gnutls_init(&cli.tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA), 0);
  ASSERT_EQ(ngtcp2_crypto_gnutls_configure_client_session(cli.tls), 0);
  ASSERT_EQ(gnutls_priority_set_direct(cli.tls, kPriority, nullptr), 0);
  ASSERT_EQ(gnutls_credentials_set(cli.tls, GNUTLS_CRD_CERTIFICATE, cli.cred), 0);
  ASSERT_EQ(gnutls_alpn_set_protocols(cli.tls, &kALPN, 1, GNUTLS_ALPN_MANDATORY), 0);
  ASSERT_EQ(gnutls_server_name_set(cli.tls, GNUTLS_NAME_DNS, "localhost", 9), 0);
  // The handshake fails unless the chain verifies and the certificate matches localhost.
  gnutls_session_set_verify_cert(cli.tls, "localhost", 0);
  // ref and the session pointer are set before the connection exists, because GetConn reaches the
  // connection through them once crypto callbacks run.
  cli.ref = {GetConn, &cli};
  gnutls_session_set_ptr(cli.tls, &cli.ref);

  // The client picks random 16-byte destination and source IDs; the server answers with its own
  // source ID.
  ngtcp2_cid dcid, scid;
  dcid.datalen = 16;
  scid.datalen = 16;
  RandomBytes(dcid.data, 16);
  RandomBytes(scid.data, 16);
  ngtcp2_settings s;
  ngtcp2_transport_params p;
  Settings(s, p);
  ngtcp2_callbacks ccb = Callbacks(true);
  ngtcp2_path cpath = cli.Path();
  ASSERT_EQ(ngtcp2_conn_client_new(&cli.conn, &dcid, &scid, &cpath, NGTCP2_PROTO_VER_V1, &ccb, &s, &p, nullptr, &cli),
            0);
  ngtcp2_conn_set_tls_native_handle(cli.conn, cli.tls);
  // Sends the Initial, which is the packet the server is then built from.
  ASSERT_TRUE(cli.Flush());  // the client's Initial

  // Server: made from the client's first packet.
  uint8_t first[65536];
  sockaddr_in from{};
  socklen_t fl = sizeof(from);
  pollfd pf{srv.fd, POLLIN, 0};
  // Waits up to 5 seconds for the Initial. The read below blocks, unlike the non-blocking reads in
  // Read.
  ASSERT_EQ(poll(&pf, 1, 5000), 1);
  ssize_t n = recvfrom(srv.fd, first, sizeof first, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  ASSERT_GT(n, 0);
  srv.remote = from;
  ngtcp2_pkt_hd hd;
  // ngtcp2_accept checks that the packet can start a server connection and fills hd with its
  // connection IDs and version.
  ASSERT_EQ(ngtcp2_accept(&hd, first, n), 0);
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&srv.cred), 0);
  gnutls_datum_t certD{reinterpret_cast<unsigned char*>(certPem.data()), static_cast<unsigned>(certPem.size())};
  gnutls_datum_t keyD{reinterpret_cast<unsigned char*>(keyPem.data()), static_cast<unsigned>(keyPem.size())};
  ASSERT_EQ(gnutls_certificate_set_x509_key_mem(srv.cred, &certD, &keyD, GNUTLS_X509_FMT_PEM), 0);
  ASSERT_EQ(gnutls_init(&srv.tls, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA), 0);
  ASSERT_EQ(ngtcp2_crypto_gnutls_configure_server_session(srv.tls), 0);
  ASSERT_EQ(gnutls_priority_set_direct(srv.tls, kPriority, nullptr), 0);
  ASSERT_EQ(gnutls_credentials_set(srv.tls, GNUTLS_CRD_CERTIFICATE, srv.cred), 0);
  ASSERT_EQ(gnutls_alpn_set_protocols(srv.tls, &kALPN, 1, GNUTLS_ALPN_MANDATORY), 0);
  srv.ref = {GetConn, &srv};
  gnutls_session_set_ptr(srv.tls, &srv.ref);
  ngtcp2_settings ss;
  ngtcp2_transport_params sp;
  Settings(ss, sp);
  // The server must return the client's chosen destination ID as original_dcid in its transport
  // parameters.
  sp.original_dcid = hd.dcid;
  ngtcp2_cid sscid;
  sscid.datalen = 16;
  RandomBytes(sscid.data, 16);
  ngtcp2_callbacks scb = Callbacks(false);
  ngtcp2_path spath = srv.Path();
  // The client's source ID becomes the server's destination, the new random ID its source, and the
  // version is the one the client used.
  ASSERT_EQ(ngtcp2_conn_server_new(&srv.conn, &hd.scid, &sscid, &spath, hd.version, &scb, &ss, &sp, nullptr, &srv), 0);
  ngtcp2_conn_set_tls_native_handle(srv.conn, srv.tls);
  ngtcp2_pkt_info pi{};
  // Feeding the Initial to the new connection gives the server its first handshake data to answer.
  ASSERT_EQ(ngtcp2_conn_read_pkt(srv.conn, &spath, &pi, first, n, Now()), 0);

  // Pump both ends until the handshake is done and the datagrams arrived.
  std::string toServer(1100, 'c'), toClient = "from the server";
  // sentC and sentS become true once ngtcp2 accepts each side's datagram. Each datagram is offered
  // only until accepted, and the 10-second deadline bounds the loop.
  bool sentC = false, sentS = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Each round flushes both ends, stops once both datagrams arrived, polls up to 10ms, reads both
  // sockets and then services due timers.
  while (std::chrono::steady_clock::now() < deadline) {
    if (cli.handshakeDone && !sentC) {
      ASSERT_TRUE(cli.Flush(&toServer, &sentC));
    } else {
      ASSERT_TRUE(cli.Flush());
    }
    if (srv.handshakeDone && !sentS) {
      ASSERT_TRUE(srv.Flush(&toClient, &sentS));
    } else {
      ASSERT_TRUE(srv.Flush());
    }
    if (!srv.got.empty() && !cli.got.empty()) break;
    pollfd fds[2] = {{cli.fd, POLLIN, 0}, {srv.fd, POLLIN, 0}};
    poll(fds, 2, 10);
    ASSERT_TRUE(cli.Read());
    ASSERT_TRUE(srv.Read());
    for (End* e : {&cli, &srv}) {
      // Timers are handled only once due; handle_expiry drives retransmission and acknowledgement
      // timing.
      if (ngtcp2_conn_get_expiry(e->conn) <= Now()) ngtcp2_conn_handle_expiry(e->conn, Now());
    }
  }
  ASSERT_TRUE(cli.handshakeDone);
  ASSERT_TRUE(srv.handshakeDone);
  gnutls_datum_t alpn{};
  ASSERT_EQ(gnutls_alpn_get_selected_protocol(cli.tls, &alpn), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(alpn.data), alpn.size), "sl-quic");
  // Exactly one datagram each way, because each side stops offering its datagram after acceptance.
  ASSERT_EQ(srv.got.size(), 1u);
  EXPECT_EQ(srv.got[0], toServer);
  ASSERT_EQ(cli.got.size(), 1u);
  EXPECT_EQ(cli.got[0], toClient);

  // The datagram budget of a 1232-byte packet: the largest payload that is
  // accepted. A larger one is refused whole (never split), which the
  // transport reports as an oversized datagram so the client falls back.
  auto fits = [&](size_t size) {
    std::string d(size, 'd');
    uint8_t buf[kMaxPkt];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_vec v{reinterpret_cast<uint8_t*>(d.data()), d.size()};
    int acc = 0;
    // Offers one datagram of the given size to a packet capped at 1232 bytes and reports whether
    // ngtcp2 took it. Any packet written is sent on to the server.
    ngtcp2_ssize w = ngtcp2_conn_writev_datagram(cli.conn, &ps.path, &pi, buf, 1232, &acc,
                                                 NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, Now());
    if (w > 0) sendto(cli.fd, buf, w, 0, reinterpret_cast<sockaddr*>(&cli.remote), sizeof(cli.remote));
    return acc != 0;
  };
  // Binary search for the largest accepted size, with lo taken as accepted and hi as refused; when
  // they are adjacent, lo is the budget. From 0 and 4000, mid 2000 is refused so hi becomes 2000,
  // then 1000 is accepted so lo becomes 1000, and so on.
  size_t lo = 0, hi = 4000;
  while (lo + 1 < hi) {
    size_t mid = (lo + hi) / 2;
    (fits(mid) ? lo : hi) = mid;
  }
  // A relayed WireGuard packet at interface MTU 1280: 1280 + 32 bytes of
  // WireGuard framing + 38 bytes of relay header.
  constexpr size_t fullSizeRelayed = 1280 + 32 + 38;
  std::printf("datagram budget at 1232 bytes: %zu (full-size relayed packet: %zu)\n", lo, fullSizeRelayed);
  // The budget must exceed the 1100 bytes sent earlier yet fall below 1350, so a full-size relayed
  // packet cannot be one datagram at this packet size.
  EXPECT_GT(lo, 1100u);
  EXPECT_LT(lo, fullSizeRelayed) << "a full-size packet needs the fallback at this packet size";
  EXPECT_FALSE(fits(fullSizeRelayed));
}

}  // namespace
}  // namespace sl::relay
