// The TURN client reading a server over TCP: stream framing (STUN messages
// and padded ChannelData) and responses to its Allocate. The first 12 bytes
// after each input's first STUN header are replaced by the request's
// transaction id, so responses reach the transaction logic.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "ice/turn_client.hpp"

using namespace sl;
using namespace sl::ice;

namespace {

struct Server {
  int fd = -1;
  uint16_t port = 0;
  Server() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server srv;
  if (size > 1 << 14) return 0;
  TurnClientConfig cfg;
  cfg.server = IPAddrPort(IPAddr::V4(127, 0, 0, 1), srv.port);
  cfg.proto = ProtoType::TCP;
  cfg.username = "fuzz";
  cfg.password = "fuzz";
  cfg.transactionTimeout = std::chrono::milliseconds(50);
  std::vector<uint8_t> reply(data, data + size);
  std::thread server([&] {
    pollfd p{srv.fd, POLLIN, 0};
    if (::poll(&p, 1, 2000) <= 0) return;
    int c = ::accept(srv.fd, nullptr, nullptr);
    if (c < 0) return;
    uint8_t req[2048];
    ssize_t n = ::recv(c, req, sizeof req, 0);
    if (n >= 20 && reply.size() >= 20) std::memcpy(reply.data() + 8, req + 8, 12);
    (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    // Let the client read before the hang-up.
    pollfd q{c, POLLIN, 0};
    (void)::poll(&q, 1, 60);
    ::close(c);
  });
  auto client = TurnClient::Dial(cfg);
  if (client.ok()) {
    (void)(*client)->Allocate();
    (*client)->Close();
  }
  server.join();
  return 0;
}
