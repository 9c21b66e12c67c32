/*
 * Builds rtnetlink messages with libmnl for policy rules, unicast and unreachable routes, route
 * dumps and single-address lookups, and hands each one to iface::rtnl::Exchange, which sends it
 * and passes any answers to a callback. Each public call builds its message in its own stack
 * buffer of kBuf bytes. RouteMsg and RuleMsg hold the shared encoding. RouteList and RouteGet read
 * the answers with ForEachAttr, and RouteDelListed turns a listed route back into a delete
 * request. Kernel errors come back unchanged as Error values.
 */
#include "client/internal/routemanager/systemops/netlink.hpp"

#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>

#include "core/format.hpp"
#include "iface/rtnl.hpp"

namespace sl::systemops {

namespace {

// Size of each stack buffer the requests below are built in.
constexpr size_t kBuf = 4096;

int FamilyOf(const IPAddr& a) { return a.Is4() ? AF_INET : AF_INET6; }

// The fixed route header keeps the table in 8 bits, so ids from 256 up are written there as
// RT_TABLE_UNSPEC and the full id travels in RTA_TABLE. For example, table 7120 gives header
// RT_TABLE_UNSPEC and attribute 7120, while 254 appears in both places.
void PutTable(nlmsghdr* nlh, uint8_t* hdrTable, int table) {
  if (table < 256) {
    *hdrTable = static_cast<uint8_t>(table);
  } else {
    *hdrTable = RT_TABLE_UNSPEC;
  }
  mnl_attr_put_u32(nlh, RTA_TABLE, static_cast<uint32_t>(table));
}

// Builds a rule that sends matching packets to r.table (FR_ACT_TO_TBL) at r.priority. With invert
// set the match is negated, so a rule with a mark selects the packets that do not carry that mark.
// The mark and suppress-prefix-length attributes are added only when present. Add and delete use
// the same encoding, so RuleDel given a RuleSpec matches the rule RuleAdd made from it.
nlmsghdr* RuleMsg(char* buf, uint16_t type, uint16_t flags, const RuleSpec& r) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* frh = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
  frh->family = static_cast<uint8_t>(r.family);
  frh->action = FR_ACT_TO_TBL;
  if (r.invert) frh->flags |= FIB_RULE_INVERT;
  // Same 8-bit split as PutTable: ids from 256 up are kept only in FRA_TABLE.
  frh->table = r.table < 256 ? static_cast<uint8_t>(r.table) : RT_TABLE_UNSPEC;
  mnl_attr_put_u32(nlh, FRA_TABLE, static_cast<uint32_t>(r.table));
  mnl_attr_put_u32(nlh, FRA_PRIORITY, static_cast<uint32_t>(r.priority));
  if (r.mark) mnl_attr_put_u32(nlh, FRA_FWMARK, *r.mark);
  if (r.suppressPrefixLen) mnl_attr_put_u32(nlh, FRA_SUPPRESS_PREFIXLEN, *r.suppressPrefixLen);
  return nlh;
}

template <class F>
void ForEachAttr(const nlmsghdr* h, size_t off, F f) {
  // Attributes start after the fixed header of off bytes. left counts the bytes still unread, so
  // mnl_attr_ok stops at the payload end or at a truncated attribute.
  auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(h, off));
  const char* end = static_cast<const char*>(mnl_nlmsg_get_payload_tail(h));
  int left = static_cast<int>(end - reinterpret_cast<const char*>(a));
  while (mnl_attr_ok(a, left)) {
    f(a);
    const nlattr* next = mnl_attr_next(a);
    // left shrinks by the aligned step to the next attribute, not by the attribute's own length.
    left -= static_cast<int>(reinterpret_cast<const char*>(next) - reinterpret_cast<const char*>(a));
    a = next;
  }
}

std::vector<uint8_t> AttrBytes(const nlattr* a) {
  auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(const_cast<nlattr*>(a)));
  return std::vector<uint8_t>(p, p + mnl_attr_get_payload_len(a));
}

