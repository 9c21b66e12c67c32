/*
 * Exercises the STUN codec end to end: published test vectors are decoded and checked for
 * integrity and fingerprint, and one is re-encoded byte for byte. Built messages round-trip
 * through Encode and Decode, and tampered or malformed inputs must be refused. Further cases pin
 * the method and class bit layout, ChannelData framing and the CRC32 function. Hex turns the
 * vector strings into bytes, and Bytes views a string as a byte span.
 */
#include "ice/stun.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace sl::ice::stun {
namespace {

// Reads two hex digits per byte, skipping spaces and newlines anywhere, so vector strings may be
// split or spaced; nib lowercases letters with | 0x20 before mapping a to f onto 10 to 15.
std::vector<uint8_t> Hex(const char* s) {
  std::vector<uint8_t> out;
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  while (*s) {
    if (*s == ' ' || *s == '\n') {
      ++s;
      continue;
    }
    out.push_back(uint8_t(nib(s[0]) << 4 | nib(s[1])));
    s += 2;
  }
  return out;
}

// RFC 5769 test vectors.
const char* kSampleRequest =
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e2074657374"
    "20636c69656e74002400046e0001ff80290008932ff9b151263b36000600096576"
    "746a3a6836765920202000080014 9aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a2"
    "80280004e57a3bcf";
const char* kSampleResponse4 =
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f"
    "7220002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53"
    "f06be7d780280004c07d4c96";
const char* kSampleResponse6 =
    "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f"
    "7220002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e"
    "4be67bf11784c97c8292c275bfe3ed4180280004c8fb0b4c";
const char* kLongTermRequest =
    "000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aa"
    "e38383e382afe382b900000015001c662f2f3439396b39353464364f4c33346f4c"
    "394653547679363473410014000b6578616d706c652e6f72670000080014f67024"
    "656dd64a3e02b8e0712e85c9a28ca89666";

// Short-term password shared by the sample vectors; the checks below both accept it and reject a
// different one.
const std::string kShortPwd = "VOkJxbRl1RmTxUk/WvJxBt";

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(Stun, Rfc5769SampleRequest) {
  auto raw = Hex(kSampleRequest);
  auto m = Decode(raw);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->method, Method::Binding);
  EXPECT_EQ(m->cls, Class::Request);
  EXPECT_EQ(*m->GetString(attr::Username), "evtj:h6vY");
  EXPECT_EQ(*m->GetString(attr::Software), "STUN test client");
  EXPECT_EQ(*m->GetU32(attr::Priority), 0x6e0001ffu);
  EXPECT_EQ(*m->GetU64(attr::IceControlled), 0x932ff9b151263b36ull);
  EXPECT_TRUE(m->CheckIntegrity(ShortTermKey(kShortPwd)));
  EXPECT_FALSE(m->CheckIntegrity(ShortTermKey("wrong")));
  EXPECT_TRUE(m->CheckFingerprint());
}

TEST(Stun, Rfc5769SampleResponses) {
  struct Case {
    const char* hex;
    const char* mapped;
  } cases[] = {{kSampleResponse4, "192.0.2.1:32853"},
               {kSampleResponse6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}};
  for (const auto& c : cases) {
    auto m = Decode(Hex(c.hex));
    ASSERT_TRUE(m.ok()) << m.error().Message();
    EXPECT_EQ(m->cls, Class::Success);
    auto a = m->GetXorAddress(attr::XorMappedAddress);
    ASSERT_TRUE(a.ok());
    EXPECT_EQ(a->String(), c.mapped);
    // Both responses are signed with the same short-term password as the request.
    EXPECT_TRUE(m->CheckIntegrity(ShortTermKey(kShortPwd)));
    EXPECT_TRUE(m->CheckFingerprint());
  }
}

TEST(Stun, Rfc5769LongTermEncodesByteForByte) {
  auto raw = Hex(kLongTermRequest);
  auto m = Decode(raw);
  ASSERT_TRUE(m.ok()) << m.error().Message();
  const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
  auto key = LongTermKey(user, "example.org", "TheMatrIX");
  EXPECT_TRUE(m->CheckIntegrity(key));
  EXPECT_FALSE(m->CheckFingerprint());  // the vector has none

  // Our encoder must reproduce the vector exactly, so the transaction ID is copied and the
  // attributes are added in the vector's order; the integrity comes from key at Encode.
  Message ours(Method::Binding, Class::Request, m->tid);
  ours.AddString(attr::Username, user);
  ours.AddString(attr::Nonce, "f//499k954d6OL34oL9FSTvy64sA");
  ours.AddString(attr::Realm, "example.org");
  EXPECT_EQ(ours.Encode(key), raw);
}

