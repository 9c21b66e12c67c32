/*
 * Implements a userspace packet filter attached to an interface through SetFilter. In its Filter
 * methods, true means the packet goes no further. Outbound packets are decoded, offered to a hook,
 * MSS-clamped and recorded in the TCP, UDP and ICMP trackers. Inbound packets are decoded, sent to
 * fragment handling, port-redirected, let through when a tracker knows the flow, and otherwise
 * judged by peer ACLs (local destinations) or route ACLs (routed ones). Rule containers are
 * guarded by the mu_ reader-writer lock, while hooks, the forwarder and the overlay address live
 * in atomic shared pointers the packet path reads without it. HooksFilter is a separate,
 * hooks-only filter for IPv4.
 */
#include "firewall/uspfilter/filter.hpp"

#include <algorithm>

#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "firewall/uspfilter/rewrite.hpp"

namespace sl::firewall::uspfilter {

// Returned by AddDNATRule, the only operation here that refuses outright.
const Error ErrNotSupported = NewError("not supported with userspace firewall");

namespace {

// Unknown protocol names map to None, which ProtoMatches never matches. The v6 flag only decides
// which ICMP selector an ICMP rule gets.
ProtoSel SelectorFor(std::string_view proto, bool v6) {
  if (proto == ProtocolALL) return ProtoSel::All;
  if (proto == ProtocolTCP) return ProtoSel::TCP;
  if (proto == ProtocolUDP) return ProtoSel::UDP;
  if (proto == ProtocolICMP) return v6 ? ProtoSel::ICMPv6 : ProtoSel::ICMPv4;
  return ProtoSel::None;
}

// Whether the selector matches the packet's transport protocol; ICMPv4 and
// ICMPv6 count as one.
bool ProtoMatches(ProtoSel sel, TransLayer t) {
  switch (sel) {
    case ProtoSel::All: return true;
    case ProtoSel::TCP: return t == TransLayer::TCP;
    case ProtoSel::UDP: return t == TransLayer::UDP;
    case ProtoSel::ICMPv4:
    case ProtoSel::ICMPv6: return t == TransLayer::ICMPv4 || t == TransLayer::ICMPv6;
    case ProtoSel::None: return false;
  }
  return false;
}

// An absent port constraint matches any port on that side.
bool PortsMatch(const std::optional<Port>& sp, const std::optional<Port>& dp, uint16_t sPort, uint16_t dPort) {
  if (sp && !sp->Matches(sPort)) return false;
  if (dp && !dp->Matches(dPort)) return false;
  return true;
}

// An All rule matches before ports are looked at. ICMP packets that pass the protocol test match
// without any port check.
bool PeerRuleMatches(const PeerRule& r, const Decoder& d) {
  if (r.protoLayer == ProtoSel::All) return true;
  if (!ProtoMatches(r.protoLayer, d.trans)) return false;
  if (d.IsTCPorUDP()) return PortsMatch(r.srcPort, r.dstPort, d.srcPort, d.dstPort);
  return true;
}

// ICMPv4 types 3 and 11 and ICMPv6 types 1 to 4 are the error messages; PeerACLsBlock lets these
// through without consulting rules.
bool IsICMPError(const Decoder& d) {
  if (d.trans == TransLayer::ICMPv4) return d.icmpType == 3 || d.icmpType == 11;
  if (d.trans == TransLayer::ICMPv6) return d.icmpType >= 1 && d.icmpType <= 4;
  return false;
}

std::string_view TransName(TransLayer t) {
  switch (t) {
    case TransLayer::TCP: return "TCP";
    case TransLayer::UDP: return "UDP";
    case TransLayer::ICMPv4: return "ICMPv4";
    case TransLayer::ICMPv6: return "ICMPv6";
    case TransLayer::None: return "Unknown";
  }
  return "Unknown";
}

std::string_view ProtoText(uint8_t p) {
  switch (p) {
    case kProtoTCP: return "tcp";
    case kProtoUDP: return "udp";
    case kProtoICMP: return "icmp";
    default: return "unknown";
  }
}

std::string_view LayerText(uint8_t p) {
  switch (p) {
    case kProtoTCP: return "TCP";
    case kProtoUDP: return "UDP";
    case kProtoICMP: return "ICMPv4";
    default: return "Unknown";
  }
}

// Removes every occurrence of the pointer, not just the first.
void RemoveFromIndex(std::vector<PeerRule*>& v, const PeerRule* r) {
  v.erase(std::remove(v.begin(), v.end(), r), v.end());
}

}  // namespace

// The seed is drawn once per process. An address is hashed as the first half of a pair with an
// empty second address and zero.
size_t Manager::AddrHash::operator()(const IPAddr& a) const noexcept {
  static const uint64_t seed = conntrack::HashSeed();
  return conntrack::HashAddrPair(seed, a, IPAddr(), 0);
}

Manager::Manager(Options opts)
    : opts_(std::move(opts)),
      logger_(std::make_shared<Logger>(log::Default().GetLevel(), opts_.logOutput)),
      disableServerRoutes_(opts_.disableServerRoutes),
      mtu_(opts_.mtu) {}

Manager::~Manager() { Close(nullptr); }

Result<std::shared_ptr<Manager>> Manager::Create(Options opts) {
  if (!opts.iface) return Errorf("create userspace firewall: no interface");
  // The manager is owned by a shared_ptr before Init runs, because Init passes shared_from_this()
  // to the interface.
  std::shared_ptr<Manager> m(new Manager(std::move(opts)));
  // The allower is closed and reset before Close, so Close does not close it a second time.
  if (Error err = m->Init()) {
    if (m->opts_.allower) {
      if (Error cerr = m->opts_.allower->Close()) {
        log::Errorf("close interface allower after failed firewall setup: %v", cerr);
      }
      m->opts_.allower.reset();
    }
    m->Close(nullptr);
    return err;
  }
  return m;
}

Error Manager::Init() {
  // Connection tracking is on unless SL_DISABLE_CONNTRACK is set; when off, no tracker is created
  // and every tracker call below is skipped through stateful_.
  stateful_ = !env::Bool("SL_DISABLE_CONNTRACK");
  netstack_ = env::ExactTrue("SL_USE_NETSTACK_MODE");
  // The netstack-specific variable, when non-empty, overrides the general one.
  if (env::LookupNonEmpty("SL_ENABLE_NETSTACK_LOCAL_FORWARDING")) {
    localForwarding_ = env::Bool("SL_ENABLE_NETSTACK_LOCAL_FORWARDING");
  } else {
    localForwarding_ = env::Bool("SL_ENABLE_LOCAL_FORWARDING");
  }
  if (!env::Bool("SL_DISABLE_MSS_CLAMPING")) {
    mssClampEnabled_ = true;
    // Subtracts the minimum IP and TCP headers: 20+20 for IPv4 and 40+20 for IPv6. With mtu 1280
    // the clamps are 1240 and 1220; an mtu of 40 or less gives 0.
    mssClampValueIPv4_ = mtu_ > 40 ? static_cast<uint16_t>(mtu_ - 40) : 0;
    mssClampValueIPv6_ = mtu_ > 60 ? static_cast<uint16_t>(mtu_ - 60) : 0;
  }

  UpdateLocalIPs();

  // The fragment tracker exists even without conntrack, because HandleFragment always consults it.
  fragments_ = std::make_unique<FragmentTracker>(logger_, opts_.clock, 0, opts_.startCleanup);
  if (stateful_) {
    auto topts = [&](Duration timeout) {
      conntrack::TrackerOptions t;
      t.timeout = timeout;
      t.logger = logger_;
      t.flowLogger = opts_.flowLogger;
      t.clock = opts_.clock;
      t.startCleanup = opts_.startCleanup;
      return t;
    };
    udpTracker_ = std::make_shared<conntrack::UDPTracker>(topts(conntrack::DefaultUDPTimeout));
    icmpTracker_ = std::make_shared<conntrack::ICMPTracker>(topts(conntrack::DefaultICMPTimeout));
    tcpTracker_ = std::make_shared<conntrack::TCPTracker>(topts(conntrack::DefaultTCPTimeout));
  } else {
    log::Infof("conntrack is disabled");
  }

  // Only netstack mode with local forwarding needs a forwarder at start. A failure is logged
  // rather than returned, so the filter still comes up.
  if (netstack_ && localForwarding_) {
    if (!opts_.forwarderFactory) {
      log::Errorf("failed to initialize forwarder: %v", Errorf("forwarding not supported"));
    } else {
      auto fwd = opts_.forwarderFactory(ForwarderParams{opts_.iface.get(), logger_, opts_.flowLogger, netstack_, mtu_});
      if (!fwd) {
        log::Errorf("failed to initialize forwarder: %v", fwd.error());
      } else {
        forwarder_.store(*fwd);
      }
    }
  }

  // On failure only the fragment tracker is closed here; Create then closes the rest.
  if (Error err = opts_.iface->SetFilter(shared_from_this())) {
    fragments_->Close();
    return Errorf("set filter: %w", err);
  }

  // Failing to allow the interface is logged but does not fail setup.
  if (opts_.allower) {
    if (Error err = opts_.allower->AllowInterface(opts_.iface->Name())) {
      log::Errorf("failed to allow skylace interface traffic: %v", err);
    }
  }
  return Error();
}

void Manager::UpdateLocalIPs() {
  // The overlay is swapped atomically so ShouldForwardLocally can read it without a lock.
  auto overlay = std::make_shared<const WGAddress>(opts_.iface->Address());
  overlay_.store(overlay);
  localIPs_.Update(*overlay, opts_.includeSystemAddresses, logger_.get());
}

// ---- rules

Result<std::shared_ptr<Rule>> Manager::AddDNATRule(const ForwardRule&) { return ErrNotSupported; }

Result<std::shared_ptr<Rule>> Manager::AddFilterRule(const std::string& id, const std::vector<Prefix>& sources,
                                                     const Network& destination, const Protocol& proto,
                                                     const std::optional<Port>& sPort,
                                                     const std::optional<Port>& dPort, Action action) {
  // A rule with a non-zero destination is a route rule; everything else is a peer rule on traffic
  // to this host.
  if (sources.empty()) return ErrNoSources;
  if (!destination.IsZero()) {
    std::unique_lock<RWLock> lk(mu_);
    return AddRouteRuleLocked(id, sources, destination, proto, sPort, dPort, action);
  }

  // Sources are unmapped before the id is generated, so mapped and plain forms of one address give
  // the same rule id. The rule is IPv6 for ICMP purposes if any source is IPv6.
  std::vector<Prefix> unmapped;
  unmapped.reserve(sources.size());
  bool v6 = false;
  for (const auto& p : sources) {
    unmapped.push_back(UnmapPrefix(p));
    if (unmapped.back().Addr().Is6()) v6 = true;
  }
  RuleID rid = GenerateRuleID(unmapped, destination, proto, sPort, dPort, action);

  std::unique_lock<RWLock> lk(mu_);
  // Adding identical parameters again returns the existing rule instead of a duplicate.
  if (auto it = peerRulesMap_.find(rid); it != peerRulesMap_.end()) return std::shared_ptr<Rule>(it->second);

  auto r = std::make_shared<PeerRule>();
  r->id = rid;
  r->mgmtId = id;
  r->sources = unmapped;
  r->protoLayer = SelectorFor(proto, v6);
  r->srcPort = sPort;
  r->dstPort = dPort;
  r->action = action;
  // A rule goes into the per-address index only when every source prefix is a single host. Any
  // wider prefix puts it in nonHost, which PeerACLsBlock scans linearly. sourceAddrs is
  // deduplicated so a bucket never holds the same rule twice.
  bool allHosts = true;
  for (const auto& p : unmapped) {
    if (p.IsSingleIP()) {
      if (std::find(r->sourceAddrs.begin(), r->sourceAddrs.end(), p.Addr()) == r->sourceAddrs.end()) {
        r->sourceAddrs.push_back(p.Addr());
      }
    } else {
      allHosts = false;
    }
  }

  bool deny = action == ActionDrop;
  (deny ? incomingDenyRules_ : incomingAcceptRules_).push_back(r);
  PeerRuleIndex& idx = deny ? incomingDenyIndex_ : incomingAcceptIndex_;
  if (allHosts) {
    for (const auto& a : r->sourceAddrs) idx.bySource[a].push_back(r.get());
  } else {
    idx.nonHost.push_back(r.get());
  }
  peerRulesMap_[rid] = r;
  return std::shared_ptr<Rule>(r);
}

// Caller holds mu_ exclusively. The rule id comes from the sources as given, without the unmapping
// peer rules get.
Result<std::shared_ptr<Rule>> Manager::AddRouteRuleLocked(const std::string& id, const std::vector<Prefix>& sources,
                                                          const Network& destination, const Protocol& proto,
                                                          const std::optional<Port>& sPort,
                                                          const std::optional<Port>& dPort, Action action) {
  RuleID rid = GenerateRuleID(sources, destination, proto, sPort, dPort, action);
  if (auto it = routeRulesMap_.find(rid); it != routeRulesMap_.end()) return std::shared_ptr<Rule>(it->second);
  auto r = std::make_shared<RouteRule>();
  r->id = rid;
  r->mgmtId = id;
  r->sources = sources;
  r->dstSet = destination.set;
  if (destination.IsPrefix()) r->destinations.push_back(destination.prefix);
  // Whether ICMP means ICMPv6 is decided by the destination prefix only; set-based rules get the
  // IPv4 selector.
  bool v6 = destination.IsPrefix() && destination.prefix.Addr().Is6();
  r->protoLayer = SelectorFor(proto, v6);
  r->srcPort = sPort;
  r->dstPort = dPort;
  r->action = action;
  routeRules_.push_back(r);
  // Keeps drop rules ahead of accept rules, ordered by id within each group. RouteACLsPass takes
  // the first match, so a drop wins over any overlapping accept.
  std::stable_sort(routeRules_.begin(), routeRules_.end(), [](const auto& a, const auto& b) {
    if (a->action != b->action) return a->action == ActionDrop;
    return a->id < b->id;
  });
  routeRulesMap_[rid] = r;
  return std::shared_ptr<Rule>(r);
}

Error Manager::DeleteRouteRuleLocked(const RuleID& id) {
  auto it = routeRulesMap_.find(id);
  if (it == routeRulesMap_.end()) return Errorf("route rule not found: %s", id);
  const RouteRule* r = it->second.get();
  routeRules_.erase(std::remove_if(routeRules_.begin(), routeRules_.end(), [&](const auto& x) { return x.get() == r; }),
                    routeRules_.end());
  routeRulesMap_.erase(it);
  return Error();
}

Error Manager::DeleteFilterRule(const std::shared_ptr<Rule>& rule) {
  if (!rule) return Errorf("delete rule: no rule with such id: %v", "<nil>");
  std::unique_lock<RWLock> lk(mu_);
  // Route rules are told apart by their dynamic type and removed through the route path.
  if (dynamic_cast<const RouteRule*>(rule.get())) return DeleteRouteRuleLocked(rule->ID());
  RuleID id = rule->ID();
  auto it = peerRulesMap_.find(id);
  if (it == peerRulesMap_.end()) return Errorf("delete rule: no rule with such id: %v", id);
  std::shared_ptr<PeerRule> r = it->second;
  bool deny = r->action == ActionDrop;
  auto& list = deny ? incomingDenyRules_ : incomingAcceptRules_;
  list.erase(std::remove(list.begin(), list.end(), r), list.end());
  PeerRuleIndex& idx = deny ? incomingDenyIndex_ : incomingAcceptIndex_;
  // A rule lives either in nonHost or in per-address buckets, never both. Emptied buckets are
  // erased so they do not linger in bySource.
  if (std::find(idx.nonHost.begin(), idx.nonHost.end(), r.get()) != idx.nonHost.end()) {
    RemoveFromIndex(idx.nonHost, r.get());
  } else {
    for (const auto& a : r->sourceAddrs) {
      auto bit = idx.bySource.find(a);
      if (bit == idx.bySource.end()) continue;
      RemoveFromIndex(bit->second, r.get());
      if (bit->second.empty()) idx.bySource.erase(bit);
    }
  }
  peerRulesMap_.erase(it);
  return Error();
}

Error Manager::UpdateSet(const Set& set, const std::vector<Prefix>& prefixes) {
  std::unique_lock<RWLock> lk(mu_);
  std::vector<RouteRule*> matching;
  for (const auto& r : routeRules_) {
    if (!r->dstSet.IsZero() && r->dstSet == set) matching.push_back(r.get());
  }
  if (matching.empty()) return Errorf("no route rule found for set: %s", set.String());
  std::vector<Prefix> merged = matching.front()->destinations;
  merged.insert(merged.end(), prefixes.begin(), prefixes.end());
  std::sort(merged.begin(), merged.end(), [](const Prefix& a, const Prefix& b) {
    if (a.Addr() != b.Addr()) return a.Addr() < b.Addr();
    return a.Bits() < b.Bits();
  });
  merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
  for (RouteRule* r : matching) r->destinations = merged;
  // The debug log runs after the lock is released.
  lk.unlock();
  logger_->Debugf("updated set %s to prefixes %v", set.String(), merged);
  return Error();
}

// ---- routing

Error Manager::EnableRouting() {
  // routingMu_ serializes enable and disable, so their flag changes and block rules cannot
  // interleave.
  std::lock_guard<std::mutex> rlk(routingMu_);
  if (Error err = DetermineRouting()) return Errorf("determine routing: %w", err);
  // Without a forwarder (the host-forwarding cases) no block rules are installed.
  if (!forwarder_.load()) return Error();
  // On failure the routing flags are cleared and any block rule already added is deleted. Removal
  // errors are only logged; the block error is what is returned.
  if (Error err = BlockInvalidRouted()) {
    routingEnabled_.store(false);
    nativeRouter_.store(false);
    std::vector<Error> errs;
    {
      std::unique_lock<RWLock> lk(mu_);
      for (const auto& r : blockRules_) {
        if (Error derr = DeleteRouteRuleLocked(r->ID())) errs.push_back(Errorf("delete block rule: %w", derr));
      }
      blockRules_.clear();
    }
    if (Error rb = CombineErrors(errs)) log::Warnf("roll back routing after block rule failure: %v", rb);
    return Errorf("block invalid routed: %w", err);
  }
  return Error();
}

Error Manager::DetermineRouting() {
  // Decision order: routing disabled by environment, then server routes disabled, then host
  // forwarding on a non-netstack interface. Only the last case needs a userspace forwarder.
  if (env::Bool("SL_DISABLE_USERSPACE_ROUTING")) {
    routingEnabled_.store(false);
    nativeRouter_.store(false);
    log::Infof("userspace routing is disabled");
    return Error();
  }
  if (disableServerRoutes_) {
    routingEnabled_.store(true);
    nativeRouter_.store(true);
    log::Infof("server routes are disabled");
    return Error();
  }
  if (opts_.hostForwarding && !netstack_) {
    // A system interface whose host forwards routed traffic itself: what the
    // filter lets through reaches the host's routing.
    routingEnabled_.store(true);
    nativeRouter_.store(true);
    log::Infof("routed traffic is forwarded by the host");
    return Error();
  }
  routingEnabled_.store(true);
  nativeRouter_.store(false);
  log::Infof("userspace routing enabled");
  if (forwarder_.load()) return Error();
  if (!opts_.forwarderFactory) {
    routingEnabled_.store(false);
    return Errorf("forwarding not supported");
  }
  auto fwd = opts_.forwarderFactory(ForwarderParams{opts_.iface.get(), logger_, opts_.flowLogger, netstack_, mtu_});
  if (!fwd) {
    routingEnabled_.store(false);
    return Errorf("create forwarder: %w", fwd.error());
  }
  // A capture set before the forwarder existed is handed to it now.
  if (auto cap = pendingCapture_.load()) (*fwd)->SetCapture(cap);
  forwarder_.store(*fwd);
  log::Debugf("forwarder initialized");
  return Error();
}

Error Manager::BlockInvalidRouted() {
  WGAddress addr = opts_.iface->Address();
  std::vector<Prefix> sources{Prefix(IPAddr::V4(0, 0, 0, 0), 0)};
  if (addr.HasIPv6()) sources.push_back(Prefix(IPAddr::V6({}), 0));
  std::unique_lock<RWLock> lk(mu_);
  Network v4;
  v4.prefix = addr.network;
  log::Debugf("blocking invalid routed traffic for %s", addr.network.String());
  auto r4 = AddRouteRuleLocked("", sources, v4, std::string(ProtocolALL), std::nullopt, std::nullopt, ActionDrop);
  if (!r4) return Errorf("block wg v4 net: %w", r4.error());
  blockRules_.push_back(*r4);
  if (addr.HasIPv6() && addr.ipv6Net.IsValid()) {
    Network v6;
    v6.prefix = addr.ipv6Net;
    log::Debugf("blocking invalid routed traffic for %s", addr.ipv6Net.String());
    auto r6 = AddRouteRuleLocked("", sources, v6, std::string(ProtocolALL), std::nullopt, std::nullopt, ActionDrop);
    if (!r6) return Errorf("block wg v6 net: %w", r6.error());
    blockRules_.push_back(*r6);
  }
  return Error();
}

Error Manager::DisableRouting() {
  std::lock_guard<std::mutex> rlk(routingMu_);
  std::shared_ptr<Forwarder> fwd = forwarder_.load();
  if (!fwd) return Error();
  routingEnabled_.store(false);
  nativeRouter_.store(false);
  std::vector<Error> errs;
  {
    std::unique_lock<RWLock> lk(mu_);
    for (const auto& r : blockRules_) {
      if (Error err = DeleteRouteRuleLocked(r->ID())) errs.push_back(Errorf("delete block rule: %w", err));
    }
    blockRules_.clear();
  }
  // In netstack mode with local forwarding the forwarder also serves local traffic, so it is kept
  // running.
  if (!(netstack_ && localForwarding_)) {
    forwarder_.store(nullptr);
    fwd->Stop();
    log::Debugf("forwarder stopped");
  }
  return CombineErrors(errs);
}

// ---- port redirection

Error Manager::AddInboundDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                              uint16_t translatedPort) {
  uint8_t p;
  // Only TCP and UDP can be redirected. The target address is stored unmapped to compare with
  // decoded destinations.
  if (proto == ProtocolTCP) {
    p = kProtoTCP;
  } else if (proto == ProtocolUDP) {
    p = kProtoUDP;
  } else {
    return Errorf("unsupported protocol: %s", proto);
  }
  std::unique_lock<std::shared_mutex> lk(portDNATMutex_);
  portDNATRules_.push_back(PortDNATRule{p, originalPort, translatedPort, localAddr.Unmap()});
  // The release store pairs with the acquire load in ApplyInboundDNAT, which skips the lock
  // entirely while no rule exists.
  portDNATEnabled_.store(true, std::memory_order_release);
  return Error();
}

