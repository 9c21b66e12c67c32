/*
 * Runs a TURN client (and plain STUN Binding) against one server over UDP or TCP. Dial opens and
 * binds the socket, connects it for TCP, and starts a reading thread, plus a writer thread for
 * TCP; the public calls start transactions through Impl::Start or StartAuth and block in Wait
 * until the reading thread matches the response by transaction ID. After every poll the reading
 * thread runs Timers, which retransmits over UDP, fails transactions past their deadline, and
 * refreshes the allocation, permissions and channels. SendTo relays data as ChannelData once a
 * channel is bound, otherwise as a Send indication. Close releases the allocation, stops the
 * threads, fails what is pending and closes the socket; mu guards the protocol state, fdMu the
 * descriptor and sendMu the TCP queue.
 */
#include "ice/turn_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "core/format.hpp"
#include "core/log.hpp"
#include "ice/sockaddr.hpp"
#include "ice/stun.hpp"

namespace sl::ice {

namespace {
// Each refresh is scheduled 60 s before the matching lifetime runs out.
const Duration kPermissionRefresh = std::chrono::seconds(240);  // permissions live 300 s
const Duration kChannelRefresh = std::chrono::seconds(540);     // channels live 600 s
// Given to callers by Send and Start after Close, and to every pending transaction by FailAll.
const Error ErrClientClosed = NewError("turn: client closed");
// Relayed data queued for a TCP server beyond this is dropped.
constexpr size_t kTCPSendLimit = 1 << 20;
}  // namespace

// Holds all client state. The reading and writing threads own shared_ptrs to it, and StartAuth's
// callbacks capture one, so it outlives a TurnClient that is closed from one of those threads.
struct TurnClient::Impl : std::enable_shared_from_this<Impl> {
  using Done = std::function<void(Result<stun::Message>)>;
  // One outstanding transaction. wire is resent byte for byte on UDP, nextSend and rto drive
  // retransmission, and authenticated means a success answer must pass the integrity check.
  struct Pending {
    std::vector<uint8_t> wire;
    SteadyTime nextSend;
    Duration rto;
    SteadyTime deadline;
    bool authenticated = false;
    Done done;
  };

  TurnClientConfig cfg;
  // Set to -1 only by Close, under an exclusive fdMu lock.
  int fd = -1;
  IPAddrPort local;
  std::thread reader;
  // closed stops ReadLoop and new transactions; closing lets only one Close run; authRetries
  // counts challenge-driven resends.
  std::atomic<bool> closed{false};
  std::atomic<bool> closing{false};
  std::atomic<uint64_t> authRetries{0};
  std::atomic<bool> broken{false};  // TCP connection lost
  // Holds a partial frame between recv calls until DrainStream can cut it off.
  std::vector<uint8_t> stream;       // TCP bytes not yet framed (reading thread only)

  // Guards fd against being closed while a send uses it; held shared by
  // senders (never waiting for each other), exclusively only to close it.
  std::shared_mutex fdMu;
  // TCP: frames wait here for the writer thread, which alone writes the
  // stream; data beyond kTCPSendLimit bytes is dropped.
  std::mutex sendMu;
  std::condition_variable sendCv;
  std::deque<std::vector<uint8_t>> sendq;
  // Reset to zero whenever the writer takes the queue, so the limit counts only frames it has not
  // yet picked up.
  size_t sendqBytes = 0;
  bool sendClosed = false;
  std::thread writer;

  std::mutex mu;
  // Keyed by transaction ID, so a retransmitted request and its answer resolve to the same entry.
  std::map<stun::TransactionID, Pending> pending;
  // The key is recomputed from the realm of the latest challenge; while it is empty, requests go
  // out without credentials.
  std::string realm, nonce;
  std::vector<uint8_t> key;
  IPAddrPort relayed, mapped;
  bool allocated = false;
  SteadyTime nextAllocRefresh;
  // The value is the next refresh time, not the expiry.
  std::map<IPAddr, SteadyTime> permissions;  // peer IP -> next refresh
  // IPs with a CreatePermission started by SendTo, so repeated sends to a new peer start only one.
  std::set<IPAddr> permissionsInFlight;
  std::map<IPAddrPort, uint16_t> channelByPeer;
  // Filled before the bind answer arrives; channelByPeer only after it succeeds.
  std::map<uint16_t, IPAddrPort> peerByChannel;
  std::map<uint16_t, SteadyTime> channelRefresh;
  // Numbers are handed out in order and never reused, so one client gets at most 4096 channels.
  uint16_t nextChannel = 0x4000;
  PacketHandler onData;

