/*
 * Looks up, creates, configures and deletes links and lists, adds and removes their addresses,
 * mostly over rtnetlink through libmnl. Each netlink operation builds one request in a stack
 * buffer and passes it to Talk. Talk opens a fresh socket, sends the request, and feeds every
 * answer to an optional callback until the kernel's ACK or end of dump; the kernel's error comes
 * back as an errno error. The attribute walkers let callbacks read nested attributes such as the
 * link kind. Up and MTU changes use ioctls on a throwaway UDP socket instead.
 */
#include "iface/rtnl.hpp"

#include <libmnl/libmnl.h>
#include <net/if.h>
// After net/if.h, which defines the interface flags the kernel header would
// define again.
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>

#include "core/format.hpp"

namespace sl::iface::rtnl {

// Returned whenever if_nametoindex gives 0 for the name.
const Error ErrLinkNotFound = NewError("link not found");

namespace {

// Size of each request buffer; answers are received into a buffer four times larger.
constexpr size_t kBufSize = 8192;

// Attribute walks without libmnl's C macros.
template <class F>
void ForEachAttr(const void* start, const void* end, F f) {
  auto* a = static_cast<const nlattr*>(start);
  // left counts the bytes still unread; mnl_attr_ok ends the walk when the next attribute would
  // run past it, so a truncated message stops the walk rather than being read beyond end.
  int left = static_cast<int>(static_cast<const char*>(end) - static_cast<const char*>(start));
  while (mnl_attr_ok(a, left)) {
    f(a);
    const nlattr* next = mnl_attr_next(a);
    left -= static_cast<int>(reinterpret_cast<const char*>(next) - reinterpret_cast<const char*>(a));
    a = next;
  }
}
template <class F>
void ForEachMsgAttr(const nlmsghdr* h, size_t off, F f) {
  // off skips the fixed header (ifinfomsg or ifaddrmsg) that precedes the attributes.
  ForEachAttr(mnl_nlmsg_get_payload_offset(h, off), mnl_nlmsg_get_payload_tail(h), f);
}
template <class F>
void ForEachNested(const nlattr* a, F f) {
  const char* p = static_cast<const char*>(mnl_attr_get_payload(a));
  ForEachAttr(p, p + mnl_attr_get_payload_len(a), f);
}

// One request on a fresh socket; cb sees every answer message.
Error Talk(nlmsghdr* req, const std::function<void(const nlmsghdr*)>& cb = nullptr) {
  // A fresh socket per request keeps exchanges apart; MNL_SOCKET_AUTOPID lets the kernel pick the
  // port id.
  mnl_socket* nl = mnl_socket_open(NETLINK_ROUTE);
  if (!nl) return ErrnoError(errno);
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    int e = errno;
    mnl_socket_close(nl);
    return ErrnoError(e);
  }
  unsigned portid = mnl_socket_get_portid(nl);
  // mnl_cb_run compares each answer's sequence number and port id with these and fails on a
  // mismatch.
  req->nlmsg_seq = static_cast<uint32_t>(time(nullptr));
  if (mnl_socket_sendto(nl, req, req->nlmsg_len) < 0) {
    int e = errno;
    mnl_socket_close(nl);
    return ErrnoError(e);
  }
  std::vector<char> buf(kBufSize * 4);
  Error err;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) {
      err = ErrnoError(errno);
      break;
    }
    struct Ctx {
      const std::function<void(const nlmsghdr*)>* cb;
    } ctx{&cb};
    // The callback reaches the caller's function through ctx because mnl_cb_run takes a plain
    // function pointer, so the lambda cannot capture; an empty cb is skipped.
    int rc = mnl_cb_run(
        buf.data(), static_cast<size_t>(n), req->nlmsg_seq, portid,
        [](const nlmsghdr* h, void* data) -> int {
          auto* c = static_cast<Ctx*>(data);
          if (*c->cb) (*c->cb)(h);
          return MNL_CB_OK;
        },
        &ctx);
    // A kernel error answer ends here with its code in errno, which is how callers see EEXIST or
    // EINVAL.
    if (rc == MNL_CB_ERROR) {
      err = ErrnoError(errno);
      break;
    }
    // Any other result means more answers are due, so the loop receives again.
    if (rc == MNL_CB_STOP) break;
    // Requests without a dump end with the ACK, which mnl_cb_run reports as
    // STOP; a dump ends with NLMSG_DONE (also STOP).
  }
  mnl_socket_close(nl);
  return err;
}

// 0 means no link has that name; callers turn it into ErrLinkNotFound.
int Ifindex(const std::string& name) { return static_cast<int>(if_nametoindex(name.c_str())); }

// errno is read before close so it cannot be overwritten; f must return 0 on success.
Error WithSocket(const std::function<int(int)>& f) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return ErrnoError(errno);
  int rc = f(s);
  int e = errno;
  ::close(s);
  return rc == 0 ? Error() : ErrnoError(e);
}

// The address goes into both IFA_LOCAL and IFA_ADDRESS; flags adds to REQUEST and ACK, so every
// exchange ends with an ACK or error answer.
nlmsghdr* AddrMsg(char* buf, uint16_t type, uint16_t flags, int index, const Prefix& p) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = p.Addr().Is4() ? AF_INET : AF_INET6;
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.Bits());
  ifa->ifa_index = static_cast<unsigned>(index);
  auto b = p.Addr().Bytes();
  mnl_attr_put(nlh, IFA_LOCAL, b.size(), b.data());
  mnl_attr_put(nlh, IFA_ADDRESS, b.size(), b.data());
  if (p.Addr().Is6()) {
    // No duplicate address detection or autoconfiguration on an overlay.
    mnl_attr_put_u32(nlh, IFA_FLAGS, IFA_F_NODAD);
  }
  return nlh;
}

}  // namespace

