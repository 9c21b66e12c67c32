// SysOps: the route manager's contact with the Linux routing system.
//
// Advanced (policy) routing: mesh routes live in table 7120 and two pairs of
// policy rules (105: main without its default routes; 110: everything not
// carrying the control-plane mark looks up 7120) steer traffic; control
// sockets carry the mark. Legacy routing: mesh routes go into the main
// table, a default route is split in two halves, and every address a
// control socket talks to gets an exclusion route through the next hop the
// machine used before the tunnel existed; the exclusion routes are mirrored
// in the "route_state" record so that a crash leaves enough behind to undo
// them.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/internal/routemanager/refcounter/counter.hpp"
#include "client/internal/routemanager/systemops/netlink.hpp"
#include "client/internal/routemanager/systemops/nexthop.hpp"
#include "statemanager/manager.hpp"
#include "iface/address.hpp"

namespace sl::systemops {

// "route not allowed"
extern const Error ErrRouteNotAllowed;
// "route not found"
extern const Error ErrRouteNotFound;

inline constexpr const char* kRouteStateName = "route_state";
// The kernel parameters found before the set-up changed them, so that a
// crashed run's changes are undone at the next start.
inline constexpr const char* kSysctlStateName = "routing_sysctl_state";

// The WireGuard interface as the route operations see it.
class WGIface {
 public:
  virtual ~WGIface() = default;
  virtual iface::Address Address() const = 0;
  virtual std::string Name() const = 0;
};

using ExclusionCounter = refcounter::Counter<Prefix, refcounter::Empty, Nexthop>;

json::Value ExclusionCounterToJSON(const ExclusionCounter& c);
Error ExclusionCounterFromJSON(ExclusionCounter& c, const json::Value& doc);

// The "route_state" record: the legacy exclusion routes.
class ShutdownState final : public statemanager::CleanableState {
 public:
  ShutdownState() = default;
  explicit ShutdownState(json::Value doc) : doc_(std::move(doc)) {}
  std::string Name() const override { return kRouteStateName; }
  Result<std::string> MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;
  // Removes every exclusion route the record lists.
  Error Cleanup() override;
  const json::Value& Doc() const { return doc_; }

 private:
  json::Value doc_ = json::Value::object();
};

// The kernel parameters the set-up changed: key → value found before.
class SysctlState final : public statemanager::CleanableState {
 public:
  SysctlState() = default;
  explicit SysctlState(std::map<std::string, int> saved) : saved_(std::move(saved)) {}
  std::string Name() const override { return kSysctlStateName; }
  Result<std::string> MarshalJSON() const override;
  Error UnmarshalJSON(std::string_view json) override;
  Error Cleanup() override;
  const std::map<std::string, int>& Saved() const { return saved_; }

 private:
  std::map<std::string, int> saved_;
};

// ValidateRoute against the given interface (null: no overlay check).
Error ValidateRouteFor(const WGIface* wg, const Prefix& prefix);

// Policy rules of the advanced strategy, in the order they are added.
std::vector<RuleSpec> PolicyRules();

// The route the kernel would use for addr.
Result<Nexthop> GetNextHop(const IPAddr& addr);

// Route operations with the answers that count as success folded in.
Error AddRouteToTable(const Prefix& prefix, const Nexthop& nh, int table);
Error RemoveRouteFromTable(const Prefix& prefix, const Nexthop& nh, int table);
Error AddUnreachable(const Prefix& prefix, int table);
Error RemoveUnreachable(const Prefix& prefix, int table);
Error FlushRoutes(int table, int family);

// What the route manager needs of the system route operations.
class Ops {
 public:
  virtual ~Ops() = default;
  virtual Error SetupRouting(const std::vector<IPAddr>& initAddresses, statemanager::Manager sm, bool advanced) = 0;
  virtual Error CleanupRouting(statemanager::Manager sm, bool advanced) = 0;
  // Undoes what records of an earlier run describe (exclusion routes, kernel
  // parameters), whichever strategy that run used.
  virtual Error CleanupStoredState(statemanager::Manager sm) = 0;
  virtual Error AddVPNRoute(const Prefix& prefix, const Interface& intf) = 0;
  virtual Error RemoveVPNRoute(const Prefix& prefix, const Interface& intf) = 0;
};

class SysOps final : public Ops {
 public:
  // rtTablesPath: where the table is named (tests use a private file).
  explicit SysOps(std::shared_ptr<WGIface> wg, std::string rtTablesPath = "/etc/iproute2/rt_tables");
  ~SysOps() override;

  Error SetupRouting(const std::vector<IPAddr>& initAddresses, statemanager::Manager sm, bool advanced) override;
  Error CleanupRouting(statemanager::Manager sm, bool advanced) override;
  Error CleanupStoredState(statemanager::Manager sm) override;
  Error AddVPNRoute(const Prefix& prefix, const Interface& intf) override;
  Error RemoveVPNRoute(const Prefix& prefix, const Interface& intf) override;
  Error FlushMarkedRoutes() { return Error(); }

  // ErrRouteNotAllowed for addresses that must never be routed into the
  // mesh: invalid, loopback, link-local, multicast, unspecified with a
  // length, or inside the overlay networks.
  Error ValidateRoute(const Prefix& prefix) const;

  // The exclusion counter of the legacy strategy (null otherwise).
  std::shared_ptr<ExclusionCounter> Exclusions() const;

 private:
  Error SetupAdvanced();
  Error SetupLegacy(const std::vector<IPAddr>& initAddresses, statemanager::Manager sm);
  Error CleanupAdvanced(statemanager::Manager sm);
  Error CleanupLegacy(statemanager::Manager sm);
  // The next hop used.
  static Result<Nexthop> AddExclusion(const std::shared_ptr<WGIface>& wg, const Prefix& prefix,
                                      const Nexthop& initial);
  Error AddSplitV6(const Nexthop& nh, bool blackhole);
  Error RemoveSplitV6(const Nexthop& nh, bool blackhole);
  // The IPv6 blackhole an IPv4 default (or an IPv6 default on an overlay
  // without IPv6) holds; shared so that neither collides with the other.
  Error AcquireV6Blackhole(bool advanced, const Interface& intf);
  Error ReleaseV6Blackhole(bool advanced, const Interface& intf);

  std::shared_ptr<WGIface> wg_;
  std::string rtTablesPath_;
  mutable std::mutex mu_;
  std::shared_ptr<ExclusionCounter> refCounter_;
  int v6BlackholeRefs_ = 0;
};

// Whether the process-wide set-up saw a kernel-parameter failure.
bool SysctlFailed();

}  // namespace sl::systemops
