/*
 * Demultiplexes one UDP socket between ICE and another protocol, and does server-reflexive
 * discovery through it. Datagrams come from ReadLoop when Listen owns the socket, or from an
 * outside reader that calls HandleDatagram or HandleSTUN when built with Over. They are
 * classified, then delivered to Conn objects found by USERNAME fragment or by remote address.
 * Conns enter byAddr_ through their own writes. The maps and the discovery cache share mu_.
 * Handlers are always called after mu_ is released, so they can call back into the mux.
 */
#include "ice/udp_mux.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "ice/sockaddr.hpp"

namespace sl::ice {

namespace {
// Anyone can send STUN-looking junk to the shared port.
LogBudget stunLog;
}  // namespace

// Example: a STUN Binding request starts 00 01 00 00, which read little-endian is 256, outside
// 1..4, so it falls through to the cookie check.
DatagramKind Classify(std::span<const uint8_t> b) {
  if (b.size() >= 32) {
    const uint32_t t = uint32_t(b[0]) | (uint32_t(b[1]) << 8) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 24);
    if (t >= 1 && t <= 4) return DatagramKind::WireGuard;
  }
  if (b.size() >= 20) {
    const uint32_t c = (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
    if (c == stun::kMagicCookie) return DatagramKind::STUN;
  }
  return DatagramKind::Other;
}

// One ICE agent's view of the shared socket. Its handler is swapped under hmu_, and addrs_ lists
// every remote address it has written to, so Unregister can remove exactly its own routes.
class UdpMux::Conn final : public MuxConn {
 public:
  Conn(std::weak_ptr<UdpMux> mux, std::string ufrag, PacketHandler h, IPAddrPort local)
      : mux_(std::move(mux)), ufrag_(std::move(ufrag)), handler_(std::move(h)), local_(local) {}

  // Writing to an address registers it first, so replies from that address are routed back to this
  // connection. The send still goes through the mux's overlay guard.
  Error WriteTo(std::span<const uint8_t> data, const IPAddrPort& to) override {
    auto m = mux_.lock();
    if (!m || closed_.load()) return NewError("io: read/write on closed pipe");
    m->AddAddress(std::static_pointer_cast<Conn>(self_.lock()), to);
    return m->WriteTo(data, to);
  }
  IPAddrPort LocalAddr() const override { return local_; }
  // closed_ is set before Unregister takes mu_. AddAddress checks it under mu_, so no route can be
  // added after Unregister has cleared this connection's routes.
  void Close() override {
    if (closed_.exchange(true)) return;
    {
      std::lock_guard lk(hmu_);
      handler_ = nullptr;
    }
    if (auto m = mux_.lock()) m->Unregister(this);
  }
  // The handler is copied under hmu_ and called outside it, so a handler may call Close without
  // deadlocking on hmu_.
  void Deliver(std::span<const uint8_t> data, const IPAddrPort& from) {
    PacketHandler h;
    {
      std::lock_guard lk(hmu_);
      h = handler_;
    }
    if (h) h(data, from);
  }
  bool Closed() const { return closed_.load(); }
  const std::string& ufrag() const { return ufrag_; }

  // Set by Register right after construction; WriteTo needs it to hand AddAddress a shared_ptr to
  // itself.
  std::weak_ptr<MuxConn> self_;
  std::vector<IPAddrPort> addrs_;  // under the mux's mutex

 private:
  std::weak_ptr<UdpMux> mux_;
  std::string ufrag_;
  std::mutex hmu_;
  PacketHandler handler_;
  IPAddrPort local_;
  std::atomic<bool> closed_{false};
};

Result<std::shared_ptr<UdpMux>> UdpMux::Listen(const IPAddrPort& bind, Options opts) {
  const bool v6 = bind.Addr().Is6() && !bind.Addr().Is4In6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen udp %v: %w", bind, ErrnoError(errno));
  sockaddr_storage ss{};
  socklen_t sl = ToSockaddr(bind, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen udp %v: %w", bind, ErrnoError(e));
  }
  // getsockname reports the port actually bound, so binding port 0 still yields a usable local_.
  sl = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  auto mux = std::shared_ptr<UdpMux>(new UdpMux(std::move(opts)));
  mux->fd_ = fd;
  mux->local_ = FromSockaddr(ss);
  mux->write_ = [fd](std::span<const uint8_t> d, const IPAddrPort& to) -> Error {
    sockaddr_storage dst{};
    socklen_t dl = ToSockaddr(to, dst);
    if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&dst), dl) < 0)
      return Errorf("write udp %v: %w", to, ErrnoError(errno));
    return {};
  };
  // The thread gets a raw pointer; Close, which the destructor also runs, joins it before the mux
  // goes away.
  mux->reader_ = std::thread([m = mux.get()] { m->ReadLoop(); });
  return mux;
}

