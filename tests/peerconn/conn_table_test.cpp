// Which transport WireGuard uses as ICE and relay paths come and go: every
// sequence is driven through the workers' real entry points (ICE call-backs,
// a remote offer for the relay, the proxy's failure notice for relay loss).
#include <gtest/gtest.h>

#include "fakes.hpp"

namespace sl::peer::testing {
namespace {

// Ev lists the stimuli a row applies, in order. Ep names the endpoint that WireGuard's entry for
// the peer should hold once the sequence has run.
enum class Ev { P2P, TURN, ICELost, RelayUp, RelayLost };
enum class Ep { None, Remote, ICEProxy, RelayProxy };

// Builds the SCOPED_TRACE label, so a failing row is shown by its event list, for example
// "RelayUp,P2P,ICELost"; "?" only appears for a value outside the enum.
const char* Name(Ev e) {
  switch (e) {
    case Ev::P2P: return "P2P";
    case Ev::TURN: return "TURN";
    case Ev::ICELost: return "ICELost";
    case Ev::RelayUp: return "RelayUp";
    case Ev::RelayLost: return "RelayLost";
  }
  return "?";
}

// kDirectRemote is the direct path's remote address and the endpoint expected for Ep::Remote.
// kTurnRemote is the prefix that picks out ICE-over-TURN proxies, while relay proxies are found by
// the "relay:" prefix.
constexpr const char* kDirectRemote = "203.0.113.7:51820";
constexpr const char* kTurnRemote = "198.18.5.5:3478";
// The op expected on a relay proxy that was already working when the direct path took over; it
// names the direct remote address.
const std::string kRedirect = std::string("RedirectAs(") + kDirectRemote + ")";

// One event sequence and the state expected after it, checked before Close.
struct Row {
  std::vector<Ev> events;
  ConnPriority prio;
  ConnStatus status;  // as recorded
  bool relayed;       // as recorded
  Ep endpoint;        // what WireGuard has for the peer
  // Worker statuses; the connection counts as connected exactly when either one is Connected.
  WorkerStatus ice;
  WorkerStatus relay;
  std::string relayProxyOps;  // the (last) relay proxy; "" when none was made
  std::string iceProxyOps;    // the (last) ICE proxy over TURN; "" when none
};

// Short aliases that keep each table row to a line or two.
constexpr auto C = WorkerStatus::Connected;
constexpr auto D = WorkerStatus::Disconnected;

// Walks every proxy the fake interface made, in creation order, and keeps the last one whose
// connection's remote address starts with the prefix (rfind at 0 is a prefix test). It returns
// null when nothing matches, and proxies without a connection are skipped.
std::shared_ptr<FakeProxy> LastProxyWith(FakeWgInterface& wg, const std::string& remotePrefix) {
  std::shared_ptr<FakeProxy> found;
  for (auto& p : wg.Proxies()) {
    auto c = p->Conn();
    if (c && c->RemoteAddr().rfind(remotePrefix, 0) == 0) found = p;
  }
  return found;
}

// A non-relayed ICE result whose remote connection is kDirectRemote, so WireGuard is expected to
// point straight at it.
ICEConnInfo DirectInfo() {
  ICEConnInfo i;
  i.RemoteConn = std::make_shared<FakeDatagramConn>(kDirectRemote);
  i.LocalIceCandidateType = "host";
  i.RemoteIceCandidateType = "srflx";
  i.LocalIceCandidateEndpoint = "198.18.0.2:51820";
  i.RemoteIceCandidateEndpoint = kDirectRemote;
  return i;
}

// Relayed and RelayedOnLocal are set, so the path is carried by a local proxy whose connection
// address is kTurnRemote.
ICEConnInfo TurnInfo() {
  ICEConnInfo i;
  i.RemoteConn = std::make_shared<FakeDatagramConn>(kTurnRemote);
  i.LocalIceCandidateType = "relay";
  i.RemoteIceCandidateType = "host";
  i.Relayed = true;
  i.RelayedOnLocal = true;
  return i;
}

TEST(ConnPriorityTable, TransportTransitions) {
  // Two rows as examples. {P2P, RelayUp}: the relay comes up (status C), but its proxy only gets
  // "Add" because P2P outranks Relay. {RelayUp, P2P, ICELost}: the relay proxy goes Add, Work,
  // Pause, RedirectAs, then Work again when it takes over.
  const std::vector<Row> rows = {
      {{Ev::P2P}, ConnPriority::ICEP2P, StatusConnected, false, Ep::Remote, C, D, "", ""},
      {{Ev::TURN}, ConnPriority::ICETurn, StatusConnected, true, Ep::ICEProxy, C, D, "", "Add Work"},
      {{Ev::RelayUp}, ConnPriority::Relay, StatusConnected, true, Ep::RelayProxy, D, C, "Add Work", ""},
      {{Ev::RelayUp, Ev::P2P}, ConnPriority::ICEP2P, StatusConnected, false, Ep::Remote, C, C,
       "Add Work Pause " + kRedirect, ""},
      {{Ev::P2P, Ev::RelayUp}, ConnPriority::ICEP2P, StatusConnected, false, Ep::Remote, C, C, "Add", ""},
      {{Ev::P2P, Ev::RelayUp, Ev::ICELost}, ConnPriority::Relay, StatusConnected, true, Ep::RelayProxy, D, C,
       "Add Work", ""},
      {{Ev::P2P, Ev::ICELost}, ConnPriority::None, StatusConnecting, false, Ep::None, D, D, "", ""},
      {{Ev::RelayUp, Ev::RelayLost}, ConnPriority::None, StatusConnecting, false, Ep::None, D, D, "Add Work Close",
       ""},
      {{Ev::P2P, Ev::TURN}, ConnPriority::ICEP2P, StatusConnected, false, Ep::Remote, C, D, "", ""},
      {{Ev::TURN, Ev::P2P}, ConnPriority::ICEP2P, StatusConnected, false, Ep::Remote, C, D, "", "Add Work Close"},
      {{Ev::RelayUp, Ev::P2P, Ev::ICELost}, ConnPriority::Relay, StatusConnected, true, Ep::RelayProxy, D, C,
       "Add Work Pause " + kRedirect + " Work", ""},
      {{Ev::P2P, Ev::RelayUp, Ev::RelayLost}, ConnPriority::ICEP2P, StatusConnected, false, Ep::Remote, C, D,
       "Add Close", ""},
      {{Ev::RelayUp, Ev::P2P, Ev::RelayLost}, ConnPriority::ICEP2P, StatusConnected, false, Ep::Remote, C, D,
       "Add Work Pause " + kRedirect + " Close", ""},
      {{Ev::P2P, Ev::RelayUp, Ev::ICELost, Ev::RelayLost}, ConnPriority::None, StatusConnecting, false, Ep::None, D,
       D, "Add Work Close", ""},
      {{Ev::TURN, Ev::ICELost}, ConnPriority::None, StatusConnecting, false, Ep::None, D, D, "", "Add Work Close"},
      // The relay keeps carrying traffic when an ICE path that never
      // became active is reported lost.
      {{Ev::RelayUp, Ev::ICELost}, ConnPriority::Relay, StatusConnected, true, Ep::RelayProxy, D, C, "Add Work", ""},
      {{Ev::TURN, Ev::RelayUp}, ConnPriority::ICETurn, StatusConnected, true, Ep::ICEProxy, C, C, "Add",
       "Add Work"},
      {{Ev::TURN, Ev::RelayUp, Ev::ICELost}, ConnPriority::Relay, StatusConnected, true, Ep::RelayProxy, D, C,
       "Add Work", "Add Work Close"},
  };

  // Each row gets a fresh Rig, so no proxy, status or clock state carries over between rows.
  for (const Row& row : rows) {
    std::string name;
    for (Ev e : row.events) name += std::string(name.empty() ? "" : ",") + Name(e);
    SCOPED_TRACE(name);

    Rig rig(/*localIsInitiator=*/true);
    auto made = rig.Make();
    ASSERT_TRUE(made.ok());
    auto conn = *made;
    // Open's result is falsy on success. It creates the ICE agent whose callbacks the events below
    // drive.
    ASSERT_FALSE(conn->Open(rig.ctx));
    auto ice = rig.ice->Last();
    ASSERT_TRUE(ice);

    for (Ev e : row.events) {
      switch (e) {
        case Ev::P2P:
          // A second P2P or TURN event reuses the same agent, as a real agent would report a
          // changed path.
          ice->params.conn.OnConnectionReady(ConnPriority::ICEP2P, DirectInfo());
          break;
        case Ev::TURN:
          ice->params.conn.OnConnectionReady(ConnPriority::ICETurn, TurnInfo());
          break;
        case Ev::ICELost:
          ice->params.conn.OnStateDisconnected(false);
          break;
        case Ev::RelayUp:
          conn->OnRemoteOffer(rig.RemoteOffer());
          // The relay worker comes up asynchronously after the offer. Waiting here keeps the next
          // event from overtaking it.
          ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Connected; }));
          break;
        case Ev::RelayLost: {
          // Relay loss goes through the relay proxy's disconnect notice, so that proxy must
          // already exist.
          auto p = LastProxyWith(*rig.wg, "relay:");
          ASSERT_TRUE(p);
          p->FireDisconnect();
          ASSERT_TRUE(WaitUntil([&] { return conn->StatusRelay() == WorkerStatus::Disconnected; }));
          break;
        }
      }
    }

