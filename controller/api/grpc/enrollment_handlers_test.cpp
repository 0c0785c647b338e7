// The enrollment handlers on the handler fixture: every row in process, over gRPC
// and over REST (the script fetch has no REST route), with the audit lines read
// from the runtime log.
#include <httplib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "controller/api/grpc/management.h"
#include "controller/api/restful/instance.h"
#include "testing/fixture/handlers.h"
#include "testing/fixture/http_loopback.h"
#include "testing/fixture/idle_plugin.h"
#include "testing/fixture/log_env.h"
#include "testing/fixture/tempdir.h"
#include "testing/fixture/testcerts.h"

namespace zerra::grpcapi {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using zerra::testing::ErrorParts;
using zerra::testing::HandlerFixture;
using zerra::testing::Via;
using namespace std::chrono_literals;

// The variable exists only so that its initializer registers the log environment before the tests
// run. GoogleTest takes ownership of the object.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

// Networks A (a1 with alpha and beta, a2) and B (b1) in root R, A1 below A (c1).
zerra::testing::HandlerSeed EnrollSeed() {
  using zerra::testing::SeedNetwork;
  using zerra::testing::SeedNode;
  zerra::testing::HandlerSeed seed = zerra::testing::StandardSeed();
  seed.services = {"alpha", "beta"};
  seed.networks = {SeedNetwork("R", "", "R"), SeedNetwork("A", "R", "R"), SeedNetwork("B", "R", "R"),
                   SeedNetwork("A1", "A", "R")};
  seed.nodes = {SeedNode("a1", "A", "R"), SeedNode("a2", "A", "R"), SeedNode("b1", "B", "R"),
                SeedNode("c1", "A1", "R")};
  // Index 0 is a1, so the order of the node list above matters. The other nodes are given no
  // services here.
  seed.nodes[0].Services = {{"alpha", {}}, {"beta", {}}};
  seed.streams = {};
  // Derives the downward links from the parent IDs, so the two directions cannot disagree. Only
  // direct children are entered: A gets network A1 and nodes a1 and a2, while c1 appears under A1
  // alone.
  for (structs::Network& n : seed.networks) {
    for (const auto& sub : seed.networks)
      if (sub.ParentID == n.ID) n.SubNetworks.push_back(sub.ID);
    for (const auto& node : seed.nodes)
      if (node.NetworkID == n.ID) n.SubNodes.push_back(node.ID);
  }
  return seed;
}

// Every test gets a fresh object, and with it its own seeded fixture. The helpers return results
// without asserting success, except MintToken, so tests can use them for refusals as well.
class EnrollmentHandlers : public ::testing::Test {
 protected:
  // The configuration must be complete before Start; the plug-ins are entered afterwards, on the
  // server that Start brought up.
  void SetUp() override {
    auto& c = fx.core.conf;
    // Applies when a mint asks for a time to live of 0.
    c.ServiceNode.Enrollment.DefaultTokenTTL = 24h;
    c.Network.MaxTreeDepth = 10;  // rights on A reach A1
    c.ServiceNode.AdvertiseAddress = "127.0.0.1:52762";
    c.ServiceNode.Install.AptRepo = {.GPGKeyURL = "https://repo.example/key.gpg",
                                     .URI = "https://repo.example/apt",
                                     .Suite = "stable",
                                     .Components = "main",
                                     .Architectures = "amd64"};
    namespace tc = zerra::testing::testcerts;
    auto key = tc::NewKey("EC");
    auto ca = tc::SelfSigned(key, "node CA");
    // X509_dup gives the configuration a certificate object of its own, separate from the one that
    // `ca` releases at the end of SetUp.
    c.ServiceNode.MTls.NodeCACert = config::Certificate(X509_dup(ca.get()));
    c.ServiceNode.MTls.NodeCAKey = config::ParsePrivateKey(tc::KeyPKCS8PEM(key)).value();
    c.ServiceNode.MTls.NodeCertTTL = 8760h;
    // The same self-signed certificate serves as the node CA and as the server CA.
    c.ServiceNode.MTls.ServerCABytes = tc::CertPEM(ca);
    for (const char* name : {"alpha", "beta"}) {
      config::Service s{.Name = name};
      s.Install.PackageName = std::string(name) + "-agent";
      c.Services.push_back(s);
    }
    // Start returns an error that is true on failure, hence ASSERT_FALSE. A fatal failure here
    // also keeps the test body from running.
    ASSERT_FALSE(fx.Start());
    for (const char* name : {"alpha", "beta"})
      zerra::testing::CoreFixture::EnterService(fx.srv(), name,
                                                std::make_shared<zerra::testing::VersionedPlugin>());
  }

