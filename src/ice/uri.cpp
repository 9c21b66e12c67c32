/*
 * Parses and prints STUN and TURN server URIs. ParseURI takes the scheme up to the first colon,
 * case-insensitively. It rejects authority and user-info forms, reads a bracketed IPv6 literal or
 * a plain host name with an optional port, and fills in the default port. It then applies an
 * optional single transport query. String and HostPort turn the result back into canonical text.
 */
#include "ice/uri.hpp"

#include <algorithm>
#include <cctype>

#include "core/format.hpp"
#include "core/netip.hpp"

namespace sl::ice {
namespace {

std::string Lower(std::string_view s) {
  std::string o(s);
  std::transform(o.begin(), o.end(), o.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return o;
}

// reg-name of RFC 3986: unreserved, pct-encoded and sub-delims; we accept the
// plain characters host names use.
bool ValidRegName(std::string_view h) {
  // 253 is the longest host name allowed in DNS text form.
  if (h.empty() || h.size() > 253) return false;
  return std::all_of(h.begin(), h.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
  });
}

}  // namespace

std::string_view SchemeName(SchemeType s) {
  switch (s) {
    case SchemeType::STUN: return "stun";
    case SchemeType::STUNS: return "stuns";
    case SchemeType::TURN: return "turn";
    case SchemeType::TURNS: return "turns";
  }
  // Reached only for a value outside the four enumerators.
  return "unknown";
}

std::string_view ProtoName(ProtoType p) { return p == ProtoType::UDP ? "udp" : "tcp"; }

std::string URI::HostPort() const { return JoinHostPort(host, std::to_string(port)); }

std::string URI::String() const {
  std::string s(SchemeName(scheme));
  s += ":" + HostPort();
  if (IsTURN()) s += "?transport=" + std::string(ProtoName(proto));
  return s;
}

Result<URI> ParseURI(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return Errorf("invalid ICE server URI %q: missing scheme", std::string(text));
  URI u;
  const std::string scheme = Lower(text.substr(0, colon));
  if (scheme == "stun") u.scheme = SchemeType::STUN;
  else if (scheme == "stuns") u.scheme = SchemeType::STUNS;
  else if (scheme == "turn") u.scheme = SchemeType::TURN;
  else if (scheme == "turns") u.scheme = SchemeType::TURNS;
  else return Errorf("invalid ICE server URI %q: unknown scheme %q", std::string(text), scheme);

  // The query is split off before the '@' test and the host parse, so '?' never ends up in host or
  // port.
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) return Errorf("invalid ICE server URI %q: no authority form allowed", std::string(text));
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (rest.find('@') != std::string_view::npos)
    return Errorf("invalid ICE server URI %q: user info not allowed", std::string(text));

  std::string host;
  std::string_view portText;
  if (rest.starts_with("[")) {
    const size_t close = rest.find(']');
    if (close == std::string_view::npos) return Errorf("invalid ICE server URI %q: unclosed bracket", std::string(text));
    host = std::string(rest.substr(1, close - 1));
    auto ip = IPAddr::Parse(host);
    if (!ip || !ip->Is6()) return Errorf("invalid ICE server URI %q: bad IPv6 literal", std::string(text));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Errorf("invalid ICE server URI %q: junk after host", std::string(text));
      portText = after.substr(1);
      if (portText.empty()) return Errorf("invalid ICE server URI %q: empty port", std::string(text));
    }
  } else {
    // Without brackets the last colon starts the port. An unbracketed IPv6 address such as
    // "stun:::1" then yields host "::", which ValidRegName rejects.
    const size_t pc = rest.rfind(':');
    if (pc != std::string_view::npos) {
      host = std::string(rest.substr(0, pc));
      portText = rest.substr(pc + 1);
      if (portText.empty()) return Errorf("invalid ICE server URI %q: empty port", std::string(text));
    } else {
      host = std::string(rest);
    }
    if (!ValidRegName(host)) return Errorf("invalid ICE server URI %q: bad host", std::string(text));
  }
  if (!portText.empty()) {
    // At most five digits are checked before stoi, so stoi cannot overflow; "99999" still fails
    // the range check below, and "0" does too.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](unsigned char c) { return std::isdigit(c); }))
      return Errorf("invalid ICE server URI %q: bad port", std::string(text));
    const int p = std::stoi(std::string(portText));
    if (p < 1 || p > 65535) return Errorf("invalid ICE server URI %q: port out of range", std::string(text));
    u.port = uint16_t(p);
  } else {
    // Defaults: 5349 for stuns and turns, 3478 for stun and turn.
    u.port = u.IsSecure() ? 5349 : 3478;
  }
  u.host = std::move(host);
  // turns defaults to TCP, so the turns-over-UDP rejection can only be triggered by an explicit
  // transport=udp.
  u.proto = u.scheme == SchemeType::TURNS ? ProtoType::TCP : ProtoType::UDP;
  if (!query.empty()) {
    if (!u.IsTURN()) return Errorf("invalid ICE server URI %q: query not allowed for STUN", std::string(text));
    const std::string q = Lower(query);
    // Exactly one parameter is accepted, compared case-insensitively; "transport=udp&x=1" is
    // rejected.
    if (q == "transport=udp") u.proto = ProtoType::UDP;
    else if (q == "transport=tcp") u.proto = ProtoType::TCP;
    else return Errorf("invalid ICE server URI %q: unsupported query %q", std::string(text), std::string(query));
    if (u.scheme == SchemeType::TURNS && u.proto == ProtoType::UDP)
      return Errorf("invalid ICE server URI %q: turns over udp (DTLS) is not supported", std::string(text));
  }
  return u;
}

}  // namespace sl::ice
