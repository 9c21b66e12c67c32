// The receive path: datagrams from the bind are sorted by message type;
// transport data is gathered into chunks per session (consecutive
// datagrams under one keypair from one endpoint), opened in place, checked
// against the replay window in arrival order, checked against the peer's
// allowed IPs and written to the packet device, a flush's packets in one
// call (which merges TCP segments where the device takes super-packets).
// Handshake messages go to the handshake worker.
#include <algorithm>
#include <cstring>

#include "core/format.hpp"
#include "wireguard/device_impl.hpp"

namespace sl::wg {

void Device::Impl::ReceiveLoop(ReceiveFunc recv) {
  const size_t batch = BatchFor(bind->BatchSize());
  std::vector<PacketBuf> bufs(batch);
  std::vector<uint8_t*> fresh(batch);
  buffers.Get(fresh);
  for (size_t i = 0; i < batch; ++i) bufs[i] = PacketBuf(fresh[i], kMaxPacket);
  std::vector<size_t> sizes(batch);
  std::vector<EndpointPtr> eps(batch);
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

  while (!receiversStop.load() && !closing.load()) {
    auto n = recv(bufs, sizes, eps);
    if (!n) {
      if (!receiversStop.load() && !closing.load()) L().Debugf("receive loop ended: %v", n.error());
      return;
    }
    ProcessBatch(std::span<PacketBuf>(bufs.data(), *n), sizes, eps, true, false);
    size_t taken = 0;
    for (size_t i = 0; i < *n; ++i)
      if (!bufs[i].data()) ++taken;
    if (taken) {
      buffers.Get(std::span<uint8_t*>(fresh.data(), taken));
      size_t k = 0;
      for (size_t i = 0; i < *n; ++i)
        if (!bufs[i].data()) bufs[i] = PacketBuf(fresh[k++], kMaxPacket);
    }
  }
}

void Device::Impl::ProcessBatch(std::span<PacketBuf> bufs, std::span<size_t> sizes, std::span<EndpointPtr> eps,
                                bool pooledBufs, bool inlineAll) {
  const auto now = SteadyClock::now();
  thread_local std::vector<PeerPtr> held;
  Chunk* cur = nullptr;
  auto submit = [&] {
    if (!cur) return;
    Submit(cur, inlineAll || cur->n < kInlinePackets, &held);
    cur = nullptr;
  };
  // Datagrams of one session come in runs: one index lookup per run.
  bool haveIdx = false, idxOk = false;
  uint32_t lastIdx = 0;
  IndexEntry entry;
  for (size_t i = 0; i < bufs.size(); ++i) {
    const size_t size = std::min(sizes[i], bufs[i].size());
    uint8_t* buf = bufs[i].data();
    if (size < 4 || !buf) {
      eps[i].reset();
      continue;
    }
    const uint32_t type = ReadLE32(buf);
    if (type == kMsgTransport && size >= kTransportMinSize && size <= kMaxPacket) {
      const uint32_t idx = ReadLE32(buf + 4);
      if (!haveIdx || idx != lastIdx) {
        haveIdx = true;
        lastIdx = idx;
        idxOk = indices.Lookup(idx, entry) && entry.keypair && now - entry.keypair->created < T.rejectAfterTime;
      }
      if (idxOk) {
        if (cur && (cur->kp != entry.keypair || cur->ep != eps[i] || cur->n == Chunk::kMaxPackets)) submit();
        if (!cur) {
          cur = chunks.Get();
          cur->peer = entry.peer;
          cur->kp = entry.keypair;
          cur->ep = eps[i];
        }
        uint8_t* b = buf;
        if (pooledBufs) {
          bufs[i] = PacketBuf();
        } else {
          b = buffers.GetOne();
          std::memcpy(b, buf, size);
        }
        const uint32_t k = cur->n++;
        cur->bufs[k] = b;
        cur->sizes[k] = static_cast<uint32_t>(size);
        cur->counters[k] = ReadLE64(b + 8);
      }
    } else if ((type == kMsgInitiation && size == kInitiationSize) || (type == kMsgResponse && size == kResponseSize) ||
               (type == kMsgCookieReply && size == kCookieReplySize)) {
      HandshakeJob job;
      std::memcpy(job.data.data(), buf, size);
      job.size = size;
      job.ep = eps[i];
      if (inlineAll) {
        HandleHandshake(job, opts.assumeUnderLoad || (i & 1) != 0);
      } else if (!handshakes.TryPush(std::move(job))) {
        log::Limitedf(junkLog, L(), log::Level::Debug, "dropping handshake packet: queue full");
      }
    }
    eps[i].reset();
  }
  submit();
  FlushHeld(held, false);
}

void Device::Impl::OpenChunk(Chunk& c) {
  Keypair& kp = *c.kp;
  AeadCtx* aead = kp.openers.Take(kp.recvKey);
  for (uint32_t k = 0; k < c.n; ++k) {
    uint8_t* payload = c.bufs[k] + kTransportHeaderSize;
    const size_t clen = c.sizes[k] - kTransportHeaderSize;
    if (!OpenWith(aead, payload, kp.recvKey, c.counters[k], ByteSpan(payload, clen))) {
      c.status[k] = Chunk::Status::Bad;
      continue;
    }
    // Authentic from here on; only an IP packet goes further than that.
    c.status[k] = Chunk::Status::Keepalive;
    const size_t plen = clen - kAeadTag;
    if (plen == 0) continue;
    size_t pktLen;
    const uint8_t v = payload[0] >> 4;
    if (v == 4 && plen >= 20) {
      pktLen = (size_t(payload[2]) << 8) | payload[3];
      if (pktLen < 20 || pktLen > plen) continue;
    } else if (v == 6 && plen >= 40) {
      pktLen = ((size_t(payload[4]) << 8) | payload[5]) + 40;
      if (pktLen > plen) continue;
    } else {
      continue;
    }
    c.status[k] = Chunk::Status::Data;
    c.plainLen[k] = static_cast<uint32_t>(pktLen);
  }
  kp.openers.Give(aead);
}

void Device::Impl::DeliverRx(Chunk* list) {
  thread_local std::vector<PacketBuf> toTun;
  thread_local std::vector<size_t> toTunSizes;
  thread_local std::vector<KeypairPtr> used;
  toTun.clear();
  toTunSizes.clear();
  used.clear();
  // Keys are not kept alive past this flush.
  struct Forget {
    std::vector<KeypairPtr>& v;
    ~Forget() { v.clear(); }
  } forget{used};
  const PeerPtr peer = list->peer;  // every chunk of a list is this peer's
  Peer& p = *peer;
  EndpointPtr lastEp;
  bool data = false;
  uint64_t bytes = 0;
  {
    // Removal takes the configuration lock exclusively: reading `removed`
    // under the shared lock is safe, and the source check needs it anyway.
    std::shared_lock cl(cfgMu);
    if (!p.removed) {
      for (Chunk* c = list; c; c = c->next) {
        {
          std::lock_guard lk(c->kp->replayMu);
          for (uint32_t k = 0; k < c->n; ++k) {
            if (c->status[k] != Chunk::Status::Bad && !c->kp->replay.ValidateCounter(c->counters[k], T.rejectAfterMessages)) {
              c->status[k] = Chunk::Status::Bad;
            }
          }
        }
        bool authentic = false;
        for (uint32_t k = 0; k < c->n; ++k) {
          if (c->status[k] == Chunk::Status::Bad) continue;
          authentic = true;
          bytes += c->sizes[k];
          if (c->status[k] != Chunk::Status::Data) continue;
          const uint8_t* pkt = c->bufs[k] + kTransportHeaderSize;
          const Peer* src = (pkt[0] >> 4) == 4 ? allowed.Lookup(pkt + 12, true) : allowed.Lookup(pkt + 8, false);
          if (src != &p) {
            log::Limitedf(junkLog, L().WithField("peer", WgKey(p.publicKey).String()), log::Level::Debug,
                          "packet has unallowed source IP");
            continue;
          }
          data = true;
          toTun.emplace_back(c->bufs[k], kMaxPacket);
          toTunSizes.push_back(c->plainLen[k]);
        }
        if (authentic) {
          lastEp = c->ep;
          if (used.empty() || used.back() != c->kp) used.push_back(c->kp);
        }
      }
    }
  }
  // The peer's state moves before the packets reach the packet device: a
  // reply they prompt must find the session this data confirmed (a
  // responder's next keypair becomes current here).
  bool sendStaged = false, lastMinute = false;
  if (!used.empty()) {
    p.rxBytes.fetch_add(bytes, std::memory_order_relaxed);
    std::lock_guard lk(p.mu);
    if (!p.removed) {
      // Only now, authenticated, may the datagrams move the endpoint.
      if (lastEp && p.endpoint != lastEp) p.endpoint = lastEp;
      TimersAnyReceived(p);
      TimersTraversal(p);
      if (data) TimersDataReceived(p);
      bool rotated = false;
      for (const auto& kp : used) rotated |= keypairs::ReceivedWith(indices, p, kp);
      if (rotated) {
        TimersHandshakeComplete(p);
        sendStaged = !p.staged.empty();
      }
      const KeypairPtr& kp = used.back();
      if (kp->isInitiator && !p.sentLastMinuteHandshake &&
          SteadyClock::now() - kp->created > T.rejectAfterTime - T.keepaliveTimeout - T.rekeyTimeout) {
        p.sentLastMinuteHandshake = true;
        lastMinute = true;
      }
    }
  }
  if (!toTun.empty()) {
    if (auto err = tun->Write(toTun, toTunSizes, kTransportHeaderSize)) {
      if (!closing.load()) {
        log::Limitedf(writeErrLog, L(), log::Level::Error, "failed to write packets to TUN device: %v", err);
      }
    }
  }
  for (Chunk* c = list; c;) {
    Chunk* nx = c->next;
    Release(c);
    c = nx;
  }
  if (sendStaged) SendStaged(peer);
  if (lastMinute) SendHandshakeInitiation(peer, false);
}

}  // namespace sl::wg
