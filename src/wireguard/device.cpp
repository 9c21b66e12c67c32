#include "wireguard/device.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "core/format.hpp"
#include "core/queue.hpp"
#include "core/random.hpp"
#include "core/ratelimit.hpp"
#include "wireguard/allowedips.hpp"
#include "wireguard/cookie.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/ratelimiter.hpp"
#include "wireguard/replay.hpp"

namespace sl::wg {

namespace {

constexpr size_t kMaxPacket = 8192 + 128;  // MTU bound plus transport overhead
constexpr size_t kMaxStaged = 128;
constexpr size_t kHandshakeQueue = 1024;
constexpr size_t kPaddingMultiple = 16;

size_t PaddingFor(size_t size, size_t mtu) {
  size_t last = size;
  if (mtu && last > mtu) last %= mtu;
  size_t padded = (last + kPaddingMultiple - 1) & ~(kPaddingMultiple - 1);
  if (mtu && padded > mtu) padded = mtu;
  return padded - last;
}

std::string Hex(const uint8_t* b, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(2 * n);
  for (size_t i = 0; i < n; ++i) {
    s += d[b[i] >> 4];
    s += d[b[i] & 15];
  }
  return s;
}

bool ParseHexKey(std::string_view v, Bytes32& out) {
  if (v.size() != 64) return false;
  for (size_t i = 0; i < 32; ++i) {
    unsigned x = 0;
    auto r = std::from_chars(v.data() + 2 * i, v.data() + 2 * i + 2, x, 16);
    if (r.ec != std::errc() || r.ptr != v.data() + 2 * i + 2) return false;
    out[i] = static_cast<uint8_t>(x);
  }
  return true;
}

Error Invalid(std::string msg) { return Error(std::make_shared<IpcError>(EINVAL, std::move(msg))); }

struct Keypair {
  Bytes32 sendKey{};
  Bytes32 recvKey{};
  std::atomic<uint64_t> sendNonce{0};
  std::mutex replayMu;
  ReplayFilter replay;
  bool isInitiator = false;
  SteadyTime created;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  ~Keypair() {
    Wipe(sendKey);
    Wipe(recvKey);
  }
};
using KeypairPtr = std::shared_ptr<Keypair>;

struct Timer {
  SteadyTime due{};
  bool armed = false;
  void Mod(Duration d) {
    due = SteadyClock::now() + d;
    armed = true;
  }
  void Del() { armed = false; }
  bool Expired(SteadyTime now) const { return armed && now >= due; }
};

}  // namespace

struct Peer : std::enable_shared_from_this<Peer> {
  Bytes32 publicKey{};
  CookieGenerator cookieGen;
  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<int64_t> lastHandshakeNanos{0};  // unix nanoseconds, 0 = never

  std::mutex mu;  // guards everything below
  bool removed = false;
  Handshake handshake;
  SteadyTime lastSentHandshake{};
  SteadyTime lastInitiationConsumption{};
  KeypairPtr previous, current, next;
  EndpointPtr endpoint;
  Duration persistentKeepalive{0};
  std::deque<std::vector<uint8_t>> staged;
  Timer retransmitHandshake, sendKeepalive, newHandshake, zeroKeyMaterial, persistentKeepaliveTimer;
  int handshakeAttempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;
};
using PeerPtr = std::shared_ptr<Peer>;

struct IndexEntry {
  PeerPtr peer;
  KeypairPtr keypair;  // null while the index belongs to a handshake
};

struct HandshakeJob {
  std::array<uint8_t, kInitiationSize> data;
  size_t size = 0;
  EndpointPtr ep;
};

struct Device::Impl {
  Impl(std::unique_ptr<TunDevice> t, std::unique_ptr<Bind> b, DeviceOptions o)
      : tun(std::move(t)), bind(std::move(b)), opts(std::move(o)), T(opts.timers), handshakes(kHandshakeQueue) {}

  std::unique_ptr<TunDevice> tun;
  std::unique_ptr<Bind> bind;
  DeviceOptions opts;
  const TimerConstants T;

  // Configuration: identity, peers and allowed IPs.
  mutable std::shared_mutex cfgMu;
  StaticIdentity identity;
  std::map<Bytes32, PeerPtr> peers;
  AllowedIPs<Peer> allowed;
  uint16_t listenPort = 0;
  uint32_t fwmark = 0;
  CookieChecker cookieChecker;

  std::shared_mutex indexMu;
  std::unordered_map<uint32_t, IndexEntry> indexTable;

  std::mutex lifeMu;  // Up/Down/Close
  bool up = false;
  bool closed = false;
  // Receivers stop for Down and a rebind; the TUN reader only for Close.
  std::atomic<bool> receiversStop{false};
  std::atomic<bool> closing{false};
  std::atomic<bool> tunReaderFailed{false};
  std::atomic<bool> faultReported{false};
  std::thread tunReader, handshakeWorker, timerThread;
  std::vector<std::thread> receivers;
  std::pair<Context, CancelFunc> ctx = WithCancel(Background());
  BoundedQueue<HandshakeJob> handshakes;
  std::atomic<int64_t> underLoadUntil{0};
  Ratelimiter limiter;
  std::atomic<uint64_t> initiationsConsumed{0}, handshakesRateLimited{0};
  LogBudget writeErrLog, junkLog;

  const log::Entry& L() const { return opts.logger; }

  // Once per device: the owner decides what a broken packet device means
  // (the engine rebuilds the interface).
  void ReportFault(const Error& err) {
    if (faultReported.exchange(true)) return;
    if (opts.onFault) opts.onFault(err);
  }

  // Starts the TUN reader again if it ended on an error (lifeMu held).
  void EnsureTunReader() {
    if (!tunReaderFailed.load()) return;
    if (tunReader.joinable()) tunReader.join();
    tunReaderFailed.store(false);
    faultReported.store(false);
    tunReader = std::thread([this] { TunReadLoop(); });
  }

  // ---- index table

