#include "client/profilemanager/profile.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <optional>

#include "core/fs.hpp"
#include "profilemanager/log_capture.hpp"
#include "support/tempdir.hpp"

namespace sl::profilemanager {
namespace {

// Sets or clears an environment variable for one test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = ::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class StatePathTest : public ::testing::Test {
 protected:
  sltest::TempDir dir_;
  ScopedEnv stateDir_{"SL_STATE_DIR", dir_.path()};
  ScopedEnv stateFile_{"SL_DNS_STATE_FILE", std::nullopt};
};

TEST(StateDir, EnvironmentOrDefault) {
  {
    ScopedEnv unset("SL_STATE_DIR", std::nullopt);
    EXPECT_EQ(DefaultConfigPathDir(), "/var/lib/skylace/");
    EXPECT_EQ(DefaultConfigPath(), "/var/lib/skylace/default.json");
    EXPECT_EQ(ActiveProfileStatePath(), "/var/lib/skylace/active_profile.json");
    EXPECT_EQ(DefaultStatePath(), "/var/lib/skylace/state.json");
  }
  {
    ScopedEnv empty("SL_STATE_DIR", "");
    EXPECT_EQ(DefaultConfigPathDir(), "/var/lib/skylace/");
  }
  ScopedEnv set("SL_STATE_DIR", "/srv/sl");
  EXPECT_EQ(DefaultStatePath(), "/srv/sl/state.json");
  EXPECT_EQ(DefaultConfigPath(), "/srv/sl/default.json");
}

TEST_F(StatePathTest, ExplicitStateFileWins) {
  ScopedEnv file("SL_DNS_STATE_FILE", "/run/x/state.json");
  EXPECT_EQ(ServiceManager().GetStatePath(), "/run/x/state.json");
  EXPECT_FALSE(fs::Exists(dir_.File("active_profile.json")));
}

TEST_F(StatePathTest, DefaultCreatesActiveProfileRecord) {
  EXPECT_EQ(ServiceManager().GetStatePath(), dir_.path() + "/state.json");
  auto text = fs::ReadFile(dir_.File("active_profile.json"));
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n    \"name\": \"default\",\n    \"username\": \"\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("active_profile.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(StatePathTest, EmptyNameIsRewrittenAsDefault) {
  dir_.Write("active_profile.json", R"({"Name": "", "UserName": "alice"})");
  EXPECT_EQ(ServiceManager().GetStatePath(), dir_.path() + "/state.json");
  auto st = ServiceManager().GetActiveProfileState();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->name, "default");
  EXPECT_EQ(st->username, "alice");
}

TEST_F(StatePathTest, NamedProfileUsesUserDirectory) {
  ASSERT_FALSE(ServiceManager().SetActiveProfileState({"work-2", "al ice/../x"}));
  EXPECT_EQ(ServiceManager().GetStatePath(), dir_.path() + "/alicex/work-2.state.json");
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("alicex").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(StatePathTest, InvalidProfileIdUsesDefault) {
  for (const std::string& id : std::vector<std::string>{"../etc", "a/b", "..", std::string(65, 'p'), "tab\tid"}) {
    SCOPED_TRACE(id);
    ASSERT_FALSE(ServiceManager().SetActiveProfileState({id, "bob"}));
    sltest::LogCapture logs;
    EXPECT_EQ(ServiceManager().GetStatePath(), dir_.path() + "/state.json");
    EXPECT_TRUE(logs.Has("warning", Sprintf("invalid active profile ID %q, using default state path", id)))
        << logs.All();
    EXPECT_FALSE(fs::Exists(dir_.File("bob")));
  }
  EXPECT_TRUE(IsValidProfileID(std::string(64, 'p')));
  EXPECT_TRUE(IsValidProfileID("Work_1-b"));
  EXPECT_FALSE(IsValidProfileID(""));
}

TEST_F(StatePathTest, UnreadableProfileRecordFallsBackWithWarning) {
  const std::string file = dir_.Write("plain", "x");
  ScopedEnv bad("SL_STATE_DIR", file + "/sub");
  sltest::LogCapture logs;
  EXPECT_EQ(ServiceManager().GetStatePath(), file + "/sub/state.json");
  EXPECT_TRUE(logs.Contains("level=warning msg=\"failed to get active profile state: ")) << logs.All();

  ScopedEnv good("SL_STATE_DIR", dir_.path());
  dir_.Write("active_profile.json", "{broken");
  logs.Clear();
  EXPECT_EQ(ServiceManager().GetStatePath(), dir_.path() + "/state.json");
  EXPECT_TRUE(logs.Contains("level=warning msg=\"failed to get active profile state: invalid JSON")) << logs.All();
}

}  // namespace
}  // namespace sl::profilemanager
