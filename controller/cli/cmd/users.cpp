/*
 * Builds zerracli's command tree for controller information, users, user groups and statistics,
 * and carries out the chosen leaf. The mount functions bind flags to shared variables, which
 * parsing has filled by the time an action runs. Most actions turn those variables into a request
 * and pass it to callOnce, directly or through callAndPrint or callQuietly; these make the client,
 * do the call and print a failure, and the text functions lay out the reply. Login, logout and
 * token refresh also deal with the cached tokens in conf. A failure comes back as an Err so that
 * the command ends with a failing status.
 */
#include "controller/cli/cmd/users.h"

#include <google/protobuf/descriptor.h>

#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "base/printf.h"
#include "controller/cli/cmd/login.h"
#include "controller/cli/cmd/output.h"
#include "controller/cli/cmd/root.h"
#include "modules/cmdline/stdlog.h"

namespace zerra::cli::cmd {

namespace {

using management::ManagementClient;

// Flag values; a run executes one command, which reads only what its own flags set.
int64_t port = 0;
// Several leaves bind the same variable. accountID serves user delete, show id and passwordReset,
// while groupName is filled by `--name` in usergroup create and update and by `--group` in the
// other group commands.
std::string username, password, email, countryCode, phoneNumber;
// service, serviceName and serviceNames are separate targets: the first belongs to user show id,
// the second to stats metrics, the third to the repeatable filters of user show all and stats
// services. An action that reads the wrong one finds it empty and gets no error.
std::string accountID, service, groupName, remark, networkID, serviceName;
std::vector<std::string> serviceNames, operations, networks, accountIDs;

// Callers pass the address of a ManagementClient method, from which the compiler deduces both
// message types, so a request that does not fit the method fails to compile.
template <class Req, class Reply>
using Call = ClientCall<Req, Reply>;

// Where a command's connection failure goes.
enum class DialFailure { kOut, kDated };

// Steps 1 to 3 of every calling command: a client, the one call without deadline,
// its failure line. The error of a failed step was printed already.
template <class Req, class Reply>
Result<Reply> callOnce(Call<Req, Reply> op, const Req& req, std::string_view label,
                       DialFailure dial = DialFailure::kOut) {
  auto client = grpcCallInit();
  if (!client) {
    // kDated sends the line through the standard logger, which stamps it with date and time,
    // instead of std::cout. As Printf yields no error to pass on, kAlreadyReported is returned to
    // keep the failing status without a second message.
    if (dial == DialFailure::kDated) {
      cmdline::StdLog().Printf("grpc Call failed with error: %v", client.error().Message());
      return Fail(cmdline::kAlreadyReported);
    }
    return Fail(Failed(std::cout, "grpc Call failed with error:", client.error()));
  }
  auto reply = ((*client).*op)(management::CallOptions{}, req);
  // Failed puts a space between label and error. A label that itself ends in a space, such as
  // "fail to get stats: ", therefore shows two spaces in the output, and the tests compare that
  // text exactly.
  if (!reply) return Fail(Failed(std::cout, label, reply.error()));
  return reply;
}

// A call whose success prints `text` of the reply.
template <class Req, class Reply, class Text>
Err callAndPrint(Call<Req, Reply> op, const Req& req, std::string_view label, Text text,
                 DialFailure dial = DialFailure::kOut) {
  // `dial` affects only a client that cannot be made; a call that the controller refuses is
  // printed to std::cout under `label` in both modes.
  auto r = callOnce(op, req, label, dial);
  if (!r) return r.error();
  // The text is built only from a reply that arrived, so a failed call leaves nothing on std::cout
  // besides its failure line.
  std::cout << text(*r);
  return Err();
}

// A call whose success prints nothing.
template <class Req, class Reply>
Err callQuietly(Call<Req, Reply> op, const Req& req, std::string_view label) {
  // The reply is dropped, and only whether the call succeeded matters. The error handed back was
  // already printed by callOnce, so callers just return it.
  auto r = callOnce(op, req, label);
  return r ? Err() : r.error();
}

// The protocol name of an enum value, else its number.
std::string enumName(const google::protobuf::EnumDescriptor* d, int value) {
  // The lookup gives null for a number that this build's protocol does not know, as when a newer
  // controller sends a state. State 99 is then shown as "99" instead of ending in a null access.
  const auto* v = d->FindValueByNumber(value);
  return v ? v->name() : std::to_string(value);
}

// Protobuf maps iterate in no fixed order, so printing them directly could change the output from
// run to run. The copy into a std::map orders entries by key; text keys compare as text, which
// puts "10" before "2".
template <class Map>
std::map<std::string, typename Map::mapped_type> sorted(const Map& m) {
  return {m.begin(), m.end()};
}

// ---- printouts ----

std::string controllerText(const pb::ControllerInfo& info) {
  std::string out = Sprintf("ZERRAC Version: %s\nServices:\n", info.zerrac_version());
  for (const auto& [name, version] : sorted(info.service_versions()))
    out += Sprintf("\t%s: %s\n", name, version);
  if (info.service_versions().empty()) out += "\t<None>\n";
  out += Sprintf("Current Port: %d\n", info.port());
  // Zero stands for no port change waiting, because an unset number reads as zero in the message;
  // the line is then left out.
  if (info.port_pending() != 0) out += Sprintf("Pending Port: %d\n", info.port_pending());
  return out;
}

// Prints each access as one list item whose first non-empty part carries the dash. With a service,
// "- " goes to the Service line and Networks is indented by two spaces; without one, Networks gets
// the dash. An access with no service, networks or operations prints nothing at all.
std::string accessText(const google::protobuf::RepeatedPtrField<pb::UserGroup_Access>& accesses) {
  std::string out;
  for (const pb::UserGroup_Access& a : accesses) {
    std::string prefix = "- ";
    if (!a.service().empty()) {
      out += Sprintf("\t%sService: %s\n", prefix, a.service());
      prefix = "  ";
    }
    if (!a.networks().empty()) {
      out += Sprintf("\t%sNetworks:\n", prefix);
      for (const auto& n : a.networks()) out += Sprintf("\t\t- %s\n", n);
      prefix = "  ";
    }
    if (!a.operations().empty()) {
      out += Sprintf("\t%sOperations:\n", prefix);
      for (const auto& o : a.operations()) out += Sprintf("\t\t- %s\n", o);
    }
  }
  return out;
}

// Decides about a phone message that is present but has neither country code nor number.
// kWhenPresent still prints "Phone: + " for it, kWhenFilled leaves the line out; user info uses
// the first and user show id the second.
enum class Phone { kWhenPresent, kWhenFilled };

std::string userText(const pb::User& u, Phone phone) {
  std::string out = Sprintf("ID: %s\nUsername: %s\n", u.id(), u.username());
  if (!u.email().empty()) out += Sprintf("Email: %s\n", u.email());
  // Reading phone() when none is set gives an empty default message, so `filled` is false then and
  // nothing is created in `u`. One filled part is enough: number "1" without a country code prints
  // "Phone: + 1".
  const bool filled = !u.phone().country_code().empty() || !u.phone().number().empty();
  if (u.has_phone() && (phone == Phone::kWhenPresent || filled))
    out += Sprintf("Phone: +%s %s\n", u.phone().country_code(), u.phone().number());
  // The group type only sets the order here and is not printed. Each line is protobuf's short
  // debug form of the names message, for example `names: "g1" names: "g2"`.
  if (u.has_groups() && !u.groups().groups().empty()) {
    out += "Groups:\n";
    for (const auto& [type, names] : sorted(u.groups().groups()))
      out += Sprintf("\t- %s\n", names.ShortDebugString());
  }
  if (!u.accesses().empty()) out += "Accesses:\n" + accessText(u.accesses());
  return out;
}

// The bracketed number is the size of the map, which has one entry per service. Two services
// holding three users between them print "[2] Users:".
std::string userListText(const pb::User_ServiceUsers& users) {
  std::string out = Sprintf("[%d] Users:\n", users.users_size());
  for (const auto& [svc, list] : sorted(users.users())) {
    out += Sprintf("- %s:\n", svc);
    for (const auto& u : list.users()) out += Sprintf("  %s: %s\n", u.id(), u.username());
  }
  return out;
}

// The map keys are type numbers in text form, so they go to groupTypeTrans as they are; key "2"
// prints "Type [network]:" and an unlisted "7" prints "Type [7]:".
std::string groupNamesText(const pb::UserGroup_Names& names) {
  std::string out;
  for (const auto& [type, group] : sorted(names.groups())) {
    out += Sprintf("Type [%s]:\n", groupTypeTrans(type));
    for (const auto& n : group.names()) out += Sprintf("\t- %s\n", n);
  }
  return out;
}

// The enum is turned into its number as text to share groupTypeTrans with the group list. An unset
// type reads as 0 and prints "unknown"; the remark, access and user sections appear only when they
// hold something.
std::string groupText(const pb::UserGroup& g) {
  std::string out = Sprintf("Group Name: %s\nGroup Type: %s\n", g.name(),
                            groupTypeTrans(std::to_string(static_cast<int>(g.type()))));
  if (!g.remark().empty()) out += Sprintf("Group Remark: %s\n", g.remark());
  if (!g.accesses().empty()) out += "Group Accesses:\n" + accessText(g.accesses());
  if (!g.account_ids().empty()) {
    out += "Group User IDs:\n";
    for (const auto& id : g.account_ids()) out += Sprintf("\t- %s\n", id);
  }
  return out;
}

std::string networkStatsText(const pb::Network_Stats& s) {
  return Sprintf("Number of Nodes: %d\nNumber of Node Groups: %d\nNumber of Links: %d\n", s.number_of_nodes(),
                 s.number_of_node_groups(), s.number_of_links());
}

// Both headings are printed even when their lists are empty, unlike the service and metrics
// printouts, which give no output for an empty reply.
std::string nodeStatsText(const pb::Node_Stats& s) {
  std::string out = "Node Types:\n";
  for (const auto& t : s.types()) out += Sprintf("\t- %s: %d\n", t.type(), t.count());
  out += "Node States:\n";
  for (const auto& st : s.states())
    out += Sprintf("\t- %s: %d\n", enumName(pb::Node_NodeState_descriptor(), st.state()), st.count());
  return out;
}

std::string serviceStatsText(const pb::Node_Service_Stats& s) {
  std::string out;
  for (const auto& [name, inner] : sorted(s.stats())) {
    out += Sprintf("Service: %s\n", name);
    for (const auto& st : inner.stats())
      out += Sprintf("\t- %s: %d\n", enumName(pb::Node_ServiceState_descriptor(), st.state()), st.count());
  }
  return out;
}

std::string metricsText(const pb::Node_Service_Metrics& m) {
  std::string out;
  for (const auto& [name, value] : sorted(m.metrics())) out += Sprintf("%s: %s\n", name, value);
  return out;
}

// ---- actions ----

using Action = std::function<Err(cmdline::Command&)>;

// Creates a command under `parent` and returns a reference to it, through which callers add flags.
// The parent takes over the object with the move, so the reference is good only as long as the
// command tree lives.
cmdline::Command& addLeaf(cmdline::Command& parent, std::string name, std::string short_help,
                          std::string long_help, std::string example, Action action) {
  auto c = NewCommand(std::move(name), std::move(short_help), std::move(long_help));
  c->example = std::move(example);
  // Actions get the command itself, which groupUpdate needs to ask which flags were given.
  // Positional arguments are dropped here, so an action cannot see them.
  c->run = [action = std::move(action)](cmdline::Command& self, const std::vector<std::string>&) {
    return action(self);
  };
  return parent.AddCommand(std::move(c));
}

Err infoGet(cmdline::Command&) {
  return callAndPrint(&ManagementClient::GetInfo, pb::Empty(), "Failed to get info:", controllerText);
}

Err updatePort(cmdline::Command&) {
  // The request holds 32 bits: a larger number would move the controller elsewhere.
  if (port < 0 || port > std::numeric_limits<uint32_t>::max())
    return Err::New("port must be between 1 and 65535");
  // A number such as 70000 fits the field and is sent on; whether it is acceptable as a port is
  // left to the controller, whose refusal is printed under the label below.
  pb::UpdatePortReq req;
  req.set_port(static_cast<uint32_t>(port));
  return callQuietly(&ManagementClient::UpdatePort, req, "Failed to update port:");
}

Err userLogin(cmdline::Command&) {
  // The second member tells whether the cached token counts as a login. If so, login is not
  // started and the command succeeds; a token without an expiry does not count and leads to a new
  // prompt.
  if (currentTokenClaims().second) {
    std::cout << "already logged in\n";
    return Err();
  }
  if (Err e = login()) return Failed(std::cout, "fail to login: ", e);
  return Err();
}

Err userLogout(cmdline::Command&) {
  // Logging out is local: both tokens are blanked in memory and the file is rewritten, with no
  // call to the controller. If the write fails, the file keeps its former tokens and the command
  // reports failure.
  conf.SetToken("", "");
  if (Err e = conf.WriteToConf()) return Failed(std::cout, "fail to logout: ", e);
  return Err();
}

Err userInfo(cmdline::Command&) {
  return callAndPrint(&ManagementClient::AuthGetCurrentUser, pb::Empty(), "fail to get current user: ",
                      [](const pb::User& u) { return userText(u, Phone::kWhenPresent); });
}

Err userCreate(cmdline::Command&) {
  pb::User_Create req;
  req.set_username(username);
  req.set_password(password);
  req.set_email(email);
  // mutable_phone creates the submessage, so the request carries a phone even when neither flag
  // was given: it is sent as an empty `{}` and not left out.
  req.mutable_phone()->set_country_code(countryCode);
  req.mutable_phone()->set_number(phoneNumber);
  return callQuietly(&ManagementClient::CreateUser, req, "fail to create new user: ");
}

Err userDelete(cmdline::Command&) {
  pb::User_ID req;
  req.set_id(accountID);
  return callQuietly(&ManagementClient::DeleteUser, req, "fail to delete user: ");
}

Err userShowAll(cmdline::Command&) {
  // Without `--service` the list stays empty and is sent that way; the choice of users is then the
  // controller's.
  pb::Node_Service_Names req;
  for (const auto& s : serviceNames) req.add_service_names(s);
  return callAndPrint(&ManagementClient::ListUsers, req, "Failed:", userListText);
}

Err userShowID(cmdline::Command&) {
  pb::User_GetReq req;
  req.set_service(service);
  req.add_ids(accountID);
  auto r = callOnce(&ManagementClient::GetUsersByIDs, req, "Failed:");
  if (!r) return r.error();
  // One ID was asked for, so just one user is a usable answer. An empty reply and one with two
  // users both end as "user not found" with a failing status, although the call itself succeeded.
  if (r->users_size() != 1) {
    std::cout << Sprintf("user not found: %s\n", accountID);
    return cmdline::kAlreadyReported;
  }
  std::cout << userText(r->users(0), Phone::kWhenFilled);
  return Err();
}

// Exchanges the cached pair for a new one. The request needs both old tokens, and conf is changed
// only after the call succeeded, so a refused refresh leaves memory and file as they were. The
// write comes last and shares the label, so its failure reads like a failed call.
Err userTokenRefresh(cmdline::Command&) {
  pb::Auth_Tokens req;
  req.set_access_token(conf.Token.AccessToken);
  req.set_refresh_token(conf.Token.RefreshToken);
  constexpr char kLabel[] = "fail to refresh token: ";
  auto r = callOnce(&ManagementClient::AuthRefreshToken, req, kLabel);
  if (!r) return r.error();
  conf.SetToken(r->access_token(), r->refresh_token());
  if (Err e = conf.WriteToConf()) return Failed(std::cout, kLabel, e);
  return Err();
}

Err userPasswordReset(cmdline::Command&) {
  pb::Auth_ResetPassword req;
  req.set_account_id(accountID);
  req.set_password(password);
  return callQuietly(&ManagementClient::AuthResetPassword, req, "fail to reset password: ");
}

// The one access of a group's create or update request.
pb::UserGroup_Access groupAccess(const std::vector<std::string>& nets) {
  // The request has one access without a service. Each create or update carries the operations
  // from the flags, while the networks come from the caller because groupUpdate may take them from
  // the stored group.
  pb::UserGroup_Access a;
  for (const auto& n : nets) a.add_networks(n);
  for (const auto& o : operations) a.add_operations(o);
  return a;
}

Err groupCreate(cmdline::Command&) {
  pb::UserGroup_Create req;
  req.set_name(groupName);
  req.set_remark(remark);
  *req.add_accesses() = groupAccess(networks);
  return callQuietly(&ManagementClient::CreateUserGroup, req, "fail to create new group: ");
}

// The controller replaces a group's whole rule with an update, so what the user
// did not give is taken from the stored group; `--networks ""` alone clears them.
Err groupUpdate(cmdline::Command& self) {
  constexpr char kLabel[] = "fail to update group: ";
  std::string rem = remark;
  std::vector<std::string> nets = networks;
  // `--networks ""` arrives as a list with one empty string. It is emptied here so that no blank
  // network ID is sent; since the flag still counts as changed, the stored networks are not filled
  // in below.
  if (nets.size() == 1 && nets[0].empty()) nets.clear();
  // Changed tells a flag that was not given from one given as empty: `--remark ""` clears the
  // remark, while leaving the flag out keeps it. With both flags given nothing is missing, and the
  // reading call is skipped.
  if (!self.Changed("remark") || !self.Changed("networks")) {
    pb::UserGroup_GetReq get;
    get.add_user_group_names(groupName);
    auto stored = callOnce(&ManagementClient::GetUserGroups, get, kLabel);
    if (!stored) return stored.error();
    // If the group is not found, the update goes out with just what the flags held, and the
    // controller decides about it.
    if (stored->groups_size() > 0) {
      const pb::UserGroup& g = stored->groups(0);
      if (!self.Changed("remark")) rem = g.remark();
      // `nets` is still empty at this point, as the flag was not given. The networks of all stored
      // accesses are gathered into one list because the update sends a single access.
      if (!self.Changed("networks"))
        for (const auto& a : g.accesses()) nets.insert(nets.end(), a.networks().begin(), a.networks().end());
    }
  }
  pb::UserGroup_Update req;
  req.set_name(groupName);
  req.set_remark(rem);
  *req.add_accesses() = groupAccess(nets);
  return callQuietly(&ManagementClient::UpdateUserGroup, req, kLabel);
}

Err groupDelete(cmdline::Command&) {
  pb::UserGroup_Name req;
  req.set_user_group_name(groupName);
  return callQuietly(&ManagementClient::DeleteUserGroup, req, "fail to delete group: ");
}

// Adding and removing members take the same request, so both build it here and differ only in the
// method called and the label.
pb::UserGroup_UserReq userReq() {
  pb::UserGroup_UserReq req;
  req.set_user_group_name(groupName);
  for (const auto& id : accountIDs) req.add_account_ids(id);
  return req;
}

Err groupAddUser(cmdline::Command&) {
  return callQuietly(&ManagementClient::AddUsersToGroup, userReq(), "fail to add user to group: ");
}

Err groupRemoveUser(cmdline::Command&) {
  return callQuietly(&ManagementClient::RemoveUsersFromGroup, userReq(), "fail to remove user from group: ");
}

Err groupShowAll(cmdline::Command&) {
  return callAndPrint(&ManagementClient::ListUserGroups, pb::Empty(), "Failed:", groupNamesText,
                      DialFailure::kDated);
}

Err groupShowOne(cmdline::Command&) {
  pb::UserGroup_GetReq req;
  req.add_user_group_names(groupName);
  auto r = callOnce(&ManagementClient::GetUserGroups, req, "Failed:", DialFailure::kDated);
  if (!r) return r.error();
  // An empty reply is a successful call without a match, so it needs its own message and failing
  // status. When several groups come back, only the first is printed.
  if (r->groups_size() == 0) {
    std::cout << "Group not found\n";
    return cmdline::kAlreadyReported;
  }
  std::cout << groupText(r->groups(0));
  return Err();
}

// Shared by the three stats commands; metrics has a label of its own.
constexpr std::string_view kStats = "fail to get stats: ";

pb::Network_Id networkIDReq() {
  pb::Network_Id req;
  req.set_network_id(networkID);
  return req;
}

pb::Node_Service_Stats_GetReq serviceStatsReq() {
  pb::Node_Service_Stats_GetReq req;
  req.set_network_id(networkID);
  for (const auto& s : serviceNames) req.add_service_names(s);
  return req;
}

pb::Node_Service_Metrics_GetReq metricsReq() {
  pb::Node_Service_Metrics_GetReq req;
  req.set_network_id(networkID);
  req.set_service_name(serviceName);
  return req;
}

// Create and update share these flags. groupUpdate asks for "networks" and "remark" by name
// through Changed, so renaming either here must be done there too. Operations are required, which
// is why an update never has to fetch them from the stored group.
void groupFlags(cmdline::Command& c) {
  c.Flags().Text(&groupName, "name", "Set the group name").Required();
  c.Flags().TextList(&operations, "operations", "Set the group operations (view | manage)").Required();
  // TextList takes each occurrence as one value and does not split at commas: `--operations
  // view,create` is the single operation "view,create". Several values need the flag repeated.
  c.Flags().TextList(&networks, "networks", "Set the group network IDs, necessary for type 2");
  c.Flags().Text(&remark, "remark", "Set the group remark");
}

void memberFlags(cmdline::Command& c) {
  // CommaList, unlike TextList, splits each occurrence as a comma-separated record: `--accountID
  // a,b --accountID c` gives a, b and c, and quotes keep a comma inside one value.
  c.Flags().CommaList(&accountIDs, "accountID", "Set the accountID (array)").Required();
  c.Flags().Text(&groupName, "group", "Set the user group").Required();
}

// Returns the command it was given, so that a caller can chain further flags such as `--services`.
cmdline::Command& networkFlag(cmdline::Command& c) {
  c.Flags().Text(&networkID, "id", "Set the network ID").Required();
  return c;
}

}  // namespace

// Takes text because the group list is keyed by it; groupText converts its enum first. Unlisted
// values pass through, so a type added to the protocol later still shows as its number.
std::string groupTypeTrans(const std::string& type) {
  if (type == "0") return "unknown";
  if (type == "1") return "service";
  if (type == "2") return "network";
  return type;
}

void addBasicCommand(cmdline::Command& root) {
  // The name no-help leaves the word help unmatched, so typing it ends as an unknown command, and
  // the hidden mark keeps this entry out of the command list.
  auto help = std::make_unique<cmdline::Command>("no-help");
  help->hidden = true;
  root.SetHelpCommand(std::move(help));

  auto& info = root.AddCommand(NewCommand("info", "zerrac info", "Show zerra controller information"));
  // Args::Any makes `info get x y` run like `info get`; the extra words are accepted and ignored.
  addLeaf(info, "get", "zerrac info get", "Get zerra controller information", "zerracli info get", infoGet)
      .args = cmdline::Args::Any();
  addLeaf(info, "updatePort", "zerrac update port", "Update zerra controller port",
          "zerracli info updatePort --port 52762", updatePort)
      .Flags()
      .Int(&port, "port", "port")
      .Required();
}

// The leaves are mounted with their flags, but no value is read here. Flags marked Required are
// checked before the action runs, so the actions do not test for missing ones; the others may
// reach them as empty text.
void addUserCommand(cmdline::Command& root) {
  auto& user = root.AddCommand(NewCommand("user", "ZERRA user control", "Control the zerra user"));
  addLeaf(user, "login", "login zerra user", "", "", userLogin);
  addLeaf(user, "logout", "logout zerra user", "", "", userLogout);
  addLeaf(user, "info", "get user info", "", "", userInfo);
  auto& create =
      addLeaf(user, "create", "create zerra user", "",
              "zerracli user create --username 6fb34988-f132-4bc7-87ed-45b2a35588ba --password <PASSWORD> "
              "--email \"user@example.com\" --countryCode 86 --phoneNumber 13800138000",
              userCreate);
  create.Flags().Text(&username, "username", "Set the username").Required();
  create.Flags().Text(&password, "password", "Set the password").Required();
  create.Flags().Text(&email, "email", "Set the email");
  create.Flags().Text(&countryCode, "countryCode", "Set the country code");
  create.Flags().Text(&phoneNumber, "phoneNumber", "Set the phone number");
  addLeaf(user, "delete", "delete zerra user", "",
          "zerracli user delete --accountID 6fb34988-f132-4bc7-87ed-45b2a35588ba", userDelete)
      .Flags()
      .Text(&accountID, "accountID", "Set the accountID")
      .Required();

  auto& show = user.AddCommand(NewCommand("show", "show zerra user"));
  addLeaf(show, "all", "show all zerra user",
          "show all zerra user, if service is not specified, show ZERRA users only",
          "zerracli user show all --service brantel --service zerra", userShowAll)
      .Flags()
      .TextList(&serviceNames, "service", "Filter user service");
  auto& id = addLeaf(
      show, "id", "show zerra user by id",
      "show zerra user by id, if service is not specified, show ZERRA users only",
      "zerracli user show id --accountID 6fb34988-f132-4bc7-87ed-45b2a35588ba --service brantel", userShowID);
  id.Flags().Text(&accountID, "accountID", "Set the accountID").Required();
  id.Flags().Text(&service, "service", "Set the service");

  addLeaf(user, "tokenRefresh", "refresh token", "", "zerracli user tokenRefresh", userTokenRefresh);
  auto& reset =
      addLeaf(user, "passwordReset", "reset password", "",
              "zerracli user passwordReset --accountID 6fb34988-f132-4bc7-87ed-45b2a35588ba --password "
              "<PASSWORD>",
              userPasswordReset);
  reset.Flags().Text(&accountID, "accountID", "Set the accountID").Required();
  reset.Flags().Text(&password, "password", "Set the password").Required();
}

void addGroupCommand(cmdline::Command& root) {
  auto& group =
      root.AddCommand(NewCommand("usergroup", "ZERRA user group control", "Control the zerra group"));
  groupFlags(addLeaf(group, "create", "create zerra user group", "",
                     "zerracli usergroup create --name testGroupName1 --operations view --operations create "
                     "--networks xxx-xxx-xxx --networks xxx-xxx-xxx",
                     groupCreate));
  groupFlags(addLeaf(group, "update", "update one zerra group", "",
                     "zerracli usergroup update --name testGroupName1 --operations view --operations create "
                     "--networks xxx-xxx-xxx --networks xxx-xxx-xxx",
                     groupUpdate));
  addLeaf(group, "delete", "delete one zerra group", "", "zerracli usergroup delete --group testGroupName1",
          groupDelete)
      .Flags()
      .Text(&groupName, "group", "Set the group name")
      .Required();
  memberFlags(addLeaf(group, "addUser", "add zerra user to the group", "",
                      "zerracli usergroup addUser --group testGroupName1 --accountID "
                      "6fb34988-f132-4bc7-87ed-45b2a35588ba --accountID 0384d5df-68da-489a-a47d-96e335297116",
                      groupAddUser));
  memberFlags(addLeaf(group, "removeUser", "remove zerra user from the group", "",
                      "zerracli usergroup removeUser --group testGroupName1 --accountID "
                      "6fb34988-f132-4bc7-87ed-45b2a35588ba --accountID 0384d5df-68da-489a-a47d-96e335297116",
                      groupRemoveUser));
  // `show` has no action of its own and only groups its two leaves. They report a missing
  // connection through the dated log, unlike the other group commands.
  auto& show = group.AddCommand(NewCommand("show", "show zerra user group"));
  addLeaf(show, "all", "show all zerra user group", "", "zerracli usergroup show all", groupShowAll);
  addLeaf(show, "one", "show one zerra user group", "", "zerracli usergroup show one --group testGroupName1",
          groupShowOne)
      .Flags()
      .Text(&groupName, "group", "Set the user group")
      .Required();
}

void addStatsCommand(cmdline::Command& root) {
  auto& stats = root.AddCommand(NewCommand("stats", "Statistics"));
  networkFlag(addLeaf(stats, "network", "Show the stats in the network", "",
                      "zerracli stats network --id xxx-xxx-xxx", [](cmdline::Command&) {
                        // The request is built inside the lambda, when the command runs. Building
                        // it while mounting would capture networkID before parsing and send an
                        // empty ID.
                        return callAndPrint(&ManagementClient::GetStatsOfNetwork, networkIDReq(), kStats,
                                            networkStatsText);
                      }));
  networkFlag(addLeaf(stats, "nodes", "Show the node state stats in the network", "",
                      "zerracli stats nodes --id xxx-xxx-xxx", [](cmdline::Command&) {
                        return callAndPrint(&ManagementClient::GetStatsOfNodes, networkIDReq(), kStats,
                                            nodeStatsText);
                      }));
  networkFlag(addLeaf(stats, "services", "Show the service state stats in the network", "",
                      "zerracli stats services --id xxx-xxx-xxx --services zerra --services brantel",
                      [](cmdline::Command&) {
                        return callAndPrint(&ManagementClient::GetStatsOfServices, serviceStatsReq(), kStats,
                                            serviceStatsText);
                      }))
      .Flags()
      .TextList(&serviceNames, "services", "Set the node group services")
      .Required();
  // This leaf asks about one service, so `--service` is a single text flag bound to serviceName,
  // whereas `stats services` takes the repeatable `--services`.
  networkFlag(addLeaf(stats, "metrics", "Show the metrics of a service", "",
                      "zerracli stats metrics --id xxx-xxx-xxx --service zerra",
                      [](cmdline::Command&) {
                        return callAndPrint(&ManagementClient::GetMetricsOfService, metricsReq(),
                                            "fail to get metrics: ", metricsText);
                      }))
      .Flags()
      .Text(&serviceName, "service", "Set the service name")
      .Required();
}

}  // namespace zerra::cli::cmd
