/*
 * Writes messages behind a local-time stamp, holding a lock for the write and flush so that
 * concurrent lines do not mix.
 */
#include "modules/cmdline/stdlog.h"

#include <ctime>
#include <iostream>
#include <string>

namespace zerra::cmdline {

void StdLogger::Print(std::string_view text) {
  std::time_t secs = static_cast<std::time_t>(clock_.Now().Unix());
  std::tm local{};
  localtime_r(&secs, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line = stamp;
  line += text;
  // The stamp keeps line non-empty, so back() is valid.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu_);
  out_ << line << std::flush;
}

StdLogger& StdLog() {
  static StdLogger logger(std::cerr);
  return logger;
}

}  // namespace zerra::cmdline
