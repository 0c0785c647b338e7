/*
 * Runs the filedb backend end to end against real files in a temporary directory. SetUp registers
 * a fresh database, Open and WithTexts give a typed collection over it, and the tests then compare
 * three views of one state: the typed calls, the raw record texts from the handle, and the bytes
 * of the collection file. Error messages are mostly compared as whole strings, so their wording,
 * spacing and spelling are fixed here too. The last tests raise real signals in this process and
 * fork children that play a second process.
 */
#include "modules/db/docdb/filedb.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/queue.h"
#include "base/signals.h"
#include "modules/db/docdb/collection.h"
#include "testing/fixture/tempdir.h"

namespace zerra::docdb {
namespace {

using namespace std::chrono_literals;

// Before gtest starts any thread: the hub reads these.
const bool kBlocked = (signals::Block({SIGHUP, SIGINT, SIGTERM, SIGQUIT}), true);

using Coll = std::shared_ptr<Collection<MapRecord>>;

// Fixture shared by the tests. A test that needs given file contents writes them before opening
// the collection, since an open collection answers from memory.
class FileDBTest : public ::testing::Test {
 protected:
  // InitDatabase later gets nothing but the name, so a counter gives each test in this process a
  // database name of its own: db0, db1 and so on.
  void SetUp() override {
    static std::atomic<int> seq{0};
    db_ = "db" + std::to_string(seq++);
    root_ = dir_.File("root");
    ASSERT_FALSE(InitFromDBConf({.DBType = "filedb", .DBName = db_, .Url = root_}));
  }

  Database Db() {
    // The message after EXPECT_TRUE is evaluated only when the check fails, so error() is not
    // called on a good result. On failure the caller goes on with an empty Database.
    auto db = InitDatabase(db_, false);
    EXPECT_TRUE(db) << db.error().Message();
    return db.value_or(Database{});
  }
  Coll Open(const std::string& name = "c") {
    auto coll = FindOrCreateCollection<MapRecord>(Db(), name);
    EXPECT_TRUE(coll) << coll.error().Message();
    return coll.value_or(nullptr);
  }
  // Must give the same string as the handle's own name, because the expected error messages below
  // are built from it.
  std::string FilePath(const std::string& name = "c") const { return root_ + "/" + db_ + "/" + name + ".db"; }
  std::string FileText(const std::string& name = "c") const { return testing::ReadFile(FilePath(name)); }
  // A collection whose file holds exactly these record texts.
  Coll WithTexts(const std::vector<std::string>& texts, const std::string& name = "c") {
    // The file is an array of strings, each string being the JSON text of one record, so the
    // records are encoded twice. Unlike AddRecord, this stores the texts exactly as the test
    // spells them, such as 1.0.
    dir_.Write("root/" + db_ + "/" + name + ".db", nlohmann::json(texts).dump());
    return Open(name);
  }
  static std::vector<std::string> Texts(const Coll& c, std::string_view query = "{}", int64_t page = -1,
                                        int64_t num = 0, std::string_view sorting = "",
                                        const FieldFilter& filter = {}) {
    // Asks the handle and not the typed collection: decoding into MapRecord could hide the member
    // order and number spelling that the tests check.
    auto got = c->Handle()->findRecords(query, page, num, sorting, filter, false);
    EXPECT_TRUE(got) << query << ": " << got.error().Message();
    return got.value_or(std::vector<std::string>{});
  }

