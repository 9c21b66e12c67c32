#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/ratelimit.hpp"
#include "wireguard/offload.hpp"
#include "wireguard/tun.hpp"

namespace sl::wg {

namespace {

// Newer than the system headers.
constexpr unsigned kTunFUso4 = 0x20;
constexpr unsigned kTunFUso6 = 0x40;

LogBudget segmentLog, writeLog;

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, int wakeFd, std::string name, int mtu, bool vnet)
      : fd_(fd), wake_(wakeFd), name_(std::move(name)), mtu_(mtu), vnet_(vnet) {
    if (vnet_) rbuf_.resize(offload::kVirtioNetHdrLen + offload::kMaxSuperPacket);
  }
  // The owner joins its reader and writer threads before destroying us, so
  // the descriptor is closed only when nobody can still be using it.
  ~LinuxTun() override {
    Close();
    ::close(fd_);
    ::close(wake_);
  }

  Result<size_t> Read(std::span<PacketBuf> bufs, std::span<size_t> sizes, size_t offset) override {
    return vnet_ ? ReadSegmented(bufs, sizes, offset) : ReadPlain(bufs, sizes, offset);
  }

  Error Write(std::span<const PacketBuf> bufs, std::span<const size_t> sizes, size_t offset) override {
    return vnet_ ? WriteCoalesced(bufs, sizes, offset) : WritePlain(bufs, sizes, offset);
  }

  size_t BatchSize() const override { return 128; }
  std::string Name() const override { return name_; }
  int MTU() const override { return mtu_; }

  Error Close() override {
    if (closed_.exchange(true)) return Error();
    uint64_t one = 1;
    (void)::write(wake_, &one, sizeof one);
    return Error();
  }

 private:
  // Waits until the device is readable; false with err set on failure.
  Error WaitReadable() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return PathError("poll", name_, errno);
    if (fds[0].revents & (POLLERR | POLLNVAL)) return Errorf("read %s: device error", name_);
    return Error();
  }

  Result<size_t> ReadPlain(std::span<PacketBuf> bufs, std::span<size_t> sizes, size_t offset) {
    for (;;) {
      if (closed_.load()) return Errorf("read %s: device closed", name_);
      size_t n = 0;
      // Drain what is queued without blocking, up to the batch size.
      while (n < bufs.size()) {
        ssize_t got = ::read(fd_, bufs[n].data() + offset, bufs[n].size() - offset);
        if (got < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN) break;
          if (n > 0) break;
          return PathError("read", name_, errno);
        }
        sizes[n++] = static_cast<size_t>(got);
      }
      if (n > 0) return n;
      if (auto err = WaitReadable()) return err;
    }
  }

  // One read may hold a super-packet of many segments; what does not fit
  // in this batch is handed out by the next call.
  Result<size_t> ReadSegmented(std::span<PacketBuf> bufs, std::span<size_t> sizes, size_t offset) {
    size_t n = 0;
    for (;;) {
      if (closed_.load()) return Errorf("read %s: device closed", name_);
      while (n < bufs.size() && !seg_.Done()) {
        size_t got = seg_.Next(bufs[n].subspan(offset));
        if (got) sizes[n++] = got;
        else log::Limitedf(segmentLog, log::Level::Warn, "tun %s: dropping a segment larger than a buffer", name_);
      }
      if (n == bufs.size()) return n;
      ssize_t got = ::read(fd_, rbuf_.data(), rbuf_.size());
      if (got < 0) {
        if (errno == EINTR) continue;
        if (n > 0) return n;
        if (errno != EAGAIN) return PathError("read", name_, errno);
        if (auto err = WaitReadable()) return err;
        continue;
      }
      if (static_cast<size_t>(got) <= offload::kVirtioNetHdrLen) continue;
      auto hdr = offload::VirtioNetHdr::Decode(rbuf_.data());
      std::span<const uint8_t> pkt(rbuf_.data() + offload::kVirtioNetHdrLen,
                                   static_cast<size_t>(got) - offload::kVirtioNetHdrLen);
      if (auto err = seg_.Reset(hdr, pkt)) {
        log::Limitedf(segmentLog, log::Level::Warn, "tun %s: dropping a packet the kernel handed over: %v", name_, err);
      }
    }
  }

  // Writes one buffer chain, waiting while the device is full; refused
  // tells a packet the kernel would not take (the rest goes on).
  Error WriteOne(const iovec* iov, int iovcnt, bool& refused) {
    refused = false;
    for (;;) {
      ssize_t got = ::writev(fd_, iov, iovcnt);
      if (got >= 0) return Error();
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd p{fd_, POLLOUT, 0};
        ::poll(&p, 1, 100);
        if (closed_.load()) return Errorf("write %s: device closed", name_);
        continue;
      }
      // A packet the kernel refuses (bad header) must not stop the rest.
      if (errno == EINVAL) {
        refused = true;
        return Error();
      }
      return PathError("write", name_, errno);
    }
  }

  Error WritePlain(std::span<const PacketBuf> bufs, std::span<const size_t> sizes, size_t offset) {
    for (size_t i = 0; i < bufs.size(); ++i) {
      iovec iov{bufs[i].data() + offset, sizes[i]};
      bool refused;
      if (auto err = WriteOne(&iov, 1, refused)) return err;
    }
    return Error();
  }

  // Scratch of one writer thread (several peers' packets may be written at
  // once from different threads).
  struct WriteScratch {
    offload::Coalescer coalescer;
    std::vector<std::span<uint8_t>> pkts;
    std::vector<iovec> iov;
  };

  Error WriteCoalesced(std::span<const PacketBuf> bufs, std::span<const size_t> sizes, size_t offset) {
    thread_local WriteScratch s;
    s.pkts.clear();
    for (size_t i = 0; i < bufs.size(); ++i) s.pkts.emplace_back(bufs[i].data() + offset, sizes[i]);
    const bool merge = coalesce_.load(std::memory_order_relaxed);
    if (merge) s.coalescer.Run(s.pkts);
    const size_t writes = merge ? s.coalescer.Writes().size() : s.pkts.size();
    uint8_t hdrBytes[offload::kVirtioNetHdrLen];
    for (size_t w = 0; w < writes; ++w) {
      offload::Coalescer::Write one;
      if (merge) one = s.coalescer.Writes()[w];
      else one.first = static_cast<uint32_t>(w);
      one.hdr.Encode(hdrBytes);
      s.iov.clear();
      s.iov.push_back(iovec{hdrBytes, sizeof hdrBytes});
      s.iov.push_back(iovec{s.pkts[one.first].data(), s.pkts[one.first].size()});
      if (one.count > 1) {
        for (uint32_t j = s.coalescer.Following(one.first); j != UINT32_MAX; j = s.coalescer.Following(j)) {
          const uint32_t skip = s.coalescer.HeaderLen(j);
          s.iov.push_back(iovec{s.pkts[j].data() + skip, s.pkts[j].size() - skip});
        }
      }
      bool refused;
      if (auto err = WriteOne(s.iov.data(), static_cast<int>(s.iov.size()), refused)) return err;
      if (refused && one.count > 1 && coalesce_.exchange(false)) {
        // Lost segments are TCP's to resend; later batches go one by one.
        log::Warnf("tun %s refused a merged TCP packet; writing packets one by one from now on", name_);
      } else if (refused) {
        log::Limitedf(writeLog, log::Level::Debug, "tun %s refused a packet", name_);
      }
    }
    return Error();
  }

  int fd_;
  int wake_;
  std::string name_;
  int mtu_;
  const bool vnet_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> coalesce_{true};
  // The reader's state: one raw read and the segments still to hand out.
  std::vector<uint8_t> rbuf_;
  offload::Segmenter seg_;
};

