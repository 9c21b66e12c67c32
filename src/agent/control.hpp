// The loopback control API (/status, /dial, /routes) and the echo service
// inside the overlay.
#pragma once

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

// Answers one request for a target ("/dial?addr=..."); method is the HTTP
// method ("GET" for the one-argument form).
HttpAnswer HandleControlRequest(const std::string& target, const ControlDeps& deps);
HttpAnswer HandleControlRequest(const std::string& method, const std::string& target, const ControlDeps& deps);

// The largest /dial payload we accept (the request holds it twice).
inline constexpr int64_t kMaxDialBytes = 256LL << 20;

// Serves HTTP on an already bound loopback listener (a file descriptor),
// each connection on a thread of its own, until accepting fails.
sl::Error ServeControlAPI(int listenFd, const ControlDeps& deps);

// Echoes every connection back to itself until accepting fails.
void serveEcho(Listener& l);

}  // namespace agent
