/*
 * Exercises the file helpers on a real file system: making directory chains, reading, replacing a
 * file atomically, and raising the open file limit. The file tests each work in a TempDir of their
 * own and judge the outcome by content, mode, owner, inode and number of entries. Errors convert
 * to true, so EXPECT_FALSE and ASSERT_FALSE around a write mean success. Steps that need another
 * user or a size limit run through a helper whose callback turns the error into 1 or 0. The umask
 * belongs to the whole process, so a test that changes it puts it back.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "testing/fixture/tempdir.h"
#include "testing/fixture/unprivileged.h"

namespace zerra {
namespace {

using testing::ReadFile;
using testing::TempDir;

mode_t ModeOf(const std::string& path) {
  // The result of stat is not checked. The zeroed struct gives a path that cannot be read mode 0,
  // which matches none of the modes expected here.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type: 0100640 becomes
  // 0640.
  return st.st_mode & 07777;
}

size_t EntriesIn(const std::string& dir) {
  size_t n = 0;
  // The iterator skips "." and ".." and does not descend, so a subfolder counts as one entry.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(MakeDirAllTest, MakesMissingParentsAndRefusesAFileInTheWay) {
  TempDir dir;
  // With the umask cleared, 0775 must arrive unchanged; under a umask of 022 it would come out as
  // 0755.
  const mode_t old_mask = ::umask(0);
  // The doubled and the trailing slash check that empty path parts are passed over.
  const std::string deep = dir.File("a/b//c/");
  EXPECT_FALSE(MakeDirAll(deep, 0775));
  EXPECT_EQ(ModeOf(dir.File("a")), 0775u);
  EXPECT_EQ(ModeOf(dir.File("a/b/c")), 0775u);
  EXPECT_FALSE(MakeDirAll(dir.File("a/b"), 0700));  // exists: nothing changes
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0775u);
  ::umask(old_mask);

  const std::string file = dir.Write("f", "x");
  EXPECT_EQ(MakeDirAll(file, 0775).Message(), "mkdir " + file + ": Not a directory");
  // The error names the part where the walk stopped, file/sub, and not the whole path asked for.
  EXPECT_EQ(MakeDirAll(file + "/sub/x", 0775).Message(), "mkdir " + file + "/sub: Not a directory");
}

TEST(ReadFileTest, MissingFileWrapsErrNotExist) {
  TempDir dir;
  auto r = zerra::ReadFile(dir.File("nope"));
  ASSERT_FALSE(r);
  // Is() lets a caller tell a missing file from other failures, whatever text is wrapped around
  // it.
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
  // 027 takes away group write and all rights of others, so 0664 becomes 0640.
  const mode_t mask = ::umask(027);
  ASSERT_FALSE(WriteFileAtomic(dir.File("masked.db"), "[]", 0664));
  ::umask(mask);
  EXPECT_EQ(ModeOf(dir.File("masked.db")), 0640u) << "the umask applies to new files";

  std::string old = dir.Write("old.conf", "old\n");
  ASSERT_EQ(::chmod(old.c_str(), 0640), 0);
  // Only root can give a file away. Otherwise the owner checks below compare the user's own ids.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(old.c_str(), testing::UnprivilegedUid(), testing::UnprivilegedGid()), 0);
  }
  struct stat before {};
  ::stat(old.c_str(), &before);
  // No mode is passed, so the 0640 expected below has to come from the file being replaced.
  ASSERT_FALSE(WriteFileAtomic(old, "new\n"));
  struct stat after {};
  ::stat(old.c_str(), &after);
  EXPECT_EQ(ReadFile(old), "new\n");
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_NE(after.st_ino, before.st_ino) << "replaced by rename, not rewritten in place";
  // The three are fresh.conf, masked.db and old.conf.
  EXPECT_EQ(EntriesIn(dir.path()), 3u) << "no temporary file left behind";
}

TEST(WriteFileAtomicTest, ForcedModeTightensAnExistingFileAndIgnoresTheUmask) {
  TempDir dir;
  // With no umask in play, only the requested mode can account for the 0600 below.
  const mode_t mask = ::umask(0);
  ASSERT_FALSE(WriteFileAtomic(dir.File("new.json"), "{}", 0600, FileModePolicy::kForceMode));
  ::umask(mask);
  EXPECT_EQ(ModeOf(dir.File("new.json")), 0600u);
  std::string loose = dir.Write("loose.json", "old");
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  // Without kForceMode an existing file keeps its mode, as the test above shows; here 0644 has to
  // give way to 0600.
  ASSERT_FALSE(WriteFileAtomic(loose, "new", 0600, FileModePolicy::kForceMode));
  EXPECT_EQ(ReadFile(loose), "new");
  EXPECT_EQ(ModeOf(loose), 0600u);
}

TEST(WriteFileAtomicTest, ForcedModeAlsoHoldsForAFileRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempDir dir;
  // Others may enter this folder but not create files in it, so the child cannot put a new file
  // beside the old one and rename it.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string file = dir.Write("tokens.json", "old");
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  // Changing a mode takes ownership of the file, so write permission through 0666 alone would not
  // let the child set 0600.
  ASSERT_EQ(::chown(file.c_str(), testing::UnprivilegedUid(), 0), 0);
  int rc = testing::RunUnprivileged([&] { return WriteFileAtomic(file, "new", 0600, FileModePolicy::kForceMode) ? 1 : 0; });
  // Keeps a child that could not be set up apart from a write that failed.
  ASSERT_NE(rc, testing::kChildSetupFailed);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(file), "new");
  EXPECT_EQ(ModeOf(file), 0600u);
}

TEST(WriteFileAtomicTest, SymbolicLinkStaysAndItsTargetIsReplaced) {
  TempDir dir;
  std::string target = dir.Write("real/zerra.conf", "old\n");
  std::string link = dir.File("zerra.conf");
  // The link text is relative and resolves from the folder that holds the link, not from the
  // working directory.
  std::filesystem::create_symlink("real/zerra.conf", link);
  ASSERT_FALSE(WriteFileAtomic(link, "new\n"));
  // A rename onto the link's own path would have put a regular file in its place, so the link must
  // be resolved first.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadFile(target), "new\n");
}

TEST(WriteFileAtomicTest, FailuresLeaveTheOldFileByteForByte) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string content = "keep: me\n";
  std::string file = dir.Write("zerra.conf", content);

  // A file the writer may not open.
  if (::geteuid() == 0)
    ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  else
    ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  // A rename needs rights on the folder only, so a folder's owner could replace even a read-only
  // file. The write is expected to fail all the same.
  int denied = testing::RunUnprivileged([&] { return WriteFileAtomic(file, "x: 1\n") ? 1 : 0; });
  ASSERT_NE(denied, testing::kChildSetupFailed);
  EXPECT_EQ(denied, 1);
  EXPECT_EQ(ReadFile(file), content);
  // Makes the file writable again, so that the next failure comes from the size limit and not from
  // permissions.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);

  // A write that fails part way (the file size limit stands in for a full disk).
  ASSERT_EQ(::chown(file.c_str(), ::geteuid(), ::getegid()), 0);
  std::string big(4096, 'x');
  // 4096 bytes cannot fit under a limit of 100, so the write breaks off after it has begun, and
  // the 9 old bytes must still be there.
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

TEST(WriteFileAtomicTest, WritableFileInAFolderTheWriterMayNotCreateFilesInIsRewrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  std::string file = dir.Write("zerra.conf", "old: 1\n");
  // The child may write this file but may not create one in root's folder, which leaves rewriting
  // in place as the only way.
  ASSERT_EQ(::chown(file.c_str(), testing::UnprivilegedUid(), 0), 0);
  int rc = testing::RunUnprivileged([&] { return WriteFileAtomic(file, "new: 2\n") ? 1 : 0; });
  ASSERT_NE(rc, testing::kChildSetupFailed);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(file), "new: 2\n");
  EXPECT_EQ(EntriesIn(dir.path()), 1u);
}

TEST(WriteFileAtomicTest, RelativeLinkInsideALinkedFolderReplacesTheRealFile) {
  TempDir dir;
  // real/zerra.conf is the file; real/deep/zerra.conf -> ../zerra.conf; etc/conf -> ../real/deep.
  std::string real = dir.Write("real/zerra.conf", "old\n");
  std::filesystem::create_directories(dir.File("real/deep"));
  std::filesystem::create_symlink("../zerra.conf", dir.File("real/deep/zerra.conf"));
  std::filesystem::create_directories(dir.File("etc"));
  std::filesystem::create_symlink("../real/deep", dir.File("etc/conf"));

  // Seen from real/deep the link's "../zerra.conf" is real/zerra.conf. Joined to the path as
  // typed, it would be etc/zerra.conf, a stray file that the entry counts would reveal.
  ASSERT_FALSE(WriteFileAtomic(dir.File("etc/conf/zerra.conf"), "new\n"));
  EXPECT_EQ(ReadFile(real), "new\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.File("real/deep/zerra.conf")));
  EXPECT_EQ(EntriesIn(dir.File("etc")), 1u) << "no stray file beside the linked folder";
  // The two are zerra.conf and the folder deep.
  EXPECT_EQ(EntriesIn(dir.File("real")), 2u);
  EXPECT_EQ(EntriesIn(dir.File("real/deep")), 1u);

  // A link that points at a file not there yet, through the same linked folder.
  std::filesystem::create_symlink("../new.conf", dir.File("real/deep/new.conf"));
  ASSERT_FALSE(WriteFileAtomic(dir.File("etc/conf/new.conf"), "fresh\n"));
  EXPECT_EQ(ReadFile(dir.File("real/new.conf")), "fresh\n");
  EXPECT_EQ(EntriesIn(dir.File("etc")), 1u);
}

TEST(ReadFileTest, RefusesWhatIsNotARegularFileWithoutWaiting) {
  TempDir dir;
  std::string fifo = dir.File("zerra.conf");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A plain open of a FIFO for reading blocks until a writer appears, and none ever does here, so
  // a reader that waits would hang the test.
  auto got = zerra::ReadFile(fifo);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "read " + fifo + ": not a regular file");

  auto in_dir = zerra::ReadFile(dir.path());
  ASSERT_FALSE(in_dir);
  EXPECT_EQ(in_dir.error().Message(), "read " + dir.path() + ": Is a directory");
}

// Sets a file's change time `age` into the past.
void Age(const std::string& path, std::chrono::seconds age) {
  // utimensat takes the access time first and the modification time second; both get the same past
  // moment.
  timespec times[2];
  ::clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age.count();
  times[1] = times[0];
  // AT_SYMLINK_NOFOLLOW ages a link itself; without it, ageing the link below would change the
  // file it points to.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(WriteFileAtomicTest, RemovesStaleTemporaryCopiesOfThatFileOnly) {
  using namespace std::chrono_literals;
  TempDir dir;
  const std::string file = dir.Write("zerra.conf", "old\n");
  struct Case {
    std::string name;
    std::chrono::seconds age;
    bool foreign_owner;
    bool removed;
  };
  // Each case that must stay differs from the removed one in a single respect. The ages put the
  // limit somewhere between 5 seconds and 2 minutes, and the suffix has exactly six characters.
  const std::vector<Case> cases = {
      {".zerra.conf.tmp-a1B2c3", 2min, false, true},    // left by a killed save
      {".zerra.conf.tmp-x9Y8z7", 5s, false, false},     // may be a save running now
      {".zerra.conf.tmp-q1q1q1", 2min, true, false},    // another user's
      {".zerra.conf.tmp-toolong", 2min, false, false},  // not a name the writer makes
      {".other.conf.tmp-a1B2c3", 2min, false, false},   // another file's
      {"zerra.conf.tmp-a1B2c3", 2min, false, false},    // not hidden
  };
  for (const auto& c : cases) {
    std::string path = dir.Write(c.name, "password: secret\n");
    if (c.foreign_owner) {
      // The case is never written without root, so the checking loop has to skip it under the same
      // condition.
      if (::geteuid() != 0) continue;
      ASSERT_EQ(::chown(path.c_str(), testing::UnprivilegedUid(), 0), 0);
    }
    Age(path, c.age);
  }
  // Name and age both fit a stale copy, so its type is all that can spare this link.
  std::string link = dir.File(".zerra.conf.tmp-L1nk00");
  std::filesystem::create_symlink(file, link);
  Age(link, 2min);

  ASSERT_FALSE(WriteFileAtomic(file, "new\n"));
  EXPECT_EQ(ReadFile(file), "new\n");
  for (const auto& c : cases) {
    if (c.foreign_owner && ::geteuid() != 0) continue;
    EXPECT_EQ(std::filesystem::exists(dir.File(c.name)), !c.removed) << c.name;
  }
  EXPECT_TRUE(std::filesystem::is_symlink(link)) << "only regular files are removed";
}

}  // namespace
}  // namespace zerra

TEST(RaiseOpenFileLimitTest, TheSoftLimitReachesTheHardLimit) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The hard limit has to lie well above the 128 set below, or there would be nothing to raise.
  if (lim.rlim_max == RLIM_INFINITY || lim.rlim_max < 256) GTEST_SKIP() << "no finite hard limit to reach";
  rlimit lowered = lim;
  // Only the soft limit goes down. A lowered hard limit could not be raised again without
  // privilege.
  lowered.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(zerra::RaiseOpenFileLimit(), lim.rlim_max);
  // Asks the kernel again, so the returned number is not the only evidence.
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(lowered.rlim_cur, lim.rlim_max);
}
