// Node registration, node streams with their SYNC_OPS lists, heartbeats, service
// states, the configuring checker and messages to plug-ins, over the controller
// core with fake node streams and a fake clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "controller/server/cert_test_util.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/node_stream.h"
#include "controller/server/server.h"
#include "controller/utils/json_builder.h"
#include "modules/locker/locker.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/server.h"

namespace zerra::server {
namespace {

using test::ErrorParts;
using test::PartsOf;
using testing::FakeNodeStream;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using NSC = capi::NodeStateChange;

// GoogleTest takes ownership of the environment, so nothing here deletes it. It is added while
// globals are initialised because it must be known before the tests start to run.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);
// The text MongoDB puts into an error forced by its fail point. Registration passes the store's
// message on as the reason of its own error, so finding this text there shows that the forced
// failure, and not another one, ended the call.
constexpr char kFailPoint[] = "Failing command via 'failCommand' failpoint";

// Takes only texts that parse, since the result is unwrapped unchecked. Texts meant to be
// malformed go to the server as plain strings instead.
commonapi::Version V(const std::string& text) {
  return commonapi::InitVersion(text).value();
}

// A plug-in that records the node messages it gets and answers as told.
class MessagePlugin : public capi::ZERRAServiceController {
 public:
  // kFail hands back an error and kThrow lets an exception out of the plug-in. The server must
  // turn both into an error for the caller that carries the plug-in's text.
  enum class Mode { kOk, kFail, kThrow };
  void Finish() override {}
  Result<std::map<std::string, std::string>> GetMetrics(const std::string&) override { return {}; }
  Err HandleMessageFromNode(const std::string& node, const std::string& type,
                            const std::string& msg) override {
    // Recorded before the mode is looked at, so a call that fails or throws still counts as made.
    // Node "N", type "t" and message "m" give "N/t/m".
    calls.push_back(node + "/" + type + "/" + msg);
    if (mode == Mode::kFail) return Err::New("plug-in refused");
    if (mode == Mode::kThrow) throw std::runtime_error("plug-in exploded");
    return {};
  }
  Err Init(std::shared_ptr<capi::ZERRAController>) override { return {}; }
  Err Start(const std::string&) override { return {}; }
  std::shared_ptr<capi::StaticResource> StaticResource() override { return nullptr; }
  Err Stop() override { return {}; }
  Mode mode = Mode::kOk;
  // Written without a lock: the tests that send messages do so from the test's own thread.
  std::vector<std::string> calls;
};

// Holds one server over a seeded store and a fake clock. A test calls Start first, since srv is
// empty until then, and changes checkerPeriod or the fixture's configuration before that call.
// After it, tests drive the server's methods directly and compare three views of the outcome: the
// record in memory (Node), the record in the store (Stored) and the changes queued for a service
// (Drain).
class NodeStates : public ::testing::Test {
 protected:
  // Node N with a current certificate (serial 1001) and `services`; "alpha" and
  // "beta" loaded; the minimum version v1.0, the controller v1.2.
  void Start(std::map<std::string, structs::NodeService> services = {},
             std::vector<structs::NodeGroup> groups = {},
             std::optional<structs::ServiceNode> sn = std::nullopt) {
    // Configuration, services and records are all in place before core.Start(), so that the server
    // comes up with them. Only Version is set afterwards, as it is a member of the server itself.
    core.conf.ServiceNode.MinimumVersion = V("v1.0");
    core.conf.ServiceNode.HeartbeatInterval = checkerPeriod;
    // The checker tests count from this value: a service CONFIGURING since t0 is still left alone
    // at t0 + 60 s and is stuck at t0 + 61 s.
    core.conf.ServiceNode.MalfunctionTimeout = 60s;
    core.conf.ServiceNode.StateChangeBuffer = 100;
    // The three settings come back in the registration answer for "alpha", so they are given
    // values that a default-built answer would not have.
    core.AddService("alpha", plugin,
                    {.Controller = nullptr, .AutoStart = true, .AutoStop = true, .Timeout = 30});
    // "beta" and "gamma" are loaded without a plug-in object: they can be registered and have
    // state channels, but a node message for them ends in "service not found".
    core.AddService("beta", nullptr);
    core.AddService("gamma", nullptr);
    structs::Node n = test::MakeNode("N", std::move(services));
    // Registration finds the node by this serial, so it must be the one Register presents. The
    // certificate runs for 24 h on the fake clock, and a test that advances it further would no
    // longer hold a current one.
    n.CurrentCertSerial = "1001";
    n.CertNotAfter = core.clock.Now().Add(24h);
    // Without a given service node the seeded record has none, yet after the start the record in
    // memory shows one in state UNREGISTERED, which the refusal tests rely on.
    n.ServiceNode = sn;
    ASSERT_FALSE(core.Seed(std::vector<structs::Node>{n}));
    if (!groups.empty()) {
      ASSERT_FALSE(core.Seed(groups));
    }
    auto s = core.Start();
    ASSERT_TRUE(s) << s.error().Message();
    srv = *s;
    // The upper end of the version gate. Registration compares the node's version with this
    // member, and equality passes.
    srv->Version = V("v1.2");
  }
  // Presents N's own certificate whatever `name` says. The name is only a declared text that
  // reaches the log; the serial decides which node is registered.
  Result<NodeRegistration> Register(const std::string& version,
                                    std::map<std::string, std::string> services = {},
                                    const std::string& name = "N") {
    return srv->RegisterServiceNode(pki.Peer("1001", "N"), name, "", "net", "server", version,
                                    structs::Info{}, services);
  }
  // A published record is replaced and not edited in place, so a pointer taken here keeps the
  // values of that moment while the server moves on. Tests use that to compare before and after. N
  // must exist, as the lookup is dereferenced unchecked.
  std::shared_ptr<const structs::Node> Node() const { return *srv->nodes.Get("N"); }
  // Reads N from the store, past the server's memory, so a test can tell a change that was only
  // published from one that was also written. If the record cannot be found, the test is marked
  // failed and an empty node is returned to let it go on.
  structs::Node Stored() {
    auto coll = core.Collection<structs::Node>();
    auto query = utils::JBuilder();
    query.Set("id", std::string("N"));
    auto found = (*coll)->FindRecord(query.Build());
    EXPECT_TRUE(found.record) << found.err.Message();
    return found.record ? *found.record : structs::Node{};
  }
  // Makes the store refuse update commands. `mode` is the fail point's mode as JSON text:
  // {"times": 1} fails the first write only, {"skip": 1} lets one pass and fails those after it,
  // and "alwaysOn" and "off" need their own quotes, hence the raw strings at the callers.
  void FailWrites(const std::string& mode) {
    ASSERT_FALSE(core.FailCommands(mode, {"update", "findAndModify"}, 8));
  }
  // Takes what is queued now and does not wait for more. Tests call it to read the changes of a
  // step, to throw away those of the preparation, and, with an empty result, to show that nothing
  // was announced.
  std::vector<NSC> Drain(BoundedQueue<NSC>& q) {
    std::vector<NSC> out;
    while (auto c = q.TryReceive()) out.push_back(*c);
    return out;
  }
  // Puts N into `state` in memory and store, as the start-up and earlier calls would.
  void SetState(commonapi::NodeState state) { ASSERT_FALSE(srv->UpdateHeartbeat("N", Time{}, state)); }
  // Returns the log from the start of the test, not just the last step, so a check that some text
  // is absent covers every line written so far.
  std::string Log() const { return core.logs.Read("rlog"); }

