// The lab's admin surface: HTTP+JSON on loopback.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/result.hpp"

namespace sl::meshlab {

class Lab;

class AdminHttp {
 public:
  // token: when not empty, every request must carry "Authorization: Bearer
  // <token>".
  static Result<std::unique_ptr<AdminHttp>> Start(Lab* lab, const std::string& listen, const std::string& token);
  ~AdminHttp();
  std::string Addr() const;
  void Stop();

  struct Impl;

 private:
  explicit AdminHttp(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Handles one admin request; exposed for tests. Returns the status and the
// JSON body.
struct AdminReply {
  int status = 200;
  std::string body;
};
AdminReply HandleAdmin(Lab* lab, const std::string& method, const std::string& target, const std::string& body);
// The device authorization and token endpoints of the lab's device flow
// (under /oauth/; form-encoded bodies, no admin token).
AdminReply HandleOAuth(Lab* lab, const std::string& method, const std::string& target, const std::string& body);
// The signal service's part of the admin API (under /api/signal/); nullopt
// for other targets. in is the parsed body.
std::optional<AdminReply> HandleSignalAdmin(Lab* lab, const std::string& method, const std::string& target,
                                            const json::Value& in);
// The relay services' part (under /api/relay).
std::optional<AdminReply> HandleRelayAdmin(Lab* lab, const std::string& method, const std::string& target,
                                           const json::Value& in);

}  // namespace sl::meshlab
