// A remote peer of the device: its handshake, its keypairs (previous,
// current and next session), its endpoint, its timers and the two ordered
// queues of its packet path.
#pragma once

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/duration.hpp"
#include "wireguard/aead.hpp"
#include "wireguard/bind.hpp"
#include "wireguard/cookie.hpp"
#include "wireguard/noise.hpp"
#include "wireguard/pipeline.hpp"
#include "wireguard/replay.hpp"

namespace sl::wg {

class IndexTable;

// One session's keys. The send counter is taken under the peer's send
// queue lock, so counters go out in queue order.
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
  // Keyed contexts of the threads that seal and open under this session.
  AeadPool sealers{true}, openers{false};
  ~Keypair() {
    Wipe(sendKey);
    Wipe(recvKey);
  }
};
using KeypairPtr = std::shared_ptr<Keypair>;

// A protocol timer, polled by the timer thread.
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

struct Peer : std::enable_shared_from_this<Peer> {
  Bytes32 publicKey{};
  CookieGenerator cookieGen;
  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<int64_t> lastHandshakeNanos{0};  // unix nanoseconds, 0 = never

  std::mutex mu;  // guards everything below but the queues
  bool removed = false;
  Handshake handshake;
  SteadyTime lastSentHandshake{};
  SteadyTime lastInitiationConsumption{};
  KeypairPtr previous, current, next;
  EndpointPtr endpoint;
  Duration persistentKeepalive{0};
  // Packets waiting for a session (copies: this is not the steady state).
  std::deque<std::vector<uint8_t>> staged;
  Timer retransmitHandshake, sendKeepalive, newHandshake, zeroKeyMaterial, persistentKeepaliveTimer;
  int handshakeAttempts = 0;
  bool needAnotherKeepalive = false;
  bool sentLastMinuteHandshake = false;

  OrderedQueue txQueue, rxQueue;
};
using PeerPtr = std::shared_ptr<Peer>;

// Keypair bookkeeping; each takes the peer's mu held by the caller.
namespace keypairs {

// Forgets kp and frees its index.
void Delete(IndexTable& idx, KeypairPtr& kp);
void ClearAll(IndexTable& idx, Peer& p);
// Files the session of a completed handshake (an initiator's becomes
// current at once; a responder's waits as next until the initiator uses
// it). Null when the handshake cannot start a session.
KeypairPtr BeginSession(IndexTable& idx, const PeerPtr& peer, Duration rejectAfterTime);
// A packet arrived under kp: a responder's next keypair becomes current.
bool ReceivedWith(IndexTable& idx, Peer& p, const KeypairPtr& kp);

}  // namespace keypairs

}  // namespace sl::wg
