// Signaler: sends this peer's offers, answers, candidates and idle notices
// to remote peers through the signal client. One per engine.
#pragma once

#include <memory>
#include <string>

#include "client/internal/peer/conn_types.hpp"
#include "client/internal/peer/interfaces.hpp"
#include "core/context.hpp"
#include "core/wgkey.hpp"
#include "signal/client/client.hpp"

namespace sl::peer {

class Signaler {
 public:
  Signaler(std::shared_ptr<signal::Client> signal, WgKey wgPrivateKey);

  // Every send is bound to ctx: a connection that closes never waits behind
  // the signal client's retries.
  Error SignalOffer(const Context& ctx, const std::string& remoteKey, const OfferAnswer& offer);
  Error SignalAnswer(const Context& ctx, const std::string& remoteKey, const OfferAnswer& answer);
  Error SignalICECandidate(const Context& ctx, const std::string& candidate, const std::string& remoteKey);
  Error SignalIdle(const Context& ctx, const std::string& remoteKey);
  bool Ready();

  // The local public key (Base64).
  std::string LocalKey() const { return localKey_; }

 private:
  Error signalOfferAnswer(const Context& ctx, const std::string& remoteKey, const OfferAnswer& oa, int32_t type);
  Error send(const Context& ctx, signal::Message msg);

  std::shared_ptr<signal::Client> signal_;
  WgKey wgPrivateKey_;
  std::string localKey_;
};

// The signal client as the SRWatcher watches it.
std::shared_ptr<ReconnectNotifier> SignalReconnectNotifier(std::shared_ptr<signal::Client> client);

// The offer or answer that a received OFFER or ANSWER message carries.
Result<OfferAnswer> OfferAnswerFromMessage(const signal::Message& msg);

}  // namespace sl::peer
