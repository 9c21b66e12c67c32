// Conversion of a calculated view into the NetworkMap message the engine
// applies, exactly as if management had sent it.
#include <sodium.h>

#include "core/log.hpp"
#include "core/wgkey.hpp"
#include "management/networkmap/networkmap.hpp"

// PeerIP and ForwarderPort are deprecated in the schema but still carried.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace sl::networkmap {
namespace {

// Turns a received envelope into the NetworkMap message the engine consumes. EnvelopeToNetworkMap
// decodes the envelope into components and finds the receiving peer by its canonical key. It runs
// Calculate from that peer's point of view, then copies the calculated routes, DNS, peers,
// firewall rules, route firewall rules and SSH authorization into protobuf fields. Small helpers
// map string protocols and actions to schema enums and build single peer and rule entries. A proxy
// patch in the full payload is merged last and adds to what the calculation produced. The decoded
// components are returned alongside the message.
management::RuleProtocol protocolEnum(const std::string& p) {
  if (p == "all") return management::ALL;
  if (p == "tcp") return management::TCP;
  if (p == "udp") return management::UDP;
  if (p == "icmp") return management::ICMP;
  if (p == "skylace-ssh") return management::SKYLACE_SSH;
  // Any string other than the five listed, including an empty one, yields UNKNOWN.
  return management::UNKNOWN;
}

management::RuleAction actionEnum(const std::string& a) {
  // Any action other than exactly "drop", including an empty or misspelled one, becomes ACCEPT.
  return a == "drop" ? management::DROP : management::ACCEPT;
}

// Normalizes the key by decoding and re-encoding it, so it matches peer IDs that decodePeer builds
// with Base64Encode. Input that does not decode to exactly WgKey::kSize bytes is returned
// unchanged and then fails the peer lookup.
std::string canonicalKey(const std::string& key) {
  auto raw = Base64Decode(key);
  if (!raw.ok() || raw->size() != WgKey::kSize) return key;
  return Base64Encode(*raw);
}

// Fills one remote-peer entry. IPv4 is always published as a /32, and IPv6 is added as a /128 only
// when the overlay includes IPv6 and the peer has a valid address. The FQDN is label.domain and
// stays unset when no domain is given.
void toRemotePeer(const Peer& p, bool includeIPv6, bool localProxy, const std::string& dnsDomain,
                  management::RemotePeerConfig* out) {
  out->set_wgpubkey(p.Key);
  out->add_allowedips(p.IP.String() + "/32");
  if (includeIPv6 && p.IPv6.IsValid()) out->add_allowedips(p.IPv6.String() + "/128");
  out->mutable_sshconfig()->set_sshpubkey(p.SSHKey);
  if (!dnsDomain.empty()) out->set_fqdn(p.DNSLabel + "." + dnsDomain);
  out->set_agentversion(p.Meta.WtVersion);
  // Lazy when either the receiving peer or this remote peer runs an embedded proxy, otherwise the
  // default state.
  out->set_lazystate(localProxy || p.Proxy.Embedded ? management::LazyStateLazy : management::LazyStateDefault);
}

// An explicit port wins over the range. The range is written only when both ends are nonzero, so
// port 0 with range 0-443 leaves PortInfo empty.
void setPortInfo(management::PortInfo* pi, uint16_t port, const PortRange& range) {
  if (port != 0) {
    pi->set_port(port);
  } else if (range.Start != 0 && range.End != 0) {
    pi->mutable_range()->set_start(range.Start);
    pi->mutable_range()->set_end(range.End);
  }
}

void appendFirewallRule(const FirewallRule& r, bool sourcePrefixes, bool includeIPv6, management::NetworkMap& nm) {
  management::FirewallRule m;
  m.set_policyid(r.PolicyID);
  m.set_peerip(r.PeerIP);
  m.set_direction(r.Direction == kDirectionOut ? management::OUT : management::IN);
  m.set_action(actionEnum(r.Action));
  m.set_protocol(protocolEnum(r.Protocol));
  m.set_port(r.Port);
  // For TCP or UDP without a single port, the rule's range is copied as it is into PortInfo.
  if ((m.protocol() == management::TCP || m.protocol() == management::UDP) && r.Port.empty()) {
    m.mutable_portinfo()->mutable_range()->set_start(r.PortRange_.Start);
    m.mutable_portinfo()->mutable_range()->set_end(r.PortRange_.End);
  }
  if (sourcePrefixes && !r.PeerIP.empty()) {
    auto addr = IPAddr::Parse(r.PeerIP);
    if (addr.ok() && addr->IsUnspecified()) {
      if (includeIPv6) {
        management::FirewallRule v6 = m;
        v6.set_peerip("::");
        v6.add_sourceprefixes(EncodeCompactPrefix(Prefix(IPAddr::V6({}), 0)));
        *nm.add_firewallrules() = std::move(v6);
      }
      m.add_sourceprefixes(EncodeCompactPrefix(Prefix(IPAddr::V4(0, 0, 0, 0), 0)));
    } else if (addr.ok()) {
      // Mapped addresses are unmapped first, so the single-host prefix length comes from the plain
      // address's BitLen. A peer IP that does not parse adds no prefix, but the rule is still
      // appended.
      IPAddr a = addr->Unmap();
      m.add_sourceprefixes(EncodeCompactPrefix(Prefix(a, a.BitLen())));
    }
  }
  *nm.add_firewallrules() = std::move(m);
}

// Leaves sshauth unset when no users are authorized. Each distinct user id is hashed once to a
// 16-byte BLAKE2b digest and stored in authorizedusers. Machine-user entries refer to digests by
// position, so a user listed under two local accounts shares one index.
void appendSSHAuth(const CalculatedMap& view, const std::string& claim, management::NetworkMap& nm) {
  if (view.AuthorizedUsers.empty()) return;
  auto* auth = nm.mutable_sshauth();
  auth->set_useridclaim(claim);
  std::unordered_map<std::string, uint32_t> index;
  for (const auto& [local, users] : view.AuthorizedUsers) {
    auto& indexes = (*auth->mutable_machine_users())[local];
    for (const auto& user : users) {
      auto it = index.find(user);
      if (it == index.end()) {
        unsigned char hash[16];
        if (crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(user.data()), user.size(),
                               nullptr, 0) != 0) {
          log::Errorf("failed to hash user id");
          // A failed hash skips this user for this account only; it is not recorded in index and
          // is tried again on its next occurrence.
          continue;
        }
        auth->add_authorizedusers(std::string(reinterpret_cast<const char*>(hash), sizeof hash));
        // The index is the position just appended; for example, the third distinct user gets 2.
        it = index.emplace(user, static_cast<uint32_t>(auth->authorizedusers_size() - 1)).first;
      }
      indexes.add_indexes(it->second);
    }
  }
}

