#include "testing/mongo/test_util.h"

namespace zerra::testing::mongo_test {

Bson::Bson(const std::string& json) {
  bson_error_t err;
  bson_init(&b);
  if (!bson_init_from_json(&b, json.c_str(), -1, &err))
    ADD_FAILURE() << "bad JSON " << json << ": " << err.message;
}

std::string Bson::Json() const {
  return Relaxed(&b);
}

std::string Relaxed(const bson_t* doc) {
  bson_t copy;
  bson_iter_t it;
  if (bson_iter_init_find(&it, doc, "_id") && BSON_ITER_HOLDS_OID(&it)) {
    bson_init(&copy);
    bson_copy_to_excluding_noinit(doc, &copy, "_id", NULL);
  } else {
    bson_copy_to(doc, &copy);
  }
  char* s = bson_as_relaxed_extended_json(&copy, nullptr);
  std::string out = s;
  bson_free(s);
  bson_destroy(&copy);
  return out;
}

ClientPtr Connect(const std::string& uri) {
  bson_error_t err;
  mongoc_uri_t* u = mongoc_uri_new_with_error(uri.c_str(), &err);
  EXPECT_NE(u, nullptr) << err.message;
  if (!u) return nullptr;
  mongoc_uri_set_option_as_int32(u, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, 3000);
  ClientPtr c(mongoc_client_new_from_uri(u));
  mongoc_uri_destroy(u);
  return c;
}

void MongoTest::SetUp() {
  server_ = std::make_unique<MongoStandin>(Options());
  Err e = server_->Start();
  ASSERT_FALSE(e) << e.Message();
  client_ = Connect(server_->uri());
  ASSERT_NE(client_, nullptr);
}

void MongoTest::TearDown() {
  client_.reset();
  if (server_) server_->Stop();
}

CollPtr MongoTest::Coll(const std::string& name, const std::string& db) {
  return CollPtr(mongoc_client_get_collection(client_.get(), db.c_str(), name.c_str()));
}

std::vector<std::string> MongoTest::Find(const std::string& coll, const std::string& filter,
                                         const std::string& opts) {
  Bson f(filter), o(opts);
  auto c = Coll(coll);
  mongoc_cursor_t* cur = mongoc_collection_find_with_opts(c.get(), f.get(), o.get(), nullptr);
  std::vector<std::string> out;
  const bson_t* doc;
  while (mongoc_cursor_next(cur, &doc)) out.push_back(Relaxed(doc));
  bson_error_t err;
  if (mongoc_cursor_error(cur, &err)) out.push_back(std::string("error: ") + err.message);
  mongoc_cursor_destroy(cur);
  return out;
}

std::string MongoTest::Command(const std::string& db, const std::string& cmd, std::string* reply,
                               uint32_t* code) {
  Bson c(cmd);
  bson_t r;
  bson_error_t err;
  bool ok = mongoc_client_command_simple(client_.get(), db.c_str(), c.get(), nullptr, &r, &err);
  if (reply) *reply = Relaxed(&r);
  if (code) *code = ok ? 0 : err.code;
  bson_destroy(&r);
  return ok ? "" : err.message;
}

void MongoTest::Insert(const std::string& coll, const std::vector<std::string>& docs) {
  auto c = Coll(coll);
  for (const auto& d : docs) {
    Bson b(d);
    bson_error_t err;
    ASSERT_TRUE(mongoc_collection_insert_one(c.get(), b.get(), nullptr, nullptr, &err))
        << d << ": " << err.message;
  }
}

}  // namespace zerra::testing::mongo_test
