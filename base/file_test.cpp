#include "base/file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testing/fixture/tempdir.h"
#include "testing/fixture/unprivileged.h"

namespace zerra {
namespace {

using testing::ReadFile;
using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

size_t EntriesIn(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(MakeDirAllTest, MakesMissingParentsAndRefusesAFileInTheWay) {
  TempDir dir;
  const mode_t old_mask = ::umask(0);
  const std::string deep = dir.File("a/b//c/");
  EXPECT_FALSE(MakeDirAll(deep, 0775));
  EXPECT_EQ(ModeOf(dir.File("a")), 0775u);
  EXPECT_EQ(ModeOf(dir.File("a/b/c")), 0775u);
  EXPECT_FALSE(MakeDirAll(dir.File("a/b"), 0700));  // exists: nothing changes
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0775u);
  ::umask(old_mask);

  const std::string file = dir.Write("f", "x");
  EXPECT_EQ(MakeDirAll(file, 0775).Message(), "mkdir " + file + ": Not a directory");
  EXPECT_EQ(MakeDirAll(file + "/sub/x", 0775).Message(), "mkdir " + file + "/sub: Not a directory");
}

TEST(ReadFileTest, MissingFileWrapsErrNotExist) {
  TempDir dir;
  auto r = zerra::ReadFile(dir.File("nope"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrNotExist));
  EXPECT_EQ(r.error().Message(), "open " + dir.File("nope") + ": No such file or directory");
  auto d = zerra::ReadFile(dir.path());  // a directory where a file should be
  ASSERT_FALSE(d);
  EXPECT_FALSE(d.error().Is(ErrNotExist));
}

TEST(WriteFileAtomicTest, NewFileGetsGivenModeAndExistingKeepsModeAndOwner) {
  TempDir dir;
  std::string fresh = dir.File("fresh.conf");
  ASSERT_FALSE(WriteFileAtomic(fresh, "a: 1\n", 0600));
  EXPECT_EQ(ReadFile(fresh), "a: 1\n");
  EXPECT_EQ(ModeOf(fresh), 0600u);

  std::string old = dir.Write("old.conf", "old\n");
  ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(old.c_str(), testing::UnprivilegedUid(), testing::UnprivilegedGid()), 0);
  }
  struct stat before {};
  ::stat(old.c_str(), &before);
  ASSERT_FALSE(WriteFileAtomic(old, "new\n"));
  struct stat after {};
  ::stat(old.c_str(), &after);
  EXPECT_EQ(ReadFile(old), "new\n");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
  EXPECT_EQ(EntriesIn(dir.path()), 2u) << "no temporary file left behind";
}

TEST(WriteFileAtomicTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  TempDir dir;
  std::string target = dir.Write("real/zerra.conf", "old\n");
  std::string link = dir.File("zerra.conf");
  std::filesystem::create_symlink("real/zerra.conf", link);
  ASSERT_FALSE(WriteFileAtomic(link, "new\n"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "new\n");
}

TEST(WriteFileAtomicTest, FailuresLeaveTheOldFileByteForByte) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string content = "keep: me\n";
  std::string file = dir.Write("zerra.conf", content);

  // A file the writer may not open, and a writable file in a directory it may not
  // write (no temporary file can be made beside it).
  for (bool owned_by_writer : {false, true}) {
    if (::geteuid() == 0)
      ASSERT_EQ(::chown(file.c_str(), owned_by_writer ? testing::UnprivilegedUid() : 0, 0), 0);
    else if (!owned_by_writer)
      ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
    else
      GTEST_SKIP() << "needs root to give the directory away";
    int rc = testing::RunUnprivileged([&] { return WriteFileAtomic(file, "x: 1\n") ? 1 : 0; });
    ASSERT_NE(rc, testing::kChildSetupFailed);
    EXPECT_EQ(rc, 1) << "owned_by_writer=" << owned_by_writer;
    EXPECT_EQ(ReadFile(file), content);
  }

  // A write that fails part way (the file size limit stands in for a full disk).
  ASSERT_EQ(::chown(file.c_str(), ::geteuid(), ::getegid()), 0);
  std::string big(4096, 'x');
  int rc = testing::RunWithFileSizeLimit(100, [&] { return WriteFileAtomic(file, big) ? 1 : 0; });
  EXPECT_EQ(rc, 1);
  EXPECT_EQ(ReadFile(file), content);
  EXPECT_EQ(EntriesIn(dir.path()), 1u) << "the temporary file is removed";

  // A directory where the file should be.
  std::string as_dir = dir.File("sub");
  std::filesystem::create_directory(as_dir);
  auto e = WriteFileAtomic(as_dir, "x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "open " + as_dir + ": Is a directory");
}

}  // namespace
}  // namespace zerra