  // An empty or unknown node is sent as it stands, and the default ttl of 0 selects the configured
  // lifetime.
  Result<pb::Enrollment::Token> Mint(Via via, const std::string& caller, const std::string& node,
                                     int64_t ttl = 0) {
    pb::Enrollment::MintTokenReq req;
    req.set_node_id(node);
    req.set_ttl_seconds(ttl);
    return fx.Call<pb::Enrollment::Token>(via, caller, "MintEnrollmentToken", req);
  }
  // Returns the token's ID, not the token, so the result suits status and revoke requests but not
  // Fetch. It mints as admin, which also works for b1, where the manager has no rights. On failure
  // it records a test failure and returns an empty string.
  std::string MintToken(const std::string& node) {
    auto t = Mint(Via::kInProcess, "admin", node);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? t->token_id() : "";
  }
  // The caller is empty because the token alone authorizes the fetch.
  Result<pb::Enrollment::Script> Fetch(Via via, const std::string& token) {
    pb::Enrollment::ScriptReq req;
    req.set_token(token);
    return fx.Call<pb::Enrollment::Script>(via, "", "FetchBootstrapScript", req);
  }
  std::string Log() const { return fx.core.logs.Read("rlog"); }
  // Audit lines of `action` in the runtime log; of every kind when `action` is empty.
  size_t Audits(const std::string& action = {}) const {
    const std::string log = Log();
    // The space after the action keeps a longer action name with the same beginning from being
    // counted.
    const std::string part = action.empty() ? "[AUDIT] " : "[AUDIT] enrollment action=" + action + " ";
    size_t n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  }

