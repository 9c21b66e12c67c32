/*
 * Wraps Linux sockets for dialing and UDP listening under one of three routing modes, and derives
 * every firewall mark from one base. DialContext parses network and address, resolves, then tries
 * each address through ConnectOne, which marks the socket via Control and waits for a non-blocking
 * connect; ListenPacket picks a family, marks and binds. In legacy mode (custom routing on,
 * advanced off) each socket gets a UUID and the global hook lists fire with that id: write hooks
 * before a dial or on a datagram's first destination, remove hooks on RemoveAddress, close hooks
 * on Close. The mode is read when a socket is made.
 */
#include "net/net.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <shared_mutex>

#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/uuid.hpp"

namespace sl::net {

// ---- marks

Result<uint32_t> ParseFwmarkBase(std::string_view text) {
  // Surrounding whitespace is trimmed first; a leading sign is rejected because strtoull would
  // accept '-' and wrap the value.
  std::string t(text);
  size_t b = t.find_first_not_of(" \t\r\n");
  size_t e = t.find_last_not_of(" \t\r\n");
  t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
  if (t.empty() || t[0] == '-' || t[0] == '+') {
    return Errorf("not a 32 bit number: %w", Errorf("invalid syntax: %q", t));
  }
  errno = 0;
  char* end = nullptr;
  // Base 0 accepts decimal, 0x hex and leading-0 octal; trailing text or an overflow of unsigned
  // long long fails here.
  unsigned long long v = std::strtoull(t.c_str(), &end, 0);
  if (errno != 0 || end == nullptr || *end != '\0') {
    return Errorf("not a 32 bit number: %w", Errorf("invalid syntax: %q", t));
  }
  if (v > 0xFFFFFFFFull) return Errorf("not a 32 bit number: %w", Errorf("value out of range: %q", t));
  auto base = static_cast<uint32_t>(v);
  if (base == 0) return Errorf("base must not be zero");
  // Marks are made by OR-ing into the low byte, so the base must keep it clear: 0x100 is accepted
  // and spans 0x100-0x1ff, while 0x180 is refused.
  if ((base & 0xff) != 0) return Errorf("base %#x must leave the low byte free", base);
  return base;
}

namespace {
// An unset or empty value gives kDefaultFwmarkBase; an invalid one is logged and gives it too.
uint32_t LoadFwmarkBase() {
  auto v = env::LookupNonEmpty(kEnvFwmarkBase);
  if (!v) return kDefaultFwmarkBase;
  auto base = ParseFwmarkBase(*v);
  if (!base) {
    log::Warnf("failed to parse %s=%q, using the default range: %v", kEnvFwmarkBase, *v, base.error());
    return kDefaultFwmarkBase;
  }
  log::Infof("using fwmark range %#x-%#x from %s", *base, *base | 0xff, kEnvFwmarkBase);
  return *base;
}
}  // namespace

uint32_t FwmarkBase() {
  // Read once under the language's thread-safe static initialisation; later changes to the
  // environment are not seen.
  static const uint32_t base = LoadFwmarkBase();
  return base;
}
// With base 0x100 these give control 0x100, in 0x110, out 0x111 and a data-plane range of
// 0x110-0x1ff; DataPlaneMarkIn and DataPlaneMarkLower are the same value.
uint32_t ControlPlaneMark() { return FwmarkBase(); }
uint32_t DataPlaneMarkIn() { return FwmarkBase() | 0x10; }
uint32_t DataPlaneMarkOut() { return FwmarkBase() | 0x11; }
uint32_t DataPlaneMarkLower() { return FwmarkBase() | 0x10; }
uint32_t DataPlaneMarkUpper() { return FwmarkBase() | 0xff; }
uint32_t PreroutingFwmarkRedirected() { return FwmarkBase() | 0x20; }
uint32_t PreroutingFwmarkMasquerade() { return FwmarkBase() | 0x21; }
uint32_t PreroutingFwmarkMasqueradeReturn() { return FwmarkBase() | 0x22; }

// ---- strategy

namespace {
// Atomic because it is read at every dial and listen. Together with CustomRoutingDisabled it picks
// the mode: Legacy() is true only when custom routing is allowed and this is off.
std::atomic<bool> g_advanced{false};

// Protected sockets use the legacy hooks.
bool Legacy() { return !CustomRoutingDisabled() && !AdvancedRouting(); }
}  // namespace

// Re-reads the environment on each call; netstack mode disables custom routing whatever
// SL_DISABLE_CUSTOM_ROUTING says.
bool CustomRoutingDisabled() {
  if (env::ExactTrue("SL_USE_NETSTACK_MODE")) return true;
  return env::Bool("SL_DISABLE_CUSTOM_ROUTING");
}

bool AdvancedRouting() { return g_advanced.load(); }
void SetAdvancedRouting(bool on) { g_advanced.store(on); }

// ---- hooks

namespace {
// Process-wide hook lists under one reader-writer lock; adding and clearing take it exclusively,
// the getters share it.
struct Hooks {
  std::shared_mutex mu;
  std::vector<WriteHook> write;
  std::vector<CloseHook> close;
  std::vector<AddressRemoveHook> remove;
};
Hooks& hooks() {
  static Hooks* h = new Hooks();  // never destroyed: sockets may close during exit
  return *h;
}
}  // namespace

void AddWriteHook(WriteHook h) {
  std::unique_lock lk(hooks().mu);
  hooks().write.push_back(std::move(h));
}
void AddCloseHook(CloseHook h) {
  std::unique_lock lk(hooks().mu);
  hooks().close.push_back(std::move(h));
}
void AddAddressRemoveHook(AddressRemoveHook h) {
  std::unique_lock lk(hooks().mu);
  hooks().remove.push_back(std::move(h));
}
void RemoveWriteHooks() {
  std::unique_lock lk(hooks().mu);
  hooks().write.clear();
}
void RemoveCloseHooks() {
  std::unique_lock lk(hooks().mu);
  hooks().close.clear();
}
void RemoveAddressRemoveHooks() {
  std::unique_lock lk(hooks().mu);
  hooks().remove.clear();
}
// Getters return copies, so callers run hooks without holding the lock and a hook may add or clear
// hooks without deadlocking.
std::vector<WriteHook> GetWriteHooks() {
  std::shared_lock lk(hooks().mu);
  return hooks().write;
}
std::vector<CloseHook> GetCloseHooks() {
  std::shared_lock lk(hooks().mu);
  return hooks().close;
}
std::vector<AddressRemoveHook> GetAddressRemoveHooks() {
  std::shared_lock lk(hooks().mu);
  return hooks().remove;
}

Prefix HostPrefix(const IPAddr& ip) {
  IPAddr a = ip.Unmap();
  return Prefix(a, a.BitLen());
}

namespace {
// Every close hook runs even when an earlier one fails; failures are only logged.
void RunCloseHooks(const std::string& id) {
  for (const auto& h : GetCloseHooks()) {
    if (Error err = h(id)) log::Errorf("Error executing close hook: %v", err);
  }
}

// ---- socket address helpers

socklen_t ToSockaddr(const IPAddrPort& ap, sockaddr_storage* ss) {
  // Anything not IPv4, including a 4-in-6 mapped address, is written as sockaddr_in6; the returned
  // length tells the kernel which form was filled.
  std::memset(ss, 0, sizeof(*ss));
  if (ap.Addr().Is4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(ap.Port());
    std::memcpy(&s4->sin_addr, ap.Addr().Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(ss);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(ap.Port());
  std::memcpy(&s6->sin6_addr, ap.Addr().Bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

IPAddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    return IPAddrPort(IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&s4->sin_addr), 4}), ntohs(s4->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    return IPAddrPort(IPAddr::FromBytes({reinterpret_cast<const uint8_t*>(&s6->sin6_addr), 16}),
                      ntohs(s6->sin6_port));
  }
  // Families other than IPv4 and IPv6 give a default IPAddrPort.
  return IPAddrPort();
}

Result<IPAddrPort> SockName(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (rc != 0) return ErrnoError(errno);
  return FromSockaddr(ss);
}

struct NetworkKind {
  int type;    // SOCK_STREAM / SOCK_DGRAM
  int family;  // AF_UNSPEC, AF_INET, AF_INET6
  std::string base;
};

Result<NetworkKind> ParseNetwork(std::string_view network) {
  // base is the family-free name used in error messages and stored as the Conn's network.
  if (network == "tcp") return NetworkKind{SOCK_STREAM, AF_UNSPEC, "tcp"};
  if (network == "tcp4") return NetworkKind{SOCK_STREAM, AF_INET, "tcp"};
  if (network == "tcp6") return NetworkKind{SOCK_STREAM, AF_INET6, "tcp"};
  if (network == "udp") return NetworkKind{SOCK_DGRAM, AF_UNSPEC, "udp"};
  if (network == "udp4") return NetworkKind{SOCK_DGRAM, AF_INET, "udp"};
  if (network == "udp6") return NetworkKind{SOCK_DGRAM, AF_INET6, "udp"};
  return Errorf("unknown network %s", std::string(network));
}

Result<uint16_t> ParsePort(const std::string& port) {
  // An empty port means 0; otherwise only decimal 0-65535 with nothing trailing is accepted.
  if (port.empty()) return uint16_t{0};
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(port.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > 65535) return Errorf("invalid port %q", port);
  return static_cast<uint16_t>(v);
}

// Runs the control step on a fresh socket: the mark, when policy routing is
// in force.
Error Control(int fd) {
  // Sockets stay unmarked when custom routing is disabled; SetSocketMark itself skips marking
  // unless advanced routing is on.
  if (CustomRoutingDisabled()) return Error();
  if (Error err = SetSocketMark(fd)) return Errorf("control: %w", err);
  return Error();
}

// Waits until fd is writable (connect finished), ctx ends or the deadline
// passes.
Error WaitConnected(const Context& ctx, int fd, std::optional<SteadyTime> deadline) {
  // The eventfd outlives this call when a late OnDone callback still holds it.
  // Built in place and never copied: a copy would close the same number twice.
  struct WakeFd {
    explicit WakeFd(int f) : fd(f) {}
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    ~WakeFd() {
      if (fd >= 0) close(fd);
    }
    int fd;
  };
  // Cancellation writes to this eventfd so poll returns at once instead of waiting out the
  // deadline.
  auto wake = std::make_shared<WakeFd>(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake->fd < 0) return ErrnoError(errno);
  AfterFunc stop = ctx.OnDone([wake] {
    uint64_t one = 1;
    (void)!write(wake->fd, &one, sizeof(one));
  });
  Error result;
  for (;;) {
    if (Error err = ctx.Err()) {
      result = err;
      break;
    }
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - SteadyClock::now()).count();
      if (left <= 0) {
        result = Errorf("i/o timeout");
        break;
      }
      // duration_cast truncates, so one millisecond is added to keep poll from waking just before
      // the deadline and looping without sleeping; the cap keeps the value inside an int.
      timeoutMs = static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    }
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake->fd, POLLIN, 0}};
    int n = poll(p, 2, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = ErrnoError(errno);
      break;
    }
    // A poll timeout loops back so the deadline check above reports it.
    if (n == 0) continue;
    if (p[0].revents != 0) {
      int soerr = 0;
      socklen_t len = sizeof(soerr);
      // Writability means the connect attempt has finished; SO_ERROR carries its result, 0 on
      // success.
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) result = ErrnoError(soerr);
      break;
    }
  }
  // Cancels the done callback so later cancellation of ctx no longer writes to the eventfd.
  stop.Stop();
  return result;
}

