// The gRPC connection recipe shared by the management and signal clients:
// TLS with the system roots (or plaintext), protected sockets when running as
// root, a blocking dial with a limit, and keep-alive. Includes gRPC: only for
// the code that talks gRPC itself.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/result.hpp"

namespace sl::mgmt {

extern const char* const kEmbeddedRootsPEM;
inline constexpr const char* kSystemRootsPath = "/etc/ssl/certs/ca-certificates.crt";

class ProtectedForwarder;

struct DialOptions {
  // Overrides the trusted roots (PEM); for private test CAs.
  std::optional<std::string> rootCertsPEM;
  // Where to read the system roots.
  std::string systemRootsPath = kSystemRootsPath;
  Duration dialTimeout = std::chrono::seconds(30);
  // Per-call receive limit; <= 0 keeps gRPC's default.
  int maxRecvMsgSize = 0;
  // nullopt: decided by the user id (protected sockets only as root).
  std::optional<bool> protectedDial;
};

struct GrpcConnection {
  std::shared_ptr<grpc::Channel> channel;
  // Carries the connections when they must go through protected sockets.
  std::shared_ptr<ProtectedForwarder> forwarder;
  std::string target;  // host:port as given
};

// Dials target ("host:port") and blocks until the channel is ready, the dial
// limit passes or ctx ends. component names the caller in logs ("/management").
Result<GrpcConnection> DialGrpc(const Context& ctx, const std::string& target, bool tls, const std::string& component,
                                const DialOptions& opts);

// Text of a gRPC connectivity state ("IDLE", "READY", ...).
std::string ConnStateName(grpc_connectivity_state s);

// A gRPC status as an error value (nil for OK).
Error StatusToError(const grpc::Status& s);

// A ClientContext bound to up to two Contexts (cancelled when either ends)
// and an optional time limit.
class BoundCall {
 public:
  BoundCall(const Context& a, const Context* b, Duration limit);
  ~BoundCall();
  BoundCall(const BoundCall&) = delete;
  BoundCall& operator=(const BoundCall&) = delete;
  grpc::ClientContext* get() { return &ctx_; }
  void Cancel();

 private:
  struct State;
  grpc::ClientContext ctx_;
  std::shared_ptr<State> st_;
  AfterFunc a_, b_;
};

// Relays connections from a private unix socket to the real server through
// protected sockets: gRPC has no public custom dialer, so the channel dials
// the unix socket while TLS still checks the real server name.
class ProtectedForwarder {
 public:
  static Result<std::shared_ptr<ProtectedForwarder>> Start(const std::string& target, Duration dialTimeout);
  ~ProtectedForwarder();
  // "unix:/path" for the channel.
  std::string ChannelTarget() const;
  // Connections dialled to the real server so far.
  uint64_t Dials() const;
  void Stop();

  struct Impl;

 private:
  explicit ProtectedForwarder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sl::mgmt
