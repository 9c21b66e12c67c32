/*
 * Opens a connected, non-blocking UDP socket to a gateway and runs one retransmitting
 * request/answer exchange on it. Dial turns the gateway address into a sockaddr, marks the socket,
 * connects it and records the local address the kernel chose. The UdpClient owns the descriptor
 * and closes it in its destructor. Exchange resends the request with waits that double from 250 ms
 * up to 4 s. It polls in 50 ms slices so that a cancelled context is noticed quickly, and hands
 * each datagram to the caller's accept function until one is accepted.
 */
#include "client/internal/portforward/udp.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/net.hpp"
#include "core/format.hpp"

namespace sl::portforward {

namespace {

constexpr Duration kInitialRTO = std::chrono::milliseconds(250);
constexpr Duration kMaxRTO = std::chrono::seconds(4);
// How often a wait looks at its context.
constexpr Duration kSlice = std::chrono::milliseconds(50);

// IPv4 and IPv4-mapped addresses go in a sockaddr_in. Anything else goes in a sockaddr_in6 with
// the route's interface index as scope id, which link-local gateways need. The returned length is
// what connect expects.
socklen_t ToSockaddr(const RouteGateway& gw, uint16_t port, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof(ss));
  const IPAddr ip = gw.ip.Unmap();
  if (ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(port);
  std::memcpy(&s->sin6_addr, ip.Bytes().data(), 16);
  s->sin6_scope_id = static_cast<uint32_t>(gw.ifindex);
  return sizeof(sockaddr_in6);
}

// Any family other than AF_INET is read as IPv6, and a mapped IPv4 result is unmapped.
IPAddr FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    return IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s->sin_addr), 4));
  }
  auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  return IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16)).Unmap();
}

}  // namespace

Result<std::unique_ptr<UdpClient>> UdpClient::Dial(const RouteGateway& gw, uint16_t port) {
  if (!gw.ip.IsValid()) return NewError("no gateway address");
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(gw, port, ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("socket: %w", ErrnoError(errno));
  // Gateway traffic stays on the local network, out of the tunnel.
  if (auto err = net::SetSocketMark(fd)) {
    ::close(fd);
    return err;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("connect %s: %w", IPAddrPort(gw.ip, port).String(), ErrnoError(e));
  }
  sockaddr_storage local{};
  socklen_t llen = sizeof(local);
  // connect fixed the local address. getsockname reads it back so LocalIP can report it, and PCP
  // requests carry it as the client address.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("getsockname: %w", ErrnoError(e));
  }
  return std::unique_ptr<UdpClient>(new UdpClient(fd, FromSockaddr(local)));
}

UdpClient::~UdpClient() { ::close(fd_); }

Result<std::vector<uint8_t>> UdpClient::Exchange(const Context& ctx, std::span<const uint8_t> request,
                                                 const std::function<Error(std::span<const uint8_t>)>& accept) {
  Error last;
  Duration rto = kInitialRTO;
  // recv truncates any datagram longer than these 1100 bytes.
  std::vector<uint8_t> buf(1100);
  while (true) {
    // The last rejected answer or send error is attached, so a time-out explains what did arrive.
    if (auto err = ctx.Err()) return last ? Errorf("%w (last answer: %v)", err, last) : err;
    if (::send(fd_, request.data(), request.size(), 0) < 0) {
      // On a connected UDP socket, an ICMP port-unreachable from an earlier send surfaces as
      // ECONNREFUSED, which ends the exchange. Other send errors are only remembered, and the wait
      // and the retries go on.
      if (errno == ECONNREFUSED) return Errorf("send: %w", ErrnoError(errno));
      last = Errorf("send: %w", ErrnoError(errno));
    }
    const SteadyTime resend = SteadyClock::now() + rto;
    // Successive waits run 250, 500, 1000, 2000, 4000, 4000 ms and so on.
    rto = std::min<Duration>(rto * 2, kMaxRTO);
    while (SteadyClock::now() < resend) {
      if (auto err = ctx.Err()) return last ? Errorf("%w (last answer: %v)", err, last) : err;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::min<Duration>(resend - SteadyClock::now(), kSlice));
      pollfd p{fd_, POLLIN, 0};
      // At least 1 ms, so a remainder such as 0.4 ms, which truncates to 0, does not turn poll
      // into an immediate return.
      int rc = ::poll(&p, 1, int(std::max<int64_t>(left.count(), 1)));
      if (rc < 0 && errno != EINTR) return Errorf("poll: %w", ErrnoError(errno));
      // On a time-out or EINTR, the loop re-checks the resend time and the context.
      if (rc <= 0) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        // Nothing listens on the gateway's port.
        return Errorf("recv: %w", ErrnoError(errno));
      }
      std::span<const uint8_t> answer(buf.data(), size_t(n));
      if (auto err = accept(answer)) {
        last = err;
        continue;
      }
      // Only the accepted bytes are copied out of the reused buffer.
      return std::vector<uint8_t>(answer.begin(), answer.end());
    }
  }
}

}  // namespace sl::portforward
