// The kernel configurer's netlink messages, checked against a fake
// transport (this machine has no WireGuard module).
#include "iface/kernel_configurer.hpp"

#include <gtest/gtest.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <linux/wireguard.h>
#include <netinet/in.h>

#include <cstring>

#include "client/status/status.hpp"

namespace sl::iface {
namespace {

// What a SET_DEVICE request carries, decoded independently of the builder.
struct DecodedPeer {
  std::string key;
  uint32_t flags = 0;
  bool hasPsk = false;
  std::string endpoint;
  // -1 when the attribute is absent, which tells a keepalive that was not sent from a sent zero.
  int keepalive = -1;
  // Set whenever the ALLOWEDIPS nest is present, even an empty one, which allowed.empty() alone
  // would not show.
  bool hasAllowed = false;
  std::vector<std::string> allowed;
};
struct Decoded {
  uint8_t cmd = 0;
  std::string ifname;
  bool hasPrivate = false;
  // port and fwmark use -1 for absent; fwmark is int64 so every u32 value and -1 both fit.
  int port = -1;
  int64_t fwmark = -1;
  uint32_t flags = 0;
  std::vector<DecodedPeer> peers;
};

// Calls f on each attribute in a byte range. mnl_attr_ok bounds-checks each one, and left shrinks
// by the aligned step to the next, so the walk stops at the end of the range or at a malformed
// attribute.
template <class F>
void Walk(const void* start, size_t len, F f) {
  auto* a = static_cast<const nlattr*>(start);
  int left = static_cast<int>(len);
  while (mnl_attr_ok(a, left)) {
    // const_cast because the libmnl getters take a non-const nlattr.
    f(const_cast<nlattr*>(a));
    const nlattr* next = mnl_attr_next(a);
    left -= static_cast<int>(reinterpret_cast<const char*>(next) - reinterpret_cast<const char*>(a));
    a = next;
  }
}

// Decodes one request: the genetlink command, then the device attributes, descending through the
// nests PEERS, peer, ALLOWEDIPS and entry. Attribute types it does not know are ignored.
Decoded Decode(const std::vector<uint8_t>& m) {
  Decoded d;
  auto* h = reinterpret_cast<const nlmsghdr*>(m.data());
  auto* g = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(h));
  d.cmd = g->cmd;
  // Attributes start after the generic netlink header and run to the message's tail.
  const char* start = static_cast<const char*>(mnl_nlmsg_get_payload_offset(h, sizeof(genlmsghdr)));
  Walk(start, static_cast<const char*>(mnl_nlmsg_get_payload_tail(h)) - start, [&](nlattr* a) {
    switch (mnl_attr_get_type(a)) {
      case WGDEVICE_A_IFNAME: d.ifname = mnl_attr_get_str(a); break;
      case WGDEVICE_A_PRIVATE_KEY: d.hasPrivate = true; break;
      case WGDEVICE_A_LISTEN_PORT: d.port = mnl_attr_get_u16(a); break;
      case WGDEVICE_A_FWMARK: d.fwmark = mnl_attr_get_u32(a); break;
      case WGDEVICE_A_FLAGS: d.flags = mnl_attr_get_u32(a); break;
      case WGDEVICE_A_PEERS:
        // Each entry of the PEERS nest is taken as one peer; the entry's own type is not checked.
        Walk(mnl_attr_get_payload(a), mnl_attr_get_payload_len(a), [&](nlattr* pa) {
          DecodedPeer p;
          Walk(mnl_attr_get_payload(pa), mnl_attr_get_payload_len(pa), [&](nlattr* f) {
            switch (mnl_attr_get_type(f)) {
              case WGPEER_A_PUBLIC_KEY: {
                std::array<uint8_t, 32> k{};
                // Public keys are fixed 32-byte payloads. Turning them back into String() form
                // lets them be compared with the strings the configurer was called with.
                std::memcpy(k.data(), mnl_attr_get_payload(f), 32);
                p.key = WgKey(k).String();
                break;
              }
              case WGPEER_A_FLAGS: p.flags = mnl_attr_get_u32(f); break;
              case WGPEER_A_PRESHARED_KEY: p.hasPsk = true; break;
              case WGPEER_A_PERSISTENT_KEEPALIVE_INTERVAL: p.keepalive = mnl_attr_get_u16(f); break;
              case WGPEER_A_ENDPOINT: {
                // The endpoint is read as a sockaddr_in; the only endpoint these tests send is
                // IPv4.
                auto* sa = static_cast<const sockaddr_in*>(mnl_attr_get_payload(f));
                auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
                // sin_addr is in network order, so b[0] is the first octet; the port needs ntohs.
                p.endpoint = IPAddrPort(IPAddr::V4(b[0], b[1], b[2], b[3]), ntohs(sa->sin_port)).String();
                break;
              }
              case WGPEER_A_ALLOWEDIPS:
                p.hasAllowed = true;
                Walk(mnl_attr_get_payload(f), mnl_attr_get_payload_len(f), [&](nlattr* ia) {
                  IPAddr ip;
                  int bits = 0;
                  Walk(mnl_attr_get_payload(ia), mnl_attr_get_payload_len(ia), [&](nlattr* x) {
                    if (mnl_attr_get_type(x) == WGALLOWEDIP_A_IPADDR) {
                      ip = IPAddr::FromBytes(std::span<const uint8_t>(static_cast<const uint8_t*>(mnl_attr_get_payload(x)),
                                                                      mnl_attr_get_payload_len(x)));
                    }
                    if (mnl_attr_get_type(x) == WGALLOWEDIP_A_CIDR_MASK) bits = mnl_attr_get_u8(x);
                  });
                  // One prefix per entry, built after both its address and its mask have been
                  // seen, in whatever order they came.
                  p.allowed.push_back(Prefix(ip, bits).String());
                });
                break;
              default: break;
            }
          });
          d.peers.push_back(p);
        });
        break;
      default: break;
    }
  });
  return d;
}

// A GET_DEVICE answer with one peer split over two messages.
std::vector<std::vector<uint8_t>> DeviceDump(const WgKey& peer, const std::vector<Prefix>& first,
                                             const std::vector<Prefix>& second) {
  // Builds two GET_DEVICE replies for the same interface and peer. The first carries the listen
  // port, fwmark, counters, handshake time, endpoint and the first prefixes. The second repeats
  // only the peer key, with the second prefixes, so a reader has to merge them into one peer.
  std::vector<std::vector<uint8_t>> out;
  for (int part = 0; part < 2; ++part) {
    std::vector<char> buf(8192);
    // libmnl builds each message in place in this 8192-byte buffer; nlmsg_len then says how much
    // to copy out.
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf.data());
    auto* g = static_cast<genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
    g->cmd = WG_CMD_GET_DEVICE;
    mnl_attr_put_strz(nlh, WGDEVICE_A_IFNAME, "ov0");
    if (part == 0) {
      mnl_attr_put_u16(nlh, WGDEVICE_A_LISTEN_PORT, 51820);
      mnl_attr_put_u32(nlh, WGDEVICE_A_FWMARK, 0x1BD00);
    }
    nlattr* peers = mnl_attr_nest_start(nlh, WGDEVICE_A_PEERS);
    // The peer nest's own type is 0; readers look only at the attributes inside it.
    nlattr* p = mnl_attr_nest_start(nlh, 0);
    mnl_attr_put(nlh, WGPEER_A_PUBLIC_KEY, 32, peer.Bytes().data());
    if (part == 0) {
      mnl_attr_put_u64(nlh, WGPEER_A_RX_BYTES, 1000);
      mnl_attr_put_u64(nlh, WGPEER_A_TX_BYTES, 2000);
      // Handshake time as two 64-bit fields, seconds then nanoseconds; ErrorsAndStats checks only
      // the seconds.
      struct {
        int64_t sec, nsec;
      } ts{1700000000, 5};
      mnl_attr_put(nlh, WGPEER_A_LAST_HANDSHAKE_TIME, sizeof ts, &ts);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(51821);
      sa.sin_addr.s_addr = htonl(0xC6120002);
      mnl_attr_put(nlh, WGPEER_A_ENDPOINT, sizeof sa, &sa);
    }
    nlattr* ips = mnl_attr_nest_start(nlh, WGPEER_A_ALLOWEDIPS);
    uint16_t i = 0;
    for (const auto& pr : part == 0 ? first : second) {
      // Each allowed IP is its own nest, numbered from 0 within this message.
      nlattr* one = mnl_attr_nest_start(nlh, i++);
      mnl_attr_put_u16(nlh, WGALLOWEDIP_A_FAMILY, AF_INET);
      // IPv4 only: four address bytes, tagged AF_INET.
      mnl_attr_put(nlh, WGALLOWEDIP_A_IPADDR, 4, pr.Addr().Bytes().data());
      mnl_attr_put_u8(nlh, WGALLOWEDIP_A_CIDR_MASK, static_cast<uint8_t>(pr.Bits()));
      mnl_attr_nest_end(nlh, one);
    }
    mnl_attr_nest_end(nlh, ips);
    // Nests close innermost first, and each end writes the length of its start.
    mnl_attr_nest_end(nlh, p);
    mnl_attr_nest_end(nlh, peers);
    // Copies exactly nlmsg_len bytes: the whole message with every nest.
    out.emplace_back(reinterpret_cast<uint8_t*>(nlh), reinterpret_cast<uint8_t*>(nlh) + nlh->nlmsg_len);
  }
  return out;
}

