/*
 * Watches idle peers for outgoing WireGuard traffic, so that a lazy connection can be opened on
 * demand. For each peer the Manager points WireGuard at a local listener: a BindListener
 * registered with the userspace bind under a fake IP, or a UDPListener socket. One reactor thread
 * waits on epoll for those sockets and for an eventfd that bind callbacks signal through the
 * shared Core. When a listener sees traffic, the reactor removes it under the lock. Then, outside
 * the lock, it calls Finish and sends the sink an OnActivityEvent with the captured first packet,
 * so each listener reports at most once.
 */
#include "client/internal/lazyconn/activity.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "core/format.hpp"

namespace sl::lazyconn::activity {

namespace {

// The fake connection's "end of stream": the listener is gone.
const Error ErrListenerClosed = NewError("EOF");

IPAddrPort SockAddr(const sockaddr_in& sa) {
  return IPAddrPort(IPAddr::V4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port));
}

}  // namespace

// The reactor's wake-up: listeners that saw traffic on WireGuard's send path
// and the stop request. Writers hold it, so it outlives the manager.
struct Manager::Core {
  // The eventfd is registered in this set with data 0; listener sockets are registered with their
  // ids.
  int epfd = -1;
  int evfd = -1;
  std::mutex mu;
  // Ids posted by bind callbacks, drained by the reactor each time the eventfd wakes it.
  std::vector<uint64_t> fired;
  // Set by Manager::Close under mu; the reactor reads it after each wake-up.
  bool stop = false;

  ~Core() {
    if (evfd >= 0) ::close(evfd);
    if (epfd >= 0) ::close(epfd);
  }
  void Wake() {
    uint64_t one = 1;
    ssize_t n = ::write(evfd, &one, sizeof one);
    (void)n;  // a full counter still wakes the reactor
  }
  // The id is appended under the lock before the wake-up, so the reactor, which drains fired after
  // reading the eventfd, always finds it.
  void Post(uint64_t id) {
    {
      std::lock_guard lk(mu);
      fired.push_back(id);
    }
    Wake();
  }
};

// One listener per monitored peer. Its id serves as epoll data and as the entry in Core::fired. An
// Fd of -1 means no socket is watched, so a posted id alone counts as traffic.
class Listener {
 public:
  Listener(uint64_t id, PeerConfig peer) : id_(id), peer_(std::move(peer)) {}
  virtual ~Listener() = default;

  uint64_t ID() const { return id_; }
  const PeerConfig& Peer() const { return peer_; }
  virtual IPAddrPort Endpoint() const = 0;
  virtual int Fd() const { return -1; }
  // Reactor thread, manager's lock held: true when the listener is done
  // (traffic seen or the socket failed).
  virtual bool OnReadable() { return false; }
  // After traffic, once unregistered (no lock held).
  virtual void Finish() = 0;
  // Manager's lock held; the listener is unregistered.
  virtual void Close() = 0;
  virtual std::vector<uint8_t> CapturedPacket() const { return {}; }

 protected:
  const uint64_t id_;
  const PeerConfig peer_;
};

namespace {

// Userspace bind: the bind hands WireGuard's datagrams for the fake address
// to the writer, which keeps the first one and flags the listener. That
// datagram is WireGuard's handshake initiation: re-sent once a transport is
// up, it completes the handshake at once instead of after WireGuard's
// 5-second retry.
class BindListener final : public Listener {
 public:
  // Shared with the bind callback. closed makes the callback answer EOF after release. fired lets
  // only the first datagram be captured and posted.
  struct State {
    std::atomic<bool> closed{false};
    std::atomic<bool> fired{false};
    std::mutex mu;
    std::vector<uint8_t> first;
  };

  BindListener(uint64_t id, PeerConfig peer, EndpointManager* bind, FakeIPAllocator* pool, IPAddr fakeIP)
      : Listener(id, std::move(peer)), bind_(bind), pool_(pool), fakeIP_(fakeIP), st_(std::make_shared<State>()) {}

