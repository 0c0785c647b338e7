// The access-rule calls: each fills its request, makes the one call and converts
// the reply.
#include "iamdriver/access.h"

#include "iamdriver/account.h"
#include "iamdriver/tarnel.h"

namespace zerra::iamdriver {

namespace {

using Stub = ::iam::Iam::Stub;
using Wire = ::iam::Access;

// The rule times' text form; anything unreadable is the zero time.
tbrc::Time readTime(const std::string& text) {
  // A failed parse is not reported to the caller, so one bad text costs that one time and the rest
  // of the rule still converts.
  auto t = tbrc::Time::Parse(text);
  return t ? *t : tbrc::Time();
}

// The zero time writes as the first second of year 1 in UTC, whatever its zone.
std::string writeTime(const tbrc::Time& t) {
  // Without the move to UTC, the zero instant held in a +08:00 zone would print as
  // 0001-01-01T08:00:00+08:00 and not as the one fixed text.
  return (t.IsZero() ? t.UTC() : t).RFC3339();
}

// Create and update send the same message, so a field added here reaches both calls. An update
// therefore carries the whole rule, not a difference.
Wire::Create createRequest(const std::string& serviceName, const std::string& name, const std::string& scope,
                           const std::string& operation, const tbrc::TimeControl* access) {
  Wire::Create req;
  req.set_service_name(serviceName);
  req.set_access_name(name);
  req.set_scope(scope);
  req.set_operation(operation);
  // mutable_time() makes the field present even if nothing is then set in it, so it is touched
  // only when there is a time to send. A null access leaves it absent.
  if (auto time = timeControlToProtoAccessTime(access)) *req.mutable_time() = std::move(*time);
  return req;
}

Wire::Name nameRequest(const std::string& serviceName, const std::string& accessName) {
  Wire::Name req;
  req.set_service_name(serviceName);
  req.set_access_name(accessName);
  return req;
}

// Grant and revoke share this request; the stub method alone tells them apart. Names go out in the
// given order, duplicates included, and an empty vector gives an empty list.
Wire::AccessAndGroup grantRequest(const std::string& serviceName, const std::string& groupName,
                                  const std::vector<std::string>& accesses) {
  Wire::AccessAndGroup req;
  req.set_service_name(serviceName);
  req.set_group_name(groupName);
  req.mutable_access_names()->Add(accesses.begin(), accesses.end());
  return req;
}

}  // namespace

// ---- conversions ----

std::optional<tbrc::TimeControl> protoAccessTimeToTimeControl(const Wire::Time* time) {
  // A null pointer stands for an absent message. An empty but present message passes this test and
  // gives a TimeControl with no ranges.
  if (!time) return std::nullopt;
  tbrc::TimeControl tc;
  tc.TimeRanges.reserve(time->time_ranges_size());
  for (const auto& r : time->time_ranges()) tc.TimeRanges.push_back({readTime(r.start()), readTime(r.end())});
  // The number is cast without a range check, so a frequency this side has no name for, such as 9,
  // is kept and goes back out as 9.
  tc.RepeatFrequency = static_cast<tbrc::RepeatFrequency>(time->frequency());
  // An end_time never set on the wire is the empty string, which readTime turns into the zero
  // time.
  tc.RepeatEndTime = readTime(time->end_time());
  tc.RepeatInterval = time->interval();
  tc.RepeatIndexes.assign(time->indexes().begin(), time->indexes().end());
  tc.IgnoreLoc = time->ignore_loc();
  return tc;
}

// The inverse of protoAccessTimeToTimeControl, except that fractions of a second are dropped:
// 09:00:00.5 goes out as 09:00:00. A field added to one of the two has to be added to the other.
std::optional<Wire::Time> timeControlToProtoAccessTime(const tbrc::TimeControl* tc) {
  if (!tc) return std::nullopt;
  Wire::Time out;
  for (const auto& r : tc->TimeRanges) {
    auto* range = out.add_time_ranges();
    range->set_start(writeTime(r.Start));
    range->set_end(writeTime(r.End));
  }
  out.set_frequency(tc->RepeatFrequency);
  out.set_end_time(writeTime(tc->RepeatEndTime));
  out.set_interval(tc->RepeatInterval);
  out.mutable_indexes()->Add(tc->RepeatIndexes.begin(), tc->RepeatIndexes.end());
  out.set_ignore_loc(tc->IgnoreLoc);
  return out;
}

// Calling in.time() on an absent field returns an empty default message, which would turn "no
// time" into an empty TimeControl. Passing null when has_time() is false keeps the two apart.
structs::Access protoAccessToAccess(const Wire& in) {
  return {.TimeInfo = {.CreatedAt = timeFromUnixSeconds(in.created_at()),
                       .UpdatedAt = timeFromUnixSeconds(in.updated_at())},
          .AccessName = in.access_name(),
          .Scope = in.scope(),
          .Operation = in.operation(),
          .Time = protoAccessTimeToTimeControl(in.has_time() ? &in.time() : nullptr)};
}

std::vector<structs::Access> protoAccessesToAccesses(const ::iam::Accesses& in) {
  std::vector<structs::Access> out;
  out.reserve(in.accesses_size());
  for (const auto& a : in.accesses()) out.push_back(protoAccessToAccess(a));
  return out;
}

// A protobuf map iterates in no fixed order; the std::map puts the services in name order. Service
// names are unique in the source map, so emplace meets no duplicate key.
std::map<std::string, std::vector<structs::Access>> protoAccessesToAccountAccesses(
    const ::iam::AccountAccesses& in) {
  std::map<std::string, std::vector<structs::Access>> out;
  for (const auto& [service, accesses] : in.accesses())
    out.emplace(service, protoAccessesToAccesses(accesses));
  return out;
}

// ---- calls ----

Err Instance::AccessCreate(const std::string& serviceName, const std::string& name, const std::string& scope,
                           const std::string& operation, const tbrc::TimeControl* access) {
  // The result is reduced to an Err, so a caller that needs the stored rule has to ask for it with
  // AccessList.
  return outcome(invoke(&Stub::AccessCreate, createRequest(serviceName, name, scope, operation, access)));
}

Err Instance::AccessUpdate(const std::string& serviceName, const std::string& name, const std::string& scope,
                           const std::string& operation, const tbrc::TimeControl* access) {
  return outcome(invoke(&Stub::AccessUpdate, createRequest(serviceName, name, scope, operation, access)));
}

Err Instance::AccessDelete(const std::string& serviceName, const std::string& name) {
  return outcome(invoke(&Stub::AccessDelete, nameRequest(serviceName, name)));
}

Result<bool> Instance::AccessExists(const std::string& serviceName, const std::string& accessName) {
  auto reply = invoke(&Stub::AccessExists, nameRequest(serviceName, accessName));
  // The error has to be handled before reply is dereferenced. A rule that does not exist is a
  // successful call with the value false, distinct from a call that failed.
  if (!reply) return Fail(reply.error());
  return reply->exist();
}

Result<std::vector<structs::Access>> Instance::AccessList(const std::string& serviceName) {
  ::iam::Service req;
  req.set_service_name(serviceName);
  auto reply = invoke(&Stub::AccessList, req);
  if (!reply) return Fail(reply.error());
  return protoAccessesToAccesses(*reply);
}

Result<std::map<std::string, std::vector<structs::Access>>> Instance::AccountAccessList(
    const std::string& serviceName, const std::string& accountID) {
  // The account is named by its id within the service. The reply is grouped by service name, hence
  // the map in the result and not a flat list as in AccessList.
  Wire::ServiceAndAccount req;
  req.set_service_name(serviceName);
  req.set_id(accountID);
  auto reply = invoke(&Stub::AccountAccessList, req);
  if (!reply) return Fail(reply.error());
  return protoAccessesToAccountAccesses(*reply);
}

Result<std::vector<structs::Access>> Instance::GroupAccessList(const std::string& serviceName,
                                                               const std::string& groupName) {
  ::iam::Group::Name req;
  req.set_service_name(serviceName);
  req.set_group_name(groupName);
  auto reply = invoke(&Stub::GroupAccessList, req);
  if (!reply) return Fail(reply.error());
  return protoAccessesToAccesses(*reply);
}

Err Instance::AccessGrantToGroup(const std::string& serviceName, const std::string& groupName,
                                 const std::vector<std::string>& accesses) {
  return outcome(invoke(&Stub::AccessGrantToGroup, grantRequest(serviceName, groupName, accesses)));
}

Err Instance::AccessRevokeFromGroup(const std::string& serviceName, const std::string& groupName,
                                    const std::vector<std::string>& accesses) {
  // Takes the same request as AccessGrantToGroup, so the names passed to a grant can be passed
  // here unchanged to undo it.
  return outcome(invoke(&Stub::AccessRevokeFromGroup, grantRequest(serviceName, groupName, accesses)));
}

}  // namespace zerra::iamdriver
