// The compact network map: management may send the components of the whole
// account instead of a ready map; the peer decodes them and computes its own
// view (peers, firewall rules, routes, route firewall rules, DNS, SSH users).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.hpp"
#include "core/duration.hpp"
#include "core/netip.hpp"
#include "core/result.hpp"
#include "management/proto/management.pb.h"

namespace sl::networkmap {

inline constexpr int kCapabilitySourcePrefixes = 1;
inline constexpr int kCapabilityIPv6Overlay = 2;

inline constexpr int64_t kNetworkTypeIPv4 = 1;
inline constexpr int64_t kNetworkTypeIPv6 = 2;
inline constexpr int64_t kNetworkTypeDomain = 3;

inline constexpr int kDirectionIn = 0;
inline constexpr int kDirectionOut = 1;

struct Network {
  std::string Identifier;
  Prefix Net;    // invalid when absent or unparsable
  Prefix NetV6;  // likewise
  std::string Dns;
  uint64_t Serial = 0;
};

struct AccountSettingsInfo {
  bool PeerLoginExpirationEnabled = false;
  Duration PeerLoginExpiration{0};
};

struct DNSSettings {
  std::vector<std::string> DisabledManagementGroups;
};

struct PeerFlags {
  bool ServerSSHAllowed = false;
  bool DisableIPv6 = false;
};

struct PeerSystemMeta {
  std::string WtVersion;
  std::vector<int> Capabilities;
  PeerFlags Flags;
};

struct ProxyMeta {
  bool Embedded = false;
};

struct Peer {
  std::string ID;   // Base64 of the WireGuard key
  std::string Key;  // same as ID
  std::string SSHKey;
  std::string DNSLabel;
  std::string UserID;  // "<env-sso>" for peers added with SSO login
  bool SSHEnabled = false;
  bool LoginExpirationEnabled = false;
  std::optional<Time> LastLogin;
  IPAddr IP;
  IPAddr IPv6;  // invalid when the peer has none
  PeerSystemMeta Meta;
  ProxyMeta Proxy;

  bool HasCapability(int c) const;
};

// A network resource or peer named by a group or a policy; empty Type means
// none (or an invalid one).
struct Resource {
  std::string ID;
  std::string Type;
  bool operator==(const Resource&) const = default;
};

struct Group {
  std::string ID;
  std::string Name;  // "All" for the account's all-peers group
  std::vector<std::string> Peers;
  std::vector<Resource> Resources;
};

struct PortRange {
  uint16_t Start = 0;
  uint16_t End = 0;
  bool Covers(uint16_t p) const { return Start <= p && p <= End; }
  bool operator==(const PortRange&) const = default;
};

struct PolicyRule {
  std::string ID;
  std::string PolicyID;
  bool Enabled = true;
  std::string Action;    // "accept" or "drop"
  std::string Protocol;  // "all", "tcp", "udp", "icmp", "skylace-ssh"
  bool Bidirectional = false;
  std::vector<std::string> Sources;
  std::vector<std::string> Destinations;
  Resource SourceResource;
  Resource DestinationResource;
  std::vector<std::string> Ports;
  std::vector<PortRange> PortRanges;
  std::map<std::string, std::vector<std::string>> AuthorizedGroups;
  std::string AuthorizedUser;
};

struct Policy {
  std::string ID;
  std::string PublicID;
  bool Enabled = true;
  std::vector<std::string> SourcePostureChecks;
  std::vector<PolicyRule> Rules;
};

struct Route {
  std::string ID;
  std::string AccountID;
  std::string NetID;
  std::string Description;
  Prefix Network;  // invalid when absent or unparsable
  std::vector<std::string> Domains;
  bool KeepRoute = false;
  std::string Peer;    // routing peer's key (the peer ID in decoded routes)
  std::string PeerID;  // set on routes made for network resources
  std::vector<std::string> PeerGroups;
  int64_t NetworkType = 0;
  bool Masquerade = false;
  int Metric = 0;
  bool Enabled = false;
  std::vector<std::string> Groups;
  std::vector<std::string> AccessControlGroups;
  bool SkipAutoApply = false;

