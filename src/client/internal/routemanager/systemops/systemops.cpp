/*
 * Sets up and tears down the client's routing in one of two modes. Advanced mode installs policy
 * rules that send unmarked traffic to a separate table (kRoutingTableID), puts VPN routes there
 * and adjusts kernel parameters. Legacy mode puts VPN routes straight into the main table and
 * keeps exclusion routes through the original next hop, counted by an ExclusionCounter that
 * connection hooks drive. Both modes store what they changed through the state manager, so
 * CleanupStoredState can undo a run that ended without cleanup. gSysctlMu guards the process-wide
 * gSysctl* values; mu_ guards refCounter_ and v6BlackholeRefs_.
 */
#include "client/internal/routemanager/systemops/systemops.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "client/internal/routemanager/systemops/host.hpp"
#include "net/net.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::systemops {

const Error ErrRouteNotAllowed = NewError("route not allowed");
const Error ErrRouteNotFound = NewError("route not found");

namespace {

const Prefix kV4Default(IPAddr::V4(0, 0, 0, 0), 0);
const Prefix kV6Default(IPAddr::V6({}), 0);

// false gives ::/1 and true gives 8000::/1. Together they cover all of IPv6 and, being longer than
// /0, win over an IPv6 default route without replacing it.
Prefix V6Half(bool upper) {
  std::array<uint8_t, 16> b{};
  if (upper) b[0] = 0x80;
  return Prefix(IPAddr::V6(b), 1);
}

// The route and rule helpers below treat these errors as a successful no-op.
bool Unsupported(int e) { return e == EOPNOTSUPP || e == EAFNOSUPPORT; }

// Process-wide: the kernel parameters found before the set-up, and whether
// changing them failed.
std::mutex gSysctlMu;
// Values found before the first advanced set-up, keyed by sysctl key; only CleanupAdvanced clears
// them.
std::map<std::string, int> gSysctlSaved;
// Set when SetupSysctl reported an error; AddVPNRoute warns about default routes while it is set.
bool gSysctlFailed = false;

// Turns raw kernel address bytes into an address and accepts only 4 or 16 bytes. A link-local or
// multicast IPv6 address that is not IPv4-mapped gets the interface name as its zone. The result
// is unmapped, so mapped bytes come back as IPv4.
Result<IPAddr> ToAddress(const std::vector<uint8_t>& raw, const std::optional<Interface>& intf, std::string* zone) {
  if (raw.size() != 4 && raw.size() != 16) {
    return Errorf("invalid IP address length %d: %v", static_cast<int>(raw.size()), Sprintf("%x", std::string(raw.begin(), raw.end())));
  }
  IPAddr a = IPAddr::FromBytes(raw);
  if ((a.IsLinkLocalUnicast() || a.IsMulticast()) && a.Is6() && !a.Is4In6() && intf) {
    log::Tracef("Adding zone %s to address %s", intf->Name, a);
    *zone = intf->Name;
  }
  return a.Unmap();
}

}  // namespace

bool SysctlFailed() {
  std::lock_guard lk(gSysctlMu);
  return gSysctlFailed;
}

// ---- route operations

Error AddRouteToTable(const Prefix& prefix, const Nexthop& nh, int table) {
  Error err = RouteAdd(prefix, nh, table);
  if (!err) return Error();
  if (Unsupported(ErrnoOf(err))) {
    log::Debugf("route operation not supported: %v", err);
    return Error();
  }
  return Errorf("netlink add route: %w", err);
}

Error RemoveRouteFromTable(const Prefix& prefix, const Nexthop& nh, int table) {
  Error err = RouteDel(prefix, nh, table);
  if (!err) return Error();
  int e = ErrnoOf(err);
  // ESRCH means the route is already gone, so removing a route twice succeeds.
  if (e == ESRCH || Unsupported(e)) {
    if (Unsupported(e)) log::Debugf("route operation not supported: %v", err);
    return Error();
  }
  return Errorf("netlink remove route: %w", err);
}

