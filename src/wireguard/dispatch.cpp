// How a chunk moves: into its peer's ordered queue, through the crypto
// (inline or on a worker), and out in order with the flush of that queue.
#include <chrono>

#include "wireguard/device_impl.hpp"

namespace sl::wg {

void Device::Impl::Submit(Chunk* c, bool runInline, std::vector<PeerPtr>* held) {
  Peer& p = *c->peer;
  OrderedQueue& q = c->tx ? p.txQueue : p.rxQueue;
  {
    std::lock_guard lk(q.mu);
    // Counters are taken in queue order, so they leave in order.
    if (c->tx) c->firstNonce = c->kp->sendNonce.fetch_add(c->n, std::memory_order_relaxed);
    q.PushLocked(c);
  }
  if (runInline || !workers) {
    if (held && (held->empty() || held->back() != c->peer)) held->push_back(c->peer);
    Process(c, !held);
    return;
  }
  workers->Submit(c);
  // Producers faster than the crypto help it rather than queue more.
  while (chunks.InUse() > kMaxChunksInFlight) {
    if (workers->RunOne()) continue;
    std::unique_lock lk(inflightMu);
    inflightWaiters.fetch_add(1);
    // The limit also wakes it; a new chunk to help with arrives unannounced.
    inflightCv.wait_for(lk, std::chrono::milliseconds(1),
                        [&] { return chunks.InUse() <= kMaxChunksInFlight; });
    inflightWaiters.fetch_sub(1);
  }
}

void Device::Impl::Process(Chunk* c, bool flush) {
  // Once done the chunk may be delivered and reused by another thread.
  PeerPtr peer = c->peer;
  const bool tx = c->tx;
  if (tx) SealChunk(*c);
  else OpenChunk(*c);
  c->done.store(true, std::memory_order_release);
  if (flush) Flush(peer, tx);
}

void Device::Impl::FlushHeld(std::vector<PeerPtr>& held, bool tx) {
  for (const auto& peer : held) Flush(peer, tx);
  held.clear();
}

void Device::Impl::Flush(const PeerPtr& peer, bool tx) {
  OrderedQueue& q = tx ? peer->txQueue : peer->rxQueue;
  for (;;) {
    Chunk* list;
    {
      std::lock_guard lk(q.mu);
      // The thread flushing now comes back for what finished meanwhile.
      if (q.flushing) return;
      list = q.TakeDoneLocked();
      if (!list) return;
      q.flushing = true;
    }
    if (tx) DeliverTx(list);
    else DeliverRx(list);
    std::lock_guard lk(q.mu);
    q.flushing = false;
  }
}

void Device::Impl::Release(Chunk* c) {
  if (c->pooled) buffers.Put(std::span<uint8_t* const>(c->bufs.data(), c->n));
  chunks.Put(c);
  if (inflightWaiters.load() > 0 && chunks.InUse() <= kMaxChunksInFlight) {
    std::lock_guard lk(inflightMu);
    inflightCv.notify_all();
  }
}

}  // namespace sl::wg