  // Declared before srv and therefore destroyed after it: the fixture's clock, store and logs
  // outlast the reference the test holds to the server.
  testing::CoreFixture core;
  // Long enough that the checker's own passes stay out of the tests that call one.
  Duration checkerPeriod = 24h;
  test::TestPKI pki;
  std::shared_ptr<MessagePlugin> plugin = std::make_shared<MessagePlugin>();
  std::shared_ptr<ZERRAServer> srv;
};

// ---- registration ----

TEST_F(NodeStates, RegistrationWhileAStreamIsOpenIsRefusedAndStoresNothing) {
  // The open stream is looked for before the version gate and before anything is written. That is
  // why this refusal, unlike the later ones, does not turn the node to MAINTENANCE: the stored
  // record stays equal and the one in memory stays UNREGISTERED.
  Start();
  const structs::Node before = Stored();
  ASSERT_TRUE(FakeNodeStream::Connect(*srv, "N", core.clock));
  auto r = Register("v1.2");
  ASSERT_FALSE(r);
  EXPECT_EQ(PartsOf(r.error()), (ErrorParts{"zerra.node.already_exists", {{"id", "N"}}, ""}));
  EXPECT_EQ(Stored(), before);
  EXPECT_EQ(Node()->ServiceNode->State, commonapi::NodeStateUnregistered);
}

// One node goes through all cases in turn, so the accepted ones at the end also show that a node
// left in MAINTENANCE by a refusal can register again.
TEST_F(NodeStates, VersionGate) {
  struct Case {
    std::string version;
    ErrorParts want;  // empty code: accepted
    // The longer text kept in the node's record. It is not the reason in the returned error, and
    // it stays empty for a version that does not parse, because that case returns before a message
    // is made.
    std::string message;
  };
  // Both bounds are inclusive: v1.0 and v1.2 pass. "1.2" fails for its missing "v" before any
  // comparison, and v1.2.0 counts as higher than v1.2 because it names a further part.
  const std::vector<Case> cases = {
      {"1.2",
       {"shared.request.param_invalid",
        {{"field", "version"}},
        "invalid version format, must be 'v.MAJOR.MINOR' or 'v.MAJOR.MINOR.BUILD', for example: v1.0, v1.0.1 "
        "or "
        "v1.0.1-196912"},
       ""},
      {"v0.9",
       {"shared.request.not_supported", {{"version", "v0.9"}}, "service node version too low"},
       "service node N registered with version [v0.9], which is lower than the minimum version [v1.0] "
       "required"},
      {"v1.2.0",
       {"shared.request.not_supported", {{"version", "v1.2.0"}}, "service node version too high"},
       "service node N registered with version [v1.2.0], which is higher than the current controller version "
       "[v1.2]"},
      {"v1.0", {}, ""},
      {"v1.2", {}, ""},
  };
  Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    auto r = Register(c.version);
    const structs::Node stored = Stored();
    ASSERT_TRUE(stored.ServiceNode);
    if (c.want.code.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->NodeID, "N");
      EXPECT_EQ(stored.ServiceNode->State, commonapi::NodeStateOffline);
      EXPECT_EQ(Node()->ServiceNode->State, commonapi::NodeStateOffline);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(PartsOf(r.error()), c.want);
    EXPECT_EQ(stored.ServiceNode->State, commonapi::NodeStateMaintenance);
    EXPECT_EQ(stored.ServiceNode->Message, c.message);
    // The refusal puts the same service node into the store and into memory, so the whole
    // structures are compared, times included.
    EXPECT_EQ(*Node()->ServiceNode, *stored.ServiceNode);
  }
}

// Shows the three fates of a service in a registration. "alpha" is reported and loaded: it gets
// the new version and keeps its configuration, meta and operations. "beta" is not reported: only
// LastUpdate, Config and Meta survive, while its version, state, message and operations go. "zeta"
// is not loaded: it is answered without success and gets no entry.
TEST_F(NodeStates, RegistrationAnswersAndTheNewServicesMap) {
  Start({{"alpha", {.Config = "own: 1", .Meta = "m", .ConfigOps = {{"o1", "p1"}}}},
         {"beta",
          {.Version = V("v3.0"),
           .State = commonapi::ServiceStateRunning,
           .Message = "was",
           .LastUpdate = Time::FromUnix(100),
           .Config = "b: 2",
           .Meta = "bm",
           .ConfigOps = {{"b1", "bp"}}}}});
  // Moves now away from the time of seeding, so the time written by the registration can be told
  // from an older one. One hour stays well within the certificate's 24 h.
  core.clock.Advance(1h);
  auto r = Register("v1.2", {{"alpha", "v2.1.3"}, {"zeta", "v1.0"}});
  ASSERT_TRUE(r) << r.error().Message();
  std::map<std::string, structs::RegistrationResponse> answers;
  // Keyed by name so that the checks below do not depend on the order of the answers.
  for (const auto& a : r->Responses) answers[a.ServiceName] = a;
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers["alpha"], (structs::RegistrationResponse{.ServiceName = "alpha",
                                                             .Success = true,
                                                             .AutoStart = true,
                                                             .AutoStop = true,
                                                             .Timeout = 30,
                                                             .Config = "own: 1"}));
  EXPECT_EQ(answers["zeta"], (structs::RegistrationResponse{.ServiceName = "zeta"}));

  const auto now = core.clock.Now();
  // LastUpdate tells the two apart: "alpha" carries the time of this registration, while "beta"
  // keeps its seeded time of 100 s, since dropping out of the report does not count as an update.
  const std::map<std::string, structs::NodeService> want = {
      {"alpha",
       {.Version = V("v2.1.3"),
        .State = commonapi::ServiceStateUnavailable,
        .LastUpdate = now,
        .Config = "own: 1",
        .Meta = "m",
        .ConfigOps = {{"o1", "p1"}}}},
      {"beta", {.LastUpdate = Time::FromUnix(100), .Config = "b: 2", .Meta = "bm"}},
  };
  EXPECT_EQ(Node()->Services, want);
  EXPECT_EQ(Stored().Services, want);
  EXPECT_EQ(Stored().ServiceNode->RegisteredAt, now);
}