  // Sends one frame; never waits for the network and never runs under mu.
  // data: a relayed datagram, which may be dropped when the stream is
  // backed up.
  Error Send(std::vector<uint8_t> b, bool data = false) {
    // TCP: the frame is queued and the writer woken. Success here only means queued; stream errors
    // surface in the reading thread.
    if (cfg.proto == ProtoType::TCP) {
      {
        std::lock_guard lk(sendMu);
        if (sendClosed) return ErrClientClosed;
        // Only relayed data is dropped. The test runs before the frame is added, so the queue can
        // exceed the limit by one frame.
        if (data && sendqBytes > kTCPSendLimit) return Errorf("turn: write to %v: send queue full", cfg.server);
        sendqBytes += b.size();
        sendq.push_back(std::move(b));
      }
      sendCv.notify_one();
      return {};
    }
    // UDP: MSG_DONTWAIT makes a full socket buffer an error rather than a wait.
    sockaddr_storage ss{};
    socklen_t sl = ToSockaddr(cfg.server, ss);
    // The shared lock keeps Close from closing fd while sendto uses it.
    std::shared_lock lk(fdMu);
    if (fd < 0) return ErrClientClosed;
    if (::sendto(fd, b.data(), b.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), sl) < 0)
      return Errorf("turn: write to %v: %w", cfg.server, ErrnoError(errno));
    return {};
  }

