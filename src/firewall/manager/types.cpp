/*
 * Implements the shared firewall value types: the string forms of actions, ports, sets and
 * networks, port matching, and the two hashes that give sets and filter rules stable identities. A
 * set is named from the first 4 bytes of a SHA-256 over its sorted content, so the same members in
 * any order give the same name. Rule ids likewise hash a canonical text of the rule and put the
 * destination in front, so that backends can recognise equal rules.
 */
#include "firewall/manager/types.hpp"

#include <sodium.h>

#include <algorithm>

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::firewall {

const Error ErrNoSources = NewError("rule has no sources");
const Error ErrIPv6NotInitialized = NewError("IPv6 firewall not initialized");

// Values outside the enum fall through to "unknown".
std::string ToString(Action a) {
  switch (a) {
    case ActionAccept: return "accept";
    case ActionDrop: return "drop";
  }
  return "unknown";
}

// Examples: {80, 443} prints "80,443", and a range of 1000 and 2000 prints "range:1000,2000".
std::string Port::String() const {
  std::string out;
  if (isRange) out = "range:";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(values[i]);
  }
  return out;
}

bool Port::Matches(uint16_t p) const {
  // A range matches inclusively, and only when it holds exactly two values: 1000 to 2000 matches
  // 1000, 1500 and 2000 but not 2001.
  if (isRange) return values.size() == 2 && p >= values[0] && p <= values[1];
  for (uint16_t v : values) {
    if (v == p) return true;
  }
  return false;
}

// Any list longer than one value is marked a range: [80] gives a single port, and [1000, 2000]
// gives the range 1000 to 2000. Every value is checked before the port is returned.
Result<Port> NewPort(const std::vector<int>& ports) {
  if (ports.empty()) return Errorf("no port provided");
  Port p;
  for (int v : ports) {
    if (v < 1 || v > 65535) return Errorf("invalid port number: %d (must be between 1-65535)", v);
    p.values.push_back(static_cast<uint16_t>(v));
  }
  p.isRange = ports.size() > 1;
  return p;
}

std::string Set::HashedName() const {
  // The first 4 digest bytes as 8 hex digits, so the name is always "sl-" plus 8 characters.
  return Sprintf("sl-%02x%02x%02x%02x", hash[0], hash[1], hash[2], hash[3]);
}

std::string Set::String() const {
  std::string out = HashedName();
  if (!comment.empty()) out += ": " + comment;
  return out;
}

bool PrefixLess(const Prefix& a, const Prefix& b) {
  if (a.Addr() != b.Addr()) return a.Addr() < b.Addr();
  return a.Bits() > b.Bits();
}

Set NewPrefixSet(const std::vector<Prefix>& prefixes) {
  std::vector<Prefix> sorted = prefixes;
  std::stable_sort(sorted.begin(), sorted.end(), PrefixLess);
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  for (const auto& p : sorted) {
    if (!p.IsValid()) {
      log::Warnf("failed to marshal prefix %s: %v", p.String(), Errorf("invalid prefix"));
      continue;
    }
    auto b = p.Addr().Bytes();
    crypto_hash_sha256_update(&st, b.data(), b.size());
    uint8_t bits = static_cast<uint8_t>(p.Bits());
    crypto_hash_sha256_update(&st, &bits, 1);
  }
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  Set s;
  std::copy(digest, digest + 4, s.hash.begin());
  return s;
}

Set NewDomainSet(const std::vector<std::string>& domains) {
  std::vector<std::string> sorted = domains;
  // Names are sorted before hashing so that their order does not change the set name.
  std::sort(sorted.begin(), sorted.end());
  crypto_hash_sha256_state st;
  crypto_hash_sha256_init(&st);
  std::string comment;
  for (size_t i = 0; i < sorted.size(); ++i) {
    crypto_hash_sha256_update(&st, reinterpret_cast<const uint8_t*>(sorted[i].data()), sorted[i].size());
  }
  // The comment lists the names as given, like the list's display form.
  for (size_t i = 0; i < domains.size(); ++i) {
    if (i) comment += ", ";
    comment += domains[i];
  }
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&st, digest);
  Set s;
  std::copy(digest, digest + 4, s.hash.begin());
  s.comment = std::move(comment);
  return s;
}

std::string Network::String() const {
  // A zero network prints "<invalid network>", which then also begins the rule id of a rule to
  // this peer.
  if (IsPrefix()) return prefix.String();
  if (IsSet()) return set.HashedName();
  return "<invalid network>";
}

Prefix UnmapPrefix(const Prefix& p) {
  if (!p.IsValid() || !p.Addr().Is4In6()) return p;
  return Prefix(p.Addr().Unmap(), std::max(0, p.Bits() - 96));
}

// format receives the route id first and the inverse flag second.
std::string RouterPair::GenKey(std::string_view format) const { return Sprintf(format, id, inverse); }

std::string ForwardRule::ID() const {
  return Sprintf("%s;%s;%s;%s", protocol, destinationPort.String(), translatedAddress.String(),
                 translatedPort.String());
}

std::string ForwardRule::String() const {
  return Sprintf("protocol: %s, destinationPort: %s, translatedAddress: %s, translatedPort: %s", protocol,
                 destinationPort.String(), translatedAddress.String(), translatedPort.String());
}

// Builds a canonical text: the sources sorted by PrefixLess, each followed by a comma, then the
// destination, the protocol, both ports ("<nil>" when absent) and the action number. The id is the
// destination string, a dash, and the first 8 digest bytes as 16 hex digits, so equal rules always
// get equal ids.
RuleID GenerateRuleID(const std::vector<Prefix>& sources, const Network& destination, std::string_view proto,
                      const std::optional<Port>& sPort, const std::optional<Port>& dPort, Action action) {
  std::vector<Prefix> sorted = sources;
  std::stable_sort(sorted.begin(), sorted.end(), PrefixLess);
  std::string text = "sources:";
  for (const auto& p : sorted) {
    text += p.String();
    text += ',';
  }
  std::string dest = destination.String();
  text += "destination:" + dest;
  text += "proto:";
  text += proto;
  text += "sPort:" + (sPort ? sPort->String() : std::string("<nil>"));
  text += "dPort:" + (dPort ? dPort->String() : std::string("<nil>"));
  text += "action:" + std::to_string(static_cast<int>(action));
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string hex;
  for (int i = 0; i < 8; ++i) hex += Sprintf("%02x", digest[i]);
  return dest + "-" + hex;
}

}  // namespace sl::firewall