  bool IsDynamic() const { return NetworkType == kNetworkTypeDomain; }
  // NetID + "|" + the network, or the domains of a domain route.
  std::string HAUniqueID() const;
};

struct NameServer {
  IPAddr IP;
  int64_t NSType = 0;
  int64_t Port = 0;
};

struct NameServerGroup {
  std::string ID;
  std::vector<NameServer> NameServers;
  std::vector<std::string> Groups;
  bool Primary = false;
  std::vector<std::string> Domains;
  bool Enabled = false;
  bool SearchDomainsEnabled = false;
};

struct NetworkResource {
  std::string ID;
  std::string NetworkID;
  std::string AccountID;
  std::string Name;
  std::string Description;
  std::string Type;  // "host", "subnet" or "domain"
  std::string Address;
  std::string Domain;
  Prefix Prefix_;  // invalid unless prefix_cidr parses
  bool Enabled = false;
};

struct NetworkRouter {
  std::string PublicID;
  std::vector<std::string> PeerGroups;
  bool Masquerade = false;
  int Metric = 0;
  bool Enabled = false;
};

struct FirewallRule {
  std::string PolicyID;
  std::string PeerIP;
  int Direction = kDirectionIn;
  std::string Action;
  std::string Protocol;
  std::string Port;
  PortRange PortRange_;
  bool operator==(const FirewallRule&) const = default;
};

struct RouteFirewallRule {
  std::string PolicyID;
  std::string RouteID;
  std::vector<std::string> SourceRanges;
  std::string Action;
  std::string Destination;
  std::string Protocol;
  uint16_t Port = 0;
  PortRange PortRange_;
  std::vector<std::string> Domains;
  bool IsDynamic = false;
  bool operator==(const RouteFirewallRule&) const = default;
};

struct DNSConfig {
  bool ServiceEnable = false;
  std::vector<NameServerGroup> NameServerGroups;
  std::vector<management::CustomZone> CustomZones;
};

// One peer's view of the account.
struct CalculatedMap {
  std::vector<Peer> Peers;
  networkmap::Network Network;
  std::vector<Route> Routes;
  networkmap::DNSConfig DNSConfig;
  std::vector<Peer> OfflinePeers;
  std::vector<FirewallRule> FirewallRules;
  std::vector<RouteFirewallRule> RoutesFirewallRules;
  // Local user name ("*" for any) -> user IDs allowed to log in as it.
  std::map<std::string, std::set<std::string>> AuthorizedUsers;
  bool EnableSSH = false;
};

struct RouteIndex;

struct NetworkMapComponents {
  std::string PeerID;  // the computing peer
  networkmap::Network Network;
  AccountSettingsInfo AccountSettings;
  networkmap::DNSSettings DNSSettings;
  std::string CustomZoneDomain;
  std::unordered_map<std::string, Peer> Peers;
  std::unordered_map<std::string, Group> Groups;
  std::vector<Policy> Policies;  // envelope order
  std::vector<Route> Routes;
  std::vector<NameServerGroup> NameServerGroups;
  std::vector<management::SimpleRecord> AllDNSRecords;
  std::vector<management::CustomZone> AccountZones;
  // Resource ID -> indexes into Policies.
  std::unordered_map<std::string, std::vector<size_t>> ResourcePoliciesMap;
  // Network ID -> router peer ID -> router.
  std::unordered_map<std::string, std::unordered_map<std::string, NetworkRouter>> RoutersMap;
  std::vector<NetworkResource> NetworkResources;
  std::unordered_map<std::string, std::vector<std::string>> GroupIDToUserIDs;
  std::unordered_set<std::string> AllowedUserIDs;
  // Posture check ID -> peers that fail it.
  std::unordered_map<std::string, std::unordered_set<std::string>> PostureFailedPeers;
  std::unordered_map<std::string, Peer> RouterPeers;
  // The instant login expiry is judged at; the zero value means the clock.
  Time Now;

  // Computes PeerID's view. Fails only when ctx ends first.
  Result<CalculatedMap> Calculate(const Context& ctx) const;

  // Whether PeerID takes IPv6 routes and addresses.
  bool IncludeIPv6() const;

  // Routes by routing peer, built from Routes on first use and then reused
  // (so one object is not calculated from two threads at once). Call
  // InvalidateRouteIndex after changing Routes or Groups of an object already
  // calculated.
  void InvalidateRouteIndex() { routeIndex_.reset(); }
  const RouteIndex& routeIndex() const;

 private:
  mutable std::shared_ptr<const RouteIndex> routeIndex_;
};

Result<NetworkMapComponents> DecodeEnvelope(const Context& ctx, const management::NetworkMapEnvelope& env);

struct EnvelopeResult {
  management::NetworkMap NetworkMap;
  std::shared_ptr<const NetworkMapComponents> Components;
};

// localKey is the peer's own public key (Base64); dnsDomain names the mesh
// domain the remote peers' fqdn is built in.
Result<EnvelopeResult> EnvelopeToNetworkMap(const Context& ctx, const management::NetworkMapEnvelope& env,
                                            const std::string& localKey, const std::string& dnsDomain);

// Whether an agent version supports native SSH and port ranges in rules.
struct FirewallFeatures {
  bool NativeSSH = false;
  bool PortRanges = false;
};
FirewallFeatures PeerSupportedFirewallFeatures(const std::string& version);

// The peer's login has expired at now (only SSO peers with expiry enabled).
bool LoginExpired(const Peer& p, Duration expiresAfter, const Time& now);

}  // namespace sl::networkmap
