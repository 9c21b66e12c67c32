/*
 * Tests the WireGuard interface wrapper with kernel module access replaced by stubs, so each
 * interface here is built in userspace over /dev/net/tun. Opts supplies the shared settings. New
 * alone gives an object whose peer operations and Up fail until Create runs. The root-only tests
 * run inside RunIsolated: they create a real link, compare the configurer's readings with `ip` and
 * `wg show` output, check that Close removes the link, and check that Create refuses a name
 * already held by another link kind.
 */
#include "iface/wgiface.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/format.hpp"
#include "support/netns.hpp"

namespace sl::iface {
namespace {

using sltest::RunIsolated;
using sltest::Shell;

// A system without the WireGuard module and with /dev/net/tun: tests never
// probe or load kernel modules of the machine they run on.
kmod::System UserspaceModules() {
  kmod::System s;
  s.moduleDir = "/nonexistent";
  // Every module lookup fails: files read as ENOENT, the walk visits nothing yet returns no error,
  // both load paths return EPERM, and no link kind is known. Only the tun device exists, which
  // leaves userspace as the one way to build the interface.
  s.readFile = [](const std::string& p) -> Result<std::string> { return PathError("open", p, ENOENT); };
  s.walk = [](const std::string&, const std::function<bool(const std::string&)>&) { return Error(); };
  s.loadFromFile = [](const std::string&, int) { return ErrnoError(EPERM); };
  s.loadFromMemory = [](const std::string&) { return ErrnoError(EPERM); };
  s.exists = [](const std::string& p) { return p == "/dev/net/tun"; };
  s.linkKindKnown = [](const std::string&) { return false; };
  return s;
}

WGIFaceOpts Opts(const std::string& name = "ov0") {
  WGIFaceOpts o;
  o.Modules = UserspaceModules();
  o.IFaceName = name;
  o.address = *Address::ParseWGAddress("100.64.0.7/16");
  // Port 0 leaves the choice to the device; the namespace test reads the chosen port back and
  // requires it to be above 0.
  o.WGPort = 0;
  // A fresh key per call, so interfaces built from separate Opts calls get different identities.
  o.WGPrivKey = WgKey::GeneratePrivate().String();
  o.MTU = 1280;
  o.UapiDir = "/run/wireguard";
  return o;
}

// Returns the message from the enclosing lambda; RunIsolated hands that string back, and an empty
// one means every check passed.
#define CHECK_OR_RETURN(cond, msg) \
  if (!(cond)) return std::string(msg)

TEST(WGIface, PeerOperationsNeedCreate) {
  auto w = WGIface::New(Opts());
  ASSERT_TRUE(w.ok()) << w.error().Message();
  WgKey peer = WgKey::GeneratePrivate().PublicKey();
  EXPECT_EQ((*w)->UpdatePeer(peer.String(), {}, Duration(0), std::nullopt, std::nullopt), ErrIfaceNotFound);
  EXPECT_EQ((*w)->RemovePeer(peer.String()), ErrIfaceNotFound);
  EXPECT_EQ((*w)->AddAllowedIP(peer.String(), *Prefix::Parse("10.0.0.0/8")), ErrIfaceNotFound);
  EXPECT_EQ((*w)->RemoveAllowedIP(peer.String(), *Prefix::Parse("10.0.0.0/8")), ErrIfaceNotFound);
  EXPECT_EQ((*w)->RemoveEndpointAddress(peer.String()), ErrIfaceNotFound);
  EXPECT_EQ((*w)->SetPresharedKey(peer.String(), peer, false), ErrIfaceNotFound);
  EXPECT_FALSE((*w)->GetStats().ok());
  EXPECT_FALSE((*w)->LastActivities());
  // Up before Create is refused with this exact message, not with the not-found error the peer
  // calls give.
  EXPECT_EQ((*w)->Up().Message(), "device is not ready yet");
  EXPECT_TRUE((*w)->IsUserspaceBind());
}

TEST(WGIface, NetstackModeOnlyForExactTrue) {
  // Only the exact lowercase value selects netstack mode: other case, a digit, or a trailing space
  // all leave GetNet null.
  for (const char* v : {"TRUE", "1", "true "}) {
    setenv("SL_USE_NETSTACK_MODE", v, 1);
    auto w = WGIface::New(Opts());
    ASSERT_TRUE(w.ok());
    EXPECT_EQ((*w)->GetNet(), nullptr) << v << " does not select netstack mode";
  }
  setenv("SL_USE_NETSTACK_MODE", "true", 1);
  auto w = WGIface::New(Opts());
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE((*w)->IsUserspaceBind());
  EXPECT_FALSE((*w)->UpdateAddr(*Address::ParseWGAddress("100.64.9.9/16"))) << "netstack keeps its address";
  EXPECT_EQ((*w)->GetAddress().String(), "100.64.0.7/16");
  unsetenv("SL_USE_NETSTACK_MODE");
}

TEST(WGIface, UserspaceModeInANamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string failure = RunIsolated([]() -> std::string {
    WGIFaceOpts o = Opts();
    auto w = WGIface::New(o);
    CHECK_OR_RETURN(w.ok(), w.error().Message());
    WGIface& i = **w;
    if (auto err = i.Create()) return "create: " + err.Message();
    if (auto err = i.Up()) return "up: " + err.Message();
    std::string addr = Shell("ip -o addr show dev ov0");
    CHECK_OR_RETURN(addr.find("inet 100.64.0.7/16") != std::string::npos, "ip addr: " + addr);
    std::string link = Shell("ip -o link show ov0");
    CHECK_OR_RETURN(link.find("mtu 1280") != std::string::npos, "mtu: " + link);
    // ip prints UP either first in the flag list or after a comma, e.g. <UP,LOWER_UP> or
    // <BROADCAST,UP>.
    CHECK_OR_RETURN(link.find(",UP") != std::string::npos || link.find("<UP") != std::string::npos, "up flag: " + link);

    WgKey peer = WgKey::GeneratePrivate().PublicKey();
    WgKey psk = WgKey::GeneratePrivate();
    if (auto err = i.UpdatePeer(peer.String(), {*Prefix::Parse("100.64.0.9/32"), *Prefix::Parse("10.9.0.0/16")},
                                std::chrono::seconds(25), *IPAddrPort::Parse("198.18.0.9:51820"), psk)) {
      return "update peer: " + err.Message();
    }
    auto st = i.FullStats();
    CHECK_OR_RETURN(st.ok(), "full stats");
    // wg show dump: our line, then one line per peer, tab separated.
    std::string dump = Shell("wg show ov0 dump");
    // The device line starts with private key, public key and listen port; rfind at 0 checks that
    // it is the dump's prefix.
    std::string want0 = Sprintf("%s\t%s\t%d\t", o.WGPrivKey, st->PublicKey, st->ListenPort);
    CHECK_OR_RETURN(dump.rfind(want0, 0) == 0, "device line: " + dump + " want " + want0);
    CHECK_OR_RETURN(st->ListenPort > 0, "listen port");
    // The device lists allowed IPs in its own (address) order.
    std::string want1 = Sprintf("%s\t%s\t198.18.0.9:51820\t10.9.0.0/16,100.64.0.9/32\t0\t0\t0\t25\n", peer.String(),
                                psk.String());
    // Searching after a newline matches a whole peer line: endpoint, sorted allowed IPs, zero
    // handshake and byte counts, then the 25-second keepalive.
    CHECK_OR_RETURN(dump.find("\n" + want1) != std::string::npos, "peer line: " + dump + " want " + want1);
    CHECK_OR_RETURN(st->Peers.size() == 1 && st->Peers[0].PublicKey == peer.String() &&
                        st->Peers[0].Endpoint->String() == "198.18.0.9:51820" && st->Peers[0].AllowedIPs.size() == 2,
                    "configurer readings differ from the device");

    // Changes through `wg` show up in the configurer's readings.
    Shell("wg set ov0 peer " + peer.String() + " allowed-ips 100.64.0.9/32");
    // FullStats reads the device again, so the allowed IPs narrowed by wg set drop from 2 to 1.
    st = i.FullStats();
    CHECK_OR_RETURN(st.ok() && st->Peers[0].AllowedIPs.size() == 1, "wg set not seen");

    if (auto err = i.Close()) return "close: " + err.Message();
    // stderr is discarded, so empty output means the link no longer exists.
    CHECK_OR_RETURN(Shell("ip -o link show ov0 2>/dev/null").empty(), "interface still there after close");
    return "";
  });
  EXPECT_EQ(failure, "");
}

TEST(WGIface, NeverReplacesAForeignLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string failure = RunIsolated([]() -> std::string {
    // A veth pair already named ov0 must make Create fail and must still be there afterwards.
    Shell("ip link add ov0 type veth peer name ov0peer");
    auto w = WGIface::New(Opts());
    CHECK_OR_RETURN(w.ok(), w.error().Message());
    Error err = (*w)->Create();
    CHECK_OR_RETURN(err, "create over a dummy link succeeded");
    CHECK_OR_RETURN(err.Message().find("is a veth link") != std::string::npos, err.Message());
    CHECK_OR_RETURN(Shell("ip -o link show ov0").find("ov0") != std::string::npos, "the veth link was removed");
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace sl::iface
