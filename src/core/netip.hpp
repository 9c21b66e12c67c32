// IP addresses, prefixes and address:port pairs with canonical text forms.
// IPv4 prints dotted; IPv6 in the compressed form of RFC 5952 (IPv4-mapped
// addresses as ::ffff:a.b.c.d). Unmap() turns mapped addresses into IPv4.
#pragma once

#include <array>
#include <bit>
#include <compare>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace sl {

class IPAddr {
 public:
  IPAddr() = default;  // invalid (the zero value)
  // Inline: packet paths build addresses per packet.
  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    IPAddr ip;
    ip.b_[0] = a;
    ip.b_[1] = b;
    ip.b_[2] = c;
    ip.b_[3] = d;
    ip.bits_ = 32;
    return ip;
  }
  static IPAddr V4(uint32_t hostOrder) {
    return V4(static_cast<uint8_t>(hostOrder >> 24), static_cast<uint8_t>(hostOrder >> 16),
              static_cast<uint8_t>(hostOrder >> 8), static_cast<uint8_t>(hostOrder));
  }
  static IPAddr V6(const std::array<uint8_t, 16>& b) {
    IPAddr ip;
    ip.b_ = b;
    ip.bits_ = 128;
    return ip;
  }
  // From address bytes in network order (4 or 16 of them at p); built in
  // registers, as packet decoders want.
  static IPAddr V4Bytes(const uint8_t* p) {
    IPAddr ip;
    if constexpr (std::endian::native == std::endian::little) {
      uint32_t v;
      std::memcpy(&v, p, 4);
      const uint64_t w[2] = {v, 0};
      std::memcpy(ip.b_.data(), w, 16);
    } else {
      std::memcpy(ip.b_.data(), p, 4);
    }
    ip.bits_ = 32;
    return ip;
  }
  static IPAddr V6Bytes(const uint8_t* p) {
    IPAddr ip;
    std::memcpy(ip.b_.data(), p, 16);
    ip.bits_ = 128;
    return ip;
  }
  // 4 or 16 bytes; any other length gives an invalid address.
  static IPAddr FromBytes(std::span<const uint8_t> b);
  static Result<IPAddr> Parse(std::string_view text);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const {
    if (!Is6()) return false;
    for (int i = 0; i < 10; ++i) {
      if (b_[i] != 0) return false;
    }
    return b_[10] == 0xff && b_[11] == 0xff;
  }
  IPAddr Unmap() const { return Is4In6() ? V4(b_[12], b_[13], b_[14], b_[15]) : *this; }
  int BitLen() const { return bits_; }

  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsMulticast() const;
  bool IsLinkLocalUnicast() const;
  bool IsPrivate() const;
  bool IsGlobalUnicast() const;

  // 4 or 16 bytes.
  std::span<const uint8_t> Bytes() const;
  const std::array<uint8_t, 16>& Raw16() const { return b_; }
  uint32_t V4HostOrder() const;

  std::string String() const;  // "invalid IP" for the zero value

  friend std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b);
  // Word-wise: the defaulted form called memcmp, on packet paths.
  friend bool operator==(const IPAddr& a, const IPAddr& b) {
    uint64_t x[2], y[2];
    std::memcpy(x, a.b_.data(), 16);
    std::memcpy(y, b.b_.data(), 16);
    return ((x[0] ^ y[0]) | (x[1] ^ y[1])) == 0 && a.bits_ == b.bits_;
  }

 private:
  // IPv4 stored in the first four bytes.
  std::array<uint8_t, 16> b_{};
  uint8_t bits_ = 0;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(IPAddr a, int bits);
  // "a/b"; the address part may have host bits set (see Masked).
  static Result<Prefix> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  const IPAddr& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  Prefix Masked() const;
  bool Contains(const IPAddr& ip) const;
  bool Overlaps(const Prefix& o) const;
  bool IsSingleIP() const { return IsValid() && bits_ == addr_.BitLen(); }

  std::string String() const;

  friend auto operator<=>(const Prefix& a, const Prefix& b) = default;
  friend bool operator==(const Prefix& a, const Prefix& b) = default;

 private:
  IPAddr addr_;
  int bits_ = -1;
};

class IPAddrPort {
 public:
  IPAddrPort() = default;
  IPAddrPort(IPAddr a, uint16_t port) : addr_(a), port_(port) {}
  // "1.2.3.4:80" or "[::1]:80".
  static Result<IPAddrPort> Parse(std::string_view text);

  bool IsValid() const { return addr_.IsValid(); }
  const IPAddr& Addr() const { return addr_; }
  uint16_t Port() const { return port_; }
  std::string String() const;

  friend auto operator<=>(const IPAddrPort& a, const IPAddrPort& b) = default;
  friend bool operator==(const IPAddrPort& a, const IPAddrPort& b) = default;

 private:
  IPAddr addr_;
  uint16_t port_ = 0;
};

// Compact prefix: the address bytes (4 or 16) followed by one prefix-length
// byte.
std::string EncodeCompactPrefix(const Prefix& p);
Result<Prefix> DecodeCompactPrefix(std::span<const uint8_t> b);

// Splits "host:port" (host may be bracketed); the port text is not checked.
Error SplitHostPort(std::string_view hostport, std::string& host, std::string& port);
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace sl
