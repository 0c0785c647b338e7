// zerracli's network and link commands run as the program: requests, printouts
// byte for byte, failure lines and exit statuses.
#include <gmock/gmock.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include "controller/cli/cmd/command_harness.h"
#include "controller/proto/management/zerra_management.pb.h"

namespace zerra::cli::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The initialiser runs before main, so the environment is registered by the time the tests start.
// GoogleTest takes ownership of it, hence a new with no delete.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

using NetworkCommands = CommandHarness;

// The first reply has a branch with a sibling after it: A is not last, so A1 is led by a bar. In
// the second B is last, so B1 and B2 are led by blanks, and a second root S starts again at the
// left edge. The third has no roots and leaves the count line alone.
TEST_F(NetworkCommands, AvailablePrintsTheTreeOfRootNetworks) {
  struct Case {
    std::string reply;
    std::string out;
  } cases[] = {
      {R"({"networks":[{"network_id":"r","name":"R","subnets":[
           {"network_id":"a","name":"A","subnets":[{"network_id":"a1","name":"A1"}]},
           {"network_id":"b","name":"B"}]}]})",
       "[1] Root Networks Found:\n\nR (r)\n├── A (a)\n│   └── A1 (a1)\n└── B (b)\n"},
      {R"({"networks":[{"network_id":"r","name":"R","subnets":[
           {"network_id":"a","name":"A"},
           {"network_id":"b","name":"B","subnets":[{"network_id":"b1","name":"B1","subnets":[
             {"network_id":"b2","name":"B2"}]}]}]},
         {"network_id":"s","name":"S"}]})",
       "[2] Root Networks Found:\n\nR (r)\n├── A (a)\n└── B (b)\n    └── B1 (b1)\n        └── B2 (b2)\nS "
       "(s)\n"},
      {"{}", "[0] Root Networks Found:\n\n"},
  };
  for (const auto& c : cases) {
    // The reply is scripted under the name of the operation, so the command runs in full without a
    // controller.
    auto r = Run({"network", "available"}, {{"ListAvailableNetworks", MgmtAnswer::ReplyJSON(c.reply)}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    // ASSERT rather than EXPECT, because the next line reads sent[0] and needs it to exist.
    ASSERT_THAT(Operations(), ElementsAre("ListAvailableNetworks"));
    EXPECT_FALSE(sent[0].deadline) << "the command's call has no deadline";
  }
}

// One reply gathers the edge cases of printNetwork: full and missing fields, enum values without a
// name, a location that is present but empty, and three levels of subnets below the first root.
TEST_F(NetworkCommands, GetPrintsEveryNetworkInDepth) {
  auto r = Run({"network", "get"}, {{"GetNetworkTopo", MgmtAnswer::ReplyJSON(R"({"networks":[
      {"network_id":"r","name":"R","network_tiers":["t1","t2"],
       "location":{"latitude":1.5,"longitude":2,"altitude":3,"address":"addr","description":"ld",
                   "location_tier":"city"},
       "nodes":[{"node_id":"n1","name":"N1","type":"TYPE_SERVER","state":"STATE_ONLINE"},
                {"node_id":"n2","name":"N2","type":12,"state":7}],
       "subnets":[{"network_id":"c","name":"C","description":"child","parent_network_id":"r","location":{},
                   "subnets":[{"network_id":"g","name":"G","parent_network_id":"c",
                               "location":{"location_tier":"x"},
                               "subnets":[{"network_id":"gg","name":"GG","parent_network_id":"g"}]}]}]},
      {"network_id":"s","name":"S"}]})")}});
  EXPECT_EQ(r.status, 0) << r.err;
  // c has an empty location and gets no heading for it, while g has just a location_tier, which is
  // enough for one. Type 12 and state 7 print as numbers. The nodes of r come before its subnets,
  // and s, the second root, returns to no indent.
  EXPECT_EQ(r.out,
            "- ID: r\n"
            "  Name: R\n"
            "  Description: \n"
            "  Parent ID: \n"
            "  Network Tiers: [t1, t2]\n"
            "  Location:\n"
            "    Latitude: 1.500000\n"
            "    Longitude: 2.000000\n"
            "    Altitude: 3.000000\n"
            "    Address: addr\n"
            "    Description: ld\n"
            "    Location Tier: city\n"
            "  Nodes:\n"
            "    - ID: n1\n"
            "      Name: N1\n"
            "      Type: TYPE_SERVER\n"
            "      State: STATE_ONLINE\n"
            "    - ID: n2\n"
            "      Name: N2\n"
            "      Type: 12\n"
            "      State: 7\n"
            "  Subnets:\n"
            "  - ID: c\n"
            "    Name: C\n"
            "    Description: child\n"
            "    Parent ID: r\n"
            "    Subnets:\n"
            "    - ID: g\n"
            "      Name: G\n"
            "      Description: \n"
            "      Parent ID: c\n"
            "      Location:\n"
            "        Location Tier: x\n"
            "      Subnets:\n"
            "      - ID: gg\n"
            "        Name: GG\n"
            "        Description: \n"
            "        Parent ID: g\n"
            "- ID: s\n"
            "  Name: S\n"
            "  Description: \n"
            "  Parent ID: \n");

  // With no networks the output is empty: get has no count line, where available would still print
  // one.
  r = Run({"network", "get"}, {{"GetNetworkTopo", MgmtAnswer::ReplyJSON("{}")}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(NetworkCommands, TopoPrintsTheTopologyView) {
  // An empty view still prints its four headings, each with a count of 0.
  auto r = Run({"network", "topo", "--id", "x"}, {{"DisplayNetworks", MgmtAnswer::ReplyJSON("{}")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "[0] Location Tiers Found: []\n\n[0] Sub-Networks Found:\n\n[0] Nodes Found:\n\n[0] Links Found:\n\n");
  // The comparison covers the whole request, so it also shows that nothing but the ID is set.
  EXPECT_EQ(Request(), JSON(R"({"network_id":"x"})"));

  // The reply is built for the name lookup and the optional lines. s1 has an empty location and
  // holds a node missing from the top node list, s3 and n2 have empty names, and zz is not listed
  // at all. The links mix node and network ends, with and without interfaces.
  r = Run({"network", "topo", "--id", "r"}, {{"DisplayNetworks", MgmtAnswer::ReplyJSON(R"({
      "location_tiers":["district","city"],
      "networks":[
        {"network_id":"s1","name":"Sub1","parent_network_id":"r","network_tiers":["core","edge"],"location":{},
         "nodes":[{"node_id":"inner","name":"Inner"}]},
        {"network_id":"s2","name":"Sub2","parent_network_id":"r","description":"second",
         "location":{"latitude":39.58}},
        {"network_id":"s3","name":"","location":{"address":"a","description":"d","location_tier":"t"}}],
      "nodes":[
        {"node_id":"n1","type":"TYPE_LOAD_BALANCER","name":"lb1",
         "location":{"altitude":10.5,"location_tier":"district"},"service_node":{"state":"STATE_ONLINE"}},
        {"node_id":"n2","type":42,"name":""}],
      "links":[
        {"link_id":"l1","description":"hidden","from_id":"n1","from_name":"x","from_node":true,
         "from_interface":"eth0","to_id":"n2","to_node":true,"to_interface":"eth1"},
        {"from_id":"n1","from_node":true,"to_id":"s1","bandwidth":"100"},
        {"from_id":"zz","from_node":true,"to_id":"s2"},
        {"from_id":"s3","to_id":"n1","to_node":true},
        {"from_id":"inner","from_node":true,"to_id":"n2","to_node":true}]})")}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first link shows lb1 although it carries from_name x, because names come from the node
  // list. n2 and s3 print as IDs for want of a name, zz and inner because the top list does not
  // hold them. The latitude of s2 brings a longitude line of 0 with it. The link's own ID and
  // description do not appear in this view.
  EXPECT_EQ(r.out,
            "[2] Location Tiers Found: [district, city]\n"
            "\n"
            "[3] Sub-Networks Found:\n"
            "\n"
            "\t- ID: s1\n"
            "\t  Name: Sub1\n"
            "\t  Parent ID: r\n"
            "\t  Network Tiers: [core, edge]\n"
            "\t  Location:\n"
            "\n"
            "\t- ID: s2\n"
            "\t  Name: Sub2\n"
            "\t  Parent ID: r\n"
            "\t  Description: second\n"
            "\t  Location:\n"
            "\t    Latitude: 39.580000\n"
            "\t    Longitude: 0.000000\n"
            "\n"
            "\t- ID: s3\n"
            "\t  Name: \n"
            "\t  Parent ID: \n"
            "\t  Location:\n"
            "\t    Address: a\n"
            "\t    Description: d\n"
            "\t    Tier: t\n"
            "\n"
            "[2] Nodes Found:\n"
            "\n"
            "\t- ID: n1\n"
            "\t  Type: lb\n"
            "\t  Name: lb1\n"
            "\t  Location:\n"
            "\t    Altitude: 10.500000\n"
            "\t    LocationTier: district\n"
            "\t- ID: n2\n"
            "\t  Type: unknown\n"
            "\t  Name: \n"
            "[5] Links Found:\n"
            "\n"
            "\t- Link: [Node] lb1 [Interface] eth0\n"
            "\t- To: [Node] n2 [Interface] eth1\n"
            "\n"
            "\t- From: [Node] lb1\n"
            "\t- To: [Network] Sub1\n"
            "\t  Bandwidth: 100\n"
            "\n"
            "\t- From: [Node] zz\n"
            "\t- To: [Network] Sub2\n"
            "\n"
            "\t- From: [Network] s3\n"
            "\t- To: [Node] lb1\n"
            "\n"
            "\t- From: [Node] inner\n"
            "\t- To: [Node] n2\n"
            "\n");
}

TEST_F(NetworkCommands, NodePrintsTheNodesOfANetwork) {
  // The reply holds more than is printed: the message of n1 must not show. State 9 has no name and
  // comes out as a number.
  auto r = Run({"network", "node", "--id", "x"}, {{"GetNodesOfNetwork", MgmtAnswer::ReplyJSON(R"({"nodes":[
      {"node_id":"n1","name":"a","type":"TYPE_ROUTER","state":"STATE_ONLINE","message":"m"},
      {"node_id":"n2","name":"b","type":"TYPE_ACCESS_POINT","state":9}]})")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[2] Nodes Found:\n\n"
            "\t- ID: n1\n\t  Name: a\n\t  Type: TYPE_ROUTER\n\t  State: STATE_ONLINE\n"
            "\t- ID: n2\n\t  Name: b\n\t  Type: TYPE_ACCESS_POINT\n\t  State: 9\n");
  // include_subnetwork false and service empty: nothing but the ID on the wire.
  EXPECT_EQ(Request(), JSON(R"({"network_id":"x"})"));
}

TEST_F(NetworkCommands, LinkShowPrintsTheLinkList) {
  // The links go from full to bare. l1 has a to_id with an empty to_name and so prints empty
  // quotes, l2 has no to end and loses those lines, and l3 keeps its ID line alone.
  auto r = Run({"link", "show", "--id", "n1"}, {{"GetLinksOfNode", MgmtAnswer::ReplyJSON(R"({"links":[
      {"link_id":"l1","description":"d","from_id":"n1","from_name":"A","from_interface":"eth0","from_node":true,
       "to_id":"n2","to_name":"","to_interface":"eth1","to_node":true,"bandwidth":"1000"},
      {"link_id":"l2","from_id":"n1","from_name":"A"},
      {"link_id":"l3"}]})")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "[3] Links Found:\n"
            "\t- ID: l1\n"
            "\t  Description: d\n"
            "\t  From Node: \"A\" [n1]\n"
            "\t  From Interface: eth0\n"
            "\t  To Node: \"\" [n2]\n"
            "\t  To Interface: eth1\n"
            "\t  Bandwidth: 1000\n"
            "\t- ID: l2\n"
            "\t  From Node: \"A\" [n1]\n"
            "\t- ID: l3\n");
  // The --id of link show is the ID of a node, not of a link, and goes out as node_id.
  EXPECT_EQ(Request(), JSON(R"({"node_id":"n1"})"));
}

TEST_F(NetworkCommands, ExportPrintsTheFileAndImportSendsItsBytes) {
  auto r = Run({"network", "export", "--id", "r"},
               {{"ExportTopoFile", MgmtAnswer::ReplyJSON(R"({"raw_data":"YTogMQo="})")}});  // "a: 1\n"
  EXPECT_EQ(r.status, 0) << r.err;
  // The first newline ends the file's data, the second is added by the command.
  EXPECT_EQ(r.out, "a: 1\n\n");
  EXPECT_EQ(Request(), JSON(R"({"network_id":"r"})"));

  // No answer is scripted, since the read must fail before any call is made.
  r = Run({"network", "import", "--file", "missing"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "open missing: No such file or directory\n");
  EXPECT_THAT(Operations(), IsEmpty());

  // The length is given because the text has a zero byte at index 9, where a plain C string would
  // end: 8 characters, 2 raw bytes, 9 characters and a newline make 20. The text is not valid
  // UTF-8 and leaves its bracket open, so a command that converted or parsed it would not send it
  // unchanged.
  const std::string bytes = std::string("roots: [\xff\x00 not yaml\n", 20);
  home.Write("t.yaml", bytes);
  r = Run({"network", "import", "--file", "t.yaml"}, {{"ImportTopoFromFile", MgmtAnswer::ReplyJSON("{}")}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  ASSERT_THAT(Operations(), ElementsAre("ImportTopoFromFile"));
  // The request was recorded as JSON, where a bytes field is written in base64, so it is parsed
  // back into the message before the bytes are compared.
  zerra_management::NetworkTopo topo;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(sent[0].request_json, &topo).ok());
  EXPECT_EQ(topo.raw_data(), bytes);
}

TEST_F(NetworkCommands, CreateBuildsTheRequestFromItsFlags) {
  // --parentID is required but may be empty. proto3 JSON leaves an empty string out, so the
  // expected requests start with the name.
  const std::vector<std::string> base = {"network", "create", "--parentID", "", "--name", "n"};
  // A repeated --tier gives two entries, while a,b stays one. --latitude 0 makes no location
  // although the flag was given; one text, or a latitude of 39.58, is enough to make one, and it
  // then holds that field alone.
  struct Case {
    std::vector<std::string> flags;
    std::string request;
  } cases[] = {
      {{}, R"({"name":"n"})"},
      {{"--tier", "a", "--tier", "b"}, R"({"name":"n","network_tiers":["a","b"]})"},
      {{"--tier", "a,b"}, R"({"name":"n","network_tiers":["a,b"]})"},
      {{"--latitude", "0"}, R"({"name":"n"})"},
      {{"--locationTier", "district"}, R"({"name":"n","location":{"location_tier":"district"}})"},
      {{"--latitude", "39.58"}, R"({"name":"n","location":{"latitude":39.58}})"},
      {{"--description", "d", "--longitude", "-1", "--altitude", "2", "--address", "a",
        "--locationDescription", "ld"},
       R"({"name":"n","description":"d",
           "location":{"longitude":-1,"altitude":2,"address":"a","description":"ld"}})"},
  };
  // The whole request is compared, so a field sent without need fails the test just like a missing
  // one.
  for (const auto& c : cases)
    ExpectSent(base, c.flags, {{"CreateNetwork", MgmtAnswer::ReplyJSON("{}")}}, {"CreateNetwork"}, c.request);
}

// The upper end is tested on both sides: 10000000 is sent and 10000001 is refused. -1 must give
// the same message as a value that is too large.
TEST_F(NetworkCommands, LinkCreateChecksTheBandwidthBeforeAnyCall) {
  const std::vector<std::string> base = {"link",     "create", "--fromNode",      "a",
                                         "--toNode", "b",      "--fromInterface", "if1"};
  // proto3 JSON writes 64-bit integers as strings, hence the quotes round the bandwidth. Without
  // the flag the value is 0 and is left out of the request.
  struct Case {
    std::vector<std::string> flags;
    std::string request;  // empty: refused, no call
  } cases[] = {
      {{"--bandwidth", "10000000"}, R"({"from_node_id":"a","from_interface":"if1","to_node_id":"b",
                                        "bandwidth":"10000000"})"},
      {{"--bandwidth", "10000001"}, ""},
      {{"--bandwidth", "-1"}, ""},
      {{"--description", "d", "--toInterface", "if2"},
       R"({"from_node_id":"a","from_interface":"if1","to_node_id":"b","to_interface":"if2","description":"d"})"},
  };
  for (const auto& c : cases) {
    if (!c.request.empty()) {
      ExpectSent(base, c.flags, {{"CreateLink", MgmtAnswer::ReplyJSON("{}")}}, {"CreateLink"}, c.request);
      continue;
    }
    // A copy, so that the flags of one case do not stay in the base for the next.
    auto args = base;
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    // An answer is scripted although no call is expected: a call made by mistake would then
    // succeed and show up in the checks below.
    auto r = Run(args, {{"CreateLink", MgmtAnswer::ReplyJSON("{}")}});
    EXPECT_EQ(r.status, 1) << c.flags[1];
    EXPECT_EQ(r.out, "bandwidth must be between 0 and 10000000\n");
    EXPECT_THAT(Operations(), IsEmpty());
  }
}

// Each case gives a command, its scripted answers, the lead of its failure line and the operations
// that may be seen, in order.
TEST_F(NetworkCommands, RefusedCallsPrintTheirFailureLine) {
  // The fixed start of the error text. The error's key stands further on in the line and is
  // searched for separately.
  constexpr char kRecord[] = "rpc error: code = Unknown desc = {";
  // Holds the link that the update case names, so that the read succeeds and the refusal comes
  // from UpdateLink.
  const std::string kStored = R"({"links":[{"link_id":"l","from_id":"a","to_id":"b"}]})";
  // The leads expected for links end in two blanks: one belongs to the command's own text, the
  // other is put before the error. With an empty lead the line starts with the error at once.
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, MgmtAnswer>> answers;
    std::string lead;
    std::vector<std::string> ops;
  } cases[] = {
      {{"link", "show", "--id", "n1"},
       {{"GetLinksOfNode", MgmtAnswer::Error("shared.resource.not_found")}},
       "fail to get links:  ",
       {"GetLinksOfNode"}},
      {{"link", "create", "--fromNode", "a", "--toNode", "b"},
       {{"CreateLink", MgmtAnswer::Error("shared.resource.not_found")}},
       "fail to create link:  ",
       {"CreateLink"}},
      {{"link", "update", "--id", "l", "--fromNode", "a", "--toNode", "b"},
       {{"GetLinksOfNode", MgmtAnswer::ReplyJSON(kStored)},
        {"UpdateLink", MgmtAnswer::Error("shared.resource.not_found")}},
       "fail to update link:  ",
       {"GetLinksOfNode", "UpdateLink"}},
      // A refused read sends nothing.
      {{"link", "update", "--id", "l", "--fromNode", "a", "--toNode", "b"},
       {{"GetLinksOfNode", MgmtAnswer::Error("shared.resource.not_found")}},
       "fail to update link:  ",
       {"GetLinksOfNode"}},
      {{"link", "delete", "--id", "l"},
       {{"DeleteLink", MgmtAnswer::Error("shared.resource.not_found")}},
       "fail to delete link:  ",
       {"DeleteLink"}},
      {{"network", "topo", "--id", "x"},
       {{"DisplayNetworks", MgmtAnswer::Error("shared.resource.not_found")}},
       "",
       {"DisplayNetworks"}},
      {{"network", "update", "--id", "x", "--name", "n"},
       {{"GetNetworkTopo", MgmtAnswer::Error("shared.resource.not_found")}},
       "",
       {"GetNetworkTopo"}},
      {{"network", "delete", "--id", "x"},
       {{"DeleteNetwork", MgmtAnswer::Status(grpc::StatusCode::UNAVAILABLE, "down")}},
       "",
       {"DeleteNetwork"}},
  };
  // Not const, because the answers are moved out of the case into the run.
  for (auto& c : cases) {
    auto r = Run(c.args, std::move(c.answers));
    EXPECT_EQ(r.status, 1) << c.args[1];
    // This case is answered with a plain gRPC status and not with an error record, so the line is
    // short enough to be known in full and is compared as a whole.
    if (c.args[1] == "delete" && c.args[0] == "network") {
      EXPECT_EQ(r.out, "rpc error: code = Unavailable desc = down\n");
    } else {
      EXPECT_THAT(r.out, StartsWith(c.lead + kRecord)) << c.args[0] << " " << c.args[1];
      EXPECT_THAT(r.out, HasSubstr("shared.resource.not_found"));
    }
    // The first newline must also be the last character, which rules out a second line and a
    // failure printed twice.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    // For the two updates whose read is refused, this shows that no write followed.
    EXPECT_EQ(Operations(), c.ops) << c.args[0] << " " << c.args[1];
  }
}

// The controller stores an update as given: what the user left out goes as stored.
TEST_F(NetworkCommands, NetworkUpdateKeepsWhatWasNotGiven) {
  // n lies below r, so the search has to go down into the subnets. Its description, tiers and all
  // parts of its location are set, so a value lost on the way shows in the request.
  const std::string tree = R"({"networks":[{"network_id":"r","subnets":[
      {"network_id":"n","name":"old","description":"kept","network_tiers":["core","edge"],
       "location":{"latitude":39.58,"longitude":118.23,"altitude":10,"address":"old address",
                   "description":"ld","location_tier":"district"}}]}]})";
  // With --name alone everything else goes as stored. In the second case the address is replaced
  // and the tiers are emptied, while the rest of the location stays. In the third all parts of the
  // location are given as 0 or empty, so none is sent: a given 0 wins over the stored 39.58.
  struct Case {
    std::vector<std::string> flags;
    std::string request;
  } cases[] = {
      {{"--name", "x"},
       R"({"network_id":"n","name":"x","description":"kept","network_tiers":["core","edge"],
           "location":{"latitude":39.58,"longitude":118.23,"altitude":10,"address":"old address",
                       "description":"ld","location_tier":"district"}})"},
      {{"--name", "x", "--address", "a", "--tier", ""},
       R"({"network_id":"n","name":"x","description":"kept",
           "location":{"latitude":39.58,"longitude":118.23,"altitude":10,"address":"a",
                       "description":"ld","location_tier":"district"}})"},
      {{"--name", "x", "--description", "", "--tier", "t", "--latitude", "0", "--longitude", "0",
        "--altitude", "0", "--address", "", "--locationDescription", "", "--locationTier", ""},
       R"({"network_id":"n","name":"x","network_tiers":["t"]})"},
  };
  // The request compared is the update, not the read that comes before it.
  for (const auto& c : cases)
    ExpectSent(
        {"network", "update", "--id", "n"}, c.flags,
        {{"GetNetworkTopo", MgmtAnswer::ReplyJSON(tree)}, {"UpdateNetwork", MgmtAnswer::ReplyJSON("{}")}},
        {"GetNetworkTopo", "UpdateNetwork"}, c.request);

  // A network the tree does not hold: the request as the flags give it.
  ExpectSent(
      {"network", "update", "--id", "gone"}, {"--name", "x", "--tier", "a"},
      {{"GetNetworkTopo", MgmtAnswer::ReplyJSON(tree)}, {"UpdateNetwork", MgmtAnswer::ReplyJSON("{}")}},
      {"GetNetworkTopo", "UpdateNetwork"}, R"({"network_id":"gone","name":"x","network_tiers":["a"]})");
}

TEST_F(NetworkCommands, LinkUpdateKeepsWhatWasNotGiven) {
  // The link named other comes first and also touches b, so choosing by position or by node
  // instead of by ID would put its text into the request.
  const std::string links = R"({"links":[
      {"link_id":"other","from_id":"b","to_id":"c","from_interface":"no","description":"no"},
      {"link_id":"l","from_id":"a","from_interface":"ia","to_id":"b","to_interface":"ib",
       "description":"kept","bandwidth":"100"}]})";
  // The stored link goes from a (ia) to b (ib), so with --fromNode b the interface ib moves to the
  // from side. c brings its own interface; z is on neither stored end and has none to keep, so
  // to_interface is left out. A given --bandwidth 0 and an empty description replace the stored
  // 100 and kept, and proto3 JSON then omits both.
  struct Case {
    std::vector<std::string> flags;
    std::string request;
  } cases[] = {
      // The flags name the ends the other way round: each keeps its own interface.
      {{"--fromNode", "b", "--toNode", "a"},
       R"({"link_id":"l","from_node_id":"b","from_interface":"ib","to_node_id":"a","to_interface":"ia",
           "bandwidth":"100","description":"kept"})"},
      {{"--fromNode", "b", "--toNode", "c", "--toInterface", "ic", "--bandwidth", "0", "--description", ""},
       R"({"link_id":"l","from_node_id":"b","from_interface":"ib","to_node_id":"c","to_interface":"ic"})"},
      {{"--fromNode", "b", "--toNode", "z"},
       R"({"link_id":"l","from_node_id":"b","from_interface":"ib","to_node_id":"z",
           "bandwidth":"100","description":"kept"})"},
  };
  for (const auto& c : cases) {
    ExpectSent(
        {"link", "update", "--id", "l"}, c.flags,
        {{"GetLinksOfNode", MgmtAnswer::ReplyJSON(links)}, {"UpdateLink", MgmtAnswer::ReplyJSON("{}")}},
        {"GetLinksOfNode", "UpdateLink"}, c.request);
    // Request 0 is the read. It asks for the links of b, the value of --fromNode, although the
    // stored from node is a.
    EXPECT_EQ(Request(0), JSON(R"({"node_id":"b"})"));
  }

  // A link its from node does not have: the request as the flags give it.
  ExpectSent({"link", "update", "--id", "gone"}, {"--fromNode", "b", "--toNode", "a"},
             {{"GetLinksOfNode", MgmtAnswer::ReplyJSON(links)}, {"UpdateLink", MgmtAnswer::ReplyJSON("{}")}},
             {"GetLinksOfNode", "UpdateLink"}, R"({"link_id":"gone","from_node_id":"b","to_node_id":"a"})");

  // The bandwidth is checked ahead of the read, so an update with a bad value shows no operation
  // at all.
  auto r = Run({"link", "update", "--id", "l", "--fromNode", "b", "--toNode", "a", "--bandwidth", "-5"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "bandwidth must be between 0 and 10000000\n");
  EXPECT_THAT(Operations(), IsEmpty());
}