Error AddUnreachable(const Prefix& prefix, int table) {
  Error err = UnreachableAdd(prefix, table);
  if (!err) return Error();
  if (Unsupported(ErrnoOf(err))) {
    log::Debugf("route operation not supported: %v", err);
    return Error();
  }
  return Errorf("netlink add unreachable route: %w", err);
}

Error RemoveUnreachable(const Prefix& prefix, int table) {
  Error err = UnreachableDel(prefix, table);
  if (!err) return Error();
  int e = ErrnoOf(err);
  // ENOENT is accepted as well, and unsupported operations are not logged here.
  if (e == ESRCH || e == ENOENT || Unsupported(e)) return Error();
  return Errorf("netlink remove unreachable route: %w", err);
}

// Deletes each listed route of the table in turn, keeps going past failures and returns them
// combined. Routes already gone (ESRCH) or unsupported are skipped, and a failed listing stops
// before any delete.
Error FlushRoutes(int table, int family) {
  auto routes = RouteList(table, family);
  if (!routes) return Errorf("list routes from table %d: %w", table, routes.error());
  std::vector<Error> errs;
  for (const auto& r : *routes) {
    Error err = RouteDelListed(r);
    if (!err || Unsupported(ErrnoOf(err)) || ErrnoOf(err) == ESRCH) continue;
    errs.push_back(Errorf("failed to delete route %v from table %d: %w", r.String(), table, err));
  }
  return CombineErrors(errs);
}

// Priority 105 looks up the main table but suppresses routes of prefix length 0, so the main
// table's specific routes still apply while its default is skipped. Priority 110 then sends every
// packet without the control-plane mark to the VPN table; marked packets fall through to later
// rules. Each rule is made once for IPv4 and once for IPv6.
std::vector<RuleSpec> PolicyRules() {
  const uint32_t mark = net::ControlPlaneMark();
  return {
      {"rule with suppress prefixlen v4", 105, std::nullopt, kMainTable, AF_INET, false, 0u},
      {"rule with suppress prefixlen v6", 105, std::nullopt, kMainTable, AF_INET6, false, 0u},
      {"rule v4 skylace", 110, mark, kRoutingTableID, AF_INET, true, std::nullopt},
      {"rule v6 skylace", 110, mark, kRoutingTableID, AF_INET6, true, std::nullopt},
  };
}

Result<Nexthop> GetNextHop(const IPAddr& addrIn) {
  IPAddr addr = addrIn.Unmap();
  if (addr.IsUnspecified()) {
    std::array<uint8_t, 16> two{};
    two[15] = 2;
    addr = addr.Is4() ? IPAddr::V4(0, 0, 0, 1) : IPAddr::V6(two);
  }
  auto r = RouteGet(addr);
  if (!r) {
    log::Debugf("Failed to get route for %s: %v", addr, r.error());
    return ErrRouteNotFound;
  }
  std::optional<Interface> intf;
  if (r->oif > 0) {
    auto i = InterfaceByIndex(r->oif);
    if (i) intf = *i;
  }
  auto bytesText = [](const std::optional<std::vector<uint8_t>>& b) -> std::string {
    if (!b) return "<nil>";
    IPAddr a = IPAddr::FromBytes(*b);
    return a.IsValid() ? a.String() : "<invalid>";
  };
  log::Debugf("Route for %s: interface %v nexthop %v, preferred source %v", addr,
              intf ? intf->Name : std::string("<nil>"), bytesText(r->gateway), bytesText(r->prefsrc));
  Nexthop nh;
  nh.Intf = intf;
  if (r->gateway) {
    auto a = ToAddress(*r->gateway, intf, &nh.Zone);
    if (!a) return Errorf("convert gateway to address: %w", a.error());
    nh.IP = *a;
    return nh;
  }
  if (r->prefsrc) {
    auto a = ToAddress(*r->prefsrc, intf, &nh.Zone);
    if (!a) return Errorf("convert preferred source to address: %w", a.error());
    log::Debugf("No next hop found for IP %s, using preferred source %s", addr, *a);
    nh.IP = *a;
    return nh;
  }
  return nh;
}

