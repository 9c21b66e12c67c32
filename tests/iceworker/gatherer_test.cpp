// The ICE monitor's candidate gatherer on a real shared socket.
#include "client/internal/iceworker/gatherer.hpp"

#include <gtest/gtest.h>

#include "ice/ice_bind.hpp"
#include "wireguard/bind.hpp"

namespace sl::peer {
namespace {

// Opens a real shared socket on a free port (Open(0)). Its ICE multiplexer serves as both the host
// mux and the server-reflexive mux in cfg.
struct SharedSocket {
  std::unique_ptr<::sl::ice::ICEBind> bind = std::make_unique<::sl::ice::ICEBind>(
      wg::NewStdBind(), std::vector<Prefix>{*Prefix::Parse("100.64.0.0/10")},
      std::vector<IPAddr>{IPAddr::V4(127, 0, 0, 1)}, 1280);
  std::shared_ptr<ice::Config> cfg = std::make_shared<ice::Config>();
  SharedSocket() {
    auto o = bind->Open(0);
    EXPECT_TRUE(o.ok());
    auto mux = bind->GetICEMux();
    EXPECT_TRUE(mux.ok());
    if (mux.ok()) cfg->UDPMux = cfg->UDPMuxSrflx = *mux;
  }
  // The result is discarded because a failed close here cannot fail the test.
  ~SharedSocket() { (void)bind->Close(); }
};

TEST(CandidateGatherer, ReturnsHostAddressesWithoutPorts) {
  SharedSocket s;
  auto gather = ice::NewCandidateGatherer(s.cfg);
  ASSERT_TRUE(gather);
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  auto got = gather(ctx);
  cancel();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Only the loopback address given to ICEBind appears, as a bare IP without a port.
  EXPECT_EQ(*got, std::vector<std::string>{"127.0.0.1"});

  // The monitor sees the first list as a change and the same one again as none.
  guard::ICEMonitor m(gather, std::chrono::seconds(300));
  auto first = m.CheckChanges(Background());
  ASSERT_TRUE(first.ok()) << first.error().Message();
  EXPECT_TRUE(*first);
  auto second = m.CheckChanges(Background());
  ASSERT_TRUE(second.ok()) << second.error().Message();
  EXPECT_FALSE(*second);
}

TEST(CandidateGatherer, WithoutASharedSocketTheAgentCannotBeMade) {
  auto gather = ice::NewCandidateGatherer(std::make_shared<ice::Config>());
  ASSERT_TRUE(gather);
  auto got = gather(Background());
  ASSERT_FALSE(got.ok());
  // A Config without a mux fails when the agent is created, not when the gatherer is built.
  EXPECT_EQ(got.error().Message(), "create ICE agent: no UDP multiplexer for ICE");
}

}  // namespace
}  // namespace sl::peer