    EXPECT_EQ(conn->CurrentPriority(), row.prio);
    EXPECT_EQ(conn->StatusICE(), row.ice);
    EXPECT_EQ(conn->StatusRelay(), row.relay);
    // IsConnected must agree with the two worker statuses, whatever the priority.
    EXPECT_EQ(conn->IsConnected(), row.ice == C || row.relay == C);

    auto st = rig.status->GetPeer(rig.remoteKey);
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->ConnStatus, row.status);
    EXPECT_EQ(st->Relayed, row.relayed);

    // Proxies are compared by their whole op history, and "" stands for no proxy of that kind.
    auto relayProxy = LastProxyWith(*rig.wg, "relay:");
    auto iceProxy = LastProxyWith(*rig.wg, kTurnRemote);
    EXPECT_EQ(relayProxy ? relayProxy->Ops() : "", row.relayProxyOps);
    EXPECT_EQ(iceProxy ? iceProxy->Ops() : "", row.iceProxyOps);

    auto peer = rig.wg->Peer(rig.remoteKey);
    EXPECT_TRUE(peer.present);
    std::optional<IPAddrPort> want;
    // For proxy endpoints the expected address comes from the proxy itself, since it is only known
    // at run time.
    switch (row.endpoint) {
      case Ep::None:
        break;
      case Ep::Remote:
        want = IPAddrPort::Parse(kDirectRemote).value();
        break;
      case Ep::ICEProxy:
        ASSERT_TRUE(iceProxy);
        want = iceProxy->EndpointAddr();
        break;
      case Ep::RelayProxy:
        ASSERT_TRUE(relayProxy);
        want = relayProxy->EndpointAddr();
        break;
    }
    EXPECT_EQ(peer.endpoint, want);

    // Closing ends every path: Idle, the WireGuard peer gone, all proxies closed.
    conn->Close(false);
    EXPECT_EQ(conn->CurrentPriority(), ConnPriority::None);
    EXPECT_FALSE(conn->IsConnected());
    EXPECT_FALSE(rig.wg->Peer(rig.remoteKey).present);
    EXPECT_EQ(rig.status->GetPeer(rig.remoteKey)->ConnStatus, StatusIdle);
    for (auto& p : rig.wg->Proxies()) {
      const std::string ops = p->Ops();
      // Each proxy's history must end in Close; the row tables guarantee every history is at least
      // five characters long.
      EXPECT_EQ(ops.substr(ops.size() - 5), "Close") << ops;
    }
    // No worker task may outlive Close.
    EXPECT_EQ(conn->RunningTasks(), 0u);
  }
}

}  // namespace
}  // namespace sl::peer::testing
