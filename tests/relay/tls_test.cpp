// TLS for "rels" servers: the client verifies the chain against the trusted
// roots and the server's name, also when it dials an IP with the name kept.
// A throwaway CA made here is trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "core/random.hpp"
#include "core/wgkey.hpp"
#include "relay/client.hpp"
#include "relay/messages.hpp"
#include "support/tempdir.hpp"
#include "test_certs.hpp"

namespace sl::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace testcerts;

// Answers the auth message of each TLS WebSocket session and then reads
// until the session ends. Records the SNI it saw.
class TlsRelay {
 public:
  // Loads the certificate chain and key, records the SNI name through a callback, listens on an
  // OS-chosen loopback port and starts Run on its own thread.
  TlsRelay(const std::string& certPem, const std::string& keyPem) : ssl_(asio::ssl::context::tls_server) {
    ssl_.use_certificate_chain(asio::buffer(certPem));
    ssl_.use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    // The unary plus turns the capture-less lambda into the plain function pointer OpenSSL
    // expects; the TlsRelay reaches it through the arg set just below.
    SSL_CTX_set_tlsext_servername_callback(ssl_.native_handle(), +[](SSL* s, int*, void* arg) -> int {
      const char* n = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name);
      static_cast<TlsRelay*>(arg)->sni_ = n ? n : "";
      return SSL_TLSEXT_ERR_OK;
    });
    SSL_CTX_set_tlsext_servername_arg(ssl_.native_handle(), this);
    acceptor_.open(tcp::v4());
    // Port 0 lets the OS pick a free port; port_ reads it back for the tests' URLs.
    acceptor_.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { Run(); });
  }
  // stop_ is set before the self-connect, so when accept returns, Run sees the flag and exits
  // instead of serving that connection.
  ~TlsRelay() {
    stop_ = true;
    beast::error_code ec;
    // Wake the blocking accept.
    tcp::socket s(ioc_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int sessions() const { return sessions_; }
  std::string sni() const { return sni_; }

 private:
  // Serves one connection at a time. A failed TLS or WebSocket handshake, such as a client
  // rejecting the certificate, moves on without counting. sessions_ counts only connections whose
  // first message arrived. It then answers with MarshalAuthResponse and reads until the client
  // closes.
  void Run() {
    while (!stop_) {
      beast::error_code ec;
      tcp::socket sock(ioc_);
      acceptor_.accept(sock, ec);
      // Checking stop_ here keeps the destructor's wake-up connection from being served.
      if (ec || stop_) return;
      websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(sock), ssl_);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;
      ws.accept(ec);
      if (ec) continue;
      ws.binary(true);
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (ec) continue;
      sessions_++;
      // The auth response is built from a rels URL for this server's port.
      Bytes resp = MarshalAuthResponse("rels://localhost:" + std::to_string(port_));
      ws.write(asio::buffer(resp), ec);
      // Reading until an error keeps the session open until the client closes it.
      while (!ec) {
        buf.clear();
        ws.read(buf, ec);
      }
    }
  }

  asio::io_context ioc_;
  asio::ssl::context ssl_;
  tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> sessions_{0};
  std::string sni_;
};

class RelayTLS : public ::testing::Test {
 protected:
  void SetUp() override {
    Make(ca_, nullptr, "throwaway test CA", "");
    Make(leaf_, &ca_, "localhost", "DNS:localhost,IP:127.0.0.1");
    Make(other_, &ca_, "elsewhere", "DNS:elsewhere.invalid");
    caFile_ = dir_.Write("ca.pem", CertPEM(ca_.cert));
    // The previous SSL_CERT_FILE is kept so TearDown can restore it, or unset it if it was absent.
    if (const char* old = std::getenv("SSL_CERT_FILE")) oldCertFile_ = old;
  }
  void TearDown() override {
    if (oldCertFile_) setenv("SSL_CERT_FILE", oldCertFile_->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
  }
  // Connects a new client with a random WireGuard public key. When ip is given, the client dials
  // that address but keeps the URL's name. It returns the connect error (empty on success) and
  // closes a client that did connect.
  Error Connect(const std::string& url, std::optional<IPAddr> ip = std::nullopt) {
    std::string key = WgKey::GeneratePrivate().PublicKey().String();
    auto c = Client::NewClientWithServerIP(url, ip, std::make_shared<TokenStore>(), key, 1280);
    Error err = c->Connect(Background());
    if (!err) c->Close();
    return err;
  }

  sltest::TempDir dir_;
  KeyCert ca_, leaf_, other_;
  std::string caFile_;
  std::optional<std::string> oldCertFile_;
};

TEST_F(RelayTLS, TrustedChainAndMatchingNamePass) {
  // The server sends its leaf followed by the CA.
  TlsRelay srv(CertPEM(leaf_.cert) + CertPEM(ca_.cert), KeyPEM(leaf_.key));
  // Trust for the throwaway CA is set before any client connects.
  setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
  std::string port = std::to_string(srv.port());
  EXPECT_FALSE(Connect("rels://localhost:" + port));
  EXPECT_EQ(srv.sni(), "localhost");
  EXPECT_FALSE(Connect("rels://127.0.0.1:" + port)) << "an IP literal is checked against the IP names";
  // Dialled by IP with the URL's name kept for SNI and verification.
  EXPECT_FALSE(Connect("rels://localhost:" + port, *IPAddr::Parse("127.0.0.1")));
  EXPECT_EQ(srv.sni(), "localhost");
  // One counted session for each of the three successful connects above.
  EXPECT_EQ(srv.sessions(), 3);
}

TEST_F(RelayTLS, UntrustedRootOrWrongNameFails) {
  std::string port;
  {
    // Only the leaf is sent here, and without SSL_CERT_FILE nothing the client trusts signs it.
    TlsRelay srv(CertPEM(leaf_.cert), KeyPEM(leaf_.key));
    port = std::to_string(srv.port());
    // The system roots do not know the throwaway CA.
    unsetenv("SSL_CERT_FILE");
    Error err = Connect("rels://localhost:" + port);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("tls handshake"), std::string::npos) << err.Message();
    // Zero sessions shows the client dropped the connection during the TLS handshake.
    EXPECT_EQ(srv.sessions(), 0);
  }
  {
    // This leaf chains to the trusted CA but names only elsewhere.invalid, so the chain is fine
    // and the name check fails.
    TlsRelay srv(CertPEM(other_.cert), KeyPEM(other_.key));
    port = std::to_string(srv.port());
    setenv("SSL_CERT_FILE", caFile_.c_str(), 1);
    Error err = Connect("rels://localhost:" + port);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("tls handshake"), std::string::npos) << err.Message();
    EXPECT_TRUE(Connect("rels://127.0.0.1:" + port));
    EXPECT_EQ(srv.sessions(), 0);
  }
}

}  // namespace
}  // namespace sl::relay
