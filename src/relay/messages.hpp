// The relay wire format: message header, message types, peer ids, the auth
// message and token, peer lists, and the relay address rules. No I/O here.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::relay {

inline constexpr uint8_t CurrentProtocolVersion = 1;

enum class MsgType : uint8_t {
  Unknown = 0,
  Hello = 1,
  HelloResponse = 2,
  Transport = 3,
  Close = 4,
  HealthCheck = 5,
  Auth = 6,
  AuthResponse = 7,
  SubscribePeerState = 8,
  UnsubscribePeerState = 9,
  PeersOnline = 10,
  PeersWentOffline = 11,
};
std::string ToString(MsgType t);

inline constexpr size_t peerIDSize = 36;
inline constexpr size_t sizeOfVersionByte = 1;
inline constexpr size_t sizeOfMsgType = 1;
inline constexpr size_t sizeOfProtoHeader = sizeOfVersionByte + sizeOfMsgType;
inline constexpr size_t offsetMagicByte = 2;
inline constexpr size_t sizeOfMagicByte = 4;
inline constexpr size_t offsetAuthPeerID = offsetMagicByte + sizeOfMagicByte;
inline constexpr size_t headerTotalSizeAuth = offsetAuthPeerID + peerIDSize;
inline constexpr size_t offsetTransportID = sizeOfProtoHeader;
inline constexpr size_t headerSizeTransport = peerIDSize;
inline constexpr size_t headerTotalSizeTransport = sizeOfProtoHeader + headerSizeTransport;
inline constexpr size_t MaxHandshakeSize = 212;
inline constexpr size_t MaxHandshakeRespSize = 8192;
inline constexpr size_t MaxMessageSize = 8820;
inline constexpr size_t MaxTransportPayload = MaxMessageSize - headerTotalSizeTransport;
inline constexpr size_t maxPeersPerMessage = 244;
inline constexpr std::array<uint8_t, 4> magicHeader{0x21, 0x12, 0xA4, 0x42};

// "sha-" followed by the SHA-256 of a peer's Base64 public key.
struct PeerID {
  std::array<uint8_t, peerIDSize> bytes{};
  // "sha-" + standard Base64 of the digest.
  std::string String() const;
  friend auto operator<=>(const PeerID&, const PeerID&) = default;
};

PeerID HashID(std::string_view peerIdentity);
// A peer id read from 36 wire bytes.
PeerID PeerIDFromBytes(std::span<const uint8_t> b);

// Every error text a received message can produce.
extern const Error ErrInvalidMessageLength;  // "invalid message length"
extern const Error ErrUnsupportedVersion;    // "unsupported version"
extern const Error ErrUnexpectedMsgType;     // "unexpected message type"
extern const Error ErrTooLargeAuthPayload;   // "too large auth payload"

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

Error ValidateVersion(View msg);
// Types a server may send: transport, close, health check, auth response,
// peers online, peers went offline.
Result<MsgType> DetermineServerMessageType(View msg);
// The client-side counterpart, used by servers: transport, close, health
// check, auth, subscribe, unsubscribe.
Result<MsgType> DetermineClientMessageType(View msg);

Result<Bytes> MarshalAuthMsg(View token, const PeerID& self);
struct AuthMsg {
  PeerID peerID;
  Bytes token;
};
Result<AuthMsg> UnmarshalAuthMsg(View msg);

Bytes MarshalAuthResponse(std::string_view instanceAddress);
// The server's instance address.
Result<std::string> UnmarshalAuthResponse(View msg);

Bytes MarshalTransportMsg(const PeerID& peer, View payload);
// Writes the transport header for peer into out (at least 38 bytes).
void PutTransportHeader(uint8_t* out, const PeerID& peer);
struct TransportMsg {
  PeerID peer;
  View payload;  // a view into the given message
};
Result<TransportMsg> UnmarshalTransportMsg(View msg);

Bytes MarshalCloseMsg();
Bytes MarshalHealthCheck();

// Peer lists (subscribe, unsubscribe, online, went offline): split into
// messages of at most 244 ids, in order.
Result<std::vector<Bytes>> MarshalPeerListMsgs(MsgType type, const std::vector<PeerID>& peers);
Result<std::vector<PeerID>> UnmarshalPeerListMsg(View msg);

// The binary token built from management's relay configuration.
struct Token {
  std::string Payload;
  std::string Signature;  // standard Base64
};

class TokenStore {
 public:
  // A null token is ignored; a bad signature keeps the old token.
  Error UpdateToken(const std::optional<Token>& token);
  Bytes TokenBinary() const;

 private:
  mutable std::mutex mu_;
  Bytes token_;
};

// ---- addresses

// A parsed relay server address: scheme "rel" or "rels", host[:port].
struct ServerURL {
  std::string scheme;
  std::string host;  // host[:port], brackets kept for IPv6
  std::string Hostname() const;
  std::string Port() const;
  bool TLS() const { return scheme == "rels"; }
};
Result<ServerURL> ParseServerURL(std::string_view address);

// "ws(s)://host[:port]/relay" for a relay address.
Result<std::string> WebSocketURL(std::string_view address);
// host:port for QUIC (default port 443 for rels, 80 for rel).
Result<std::string> QUICAddress(std::string_view address);

// The address with its host replaced by ip (port kept); the TLS server name
// is the original host when it was a name, empty when it was an IP literal.
struct Substituted {
  std::string url;
  std::string serverName;
};
Result<Substituted> SubstituteHost(std::string_view serverURL, const IPAddr& ip);

// The IP literal in a URL's host or a host:port text (brackets removed,
// IPv4-mapped reduced to IPv4); unset when it holds a name.
std::optional<IPAddr> ExtractIP(std::string_view addr);

}  // namespace sl::relay
