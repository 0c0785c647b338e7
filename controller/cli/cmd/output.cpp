/*
 * Backs the one-call commands of zerracli: opening the client, reporting a failure, and turning
 * enumerations, node types, lists and locations into text. A failed connection and a failed call
 * both go through Failed, which writes the line and hands back a fixed marker error for the action
 * to return. The printing helpers write to the stream they are given and keep no state, so a
 * printout can call them in whatever order it needs.
 */
#include "controller/cli/cmd/output.h"

#include <array>
#include <ostream>

#include "base/printf.h"
#include "controller/cli/cmd/root.h"
#include "modules/cmdline/command.h"

namespace zerra::cli::cmd {

namespace {

// Indexed by the number of Node.Type.
constexpr std::array<std::string_view, 9> kNodeTypeWords = {
    "", "router", "switch", "appliance", "firewall", "lb", "ap", "device", "server",
};

}  // namespace

Err Failed(std::ostream& out, std::string_view lead, const Err& err) {
  if (!lead.empty()) out << lead << ' ';
  out << err.Message() << '\n';
  // The text is on the stream by now, so this marker goes back in place of err to say that nothing
  // is left to report.
  return cmdline::kAlreadyReported;
}

Result<management::ManagementClient> Connect(std::ostream& out) {
  auto client = grpcCallInit();
  if (!client) return Fail(Failed(out, "grpc Call failed with error:", client.error()));
  return client;
}

std::unique_ptr<cmdline::Command> NewCommand(std::string use, std::string short_help, std::string long_help,
                                             std::string example, Action run) {
  auto cmd = std::make_unique<cmdline::Command>(std::move(use), std::move(short_help));
  cmd->long_help = std::move(long_help);
  cmd->example = std::move(example);
  cmd->args = cmdline::Args::None();
  if (run) cmd->run = [run](cmdline::Command& c, const std::vector<std::string>&) { return run(c); };
  return cmd;
}

std::string EnumText(const google::protobuf::EnumDescriptor* type, int value) {
  const auto* v = type->FindValueByNumber(value);
  return v ? v->name() : std::to_string(value);
}

int NodeTypeFromWord(std::string_view word) {
  for (size_t i = 1; i < kNodeTypeWords.size(); ++i)
    if (word == kNodeTypeWords[i]) return static_cast<int>(i);
  return 0;
}

std::string_view NodeTypeWord(int type) {
  // The range check comes before the indexing and also keeps 0, whose word is empty, out of
  // printouts: 5 gives lb, 0 and 9 give unknown.
  return type >= 1 && type < static_cast<int>(kNodeTypeWords.size()) ? kNodeTypeWords[type] : "unknown";
}

std::string JoinTexts(const google::protobuf::RepeatedPtrField<std::string>& texts, std::string_view sep) {
  std::string joined;
  for (int i = 0; i < texts.size(); ++i) {
    if (i > 0) joined += sep;
    joined += texts[i];
  }
  return joined;
}

std::vector<std::string> ListValue(const std::vector<std::string>& given) {
  // A single empty value becomes no values at all, while two empty values stay as they are.
  if (given.size() == 1 && given[0].empty()) return {};
  return given;
}

bool LocationSet(const zerra_management::Location& loc) {
  return loc.latitude() != 0 || loc.longitude() != 0 || loc.altitude() != 0 || !loc.address().empty() ||
         !loc.description().empty() || !loc.location_tier().empty();
}

void PrintLocationLines(std::ostream& out, std::string_view lead, const zerra_management::Location& loc,
                        std::string_view tier_label) {
  // One coordinate other than 0 prints both lines, so latitude 39.58 alone also shows a longitude
  // of 0.000000.
  if (loc.latitude() != 0 || loc.longitude() != 0) {
    out << Sprintf("%s    Latitude: %f\n", lead, loc.latitude());
    out << Sprintf("%s    Longitude: %f\n", lead, loc.longitude());
  }
  if (loc.altitude() != 0) out << Sprintf("%s    Altitude: %f\n", lead, loc.altitude());
  if (!loc.address().empty()) out << lead << "    Address: " << loc.address() << '\n';
  if (!loc.description().empty()) out << lead << "    Description: " << loc.description() << '\n';
  if (!loc.location_tier().empty())
    out << lead << "    " << tier_label << ": " << loc.location_tier() << '\n';
}

}  // namespace zerra::cli::cmd