// Only the node's own version must parse. For a service, "x" falls back to the zero version, which
// is logged as v0.0, and the registration still succeeds.
TEST_F(NodeStates, AMalformedServiceVersionIsTheZeroVersion) {
  Start();
  auto r = Register("v1.2", {{"alpha", "x"}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Node()->Services.at("alpha").Version, commonapi::Version{});
  EXPECT_THAT(Log(), HasSubstr("service alpha version v0.0"));
}

TEST_F(NodeStates, AFailedRecordWriteLeavesTheNodeInMaintenance) {
  Start();
  // Only the first write fails. That is the full record; the second, with which the refusal stores
  // MAINTENANCE, gets through, so the state below is found in the store as well.
  FailWrites(R"({"times": 1})");
  auto r = Register("v1.2", {{"alpha", "v1.0"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(PartsOf(r.error()).code, "shared.system.internal");
  EXPECT_THAT(PartsOf(r.error()).reason, HasSubstr(kFailPoint));
  EXPECT_EQ(Stored().ServiceNode->State, commonapi::NodeStateMaintenance);
  // "alpha" was reported but must not appear: the refusal builds its record from the old one and
  // writes the service node alone, so a half-done registration leaves no services behind.
  EXPECT_TRUE(Stored().Services.empty());
  EXPECT_EQ(Node()->ServiceNode->State, commonapi::NodeStateMaintenance);
  EXPECT_TRUE(Node()->Services.empty());

  // Now the refusal's own write fails too. The caller still gets the first error, and the second
  // one can be seen only in the log.
  FailWrites(R"("alwaysOn")");
  ASSERT_FALSE(Register("v1.2"));
  FailWrites(R"("off")");
  EXPECT_THAT(Log(), HasSubstr("Failed to update service node state for node N, "));
}

TEST_F(NodeStates, FirstRegistrationBindsTheNodeAndAnnouncesIt) {
  Start();
  // Opened before the registration, since the test reads the announcement from this queue.
  auto q = srv->addStateChannel("alpha");
  ASSERT_TRUE(Register("v1.2"));
  EXPECT_EQ(Node()->EnrollmentState, commonapi::EnrollmentStateBound);
  EXPECT_EQ(Stored().EnrollmentState, commonapi::EnrollmentStateBound);
  auto changes = Drain(*q);
  // Exactly one change: registration announces the move to Bound and has no separate announcement
  // for the move to OFFLINE. The one change carries both states, taken from the new record.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].EnrollmentState, commonapi::EnrollmentStateBound);
  EXPECT_EQ(changes[0].NodeState, commonapi::NodeStateOffline);
  // The id is filled in on the way to the channels; the code that announces the enrollment leaves
  // it unset.
  EXPECT_EQ(changes[0].NodeID, "N");

  // Bound already: nothing more to announce.
  ASSERT_TRUE(Register("v1.2"));
  EXPECT_TRUE(Drain(*q).empty());
}

// The enrollment state has a write of its own after the record's. When it fails, memory still says
// Bound and the node gets its answer, so the store may lag behind until a later write.
TEST_F(NodeStates, AFailedEnrollmentPersistIsOnlyLogged) {
  Start();
  FailWrites(R"({"skip": 1})");  // the record write passes, the enrollment write fails
  auto r = Register("v1.2");
  FailWrites(R"("off")");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Node()->EnrollmentState, commonapi::EnrollmentStateBound);
  EXPECT_THAT(Log(), HasSubstr("Failed to persist enrollment state for node N after registration: "));
}

TEST_F(NodeStates, RegistrationLinesKeepDeclaredTextsOnOneLine) {
  Start();
  ASSERT_TRUE(Register("v1.2", {}, "evil\n[ERROR]: forged"));
  const std::string log = Log();
  // The expected text holds a backslash and an "n" where the name had a line break. The forged
  // part may stay in the log as text, but it must not begin a line.
  EXPECT_THAT(
      log, HasSubstr("Node Registration: name:[evil\\n[ERROR]: forged], network:[net], nodeType: [server]"));
  EXPECT_THAT(log, Not(HasSubstr("\n[ERROR]: forged")));
  EXPECT_LT(log.find("Node Registration: name:"), log.find("Node N Registration succeed"));

  // However long the declared texts, each line keeps only their start and size.
  const std::string huge(1 << 20, 'h');
  ASSERT_TRUE(Register("v1.2", {{huge, "v1.0"}}, huge));
  // The cap is 256 bytes, followed by the full size: 1 << 20 is 1048576. The long text is sent
  // both as node name and as service name, so the search for 257 letters in a row covers the
  // registration line and the service's debug line.
  const std::string capped = std::string(256, 'h') + "...(1048576 bytes)";
  EXPECT_THAT(Log(), HasSubstr("Node Registration: name:[" + capped + "], network:[net]"));
  EXPECT_THAT(Log(), Not(HasSubstr(std::string(257, 'h'))));
}

// Three texts from the node reach the log by different ways: a service name in the registration,
// an unknown service name in a state report, and an error text. Each must be escaped where it is
// logged.
TEST_F(NodeStates, NodeSuppliedTextsInDebugLinesStayOnOneLine) {
  Start({{"alpha", {}}});
  auto q = srv->addStateChannel("alpha");
  ASSERT_TRUE(Register("v1.2", {{"alpha", "v1.1"}, {"ghost\n[ERROR]: forged", "v1.0"}}));
  srv->UpdateNodeServiceState("N", "zeta\n[ERROR]: forged", commonapi::ServiceStateRunning, false, "");
  srv->UpdateNodeServiceState("N", "alpha", commonapi::ServiceStateRunning, false, "bad\r\n[ERROR]: forged");
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("service ghost\\n[ERROR]: forged version "));
  EXPECT_THAT(log, HasSubstr("[UpdateNodeServiceState] service [zeta\\n[ERROR]: forged] not found"));
  EXPECT_THAT(log, HasSubstr("errStr: [bad\\r\\n[ERROR]: forged]"));
  EXPECT_THAT(log, Not(HasSubstr("\n[ERROR]: forged")));
  // The state report itself keeps the node's text as it came.
  auto got = Drain(*q);
  ASSERT_FALSE(got.empty());
  // The last change is the one to look at, because the registration has already queued its move to
  // Bound. Escaping belongs to the log alone, so the receiver gets the line break unaltered.
  EXPECT_EQ(got.back().ServiceError.Message(), "bad\r\n[ERROR]: forged");
}

// The certificate names N but carries a serial that no node has. The serial decides, so the call
// ends at authentication, before N's record is touched.
TEST_F(NodeStates, TheCertificateNamesTheNodeRegistered) {
  Start();
  auto other = srv->RegisterServiceNode(pki.Peer("9999", "N"), "N", "", "", "", "v1.2", {}, {});
  ASSERT_FALSE(other);
  EXPECT_EQ(PartsOf(other.error()).code, "shared.auth.unauthenticated");
  EXPECT_EQ(Node()->ServiceNode->State, commonapi::NodeStateUnregistered);
}

// ---- streams ----

TEST_F(NodeStates, StreamRegistrationRefusals) {
  // The refusals come in the order of the checks: the node must exist, then be OFFLINE, then have
  // no stream yet. The same stream object can be offered three times because none of the attempts
  // registers it.
  Start();
  auto stream = std::make_shared<FakeNodeStream>(core.clock);
  auto missing = srv->AddNotificationChannel("X", stream);
  ASSERT_FALSE(missing);
  EXPECT_EQ(PartsOf(missing.error()), (ErrorParts{"zerra.node.not_found", {{"id", "X"}}, ""}));

  SetState(commonapi::NodeStateMaintenance);
  auto maint = srv->AddNotificationChannel("N", stream);
  ASSERT_FALSE(maint);
  EXPECT_EQ(PartsOf(maint.error()),
            (ErrorParts{"shared.resource.state_invalid", {{"id", "N"}}, "cannot subscribe channel for now"}));

  // OFFLINE gets past the state check, so the refusal that follows can only come from the stream
  // that Connect has put in place.
  SetState(commonapi::NodeStateOffline);
  ASSERT_TRUE(FakeNodeStream::Connect(*srv, "N", core.clock));
  auto twice = srv->AddNotificationChannel("N", stream);
  ASSERT_FALSE(twice);
  EXPECT_EQ(PartsOf(twice.error()),
            (ErrorParts{"zerra.node.already_exists", {{"id", "N"}}, "notification channel already exists"}));
}

// The lists come from two sources: N's own operations and those of the groups N is in. "alpha" has
// both, "beta" only a group's although N does not carry it, "gamma" has none and gets no
// notification, and the group of node M must not show up.
TEST_F(NodeStates, SyncOpsGoOutAsOneBatchBeforeAnythingElse) {
  Start({{"alpha", {.ConfigOps = {{"o1", "p1"}, {"o2", "p2"}}}}, {"gamma", {}}},
        {{.ID = "g1", .Service = "alpha", .Name = "g1", .Nodes = {"N"}, .ConfigOps = {{"g1", "gp"}}},
         {.ID = "b1", .Service = "beta", .Name = "b1", .Nodes = {"N"}, .ConfigOps = {{"b1", "bp"}}},
         {.ID = "other", .Service = "beta", .Name = "o", .Nodes = {"M"}, .ConfigOps = {{"x", "x"}}}});
  SetState(commonapi::NodeStateOffline);
  auto stream = std::make_shared<FakeNodeStream>(core.clock);
  auto entry = srv->AddNotificationChannel("N", stream);
  ASSERT_TRUE(entry) << entry.error().Message();
  ASSERT_FALSE(srv->publishNotificationToServiceNode("r", "N", "alpha", "LOAD", "", ""));

  // Two SYNC_OPS in the first batch, one each for "alpha" and "beta", then LOAD by itself. The
  // lists must go out first, although LOAD was published as soon as the stream was registered.
  EXPECT_EQ(stream->Batches(), (std::vector<size_t>{2, 1}));
  std::map<std::string, std::vector<std::string>> lists;
  const auto sent = stream->Notifications();
  // Gathered by service, so the order of the two notifications is free, but the order within a
  // list is checked: the node's own operations come before the group's.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(sent[i].zerra_command(), "SYNC_OPS");
    for (const auto& op : sent[i].config_ops())
      lists[sent[i].service_name()].push_back(op.id() + "=" + op.param());
  }
  EXPECT_EQ(lists, (std::map<std::string, std::vector<std::string>>{{"alpha", {"o1=p1", "o2=p2", "g1=gp"}},
                                                                    {"beta", {"b1=bp"}}}));
  EXPECT_EQ(sent[2].zerra_command(), "LOAD");

  // The entry is the registered one: a kick stops it.
  srv->kickServiceNode("N");
  EXPECT_TRUE((*entry)->stop.stop_requested());
  srv->DeleteNotificationChannel("N");
  EXPECT_THAT(Log(), HasSubstr("N disconnect with notification channel"));
  EXPECT_TRUE(srv->AddNotificationChannel("N", std::make_shared<FakeNodeStream>(core.clock)));
}

// The entry is registered before the lists are sent, so a failed send has to take it out again.
// Otherwise the node's next attempt would be refused because a channel already exists.
TEST_F(NodeStates, AFailedSyncOpsSendLeavesNoEntry) {
  Start({{"alpha", {.ConfigOps = {{"o1", "p1"}}}}});
  SetState(commonapi::NodeStateOffline);
  auto stream = std::make_shared<FakeNodeStream>(core.clock);
  stream->FailWith(Err::New("broken pipe"));
  auto r = srv->AddNotificationChannel("N", stream);
  ASSERT_FALSE(r);
  EXPECT_EQ(PartsOf(r.error()), (ErrorParts{"zerra.node.connect_failed", {{"id", "N"}}, ""}));
  // The map is shared with the server's threads and may be read only under its mutex; a shared
  // lock is enough for looking.
  std::shared_lock g(srv->nodeServiceStreamMu);
  EXPECT_FALSE(srv->NodeServiceStream.contains("N"));
}

// ---- heartbeats ----

TEST_F(NodeStates, HeartbeatStatesAndTheirRecords) {
  Start({{"alpha", {.State = commonapi::ServiceStateRunning}},
         {"beta", {.State = commonapi::ServiceStateRunning}}});
  // N does not carry "gamma", yet its channel is watched too: a change of the node's state goes to
  // the open channels whether or not the node has the service.
  auto qa = srv->addStateChannel("alpha");
  auto qg = srv->addStateChannel("gamma");
  // Going OFFLINE turns the seeded RUNNING services to UNAVAILABLE. That is why "alpha" has to be
  // reported running again before the step under test.
  SetState(commonapi::NodeStateOffline);
  Drain(*qa), Drain(*qg);
  // The services come back running, as the node would report them.
  srv->UpdateNodeServiceState("N", "alpha", commonapi::ServiceStateRunning, false, "");
  Drain(*qa);

  const Time now = core.clock.Now();
  ASSERT_FALSE(srv->UpdateHeartbeat("N", now, commonapi::NodeStateOnline));
  EXPECT_EQ(Node()->ServiceNode->LastBeat, now);
  for (auto* q : {qa.get(), qg.get()}) {
    auto c = Drain(*q);
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].NodeState, commonapi::NodeStateOnline);
    EXPECT_EQ(c[0].Timestamp, now);
    EXPECT_FALSE(c[0].FrameworkError);
    EXPECT_FALSE(c[0].ServiceError);
    EXPECT_EQ(c[0].EnrollmentState, commonapi::EnrollmentStateBound);  // derived now; stored Unbound
    // Each channel gets the state of its own service: RUNNING for "alpha" and, as N has no
    // "gamma", UNAVAILABLE there.
    EXPECT_EQ(c[0].ServiceState,
              q == qa.get() ? commonapi::ServiceStateRunning : commonapi::ServiceStateUnavailable);
  }

  core.clock.Advance(5s);
  // A zero beat means that none was received. LastBeat keeps its old value, while the announced
  // change takes the beat as its timestamp and so carries the zero time, although the clock has
  // moved on by 5 s.
  ASSERT_FALSE(srv->UpdateHeartbeat("N", Time{}, commonapi::NodeStateOffline));
  EXPECT_EQ(Node()->ServiceNode->LastBeat, now);
  for (const auto& [name, ns] : Node()->Services)
    EXPECT_EQ(ns.State, commonapi::ServiceStateUnavailable) << name;
  auto c = Drain(*qa);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(PartsOf(c[0].FrameworkError), (ErrorParts{"shared.service.unreachable", {}, ""}));
  EXPECT_TRUE(c[0].Timestamp.IsZero());
  EXPECT_EQ(c[0].ServiceState, commonapi::ServiceStateUnavailable);

  // OFFLINE again is no change of state: the record is written once more, but no second
  // "unreachable" goes out.
  ASSERT_FALSE(srv->UpdateHeartbeat("N", Time{}, commonapi::NodeStateOffline));
  EXPECT_TRUE(Drain(*qa).empty());
  EXPECT_THAT(Log(), HasSubstr("[UpdateHeartbeat] node [N] state not changed"));

  EXPECT_EQ(PartsOf(srv->UpdateHeartbeat("X", now, commonapi::NodeStateOnline)),
            (ErrorParts{"zerra.node.not_found", {{"id", "X"}}, ""}));
}

