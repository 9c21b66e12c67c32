/*
 * Encodes and decodes relay protocol messages, each starting with a version byte and a type byte,
 * and parses relay addresses. Peer IDs are a "sha-" prefix followed by the SHA-256 digest of the
 * identity. Marshal functions lay fields out at the offsets their Unmarshal counterparts read.
 * Separate type checks accept what a server or a client may send. TokenStore keeps the serialized
 * auth token, and the address helpers turn rel/rels URLs into WebSocket URLs, QUIC host:port
 * strings or IP-substituted URLs.
 */
#include "relay/messages.hpp"

#include <sodium.h>

#include <cstring>

#include "core/format.hpp"
#include "core/url.hpp"
#include "core/wgkey.hpp"

namespace sl::relay {

const Error ErrInvalidMessageLength = NewError("invalid message length");
const Error ErrUnsupportedVersion = NewError("unsupported version");
const Error ErrUnexpectedMsgType = NewError("unexpected message type");
const Error ErrTooLargeAuthPayload = NewError("too large auth payload");

// Any value outside the listed types yields "unknown".
std::string ToString(MsgType t) {
  switch (t) {
    case MsgType::Hello: return "hello";
    case MsgType::HelloResponse: return "hello response";
    case MsgType::Transport: return "transport";
    case MsgType::Close: return "close";
    case MsgType::HealthCheck: return "health check";
    case MsgType::Auth: return "auth";
    case MsgType::AuthResponse: return "auth response";
    case MsgType::SubscribePeerState: return "subscribe peer state";
    case MsgType::UnsubscribePeerState: return "unsubscribe peer state";
    case MsgType::PeersOnline: return "peers online";
    case MsgType::PeersWentOffline: return "peers went offline";
    default: return "unknown";
  }
}

std::string PeerID::String() const {
  // Skips the 4-byte prefix that HashID writes and base64-encodes the 32-byte digest after it.
  return "sha-" + Base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()) + 4, 32));
}

PeerID HashID(std::string_view peerIdentity) {
  PeerID id;
  std::memcpy(id.bytes.data(), "sha-", 4);
  // libsodium writes the 32-byte SHA-256 digest directly after the prefix.
  crypto_hash_sha256(id.bytes.data() + 4, reinterpret_cast<const unsigned char*>(peerIdentity.data()),
                     peerIdentity.size());
  return id;
}

PeerID PeerIDFromBytes(std::span<const uint8_t> b) {
  PeerID id;
  // Copies at most peerIDSize bytes; with shorter input the remaining bytes stay as the default
  // PeerID had them.
  std::memcpy(id.bytes.data(), b.data(), std::min(b.size(), peerIDSize));
  return id;
}

Error ValidateVersion(View msg) {
  // The length is checked first, so msg[0] is always in range.
  if (msg.size() < sizeOfProtoHeader) return ErrInvalidMessageLength;
  if (msg[0] != CurrentProtocolVersion) return Errorf("%d: %w", int(msg[0]), ErrUnsupportedVersion);
  return Error();
}

// Accepts only the types a server sends to a client; Auth and the subscribe types are rejected.
// The version is not checked here.
Result<MsgType> DetermineServerMessageType(View msg) {
  if (msg.size() < sizeOfProtoHeader) return ErrInvalidMessageLength;
  auto t = static_cast<MsgType>(msg[1]);
  switch (t) {
    case MsgType::Transport:
    case MsgType::Close:
    case MsgType::HealthCheck:
    case MsgType::AuthResponse:
    case MsgType::PeersOnline:
    case MsgType::PeersWentOffline:
      return t;
    default:
      return Errorf("invalid msg type %d", int(msg[1]));
  }
}

// Mirrors the server check for traffic in the other direction: Auth and the subscription requests
// are allowed, while AuthResponse and the peer-state notices are not.
Result<MsgType> DetermineClientMessageType(View msg) {
  if (msg.size() < sizeOfProtoHeader) return ErrInvalidMessageLength;
  auto t = static_cast<MsgType>(msg[1]);
  switch (t) {
    case MsgType::Transport:
    case MsgType::Close:
    case MsgType::HealthCheck:
    case MsgType::Auth:
    case MsgType::SubscribePeerState:
    case MsgType::UnsubscribePeerState:
      return t;
    default:
      return Errorf("invalid msg type %d", int(msg[1]));
  }
}

