// Decoding of the compact envelope into NetworkMapComponents. Only a missing
// full payload fails; anything else malformed is skipped with a warning so a
// partly broken envelope still yields a map.
#include <limits>

#include "core/log.hpp"
#include "core/wgkey.hpp"
#include "management/networkmap/networkmap.hpp"

namespace sl::networkmap {
namespace {

// Rebuilds NetworkMapComponents from the envelope's full payload. Peers are decoded first and
// their positions recorded in a PeerIndex. Groups, resources, routes, routers, posture results and
// router peers refer to peers by index into the envelope's peer list, and an index whose peer was
// skipped resolves to nothing. Each policy is decoded into a single rule. The resource-to-policy
// map starts from the server's list and is then overridden per resource by scanning the decoded
// policies. Malformed ports, prefixes and indexes are dropped; only a missing full payload or a
// finished context fails.
constexpr uint32_t kMaxPort = 65535;

// Empty or unparsable text yields a default Prefix, which callers treat as absent.
Prefix parsePrefix(const std::string& text) {
  if (text.empty()) return {};
  auto p = Prefix::Parse(text);
  return p.ok() ? *p : Prefix{};
}

// Maps an envelope peer position to the decoded peer ID. A skipped peer leaves an empty string at
// its position.
class PeerIndex {
 public:
  void Assign(size_t idx, std::string id) {
    // Grows on demand, so Assign works even without a prior SetSize.
    if (ids_.size() <= idx) ids_.resize(idx + 1);
    ids_[idx] = std::move(id);
  }
  void SetSize(size_t n) { ids_.resize(n); }
  // Empty for an index outside the list or one whose entry was skipped.
  const std::string* Lookup(uint32_t idx) const {
    if (idx >= ids_.size() || ids_[idx].empty()) return nullptr;
    return &ids_[idx];
  }

