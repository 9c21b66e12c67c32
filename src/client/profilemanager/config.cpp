/*
 * Loads, fills in, checks and saves a client profile configuration kept as a JSON file.
 * UpdateOrCreateConfig stats the path, then either builds a fresh Config through createNewConfig
 * or tightens the file's mode and reads it with ReadConfig, and in both cases runs Config::apply
 * with the caller's ConfigInput. apply merges the given values, supplies defaults and generated
 * keys, and reports whether anything changed, so an existing file is rewritten only when needed.
 * The URL helpers parse service URLs, add a default port and keep raw escaped forms so String can
 * reproduce the original text. MarshalConfig and UnmarshalConfig map each field to a JSON key of
 * the same name.
 */
#include "client/profilemanager/config.hpp"

#include <errno.h>
#include <idn2.h>
#include <sys/stat.h>

#include <algorithm>

#include "client/profilemanager/jsonfile.hpp"
#include "client/profilemanager/sshkey.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "core/wgkey.hpp"

namespace sl::profilemanager {

// Interface names that apply puts into IFaceBlackList when the stored list is empty; the list is
// built on first call and shared afterwards.
const std::vector<std::string>& DefaultInterfaceBlacklist() {
  static const std::vector<std::string> list = {"ov0", "ov",  "utun",      "tun0",      "zt",     "ZeroTier", "wg",
                                                "ts",  "Tailscale", "tailscale", "docker", "veth", "br-",      "lo"};
  return list;
}

// Returns the text form of a newly generated private key; apply calls it only when PrivateKey is
// empty.
std::string generateKey() { return WgKey::GeneratePrivate().String(); }

// ---------------------------------------------------------------- URLs

namespace {

// Selects which escaping rules ShouldEscape applies: those for a path or those for a fragment.
enum class Enc { Path, Fragment };

bool IsUnreservedAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Letters, digits and -_.~ pass unchanged in both modes. The reserved set $&+,/:;=?@ also passes,
// except that '?' is escaped in a path because it would start a query. Fragments additionally keep
// !()*; every other byte, including all bytes of 0x80 and above, is escaped, so a space in a path
// becomes %20.
bool ShouldEscape(unsigned char c, Enc mode) {
  if (IsUnreservedAlnum(c)) return false;
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      return mode == Enc::Path ? c == '?' : false;
    default:
      break;
  }
  if (mode == Enc::Fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// Percent-encodes each byte ShouldEscape selects with two uppercase hex digits; byte 0xE9 gives
// "%E9" because c>>4 is 14 and c&15 is 9.
std::string Escape(std::string_view s, Enc mode) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (ShouldEscape(c, mode)) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Value of one hex digit in either case, or -1 for anything else so callers can reject the escape.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns %XX sequences into bytes and copies every other character as it is, so '+' stays '+'. A
// '%' without two hex digits after it fails the whole string, and the error quotes up to three
// characters starting at that '%'.
Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Indexes i+1 and i+2 must both exist: in "ab%4" (size 4) with i=2, i+2 is 4, not below the
    // size, so the escape is refused.
    if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
      return Errorf("invalid URL escape %q", std::string(s.substr(i, 3)));
    }
    out += static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2]));
    // Skips the two hex digits just consumed; the loop's ++i then moves past them.
    i += 2;
  }
  return out;
}

// Decides whether raw text can stand as an already encoded form: sub-delimiters, brackets and '%'
// are accepted as they are, and any other byte must be one ShouldEscape would leave unescaped.
bool ValidEncoded(std::string_view s, Enc mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
      case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

// The raw form when it still decodes to the decoded form, else a fresh
// encoding.
std::string EscapedForm(const std::string& raw, const std::string& decoded, Enc mode) {
  // An empty raw form means none was recorded, so the decoded text is encoded afresh.
  if (!raw.empty() && ValidEncoded(raw, mode)) {
    auto d = Unescape(raw);
    // The raw form is reused only when it decodes to exactly the decoded value; a failed decode or
    // a mismatch falls back to Escape.
    if (d && *d == decoded) return raw;
  }
  return Escape(decoded, mode);
}

// Drops "user:password@" from a URL text so that it can be shown.
std::string WithoutUserinfo(const std::string& text) {
  auto sep = text.find("://");
  if (sep == std::string::npos) return text;
  size_t start = sep + 3;
  size_t end = text.find_first_of("/?#", start);
  if (end == std::string::npos) end = text.size();
  // Searches backwards from the end of the authority; an '@' found before the authority starts
  // lies outside it and leaves the text unchanged.
  auto at = text.rfind('@', end - 1);
  if (at == std::string::npos || at < start) return text;
  return text.substr(0, start) + text.substr(at + 1);
}

// True when stripping would change the text, that is when an '@' sits inside the authority.
bool HasUserinfo(const std::string& text) { return WithoutUserinfo(text) != text; }

}  // namespace

