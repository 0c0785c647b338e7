/*
 * Turns a template and a list of type-erased arguments into text. Run walks the template, parses
 * each directive into a Spec, takes the next argument and hands both to One, which picks a
 * conversion by verb and pads the result. One cursor over the arguments serves values as well as
 * starred widths and precisions, so arguments are used strictly from left to right. A missing or
 * left-over argument, an unknown verb or a cut-off directive leaves a "%!" mark in the text
 * instead of failing. Errorf takes the same path with a callback that gathers the errors to wrap.
 */
#include "base/printf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace zerra {

std::string FormatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // Shortest round-trip digits, then the %g layout with the exponent threshold of
  // the shortest form (exponent form when the exponent is < -4 or >= 6).
  char sci[64];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string_view s(sci, res.ptr - sci);
  bool neg = s.front() == '-';
  if (neg) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  // Dropping the point leaves bare digits whose first one has the weight 10^exp: 1.5e-05 becomes
  // "15" with exp -5.
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a minus but not a plus, so the plus of "e+06" has to be stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int a = std::abs(exp);
    // The exponent has at least two digits: 1234567 gives "1.234567e+06".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  // Here exp is -4 to -1: 0.00015 has the digits "15" and exp -4, so three zeros follow the point.
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // The digits end at or before the units place, so zeros fill the rest: 120000 is "12" with exp
    // 5 and gets four.
    out += digits;
    out.append(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<size_t>(exp) + 1);
  }
  return out;
}

namespace fmtdetail {
namespace {

// Widths and precisions, written or taken from an argument, are held to this:
// a format or argument from outside cannot overflow them or ask for gigabytes.
constexpr int kMaxWidth = 1'000'000;

// One parsed directive. A width or precision of -1 means none was given, which differs from 0:
// "%f" prints six decimals, "%.0f" none.
struct Spec {
  bool minus = false, plus = false, space = false, zero = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 'v';
};

// ListValue and PlainValue call each other, so a list within a list prints as "[[1 2] [3]]".
std::string PlainValue(const Arg& a);

std::string ListValue(const Arg& a) {
  std::string out = "[";
  for (size_t i = 0; i < a.list.size(); ++i) {
    if (i) out += ' ';
    out += PlainValue(a.list[i]);
  }
  return out + "]";
}

std::string PlainValue(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kNil: return "<nil>";
    case Arg::Kind::kString: return a.text;
    case Arg::Kind::kInt: return std::to_string(a.i);
    case Arg::Kind::kUint: return std::to_string(a.u);
    case Arg::Kind::kFloat: return FormatFloat(a.f);
    case Arg::Kind::kBool: return a.b ? "true" : "false";
    case Arg::Kind::kErr: return a.err.Message();
    case Arg::Kind::kPointer: {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%p", a.p);
      return buf;
    }
    case Arg::Kind::kList: return ListValue(a);
  }
  return {};
}

std::string Pad(std::string s, const Spec& sp, bool numeric) {
  // Width counts characters, not bytes.
  size_t len = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte "é" fills one
  // place.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++len;
  if (sp.width < 0 || len >= static_cast<size_t>(sp.width)) return s;
  size_t fill = static_cast<size_t>(sp.width) - len;
  // The minus flag is tested first and so wins over zero: "%-05d" of 42 pads with spaces on the
  // right.
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero && numeric) {
    // Zeros go behind a sign and a hexadecimal prefix: "%05d" of -42 gives "-0042", and "%#08x" of
    // 0xbeef gives "0x00beef".
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    if (s.compare(at, 2, "0x") == 0 || s.compare(at, 2, "0X") == 0) at += 2;
    s.insert(at, fill, '0');
    return s;
  }
  return std::string(fill, ' ') + s;
}

