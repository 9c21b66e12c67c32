/*
 * Checks the parsing and printing of STUN/TURN server URIs and of candidate attribute text.
 * ParseURI must fill scheme, host, default port and transport, print a canonical form that parses
 * back to an equal URI, refuse malformed input and keep credentials out of its text.
 * ComputePriority, CandidateTypeName and ComputeFoundation are pinned to exact values.
 * UnmarshalCandidate and Marshal must round-trip attribute text, extensions included, in order,
 * while refusing any text that breaks the field layout.
 */
#include <gtest/gtest.h>

#include "ice/candidate.hpp"
#include "ice/uri.hpp"

namespace sl::ice {
namespace {

// Each case gives input, expected fields and canonical text; the canonical form always carries the
// port, and TURN forms also carry the transport. For example "turn:[::1]?transport=UDP" yields
// host ::1 without brackets, default port 3478 and transport udp written in lower case.
TEST(URI, ParsesServerURIs) {
  struct Case {
    const char* in;
    SchemeType scheme;
    const char* host;
    uint16_t port;
    ProtoType proto;
    const char* canonical;
  } cases[] = {
      {"stun:stun.example.net", SchemeType::STUN, "stun.example.net", 3478, ProtoType::UDP, "stun:stun.example.net:3478"},
      {"stuns:stun.example.net", SchemeType::STUNS, "stun.example.net", 5349, ProtoType::UDP, "stuns:stun.example.net:5349"},
      {"STUN:198.18.0.1:19302", SchemeType::STUN, "198.18.0.1", 19302, ProtoType::UDP, "stun:198.18.0.1:19302"},
      {"stun:[fd00::1]:3479", SchemeType::STUN, "fd00::1", 3479, ProtoType::UDP, "stun:[fd00::1]:3479"},
      {"turn:turn.example.net", SchemeType::TURN, "turn.example.net", 3478, ProtoType::UDP,
       "turn:turn.example.net:3478?transport=udp"},
      {"turn:turn.example.net:80?transport=tcp", SchemeType::TURN, "turn.example.net", 80, ProtoType::TCP,
       "turn:turn.example.net:80?transport=tcp"},
      {"turns:turn.example.net", SchemeType::TURNS, "turn.example.net", 5349, ProtoType::TCP,
       "turns:turn.example.net:5349?transport=tcp"},
      {"turn:[::1]?transport=UDP", SchemeType::TURN, "::1", 3478, ProtoType::UDP, "turn:[::1]:3478?transport=udp"},
  };
  for (const auto& c : cases) {
    auto u = ParseURI(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << u.error().Message();
    EXPECT_EQ(u->scheme, c.scheme) << c.in;
    EXPECT_EQ(u->host, c.host) << c.in;
    EXPECT_EQ(u->port, c.port) << c.in;
    EXPECT_EQ(u->proto, c.proto) << c.in;
    EXPECT_EQ(u->String(), c.canonical) << c.in;
    // Parsing the canonical text again must give an equal URI, so String loses nothing that
    // ParseURI reads.
    auto again = ParseURI(u->String());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *u);
  }
}

TEST(URI, RejectsMalformed) {
  // Refused: no scheme separator, unknown scheme or "//", user info, port 0 or 65536, empty or
  // non-numeric port, a transport on a STUN URI, an unknown transport, TLS TURN over udp, an
  // unclosed or IPv4 bracket, and a space in the host.
  for (const char* in : {"", "stun", "http://x", "stun://host", "stun:user@host", "stun:host:0", "stun:host:65536",
                         "stun:host:", "stun:host?transport=udp", "turn:host?transport=sctp", "turns:host?transport=udp",
                         "stun:[fd00::1", "stun:[1.2.3.4]:3478", "stun:ho st", "turn:host:12a"}) {
    EXPECT_FALSE(ParseURI(in).ok()) << in;
  }
}

TEST(URI, CredentialsNeverPrinted) {
  auto u = ParseURI("turn:198.18.0.1");
  ASSERT_TRUE(u.ok());
  u->username = "user";
  u->password = "hunter2-secret";
  // Only the password's absence from the printed text is checked.
  EXPECT_EQ(u->String().find("hunter2"), std::string::npos);
}

TEST(Candidate, PriorityAndTypes) {
  // These values fit (type preference << 24) + (local preference << 8) + (256 - component): with
  // local preference 65535 and component 1, host 126 gives 2113929216 + 16776960 + 255 =
  // 2130706431, and the other values fit 100 for server-reflexive, 110 for peer-reflexive and 0
  // for relay.
  EXPECT_EQ(ComputePriority(CandidateType::Host, 65535, 1), 2130706431u);
  EXPECT_EQ(ComputePriority(CandidateType::ServerReflexive, 65535, 1), 1694498815u);
  EXPECT_EQ(ComputePriority(CandidateType::PeerReflexive, 65535, 1), 1862270975u);
  EXPECT_EQ(ComputePriority(CandidateType::Relay, 65535, 1), 16777215u);
  EXPECT_EQ(CandidateTypeName(CandidateType::Host), "host");
  EXPECT_EQ(CandidateTypeName(CandidateType::ServerReflexive), "srflx");
  EXPECT_EQ(CandidateTypeName(CandidateType::PeerReflexive), "prflx");
  EXPECT_EQ(CandidateTypeName(CandidateType::Relay), "relay");
  // A value outside the enum still gets a name rather than failing.
  EXPECT_EQ(CandidateTypeName(CandidateType(9)), "Unknown candidate type");
  EXPECT_EQ(int(CandidateType::Host), 1);
  EXPECT_EQ(int(CandidateType::Relay), 4);
  // Foundations: equal for the same type/base/server, different otherwise.
  auto ip = IPAddr::V4(10, 0, 0, 1);
  // Transport case does not change the foundation; type and server URI do.
  EXPECT_EQ(ComputeFoundation(CandidateType::Host, ip, "", "udp"), ComputeFoundation(CandidateType::Host, ip, "", "UDP"));
  EXPECT_NE(ComputeFoundation(CandidateType::Host, ip, "", "udp"),
            ComputeFoundation(CandidateType::ServerReflexive, ip, "", "udp"));
  EXPECT_NE(ComputeFoundation(CandidateType::ServerReflexive, ip, "stun:a:3478", "udp"),
            ComputeFoundation(CandidateType::ServerReflexive, ip, "stun:b:3478", "udp"));
}

TEST(Candidate, ParsesAndFormatsAttributeText) {
  const std::string text =
      "candidate:842163049 1 udp 1677729535 203.0.113.5 40000 typ srflx raddr 10.0.0.2 rport 51820 "
      "generation 0 ufrag abcd network-cost 999 cid abc123";
  auto c = UnmarshalCandidate(text);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(c->foundation, "842163049");
  EXPECT_EQ(c->component, 1);
  EXPECT_EQ(c->transport, "udp");
  EXPECT_EQ(c->priority, 1677729535u);
  EXPECT_EQ(c->address, "203.0.113.5");
  EXPECT_EQ(c->port, 40000);
  EXPECT_EQ(c->type, CandidateType::ServerReflexive);
  EXPECT_EQ(c->relatedAddress, "10.0.0.2");
  EXPECT_EQ(c->relatedPort, 51820);
  // Extensions are kept in their order of appearance, which is what lets Marshal reproduce the
  // input exactly.
  ASSERT_EQ(c->extensions.size(), 4u);
  EXPECT_EQ(c->extensions[0].key, "generation");
  EXPECT_EQ(c->extensions[1].key, "ufrag");
  EXPECT_EQ(c->extensions[2].key, "network-cost");
  EXPECT_EQ(c->extensions[3].key, "cid");
  EXPECT_EQ(c->GetExtension("cid")->value, "abc123");
  EXPECT_EQ("candidate:" + c->Marshal(), text);
  // String gives the network type, type name and address:port, with udp4 derived from an IPv4
  // address.
  EXPECT_EQ(c->String(), "udp4 srflx 203.0.113.5:40000");
  // Replacing an extension keeps its place; a new one goes last.
  c->SetExtension("ufrag", "wxyz");
  c->SetExtension("new", "1");
  EXPECT_EQ(c->Marshal(),
            "842163049 1 udp 1677729535 203.0.113.5 40000 typ srflx raddr 10.0.0.2 rport 51820 "
            "generation 0 ufrag wxyz network-cost 999 cid abc123 new 1");

  // An "a=" prefix, upper-case transport and trailing CRLF are accepted; Marshal then writes the
  // transport in lower case and drops both prefix and line end.
  auto h = UnmarshalCandidate("a=candidate:1 1 UDP 2130706431 fd00::1 51820 typ host\r\n");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->NetworkType(), "udp6");
  EXPECT_EQ(h->AddrPort()->String(), "[fd00::1]:51820");
  EXPECT_EQ(h->Marshal(), "1 1 udp 2130706431 fd00::1 51820 typ host");
}

TEST(Candidate, RejectsMalformedText) {
  // Every entry must be refused, including whitespace faults that a tolerant splitter would
  // accept.
  for (const char* in : {
           "", "candidate:", "1 1 udp 1 10.0.0.1 5000 typ",        // no type
           "1 1 udp 1 10.0.0.1 5000 type host",                      // "type" for "typ"
           "1 0 udp 1 10.0.0.1 5000 typ host",                       // component 0
           "1 257 udp 1 10.0.0.1 5000 typ host",                     // component > 256
           "1 1 udp 99999999999 10.0.0.1 5000 typ host",             // priority > 32 bits
           "1 1 udp 1 10.0.0.1 70000 typ host",                      // port
           "1 1 udp 1 10.0.0.1 5000 typ bogus",                      // type
           "1 1 udp 1 10.0.0.1 5000 typ host raddr 1.2.3.4",         // raddr without rport
           "1 1 udp 1 10.0.0.1 5000 typ host generation",            // extension without value
           "1  1 udp 1 10.0.0.1 5000 typ host",                      // double space
           "1 1 udp 1 10.0.0.1 5000 typ host ",                      // trailing space
           "f*o 1 udp 1 10.0.0.1 5000 typ host",                     // foundation characters
           "123456789012345678901234567890123 1 udp 1 10.0.0.1 5000 typ host",  // foundation length
           "1 1 udp 1 10.0.0.1;rm 5000 typ host",                    // address characters
       }) {
    EXPECT_FALSE(UnmarshalCandidate(in).ok()) << in;
  }
}

}  // namespace
}  // namespace sl::ice
