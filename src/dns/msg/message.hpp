// DNS messages: the wire format (RFC 1035 with name compression, EDNS0 of
// RFC 6891, extended errors of RFC 8914, unknown types as in RFC 3597) and
// the presentation form of the record types the mesh hands out.
//
// Names are kept in presentation form ("www.example.com."): a '.' or '\'
// inside a label is written escaped ("\.", "\\") and bytes outside printable
// ASCII as "\DDD". Comparisons of names ignore ASCII case.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::dns {

// ---- numbers

namespace type {
inline constexpr uint16_t A = 1;
inline constexpr uint16_t NS = 2;
inline constexpr uint16_t CNAME = 5;
inline constexpr uint16_t SOA = 6;
inline constexpr uint16_t PTR = 12;
inline constexpr uint16_t MX = 15;
inline constexpr uint16_t TXT = 16;
inline constexpr uint16_t AAAA = 28;
inline constexpr uint16_t SRV = 33;
inline constexpr uint16_t DNAME = 39;
inline constexpr uint16_t OPT = 41;
inline constexpr uint16_t SVCB = 64;
inline constexpr uint16_t HTTPS = 65;
inline constexpr uint16_t ANY = 255;
inline constexpr uint16_t CAA = 257;
}  // namespace type

namespace cls {
inline constexpr uint16_t INET = 1;
inline constexpr uint16_t CHAOS = 3;
inline constexpr uint16_t HESIOD = 4;
inline constexpr uint16_t NONE = 254;
inline constexpr uint16_t ANY = 255;
}  // namespace cls

namespace rcode {
inline constexpr uint16_t Success = 0;
inline constexpr uint16_t FormatError = 1;
inline constexpr uint16_t ServerFailure = 2;
inline constexpr uint16_t NameError = 3;
inline constexpr uint16_t NotImplemented = 4;
inline constexpr uint16_t Refused = 5;
inline constexpr uint16_t BadVers = 16;
}  // namespace rcode

namespace ednsopt {
inline constexpr uint16_t ExtendedError = 15;
}

// "A", "AAAA", ...; unknown numbers as "TYPE%d".
std::string TypeString(uint16_t t);
// Mnemonics and the "TYPE%d" form, any case.
std::optional<uint16_t> ParseType(std::string_view s);
// "IN", "CH", "HS", "NONE", "ANY"; unknown numbers as "CLASS%d".
std::string ClassString(uint16_t c);
std::optional<uint16_t> ParseClass(std::string_view s);
// "NOERROR", "SERVFAIL", "NXDOMAIN", ...; unknown numbers in decimal.
std::string RcodeString(uint16_t r);
// Names of the extended error codes (RFC 8914); empty when unnamed.
std::string_view ExtendedErrorName(uint16_t code);

// ---- names

// Maximum length of a name on the wire.
inline constexpr size_t kMaxNameWire = 255;

// The name with a trailing dot.
std::string Fqdn(std::string_view name);
bool IsFqdn(std::string_view name);
// ASCII lower case (escapes are left as they are).
std::string ToLowerASCII(std::string_view s);
bool EqualNames(std::string_view a, std::string_view b);
// Number of labels ("." has none).
int CountLabels(std::string_view name);
// The raw labels of a presentation name; fails on bad escapes, empty
// labels, a label over 63 bytes or a name over 255 bytes on the wire.
Result<std::vector<std::string>> SplitLabels(std::string_view name);
// Joins raw labels into a presentation name with a trailing dot.
std::string JoinLabels(const std::vector<std::string>& labels);
// Whether name equals zone or lies below it.
bool IsSubDomain(std::string_view zone, std::string_view name);

// ---- records

struct Question {
  std::string name;
  uint16_t qtype = 0;
  uint16_t qclass = cls::INET;
  std::string String() const;  // ";name\tIN\tA"
};

struct EdnsOption {
  uint16_t code = 0;
  std::vector<uint8_t> data;
  friend bool operator==(const EdnsOption&, const EdnsOption&) = default;
};

