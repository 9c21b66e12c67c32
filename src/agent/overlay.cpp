/*
 * Reports whether this machine's own network stack carries the overlay, and provides the stream
 * sockets that the echo service and dialing use inside it. realInterfaceLookup reads the
 * interface's addresses from getifaddrs, inspectOSInterface turns one lookup into an
 * OSInterfaceState, and awaitOSInterface repeats that until the overlay address appears or a time
 * budget runs out. The Conn and Listener implementations come in two kinds: kernel sockets, which
 * use poll-based deadlines, and wrappers around the embedded client's own stack.
 * KernelOverlaySocket dials address literals directly, resolves names through an optional
 * resolver, and listens only on the overlay address. NetstackOverlaySocket hands every call to the
 * client.
 */
#include "agent/overlay.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "agent/checks.hpp"
#include "client/embed/client.hpp"
#include "core/format.hpp"
#include "core/netip.hpp"

namespace agent {

using sl::Error;
using sl::Errorf;

// addresses becomes JSON null rather than [] when the lookup failed or never ran, so "no
// interface" and "interface without addresses" stay distinct; the error key appears only when Err
// is set.
sl::json::Value OSInterfaceState::ToJson() const {
  sl::json::Value j = sl::json::Value::object();
  j["name"] = Name;
  j["present"] = Present;
  j["up"] = Up;
  j["addresses"] = Addresses ? sl::json::Value(*Addresses) : sl::json::Value(nullptr);
  j["carries_overlay_ip"] = CarriesOverlayIP;
  j["overlay_ip"] = OverlayIP;
  if (!Err.empty()) j["error"] = Err;
  return j;
}

std::string normalizeIP(const std::string& text) {
  const char* ws = " \t\r\n\v\f";
  auto b = text.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  std::string s = text.substr(b, text.find_last_not_of(ws) - b + 1);
  if (auto slash = s.find('/'); slash != std::string::npos) s = s.substr(0, slash);
  auto ip = sl::IPAddr::Parse(s);
  if (!ip) return s;  // "not an IP: %q" is never reported
  return ip->Unmap().String();
}

LookupResult realInterfaceLookup(const std::string& name) {
  LookupResult r;
  // if_nametoindex returns 0 for an unknown name, which gives a distinct error instead of an empty
  // address list.
  unsigned idx = if_nametoindex(name.c_str());
  if (idx == 0) {
    r.err = Errorf("route ip+net: no such network interface");
    return r;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    r.err = sl::ErrnoError(errno);
    return r;
  }
  // getifaddrs yields one entry per address, so the same name repeats; up is ORed over all of
  // them, including link-level entries that have no IP address.
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name || name != a->ifa_name) continue;
    r.up = r.up || (a->ifa_flags & IFF_UP);
    if (!a->ifa_addr) continue;
    int fam = a->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    const uint8_t* ab = fam == AF_INET ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr)
                                       : reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr);
    sl::IPAddr ip = sl::IPAddr::FromBytes(std::span<const uint8_t>(ab, fam == AF_INET ? 4 : 16));
    int bits = 0;
    if (a->ifa_netmask) {
      const uint8_t* mb = fam == AF_INET
                              ? reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr)
                              : reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ifa_netmask)->sin6_addr);
      for (int i = 0; i < (fam == AF_INET ? 4 : 16); ++i) bits += __builtin_popcount(mb[i]);
    }
    r.addresses.push_back(sl::Prefix(ip, bits).String());
  }
  ::freeifaddrs(list);
  // Sorting keeps the list independent of the kernel's enumeration order, so reports and
  // awaitOSInterface's error text are stable.
  std::sort(r.addresses.begin(), r.addresses.end());
  return r;
}

