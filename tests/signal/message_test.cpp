/*
 * Tests the signal client's message layer. MarshalCredential builds a Body from a
 * CredentialPayload, and EncodeBody and DecodeBody round-trip it with absent optional fields
 * staying absent. UnMarshalCredential splits the payload back into ufrag and pwd, while
 * RelayServerIPFromBody and SessionIDFromBody check raw fields and log a warning when they refuse
 * one. SealMessage and OpenMessage encrypt a message so only the recipient's key opens it. The
 * Worker tests check that the Handoff keeps order and blocks rather than drops, and that failures
 * are logged and the loop goes on. LogCapture is used throughout to prove credential text never
 * reaches errors or logs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "encryption/encryption.hpp"
#include "signal/client/message.hpp"
#include "signal/client/wire.hpp"
#include "signal/client/worker.hpp"
#include "signal_test_util.hpp"

namespace sl::signal {
namespace {

using sltest::LogCapture;

// Writes binary fields as listed byte values: Raw({198, 18, 0, 7}) is a four-byte string, which is
// how relayServerIP is stored on the wire.
std::string Raw(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(MarshalCredential, BuildsOfferAndAnswerBodies) {
  WgKey local = WgKey::GeneratePrivate(), remote = WgKey::GeneratePrivate().PublicKey();
  struct Case {
    std::string name;
    CredentialPayload p;
    std::optional<std::string> relayAddr, relayIP, session;
  } cases[] = {
      {"bare offer", {Body::OFFER, 51820, {"uf", "pw"}, "", "", "", IPAddr(), ""}, std::nullopt, std::nullopt,
       std::nullopt},
      {"answer with relay v4",
       {Body::ANSWER, 1, {"a", "b"}, "rpkey", "10.0.0.1:9999", "rels://relay:443", IPAddr::V4(198, 18, 0, 7), ""},
       "rels://relay:443", Raw({198, 18, 0, 7}), std::nullopt},
      {"mapped relay IP is reduced",
       {Body::OFFER, 2, {"a", "b"}, "", "", "", *IPAddr::Parse("::ffff:198.18.1.2"), "\x01\x02\x03\x04\x05"},
       std::nullopt, Raw({198, 18, 1, 2}), "\x01\x02\x03\x04\x05"},
      {"v6 relay IP",
       {Body::OFFER, 3, {"a", "b"}, "", "", "", *IPAddr::Parse("fd00::1"), ""},
       std::nullopt, Raw({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Message m = MarshalCredential(local, remote, tc.p);
    EXPECT_EQ(m.key, local.PublicKey().String());
    EXPECT_EQ(m.remoteKey, remote.String());
    EXPECT_EQ(m.body.type, tc.p.type);
    EXPECT_EQ(m.body.payload, tc.p.credential.ufrag + ":" + tc.p.credential.pwd);
    EXPECT_EQ(m.body.wgListenPort, static_cast<uint32_t>(tc.p.wgListenPort));
    EXPECT_EQ(m.body.skyLaceVersion, ClientVersion());
    ASSERT_TRUE(m.body.rosenpassConfig.has_value()) << "always present, even empty";
    EXPECT_EQ(m.body.rosenpassConfig->rosenpassPubKey, tc.p.rosenpassPubKey);
    EXPECT_EQ(m.body.rosenpassConfig->rosenpassServerAddr, tc.p.rosenpassAddr);
    EXPECT_EQ(m.body.relayServerAddress, tc.relayAddr);
    EXPECT_EQ(m.body.relayServerIP, tc.relayIP);
    EXPECT_EQ(m.body.sessionId, tc.session);
    // MarshalCredential never sets mode or featuresSupported, so neither appears in the encoded
    // body.
    EXPECT_FALSE(m.body.mode.has_value());
    EXPECT_TRUE(m.body.featuresSupported.empty());

    // Presence survives the wire: optional fields absent stay absent.
    auto back = DecodeBody(EncodeBody(m.body));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, m.body);
    // The decoded body is wrapped in a new Message, so the credential split is proven on what came
    // back off the wire and not only on the original.
    auto cred = UnMarshalCredential(Message{m.key, m.remoteKey, *back});
    ASSERT_TRUE(cred.ok());
    EXPECT_EQ(cred->ufrag, tc.p.credential.ufrag);
    EXPECT_EQ(cred->pwd, tc.p.credential.pwd);
  }
  // In this build ClientVersion is "development", so each case above compared skyLaceVersion with
  // that string.
  EXPECT_EQ(ClientVersion(), "development");
}

// Compares exact bytes against the protobuf layout. Each key byte is the field number shifted left
// by 3, ORed with the wire type: 0x08 is field 1 varint (type HEARTBEAT encodes as 6), 0x12 is
// field 2 length-delimited, and 0x5a is field 11. Mode{true} becomes the nested message 0x2a 0x02
// 0x08 0x01.
TEST(MarshalCredential, WireNumbersAreTheProtocols) {
  Body b;
  b.type = Body::HEARTBEAT;
  b.payload = "p";
  b.wgListenPort = 7;
  b.mode = Mode{true};
  b.featuresSupported = {1, 2};
  b.rosenpassConfig = RosenpassConfig{"k", "a"};
  b.relayServerAddress = "r";
  b.sessionId = "s";
  b.relayServerIP = "i";
  // Field numbers and wire types as the schema fixes them (9 unused).
  std::string want = Raw({0x08, 0x06, 0x12, 0x01, 'p', 0x18, 0x07, 0x2a, 0x02, 0x08, 0x01, 0x32, 0x02, 0x01, 0x02,
                          0x3a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'a', 0x42, 0x01, 'r', 0x52, 0x01, 's', 0x5a, 0x01,
                          'i'});
  EXPECT_EQ(EncodeBody(b), want);
  // Types keep their numbers, including ones this build does not know.
  for (int32_t t : {0, 1, 2, 4, 5, 6, 3, 42}) {
    Body x;
    x.type = t;
    auto back = DecodeBody(EncodeBody(x));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->type, t);
  }
  EXPECT_EQ(BodyTypeName(Body::GO_IDLE), "GO_IDLE");
  EXPECT_EQ(BodyTypeName(3), "3");
}

// Zero colons, two colons and the empty payload must all fail. The error has a fixed prefix and
// gives the payload's length in bytes, never its content. The content check is skipped for the
// empty payload because an empty string is found in any text.
TEST(UnMarshalCredential, RejectsPayloadsWithoutExactlyOneColon) {
  LogCapture logs;
  for (std::string payload : {"nocolon", "a:b:c", "secretufrag:secretpwd:x", ""}) {
    Message m;
    m.body.type = Body::OFFER;
    m.body.payload = payload;
    auto c = UnMarshalCredential(m);
    ASSERT_FALSE(c.ok()) << payload;
    EXPECT_EQ(c.error().Message().rfind("error parsing message body ", 0), 0u) << c.error().Message();
    // Credentials never reach the error text: type and size only.
    if (!payload.empty()) {
      EXPECT_EQ(c.error().Message().find(payload), std::string::npos);
    }
    EXPECT_NE(c.error().Message().find(std::to_string(payload.size()) + " bytes"), std::string::npos);
  }
  // Exactly one colon is enough even when one or both sides are empty. The type is left at its
  // default here.
  for (std::string payload : {":", "a:", ":b", "a:b"}) {
    Message m;
    m.body.payload = payload;
    EXPECT_TRUE(UnMarshalCredential(m).ok()) << payload;
  }
}

// Absent or empty raw bytes give no IP and log nothing. 4 bytes parse as v4 and 16 bytes as v6,
// with a v4-mapped value printed in dotted v4 form. Any other length, such as 5 or 15, gives
// nullopt plus a warning that carries the byte count.
TEST(ReceivedOffer, RelayServerIPLengths) {
  LogCapture logs;
  struct Case {
    std::optional<std::string> raw;
    std::optional<std::string> want;
    bool warns;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"", std::nullopt, false},
      {Raw({198, 18, 0, 1}), "198.18.0.1", false},
      {Raw({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 198, 18, 0, 2}), "198.18.0.2", false},
      {Raw({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9}), "fd00::9", false},
      {Raw({1, 2, 3, 4, 5}), std::nullopt, true},
      {std::string(15, '\0'), std::nullopt, true},
  };
  for (const auto& tc : cases) {
    // Cleared for each case, so both the warning check and the "logged nothing" check see only
    // this case's output.
    logs.Clear();
    Body b;
    b.relayServerIP = tc.raw;
    auto ip = RelayServerIPFromBody(b);
    if (tc.want) {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(ip->String(), *tc.want);
    } else {
      EXPECT_FALSE(ip.has_value());
    }
    if (tc.warns) {
      EXPECT_TRUE(logs.Contains(
          Sprintf("invalid relayServerIP in signal message (%d bytes), ignoring", tc.raw->size())))
          << logs.Text();
    } else {
      EXPECT_EQ(logs.Text(), "");
    }
  }
}

// A present sessionId must be exactly 5 bytes and comes back as lowercase hex: bytes 01 ab ff 00
// 7f give "01abff007f". Unlike relayServerIP, a present but empty sessionId is warned about, while
// an unset one stays silent.
TEST(ReceivedOffer, SessionIDMustBeFiveBytes) {
  LogCapture logs;
  Body b;
  EXPECT_FALSE(SessionIDFromBody(b).has_value());
  b.sessionId = Raw({0x01, 0xab, 0xff, 0x00, 0x7f});
  EXPECT_EQ(SessionIDFromBody(b), "01abff007f");
  EXPECT_EQ(logs.Text(), "");
  for (size_t n : {0u, 4u, 6u, 16u}) {
    logs.Clear();
    b.sessionId = std::string(n, 'x');
    EXPECT_FALSE(SessionIDFromBody(b).has_value());
    EXPECT_TRUE(logs.Contains("Invalid session ID in message: ")) << logs.Text();
  }
}

// The sealed message keeps both keys in the clear and must not contain the password in its body.
// Opening with a third party's private key fails with an error that names the sender's public key.
TEST(Sealing, OnlyTheRecipientOpens) {
  WgKey a = WgKey::GeneratePrivate(), b = WgKey::GeneratePrivate(), c = WgKey::GeneratePrivate();
  CredentialPayload p;
  p.credential = {"ufragA", "pwdA"};
  Message m = MarshalCredential(a, b.PublicKey(), p);
  auto sealed = SealMessage(m, a);
  ASSERT_TRUE(sealed.ok());
  EXPECT_EQ(sealed->key, m.key);
  EXPECT_EQ(sealed->remoteKey, m.remoteKey);
  EXPECT_EQ(sealed->body.find("pwdA"), std::string::npos);

  auto opened = OpenMessage(*sealed, b);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  EXPECT_EQ(opened->body, m.body);
  EXPECT_EQ(opened->key, m.key);

  LogCapture logs;
  auto wrong = OpenMessage(*sealed, c);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().Message(), "failed to decrypt message from peer " + a.PublicKey().String());
  // A sender key that is not the sealer's fails the same way.
  EncryptedMessage forged = *sealed;
  forged.key = c.PublicKey().String();
  EXPECT_FALSE(OpenMessage(forged, b).ok());
  forged.key = "not a key";
  EXPECT_FALSE(OpenMessage(forged, b).ok());
  // Sealing to a key that does not parse is an error, not a crash.
  Message bad = m;
  bad.remoteKey = "short";
  EXPECT_FALSE(SealMessage(bad, a).ok());
}

// Each handler call sleeps 2 ms, so the 200 Puts outrun the worker. Every Put must still succeed,
// and seen must end in put order. seen is guarded by mu because the handler runs on the worker
// thread.
TEST(Worker, HandsOffInOrderWithoutDropping) {
  // A slow handler makes the producer wait; nothing is replaced or lost.
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<bool> slow{true};
  Worker w([](const EncryptedMessage& m) -> Result<Message> { return Message{m.key, m.remoteKey, Body{}}; },
           [&](const Message& m) -> Error {
             if (slow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
             std::lock_guard lk(mu);
             seen.push_back(m.key);
             return Error();
           });
  auto [ctx, cancel] = WithCancel(Background());
  std::thread th([&, c = ctx] { w.Work(c); });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(w.encryptedMsgPool().Put(ctx, EncryptedMessage{std::to_string(i), "", ""}));
  }
  ASSERT_TRUE(sltest::Eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() == 200;
  }));
  // Cancelling the context ends Work, which lets the join return.
  cancel();
  th.join();
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], std::to_string(i));
}

// The Handoff holds a single message. A second Put waits and returns false when its 50 ms context
// expires, and the first message is still the one taken.
TEST(Worker, BlockedPutEndsWithItsContextOrClose) {
  Handoff h;
  ASSERT_TRUE(h.Put(Background(), EncryptedMessage{"1", "", ""}));
  // The slot is full: the next Put waits until its context ends.
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::milliseconds(50));
  EXPECT_FALSE(h.Put(ctx, EncryptedMessage{"2", "", ""}));
  cancel();
  auto got = h.Take(Background());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->key, "1");

  ASSERT_TRUE(h.Put(Background(), EncryptedMessage{"3", "", ""}));
  std::atomic<bool> returned{false};
  bool result = true;
  std::thread blocked([&] {
    result = h.Put(Background(), EncryptedMessage{"4", "", ""});
    returned = true;
  });
  // Close wakes the blocked Put, which then returns false. After Close, Take returns nothing even
  // though "3" was put earlier.
  h.Close();
  blocked.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(result);
  EXPECT_FALSE(h.Take(Background()).has_value());
}

// Handle is called directly on this thread. Garbage that is not sealed fails to open and never
// reaches the handler. The bad payload reaches the handler but fails to parse, and the good one
// succeeds. The 27 in the expected log is the length of "ufragsecret:pwdsecret:extra" (11 + 1 + 9
// + 1 + 5). The body type is left at its default, which the log names OFFER.
TEST(Worker, FailuresAreLoggedAndTheLoopGoesOn) {
  LogCapture logs;
  WgKey me = WgKey::GeneratePrivate(), peer = WgKey::GeneratePrivate();
  std::vector<std::string> handled;
  Worker w([&](const EncryptedMessage& m) { return OpenMessage(m, me); },
           [&](const Message& m) -> Error {
             handled.push_back(m.body.payload);
             auto c = UnMarshalCredential(m);
             return c.ok() ? Error() : c.error();
           });
  Message good;
  good.key = peer.PublicKey().String();
  good.remoteKey = me.PublicKey().String();
  good.body.payload = "ufragsecret:pwdsecret";
  Message bad = good;
  bad.body.payload = "ufragsecret:pwdsecret:extra";

  w.Handle(EncryptedMessage{good.key, good.remoteKey, "garbage that is not sealed"});
  w.Handle(*SealMessage(bad, peer));
  w.Handle(*SealMessage(good, peer));
  EXPECT_EQ(handled, (std::vector<std::string>{bad.body.payload, good.body.payload}));
  EXPECT_TRUE(logs.Contains("failed to decrypt message: failed to decrypt message from peer")) << logs.Text();
  EXPECT_TRUE(logs.Contains("failed to handle message: error parsing message body type=OFFER payload=27 bytes"))
      << logs.Text();
  // No log line may contain "secret", so neither ufrag nor pwd is written, in either the decrypt
  // path or the handle path.
  EXPECT_FALSE(logs.Contains("secret")) << logs.Text();
}

}  // namespace
}  // namespace sl::signal
