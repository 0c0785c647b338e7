#include "modules/redis/client.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/fixture/server.h"

namespace zerra::redis {
namespace {

using namespace std::chrono_literals;
using testing::ServerProcess;

std::unique_ptr<ServerProcess> StartRedis(testing::ServerSpec spec = testing::RedisSpec()) {
  auto srv = testing::StartServer(std::move(spec));
  EXPECT_TRUE(srv) << srv.error().Message();
  return srv ? std::move(*srv) : nullptr;
}

// Options with the given pool size, password and database.
Options With(int pool_size, std::string password = "", int db = 0) {
  Options o;
  o.pool_size = pool_size;
  o.password = std::move(password);
  o.db = db;
  return o;
}

Options At(std::string addr) {
  Options o;
  o.addr = std::move(addr);
  return o;
}

std::shared_ptr<Client> Connect(const ServerProcess& srv, Options opts = {}) {
  opts.addr = srv.address();
  auto c = Client::New(std::move(opts));
  EXPECT_TRUE(c) << c.error().Message();
  return *c;
}

TEST(RedisClient, Replies) {
  auto srv = StartRedis();
  ASSERT_TRUE(srv);
  auto db = Connect(*srv);

  auto ok = db->Do({"SET", "k", std::string_view("v\0w", 3)});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->IsOk());
  auto v = db->Do({"GET", "k"});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->type, Reply::Type::kString);
  EXPECT_EQ(v->str, std::string("v\0w", 3));
  EXPECT_TRUE(db->Do({"GET", "absent"})->IsNil());
  EXPECT_EQ(db->Do(std::vector<std::string>{"RPUSH", "l", "a", "b"})->integer, 2);
  auto list = db->Do({"LRANGE", "l", "0", "-1"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->elements.size(), 2u);
  EXPECT_EQ(list->elements[1].str, "b");

  auto wrong = db->Do({"INCR", "l"});
  ASSERT_FALSE(wrong);
  auto server = wrong.error().As<ServerError>();
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->message().starts_with("WRONGTYPE")) << server->message();
  EXPECT_FALSE(db->Ping()) << "a server error leaves the connection usable";
}

TEST(RedisClient, ScriptsRunBySha1AndAreSentWhenTheServerLacksThem) {
  auto srv = StartRedis();
  ASSERT_TRUE(srv);
  auto db = Connect(*srv);
  Script script("return {KEYS[1], ARGV[1]}");
  const std::string keys[] = {"key"}, args[] = {"arg"};
  for (int i = 0; i < 2; i++) {  // the first run loads it, the second finds it
    auto r = script.Run(*db, keys, args);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->elements.size(), 2u);
    EXPECT_EQ(r->elements[0].str, "key");
    EXPECT_EQ(r->elements[1].str, "arg");
  }
  auto exists = db->Do({"SCRIPT", "EXISTS", script.sha1()});
  ASSERT_TRUE(exists);
  EXPECT_EQ(exists->elements.at(0).integer, 1);
  auto direct = db->Eval("return 7", {}, {});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->integer, 7);
}

TEST(RedisClient, ReconnectsAfterTheServerRestarts) {
  auto srv = StartRedis();
  ASSERT_TRUE(srv);
  auto db = Connect(*srv);
  ASSERT_FALSE(db->Ping());

  // A clean restart: the pooled connection is closed by the old server and replaced
  // before the next call uses it.
  srv->Stop();
  ASSERT_FALSE(srv->Restart()) << srv->Output();
  EXPECT_FALSE(db->Ping());

  // A crash: calls fail while it is down, and work again once it is back.
  srv->Kill();
  EXPECT_TRUE(db->Ping());
  ASSERT_FALSE(srv->Restart()) << srv->Output();
  EXPECT_FALSE(db->Ping());
  EXPECT_TRUE(db->Do({"SET", "k", "v"}));
}

TEST(RedisClient, CallTimeoutDropsTheConnection) {
  auto srv = StartRedis();
  ASSERT_TRUE(srv);
  auto db = Connect(*srv, With(1));
  auto start = std::chrono::steady_clock::now();
  auto r = db->Do({"BLPOP", "nothing", "10"}, 100ms);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("i/o timeout"), std::string::npos) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The late reply of the abandoned call can never be read as the answer of this one.
  ASSERT_TRUE(db->Do({"RPUSH", "nothing", "x"}));
  auto v = db->Do({"GET", "absent"});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->IsNil());
}

TEST(RedisClient, SharedByManyThreads) {
  auto srv = StartRedis();
  ASSERT_TRUE(srv);
  auto db = Connect(*srv, With(3));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; i++) ASSERT_TRUE(db->Do({"INCR", "n"}));
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(db->Do({"GET", "n"})->str, "1600");
}

TEST(RedisClient, PasswordAndDatabase) {
  auto spec = testing::RedisSpec();
  auto args = spec.args;
  spec.args = [args](const testing::ServerEnv& e) {
    auto a = args(e);
    a.insert(a.end(), {"--requirepass", "pw-of-test"});
    return a;
  };
  spec.ready = [](const testing::ServerEnv& e) {
    return testing::TcpProbe(e.host, e.port, "AUTH pw-of-test\r\nPING\r\n", "+PONG");
  };
  auto srv = StartRedis(spec);
  ASSERT_TRUE(srv);

  auto wrong = Connect(*srv, With(4, "not-the-pw"));
  Err err = wrong->Ping();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().find("not-the-pw"), std::string::npos) << "a password never shows in an error";

  auto db3 = Connect(*srv, With(4, "pw-of-test", 3));
  auto db0 = Connect(*srv, With(4, "pw-of-test"));
  ASSERT_TRUE(db3->Do({"SET", "k", "in-3"}));
  EXPECT_TRUE(db0->Do({"GET", "k"})->IsNil());
  EXPECT_EQ(db3->Do({"GET", "k"})->str, "in-3");
}

TEST(RedisClient, Addresses) {
  for (std::string bad : {"", "localhost", ":6379", "host:", "host:0", "host:70000", "host:12x"})
    EXPECT_FALSE(Client::New(At(bad))) << bad;
  EXPECT_TRUE(Client::New(At("[::1]:6379")));
  const testing::ClosedPort closed;
  auto refused = Client::New(At(closed.address()));
  ASSERT_TRUE(refused);
  Err err = (*refused)->Ping(1s);
  EXPECT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("redis 127.0.0.1:")) << err.Message();
}

// An address written as a URL with user information never shows its password.
TEST(RedisClient, AddressErrorsHideThePassword) {
  auto bad = Client::New(At("redis://:Url-pw-1@cache"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(invalid redis address "redis://cache")");
  const testing::ClosedPort closed;
  const std::string port = std::to_string(closed.port());
  auto unreachable = Client::New(At("redis://u:Url-pw-1@127.0.0.1:" + port));
  ASSERT_TRUE(unreachable);
  Err err = (*unreachable)->Ping(1s);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("redis redis://127.0.0.1:" + port + ": ")) << err.Message();
  EXPECT_EQ(err.Message().find("Url-pw-1"), std::string::npos) << err.Message();
}

}  // namespace
}  // namespace zerra::redis