  testing::TempDir dir_;
  std::string db_, root_;
};

TEST_F(FileDBTest, FirstOpenWritesAnEmptyArray) {
  Coll c = Open();
  // Opening alone has to create the file, no record has been added yet.
  EXPECT_EQ(FileText(), "[]");
  EXPECT_TRUE(c->ListAllRecord()->empty());
  EXPECT_EQ(Db().Handle->collectionExists("c", false).value_or(false), true);
  EXPECT_EQ(Db().Handle->collectionExists("d", false).value_or(true), false);
}

TEST_F(FileDBTest, FileWithSurroundingWhiteSpaceOpens) {
  dir_.Write("root/" + db_ + "/c.db", "\n [\"{\\\"a\\\":1}\"]\n");
  Coll c = Open();
  EXPECT_EQ(Texts(c), std::vector<std::string>{R"({"a":1})"});
  // A complete array followed by a stray bracket: only white space may surround the array.
  dir_.Write("root/" + db_ + "/bad.db", "[\"{}\"]\n[");
  EXPECT_FALSE(FindOrCreateCollection<MapRecord>(Db(), "bad")) << "a broken file is refused";
}

TEST_F(FileDBTest, MatchingQueries) {
  // Each record separates two readings of a query: record 1 has no x while record 2 has it as
  // null, and record 3 has a member literally named "a.b" while record 2 has b nested in a.
  Coll c = WithTexts({
      R"({"id":1,"tags":["a","b"],"n":1.0})",
      R"({"id":2,"a":{"b":1},"x":null})",
      R"({"id":3,"a.b":1,"x":5,"tags":"c"})",
  });
  struct Case {
    std::string query;
    std::vector<int> ids;
    std::string err;
  };
  // A list in the query matches when one of its elements does, and a stored list likewise:
  // ["x","a"] finds record 1 through "a", and ["c"] finds the plain text "c" of record 3. Number 1
  // equals 1.0. The name a.b is read as a path, so record 2 matches and record 3 does not. Null
  // also matches a missing member, hence records 1 and 2. Several members must match together: id
  // 1 or 3 with x 5 leaves record 3.
  const Case cases[] = {
      {R"({"tags":"a"})", {1}, ""},
      {R"({"tags":["x","a"]})", {1}, ""},
      {R"({"tags":["c"]})", {3}, ""},
      {R"({"n":1})", {1}, ""},
      {R"({"a.b":1})", {2}, ""},
      {R"({"x":null})", {1, 2}, ""},
      {R"({"id":[1,3],"x":5})", {3}, ""},
      {R"({ })", {1, 2, 3}, ""},
      {"", {1, 2, 3}, ""},
      {"[1]", {}, "[getMatchRecords]wrong query filter format <[1]>! It must be JSON "},
      {"[]", {}, "[getMatchRecords]wrong query filter format <[]>! It must be JSON "},
      {"{", {}, "[findRecords]wrong query filter format <{>! It must be JSON "},
  };
  for (const Case& cs : cases) {
    auto got = c->FindRecords(cs.query, -1, 0);
    if (!cs.err.empty()) {
      // "[1]" and "[]" are valid JSON but no objects, and their message names getMatchRecords; "{"
      // does not parse at all and its message names findRecords.
      EXPECT_EQ(got.error().Message(), cs.err) << cs.query;
      continue;
    }
    ASSERT_TRUE(got) << cs.query << ": " << got.error().Message();
    std::vector<int> ids;
    // No sorting is asked for, so the comparison also fixes that results come in stored order.
    for (const auto& r : *got) ids.push_back(r.at("id").get<int>());
    EXPECT_EQ(ids, cs.ids) << cs.query;
  }
}

TEST_F(FileDBTest, RegexFinds) {
  Coll c = WithTexts({R"({"name":"abc","n":12})", R"({"name":"ABc","n":3.5})", R"({"n":7})"});
  struct Case {
    std::string query;
    size_t count;
  };
  // Patterns are case sensitive and search anywhere unless anchored. "^$" finds the record without
  // a name, because a missing member is matched as empty text. Numbers are matched by their text:
  // "^1" finds 12, and after JSON unescaping "\\.5" is the pattern \.5, which finds 3.5.
  const Case cases[] = {
      {R"({"name":"^ab"})", 1}, {R"({"name":"c$"})", 2}, {R"({"name":"^$"})", 1},
      {R"({"n":"^1"})", 1},     {R"({"n":"\\.5"})", 1},  {R"({"n":3.5})", 1},
  };
  for (const Case& cs : cases) {
    auto got = c->FindRecordsWithRegex(cs.query, -1, 0);
    ASSERT_TRUE(got) << cs.query;
    EXPECT_EQ(got->size(), cs.count) << cs.query;
  }
  auto [rec, exist, err] = c->FindRecordWithRegex(R"({"name":"^ab"})");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->at("name"), "abc");