Error Manager::RemoveInboundDNAT(const IPAddr& localAddr, const Protocol& proto, uint16_t originalPort,
                                 uint16_t translatedPort) {
  // An unknown protocol maps to 0, which no added rule carries, so nothing is removed. All entries
  // equal to want are removed, not only the first.
  uint8_t p = proto == ProtocolTCP ? kProtoTCP : proto == ProtocolUDP ? kProtoUDP : 0;
  PortDNATRule want{p, originalPort, translatedPort, localAddr.Unmap()};
  std::unique_lock<std::shared_mutex> lk(portDNATMutex_);
  portDNATRules_.erase(std::remove(portDNATRules_.begin(), portDNATRules_.end(), want), portDNATRules_.end());
  if (portDNATRules_.empty()) portDNATEnabled_.store(false, std::memory_order_release);
  return Error();
}

// The first rule matching protocol, target address and original destination port rewrites the
// packet's destination port and records the original port in the decoder for inbound tracking.
// True only after a rewrite, which tells the caller to decode again.
bool Manager::ApplyInboundDNAT(uint8_t* pkt, Decoder& d) {
  if (!portDNATEnabled_.load(std::memory_order_acquire) || !d.IsTCPorUDP()) return false;
  uint8_t proto = d.trans == TransLayer::TCP ? kProtoTCP : kProtoUDP;
  std::shared_lock<std::shared_mutex> lk(portDNATMutex_);
  for (const auto& r : portDNATRules_) {
    if (r.protocol != proto || r.targetIP != d.dst) continue;
    // The service talking to itself through its own address.
    if (proto == kProtoTCP && d.dstPort == r.targetPort && d.src == r.targetIP) return false;
    if (d.dstPort != r.origPort) continue;
    if (Error err = RewritePort(pkt, d, false, r.targetPort)) {
      logger_->Errorf("failed to rewrite port: %v", err);
      return false;
    }
    d.dnatOrigPort = r.origPort;
    return true;
  }
  return false;
}

