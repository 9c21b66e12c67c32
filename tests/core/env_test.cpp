/*
 * Tests the environment helpers: the spellings ParseBool accepts, plus Bool, ExactTrue and
 * DurationOr reading one test variable. EnvVarTest sends default-logger output into lines_ so
 * tests can count warnings. TearDown clears the variable and sends logging back to descriptor 2.
 */
#include "core/env.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "core/log.hpp"

using namespace std::chrono_literals;

namespace sl {
namespace {

TEST(Env, ParseBoolSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*env::ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*env::ParseBool(f)) << f;
  // Only exact, lower, upper and title case are accepted; padding, other casings and other words
  // are parse errors, not false.
  for (const char* bad : {"", "yes", "tRUE", "2", " true"}) EXPECT_FALSE(env::ParseBool(bad).ok()) << bad;
}

class EnvVarTest : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("SL_TEST_SWITCH");
    log::Default().SetOutputFd(2);
  }
  // Installs a writer that appends each log line to lines_ under mu_; the returned vector is
  // always empty, so tests read lines_ directly.
  std::vector<std::string> CaptureLog() {
    log::Default().SetWriter([this](std::string_view l) {
      std::lock_guard<std::mutex> lk(mu_);
      lines_.emplace_back(l);
    });
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(EnvVarTest, BoolSwitch) {
  CaptureLog();
  // An unset variable reads as false and logs nothing.
  EXPECT_FALSE(env::Bool("SL_TEST_SWITCH"));
  setenv("SL_TEST_SWITCH", "T", 1);
  EXPECT_TRUE(env::Bool("SL_TEST_SWITCH"));
  EXPECT_FALSE(env::ExactTrue("SL_TEST_SWITCH")) << "exact switches want the text true";
  setenv("SL_TEST_SWITCH", "true", 1);
  EXPECT_TRUE(env::ExactTrue("SL_TEST_SWITCH"));
  EXPECT_TRUE(lines_.empty());
  setenv("SL_TEST_SWITCH", "maybe", 1);
  EXPECT_FALSE(env::Bool("SL_TEST_SWITCH"));
  ASSERT_EQ(lines_.size(), 1u) << "an unparsable value is logged";
  EXPECT_NE(lines_[0].find("level=warning"), std::string::npos);
}

TEST_F(EnvVarTest, DurationFallsBackWithWarning) {
  CaptureLog();
  EXPECT_EQ(env::DurationOr("SL_TEST_SWITCH", 5s), 5s);
  setenv("SL_TEST_SWITCH", "2m", 1);
  EXPECT_EQ(env::DurationOr("SL_TEST_SWITCH", 5s), 120s);
  EXPECT_TRUE(lines_.empty());
  // Unparsable, zero and negative durations all fall back to the default, and each one logs a
  // warning, giving three lines.
  for (const char* bad : {"soon", "0s", "-3s"}) {
    setenv("SL_TEST_SWITCH", bad, 1);
    EXPECT_EQ(env::DurationOr("SL_TEST_SWITCH", 5s), 5s) << bad;
  }
  EXPECT_EQ(lines_.size(), 3u);
}

}  // namespace
}  // namespace sl