// ---- records

json::Value ExclusionCounterToJSON(const ExclusionCounter& c) {
  // Keys are prefix strings and values are next-hop JSON objects.
  return c.ToJSON([](const Prefix& p) { return p.String(); }, [](const Nexthop& nh) { return NexthopToJSON(nh); });
}

Error ExclusionCounterFromJSON(ExclusionCounter& c, const json::Value& doc) {
  return c.FromJSON(
      doc,
      [](const std::string& k) -> Result<Prefix> {
        auto p = Prefix::Parse(k);
        if (!p) return p.error();
        return *p;
      },
      [](const json::Value& v) { return NexthopFromJSON(v); });
}

Result<std::string> ShutdownState::MarshalJSON() const { return json::Write(doc_, json::Layout::Compact); }

Error ShutdownState::UnmarshalJSON(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  // Checked now, so that a bad record fails to load instead of to clean up.
  ExclusionCounter probe([](const Prefix&, const refcounter::Empty&) -> Result<Nexthop> { return Nexthop{}; },
                         [](const Prefix&, const Nexthop&) { return Error(); });
  if (Error err = ExclusionCounterFromJSON(probe, *doc)) return err;
  doc_ = ExclusionCounterToJSON(probe);
  return Error();
}

Error ShutdownState::Cleanup() {
  // The add callback answers ErrIgnore for any prefix, and the remove callback deletes each
  // entry's exclusion route from the main table.
  ExclusionCounter c([](const Prefix&, const refcounter::Empty&) -> Result<Nexthop> { return refcounter::ErrIgnore; },
                     [](const Prefix& p, const Nexthop& nh) { return RemoveRouteFromTable(p, nh, kMainTable); });
  if (Error err = ExclusionCounterFromJSON(c, doc_)) return err;
  return c.Flush();
}

Result<std::string> SysctlState::MarshalJSON() const {
  json::Value v = json::Value::object();
  for (const auto& [k, val] : saved_) v[k] = val;
  return json::Write(v, json::Layout::Compact);
}

// A null document reads as no saved values. Any non-integer value fails the whole load, and saved_
// is replaced only on success.
Error SysctlState::UnmarshalJSON(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return doc.error();
  std::map<std::string, int> saved;
  if (doc->is_object()) {
    for (const auto& [k, v] : doc->items()) {
      if (!v.is_number_integer()) return Errorf("sysctl %s: want an integer", k);
      saved[k] = v.get<int>();
    }
  } else if (!doc->is_null()) {
    return NewError("sysctl state: want a JSON object");
  }
  saved_ = std::move(saved);
  return Error();
}

Error SysctlState::Cleanup() { return CleanupSysctl(saved_); }

// ---- SysOps

SysOps::SysOps(std::shared_ptr<WGIface> wg, std::string rtTablesPath)
    : wg_(std::move(wg)), rtTablesPath_(std::move(rtTablesPath)) {}

SysOps::~SysOps() = default;

std::shared_ptr<ExclusionCounter> SysOps::Exclusions() const {
  std::lock_guard lk(mu_);
  return refCounter_;
}

Error SysOps::ValidateRoute(const Prefix& prefixIn) const { return ValidateRouteFor(wg_.get(), prefixIn); }

Error ValidateRouteFor(const WGIface* wg_, const Prefix& prefixIn) {
  if (!prefixIn.IsValid()) return ErrRouteNotAllowed;
  IPAddr a = prefixIn.Addr().Unmap();
  if (!a.IsValid() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast()) return ErrRouteNotAllowed;
  int bits = prefixIn.Addr().Is4In6() ? prefixIn.Bits() - 96 : prefixIn.Bits();
  if (a.IsUnspecified() && bits != 0) return ErrRouteNotAllowed;
  if (wg_) {
    iface::Address addr = wg_->Address();
    if (addr.Network.IsValid() && addr.Network.Contains(a)) return ErrRouteNotAllowed;
    if (addr.IPv6Net && addr.IPv6Net->Contains(a)) return ErrRouteNotAllowed;
  }
  return Error();
}

