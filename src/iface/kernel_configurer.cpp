/*
 * Programs a kernel WireGuard interface over generic netlink and reads it back. KernelTransport
 * opens a netlink socket and resolves the WireGuard family id. It then exchanges requests,
 * collecting every reply message until the acknowledgement. BuildSetDevice turns a DeviceConfig
 * into a set-device message, and ParseGenlDevice turns dump replies into Stats. KernelConfigurer
 * calls its Opener for each operation; reads go through FullStats, and GetStats serves them from a
 * cache.
 */
#include "iface/kernel_configurer.hpp"

#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/format.hpp"
#include "peerstatus/types.hpp"
#include "core/log.hpp"

namespace sl::iface {

namespace {

// Size of each message build buffer and each receive buffer.
constexpr size_t kBuf = 65536;

// Walks the attributes from start to end and stops at the first one that does not fit in the bytes
// left, so a truncated message yields only the attributes before the cut.
template <class F>
void ForEachAttr(const void* start, const void* end, F f) {
  auto* a = static_cast<const nlattr*>(start);
  int left = static_cast<int>(static_cast<const char*>(end) - static_cast<const char*>(start));
  while (mnl_attr_ok(a, left)) {
    f(a);
    const nlattr* next = mnl_attr_next(a);
    left -= static_cast<int>(reinterpret_cast<const char*>(next) - reinterpret_cast<const char*>(a));
    a = next;
  }
}
// Walks the attributes inside a nested attribute's payload.
template <class F>
void ForEachNested(const nlattr* a, F f) {
  const char* p = static_cast<const char*>(mnl_attr_get_payload(const_cast<nlattr*>(a)));
  ForEachAttr(p, p + mnl_attr_get_payload_len(a), f);
}
const uint8_t* Payload(const nlattr* a) { return static_cast<const uint8_t*>(mnl_attr_get_payload(const_cast<nlattr*>(a))); }

// The message type is left unset here; Request fills in the resolved family id.
nlmsghdr* StartGenl(char* buf, uint8_t cmd, uint16_t flags) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_flags = NLM_F_REQUEST | flags;
  auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = WG_GENL_VERSION;
  return nlh;
}

class KernelTransport final : public WgGenlTransport {
 public:
  ~KernelTransport() override {
    if (nl_) mnl_socket_close(nl_);
  }
  // Binds to an automatic port id, then asks the generic netlink controller for the family id by
  // name. A zero id after the reply means the kernel offered no WireGuard family. On failure the
  // socket stays open until the destructor closes it.
  Error Open() {
    nl_ = mnl_socket_open(NETLINK_GENERIC);
    if (!nl_) return ErrnoError(errno);
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return ErrnoError(errno);
    // Resolve the family id.
    std::vector<char> buf(kBuf);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    nlh->nlmsg_type = GENL_ID_CTRL;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    g->cmd = CTRL_CMD_GETFAMILY;
    g->version = 1;
    mnl_attr_put_strz(nlh, CTRL_ATTR_FAMILY_NAME, WG_GENL_NAME);
    // Exchange is used directly because this request goes to the controller, not to the WireGuard
    // family.
    auto answers = Exchange(std::vector<uint8_t>(reinterpret_cast<uint8_t*>(nlh),
                                                 reinterpret_cast<uint8_t*>(nlh) + nlh->nlmsg_len));
    if (!answers) return answers.error();
    for (const auto& m : *answers) {
      auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
      ForEachAttr(mnl_nlmsg_get_payload_offset(h, sizeof(genlmsghdr)), mnl_nlmsg_get_payload_tail(h),
                  [&](const nlattr* a) {
                    if (mnl_attr_get_type(a) == CTRL_ATTR_FAMILY_ID) family_ = mnl_attr_get_u16(const_cast<nlattr*>(a));
                  });
    }
    if (!family_) return Errorf("generic netlink family %s not found", WG_GENL_NAME);
    return Error();
  }

  Result<std::vector<std::vector<uint8_t>>> Request(std::vector<uint8_t> msg) override {
    // Every request must reach the resolved family, so the type is overwritten whatever the
    // builder set.
    reinterpret_cast<nlmsghdr*>(msg.data())->nlmsg_type = family_;
    return Exchange(std::move(msg));
  }

