// SPDX-License-Identifier: MIT
// More playback streams than PipeWire mixes into one port (128): each is captured once,
// through the tap's mixing stages, and nobody else's sound suffers.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "E2EFixture.h"

namespace harkwell::test {
namespace {

// How many links each output port of the crowd's streams has into Harkwell's tap or its
// stages, from `pw-link -l`: port name to count.
std::map<std::string, int> linksIntoTheTap(const std::string& listing) {
  std::map<std::string, int> links;
  std::istringstream lines(listing);
  std::string port;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(" ")) {
      port = line.starts_with("many-streams-") ? line : "";
      if (!port.empty()) links[port];
    } else if (!port.empty() && (line.find("|-> harkwell-tap-") != std::string::npos ||
                                 line.find("|-> harkwell-mix-") != std::string::npos)) {
      ++links[port];
    }
  }
  return links;
}

TEST_F(E2ETest, TwoHundredStreamsOfOneClientAreEachLinkedOnceAndCostNobodyTheirSound) {
  auto player = Player::orphan({"pw-play", tone(1000, 2, 25)});
  // The crowd comes while Harkwell captures, as a browser's tabs do, and is linked as it comes.
  auto h = startHarkwell();
  // Streams nobody else links (node.autoconnect=false): the speaker's own mixer takes 128 links
  // a port as well, and a crowd past it in the speaker would load the test's server instead.
  auto crowd = Player::orphan({MANY_STREAMS, "200", "25", "unlinked"});
  ASSERT_EQ(shell("for i in $(seq 100); do [ \"$(pw-cli ls Node | grep -c 'many-streams-')\" "
                  "-ge 200 ] && exit 0; sleep 0.1; done; exit 1"),
            0)
      << "the 200 streams did not appear";
  if (kSanitizedBuild) {
    // Linking 200 streams is several times slower there, and the tap's cycles with it: the
    // scenario runs for its memory and thread checks, the links and the exit; levels and
    // rates are judged in the optimized build.
    sleepFor(4.0);
  } else {
    for (const double after : {1.5, 0.0, 0.0}) {  // three seconds in a row
      const auto samples = oneSecondOf(*h, FrameTag::tapPCM, after);
      ASSERT_EQ(samples.size(), 16000u) << after << "\n" << h->said();
      EXPECT_NEAR(dbfs(toneAmplitude(samples, 1000)), dbfs(kToneAmplitude), 1.0) << after;
    }
  }
  const auto links = linksIntoTheTap(shellOutput("pw-link -l"));
  EXPECT_EQ(links.size(), 400u);  // two ports a stream
  for (const auto& [port, count] : links) EXPECT_EQ(count, 1) << port;
  h->closeStdin();
  EXPECT_EQ(h->waitExit(5), 0);
  EXPECT_FALSE(h->corrupt());
}

}  // namespace
}  // namespace harkwell::test
