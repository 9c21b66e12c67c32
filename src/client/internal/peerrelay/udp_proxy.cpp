#include "client/internal/peerrelay/udp_proxy.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "client/internal/peerrelay/bind_proxy.hpp"
#include "core/env.hpp"
#include "core/format.hpp"
#include "ice/sockaddr.hpp"

namespace sl::peer {

namespace {

uint32_t Sum16(uint32_t sum, std::span<const uint8_t> b) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i] << 8 | b[i + 1]);
  if (b.size() % 2) sum += uint32_t(b.back() << 8);
  return sum;
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// An IP packet carrying one UDP datagram from src to dst (loopback), whole,
// for a raw socket that takes the IP header from us.
std::vector<uint8_t> SpoofedDatagram(const IPAddrPort& src, const IPAddr& dst, uint16_t dstPort,
                                     std::span<const uint8_t> payload) {
  const bool v6 = dst.Is6();
  const size_t ipLen = v6 ? 40 : 20;
  const uint16_t udpLen = uint16_t(8 + payload.size());
  std::vector<uint8_t> pkt(ipLen + udpLen);
  uint8_t* ip = pkt.data();
  const auto s = src.Addr().Bytes();
  const auto d = dst.Bytes();
  if (v6) {
    ip[0] = 0x60;
    Put16(ip + 4, udpLen);
    ip[6] = IPPROTO_UDP;
    ip[7] = 64;
    std::memcpy(ip + 8, s.data(), 16);
    std::memcpy(ip + 24, d.data(), 16);
  } else {
    ip[0] = 0x45;
    Put16(ip + 2, uint16_t(pkt.size()));
    ip[6] = 0x40;  // don't fragment
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    std::memcpy(ip + 12, s.data(), 4);
    std::memcpy(ip + 16, d.data(), 4);
    Put16(ip + 10, Fold(Sum16(0, std::span<const uint8_t>(ip, 20))));
  }
  uint8_t* udp = ip + ipLen;
  Put16(udp, src.Port());
  Put16(udp + 2, dstPort);
  Put16(udp + 4, udpLen);
  std::memcpy(udp + 8, payload.data(), payload.size());
  uint32_t sum = Sum16(0, s);
  sum = Sum16(sum, d);
  sum += IPPROTO_UDP;
  sum += udpLen;
  sum = Sum16(sum, std::span<const uint8_t>(udp, udpLen));
  uint16_t ck = Fold(sum);
  Put16(udp + 6, ck == 0 ? 0xFFFF : ck);
  return pkt;
}

}  // namespace

struct UDPProxy::State {
  uint16_t wgPort;
  size_t maxDatagram;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Serialises hand-overs to WireGuard, so that what was held while paused
  // arrives before anything read after the resume. Never taken under mu.
  std::mutex deliverMu;
  // Read while paused, in arrival order; handed over on Work or RedirectAs.
  std::deque<std::vector<uint8_t>> held;
  std::shared_ptr<DatagramConn> conn;
  IPAddrPort local;  // the endpoint WireGuard sends to
  std::optional<IPAddrPort> redirect;
  bool added = false;
  bool paused = true;
  bool closing = false;
  bool closed = false;
  bool notifying = false;
  std::function<void()> onDisconnect;
  Context ctx;
  CancelFunc cancel;
  AfterFunc ctxWatch;
  int fd = -1;    // UDP on loopback, connected to WireGuard's port
  int wake = -1;  // ends the local reader
  int raw4 = -1, raw6 = -1;  // opened on the first redirected datagram
  std::thread relayReader, localReader;
  std::thread::id relayReaderID;

  std::atomic<uint64_t> received{0}, delivered{0}, redirected{0}, dropped{0}, sent{0};

  void relayLoop();
  void localLoop();
  Error sendAs(const IPAddrPort& from, std::span<const uint8_t> data);
  // Under deliverMu, without mu: hands one datagram to WireGuard.
  void deliver(const std::optional<IPAddrPort>& as, std::span<const uint8_t> d);
  // Resumes delivery (as redirectTo when set) and hands over what was held
  // meanwhile, oldest first.
  void resume(std::optional<IPAddrPort> redirectTo);
};

void UDPProxy::State::deliver(const std::optional<IPAddrPort>& as, std::span<const uint8_t> d) {
  if (as) {
    if (Error err = sendAs(*as, d)) {
      dropped++;
      log::Tracef("proxy %s could not hand a datagram to WireGuard as %s: %v", local.String(), as->String(), err);
    } else {
      redirected++;
    }
    return;
  }
  // WireGuard may not listen (yet): the send fails and the datagram is
  // dropped, as it would be on the wire.
  if (::send(fd, d.data(), d.size(), 0) < 0) {
    dropped++;
    return;
  }
  delivered++;
}

