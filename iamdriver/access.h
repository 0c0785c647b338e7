// Conversions between the access-rule messages of the IAM protocol and the
// driver's records, rule times included. Every record made here is new and shares
// nothing with the message.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "iamdriver/structs/group.h"
#include "proto/iam.pb.h"

namespace zerra::iamdriver {

structs::Access protoAccessToAccess(const ::iam::Access& access);
// Element by element, order kept.
std::vector<structs::Access> protoAccessesToAccesses(const ::iam::Accesses& accesses);
// Service name -> that service's rules; an entry without rules gives an empty list.
std::map<std::string, std::vector<structs::Access>> protoAccessesToAccountAccesses(
    const ::iam::AccountAccesses& accesses);

// Null (an absent `time`) gives none. Times are RFC 3339 texts, kept in the fixed
// zone of their offset; a text that does not read becomes the zero time. Nothing
// is validated.
std::optional<tbrc::TimeControl> protoAccessTimeToTimeControl(const ::iam::Access::Time* time);
// Null gives none. Times go out to the whole second at the offset in force in their
// own zone ("Z" for UTC); the repetition's end always, the zero time included.
std::optional<::iam::Access::Time> timeControlToProtoAccessTime(const tbrc::TimeControl* tc);

}  // namespace zerra::iamdriver