// Linear scan by public key, used to keep patch peers from duplicating peers already listed.
template <class List>
bool hasKey(const List& list, const std::string& key) {
  for (const auto& p : list) {
    if (p.wgpubkey() == key) return true;
  }
  return false;
}

// Patch peers and offline peers are added only when their key is not already present. Rules,
// routes and forwarding rules are appended without deduplication. The emptiness flags are only
// cleared here, since a patch can only add entries.
void applyProxyPatch(const management::ProxyPatch& patch, management::NetworkMap& nm) {
  for (const auto& p : patch.peers()) {
    if (!hasKey(nm.remotepeers(), p.wgpubkey())) *nm.add_remotepeers() = p;
  }
  for (const auto& p : patch.offline_peers()) {
    if (!hasKey(nm.offlinepeers(), p.wgpubkey())) *nm.add_offlinepeers() = p;
  }
  for (const auto& r : patch.firewall_rules()) *nm.add_firewallrules() = r;
  for (const auto& r : patch.routes()) *nm.add_routes() = r;
  for (const auto& r : patch.route_firewall_rules()) *nm.add_routesfirewallrules() = r;
  for (const auto& r : patch.forwarding_rules()) *nm.add_forwardingrules() = r;
  if (nm.remotepeers_size() > 0) nm.set_remotepeersisempty(false);
  if (nm.firewallrules_size() > 0) nm.set_firewallrulesisempty(false);
  if (nm.routesfirewallrules_size() > 0) nm.set_routesfirewallrulesisempty(false);
}

}  // namespace