  // Registers the fake endpoint and points the WireGuard peer at it.
  Error Setup(WGIface& iface, const std::shared_ptr<Manager::Core>& core) {
    auto st = st_;
    std::weak_ptr<Manager::Core> weakCore = core;
    const uint64_t id = id_;
    // The capture limit is the MTU plus kMTUOverhead, with a negative MTU taken as 0. An empty or
    // oversized first datagram still posts the event but captures nothing.
    const size_t maxDatagram = static_cast<size_t>(std::max(iface.MTU(), 0) + kMTUOverhead);
    // The callback holds the Core only weakly, so it does not keep the Core alive; once the
    // manager drops the Core, lock fails and nothing is posted.
    bind_->SetEndpoint(fakeIP_, [st, weakCore, id, maxDatagram](std::span<const uint8_t> d) -> Error {
      if (st->closed.load()) return ErrListenerClosed;
      if (!st->fired.exchange(true)) {
        if (!d.empty() && d.size() <= maxDatagram) {
          std::lock_guard lk(st->mu);
          st->first.assign(d.begin(), d.end());
        }
        if (auto c = weakCore.lock()) c->Post(id);
      }
      return Error();
    });
    // The fake endpoint is registered before WireGuard is pointed at it. On failure, Release
    // removes the endpoint again and returns the fake IP.
    if (Error err = iface.UpdatePeer(peer_.PublicKey, peer_.AllowedIPs, Duration::zero(), Endpoint(), std::nullopt)) {
      Release();
      return err;
    }
    return Error();
  }

  IPAddrPort Endpoint() const override { return IPAddrPort(fakeIP_, kLazyBindPort); }

  void Finish() override {
    peer_.Log.Infof("activity detected via LazyConn");
    peer_.Log.Debugf("removing lazy endpoint for peer %s", peer_.PublicKey);
    Release();
  }

  void Close() override {
    peer_.Log.Infof("closing activity listener (LazyConn)");
    Release();
  }

  std::vector<uint8_t> CapturedPacket() const override {
    std::lock_guard lk(st_->mu);
    return st_->first;
  }

 private:
  // Idempotent. Marking closed first makes a datagram that arrives during removal get EOF; then
  // the endpoint is removed and the fake IP goes back to the pool.
  void Release() {
    if (released_) return;
    released_ = true;
    st_->closed.store(true);
    bind_->RemoveEndpoint(fakeIP_);
    pool_->Release(fakeIP_);
  }

  EndpointManager* bind_;
  FakeIPAllocator* pool_;
  const IPAddr fakeIP_;
  std::shared_ptr<State> st_;
  bool released_ = false;  // Finish and Close never overlap
};

// Kernel WireGuard: the peer's endpoint is this socket.
class UDPListener final : public Listener {
 public:
  // Datagrams longer than MTU plus overhead are truncated to the buffer by recvfrom.
  UDPListener(uint64_t id, PeerConfig peer, int mtu) : Listener(id, std::move(peer)), buf_(std::max(mtu, 0) + kMTUOverhead) {}
  ~UDPListener() override { CloseSocket(); }

  Error Setup(WGIface& iface) {
    const std::string listenAddr = IPAddrPort(kListenIP, 0).String();
    // Non-blocking, so OnReadable can drain the socket until EAGAIN.
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(kListenIP.V4HostOrder());
    // Port 0 lets the kernel choose a port, and getsockname then reads the real one, which becomes
    // WireGuard's endpoint for the peer.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      Error err = ErrnoError(errno);
      peer_.Log.Errorf("failed to create activity listener on %s: %s", listenAddr, err);
      CloseSocket();
      return Errorf("create UDP connection: %v", err);
    }
    socklen_t len = sizeof sa;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      Error err = ErrnoError(errno);
      CloseSocket();
      return Errorf("create UDP connection: %v", err);
    }
    endpoint_ = SockAddr(sa);
    peer_.Log.Debugf("creating lazy endpoint: %s", endpoint_.String());
    if (Error err = iface.UpdatePeer(peer_.PublicKey, peer_.AllowedIPs, Duration::zero(), endpoint_, std::nullopt)) {
      CloseSocket();
      return err;
    }
    peer_.Log.Infof("created activity listener: %s", endpoint_.String());
    return Error();
  }

  IPAddrPort Endpoint() const override { return endpoint_; }
  int Fd() const override { return fd_; }

  // Returns true on the first non-empty datagram and keeps it as the captured packet. Zero-length
  // datagrams are skipped. EAGAIN returns false, so the listener keeps watching. Any other error
  // also returns true with nothing captured, so the peer is still reported, with an empty packet.
  bool OnReadable() override {
    for (;;) {
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf_.data(), buf_.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n > 0) {
        captured_.assign(buf_.begin(), buf_.begin() + n);
        peer_.Log.Infof("activity detected, captured %d bytes for reinjection", static_cast<int>(n));
        return true;
      }
      if (n == 0) {
        peer_.Log.Warnf("received %d bytes from %s, too short", 0, SockAddr(from).String());
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      peer_.Log.Errorf("failed to read from activity listener: %s", ErrnoError(errno));
      return true;
    }
  }

  void Finish() override { CloseSocket(); }

  void Close() override {
    peer_.Log.Infof("closing activity listener: %s", endpoint_.String());
    // std::exchange sets fd_ to -1, so the destructor does not close the socket again.
    if (fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) {
      peer_.Log.Errorf("failed to close UDP listener: %s", ErrnoError(errno));
    }
  }

  std::vector<uint8_t> CapturedPacket() const override { return captured_; }

 private:
  void CloseSocket() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
  IPAddrPort endpoint_;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> captured_;
};

}  // namespace