// The heartbeat that needs no waiting: only for a node already ONLINE whose lock is
// free, changing LastBeat alone and announcing nothing; every other case leaves the
// node as it was, for UpdateHeartbeat to handle on a thread that may wait.
TEST_F(NodeStates, AHeartbeatWithoutWaitingOnlyForAFreeOnlineNode) {
  Start({{"alpha", {.State = commonapi::ServiceStateRunning}}});
  auto qa = srv->addStateChannel("alpha");
  const Time first = core.clock.Now();
  ASSERT_FALSE(srv->UpdateHeartbeat("N", first, commonapi::NodeStateOnline));
  Drain(*qa);
  core.clock.Advance(5s);
  const Time later = core.clock.Now();

  struct Case {
    const char* name;
    commonapi::NodeState state;
    bool held;
    const char* id;
    // What TryHeartbeat must return, and also whether the beat may show up in N's record.
    bool recorded;
  };
  for (const Case& c : {Case{"online and free", commonapi::NodeStateOnline, false, "N", true},
                        Case{"online, lock held", commonapi::NodeStateOnline, true, "N", false},
                        Case{"offline", commonapi::NodeStateOffline, false, "N", false},
                        Case{"missing", commonapi::NodeStateOnline, false, "X", false}}) {
    SCOPED_TRACE(c.name);
    // Sets up every round alike: LastBeat goes back to `first`, which the first case has moved to
    // `later`, and the state becomes the one of the case. The changes this causes are drained
    // before the call under test.
    ASSERT_FALSE(srv->UpdateHeartbeat("N", first, c.state));
    Drain(*qa);
    const auto before = Node();
    std::optional<server::LockGuard> held;
    // Held by the very thread that makes the call below. If TryHeartbeat waited for the lock, the
    // test would hang here instead of failing.
    if (c.held) held = srv->ScopedLock("N").value();
    EXPECT_EQ(srv->TryHeartbeat(c.id, later), c.recorded);
    // Let go before the next round, whose UpdateHeartbeat does wait for this lock.
    held.reset();
    EXPECT_EQ(Node()->ServiceNode->LastBeat, c.recorded ? later : first);
    EXPECT_EQ(Node()->ServiceNode->State, c.state);
    EXPECT_EQ(Node()->Services, before->Services);
    EXPECT_TRUE(Drain(*qa).empty());
  }
}