 private:
  Result<std::vector<std::vector<uint8_t>>> Exchange(std::vector<uint8_t> msg) {
    auto* req = reinterpret_cast<nlmsghdr*>(msg.data());
    // The sequence number mixes a counter with the current time. mnl_cb_run then rejects replies
    // with another sequence or port id. ACK is forced so every request ends with an
    // acknowledgement that stops the loop.
    req->nlmsg_seq = ++seq_ + static_cast<uint32_t>(time(nullptr));
    req->nlmsg_flags |= NLM_F_ACK;
    if (mnl_socket_sendto(nl_, msg.data(), msg.size()) < 0) return ErrnoError(errno);
    std::vector<std::vector<uint8_t>> out;
    std::vector<char> buf(kBuf);
    unsigned portid = mnl_socket_get_portid(nl_);
    // Replies may span several reads, and each data message is copied out whole. mnl_cb_run
    // returns STOP on the done message or a success acknowledgement. It returns ERROR, with errno
    // set, when the kernel answers with an error.
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) return ErrnoError(errno);
      int rc = mnl_cb_run(
          buf.data(), static_cast<size_t>(n), req->nlmsg_seq, portid,
          [](const nlmsghdr* h, void* data) -> int {
            auto* o = static_cast<std::vector<std::vector<uint8_t>>*>(data);
            o->emplace_back(reinterpret_cast<const uint8_t*>(h), reinterpret_cast<const uint8_t*>(h) + h->nlmsg_len);
            return MNL_CB_OK;
          },
          &out);
      if (rc == MNL_CB_ERROR) return ErrnoError(errno);
      if (rc == MNL_CB_STOP) return out;
    }
  }

  mnl_socket* nl_ = nullptr;
  uint16_t family_ = 0;
  uint32_t seq_ = 0;
};

// The port goes in network byte order. Any address that is not IPv4 is written as a 16-byte IPv6
// socket address.
void PutSockaddr(nlmsghdr* nlh, const IPAddrPort& ep) {
  if (ep.Addr().Is4()) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ep.Port());
    std::memcpy(&sa.sin_addr, ep.Addr().Bytes().data(), 4);
    mnl_attr_put(nlh, WGPEER_A_ENDPOINT, sizeof sa, &sa);
  } else {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(ep.Port());
    std::memcpy(&sa.sin6_addr, ep.Addr().Bytes().data(), 16);
    mnl_attr_put(nlh, WGPEER_A_ENDPOINT, sizeof sa, &sa);
  }
}

Error Wrap(const Error& cause, const std::string& context) { return Errorf("received error \"%w\" while %s", cause, context); }

}  // namespace

// The transport is returned only after the family id has been resolved.
Result<std::unique_ptr<WgGenlTransport>> OpenKernelWgTransport() {
  auto t = std::make_unique<KernelTransport>();
  if (auto err = t->Open()) return Errorf("wgctrl: %w", err);
  return std::unique_ptr<WgGenlTransport>(std::move(t));
}

// The flags attribute is always sent, as zero when peers are not replaced. Peers and allowed IPs
// are nested with their position as attribute type: 0, 1, 2 and so on.
std::vector<uint8_t> BuildSetDevice(const std::string& ifname, const DeviceConfig& c) {
  std::vector<char> buf(kBuf);
  nlmsghdr* nlh = StartGenl(buf.data(), WG_CMD_SET_DEVICE, NLM_F_ACK);
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, ifname.c_str());
  if (c.PrivateKey) mnl_attr_put(nlh, WGDEVICE_A_PRIVATE_KEY, 32, c.PrivateKey->Bytes().data());
  if (c.ListenPort) mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, static_cast<uint16_t>(*c.ListenPort));
  if (c.FirewallMark) mnl_attr_put_u32(nlh, WGDEVICE_A_FWMARK, *c.FirewallMark);
  mnl_attr_put_u32(nlh, WGDEVICE_A_FLAGS, c.ReplacePeers ? WGDEVICE_F_REPLACE_PEERS : 0);
  if (!c.Peers.empty()) {
    nlattr* peers = mnl_attr_nest_start(nlh, WGDEVICE_A_PEERS);
    uint16_t pi = 0;
    for (const auto& p : c.Peers) {
      nlattr* peer = mnl_attr_nest_start(nlh, pi++);
      mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, 32, p.PublicKey.Bytes().data());
      uint32_t flags = (p.Remove ? WGPEER_F_REMOVE_ME : 0) | (p.ReplaceAllowedIPs ? WGPEER_F_REPLACE_ALLOWEDIPS : 0) |
                       (p.UpdateOnly ? WGPEER_F_UPDATE_ONLY : 0);
      mnl_attr_put_u32(nlh, WGPEER_A_FLAGS, flags);
      if (p.PresharedKey) mnl_attr_put(nlh, WGPEER_A_PRESHARED_KEY, 32, p.PresharedKey->Bytes().data());
      if (p.Endpoint) PutSockaddr(nlh, *p.Endpoint);
      // Truncated to whole seconds and cast to 16 bits: 25 s is sent as 25.
      if (p.PersistentKeepalive) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(*p.PersistentKeepalive).count();
        mnl_attr_put_u16(nlh, WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL, static_cast<uint16_t>(secs));
      }
      // When replacing, the allowed-IP nest is sent even if it is empty, which clears the peer's
      // list.
      if (!p.AllowedIPs.empty() || p.ReplaceAllowedIPs) {
        nlattr* ips = mnl_attr_nest_start(nlh, WGPEER_A_ALLOWEDIPS);
        uint16_t ii = 0;
        for (const auto& ip : p.AllowedIPs) {
          nlattr* one = mnl_attr_nest_start(nlh, ii++);
          mnl_attr_put_u16(nlh, WGALLOWEDIP_A_FAMILY, ip.Addr().Is4() ? AF_INET : AF_INET6);
          mnl_attr_put(nlh, WGALLOWEDIP_A_IPADDR, ip.Addr().Bytes().size(), ip.Addr().Bytes().data());
          mnl_attr_put_u8(nlh, WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(ip.Bits()));
          mnl_attr_nest_end(nlh, one);
        }
        mnl_attr_nest_end(nlh, ips);
      }
      mnl_attr_nest_end(nlh, peer);
    }
    mnl_attr_nest_end(nlh, peers);
  }
  return std::vector<uint8_t>(reinterpret_cast<uint8_t*>(nlh), reinterpret_cast<uint8_t*>(nlh) + nlh->nlmsg_len);
}

