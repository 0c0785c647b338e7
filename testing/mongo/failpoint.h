// The "failCommand" fail point, as real servers offer it to tests: the commands it
// names fail with a chosen error code, always, a number of times, or after a
// number of them went through.
//
//   {configureFailPoint: "failCommand", mode: {times: 1},
//    data: {failCommands: ["update"], errorCode: 11600}}        // on the admin database
//   {configureFailPoint: "failCommand", mode: "off"}
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "testing/mongo/bson_util.h"

namespace zerra::testing::mongo {

class FailPoints {
 public:
  // Answers the configureFailPoint command sent to database `db`.
  std::expected<Doc, CmdError> Configure(const std::string& db, const Doc& cmd);
  // The error the command `name` fails with now, if the fail point takes it;
  // each command it takes counts against the mode.
  std::optional<CmdError> Fire(std::string_view name);

 private:
  enum class Mode { kOff, kAlwaysOn, kTimes, kSkip };
  std::mutex mu_;
  Mode mode_ = Mode::kOff;
  int64_t count_ = 0;  // times left (kTimes) or commands still let through (kSkip)
  int64_t entered_ = 0;
  std::set<std::string, std::less<>> commands_;
  int32_t code_ = 0;
};

}  // namespace zerra::testing::mongo