  uint32_t NewIndex(const PeerPtr& peer, KeypairPtr kp) {
    std::unique_lock lk(indexMu);
    for (;;) {
      uint32_t idx = RandomUint32();
      if (idx == 0 || indexTable.count(idx)) continue;
      indexTable.emplace(idx, IndexEntry{peer, std::move(kp)});
      return idx;
    }
  }
  void DropIndex(uint32_t idx) {
    if (!idx) return;
    std::unique_lock lk(indexMu);
    indexTable.erase(idx);
  }
  void SetIndexKeypair(uint32_t idx, const PeerPtr& peer, KeypairPtr kp) {
    std::unique_lock lk(indexMu);
    indexTable[idx] = IndexEntry{peer, std::move(kp)};
  }
  bool LookupIndex(uint32_t idx, IndexEntry& out) {
    std::shared_lock lk(indexMu);
    auto it = indexTable.find(idx);
    if (it == indexTable.end()) return false;
    out = it->second;
    return true;
  }

  // ---- keypairs (peer->mu held)

  void DeleteKeypair(KeypairPtr& kp) {
    if (!kp) return;
    DropIndex(kp->localIndex);
    kp.reset();
  }

  void ClearKeypairsLocked(Peer& p) {
    DeleteKeypair(p.previous);
    DeleteKeypair(p.current);
    DeleteKeypair(p.next);
  }

  // Derives the session of a completed handshake and files its keypair.
  KeypairPtr BeginSessionLocked(const PeerPtr& peer) {
    Peer& p = *peer;
    SessionKeys keys;
    if (!BeginSymmetricSession(p.handshake, keys)) return nullptr;
    auto kp = std::make_shared<Keypair>();
    kp->sendKey = keys.send;
    kp->recvKey = keys.recv;
    kp->isInitiator = keys.isInitiator;
    kp->created = SteadyClock::now();
    kp->localIndex = keys.localIndex;
    kp->remoteIndex = keys.remoteIndex;
    keys.Wipe();
    SetIndexKeypair(kp->localIndex, peer, kp);
    if (kp->isInitiator) {
      if (p.next) {
        DeleteKeypair(p.previous);
        p.previous = std::move(p.next);
        DeleteKeypair(p.current);
      } else {
        DeleteKeypair(p.previous);
        p.previous = std::move(p.current);
      }
      p.current = kp;
    } else {
      DeleteKeypair(p.next);
      DeleteKeypair(p.previous);
      p.next = kp;
    }
    // The handshake's index now belongs to the keypair.
    p.handshake.localIndex = 0;
    p.zeroKeyMaterial.Mod(T.rejectAfterTime * 3);
    return kp;
  }

  // A packet arrived under kp: a responder's next keypair becomes current.
  bool ReceivedWithKeypairLocked(Peer& p, const KeypairPtr& kp) {
    if (!p.next || p.next != kp) return false;
    DeleteKeypair(p.previous);
    p.previous = std::move(p.current);
    p.current = std::move(p.next);
    return true;
  }

  // ---- timers (peer->mu held)

  void TimersDataSent(Peer& p) {
    if (!p.newHandshake.armed) p.newHandshake.Mod(T.keepaliveTimeout + T.rekeyTimeout);
  }
  void TimersDataReceived(Peer& p) {
    if (!p.sendKeepalive.armed) p.sendKeepalive.Mod(T.keepaliveTimeout);
    else p.needAnotherKeepalive = true;
  }
  void TimersAnySent(Peer& p) { p.sendKeepalive.Del(); }
  void TimersAnyReceived(Peer& p) { p.newHandshake.Del(); }
  void TimersTraversal(Peer& p) {
    if (p.persistentKeepalive.count() > 0) p.persistentKeepaliveTimer.Mod(p.persistentKeepalive);
  }
  void TimersHandshakeInitiated(Peer& p) {
    Duration jitter(static_cast<int64_t>(RandomDouble() * static_cast<double>(T.maxJitter.count())));
    p.retransmitHandshake.Mod(T.rekeyTimeout + jitter);
  }
  void TimersHandshakeComplete(Peer& p) {
    p.retransmitHandshake.Del();
    p.handshakeAttempts = 0;
    p.sentLastMinuteHandshake = false;
    p.lastHandshakeNanos.store(Time::Now().UnixNanos());
  }

  // ---- sending

  void SendBuffer(const PeerPtr& peer, const EndpointPtr& ep, std::span<const uint8_t> buf) {
    if (!ep) return;
    std::span<const uint8_t> one[1] = {buf};
    if (auto err = bind->Send(one, ep)) {
      L().WithField("peer", WgKey(peer->publicKey).String()).Debugf("failed to send handshake: %v", err);
    }
  }

  void SendHandshakeInitiation(const PeerPtr& peer, bool isRetry) {
    Peer& p = *peer;
    uint8_t msg[kInitiationSize];
    EndpointPtr ep;
    // Lock order is configuration, then peer: copy the identity first.
    StaticIdentity id;
    {
      std::shared_lock cl(cfgMu);
      id = identity;
    }
    {
      std::lock_guard lk(p.mu);
      if (p.removed || !id.set) {
        id.Clear();
        return;
      }
      if (!isRetry) p.handshakeAttempts = 0;
      auto now = SteadyClock::now();
      if (p.lastSentHandshake != SteadyTime{} && now - p.lastSentHandshake < T.rekeyTimeout) {
        id.Clear();
        return;
      }
      p.lastSentHandshake = now;
      DropIndex(p.handshake.localIndex);
      uint32_t idx = NewIndex(peer, nullptr);
      Bytes32 eph = NewPrivateKey();
      bool ok = CreateInitiation(p.handshake, id, idx, eph, MakeTai64n(Time::Now()), msg);
      Wipe(eph);
      id.Clear();
      if (!ok) {
        DropIndex(idx);
        return;
      }
      p.cookieGen.AddMacs(msg, sizeof msg);
      TimersTraversal(p);
      TimersAnySent(p);
      TimersHandshakeInitiated(p);
      ep = p.endpoint;
    }
    if (!ep) {
      L().WithField("peer", WgKey(p.publicKey).String()).Debugf("no known endpoint for peer; handshake not sent");
      return;
    }
    SendBuffer(peer, ep, std::span<const uint8_t>(msg, sizeof msg));
  }

