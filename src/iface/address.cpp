/*
 * Parses and checks this peer's overlay addresses and MTU limits, including IPv4 given in
 * IPv4-mapped IPv6 form.
 */
#include "iface/address.hpp"

#include "core/format.hpp"

namespace sl::iface {

const Error ErrIfaceNotFound = NewError("wireguard interface not found");

Error ValidateMTU(int mtu) {
  // Both bounds are inclusive, so 576 and 8192 pass.
  if (mtu < MinMTU) return Errorf("MTU %d below minimum (%d bytes)", mtu, MinMTU);
  if (mtu > MaxMTU) return Errorf("MTU %d exceeds maximum supported size (%d bytes)", mtu, MaxMTU);
  return Error();
}

Result<Address> Address::ParseWGAddress(std::string_view text) {
  auto p = Prefix::Parse(text);
  if (!p) return p.error();
  Address a;
  a.IP = p->Addr().Unmap();
  a.Network = Prefix(a.IP, p->Addr().Is4In6() ? p->Bits() - 96 : p->Bits()).Masked();
  return a;
}

std::optional<Prefix> Address::IPv6Prefix() const {
  if (!IPv6 || !IPv6Net) return std::nullopt;
  // The host address keeps its own bits with the network's length, unlike the masked IPv6Net.
  return Prefix(*IPv6, IPv6Net->Bits());
}

std::string Address::IPv6String() const {
  auto p = IPv6Prefix();
  return p ? p->String() : std::string();
}

Error Address::SetIPv6FromCompact(std::span<const uint8_t> compact) {
  if (compact.empty()) return Error();
  auto p = DecodeCompactPrefix(compact);
  if (!p) return Errorf("decode v6 overlay address: %w", p.error());
  // IPv4-mapped addresses are rejected here, so IPv6 never holds an IPv4 address.
  if (!p->Addr().Is6() || p->Addr().Is4In6()) return Errorf("expected IPv6 address, got %s", p->Addr().String());
  IPv6 = p->Addr();
  IPv6Net = p->Masked();
  return Error();
}

}  // namespace sl::iface
