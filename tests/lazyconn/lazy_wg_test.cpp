// Idle peers on a real userspace WireGuard device whose transport is the
// shared bind: the first packet the host sends towards an idle peer makes
// WireGuard send its handshake to the peer's fake endpoint, which the bind
// hands to that peer's listener, and the manager opens that peer alone.
#include <gtest/gtest.h>

#include "client/internal/lazyconn/fake_ip.hpp"
#include "client/internal/lazyconn/manager.hpp"
#include "core/format.hpp"
#include "ice/ice_bind.hpp"
#include "lazy_fakes.hpp"
#include "wireguard/device.hpp"
#include "wireguard/fake_tun.hpp"

namespace sl::lazyconn {
namespace {

using namespace std::chrono_literals;
using testing::FakeStore;

std::string Hex(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t x : b) s += Sprintf("%02x", x);
  return s;
}

class BindView final : public EndpointManager {
 public:
  explicit BindView(ice::ICEBind* b) : b_(b) {}
  void SetEndpoint(const IPAddr& ip, Writer w) override { b_->SetEndpoint(ip, std::move(w)); }
  void RemoveEndpoint(const IPAddr& ip) override { b_->RemoveEndpoint(ip); }

 private:
  ice::ICEBind* b_;
};

// The device as the manager sees it, configured over UAPI.
class DeviceIface final : public WGIface {
 public:
  DeviceIface(wg::Device* d, ice::ICEBind* b) : dev_(d), bind_(b) {}
  bool IsUserspaceBind() const override { return true; }
  EndpointManager* GetBind() override { return &bind_; }
  Error UpdatePeer(const std::string& key, const std::vector<Prefix>& allowed, Duration keepAlive,
                   const std::optional<IPAddrPort>& endpoint, const std::optional<WgKey>&) override {
    auto k = WgKey::Parse(key);
    if (!k) return k.error();
    std::string cfg = "public_key=" + Hex(k->Bytes()) + "\nreplace_allowed_ips=true\n";
    for (const auto& p : allowed) cfg += "allowed_ip=" + p.String() + "\n";
    if (endpoint) cfg += "endpoint=" + endpoint->String() + "\n";
    cfg += Sprintf("persistent_keepalive_interval=%d\n",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(keepAlive).count()));
    return dev_->IpcSet(cfg);
  }
  Error RemovePeer(const std::string& key) override {
    auto k = WgKey::Parse(key);
    if (!k) return k.error();
    return dev_->IpcSet("public_key=" + Hex(k->Bytes()) + "\nremove=true\n");
  }
  std::optional<std::map<std::string, Time>> LastActivities() override { return std::map<std::string, Time>{}; }
  Prefix Network() const override { return *Prefix::Parse("100.64.0.0/10"); }
  std::optional<Prefix> IPv6Network() const override { return std::nullopt; }
  int MTU() const override { return 1280; }

 private:
  wg::Device* dev_;
  BindView bind_;
};

TEST(LazyOnDevice, FirstPacketWakesOnlyItsPeer) {
  auto tunOwned = std::make_unique<sltest::FakeTun>(1280);
  auto* tun = tunOwned.get();
  auto bindOwned = std::make_unique<ice::ICEBind>(wg::NewStdBind(), std::vector<Prefix>{*Prefix::Parse("100.64.0.0/10")},
                                                  std::vector<IPAddr>{*IPAddr::Parse("127.0.0.1")}, 1280);
  auto* bind = bindOwned.get();
  wg::DeviceOptions o;
  o.timers.tick = 10ms;
  wg::Device dev(std::move(tunOwned), std::move(bindOwned), o);
  ASSERT_FALSE(dev.IpcSet("private_key=" + Hex(WgKey::GeneratePrivate().Bytes()) + "\nlisten_port=0\n"));
  ASSERT_FALSE(dev.Up());

  auto store = std::make_shared<FakeStore>();
  ManagerOptions mo;
  mo.Store = store;
  mo.Iface = std::make_shared<DeviceIface>(&dev, bind);
  Manager mgr(std::move(mo));
  auto [ctx, cancel] = WithCancel(Background());
  std::thread loop([&, c = ctx] { mgr.Start(c); });

  // Two peers whose overlay addresses end in the same two bytes.
  const std::string b = WgKey::GeneratePrivate().PublicKey().String();
  const std::string c = WgKey::GeneratePrivate().PublicKey().String();
  ASSERT_TRUE(mgr.AddPeer({b, {*Prefix::Parse("100.64.3.9/32")}, "conn-b", log::WithField("peer", "b")}));
  ASSERT_TRUE(mgr.AddPeer({c, {*Prefix::Parse("100.65.3.9/32")}, "conn-c", log::WithField("peer", "c")}));
  auto stats = dev.Stats();
  ASSERT_EQ(stats.size(), 2u);
  std::set<std::string> endpoints;
  for (const auto& s : stats) endpoints.insert(s.endpoint);
  EXPECT_EQ(endpoints, (std::set<std::string>{"127.64.3.9:17473", "127.65.3.9:17473"}));

  tun->Inject(sltest::Ipv4Packet("100.64.0.1", "100.65.3.9", 64));
  // WireGuard's handshake initiation (148 bytes), kept for the transport.
  EXPECT_EQ(store->TakeN(1, 10s), std::vector<std::string>{"open+packet " + c + " 148"});
  EXPECT_EQ(mgr.PeerState(c), Manager::Watcher::Inactivity);
  EXPECT_EQ(mgr.PeerState(b), Manager::Watcher::Activity);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(store->Take().empty());

  // The idle peer leaves the device with the manager; the woken one is its
  // connection's to close.
  mgr.RemovePeer(b);
  mgr.RemovePeer(c);
  stats = dev.Stats();
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].endpoint, "127.65.3.9:17473");

  cancel();
  loop.join();
  dev.Close();
}

}  // namespace
}  // namespace sl::lazyconn