  // Encrypts and sends the staged packets, or starts a handshake when there
  // is no usable session.
  void SendStaged(const PeerPtr& peer) {
    Peer& p = *peer;
    std::vector<std::vector<uint8_t>> batch;
    KeypairPtr kp;
    EndpointPtr ep;
    bool needHandshake = false;
    {
      std::lock_guard lk(p.mu);
      if (p.removed || p.staged.empty()) return;
      kp = p.current;
      auto now = SteadyClock::now();
      if (!kp || now - kp->created >= T.rejectAfterTime ||
          kp->sendNonce.load() >= T.rejectAfterMessages) {
        needHandshake = true;
      } else {
        ep = p.endpoint;
        batch.assign(std::make_move_iterator(p.staged.begin()), std::make_move_iterator(p.staged.end()));
        p.staged.clear();
      }
    }
    if (needHandshake) {
      SendHandshakeInitiation(peer, false);
      return;
    }
    std::vector<std::span<const uint8_t>> out;
    out.reserve(batch.size());
    size_t mtu = static_cast<size_t>(tun->MTU());
    size_t data = 0;
    for (auto& pkt : batch) {
      size_t len = pkt.size() - kTransportHeaderSize;
      if (len > 0) ++data;  // the rest are keepalives
      size_t pad = PaddingFor(len, mtu);
      pkt.resize(kTransportHeaderSize + len + pad + kAeadTag, 0);
      EncryptInPlace(*kp, pkt.data(), len + pad);
      out.emplace_back(pkt.data(), pkt.size());
    }
    FinishSend(peer, kp, ep, out, data);
  }

  // buf holds space for the header, then the padded plaintext of size len
  // and room for the tag.
  void EncryptInPlace(Keypair& kp, uint8_t* buf, size_t len) {
    uint64_t nonce = kp.sendNonce.fetch_add(1);
    buf[0] = kMsgTransport;
    buf[1] = buf[2] = buf[3] = 0;
    WriteLE32(buf + 4, kp.remoteIndex);
    WriteLE64(buf + 8, nonce);
    Seal(buf + kTransportHeaderSize, kp.sendKey, nonce, ByteSpan(buf + kTransportHeaderSize, len), {});
  }

  // A keepalive must not arm the new-handshake timer: only data that goes
  // unanswered means the session may be dead.
  void FinishSend(const PeerPtr& peer, const KeypairPtr& kp, const EndpointPtr& ep,
                  std::span<const std::span<const uint8_t>> bufs, size_t dataPackets) {
    Peer& p = *peer;
    if (!ep) return;
    if (auto err = bind->Send(bufs, ep)) {
      L().WithField("peer", WgKey(p.publicKey).String()).Debugf("failed to send data packets: %v", err);
      return;
    }
    uint64_t bytes = 0;
    for (const auto& b : bufs) bytes += b.size();
    p.txBytes.fetch_add(bytes, std::memory_order_relaxed);
    bool rekey = false;
    {
      std::lock_guard lk(p.mu);
      TimersTraversal(p);
      TimersAnySent(p);
      if (dataPackets > 0) TimersDataSent(p);
      auto age = SteadyClock::now() - kp->created;
      rekey = kp->isInitiator && (kp->sendNonce.load() > T.rekeyAfterMessages || age > T.rekeyAfterTime);
    }
    if (rekey) SendHandshakeInitiation(peer, false);
  }

  void Stage(Peer& p, const uint8_t* pkt, size_t len) {
    std::vector<uint8_t> v(kTransportHeaderSize + len);
    if (len) std::memcpy(v.data() + kTransportHeaderSize, pkt, len);
    if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
    p.staged.push_back(std::move(v));
  }

  void SendKeepalive(const PeerPtr& peer) {
    {
      std::lock_guard lk(peer->mu);
      if (peer->removed) return;
      if (peer->staged.empty()) Stage(*peer, nullptr, 0);
    }
    SendStaged(peer);
  }

  // ---- the TUN reader: route, encrypt, send

  void TunReadLoop() {
    const size_t batch = tun->BatchSize();
    std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kMaxPacket));
    std::vector<PacketBuf> bufs(batch);
    for (size_t i = 0; i < batch; ++i) bufs[i] = PacketBuf(storage[i].data(), storage[i].size());
    std::vector<size_t> sizes(batch);
    std::vector<std::pair<Peer*, size_t>> routed;
    routed.reserve(batch);
    std::vector<std::span<const uint8_t>> out;
    out.reserve(batch);
    std::vector<PeerPtr> runPeers;
    runPeers.reserve(batch);
    const size_t mtu = static_cast<size_t>(tun->MTU());

    while (!closing.load()) {
      auto n = tun->Read(bufs, sizes, kTransportHeaderSize);
      if (!n) {
        if (closing.load()) return;
        L().Errorf("failed to read packet from TUN device: %v", n.error());
        tunReaderFailed.store(true);
        ReportFault(Errorf("read from TUN device: %w", n.error()));
        return;
      }
      routed.clear();
      runPeers.clear();
      {
        std::shared_lock lk(cfgMu);
        for (size_t i = 0; i < *n; ++i) {
          const uint8_t* pkt = bufs[i].data() + kTransportHeaderSize;
          size_t len = sizes[i];
          Peer* peer = nullptr;
          if (len >= 20 && (pkt[0] >> 4) == 4) peer = allowed.Lookup(pkt + 16, true);
          else if (len >= 40 && (pkt[0] >> 4) == 6) peer = allowed.Lookup(pkt + 24, false);
          if (peer && len + kTransportHeaderSize + kPaddingMultiple + kAeadTag <= kMaxPacket) routed.emplace_back(peer, i);
        }
        std::stable_sort(routed.begin(), routed.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // Take references while no peer can be removed under us.
        for (size_t r = 0; r < routed.size(); ++r) {
          if (r == 0 || routed[r].first != routed[r - 1].first) runPeers.push_back(routed[r].first->shared_from_this());
        }
      }
      size_t run = 0;
      for (size_t r = 0; r < routed.size(); ++run) {
        size_t e = r;
        while (e < routed.size() && routed[e].first == routed[r].first) ++e;
        SendRun(runPeers[run], bufs, sizes, routed, r, e, out, mtu);
        r = e;
      }
    }
  }

