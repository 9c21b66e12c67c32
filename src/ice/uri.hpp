// STUN and TURN server URIs (RFC 7064, RFC 7065): "stun:host[:port]",
// "stuns:...", "turn:host[:port][?transport=udp|tcp]", "turns:...".
// TURN credentials travel beside the URI, never inside it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace sl::ice {

enum class SchemeType { STUN, STUNS, TURN, TURNS };
enum class ProtoType { UDP, TCP };

struct URI {
  SchemeType scheme = SchemeType::STUN;
  std::string host;  // without brackets for IPv6 literals
  uint16_t port = 0;
  ProtoType proto = ProtoType::UDP;
  std::string username;
  std::string password;  // never printed

  bool IsTURN() const { return scheme == SchemeType::TURN || scheme == SchemeType::TURNS; }
  bool IsSecure() const { return scheme == SchemeType::STUNS || scheme == SchemeType::TURNS; }
  // Canonical text without credentials; TURN URIs carry their transport.
  std::string String() const;
  // host:port with IPv6 in brackets.
  std::string HostPort() const;

  friend bool operator==(const URI&, const URI&) = default;
};

Result<URI> ParseURI(std::string_view text);
std::string_view SchemeName(SchemeType s);
std::string_view ProtoName(ProtoType p);

}  // namespace sl::ice
