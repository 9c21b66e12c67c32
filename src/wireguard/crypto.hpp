// WireGuard's primitives: BLAKE2s hashing, keyed MACs, HMAC and the HKDF
// chain, X25519, ChaCha20-Poly1305 with counter nonces, XChaCha20-Poly1305,
// and TAI64N timestamps. libsodium and libb2 do the actual cryptography.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/duration.hpp"

namespace sl::wg {

using Bytes32 = std::array<uint8_t, 32>;
using Bytes16 = std::array<uint8_t, 16>;
using Bytes24 = std::array<uint8_t, 24>;
using Tai64n = std::array<uint8_t, 12>;
using ByteSpan = std::span<const uint8_t>;

constexpr size_t kAeadTag = 16;

inline ByteSpan AsSpan(const Bytes32& b) { return ByteSpan(b.data(), b.size()); }

// Zeroes memory in a way the compiler keeps.
void Wipe(void* p, size_t n);
template <class T>
void Wipe(T& v) {
  Wipe(&v, sizeof v);
}

// HASH(a || b) with BLAKE2s-256.
Bytes32 Hash(ByteSpan a, ByteSpan b = {});
// Keyed BLAKE2s with a 16-byte output (mac1, mac2, cookies).
Bytes16 Mac(ByteSpan key, ByteSpan data);
// HMAC-BLAKE2s-256 over the concatenation of the parts.
Bytes32 Hmac(const Bytes32& key, ByteSpan a, ByteSpan b = {});
// HKDF steps: KDFn(key, input) -> n 32-byte outputs.
void Kdf1(Bytes32& t0, const Bytes32& key, ByteSpan input);
void Kdf2(Bytes32& t0, Bytes32& t1, const Bytes32& key, ByteSpan input);
void Kdf3(Bytes32& t0, Bytes32& t1, Bytes32& t2, const Bytes32& key, ByteSpan input);

// Curve25519 scalar multiplication; false when the shared secret is all
// zero (a low-order public key).
bool X25519(Bytes32& out, const Bytes32& priv, const Bytes32& pub);
Bytes32 X25519Base(const Bytes32& priv);
Bytes32 NewPrivateKey();

// ChaCha20-Poly1305 (IETF) with the nonce 4 zero bytes || little-endian
// counter. dst must hold plaintext + 16 bytes; in-place is allowed.
void Seal(uint8_t* dst, const Bytes32& key, uint64_t counter, ByteSpan plaintext, ByteSpan ad);
// dst must hold ciphertext - 16 bytes; in-place is allowed. False when the
// tag does not verify.
bool Open(uint8_t* dst, const Bytes32& key, uint64_t counter, ByteSpan ciphertext, ByteSpan ad);

void XSeal(uint8_t* dst, const Bytes32& key, const Bytes24& nonce, ByteSpan plaintext, ByteSpan ad);
bool XOpen(uint8_t* dst, const Bytes32& key, const Bytes24& nonce, ByteSpan ciphertext, ByteSpan ad);

// TAI64N label of a wall-clock instant, with the nanoseconds rounded down
// to whiten timing (a sender's clock resolution is not leaked).
Tai64n MakeTai64n(const Time& t);

}  // namespace sl::wg
