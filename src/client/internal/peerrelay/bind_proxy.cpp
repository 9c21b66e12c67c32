#include "client/internal/peerrelay/bind_proxy.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <vector>

#include "ice/ice_bind.hpp"

namespace sl::peer {

// ---- fake addresses

namespace {
IPAddr fakeIP(uint16_t n) { return IPAddr::V4(127, 1, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)); }
}  // namespace

Result<IPAddr> FakeIPPool::Acquire(const IPAddr& hint) {
  std::lock_guard lk(mu_);
  if (hint.IsValid()) {
    auto b = hint.Bytes();
    if (b.size() >= 2) {
      const uint16_t n = static_cast<uint16_t>(b[b.size() - 2] << 8 | b[b.size() - 1]);
      if (n != 0 && n != 0xffff && !used_.count(n)) {
        used_.insert(n);
        return fakeIP(n);
      }
    }
  }
  for (uint32_t i = 0; i < 0xfffe; ++i) {
    const uint16_t n = static_cast<uint16_t>((next_ + i - 1) % 0xfffe + 1);
    if (!used_.count(n)) {
      used_.insert(n);
      next_ = n % 0xfffe + 1;
      return fakeIP(n);
    }
  }
  return NewError("no free proxy address");
}

void FakeIPPool::Release(const IPAddr& ip) {
  auto b = ip.Bytes();
  if (b.size() != 4 || b[0] != 127 || b[1] != 1) return;
  std::lock_guard lk(mu_);
  used_.erase(static_cast<uint16_t>(b[2] << 8 | b[3]));
}

size_t FakeIPPool::InUse() const {
  std::lock_guard lk(mu_);
  return used_.size();
}

// ---- the proxy

struct BindProxy::State {
  ::sl::ice::ICEBind* bind;
  size_t maxDatagram;
  std::shared_ptr<FakeIPPool> pool;

  mutable std::mutex mu;
  std::condition_variable cv;
  // Serialises hand-overs to the bind, so that what was held while paused
  // reaches WireGuard before anything read after the resume. Never taken
  // under mu.
  std::mutex deliverMu;
  // Read while paused, in arrival order; handed over on Work or RedirectAs.
  std::deque<std::vector<uint8_t>> held;
  std::shared_ptr<DatagramConn> conn;
  IPAddrPort fakeAddr;
  std::optional<IPAddrPort> redirect;
  bool added = false;
  bool paused = true;
  bool closing = false;
  bool closed = false;     // CloseConn has finished
  bool notifying = false;  // the reader is past the bind, in the listener
  std::function<void()> onDisconnect;
  Context ctx;
  CancelFunc cancel;
  AfterFunc ctxWatch;
  std::thread reader;
  std::thread::id readerID;

  std::atomic<uint64_t> received{0}, delivered{0}, dropped{0};

  // WireGuard's datagrams for the connection, written by the writer thread.
  std::mutex sendMu;
  std::condition_variable sendCv;
  std::deque<std::vector<uint8_t>> sendq;
  std::vector<std::vector<uint8_t>> spare;  // buffers of written datagrams, reused
  bool sendClosed = false;
  std::thread writer;
  std::atomic<uint64_t> sent{0}, sendDropped{0};

  // The connection hands datagrams over itself (SetReceiver): on its own
  // thread, which must never wait, so a full hand-over drops.
  std::atomic<bool> pushed{false};
  // The connection's Write only queues for a writer of its own: WireGuard
  // writes to it directly, no writer thread here.
  bool direct = false;

  void readLoop();
  // A datagram from the connection: held while paused, else handed over.
  // False when the proxy is closing.
  bool onDatagram(std::span<const uint8_t> d);
  // On WireGuard's send path: queues, never waits.
  Error enqueue(std::span<const std::span<const uint8_t>> bufs);
  void writeLoop();
  // Under deliverMu, without mu: hands one datagram to WireGuard.
  bool deliver(const IPAddrPort& from, std::span<const uint8_t> d);
  // Resumes delivery (as redirectTo when set, else as the proxy itself) and
  // hands over what was held meanwhile, oldest first.
  void resume(std::optional<IPAddrPort> redirectTo);
};

bool BindProxy::State::deliver(const IPAddrPort& from, std::span<const uint8_t> d) {
  if (Error err = pushed ? bind->TryReceiveFromEndpoint(from, d) : bind->ReceiveFromEndpoint(ctx, from, d)) {
    if (ctx.Done()) return false;
    dropped++;
    log::Tracef("proxy %s could not hand a datagram to WireGuard: %v", fakeAddr.String(), err);
    return true;
  }
  delivered++;
  return true;
}

void BindProxy::State::resume(std::optional<IPAddrPort> redirectTo) {
  std::lock_guard dl(deliverMu);
  std::deque<std::vector<uint8_t>> out;
  IPAddrPort from;
  {
    std::lock_guard lk(mu);
    paused = false;
    redirect = redirectTo;
    if (closing || !added) {
      held.clear();
      return;
    }
    out.swap(held);
    from = redirect.value_or(fakeAddr);
  }
  for (const auto& d : out) {
    if (!deliver(from, d)) return;
  }
}