// Stands in for the generic netlink transport. GET_DEVICE requests are answered with dump and not
// recorded. Every other request is stored in requests and answered with failWith or an empty
// reply. opens counts the transports opened, which shows when stats come from the cache.
struct FakeKernel {
  std::vector<std::vector<uint8_t>> requests;
  std::vector<std::vector<uint8_t>> dump;
  Error failWith;
  int opens = 0;
  KernelConfigurer::Opener Opener() {
    return [this]() -> Result<std::unique_ptr<WgGenlTransport>> {
      ++opens;
      struct T final : WgGenlTransport {
        FakeKernel* k;
        explicit T(FakeKernel* f) : k(f) {}
        // The command is read from the genlmsghdr that follows the netlink header.
        Result<std::vector<std::vector<uint8_t>>> Request(std::vector<uint8_t> msg) override {
          auto* g = static_cast<const genlmsghdr*>(mnl_nlmsg_get_payload(reinterpret_cast<nlmsghdr*>(msg.data())));
          // GET requests are not recorded, so requests holds only writes.
          if (g->cmd == WG_CMD_GET_DEVICE) return k->dump;
          k->requests.push_back(std::move(msg));
          // A failing write is still recorded before the error is returned.
          if (k->failWith) return k->failWith;
          return std::vector<std::vector<uint8_t>>{};
        }
      };
      return std::unique_ptr<WgGenlTransport>(new T(this));
    };
  }
};

