#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "core/format.hpp"
#include "wireguard/bind.hpp"

namespace sl::wg {

namespace {

// An endpoint is the remote address plus the local address it reached. A
// received datagram never changes an endpoint the device already holds: it
// comes with the endpoint of its own (dst, src) pair, and the device adopts
// that only once the datagram authenticates.
class StdEndpoint final : public Endpoint {
 public:
  explicit StdEndpoint(IPAddrPort dst, IPAddr src = IPAddr(), int ifindex = 0)
      : dst_(dst), src_(src), ifindex_(ifindex) {}
  void ClearSrc() override {
    std::lock_guard<std::mutex> lk(mu_);
    src_ = IPAddr();
    ifindex_ = 0;
  }
  std::string DstToString() const override { return dst_.String(); }
  std::string DstToBytes() const override {
    auto b = dst_.Addr().Bytes();
    std::string out(reinterpret_cast<const char*>(b.data()), b.size());
    out += static_cast<char>(dst_.Port() & 0xff);
    out += static_cast<char>(dst_.Port() >> 8);
    return out;
  }
  IPAddrPort DstAddrPort() const override { return dst_; }

  std::pair<IPAddr, int> Src() const {
    std::lock_guard<std::mutex> lk(mu_);
    return {src_, ifindex_};
  }

 private:
  const IPAddrPort dst_;
  mutable std::mutex mu_;
  IPAddr src_;
  int ifindex_ = 0;
};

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

constexpr size_t kBatch = 64;
constexpr size_t kCmsgSpace = CMSG_SPACE(sizeof(in6_pktinfo));

class StdBind final : public Bind {
 public:
  StdBind() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~StdBind() override {
    Close();
    ::close(wake_);
  }

  Result<Opened> Open(uint16_t port) override {
    std::lock_guard<std::mutex> lk(mu_);
    if (fd4_ >= 0 || fd6_ >= 0) return Errorf("bind already open");
    closed_ = false;
    uint64_t drain;
    (void)::read(wake_, &drain, sizeof drain);
    // With port 0 the IPv4 socket picks one and IPv6 takes the same; a race
    // for it is retried with a fresh pick.
    Error lastErr;
    for (int attempt = 0; attempt < 100; ++attempt) {
      int fd4 = -1, fd6 = -1;
      uint16_t actual = port;
      lastErr = Listen(AF_INET, actual, fd4);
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
      fd4_ = fd4;
      fd6_ = fd6;
      port_ = actual;
      if (mark_) ApplyMark();
      Opened out;
      out.port = actual;
      if (fd4_ >= 0) out.receivers.push_back(MakeReceiver(fd4_));
      if (fd6_ >= 0) out.receivers.push_back(MakeReceiver(fd6_));
      return out;
    }
    return Errorf("bind: no free port: %w", lastErr);
  }

  Error Close() override {
    int fd4, fd6;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (closed_ && fd4_ < 0 && fd6_ < 0) return Error();
      closed_ = true;
      fd4 = fd4_;
      fd6 = fd6_;
      fd4_ = fd6_ = -1;
    }
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    // Receivers hold their own duplicate of the descriptor, so closing here
    // cannot hand a recycled number to a receive in flight.
    if (fd4 >= 0) ::close(fd4);
    if (fd6 >= 0) ::close(fd6);
    return Error();
  }

  Error SetMark(uint32_t mark) override {
    std::lock_guard<std::mutex> lk(mu_);
    mark_ = mark;
    return ApplyMark();
  }

  Error Send(std::span<const std::span<const uint8_t>> bufs, const EndpointPtr& ep) override {
    auto* se = dynamic_cast<StdEndpoint*>(ep.get());
    if (!se) return Errorf("send: endpoint %s is not a UDP endpoint", ep ? ep->DstToString() : std::string("<nil>"));
    IPAddrPort dst = se->DstAddrPort();
    int fd;
    {
      std::lock_guard<std::mutex> lk(mu_);
      fd = dst.Addr().Is4() ? fd4_ : fd6_;
    }
    if (fd < 0) return Errorf("send to %s: socket closed", dst.String());
    sockaddr_storage ss;
    socklen_t slen = ToSockaddr(dst, ss);
    auto [src, ifindex] = se->Src();
    alignas(cmsghdr) char cbuf[kCmsgSpace];
    size_t clen = 0;
    if (src.IsValid()) clen = WritePktinfo(cbuf, src, ifindex);

    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    size_t done = 0;
    while (done < bufs.size()) {
      size_t n = std::min(kBatch, bufs.size() - done);
      for (size_t i = 0; i < n; ++i) {
        iovs[i].iov_base = const_cast<uint8_t*>(bufs[done + i].data());
        iovs[i].iov_len = bufs[done + i].size();
        std::memset(&msgs[i], 0, sizeof msgs[i]);
        msgs[i].msg_hdr.msg_name = &ss;
        msgs[i].msg_hdr.msg_namelen = slen;
        msgs[i].msg_hdr.msg_iov = &iovs[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        if (clen) {
          msgs[i].msg_hdr.msg_control = cbuf;
          msgs[i].msg_hdr.msg_controllen = clen;
        }
      }
      int sent = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
      if (sent < 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL && clen) {
          // The sticky source is no longer ours (address gone): forget it.
          se->ClearSrc();
          clen = 0;
          continue;
        }
        return Errorf("send to %s: %w", dst.String(), ErrnoError(errno));
      }
      done += static_cast<size_t>(sent);
    }
    return Error();
  }