// After SetupAdvanced, the saved sysctl values are copied under the lock and stored as a
// SysctlState. A failure to update or persist that state is only logged, and set-up still
// succeeds.
Error SysOps::SetupRouting(const std::vector<IPAddr>& initAddresses, statemanager::Manager sm, bool advanced) {
  if (advanced) {
    if (Error err = SetupAdvanced()) return err;
    std::map<std::string, int> saved;
    {
      std::lock_guard lk(gSysctlMu);
      saved = gSysctlSaved;
    }
    if (!saved.empty()) {
      sm.RegisterState<SysctlState>();
      if (Error err = sm.UpdateState(SysctlState(saved))) {
        log::Errorf("failed to update state: %v", err);
      } else {
        // Written at once: a crash before the next periodic save would
        // otherwise lose the values to restore.
        auto [pctx, pcancel] = WithTimeout(Background(), std::chrono::seconds(3));
        if (Error perr = sm.PersistState(pctx)) log::Errorf("failed to persist state: %v", perr);
        pcancel();
      }
    }
    return Error();
  }
  return SetupLegacy(initAddresses, sm);
}

// An identical existing rule (EEXIST) or an unsupported family counts as added. Any other failure
// undoes everything with CleanupAdvanced, using an empty state manager, and returns that rule's
// error. Failures to name the table or set sysctls are only logged, and a sysctl failure also sets
// gSysctlFailed.
Error SysOps::SetupAdvanced() {
  for (const auto& rule : PolicyRules()) {
    Error err = RuleAdd(rule);
    if (!err || ErrnoOf(err) == EEXIST) continue;
    if (Unsupported(ErrnoOf(err))) {
      log::Debugf("route operation not supported: %v", err);
      continue;
    }
    Error wrapped = Errorf("%s: %w", rule.description, Errorf("add routing rule: %w", err));
    if (Error cerr = CleanupAdvanced(statemanager::Manager())) log::Errorf("Error cleaning up routing: %v", cerr);
    return wrapped;
  }
  if (Error err = AddRoutingTableName(rtTablesPath_)) log::Errorf("Error adding routing table name: %v", err);
  std::string name = wg_ ? wg_->Name() : "";
  auto res = SetupSysctl(name);
  std::lock_guard lk(gSysctlMu);
  // A second set-up must not forget the values found before the first.
  for (const auto& [k, v] : res.saved) gSysctlSaved.emplace(k, v);
  if (res.err) {
    log::Errorf("Error setting up sysctl: %v", res.err);
    gSysctlFailed = true;
  }
  return Error();
}

