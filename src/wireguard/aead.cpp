/*
 * Seals and opens transport data with ChaCha20-Poly1305 through pooled OpenSSL contexts that are
 * keyed once and given a fresh nonce for each message from its counter. AeadPool hands out
 * contexts for one direction, which seal_ picks, and SealWith and OpenWith fall back to Seal and
 * Open when no context is available.
 */
#include "wireguard/aead.hpp"

#include <openssl/evp.h>

#include "core/log.hpp"

namespace sl::wg {

namespace {

// Fetched once; null when the configured providers have no such cipher.
EVP_CIPHER* Cipher() {
  // A function-local static, so the fetch runs once even when several threads make the first call
  // together.
  static EVP_CIPHER* c = [] {
    EVP_CIPHER* f = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (!f) log::Infof("wireguard: OpenSSL has no ChaCha20-Poly1305 here; transport data uses libsodium");
    return f;
  }();
  return c;
}

inline void CounterNonce(uint8_t nonce[12], uint64_t counter) {
  nonce[0] = nonce[1] = nonce[2] = nonce[3] = 0;
  // Four zero bytes, then the counter little-endian: counter 258 gives 00 00 00 00 02 01 00 00 00
  // 00 00 00.
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
}

}  // namespace

class AeadCtx {
 public:
  EVP_CIPHER_CTX* ctx;
};

AeadPool::~AeadPool() {
  // Only contexts sitting in free_ are freed here.
  for (AeadCtx* c : free_) {
    EVP_CIPHER_CTX_free(c->ctx);  // cleanses the key schedule
    delete c;
  }
}

AeadCtx* AeadPool::Take(const Bytes32& key) {
  {
    std::lock_guard lk(mu_);
    // A pooled context already carries the key it was built with; key is used only when a new
    // context is made.
    if (!free_.empty()) {
      AeadCtx* c = free_.back();
      free_.pop_back();
      return c;
    }
  }
  EVP_CIPHER* cipher = Cipher();
  // A null result sends SealWith and OpenWith to the fallback path.
  if (!cipher) return nullptr;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return nullptr;
  // Keyed without a nonce; each message sets its own nonce later.
  const int ok = seal_ ? EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr)
                       : EVP_DecryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
  if (ok != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return new AeadCtx{ctx};
}

void AeadPool::Give(AeadCtx* c) {
  if (!c) return;
  std::lock_guard lk(mu_);
  free_.push_back(c);
}

void SealWith(AeadCtx* c, uint8_t* dst, const Bytes32& key, uint64_t counter, ByteSpan pt) {
  if (c) {
    uint8_t nonce[12];
    CounterNonce(nonce, counter);
    if (EVP_EncryptInit_ex2(c->ctx, nullptr, nullptr, nonce, nullptr) == 1) {
      // Past a successful start nothing fails for a keyed context; if it
      // did, the peer would drop what went out.
      int out = 0, fin = 0;
      // The ciphertext fills dst[0, len) and the tag follows at dst + len, so dst must hold
      // pt.size() + kAeadTag bytes.
      const int len = static_cast<int>(pt.size());
      if (len > 0) (void)EVP_EncryptUpdate(c->ctx, dst, &out, pt.data(), len);
      (void)EVP_EncryptFinal_ex(c->ctx, dst + out, &fin);
      (void)EVP_CIPHER_CTX_ctrl(c->ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTag), dst + len);
      return;
    }
  }
  // Reached without a context, or when setting the nonce fails.
  Seal(dst, key, counter, pt, {});
}

bool OpenWith(AeadCtx* c, uint8_t* dst, const Bytes32& key, uint64_t counter, ByteSpan ct) {
  // Input too short to carry a tag is rejected before any decryption.
  if (ct.size() < kAeadTag) return false;
  if (!c) return Open(dst, key, counter, ct, {});
  uint8_t nonce[12];
  CounterNonce(nonce, counter);
  // The body length: kAeadTag + 32 bytes of input give 32 bytes of plaintext.
  const int len = static_cast<int>(ct.size() - kAeadTag);
  int out = 0, fin = 0;
  if (EVP_DecryptInit_ex2(c->ctx, nullptr, nullptr, nonce, nullptr) != 1) return false;
  // The tag is copied into the context before the body is overwritten.
  if (EVP_CIPHER_CTX_ctrl(c->ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTag),
                          const_cast<uint8_t*>(ct.data() + len)) != 1) {
    return false;
  }
  if (len > 0 && (EVP_DecryptUpdate(c->ctx, dst, &out, ct.data(), len) != 1 || out != len)) return false;
  // True only when the tag verifies; on false, dst may already hold unverified bytes.
  return EVP_DecryptFinal_ex(c->ctx, dst + out, &fin) == 1;
}

}  // namespace sl::wg
