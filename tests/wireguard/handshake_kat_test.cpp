// Known-answer test of the whole handshake: every byte of an initiation and
// a response, and the transport keys, for fixed inputs. The expected values
// come from an independent reference (gen_handshake_kat.py).
#include <gtest/gtest.h>

#include "wireguard/cookie.hpp"
#include "wireguard/noise.hpp"

namespace sl::wg {
namespace {

// Fills byte i with start + i, truncated to eight bits. Seq(129) runs 129 to 160, and Seq(200)
// wraps to 0 after 255.
Bytes32 Seq(int start) {
  Bytes32 b;
  for (int i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(start + i);
  return b;
}
// X25519 scalar clamping: it clears the low three bits of the first byte, clears the top bit of
// the last byte and sets the one below it. For Seq(1), byte 0 goes from 1 to 0 and byte 31 goes
// from 32 to 96.
Bytes32 Clamp(Bytes32 b) {
  b[0] &= 248;
  b[31] = static_cast<uint8_t>((b[31] & 127) | 64);
  return b;
}
// Lowercase and high nibble first, so the output matches the expected strings exactly.
std::string Hex(ByteSpan b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}
// Reads two characters per byte as base 16, so the input must have an even length.
std::vector<uint8_t> Unhex(const std::string& h) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < h.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

constexpr const char* kInitiation =
    "010000004433221164b101b1d0be5a8704bd078f9895001fc03e8e9f9522f188dd128d9846d48466158a0e4ca242d151ca97ab90159a98b6"
    "7e616625e68b4065d357376b6598e644ad7d678c0295d22de4cb43d5135581ed36346bfa7ec579b83039f893773f8ada71db39d3c3a960a9"
    "716e4766757b2f60be2f4e4702ba0cfdd3385c0f00000000000000000000000000000000";
constexpr const char* kResponse =
    "02000000ddccbbaa44332211244fe3b963e899dd295baffce248d3530f3a9a7479ba063002680ebfe7adad492a2802cc5b7f2dfe30aab037"
    "65b52b956cdb207a78c0e4644afd9f19010a93c200000000000000000000000000000000";
constexpr const char* kInitiatorSend = "248a29611829aaf7ee8bc8e87df805c1019f08f82d80eb79b7625821ba0a1317";
constexpr const char* kInitiatorRecv = "848308e622b3e15e5ebc5312111efc31082e86c85e9ee93fe8c5aa7f972cc9c3";
constexpr const char* kTransport =
    "04000000ddccbbaa0000000000000000b2ea16d7c481ad48ace898d06617ab3412f81dcf4652ef81b212c8f463dfd27e";

// Holds both sides of one handshake: hi is the initiator's state and hr the responder's. Each side
// gets the same preshared key and its own static-static X25519 result, computed ahead from its
// private key and the other side's public key.
struct Pair {
  StaticIdentity initiator, responder;
  Handshake hi, hr;
  Bytes32 psk = Seq(129);
  Tai64n ts{};

  Pair() {
    initiator.Set(Clamp(Seq(1)));
    responder.Set(Clamp(Seq(33)));
    auto tsBytes = Unhex("400000006762a2a011000000");
    std::copy(tsBytes.begin(), tsBytes.end(), ts.begin());
    hi.remoteStatic = responder.pub;
    hi.presharedKey = psk;
    // staticStaticValid records whether the X25519 computation succeeded.
    hi.staticStaticValid = X25519(hi.precomputedStaticStatic, initiator.priv, responder.pub);
    hr.remoteStatic = initiator.pub;
    hr.presharedKey = psk;
    hr.staticStaticValid = X25519(hr.precomputedStaticStatic, responder.priv, initiator.pub);
  }

  // Acts as the responder's peer table, which knows only the initiator's public key and answers
  // with the responder's precomputed static-static value.
  std::optional<Bytes32> Lookup(const Bytes32& remote) const {
    if (remote != initiator.pub) return std::nullopt;
    return hr.precomputedStaticStatic;
  }
};

// Every input is fixed here: the keys, the sender indices 0x11223344 and 0xAABBCCDD, the
// ephemerals Clamp(Seq(65)) and Clamp(Seq(97)), and the timestamp. So each message is
// deterministic, and the MACs are added before the bytes are compared.
TEST(HandshakeKAT, EveryByteMatchesReference) {
  Pair p;
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(p.hi, p.initiator, 0x11223344, Clamp(Seq(65)), p.ts, init));
  CookieGenerator toResponder;
  toResponder.Init(p.responder.pub);
  toResponder.AddMacs(init, sizeof init);
  EXPECT_EQ(Hex(ByteSpan(init, sizeof init)), kInitiation);

  CookieChecker responderChecker;
  responderChecker.Init(p.responder.pub);
  EXPECT_TRUE(responderChecker.CheckMac1(ByteSpan(init, sizeof init)));

  auto consumed = ConsumeInitiation(p.responder, init, [&](const Bytes32& r) { return p.Lookup(r); });
  ASSERT_TRUE(consumed);
  EXPECT_EQ(consumed->remoteStatic, p.initiator.pub);
  EXPECT_EQ(consumed->timestamp, p.ts);
  EXPECT_EQ(consumed->senderIndex, 0x11223344u);
  // The consumed initiation must go into hr before CreateResponse can build a reply from it.
  AcceptInitiation(p.hr, *consumed);

  uint8_t resp[kResponseSize];
  ASSERT_TRUE(CreateResponse(p.hr, 0xAABBCCDD, Clamp(Seq(97)), resp));
  CookieGenerator toInitiator;
  toInitiator.Init(p.initiator.pub);
  toInitiator.AddMacs(resp, sizeof resp);
  EXPECT_EQ(Hex(ByteSpan(resp, sizeof resp)), kResponse);

  ASSERT_TRUE(ConsumeResponse(p.hi, p.initiator, resp));
  SessionKeys ki, kr;
  ASSERT_TRUE(BeginSymmetricSession(p.hi, ki));
  ASSERT_TRUE(BeginSymmetricSession(p.hr, kr));
  EXPECT_EQ(Hex(AsSpan(ki.send)), kInitiatorSend);
  EXPECT_EQ(Hex(AsSpan(ki.recv)), kInitiatorRecv);
  // The keys cross over: what the initiator sends with, the responder receives with, and the other
  // way round.
  EXPECT_EQ(ki.send, kr.recv);
  EXPECT_EQ(ki.recv, kr.send);
  EXPECT_TRUE(ki.isInitiator);
  EXPECT_FALSE(kr.isInitiator);
  EXPECT_EQ(ki.remoteIndex, 0xAABBCCDDu);
  EXPECT_EQ(kr.remoteIndex, 0x11223344u);
  EXPECT_EQ(p.hi.state, HandshakeState::Zeroed);
  EXPECT_EQ(p.hi.chainKey, Bytes32{}) << "secrets are wiped once the keys are derived";

  // First transport message: header then the sealed payload.
  const char* payload = "hello, wireguard";
  // Aggregate initialization sets byte 0 to the message type and zeroes the rest. "hello,
  // wireguard" is exactly 16 characters, so no terminator is sealed.
  uint8_t msg[kTransportHeaderSize + 16 + kAeadTag] = {kMsgTransport};
  WriteLE32(msg + 4, ki.remoteIndex);
  WriteLE64(msg + 8, 0);
  Seal(msg + kTransportHeaderSize, ki.send, 0, ByteSpan(reinterpret_cast<const uint8_t*>(payload), 16), {});
  EXPECT_EQ(Hex(ByteSpan(msg, sizeof msg)), kTransport);
}

TEST(Handshake, RejectsTamperingAndStrangers) {
  Pair p;
  uint8_t init[kInitiationSize];
  ASSERT_TRUE(CreateInitiation(p.hi, p.initiator, 1, NewPrivateKey(), p.ts, init));
  auto lookup = [&](const Bytes32& r) { return p.Lookup(r); };
  // Flipping one bit at each of three offsets spread over the message must make it fail to
  // consume.
  for (size_t pos : {size_t{8}, size_t{40}, size_t{100}}) {
    uint8_t bad[kInitiationSize];
    std::memcpy(bad, init, sizeof bad);
    bad[pos] ^= 0x40;
    EXPECT_FALSE(ConsumeInitiation(p.responder, bad, lookup)) << "byte " << pos;
  }
  // An unknown initiator: the static decrypts, but nobody knows the key.
  EXPECT_FALSE(ConsumeInitiation(p.responder, init, [](const Bytes32&) { return std::optional<Bytes32>(); }));
  // Addressed to someone else.
  StaticIdentity other;
  other.Set(NewPrivateKey());
  EXPECT_FALSE(ConsumeInitiation(other, init, lookup));
}

TEST(Handshake, PresharedKeyMismatchFailsResponse) {
  Pair p;
  // This replaces the shared Seq(129) on the responder side only.
  p.hr.presharedKey = Seq(200);
  uint8_t init[kInitiationSize], resp[kResponseSize];
  ASSERT_TRUE(CreateInitiation(p.hi, p.initiator, 1, NewPrivateKey(), p.ts, init));
  auto c = ConsumeInitiation(p.responder, init, [&](const Bytes32& r) { return p.Lookup(r); });
  ASSERT_TRUE(c) << "the preshared key enters only with the response";
  AcceptInitiation(p.hr, *c);
  ASSERT_TRUE(CreateResponse(p.hr, 2, NewPrivateKey(), resp));
  EXPECT_FALSE(ConsumeResponse(p.hi, p.initiator, resp));
  EXPECT_EQ(p.hi.state, HandshakeState::InitiationCreated) << "a failed response leaves the handshake as it was";
}

// The generator holds no cookie at first, so mac2 can pass only after a reply has been consumed.
// The two sources differ in their fourth byte alone.
TEST(Cookie, ReplyRoundTripEnablesMac2) {
  StaticIdentity responder;
  responder.Set(NewPrivateKey());
  CookieChecker checker;
  checker.Init(responder.pub);
  CookieGenerator gen;
  gen.Init(responder.pub);

  uint8_t msg[kInitiationSize] = {kMsgInitiation};
  gen.AddMacs(msg, sizeof msg);
  const uint8_t src[] = {198, 18, 0, 2, 0x1f, 0x90};
  const uint8_t otherSrc[] = {198, 18, 0, 3, 0x1f, 0x90};
  EXPECT_TRUE(checker.CheckMac1(ByteSpan(msg, sizeof msg)));
  EXPECT_FALSE(checker.CheckMac2(ByteSpan(msg, sizeof msg), src)) << "no cookie yet";

  uint8_t reply[kCookieReplySize];
  // The receiver index 77 is written at offset 4 of the reply, as the next check reads back.
  checker.CreateReply(ByteSpan(msg, sizeof msg), 77, src, reply);
  EXPECT_EQ(reply[0], kMsgCookieReply);
  EXPECT_EQ(ReadLE32(reply + 4), 77u);
  ASSERT_TRUE(gen.ConsumeReply(reply));

  // Running AddMacs again recomputes both MACs, now with the cookie taken from the reply.
  gen.AddMacs(msg, sizeof msg);
  EXPECT_TRUE(checker.CheckMac1(ByteSpan(msg, sizeof msg)));
  EXPECT_TRUE(checker.CheckMac2(ByteSpan(msg, sizeof msg), src));
  EXPECT_FALSE(checker.CheckMac2(ByteSpan(msg, sizeof msg), otherSrc)) << "a cookie is bound to its address";

  // One flipped bit in the reply must make ConsumeReply refuse it.
  reply[40] ^= 1;
  EXPECT_FALSE(gen.ConsumeReply(reply));
}

}  // namespace
}  // namespace sl::wg