  // An unclosed group does not compile as a regular expression.
  auto bad = c->FindRecordsWithRegex(R"({"name":"("})", -1, 0);
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(bad.error().Message().rfind("invalid regex pattern for key name: ", 0), 0u)
      << bad.error().Message();
  EXPECT_EQ(bad.error().Wrapped().size(), 1u) << "the compile error stays attached";
  EXPECT_EQ(c->FindRecordsWithRegex("[1]", -1, 0).error().Message(),
            "[getMatchRecordsWithRegex]wrong query filter format <[1]>! It must be JSON ");
}

TEST_F(FileDBTest, SortingPagingAndFieldFilters) {
  // Records b and d share n 2, which makes ties visible, and s holds numbers as text, which orders
  // differently from n.
  Coll c =
      WithTexts({R"({"k":"a","n":10,"s":"10"})", R"({"k":"b","n":2,"s":"2"})", R"({"k":"c","n":7,"s":"7"})",
                 R"({"k":"d","n":2,"s":"1"})", R"({"k":"e","n":1,"s":"9"})"});
  // Joins the k values of the result, so that an order can be compared as a short word.
  auto keys = [&](std::string_view sorting, int64_t page = -1, int64_t num = 0) {
    std::string out;
    auto got = c->FindRecords("{}", page, num, sorting);
    EXPECT_TRUE(got) << sorting << ": " << got.error().Message();
    for (const auto& r : got.value_or(std::vector<MapRecord>{})) out += r.at("k").get<std::string>();
    return out;
  };
  // Only the first record is compared, e with n 1, because b and d tie on n.
  EXPECT_EQ(keys(Sorting().Ascending("n").Build().value()).substr(0, 1), "e");
  EXPECT_EQ(keys(Sorting().Ascending("n").Ascending("k").Build().value()), "ebdca")
      << "2 before 10; ties by k";
  // Descending on both keys turns the tie round as well: a 10, c 7, then d before b at 2, then e
  // 1.
  EXPECT_EQ(keys(Sorting().Descending("n").Descending("k").Build().value()), "acdbe");
  EXPECT_EQ(keys(Sorting().Ascending("s").Build().value()), "dabce") << "text 10 before text 2";
  // Empty sort lists are accepted and leave the stored order.
  EXPECT_EQ(keys(R"({"fields":[],"asc":[]})"), "abcde");

  struct Page {
    int64_t page, num;
    std::string want, err;
  };
  // Pages count from 0: page 1 of size 2 skips a and b and gives cd, page 2 has only e left, and
  // page 3 starts behind the end and is empty without an error. Page -1 means no paging, where num
  // still caps the result (3 gives abc) and 0 means no cap. A real page with num 0 is refused.
  const Page pages[] = {
      {1, 2, "cd", ""},     {3, 2, "", ""},
      {2, 2, "e", ""},      {-1, 3, "abc", ""},
      {-1, 0, "abcde", ""}, {0, 0, "", "do not specify how many records will show in one page"},
  };
  for (const Page& p : pages) {
    if (!p.err.empty()) {
      EXPECT_EQ(c->FindRecords("{}", p.page, p.num).error().Message(), p.err);
      continue;
    }
    EXPECT_EQ(keys("", p.page, p.num), p.want) << p.page << "/" << p.num;
  }
  EXPECT_EQ(c->FindRecords("{}", -1, 0, R"({"fields":["a","b"],"asc":[true]})").error().Message(),
            "in sortOption, fields and asc length are not equal");

  // Fields marked true are the only ones kept. One that the record lacks comes back as null, and n
  // stands before zz although the filter names zz first.
  EXPECT_EQ(Texts(c, R"({"k":"a"})", -1, 0, "", {{"zz", true}, {"n", true}}),
            std::vector<std::string>{R"({"n":10,"zz":null})"});
  // With only false entries the filter drops the named field and keeps the rest.
  EXPECT_EQ(Texts(c, "{}", 0, 1, "", {{"s", false}}), std::vector<std::string>{R"({"k":"a","n":10})"});
  // When true and false are mixed, the true entries decide: s is gone too, although nothing
  // excludes it.
  EXPECT_EQ(Texts(c, R"({"k":"b"})", -1, 0, "", {{"k", true}, {"n", false}}),
            std::vector<std::string>{R"({"k":"b"})"});
  // The filter works before sorting: a removed sort field reads as missing and leaves the order as it was.
  EXPECT_EQ(Texts(c, "{}", 0, 2, Sorting().Ascending("n").Build().value(), {{"k", true}}),
            (std::vector<std::string>{R"({"k":"a"})", R"({"k":"b"})"}));
}

TEST_F(FileDBTest, DuplicateTextsAreRefused) {
  Coll c = Open();
  ASSERT_FALSE(c->AddRecord({{"x", 1}, {"b", "<t>"}}));
  const std::string text = R"({"b":"\u003ct\u003e","x":1})";
  EXPECT_EQ(FileText(), nlohmann::json::array({text}).dump()) << "one line, record texts as strings";
  // The members come in another order, but the stored text is the same, and duplicates are judged
  // by that text.
  EXPECT_EQ(c->AddRecord({{"b", "<t>"}, {"x", 1}}).Message(),
            "[addRecord] add duplicate record in " + FilePath() + ", record(" + text + ")");

  // The second element repeats the first. The batch stops there, so {"y":1} stays and {"y":2} is
  // not added, which with the earlier record makes two.
  std::vector<MapRecord> batch{{{"y", 1}}, {{"y", 1}}, {{"y", 2}}};
  EXPECT_EQ(c->AddRecords(batch).Message(),
            "[addRecords] add duplicate record in " + FilePath() + R"(, record({"y":1}))");
  EXPECT_EQ(c->ListAllRecord()->size(), 2u) << "the records before the refused one stay";

  // Setting x to the value it already has gives a text the collection already holds, the record's
  // own, so an update without effect is reported as a duplicate. The target was found, so exist is
  // still true.
  auto upd = c->UpdateRecord(R"({"x":1})", R"({"x":1})");
  EXPECT_TRUE(upd.exist);
  EXPECT_EQ(upd.err.Message(),
            "[updateRecord] update duplicate record in " + FilePath() + ", record(" + text + ")");
}

TEST_F(FileDBTest, UpdatesWriteCanonicalValues) {
  Coll c = WithTexts({R"({"id":1,"n":1,"o":{"z":1}})", R"({"id":2,"n":1})"});
  // Existing members keep their place and new ones go to the end of their object: y lands behind
  // z, and new behind o. Values are rewritten on the way in: 2.0 becomes 2, 1.50 becomes 1.5, and
  // the members of {"b":1,"a":2} are ordered by name.
  ASSERT_FALSE(c->UpdateRecords(R"({"id":1})", R"({"n":2.0,"o.y":[1.50,{"b":1,"a":2}],"new":"v"})"));
  EXPECT_EQ(Texts(c, R"({"id":1})"),
            std::vector<std::string>{R"({"id":1,"n":2,"o":{"z":1,"y":[1.5,{"a":2,"b":1}]},"new":"v"})"});
  EXPECT_EQ(FileText(), nlohmann::json(Texts(c)).dump());

  // Null is refused as an update value, although a stored record may hold one.
  Err null = c->UpdateRecords("{}", R"({"x":null})");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null.Message().ends_with("result not normal")) << null.Message();
  EXPECT_EQ(c->UpdateRecords("{}", "{").Message(),
            "[updateRecords] wrong update record format <{>! It must be JSON ");
  EXPECT_EQ(c->UpdateRecords("{", "{}").Message(),
            "[updateRecords]wrong query filter format <{>! It must be JSON ");
  // "[1]" parses, so it gets past the format check above and is refused with a message that names
  // updateRecord, not updateRecords.
  EXPECT_EQ(c->UpdateRecords("{}", "[1]").Message(),
            "[updateRecord] update wrong record format <[1]>! It must be JSON ");
  EXPECT_FALSE(c->UpdateRecords(R"({"id":9})", R"({"n":5})")) << "no target is no error";
}

TEST_F(FileDBTest, ArrayAppendAndDelete) {
  struct Case {
    std::string record, op, update;
    bool ignoreDuplicate;
    std::string want, err;  // the record afterwards, or the error
  };
  const std::string dup = "[updateRecord] update duplicate record in ";
  // With ignoreDuplicate, elements already present are skipped, also those repeated within the
  // update itself: ["a"] plus ["a","b","b"] gives ["a","b"], and a call that adds nothing is no
  // error. Appending to a missing or null member starts a new array. Deleting removes every equal
  // element, so ["a","b","a"] without "a" is ["b"]. A delete that removes nothing leaves the text
  // unchanged and ends in the duplicate error, even when the member is missing. Other kinds of
  // value are refused both ways.
  const Case cases[] = {
      {R"({"tags":["a"]})", "append", R"({"tags":"a"})", true, R"({"tags":["a"]})", ""},
      {R"({"tags":["a"]})", "append", R"({"tags":"a"})", false, R"({"tags":["a","a"]})", ""},
      {R"({"tags":["a"]})", "append", R"({"tags":["a","b","b"]})", true, R"({"tags":["a","b"]})", ""},
      {R"({"id":1})", "append", R"({"tags":"a"})", false, R"({"id":1,"tags":["a"]})", ""},
      {R"({"tags":null})", "append", R"({"tags":{"k":1}})", false, R"({"tags":[{"k":1}]})", ""},
      {R"({"tags":"s"})", "append", R"({"tags":"a"})", false, "", "only array can use this function"},
      {R"({"tags":["a","b","a"]})", "delete", R"({"tags":"a"})", false, R"({"tags":["b"]})", ""},
      {R"({"tags":["a","b","c"]})", "delete", R"({"tags":["a","c"]})", false, R"({"tags":["b"]})", ""},
      {R"({"tags":["a"]})", "delete", R"({"tags":"z"})", false, "", dup},
      {R"({"id":1})", "delete", R"({"tags":"z"})", false, "", dup},
      {R"({"tags":5})", "delete", R"({"tags":"z"})", false, "", "only array can use this function"},
  };
  int n = 0;
  for (const Case& cs : cases) {
    // A new collection for each case, so no record or open handle of an earlier case plays a part.
    const std::string name = "c" + std::to_string(n++);
    Coll c = WithTexts({cs.record}, name);
    // Deleting takes no ignoreDuplicate argument, so that column means nothing in the delete rows.
    Err err = cs.op == "append" ? c->ArrayAppend("{}", cs.update, cs.ignoreDuplicate)
                                : c->ArrayDelete("{}", cs.update);
    if (!cs.err.empty()) {
      // Compares only the front of the message, because the duplicate error goes on with the path
      // and the record.
      EXPECT_EQ(err.Message().substr(0, cs.err.size()), cs.err) << cs.record << " " << cs.update;
      continue;
    }
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Texts(c), std::vector<std::string>{cs.want}) << cs.record << " " << cs.op << " " << cs.update;
  }
}