void UDPProxy::State::resume(std::optional<IPAddrPort> redirectTo) {
  std::lock_guard dl(deliverMu);
  std::deque<std::vector<uint8_t>> out;
  std::optional<IPAddrPort> as;
  {
    std::lock_guard lk(mu);
    paused = false;
    redirect = redirectTo;
    if (closing || !added) {
      held.clear();
      return;
    }
    out.swap(held);
    as = redirect;
  }
  for (const auto& d : out) deliver(as, d);
}

Error UDPProxy::State::sendAs(const IPAddrPort& from, std::span<const uint8_t> data) {
  const IPAddr src = from.Addr().Unmap();
  const bool v6 = src.Is6();
  int* fdp = v6 ? &raw6 : &raw4;
  if (*fdp < 0) {
    // IPPROTO_RAW: we write the IP header ourselves.
    *fdp = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (*fdp < 0) return Errorf("raw socket: %w", ErrnoError(errno));
  }
  const IPAddr dst = v6 ? *IPAddr::Parse("::1") : IPAddr::V4(127, 0, 0, 1);
  auto pkt = SpoofedDatagram(IPAddrPort(src, from.Port()), dst, wgPort, data);
  sockaddr_storage ss{};
  socklen_t sl = ::sl::ice::ToSockaddr(IPAddrPort(dst, 0), ss);
  if (::sendto(*fdp, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl) < 0)
    return Errorf("send as %s: %w", from.String(), ErrnoError(errno));
  return Error();
}

void UDPProxy::State::relayLoop() {
  // One byte more than a datagram may have, to tell a cut-off one.
  std::vector<uint8_t> buf(maxDatagram + 1);
  for (;;) {
    auto n = conn->Read(buf);
    if (!n) {
      std::unique_lock lk(mu);
      if (closing || ctx.Done()) return;
      log::Debugf("relayed connection of proxy %s failed: %v", local.String(), n.error());
      break;
    }
    received++;
    if (*n > maxDatagram) {
      dropped++;
      continue;
    }
    std::lock_guard dl(deliverMu);
    std::optional<IPAddrPort> as;
    {
      std::lock_guard lk(mu);
      if (closing) return;
      if (paused) {
        // The owner resumes once WireGuard knows the peer (or the path is
        // switched over): what the remote sends meanwhile, typically its
        // first handshake, waits here instead of being lost to WireGuard's
        // five-second retry.
        if (held.size() < kBindProxyHeldDatagrams) {
          held.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        } else {
          dropped++;
        }
        continue;
      }
      as = redirect;
    }
    deliver(as, std::span<const uint8_t>(buf.data(), *n));
  }
  std::function<void()> fn;
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closing || onDisconnect; });
    if (closing) return;
    notifying = true;
    fn = onDisconnect;
  }
  fn();
}

void UDPProxy::State::localLoop() {
  std::vector<uint8_t> buf(maxDatagram + 1);
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    if (!(p[0].revents & (POLLIN | POLLERR))) continue;
    ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0) continue;  // an ICMP error of an earlier send
    if (size_t(n) > maxDatagram) {
      dropped++;
      continue;
    }
    auto w = conn->Write(std::span<const uint8_t>(buf.data(), size_t(n)));
    if (!w) {
      std::lock_guard lk(mu);
      if (closing) return;
      dropped++;
      continue;  // a failed connection is reported by the relay reader
    }
    sent++;
  }
}

UDPProxy::UDPProxy(uint16_t wgPort, int interfaceMTU) : st_(std::make_shared<State>()) {
  st_->wgPort = wgPort;
  st_->maxDatagram = size_t(std::max(interfaceMTU, 0) + kBindProxyMTUOverhead);
}

UDPProxy::~UDPProxy() { (void)CloseConn(); }

