/*
 * Serves the UAPI Unix socket for a Device. Listen checks the name, replaces only a stale socket
 * that nobody answers on, binds it with owner-only access and starts an acceptor thread. The
 * acceptor gives each connection its own worker thread. Each worker hands its descriptor to
 * Device::IpcHandle, then closes it and records itself in State::finished under mu. Close sets
 * closed, shuts down live connections, wakes the acceptor through the eventfd, joins every thread
 * and removes the socket file. All of this state lives in State, which the listener reaches
 * through a shared_ptr.
 */
#include "wireguard/uapi.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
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
  std::map<int, std::thread> workers;  // by connection
  std::vector<int> finished;           // workers to join
  std::thread acceptor;
  size_t maxConns = kMaxUapiConnections;

  // Joins the workers that have ended (mu held; they no longer take it).
  void ReapLocked() {
    // This runs before each new connection is stored. A finished worker has already closed its
    // descriptor, and accept4 may hand out the same number again. Erasing the old entry first
    // keeps emplace from finding an existing key.
    for (int c : finished) {
      auto it = workers.find(c);
      if (it == workers.end()) continue;
      if (it->second.joinable()) it->second.join();
      workers.erase(it);
    }
    finished.clear();
  }
  void AcceptLoop();
};

void UapiListener::State::AcceptLoop() {
  int backoffMs = 0;
  for (;;) {
    // After a failed accept the wait doubles: 5, 10, 20 and so on, up to 1000 ms. A wake-up during
    // the wait ends the loop.
    if (backoffMs > 0) {
      // The listener stays readable while accept fails: wait on the wake-up
      // alone.
      pollfd w{wake, POLLIN, 0};
      if (::poll(&w, 1, backoffMs) > 0) return;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Close writes the eventfd. Once it is readable the loop ends, even if a connection is still
    // pending on the listener.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or memory: wait a little instead of spinning.
      if (errno != EINTR && errno != ECONNABORTED) backoffMs = std::min(backoffMs == 0 ? 5 : backoffMs * 2, 1000);
      continue;
    }
    backoffMs = 0;
    std::lock_guard lk(mu);
    ReapLocked();
    // Close already shut down the connections it knew of. A connection accepted after that is
    // closed here instead of getting a worker.
    if (closed) {
      ::close(c);
      return;
    }
    // After reaping, workers holds only connections still being served. Connections past the cap
    // get no reply.
    if (workers.size() >= maxConns) {
      ::close(c);
      continue;
    }
    try {
      workers.emplace(c, std::thread([this, c] {
        // wg sends its request at once; a connection that idles is dropped.
        timeval tv{10, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        dev->IpcHandle(c);
        // The close and the push happen under the same lock hold. The acceptor therefore never
        // sees this descriptor number reused while the old entry is still unreaped.
        std::lock_guard lk2(mu);
        ::close(c);
        finished.push_back(c);
      }));
    } catch (const std::system_error&) {
      ::close(c);
    }
  }
}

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
    // connect succeeds only if some process still listens on the path. A refused connect means the
    // socket is stale, and it is unlinked.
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
    // If bind worked, the failure came from listen, so its errno is the one reported.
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
  // The reference stays valid because st_ owns State until the listener dies, and Close, also run
  // by the destructor, joins the acceptor first.
  s.acceptor = std::thread([&s] { s.AcceptLoop(); });
  return l;
}

size_t UapiListener::Workers() const {
  if (!st_) return 0;
  std::lock_guard lk(st_->mu);
  // Finished workers stay in the map until they are reaped, so they are subtracted from the count.
  return st_->workers.size() - st_->finished.size();
}

void UapiListener::Close() {
  if (!st_) return;
  State& s = *st_;
  {
    std::lock_guard lk(s.mu);
    if (s.closed) return;
    s.closed = true;
    // Only workers still serving own their descriptor; the others closed it.
    for (auto& [c, t] : s.workers) {
      if (std::find(s.finished.begin(), s.finished.end(), c) == s.finished.end()) ::shutdown(c, SHUT_RDWR);
    }
  }
  uint64_t one = 1;
  (void)::write(s.wake, &one, sizeof one);
  if (s.acceptor.joinable()) s.acceptor.join();
  // Workers are joined outside mu. Each worker takes mu just before it exits, so joining while
  // holding the lock would deadlock.
  std::map<int, std::thread> workers;
  {
    std::lock_guard lk(s.mu);
    workers.swap(s.workers);
  }
  for (auto& [c, w] : workers) w.join();
  ::close(s.fd);
  ::close(s.wake);
  struct stat st {};
  // The path is unlinked only if it is still a socket.
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
}

UapiListener::~UapiListener() { Close(); }

}  // namespace sl::wg
