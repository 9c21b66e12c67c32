// The agent's orderly stop: SIGTERM and SIGINT stop the mesh client (which
// restores the host's DNS settings, routes, port mappings and firewall)
// within a limit, then end the process with status 0. A second signal
// during the stop ends the process at once.
#pragma once

#include "core/context.hpp"
#include "core/duration.hpp"

namespace sl::embed {
class Client;
}

namespace agent {

// Blocks the two signals and starts the thread that waits for them. Call
// before any other thread starts, so that every thread inherits the mask.
void InstallOrderlyStop(sl::Duration stopLimit = std::chrono::seconds(10));

// The client a signal stops; null when there is none (waits for a stop in
// progress to finish first).
void SetStopTarget(sl::embed::Client* client);
// Cancels the start of the client when a signal comes during it.
void SetStartCancel(sl::CancelFunc cancel);

// Whether a signal has asked for the stop.
bool StopRequested();
// Leaves the process to the orderly stop in progress: never returns.
[[noreturn]] void AwaitOrderlyStop();

}  // namespace agent