TEST_F(FileDBTest, DeletesAndDeleteCollection) {
  Coll c = WithTexts({R"({"k":1})", R"({"k":2})", R"({"k":1,"z":0})", R"({"k":3})"});
  // The query needs only k to match, so the record that also has z goes too, and the others keep
  // their order.
  ASSERT_FALSE(c->DeleteRecords(R"({"k":1})"));
  EXPECT_EQ(Texts(c), (std::vector<std::string>{R"({"k":2})", R"({"k":3})"}));
  EXPECT_EQ(c->DeleteRecords("{").Message(),
            "[deleteRecords] wrong query filter format <{>! It must be JSON ");
  auto del = c->DeleteRecord(R"({"k":3})");
  EXPECT_TRUE(del.exist);
  EXPECT_EQ(Texts(c), std::vector<std::string>{R"({"k":2})"});

  // The only record is not the one asked for: it stays.
  ASSERT_FALSE(c->Handle()->deleteRecord(R"({"k":9})", false));
  ASSERT_FALSE(c->Handle()->updateRecord(R"({"k":9})", R"({"k":5})", false));
  EXPECT_EQ(Texts(c), std::vector<std::string>{R"({"k":2})"});

  Database db = Db();
  EXPECT_EQ(db.DeleteCollection("x").Message(), "coll(x) not exist");
  ASSERT_FALSE(db.DeleteCollection("c"));
  // Deleting a collection empties its file and leaves it in place, so the name can be opened again
  // as an empty collection.
  EXPECT_EQ(FileText(), "[]");
  EXPECT_TRUE(std::filesystem::exists(FilePath()));
  // File storage and raw format are refused with an error here, not silently ignored.
  EXPECT_EQ(db.CreateFile("f", "{}", "x").Message(), "filedb does not support createFile API");
  EXPECT_EQ(db.FindFiles("{}").error().Message(), "filedb does not support findFiles API");
  CollOptions raw{.UseRawFormat = true};
  EXPECT_EQ(FindOrCreateCollection<MapRecord>(db, "r", &raw).error().Message(),
            "filedb does not support raw format");
}

