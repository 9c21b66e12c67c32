#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/format.hpp"
#include "wireguard/tun.hpp"

namespace sl::wg {

namespace {

class LinuxTun final : public TunDevice {
 public:
  LinuxTun(int fd, int wakeFd, std::string name, int mtu) : fd_(fd), wake_(wakeFd), name_(std::move(name)), mtu_(mtu) {}
  // The owner joins its reader and writer threads before destroying us, so
  // the descriptor is closed only when nobody can still be using it.
  ~LinuxTun() override {
    Close();
    ::close(fd_);
    ::close(wake_);
  }

  Result<size_t> Read(std::span<PacketBuf> bufs, std::span<size_t> sizes, size_t offset) override {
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
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return PathError("poll", name_, errno);
      if (fds[0].revents & (POLLERR | POLLNVAL)) return Errorf("read %s: device error", name_);
    }
  }

  Error Write(std::span<const PacketBuf> bufs, std::span<const size_t> sizes, size_t offset) override {
    for (size_t i = 0; i < bufs.size(); ++i) {
      for (;;) {
        ssize_t got = ::write(fd_, bufs[i].data() + offset, sizes[i]);
        if (got >= 0) break;
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          pollfd p{fd_, POLLOUT, 0};
          ::poll(&p, 1, 100);
          if (closed_.load()) return Errorf("write %s: device closed", name_);
          continue;
        }
        // A packet the kernel refuses (bad header) must not stop the rest.
        if (errno == EINVAL) break;
        return PathError("write", name_, errno);
      }
    }
    return Error();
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
  int fd_;
  int wake_;
  std::string name_;
  int mtu_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<std::unique_ptr<TunDevice>> CreateLinuxTun(const std::string& name, int mtu) {
  if (name.empty() || name.size() >= IFNAMSIZ) return Errorf("create tun: invalid interface name %q", name);
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Errorf("create tun: %w", PathError("open", "/dev/net/tun", errno));
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("create tun %s: %w", name, ErrnoError(e));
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
  return std::unique_ptr<TunDevice>(new LinuxTun(fd, wake, ifr.ifr_name, mtu));
}

}  // namespace sl::wg