TEST(Stun, RoundTripAllAttributes) {
  Message m(Method::Allocate, Class::Error);
  m.AddErrorCode(438, "Stale Nonce");
  m.AddXorAddress(attr::XorPeerAddress, *IPAddrPort::Parse("10.1.2.3:4000"));
  m.AddXorAddress(attr::XorRelayedAddress, *IPAddrPort::Parse("[fd00::1]:5000"));
  m.AddAddress(attr::MappedAddress, *IPAddrPort::Parse("198.18.0.1:9"));
  m.AddU32(attr::Lifetime, 600);
  m.AddChannelNumber(0x4001);
  m.AddRequestedTransport(kProtoUDP);
  m.AddString(attr::Data, "abc");
  m.AddFlag(attr::UseCandidate);
  m.AddU64(attr::IceControlling, 0x0102030405060708ull);
  auto key = ShortTermKey("pw");
  auto wire = m.Encode(key, true, true);
  // Every attribute value is padded to 4 bytes, so odd-length values such as "abc" and the reason
  // phrase still leave the total a multiple of 4.
  ASSERT_EQ(wire.size() % 4, 0u);
  auto d = Decode(wire);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(d->method, Method::Allocate);
  EXPECT_EQ(d->cls, Class::Error);
  EXPECT_EQ(d->tid, m.tid);
  EXPECT_EQ(d->GetErrorCode()->code, 438);
  EXPECT_EQ(d->GetErrorCode()->reason, "Stale Nonce");
  EXPECT_EQ(d->GetXorAddress(attr::XorPeerAddress)->String(), "10.1.2.3:4000");
  EXPECT_EQ(d->GetXorAddress(attr::XorRelayedAddress)->String(), "[fd00::1]:5000");
  EXPECT_EQ(d->GetAddress(attr::MappedAddress)->String(), "198.18.0.1:9");
  EXPECT_EQ(*d->GetU32(attr::Lifetime), 600u);
  EXPECT_EQ(*d->GetChannelNumber(), 0x4001);
  // REQUESTED-TRANSPORT has no typed getter, so the protocol is read from the first byte of the
  // raw value.
  EXPECT_EQ(d->Get(attr::RequestedTransport)->value[0], kProtoUDP);
  EXPECT_EQ(*d->GetString(attr::Data), "abc");
  EXPECT_TRUE(d->Has(attr::UseCandidate));
  EXPECT_EQ(*d->GetU64(attr::IceControlling), 0x0102030405060708ull);
  EXPECT_TRUE(d->CheckIntegrity(key));
  EXPECT_TRUE(d->CheckFingerprint());
  EXPECT_TRUE(LooksLikeSTUN(wire));
}

TEST(Stun, TamperingIsDetected) {
  Message m(Method::Binding, Class::Request);
  m.AddString(attr::Username, "a:b");
  auto key = ShortTermKey("secret");
  auto wire = m.Encode(key, true);
  // Flip one bit in every position of the USERNAME value: both checks fail.
  for (size_t i = 24; i < 27; ++i) {
    auto bad = wire;
    // Positions 24 to 26 are the three value bytes of "a:b": a 20-byte header and a 4-byte
    // attribute header come first.
    bad[i] ^= 0x01;
    auto d = Decode(bad);
    ASSERT_TRUE(d.ok());
    EXPECT_FALSE(d->CheckIntegrity(key));
    EXPECT_FALSE(d->CheckFingerprint());
  }
  // An attribute after MESSAGE-INTEGRITY (other than FINGERPRINT) voids it.
  Message n(Method::Binding, Class::Request);
  auto w2 = n.Encode(key);
  auto d2 = Decode(w2);
  ASSERT_TRUE(d2.ok());
  // The copy keeps every decoded attribute, so SOFTWARE lands after MESSAGE-INTEGRITY.
  Message extra = *d2;
  extra.attrs.push_back(Attribute{attr::Software, {'x', 0, 0, 0}});
  auto d3 = Decode(extra.Encode());
  ASSERT_TRUE(d3.ok());
  EXPECT_FALSE(d3->CheckIntegrity(key));
}

