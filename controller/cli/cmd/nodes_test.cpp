// zerracli's node and node-group commands run as the program: requests as JSON,
// printouts byte for byte, failure lines and exit statuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/cli/cmd/command_harness.h"

namespace zerra::cli::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Registered while static objects are built, since GoogleTest wants environments added before
// RUN_ALL_TESTS. GoogleTest takes ownership, so nothing here deletes the object; the pointer lets
// the call stand at namespace scope.
const auto* const kLogEnv = ::testing::AddGlobalTestEnvironment(new zerra::testing::LogEnv);

using NodeCommands = CommandHarness;

// The words of a help example; double quotes group words and are dropped.
std::vector<std::string> Words(std::string_view line) {
  // One pass, character by character. While quoted is true a blank is part of the word, and any
  // records that a word has begun, which an empty word cannot tell. Thus --name "a b" x gives
  // three words, the second being a b.
  std::vector<std::string> words;
  std::string word;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      // An opening quote already starts a word, so a pair of quotes with nothing between them
      // gives an empty word instead of vanishing.
      any = true;
    } else if (c == ' ' && !quoted) {
      if (any) words.push_back(word);
      word.clear();
      any = false;
    } else {
      word += c;
      any = true;
    }
  }
  // The last word has no blank after it, so the loop has not stored it yet.
  if (any) words.push_back(word);
  return words;
}

// The example line of a command's help.
std::string Example(const std::string& help) {
  const size_t at = help.find("Examples:\n");
  if (at == std::string::npos) return "";
  const size_t start = at + 10;
  // Stops at the first line break, so further examples are left out. If the help ends without one,
  // find gives npos and substr cuts the overlong count at the end of the text.
  return help.substr(start, help.find('\n', start) - start);
}

// What the example of either verb must send, apart from the ID, which differs by verb and is added
// in the test. It holds no service names, as the examples must not use --services.
constexpr char kEveryField[] = R"({"type":"TYPE_SERVER","name":"n1s1","description":"network 1 server 1",
    "managed":true,"location":{"address":"10.0.1.3","description":"unknown address","location_tier":"district"},
    "info":{"interfaces":[{"name":"eth0","ip":"172.17.0.0/16","tags":["data","management"]}],
            "ipmi":{"ip":"10.0.1.3","username":"velto","key":"8826"},
            "management":{"hostname":"n1-s1","ip":"10.0.1.3"},
            "info":{"vendor":"Dell","model":"S1234","serial_number":"12345678"}}})";

// Takes the command line straight from the help and runs it, so a flag renamed without its help,
// or an example that no longer parses, fails here.
TEST_F(NodeCommands, ExamplesRunWithEveryFlagButServices) {
  for (std::string verb : {"create", "update"}) {
    auto help = Run({"node", verb, "--help"});
    const std::string example = Example(help.out);
    // An ASSERT, since the lines below need it: with an empty example Words would give an empty
    // list, and erasing its first element would be undefined.
    ASSERT_THAT(example, StartsWith("zerracli node " + verb + (verb == "create" ? " --parentID" : " --id")));
    EXPECT_THAT(example, Not(HasSubstr("--services")));
    auto args = Words(example);
    // The example starts with the program's name, while the harness takes the words after it.
    args.erase(args.begin());
    auto want = JSON(kEveryField);
    if (verb == "create") {
      want["parent_network_id"] = "xxx-xxx-xxx";
      ExpectSent(args, {}, {{"CreateNode", MgmtAnswer::ReplyJSON("{}")}}, {"CreateNode"}, want.dump());
    } else {
      want["node_id"] = "xxx-xxx-xxx";
      // An update reads the stored node before it writes. The empty reply means nothing is stored,
      // so the request must hold the flags' values and nothing else.
      ExpectSent(
          args, {},
          {{"GetNodesByIds", MgmtAnswer::ReplyJSON("{}")}, {"UpdateNode", MgmtAnswer::ReplyJSON("{}")}},
          {"GetNodesByIds", "UpdateNode"}, want.dump());
    }
  }
}

