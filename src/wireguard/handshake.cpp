// Handshake messages: the worker that consumes initiations, responses and
// cookie replies (with cookies and per-source limits under load), and the
// initiations we send.
#include "core/random.hpp"
#include "wireguard/device_impl.hpp"

namespace sl::wg {

// The only consumer of the handshake queue. Each popped job judges load from how many jobs are
// still queued behind it.
void Device::Impl::HandshakeLoop() {
  auto& c = ctx.first;
  while (auto job = handshakes.Pop(c)) {
    size_t pending = handshakes.Size();
    auto nowNs = SteadyClock::now().time_since_epoch().count();
    // A backlog of at least an eighth of kHandshakeQueue marks the device as under load for the
    // next second (1e9 ns). One burst therefore keeps cookie checks on after the queue has
    // drained.
    if (pending >= kHandshakeQueue / 8) underLoadUntil.store(nowNs + 1000000000LL);
    // assumeUnderLoad forces the cookie path whatever the queue depth.
    bool underLoad = opts.assumeUnderLoad || underLoadUntil.load() > nowNs;
    HandleHandshake(*job, underLoad);
  }
}

void Device::Impl::HandleHandshake(HandshakeJob& job, bool underLoad) {
  uint8_t* msg = job.data.data();
  ByteSpan whole(msg, job.size);
  // Cookie replies skip the mac1 and load checks. They are matched to one of our own handshakes by
  // the receiver index at offset 4, and they only feed that peer's cookie generator, which AddMacs
  // later uses on our outgoing messages.
  if (msg[0] == kMsgCookieReply) {
    IndexEntry e;
    if (!indices.Lookup(ReadLE32(msg + 4), e)) return;
    if (!e.peer->cookieGen.ConsumeReply(msg)) {
      log::Limitedf(junkLog, L(), log::Level::Debug, "could not decrypt invalid cookie reply");
    }
    return;
  }
  // mac1 is checked before any Diffie-Hellman work, so messages that fail it cost only a hash.
  if (!cookieChecker.CheckMac1(whole)) {
    log::Limitedf(junkLog, L(), log::Level::Debug, "received packet with invalid mac1");
    return;
  }
  // Under load, a message without a valid mac2 for its source address gets a cookie reply and no
  // further processing. A message with a valid mac2 still has to pass the per-address limiter.
  if (underLoad) {
    std::string src = job.ep->DstToBytes();
    ByteSpan srcBytes(reinterpret_cast<const uint8_t*>(src.data()), src.size());
    if (!cookieChecker.CheckMac2(whole, srcBytes)) {
      uint8_t reply[kCookieReplySize];
      // The reply carries the sender index from offset 4 of the message, so the peer can match it
      // the way the cookie-reply branch above matches ours.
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
  // Anything past the checks that is not an initiation is handled as a response.
  if (msg[0] == kMsgInitiation) HandleInitiation(msg, job.ep);
  else HandleResponse(msg, job.ep);
}

void Device::Impl::HandleInitiation(const uint8_t* msg, const EndpointPtr& ep) {
  StaticIdentity id;
  PeerPtr peer;
  {
    // The configuration lock is held only to copy the identity. The copy wipes its private key in
    // its destructor on every return path.
    std::shared_lock lk(cfgMu);
    id = identity;
  }
  initiationsConsumed.fetch_add(1, std::memory_order_relaxed);
  // The callback runs only once the static key has decrypted. It records the peer and yields
  // nothing for an unknown key or a peer without a precomputed static-static value, and either
  // case fails the consume.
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
    // A default SteadyTime means nothing has been consumed yet. Otherwise initiations closer
    // together than handshakeInitiationRate are dropped.
    if (p.lastInitiationConsumption != SteadyTime{} &&
        now - p.lastInitiationConsumption < T.handshakeInitiationRate) {
      return;
    }
    p.lastInitiationConsumption = now;
    // The index of any handshake in flight is dropped before the handshake state is overwritten,
    // so it no longer resolves to this peer.
    indices.Drop(p.handshake.localIndex);
    p.handshake.localIndex = 0;
    AcceptInitiation(p.handshake, *consumed);
    p.endpoint = ep;
    TimersAnyReceived(p);
    TimersTraversal(p);

    // Registered with a null keypair, which is how HandleResponse and IndexEntry tell a handshake
    // index from a session index.
    uint32_t idx = indices.New(peer, nullptr);
    Bytes32 eph = NewPrivateKey();
    bool ok = CreateResponse(p.handshake, idx, eph, resp);
    Wipe(eph);
    if (!ok) {
      indices.Drop(idx);
      return;
    }
    p.cookieGen.AddMacs(resp, sizeof resp);
    // If no session can be started, the response is never sent, even though the handshake state
    // has already advanced.
    if (!keypairs::BeginSession(indices, peer, T.rejectAfterTime)) return;
    TimersTraversal(p);
    TimersAnySent(p);
  }
  id.Clear();
  SendBuffer(peer, ep, std::span<const uint8_t>(resp, sizeof resp));
}

void Device::Impl::HandleResponse(const uint8_t* msg, const EndpointPtr& ep) {
  IndexEntry e;
  // The receiver index at offset 8 must name a pending handshake. An entry that carries a keypair
  // belongs to a session, so a response aimed at it is dropped.
  if (!indices.Lookup(ReadLE32(msg + 8), e) || e.keypair) return;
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
      // The handshake only completes if BeginSession returns a keypair.
      ok = keypairs::BeginSession(indices, e.peer, T.rejectAfterTime) != nullptr;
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

void Device::Impl::SendHandshakeInitiation(const PeerPtr& peer, bool isRetry) {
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
    // At most one initiation per rekeyTimeout, retries included. isRetry only decides whether the
    // attempt counter is reset.
    if (p.lastSentHandshake != SteadyTime{} && now - p.lastSentHandshake < T.rekeyTimeout) {
      id.Clear();
      return;
    }
    p.lastSentHandshake = now;
    indices.Drop(p.handshake.localIndex);
    uint32_t idx = indices.New(peer, nullptr);
    Bytes32 eph = NewPrivateKey();
    // The wall-clock timestamp goes into the message so the responder can reject replays by
    // comparing it with the last one it saw.
    bool ok = CreateInitiation(p.handshake, id, idx, eph, MakeTai64n(Time::Now()), msg);
    Wipe(eph);
    id.Clear();
    if (!ok) {
      indices.Drop(idx);
      return;
    }
    p.cookieGen.AddMacs(msg, sizeof msg);
    TimersTraversal(p);
    TimersAnySent(p);
    TimersHandshakeInitiated(p);
    ep = p.endpoint;
  }
  // With no endpoint the handshake state and timers are already committed; only the send is
  // skipped.
  if (!ep) {
    L().WithField("peer", WgKey(p.publicKey).String()).Debugf("no known endpoint for peer; handshake not sent");
    return;
  }
  SendBuffer(peer, ep, std::span<const uint8_t>(msg, sizeof msg));
}

}  // namespace sl::wg
