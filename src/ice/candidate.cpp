/*
 * Builds, names and checks ICE candidates. Type names and type preferences feed ComputePriority,
 * and ComputeFoundation hashes the fields that make two candidates alike. Candidate converts to
 * and from the text of the candidate attribute. UnmarshalCandidate splits the text on single
 * spaces and checks the eight fixed fields with the helpers at the top. It then reads the optional
 * raddr and rport and the key/value extensions, which Marshal writes back in their stored order.
 */
#include "ice/candidate.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>

#include "core/format.hpp"
#include "ice/stun.hpp"

namespace sl::ice {
namespace {

// Callers pass unsigned char, which keeps std::isalnum defined for bytes above 127.
bool IceChar(unsigned char c) { return std::isalnum(c) || c == '+' || c == '/'; }

// Each byte goes through unsigned char before std::tolower, which keeps the call defined for bytes
// above 127.
std::string Lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return o;
}

template <class T>
bool ParseNum(std::string_view s, T& out, size_t maxDigits) {
  // maxDigits bounds the text before conversion, and the all-digit check rejects signs and spaces.
  // The value must then fit T: port "70000" passes the five-digit limit but fails on 70000 >
  // 65535.
  if (s.empty() || s.size() > maxDigits) return false;
  if (!std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || v > std::numeric_limits<T>::max()) return false;
  out = T(v);
  return true;
}

// Visible ASCII only, 0x21 to 0x7e: no spaces, control bytes or bytes above 127.
bool ValidToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

// IP text is tried first. Anything else must look like a host name of at most 255 characters.
bool ValidAddress(std::string_view s) {
  if (s.empty() || s.size() > 255) return false;
  if (IPAddr::Parse(s)) return true;
  // A name: letters, digits, '-', '.', '_' (mDNS names end in ".local").
  return std::all_of(s.begin(), s.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

}  // namespace

std::string_view CandidateTypeName(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return "host";
    case CandidateType::ServerReflexive: return "srflx";
    case CandidateType::PeerReflexive: return "prflx";
    case CandidateType::Relay: return "relay";
    // Reached for Unspecified or any value outside the enum.
    default: return "Unknown candidate type";
  }
}

Result<CandidateType> ParseCandidateType(std::string_view s) {
  if (s == "host") return CandidateType::Host;
  if (s == "srflx") return CandidateType::ServerReflexive;
  if (s == "prflx") return CandidateType::PeerReflexive;
  if (s == "relay") return CandidateType::Relay;
  return Errorf("unknown candidate type %q", std::string(s));
}

uint32_t TypePreference(CandidateType t) {
  switch (t) {
    case CandidateType::Host: return 126;
    case CandidateType::PeerReflexive: return 110;
    case CandidateType::ServerReflexive: return 100;
    // Relay and Unspecified get 0, the lowest preference.
    default: return 0;
  }
}

uint32_t ComputePriority(CandidateType t, uint16_t localPreference, uint16_t component) {
  // Example: host, local preference 65535, component 1 gives 126<<24 = 2113929216, plus 65535<<8 =
  // 16776960, plus 255, which is 2130706431. Components above 256 are clamped to 256, so they add
  // 0.
  return (TypePreference(t) << 24) + (uint32_t(localPreference) << 8) + (256u - std::min<uint32_t>(component, 256));
}

std::string ComputeFoundation(CandidateType t, const IPAddr& base, std::string_view server, std::string_view transport) {
  // Transport is lowered so "UDP" and "udp" share a foundation. The '|' separators keep adjacent
  // fields from running together.
  std::string key = std::string(CandidateTypeName(t)) + "|" + base.String() + "|" + std::string(server) + "|" +
                    Lower(transport);
  auto b = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  // The CRC32 is written in decimal, so the foundation is all digits and passes the IceChar check
  // when parsed back.
  return std::to_string(stun::CRC32(b));
}

std::optional<IPAddr> Candidate::IP() const {
  auto ip = IPAddr::Parse(address);
  if (!ip) return std::nullopt;
  return *ip;
}

std::optional<IPAddrPort> Candidate::AddrPort() const {
  auto ip = IP();
  if (!ip) return std::nullopt;
  return IPAddrPort(*ip, port);
}

std::string Candidate::NetworkType() const {
  auto ip = IP();
  // A name that is not an IP counts as IPv4, and so does an IPv4-mapped IPv6 address.
  const bool v6 = ip && ip->Is6() && !ip->Is4In6();
  return Lower(transport) + (v6 ? "6" : "4");
}

const CandidateExtension* Candidate::GetExtension(std::string_view key) const {
  // Linear search in which the first match wins. The returned pointer points into extensions and
  // is invalidated when SetExtension appends.
  for (const auto& e : extensions)
    if (e.key == key) return &e;
  return nullptr;
}

void Candidate::SetExtension(std::string key, std::string value) {
  for (auto& e : extensions)
    if (e.key == key) {
      e.value = std::move(value);
      return;
    }
  extensions.push_back({std::move(key), std::move(value)});
}

std::string Candidate::Marshal() const {
  std::string s = foundation + " " + std::to_string(component) + " " + transport + " " + std::to_string(priority) +
                  " " + address + " " + std::to_string(port) + " typ " + std::string(CandidateTypeName(type));
  // With raddr present, rport is always written, because the parser requires both. rport alone is
  // written only when hasRelatedPort records that it was read.
  if (!relatedAddress.empty()) {
    s += " raddr " + relatedAddress;
    s += " rport " + std::to_string(relatedPort);
  } else if (hasRelatedPort) {
    s += " rport " + std::to_string(relatedPort);
  }
  for (const auto& e : extensions) s += " " + e.key + " " + e.value;
  return s;
}

std::string Candidate::String() const {
  return Sprintf("%s %s %s", NetworkType(), std::string(CandidateTypeName(type)), JoinHostPort(address, std::to_string(port)));
}

Result<Candidate> UnmarshalCandidate(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
  if (t.starts_with("a=")) t.remove_prefix(2);
  if (t.starts_with("candidate:")) t.remove_prefix(10);
  std::vector<std::string_view> f;
  size_t i = 0;
  while (i < t.size()) {
    // A space where a field should start means a leading space or a doubled space.
    if (t[i] == ' ') return Errorf("candidate %q: empty field", std::string(text));
    size_t j = t.find(' ', i);
    if (j == std::string_view::npos) j = t.size();
    f.push_back(t.substr(i, j - i));
    i = j + 1;
    // Without this check, a space as the last character would end the loop without an error.
    if (j + 1 == t.size()) return Errorf("candidate %q: trailing space", std::string(text));
  }
  // The eight fields are foundation, component, transport, priority, address, port, "typ" and the
  // type. Input that is empty after the prefixes are stripped also fails here.
  if (f.size() < 8) return Errorf("candidate %q: too few fields", std::string(text));
  Candidate c;
  if (f[0].empty() || f[0].size() > 32 || !std::all_of(f[0].begin(), f[0].end(), [](unsigned char ch) { return IceChar(ch); }))
    return Errorf("candidate %q: bad foundation", std::string(text));
  c.foundation = std::string(f[0]);
  // Three digits allow up to 999, and the range check keeps 1 to 256.
  if (!ParseNum(f[1], c.component, 3) || c.component < 1 || c.component > 256)
    return Errorf("candidate %q: bad component id", std::string(text));
  if (!ValidToken(f[2])) return Errorf("candidate %q: bad transport", std::string(text));
  c.transport = Lower(f[2]);
  // Ten digits allow up to 9999999999, and ParseNum then rejects anything above 4294967295.
  if (!ParseNum(f[3], c.priority, 10)) return Errorf("candidate %q: bad priority", std::string(text));
  if (!ValidAddress(f[4])) return Errorf("candidate %q: bad address", std::string(text));
  c.address = std::string(f[4]);
  if (!ParseNum(f[5], c.port, 5)) return Errorf("candidate %q: bad port", std::string(text));
  if (f[6] != "typ") return Errorf("candidate %q: missing typ", std::string(text));
  auto typ = ParseCandidateType(f[7]);
  if (!typ) return Errorf("candidate %q: %w", std::string(text), typ.error());
  c.type = *typ;
  size_t k = 8;
  // raddr and then rport are recognized only right after the type, in that order, and only when a
  // value follows. Otherwise they are read as extension pairs.
  if (k + 1 < f.size() && f[k] == "raddr") {
    if (!ValidAddress(f[k + 1])) return Errorf("candidate %q: bad related address", std::string(text));
    c.relatedAddress = std::string(f[k + 1]);
    k += 2;
  }
  if (k + 1 < f.size() && f[k] == "rport") {
    if (!ParseNum(f[k + 1], c.relatedPort, 5)) return Errorf("candidate %q: bad related port", std::string(text));
    c.hasRelatedPort = true;
    k += 2;
  }
  // Whatever is left must form key/value pairs.
  if ((f.size() - k) % 2 != 0) return Errorf("candidate %q: extension without value", std::string(text));
  for (; k < f.size(); k += 2) {
    if (!ValidToken(f[k]) || !ValidToken(f[k + 1])) return Errorf("candidate %q: bad extension", std::string(text));
    c.extensions.push_back({std::string(f[k]), std::string(f[k + 1])});
  }
  // An rport without raddr is accepted, but an raddr needs its rport.
  if (!c.relatedAddress.empty() && !c.hasRelatedPort) return Errorf("candidate %q: raddr without rport", std::string(text));
  return c;
}

}  // namespace sl::ice
