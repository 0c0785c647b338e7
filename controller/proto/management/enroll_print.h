// The printed forms of the enrollment replies, shared by both command lines so
// they write the same lines: key, colon, blank, value; enumerations by their
// schema name (a number without one as its digits); times as Unix seconds.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <string>

#include "controller/proto/management/zerra_management.pb.h"

namespace zerra::management {

// The value's name in the enumeration, or its decimal digits.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int value);
// "[a b]"; "[]" when empty.
std::string ListText(const google::protobuf::RepeatedPtrField<std::string>& items);

// node_id, enrollment_state and service_names.
std::string CreatedNodeText(const ::zerra_management::Enrollment_NodeIdentity& reply);
// token, token_id, node_id and expires_at: the one form that shows the token's text.
std::string MintedTokenText(const ::zerra_management::Enrollment_Token& reply);
// The header that goes to standard error before the script.
std::string ScriptHeaderText(const ::zerra_management::Enrollment_Script& reply);
// node_id, token_id, enrollment_state, node_state and last_event_at.
std::string EnrollmentStatusText(const ::zerra_management::Enrollment_Status& reply);
// One line of a token list, without the token's text.
std::string ListedTokenText(const ::zerra_management::Enrollment_Token& token);
// node_id and enrollment_state.
std::string UnboundNodeText(const ::zerra_management::Enrollment_NodeIdentity& reply);
inline constexpr char kRevokedText[] = "revoked\n";

}  // namespace zerra::management