// An empty name fails before any lookup. A lookup error leaves Present false and Addresses null
// but keeps up. An empty overlay address leaves Present and Addresses set and CarriesOverlayIP
// false. The lookup is injected, so a fake can stand in for the system.
OSInterfaceState inspectOSInterface(const std::string& name, const std::string& overlayIP,
                                    const InterfaceLookup& lookup) {
  OSInterfaceState s;
  s.Name = name;
  // Normalized before the early returns, so every returned state shows the address that was looked
  // for.
  s.OverlayIP = normalizeIP(overlayIP);
  if (name.empty()) {
    s.Err = "skylace reported no interface name";
    return s;
  }
  LookupResult r = lookup(name);
  if (r.err) {
    s.Err = r.err.Message();
    s.Up = r.up;
    return s;
  }
  s.Present = true;
  s.Up = r.up;
  s.Addresses = r.addresses;
  if (s.OverlayIP.empty()) {
    s.Err = "skylace reported no overlay address to look for";
    return s;
  }
  for (const auto& a : r.addresses) {
    if (normalizeIP(a) == s.OverlayIP) s.CarriesOverlayIP = true;
  }
  return s;
}

// The clock and sleep are injected. At least one inspection happens even with a zero budget, and
// the last state is returned on both success and failure.
std::pair<OSInterfaceState, Error> awaitOSInterface(const std::string& name, const std::string& overlayIP,
                                                    sl::Duration budget, sl::Duration poll,
                                                    const InterfaceLookup& lookup,
                                                    const std::function<sl::SteadyTime()>& clock,
                                                    const std::function<void(sl::Duration)>& sleep) {
  const sl::SteadyTime deadline = clock() + budget;
  OSInterfaceState s;
  for (;;) {
    s = inspectOSInterface(name, overlayIP, lookup);
    if (s.CarriesOverlayIP) return {s, Error()};
    // The deadline is checked after each inspection and before sleeping. With a 10s budget and 1s
    // poll, inspections run at 0, 1, ... 10s, which is 11 in all, before giving up.
    if (!(clock() < deadline)) break;
    sleep(poll);
  }
  // Addresses is null when the interface was not found; an empty list is printed in that case.
  std::vector<std::string> addrs = s.Addresses.value_or(std::vector<std::string>{});
  // ErrNoOSRoute is wrapped with %w so callers can test for it; the state's own Err is appended in
  // parentheses only when it is set.
  return {s, Errorf("%w: after %s, interface %q present=%v up=%v addresses=%v does not carry this peer's overlay "
                    "address %s%s",
                    ErrNoOSRoute, sl::FormatDuration(budget), name, s.Present, s.Up, addrs, s.OverlayIP,
                    s.Err.empty() ? std::string() : " (" + s.Err + ")")};
}

// ---- kernel sockets

bool IsTransientAcceptError(const sl::Error& err) {
  // Without a SysError inside err the error never counts as transient, whatever its text.
  const auto* se = sl::As<sl::SysError>(err);
  if (!se) return false;
  switch (se->Errno()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case EAGAIN:
      return true;
    default:
      return false;
  }
}

namespace {

// Any family other than AF_INET is read as IPv6; the callers pass addresses of TCP sockets over
// IPv4 or IPv6.
sl::IPAddr AddrOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    return sl::IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s->sin_addr), 4));
  }
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  return sl::IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16));
}

// Owns fd, which only the destructor closes. Deadlines are enforced by poll, not by socket
// options.
class KernelConn final : public Conn {
 public:
  explicit KernelConn(int fd) : fd_(fd) {}
  ~KernelConn() override { ::close(fd_); }

