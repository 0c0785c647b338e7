/*
 * Binds flags to the caller's variables and parses their text. A FlagSet builder stores the
 * default in the target, renders it for help and adds a Flag whose setter holds the target's
 * pointer; Flag::Set runs that setter once per occurrence. Setters that parse do so before they
 * write, so a refused value leaves the target as it was. The targets must outlive any later Set.
 */
#include "modules/cmdline/flags.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <utility>

#include "base/printf.h"
#include "base/text.h"

namespace zerra::cmdline {

Flag::Flag(FlagKind kind, std::string name, std::string usage, std::string default_text, Setter set)
    : kind_(kind),
      name_(std::move(name)),
      usage_(std::move(usage)),
      default_text_(std::move(default_text)),
      set_(std::move(set)) {}

Flag& Flag::Short(char letter) {
  short_ = letter;
  return *this;
}

Flag& Flag::Required() {
  required_ = true;
  return *this;
}

std::string Flag::TypeWord() const {
  switch (kind_) {
    case FlagKind::kText:
      return "string";
    case FlagKind::kTextList:
    case FlagKind::kCommaList:
      return "strings";
    case FlagKind::kBool:
      return "";
    case FlagKind::kInt:
      return "int";
    case FlagKind::kFloat:
      return "float";
    case FlagKind::kDuration:
      return "duration";
  }
  // Reached only if kind_ holds none of the listed values.
  return "";
}

// The setter's second argument stays true until an occurrence succeeds, since a refused value does
// not set changed_. A list's default is therefore still replaced by the first good occurrence
// after a bad one.
Err Flag::Set(std::string_view value) {
  Err e = set_(value, !changed_);
  if (!e) changed_ = true;
  return e;
}

// Gives null when nothing matches, and the flag added first if two share a name. The set keeps
// ownership of the result.
Flag* FlagSet::Find(std::string_view name) const {
  for (const auto& f : flags_)
    if (f->Name() == name) return f.get();
  return nullptr;
}

// The letter must not be 0, which marks a flag without a short form.
Flag* FlagSet::FindShort(char letter) const {
  for (const auto& f : flags_)
    if (f->Shorthand() == letter) return f.get();
  return nullptr;
}

// The vector holds pointers, so the returned reference stays valid as more flags are added.
Flag& FlagSet::Add(std::unique_ptr<Flag> f) {
  flags_.push_back(std::move(f));
  return *flags_.back();
}

namespace {

// Two values a and b give "[a,b]"; an empty list gives no text, so help shows no default.
std::string ListText(const std::vector<std::string>& v) {
  if (v.empty()) return "";
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out + "]";
}

std::string FloatText(double v) {
  char buf[64];
  // This form writes the shortest text that reads back as the same value, 0.1 as "0.1", and 64
  // bytes are ample for it.
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

Flag& FlagSet::Text(std::string* dst, std::string name, std::string usage, std::string def) {
  // Must come before def is moved into the target, which would leave nothing to show.
  std::string shown = def.empty() ? "" : Quote(def);
  *dst = std::move(def);
  return Add(std::make_unique<Flag>(FlagKind::kText, std::move(name), std::move(usage), shown,
                                    [dst](std::string_view v, bool) {
                                      dst->assign(v);
                                      return Err();
                                    }));
}

Flag& FlagSet::TextList(std::vector<std::string>* dst, std::string name, std::string usage,
                        std::vector<std::string> def) {
  std::string shown = ListText(def);
  *dst = std::move(def);
  return Add(std::make_unique<Flag>(FlagKind::kTextList, std::move(name), std::move(usage), shown,
                                    [dst](std::string_view v, bool first) {
                                      // Drops the default, or whatever else the target held: with
                                      // a default of x, the values a and b give a, b and not x, a,
                                      // b.
                                      if (first) dst->clear();
                                      dst->emplace_back(v);
                                      return Err();
                                    }));
}

Flag& FlagSet::CommaList(std::vector<std::string>* dst, std::string name, std::string usage,
                         std::vector<std::string> def) {
  std::string shown = ListText(def);
  *dst = std::move(def);
  return Add(std::make_unique<Flag>(FlagKind::kCommaList, std::move(name), std::move(usage), shown,
                                    [dst](std::string_view v, bool first) {
                                      // Split before clearing, so a malformed occurrence keeps the
                                      // list intact. A first occurrence that is empty yields no
                                      // parts but still clears the default.
                                      auto parts = SplitCommaValues(v);
                                      if (!parts) return parts.error();
                                      if (first) dst->clear();
                                      dst->insert(dst->end(), parts->begin(), parts->end());
                                      return Err();
                                    }));
}

Flag& FlagSet::Bool(bool* dst, std::string name, std::string usage, bool def) {
  *dst = def;
  // Help shows a default only when it is true; the numeric flags likewise leave out zero.
  return Add(std::make_unique<Flag>(FlagKind::kBool, std::move(name), std::move(usage), def ? "true" : "",
                                    [dst](std::string_view v, bool) {
                                      auto b = ParseBool(v);
                                      if (!b) return b.error();
                                      *dst = *b;
                                      return Err();
                                    }));
}

Flag& FlagSet::Int(int64_t* dst, std::string name, std::string usage, int64_t def) {
  *dst = def;
  return Add(std::make_unique<Flag>(FlagKind::kInt, std::move(name), std::move(usage),
                                    def ? std::to_string(def) : "", [dst](std::string_view v, bool) {
                                      auto n = ParseInt(v);
                                      if (!n) return n.error();
                                      *dst = *n;
                                      return Err();
                                    }));
}

Flag& FlagSet::Float(double* dst, std::string name, std::string usage, double def) {
  *dst = def;
  return Add(std::make_unique<Flag>(FlagKind::kFloat, std::move(name), std::move(usage),
                                    def != 0 ? FloatText(def) : "", [dst](std::string_view v, bool) {
                                      auto f = ParseFloat(v);
                                      if (!f) return f.error();
                                      *dst = *f;
                                      return Err();
                                    }));
}

Flag& FlagSet::Duration(std::chrono::nanoseconds* dst, std::string name, std::string usage,
                        std::chrono::nanoseconds def) {
  *dst = def;
  return Add(std::make_unique<Flag>(FlagKind::kDuration, std::move(name), std::move(usage),
                                    def.count() ? FormatDuration(def) : "", [dst](std::string_view v, bool) {
                                      // Parsed into a local so that a failure cannot touch the
                                      // target.
                                      std::chrono::nanoseconds d;
                                      if (!ParseDuration(v, d))
                                        return Err::New("not a duration such as 1m30s");
                                      *dst = d;
                                      return Err();
                                    }));
}

// Accepts only these exact spellings; "tRUE" and the empty text are refused.
Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"})
    if (s == f) return false;
  return Fail(Err::New("not a boolean (true or false)"));
}

// Strips the sign, then the base prefix, and parses the rest as a magnitude: "-0b101" becomes
// "101" in base 2, which is 5, and returns -5.
Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and fails on the leftover
  // x. A leading zero alone does not change the base: "010" is 10.
  if (digits.size() > 2 && digits[0] == '0') {
    switch (digits[1]) {
      case 'x':
      case 'X':
        base = 16;
        break;
      case 'o':
      case 'O':
        base = 8;
        break;
      case 'b':
      case 'B':
        base = 2;
        break;
    }
    if (base != 10) digits.remove_prefix(2);
  }
  // Accumulate the magnitude unsigned so that the smallest value fits.
  uint64_t mag = 0;
  // For an unsigned target from_chars accepts no minus sign, so a second sign as in "--5" is
  // refused.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag, base);
  // Tested before the range: from_chars moves past all the digits even when they overflow, so a
  // huge number followed by a letter is reported as malformed, not as too large.
  if (digits.empty() || ec == std::errc::invalid_argument || end != digits.data() + digits.size())
    return Fail(Err::New("not a whole number"));
  // The negative side reaches one further: 2^63 against 2^63 - 1.
  uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || mag > limit)
    return Fail(Err::New("out of the range of a signed 64-bit number"));
  // Negating while unsigned avoids signed overflow. For 2^63 the subtraction gives 2^63 again,
  // which converts to the smallest value.
  return negative ? static_cast<int64_t>(0 - mag) : static_cast<int64_t>(mag);
}

Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  // from_chars does not accept a leading plus sign, so it is removed first.
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (body.empty() || ec == std::errc::invalid_argument || end != body.data() + body.size())
    return Fail(Err::New("not a number"));
  if (ec == std::errc::result_out_of_range) return Fail(Err::New("out of range"));
  return v;
}

// Splits a,"b,c" into a and b,c. Blanks are kept as part of a value.
Result<std::vector<std::string>> SplitCommaValues(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t i = 0;
  while (true) {
    std::string field;
    // A quote opens a quoted field only as its first character; anywhere else in an unquoted field
    // it is refused below.
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (true) {
        if (i >= s.size()) return Fail(Err::New("extraneous or missing \" in quoted field"));
        if (s[i] == '"') {
          // A doubled quote stands for one literal quote, so "a""b" gives a"b.
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += s[i++];
      }
      // After the closing quote only a comma or the end may follow, so "a"b is refused.
      if (i < s.size() && s[i] != ',') return Fail(Err::New("extraneous or missing \" in quoted field"));
    } else {
      size_t end = s.find(',', i);
      if (end == std::string_view::npos) end = s.size();
      field.assign(s.substr(i, end - i));
      if (field.find('"') != std::string::npos) return Fail(Err::New("bare \" in non-quoted field"));
      i = end;
    }
    out.push_back(std::move(field));
    // Tested before the comma is skipped, so "a," goes round once more and ends with an empty
    // value.
    if (i >= s.size()) break;
    ++i;  // the comma
  }
  return out;
}

}  // namespace zerra::cmdline