  void SendRun(const PeerPtr& peer, std::vector<PacketBuf>& bufs, std::vector<size_t>& sizes,
               const std::vector<std::pair<Peer*, size_t>>& routed, size_t from, size_t to,
               std::vector<std::span<const uint8_t>>& out, size_t mtu) {
    Peer& p = *peer;
    KeypairPtr kp;
    EndpointPtr ep;
    bool usable = false;
    {
      std::lock_guard lk(p.mu);
      if (p.removed) return;
      kp = p.current;
      ep = p.endpoint;
      usable = kp && SteadyClock::now() - kp->created < T.rejectAfterTime &&
               kp->sendNonce.load() + (to - from) < T.rejectAfterMessages && p.staged.empty();
      if (!usable) {
        for (size_t k = from; k < to; ++k) {
          size_t i = routed[k].second;
          Stage(p, bufs[i].data() + kTransportHeaderSize, sizes[i]);
        }
      }
    }
    if (!usable) {
      SendStaged(peer);
      return;
    }
    out.clear();
    for (size_t k = from; k < to; ++k) {
      size_t i = routed[k].second;
      size_t len = sizes[i];
      size_t pad = PaddingFor(len, mtu);
      uint8_t* buf = bufs[i].data();
      std::memset(buf + kTransportHeaderSize + len, 0, pad);
      EncryptInPlace(*kp, buf, len + pad);
      out.emplace_back(buf, kTransportHeaderSize + len + pad + kAeadTag);
    }
    FinishSend(peer, kp, ep, out, to - from);
  }

  // ---- receiving

  struct RunState {
    PeerPtr peer;
    EndpointPtr ep;
    KeypairPtr kp;
    bool data = false;
    bool rotated = false;
    uint64_t bytes = 0;
  };

  void FlushRun(RunState& r) {
    if (!r.peer) return;
    Peer& p = *r.peer;
    p.rxBytes.fetch_add(r.bytes, std::memory_order_relaxed);
    bool sendStaged = false, lastMinute = false;
    {
      std::lock_guard lk(p.mu);
      if (!p.removed) {
        if (r.ep && p.endpoint != r.ep) p.endpoint = r.ep;
        TimersAnyReceived(p);
        TimersTraversal(p);
        if (r.data) TimersDataReceived(p);
        if (r.rotated) {
          TimersHandshakeComplete(p);
          sendStaged = !p.staged.empty();
        }
        if (r.kp && r.kp->isInitiator && !p.sentLastMinuteHandshake &&
            SteadyClock::now() - r.kp->created > T.rejectAfterTime - T.keepaliveTimeout - T.rekeyTimeout) {
          p.sentLastMinuteHandshake = true;
          lastMinute = true;
        }
      }
    }
    if (sendStaged) SendStaged(r.peer);
    if (lastMinute) SendHandshakeInitiation(r.peer, false);
    r = RunState{};
  }

  void ReceiveLoop(ReceiveFunc recv) {
    const size_t batch = bind->BatchSize();
    std::vector<std::vector<uint8_t>> storage(batch, std::vector<uint8_t>(kMaxPacket));
    std::vector<PacketBuf> bufs(batch);
    for (size_t i = 0; i < batch; ++i) bufs[i] = PacketBuf(storage[i].data(), storage[i].size());
    std::vector<size_t> sizes(batch);
    std::vector<EndpointPtr> eps(batch);
    std::vector<PacketBuf> toTun;
    std::vector<size_t> toTunSizes;
    toTun.reserve(batch);
    toTunSizes.reserve(batch);

    while (!receiversStop.load() && !closing.load()) {
      auto n = recv(bufs, sizes, eps);
      if (!n) {
        if (!receiversStop.load() && !closing.load()) L().Debugf("receive loop ended: %v", n.error());
        return;
      }
      ProcessBatch(std::span<PacketBuf>(bufs.data(), *n), sizes, eps, toTun, toTunSizes, false);
    }
  }

  // One received batch: transport data is decrypted in place and written
  // to the packet device; handshake messages go to the handshake worker
  // (or are handled here when `inlineHandshakes`, for tests and fuzzing).
  void ProcessBatch(std::span<PacketBuf> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps,
                    std::vector<PacketBuf>& toTun, std::vector<size_t>& toTunSizes, bool inlineHandshakes) {
    toTun.clear();
    toTunSizes.clear();
    RunState run;
    for (size_t i = 0; i < bufs.size(); ++i) {
      size_t size = std::min(sizes[i], bufs[i].size());
      if (size < 4) continue;
      uint8_t* buf = bufs[i].data();
      uint32_t type = ReadLE32(buf);
      if (type == kMsgTransport && size >= kTransportMinSize) {
        ReceiveTransport(buf, size, eps[i], run, toTun, toTunSizes, bufs[i]);
      } else if ((type == kMsgInitiation && size == kInitiationSize) ||
                 (type == kMsgResponse && size == kResponseSize) ||
                 (type == kMsgCookieReply && size == kCookieReplySize)) {
        HandshakeJob job;
        std::memcpy(job.data.data(), buf, size);
        job.size = size;
        job.ep = eps[i];
        if (inlineHandshakes) {
          HandleHandshake(job, opts.assumeUnderLoad || (i & 1) != 0);
        } else if (!handshakes.TryPush(std::move(job))) {
          log::Limitedf(junkLog, L(), log::Level::Debug, "dropping handshake packet: queue full");
        }
      }
      eps[i].reset();
    }
    FlushRun(run);
    if (!toTun.empty()) {
      if (auto err = tun->Write(toTun, toTunSizes, kTransportHeaderSize)) {
        if (!closing.load()) log::Limitedf(writeErrLog, L(), log::Level::Error, "failed to write packets to TUN device: %v", err);
      }
    }
  }

