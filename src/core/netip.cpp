/*
 * Parses, classifies, prints and orders IP addresses, prefixes and address:port pairs. IPAddr
 * keeps up to 16 bytes plus a bit length of 0, 32 or 128, and the other types build on it. Prefix
 * pairs an address with a length and checks membership byte by byte against Raw16. IPAddrPort
 * places SplitHostPort and JoinHostPort around IPAddr's own Parse and String. Text output is
 * written into stack buffers by small helpers, and the compact prefix encoding is the raw address
 * bytes followed by a length byte.
 */
#include "core/netip.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "core/format.hpp"

namespace sl {

IPAddr IPAddr::FromBytes(std::span<const uint8_t> b) {
  // Any length other than 4 or 16, including empty, yields the zero value, which IsValid rejects.
  if (b.size() == 4) return V4(b[0], b[1], b[2], b[3]);
  if (b.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::memcpy(a.data(), b.data(), 16);
    return V6(a);
  }
  return IPAddr();
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  std::string s(text);
  // inet_pton stops at a NUL: "1.2.3.4\0junk" must not pass as 1.2.3.4.
  if (s.find('\0') != std::string::npos) return Errorf("ParseAddr(%q): unable to parse IP", s);
  if (s.find('%') != std::string::npos) return Errorf("ParseAddr(%q): IPv6 zones are not supported", s);
  // Text without a colon can only be IPv4. Anything with a colon goes to the IPv6 parser, which
  // also accepts forms such as ::ffff:1.2.3.4.
  if (s.find(':') == std::string::npos) {
    // inet_pton accepts only the strict dotted-quad form, as wanted.
    uint8_t b[4];
    if (inet_pton(AF_INET, s.c_str(), b) != 1) return Errorf("ParseAddr(%q): unable to parse IP", s);
    return V4(b[0], b[1], b[2], b[3]);
  }
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return Errorf("ParseAddr(%q): unable to parse IP", s);
  return V6(b);
}

uint32_t IPAddr::V4HostOrder() const {
  return (uint32_t(b_[0]) << 24) | (uint32_t(b_[1]) << 16) | (uint32_t(b_[2]) << 8) | b_[3];
}

// bits_ / 8 is 4 or 16 for valid addresses and 0 for the zero value, which gives an empty span.
std::span<const uint8_t> IPAddr::Bytes() const { return std::span<const uint8_t>(b_.data(), bits_ / 8); }

bool IPAddr::IsUnspecified() const {
  // The zero value has no bytes and would otherwise pass the loop, so it is excluded first.
  if (!IsValid()) return false;
  for (uint8_t x : Bytes()) {
    if (x) return false;
  }
  return true;
}

bool IPAddr::IsLoopback() const {
  if (Is4()) return b_[0] == 127;
  if (!Is6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (b_[i]) return false;
  }
  return b_[15] == 1;
}

bool IPAddr::IsMulticast() const {
  if (Is4()) return (b_[0] & 0xf0) == 0xe0;
  return Is6() && b_[0] == 0xff;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (Is4()) return b_[0] == 169 && b_[1] == 254;
  return Is6() && b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsPrivate() const {
  if (Is4()) {
    // 10/8, 172.16/12 and 192.168/16 for IPv4; fc00::/7 for IPv6.
    return b_[0] == 10 || (b_[0] == 172 && (b_[1] & 0xf0) == 16) || (b_[0] == 192 && b_[1] == 168);
  }
  return Is6() && (b_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid() || IsUnspecified() || IsLoopback() || IsMulticast() || IsLinkLocalUnicast()) return false;
  if (Is4() && b_[0] == 255 && b_[1] == 255 && b_[2] == 255 && b_[3] == 255) return false;
  return true;
}

namespace {

// Written by hand: addresses are printed per rule and per peer of large maps,
// where the general formatter cost more than the rest of the work.
char* putDecimal(char* p, uint8_t v) {
  // No leading zeros: 105 writes 1, then 105/10%10 = 0, then 5, while 7 writes just 7.
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

char* putDotted(char* p, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) *p++ = '.';
    p = putDecimal(p, b[i]);
  }
  return p;
}

char* putHex(char* p, uint16_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  bool started = false;
  for (int shift = 12; shift >= 0; shift -= 4) {
    const unsigned d = (v >> shift) & 0xf;
    // Leading zero nibbles are skipped, but the last nibble is always written, so 0 prints as "0"
    // and 0x0db8 prints as "db8".
    if (d == 0 && !started && shift != 0) continue;
    started = true;
    *p++ = kDigits[d];
  }
  return p;
}

}  // namespace

std::string IPAddr::String() const {
  char buf[48];
  char* p = buf;
  if (Is4()) return std::string(buf, putDotted(p, b_.data()));
  if (!Is6()) return "invalid IP";
  // IPv4-mapped addresses print their last four bytes dotted after the ::ffff: prefix.
  if (Is4In6()) {
    for (char c : std::string_view("::ffff:")) *p++ = c;
    return std::string(buf, putDotted(p, b_.data() + 12));
  }
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>((b_[2 * i] << 8) | b_[2 * i + 1]);
  // Longest run of two or more zero groups, first one on ties.
  int bestStart = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Requiring two or more groups leaves a single zero group written as 0. The strict > keeps the
    // first run on ties, so 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > bestLen && j - i >= 2) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      *p++ = ':';
      *p++ = ':';
      // Jumps past the rest of the run; the loop's ++i then lands on the first group after it.
      i += bestLen - 1;
      continue;
    }
    // A colon separates groups except at the start and right after "::", so the all-zero address
    // prints as just "::".
    if (p != buf && p[-1] != ':') *p++ = ':';
    p = putHex(p, w[i]);
  }
  return std::string(buf, p);
}

