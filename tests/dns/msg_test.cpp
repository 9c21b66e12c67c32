/*
 * Tests the DNS message layer: parsing and printing records in text form, packing and unpacking
 * them on the wire with name compression, rejecting malformed text and packets, EDNS0 and extended
 * errors, truncation, and label escaping. Most tests build records through MustRR or Question,
 * pack a Message, unpack it, and compare the result with what went in.
 */
#include <gtest/gtest.h>

#include "dns/msg/message.hpp"

namespace sl::dns {
namespace {

// On a parse failure this records a non-fatal failure and returns a default RR, so a table loop
// keeps running and the bad case also shows up in the comparisons that follow. error() is read
// only when the parse failed.
RR MustRR(const std::string& text) {
  auto rr = ParseRR(text);
  EXPECT_TRUE(rr.ok()) << text << ": " << (rr.ok() ? "" : rr.error().Message());
  return rr.ok() ? *rr : RR{};
}

// Each case checks three things: the printed form, a wire round trip, and that printing then
// parsing gives the same record. Some cases normalise their input: a relative owner gains a
// trailing dot, TTL and class may come in either order, an unquoted TXT string is printed quoted,
// and the \# generic form of a known type prints in that type's own syntax.
TEST(DnsMsg, PresentationRoundTripTable) {
  struct Case {
    std::string in;
    std::string out;  // RR::String()
  };
  std::vector<Case> cases = {
      {"peer1.mesh.example. 300 IN A 100.64.0.7", "peer1.mesh.example.\t300\tIN\tA\t100.64.0.7"},
      {"Peer1.mesh 60 IN AAAA fd00::7", "Peer1.mesh.\t60\tIN\tAAAA\tfd00::7"},
      {"www.mesh. 60 IN CNAME peer1.mesh", "www.mesh.\t60\tIN\tCNAME\tpeer1.mesh."},
      {"mesh. 60 IN MX 10 mail.mesh.", "mesh.\t60\tIN\tMX\t10 mail.mesh."},
      {R"(t.mesh. 60 IN TXT "hello world" "a\"b" plain)", "t.mesh.\t60\tIN\tTXT\t\"hello world\" \"a\\\"b\" \"plain\""},
      {"_sip._udp.mesh. 60 IN SRV 1 2 5060 sip.mesh.", "_sip._udp.mesh.\t60\tIN\tSRV\t1 2 5060 sip.mesh."},
      {"mesh. 60 IN SOA ns.mesh. admin.mesh. 1 2 3 4 5", "mesh.\t60\tIN\tSOA\tns.mesh. admin.mesh. 1 2 3 4 5"},
      {"7.0.64.100.in-addr.arpa. 60 IN PTR peer1.mesh.", "7.0.64.100.in-addr.arpa.\t60\tIN\tPTR\tpeer1.mesh."},
      {"mesh. 60 IN CAA 0 issue \"ca.example\"", "mesh.\t60\tIN\tCAA\t0 issue \"ca.example\""},
      {"x.mesh. 60 IN TYPE999 \\# 3 ABCDEF", "x.mesh.\t60\tIN\tTYPE999\t\\# 3 ABCDEF"},
      {"x.mesh. IN 60 A 1.2.3.4", "x.mesh.\t60\tIN\tA\t1.2.3.4"},
      {"x.mesh. 60 IN A \\# 4 01020304", "x.mesh.\t60\tIN\tA\t1.2.3.4"},
  };
  // A failed parse still reaches this loop body as a default RR, so the ASSERTs on the wire round
  // trip can end the test early.
  for (const auto& c : cases) {
    RR rr = MustRR(c.in);
    EXPECT_EQ(rr.String(), c.out) << c.in;
    // Wire round trip keeps the record.
    Message m;
    m.answer.push_back(rr);
    auto w = m.Pack();
    ASSERT_TRUE(w.ok()) << c.in;
    auto back = Message::Unpack(*w);
    ASSERT_TRUE(back.ok()) << c.in << ": " << back.error().Message();
    ASSERT_EQ(back->answer.size(), 1u);
    EXPECT_EQ(back->answer[0], rr) << c.in;
    // And the printed form parses back to the same record.
    EXPECT_EQ(MustRR(rr.String()), rr) << c.in;
  }
}

TEST(DnsMsg, PresentationRejectsBadInput) {
  for (const char* bad : {
           "x.mesh. 60 IN A 1.2.3",             // bad address
           "x.mesh. 60 IN A fd00::1",           // v6 in A
           "x.mesh. 60 IN AAAA 1.2.3.4",        // v4 in AAAA
           "x.mesh. 60 IN MX mail.mesh.",       // missing preference
           "x.mesh. 60 IN SRV 1 2 mail.mesh.",  // missing port
           "x.mesh. 60 IN TXT \"unterminated",  //
           "x..mesh. 60 IN A 1.2.3.4",          // empty label
           "x.mesh. 60 IN BOGUS 1",             // unknown type
           "x.mesh. 60 IN TYPE999 01",          // unknown type needs \#
           "x.mesh. 60 IN TYPE999 \\# 2 01",    // length mismatch
           "x.mesh. 60 IN A",                   // no data
       }) {
    // Every listed string must fail on its own; the trailing comments give the reason for each.
    EXPECT_FALSE(ParseRR(bad).ok()) << bad;
  }
  // 64 characters is one more than the 63 bytes a DNS label may hold.
  std::string longLabel(64, 'a');
  EXPECT_FALSE(ParseRR(longLabel + ".mesh. 60 IN A 1.2.3.4").ok());
}

TEST(DnsMsg, CompressionShrinksAndRoundTrips) {
  Message m;
  m.hdr.id = 7;
  m.hdr.response = true;
  m.question.push_back(Question{"www.example.com.", type::A, cls::INET});
  m.answer.push_back(MustRR("www.example.com. 60 IN CNAME web.example.com."));
  m.answer.push_back(MustRR("WEB.example.com. 60 IN A 10.0.0.1"));
  m.answer.push_back(MustRR("web.example.com. 60 IN A 10.0.0.2"));
  // Without compression the packet would be 12 header + 21 question (17 name + 4) + 3 owners of 17
  // + 3 fixed parts of 10 + the 17-byte CNAME target + two 4-byte addresses = 139 bytes, so
  // anything smaller shows that names were shared.
  auto w = m.Pack();
  ASSERT_TRUE(w.ok());
  // Without compression the owner names alone would take 17 + 17*3 bytes.
  EXPECT_LT(w->size(), 12u + 21 + 3 * 17 + 3 * 10 + 17 + 8);
  auto back = Message::Unpack(*w);
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->answer.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    // Compression matches names without regard to case, so the owner may
    // come back in the case of its first occurrence.
    EXPECT_TRUE(EqualNames(back->answer[i].name, m.answer[i].name));
    EXPECT_EQ(back->answer[i].data, m.answer[i].data);
  }
  // The question name is the first occurrence, so its case comes back exactly as written.
  EXPECT_EQ(back->question[0].name, "www.example.com.");
}

