/*
 * Applies management sync responses to the local client. HandleSync optionally decodes a
 * components envelope and hands STUN, TURN, relay and DNS server settings to UpdateSkylaceConfig;
 * UpdateNetworkMap then pushes address checks, DNS, routes, ACLs, offline peers and the
 * lazy-connection exclude list to the dependencies in d_, most of which may be absent.
 * ReconcilePeers compares the store's peer connections with the map's remote peers: it removes
 * peers that vanished or changed and creates new ones. Signal messages are dispatched to the
 * matching connection, and remote candidates pass through a per-connection bounded queue drained
 * by one thread that the constructor starts and Close stops. networkSerial_ makes maps older than
 * the last applied one be ignored.
 */
#include "client/internal/netmap.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include "client/internal/context_state.hpp"
#include "client/status/status.hpp"
#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "core/random.hpp"
#include "management/networkmap/networkmap.hpp"
#include "management/proto/management.pb.h"
#include "signal/client/message.hpp"

namespace sl::internal {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string Lower(std::string s) {
  // The char is cast through unsigned char because tolower on a negative char, such as bytes above
  // 127, is undefined.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(std::string s) {
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  // Both ends are stripped by isspace; an all-space string becomes empty.
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// The overlay addresses of a peer among its allowed IPs: the first IPv4 /32,
// and the first IPv6 /128 inside our own IPv6 network.
std::pair<std::string, std::string> OverlayAddresses(const google::protobuf::RepeatedPtrField<std::string>& allowed,
                                                     const std::optional<iface::Address>& self) {
  // Each slot keeps its first match, and an empty string means none was found; without our own
  // IPv6 network, v6 always stays empty.
  std::string v4, v6;
  for (const auto& text : allowed) {
    auto p = Prefix::Parse(text);
    if (!p) {
      log::Warnf("failed to parse AllowedIP %q: %v", text, p.error());
      continue;
    }
    if (v4.empty() && p->Addr().Is4() && p->Bits() == 32) v4 = p->Addr().String();
    if (v6.empty() && p->Addr().Is6() && p->Bits() == 128 && self && self->IPv6Net &&
        self->IPv6Net->Contains(p->Addr())) {
      v6 = p->Addr().String();
    }
  }
  return {v4, v6};
}

// The built-in check of a STUN/TURN URI: a known scheme and a host.
Error CheckIceURI(const std::string& uri) {
  // Schemes match case-insensitively, so "STUN:host" passes. "stun:" alone is not longer than its
  // scheme, so it falls through and is reported as an unknown scheme.
  static const char* kSchemes[] = {"stun:", "stuns:", "turn:", "turns:"};
  for (const char* s : kSchemes) {
    std::string_view sv(s);
    if (uri.size() > sv.size() && Lower(uri.substr(0, sv.size())) == sv) {
      std::string rest = uri.substr(sv.size());
      // Only the first character after the scheme is checked: "turn::3478" or
      // "stun:?transport=udp" has no host.
      if (rest.empty() || rest[0] == '?' || rest[0] == ':') return Errorf("missing host in %q", uri);
      return Error();
    }
  }
  return Errorf("unknown scheme in %q", uri);
}

// The order of the check lists matters, but order and duplicates inside one list do not: {a,b}
// equals {b,a,a}.
bool SameChecks(const std::vector<std::vector<std::string>>& a, const std::vector<std::vector<std::string>>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    std::set<std::string> x(a[i].begin(), a[i].end()), y(b[i].begin(), b[i].end());
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Reads a comma-separated override: items are trimmed and blank items dropped, so " a , ,b" gives
// [a,b]. An unset variable, or one with no items, gives nullopt, and management's URLs stay in
// use.
std::optional<std::vector<std::string>> OverrideRelayURLs() {
  auto v = env::Lookup("SL_HOME_RELAY_SERVERS");
  if (!v) return std::nullopt;
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t c = v->find(',', pos);
    std::string u = Trim(v->substr(pos, c == std::string::npos ? std::string::npos : c - pos));
    if (!u.empty()) out.push_back(u);
    if (c == std::string::npos) break;
    pos = c + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// ---- conversions

std::vector<Route> ToRoutes(const management::NetworkMap& nm) {
  std::vector<Route> out;
  for (const auto& r : nm.routes()) {
    Route c;
    c.ID = r.id();
    for (const auto& d : r.domains()) c.Domains.push_back(Lower(d));
    if (c.Domains.empty()) {
      auto p = Prefix::Parse(r.network());
      if (!p) {
        log::Errorf("Failed to parse prefix %s: %v", r.network(), p.error());
        continue;
      }
      c.Network = p->Masked();
    }
    c.NetID = r.netid();
    c.NetworkType = r.networktype();
    c.Peer = r.peer();
    c.Metric = r.metric();
    c.Masquerade = r.masquerade();
    c.KeepRoute = r.keeproute();
    c.SkipAutoApply = r.skipautoapply();
    out.push_back(std::move(c));
  }
  return out;
}

std::string ReverseZoneName(const Prefix& network) {
  // An invalid or /0 prefix yields an empty name, which callers treat as having no zone.
  if (!network.IsValid() || network.Bits() == 0) return "";
  Prefix m = network.Masked();
  auto bytes = m.Addr().Bytes();
  std::vector<std::string> parts;
  if (m.Addr().Is4()) {
    int n = (m.Bits() + 7) / 8;
    for (int i = n - 1; i >= 0; --i) parts.push_back(std::to_string(bytes[i]));
    parts.push_back("in-addr.arpa.");
  } else {
    static const char* kHex = "0123456789abcdef";
    // IPv6 keeps nibbles, rounded up, so a /64 yields 16 labels under ip6.arpa.
    int n = (m.Bits() + 3) / 4;
    for (int i = n - 1; i >= 0; --i) {
      uint8_t b = bytes[i / 2];
      // An even i is the high nibble of byte i/2 and an odd i the low one; walking i downward
      // emits the last nibble first.
      parts.emplace_back(1, kHex[(i % 2 == 0) ? (b >> 4) : (b & 0xf)]);
    }
    parts.push_back("ip6.arpa.");
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "." : "") + parts[i];
  return out;
}

std::string ReverseRecordName(const IPAddr& ipIn) {
  IPAddr ip = ipIn.Unmap();
  return ReverseZoneName(Prefix(ip, ip.BitLen()));
}

void AddReverseZone(dns::Config& cfg, const Prefix& network) {
  std::string name = ReverseZoneName(network);
  // An empty name means the prefix is invalid or /0; nothing is added.
  if (name.empty()) {
    log::Warnf("invalid network mask size for reverse DNS: %d", network.Bits());
    return;
  }
  // An existing zone of the same name is kept untouched, so repeated calls never add a duplicate.
  for (const auto& z : cfg.CustomZones) {
    if (z.Domain == name) {
      log::Debugf("reverse DNS zone %s already exists", name);
      return;
    }
  }
  Prefix net = network.Masked();
  std::vector<dns::SimpleRecord> ptrs;
  for (const auto& z : cfg.CustomZones) {
    // Non-authoritative zones contribute no reverse records.
    if (z.NonAuthoritative) continue;
    for (const auto& r : z.Records) {
      // Only A and AAAA records (types 1 and 28) are mapped.
      if (r.Type != 1 && r.Type != 28) continue;
      auto ip = IPAddr::Parse(r.RData);
      if (!ip) {
        log::Warnf("failed to parse IP address %s: %v", r.RData, ip.error());
        continue;
      }
      IPAddr a = ip->Unmap();
      // Addresses of the other family or outside the network are skipped.
      if (a.BitLen() != net.Addr().BitLen() || !net.Contains(a)) continue;
      dns::SimpleRecord ptr;
      ptr.Name = ReverseRecordName(a);
      ptr.Type = 12;
      ptr.Class = r.Class;
      ptr.TTL = r.TTL;
      // The target must be fully qualified, so a dot is appended when missing; an empty name
      // becomes ".".
      ptr.RData = (!r.Name.empty() && r.Name.back() == '.') ? r.Name : r.Name + ".";
      ptrs.push_back(std::move(ptr));
    }
  }
  dns::CustomZone zone;
  zone.Domain = name;
  zone.Records = std::move(ptrs);
  zone.SearchDomainDisabled = true;
  log::Debugf("added reverse DNS zone: %s with %d records", name, zone.Records.size());
  cfg.CustomZones.push_back(std::move(zone));
}

dns::Config ToDNSConfig(const management::DNSConfig& in, const iface::Address& addr, uint16_t* forwarderPort) {
  dns::Config out;
  out.ServiceEnable = in.serviceenable();
  if (forwarderPort) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    int64_t p = in.forwarderport();  // still what management sends
#pragma GCC diagnostic pop
    *forwarderPort = (p > 0 && p <= 65535) ? static_cast<uint16_t>(p) : 5353;
    if (p != 0 && (p < 0 || p > 65535)) log::Warnf("ignoring DNS forwarder port %d outside 1..65535, using 5353", p);
  }
  // Non-authoritative flags count only when more than one custom zone is sent; a lone zone is
  // always authoritative, so its records feed the reverse zones.
  const bool keepNonAuth = in.customzones_size() > 1;
  for (const auto& z : in.customzones()) {
    dns::CustomZone cz;
    cz.Domain = z.domain();
    cz.SearchDomainDisabled = z.searchdomaindisabled();
    cz.NonAuthoritative = keepNonAuth && z.nonauthoritative();
    for (const auto& r : z.records()) cz.Records.push_back({r.name(), r.type(), r.class_(), r.ttl(), r.rdata()});
    out.CustomZones.push_back(std::move(cz));
  }
  for (const auto& g : in.nameservergroups()) {
    dns::NameServerGroup ng;
    ng.Primary = g.primary();
    ng.Domains.assign(g.domains().begin(), g.domains().end());
    ng.SearchDomainsEnabled = g.searchdomainsenabled();
    bool ok = true;
    for (const auto& ns : g.nameservers()) {
      auto ip = IPAddr::Parse(ns.ip());
      // One bad name server drops its whole group, while the other groups are still built.
      if (!ip || ns.port() < 0 || ns.port() > 65535) {
        // The group cannot be built as sent; the rest of the update still is.
        log::Warnf("dropping name server group: invalid name server %q port %d", ns.ip(), ns.port());
        ok = false;
        break;
      }
      dns::NameServer n;
      n.IP = *ip;
      // nstype values other than 1 and 2 become 0.
      n.NSType = static_cast<dns::NameServerType>(ns.nstype() == 1 || ns.nstype() == 2 ? ns.nstype() : 0);
      n.Port = static_cast<int>(ns.port());
      ng.NameServers.push_back(n);
    }
    if (ok) out.NameServerGroups.push_back(std::move(ng));
  }
  // Reverse zones are added only when at least one custom zone exists: one for the IPv4 network
  // and, if present, one for the IPv6 network.
  if (!out.CustomZones.empty()) {
    AddReverseZone(out, addr.Network);
    if (addr.IPv6Net) AddReverseZone(out, *addr.IPv6Net);
  }
  return out;
}

// ---- applier

NetworkMapApplier::NetworkMapApplier(NetworkMapDeps deps) : d_(std::move(deps)) {
  // The thread captures this and runs until Close, which the destructor calls.
  candThread_ = std::thread([this] { CandidateLoop(); });
}

NetworkMapApplier::~NetworkMapApplier() { Close(); }

void NetworkMapApplier::Close() {
  {
    std::lock_guard lk(candMu_);
    // A repeated Close after the thread was joined or detached returns here. Queued candidates are
    // discarded, not delivered.
    if (candStop_ && !candThread_.joinable()) return;
    candStop_ = true;
    candQueue_.clear();
    candPending_.clear();
  }
  candCv_.notify_all();
  if (candThread_.joinable()) {
    // If Close runs on the candidate thread itself, from code reached through CandidateLoop, join
    // would deadlock, so the thread is detached.
    if (candThread_.get_id() == std::this_thread::get_id()) {
      candThread_.detach();
    } else {
      candThread_.join();
    }
  }
}

std::vector<IceServer> NetworkMapApplier::StunTurn() const {
  // A copy is returned under the lock, so callers may keep using it while UpdateSkylaceConfig
  // rebuilds the list.
  std::lock_guard lk(stunTurnMu_);
  return stunTurn_;
}

bool NetworkMapApplier::IfaceHasIPv6() const { return d_.ifaceAddress && d_.ifaceAddress->HasIPv6(); }

Error NetworkMapApplier::HandleSync(const management::SyncResponse& u) {
  auto started = SteadyClock::now();
  // A cancelled context stops the sync before anything is applied.
  if (auto err = d_.ctx.Err()) return err;

  if (u.has_sessionexpiresat() && d_.sessionExpiresAt) {
    const auto& ts = u.sessionexpiresat();
    // A zero timestamp clears the expiry to a default Time instead of meaning the epoch.
    d_.sessionExpiresAt(ts.seconds() == 0 && ts.nanos() == 0 ? Time() : Time::FromUnix(ts.seconds(), ts.nanos()));
  }

  // The top-level peer config wins; the network map's copy is read only when no top-level one
  // exists.
  const management::AutoUpdateSettings* au = nullptr;
  if (u.has_peerconfig() && u.peerconfig().has_autoupdate()) {
    au = &u.peerconfig().autoupdate();
  } else if (!u.has_peerconfig() && u.has_networkmap() && u.networkmap().has_peerconfig() &&
             u.networkmap().peerconfig().has_autoupdate()) {
    au = &u.networkmap().peerconfig().autoupdate();
  }
  if (au && au->version() == "disabled") log::Infof("auto-update is disabled");

  if (u.has_skylaceconfig()) {
    // A bad ICE URI, relay token or flow section aborts the sync before the network map is
    // touched.
    if (auto err = UpdateSkylaceConfig(u.skylaceconfig())) return err;
  }

  std::optional<management::NetworkMap> decoded;
  const management::NetworkMap* nm = nullptr;
  // Version 1 sends the map as an envelope. Its domain is the FQDN minus its first label ("a.b.c"
  // gives "b.c"), or empty when there is no dot.
  if (u.version() == 1) {
    if (!u.has_networkmapenvelope()) {
      return NewError(
          "received a SyncReponse indicating use of components network map, but components are missing");
    }
    std::string domain;
    const std::string& fqdn = u.peerconfig().fqdn();
    if (auto dot = fqdn.find('.'); dot != std::string::npos) domain = fqdn.substr(dot + 1);
    auto res = networkmap::EnvelopeToNetworkMap(d_.ctx, u.networkmapenvelope(), d_.localPubKey, domain);
    if (!res) return Errorf("decode network map envelope: %w", res.error());
    decoded = std::move(res->NetworkMap);
    // nm points into decoded, which lives until this function returns.
    nm = &*decoded;
  } else if (u.has_networkmap()) {
    nm = &u.networkmap();
  }

  Error result;
  if (nm) {
    std::vector<std::vector<std::string>> checks;
    for (const auto& c : u.checks()) checks.emplace_back(c.files().begin(), c.files().end());
    // The meta sync runs only when the check lists differ from the last stored ones.
    if (!SameChecks(checks, checks_)) {
      checks_ = checks;
      if (d_.syncMeta) {
        if (auto err = d_.syncMeta(checks_)) return Errorf("could not sync meta: error %s", err);
      }
    }
    if (d_.persist) d_.persist(u);
    result = UpdateNetworkMap(*nm);
    // The update event is published only when the map applied without error.
    if (!result && d_.statusRecorder) {
      d_.statusRecorder->PublishEvent(peer::EventSeverity::INFO, peer::EventCategory::SYSTEM, "Network map updated",
                                      "", {});
    }
  }
  log::Infof("sync finished in %s", FormatDuration(std::chrono::duration_cast<Duration>(SteadyClock::now() - started)));
  return result;
}

Error NetworkMapApplier::UpdateSkylaceConfig(const management::SkylaceConfig& cfg) {
  // A parser supplied in the deps replaces the built-in CheckIceURI.
  auto check = d_.parseIceURI ? d_.parseIceURI : CheckIceURI;
  // An empty list keeps the previous TURNs or STUNs instead of clearing them. Each list is
  // replaced only after all its URIs pass.
  if (cfg.turns_size() > 0) {
    log::Debugf("got TURNs update from Management Service, updating");
    std::vector<IceServer> turns;
    for (const auto& t : cfg.turns()) {
      if (auto err = check(t.hostconfig().uri())) return Errorf("update TURNs: %w", err);
      turns.push_back({t.hostconfig().uri(), t.user(), t.password()});
    }
    turns_ = std::move(turns);
  }
  if (cfg.stuns_size() > 0) {
    log::Debugf("got STUNs update from Management Service, updating");
    std::vector<IceServer> stuns;
    for (const auto& s : cfg.stuns()) {
      if (auto err = check(s.uri())) return Errorf("update STUNs: %w", err);
      stuns.push_back({s.uri(), "", ""});
    }
    stuns_ = std::move(stuns);
  }
  {
    std::lock_guard lk(stunTurnMu_);
    // The combined list is STUNs followed by TURNs, rebuilt on every call.
    stunTurn_ = stuns_;
    stunTurn_.insert(stunTurn_.end(), turns_.begin(), turns_.end());
  }
  if (d_.stunTurnChanged) d_.stunTurnChanged(StunTurn());

  if (d_.relayManager) {
    if (cfg.has_relay()) {
      const auto& r = cfg.relay();
      if (auto err = d_.relayManager->UpdateToken(r.tokenpayload(), r.tokensignature())) {
        return Errorf("update relay token: %w", err);
      }
      std::vector<std::string> urls(r.urls().begin(), r.urls().end());
      // The environment override replaces only the URLs; the token from management is still
      // installed.
      if (auto over = OverrideRelayURLs()) {
        log::Infof("overriding relay URLs from %s: %v", "SL_HOME_RELAY_SERVERS", *over);
        urls = *over;
      }
      d_.relayManager->UpdateServerURLs(urls);
      if (auto err = d_.relayManager->Serve()) log::Debugf("relay manager serve: %v", err);
    } else {
      // A config without a relay section clears the relay URLs.
      d_.relayManager->UpdateServerURLs({});
    }
  }

  // This is checked after the ICE and relay changes, which stay applied when it fails.
  if (cfg.has_flow() && !cfg.flow().has_interval()) {
    return Errorf("handle the flow configuration: %w", NewError("flow interval is nil"));
  }
  if (cfg.has_metrics()) {
    log::Infof("received metrics configuration from management: enabled=%v", cfg.metrics().enabled());
  }
  if (d_.dnsServer) {
    // A failure here is only logged and does not fail the sync.
    if (auto err = d_.dnsServer->UpdateServerConfig(ServerDomainsOf(cfg))) {
      log::Warnf("Failed to update DNS server config: %v", err);
    }
  }
  return Error();
}

dns::ServerDomains ServerDomainsOf(const management::SkylaceConfig& cfg) {
  // Protobuf getters of absent sub-messages return defaults, so a missing signal or flow section
  // gives empty strings.
  dns::ServerDomains d;
  d.Signal = cfg.signal().uri();
  d.Relays.assign(cfg.relay().urls().begin(), cfg.relay().urls().end());
  d.Flow = cfg.flow().url();
  for (const auto& s : cfg.stuns()) d.Stuns.push_back(s.uri());
  for (const auto& t : cfg.turns()) d.Turns.push_back(t.hostconfig().uri());
  return d;
}

Error NetworkMapApplier::UpdateConfig(const management::NetworkMap& nm) {
  const auto& pc = nm.peerconfig();
  if (!d_.ifaceAddress) return NewError("wireguard interface is not initialized");
  const iface::Address& cur = *d_.ifaceAddress;
  auto restart = [&]() {
    if (d_.restartClient) d_.restartClient();
    return ErrResetConnection;
  };
  // Any IPv4 overlay change restarts the client and returns ErrResetConnection, so
  // UpdateNetworkMap stops before applying anything else.
  if (pc.address() != cur.String()) {
    log::Infof("peer IP address changed from %s to %s, restarting client", cur.String(), pc.address());
    return restart();
  }
  if (!d_.disableIPv6) {
    bool changed = false;
    // An empty field means IPv6 was withdrawn, and a restart is needed only if we have it now. An
    // undecodable address is logged and counted as unchanged.
    if (pc.address_v6().empty()) {
      changed = cur.HasIPv6();
    } else {
      iface::Address next;
      const auto& raw = pc.address_v6();
      if (auto err = next.SetIPv6FromCompact(
              std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()))) {
        log::Warnf("decode v6 overlay address: %v", err);
      } else {
        changed = next.IPv6 != cur.IPv6 || next.IPv6Net != cur.IPv6Net;
      }
    }
    if (changed) {
      log::Infof("peer IPv6 address changed, restarting client");
      return restart();
    }
  }
  if (d_.statusRecorder) {
    auto st = d_.statusRecorder->GetLocalPeerState();
    // The current addresses are used, since any difference from the map would already have caused
    // a restart.
    st.IP = cur.String();
    st.IPv6 = cur.IPv6String();
    st.PubKey = d_.localPubKey;
    st.KernelInterface = d_.kernelInterface;
    st.FQDN = pc.fqdn();
    st.WgPort = d_.wgPort;
    d_.statusRecorder->UpdateLocalPeerState(st);
  }
  return Error();
}

Error NetworkMapApplier::UpdateNetworkMap(const management::NetworkMap& nm) {
  if (nm.has_peerconfig()) {
    // The config is checked before the serial, so even an outdated map can trigger a restart.
    if (auto err = UpdateConfig(nm)) return err;
  }
  // Only strictly older serials are ignored, and an equal one is applied again. networkSerial_ is
  // set only at the end, so a failed map leaves the previous serial.
  if (nm.serial() < networkSerial_) {
    log::Debugf("received outdated NetworkMap with serial %d, ignoring", nm.serial());
    return Error();
  }
  // When peerconfig is absent, the default message makes this false.
  const bool dnsRouteFlag = nm.peerconfig().routingpeerdnsresolutionenabled();

  if (nm.has_peerconfig() && d_.connMgr) {
    if (auto err = d_.connMgr->UpdatedRemoteFeatureFlag(d_.ctx, nm.peerconfig().lazyconnectionenabled())) {
      log::Errorf("failed to update lazy connection feature flag: %v", err);
    }
  }

  if (d_.firewall) {
    Error err;
    if (d_.firewall->UpdateLocalIPs(err) && err) log::Errorf("failed to update local IPs: %v", err);
    // Legacy mode applies when the map has no route firewall rules and does not mark the list as
    // deliberately empty.
    bool legacy = nm.routesfirewallrules_size() == 0 && !nm.routesfirewallrulesisempty();
    if (auto e = d_.firewall->SetLegacyManagement(legacy)) log::Errorf("failed to set legacy management flag: %v", e);
  }

  // This stays 5353 when no DNS server or valid port changes it.
  uint16_t forwarderPort = 5353;
  iface::Address addr = d_.ifaceAddress.value_or(iface::Address{});
  dns::Config dnsCfg = ToDNSConfig(nm.dnsconfig(), addr, &forwarderPort);
  if (d_.dnsServer) {
    if (auto err = d_.dnsServer->UpdateDNSServer(nm.serial(), dnsCfg)) {
      log::Errorf("failed to update dns server, err: %v", err);
    }
  }
  if (d_.routeManager) d_.routeManager->SetDnsForwarderPort(forwarderPort);

  std::vector<Route> serverRoutes;
  HAMap clientRoutes;
  // Without a route manager, clientRoutes stays empty, and the lazy manager gets an empty HA map.
  if (d_.routeManager) std::tie(serverRoutes, clientRoutes) = d_.routeManager->ClassifyRoutes(ToRoutes(nm));
  if (d_.connMgr) {
    d_.connMgr->UpdateRouteHAMap(clientRoutes);
    log::Debugf("updated lazy connection manager with %d HA groups", clientRoutes.size());
  }
  if (d_.routeManager) {
    if (auto err = d_.routeManager->UpdateRoutes(nm.serial(), serverRoutes, clientRoutes, dnsRouteFlag)) {
      log::Errorf("failed to update routes: %v", err);
    }
  }

  if (d_.acl) d_.acl->ApplyFiltering(nm, dnsRouteFlag);

  log::Debugf("got peers update from Management Service, total peers to connect to = %d", nm.remotepeers_size());

  if (d_.statusRecorder) {
    std::vector<peer::State> offline;
    for (const auto& p : nm.offlinepeers()) {
      peer::State st;
      std::tie(st.IP, st.IPv6) = OverlayAddresses(p.allowedips(), d_.ifaceAddress);
      st.PubKey = p.wgpubkey();
      st.FQDN = p.fqdn();
      st.ConnStatusUpdate = Time::Now();
      log::Debugf("added offline peer %s", p.fqdn());
      offline.push_back(std::move(st));
    }
    d_.statusRecorder->ReplaceOfflinePeers(offline);
  }

  // A failure here returns before the exclude list and serial are updated.
  if (auto err = ReconcilePeers(nm)) return err;

  if (d_.connMgr) {
    std::set<std::string> exclude;
    LazyForce force = d_.connMgr->Force();
    // With Force On nothing is excluded. Otherwise a peer is lazy when it says Lazy, or says
    // Default while remote lazy is on. Force Off excludes every peer, and the default mode
    // excludes non-lazy ones: Default with remote lazy off is excluded.
    if (force != LazyForce::On) {
      bool remoteLazy = d_.connMgr->RemoteLazyEnabled();
      for (const auto& p : nm.remotepeers()) {
        if (p.wgpubkey() == d_.localPubKey) continue;
        bool lazy = p.lazystate() == management::LazyStateLazy ||
                    (p.lazystate() == management::LazyStateDefault && remoteLazy);
        if (force == LazyForce::Off || !lazy) exclude.insert(p.wgpubkey());
      }
    }
    // This is sent even when empty, so a previous list is replaced.
    d_.connMgr->SetExcludeList(d_.ctx, exclude);
  }

  networkSerial_ = nm.serial();
  return Error();
}

void NetworkMapApplier::RemovePeer(const std::string& key) {
  // The connection is removed before the status entry.
  if (d_.connMgr) d_.connMgr->RemovePeerConn(key);
  if (d_.statusRecorder) {
    if (auto err = d_.statusRecorder->RemovePeer(key)) {
      log::Warnf("received error when removing peer %s from status recorder: %v", key, err);
    }
  }
}

void NetworkMapApplier::RemoveAllPeers() {
  if (!d_.connMgr) return;
  for (const auto& key : d_.connMgr->Store()->PeersPubKey()) RemovePeer(key);
}

Error NetworkMapApplier::ReconcilePeers(const management::NetworkMap& nm) {
  std::vector<const management::RemotePeerConfig*> remote;
  std::set<std::string> remoteKeys;
  for (const auto& p : nm.remotepeers()) {
    if (p.wgpubkey() == d_.localPubKey) continue;
    remote.push_back(&p);
    remoteKeys.insert(p.wgpubkey());
  }
  // The explicit empty flag removes every peer, whatever the remote list holds.
  if (nm.remotepeersisempty()) {
    log::Infof("removing all peer connections");
    RemoveAllPeers();
    if (d_.statusRecorder) d_.statusRecorder->FinishPeerListModifications();
    return Error();
  }
  auto store = d_.connMgr ? d_.connMgr->Store() : nullptr;
  if (!store) return NewError("connection manager is not initialized");

  for (const auto& key : store->PeersPubKey()) {
    if (remoteKeys.count(key)) continue;
    RemovePeer(key);
    log::Infof("removed peer %s", key);
  }

  const bool v6 = IfaceHasIPv6();
  std::vector<std::string> rebuild;
  for (const auto* p : remote) {
    auto conn = store->PeerConn(p->wgpubkey());
    if (!conn) continue;
    // Multisets of canonical prefix strings ignore order but count duplicates. IPv6 is left out of
    // want on an IPv4-only interface, as in AddNewPeer. Unparseable text is compared raw and so
    // always forces a rebuild.
    std::multiset<std::string> have, want;
    for (const auto& pr : conn->Config().WgConfig.AllowedIps) have.insert(pr.String());
    for (const auto& text : p->allowedips()) {
      auto pr = Prefix::Parse(text);
      if (pr && pr->Addr().Is6() && !v6) continue;
      want.insert(pr ? pr->String() : text);
    }
    // A changed agent version or allowed-IP set marks the peer for removal; the add loop below
    // creates it again.
    if (conn->Config().AgentVersion != p->agentversion() || have != want) {
      rebuild.push_back(p->wgpubkey());
      continue;
    }
    // The FQDN and SSH key are refreshed here only for unchanged peers; rebuilt and new ones get
    // them in AddNewPeer.
    if (d_.statusRecorder) {
      if (auto err = d_.statusRecorder->UpdatePeerFQDN(p->wgpubkey(), p->fqdn())) {
        log::Warnf("error updating peer's %s fqdn in the status recorder, got error: %v", p->wgpubkey(), err);
      }
      UpdateSSHHostKey(*p);
    }
  }
  for (const auto& key : rebuild) RemovePeer(key);

  for (const auto* p : remote) {
    if (store->PeerConn(p->wgpubkey())) continue;
    // The first failed add returns at once, skipping later peers and FinishPeerListModifications.
    if (auto err = AddNewPeer(*p)) return err;
  }
  if (d_.statusRecorder) d_.statusRecorder->FinishPeerListModifications();
  return Error();
}

Error NetworkMapApplier::AddNewPeer(const management::RemotePeerConfig& p) {
  const std::string& key = p.wgpubkey();
  // A peer already in the store is a no-op.
  if (d_.connMgr->Store()->PeerConn(key)) return Error();
  const bool v6 = IfaceHasIPv6();
  std::vector<Prefix> allowed;
  for (const auto& text : p.allowedips()) {
    auto pr = Prefix::Parse(text);
    // One unparseable allowed IP rejects the whole peer.
    if (!pr) return Errorf("failed to parse allowedIPS: %v", pr.error());
    if (pr->Addr().Is6() && !v6) continue;
    allowed.push_back(*pr);
  }
  // An IPv6-only peer on an IPv4-only interface ends here.
  if (allowed.empty()) return Errorf("peer %s has no usable AllowedIPs", key);

  PeerConnConfig cfg;
  cfg.Key = key;
  cfg.LocalKey = d_.localPubKey;
  cfg.AgentVersion = p.agentversion();
  // The timeout is 30s plus up to 15s of jitter, unless the deps supply their own; a draw of 4200
  // ms gives 34.2s.
  Duration jitter = d_.timeoutJitter ? d_.timeoutJitter()
                                     : std::chrono::milliseconds(static_cast<int64_t>(RandomUniform(15000)));
  cfg.Timeout = std::chrono::seconds(30) + jitter;
  cfg.WgConfig.WgListenPort = d_.wgPort;
  cfg.WgConfig.RemoteKey = key;
  cfg.WgConfig.AllowedIps = allowed;
  cfg.WgConfig.PreSharedKey = d_.preSharedKey;
  cfg.LocalWgPort = d_.wgPort;
  if (!d_.newPeerConn) return Errorf("create peer connection: %w", NewError("no peer connection factory"));
  auto conn = d_.newPeerConn(cfg);
  if (!conn) return Errorf("create peer connection: %w", conn.error());

  if (d_.statusRecorder) {
    auto [v4addr, v6addr] = OverlayAddresses(p.allowedips(), d_.ifaceAddress);
    if (auto err = d_.statusRecorder->AddPeer(key, p.fqdn(), v4addr, v6addr)) {
      log::Warnf("error adding peer %s to status recorder, got error: %v", key, err);
    }
    UpdateSSHHostKey(p);
  }
  bool lazy = d_.connMgr->PeerLazyDefault(static_cast<int>(p.lazystate()));
  // A true result means the key already existed; the new connection is closed and an error
  // returned.
  if (d_.connMgr->AddPeerConn(d_.ctx, key, *conn, !lazy)) {
    (*conn)->Close(false);
    return Errorf("peer already exists: %s", key);
  }
  return Error();
}

void NetworkMapApplier::UpdateSSHHostKey(const management::RemotePeerConfig& p) {
  if (!d_.statusRecorder) return;
  const std::string& k = p.sshconfig().sshpubkey();
  // An empty key string is passed as an empty byte vector.
  if (auto err = d_.statusRecorder->UpdatePeerSSHHostKey(p.wgpubkey(), std::vector<uint8_t>(k.begin(), k.end()))) {
    log::Warnf("error updating peer's %s SSH host key in the status recorder, got error: %v", p.wgpubkey(), err);
  }
}

// ---- signal dispatch

Error NetworkMapApplier::HandleSignalMessage(const signal::Message& msg, Duration lockWait) {
  if (auto err = d_.ctx.Err()) return err;
  const int32_t type = msg.body.type;
  // Heartbeats return before the lookup, so they never count as wrongly addressed.
  if (type == signal::Body::HEARTBEAT) return Error();
  auto conn = d_.connMgr ? d_.connMgr->Store()->PeerConn(msg.key) : nullptr;
  if (!conn) return Errorf("wrongly addressed message %s", msg.key);
  // Every type except GO_IDLE wakes the peer before it is handled, including candidates and
  // unknown types.
  if (type != signal::Body::GO_IDLE) d_.connMgr->ActivatePeer(d_.ctx, conn);

  switch (type) {
    case signal::Body::OFFER:
    case signal::Body::ANSWER: {
      // 0 means the default port; anything above 65535 is not a port.
      if (msg.body.wgListenPort > 65535) {
        return Errorf("invalid wgListenPort %d in %s from %s", msg.body.wgListenPort,
                      signal::BodyTypeName(type), msg.key);
      }
      auto cred = signal::UnMarshalCredential(msg);
      if (!cred) return cred.error();
      OfferAnswer oa;
      oa.Ufrag = cred->ufrag;
      oa.Pwd = cred->pwd;
      oa.WgListenPort = static_cast<int>(msg.body.wgListenPort);
      oa.Version = msg.body.skyLaceVersion;
      if (msg.body.rosenpassConfig) {
        oa.RosenpassPubKey = msg.body.rosenpassConfig->rosenpassPubKey;
        oa.RosenpassAddr = msg.body.rosenpassConfig->rosenpassServerAddr;
      }
      oa.RelaySrvAddress = msg.body.relayServerAddress.value_or("");
      oa.RelaySrvIP = signal::RelayServerIPFromBody(msg.body);
      oa.SessionID = signal::SessionIDFromBody(msg.body);
      log::Debugf("receiveMSG: took %s to get lock for peer %s with session id %s", FormatDuration(lockWait), msg.key,
                  oa.SessionID.value_or("unknown"));
      if (type == signal::Body::OFFER) {
        conn->OnRemoteOffer(oa);
      } else {
        conn->OnRemoteAnswer(oa);
      }
      return Error();
    }
    case signal::Body::CANDIDATE: {
      // With a parser set, a bad candidate is rejected here; otherwise the raw payload is queued.
      if (d_.parseCandidate) {
        if (auto err = d_.parseCandidate(msg.body.payload)) {
          log::Errorf("failed on parsing remote candidate %s -> %s", msg.body.payload, err);
          return err;
        }
      }
      EnqueueCandidate(conn, msg.body.payload);
      return Error();
    }
    case signal::Body::GO_IDLE:
      d_.connMgr->DeactivatePeer(conn);
      return Error();
    // Unknown types are ignored, though the peer was already activated above.
    default:
      return Error();
  }
}

void NetworkMapApplier::EnqueueCandidate(const std::shared_ptr<PeerConn>& conn, std::string candidate) {
  {
    std::lock_guard lk(candMu_);
    // After Close, new candidates are dropped silently.
    if (candStop_) return;
    size_t& pending = candPending_[conn.get()];
    // At most kCandidateQueueLimit candidates may wait per connection; extra ones are dropped with
    // a warning. Counts are keyed by raw pointer, which stays valid because the queue holds the
    // shared_ptr.
    if (pending >= kCandidateQueueLimit) {
      log::WithField("peer", conn->Config().Key).Warnf("dropping remote candidate: %d are already waiting", pending);
      return;
    }
    ++pending;
    candQueue_.emplace_back(conn, std::move(candidate));
  }
  candCv_.notify_one();
}

void NetworkMapApplier::CandidateLoop() {
  std::unique_lock lk(candMu_);
  while (true) {
    // There is one consumer, so candidates are delivered one at a time in arrival order.
    candCv_.wait(lk, [&] { return candStop_ || !candQueue_.empty(); });
    // A stop request wins over anything still queued.
    if (candStop_) return;
    auto [conn, cand] = std::move(candQueue_.front());
    candQueue_.pop_front();
    // The count drops when a candidate leaves the queue, not when it is delivered, so the limit
    // covers only waiting candidates.
    if (auto it = candPending_.find(conn.get()); it != candPending_.end() && --it->second == 0) candPending_.erase(it);
    // The lock is released during delivery, so EnqueueCandidate is not blocked by a slow
    // connection.
    lk.unlock();
    try {
      conn->OnRemoteCandidate(cand);
    } catch (const std::exception& e) {
      log::Errorf("Panic occurred in remote candidate dispatch: %v", e.what());
    }
    // The reference is dropped before re-locking, so a last owner's destruction runs outside
    // candMu_.
    conn.reset();
    lk.lock();
  }
}

}  // namespace sl::internal
