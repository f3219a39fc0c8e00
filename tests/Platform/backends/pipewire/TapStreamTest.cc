// SPDX-License-Identifier: MIT
// The links the tap wants, on graphs described in text: whose streams, which channels.
#include <gtest/gtest.h>
#include <unistd.h>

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

}  // namespace
}  // namespace platform::pw