TEST(DnsMsg, RejectsForwardAndLoopingPointers) {
  // header, qdcount 1, then a name that points at itself.
  std::vector<uint8_t> self = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  // The pointer at offset 12 targets offset 12, which is the pointer itself.
  EXPECT_FALSE(Message::Unpack(self).ok());
  // The pointer targets offset 16, which lies after the pointer. The zero byte there would read as
  // a valid root name, so only the forward direction can make this fail.
  std::vector<uint8_t> fwd = {0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xC0, 16, 0, 1, 0, 1, 1, 'a', 0};
  EXPECT_FALSE(Message::Unpack(fwd).ok());
  // Counts larger than the message can hold.
  std::vector<uint8_t> counts = {0, 1, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0};
  // The counts claim 65535 questions and answers, but the message ends right after the 12-byte
  // header.
  EXPECT_FALSE(Message::Unpack(counts).ok());
}

TEST(DnsMsg, EdnsAndExtendedErrors) {
  Message m;
  m.question.push_back(Question{"x.", type::A, cls::INET});
  m.SetEdns0(1232, true);
  m.AddExtendedError(15, "blocked by policy");
  m.hdr.rcode = rcode::BadVers;  // needs the OPT's extended bits
  auto w = m.Pack();
  ASSERT_TRUE(w.ok());
  auto back = Message::Unpack(*w);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->hdr.rcode, rcode::BadVers);
  EXPECT_EQ(back->UDPSize(), 1232);
  auto ede = back->ExtendedErrors();
  ASSERT_EQ(ede.size(), 1u);
  EXPECT_EQ(ede[0].first, 15);
  EXPECT_EQ(ede[0].second, "blocked by policy");
  EXPECT_EQ(ExtendedErrorName(15), "Blocked");

  Message noOpt;
  noOpt.hdr.rcode = rcode::BadVers;
  // Without an OPT record there is nowhere to put BadVers's extended bits, so Pack must fail;
  // UDPSize then falls back to 512.
  EXPECT_FALSE(noOpt.Pack().ok());
  EXPECT_EQ(noOpt.UDPSize(), 512);
}

