// The send path: packets read from the packet device are routed to their
// peer by destination, gathered into chunks per peer, sealed in place
// behind the transport header and sent in order, a peer's run in one call
// to the bind (which makes UDP GSO messages of it). Packets for a peer
// without a usable session wait, copied, until a handshake completes.
#include <algorithm>
#include <cstring>

#include "core/format.hpp"
#include "wireguard/device_impl.hpp"

namespace sl::wg {

void Device::Impl::SendBuffer(const PeerPtr& peer, const EndpointPtr& ep, std::span<const uint8_t> buf) {
  if (!ep) return;
  std::span<const uint8_t> one[1] = {buf};
  if (auto err = bind->Send(one, ep)) {
    L().WithField("peer", WgKey(peer->publicKey).String()).Debugf("failed to send handshake: %v", err);
  }
}

void Device::Impl::Stage(Peer& p, const uint8_t* pkt, size_t len) {
  std::vector<uint8_t> v(kTransportHeaderSize + len);
  if (len) std::memcpy(v.data() + kTransportHeaderSize, pkt, len);
  if (p.staged.size() >= kMaxStaged) p.staged.pop_front();
  p.staged.push_back(std::move(v));
}

void Device::Impl::SendKeepalive(const PeerPtr& peer) {
  {
    std::lock_guard lk(peer->mu);
    if (peer->removed) return;
    if (peer->staged.empty()) Stage(*peer, nullptr, 0);
  }
  SendStaged(peer);
}

// Sends the staged packets, or starts a handshake when there is no usable
// session.
void Device::Impl::SendStaged(const PeerPtr& peer) {
  Peer& p = *peer;
  std::deque<std::vector<uint8_t>> batch;
  KeypairPtr kp;
  EndpointPtr ep;
  bool needHandshake = false;
  {
    std::lock_guard lk(p.mu);
    if (p.removed || p.staged.empty()) return;
    kp = p.current;
    auto now = SteadyClock::now();
    if (!kp || now - kp->created >= T.rejectAfterTime ||
        kp->sendNonce.load() + p.staged.size() >= T.rejectAfterMessages) {
      needHandshake = true;
    } else {
      ep = p.endpoint;
      batch.swap(p.staged);
    }
  }
  if (needHandshake) {
    SendHandshakeInitiation(peer, false);
    return;
  }
  Chunk* c = nullptr;
  for (auto& v : batch) {
    if (!c) {
      c = chunks.Get();
      c->tx = true;
      c->peer = peer;
      c->kp = kp;
      c->ep = ep;
    }
    const size_t len = v.size() - kTransportHeaderSize;
    uint8_t* b = buffers.GetOne();
    std::memcpy(b + kTransportHeaderSize, v.data() + kTransportHeaderSize, len);
    c->bufs[c->n] = b;
    c->sizes[c->n] = static_cast<uint32_t>(len);
    if (len) c->dataPackets++;
    if (++c->n == Chunk::kMaxPackets) {
      Submit(c, true);
      c = nullptr;
    }
  }
  if (c) Submit(c, true);
}

void Device::Impl::SealChunk(Chunk& c) {
  Keypair& kp = *c.kp;
  AeadCtx* aead = kp.sealers.Take(kp.sendKey);
  for (uint32_t k = 0; k < c.n; ++k) {
    uint8_t* buf = c.bufs[k];
    const size_t len = c.sizes[k];
    const size_t pad = PaddingFor(len, mtu);
    std::memset(buf + kTransportHeaderSize + len, 0, pad);
    const uint64_t nonce = c.firstNonce + k;
    buf[0] = kMsgTransport;
    buf[1] = buf[2] = buf[3] = 0;
    WriteLE32(buf + 4, kp.remoteIndex);
    WriteLE64(buf + 8, nonce);
    SealWith(aead, buf + kTransportHeaderSize, kp.sendKey, nonce, ByteSpan(buf + kTransportHeaderSize, len + pad));
    c.sizes[k] = static_cast<uint32_t>(kTransportHeaderSize + len + pad + kAeadTag);
  }
  kp.sealers.Give(aead);
}

// A keepalive must not arm the new-handshake timer: only data that goes
// unanswered means the session may be dead. The timers move before the
// datagrams leave: the answer may be back (and disarm them) before the
// send returns.
void Device::Impl::DeliverTx(Chunk* list) {
  thread_local std::vector<std::span<const uint8_t>> out;
  const PeerPtr peer = list->peer;  // every chunk of a list is this peer's
  Peer& p = *peer;
  bool anyEp = false, anyData = false;
  for (Chunk* c = list; c; c = c->next) {
    anyEp |= c->ep != nullptr;
    anyData |= c->dataPackets > 0;
  }
  bool removed;
  {
    std::lock_guard lk(p.mu);
    removed = p.removed;
    if (!removed && anyEp) {
      TimersTraversal(p);
      TimersAnySent(p);
      if (anyData) TimersDataSent(p);
    }
  }
  uint64_t bytes = 0;
  bool sent = false;
  KeypairPtr kp;
  for (Chunk* c = list; c;) {
    // Chunks to one endpoint go in one call.
    const EndpointPtr ep = c->ep;
    out.clear();
    uint64_t runBytes = 0;
    Chunk* e = c;
    for (; e && e->ep == ep; e = e->next) {
      for (uint32_t k = 0; k < e->n; ++k) {
        out.emplace_back(e->bufs[k], e->sizes[k]);
        runBytes += e->sizes[k];
      }
      kp = e->kp;
    }
    if (ep && !removed) {
      if (auto err = bind->Send(out, ep)) {
        log::Limitedf(sendErrLog, L().WithField("peer", WgKey(p.publicKey).String()), log::Level::Debug,
                      "failed to send data packets: %v", err);
      } else {
        sent = true;
        bytes += runBytes;
      }
    }
    while (c != e) {
      Chunk* nx = c->next;
      Release(c);
      c = nx;
    }
  }
  if (!sent) return;
  p.txBytes.fetch_add(bytes, std::memory_order_relaxed);
  bool rekey = false;
  {
    std::lock_guard lk(p.mu);
    if (p.removed) return;
    auto age = SteadyClock::now() - kp->created;
    rekey = kp->isInitiator && (kp->sendNonce.load() > T.rekeyAfterMessages || age > T.rekeyAfterTime);
  }
  if (rekey) SendHandshakeInitiation(peer, false);
}

// The packets at idx (of bufs) go to peer. Buffers taken into chunks are
// nulled in bufs.
void Device::Impl::SendRun(const PeerPtr& peer, std::span<PacketBuf> bufs, std::span<size_t> sizes,
                           std::span<const uint32_t> idx, std::vector<PeerPtr>& held) {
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
             kp->sendNonce.load() + idx.size() < T.rejectAfterMessages && p.staged.empty();
    if (!usable) {
      for (uint32_t i : idx) Stage(p, bufs[i].data() + kTransportHeaderSize, sizes[i]);
    }
  }
  if (!usable) {
    SendStaged(peer);
    return;
  }
  for (size_t off = 0; off < idx.size(); off += Chunk::kMaxPackets) {
    const size_t n = std::min(Chunk::kMaxPackets, idx.size() - off);
    Chunk* c = chunks.Get();
    c->tx = true;
    c->peer = peer;
    c->kp = kp;
    c->ep = ep;
    for (size_t k = 0; k < n; ++k) {
      const uint32_t i = idx[off + k];
      c->bufs[k] = bufs[i].data();
      c->sizes[k] = static_cast<uint32_t>(sizes[i]);
      if (sizes[i]) c->dataPackets++;
      bufs[i] = PacketBuf();
    }
    c->n = static_cast<uint32_t>(n);
    Submit(c, n < kInlinePackets, &held);
  }
}