const WgKey kPeer = WgKey::GeneratePrivate().PublicKey();

TEST(KernelConfigurer, ConfigureInterface) {
  FakeKernel k;
  // 0x1BD00 is the fwmark, expected back unchanged in the decoded request.
  KernelConfigurer c("ov0", 0x1BD00, k.Opener());
  ASSERT_FALSE(c.ConfigureInterface(WgKey::GeneratePrivate().String(), 51820));
  Decoded d = Decode(k.requests.back());
  EXPECT_EQ(d.cmd, WG_CMD_SET_DEVICE);
  EXPECT_EQ(d.ifname, "ov0");
  EXPECT_TRUE(d.hasPrivate);
  EXPECT_EQ(d.port, 51820);
  EXPECT_EQ(d.fwmark, 0x1BD00);
  EXPECT_EQ(d.flags, static_cast<uint32_t>(WGDEVICE_F_REPLACE_PEERS));
  EXPECT_TRUE(d.peers.empty());
}

TEST(KernelConfigurer, PeerOperations) {
  FakeKernel k;
  KernelConfigurer c("ov0", 0, k.Opener());
  // Set: created when absent, allowed IPs added.
  ASSERT_FALSE(c.UpdatePeer(kPeer.String(), {*Prefix::Parse("100.64.0.2/32")}, std::chrono::milliseconds(25900),
                            *IPAddrPort::Parse("198.18.0.2:51821"), WgKey::GeneratePrivate()));
  Decoded d = Decode(k.requests.back());
  ASSERT_EQ(d.peers.size(), 1u);
  EXPECT_EQ(d.peers[0].key, kPeer.String());
  // Flags 0, with neither UPDATE_ONLY nor REPLACE_ALLOWEDIPS, so the write may create the peer and
  // append its prefix.
  EXPECT_EQ(d.peers[0].flags, 0u);
  EXPECT_TRUE(d.peers[0].hasPsk);
  EXPECT_EQ(d.peers[0].endpoint, "198.18.0.2:51821");
  // 25900 ms is sent as 25 whole seconds.
  EXPECT_EQ(d.peers[0].keepalive, 25);
  EXPECT_EQ(d.peers[0].allowed, std::vector<std::string>{"100.64.0.2/32"});
  EXPECT_EQ(d.port, -1) << "peer changes leave the device settings alone";

  // Update-only.
  ASSERT_FALSE(c.AddAllowedIP(kPeer.String(), *Prefix::Parse("10.9.0.0/16")));
  d = Decode(k.requests.back());
  // UPDATE_ONLY alone: the peer must already exist, and the prefix is appended.
  EXPECT_EQ(d.peers[0].flags, static_cast<uint32_t>(WGPEER_F_UPDATE_ONLY));
  EXPECT_EQ(d.peers[0].allowed, std::vector<std::string>{"10.9.0.0/16"});
  // No keepalive attribute is sent, so -1 shows the existing interval is left alone.
  EXPECT_EQ(d.peers[0].keepalive, -1);

  // Remove.
  ASSERT_FALSE(c.RemovePeer(kPeer.String()));
  d = Decode(k.requests.back());
  EXPECT_EQ(d.peers[0].flags, static_cast<uint32_t>(WGPEER_F_REMOVE_ME));
  // A removal carries only the key and the flag, with no allowed IPs.
  EXPECT_FALSE(d.peers[0].hasAllowed);

  // Replace allowed IPs: the peer's list read back, minus the prefix.
  k.dump = DeviceDump(kPeer, {*Prefix::Parse("100.64.0.2/32")}, {*Prefix::Parse("10.9.0.0/16")});
  ASSERT_FALSE(c.RemoveAllowedIP(kPeer.String(), *Prefix::Parse("10.9.0.0/16")));
  d = Decode(k.requests.back());
  EXPECT_EQ(d.peers[0].flags, static_cast<uint32_t>(WGPEER_F_UPDATE_ONLY | WGPEER_F_REPLACE_ALLOWEDIPS));
  EXPECT_EQ(d.peers[0].allowed, std::vector<std::string>{"100.64.0.2/32"});
  // A prefix the peer does not have: the same list is written back.
  size_t before = k.requests.size();
  // Unlike WGUSPConfigurer's ErrAllowedIPNotFound, a prefix the peer lacks is no error here and
  // still causes a write.
  ASSERT_FALSE(c.RemoveAllowedIP(kPeer.String(), *Prefix::Parse("10.77.0.0/16")));
  EXPECT_EQ(k.requests.size(), before + 1);
  // Both dumped prefixes are written back unchanged.
  EXPECT_EQ(Decode(k.requests.back()).peers[0].allowed.size(), 2u);

  // Endpoint removal: remove, then add back with the former allowed IPs.
  before = k.requests.size();
  // The dump is read first so that the prefixes survive the remove-and-add.
  ASSERT_FALSE(c.RemoveEndpointAddress(kPeer.String()));
  ASSERT_EQ(k.requests.size(), before + 2);
  EXPECT_EQ(Decode(k.requests[before]).peers[0].flags, static_cast<uint32_t>(WGPEER_F_REMOVE_ME));
  Decoded readd = Decode(k.requests[before + 1]);
  // REPLACE_ALLOWEDIPS without UPDATE_ONLY lets this write create the peer that was just removed.
  EXPECT_EQ(readd.peers[0].flags, static_cast<uint32_t>(WGPEER_F_REPLACE_ALLOWEDIPS));
  // The order follows the two dump messages.
  EXPECT_EQ(readd.peers[0].allowed, (std::vector<std::string>{"100.64.0.2/32", "10.9.0.0/16"}));
  EXPECT_TRUE(readd.peers[0].endpoint.empty());
}

