#include "base/redact.h"

#include <gtest/gtest.h>

namespace zerra {
namespace {

TEST(RedactAddress, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"127.0.0.1:6379", "127.0.0.1:6379"},
      {"[::1]:6379", "[::1]:6379"},
      {"redis://cache:6379/0", "redis://cache:6379/0"},
      {"redis://:s3cret@cache:6379/0", "redis://cache:6379/0"},
      {"redis://user:s3cret@cache:6379", "redis://cache:6379"},
      {"user:s3cret@cache:6379", "cache:6379"},
      {"mongodb://u:p@ss/w@db1:27017,db2:27017/app?replicaSet=rs0",
       "mongodb://db1:27017,db2:27017/app?replicaSet=rs0"},
      {"mongodb://u:p%40ss@db:27017/?authSource=admin", "mongodb://db:27017/?authSource=admin"},
      {"db:27017/?password=s3cret&authSource=admin", "db:27017/?password=xxxxx&authSource=admin"},
      {"db:27017/?PassWord=s3cret", "db:27017/?PassWord=xxxxx"},
      {"db:27017/?token=s3cret&x=1", "db:27017/?token=xxxxx&x=1"},
      {"db:27017/?access_TOKEN=s3cret", "db:27017/?access_TOKEN=xxxxx"},
      {"db:27017/?tlsCertificateKeyFilePassword=s3cret;tls=true",
       "db:27017/?tlsCertificateKeyFilePassword=xxxxx;tls=true"},
      {"db:27017/?apiKey=s3cret&KEY=s3cret&timeoutMS=5", "db:27017/?apiKey=xxxxx&KEY=xxxxx&timeoutMS=5"},
      {"db/?authMechanismProperties=AWS_SESSION_TOKEN:s3cret", "db/?authMechanismProperties=xxxxx"},
      {"db/?secret=s3cret&pwd=s3cret", "db/?secret=xxxxx&pwd=xxxxx"},
      {"u:s3cret@db/?password", "db/?password"},
      {"db/?", "db/?"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string got = RedactAddress(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.find("s3cret"), std::string::npos) << c.in;
  }
}

}  // namespace
}  // namespace zerra