Result<int> ConnectOne(const Context& ctx, const NetworkKind& kind, const IPAddrPort& to,
                       std::optional<SteadyTime> deadline) {
  int family = to.Addr().Is4() ? AF_INET : AF_INET6;
  // Non-blocking so the connect can be waited for under ctx and the deadline; the mark is set
  // before connect so it applies from the first packet.
  int fd = socket(family, kind.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Errorf("socket: %w", ErrnoError(errno));
  if (Error err = Control(fd)) {
    close(fd);
    return err;
  }
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(to, &ss);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) {
      Error err = Errorf("dial %s %s: %w", kind.base, to.String(), ErrnoError(errno));
      close(fd);
      return err;
    }
    if (Error err = WaitConnected(ctx, fd, deadline)) {
      close(fd);
      return Errorf("dial %s %s: %w", kind.base, to.String(), err);
    }
  }
  int flags = fcntl(fd, F_GETFL);
  // Blocking mode is restored so the returned Conn acts as an ordinary blocking socket. A UDP
  // connect does not return EINPROGRESS, so it skips the wait.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool FamilyMatches(const NetworkKind& k, const IPAddr& a) {
  // tcp4 and udp4 accept IPv4 and 4-in-6 mapped addresses; tcp6 and udp6 refuse mapped ones; the
  // unsuffixed networks take any address.
  if (k.family == AF_INET) return a.Unmap().Is4();
  if (k.family == AF_INET6) return a.Is6() && !a.Is4In6();
  return true;
}

}  // namespace

