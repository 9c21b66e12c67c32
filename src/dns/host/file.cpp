// The resolver-file manager: backs the file up once, writes its own content
// in place (a rename would fail on a bind-mounted file and replace a
// symbolic link), repairs foreign rewrites while it is applied, and puts the
// backup back on restore.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <thread>

#include "statemanager/manager.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "dns/host/managers.hpp"

namespace sl::dns::host {

namespace {

// Writes content into path itself (truncating it), with the given mode.
Error WriteInPlace(const std::string& path, std::string_view content, mode_t mode) {
  // The open mode applies only when the file is created, and the umask filters it. The fchmod
  // below sets the exact mode on an existing file too.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return PathError("open", path, errno);
  // write may take only part of the buffer, so the loop resumes with the rest. EINTR retries
  // without losing progress.
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return PathError("write", path, e);
    }
    content.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, mode) != 0) {
    int e = errno;
    ::close(fd);
    return PathError("chmod", path, e);
  }
  // A failing close is reported just like a failing write.
  if (::close(fd) != 0) return PathError("close", path, errno);
  return Error();
}

Result<mode_t> PermBits(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
  return static_cast<mode_t>(st.st_mode & 07777);
}

// Reads src whole and writes it into dst with src's permission bits.
Error CopyFile(const std::string& src, const std::string& dst) {
  // dst is rewritten in place, so a dst that is a symbolic link or bind mount keeps being that.
  auto mode = PermBits(src);
  if (!mode) return Errorf("checking stats for %s file when copying it. Error: %s", src, mode.error());
  auto content = fs::ReadFile(src);
  if (!content) return Errorf("reading the file %s file for copy. Error: %s", src, content.error());
  if (auto err = WriteInPlace(dst, *content, *mode)) {
    return Errorf("writing the destination file %s for copy. Error: %s", dst, err);
  }
  return Error();
}