 private:
  std::vector<std::string> ids_;
};

// Used only to build warning text about a rejected compact resource.
std::string resourceText(const management::ResourceCompact& r) {
  return Sprintf("{type:%s peer_index_set:%t peer_index:%d id:%s}", r.type(), r.peer_index_set(),
                 r.peer_index(), r.id());
}

// Valid types: host, subnet, domain (by id) and peer (by index).
std::optional<Resource> decodeResource(const management::ResourceCompact& r, const PeerIndex& idx) {
  // A peer resource resolves to the ID at its index and is rejected when the index is unset or
  // points at a skipped peer. Host, subnet and domain keep the compact id, and any other type is
  // rejected.
  const std::string& t = r.type();
  if (t == "peer") {
    if (!r.peer_index_set()) return std::nullopt;
    const std::string* id = idx.Lookup(r.peer_index());
    if (id == nullptr) return std::nullopt;
    return Resource{*id, t};
  }
  if (t == "host" || t == "subnet" || t == "domain") return Resource{r.id(), t};
  return std::nullopt;
}

// Returns nothing for a key that is not exactly WgKey::kSize bytes or an address that is not 4 or
// 16 bytes. The base64 of the raw key serves as both ID and Key, which is why convert normalizes
// the local key the same way.
std::optional<Peer> decodePeer(size_t i, const management::PeerCompact& pc) {
  if (pc.wg_pub_key().size() != WgKey::kSize) {
    log::Warnf("envelope: peers[%d] wg_pub_key length %d (want 32), skipping", i, pc.wg_pub_key().size());
    return std::nullopt;
  }
  Peer p;
  p.ID = Base64Encode(pc.wg_pub_key());
  p.Key = p.ID;
  const auto* ipb = reinterpret_cast<const uint8_t*>(pc.ip().data());
  p.IP = IPAddr::FromBytes({ipb, pc.ip().size()}).Unmap();
  if (!p.IP.IsValid()) {
    // A peer without an overlay address cannot be given rules or routes.
    log::Warnf("envelope: peers[%d] ip length %d (want 4 or 16), skipping", i, pc.ip().size());
    return std::nullopt;
  }
  // IPv6 is optional and is taken only at exactly 16 bytes; other lengths leave it unset without a
  // warning.
  if (pc.ipv6().size() == 16) {
    const auto* b = reinterpret_cast<const uint8_t*>(pc.ipv6().data());
    p.IPv6 = IPAddr::FromBytes({b, 16});
  }
  p.SSHKey = pc.ssh_pub_key();
  p.DNSLabel = pc.dns_label();
  // Only the SSO flag is carried, so SSO-added peers get the fixed UserID "<env-sso>" and others
  // keep an empty one.
  if (pc.added_with_sso_login()) p.UserID = "<env-sso>";
  p.SSHEnabled = pc.ssh_enabled();
  p.LoginExpirationEnabled = pc.login_expiration_enabled();
  // Zero means no login time was sent, and LastLogin keeps its default.
  if (pc.last_login_unix_nano() != 0) p.LastLogin = Time::FromUnixNanos(pc.last_login_unix_nano());
  p.Meta.WtVersion = pc.agent_version();
  if (pc.supports_source_prefixes()) p.Meta.Capabilities.push_back(kCapabilitySourcePrefixes);
  if (pc.supports_ipv6()) p.Meta.Capabilities.push_back(kCapabilityIPv6Overlay);
  p.Meta.Flags.ServerSSHAllowed = pc.server_ssh_allowed();
  p.Proxy.Embedded = pc.proxy_embedded();
  return p;
}

// Reverse of protocolEnum in convert. Any other value, including ALL and UNKNOWN, becomes "all".
std::string protocolText(management::RuleProtocol p) {
  switch (p) {
    case management::TCP: return "tcp";
    case management::UDP: return "udp";
    case management::ICMP: return "icmp";
    case management::SKYLACE_SSH: return "skylace-ssh";
    default: return "all";
  }
}

// Each compact policy becomes an enabled Policy with exactly one rule, and the policy and rule
// share the compact id. A resource that fails decodeResource becomes an empty Resource rather than
// being dropped.
Policy decodePolicy(size_t i, const management::PolicyCompact& pc, const PeerIndex& idx) {
  Policy p;
  p.ID = pc.id();
  p.PublicID = pc.id();
  p.Enabled = true;
  p.SourcePostureChecks.assign(pc.source_posture_check_ids().begin(), pc.source_posture_check_ids().end());
  PolicyRule r;
  r.ID = pc.id();
  r.PolicyID = pc.id();
  r.Enabled = true;
  r.Action = pc.action() == management::DROP ? "drop" : "accept";
  r.Protocol = protocolText(pc.protocol());
  r.Bidirectional = pc.bidirectional();
  r.Sources.assign(pc.source_group_ids().begin(), pc.source_group_ids().end());
  r.Destinations.assign(pc.destination_group_ids().begin(), pc.destination_group_ids().end());
  if (pc.has_source_resource()) r.SourceResource = decodeResource(pc.source_resource(), idx).value_or(Resource{});
  if (pc.has_destination_resource()) {
    r.DestinationResource = decodeResource(pc.destination_resource(), idx).value_or(Resource{});
  }
  // Ports arrive as uint32. Anything above 65535, such as 70000, is skipped with a warning.
  for (uint32_t port : pc.ports()) {
    if (port > kMaxPort) {
      log::Warnf("envelope: policies[%d] port %d out of range, skipping", i, port);
      continue;
    }
    r.Ports.push_back(std::to_string(port));
  }
  for (const auto& pr : pc.port_ranges()) {
    // A range is skipped when either end exceeds 65535 or start is greater than end, as in 443-80.
    // After this check the uint16_t casts cannot truncate.
    if (pr.start() > kMaxPort || pr.end() > kMaxPort || pr.start() > pr.end()) {
      log::Warnf("envelope: policies[%d] port range %d-%d invalid, skipping", i, pr.start(), pr.end());
      continue;
    }
    r.PortRanges.push_back({static_cast<uint16_t>(pr.start()), static_cast<uint16_t>(pr.end())});
  }
  for (const auto& [gid, names] : pc.authorized_groups()) {
    r.AuthorizedGroups[gid].assign(names.names().begin(), names.names().end());
  }
  r.AuthorizedUser = pc.authorized_user();
  p.Rules.push_back(std::move(r));
  return p;
}

// An unset peer index leaves Peer empty. An index naming a skipped or unknown peer also leaves it
// empty, but with a warning.
Route decodeRoute(size_t i, const management::RouteRaw& rr, const PeerIndex& idx) {
  Route r;
  r.ID = rr.id();
  r.NetID = rr.net_id();
  r.Description = rr.description();
  r.Network = parsePrefix(rr.network_cidr());
  r.Domains.assign(rr.domains().begin(), rr.domains().end());
  r.KeepRoute = rr.keep_route();
  if (rr.peer_index_set()) {
    if (const std::string* id = idx.Lookup(rr.peer_index())) {
      r.Peer = *id;
    } else {
      log::Warnf("envelope: routes[%d] peer index %d unknown, no routing peer", i, rr.peer_index());
    }
  }
  r.PeerGroups.assign(rr.peer_group_ids().begin(), rr.peer_group_ids().end());
  r.NetworkType = rr.network_type();
  r.Masquerade = rr.masquerade();
  r.Metric = rr.metric();
  r.Enabled = rr.enabled();
  r.Groups.assign(rr.group_ids().begin(), rr.group_ids().end());
  r.AccessControlGroups.assign(rr.access_control_group_ids().begin(), rr.access_control_group_ids().end());
  r.SkipAutoApply = rr.skip_auto_apply();
  return r;
}

// Nameservers whose IP text does not parse are dropped without a warning.
NameServerGroup decodeNSGroup(const management::NameServerGroupRaw& g) {
  NameServerGroup n;
  n.ID = g.id();
  for (const auto& ns : g.nameservers()) {
    auto ip = IPAddr::Parse(ns.ip());
    if (!ip.ok()) continue;
    n.NameServers.push_back({*ip, ns.nstype(), ns.port()});
  }
  n.Groups.assign(g.group_ids().begin(), g.group_ids().end());
  n.Primary = g.primary();
  n.Domains.assign(g.domains().begin(), g.domains().end());
  n.Enabled = g.enabled();
  n.SearchDomainsEnabled = g.search_domains_enabled();
  return n;
}

NetworkResource decodeResourceRaw(const management::NetworkResourceRaw& r) {
  NetworkResource n;
  n.ID = r.id();
  n.NetworkID = r.network_seq();
  n.Name = r.name();
  n.Description = r.description();
  n.Type = r.type();
  n.Address = r.address();
  n.Domain = r.domain_value();
  n.Prefix_ = parsePrefix(r.prefix_cidr());
  n.Enabled = r.enabled();
  return n;
}

// True when a rule names the resource directly or any destination group lists it. Disabled or
// rule-less policies never match, and unknown group ids are ignored.
bool policyTargetsResource(const NetworkMapComponents& c, const Policy& p, const std::string& resourceID) {
  if (!p.Enabled || p.Rules.empty()) return false;
  for (const auto& rule : p.Rules) {
    if (rule.DestinationResource.ID == resourceID) return true;
    for (const auto& gid : rule.Destinations) {
      auto g = c.Groups.find(gid);
      if (g == c.Groups.end()) continue;
      for (const auto& res : g->second.Resources) {
        if (res.ID == resourceID) return true;
      }
    }
  }
  return false;
}

}  // namespace

// Errors only when the full payload is absent or the context is already done. The context is
// checked once, before any decoding.
Result<NetworkMapComponents> DecodeEnvelope(const Context& ctx, const management::NetworkMapEnvelope& env) {
  if (!env.has_full()) return Errorf("envelope has no Full payload");
  if (Error err = ctx.Err()) return err;
  const auto& f = env.full();
  NetworkMapComponents c;

  const auto& n = f.network();
  c.Network.Identifier = n.identifier();
  c.Network.Net = parsePrefix(n.net_cidr());
  c.Network.NetV6 = parsePrefix(n.net_v6_cidr());
  c.Network.Dns = n.dns();
  c.Network.Serial = n.serial();
  c.AccountSettings.PeerLoginExpirationEnabled = f.account_settings().peer_login_expiration_enabled();
  c.AccountSettings.PeerLoginExpiration = Duration(f.account_settings().peer_login_expiration_ns());
  c.DNSSettings.DisabledManagementGroups.assign(f.dns_settings().disabled_management_group_ids().begin(),
                                                f.dns_settings().disabled_management_group_ids().end());
  c.AllDNSRecords.assign(f.all_dns_records().begin(), f.all_dns_records().end());
  c.AccountZones.assign(f.account_zones().begin(), f.account_zones().end());
  c.CustomZoneDomain = f.custom_zone_domain();

  PeerIndex idx;
  // Sized to the whole peer list so positions stay aligned even when trailing peers are skipped.
  idx.SetSize(static_cast<size_t>(f.peers_size()));
  for (int i = 0; i < f.peers_size(); ++i) {
    auto p = decodePeer(static_cast<size_t>(i), f.peers(i));
    if (!p) continue;
    idx.Assign(static_cast<size_t>(i), p->ID);
    std::string id = p->ID;
    // Two peers with the same key collapse to the last one, while both positions still resolve to
    // that ID.
    c.Peers.insert_or_assign(std::move(id), std::move(*p));
  }

  for (const auto& gc : f.groups()) {
    Group g;
    g.ID = gc.id();
    // Only the all-group gets a name here; other groups keep an empty Name.
    if (gc.is_all()) g.Name = "All";
    g.Peers.reserve(static_cast<size_t>(gc.peer_indexes_size()));
    for (uint32_t pi : gc.peer_indexes()) {
      if (const std::string* id = idx.Lookup(pi)) {
        g.Peers.push_back(*id);
      } else {
        log::WithField("peer idx", pi).Warnf("unrecognized peer idx during decoding");
      }
    }
    for (const auto& rc : gc.resources()) {
      if (auto r = decodeResource(rc, idx)) {
        g.Resources.push_back(std::move(*r));
      } else {
        log::Warnf("skipping invalid resource in group compact: %s", resourceText(rc));
      }
    }
    std::string id = g.ID;
    c.Groups.insert_or_assign(std::move(id), std::move(g));
  }

  // Policies must be decoded before the resource maps below, which refer to them by position in
  // c.Policies.
  for (int i = 0; i < f.policies_size(); ++i) c.Policies.push_back(decodePolicy(static_cast<size_t>(i), f.policies(i), idx));
  for (int i = 0; i < f.routes_size(); ++i) c.Routes.push_back(decodeRoute(static_cast<size_t>(i), f.routes(i), idx));
  for (const auto& g : f.nameserver_groups()) c.NameServerGroups.push_back(decodeNSGroup(g));
  for (const auto& r : f.network_resources()) c.NetworkResources.push_back(decodeResourceRaw(r));

  for (const auto& [netID, list] : f.routers_map()) {
    std::unordered_map<std::string, NetworkRouter> routers;
    for (const auto& e : list.entries()) {
      if (!e.peer_index_set()) continue;
      const std::string* id = idx.Lookup(e.peer_index());
      if (id == nullptr) {
        log::Warnf("unrecognized peer id when decoding router map");
        continue;
      }
      NetworkRouter r;
      r.PublicID = e.id();
      r.PeerGroups.assign(e.peer_group_ids().begin(), e.peer_group_ids().end());
      r.Masquerade = e.masquerade();
      r.Metric = e.metric();
      r.Enabled = e.enabled();
      // Routers are keyed by peer ID, so a repeated peer in one list keeps the last entry.
      // Networks with no resolvable router are left out.
      routers.insert_or_assign(*id, std::move(r));
    }
    if (!routers.empty()) c.RoutersMap.emplace(netID, std::move(routers));
  }

  std::unordered_map<std::string, size_t> policyByID;
  // emplace keeps the first position when a policy id repeats.
  for (size_t i = 0; i < c.Policies.size(); ++i) policyByID.emplace(c.Policies[i].ID, i);
  for (const auto& [resID, ids] : f.resource_policies_map()) {
    std::vector<size_t> list;
    for (const auto& pid : ids.ids()) {
      auto it = policyByID.find(pid);
      if (it == policyByID.end()) {
        log::WithField("policy id", pid).Warnf("unrecognized policy when decoding resource policies");
        continue;
      }
      list.push_back(it->second);
    }
    if (!list.empty()) c.ResourcePoliciesMap.emplace(resID, std::move(list));
  }
  // The server's list may lag behind its own policies; what the decoded data
  // says targets a resource wins.
  for (const auto& res : c.NetworkResources) {
    // A resource that no decoded policy targets keeps whatever the server list gave it.
    std::vector<size_t> list;
    for (size_t i = 0; i < c.Policies.size(); ++i) {
      if (policyTargetsResource(c, c.Policies[i], res.ID)) list.push_back(i);
    }
    if (!list.empty()) c.ResourcePoliciesMap.insert_or_assign(res.ID, std::move(list));
  }

  for (const auto& [gid, users] : f.group_id_to_user_ids()) {
    c.GroupIDToUserIDs[gid].assign(users.user_ids().begin(), users.user_ids().end());
  }
  // AllowedUserIDs is a set, so repeated ids collapse.
  c.AllowedUserIDs.insert(f.allowed_user_ids().begin(), f.allowed_user_ids().end());
  for (const auto& [checkID, set] : f.posture_failed_peers()) {
    std::unordered_set<std::string> peers;
    for (uint32_t pi : set.peer_indexes()) {
      if (const std::string* id = idx.Lookup(pi)) {
        peers.insert(*id);
      } else {
        log::Warnf("unrecognized peer when decoding posture failed peers");
      }
    }
    if (!peers.empty()) c.PostureFailedPeers.emplace(checkID, std::move(peers));
  }
  // Only indexes that resolve to a decoded peer are added; the rest are skipped without a warning.
  for (uint32_t pi : f.router_peer_indexes()) {
    const std::string* id = idx.Lookup(pi);
    if (id == nullptr) continue;
    auto it = c.Peers.find(*id);
    if (it != c.Peers.end()) c.RouterPeers.insert_or_assign(*id, it->second);
  }
  return c;
}

}  // namespace sl::networkmap