// The initial IPv4 and IPv6 default next hops are read before any VPN route exists.
// ErrRouteNotFound is expected for a family with no default route and is not logged.
Error SysOps::SetupLegacy(const std::vector<IPAddr>& initAddresses, statemanager::Manager sm) {
  log::Infof("Using legacy routing setup");
  sm.RegisterState<ShutdownState>();
  Nexthop initV4, initV6;
  if (auto nh = GetNextHop(IPAddr::V4(0, 0, 0, 0)); nh) {
    initV4 = *nh;
  } else if (!Is(nh.error(), ErrRouteNotFound)) {
    log::Errorf("Unable to get initial v4 default next hop: %v", nh.error());
  }
  if (auto nh = GetNextHop(IPAddr::V6({})); nh) {
    initV6 = *nh;
  } else if (!Is(nh.error(), ErrRouteNotFound)) {
    log::Errorf("Unable to get initial v6 default next hop: %v", nh.error());
  }
  auto counter = std::make_shared<ExclusionCounter>(
      [wg = wg_, initV4, initV6](const Prefix& p, const refcounter::Empty&) -> Result<Nexthop> {
        // Picks the initial next hop by the prefix's family after unmapping. Prefixes that are not
        // allowed or have no route answer ErrIgnore instead of an error.
        const Nexthop& initial = p.Addr().Unmap().Is4() ? initV4 : initV6;
        auto used = AddExclusion(wg, p, initial);
        if (!used && (Is(used.error(), ErrRouteNotAllowed) || Is(used.error(), ErrRouteNotFound))) {
          log::Tracef("Adding for prefix %s: %v", p, used.error());
          return refcounter::ErrIgnore;
        }
        return used;
      },
      [](const Prefix& p, const Nexthop& nh) { return RemoveRouteFromTable(p, nh, kMainTable); });
  {
    std::lock_guard lk(mu_);
    refCounter_ = counter;
  }
  // Stores the counter's current entries as a ShutdownState after each change; failures are only
  // logged.
  auto save = [counter, sm]() mutable {
    if (Error err = sm.UpdateState(ShutdownState(ExclusionCounterToJSON(*counter)))) {
      log::Errorf("failed to update state: %v", err);
    }
  };

  std::vector<Error> errs;
  // Invalid addresses are collected as errors while the others are still added under the id
  // "init". The hooks below are installed even when some of them failed.
  for (const auto& ip : initAddresses) {
    if (!ip.IsValid()) {
      errs.push_back(Errorf("invalid IP address %s: %w", ip, NewError("invalid address")));
      continue;
    }
    auto [_, err] = counter->IncrementWithID("init", net::HostPrefix(ip), refcounter::Empty{});
    if (err) errs.push_back(Errorf("add initial route for %s: %w", ip, Errorf("adding route reference: %v", err)));
    save();
  }
  // A connection's host prefix is counted under its connection id, so the close hook drops that
  // connection's references by id alone. An address removal drops one reference by prefix.
  net::AddWriteHook([counter, save](const std::string& connID, const Prefix& host) mutable -> Error {
    auto [_, err] = counter->IncrementWithID(connID, host, refcounter::Empty{});
    save();
    if (err) return Errorf("adding route reference: %v", err);
    return Error();
  });
  net::AddCloseHook([counter, save](const std::string& connID) mutable -> Error {
    Error err = counter->DecrementWithID(connID);
    save();
    if (err) return Errorf("remove route reference: %w", err);
    return Error();
  });
  net::AddAddressRemoveHook([counter, save](const std::string&, const Prefix& host) mutable -> Error {
    auto [_, err] = counter->Decrement(host);
    save();
    if (err) return Errorf("remove route reference: %w", err);
    return Error();
  });
  if (Error err = CombineErrors(errs)) return Errorf("setup hooks: %w", err);
  return Error();
}

// Adds an exclusion route for prefix to the main table through the path the kernel now uses for
// it. If that path leads into the tunnel, by a gateway equal to the tunnel address or by the
// tunnel interface, the next hop captured at set-up is used instead. The next hop actually used is
// returned. Unspecified addresses are rejected even as /0.
Result<Nexthop> SysOps::AddExclusion(const std::shared_ptr<WGIface>& wg_, const Prefix& prefix,
                                     const Nexthop& initial) {
  if (Error err = ValidateRouteFor(wg_.get(), prefix)) return err;
  if (prefix.Addr().Unmap().IsUnspecified()) return ErrRouteNotAllowed;
  auto nh = GetNextHop(prefix.Addr());
  if (!nh) return Errorf("get next hop: %w", nh.error());
  log::Debugf("Found next hop %s for prefix %s with interface %v", nh->String(), prefix,
              nh->Intf ? nh->Intf->Name : std::string("<nil>"));
  Nexthop use = *nh;
  bool intoTunnel = wg_ && ((nh->IP && *nh->IP == wg_->Address().IP) || (nh->Intf && nh->Intf->Name == wg_->Name()));
  if (intoTunnel) {
    log::Debugf("Route for prefix %s is pointing to the VPN interface, using initial next hop %v", prefix,
                initial.String());
    use = initial;
  }
  log::Debugf("Adding a new route for prefix %s with next hop %s", prefix, use.String());
  if (Error err = AddRouteToTable(prefix, use, kMainTable)) return Errorf("add route to table: %w", err);
  return use;
}

