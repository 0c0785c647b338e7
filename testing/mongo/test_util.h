// Test helpers: a stand-in on a free port, driver clients for it, and BSON
// written as JSON (canonical extended JSON for typed values).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/mongo/server.h"

namespace zerra::testing::mongo_test {

// bson_t from JSON; the test fails on bad JSON.
struct Bson {
  explicit Bson(const std::string& json);
  Bson() { bson_init(&b); }
  ~Bson() { bson_destroy(&b); }
  Bson(const Bson&) = delete;
  bson_t* get() { return &b; }
  std::string Json() const;
  bson_t b;
};

// The relaxed JSON of a document, with _id removed when it is an ObjectId.
std::string Relaxed(const bson_t* doc);

struct ClientDeleter {
  void operator()(mongoc_client_t* c) const { mongoc_client_destroy(c); }
};
struct CollDeleter {
  void operator()(mongoc_collection_t* c) const { mongoc_collection_destroy(c); }
};
using ClientPtr = std::unique_ptr<mongoc_client_t, ClientDeleter>;
using CollPtr = std::unique_ptr<mongoc_collection_t, CollDeleter>;

ClientPtr Connect(const std::string& uri);

class MongoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mongoc_init(); }
  void SetUp() override;
  void TearDown() override;
  virtual MongoStandinOptions Options() { return {}; }

  CollPtr Coll(const std::string& name, const std::string& db = "test");
  // The documents a find returns, as relaxed JSON without ObjectId _ids.
  std::vector<std::string> Find(const std::string& coll, const std::string& filter,
                                const std::string& opts = "{}");
  // Runs a command on `db`; returns the error message ("" on success) and fills `reply`.
  std::string Command(const std::string& db, const std::string& cmd, std::string* reply = nullptr,
                      uint32_t* code = nullptr);
  void Insert(const std::string& coll, const std::vector<std::string>& docs);

  std::unique_ptr<MongoStandin> server_;
  ClientPtr client_;
};

}  // namespace zerra::testing::mongo_test
