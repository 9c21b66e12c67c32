// The device's life cycle (up, down, close), peer removal and identity
// changes, and its public surface.
#include "wireguard/device.hpp"

#include "core/format.hpp"
#include "wireguard/device_impl.hpp"

namespace sl::wg {

// Padding is measured on the last MTU-sized piece, rounded up to a multiple of 16 and capped at
// the MTU. The mask works only because kPaddingMultiple is a power of two. With size 100 and MTU
// 1420 the padded length is 112, giving 12. With size 1415 it rounds to 1424, is capped at 1420,
// giving 5. An MTU of 0 disables both the modulo and the cap.
size_t PaddingFor(size_t size, size_t mtu) {
  size_t last = size;
  if (mtu && last > mtu) last %= mtu;
  size_t padded = (last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (mtu && padded > mtu) padded = mtu;
  return padded - last;
}

// 4 cores give 4 workers. One or two cores give none, which leaves all crypto on the reader
// threads.
size_t DefaultWorkers(unsigned cores) { return cores > 2 ? cores : 0; }

namespace {

std::mutex g_perfMu;
Performance g_perf;

}  // namespace

void SetProcessPerformance(const Performance& p) {
  std::lock_guard lk(g_perfMu);
  // Only fields the caller set are copied, so a Performance with one field leaves the other
  // unchanged. A set field holding 0 is stored like any other value.
  if (p.preallocatedBuffersPerPool) g_perf.preallocatedBuffersPerPool = p.preallocatedBuffersPerPool;
  if (p.maxBatchSize) g_perf.maxBatchSize = p.maxBatchSize;
}

Performance ProcessPerformance() {
  std::lock_guard lk(g_perfMu);
  return g_perf;
}

// The initialisers read tun and opts, which Impl declares before T and mtu. Reordering those
// members would make them read fields that are not yet set.
Device::Impl::Impl(std::unique_ptr<TunDevice> t, std::unique_ptr<Bind> b, DeviceOptions o)
    : tun(std::move(t)),
      bind(std::move(b)),
      opts(std::move(o)),
      T(opts.timers),
      mtu(static_cast<size_t>(tun->MTU())),
      handshakes(kHandshakeQueue) {
  // Any negative count picks the machine default. A count of 0 creates no pool, so chunks run
  // inline.
  size_t n = opts.workers >= 0 ? static_cast<size_t>(opts.workers) : DefaultWorkers(std::thread::hardware_concurrency());
  if (n > 0) workers = std::make_unique<WorkerPool>(n, [this](Chunk* c) { Process(c); });
  const Performance proc = ProcessPerformance();
  // Precedence is the device's own option, then the process-wide value, then 0, which means no
  // limit.
  maxBatch = opts.performance.maxBatchSize.value_or(proc.maxBatchSize.value_or(0));
  buffers.SetReserve(opts.performance.preallocatedBuffersPerPool.value_or(proc.preallocatedBuffersPerPool.value_or(0)));
}

Device::Impl::~Impl() {
  if (workers) workers->Stop();
}

// Once per device: the owner decides what a broken packet device means
// (the engine rebuilds the interface).
void Device::Impl::ReportFault(const Error& err) {
  // exchange returns the previous flag, so only the first fault since construction or since
  // EnsureTunReader reset the flag reaches onFault.
  if (faultReported.exchange(true)) return;
  if (opts.onFault) opts.onFault(err);
}

// Starts the TUN reader again if it ended on an error (lifeMu held).
void Device::Impl::EnsureTunReader() {
  if (!tunReaderFailed.load()) return;
  // Assigning over a joinable std::thread terminates the program, so the ended reader is joined
  // before a new one takes its place.
  if (tunReader.joinable()) tunReader.join();
  tunReaderFailed.store(false);
  // Resetting the flag lets the new reader report its own fault.
  faultReported.store(false);
  tunReader = std::thread([this] { TunReadLoop(); });
}

void Device::Impl::RemovePeerLocked(std::map<Bytes32, PeerPtr>::iterator it) {
  // The copy keeps the peer alive after its map entry is erased, so the cleanup below works on a
  // live object.
  PeerPtr peer = it->second;
  allowed.RemoveByPeer(peer.get());
  peers.erase(it);
  // Lookups through the map and allowed IPs can no longer reach the peer. Under its own lock, it
  // is then marked removed and loses its keys, index and staged packets.
  std::lock_guard lk(peer->mu);
  peer->removed = true;
  keypairs::ClearAll(indices, *peer);
  indices.Drop(peer->handshake.localIndex);
  peer->handshake.Clear();
  Wipe(peer->handshake.presharedKey);
  Wipe(peer->handshake.precomputedStaticStatic);
  peer->handshake.staticStaticValid = false;
  peer->staged.clear();
}

void Device::Impl::SetPrivateKeyLocked(const Bytes32& key) {
  bool zero = key == Bytes32{};
  // An all-zero key clears the identity instead of deriving a public key from it.
  if (zero) identity.Clear();
  else identity.Set(key);
  // A peer with our own public key cannot exist.
  if (!zero) {
    auto self = peers.find(identity.pub);
    if (self != peers.end()) RemovePeerLocked(self);
  }
  // The mac1 and cookie keys follow our public key, so the checker is re-keyed on every change,
  // including a clear.
  cookieChecker.Init(identity.pub);
  for (auto& [pub, peer] : peers) {
    std::lock_guard lk(peer->mu);
    // The static-static secret depends on our private key. It is marked invalid with no key or
    // when X25519 yields zero, and every peer's keypairs are dropped.
    peer->handshake.staticStaticValid =
        !zero && X25519(peer->handshake.precomputedStaticStatic, identity.priv, peer->publicKey);
    keypairs::ClearAll(indices, *peer);
  }
}

Error Device::Impl::Rebind(uint16_t port) {
  // Called with lifeMu held and the device up.
  receiversStop.store(true);
  // Closing the bind wakes receivers blocked in a read, so the joins below finish.
  bind->Close();
  for (auto& t : receivers) t.join();
  receivers.clear();
  // The flag is cleared only after every old receiver has joined, so none of them misses the stop.
  receiversStop.store(false);
  EnsureTunReader();
  auto opened = bind->Open(port);
  // On failure the receivers stay stopped and listenPort keeps its old value.
  if (!opened) return opened.error();
  {
    std::unique_lock lk(cfgMu);
    // The bind reports the port it opened, and that port is stored instead of the requested one.
    listenPort = opened->port;
  }
  // A failure to set the mark is ignored, and the bind stays open.
  if (fwmark) (void)bind->SetMark(fwmark);
  for (auto& r : opened->receivers) receivers.emplace_back([this, r] { ReceiveLoop(r); });
  return Error();
}


Device::Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, DeviceOptions opts)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(opts))) {
  Impl& d = *impl_;
  // Impl lives on the heap, so the reference these threads capture stays valid until Close joins
  // them. These three threads start at construction; only the receivers wait for Up.
  d.tunReader = std::thread([&d] { d.TunReadLoop(); });
  d.handshakeWorker = std::thread([&d] { d.HandshakeLoop(); });
  d.timerThread = std::thread([&d] { d.TimerLoop(); });
}

