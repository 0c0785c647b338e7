// The `iamprobe` test plug-in: during Init it asks for its IAM facade, lists the
// accounts of its service, creates the rule `probe-rule` with a daily time control
// of 09:00 to 17:00 at +08:00 and lists the rules. A test reads what it saw:
//
//   void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
//   auto* probe = reinterpret_cast<IamProbeFn>(dlsym(h, kIamProbeSymbol))();
//   probe->accounts;   // Summary() of each account, in list order
#pragma once

#include <string>
#include <vector>

#include "service-api/iam/records.h"

namespace zerra::testing {

struct IamProbe {
  std::string failure;  // the first operation that failed, with its error; empty: none
  std::vector<std::string> accounts;
  std::vector<std::string> rules;
};

inline std::string Summary(const iam::Account& a) {
  return a.ID + " " + a.Username + (a.ServiceAdmin ? " admin" : "");
}

inline std::string Summary(const iam::Access& a) {
  std::string s = a.AccessName + " " + a.Scope + " " + a.Operation;
  if (!a.Time) return s + " always";
  for (const iam::TimeRange& r : a.Time->TimeRanges) s += " " + r.Start.RFC3339() + "/" + r.End.RFC3339();
  return s + " every " + std::to_string(a.Time->RepeatInterval) + " of " +
         std::to_string(a.Time->RepeatFrequency);
}

using IamProbeFn = IamProbe* (*)();
inline constexpr const char* kIamProbeSymbol = "ZerraIamProbe";

}  // namespace zerra::testing
