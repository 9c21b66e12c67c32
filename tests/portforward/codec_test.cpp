// The NAT-PMP and PCP messages byte by byte, their answers including
// truncated ones, answers to another opcode or in another version, and the
// PCP epoch rule.
#include <gtest/gtest.h>

#include "client/internal/portforward/natpmp.hpp"
#include "client/internal/portforward/pcp.hpp"

namespace sl::portforward {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// A NAT-PMP request starts with version 0 and the opcode; a map request adds two zero bytes, then
// the internal port, suggested external port and lifetime in big-endian, at the offsets
// FakePMPServer reads. Here 51820 is 0xca6c, 40000 is 0x9c40 and 7200 is 0x1c20.
TEST(NATPMP, Requests) {
  EXPECT_EQ(natpmp::EncodeExternalAddressRequest(), (Bytes{0, 0}));
  EXPECT_EQ(natpmp::EncodeMapRequest(natpmp::kOpMapUDP, 51820, 40000, 7200),
            (Bytes{0, 1, 0, 0, 0xca, 0x6c, 0x9c, 0x40, 0, 0, 0x1c, 0x20}));
  // Deleting: external port and lifetime 0.
  EXPECT_EQ(natpmp::EncodeMapRequest(natpmp::kOpMapTCP, 80, 0, 0), (Bytes{0, 2, 0, 0, 0, 80, 0, 0, 0, 0, 0, 0}));
}

// An answer carries the opcode plus 128, a 16-bit result, a 32-bit epoch (0,0,1,0 is 256) and, on
// success, four address bytes. A refusal decodes without them, leaving an IP whose String is
// "invalid IP"; a success without them, a wrong opcode, a missing response bit or version 2 fails.
TEST(NATPMP, ExternalAddressAnswers) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    uint16_t result;
    std::string ip;
  } cases[] = {
      {"success", {0, 128, 0, 0, 0, 0, 1, 0, 198, 18, 1, 2}, true, 0, "198.18.1.2"},
      {"refused without an address", {0, 128, 0, 2, 0, 0, 1, 0}, true, 2, "invalid IP"},
      {"truncated success", {0, 128, 0, 0, 0, 0, 1, 0, 198, 18}, false, 0, ""},
      {"truncated header", {0, 128, 0}, false, 0, ""},
      {"answer to a mapping", {0, 129, 0, 0, 0, 0, 1, 0, 198, 18, 1, 2}, false, 0, ""},
      {"a request", {0, 0, 0, 0, 0, 0, 1, 0, 198, 18, 1, 2}, false, 0, ""},
      {"PCP version", {2, 128, 0, 0, 0, 0, 1, 0, 198, 18, 1, 2}, false, 0, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = natpmp::DecodeExternalAddressResponse(tc.in);
    // The decoder's message is printed only when it failed.
    ASSERT_EQ(r.ok(), tc.ok) << (r ? "" : r.error().Message());
    if (!tc.ok) continue;
    EXPECT_EQ(r->result, tc.result);
    EXPECT_EQ(r->epoch, 256u);
    EXPECT_EQ(r->ip.String(), tc.ip);
  }
}