Error SysOps::CleanupRouting(statemanager::Manager sm, bool advanced) {
  return advanced ? CleanupAdvanced(sm) : CleanupLegacy(sm);
}

// Flushes both families of the VPN table, then removes the policy rules and restores the saved
// sysctl values, collecting every error.
Error SysOps::CleanupAdvanced(statemanager::Manager sm) {
  std::vector<Error> errs;
  if (Error err = FlushRoutes(kRoutingTableID, AF_INET)) errs.push_back(Errorf("flush routes v4: %w", err));
  if (Error err = FlushRoutes(kRoutingTableID, AF_INET6)) errs.push_back(Errorf("flush routes v6: %w", err));
  for (const auto& rule : PolicyRules()) {
    // A crashed run of an older build may have left copies; remove them all
    // (bounded).
    for (int i = 0; i < 16; ++i) {
      // A successful delete repeats the loop. ENOENT or an unsupported family ends it quietly, and
      // any other error is recorded and ends it.
      Error err = RuleDel(rule);
      if (!err) continue;
      int e = ErrnoOf(err);
      if (e != ENOENT && !Unsupported(e)) {
        errs.push_back(Errorf("%s: %w", rule.description, Errorf("remove routing rule: %w", err)));
      }
      break;
    }
  }
  std::map<std::string, int> saved;
  {
    std::lock_guard lk(gSysctlMu);
    // Swapping empties the process-wide snapshot under the lock, so a later set-up records fresh
    // values.
    saved.swap(gSysctlSaved);
    gSysctlFailed = false;
  }
  if (!saved.empty()) {
    if (Error err = CleanupSysctl(saved)) errs.push_back(Errorf("cleanup sysctl: %w", err));
    sm.RegisterState<SysctlState>();
    if (Error err = sm.DeleteState<SysctlState>()) log::Errorf("failed to delete state: %v", err);
  }
  {
    std::lock_guard lk(mu_);
    // The unreachable ::/0 went with the VPN table flush, so the blackhole count starts again at
    // zero.
    v6BlackholeRefs_ = 0;
  }
  return CombineErrors(errs);
}

Error SysOps::CleanupLegacy(statemanager::Manager sm) {
  std::shared_ptr<ExclusionCounter> counter;
  {
    std::lock_guard lk(mu_);
    // The counter is taken under the lock. With none, no legacy set-up is active and there is
    // nothing to do.
    counter = std::move(refCounter_);
    refCounter_.reset();
    v6BlackholeRefs_ = 0;
  }
  if (!counter) return Error();
  // Hooks come off before the flush, so no connection adds references while routes are being
  // removed.
  net::RemoveWriteHooks();
  net::RemoveCloseHooks();
  net::RemoveAddressRemoveHooks();
  if (Error err = counter->Flush()) return Errorf("flush route manager: %w", err);
  // The stored record is deleted only after the flush succeeded.
  if (Error err = sm.DeleteState<ShutdownState>()) return Errorf("delete state: %w", err);
  return Error();
}

// Undoes what a previous run recorded and left behind. Each record is loaded, cleaned up from a
// copy and deleted only when cleanup succeeded, so a failed cleanup is tried again next time. The
// sysctl record is handled even when the route record failed, and without a state manager nothing
// happens.
Error SysOps::CleanupStoredState(statemanager::Manager sm) {
  if (sm.IsNil()) return Error();
  std::vector<Error> errs;
  sm.RegisterState<ShutdownState>();
  if (Error err = sm.LoadState<ShutdownState>()) {
    errs.push_back(Errorf("load %s: %w", kRouteStateName, err));
  } else if (auto st = sm.GetState<ShutdownState>()) {
    log::Infof("cleaning up state %s", kRouteStateName);
    ShutdownState copy(st->Doc());
    if (Error err = copy.Cleanup()) {
      errs.push_back(Errorf("%s: %w", kRouteStateName, err));
    } else if (Error derr = sm.DeleteState<ShutdownState>()) {
      errs.push_back(derr);
    }
  }
  sm.RegisterState<SysctlState>();
  if (Error err = sm.LoadState<SysctlState>()) {
    errs.push_back(Errorf("load %s: %w", kSysctlStateName, err));
  } else if (auto st = sm.GetState<SysctlState>()) {
    log::Infof("cleaning up state %s", kSysctlStateName);
    SysctlState copy(st->Saved());
    if (Error err = copy.Cleanup()) {
      errs.push_back(Errorf("%s: %w", kSysctlStateName, err));
    } else if (Error derr = sm.DeleteState<SysctlState>()) {
      errs.push_back(derr);
    }
  }
  return CombineErrors(errs);
}