Device::~Device() { Close(); }

Error Device::Up() {
  Impl& d = *impl_;
  std::lock_guard lk(d.lifeMu);
  // A closed device cannot come back up. A second Up while already up succeeds without doing
  // anything.
  if (d.closed) return Errorf("device closed");
  if (d.up) return Error();
  uint16_t port;
  {
    std::shared_lock cl(d.cfgMu);
    port = d.listenPort;
  }
  d.receiversStop.store(false);
  // A TUN reader that ended on an error is restarted here, so Up also recovers after a packet
  // device fault.
  d.EnsureTunReader();
  auto opened = d.bind->Open(port);
  if (!opened) return Errorf("bring device up: %w", opened.error());
  {
    std::unique_lock cl(d.cfgMu);
    d.listenPort = opened->port;
  }
  if (d.fwmark) (void)d.bind->SetMark(d.fwmark);
  for (auto& r : opened->receivers) d.receivers.emplace_back([&d, r] { d.ReceiveLoop(r); });
  // up is set only after the bind opened, so a failed Up leaves the device down and a later Up
  // retries.
  d.up = true;
  return Error();
}

Error Device::Down() {
  Impl& d = *impl_;
  std::lock_guard lk(d.lifeMu);
  // Down on a device that is not up is a no-op, so repeated calls are harmless.
  if (!d.up) return Error();
  d.up = false;
  // Receive loops check the flag only between batches; closing the bind
  // wakes them. The TUN reader keeps running: packets for peers stage until
  // the bind is back.
  d.receiversStop.store(true);
  d.bind->Close();
  for (auto& t : d.receivers) t.join();
  d.receivers.clear();
  d.receiversStop.store(false);
  return Error();
}

