/*
 * Remote offers and answers land in two one-record slots and wake the Listen task, which empties
 * both, dispatches the answer before the offer, then hands over the remote candidates that queued
 * meanwhile and, for an offer, sends an answer. Dispatch tracks whether the remote sends ICE
 * credentials, closing the ICE worker when it stops, and passes each record to the relay listener
 * (coalescing, on its own task) and, with credentials, to the ICE listener. Outgoing offers and
 * answers are built from the config, the ICE worker's credentials and session id, and the relay
 * instance address.
 */
#include "client/internal/peer/handshaker.hpp"

#include "signal/client/message.hpp"

namespace sl::peer {

AsyncOfferListener::AsyncOfferListener(std::function<void(const OfferAnswer&)> fn, Spawn spawn)
    : st_(std::make_shared<State>()), spawn_(std::move(spawn)) {
  st_->fn = std::move(fn);
}

void AsyncOfferListener::Notify(const OfferAnswer& remote) {
  {
    std::lock_guard lk(st_->mu);
    // While a run is active the record only replaces the pending one. For example, if B and then C
    // arrive while A runs, B is overwritten, so fn sees A and then C.
    if (st_->running) {
      st_->latest = remote;
      return;
    }
    st_->running = true;
  }
  auto st = st_;
  // The task captures the shared state rather than this, so it can keep running after the listener
  // is gone.
  spawn_([st, remote] {
    std::optional<OfferAnswer> next = remote;
    while (next) {
      st->fn(*next);
      std::lock_guard lk(st->mu);
      next = std::move(st->latest);
      st->latest.reset();
      // running is cleared under the same lock that found latest empty. A Notify before this point
      // is picked up by this loop, and one after it starts a new task, so no record is lost.
      if (!next) st->running = false;
    }
  });
}

Handshaker::Handshaker(log::Entry log, ConnConfig config, std::shared_ptr<Signaler> signaler,
                       std::shared_ptr<ICEWorker> ice, std::shared_ptr<RelayManager> relayManager,
                       AsyncOfferListener::Spawn spawn)
    : log_(std::move(log)),
      config_(std::move(config)),
      signaler_(std::move(signaler)),
      ice_(std::move(ice)),
      relayManager_(std::move(relayManager)),
      spawn_(std::move(spawn)),
      remoteICESupported_(ice_ != nullptr) {}

void Handshaker::AddRelayListener(std::function<void(const OfferAnswer&)> fn) {
  relayListener_ = std::make_shared<AsyncOfferListener>(std::move(fn), spawn_);
}

void Handshaker::AddICEListener(std::function<void(const OfferAnswer&)> fn) { iceListener_ = std::move(fn); }

void Handshaker::OnRemoteOffer(const OfferAnswer& offer) {
  {
    std::lock_guard lk(slotMu_);
    remoteOffer_ = offer;
  }
  wake_->Notify();
}

void Handshaker::OnRemoteAnswer(const OfferAnswer& answer) {
  {
    std::lock_guard lk(slotMu_);
    remoteAnswer_ = answer;
  }
  wake_->Notify();
}

namespace {
// As many as an ICE agent takes from one peer.
constexpr size_t kMaxHeldCandidates = 64;
}  // namespace

void Handshaker::OnRemoteCandidate(const std::string& candidate) {
  {
    std::lock_guard lk(slotMu_);
    // While a record waits in a slot or is being dispatched, the candidate may belong to an agent
    // not yet made, so it is held. Past 64 held candidates, later ones are dropped.
    if (remoteOffer_ || remoteAnswer_ || dispatching_) {
      if (heldCandidates_.size() < kMaxHeldCandidates) heldCandidates_.push_back(candidate);
      return;
    }
  }
  if (ice_) ice_->OnRemoteCandidate(candidate);
}

void Handshaker::Listen(const Context& ctx) {
  for (;;) {
    wake_->Wait(ctx, [this] {
      std::lock_guard lk(slotMu_);
      return remoteOffer_.has_value() || remoteAnswer_.has_value();
    });
    if (ctx.Done()) {
      log_.Infof("stop listening for remote offers and answers");
      return;
    }
    std::optional<OfferAnswer> answer, offer;
    {
      std::lock_guard lk(slotMu_);
      answer.swap(remoteAnswer_);
      offer.swap(remoteOffer_);
      // Set in the same critical section that empties the slots, so candidates arriving during
      // dispatch are held rather than overtaking the records.
      dispatching_ = true;
    }
    if (answer) {
      log_.Infof("received answer, running version %s, remote WireGuard listen port %d, session id: %s, "
                 "remote ICE supported: %t",
                 answer->Version, answer->WgListenPort, answer->SessionIDString(), answer->HasICECredentials());
      dispatch(*answer);
    }
    if (offer) {
      log_.Infof("received offer, running version %s, remote WireGuard listen port %d, session id: %s, "
                 "remote ICE supported: %t",
                 offer->Version, offer->WgListenPort, offer->SessionIDString(), offer->HasICECredentials());
      // The agent this offer makes gathers at once; its candidates follow
      // the answer, which the remote needs first.
      if (ice_) ice_->HoldLocalCandidates();
      dispatch(*offer);
    }
    // Runs on every wake, also for an answer alone, so dispatching_ is cleared again.
    releaseHeldCandidates();
    if (offer) {
      // The answer goes out after held remote candidates reached the worker. Local candidates are
      // released even when sending failed, so the hold never stays nested.
      if (auto err = sendAnswer(ctx)) log_.Errorf("failed to send remote offer confirmation: %s", err);
      if (ice_) ice_->ReleaseLocalCandidates();
    }
  }
}

// After the records taken have been dispatched: the candidates that came
// meanwhile, in order, while later ones keep queueing behind them; a record
// that arrived meanwhile keeps them held for the next round.
void Handshaker::releaseHeldCandidates() {
  for (;;) {
    std::vector<std::string> batch;
    {
      std::lock_guard lk(slotMu_);
      // A newer record arrived: the candidates stay held with dispatching_ still true, and the
      // next Listen round dispatches that record before them.
      if (remoteOffer_ || remoteAnswer_) return;
      if (heldCandidates_.empty()) {
        dispatching_ = false;
        return;
      }
      // Swapped out so the worker is called without slotMu_. The loop repeats to pick up
      // candidates that queued during the batch.
      batch.swap(heldCandidates_);
    }
    for (const auto& c : batch) {
      if (ice_) ice_->OnRemoteCandidate(c);
    }
  }
}

void Handshaker::dispatch(const OfferAnswer& remote) {
  const bool supported = remote.HasICECredentials();
  // exchange returns the previous value, so only a change is logged and acted on. It starts true
  // whenever an ICE worker exists.
  const bool was = remoteICESupported_.exchange(supported);
  if (was != supported) {
    if (supported) {
      log_.Infof("remote peer started sending ICE credentials");
    } else {
      log_.Infof("remote peer stopped sending ICE credentials");
      if (ice_) ice_->Close();
    }
  }
  if (relayListener_) relayListener_->Notify(remote);
  // The relay listener gets every record; the ICE listener gets only records with ICE credentials.
  if (iceListener_ && supported) iceListener_(remote);
}

OfferAnswer Handshaker::buildOfferAnswer() {
  OfferAnswer oa;
  oa.WgListenPort = config_.LocalWgPort;
  oa.Version = signal::ClientVersion();
  oa.RosenpassPubKey = config_.RosenpassConfig.PubKey;
  oa.RosenpassAddr = config_.RosenpassConfig.Addr;
  // Local credentials are advertised only while the remote was last seen sending its own.
  if (ice_ && remoteICESupported_.load()) {
    oa.IceCredentials = ice_->GetLocalUserCredentials();
    auto sid = ice_->SessionID();
    // An empty session id is left unset rather than sent.
    if (!sid.empty()) oa.SessionID = sid;
  }
  if (relayManager_) {
    auto inst = relayManager_->RelayInstanceAddress();
    if (inst) {
      oa.RelaySrvAddress = inst->Address;
      oa.RelaySrvIP = inst->IP;
    }
  }
  return oa;
}

Error Handshaker::SendOffer(const Context& ctx) {
  // Serialises concurrent offers; sendAnswer runs only from the Listen task and does not take it.
  std::lock_guard lk(mu_);
  if (!signaler_->Ready()) return NewError("signal is not ready");
  OfferAnswer offer = buildOfferAnswer();
  log_.Debugf("sending offer with serial: %s", offer.SessionIDString());
  return signaler_->SignalOffer(ctx, config_.Key, offer);
}

Error Handshaker::sendAnswer(const Context& ctx) {
  OfferAnswer answer = buildOfferAnswer();
  log_.Debugf("sending answer with serial: %s", answer.SessionIDString());
  return signaler_->SignalAnswer(ctx, config_.Key, answer);
}

}  // namespace sl::peer
