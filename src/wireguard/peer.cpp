/*
 * Keeps a peer's previous, current and next keypair slots in step with the index table.
 * BeginSession files a new keypair by handshake role, ReceivedWith promotes a waiting next to
 * current, and Delete frees an index together with its slot.
 */
#include "wireguard/peer.hpp"

#include "wireguard/index_table.hpp"

namespace sl::wg::keypairs {

void Delete(IndexTable& idx, KeypairPtr& kp) {
  if (!kp) return;
  idx.Drop(kp->localIndex);
  kp.reset();
}

void ClearAll(IndexTable& idx, Peer& p) {
  Delete(idx, p.previous);
  Delete(idx, p.current);
  Delete(idx, p.next);
}

KeypairPtr BeginSession(IndexTable& idx, const PeerPtr& peer, Duration rejectAfterTime) {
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
  // The keypair holds its own copies of the keys now, so the temporary ones are wiped.
  keys.Wipe();
  idx.Set(kp->localIndex, peer, kp);
  if (kp->isInitiator) {
    // An unconfirmed next keypair outranks the current one, so it becomes previous and current is
    // dropped.
    if (p.next) {
      Delete(idx, p.previous);
      p.previous = std::move(p.next);
      Delete(idx, p.current);
    } else {
      Delete(idx, p.previous);
      p.previous = std::move(p.current);
    }
    p.current = kp;
  } else {
    // The responder's current keypair stays in use until the initiator sends under next.
    Delete(idx, p.next);
    Delete(idx, p.previous);
    p.next = kp;
  }
  // The handshake's index now belongs to the keypair.
  p.handshake.localIndex = 0;
  p.zeroKeyMaterial.Mod(rejectAfterTime * 3);
  return kp;
}

bool ReceivedWith(IndexTable& idx, Peer& p, const KeypairPtr& kp) {
  if (!p.next || p.next != kp) return false;
  Delete(idx, p.previous);
  p.previous = std::move(p.current);
  p.current = std::move(p.next);
  return true;
}

}  // namespace sl::wg::keypairs
