// The loopback control API (/status, /dial, /routes) and the echo service
// inside the overlay.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "agent/checks.hpp"
#include "agent/overlay.hpp"
#include "agent/privilege.hpp"

namespace sl::embed {
class Client;
}

namespace agent {

struct ControlDeps {
  sl::embed::Client* client = nullptr;
  NetworkMode mode = NetworkMode::Netstack;
  std::string ifaceName;
  InterfaceLookup lookup;
  OverlaySocket* overlay = nullptr;
  TunPrivilege privilege;
};

struct HttpAnswer {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

// Answers one request: method is the HTTP method ("GET" for the shorter
// form), target the path and query ("/dial?addr=..."). A /dial ends early,
// as a failure, when reqCtx ends (the caller went away).
HttpAnswer HandleControlRequest(const std::string& target, const ControlDeps& deps);
HttpAnswer HandleControlRequest(const std::string& method, const std::string& target, const ControlDeps& deps,
                                const sl::Context& reqCtx = sl::Background());

// The largest /dial payload we accept. The payload is streamed, so memory
// does not grow with it; the bound keeps one request from running for hours.
inline constexpr int64_t kMaxDialBytes = 256LL << 20;

struct ServeLimits {
  // Control API connections served at once; more are answered 503 and closed.
  size_t maxConnections = 64;
  // /dial exchanges at once; more are answered 429.
  size_t maxDials = 4;
  // A control connection without a complete request for this long is closed.
  sl::Duration idle = std::chrono::seconds(30);
  // Echo connections at once, in all and from one remote address; beyond
  // either the new connection is closed at once.
  size_t maxEcho = 1024;
  size_t maxEchoPerSource = 64;
  // An echo connection that sends nothing for this long is closed.
  sl::Duration echoIdle = std::chrono::seconds(120);
  // Back-off after an accept failure for want of descriptors or memory.
  sl::Duration acceptBackoffMin = std::chrono::milliseconds(5);
  sl::Duration acceptBackoffMax = std::chrono::seconds(1);
};

// The loopback HTTP server of the control API, on an already bound listener
// (a file descriptor it takes over). Each connection runs on a thread of its
// own; Close ends them all and waits for them, so nothing outlives the
// objects deps points at.
class ControlServer {
 public:
  ControlServer(int listenFd, ControlDeps deps, ServeLimits limits = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Serves until Close (returning nil) or until the listener fails for good.
  sl::Error Serve();
  // Idempotent; safe from any thread.
  void Close();
  size_t Connections() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

// The echo service on a listener of the overlay socket: every connection
// gets its bytes back. Close ends the connections and waits for them.
class EchoServer {
 public:
  explicit EchoServer(std::shared_ptr<Listener> l, ServeLimits limits = {});
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  // Serves until the listener fails for good or Close; logs
  // "quorlin-agent: echo listener closed: %v" then.
  void Serve();
  void Close();
  size_t Connections() const;

  struct State;

 private:
  std::shared_ptr<State> st_;
};

}  // namespace agent
