/*
 * Tests how Status reports changes to a registered connection listener: the replay on
 * registration, client state driven by lifecycle calls, server flags and network availability, and
 * the de-duplication of repeated disconnects. It also covers peer-count notifications, their
 * ordering, reentrant listeners and destruction of the recorder. Drain is the barrier every test
 * uses. It queues a marker address change, waits for it, restores the address and returns the
 * non-address calls recorded since the last Drain. Fixture registers a listener and drains the
 * replay, so each test's first Drain holds only what that test caused. The recorded strings pair a
 * status word with a numeric state: connecting with state:2, connected with state:1, disconnecting
 * with state:3, disconnected with state:0, and state:4 alone when running without a network.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "client/status/status.hpp"
#include "helpers.hpp"

using namespace std::chrono_literals;

namespace sl::peer {
namespace {

using testing::PeerUpdate;
using testing::RecordingListener;

using Calls = std::vector<std::string>;

// Notifications are delivered in order on the recorder's own thread: an
// address change queued last and seen by the listener means everything
// queued before it has been delivered.
Calls Drain(Status& s, RecordingListener& l, const std::string& marker = "zz-barrier") {
  // Keep the current local state so the marker can be undone once the barrier has passed.
  LocalPeerState lp = s.GetLocalPeerState();
  LocalPeerState probe = lp;
  // Only the FQDN changes, so the marker's address text is the marker followed by the unchanged
  // IP.
  probe.FQDN = marker;
  s.UpdateLocalPeerState(probe);
  // Seeing the marker proves every notification queued before it has been delivered.
  EXPECT_TRUE(l.WaitFor("address:" + marker + "|" + probe.IP));
  const std::string restored = "address:" + lp.FQDN + "|" + lp.IP;
  // The restored text may already be recorded from the replay or an earlier Drain, so count it
  // first and then wait for one more.
  const size_t seen = l.Count(restored);
  s.UpdateLocalPeerState(lp);
  // Waiting for the restore keeps Drain's own notification from arriving after Clear and leaking
  // into a later read of the raw calls.
  EXPECT_TRUE(l.WaitForMore(restored, seen));
  Calls out;
  for (const auto& c : l.Calls()) {
    // rfind at position 0 is a prefix test. Every address notification is dropped here, including
    // any the test itself caused, which is why AddressText waits on the listener directly.
    if (c.rfind("address:", 0) != 0) out.push_back(c);
  }
  // Clearing makes each Drain return only what happened since the previous one.
  l.Clear();
  return out;
}

// Registration replays the current state. Draining it in the constructor leaves the recorded calls
// empty when the test body starts.
struct Fixture {
  Status s;
  std::shared_ptr<RecordingListener> l = std::make_shared<RecordingListener>();
  Fixture() {
    s.SetConnectionListener(l);
    Drain(s, *l);  // the replay on registration
  }
};

TEST(Notifier, ReplayOnRegistration) {
  Status s;
  LocalPeerState lp;
  lp.IP = "100.64.0.7/16";
  lp.IPv6 = "fd00::7/64";
  lp.FQDN = "me.mesh";
  s.UpdateLocalPeerState(lp);
  ASSERT_FALSE(s.AddPeer("k1", "", "100.64.0.1", ""));
  ASSERT_FALSE(s.AddPeer("k2", "", "100.64.0.2", ""));
  s.FinishPeerListModifications();
  s.ClientStart();
  auto l = std::make_shared<RecordingListener>();
  s.SetConnectionListener(l);
  // The replay is asynchronous, so wait for its last item before comparing the whole list.
  ASSERT_TRUE(l->WaitFor("peers:2"));
  // Replay order is address, status word, numeric state, peer count. The address joins FQDN and
  // IPv4 with "|" and appends the IPv6 address after a newline. The state is connecting because no
  // service has been marked connected.
  EXPECT_EQ(l->Calls(), (Calls{"address:me.mesh|100.64.0.7/16\nfd00::7/64", "connecting", "state:2", "peers:2"}));
}

TEST(Notifier, ClientLifecycle) {
  Fixture f;
  f.s.ClientStart();
  // Each lifecycle call yields exactly one status word followed by its numeric state.
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"connecting", "state:2"}));
  f.s.ClientTeardown();
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"disconnecting", "state:3"}));
  f.s.ClientStop();
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"disconnected", "state:0"}));
}

TEST(Notifier, ServerFlagsDriveTheState) {
  Fixture f;
  f.s.ClientStart();
  Drain(f.s, *f.l);
  f.s.MarkManagementConnected();
  // While running, connected needs both management and signal; one of them alone leaves the state
  // unchanged at connecting.
  EXPECT_EQ(Drain(f.s, *f.l), Calls{}) << "one service up while running is still connecting";
  f.s.MarkSignalConnected();
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"connected", "state:1"}));
  // Losing either service while running drops back to connecting.
  f.s.MarkSignalDisconnected(NewError("signal lost"));
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"connecting", "state:2"}));
  f.s.ClientStop();
  // Only one pair is expected: ClientStop already produced disconnected, and the later flag change
  // leaves the state where it is.
  f.s.MarkManagementDisconnected(NewError("mgmt lost"));
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"disconnected", "state:0"}))
      << "the flag change finds the state already Disconnected";
}

TEST(Notifier, NotRunningWithOneServiceIsConnecting) {
  Fixture f;
  // When not running, one connected service is still enough to report connecting, and losing it
  // returns to disconnected.
  f.s.MarkSignalConnected();
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"connecting", "state:2"}));
  f.s.MarkSignalDisconnected(NewError("x"));
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"disconnected", "state:0"}));
}

TEST(Notifier, TeardownStaysDisconnecting) {
  Fixture f;
  f.s.MarkManagementConnected();
  f.s.MarkSignalConnected();
  Drain(f.s, *f.l);
  f.s.ClientTeardown();
  // The expected pair comes from ClientTeardown itself; losing signal adds nothing while one
  // service remains.
  f.s.MarkSignalDisconnected(NewError("closing"));
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"disconnecting", "state:3"}))
      << "losing a service during teardown reports nothing new";
  f.s.MarkManagementDisconnected(NewError("closing"));
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"disconnected", "state:0"}));
}

TEST(Notifier, NetworkAvailability) {
  Fixture f;
  // The client is not running yet, so losing the network changes nothing the listener can see.
  f.s.SetNetworkAvailable(false);
  EXPECT_EQ(Drain(f.s, *f.l), Calls{}) << "disconnected looks the same without a network";
  f.s.ClientStart();
  // Running without a network reports state:4 with no status word before it.
  EXPECT_EQ(Drain(f.s, *f.l), Calls{"state:4"});
  f.s.SetNetworkAvailable(false);
  EXPECT_EQ(Drain(f.s, *f.l), Calls{});
  f.s.SetNetworkAvailable(true);
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"connecting", "state:2"}));
  f.s.SetNetworkAvailable(false);
  // With the network gone again, both services connecting still yields connected, so the service
  // flags outrank network availability.
  EXPECT_EQ(Drain(f.s, *f.l), Calls{"state:4"});
  f.s.MarkManagementConnected();
  f.s.MarkSignalConnected();
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"connected", "state:1"}));
}

TEST(Notifier, SameDisconnectErrorNotifiesOnce) {
  Fixture f;
  f.s.ClientStart();
  f.s.MarkManagementConnected();
  f.s.MarkSignalConnected();
  Drain(f.s, *f.l);

  // The subscription queue gets one item for each recorded change, so TryTake counts changes
  // exactly.
  auto sub = f.s.SubscribeToStateChanges();
  Error base = NewError("stream closed");
  // err wraps base with %w. Marking base after err counts as the same failure, so the stored error
  // stays err.
  Error err = Errorf("sync: %w", base);
  f.s.MarkManagementDisconnected(err);
  EXPECT_TRUE(sub.Queue->TryTake());
  f.s.MarkManagementDisconnected(err);
  // The stored error wraps this one: the same failure seen from below.
  f.s.MarkManagementDisconnected(base);
  EXPECT_FALSE(sub.Queue->TryTake()) << "a repeated disconnect is no change";
  EXPECT_EQ(f.s.GetManagementState().Err, err);
  // The first disconnect alone changed the client state, so the listener hears a single connecting
  // pair.
  EXPECT_EQ(Drain(f.s, *f.l), (Calls{"connecting", "state:2"}));

  // A different error is recorded (and signalled) though the state is the
  // same.
  Error other = NewError("other");
  f.s.MarkManagementDisconnected(other);
  EXPECT_TRUE(sub.Queue->TryTake());
  EXPECT_EQ(f.s.GetManagementState().Err, other);
  // The error changed but the state did not, so the subscription is signalled while the listener
  // hears nothing.
  EXPECT_EQ(Drain(f.s, *f.l), Calls{});

  // Connected twice: the second is no change either.
  f.s.MarkManagementConnected();
  EXPECT_TRUE(sub.Queue->TryTake());
  f.s.MarkManagementConnected();
  EXPECT_FALSE(sub.Queue->TryTake());
}

// These asserts wait on the listener directly because Drain discards address notifications.
TEST(Notifier, AddressText) {
  Fixture f;
  LocalPeerState lp;
  lp.IP = "100.64.0.7/16";
  lp.FQDN = "me.mesh";
  f.s.UpdateLocalPeerState(lp);
  ASSERT_TRUE(f.l->WaitFor("address:me.mesh|100.64.0.7/16"));
  lp.IPv6 = "fd00::7/64";
  f.s.UpdateLocalPeerState(lp);
  ASSERT_TRUE(f.l->WaitFor("address:me.mesh|100.64.0.7/16\nfd00::7/64"));
  f.s.CleanLocalPeerState();
  // A cleaned local state has an empty FQDN and IP, giving just the separator.
  ASSERT_TRUE(f.l->WaitFor("address:|"));
}

TEST(Notifier, PeerListNotifications) {
  Fixture f;
  // Adds and removals alone do not notify; the batch end does, once.
  ASSERT_FALSE(f.s.AddPeer("k1", "", "100.64.0.1", ""));
  ASSERT_FALSE(f.s.AddPeer("k2", "", "100.64.0.2", ""));
  State off;
  off.PubKey = "off";
  f.s.ReplaceOfflinePeers({off});
  EXPECT_EQ(Drain(f.s, *f.l), Calls{});
  f.s.FinishPeerListModifications();
  f.s.FinishPeerListModifications();
  // The count includes the offline peer (2 + 1). The second Finish with nothing changed adds no
  // notification.
  EXPECT_EQ(Drain(f.s, *f.l), Calls{"peers:3"}) << "peers plus offline peers, once per batch";

  // A status change notifies; a same-status update does not.
  ASSERT_FALSE(f.s.UpdatePeerState(PeerUpdate("k1", StatusConnecting)));
  ASSERT_FALSE(f.s.UpdatePeerState(PeerUpdate("k1", StatusConnecting)));
  ASSERT_FALSE(f.s.UpdatePeerICEState(PeerUpdate("k1", StatusConnecting)));
  // Only the first status change notifies. The repeat and the ICE update with the same status do
  // not.
  EXPECT_EQ(Drain(f.s, *f.l), Calls{"peers:3"});

  ASSERT_FALSE(f.s.AddPeerStateRoute("k2", "10.0.0.0/8", "r1"));
  // A route change notifies with the count unchanged.
  EXPECT_EQ(Drain(f.s, *f.l), Calls{"peers:3"});
}

TEST(Notifier, PeerCountsArriveInOrder) {
  Fixture f;
  constexpr int kPeers = 200;
  for (int i = 0; i < kPeers; ++i) {
    ASSERT_FALSE(f.s.AddPeer(Sprintf("k%d", i), "", "", ""));
    f.s.FinishPeerListModifications();
  }
  for (int i = kPeers - 1; i >= 0; --i) {
    ASSERT_FALSE(f.s.RemovePeer(Sprintf("k%d", i)));
    f.s.FinishPeerListModifications();
  }
  Calls got = Drain(f.s, *f.l);
  ASSERT_EQ(got.size(), static_cast<size_t>(2 * kPeers));
  // Each batch yields one count in order. The adds give peers:1 to peers:200 at positions 0 to
  // 199.
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], Sprintf("peers:%d", i + 1));
  // The removals continue the list, so position 200 is peers:199 and position 399 is peers:0.
  for (int i = 0; i < kPeers; ++i) EXPECT_EQ(got[static_cast<size_t>(kPeers + i)], Sprintf("peers:%d", kPeers - 1 - i));
}

TEST(Notifier, ConcurrentCountsAreDeliveredInTheOrderTheyWereTaken) {
  // Several writers race; whatever the interleaving, the listener must end on
  // the recorder's final count, and never see a count that did not exist.
  Fixture f;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_FALSE(f.s.AddPeer(Sprintf("t%d-%d", t, i), "", "", ""));
        f.s.FinishPeerListModifications();
      }
    });
  }
  for (auto& t : ts) t.join();
  Calls got = Drain(f.s, *f.l);
  ASSERT_FALSE(got.empty());
  // The last delivered count is the total: 4 threads times 50 adds is 200.
  EXPECT_EQ(got.back(), Sprintf("peers:%d", kThreads * kEach));
  int prev = 0;
  for (const auto& c : got) {
    // substr(6) skips the six-character "peers:" prefix.
    int n = std::stoi(c.substr(6));
    // Strictly greater, so a count delivered twice or out of order also fails.
    EXPECT_GT(n, prev) << "counts only grow while peers are only added";
    prev = n;
  }
}

TEST(Notifier, RemovedListenerHearsNothingMore) {
  Fixture f;
  auto second = std::make_shared<RecordingListener>();
  f.s.RemoveConnectionListener();
  f.s.ClientStart();
  f.s.SetConnectionListener(second);
  ASSERT_TRUE(second->WaitFor("peers:0"));
  f.s.ClientStop();
  ASSERT_TRUE(second->WaitFor("state:0"));
  // The old listener's replay was cleared by Fixture's Drain, so any call here arrived after
  // removal.
  EXPECT_EQ(f.l->Calls(), Calls{});
  // The new listener's replay shows the running client. The empty local state gives "address:|".
  EXPECT_EQ(second->Calls(), (Calls{"address:|", "connecting", "state:2", "peers:0", "disconnected", "state:0"}));
}

// A listener that calls back into the recorder from every notification.
class ReentrantListener : public RecordingListener {
 public:
  explicit ReentrantListener(Status* s) : s_(s) {}
  // Each callback re-enters the recorder while a notification is being delivered. The test only
  // completes if these calls return from inside delivery.
  void OnStateChanged(ClientState st) override {
    (void)s_->GetFullStatus();
    s_->PublishEvent(EventSeverity::INFO, EventCategory::CONNECTIVITY, "state", "", {});
    // Marking signal on connecting, together with the test's management flag, is what lets the
    // client reach connected.
    if (st == ClientStateConnecting) s_->MarkSignalConnected();
    RecordingListener::OnStateChanged(st);
  }
  void OnPeersListChanged(int n) override {
    (void)s_->GetPeerStates();
    s_->UpdateLazyConnection(true);
    RecordingListener::OnPeersListChanged(n);
  }

 private:
  Status* s_;
};

TEST(Notifier, ListenerMayCallBackIntoTheRecorder) {
  Status s;
  auto l = std::make_shared<ReentrantListener>(&s);
  s.SetConnectionListener(l);
  s.ClientStart();
  s.MarkManagementConnected();
  // The listener's own MarkSignalConnected, made from inside a notification,
  // completes the connection.
  ASSERT_TRUE(l->WaitFor("connected"));
  ASSERT_FALSE(s.AddPeer("k", "", "", ""));
  s.FinishPeerListModifications();
  ASSERT_TRUE(l->WaitFor("peers:1"));
  // The flag was set by the listener from inside the peer-count callback.
  EXPECT_TRUE(s.GetFullStatus().LazyConnectionEnabled);
}

// Destroys the recorder from inside a notification: the owner going away in
// reaction to a disconnect must neither hang nor crash, and nothing queued
// behind that notification may run against the destroyed recorder.
TEST(Notifier, RecorderDestroyedFromInsideItsListener) {
  auto s = std::make_unique<Status>();
  auto l = std::make_shared<RecordingListener>();
  std::promise<void> mainDone, destroyed;
  auto mainDoneF = mainDone.get_future().share();
  // The hook runs on the notification thread. It waits until the test thread has finished with the
  // recorder before destroying it from there.
  l->hook = [&, mainDoneF](const std::string& call) {
    if (call != "disconnected") return;
    mainDoneF.wait();  // the test thread has stopped using the recorder
    s.reset();
    destroyed.set_value();
  };
  s->SetConnectionListener(l);
  s->ClientStart();
  s->ClientStop();
  // Queued behind the notification that will destroy the recorder.
  for (int i = 0; i < 5; ++i) {
    ASSERT_FALSE(s->AddPeer(Sprintf("k%d", i), "", "", ""));
    s->FinishPeerListModifications();
  }
  mainDone.set_value();
  // The 20-second bound turns a hang into a test failure.
  ASSERT_EQ(destroyed.get_future().wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(l->WaitFor("state:0")) << "the notification in progress completes";
  // Exactly one disconnected shows that nothing was replayed or re-delivered after destruction.
  EXPECT_EQ(l->Count("disconnected"), 1u);
}

TEST(Notifier, DestructionDeliversWhatWasQueued) {
  auto l = std::make_shared<RecordingListener>();
  {
    Status s;
    s.SetConnectionListener(l);
    for (int i = 0; i < 50; ++i) {
      ASSERT_FALSE(s.AddPeer(Sprintf("k%d", i), "", "", ""));
      s.FinishPeerListModifications();
    }
  }
  // The destructor joined the notification thread: everything is here now.
  EXPECT_EQ(l->Count("peers:50"), 1u);
}

}  // namespace
}  // namespace sl::peer
