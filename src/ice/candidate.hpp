// ICE candidates: types, priority and foundation (RFC 8445) and the text
// of the candidate attribute (RFC 8839). Extensions are kept in the order
// they were read or added, so a candidate survives a parse/format round trip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::ice {

enum class CandidateType : int { Unspecified = 0, Host = 1, ServerReflexive = 2, PeerReflexive = 3, Relay = 4 };

// "host", "srflx", "prflx", "relay"; anything else "Unknown candidate type".
std::string_view CandidateTypeName(CandidateType t);
Result<CandidateType> ParseCandidateType(std::string_view s);
// Type preferences of RFC 8445 section 5.1.2.2.
uint32_t TypePreference(CandidateType t);
// (2^24)*type preference + (2^8)*local preference + (256 - component).
uint32_t ComputePriority(CandidateType t, uint16_t localPreference, uint16_t component);

struct CandidateExtension {
  std::string key;
  std::string value;
  friend bool operator==(const CandidateExtension&, const CandidateExtension&) = default;
};

struct Candidate {
  std::string foundation;
  uint16_t component = 1;
  std::string transport = "udp";  // lower case
  uint32_t priority = 0;
  std::string address;  // IP text, or a name as RFC 8839 allows
  uint16_t port = 0;
  CandidateType type = CandidateType::Host;
  std::string relatedAddress;  // empty when absent
  uint16_t relatedPort = 0;
  bool hasRelatedPort = false;
  std::vector<CandidateExtension> extensions;

  // The address as an IP, when it is one.
  std::optional<IPAddr> IP() const;
  std::optional<IPAddrPort> AddrPort() const;
  // "udp4" or "udp6" (from the address family), "tcp4"... for TCP.
  std::string NetworkType() const;

  const CandidateExtension* GetExtension(std::string_view key) const;
  // Replaces the value of an existing key in place, else appends.
  void SetExtension(std::string key, std::string value);

  // RFC 8839 attribute value without the "candidate:" prefix.
  std::string Marshal() const;
  // Short form for logs: "udp4 host 10.0.0.1:51820".
  std::string String() const;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Accepts the attribute value with or without "candidate:" (and "a=") in
// front.
Result<Candidate> UnmarshalCandidate(std::string_view text);

// Same type, base address, server and transport give the same foundation.
std::string ComputeFoundation(CandidateType t, const IPAddr& base, std::string_view server, std::string_view transport);

}  // namespace sl::ice