std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
  // Bit length decides first, so the zero value sorts before every IPv4 address and all IPv4
  // addresses sort before IPv6. Within a family, the bytes compare in order.
  if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
  return a.b_ <=> b.b_;
}

// ---- Prefix

Prefix::Prefix(IPAddr a, int bits) : addr_(a), bits_(bits) {}

Result<Prefix> Prefix::Parse(std::string_view text) {
  std::string s(text);
  // The last slash splits the address from the length, so an address part that contains a slash
  // fails in IPAddr::Parse.
  auto slash = s.rfind('/');
  if (slash == std::string::npos) return Errorf("netip.ParsePrefix(%q): no '/'", s);
  auto addr = IPAddr::Parse(std::string_view(s).substr(0, slash));
  if (!addr) return Errorf("netip.ParsePrefix(%q): %v", s, addr.error());
  std::string bitsText = s.substr(slash + 1);
  // The length must be one to three decimal digits with no leading zero: "0" is allowed, but "08"
  // and "+8" are not.
  if (bitsText.empty() || bitsText.size() > 3 || (bitsText.size() > 1 && bitsText[0] == '0')) {
    return Errorf("netip.ParsePrefix(%q): bad bits after slash: %q", s, bitsText);
  }
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return Errorf("netip.ParsePrefix(%q): bad bits after slash: %q", s, bitsText);
    bits = bits * 10 + (c - '0');
  }
  // The limit follows the address family, 32 for IPv4 and 128 for IPv6. The address keeps any host
  // bits.
  if (bits > addr->BitLen()) return Errorf("netip.ParsePrefix(%q): prefix length out of range", s);
  return Prefix(*addr, bits);
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  // auto copies the array, so clearing bits leaves addr_ untouched.
  auto raw = addr_.Raw16();
  int total = addr_.BitLen();
  for (int i = bits_; i < total; ++i) raw[i / 8] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  IPAddr a = addr_.Is4() ? IPAddr::V4(raw[0], raw[1], raw[2], raw[3]) : IPAddr::V6(raw);
  return Prefix(a, bits_);
}

bool Prefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.BitLen() != addr_.BitLen()) return false;
  const auto& a = addr_.Raw16();
  const auto& b = ip.Raw16();
  // Whole bytes are compared with memcmp and the leftover bits with a mask: for /20, full is 2,
  // rem is 4 and the mask is 0xf0. A /0 compares nothing and contains every address of its family.
  int full = bits_ / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<size_t>(full)) != 0) return false;
  int rem = bits_ % 8;
  if (rem == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rem));
  return (a[full] & mask) == (b[full] & mask);
}

bool Prefix::Overlaps(const Prefix& o) const {
  if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
  // Two prefixes overlap exactly when their first min(bits) bits agree, which is what containment
  // at the shorter length tests.
  int bits = bits_ < o.bits_ ? bits_ : o.bits_;
  return Prefix(addr_, bits).Contains(o.addr_);
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

// ---- IPAddrPort

Error SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  std::string s(hp);
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string::npos) return Errorf("address %s: missing ']' in address", s);
    if (close + 1 >= s.size() || s[close + 1] != ':') return Errorf("address %s: missing port in address", s);
    host = s.substr(1, close - 1);
    port = s.substr(close + 2);
    return Error();
  }
  auto colon = s.rfind(':');
  if (colon == std::string::npos) return Errorf("address %s: missing port in address", s);
  // An unbracketed host may not contain a colon, so bare IPv6 such as ::1:80 is refused rather
  // than split at its last colon.
  if (s.find(':') != colon) return Errorf("address %s: too many colons in address", s);
  host = s.substr(0, colon);
  port = s.substr(colon + 1);
  return Error();
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Any host with a colon is bracketed, so ("::1", "80") gives "[::1]:80".
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Result<IPAddrPort> IPAddrPort::Parse(std::string_view text) {
  std::string host, port;
  if (auto err = SplitHostPort(text, host, port)) return err;
  auto ip = IPAddr::Parse(host);
  if (!ip) return ip.error();
  // The port must be one to five digits and at most 65535. Leading zeros are accepted, so "080" is
  // port 80.
  if (port.empty() || port.size() > 5) return Errorf("invalid port %q parsing %q", port, std::string(text));
  uint32_t p = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return Errorf("invalid port %q parsing %q", port, std::string(text));
    p = p * 10 + static_cast<uint32_t>(c - '0');
  }
  if (p > 65535) return Errorf("invalid port %q parsing %q", port, std::string(text));
  return IPAddrPort(*ip, static_cast<uint16_t>(p));
}

std::string IPAddrPort::String() const { return JoinHostPort(addr_.String(), std::to_string(port_)); }

// ---- compact prefix

std::string EncodeCompactPrefix(const Prefix& p) {
  // An invalid prefix encodes as the empty string.
  if (!p.IsValid()) return {};
  auto b = p.Addr().Bytes();
  std::string out(reinterpret_cast<const char*>(b.data()), b.size());
  out += static_cast<char>(p.Bits());
  return out;
}

Result<Prefix> DecodeCompactPrefix(std::span<const uint8_t> b) {
  // A length of 5 means IPv4 and 17 means IPv6; the address is every byte except the last.
  if (b.size() != 5 && b.size() != 17) return Errorf("invalid compact prefix length %d", b.size());
  IPAddr a = IPAddr::FromBytes(b.first(b.size() - 1));
  int bits = b.back();
  if (bits > a.BitLen()) return Errorf("invalid compact prefix length byte %d for %s", bits, a.String());
  return Prefix(a, bits);
}

}  // namespace sl