// Rebuilds the URL text from its parts. An opaque part replaces both authority and path. The host
// is written when there is a scheme or a host, unless OmitHost is set and the host is empty, and
// "//" also needs a host or a path. A path of "*" is kept literally; other paths reuse the stored
// raw form when it still matches.
std::string URL::String() const {
  std::string out;
  if (!Scheme.empty()) out += Scheme + ":";
  if (!Opaque.empty()) {
    out += Opaque;
  } else {
    if ((!Scheme.empty() || !Host.empty()) && !(OmitHost && Host.empty())) {
      if (!Host.empty() || !Path.empty()) out += "//";
      out += Host;
    }
    std::string path = Path == "*" ? Path : EscapedForm(RawPath, Path, Enc::Path);
    // A relative path after a host needs a separating slash, so host "h:80" with path "x" yields
    // "//h:80/x".
    if (!path.empty() && path[0] != '/' && !Host.empty()) out += "/";
    out += path;
  }
  // ForceQuery keeps a trailing '?' even when the query is empty.
  if (ForceQuery || !RawQuery.empty()) out += "?" + RawQuery;
  if (!Fragment.empty()) out += "#" + EscapedForm(RawFragment, Fragment, Enc::Fragment);
  return out;
}

Result<URL> parseURL(const std::string& serviceName, const std::string& text) {
  // Error used for a wrong scheme or a missing host; it shows the text with any userinfo removed.
  const auto formatErr = [&] {
    return Errorf("invalid %s URL provided %s. Supported format [http|https]://[host]:[port]", serviceName,
                  WithoutUserinfo(text));
  };
  // Credentials in a service URL would be dropped when stored (and would
  // end up in logs); refuse them before anything prints the text.
  if (HasUserinfo(text)) {
    auto err = Errorf("invalid %s URL provided %s: user information (user:password@) is not supported",
                      serviceName, WithoutUserinfo(text));
    log::Errorf("failed parsing %s URL %s: [%s]", serviceName, WithoutUserinfo(text), err);
    return err;
  }

  auto fail = [&](const Error& err) -> Result<URL> {
    log::Errorf("failed parsing %s URL %s: [%s]", serviceName, text, err);
    return err;
  };
  auto parsed = Url::Parse(text);
  if (!parsed) return fail(parsed.error());
  // Text without a scheme passes this check only as an absolute path, and it still fails the
  // scheme test further down.
  if (parsed->scheme.empty() && !text.starts_with("/")) {
    return fail(Errorf("parse %q: invalid URI for request", text));
  }
  // Path and fragment are stored decoded; a malformed escape in either one fails the parse.
  auto path = Unescape(parsed->path);
  if (!path) return fail(Errorf("parse %q: %w", text, path.error()));
  std::string fragment;
  if (parsed->fragment) {
    auto f = Unescape(*parsed->fragment);
    if (!f) return fail(Errorf("parse %q: %w", text, f.error()));
    fragment = *f;
  }

  if (parsed->scheme != "https" && parsed->scheme != "http") return formatErr();
  // Without a host there is nothing to connect to.
  if (parsed->host.empty() || parsed->Hostname().empty()) return formatErr();

  URL u;
  u.Scheme = parsed->scheme;
  u.Opaque = parsed->opaque;
  u.Host = parsed->host;
  // With no explicit port, 443 is appended for https and 80 for http. A host ending in a bare ':'
  // loses it first, so "h:" becomes "h:80" rather than "h::80".
  if (parsed->Port().empty()) {
    if (u.Host.back() == ':') u.Host.pop_back();
    u.Host += u.Scheme == "https" ? ":443" : ":80";
  }
  u.Path = *path;
  // The raw path is kept only when re-escaping the decoded path would not give back the original:
  // "/a%2Fb" decodes to "/a/b", which escapes to "/a/b", so RawPath holds "/a%2Fb" and String
  // reuses it.
  if (Escape(u.Path, Enc::Path) != parsed->path) u.RawPath = parsed->path;
  u.Fragment = fragment;
  // Same rule for the fragment, applied only when the text had a '#'.
  if (parsed->fragment && Escape(u.Fragment, Enc::Fragment) != *parsed->fragment) u.RawFragment = *parsed->fragment;
  u.RawQuery = parsed->rawQuery;
  u.ForceQuery = parsed->forceQuery;
  return u;
}

// ---------------------------------------------------------------- names

