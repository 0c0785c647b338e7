// The IAM side of start-up: the client and the "zerra" service, the administrator
// groups and the default administrator, over the core fixture's recording IAM client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "controller/server/server.h"
#include "iamdriver/tarnel.h"
#include "modules/errors/errors.h"
#include "testing/fixture/core.h"
#include "testing/fixture/idle_plugin.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/server.h"
#include "testing/iam/server.h"

namespace zerra::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Call = testing::FakeIAMClient::Call;
using iamdriver::structs::Access;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

// Code carried by the scripted failures. The tests expect it in log lines and as the code of
// Start's error, so it has to differ from codes that start-up makes itself, such as
// "shared.service.not_found".
constexpr char kFailCode[] = "iam.test.failure";

// Arranges that the IAM calls `op` naming `arg` (every call when empty) fail with kFailCode.
std::function<void(testing::CoreFixture&)> FailOp(std::string op, std::string arg = {}) {
  // Both strings are captured by copy, since the returned function runs later in a case loop, when
  // the parameters of FailOp are gone.
  return [op, arg](testing::CoreFixture& c) {
    c.iam->Fail(op, testing::FakeIAMClient::Error(kFailCode, "refused"), arg);
  };
}

// Asserts that the lines appear in the text in this order.
void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines) {
  // The search goes on just behind the previous hit, so a line given twice needs two occurrences:
  // "admin group found" listed twice passes for two groups and fails for one.
  size_t at = 0;
  for (const auto& line : lines) {
    size_t next = text.find(line, at);
    // The fatal assertion leaves this helper, not the calling test. It also keeps npos out of the
    // sum below, which would wrap around to a small offset.
    ASSERT_NE(next, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = next + line.size();
  }
}

// The answer of Init is the IAM error, adopted by the controller's error instance.
void ExpectAdopted(const Err& err, const std::string& code) {
  EXPECT_EQ(errors::CodeOf(err), code) << err.Message();
  auto record = err.As<errors::Error>();
  // Keeps the lines below from using an absent record. As in the other helpers, a failure returns
  // from here and the calling test continues.
  ASSERT_TRUE(record);
  ASSERT_FALSE(record->Chain.empty());
  // Only the last entry is compared, because the entries before it depend on where the error was
  // made.
  EXPECT_EQ(record->Chain.back(), "zerra");
}

// A plug-in that records its Stop and Finish.
class RecordingPlugin : public testing::IdlePlugin {
 public:
  void Finish() override { add("Finish"); }
  Err Stop() override {
    add("Stop");
    return {};
  }
  // Hands out a copy made under the lock, so a test can compare it without holding mu_.
  std::vector<std::string> Events() {
    std::lock_guard g(mu_);
    return events_;
  }

 private:
  void add(std::string e) {
    std::lock_guard g(mu_);
    events_.push_back(std::move(e));
  }
  // Guards events_, which Stop, Finish and Events may touch from different threads.
  std::mutex mu_;
  std::vector<std::string> events_;
};

// Runs one table through operationMatches and scopeMatches, which have to agree. The list is cut
// at each semicolon and a piece must equal the expected text byte for byte, with no trimming and
// no folding of case. Empty pieces count: "a;;b" gives "a", "" and "b" and so matches an empty
// expected text, while "view" has no empty piece and does not.
TEST(AccessMatch, SplitsAtEverySemicolonAndComparesBytes) {
  struct Case {
    std::string list, expected;
    bool match;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"a;;b", "", true},
      {"view;manage", "manage", true},
      {"manage", "manage", true},
      {"Manage", "manage", false},
      {"manage ", "manage", false},
      {" manage", "manage", false},
      {"a;zerra;", "zerra", true},
      {"zerr", "zerra", false},
      {"zerra-x", "zerra", false},
      {"view", "", false},
      {";", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(operationMatches(c.list, c.expected), c.match)
        << '"' << c.list << "\" ~ \"" << c.expected << '"';
    EXPECT_EQ(scopeMatches(c.list, c.expected), c.match) << '"' << c.list << "\" ~ \"" << c.expected << '"';
  }
}

// Compares what the client factory receives with the configured values, then the calls that
// follow. ServiceList has to come first and ServiceMfaSet second; the remaining two are the
// GroupExists questions for "zerra" and "alpha".
TEST(IAMStartUp, ConnectsWithTheConfiguredTransportThenSetsMfaBeforeAnyGroupCall) {
  testing::CoreFixture core;
  core.conf.IAM.Host = "iam.example";
  core.conf.IAM.Port = 7443;
  core.conf.IAM.MFA = true;
  core.conf.IAM.MTLS.Enabled = true;
  core.conf.IAM.MTLS.ServerCA = "ca-pem";
  core.conf.IAM.MTLS.ClientPEM = "cert-pem";
  core.conf.IAM.MTLS.ClientKey = "key-pem";
  // These three are filled by the factory through reference captures, so they must live until
  // Start has returned.
  std::string host;
  uint16_t port = 0;
  iamdriver::structs::TLSConfig tls;
  core.options.NewIAMClient =
      [&](const std::string& h, uint16_t p,
          const iamdriver::structs::TLSConfig& t) -> Result<std::shared_ptr<iamdriver::Client>> {
    // Copies the arguments out, because the references are good only during the call.
    host = h, port = p, tls = t;
    // Answering the fixture's own client keeps the later calls visible in core.iam.
    return core.iam;
  };
  // One plug-in next to "zerra" makes two services with an admin group, hence two questions and
  // two "admin group found" lines below.
  core.AddService("alpha", std::make_shared<RecordingPlugin>());
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();

  EXPECT_EQ(host, "iam.example");
  EXPECT_EQ(port, 7443);
  EXPECT_TRUE(tls.VerifyServer);
  EXPECT_TRUE(tls.UseClientCert);
  EXPECT_EQ(tls.ServerName, "");
  EXPECT_EQ(tls.CaCertBlock, "ca-pem");
  EXPECT_EQ(tls.CertPEMBlock, "cert-pem");
  EXPECT_EQ(tls.KeyPEMBlock, "key-pem");
  // Compares pointers: the server has to keep the very client that the factory returned.
  EXPECT_EQ((*srv)->IamServer, core.iam);

  const std::vector<std::string> ops = core.iam->Ops();
  // With fewer than two calls the indexed reads and ops.begin() + 2 below would run past the end.
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(core.iam->Calls()[0], (Call{"ServiceList", {}}));
  EXPECT_EQ(core.iam->Calls()[1], (Call{"ServiceMfaSet", {"zerra", "true"}}));
  // Every group is there already: one question per service, nothing made.
  EXPECT_THAT(std::vector<std::string>(ops.begin() + 2, ops.end()),
              ElementsAre("GroupExists", "GroupExists"));
  ExpectInOrder(core.logs.Read("rlog"), {"Initialize network topology successfully", "admin group found",
                                         "admin group found", "Initialize IAM successfully"});
}

// Leaves the fixture's IAM settings alone. The two flags must be false, and ServiceMfaSet still
// goes out, carrying "false", so a server that had MFA forced on would be switched back.
TEST(IAMStartUp, WithoutMutualTLSTheTransportIsPlain) {
  testing::CoreFixture core;
  iamdriver::structs::TLSConfig tls;
  // Both flags start as true, so the checks below can pass only if the factory was really called
  // and handed over false.
  tls.VerifyServer = tls.UseClientCert = true;
  core.options.NewIAMClient =
      [&](const std::string&, uint16_t,
          const iamdriver::structs::TLSConfig& t) -> Result<std::shared_ptr<iamdriver::Client>> {
    tls = t;
    return core.iam;
  };
  ASSERT_TRUE(core.Start());
  EXPECT_FALSE(tls.VerifyServer);
  EXPECT_FALSE(tls.UseClientCert);
  // The certificate blocks have to be absent here; a block that is present but empty would fail.
  EXPECT_FALSE(tls.CaCertBlock);
  EXPECT_FALSE(tls.CertPEMBlock);
  EXPECT_FALSE(tls.KeyPEMBlock);
  EXPECT_EQ(core.iam->Calls()[1], (Call{"ServiceMfaSet", {"zerra", "false"}}));
}

// Each row breaks one step of connecting: building the client, ServiceList, ServiceMfaSet, or
// finding "zerra" among the listed services. Start must fail with the row's code after logging the
// row's lines in order, first the step's own line and then the general "fail to load iam".
TEST(IAMStartUp, ConnectionFailuresLogTheirLinesAndAnswerTheAdoptedError) {
  struct Case {
    std::string name;
    std::function<void(testing::CoreFixture&)> arrange;
    // Expected log lines in order. A single entry means that the failure has no step line of its
    // own, which the loop checks separately.
    std::vector<std::string> lines;
    std::string code;
  };
  const std::string load = "[ERROR]: fail to load iam due to: ";
  // Declared ahead of the table because the second row holds a reference to it and reads the port
  // while the loop runs.
  const testing::ClosedPort closed;
  const std::vector<Case> cases = {
      {"the factory fails",
       [](testing::CoreFixture& c) {
         c.options.NewIAMClient =
             [](const std::string&, uint16_t,
                const iamdriver::structs::TLSConfig&) -> Result<std::shared_ptr<iamdriver::Client>> {
           return Fail(testing::FakeIAMClient::Error(kFailCode, "no route"));
         };
       },
       {"[ERROR]: fail to create iam instance due to: " + std::string(kFailCode), load + kFailCode},
       kFailCode},
      {"the driver's client finds no IAM server",
       [&closed](testing::CoreFixture& c) {
         // Without the fixture's factory a connection is really attempted, here to a closed
         // loopback port, so this row expects another code than kFailCode.
         c.options.NewIAMClient = nullptr;
         c.conf.IAM.Host = "127.0.0.1";
         c.conf.IAM.Port = static_cast<uint16_t>(closed.port());
       },
       {"[ERROR]: fail to create iam instance due to: shared.system.internal", load + "shared.system.internal"},
       "shared.system.internal"},
      {"ServiceList fails",
       [](testing::CoreFixture& c) { c.iam->Fail("ServiceList", testing::FakeIAMClient::Error(kFailCode)); },
       {"[ERROR]: fail to register iam due to: " + std::string(kFailCode), load + kFailCode},
       kFailCode},
      {"ServiceMfaSet fails",
       [](testing::CoreFixture& c) {
         c.iam->Fail("ServiceMfaSet", testing::FakeIAMClient::Error(kFailCode));
       },
       {"[ERROR]: fail to register iam due to: " + std::string(kFailCode), load + kFailCode},
       kFailCode},
      {"zerra is not listed",
       [](testing::CoreFixture& c) {
         // ServiceList succeeds here, but its answer names only another service. Start-up has to
         // notice this itself, with no failing call to report.
         c.iam->SetServices({{"other", true}});
       },
       {load + "shared.service.not_found"},
       "shared.service.not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CoreFixture core;
    c.arrange(core);
    auto srv = core.Start();
    ASSERT_FALSE(srv);
    ExpectAdopted(srv.error(), c.code);
    const std::string rlog = core.logs.Read("rlog");
    ExpectInOrder(rlog, c.lines);
    // For the unlisted service neither step line may appear, and the error has to say in its Meta
    // which service was not found.
    if (c.lines.size() == 1) {
      EXPECT_THAT(rlog, Not(HasSubstr("fail to register iam")));
      EXPECT_THAT(rlog, Not(HasSubstr("fail to create iam instance")));
      auto record = srv.error().As<errors::Error>();
      ASSERT_TRUE(record);
      EXPECT_EQ(record->Meta, (std::map<std::string, std::string>{{"service", "zerra"}}));
    }
    // A failed connection ends start-up before the first admin group is looked at and before data
    // is loaded.
    EXPECT_TRUE(core.iam->Calls("GroupExists").empty());
    EXPECT_THAT(rlog, Not(HasSubstr("fail to load data")));
  }
}

// The calls naming one service's admin group or access, in order.
std::vector<Call> GroupCallsOf(const testing::FakeIAMClient& iam, const std::string& service) {
  std::vector<Call> out;
  // Group and access calls carry the service first and the name second, as in {"zerra",
  // "alpha-admin"}, so args[1] decides. The size check skips calls with fewer arguments, such as
  // ServiceList. AccessGrantToGroup is caught by its group name; an AccountJoinGroup to the admin
  // group would be caught too, so use this where no administrator is configured.
  for (const Call& c : iam.Calls())
    if (c.args.size() >= 2 && (c.args[1] == service + "-admin" || c.args[1] == service + "-admin-access"))
      out.push_back(c);
  return out;
}

// Drops the arguments but keeps order and repeats, so a call made twice shows up twice.
std::vector<std::string> OpsOf(const std::vector<Call>& calls) {
  std::vector<std::string> out;
  for (const Call& c : calls) out.push_back(c.op);
  return out;
}

// With nothing there, each service goes through the same five calls: ask for the group, ask for
// the access, create the access, create the group, grant. The groups of plug-ins are kept in
// "zerra" too; the service itself appears as the scope of its access.
TEST(IAMStartUp, MakesTheMissingAdminGroupsOfZerraAndEveryPlugIn) {
  testing::CoreFixture core;
  // Otherwise the recording client reports the groups as present, and start-up would create
  // nothing.
  core.iam->ClearExisting();
  core.AddService("alpha", std::make_shared<RecordingPlugin>());
  core.AddService("beta", std::make_shared<RecordingPlugin>());
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  for (const std::string s : {"zerra", "alpha", "beta"}) {
    SCOPED_TRACE(s);
    // For "alpha" this gives "alpha-admin" and "alpha-admin-access".
    const std::string group = s + "-admin", access = group + "-access";
    EXPECT_THAT(
        GroupCallsOf(*core.iam, s),
        ElementsAre(Call{"GroupExists", {"zerra", group}}, Call{"AccessExists", {"zerra", access}},
                    Call{"AccessCreate", {"zerra", access, s, "view;manage", "<none>"}},
                    Call{"GroupCreate", {"zerra", group, "", "", R"({"Type":1,"Remark":""})", "<none>"}},
                    Call{"AccessGrantToGroup", {"zerra", group, access}}));
  }
  // "zerra" comes first.
  EXPECT_EQ(core.iam->Calls()[2], (Call{"GroupExists", {"zerra", "zerra-admin"}}));
  const std::string rlog = core.logs.Read("rlog");
  EXPECT_THAT(rlog, HasSubstr("Initialize IAM successfully"));
  EXPECT_THAT(rlog, Not(HasSubstr("[ERROR]")));

  // A second start finds what the first made.
  core.iam->ClearCalls();
  ASSERT_TRUE(core.Restart());
  // The record was cleared but the groups were not, so this is the restart alone: one GroupExists
  // each for "zerra", "alpha" and "beta", and no creation.
  EXPECT_THAT(core.iam->Ops(),
              ElementsAre("ServiceList", "ServiceMfaSet", "GroupExists", "GroupExists", "GroupExists"));
}

// Varies what start-up meets at "alpha" while "zerra" and "beta" have nothing yet. A failing call
// ends the sequence at that point: when GroupCreate fails, the access made just before stays and
// no grant follows. A failure at alpha has to stop both plug-ins, Stop before Finish, including
// "beta", whose group was not reached.
TEST(IAMStartUp, AdminGroupCasesAndFailuresStopThePlugIns) {
  struct Case {
    std::string name;
    std::function<void(testing::CoreFixture&)> arrange;
    // Operations on alpha's admin group and access, up to and including the one that fails.
    std::vector<std::string> alphaOps;
    std::string line;  // in the runtime log
    bool fails;
  };
  const std::vector<std::string> everything = {"GroupExists", "AccessExists", "AccessCreate", "GroupCreate",
                                               "AccessGrantToGroup"};
  const std::vector<Case> cases = {
      {"group exists",
       [](testing::CoreFixture& c) { c.iam->AddGroup("zerra", "alpha-admin"); },
       {"GroupExists"},
       "[DEBUG]: alpha admin group found",
       false},
      {"access exists",
       [](testing::CoreFixture& c) { c.iam->AddAccess("zerra", "alpha-admin-access"); },
       {"GroupExists", "AccessExists", "GroupCreate", "AccessGrantToGroup"},
       "[DEBUG]: alpha admin group access found",
       false},
      {"the exists questions fail",
       [](testing::CoreFixture& c) {
         // Given no argument, these fail for each service. Start-up takes a failed question as
         // "not there" and goes on to create, so the row expects the full sequence and a
         // successful start.
         FailOp("GroupExists")(c);
         FailOp("AccessExists")(c);
       },
       everything, "Initialize IAM successfully", false},
      {"AccessCreate fails",
       FailOp("AccessCreate", "alpha-admin-access"),
       {"GroupExists", "AccessExists", "AccessCreate"},
       std::string("[ERROR]: fail to create alpha admin group access, err = ") + kFailCode,
       true},
      {"GroupCreate fails",
       FailOp("GroupCreate", "alpha-admin"),
       {"GroupExists", "AccessExists", "AccessCreate", "GroupCreate"},
       std::string("[ERROR]: fail to create alpha admin group, err = ") + kFailCode,
       true},
      {"AccessGrantToGroup fails", FailOp("AccessGrantToGroup", "alpha-admin"), everything,
       std::string("[ERROR]: fail to bind admin group with admin access, err = ") + kFailCode, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture per row keeps the calls, log lines and scripted failures of one row out of the
    // next.
    testing::CoreFixture core;
    // Has to come before arrange, which may add a group or an access that must still be there at
    // Start.
    core.iam->ClearExisting();
    c.arrange(core);
    auto alpha = std::make_shared<RecordingPlugin>(), beta = std::make_shared<RecordingPlugin>();
    core.AddService("alpha", alpha);
    core.AddService("beta", beta);
    auto srv = core.Start();
    EXPECT_EQ(OpsOf(GroupCallsOf(*core.iam, "alpha")), c.alphaOps);
    const std::string rlog = core.logs.Read("rlog");
    EXPECT_THAT(rlog, HasSubstr(c.line));
    if (!c.fails) {
      ASSERT_TRUE(srv) << srv.error().Message();
      // Whatever alpha already has, "zerra" must still get its own group.
      EXPECT_THAT(OpsOf(GroupCallsOf(*core.iam, "zerra")), ::testing::Contains("GroupCreate"));
      // After a successful start the plug-in is in use, so it must have seen neither Stop nor
      // Finish.
      EXPECT_TRUE(alpha->Events().empty());
      continue;
    }
    ASSERT_FALSE(srv);
    ExpectAdopted(srv.error(), kFailCode);
    EXPECT_THAT(rlog, Not(HasSubstr("Initialize IAM successfully")));
    EXPECT_THAT(alpha->Events(), ElementsAre("Stop", "Finish"));
    EXPECT_THAT(beta->Events(), ElementsAre("Stop", "Finish"));
  }
}

// The default administrator's account calls, short: "create", "join <group>", "add <service>".
std::vector<std::string> AdminCalls(const testing::FakeIAMClient& iam) {
  std::vector<std::string> out;
  // Look-ups such as AccountGet and AccountAccessList are left out, so the rows compare changes
  // only. The group is the second argument of a join, the service the first argument of an add.
  for (const Call& c : iam.Calls()) {
    if (c.op == "AccountCreateNormal") out.push_back("create");
    if (c.op == "AccountJoinGroup") out.push_back("join " + c.args[1]);
    if (c.op == "AccountAddToService") out.push_back("add " + c.args[0]);
  }
  return out;
}

// Copied into each fixture, so a row can change its own copy. The tests using it load no plug-in
// "alpha"; naming the service here is enough for the add and join calls.
const controller::config::Admin kAdmin{
    .CreateWhenStart = true, .Name = "root", .Password = "pw-1", .Services = {"alpha"}};

// Compares the whole rest of the record from AccountGet on, so one call too many fails as well.
// Before each service the account's rules are read: for "zerra" a join follows, for "alpha" an add
// to the service and then a join. Both joins are made in "zerra", where the admin groups are kept.
TEST(DefaultAdmin, IsCreatedWithoutValidationAndJoinsTheGroupsWhenNotFound) {
  testing::CoreFixture core;
  core.conf.Admin = kAdmin;
  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  // The local copy makes sure that both iterators below belong to one vector.
  const std::vector<Call> calls = core.iam->Calls();
  auto from = std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.op == "AccountGet"; });
  ASSERT_NE(from, calls.end());
  EXPECT_THAT(std::vector<Call>(from, calls.end()),
              ElementsAre(Call{"AccountGet", {"zerra", "", "root", "", "", ""}},
                          Call{"AccountCreateNormal",
                               {"zerra", "root", "", "<none>", "pw-1", "", "", "true", "<none>", "", "true"}},
                          Call{"AccountAccessList", {"zerra", "account-1"}},
                          Call{"AccountJoinGroup", {"zerra", "zerra-admin", "account-1"}},
                          Call{"AccountAccessList", {"zerra", "account-1"}},
                          Call{"AccountAddToService", {"alpha", "account-1"}},
                          Call{"AccountJoinGroup", {"zerra", "alpha-admin", "account-1"}}));
  EXPECT_THAT(core.logs.Read("rlog"), Not(HasSubstr("default admin")));
}

// The rows cover whether the account has to be created, which rights it already holds and which
// failures end start-up. A rule listed under "zerra" with the service in its scope and "manage"
// among its operations spares the joining for that service. A failed look-up or creation gives
// only a warning, while a failed add or join makes Start fail.
TEST(DefaultAdmin, LooksUpCreatesAndJoinsAsItsRulesSay) {
  const std::vector<std::string> all = {"join zerra-admin", "add alpha", "join alpha-admin"};
  const std::vector<std::string> allNew = {"create", "join zerra-admin", "add alpha", "join alpha-admin"};
  // What remains for an account that already manages "zerra" but not "alpha".
  const std::vector<std::string> alphaOnly = {"add alpha", "join alpha-admin"};
  // An existing account "root" whose rules are listed under `key`.
  auto rule = [](std::string key, std::string scope, std::string operation) {
    // Copies the strings, because the function made here runs long after the call to rule has
    // returned.
    return [=](testing::CoreFixture& c) {
      c.iam->AddAccount("root", "id-1");
      c.iam->SetAccesses("id-1", {{key, {Access{.AccessName = "r", .Scope = scope, .Operation = operation}}}});
    };
  };
  struct Case {
    std::string name;
    std::function<void(testing::CoreFixture&)> arrange;
    std::vector<std::string> calls;
    std::string line;  // "": no line about the default admin
    bool fails = false;
  };
  const std::vector<Case> cases = {
      {"create_when_start off",
       [](testing::CoreFixture& c) { c.conf.Admin.CreateWhenStart = false; },
       {},
       ""},
      {"look-up fails with another code", FailOp("AccountGet"), allNew,
       std::string("[WARN ]: fail to look up default admin, err = ") + kFailCode},
      {"creation fails",
       FailOp("AccountCreateNormal"),
       {"create"},
       std::string("[WARN ]: fail to create default admin, err = ") + kFailCode},
      {"password empty",
       [](testing::CoreFixture& c) { c.conf.Admin.Password = ""; },
       {},
       "[WARN ]: fail to create default admin, err = admin.password is empty"},
      {"manages zerra", rule("zerra", "zerra", "view;manage"), alphaOnly, ""},
      {"operation Manage", rule("zerra", "zerra", "Manage"), all, ""},
      {"operation ' manage'", rule("zerra", "zerra", " manage"), all, ""},
      {"scope zerr", rule("zerra", "zerr", "view;manage"), all, ""},
      {"scope a;zerra;", rule("zerra", "a;zerra;", "manage"), alphaOnly, ""},
      {"manages alpha too", rule("zerra", "zerra;alpha", "manage"), {}, ""},
      {"rule under another service", rule("alpha", "zerra", "view;manage"), all, ""},
      {"AccountAccessList fails",
       [&](testing::CoreFixture& c) {
         // The account would need no joining at all, but its rules can't be read. That counts as
         // having no rights, so both services are joined again.
         rule("zerra", "zerra;alpha", "manage")(c);
         FailOp("AccountAccessList")(c);
       },
       all, ""},
      {"AccountAddToService fails",
       FailOp("AccountAddToService"),
       {"create", "join zerra-admin", "add alpha"},
       std::string("[ERROR]: fail to add default admin to service alpha, err = ") + kFailCode,
       true},
      {"joining zerra-admin fails",
       FailOp("AccountJoinGroup", "zerra-admin"),
       {"create", "join zerra-admin"},
       std::string("[ERROR]: fail to add default admin to admin group, err = ") + kFailCode,
       true},
      {"joining alpha-admin fails", FailOp("AccountJoinGroup", "alpha-admin"), allNew,
       std::string("[ERROR]: fail to add default admin to alpha admin group, err = ") + kFailCode, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CoreFixture core;
    // Set before arrange, because some rows then change this fixture's Admin.
    core.conf.Admin = kAdmin;
    c.arrange(core);
    auto srv = core.Start();
    // Checked for failing rows too: after a failed add to "alpha" no join to "alpha-admin" may
    // follow.
    EXPECT_EQ(AdminCalls(*core.iam), c.calls);
    const std::string rlog = core.logs.Read("rlog");
    if (c.line.empty()) {
      EXPECT_THAT(rlog, Not(HasSubstr("default admin")));
    } else {
      EXPECT_THAT(rlog, HasSubstr(c.line));
    }
    if (c.fails) {
      ASSERT_FALSE(srv);
      ExpectAdopted(srv.error(), kFailCode);
    } else {
      ASSERT_TRUE(srv) << srv.error().Message();
      EXPECT_THAT(rlog, HasSubstr("Initialize IAM successfully"));
    }
    // With the switch off the account is not even looked up, which AdminCalls would not show.
    if (!core.conf.Admin.CreateWhenStart) {
      EXPECT_TRUE(core.iam->Calls("AccountGet").empty());
    }
  }
}

}  // namespace
}  // namespace zerra::server

