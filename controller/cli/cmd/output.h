// What the zerracli commands share around their one call: the client with its
// failure line, failure lines that end the run with status 1, and the text forms
// of enumerations, node types and locations in printouts.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/repeated_ptr_field.h>

#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "controller/proto/management/client.h"
#include "controller/proto/management/zerra_management.pb.h"
#include "modules/cmdline/command.h"

namespace zerra::cli::cmd {

// Prints `lead`, a blank and the error's text as one line (the text alone when
// `lead` is empty) and returns the error that ends the run with status 1.
Err Failed(std::ostream& out, std::string_view lead, const Err& err);

// grpcCallInit; when it fails, prints "grpc Call failed with error: ..." and
// returns the error Failed gives.
Result<management::ManagementClient> Connect(std::ostream& out);

// A unary operation of the management client.
template <class Req, class Reply>
using ClientCall = Result<Reply> (management::ManagementClient::*)(const management::CallOptions&,
                                                                   const Req&) const;

// One call with no deadline; when it fails, prints `lead` and the error (Failed).
template <class Reply, class Req>
Result<Reply> CallOp(std::ostream& out, const management::ManagementClient& client, std::string_view lead,
                     ClientCall<Req, Reply> op, const Req& req) {
  auto reply = (client.*op)({}, req);
  if (!reply) return Fail(Failed(out, lead, reply.error()));
  return reply;
}

// Connect, then CallOp: the whole course of a one-call action.
template <class Reply, class Req>
Result<Reply> CallOnce(std::ostream& out, std::string_view lead, ClientCall<Req, Reply> op, const Req& req) {
  auto client = Connect(out);
  if (!client) return Fail(client.error());
  return CallOp(out, *client, lead, op, req);
}

// What an update sends: the flag's value when given (or when nothing is
// stored), else the stored one, so that it keeps what the user left out.
template <class T>
const T& Pick(const cmdline::Command& cmd, std::string_view flag, const T& given, bool stored,
              const T& kept) {
  return cmd.Changed(flag) || !stored ? given : kept;
}

// The end of an action whose reply is not printed.
template <class Reply>
Err Done(const Result<Reply>& reply) {
  return reply ? Err() : reply.error();
}

// A command that takes no positional argument; `run` (none for a group) gets the
// command, whose Out() is where it prints.
using Action = Err (*)(cmdline::Command& cmd);
std::unique_ptr<cmdline::Command> NewCommand(std::string use, std::string short_help,
                                             std::string long_help = {}, std::string example = {},
                                             Action run = nullptr);

// The enumerator's name in the schema, or the number in decimal.
std::string EnumText(const google::protobuf::EnumDescriptor* type, int value);

// Node types by their command-line words: exact lower-case words to numbers (0
// for any other text), numbers outside 1 to 8 to "unknown".
int NodeTypeFromWord(std::string_view word);
std::string_view NodeTypeWord(int type);

std::string JoinTexts(const google::protobuf::RepeatedPtrField<std::string>& texts, std::string_view sep);

// A list flag given once with an empty value means the empty list.
std::vector<std::string> ListValue(const std::vector<std::string>& given);

// Whether any of the six fields is set (a number not 0, NaN included; a text not empty).
bool LocationSet(const zerra_management::Location& loc);

// The lines under a "Location:" heading, each led by `lead`: coordinates when
// latitude or longitude is set, altitude, address, description, and the tier
// labelled `tier_label` ("Tier", "Location Tier").
void PrintLocationLines(std::ostream& out, std::string_view lead, const zerra_management::Location& loc,
                        std::string_view tier_label);

}  // namespace zerra::cli::cmd