// Route message for prefix through nh (nh may be empty for non-unicast types).
Result<nlmsghdr*> RouteMsg(char* buf, uint16_t type, uint16_t flags, const Prefix& prefix, const Nexthop* nh,
                           int table, uint8_t rtType) {
  // An invalid prefix fails before anything is written to buf.
  if (!prefix.IsValid()) return Errorf("failed to parse prefix %s: %w", prefix, NewError("invalid prefix"));
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | flags;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  Prefix m = prefix.Masked();
  rtm->rtm_family = static_cast<uint8_t>(FamilyOf(m.Addr()));
  rtm->rtm_dst_len = static_cast<uint8_t>(m.Bits());
  rtm->rtm_type = rtType;
  // On delete, protocol 0 and scope RT_SCOPE_NOWHERE keep those fields out of the kernel's match.
  rtm->rtm_protocol = type == RTM_NEWROUTE ? RTPROT_BOOT : 0;
  rtm->rtm_scope = type == RTM_NEWROUTE ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
  PutTable(nlh, &rtm->rtm_table, table);
  // A /0 prefix carries no RTA_DST, which is how a default route is expressed.
  if (m.Bits() > 0) {
    auto b = m.Addr().Bytes();
    mnl_attr_put(nlh, RTA_DST, b.size(), b.data());
  }
  if (nh) {
    // An explicit interface wins. The zone is used only when there is an address and no interface,
    // and an unknown zone name fails with ENODEV.
    int oif = nh->Intf ? nh->Intf->Index : 0;
    if (nh->IP) {
      IPAddr gw = nh->IP->Unmap();
      if (!nh->Intf && !nh->Zone.empty()) {
        oif = static_cast<int>(if_nametoindex(nh->Zone.c_str()));
        if (oif == 0) {
          return Errorf("add gateway and device: %w",
                        Errorf("get link by name for zone %s: %w", nh->Zone, ErrnoError(ENODEV)));
        }
      }
      auto b = gw.Bytes();
      // When the gateway and destination families differ, RTA_VIA carries the gateway's family
      // followed by its raw address, so its length is 2 plus 4 or 16 bytes.
      if (gw.Is4() != m.Addr().Is4()) {
        // An IPv4 route through an IPv6 gateway (or the reverse).
        struct {
          uint16_t family;
          uint8_t addr[16];
        } via{};
        via.family = static_cast<uint16_t>(FamilyOf(gw));
        std::copy(b.begin(), b.end(), via.addr);
        mnl_attr_put(nlh, RTA_VIA, sizeof(uint16_t) + b.size(), &via);
      } else {
        mnl_attr_put(nlh, RTA_GATEWAY, b.size(), b.data());
      }
    } else if (oif && type == RTM_NEWROUTE && m.Addr().Is4()) {
      // A route straight onto a link.
      rtm->rtm_scope = RT_SCOPE_LINK;
    }
    if (oif) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(oif));
  }
  return nlh;
}

}  // namespace

Error RuleAdd(const RuleSpec& r) {
  char buf[kBuf];
  return iface::rtnl::Exchange(RuleMsg(buf, RTM_NEWRULE, NLM_F_CREATE | NLM_F_EXCL, r));
}

Error RuleDel(const RuleSpec& r) {
  char buf[kBuf];
  return iface::rtnl::Exchange(RuleMsg(buf, RTM_DELRULE, 0, r));
}

Error RouteAdd(const Prefix& prefix, const Nexthop& nh, int table) {
  char buf[kBuf];
  // With NLM_F_EXCL, an existing route with the same key answers EEXIST instead of being replaced.
  auto msg = RouteMsg(buf, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, prefix, &nh, table, RTN_UNICAST);
  if (!msg) return msg.error();
  return iface::rtnl::Exchange(*msg);
}

Error RouteDel(const Prefix& prefix, const Nexthop& nh, int table) {
  char buf[kBuf];
  auto msg = RouteMsg(buf, RTM_DELROUTE, 0, prefix, &nh, table, RTN_UNICAST);
  if (!msg) return msg.error();
  return iface::rtnl::Exchange(*msg);
}

Error UnreachableAdd(const Prefix& prefix, int table) {
  char buf[kBuf];
  auto msg = RouteMsg(buf, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, prefix, nullptr, table, RTN_UNREACHABLE);
  if (!msg) return msg.error();
  return iface::rtnl::Exchange(*msg);
}

Error UnreachableDel(const Prefix& prefix, int table) {
  char buf[kBuf];
  auto msg = RouteMsg(buf, RTM_DELROUTE, 0, prefix, nullptr, table, RTN_UNREACHABLE);
  if (!msg) return msg.error();
  return iface::rtnl::Exchange(*msg);
}

std::string ListedRoute::String() const {
  // A default route is listed without a destination, so its text is filled in from the family.
  std::string s = dst ? dst->String() : (family == AF_INET6 ? "::/0" : "0.0.0.0/0");
  if (gateway) s += " via " + gateway->String();
  if (oif) s += Sprintf(" dev %d", oif);
  s += Sprintf(" table %d", table);
  return s;
}