  HandlerFixture fx{EnrollSeed()};
};

// Runs each path with the default lifetime and with an explicit one. The node is the same
// throughout, so every mint after the first replaces a token that is still open.
TEST_F(EnrollmentHandlers, MintByAManager) {
  for (Via via : HandlerFixture::PathsOf("MintEnrollmentToken")) {
    SCOPED_TRACE(std::string(zerra::testing::NameOf(via)));
    for (int64_t ttl : {0, 60}) {
      auto t = Mint(via, "manager", "a1", ttl);
      ASSERT_TRUE(t) << t.error().Message();
      const Time now = fx.core.clock.Now();
      // Compares to the exact second, which relies on the fixture's clock showing the same time as
      // during the mint. A ttl of 0 expires 24 hours from now, 60 expires 60 seconds from now.
      EXPECT_EQ(t->expires_at(), ttl == 0 ? now.Add(24h).Unix() : now.Unix() + 60);
      // regex_match has to cover the whole string, so these patterns also fix the lengths: 43
      // URL-safe characters for the token, and groups of 8, 4, 4, 4 and 12 hex digits for the ID.
      EXPECT_TRUE(std::regex_match(t->token(), std::regex("[A-Za-z0-9_-]{43}")));
      EXPECT_TRUE(std::regex_match(t->token_id(), std::regex("[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}")));
      EXPECT_EQ(t->node_id(), "a1");
      EXPECT_THAT(Log(), HasSubstr("[AUDIT] enrollment action=MintEnrollmentToken actor=\"manager\" node=a1 "
                                   "detail=\"token_id=" +
                                   t->token_id() + "\" outcome=ok"));
    }
  }
}

// The two mints take different paths to show that both act on the same stored token.
TEST_F(EnrollmentHandlers, MintTwiceKeepsOnlyTheSecond) {
  auto first = Mint(Via::kInProcess, "manager", "a1");
  auto second = Mint(Via::kGrpc, "manager", "a1");
  ASSERT_TRUE(first && second);
  pb::Enrollment::ListReq req;
  // The list is read before any fetch, since a successful fetch uses the token up.
  for (Via via : HandlerFixture::PathsOf("ListEnrollmentTokens")) {
    auto list = fx.Call<pb::Enrollment::TokenList>(via, "manager", "ListEnrollmentTokens", req);
    ASSERT_TRUE(list) << list.error().Message();
    ASSERT_EQ(list->tokens_size(), 1);
    EXPECT_EQ(list->tokens(0).token_id(), second->token_id());
  }
  // The replaced token must fail although its lifetime has not run out.
  EXPECT_FALSE(Fetch(Via::kInProcess, first->token()));
  EXPECT_TRUE(Fetch(Via::kGrpc, second->token()));
}

TEST_F(EnrollmentHandlers, RefusedMintsWriteNoAuditLine) {
  const ErrorParts denied = {"shared.auth.permission_denied", {}, ""};
  for (Via via : HandlerFixture::PathsOf("MintEnrollmentToken")) {
    SCOPED_TRACE(std::string(zerra::testing::NameOf(via)));
    auto viewer = Mint(via, "viewer", "a1");
    ASSERT_FALSE(viewer);
    EXPECT_EQ(zerra::testing::Outcome(viewer).code, "shared.auth.permission_denied");
    // The manager is refused in the rights check, before the operation starts. That is why this
    // not_found leaves no audit line, while the same answer to admin at the end of the test does.
    EXPECT_EQ(zerra::testing::Outcome(Mint(via, "manager", "zz")),
              (ErrorParts{"zerra.node.not_found", {{"id", "zz"}}, ""}));
    EXPECT_EQ(
        zerra::testing::Outcome(Mint(via, "manager", "a1", 3153600001)),
        (ErrorParts{
            "shared.request.param_invalid", {{"field", "ttl_seconds"}}, "ttl_seconds is out of range"}));
    // Zero holds on every path because no mint has reached the operation yet; admin's attempt
    // comes after the loop for this reason.
    EXPECT_EQ(Audits("MintEnrollmentToken"), 0u);
  }
  // Past the right check, a failing operation is audited with its error.
  EXPECT_EQ(zerra::testing::Outcome(Mint(Via::kInProcess, "admin", "zz")),
            (ErrorParts{"zerra.node.not_found", {{"id", "zz"}}, ""}));
  // The detail holds an empty token ID because nothing was minted. The check stops at "reason=",
  // leaving the error's wording open.
  EXPECT_THAT(Log(), HasSubstr("[AUDIT] enrollment action=MintEnrollmentToken actor=\"admin\" node=zz "
                               "detail=\"token_id=\" outcome=error reason="));
}

// Covers a token's whole use on each path: an empty token is refused, a fresh one yields the
// script, and a second fetch with it gets the same answer as the empty one.
TEST_F(EnrollmentHandlers, FetchTheScriptOnce) {
  const ErrorParts invalid = {"shared.auth.unauthenticated", {}, "invalid or expired enrollment token"};
  // Its REST route is not mounted: in process and over gRPC.
  for (Via via : {Via::kInProcess, Via::kGrpc}) {
    SCOPED_TRACE(std::string(zerra::testing::NameOf(via)));
    // Counts are taken relative to this point because the log keeps the lines of the previous
    // path.
    const size_t audited = Audits();
    EXPECT_EQ(zerra::testing::Outcome(Fetch(via, "")), invalid);
    EXPECT_EQ(Audits(), audited) << "a refused fetch writes no audit line";
    const size_t before = Audits("FetchBootstrapScript");
    auto minted = Mint(Via::kInProcess, "manager", "a2");
    ASSERT_TRUE(minted);
    // a2 got a certificate on the previous path; unbind it so each path issues one.
    ASSERT_TRUE(fx.srv().UnbindNode("a2", "again"));
    // Only this second token is fetched; the one minted before the unbind is not used.
    minted = Mint(Via::kInProcess, "manager", "a2");
    auto script = Fetch(via, minted->token());
    ASSERT_TRUE(script) << script.error().Message();
    EXPECT_THAT(script->content(), HasSubstr("#!/usr/bin/env bash\n"));
    EXPECT_EQ(script->content_type(), "text/x-shellscript");
    EXPECT_EQ(script->node_id(), "a2");
    // The expiry in the reply must be the one stored on the node, so the script and the node
    // record describe the same certificate.
    EXPECT_EQ(script->cert_not_after(), fx.srv().nodes.Get("a2").value()->CertNotAfter.Unix());
    EXPECT_EQ(Audits("FetchBootstrapScript"), before + 1);
    // The actor is the fixed word "token", as no user is known for this call.
    EXPECT_THAT(Log(), HasSubstr("action=FetchBootstrapScript actor=\"token\" node=a2 "
                                 "detail=\"credential=issued\" outcome=ok"));
    EXPECT_EQ(zerra::testing::Outcome(Fetch(via, minted->token())), invalid);
    // The count has not moved since the successful fetch, so the refused repeat left no line.
    EXPECT_EQ(Audits("FetchBootstrapScript"), before + 1);
  }
}

// The node is a1 on every path, so from the second path on this unbinds a node that is already
// unbound, and it must still succeed.
TEST_F(EnrollmentHandlers, UnbindByAManager) {
  for (Via via : HandlerFixture::PathsOf("UnbindNode")) {
    SCOPED_TRACE(std::string(zerra::testing::NameOf(via)));
    pb::Enrollment::UnbindReq req;
    req.set_node_id("a1");
    // The quotes in the reason test the escaping: the log must show each one with a backslash
    // before it, so the quoted detail field does not end early.
    req.set_reason("moved \"rack\"");
    auto r = fx.Call<pb::Enrollment::NodeIdentity>(via, "manager", "UnbindNode", req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->node_id(), "a1");
    EXPECT_EQ(r->enrollment_state(), pb::Node::ENROLLMENT_UNBOUND);
    EXPECT_THAT(r->service_names(), UnorderedElementsAre("alpha", "beta"));
    EXPECT_THAT(Log(), HasSubstr("[AUDIT] enrollment action=UnbindNode actor=\"manager\" node=a1 "
                                 "detail=\"reason=moved \\\"rack\\\"\" outcome=ok"));
  }
}

// Each writer of an audit line with the request's node ID: a forged ID stays inside
// its own line and field.
TEST_F(EnrollmentHandlers, AForgedNodeIDWritesOneAuditLine) {
  // The ID holds a line break followed by text that looks like the start of a complete audit line
  // for a1.
  const std::string forged = "zz\n[WARN ]: [AUDIT] enrollment action=UnbindNode actor=\"manager\" node=a1";
  // The form expected in the log: the line break becomes a backslash and an n, and each quote gets
  // a backslash, so everything stays on one line.
  const std::string escaped = "zz\\n[WARN ]: [AUDIT] enrollment action=UnbindNode actor=\\\"manager\\\" node=a1";
  // The lines of the runtime log that are audit lines.
  auto auditLines = [&] {
    std::vector<std::string> out;
    std::istringstream log(Log());
    // Splits at real line breaks and tests only how each line begins. If the break in the ID
    // reached the log unescaped, its second half would count as an audit line of its own.
    for (std::string line; std::getline(log, line);)
      if (line.starts_with("[INFO ]: [AUDIT] ") || line.starts_with("[WARN ]: [AUDIT] ")) out.push_back(line);
    return out;
  };
  pb::Enrollment::MintTokenReq mint;
  mint.set_node_id(forged);
  pb::Enrollment::UnbindReq unbind;
  unbind.set_node_id(forged);
  unbind.set_reason("r");
  // The calls capture the requests by reference; both outlive the loop that runs them.
  struct Writer {
    std::string op;
    std::function<ErrorParts()> call;
  } writers[] = {
      {"MintEnrollmentToken",
       [&] {
         return zerra::testing::Outcome(
             fx.Call<pb::Enrollment::Token>(Via::kGrpc, "admin", "MintEnrollmentToken", mint));
       }},
      {"UnbindNode",
       [&] {
         return zerra::testing::Outcome(
             fx.Call<pb::Enrollment::NodeIdentity>(Via::kGrpc, "admin", "UnbindNode", unbind));
       }},
  };
  for (const Writer& w : writers) {
    SCOPED_TRACE(w.op);
    const size_t before = auditLines().size();
    // Admin passes the rights check, so the unknown node is reported by the operation itself, and
    // such a failure is audited.
    EXPECT_EQ(w.call().code, "zerra.node.not_found");
    const auto lines = auditLines();
    // Exactly one line more: zero would mean the failure was not recorded, two that the ID had
    // broken out of its line.
    ASSERT_EQ(lines.size(), before + 1);
    EXPECT_THAT(lines.back(), StartsWith("[WARN ]: [AUDIT] enrollment action=" + w.op + " actor=\"admin\" node=" +
                                         escaped + " detail="));
  }
}

// Shows which of the two IDs decides the answer, on every path, and what happens when neither
// leads to a node.
TEST_F(EnrollmentHandlers, Status) {
  const std::string onA2 = MintToken("a2");
  const std::string onB1 = MintToken("b1");
  pb::Enrollment::StatusReq req;
  for (Via via : HandlerFixture::PathsOf("GetEnrollmentStatus")) {
    SCOPED_TRACE(std::string(zerra::testing::NameOf(via)));
    // The node and the token disagree on purpose: a2's token is named along with a1. The node
    // wins, so the reply describes a1 and does not repeat the requested token ID.
    req.set_node_id("a1");
    req.set_token_id(onA2);
    auto st = fx.Call<pb::Enrollment::Status>(via, "viewer", "GetEnrollmentStatus", req);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->node_id(), "a1");
    EXPECT_EQ(st->token_id(), "") << "a1 holds no token";
    EXPECT_EQ(st->enrollment_state(), pb::Node::ENROLLMENT_UNBOUND);

    // With the token alone, the rights are checked on its holder b1, which lies in network B,
    // outside what the viewer may see.
    req.set_node_id("");
    req.set_token_id(onB1);
    EXPECT_EQ(
        zerra::testing::Outcome(fx.Call<pb::Enrollment::Status>(via, "viewer", "GetEnrollmentStatus", req))
            .code,
        "shared.auth.permission_denied");
    // Neither pair leads to a node, so no rights check takes place and the operation's not_found
    // repeats both fields as they were sent.
    for (const auto& [node, token] :
         std::vector<std::pair<std::string, std::string>>{{"", "unknown"}, {"", ""}}) {
      req.set_node_id(node);
      req.set_token_id(token);
      EXPECT_EQ(
          zerra::testing::Outcome(fx.Call<pb::Enrollment::Status>(via, "viewer", "GetEnrollmentStatus", req)),
          (ErrorParts{"zerra.node.not_found", {{"node_id", node}, {"token_id", token}}, ""}));
    }
  }
  // Comes after the loop because the loop expects a1 to hold no token.
  const std::string onA1 = MintToken("a1");
  req.set_node_id("a1");
  req.set_token_id(onA2);
  auto st = fx.Call<pb::Enrollment::Status>(Via::kInProcess, "viewer", "GetEnrollmentStatus", req);
  ASSERT_TRUE(st);
  // Again a2's token is requested, but the reply carries the one a1 holds.
  EXPECT_EQ(st->token_id(), onA1);
  EXPECT_EQ(st->enrollment_state(), pb::Node::ENROLLMENT_TOKEN_ISSUED);
}