// The reactor is not started here; it starts with the first monitored peer.
Manager::Manager(std::shared_ptr<WGIface> iface, Sink sink) : iface_(std::move(iface)), sink_(std::move(sink)) {}

Manager::~Manager() { Close(); }

// Runs with mu_ held and creates the Core and the reactor thread only once. Failures throw
// std::system_error, which MonitorPeerActivity turns into an error.
void Manager::EnsureReactorLocked() {
  if (reactor_.joinable()) return;
  auto core = std::make_shared<Core>();
  core->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  core->evfd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (core->epfd < 0 || core->evfd < 0) throw std::system_error(errno, std::generic_category(), "activity reactor");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  if (::epoll_ctl(core->epfd, EPOLL_CTL_ADD, core->evfd, &ev) != 0) {
    throw std::system_error(errno, std::generic_category(), "activity reactor");
  }
  core_ = core;
  reactor_ = std::thread([this] { Reactor(); });
}

Error Manager::MonitorPeerActivity(const PeerConfig& peer) {
  std::lock_guard lk(mu_);
  if (closing_) return NewError("activity manager is closed");
  // A second request for the same connection id keeps the existing listener and returns no error.
  if (peers_.count(peer.PeerConnID)) {
    peer.Log.Warnf("activity listener already exists for: %s", peer.PublicKey);
    return Error();
  }
  try {
    EnsureReactorLocked();
  } catch (const std::system_error& e) {
    return Errorf("start activity listener: %s", e.what());
  }
  // The id is used up even when setup below fails.
  const uint64_t id = nextID_++;
  std::shared_ptr<Listener> l;
  if (iface_->IsUserspaceBind()) {
    EndpointManager* bind = iface_->GetBind();
    if (!bind) return NewError("interface claims userspace bind but doesn't implement bindProvider");
    auto fake = fakeIPs_.Acquire(peer.AllowedIPs, iface_->Network(), iface_->IPv6Network());
    if (!fake) return Errorf("derive fake IP: %w", fake.error());
    auto bl = std::make_shared<BindListener>(id, peer, bind, &fakeIPs_, *fake);
    if (Error err = bl->Setup(*iface_, core_)) return Errorf("setup lazy connection: %v", err);
    l = bl;
  } else {
    auto ul = std::make_shared<UDPListener>(id, peer, iface_->MTU());
    if (Error err = ul->Setup(*iface_)) return err;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    // Registering the socket with its id as epoll data lets the reactor map each event back to the
    // listener.
    if (::epoll_ctl(core_->epfd, EPOLL_CTL_ADD, ul->Fd(), &ev) != 0) {
      Error err = ErrnoError(errno);
      ul->Close();
      return Errorf("watch activity listener: %w", err);
    }
    l = ul;
  }
  // Traffic that arrives before this insert is not lost: the reactor looks ids up under mu_, which
  // is held here until the insert is done.
  peers_[peer.PeerConnID] = l;
  return Error();
}