namespace zerra::server {
namespace {

// Without a factory, start-up builds the IAM driver's client and sets up "zerra"
// on the IAM server itself.
TEST(IAMStartUp, TheDriversClientAgainstTheIamStandin) {
  using StandinCall = testing::IamStandin::Call;
  testing::CoreFixture core;
  testing::iam_standin::Seed seed;
  // The service has to be listed before the start, since start-up refuses a server that does not
  // list "zerra".
  seed.services = {{"zerra", false, {}}};
  testing::IamStandin iam({.clock = &core.clock, .seed = seed});
  iam.SetPasswordIterations(1000);
  auto port = iam.Start();
  ASSERT_TRUE(port) << port.error().Message();
  core.options.NewIAMClient = nullptr;
  core.conf.IAM.Host = "127.0.0.1";
  // The port is known only after iam.Start(), so the configuration is completed afterwards.
  core.conf.IAM.Port = static_cast<uint16_t>(*port);
  core.conf.IAM.MFA = true;
  // Services stays empty, so the administrator joins "zerra-admin" and nothing else.
  core.conf.Admin = {.CreateWhenStart = true, .Name = "admin", .Password = "admin-secret"};

  auto srv = core.Start();
  ASSERT_TRUE(srv) << srv.error().Message();
  // The cast succeeds only for the driver's own client class. The pointer is borrowed from the
  // server and must not be used once srv is replaced by the restart below.
  auto* driver = dynamic_cast<iamdriver::Instance*>((*srv)->IamServer.get());
  ASSERT_NE(driver, nullptr);
  EXPECT_EQ(iam.Calls(StandinCall::ServiceList), 1u);
  auto mfa = iam.LastRequest<StandinCall::ServiceMfaSet>();
  ASSERT_TRUE(mfa);
  EXPECT_EQ(mfa->service_name(), "zerra");
  EXPECT_TRUE(mfa->force_mfa());
  EXPECT_TRUE(driver->MfaEnforced("zerra"));

  auto group = driver->GroupGet("zerra", "zerra-admin");
  ASSERT_TRUE(group) << group.error().Message();
  EXPECT_EQ(group->Metadata, R"({"Type":1,"Remark":""})");
  // The one member is the default administrator.
  EXPECT_EQ(group->GroupMembers, 1);
  auto admin = driver->AccountGet("zerra", "", "admin", "", "", "");
  ASSERT_TRUE(admin) << admin.error().Message();
  auto rules = driver->AccountAccessList("zerra", admin->ID);
  ASSERT_TRUE(rules) << rules.error().Message();
  ASSERT_EQ(rules->count("zerra"), 1u);
  ASSERT_EQ(rules->at("zerra").size(), 1u);
  EXPECT_EQ(rules->at("zerra")[0].AccessName, "zerra-admin-access");
  EXPECT_EQ(rules->at("zerra")[0].Scope, "zerra");
  EXPECT_EQ(rules->at("zerra")[0].Operation, "view;manage");

  // A second start finds the group and the administrator's right.
  srv = core.Restart();
  ASSERT_TRUE(srv) << srv.error().Message();
  // These counters cover both starts together, so 1 means that the restart added nothing.
  EXPECT_EQ(iam.Calls(StandinCall::GroupCreate), 1u);
  EXPECT_EQ(iam.Calls(StandinCall::AccessCreate), 1u);
  EXPECT_EQ(iam.Calls(StandinCall::AccountJoinGroup), 1u);
  // iam is declared after core and is destroyed first, so the controller is stopped here while its
  // IAM server still exists.
  core.Stop();
}

}  // namespace
}  // namespace zerra::server
