/*
 * Lets ICE share a UDP port that something else owns, reading and writing through raw UDP sockets:
 * one for IPv4 and, when it can be created, one for IPv6. Listen opens the sockets and attaches
 * classic BPF filters that pass only datagrams to the port that carry the STUN magic cookie. It
 * then starts one reader thread per socket; each thread polls its socket and the wake eventfd and
 * pushes raw packets into a bounded queue under mu_. ReadFrom pops that queue and strips the IP
 * and UDP headers with DecodeRawUDP, while WriteTo builds the UDP header and checksum itself.
 * Close sets closed_, wakes threads and waiters, joins the threads and only then closes the
 * descriptors.
 */
#include "ice/shared_socket.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.hpp"
#include "core/log.hpp"
#include "ice/sockaddr.hpp"
#include "ice/stun.hpp"

namespace sl::ice {

const Error ErrSharedSockStopped = NewError("shared socket stopped");
// Returned only inside this file: ReadFrom skips packets that get it rather than passing it on.
const Error ErrNotSharedPort = NewError("datagram for another port");

namespace {

// Once the queue between reader threads and ReadFrom holds this many packets, the oldest is
// evicted.
constexpr size_t kQueueLimit = 64;
// Added to the MTU for the receive buffer: the largest IPv4 header (60 bytes, with options) plus
// the 8-byte UDP header, both delivered by the IPv4 raw socket.
constexpr size_t kMaxIPUDPOverhead = 68;

// The IPv6 raw socket starts at the UDP header, so fixed offsets serve.
std::vector<sock_filter> Program6(uint16_t port) {
  // Offsets are into the UDP header: the destination port at 2, and the cookie at 12 (8 bytes of
  // UDP header plus 4 into STUN). A port mismatch jumps 3 ahead to the reject, a cookie mismatch
  // jumps 1, and a match returns 0xFFFFFFFF, the whole packet.
  return {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 2),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, stun::kMagicCookie, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
}

// The IPv4 raw socket sees the IP header first, and its length varies with
// options: the UDP header is found through the header length (X), and
// fragments after the first carry no UDP header at all.
std::vector<sock_filter> Program4(uint16_t port) {
  // IP header bytes 6-7 hold the flags and fragment offset; any offset bit set jumps 6 ahead to
  // the final reject. MSH puts 4 times the low nibble of byte 0 into X, so with a 20-byte header
  // the port is read at 22 and the cookie at 32.
  return {
      BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x1FFF, 6, 0),
      BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),
      BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_IND, 12),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, stun::kMagicCookie, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF),
      BPF_STMT(BPF_RET | BPF_K, 0),
  };
}

// Adds big-endian 16-bit words; an odd last byte is the high half of a zero-padded word, e.g. {01
// 02 03} adds 0x0102 + 0x0300. Carries are left for Fold.
uint32_t SumBytes(uint32_t sum, std::span<const uint8_t> b) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i] << 8 | b[i + 1]);
  if (b.size() % 2) sum += uint32_t(b.back() << 8);
  return sum;
}

// Folds carries back in until none remain, then complements: 0x1FFFE folds to 0xFFFF and yields 0.
uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(~sum);
}

Error AttachFilter(int fd, std::vector<sock_filter>& prog) {
  sock_fprog fp{uint16_t(prog.size()), prog.data()};
  if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fp, sizeof fp) != 0) return ErrnoError(errno);
  return {};
}

}  // namespace

// First the IPv4 program, then the IPv6 one; Listen unpacks them in that order.
std::pair<std::vector<sock_filter>, std::vector<sock_filter>> IncomingSTUNFilter::Programs(uint16_t port) const {
  return {Program4(port), Program6(port)};
}