// No socket and no reader thread here: fd_ stays -1, and the caller's reader must feed datagrams
// in.
std::shared_ptr<UdpMux> UdpMux::Over(WriteFn write, const IPAddrPort& local, Options opts) {
  if (local.Addr().IsUnspecified() && opts.hostIPs.empty())
    log::Warnf("UDPMuxDefault should not listen on unspecified address, but will listen on %s", local.String());
  auto mux = std::shared_ptr<UdpMux>(new UdpMux(std::move(opts)));
  mux->write_ = std::move(write);
  mux->local_ = local;
  return mux;
}

UdpMux::~UdpMux() { Close(); }

// Conns are collected under mu_ but closed after it is released, because Conn::Close calls
// Unregister, which locks mu_ again. Pending discovery entries are marked done and waiters woken,
// so GetXORMappedAddr returns at once.
void UdpMux::Close() {
  if (closed_.exchange(true)) return;
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    for (auto& [k, w] : byUfrag_)
      if (auto c = w.lock()) conns.push_back(c);
    for (auto& [a, list] : byAddr_)
      for (auto& w : list)
        if (auto c = w.lock()) conns.push_back(c);
    for (auto& [k, x] : xorMapped_) x.done = true;
  }
  xorCv_.notify_all();
  for (auto& c : conns) c->Close();
  if (reader_.joinable()) {
    // Close can be reached from a handler running on the reader thread; joining that thread from
    // itself is impossible, so it is detached instead.
    if (reader_.get_id() == std::this_thread::get_id()) reader_.detach();
    else reader_.join();
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

// Counts only registrations whose Conn is still alive; address routes are not counted.
size_t UdpMux::ConnCount() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (auto& [k, w] : byUfrag_)
    if (!w.expired()) ++n;
  return n;
}

const Prefix* UdpMux::InOverlay(const IPAddr& ip) const {
  const IPAddr u = ip.Unmap();
  for (const auto& p : opts_.overlay)
    if (p.IsValid() && p.Contains(u)) return &p;
  return nullptr;
}

std::vector<IPAddrPort> UdpMux::ListenAddrs() {
  if (!local_.Addr().IsUnspecified()) return {local_};
  std::vector<IPAddrPort> out;
  auto ips = opts_.hostIPs;
  if (ips.empty()) ips = InterfaceAddrs(opts_.interfaceFilter, false, true);
  for (const auto& ip : ips) out.emplace_back(ip, local_.Port());
  return out;
}

