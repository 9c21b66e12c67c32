#include "wireguard/uapi.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/format.hpp"
#include "core/fs.hpp"

namespace sl::wg {

struct UapiListener::State {
  int fd = -1;
  int wake = -1;
  Device* dev = nullptr;
  std::mutex mu;
  bool closed = false;
  std::set<int> conns;
  std::vector<std::thread> workers;
  std::thread acceptor;
};

namespace {

bool SocketIsLive(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  bool live = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return live;
}

}  // namespace

Result<std::unique_ptr<UapiListener>> UapiListener::Listen(const std::string& name, Device& dev,
                                                           const std::string& dir) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    return Errorf("uapi: invalid interface name %q", name);
  }
  if (auto err = fs::MkdirAll(dir, 0755)) return Errorf("uapi: %w", err);
  std::string path = dir + "/" + name + ".sock";
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return Errorf("uapi: socket path %s is too long", path);

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Errorf("uapi: %s exists and is not a socket; not touching it", path);
    if (SocketIsLive(path)) return Errorf("uapi: %s is in use by a running device", path);
    ::unlink(path.c_str());
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("uapi: %w", ErrnoError(errno));
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  // Create the socket with no access for others from the first instant.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = errno;
  ::umask(old);
  if (rc != 0 || ::listen(fd, 16) != 0) {
    if (rc == 0) e = errno;
    ::close(fd);
    return Errorf("uapi: listen on %s: %w", path, ErrnoError(e));
  }
  ::chmod(path.c_str(), 0600);

  std::unique_ptr<UapiListener> l(new UapiListener());
  l->path_ = path;
  l->st_ = std::make_shared<State>();
  State& s = *l->st_;
  s.fd = fd;
  s.wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.dev = &dev;
  s.acceptor = std::thread([&s] {
    for (;;) {
      pollfd fds[2] = {{s.fd, POLLIN, 0}, {s.wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      int c = ::accept4(s.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(s.mu);
      if (s.closed) {
        ::close(c);
        return;
      }
      s.conns.insert(c);
      s.workers.emplace_back([&s, c] {
        s.dev->IpcHandle(c);
        std::lock_guard lk2(s.mu);
        s.conns.erase(c);
        ::close(c);
      });
    }
  });
  return l;
}

void UapiListener::Close() {
  if (!st_) return;
  State& s = *st_;
  std::vector<std::thread> workers;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return;
    s.closed = true;
    for (int c : s.conns) ::shutdown(c, SHUT_RDWR);
    workers.swap(s.workers);
  }
  uint64_t one = 1;
  (void)::write(s.wake, &one, sizeof one);
  if (s.acceptor.joinable()) s.acceptor.join();
  {
    std::lock_guard lk(s.mu);
    for (auto& w : s.workers) workers.push_back(std::move(w));
    s.workers.clear();
  }
  for (auto& w : workers) w.join();
  ::close(s.fd);
  ::close(s.wake);
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
}

UapiListener::~UapiListener() { Close(); }

}  // namespace sl::wg