Error SetSocketMark(int fd) {
  // Applies the control-plane mark, and only in advanced mode.
  if (!AdvancedRouting()) return Error();
  uint32_t mark = ControlPlaneMark();
  if (setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) != 0) {
    return Errorf("set SO_MARK: %w", ErrnoError(errno));
  }
  return Error();
}

Result<std::vector<IPAddr>> ResolveHost(const Context& ctx, const std::string& host) {
  // A literal IP skips lookup and is returned unmapped. ctx is checked only before getaddrinfo,
  // which cannot be interrupted.
  if (auto ip = IPAddr::Parse(host); ip.ok()) return std::vector<IPAddr>{ip->Unmap()};
  if (Error err = ctx.Err()) return err;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // The SOCK_STREAM hint avoids one entry per socket type; any remaining duplicates are dropped
  // below, keeping resolver order.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, std::string(gai_strerror(rc)));
  std::vector<IPAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, std::min<size_t>(ai->ai_addrlen, sizeof(ss)));
    IPAddr a = FromSockaddr(ss).Addr().Unmap();
    if (a.IsValid() && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  freeaddrinfo(res);
  if (out.empty()) return Errorf("lookup %s: no such host", host);
  return out;
}

// ---- Conn

Conn::Conn(int fd, std::string network, std::string id) : fd_(fd), network_(std::move(network)), id_(std::move(id)) {}
Conn::~Conn() { (void)Close(); }