struct RdA {
  IPAddr addr;
  friend bool operator==(const RdA&, const RdA&) = default;
};
struct RdAAAA {
  IPAddr addr;
  friend bool operator==(const RdAAAA&, const RdAAAA&) = default;
};
// CNAME, NS, PTR and DNAME.
struct RdName {
  std::string target;
  friend bool operator==(const RdName&, const RdName&) = default;
};
struct RdMX {
  uint16_t preference = 0;
  std::string host;
  friend bool operator==(const RdMX&, const RdMX&) = default;
};
// Character strings, each at most 255 bytes.
struct RdTXT {
  std::vector<std::string> strings;
  friend bool operator==(const RdTXT&, const RdTXT&) = default;
};
struct RdSRV {
  uint16_t priority = 0, weight = 0, port = 0;
  std::string target;
  friend bool operator==(const RdSRV&, const RdSRV&) = default;
};
struct RdSOA {
  std::string mname, rname;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
  friend bool operator==(const RdSOA&, const RdSOA&) = default;
};
struct RdCAA {
  uint8_t flags = 0;
  std::string tag;
  std::string value;
  friend bool operator==(const RdCAA&, const RdCAA&) = default;
};
struct RdOPT {
  std::vector<EdnsOption> options;
  friend bool operator==(const RdOPT&, const RdOPT&) = default;
};
// Any other type, kept as its bytes (RFC 3597).
struct RdRaw {
  std::vector<uint8_t> data;
  friend bool operator==(const RdRaw&, const RdRaw&) = default;
};

using RData = std::variant<RdRaw, RdA, RdAAAA, RdName, RdMX, RdTXT, RdSRV, RdSOA, RdCAA, RdOPT>;

struct RR {
  std::string name;
  uint16_t type = 0;
  uint16_t cls = cls::INET;
  uint32_t ttl = 0;
  RData data;

  // "name\tttl\tIN\tA\t1.2.3.4"
  std::string String() const;
  // The rdata's presentation form.
  std::string DataString() const;
  friend bool operator==(const RR&, const RR&) = default;
};

// Parses one record in presentation form: "name [ttl] [class] type rdata"
// (ttl and class may come in either order). Names in the rdata without a
// trailing dot are taken as fully qualified. "\# len hex" is accepted for any
// type and is the only form for types without a parser here.
Result<RR> ParseRR(std::string_view text);
// Parses the rdata of one type from its presentation form.
Result<RData> ParseRData(uint16_t type, std::string_view text);

// ---- messages

struct Header {
  uint16_t id = 0;
  bool response = false;
  uint8_t opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursionDesired = false;
  bool recursionAvailable = false;
  bool zero = false;  // the reserved Z bit
  bool authenticatedData = false;
  bool checkingDisabled = false;
  // 12 bits: the low four in the header, the rest in the OPT record.
  uint16_t rcode = 0;
};

class Message {
 public:
  Header hdr;
  std::vector<Question> question;
  std::vector<RR> answer;
  std::vector<RR> ns;
  std::vector<RR> extra;

  // Wire form with name compression. Fails on names that cannot be encoded
  // or an extended rcode without an OPT record.
  Result<std::vector<uint8_t>> Pack() const;
  static Result<Message> Unpack(std::span<const uint8_t> wire);
  // Length of Pack()'s output (0 when it cannot be packed).
  size_t Len() const;

  // The OPT record of the additional section, or null.
  const RR* Edns0() const;
  RR* Edns0();
  // Adds (or replaces) the OPT record.
  void SetEdns0(uint16_t udpSize, bool dnssecOK);
  // Removes every OPT record.
  void RemoveEdns0();
  // The client's UDP size: its EDNS0 size (at least 512) or 512 without.
  uint16_t UDPSize() const;

  // Extended errors carried in the OPT record, in order.
  std::vector<std::pair<uint16_t, std::string>> ExtendedErrors() const;
  void AddExtendedError(uint16_t code, std::string_view text);

  // A response to req: same id, opcode, question and RD flag, QR set.
  void SetReply(const Message& req);
  // SetReply plus rcode.
  void SetRcode(const Message& req, uint16_t rc);

  // Makes the packed message fit in size bytes by dropping whole records:
  // additional records first (keeping OPT), then authority and answer
  // records from the end. TC is set when an answer or authority record had
  // to go.
  void Truncate(size_t size);

  // dig-like text, for logs and tests.
  std::string String() const;
};

}  // namespace sl::dns