// Type words must match exactly, so Router with a capital and the empty word both leave the type
// out. A value of --services is taken whole, b,c staying one name, while --interfaceTags is split
// at commas without trimming: "data, management" gives data and a second tag that starts with a
// blank, and "a," gives a and an empty tag.
TEST_F(NodeCommands, CreateBuildsTheRequestFromItsFlags) {
  // Lacks the required --type, so each case below supplies its own.
  const std::vector<std::string> base = {"node", "create", "--parentID", "p", "--name", "n"};
  struct Case {
    std::vector<std::string> flags;
    // A block appears once one of its flags has a value: --ipmiUsername alone brings ipmi,
    // --address alone brings location. The info block is expected even when empty, and
    // --managed=false leaves no field, false being the default.
    std::string request;
  } cases[] = {
      {{"--type", "Router"}, R"({"parent_network_id":"p","name":"n","info":{}})"},
      {{"--type", ""}, R"({"parent_network_id":"p","name":"n","info":{}})"},
      {{"--type", "lb", "--services", "a", "--services", "b,c"},
       R"({"parent_network_id":"p","name":"n","type":"TYPE_LOAD_BALANCER","info":{},
           "service_names":["a","b,c"]})"},
      {{"--type", "ap", "--interfaceNames", "eth0", "--interfaceIPs", "", "--interfaceTags", ""},
       R"({"parent_network_id":"p","name":"n","type":"TYPE_ACCESS_POINT","info":{"interfaces":[{"name":"eth0"}]}})"},
      {{"--type", "router", "--interfaceNames", "e0", "--interfaceNames", "e1", "--interfaceIPs", "1.1.1.1",
        "--interfaceIPs", "", "--interfaceTags", "data, management", "--interfaceTags", "a,"},
       R"({"parent_network_id":"p","name":"n","type":"TYPE_ROUTER","info":{"interfaces":[
           {"name":"e0","ip":"1.1.1.1","tags":["data"," management"]},{"name":"e1","tags":["a",""]}]}})"},
      {{"--type", "switch", "--address", "x"},
       R"({"parent_network_id":"p","name":"n","type":"TYPE_SWITCH","info":{},"location":{"address":"x"}})"},
      {{"--type", "device", "--ipmiUsername", "u"},
       R"({"parent_network_id":"p","name":"n","type":"TYPE_DEVICE","info":{"ipmi":{"username":"u"}}})"},
      {{"--type", "firewall", "--managementIP", "10.0.1.3", "--infoModel", "m", "--managed=false"},
       R"({"parent_network_id":"p","name":"n","type":"TYPE_FIREWALL",
           "info":{"management":{"ip":"10.0.1.3"},"info":{"model":"m"}}})"},
      {{"--type", "appliance", "--locationTier", "t", "--managed"},
       R"({"parent_network_id":"p","name":"n","type":"TYPE_APPLIANCE","info":{},"managed":true,
           "location":{"location_tier":"t"}})"},
  };
  for (const auto& c : cases)
    ExpectSent(base, c.flags, {{"CreateNode", MgmtAnswer::ReplyJSON(R"({"node_id":"x"})")}}, {"CreateNode"},
               c.request);
}

// Two names stand against one IP. Both verbs must stop before the network, and for update that
// means even before the read of the stored node.
TEST_F(NodeCommands, InterfaceListsOfDifferentLengthsAreRefusedBeforeAnyCall) {
  for (std::string verb : {"create", "update"}) {
    auto r = Run({"node", verb, verb == "create" ? "--parentID" : "--id", "p", "--type", "server", "--name",
                  "n", "--interfaceNames", "e0", "--interfaceNames", "e1", "--interfaceIPs", "1.1.1.1"});
    EXPECT_EQ(r.status, 1) << verb;
    EXPECT_EQ(r.out, "Interface names, IPs and tags must be of the same length\n");
    EXPECT_THAT(Operations(), IsEmpty());
  }
}

// Three states have to be told apart. No --services flag sends neither field; names send
// update_services with the list; one empty value sends update_services with no names, which asks
// for an empty list. Without the boolean, the first and the last would be the same request.
TEST_F(NodeCommands, UpdateReplacesServicesOnlyWhenGiven) {
  const std::vector<std::string> base = {"node", "update", "--id", "n", "--type", "server", "--name", "n"};
  struct Case {
    std::vector<std::string> flags;
    std::string request;
  } cases[] = {
      {{}, R"({"node_id":"n","type":"TYPE_SERVER","name":"n","info":{}})"},
      {{"--services", "a", "--services", "b"},
       R"({"node_id":"n","type":"TYPE_SERVER","name":"n","info":{},"update_services":true,"service_names":["a","b"]})"},
      {{"--services", ""},
       R"({"node_id":"n","type":"TYPE_SERVER","name":"n","info":{},"update_services":true})"},
  };
  for (const auto& c : cases)
    ExpectSent(base, c.flags,
               {{"GetNodesByIds", MgmtAnswer::ReplyJSON("{}")}, {"UpdateNode", MgmtAnswer::ReplyJSON("{}")}},
               {"GetNodesByIds", "UpdateNode"}, c.request);
}