Result<IPAddrPort> Conn::LocalAddr() const { return SockName(fd_, false); }
Result<IPAddrPort> Conn::RemoteAddr() const { return SockName(fd_, true); }

Error Conn::Close() {
  Error result;
  // call_once makes the close and the close hooks happen once; a second Close, including the
  // destructor's, returns an empty Error.
  std::call_once(closed_, [&] {
    if (::close(fd_) != 0) result = ErrnoError(errno);
    fd_ = -1;
    if (!id_.empty()) RunCloseHooks(id_);
  });
  return result;
}

// ---- PacketConn

PacketConn::PacketConn(int fd, std::string id) : fd_(fd), id_(std::move(id)) {}
PacketConn::~PacketConn() { (void)Close(); }

Result<IPAddrPort> PacketConn::LocalAddr() const { return SockName(fd_, false); }

Result<size_t> PacketConn::WriteTo(const void* data, size_t n, const IPAddrPort& to) {
  if (!to.IsValid()) return Errorf("invalid destination address");
  // Only sockets with an id track destinations. seen_ holds each destination's string form, and
  // write hooks run on the first send to it, outside the lock; hook failures are logged and the
  // send still goes ahead.
  if (!id_.empty()) {
    std::string key = to.String();
    bool fresh;
    {
      std::lock_guard lk(mu_);
      fresh = seen_.insert(key).second;
    }
    if (fresh) {
      std::vector<Error> errs;
      for (const auto& h : GetWriteHooks()) {
        if (Error err = h(id_, HostPrefix(to.Addr()))) errs.push_back(err);
      }
      if (Error err = CombineErrors(errs)) log::Errorf("Failed to call write hooks: %v", err);
    }
  }
  sockaddr_storage ss;
  IPAddrPort dst = to;
  // An IPv6 socket reaches IPv4 peers through mapped addresses.
  auto local = LocalAddr();
  if (local.ok() && local->Addr().Is6() && to.Addr().Is4()) {
    std::array<uint8_t, 16> m{};
    m[10] = m[11] = 0xff;
    std::memcpy(m.data() + 12, to.Addr().Bytes().data(), 4);
    dst = IPAddrPort(IPAddr::V6(m), to.Port());
  }
  socklen_t len = ToSockaddr(dst, &ss);
  ssize_t w = sendto(fd_, data, n, 0, reinterpret_cast<sockaddr*>(&ss), len);
  if (w < 0) return ErrnoError(errno);
  return static_cast<size_t>(w);
}