  // Waits for readability before recv, so the deadline holds even on blocking accepted sockets;
  // EAGAIN (non-blocking dialed sockets) waits again. A result of 0 is end of stream.
  sl::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!Wait(POLLIN)) return Errorf("read: i/o timeout");
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!Wait(POLLIN)) return Errorf("read: i/o timeout");
        continue;
      }
      return Errorf("read: %w", sl::ErrnoError(errno));
    }
  }

  // Loops until every byte is sent, advancing past partial sends. MSG_NOSIGNAL makes a write to a
  // closed peer return an error instead of raising SIGPIPE.
  Error Write(std::span<const uint8_t> buf) override {
    while (!buf.empty()) {
      ssize_t n = ::send(fd_, buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (!Wait(POLLOUT)) return Errorf("write: i/o timeout");
          continue;
        }
        return Errorf("write: %w", sl::ErrnoError(errno));
      }
      buf = buf.subspan(static_cast<size_t>(n));
    }
    return Error();
  }

  // Stores the absolute time now+d: after SetDeadline(5s), a read started 3s later has about 2s
  // left.
  void SetDeadline(sl::Duration d) override {
    deadline_.store(sl::SteadyClock::now() + d, std::memory_order_relaxed);
  }

  // Only shuts the socket down: a reader or writer on another thread wakes
  // with an error, and the descriptor cannot be reused under it before the
  // destructor closes it.
  void Close() override {
    // exchange lets only the first call shut the socket down.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

  // Returns empty when getpeername fails, for instance once the socket is not connected.
  std::string RemoteIP() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
    return AddrOf(ss).Unmap().String();
  }

 private:
  // Returns true when the socket is ready or poll fails, and false on timeout. Every EINTR retry
  // recomputes the time left from the current deadline.
  bool Wait(short ev) {
    for (;;) {
      int ms = -1;
      sl::SteadyTime deadline = deadline_.load(std::memory_order_relaxed);
      if (deadline != sl::SteadyTime{}) {
        // duration_cast truncates, so less than 1ms left (say 0.9ms) becomes 0 and counts as
        // expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - sl::SteadyClock::now()).count();
        if (left <= 0) return false;
        ms = static_cast<int>(left);
      }
      pollfd p{fd_, ev, 0};
      int rc = ::poll(&p, 1, ms);
      if (rc > 0) return true;
      if (rc == 0) return false;
      if (errno != EINTR) return true;  // let the call report the error
    }
  }
  const int fd_;
  std::atomic<bool> closed_{false};
  // The default-constructed time point means no deadline, and Wait then polls with -1 (no
  // timeout).
  std::atomic<sl::SteadyTime> deadline_{sl::SteadyTime{}};
};

// The descriptor is swapped to -1 on Close, so an explicit Close followed by the destructor's
// closes it once.
class KernelListener final : public Listener {
 public:
  explicit KernelListener(int fd) : fd_(fd) {}
  ~KernelListener() override { Close(); }
  sl::Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      // Accepted sockets are blocking (no SOCK_NONBLOCK), which is why KernelConn polls before
      // each read.
      int c = ::accept4(fd_.load(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return std::unique_ptr<Conn>(new KernelConn(c));
      // Errors of the connection being accepted, not of the listener.
      switch (errno) {
        // Retrying these keeps one failed handshake from ending an accept loop; EMFILE, ENOBUFS
        // and the like fall to default and go back to the caller for IsTransientAcceptError.
        case EINTR: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
        case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM:
          continue;
        default:
          return Errorf("accept: %w", sl::ErrnoError(errno));
      }
    }
  }
  void Close() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

 private:
  std::atomic<int> fd_;
};

sl::Result<sl::IPAddrPort> Resolve(const std::string& hostport) {
  std::string host, port;
  if (auto err = sl::SplitHostPort(hostport, host, port)) return err;
  if (host.empty()) host = "0.0.0.0";
  if (host == "localhost") host = "127.0.0.1";
  return sl::IPAddrPort::Parse(sl::JoinHostPort(host, port));
}

// Returns the length that bind and connect need; zeroing first leaves IPv6 flow info and scope id
// at 0. The port is stored in network byte order.
socklen_t Sockaddr(const sl::IPAddrPort& ap, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  if (ap.Addr().Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ap.Port());
    std::memcpy(&s->sin_addr, ap.Addr().Bytes().data(), 4);
    return sizeof *s;
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(ap.Port());
  std::memcpy(&s->sin6_addr, ap.Addr().Bytes().data(), 16);
  return sizeof *s;
}

