// A benchmark's runtime log in a file of its own temporary folder, removed with it:
// the code measured logs (errors, trace lines) without writing to the console.
//
//   int main(int argc, char** argv) {
//     zerra::bench::TempRuntimeLog log("pending-bench");
//     if (!log) return 1;
//     ...
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "modules/log/log.h"

namespace zerra::bench {

class TempRuntimeLog {
 public:
  explicit TempRuntimeLog(const std::string& name) {
    std::string pattern = "/tmp/" + name + "-XXXXXX";
    if (!mkdtemp(pattern.data())) return;
    dir_ = pattern;
    log::LoggerConfig c;
    c.Rconf = {dir_ + "/rlog.log", "info", "panic", false, "standard", "", true, "", false};
    (void)log::Init(c);
  }
  ~TempRuntimeLog() {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  TempRuntimeLog(const TempRuntimeLog&) = delete;
  TempRuntimeLog& operator=(const TempRuntimeLog&) = delete;

  explicit operator bool() const { return !dir_.empty(); }

 private:
  std::string dir_;
};

}  // namespace zerra::bench
