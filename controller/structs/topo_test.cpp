/*
 * Tests validation, reading and writing of topology documents against one sample text and a few
 * topologies built in code. Most validation cases edit the sample by one replacement and compare
 * the exact error text, so they depend on the sample's spelling and spacing as well as on the
 * order of the checks. The writer tests compare whole output or read it back and compare records,
 * which ties MarshalTopo and ParseTopo to each other.
 */
#include "controller/structs/topo.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zerra::structs {
namespace {

using ::testing::HasSubstr;

// Two trees; r3 is in the node map but no network lists it.
constexpr const char* kTopo = R"(
network-tiers: [core, edge]
networks:
  - name: east
    tiers: [core]
    location: {tier: country}
    nodes: [r1]
    networks:
      - name: east-dc
        location: {tier: campus, coordinates: {latitude: 10.5, longitude: -20.25, altitude: 3}}
        nodes: [r2]
  - name: west
    nodes: []
nodes:
  r1:
    type: router
    interfaces:
      eth0: {ip: 10.0.0.1, tags: [data]}
  r2:
    type: switch
    location: {tier: rack}
  r3:
    type: server
links:
  - from: {node: r1, interface: eth0}
    to: {node: r2, interface: ""}
    bandwidth: 1000
  - from: {node: r2}
    to: {node: r3}
    bandwidth: 10
)";

// Joins the parse error and the validation error into one result, so a case need not say which
// stage refuses the text. Success has an empty message.
Err ValidText(const std::string& text) {
  auto topo = ParseTopo(text);
  if (!topo) return topo.error();
  return ValidTopo(*topo);
}

// Changes the first match only. A pattern that is not found fails the test, since the case would
// otherwise run on the unchanged sample. The pattern "tiers: [core]" reaches the network east and
// not the "network-tiers: [core, edge]" line above it, because the bracket closes right after
// core.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) text.replace(pos, from.size(), to);
  return text;
}

TEST(TopoValid, AcceptsTheSampleWithLinksToUnplacedNodes) {
  EXPECT_EQ(ValidText(kTopo).Message(), "");
}

// Each text breaks one rule, but the wanted message also depends on the order of the checks. A
// null r2 fails as "node is empty" because east-dc places it, and trees are checked before links.
// A null r3 is in no network, so the walk passes it by and the link to it gives "link node r3 is
// empty". In the reversed pair, r1 to r2 comes first and r2 to r1 is then the duplicate.
TEST(TopoValid, Failures) {
  const std::string base = kTopo;
  struct Case {
    std::string name, text, want;
  } cases[] = {
      {"empty document", "", "topology is empty"},
      {"null document", "~\n", "topology is empty"},
      {"null network", Replace(base, "  - name: west\n    nodes: []\n", "  - ~\n"), "network is empty"},
      {"null child network", Replace(base, "      - name: east-dc", "      - ~\n      - name: east-dc"),
       "network is empty"},
      {"name repeated in another tree", Replace(base, "name: west", "name: east-dc"),
       "network name east-dc duplicate"},
      {"name repeated at the top", Replace(base, "name: west", "name: east"), "network name east duplicate"},
      {"undeclared network tier", Replace(base, "tiers: [core]", "tiers: [core, access]"),
       "network tier access not exists"},
      {"unknown node of a network", Replace(base, "nodes: [r1]", "nodes: [r1, r9]"),
       "network node r9 not exists"},
      {"node placed twice across trees", Replace(base, "    nodes: []", "    nodes: [r2]"),
       "duplicate node r2 used"},
      {"node placed twice in one network", Replace(base, "nodes: [r1]", "nodes: [r1, r1]"),
       "duplicate node r1 used"},
      {"null node entry", Replace(base, "  r2:\n    type: switch\n    location: {tier: rack}\n", "  r2: ~\n"),
       "node is empty"},
      {"node type", Replace(base, "type: switch", "type: Switch"), "invalid node type Switch"},
      {"node tier coarser than its network",
       Replace(base, "location: {tier: rack}", "location: {tier: city}"), "location tier not valid"},
      {"network tier coarser than its parent", Replace(base, "{tier: campus,", "{tier: world,"),
       "location tier not valid"},
      {"unknown location tier", Replace(base, "{tier: country}", "{tier: planet}"),
       "location tier not found"},
      {"coordinates", Replace(base, "latitude: 10.5", "latitude: 100"), "latitude 100.000000, invalid"},
      {"null link", Replace(base, "    bandwidth: 10\n", "    bandwidth: 10\n  - ~\n"), "link is empty"},
      {"link without from", Replace(base, "  - from: {node: r2}\n", "  - desc: x\n"),
       "link from node is empty"},
      {"link without to", Replace(base, "    to: {node: r3}\n", ""), "link to node is empty"},
      {"link to unknown node", Replace(base, "to: {node: r3}", "to: {node: r7}"), "link node r7 not exists"},
      {"link to null node", Replace(base, "  r3:\n    type: server\n", "  r3: ~\n"), "link node r3 is empty"},
      {"link to unknown interface", Replace(base, "interface: eth0}", "interface: eth1}"),
       "link node interface eth1 not found in node r1"},
      {"link from a node to itself", Replace(base, "to: {node: r3}", "to: {node: r2}"),
       "link node r2 links to itself"},
      {"second link of a pair, reversed", Replace(base, "to: {node: r3}", "to: {node: r1}"),
       "link between node r2 and node r1 duplicate"},
      {"empty network name", Replace(base, "name: west", "name: ''"), "network name is empty"},
  };
  // EXPECT and not ASSERT, so one wrong message does not hide the cases after it; the name tells
  // them apart.
  for (const auto& c : cases) EXPECT_EQ(ValidText(c.text).Message(), c.want) << c.name;
}

