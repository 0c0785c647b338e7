#include "base/memo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace zerra {
namespace {

// Readers racing on an empty memo all get the one value kept, whoever made it.
TEST(Memo, RacingReadersShareOneValue) {
  constexpr int kReaders = 8;
  Memo<std::string> memo;
  std::latch start(kReaders);
  std::atomic<int> made = 0;
  std::vector<const std::string*> seen(kReaders);
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReaders; ++i)
      readers.emplace_back([&, i] {
        start.arrive_and_wait();
        seen[i] = &memo.Get([&] {
          ++made;
          return "reader " + std::to_string(i);
        });
      });
  }
  EXPECT_GE(made.load(), 1);
  for (const std::string* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_EQ(&memo.Get([] { return std::string("late"); }), seen[0]) << "made once, kept";
}

}  // namespace
}  // namespace zerra
