/*
 * Serves SOCKS5 CONNECT without authentication. Start binds a TCP listener and runs AcceptLoop on
 * its own thread. AcceptLoop records each accepted socket in the shared State's client map and
 * hands it to a detached thread running Serve. Serve reads the greeting and request through
 * Handshake, dials the target with DialFunc under a timeout, replies with the connection's local
 * address, and then Relay copies bytes both ways until either side ends. Finish closes a client
 * socket and drops its map entry. Close sets the closed flag, shuts every client down, cancels
 * dials, wakes the acceptor through an eventfd and waits for the map to empty; threads hold the
 * State, not the proxy.
 */
#include "iface/netstack/socks5.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::iface::netstack {

// Each variable is checked on its own, so a bad port keeps a good address and the reverse; only a
// numeric IP literal is accepted as the address, and anything else falls back to 127.0.0.1.
IPAddrPort Socks5ListenAddr() {
  const std::string defHost = "127.0.0.1";
  IPAddr host = *IPAddr::Parse(defHost);
  if (auto v = env::Lookup("SL_SOCKS5_LISTENER_ADDRESS")) {
    if (auto ip = IPAddr::Parse(*v)) {
      host = *ip;
    } else {
      log::Warnf("invalid socks5 listener address %q, falling back to default: %s", *v, defHost);
    }
  }
  // The port must be one whole number in 1 to 65535: "8080" gives 8080, while "80x" stops parsing
  // before the end and "0" or "70000" fail the range check, so each of these falls back to 1080
  // with a warning.
  uint16_t port = DefaultSocks5Port;
  if (auto v = env::Lookup("SL_SOCKS5_LISTENER_PORT")) {
    long n = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || end != v->data() + v->size()) {
      log::Warnf("invalid socks5 listener port, unable to convert it to int, falling back to default: %d",
                 int(DefaultSocks5Port));
    } else if (n < 1 || n > 65535) {
      log::Warnf("invalid socks5 listener port, it should be in the range 1-65535, falling back to default: %d",
                 int(DefaultSocks5Port));
    } else {
      port = uint16_t(n);
    }
  }
  return IPAddrPort(host, port);
}

namespace {

// Reply codes of RFC 1928.
constexpr uint8_t kSucceeded = 0x00, kGeneralFailure = 0x01, kHostUnreachable = 0x04, kConnRefused = 0x05,
                  kCmdNotSupported = 0x07, kAddrNotSupported = 0x08;

// Fills a zeroed sockaddr_in or sockaddr_in6 in network byte order and reports its size through
// len, which bind needs alongside the structure.
sockaddr_storage ToSockaddr(const IPAddrPort& a, socklen_t& len) {
  sockaddr_storage ss{};
  const IPAddr ip = a.Addr();
  if (ip.Is4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.Port());
    auto b = ip.Bytes();
    // When Bytes returns 16 bytes for an IPv4 address, the last four hold it; a 4-byte form is
    // copied as is.
    std::memcpy(&s4->sin_addr, b.data() + (b.size() == 16 ? 12 : 0), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.Port());
    auto b = ip.Bytes();
    std::memcpy(&s6->sin6_addr, b.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  return ss;
}

// Any family other than AF_INET is read as IPv6.
IPAddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    return IPAddrPort(IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s4->sin_addr), 4)),
                      ntohs(s4->sin_port));
  }
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  return IPAddrPort(IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s6->sin6_addr), 16)),
                    ntohs(s6->sin6_port));
}

// Reads exactly buf.size() bytes before the deadline.
Error ReadFull(int fd, std::span<uint8_t> buf, SteadyTime deadline) {
  // Every read of one handshake shares a single deadline, so a client that drips one byte at a
  // time still fails once limits.handshake has passed in total.
  size_t got = 0;
  while (got < buf.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return NewError("socks5 handshake timed out");
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return NewError("socks5 handshake timed out");
    ssize_t n = ::recv(fd, buf.data() + got, buf.size() - got, 0);
    if (n == 0) return NewError("client closed the connection");
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ErrnoError(errno);
    }
    got += size_t(n);
  }
  return {};
}

Error WriteAll(int fd, std::span<const uint8_t> buf) {
  while (!buf.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error instead of a SIGPIPE; partial
    // sends advance the span and loop.
    ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError(errno);
    }
    buf = buf.subspan(size_t(n));
  }
  return {};
}

