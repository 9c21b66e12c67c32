// Detection of advanced (policy) routing: marked sockets and policy rules
// must both work.
#include <linux/fib_rules.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

#include "net/net.hpp"
#include "core/env.hpp"
#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::net {
namespace {

constexpr uint32_t kTestRulePriority = 32321;
constexpr uint32_t kMainTable = 254;

bool TestSocketMark() {
  bool prev = AdvancedRouting();
  SetAdvancedRouting(true);
  Dialer d;
  d.timeout = std::chrono::milliseconds(100);
  auto conn = d.DialContext(Background(), "udp", "127.0.0.1:9");
  SetAdvancedRouting(prev);
  if (!conn) {
    log::Warnf("failed to dial with fwmark: %v", conn.error());
    return false;
  }
  // A 100 ms send timeout keeps the probe write from hanging; the Conn closes itself when conn
  // goes out of scope on every return.
  timeval tv{0, 100000};
  if (setsockopt((*conn)->fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv)) != 0) {
    log::Warnf("failed to set write deadline: %v", ErrnoError(errno));
    return false;
  }
  if (send((*conn)->fd(), "", 0, 0) < 0) {
    log::Warnf("failed to write to fwmark connection: %v", ErrnoError(errno));
    return false;
  }
  return true;
}

// Sends one rule request and returns the kernel's answer (0 or -errno).
int RuleRequest(int fd, uint16_t type, uint16_t flags, uint32_t seq) {
  // Request layout is the netlink header, fib_rule_hdr, then FRA_PRIORITY and FRA_TABLE as u32
  // attributes in attrs. Worked size: NLMSG_LENGTH(12) is 28, each attribute adds RTA_LENGTH(4) =
  // 8, so nlmsg_len ends at 44.
  struct {
    nlmsghdr nh;
    fib_rule_hdr frh;
    char attrs[64];
  } req{};
  req.nh.nlmsg_type = type;
  // NLM_F_ACK makes the kernel answer even on success, with an NLMSG_ERROR whose error is 0.
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  req.nh.nlmsg_seq = seq;
  req.frh.family = AF_INET;
  req.frh.table = kMainTable;
  req.frh.action = FR_ACT_TO_TBL;
  size_t len = NLMSG_LENGTH(sizeof(fib_rule_hdr));
  auto addU32 = [&](uint16_t attr, uint32_t v) {
    auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(len));
    rta->rta_type = attr;
    rta->rta_len = RTA_LENGTH(sizeof(v));
    std::memcpy(RTA_DATA(rta), &v, sizeof(v));
    len = NLMSG_ALIGN(len) + RTA_ALIGN(rta->rta_len);
  };
  addU32(FRA_PRIORITY, kTestRulePriority);
  addU32(FRA_TABLE, kMainTable);
  req.nh.nlmsg_len = static_cast<uint32_t>(len);

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &req, len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) return -errno;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, static_cast<unsigned>(n)); h = NLMSG_NEXT(h, n)) {
      // Replies for other sequence numbers are skipped; a receive timeout set by the caller comes
      // back as a negative errno from recv.
      if (h->nlmsg_seq != seq) continue;
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return e->error;
      }
    }
  }
}

bool TestRuleSupport() {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    log::Warnf("failed to test rule support: %v", ErrnoError(errno));
    return false;
  }
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  // NLM_F_EXCL makes an already existing rule with this priority and table fail the test rather
  // than pass; a failed delete is only logged and still counts as support.
  int rc = RuleRequest(fd, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, 1);
  if (rc == -EOPNOTSUPP) {
    log::Warnf("IP rule operations are not supported");
    close(fd);
    return false;
  }
  if (rc != 0) {
    log::Warnf("failed to test rule support: %v", ErrnoError(-rc));
    close(fd);
    return false;
  }
  rc = RuleRequest(fd, RTM_DELRULE, 0, 2);
  if (rc != 0) log::Warnf("failed to delete test rule: %v", ErrnoError(-rc));
  close(fd);
  return true;
}

}  // namespace

bool DetectAdvancedRouting() {
  bool legacy = env::Bool("SL_USE_LEGACY_ROUTING");
  bool skipMark = env::Bool("SL_SKIP_SOCKET_MARK");
  if (legacy || skipMark || CustomRoutingDisabled() || env::ExactTrue("SL_USE_NETSTACK_MODE")) {
    log::Infof("advanced routing has been requested to be disabled");
    SetAdvancedRouting(false);
    return false;
  }
  // Rule support is probed only after the mark test passes, and the outcome is stored process-wide
  // for sockets made later.
  bool ok = TestSocketMark() && TestRuleSupport();
  if (ok) {
    log::Infof("system supports advanced routing");
  } else {
    log::Warnf("system doesn't support required routing features, falling back to legacy routing");
  }
  SetAdvancedRouting(ok);
  return ok;
}

}  // namespace sl::net