namespace {

// Decodes UTF-8 strictly (no overlong forms, surrogates or values beyond
// U+10FFFF); nullopt when invalid.
std::optional<std::vector<char32_t>> DecodeUTF8(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t n;
    char32_t cp;
    char32_t min;
    // The lead byte fixes the sequence length, its payload bits and the smallest value that length
    // may encode; C3 A9 gives (0x03<<6)|0x29 = 0xE9, which is above the minimum 0x80.
    if ((c & 0xE0) == 0xC0) {
      n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      // Continuation bytes (10xxxxxx) and lead bytes of 0xF8 and above cannot start a character.
      return std::nullopt;
    }
    // A sequence cut off by the end of the string is invalid.
    if (i + n > s.size()) return std::nullopt;
    for (size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Overlong encodings fall below min: C0 80 decodes to 0, which is below 0x80, and is refused.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Encodes one code point as 1 to 4 bytes, choosing the length from its size; the only caller
// passes values that came from DecodeUTF8.
void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Code points trimmed from both ends of a profile name: ASCII whitespace, U+0085, U+00A0 and the
// listed wider spaces, including the range U+2000 to U+200A.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Limit on a profile name, counted in code points after trimming rather than in bytes.
constexpr size_t kMaxNameLength = 128;

// Drops C0 and C1 control characters and DEL anywhere in the name, then trims spaces from both
// ends. Invalid UTF-8, an empty result or one longer than the limit is an error. Example:
// "\tHome\x7F " becomes "Home".
Result<std::string> SanitizeProfileName(const std::string& name) {
  auto runes = DecodeUTF8(name);
  if (!runes) return NewError("name is not valid UTF-8");
  std::vector<char32_t> kept;
  for (char32_t c : *runes) {
    if (c < 32 || c == 127 || (c >= 128 && c <= 159)) continue;
    kept.push_back(c);
  }
  size_t b = 0, e = kept.size();
  while (b < e && IsUnicodeSpace(kept[b])) ++b;
  while (e > b && IsUnicodeSpace(kept[e - 1])) --e;
  if (b == e) return NewError("name is empty after sanitization");
  if (e - b > kMaxNameLength) return Errorf("name exceeds %d characters", kMaxNameLength);
  std::string out;
  for (size_t i = b; i < e; ++i) AppendUTF8(out, kept[i]);
  return out;
}

// ---------------------------------------------------------------- DNS labels

Result<std::string> DomainToASCII(const std::string& name) {
  // Converts a domain name to ASCII with libidn2, using nontransitional processing and NFC
  // normalisation of the input, then lowercases it. The buffer libidn2 returns is copied and freed
  // before further work, and an empty result is refused.
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc != IDN2_OK) return Errorf("invalid domain name %q: %s", name, std::string(idn2_strerror(rc)));
  std::string ascii(out);
  idn2_free(out);
  std::transform(ascii.begin(), ascii.end(), ascii.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ascii.empty()) return Errorf("invalid domain name %q: empty", name);
  return ascii;
}

// Reverse conversion used only for log text: any failure falls back to the ASCII form unchanged.
std::string DomainToReadable(const std::string& ascii) {
  char* out = nullptr;
  if (idn2_to_unicode_8z8z(ascii.c_str(), &out, 0) != IDN2_OK) return ascii;
  std::string text(out);
  idn2_free(out);
  return text;
}

// Comma-separated readable labels; an absent list gives an empty string.
std::string JoinReadable(const std::optional<std::vector<std::string>>& list) {
  std::string out;
  if (!list) return out;
  for (const auto& d : *list) {
    if (!out.empty()) out += ", ";
    out += DomainToReadable(d);
  }
  return out;
}

std::string JoinSpaces(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) {
    if (!out.empty()) out += " ";
    out += s;
  }
  return out;
}

std::string JoinSpaces(const std::optional<std::vector<std::string>>& list) {
  return list ? JoinSpaces(*list) : std::string();
}

// Treats an absent stored list as equal to an empty given one, so passing an empty list to a
// config without the field is not counted as a change.
bool SameElements(const std::optional<std::vector<std::string>>& a, const std::vector<std::string>& b) {
  if (!a) return b.empty();
  return *a == b;
}

}  // namespace

// ---------------------------------------------------------------- apply