// Covers what is settled before a handler runs. The logged-out runs tell the order of the steps by
// whether the login prompt is printed.
TEST_F(NetworkCommands, FrameworkRefusalsAndGroupHelp) {
  // Naming a group alone is no error: it ends with status 0 and the help text.
  for (std::string group : {"network", "link"}) {
    auto r = Run({group});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr(group == "network" ? "Show network topology information\n"
                                                    : "Show the number of links in the network\n"));
    EXPECT_THAT(r.out, HasSubstr("Available Commands:"));
    EXPECT_THAT(Operations(), IsEmpty());
  }

  // One letter short of delete: a near miss must be refused and not taken for the command.
  auto r = Run({"network", "delet", "--id", "x"});
  EXPECT_EQ(r.status, 1);
  // StartsWith checks the first line and leaves open what the framework prints after it.
  EXPECT_THAT(r.err, StartsWith("Error: unknown command \"delet\" for \"zerracli network\"\n"));

  // A positional argument is refused before the login gate: no prompt.
  r = RunLoggedOut({"network", "available", "extra"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: unknown command \"extra\" for \"zerracli network available\"\n"));
  EXPECT_EQ(r.out, "");

  // A missing required flag is found after the gate: logged out, the prompt comes first.
  r = RunLoggedOut({"network", "topo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.out, StartsWith("ZERRA CLI required user login to use\n"));
  EXPECT_THAT(r.err, StartsWith("Error: please enter your username\n"));
  // With a usable token the login gate lets the run through, and the missing --id becomes the
  // first thing to be refused.
  CacheUsableToken();
  r = Run({"network", "topo"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: required flag(s) \"id\" not set\n"));
  EXPECT_THAT(Operations(), IsEmpty());
}

TEST_F(NetworkCommands, HelpShowsTheCommandsAsDocumented) {
  // Help is shown with status 0 although the required --parentID and --name are missing.
  auto r = Run({"network", "create", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("Create a network, parentID and name are required\n"));
  EXPECT_THAT(r.out,
              HasSubstr("zerracli network create --parentID xxx-xxx-xxx --name testNetwork --description "
                        "\"test network\" --tier core --latitude 39.58"));
  EXPECT_THAT(r.out, HasSubstr("network latitude [-90, 90]"));
  // The login flags are registered on the root, yet they must show in the help of a command two
  // levels below it.
  EXPECT_THAT(r.out, HasSubstr("--loginU string"));
  r = Run({"link", "update", "--help"});
  EXPECT_THAT(r.out, HasSubstr("link bandwidth in Mbps, 1 Mbps to 1 Tbps (10,000,000 Mbps), set 0 to omit"));
  EXPECT_THAT(r.out, HasSubstr("--id string"));
  r = Run({"network", "import", "--help"});
  EXPECT_THAT(r.out, HasSubstr("zerracli network import --file ./network.json"));
}

}  // namespace
}  // namespace zerra::cli::testing
