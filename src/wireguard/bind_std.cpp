/*
 * Carries WireGuard datagrams over one IPv4 and one IPv6 UDP socket bound to the same port. Open
 * creates the sockets and returns one receive function per socket. Each receive function works on
 * its own duplicated descriptor and RecvState, and reads batches with recvmmsg; with UDP_GRO it
 * splits coalesced messages into single datagrams. Send packs buffers into sendmmsg messages that
 * carry the endpoint's sticky source as pktinfo and, when segmentation offload is on, a
 * UDP_SEGMENT size, dropping to one datagram per message when the kernel refuses. Close writes to
 * an eventfd so blocked receivers wake, then closes the sockets under fdMu_ so no send is using
 * them.
 */
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "wireguard/bind.hpp"
#include "wireguard/offload.hpp"

namespace sl::wg {

namespace {

// An endpoint is the remote address plus the local address it reached. A
// received datagram never changes an endpoint the device already holds: it
// comes with the endpoint of its own (dst, src) pair, and the device adopts
// that only once the datagram authenticates.
class StdEndpoint final : public Endpoint {
 public:
  // An invalid src with ifindex 0 means there is no sticky source, and Send then adds no pktinfo.
  explicit StdEndpoint(IPAddrPort dst, IPAddr src = IPAddr(), int ifindex = 0)
      : dst_(dst), src_(src), ifindex_(ifindex) {}
  // Locked because Send reads the source through Src on other threads. After clearing, EndpointFor
  // sees a mismatch and replaces the cached object.
  void ClearSrc() override {
    std::lock_guard<std::mutex> lk(mu_);
    src_ = IPAddr();
    ifindex_ = 0;
  }
  std::string DstToString() const override { return dst_.String(); }
  // Address bytes followed by the port, low byte first. For example, port 51820 (0xCA6C) appends
  // 0x6C and then 0xCA.
  std::string DstToBytes() const override {
    auto b = dst_.Addr().Bytes();
    std::string out(reinterpret_cast<const char*>(b.data()), b.size());
    out += static_cast<char>(dst_.Port() & 0xff);
    out += static_cast<char>(dst_.Port() >> 8);
    return out;
  }
  IPAddrPort DstAddrPort() const override { return dst_; }

  // Returns address and index together under the lock, so a sender never sees one without the
  // other.
  std::pair<IPAddr, int> Src() const {
    std::lock_guard<std::mutex> lk(mu_);
    return {src_, ifindex_};
  }

  // The way to this endpoint refused a segmented send (its datagrams need
  // fragments): they go one by one.
  std::atomic<bool> noGso{false};

 private:
  const IPAddrPort dst_;
  mutable std::mutex mu_;
  IPAddr src_;
  int ifindex_ = 0;
};

// Zeroes the whole storage so fields that are not set, such as flow info and scope id, are 0.
// Returns the length that matches the family.
socklen_t ToSockaddr(const IPAddrPort& ap, sockaddr_storage& ss) {
  std::memset(&ss, 0, sizeof ss);
  IPAddr a = ap.Addr();
  if (a.Is4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(ap.Port());
    std::memcpy(&s4->sin_addr, a.Bytes().data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
  s6->sin6_family = AF_INET6;
  s6->sin6_port = htons(ap.Port());
  std::memcpy(&s6->sin6_addr, a.Bytes().data(), 16);
  return sizeof(sockaddr_in6);
}

// Every family other than AF_INET is read as IPv6. Unmap puts the address in the same form
// ParseEndpoint produces, so the two compare equal.
IPAddrPort FromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&s4->sin_addr);
    return IPAddrPort(IPAddr::V4(b[0], b[1], b[2], b[3]), ntohs(s4->sin_port));
  }
  const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), &s6->sin6_addr, 16);
  return IPAddrPort(IPAddr::V6(b).Unmap(), ntohs(s6->sin6_port));
}

