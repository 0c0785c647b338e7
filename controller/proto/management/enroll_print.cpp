/*
 * Builds the text printed for each enrollment reply by joining its fields into fixed lines that
 * end in a line feed. A field is printed even when unset: an empty string leaves its label with
 * nothing after it, and an unset time prints 0. The functions keep no state and leave the writing
 * to their callers.
 */
#include "controller/proto/management/enroll_print.h"

namespace zerra::management {

namespace pb = ::zerra_management;

std::string EnumText(const google::protobuf::EnumDescriptor* type, int value) {
  // A number the compiled schema does not name, such as 7, is no error: the lookup gives null and
  // the digits are printed. A null type ends the same way.
  const google::protobuf::EnumValueDescriptor* v = type ? type->FindValueByNumber(value) : nullptr;
  return v ? v->name() : std::to_string(value);
}

std::string ListText(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out = "[";
  for (const std::string& item : items) {
    // A size above 1 means that text already follows the bracket, so blanks go between items only:
    // a and b give "[a b]".
    if (out.size() > 1) out += ' ';
    out += item;
  }
  return out + "]";
}

namespace {

std::string StateText(int state) {
  return EnumText(pb::Node_EnrollmentState_descriptor(), state);
}

}  // namespace

std::string CreatedNodeText(const pb::Enrollment_NodeIdentity& reply) {
  return "node_id: " + reply.node_id() + "\nenrollment_state: " + StateText(reply.enrollment_state()) +
         "\nservice_names: " + ListText(reply.service_names()) + "\n";
}

std::string MintedTokenText(const pb::Enrollment_Token& reply) {
  return "token: " + reply.token() + "\ntoken_id: " + reply.token_id() + "\nnode_id: " + reply.node_id() +
         "\nexpires_at: " + std::to_string(reply.expires_at()) + "\n";
}

// The leading # makes a shell read this line as a comment.
std::string ScriptHeaderText(const pb::Enrollment_Script& reply) {
  return "# node_id: " + reply.node_id() + "  cert_not_after: " + std::to_string(reply.cert_not_after()) +
         "\n";
}

std::string EnrollmentStatusText(const pb::Enrollment_Status& reply) {
  return "node_id: " + reply.node_id() + "\ntoken_id: " + reply.token_id() +
         "\nenrollment_state: " + StateText(reply.enrollment_state()) +
         "\nnode_state: " + EnumText(pb::Node_NodeState_descriptor(), reply.node_state()) +
         "\nlast_event_at: " + std::to_string(reply.last_event_at()) + "\n";
}

std::string ListedTokenText(const pb::Enrollment_Token& token) {
  return "token_id: " + token.token_id() + "  node_id: " + token.node_id() +
         "  expires_at: " + std::to_string(token.expires_at()) + "\n";
}

std::string UnboundNodeText(const pb::Enrollment_NodeIdentity& reply) {
  return "node_id: " + reply.node_id() + "\nenrollment_state: " + StateText(reply.enrollment_state()) + "\n";
}

}  // namespace zerra::management
