#include "testing/mongo/target.h"

#include <mongoc/mongoc.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zerra::testing {

MongoTarget* MongoTarget::Make() {
  mongoc_init();
  auto* t = new MongoTarget;
  if (const char* env = std::getenv("ZERRA_TEST_MONGO_URI"); env && *env) {
    bson_error_t err;
    mongoc_uri_t* u = mongoc_uri_new_with_error(env, &err);
    if (!u) {
      std::fprintf(stderr, "ZERRA_TEST_MONGO_URI is not a MongoDB address: %s\n", err.message);
      std::abort();
    }
    t->user = mongoc_uri_get_username(u) ? mongoc_uri_get_username(u) : "";
    t->password = mongoc_uri_get_password(u) ? mongoc_uri_get_password(u) : "";
    mongoc_uri_destroy(u);
    std::string rest = std::string(env).substr(std::string_view(env).find("://") + 3);
    t->url = rest.substr(rest.find('@') == std::string::npos ? 0 : rest.find('@') + 1);
    t->uri = env;
    std::printf("mongo backend tests run against the MongoDB server of ZERRA_TEST_MONGO_URI (%s)\n",
                t->url.c_str());
    return t;
  }
  // Characters that mean something in a connection string, to show they are escaped.
  t->user = "zerra@admin";
  t->password = "p@ss:w/rd%?#";
  MongoStandinOptions opts;
  opts.user = t->user;
  opts.password = t->password;
  t->standin = std::make_unique<MongoStandin>(opts);
  if (Err e = t->standin->Start()) {
    std::fprintf(stderr, "cannot start the mongo stand-in: %s\n", e.Message().c_str());
    std::abort();
  }
  t->url = "127.0.0.1:" + std::to_string(t->standin->port());
  t->uri = t->standin->uri();
  std::printf(
      "mongo backend tests run against the mongo stand-in at %s (set ZERRA_TEST_MONGO_URI for a "
      "real server)\n",
      t->url.c_str());
  return t;
}

}  // namespace zerra::testing