// Update and array texts are outside input: deep nesting and operator names are refused
// with an error and the records stay as they were.
TEST_F(FileDBTest, DeepOrOperatorTextsAreRefusedAndChangeNothing) {
  // The tags are picked so that an operator taking effect would show: $ne with "keep" would remove
  // x and y, $regex with "." would remove all three, and $each would add x and y again.
  const std::string kept = R"({"id":1,"tags":["keep","x","y"]})";
  Coll c = WithTexts({kept});
  std::string deep;
  // 50000 nested objects with matching closing braces: the text is well formed, so depth is the
  // only reason to refuse it.
  for (int i = 0; i < 50000; ++i) deep += R"({"a":)";
  deep += "1" + std::string(50000, '}');
  struct Case {
    std::string op, text, err;
  } cases[] = {
      {"update", deep, "JSON text nested deeper than 100 levels"},
      {"append", R"({"tags":)" + deep + "}", "JSON text nested deeper than 100 levels"},
      {"delete", R"({"tags":{"$ne":"keep"}})", R"(array update member "$ne" refused)"},
      {"delete", R"({"tags":{"$regex":"."}})", R"(array update member "$regex" refused)"},
      {"append", R"({"tags":{"$each":["x","y"]}})", R"(array update member "$each" refused)"},
      {"update", R"({"o":{"p":[{"$inc":1}]}})", R"(update member "$inc" refused)"},
      {"update", R"({"n":18446744073709551616})", "integer 18446744073709551616 is outside the 64-bit range"},
  };
  // The member check reaches into nested values, as the $inc inside an array inside an object
  // shows. 18446744073709551616 is 2 to the power 64, one more than an unsigned 64-bit integer can
  // hold.
  for (const Case& cs : cases) {
    Err err = cs.op == "update"   ? c->UpdateRecords("{}", cs.text)
              : cs.op == "append" ? c->ArrayAppend("{}", cs.text, false)
                                  : c->ArrayDelete("{}", cs.text);
    EXPECT_NE(err.Message().find(cs.err), std::string::npos)
        << cs.text.substr(0, 60) << ": " << err.Message();
  }
  // Query texts have the same depth limit as update texts.
  EXPECT_NE(c->FindRecords(deep, -1, 0).error().Message().find("nested deeper than 100"), std::string::npos);
  EXPECT_EQ(Texts(c), std::vector<std::string>{kept});
  EXPECT_EQ(FileText(), nlohmann::json(std::vector<std::string>{kept}).dump());
}