  // TCP: writes queued frames whole, in order (a short write would
  // desynchronise the stream). Only this thread blocks on a slow server.
  void WriteLoop() {
    // The queue is swapped out whole, so senders keep queueing while this thread blocks in send.
    std::deque<std::vector<uint8_t>> batch;
    for (;;) {
      {
        std::unique_lock lk(sendMu);
        sendCv.wait(lk, [&] { return sendClosed || !sendq.empty(); });
        // Once closed, frames still queued are discarded.
        if (sendClosed) return;
        batch.swap(sendq);
        sendqBytes = 0;
      }
      for (const auto& b : batch) {
        size_t off = 0;
        while (off < b.size()) {
          // MSG_NOSIGNAL turns a reset connection into EPIPE instead of SIGPIPE.
          ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
          if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the reader sees the broken stream
          }
          off += size_t(n);
        }
      }
      batch.clear();
    }
  }

  // Adds the long-term credential attributes and encodes. Caller holds mu.
  std::vector<uint8_t> EncodeLocked(stun::Message& m, bool authenticated) {
    // Before the first challenge the key is empty, so StartAuth's first request goes bare and the
    // server's 401 supplies realm and nonce. FINGERPRINT is always appended.
    if (authenticated && !key.empty()) {
      m.AddString(stun::attr::Username, cfg.username);
      m.AddString(stun::attr::Realm, realm);
      m.AddString(stun::attr::Nonce, nonce);
      // The credentials are appended to m itself, so every attempt needs a freshly built message;
      // that is why StartAuth takes a builder rather than a message.
      return m.Encode(key, true);
    }
    return m.Encode({}, true);
  }

  // Starts a transaction; done runs on the reading thread (or here on a send
  // failure), never under mu.
  void Start(stun::Message m, bool authenticated, Done done, Duration timeout = Duration(0)) {
    std::vector<uint8_t> wire;
    {
      std::lock_guard lk(mu);
      if (!closed.load()) {
        Pending p;
        p.wire = EncodeLocked(m, authenticated);
        p.rto = cfg.rto;
        p.nextSend = SteadyClock::now() + p.rto;
        p.deadline = SteadyClock::now() + (timeout > Duration(0) ? timeout : cfg.transactionTimeout);
        // Marked authenticated only when a key was actually used, since HandleStun then demands
        // integrity.
        p.authenticated = authenticated && !key.empty();
        p.done = std::move(done);
        wire = p.wire;
        // Known before it leaves: the answer may come back at once.
        pending.emplace(m.tid, std::move(p));
      }
    }
    // An empty wire means the client was closed, so done fails at once.
    if (wire.empty()) {
      done(ErrClientClosed);
      return;
    }
    // On a failed send the entry is removed and done called here, unless the reading thread
    // already took it; either way done runs once.
    if (Error sendErr = Send(std::move(wire))) {
      {
        std::lock_guard lk(mu);
        auto it = pending.find(m.tid);
        if (it == pending.end()) return;  // answered or failed meanwhile
        done = std::move(it->second.done);
        pending.erase(it);
      }
      done(sendErr);
    }
  }

  // Like Start, and retries once with fresh realm/nonce on 401 and on 438.
  void StartAuth(std::function<stun::Message()> build, Done done, Duration timeout = Duration(0), int retries = 2) {
    // With the default of two retries: a bare request gets 401, a keyed retry gets 438 stale
    // nonce, and one more retry follows; a third error response reaches done unchanged.
    auto self = shared_from_this();
    Start(build(), true, [self, build, done, timeout, retries](Result<stun::Message> r) {
      if (r.ok() && r->cls == stun::Class::Error && retries > 0) {
        auto ec = r->GetErrorCode();
        // TakeChallenge fails without a NONCE or a key; the error response is then passed on as it
        // is.
        if (ec && (ec->code == 438 || ec->code == 401) && self->TakeChallenge(*r)) {
          self->authRetries.fetch_add(1);
          // Each retry builds a new message, and so gets a new transaction ID.
          self->StartAuth(build, done, timeout, retries - 1);
          return;
        }
      }
      done(std::move(r));
    });
  }

  // Stores REALM and NONCE of a challenge; false when it carries none.
  bool TakeChallenge(const stun::Message& r) {
    // A 438 carrying the same realm only replaces the nonce; the key is rederived only when the
    // realm changes.
    auto rl = r.GetString(stun::attr::Realm);
    auto nc = r.GetString(stun::attr::Nonce);
    if (!nc) return false;
    std::lock_guard lk(mu);
    if (rl && *rl != realm) {
      realm = *rl;
      key = stun::LongTermKey(cfg.username, realm, cfg.password);
    }
    nonce = *nc;
    return !key.empty();
  }

  // Blocks the caller until done fires. State is shared so that a callback arriving after the wait
  // has given up writes into live memory.
  Result<stun::Message> Wait(std::function<void(Done)> start) {
    struct State {
      std::mutex m;
      std::condition_variable cv;
      std::optional<Result<stun::Message>> r;
    };
    auto st = std::make_shared<State>();
    start([st](Result<stun::Message> r) {
      std::lock_guard lk(st->m);
      st->r.emplace(std::move(r));
      st->cv.notify_all();
    });
    std::unique_lock lk(st->m);
    // The transaction deadline fails the transaction; the margin covers a
    // stale-nonce retry.
    st->cv.wait_for(lk, cfg.transactionTimeout * 3 + std::chrono::seconds(1), [&] { return st->r.has_value(); });
    if (!st->r) return NewError("turn: transaction timed out");
    return std::move(*st->r);
  }

  // Turns a transport failure or an error-class response into an Error; an error response without
  // ERROR-CODE reads as code 0 with an empty reason. Success returns no error.
  static Error ResponseError(std::string_view what, const Result<stun::Message>& r) {
    if (!r.ok()) return Errorf("%s: %w", std::string(what), r.error());
    if (r->cls == stun::Class::Error) {
      auto ec = r->GetErrorCode();
      return Errorf("%s: error response %d %s", std::string(what), ec ? ec->code : 0, ec ? ec->reason : std::string());
    }
    return {};
  }

  void HandleStun(const stun::Message& m) {
    // Data indications carry relayed datagrams. The handler is copied under mu and called outside
    // it, so it may call back into the client.
    if (m.cls == stun::Class::Indication) {
      if (m.method != stun::Method::Data) return;
      auto peer = m.GetXorAddress(stun::attr::XorPeerAddress);
      const stun::Attribute* data = m.Get(stun::attr::Data);
      if (!peer || !data) return;
      PacketHandler h;
      {
        std::lock_guard lk(mu);
        h = onData;
      }
      if (h) h(data->value, *peer);
      return;
    }
    // Answers whose transaction ID is unknown, such as late answers to timed-out requests, are
    // dropped.
    if (m.cls != stun::Class::Success && m.cls != stun::Class::Error) return;
    Done done;
    {
      std::lock_guard lk(mu);
      auto it = pending.find(m.tid);
      if (it == pending.end()) return;
      // An authenticated success must prove it knows our key.
      if (m.cls == stun::Class::Success && it->second.authenticated && !m.CheckIntegrity(key)) return;
      done = std::move(it->second.done);
      pending.erase(it);
    }
    done(m);
  }

  // ChannelData on a channel that is not in peerByChannel is dropped.
  void HandleChannelData(std::span<const uint8_t> b) {
    auto cd = stun::DecodeChannelData(b);
    if (!cd) return;
    PacketHandler h;
    IPAddrPort peer;
    {
      std::lock_guard lk(mu);
      auto it = peerByChannel.find(cd->channel);
      if (it == peerByChannel.end()) return;
      peer = it->second;
      h = onData;
    }
    if (h) h(cd->data, peer);
  }

  // Runs on the reading thread after each poll, at least every 50 ms. Work is collected under mu
  // and done after releasing it, because Send and StartAuth lock mu themselves.
  void Timers() {
    const auto now = SteadyClock::now();
    std::vector<Done> failed;
    bool refreshAlloc = false;
    std::vector<IPAddr> refreshPerms;
    std::vector<std::pair<uint16_t, IPAddrPort>> refreshChans;
    std::vector<std::vector<uint8_t>> resend;
    {
      std::lock_guard lk(mu);
      for (auto it = pending.begin(); it != pending.end();) {
        auto& p = it->second;
        if (now >= p.deadline) {
          failed.push_back(std::move(p.done));
          it = pending.erase(it);
          continue;
        }
        // A stream transport delivers or fails by itself: no retransmits.
        if (now >= p.nextSend && cfg.proto == ProtoType::UDP) {
          resend.push_back(p.wire);
          // With an rto of 500 ms, resends come about 0.5, 1.5 and 3.5 s after the first send,
          // until the deadline.
          p.rto *= 2;
          p.nextSend = now + p.rto;
        }
        ++it;
      }
      // Refreshes at half the lifetime: with 600 s, every 300 s.
      if (allocated && now >= nextAllocRefresh) {
        refreshAlloc = true;
        nextAllocRefresh = now + cfg.lifetime / 2;
      }
      for (auto& [ip, t] : permissions)
        if (now >= t) {
          refreshPerms.push_back(ip);
          // The next time is set before the answer comes, so a failed refresh is retried only one
          // interval later.
          t = now + kPermissionRefresh;
        }
      for (auto& [ch, t] : channelRefresh)
        if (now >= t) {
          // Only bound channels are in channelRefresh, and each of them has a peerByChannel entry.
          refreshChans.emplace_back(ch, peerByChannel[ch]);
          t = now + kChannelRefresh;
        }
    }
    for (auto& w : resend) (void)Send(std::move(w));
    for (auto& d : failed) d(NewError("turn: transaction timed out"));
    // Background refreshes ignore their results.
    if (refreshAlloc) StartRefresh(cfg.lifetime, [](Result<stun::Message>) {});
    if (!refreshPerms.empty()) StartPermission(refreshPerms, [](Result<stun::Message>) {});
    for (auto& [ch, peer] : refreshChans) StartChannelBind(ch, peer, [](Result<stun::Message>) {});
  }

  void StartRefresh(Duration lifetime, Done done, Duration timeout = Duration(0)) {
    // Truncated to whole seconds; a zero lifetime asks the server to delete the allocation, as
    // Close does.
    const auto secs = uint32_t(std::chrono::duration_cast<std::chrono::seconds>(lifetime).count());
    StartAuth([secs] {
      stun::Message m(stun::Method::Refresh, stun::Class::Request);
      m.AddU32(stun::attr::Lifetime, secs);
      return m;
    }, std::move(done), timeout);
  }

  void StartPermission(const std::vector<IPAddr>& peers, Done done) {
    StartAuth([peers] {
      stun::Message m(stun::Method::CreatePermission, stun::Class::Request);
      // Permissions are per IP, so the port is zero and one request covers every peer given.
      for (const auto& ip : peers) m.AddXorAddress(stun::attr::XorPeerAddress, IPAddrPort(ip, 0));
      return m;
    }, std::move(done));
  }

  void StartChannelBind(uint16_t ch, const IPAddrPort& peer, Done done) {
    StartAuth([ch, peer] {
      stun::Message m(stun::Method::ChannelBind, stun::Class::Request);
      m.AddChannelNumber(ch);
      m.AddXorAddress(stun::attr::XorPeerAddress, peer);
      return m;
    }, std::move(done));
  }

  void HandleFrame(std::span<const uint8_t> d) {
    // Channel numbers start with bits 01 and STUN messages with 00, so the two forms do not
    // overlap; anything else fails Decode and is dropped.
    if (stun::IsChannelData(d)) {
      HandleChannelData(d);
    } else if (auto m = stun::Decode(d); m.ok()) {
      HandleStun(*m);
    }
  }

  // Splits the TCP byte stream into STUN messages and ChannelData frames
  // (the latter padded to 4 bytes on streams).
  void DrainStream() {
    size_t off = 0;
    while (stream.size() - off >= 4) {
      const uint8_t* p = stream.data() + off;
      size_t frame, used;
      // A ChannelData frame of length 5 is 9 bytes and consumes 12 with padding; a STUN message of
      // length 8 is 28 bytes and has no padding.
      if ((p[0] & 0xC0) == 0x40) {
        frame = 4 + size_t(p[2] << 8 | p[3]);
        used = (frame + 3) & ~size_t(3);
      } else {
        frame = stun::kHeaderSize + size_t(p[2] << 8 | p[3]);
        used = frame;
      }
      // An incomplete frame waits for more bytes; the consumed prefix is erased once at the end.
      if (stream.size() - off < used) break;
      HandleFrame(std::span<const uint8_t>(p, frame));
      off += used;
    }
    stream.erase(stream.begin(), stream.begin() + long(off));
  }

  void ReadLoop() {
    std::vector<uint8_t> buf(65536);
    while (!closed.load()) {
      pollfd p{fd, POLLIN, 0};
      // The 50 ms poll bounds how long Close and Timers wait on an idle socket.
      int r = ::poll(&p, 1, 50);
      if (r > 0 && cfg.proto == ProtoType::TCP) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        // Zero means the server closed the stream in order.
        if (n <= 0) {
          if (n < 0 && errno == EINTR) continue;
          // The server hung up: nothing more will arrive.
          broken.store(true);
          FailAll();
          return;
        }
        stream.insert(stream.end(), buf.begin(), buf.begin() + n);
        // More than 1 MiB without a complete frame.
        if (stream.size() > (1u << 20)) stream.clear();  // garbage; resynchronising is hopeless
        DrainStream();
      } else if (r > 0) {
        // Everything waiting, a batch per system call.
        constexpr size_t kBatch = 32, kPkt = 2048;
        for (int round = 0; round < 8; ++round) {
          mmsghdr msgs[kBatch];
          iovec iov[kBatch];
          sockaddr_storage from[kBatch];
          std::memset(msgs, 0, sizeof msgs);
          for (size_t i = 0; i < kBatch; ++i) {
            iov[i] = {buf.data() + i * kPkt, kPkt};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &from[i];
            msgs[i].msg_hdr.msg_namelen = sizeof from[i];
          }
          // At most 32 datagrams per call and 8 rounds, so 256 datagrams before Timers runs again.
          int got = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
          if (got <= 0) break;
          for (int i = 0; i < got; ++i) {
            // Only the server speaks to this socket; anything else is noise.
            if (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
            if (FromSockaddr(from[i]) != cfg.server) continue;
            HandleFrame(std::span<const uint8_t>(buf.data() + size_t(i) * kPkt, msgs[i].msg_len));
          }
          // A short batch means the socket queue is empty.
          if (static_cast<size_t>(got) < kBatch) break;
        }
      }
      Timers();
    }
  }

  // Called when the TCP stream breaks and at Close; every waiting caller gets ErrClientClosed.
  void FailAll() {
    std::vector<Done> ds;
    {
      std::lock_guard lk(mu);
      for (auto& [id, p] : pending) ds.push_back(std::move(p.done));
      pending.clear();
    }
    for (auto& d : ds) d(ErrClientClosed);
  }
};