TEST(KernelConfigurer, ErrorsAndStats) {
  FakeKernel k;
  KernelConfigurer c("ov0", 0, k.Opener());
  WgKey unknown = WgKey::GeneratePrivate().PublicKey();
  // The dump is still empty, so the peer is not found; the error wraps peer::ErrPeerNotFound with
  // a "get peer:" prefix.
  Error err = c.RemoveEndpointAddress(unknown.String());
  EXPECT_TRUE(Is(err, peer::ErrPeerNotFound));
  EXPECT_EQ(err.Message(), "get peer: peer not found");
  EXPECT_TRUE(c.UpdatePeer("bad", {}, Duration(0), std::nullopt, std::nullopt));
  EXPECT_TRUE(k.requests.empty()) << "a bad key fails before anything is sent";

  k.failWith = ErrnoError(ENODEV);
  err = c.RemovePeer(kPeer.String());
  // The errno's text is quoted inside a message that names the action, the peer and the interface,
  // and ErrnoOf still recovers the errno.
  EXPECT_EQ(err.Message(), "received error \"no such device\" while removing peer " + kPeer.String() + " from interface ov0");
  EXPECT_EQ(ErrnoOf(err), ENODEV);
  // Reset, so later writes succeed.
  k.failWith = Error();

  k.dump = DeviceDump(kPeer, {*Prefix::Parse("100.64.0.2/32")}, {*Prefix::Parse("10.9.0.0/16")});
  auto st = c.FullStats();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->ListenPort, 51820);
  EXPECT_EQ(st->FWMark, 0x1BD00);
  ASSERT_EQ(st->Peers.size(), 1u) << "a peer split over two messages is one peer";
  EXPECT_EQ(st->Peers[0].AllowedIPs.size(), 2u);
  EXPECT_EQ(st->Peers[0].Endpoint->String(), "198.18.0.2:51821");
  EXPECT_EQ(st->Peers[0].RxBytes, 1000);
  // Seconds come from the handshake time struct; the 5 ns are not checked.
  EXPECT_EQ(st->Peers[0].LastHandshake.UnixSeconds(), 1700000000);
  // The first GetStats opens a transport even right after FullStats; the second, within a second,
  // is served from the cache.
  int opens = k.opens;
  ASSERT_TRUE(c.GetStats().ok());
  ASSERT_TRUE(c.GetStats().ok());
  EXPECT_EQ(k.opens, opens + 1) << "statistics are cached for a second";
}

}  // namespace
}  // namespace sl::iface
