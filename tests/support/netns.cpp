/*
 * Helpers for tests that need root-level network changes. RunIsolated forks a child that unshares
 * the network and mount namespaces. The child makes every mount private, puts a tmpfs on /run,
 * gives itself a private copy of rt_tables and brings loopback up before running the test
 * function. The function's result string travels back over a pipe. PrivateEtc and PrivateCopy,
 * used inside the child, park their writable layers under that private /run so nothing reaches the
 * host. Shell runs commands through popen for both.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>

namespace sltest {

std::string Shell(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  int st = ::pclose(p);
  // The exit code of a normal exit, otherwise -1, e.g. when the shell was killed by a signal.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::string PrivateEtc() {
  int st = 0;
  // Standard error is merged into the output so that a failed mount can report why.
  std::string out = Shell(
      "mkdir -p /run/sl-etc/upper /run/sl-etc/work && "
      "mount -t overlay overlay -o lowerdir=/etc,upperdir=/run/sl-etc/upper,workdir=/run/sl-etc/work /etc 2>&1",
      &st);
  return st == 0 ? "" : "private /etc: " + out;
}

// Bind-mounts a copy of path (from the private /run) over it, so that what a
// test writes there stays in its own mount namespace. A missing file is left
// missing.
bool PrivateCopy(const char* path, const char* copy) {
  int in = ::open(path, O_RDONLY | O_CLOEXEC);
  // A missing source counts as success and no mount is made, so the path stays missing.
  if (in < 0) return errno == ENOENT;
  int out = ::open(copy, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[4096];
  ssize_t n;
  bool ok = true;
  while ((n = ::read(in, buf, sizeof buf)) > 0) ok = ok && ::write(out, buf, static_cast<size_t>(n)) == n;
  ::close(in);
  ::close(out);
  // The copy is mounted only when every write wrote the full chunk it read.
  return ok && ::mount(copy, path, nullptr, MS_BIND, nullptr) == 0;
}

std::string RunIsolated(const std::function<std::string()>& fn, int timeoutSeconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    // Both namespaces belong to the child alone; the parent keeps the host's network and mounts.
    if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
      result = "unshare failed (root needed)";
    } else if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
               ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      result = "private /run mount failed";
    } else if (!PrivateCopy("/etc/iproute2/rt_tables", "/run/.isolated-rt_tables")) {
      result = "private rt_tables mount failed";
    } else {
      // A new network namespace starts with loopback down.
      Shell("ip link set lo up");
      result = fn();
    }
    (void)!::write(fds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    // The remaining time is recomputed on each pass, so poll never waits past the overall
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      out += "[timed out]";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    // End of file or a read error ends collection.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  // A signal death with no output (such as the timeout kill before any write) is described here;
  // with output, the output is returned as is.
  if (WIFSIGNALED(st) && out.empty()) out = "child died with signal " + std::to_string(WTERMSIG(st));
  return out;
}

}  // namespace sltest
