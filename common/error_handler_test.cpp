/*
 * Checks at which level the process-wide instance logs each error code, after eight threads have
 * raced to set it up. Each case makes a record, reads the runtime log back, then adopts the same
 * record and reads the log again.
 */
#include "common/error_handler.h"

#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fixture/default_logs.h"
#include "testing/fixture/log_env.h"

namespace zerra::common {
namespace {
using ::testing::HasSubstr;
using ::testing::StartsWith;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

TEST(ErrorHandler, ProcessWideRouting) {
  // Has to exist before the first InitErrorHandler, since the set-up binds the default logger as
  // it stands then and happens once.
  zerra::testing::DefaultLogs logs;
  {
    // Leaving the block joins the jthreads, so the checks below start after all racing calls have
    // returned.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i) callers.emplace_back([] { InitErrorHandler(); });
  }
  EXPECT_EQ(ErrHandler().Service(), "zerra");

  struct Case {
    std::string code;
    std::string record_level, stack_level;
  };
  const Case cases[] = {
      {"shared.system.internal", "[ERROR]", "[DEBUG]"},
      {"zerra.node.not_found", "[DEBUG]", "[TRACE]"},
      {"shared.request.param_invalid", "[DEBUG]", "[TRACE]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    logs.Clear("rlog");
    Err e = NewError(c.code, errors::WithReason("why"));
    std::string text = logs.Read("rlog");
    EXPECT_THAT(text, StartsWith(c.record_level + ": " + e.Message() + " \n" + c.stack_level + ": "));
    EXPECT_THAT(text, HasSubstr("zerra::errors::Instance::NewWith"));

    // Adopting logs the record again, without a stack.
    logs.Clear("rlog");
    FromError(e);
    EXPECT_EQ(logs.Read("rlog"), c.record_level + ": " + e.Message() + " \n");
  }
}

}  // namespace
}  // namespace zerra::common
