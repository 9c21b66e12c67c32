#include "client/profilemanager/jsonfile.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/random.hpp"

namespace sl::profilemanager {

namespace {

Error WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

// Makes a rename durable. Some filesystems refuse fsync on directories; that
// does not make the write itself fail.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

Error WriteFileBytes(const Context& ctx, const std::string& path, std::string_view data) {
  if (path.find('/') != std::string::npos) {
    if (auto err = fs::MkdirAll(fs::Dir(path), 0750)) return err;
  }
  if (auto err = ctx.Err()) return Errorf("write bytes start: %w", err);

  const std::string dir = fs::Dir(path);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = dir + "/." + fs::Base(path) + std::to_string(RandomUint32());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Errorf("create temp: %w", PathError("open", tmp, errno));
  }
  if (fd < 0) return Errorf("create temp: %w", PathError("open", tmp, EEXIST));
  // The umask may have narrowed the mode; the target must be exactly 0600.
  (void)::fchmod(fd, 0600);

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
    return Errorf("write: %w", PathError("fsync", tmp, e));
  }
  if (::close(fd) != 0) return Errorf("close %s: %w", tmp, ErrnoError(errno));

  if (auto err = ctx.Err()) return Errorf("after temp file: %w", err);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return Errorf("move %s to %s: %w", tmp, path, ErrnoError(errno));
  }
  cleanup.keep = true;
  SyncDir(dir);
  return Error();
}

Error WriteJson(const Context& ctx, const std::string& path, const json::Value& doc) {
  if (path.find('/') != std::string::npos) {
    if (auto err = fs::MkdirAll(fs::Dir(path), 0750)) return err;
  }
  if (auto err = ctx.Err()) return Errorf("write json start: %w", err);
  std::string data;
  try {
    data = json::Write(doc, json::Layout::Indent4NoNewline);
  } catch (const std::exception& e) {
    return Errorf("marshal: %w", NewError(e.what()));
  }
  return WriteFileBytes(ctx, path, data);
}

Error WriteJsonWithRestrictedPermission(const Context& ctx, const std::string& path, const json::Value& doc) {
  return WriteJson(ctx, path, doc);
}

Result<json::Value> ReadJson(const std::string& path) {
  auto text = fs::ReadFile(path);
  if (!text) return text.error();
  return json::Parse(*text);
}

}  // namespace sl::profilemanager
