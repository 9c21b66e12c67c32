/*
 * Sends this peer's signalling messages for one local WireGuard key. Offers and answers become
 * credential payloads marshalled with the private key and the parsed remote key, while candidates
 * and go-idle are plain messages addressed by public-key strings. Also adapts a signal client to
 * ReconnectNotifier and turns a received credential message back into an OfferAnswer.
 */
#include "client/internal/peer/signaler.hpp"

#include "core/log.hpp"

namespace sl::peer {

// The public key string is derived once and reused as the sender key of every plain message.
Signaler::Signaler(std::shared_ptr<signal::Client> signal, WgKey wgPrivateKey)
    : signal_(std::move(signal)), wgPrivateKey_(wgPrivateKey), localKey_(wgPrivateKey.PublicKey().String()) {}

Error Signaler::SignalOffer(const Context& ctx, const std::string& remoteKey, const OfferAnswer& offer) {
  return signalOfferAnswer(ctx, remoteKey, offer, signal::Body::OFFER);
}

Error Signaler::SignalAnswer(const Context& ctx, const std::string& remoteKey, const OfferAnswer& answer) {
  return signalOfferAnswer(ctx, remoteKey, answer, signal::Body::ANSWER);
}

Error Signaler::signalOfferAnswer(const Context& ctx, const std::string& remoteKey, const OfferAnswer& oa,
                                  int32_t type) {
  auto remote = WgKey::Parse(remoteKey);
  // A remote key that does not parse fails the call before any payload is built or sent.
  if (!remote) return Errorf("parse remote key: %w", remote.error());
  signal::CredentialPayload p;
  p.type = type;
  p.wgListenPort = oa.WgListenPort;
  p.credential = {oa.IceCredentials.UFrag, oa.IceCredentials.Pwd};
  p.rosenpassPubKey = oa.RosenpassPubKey;
  p.rosenpassAddr = oa.RosenpassAddr;
  p.relaySrvAddress = oa.RelaySrvAddress;
  if (oa.RelaySrvIP) p.relaySrvIP = *oa.RelaySrvIP;
  // A session id that cannot be turned into bytes is only logged; the offer or answer still goes
  // out without it.
  if (oa.SessionID) {
    auto raw = ICESessionIDBytes(*oa.SessionID);
    if (raw) {
      p.sessionID = *raw;
    } else {
      log::Warnf("failed to get session ID bytes: %v", raw.error());
    }
  }
  return send(ctx, signal::MarshalCredential(wgPrivateKey_, *remote, p));
}

Error Signaler::SignalICECandidate(const Context& ctx, const std::string& candidate, const std::string& remoteKey) {
  signal::Message m;
  m.key = localKey_;
  m.remoteKey = remoteKey;
  m.body.type = signal::Body::CANDIDATE;
  m.body.payload = candidate;
  return send(ctx, std::move(m));
}

Error Signaler::SignalIdle(const Context& ctx, const std::string& remoteKey) {
  signal::Message m;
  m.key = localKey_;
  m.remoteKey = remoteKey;
  m.body.type = signal::Body::GO_IDLE;
  return send(ctx, std::move(m));
}

// A missing client reads as not ready rather than failing.
bool Signaler::Ready() { return signal_ && signal_->Ready(); }

Error Signaler::send(const Context& ctx, signal::Message msg) {
  // Every send path goes through here, so a missing client yields an error instead of a null
  // dereference.
  if (!signal_) return NewError("no signal client");
  return signal_->Send(ctx, msg);
}

namespace {
class SignalNotifier final : public ReconnectNotifier {
 public:
  explicit SignalNotifier(std::shared_ptr<signal::Client> c) : c_(std::move(c)) {}
  bool Ready() override { return c_->Ready(); }
  void SetOnReconnectedListener(std::function<void()> fn) override { c_->SetOnReconnectedListener(std::move(fn)); }

 private:
  std::shared_ptr<signal::Client> c_;
};
}  // namespace

std::shared_ptr<ReconnectNotifier> SignalReconnectNotifier(std::shared_ptr<signal::Client> client) {
  // No client gives no notifier, not a wrapper around null.
  if (!client) return nullptr;
  return std::make_shared<SignalNotifier>(std::move(client));
}

Result<OfferAnswer> OfferAnswerFromMessage(const signal::Message& msg) {
  auto cred = signal::UnMarshalCredential(msg);
  // An unmarshalling error is returned as is; no field is read.
  if (!cred) return cred.error();
  OfferAnswer oa;
  oa.IceCredentials = {cred->ufrag, cred->pwd};
  oa.WgListenPort = static_cast<int>(msg.body.wgListenPort);
  oa.Version = msg.body.skyLaceVersion;
  // Without a post-quantum config both fields stay empty.
  if (msg.body.rosenpassConfig) {
    oa.RosenpassPubKey = msg.body.rosenpassConfig->rosenpassPubKey;
    oa.RosenpassAddr = msg.body.rosenpassConfig->rosenpassServerAddr;
  }
  if (msg.body.relayServerAddress) oa.RelaySrvAddress = *msg.body.relayServerAddress;
  // Relay IP and session id come from body helpers into the optional fields.
  oa.RelaySrvIP = signal::RelayServerIPFromBody(msg.body);
  oa.SessionID = signal::SessionIDFromBody(msg.body);
  return oa;
}

}  // namespace sl::peer
