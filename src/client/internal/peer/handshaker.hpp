// Handshaker: builds and sends this peer's offers and answers, and hands every
// remote offer or answer to the connection's two transport workers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/internal/peer/conn_types.hpp"
#include "client/internal/peer/interfaces.hpp"
#include "client/internal/peer/signaler.hpp"
#include "client/internal/peer/sync.hpp"
#include "core/log.hpp"

namespace sl::peer {

// Runs fn for the records it is given, one at a time on a task of its own;
// of the records that arrive during a run only the newest is run afterwards.
class AsyncOfferListener {
 public:
  using Spawn = std::function<void(std::function<void()>)>;
  AsyncOfferListener(std::function<void(const OfferAnswer&)> fn, Spawn spawn);
  void Notify(const OfferAnswer& remote);

 private:
  struct State {
    std::mutex mu;
    bool running = false;
    std::optional<OfferAnswer> latest;
    std::function<void(const OfferAnswer&)> fn;
  };
  std::shared_ptr<State> st_;
  Spawn spawn_;
};

class Handshaker {
 public:
  // ice is null when relaying is forced; relayManager may be null (no relay
  // address is announced then). spawn starts the relay listener's tasks.
  Handshaker(log::Entry log, ConnConfig config, std::shared_ptr<Signaler> signaler,
             std::shared_ptr<ICEWorker> ice, std::shared_ptr<RelayManager> relayManager,
             AsyncOfferListener::Spawn spawn);

  void AddRelayListener(std::function<void(const OfferAnswer&)> fn);
  void AddICEListener(std::function<void(const OfferAnswer&)> fn);

  // Dispatches remote offers and answers until ctx ends.
  void Listen(const Context& ctx);
  // Fails with "signal is not ready" (and sends nothing) while the signal
  // client is down.
  Error SendOffer(const Context& ctx);
  // Never wait: a newer record replaces an unread older one.
  void OnRemoteOffer(const OfferAnswer& offer);
  void OnRemoteAnswer(const OfferAnswer& answer);
  // Hands a remote candidate to the ICE worker, in the order the signal
  // service delivered it: one that comes while a received offer or answer
  // still waits for the listening task follows that record, instead of
  // reaching a worker that has no agent for it yet. Never waits.
  void OnRemoteCandidate(const std::string& candidate);
  bool RemoteICESupported() const { return remoteICESupported_.load(); }

 private:
  OfferAnswer buildOfferAnswer();
  Error sendAnswer(const Context& ctx);
  void dispatch(const OfferAnswer& remote);
  void releaseHeldCandidates();

  std::mutex mu_;  // serialises SendOffer
  log::Entry log_;
  ConnConfig config_;
  std::shared_ptr<Signaler> signaler_;
  std::shared_ptr<ICEWorker> ice_;
  std::shared_ptr<RelayManager> relayManager_;
  AsyncOfferListener::Spawn spawn_;
  std::shared_ptr<AsyncOfferListener> relayListener_;
  std::function<void(const OfferAnswer&)> iceListener_;
  std::atomic<bool> remoteICESupported_;

  // The two one-record slots.
  std::shared_ptr<Wakeup> wake_ = std::make_shared<Wakeup>();
  std::mutex slotMu_;
  std::optional<OfferAnswer> remoteOffer_;
  std::optional<OfferAnswer> remoteAnswer_;
  // Under slotMu_: the listening task is dispatching records it took, and
  // the candidates that arrived since a record was received (bounded).
  bool dispatching_ = false;
  std::vector<std::string> heldCandidates_;
};

}  // namespace sl::peer
