// The protocol's timers: events that arm and disarm them (with the peer's
// mu held), and the thread that polls them and acts when one expires.
#include "core/random.hpp"
#include "wireguard/device_impl.hpp"

namespace sl::wg {

// Armed only when idle, so a steady stream of data does not keep pushing the deadline back: it
// counts from the first unanswered data packet, keepaliveTimeout plus rekeyTimeout later.
void Device::Impl::TimersDataSent(Peer& p) {
  if (!p.newHandshake.armed) p.newHandshake.Mod(T.keepaliveTimeout + T.rekeyTimeout);
}
void Device::Impl::TimersDataReceived(Peer& p) {
  // When a keepalive is already pending, the flag makes RunTimers re-arm it once after it fires.
  if (!p.sendKeepalive.armed) p.sendKeepalive.Mod(T.keepaliveTimeout);
  else p.needAnotherKeepalive = true;
}
// Any outgoing packet cancels the pending keepalive.
void Device::Impl::TimersAnySent(Peer& p) { p.sendKeepalive.Del(); }
void Device::Impl::TimersAnyReceived(Peer& p) { p.newHandshake.Del(); }
void Device::Impl::TimersTraversal(Peer& p) {
  // Each traversal restarts the persistent keepalive; a zero interval leaves it off.
  if (p.persistentKeepalive.count() > 0) p.persistentKeepaliveTimer.Mod(p.persistentKeepalive);
}
void Device::Impl::TimersHandshakeInitiated(Peer& p) {
  // A random fraction of maxJitter spreads out retries from many peers.
  Duration jitter(static_cast<int64_t>(RandomDouble() * static_cast<double>(T.maxJitter.count())));
  p.retransmitHandshake.Mod(T.rekeyTimeout + jitter);
}
void Device::Impl::TimersHandshakeComplete(Peer& p) {
  p.retransmitHandshake.Del();
  p.handshakeAttempts = 0;
  p.sentLastMinuteHandshake = false;
  p.lastHandshakeNanos.store(Time::Now().UnixNanos());
}

void Device::Impl::TimerLoop() {
  auto& c = ctx.first;
  // Each tick, a snapshot of the peers is taken under a shared cfgMu and then released, so
  // RunTimers runs without cfgMu held; the loop ends when WaitFor reports the context done.
  while (!c.WaitFor(T.tick)) {
    std::vector<PeerPtr> all;
    {
      std::shared_lock lk(cfgMu);
      for (auto& [k, p] : peers) all.push_back(p);
    }
    for (auto& peer : all) RunTimers(peer);
  }
}

void Device::Impl::RunTimers(const PeerPtr& peer) {
  Peer& p = *peer;
  bool retransmit = false, keepalive = false, newHandshake = false, persistent = false;
  auto now = SteadyClock::now();
  {
    std::lock_guard lk(p.mu);
    if (p.removed) return;
    if (p.retransmitHandshake.Expired(now)) {
      p.retransmitHandshake.Del();
      // For example, with a rekeyAttemptTime of 90s and a rekeyTimeout of 5s this is 18; attempts
      // are counted after this check.
      const int maxAttempts = static_cast<int>(T.rekeyAttemptTime / T.rekeyTimeout);
      if (p.handshakeAttempts > maxAttempts) {
        L().WithField("peer", WgKey(p.publicKey).String())
            .Debugf("handshake did not complete after %d attempts, giving up", maxAttempts + 2);
        p.sendKeepalive.Del();
        p.staged.clear();
        // Key material is wiped only if no handshake completes within three reject intervals; an
        // armed timer is not pushed back.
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
      // Data arrived while this keepalive was pending, so one more is scheduled.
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
      // Keypairs, the handshake's local index and its state go together, so that no index is left
      // pointing at cleared state.
      keypairs::ClearAll(indices, p);
      indices.Drop(p.handshake.localIndex);
      p.handshake.Clear();
    }
    if (p.persistentKeepaliveTimer.Expired(now)) {
      p.persistentKeepaliveTimer.Del();
      persistent = p.persistentKeepalive.count() > 0;
    }
  }
  // The flags are gathered under mu and acted on after it is released, because SendKeepalive takes
  // mu itself.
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

}  // namespace sl::wg
