// Sealed bodies: a NaCl public-key box (Curve25519, XSalsa20, Poly1305)
// between two WireGuard key pairs. The sealed form is the 24-byte random
// nonce followed by the box exactly as crypto_box_easy lays it out (the
// 16-byte authenticator, then the ciphertext), which is what the other side
// of the management and signal protocols speaks.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/wgkey.hpp"

namespace google::protobuf {
class MessageLite;
}

namespace sl::encryption {

inline constexpr size_t kNonceSize = 24;
inline constexpr size_t kOverhead = 16;

// "invalid encrypted message length"
extern const Error ErrInvalidLength;

// Seals plaintext from localPrivate to remotePublic under a fresh random
// nonce.
Result<std::string> Encrypt(std::string_view plaintext, const WgKey& remotePublic, const WgKey& localPrivate);
// Opens a sealed body that remotePublic's owner sealed to localPrivate's
// owner. Fails with ErrInvalidLength below 24 bytes, and with "failed to
// decrypt message from peer %s" when authentication fails.
Result<std::string> Decrypt(std::string_view sealed, const WgKey& remotePublic, const WgKey& localPrivate);

// Encrypt with a caller-chosen nonce; only for known-answer tests.
Result<std::string> EncryptWithNonce(std::string_view plaintext, const std::array<uint8_t, kNonceSize>& nonce,
                                     const WgKey& remotePublic, const WgKey& localPrivate);

// Serialises msg and seals it. Failures are logged by message type only:
// the content can hold secrets such as a setup key.
Result<std::string> EncryptMessage(const WgKey& remotePublic, const WgKey& localPrivate,
                                   const google::protobuf::MessageLite& msg);
// Opens sealed and decodes it into msg, which is cleared first.
Error DecryptMessage(const WgKey& remotePublic, const WgKey& localPrivate, std::string_view sealed,
                     google::protobuf::MessageLite* msg);

}  // namespace sl::encryption
