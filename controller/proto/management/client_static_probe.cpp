// Linked statically as zerractl is: calls GetInfo on the address given and prints
// the reply's JSON or the error's text.
#include <google/protobuf/util/json_util.h>

#include <cstdio>

#include "controller/proto/management/client.h"

int main(int argc, char** argv) {
  using namespace zerra::management;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s host:port\n", argv[0]);
    return 2;
  }
  auto channel = NewPlaintextChannel(argv[1], 4 << 20, 4 << 20);
  ManagementClient client = NewManagementClient(std::make_shared<ChannelCaller>(channel));
  auto info = client.GetInfo({}, zerra_management::Empty());
  if (!info) {
    std::printf("error: %s\n", info.error().Message().c_str());
    return 1;
  }
  std::string json;
  (void)google::protobuf::util::MessageToJsonString(*info, &json);
  std::printf("%s\n", json.c_str());
  return 0;
}
