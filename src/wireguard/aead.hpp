// The transport data AEAD (ChaCha20-Poly1305 with counter nonces, the same
// construction as Seal and Open in crypto.hpp) with its key set up once per
// session and thread instead of once per packet. OpenSSL's vectorised code
// does the work: on tunnel-sized packets it is about twice as fast as
// libsodium's. Where OpenSSL offers no ChaCha20-Poly1305 (a FIPS-only
// configuration) libsodium does it, and the log says so once.
#pragma once

#include <mutex>
#include <vector>

#include "wireguard/crypto.hpp"

namespace sl::wg {

class AeadCtx;

// Contexts for one key and one direction, lent to one thread at a time.
// Destroying the pool frees them, which wipes their key material.
class AeadPool {
 public:
  explicit AeadPool(bool seal) : seal_(seal) {}
  ~AeadPool();
  AeadPool(const AeadPool&) = delete;
  AeadPool& operator=(const AeadPool&) = delete;

  // A context keyed with key (a pool serves one key for its life); null
  // when only libsodium is there.
  AeadCtx* Take(const Bytes32& key);
  void Give(AeadCtx* c);

 private:
  const bool seal_;
  std::mutex mu_;
  std::vector<AeadCtx*> free_;
};

// dst holds plaintext + 16 bytes; in place is allowed. ctx may be null.
void SealWith(AeadCtx* ctx, uint8_t* dst, const Bytes32& key, uint64_t counter, ByteSpan plaintext);
// dst holds ciphertext - 16 bytes; in place is allowed. On failure dst may
// hold garbage.
bool OpenWith(AeadCtx* ctx, uint8_t* dst, const Bytes32& key, uint64_t counter, ByteSpan ciphertext);

}  // namespace sl::wg