// Binds to the wildcard address of the server's family unless localBind is set; an IPv4-mapped
// IPv6 server gets an IPv4 socket.
Result<std::shared_ptr<TurnClient>> TurnClient::Dial(TurnClientConfig cfg) {
  IPAddrPort bind = cfg.localBind;
  const bool v6 = cfg.server.Addr().Is6() && !cfg.server.Addr().Is4In6();
  if (!bind.IsValid()) bind = IPAddrPort(v6 ? *IPAddr::Parse("::") : IPAddr::V4(0, 0, 0, 0), 0);
  const bool tcp = cfg.proto == ProtoType::TCP;
  int fd = -1;
  if (cfg.socketFactory) {
    // A socketFactory supplies the descriptor in place of ::socket; binding and connecting stay
    // the same.
    auto made = cfg.socketFactory(v6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC);
    if (!made) return Errorf("listen: %w", made.error());
    fd = *made;
  } else {
    fd = ::socket(v6 ? AF_INET6 : AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return Errorf("listen: %w", ErrnoError(errno));
  }
  sockaddr_storage ss{};
  socklen_t sl = ToSockaddr(bind, ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen: %w", ErrnoError(e));
  }
  if (tcp) {
    // Connect with the transaction limit as the bound.
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    sockaddr_storage dst{};
    socklen_t dl = ToSockaddr(cfg.server, dst);
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&dst), dl);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(cfg.transactionTimeout).count());
      // poll returning 0 is a timeout; otherwise SO_ERROR holds the outcome of the connect.
      if (::poll(&p, 1, ms) <= 0) {
        err = ETIMEDOUT;
      } else {
        socklen_t el = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
      }
    }
    if (err != 0) {
      ::close(fd);
      return Errorf("dial: %w", ErrnoError(err));
    }
    ::fcntl(fd, F_SETFL, flags);
  }
  // Learns the port the kernel chose.
  sl = sizeof(ss);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  if (!tcp) {
    // Room for bursts of relayed data: what the kernel drops here is a
    // packet WireGuard's inner TCP has to retransmit. Capped by the system.
    int bufBytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof bufBytes);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof bufBytes);
  }
  // The state is complete before the threads start, because they read cfg and fd at once.
  auto impl = std::make_shared<Impl>();
  impl->cfg = std::move(cfg);
  impl->fd = fd;
  impl->local = FromSockaddr(ss);
  // The threads keep the state alive: Close may detach them.
  impl->reader = std::thread([impl] { impl->ReadLoop(); });
  if (impl->cfg.proto == ProtoType::TCP) impl->writer = std::thread([impl] { impl->WriteLoop(); });
  return std::shared_ptr<TurnClient>(new TurnClient(impl));
}