Result<size_t> PacketConn::ReadFrom(void* buf, size_t n, IPAddrPort* from) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  ssize_t r = recvfrom(fd_, buf, n, 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (r < 0) return ErrnoError(errno);
  // Senders are unmapped so IPv4 peers on a dual-stack socket are reported as plain IPv4.
  if (from) *from = IPAddrPort(FromSockaddr(ss).Addr().Unmap(), FromSockaddr(ss).Port());
  return static_cast<size_t>(r);
}

void PacketConn::RemoveAddress(const std::string& addr) {
  {
    std::lock_guard lk(mu_);
    if (seen_.erase(addr) == 0) return;
  }
  std::string host, port;
  if (Error err = SplitHostPort(addr, host, port)) {
    log::Errorf("Error splitting IP address and port: %v", err);
    return;
  }
  auto ip = IPAddr::Parse(host);
  if (!ip) {
    log::Errorf("Error parsing IP address %s: %v", host, ip.error());
    return;
  }
  for (const auto& h : GetAddressRemoveHooks()) {
    if (Error err = h(id_, HostPrefix(*ip))) log::Errorf("Error executing listener address remove hook: %v", err);
  }
}

Error PacketConn::Close() {
  Error result;
  std::call_once(closed_, [&] {
    if (::close(fd_) != 0) result = ErrnoError(errno);
    fd_ = -1;
    if (!id_.empty()) RunCloseHooks(id_);
    // Clearing seen_ means a later RemoveAddress finds nothing and runs no remove hooks.
    std::lock_guard lk(mu_);
    seen_.clear();
  });
  return result;
}

// ---- Dialer

Result<std::unique_ptr<Conn>> Dialer::DialContext(const Context& ctx, std::string_view network,
                                                  std::string_view address) const {
  log::Debugf("Dialing %s %s", std::string(network), std::string(address));
  auto kind = ParseNetwork(network);
  if (!kind) return kind.error();
  std::string host, portText;
  if (Error err = SplitHostPort(address, host, portText)) return Errorf("split host and port: %w", err);
  auto port = ParsePort(portText);
  if (!port) return port.error();

  Context dctx = ctx;
  CancelFunc cancel = [] {};
  // A positive timeout narrows ctx for resolution and every connect; the guard cancels it on every
  // return path.
  if (timeout.count() > 0) std::tie(dctx, cancel) = WithTimeout(ctx, timeout);
  struct Guard {
    CancelFunc& c;
    ~Guard() { c(); }
  } guard{cancel};

  const Resolver& resolve = resolver ? resolver : Resolver(ResolveHost);
  const bool legacy = Legacy();
  std::string id;
  std::optional<std::vector<IPAddr>> resolved;
  // In legacy mode the dial gets a UUID and write hooks get each resolved address before any
  // connect, so whatever they set up is in place before the first packet; those addresses are then
  // reused below instead of resolving twice. A resolution failure here runs close hooks for the id
  // at once.
  if (legacy) {
    id = NewUUIDv4();
    if (Error err = dctx.Err()) return err;
    auto writeHooks = GetWriteHooks();
    if (!writeHooks.empty()) {
      auto ips = resolve(dctx, host);
      if (!ips) {
        RunCloseHooks(id);
        return Errorf("resolve address %s: %w", std::string(address), ips.error());
      }
      log::Debugf("Dialer resolved IPs for %s: %v", host, *ips);
      std::vector<Error> errs;
      for (const auto& ip : *ips) {
        if (!ip.IsValid()) {
          errs.push_back(Errorf("convert IP %s to prefix: %w", ip.String(), Errorf("invalid IP")));
          continue;
        }
        for (const auto& h : writeHooks) {
          if (Error err = h(id, HostPrefix(ip))) {
            errs.push_back(Errorf("executing dial hook for IP %s: %w", ip.String(), err));
          }
        }
      }
      if (Error err = CombineErrors(errs)) log::Errorf("Failed to call dialer hooks: %v", err);
      resolved = std::move(*ips);
    }
  }

  // In legacy mode each later failure runs close hooks for the id, since no Conn will exist to do
  // it on Close.
  auto fail = [&](Error err) -> Result<std::unique_ptr<Conn>> {
    if (legacy) RunCloseHooks(id);
    return Errorf("dial: %w", err);
  };

  if (!resolved) {
    auto ips = resolve(dctx, host);
    if (!ips) return fail(Errorf("resolve address %s: %w", std::string(address), ips.error()));
    resolved = std::move(*ips);
  }
  Error last = Errorf("no suitable address found for %s", std::string(address));
  // Addresses are tried in resolver order, skipping those the network's family excludes; the last
  // error is kept and the loop stops once dctx ends.
  for (const auto& ip : *resolved) {
    if (!FamilyMatches(*kind, ip)) continue;
    auto fd = ConnectOne(dctx, *kind, IPAddrPort(ip.Unmap(), *port), dctx.Deadline());
    // The Conn carries the id, empty outside legacy mode, so its Close runs close hooks only when
    // hooks were called for this dial.
    if (fd.ok()) return std::make_unique<Conn>(*fd, kind->base, id);
    last = fd.error();
    if (dctx.Err()) break;
  }
  // When only the dialer's own timeout ended dctx and the caller's ctx is still live, the error is
  // marked as an i/o timeout.
  if (Error err = dctx.Err(); err && !ctx.Err()) last = Errorf("%v: i/o timeout", last);
  return fail(last);
}