Result<EnvelopeResult> EnvelopeToNetworkMap(const Context& ctx, const management::NetworkMapEnvelope& env,
                                            const std::string& localKey, const std::string& dnsDomain) {
  auto decoded = DecodeEnvelope(ctx, env);
  if (!decoded.ok()) return Errorf("decode envelope: %w", decoded.error());
  auto comps = std::make_shared<NetworkMapComponents>(std::move(decoded).value());

  // The receiving peer must be among the decoded peers. Setting PeerID to it selects whose view
  // Calculate produces.
  const std::string key = canonicalKey(localKey);
  auto self = comps->Peers.find(key);
  if (self == comps->Peers.end()) {
    return Errorf(
        "receiving peer (wg_key prefix %q) not found among %d decoded peers — components have no PeerID, "
        "Calculate would return empty",
        key.substr(0, 12), comps->Peers.size());
  }
  comps->PeerID = key;
  // These flags steer the conversion: IPv6 allowed IPs and rules, source-prefix encoding, and lazy
  // peer state.
  const bool includeIPv6 = comps->IncludeIPv6();
  const bool sourcePrefixes = self->second.HasCapability(kCapabilitySourcePrefixes);
  const bool localProxy = self->second.Proxy.Embedded;

  auto calc = comps->Calculate(ctx);
  if (!calc.ok()) return calc.error();
  const CalculatedMap& view = *calc;
  // Peer config, the DNS forwarder port, the user id claim and the proxy patch come straight from
  // the envelope, not from the calculation.
  const auto& full = env.full();

  EnvelopeResult res;
  management::NetworkMap& nm = res.NetworkMap;
  nm.set_serial(view.Network.Serial);
  *nm.mutable_peerconfig() = full.peer_config();

  for (const auto& r : view.Routes) {
    auto* m = nm.add_routes();
    m->set_id(r.ID);
    m->set_netid(r.NetID);
    // A domain route has no valid prefix, so its network field stays unset.
    if (r.Network.IsValid()) m->set_network(r.Network.String());
    for (const auto& d : r.Domains) m->add_domains(d);
    m->set_networktype(r.NetworkType);
    m->set_peer(r.Peer);
    m->set_metric(r.Metric);
    m->set_masquerade(r.Masquerade);
    m->set_keeproute(r.KeepRoute);
    m->set_skipautoapply(r.SkipAutoApply);
  }

  auto* dns = nm.mutable_dnsconfig();
  dns->set_serviceenable(view.DNSConfig.ServiceEnable);
  for (const auto& z : view.DNSConfig.CustomZones) *dns->add_customzones() = z;
  for (const auto& g : view.DNSConfig.NameServerGroups) {
    auto* m = dns->add_nameservergroups();
    for (const auto& ns : g.NameServers) {
      auto* s = m->add_nameservers();
      s->set_ip(ns.IP.String());
      s->set_nstype(ns.NSType);
      s->set_port(ns.Port);
    }
    m->set_primary(g.Primary);
    for (const auto& d : g.Domains) m->add_domains(d);
    m->set_searchdomainsenabled(g.SearchDomainsEnabled);
  }
  dns->set_forwarderport(full.dns_forwarder_port());

  for (const auto& p : view.Peers) toRemotePeer(p, includeIPv6, localProxy, dnsDomain, nm.add_remotepeers());
  for (const auto& p : view.OfflinePeers) toRemotePeer(p, includeIPv6, localProxy, dnsDomain, nm.add_offlinepeers());
  // Emptiness is signaled by an explicit flag derived from the result, not by a missing list.
  nm.set_remotepeersisempty(nm.remotepeers_size() == 0);

  for (const auto& r : view.FirewallRules) appendFirewallRule(r, sourcePrefixes, includeIPv6, nm);
  nm.set_firewallrulesisempty(nm.firewallrules_size() == 0);

  for (const auto& r : view.RoutesFirewallRules) {
    auto* m = nm.add_routesfirewallrules();
    for (const auto& s : r.SourceRanges) m->add_sourceranges(s);
    m->set_action(actionEnum(r.Action));
    m->set_destination(r.Destination);
    m->set_protocol(protocolEnum(r.Protocol));
    setPortInfo(m->mutable_portinfo(), r.Port, r.PortRange_);
    m->set_isdynamic(r.IsDynamic);
    for (const auto& d : r.Domains) m->add_domains(d);
    m->set_policyid(r.PolicyID);
    m->set_routeid(r.RouteID);
  }
  nm.set_routesfirewallrulesisempty(nm.routesfirewallrules_size() == 0);

  // These run after every other section because the patch reads the lists built above and only
  // clears their emptiness flags.
  appendSSHAuth(view, full.user_id_claim(), nm);
  if (full.has_proxy_patch()) applyProxyPatch(full.proxy_patch(), nm);

  res.Components = std::move(comps);
  return res;
}

}  // namespace sl::networkmap