// ---- service states ----

TEST_F(NodeStates, ServiceStateReports) {
  Start({{"alpha", {}}, {"beta", {}}});
  auto qa = srv->addStateChannel("alpha");
  auto qb = srv->addStateChannel("beta");
  srv->UpdateNodeServiceState("N", "alpha", commonapi::ServiceStateRunning, false, "");
  Drain(*qa);
  const Time t0 = core.clock.Now();

  core.clock.Advance(1s);
  srv->UpdateNodeServiceState("N", "alpha", commonapi::ServiceStateRunning, false, "");
  // The same state with no timeout and no error text is no news to the plug-in, but LastUpdate
  // still moves. The checker measures from LastUpdate, so a repeated CONFIGURING report starts the
  // time anew.
  EXPECT_TRUE(Drain(*qa).empty());
  EXPECT_EQ(Node()->Services.at("alpha").LastUpdate, t0.Add(1s));

  struct Case {
    std::string name;
    commonapi::ServiceState state;
    bool timeout;
    std::string text;
    std::string framework;  // code
    std::string service;    // text
  };
  // The order matters. The first case moves RUNNING to CONFIGURING; the other two keep that state,
  // so their reports can come only from the timeout flag or from the error text.
  const std::vector<Case> cases = {
      {"a new state", commonapi::ServiceStateConfiguring, false, "", "", ""},
      {"the timeout flag", commonapi::ServiceStateConfiguring, true, "", "shared.service.timeout", ""},
      {"an error text", commonapi::ServiceStateConfiguring, false, "boom", "", "boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    srv->UpdateNodeServiceState("N", "alpha", c.state, c.timeout, c.text);
    auto got = Drain(*qa);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].NodeID, "N");
    EXPECT_EQ(got[0].ServiceState, c.state);
    // PartsOf gives "(no record)" as the code of an error that is empty or made from plain text.
    EXPECT_EQ(PartsOf(got[0].FrameworkError).code, c.framework.empty() ? "(no record)" : c.framework);
    EXPECT_EQ(got[0].ServiceError.Message(), c.service);
    EXPECT_EQ(Node()->Services.at("alpha").State, c.state);
  }
  // A service's report goes to that service's channel alone, unlike a change of the node's state.
  EXPECT_TRUE(Drain(*qb).empty());
}