Error UDPProxy::AddRelayedConn(const Context& ctx, const IPAddrPort&, std::shared_ptr<DatagramConn> conn) {
  if (!conn) return NewError("no relayed connection");
  auto st = st_;
  {
    std::lock_guard lk(st->mu);
    if (st->closing) return NewError("proxy is closed");
    if (st->added) return NewError("proxy already has a relayed connection");
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errorf("proxy socket: %w", ErrnoError(errno));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in wg = a;
    wg.sin_port = htons(st->wgPort);
    socklen_t al = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&wg), sizeof wg) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &al) != 0) {
      int e = errno;
      ::close(fd);
      return Errorf("proxy socket: %w", ErrnoError(e));
    }
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
      int e = errno;
      ::close(fd);
      return Errorf("proxy socket: %w", ErrnoError(e));
    }
    st->fd = fd;
    st->wake = wake;
    st->local = IPAddrPort(IPAddr::V4(127, 0, 0, 1), ntohs(a.sin_port));
    st->conn = conn;
    std::tie(st->ctx, st->cancel) = WithCancel(ctx);
    st->added = true;
    st->relayReader = std::thread([st] { st->relayLoop(); });
    st->relayReaderID = st->relayReader.get_id();
    st->localReader = std::thread([st] { st->localLoop(); });
  }
  // The caller's context ending ends the relayed connection, and with it
  // the proxy's readers, without a disconnect notice.
  std::weak_ptr<DatagramConn> weakConn = conn;
  auto watch = st->ctx.OnDone([weakConn] {
    if (auto c = weakConn.lock()) (void)c->Close();
  });
  std::lock_guard lk(st->mu);
  st->ctxWatch = watch;
  return Error();
}

IPAddrPort UDPProxy::EndpointAddr() {
  std::lock_guard lk(st_->mu);
  return st_->local;
}

void UDPProxy::Work() { st_->resume(std::nullopt); }

void UDPProxy::Pause() {
  std::lock_guard lk(st_->mu);
  st_->paused = true;
}

void UDPProxy::RedirectAs(const IPAddrPort& endpoint) {
  st_->resume(endpoint.IsValid() ? std::optional<IPAddrPort>(endpoint) : std::nullopt);
}

void UDPProxy::SetDisconnectListener(std::function<void()> fn) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->notifying) return;
    st_->onDisconnect = std::move(fn);
  }
  st_->cv.notify_all();
}

Error UDPProxy::InjectPacket(std::span<const uint8_t> packet) {
  std::shared_ptr<DatagramConn> conn;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closing) return NewError("proxy is closed");
    if (!st_->added) return NewError("proxy has no relayed connection");
    conn = st_->conn;
  }
  auto n = conn->Write(packet);
  return n ? Error() : n.error();
}

Error UDPProxy::CloseConn() {
  auto st = st_;
  std::shared_ptr<DatagramConn> conn;
  bool added;
  bool detach;
  {
    std::unique_lock lk(st->mu);
    const bool onReader = st->added && std::this_thread::get_id() == st->relayReaderID;
    if (st->closing) {
      if (!onReader) st->cv.wait(lk, [&] { return st->closed; });
      return Error();
    }
    st->closing = true;
    conn = st->conn;
    added = st->added;
    // A reader inside the listener touches nothing of the proxy any more.
    detach = onReader || st->notifying;
  }
  st->cv.notify_all();
  if (added) {
    AfterFunc watch;
    {
      std::lock_guard lk(st->mu);
      watch = st->ctxWatch;
    }
    watch.Stop();
    st->cancel();
    uint64_t one = 1;
    (void)!::write(st->wake, &one, sizeof one);
  }
  Error err = conn ? conn->Close() : Error();
  if (st->localReader.joinable()) st->localReader.join();
  if (st->relayReader.joinable()) {
    if (detach) st->relayReader.detach();
    else st->relayReader.join();
  }
  {
    // A detached reader is past every use of the sockets; a resume that
    // is still handing over holds deliverMu.
    std::lock_guard dl(st->deliverMu);
    std::lock_guard lk(st->mu);
    for (int* fd : {&st->fd, &st->wake, &st->raw4, &st->raw6}) {
      if (*fd >= 0) ::close(*fd);
      *fd = -1;
    }
    st->closed = true;
    st->onDisconnect = nullptr;
    st->held.clear();
  }
  st->cv.notify_all();
  return err;
}

UDPProxy::Counters UDPProxy::Stats() const {
  uint64_t held;
  {
    std::lock_guard lk(st_->mu);
    held = st_->held.size();
  }
  return Counters{st_->received.load(), st_->delivered.load(), st_->redirected.load(), st_->dropped.load(),
                  st_->sent.load(), held};
}

ProxyFactory NewUDPProxyFactory(uint16_t wgPort, int mtu) {
  if (!env::Bool("SL_DISABLE_EBPF_WG_PROXY")) {
    log::Infof("failed to initialize ebpf proxy, fallback to user space proxy: %s",
               "this build has no eBPF proxy");
  }
  return [wgPort, mtu]() -> Result<std::shared_ptr<Proxy>> {
    return std::shared_ptr<Proxy>(std::make_shared<UDPProxy>(wgPort, mtu));
  };
}

}  // namespace sl::peer