  Result<EndpointPtr> ParseEndpoint(const std::string& s) override {
    auto ap = IPAddrPort::Parse(s);
    if (!ap) return ap.error();
    return EndpointPtr(std::make_shared<StdEndpoint>(IPAddrPort(ap->Addr().Unmap(), ap->Port())));
  }

  size_t BatchSize() const override { return kBatch; }

 private:
  Error Listen(int family, uint16_t& port, int& out) {
    int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return ErrnoError(errno);
    int one = 1;
    if (family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (family == AF_INET) ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
    else ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof one);
    int bufsize = 7 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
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

  Error ApplyMark() {
    for (int fd : {fd4_, fd6_}) {
      if (fd < 0) continue;
      if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark_, sizeof mark_) != 0) {
        return Errorf("set fwmark %d: %w", mark_, ErrnoError(errno));
      }
    }
    return Error();
  }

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
    EpKey key{dst, src, ifindex};
    std::lock_guard<std::mutex> lk(epMu_);
    auto it = endpoints_.find(key);
    if (it != endpoints_.end()) {
      auto [s, i] = static_cast<StdEndpoint*>(it->second.get())->Src();
      if (s == src && i == ifindex) return it->second;
    }
    if (endpoints_.size() > 4096) endpoints_.clear();
    auto ep = std::make_shared<StdEndpoint>(dst, src, ifindex);
    endpoints_[key] = ep;
    return ep;
  }

  ReceiveFunc MakeReceiver(int fd) {
    int own = ::dup(fd);
    auto state = std::make_shared<RecvState>(own);
    return [this, state](std::span<PacketBuf> bufs, std::span<size_t> sizes,
                         std::span<EndpointPtr> eps) -> Result<size_t> {
      return Receive(*state, bufs, sizes, eps);
    };
  }

  struct RecvState {
    explicit RecvState(int f) : fd(f) {}
    ~RecvState() { ::close(fd); }
    int fd;
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    sockaddr_storage names[kBatch];
    alignas(cmsghdr) char cbufs[kBatch][kCmsgSpace + 64];
  };

  Result<size_t> Receive(RecvState& st, std::span<PacketBuf> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps) {
    size_t n = std::min({bufs.size(), kBatch, sizes.size(), eps.size()});
    for (;;) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        if (closed_) return Errorf("receive: bind closed");
      }
      for (size_t i = 0; i < n; ++i) {
        st.iovs[i].iov_base = bufs[i].data();
        st.iovs[i].iov_len = bufs[i].size();
        std::memset(&st.msgs[i], 0, sizeof st.msgs[i]);
        st.msgs[i].msg_hdr.msg_name = &st.names[i];
        st.msgs[i].msg_hdr.msg_namelen = sizeof st.names[i];
        st.msgs[i].msg_hdr.msg_iov = &st.iovs[i];
        st.msgs[i].msg_hdr.msg_iovlen = 1;
        st.msgs[i].msg_hdr.msg_control = st.cbufs[i];
        st.msgs[i].msg_hdr.msg_controllen = sizeof st.cbufs[i];
      }
      int got = ::recvmmsg(st.fd, st.msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (got < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return Errorf("receive: %w", ErrnoError(errno));
        pollfd fds[2] = {{st.fd, POLLIN, 0}, {wake_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return Errorf("receive: %w", ErrnoError(errno));
        continue;
      }
      for (int i = 0; i < got; ++i) {
        sizes[i] = st.msgs[i].msg_len;
        // Which of our addresses the peer reached, to answer from it.
        IPAddr src;
        int ifindex = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&st.msgs[i].msg_hdr); c; c = CMSG_NXTHDR(&st.msgs[i].msg_hdr, c)) {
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
          }
        }
        eps[i] = EndpointFor(FromSockaddr(st.names[i]), src, ifindex);
      }
      return static_cast<size_t>(got);
    }
  }

  std::mutex mu_;
  int fd4_ = -1, fd6_ = -1;
  uint16_t port_ = 0;
  uint32_t mark_ = 0;
  bool closed_ = false;
  int wake_;
  std::mutex epMu_;
  struct EpKey {
    IPAddrPort dst;
    IPAddr src;
    int ifindex = 0;
    bool operator==(const EpKey&) const = default;
  };
  struct Hasher {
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

std::unique_ptr<Bind> NewStdBind() { return std::make_unique<StdBind>(); }

}  // namespace sl::wg
