// The UAPI socket: /var/run/wireguard/<name>.sock, through which the
// standard `wg` tool shows and sets our device.
#pragma once

#include <memory>
#include <string>

#include "wireguard/device.hpp"

namespace sl::wg {

// Connections served at once; more are closed at once (wg opens one).
inline constexpr size_t kMaxUapiConnections = 16;

class UapiListener {
 public:
  // Creates the socket (mode 0600) in dir. A stale socket left by a dead
  // process is replaced; a live one, or a path that is not a socket, is an
  // error and is never removed.
  static Result<std::unique_ptr<UapiListener>> Listen(const std::string& name, Device& dev,
                                                      const std::string& dir = "/var/run/wireguard");
  ~UapiListener();
  // Stops serving and removes the socket; idempotent.
  void Close();
  const std::string& Path() const { return path_; }
  // Connections being served now.
  size_t Workers() const;

  struct State;

 private:
  UapiListener() = default;
  std::shared_ptr<State> st_;
  std::string path_;
};

}  // namespace sl::wg
