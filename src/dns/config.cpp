/*
 * Hashes DNS configurations into 64-bit values and gives name servers their address text. Each
 * hash feeds the fields through a Hasher in a fixed order. A count precedes every list and a
 * length precedes every string, so configurations whose contents would concatenate to the same
 * bytes still hash differently. Changing which fields are fed, or their order, changes every hash.
 */
#include "dns/config.hpp"

#include "core/format.hpp"

namespace sl::dns {

namespace {

// FNV-1a over a length-prefixed encoding, so field boundaries count.
struct Hasher {
  // This is the 64-bit FNV offset basis. Each byte is XORed in and then multiplied by the 64-bit
  // FNV prime.
  uint64_t h = 1469598103934665603ull;
  void Bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
      h ^= b[i];
      h *= 1099511628211ull;
    }
  }
  // Feeds the integer's in-memory bytes, so the result depends on the host's byte order.
  void U64(uint64_t v) { Bytes(&v, sizeof v); }
  void Str(std::string_view s) {
    // The length prefix keeps ["ab","c"] and ["a","bc"] apart.
    U64(s.size());
    Bytes(s.data(), s.size());
  }
  void Bool(bool b) { U64(b ? 1 : 0); }
};

}  // namespace

std::string ToString(NameServerType t) {
  switch (t) {
    case NameServerType::UDP:
      return "udp";
    case NameServerType::TCP:
      return "tcp";
    default:
      return "unknown";
  }
}

std::string NameServer::AddrPort() const { return IPAddrPort(IP, static_cast<uint16_t>(Port)).String(); }

uint64_t HashConfig(const Config& c) {
  Hasher h;
  h.Bool(c.ServiceEnable);
  h.U64(c.NameServerGroups.size());
  for (const auto& g : c.NameServerGroups) {
    h.U64(g.NameServers.size());
    for (const auto& ns : g.NameServers) {
      // Addresses are hashed by their text form, together with type and port.
      h.Str(ns.IP.String());
      h.U64(static_cast<uint64_t>(ns.NSType));
      h.U64(static_cast<uint64_t>(ns.Port));
    }
    h.Bool(g.Primary);
    h.U64(g.Domains.size());
    for (const auto& d : g.Domains) h.Str(d);
    h.Bool(g.SearchDomainsEnabled);
  }
  h.U64(c.CustomZones.size());
  for (const auto& z : c.CustomZones) {
    h.Str(z.Domain);
    h.U64(z.Records.size());
    for (const auto& r : z.Records) {
      h.Str(r.Name);
      h.U64(static_cast<uint64_t>(r.Type));
      h.Str(r.Class);
      h.U64(static_cast<uint64_t>(r.TTL));
      h.Str(r.RData);
    }
    h.Bool(z.SearchDomainDisabled);
    h.Bool(z.NonAuthoritative);
  }
  return h.h;
}

uint64_t HashHostConfig(const HostDNSConfig& c) {
  Hasher h;
  h.U64(c.Domains.size());
  for (const auto& d : c.Domains) {
    h.Bool(d.Disabled);
    h.Str(d.Domain);
    h.Bool(d.MatchOnly);
  }
  h.Bool(c.RouteAll);
  // An invalid server address hashes the same as an empty string.
  h.Str(c.ServerIP.IsValid() ? c.ServerIP.String() : "");
  h.U64(c.ServerPort);
  return h.h;
}

}  // namespace sl::dns
