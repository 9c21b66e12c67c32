/*
 * Provides the gRPC plumbing for the management client. DialGrpc builds a channel with TLS roots,
 * keepalive and size settings, and blocks until it is READY. BoundCall ties one
 * grpc::ClientContext to one or two Contexts and an optional deadline. When protected dialling is
 * on, the channel talks to a ProtectedForwarder on a private Unix socket, which dials the real
 * target with net::Dialer for each accepted connection and copies bytes both ways in a thread per
 * session. The forwarder's Stop wakes every thread through one eventfd and joins them all.
 */
#include "management/client/grpc_conn.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "net/net.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::mgmt {

std::string ConnStateName(grpc_connectivity_state s) {
  switch (s) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
  }
  // Covers values outside the enum, which the switch does not handle.
  return "INVALID_STATE";
}

// OK maps to an empty Error. Any other code is cast straight to StatusCode, so callers can compare
// against codes such as PermissionDenied.
Error StatusToError(const grpc::Status& s) {
  if (s.ok()) return Error();
  return StatusError(static_cast<StatusCode>(s.error_code()), s.error_message());
}

// ---- BoundCall

struct BoundCall::State {
  // The mutex and pointer are shared with the cancel callbacks, which can outlive the BoundCall.
  // The destructor nulls ctx, so a late callback does nothing.
  std::mutex mu;
  grpc::ClientContext* ctx;
};

BoundCall::BoundCall(const Context& a, const Context* b, Duration limit) : st_(std::make_shared<State>()) {
  st_->ctx = &ctx_;
  // A limit of zero or less sets no deadline. The streams rely on this by passing Duration(0).
  if (limit.count() > 0) ctx_.set_deadline(std::chrono::system_clock::now() + limit);
  // The callback holds st_ by shared_ptr, so State stays valid even if a context fires after the
  // BoundCall is gone.
  auto cancel = [st = st_] {
    std::lock_guard lk(st->mu);
    if (st->ctx) st->ctx->TryCancel();
  };
  a_ = a.OnDone(cancel);
  if (b) b_ = b->OnDone(cancel);
}

// The hooks are stopped first, then ctx is nulled under mu. A callback that is already running
// finishes its TryCancel before the ClientContext is destroyed.
BoundCall::~BoundCall() {
  a_.Stop();
  b_.Stop();
  std::lock_guard lk(st_->mu);
  st_->ctx = nullptr;
}

void BoundCall::Cancel() {
  std::lock_guard lk(st_->mu);
  if (st_->ctx) st_->ctx->TryCancel();
}

// ---- ProtectedForwarder

namespace {

// Sets fd to -1, so a second call on the same variable does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE rather than raise SIGPIPE. The loop
// continues after partial sends until all n bytes are written.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

struct ProtectedForwarder::Impl {
  std::string target;
  Duration dialTimeout;
  std::string dir, path;
  int listenFd = -1;
  int stopFd = -1;
  Context ctx;
  CancelFunc cancel;
  std::thread acceptor;
  // Counts successful onward dials only, not accepted connections.
  std::atomic<uint64_t> dials{0};

