/*
 * Splits a URL string into scheme, user info, host, path, query and fragment in a fixed order.
 * Control characters are rejected, the fragment is cut off at the first '#', then the scheme is
 * taken, the query is cut at the first '?', and the authority is parsed last. String rebuilds text
 * from those fields, while Hostname and Port re-split the stored host text on demand, handling
 * bracketed IPv6 literals. Every Parse error names the original input.
 */
#include "core/url.hpp"

#include "core/format.hpp"

namespace sl {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts an empty string, or ':' followed by digits only. A bare ':' also passes, so an empty
// port is allowed.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

Error ParseHost(std::string_view host, std::string& out) {
  // For a bracketed host the port is whatever follows the last ']', so "[::1]:80" gives ":80".
  // Otherwise it starts at the last ':', so "example.com:8080" gives ":8080".
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return NewError("missing ']' in host");
    std::string_view port = host.substr(close + 1);
    if (!ValidOptionalPort(port)) return Errorf("invalid port %q after host", std::string(port));
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return Errorf("invalid port %q after host", std::string(port));
  }
  // The character check covers brackets and port as well, and the whole host text, port included,
  // is what gets stored.
  for (char c : host) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ' || c == '/' || c == '?' || c == '#') {
      return Errorf("invalid character %q in host name", std::string(1, c));
    }
  }
  out = std::string(host);
  return Error();
}

}  // namespace

Result<Url> Url::Parse(std::string_view raw) {
  const std::string orig(raw);
  auto fail = [&](const Error& e) { return Errorf("parse %q: %v", orig, e); };
  for (char c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail(NewError("net/url: invalid control character in URL"));
  }
  Url u;
  std::string_view rest = raw;
  // The fragment is split off before anything else, so a '#' inside the query or path always ends
  // them. An empty fragment after '#' is kept as an empty string, which differs from having no '#'
  // at all.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // A lone "*" is kept as the path with every other field empty.
  if (rest == "*") {
    u.path = "*";
    return u;
  }
  // Scheme: a letter, then letters, digits, '+', '-' or '.', then ':'.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or symbol as the first character means there is no scheme, and the whole text goes
      // on as scheme-less.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail(NewError("missing protocol scheme"));
      u.scheme = std::string(rest.substr(0, i));
      for (char& s : u.scheme) s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    // forceQuery records a '?' with nothing after it, so String can write the '?' back.
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  // Without a leading '/', the text after a scheme is opaque: "mailto:x" gives opaque "x". Without
  // a scheme, a ':' before any '/' is rejected, because the first segment would read as a scheme.
  if (!rest.starts_with("/")) {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    auto colon = rest.find(':');
    auto slash = rest.find('/');
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return fail(NewError("first path segment in URL cannot contain colon"));
    }
  }
  // An authority is parsed only after a scheme, or when the input itself began with "//". For
  // example, "//h/p" gives host "h" and path "/p".
  if ((!u.scheme.empty() || raw.starts_with("//")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t end = authority.find('/');
    if (end != std::string_view::npos) {
      rest = authority.substr(end);
      authority = authority.substr(0, end);
    } else {
      rest = "";
    }
    // The last '@' splits off the user info, so "a@b@host" keeps "a@b" as user info.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto err = ParseHost(authority, u.host)) return fail(err);
  }
  u.path = std::string(rest);
  return u;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    // Returns the text between the brackets, or everything after '[' when ']' is missing.
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  // Without brackets the last ':' starts the port, so "h:80" gives "h".
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(0, colon));
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    // A bracketed host has a port only when ':' directly follows ']', so "[::1]" gives an empty
    // port.
    if (close == std::string_view::npos || close + 1 >= h.size() || h[close + 1] != ':') return "";
    return std::string(h.substr(close + 2));
  }
  if (auto colon = h.rfind(':'); colon != std::string_view::npos) return std::string(h.substr(colon + 1));
  return "";
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    // "//" is written only when there is a scheme, host or user info and also a host, path or user
    // info to follow it. A path not starting with '/' gets a '/' when a host precedes it.
    if (!scheme.empty() || !host.empty() || userinfo) {
      if (!host.empty() || !path.empty() || userinfo) out += "//";
      if (userinfo) out += *userinfo + "@";
      out += host;
    }
    if (!path.empty() && path[0] != '/' && !host.empty()) out += "/";
    out += path;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (fragment) out += "#" + *fragment;
  return out;
}

}  // namespace sl