  void ReceiveTransport(uint8_t* buf, size_t size, const EndpointPtr& ep, RunState& run,
                        std::vector<PacketBuf>& toTun, std::vector<size_t>& toTunSizes, PacketBuf whole) {
    IndexEntry e;
    if (!LookupIndex(ReadLE32(buf + 4), e) || !e.keypair) return;
    Keypair& kp = *e.keypair;
    if (SteadyClock::now() - kp.created >= T.rejectAfterTime) return;
    uint64_t counter = ReadLE64(buf + 8);
    uint8_t* payload = buf + kTransportHeaderSize;
    size_t clen = size - kTransportHeaderSize;
    if (!Open(payload, kp.recvKey, counter, ByteSpan(payload, clen), {})) return;
    {
      std::lock_guard lk(kp.replayMu);
      if (!kp.replay.ValidateCounter(counter, T.rejectAfterMessages)) return;
    }
    if (run.peer != e.peer) {
      FlushRun(run);
      run.peer = e.peer;
    }
    run.ep = ep;
    run.kp = e.keypair;
    run.bytes += size;
    {
      std::lock_guard lk(e.peer->mu);
      if (ReceivedWithKeypairLocked(*e.peer, e.keypair)) run.rotated = true;
    }
    size_t plen = clen - kAeadTag;
    if (plen == 0) return;  // keepalive
    size_t pktLen;
    Peer* src = nullptr;
    {
      std::shared_lock lk(cfgMu);
      uint8_t v = payload[0] >> 4;
      if (v == 4 && plen >= 20) {
        pktLen = (size_t(payload[2]) << 8) | payload[3];
        if (pktLen < 20 || pktLen > plen) return;
        src = allowed.Lookup(payload + 12, true);
      } else if (v == 6 && plen >= 40) {
        pktLen = ((size_t(payload[4]) << 8) | payload[5]) + 40;
        if (pktLen > plen) return;
        src = allowed.Lookup(payload + 8, false);
      } else {
        return;
      }
    }
    if (src != e.peer.get()) {
      log::Limitedf(junkLog, L().WithField("peer", WgKey(e.peer->publicKey).String()), log::Level::Debug, "packet has unallowed source IP");
      return;
    }
    run.data = true;
    toTun.push_back(whole);
    toTunSizes.push_back(pktLen);
  }

  // ---- handshakes

  void HandshakeLoop() {
    auto& c = ctx.first;
    while (auto job = handshakes.Pop(c)) {
      size_t pending = handshakes.Size();
      auto nowNs = SteadyClock::now().time_since_epoch().count();
      if (pending >= kHandshakeQueue / 8) underLoadUntil.store(nowNs + 1000000000LL);
      bool underLoad = opts.assumeUnderLoad || underLoadUntil.load() > nowNs;
      HandleHandshake(*job, underLoad);
    }
  }

  void HandleHandshake(HandshakeJob& job, bool underLoad) {
    uint8_t* msg = job.data.data();
    ByteSpan whole(msg, job.size);
    if (msg[0] == kMsgCookieReply) {
      IndexEntry e;
      if (!LookupIndex(ReadLE32(msg + 4), e)) return;
      if (!e.peer->cookieGen.ConsumeReply(msg)) {
        log::Limitedf(junkLog, L(), log::Level::Debug, "could not decrypt invalid cookie reply");
      }
      return;
    }
    if (!cookieChecker.CheckMac1(whole)) {
      log::Limitedf(junkLog, L(), log::Level::Debug, "received packet with invalid mac1");
      return;
    }
    if (underLoad) {
      std::string src = job.ep->DstToBytes();
      ByteSpan srcBytes(reinterpret_cast<const uint8_t*>(src.data()), src.size());
      if (!cookieChecker.CheckMac2(whole, srcBytes)) {
        uint8_t reply[kCookieReplySize];
        cookieChecker.CreateReply(whole, ReadLE32(msg + 4), srcBytes, reply);
        std::span<const uint8_t> one[1] = {std::span<const uint8_t>(reply, sizeof reply)};
        (void)bind->Send(one, job.ep);
        return;
      }
      // A valid cookie proves the address, not good intent: each source
      // still gets only a few expensive handshakes per second.
      if (!limiter.Allow(job.ep->DstAddrPort().Addr())) {
        handshakesRateLimited.fetch_add(1, std::memory_order_relaxed);
        return;
      }
    }
    if (msg[0] == kMsgInitiation) HandleInitiation(msg, job.ep);
    else HandleResponse(msg, job.ep);
  }

  void HandleInitiation(const uint8_t* msg, const EndpointPtr& ep) {
    StaticIdentity id;
    PeerPtr peer;
    {
      std::shared_lock lk(cfgMu);
      id = identity;
    }
    initiationsConsumed.fetch_add(1, std::memory_order_relaxed);
    auto consumed = ConsumeInitiation(id, msg, [&](const Bytes32& remote) -> std::optional<Bytes32> {
      std::shared_lock lk(cfgMu);
      auto it = peers.find(remote);
      if (it == peers.end()) return std::nullopt;
      peer = it->second;
      std::lock_guard pl(peer->mu);
      if (!peer->handshake.staticStaticValid) return std::nullopt;
      return peer->handshake.precomputedStaticStatic;
    });
    if (!consumed || !peer) {
      id.Clear();
      log::Limitedf(junkLog, L(), log::Level::Debug, "received invalid initiation message");
      return;
    }
    Peer& p = *peer;
    uint8_t resp[kResponseSize];
    {
      std::lock_guard lk(p.mu);
      if (p.removed) return;
      // Replayed or stale initiations, and floods, are ignored.
      if (!(consumed->timestamp > p.handshake.lastTimestamp)) return;
      auto now = SteadyClock::now();
      if (p.lastInitiationConsumption != SteadyTime{} &&
          now - p.lastInitiationConsumption < T.handshakeInitiationRate) {
        return;
      }
      p.lastInitiationConsumption = now;
      DropIndex(p.handshake.localIndex);
      p.handshake.localIndex = 0;
      AcceptInitiation(p.handshake, *consumed);
      p.endpoint = ep;
      TimersAnyReceived(p);
      TimersTraversal(p);

      uint32_t idx = NewIndex(peer, nullptr);
      Bytes32 eph = NewPrivateKey();
      bool ok = CreateResponse(p.handshake, idx, eph, resp);
      Wipe(eph);
      if (!ok) {
        DropIndex(idx);
        return;
      }
      p.cookieGen.AddMacs(resp, sizeof resp);
      if (!BeginSessionLocked(peer)) return;
      TimersTraversal(p);
      TimersAnySent(p);
    }
    id.Clear();
    SendBuffer(peer, ep, std::span<const uint8_t>(resp, sizeof resp));
  }

