/*
 * Tests the file helpers inside a temporary directory. WriteFileAtomic must create missing parents
 * with mode 0750 and write the file with mode 0600. It must replace content without leaving
 * temporary files, and on failure it must leave the old target in place and report the rename
 * step. ReadFile errors name the path and keep the errno, and Dir and Base split paths.
 */
#include "core/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/tempdir.hpp"

namespace sl {
namespace {

TEST(WriteFileAtomic, CreatesDirectoriesAndModes) {
  sltest::TempDir dir;
  std::string path = dir.File("a/b/config.json");
  ASSERT_FALSE(fs::WriteFileAtomic(path, "{\"k\":1}"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, since st_mode also holds the file-type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.File("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  auto back = fs::ReadFile(path);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, "{\"k\":1}");
}

TEST(WriteFileAtomic, ReplacesWithoutLeftovers) {
  sltest::TempDir dir;
  std::string path = dir.File("state.json");
  ASSERT_FALSE(fs::WriteFileAtomic(path, "old content that is longer"));
  // The shorter second write must replace the longer first one entirely, not overwrite only its
  // first bytes.
  ASSERT_FALSE(fs::WriteFileAtomic(path, "new"));
  EXPECT_EQ(*fs::ReadFile(path), "new");
  // Counting directory entries catches any temporary file left beside the target.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1) << "no temporary file may remain";
}

TEST(WriteFileAtomic, FailureKeepsOldContentAndCleansUp) {
  sltest::TempDir dir;
  // The target is a non-empty directory: the rename must fail.
  std::string target = dir.File("busy");
  ASSERT_FALSE(fs::MkdirAll(target + "/inner"));
  // The error must mention rename, which shows that the failure came at the final step, after the
  // data had been written elsewhere.
  Error err = fs::WriteFileAtomic(target, "data");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("rename"), std::string::npos) << err.Message();
  EXPECT_TRUE(std::filesystem::is_directory(target + "/inner"));
  // Only the busy directory may remain, so the file written before the failed rename must have
  // been removed.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(WriteFileAtomic, ParentIsAFile) {
  sltest::TempDir dir;
  dir.Write("file", "x");
  // One component of the path is a regular file, so creating the parent directories fails and an
  // error is expected.
  EXPECT_TRUE(fs::WriteFileAtomic(dir.File("file/sub/x.json"), "y"));
}

TEST(ReadFile, MissingNamesPath) {
  auto r = fs::ReadFile("/nonexistent/dir/file");
  ASSERT_FALSE(r.ok());
  // The message has the form "op path: reason", and ErrnoOf still recovers ENOENT from the error.
  EXPECT_EQ(r.error().Message(), "open /nonexistent/dir/file: no such file or directory");
  EXPECT_EQ(ErrnoOf(r.error()), ENOENT);
}

TEST(Path, DirAndBase) {
  EXPECT_EQ(fs::Dir("/a/b/c"), "/a/b");
  EXPECT_EQ(fs::Dir("c"), ".");
  // A name directly under the root gives "/", while a bare name gives ".".
  EXPECT_EQ(fs::Dir("/c"), "/");
  EXPECT_EQ(fs::Base("/a/b/c.json"), "c.json");
}

}  // namespace
}  // namespace sl
