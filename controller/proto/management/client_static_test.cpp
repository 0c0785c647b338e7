// The client linked statically, as zerractl is, calls the scripted server from a
// program of its own. Not a thread test: the static gRPC inside that program is not
// built for the thread sanitizer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "testing/fixture/log_env.h"
#include "testing/fixture/mgmt_server.h"

namespace {

using zerra::testing::MgmtAnswer;

const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

TEST(ManagementClientStatic, CallsGetInfo) {
  zerra::testing::MgmtServer server;
  ASSERT_TRUE(server.ok());
  server.Script("GetInfo", MgmtAnswer::ReplyJSON(R"({"zerrac_version":"v26.10.5"})"));
  std::string cmd = std::string(MGMT_CLIENT_STATIC_PROBE) + " " + server.target();
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  EXPECT_EQ(out, "{\"zerracVersion\":\"v26.10.5\"}\n");
}

}  // namespace
