// The stand-in as a program under the server fixture: data kept across a
// restart, authentication from a password file, and its own word on what it is.
#include <sys/stat.h>

#include <cstdio>

#include "testing/fixture/tempdir.h"
#include "testing/mongo/recipe.h"
#include "testing/mongo/test_util.h"

namespace zerra::testing::mongo_test {
namespace {

using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

class Process : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mongoc_init(); }

  // Returns the reply as text, or "error: " and the driver's message, so that a test can match
  // success and failure alike with HasSubstr.
  static std::string Run(ClientPtr& c, const std::string& db, const std::string& cmd) {
    Bson b(cmd);
    bson_t reply;
    bson_error_t err;
    bool ok = mongoc_client_command_simple(c.get(), db.c_str(), b.get(), nullptr, &reply, &err);
    std::string out = ok ? Relaxed(&reply) : std::string("error: ") + err.message;
    // The driver initializes the reply on failure too, so it is destroyed on both paths.
    bson_destroy(&reply);
    return out;
  }
};

// Writes a unique index, two documents and a time-series collection, restarts the server on the
// same data, then checks each of them through a new client.
TEST_F(Process, DataSurvivesARestart) {
  MongoStandinProcessOptions o;
  o.keep_data = true;
  auto srv = StartServer(MongoStandinSpec(o));
  ASSERT_TRUE(srv) << srv.error().Message();
  auto& p = **srv;
  {
    // This client lives only in the inner block, so it is gone before the server restarts.
    auto c = Connect(MongoStandinUri(p));
    EXPECT_THAT(Run(c, "inv", R"({"createIndexes": "nodes", "indexes": [{"key": {"name": 1}, "name": "name_1",
                                  "unique": true}]})"),
                HasSubstr(R"("ok" : 1.0)"));
    EXPECT_THAT(Run(c, "inv", R"({"insert": "nodes", "documents": [{"_id": 1, "name": "n1"}, {"_id": 2,
                                  "name": "n2", "tags": ["a"]}]})"),
                HasSubstr(R"("n" : 2)"));
    EXPECT_THAT(
        Run(c, "ts", R"({"create": "cpu", "timeseries": {"timeField": "t"}, "expireAfterSeconds": 60})"),
        HasSubstr(R"("ok" : 1.0)"));
  }
  // The result converts to true when it holds an error, hence ASSERT_FALSE for a restart that
  // worked.
  ASSERT_FALSE(p.Restart()) << p.Output();
  struct stat st;
  ASSERT_EQ(stat((p.dir() + "/mongo.data").c_str(), &st), 0);
  // The mask 077 keeps the group and other bits: mode 0600 gives 0, while 0640 would give 040 and
  // fail.
  EXPECT_EQ(st.st_mode & 077, 0u);  // the data file is the owner's alone

  auto c = Connect(MongoStandinUri(p));
  EXPECT_THAT(
      Run(c, "inv", R"({"find": "nodes", "sort": {"_id": 1}})"),
      HasSubstr(R"([ { "_id" : 1, "name" : "n1" }, { "_id" : 2, "name" : "n2", "tags" : [ "a" ] } ])"));
  // The document carries no _id, so the duplicate key error must come from the unique index on
  // name, which shows that the index is still enforced after the restart.
  EXPECT_THAT(Run(c, "inv", R"({"insert": "nodes", "documents": [{"name": "n1"}]})"), HasSubstr("E11000"));
  EXPECT_THAT(Run(c, "ts", R"({"listCollections": 1})"),
              HasSubstr(R"("type" : "timeseries", "options" : { "timeseries" : { "timeField" : "t")"));
  EXPECT_THAT(Run(c, "ts", R"({"listCollections": 1})"), HasSubstr(R"("expireAfterSeconds" : 60)"));
}

TEST_F(Process, AuthenticatesWithThePasswordFromItsFile) {
  MongoStandinProcessOptions o;
  o.user = "root";
  o.password = "pw with spaces";
  auto srv = StartServer(MongoStandinSpec(o));
  ASSERT_TRUE(srv) << srv.error().Message();
  auto good = Connect(MongoStandinUri(**srv, o));
  EXPECT_THAT(Run(good, "admin", R"({"listDatabases": 1})"), HasSubstr(R"("ok" : 1.0)"));
  // The server is already running with the first password, so this change reaches only the URI
  // built for the second client.
  o.password = "nope";
  auto bad = Connect(MongoStandinUri(**srv, o));
  EXPECT_THAT(Run(bad, "admin", R"({"listDatabases": 1})"), HasSubstr("Authentication failed"));
  // The password must not show up in what the server prints, even after a good and a failed login.
  EXPECT_THAT((*srv)->Output(), ::testing::Not(HasSubstr("pw with spaces")));
}

// Both starts run inside the test process and must return an error: first for a path whose folder
// does not exist, then for a file with foreign content.
TEST_F(Process, ADataFileThatCannotBeReadOrWrittenFailsTheStart) {
  TempDir dir;
  MongoStandinOptions o;
  o.data_file = dir.File("missing-folder/mongo.data");
  EXPECT_THAT(MongoStandin(o).Start().Message(), HasSubstr("missing-folder/mongo.data"));
  o.data_file = dir.Write("mongo.data", "not a data file");
  EXPECT_THAT(MongoStandin(o).Start().Message(), HasSubstr("is not a data file of this stand-in"));
  EXPECT_EQ(ReadFile(o.data_file), "not a data file");  // left as it was
}

TEST_F(Process, HelpSaysItIsAStandIn) {
  FILE* f = popen((MongoStandinProgram() + " --help").c_str(), "r");
  ASSERT_NE(f, nullptr);
  std::string out;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The loop above reads to the end of the output before closing, so the program is not cut off
  // while writing. A status of 0 means that it exited normally with code 0.
  EXPECT_EQ(pclose(f), 0);
  EXPECT_THAT(out, HasSubstr("for development and tests only"));
  EXPECT_THAT(out, HasSubstr("real deployments use a real MongoDB server"));
  EXPECT_THAT(out, HasSubstr("--data"));
}

}  // namespace
}  // namespace zerra::testing::mongo_test
