// Builds compact network map envelopes for tests: peers by name, groups and
// policies by ID, everything else through the returned proto messages.
#pragma once

#include <string>
#include <vector>

#include "core/netip.hpp"
#include "core/wgkey.hpp"
#include "management/proto/management.pb.h"

namespace sl::networkmap::testing {

// Owns one envelope and fills its Full payload. Peers are numbered in the order they are added,
// and the same numbers serve as group members, route peers and key and address derivation.
class EnvelopeBuilder {
 public:
  // Every envelope starts with the overlay network and serial 7, which the message test reads
  // back.
  EnvelopeBuilder() {
    full().mutable_network()->set_net_cidr("100.64.0.0/16");
    full().mutable_network()->set_serial(7);
  }

  management::NetworkMapEnvelope& Envelope() { return env_; }
  management::NetworkMapComponentsFull& full() { return *env_.mutable_full(); }

  // A peer with overlay address 100.64.0.<n+1> and a key derived from n.
  uint32_t AddPeer(const std::string& version = "0.60.0") {
    // The new peer's index is the current peer count, so indexes run 0, 1, 2 and so on in the
    // order peers are added.
    uint32_t idx = static_cast<uint32_t>(full().peers_size());
    auto* p = full().add_peers();
    p->set_wg_pub_key(RawKey(idx));
    auto ip = IPAddr::V4(100, 64, static_cast<uint8_t>((idx + 1) >> 8), static_cast<uint8_t>(idx + 1));
    p->set_ip(std::string(reinterpret_cast<const char*>(ip.Bytes().data()), 4));
    p->set_dns_label("peer" + std::to_string(idx));
    p->set_agent_version(version);
    // Source prefixes default to supported; tests clear this when they need to.
    p->set_supports_source_prefixes(true);
    return idx;
  }
  management::PeerCompact& Peer(uint32_t idx) { return *full().mutable_peers(static_cast<int>(idx)); }
  void SetIPv6(uint32_t idx) {
    // Gives fd00:: with idx>>8 in byte 14 and idx+1 in byte 15, so peer 0 gets fd00::1. SetIPv6
    // also marks the peer as IPv6-capable.
    std::array<uint8_t, 16> b{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(idx >> 8),
                              static_cast<uint8_t>(idx + 1)};
    Peer(idx).set_ipv6(std::string(reinterpret_cast<const char*>(b.data()), 16));
    Peer(idx).set_supports_ipv6(true);
  }

  // 32 bytes of 'k' with the index in the first two bytes (low byte first), so the keys are
  // distinct for indexes below 65536.
  static std::string RawKey(uint32_t idx) {
    std::string k(32, 'k');
    k[0] = static_cast<char>(idx & 0xff);
    k[1] = static_cast<char>((idx >> 8) & 0xff);
    return k;
  }
  // The base64 form of RawKey, which is what peer IDs and PeerID are compared against.
  static std::string Key(uint32_t idx) { return Base64Encode(RawKey(idx)); }
  static std::string IP(uint32_t idx) {
    // Same formula as AddPeer, so IP(n) is peer n's overlay address as text.
    return IPAddr::V4(100, 64, static_cast<uint8_t>((idx + 1) >> 8), static_cast<uint8_t>(idx + 1)).String();
  }
  static std::string IP6(uint32_t idx) {
    std::array<uint8_t, 16> b{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(idx >> 8),
                              static_cast<uint8_t>(idx + 1)};
    return IPAddr::V6(b).String();
  }

  // Indexes are stored as given, including ones that name no peer.
  management::GroupCompact& Group(const std::string& id, std::vector<uint32_t> peers, bool isAll = false) {
    auto* g = full().add_groups();
    g->set_id(id);
    for (uint32_t p : peers) g->add_peer_indexes(p);
    g->set_is_all(isAll);
    return *g;
  }

  management::PolicyCompact& Policy(const std::string& id, std::vector<std::string> src, std::vector<std::string> dst,
                                    management::RuleProtocol proto = management::ALL,
                                    std::vector<uint32_t> ports = {}) {
    auto* p = full().add_policies();
    p->set_id(id);
    p->set_protocol(proto);
    for (auto& s : src) p->add_source_group_ids(s);
    for (auto& d : dst) p->add_destination_group_ids(d);
    for (uint32_t port : ports) p->add_ports(port);
    return *p;
  }

  management::RouteRaw& Route(const std::string& id, const std::string& cidr, std::vector<std::string> groups) {
    auto* r = full().add_routes();
    r->set_id(id);
    // The net ID defaults to the route ID plus "-net"; the network type depends on whether the
    // CIDR contains a colon.
    r->set_net_id(id + "-net");
    r->set_network_cidr(cidr);
    r->set_network_type(cidr.find(':') == std::string::npos ? 1 : 2);
    r->set_enabled(true);
    for (auto& g : groups) r->add_group_ids(g);
    return *r;
  }

 private:
  management::NetworkMapEnvelope env_;
};

}  // namespace sl::networkmap::testing