// ---- hooks, services, capture

void Manager::SetTCPPacketHook(const IPAddr& ip, uint16_t dPort, PacketHookFn hook) {
  // When clearing, the flag drops before the pointer. When setting, the pointer is stored before
  // the flag, so a reader that sees the flag also finds a hook; RunHook still checks for null.
  if (!hook) {
    tcpHookSet_.store(false);
    tcpHookOut_.store(nullptr);
    return;
  }
  tcpHookOut_.store(std::make_shared<const PacketHook>(PacketHook{ip.Unmap(), dPort, std::move(hook)}));
  tcpHookSet_.store(true);
}

void Manager::SetUDPPacketHook(const IPAddr& ip, uint16_t dPort, PacketHookFn hook) {
  if (!hook) {
    udpHookSet_.store(false);
    udpHookOut_.store(nullptr);
    return;
  }
  udpHookOut_.store(std::make_shared<const PacketHook>(PacketHook{ip.Unmap(), dPort, std::move(hook)}));
  udpHookSet_.store(true);
}

void Manager::RegisterNetstackService(uint8_t ipProto, uint16_t port) {
  size_t size;
  {
    // Keys are protocol and port; ShouldForwardLocally keeps registered ones off the forwarder in
    // netstack mode.
    std::unique_lock<std::shared_mutex> lk(netstackServiceMutex_);
    netstackServices_.insert({ipProto, port});
    size = netstackServices_.size();
  }
  logger_->Debugf("RegisterNetstackService: registered %s:%d (layerType=%s)", ProtoText(ipProto), port,
                  LayerText(ipProto));
  logger_->Debugf("RegisterNetstackService: current registry size: %d", size);
}