TEST_F(EnrollmentHandlers, Revoke) {
  pb::Enrollment::TokenId req;
  // Successful revocations so far. The log grows across the paths, so it gives the number of audit
  // lines expected at each point.
  size_t revoked = 0;
  for (Via via : HandlerFixture::PathsOf("RevokeEnrollmentToken")) {
    SCOPED_TRACE(std::string(zerra::testing::NameOf(via)));
    // Fails while looking up the holder, before rights are considered, and leaves no audit line.
    req.set_token_id("unknown");
    EXPECT_EQ(zerra::testing::Outcome(fx.Call<pb::Empty>(via, "manager", "RevokeEnrollmentToken", req)),
              (ErrorParts{"zerra.node.not_found", {{"token_id", "unknown"}}, ""}));
    const std::string id = MintToken("a1");
    req.set_token_id(id);
    // The viewer has to try before the manager does: once the token is revoked, the answer would
    // be not_found instead of a refusal.
    EXPECT_EQ(zerra::testing::Outcome(fx.Call<pb::Empty>(via, "viewer", "RevokeEnrollmentToken", req)).code,
              "shared.auth.permission_denied");
    EXPECT_EQ(Audits("RevokeEnrollmentToken"), revoked) << "no line for a refusal";
    auto done = fx.Call<pb::Empty>(via, "manager", "RevokeEnrollmentToken", req);
    ASSERT_TRUE(done) << done.error().Message();
    ++revoked;
    // The token must be gone from the node record itself, not just reported as revoked.
    EXPECT_FALSE(fx.srv().nodes.Get("a1").value()->EnrollmentToken);
    EXPECT_THAT(Log(), HasSubstr("[AUDIT] enrollment action=RevokeEnrollmentToken actor=\"manager\" node=a1 "
                                 "detail=\"token_id=" +
                                 id + "\" outcome=ok"));
  }
  EXPECT_EQ(Audits("RevokeEnrollmentToken"), revoked);
}