std::vector<IPAddr> InterfaceAddrs(const std::function<bool(const std::string& ifname)>& allow, bool ipv4Only,
                                   bool includeLoopback) {
  std::vector<IPAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    log::Warnf("failed to get local interfaces for unspecified addr: %v", ErrnoError(errno));
    return out;
  }
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    if ((i->ifa_flags & IFF_LOOPBACK) && !includeLoopback) continue;
    if (allow && !allow(i->ifa_name)) continue;
    const int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    sockaddr_storage ss{};
    // Only as many bytes as the family's sockaddr holds are copied, so the copy stays within what
    // ifa_addr points to.
    std::memcpy(&ss, i->ifa_addr, fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    const IPAddr ip = FromSockaddr(ss).Addr();
    if (ip.IsLoopback() && !includeLoopback) continue;
    if (ip.Is6()) {
      if (ipv4Only) continue;
      const auto& b = ip.Raw16();
      bool zero12 = true;
      // Drops addresses whose first 12 bytes are zero (IPv4-compatible form, including ::).
      for (int k = 0; k < 12; ++k) zero12 = zero12 && b[size_t(k)] == 0;
      // fe followed by a byte whose top two bits are set covers fec0::/10.
      const bool siteLocal = b[0] == 0xfe && (b[1] & 0xc0) == 0xc0;
      const bool linkLocalMulticast = b[0] == 0xff && (b[1] & 0x0f) == 0x02;
      if (zero12 || siteLocal || ip.IsLinkLocalUnicast() || linkLocalMulticast) continue;
    }
    out.push_back(ip);
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::shared_ptr<MuxConn>> UdpMux::Register(const std::string& ufrag, PacketHandler onPacket) {
  if (closed_.load()) return NewError("io: read/write on closed pipe");
  auto c = std::make_shared<Conn>(weak_from_this(), ufrag, std::move(onPacket), local_);
  c->self_ = c;
  std::lock_guard lk(mu_);
  // A second registration with the same ufrag replaces the first in byUfrag_.
  byUfrag_[ufrag] = c;
  return std::shared_ptr<MuxConn>(c);
}

void UdpMux::Unregister(Conn* c) {
  std::lock_guard lk(mu_);
  auto it = byUfrag_.find(c->ufrag());
  if (it != byUfrag_.end()) {
    auto cur = it->second.lock();
    // The entry is erased only if it still belongs to c or has expired, so a newer registration
    // under the same ufrag keeps its route.
    if (!cur || cur.get() == c) byUfrag_.erase(it);
  }
  // Only this connection's address entries go; others sharing an address
  // stay routed.
  for (const auto& a : c->addrs_) {
    auto ai = byAddr_.find(a);
    if (ai == byAddr_.end()) continue;
    auto& list = ai->second;
    std::erase_if(list, [c](const std::weak_ptr<Conn>& w) {
      auto s = w.lock();
      return !s || s.get() == c;
    });
    if (list.empty()) byAddr_.erase(ai);
  }
  c->addrs_.clear();
}

void UdpMux::AddAddress(const std::shared_ptr<Conn>& c, const IPAddrPort& to) {
  if (!c) return;
  std::lock_guard lk(mu_);
  if (closed_.load() || c->Closed()) return;
  // Linear search: each address is recorded once per connection, however often it is written to.
  for (const auto& a : c->addrs_)
    if (a == to) return;
  c->addrs_.push_back(to);
  byAddr_[to].push_back(c);
  log::Debugf("ICE: registered %s for %s", to.String(), c->ufrag());
}

Error UdpMux::WriteTo(std::span<const uint8_t> data, const IPAddrPort& to) {
  // The overlay check comes before the closed check, so a write towards the overlay is refused and
  // logged even after Close.
  if (const Prefix* net = InOverlay(to.Addr())) {
    const std::string ov = net->String();
    log::Warnf("address %s is part of the Skylace network %s, refusing to write", to.String(), ov);
    return Errorf("address %s is part of the Skylace network %s, refusing to write", to.String(), ov);
  }
  if (closed_.load()) return NewError("io: read/write on closed pipe");
  return write_(data, to);
}

void UdpMux::HandleDatagram(std::span<const uint8_t> data, const IPAddrPort& from) {
  // STUN always goes to HandleSTUN, even when onOther is set; only non-STUN datagrams reach
  // onOther or the connections.
  switch (Classify(data)) {
    case DatagramKind::STUN:
      if (Error e = HandleSTUN(data, from))
        log::Limitedf(stunLog, log::Level::Debug, "failed to handle STUN packet from %s: %v", from.String(), e);
      return;
    case DatagramKind::WireGuard:
    case DatagramKind::Other:
      break;
  }
  if (opts_.onOther) {
    opts_.onOther(data, from);
    return;
  }
  // Targets are copied under mu_ and delivered after it is released, so handlers may write,
  // register or close.
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard lk(mu_);
    if (auto it = byAddr_.find(from); it != byAddr_.end())
      for (auto& w : it->second)
        if (auto c = w.lock()) targets.push_back(c);
  }
  for (auto& c : targets) c->Deliver(data, from);
}