Result<std::unique_ptr<SharedSocket>> SharedSocket::Listen(uint16_t port, const IncomingSTUNFilter& filter,
                                                           uint16_t mtu, uint32_t mark) {
  std::unique_ptr<SharedSocket> s(new SharedSocket());
  s->port_ = port;
  s->mtu_ = mtu;
  s->mark_ = mark;
  // Close writes to this eventfd so that reader threads blocked in poll return.
  s->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // readers_ is still empty on every failure path, so Close here only closes whichever descriptors
  // exist.
  auto fail = [&](Error e) -> Result<std::unique_ptr<SharedSocket>> {
    if (Error ce = s->Close()) log::Errorf("Failed to close raw socket: %v", ce);
    return e;
  };
  s->fd4_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  if (s->fd4_ < 0) return fail(Errorf("failed to create ipv4 raw socket: %w", ErrnoError(errno)));
  if (mark != 0 && ::setsockopt(s->fd4_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)
    return fail(Errorf("set SO_MARK on ipv4 socket: %w", ErrnoError(errno)));
  s->fd6_ = ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
  // A missing IPv6 socket leaves the object IPv4-only (HasIPv6 false), but an IPv6 socket that
  // refuses the mark fails the whole call.
  if (s->fd6_ < 0) {
    log::Errorf("Failed to create ipv6 raw socket: %v", ErrnoError(errno));
  } else if (mark != 0 && ::setsockopt(s->fd6_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
    return fail(Errorf("set SO_MARK on ipv6 socket: %w", ErrnoError(errno)));
  }
  // Anything received before the filters attach may be any UDP datagram; DecodeRawUDP's port check
  // drops those.
  auto [p4, p6] = filter.Programs(port);
  if (Error e = AttachFilter(s->fd4_, p4)) return fail(Errorf("socket4.SetBPF failed with: %w", e));
  if (s->fd6_ >= 0) {
    if (Error e = AttachFilter(s->fd6_, p6)) return fail(Errorf("socket6.SetBPF failed with: %w", e));
  }
  // Threads use the raw pointer; Close, also run by the destructor, joins them before the object
  // is freed.
  SharedSocket* raw = s.get();
  s->readers_.emplace_back([raw] { raw->ReadLoop(raw->fd4_, false); });
  if (s->fd6_ >= 0) s->readers_.emplace_back([raw] { raw->ReadLoop(raw->fd6_, true); });
  return s;
}

SharedSocket::~SharedSocket() { (void)Close(); }

void SharedSocket::ReadLoop(int fd, bool v6) {
  // Longer datagrams are cut by recvfrom and then rejected by DecodeRawUDP's UDP length check.
  std::vector<uint8_t> buf(uint16_t(mtu_ + kMaxIPUDPOverhead));
  while (!closed_.load()) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    // EINTR retries; any other poll error ends this reader thread.
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never read back, so after Close it stays readable and both reader threads see
    // the one write.
    if (closed_.load()) return;
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    // MSG_DONTWAIT keeps a spurious readiness from blocking the thread where it could not see
    // closed_.
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &sl);
    if (n <= 0) continue;
    Packet pkt{std::vector<uint8_t>(buf.begin(), buf.begin() + n), FromSockaddr(ss).Addr(), v6};
    std::lock_guard lk(mu_);
    // Never wait for a slow consumer: the oldest queued check goes, since
    // STUN retransmits and the newest messages are the ones worth answering.
    if (queue_.size() >= kQueueLimit) {
      queue_.pop_front();
      dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    queue_.push_back(std::move(pkt));
    // notify_all because several ReadFrom callers may wait; each takes one packet.
    cv_.notify_all();
  }
}

// For IPv4 a first byte 0x45 gives ihl 20 and 0x46 gives 24. The returned span views d and ends at
// the UDP length, dropping any trailing bytes.
Result<std::span<const uint8_t>> DecodeRawUDP(std::span<const uint8_t> d, bool v6, uint16_t port,
                                              uint16_t& srcPort) {
  if (!v6) {
    // The IPv4 raw socket hands us the IP header first.
    if (d.size() < 20 || (d[0] >> 4) != 4) return NewError("received invalid IPv4 packet");
    const size_t ihl = size_t(d[0] & 0x0F) * 4;
    if (ihl < 20 || d.size() < ihl) return NewError("received invalid IPv4 header");
    if ((size_t(d[6] << 8 | d[7]) & 0x1FFF) != 0) return NewError("received IPv4 fragment");
    d = d.subspan(ihl);
  }
  if (d.size() < 8) return NewError("received truncated UDP header");
  const uint16_t dstPort = uint16_t(d[2] << 8 | d[3]);
  // The socket sees every UDP datagram until its filter is attached.
  if (dstPort != port) return ErrNotSharedPort;
  const size_t udpLen = size_t(d[4] << 8 | d[5]);
  if (udpLen < 8 || udpLen > d.size()) return NewError("received invalid UDP length");
  srcPort = uint16_t(d[0] << 8 | d[1]);
  return d.subspan(8, udpLen - 8);
}

Result<size_t> SharedSocket::ReadFrom(std::span<uint8_t> buf, IPAddrPort& from) {
  while (true) {
    Packet pkt;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_.load() || !queue_.empty(); });
      // closed_ is tested before the queue, so packets still queued at Close are never returned.
      if (closed_.load()) return ErrSharedSockStopped;
      pkt = std::move(queue_.front());
      queue_.pop_front();
    }
    uint16_t srcPort = 0;
    auto payload = DecodeRawUDP(pkt.data, pkt.v6, port_, srcPort);
    if (!payload) {
      // Any other decode error is returned and that packet is gone.
      if (payload.error() == ErrNotSharedPort) continue;
      return payload.error();
    }
    // A payload longer than buf is cut; the count returned is what was copied.
    const size_t n = std::min(payload->size(), buf.size());
    std::memcpy(buf.data(), payload->data(), n);
    from = IPAddrPort(pkt.src, srcPort);
    return n;
  }
}