// Each call stops at a different check: "zeta" is not loaded, "beta" is loaded but not carried by
// N, and X does not exist. Whole records are compared, so even a moved LastUpdate would be
// noticed.
TEST_F(NodeStates, ServiceStateReportsThatChangeNothing) {
  Start({{"alpha", {}}, {"gamma", {}}});
  const structs::Node before = *Node();
  srv->UpdateNodeServiceState("N", "zeta", commonapi::ServiceStateRunning, false, "");
  srv->UpdateNodeServiceState("N", "beta", commonapi::ServiceStateRunning, false, "");
  srv->UpdateNodeServiceState("X", "alpha", commonapi::ServiceStateRunning, false, "");
  EXPECT_EQ(*Node(), before);
  const std::string log = Log();
  EXPECT_THAT(log, HasSubstr("[UpdateNodeServiceState] service [zeta] not found"));
  EXPECT_THAT(log, HasSubstr("[UpdateNodeServiceState] node [N] service [beta] not found"));
  EXPECT_THAT(log, HasSubstr("[UpdateNodeServiceState] node [X] not found"));

  // Without a channel only the announcement is dropped: the new state is kept in the record all
  // the same.
  srv->UpdateNodeServiceState("N", "gamma", commonapi::ServiceStateRunning, false, "");
  EXPECT_THAT(
      Log(),
      HasSubstr("[UpdateNodeServiceState] node [N] service [gamma] state change but no channel found"));
  EXPECT_EQ(Node()->Services.at("gamma").State, commonapi::ServiceStateRunning);
}

// ---- the configuring checker ----

TEST_F(NodeStates, ConfiguringLongerThanTheTimeoutBecomesMalfunctioning) {
  Start({{"alpha", {.State = commonapi::ServiceStateConfiguring}},
         {"beta", {.State = commonapi::ServiceStateConfiguring}}});
  auto qa = srv->addStateChannel("alpha");
  auto qb = srv->addStateChannel("beta");
  const Time t0 = core.clock.Now();
  // Sets LastUpdate to t0, from which the timeout is measured. "beta" moves on to RUNNING and
  // shows that time alone does not make a service stuck.
  srv->UpdateNodeServiceState("N", "alpha", commonapi::ServiceStateConfiguring, false, "");
  srv->UpdateNodeServiceState("N", "beta", commonapi::ServiceStateRunning, false, "");
  Drain(*qa), Drain(*qb);

  core.clock.Advance(60s);  // exactly the timeout
  // Counts calls to the locker. The pass looks through the published records without locks, and
  // takes a node's lock only once it has found that node stuck.
  const uint64_t locks = locker::Calls();
  srv->checkServiceNodeHeartbeat();
  test::WaitPoolIdle(*srv);
  // The comparison is strict: t0 + 60 s is not before a now of t0 + 60 s, so the service has its
  // full timeout.
  EXPECT_EQ(Node()->Services.at("alpha").State, commonapi::ServiceStateConfiguring);
  EXPECT_TRUE(Drain(*qa).empty());
  EXPECT_EQ(locker::Calls(), locks) << "a pass that finds nothing stuck locks no node";

  core.clock.Advance(1s);
  srv->checkServiceNodeHeartbeat();
  // The pass only queues work: a task that looks at the node again under its lock, which then
  // queues another for the update. The results can be read once the pool has finished both.
  test::WaitPoolIdle(*srv);
  EXPECT_EQ(Node()->Services.at("alpha").State, commonapi::ServiceStateMalfunctioning);
  EXPECT_EQ(Node()->Services.at("alpha").LastUpdate, t0.Add(61s));
  auto got = Drain(*qa);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ServiceState, commonapi::ServiceStateMalfunctioning);
  EXPECT_EQ(PartsOf(got[0].FrameworkError).code, "shared.service.timeout");
  EXPECT_TRUE(Drain(*qb).empty());
}

TEST_F(NodeStates, TheCheckerRunsEachPeriodAndWaitsForAHeldNode) {
  // Set before Start, which copies it into the configuration that the ticker's period is taken
  // from.
  checkerPeriod = 5s;
  Start({{"alpha", {.State = commonapi::ServiceStateConfiguring}}});
  srv->UpdateNodeServiceState("N", "alpha", commonapi::ServiceStateConfiguring, false, "");
  auto held = srv->ScopedLock("N");
  ASSERT_TRUE(held);
  // Ticks of 5 s: the one at 65 s is the first past the timeout.
  core.clock.Advance(65s);
  // The pass's node task waits for the lock; nothing changes while the test holds it.
  while (srv->taskPool().Busy() == 0) std::this_thread::yield();
  EXPECT_EQ(Node()->Services.at("alpha").State, commonapi::ServiceStateConfiguring);
  // Lets the waiting task go on. It reads the record afresh under the lock, finds "alpha" still
  // stuck and queues the update, so the test polls until that has landed.
  held->Unlock();
  while (Node()->Services.at("alpha").State != commonapi::ServiceStateMalfunctioning)
    std::this_thread::yield();
  const std::string log = Log();
  const size_t first = log.find("Service Configuration Checker Started");
  ASSERT_NE(first, std::string::npos);
  // Finding no second line shows that the checker was started once for this server.
  EXPECT_EQ(log.find("Service Configuration Checker Started", first + 1), std::string::npos);
}