// Device attributes may arrive in any message of a dump, and done and error messages are skipped.
// Peers are keyed by public key, so a peer whose allowed IPs continue in a later message stays one
// entry. Only its allowed IPs are appended; the other fields come from its first message.
Result<Stats> ParseGenlDevice(const std::vector<std::vector<uint8_t>>& msgs) {
  Stats st;
  std::map<std::string, size_t> index;
  for (const auto& m : msgs) {
    if (m.size() < sizeof(nlmsghdr)) continue;
    auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
    if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) continue;
    ForEachAttr(mnl_nlmsg_get_payload_offset(h, sizeof(genlmsghdr)), mnl_nlmsg_get_payload_tail(h), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case WGDEVICE_A_IFNAME: st.DeviceName = mnl_attr_get_str(const_cast<nlattr*>(a)); break;
        case WGDEVICE_A_PUBLIC_KEY: {
          std::array<uint8_t, 32> k{};
          // Only a 32-byte payload is copied into the key.
          if (mnl_attr_get_payload_len(a) == 32) std::memcpy(k.data(), Payload(a), 32);
          st.PublicKey = WgKey(k).String();
          break;
        }
        case WGDEVICE_A_LISTEN_PORT: st.ListenPort = mnl_attr_get_u16(const_cast<nlattr*>(a)); break;
        case WGDEVICE_A_FWMARK: st.FWMark = static_cast<int>(mnl_attr_get_u32(const_cast<nlattr*>(a))); break;
        case WGDEVICE_A_PEERS:
          ForEachNested(a, [&](const nlattr* peerAttr) {
            PeerStats p;
            std::vector<Prefix> ips;
            ForEachNested(peerAttr, [&](const nlattr* f) {
              switch (mnl_attr_get_type(f)) {
                case WGPEER_A_PUBLIC_KEY:
                  if (mnl_attr_get_payload_len(f) == 32) {
                    std::array<uint8_t, 32> k{};
                    std::memcpy(k.data(), Payload(f), 32);
                    p.PublicKey = WgKey(k).String();
                  }
                  break;
                case WGPEER_A_PRESHARED_KEY:
                  if (mnl_attr_get_payload_len(f) == 32) std::memcpy(p.PresharedKey.data(), Payload(f), 32);
                  break;
                case WGPEER_A_ENDPOINT: {
                  auto len = mnl_attr_get_payload_len(f);
                  // Only the IPv4 case checks the family field. Any other payload at least as long
                  // as sockaddr_in6 is read as IPv6 and unmapped, so an IPv4-mapped endpoint comes
                  // out as IPv4.
                  if (len >= sizeof(sockaddr_in) && reinterpret_cast<const sockaddr*>(Payload(f))->sa_family == AF_INET) {
                    sockaddr_in sa;
                    std::memcpy(&sa, Payload(f), sizeof sa);
                    auto* b = reinterpret_cast<const uint8_t*>(&sa.sin_addr);
                    p.Endpoint = IPAddrPort(IPAddr::V4(b[0], b[1], b[2], b[3]), ntohs(sa.sin_port));
                  } else if (len >= sizeof(sockaddr_in6)) {
                    sockaddr_in6 sa;
                    std::memcpy(&sa, Payload(f), sizeof sa);
                    std::array<uint8_t, 16> b{};
                    std::memcpy(b.data(), &sa.sin6_addr, 16);
                    p.Endpoint = IPAddrPort(IPAddr::V6(b).Unmap(), ntohs(sa.sin6_port));
                  }
                  break;
                }
                case WGPEER_A_LAST_HANDSHAKE_TIME: {
                  struct {
                    int64_t sec, nsec;
                  } ts{};
                  if (mnl_attr_get_payload_len(f) >= sizeof ts) std::memcpy(&ts, Payload(f), sizeof ts);
                  // Both fields zero means no handshake and gives the zero Time.
                  p.LastHandshake = ts.sec == 0 && ts.nsec == 0 ? Time() : Time::FromUnix(ts.sec, static_cast<int32_t>(ts.nsec));
                  break;
                }
                case WGPEER_A_RX_BYTES: p.RxBytes = static_cast<int64_t>(mnl_attr_get_u64(const_cast<nlattr*>(f))); break;
                case WGPEER_A_TX_BYTES: p.TxBytes = static_cast<int64_t>(mnl_attr_get_u64(const_cast<nlattr*>(f))); break;
                case WGPEER_A_ALLOWEDIPS:
                  ForEachNested(f, [&](const nlattr* ipAttr) {
                    IPAddr addr;
                    // bits starts at -1, so an entry without a mask is dropped. A mask longer than
                    // the address, such as /33 for IPv4, is dropped too.
                    int bits = -1;
                    ForEachNested(ipAttr, [&](const nlattr* x) {
                      if (mnl_attr_get_type(x) == WGALLOWEDIP_A_IPADDR) {
                        addr = IPAddr::FromBytes(std::span<const uint8_t>(Payload(x), mnl_attr_get_payload_len(x)));
                      } else if (mnl_attr_get_type(x) == WGALLOWEDIP_A_CIDR_MASK) {
                        bits = mnl_attr_get_u8(const_cast<nlattr*>(x));
                      }
                    });
                    if (addr.IsValid() && bits >= 0 && bits <= addr.BitLen()) ips.emplace_back(addr, bits);
                  });
                  break;
                default: break;
              }
            });
            // A peer without a 32-byte public key is discarded.
            if (p.PublicKey.empty()) return;
            // A peer split over several messages continues where it was.
            auto it = index.find(p.PublicKey);
            if (it == index.end()) {
              p.AllowedIPs = ips;
              index[p.PublicKey] = st.Peers.size();
              st.Peers.push_back(std::move(p));
            } else {
              auto& existing = st.Peers[it->second].AllowedIPs;
              existing.insert(existing.end(), ips.begin(), ips.end());
            }
          });
          break;
        default: break;
      }
    });
  }
  return st;
}

