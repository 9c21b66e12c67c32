/*
 * Turns a host name into IP addresses: a literal address is returned as is, otherwise A and then
 * AAAA questions go to a mesh DNS server over a UDP socket from a caller-supplied dial function,
 * and the system resolver is the last resort. Query sends one question and waits for the matching
 * reply, Lookup runs both questions over one socket and merges their answers, and ResolveHost
 * chooses among the three sources. The Net overloads dial through the stack on port 53, while
 * KernelUDPConn and DialKernelUDP supply the same UDPConn interface over ordinary OS sockets.
 */
#include "iface/netstack/resolve.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include "core/format.hpp"
#include "dns/msg/message.hpp"

namespace sl::iface::netstack {

namespace {

// Each of the two attempts waits up to 2 seconds for a matching reply, so one Query lasts about 4
// seconds at most unless ctx ends sooner.
constexpr Duration kAttemptTimeout = std::chrono::seconds(2);
constexpr int kAttempts = 2;

// One question, answered by the records of that type; an empty list for a
// name that exists without them.
Result<std::vector<IPAddr>> Query(const Context& ctx, UDPConn& conn, const IPAddrPort& server,
                                  const std::string& name, uint16_t qtype) {
  dns::Message q;
  // The random ID lets the reply loop drop stale or foreign datagrams;
  // randombytes_uniform(0x10000) covers the full 16-bit range, 0 to 65535.
  q.hdr.id = uint16_t(randombytes_uniform(0x10000));
  q.hdr.recursionDesired = true;
  q.question.push_back({dns::Fqdn(name), qtype, dns::cls::INET});
  auto wire = q.Pack();
  if (!wire) return Errorf("lookup %s: %w", name, wire.error());
  std::vector<uint8_t> buf(4096);
  // Returned only when no attempt produced a read error; otherwise each read error replaces it, so
  // the last one is reported.
  Error last = Errorf("lookup %s on %s: no answer", name, server.String());
  // The query is sent again on each attempt, giving a lost request or reply a second chance; a
  // finished ctx stops before the next send.
  for (int attempt = 0; attempt < kAttempts && !ctx.Done(); attempt++) {
    if (Error e = conn.Write(*wire)) return Errorf("lookup %s on %s: %w", name, server.String(), e);
    // Derived from ctx, so this attempt's reads also end when ctx itself is cancelled or reaches
    // its deadline.
    auto [actx, cancel] = WithTimeout(ctx, kAttemptTimeout);
    // Unrelated datagrams are skipped without resending; only a read error, including the
    // attempt's timeout, ends the attempt.
    while (true) {
      IPAddrPort from;
      auto n = conn.ReadFrom(buf, from, actx);
      if (!n) {
        last = Errorf("lookup %s on %s: %w", name, server.String(), n.error());
        break;
      }
      // Only the server's answer to this very question counts.
      if (from != server) continue;
      // A packet that fails to parse is dropped like a mismatched one instead of failing the
      // lookup.
      auto r = dns::Message::Unpack(std::span<const uint8_t>(buf.data(), *n));
      if (!r || !r->hdr.response || r->hdr.id != q.hdr.id || r->question.size() != 1 ||
          r->question[0].qtype != qtype || !dns::EqualNames(r->question[0].name, q.question[0].name))
        continue;
      cancel();
      // An NXDOMAIN or any other non-success rcode ends the lookup at once, with no retry.
      if (r->hdr.rcode == dns::rcode::NameError) return Errorf("lookup %s on %s: no such host", name, server.String());
      if (r->hdr.rcode != dns::rcode::Success)
        return Errorf("lookup %s on %s: server answered %s", name, server.String(), dns::RcodeString(r->hdr.rcode));
      std::vector<IPAddr> out;
      // Both A and AAAA records are collected whatever qtype was asked, and other record types are
      // skipped, so a reply with no address records gives an empty list.
      for (const auto& rr : r->answer) {
        if (const auto* a = std::get_if<dns::RdA>(&rr.data)) out.push_back(a->addr);
        if (const auto* a = std::get_if<dns::RdAAAA>(&rr.data)) out.push_back(a->addr);
      }
      return out;
    }
    // Releases this attempt's timer before the next attempt starts.
    cancel();
  }
  // Cancellation is reported in preference to the last read error.
  if (ctx.Done()) return Errorf("lookup %s: %w", name, ctx.Err());
  return last;
}

// Uses getaddrinfo, which ignores ctx and so cannot be cancelled; the SOCK_STREAM hint avoids one
// entry per socket type for the same address.
Result<std::vector<IPAddr>> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Errorf("lookup %s: %s", host, ::gai_strerror(rc));
  std::vector<IPAddr> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      out.push_back(IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4)));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      out.push_back(IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16)));
    }
  }
  ::freeaddrinfo(res);
  // Turns a success that held no IPv4 or IPv6 entry into an error, so callers get at least one
  // address.
  if (out.empty()) return Errorf("lookup %s: no addresses", host);
  return out;
}

}  // namespace