// Adds ::/1, then 8000::/1. If the second fails the first is removed again, so no half split is
// left behind.
Error SysOps::AddSplitV6(const Nexthop& nh, bool blackhole) {
  auto add = [&](const Prefix& p) { return blackhole ? AddUnreachable(p, kMainTable) : AddRouteToTable(p, nh, kMainTable); };
  auto del = [&](const Prefix& p) {
    return blackhole ? RemoveUnreachable(p, kMainTable) : RemoveRouteFromTable(p, nh, kMainTable);
  };
  if (Error err = add(V6Half(false))) return Errorf("add split 1: %w", err);
  if (Error err = add(V6Half(true))) {
    if (Error rb = del(V6Half(false))) log::Warnf("Failed to rollback v6 split-default: %s", rb);
    return Errorf("add split 2: %w", err);
  }
  return Error();
}

Error SysOps::RemoveSplitV6(const Nexthop& nh, bool blackhole) {
  auto del = [&](const Prefix& p) {
    return blackhole ? RemoveUnreachable(p, kMainTable) : RemoveRouteFromTable(p, nh, kMainTable);
  };
  std::vector<Error> errs;
  // Both halves are tried even when the first one fails.
  if (Error err = del(V6Half(false))) errs.push_back(err);
  if (Error err = del(V6Half(true))) errs.push_back(err);
  return CombineErrors(errs);
}

// A shared count for the IPv6 blackhole that both an IPv4 and an IPv6 default route may ask for.
// Only the first acquire creates it: as unreachable ::/0 in the VPN table in advanced mode, or as
// the two unreachable halves in the main table otherwise. The count grows only when creation
// succeeded.
Error SysOps::AcquireV6Blackhole(bool advanced, const Interface& intf) {
  std::lock_guard lk(mu_);
  if (v6BlackholeRefs_ > 0) {
    ++v6BlackholeRefs_;
    return Error();
  }
  Error err = advanced ? AddUnreachable(kV6Default, kRoutingTableID) : AddSplitV6(Nexthop{std::nullopt, "", intf}, true);
  if (!err) ++v6BlackholeRefs_;
  return err;
}

// Releasing at zero does nothing. The last release removes the blackhole, and the count has
// already dropped by then even if the removal fails.
Error SysOps::ReleaseV6Blackhole(bool advanced, const Interface& intf) {
  std::lock_guard lk(mu_);
  if (v6BlackholeRefs_ == 0) return Error();
  if (--v6BlackholeRefs_ > 0) return Error();
  return advanced ? RemoveUnreachable(kV6Default, kRoutingTableID)
                  : RemoveSplitV6(Nexthop{std::nullopt, "", intf}, true);
}

