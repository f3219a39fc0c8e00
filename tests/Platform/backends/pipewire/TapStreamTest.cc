// SPDX-License-Identifier: MIT
// The links the tap wants, on graphs described in text: whose streams, which channels.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/backends/pipewire/Graph.h"
#include "Platform/backends/pipewire/TapStream.h"

namespace platform::pw {
namespace {

using Links = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Process ids above the kernel's largest possible one (2^22): no test machine has them.
constexpr pid_t kHost = 5'000'001;
constexpr pid_t kOther = 5'000'002;

// The tap is node 100 with inputs FL (101) and FR (102); the host is kHost.
const std::string kTap =
    "node 100 name=tap class=Stream/Input/Audio\n"
    "port 101 node=100 in channel=FL\n"
    "port 102 node=100 in channel=FR\n"
    "client 7 pid=" +
    std::to_string(kOther) + "\n";

std::string stereoStream(std::uint32_t node, const std::string& client) {
  const std::string n = std::to_string(node);
  return "node " + n + " class=Stream/Output/Audio client=" + client + "\n" + "port " +
         std::to_string(node + 1) + " node=" + n + " out channel=FL\n" + "port " +
         std::to_string(node + 2) + " node=" + n + " out channel=FR\n";
}

struct LinkCase {
  const char* name;
  std::string graph;  // after kTap
  Links wanted;
};

class WantedLinksTest : public testing::TestWithParam<LinkCase> {};

TEST_P(WantedLinksTest, LinksEachOtherSoundOnceByChannel) {
  const LinkCase& c = GetParam();
  Graph graph([] {});
  ASSERT_EQ(graph.load(kTap + c.graph), std::nullopt);
  host::Host host;
  host.root = kHost;
  TapStream tap({host}, "harkwell-test-group");
  const auto wanted = tap.wantedLinks(graph, 100);
  EXPECT_EQ(Links(wanted.begin(), wanted.end()), c.wanted);
}

INSTANTIATE_TEST_SUITE_P(
    Graphs, WantedLinksTest,
    testing::Values(
        LinkCase{"AnotherApplicationsStereo", stereoStream(200, "7"), {{201, 101}, {202, 102}}},
        LinkCase{"MonoGoesToBothSides",
                 "node 200 class=Stream/Output/Audio client=7\n"
                 "port 201 node=200 out channel=MONO\n",
                 {{201, 101}, {201, 102}}},
        LinkCase{"SurroundByItsSidesAndNoLfe",
                 "node 200 class=Stream/Output/Audio client=7\n"
                 "port 201 node=200 out channel=FC\n"
                 "port 202 node=200 out channel=LFE\n"
                 "port 203 node=200 out channel=RL\n"
                 "port 204 node=200 out channel=SR\n",
                 {{201, 101}, {201, 102}, {203, 101}, {204, 102}}},
        LinkCase{"MonitorAndInputPortsAreNotSources",
                 "node 200 class=Stream/Output/Audio client=7\n"
                 "port 201 node=200 out channel=FL monitor\n"
                 "port 202 node=200 in channel=FL\n",
                 {}},
        LinkCase{"TheHostsStreamIsLeftOut",
                 "client 8 pid=" + std::to_string(kHost) + "\n" + stereoStream(200, "8"),
                 {}},
        LinkCase{"OurOwnStreamIsLeftOut",
                 "client 9 pid=" + std::to_string(::getpid()) + "\n" + stereoStream(200, "9"),
                 {}},
        LinkCase{"AClientNoProcessVouchesForIsNobodysAndTaken",
                 "client 10 pid=0\n" + stereoStream(200, "10"),
                 {{201, 101}, {202, 102}}},
        LinkCase{"UntilTheClientsInfoArrivesNothing", "client 11\n" + stereoStream(200, "11"), {}},
        LinkCase{"AStreamOfNoClient",
                 "node 200 class=Stream/Output/Audio\nport 201 node=200 out channel=FL\n",
                 {}},
        LinkCase{"AReplayIsLeftOutItsPlayersTaken",
                 "node 30 class=Audio/Sink group=fx\n"
                 "node 200 class=Stream/Output/Audio client=7 group=fx\n"
                 "port 201 node=200 out channel=FL\n" +
                     stereoStream(300, "7"),
                 {{301, 101}, {302, 102}}},
        LinkCase{"CaptureStreamsAndDevicesAreNotPlayback",
                 "node 200 class=Stream/Input/Audio client=7\n"
                 "port 201 node=200 out channel=FL\n"
                 "node 300 class=Audio/Source client=7\n"
                 "port 301 node=300 out channel=FL\n",
                 {}},
        LinkCase{"AStreamThatWentAway", stereoStream(200, "7") + "remove 200\n", {}},
        LinkCase{"ATapWithoutItsInputsWantsNothing", stereoStream(200, "7") + "remove 101\n", {}}),
    [](const testing::TestParamInfo<LinkCase>& p) { return p.param.name; });

// Past what one port should mix, streams go to mixing stages, which feed the tap; a stream
// keeps its place while it lives, and one whose ports have not appeared waits.
TEST(WantedLinksTest, StreamsBeyondTheTapsRoomGoThroughStagesAndStayPut) {
  std::string crowd;
  const unsigned direct = TapStream::kDirectLinks;
  for (unsigned i = 0; i < direct + 3; ++i) crowd += stereoStream(1000 + 10 * i, "7");
  crowd += "node 5000 class=Stream/Output/Audio client=7\n";  // no ports yet
  Graph graph([] {});
  ASSERT_EQ(graph.load(kTap + crowd), std::nullopt);
  TapStream tap({}, "harkwell-test-group");

  // The stage is asked for; until its node appears the overflow has no links.
  auto wanted = tap.wantedLinks(graph, 100);
  EXPECT_EQ(tap.stagesInUse(), std::set<unsigned>{1});
  EXPECT_EQ(wanted.size(), 2 * direct);
  for (const auto& [out, in] : wanted) EXPECT_TRUE(in == 101 || in == 102);

  // The stage's node: its inputs take the overflow, its outputs go to the tap's.
  const std::string stage = TapStream::stageName(1);
  ASSERT_EQ(graph.load("node 900 name=" + stage +
                       "\n"
                       "port 901 node=900 in channel=FL\nport 902 node=900 in channel=FR\n"
                       "port 903 node=900 out channel=FL\nport 904 node=900 out channel=FR\n"),
            std::nullopt);
  wanted = tap.wantedLinks(graph, 100);
  EXPECT_EQ(wanted.size(), 2 * direct + 2 * 3 + 2);
  const std::uint32_t lastStream = 1000 + 10 * (direct + 2);
  EXPECT_TRUE(wanted.count({lastStream + 1, 901}) && wanted.count({lastStream + 2, 902}));
  EXPECT_TRUE(wanted.count({903, 101}) && wanted.count({904, 102}));

  // The first stream goes: the others stay where they were, and a newcomer takes its room.
  ASSERT_EQ(graph.load("remove 1000\n" + stereoStream(6000, "7")), std::nullopt);
  wanted = tap.wantedLinks(graph, 100);
  EXPECT_TRUE(wanted.count({lastStream + 1, 901}));
  EXPECT_TRUE(wanted.count({6001, 101}) && wanted.count({6002, 102}));
  EXPECT_FALSE(wanted.count({1001, 101}));

  // Once the overflow is gone, so is the stage.
  for (unsigned i = direct; i < direct + 3; ++i)
    ASSERT_EQ(graph.load("remove " + std::to_string(1000 + 10 * i)), std::nullopt);
  wanted = tap.wantedLinks(graph, 100);
  EXPECT_TRUE(tap.stagesInUse().empty());
  EXPECT_FALSE(wanted.count({903, 101}));
}

}  // namespace
}  // namespace platform::pw