TEST_F(NodeStates, APassSkipsANodeHeldPastTheWaitingLimit) {
  auto redis = testing::StartServer(testing::RedisSpec());
  ASSERT_TRUE(redis) << redis.error().Message();
  Start({{"alpha", {.State = commonapi::ServiceStateConfiguring}}});
  // Locks kept in Redis wait only up to their limit (measured on the fake clock); the
  // server's start chose in-process locks, so the choice is made again here.
  locker::RedisConfig redisConfig{.RedisSets = {{.Addr = (*redis)->address()}}, .Mode = "standard"};
  // The fake clock is handed over so that the wait for a lock runs out only when the test advances
  // it.
  ASSERT_FALSE(locker::Init("distributed", &redisConfig, core.clock));
  srv->UpdateNodeServiceState("N", "alpha", commonapi::ServiceStateConfiguring, false, "");
  core.clock.Advance(61s);

  // A pass while the test holds N: its node task gives up once the waiting limit passes.
  auto held = srv->ScopedLock("N");
  ASSERT_TRUE(held) << held.error().Message();
  srv->checkServiceNodeHeartbeat();
  while (srv->taskPool().Queued() != 0 || srv->taskPool().Busy() != 0) core.clock.Advance(1s);
  // The task gave up without the lock, so it changed nothing. It also cleared its pending mark
  // before looking at the lock; had the mark stayed, the pass below would skip N.
  EXPECT_EQ(Node()->Services.at("alpha").State, commonapi::ServiceStateConfiguring);

  held->Unlock();
  srv->checkServiceNodeHeartbeat();
  test::WaitPoolIdle(*srv);
  EXPECT_EQ(Node()->Services.at("alpha").State, commonapi::ServiceStateMalfunctioning);
  // The choice of locks is not tied to one server but holds for the process. In-process locks are
  // put back so that later tests do not depend on this test's Redis.
  ASSERT_FALSE(locker::Init("standalone"));
}

// ---- messages from nodes ----