std::string JoinPath(const std::string& dir, const char* name) {
  // Adds a slash only when one is missing: "/etc" and "/etc/" both give "/etc/resolv.conf".
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

// A read failure counts as no header.
bool HasOurHeader(const std::string& path) {
  auto content = fs::ReadFile(path);
  return content && content->find(kFileHeader) != std::string::npos;
}

// Watches the resolver file's directory and rewrites the file when someone
// else breaks it.
class Repair {
 public:
  using UpdateFn = std::function<Error(const std::vector<std::string>& search, const IPAddr& server,
                                       const ResolvConf& source)>;

  // Symbolic links are resolved so that event names are compared against the real file's directory
  // entry; if resolution fails, the path is used as given. The watch goes on the directory, so
  // replacement of the file by create or rename is seen as well.
  Repair(const std::string& path, UpdateFn update) : update_(std::move(update)) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) {
      operationFile_ = buf;
    } else {
      log::Errorf("evarl err: %s", PathError("realpath", path, errno));
      operationFile_ = path;
    }
    watchDir_ = fs::Dir(operationFile_);
  }
  ~Repair() { StopWatching(); }

  // Only one watcher runs at a time. A call while one runs does nothing and keeps the first search
  // and server. A setup failure is logged and leaves no thread.
  void WatchFileChanges(const std::vector<std::string>& search, const IPAddr& server) {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) return;
    log::Infof("start to watch resolv.conf: %s", operationFile_);
    int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (in < 0) {
      log::Errorf("failed to start inotify watcher for resolv.conf: %s", ErrnoError(errno));
      return;
    }
    int wd = ::inotify_add_watch(in, watchDir_.c_str(), kMask);
    if (wd < 0) {
      log::Errorf("failed to add inotify watch for resolv.conf: %s", ErrnoError(errno));
      ::close(in);
      return;
    }
    // The eventfd wakes the poll loop for shutdown: StopWatching writes to it.
    int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop < 0) {
      log::Errorf("failed to start inotify watcher for resolv.conf: %s", ErrnoError(errno));
      ::close(in);
      return;
    }
    inotify_ = in;
    stop_ = stop;
    // The thread gets its own copies of search and server, so the caller's values may change
    // afterwards.
    thread_ = std::thread([this, in, stop, wd, search, server] { Loop(in, stop, wd, search, server); });
  }

  // Closes the descriptors only after join, so the loop never polls a closed descriptor. When no
  // thread runs it returns at once, so repeated calls do nothing.
  void StopWatching() {
    std::lock_guard lk(mu_);
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    if (::close(inotify_) != 0) log::Warnf("failed to close resolv.conf inotify: %v", ErrnoError(errno));
    ::close(stop_);
    inotify_ = stop_ = -1;
  }

 private:
  // MODIFY and CLOSE_WRITE catch rewrites in place; CREATE, DELETE and the MOVED events catch the
  // file being replaced or removed.
  static constexpr uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;

  void Loop(int in, int stop, int wd, std::vector<std::string> search, IPAddr server) {
    // The alignment keeps the cast valid for the first record, and one read can return many
    // events.
    alignas(inotify_event) char buf[16384];
    for (;;) {
      pollfd p[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Stop is checked before events are read, so events still pending at shutdown are dropped.
      if (p[1].revents) return;
      ssize_t n = ::read(in, buf, sizeof buf);
      // The descriptor is non-blocking, so a wakeup with no data (EAGAIN) just polls again.
      if (n <= 0) continue;
      bool touched = false;
      for (char* at = buf; at < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(at);
        // Each record is a fixed header followed by len bytes of padded name.
        at += sizeof(inotify_event) + ev->len;
        // Events without a name concern the directory itself. Events from a watch removed during a
        // repair carry a stale descriptor and are skipped.
        if (ev->len == 0 || ev->wd != wd) continue;
        // Only the resolver file's own entry counts: /etc/hosts changing in the same directory is
        // ignored.
        if (JoinPath(watchDir_, ev->name) != operationFile_) continue;
        log::Tracef("%s changed, check if it is broken", operationFile_);
        touched = true;
      }
      if (!touched) continue;
      // One parse covers every matching event in the batch.
      auto [rc, err] = ParseResolvConfFile(operationFile_);
      if (err) {
        // Mid-write (just truncated or created): the next event completes it.
        log::Warnf("failed to parse resolv conf: %s", err);
        continue;
      }
      log::Debugf("check resolv.conf parameters: %s", rc.String());
      if (Correct(rc, search, server)) {
        log::Tracef("resolv.conf still correct, skip the update");
        continue;
      }
      log::Infof("broken params in resolv.conf, repairing it...");
      // The watch is removed before writing, so this rewrite cannot start another repair round.
      if (::inotify_rm_watch(in, wd) != 0) log::Errorf("failed to rm inotify watch for resolv.conf: %s", ErrnoError(errno));
      if (auto uerr = update_(search, server, rc)) log::Errorf("failed to repair resolv.conf: %v", uerr);
      // Our own write happened while nothing was watched; drop what the
      // removal queued.
      while (::read(in, buf, sizeof buf) > 0) {
      }
      // Events of the old descriptor are filtered out by the wd check. If re-adding fails, the
      // loop ends and stays ended until StopWatching joins it.
      wd = ::inotify_add_watch(in, watchDir_.c_str(), kMask);
      if (wd < 0) {
        log::Errorf("failed to re-add inotify watch for resolv.conf: %s", ErrnoError(errno));
        return;
      }
    }
  }

  static bool Correct(const ResolvConf& rc, const std::vector<std::string>& search, const IPAddr& server) {
    for (const auto& d : search) {
      if (std::find(rc.searchDomains.begin(), rc.searchDomains.end(), d) == rc.searchDomains.end()) return false;
    }
    return !rc.nameServers.empty() && rc.nameServers.front() == server;
  }

  UpdateFn update_;
  std::string operationFile_;
  std::string watchDir_;
  std::mutex mu_;
  std::thread thread_;
  int inotify_ = -1, stop_ = -1;
};

// Apply takes a backup, rewrites the file and starts the watcher. Restore copies the backup back.
// Crash recovery uses a separate copy recorded in the state file. mu_ guards the original
// nameservers and the state manager, which the repair thread reaches through UpdateConfig.
class FileConfigurator final : public OSHostManager {
 public:
  explicit FileConfigurator(Paths paths) : paths_(std::move(paths)) {
    repair_ = std::make_unique<Repair>(paths_.resolvConf, [this](const std::vector<std::string>& search,
                                                                   const IPAddr& server, const ResolvConf& source) {
      return UpdateConfig(search, server, source);
    });
  }
  // The repair callback captures this, so the thread must stop before any member is destroyed.
  ~FileConfigurator() override { repair_->StopWatching(); }