bool BindProxy::State::onDatagram(std::span<const uint8_t> d) {
  received++;
  if (d.size() > maxDatagram) {
    dropped++;
    log::Debugf("proxy %s dropped an oversized datagram", fakeAddr.String());
    return true;
  }
  std::lock_guard dl(deliverMu);
  IPAddrPort from;
  {
    std::lock_guard lk(mu);
    if (closing) return false;
    if (paused) {
      // The owner resumes once WireGuard knows the peer (or the path is
      // switched over): what the remote sends meanwhile, typically its
      // first handshake, waits here instead of being lost to WireGuard's
      // five-second retry.
      if (held.size() < kBindProxyHeldDatagrams) {
        held.emplace_back(d.begin(), d.end());
      } else {
        dropped++;
      }
      return true;
    }
    from = redirect.value_or(fakeAddr);
  }
  return deliver(from, d);
}

void BindProxy::State::readLoop() {
  // One byte more than a datagram may have, to tell a cut-off one. With
  // push delivery Read only reports the end of the connection.
  std::vector<uint8_t> buf(maxDatagram + 1);
  for (;;) {
    auto n = conn->Read(buf);
    if (!n) {
      std::unique_lock lk(mu);
      if (closing || ctx.Done()) return;
      log::Debugf("relayed connection of proxy %s failed: %v", fakeAddr.String(), n.error());
      break;
    }
    if (!onDatagram(std::span<const uint8_t>(buf.data(), *n))) return;
  }
  // The connection failed on its own. The listener may come later than the
  // failure; it still runs here, once.
  std::function<void()> fn;
  {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return closing || onDisconnect; });
    if (closing) return;
    notifying = true;
    fn = onDisconnect;
  }
  fn();
}

Error BindProxy::State::enqueue(std::span<const std::span<const uint8_t>> bufs) {
  if (direct) {
    for (const auto& b : bufs) {
      if (conn->Write(b)) sent++;
      else sendDropped++;
    }
    return Error();
  }
  bool wake;
  {
    std::lock_guard lk(sendMu);
    if (sendClosed) return NewError("proxy is closed");
    wake = sendq.empty();
    for (const auto& b : bufs) {
      if (sendq.size() >= kBindProxySendQueue) {
        sendDropped++;
        continue;
      }
      std::vector<uint8_t> d;
      if (!spare.empty()) {
        d = std::move(spare.back());
        spare.pop_back();
      }
      d.assign(b.begin(), b.end());
      sendq.push_back(std::move(d));
    }
  }
  if (wake) sendCv.notify_one();
  return Error();
}

void BindProxy::State::writeLoop() {
  std::deque<std::vector<uint8_t>> batch;
  for (;;) {
    {
      std::unique_lock lk(sendMu);
      for (auto& d : batch)
        if (spare.size() < 64) spare.push_back(std::move(d));
      batch.clear();
      sendCv.wait(lk, [&] { return sendClosed || !sendq.empty(); });
      if (sendClosed) return;
      batch.swap(sendq);
    }
    for (const auto& d : batch) {
      auto n = conn->Write(d);
      if (n) {
        sent++;
      } else {
        sendDropped++;
        log::Tracef("proxy %s could not write a datagram: %v", fakeAddr.String(), n.error());
      }
    }
  }
}

BindProxy::BindProxy(::sl::ice::ICEBind* bind, int interfaceMTU, std::shared_ptr<FakeIPPool> pool)
    : st_(std::make_shared<State>()) {
  st_->bind = bind;
  st_->maxDatagram = static_cast<size_t>(std::max(interfaceMTU, 0) + kBindProxyMTUOverhead);
  st_->pool = pool ? std::move(pool) : std::make_shared<FakeIPPool>();
}

BindProxy::~BindProxy() { (void)CloseConn(); }