Result<std::unique_ptr<Conn>> DialTCP(const Context& ctx, std::string_view address) {
  auto c = Dialer{}.DialContext(ctx, "tcp", address);
  if (!c) return Errorf("dialing TCP %s: %w", std::string(address), c.error());
  return c;
}

Result<std::unique_ptr<Conn>> DialUDP(const Context& ctx, std::string_view address) {
  auto c = Dialer{}.DialContext(ctx, "udp", address);
  if (!c) return Errorf("dialing UDP %s: %w", std::string(address), c.error());
  return c;
}

// ---- ListenerConfig

Result<std::unique_ptr<PacketConn>> ListenerConfig::ListenPacket(const Context& ctx, std::string_view network,
                                                                 std::string_view address) const {
  if (Error err = ctx.Err()) return err;
  auto kind = ParseNetwork(network);
  if (!kind || kind->type != SOCK_DGRAM) return Errorf("listen packet: %w", Errorf("unsupported network %s", std::string(network)));
  std::string host, portText;
  if (Error err = SplitHostPort(address, host, portText)) return Errorf("listen packet: %w", err);
  auto port = ParsePort(portText);
  if (!port) return Errorf("listen packet: %w", port.error());
  IPAddr ip;
  if (!host.empty()) {
    auto p = IPAddr::Parse(host);
    if (!p) return Errorf("listen packet: %w", p.error());
    ip = p->Unmap();
  }
  int family = kind->family;
  if (family == AF_UNSPEC) family = (ip.IsValid() && ip.Is4()) ? AF_INET : AF_INET6;
  if (!ip.IsValid()) ip = family == AF_INET ? IPAddr::V4(0, 0, 0, 0) : IPAddr::V6({});
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen packet: %w", ErrnoError(errno));
  // V6ONLY is turned off only for the unsuffixed network, so that one IPv6 socket also serves
  // IPv4; udp6 keeps the system default.
  if (family == AF_INET6 && kind->family == AF_UNSPEC) {
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (Error err = Control(fd)) {
    close(fd);
    return Errorf("listen packet: %w", err);
  }
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(IPAddrPort(ip, *port), &ss);
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    Error err = ErrnoError(errno);
    close(fd);
    return Errorf("listen packet: %w", err);
  }
  // Only legacy mode gives an id, and with it the write, remove and close hook calls.
  return std::make_unique<PacketConn>(fd, Legacy() ? NewUUIDv4() : std::string());
}

Result<std::unique_ptr<PacketConn>> ListenUDP(std::string_view network, std::string_view address) {
  // Uses the background context, so this listen cannot be cancelled.
  auto c = ListenerConfig{}.ListenPacket(Background(), network, address);
  if (!c) return Errorf("listen UDP: %w", c.error());
  return c;
}

}  // namespace sl::net
