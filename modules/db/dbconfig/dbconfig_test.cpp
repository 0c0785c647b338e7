/*
 * Pins down the checks and names of database records with tables of cases. The first test fixes
 * which missing field is reported first and that server records come back unchanged. The second
 * covers the path rewriting for file types, and the third shows which fields make up the provider
 * key.
 */
#include "modules/db/dbconfig/dbconfig.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace zerra::dbconfig {
namespace {

TEST(ValidDBConf, RefusesWhatIsMissingInOrder) {
  struct Case {
    DBConf conf;
    std::string want;
  };
  // Cases with several gaps fix the order of the checks: the empty record reports DBType, and an
  // unknown type is reported only once the three common fields are set. An empty `want` stands for
  // success.
  const Case cases[] = {
      {{}, "database config must specify <DBType>"},
      {{.DBType = "mongodb"}, "database config must specify <DBName>"},
      {{.DBType = "mongodb", .DBName = "d"}, "database config must specify <Url>"},
      {{.DBType = "MongoDB", .DBName = "d", .Url = "h:1"}, "db type MongoDB not supported"},
      {{.DBType = "redis", .DBName = "d", .Url = "h:1"}, "db type redis not supported"},
      {{.DBType = "mongodb", .DBName = "d", .Url = "h:1"}, "database config must specify <Username>"},
      {{.DBType = "mongodb", .DBName = "d", .Url = "h:1", .Password = "p"},
       "database config must specify <Username>"},
      {{.DBType = "mongodb", .DBName = "d", .Url = "h:1", .Username = "u"},
       "database config must specify <Password>"},
      {{.DBType = "influxdbv2", .DBName = "d", .Url = "h:1"}, "database config must specify <Organization>"},
      {{.DBType = "influxdbv2", .DBName = "d", .Url = "h:1", .Organization = "o"},
       "database config must specify <Token>"},
      {{.DBType = "mongodb", .DBName = "d", .Url = "h:1", .Username = "u", .Password = "p"}, ""},
      {{.DBType = "influxdbv2", .DBName = "d", .Url = "h:1", .Organization = "o", .Token = "t"}, ""},
      {{.DBType = "influxdbv1", .DBName = "d", .Url = "h:1"}, ""},
      {{.DBType = "prometheus", .DBName = "d", .Url = "h:1"}, ""},
  };
  for (const Case& c : cases) {
    // Checked on a copy, because ValidDBConf may change its argument and the original is needed
    // for the comparison below.
    DBConf conf = c.conf;
    EXPECT_EQ(ValidDBConf(conf).Message(), c.want) << c.conf.DBType << "/" << c.conf.DBName;
    EXPECT_EQ(conf, c.conf) << "a server record is never rewritten";
  }
}

TEST(ValidDBConf, FileDirectoriesBecomeAbsoluteAndClean) {
  // Relative urls resolve against the current directory, so the expected paths are built from it
  // at run time.
  const std::string cwd = std::filesystem::current_path().string();
  struct Case {
    std::string type, url, want;
  };
  const Case cases[] = {
      {"filedb", "data", cwd + "/data"},
      {"tsfiledb", "./a/../data/", cwd + "/data"},
      {"filedb", "/srv//db/", "/srv/db"},
      {"filedb", "/", "/"},
  };
  for (const Case& c : cases) {
    DBConf conf{.DBType = c.type, .DBName = "d", .Url = c.url};
    // An Err is true when it holds an error, so false here means the record passed.
    ASSERT_FALSE(ValidDBConf(conf)) << c.url;
    EXPECT_EQ(conf.Url, c.want) << c.url;
  }
}

TEST(ProviderNames, KeyIsTypeUrlAndUserOnly) {
  DBConf a{
      .DBType = "mongodb", .DBName = "one", .Url = "h:1", .Username = "u", .Password = "p1", .Token = "t"};
  // Differs from `a` in DBName and Password, neither of which may affect the key.
  DBConf b = a;
  b.DBName = "two";
  b.Password = "p2";
  EXPECT_EQ(GetProviderNameFromConfig(a), "mongodb");
  EXPECT_EQ(GetInternalProviderName(a), "mongodb\\h:1\\u");
  EXPECT_EQ(GetInternalProviderName(a), GetInternalProviderName(b));
}

}  // namespace
}  // namespace zerra::dbconfig
