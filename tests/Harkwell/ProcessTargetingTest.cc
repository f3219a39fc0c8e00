// SPDX-License-Identifier: MIT
// Which running applications are listed, and how the table is printed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Harkwell/ProcessTargeting.h"
#include "Platform/apps/AppIdentity.h"

namespace harkwell {
namespace {

using platform::RunningApplication;

// Runs the same two steps the program chains, where `candidates` filters the running list and
// `formatList` prints the result, so each case checks filtering and printing together.
std::string listing(const std::vector<RunningApplication>& running) {
  return ProcessTargeting::formatList(ProcessTargeting::candidates(running));
}

// The table pins down the rules. Matching is on the whole identifier, exact in case and
// whitespace. Input order and duplicates are kept. A missing display name falls back to the bundle
// identifier. Tabs and line feeds are not escaped. An empty result prints the placeholder line
// rather than a bare header.
TEST(Listing, MatchingAndPrintingTable) {
  struct Case {
    const char* name;
    std::vector<RunningApplication> running;
    std::string expected;
  };
  // In the fourth case the name is `std::nullopt`, so the NAME column repeats `com.hnc.Discord`.
  // In the last case the empty string `""` is printed as an empty column, not replaced.
  const std::vector<Case> cases = {
      {"nothing running", {}, "(no known meeting apps currently running)\n"},
      {"only unknown or unidentified apps",
       {{10, "org.gnome.Terminal", "Terminal"}, {11, std::nullopt, "bash"}},
       "(no known meeting apps currently running)\n"},
      {"one with a display name",
       {{4242, "us.zoom.xos", "Zoom Workplace"}},
       "PID\tBUNDLE\tNAME\n4242\tus.zoom.xos\tZoom Workplace\n"},
      {"no display name shows the bundle identifier",
       {{7, "com.hnc.Discord", std::nullopt}},
       "PID\tBUNDLE\tNAME\n7\tcom.hnc.Discord\tcom.hnc.Discord\n"},
      {"teams and teams2 each under its own identifier",
       {{1, "com.microsoft.teams2", "Teams"}, {2, "com.microsoft.teams", "Teams classic"}},
       "PID\tBUNDLE\tNAME\n1\tcom.microsoft.teams2\tTeams\n2\tcom.microsoft.teams\tTeams "
       "classic\n"},
      {"prefix, extension and case differences are not matched",
       {{1, "com.google.Chrome.helper", "Helper"},
        {2, "com.google", "G"},
        {3, "US.ZOOM.XOS", "Zoom"},
        {4, "com.microsoft.Teams", "Teams"},
        {5, " us.zoom.xos", "Zoom"},
        {6, "", ""}},
       "(no known meeting apps currently running)\n"},
      {"duplicates keep platform order, unsorted",
       {{900, "com.google.Chrome", "Chrome"},
        {12, "com.apple.Music", "Music"},
        {300, "com.google.Chrome", "Chrome"}},
       "PID\tBUNDLE\tNAME\n900\tcom.google.Chrome\tChrome\n12\tcom.apple.Music\tMusic\n"
       "300\tcom.google.Chrome\tChrome\n"},
      {"tab and line feed inside a name are written verbatim",
       {{5, "com.tinyspeck.slackmacgap", "Sl\tack\nx"}},
       "PID\tBUNDLE\tNAME\n5\tcom.tinyspeck.slackmacgap\tSl\tack\nx\n"},
      {"empty display name is kept as given",
       {{5, "com.brave.Browser", ""}},
       "PID\tBUNDLE\tNAME\n5\tcom.brave.Browser\t\n"},
      {"negative and zero pids in plain decimal",
       {{-3, "com.apple.Safari", "Safari"}, {0, "com.apple.FaceTime", "FaceTime"}},
       "PID\tBUNDLE\tNAME\n-3\tcom.apple.Safari\tSafari\n0\tcom.apple.FaceTime\tFaceTime\n"},
  };
  // All cases run inside one test, so the streamed name is what identifies a failing row.
  for (const Case& c : cases) EXPECT_EQ(listing(c.running), c.expected) << c.name;
}

TEST(Listing, EveryKnownIdentifierIsListed) {
  std::vector<RunningApplication> running;
  // Pids start at 1, so entry i of the result must carry pid i + 1, which proves order is kept.
  pid_t pid = 1;
  for (std::string_view id : ProcessTargeting::knownMeetingApps)
    running.push_back({pid++, std::string(id), std::nullopt});
  const auto targets = ProcessTargeting::candidates(running);
  // ASSERT rather than EXPECT: the loop below indexes `knownMeetingApps[i]`, so a size other than
  // eleven must stop the test before it reads out of range.
  ASSERT_EQ(targets.size(), 11u);
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(targets[i].pid, static_cast<std::int32_t>(i + 1));
    EXPECT_EQ(targets[i].bundleID, ProcessTargeting::knownMeetingApps[i]);
    // Every entry was built without a display name, so each name must fall back to its bundle
    // identifier.
    EXPECT_EQ(targets[i].name, targets[i].bundleID);
  }
}

// The platform recognises applications by their Linux ids and the program lists meeting
// applications by bundle identifier: the two lists must name the same applications, but for
// those that have no Linux build at all.
TEST(Listing, ThePlatformRecognisesExactlyTheMeetingAppsWithALinuxBuild) {
  // These identifiers are listed for targeting but must not be recognised by the platform.
  const std::vector<std::string_view> noLinuxBuild = {"com.microsoft.teams2", "com.apple.FaceTime",
                                                      "com.apple.Safari", "com.apple.Music"};
  const auto recognised = platform::appidentity::knownBundleIdentifiers();
  // First direction: anything the platform recognises must also be a listed meeting app.
  for (std::string_view id : recognised) {
    EXPECT_NE(std::find(ProcessTargeting::knownMeetingApps.begin(),
                        ProcessTargeting::knownMeetingApps.end(), id),
              ProcessTargeting::knownMeetingApps.end())
        << id << " is recognised but never listed";
  }
  for (std::string_view id : ProcessTargeting::knownMeetingApps) {
    const bool recognisedHere =
        std::find(recognised.begin(), recognised.end(), id) != recognised.end();
    const bool none = std::find(noLinuxBuild.begin(), noLinuxBuild.end(), id) != noLinuxBuild.end();
    // Exactly one of the two flags must hold. For `com.apple.Safari`, not recognised and in
    // `noLinuxBuild`, the flags are false and true, so it passes. If it were also recognised, both
    // would be true and the check would fail. An identifier that is neither recognised nor exempt
    // fails the same way.
    EXPECT_NE(recognisedHere, none) << id;
  }
}

}  // namespace
}  // namespace harkwell