Error SysOps::AddVPNRoute(const Prefix& prefixIn, const Interface& intf) {
  if (Error err = ValidateRoute(prefixIn)) return err;
  const Prefix prefix = prefixIn.Masked();
  const Nexthop dev{std::nullopt, "", intf};
  const bool hasV6 = wg_ && wg_->Address().HasIPv6();
  if (!net::AdvancedRouting()) {
    if (prefix == kV4Default) {
      const Prefix lo(IPAddr::V4(0, 0, 0, 0), 1), hi(IPAddr::V4(128, 0, 0, 0), 1);
      if (Error err = AddRouteToTable(lo, dev, kMainTable)) return err;
      if (Error err = AddRouteToTable(hi, dev, kMainTable)) {
        if (Error rb = RemoveRouteFromTable(lo, dev, kMainTable)) log::Warnf("Failed to rollback route addition: %s", rb);
        return err;
      }
      if (!hasV6) {
        if (Error err = AcquireV6Blackhole(false, intf)) log::Warnf("failed to add v6 split-default blackhole: %s", err);
      }
      return Error();
    }
    if (prefix == kV6Default) {
      // Without IPv6 in the overlay the IPv6 default stays blocked, sharing
      // the blackhole an IPv4 exit node holds instead of colliding with it.
      if (!hasV6) return AcquireV6Blackhole(false, intf);
      return AddSplitV6(dev, false);
    }
    return AddRouteToTable(prefix, dev, kMainTable);
  }
  if (SysctlFailed() && (prefix == kV4Default || prefix == kV6Default)) {
    log::Warnf(
        "Default route is configured but sysctl operations failed, VPN traffic may not be routed correctly, consider "
        "using SL_USE_LEGACY_ROUTING=true or setting net.ipv4.conf.*.rp_filter to 2 (loose) or 0 (off)");
  }
  // In advanced mode without IPv6 in the overlay, an IPv4 default also takes the blackhole, and an
  // IPv6 default gets only the blackhole with no route.
  if (prefix == kV4Default && !hasV6) {
    if (Error err = AcquireV6Blackhole(true, intf)) return Errorf("add v6 blackhole: %w", err);
  }
  if (prefix == kV6Default && !hasV6) {
    if (Error err = AcquireV6Blackhole(true, intf)) return Errorf("add v6 blackhole: %w", err);
    return Error();
  }
  if (Error err = AddRouteToTable(prefix, dev, kRoutingTableID)) {
    // Gives back the blackhole acquired above when the route itself could not be added.
    if (prefix == kV4Default && !hasV6) (void)ReleaseV6Blackhole(true, intf);
    return Errorf("add route: %w", err);
  }
  return Error();
}

// Mirrors AddVPNRoute. In advanced mode, errors from releasing the blackhole are only logged at
// debug level, and the route removal still goes ahead.
Error SysOps::RemoveVPNRoute(const Prefix& prefixIn, const Interface& intf) {
  if (Error err = ValidateRoute(prefixIn)) return err;
  const Prefix prefix = prefixIn.Masked();
  const Nexthop dev{std::nullopt, "", intf};
  const bool hasV6 = wg_ && wg_->Address().HasIPv6();
  if (!net::AdvancedRouting()) {
    if (prefix == kV4Default) {
      std::vector<Error> errs;
      // Both halves and the blackhole are attempted, and their errors are combined.
      if (Error err = RemoveRouteFromTable(Prefix(IPAddr::V4(0, 0, 0, 0), 1), dev, kMainTable)) errs.push_back(err);
      if (Error err = RemoveRouteFromTable(Prefix(IPAddr::V4(128, 0, 0, 0), 1), dev, kMainTable)) errs.push_back(err);
      if (!hasV6) {
        if (Error err = ReleaseV6Blackhole(false, intf)) errs.push_back(err);
      }
      return CombineErrors(errs);
    }
    if (prefix == kV6Default) {
      if (!hasV6) return ReleaseV6Blackhole(false, intf);
      return RemoveSplitV6(dev, false);
    }
    return RemoveRouteFromTable(prefix, dev, kMainTable);
  }
  if (prefix == kV6Default && !hasV6) {
    if (Error err = ReleaseV6Blackhole(true, intf)) log::Debugf("remove v6 blackhole: %v", err);
    return Error();
  }
  if (prefix == kV4Default && !hasV6) {
    if (Error err = ReleaseV6Blackhole(true, intf)) log::Debugf("remove v6 blackhole: %v", err);
  }
  if (Error err = RemoveRouteFromTable(prefix, dev, kRoutingTableID)) return Errorf("remove route: %w", err);
  return Error();
}

}  // namespace sl::systemops
