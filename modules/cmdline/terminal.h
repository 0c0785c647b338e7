// Reading from the terminal: a password without echo and a single word. Both read
// one byte at a time, so two readers in a row on the same descriptor lose nothing.
#pragma once

#include <string>

#include "base/err.h"

namespace zerra::cmdline {

// End of input before any character; match with err.Is(kEndOfInput).
extern const Err kEndOfInput;

// Reads one line with echo off and returns it without its line end (blanks kept).
// The terminal is restored on return, at end of input, and on SIGINT or SIGTERM,
// after which the signal's default action runs. Not a terminal: the system's error
// text ("Inappropriate ioctl for device").
Result<std::string> ReadPassword(int fd = 0);

// Reads one word: leading blanks are skipped, the word ends at a blank or the line
// end, and only blanks may follow it on the line. An empty line gives "unexpected
// newline", a second word "expected newline".
Result<std::string> ReadWord(int fd = 0);

}  // namespace zerra::cmdline