  struct Session {
    int client = -1;
    int upstream = -1;
    std::thread th;
    std::atomic<bool> done{false};
  };
  std::mutex mu;
  std::list<std::unique_ptr<Session>> sessions;
  std::atomic<bool> stopped{false};

  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listenFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      // Blocks with no timeout. Only a new connection or a write to stopFd wakes it.
      int n = poll(p, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // stopFd is written once and never read, so it stays readable and every later poll on it
      // returns at once.
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      int c = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu);
      // Reap runs under mu on each accept, so finished sessions are joined and removed while the
      // forwarder serves.
      Reap();
      // Checked after accept, under the same lock Stop takes, so no session thread starts once
      // Stop has begun.
      if (stopped.load()) {
        ::close(c);
        return;
      }
      auto s = std::make_unique<Session>();
      s->client = c;
      Session* raw = s.get();
      sessions.push_back(std::move(s));
      // The thread starts only after the session is in the list. The Session lives behind a
      // unique_ptr, so raw stays valid until Reap or Stop joins it.
      raw->th = std::thread([this, raw] { Serve(raw); });
    }
  }

  // Joins finished sessions; mu held.
  void Reap() {
    for (auto it = sessions.begin(); it != sessions.end();) {
      // done is set as Serve's last step, so the join returns almost at once.
      if ((*it)->done.load()) {
        (*it)->th.join();
        it = sessions.erase(it);
      } else {
        ++it;
      }
    }
  }

  void Serve(Session* s) {
    net::Dialer d;
    d.timeout = dialTimeout;
    // Dials with the forwarder's context, so Stop's cancel() also aborts a dial that is still
    // pending.
    auto conn = d.DialContext(ctx, "tcp", target);
    // On a failed dial the client socket is just closed, and gRPC sees its connection drop.
    if (!conn) {
      log::Debugf("protected dial of %s failed: %v", target, conn.error());
    } else {
      dials.fetch_add(1);
      // As gRPC sets on the sockets it makes itself: without it, a call's
      // frames that reach the socket in two writes wait for the server's
      // delayed acknowledgement, some 40 ms per signal message or call.
      const int one = 1;
      if (setsockopt((*conn)->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)) != 0) {
        log::Debugf("protected dial of %s: set TCP_NODELAY: %v", target, ErrnoError(errno));
      }
      // The Conn keeps ownership (its close runs the legacy close hooks);
      // the splice only borrows the descriptor.
      {
        std::lock_guard lk(mu);
        // upstream is published under mu, so Stop can shut it down to unblock the splice.
        s->upstream = (*conn)->fd();
      }
      if (!stopped.load()) Splice(s->client, s->upstream);
      {
        std::lock_guard lk(mu);
        s->upstream = -1;
      }
      (void)(*conn)->Close();
    }
    {
      std::lock_guard lk(mu);
      CloseFd(s->client);
    }
    // Set last, after both descriptors are released, so Reap may join and free the session.
    s->done.store(true);
  }

  // Copies up to 64 KiB at a time in whichever direction is readable. It stops on EOF or an error
  // on either side, or on the stop signal.
  void Splice(int a, int b) {
    char buf[65536];
    for (;;) {
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stopFd, POLLIN, 0}};
      int n = poll(p, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        int from = i == 0 ? a : b, to = i == 0 ? b : a;
        ssize_t r = ::recv(from, buf, sizeof(buf), 0);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // r == 0 is EOF from one side. It ends the copying in both directions.
        if (r <= 0) return;
        if (!WriteAll(to, buf, static_cast<size_t>(r))) return;
      }
    }
  }

  // exchange makes Stop run only once. Shutting the sockets down wakes sessions blocked in send,
  // cancel() aborts pending dials, and the eventfd write wakes every poll.
  void Stop() {
    {
      std::lock_guard lk(mu);
      if (stopped.exchange(true)) return;
      // Unblock sessions stuck in a write.
      for (auto& s : sessions) {
        if (s->client >= 0) ::shutdown(s->client, SHUT_RDWR);
        if (s->upstream >= 0) ::shutdown(s->upstream, SHUT_RDWR);
      }
    }
    cancel();
    uint64_t one = 1;
    (void)!::write(stopFd, &one, sizeof(one));
    if (acceptor.joinable()) acceptor.join();
    std::list<std::unique_ptr<Session>> rest;
    {
      std::lock_guard lk(mu);
      // Sessions are swapped out under mu and joined outside it, because Serve takes mu before it
      // finishes.
      rest.swap(sessions);
    }
    for (auto& s : rest) s->th.join();
    CloseFd(listenFd);
    CloseFd(stopFd);
    // The socket file and its directory are removed last, after every thread that uses them is
    // gone.
    if (!path.empty()) ::unlink(path.c_str());
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
};