static Bytes Header(MsgType t, size_t reserve) {
  Bytes b;
  // Reserves room for the body, so the callers' appends do not reallocate.
  b.reserve(sizeOfProtoHeader + reserve);
  b.push_back(CurrentProtocolVersion);
  b.push_back(static_cast<uint8_t>(t));
  return b;
}

Result<Bytes> MarshalAuthMsg(View token, const PeerID& self) {
  // Uses the same bound as UnmarshalAuthMsg, so any message built here parses there.
  if (headerTotalSizeAuth + token.size() > MaxHandshakeSize) return ErrTooLargeAuthPayload;
  Bytes b = Header(MsgType::Auth, sizeOfMagicByte + peerIDSize + token.size());
  b.insert(b.end(), magicHeader.begin(), magicHeader.end());
  b.insert(b.end(), self.bytes.begin(), self.bytes.end());
  b.insert(b.end(), token.begin(), token.end());
  return b;
}

Result<AuthMsg> UnmarshalAuthMsg(View msg) {
  // Both bounds are checked before the magic comparison reads at offsetMagicByte.
  if (msg.size() < headerTotalSizeAuth || msg.size() > MaxHandshakeSize) return ErrInvalidMessageLength;
  if (!std::equal(magicHeader.begin(), magicHeader.end(), msg.begin() + offsetMagicByte))
    return NewError("invalid magic header");
  AuthMsg m;
  m.peerID = PeerIDFromBytes(msg.subspan(offsetAuthPeerID, peerIDSize));
  // The token is everything after the fixed fields and may be empty.
  m.token.assign(msg.begin() + headerTotalSizeAuth, msg.end());
  return m;
}

Bytes MarshalAuthResponse(std::string_view instanceAddress) {
  Bytes b = Header(MsgType::AuthResponse, instanceAddress.size());
  b.insert(b.end(), instanceAddress.begin(), instanceAddress.end());
  return b;
}

Result<std::string> UnmarshalAuthResponse(View msg) {
  // Requires at least one byte after the header, so an empty instance address is rejected.
  if (msg.size() <= sizeOfProtoHeader) return ErrInvalidMessageLength;
  return std::string(reinterpret_cast<const char*>(msg.data()) + sizeOfProtoHeader, msg.size() - sizeOfProtoHeader);
}

// Precondition: out must hold at least headerTotalSizeTransport bytes.
void PutTransportHeader(uint8_t* out, const PeerID& peer) {
  out[0] = CurrentProtocolVersion;
  out[1] = static_cast<uint8_t>(MsgType::Transport);
  std::memcpy(out + offsetTransportID, peer.bytes.data(), peerIDSize);
}

Bytes MarshalTransportMsg(const PeerID& peer, View payload) {
  Bytes b(headerTotalSizeTransport + payload.size());
  PutTransportHeader(b.data(), peer);
  // Skips the copy for an empty payload, whose data pointer may be null.
  if (!payload.empty()) std::memcpy(b.data() + headerTotalSizeTransport, payload.data(), payload.size());
  return b;
}

Result<TransportMsg> UnmarshalTransportMsg(View msg) {
  if (msg.size() < headerTotalSizeTransport) return ErrInvalidMessageLength;
  TransportMsg m;
  m.peer = PeerIDFromBytes(msg.subspan(offsetTransportID, peerIDSize));
  // An empty payload is valid.
  m.payload = msg.subspan(headerTotalSizeTransport);
  return m;
}

Bytes MarshalCloseMsg() { return Header(MsgType::Close, 0); }
Bytes MarshalHealthCheck() { return Header(MsgType::HealthCheck, 0); }

// Splits the peers into messages of at most maxPeersPerMessage IDs each. Example: with a limit of
// N and 2N+1 peers, the result is three messages holding N, N and 1 IDs. An empty list is an
// error.
Result<std::vector<Bytes>> MarshalPeerListMsgs(MsgType type, const std::vector<PeerID>& peers) {
  if (peers.empty()) return NewError("no list of peer ids provided");
  std::vector<Bytes> out;
  for (size_t i = 0; i < peers.size(); i += maxPeersPerMessage) {
    size_t n = std::min(maxPeersPerMessage, peers.size() - i);
    Bytes b = Header(type, n * peerIDSize);
    for (size_t j = i; j < i + n; ++j) b.insert(b.end(), peers[j].bytes.begin(), peers[j].bytes.end());
    out.push_back(std::move(b));
  }
  return out;
}

