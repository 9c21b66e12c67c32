/*
 * Turns resolver file text into search domains, nameserver addresses and the remaining lines, and
 * builds the replacement file that the managers write or hand on. Parsing reads the text line by
 * line and keeps only what the generated file reuses. MergeSearchDomains puts our domains ahead of
 * the host's, within the length and count limits. GeneratedContent then writes the kept lines, the
 * merged search list and a single nameserver line.
 */
#include "dns/host/resolv_conf.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::dns::host {

namespace {

// Strips spaces, tabs and carriage returns at both ends. Newlines never reach it, because lines
// are split on them first.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\v' || s[b] == '\f')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\v' || s[e - 1] == '\f'))
    --e;
  return std::string(s.substr(b, e - b));
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::istringstream in{std::string(s)};
  std::string w;
  while (in >> w) out.push_back(w);
  return out;
}

std::string Join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

}  // namespace

std::string ResolvConf::String() const {
  std::vector<std::string> ns;
  for (const auto& a : nameServers) ns.push_back(a.String());
  return Sprintf("search domains: %v, name servers: %v, others: %s", searchDomains, ns, Sprintf("%v", others));
}

ResolvConf ParseResolvConf(std::string_view content) {
  ResolvConf rc;
  size_t pos = 0;
  // The <= bound lets a last line without a newline be parsed. Empty content yields one empty line
  // and an empty result.
  while (pos <= content.size()) {
    size_t nl = content.find('\n', pos);
    std::string line = Trim(content.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos));
    pos = nl == std::string_view::npos ? content.size() + 1 : nl + 1;
    // Comments, blank lines and any line starting with "domain" are dropped, so they never reach
    // others or the generated file.
    if (line.empty() || line[0] == '#' || line.starts_with("domain")) continue;
    if (line.starts_with("options") && line.find("rotate") != std::string::npos) {
      // Drop every "rotate": our server must stay the first one asked.
      std::string stripped = line;
      // Example: "options rotate timeout:1" becomes "options timeout:1", while "options rotate"
      // alone leaves one word and is dropped.
      for (size_t at; (at = stripped.find("rotate")) != std::string::npos;) stripped.erase(at, 6);
      auto words = Fields(stripped);
      if (words.size() <= 1) continue;
      line = Join(words, " ");
    }
    if (line.starts_with("search")) {
      auto words = Fields(line);
      if (words.size() < 2) continue;
      // A later search line replaces an earlier one rather than adding to it.
      rc.searchDomains.assign(words.begin() + 1, words.end());
      continue;
    }
    if (line.size() > 9 && line.starts_with("nameserver")) {
      auto words = Fields(line);
      // Only the exact form "nameserver ADDR" is taken. Lines with more fields are neither kept
      // nor moved to others.
      if (words.size() != 2) continue;
      auto ip = IPAddr::Parse(words[1]);
      if (!ip.ok()) {
        log::Warnf("invalid nameserver address in resolv.conf: %s, skipping", words[1]);
        continue;
      }
      rc.nameServers.push_back(ip->Unmap());
      continue;
    }
    // Everything else, such as options lines, is kept trimmed and written back unchanged by
    // GeneratedContent.
    rc.others.push_back(line);
  }
  return rc;
}

std::pair<ResolvConf, Error> ParseResolvConfFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {{}, Errorf("failed to open %s file: %w", path, ErrnoError(errno))};
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return {{}, Errorf("failed to read %s file: %w", path, ErrnoError(e))};
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // An empty file is an error, unlike empty text passed to ParseResolvConf. On any error the
  // returned ResolvConf is empty.
  if (content.empty()) return {{}, Errorf("file is empty")};
  return {ParseResolvConf(content), Error()};
}

std::vector<std::string> SearchDomainsOf(const HostDNSConfig& config) {
  std::vector<std::string> out;
  for (const auto& d : config.Domains) {
    if (d.Disabled || d.MatchOnly) continue;
    std::string name = d.Domain;
    // Example: "corp.example." becomes "corp.example", so it matches the host's own entries
    // without a trailing dot during the merge.
    if (name.ends_with('.')) name.pop_back();
    out.push_back(std::move(name));
  }
  return out;
}

std::vector<std::string> MergeSearchDomains(const std::vector<std::string>& first,
                                            const std::vector<std::string>& other) {
  std::vector<std::string> out;
  // Counts the line as written: 6 for "search", plus each domain's length and its leading space.
  // Example: after one 11-character domain, lineLen is 18.
  size_t lineLen = 6;  // "search"
  auto append = [&](const std::string& d) {
    if (std::find(out.begin(), out.end(), d) != out.end()) return;
    // A domain that does not fit is skipped, but shorter ones after it may still be added. The
    // length check comes before the count check.
    if (lineLen + d.size() + 1 > static_cast<size_t>(kSearchLineLimit)) {
      log::Infof("search list line is larger than %d characters. Skipping append of %s domain", kSearchLineLimit, d);
      return;
    }
    if (out.size() >= static_cast<size_t>(kSearchDomainsLimit)) {
      log::Infof("already appended %d domains to search list. Skipping append of %s domain", kSearchDomainsLimit, d);
      return;
    }
    lineLen += d.size() + 1;
    out.push_back(d);
  };
  // Our domains come first, so when a limit is hit it is the host's domains that are left out.
  for (const auto& d : first) append(d);
  for (const auto& d : other) append(d);
  return out;
}

std::string GeneratedContent(const std::string& backupPath, const std::vector<std::string>& others,
                             const std::vector<std::string>& searchDomains, const IPAddr& server) {
  std::string out = std::string(kFileHeader) + "\n";
  out += "# The original file can be restored from " + backupPath + "\n\n";
  for (const auto& o : others) out += o + "\n";
  if (!searchDomains.empty()) out += "search " + Join(searchDomains, " ") + "\n";
  // Only one nameserver line is written: the host's original nameservers are not included, and no
  // port can be named.
  out += "nameserver " + server.String() + "\n";
  return out;
}

}  // namespace sl::dns::host
