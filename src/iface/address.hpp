// The overlay address of this peer and the interface's size limits.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/netip.hpp"
#include "core/result.hpp"

namespace sl::iface {

constexpr int DefaultMTU = 1280;
constexpr int MinMTU = 576;
constexpr int MaxMTU = 8192;
constexpr int DefaultWgPort = 51820;
constexpr int DefaultSocks5Port = 1080;

// "wireguard interface not found"
extern const Error ErrIfaceNotFound;

// Accepts 576..8192.
Error ValidateMTU(int mtu);

struct Address {
  IPAddr IP;       // IPv4 overlay address (never IPv4-mapped)
  Prefix Network;  // masked
  std::optional<IPAddr> IPv6;
  std::optional<Prefix> IPv6Net;  // masked

  // "100.64.0.7/10": IP is the address part, Network the masked prefix.
  static Result<Address> ParseWGAddress(std::string_view text);

  // IP with the overlay network's length (100.64.0.7/10).
  Prefix AsPrefix() const { return Prefix(IP, Network.Bits()); }
  std::string String() const { return AsPrefix().String(); }
  bool HasIPv6() const { return IPv6.has_value(); }
  std::optional<Prefix> IPv6Prefix() const;
  std::string IPv6String() const;
  // From the management protocol's compact prefix (address bytes then one
  // length byte); empty input does nothing. Only a real IPv6 address is
  // accepted.
  Error SetIPv6FromCompact(std::span<const uint8_t> compact);
  void ClearIPv6() {
    IPv6.reset();
    IPv6Net.reset();
  }

  friend bool operator==(const Address&, const Address&) = default;
};

}  // namespace sl::iface