Result<std::vector<IPAddr>> Lookup(const Context& ctx, const DialUDPFunc& dial, const IPAddrPort& server,
                                   const std::string& name) {
  auto conn = dial(server);
  if (!conn) return Errorf("lookup %s: %w", name, conn.error());
  std::vector<IPAddr> out;
  Error first;
  for (uint16_t t : {dns::type::A, dns::type::AAAA}) {
    auto r = Query(ctx, **conn, server, name, t);
    if (!r) {
      if (!first) first = r.error();
      // After cancellation the AAAA question is not sent.
      if (ctx.Done()) break;
      continue;
    }
    // Drops addresses already collected, so one appearing in both answers is listed once.
    for (const auto& a : *r)
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  (*conn)->Close();
  if (!out.empty()) return out;
  if (first) return first;
  // Reached when both questions succeeded but held no address records.
  return Errorf("lookup %s on %s: no addresses", name, server.String());
}

Result<std::vector<IPAddr>> LookupThroughStack(const Context& ctx, Net& net, const IPAddr& dns,
                                               const std::string& name) {
  return Lookup(ctx, [&net](const IPAddrPort& r) { return net.DialUDP(r); }, IPAddrPort(dns, 53), name);
}

// Tries a literal address, then mesh DNS, then the system resolver; if the server's address is not
// valid, mesh DNS is skipped.
Result<std::vector<IPAddr>> ResolveHost(const Context& ctx, const DialUDPFunc& dial, const IPAddrPort& server,
                                        const std::string& host) {
  if (host.empty()) return NewError("missing host");
  if (auto ip = IPAddr::Parse(host)) return std::vector<IPAddr>{*ip};
  Error meshErr = NewError("no mesh DNS address");
  if (server.Addr().IsValid()) {
    auto r = Lookup(ctx, dial, server, host);
    if (r) return r;
    meshErr = r.error();
  }
  // A cancelled ctx returns its error instead of falling back to the system resolver.
  if (ctx.Done()) return ctx.Err();
  auto sys = SystemLookup(host);
  if (sys) return sys;
  // Both failures are reported, so the caller sees why mesh DNS did not answer.
  return Errorf("%s (mesh DNS: %v)", sys.error(), meshErr);
}

Result<std::vector<IPAddr>> ResolveHost(const Context& ctx, Net& net, const IPAddr& dns, const std::string& host) {
  // An invalid dns is passed on as a default IPAddrPort instead of being paired with port 53.
  return ResolveHost(
      ctx, [&net](const IPAddrPort& r) { return net.DialUDP(r); },
      dns.IsValid() ? IPAddrPort(dns, 53) : IPAddrPort(), host);
}

// ---- kernel UDP sockets

namespace {

socklen_t ToSockaddr(const IPAddrPort& ap, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so such a remote gets an AF_INET
  // sockaddr.
  const IPAddr a = ap.Addr().Unmap();
  if (a.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&ss);
    s->sin_family = AF_INET;
    s->sin_port = htons(ap.Port());
    std::memcpy(&s->sin_addr, a.Bytes().data(), 4);
    return sizeof *s;
  }
  auto* s = reinterpret_cast<sockaddr_in6*>(&ss);
  s->sin6_family = AF_INET6;
  s->sin6_port = htons(ap.Port());
  std::memcpy(&s->sin6_addr, a.Bytes().data(), 16);
  return sizeof *s;
}

IPAddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    return IPAddrPort(IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s->sin_addr), 4)),
                      ntohs(s->sin_port));
  }
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
  return IPAddrPort(
      IPAddr::FromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&s->sin6_addr), 16)).Unmap(),
      ntohs(s->sin6_port));
}

// Owns the descriptor; it is atomic so that a Close on another thread sets it to -1, which
// ReadFrom sees on its next loop.
class KernelUDPConn final : public UDPConn {
 public:
  explicit KernelUDPConn(int fd) : fd_(fd) {}
  ~KernelUDPConn() override { Close(); }

  Result<size_t> ReadFrom(std::span<uint8_t> buf, IPAddrPort& from, const Context& ctx) override {
    for (;;) {
      const int fd = fd_.load();
      if (fd < 0) return NewError("use of closed socket");
      if (ctx.Done()) return ctx.Err();
      // Short waits, so that ctx is seen soon after it ends.
      pollfd p{fd, POLLIN, 0};
      int rc = ::poll(&p, 1, 100);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Errorf("read udp: %w", ErrnoError(errno));
      }
      if (rc == 0) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      // MSG_DONTWAIT means that if another reader takes the datagram after poll, the call gets
      // EAGAIN and polls again instead of blocking past ctx.
      ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return Errorf("read udp: %w", ErrnoError(errno));
      }
      from = FromSockaddr(ss);
      return static_cast<size_t>(n);
    }
  }

  Error WriteTo(std::span<const uint8_t> buf, const IPAddrPort& to) override {
    sockaddr_storage ss;
    socklen_t len = ToSockaddr(to, ss);
    if (::sendto(fd_.load(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
      return Errorf("write udp %s: %w", to.String(), ErrnoError(errno));
    }
    return Error();
  }

  Error Write(std::span<const uint8_t> buf) override {
    if (::send(fd_.load(), buf.data(), buf.size(), 0) < 0) return Errorf("write udp: %w", ErrnoError(errno));
    return Error();
  }

  void Close() override {
    // exchange lets only one caller get the descriptor, so repeated or racing Close calls close it
    // once.
    int fd = fd_.exchange(-1);
    if (fd >= 0) ::close(fd);
  }

  IPAddrPort LocalAddr() const override {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd_.load(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return IPAddrPort();
    return FromSockaddr(ss);
  }

 private:
  std::atomic<int> fd_;
};

}  // namespace

Result<std::unique_ptr<UDPConn>> DialKernelUDP(const IPAddrPort& remote) {
  sockaddr_storage ss;
  socklen_t len = ToSockaddr(remote, ss);
  // The socket family follows the remote, so an IPv4 remote gets an IPv4 socket; SOCK_CLOEXEC
  // keeps the descriptor out of child processes.
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("dial udp %s: %w", remote.String(), ErrnoError(errno));
  // Wrapped before connect, so on a failed connect the destructor closes the descriptor.
  auto conn = std::make_unique<KernelUDPConn>(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    return Errorf("dial udp %s: %w", remote.String(), ErrnoError(errno));
  }
  return std::unique_ptr<UDPConn>(std::move(conn));
}

}  // namespace sl::iface::netstack
