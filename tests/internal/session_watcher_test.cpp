// The login-session watcher: warnings before the expiry, re-armed when it
// moves, silent once cleared or closed, and reported to the recorder.
#include "client/internal/session_watcher.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "client/status/status.hpp"

namespace sl::internal {
namespace {

using namespace std::chrono_literals;

// Collects each warning and the time it ran. The mutex and condition variable let a test block
// until a given number of warnings has arrived.
struct Warnings {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Duration, Time>> got;  // (lead, when it ran)

  SessionWatcher::Warn Fn() {
    // The second argument is ignored; the time recorded is when the callback ran.
    return [this](Duration lead, Time) {
      std::lock_guard lk(mu);
      got.emplace_back(lead, Time::Now());
      cv.notify_all();
    };
  }
  bool WaitCount(size_t n, Duration limit = 10s) {
    std::unique_lock lk(mu);
    // Returns false if the limit passes first, so a missing warning fails the assertion instead of
    // hanging the test.
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
  std::vector<std::pair<Duration, Time>> Got() {
    std::lock_guard lk(mu);
    return got;
  }
};

TEST(SessionWatcher, WarnsAtEachLeadInOrderAndNeverEarly) {
  Warnings w;
  SessionWatcher sw({100ms, 300ms}, w.Fn());
  // With leads of 300ms and 100ms, the warnings fall due 300ms and 500ms from now.
  const Time expiry = Time::Now().Add(600ms);
  sw.SetExpiresAt(expiry);
  ASSERT_TRUE(w.WaitCount(2));
  auto got = w.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, Duration(300ms));
  EXPECT_EQ(got[1].first, Duration(100ms));
  // Timers fire late under load, never early.
  EXPECT_GE(got[0].second.UnixNanos(), expiry.Add(-300ms).UnixNanos());
  EXPECT_GE(got[1].second.UnixNanos(), expiry.Add(-100ms).UnixNanos());
  // 700ms more carries past the 600ms expiry, so any repeated warning would have arrived by now.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(w.Got().size(), 2u) << "each lead warns once";
}

TEST(SessionWatcher, ASessionInsideTheLeadsWarnsOnceAtOnce) {
  Warnings w;
  SessionWatcher sw({SessionWatcher::kFirstWarning, SessionWatcher::kLastWarning}, w.Fn());
  const Time expiry = Time::Now().Add(60s);
  // The expiry already lies inside both leads, so only the last warning is due. Got is read
  // without waiting, so that warning must fire during SetExpiresAt itself.
  sw.SetExpiresAt(expiry);
  auto got = w.Got();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, SessionWatcher::kLastWarning);
  // The same expiry again (every sync repeats it) warns no more.
  sw.SetExpiresAt(expiry);
  EXPECT_EQ(w.Got().size(), 1u);
}

TEST(SessionWatcher, ClearedMovedOrClosedDeadlinesStaySilent) {
  struct Case {
    const char* name;
    std::function<void(SessionWatcher&)> after;
  } cases[] = {
      {"cleared", [](SessionWatcher& sw) { sw.SetExpiresAt(Time()); }},
      {"moved out", [](SessionWatcher& sw) { sw.SetExpiresAt(Time::Now().Add(24h)); }},
      {"closed", [](SessionWatcher& sw) { sw.Close(); }},
  };
  for (const auto& tc : cases) {
    Warnings w;
    SessionWatcher sw({200ms}, w.Fn());
    // With a 200ms lead the warning would fall due 200ms from now. The 500ms sleep covers that
    // time in case the step in after failed to cancel it.
    sw.SetExpiresAt(Time::Now().Add(400ms));
    tc.after(sw);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(w.Got().empty()) << tc.name;
  }
}

TEST(SessionWatcher, WarningsReachTheRecorder) {
  auto rec = std::make_shared<peer::Status>();
  const Time expiry = Time::Now().Add(90s);
  SessionWatcher sw({SessionWatcher::kFirstWarning, SessionWatcher::kLastWarning}, RecorderSessionWarning(rec));
  sw.SetExpiresAt(expiry);
  auto events = rec->GetEventHistory();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Severity, peer::EventSeverity::WARNING);
  EXPECT_EQ(events[0].Category, peer::EventCategory::AUTHENTICATION);
  EXPECT_EQ(events[0].Message, "login session expires in 2m0s");
  // The exact expiry goes into the metadata as RFC 3339 UTC; the message carries only a rounded
  // duration.
  EXPECT_EQ(events[0].Metadata.at("expires_at"), expiry.RFC3339UTC());
}

}  // namespace
}  // namespace sl::internal