// The connect to port 9 sends nothing; it makes the kernel choose a route and source for dst,
// which getsockname reports. The mark is applied so policy routing keyed on it picks the same
// source as the raw traffic.
Result<IPAddr> SharedSocket::SourceFor(const IPAddr& dst) const {
  // The kernel's route choice, read back from a connected UDP socket that
  // carries the same mark as our traffic.
  const bool v6 = dst.Is6() && !dst.Is4In6();
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("route get %s: %w", dst.String(), ErrnoError(errno));
  if (mark_ != 0) ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_);
  sockaddr_storage ss{};
  socklen_t sl = ToSockaddr(IPAddrPort(dst, 9), ss);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("route get %s: %w", dst.String(), ErrnoError(e));
  }
  sl = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  ::close(fd);
  IPAddr src = FromSockaddr(ss).Addr();
  if (!src.IsValid() || src.IsUnspecified()) return Errorf("no source IP for %s", dst.String());
  return src;
}

// The kernel adds the IP header, but the UDP checksum must cover the source it picks, so it is
// computed from SourceFor's answer.
Error SharedSocket::WriteTo(std::span<const uint8_t> data, const IPAddrPort& to) {
  if (closed_.load()) return ErrSharedSockStopped;
  const IPAddr dst = to.Addr().Unmap();
  auto src = SourceFor(dst);
  if (!src) return Errorf("resolve source for %s: %w", to.String(), src.error());
  const bool v6 = dst.Is6();
  const int fd = v6 ? fd6_ : fd4_;
  if (fd < 0) return Errorf("no raw socket for %s", to.String());
  if (data.size() + 8 > 0xFFFF) return NewError("datagram too large");
  std::vector<uint8_t> pkt(8 + data.size());
  const uint16_t len = uint16_t(pkt.size());
  pkt[0] = uint8_t(port_ >> 8);
  pkt[1] = uint8_t(port_);
  pkt[2] = uint8_t(to.Port() >> 8);
  pkt[3] = uint8_t(to.Port());
  pkt[4] = uint8_t(len >> 8);
  pkt[5] = uint8_t(len);
  std::memcpy(pkt.data() + 8, data.data(), data.size());
  // Checksum over the pseudo-header of source, destination, protocol and
  // length, then the header and payload.
  uint32_t sum = SumBytes(0, src->Bytes());
  sum = SumBytes(sum, dst.Bytes());
  // IPv6's pseudo-header has a 32-bit length and next-header field, but summed as 16-bit words the
  // total is the same.
  sum += IPPROTO_UDP;
  sum += len;
  sum = SumBytes(sum, pkt);
  uint16_t ck = Fold(sum);
  // 0 in the checksum field means none (and is not allowed over IPv6); 0xFFFF is the same value in
  // ones' complement.
  if (ck == 0) ck = 0xFFFF;
  pkt[6] = uint8_t(ck >> 8);
  pkt[7] = uint8_t(ck);
  sockaddr_storage ss{};
  // Raw sockets take only the address; the port is already in the UDP header.
  socklen_t sl = ToSockaddr(IPAddrPort(dst, 0), ss);
  if (::sendto(fd, pkt.data(), pkt.size(), 0, reinterpret_cast<sockaddr*>(&ss), sl) < 0)
    return Errorf("write to %s: %w", to.String(), ErrnoError(errno));
  return {};
}

IPAddrPort SharedSocket::LocalAddr() const {
  // Only when the IPv4 socket is absent and the IPv6 one open; otherwise, also after Close, the
  // IPv4 wildcard.
  if (fd4_ < 0 && fd6_ >= 0) return IPAddrPort(*IPAddr::Parse("::"), port_);
  return IPAddrPort(IPAddr::V4(0, 0, 0, 0), port_);
}

Error SharedSocket::Close() {
  // exchange makes Close idempotent: only the first call shuts down; later ones, the destructor's
  // included, return no error.
  if (closed_.exchange(true)) return {};
  if (wake_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }
  {
    // Notifying under mu_ keeps a ReadFrom between its predicate check and its sleep from missing
    // the wakeup.
    std::lock_guard lk(mu_);
    cv_.notify_all();
  }
  // Joining before the closes keeps a reader from polling a descriptor number the process may have
  // reused.
  for (auto& t : readers_) t.join();
  Error first;
  for (int* fd : {&fd4_, &fd6_}) {
    // Only the first close error is reported; both fields become -1 either way.
    if (*fd >= 0 && ::close(*fd) != 0 && !first) first = ErrnoError(errno);
    *fd = -1;
  }
  if (wake_ >= 0) ::close(wake_);
  wake_ = -1;
  return first;
}

}  // namespace sl::ice
