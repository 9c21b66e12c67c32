// One UDP request/answer exchange with a gateway, retransmitted with a
// doubling interval until an acceptable answer comes or the context ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "client/internal/portforward/gateway.hpp"
#include "core/context.hpp"
#include "core/result.hpp"

namespace sl::portforward {

class UdpClient {
 public:
  // A socket connected to gw:port, so that only that peer's answers (and
  // its ICMP errors) arrive.
  static Result<std::unique_ptr<UdpClient>> Dial(const RouteGateway& gw, uint16_t port);
  ~UdpClient();
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;

  // The local address the gateway sees.
  const IPAddr& LocalIP() const { return local_; }

  // accept returns nil for the awaited answer, an error for anything else
  // (ignored; the last one is reported if no good answer comes). A refused
  // port ends the exchange at once.
  Result<std::vector<uint8_t>> Exchange(const Context& ctx, std::span<const uint8_t> request,
                                        const std::function<Error(std::span<const uint8_t>)>& accept);

 private:
  UdpClient(int fd, IPAddr local) : fd_(fd), local_(local) {}
  int fd_;
  IPAddr local_;
};

}  // namespace sl::portforward
