/*
 * Tests the logger. FormatLine writes key=value lines with an RFC 3339 UTC time and quotes values
 * only when they contain characters such as spaces or '='. Logger filters by level, info by
 * default, and hands each whole line to a writer callback that may be called from several threads.
 * WriteRaw bypasses both the level and the line format, and stdlog::Prefix yields a date-time
 * prefix.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <regex>
#include <thread>

#include "core/stdlog.hpp"

namespace sl {
namespace {

TEST(Log, LineFormat) {
  Time t = Time::FromUnix(1714571110, 0);
  // TZ is set to UTC so the time prints with a Z suffix whatever the host's zone. It is unset
  // again at the end.
  setenv("TZ", "UTC", 1);
  tzset();
  std::string line = log::FormatLine(t, log::Level::Info, "peer connected", {{"peer", "abc+/"}, {"key", "a="}, {"relay", "rels://x y"}});
  // Values containing a space or '=' are quoted, while abc+/ stays bare. Warn prints as "warning",
  // and a message without spaces is left unquoted.
  EXPECT_EQ(line, "time=\"2024-05-01T13:45:10Z\" level=info msg=\"peer connected\" peer=abc+/ key=\"a=\" relay=\"rels://x y\"\n");
  EXPECT_EQ(log::FormatLine(t, log::Level::Warn, "x", {}), "time=\"2024-05-01T13:45:10Z\" level=warning msg=x\n");
  unsetenv("TZ");
  tzset();
}

TEST(Log, LevelsFilterAndParse) {
  log::Logger lg;
  std::vector<std::string> lines;
  std::mutex mu;
  // The writer appends under a mutex. This thread reads the vector only after the writes have
  // returned.
  lg.SetWriter([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(l);
  });
  EXPECT_EQ(lg.GetLevel(), log::Level::Info) << "info is the default";
  log::Entry e(&lg);
  // Debug is below the default info level, so only the Infof and Warnf lines reach the writer.
  e.Debugf("hidden %d", 1);
  e.WithField("peer", "k1").Infof("shown %d", 2);
  e.Warnf("warned");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("msg=\"shown 2\" peer=k1"), std::string::npos) << lines[0];
  // ParseLevel accepts the name in upper case. Lowering the threshold to trace makes Tracef
  // visible.
  lg.SetLevel(*log::ParseLevel("TRACE"));
  e.Tracef("now visible");
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(*log::ParseLevel("warning"), log::Level::Warn);
  EXPECT_EQ(*log::ParseLevel("warn"), log::Level::Warn);
  EXPECT_FALSE(log::ParseLevel("verbose").ok());
}

TEST(Log, WriteRawPassesTextUnchanged) {
  log::Logger lg;
  std::string got;
  lg.SetWriter([&](std::string_view l) { got += l; });
  lg.SetLevel(log::Level::Error);
  lg.WriteRaw("2024-05-01T13:45:10Z TRAC own format\n");
  EXPECT_EQ(got, "2024-05-01T13:45:10Z TRAC own format\n") << "raw text ignores the level and the line format";
}

TEST(Log, ConcurrentLinesStayWhole) {
  log::Logger lg;
  std::vector<std::string> lines;
  std::mutex mu;
  lg.SetWriter([&](std::string_view l) {
    std::lock_guard<std::mutex> lk(mu);
    lines.emplace_back(l);
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&, i] {
      // Four threads write 100 lines each. Every line must arrive once and end in a newline, which
      // shows that no line was split across writer calls.
      for (int k = 0; k < 100; ++k) log::Entry(&lg).WithField("n", k).Infof("thread %d", i);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(lines.size(), 400u);
  for (const auto& l : lines) EXPECT_EQ(l.back(), '\n');
}

TEST(StdLog, Prefix) {
  std::string p = stdlog::Prefix(Time::Now());
  // Expected form: YYYY/MM/DD hh:mm:ss followed by one space.
  EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << p;
}

}  // namespace
}  // namespace sl