TEST(TopoValid, EmptyTierIsInherited) {
  // A network whose location has no tier lets everything below it use any tier,
  // even one coarser than its own parent's.
  const std::string text = R"(
networks:
  - name: top
    location: {tier: building}
    networks:
      - name: mid
        location: {desc: no tier here}
        nodes: [n1]
        networks:
          - name: low
            location: {tier: country}
nodes:
  n1: {type: device, location: {tier: world}}
)";
  // The location of mid has no tier, so it hands down an empty one and both n1 at world and low at
  // country pass under a building. In the second check mid has no location and building reaches
  // n1, which fails before low is looked at, because a network's nodes are checked before its
  // children.
  EXPECT_EQ(ValidText(text).Message(), "");
  // Without a location at all, the parent's tier is handed down unchanged.
  EXPECT_EQ(ValidText(Replace(text, "location: {desc: no tier here}", "desc: plain")).Message(),
            "location tier not valid");
}

TEST(TopoYaml, RefusesHarmfulDocuments) {
  EXPECT_THAT(ValidText("nodes:\n  r1: {type: router}\n  r1: {type: switch}\n").Message(),
              HasSubstr("mapping key \"r1\" is repeated"));
  // Each list holds eight references to the one before it. The first has 8 items, a1 stands for
  // 64, and a8 for 8 to the 9th power, 134217728, from a text of a few hundred bytes. The reader
  // has to refuse it by its expanded size, since the text itself is small.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 8; ++j)
      bomb += std::string(j ? ", " : "") + (i == 1 ? "*a" : "*a" + std::to_string(i - 1));
    bomb += "]\n";
  }
  EXPECT_THAT(ValidText(bomb).Message(), HasSubstr("expands to more than"));
  std::string deep = "networks:\n";
  // Each network adds two levels of nesting, a list and a mapping, so 80 networks give about 160
  // and pass the default limit of 100. The list items start in the same column as the networks key
  // above them, which YAML allows.
  for (int i = 0; i < 80; ++i)
    deep += std::string(2 * i + 2, ' ') + "- name: n" + std::to_string(i) + "\n" +
            std::string(2 * i + 4, ' ') + "networks:\n";
  EXPECT_THAT(ValidText(deep).Message(), HasSubstr("nested deeper than 100 levels"));
}

// The path in the message is made of mapping keys and list positions counted from 0, so links.0 is
// the first link.
TEST(TopoYaml, WrongShapesNameTheField) {
  EXPECT_EQ(ValidText("nodes:\n  r1: {type: router, managed: maybe}\n").Message(),
            "topology file: nodes.r1.managed: \"maybe\" is not a boolean");
  EXPECT_EQ(ValidText("links: [{bandwidth: [1]}]\n").Message(),
            "topology file: links.0.bandwidth: expected an integer, got a list");
  EXPECT_EQ(ValidText("networks: {name: x}\n").Message(),
            "topology file: networks: expected a list, got a mapping");
}

TEST(TopoYaml, WriterLeavesOutEmptyEntries) {
  Topo topo;
  topo.Networks.push_back(TopoNetwork{.Name = "bare"});
  topo.Nodes["n1"] = TopoNode{.Type = "router"};
  // A link from a node to itself would fail validation, but the writer does not validate. The
  // empty interface and the zero bandwidth show that fields not marked for omission are written
  // even when empty.
  topo.Links.push_back(TopoLink{.From = TopoLinkNode{.Node = "n1"}, .To = TopoLinkNode{.Node = "n1"}});
  EXPECT_EQ(MarshalTopo(topo),
            "networks:\n"
            "  - name: bare\n"
            "nodes:\n"
            "  n1:\n"
            "    type: router\n"
            "links:\n"
            "  - from:\n"
            "      node: n1\n"
            "      interface: \"\"\n"
            "    to:\n"
            "      node: n1\n"
            "      interface: \"\"\n"
            "    bandwidth: 0\n"
            "network-tiers: []\n");
  EXPECT_EQ(MarshalTopo(Topo{}), "networks: []\nnodes: {}\nlinks: []\nnetwork-tiers: []\n");

  // Locations leave out their empty texts and absent coordinates, never the coordinates' numbers.
  Topo located;
  // Coordinates{} makes the optional present with three zeros, which differs from having no
  // coordinates: a present value is written in full.
  located.Nodes["n"] =
      TopoNode{.Type = "ap", .Location = Location{.Tier = "room", .Coordinates = Coordinates{}}};
  EXPECT_THAT(MarshalTopo(located),
              HasSubstr("    location:\n      tier: room\n      coordinates:\n"
                        "        latitude: 0\n        longitude: 0\n        altitude: 0\n"));
}

