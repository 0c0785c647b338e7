/*
 * Checks the plug-in loader by opening real shared objects, such as the one ECHO_PLUGIN names, and
 * files damaged or faked in a temporary folder. Accepted plug-ins are driven through New, then the
 * controller, its static resource, and the commands and handler those give. Refused ones are
 * judged by the error's text or by Is. An Err tests true when it holds an error, so ASSERT_FALSE
 * on a call means that it succeeded.
 */
#include "service-api/controller/plugin.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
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
  // An error the plug-in returns by itself crosses unchanged, without the "plugin <path>: " prefix
  // that a thrown exception gets.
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

  // Read before the logger's Finish, so the line must already be in the file when Init returns.
  std::ifstream in(dir.File("r.log"));
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("echo service v1.4.2-7 initialised"));
  (*module_logger)->Finish();
}

TEST(ServicePlugin, CommandsAndWebHandlerAreNeutralDescriptions) {
  auto plugin = OpenServicePlugin(ECHO_PLUGIN);
  ASSERT_TRUE(plugin.has_value());
  // The controller pointer is a temporary that goes at the end of this statement; the calls below
  // hold only the resource, which must keep what it needs alive.
  auto resource = (*plugin->New())->StaticResource();

  std::vector<std::string> sent;
  auto commands =
      resource->CLICommands([&](commonapi::ServiceScope scope, const std::vector<std::string>& list,
                                const std::string& cmd, const std::string& params) {
        sent = list;
        // Puts scope, command and parameters in front of the node list, so one comparison covers
        // all four arguments: scope 4, "say", "hi" and nodes n1, n2 give {"4", "say", "hi", "n1",
        // "n2"}.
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

TEST(ServicePlugin, ExceptionsOutOfThePluginBecomeErrors) {
  auto plugin = OpenServicePlugin(THROWING_PLUGIN);
  ASSERT_TRUE(plugin.has_value()) << plugin.error().Message();
  const std::string at = std::string("plugin ") + THROWING_PLUGIN + ": ";
  // The plug-in throws on the first construction and not on the second, so the order of the two
  // New calls matters, and a failed one must leave the plug-in usable. ZERRA_SERVICE_PLUGIN would
  // turn the exception into a null pointer; the text expected here needs an exported constructor
  // that lets it out.
  auto first = plugin->New();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), at + "NewZERRAServiceController threw: constructor");

  auto thrower = plugin->New();
  ASSERT_TRUE(thrower.has_value()) << thrower.error().Message();
  auto& c = **thrower;
  EXPECT_EQ(c.Init(nullptr).Message(), at + "Init threw: init");
  EXPECT_EQ(c.Start("").Message(), at + "Start threw: start");
  EXPECT_EQ(c.GetMetrics("n").error().Message(), at + "GetMetrics threw");
  EXPECT_EQ(c.HandleMessageFromNode("n1", "t", "m").Message(), at + "HandleMessageFromNode threw: message");
  EXPECT_EQ(c.Stop().Message(), at + "Stop threw: stop");
  c.Finish();

  auto resource = c.StaticResource();
  ASSERT_NE(resource, nullptr);
  // Version returns a plain value with no room for an error, so the caller sees a default one.
  EXPECT_EQ(resource->Version(), commonapi::Version{});
  auto commands = resource->CLICommands(nullptr);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].Action(CommandContext({}, {})).Message(), at + "command threw: action");
  auto handler = resource->WebHandler("/w");
  ASSERT_TRUE(handler.has_value());
  EXPECT_EQ((*handler)(commonapi::HttpRequest{}).Status, 500);
}

