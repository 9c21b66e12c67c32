/*
 * Finds the gateways that port mapping talks to. DefaultRouteGateway dumps the kernel routing
 * table over rtnetlink and picks a default route. DiscoverNAT looks up the IPv4 gateway once, then
 * runs the PCP, NAT-PMP and UPnP probes on three threads. Each thread stores its result in shared
 * state under a mutex, and the calling thread waits on a condition variable until the preference
 * rule can decide. After that it cancels the probes still running and joins every thread before it
 * returns. DiscoverPinhole runs a single PCP probe against the IPv6 gateway.
 */
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "client/internal/portforward/gateway.hpp"
#include "core/format.hpp"
#include "iface/rtnl.hpp"
#include "core/log.hpp"

namespace sl::portforward {

const Error ErrNoNATFound = NewError("no NAT found");

Result<RouteGateway> DefaultRouteGateway(int family) {
  // One buffer holds the request; libmnl builds the netlink header and the rtmsg inside it.
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* h = mnl_nlmsg_put_header(buf.data());
  h->nlmsg_type = RTM_GETROUTE;
  // NLM_F_DUMP asks for every route of the family; the callback below does all the filtering.
  h->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* rm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(h, sizeof(rtmsg)));
  rm->rtm_family = uint8_t(family);
  bool found = false;
  uint32_t bestMetric = 0;
  RouteGateway best;
  Error err = iface::rtnl::Exchange(h, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    if (r->rtm_family != family || r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST) return;
    // The table starts from the 8-bit header field and is overridden by RTA_TABLE when that
    // attribute is present. The metric stays 0 when RTA_PRIORITY is absent.
    uint32_t table = r->rtm_table, metric = 0;
    int oif = 0;
    std::optional<IPAddr> gw;
    const char* p = static_cast<const char*>(mnl_nlmsg_get_payload_offset(m, sizeof(rtmsg)));
    const char* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
    auto* a = reinterpret_cast<const nlattr*>(p);
    // left counts the payload bytes not yet walked; mnl_attr_ok refuses an attribute that would
    // run past it.
    int left = int(end - p);
    while (mnl_attr_ok(a, left)) {
      const auto type = mnl_attr_get_type(a);
      const auto len = mnl_attr_get_payload_len(a);
      const auto* pl = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
      if (type == RTA_TABLE && len == 4) std::memcpy(&table, pl, 4);
      if (type == RTA_PRIORITY && len == 4) std::memcpy(&metric, pl, 4);
      if (type == RTA_OIF && len == 4) std::memcpy(&oif, pl, 4);
      // 4 and 16 bytes are the only lengths of an IPv4 or IPv6 address; any other length leaves gw
      // empty and the route is skipped.
      if (type == RTA_GATEWAY && (len == 4 || len == 16)) gw = IPAddr::FromBytes(std::span<const uint8_t>(pl, len));
      const nlattr* next = mnl_attr_next(a);
      // Subtracts the aligned step from this attribute to the next, so left stays in step with a.
      left -= int(reinterpret_cast<const char*>(next) - reinterpret_cast<const char*>(a));
      a = next;
    }
    // The main table's: a default route through the tunnel lives elsewhere.
    if (table != RT_TABLE_MAIN || !gw) return;
    // The comparison is strict, so on equal metrics the first route dumped is kept. Routes with
    // metrics 600 and 100 give the one with 100.
    if (!found || metric < bestMetric) {
      found = true;
      bestMetric = metric;
      best = RouteGateway{*gw, oif};
    }
  });
  if (err) return Errorf("route dump: %w", err);
  if (!found) return NewError("no default route with a gateway");
  return best;
}

DiscoveryConfig DefaultDiscoveryConfig() {
  DiscoveryConfig c;
  c.gatewayV4 = [] { return DefaultRouteGateway(AF_INET); };
  c.gatewayV6 = [] { return DefaultRouteGateway(AF_INET6); };
  return c;
}

