// The WireGuard handshake (Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s) and its
// message layouts. These functions are pure given their inputs (ephemeral
// keys and timestamps are passed in) so that tests can pin every byte.
#pragma once

#include <functional>
#include <optional>

#include "wireguard/crypto.hpp"

namespace sl::wg {

enum MessageType : uint8_t { kMsgInitiation = 1, kMsgResponse = 2, kMsgCookieReply = 3, kMsgTransport = 4 };

constexpr size_t kInitiationSize = 148;
constexpr size_t kResponseSize = 92;
constexpr size_t kCookieReplySize = 64;
constexpr size_t kTransportHeaderSize = 16;
constexpr size_t kTransportMinSize = kTransportHeaderSize + kAeadTag;

// Offsets shared by both handshake messages: mac1 and mac2 are the last 32
// bytes.
constexpr size_t kMacSize = 16;

// Copies of the identity are made on the stack for each handshake; every
// copy wipes its private key when it goes, whatever path leaves the scope.
struct StaticIdentity {
  Bytes32 priv{};
  Bytes32 pub{};
  bool set = false;
  StaticIdentity() = default;
  StaticIdentity(const StaticIdentity&) = default;
  StaticIdentity& operator=(const StaticIdentity&) = default;
  ~StaticIdentity() { Clear(); }
  void Set(const Bytes32& privateKey);
  void Clear();
};

enum class HandshakeState { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

struct Handshake {
  HandshakeState state = HandshakeState::Zeroed;
  Bytes32 hash{};
  Bytes32 chainKey{};
  Bytes32 presharedKey{};
  Bytes32 localEphemeral{};
  Bytes32 remoteStatic{};
  Bytes32 remoteEphemeral{};
  Bytes32 precomputedStaticStatic{};  // DH(local static, remote static)
  bool staticStaticValid = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  Tai64n lastTimestamp{};  // of the newest initiation consumed from this peer

  Handshake() = default;
  Handshake(const Handshake&) = default;
  Handshake& operator=(const Handshake&) = default;
  ~Handshake();
  // Forget the ephemeral state (keeps keys, index history and timestamp).
  void Clear();
};

// Fills the first 116 bytes of an initiation (mac1/mac2 are added after).
bool CreateInitiation(Handshake& hs, const StaticIdentity& id, uint32_t localIndex, const Bytes32& ephemeralPriv,
                      const Tai64n& now, uint8_t out[kInitiationSize]);

// What an initiation reveals once its static part decrypts.
struct ConsumedInitiation {
  Bytes32 remoteStatic{};
  Bytes32 remoteEphemeral{};
  Bytes32 hash{};
  Bytes32 chainKey{};
  Tai64n timestamp{};
  uint32_t senderIndex = 0;
  ConsumedInitiation() = default;
  ConsumedInitiation(const ConsumedInitiation&) = default;
  ConsumedInitiation& operator=(const ConsumedInitiation&) = default;
  ~ConsumedInitiation();
};

// Decrypts an initiation addressed to id. staticStatic returns DH(id,
// remote static) for a known peer, nullopt for an unknown one.
std::optional<ConsumedInitiation> ConsumeInitiation(
    const StaticIdentity& id, const uint8_t msg[kInitiationSize],
    const std::function<std::optional<Bytes32>(const Bytes32& remoteStatic)>& staticStatic);

// Applies a consumed initiation to the peer's handshake (the caller has
// checked the timestamp and flood limits).
void AcceptInitiation(Handshake& hs, const ConsumedInitiation& c);

// Fills the first 60 bytes of a response.
bool CreateResponse(Handshake& hs, uint32_t localIndex, const Bytes32& ephemeralPriv, uint8_t out[kResponseSize]);

// Consumes a response to our initiation; hs must be in InitiationCreated.
bool ConsumeResponse(Handshake& hs, const StaticIdentity& id, const uint8_t msg[kResponseSize]);

struct SessionKeys {
  Bytes32 send{};
  Bytes32 recv{};
  bool isInitiator = false;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  void Wipe();
};

// Derives the transport keys once a handshake completed on our side, and
// zeroes the handshake's secrets.
bool BeginSymmetricSession(Handshake& hs, SessionKeys& out);

// The chain key and hash every handshake starts from.
const Bytes32& InitialChainKey();
const Bytes32& InitialHash();

inline uint32_t ReadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void WriteLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint64_t ReadLE64(const uint8_t* p) { return uint64_t(ReadLE32(p)) | uint64_t(ReadLE32(p + 4)) << 32; }
inline void WriteLE64(uint8_t* p, uint64_t v) {
  WriteLE32(p, uint32_t(v));
  WriteLE32(p + 4, uint32_t(v >> 32));
}

}  // namespace sl::wg
