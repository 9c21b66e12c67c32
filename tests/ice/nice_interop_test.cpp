// Our STUN encoding checked against an independent one: libnice's STUN
// agent builds and validates ICE connectivity checks, we read and answer
// them, and the other way round.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

extern "C" {
#include <stun/stunagent.h>
#include <stun/usages/ice.h>
}

#include <cstring>

#include "ice/stun.hpp"

namespace sl::ice::stun {
namespace {

// Zero-terminated list of the attribute types the libnice agent is told it understands;
// stun_agent_init stops at the trailing 0, so new entries go before it.
const uint16_t kKnown[] = {STUN_ATTRIBUTE_USERNAME,      STUN_ATTRIBUTE_MESSAGE_INTEGRITY, STUN_ATTRIBUTE_FINGERPRINT,
                           STUN_ATTRIBUTE_PRIORITY,      STUN_ATTRIBUTE_USE_CANDIDATE,     STUN_ATTRIBUTE_ICE_CONTROLLED,
                           STUN_ATTRIBUTE_ICE_CONTROLLING, STUN_ATTRIBUTE_XOR_MAPPED_ADDRESS, STUN_ATTRIBUTE_ERROR_CODE, 0};

// Each test builds its own agent, set up for RFC 5389 with short-term credentials and
// fingerprints, so no request state carries over between tests or loop rounds.
struct NiceAgent {
  StunAgent agent;
  NiceAgent() {
    stun_agent_init(&agent, kKnown, STUN_COMPATIBILITY_RFC5389,
                    StunAgentUsageFlags(STUN_AGENT_USAGE_SHORT_TERM_CREDENTIALS | STUN_AGENT_USAGE_USE_FINGERPRINT));
  }
};

// Both sides are handed this same username and password, so integrity computed by one codec can be
// checked by the other.
const std::string kUser = "RemoteUfrag:LocalUfrag";
const std::string kPwd = "a-password-of-twenty-two+";

// Views a string's bytes as uint8_t for libnice's C calls; every call also passes the size, so no
// terminator is relied on.
const uint8_t* U(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// All four combinations of role and USE-CANDIDATE are built by libnice and read back by Decode, so
// each flag is seen both set and unset.
TEST(NiceInterop, WeReadTheirConnectivityCheck) {
  for (bool controlling : {true, false}) {
    for (bool useCand : {true, false}) {
      NiceAgent n;
      StunMessage msg;
      uint8_t buf[1024];
      // The 64-bit argument goes into whichever role attribute matches controlling, which is why
      // the check below picks ICE-CONTROLLING or ICE-CONTROLLED from the loop variable.
      size_t len = stun_usage_ice_conncheck_create(&n.agent, &msg, buf, sizeof buf, U(kUser), kUser.size(), U(kPwd),
                                                   kPwd.size(), useCand, controlling, 0x6e0001ff,
                                                   0x1122334455667788ull, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
      ASSERT_GT(len, 0u);
      auto m = Decode(std::span<const uint8_t>(buf, len));
      ASSERT_TRUE(m.ok()) << m.error().Message();
      EXPECT_EQ(m->method, Method::Binding);
      EXPECT_EQ(m->cls, Class::Request);
      EXPECT_EQ(*m->GetString(attr::Username), kUser);
      EXPECT_EQ(*m->GetU32(attr::Priority), 0x6e0001ffu);
      EXPECT_EQ(m->Has(attr::UseCandidate), useCand);
      const uint16_t role = controlling ? attr::IceControlling : attr::IceControlled;
      ASSERT_TRUE(m->GetU64(role).has_value());
      EXPECT_EQ(*m->GetU64(role), 0x1122334455667788ull);
      EXPECT_TRUE(m->CheckIntegrity(ShortTermKey(kPwd)));
      // A key from a password with one extra character must fail, so the check compares against
      // the key and does not merely find an integrity attribute.
      EXPECT_FALSE(m->CheckIntegrity(ShortTermKey(kPwd + "x")));
      EXPECT_TRUE(m->CheckFingerprint());
    }
  }
}

// Our encoder signs with the short-term key and appends a fingerprint; libnice must accept it and
// read back the priority and use-candidate flag.
TEST(NiceInterop, TheyValidateAndAnswerOurCheck) {
  Message req(Method::Binding, Class::Request);
  req.AddString(attr::Username, kUser);
  req.AddU32(attr::Priority, 1853824767);
  req.AddU64(attr::IceControlling, 42);
  req.AddFlag(attr::UseCandidate);
  auto wire = req.Encode(ShortTermKey(kPwd), true);

  NiceAgent n;
  StunMessage in;
  // The default validater looks the username up in this list and takes the matching password; the
  // all-null entry ends the list.
  StunDefaultValidaterData vd[] = {
      {const_cast<uint8_t*>(U(kUser)), kUser.size(), const_cast<uint8_t*>(U(kPwd)), kPwd.size()},
      {nullptr, 0, nullptr, 0}};
  ASSERT_EQ(stun_agent_validate(&n.agent, &in, wire.data(), wire.size(), stun_agent_default_validater, vd),
            STUN_VALIDATION_SUCCESS);
  EXPECT_EQ(stun_usage_ice_conncheck_priority(&in), 1853824767u);
  EXPECT_TRUE(stun_usage_ice_conncheck_use_candidate(&in));

  // libnice's answer, from the source address it saw, decodes on our side.
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_port = htons(40000);
  inet_pton(AF_INET, "198.18.0.7", &src.sin_addr);
  sockaddr_storage ss{};
  std::memcpy(&ss, &src, sizeof src);
  StunMessage out;
  uint8_t buf[1024];
  size_t plen = sizeof buf;
  bool control = false;  // libnice is controlled: no role conflict
  // Libnice answers in our place; its reply keeps the request's transaction ID, which is compared
  // with req.tid below.
  ASSERT_EQ(stun_usage_ice_conncheck_create_reply(&n.agent, &in, &out, buf, &plen, &ss, sizeof src, &control, 7,
                                                  STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
            STUN_USAGE_ICE_RETURN_SUCCESS);
  auto resp = Decode(std::span<const uint8_t>(buf, plen));
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->cls, Class::Success);
  EXPECT_EQ(resp->tid, req.tid);
  // The mapped address must be the source address handed to libnice, after our XOR decoding.
  EXPECT_EQ(resp->GetXorAddress(attr::XorMappedAddress)->String(), "198.18.0.7:40000");
  EXPECT_TRUE(resp->CheckIntegrity(ShortTermKey(kPwd)));
  EXPECT_TRUE(resp->CheckFingerprint());
}

// Only USERNAME is present: libnice finds the user, but integrity made with another password
// fails, so the result is UNAUTHORIZED.
TEST(NiceInterop, TheyRejectAWrongPassword) {
  Message req(Method::Binding, Class::Request);
  req.AddString(attr::Username, kUser);
  auto wire = req.Encode(ShortTermKey("not-the-password"), true);
  NiceAgent n;
  StunMessage in;
  StunDefaultValidaterData vd[] = {
      {const_cast<uint8_t*>(U(kUser)), kUser.size(), const_cast<uint8_t*>(U(kPwd)), kPwd.size()},
      {nullptr, 0, nullptr, 0}};
  EXPECT_EQ(stun_agent_validate(&n.agent, &in, wire.data(), wire.size(), stun_agent_default_validater, vd),
            STUN_VALIDATION_UNAUTHORIZED);
  // A flipped fingerprint is not even STUN to libnice.
  auto good = req.Encode(ShortTermKey(kPwd), true);
  // Decode refuses attributes after FINGERPRINT, so with a fingerprint requested the last byte
  // belongs to its value; the test only demands that validation not succeed.
  good.back() ^= 1;
  EXPECT_NE(stun_agent_validate(&n.agent, &in, good.data(), good.size(), stun_agent_default_validater, vd),
            STUN_VALIDATION_SUCCESS);
}

TEST(NiceInterop, TheyAcceptOurAnswer) {
  // libnice sends a check; we answer it; its agent matches the answer to its
  // request and checks our integrity and fingerprint.
  NiceAgent n;
  StunMessage msg;
  uint8_t buf[1024];
  size_t len = stun_usage_ice_conncheck_create(&n.agent, &msg, buf, sizeof buf, U(kUser), kUser.size(), U(kPwd),
                                               kPwd.size(), false, true, 100, 9, nullptr,
                                               STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  ASSERT_GT(len, 0u);
  auto req = Decode(std::span<const uint8_t>(buf, len));
  ASSERT_TRUE(req.ok());
  // The answer must reuse the transaction ID libnice chose, since its agent accepts only a
  // response that matches a request it sent.
  Message resp(Method::Binding, Class::Success, req->tid);
  resp.AddXorAddress(attr::XorMappedAddress, *IPAddrPort::Parse("[fd00::7]:51820"));
  auto wire = resp.Encode(ShortTermKey(kPwd), true);

  StunMessage in;
  // No validater is given: for a response, libnice checks integrity with the credentials it kept
  // from its own request.
  ASSERT_EQ(stun_agent_validate(&n.agent, &in, wire.data(), wire.size(), nullptr, nullptr), STUN_VALIDATION_SUCCESS);
  sockaddr_storage mapped{};
  socklen_t mlen = sizeof mapped;
  ASSERT_EQ(stun_usage_ice_conncheck_process(&in, &mapped, &mlen, STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
            STUN_USAGE_ICE_RETURN_SUCCESS);
  // We sent an IPv6 address, so the XOR-MAPPED-ADDRESS must come out of libnice as an AF_INET6
  // sockaddr, with the port in network order.
  ASSERT_EQ(mapped.ss_family, AF_INET6);
  char text[64];
  auto* s6 = reinterpret_cast<sockaddr_in6*>(&mapped);
  inet_ntop(AF_INET6, &s6->sin6_addr, text, sizeof text);
  EXPECT_STREQ(text, "fd00::7");
  EXPECT_EQ(ntohs(s6->sin6_port), 51820);

  // Our 487 answer is a role conflict to libnice.
  NiceAgent n2;
  len = stun_usage_ice_conncheck_create(&n2.agent, &msg, buf, sizeof buf, U(kUser), kUser.size(), U(kPwd),
                                        kPwd.size(), false, true, 100, 9, nullptr, STUN_USAGE_ICE_COMPATIBILITY_RFC5245);
  auto req2 = Decode(std::span<const uint8_t>(buf, len));
  ASSERT_TRUE(req2.ok());
  Message conflict(Method::Binding, Class::Error, req2->tid);
  conflict.AddErrorCode(487, "Role Conflict");
  auto w2 = conflict.Encode(ShortTermKey(kPwd), true);
  ASSERT_EQ(stun_agent_validate(&n2.agent, &in, w2.data(), w2.size(), nullptr, nullptr), STUN_VALIDATION_SUCCESS);
  // Error code 487 must be reported by libnice as a role conflict, not as a plain failure.
  EXPECT_EQ(stun_usage_ice_conncheck_process(&in, &mapped, &mlen, STUN_USAGE_ICE_COMPATIBILITY_RFC5245),
            STUN_USAGE_ICE_RETURN_ROLE_CONFLICT);
}

}  // namespace
}  // namespace sl::ice::stun