  Error applyDNSConfig(const HostDNSConfig& config, statemanager::Manager& stateManager) override {
    // For any port other than 53 nothing is written and no backup is taken; only the current
    // nameservers are recorded. applied_ stays false, so a later restore does nothing.
    if (config.ServerPort != 53) {
      // The resolver file names addresses only: pointing the host at port
      // 53 of a server listening elsewhere would break all host DNS.
      log::Warnf("the resolver file cannot name DNS port %d; leaving %s unchanged (this peer's names are answered "
                 "at %s:%d only)",
                 config.ServerPort, paths_.resolvConf, config.ServerIP.String(), config.ServerPort);
      auto [rc, err] = ParseResolvConfFile(paths_.resolvConf);
      std::lock_guard lk(mu_);
      originalNameservers_ = rc.nameServers;
      return Error();
    }
    // The backup must exist before anything is written. It also sets originalPerms_, which the
    // write uses.
    if (auto err = Backup()) return Errorf("backup resolv.conf: %w", err);
    std::vector<std::string> search = SearchDomainsOf(config);
    // Search domains and other lines are taken from the backup, not the current file. So when the
    // file already holds this peer's content, that content is not merged in again.
    auto [rc, perr] = ParseResolvConfFile(paths_.backup);
    if (perr) log::Errorf("could not read original search domains from %s: %s", paths_.backup, perr);
    {
      std::lock_guard lk(mu_);
      originalNameservers_ = rc.nameServers;
      stateManager_ = stateManager;
    }
    // The watcher is stopped across the write so the write is not taken for a foreign change.
    // Restarting it then installs the new search list and server, which a still-running watcher
    // would ignore.
    repair_->StopWatching();
    if (auto err = UpdateConfig(search, config.ServerIP, rc)) return err;
    applied_ = true;
    repair_->WatchFileChanges(search, config.ServerIP);
    return Error();
  }

  Error restoreHostDNS() override {
    repair_->StopWatching();
    // Nothing was written here (for example the custom-port path), so the file is left alone.
    if (!applied_) return Error();  // nothing of ours to put back
    if (auto err = CopyFile(paths_.backup, paths_.resolvConf)) {
      return Errorf("restoring %s from %s: %w", paths_.resolvConf, paths_.backup, err);
    }
    // A backup that is already gone is not worth a warning.
    if (::unlink(paths_.backup.c_str()) != 0 && errno != ENOENT) {
      log::Warnf("failed to remove %s: %v", paths_.backup, ErrnoError(errno));
    }
    // Removed so that a later start does not restore from a copy that no longer applies.
    if (!paths_.uncleanCopy.empty()) ::unlink(paths_.uncleanCopy.c_str());
    applied_ = false;
    return Error();
  }

  // If the current first nameserver is not the stored address, another party has rewritten the
  // file, and it is left as found. An empty nameserver list counts as a match, so that file is
  // restored.
  Error restoreUncleanShutdownDNS(const IPAddr& stored) override {
    auto [rc, err] = ParseResolvConfFile(paths_.resolvConf);
    if (err) return Errorf("parse current resolv.conf: %w", err);
    if (!rc.nameServers.empty() && rc.nameServers.front() != stored) {
      log::Infof(
          "restoring unclean shutdown: first current nameserver differs from saved nameserver pre-skylace: %s "
          "(current) vs %s (stored): not restoring",
          rc.nameServers.front().String(), stored.String());
      // Someone else owns the file now: our backup of an older file is stale.
      if (!HasOurHeader(paths_.resolvConf)) ::unlink(paths_.backup.c_str());
      return Error();
    }
    log::Debugf("restoring unclean shutdown: restoring %s from %s", paths_.resolvConf, paths_.uncleanCopy);
    if (auto cerr = CopyFile(paths_.uncleanCopy, paths_.resolvConf)) {
      return Errorf("restoring %s from %s: %w", paths_.resolvConf, paths_.uncleanCopy, cerr);
    }
    // The pre-crash backup must never come back at a later restore.
    ::unlink(paths_.backup.c_str());
    ::unlink(paths_.uncleanCopy.c_str());
    return Error();
  }