Result<int> LinkIndex(const std::string& name) {
  int idx = Ifindex(name);
  if (idx == 0) return ErrLinkNotFound;
  return idx;
}

Result<std::string> LinkKind(const std::string& name) {
  int idx = Ifindex(name);
  if (idx == 0) return ErrLinkNotFound;
  char buf[kBufSize];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETLINK;
  // The ACK after the answer ends the exchange.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = idx;
  std::string kind;
  // Only RTM_NEWLINK answers are read; kind stays empty when IFLA_LINKINFO or its IFLA_INFO_KIND
  // is absent.
  Error err = Talk(nlh, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    ForEachMsgAttr(h, sizeof(ifinfomsg), [&](const nlattr* a) {
      if (mnl_attr_get_type(a) != IFLA_LINKINFO) return;
      ForEachNested(a, [&](const nlattr* in) {
        if (mnl_attr_get_type(in) == IFLA_INFO_KIND) kind = mnl_attr_get_str(const_cast<nlattr*>(in));
      });
    });
  });
  if (err) return err;
  return kind;
}

Error LinkSetUp(const std::string& name) {
  // Reads the current flags and writes them back with IFF_UP added, so the other flags are kept.
  return WithSocket([&](int s) {
    ifreq ifr{};
    // Names are cut at IFNAMSIZ - 1 bytes; the zeroed ifreq keeps the last byte 0.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return -1;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return ::ioctl(s, SIOCSIFFLAGS, &ifr);
  });
}

Error LinkSetMTU(const std::string& name, int mtu) {
  return WithSocket([&](int s) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = mtu;
    return ::ioctl(s, SIOCSIFMTU, &ifr);
  });
}

Error LinkDelete(const std::string& name) {
  int idx = Ifindex(name);
  if (idx == 0) return ErrLinkNotFound;
  char buf[kBufSize];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_DELLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  ifm->ifi_index = idx;
  return Talk(nlh);
}

Error LinkAdd(const std::string& name, const std::string& kind) {
  char buf[kBufSize];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWLINK;
  // NLM_F_EXCL makes the request fail with EEXIST instead of changing a link that already has the
  // name.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
  nlattr* info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
  mnl_attr_put_strz(nlh, IFLA_INFO_KIND, kind.c_str());
  mnl_attr_nest_end(nlh, info);
  return Talk(nlh);
}

// Sends a creation request like LinkAdd's with an all-ones IFLA_MTU; only EINVAL counts as the
// kind being known, and success or any other error counts as unknown.
bool ProbeLinkKind(const std::string& kind) {
  char buf[kBufSize];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_NEWLINK;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_EXCL;
  auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifm->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(nlh, IFLA_IFNAME, "mustnotexist");
  mnl_attr_put_u32(nlh, IFLA_MTU, 0xffffffff);
  nlattr* info = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
  mnl_attr_put_strz(nlh, IFLA_INFO_KIND, kind.c_str());
  mnl_attr_nest_end(nlh, info);
  Error err = Talk(nlh);
  return ErrnoOf(err) == EINVAL;
}

Result<std::vector<Prefix>> AddrList(const std::string& name) {
  int idx = Ifindex(name);
  if (idx == 0) return ErrLinkNotFound;
  char buf[kBufSize];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETADDR;
  // Dumps every link's addresses in both families; messages for other links are skipped by index.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_UNSPEC;
  std::vector<Prefix> out;
  Error err = Talk(nlh, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* m = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(h));
    if (static_cast<int>(m->ifa_index) != idx) return;
    // Only the first fitting attribute per message counts: IFA_LOCAL, or IFA_ADDRESS in IPv6
    // messages. An invalid address is not added but still ends the search.
    bool done = false;
    ForEachMsgAttr(h, sizeof(ifaddrmsg), [&](const nlattr* a) {
      uint16_t t = mnl_attr_get_type(a);
      if (done || (t != IFA_LOCAL && !(t == IFA_ADDRESS && m->ifa_family == AF_INET6))) return;
      auto len = mnl_attr_get_payload_len(a);
      IPAddr ip = IPAddr::FromBytes(
          std::span<const uint8_t>(static_cast<const uint8_t*>(mnl_attr_get_payload(const_cast<nlattr*>(a))), len));
      if (ip.IsValid()) out.emplace_back(ip, m->ifa_prefixlen);
      done = true;
    });
  });
  if (err) return err;
  return out;
}

Error AddrDel(const std::string& name, const Prefix& p) {
  int idx = Ifindex(name);
  if (idx == 0) return ErrLinkNotFound;
  char buf[kBufSize];
  return Talk(AddrMsg(buf, RTM_DELADDR, 0, idx, p));
}

Error AddrAdd(const std::string& name, const Prefix& p) {
  int idx = Ifindex(name);
  if (idx == 0) return ErrLinkNotFound;
  char buf[kBufSize];
  // CREATE with EXCL makes adding an address already present fail with EEXIST.
  return Talk(AddrMsg(buf, RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, idx, p));
}

// Exposes Talk unchanged for requests built elsewhere.
Error Exchange(nlmsghdr* req, const std::function<void(const nlmsghdr*)>& cb) { return Talk(req, cb); }

}  // namespace sl::iface::rtnl