// Builds the reply as version 5, code, reserved 0, address type, address and big-endian port; the
// default bound address gives 10 bytes: 5, code, 0, 1 and six zeros.
Error Reply(int fd, uint8_t code, const IPAddrPort& bound = IPAddrPort(IPAddr::V4(0, 0, 0, 0), 0)) {
  std::vector<uint8_t> r = {5, code, 0};
  // Unmap makes an IPv4-mapped address go out as a 4-byte type 1 address rather than a 16-byte
  // type 4 one.
  const IPAddr ip = bound.Addr().Unmap();
  auto b = ip.Bytes();
  r.push_back(ip.Is4() ? 1 : 4);
  r.insert(r.end(), b.begin(), b.end());
  r.push_back(uint8_t(bound.Port() >> 8));
  r.push_back(uint8_t(bound.Port()));
  return WriteAll(fd, r);
}

}  // namespace

// mu guards closed, nextID and clients. cv is signalled by Finish each time an entry goes, so
// Close can wait for the map to empty.
struct Socks5Proxy::State : std::enable_shared_from_this<Socks5Proxy::State> {
  DialFunc dial;
  Limits limits;
  int listenFd = -1;
  int wake = -1;
  IPAddrPort addr;
  // Parent of every dial's timeout context; Close calls cancel so dials in progress end.
  Context ctx;
  CancelFunc cancel;
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  uint64_t nextID = 0;
  struct Client {
    int fd = -1;
    std::shared_ptr<Conn> conn;
  };
  std::map<uint64_t, Client> clients;  // every running client thread has an entry

  void AcceptLoop();
  void Serve(uint64_t id, int fd);
  Error Handshake(int fd, std::string& host, uint16_t& port);
  void Relay(int fd, const std::shared_ptr<Conn>& conn);
  void Finish(uint64_t id);
};

// After running out of descriptors or memory the wait starts at 5 ms and doubles per failure up to
// 1 s (5, 10, 20 … 640, then 1000); a successful accept resets it.
void Socks5Proxy::State::AcceptLoop() {
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
    {
      std::lock_guard lk(mu);
      // closed is checked after every wake, so the eventfd write from Close stops the loop even
      // while a connection is pending.
      if (closed) return;
    }
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: wait for some to come back.
        pollfd w{wake, POLLIN, 0};
        ::poll(&w, 1, int(backoff.count()));
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      std::lock_guard lk(mu);
      if (closed) return;
      log::Errorf("error in socks5 proxy serving: %s", ErrnoError(errno));
      return;
    }
    backoff = std::chrono::milliseconds(5);
    uint64_t id = 0;
    {
      std::lock_guard lk(mu);
      // Past maxConns (256 by default) a new client is closed without any reply. The entry exists
      // before the thread starts, so Close sees the socket and Finish finds it.
      if (closed || clients.size() >= limits.maxConns) {
        ::close(fd);
        continue;
      }
      id = nextID++;
      clients[id] = Client{fd, nullptr};
    }
    try {
      std::thread([self = shared_from_this(), id, fd] { self->Serve(id, fd); }).detach();
    } catch (const std::system_error& e) {
      log::Warnf("failed to serve a connection: %s", e.what());
      // If the thread cannot start, Finish closes the socket and removes the entry in its place.
      Finish(id);
    }
  }
}

// An unknown id is ignored, so a repeated call does nothing; closing the fd under mu together with
// erasing the entry means Close never shuts down a descriptor number that was already closed.
void Socks5Proxy::State::Finish(uint64_t id) {
  std::lock_guard lk(mu);
  auto it = clients.find(id);
  if (it == clients.end()) return;
  ::close(it->second.fd);
  clients.erase(it);
  cv.notify_all();
}

