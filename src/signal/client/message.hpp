// Signal messages as plain values, and the conversion between offer/answer
// content and message bodies. Light on purpose: no gRPC or generated
// headers, so peer connections can build and read messages without them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"
#include "core/wgkey.hpp"

namespace sl::signal {

struct Mode {
  std::optional<bool> direct;
  friend bool operator==(const Mode&, const Mode&) = default;
};

struct RosenpassConfig {
  std::string rosenpassPubKey;  // bytes
  std::string rosenpassServerAddr;
  friend bool operator==(const RosenpassConfig&, const RosenpassConfig&) = default;
};

struct Body {
  // Numbers as on the wire. A type a newer peer sends that this build does
  // not know is kept as its number.
  enum Type : int32_t { OFFER = 0, ANSWER = 1, CANDIDATE = 2, MODE = 4, GO_IDLE = 5, HEARTBEAT = 6 };

  int32_t type = OFFER;
  std::string payload;
  uint32_t wgListenPort = 0;
  std::string skyLaceVersion;
  std::optional<Mode> mode;
  std::vector<uint32_t> featuresSupported;
  std::optional<RosenpassConfig> rosenpassConfig;
  std::optional<std::string> relayServerAddress;
  std::optional<std::string> sessionId;     // raw bytes
  std::optional<std::string> relayServerIP;  // 4 or 16 raw bytes

  friend bool operator==(const Body&, const Body&) = default;
};

// The opened form of a signal message.
struct Message {
  std::string key;        // sender's public key (Base64)
  std::string remoteKey;  // recipient's public key (Base64)
  Body body;
};

// What travels: body is the sealed serialised Body.
struct EncryptedMessage {
  std::string key;
  std::string remoteKey;
  std::string body;
};

// "OFFER", "ANSWER", ...; unknown numbers print as the number.
std::string BodyTypeName(int32_t type);

// A message described for logs: type and sizes only. Bodies carry ICE
// credentials and never reach a log line.
std::string Describe(const Body& b);

// The client's version text: the build's, or "development".
std::string ClientVersion();

struct Credential {
  std::string ufrag;
  std::string pwd;
};

// Offer/answer content.
struct CredentialPayload {
  int32_t type = Body::OFFER;
  int wgListenPort = 0;
  Credential credential;
  std::string rosenpassPubKey;
  std::string rosenpassAddr;
  std::string relaySrvAddress;
  IPAddr relaySrvIP;      // unset: not sent
  std::string sessionID;  // raw bytes; empty: not sent
};

// Builds an offer or answer from localPrivate's owner to remotePublic.
Message MarshalCredential(const WgKey& localPrivate, const WgKey& remotePublic, const CredentialPayload& p);

// The ICE credentials of an offer or answer. The error names the body by
// type and size only.
Result<Credential> UnMarshalCredential(const Message& msg);

// A received relayServerIP: 4 bytes as IPv4, 16 as IPv6 (IPv4-mapped reduced
// to IPv4); any other non-zero length is ignored with a warning.
std::optional<IPAddr> RelayServerIPFromBody(const Body& b);
// A received sessionId of exactly 5 bytes as 10 lower-case hex characters;
// otherwise dropped with a warning.
std::optional<std::string> SessionIDFromBody(const Body& b);

// Serialises and seals msg.body from localPrivate's owner to msg.remoteKey.
Result<EncryptedMessage> SealMessage(const Message& msg, const WgKey& localPrivate);
// Opens a received message: the sender is msg.key, the recipient the owner
// of localPrivate.
Result<Message> OpenMessage(const EncryptedMessage& msg, const WgKey& localPrivate);

// Wire encoding of a Body (the plaintext that gets sealed).
std::string EncodeBody(const Body& b);
Result<Body> DecodeBody(const std::string& wire);

}  // namespace sl::signal
