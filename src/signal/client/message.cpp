/*
 * Converts signal messages between plain values, their protocol-buffer form and the sealed form
 * that travels, and builds and reads offer and answer content. Outgoing, MarshalCredential fills a
 * Message, then SealMessage converts its Body through ToProto and encrypts it for msg.remoteKey.
 * Incoming, OpenMessage decrypts and converts back through FromProto, after which
 * UnMarshalCredential, RelayServerIPFromBody and SessionIDFromBody read single fields. Optional
 * body fields are written only when set, so their presence survives the round trip. Logs and
 * errors describe a body by type and size, not by its payload.
 */
#include "signal/client/message.hpp"

#include "core/format.hpp"
#include "core/log.hpp"
#include "encryption/encryption.hpp"
#include "signal/client/wire.hpp"

#ifndef SL_VERSION
#define SL_VERSION "development"
#endif

namespace sl::signal {

// Numbers outside the switch, such as 3 or a type from a newer peer, fall through and print as
// digits, e.g. "3".
std::string BodyTypeName(int32_t type) {
  switch (type) {
    case Body::OFFER: return "OFFER";
    case Body::ANSWER: return "ANSWER";
    case Body::CANDIDATE: return "CANDIDATE";
    case Body::MODE: return "MODE";
    case Body::GO_IDLE: return "GO_IDLE";
    case Body::HEARTBEAT: return "HEARTBEAT";
  }
  return std::to_string(type);
}

std::string Describe(const Body& b) {
  return Sprintf("type=%s payload=%d bytes", BodyTypeName(b.type), b.payload.size());
}

std::string ClientVersion() {
  // Computed once per process; a build that defines SL_VERSION as an empty string also reports
  // "development".
  static const std::string v = std::string(SL_VERSION).empty() ? "development" : SL_VERSION;
  return v;
}

// ---- proto conversion

void ToProto(const Body& in, signalexchange::Body* out) {
  // Clearing first means a reused out keeps no fields from an earlier body.
  out->Clear();
  out->set_type(static_cast<signalexchange::Body::Type>(in.type));
  out->set_payload(in.payload);
  out->set_wglistenport(in.wgListenPort);
  out->set_skylaceversion(in.skyLaceVersion);
  // Optional members are set only when engaged, so the receiver's has_* checks tell an absent
  // field from an empty one.
  if (in.mode) {
    auto* m = out->mutable_mode();
    if (in.mode->direct) m->set_direct(*in.mode->direct);
  }
  for (uint32_t f : in.featuresSupported) out->add_featuressupported(f);
  if (in.rosenpassConfig) {
    auto* r = out->mutable_rosenpassconfig();
    r->set_rosenpasspubkey(in.rosenpassConfig->rosenpassPubKey);
    r->set_rosenpassserveraddr(in.rosenpassConfig->rosenpassServerAddr);
  }
  if (in.relayServerAddress) out->set_relayserveraddress(*in.relayServerAddress);
  if (in.sessionId) out->set_sessionid(*in.sessionId);
  if (in.relayServerIP) out->set_relayserverip(*in.relayServerIP);
}

Body FromProto(const signalexchange::Body& in) {
  Body b;
  b.type = static_cast<int32_t>(in.type());
  b.payload = in.payload();
  b.wgListenPort = in.wglistenport();
  b.skyLaceVersion = in.skylaceversion();
  if (in.has_mode()) {
    // The mode is present even when direct is absent, matching what the sender set.
    b.mode.emplace();
    if (in.mode().has_direct()) b.mode->direct = in.mode().direct();
  }
  b.featuresSupported.assign(in.featuressupported().begin(), in.featuressupported().end());
  if (in.has_rosenpassconfig()) {
    b.rosenpassConfig = RosenpassConfig{in.rosenpassconfig().rosenpasspubkey(),
                                        in.rosenpassconfig().rosenpassserveraddr()};
  }
  if (in.has_relayserveraddress()) b.relayServerAddress = in.relayserveraddress();
  if (in.has_sessionid()) b.sessionId = in.sessionid();
  if (in.has_relayserverip()) b.relayServerIP = in.relayserverip();
  return b;
}

void ToProto(const EncryptedMessage& in, signalexchange::EncryptedMessage* out) {
  out->set_key(in.key);
  out->set_remotekey(in.remoteKey);
  out->set_body(in.body);
}

EncryptedMessage FromProto(const signalexchange::EncryptedMessage& in) {
  return EncryptedMessage{in.key(), in.remotekey(), in.body()};
}

std::string EncodeBody(const Body& b) {
  signalexchange::Body pb;
  ToProto(b, &pb);
  return pb.SerializeAsString();
}

Result<Body> DecodeBody(const std::string& wire) {
  signalexchange::Body pb;
  // The error gives only the length, since the bytes are the plaintext of a sealed message.
  if (!pb.ParseFromString(wire)) return Errorf("decode signal message body (%d bytes)", wire.size());
  return FromProto(pb);
}

// ---- offers and answers

Message MarshalCredential(const WgKey& localPrivate, const WgKey& remotePublic, const CredentialPayload& p) {
  Message m;
  m.key = localPrivate.PublicKey().String();
  m.remoteKey = remotePublic.String();
  Body& b = m.body;
  b.type = p.type;
  b.payload = Sprintf("%s:%s", p.credential.ufrag, p.credential.pwd);
  b.wgListenPort = static_cast<uint32_t>(p.wgListenPort);
  b.skyLaceVersion = ClientVersion();
  b.rosenpassConfig = RosenpassConfig{p.rosenpassPubKey, p.rosenpassAddr};
  if (!p.relaySrvAddress.empty()) b.relayServerAddress = p.relaySrvAddress;
  if (p.relaySrvIP.IsValid()) {
    // Unmapping sends an IPv4-mapped address as 4 bytes rather than 16.
    IPAddr ip = p.relaySrvIP.Unmap();
    auto bytes = ip.Bytes();
    b.relayServerIP = std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  if (!p.sessionID.empty()) b.sessionId = p.sessionID;
  return m;
}

Result<Credential> UnMarshalCredential(const Message& msg) {
  const std::string& s = msg.body.payload;
  size_t colon = s.find(':');
  // Exactly one colon is required: "abc:def" gives ufrag "abc" and pwd "def", while "abc" or
  // "a:b:c" fail. Either side may be empty, as in ":x".
  if (colon == std::string::npos || s.find(':', colon + 1) != std::string::npos) {
    // The payload holds ICE credentials: the error names only its shape.
    return Errorf("error parsing message body %s", Describe(msg.body));
  }
  return Credential{s.substr(0, colon), s.substr(colon + 1)};
}

std::optional<IPAddr> RelayServerIPFromBody(const Body& b) {
  if (!b.relayServerIP || b.relayServerIP->empty()) return std::nullopt;
  const std::string& raw = *b.relayServerIP;
  // Only IPv4 and IPv6 lengths are read; an empty value was already treated as absent without a
  // warning.
  if (raw.size() != 4 && raw.size() != 16) {
    log::Warnf("invalid relayServerIP in signal message (%d bytes), ignoring", raw.size());
    return std::nullopt;
  }
  IPAddr ip = IPAddr::FromBytes(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
  return ip.Unmap();
}

std::optional<std::string> SessionIDFromBody(const Body& b) {
  if (!b.sessionId) return std::nullopt;
  const std::string& raw = *b.sessionId;
  if (raw.size() != 5) {
    log::Warnf("Invalid session ID in message: %v",
               Errorf("session id must be 5 bytes, got %d", raw.size()));
    return std::nullopt;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte becomes two hex digits, high nibble first: 0xA3 gives 'a' (10) then '3', so 5 bytes
  // yield 10 characters.
  for (unsigned char c : raw) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// ---- sealing

Result<EncryptedMessage> SealMessage(const Message& msg, const WgKey& localPrivate) {
  // The recipient key is parsed from msg.remoteKey, while msg.key is copied into the result as
  // given and not derived from localPrivate.
  auto remote = WgKey::Parse(msg.remoteKey);
  if (!remote) return Errorf("parse remote key: %w", remote.error());
  signalexchange::Body pb;
  ToProto(msg.body, &pb);
  auto sealed = encryption::EncryptMessage(*remote, localPrivate, pb);
  if (!sealed) return sealed.error();
  return EncryptedMessage{msg.key, msg.remoteKey, std::move(*sealed)};
}

Result<Message> OpenMessage(const EncryptedMessage& msg, const WgKey& localPrivate) {
  // The sender key comes from the message itself, so decryption fails when msg.key does not match
  // the key the body was sealed with.
  auto sender = WgKey::Parse(msg.key);
  if (!sender) return Errorf("parse sender key: %w", sender.error());
  signalexchange::Body pb;
  if (Error err = encryption::DecryptMessage(*sender, localPrivate, msg.body, &pb)) return err;
  return Message{msg.key, msg.remoteKey, FromProto(pb)};
}

}  // namespace sl::signal
