/*
 * Seals and opens messages with libsodium's crypto_box, and wraps that for protobuf messages.
 * Encrypt draws a random nonce and hands it to EncryptWithNonce, which writes the nonce and then
 * the box into one buffer. Decrypt reads the nonce back from the front of that buffer. The message
 * functions serialise or parse around these two and zero the plaintext buffer once it is no longer
 * needed.
 */
#include "encryption/encryption.hpp"

#include <google/protobuf/message_lite.h>
#include <sodium.h>

#include "core/format.hpp"
#include "core/log.hpp"
#include "core/random.hpp"

namespace sl::encryption {

// The header's sizes must equal libsodium's, or the byte layout written and read here would not
// match what crypto_box expects.
static_assert(kNonceSize == crypto_box_NONCEBYTES);
static_assert(kOverhead == crypto_box_MACBYTES);
static_assert(WgKey::kSize == crypto_box_PUBLICKEYBYTES && WgKey::kSize == crypto_box_SECRETKEYBYTES);

const Error ErrInvalidLength = NewError("invalid encrypted message length");

namespace {

// sodium_init runs on first use and its result is cached in a function-local static, so a failed
// initialisation is not retried and every later call fails the same way.
bool SodiumReady() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

Error OpenFailed(const WgKey& remotePublic) {
  return Errorf("failed to decrypt message from peer %s", remotePublic.String());
}

}  // namespace

Result<std::string> EncryptWithNonce(std::string_view plaintext, const std::array<uint8_t, kNonceSize>& nonce,
                                     const WgKey& remotePublic, const WgKey& localPrivate) {
  if (!SodiumReady()) return Errorf("initialise libsodium");
  // The output is nonce, then authenticator, then ciphertext: a 100-byte plaintext gives 24 + 16 +
  // 100 = 140 bytes.
  std::string out(kNonceSize + kOverhead + plaintext.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::copy(nonce.begin(), nonce.end(), o);
  if (crypto_box_easy(o + kNonceSize, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                      nonce.data(), remotePublic.Bytes().data(), localPrivate.Bytes().data()) != 0) {
    return Errorf("seal message for peer %s", remotePublic.String());
  }
  return out;
}

Result<std::string> Encrypt(std::string_view plaintext, const WgKey& remotePublic, const WgKey& localPrivate) {
  std::array<uint8_t, kNonceSize> nonce;
  RandomBytes(nonce.data(), nonce.size());
  return EncryptWithNonce(plaintext, nonce, remotePublic, localPrivate);
}

Result<std::string> Decrypt(std::string_view sealed, const WgKey& remotePublic, const WgKey& localPrivate) {
  // Lengths split three ways: under 24 bytes is ErrInvalidLength; 24 to 39 bytes leaves no room
  // for the authenticator and fails as a decryption error; 140 bytes opens to 100 bytes of
  // plaintext.
  if (sealed.size() < kNonceSize) return ErrInvalidLength;
  if (!SodiumReady()) return Errorf("initialise libsodium");
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  size_t boxLen = sealed.size() - kNonceSize;
  if (boxLen < kOverhead) return OpenFailed(remotePublic);
  std::string out(boxLen - kOverhead, '\0');
  // The first 24 input bytes are the nonce. A failed authentication returns the error naming the
  // peer rather than libsodium's return code.
  if (crypto_box_open_easy(reinterpret_cast<unsigned char*>(out.data()), in + kNonceSize, boxLen, in,
                           remotePublic.Bytes().data(), localPrivate.Bytes().data()) != 0) {
    return OpenFailed(remotePublic);
  }
  return out;
}

Result<std::string> EncryptMessage(const WgKey& remotePublic, const WgKey& localPrivate,
                                   const google::protobuf::MessageLite& msg) {
  std::string plain;
  if (!msg.SerializeToString(&plain)) {
    Error err = Errorf("marshal %s", msg.GetTypeName());
    log::Errorf("failed marshalling message %v, %s", err, msg.GetTypeName());
    return err;
  }
  auto sealed = Encrypt(plain, remotePublic, localPrivate);
  // The plaintext can hold a setup key: wipe it before the buffer is freed.
  sodium_memzero(plain.data(), plain.size());
  if (!sealed.ok()) {
    log::Errorf("failed encrypting SyncResponse %v", sealed.error());
    return sealed.error();
  }
  return sealed;
}

Error DecryptMessage(const WgKey& remotePublic, const WgKey& localPrivate, std::string_view sealed,
                     google::protobuf::MessageLite* msg) {
  auto plain = Decrypt(sealed, remotePublic, localPrivate);
  if (!plain.ok()) {
    log::Warnf("error while decrypting Sync request message from peer %s", remotePublic.String());
    return plain.error();
  }
  // msg is cleared before parsing so no earlier field survives, and the decrypted buffer is wiped
  // whether or not parsing succeeds.
  msg->Clear();
  bool ok = msg->ParseFromString(*plain);
  sodium_memzero(plain->data(), plain->size());
  if (!ok) {
    log::Warnf("error while umarshalling Sync request message from peer %s", remotePublic.String());
    return Errorf("unmarshal %s from peer %s", msg->GetTypeName(), remotePublic.String());
  }
  // An empty Error means success.
  return Error();
}

}  // namespace sl::encryption
