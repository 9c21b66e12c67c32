// Value types shared by every firewall backend and its callers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::firewall {

// "all", "tcp", "udp" or "icmp"; other texts select nothing.
using Protocol = std::string;
inline constexpr std::string_view ProtocolALL = "all";
inline constexpr std::string_view ProtocolTCP = "tcp";
inline constexpr std::string_view ProtocolUDP = "udp";
inline constexpr std::string_view ProtocolICMP = "icmp";

enum Action : int { ActionAccept = 0, ActionDrop = 1 };
// "accept", "drop", else "unknown".
std::string ToString(Action a);

enum RuleDirection : int { RuleDirectionIN = 0, RuleDirectionOUT = 1 };

// A single port, a set of ports, or (isRange) an inclusive range of exactly
// two values.
struct Port {
  bool isRange = false;
  std::vector<uint16_t> values;

  // Values joined by ","; ranges start with "range:".
  std::string String() const;
  bool Matches(uint16_t p) const;
  friend bool operator==(const Port&, const Port&) = default;
};

// Each value 1..65535; more than one value makes a range.
Result<Port> NewPort(const std::vector<int>& ports);

// A named set of addresses; backends fill its members with UpdateSet.
struct Set {
  std::array<uint8_t, 4> hash{};
  std::string comment;

  bool IsZero() const { return hash == std::array<uint8_t, 4>{} && comment.empty(); }
  // "sl-" and the hash as 8 lower-case hex digits.
  std::string HashedName() const;
  // The name, then ": " and the comment when there is one.
  std::string String() const;
  friend bool operator==(const Set&, const Set&) = default;
};

Set NewPrefixSet(const std::vector<Prefix>& prefixes);
Set NewDomainSet(const std::vector<std::string>& domains);

// A destination: a prefix, a set, or neither (traffic to this peer).
struct Network {
  Set set;
  Prefix prefix;

  bool IsPrefix() const { return prefix.IsValid(); }
  bool IsSet() const { return !set.IsZero(); }
  bool IsZero() const { return !IsPrefix() && !IsSet(); }
  std::string String() const;
  friend bool operator==(const Network&, const Network&) = default;
};

// An IPv4-mapped IPv6 prefix becomes its IPv4 prefix; others are unchanged.
Prefix UnmapPrefix(const Prefix& p);

using RuleID = std::string;

class Rule {
 public:
  virtual ~Rule() = default;
  virtual RuleID ID() const = 0;
};

// A routed network for NAT.
struct RouterPair {
  std::string id;
  Network source;
  Network destination;
  bool masquerade = false;
  bool inverse = false;
  bool dynamic = false;

  // format applied to the route id and the inverse flag.
  std::string GenKey(std::string_view format) const;
};

struct ForwardRule {
  Protocol protocol;
  Port destinationPort;
  IPAddr translatedAddress;
  Port translatedPort;

  std::string ID() const;
  std::string String() const;
};

extern const Error ErrNoSources;           // "rule has no sources"
extern const Error ErrIPv6NotInitialized;  // "IPv6 firewall not initialized"

// Ascending by address; the longer prefix first for equal addresses.
bool PrefixLess(const Prefix& a, const Prefix& b);

// Content-derived identity of a filter rule; the management policy id is not
// part of it, so equal rules of two policies share one backend rule.
RuleID GenerateRuleID(const std::vector<Prefix>& sources, const Network& destination, std::string_view proto,
                      const std::optional<Port>& sPort, const std::optional<Port>& dPort, Action action);

}  // namespace sl::firewall
