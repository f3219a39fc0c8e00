// SPDX-License-Identifier: MIT
// Which playback streams replay a virtual sink, on graphs described in text.
#include <gtest/gtest.h>

#include "Platform/backends/pipewire/Graph.h"
#include "Platform/backends/pipewire/PlaybackRules.h"

namespace platform::pw {
namespace {

// Each case is a graph written in the text format that Graph::load reads, plus the answer isReplay
// must give for node 50 in it. Later lines in the text can undo earlier ones, as the "remove" line
// does in TheSinkHasGone.
struct ReplayCase {
  const char* name;
  const char* graph;  // the stream asked about is node 50
  // Expected result of isReplay for node 50 in this case's graph.
  bool replay;
};

class ReplayTest : public testing::TestWithParam<ReplayCase> {};

TEST_P(ReplayTest, DecidesFromTheStreamsCompany) {
  const ReplayCase& c = GetParam();
  // The graph gets an empty callback because this test only reads from it.
  Graph graph([] {});
  ASSERT_EQ(graph.load(c.graph), std::nullopt);
  ASSERT_NE(graph.node(50), nullptr);
  EXPECT_EQ(isReplay(graph, *graph.node(50)), c.replay);
}

// The cases cover both answers. True when the stream shares a group with an Audio/Sink. True when
// it shares a link-group with a capture stream that either carries captures-sink or is linked from
// an Audio/Sink. False when the linked source is an Audio/Source, when only other playback shares
// the group, or when the sink was removed. The last lambda names each instance after its case, so
// names must be valid test identifiers.
INSTANTIATE_TEST_SUITE_P(
    Graphs, ReplayTest,
    testing::Values(ReplayCase{"AnApplicationsStream", "node 50 class=Stream/Output/Audio client=7",
                               false},
                    ReplayCase{"FilterChainOutputSharesTheSinksGroup",
                               "node 30 name=effects class=Audio/Sink group=fx\n"
                               "node 50 class=Stream/Output/Audio group=fx",
                               true},
                    ReplayCase{"LoopbackOfASinkByLinkGroup",
                               "node 31 class=Stream/Input/Audio link-group=lb captures-sink\n"
                               "node 50 class=Stream/Output/Audio link-group=lb",
                               true},
                    ReplayCase{"LoopbackWhoseCaptureIsLinkedFromASink",
                               "node 40 class=Audio/Sink\n"
                               "node 32 class=Stream/Input/Audio link-group=lb\n"
                               "link 90 from=40 to=32\n"
                               "node 50 class=Stream/Output/Audio link-group=lb",
                               true},
                    ReplayCase{"LoopbackOfAMicrophoneIsNoReplay",
                               "node 41 class=Audio/Source\n"
                               "node 33 class=Stream/Input/Audio link-group=lb\n"
                               "link 91 from=41 to=33\n"
                               "node 50 class=Stream/Output/Audio link-group=lb",
                               false},
                    ReplayCase{"GroupedWithOtherPlaybackOnly",
                               "node 34 class=Stream/Output/Audio group=game\n"
                               "node 50 class=Stream/Output/Audio group=game",
                               false},
                    ReplayCase{"TheSinkHasGone",
                               "node 30 class=Audio/Sink group=fx\n"
                               "node 50 class=Stream/Output/Audio group=fx\n"
                               "remove 30",
                               false}),
    [](const testing::TestParamInfo<ReplayCase>& p) { return p.param.name; });

}  // namespace
}  // namespace platform::pw