void Device::Impl::TunReadLoop() {
  const size_t batch = BatchFor(tun->BatchSize());
  std::vector<PacketBuf> bufs(batch);
  std::vector<uint8_t*> fresh(batch);
  buffers.Get(fresh);
  for (size_t i = 0; i < batch; ++i) bufs[i] = PacketBuf(fresh[i], kMaxPacket);
  std::vector<size_t> sizes(batch);
  std::vector<std::pair<Peer*, uint32_t>> routed;
  routed.reserve(batch);
  std::vector<PeerPtr> runPeers;
  runPeers.reserve(batch);
  std::vector<uint32_t> idx;
  idx.reserve(batch);
  std::vector<PeerPtr> held;
  // Whatever way the loop ends, the buffers go back.
  struct Return {
    Impl& d;
    std::vector<PacketBuf>& bufs;
    ~Return() {
      std::vector<uint8_t*> back;
      for (auto& b : bufs)
        if (b.data()) back.push_back(b.data());
      d.buffers.Put(back);
    }
  } giveBack{*this, bufs};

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
      for (uint32_t i = 0; i < *n; ++i) {
        const uint8_t* pkt = bufs[i].data() + kTransportHeaderSize;
        size_t len = sizes[i];
        Peer* peer = nullptr;
        if (len >= 20 && (pkt[0] >> 4) == 4) peer = allowed.Lookup(pkt + 16, true);
        else if (len >= 40 && (pkt[0] >> 4) == 6) peer = allowed.Lookup(pkt + 24, false);
        if (peer && len + kTransportHeaderSize + kPaddingMultiple + kAeadTag <= kMaxPacket) routed.emplace_back(peer, i);
      }
      std::stable_sort(routed.begin(), routed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      // Take references while no peer can be removed under us.
      for (size_t r = 0; r < routed.size(); ++r) {
        if (r == 0 || routed[r].first != routed[r - 1].first) runPeers.push_back(routed[r].first->shared_from_this());
      }
    }
    size_t run = 0;
    for (size_t r = 0; r < routed.size(); ++run) {
      size_t e = r;
      idx.clear();
      while (e < routed.size() && routed[e].first == routed[r].first) idx.push_back(routed[e++].second);
      SendRun(runPeers[run], bufs, sizes, idx, held);
      r = e;
    }
    FlushHeld(held, true);
    // Buffers that went into chunks are replaced, in one go.
    size_t taken = 0;
    for (auto& b : bufs)
      if (!b.data()) fresh[taken++] = nullptr;
    if (taken) {
      buffers.Get(std::span<uint8_t*>(fresh.data(), taken));
      size_t k = 0;
      for (auto& b : bufs)
        if (!b.data()) b = PacketBuf(fresh[k++], kMaxPacket);
    }
  }
}

}  // namespace sl::wg
