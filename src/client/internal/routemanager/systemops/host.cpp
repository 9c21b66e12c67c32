/*
 * Prepares the host for routing: it registers a named routing table in an rt_tables-style file and
 * reads and writes sysctl values through files under a proc root. SetupSysctl turns on
 * src_valid_mark and loosens reverse-path filtering, returning the previous value of each key it
 * read so that CleanupSysctl can write those values back. Sysctl keys are dotted names mapped to
 * paths, with "%2E" and "%25" standing for a dot and a percent inside one component, so that
 * interface names containing dots can be addressed.
 */
#include "client/internal/routemanager/systemops/host.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::systemops {

const Error ErrTableIDExists = NewError("ID exists with different name");

namespace {

// One "%d %s" line: the number and the first word after it.
bool ParseTableLine(const std::string& line, int& id, std::string& name) {
  // Leading blanks and an optional sign are allowed, at least one digit is required, and a blank
  // must come before the name: "  100\tmain extra" gives 100 and "main", while "#100 x" or a bare
  // "100" fail, so comment lines and lines with only a number are skipped; out-of-range numbers
  // fail through stoi.
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t start = i;
  if (i < line.size() && (line[i] == '-' || line[i] == '+')) ++i;
  size_t digits = i;
  while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
  if (i == digits) return false;
  try {
    id = std::stoi(line.substr(start, i - start));
  } catch (...) {
    return false;
  }
  size_t sep = i;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i == sep || i >= line.size()) return false;
  size_t w = i;
  while (i < line.size() && !std::isspace(static_cast<unsigned char>(line[i]))) ++i;
  name = line.substr(w, i - w);
  return true;
}

// Each character is escaped on its own, so "eth0.5" becomes "eth0%2E5" and stays a single key
// component.
std::string EscapeIfName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '%') {
      out += "%25";
    } else if (c == '.') {
      out += "%2E";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Only "%25" and "%2E"/"%2e" are decoded; any other "%" sequence is copied literally.
    if (s[i] == '%' && i + 2 < s.size()) {
      std::string h = s.substr(i + 1, 2);
      if (h == "25") {
        out += '%';
        i += 2;
        continue;
      }
      if (h == "2E" || h == "2e") {
        out += '.';
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Each dot-separated component is unescaped and appended after "/", so
// "net.ipv4.conf.eth0%2E5.rp_filter" under root R becomes "R/net/ipv4/conf/eth0.5/rp_filter".
std::string KeyPath(const std::string& key, const std::string& procRoot) {
  std::string path = procRoot;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    path += "/" + Unescape(key.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return path;
}

}  // namespace

Error AddRoutingTableName(const std::string& path, int id, const std::string& name) {
  std::ifstream in(path);
  if (!in.is_open()) {
    // A missing file counts as success and is not created.
    if (errno == ENOENT) return Error();
    return Errorf("open rt_tables: %w", ErrnoError(errno));
  }
  std::string line;
  while (std::getline(in, line)) {
    int lid = 0;
    std::string lname;
    if (!ParseTableLine(line, lid, lname)) continue;
    // A line with the same id and name means the table is already registered; the same id under
    // another name fails with ErrTableIDExists, and in both cases nothing is written.
    if (lid != id) continue;
    if (lname == name) return Error();
    return Errorf("verify entry %d, %s: %w", id, name, ErrTableIDExists);
  }
  if (in.bad()) return Errorf("scan rt_tables: %w", ErrnoError(EIO));
  in.close();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("open rt_tables for appending: %w", ErrnoError(errno));
  // The leading newline keeps the entry on its own line even if the file does not end with one.
  std::string entry = Sprintf("\n%d\t%s\n", id, name);
  Error err;
  if (::write(fd, entry.data(), entry.size()) != static_cast<ssize_t>(entry.size())) {
    err = Errorf("append entry to rt_tables: %w", ErrnoError(errno));
  }
  if (::close(fd) != 0) log::Errorf("Error closing rt_tables: %v", ErrnoError(errno));
  return err;
}

Result<int> SetSysctl(const std::string& key, int value, bool onlyIfOne, const std::string& procRoot) {
  const std::string path = KeyPath(key, procRoot);
  std::ifstream in(path);
  if (!in.is_open()) return Errorf("read sysctl %s: %w", key, ErrnoError(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  int current = 0;
  if (!text.empty()) {
    try {
      size_t used = 0;
      current = std::stoi(text, &used);
      if (used != text.size()) throw std::invalid_argument("trailing text");
    } catch (...) {
      return Errorf("convert current desiredValue to int: %w", Errorf("parsing %q: invalid syntax", text));
    }
  }
  // Nothing is written when the value already matches, or, with onlyIfOne, when it is not 1:
  // rp_filter 0 stays 0, while 1 becomes 2. An empty file reads as 0, and the prior value is
  // returned in every case so it can be restored.
  if (current == value || (onlyIfOne && current != 1)) return current;
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return Errorf("write sysctl %s: %w", key, ErrnoError(errno));
  std::string v = std::to_string(value);
  ssize_t n = ::write(fd, v.data(), v.size());
  // errno is saved before close, because close can overwrite it.
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(v.size())) return Errorf("write sysctl %s: %w", key, ErrnoError(e));
  log::Debugf("Set sysctl %s from %d to %d", key, current, value);
  return current;
}

SysctlResult SetupSysctl(const std::string& wgIface, const std::string& procRoot) {
  SysctlResult res;
  std::vector<Error> errs;
  auto set = [&](const std::string& key, int value, bool onlyIfOne) {
    auto old = SetSysctl(key, value, onlyIfOne, procRoot);
    if (!old) {
      errs.push_back(old.error());
      return;
    }
    // Only keys that were read successfully are saved, including ones left unchanged; restoring
    // those later writes nothing because the value already matches.
    res.saved[key] = *old;
  };
  set("net.ipv4.conf.all.src_valid_mark", 1, false);
  set("net.ipv4.conf.all.rp_filter", 2, true);
  struct if_nameindex* list = if_nameindex();
  if (!list) {
    errs.push_back(Errorf("list interfaces: %w", ErrnoError(errno)));
  } else {
    for (auto* p = list; p->if_index != 0 && p->if_name; ++p) {
      std::string name = p->if_name;
      // Loopback and the WireGuard interface keep their own rp_filter; every other interface is
      // loosened like "all".
      if (name == "lo" || name == wgIface) continue;
      set("net.ipv4.conf." + EscapeIfName(name) + ".rp_filter", 2, true);
    }
    if_freenameindex(list);
  }
  res.err = CombineErrors(errs);
  return res;
}

Error CleanupSysctl(const std::map<std::string, int>& saved, const std::string& procRoot) {
  std::vector<Error> errs;
  for (const auto& [key, value] : saved) {
    // onlyIfOne is false here, so each saved value is written back whatever the current value is.
    if (auto r = SetSysctl(key, value, false, procRoot); !r) errs.push_back(r.error());
  }
  return CombineErrors(errs);
}

}  // namespace sl::systemops