// A plug-in file cut short (a copy still in progress) is refused, not mapped: the
// loader would fault on the missing pages.
TEST(ServicePlugin, TruncatedFilesAreRefusedBeforeLoading) {
  std::ifstream in(ECHO_PLUGIN, std::ios::binary);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(whole.size(), sizeof(Elf64_Ehdr));
  // Where the loadable part of the file ends; the debug sections after it are never mapped.
  Elf64_Ehdr eh;
  std::memcpy(&eh, whole.data(), sizeof eh);
  // Ends as the highest file offset that a PT_LOAD segment reaches. Segments at 0 with 4096 bytes
  // and at 8192 with 768 would give 8960. p_filesz is used rather than p_memsz because zero-filled
  // memory takes no room in the file.
  size_t loaded = 0;
  for (size_t i = 0; i < eh.e_phnum; i++) {
    Elf64_Phdr ph;
    std::memcpy(&ph, whole.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    if (ph.p_type == PT_LOAD) loaded = std::max<size_t>(loaded, ph.p_offset + ph.p_filesz);
  }
  zerra::testing::TempDir dir;
  // The sizes sit at the edges of the checks. Elf64_Ehdr is 64 bytes: 63 lacks one of them, while
  // 64 holds the header but no program header. loaded - 1 drops just the last byte that would be
  // mapped.
  struct Case {
    size_t size;
    const char* why;
  } cases[] = {
      {0, "file shorter than an ELF header"},
      {63, "file shorter than an ELF header"},
      {64, "program headers outside the file"},
      {loaded / 2, "a loadable segment lies past the end of the file"},
      {loaded - 1, "a loadable segment lies past the end of the file"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write("cut-" + std::to_string(c.size) + ".so", whole.substr(0, c.size));
    auto plugin = OpenServicePlugin(path);
    ASSERT_FALSE(plugin.has_value()) << c.size;
    EXPECT_EQ(plugin.error().Message(), "plugin " + path + ": not a complete shared object: " + c.why)
        << c.size;
  }
  // The text is 29 bytes, and 64 spaces bring it to 93, past the 64-byte header size; unpadded it
  // would be refused as too short, not for its content.
  const std::string text = dir.Write("text.so", "#!/bin/sh\necho not a library\n" + std::string(64, ' '));
  EXPECT_THAT(OpenServicePlugin(text).error().Message(), HasSubstr("no ELF header"));
  // The uncut copy opens, so the refusals above come from the missing bytes and not from the
  // copying.
  EXPECT_TRUE(OpenServicePlugin(dir.Write("whole.so", whole)).has_value());
}

// Entries of the plug-in folder that are no files: a pipe would hold the loader until
// someone writes to it.
TEST(ServicePlugin, EntriesThatAreNotFilesAreRefused) {
  zerra::testing::TempDir dir;
  const std::string pipe = dir.File("pipe.so"), folder = dir.File("folder.so"),
                    dangling = dir.File("gone.so");
  // Nobody opens the writing end, so a loader that opened this pipe for plain reading would hang
  // the test, not fail it.
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(dir.File("none.so").c_str(), dangling.c_str()), 0);
  for (const std::string& path : {pipe, folder}) {
    auto plugin = OpenServicePlugin(path);
    ASSERT_FALSE(plugin.has_value()) << path;
    EXPECT_EQ(plugin.error().Message(),
              "plugin " + path + ": not a complete shared object: not a regular file");
  }
  auto gone = OpenServicePlugin(dangling);
  ASSERT_FALSE(gone.has_value());
  EXPECT_THAT(gone.error().Message(), HasSubstr(dangling + ": No such file or directory"));
}

TEST(ServicePlugin, MarkNamesRevisionAndToolchain) {
  EXPECT_THAT(BoundaryMark(), HasSubstr("zerra-service-api/" ZERRA_SERVICE_API_HASH " gcc/"));
  EXPECT_THAT(BoundaryMark(), HasSubstr(" cxx11abi/1 stdlib/"));
  // The two-step ZERRA_SERVICE_API_STR expands its argument before quoting it. Quoted directly,
  // this part would read json/NLOHMANN_JSON_ABI_TAGS.
  EXPECT_THAT(BoundaryMark(), HasSubstr(" json/json_abi"));
}

TEST(ServicePlugin, RefusesAPluginBuiltWithTheDebugStandardLibrary) {
  // Depends on this program being built without _GLIBCXX_DEBUG; with it, its own mark would also
  // say stdlib/debug and that part could not tell the two apart.
  auto debug = OpenServicePlugin(DEBUG_STL_PLUGIN);
  ASSERT_FALSE(debug.has_value());
  EXPECT_TRUE(debug.error().Is(ErrBoundaryMismatch));
  EXPECT_THAT(debug.error().Message(), HasSubstr(" stdlib/debug json/"));
}

}  // namespace
}  // namespace zerra::capi