// 129 answers a UDP map; ok holds epoch 9, internal port 0xca6c (51820), external 0x9c41 (40001)
// and lifetime 0x0e10 (3600). 130, the TCP answer, fails for a UDP request, while an 8-byte error
// answer decodes.
TEST(NATPMP, MapAnswers) {
  const Bytes ok = {0, 129, 0, 0, 0, 0, 0, 9, 0xca, 0x6c, 0x9c, 0x41, 0, 0, 0x0e, 0x10};
  struct Case {
    const char* name;
    Bytes in;
    uint8_t op;
    bool ok;
  } cases[] = {
      {"udp answer", ok, natpmp::kOpMapUDP, true},
      {"tcp answer to a udp request", {0, 130, 0, 0, 0, 0, 0, 9, 0xca, 0x6c, 0x9c, 0x41, 0, 0, 0x0e, 0x10},
       natpmp::kOpMapUDP, false},
      {"truncated", Bytes(ok.begin(), ok.begin() + 12), natpmp::kOpMapUDP, false},
      {"empty", {}, natpmp::kOpMapUDP, false},
      {"error after the epoch", {0, 129, 0, 4, 0, 0, 0, 9}, natpmp::kOpMapUDP, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = natpmp::DecodeMapResponse(tc.in, tc.op);
    ASSERT_EQ(r.ok(), tc.ok) << (r ? "" : r.error().Message());
  }
  auto r = natpmp::DecodeMapResponse(ok, natpmp::kOpMapUDP);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->result, natpmp::kSuccess);
  EXPECT_EQ(r->epoch, 9u);
  EXPECT_EQ(r->internalPort, 51820);
  EXPECT_EQ(r->externalPort, 40001);
  EXPECT_EQ(r->lifetime, 3600u);
  auto e = natpmp::DecodeMapResponse(Bytes{0, 129, 0, 4, 0, 0, 0, 9}, natpmp::kOpMapUDP);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->result, natpmp::kOutOfResources);
  EXPECT_EQ(natpmp::ResultCodeText(e->result), "out of resources");
}

// Two hex digits per byte, skipping a trailing odd digit; the adjacent literals passed to it join
// into one string.
Bytes Hex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// The announce request is a 24-byte header: version 2, opcode 0, zero lifetime and the client
// address as 16 bytes, an IPv4 one in the ::ffff: mapped form.
TEST(PCP, Requests) {
  EXPECT_EQ(pcp::EncodeAnnounceRequest(IPAddr::V4(198, 18, 101, 2)),
            Hex("02000000" "00000000" "00000000000000000000ffffc6126502"));
  pcp::MapRequest r;
  r.lifetime = 7200;
  r.clientIP = IPAddr::V4(198, 18, 101, 2);
  for (size_t i = 0; i < r.nonce.size(); ++i) r.nonce[i] = uint8_t(i + 1);
  r.internalPort = 51820;
  r.suggestedExternalPort = 51820;
  // After the header come the 12-byte nonce, protocol 0x11 with three zero bytes, both ports and
  // the suggested external IP, 60 bytes in all; an unset IPv4 suggestion is ::ffff:0.0.0.0.
  EXPECT_EQ(pcp::EncodeMapRequest(r), Hex("02010000" "00001c20" "00000000000000000000ffffc6126502"
                                          "0102030405060708090a0b0c" "11000000" "ca6c" "ca6c"
                                          "00000000000000000000ffff00000000"));
  // A renewal names the address it got; IPv6 clients send 16 bytes.
  r.suggestedExternalIP = IPAddr::V4(198, 18, 1, 2);
  const auto renewal = pcp::EncodeMapRequest(r);
  EXPECT_EQ(Bytes(renewal.begin() + 44, renewal.end()), Hex("00000000000000000000ffffc6120102"));
  pcp::MapRequest v6;
  v6.clientIP = *IPAddr::Parse("fd00::2");
  v6.lifetime = 0;
  auto b = pcp::EncodeMapRequest(v6);
  // An IPv6 client address is copied as is, and its unset suggestion is 16 zero bytes.
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 24), Hex("fd000000000000000000000000000002"));
  EXPECT_EQ(Bytes(b.begin() + 44, b.end()), Bytes(16, 0));
}

