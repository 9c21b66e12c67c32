/*
 * Starts a child process for end-to-end tests and collects its output. The agent binary comes from
 * QUORLIN_AGENT_BIN or a compiled-in default. RunProcess builds the argument list (optionally
 * behind setpriv to drop to another uid) and an environment merged from the parent's and the
 * options. It forks and execs with stdout and stderr on pipes and stdin on /dev/null. It then
 * polls both pipes until each closes or the timeout passes, kills the child on timeout, reaps it
 * and records how it ended.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace sltest {

std::string AgentBinary() {
  const char* p = std::getenv("QUORLIN_AGENT_BIN");
  // An empty variable counts as unset and falls back to the default.
  if (p && *p) return p;
  return SL_AGENT_BIN_DEFAULT;
}

ProcessResult RunProcess(const std::string& path, const std::vector<std::string>& args, const ProcessOptions& opts) {
  std::vector<std::string> argv;
  if (opts.runAsUid) {
    // The same number is used as uid and gid; supplementary groups, inheritable capabilities and
    // the capability bounding set are all dropped before the target runs.
    argv = {"/usr/bin/setpriv",
            "--reuid=" + std::to_string(*opts.runAsUid),
            "--regid=" + std::to_string(*opts.runAsUid),
            "--clear-groups",
            "--inh-caps=-all",
            "--bounding-set=-all",
            "--"};
  }
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());

  std::map<std::string, std::string> envMap;
  if (!opts.clearEnv) {
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) envMap[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  // Entries with a value override the inherited ones, and entries without a value remove the
  // variable.
  for (const auto& [k, v] : opts.env) {
    if (v) envMap[k] = *v;
    else envMap.erase(k);
  }
  std::vector<std::string> envStrings;
  // envMap is a std::map, so the child gets its variables sorted by name, one per key.
  for (const auto& [k, v] : envMap) envStrings.push_back(k + "=" + v);

  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // dup2 leaves FD_CLOEXEC off the new descriptors 1 and 2, so they survive execve while the
    // original pipe ends close.
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // 127 is the child's exit code when it cannot change directory or exec.
    if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) _exit(127);
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (auto& s : envStrings) e.push_back(s.data());
    e.push_back(nullptr);
    // execve does no PATH search: argv[0] must be a path, which is setpriv's absolute path when
    // runAsUid is set.
    execve(argv[0].c_str(), a.data(), e.data());
    _exit(127);
  }
  // Without these closes the parent would hold the write ends open, and the reads would never see
  // end of file.
  close(outPipe[1]);
  close(errPipe[1]);
  ProcessResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeoutSeconds);
  bool killed = false;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (int i = 0; i < 2; ++i) {
      // POLLHUP and POLLERR are also read, so that a closed pipe returns 0 and is retired.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      // Each pipe is closed once and open drops to 0 when both have ended.
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(got));
      }
    }
  }
  // After a timeout the loop breaks with pipes still open; those are closed here.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
  // The marker goes on stderr so the timeout shows up next to the child's own error output.
  if (killed) r.err += "\n[test harness: killed after timeout]";
  return r;
}

}  // namespace sltest