// Destroying the client releases the allocation and stops the threads.
TurnClient::~TurnClient() { Close(); }

IPAddrPort TurnClient::LocalAddr() const { return impl_->local; }
uint64_t TurnClient::AuthRetries() const { return impl_->authRetries.load(); }
IPAddrPort TurnClient::RelayedAddr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->relayed;
}
IPAddrPort TurnClient::MappedAddr() const {
  std::lock_guard lk(impl_->mu);
  return impl_->mapped;
}

void TurnClient::SetOnData(PacketHandler h) {
  std::lock_guard lk(impl_->mu);
  impl_->onData = std::move(h);
}

// Unauthenticated and with no challenge retries; the answer's XOR-MAPPED-ADDRESS is the result.
Result<IPAddrPort> TurnClient::Binding() {
  auto r = impl_->Wait([&](Impl::Done d) {
    impl_->Start(stun::Message(stun::Method::Binding, stun::Class::Request), false, std::move(d));
  });
  if (Error e = Impl::ResponseError("binding", r)) return e;
  auto a = r->GetXorAddress(stun::attr::XorMappedAddress);
  if (!a) return Errorf("binding: %w", a.error());
  return *a;
}

Result<IPAddrPort> TurnClient::Allocate() {
  auto build = [this] {
    stun::Message m(stun::Method::Allocate, stun::Class::Request);
    m.AddRequestedTransport(stun::kProtoUDP);
    m.AddU32(stun::attr::Lifetime,
             uint32_t(std::chrono::duration_cast<std::chrono::seconds>(impl_->cfg.lifetime).count()));
    return m;
  };
  // The first request goes without credentials; the server's 401 names the
  // realm and nonce, and StartAuth retries with them.
  auto r = impl_->Wait([&](Impl::Done d) { impl_->StartAuth(build, std::move(d)); });
  if (Error e = Impl::ResponseError("allocate", r)) return e;
  auto relayed = r->GetXorAddress(stun::attr::XorRelayedAddress);
  if (!relayed) return Errorf("allocate: %w", relayed.error());
  auto mapped = r->GetXorAddress(stun::attr::XorMappedAddress);
  auto life = r->GetU32(stun::attr::Lifetime);
  std::lock_guard lk(impl_->mu);
  impl_->relayed = *relayed;
  if (mapped) impl_->mapped = *mapped;
  // The lifetime granted by the server replaces the configured one; an absent or zero value keeps
  // it.
  if (life && *life > 0) impl_->cfg.lifetime = std::chrono::seconds(*life);
  impl_->allocated = true;
  // Timers schedules the first refresh at half the lifetime.
  impl_->nextAllocRefresh = SteadyClock::now() + impl_->cfg.lifetime / 2;
  return *relayed;
}