// Dumps every route of one family and keeps only those of the given table. The table is taken from
// RTA_TABLE when present, because the header field cannot hold ids from 256 up, so the filter runs
// only after all attributes are read. A route without RTA_DST keeps dst empty.
Result<std::vector<ListedRoute>> RouteList(int table, int family) {
  char buf[kBuf];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(family);
  std::vector<ListedRoute> out;
  Error err = iface::rtnl::Exchange(nlh, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* m = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(h));
    ListedRoute r;
    r.family = m->rtm_family;
    r.table = m->rtm_table;
    r.type = m->rtm_type;
    r.scope = m->rtm_scope;
    r.tos = m->rtm_tos;
    r.protocol = m->rtm_protocol;
    std::optional<IPAddr> dst;
    ForEachAttr(h, sizeof(rtmsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case RTA_TABLE:
          r.table = static_cast<int>(mnl_attr_get_u32(a));
          break;
        case RTA_DST:
          dst = IPAddr::FromBytes(AttrBytes(a));
          break;
        case RTA_GATEWAY:
          r.gateway = IPAddr::FromBytes(AttrBytes(a));
          break;
        case RTA_PREFSRC:
          r.src = IPAddr::FromBytes(AttrBytes(a));
          break;
        case RTA_OIF:
          r.oif = static_cast<int>(mnl_attr_get_u32(a));
          break;
        case RTA_PRIORITY:
          r.priority = mnl_attr_get_u32(a);
          break;
        default:
          break;
      }
    });
    if (r.table != table) return;
    // The prefix length comes from the header, not from the attribute.
    if (dst && dst->IsValid()) r.dst = Prefix(*dst, m->rtm_dst_len);
    out.push_back(std::move(r));
  });
  if (err) return err;
  return out;
}

// Rebuilds a delete request from a listed route. Type, tos, gateway, interface and priority are
// copied so the kernel's match narrows to that route, and the scope stays a wildcard.
Error RouteDelListed(const ListedRoute& r) {
  char buf[kBuf];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_DELROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rtm->rtm_family = static_cast<uint8_t>(r.family);
  rtm->rtm_type = r.type;
  rtm->rtm_tos = r.tos;
  rtm->rtm_scope = RT_SCOPE_NOWHERE;
  // A default route as listed has no destination: it is 0.0.0.0/0 or ::/0.
  Prefix dst = r.dst ? *r.dst : Prefix(r.family == AF_INET6 ? IPAddr::V6({}) : IPAddr::V4(0, 0, 0, 0), 0);
  rtm->rtm_dst_len = static_cast<uint8_t>(dst.Bits());
  PutTable(nlh, &rtm->rtm_table, r.table);
  if (dst.Bits() > 0) {
    auto b = dst.Addr().Bytes();
    mnl_attr_put(nlh, RTA_DST, b.size(), b.data());
  }
  if (r.gateway) {
    auto b = r.gateway->Bytes();
    mnl_attr_put(nlh, RTA_GATEWAY, b.size(), b.data());
  }
  if (r.oif) mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(r.oif));
  if (r.priority) mnl_attr_put_u32(nlh, RTA_PRIORITY, *r.priority);
  return iface::rtnl::Exchange(nlh);
}

Result<RouteLookup> RouteGet(const IPAddr& dst) {
  char buf[kBuf];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  IPAddr a = dst.Unmap();
  rtm->rtm_family = static_cast<uint8_t>(FamilyOf(a));
  rtm->rtm_dst_len = static_cast<uint8_t>(a.BitLen());
  auto b = a.Bytes();
  mnl_attr_put(nlh, RTA_DST, b.size(), b.data());
  RouteLookup out;
  bool got = false;
  Error err = iface::rtnl::Exchange(nlh, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE || got) return;
    got = true;
    ForEachAttr(h, sizeof(rtmsg), [&](const nlattr* at) {
      switch (mnl_attr_get_type(at)) {
        case RTA_OIF:
          out.oif = static_cast<int>(mnl_attr_get_u32(at));
          break;
        case RTA_GATEWAY:
          out.gateway = AttrBytes(at);
          break;
        case RTA_PREFSRC:
          out.prefsrc = AttrBytes(at);
          break;
        default:
          break;
      }
    });
  });
  if (err) return err;
  if (!got) return NewError("no route in the kernel's answer");
  return out;
}

}  // namespace sl::systemops