// One TCP connection to ap; address is what the caller asked for, for the
// errors.
sl::Result<std::unique_ptr<Conn>> DialKernelTCP(const sl::Context& ctx, const sl::IPAddrPort& ap,
                                               const std::string& address) {
  sockaddr_storage ss;
  socklen_t len = Sockaddr(ap, ss);
  // Non-blocking, so the connect below can be waited on in slices while ctx is checked.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("dial tcp %s: %w", address, sl::ErrnoError(errno));
  // Created before connect so every early error return closes fd through the destructor.
  auto conn = std::make_unique<KernelConn>(fd);
  // EINPROGRESS is the normal reply of a non-blocking connect; writability later signals that the
  // attempt ended.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    return Errorf("dial tcp %s: %w", address, sl::ErrnoError(errno));
  }
  for (;;) {
    if (ctx.Done()) return Errorf("dial tcp %s: %w", address, ctx.Err());
    pollfd p{fd, POLLOUT, 0};
    // The 100ms slices bound how late a cancelled ctx is noticed.
    int rc = ::poll(&p, 1, 100);
    if (rc < 0 && errno != EINTR) return Errorf("dial tcp %s: %w", address, sl::ErrnoError(errno));
    if (rc > 0) break;
  }
  // Writability alone does not say whether connect succeeded; SO_ERROR holds the outcome, for
  // example ECONNREFUSED.
  int soerr = 0;
  socklen_t sl = sizeof soerr;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
  if (soerr != 0) return Errorf("dial tcp %s: %w", address, sl::ErrnoError(soerr));
  // The socket stays non-blocking, so for dialed connections KernelConn goes through its EAGAIN
  // paths.
  return std::unique_ptr<Conn>(std::move(conn));
}

class KernelOverlaySocket final : public OverlaySocket {
 public:
  KernelOverlaySocket(std::string bindIP, HostResolver resolve)
      : bindIP_(std::move(bindIP)), resolve_(std::move(resolve)) {}

  // network is ignored and the dial is always TCP. Literals are dialed at once. Names go through
  // resolve_, and each resolved address is tried in order; the loop stops early on cancellation
  // and returns the last error.
  sl::Result<std::unique_ptr<Conn>> DialContext(const sl::Context& ctx, const std::string& network,
                                                const std::string& address) override {
    (void)network;
    auto ap = Resolve(address);
    if (ap) return DialKernelTCP(ctx, *ap, address);
    std::string host, port;
    // With no resolver, an address that does not split, or an empty host, the literal parse error
    // is what gets reported.
    if (!resolve_ || sl::SplitHostPort(address, host, port) || host.empty()) {
      return Errorf("dial tcp %s: %w", address, ap.error());
    }
    auto p = sl::IPAddrPort::Parse(sl::JoinHostPort("0.0.0.0", port));
    if (!p) return Errorf("dial tcp %s: %w", address, p.error());
    auto ips = resolve_(ctx, host);
    if (!ips) return Errorf("dial tcp %s: %w", address, ips.error());
    // Returned as is when the resolver gives an empty list.
    sl::Error last = sl::Errorf("dial tcp %s: no addresses", address);
    for (const auto& ip : *ips) {
      auto c = DialKernelTCP(ctx, sl::IPAddrPort(ip.Unmap(), p->Port()), address);
      if (c) return c;
      last = c.error();
      if (ctx.Done()) break;
    }
    return last;
  }

  std::string How() const override {
    return sl::Sprintf(
        "ordinary kernel sockets bound to the overlay address %s only (rsync, scp and ssh use the same path)", bindIP_);
  }

  sl::Result<std::unique_ptr<Listener>> Listen(int port) override {
    if (bindIP_.empty()) {
      return sl::NewError(
          "refusing to listen on every address: this peer's overlay address is unknown, and binding 0.0.0.0 would "
          "expose the overlay listener on the box's LAN and VPC addresses too");
    }
    // actual is not passed, so a port of 0 binds a port chosen by the kernel without reporting it.
    return ListenKernelTCP(sl::JoinHostPort(bindIP_, std::to_string(port)));
  }

 private:
  std::string bindIP_;
  HostResolver resolve_;
};

// The client's stack behind the agent's connection interface.
class NetstackConn final : public Conn {
 public:
  explicit NetstackConn(std::unique_ptr<sl::iface::netstack::Conn> c) : c_(std::move(c)) {}
  ~NetstackConn() override { Close(); }
  // A zero duration is passed when no deadline is set; once a set deadline has passed, the call
  // fails without reading.
  sl::Result<size_t> Read(std::span<uint8_t> buf) override {
    sl::Duration left(0);
    sl::SteadyTime deadline = deadline_.load(std::memory_order_relaxed);
    if (deadline != sl::SteadyTime{}) {
      left = deadline - sl::SteadyClock::now();
      if (left.count() <= 0) return Errorf("read: i/o timeout");
    }
    return c_->Read(buf, left);
  }
  Error Write(std::span<const uint8_t> buf) override { return c_->Write(buf); }
  void SetDeadline(sl::Duration d) override {
    deadline_.store(sl::SteadyClock::now() + d, std::memory_order_relaxed);
  }
  void Close() override { c_->Close(); }
  std::string RemoteIP() const override { return c_->RemoteAddr().Addr().Unmap().String(); }

