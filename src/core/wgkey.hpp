// WireGuard keys: 32-byte Curve25519 keys written as standard Base64 with
// padding (44 characters).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace sl {

std::string Base64Encode(std::string_view raw);
Result<std::string> Base64Decode(std::string_view text);

class WgKey {
 public:
  static constexpr size_t kSize = 32;
  WgKey() = default;  // all zero
  explicit WgKey(const std::array<uint8_t, kSize>& b) : b_(b) {}

  static Result<WgKey> Parse(std::string_view base64);
  // A new private key, clamped as Curve25519 requires.
  static WgKey GeneratePrivate();

  // The public key of this private key (base-point multiplication).
  WgKey PublicKey() const;
  bool IsZero() const;
  const std::array<uint8_t, kSize>& Bytes() const { return b_; }
  std::string String() const;

  friend auto operator<=>(const WgKey&, const WgKey&) = default;
  friend bool operator==(const WgKey&, const WgKey&) = default;

 private:
  std::array<uint8_t, kSize> b_{};
};

}  // namespace sl