std::string Signed(std::string digits, bool neg, const Spec& sp) {
  if (neg) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string Integer(const Arg& a, const Spec& sp, int base, bool upper) {
  bool neg = a.kind == Arg::Kind::kInt && a.i < 0;
  // Negating in unsigned arithmetic gives the magnitude even of INT64_MIN, 2^63, where negating
  // the signed value would overflow.
  uint64_t u = a.kind == Arg::Kind::kInt ? (neg ? ~static_cast<uint64_t>(a.i) + 1 : static_cast<uint64_t>(a.i))
                                         : a.u;
  // Base 2 needs the most room, 64 digits for a full uint64_t.
  char buf[70];
  auto r = std::to_chars(buf, buf + sizeof buf, u, base);
  std::string digits(buf, r.ptr);
  if (upper)
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Precision is the least number of digits. These zeros come before the prefix and the sign are
  // added, so "%#.4x" of 255 gives "0x00ff".
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec))
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  if (sp.sharp && base == 16) digits.insert(0, upper ? "0X" : "0x");
  return Signed(digits, neg, sp);
}

bool IsInteger(const Arg& a) { return a.kind == Arg::Kind::kInt || a.kind == Arg::Kind::kUint; }

double AsDouble(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kFloat: return a.f;
    case Arg::Kind::kInt: return static_cast<double>(a.i);
    case Arg::Kind::kUint: return static_cast<double>(a.u);
    default: return 0;
  }
}

std::string Fixed(double v, const Spec& sp, char conv) {
  int prec = sp.prec >= 0 ? sp.prec : 6;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? (sp.plus ? "+Inf" : "Inf") : "-Inf";
  char fmt[16];
  // Builds the directive for the C library, such as "%+.2f". Width is left out because Pad applies
  // it afterwards.
  std::snprintf(fmt, sizeof fmt, "%%%s%s.%d%c", sp.plus ? "+" : "", sp.space ? " " : "", prec, conv);
  char buf[512];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

std::string HexText(std::string_view s, bool upper) {
  static constexpr char lo[] = "0123456789abcdef", hi[] = "0123456789ABCDEF";
  const char* d = upper ? hi : lo;
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 0xF];
  }
  return out;
}

// A known verb that does not suit the argument's kind breaks out of the switch and prints the
// plain value, so "%d" of "abc" gives "abc". An unknown verb is reported together with its value.
std::string One(const Arg& a, const Spec& sp) {
  switch (sp.verb) {
    case 'd':
      if (IsInteger(a)) return Pad(Integer(a, sp, 10, false), sp, true);
      break;
    case 'x':
    case 'X':
      if (IsInteger(a)) return Pad(Integer(a, sp, 16, sp.verb == 'X'), sp, true);
      if (a.kind == Arg::Kind::kString) return Pad(HexText(a.text, sp.verb == 'X'), sp, false);
      if (a.kind == Arg::Kind::kErr) return Pad(HexText(a.err.Message(), sp.verb == 'X'), sp, false);
      break;
    case 'o':
      if (IsInteger(a)) return Pad(Integer(a, sp, 8, false), sp, true);
      break;
    case 'b':
      if (IsInteger(a)) return Pad(Integer(a, sp, 2, false), sp, true);
      break;
    case 'f':
    case 'F':
    case 'e':
    case 'g':
      if (a.kind == Arg::Kind::kFloat || IsInteger(a))
        return Pad(Fixed(AsDouble(a), sp, sp.verb == 'F' ? 'f' : sp.verb), sp, true);
      break;
    case 't':
      if (a.kind == Arg::Kind::kBool) return Pad(a.b ? "true" : "false", sp, false);
      break;
    case 'q':
      if (a.kind == Arg::Kind::kList) {
        std::string out = "[";
        // Elements are quoted one by one, so a space inside an element cannot be taken for the gap
        // between two.
        for (size_t i = 0; i < a.list.size(); ++i) out += (i ? " " : "") + Quote(PlainValue(a.list[i]));
        return Pad(out + "]", sp, false);
      }
      return Pad(Quote(PlainValue(a)), sp, false);
    case 's':
    case 'v':
    case 'w':
      break;
    default:
      return std::string("%!") + sp.verb + "(" + PlainValue(a) + ")";
  }
  std::string text = PlainValue(a);
  if ((sp.verb == 's' || sp.verb == 'v') && sp.prec >= 0 && a.kind == Arg::Kind::kString) {
    // Precision truncates text to that many characters.
    size_t chars = 0, i = 0;
    for (; i < text.size(); ++i) {
      // Only a byte that starts a character counts, and the cut falls just before such a byte, so
      // valid UTF-8 is not split inside a character.
      if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
        if (chars == static_cast<size_t>(sp.prec)) break;
        ++chars;
      }
    }
    text.resize(i);
  }
  bool numeric = IsInteger(a) || a.kind == Arg::Kind::kFloat;
  if (numeric && a.kind == Arg::Kind::kInt && a.i >= 0 && sp.plus) text = "+" + text;
  return Pad(text, sp, numeric);
}

