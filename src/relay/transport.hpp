// Transports to a relay server, the transport mode, the per-server fallback
// away from datagram-sized transports, and the dial race. Light header.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/log.hpp"
#include "relay/messages.hpp"

namespace sl::relay {

// A received message longer than the caller's buffer; it was dropped and
// the connection goes on.
extern const Error ErrMessageTooLarge;
// "read operation timed out"
extern const Error ErrReadTimeout;
// Oversized datagram on a datagram-sized transport ("datagram frame too large").
extern const Error ErrDatagramTooLarge;
// "closed by server"
extern const Error ErrClosedByServer;

// One connection to a relay server: each Write is one relay message, each
// Read returns one. Read and Write may run at the same time from different
// threads; writes go out one at a time in call order. Close is idempotent
// and ends pending calls.
class TransportConn {
 public:
  virtual ~TransportConn() = default;
  // Reads one message into buf; its size. timeout: bounded wait (the
  // connection is closed when it passes).
  virtual Result<size_t> Read(uint8_t* buf, size_t n, std::optional<Duration> timeout = std::nullopt) = 0;
  virtual Error Write(View msg) = 0;
  virtual Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  // "ip:port" of the server end.
  virtual std::string RemoteAddr() const = 0;
  // "ws" or "quic".
  virtual std::string Protocol() const = 0;
  // Optional: each message is offered to fn on the transport's own
  // receiving thread first; what fn takes (returns true for) never reaches
  // Read. Saves a hand-over per message for the bulk of the traffic. fn must
  // not block; the view lasts for the call only.
  virtual void SetFastPath(std::function<bool(View)> fn) { (void)fn; }
  // True when Write only queues, never waiting for the network.
  virtual bool WriteNeverWaits() const { return false; }
};

using DialFn = std::function<Result<std::shared_ptr<TransportConn>>(const Context& ctx, const std::string& address,
                                                                    const std::string& serverName)>;
struct Dialer {
  std::string Protocol;
  bool datagramSized = false;
  DialFn Dial;
};

// WebSocket (binary messages, path "/relay") over a protected TCP
// connection; TLS for "rels" verified against the system roots and the
// server name (or the URL's host).
Dialer WebSocketDialer();
// QUIC with one unreliable datagram per relay message (ALPN "sl-quic") over
// a protected UDP socket on a fresh local port; TLS 1.3 verified like the
// WebSocket's. Datagram-sized: a message over the path's budget fails with
// ErrDatagramTooLarge.
Dialer QUICDialer();

enum class TransportMode { Auto, QUIC, WS, PreferQUIC, PreferWS };
std::string ToString(TransportMode m);
inline constexpr const char* kTransportEnv = "SL_RELAY_TRANSPORT";
TransportMode TransportModeFromEnv();
bool Sequential(TransportMode m);

// The dialers for a mode and interface MTU, in order (QUIC is dropped above
// 1280 in the modes that may fall back).
std::vector<Dialer> BaseDialers(TransportMode mode, int mtu, const log::Entry& lg);
// The dialers without datagram-sized ones.
std::vector<Dialer> NonDatagramDialers(const std::vector<Dialer>& d);

// Shared by every client of one manager; never shrinks.
class TransportFallback {
 public:
  using Clock = std::function<SteadyTime()>;
  explicit TransportFallback(Clock clock = nullptr);
  bool avoidDatagramSized(const std::string& url) const;
  // The window (left, or newly started).
  Duration recordFailure(const std::string& url);

 private:
  struct fallbackEntry {
    SteadyTime until;
    Duration duration{0};
  };
  SteadyTime now() const;
  Clock clock_;
  mutable std::mutex mu_;
  std::map<std::string, fallbackEntry> entries_;
};

inline constexpr Duration DefaultConnectionTimeout = std::chrono::seconds(30);

class RaceDial {
 public:
  RaceDial(log::Entry lg, std::string serverURL, std::vector<Dialer> dialers, std::string serverName = "",
           bool sequential = false);
  Result<std::shared_ptr<TransportConn>> Dial(const Context& ctx);
  Duration connectionTimeout = DefaultConnectionTimeout;

 private:
  log::Entry log_;
  std::string serverURL_;
  std::string serverName_;
  std::vector<Dialer> dialerFns_;
  bool sequential_;
};

// Errors joined one per line; "no relay transport available" for none.
Error JoinErrors(const std::vector<Error>& errs);

// Runs f on a thread of its own that keeps what f captures alive.
void Go(std::function<void()> f);

}  // namespace sl::relay
