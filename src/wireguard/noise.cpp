/*
 * Builds and consumes handshake messages. Every handshake starts from a chain key and hash built
 * once on first use; each step then mixes public values into the hash and Diffie-Hellman results
 * into the chain key. The state moves from CreateInitiation to InitiationCreated and from
 * ConsumeResponse to ResponseConsumed on the initiator side, and from AcceptInitiation to
 * InitiationConsumed and from CreateResponse to ResponseCreated on the responder side.
 * BeginSymmetricSession accepts only the two final states: it splits the chain key into transport
 * keys and returns the handshake to Zeroed.
 */
#include "wireguard/noise.hpp"

#include <sodium.h>

#include <string_view>

namespace sl::wg {

namespace {

constexpr std::string_view kConstruction = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view kIdentifier = "WireGuard v1 zx2c4 Jason@zx2c4.com";

ByteSpan Str(std::string_view s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

struct Initial {
  Bytes32 chainKey;
  Bytes32 hash;
  Initial() {
    chainKey = Hash(Str(kConstruction));
    hash = Hash(AsSpan(chainKey), Str(kIdentifier));
  }
};

// The function-local static is constructed on first call, and C++ makes that initialisation
// thread-safe.
const Initial& Init() {
  static const Initial i;
  return i;
}

void MixHash(Bytes32& h, ByteSpan data) { h = Hash(AsSpan(h), data); }
// The chain key is replaced by the single KDF output keyed by its old value.
void MixKey(Bytes32& c, ByteSpan data) { Kdf1(c, c, data); }

// Initiation layout.
constexpr size_t kInitSender = 4, kInitEphemeral = 8, kInitStatic = 40, kInitTimestamp = 88;
// Response layout.
constexpr size_t kRespSender = 4, kRespReceiver = 8, kRespEphemeral = 12, kRespEmpty = 44;

}  // namespace

const Bytes32& InitialChainKey() { return Init().chainKey; }
const Bytes32& InitialHash() { return Init().hash; }

void StaticIdentity::Set(const Bytes32& privateKey) {
  priv = privateKey;
  pub = X25519Base(priv);
  set = true;
}

void StaticIdentity::Clear() {
  Wipe(priv);
  pub = {};
  set = false;
}

Handshake::~Handshake() {
  Clear();
  Wipe(presharedKey);
  Wipe(precomputedStaticStatic);
}

ConsumedInitiation::~ConsumedInitiation() {
  Wipe(hash);
  Wipe(chainKey);
}

void Handshake::Clear() {
  Wipe(localEphemeral);
  Wipe(remoteEphemeral);
  Wipe(chainKey);
  Wipe(hash);
  localIndex = 0;
  state = HandshakeState::Zeroed;
}

void SessionKeys::Wipe() {
  sl::wg::Wipe(send);
  sl::wg::Wipe(recv);
}

bool CreateInitiation(Handshake& hs, const StaticIdentity& id, uint32_t localIndex, const Bytes32& ephemeralPriv,
                      const Tai64n& now, uint8_t out[kInitiationSize]) {
  // The static-static value is needed to seal the timestamp, so without it no initiation is built.
  if (!id.set || !hs.staticStaticValid) return false;
  std::memset(out, 0, kInitiationSize);
  out[0] = kMsgInitiation;
  WriteLE32(out + kInitSender, localIndex);

  hs.chainKey = InitialChainKey();
  hs.hash = InitialHash();
  // The initiator mixes the responder's static public key here. ConsumeInitiation mixes its own
  // id.pub at the same step, so the two hashes agree.
  MixHash(hs.hash, AsSpan(hs.remoteStatic));

  hs.localEphemeral = ephemeralPriv;
  Bytes32 ephPub = X25519Base(ephemeralPriv);
  std::memcpy(out + kInitEphemeral, ephPub.data(), 32);
  MixKey(hs.chainKey, AsSpan(ephPub));
  MixHash(hs.hash, AsSpan(ephPub));

  Bytes32 ss, key;
  // On failure hs already holds the new ephemeral and a partly advanced chain key, and the state
  // is left unchanged.
  if (!X25519(ss, hs.localEphemeral, hs.remoteStatic)) return false;
  Kdf2(hs.chainKey, key, hs.chainKey, AsSpan(ss));
  // Worked layout: the sealed static key runs from offset 40 for 32 + 16 bytes, ending at 88,
  // where the timestamp starts. The timestamp's 12 + 16 bytes end at 116, the point where the macs
  // begin.
  Seal(out + kInitStatic, key, 0, AsSpan(id.pub), AsSpan(hs.hash));
  MixHash(hs.hash, ByteSpan(out + kInitStatic, 32 + kAeadTag));

  Kdf2(hs.chainKey, key, hs.chainKey, AsSpan(hs.precomputedStaticStatic));
  Seal(out + kInitTimestamp, key, 0, ByteSpan(now.data(), now.size()), AsSpan(hs.hash));
  MixHash(hs.hash, ByteSpan(out + kInitTimestamp, 12 + kAeadTag));

  Wipe(ss);
  Wipe(key);
  hs.localIndex = localIndex;
  hs.state = HandshakeState::InitiationCreated;
  return true;
}

std::optional<ConsumedInitiation> ConsumeInitiation(
    const StaticIdentity& id, const uint8_t msg[kInitiationSize],
    const std::function<std::optional<Bytes32>(const Bytes32& remoteStatic)>& staticStatic) {
  // Only the identity and the type byte are checked here. The caller must supply a full
  // kInitiationSize buffer.
  if (!id.set || msg[0] != kMsgInitiation) return std::nullopt;
  ConsumedInitiation c;
  c.senderIndex = ReadLE32(msg + kInitSender);
  c.chainKey = InitialChainKey();
  c.hash = InitialHash();
  MixHash(c.hash, AsSpan(id.pub));
  std::memcpy(c.remoteEphemeral.data(), msg + kInitEphemeral, 32);
  MixKey(c.chainKey, AsSpan(c.remoteEphemeral));
  MixHash(c.hash, AsSpan(c.remoteEphemeral));

  Bytes32 ss, key;
  bool ok = X25519(ss, id.priv, c.remoteEphemeral);
  if (ok) {
    Kdf2(c.chainKey, key, c.chainKey, AsSpan(ss));
    ok = Open(c.remoteStatic.data(), key, 0, ByteSpan(msg + kInitStatic, 32 + kAeadTag), AsSpan(c.hash));
  }
  std::optional<Bytes32> pre;
  if (ok) {
    MixHash(c.hash, ByteSpan(msg + kInitStatic, 32 + kAeadTag));
    // The callback is reached only after the static key has authenticated, and the value it
    // returns is wiped before returning.
    pre = staticStatic(c.remoteStatic);
    ok = pre.has_value();
  }
  if (ok) {
    Kdf2(c.chainKey, key, c.chainKey, AsSpan(*pre));
    ok = Open(c.timestamp.data(), key, 0, ByteSpan(msg + kInitTimestamp, 12 + kAeadTag), AsSpan(c.hash));
  }
  if (ok) MixHash(c.hash, ByteSpan(msg + kInitTimestamp, 12 + kAeadTag));
  Wipe(ss);
  Wipe(key);
  if (pre) Wipe(*pre);
  // On failure nothing is returned; the ConsumedInitiation destructor also wipes the hash and
  // chain key of c.
  if (!ok) {
    Wipe(c.chainKey);
    return std::nullopt;
  }
  return c;
}

void AcceptInitiation(Handshake& hs, const ConsumedInitiation& c) {
  hs.hash = c.hash;
  hs.chainKey = c.chainKey;
  hs.remoteIndex = c.senderIndex;
  hs.remoteEphemeral = c.remoteEphemeral;
  hs.lastTimestamp = c.timestamp;
  hs.state = HandshakeState::InitiationConsumed;
}

bool CreateResponse(Handshake& hs, uint32_t localIndex, const Bytes32& ephemeralPriv, uint8_t out[kResponseSize]) {
  // A response can only follow an accepted initiation.
  if (hs.state != HandshakeState::InitiationConsumed) return false;
  std::memset(out, 0, kResponseSize);
  out[0] = kMsgResponse;
  WriteLE32(out + kRespSender, localIndex);
  // Worked layout: sender at 4, receiver at 8, ephemeral from 12 to 44, and the 16-byte tag from
  // 44 to 60, the point where the macs begin.
  WriteLE32(out + kRespReceiver, hs.remoteIndex);

  hs.localEphemeral = ephemeralPriv;
  Bytes32 ephPub = X25519Base(ephemeralPriv);
  std::memcpy(out + kRespEphemeral, ephPub.data(), 32);
  MixHash(hs.hash, AsSpan(ephPub));
  MixKey(hs.chainKey, AsSpan(ephPub));

  Bytes32 ss;
  if (!X25519(ss, hs.localEphemeral, hs.remoteEphemeral)) return false;
  MixKey(hs.chainKey, AsSpan(ss));
  if (!X25519(ss, hs.localEphemeral, hs.remoteStatic)) return false;
  MixKey(hs.chainKey, AsSpan(ss));

  Bytes32 tau, key;
  // Kdf3 with the preshared key: tau goes into the hash, and the third output seals an empty
  // payload, producing a 16-byte tag alone.
  Kdf3(hs.chainKey, tau, key, hs.chainKey, AsSpan(hs.presharedKey));
  MixHash(hs.hash, AsSpan(tau));
  Seal(out + kRespEmpty, key, 0, ByteSpan(), AsSpan(hs.hash));
  MixHash(hs.hash, ByteSpan(out + kRespEmpty, kAeadTag));

  Wipe(ss);
  Wipe(tau);
  Wipe(key);
  hs.localIndex = localIndex;
  hs.state = HandshakeState::ResponseCreated;
  return true;
}

bool ConsumeResponse(Handshake& hs, const StaticIdentity& id, const uint8_t msg[kResponseSize]) {
  if (msg[0] != kMsgResponse || hs.state != HandshakeState::InitiationCreated) return false;
  if (ReadLE32(msg + kRespReceiver) != hs.localIndex) return false;
  // The function works on copies, so a forged or corrupt response leaves hs in InitiationCreated
  // and a genuine response can still complete it.
  Bytes32 hash = hs.hash, chainKey = hs.chainKey;
  Bytes32 remoteEph;
  std::memcpy(remoteEph.data(), msg + kRespEphemeral, 32);
  MixHash(hash, AsSpan(remoteEph));
  MixKey(chainKey, AsSpan(remoteEph));

  Bytes32 ss, tau, key;
  bool ok = X25519(ss, hs.localEphemeral, remoteEph);
  if (ok) {
    MixKey(chainKey, AsSpan(ss));
    // Our static key with their ephemeral mirrors the responder's ephemeral-with-remoteStatic step
    // in CreateResponse.
    ok = X25519(ss, id.priv, remoteEph);
  }
  if (ok) {
    MixKey(chainKey, AsSpan(ss));
    Kdf3(chainKey, tau, key, chainKey, AsSpan(hs.presharedKey));
    MixHash(hash, AsSpan(tau));
    uint8_t empty[1];
    ok = Open(empty, key, 0, ByteSpan(msg + kRespEmpty, kAeadTag), AsSpan(hash));
  }
  if (ok) {
    MixHash(hash, ByteSpan(msg + kRespEmpty, kAeadTag));
    hs.hash = hash;
    hs.chainKey = chainKey;
    hs.remoteEphemeral = remoteEph;
    hs.remoteIndex = ReadLE32(msg + kRespSender);
    hs.state = HandshakeState::ResponseConsumed;
  }
  Wipe(ss);
  Wipe(tau);
  Wipe(key);
  Wipe(chainKey);
  return ok;
}

bool BeginSymmetricSession(Handshake& hs, SessionKeys& out) {
  Bytes32 first, second;
  // Both sides derive the same pair. The initiator sends with the first key and the responder
  // receives with it, so each side's send key is the other's receive key.
  if (hs.state == HandshakeState::ResponseConsumed) {
    Kdf2(first, second, hs.chainKey, ByteSpan());
    out.send = first;
    out.recv = second;
    out.isInitiator = true;
  } else if (hs.state == HandshakeState::ResponseCreated) {
    Kdf2(first, second, hs.chainKey, ByteSpan());
    out.recv = first;
    out.send = second;
    out.isInitiator = false;
  } else {
    return false;
  }
  out.localIndex = hs.localIndex;
  out.remoteIndex = hs.remoteIndex;
  Wipe(first);
  Wipe(second);
  // The static keys, preshared key and indices survive; a new session needs a fresh handshake.
  Wipe(hs.chainKey);
  Wipe(hs.hash);
  Wipe(hs.localEphemeral);
  hs.state = HandshakeState::Zeroed;
  return true;
}

}  // namespace sl::wg