// One writer per collection file: a second process is refused while the first holds it,
// one process shares its live handle, and a deleted collection's old handle stops.
TEST_F(FileDBTest, OneWriterPerCollectionFile) {
  Coll c = Open();
  ASSERT_FALSE(c->AddRecord({{"a", 1}}));
  auto again = Db().Handle->createCollection("c", nullptr, false);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), c->Handle().get()) << "the live handle, not a second one";

  // In the fast style the child is a plain fork that goes on from here, so it sees this test's
  // directory and path. The threadsafe style would run the test again from its start in a new
  // process.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string path = FilePath();
  // The child inherits a copy of this process's memory, live handle included, and must still be
  // refused as another process. It leaves through _exit, which runs no destructors or exit
  // handlers of the copied state.
  EXPECT_EXIT(
      {
        auto other = FileDBCollectionHandle::Open(path);
        bool refused = !other && other.error().Message() == "collection file " + path +
                                                                " is in use by another process (lock " +
                                                                path + ".lock)";
        _exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");

  // Holding on to the old handle keeps its address from being reused, so the inequality below
  // really means a second handle. It also allows a write through the old handle while the new one
  // is in use.
  auto old = c->Handle();
  ASSERT_FALSE(Db().DeleteCollection("c"));
  Coll fresh = Open();
  ASSERT_NE(fresh->Handle(), old);
  ASSERT_FALSE(fresh->AddRecord({{"b", 2}}));
  EXPECT_EQ(old->addRecord(RecordView(MapRecord{{"c", 3}}), false).Message(),
            "[addRecord] collection " + path + " was deleted; open it again");
  EXPECT_EQ(FileText(), R"(["{\"b\":2}"])") << "the old handle wrote nothing over the new one";
}

TEST_F(FileDBTest, OpeningRemovesLeftoverTemporaryFiles) {
  const std::string dir = root_ + "/" + db_;
  Open("warm");  // makes the directory
  // Leftovers are removed when their own collection opens, so both files have to exist before the
  // Open call below. The collection's file name inside the temporary name decides whose it is.
  dir_.Write("root/" + db_ + "/.c.db.tmp-AbC123", "[\"{}\"");
  dir_.Write("root/" + db_ + "/.other.db.tmp-AbC123", "x");
  Coll c = Open();
  EXPECT_FALSE(std::filesystem::exists(dir + "/.c.db.tmp-AbC123"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/.other.db.tmp-AbC123")) << "another collection's is left alone";
}

TEST_F(FileDBTest, UnsafeNamesAreRefusedBeforeAnyPathIsBuilt) {
  Database db = Db();
  // Counts from the temporary directory and not from root_, so that a name such as "../x" climbing
  // out of the root would be noticed too. The default-built iterator is the end. Db() runs first,
  // so whatever it creates is already counted.
  auto count = [&] { return std::distance(std::filesystem::recursive_directory_iterator(dir_.path()), {}); };
  const auto before = count();
  // The last name is built with its length of 3, since a plain literal would end at the zero byte
  // and read as "a".
  for (const std::string& name :
       std::vector<std::string>{"../x", "..", ".", "", "a/b", "/abs", std::string("a\0b", 3)}) {
    auto coll = FindOrCreateCollection<MapRecord>(db, name);
    ASSERT_FALSE(coll) << name;
    EXPECT_NE(coll.error().Message().find("invalid collection name"), std::string::npos)
        << coll.error().Message();
    if (name.empty()) continue;
    // Registering a configuration accepts such a name; the refusal comes when the database is
    // opened.
    ASSERT_FALSE(InitFromDBConf({.DBType = "filedb", .DBName = name, .Url = root_}));
    auto opened = InitDatabase(name, false);
    ASSERT_FALSE(opened) << name;
    EXPECT_NE(opened.error().Message().find("invalid database name"), std::string::npos)
        << opened.error().Message();
  }
  EXPECT_EQ(count(), before) << "nothing was created";
}

TEST_F(FileDBTest, FailedRewriteKeepsThePreviousFile) {
  Coll c = Open();
  ASSERT_FALSE(c->AddRecord({{"a", 1}}));
  const std::string old = FileText();
  // By default this signal ends the process when a write passes the size limit. Ignored, the write
  // fails with "File too large" instead, which is the error wanted here.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
  rlimit small = limit;
  // Leaves room for the present contents and 8 bytes more, while the new record has 200 characters
  // in one value. Only the soft limit is lowered, so it can be raised again.
  small.rlim_cur = old.size() + 8;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Err err = c->AddRecord({{"b", std::string(200, 'x')}});
  // Restored before the checks, so that the limit touches nothing but the one rewrite.
  setrlimit(RLIMIT_FSIZE, &limit);
  EXPECT_NE(err.Message().find("File too large"), std::string::npos) << err.Message();
  EXPECT_EQ(FileText(), old) << "the old file is intact";
  // Counts names starting with a dot, as the temporary files have.
  EXPECT_EQ(std::count_if(std::filesystem::directory_iterator(root_ + "/" + db_), {},
                          [](const auto& e) { return e.path().filename().string().starts_with("."); }),
            0)
      << "no temporary left";
  ASSERT_FALSE(c->AddRecord({{"c", 1}})) << "the next rewrite writes everything";
  // Three, not two: the add that failed still left b in memory, so this rewrite writes a, b and c.
  EXPECT_EQ(nlohmann::json::parse(FileText()).size(), 3u);
}

// Waits until the hub handed `sig` to everything that subscribed before this call.
void SendAndWait(int sig) {
  // Declared before the witness and so destroyed after it, as the callback uses the queue.
  BoundedQueue<int> done(1);
  auto witness = signals::Subscribe({sig}, [&](int s) { done.TrySend(s); });
  // The signal goes to this very process, which survives because kBlocked has blocked all four.
  kill(getpid(), sig);
  std::optional<int> got;
  // The wait is bounded, so a lost signal fails the test instead of hanging it. ASSERT_EQ leaves
  // only this helper, and the calling test runs on.
  ASSERT_EQ(done.ReceiveFor(10s, got), QueueStatus::kOk);
}

TEST_F(FileDBTest, HangupAndQuitSyncAndStayOpen) {
  Coll c = Open();
  ASSERT_FALSE(c->AddRecord({{"a", 1}}));
  for (int sig : {SIGHUP, SIGQUIT}) {
    SendAndWait(sig);
    // The add after each signal is the proof that the collection is still open.
    ASSERT_FALSE(c->AddRecord({{"sig", sig}})) << sig;
  }
  EXPECT_EQ(c->ListAllRecord()->size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(FileText()).size(), 3u);
}

TEST_F(FileDBTest, TerminationClosesCollections) {
  Coll c = WithTexts({R"({"a":1})"});
  // The collection subscribed when it was opened, before the witness, so it has been closed once
  // this returns.
  SendAndWait(SIGTERM);
  const std::string path = FilePath();
  auto h = c->Handle();
  struct Case {
    std::string op;
    Err err;
  };
  // All calls run while the table is built, after the signal. Some have empty arguments, and still
  // the closed state is what gets reported. The word "opend" is part of the expected message.
  const Case cases[] = {
      {"addRecord", h->addRecord(RecordView(MapRecord{{"b", 1}}), false)},
      {"addRecords", h->addRecords({}, false)},
      {"deleteRecord", h->deleteRecord("{}", false)},
      {"deleteRecords", h->deleteRecords("{}", false)},
      {"findRecords", h->findRecords("{}", -1, 0, "", {}, false).error()},
      {"findRecordsWithRegex", h->findRecordsWithRegex("{}", -1, 0, "", {}, false).error()},
      {"updateRecord", h->updateRecord("{}", "{}", false)},
      {"updateRecords", h->updateRecords("{}", "{}", false)},
      {"arrayAppend", h->arrayAppend("{}", "{}", true, false)},
      {"arrayDelete", h->arrayDelete("{}", "{}", false)},
      {"deleteCollection", Db().DeleteCollection("c")},
  };
  for (const Case& cs : cases)
    EXPECT_EQ(cs.err.Message(), "[" + cs.op + "] collection " + path + " not opend yet") << cs.op;
  EXPECT_EQ(FileText(), R"(["{\"a\":1}"])");
}

TEST_F(FileDBTest, RecordsReadBackByAnotherProcess) {
  // A forked child writes into this test's directory; this process has never held the collection.
  GTEST_FLAG_SET(death_test_style, "fast");
  // Values that are easily damaged on the way: a line break, tab, control character and markup
  // signs, a nested value, a two-byte UTF-8 character, and 9007199254740993, which is 2 to the
  // power 53 plus 1 and has no exact double.
  const MapRecord record{{"z", "line\nbreak\t\x01<&>"},
                         {"a", nlohmann::json::parse(R"({"y":[1,2.5,-3],"x":true})")},
                         {"big", 9007199254740993},
                         {"u", "\xc3\xa9"}};
  // The file lock ends with the child, so the openings below are not refused.
  EXPECT_EXIT(
      {
        auto coll = Open("shared");
        bool ok = coll && !coll->AddRecord(record);
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string written = FileText("shared");
  // The line break inside the record must appear escaped, never as a raw byte.
  EXPECT_EQ(written.find('\n'), std::string::npos) << "one line";
  auto back = Open("shared")->ListAllRecord();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(back->front(), record);
  // Beyond equal values, the text itself comes back exactly as the encoder writes it.
  EXPECT_EQ(Texts(Open("shared")).front(), EncodeJson(record).value());
}

}  // namespace
}  // namespace zerra::docdb
