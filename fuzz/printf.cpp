// The printf-style formatter with any format string and any arguments: the
// first part of the input is the format, each further part an argument whose
// first byte picks its kind.
#include <cstdlib>

#include "base/printf.h"
#include "fuzz/target.h"

namespace {

using zerra::fmtdetail::Arg;

Arg MakeArg(std::string_view part, int depth = 0) {
  Arg a;
  if (part.empty()) return a;
  const char kind = part.front();
  std::string rest(part.substr(1));
  switch (kind) {
    case 's':
      a.kind = Arg::Kind::kString;
      a.text = rest;
      break;
    case 'i':
      a.kind = Arg::Kind::kInt;
      a.i = std::strtoll(rest.c_str(), nullptr, 0);
      break;
    case 'u':
      a.kind = Arg::Kind::kUint;
      a.u = std::strtoull(rest.c_str(), nullptr, 0);
      break;
    case 'f':
      a.kind = Arg::Kind::kFloat;
      a.f = std::strtod(rest.c_str(), nullptr);
      break;
    case 'b':
      a.kind = Arg::Kind::kBool;
      a.b = !rest.empty();
      break;
    case 'e':
      a.kind = Arg::Kind::kErr;
      a.err = zerra::Err::New(rest);
      break;
    case 'p':
      a.kind = Arg::Kind::kPointer;
      a.p = part.data();
      break;
    case 'l':
      a.kind = Arg::Kind::kList;
      // Elements separated by ','; nested lists stay shallow.
      if (depth < 3) {
        for (size_t start = 0; start <= rest.size();) {
          size_t end = std::min(rest.find(',', start), rest.size());
          a.list.push_back(MakeArg(std::string_view(rest).substr(start, end - start), depth + 1));
          start = end + 1;
        }
      }
      break;
  }
  return a;
}

}  // namespace

ZERRA_FUZZ_TARGET(printf) {
  auto parts = zerra::fuzz::Split(data, 16);
  std::vector<Arg> args;
  for (size_t i = 1; i < parts.size(); ++i) args.push_back(MakeArg(parts[i]));
  std::string text = zerra::fmtdetail::Format(parts[0], args);
  zerra::Err err = zerra::fmtdetail::Errorf(parts[0], args);
  ZERRA_FUZZ_CHECK(err && err.Message() == text);
  (void)zerra::fmtdetail::Join(args);
}