  void HandleResponse(const uint8_t* msg, const EndpointPtr& ep) {
    IndexEntry e;
    if (!LookupIndex(ReadLE32(msg + 8), e) || e.keypair) return;
    StaticIdentity id;
    {
      std::shared_lock lk(cfgMu);
      id = identity;
    }
    Peer& p = *e.peer;
    bool ok = false;
    {
      std::lock_guard lk(p.mu);
      if (p.removed) return;
      ok = ConsumeResponse(p.handshake, id, msg);
      if (ok) {
        p.endpoint = ep;
        TimersAnyReceived(p);
        TimersTraversal(p);
        ok = BeginSessionLocked(e.peer) != nullptr;
        if (ok) TimersHandshakeComplete(p);
      }
    }
    id.Clear();
    if (!ok) {
      log::Limitedf(junkLog, L(), log::Level::Debug, "received invalid response message");
      return;
    }
    // Confirm the session to the responder at once.
    SendKeepalive(e.peer);
  }

  // ---- timer thread

  void TimerLoop() {
    auto& c = ctx.first;
    while (!c.WaitFor(T.tick)) {
      std::vector<PeerPtr> all;
      {
        std::shared_lock lk(cfgMu);
        for (auto& [k, p] : peers) all.push_back(p);
      }
      for (auto& peer : all) RunTimers(peer);
    }
  }

  void RunTimers(const PeerPtr& peer) {
    Peer& p = *peer;
    bool retransmit = false, keepalive = false, newHandshake = false, persistent = false;
    auto now = SteadyClock::now();
    {
      std::lock_guard lk(p.mu);
      if (p.removed) return;
      if (p.retransmitHandshake.Expired(now)) {
        p.retransmitHandshake.Del();
        const int maxAttempts = static_cast<int>(T.rekeyAttemptTime / T.rekeyTimeout);
        if (p.handshakeAttempts > maxAttempts) {
          L().WithField("peer", WgKey(p.publicKey).String())
              .Debugf("handshake did not complete after %d attempts, giving up", maxAttempts + 2);
          p.sendKeepalive.Del();
          p.staged.clear();
          if (!p.zeroKeyMaterial.armed) p.zeroKeyMaterial.Mod(T.rejectAfterTime * 3);
        } else {
          ++p.handshakeAttempts;
          if (p.endpoint) p.endpoint->ClearSrc();
          retransmit = true;
        }
      }
      if (p.sendKeepalive.Expired(now)) {
        p.sendKeepalive.Del();
        keepalive = true;
        if (p.needAnotherKeepalive) {
          p.needAnotherKeepalive = false;
          p.sendKeepalive.Mod(T.keepaliveTimeout);
        }
      }
      if (p.newHandshake.Expired(now)) {
        p.newHandshake.Del();
        if (p.endpoint) p.endpoint->ClearSrc();
        newHandshake = true;
      }
      if (p.zeroKeyMaterial.Expired(now)) {
        p.zeroKeyMaterial.Del();
        ClearKeypairsLocked(p);
        DropIndex(p.handshake.localIndex);
        p.handshake.Clear();
      }
      if (p.persistentKeepaliveTimer.Expired(now)) {
        p.persistentKeepaliveTimer.Del();
        persistent = p.persistentKeepalive.count() > 0;
      }
    }
    if (retransmit) {
      // A retry ignores the once-per-timeout limit that guards new attempts.
      {
        std::lock_guard lk(p.mu);
        p.lastSentHandshake = SteadyTime{};
      }
      SendHandshakeInitiation(peer, true);
    }
    if (newHandshake) SendHandshakeInitiation(peer, false);
    if (keepalive || persistent) SendKeepalive(peer);
  }

  // ---- configuration

  void RemovePeerLocked(std::map<Bytes32, PeerPtr>::iterator it) {
    PeerPtr peer = it->second;
    allowed.RemoveByPeer(peer.get());
    peers.erase(it);
    std::lock_guard lk(peer->mu);
    peer->removed = true;
    ClearKeypairsLocked(*peer);
    DropIndex(peer->handshake.localIndex);
    peer->handshake.Clear();
    Wipe(peer->handshake.presharedKey);
    Wipe(peer->handshake.precomputedStaticStatic);
    peer->handshake.staticStaticValid = false;
    peer->staged.clear();
  }

  void SetPrivateKeyLocked(const Bytes32& key) {
    bool zero = key == Bytes32{};
    if (zero) identity.Clear();
    else identity.Set(key);
    // A peer with our own public key cannot exist.
    if (!zero) {
      auto self = peers.find(identity.pub);
      if (self != peers.end()) RemovePeerLocked(self);
    }
    cookieChecker.Init(identity.pub);
    for (auto& [pub, peer] : peers) {
      std::lock_guard lk(peer->mu);
      peer->handshake.staticStaticValid =
          !zero && X25519(peer->handshake.precomputedStaticStatic, identity.priv, peer->publicKey);
      ClearKeypairsLocked(*peer);
    }
  }

  Error Rebind(uint16_t port);

  Error Set(std::string_view config);
  std::string Get(bool withPrivateKey = true);
};

Error Device::Impl::Rebind(uint16_t port) {
  // Called with lifeMu held and the device up.
  receiversStop.store(true);
  bind->Close();
  for (auto& t : receivers) t.join();
  receivers.clear();
  receiversStop.store(false);
  EnsureTunReader();
  auto opened = bind->Open(port);
  if (!opened) return opened.error();
  {
    std::unique_lock lk(cfgMu);
    listenPort = opened->port;
  }
  if (fwmark) (void)bind->SetMark(fwmark);
  for (auto& r : opened->receivers) receivers.emplace_back([this, r] { ReceiveLoop(r); });
  return Error();
}