void Manager::UnregisterNetstackService(uint8_t ipProto, uint16_t port) {
  {
    std::unique_lock<std::shared_mutex> lk(netstackServiceMutex_);
    netstackServices_.erase({ipProto, port});
  }
  logger_->Debugf("Unregistered netstack service on protocol %s port %d", ProtoText(ipProto), port);
}

void Manager::SetPacketCapture(std::shared_ptr<PacketCapture> capture) {
  // Stored even without a forwarder, so one created later in DetermineRouting picks it up.
  pendingCapture_.store(capture);
  if (auto fwd = forwarder_.load()) fwd->SetCapture(std::move(capture));
}

// ---- packet path

bool Manager::RunHook(const std::atomic<std::shared_ptr<const PacketHook>>& slot, const std::atomic<bool>& set,
                      const Decoder& d, const uint8_t* pkt, size_t size) {
  // A hook fires only for the exact destination address and port; its return value becomes the
  // filter's verdict.
  if (!set.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const PacketHook> h = slot.load(std::memory_order_acquire);
  if (!h || h->port != d.dstPort || h->ip != d.dst) return false;
  return h->fn(std::span<const uint8_t>(pkt, size));
}

bool Manager::FilterOutbound(uint8_t* pkt, size_t size) {
  Decoder d;
  // The host's own traffic: what cannot be decoded is passed untouched.
  if (Decode(d, pkt, size) != DecodeResult::Full) return false;

  if (d.trans == TransLayer::UDP) {
    // A packet a hook consumes is neither clamped nor tracked.
    if (RunHook(udpHookOut_, udpHookSet_, d, pkt, size)) return true;
  } else if (d.trans == TransLayer::TCP) {
    if (RunHook(tcpHookOut_, tcpHookSet_, d, pkt, size)) return true;
    if (mssClampEnabled_) {
      uint16_t clamp = d.net == NetLayer::IPv4 ? mssClampValueIPv4_ : mssClampValueIPv6_;
      if (uint16_t old = ClampMSS(pkt, d, clamp); old != 0 && logger_->Enabled(log::Level::Trace)) {
        logger_->Tracef("Clamped TCP MSS from %d to %d", old, clamp);
      }
    }
  }

  if (!stateful_) return false;
  switch (d.trans) {
    case TransLayer::UDP: {
      uint16_t orig = udpTracker_->TrackOutbound(d.src, d.dst, d.srcPort, d.dstPort, size);
      // A port from the tracker that differs from the packet's source port replaces it: a result
      // of 8080 on a packet from port 30000 rewrites the source to 8080. A rewrite failure is
      // logged and the packet still passes.
      if (orig != 0 && orig != d.srcPort) {
        if (Error err = RewritePort(pkt, d, true, orig)) logger_->Errorf("failed to rewrite UDP port: %v", err);
      }
      break;
    }
    case TransLayer::TCP: {
      uint16_t orig = tcpTracker_->TrackOutbound(d.src, d.dst, d.srcPort, d.dstPort, d.tcpFlags, size);
      if (orig != 0 && orig != d.srcPort) {
        if (Error err = RewritePort(pkt, d, true, orig)) logger_->Errorf("failed to rewrite TCP port: %v", err);
      }
      break;
    }
    case TransLayer::ICMPv4:
    case TransLayer::ICMPv6:
      icmpTracker_->TrackOutbound(d.src, d.dst, d.icmpId, d.icmpType, d.icmpCode, d.ICMPPayload(pkt), size);
      break;
    case TransLayer::None: break;
  }
  return false;
}

// The packet pointer is unused; each tracker decides from the decoded fields alone.
bool Manager::IsTrackedConnection(const Decoder& d, const uint8_t*, size_t size) {
  switch (d.trans) {
    case TransLayer::TCP:
      return tcpTracker_->IsValidInbound(d.src, d.dst, d.srcPort, d.dstPort, d.tcpFlags, size);
    case TransLayer::UDP: return udpTracker_->IsValidInbound(d.src, d.dst, d.srcPort, d.dstPort, size);
    case TransLayer::ICMPv4:
    case TransLayer::ICMPv6: return icmpTracker_->IsValidInbound(d.src, d.dst, d.icmpId, d.icmpType, size);
    case TransLayer::None: return false;
  }
  return false;
}

void Manager::TrackInbound(const Decoder& d, const uint8_t* pkt, std::string_view ruleId, size_t size) {
  switch (d.trans) {
    case TransLayer::TCP:
      tcpTracker_->TrackInbound(d.src, d.dst, d.srcPort, d.dstPort, d.tcpFlags, ruleId, size, d.dnatOrigPort);
      break;
    case TransLayer::UDP:
      udpTracker_->TrackInbound(d.src, d.dst, d.srcPort, d.dstPort, ruleId, size, d.dnatOrigPort);
      break;
    case TransLayer::ICMPv4:
    case TransLayer::ICMPv6:
      icmpTracker_->TrackInbound(d.src, d.dst, d.icmpId, d.icmpType, d.icmpCode, ruleId, d.ICMPPayload(pkt), size);
      break;
    case TransLayer::None: break;
  }
}

// Malformed packets are dropped rather than passed.
bool Manager::FilterInbound(uint8_t* pkt, size_t size) {
  Decoder d;
  DecodeResult res = Decode(d, pkt, size);
  if (res == DecodeResult::Error) {
    if (logger_->Enabled(log::Level::Trace)) {
      logger_->Tracef("couldn't decode packet, err: %s", Errorf("malformed packet of %d bytes", size));
    }
    return true;
  }
  // Counters and reports use the packet's own length, not the buffer's.
  size = d.length;
  // Fragments go to HandleFragment. Other packets without a decodable transport layer are dropped.
  if (res == DecodeResult::NetworkOnly) {
    bool fragment = (d.net == NetLayer::IPv4 && (d.moreFragments || d.fragOffset != 0)) ||
                    (d.net == NetLayer::IPv6 && d.ipProto == kProtoIPv6Frag);
    if (fragment) return HandleFragment(pkt, d, size);
    logger_->Tracef("packet doesn't have network and transport layers");
    return true;
  }

  // Redirection comes before the tracker lookup so flows are looked up by the rewritten port. The
  // re-decode refreshes the fields after the rewrite and keeps dnatOrigPort, since Decode never
  // resets it.
  if (ApplyInboundDNAT(pkt, d)) {
    if (Decode(d, pkt, size) != DecodeResult::Full) {
      logger_->Errorf("failed to re-decode packet after port DNAT: %v", Errorf("malformed packet"));
      return true;
    }
  }

  // A packet belonging to a tracked flow passes without any ACL check.
  if (stateful_ && IsTrackedConnection(d, pkt, size)) return false;

  if (localIPs_.IsLocalIP(d.dst)) return HandleLocal(pkt, d, size);
  return HandleRouted(pkt, d, size);
}

// In netstack mode everything except registered TCP/UDP services goes to the forwarder, including
// all ICMP. Otherwise only local addresses other than the overlay's own IPv4 and IPv6 are
// forwarded.
bool Manager::ShouldForwardLocally(const Decoder& d) const {
  if (!localForwarding_) return false;
  if (netstack_) {
    if (!d.IsTCPorUDP()) return true;
    std::shared_lock<std::shared_mutex> lk(netstackServiceMutex_);
    return netstackServices_.count({d.ProtoNumber(), d.dstPort}) == 0;
  }
  std::shared_ptr<const WGAddress> ov = overlay_.load(std::memory_order_acquire);
  if (d.dst == ov->ip) return false;
  if (ov->HasIPv6() && d.dst == ov->ipv6) return false;
  return true;
}

// Order: ACL verdict, loopback refusal, then either delivery to the host with tracking or
// injection into the forwarder. The lock is released before injecting; the forwarder owns the
// packet from then on, so true is returned even when injection fails.
bool Manager::HandleLocal(uint8_t* pkt, Decoder& d, size_t size) {
  {
    std::shared_lock<RWLock> lk(mu_);
    AclVerdict v = PeerACLsBlock(d.src, d);
    std::string_view ruleId = v.ruleId ? std::string_view(*v.ruleId) : std::string_view();
    if (v.blocked) {
      ReportDrop("Dropping local packet (ACL denied): rule_id=%s proto=%v src=%s:%d dst=%s:%d", d, ruleId, size);
      return true;
    }
    // A peer never reaches this host's loopback services, whatever the
    // rules say.
    if (d.dst.IsLoopback()) {
      logger_->Tracef("Dropping local packet (loopback destination): src=%s dst=%s", d.src, d.dst);
      return true;
    }
    if (!ShouldForwardLocally(d)) {
      // Tracking happens under the shared lock, because ruleId points into a rule that mu_ keeps
      // alive.
      if (stateful_) TrackInbound(d, pkt, ruleId, size);
      return false;
    }
  }
  std::shared_ptr<Forwarder> fwd = forwarder_.load(std::memory_order_acquire);
  if (!fwd) {
    logger_->Tracef("Dropping local packet (forwarder not initialized)");
    return true;
  }
  if (Error err = fwd->InjectIncomingPacket(std::span<const uint8_t>(pkt, d.length))) {
    logger_->Errorf("Failed to inject local packet: %v", err);
  }
  return true;
}

bool Manager::HandleRouted(uint8_t* pkt, Decoder& d, size_t size) {
  if (!routingEnabled_.load(std::memory_order_acquire)) {
    logger_->Tracef("Dropping routed packet (routing disabled): src=%s dst=%s", d.src, d.dst);
    return true;
  }
  // With a native router the host routes the packet, so it is only tracked, with no rule id, and
  // no route ACL is checked here.
  if (nativeRouter_.load(std::memory_order_acquire)) {
    if (stateful_) TrackInbound(d, pkt, {}, size);
    return false;
  }
  // The policy id is copied out so that the forwarder is called without the
  // rule lock; routed packets are copied into the forwarder's stack anyway.
  std::string ruleId;
  {
    std::shared_lock<RWLock> lk(mu_);
    AclVerdict v = RouteACLsPass(d.src, d.dst, d.trans, d.srcPort, d.dstPort);
    std::string_view id = v.ruleId ? std::string_view(*v.ruleId) : std::string_view();
    if (v.blocked) {
      ReportDrop("Dropping routed packet (ACL denied): rule_id=%s proto=%v src=%s:%d dst=%s:%d", d, id, size);
      return true;
    }
    ruleId = id;
  }
  std::shared_ptr<Forwarder> fwd = forwarder_.load(std::memory_order_acquire);
  if (!fwd) {
    logger_->Tracef("failed to forward routed packet (forwarder not initialized)");
    return true;
  }
  // The rule id is registered before injection so it is there when the forwarder handles the
  // packet; it is withdrawn if injection fails.
  fwd->RegisterRuleID(d.src, d.dst, d.srcPort, d.dstPort, ruleId);
  if (Error err = fwd->InjectIncomingPacket(std::span<const uint8_t>(pkt, d.length))) {
    logger_->Errorf("Failed to inject routed packet: %v", err);
    fwd->DeleteRuleID(d.src, d.dst, d.srcPort, d.dstPort);
  }
  return true;
}

bool Manager::HandleFragment(uint8_t* pkt, Decoder& d, size_t size) {
  FragmentKey key;
  uint16_t offset;
  bool more;
  size_t payloadOff;
  uint8_t proto;
  bool v6 = d.net == NetLayer::IPv6;
  if (!v6) {
    key = FragmentKey{d.src, d.dst, d.ipv4Id, d.ipProto};
    offset = d.fragOffset;
    more = d.moreFragments;
    payloadOff = d.ipHeaderLen;
    proto = d.ipProto;
  } else {
    // An IPv6 fragment needs the 8-byte fragment header right after the 40-byte fixed header;
    // anything shorter is dropped.
    if (d.length < 48) {
      logger_->Tracef("dropping unsupported fragment: src=%v dst=%v", d.src, d.dst);
      return true;
    }
    const uint8_t* fh = pkt + 40;
    proto = fh[0];
    // The top 13 bits are the offset in 8-octet units and the low bit is the more-fragments flag.
    // The identifier is 32 bits, unlike IPv4's 16.
    uint16_t fo = Be16(fh + 2);
    offset = static_cast<uint16_t>(fo >> 3);
    more = fo & 1;
    key = FragmentKey{d.src, d.dst, Be32(fh + 4), proto};
    payloadOff = 48;
  }
  size_t payloadLen = d.length - payloadOff;
  // The first fragment's payload length in 8-octet units, rounded up: a 20-byte TCP header gives 3
  // and 28 bytes give 4. Later fragments are checked against this.
  uint16_t headerEnd = static_cast<uint16_t>((payloadLen + 7) / 8);

  // Non-first fragments carry no ports, so only the verdict recorded from their first fragment
  // decides them. The final return covers an unexpected verdict value by dropping.
  if (offset != 0) {
    switch (fragments_->Check(key, offset)) {
      case FragmentVerdict::Allow: return false;
      case FragmentVerdict::Overlap:
        logger_->Tracef("dropping overlapping fragment rewriting inspected header: src=%v dst=%v id=%v", d.src, d.dst,
                        key.id);
        return true;
      case FragmentVerdict::Deny:
        logger_->Tracef("dropping fragment with no allowed first fragment: src=%v dst=%v id=%v", d.src, d.dst,
                        key.id);
        return true;
    }
    return true;
  }

  // A first fragment clears any earlier record under the same key before being judged afresh.
  fragments_->Remove(key);
  d.l4Offset = payloadOff;
  d.l4Len = payloadLen;
  // The transport header must be whole inside the first fragment, or the packet is dropped.
  if (!DecodeTransport(d, proto, pkt + payloadOff, payloadLen, v6)) {
    logger_->Tracef("dropping first fragment without full L4 header: src=%v dst=%v id=%v", d.src, d.dst, key.id);
    return true;
  }

  bool allowed = false;
  // A first fragment goes through the same tracker, local and routed decisions as a whole packet,
  // but is not redirected or injected into the forwarder: when allowed it passes to the normal
  // path.
  if (stateful_ && IsTrackedConnection(d, pkt, size)) {
    allowed = true;
  } else if (localIPs_.IsLocalIP(d.dst)) {
    std::shared_lock<RWLock> lk(mu_);
    AclVerdict v = PeerACLsBlock(d.src, d);
    std::string_view ruleId = v.ruleId ? std::string_view(*v.ruleId) : std::string_view();
    if (v.blocked) {
      ReportDrop("Dropping local first fragment (ACL denied): rule_id=%s proto=%v src=%s:%d dst=%s:%d", d, ruleId,
                 size);
      return true;
    }
    if (d.dst.IsLoopback()) {
      logger_->Tracef("Dropping local packet (loopback destination): src=%s dst=%s", d.src, d.dst);
      return true;
    }
    if (stateful_) TrackInbound(d, pkt, ruleId, size);
    allowed = true;
  } else {
    if (!routingEnabled_.load(std::memory_order_acquire)) {
      logger_->Tracef("Dropping routed fragment (routing disabled): src=%s dst=%s", d.src, d.dst);
      return true;
    }
    if (nativeRouter_.load(std::memory_order_acquire)) {
      if (stateful_) TrackInbound(d, pkt, {}, size);
    } else {
      std::shared_lock<RWLock> lk(mu_);
      AclVerdict v = RouteACLsPass(d.src, d.dst, d.trans, d.srcPort, d.dstPort);
      if (v.blocked) {
        ReportDrop("Dropping routed first fragment (ACL denied): rule_id=%s proto=%v src=%s:%d dst=%s:%d", d,
                   v.ruleId ? std::string_view(*v.ruleId) : std::string_view(), size);
        return true;
      }
    }
    allowed = true;
  }
  // Later fragments are allowed only when a permitted first fragment that announced more fragments
  // was recorded.
  if (allowed && more) fragments_->Record(key, headerEnd);
  return !allowed;
}

// Caller holds mu_ at least shared. The returned rule-id pointer is only valid while that lock is
// held. Deny rules are searched before accept rules, and in each the exact-address bucket before
// the prefix list; the first match decides. No match blocks with no rule id.
Manager::AclVerdict Manager::PeerACLsBlock(const IPAddr& src, const Decoder& d) const {
  if (IsICMPError(d)) return AclVerdict{false, nullptr};
  for (const PeerRuleIndex* idx : {&incomingDenyIndex_, &incomingAcceptIndex_}) {
    const PeerRule* hit = nullptr;
    if (auto it = idx->bySource.find(src); it != idx->bySource.end()) {
      for (const PeerRule* r : it->second) {
        if (PeerRuleMatches(*r, d)) {
          hit = r;
          break;
        }
      }
    }
    if (!hit) {
      for (const PeerRule* r : idx->nonHost) {
        bool contains = false;
        for (const auto& p : r->sources) {
          if (p.Contains(src)) {
            contains = true;
            break;
          }
        }
        if (contains && PeerRuleMatches(*r, d)) {
          hit = r;
          break;
        }
      }
    }
    // A matching accept rule in the accept index yields not blocked with its management id.
    if (hit) return AclVerdict{hit->action == ActionDrop, &hit->mgmtId};
  }
  return AclVerdict{true, nullptr};
}

// Walks the sorted route rules and returns the first that matches protocol, ports (TCP/UDP only),
// destination and source. Anything but an accept action blocks, and no match blocks.
Manager::AclVerdict Manager::RouteACLsPass(const IPAddr& src, const IPAddr& dst, TransLayer proto, uint16_t sPort,
                                           uint16_t dPort) const {
  bool ports = proto == TransLayer::TCP || proto == TransLayer::UDP;
  for (const auto& r : routeRules_) {
    if (!ProtoMatches(r->protoLayer, proto)) continue;
    if (ports && !PortsMatch(r->srcPort, r->dstPort, sPort, dPort)) continue;
    bool dstOk = false;
    for (const auto& p : r->destinations) {
      if (p.Contains(dst)) {
        dstOk = true;
        break;
      }
    }
    if (!dstOk) continue;
    bool srcOk = false;
    for (const auto& p : r->sources) {
      if (p.Contains(src)) {
        srcOk = true;
        break;
      }
    }
    if (!srcOk) continue;
    return AclVerdict{r->action != ActionAccept, &r->mgmtId};
  }
  return AclVerdict{true, nullptr};
}

// Flow events are rate limited per one-second window of the clock: 5,300,000,000 ns falls in
// window 5. The caller whose compare-exchange moves the window resets the count. Events past
// kDropEventsPerSecond in a window are only counted as suppressed.
void Manager::ReportDrop(std::string_view msg, const Decoder& d, std::string_view ruleId, size_t size) {
  if (logger_->Enabled(log::Level::Trace)) {
    logger_->Tracef(msg, ruleId, TransName(d.trans), d.src, d.srcPort, d.dst, d.dstPort);
  }
  if (!opts_.flowLogger) return;
  int64_t now = opts_.clock ? opts_.clock() : conntrack::MonotonicNanos();
  int64_t window = now / 1000000000;
  int64_t cur = dropWindow_.load(std::memory_order_relaxed);
  if (cur != window && dropWindow_.compare_exchange_strong(cur, window)) {
    dropEventsInWindow_.store(0, std::memory_order_relaxed);
  }
  if (dropEventsInWindow_.fetch_add(1, std::memory_order_relaxed) >= kDropEventsPerSecond) {
    dropEventsSuppressed_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  FlowEvent ev;
  ev.flowId = NewFlowID();
  ev.type = FlowEventType::Drop;
  ev.ruleId = ruleId;
  ev.direction = FlowDirection::Ingress;
  ev.protocol = d.ProtoNumber();
  ev.sourceIP = d.src;
  ev.destIP = d.dst;
  ev.sourcePort = d.IsTCPorUDP() ? d.srcPort : 0;
  ev.destPort = d.IsTCPorUDP() ? d.dstPort : 0;
  ev.icmpType = d.IsICMP() ? d.icmpType : 0;
  ev.icmpCode = d.IsICMP() ? d.icmpCode : 0;
  ev.rxPackets = 1;
  ev.rxBytes = size;
  opts_.flowLogger->StoreEvent(ev);
}

// ---- close

Error Manager::Close(statemanager::Manager*) {
  {
    std::lock_guard<std::mutex> lk(closeMu_);
    if (closed_) return Error();
    closed_ = true;
  }
  {
    std::unique_lock<RWLock> lk(mu_);
    incomingDenyRules_.clear();
    incomingAcceptRules_.clear();
    incomingDenyIndex_ = PeerRuleIndex{};
    incomingAcceptIndex_ = PeerRuleIndex{};
    peerRulesMap_.clear();
    routeRules_.clear();
    routeRulesMap_.clear();
    blockRules_.clear();
  }
  // Hooks are cleared so no callback fires after close.
  SetTCPPacketHook(IPAddr(), 0, nullptr);
  SetUDPPacketHook(IPAddr(), 0, nullptr);
  if (udpTracker_) udpTracker_->Close();
  if (icmpTracker_) icmpTracker_->Close();
  if (tcpTracker_) tcpTracker_->Close();
  if (fragments_) fragments_->Close();
  // The forwarder is taken out atomically and detached from the capture before it stops.
  if (std::shared_ptr<Forwarder> fwd = forwarder_.exchange(nullptr)) {
    fwd->SetCapture(nullptr);
    fwd->Stop();
  }
  std::vector<Error> errs;
  // A logger shutdown failure is only logged; only the allower error is returned.
  if (Error err = logger_->Stop(std::chrono::seconds(2))) log::Errorf("failed to shutdown logger: %v", err);
  if (opts_.allower) {
    if (Error err = opts_.allower->Close()) errs.push_back(Errorf("close interface allower: %w", err));
  }
  return CombineErrors(errs);
}

// ---- hooks-only filter

bool HooksFilter::FilterOutbound(uint8_t* pkt, size_t size) {
  // Handles IPv4 only and needs the header plus 4 bytes to read the ports. Non-first fragments
  // pass untouched because they carry no ports. The destination port sits 2 bytes into the
  // transport header at ihl.
  if (size < 20 || (pkt[0] >> 4) != 4) return false;
  size_t ihl = static_cast<size_t>(pkt[0] & 0x0f) * 4;
  if (ihl < 20 || size < ihl + 4) return false;
  if ((Be16(pkt + 6) & 0x1fff) != 0) return false;
  uint8_t proto = pkt[9];
  const std::atomic<std::shared_ptr<const PacketHook>>* slot;
  if (proto == kProtoTCP) {
    slot = &tcpHook_;
  } else if (proto == kProtoUDP) {
    slot = &udpHook_;
  } else {
    return false;
  }
  std::shared_ptr<const PacketHook> h = slot->load(std::memory_order_acquire);
  if (!h) return false;
  IPAddr dst = IPAddr::V4(pkt[16], pkt[17], pkt[18], pkt[19]);
  if (dst != h->ip || Be16(pkt + ihl + 2) != h->port) return false;
  return h->fn(std::span<const uint8_t>(pkt, size));
}

void HooksFilter::SetTCPPacketHook(const IPAddr& ip, uint16_t dPort, PacketHookFn hook) {
  tcpHook_.store(hook ? std::make_shared<const PacketHook>(PacketHook{ip.Unmap(), dPort, std::move(hook)}) : nullptr);
}

void HooksFilter::SetUDPPacketHook(const IPAddr& ip, uint16_t dPort, PacketHookFn hook) {
  udpHook_.store(hook ? std::make_shared<const PacketHook>(PacketHook{ip.Unmap(), dPort, std::move(hook)}) : nullptr);
}

}  // namespace sl::firewall::uspfilter
