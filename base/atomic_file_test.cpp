/*
 * Runs WriteFileAtomic on real files in a temporary directory and checks the content, permission
 * bits and directory entries left behind. An Err is true when it holds an error, so ASSERT_FALSE
 * around a call demands success.
 */
#include "base/file.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "testing/fixture/tempdir.h"

namespace zerra {
namespace {

// Hidden entries count too, so a leftover ".f.tmp-XXXXXX" beside "f" would give 2.
size_t FilesIn(const std::string& dir) {
  return std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator());
}

TEST(WriteFileAtomic, ReplacesContentAndKeepsMode) {
  testing::TempDir dir;
  const std::string path = dir.File("f");
  ASSERT_FALSE(WriteFileAtomic(path, "one", 0600));
  EXPECT_EQ(testing::ReadFile(path), "one");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // 0640 differs from the 0600 passed next, so the mode found afterwards shows which of the two
  // won.
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  ASSERT_FALSE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(testing::ReadFile(path), "two");
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "an existing file keeps its mode";
  EXPECT_EQ(FilesIn(dir.path()), 1u);
  EXPECT_FALSE(SyncFile(path));
}

TEST(WriteFileAtomic, ForcedModeTightensAnExistingFile) {
  testing::TempDir dir;
  const std::string path = dir.File("secret");
  ASSERT_FALSE(WriteFileAtomic(path, "one", 0644));
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_FALSE(WriteFileAtomic(path, "two", 0600, FileModePolicy::kForceMode));
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(testing::ReadFile(path), "two");
}

TEST(WriteFileAtomic, FailedWriteLeavesOldFile) {
  testing::TempDir dir;
  const std::string path = dir.File("f");
  ASSERT_FALSE(WriteFileAtomic(path, "old"));
  // Files may not grow past 16 bytes: the write of the new content fails half way.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  // Only the soft limit drops; the unchanged hard limit lets the process raise it again.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The first pwrite stores 16 of the 100 bytes and the next fails with EFBIG, before any rename.
  Err err = WriteFileAtomic(path, std::string(100, 'x'));
  // The limit covers the whole process, so it is restored before anything else is written.
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_NE(err.Message().find("File too large"), std::string::npos) << err.Message();
  EXPECT_EQ(testing::ReadFile(path), "old");
  EXPECT_EQ(FilesIn(dir.path()), 1u) << "the temporary file is removed";
  EXPECT_TRUE(WriteFileAtomic(dir.File("missing/f"), "x")) << "a missing directory is an error";
}

}  // namespace
}  // namespace zerra