// The socket lives at "s" inside a fresh directory under TMPDIR, or /tmp when that is unset or
// empty. The acceptor thread starts only after bind and listen succeed.
Result<std::shared_ptr<ProtectedForwarder>> ProtectedForwarder::Start(const std::string& target, Duration dialTimeout) {
  auto impl = std::make_unique<Impl>();
  impl->target = target;
  impl->dialTimeout = dialTimeout;
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/sl-grpc-XXXXXX";
  // mkdtemp creates the directory with mode 0700: only this user reaches the
  // socket inside.
  if (!mkdtemp(tmpl.data())) return Errorf("create forwarder directory: %w", ErrnoError(errno));
  impl->dir = tmpl;
  impl->path = tmpl + "/s";
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path whose size equals the field is
  // rejected.
  if (impl->path.size() >= sizeof(sun.sun_path)) {
    ::rmdir(impl->dir.c_str());
    return Errorf("forwarder socket path too long: %s", impl->path);
  }
  std::memcpy(sun.sun_path, impl->path.c_str(), impl->path.size() + 1);
  impl->listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  impl->stopFd = eventfd(0, EFD_CLOEXEC);
  auto [ctx, cancel] = WithCancel(Background());
  impl->ctx = ctx;
  impl->cancel = cancel;
  if (impl->listenFd < 0 || impl->stopFd < 0 ||
      bind(impl->listenFd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0 || listen(impl->listenFd, 16) != 0) {
    // errno is saved before Stop, whose own system calls could change it. The acceptor has not
    // started yet, so Stop skips its join.
    Error err = ErrnoError(errno);
    impl->Stop();
    return Errorf("start forwarder: %w", err);
  }
  Impl* raw = impl.get();
  // The thread gets a raw pointer. The forwarder owns Impl and joins this thread in Stop, which
  // also runs from the destructor.
  impl->acceptor = std::thread([raw] { raw->AcceptLoop(); });
  return std::shared_ptr<ProtectedForwarder>(new ProtectedForwarder(std::move(impl)));
}

ProtectedForwarder::ProtectedForwarder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ProtectedForwarder::~ProtectedForwarder() { Stop(); }
// The "unix:" scheme makes gRPC connect to the local socket instead of resolving a host name.
std::string ProtectedForwarder::ChannelTarget() const { return "unix:" + impl_->path; }
uint64_t ProtectedForwarder::Dials() const { return impl_->dials.load(); }
void ProtectedForwarder::Stop() { impl_->Stop(); }

// ---- dial

namespace {

std::once_flag g_embeddedOnce;
std::string g_embedded;

// Explicit roots take priority. Otherwise the file at systemRootsPath is used if it contains a PEM
// certificate marker. Failing that, the embedded roots are used, copied once into g_embedded.
std::string RootsPEM(const DialOptions& opts) {
  if (opts.rootCertsPEM) return *opts.rootCertsPEM;
  std::ifstream in(opts.systemRootsPath, std::ios::binary);
  std::stringstream ss;
  if (in) ss << in.rdbuf();
  if (!in || ss.str().find("BEGIN CERTIFICATE") == std::string::npos) {
    Error err = in ? Errorf("no certificates in %s", opts.systemRootsPath)
                   : PathError("open", opts.systemRootsPath, errno ? errno : ENOENT);
    log::Debugf("System cert pool not available; falling back to embedded cert, error: %v", err);
    std::call_once(g_embeddedOnce, [] { g_embedded = kEmbeddedRootsPEM; });
    return g_embedded;
  }
  return ss.str();
}

}  // namespace

Result<GrpcConnection> DialGrpc(const Context& ctx, const std::string& target, bool tls, const std::string& component,
                                const DialOptions& opts) {
  std::string host, port;
  // target must be host:port. host is needed later as the TLS name when a forwarder is used.
  if (Error err = SplitHostPort(target, host, port)) return Errorf("dial context: %w", err);

  GrpcConnection conn;
  conn.target = target;
  grpc::ChannelArguments args;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (tls) {
    grpc::SslCredentialsOptions so;
    so.pem_root_certs = RootsPEM(opts);
    creds = grpc::SslCredentials(so);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }

  // Protected dialling is on by default when the effective uid is root, unless the option says
  // otherwise.
  bool useProtected = opts.protectedDial.value_or(geteuid() == 0);
  std::string channelTarget = target;
  if (useProtected) {
    auto fwd = ProtectedForwarder::Start(target, opts.dialTimeout);
    if (!fwd) return Errorf("dial context: %w", Errorf("slnet.NewDialer().DialContext: %w", fwd.error()));
    conn.forwarder = *fwd;
    channelTarget = (*fwd)->ChannelTarget();
    // The channel speaks to a local socket, but the server must see (and TLS
    // must verify) the real name.
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, target);
    if (tls) args.SetSslTargetNameOverride(host);
  } else {
    log::Debugf("Not running as root, using standard dialer");
  }
  // A keepalive ping is sent after 30 s of quiet and must be answered within 10 s. Pings are sent
  // only while calls are active.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Without this gRPC stops pinging after two pings on a quiet stream, and a
  // dead Sync stream would go unnoticed.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A size of zero or less leaves gRPC's default receive limit in place.
  if (opts.maxRecvMsgSize > 0) args.SetMaxReceiveMessageSize(opts.maxRecvMsgSize);
  args.SetString(GRPC_ARG_PRIMARY_USER_AGENT_STRING, "skylace" + component);
  // A fresh subchannel per channel keeps one client's connection out of
  // another's back-off state.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);

  conn.channel = grpc::CreateCustomChannel(channelTarget, creds, args);

  // Blocking dial: wait for READY within the limit, or until ctx ends.
  SteadyTime limit = SteadyClock::now() + opts.dialTimeout;
  // GetState(true) also starts a connection attempt, so the wait below is not stuck on an idle
  // channel.
  grpc_connectivity_state st = conn.channel->GetState(true);
  while (st != GRPC_CHANNEL_READY) {
    if (Error err = ctx.Err()) {
      // On failure the forwarder is stopped, so its threads, socket and directory do not outlive
      // the failed dial.
      if (conn.forwarder) conn.forwarder->Stop();
      return Errorf("dial context: %w", err);
    }
    auto now = SteadyClock::now();
    if (now >= limit) {
      if (conn.forwarder) conn.forwarder->Stop();
      return Errorf("dial context: %w", ErrDeadlineExceeded);
    }
    // Waits at most 100 ms per slice, and never past the limit, so cancellation of ctx is noticed
    // quickly.
    auto slice = std::min<Duration>(limit - now, std::chrono::milliseconds(100));
    auto deadline = std::chrono::system_clock::now() + slice;
    // The state is re-read with try_to_connect set, which pushes a channel that fell back to IDLE
    // into connecting again.
    if (conn.channel->WaitForStateChange(st, deadline)) st = conn.channel->GetState(true);
  }
  return conn;
}

}  // namespace sl::mgmt