Result<bool> Config::apply(const ConfigInput& in) {
  // Merges the input into this config: each given value that differs is copied and logged, and
  // fields still unset get defaults or newly generated keys. Returns whether anything changed. An
  // error returns at once, so fields handled before it may already have been modified in this
  // object.
  bool updated = false;

  // An empty name is left alone; a stored name whose sanitized form differs is replaced by that
  // form.
  if (!Name.empty()) {
    auto clean = SanitizeProfileName(Name);
    if (!clean) return Errorf("invalid profile name: %w", clean.error());
    if (*clean != Name) {
      Name = *clean;
      updated = true;
    }
  }

  // A missing URL gets the default, which must itself pass parseURL.
  if (!ManagementURL) {
    auto def = parseURL("Management URL", kDefaultManagementURL);
    if (!def) return def.error();
    log::Infof("using default Management URL %s", def->String());
    ManagementURL = *def;
    updated = true;
  }
  if (!in.ManagementURL.empty() && in.ManagementURL != ManagementURL->String()) {
    // Parsed before it is logged: a refused URL never reaches the log.
    auto u = parseURL("Management URL", in.ManagementURL);
    if (!u) return u.error();
    log::Infof("new Management URL provided, updated to %#v (old value %#v)", in.ManagementURL,
               ManagementURL->String());
    ManagementURL = *u;
    updated = true;
  }

  if (!AdminURL) {
    auto def = parseURL("Admin Panel URL", kDefaultAdminURL);
    if (!def) return def.error();
    log::Infof("using default Admin URL %s", def->String());
    AdminURL = *def;
    updated = true;
  }
  if (!in.AdminURL.empty() && in.AdminURL != AdminURL->String()) {
    auto u = parseURL("Admin Panel URL", in.AdminURL);
    if (!u) return u.error();
    log::Infof("new Admin Panel URL provided, updated to %#v (old value %#v)", in.AdminURL, AdminURL->String());
    AdminURL = *u;
    updated = true;
  }

  // Keys are generated only when absent, so a stored key is kept by every later apply.
  if (PrivateKey.empty()) {
    log::Infof("generated new Wireguard key");
    PrivateKey = generateKey();
    updated = true;
  }

  if (SSHKey.empty()) {
    auto key = GenerateSSHKey();
    if (!key) return key.error();
    log::Infof("generated new SSH key");
    SSHKey = std::move(*key);
    updated = true;
  }

  // The range check runs only when the given port differs from the stored one.
  if (in.WireguardPort && *in.WireguardPort != WgPort) {
    if (*in.WireguardPort < 0 || *in.WireguardPort > 65535) {
      return Errorf("invalid Wireguard port %d", *in.WireguardPort);
    }
    log::Infof("updating Wireguard port %d (old value %d)", *in.WireguardPort, WgPort);
    WgPort = *in.WireguardPort;
    updated = true;
  }

  // A given interface name wins; otherwise an empty stored name gets the default.
  if (in.InterfaceName && *in.InterfaceName != WgIface) {
    log::Infof("updating Wireguard interface %#v (old value %#v)", *in.InterfaceName, WgIface);
    WgIface = *in.InterfaceName;
    updated = true;
  } else if (WgIface.empty()) {
    WgIface = kDefaultWgIface;
    log::Infof("using default Wireguard interface %s", WgIface);
    updated = true;
  }

  if (in.NATExternalIPs && !SameElements(NATExternalIPs, *in.NATExternalIPs)) {
    log::Infof("updating NAT External IP [ %s ] (old value: [ %s ])", JoinSpaces(*in.NATExternalIPs),
               JoinSpaces(NATExternalIPs));
    NATExternalIPs = *in.NATExternalIPs;
    updated = true;
  }

  // A masked key is how user interfaces show a stored key; it is never a key.
  if (in.PreSharedKey && *in.PreSharedKey != kMaskedPreSharedKey && *in.PreSharedKey != PreSharedKey) {
    // An empty key is accepted without parsing and clears the stored key; any other value must
    // parse as a key.
    if (!in.PreSharedKey->empty()) {
      if (auto k = WgKey::Parse(*in.PreSharedKey); !k) return Errorf("invalid pre-shared key: %w", k.error());
    }
    log::Infof("new pre-shared key provided, replacing old key");
    PreSharedKey = *in.PreSharedKey;
    updated = true;
  }

  if (in.RosenpassEnabled && *in.RosenpassEnabled != RosenpassEnabled) {
    log::Infof("switching Rosenpass to %t", *in.RosenpassEnabled);
    RosenpassEnabled = *in.RosenpassEnabled;
    updated = true;
  }
  if (in.RosenpassPermissive && *in.RosenpassPermissive != RosenpassPermissive) {
    log::Infof("switching Rosenpass permissive to %t", *in.RosenpassPermissive);
    RosenpassPermissive = *in.RosenpassPermissive;
    updated = true;
  }
  if (in.LocalMetricsEnabled && *in.LocalMetricsEnabled != LocalMetricsEnabled) {
    log::Infof("switching local metrics to %t", *in.LocalMetricsEnabled);
    LocalMetricsEnabled = *in.LocalMetricsEnabled;
    updated = true;
  }
  if (in.LocalMetricsAddress && *in.LocalMetricsAddress != LocalMetricsAddress) {
    log::Infof("switching local metrics address to %s", *in.LocalMetricsAddress);
    LocalMetricsAddress = *in.LocalMetricsAddress;
    updated = true;
  }

  // NetworkMonitor is optional, so any given value is stored when nothing was stored before.
  if (in.NetworkMonitor && (!NetworkMonitor || *NetworkMonitor != *in.NetworkMonitor)) {
    log::Infof("switching Network Monitor to %t", *in.NetworkMonitor);
    NetworkMonitor = *in.NetworkMonitor;
    updated = true;
  }

  if (in.CustomDNSAddress && *in.CustomDNSAddress != CustomDNSAddress) {
    log::Infof("updating custom DNS address %#v (old value %#v)", *in.CustomDNSAddress, CustomDNSAddress);
    CustomDNSAddress = *in.CustomDNSAddress;
    updated = true;
  }

  // An empty blacklist is refilled with the defaults; extra entries are then appended one at a
  // time, skipping names already present.
  if (IFaceBlackList.empty()) {
    log::Infof("filling in interface blacklist with defaults: [ %s ]", JoinSpaces(DefaultInterfaceBlacklist()));
    IFaceBlackList = DefaultInterfaceBlacklist();
    updated = true;
  }
  for (const auto& entry : in.ExtraIFaceBlackList) {
    if (std::find(IFaceBlackList.begin(), IFaceBlackList.end(), entry) != IFaceBlackList.end()) continue;
    log::Infof("adding new entry to interface blacklist: %s", entry);
    IFaceBlackList.push_back(entry);
    updated = true;
  }

  if (in.DisableAutoConnect && *in.DisableAutoConnect != DisableAutoConnect) {
    log::Infof(*in.DisableAutoConnect ? "turning off automatic connection on startup"
                                      : "enabling automatic connection on startup");
    DisableAutoConnect = *in.DisableAutoConnect;
    updated = true;
  }

  // Optional booleans: a given value that is new or different is stored.
  auto setOpt = [&](std::optional<bool>& field, const std::optional<bool>& given, const char* onTrue,
                    const char* onFalse) {
    // Returns false when nothing was given or the stored value already equals it, so callers can
    // tell when no value was applied.
    if (!given || (field && *field == *given)) return false;
    log::Infof(*given ? onTrue : onFalse);
    field = *given;
    updated = true;
    return true;
  };

  // The fallback runs only when nothing was given and nothing is stored; createNewConfig stores
  // false beforehand, so new files keep the server off.
  if (!setOpt(ServerSSHAllowed, in.ServerSSHAllowed, "enabling SSH server", "disabling SSH server") &&
      !ServerSSHAllowed) {
    // Files from before this setting existed ran an SSH server.
    log::Infof("falling back to enabled SSH server for pre-existing configuration");
    ServerSSHAllowed = true;
    updated = true;
  }
  // Same pattern for remote jobs, but the fallback stores false; a new config already holds false
  // from createNewConfig.
  if (!setOpt(RemoteJobsAllowed, in.RemoteJobsAllowed, "enabling remote jobs", "disabling remote jobs") &&
      !RemoteJobsAllowed) {
    RemoteJobsAllowed = false;
    updated = true;
  }

  // These SSH options stay unset unless given; no default is filled in for them.
  setOpt(EnableSSHRoot, in.EnableSSHRoot, "enabling SSH root login", "disabling SSH root login");
  setOpt(EnableSSHSFTP, in.EnableSSHSFTP, "enabling SSH SFTP subsystem", "disabling SSH SFTP subsystem");
  setOpt(EnableSSHLocalPortForwarding, in.EnableSSHLocalPortForwarding, "enabling SSH local port forwarding",
         "disabling SSH local port forwarding");
  setOpt(EnableSSHRemotePortForwarding, in.EnableSSHRemotePortForwarding, "enabling SSH remote port forwarding",
         "disabling SSH remote port forwarding");
  setOpt(DisableSSHAuth, in.DisableSSHAuth, "disabling SSH authentication", "enabling SSH authentication");
  if (in.SSHJWTCacheTTL && (!SSHJWTCacheTTL || *SSHJWTCacheTTL != *in.SSHJWTCacheTTL)) {
    log::Infof("updating SSH JWT cache TTL to %d seconds", *in.SSHJWTCacheTTL);
    SSHJWTCacheTTL = *in.SSHJWTCacheTTL;
    updated = true;
  }

  // A zero interval counts as unset and gets the default.
  if (in.DNSRouteInterval && *in.DNSRouteInterval != DNSRouteInterval) {
    log::Infof("updating DNS route interval to %s (old value %s)", *in.DNSRouteInterval, DNSRouteInterval);
    DNSRouteInterval = *in.DNSRouteInterval;
    updated = true;
  } else if (DNSRouteInterval.count() == 0) {
    DNSRouteInterval = kDefaultDNSRouteInterval;
    log::Infof("using default DNS route interval %s", DNSRouteInterval);
    updated = true;
  }

  // Works like setOpt for plain booleans, which always hold a value and so have no fallback.
  auto setBool = [&](bool& field, const std::optional<bool>& given, const char* onTrue, const char* onFalse) {
    if (!given || *given == field) return;
    log::Infof(*given ? onTrue : onFalse);
    field = *given;
    updated = true;
  };
  setBool(DisableClientRoutes, in.DisableClientRoutes, "disabling client routes", "enabling client routes");
  setBool(DisableServerRoutes, in.DisableServerRoutes, "disabling server routes", "enabling server routes");
  setBool(DisableDNS, in.DisableDNS, "disabling DNS configuration", "enabling DNS configuration");
  setBool(DisableFirewall, in.DisableFirewall, "disabling firewall configuration", "enabling firewall configuration");
  setBool(BlockLANAccess, in.BlockLANAccess, "blocking LAN access", "allowing LAN access");
  setBool(BlockInbound, in.BlockInbound, "blocking inbound connections", "allowing inbound connections");
  if (in.DisableIPv6 && *in.DisableIPv6 != DisableIPv6) {
    log::Infof("setting IPv6 overlay disabled=%v", *in.DisableIPv6);
    DisableIPv6 = *in.DisableIPv6;
    updated = true;
  }

  if (in.SyncMessageVersion && (!SyncMessageVersion || *SyncMessageVersion != *in.SyncMessageVersion)) {
    log::Infof("setting SyncMessageVersion to %v", *in.SyncMessageVersion);
    SyncMessageVersion = *in.SyncMessageVersion;
    updated = true;
  }

  // After any given value is applied, a notifications field that is still unset defaults to
  // disabled.
  setOpt(DisableNotifications, in.DisableNotifications, "disabling notifications", "enabling notifications");
  if (!DisableNotifications) {
    DisableNotifications = true;
    log::Infof("setting notifications to disabled by default");
    updated = true;
  }

  // Each path is replaced whenever it is given and is counted as a change even when it equals the
  // stored one.
  if (!in.ClientCertKeyPath.empty()) {
    ClientCertKeyPath = in.ClientCertKeyPath;
    updated = true;
  }
  if (!in.ClientCertPath.empty()) {
    ClientCertPath = in.ClientCertPath;
    updated = true;
  }
  // The pair is loaded on every apply once both paths are known; a failure is only logged and
  // leaves ClientCertKeyPair as it was, so apply still succeeds.
  if (!ClientCertPath.empty() && !ClientCertKeyPath.empty()) {
    auto pair = LoadClientCertKeyPair(ClientCertPath, ClientCertKeyPath);
    if (!pair) {
      log::Errorf("Failed to load mTLS cert/key pair: %v", pair.error());
    } else {
      log::Infof("Loaded client mTLS cert/key pair");
      ClientCertKeyPair = std::move(*pair);
    }
  }

  // Each given label is converted to lowercase ASCII, and one invalid label fails the whole apply.
  // Comparison uses the converted forms, so a label given in Unicode that matches its stored ASCII
  // form is not a change.
  if (in.DNSLabels) {
    std::vector<std::string> labels;
    for (const auto& d : *in.DNSLabels) {
      auto ascii = DomainToASCII(d);
      if (!ascii) return Errorf("invalid DNS labels: %w", ascii.error());
      labels.push_back(std::move(*ascii));
    }
    if (!SameElements(DNSLabels, labels)) {
      std::optional<std::vector<std::string>> next = labels;
      log::Infof("updating DNS labels [ %s ] (old value: [ %s ])", JoinReadable(next), JoinReadable(DNSLabels));
      DNSLabels = std::move(next);
      updated = true;
    }
  }

  // An MTU of 0 counts as unset and gets the default.
  if (in.MTU && *in.MTU != MTU) {
    log::Infof("updating MTU to %d (old value %d)", *in.MTU, MTU);
    MTU = *in.MTU;
    updated = true;
  } else if (MTU == 0) {
    MTU = kDefaultMTU;
    log::Infof("using default MTU %d", MTU);
    updated = true;
  }

  // Device-management policies can override the fields above on platforms
  // that have them; Linux has none, so nothing is overridden here and
  // DebugBundleUploadURL stays empty.
  return updated;
}