Error TurnClient::Refresh(Duration lifetime) {
  auto r = impl_->Wait([&](Impl::Done d) { impl_->StartRefresh(lifetime, std::move(d)); });
  return Impl::ResponseError("refresh", r);
}

Error TurnClient::CreatePermission(const std::vector<IPAddr>& peers) {
  auto r = impl_->Wait([&](Impl::Done d) { impl_->StartPermission(peers, std::move(d)); });
  if (Error e = Impl::ResponseError("create permission", r)) return e;
  std::lock_guard lk(impl_->mu);
  // Recorded only on success, so Timers refreshes only permissions the server granted.
  for (const auto& ip : peers) impl_->permissions[ip] = SteadyClock::now() + kPermissionRefresh;
  return {};
}

Result<uint16_t> TurnClient::ChannelBind(const IPAddrPort& peer) {
  uint16_t ch;
  {
    std::lock_guard lk(impl_->mu);
    // One channel per peer address; a second call returns the same number.
    if (auto it = impl_->channelByPeer.find(peer); it != impl_->channelByPeer.end()) return it->second;
    // 0x4000..0x4FFF leaves 4096 numbers.
    if (impl_->nextChannel > 0x4FFF) return NewError("channel bind: no channel numbers left");
    ch = impl_->nextChannel++;
    // The server may send ChannelData as soon as it has bound the channel,
    // before its answer reaches us: know the channel from the start.
    impl_->peerByChannel[ch] = peer;
  }
  auto r = impl_->Wait([&](Impl::Done d) { impl_->StartChannelBind(ch, peer, std::move(d)); });
  if (Error e = Impl::ResponseError("channel bind", r)) {
    std::lock_guard lk(impl_->mu);
    // The number stays consumed, since nextChannel has already moved on.
    impl_->peerByChannel.erase(ch);
    return e;
  }
  std::lock_guard lk(impl_->mu);
  impl_->channelByPeer[peer] = ch;
  impl_->channelRefresh[ch] = SteadyClock::now() + kChannelRefresh;
  // A channel binding installs a permission for the peer too.
  impl_->permissions[peer.Addr()] = SteadyClock::now() + kPermissionRefresh;
  return ch;
}

