#include <gtest/gtest.h>

#include "client/status/status.hpp"
#include "helpers.hpp"

namespace sl::peer {
namespace {

using testing::LogCapture;

void Publish(Status& s, int i) {
  s.PublishEvent(EventSeverity::WARNING, EventCategory::DNS, Sprintf("event %d", i), Sprintf("user %d", i),
                 {{"n", Sprintf("%d", i)}});
}

TEST(Events, EventFields) {
  Status s;
  Time before = Time::Now();
  s.PublishEvent(EventSeverity::CRITICAL, EventCategory::SYSTEM, "panic occurred", "please restart",
                 {{"error", "boom"}});
  auto h = s.GetEventHistory();
  ASSERT_EQ(h.size(), 1u);
  const SystemEvent& e = h[0];
  EXPECT_EQ(e.Id.size(), 36u);
  EXPECT_EQ(e.Id[14], '4') << "a version 4 UUID";
  EXPECT_EQ(e.Severity, EventSeverity::CRITICAL);
  EXPECT_EQ(e.Category, EventCategory::SYSTEM);
  EXPECT_EQ(e.Message, "panic occurred");
  EXPECT_EQ(e.UserMessage, "please restart");
  EXPECT_EQ(e.Metadata.at("error"), "boom");
  EXPECT_GE(e.Timestamp, before);
  EXPECT_LE(e.Timestamp, Time::Now());

  Publish(s, 2);
  h = s.GetEventHistory();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_NE(h[0].Id, h[1].Id);
}

TEST(Events, HistoryKeepsTheLastTenOldestFirst) {
  for (int total : {1, 10, 11, 25}) {
    SCOPED_TRACE(total);
    Status s;
    for (int i = 1; i <= total; ++i) Publish(s, i);
    auto h = s.GetEventHistory();
    const int want = std::min(total, 10);
    ASSERT_EQ(h.size(), static_cast<size_t>(want));
    for (int j = 0; j < want; ++j) {
      EXPECT_EQ(h[static_cast<size_t>(j)].Message, Sprintf("event %d", total - want + 1 + j));
    }
    EXPECT_EQ(s.GetFullStatus().Events.size(), static_cast<size_t>(want));
  }
}

TEST(Events, EleventhEvictsTheFirst) {
  Status s;
  for (int i = 1; i <= 10; ++i) Publish(s, i);
  EXPECT_EQ(s.GetEventHistory().front().Message, "event 1");
  Publish(s, 11);
  auto h = s.GetEventHistory();
  ASSERT_EQ(h.size(), 10u);
  EXPECT_EQ(h.front().Message, "event 2");
  EXPECT_EQ(h.back().Message, "event 11");
}

TEST(Events, QueueBoundIsConfigurable) {
  EventQueue q(3);
  for (int i = 0; i < 5; ++i) {
    SystemEvent e;
    e.Message = Sprintf("%d", i);
    q.Add(e);
  }
  auto all = q.GetAll();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].Message, "2");
  EXPECT_EQ(all[2].Message, "4");
}

TEST(Events, SubscribersReceiveAndFullStreamsSkip) {
  LogCapture logs(log::Level::Debug);
  Status s;
  auto fast = s.SubscribeToEvents();
  auto slow = s.SubscribeToEvents();
  EXPECT_NE(fast->ID(), slow->ID());
  EXPECT_EQ(fast->Events().Capacity(), 10u);

  for (int i = 1; i <= 12; ++i) {
    Publish(s, i);
    auto got = fast->Events().TryPop();  // the fast reader keeps up
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Message, Sprintf("event %d", i));
  }
  // The slow reader read nothing: it holds the first ten, the rest skipped.
  EXPECT_EQ(slow->Events().Size(), 10u);
  EXPECT_EQ(slow->Events().TryPop()->Message, "event 1");
  EXPECT_TRUE(logs.Contains("event stream buffer full, skipping event: "));
  EXPECT_TRUE(logs.Contains("event published: "));
  EXPECT_TRUE(logs.Contains("message:\\\"event 12\\\""));

  s.UnsubscribeFromEvents(fast);
  s.UnsubscribeFromEvents(fast);  // idempotent
  s.UnsubscribeFromEvents(nullptr);
  Publish(s, 13);
  EXPECT_FALSE(fast->Events().Pop(Background())) << "closed and drained: the reader wakes";
}

TEST(Events, SeverityAndCategoryTexts) {
  EXPECT_EQ(ToString(EventSeverity::INFO), "INFO");
  EXPECT_EQ(ToString(EventSeverity::CRITICAL), "CRITICAL");
  EXPECT_EQ(ToString(EventCategory::AUTHENTICATION), "AUTHENTICATION");
  EXPECT_EQ(ToString(EventCategory::CONNECTIVITY), "CONNECTIVITY");
  SystemEvent e;
  e.Id = "id1";
  e.Severity = EventSeverity::WARNING;
  e.Category = EventCategory::NETWORK;
  e.Message = "Default route added";
  e.Metadata = {{"peer", "k"}};
  EXPECT_EQ(e.String(),
            "id:\"id1\" severity:WARNING category:NETWORK message:\"Default route added\" "
            "timestamp:\"0001-01-01T00:00:00Z\" metadata:{key:\"peer\" value:\"k\"}");
}

}  // namespace
}  // namespace sl::peer