// The controller stores an update as given: what the user left out goes as stored.
TEST_F(NodeCommands, UpdateKeepsWhatWasNotGiven) {
  // The values differ from those of the flags below, so the source of a field in the request can
  // be told. They arrive under topo_info, while the request carries such blocks under info. No
  // flag is passed for the coordinates, yet both cases expect 39.5 and 118 to be sent back.
  const std::string stored =
      R"({"nodes":[{"node_id":"n","type":"TYPE_ROUTER","name":"old","description":"old",
      "managed":true,"network_id":"net",
      "location":{"latitude":39.5,"longitude":118,"address":"addr","description":"ld","location_tier":"city"},
      "topo_info":{"ipmi":{"verify":true,"ip":"10.0.0.9","username":"admin","key":"8826"},
                   "management":{"hostname":"h","ip":"10.0.0.8"},
                   "info":{"vendor":"Dell","model":"S1","serial_number":"123"},
                   "interfaces":[{"name":"eth9"}],"param":{"cpu":4}},
      "service_node":{"services":[{"name":"svc"}]}}]})";
  // Type and name are part of the base, so the stored TYPE_ROUTER and old give way to TYPE_SERVER
  // and n in both cases.
  const std::vector<std::string> base = {"node", "update", "--id", "n", "--type", "server", "--name", "n"};
  // The second case clears at two depths. Emptying both management fields removes the whole
  // management block, whereas info loses its vendor and keeps model S1 and serial number 123. The
  // location loses its three texts but stays because of the coordinates.
  struct Case {
    std::vector<std::string> flags;
    std::string request;
  } cases[] = {
      {{"--description", "d"},
       R"({"node_id":"n","type":"TYPE_SERVER","name":"n","description":"d","managed":true,
           "location":{"latitude":39.5,"longitude":118,"address":"addr","description":"ld","location_tier":"city"},
           "info":{"ipmi":{"ip":"10.0.0.9","username":"admin","key":"8826"},
                   "management":{"hostname":"h","ip":"10.0.0.8"},
                   "info":{"vendor":"Dell","model":"S1","serial_number":"123"}}})"},
      // Given flags replace their fields, empty ones included; a block with nothing left goes.
      {{"--managed=false", "--address", "", "--locationDescription", "", "--locationTier", "", "--ipmiKey",
        "k2", "--managementHostname", "", "--managementIP", "", "--infoVendor", ""},
       R"({"node_id":"n","type":"TYPE_SERVER","name":"n","description":"old",
           "location":{"latitude":39.5,"longitude":118},
           "info":{"ipmi":{"ip":"10.0.0.9","username":"admin","key":"k2"},
                   "info":{"model":"S1","serial_number":"123"}}})"},
  };
  for (const auto& c : cases) {
    ExpectSent(
        base, c.flags,
        {{"GetNodesByIds", MgmtAnswer::ReplyJSON(stored)}, {"UpdateNode", MgmtAnswer::ReplyJSON("{}")}},
        {"GetNodesByIds", "UpdateNode"}, c.request);
    EXPECT_EQ(Request(0), JSON(R"({"node_ids":["n"]})")) << "one ID, no links";
  }
}