// Answers the greeting with method 0 and then reads the whole request before checking the command,
// so every reply follows a complete request. host gets a name or an address literal as text.
Error Socks5Proxy::State::Handshake(int fd, std::string& host, uint16_t& port) {
  const auto deadline = SteadyClock::now() + limits.handshake;
  uint8_t hdr[2];
  if (Error e = ReadFull(fd, hdr, deadline)) return e;
  if (hdr[0] != 5) return Errorf("unsupported socks version %d", int(hdr[0]));
  // hdr[1] is the number of offered methods; zero gives an empty list and the 0xFF
  // no-acceptable-method answer.
  std::vector<uint8_t> methods(hdr[1]);
  if (Error e = ReadFull(fd, methods, deadline)) return e;
  if (std::find(methods.begin(), methods.end(), uint8_t(0)) == methods.end()) {
    const uint8_t none[2] = {5, 0xFF};
    (void)WriteAll(fd, none);
    return NewError("client offers no method without authentication");
  }
  const uint8_t ok[2] = {5, 0};
  if (Error e = WriteAll(fd, ok)) return e;
  // Request header: version, command, reserved byte, address type (1 IPv4, 3 name, 4 IPv6).
  uint8_t req[4];
  if (Error e = ReadFull(fd, req, deadline)) return e;
  if (req[0] != 5) return Errorf("unsupported socks version %d", int(req[0]));
  std::vector<uint8_t> a;
  switch (req[3]) {
    case 1:
      a.resize(4);
      break;
    case 4:
      a.resize(16);
      break;
    case 3: {
      uint8_t len = 0;
      if (Error e = ReadFull(fd, std::span<uint8_t>(&len, 1), deadline)) return e;
      if (len == 0) {
        (void)Reply(fd, kAddrNotSupported);
        return NewError("empty host name");
      }
      a.resize(len);
      break;
    }
    default:
      (void)Reply(fd, kAddrNotSupported);
      return Errorf("unsupported address type %d", int(req[3]));
  }
  if (Error e = ReadFull(fd, a, deadline)) return e;
  uint8_t pb[2];
  if (Error e = ReadFull(fd, pb, deadline)) return e;
  // Port bytes are big-endian: 0x01 0xBB gives 443.
  port = uint16_t(pb[0] << 8 | pb[1]);
  if (req[3] == 3) {
    host.assign(a.begin(), a.end());
    // A name with a NUL or a separator would change what we look up.
    if (host.find_first_of(std::string_view("\0/ ", 3)) != std::string::npos) {
      (void)Reply(fd, kHostUnreachable);
      return NewError("invalid host name");
    }
  } else {
    host = IPAddr::FromBytes(a).String();
  }
  // Only command 1, CONNECT, is served.
  if (req[1] != 1) {
    (void)Reply(fd, kCmdNotSupported);
    return Errorf("unsupported command %d", int(req[1]));
  }
  return {};
}

void Socks5Proxy::State::Serve(uint64_t id, int fd) {
  std::string host;
  uint16_t port = 0;
  if (Error e = Handshake(fd, host, port)) {
    log::Debugf("failed to serve a connection: %s", e);
    Finish(id);
    return;
  }
  const std::string target = JoinHostPort(host, std::to_string(port));
  log::Debugf("dialing %s %s", "tcp", target);
  // The dial timeout derives from ctx, so Close's cancel also ends it; dcancel releases the timer
  // once the dial returns either way.
  auto [dctx, dcancel] = WithTimeout(ctx, limits.dial);
  auto conn = dial(dctx, host, port);
  dcancel();
  if (!conn) {
    log::Debugf("failed to deal connection: %s", conn.error());
    // The reply code comes from the error text: "lookup " gives host unreachable (4), "refused"
    // gives connection refused (5), anything else general failure (1).
    const bool resolve = conn.error().Message().find("lookup ") != std::string::npos;
    (void)Reply(fd, resolve ? kHostUnreachable
                            : (conn.error().Message().find("refused") != std::string::npos ? kConnRefused
                                                                                            : kGeneralFailure));
    Finish(id);
    return;
  }
  std::shared_ptr<Conn> c(std::move(*conn));
  {
    std::lock_guard lk(mu);
    // If Close already ran, the connection is closed at once, so the reply or relay below fails
    // quickly.
    if (closed) {
      c->Close();
    } else {
      clients[id].conn = c;
    }
  }
  if (Error e = Reply(fd, kSucceeded, c->LocalAddr())) {
    log::Debugf("failed to serve a connection: %s", e);
  } else {
    Relay(fd, c);
  }
  c->Close();
  Finish(id);
}

void Socks5Proxy::State::Relay(int fd, const std::shared_ptr<Conn>& conn) {
  // Client to overlay on a second thread; overlay to client here. Either
  // side's end of stream is passed on as a half close.
  std::thread up;
  try {
    // The lambda holds its own reference to conn; fd stays open for it because Relay joins this
    // thread before returning and Finish closes fd only afterwards.
    up = std::thread([fd, conn] {
      std::vector<uint8_t> buf(32 * 1024);
      while (true) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
          (void)conn->CloseWrite();
          return;
        }
        // A read or write error closes the whole connection, which also makes the Read loop below
        // fail and end.
        if (n < 0 || conn->Write(std::span<const uint8_t>(buf.data(), size_t(n)))) {
          conn->Close();
          return;
        }
      }
    });
  } catch (const std::system_error& e) {
    log::Debugf("failed to serve a connection: %s", e.what());
    return;
  }
  std::vector<uint8_t> buf(32 * 1024);
  while (true) {
    auto n = conn->Read(buf);
    if (!n) {
      ::shutdown(fd, SHUT_RDWR);
      break;
    }
    if (*n == 0) {
      ::shutdown(fd, SHUT_WR);
      break;
    }
    if (WriteAll(fd, std::span<const uint8_t>(buf.data(), *n))) {
      ::shutdown(fd, SHUT_RDWR);
      conn->Close();
      break;
    }
  }
  up.join();
}