// The tokens lie in A, in A1 below it and in B, so the test can tell the filtering by rights from
// the filtering by network.
TEST_F(EnrollmentHandlers, ListFilteredToPermittedNodes) {
  MintToken("a1");
  MintToken("c1");
  MintToken("b1");
  auto nodesOf = [](const pb::Enrollment::TokenList& list) {
    std::vector<std::string> out;
    for (const auto& t : list.tokens()) {
      // The token itself must stay empty in every list entry. The check sits in the helper so that
      // each list read through it is covered.
      EXPECT_EQ(t.token(), "");
      out.push_back(t.node_id());
    }
    return out;
  };
  pb::Enrollment::ListReq req;
  for (Via via : HandlerFixture::PathsOf("ListEnrollmentTokens")) {
    SCOPED_TRACE(std::string(zerra::testing::NameOf(via)));
    // Needed on every pass, because the previous path ends with "B" in the request.
    req.set_network_id("");
    auto all = fx.Call<pb::Enrollment::TokenList>(via, "manager", "ListEnrollmentTokens", req);
    ASSERT_TRUE(all) << all.error().Message();
    // The manager's rights on A reach c1 through A1. The token on b1 is left out without an error.
    EXPECT_THAT(nodesOf(*all), UnorderedElementsAre("a1", "c1"));
    req.set_network_id("A");
    auto inA = fx.Call<pb::Enrollment::TokenList>(via, "manager", "ListEnrollmentTokens", req);
    ASSERT_TRUE(inA) << inA.error().Message();
    // The network filter takes only nodes directly in A, so c1 is missing although the manager may
    // see it.
    EXPECT_THAT(nodesOf(*inA), UnorderedElementsAre("a1"));
    // Naming a network without rights on it is refused outright; the answer is not an empty list.
    req.set_network_id("B");
    EXPECT_EQ(zerra::testing::Outcome(
                  fx.Call<pb::Enrollment::TokenList>(via, "manager", "ListEnrollmentTokens", req))
                  .code,
              "shared.auth.permission_denied");
  }
}