// Upper bound on messages per sendmmsg and recvmmsg call, and on iovecs per send round. BatchSize
// reports it.
constexpr size_t kBatch = 128;
// in6_pktinfo is the larger of the two pktinfo structs, so this space fits either family.
constexpr size_t kCmsgSpace = CMSG_SPACE(sizeof(in6_pktinfo));
// Room for the source address and a GSO size (send) or GRO size (receive).
constexpr size_t kCmsgSpaceOffload = kCmsgSpace + CMSG_SPACE(sizeof(int));
// One GSO message: at most 64 segments and what fits in one IPv4 datagram.
constexpr size_t kMaxGsoSegments = 64;
// 65535 minus a 20-byte IPv4 header and an 8-byte UDP header.
constexpr size_t kMaxGsoBytes = 65507;
// Coalesced receives read per call; each may hold 64 KiB of datagrams.
constexpr size_t kGroMessages = 8;
// Each GRO receiver therefore holds 8 × 64 KiB = 512 KiB of buffer.
constexpr size_t kGroBufSize = 65536;

// The sockets, the endpoint cache and the offload state shared by every sender and receiver of one
// bind.
class StdBind final : public Bind {
 public:
  // The eventfd is non-blocking, so the drain read in Open returns at once when nothing was
  // written. gso_ starts from the options and may later be cleared by ProbeGso or by a refused
  // send.
  explicit StdBind(StdBindOptions opts) : opts_(opts), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    gso_.store(opts.gso);
    if (!opts.gso) log::Infof("udp bind: segmentation offload off (SL_WG_DISABLE_UDP_GSO)");
    if (!opts.gro) log::Infof("udp bind: receive offload off (SL_WG_DISABLE_UDP_GRO)");
  }
  // Receive functions capture this, so they must have stopped before the bind is destroyed.
  ~StdBind() override {
    Close();
    ::close(wake_);
  }

  // Resets closed_ and drains the eventfd, so a wake left by an earlier Close does not make new
  // receivers return at once.
  Result<Opened> Open(uint16_t port) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd4_ >= 0 || fd6_ >= 0) return Errorf("bind already open");
    closed_ = false;
    uint64_t drain;
    (void)::read(wake_, &drain, sizeof drain);
    // With port 0 the IPv4 socket picks one and IPv6 takes the same; a race
    // for it is retried with a fresh pick.
    Error lastErr;
    // Only a port-0 open that hits EADDRINUSE is retried; every other error returns immediately.
    for (int attempt = 0; attempt < 100; ++attempt) {
      int fd4 = -1, fd6 = -1;
      uint16_t actual = port;
      // actual is passed by reference. The IPv4 Listen writes back the port the kernel chose, so
      // IPv6 binds the same number. Example: v4 gets 40123 and v6 tries 40123; if that port is
      // taken, fd4 is closed and the next attempt starts again from port.
      lastErr = Listen(AF_INET, actual, fd4);
      // EAFNOSUPPORT means the family is missing on this host. It is tolerated: that descriptor
      // stays -1 and the other family carries on.
      if (lastErr && ErrnoOf(lastErr) != EAFNOSUPPORT) {
        if (port == 0 && ErrnoOf(lastErr) == EADDRINUSE) continue;
        return lastErr;
      }
      Error err6 = Listen(AF_INET6, actual, fd6);
      if (err6 && ErrnoOf(err6) != EAFNOSUPPORT) {
        if (fd4 >= 0) ::close(fd4);
        if (port == 0 && ErrnoOf(err6) == EADDRINUSE) continue;
        return err6;
      }
      if (fd4 < 0 && fd6 < 0) return Errorf("bind: no usable address family");
      {
        // Published under the exclusive lock, so a concurrent Send sees either the old pair or the
        // new one.
        std::unique_lock<std::shared_mutex> fl(fdMu_);
        fd4_ = fd4;
        fd6_ = fd6;
      }
      port_ = actual;
      // Applies a mark set before Open; its error is not returned.
      if (mark_) ApplyMark();
      ProbeGso(fd4_ >= 0 ? fd4_ : fd6_);
      Opened out;
      out.port = actual;
      // One receiver per open socket, IPv4 first.
      if (fd4_ >= 0) out.receivers.push_back(MakeReceiver(fd4_));
      if (fd6_ >= 0) out.receivers.push_back(MakeReceiver(fd6_));
      return out;
    }
    return Errorf("bind: no free port: %w", lastErr);
  }

  // Returns early when already closed with no sockets, so repeated calls do nothing.
  Error Close() override {
    std::lock_guard<std::mutex> lk(mu_);
    if (closed_ && fd4_ < 0 && fd6_ < 0) return Error();
    closed_ = true;
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    // Receivers hold their own duplicate of the descriptor, and a send in
    // flight holds the descriptors' lock: closing here cannot hand a
    // recycled number to either.
    std::unique_lock<std::shared_mutex> fl(fdMu_);
    // Receivers keep the socket alive through their dup. Their loops end by seeing closed_ after
    // the eventfd wakes them, not through a socket error.
    if (fd4_ >= 0) ::close(fd4_);
    if (fd6_ >= 0) ::close(fd6_);
    fd4_ = fd6_ = -1;
    return Error();
  }

  // The mark is stored even while closed; ApplyMark then skips the -1 descriptors and Open applies
  // it later.
  Error SetMark(uint32_t mark) override {
    std::lock_guard<std::mutex> lk(mu_);
    mark_ = mark;
    return ApplyMark();
  }

  Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    // Only endpoints made by this bind can be sent to.
    auto* se = dynamic_cast<StdEndpoint*>(ep.get());
    if (!se) return Errorf("send: endpoint %s is not a UDP endpoint", ep ? ep->DstToString() : std::string("<nil>"));
    IPAddrPort dst = se->DstAddrPort();
    // Held for the whole send: Close waits rather than closing the
    // descriptor under it.
    std::shared_lock<std::shared_mutex> fl(fdMu_);
    // The destination's family selects the socket.
    const int fd = dst.Addr().Is4() ? fd4_ : fd6_;
    if (fd < 0) return Errorf("send to %s: socket closed", dst.String());
    sockaddr_storage ss;
    socklen_t slen = ToSockaddr(dst, ss);
    // The source is read once per call. The EINVAL retry below drops it for the rest of the call.
    auto [src, ifindex] = se->Src();
    alignas(cmsghdr) char pktinfo[kCmsgSpace];
    size_t plen = 0;
    if (src.IsValid()) plen = WritePktinfo(pktinfo, src, ifindex);

    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    alignas(cmsghdr) char cbufs[kBatch][kCmsgSpaceOffload];
    size_t perMsg[kBatch];  // buffers in each message
    size_t done = 0;
    // Each round rebuilds the messages from done. sendmmsg may accept only some of them, and the
    // rest go out in the next round.
    while (done < bufs.size()) {
      // Read again every round, because a refusal below may clear gso_ or noGso and continue.
      const bool gso = gso_.load(std::memory_order_relaxed) && !se->noGso.load(std::memory_order_relaxed);
      // Runs of equal sizes (the last one of a run may be shorter) become
      // one message each; the kernel cuts them on the way out.
      size_t m = 0, used = 0, i = done;
      // Fills messages until kBatch messages or kBatch iovecs are used.
      while (i < bufs.size() && m < kBatch && used < kBatch) {
        const size_t seg = bufs[i].size();
        size_t k = 1, total = seg;
        if (gso) {
          // A run grows while the next buffer is no larger than seg, there are at most 64 segments
          // and at most 65507 bytes. A shorter buffer is included and then ends the run. Example:
          // sizes 1420, 1420, 1420, 800, 1420 make one 4-segment message of 5060 bytes, and the
          // last 1420 starts a new run.
          while (i + k < bufs.size() && k < kMaxGsoSegments && used + k < kBatch && bufs[i + k].size() <= seg &&
                 total + bufs[i + k].size() <= kMaxGsoBytes) {
            total += bufs[i + k].size();
            const bool shorter = bufs[i + k].size() < seg;
            ++k;
            if (shorter) break;
          }
        }
        // One iovec per datagram; the kernel joins a message's iovecs and cuts them at segSize.
        for (size_t j = 0; j < k; ++j) {
          iovs[used + j].iov_base = const_cast<uint8_t*>(bufs[i + j].data());
          iovs[used + j].iov_len = bufs[i + j].size();
        }
        mmsghdr& msg = msgs[m];
        std::memset(&msg, 0, sizeof msg);
        // Every message shares the same destination storage.
        msg.msg_hdr.msg_name = &ss;
        msg.msg_hdr.msg_namelen = slen;
        msg.msg_hdr.msg_iov = &iovs[used];
        msg.msg_hdr.msg_iovlen = k;
        size_t clen = 0;
        if (plen) {
          std::memcpy(cbufs[m], pktinfo, plen);
          clen = plen;
        }
        // Only multi-segment messages carry a segment size.
        if (k > 1) {
          auto* c = reinterpret_cast<cmsghdr*>(cbufs[m] + clen);
          // The buffer has room: kCmsgSpaceOffload adds CMSG_SPACE(int), which is at least
          // CMSG_SPACE(uint16_t), after the pktinfo.
          std::memset(c, 0, CMSG_SPACE(sizeof(uint16_t)));
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          const uint16_t segSize = static_cast<uint16_t>(seg);
          std::memcpy(CMSG_DATA(c), &segSize, sizeof segSize);
          clen += CMSG_SPACE(sizeof(uint16_t));
        }
        if (clen) {
          msg.msg_hdr.msg_control = cbufs[m];
          msg.msg_hdr.msg_controllen = clen;
        }
        perMsg[m] = k;
        used += k;
        i += k;
        ++m;
      }
      int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(m), 0);
      if (sent < 0) {
        // Retries the same round, rebuilt from done.
        if (errno == EINTR) continue;
        // Retries the batch without pktinfo, letting the kernel choose the source.
        if (errno == EINVAL && plen) {
          // The sticky source is no longer ours (address gone): forget it.
          se->ClearSrc();
          plen = 0;
          continue;
        }
        // Only treated as an offload refusal when the batch really held a multi-segment message;
        // otherwise the error is returned.
        if (gso && (errno == EMSGSIZE || errno == EINVAL) && UsesGso(perMsg, m)) {
          // Datagrams larger than the way's MTU: the kernel fragments
          // them only when they go one by one.
          const int e = errno;
          // Per endpoint: other endpoints keep segmenting.
          se->noGso.store(true);
          // Logged once per bind, not once per endpoint.
          if (!pathRefusedLogged_.exchange(true)) {
            log::Infof("udp bind: segmentation offload refused on the way to %s, sending its datagrams one by one: %v",
                       dst.String(), ErrnoError(e));
          }
          continue;
        }
        if (gso && (errno == EIO || errno == ENOPROTOOPT) && UsesGso(perMsg, m)) {
          // The kernel cannot segment at all (no checksum offload on the
          // way out): one datagram per message from now on.
          if (gso_.exchange(false)) {
            log::Infof("udp bind: segmentation offload refused on the way to %s, sending datagrams one by one: %v",
                       dst.String(), ErrnoError(errno));
          }
          continue;
        }
        return Errorf("send to %s: %w", dst.String(), ErrnoError(errno));
      }
      // Advances by the buffers of the messages accepted. Example: perMsg {4,1,3} with sent = 2
      // adds 5.
      for (int j = 0; j < sent; ++j) done += perMsg[j];
    }
    return Error();
  }

  // Not cached and without a source; received datagrams get their own endpoints from EndpointFor.
  Result<EndpointPtr> ParseEndpoint(const std::string& s) override {
    auto ap = IPAddrPort::Parse(s);
    if (!ap) return ap.error();
    return EndpointPtr(std::make_shared<StdEndpoint>(IPAddrPort(ap->Addr().Unmap(), ap->Port())));
  }

  size_t BatchSize() const override { return kBatch; }

 private:
  static bool UsesGso(const size_t* perMsg, size_t m) {
    for (size_t j = 0; j < m; ++j)
      if (perMsg[j] > 1) return true;
    return false;
  }

  // A kernel without UDP_SEGMENT says so on the option itself.
  void ProbeGso(int fd) {
    // Skipped once offload is already off or when no socket exists.
    if (!gso_.load() || fd < 0) return;
    int v = 0;
    socklen_t len = sizeof v;
    // A failed getsockopt turns segmentation off for the whole bind.
    if (::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &len) != 0 && gso_.exchange(false)) {
      log::Infof("udp bind: segmentation offload unavailable, sending datagrams one by one: %v", ErrnoError(errno));
    }
  }
  // port is in and out: 0 on entry means any port, and on success it holds the port bound.
  Error Listen(int family, uint16_t& port, int& out) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoError(errno);
    int one = 1;
    // V6ONLY lets the IPv6 socket bind the same port as the IPv4 one without claiming IPv4
    // traffic.
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    // Pktinfo on receive tells ParseControl which local address was reached.
    if (family == AF_INET) ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    else ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    // A GRO refusal is logged once per bind. MakeReceiver reads the option back to choose the
    // receive path.
    if (opts_.gro && ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) != 0 && !groRefused_.exchange(true)) {
      log::Infof("udp bind: receive offload unavailable, receiving datagrams one by one: %v", ErrnoError(errno));
    }
    // Coalesced receives are 64 KiB each: the default buffer (rmem_max)
    // holds only a few, and a burst beyond it is lost. With CAP_NET_ADMIN
    // the limit does not apply.
    int bufsize = 7 << 20;
    // 7 << 20 is 7 MiB. The FORCE variant needs CAP_NET_ADMIN; the plain fallback is capped by the
    // system maximum, and its result is ignored.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bufsize, sizeof bufsize) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    }
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &bufsize, sizeof bufsize) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    }
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
      auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
      s4->sin_family = AF_INET;
      s4->sin_port = htons(port);
      len = sizeof *s4;
    } else {
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
      s6->sin6_family = AF_INET6;
      s6->sin6_port = htons(port);
      len = sizeof *s6;
    }
    // ss holds the wildcard address, so the socket receives on every local address.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      int e = errno;
      ::close(fd);
      return Errorf("listen udp%s :%d: %w", family == AF_INET ? "4" : "6", port, ErrnoError(e));
    }
    socklen_t got = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &got);
    port = FromSockaddr(ss).Port();
    out = fd;
    return Error();
  }

  // Stops at the first socket that fails, leaving the other one untried. Callers hold mu_.
  Error ApplyMark() {
    for (int fd : {fd4_, fd6_}) {
      if (fd < 0) continue;
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) != 0) {
        return Errorf("set fwmark %d: %w", mark_, ErrnoError(errno));
      }
    }
    return Error();
  }

  // For IPv4 only ipi_spec_dst is set and the interface is left 0 for routing to choose. IPv6
  // passes the interface index as well.
  static size_t WritePktinfo(char* cbuf, const IPAddr& src, int ifindex) {
    std::memset(cbuf, 0, kCmsgSpace);
    auto* c = reinterpret_cast<cmsghdr*>(cbuf);
    if (src.Is4()) {
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      auto* pi = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
      std::memcpy(&pi->ipi_spec_dst, src.Bytes().data(), 4);
      pi->ipi_ifindex = 0;
      return CMSG_SPACE(sizeof(in_pktinfo));
    }
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    auto* pi = reinterpret_cast<in6_pktinfo*>(CMSG_DATA(c));
    std::memcpy(&pi->ipi6_addr, src.Bytes().data(), 16);
    pi->ipi6_ifindex = static_cast<unsigned>(ifindex);
    return CMSG_SPACE(sizeof(in6_pktinfo));
  }

  // One endpoint object per (remote, local) pair: no allocation per packet
  // once a peer has been seen. An object whose source was cleared is
  // replaced, so the next datagram through that pair restores the source.
  EndpointPtr EndpointFor(const IPAddrPort& dst, const IPAddr& src, int ifindex) {
    // The key includes the local side, so one remote reached on two local addresses gets two
    // endpoints.
    EpKey key{dst, src, ifindex};
    std::lock_guard<std::mutex> lk(epMu_);
    auto it = endpoints_.find(key);
    if (it != endpoints_.end()) {
      // A cached object whose source was cleared no longer matches and falls through to
      // replacement.
      auto [s, i] = static_cast<StdEndpoint*>(it->second.get())->Src();
      if (s == src && i == ifindex) return it->second;
    }
    // Past 4096 entries the whole table is dropped. Endpoints the device still holds stay alive
    // through their shared pointers.
    if (endpoints_.size() > 4096) endpoints_.clear();
    auto ep = std::make_shared<StdEndpoint>(dst, src, ifindex);
    endpoints_[key] = ep;
    return ep;
  }

  // The receiver owns a dup of the socket, so Close can close the original without recycling the
  // number under a receive. GRO is used only when the option reads back as set.
  ReceiveFunc MakeReceiver(int fd) {
    int own = ::dup(fd);
    int gro = 0;
    socklen_t len = sizeof gro;
    if (opts_.gro && ::getsockopt(own, SOL_UDP, UDP_GRO, &gro, &len) != 0) gro = 0;
    auto state = std::make_shared<RecvState>(own, gro != 0);
    // Each function reuses one RecvState's arrays on every call, so one function must not run on
    // two threads at once.
    return [this, state](std::span<PacketBuf> bufs, std::span<size_t> sizes,
                         std::span<EndpointPtr> eps) -> Result<size_t> {
      return state->gro ? ReceiveCoalesced(*state, bufs, sizes, eps) : Receive(*state, bufs, sizes, eps);
    };
  }

  // Closes the dup when the last copy of its receive function is destroyed.
  struct RecvState {
    RecvState(int f, bool g) : fd(f), gro(g) {
      if (gro) groBuf.resize(kGroMessages * kGroBufSize);
    }
    ~RecvState() { ::close(fd); }
    int fd;
    const bool gro;
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_storage names[kBatch];
    alignas(cmsghdr) char cbufs[kBatch][kCmsgSpaceOffload + 64];
    // Coalesced receives: whole messages land here and are handed out
    // datagram by datagram, across calls when a batch is full.
    std::vector<uint8_t> groBuf;
    // One entry per coalesced message from the last recvmmsg, with its endpoint.
    struct Pending {
      size_t len = 0;
      size_t segSize = 0;
      EndpointPtr ep;
    } pending[kGroMessages];
    // pendingIdx is the message being handed out and pendingOff the byte offset within it.
    size_t pendingCount = 0, pendingIdx = 0, pendingOff = 0;
  };

  // Which of our addresses the peer reached (to answer from it), and the
  // size of the datagrams a coalesced message holds.
  EndpointPtr ParseControl(mmsghdr& m, const sockaddr_storage& name, size_t* groSize, const EndpointPtr& prev) {
    // With several pktinfo messages, the last one wins; none leaves src invalid with ifindex 0.
    IPAddr src;
    int ifindex = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c; c = CMSG_NXTHDR(&m.msg_hdr, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        auto* pi = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c));
        const auto* b = reinterpret_cast<const uint8_t*>(&pi->ipi_addr);
        src = IPAddr::V4(b[0], b[1], b[2], b[3]);
        ifindex = pi->ipi_ifindex;
      } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
        auto* pi = reinterpret_cast<in6_pktinfo*>(CMSG_DATA(c));
        std::array<uint8_t, 16> b{};
        std::memcpy(b.data(), &pi->ipi6_addr, 16);
        src = IPAddr::V6(b);
        ifindex = static_cast<int>(pi->ipi6_ifindex);
      } else if (groSize && c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int v = 0;
        std::memcpy(&v, CMSG_DATA(c), sizeof v);
        *groSize = v > 0 ? static_cast<size_t>(v) : 0;
      }
    }
    // The remote address comes from the message name, not from the control data.
    const IPAddrPort from = FromSockaddr(name);
    // A run from one sender reuses its endpoint without the table's lock.
    if (prev) {
      auto* pe = static_cast<StdEndpoint*>(prev.get());
      // Reused only when remote, source and index all match the previous datagram; otherwise the
      // shared table is used.
      if (pe->DstAddrPort() == from) {
        auto [s, i] = pe->Src();
        if (s == src && i == ifindex) return prev;
      }
    }
    return EndpointFor(from, src, ifindex);
  }

  template <class F>
  static void PrepareMsgs(RecvState& st, size_t n, F&& buf) {
    // Name and control lengths are reset each call because recvmmsg overwrites them with the
    // lengths it received.
    for (size_t i = 0; i < n; ++i) {
      st.iovs[i] = buf(i);
      std::memset(&st.msgs[i], 0, sizeof st.msgs[i]);
      st.msgs[i].msg_hdr.msg_name = &st.names[i];
      st.msgs[i].msg_hdr.msg_namelen = sizeof st.names[i];
      st.msgs[i].msg_hdr.msg_iov = &st.iovs[i];
      st.msgs[i].msg_hdr.msg_iovlen = 1;
      st.msgs[i].msg_hdr.msg_control = st.cbufs[i];
      st.msgs[i].msg_hdr.msg_controllen = sizeof st.cbufs[i];
    }
  }

  // Blocks until the socket is readable or Close signals wake_. EINTR counts as success, so the
  // caller simply loops.
  Error WaitReadable(int fd) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Errorf("receive: %w", ErrnoError(errno));
    return Error();
  }

  bool Closed() {
    std::lock_guard<std::mutex> lk(mu_);
    return closed_;
  }

  // Receives straight into the caller's buffers, one datagram per buffer.
  Result<size_t> Receive(RecvState& st, std::span<PacketBuf> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps) {
    size_t n = std::min({bufs.size(), kBatch, sizes.size(), eps.size()});
    for (;;) {
      // Checked each pass, so a wake from Close ends the loop instead of polling again.
      if (Closed()) return Errorf("receive: bind closed");
      PrepareMsgs(st, n, [&](size_t i) { return iovec{bufs[i].data(), bufs[i].size()}; });
      // Non-blocking, then poll: a blocking call could not be woken by the eventfd.
      int got = ::recvmmsg(st.fd, st.msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return Errorf("receive: %w", ErrnoError(errno));
        if (auto err = WaitReadable(st.fd)) return err;
        continue;
      }
      EndpointPtr prev;
      for (int i = 0; i < got; ++i) {
        sizes[i] = st.msgs[i].msg_len;
        eps[i] = ParseControl(st.msgs[i], st.names[i], nullptr, prev);
        prev = eps[i];
      }
      return static_cast<size_t>(got);
    }
  }

  // Receives coalesced messages into our own buffers and copies their
  // datagrams out one per buffer.
  Result<size_t> ReceiveCoalesced(RecvState& st, std::span<PacketBuf> bufs, std::span<size_t> sizes,
                                  std::span<EndpointPtr> eps) {
    // Datagrams go out up to the smallest of the three spans.
    const size_t cap = std::min({bufs.size(), sizes.size(), eps.size()});
    size_t n = 0;
    for (;;) {
      if (Closed()) return Errorf("receive: bind closed");
      // Datagrams left over from an earlier call are handed out before reading more.
      while (st.pendingIdx < st.pendingCount && n < cap) {
        auto& p = st.pending[st.pendingIdx];
        const uint8_t* base = st.groBuf.data() + st.pendingIdx * kGroBufSize;
        // A size of 0 means the message was not coalesced, so it is one datagram.
        const size_t seg = p.segSize ? p.segSize : p.len;
        while (st.pendingOff < p.len && n < cap) {
          // The last piece may be shorter: a 3000-byte message with seg 1420 gives 1420, 1420 and
          // 160.
          const size_t l = std::min(seg, p.len - st.pendingOff);
          // A datagram longer than the caller's buffer is dropped, but the offset still passes it.
          if (l <= bufs[n].size()) {
            std::memcpy(bufs[n].data(), base + st.pendingOff, l);
            sizes[n] = l;
            eps[n] = p.ep;
            ++n;
          }
          st.pendingOff += l;
        }
        // A finished message releases its endpoint reference.
        if (st.pendingOff >= p.len) {
          p.ep.reset();
          ++st.pendingIdx;
          st.pendingOff = 0;
        }
      }
      // Returns when the caller's spans are full or messages are still pending. With room left and
      // nothing pending, it reads again even if n > 0.
      if (n == cap || st.pendingIdx < st.pendingCount) return n;
      // All pending messages are used up, so every 64 KiB slot of groBuf can be overwritten.
      PrepareMsgs(st, kGroMessages, [&](size_t i) { return iovec{st.groBuf.data() + i * kGroBufSize, kGroBufSize}; });
      int got = ::recvmmsg(st.fd, st.msgs, static_cast<unsigned>(kGroMessages), MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        // Datagrams already copied are returned rather than waiting for more.
        if (n > 0) return n;
        if (errno != EAGAIN) return Errorf("receive: %w", ErrnoError(errno));
        if (auto err = WaitReadable(st.fd)) return err;
        continue;
      }
      EndpointPtr prev;
      for (int i = 0; i < got; ++i) {
        auto& p = st.pending[i];
        p.len = st.msgs[i].msg_len;
        p.segSize = 0;
        p.ep = ParseControl(st.msgs[i], st.names[i], &p.segSize, prev);
        prev = p.ep;
      }
      // The new messages replace the drained ones from the start.
      st.pendingCount = static_cast<size_t>(got);
      st.pendingIdx = st.pendingOff = 0;
    }
  }

  // Guards closed_, mark_ and the open and close sequence.
  std::mutex mu_;
  // Written under mu_ and fdMu_ both; a send reads them under fdMu_.
  std::shared_mutex fdMu_;
  int fd4_ = -1, fd6_ = -1;
  uint16_t port_ = 0;
  uint32_t mark_ = 0;
  bool closed_ = false;
  const StdBindOptions opts_;
  // Bind-wide segmentation switch; the per-endpoint noGso is checked alongside it.
  std::atomic<bool> gso_{false};
  std::atomic<bool> groRefused_{false};
  std::atomic<bool> pathRefusedLogged_{false};
  // Eventfd that wakes receivers; it stays readable from Close until the next Open drains it.
  int wake_;
  // Guards endpoints_ only.
  std::mutex epMu_;
  struct EpKey {
    IPAddrPort dst;
    IPAddr src;
    int ifindex = 0;
    bool operator==(const EpKey&) const = default;
  };
  struct Hasher {
    // Mixes the port, the 16 remote bytes and the 16 local bytes with multiplier 131, then adds
    // the address bit length and the interface index.
    size_t operator()(const EpKey& k) const {
      size_t h = k.dst.Port();
      for (uint8_t b : k.dst.Addr().Raw16()) h = h * 131 + b;
      for (uint8_t b : k.src.Raw16()) h = h * 131 + b;
      return h + static_cast<size_t>(k.dst.Addr().BitLen()) * 7 + static_cast<size_t>(k.ifindex);
    }
  };
  std::unordered_map<EpKey, EndpointPtr, Hasher> endpoints_;
};

}  // namespace

// Each environment variable set true turns its offload off; the default is on.
StdBindOptions DefaultStdBindOptions() {
  StdBindOptions o;
  o.gso = !env::Bool("SL_WG_DISABLE_UDP_GSO");
  o.gro = !env::Bool("SL_WG_DISABLE_UDP_GRO");
  return o;
}

std::unique_ptr<Bind> NewStdBind(StdBindOptions opts) { return std::make_unique<StdBind>(opts); }

}  // namespace sl::wg
