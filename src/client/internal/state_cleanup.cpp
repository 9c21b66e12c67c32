#include "client/internal/state_cleanup.hpp"

#include "client/internal/routemanager/systemops/systemops.hpp"
#include "statemanager/manager.hpp"
#include "core/log.hpp"
#include "dns/host/hostdns.hpp"
#include "firewall/nftables/manager.hpp"

namespace sl::internal {

void RegisterCleanableStates(statemanager::Manager& m) {
  // One line per kind.
  m.RegisterState<dns::host::ShutdownState>();  // "dns_state": the host's resolver settings
  m.RegisterState<systemops::ShutdownState>();  // "route_state": legacy exclusion routes
  m.RegisterState<systemops::SysctlState>();    // "routing_sysctl_state": kernel parameters before routing
  m.RegisterState<firewall::nftables::State>();  // "nftables_state": the kernel firewall's table
}

void CleanupPreviousRun(statemanager::Manager& m, const std::function<void(statemanager::Manager&)>& extraKinds) {
  if (m.IsNil()) return;
  RegisterCleanableStates(m);
  if (extraKinds) extraKinds(m);
  if (auto err = m.PerformCleanup()) {
    log::Errorf("failed to clean up the state left by a previous run: %v", err);
  }
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  if (auto err = m.PersistState(ctx)) log::Errorf("failed to persist state: %v", err);
  cancel();
}

}  // namespace sl::internal
