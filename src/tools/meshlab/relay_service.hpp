// The lab's relay service: a WebSocket (and, with a certificate, QUIC) relay
// server that admits peers with tokens the lab issues, routes transport
// messages by peer id, tells subscribers when peers come and go, and sends
// health checks. Several can run at once. Light header: no Asio.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/duration.hpp"
#include "core/result.hpp"

namespace sl::meshlab {

// A token a relay service accepts: payload "<expiry unix seconds>:<peer id
// text>" and the Base64 HMAC-SHA256 of the payload under the lab's secret.
struct RelayToken {
  std::string payload;
  std::string signature;
};
RelayToken IssueRelayToken(std::string_view secret, const std::string& peerKey, Duration ttl);
// Checks a binary token (algorithm byte, signature, payload) for a peer id
// text ("sha-...").
Error VerifyRelayToken(std::string_view secret, std::string_view token, const std::string& peerIDText);

struct RelayServiceOptions {
  std::string listen = "127.0.0.1:0";
  std::string secret;
  // Announced to peers in the auth response; empty: "rel://<bound address>".
  std::string instanceURL;
  Duration healthCheckInterval = std::chrono::seconds(25);
  // With a certificate (PEM chain and key), QUIC is served on the UDP port
  // of the same number; QUIC is always TLS, while the WebSocket stays plain.
  std::string quicCertPEM, quicKeyPEM;
};

class RelayService {
 public:
  static Result<std::unique_ptr<RelayService>> Start(RelayServiceOptions opts);
  ~RelayService();
  // Ends every session and stops listening. Idempotent.
  void Stop();

  std::string Addr() const;  // host:port
  std::string URL() const;   // the instance address

  // ---- fault switches
  void SetHealthChecks(bool on);
  void SetRefuseAuth(bool on);
  // WebSocket sessions stop reading (their sockets stay open): what peers
  // send piles up in the kernel's buffers until their writes would block.
  void SetStallReads(bool on);
  // Ends every session, with a close message first when sendClose; returns
  // how many.
  int CloseAll(bool sendClose);

  // ---- inspection
  size_t Sessions() const;
  bool Online(const std::string& peerIDText) const;
  // "auth_ok", "auth_refused", "routed", "dropped", "health_checks_sent",
  // "health_checks_answered", "subscribe", "unsubscribe", "quic_sessions"
  // (QUIC handshakes completed).
  uint64_t Count(const std::string& name) const;

  struct Impl;

 private:
  explicit RelayService(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace sl::meshlab
