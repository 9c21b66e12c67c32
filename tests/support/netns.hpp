// Runs a function in a forked child inside fresh, unnamed network and mount
// namespaces (with a private tmpfs on /run and a private copy of
// /etc/iproute2/rt_tables), so it may create links, addresses, routes, rules
// and UAPI sockets without touching the host. They vanish with the child.
#pragma once

#include <functional>
#include <string>

namespace sltest {

// Returns what fn returned (empty = success), or a description of how the
// child failed. Needs root.
std::string RunIsolated(const std::function<std::string()>& fn, int timeoutSeconds = 60);

// Inside RunIsolated: an overlay on /etc whose writes go to the private
// /run, so the test may rewrite /etc/resolv.conf and the like. Returns an
// empty string on success, else what failed.
std::string PrivateEtc();

// Inside RunIsolated: bind-mounts a copy of path (kept under the private
// /run) over path; false on failure. A missing path stays missing.
bool PrivateCopy(const char* path, const char* copy);

// Runs a shell command, returning its standard output (and the exit status).
std::string Shell(const std::string& cmd, int* status = nullptr);

}  // namespace sltest
