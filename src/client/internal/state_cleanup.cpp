#include "client/internal/state_cleanup.hpp"

#include "client/statemanager/manager.hpp"
#include "core/log.hpp"

namespace sl::internal {

void RegisterCleanableStates(statemanager::Manager& m) {
  // One line per kind, e.g. m.RegisterState<routemanager::ShutdownState>();
  (void)m;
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
