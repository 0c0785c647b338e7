#include "service-api/controller/plugin.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fixture/mock_controller.h"
#include "testing/fixture/tempdir.h"

namespace zerra::capi {
namespace {

using ::testing::HasSubstr;

TEST(ServicePlugin, TestPluginLoadsAndAnswersThroughTheBoundary) {
  auto plugin = OpenServicePlugin(ECHO_PLUGIN);
  ASSERT_TRUE(plugin.has_value()) << plugin.error().Message();
  auto echo = plugin->New();
  ASSERT_TRUE(echo.has_value()) << echo.error().Message();

  auto resource = (*echo)->StaticResource();
  ASSERT_NE(resource, nullptr);
  EXPECT_EQ(resource->Version().ToString(), "v1.4.2-7");

  ASSERT_FALSE((*echo)->Init(nullptr));
  ASSERT_FALSE((*echo)->Start("greeting: hi\n"));
  auto metrics = (*echo)->GetMetrics("net-1");
  ASSERT_TRUE(metrics.has_value());
  EXPECT_EQ(*metrics,
            (std::map<std::string, std::string>{{"config", "greeting: hi\n"}, {"network", "net-1"}}));
  EXPECT_EQ((*echo)->HandleMessageFromNode("n1", "fail", "boom").Message(), "echo: node n1 sent \"boom\"");
  EXPECT_FALSE((*echo)->Stop());
  (*echo)->Finish();
}

TEST(ServicePlugin, PluginUsesTheControllerItIsGiven) {
  zerra::testing::TempDir dir;
  log::LoggerConfig conf;
  conf.LoggerName = "echo";
  conf.Rconf.LogFile = dir.File("r.log");
  conf.Aconf.LogFile = dir.File("a.log");
  conf.Pconf.LogFile = dir.File("p.log");
  conf.Econf.LogFile = dir.File("e.log");
  conf.Rconf.FileLogLevel = "info";
  conf.Rconf.StdLogLevel = "panic";
  ASSERT_FALSE(log::Init(conf));
  auto module_logger = log::GetLogger("echo");
  ASSERT_TRUE(module_logger.has_value());

  auto api = std::make_shared<MockZERRAController>();
  EXPECT_CALL(*api, InitLogger()).WillOnce(::testing::Return(logapi::Logger::Of(*module_logger)));
  auto echo = OpenServicePlugin(ECHO_PLUGIN)->New();
  ASSERT_TRUE(echo.has_value());
  ASSERT_FALSE((*echo)->Init(api));

  std::ifstream in(dir.File("r.log"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("echo service v1.4.2-7 initialised"));
  (*module_logger)->Finish();
}

TEST(ServicePlugin, CommandsAndWebHandlerAreNeutralDescriptions) {
  auto plugin = OpenServicePlugin(ECHO_PLUGIN);
  ASSERT_TRUE(plugin.has_value());
  auto resource = (*plugin->New())->StaticResource();

  std::vector<std::string> sent;
  auto commands =
      resource->CLICommands([&](commonapi::ServiceScope scope, const std::vector<std::string>& list,
                                const std::string& cmd, const std::string& params) {
        sent = list;
        sent.insert(sent.begin(), {std::to_string(scope), cmd, params});
        return Err{};
      });
  ASSERT_EQ(commands.size(), 1u);
  ASSERT_EQ(commands[0].Commands.size(), 1u);
  const Command& say = commands[0].Commands[0];
  ASSERT_EQ(say.Flags.size(), 1u);
  EXPECT_EQ(say.Flags[0].Default, "hello");
  ASSERT_FALSE(say.Action(CommandContext({{"text", {"hi"}}}, {"n1", "n2"})));
  EXPECT_EQ(sent, (std::vector<std::string>{"4", "say", "hi", "n1", "n2"}));

  auto handler = resource->WebHandler("/var/www/echo");
  ASSERT_TRUE(handler.has_value());
  auto response =
      (*handler)(commonapi::HttpRequest{.Method = "POST", .Path = "/service/echo/x", .Body = "ping"});
  EXPECT_EQ(response.Status, 200);
  EXPECT_EQ(response.Body, "POST /service/echo/x from /var/www/echo: ping");
  EXPECT_EQ(response.Headers, (std::vector<commonapi::Header>{{"Content-Type", "text/plain"}}));
}

TEST(ServicePlugin, RefusesPluginsItCannotTrust) {
  auto foreign = OpenServicePlugin(FOREIGN_PLUGIN);
  ASSERT_FALSE(foreign.has_value());
  EXPECT_TRUE(foreign.error().Is(ErrBoundaryMismatch));
  EXPECT_THAT(foreign.error().Message(), HasSubstr("was built for \"zerra-service-api/0 gcc/0\""));

  auto no_constructor = OpenServicePlugin(ZERRA_LIBRARY);
  ASSERT_FALSE(no_constructor.has_value());
  EXPECT_EQ(no_constructor.error().Message(),
            std::string("plugin: symbol NewZERRAServiceController not found in plugin ") + ZERRA_LIBRARY);

  auto missing = OpenServicePlugin("/nonexistent/dir/none.so");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().Message(), HasSubstr("/nonexistent/dir/none.so"));
}

TEST(ServicePlugin, MarkNamesRevisionAndToolchain) {
  EXPECT_THAT(BoundaryMark(), HasSubstr("zerra-service-api/1 gcc/"));
  EXPECT_THAT(BoundaryMark(), HasSubstr(" cxx11abi/1"));
}

}  // namespace
}  // namespace zerra::capi