Result<std::shared_ptr<Gateway>> DiscoverNAT(const Context& ctx, const DiscoveryConfig& cfg) {
  // The probes run side by side; the first in this order that answers wins
  // once every better one has given up.
  constexpr size_t kProbes = 3;
  // Index order is preference order; the wait below walks the probes in this order.
  static const char* const kNames[kProbes] = {"PCP", "NAT-PMP", "UPnP"};
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::array<bool, kProbes> done{};
    // Every slot starts as an error, so a probe that never finished reports "not run" in the final
    // message.
    std::array<Result<std::shared_ptr<Gateway>>, kProbes> results{NewError("not run"), NewError("not run"),
                                                                   NewError("not run")};
  };
  // Held by a shared pointer so that finish and the OnDone callback share one copy of the state.
  auto sh = std::make_shared<Shared>();
  // Plain variables: lambdas below capture them (clang 14 cannot capture
  // structured bindings).
  auto probes = WithCancel(ctx);
  Context pctx = probes.first;
  CancelFunc cancel = probes.second;
  // When pctx ends, through the caller's ctx or cancel, this wakes the waiter so the predicate
  // rechecks pctx.Done() even if no probe finishes.
  auto wake = pctx.OnDone([sh] {
    std::lock_guard lk(sh->mu);
    sh->cv.notify_all();
  });

  // The IPv4 lookup runs once, here, and both gateway probes get a copy of the result. When the
  // lookup fails, they record its error without sending anything.
  Result<RouteGateway> gw4 = cfg.gatewayV4 ? cfg.gatewayV4() : Result<RouteGateway>(NewError("no gateway lookup"));
  auto finish = [sh](size_t i, Result<std::shared_ptr<Gateway>> r) {
    std::lock_guard lk(sh->mu);
    sh->results[i] = std::move(r);
    sh->done[i] = true;
    sh->cv.notify_all();
  };
  std::vector<std::thread> threads;
  threads.emplace_back([=, c = pctx] {
    finish(0, gw4 ? ProbePCP(c, *gw4, cfg.pmpPort)
                  : Result<std::shared_ptr<Gateway>>(Errorf("default gateway: %w", gw4.error())));
  });
  threads.emplace_back([=, c = pctx] {
    finish(1, gw4 ? ProbeNATPMP(c, *gw4, cfg.pmpPort)
                  : Result<std::shared_ptr<Gateway>>(Errorf("default gateway: %w", gw4.error())));
  });
  threads.emplace_back([=, c = pctx] {
    auto url = SearchIGD(c, cfg.ssdpTarget, cfg.ssdpWait);
    finish(2, url ? OpenUPnP(c, *url) : Result<std::shared_ptr<Gateway>>(url.error()));
  });

  std::shared_ptr<Gateway> chosen;
  {
    std::unique_lock lk(sh->mu);
    // Walks the probes in preference order. While pctx is live, a better probe that is still
    // running keeps the wait going. Once pctx ends, unfinished probes are skipped. Example: PCP
    // running and NAT-PMP succeeded means keep waiting; if PCP then fails or ctx ends, NAT-PMP is
    // chosen.
    sh->cv.wait(lk, [&] {
      for (size_t i = 0; i < kProbes; ++i) {
        if (!sh->done[i]) {
          if (!pctx.Done()) return false;
          continue;
        }
        if (sh->results[i]) {
          chosen = *sh->results[i];
          return true;
        }
      }
      // Reached when every finished probe failed, and either all are done or pctx has ended.
      return true;  // all failed
    });
  }
  wake.Stop();
  // Cancelling before the join lets the slower probes give up early; the join keeps any probe
  // thread from outliving this call.
  cancel();
  for (auto& t : threads) t.join();
  if (chosen) return chosen;
  std::string why;
  for (size_t i = 0; i < kProbes; ++i) {
    const Error err = sh->results[i] ? Error() : sh->results[i].error();
    log::Debugf("%s gateway discovery: %v", std::string(kNames[i]), err);
    why += Sprintf("%s%s: %v", i ? "; " : "", std::string(kNames[i]), err);
  }
  return Errorf("%w (%s)", ErrNoNATFound, why);
}

Result<std::shared_ptr<Gateway>> DiscoverPinhole(const Context& ctx, const DiscoveryConfig& cfg) {
  // Without an IPv6 lookup nothing is probed; only PCP is tried for pinholes.
  if (!cfg.gatewayV6) return NewError("no IPv6 gateway lookup");
  auto gw = cfg.gatewayV6();
  if (!gw) return Errorf("IPv6 default gateway: %w", gw.error());
  return ProbePCP(ctx, *gw, cfg.pmpPort);
}

}  // namespace sl::portforward
