// One DNS exchange with an upstream server: UDP with a TCP retry for
// truncated answers, or TCP when the client asked over TCP.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/context.hpp"
#include "core/netip.hpp"
#include "dns/msg/message.hpp"

namespace sl::dns {

class Runtime;

struct ExchangeResult {
  Message msg;
  std::string protocol;  // the transport finally used: "udp" or "tcp"
};

struct ExchangeParams {
  IPAddrPort server;
  std::string clientNetwork = "udp";  // how the client asked
  int mtu = 1280;                     // of the overlay interface
  uint16_t clientMaxSize = 512;       // the client's own limit for an answer over UDP
};

// The UDP buffer advertised upstream: MTU - 68, or 512 for tiny MTUs.
uint16_t UpstreamUDPSize(int mtu);

class UpstreamClient {
 public:
  virtual ~UpstreamClient() = default;
  // done runs exactly once. The query goes out with an ID of its own; the
  // answer must carry that ID and the same question, and comes back with
  // the query's ID.
  virtual void Exchange(const Context& ctx, const Message& query, const ExchangeParams& p,
                        std::function<void(Result<ExchangeResult>)> done) = 0;
};

// Exchanges over the host's sockets on the runtime's I/O thread. The runtime
// must outlive every exchange.
std::shared_ptr<UpstreamClient> NewSocketUpstreamClient(Runtime& rt);

// Checks that reply answers query: same ID and same question.
Error CheckReply(const Message& query, const Message& reply);

}  // namespace sl::dns