  bool supportCustomPort() const override { return false; }
  std::string string() const override { return "file"; }
  std::vector<IPAddr> getOriginalNameservers() const override {
    std::lock_guard lk(mu_);
    return originalNameservers_;
  }

 private:
  // Takes the backup unless one of the file we replaced exists. A backup
  // next to a file without our header is stale (the file changed hands
  // since, e.g. after a crash): it is taken anew.
  Error Backup() {
    // An existing backup is kept only while the current file still carries this program's header.
    // Since CopyFile copied the original's permissions into the backup, its mode stands for the
    // original's.
    if (fs::Exists(paths_.backup)) {
      if (HasOurHeader(paths_.resolvConf)) {
        auto mode = PermBits(paths_.backup);
        if (!mode) return Errorf("checking stats for %s file. Error: %w", paths_.backup, mode.error());
        originalPerms_ = *mode;
        return Error();
      }
      log::Infof("%s lacks this peer's header: taking a new backup of it", paths_.resolvConf);
    }
    auto mode = PermBits(paths_.resolvConf);
    if (!mode) return Errorf("checking stats for %s file. Error: %w", paths_.resolvConf, mode.error());
    originalPerms_ = *mode;
    if (auto err = CopyFile(paths_.resolvConf, paths_.backup)) return Errorf("backing up %s: %w", paths_.resolvConf, err);
    return Error();
  }

  // Wanted search domains are merged with the original ones. The content is built from the
  // backup's other lines plus the server and written with the original permissions. If the write
  // fails, the backup is copied back so the host is not left with a truncated file.
  Error UpdateConfig(const std::vector<std::string>& search, const IPAddr& server, const ResolvConf& source) {
    std::vector<std::string> merged = MergeSearchDomains(search, source.searchDomains);
    std::string content = GeneratedContent(paths_.backup, source.others, merged, server);
    log::Debugf("creating managed file %s", paths_.resolvConf);
    if (auto err = WriteInPlace(paths_.resolvConf, content, originalPerms_)) {
      if (auto rerr = CopyFile(paths_.backup, paths_.resolvConf)) {
        log::Errorf("attempt to restore default file failed with error: %s", rerr);
      }
      return Errorf("creating resolver file %s. Error: %w", paths_.resolvConf, err);
    }
    log::Infof("created a Skylace managed %s file with the DNS settings. Added %d search domains. Search list: %s",
               paths_.resolvConf, merged.size(), Sprintf("%v", merged));
    // Only logged: the file is already in place, and only crash recovery would be lost.
    if (auto err = RecordUncleanShutdown(server)) {
      log::Errorf("failed to create unclean shutdown resolv.conf backup: %s", err);
    }
    return Error();
  }

  // Copies the backup, which holds the file as it was before this peer, to the crash copy. It
  // records the manager type and server so a later start can restore the file if this process ends
  // without restoring it.
  Error RecordUncleanShutdown(const IPAddr& server) {
    statemanager::Manager sm;
    {
      std::lock_guard lk(mu_);
      // Copied under mu_ because applyDNSConfig sets it while the repair thread may be calling
      // here.
      sm = stateManager_;
    }
    // Without a state file nothing could ever use the copy.
    if (sm.IsNil() || paths_.uncleanCopy.empty()) return Error();
    std::string dir = fs::Dir(paths_.uncleanCopy);
    if (auto err = fs::MkdirAll(dir, 0755)) return Errorf("create dir %s: %w", dir, err);
    if (auto err = CopyFile(paths_.backup, paths_.uncleanCopy)) return Errorf("create %s: %w", paths_.uncleanCopy, err);
    ShutdownState st;
    st.ManagerType = static_cast<int>(OSManagerType::File);
    st.DNSAddress = server;
    if (auto err = sm.UpdateState(std::move(st))) return Errorf("update state: %w", err);
    return Error();
  }

  Paths paths_;
  std::unique_ptr<Repair> repair_;
  // Used as the write mode until Backup replaces it with the real file's bits.
  mode_t originalPerms_ = 0644;
  bool applied_ = false;
  mutable std::mutex mu_;
  std::vector<IPAddr> originalNameservers_;
  statemanager::Manager stateManager_;
};

}  // namespace

std::shared_ptr<OSHostManager> NewFileConfigurator(const Paths& paths) {
  return std::make_shared<FileConfigurator>(paths);
}

}  // namespace sl::dns::host