// ---------------------------------------------------------------- JSON form

namespace {

// Absent optionals are written as JSON null.
json::Value OptBool(const std::optional<bool>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value OptInt(const std::optional<int64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }
json::Value StringList(const std::vector<std::string>& v) {
  json::Value a = json::Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
json::Value OptList(const std::optional<std::vector<std::string>>& v) {
  return v ? StringList(*v) : json::Value(nullptr);
}

// Writes every URL field under its own name; User is always null, and parseURL refuses URLs with
// userinfo.
json::Value URLJson(const std::optional<URL>& u) {
  if (!u) return nullptr;
  json::Value o = json::Value::object();
  o["Scheme"] = u->Scheme;
  o["Opaque"] = u->Opaque;
  o["User"] = nullptr;
  o["Host"] = u->Host;
  o["Path"] = u->Path;
  o["Fragment"] = u->Fragment;
  o["RawQuery"] = u->RawQuery;
  o["RawPath"] = u->RawPath;
  o["RawFragment"] = u->RawFragment;
  o["ForceQuery"] = u->ForceQuery;
  o["OmitHost"] = u->OmitHost;
  return o;
}

// A missing key leaves out untouched, null resets it, and any value that is not a boolean is an
// error.
Error GetOptBool(const json::Value& obj, std::string_view key, std::optional<bool>& out) {
  const json::Value* v = json::Find(obj, key);
  if (!v) return Error();
  if (v->is_null()) {
    out.reset();
    return Error();
  }
  if (!v->is_boolean()) return Errorf("json: field %q is not a boolean", std::string(key));
  out = v->get<bool>();
  return Error();
}

// Same rules as GetOptBool; checking the number itself is left to json::GetInt.
Error GetOptInt(const json::Value& obj, std::string_view key, std::optional<int64_t>& out) {
  const json::Value* v = json::Find(obj, key);
  if (!v) return Error();
  if (v->is_null()) {
    out.reset();
    return Error();
  }
  int64_t n = 0;
  if (auto err = json::GetInt(obj, key, n)) return err;
  out = n;
  return Error();
}

// n starts from the current out, and out is assigned only after the value passes the lo..hi check.
Error GetIntRange(const json::Value& obj, std::string_view key, int64_t lo, int64_t hi, int64_t& out) {
  int64_t n = out;
  if (auto err = json::GetInt(obj, key, n)) return err;
  if (n < lo || n > hi) return Errorf("json: field %q is out of range", std::string(key));
  out = n;
  return Error();
}

// A missing key leaves out untouched and null resets it; otherwise every element must be a string
// or the whole list is refused.
Error GetList(const json::Value& obj, std::string_view key, std::optional<std::vector<std::string>>& out) {
  const json::Value* v = json::Find(obj, key);
  if (!v) return Error();
  if (v->is_null()) {
    out.reset();
    return Error();
  }
  if (!v->is_array()) return Errorf("json: field %q is not a list", std::string(key));
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return Errorf("json: field %q holds a value that is not a string", std::string(key));
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return Error();
}

// Reads a URL object back field by field; any error is prefixed with the outer key, as in
// "ManagementURL: ...".
Error GetURL(const json::Value& obj, std::string_view key, std::optional<URL>& out) {
  const json::Value* v = json::Find(obj, key);
  if (!v) return Error();
  if (v->is_null()) {
    out.reset();
    return Error();
  }
  if (!v->is_object()) return Errorf("json: field %q is not an object", std::string(key));
  URL u;
  for (auto [name, field] : {std::pair{"Scheme", &u.Scheme}, {"Opaque", &u.Opaque}, {"Host", &u.Host},
                             {"Path", &u.Path}, {"Fragment", &u.Fragment}, {"RawQuery", &u.RawQuery},
                             {"RawPath", &u.RawPath}, {"RawFragment", &u.RawFragment}}) {
    if (auto err = json::GetString(*v, name, *field)) return Errorf("%s: %w", std::string(key), err);
  }
  if (auto err = json::GetBool(*v, "ForceQuery", u.ForceQuery)) return Errorf("%s: %w", std::string(key), err);
  if (auto err = json::GetBool(*v, "OmitHost", u.OmitHost)) return Errorf("%s: %w", std::string(key), err);
  out = std::move(u);
  return Error();
}

}  // namespace

// Serializes every field under its own name, with unset optionals as null, and writes the result
// with four-space indentation.
std::string MarshalConfig(const Config& c) {
  json::Value o = json::Value::object();
  o["Name"] = c.Name;
  o["PrivateKey"] = c.PrivateKey;
  o["PreSharedKey"] = c.PreSharedKey;
  o["ManagementURL"] = URLJson(c.ManagementURL);
  o["AdminURL"] = URLJson(c.AdminURL);
  o["WgIface"] = c.WgIface;
  o["WgPort"] = c.WgPort;
  o["NetworkMonitor"] = OptBool(c.NetworkMonitor);
  // An empty blacklist is written as null; UnmarshalConfig then leaves the list empty, and apply
  // refills it with the defaults.
  o["IFaceBlackList"] = c.IFaceBlackList.empty() ? json::Value(nullptr) : StringList(c.IFaceBlackList);
  o["DisableIPv6Discovery"] = c.DisableIPv6Discovery;
  o["RosenpassEnabled"] = c.RosenpassEnabled;
  o["RosenpassPermissive"] = c.RosenpassPermissive;
  o["ServerSSHAllowed"] = OptBool(c.ServerSSHAllowed);
  o["RemoteJobsAllowed"] = OptBool(c.RemoteJobsAllowed);
  o["EnableSSHRoot"] = OptBool(c.EnableSSHRoot);
  o["EnableSSHSFTP"] = OptBool(c.EnableSSHSFTP);
  o["EnableSSHLocalPortForwarding"] = OptBool(c.EnableSSHLocalPortForwarding);
  o["EnableSSHRemotePortForwarding"] = OptBool(c.EnableSSHRemotePortForwarding);
  o["DisableSSHAuth"] = OptBool(c.DisableSSHAuth);
  o["SSHJWTCacheTTL"] = OptInt(c.SSHJWTCacheTTL);
  o["DisableClientRoutes"] = c.DisableClientRoutes;
  o["DisableServerRoutes"] = c.DisableServerRoutes;
  o["DisableDNS"] = c.DisableDNS;
  o["DisableFirewall"] = c.DisableFirewall;
  o["BlockLANAccess"] = c.BlockLANAccess;
  o["BlockInbound"] = c.BlockInbound;
  o["DisableIPv6"] = c.DisableIPv6;
  o["SyncMessageVersion"] = OptInt(c.SyncMessageVersion);
  o["DisableNotifications"] = OptBool(c.DisableNotifications);
  o["DNSLabels"] = OptList(c.DNSLabels);
  o["LocalMetricsEnabled"] = c.LocalMetricsEnabled;
  o["LocalMetricsAddress"] = c.LocalMetricsAddress;
  o["SSHKey"] = c.SSHKey;
  o["NATExternalIPs"] = OptList(c.NATExternalIPs);
  o["CustomDNSAddress"] = c.CustomDNSAddress;
  o["DisableAutoConnect"] = c.DisableAutoConnect;
  // Stored as the raw tick count of the Duration; UnmarshalConfig rebuilds it with
  // Duration(interval) in the same unit.
  o["DNSRouteInterval"] = static_cast<int64_t>(c.DNSRouteInterval.count());
  o["ClientCertPath"] = c.ClientCertPath;
  o["ClientCertKeyPath"] = c.ClientCertKeyPath;
  o["MTU"] = c.MTU;
  return json::Write(o, json::Layout::Indent4NoNewline);
}

// Parses configuration JSON. A null document yields a default Config, and a present field of the
// wrong JSON type fails the whole parse.
Result<Config> UnmarshalConfig(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  Config c;
  if (doc->is_null()) return c;
  if (!doc->is_object()) return NewError("json: cannot decode a non-object into the configuration");
  const json::Value& o = *doc;

  for (auto [key, field] : {std::pair{"Name", &c.Name}, {"PrivateKey", &c.PrivateKey},
                            {"PreSharedKey", &c.PreSharedKey}, {"WgIface", &c.WgIface},
                            {"LocalMetricsAddress", &c.LocalMetricsAddress}, {"SSHKey", &c.SSHKey},
                            {"CustomDNSAddress", &c.CustomDNSAddress}, {"ClientCertPath", &c.ClientCertPath},
                            {"ClientCertKeyPath", &c.ClientCertKeyPath}}) {
    if (auto err = json::GetString(o, key, *field)) return err;
  }
  for (auto [key, field] : {std::pair{"DisableIPv6Discovery", &c.DisableIPv6Discovery},
                            {"RosenpassEnabled", &c.RosenpassEnabled},
                            {"RosenpassPermissive", &c.RosenpassPermissive},
                            {"DisableClientRoutes", &c.DisableClientRoutes},
                            {"DisableServerRoutes", &c.DisableServerRoutes}, {"DisableDNS", &c.DisableDNS},
                            {"DisableFirewall", &c.DisableFirewall}, {"BlockLANAccess", &c.BlockLANAccess},
                            {"BlockInbound", &c.BlockInbound}, {"DisableIPv6", &c.DisableIPv6},
                            {"LocalMetricsEnabled", &c.LocalMetricsEnabled},
                            {"DisableAutoConnect", &c.DisableAutoConnect}}) {
    if (auto err = json::GetBool(o, key, *field)) return err;
  }
  for (auto [key, field] : {std::pair{"NetworkMonitor", &c.NetworkMonitor},
                            {"ServerSSHAllowed", &c.ServerSSHAllowed},
                            {"RemoteJobsAllowed", &c.RemoteJobsAllowed}, {"EnableSSHRoot", &c.EnableSSHRoot},
                            {"EnableSSHSFTP", &c.EnableSSHSFTP},
                            {"EnableSSHLocalPortForwarding", &c.EnableSSHLocalPortForwarding},
                            {"EnableSSHRemotePortForwarding", &c.EnableSSHRemotePortForwarding},
                            {"DisableSSHAuth", &c.DisableSSHAuth},
                            {"DisableNotifications", &c.DisableNotifications}}) {
    if (auto err = GetOptBool(o, key, *field)) return err;
  }
  if (auto err = GetOptInt(o, "SSHJWTCacheTTL", c.SSHJWTCacheTTL)) return err;
  if (auto err = GetOptInt(o, "SyncMessageVersion", c.SyncMessageVersion)) return err;
  if (auto err = GetURL(o, "ManagementURL", c.ManagementURL)) return err;
  if (auto err = GetURL(o, "AdminURL", c.AdminURL)) return err;
  // The blacklist is a plain vector, so a null or missing key leaves it empty.
  std::optional<std::vector<std::string>> blacklist;
  if (auto err = GetList(o, "IFaceBlackList", blacklist)) return err;
  if (blacklist) c.IFaceBlackList = std::move(*blacklist);
  if (auto err = GetList(o, "DNSLabels", c.DNSLabels)) return err;
  if (auto err = GetList(o, "NATExternalIPs", c.NATExternalIPs)) return err;

  // All three start at zero for absent keys; apply later treats zero as unset for MTU and interval
  // and fills in defaults.
  int64_t port = 0, mtu = 0, interval = 0;
  if (auto err = GetIntRange(o, "WgPort", INT32_MIN, INT32_MAX, port)) return err;
  // MTU must fit in uint16_t, while the port only has to fit in 32 bits here; apply checks
  // 0..65535 only when a new port is given.
  if (auto err = GetIntRange(o, "MTU", 0, 65535, mtu)) return err;
  if (auto err = json::GetInt(o, "DNSRouteInterval", interval)) return err;
  c.WgPort = static_cast<int>(port);
  c.MTU = static_cast<uint16_t>(mtu);
  c.DNSRouteInterval = Duration(interval);
  return c;
}

Result<Config> ReadConfig(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return text.error();
  return UnmarshalConfig(*text);
}

// Creates the parent directories with mode 0750 only when the path has a directory part, checks
// the context before writing, then writes the JSON through WriteFileBytes.
Error WriteConfig(const Context& ctx, const std::string& path, const Config& cfg) {
  if (path.find('/') != std::string::npos) {
    if (auto err = fs::MkdirAll(fs::Dir(path), 0750)) return err;
  }
  if (auto err = ctx.Err()) return Errorf("write json start: %w", err);
  return WriteFileBytes(ctx, path, MarshalConfig(cfg));
}

// ---------------------------------------------------------------- create / update

Result<Config> createNewConfig(const ConfigInput& in) {
  // New configs start with the SSH server and remote jobs off and the default port, then apply
  // fills in the rest; whether apply reported a change does not matter here.
  Config cfg;
  cfg.ServerSSHAllowed = false;
  cfg.RemoteJobsAllowed = false;
  cfg.WgPort = kDefaultWgPort;
  auto changed = cfg.apply(in);
  if (!changed) return changed.error();
  return cfg;
}

namespace {

// The file holds the peer's private keys: nobody but its owner may read it.
void RestrictConfigMode(const std::string& path, mode_t mode) {
  // Nothing to do when group and others hold no permission bits; a file with mode 0644 has 044 set
  // and is changed to 0600.
  if ((mode & 077) == 0) return;
  // A failed chmod is only logged, and loading continues with the file as it is.
  if (::chmod(path.c_str(), 0600) != 0) {
    log::Warnf("config file %s is accessible to other users (mode %04o) and could not be restricted: %v", path,
               mode & 07777, ErrnoError(errno));
    return;
  }
  log::Warnf("config file %s was accessible to other users (mode %04o), restricted it to 0600", path,
             mode & 07777);
}

}  // namespace

// A missing file is created from the input and written; an existing one is read, updated by apply
// and written back only when apply reports a change.
Result<Config> UpdateOrCreateConfig(const ConfigInput& in) {
  if (in.ConfigPath.empty()) return NewError("config path is empty");
  struct stat st {};
  bool exists = true;
  // Only ENOENT means the file is absent; any other stat failure stops here instead of writing
  // over a file that may exist.
  if (::stat(in.ConfigPath.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      return Errorf("failed to check if config file exists: %w", PathError("stat", in.ConfigPath, errno));
    }
    exists = false;
  }

  if (!exists) {
    log::Infof("generating new config %s", in.ConfigPath);
    auto cfg = createNewConfig(in);
    if (!cfg) return cfg.error();
    // A new file is always written, using Background() as the context.
    if (auto err = WriteConfig(Background(), in.ConfigPath, *cfg)) return err;
    return cfg;
  }

  // Permissions are tightened before the file's keys are read.
  RestrictConfigMode(in.ConfigPath, st.st_mode);
  auto cfg = ReadConfig(in.ConfigPath);
  if (!cfg) return cfg.error();
  auto changed = cfg->apply(in);
  if (!changed) return changed.error();
  if (*changed) {
    if (auto err = WriteConfig(Background(), in.ConfigPath, *cfg)) return err;
  }
  return cfg;
}

}  // namespace sl::profilemanager