// Asks for offloads; false (with the reason logged) when the device can
// only pass packets one by one. The descriptor already has IFF_VNET_HDR.
bool EnableOffloads(int fd, const std::string& name) {
  const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  if (::ioctl(fd, TUNSETOFFLOAD, base | kTunFUso4 | kTunFUso6) == 0) return true;
  if (::ioctl(fd, TUNSETOFFLOAD, base) == 0) {
    log::Debugf("tun %s: no UDP segmentation offload in this kernel; TCP offloads on", name);
    return true;
  }
  log::Infof("tun %s: offloads unavailable, packets cross one by one: %v", name, ErrnoError(errno));
  return false;
}

}  // namespace

TunOptions DefaultTunOptions() {
  TunOptions o;
  o.offload = !env::Bool("SL_WG_DISABLE_TUN_OFFLOAD");
  return o;
}

Result<std::unique_ptr<TunDevice>> CreateLinuxTun(const std::string& name, int mtu, TunOptions opts) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Errorf("create tun: invalid interface name %q", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("create tun: %w", PathError("open", "/dev/net/tun", errno));
  bool vnet = false;
  if (opts.offload) {
    unsigned features = 0;
    if (::ioctl(fd, TUNGETFEATURES, &features) == 0 && (features & IFF_VNET_HDR)) {
      vnet = true;
    } else {
      log::Infof("tun %s: offloads unavailable, packets cross one by one: no virtio-net headers", name);
    }
  } else {
    log::Infof("tun %s: offloads off (SL_WG_DISABLE_TUN_OFFLOAD)", name);
  }
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("create tun %s: %w", name, ErrnoError(e));
  }
  if (vnet && !EnableOffloads(fd, ifr.ifr_name)) {
    // The headers stay (the flag cannot be dropped from an attached
    // device); they just never carry a super-packet.
    (void)::ioctl(fd, TUNSETOFFLOAD, 0u);
  }
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock >= 0) {
    ifreq m{};
    std::memcpy(m.ifr_name, ifr.ifr_name, IFNAMSIZ);
    m.ifr_mtu = mtu;
    int rc = ::ioctl(sock, SIOCSIFMTU, &m);
    int e = errno;
    ::close(sock);
    if (rc != 0) {
      ::close(fd);
      return Errorf("set mtu %d on %s: %w", mtu, name, ErrnoError(e));
    }
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return Errorf("create tun: %w", ErrnoError(errno));
  }
  return std::unique_ptr<TunDevice>(new LinuxTun(fd, wake, ifr.ifr_name, mtu, vnet));
}

}  // namespace sl::wg
