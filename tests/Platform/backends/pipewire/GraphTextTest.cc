// SPDX-License-Identifier: MIT
// The graph's texts: a graph described in lines, and the default-node values of PipeWire's
// "default" metadata.
#include <gtest/gtest.h>

#include "Platform/backends/pipewire/Graph.h"

namespace platform::pw {
namespace {

// The name comes from the JSON object's "name" string, with `\"` turned back into a quote. A
// missing key, a cut-off value, empty text or null all give "".
TEST(DefaultNodeNameTest, ReadsTheNameOfEachValueShape) {
  const struct {
    const char* json;
    const char* name;
  } kCases[] = {
      {R"({"name":"alsa_output.pci-0000_00_1f.3.analog-stereo"})",
       "alsa_output.pci-0000_00_1f.3.analog-stereo"},
      {R"({ "name" : "harkwell-test-mic" })", "harkwell-test-mic"},
      {R"({"name":"with \"quote\""})", "with \"quote\""},
      {R"({"other":"x"})", ""},
      {R"({"name":)", ""},
      {R"({"name":"unterminated)", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(defaultNodeName(c.json), c.name) << (c.json != nullptr ? c.json : "(null)");
}

TEST(GraphLoadTest, BuildsWhatTheLinesDescribe) {
  Graph graph([] {});
  // `load` returns nullopt on success. Each line is a kind, an id, then key=value fields or bare
  // flags. `#` starts a comment.
  ASSERT_EQ(graph.load("# a sink, a player and its link\n"
                       "node 40 name=speaker class=Audio/Sink\n"
                       "client 7 pid=1234\n"
                       "node 50 name=player class=Stream/Output/Audio client=7 group=g "
                       "link-group=lg captures-sink\n"
                       "port 51 node=50 out channel=FL monitor\n"
                       "link 60 from=50 to=40\n"
                       "client 8\n"
                       "default sink=speaker source=mic\n"),
            std::nullopt);
  const GraphNode* player = graph.nodeNamed("player");
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->mediaClass, "Stream/Output/Audio");
  EXPECT_EQ(player->clientId, 7u);
  EXPECT_EQ(player->group, "g");
  EXPECT_EQ(player->linkGroup, "lg");
  EXPECT_TRUE(player->capturesSink);
  // The node's client=7 leads to the client line's pid=1234.
  EXPECT_EQ(graph.processOf(*player), 1234);
  const GraphPort& port = graph.ports().at(51);
  EXPECT_TRUE(port.output && port.monitor);
  EXPECT_EQ(port.channel, "FL");
  // A link runs from its output node to its input node, so `from=50 to=40` gives input 40.
  EXPECT_EQ(graph.links().at(60).inputNode, 40u);
  EXPECT_EQ(graph.defaultSink(), "speaker");
  EXPECT_EQ(graph.defaultSource(), "mic");

  // A client whose info has not arrived is nobody yet; one that went away takes its answer.
  ASSERT_EQ(graph.load("node 70 class=Stream/Output/Audio client=8\nremove 7"), std::nullopt);
  EXPECT_EQ(graph.processOf(*graph.node(70)), std::nullopt);
  EXPECT_EQ(graph.processOf(*player), std::nullopt);
}

TEST(GraphLoadTest, SaysTheFirstLineItCannotRead) {
  const struct {
    const char* text;
    const char* error;
  } kCases[] = {
      {"node x", "line 1: no id after node"},
      {"\nnode 1\nport 2 node=1", "line 3: a port is either in or out"},
      {"port 2 out", "line 1: a port needs node=ID"},
      {"link 3 from=1", "line 1: a link needs from=NODE and to=NODE"},
      {"client 4 pid=me", "line 1: pid= takes a process id"},
      {"node 5 colour=red", "line 1: unknown field colour"},
      {"device 6", "line 1: unknown kind device"},
  };
  for (const auto& c : kCases) {
    // Each case gets a new graph, so no earlier text affects its error.
    Graph graph([] {});
    EXPECT_EQ(graph.load(c.text), c.error) << c.text;
  }
}

}  // namespace
}  // namespace platform::pw
