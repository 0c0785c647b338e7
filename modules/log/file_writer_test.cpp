/*
 * Runs the rotation hook and the file writer against real files in temporary folders and compares
 * what is left on disk. The rotation tests build both objects on one path and feed them through
 * `Put`, which keeps the order the two rely on. The writer tests cover folder creation, the
 * wording of errors, permissions and symbolic links. An `Err` tests true when it holds an error,
 * so `ASSERT_FALSE` means success.
 */
#include "modules/log/file_writer.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "testing/fixture/tempdir.h"

namespace zerra::log {
namespace {
namespace fs = std::filesystem;
using zerra::testing::ReadFile;
using zerra::testing::TempDir;

// A line of `len` bytes whose content tells it apart: "aaa\n", "bbbbb\n", ...
std::string Line(size_t i, size_t len) {
  // `len` counts the newline and must be at least 1, since `len - 1` would wrap round at 0.
  return std::string(len - 1, static_cast<char>('a' + i)) + "\n";
}

// Every file of the folder by name, with its content.
std::map<std::string, std::string> Files(const std::string& dir) {
  // Keyed by bare file name, so a comparison with the wanted map also catches files that should
  // not be there.
  std::map<std::string, std::string> out;
  for (const auto& f : fs::directory_iterator(dir)) out[f.path().filename()] = ReadFile(f.path());
  return out;
}

// What a log does per line: the rotation check, then the write.
void Put(hook& h, logFileWriter& w, const std::string& line) {
  // A failed assertion here leaves only `Put`; the calling test goes on.
  ASSERT_FALSE(h.Fire(line));
  ASSERT_FALSE(w.Write(line));
}

TEST(Rotation, BySize) {
  struct Case {
    std::string name;
    int keep;
    int64_t limit;
    std::string initial;
    std::vector<size_t> lines;
    std::map<std::string, std::string> want;
  };
  const std::string x90(90, 'x');
  const Case cases[] = {
      {"a line that would pass the limit rotates first",
       2,
       100,
       x90,
       {11},
       {{"f.log", Line(0, 11)}, {"f.log.rotated-0", x90}}},
      {"a line that reaches the limit exactly stays", 2, 100, x90, {10}, {{"f.log", x90 + Line(0, 10)}}},
      {"a line longer than the limit rotates an empty file",
       2,
       100,
       "",
       {150},
       {{"f.log", Line(0, 150)}, {"f.log.rotated-0", ""}}},
      {"with three kept, the oldest goes first",
       3,
       10,
       "",
       {10, 10, 10, 10, 10},
       {{"f.log", Line(4, 10)},
        {"f.log.rotated-0", Line(3, 10)},
        {"f.log.rotated-1", Line(2, 10)},
        {"f.log.rotated-2", Line(1, 10)}}},
      {"with none kept, rotation deletes the live file", 0, 10, "", {6, 6, 6}, {{"f.log", Line(2, 6)}}},
      {"no limit never rotates", 3, 0, "", {60, 60}, {{"f.log", Line(0, 60) + Line(1, 60)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.File("f.log");
    // Written before the hook is made, because the hook takes its starting count from the file's
    // size. With no initial text the hook creates the file.
    if (!c.initial.empty()) dir.Write("f.log", c.initial);
    auto h = hook::New(RotateConf{path, c.keep, c.limit});
    ASSERT_TRUE(h) << h.error().Message();
    auto w = logFileWriter::New(path);
    ASSERT_TRUE(w);
    for (size_t i = 0; i < c.lines.size(); ++i) Put(**h, **w, Line(i, c.lines[i]));
    EXPECT_EQ(Files(dir.path()), c.want);
  }
}

TEST(Rotation, DeletedLiveFileComesBackAndStillCounts) {
  TempDir dir;
  std::string path = dir.File("f.log");
  auto h = hook::New(RotateConf{path, 1, 10});
  auto w = logFileWriter::New(path);
  ASSERT_TRUE(h && w);
  Put(**h, **w, Line(0, 6));
  fs::remove(path);
  Put(**h, **w, Line(1, 3));
  EXPECT_EQ(ReadFile(path), Line(1, 3));
  // 6 + 3 counted, so 2 more bytes pass the limit although the file holds 3.
  Put(**h, **w, Line(2, 2));
  EXPECT_EQ(Files(dir.path()),
            (std::map<std::string, std::string>{{"f.log", Line(2, 2)}, {"f.log.rotated-0", Line(1, 3)}}));
}

TEST(FileWriter, CreatesFolderAndReportsFailures) {
  TempDir dir;
  auto w = logFileWriter::New(dir.File("a/b/c.log"));
  ASSERT_TRUE(w);
  ASSERT_FALSE((*w)->Write("one\n"));
  ASSERT_FALSE((*w)->Write("two\n"));
  EXPECT_EQ(ReadFile(dir.File("a/b/c.log")), "one\ntwo\n");
  EXPECT_EQ(fs::status(dir.File("a/b/c.log")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  // `plain` is a file, yet `mkdir` on it answers EEXIST and is passed over. The failure therefore
  // comes one part later and names `plain/sub`.
  dir.Write("plain", "x");
  auto bad = logFileWriter::New(dir.File("plain/sub/x.log"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "can't mkdirall directory: path = " + dir.File("plain/sub") +
                                       ", err = mkdir " + dir.File("plain/sub") + ": not a directory");

  // `New` looks only at the parent folder, so it succeeds here; opening the directory for writing
  // fails at the first `Write`.
  fs::create_directory(dir.File("isdir"));
  auto onto_dir = logFileWriter::New(dir.File("isdir"));
  ASSERT_TRUE(onto_dir);
  EXPECT_EQ((*onto_dir)->Write("x").Message(), "can't open file: path = " + dir.File("isdir") +
                                                   ", err = open " + dir.File("isdir") + ": is a directory");
}

TEST(FileWriter, FoldersAre0755AndPlantedLinksAreNotFollowed) {
  TempDir dir;
  // With a umask of 0 the modes checked below are exactly those given to `mkdir`. The old mask is
  // restored before an assertion can end the test.
  const mode_t old_umask = ::umask(0);
  auto w = logFileWriter::New(dir.File("logs/x/r.log"));
  ::umask(old_umask);
  ASSERT_TRUE(w);
  for (const char* folder : {"logs", "logs/x"})
    EXPECT_EQ(fs::status(dir.File(folder)).permissions() & fs::perms::all, static_cast<fs::perms>(0755))
        << folder;

  std::string victim = dir.Write("victim", "keep\n");
  // The name is still free, as `New` creates folders but not the file.
  fs::create_symlink(victim, dir.File("logs/x/r.log"));
  EXPECT_TRUE((*w)->Write("line\n"));
  EXPECT_EQ(ReadFile(victim), "keep\n");
  // A limit of 0 turns rotation off, but `New` still opens the path and so refuses the link.
  auto rotating = hook::New(RotateConf{.FilePath = dir.File("logs/x/r.log")});
  EXPECT_FALSE(rotating);
  EXPECT_EQ(ReadFile(victim), "keep\n");
}

}  // namespace
}  // namespace zerra::log