// The socket leaves epoll before Close, so no event follows for a closed descriptor. An id the
// reactor has already collected is dropped, because the lookup no longer finds it.
void Manager::RemovePeer(const log::Entry& log, const std::string& peerConnID) {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peerConnID);
  if (it == peers_.end()) return;
  log.Debugf("removing activity listener");
  auto l = std::move(it->second);
  peers_.erase(it);
  if (l->Fd() >= 0 && core_) ::epoll_ctl(core_->epfd, EPOLL_CTL_DEL, l->Fd(), nullptr);
  l->Close();
}

// Closes every listener and sets closing_, so later MonitorPeerActivity calls fail and the reactor
// sends no further events. A second call, including the one from the destructor, finds no thread
// and returns.
void Manager::Close() {
  std::thread reactor;
  {
    std::lock_guard lk(mu_);
    closing_ = true;
    for (auto& [_, l] : peers_) {
      if (l->Fd() >= 0 && core_) ::epoll_ctl(core_->epfd, EPOLL_CTL_DEL, l->Fd(), nullptr);
      l->Close();
    }
    peers_.clear();
    reactor = std::move(reactor_);
  }
  if (!reactor.joinable()) return;
  {
    // stop is set under the Core's lock and then the reactor is woken, because epoll_wait has no
    // timeout.
    std::lock_guard lk(core_->mu);
    core_->stop = true;
  }
  core_->Wake();
  // A thread cannot join itself, so a Close made from inside the reactor, for example by the sink,
  // detaches the thread instead.
  if (reactor.get_id() == std::this_thread::get_id()) {
    reactor.detach();
  } else {
    reactor.join();
  }
}

size_t Manager::Listeners() const {
  std::lock_guard lk(mu_);
  return peers_.size();
}

std::optional<IPAddrPort> Manager::ListenerEndpoint(const std::string& peerConnID) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(peerConnID);
  if (it == peers_.end()) return std::nullopt;
  return it->second->Endpoint();
}

void Manager::Reactor() {
  std::shared_ptr<Core> core;
  {
    std::lock_guard lk(mu_);
    core = core_;
  }
  epoll_event evs[64];
  for (;;) {
    // There is no timeout: only listener traffic or the eventfd ends the wait.
    int n = ::epoll_wait(core->epfd, evs, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Errorf("activity listener reactor: %v", ErrnoError(errno));
      return;
    }
    std::vector<uint64_t> ready;
    bool stop = false;
    for (int i = 0; i < n; ++i) {
      // Data 0 is the eventfd. Its counter is drained, the posted ids are collected and stop is
      // read.
      if (evs[i].data.u64 == 0) {
        uint64_t cnt;
        while (::read(core->evfd, &cnt, sizeof cnt) > 0) {
        }
        std::lock_guard lk(core->mu);
        ready.insert(ready.end(), core->fired.begin(), core->fired.end());
        core->fired.clear();
        stop = core->stop;
      } else {
        ready.push_back(evs[i].data.u64);
      }
    }
    // On stop, ids collected in this round are dropped unhandled.
    if (stop) return;
    // Retire every listener that saw traffic while it is still registered
    // (one removed meanwhile sends nothing), then report outside the lock.
    std::vector<std::shared_ptr<Listener>> done;
    bool closing;
    {
      std::lock_guard lk(mu_);
      closing = closing_;
      for (uint64_t id : ready) {
        auto it = std::find_if(peers_.begin(), peers_.end(), [id](const auto& kv) { return kv.second->ID() == id; });
        if (it == peers_.end()) continue;
        auto l = it->second;
        // A socket listener is done only when OnReadable says so. A bind listener, with no socket,
        // is done as soon as its id is posted.
        if (l->Fd() >= 0 && !l->OnReadable()) continue;
        if (l->Fd() >= 0) ::epoll_ctl(core->epfd, EPOLL_CTL_DEL, l->Fd(), nullptr);
        peers_.erase(it);
        done.push_back(std::move(l));
      }
    }
    for (auto& l : done) {
      l->Finish();
      // While the manager is closing, listeners still finish but no events are sent.
      if (!closing) sink_(OnActivityEvent{l->Peer().PeerConnID, l->CapturedPacket()});
    }
  }
}

}  // namespace sl::lazyconn::activity
