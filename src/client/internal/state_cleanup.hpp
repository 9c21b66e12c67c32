// What a previous run left on the host is undone before a new engine
// changes anything. Every state record kind whose clean-up undoes a change
// to the host is registered here, in one list, so that a run that was
// killed (and never restored what it changed) is cleaned up by the next.
#pragma once

#include <functional>

namespace sl::statemanager {
class Manager;
}

namespace sl::internal {

// Registers every record kind that has a clean-up.
void RegisterCleanableStates(statemanager::Manager& m);

// Registers those kinds (and the extra ones, a test seam), undoes every
// record the state file holds and writes the file back. Failures are
// logged: a record that could not be undone stays for the next start.
void CleanupPreviousRun(statemanager::Manager& m, const std::function<void(statemanager::Manager&)>& extraKinds = {});

}  // namespace sl::internal
