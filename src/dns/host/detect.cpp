// Which facility owns the host's resolver settings.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "dns/host/managers.hpp"

namespace sl::dns::host {

namespace {

// The longest resolver-file line accepted before the scan fails with "token too long" (65536
// bytes).
constexpr size_t kMaxLine = 64 * 1024;

// Splits on runs of whitespace: "hosts:  files   dns" gives three fields, and blank input gives
// none.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

struct Version {
  int v[3] = {0, 0, 0};
  std::string pre;
};

// Takes up to three dot-separated numbers, and any missing part stays 0, so "v1.20" parses as
// 1.20.0. A "-" starts a pre-release that runs to "+". Text after "+" is skipped but must not be
// empty.
std::optional<Version> ParseSemver(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.remove_prefix(1);
  Version out;
  size_t at = 0;
  int parts = 0;
  while (parts < 3) {
    size_t start = at;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    // Every part needs one to nine digits, which keeps stoi in range. "1." fails because the part
    // after the dot is empty.
    if (at == start || at - start > 9) return std::nullopt;
    // Leading zeros are rejected: "1.02" fails, while "1.0" is accepted.
    if (at - start > 1 && s[start] == '0') return std::nullopt;
    out.v[parts++] = std::stoi(std::string(s.substr(start, at - start)));
    if (at < s.size() && s[at] == '.' && parts < 3) {
      ++at;
      continue;
    }
    break;
  }
  if (at < s.size() && s[at] == '-') {
    size_t end = s.find('+', at);
    out.pre = std::string(s.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1));
    if (out.pre.empty()) return std::nullopt;
    at = end == std::string_view::npos ? s.size() : end;
  }
  if (at < s.size() && s[at] == '+') {
    if (at + 1 == s.size()) return std::nullopt;
    at = s.size();
  }
  // Any leftover character rejects the whole string, e.g. "1.2.3x".
  if (at != s.size()) return std::nullopt;
  // Pre-release text may hold only letters, digits, "-" and ".".
  for (char c : out.pre) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
  }
  return out;
}

// Compares against major.minor.0. For 1.26.5 against 1.27 the minor parts differ, so the result is
// -1.
int Compare(const Version& a, int major, int minor) {
  int b[3] = {major, minor, 0};
  for (int i = 0; i < 3; ++i) {
    if (a.v[i] != b[i]) return a.v[i] < b[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace

bool NetworkManagerVersionSupported(const std::string& version) {
  auto v = ParseSemver(version);
  if (!v) {
    log::Errorf("nm: parse version: %s", "couldn't parse the provided version: Not SemVer");
    return false;
  }
  // A pre-release satisfies no range of releases.
  bool met = v->pre.empty() && ((Compare(*v, 1, 16) >= 0 && Compare(*v, 1, 27) < 0) ||
                                (Compare(*v, 1, 44) >= 0 && Compare(*v, 1, 45) < 0));
  // Traced: 1.26.9 is met, 1.27.0 is not, 1.44.3 is met, and 1.30.0-rc1 is not because of its
  // pre-release.
  log::Debugf("network manager constraints [%s] met: %t", ">= 1.16, < 1.27 | >= 1.44, < 1.45", met);
  return met;
}

// Comments are cut from each line first. Only the first "hosts:" line that names resolve or dns
// decides. An unreadable file gives false.
bool NssResolveInUse(const std::string& nsswitchPath) {
  auto content = fs::ReadFile(nsswitchPath);
  if (!content) {
    log::Debugf("read %s: %v", nsswitchPath, content.error());
    return false;
  }
  std::istringstream in(*content);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    auto f = Fields(line);
    if (f.size() < 2 || f[0] != "hosts:") continue;
    auto resolve = std::find(f.begin() + 1, f.end(), "resolve");
    auto dns = std::find(f.begin() + 1, f.end(), "dns");
    if (resolve == f.end() && dns == f.end()) continue;
    // A missing entry's iterator is f.end(), which lies past any found one. So "hosts: files
    // resolve" gives true and "hosts: dns resolve" gives false.
    return resolve < dns;
  }
  return false;
}

Result<Detection> GetOSDNSManagerType(const Paths& paths, const Probes& probes) {
  const bool resolved = probes.resolvedRunning && probes.resolvedRunning();
  const bool nss = NssResolveInUse(paths.nsswitch);
  bool stub;
  {
    auto [rc, err] = ParseResolvConfFile(paths.resolvConf);
    if (err) {
      // A parse failure counts as the stub being active, so a running resolved alone then selects
      // Systemd.
      log::Warnf("failed to parse resolv conf, assuming stub is active: %s", err);
      stub = true;
    } else {
      stub = std::find(rc.nameServers.begin(), rc.nameServers.end(), IPAddr::V4(127, 0, 0, 53)) != rc.nameServers.end();
    }
  }
  if (resolved && (nss || stub)) {
    return Detection{OSManagerType::Systemd, Sprintf("systemd-resolved active (nss-resolve=%t, stub=%t)", nss, stub)};
  }

  int fd = ::open(paths.resolvConf.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Errorf("unable to open %s for checking owner, got error: %w", paths.resolvConf, ErrnoError(errno));
  }
  std::string content;
  char buf[8192];
  Error readErr;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      readErr = ErrnoError(errno);
      break;
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (readErr) return Errorf("scan: %w", readErr);

  std::vector<std::string> rejected;
  size_t pos = 0;
  // Only the leading comment block is scanned. Blank lines are skipped, and the first line that is
  // not a comment ends the scan.
  while (pos < content.size()) {
    size_t nl = content.find('\n', pos);
    size_t end = nl == std::string::npos ? content.size() : nl;
    // Measured before trimming, so surrounding whitespace counts toward the limit.
    if (end - pos > kMaxLine) return Errorf("scan: %w", NewError("token too long"));
    std::string_view line(content.data() + pos, end - pos);
    pos = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
    line.remove_prefix(lead);
    if (line.empty()) continue;
    if (line[0] != '#') break;
    if (line.find(kFileHeader) != std::string_view::npos) {
      return Detection{OSManagerType::Skylace, "skylace-managed resolv.conf header detected"};
    }
    if (line.find("NetworkManager") != std::string_view::npos) {
      if (probes.networkManagerUsable && probes.networkManagerUsable()) {
        return Detection{OSManagerType::NetworkManager, "NetworkManager header + supported version on dbus"};
      }
      rejected.push_back("NetworkManager header (no dbus or unsupported version)");
      // A rejected header does not end the scan: a later comment line can still match. The
      // rejection is reported in the File reason.
      continue;
    }
    if (line.find("resolvconf") != std::string_view::npos) {
      if (resolved && probes.resolvConfMode) {
        auto mode = probes.resolvConfMode();
        // When resolved runs and reports the "foreign" mode, resolvconf is its compatibility
        // layer, so systemd is chosen. Otherwise the result is Resolvconf.
        if (mode && *mode == "foreign") {
          return Detection{OSManagerType::Systemd, "resolvconf header in systemd-resolved compatibility mode"};
        }
      }
      return Detection{OSManagerType::Resolvconf, "resolvconf header detected"};
    }
  }
  std::string reason = Sprintf("no manager matched (resolved=%t, nss-resolve=%t, stub=%t)", resolved, nss, stub);
  if (!rejected.empty()) {
    reason += "; rejected: ";
    for (size_t i = 0; i < rejected.size(); ++i) reason += (i ? ", " : "") + rejected[i];
  }
  return Detection{OSManagerType::File, reason};
}

}  // namespace sl::dns::host
