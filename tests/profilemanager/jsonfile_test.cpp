#include "client/profilemanager/jsonfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/fs.hpp"
#include "support/tempdir.hpp"

namespace sl::profilemanager {
namespace {

size_t Entries(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(WriteJson, LayoutModeAndDirectories) {
  sltest::TempDir dir;
  const std::string path = dir.File("a/b/rec.json");
  json::Value doc = json::Value::object();
  doc["name"] = "x<y>&z";
  doc["list"] = json::Value::array({1, 2});
  doc["empty"] = json::Value::array();
  ASSERT_FALSE(WriteJson(Background(), path, doc));
  auto text = fs::ReadFile(path);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, "{\n    \"name\": \"x\\u003cy\\u003e\\u0026z\",\n    \"list\": [\n        1,\n        2\n    ],\n"
                   "    \"empty\": []\n}");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(dir.File("a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(Entries(dir.File("a/b")), 1u);

  // Replacing a file with another mode leaves 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
  ASSERT_FALSE(WriteJsonWithRestrictedPermission(Background(), path, json::Value::object()));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(*fs::ReadFile(path), "{}");

  auto back = ReadJson(path);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(back->is_object());
}

TEST(WriteJson, CancelledContextLeavesTargetUntouched) {
  sltest::TempDir dir;
  const std::string path = dir.Write("rec.json", "old");
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  Error err = WriteJson(ctx, path, json::Value::object());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write json start: context canceled");
  EXPECT_TRUE(Is(err, ErrCanceled));
  EXPECT_EQ(*fs::ReadFile(path), "old");
  err = WriteFileBytes(ctx, path, "new");
  EXPECT_EQ(err.Message(), "write bytes start: context canceled");
  EXPECT_EQ(*fs::ReadFile(path), "old");
  EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST(WriteJson, FailuresAreReported) {
  sltest::TempDir dir;
  const std::string file = dir.Write("plain", "x");
  Error err = WriteJson(Background(), file + "/sub/rec.json", json::Value::object());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + file + ": not a directory");

  // The target is a directory: the rename fails and the temporary file goes.
  ASSERT_EQ(::mkdir(dir.File("target").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.File("target/inner").c_str(), 0700), 0);
  err = WriteFileBytes(Background(), dir.File("target"), "{}");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("move " + dir.path() + "/.target", 0), 0u) << err.Message();
  EXPECT_EQ(Entries(dir.path()), 2u);
}

TEST(ReadJson, ErrorsAsTheyAre) {
  sltest::TempDir dir;
  auto missing = ReadJson(dir.File("nope.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  auto bad = ReadJson(dir.Write("bad.json", "{"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message().rfind("invalid JSON", 0), 0u);
}

}  // namespace
}  // namespace sl::profilemanager