// The cache derives per-peer counters from FullStats, so each cache miss costs one full device
// dump.
KernelConfigurer::KernelConfigurer(std::string deviceName, uint32_t controlPlaneMark, Opener open)
    : name_(std::move(deviceName)),
      mark_(controlPlaneMark),
      open_(std::move(open)),
      cache_(std::chrono::seconds(1), [this]() -> Result<std::map<std::string, WGStats>> {
        auto st = FullStats();
        if (!st) return st.error();
        std::map<std::string, WGStats> out;
        for (const auto& p : st->Peers) out[p.PublicKey] = WGStats{p.LastHandshake, p.TxBytes, p.RxBytes};
        return out;
      }) {}

Error KernelConfigurer::Configure(const DeviceConfig& c) {
  auto t = open_();
  if (!t) return t.error();
  // Only success matters; the reply messages are not inspected.
  auto r = (*t)->Request(BuildSetDevice(name_, c));
  if (!r) return r.error();
  return Error();
}

Result<Stats> KernelConfigurer::FullStats() {
  auto t = open_();
  if (!t) return t.error();
  std::vector<char> buf(kBuf);
  // A dump, because the device and its peers may come back over several messages, which
  // ParseGenlDevice merges.
  nlmsghdr* nlh = StartGenl(buf.data(), WG_CMD_GET_DEVICE, NLM_F_DUMP);
  mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, name_.c_str());
  auto r = (*t)->Request(
      std::vector<uint8_t>(reinterpret_cast<uint8_t*>(nlh), reinterpret_cast<uint8_t*>(nlh) + nlh->nlmsg_len));
  if (!r) return Errorf("get device %s: %w", name_, r.error());
  return ParseGenlDevice(*r);
}