void Device::Close() {
  Impl& d = *impl_;
  {
    std::lock_guard lk(d.lifeMu);
    if (d.closed) return;
    // closed is set under lifeMu, so a concurrent Up sees it, and Close runs its teardown only
    // once.
    d.closed = true;
    d.up = false;
  }
  d.closing.store(true);
  d.receiversStop.store(true);
  // ctx.second is the cancel function paired with the device context, so this cancels every wait
  // tied to ctx.first.
  d.ctx.second();
  d.handshakes.Close();
  // Closing the handshake queue, bind and packet device wakes threads blocked on them, so the
  // joins below return.
  d.bind->Close();
  d.tun->Close();
  for (auto& t : d.receivers) t.join();
  d.receivers.clear();
  if (d.tunReader.joinable()) d.tunReader.join();
  if (d.handshakeWorker.joinable()) d.handshakeWorker.join();
  if (d.timerThread.joinable()) d.timerThread.join();
  // Nothing makes chunks any more: finish those in flight.
  if (d.workers) d.workers->Stop();
  std::unique_lock cl(d.cfgMu);
  while (!d.peers.empty()) d.RemovePeerLocked(d.peers.begin());
  d.identity.Clear();
}

HandshakeCounters Device::Counters() const {
  // The two counters are loaded one after the other, not as a single snapshot.
  return HandshakeCounters{impl_->initiationsConsumed.load(), impl_->handshakesRateLimited.load()};
}

uint16_t Device::ListenPort() const {
  std::shared_lock lk(impl_->cfgMu);
  return impl_->listenPort;
}

TunDevice& Device::Tun() { return *impl_->tun; }
Bind& Device::GetBind() { return *impl_->bind; }

std::vector<PeerStats> Device::Stats() {
  std::vector<PeerStats> out;
  // cfgMu is taken before each peer's mu, in the lock order the device uses everywhere.
  std::shared_lock lk(impl_->cfgMu);
  for (auto& [pub, peer] : impl_->peers) {
    PeerStats s;
    s.publicKey = WgKey(pub);
    std::lock_guard pl(peer->mu);
    if (peer->endpoint) s.endpoint = peer->endpoint->DstToString();
    int64_t ns = peer->lastHandshakeNanos.load();
    // A zero stamp means no handshake yet, so lastHandshake keeps its default.
    if (ns) s.lastHandshake = Time::FromUnixNanos(ns);
    s.rxBytes = peer->rxBytes.load();
    s.txBytes = peer->txBytes.load();
    s.persistentKeepalive = peer->persistentKeepalive;
    s.allowedIPs = impl_->allowed.EntriesForPeer(peer.get());
    out.push_back(std::move(s));
  }
  return out;
}

void Device::ProcessDatagramsForTest(std::span<PacketBuf> bufs, std::span<size_t> sizes,
                                     std::span<EndpointPtr> eps) {
  // With pooledBufs false, transport data is copied out of the caller's buffers. With inlineAll
  // true, every step runs on the calling thread.
  impl_->ProcessBatch(bufs, sizes, eps, false, true);
}

size_t Device::BuffersAllocated() const { return impl_->buffers.Allocated(); }
size_t Device::BuffersInUse() const { return impl_->buffers.InUse(); }
void Device::SetPreallocatedBuffersPerPool(uint32_t n) { impl_->buffers.SetReserve(n); }
uint32_t Device::PreallocatedBuffersPerPool() const { return static_cast<uint32_t>(impl_->buffers.Reserve()); }
uint32_t Device::MaxBatchSize() const { return static_cast<uint32_t>(impl_->maxBatch); }

}  // namespace sl::wg