Error BindProxy::AddRelayedConn(const Context& ctx, const IPAddrPort& endpoint, std::shared_ptr<DatagramConn> conn) {
  if (!conn) return NewError("no relayed connection");
  if (!st_->bind) return NewError("no WireGuard bind");
  auto st = st_;
  const bool direct = conn->WriteNeverWaits();
  {
    std::lock_guard lk(st->mu);
    if (st->closing) return NewError("proxy is closed");
    if (st->added) return NewError("proxy already has a relayed connection");
    st->direct = direct;  // before the bind can send
    auto ip = st->pool->Acquire(endpoint.Addr());
    if (!ip) return ip.error();
    st->fakeAddr = IPAddrPort(*ip, endpoint.Port());
    st->conn = conn;
    std::tie(st->ctx, st->cancel) = WithCancel(ctx);
    st->bind->SetEndpointBatch(
        *ip, [st](std::span<const std::span<const uint8_t>> bufs) -> Error { return st->enqueue(bufs); });
    st->added = true;
    if (!st->direct) st->writer = std::thread([st] { st->writeLoop(); });
  }
  // Datagrams come straight from the connection's receiving thread where it
  // can: no hand-over to a reader thread per datagram. The reader then only
  // waits for the connection's end.
  std::weak_ptr<State> weakSt = st;
  st->pushed = true;
  st->pushed = conn->SetReceiver([weakSt](std::span<const uint8_t> d) {
    if (auto s = weakSt.lock()) (void)s->onDatagram(d);
  });
  {
    std::lock_guard lk(st->mu);
    st->reader = std::thread([st] { st->readLoop(); });
    st->readerID = st->reader.get_id();
  }
  // The caller's context ending ends the relayed connection, and with it the
  // reader, without a disconnect notice.
  std::weak_ptr<DatagramConn> weakConn = conn;
  auto watch = st->ctx.OnDone([weakConn] {
    if (auto c = weakConn.lock()) (void)c->Close();
  });
  std::lock_guard lk(st->mu);
  st->ctxWatch = watch;
  return Error();
}

IPAddrPort BindProxy::EndpointAddr() {
  std::lock_guard lk(st_->mu);
  return st_->fakeAddr;
}

void BindProxy::Work() { st_->resume(std::nullopt); }

void BindProxy::Pause() {
  std::lock_guard lk(st_->mu);
  st_->paused = true;
}

void BindProxy::RedirectAs(const IPAddrPort& endpoint) {
  st_->resume(endpoint.IsValid() ? std::optional<IPAddrPort>(endpoint) : std::nullopt);
}

void BindProxy::SetDisconnectListener(std::function<void()> fn) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->notifying) return;  // already told, once
    st_->onDisconnect = std::move(fn);
  }
  st_->cv.notify_all();
}

Error BindProxy::InjectPacket(std::span<const uint8_t> packet) {
  std::shared_ptr<DatagramConn> conn;
  {
    std::lock_guard lk(st_->mu);
    if (st_->closing) return NewError("proxy is closed");
    if (!st_->added) return NewError("proxy has no relayed connection");
    conn = st_->conn;
  }
  auto n = conn->Write(packet);
  return n ? Error() : n.error();
}

Error BindProxy::CloseConn() {
  auto st = st_;
  std::shared_ptr<DatagramConn> conn;
  bool added;
  IPAddrPort fake;
  bool detach;
  {
    std::unique_lock lk(st->mu);
    const bool onReader = st->added && std::this_thread::get_id() == st->readerID;
    if (st->closing) {
      // A second caller returns once the first is done, unless it is the
      // reader itself (inside the listener), which the first may be joining.
      if (!onReader) st->cv.wait(lk, [&] { return st->closed; });
      return Error();
    }
    st->closing = true;
    conn = st->conn;
    added = st->added;
    fake = st->fakeAddr;
    // A reader inside the listener no longer touches the bind: waiting for it
    // would tie this caller to whatever the listener waits for.
    detach = onReader || st->notifying;
  }
  st->cv.notify_all();
  if (added) {
    AfterFunc watch;
    {
      std::lock_guard lk(st->mu);
      watch = st->ctxWatch;
    }
    watch.Stop();
    st->cancel();
  }
  if (added) {
    st->bind->RemoveEndpoint(fake.Addr());
    st->pool->Release(fake.Addr());
  }
  {
    std::lock_guard lk(st->sendMu);
    st->sendClosed = true;
    st->sendq.clear();
  }
  st->sendCv.notify_all();
  Error err = conn ? conn->Close() : Error();
  // A write in progress ends with the connection.
  if (st->writer.joinable()) st->writer.join();
  if (st->reader.joinable()) {
    if (detach) st->reader.detach();
    else st->reader.join();
  }
  {
    std::lock_guard lk(st->mu);
    st->closed = true;
    st->onDisconnect = nullptr;
    st->held.clear();
  }
  st->cv.notify_all();
  return err;
}

BindProxy::Counters BindProxy::Stats() const {
  uint64_t held;
  {
    std::lock_guard lk(st_->mu);
    held = st_->held.size();
  }
  uint64_t queued;
  {
    std::lock_guard lk(st_->sendMu);
    queued = st_->sendq.size();
  }
  return Counters{st_->received.load(), st_->delivered.load(), st_->dropped.load(), held,
                  st_->sent.load(),     st_->sendDropped.load(), queued};
}

ProxyFactory NewBindProxyFactory(::sl::ice::ICEBind* bind, int mtu) {
  auto pool = std::make_shared<FakeIPPool>();
  return [bind, mtu, pool]() -> Result<std::shared_ptr<Proxy>> {
    if (!bind) return NewError("no WireGuard bind");
    return std::shared_ptr<Proxy>(std::make_shared<BindProxy>(bind, mtu, pool));
  };
}

}  // namespace sl::peer