 private:
  std::unique_ptr<sl::iface::netstack::Conn> c_;
  std::atomic<sl::SteadyTime> deadline_{sl::SteadyTime{}};
};

// Accept blocks on a context the listener owns; Close cancels it before closing the inner
// listener, so a pending Accept returns.
class NetstackListener final : public Listener {
 public:
  explicit NetstackListener(std::unique_ptr<sl::iface::netstack::Listener> l) : l_(std::move(l)) {}
  ~NetstackListener() override { Close(); }
  sl::Result<std::unique_ptr<Conn>> Accept() override {
    auto c = l_->Accept(ctx_.first);
    if (!c) return c.error();
    return std::unique_ptr<Conn>(new NetstackConn(std::move(*c)));
  }
  void Close() override {
    ctx_.second();
    l_->Close();
  }

 private:
  std::unique_ptr<sl::iface::netstack::Listener> l_;
  // Each listener gets its own cancellable context derived from Background.
  std::pair<sl::Context, sl::CancelFunc> ctx_ = sl::WithCancel(sl::Background());
};

// Does not own the client: the client must stay alive for as long as this socket and its
// connections are used.
class NetstackOverlaySocket final : public OverlaySocket {
 public:
  explicit NetstackOverlaySocket(sl::embed::Client* c) : c_(c) {}
  sl::Result<std::unique_ptr<Conn>> DialContext(const sl::Context& ctx, const std::string& network,
                                                const std::string& address) override {
    auto conn = c_->Dial(ctx, network, address);
    if (!conn) return conn.error();
    return std::unique_ptr<Conn>(new NetstackConn(std::move(*conn)));
  }
  std::string How() const override {
    return "skylace's in-process netstack API (NOTHING else on this box can reach the overlay)";
  }
  sl::Result<std::unique_ptr<Listener>> Listen(int port) override {
    // ":port" has no host, so the listener covers every address of the client's stack.
    auto l = c_->ListenTCP(":" + std::to_string(port));
    if (!l) return l.error();
    return std::unique_ptr<Listener>(new NetstackListener(std::move(*l)));
  }

 private:
  sl::embed::Client* c_;
};

}  // namespace

// The returned Listener takes over the descriptor and closes it on Close or destruction.
sl::Result<std::unique_ptr<Listener>> ListenKernelTCP(const std::string& hostport, std::string* actual) {
  auto fd = ListenKernelTCPFd(hostport, actual);
  if (!fd) return fd.error();
  return std::unique_ptr<Listener>(new KernelListener(*fd));
}

sl::Result<int> ListenKernelTCPFd(const std::string& hostport, std::string* actual) {
  auto ap = Resolve(hostport);
  if (!ap) return Errorf("listen tcp %s: %w", hostport, ap.error());
  sockaddr_storage ss;
  socklen_t len = Sockaddr(*ap, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen tcp %s: %w", hostport, sl::ErrnoError(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // errno is saved before close, which could overwrite it.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen tcp %s: %w", hostport, sl::ErrnoError(e));
  }
  if (actual) {
    socklen_t l = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &l);
    uint16_t port = ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                            : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    *actual = sl::IPAddrPort(AddrOf(ss), port).String();
  }
  return fd;
}

std::unique_ptr<OverlaySocket> NewKernelOverlaySocket(std::string bindIP, HostResolver resolve) {
  return std::make_unique<KernelOverlaySocket>(std::move(bindIP), std::move(resolve));
}

std::unique_ptr<OverlaySocket> NewNetstackOverlaySocket(sl::embed::Client* client) {
  return std::make_unique<NetstackOverlaySocket>(client);
}

}  // namespace agent
