/*
 * Maps DNS type, class, rcode and extended-error numbers to their mnemonics and back, and handles
 * names in presentation form: fully qualifying, ASCII case folding and comparison, splitting into
 * raw labels with escape decoding and wire-length checks, joining labels back with escaping, and
 * zone containment. Lookups are linear scans over small constant tables, and unknown types and
 * classes fall back to "TYPE%d" and "CLASS%d", which ParseNumbered reads back. CountLabels and
 * IsSubDomain build on SplitLabels, so a malformed name counts as zero labels and is never a
 * subdomain.
 */
#include <algorithm>
#include <array>
#include <map>

#include "core/format.hpp"
#include "dns/msg/message.hpp"

namespace sl::dns {

namespace {

struct NamedNum {
  uint16_t num;
  std::string_view name;
};

// Also names types without constants in the header; FindName returns the first entry whose number
// matches.
constexpr std::array kTypes{
    NamedNum{type::A, "A"},         NamedNum{type::NS, "NS"},       NamedNum{type::CNAME, "CNAME"},
    NamedNum{type::SOA, "SOA"},     NamedNum{type::PTR, "PTR"},     NamedNum{type::MX, "MX"},
    NamedNum{type::TXT, "TXT"},     NamedNum{type::AAAA, "AAAA"},   NamedNum{type::SRV, "SRV"},
    NamedNum{type::DNAME, "DNAME"}, NamedNum{type::OPT, "OPT"},     NamedNum{type::SVCB, "SVCB"},
    NamedNum{type::HTTPS, "HTTPS"}, NamedNum{type::ANY, "ANY"},     NamedNum{type::CAA, "CAA"},
    NamedNum{13, "HINFO"},          NamedNum{35, "NAPTR"},          NamedNum{43, "DS"},
    NamedNum{46, "RRSIG"},          NamedNum{47, "NSEC"},           NamedNum{48, "DNSKEY"},
    NamedNum{50, "NSEC3"},          NamedNum{52, "TLSA"},           NamedNum{99, "SPF"},
    NamedNum{252, "AXFR"},          NamedNum{251, "IXFR"},          NamedNum{44, "SSHFP"},
};

constexpr std::array kClasses{NamedNum{cls::INET, "IN"}, NamedNum{cls::CHAOS, "CH"}, NamedNum{cls::HESIOD, "HS"},
                              NamedNum{cls::NONE, "NONE"}, NamedNum{cls::ANY, "ANY"}};

constexpr std::array kRcodes{
    NamedNum{0, "NOERROR"},  NamedNum{1, "FORMERR"}, NamedNum{2, "SERVFAIL"}, NamedNum{3, "NXDOMAIN"},
    NamedNum{4, "NOTIMP"},   NamedNum{5, "REFUSED"}, NamedNum{6, "YXDOMAIN"}, NamedNum{7, "YXRRSET"},
    NamedNum{8, "NXRRSET"},  NamedNum{9, "NOTAUTH"}, NamedNum{10, "NOTZONE"}, NamedNum{16, "BADVERS"},
    NamedNum{17, "BADKEY"},  NamedNum{18, "BADTIME"}, NamedNum{19, "BADMODE"}, NamedNum{20, "BADNAME"},
    NamedNum{21, "BADALG"},  NamedNum{22, "BADTRUNC"}, NamedNum{23, "BADCOOKIE"},
};

constexpr std::array kEDE{
    NamedNum{0, "Other Error"},
    NamedNum{1, "Unsupported DNSKEY Algorithm"},
    NamedNum{2, "Unsupported DS Digest Type"},
    NamedNum{3, "Stale Answer"},
    NamedNum{4, "Forged Answer"},
    NamedNum{5, "DNSSEC Indeterminate"},
    NamedNum{6, "DNSSEC Bogus"},
    NamedNum{7, "Signature Expired"},
    NamedNum{8, "Signature Not Yet Valid"},
    NamedNum{9, "DNSKEY Missing"},
    NamedNum{10, "RRSIGs Missing"},
    NamedNum{11, "No Zone Key Bit Set"},
    NamedNum{12, "NSEC Missing"},
    NamedNum{13, "Cached Error"},
    NamedNum{14, "Not Ready"},
    NamedNum{15, "Blocked"},
    NamedNum{16, "Censored"},
    NamedNum{17, "Filtered"},
    NamedNum{18, "Prohibited"},
    NamedNum{19, "Stale NXDOMAIN Answer"},
    NamedNum{20, "Not Authoritative"},
    NamedNum{21, "Not Supported"},
    NamedNum{22, "No Reachable Authority"},
    NamedNum{23, "Network Error"},
    NamedNum{24, "Invalid Data"},
};

// An empty view means not found; every table name is non-empty.
template <size_t N>
std::string_view FindName(const std::array<NamedNum, N>& t, uint16_t n) {
  for (const auto& e : t) {
    if (e.num == n) return e.name;
  }
  return {};
}

// Upper-cases the input, so "aaaa" matches "AAAA"; this only works against upper-case names, and
// kEDE is searched by number only.
template <size_t N>
std::optional<uint16_t> FindNum(const std::array<NamedNum, N>& t, std::string_view s) {
  std::string up(s);
  std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  for (const auto& e : t) {
    if (e.name == up) return e.num;
  }
  return std::nullopt;
}

// The prefix must be upper case; the input's letters match in any case. At least one digit is
// needed: "type65" gives 65, "TYPE" and "TYPE65536" give nothing. Checking after each digit keeps
// v from wrapping.
std::optional<uint16_t> ParseNumbered(std::string_view s, std::string_view prefix) {
  if (s.size() <= prefix.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return std::nullopt;
  }
  uint32_t v = 0;
  for (size_t i = prefix.size(); i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(s[i] - '0');
    if (v > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

std::string TypeString(uint16_t t) {
  auto n = FindName(kTypes, t);
  if (!n.empty()) return std::string(n);
  return Sprintf("TYPE%d", t);
}

std::optional<uint16_t> ParseType(std::string_view s) {
  // A mnemonic is tried first, then the numbered form.
  if (auto n = FindNum(kTypes, s)) return n;
  return ParseNumbered(s, "TYPE");
}

std::string ClassString(uint16_t c) {
  auto n = FindName(kClasses, c);
  if (!n.empty()) return std::string(n);
  return Sprintf("CLASS%d", c);
}

std::optional<uint16_t> ParseClass(std::string_view s) {
  if (auto n = FindNum(kClasses, s)) return n;
  return ParseNumbered(s, "CLASS");
}

std::string RcodeString(uint16_t r) {
  auto n = FindName(kRcodes, r);
  if (!n.empty()) return std::string(n);
  // Unknown rcodes are plain decimal, which no parser here reads back.
  return Sprintf("%d", r);
}

std::string_view ExtendedErrorName(uint16_t code) { return FindName(kEDE, code); }

// ---- names

bool IsFqdn(std::string_view name) {
  if (name.empty() || name.back() != '.') return false;
  // A trailing "\." is an escaped dot, unless the backslash is itself escaped.
  size_t slashes = 0;
  // Counts the backslashes right before the final dot: "a\." has one, odd, so the dot is escaped
  // and the name is not fully qualified; "a\\." has two and is.
  for (size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++slashes;
  return slashes % 2 == 0;
}

std::string Fqdn(std::string_view name) {
  if (IsFqdn(name)) return std::string(name);
  return std::string(name) + ".";
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    // Only 'A' to 'Z' change; "\065" stays as written, so EqualNames does not match it to "a".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualNames(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<std::vector<std::string>> SplitLabels(std::string_view name) {
  std::vector<std::string> labels;
  if (name == "." || name.empty()) return labels;
  std::string cur;
  size_t wire = 1;  // the root label
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '\\') {
      if (i + 1 >= name.size()) return Errorf("bad escape in name %q", std::string(name));
      char n = name[i + 1];
      // A digit after the backslash starts "\DDD", which needs exactly three digits with a value
      // of at most 255; "\65" or "\300" fail.
      if (n >= '0' && n <= '9') {
        if (i + 3 >= name.size()) return Errorf("bad escape in name %q", std::string(name));
        int v = 0;
        for (size_t k = 1; k <= 3; ++k) {
          char d = name[i + k];
          if (d < '0' || d > '9') return Errorf("bad escape in name %q", std::string(name));
          v = v * 10 + (d - '0');
        }
        if (v > 255) return Errorf("bad escape in name %q", std::string(name));
        cur.push_back(static_cast<char>(v));
        i += 3;
      } else {
        // Any other escaped character is kept literally, so "\." puts a dot inside the label.
        cur.push_back(n);
        i += 1;
      }
      continue;
    }
    if (c == '.') {
      // Only an unescaped dot gets here; a leading dot or "a..b" gives an empty label.
      if (cur.empty()) return Errorf("empty label in name %q", std::string(name));
      if (cur.size() > 63) return Errorf("label too long in name %q", std::string(name));
      wire += cur.size() + 1;
      labels.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  // A last label without a trailing dot is accepted, so "a.b" and "a.b." split the same.
  if (!cur.empty()) {
    if (cur.size() > 63) return Errorf("label too long in name %q", std::string(name));
    wire += cur.size() + 1;
    labels.push_back(std::move(cur));
  }
  if (wire > kMaxNameWire) return Errorf("name too long: %q", std::string(name));
  return labels;
}

// Labels holding dots, backslashes or zone-file specials get a backslash, and bytes outside
// 0x21..0x7E become "\DDD", so the label "a.b" gives "a\.b." and a zero byte "\000"; SplitLabels
// reads this back unchanged.
std::string JoinLabels(const std::vector<std::string>& labels) {
  if (labels.empty()) return ".";
  std::string out;
  for (const auto& l : labels) {
    for (unsigned char c : l) {
      if (c == '.' || c == '\\' || c == '"' || c == '(' || c == ')' || c == ';' || c == ' ' || c == '@' ||
          c == '$') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x21 || c > 0x7E) {
        out += Sprintf("\\%03d", static_cast<int>(c));
      } else {
        out.push_back(static_cast<char>(c));
      }
    }
    out.push_back('.');
  }
  return out;
}

int CountLabels(std::string_view name) {
  auto l = SplitLabels(name);
  // A malformed name gives 0, the same as the root.
  return l.ok() ? static_cast<int>(l->size()) : 0;
}

bool IsSubDomain(std::string_view zone, std::string_view name) {
  auto z = SplitLabels(zone);
  auto n = SplitLabels(name);
  if (!z.ok() || !n.ok()) return false;
  if (z->size() > n->size()) return false;
  size_t off = n->size() - z->size();
  for (size_t i = 0; i < z->size(); ++i) {
    if (!EqualNames((*z)[i], (*n)[off + i])) return false;
  }
  return true;
}

}  // namespace sl::dns
