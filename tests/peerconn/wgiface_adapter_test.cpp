// The adapter over the client's real WireGuard interface (netstack mode, in
// a namespace of its own): what a connection programs is what the device has.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "client/internal/peer/wgiface_adapter.hpp"
#include "iface/wgiface.hpp"
#include "support/netns.hpp"

namespace sl::peer {
namespace {

TEST(WGIfaceAdapter, ProgramsThePeerOnARealInterface) {
  // Creating the interface needs root, so without it the test is skipped, not failed.
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // RunIsolated returns the lambda's string. An empty string means every check passed; otherwise
  // it names the first one that failed.
  std::string failure = sltest::RunIsolated([]() -> std::string {
    // Both variables are set before the interface is created, so netstack mode is in force for it.
    setenv("SL_USE_NETSTACK_MODE", "true", 1);
    setenv("SL_NETSTACK_SKIP_PROXY", "true", 1);
    iface::WGIFaceOpts o;
    o.address = *iface::Address::ParseWGAddress("100.64.0.1/16");
    o.WGPort = 51820;
    o.WGPrivKey = WgKey::GeneratePrivate().String();
    auto w = iface::WGIface::New(o);
    if (!w) return w.error().Message();
    if (auto err = (*w)->Create()) return "create: " + err.Message();
    if (auto err = (*w)->Up()) return "up: " + err.Message();

    WGIfaceAdapter a(w->get());
    const std::string peer = WgKey::GeneratePrivate().PublicKey().String();
    const WgKey psk = WgKey::GeneratePrivate();
    // The adapter is given the allowed prefix, a 25 s keepalive, the endpoint and a pre-shared
    // key. The checks below read the device itself through FullStats, not the adapter.
    if (auto err = a.UpdatePeer(peer, {*Prefix::Parse("100.64.0.9/32")}, std::chrono::seconds(25),
                                *IPAddrPort::Parse("127.0.0.1:40000"), psk)) {
      return "update: " + err.Message();
    }
    auto full = (*w)->FullStats();
    if (!full) return "full stats: " + full.error().Message();
    bool found = false;
    for (auto& p : full->Peers) {
      if (p.PublicKey != peer) continue;
      found = true;
      if (!p.Endpoint || p.Endpoint->String() != "127.0.0.1:40000") return "endpoint not programmed";
      if (p.PresharedKey != psk.Bytes()) return "pre-shared key not programmed";
    }
    if (!found) return "peer not programmed";
    auto stats = a.GetStats();
    if (!stats) return "stats: " + stats.error().Message();
    if (!stats->count(peer)) return "peer missing from the adapter's statistics";
    // No remote ever answered, so the last handshake must be the zero time.
    if (!stats->at(peer).LastHandshake.IsZero()) return "a handshake that never happened";

    // The endpoint is removed while the peer stays; the loop below requires the peer to show no
    // endpoint.
    if (auto err = a.RemoveEndpointAddress(peer)) return "remove endpoint: " + err.Message();
    full = (*w)->FullStats();
    for (auto& p : full->Peers) {
      if (p.PublicKey == peer && p.Endpoint) return "endpoint still set: " + p.Endpoint->String();
    }
    if (auto err = a.RemovePeer(peer)) return "remove: " + err.Message();
    // (GetStats may answer from the interface's short-lived cache.)
    full = (*w)->FullStats();
    for (auto& p : full->Peers) {
      if (p.PublicKey == peer) return "peer still present";
    }
    // The adapter was built from the interface alone, with no proxy factory, so GetProxy must
    // fail.
    if (a.GetProxy().ok()) return "a proxy without a factory";
    (*w)->Close();
    return "";
  });
  EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace sl::peer
