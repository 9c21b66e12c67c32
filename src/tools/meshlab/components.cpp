// The account as compact components: every peer, group, policy, route and
// name-server group in index-compressed form, from which each peer computes
// its own map. Encoded so that what a peer computes matches the ready map the
// lab would send it (see BuildUpdateLocked).
#include <algorithm>
#include <limits>
#include <span>

#include "tools/meshlab/lab_impl.hpp"

namespace sl::meshlab {

namespace {

constexpr const char* kAllGroup = "all";

std::string Bytes(std::span<const uint8_t> b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

management::RuleProtocol CompactProtocol(const std::string& p) {
  if (p == "tcp") return management::TCP;
  if (p == "udp") return management::UDP;
  if (p == "icmp") return management::ICMP;
  return management::ALL;
}

int32_t Clamp32(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

}  // namespace

management::NetworkMapEnvelope Lab::Impl::BuildEnvelopeLocked(const PeerRec& self) const {
  management::NetworkMapEnvelope env;
  auto& f = *env.mutable_full();
  f.set_serial(serial);
  *f.mutable_peer_config() = PeerConfigLocked(self);
  auto* net = f.mutable_network();
  net->set_identifier("meshlab");
  net->set_net_cidr(kOverlayNet.String());
  net->set_serial(serial);
  // The lab has no login expiry.
  f.mutable_account_settings()->set_peer_login_expiration_enabled(false);
  f.set_dns_domain(opts.dnsDomain);
  f.set_custom_zone_domain(opts.dnsDomain);

  // Peers in key order; a peer's position is its index everywhere below.
  std::map<std::string, uint32_t> index;
  std::vector<const PeerRec*> order;
  for (const auto& [id, p] : peers) {
    index[id] = static_cast<uint32_t>(order.size());
    order.push_back(&p);
    auto* pc = f.add_peers();
    pc->set_wg_pub_key(Bytes(p.key.Bytes()));
    pc->set_ip(Bytes(p.ip.Bytes()));
    pc->set_dns_label(p.label);
    pc->set_ssh_pub_key(p.sshPubKey);
    pc->set_agent_version(p.AgentVersion());
    // Ready maps from the lab name sources by PeerIP alone; announcing
    // source prefixes would make the computed rules differ from them.
    pc->set_supports_source_prefixes(false);
  }

  auto* all = f.add_groups();
  all->set_id(kAllGroup);
  all->set_is_all(true);
  for (uint32_t i = 0; i < order.size(); ++i) all->add_peer_indexes(i);

  // One group per selector list of a policy, unless it names every peer.
  auto groupFor = [&](const std::vector<std::string>& selectors, const std::string& id) -> std::string {
    if (std::find(selectors.begin(), selectors.end(), "*") != selectors.end()) return kAllGroup;
    auto* g = f.add_groups();
    g->set_id(id);
    for (uint32_t i = 0; i < order.size(); ++i) {
      const PeerRec& p = *order[i];
      if (std::any_of(selectors.begin(), selectors.end(), [&](const std::string& s) { return MatchesLocked(s, p); })) {
        g->add_peer_indexes(i);
      }
    }
    return id;
  };
  for (size_t i = 0; i < policies.size(); ++i) {
    const PolicySpec& pol = policies[i];
    const std::string base = "policy-" + std::to_string(i);
    auto* pc = f.add_policies();
    pc->set_id(pol.id);
    pc->set_action(pol.action == "drop" ? management::DROP : management::ACCEPT);
    pc->set_protocol(CompactProtocol(pol.protocol));
    pc->set_bidirectional(pol.bidirectional);
    // Ports were checked to be 1-65535 when the policies were set.
    for (const auto& port : pol.ports) pc->add_ports(static_cast<uint32_t>(std::stoul(port)));
    pc->add_source_group_ids(groupFor(pol.sources, base + "-src"));
    pc->add_destination_group_ids(groupFor(pol.destinations, base + "-dst"));
  }

  for (const auto& r : RoutesLocked()) {
    auto* rr = f.add_routes();
    rr->set_id(r.id());
    rr->set_net_id(r.netid());
    rr->set_network_cidr(r.network());
    for (const auto& d : r.domains()) rr->add_domains(d);
    rr->set_keep_route(r.keeproute());
    // A route through a key the account does not know has no routing peer
    // here; nobody receives it.
    if (auto it = index.find(r.peer()); it != index.end()) {
      rr->set_peer_index_set(true);
      rr->set_peer_index(it->second);
    }
    rr->set_network_type(Clamp32(r.networktype()));
    rr->set_masquerade(r.masquerade());
    rr->set_metric(Clamp32(r.metric()));
    rr->set_enabled(true);
    rr->add_group_ids(kAllGroup);
    rr->set_skip_auto_apply(r.skipautoapply());
  }

  for (int i = 0; i < dns.nameservergroups_size(); ++i) {
    const auto& g = dns.nameservergroups(i);
    auto* ng = f.add_nameserver_groups();
    ng->set_id("nsgroup-" + std::to_string(i));
    *ng->mutable_nameservers() = g.nameservers();
    ng->add_group_ids(kAllGroup);
    ng->set_primary(g.primary());
    *ng->mutable_domains() = g.domains();
    ng->set_enabled(true);
    ng->set_search_domains_enabled(g.searchdomainsenabled());
  }
  if (!dns.serviceenable()) f.mutable_dns_settings()->add_disabled_management_group_ids(kAllGroup);
  for (const auto& rec : PeerRecordsLocked()) *f.add_all_dns_records() = rec;
  *f.mutable_account_zones() = dns.customzones();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  f.set_dns_forwarder_port(dns.forwarderport());
#pragma GCC diagnostic pop
  return env;
}

}  // namespace sl::meshlab