Error Device::Impl::Set(std::string_view config) {
  // Parse everything first so a bad line changes nothing.
  struct PeerOp {
    Bytes32 pub{};
    bool remove = false, updateOnly = false, replaceAllowed = false;
    std::optional<Bytes32> psk;
    std::optional<std::string> endpoint;
    std::optional<uint16_t> keepalive;
    std::vector<Prefix> allowedIPs;
  };
  std::optional<Bytes32> privateKey;
  std::optional<uint16_t> port;
  std::optional<uint32_t> mark;
  bool replacePeers = false;
  std::vector<PeerOp> ops;

  size_t pos = 0;
  while (pos < config.size()) {
    size_t nl = config.find('\n', pos);
    std::string_view line = config.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? config.size() : nl + 1;
    if (line.empty()) break;
    size_t eq = line.find('=');
    // The line may hold a key: say where it went wrong, not what it said.
    if (eq == std::string_view::npos) return Invalid(Sprintf("failed to parse line (%d bytes without '=')", line.size()));
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    auto parseUint = [&](uint64_t max, uint64_t& out) {
      auto r = std::from_chars(value.data(), value.data() + value.size(), out);
      return r.ec == std::errc() && r.ptr == value.data() + value.size() && out <= max;
    };
    if (ops.empty()) {
      if (key == "private_key") {
        Bytes32 k;
        if (!ParseHexKey(value, k)) return Invalid("failed to set private_key: invalid key");
        privateKey = k;
        continue;
      }
      if (key == "listen_port") {
        uint64_t v;
        if (!parseUint(65535, v)) return Invalid(Sprintf("failed to parse listen_port: %q", std::string(value)));
        port = static_cast<uint16_t>(v);
        continue;
      }
      if (key == "fwmark") {
        uint64_t v = 0;
        if (!value.empty() && !parseUint(0xffffffffULL, v)) {
          return Invalid(Sprintf("invalid fwmark: %q", std::string(value)));
        }
        mark = static_cast<uint32_t>(v);
        continue;
      }
      if (key == "replace_peers") {
        if (value != "true") return Invalid(Sprintf("failed to set replace_peers, invalid value: %q", std::string(value)));
        replacePeers = true;
        continue;
      }
    }
    if (key == "public_key") {
      PeerOp op;
      if (!ParseHexKey(value, op.pub)) return Invalid("failed to get peer by public key: invalid key");
      ops.push_back(std::move(op));
      continue;
    }
    if (ops.empty()) return Invalid(Sprintf("invalid UAPI device key: %q", std::string(key)));
    PeerOp& op = ops.back();
    if (key == "update_only") {
      if (value != "true") return Invalid(Sprintf("failed to set update only, invalid value: %q", std::string(value)));
      op.updateOnly = true;
    } else if (key == "remove") {
      if (value != "true") return Invalid(Sprintf("failed to set remove, invalid value: %q", std::string(value)));
      op.remove = true;
    } else if (key == "preshared_key") {
      Bytes32 k;
      if (!ParseHexKey(value, k)) return Invalid("failed to set preshared key: invalid key");
      op.psk = k;
    } else if (key == "endpoint") {
      op.endpoint = std::string(value);
      auto ep = bind->ParseEndpoint(*op.endpoint);
      if (!ep) return Invalid(Sprintf("failed to set endpoint %s: %v", std::string(value), ep.error()));
    } else if (key == "persistent_keepalive_interval") {
      uint64_t v;
      if (!parseUint(65535, v)) {
        return Invalid(Sprintf("failed to set persistent keepalive interval: %q", std::string(value)));
      }
      op.keepalive = static_cast<uint16_t>(v);
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Invalid(Sprintf("failed to replace allowedips, invalid value: %q", std::string(value)));
      op.replaceAllowed = true;
    } else if (key == "allowed_ip") {
      auto p = Prefix::Parse(value);
      if (!p) return Invalid(Sprintf("failed to set allowed ip: %v", p.error()));
      op.allowedIPs.push_back(*p);
    } else if (key == "protocol_version") {
      if (value != "1") return Invalid(Sprintf("invalid protocol version: %q", std::string(value)));
    } else {
      return Invalid(Sprintf("invalid UAPI peer key: %q", std::string(key)));
    }
  }

  std::vector<PeerPtr> keepaliveNow;
  {
    std::unique_lock lk(cfgMu);
    if (privateKey) SetPrivateKeyLocked(*privateKey);
    if (mark) fwmark = *mark;
    if (replacePeers) {
      while (!peers.empty()) RemovePeerLocked(peers.begin());
    }
    for (auto& op : ops) {
      if (identity.set && op.pub == identity.pub) continue;  // never a peer of ourselves
      auto it = peers.find(op.pub);
      if (op.remove) {
        if (it != peers.end()) RemovePeerLocked(it);
        continue;
      }
      if (it == peers.end()) {
        if (op.updateOnly) continue;
        auto peer = std::make_shared<Peer>();
        peer->publicKey = op.pub;
        peer->cookieGen.Init(op.pub);
        peer->handshake.remoteStatic = op.pub;
        peer->handshake.staticStaticValid =
            identity.set && X25519(peer->handshake.precomputedStaticStatic, identity.priv, op.pub);
        it = peers.emplace(op.pub, peer).first;
      }
      PeerPtr peer = it->second;
      if (op.replaceAllowed) allowed.RemoveByPeer(peer.get());
      for (const auto& p : op.allowedIPs) allowed.Insert(p, peer.get());
      std::lock_guard pl(peer->mu);
      if (op.psk) peer->handshake.presharedKey = *op.psk;
      if (op.endpoint) peer->endpoint = *bind->ParseEndpoint(*op.endpoint);
      if (op.keepalive) {
        Duration old = peer->persistentKeepalive;
        peer->persistentKeepalive = std::chrono::seconds(*op.keepalive);
        if (old.count() == 0 && *op.keepalive > 0) keepaliveNow.push_back(peer);
      }
    }
  }
  if (mark) (void)bind->SetMark(*mark);
  if (port) {
    std::lock_guard lk(lifeMu);
    if (up && *port != listenPort) {
      if (auto err = Rebind(*port)) {
        return Error(std::make_shared<IpcError>(EADDRINUSE, Sprintf("failed to set listen_port: %v", err)));
      }
    } else if (!up) {
      std::unique_lock cl(cfgMu);
      listenPort = *port;
    }
  }
  bool isUp;
  {
    std::lock_guard lk(lifeMu);
    isUp = up;
  }
  if (isUp) {
    for (auto& peer : keepaliveNow) SendKeepalive(peer);
  }
  return Error();
}