Result<PeerStats> KernelConfigurer::GetPeer(const WgKey& key) {
  auto st = FullStats();
  if (!st) return st.error();
  // The first peer whose key string matches is returned; otherwise ErrPeerNotFound.
  for (const auto& p : st->Peers) {
    if (p.PublicKey == key.String()) return p;
  }
  return peer::ErrPeerNotFound;
}

Error KernelConfigurer::ConfigureInterface(const std::string& privateKey, int port) {
  auto key = WgKey::Parse(privateKey);
  if (!key) return key.error();
  if (auto err = Configure(changes::Interface(*key, port, mark_))) return Wrap(err, Sprintf("configuring interface %s with port %d", name_, port));
  return Error();
}

Error KernelConfigurer::UpdatePeer(const std::string& peerKey, const std::vector<Prefix>& allowedIps, Duration keepAlive,
                                   const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>& preSharedKey) {
  auto key = WgKey::Parse(peerKey);
  if (!key) return key.error();
  if (auto err = Configure(changes::UpdatePeer(*key, allowedIps, keepAlive, endpoint, preSharedKey))) {
    return Wrap(err, Sprintf("updating peer on interface %s with settings: allowed ips %s, endpoint %s", name_,
                             allowedIps, endpoint ? endpoint->String() : std::string("<nil>")));
  }
  return Error();
}

Error KernelConfigurer::RemovePeer(const std::string& peerKey) {
  auto key = WgKey::Parse(peerKey);
  if (!key) return key.error();
  if (auto err = Configure(changes::RemovePeer(*key))) return Wrap(err, Sprintf("removing peer %s from interface %s", peerKey, name_));
  return Error();
}

Error KernelConfigurer::AddAllowedIP(const std::string& peerKey, const Prefix& prefix) {
  auto key = WgKey::Parse(peerKey);
  if (!key) return key.error();
  if (auto err = Configure(changes::AddAllowedIP(*key, prefix))) {
    return Wrap(err, Sprintf("adding allowed Ip to peer on interface %s with settings: allowed ips %s", name_,
                             prefix.String()));
  }
  return Error();
}

// Unlike WGUSPConfigurer, a prefix the peer does not have is not an error: the unchanged list is
// written back. Only the first matching entry is removed, compared by its text form.
Error KernelConfigurer::RemoveAllowedIP(const std::string& peerKey, const Prefix& prefix) {
  auto key = WgKey::Parse(peerKey);
  if (!key) return Errorf("parse peer key: %w", key.error());
  auto peer = GetPeer(*key);
  if (!peer) return Errorf("get peer: %w", peer.error());
  std::vector<Prefix> kept = peer->AllowedIPs;
  for (auto it = kept.begin(); it != kept.end(); ++it) {
    if (it->String() == prefix.String()) {
      kept.erase(it);
      break;
    }
  }
  // UpdateOnly keeps this from recreating a peer removed since the read.
  if (auto err = Configure(changes::ReplaceAllowedIPs(*key, kept, true))) return Errorf("remove allowed IP %s on interface %s: %w", prefix.String(), name_, err);
  return Error();
}

Error KernelConfigurer::RemoveEndpointAddress(const std::string& peerKey) {
  auto key = WgKey::Parse(peerKey);
  if (!key) return Errorf("parse peer key: %w", key.error());
  auto peer = GetPeer(*key);
  if (!peer) return Errorf("get peer: %w", peer.error());
  // Removing and re-adding the peer with only its allowed IPs drops its endpoint. The peer's other
  // settings are not sent again, and the peer is absent between the two requests.
  if (auto err = Configure(changes::RemovePeer(*key))) return Errorf("error removing peer %s from interface %s: %w", peerKey, name_, err);
  if (auto err = Configure(changes::ReplaceAllowedIPs(*key, peer->AllowedIPs, false))) {
    return Errorf("error re-adding peer %s to interface %s with allowed IPs %v: %w", peerKey, name_, peer->AllowedIPs,
                  err);
  }
  return Error();
}

Error KernelConfigurer::SetPresharedKey(const std::string& peerKey, const WgKey& psk, bool updateOnly) {
  auto key = WgKey::Parse(peerKey);
  if (!key) return key.error();
  return Configure(changes::PresharedKey(*key, psk, updateOnly));
}

}  // namespace sl::iface