TEST_F(NodeStates, MessagesFromNodes) {
  Start({{"beta", {}}});
  // Adds "alpha" to the services N carries. "beta" is not reported but keeps an entry, so its case
  // below fails for want of a plug-in object and not for want of the entry.
  ASSERT_TRUE(Register("v1.2", {{"alpha", "v1.0"}}));
  struct Case {
    std::string name, node, service;
    MessagePlugin::Mode mode;
    ErrorParts want;
    bool called;
  };
  // The checks run in this order: node, loaded service with a plug-in object, service carried by
  // the node. Past them the plug-in is called once, and its error or exception comes back as an
  // error with the plug-in's text.
  const std::vector<Case> cases = {
      {"unknown node",
       "X",
       "alpha",
       MessagePlugin::Mode::kOk,
       {"zerra.node.not_found", {{"id", "X"}}, ""},
       false},
      {"service not loaded",
       "N",
       "zeta",
       MessagePlugin::Mode::kOk,
       {"shared.service.not_found", {{"service", "zeta"}}, ""},
       false},
      {"no plug-in object",
       "N",
       "beta",
       MessagePlugin::Mode::kOk,
       {"shared.service.not_found", {{"service", "beta"}}, ""},
       false},
      {"accepted", "N", "alpha", MessagePlugin::Mode::kOk, {"(no record)", {}, ""}, true},
      {"the plug-in fails",
       "N",
       "alpha",
       MessagePlugin::Mode::kFail,
       {"(no record)", {}, "plug-in refused"},
       true},
      {"the plug-in throws",
       "N",
       "alpha",
       MessagePlugin::Mode::kThrow,
       {"(no record)", {}, "plug-in exploded"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    plugin->mode = c.mode;
    plugin->calls.clear();
    Err e = srv->HandleMessageFromServiceOnServiceNode(c.node, c.service, "t", "m");
    EXPECT_EQ(PartsOf(e), c.want);
    // Compares the whole list, so a refused message must not reach the plug-in and an accepted one
    // must reach it exactly once, even if the plug-in then fails.
    EXPECT_EQ(plugin->calls, c.called ? std::vector<std::string>{"N/t/m"} : std::vector<std::string>{});
  }
}

// "alpha" is loaded and has a plug-in, but N carries only "beta". The message is therefore refused
// for lack of permission, not as an unknown service, and the plug-in never sees it.
TEST_F(NodeStates, ANodeSpeaksOnlyForItsOwnServices) {
  Start({{"beta", {}}});
  plugin->calls.clear();
  Err e = srv->HandleMessageFromServiceOnServiceNode("N", "alpha", "t", "m");
  EXPECT_EQ(
      PartsOf(e),
      (ErrorParts{"shared.auth.permission_denied", {{"id", "N"}}, "service is not eligible for this node"}));
  EXPECT_TRUE(plugin->calls.empty());
}

// ---- concurrency ----

TEST_F(NodeStates, ManyNodesAtOnce) {
  // Sets up its own server instead of calling Start, which seeds the single node N.
  core.conf.ServiceNode.MinimumVersion = V("v1.0");
  core.conf.ServiceNode.StateChangeBuffer = 1000;
  core.AddService("alpha", nullptr);
  std::vector<structs::Node> seeded;
  constexpr int kNodes = 8;
  for (int i = 0; i < kNodes; ++i) {
    structs::Node n = test::MakeNode("n" + std::to_string(i), {{"alpha", {}}});
    // Serials 2000 to 2007, one for each node, which the workers below present again to register
    // as that node.
    n.CurrentCertSerial = std::to_string(2000 + i);
    n.CertNotAfter = core.clock.Now().Add(24h);
    seeded.push_back(n);
  }
  ASSERT_FALSE(core.Seed(seeded));
  auto s = core.Start();
  ASSERT_TRUE(s) << s.error().Message();
  srv = *s;
  srv->Version = V("v1.2");
  auto q = srv->addStateChannel("alpha");
  std::atomic<bool> done{false};
  // Keeps emptying the channel while eight workers run five rounds each, so that the queue does
  // not fill up. It goes on until the pool is idle, because the checker's tasks can still report
  // after the workers have ended.
  std::thread reader([&] {
    while (!done) q->TryReceive();
  });
  std::vector<std::thread> workers;
  for (int i = 0; i < kNodes; ++i) {
    // `i` is captured by value, as the loop changes it while the threads run. The rest is captured
    // by reference and outlives them, since they are joined below.
    workers.emplace_back([&, i] {
      const std::string id = "n" + std::to_string(i);
      const auto peer = pki.Peer(std::to_string(2000 + i), id);
      // Each round ends OFFLINE and without a stream, which is what the next round's registration
      // needs: an open stream would have it refused. The results of the calls are not looked at;
      // the final states are what counts.
      for (int round = 0; round < 5; ++round) {
        (void)srv->RegisterServiceNode(peer, id, "", "", "", "v1.2", {}, {{"alpha", "v1.0"}});
        // Kept in a variable so that the test's reference to the stream entry lasts to the end of
        // the round, beyond the kick and the removal.
        auto entry = srv->AddNotificationChannel(id, std::make_shared<FakeNodeStream>(core.clock));
        (void)srv->UpdateHeartbeat(id, core.clock.Now(), commonapi::NodeStateOnline);
        srv->UpdateNodeServiceState(id, "alpha", commonapi::ServiceStateConfiguring, round % 2 == 0, "");
        (void)srv->publishNotificationToServiceNode("", id, "alpha", "UPDATE", "", "");
        srv->kickServiceNode(id);
        (void)srv->UpdateHeartbeat(id, Time{}, commonapi::NodeStateOffline);
        srv->DeleteNotificationChannel(id);
      }
    });
  }
  // Runs passes against the workers' changes: a pass reads the published records without the
  // nodes' locks while others replace them.
  std::thread checker([&] {
    for (int i = 0; i < 5; ++i) srv->checkServiceNodeHeartbeat();
  });
  for (auto& w : workers) w.join();
  checker.join();
  // The checker's tasks may still be queued when the threads have ended, so the records are read
  // only after the pool has run dry.
  test::WaitPoolIdle(*srv);
  done = true;
  reader.join();
  for (int i = 0; i < kNodes; ++i) {
    auto n = *srv->nodes.Get("n" + std::to_string(i));
    EXPECT_EQ(n->ServiceNode->State, commonapi::NodeStateOffline);
    EXPECT_EQ(n->EnrollmentState, commonapi::EnrollmentStateBound);
  }
}

// Registrations of many nodes at once, while some of those nodes are renamed and the
// root tree holding the others is deleted: each registration and each rename lands in
// memory and store alike, and no node of the deleted tree comes back in either.
TEST_F(NodeStates, RegistrationsRacingRenamesAndATreeDeletion) {
  core.conf.ServiceNode.MinimumVersion = V("v1.0");
  core.conf.ServiceNode.StateChangeBuffer = 1000;
  core.AddService("alpha", nullptr);
  constexpr int kEach = 16;  // nodes kept, and nodes in the doomed tree
  std::vector<structs::Network> networks = {{.ID = "K", .Name = "K", .RootID = "K"},
                                            {.ID = "D", .Name = "D", .RootID = "D"}};
  std::vector<structs::Node> seeded;
  for (int i = 0; i < 2 * kEach; ++i) {
    const bool kept = i < kEach;
    // The index runs on across both trees: k0 to k15 are kept, d16 to d31 go with the deleted one.
    // It also picks the serial, 3000 to 3031, and the slot in `outcomes`.
    structs::Node n = test::MakeNode((kept ? "k" : "d") + std::to_string(i), {{"alpha", {}}});
    n.NetworkID = n.RootID = kept ? "K" : "D";
    n.TopoInfo = structs::Info{};  // as creation stores it
    n.CurrentCertSerial = std::to_string(3000 + i);
    n.CertNotAfter = core.clock.Now().Add(24h);
    networks[kept ? 0 : 1].SubNodes.push_back(n.ID);
    seeded.push_back(n);
  }
  ASSERT_FALSE(core.Seed(networks));
  ASSERT_FALSE(core.Seed(seeded));
  auto s = core.Start();
  ASSERT_TRUE(s) << s.error().Message();
  srv = *s;
  srv->Version = V("v1.2");

  std::atomic<int> ready{0};
  // Holds the threads back until six have arrived: four that register, one that renames and one
  // that deletes. The number must match the threads started below, or the test never gets going.
  auto together = [&] {
    ++ready;
    while (ready < 6) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes only its own slots, so no lock is
  // needed. Growing it meanwhile would move the elements under the writers.
  std::vector<ErrorParts> outcomes(seeded.size());
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      together();
      // Steps of four share out the nodes: thread 1 takes 1, 5, 9, 13 of the kept tree and then
      // 17, 21, 25, 29 of the deleted one.
      for (size_t i = t; i < seeded.size(); i += 4)
        outcomes[i] = test::Outcome(
            srv->RegisterServiceNode(pki.Peer(seeded[i].CurrentCertSerial, seeded[i].ID), seeded[i].ID, "",
                                     "", "server", "v1.2", {}, {{"alpha", "v1.1"}}));
    });
  std::vector<ErrorParts> renames(kEach);
  threads.emplace_back([&] {
    together();
    for (int i = 0; i < kEach; ++i)
      renames[i] =
          test::Outcome(srv->UpdateNode(seeded[i].ID, "renamed-" + seeded[i].ID, "server", "", false,
                                        std::nullopt, std::nullopt, std::nullopt, std::nullopt, {}, false));
  });
  ErrorParts deleted;
  threads.emplace_back([&] {
    together();
    deleted = test::Outcome(srv->DeleteNetwork("D"));
  });
  for (auto& t : threads) t.join();
  test::WaitPoolIdle(*srv);
  ASSERT_EQ(deleted, test::kOK);

  auto coll = core.Collection<structs::Node>();
  ASSERT_TRUE(coll);
  // Unlike Stored, this takes a missing record as a valid answer: only an error of the store fails
  // the test, and the caller decides whether the record should be there.
  auto stored = [&](const std::string& id) {
    auto query = utils::JBuilder();
    query.Set("id", id);
    auto found = (*coll)->FindRecord(query.Build());
    EXPECT_FALSE(found.err) << found.err.Message();
    return found.record;
  };
  for (int i = 0; i < kEach; ++i) {
    SCOPED_TRACE(seeded[i].ID);
    EXPECT_EQ(outcomes[i], test::kOK);
    EXPECT_EQ(renames[i], test::kOK);
    auto live = srv->nodes.Get(seeded[i].ID);
    auto kept = stored(seeded[i].ID);
    ASSERT_TRUE(live && kept);
    // The same checks run on memory and store. Registration copies the record as it is under the
    // node's lock, so a rename that landed first is carried along; a copy taken before the lock
    // could bring the old name back.
    for (const structs::Node* n : std::initializer_list<const structs::Node*>{live->get(), &*kept}) {
      EXPECT_EQ(n->Name, "renamed-" + seeded[i].ID);
      ASSERT_TRUE(n->ServiceNode);
      EXPECT_EQ(n->ServiceNode->State, commonapi::NodeStateOffline);
      EXPECT_EQ(n->EnrollmentState, commonapi::EnrollmentStateBound);
      ASSERT_TRUE(n->Services.contains("alpha"));
      EXPECT_EQ(n->Services.at("alpha").Version, V("v1.1"));
    }
  }
  for (size_t i = kEach; i < seeded.size(); ++i) {
    SCOPED_TRACE(seeded[i].ID);
    // Registered before the deletion, or refused after it: the node is gone either way.
    EXPECT_TRUE(outcomes[i] == test::kOK || outcomes[i].code == "shared.auth.unauthenticated") << outcomes[i];
    // Registration publishes its record only if the node is still present. A deletion that comes
    // in between must therefore not be undone in memory, and the update must not create the record
    // anew in the store.
    EXPECT_FALSE(srv->nodes.Has(seeded[i].ID));
    EXPECT_FALSE(stored(seeded[i].ID));
  }
  EXPECT_FALSE(srv->getNetworkByID("D"));
}

}  // namespace
}  // namespace zerra::server