// Calls on_arg for each argument taken by a verb, just before it is formatted; arguments used up
// as a starred width or precision are not reported to it.
template <class OnArg>
std::string Run(std::string_view f, std::span<const Arg> args, OnArg&& on_arg) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < f.size();) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // A zero ahead of the width is taken as a flag here, so "%05d" means zero padding and width 5.
    for (; i < f.size(); ++i) {
      char c = f[i];
      if (c == '-') sp.minus = true;
      else if (c == '+') sp.plus = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = true;
      else if (c == '#') sp.sharp = true;
      else break;
    }
    // Reads a written number or a "*" argument at i, and leaves dst as it was when there is
    // neither.
    auto number = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (next < args.size() && IsInteger(args[next])) {
          const Arg& a = args[next++];
          // The cap comes before the cast: UINT64_MAX cast directly would become -1 and read as a
          // left-aligned width of 1.
          int64_t v = a.kind == Arg::Kind::kInt ? a.i : static_cast<int64_t>(std::min<uint64_t>(a.u, kMaxWidth));
          // A negative width means left alignment. The range test comes first because INT64_MIN
          // cannot be negated.
          if (v < 0) sp.minus = true, v = v < -kMaxWidth ? kMaxWidth : -v;
          dst = static_cast<int>(std::min<int64_t>(v, kMaxWidth));
        }
        return;
      }
      if (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        dst = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          // dst is below a million before each step, so it reaches 9,999,999 at most and cannot
          // overflow; later digits are read but ignored.
          if (dst < kMaxWidth) dst = dst * 10 + (f[i] - '0');
          ++i;
        }
        dst = std::min(dst, kMaxWidth);
      }
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A point without a number means precision 0, so "%.f" prints no decimals.
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = f[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const Arg& a = args[next++];
    on_arg(sp, a);
    out += One(a, sp);
  }
  // This also runs after a cut-off directive ended the loop, so unused arguments still show.
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) out += (k > next ? ", " : "") + PlainValue(args[k]);
    out += ")";
  }
  return out;
}

}  // namespace

std::string Format(std::string_view format, std::span<const Arg> args) {
  return Run(format, args, [](const Spec&, const Arg&) {});
}

std::string Join(std::span<const Arg> args) {
  std::string out;
  // Only real texts sit next to their neighbours without a space.
  auto is_text = [](const Arg& a) { return a.kind == Arg::Kind::kString && !a.formed; };
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !is_text(args[i]) && !is_text(args[i - 1])) out += ' ';
    out += args[i].kind == Arg::Kind::kString ? args[i].text : PlainValue(args[i]);
  }
  return out;
}

// Only "%w" with a non-empty error is collected, in argument order. An empty Err arrives as kNil
// and just prints "<nil>".
Err Errorf(std::string_view format, std::span<const Arg> args) {
  std::vector<Err> wrapped;
  std::string text = Run(format, args, [&](const Spec& sp, const Arg& a) {
    if (sp.verb == 'w' && a.kind == Arg::Kind::kErr) wrapped.push_back(a.err);
  });
  return Err::Wrap(std::move(text), std::move(wrapped));
}

}  // namespace fmtdetail
}  // namespace zerra