// mapOK answers a map with lifetime 3600, epoch 0x3e8 (1000), the nonce 1 to 12, protocol 0x11,
// internal 51820, external 40001 and 198.18.1.2. An error with only the 24-byte header decodes;
// the first 20 bytes alone do not, nor does the map cut at 50 bytes.
TEST(PCP, Answers) {
  const Bytes mapOK = Hex("02810000" "00000e10" "000003e8" "000000000000000000000000"
                          "0102030405060708090a0b0c" "11000000" "ca6c" "9c41" "00000000000000000000ffffc6120102");
  struct Case {
    const char* name;
    Bytes in;
    uint8_t op;
    bool ok;
    bool natpmpOnly;
  } cases[] = {
      {"map", mapOK, pcp::kOpMap, true, false},
      {"map truncated in its data", Bytes(mapOK.begin(), mapOK.begin() + 50), pcp::kOpMap, false, false},
      {"header only", Bytes(mapOK.begin(), mapOK.begin() + 20), pcp::kOpMap, false, false},
      {"map error without data", Hex("0281000800000000000003e8000000000000000000000000"), pcp::kOpMap, true, false},
      {"announce answer to a map", Hex("0280000000000000000003e8000000000000000000000000"), pcp::kOpMap, false,
       false},
      {"a request", Hex("0201000000000000000003e8000000000000000000000000"), pcp::kOpMap, false, false},
      {"version 1", Hex("0181000000000000000003e8000000000000000000000000"), pcp::kOpMap, false, false},
      {"NAT-PMP unsupported version", {0, 129, 0, 1, 0, 0, 0, 5}, pcp::kOpMap, false, true},
      {"announce", Hex("0280000000000000000003e8000000000000000000000000"), pcp::kOpAnnounce, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = pcp::DecodeResponse(tc.in, tc.op);
    ASSERT_EQ(r.ok(), tc.ok) << (r ? "" : r.error().Message());
    if (!r) {
      // A version-0 reply with result 1, as FakePMPServer sends without PCP, is the one failure
      // reported as ErrNATPMPOnly.
      EXPECT_EQ(Is(r.error(), pcp::ErrNATPMPOnly), tc.natpmpOnly);
    }
  }
  auto r = pcp::DecodeResponse(mapOK, pcp::kOpMap);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->result, pcp::kSuccess);
  EXPECT_EQ(r->lifetime, 3600u);
  EXPECT_EQ(r->epoch, 1000u);
  ASSERT_TRUE(r->map);
  EXPECT_EQ(r->map->nonce[11], 12);
  EXPECT_EQ(r->map->protocol, pcp::kProtoUDP);
  EXPECT_EQ(r->map->internalPort, 51820);
  EXPECT_EQ(r->map->externalPort, 40001);
  EXPECT_EQ(r->map->externalIP.String(), "198.18.1.2");
  auto e = pcp::DecodeResponse(Hex("0281000800000000000003e8000000000000000000000000"), pcp::kOpMap);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(pcp::ResultCodeText(e->result), "NO_RESOURCES");
  // A failing result carries no map data.
  EXPECT_FALSE(e->map);
}

// Observe returns true when the server's epoch shows it lost state since the last observation.
// Going back by more than one second, advancing far less than the client's elapsed time (30 in 120
// s) or far more (300 in 60 s) counts as lost, while one back or 3 ahead in 60 s does not; after a
// loss the new epoch is the baseline.
TEST(PCP, EpochRule) {
  const SteadyTime t0 = SteadyClock::now();
  struct Step {
    uint32_t epoch;
    Duration at;  // client time since t0
    bool lost;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"steady", {{1000, 0s, false}, {1060, 60s, false}, {1120, 120s, false}}},
      {"restart: epoch went back", {{1000, 0s, false}, {3, 60s, true}, {63, 120s, false}}},
      {"one second back is jitter", {{1000, 0s, false}, {999, 0s, false}}},
      {"restart long ago: too little server time", {{100, 0s, false}, {130, 120s, true}}},
      {"server ran far ahead", {{100, 0s, false}, {400, 60s, true}}},
      {"within the tolerance", {{1000, 0s, false}, {1063, 60s, false}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh tracker per case, so each first observation sets the baseline and reports nothing
    // lost.
    pcp::EpochTracker t;
    for (const auto& s : tc.steps) EXPECT_EQ(t.Observe(s.epoch, t0 + s.at), s.lost) << s.epoch;
  }
}

}  // namespace
}  // namespace sl::portforward