std::string Device::Impl::Get(bool withPrivateKey) {
  std::string out;
  std::shared_lock lk(cfgMu);
  if (identity.set && withPrivateKey) out += "private_key=" + Hex(identity.priv.data(), 32) + "\n";
  if (listenPort) out += Sprintf("listen_port=%d\n", listenPort);
  if (fwmark) out += Sprintf("fwmark=%d\n", fwmark);
  for (auto& [pub, peer] : peers) {
    std::lock_guard pl(peer->mu);
    out += "public_key=" + Hex(pub.data(), 32) + "\n";
    out += "preshared_key=" + Hex(peer->handshake.presharedKey.data(), 32) + "\n";
    out += "protocol_version=1\n";
    if (peer->endpoint) out += "endpoint=" + peer->endpoint->DstToString() + "\n";
    int64_t ns = peer->lastHandshakeNanos.load();
    out += Sprintf("last_handshake_time_sec=%d\n", ns / 1000000000);
    out += Sprintf("last_handshake_time_nsec=%d\n", ns % 1000000000);
    out += Sprintf("tx_bytes=%d\n", peer->txBytes.load());
    out += Sprintf("rx_bytes=%d\n", peer->rxBytes.load());
    out += Sprintf("persistent_keepalive_interval=%d\n",
                   std::chrono::duration_cast<std::chrono::seconds>(peer->persistentKeepalive).count());
    for (const auto& p : allowed.EntriesForPeer(peer.get())) out += "allowed_ip=" + p.String() + "\n";
  }
  return out;
}

// ---- public surface

Device::Device(std::unique_ptr<TunDevice> tun, std::unique_ptr<Bind> bind, DeviceOptions opts)
    : impl_(std::make_unique<Impl>(std::move(tun), std::move(bind), std::move(opts))) {
  Impl& d = *impl_;
  d.tunReader = std::thread([&d] { d.TunReadLoop(); });
  d.handshakeWorker = std::thread([&d] { d.HandshakeLoop(); });
  d.timerThread = std::thread([&d] { d.TimerLoop(); });
}

Device::~Device() { Close(); }

Error Device::Up() {
  Impl& d = *impl_;
  std::lock_guard lk(d.lifeMu);
  if (d.closed) return Errorf("device closed");
  if (d.up) return Error();
  uint16_t port;
  {
    std::shared_lock cl(d.cfgMu);
    port = d.listenPort;
  }
  d.receiversStop.store(false);
  d.EnsureTunReader();
  auto opened = d.bind->Open(port);
  if (!opened) return Errorf("bring device up: %w", opened.error());
  {
    std::unique_lock cl(d.cfgMu);
    d.listenPort = opened->port;
  }
  if (d.fwmark) (void)d.bind->SetMark(d.fwmark);
  for (auto& r : opened->receivers) d.receivers.emplace_back([&d, r] { d.ReceiveLoop(r); });
  d.up = true;
  return Error();
}

Error Device::Down() {
  Impl& d = *impl_;
  std::lock_guard lk(d.lifeMu);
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
    d.closed = true;
    d.up = false;
  }
  d.closing.store(true);
  d.receiversStop.store(true);
  d.ctx.second();
  d.handshakes.Close();
  d.bind->Close();
  d.tun->Close();
  for (auto& t : d.receivers) t.join();
  d.receivers.clear();
  if (d.tunReader.joinable()) d.tunReader.join();
  if (d.handshakeWorker.joinable()) d.handshakeWorker.join();
  if (d.timerThread.joinable()) d.timerThread.join();
  std::unique_lock cl(d.cfgMu);
  while (!d.peers.empty()) d.RemovePeerLocked(d.peers.begin());
  d.identity.Clear();
}

Error Device::IpcSet(std::string_view config) { return impl_->Set(config); }
std::string Device::IpcGet(bool withPrivateKey) { return impl_->Get(withPrivateKey); }

HandshakeCounters Device::Counters() const {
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
  std::shared_lock lk(impl_->cfgMu);
  for (auto& [pub, peer] : impl_->peers) {
    PeerStats s;
    s.publicKey = WgKey(pub);
    std::lock_guard pl(peer->mu);
    if (peer->endpoint) s.endpoint = peer->endpoint->DstToString();
    int64_t ns = peer->lastHandshakeNanos.load();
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
  std::vector<PacketBuf> toTun;
  std::vector<size_t> toTunSizes;
  impl_->ProcessBatch(bufs, sizes, eps, toTun, toTunSizes, true);
}

void Device::IpcHandle(int fd) {
  std::string in;
  char buf[4096];
  auto writeAll = [&](const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return false;
      }
      off += static_cast<size_t>(n);
    }
    return true;
  };
  for (;;) {
    // An operation is a first line, then key=value lines up to a blank line.
    size_t end;
    while ((end = in.find("\n\n")) == std::string::npos && !(in.size() >= 1 && in == "\n")) {
      if (in.size() > (1 << 20)) return;  // nobody configures a device with a megabyte
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (end == std::string::npos) return;
    std::string op = in.substr(0, end + 1);
    in.erase(0, end + 2);
    size_t nl = op.find('\n');
    std::string verb = op.substr(0, nl);
    std::string body = op.substr(nl + 1);
    std::string reply;
    if (verb == "get=1") {
      reply = impl_->Get() + "errno=0\n\n";
    } else if (verb == "set=1") {
      Error err = impl_->Set(body);
      int code = 0;
      if (err) {
        const auto* ie = As<IpcError>(err);
        code = ie ? ie->Errno() : EIO;
        impl_->L().Errorf("uapi set: %v", err);
      }
      reply = Sprintf("errno=%d\n\n", code);
    } else {
      reply = Sprintf("errno=%d\n\n", EINVAL);
    }
    bool sent = writeAll(reply);
    Wipe(reply.data(), reply.size());  // a get answer holds the private key
    if (!sent) return;
  }
}

}  // namespace sl::wg