Error UdpMux::HandleSTUN(std::span<const uint8_t> data, const IPAddrPort& from) {
  // Overlay sources are counted and dropped without an error, so the caller logs nothing for them.
  if (InOverlay(from.Addr())) {
    droppedOverlay_.fetch_add(1);
    log::Limitedf(stunLog, log::Level::Debug, "dropping STUN message from overlay source %s", from.String());
    return {};
  }
  auto msg = stun::Decode(data);
  if (!msg) return msg.error();
  std::vector<std::shared_ptr<Conn>> targets;
  {
    std::lock_guard lk(mu_);
    // Only the answer to our own discovery request: an agent may ask the
    // same server through this socket at the same time.
    if (auto it = xorMapped_.find(from); it != xorMapped_.end() && !it->second.done && it->second.tid == msg->tid &&
                                         msg->Has(stun::attr::XorMappedAddress) &&
                                         msg->cls == stun::Class::Success && msg->method == stun::Method::Binding) {
      auto a = msg->GetXorAddress(stun::attr::XorMappedAddress);
      if (!a) return Errorf("%s: %v", std::string("failed to get XOR-MAPPED-ADDRESS response"), a.error());
      it->second.addr = *a;
      it->second.done = true;
      xorCv_.notify_all();
      return {};
    }
    if (auto it = byAddr_.find(from); it != byAddr_.end())
      for (auto& w : it->second)
        if (auto c = w.lock()) targets.push_back(c);
    if (auto user = msg->GetString(stun::attr::Username)) {
      // The part of USERNAME before the first ':' is the local fragment; "abcd:wxyz" selects the
      // connection registered as "abcd".
      std::string key = user->substr(0, user->find(':'));
      if (auto it = byUfrag_.find(key); it != byUfrag_.end()) {
        if (auto c = it->second.lock()) {
          bool dup = false;
          // A connection found both by address and by ufrag receives the datagram once.
          for (auto& t : targets) dup = dup || t == c;
          if (!dup) targets.push_back(c);
        }
      }
    }
  }
  for (auto& c : targets) c->Deliver(data, from);
  return {};
}

Result<IPAddrPort> UdpMux::GetXORMappedAddr(const IPAddrPort& server, Duration wait) {
  std::vector<uint8_t> req;
  {
    std::unique_lock lk(mu_);
    const auto now = SteadyClock::now();
    auto it = xorMapped_.find(server);
    // An expired entry is erased and waiters are woken; they find no entry and fail, and a fresh
    // request starts below. Expiry is set only when an entry is created, so the TTL runs from the
    // first request.
    if (it != xorMapped_.end() && now > it->second.expires) {
      xorMapped_.erase(it);
      xorCv_.notify_all();
      it = xorMapped_.end();
    }
    if (it != xorMapped_.end() && it->second.addr) return *it->second.addr;
    stun::Message m(stun::Method::Binding, stun::Class::Request);
    if (it == xorMapped_.end()) xorMapped_[server] = XorMapped{m.tid, std::nullopt, now + opts_.xorMappedTTL, false};
    else {
      it->second.done = false;
      it->second.tid = m.tid;
    }
    req = m.Encode({}, true);
  }
  // Sent outside the lock: a slow socket must not stall the dispatch path.
  if (Error e = WriteTo(req, server)) return Errorf("%s: %s", std::string("failed to send STUN packet"), e);
  std::unique_lock lk(mu_);
  const auto deadline = SteadyClock::now() + wait;
  while (true) {
    auto it = xorMapped_.find(server);
    if (it == xorMapped_.end() || closed_.load()) return NewError("no XOR address mapping");
    // done without an address happens when Close marks entries done.
    if (it->second.done) {
      if (it->second.addr) return *it->second.addr;
      return NewError("no XOR address mapping");
    }
    if (xorCv_.wait_until(lk, deadline) == std::cv_status::timeout) {
      // One last look after the timeout, in case the answer landed just as the wait expired.
      auto again = xorMapped_.find(server);
      if (again != xorMapped_.end() && again->second.addr) return *again->second.addr;
      return NewError("timeout while waiting for XORMappedAddr");
    }
  }
}

void UdpMux::ReadLoop() {
  // 65536 bytes holds any UDP datagram, so none is truncated.
  std::vector<uint8_t> buf(65536);
  while (!closed_.load()) {
    pollfd p{fd_, POLLIN, 0};
    // The 100 ms poll timeout bounds how long the loop takes to notice closed_, which is also how
    // long Close may wait in join.
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof(ss);
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n < 0) continue;
    HandleDatagram(std::span<const uint8_t>(buf.data(), size_t(n)), FromSockaddr(ss));
  }
}

}  // namespace sl::ice
