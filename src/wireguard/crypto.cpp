/*
 * Implements the primitives declared in crypto.hpp on libsodium and BLAKE2s. Hash, Mac and Hmac
 * feed the Kdf functions: each Kdf extracts a pseudorandom key with one HMAC, then expands it into
 * outputs where each output chains on the one before it, and wipes the intermediate key. Seal and
 * Open wrap ChaCha20-Poly1305 with a nonce built from a counter. XSeal and XOpen wrap
 * XChaCha20-Poly1305 with a nonce the caller gives. A namespace-scope object runs sodium_init
 * during static initialisation, and the process aborts if that fails.
 */
#include "wireguard/crypto.hpp"

#include <blake2.h>
#include <sodium.h>

#include <cstdlib>

#include "core/random.hpp"

namespace sl::wg {

namespace {

struct SodiumInit {
  SodiumInit() {
    if (sodium_init() < 0) std::abort();
  }
};
const SodiumInit kSodiumInit;

constexpr size_t kBlockSize = 64;

}  // namespace

void Wipe(void* p, size_t n) { sodium_memzero(p, n); }

Bytes32 Hash(ByteSpan a, ByteSpan b) {
  Bytes32 out;
  blake2s_state s;
  blake2s_init(&s, out.size());
  blake2s_update(&s, a.data(), a.size());
  // Skipping an empty b gives Hash(a, {}) the same result as hashing a alone.
  if (!b.empty()) blake2s_update(&s, b.data(), b.size());
  blake2s_final(&s, out.data(), out.size());
  return out;
}

Bytes16 Mac(ByteSpan key, ByteSpan data) {
  Bytes16 out;
  blake2s_state s;
  // The key uses BLAKE2s's own keyed mode, not HMAC. The output length is the 16 bytes of Bytes16.
  blake2s_init_key(&s, out.size(), key.data(), key.size());
  blake2s_update(&s, data.data(), data.size());
  blake2s_final(&s, out.data(), out.size());
  return out;
}

Bytes32 Hmac(const Bytes32& key, ByteSpan a, ByteSpan b) {
  uint8_t pad[kBlockSize];
  Bytes32 inner, out;
  blake2s_state s;

  std::memset(pad, 0x36, sizeof pad);
  // The 32-byte key fills the first half of the 64-byte block. The rest stays as the bare pad,
  // which matches HMAC's zero-padding of a short key.
  for (size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
  blake2s_init(&s, 32);
  blake2s_update(&s, pad, sizeof pad);
  blake2s_update(&s, a.data(), a.size());
  if (!b.empty()) blake2s_update(&s, b.data(), b.size());
  blake2s_final(&s, inner.data(), inner.size());

  std::memset(pad, 0x5c, sizeof pad);
  for (size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
  blake2s_init(&s, 32);
  blake2s_update(&s, pad, sizeof pad);
  blake2s_update(&s, inner.data(), inner.size());
  blake2s_final(&s, out.data(), out.size());

  // pad and inner are both derived from the key, so they are zeroed before the stack frame is
  // released.
  Wipe(pad, sizeof pad);
  Wipe(inner);
  return out;
}

void Kdf1(Bytes32& t0, const Bytes32& key, ByteSpan input) {
  Bytes32 prk = Hmac(key, input);
  const uint8_t one = 1;
  // The expand step is t0 = HMAC(prk, 0x01). Kdf2 and Kdf3 go on with HMAC(prk, t0 || 0x02) and
  // HMAC(prk, t1 || 0x03).
  t0 = Hmac(prk, ByteSpan(&one, 1));
  Wipe(prk);
}

void Kdf2(Bytes32& t0, Bytes32& t1, const Bytes32& key, ByteSpan input) {
  Bytes32 prk = Hmac(key, input);
  const uint8_t one = 1, two = 2;
  t0 = Hmac(prk, ByteSpan(&one, 1));
  t1 = Hmac(prk, AsSpan(t0), ByteSpan(&two, 1));
  Wipe(prk);
}

void Kdf3(Bytes32& t0, Bytes32& t1, Bytes32& t2, const Bytes32& key, ByteSpan input) {
  Bytes32 prk = Hmac(key, input);
  const uint8_t one = 1, two = 2, three = 3;
  t0 = Hmac(prk, ByteSpan(&one, 1));
  t1 = Hmac(prk, AsSpan(t0), ByteSpan(&two, 1));
  t2 = Hmac(prk, AsSpan(t1), ByteSpan(&three, 1));
  Wipe(prk);
}

bool X25519(Bytes32& out, const Bytes32& priv, const Bytes32& pub) {
  // libsodium already refuses an all-zero result; check again so the rule
  // does not depend on the library version.
  if (crypto_scalarmult_curve25519(out.data(), priv.data(), pub.data()) != 0) return false;
  // sodium_is_zero returns 1 for an all-zero buffer, so the result is true only for a non-zero
  // shared secret.
  return sodium_is_zero(out.data(), out.size()) == 0;
}

Bytes32 X25519Base(const Bytes32& priv) {
  Bytes32 pub;
  crypto_scalarmult_curve25519_base(pub.data(), priv.data());
  return pub;
}

Bytes32 NewPrivateKey() {
  Bytes32 k;
  RandomBytes(k.data(), k.size());
  // This is the Curve25519 clamp. It clears the low three bits (0xFF becomes 0xF8), clears the top
  // bit of the last byte and sets the bit below it. The result is a multiple of 8 whose highest
  // set bit is bit 254.
  k[0] &= 248;
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

namespace {

inline void CounterNonce(uint8_t nonce[12], uint64_t counter) {
  std::memset(nonce, 0, 4);
  // Counter 1 gives the nonce 00 00 00 00 01 00 00 00 00 00 00 00.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

void Seal(uint8_t* dst, const Bytes32& key, uint64_t counter, ByteSpan plaintext, ByteSpan ad) {
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  unsigned long long clen = 0;
  // Writes the ciphertext followed by the 16-byte tag. The length output is not read, because it
  // is the plaintext size plus kAeadTag.
  crypto_aead_chacha20poly1305_ietf_encrypt(dst, &clen, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                            nullptr, nonce, key.data());
}

bool Open(uint8_t* dst, const Bytes32& key, uint64_t counter, ByteSpan ciphertext, ByteSpan ad) {
  // Input shorter than a tag cannot verify, so it is rejected before libsodium sees it.
  if (ciphertext.size() < kAeadTag) return false;
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  unsigned long long mlen = 0;
  return crypto_aead_chacha20poly1305_ietf_decrypt(dst, &mlen, nullptr, ciphertext.data(), ciphertext.size(),
                                                   ad.data(), ad.size(), nonce, key.data()) == 0;
}

void XSeal(uint8_t* dst, const Bytes32& key, const Bytes24& nonce, ByteSpan plaintext, ByteSpan ad) {
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(dst, &clen, plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                             nullptr, nonce.data(), key.data());
}

bool XOpen(uint8_t* dst, const Bytes32& key, const Bytes24& nonce, ByteSpan ciphertext, ByteSpan ad) {
  // This is the same short-input check as Open, for the 24-byte-nonce variant.
  if (ciphertext.size() < kAeadTag) return false;
  unsigned long long mlen = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(dst, &mlen, nullptr, ciphertext.data(), ciphertext.size(),
                                                    ad.data(), ad.size(), nonce.data(), key.data()) == 0;
}

Tai64n MakeTai64n(const Time& t) {
  // TAI64 label: 2^62 + seconds (leap seconds ignored, as every peer does).
  const uint64_t secs = (1ULL << 62) + static_cast<uint64_t>(t.UnixSeconds());
  // Round the nanoseconds down to a power-of-two multiple near 16.8 ms.
  const uint32_t nanos = static_cast<uint32_t>(t.Nanos()) & ~((1u << 24) - 1);
  Tai64n out;
  // Both fields are big-endian: the seconds fill bytes 0 to 7 and the nanoseconds fill bytes 8 to
  // 11.
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(secs >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<uint8_t>(nanos >> (24 - 8 * i));
  return out;
}

}  // namespace sl::wg
