// The signal client as the supervisor, the engine and the peer connections
// see it. Light on purpose: no gRPC or generated headers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backoff.hpp"
#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/result.hpp"
#include "core/wgkey.hpp"
#include "signal/client/message.hpp"

namespace sl::signal {

// Metadata of ConnectStream: the request carries the peer id, the response
// header confirms the registration (its presence is what counts).
inline constexpr const char* kHeaderPeerID = "x-orvantis-peer-id";
inline constexpr const char* kHeaderRegistered = "x-orvantis-peer-registered";

inline constexpr const char* kStatusConnected = "Connected";
inline constexpr const char* kStatusDisconnected = "Disconnected";

// "signal receive stream stalled"
extern const Error ErrReceiveStreamStalled;
// "no connection to signal"
extern const Error ErrNoConnection;

// Hears the signal connection going up and down (the status recorder).
class ConnStateNotifier {
 public:
  virtual ~ConnStateNotifier() = default;
  virtual void MarkSignalConnected() = 0;
  virtual void MarkSignalDisconnected(const Error& err) = 0;
};

// Runs on the client's worker for every opened message, one after another,
// in arrival order. An error is logged and the stream goes on.
using MessageHandler = std::function<Error(const Message&)>;

class Client {
 public:
  virtual ~Client() = default;

  // Stops the worker, ends running calls and closes the connection. A
  // running Receive returns. Idempotent; callable from the handler.
  virtual Error Close() = 0;
  // "Connected" or "Disconnected".
  virtual std::string GetStatus() = 0;
  virtual bool IsHealthy() = 0;
  // The connection can carry calls (idle or ready).
  virtual bool Ready() = 0;
  // Keeps the stream open and hands what arrives to handler until ctx ends
  // (nil) or the connection is shut down or gives up (the error). One at a
  // time. The worker that runs the handler starts with the first stream and
  // keeps that handler until Close.
  virtual Error Receive(const Context& ctx, MessageHandler handler) = 0;
  // Seals msg to msg.remoteKey and sends it, retrying up to four times.
  // ctx bounds the whole send: a caller that goes away never waits behind
  // the retries.
  virtual Error Send(const Context& ctx, const Message& msg) = 0;
  // Writes an already sealed message onto the open stream.
  virtual Error SendToStream(const EncryptedMessage& msg) = 0;
  // Called (outside every lock) each time the stream becomes connected.
  virtual void SetOnReconnectedListener(std::function<void()> fn) = 0;
  virtual bool StreamConnected() = 0;
  // Returns at once when the stream is connected, else waits until it is or
  // ctx or the client ends. Returns whether it is connected.
  virtual bool WaitStreamConnected(const Context& ctx) = 0;
  virtual void SetConnStateListener(std::shared_ptr<ConnStateNotifier> n) = 0;
};

struct ClientOptions {
  // Trusted roots (PEM) instead of the system's; for private test CAs.
  std::optional<std::string> rootCertsPEM;
  // Force protected sockets on or off (default: only as root).
  std::optional<bool> protectedDial;
  Duration dialTimeout = std::chrono::seconds(30);
  // Dialling: the management client's short policy.
  std::optional<BackOffSettings> dialBackOff;
  // The receive stream: the management client's stream policy.
  std::optional<BackOffSettings> streamBackOff;
  // Per-attempt limits of Send: 10 s, 10 s, 10 s, 15 s.
  std::vector<Duration> sendTimeouts;
  // Stall watchdog: probe after receiveInactivityThreshold without
  // activity, give up receiveProbeTimeout after the probe, look every
  // receiveWatchdogInterval. Tests shorten them.
  Duration receiveInactivityThreshold = std::chrono::seconds(30);
  Duration receiveProbeTimeout = std::chrono::seconds(10);
  Duration receiveWatchdogInterval = std::chrono::seconds(10);
};

// Connects to the signal service at addr ("host:port") with the peer's
// private key. ctx bounds the dial and, afterwards, the client's life.
Result<std::shared_ptr<Client>> NewClient(const Context& ctx, const std::string& addr, bool tls,
                                          const WgKey& privateKey, ClientOptions opts = {});

}  // namespace sl::signal