Error TurnClient::SendTo(std::span<const uint8_t> data, const IPAddrPort& peer) {
  bool needPermission = false;
  std::vector<uint8_t> wire;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed.load()) return ErrClientClosed;
    if (!impl_->allocated) return NewError("turn: no allocation");
    // A bound channel gives the short ChannelData framing, padded on TCP.
    if (auto it = impl_->channelByPeer.find(peer); it != impl_->channelByPeer.end()) {
      wire = stun::EncodeChannelData(it->second, data, impl_->cfg.proto == ProtoType::TCP);
    } else {
      // Without a permission the indication still goes out now; the server is free to drop it
      // until the permission is installed in the background.
      if (!impl_->permissions.contains(peer.Addr()) && !impl_->permissionsInFlight.contains(peer.Addr())) {
        impl_->permissionsInFlight.insert(peer.Addr());
        needPermission = true;
      }
      stun::Message m(stun::Method::Send, stun::Class::Indication);
      m.AddXorAddress(stun::attr::XorPeerAddress, peer);
      m.Add(stun::attr::Data, data);
      // Indications go without integrity and fingerprint.
      wire = m.Encode();
    }
  }
  // Marked as data, so on TCP it may be dropped when the stream is backed up.
  Error err = impl_->Send(std::move(wire), true);
  if (needPermission) {
    std::weak_ptr<Impl> w = impl_;
    const IPAddr ip = peer.Addr();
    // The callback holds only a weak reference and does nothing once the state is gone.
    impl_->StartPermission({ip}, [w, ip](Result<stun::Message> r) {
      auto i = w.lock();
      if (!i) return;
      std::lock_guard lk(i->mu);
      i->permissionsInFlight.erase(ip);
      // A failure leaves no entry, so the next SendTo to this IP tries again.
      if (r.ok() && r->cls == stun::Class::Success) i->permissions[ip] = SteadyClock::now() + kPermissionRefresh;
    });
  }
  return err;
}