// Mint over REST, fetch through the HTTP server's script route, status over gRPC,
// unbind over REST; the three audit lines in this order.
TEST_F(EnrollmentHandlers, EndToEnd) {
  zerra::testing::TempDir web("zerra-web");
  // Built from an empty owner, this shared_ptr points at the fixture's handlers without owning
  // them. They stay valid because `fx` is a member and outlives the test body.
  auto handlers = std::shared_ptr<managementServer>(std::shared_ptr<void>(), &fx.handlers());
  auto inst = restful::NewInstance(handlers, controller::config::Web{}, {.webRoot = web.path()});
  ASSERT_TRUE(inst) << inst.error().Message();
  // Declared after `inst`, so it is destroyed first, while the router it refers to still exists.
  zerra::testing::LoopbackHttp http((*inst)->router());
  ASSERT_NE(http.port(), 0);

  auto minted = Mint(Via::kRest, "manager", "a2");
  ASSERT_TRUE(minted) << minted.error().Message();
  httplib::Client client("127.0.0.1", http.port());
  // The token consists of letters, digits, "-" and "_", so it can stand in the query without
  // escaping.
  auto first = client.Get("/api/v1/enrollment/script?token=" + minted->token());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  EXPECT_THAT(first->body, HasSubstr("#!/usr/bin/env bash\n"));
  EXPECT_EQ(first->get_header_value("Content-Type"), "text/x-shellscript");
  auto second = client.Get("/api/v1/enrollment/script?token=" + minted->token());
  // This tests only that a response arrived. The refusal of the used token shows in the status,
  // 400.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 400);

  pb::Enrollment::StatusReq status;
  status.set_node_id("a2");
  auto st = fx.Call<pb::Enrollment::Status>(Via::kGrpc, "manager", "GetEnrollmentStatus", status);
  ASSERT_TRUE(st) << st.error().Message();
  // The fetch moved the node from a token issued to a certificate issued, and the change is
  // visible over gRPC although it was made over HTTP.
  EXPECT_EQ(st->enrollment_state(), pb::Node::ENROLLMENT_CERT_ISSUED);

  pb::Enrollment::UnbindReq unbind;
  unbind.set_node_id("a2");
  unbind.set_reason("retired");
  auto unbound = fx.Call<pb::Enrollment::NodeIdentity>(Via::kRest, "manager", "UnbindNode", unbind);
  ASSERT_TRUE(unbound) << unbound.error().Message();
  EXPECT_EQ(unbound->enrollment_state(), pb::Node::ENROLLMENT_UNBOUND);

  // Read once, after all three steps, so that the positions found below belong to the same text
  // and can be compared.
  const std::string log = Log();
  const size_t mint = log.find("action=MintEnrollmentToken actor=\"manager\" node=a2 ");
  const size_t fetch = log.find("action=FetchBootstrapScript actor=\"token\" node=a2 ");
  const size_t unbinding = log.find("action=UnbindNode actor=\"manager\" node=a2 detail=\"reason=retired\"");
  // A missing entry gives npos, the largest value, so without these checks a missing unbind line
  // would still pass the order test.
  ASSERT_NE(mint, std::string::npos);
  ASSERT_NE(fetch, std::string::npos);
  ASSERT_NE(unbinding, std::string::npos);
  EXPECT_LT(mint, fetch);
  EXPECT_LT(fetch, unbinding);
}

}  // namespace
}  // namespace zerra::grpcapi