TEST(Stun, RejectsMalformed) {
  Message m(Method::Binding, Class::Request);
  m.AddString(attr::Username, "abcde");
  // A valid baseline with one 5-byte USERNAME and a fingerprint; each case below damages one field
  // of a copy.
  auto good = m.Encode({}, true);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  // 19 bytes is one short of the fixed 20-byte header.
  cases.push_back({"short", std::vector<uint8_t>(good.begin(), good.begin() + 19)});
  auto b = good;
  // The two top bits of a STUN message must be zero.
  b[0] |= 0x80;
  cases.push_back({"top bits", b});
  b = good;
  // Byte 5 lies inside the magic cookie at bytes 4 to 7.
  b[5] ^= 1;
  cases.push_back({"cookie", b});
  b = good;
  // The low length byte now claims 4 bytes more than follow the header.
  b[3] += 4;
  cases.push_back({"length too long", b});
  b = good;
  // Lowering the length by 2 leaves it no longer a multiple of 4.
  b[3] = uint8_t(b[3] - 2);
  cases.push_back({"length not aligned", b});
  b = good;
  // The first attribute starts at byte 20, so byte 23 is the low byte of its length.
  b[23] = 0xFF;  // attribute value runs past the end
  cases.push_back({"attr overrun", b});
  b = good;
  // A zero-length attribute is appended and the header length raised by 4 to match, so placement
  // after FINGERPRINT is the only fault.
  b.insert(b.end(), {0x80, 0x22, 0x00, 0x00});
  b[3] = uint8_t(b[3] + 4);
  cases.push_back({"attribute after fingerprint", b});
  for (auto& c : cases) EXPECT_FALSE(Decode(c.bytes).ok()) << c.name;
}

TEST(Stun, MethodAndClassBits) {
  // Every class of every method survives the interleaved type encoding.
  for (auto meth : {Method::Binding, Method::Allocate, Method::Refresh, Method::Send, Method::Data,
                    Method::CreatePermission, Method::ChannelBind}) {
    for (auto cls : {Class::Request, Class::Indication, Class::Success, Class::Error}) {
      auto d = Decode(Message(meth, cls).Encode());
      ASSERT_TRUE(d.ok());
      EXPECT_EQ(d->method, meth);
      EXPECT_EQ(d->cls, cls);
    }
  }
  // Known wire values: Binding success 0x0101, Allocate error 0x0113,
  // Data indication 0x0017.
  EXPECT_EQ(Message(Method::Binding, Class::Success).Encode()[1], 0x01);
  auto e = Message(Method::Allocate, Class::Error).Encode();
  EXPECT_EQ((e[0] << 8) | e[1], 0x0113);
  auto di = Message(Method::Data, Class::Indication).Encode();
  EXPECT_EQ((di[0] << 8) | di[1], 0x0017);
}

TEST(Stun, ChannelData) {
  std::vector<uint8_t> payload{1, 2, 3, 4, 5};
  // A 4-byte channel header plus 5 payload bytes gives 9; with padding the frame is rounded up to
  // 12.
  auto f = EncodeChannelData(0x4001, payload);
  EXPECT_EQ(f.size(), 9u);
  auto padded = EncodeChannelData(0x4001, payload, true);
  EXPECT_EQ(padded.size(), 12u);
  for (auto& frame : {f, padded}) {
    auto d = DecodeChannelData(frame);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->channel, 0x4001);
    EXPECT_EQ(std::vector<uint8_t>(d->data.begin(), d->data.end()), payload);
  }
  f[3] = 50;  // claims more than it carries
  EXPECT_FALSE(DecodeChannelData(f).ok());
  // A first byte with both top bits clear starts a STUN message, so it cannot be ChannelData; the
  // 0x50 first byte must be refused too.
  EXPECT_FALSE(IsChannelData(std::vector<uint8_t>{0x00, 0x01, 0, 0}));
  EXPECT_FALSE(IsChannelData(std::vector<uint8_t>{0x50, 0x00, 0, 0}));
}

TEST(Stun, CRC32KnownValue) {
  const std::string s = "123456789";
  // 0xCBF43926 is the well-known CRC-32 check value for the nine ASCII digits 1 to 9.
  EXPECT_EQ(CRC32(Bytes(s)), 0xCBF43926u);
}

}  // namespace
}  // namespace sl::ice::stun
