// The resolvconf manager: hands the generated content for the overlay
// interface to the host's resolvconf program (openresolv or Debian's).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "statemanager/manager.hpp"
#include "core/format.hpp"
#include "core/log.hpp"
#include "dns/host/managers.hpp"

extern char** environ;

namespace sl::dns::host {

namespace {

// Upper bound for a whole resolvconf run, including writing the input and reading the output; past
// it the child is killed.
constexpr auto kCommandLimit = std::chrono::seconds(30);

// Runs argv (looked up in PATH) with input on its standard input; returns
// its standard output and error together. A non-zero exit is an error
// carrying the output.
std::pair<std::string, Error> Run(const std::vector<std::string>& argv, const std::string& input) {
  // Both pipes are close-on-exec, so the program inherits no stray copies; dup2 makes new
  // descriptors 0, 1 and 2 that stay open across exec.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return {"", ErrnoError(errno)};
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    return {"", ErrnoError(e)};
  }
  // The argument array is built before fork, so the child does no allocation.
  std::vector<char*> av;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
    return {"", ErrnoError(e)};
  }
  // In the child, stdout and stderr share one pipe, so the output keeps their interleaving; a
  // failed exec exits with 127.
  if (pid == 0) {
    // The blocked-signal mask survives exec, so the child resets it to empty before starting the
    // program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execvp(av[0], av.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::fcntl(in[1], F_SETFL, O_NONBLOCK);
  std::string output;
  std::string_view rest = input;
  // With no input, the write end is closed at once, so the program sees end of input immediately.
  if (rest.empty()) {
    ::close(in[1]);
    in[1] = -1;
  }
  // Writing and reading share one poll loop, so a program that fills the output pipe before
  // reading all its input cannot block both sides; the non-blocking write end serves the same end.
  auto deadline = std::chrono::steady_clock::now() + kCommandLimit;
  bool timedOut = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p[2] = {{out[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // Once the input is done, only the output pipe is polled. The timeout is the time left,
    // recomputed on every pass, including after EINTR.
    int n = ::poll(p, in[1] >= 0 ? 2 : 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (in[1] >= 0 && (p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in[1], rest.data(), rest.size());
      if (w > 0) rest.remove_prefix(static_cast<size_t>(w));
      // A write error other than EAGAIN drops the remaining input, and the write end is then
      // closed.
      if (w < 0 && errno != EAGAIN) rest = {};
      if (rest.empty()) {
        ::close(in[1]);
        in[1] = -1;
      }
    }
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t r = ::read(out[0], buf, sizeof buf);
      if (r > 0) {
        output.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        break;
      }
    }
  }
  if (in[1] >= 0) ::close(in[1]);
  ::close(out[0]);
  int st = 0;
  // The child is always reaped, also after a kill, before the result is judged.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (timedOut) return {output, Errorf("%s: no answer within %v", argv[0], Duration(kCommandLimit))};
  // An exit code of 127 with no output is reported as a program not found in PATH.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 127 && output.empty()) {
    return {output, Errorf("exec: %q: executable file not found in $PATH", argv[0])};
  }
  // A child ended by a signal is reported with that signal's number; the timeout's kill is
  // reported as a timeout before this check.
  if (!WIFEXITED(st)) return {output, Errorf("signal: %d", WTERMSIG(st))};
  if (WEXITSTATUS(st) != 0) return {output, Errorf("exit status %d", WEXITSTATUS(st))};
  return {output, Error()};
}

class ResolvconfManager final : public OSHostManager {
 public:
  // Reads the host's resolver file once, at construction, for the search domains, other lines and
  // nameservers used later; an unreadable file is logged and leaves them empty. Then runs the
  // program with --version, which can take up to the command limit, and picks openresolv only if
  // that word appears in the output.
  ResolvconfManager(std::string iface, Paths paths, std::string program)
      : iface_(std::move(iface)), paths_(std::move(paths)), program_(std::move(program)) {
    auto [rc, err] = ParseResolvConfFile(paths_.resolvConf);
    if (err) log::Errorf("could not read original search domains from %s: %s", paths_.resolvConf, err);
    original_ = rc;
    auto [out, verr] = Run({program_, "--version"}, "");
    if (verr) {
      // The assumed flavour: Debian's, whose arguments openresolv accepts too.
      log::Warnf("%v", Errorf("determine resolvconf type: %w", verr));
      flavour_ = ResolvconfFlavour::Resolvconf;
    } else {
      flavour_ = out.find("openresolv") != std::string::npos ? ResolvconfFlavour::Openresolv : ResolvconfFlavour::Resolvconf;
      log::Infof("detected resolvconf type: %v", ToString(flavour_));
    }
  }

  Error applyDNSConfig(const HostDNSConfig& config, statemanager::Manager& stateManager) override {
    // A port other than 53 cannot be passed to resolvconf. The host is left as it is, the call
    // reports success, and no undo record is written.
    if (config.ServerPort != 53) {
      log::Warnf("resolvconf cannot name DNS port %d; leaving the host's resolver settings unchanged (this peer's "
                 "names are answered at %s:%d only)",
                 config.ServerPort, config.ServerIP.String(), config.ServerPort);
      return Error();
    }
    // Example: our domains a.test and b.test with the host's search line "b.test corp" give a.test
    // b.test corp, if within the limits.
    std::vector<std::string> merged = MergeSearchDomains(SearchDomainsOf(config), original_.searchDomains);
    std::string content = GeneratedContent(paths_.backup, original_.others, merged, config.ServerIP);
    // The undo record is stored before the program runs; a failure to store it is only logged.
    ShutdownState st;
    st.ManagerType = static_cast<int>(OSManagerType::Resolvconf);
    st.WgIface = iface_;
    if (auto err = stateManager.UpdateState(std::move(st))) log::Errorf("failed to update shutdown state: %s", err);
    // openresolv gets -x in addition to -a. The content goes to the program's standard input under
    // the interface name.
    std::vector<std::string> argv = flavour_ == ResolvconfFlavour::Openresolv
                                        ? std::vector<std::string>{program_, "-x", "-a", iface_}
                                        : std::vector<std::string>{program_, "-a", iface_};
    auto [out, err] = Run(argv, content);
    log::Tracef("resolvconf output: %s", out);
    if (err) {
      return Errorf("apply config: %w", Errorf("applying resolvconf configuration for %s interface: %w", iface_, err));
    }
    // Set only on success, so restoreHostDNS removes nothing after a failed apply.
    applied_ = true;
    log::Infof("added %d search domains. Search list: %s", merged.size(), Sprintf("%v", merged));
    return Error();
  }

  Error restoreHostDNS() override {
    if (!applied_) return Error();
    // On failure applied_ stays true, so a later call tries the removal again.
    if (auto err = Remove()) return err;
    applied_ = false;
    return Error();
  }

  Error restoreUncleanShutdownDNS(const IPAddr&) override {
    // Removes without checking applied_, because after a crash no in-memory state records whether
    // an apply happened.
    if (auto err = Remove()) return Errorf("restoring dns for interface %s: %w", iface_, err);
    return Error();
  }

  bool supportCustomPort() const override { return false; }
  std::string string() const override { return Sprintf("resolvconf (%s)", ToString(flavour_)); }
  // The nameservers read at construction, before any apply.
  std::vector<IPAddr> getOriginalNameservers() const override { return original_.nameServers; }

 private:
  Error Remove() {
    // openresolv also gets -f along with -d.
    std::vector<std::string> argv = flavour_ == ResolvconfFlavour::Openresolv
                                        ? std::vector<std::string>{program_, "-f", "-d", iface_}
                                        : std::vector<std::string>{program_, "-d", iface_};
    auto [out, err] = Run(argv, "");
    log::Tracef("resolvconf output: %s", out);
    if (err) return Errorf("removing resolvconf configuration for %s interface: %w", iface_, err);
    return Error();
  }

  std::string iface_;
  Paths paths_;
  std::string program_;
  ResolvConf original_;
  ResolvconfFlavour flavour_ = ResolvconfFlavour::Resolvconf;
  bool applied_ = false;
};

}  // namespace

// Values outside the enum fall through to "unknown".
std::string ToString(ResolvconfFlavour f) {
  switch (f) {
    case ResolvconfFlavour::Openresolv: return "openresolv";
    case ResolvconfFlavour::Resolvconf: return "resolvconf";
  }
  return "unknown";
}

std::shared_ptr<OSHostManager> NewResolvconfManager(const std::string& ifaceName, const Paths& paths,
                                                    const std::string& program) {
  return std::make_shared<ResolvconfManager>(ifaceName, paths, program);
}

}  // namespace sl::dns::host
