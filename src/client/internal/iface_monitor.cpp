/*
 * Turns the kernel's rtnetlink broadcasts into two blocking waits for the engine. A Subscription
 * owns one netlink route socket bound to a set of multicast groups. It polls in 200 ms slices so
 * callers can check their context between slices, splits each datagram into messages and hands
 * every message to a callback. WatchInterface listens to link events and follows one interface by
 * the index it had before subscribing, stopping on deletion, recreation or rename.
 * WaitForNetworkChange listens to route events and returns once a default route in the main table
 * is added or removed.
 */
#include "client/internal/iface_monitor.hpp"

#include <libmnl/libmnl.h>
#include <net/if.h>
#include <poll.h>
// After net/if.h, which defines the interface flags the kernel header
// would define again.
#include <linux/rtnetlink.h>

#include <cerrno>
#include <vector>

#include "core/format.hpp"
#include "core/log.hpp"

namespace sl::internal {

namespace {

// Failures to open or bind are stored in err_ rather than thrown, so callers must check err()
// before calling Poll. The destructor closes the socket even when the bind failed.
class Subscription {
 public:
  explicit Subscription(unsigned groups) {
    nl_ = mnl_socket_open(NETLINK_ROUTE);
    if (!nl_) {
      err_ = ErrnoError(errno);
      return;
    }
    // groups is an RTMGRP_* bitmask, so the socket receives the kernel's broadcasts for those
    // groups, and MNL_SOCKET_AUTOPID lets the kernel pick the port id.
    if (mnl_socket_bind(nl_, groups, MNL_SOCKET_AUTOPID) < 0) err_ = ErrnoError(errno);
  }
  ~Subscription() {
    if (nl_) mnl_socket_close(nl_);
  }
  const Error& err() const { return err_; }

  // Waits up to 200 ms; calls f for every message that arrived. Returns an
  // error when the socket fails.
  template <class F>
  Error Poll(F f) {
    pollfd p{mnl_socket_get_fd(nl_), POLLIN, 0};
    // The 200 ms timeout bounds how long a caller's loop can go without seeing its context end.
    int rc = ::poll(&p, 1, 200);
    // An interrupted poll counts as an empty slice, not as a failure.
    if (rc < 0) return errno == EINTR ? Error() : ErrnoError(errno);
    if (rc == 0) return Error();
    ssize_t n = mnl_socket_recvfrom(nl_, buf_.data(), buf_.size());
    if (n < 0) {
      // Lost events (ENOBUFS) leave us unsure: treat as a change.
      return ErrnoError(errno);
    }
    const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buf_.data());
    int left = static_cast<int>(n);
    // mnl_nlmsg_ok checks that the header and its declared length fit in what is left, so a
    // truncated tail is skipped rather than read past the buffer.
    while (mnl_nlmsg_ok(h, left)) {
      f(h);
      h = mnl_nlmsg_next(h, &left);
    }
    return Error();
  }

 private:
  mnl_socket* nl_ = nullptr;
  Error err_;
  std::vector<char> buf_ = std::vector<char>(65536);
};

// Walks the attributes that follow the ifinfomsg header and returns the IFLA_IFNAME value, the
// last one if it repeats, or empty when there is none. The caller must already have checked that
// the message is long enough for an ifinfomsg.
std::string LinkName(const nlmsghdr* h) {
  std::string name;
  auto* start = static_cast<const char*>(mnl_nlmsg_get_payload_offset(h, sizeof(ifinfomsg)));
  auto* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(h));
  auto* a = reinterpret_cast<const nlattr*>(start);
  int left = static_cast<int>(end - start);
  while (mnl_attr_ok(a, left)) {
    if (mnl_attr_get_type(a) == IFLA_IFNAME) name = mnl_attr_get_str(const_cast<nlattr*>(a));
    const nlattr* next = mnl_attr_next(a);
    // left shrinks by the aligned size of each attribute, so mnl_attr_ok stops at the payload
    // tail.
    left -= static_cast<int>(reinterpret_cast<const char*>(next) - reinterpret_cast<const char*>(a));
    a = next;
  }
  return name;
}

}  // namespace

Error WatchInterface(const Context& ctx, const std::string& name, bool& restart) {
  restart = false;
  if (name.empty()) return NewError("empty interface name");
  // The index seen before subscribing is the identity that is followed. A later message naming the
  // interface with a different index means it was recreated.
  int index = static_cast<int>(if_nametoindex(name.c_str()));
  if (index == 0) {
    log::Debugf("Interface monitor: interface %s not found, skipping monitor", name);
    return Errorf("interface %s not found: %w", name, ErrnoError(ENODEV));
  }
  Subscription sub(RTMGRP_LINK);
  if (sub.err()) {
    restart = true;
    return Errorf("subscribe to link updates: %w", sub.err());
  }
  // Reading the index again after binding covers the gap between the first lookup and the
  // subscription, since events from that gap never arrive. For example, index 5 before and 7 after
  // gives restart with "index changed from 5 to 7".
  int now = static_cast<int>(if_nametoindex(name.c_str()));
  if (now == 0) {
    restart = true;
    return Errorf("Interface monitor: %s deleted before subscription completed", name);
  }
  if (now != index) {
    restart = true;
    return Errorf("Interface monitor: %s recreated (index changed from %d to %d) before subscription completed", name,
                  index, now);
  }
  Error result;
  while (!ctx.Done() && !restart) {
    Error err = sub.Poll([&](const nlmsghdr* h) {
      // Once a message has set restart, the rest of the same datagram is ignored, so result keeps
      // the first reason. Messages too short to hold an ifinfomsg are skipped.
      if (restart || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return;
      auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(h));
      if (h->nlmsg_type == RTM_NEWLINK) {
        std::string n = LinkName(h);
        if (n == name && ifi->ifi_index != index) {
          restart = true;
          result = Errorf("Interface monitor: %s recreated (index changed from %d to %d), restarting engine", name, index,
                          ifi->ifi_index);
        } else if (ifi->ifi_index == index && !n.empty() && n != name) {
          restart = true;
          result = Errorf("Interface monitor: %s renamed to %s (index %d), restarting engine", name, n, index);
        }
      } else if (h->nlmsg_type == RTM_DELLINK && ifi->ifi_index == index) {
        restart = true;
        result = Errorf("Interface monitor: %s deleted", name);
      }
    });
    // A socket error, including events lost to ENOBUFS, ends the watch with restart set, because
    // changes may have been missed.
    if (err) {
      restart = true;
      return Errorf("link subscription channel closed unexpectedly: %w", err);
    }
  }
  if (!restart) log::Infof("Interface monitor: stopped for %s", name);
  // This is the empty error when the context ended without any change.
  return result;
}

// Only default routes (destination length 0) in the main table count. Routes to specific prefixes
// or in other tables are ignored.
Error WaitForNetworkChange(const Context& ctx) {
  Subscription sub(RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (sub.err()) return Errorf("subscribe to route updates: %w", sub.err());
  bool changed = false;
  while (!ctx.Done() && !changed) {
    Error err = sub.Poll([&](const nlmsghdr* h) {
      if (h->nlmsg_type != RTM_NEWROUTE && h->nlmsg_type != RTM_DELROUTE) return;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return;
      auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(h));
      if (rt->rtm_dst_len == 0 && rt->rtm_table == RT_TABLE_MAIN) changed = true;
    });
    if (err) return Errorf("route subscription: %w", err);
  }
  if (changed) return Error();
  return ctx.Err();
}

}  // namespace sl::internal
