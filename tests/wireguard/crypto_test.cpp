/*
 * Pins the primitives to fixed expected outputs: BLAKE2s hashing and keyed MAC, the KDF chain, the
 * Noise initial chain key and hash, X25519 with low-order rejection, counter-nonce and
 * extended-nonce AEAD, and TAI64N stamps. The keyed AeadPool contexts of the transport path are
 * compared byte for byte with the reference Seal and Open across lengths, counters, in-place use
 * and tampering, and the null-context fallback and context reuse are checked.
 */
#include "wireguard/crypto.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "wireguard/aead.hpp"
#include "wireguard/noise.hpp"

namespace sl::wg {
namespace {

// Each byte becomes two lowercase hex digits, high nibble first: 0x5a gives "5a".
std::string Hex(ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
template <size_t N>
std::string Hex(const std::array<uint8_t, N>& a) {
  return Hex(ByteSpan(a.data(), N));
}
// The span excludes the terminating NUL, so "abc" gives three bytes.
ByteSpan Str(const char* s) { return ByteSpan(reinterpret_cast<const uint8_t*>(s), std::strlen(s)); }

TEST(Crypto, Blake2sVectors) {
  // RFC 7693, appendix B.
  EXPECT_EQ(Hex(Hash(Str("abc"))), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  EXPECT_EQ(Hex(Hash(Str("a"), Str("bc"))), Hex(Hash(Str("abc")))) << "HASH(a || b) is one hash of both";
  Bytes32 key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(Hex(Mac(AsSpan(key), Str("data"))), "64c1d1213d2bdf38614adead8f498ab1");
}

TEST(Crypto, InitialChainKeyAndHash) {
  EXPECT_EQ(Hex(InitialChainKey()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(Hex(InitialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(Crypto, KdfChain) {
  Bytes32 key;
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  Bytes32 t0, t1, t2;
  Kdf3(t0, t1, t2, key, Str("input keying material"));
  EXPECT_EQ(Hex(t0), "d49ec1ae587b690ec2d4c38d1802dd052d26ab3338bc0b665629ece5dfc61ae1");
  EXPECT_EQ(Hex(t1), "46d705e3e5cbc140bbfdf613d3733a0c3905bf21d5e1b34213c5a2a883b10553");
  EXPECT_EQ(Hex(t2), "17e6966e3a04136a899866a1650d1a323fdcdcb19956e0e97c6be5291850b302");
  Bytes32 a0, a1, b0;
  Kdf2(a0, a1, key, Str("input keying material"));
  Kdf1(b0, key, Str("input keying material"));
  // Kdf2 and Kdf1 yield the leading outputs of Kdf3 for the same key and input, so one set of
  // expected values serves all three.
  EXPECT_EQ(a0, t0);
  EXPECT_EQ(a1, t1);
  EXPECT_EQ(b0, t0);
  // The output may alias the key, as the chain key update does.
  Bytes32 chain = key;
  Kdf1(chain, chain, Str("input keying material"));
  EXPECT_EQ(chain, t0);
}

TEST(Crypto, X25519RejectsLowOrderPoints) {
  Bytes32 priv = NewPrivateKey(), out;
  Bytes32 zero{};
  // X25519 must return false for the two low-order inputs below rather than produce an output.
  EXPECT_FALSE(X25519(out, priv, zero));
  Bytes32 one{};
  one[0] = 1;
  EXPECT_FALSE(X25519(out, priv, one));
  Bytes32 other = NewPrivateKey();
  Bytes32 ab, ba;
  // Each side combines its private key with the other's public key from X25519Base; both must
  // reach the same secret.
  ASSERT_TRUE(X25519(ab, priv, X25519Base(other)));
  ASSERT_TRUE(X25519(ba, other, X25519Base(priv)));
  EXPECT_EQ(ab, ba);
}

TEST(Crypto, AeadCounterNonceAndTamper) {
  Bytes32 key = NewPrivateKey();
  const char* msg = "packet";
  // The ciphertext buffer holds the 6-byte message plus kAeadTag bytes of tag.
  uint8_t ct[6 + kAeadTag], pt[6];
  Seal(ct, key, 7, Str(msg), {});
  EXPECT_TRUE(Open(pt, key, 7, ByteSpan(ct, sizeof ct), {}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(pt), 6), "packet");
  EXPECT_FALSE(Open(pt, key, 8, ByteSpan(ct, sizeof ct), {})) << "the counter is the nonce";
  ct[0] ^= 1;
  EXPECT_FALSE(Open(pt, key, 7, ByteSpan(ct, sizeof ct), {}));
  // A truncated input is rejected as well.
  EXPECT_FALSE(Open(pt, key, 7, ByteSpan(ct, 15), {}));

  Bytes24 nonce{};
  nonce[3] = 9;
  uint8_t xct[6 + kAeadTag];
  XSeal(xct, key, nonce, Str(msg), Str("ad"));
  EXPECT_TRUE(XOpen(pt, key, nonce, ByteSpan(xct, sizeof xct), Str("ad")));
  // The associated data is authenticated but not sent, so opening with different ad fails.
  EXPECT_FALSE(XOpen(pt, key, nonce, ByteSpan(xct, sizeof xct), Str("other ad")));
}

// The transport data path's keyed contexts against the reference AEAD, on
// one context reused across counters, sizes and both in place and not.
TEST(Crypto, KeyedAeadMatchesReferenceAndRejectsTampering) {
  Bytes32 key = NewPrivateKey();
  // Sealers are built with true and openers with false; Take lends a context for the key and Give
  // returns it.
  AeadPool sealers(true), openers(false);
  AeadCtx* s = sealers.Take(key);
  AeadCtx* o = openers.Take(key);
  std::vector<uint8_t> pt(1500 + kAeadTag), ref(1500 + kAeadTag), got(1500 + kAeadTag), back(1500);
  // Lengths sit on either side of 16 and 64 bytes and include 0; counter 0x0102030405060708 uses
  // every byte of the 64-bit counter.
  for (size_t len : {size_t(0), size_t(1), size_t(15), size_t(16), size_t(63), size_t(64), size_t(65), size_t(1420),
                     size_t(1500)}) {
    for (uint64_t counter : {uint64_t(0), uint64_t(1), uint64_t(0x0102030405060708)}) {
      // The plaintext depends on both index and counter, so each case seals distinct data.
      for (size_t i = 0; i < len; ++i) pt[i] = static_cast<uint8_t>(i * 7 + counter);
      Seal(ref.data(), key, counter, ByteSpan(pt.data(), len), {});
      SealWith(s, got.data(), key, counter, ByteSpan(pt.data(), len));
      ASSERT_TRUE(std::equal(ref.begin(), ref.begin() + len + kAeadTag, got.begin())) << len << " " << counter;
      // In place, as the device seals.
      std::vector<uint8_t> inplace(pt.begin(), pt.begin() + len + kAeadTag);
      // The message occupies the first len bytes of inplace, which was sized len + kAeadTag so the
      // tag fits after it.
      SealWith(s, inplace.data(), key, counter, ByteSpan(inplace.data(), len));
      ASSERT_TRUE(std::equal(ref.begin(), ref.begin() + len + kAeadTag, inplace.begin()));
      ASSERT_TRUE(OpenWith(o, back.data(), key, counter, ByteSpan(ref.data(), len + kAeadTag)));
      ASSERT_TRUE(std::equal(pt.begin(), pt.begin() + len, back.begin()));
      ASSERT_TRUE(OpenWith(o, inplace.data(), key, counter, ByteSpan(inplace.data(), len + kAeadTag)));
      ASSERT_TRUE(std::equal(pt.begin(), pt.begin() + len, inplace.begin()));
      EXPECT_FALSE(OpenWith(o, back.data(), key, counter + 1, ByteSpan(ref.data(), len + kAeadTag)));
      // The flip positions cover the first byte, the middle and the final tag byte; for len 0 the
      // first two both land on the tag's first byte.
      for (size_t flip : {size_t(0), len / 2, len + kAeadTag - 1}) {
        if (flip >= len + kAeadTag) continue;
        std::vector<uint8_t> bad(ref.begin(), ref.begin() + len + kAeadTag);
        bad[flip] ^= 0x20;
        EXPECT_FALSE(OpenWith(o, back.data(), key, counter, ByteSpan(bad.data(), bad.size()))) << len << " " << flip;
      }
      // A failed open leaves the context good for the next packet.
      ASSERT_TRUE(OpenWith(o, back.data(), key, counter, ByteSpan(ref.data(), len + kAeadTag)));
    }
  }
  // An input shorter than one tag must fail.
  EXPECT_FALSE(OpenWith(o, back.data(), key, 0, ByteSpan(ref.data(), kAeadTag - 1)));
  // Without a context (no cipher in OpenSSL) the reference does the work.
  SealWith(nullptr, got.data(), key, 3, ByteSpan(pt.data(), 100));
  Seal(ref.data(), key, 3, ByteSpan(pt.data(), 100), {});
  EXPECT_TRUE(std::equal(ref.begin(), ref.begin() + 100 + kAeadTag, got.begin()));
  EXPECT_TRUE(OpenWith(nullptr, back.data(), key, 3, ByteSpan(got.data(), 100 + kAeadTag)));
  sealers.Give(s);
  openers.Give(o);
  // Given back, a context is lent again rather than made anew.
  EXPECT_EQ(sealers.Take(key), s);
  sealers.Give(s);
}

TEST(Crypto, Tai64nIsMonotonicAndWhitened) {
  Tai64n a = MakeTai64n(Time::FromUnix(1700000000, 5));
  Tai64n b = MakeTai64n(Time::FromUnix(1700000000, 999999999));
  Tai64n c = MakeTai64n(Time::FromUnix(1700000001, 0));
  EXPECT_EQ(Hex(a), "400000006553f10000000000");
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // The encoding coarsens the nanoseconds: 100 ns and 1000 ns within one second give equal stamps,
  // yet 5 ns and 999999999 ns above still order.
  EXPECT_EQ(MakeTai64n(Time::FromUnix(1700000000, 100)), MakeTai64n(Time::FromUnix(1700000000, 1000)));
}

}  // namespace
}  // namespace sl::wg
