/*
 * Tests the key type and its helpers. Parse reads 32 bytes given as base64, PublicKey derives the
 * X25519 public key, and generated private keys are clamped and distinct. Base64 round-trips
 * arbitrary bytes, and NewUUIDv4 yields distinct lowercase version-4 UUIDs.
 */
#include "core/wgkey.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/uuid.hpp"

namespace sl {
namespace {

// Turns hex text into raw bytes, two digits per byte; the input is assumed to have an even length.
std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

TEST(WgKey, PublicKeyMatchesX25519Vector) {
  // Alice's key pair from RFC 7748, section 6.1.
  std::string priv = Base64Encode(FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  std::string pub = Base64Encode(FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  auto k = WgKey::Parse(priv);
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->PublicKey().String(), pub);
  EXPECT_EQ(k->String(), priv);
  // 32 bytes encode to 44 base64 characters, the last of which is one '=' pad.
  EXPECT_EQ(priv.size(), 44u);
}

TEST(WgKey, GeneratedKeysAreClampedAndDistinct) {
  WgKey a = WgKey::GeneratePrivate(), b = WgKey::GeneratePrivate();
  EXPECT_NE(a, b);
  // Clamping clears the low three bits of the first byte, and in the last byte it sets bit 6 and
  // clears bit 7.
  EXPECT_EQ(a.Bytes()[0] & 7, 0);
  EXPECT_EQ(a.Bytes()[31] & 0xC0, 0x40);
  EXPECT_FALSE(a.PublicKey().IsZero());
  EXPECT_TRUE(WgKey().IsZero());
  auto round = WgKey::Parse(a.String());
  ASSERT_TRUE(round.ok());
  EXPECT_EQ(*round, a);
}

TEST(WgKey, ParseErrors) {
  // AAAA decodes to 3 bytes, and the error reports that size.
  EXPECT_EQ(WgKey::Parse("AAAA").error().Message(), "incorrect key size: 3");
  EXPECT_FALSE(WgKey::Parse("not base64!").ok());
  // 43 characters lack the required padding, so Parse must reject them even though no key bytes
  // are missing.
  EXPECT_FALSE(WgKey::Parse(std::string(43, 'A')).ok()) << "missing padding";
  EXPECT_FALSE(WgKey::Parse("").ok());
}

TEST(Base64, RoundTrip) {
  for (std::string s : {std::string(""), std::string("f"), std::string("fo"), std::string("foo"), std::string("\0\xff", 2)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("fo"), "Zm8=");
}

TEST(UUID, Version4Form) {
  // Requires version nibble 4 and variant nibble 8, 9, a or b, all in lowercase hex.
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string u = NewUUIDv4();
    EXPECT_TRUE(std::regex_match(u, form)) << u;
    seen.insert(u);
  }
  // 200 draws must contain no duplicates.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace sl