TEST(TopoYaml, WrittenFileReadsBackIntoTheSameRecords) {
  auto topo = ParseTopo(kTopo);
  ASSERT_TRUE(topo.has_value()) << topo.error().Message();
  ASSERT_TRUE(topo->has_value());
  Topo full = **topo;
  // Fills every field of a node, with texts that YAML could misread: "123" as a number, "k: v" as
  // a mapping and "m #1" as a text followed by a comment.
  full.Nodes["r3"] = TopoNode{
      .Type = "server",
      .Description = "true",  // texts that look like other YAML values stay texts
      .Location =
          Location{.Description = "null",
                   .Tier = "unit",
                   .Address = "~",
                   .Coordinates = Coordinates{.Latitude = 0.1, .Longitude = -179.999999, .Altitude = 1e6}},
      .Managed = true,
      .Services = {"dns", "123"},
      .Interfaces = {{"eth0", Interface{.Ip = "::1", .Tags = {"data", "management"}}}, {"lo", Interface{}}},
      .Ipmi = Ipmi{.Ip = "10.1.1.1", .Username = "admin", .Key = "k: v"},
      .Management = Management{.Hostname = "r3.example", .Ip = "10.2.2.2"},
      .Info = DeviceInfo{.SerialNumber = "SN-1", .Vendor = "v", .Model = "m #1"},
  };
  // An absent network has to survive as a null list item, not vanish, so the result is compared
  // before any validation would refuse it.
  full.Networks.push_back(std::nullopt);
  const std::string text = MarshalTopo(full);
  auto back = ParseTopo(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << text;
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, full) << text;
  // Reader and writer share one table of keys, so a misspelled key would still read back equal.
  // This pins the spelling in the file.
  EXPECT_THAT(text, HasSubstr("sn: SN-1"));
}

// A chain of networks as deep as the configuration allows reads back what was exported.
TEST(TopoYaml, DeepestAllowedTreeReadsBack) {
  // With 49 networks the lists and mappings alone take 98 levels, right at the edge of the default
  // limit of 100; the other two depths are far beyond it.
  for (int depth : {49, 100, 150}) {
    Topo topo;
    std::optional<TopoNetwork> chain = TopoNetwork{.Name = "n" + std::to_string(depth)};
    // Builds from the innermost network outwards: each new parent takes the chain so far as its
    // only child, and ends as n1 at the top.
    for (int i = depth - 1; i > 0; --i) {
      TopoNetwork parent{.Name = "n" + std::to_string(i), .Location = Location{.Tier = "t"}};
      parent.Networks.push_back(std::move(chain));
      chain = std::move(parent);
    }
    topo.Networks.push_back(std::move(chain));
    auto back = ParseTopo(MarshalTopo(topo), TopoLimits(depth));
    ASSERT_TRUE(back.has_value()) << depth << ": " << back.error().Message();
    EXPECT_EQ(**back, topo) << depth;
  }
  // A depth of 8 asks for only 2 * 8 + 8 = 24 levels, so the larger default stays in force.
  EXPECT_EQ(TopoLimits(8).max_depth, yaml::Limits().max_depth);
}

TEST(TopoValid, TreesDeeperThanTheBoundAreRefused) {
  std::optional<TopoNetwork> chain = TopoNetwork{.Name = "n8"};
  for (int i = 7; i > 0; --i) {
    TopoNetwork parent{.Name = "n" + std::to_string(i)};
    parent.Networks.push_back(std::move(chain));
    chain = std::move(parent);
  }
  Topo topo;
  topo.Networks.push_back(std::move(chain));
  // The bound is inclusive: eight levels pass with 8, and with 7 the error names n8, the first
  // network past the bound.
  EXPECT_EQ(topo.Valid(8).Message(), "");
  EXPECT_EQ(topo.Valid(0).Message(), "");
  EXPECT_EQ(topo.Valid(7).Message(), "network tree deeper than 7 levels at network n8");
  EXPECT_EQ(topo.RecordCount(), 8u);
}

TEST(TopoYaml, TextsWithControlCharactersReadBack) {
  Topo topo;
  // Each text is used as a description and, behind an "n", as a node name, so both mapping keys
  // and values go through the quoting. A bare carriage return would otherwise be read as a line
  // break, and "---" and "..." can mark document bounds.
  for (const char* text : {"a\r", "\r", "a\rb", "tab\t", "bell\a", "\x7f", "--- x", "...", "a\r\n"})
    topo.Nodes[std::string("n") + text] = TopoNode{.Type = "router", .Description = text};
  const std::string written = MarshalTopo(topo);
  auto back = ParseTopo(written);
  ASSERT_TRUE(back.has_value()) << back.error().Message() << "\n" << written;
  EXPECT_EQ(**back, topo) << written;
}

}  // namespace
}  // namespace zerra::structs
