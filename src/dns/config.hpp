// The DNS configuration of one network map, as the server takes it. The
// engine converts management's messages into these records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/netip.hpp"

namespace sl::dns {

struct SimpleRecord {
  std::string Name;
  int64_t Type = 0;
  std::string Class;  // "IN"
  int64_t TTL = 0;
  std::string RData;  // presentation form
};

struct CustomZone {
  std::string Domain;
  std::vector<SimpleRecord> Records;
  bool SearchDomainDisabled = false;
  bool NonAuthoritative = false;
};

enum class NameServerType : int { Unknown = 0, UDP = 1, TCP = 2 };
// "udp", "tcp" or "unknown".
std::string ToString(NameServerType t);

struct NameServer {
  IPAddr IP;
  NameServerType NSType = NameServerType::UDP;
  int Port = 53;
  // "1.2.3.4:53"
  std::string AddrPort() const;
};

struct NameServerGroup {
  std::vector<NameServer> NameServers;
  bool Primary = false;
  std::vector<std::string> Domains;
  bool SearchDomainsEnabled = false;
};

struct Config {
  bool ServiceEnable = false;
  std::vector<NameServerGroup> NameServerGroups;
  std::vector<CustomZone> CustomZones;
};

// A stable hash of the whole configuration (order-sensitive, as sent).
uint64_t HashConfig(const Config& c);

// What the host's DNS manager applies.
struct DomainConfig {
  bool Disabled = false;
  std::string Domain;  // lower-case, fully qualified
  bool MatchOnly = false;
  friend bool operator==(const DomainConfig&, const DomainConfig&) = default;
};

struct HostDNSConfig {
  std::vector<DomainConfig> Domains;
  bool RouteAll = false;
  IPAddr ServerIP;
  uint16_t ServerPort = 0;
  friend bool operator==(const HostDNSConfig&, const HostDNSConfig&) = default;
};
uint64_t HashHostConfig(const HostDNSConfig& c);

}  // namespace sl::dns