Result<std::vector<PeerID>> UnmarshalPeerListMsg(View msg) {
  if (msg.size() < sizeOfProtoHeader) return NewError("invalid message format");
  View body = msg.subspan(sizeOfProtoHeader);
  // The body must be a whole number of IDs; an empty body yields an empty list. Neither the type
  // nor the version is checked.
  if (body.size() % peerIDSize != 0) return Errorf("invalid peer list size: %d", body.size());
  std::vector<PeerID> out;
  out.reserve(body.size() / peerIDSize);
  for (size_t i = 0; i < body.size(); i += peerIDSize) out.push_back(PeerIDFromBytes(body.subspan(i, peerIDSize)));
  return out;
}

Error TokenStore::UpdateToken(const std::optional<Token>& token) {
  // No token leaves the stored one unchanged and is not an error.
  if (!token) return Error();
  auto sig = Base64Decode(token->Signature);
  if (!sig) return Errorf("decode signature: %w", sig.error());
  Bytes b;
  // The stored layout is byte 1, then the decoded signature, then the payload. Decoding happens
  // before the lock, so a bad signature leaves the old token in place.
  b.reserve(1 + sig->size() + token->Payload.size());
  b.push_back(1);
  b.insert(b.end(), sig->begin(), sig->end());
  b.insert(b.end(), token->Payload.begin(), token->Payload.end());
  std::lock_guard<std::mutex> lk(mu_);
  token_ = std::move(b);
  return Error();
}

Bytes TokenStore::TokenBinary() const {
  std::lock_guard<std::mutex> lk(mu_);
  return token_;
}

// ---- addresses

std::string ServerURL::Hostname() const {
  // Hostname and Port reuse the Url helpers on the stored host alone.
  Url u;
  u.host = host;
  return u.Hostname();
}

std::string ServerURL::Port() const {
  Url u;
  u.host = host;
  return u.Port();
}

// Only the rel and rels schemes with a non-empty host are accepted; everything else in the URL is
// discarded.
Result<ServerURL> ParseServerURL(std::string_view address) {
  auto u = Url::Parse(address);
  if (!u) return Errorf("parse relay address %q: %w", address, u.error());
  if (u->scheme != "rel" && u->scheme != "rels") return Errorf("unsupported scheme: %s", u->scheme);
  if (u->host.empty()) return Errorf("missing host in relay address %q", address);
  return ServerURL{u->scheme, u->host};
}

Result<std::string> WebSocketURL(std::string_view address) {
  auto s = ParseServerURL(address);
  if (!s) return s.error();
  // TLS() selects wss over ws; the host keeps any port it had.
  return std::string(s->TLS() ? "wss" : "ws") + "://" + s->host + "/relay";
}

Result<std::string> QUICAddress(std::string_view address) {
  auto s = ParseServerURL(address);
  if (!s) return s.error();
  std::string host = s->Hostname();
  std::string port = s->Port();
  // Without a port, the default is 443 when TLS() is set, else 80. A host containing a colon is
  // re-bracketed so the port stays separable.
  if (port.empty()) port = s->TLS() ? "443" : "80";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + port;
}

Result<Substituted> SubstituteHost(std::string_view serverURL, const IPAddr& ip) {
  auto u = Url::Parse(serverURL);
  if (!u) return Errorf("parse %q: %w", serverURL, u.error());
  if (u->scheme.empty() || u->host.empty()) return Errorf("invalid relay URL %q", serverURL);
  if (!ip.IsValid()) return NewError("invalid server IP");
  IPAddr a = ip.Unmap();
  std::string origHost = u->Hostname();
  std::string port = u->Port();
  std::string host = a.Is6() ? "[" + a.String() + "]" : a.String();
  if (!port.empty()) host += ":" + port;
  Substituted out;
  out.serverName = IPAddr::Parse(origHost) ? "" : origHost;
  u->host = host;
  out.url = u->String();
  return out;
}

// Input with "://" is parsed as a URL; otherwise it is treated as a host with an optional port.
// Hostnames yield no IP.
std::optional<IPAddr> ExtractIP(std::string_view addr) {
  std::string host;
  if (addr.find("://") != std::string_view::npos) {
    auto u = Url::Parse(addr);
    if (!u) return std::nullopt;
    host = u->Hostname();
  } else {
    Url u;
    u.host = std::string(addr);
    host = u.Hostname();
    if (auto ip = IPAddr::Parse(addr)) host = std::string(addr);  // a bare IPv6 literal
  }
  auto ip = IPAddr::Parse(host);
  if (!ip) return std::nullopt;
  return ip->Unmap();
}

}  // namespace sl::relay
