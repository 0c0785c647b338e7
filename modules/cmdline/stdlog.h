// The process's standard logger: lines on standard error, each led by the local
// date and time ("2026/01/02 03:04:05 ").
#pragma once

#include <iosfwd>
#include <mutex>
#include <string_view>

#include "base/clock.h"
#include "base/printf.h"

namespace zerra::cmdline {

class StdLogger {
 public:
  explicit StdLogger(std::ostream& out, const Clock& clock = Clock::Real()) : out_(out), clock_(clock) {}

  // One line; a line feed is added unless the text ends with one.
  void Print(std::string_view text);
  template <class... A>
  void Printf(std::string_view format, const A&... args) {
    Print(Sprintf(format, args...));
  }

 private:
  std::mutex mu_;
  std::ostream& out_;
  const Clock& clock_;
};

// Standard error, the real clock.
StdLogger& StdLog();

}  // namespace zerra::cmdline
