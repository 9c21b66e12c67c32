/*
 * Path helpers and POSIX file operations that report failures as Error values from PathError or
 * Errorf. Both writers create a hidden, randomly named temp file beside the target with O_EXCL,
 * fix its mode, write everything, fsync, close and rename it over the target. A reader therefore
 * sees either the old file or the complete new one. WriteFileAtomic fails on directory sync errors
 * other than EINVAL and ENOTSUP. WriteFileBytes checks a Context before creating the temp file and
 * before renaming, and syncs the directory only best effort.
 */
#include "core/fs.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/format.hpp"
#include "core/random.hpp"

namespace sl::fs {

namespace {

Error SysFail(const char* op, const std::string& path, int e) { return PathError(op, path, e); }

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may accept fewer bytes than asked. The loop advances past what was written and retries
    // after EINTR until all data is out.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysFail("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysFail("open", dir, errno);
  int rc = ::fsync(fd);
  // errno is saved before close, which could overwrite it.
  int e = errno;
  ::close(fd);
  // Some filesystems refuse fsync on directories; that is not a failure of
  // the write itself.
  if (rc != 0 && e != EINVAL && e != ENOTSUP) return SysFail("fsync", dir, e);
  return Error();
}

// Makes a rename durable where it can; unlike SyncDir, nothing it meets is
// a failure of the write.
void SyncDirBestEffort(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string Dir(const std::string& path) {
  auto pos = path.find_last_of('/');
  // "a/b" gives "a", "/a" gives "/", and "a" with no slash gives ".".
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string Base(const std::string& path) {
  auto pos = path.find_last_of('/');
  // A path with no slash is returned whole; a trailing slash, as in "a/", gives the empty string.
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysFail("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return SysFail("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return Error();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Errorf("mkdir %s: not a directory", path);
  }
  std::string parent = Dir(path);
  // Recursion stops at "." or "/". EEXIST from mkdir is tolerated, so a directory created by
  // someone else between the stat and the mkdir is not an error.
  if (parent != path && parent != "." && parent != "/") {
    if (auto err = MkdirAll(parent, mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return SysFail("mkdir", path, errno);
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string dir = Dir(path);
  if (auto err = MkdirAll(dir, 0750)) return err;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The name is hidden and gets a random number appended. O_EXCL makes a name already in use
    // fail with EEXIST, which triggers another attempt, up to 100.
    tmp = dir + "/." + Base(path) + std::to_string(RandomUint32());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) return SysFail("create temp file", tmp, errno);
  }
  if (fd < 0) return Errorf("create temp file for %s: too many collisions", path);
  // The umask may have narrowed the mode; set it exactly.
  (void)::fchmod(fd, mode);
  Error err = WriteAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = SysFail("fsync", tmp, errno);
  if (::close(fd) != 0 && !err) err = SysFail("close", tmp, errno);
  if (!err) err = SyncDir(dir);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = SysFail("rename", tmp, errno);
  // On any failure the temp file is removed and the target is left untouched.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Syncing the directory again after the rename makes the new name itself durable.
  return SyncDir(dir);
}

Error WriteFileBytes(const Context& ctx, const std::string& path, std::string_view data) {
  // A bare file name needs no directory creation; Dir then gives ".", so the temp file is made in
  // the current directory.
  if (path.find('/') != std::string::npos) {
    if (auto err = MkdirAll(Dir(path), 0750)) return err;
  }
  if (auto err = ctx.Err()) return Errorf("write bytes start: %w", err);

  const std::string dir = Dir(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/." + Base(path) + std::to_string(RandomUint32());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Errorf("create temp: %w", SysFail("open", tmp, errno));
  }
  if (fd < 0) return Errorf("create temp: %w", SysFail("open", tmp, EEXIST));
  // The umask may have narrowed the mode; the target must be exactly 0600.
  (void)::fchmod(fd, 0600);

  // Removes the temp file on every early return. It holds tmp by reference, which is declared
  // earlier and so outlives it. keep is set only once the rename has succeeded.
  struct Cleanup {
    const std::string& p;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(p.c_str());
    }
  } cleanup{tmp};

  if (auto err = WriteAll(fd, data, tmp)) {
    ::close(fd);
    return Errorf("write: %w", err);
  }
  // The configuration holds the peer's identity: the bytes must be on disk
  // before the rename makes them the only copy.
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("write: %w", SysFail("fsync", tmp, e));
  }
  if (::close(fd) != 0) return Errorf("close %s: %w", tmp, ErrnoError(errno));

  // Cancellation is checked again just before the rename, the last point at which the target can
  // still be left as it was.
  if (auto err = ctx.Err()) return Errorf("after temp file: %w", err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Errorf("move %s to %s: %w", tmp, path, ErrnoError(errno));
  }
  cleanup.keep = true;
  SyncDirBestEffort(dir);
  return Error();
}

}  // namespace sl::fs
