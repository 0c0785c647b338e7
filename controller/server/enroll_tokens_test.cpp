// Enrollment tokens over the controller core: their text and hash, minting,
// matching, revoking, the status and list queries, unbinding, the expiry sweep, and
// what a failed store write leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "base/text.h"
#include "controller/server/cert_test_util.h"
#include "controller/server/dispatch_test_util.h"
#include "controller/server/node_stream.h"
#include "controller/server/server.h"
#include "controller/utils/json_builder.h"
#include "testing/fixture/core.h"
#include "testing/fixture/fake_node_stream.h"
#include "testing/fixture/log_env.h"

namespace zerra::server {
namespace {

using test::ErrorParts;
using test::PartsOf;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using NSC = capi::NodeStateChange;

// Registered while globals are initialised, before the tests run. GoogleTest takes ownership of
// the pointer.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new testing::LogEnv);

// Mints straight from newEnrollmentToken with a fixed time, so expiry and creation can be compared
// exactly without a server.
TEST(EnrollmentTokenText, FormHashAndTimes) {
  const Time now = Time::FromUnix(1700000000);
  auto t = newEnrollmentToken(2h, "rack 4", now);
  ASSERT_TRUE(t) << t.error().Message();
  // 32 random bytes give 44 base64 characters, one of them padding, which leaves 43.
  EXPECT_TRUE(std::regex_match(t->Text, std::regex("[A-Za-z0-9_-]{43}"))) << t->Text;
  EXPECT_EQ(t->Record.SecretHash, hashToken(t->Text));
  EXPECT_TRUE(std::regex_match(t->Record.TokenID,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")));
  EXPECT_EQ(t->Record.ExpiresAt, now.Add(2h));
  EXPECT_EQ(t->Record.CreatedAt, now);
  EXPECT_EQ(t->Record.Label, "rack 4");
  // Same ttl and same time, yet another text: it depends on the random bytes alone.
  EXPECT_NE(newEnrollmentToken(2h, "", now)->Text, t->Text);
  // The standard SHA-256 test vector, in lower-case hex.
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // Neither value is replaced by a default at this level, so both must come back as the internal
  // error.
  for (Duration ttl : {Duration::zero(), Duration(-5s)}) {
    auto refused = newEnrollmentToken(ttl, "", now);
    ASSERT_FALSE(refused);
    EXPECT_EQ(
        PartsOf(refused.error()),
        (ErrorParts{"shared.system.internal", {}, "enrollment token ttl must be resolved before minting"}));
  }
}

TEST(EnrollmentTokenText, Matching) {
  const Time now = Time::FromUnix(1700000000);
  const std::string text = "offered-text";
  // The remaining life is counted from now, so 0s builds a token that expires at the very moment
  // of the check.
  auto record = [&](std::string hash, Duration left) {
    return std::optional<structs::EnrollmentToken>(
        structs::EnrollmentToken{.SecretHash = std::move(hash), .ExpiresAt = now.Add(left)});
  };
  const std::string hash = hashToken(text);
  struct Case {
    std::string name;
    std::optional<structs::EnrollmentToken> rec;
    std::string offered;
    bool want;
  };
  // The 62 and 66 digit hashes fail on length. The "zz" case keeps 64 characters so that it gets
  // past the length check and fails on its digits.
  const std::vector<Case> cases = {
      {"live and equal", record(hash, 1s), text, true},
      {"upper-case stored hex", record(ToUpper(hash), 1s), text, true},
      {"no record", std::nullopt, text, false},
      {"expiring exactly now", record(hash, 0s), text, false},
      {"expired", record(hash, -1s), text, false},
      {"other text", record(hash, 1s), text + "x", false},
      {"empty text", record(hash, 1s), "", false},
      {"hash of 62 digits", record(hash.substr(0, 62), 1s), text, false},
      {"hash of 66 digits", record(hash + "00", 1s), text, false},
      {"hash not hex", record("zz" + hash.substr(2), 1s), text, false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenMatches(c.rec, c.offered, now), c.want) << c.name;
}

TEST(EnrollmentTokenText, SecondsToTimeToLive) {
  const ErrorParts outOfRange{
      "shared.request.param_invalid", {{"field", "ttl_seconds"}}, "ttl_seconds is out of range"};
  struct Case {
    int64_t seconds;
    std::optional<Duration> want;  // none: refused
  };
  // Covers both sides of each limit: zero and below turn into zero, 3153600000 is the last value
  // accepted, and one more is refused.
  const std::vector<Case> cases = {
      {-5, Duration::zero()},     {0, Duration::zero()},
      {60, Duration(60s)},        {3153600000, Duration(std::chrono::seconds(3153600000))},
      {3153600001, std::nullopt}, {INT64_MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = TokenTTLFromSeconds(c.seconds);
    if (c.want) {
      ASSERT_TRUE(got) << c.seconds;
      EXPECT_EQ(*got, *c.want) << c.seconds;
    } else {
      ASSERT_FALSE(got) << c.seconds;
      EXPECT_EQ(PartsOf(got.error()), outOfRange);
    }
  }
}

// Nodes: N (no credentials, network net-a), C (valid certificate, Bound, net-a),
// S (in net-sub, a sub-network of net-a), and the default enrollment settings.
class EnrollTokens : public ::testing::Test {
 protected:
  // The sweep period follows the test clock. With the default of 24h, a test that advances an hour
  // or two triggers no pass by itself and can call sweepEnrollmentExpiry when it wants one.
  void Start(Duration sweep = 24h) {
    core.conf.ServiceNode.Enrollment.DefaultTokenTTL = 24h;
    core.conf.ServiceNode.Enrollment.SweepInterval = sweep;
    core.conf.ServiceNode.StateChangeBuffer = 100;
    core.AddService("alpha", nullptr);
    structs::Node n = test::MakeNode("N", {{"alpha", {}}});
    n.NetworkID = "net-a";
    structs::Node c = test::MakeNode("C", {{"alpha", {}}});
    c.NetworkID = "net-a";
    c.CurrentCertSerial = "1001";
    // 240h is the figure the tests rely on: moving two hours leaves C Bound, moving 241h passes
    // the certificate's end.
    c.CertNotAfter = core.clock.Now().Add(240h);
    c.ServiceNode = structs::ServiceNode{.State = commonapi::NodeStateOnline, .LastBeat = core.clock.Now()};
    c.EnrollmentState = commonapi::EnrollmentStateBound;
    structs::Node s = test::MakeNode("S");
    s.NetworkID = "net-sub";
    ASSERT_FALSE(core.Seed(std::vector<structs::Node>{n, c, s}));
    auto started = core.Start();
    ASSERT_TRUE(started) << started.error().Message();
    srv = *started;
    // The start-up takes every node OFFLINE; C's agent is back online.
    ASSERT_FALSE(srv->UpdateHeartbeat("C", core.clock.Now(), commonapi::NodeStateOnline));
    // Opened last, so the changes caused by the start-up and by C's heartbeat are not in the
    // queue. Tests that count events count just their own.
    q = srv->addStateChannel("alpha");
  }

  // The published record in memory, or null for an unknown id. Stored below reads the same node
  // from the store, and tests compare the two to see that both were changed.
  std::shared_ptr<const structs::Node> Node(const std::string& id) {
    return srv->nodes.Get(id).value_or(nullptr);
  }
  // A missing record fails the test here and yields an empty Node, so the caller can go on without
  // a null check.
  structs::Node Stored(const std::string& id) {
    auto coll = core.Collection<structs::Node>();
    auto query = utils::JBuilder();
    query.Set("id", id);
    auto found = (*coll)->FindRecord(query.Build());
    EXPECT_TRUE(found.record) << found.err.Message();
    return found.record ? *found.record : structs::Node{};
  }
  // All stored node documents joined as raw text, to show that a token's clear text appears in
  // none of their fields.
  std::string StoredText() {
    std::string all;
    for (const auto& doc : core.Stored<structs::Node>().value_or(std::vector<std::string>{})) all += doc;
    return all;
  }
  // Makes the store's update commands fail while reads keep working. The mode is JSON text:
  // {"times": 1} fails the next write, "alwaysOn" fails them until a call with "off".
  void FailWrites(const std::string& mode) {
    ASSERT_FALSE(core.FailCommands(mode, {"update", "findAndModify"}, 8));
  }
  // Takes what is queued without waiting. Tests also call it and drop the result, to discard the
  // events of their own preparation.
  std::vector<NSC> Drain() {
    std::vector<NSC> out;
    while (auto c = q->TryReceive()) out.push_back(*c);
    return out;
  }
  std::string Log() const { return core.logs.Read("rlog"); }
  // A ttl of 0s asks for the configured default of 24h. On failure it records the error and
  // returns an empty token.
  MintedToken Mint(const std::string& id, Duration ttl = 0s) {
    auto t = srv->MintEnrollmentToken(id, ttl, "label");
    EXPECT_TRUE(t) << t.error().Message();
    return t.value_or(MintedToken{});
  }
  // The id of the node a text finds, or "" when it finds none, so that a failed expectation prints
  // something readable.
  std::string Found(const std::string& text) {
    auto node = srv->findNodeByEnrollmentToken(text);
    return node ? node->ID : "";
  }

  // Declared before srv and q and so destroyed after them: the fixture outlives the references the
  // test holds.
  testing::CoreFixture core;
  std::shared_ptr<ZERRAServer> srv;
  std::shared_ptr<BoundedQueue<NSC>> q;
};

TEST_F(EnrollTokens, MintWithTheDefaultTimeToLive) {
  Start();
  const Time now = core.clock.Now();
  // Both values have to end up as the configured default, unlike in newEnrollmentToken, which
  // refuses them.
  for (Duration ttl : {Duration::zero(), Duration(-5s)}) {
    SCOPED_TRACE(ttl.count());
    const MintedToken t = Mint("N", ttl);
    EXPECT_TRUE(std::regex_match(t.Token, std::regex("[A-Za-z0-9_-]{43}"))) << t.Token;
    EXPECT_EQ(t.ExpiresAt, now.Add(24h));
    const structs::Node stored = Stored("N");
    ASSERT_TRUE(stored.EnrollmentToken);
    EXPECT_EQ(stored.EnrollmentToken->SecretHash, hashToken(t.Token));
    EXPECT_EQ(stored.EnrollmentToken->TokenID, t.TokenID);
    EXPECT_EQ(stored.EnrollmentToken->ExpiresAt, now.Add(24h));
    EXPECT_EQ(stored.EnrollmentState, commonapi::EnrollmentStateTokenIssued);
    // Memory and store must hold the same record, as the mint persists its copy and then publishes
    // it.
    EXPECT_EQ(*Node("N")->EnrollmentToken, *stored.EnrollmentToken);
    EXPECT_EQ(Found(t.Token), "N");
    // The clear text may leave through the return value alone, so neither the log nor the stored
    // documents may contain it.
    EXPECT_THAT(Log(), Not(HasSubstr(t.Token)));
    EXPECT_THAT(StoredText(), Not(HasSubstr(t.Token)));
  }
  // Unbound to TokenIssued once; the second mint changes no state.
  auto changes = Drain();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].NodeID, "N");
  EXPECT_EQ(changes[0].EnrollmentState, commonapi::EnrollmentStateTokenIssued);
}

TEST_F(EnrollTokens, ASecondMintReplacesTheFirst) {
  Start();
  const MintedToken first = Mint("N", 1h);
  const MintedToken second = Mint("N", 1h);
  // The first token has not expired. It stops working because the second took its place in the
  // record.
  EXPECT_EQ(Found(first.Token), "");
  EXPECT_EQ(Found(second.Token), "N");
  const auto listed = srv->ListEnrollmentTokens("", "N");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].TokenID, second.TokenID);
  EXPECT_EQ(listed[0].ExpiresAt, core.clock.Now().Add(1h).Unix());
  EXPECT_EQ(srv->FindNodeByTokenID(first.TokenID), nullptr);
}

// A valid certificate outranks a pending token: C stays Bound in memory and in the store, and with
// no change of state no event is sent.
TEST_F(EnrollTokens, MintBesideAValidCertificateKeepsItsState) {
  Start();
  const MintedToken t = Mint("C");
  EXPECT_EQ(Found(t.Token), "C");
  EXPECT_EQ(srv->GetEnrollmentStatus("C", "")->EnrollmentState, commonapi::EnrollmentStateBound);
  EXPECT_EQ(Stored("C").EnrollmentState, commonapi::EnrollmentStateBound);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(EnrollTokens, RefusedMintsAndRevokes) {
  Start();
  auto unknown = srv->MintEnrollmentToken("X", 0s, "");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(PartsOf(unknown.error()), (ErrorParts{"zerra.node.not_found", {{"id", "X"}}, ""}));
  // The empty id is turned down by the lock, before the node look-up, which is why the error is
  // the locker's and not zerra.node.not_found.
  auto empty = srv->MintEnrollmentToken("", 0s, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(PartsOf(empty.error()), (ErrorParts{"shared.system.internal", {}, "locker name not set"}));
  // An empty token id must be treated as unknown, and not match nodes that have no token.
  for (const std::string id : {"no-such-token", ""})
    EXPECT_EQ(PartsOf(srv->RevokeEnrollmentToken(id)),
              (ErrorParts{"zerra.node.not_found", {{"token_id", id}}, ""}));
  auto unbind = srv->UnbindNode("X", "r");
  ASSERT_FALSE(unbind);
  EXPECT_EQ(PartsOf(unbind.error()), (ErrorParts{"zerra.node.not_found", {{"id", "X"}}, ""}));
}

TEST_F(EnrollTokens, RevokeAnExpiredTokenKeepsTheCertificate) {
  Start();
  const MintedToken t = Mint("C", 1h);
  // One hour past the token's end but well inside the certificate's 240h.
  core.clock.Advance(2h);
  // Works on an expired token because the search by token id does not look at the expiry.
  ASSERT_FALSE(srv->RevokeEnrollmentToken(t.TokenID));
  EXPECT_FALSE(Node("C")->EnrollmentToken);
  EXPECT_FALSE(Stored("C").EnrollmentToken);
  EXPECT_EQ(Stored("C").CurrentCertSerial, "1001");
  EXPECT_EQ(srv->NodeEnrollmentState(*Node("C")), commonapi::EnrollmentStateBound);

  // A live token revoked: TokenIssued back to Unbound.
  const MintedToken live = Mint("N", 1h);
  // Drops the event of the mint, so that the single event expected below is the one of the
  // revocation.
  Drain();
  ASSERT_FALSE(srv->RevokeEnrollmentToken(live.TokenID));
  EXPECT_EQ(Found(live.Token), "");
  EXPECT_EQ(Stored("N").EnrollmentState, commonapi::EnrollmentStateUnbound);
  ASSERT_EQ(Drain().size(), 1u);
}

TEST_F(EnrollTokens, Status) {
  Start();
  const MintedToken onN = Mint("N", 1h);
  const MintedToken onC = Mint("C", 1h);
  core.clock.Advance(2h);  // both tokens expired, still stored

  // Node id and token id point to different nodes on purpose: the node id has to win.
  auto byNode = srv->GetEnrollmentStatus("N", onC.TokenID);
  ASSERT_TRUE(byNode);
  EXPECT_EQ(byNode->NodeID, "N");
  // The id of an expired token is still reported, while the state beside it already reads Unbound.
  EXPECT_EQ(byNode->TokenID, onN.TokenID);
  EXPECT_EQ(byNode->EnrollmentState, commonapi::EnrollmentStateUnbound);
  // N was seeded without a ServiceNode and has never sent a heartbeat, hence Unregistered and an
  // event time of 0.
  EXPECT_EQ(byNode->NodeState, commonapi::NodeStateUnregistered);
  EXPECT_EQ(byNode->LastEventAt, 0);

  auto byToken = srv->GetEnrollmentStatus("", onC.TokenID);
  ASSERT_TRUE(byToken);
  EXPECT_EQ(byToken->NodeID, "C");
  EXPECT_EQ(byToken->EnrollmentState, commonapi::EnrollmentStateBound);
  EXPECT_EQ(byToken->NodeState, commonapi::NodeStateOnline);
  EXPECT_EQ(byToken->LastEventAt, Node("C")->ServiceNode->LastBeat.Unix());
  EXPECT_GT(byToken->LastEventAt, 0);

  struct Case {
    std::string node, token;
  };
  // The first case pairs an unknown node with a token id that exists, to show that there is no
  // fallback to the token. The error carries both ids as given, empty ones included.
  for (const Case& c : std::vector<Case>{{"X", onC.TokenID}, {"", "no-such-token"}, {"", ""}}) {
    auto r = srv->GetEnrollmentStatus(c.node, c.token);
    ASSERT_FALSE(r);
    EXPECT_EQ(PartsOf(r.error()),
              (ErrorParts{"zerra.node.not_found", {{"node_id", c.node}, {"token_id", c.token}}, ""}));
  }
}

TEST_F(EnrollTokens, ListFiltersAndLeavesExpiredOut) {
  Start();
  const MintedToken n = Mint("N", 1h);
  const MintedToken c = Mint("C", 3h);
  const MintedToken s = Mint("S", 3h);
  // Reduces the rows to a set of "node/token" strings, so the order in which the nodes are walked
  // does not matter.
  auto ids = [](const std::vector<EnrollmentTokenInfo>& rows) {
    std::set<std::string> out;
    for (const auto& r : rows) out.insert(r.NodeID + "/" + r.TokenID);
    return out;
  };
  const std::string rn = "N/" + n.TokenID, rc = "C/" + c.TokenID, rs = "S/" + s.TokenID;
  EXPECT_EQ(ids(srv->ListEnrollmentTokens("", "")), (std::set<std::string>{rn, rc, rs}));
  // S lies in a sub-network of net-a and must still be missing, since network ids are compared
  // exactly.
  EXPECT_EQ(ids(srv->ListEnrollmentTokens("net-a", "")), (std::set<std::string>{rn, rc}));
  EXPECT_EQ(ids(srv->ListEnrollmentTokens("net-a", "C")), (std::set<std::string>{rc}));
  // Both filters have to hold: C has a live token but is not in net-sub.
  EXPECT_EQ(ids(srv->ListEnrollmentTokens("net-sub", "C")), (std::set<std::string>{}));
  core.clock.Advance(1h);  // N's expires exactly now
  EXPECT_EQ(ids(srv->ListEnrollmentTokens("", "")), (std::set<std::string>{rc, rs}));
}

TEST_F(EnrollTokens, UnbindANodeWithoutCredentials) {
  Start();
  auto r = srv->UnbindNode("N", "spare");
  ASSERT_TRUE(r) << r.error().Message();
  // N had no ServiceNode before; the heartbeat at the end of UnbindNode gives it one, in state
  // Offline.
  EXPECT_EQ((*r)->ServiceNode->State, commonapi::NodeStateOffline);
  auto changes = Drain();
  // N is Unbound before and after, so clearing its credentials announces nothing and the offline
  // change is the one event.
  ASSERT_EQ(changes.size(), 1u) << "the node state only";
  EXPECT_EQ(changes[0].NodeState, commonapi::NodeStateOffline);
  EXPECT_EQ(changes[0].EnrollmentState, commonapi::EnrollmentStateUnbound);
  EXPECT_EQ(Stored("N").EnrollmentState, commonapi::EnrollmentStateUnbound);
}

TEST_F(EnrollTokens, UnbindABoundNodeWithAStream) {
  Start();
  std::shared_ptr<serviceStream> entry;
  ASSERT_TRUE(testing::FakeNodeStream::Connect(*srv, "C", core.clock, &entry));
  // Gives the unbind a token to cancel. C is Bound, so this mint adds no event to the two counted
  // below.
  Mint("C");
  test::TestPKI pki;
  // Shows that the certificate is accepted beforehand, so the refusal at the end can be put down
  // to the unbind.
  ASSERT_TRUE(srv->AuthenticateNodeBySerial(pki.Peer("1001", "C")));

  auto r = srv->UnbindNode("C", "moved \"rack\"");
  ASSERT_TRUE(r) << r.error().Message();
  // The stop request is the sign that the open stream was told to end.
  EXPECT_TRUE(entry->stop.stop_requested());
  const structs::Node stored = Stored("C");
  EXPECT_EQ(stored.EnrollmentState, commonapi::EnrollmentStateUnbound);
  EXPECT_EQ(stored.CurrentCertSerial, "");
  EXPECT_TRUE(stored.CertNotAfter.IsZero());
  EXPECT_FALSE(stored.EnrollmentToken);
  EXPECT_EQ(Node("C")->ServiceNode->State, commonapi::NodeStateOffline);
  EXPECT_EQ(srv->NodeEnrollmentState(*Node("C")), commonapi::EnrollmentStateUnbound);
  auto changes = Drain();
  ASSERT_EQ(changes.size(), 2u);
  // The order is fixed: the enrollment change is sent while the credentials are cleared, and the
  // node state follows in a later step.
  EXPECT_EQ(changes[0].EnrollmentState, commonapi::EnrollmentStateUnbound);
  EXPECT_EQ(changes[1].NodeState, commonapi::NodeStateOffline);
  EXPECT_THAT(Log(),
              HasSubstr("[UnbindNode] node C unbound (reason=\"moved \\\"rack\\\"\"): certificate revoked, "
                        "token cancelled"));
  // The very same certificate as before, refused now because its serial is no longer the node's
  // current one.
  auto refused = srv->AuthenticateNodeBySerial(pki.Peer("1001", "C"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(PartsOf(refused.error()), (ErrorParts{"shared.auth.unauthenticated",
                                                  {{"node_id", "C"}},
                                                  "certificate revoked or superseded; re-enroll the node"}));
}

TEST_F(EnrollTokens, TheSweepLowersExpiredCredentialsOnce) {
  // A one second period makes each Advance(1s) below one tick of the sweep, so the ticker does the
  // work here and not a direct call.
  Start(1s);
  const MintedToken t = Mint("N", 2s);
  Drain();
  core.clock.Advance(1s);  // a pass with nothing expired
  core.clock.Advance(1s);  // N's token expires exactly now: the pass of this tick lowers it
  while (Node("N")->EnrollmentState != commonapi::EnrollmentStateUnbound) std::this_thread::yield();
  // Can be read without further waiting: the sweep writes the store before it publishes, so once
  // memory shows Unbound the store does too.
  EXPECT_EQ(Stored("N").EnrollmentState, commonapi::EnrollmentStateUnbound);
  EXPECT_TRUE(Stored("N").EnrollmentToken) << "the token stays stored";
  // The event and the log line come after the publishing the loop above waited for, so the task
  // has to finish before they are checked.
  test::WaitPoolIdle(*srv);
  auto changes = Drain();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].NodeID, "N");
  EXPECT_EQ(changes[0].EnrollmentState, commonapi::EnrollmentStateUnbound);
  EXPECT_THAT(Log(), HasSubstr("[sweepEnrollmentExpiry] node N credentials expired: enrollment -> Unbound"));
  EXPECT_THAT(Log(), HasSubstr("Enrollment Expiry Checker Started"));

  // Stored Unbound already: later passes change nothing.
  srv->sweepEnrollmentExpiry();
  test::WaitPoolIdle(*srv);
  EXPECT_TRUE(Drain().empty());
  // The first and last occurrence being the same means the line was logged once. That it is there
  // at all was checked above.
  EXPECT_EQ(Log().find("credentials expired"), Log().rfind("credentials expired"));
}

TEST_F(EnrollTokens, ACertificateExpiringBesideAPendingTokenIsNotSwept) {
  Start();
  // The token outlives the certificate, 480h against 240h, so at 241h just the certificate has
  // expired.
  Mint("C", 480h);
  core.clock.Advance(241h);  // past C's certificate, inside the token's life
  EXPECT_EQ(srv->NodeEnrollmentState(*Node("C")), commonapi::EnrollmentStateTokenIssued);
  srv->sweepEnrollmentExpiry();
  test::WaitPoolIdle(*srv);
  // The computed state is TokenIssued by now, but the sweep stores changes to Unbound alone, so
  // the record still says Bound.
  EXPECT_EQ(Node("C")->EnrollmentState, commonapi::EnrollmentStateBound);
  EXPECT_EQ(Stored("C").EnrollmentState, commonapi::EnrollmentStateBound);
  EXPECT_TRUE(Drain().empty());
}

// ---- a failing store write ----

TEST_F(EnrollTokens, AFailedMintKeepsTheEarlierToken) {
  Start();
  const MintedToken first = Mint("N", 1h);
  Drain();
  // Set after the first mint, so the single failure hits the second one.
  FailWrites(R"({"times": 1})");
  auto failed = srv->MintEnrollmentToken("N", 1h, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(PartsOf(failed.error()).code, "shared.system.internal");
  // The earlier token still works because the new record is not published until it has been
  // stored.
  EXPECT_EQ(Found(first.Token), "N");
  EXPECT_EQ(Node("N")->EnrollmentToken->TokenID, first.TokenID);
  EXPECT_TRUE(Drain().empty());
}

TEST_F(EnrollTokens, AFailedUnbindLeavesTheCertificateValid) {
  Start();
  std::shared_ptr<serviceStream> entry;
  ASSERT_TRUE(testing::FakeNodeStream::Connect(*srv, "C", core.clock, &entry));
  // Armed once the stream is connected, so that the failure is met by the write of the unbind.
  FailWrites(R"({"times": 1})");
  auto failed = srv->UnbindNode("C", "r");
  ASSERT_FALSE(failed);
  EXPECT_EQ(PartsOf(failed.error()).code, "shared.system.internal");
  test::TestPKI pki;
  // Certificate, stream, node state, events and log must all be as before: UnbindNode returns at
  // the failed write, ahead of every one of those effects.
  EXPECT_TRUE(srv->AuthenticateNodeBySerial(pki.Peer("1001", "C")));
  EXPECT_FALSE(entry->stop.stop_requested());
  EXPECT_EQ(Node("C")->ServiceNode->State, commonapi::NodeStateOnline);
  EXPECT_TRUE(Drain().empty());
  EXPECT_THAT(Log(), Not(HasSubstr("[UnbindNode]")));
}

TEST_F(EnrollTokens, AFailedSweepWriteIsRetriedByTheNextPass) {
  Start();
  Mint("N", 1h);
  Drain();
  // The token ends exactly now, which already counts as expired. The 24h sweep period has not
  // passed, so the direct calls below are the passes that run.
  core.clock.Advance(1h);
  FailWrites(R"("alwaysOn")");
  srv->sweepEnrollmentExpiry();
  test::WaitPoolIdle(*srv);
  EXPECT_THAT(Log(), HasSubstr("[sweepEnrollmentExpiry] persist node N failed: "));
  // Memory must keep the old state: a record already lowered here would no longer be a candidate,
  // and the store would never catch up.
  EXPECT_EQ(Node("N")->EnrollmentState, commonapi::EnrollmentStateTokenIssued);
  EXPECT_TRUE(Drain().empty());

  FailWrites(R"("off")");
  srv->sweepEnrollmentExpiry();
  test::WaitPoolIdle(*srv);
  EXPECT_EQ(Stored("N").EnrollmentState, commonapi::EnrollmentStateUnbound);
  // One event for two passes, since the failed pass stopped before announcing anything.
  EXPECT_EQ(Drain().size(), 1u);
}

}  // namespace
}  // namespace zerra::server