// A proxy is always returned: on failure, fail closes the listener and hands back one without an
// acceptor thread, so Serving is false.
std::unique_ptr<Socks5Proxy> Socks5Proxy::Start(const IPAddrPort& addr, DialFunc dial, Limits limits) {
  std::unique_ptr<Socks5Proxy> p(new Socks5Proxy());
  auto st = std::make_shared<State>();
  st->dial = std::move(dial);
  st->limits = limits;
  auto [ctx, cancel] = WithCancel(Background());
  st->ctx = ctx;
  st->cancel = cancel;
  p->st_ = st;
  auto fail = [&](Error e) {
    log::Errorf("failed to create listener for socks5 proxy: %s", e);
    log::Errorf("error in socks5 proxy serving: %s", e);
    if (st->listenFd >= 0) ::close(st->listenFd);
    st->listenFd = -1;
    return std::move(p);
  };
  socklen_t len = 0;
  sockaddr_storage ss = ToSockaddr(addr, len);
  st->listenFd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st->listenFd < 0) return fail(Errorf("listen tcp %s: %w", addr.String(), ErrnoError(errno)));
  int one = 1;
  ::setsockopt(st->listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(st->listenFd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(st->listenFd, 128) != 0)
    return fail(Errorf("listen tcp %s: %w", addr.String(), ErrnoError(errno)));
  sockaddr_storage bound{};
  socklen_t bl = sizeof bound;
  ::getsockname(st->listenFd, reinterpret_cast<sockaddr*>(&bound), &bl);
  // Read back from the socket so Addr reports the real port when port 0 was asked for.
  st->addr = FromSockaddr(bound);
  st->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (st->wake < 0) return fail(Errorf("eventfd: %w", ErrnoError(errno)));
  try {
    st->acceptor = std::thread([st] { st->AcceptLoop(); });
  } catch (const std::system_error& e) {
    return fail(NewError(e.what()));
  }
  return p;
}

Socks5Proxy::~Socks5Proxy() { (void)Close(); }

// False after a failed Start and after Close has joined or detached the acceptor.
bool Socks5Proxy::Serving() const { return st_ && st_->acceptor.joinable(); }

IPAddrPort Socks5Proxy::Addr() const { return st_ ? st_->addr : IPAddrPort(); }

// Sets closed under mu so no client or connection is registered afterwards. Then it shuts client
// sockets to unblock their reads, cancels dials, closes the connections outside the lock, and
// stops the acceptor before closing the listener it polls.
Error Socks5Proxy::Close() {
  if (!st_) return {};
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return {};
    st_->closed = true;
    for (auto& [id, c] : st_->clients) {
      ::shutdown(c.fd, SHUT_RDWR);
      if (c.conn) conns.push_back(c.conn);
    }
  }
  if (st_->cancel) st_->cancel();
  for (auto& c : conns) c->Close();
  if (st_->wake >= 0) {
    uint64_t one = 1;
    (void)!::write(st_->wake, &one, sizeof one);
  }
  if (st_->acceptor.joinable()) {
    // Close called on the acceptor thread itself cannot join that thread, so it is detached
    // instead.
    if (st_->acceptor.get_id() == std::this_thread::get_id()) {
      st_->acceptor.detach();
    } else {
      st_->acceptor.join();
    }
  }
  Error err;
  if (st_->listenFd >= 0 && ::close(st_->listenFd) != 0) err = ErrnoError(errno);
  st_->listenFd = -1;
  {
    // Client threads hold the state, not the proxy; wait a bounded time so
    // none still dials through a stack that is about to go.
    std::unique_lock lk(st_->mu);
    // Finish signals cv as each client thread ends; after 10 seconds Close returns anyway, warning
    // with the count left.
    if (!st_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return st_->clients.empty(); }))
      log::Warnf("socks5 proxy: %d connections still closing", int(st_->clients.size()));
  }
  if (err) log::Errorf("failed to close socks5 proxy: %s", err);
  return err;
}

}  // namespace sl::iface::netstack