// The reply carries more than may be printed: a second node, a link, a verify flag and a service's
// own message. None of them may turn up in the text, which is compared whole.
TEST_F(NodeCommands, GetPrintsTheFirstNode) {
  auto r = Run({"node", "get", "--id", "n1"}, {{"GetNodesByIds", MgmtAnswer::ReplyJSON(R"({"nodes":[
      {"node_id":"n1","type":"TYPE_SERVER","name":"s1","description":"first","network_id":"net",
       "location":{"latitude":39.58},"managed":true,"enrollment_state":"ENROLLMENT_BOUND",
       "topo_info":{"ipmi":{"verify":true,"ip":"10.0.0.9","username":"admin","key":"8826"},
                    "management":{"hostname":"h","ip":"10.0.0.8"},
                    "info":{"vendor":"Dell","model":"S1","serial_number":"123"},
                    "interfaces":[{"name":"eth0","ip":"10.0.0.1","tags":["a","b"]},{"name":"eth1"}],
                    "param":{"cpu":"4","memory":"8","disk":"100"}},
       "service_node":{"state":"STATE_ONLINE","message":"ok",
         "services":[{"name":"dns","state":"STATE_RUNNING","config":"c1","message":"hidden"},
                     {"name":"dhcp","state":7}],
         "register_info":{"ipmi":{"ip":"1.1.1.1","username":"","key":""},
                          "interfaces":[{"name":"eth0","ip":"10.0.0.1"}],"param":{}}}},
      {"node_id":"n2","name":"second"}],
      "links":[{"link_id":"l"}]})")}});
  EXPECT_EQ(r.status, 0) << r.err;
  // The latitude alone brings a longitude of 0.000000, eth1 without IP and tags is just its name,
  // and state 7, which has no name, prints as a number. Under RegisterInfo an empty key stays
  // empty instead of being masked, and a params block that is present but empty prints three
  // zeros.
  EXPECT_EQ(r.out,
            "\t- ID: n1\n"
            "\t  Type: server\n"
            "\t  Name: s1\n"
            "\t  Description: first\n"
            "\t  NetworkID: net\n"
            "\t  Location:\n"
            "\t    Latitude: 39.580000\n"
            "\t    Longitude: 0.000000\n"
            "\t  Managed: true\n"
            "\t  Ipmi:\n"
            "\t    Ip: 10.0.0.9\n"
            "\t    Username: admin\n"
            "\t    Key: ********\n"
            "\t  Management:\n"
            "\t    Hostname: h\n"
            "\t    Ip: 10.0.0.8\n"
            "\t  Info:\n"
            "\t    Vendor: Dell\n"
            "\t    Model: S1\n"
            "\t    SerialNumber: 123\n"
            "\t  Interfaces:\n"
            "\t    - Name: eth0\n"
            "\t      Ip: 10.0.0.1\n"
            "\t      Tags: a,b\n"
            "\t    - Name: eth1\n"
            "\t  Params:\n"
            "\t    CPU: 4\n"
            "\t    Memory: 8\n"
            "\t    Disk: 100\n"
            "\t  ServiceNode:\n"
            "\t    State: STATE_ONLINE\n"
            "\t    Message: ok\n"
            "\t    Services:\n"
            "\t      - Name: dns\n"
            "\t        State: STATE_RUNNING\n"
            "\t        Config: c1\n"
            "\t      - Name: dhcp\n"
            "\t        State: 7\n"
            "\t        Config: \n"
            "\t    RegisterInfo:\n"
            "\t      Ipmi:\n"
            "\t        Ip: 1.1.1.1\n"
            "\t        Username: \n"
            "\t        Key: \n"
            "\t      Interfaces:\n"
            "\t        - Name: eth0\n"
            "\t          Ip: 10.0.0.1\n"
            "\t      Params:\n"
            "\t        CPU: 0\n"
            "\t        Memory: 0\n"
            "\t        Disk: 0\n");
  // The request asks for links even though the printout shows none.
  EXPECT_EQ(Request(), JSON(R"({"node_ids":["n1"],"include_links":true})"));
}

// Two keys of 4 and 40 characters must give the same eight asterisks, so that the printout does
// not tell a key's length.
TEST_F(NodeCommands, GetMasksTheIpmiKeyAndPrintsLocationsAndStates) {
  // Of characters the printout has none of otherwise.
  const std::string long_key = "1357924680!@#$%^&()=+[]{}<>?/|~;,.'1234_";
  // The location cases pin when the heading and its lines appear. Latitude 0 with an empty address
  // counts as not set, so there is no heading. NaN is unequal to 0, so it prints, together with a
  // longitude of 0. An altitude of -2 without coordinates prints no latitude or longitude line.
  struct Case {
    std::string node;  // JSON fields after the ID
    std::string out;   // the lines after "\t  Name: \n\t  NetworkID: \n"
  } cases[] = {
      {R"("topo_info":{"ipmi":{"key":"8826"}})",
       "\t  Managed: false\n\t  Ipmi:\n\t    Ip: \n\t    Username: \n\t    Key: ********\n"},
      {R"("topo_info":{"ipmi":{"key":")" + long_key + R"("}})",
       "\t  Managed: false\n\t  Ipmi:\n\t    Ip: \n\t    Username: \n\t    Key: ********\n"},
      {R"("location":{"latitude":0,"address":""})", "\t  Managed: false\n"},
      {R"("location":{"latitude":"NaN"})",
       "\t  Location:\n\t    Latitude: NaN\n\t    Longitude: 0.000000\n\t  Managed: false\n"},
      {R"("location":{"altitude":-2,"location_tier":"c"})",
       "\t  Location:\n\t    Altitude: -2.000000\n\t    Location Tier: c\n\t  Managed: false\n"},
      {R"("service_node":{"state":9,"services":[{"name":"s","state":7}]})",
       "\t  Managed: false\n\t  ServiceNode:\n\t    State: 9\n\t    Services:\n\t      - Name: s\n"
       "\t        State: 7\n\t        Config: \n"},
  };
  for (const auto& c : cases) {
    // Type 42 is outside the known numbers 1 to 8, so the expected text says unknown in all cases.
    auto r = Run({"node", "get", "--id", "n"},
                 {{"GetNodesByIds",
                   MgmtAnswer::ReplyJSON(R"({"nodes":[{"node_id":"n","type":42,)" + c.node + "}]}")}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\t- ID: n\n\t  Type: unknown\n\t  Name: \n\t  NetworkID: \n" + c.out) << c.node;
    if (c.node.find("key") == std::string::npos) continue;
    // Looks for single characters, not for the whole key, so that a printout showing just the last
    // digit or two would fail as well.
    for (const std::string& key : {std::string("8826"), long_key}) {
      for (char ch : key)
        EXPECT_EQ(r.out.find(ch), std::string::npos) << "a character of a key shows: " << ch;
    }
  }
}

TEST_F(NodeCommands, EmptyAnswersAndSimpleRequests) {
  // The call succeeds with no node in it, and the command itself makes that a failure, with status
  // 1 and no error text.
  auto r = Run({"node", "get", "--id", "n"}, {{"GetNodesByIds", MgmtAnswer::ReplyJSON("{}")}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "node not found\n");

  r = Run({"node", "group", "get", "--id", "g"}, {{"GetNodeGroupsByIds", MgmtAnswer::ReplyJSON("{}")}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "node group not found\n");
  EXPECT_EQ(Request(), JSON(R"({"node_group_ids":["g"]})"));

  ExpectSent({"node", "config", "--id", "n", "--service", "s"}, {},
             {{"SetNodeServiceConfig", MgmtAnswer::ReplyJSON("{}")}}, {"SetNodeServiceConfig"},
             R"({"node_id":"n","service_name":"s"})");
  ExpectSent({"node", "config", "--id", "n", "--service", "s", "--config", "c"}, {},
             {{"SetNodeServiceConfig", MgmtAnswer::ReplyJSON("{}")}}, {"SetNodeServiceConfig"},
             R"({"node_id":"n","service_name":"s","config":"c"})");
  ExpectSent({"node", "delete", "--id", "n"}, {}, {{"DeleteNode", MgmtAnswer::ReplyJSON("{}")}},
             {"DeleteNode"}, R"({"node_id":"n"})");
  ExpectSent({"node", "group", "delete", "--id", "g"}, {}, {{"DeleteNodeGroup", MgmtAnswer::ReplyJSON("{}")}},
             {"DeleteNodeGroup"}, R"({"node_group_id":"g"})");
  // The members b and a keep the order of the flags, and --root ends up as network_id.
  ExpectSent({"node", "group", "create", "--root", "r", "--name", "n", "--service", "s", "--node", "b",
              "--node", "a", "--remark", "x", "--config", "c"},
             {}, {{"CreateNodeGroup", MgmtAnswer::ReplyJSON("{}")}}, {"CreateNodeGroup"},
             R"({"name":"n","network_id":"r","service":"s","remark":"x","nodes":["b","a"],"config":"c"})");
}

// Config and Remark appear when they have text and are left out otherwise, whereas Nodes is
// printed even at 0. The second group, h, in a get reply is ignored. For members, type 0 becomes
// unknown, but a state without a name in the schema becomes its number, 9.
TEST_F(NodeCommands, GroupPrintouts) {
  struct Case {
    std::vector<std::string> args;
    std::string op, reply, out;
  } cases[] = {
      {{"list", "--service", "s", "--networkID", "net"},
       "ListNodeGroups",
       "{}",
       "[0] Node Groups in Total\n"},
      {{"list", "--service", "s", "--networkID", "net"},
       "ListNodeGroups",
       R"({"node_group_ids":["g1","g2"]})",
       "[2] Node Groups in Total\n- g1\n- g2\n"},
      {{"get", "--id", "g"},
       "GetNodeGroupsByIds",
       R"({"groups":[{"node_group_id":"g","name":"G","network_id":"net","service_name":"s","num_node":"3"}]})",
       "ID: g\nName: G\nNetwork ID: net\nService: s\nNodes: 3\n"},
      {{"get", "--id", "g"},
       "GetNodeGroupsByIds",
       R"({"groups":[{"node_group_id":"g","name":"G","network_id":"net","service_name":"s","config":"c",
                      "remark":"r"},{"node_group_id":"h"}]})",
       "ID: g\nName: G\nNetwork ID: net\nService: s\nConfig: c\nRemark: r\nNodes: 0\n"},
      {{"nodes", "--id", "g"}, "GetNodesOfNodeGroup", "{}", "Nodes:\n"},
      {{"nodes", "--id", "g"},
       "GetNodesOfNodeGroup",
       R"({"nodes":[{"node_id":"n1","name":"a","type":"TYPE_LOAD_BALANCER","state":"STATE_MAINTENANCE"},
                    {"node_id":"n2","name":"b","type":0,"state":9}]})",
       "Nodes:\n\t- ID: n1\n\t  Name: a\n\t  Type: lb\n\t  State: STATE_MAINTENANCE\n"
       "\t- ID: n2\n\t  Name: b\n\t  Type: unknown\n\t  State: 9\n"},
  };
  for (auto& c : cases) {
    std::vector<std::string> args = {"node", "group"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args, {{c.op, MgmtAnswer::ReplyJSON(c.reply)}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_THAT(Operations(), ElementsAre(c.op));
  }
  // Placed after the loop, so it looks at the last case, the member listing.
  EXPECT_EQ(Request(), JSON(R"({"node_group_id":"g"})"));
}

// An update without flags must send back what is stored. The group's own record does not list its
// members, so a second read fetches them; it is made when the group is found and --node is absent.
TEST_F(NodeCommands, GroupUpdateKeepsWhatWasNotGiven) {
  const std::string group =
      R"({"groups":[{"node_group_id":"g","name":"G","remark":"r","config":"c","service_name":"s"}]})";
  // With n2 before n1, a command that sorted the members would be caught; in ascending order it
  // would not.
  const std::string members = R"({"nodes":[{"node_id":"n2"},{"node_id":"n1"}]})";
  ExpectSent({"node", "group", "update", "--id", "g"}, {},
             {{"GetNodeGroupsByIds", MgmtAnswer::ReplyJSON(group)},
              {"GetNodesOfNodeGroup", MgmtAnswer::ReplyJSON(members)},
              {"UpdateNodeGroup", MgmtAnswer::ReplyJSON("{}")}},
             {"GetNodeGroupsByIds", "GetNodesOfNodeGroup", "UpdateNodeGroup"},
             R"({"node_group_id":"g","name":"G","remark":"r","config":"c","nodes":["n2","n1"]})");
  EXPECT_EQ(Request(1), JSON(R"({"node_group_id":"g"})"));

  // Given flags replace; --node "" empties the members without reading them.
  ExpectSent({"node", "group", "update", "--id", "g"}, {"--node", "", "--remark", "", "--name", "H"},
             {{"GetNodeGroupsByIds", MgmtAnswer::ReplyJSON(group)},
              {"UpdateNodeGroup", MgmtAnswer::ReplyJSON("{}")}},
             {"GetNodeGroupsByIds", "UpdateNodeGroup"}, R"({"node_group_id":"g","name":"H","config":"c"})");

  // A group not found: the request as the flags give it.
  ExpectSent(
      {"node", "group", "update", "--id", "g"}, {"--config", "x"},
      {{"GetNodeGroupsByIds", MgmtAnswer::ReplyJSON("{}")}, {"UpdateNodeGroup", MgmtAnswer::ReplyJSON("{}")}},
      {"GetNodeGroupsByIds", "UpdateNodeGroup"}, R"({"node_group_id":"g","config":"x"})");
}

// Each case lets the calls named in before succeed, refuses the one in op, and expects the run to
// end there. A refused read must keep the write from being sent: a group update without --node
// stops at GetNodesOfNodeGroup and never reaches UpdateNodeGroup.
TEST_F(NodeCommands, RefusedCallsPrintTheirFailureLine) {
  // A group has to be found for the update to go on to its members; with an empty reply
  // GetNodesOfNodeGroup would not be called.
  const std::string group = R"({"groups":[{"node_group_id":"g"}]})";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> before;  // answered reads ahead of the refused call
    std::string op, lead;
  } cases[] = {
      {{"create", "--parentID", "p", "--type", "lb", "--name", "n"},
       {},
       "CreateNode",
       "fail to create node: "},
      {{"update", "--id", "n", "--type", "lb", "--name", "n"},
       {"GetNodesByIds"},
       "UpdateNode",
       "fail to update node: "},
      {{"update", "--id", "n", "--type", "lb", "--name", "n"}, {}, "GetNodesByIds", "fail to update node: "},
      {{"delete", "--id", "n"}, {}, "DeleteNode", "fail to delete node: "},
      {{"get", "--id", "n"}, {}, "GetNodesByIds", "fail to get node: "},
      {{"config", "--id", "n", "--service", "s"}, {}, "SetNodeServiceConfig", "fail to set node config: "},
      {{"group", "list", "--service", "s", "--networkID", "x"},
       {},
       "ListNodeGroups",
       "fail to list node groups: "},
      {{"group", "get", "--id", "g"}, {}, "GetNodeGroupsByIds", "fail to get node group: "},
      {{"group", "nodes", "--id", "g"}, {}, "GetNodesOfNodeGroup", "fail to get nodes in node group: "},
      {{"group", "create", "--root", "r", "--name", "n", "--service", "s"},
       {},
       "CreateNodeGroup",
       "fail to create node group: "},
      {{"group", "update", "--id", "g", "--name", "n", "--remark", "", "--config", "", "--node", "a"},
       {"GetNodeGroupsByIds"},
       "UpdateNodeGroup",
       "fail to update node group: "},
      {{"group", "update", "--id", "g"},
       {"GetNodeGroupsByIds"},
       "GetNodesOfNodeGroup",
       "fail to update node group: "},
      {{"group", "delete", "--id", "g"}, {}, "DeleteNodeGroup", "fail to delete node group: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"node"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::pair<std::string, MgmtAnswer>> answers;
    // Reads of a group are answered with one that exists, other reads with an empty reply, which a
    // node update accepts as nothing stored.
    for (const std::string& op : c.before)
      answers.emplace_back(op, MgmtAnswer::ReplyJSON(op == "GetNodeGroupsByIds" ? group : "{}"));
    answers.emplace_back(c.op, MgmtAnswer::Error("shared.resource.not_found"));
    auto r = Run(args, std::move(answers));
    EXPECT_EQ(r.status, 1) << c.op;
    // Two blanks are expected before rpc: lead already ends with one, and Failed puts another
    // between its lead and the error text.
    EXPECT_THAT(r.out, StartsWith(c.lead + " rpc error: code = Unknown desc = {")) << c.op;
    EXPECT_THAT(r.out, HasSubstr("shared.resource.not_found"));
    // The first line break must be the last character, so an error text spread over several lines
    // would fail.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    auto ops = c.before;
    ops.push_back(c.op);
    EXPECT_EQ(Operations(), ops);
  }
}

// Separates what the command framework refuses by itself from what the commands refuse: its
// messages go to the error stream and start with Error:, and no operation is called.
TEST_F(NodeCommands, FrameworkRefusalsAndGroupHelp) {
  // Naming a group command without a subcommand prints its help and counts as success.
  auto r = Run({"node", "group"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Node Group Operations\n"));
  EXPECT_THAT(r.out, HasSubstr("  list     List node groups\n"));
  EXPECT_THAT(Operations(), IsEmpty());

  r = Run({"node", "create", "--parentID", "p", "--name", "n"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: required flag(s) \"type\" not set\n"));
  EXPECT_THAT(Operations(), IsEmpty());
  // Found after the login gate: logged out, the prompt comes first.
  r = RunLoggedOut({"node", "create", "--parentID", "p", "--name", "n"});
  EXPECT_THAT(r.out, StartsWith("ZERRA CLI required user login to use\n"));

  // An undeclared flag is refused before the gate.
  r = RunLoggedOut({"node", "update", "--parentID", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, StartsWith("Error: unknown flag: --parentID\n"));
  // Empty output shows that the login prompt was not reached.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace zerra::cli::testing
