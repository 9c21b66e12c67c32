/*
 * Base64 helpers and WireGuard key operations built on libsodium. Parse decodes padded standard
 * Base64 and requires exactly 32 bytes, and GeneratePrivate draws random bytes and clamps them.
 * PublicKey multiplies the Curve25519 base point by the key, and String re-encodes the bytes as
 * Base64.
 */
#include "core/wgkey.hpp"

#include <sodium.h>

#include <cstring>

#include "core/format.hpp"
#include "core/random.hpp"

namespace sl {

std::string Base64Encode(std::string_view raw) {
  std::string out(sodium_base64_encoded_len(raw.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  // The encoded length libsodium reports counts a terminating NUL; trimming at that NUL leaves
  // only the Base64 text.
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Every 4 characters decode to at most 3 bytes, and the extra 3 bytes are slack. For example, 44
  // characters give a 36-byte buffer for a 32-byte key.
  std::string out(text.size() * 3 / 4 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // Decoding must consume the whole input. If it stops early at an invalid character, it fails,
  // and the error reports that character's offset.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Errorf("illegal base64 data at input byte %d",
                  end ? static_cast<int64_t>(end - text.data()) : static_cast<int64_t>(0));
  }
  out.resize(len);
  return out;
}

Result<WgKey> WgKey::Parse(std::string_view base64) {
  auto raw = Base64Decode(base64);
  if (!raw) return Errorf("failed to parse base64-encoded key: %w", raw.error());
  if (raw->size() != kSize) return Errorf("incorrect key size: %d", raw->size());
  std::array<uint8_t, kSize> b{};
  std::memcpy(b.data(), raw->data(), kSize);
  return WgKey(b);
}

WgKey WgKey::GeneratePrivate() {
  std::array<uint8_t, kSize> b{};
  RandomBytes(b.data(), b.size());
  // Clears the low three bits of the first byte. In the last byte it clears the top bit and sets
  // the bit below it.
  b[0] &= 248;
  b[31] = static_cast<uint8_t>((b[31] & 127) | 64);
  return WgKey(b);
}

WgKey WgKey::PublicKey() const {
  std::array<uint8_t, kSize> pub{};
  crypto_scalarmult_curve25519_base(pub.data(), b_.data());
  return WgKey(pub);
}

bool WgKey::IsZero() const {
  uint8_t acc = 0;
  // ORs every byte together rather than returning at the first nonzero one.
  for (uint8_t x : b_) acc |= x;
  return acc == 0;
}

std::string WgKey::String() const {
  return Base64Encode(std::string_view(reinterpret_cast<const char*>(b_.data()), b_.size()));
}

}  // namespace sl