void TurnClient::Close() {
  auto& i = *impl_;
  // One closer only; a concurrent second call returns at once.
  if (i.closing.exchange(true)) return;
  bool wasAllocated;
  {
    std::lock_guard lk(i.mu);
    // A client already closed returns here.
    if (i.closed.load() || i.fd < 0) return;
    wasAllocated = i.allocated;
    i.allocated = false;
  }
  // True when Close is called from a callback on the reading thread, for example the data handler.
  const bool onReader = i.reader.get_id() == std::this_thread::get_id();
  if (wasAllocated) {
    if (onReader) {
      // The reading thread cannot wait for its own answer: send once.
      i.StartRefresh(Duration(0), [](Result<stun::Message>) {});
    } else {
      // The 500 ms deadline bounds each attempt so that closing is not held up by a silent server.
      auto r = i.Wait([&](Impl::Done d) { i.StartRefresh(Duration(0), std::move(d), std::chrono::milliseconds(500)); });
      if (Error e = Impl::ResponseError("refresh", r)) log::Debugf("turn: release allocation on %v: %v", i.cfg.server, e);
    }
  }
  // Set after the release refresh so it could complete; the reading loop then ends within one
  // poll.
  i.closed.store(true);
  {
    std::lock_guard lk(i.sendMu);
    i.sendClosed = true;
  }
  i.sendCv.notify_all();
  // A writer blocked on a server that stopped reading gives up.
  if (i.cfg.proto == ProtoType::TCP) {
    std::shared_lock lk(i.fdMu);
    // shutdown wakes a writer blocked in send and the reader blocked in recv.
    if (i.fd >= 0) ::shutdown(i.fd, SHUT_RDWR);
  }
  if (i.writer.joinable()) {
    if (i.writer.get_id() == std::this_thread::get_id()) i.writer.detach();
    else i.writer.join();
  }
  if (i.reader.joinable()) {
    if (onReader) i.reader.detach();
    else i.reader.join();
  }
  // Run after the threads have stopped, so nothing completes a transaction behind it.
  i.FailAll();
  // The exclusive lock waits for sends still in progress before fd is closed.
  std::unique_lock lk(i.fdMu);
  if (i.fd >= 0) {
    ::close(i.fd);
    i.fd = -1;
  }
}

// Dials a throwaway client, runs one Binding with timeout as the transaction limit, and closes it.
Result<IPAddrPort> StunBinding(const IPAddrPort& server, Duration timeout) {
  TurnClientConfig cfg;
  cfg.server = server;
  cfg.transactionTimeout = timeout;
  auto c = TurnClient::Dial(cfg);
  if (!c) return c.error();
  auto r = (*c)->Binding();
  (*c)->Close();
  return r;
}

}  // namespace sl::ice