TEST(DnsMsg, TruncateDropsWholeRecordsAndSetsTC) {
  Message m;
  m.hdr.response = true;
  m.question.push_back(Question{"big.mesh.", type::TXT, cls::INET});
  // Twenty strings of 60 bytes carry 1200 bytes of text alone, well past the 512-byte limit.
  for (int i = 0; i < 20; ++i) m.answer.push_back(MustRR("big.mesh. 60 IN TXT \"" + std::string(60, 'a' + i) + "\""));
  m.extra.push_back(MustRR("glue.mesh. 60 IN A 1.2.3.4"));
  m.SetEdns0(512, false);
  auto full = m.Pack();
  ASSERT_TRUE(full.ok());
  ASSERT_GT(full->size(), 512u);

  // The copy leaves m whole, so the kept answers can be compared index by index with the
  // originals.
  Message t = m;
  t.Truncate(512);
  auto w = t.Pack();
  ASSERT_TRUE(w.ok());
  EXPECT_LE(w->size(), 512u);
  EXPECT_TRUE(t.hdr.truncated);
  EXPECT_GT(t.answer.size(), 0u);
  EXPECT_LT(t.answer.size(), 20u);
  // Kept records are whole and in order; OPT survives, glue does not.
  for (size_t i = 0; i < t.answer.size(); ++i) EXPECT_EQ(t.answer[i], m.answer[i]);
  ASSERT_NE(t.Edns0(), nullptr);
  // The glue record is dropped and the OPT is kept, so the one remaining additional record is the
  // OPT.
  EXPECT_EQ(t.extra.size(), 1u);
  auto back = Message::Unpack(*w);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->hdr.truncated);

  // Dropping only additional records does not set TC.
  Message g;
  g.hdr.response = true;
  g.question.push_back(Question{"a.mesh.", type::A, cls::INET});
  g.answer.push_back(MustRR("a.mesh. 60 IN A 1.2.3.4"));
  for (int i = 0; i < 40; ++i) g.extra.push_back(MustRR("g" + std::to_string(i) + ".mesh. 60 IN A 1.2.3.4"));
  g.Truncate(512);
  EXPECT_FALSE(g.hdr.truncated);
  EXPECT_EQ(g.answer.size(), 1u);
  // Len measures the packed size without a separate Pack call.
  EXPECT_LE(g.Len(), 512u);
}

TEST(DnsMsg, NamesEscapesAndCase) {
  // "\." keeps a dot inside a label, and "\032" is a decimal escape for a space.
  auto l = SplitLabels("a\\.b.c\\032d.");
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l->size(), 2u);
  EXPECT_EQ((*l)[0], "a.b");
  EXPECT_EQ((*l)[1], "c d");
  EXPECT_EQ(JoinLabels(*l), "a\\.b.c\\ d.");
  EXPECT_TRUE(EqualNames("WwW.Mesh.", "www.mesh."));
  EXPECT_TRUE(IsSubDomain("mesh.", "a.b.mesh."));
  // "amesh." ends with the text "mesh." but not on a label boundary.
  EXPECT_FALSE(IsSubDomain("mesh.", "amesh."));
  EXPECT_FALSE(IsFqdn("a\\."));
  // The escaped backslash leaves the final dot unescaped, so this name is fully qualified.
  EXPECT_TRUE(IsFqdn("a\\\\."));
  std::string tooLong;
  for (int i = 0; i < 5; ++i) tooLong += std::string(60, 'x') + ".";
  // Five 60-byte labels need 5 × 61 + 1 = 306 bytes on the wire, past the 255-byte name limit.
  EXPECT_FALSE(SplitLabels(tooLong).ok());
  // Binary labels survive the wire.
  Message m;
  m.question.push_back(Question{"\\000\\255.mesh.", type::A, cls::INET});
  auto w = m.Pack();
  ASSERT_TRUE(w.ok());
  auto back = Message::Unpack(*w);
  ASSERT_TRUE(back.ok());
  // Bytes 0 and 255 come back in the same decimal-escape form they were given in.
  EXPECT_EQ(back->question[0].name, "\\000\\255.mesh.");
}

}  // namespace
}  // namespace sl::dns
