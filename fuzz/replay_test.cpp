// Feeds every committed input of every fuzz target (the seeds, and each input
// that once broke a parser) to the target's entry, so a fixed finding cannot
// come back without a fuzzing run.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "fuzz/target.h"

namespace zerra::fuzz {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> TargetNames() {
  std::vector<std::string> names;
  for (const Target& t : Targets()) names.push_back(t.name);
  return names;
}

class FuzzCorpus : public testing::TestWithParam<std::string> {};

TEST_P(FuzzCorpus, EveryInputPasses) {
  const Target* target = nullptr;
  for (const Target& t : Targets()) {
    if (t.name == GetParam()) target = &t;
  }
  ASSERT_NE(target, nullptr);
  fs::path dir = fs::path(ZERRA_FUZZ_CORPUS) / target->name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir << ": every target needs seed inputs";
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << dir;
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.string());
    std::ifstream in(f, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    target->entry(bytes.str());
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(TargetNames()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace zerra::fuzz
