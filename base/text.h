// The system's small text forms, written once: double-quoted escaped strings and
// durations ("1.503ms", "1m30s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace zerra {

// Double-quoted with \" \\ \a \b \f \n \r \t \v escaped, other control bytes and
// invalid UTF-8 as \x.., non-printable code points as \u.... or \U........;
// printable UTF-8 is kept as it is.
std::string Quote(std::string_view s);

// What Quote writes, without the enclosing quotes: for outside values in log lines
// whose form has no quotes, so a value can neither start a line nor fake a field.
std::string QuoteInner(std::string_view s);

// `s` with \n, \r and \t escaped and the other ASCII control bytes as \x..; all
// else is kept, so ordinary text is unchanged and what outside input holds cannot
// start a new log line.
std::string EscapeControl(std::string_view s);
// EscapeControl of at most the first `most` bytes of `s` (cut back to a whole UTF-8
// character), followed by "...(N bytes)" with the whole size when `s` is longer: for
// outside texts in log lines, so one call cannot write a line of any size.
std::string EscapeControlCapped(std::string_view s, size_t most);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points beyond U+10FFFF).
bool ValidUTF8(std::string_view s);

// Reads a text written by Quote (or a back-quoted raw text). Fails on anything else.
bool Unquote(std::string_view quoted, std::string& out);

// "0s", "800ns", "1.5µs", "1.503ms", "2s", "1m30s", "1h0m0s", "-1.5s".
std::string FormatDuration(std::chrono::nanoseconds d);

// Parses what FormatDuration writes, plus sequences such as "1h30m", "300ms", "2.5s".
bool ParseDuration(std::string_view s, std::chrono::nanoseconds& out);

// ASCII case helpers.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
std::string_view TrimSpace(std::string_view s);
// Percent-encodes every byte but letters, digits and "-._~" (user names and passwords in URLs).
std::string PercentEncode(std::string_view s);

}  // namespace zerra
