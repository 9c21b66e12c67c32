/*
 * Pins the relay wire format and the helpers around it. This covers peer ids (HashID), auth,
 * transport, close, health-check and peer-list messages with their size limits, the TokenStore
 * binary layout, relay URL conversions, transport-mode and fallback rules, the health-check
 * Receiver, and meshlab token verification. Most tests are case tables checked in a loop, with
 * round trips through the Marshal and Unmarshal pairs. Tests that touch environment variables
 * unset them at the end so later tests see defaults.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>

#include "core/format.hpp"
#include "core/wgkey.hpp"
#include "relay/healthcheck.hpp"
#include "relay/messages.hpp"
#include "relay/transport.hpp"
#include "relay_test_util.hpp"
#include "tools/meshlab/relay_service.hpp"

namespace sl::relay {
namespace {

using namespace std::chrono_literals;

// A fixed key string, used only as input to HashID.
const std::string kKey = "Xb8Vr+7QOwOJqmPV5eh3VUmvmb3o1H3lzmPVqk9hEmM=";

// A PeerID with every byte set to fill, which makes it easy to recognize in a parsed list.
PeerID IDOf(uint8_t fill) {
  PeerID id;
  id.bytes.fill(fill);
  return id;
}

// A PeerID is "sha-" followed by the 32-byte SHA-256 of the input, 36 bytes in all. String() gives
// "sha-" plus base64 of the digest: 4 + 44 characters = 48.
TEST(RelayMessages, HashIDIsStableAndPrefixed) {
  PeerID a = HashID(kKey), b = HashID(kKey), c = HashID("other");
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(std::string(a.bytes.begin(), a.bytes.begin() + 4), "sha-");
  uint8_t digest[32];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(kKey.data()), kKey.size());
  EXPECT_EQ(0, std::memcmp(a.bytes.data() + 4, digest, 32));
  EXPECT_EQ(a.String(), "sha-" + Base64Encode(std::string_view(reinterpret_cast<char*>(digest), 32)));
  EXPECT_EQ(a.String().size(), 48u);
}

// An auth message is 42 + token bytes: 2 bytes of version and type, 4 fixed bytes, and the 36-byte
// peer id. Tokens up to 170 bytes are accepted; 171 and above fail with ErrTooLargeAuthPayload.
TEST(RelayMessages, AuthMessageSizeLimit) {
  struct Case {
    size_t token;
    bool ok;
  } cases[] = {{0, true}, {92, true}, {170, true}, {171, false}, {500, false}};
  for (const auto& c : cases) {
    Bytes token(c.token, 0xAB);
    auto m = MarshalAuthMsg(token, HashID(kKey));
    ASSERT_EQ(m.ok(), c.ok) << c.token;
    if (!c.ok) {
      EXPECT_TRUE(Is(m.error(), ErrTooLargeAuthPayload));
      EXPECT_EQ(m.error().Message(), "too large auth payload");
      continue;
    }
    ASSERT_EQ(m->size(), 42 + c.token);
    EXPECT_EQ((*m)[0], 1);
    EXPECT_EQ((*m)[1], 6);
    // Bytes 2 to 5 are a fixed four-byte sequence, checked verbatim.
    EXPECT_EQ((*m)[2], 0x21);
    EXPECT_EQ((*m)[3], 0x12);
    EXPECT_EQ((*m)[4], 0xA4);
    EXPECT_EQ((*m)[5], 0x42);
    auto back = UnmarshalAuthMsg(*m);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->peerID, HashID(kKey));
    EXPECT_EQ(back->token, token);
  }
}

// ValidateVersion needs at least two bytes and version 1. DetermineServerMessageType accepts only
// types 3, 4, 5, 7, 10 and 11, and it does not look at the version byte: {2, 3} passes as a type.
TEST(RelayMessages, ValidateVersionAndServerTypes) {
  struct Case {
    Bytes msg;
    std::string versionErr;  // empty: passes
    std::string typeErr;     // empty: passes
  } cases[] = {
      {{}, "invalid message length", "invalid message length"},
      {{1}, "invalid message length", "invalid message length"},
      {{2, 3}, "2: unsupported version", ""},
      {{0, 3}, "0: unsupported version", ""},
      {{1, 3}, "", ""},
      {{1, 4}, "", ""},
      {{1, 5}, "", ""},
      {{1, 7}, "", ""},
      {{1, 10}, "", ""},
      {{1, 11}, "", ""},
      {{1, 0}, "", "invalid msg type 0"},
      {{1, 1}, "", "invalid msg type 1"},
      {{1, 2}, "", "invalid msg type 2"},
      {{1, 6}, "", "invalid msg type 6"},
      {{1, 8}, "", "invalid msg type 8"},
      {{1, 9}, "", "invalid msg type 9"},
      {{1, 12}, "", "invalid msg type 12"},
  };
  for (const auto& c : cases) {
    Error v = ValidateVersion(c.msg);
    EXPECT_EQ(v ? v.Message() : "", c.versionErr) << Sprintf("%v", c.msg);
    auto t = DetermineServerMessageType(c.msg);
    EXPECT_EQ(t ? "" : t.error().Message(), c.typeErr) << Sprintf("%v", c.msg);
  }
  EXPECT_TRUE(Is(ValidateVersion(Bytes{2, 3}), ErrUnsupportedVersion));
}

TEST(RelayMessages, TypeNames) {
  struct Case {
    int v;
    std::string text;
  } cases[] = {{0, "unknown"},          {1, "hello"},          {2, "hello response"},
               {3, "transport"},        {4, "close"},          {5, "health check"},
               {6, "auth"},             {7, "auth response"},  {8, "subscribe peer state"},
               {9, "unsubscribe peer state"}, {10, "peers online"}, {11, "peers went offline"},
               {12, "unknown"},         {255, "unknown"}};
  // Any value outside 1 to 11 prints as "unknown".
  for (const auto& c : cases) EXPECT_EQ(ToString(static_cast<MsgType>(c.v)), c.text);
}

TEST(RelayMessages, TransportRoundTripAndLimits) {
  PeerID id = HashID(kKey);
  Bytes payload{9, 8, 7};
  Bytes m = MarshalTransportMsg(id, payload);
  // 2 header bytes + 36-byte id + 3 payload bytes = 41.
  ASSERT_EQ(m.size(), 41u);
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[1], 3);
  auto t = UnmarshalTransportMsg(m);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->peer, id);
  EXPECT_EQ(Bytes(t->payload.begin(), t->payload.end()), payload);

  // Exactly 38 bytes: an empty payload. 37: too short.
  Bytes empty = MarshalTransportMsg(id, {});
  // 38 bytes is the minimum: a header and an id with an empty payload.
  ASSERT_EQ(empty.size(), 38u);
  auto e = UnmarshalTransportMsg(empty);
  ASSERT_TRUE(e.ok());
  EXPECT_TRUE(e->payload.empty());
  empty.pop_back();
  auto shortMsg = UnmarshalTransportMsg(empty);
  ASSERT_FALSE(shortMsg.ok());
  EXPECT_EQ(shortMsg.error().Message(), "invalid message length");
  // The largest transport payload is pinned at 8782 bytes.
  EXPECT_EQ(MaxTransportPayload, 8782u);
}

TEST(RelayMessages, CloseAndHealthCheckBytes) {
  EXPECT_EQ(MarshalCloseMsg(), (Bytes{1, 4}));
  EXPECT_EQ(MarshalHealthCheck(), (Bytes{1, 5}));
}

TEST(RelayMessages, AuthResponse) {
  auto r = UnmarshalAuthResponse(MarshalAuthResponse("rels://relay.example:443"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "rels://relay.example:443");
  auto bad = UnmarshalAuthResponse(Bytes{1, 7});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid message length");
}

TEST(RelayMessages, PeerListsSplitAndParse) {
  struct Case {
    size_t n;
    std::vector<size_t> sizes;  // ids per message
  } cases[] = {{1, {1}}, {244, {244}}, {245, {244, 1}}, {600, {244, 244, 112}}};
  for (const auto& c : cases) {
    std::vector<PeerID> ids;
    for (size_t i = 0; i < c.n; ++i) ids.push_back(HashID(std::to_string(i)));
    auto msgs = MarshalPeerListMsgs(MsgType::SubscribePeerState, ids);
    ASSERT_TRUE(msgs.ok());
    ASSERT_EQ(msgs->size(), c.sizes.size()) << c.n;
    std::vector<PeerID> back;
    for (size_t i = 0; i < msgs->size(); ++i) {
      const auto& m = (*msgs)[i];
      EXPECT_EQ(m.size(), 2 + 36 * c.sizes[i]);
      EXPECT_LE(m.size(), 8786u);
      // The type byte here is 8, which TypeNames shows is "subscribe peer state".
      EXPECT_EQ(m[1], 8);
      auto part = UnmarshalPeerListMsg(m);
      ASSERT_TRUE(part.ok());
      back.insert(back.end(), part->begin(), part->end());
    }
    // Joining the parts back together gives the ids in their original order.
    EXPECT_EQ(back, ids) << "order kept for " << c.n;
  }
  auto none = MarshalPeerListMsgs(MsgType::PeersOnline, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "no list of peer ids provided");

  struct Bad {
    size_t body;
    std::string err;
  } bad[] = {{40, "invalid peer list size: 40"}, {1, "invalid peer list size: 1"}, {35, "invalid peer list size: 35"}};
  for (const auto& b : bad) {
    Bytes m{1, 10};
    m.resize(2 + b.body, 0x55);
    auto r = UnmarshalPeerListMsg(m);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), b.err);
  }
  Bytes two{1, 10};
  for (uint8_t f : {1, 2}) {
    PeerID id = IDOf(f);
    two.insert(two.end(), id.bytes.begin(), id.bytes.end());
  }
  auto ok = UnmarshalPeerListMsg(two);
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1], IDOf(2));
  // A single byte is rejected as a format error, while a header with no ids parses as an empty
  // list.
  auto tiny = UnmarshalPeerListMsg(Bytes{1});
  ASSERT_FALSE(tiny.ok());
  EXPECT_EQ(tiny.error().Message(), "invalid message format");
  auto empty = UnmarshalPeerListMsg(Bytes{1, 10});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

TEST(RelayTokenStore, BuildsBinaryAndKeepsOldOnBadSignature) {
  TokenStore ts;
  EXPECT_TRUE(ts.TokenBinary().empty());
  // Updating with no token succeeds and leaves the binary empty.
  ASSERT_FALSE(ts.UpdateToken(std::nullopt));
  EXPECT_TRUE(ts.TokenBinary().empty());
  ASSERT_FALSE(ts.UpdateToken(Token{"payload-text", Base64Encode("\x01\x02\x03")}));
  // The binary is a byte 1, then the decoded signature bytes, then the payload text.
  Bytes want{1, 1, 2, 3};
  for (char ch : std::string("payload-text")) want.push_back(static_cast<uint8_t>(ch));
  EXPECT_EQ(ts.TokenBinary(), want);
  Error err = ts.UpdateToken(Token{"other", "not base64!"});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("decode signature: ", 0), 0u) << err.Message();
  // After a failed update the previous binary is kept.
  EXPECT_EQ(ts.TokenBinary(), want);
}

// rel maps to ws with a default port of 80, and rels maps to wss with 443. The WebSocket URL gets
// the /relay path. IPv6 hosts keep their brackets. Unknown schemes and empty hosts produce the
// same error for both forms.
TEST(RelayURL, Rules) {
  struct Case {
    std::string in;
    std::string ws;    // or error text
    std::string quic;  // or error text
  } cases[] = {
      {"rel://relay.example", "ws://relay.example/relay", "relay.example:80"},
      {"rels://relay.example", "wss://relay.example/relay", "relay.example:443"},
      {"rels://relay.example:8443", "wss://relay.example:8443/relay", "relay.example:8443"},
      {"rel://127.0.0.1:33080", "ws://127.0.0.1:33080/relay", "127.0.0.1:33080"},
      {"rels://[fd00::1]:443", "wss://[fd00::1]:443/relay", "[fd00::1]:443"},
      {"rels://[fd00::1]", "wss://[fd00::1]/relay", "[fd00::1]:443"},
      {"https://relay.example", "unsupported scheme: https", "unsupported scheme: https"},
      {"rel://", "missing host in relay address \"rel://\"", "missing host in relay address \"rel://\""},
  };
  for (const auto& c : cases) {
    auto ws = WebSocketURL(c.in);
    EXPECT_EQ(ws ? *ws : ws.error().Message(), c.ws) << c.in;
    auto q = QUICAddress(c.in);
    EXPECT_EQ(q ? *q : q.error().Message(), c.quic) << c.in;
  }
}

// The host is replaced by the IP and the port is kept. serverName keeps the original host name,
// and is empty when the host was already an IP. An IPv4-mapped IPv6 address is written as plain
// IPv4.
TEST(RelayURL, SubstituteHost) {
  struct Case {
    std::string url;
    std::string ip;
    std::string want;
    std::string serverName;
  } cases[] = {
      {"rels://relay.example:443", "198.18.0.5", "rels://198.18.0.5:443", "relay.example"},
      {"rels://relay.example", "198.18.0.5", "rels://198.18.0.5", "relay.example"},
      {"rels://relay.example:443", "fd00::5", "rels://[fd00::5]:443", "relay.example"},
      {"rels://relay.example:443", "::ffff:198.18.0.5", "rels://198.18.0.5:443", "relay.example"},
      {"rel://198.18.0.9:80", "198.18.0.5", "rel://198.18.0.5:80", ""},
      {"rels://[fd00::9]:443", "198.18.0.5", "rels://198.18.0.5:443", ""},
  };
  for (const auto& c : cases) {
    auto s = SubstituteHost(c.url, *IPAddr::Parse(c.ip));
    ASSERT_TRUE(s.ok()) << c.url << ": " << s.error().Message();
    EXPECT_EQ(s->url, c.want);
    EXPECT_EQ(s->serverName, c.serverName);
  }
  // A default-constructed IPAddr is rejected, and so is a URL that has no scheme.
  auto noIP = SubstituteHost("rels://relay.example", IPAddr());
  ASSERT_FALSE(noIP.ok());
  EXPECT_EQ(noIP.error().Message(), "invalid server IP");
  auto noHost = SubstituteHost("relay.example", *IPAddr::Parse("198.18.0.5"));
  ASSERT_FALSE(noHost.ok());
  EXPECT_EQ(noHost.error().Message(), "invalid relay URL \"relay.example\"");
}

// Returns an address only when the host is an IP literal, with or without a scheme. IPv4-mapped
// addresses are unwrapped, and host names yield nothing.
TEST(RelayURL, ExtractIP) {
  struct Case {
    std::string in;
    std::string want;  // empty: none
  } cases[] = {{"198.18.0.1:443", "198.18.0.1"},     {"[fd00::1]:443", "fd00::1"},
               {"rels://198.18.0.2:443", "198.18.0.2"}, {"rels://relay.example:443", ""},
               {"[::ffff:198.18.0.3]:80", "198.18.0.3"}, {"relay.example:80", ""}};
  for (const auto& c : cases) {
    auto ip = ExtractIP(c.in);
    EXPECT_EQ(ip ? ip->String() : "", c.want) << c.in;
  }
}

// The variable is matched after trimming and without regard to case (" QUIC ", "Prefer-WS").
// Unset, empty and unknown values all fall back to Auto.
TEST(RelayTransport, ModeFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    TransportMode want;
  } cases[] = {{nullptr, TransportMode::Auto},      {"", TransportMode::Auto},
               {"auto", TransportMode::Auto},       {" QUIC ", TransportMode::QUIC},
               {"ws", TransportMode::WS},           {"Prefer-WS", TransportMode::PreferWS},
               {"prefer-quic", TransportMode::PreferQUIC}, {"carrier-pigeon", TransportMode::Auto}};
  for (const auto& c : cases) {
    if (c.value) setenv(kTransportEnv, c.value, 1);
    else unsetenv(kTransportEnv);
    EXPECT_EQ(TransportModeFromEnv(), c.want) << (c.value ? c.value : "(unset)");
  }
  // Unset so later tests see the default mode.
  unsetenv(kTransportEnv);
  // Of the modes checked, only the two prefer modes are sequential.
  EXPECT_TRUE(Sequential(TransportMode::PreferWS));
  EXPECT_TRUE(Sequential(TransportMode::PreferQUIC));
  EXPECT_FALSE(Sequential(TransportMode::Auto));
}

// At MTU 1420, above the 1280 default, Auto keeps only the WebSocket dialer and logs why. Explicit
// QUIC still yields a quic dialer, which NonDatagramDialers then filters out, leaving nothing.
TEST(RelayTransport, MTUAboveDefaultDialsWebSocketOnly) {
  sltest::LogCapture logs;
  auto d = BaseDialers(TransportMode::Auto, 1420, log::Entry());
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].Protocol, "ws");
  EXPECT_TRUE(logs.Contains("MTU 1420 exceeds default (1280), avoiding datagram-sized transports"));
  auto q = BaseDialers(TransportMode::QUIC, 1420, log::Entry());
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].Protocol, "quic");
  EXPECT_TRUE(NonDatagramDialers(q).empty());
}

// Uses an injected clock. The first failure opens a 10 min window. A failure 4 min in returns the
// 6 min left without extending it. After the window has passed (11 min), the next failure doubles
// the window to 20 min, and each later one doubles again, to 40 and then 60, where it stops
// growing.
TEST(RelayTransport, FallbackWindowGrowsAndCaps) {
  SteadyTime now = SteadyClock::now();
  TransportFallback fb([&] { return now; });
  const std::string url = "rels://relay.example";
  EXPECT_FALSE(fb.avoidDatagramSized(url));
  EXPECT_EQ(fb.recordFailure(url), Duration(10min));
  EXPECT_TRUE(fb.avoidDatagramSized(url));
  EXPECT_FALSE(fb.avoidDatagramSized("rels://other.example"));
  now += 4min;
  EXPECT_EQ(fb.recordFailure(url), Duration(6min)) << "inside the window: time left, unchanged";
  now += 7min;
  EXPECT_FALSE(fb.avoidDatagramSized(url));
  EXPECT_EQ(fb.recordFailure(url), Duration(20min));
  for (Duration want : {Duration(40min), Duration(60min), Duration(60min)}) {
    now += 2h;
    EXPECT_EQ(fb.recordFailure(url), want);
  }
}

// An empty list gives a fixed message, and empty Errors are skipped. The remaining messages are
// joined with newlines, and Is matches each part.
TEST(RelayTransport, JoinErrors) {
  EXPECT_EQ(JoinErrors({}).Message(), "no relay transport available");
  Error a = NewError("a"), b = NewError("b");
  Error j = JoinErrors({a, Error(), b});
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_TRUE(Is(j, a));
  EXPECT_TRUE(Is(j, b));
}

// The default threshold is 1. A value that does not parse falls back to 1 and logs a message.
TEST(RelayHealthCheck, ThresholdFromEnvironment) {
  sltest::LogCapture logs;
  unsetenv(kAttemptThresholdEnv);
  EXPECT_EQ(ReceiverOptionsFromEnv().attemptThreshold, 1);
  setenv(kAttemptThresholdEnv, "3", 1);
  EXPECT_EQ(ReceiverOptionsFromEnv().attemptThreshold, 3);
  setenv(kAttemptThresholdEnv, "three", 1);
  EXPECT_EQ(ReceiverOptionsFromEnv().attemptThreshold, 1);
  EXPECT_TRUE(logs.Contains("Failed to parse attempt threshold from environment variable"));
  unsetenv(kAttemptThresholdEnv);
}

// Without heartbeats, the timeout callback fires, checked within 5 s. Heartbeats every 20 ms
// against a 200 ms period keep it silent for the 400 ms loop.
TEST(RelayHealthCheck, TimesOutWithoutHeartbeatsAndNotWithThem) {
  std::atomic<int> timeouts{0};
  {
    Receiver r(log::Entry(), ReceiverOptions{100ms, 1}, [&] { timeouts++; });
    ASSERT_TRUE(sltest::Eventually([&] { return timeouts == 1; }, 5000ms));
  }
  std::atomic<int> fed{0};
  {
    Receiver r(log::Entry(), ReceiverOptions{200ms, 1}, [&] { fed++; });
    for (int i = 0; i < 20; ++i) {
      r.Heartbeat();
      std::this_thread::sleep_for(20ms);
    }
    // Stopped explicitly before the Receiver goes out of scope.
    r.Stop();
  }
  EXPECT_EQ(fed, 0) << "steady heartbeats keep the receiver alive";
  // A threshold of 3 warns twice before it gives up.
  sltest::LogCapture logs;
  // With threshold 3, attempts 1 and 2 are logged, and the third miss calls the callback instead
  // of logging.
  std::atomic<int> late{0};
  {
    Receiver r(log::Entry(), ReceiverOptions{50ms, 3}, [&] { late++; });
    ASSERT_TRUE(sltest::Eventually([&] { return late == 1; }, 5000ms));
  }
  EXPECT_TRUE(logs.Contains("healthcheck failed, attempt 1"));
  EXPECT_TRUE(logs.Contains("healthcheck failed, attempt 2"));
  EXPECT_FALSE(logs.Contains("healthcheck failed, attempt 3"));
}

TEST(RelayServiceToken, VerifyRejectsForgeriesAndOtherPeers) {
  const std::string secret = "lab-secret";
  auto t = meshlab::IssueRelayToken(secret, kKey, 1h);
  TokenStore ts;
  ASSERT_FALSE(ts.UpdateToken(Token{t.payload, t.signature}));
  Bytes bin = ts.TokenBinary();
  std::string tok(bin.begin(), bin.end());
  // An empty Error means the token verified.
  EXPECT_FALSE(meshlab::VerifyRelayToken(secret, tok, HashID(kKey).String()));
  EXPECT_TRUE(meshlab::VerifyRelayToken("other-secret", tok, HashID(kKey).String()));
  // A token is refused for another secret, for another peer id, and after a single bit is flipped
  // in its last byte.
  EXPECT_TRUE(meshlab::VerifyRelayToken(secret, tok, HashID("someone else").String()));
  std::string flipped = tok;
  flipped.back() ^= 1;
  EXPECT_TRUE(meshlab::VerifyRelayToken(secret, flipped, HashID(kKey).String()));
  // A token issued with a negative lifetime is stored fine but fails verification with "token
  // expired".
  auto expired = meshlab::IssueRelayToken(secret, kKey, -1h);
  ASSERT_FALSE(ts.UpdateToken(Token{expired.payload, expired.signature}));
  bin = ts.TokenBinary();
  EXPECT_EQ(meshlab::VerifyRelayToken(secret, std::string(bin.begin(), bin.end()), HashID(kKey).String()).Message(),
            "token expired");
  // Assuming a 32-byte signature, the leading byte plus the signature plus the payload must fit
  // within the 170-byte auth token limit.
  EXPECT_LE(1 + 32 + t.payload.size(), 170u) << "fits the auth message";
}

}  // namespace
}  // namespace sl::relay
