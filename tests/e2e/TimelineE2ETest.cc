// SPDX-License-Identifier: MIT
// --timeline on the private PipeWire: one player's click train reaches the speaker and the
// microphone's feed at the same instants; through a host that stops reading and a microphone
// unplugged for a while, every click sits at the same sample index in both streams, its
// distance from the first click is the clicks' spacing on the clock, and each loss is said.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <utility>

#include "E2EFixture.h"
#include "HarkwellCore/JsonParse.h"

namespace harkwell::test {
namespace {

constexpr double kSpacing = 0.5;                   // seconds between clicks
constexpr std::int64_t kPeriod = 8000;             // the spacing in samples
constexpr std::int64_t kTolerance = 320;           // 20 ms
constexpr std::int64_t kClockTolerance = 160;      // 10 ms, beyond whole skipped cycles
constexpr int kClickLevel = 6000;                  // a click's peak is about 19600
constexpr std::int64_t kRefractory = kPeriod / 2;  // one click, however it rings

struct Heard {
  std::map<FrameTag, std::vector<std::int64_t>> clicks;  // sample index of each click's onset
  std::map<FrameTag, std::int64_t> samples;              // each stream's length
  std::vector<std::string> gaps;                         // "<source> <reason>"
  // Where the graph itself stopped (gaps said as dropouts): what plays is late by as much.
  std::map<FrameTag, std::vector<std::pair<std::int64_t, std::int64_t>>> dropouts;
  std::string firstControl;
  std::string gapTexts;     // for the message of a failed check
  bool gapsInPlace = true;  // each gap's "at" is where its source stood
};

std::string textAt(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v != nullptr && v->isString() ? v->asString() : std::string();
}

std::int64_t intAt(const Value& object, std::string_view key) {
  const Value* v = object.find(key);
  return v != nullptr && v->isInt() ? v->asInt() : -1;
}

Heard listen(const std::vector<Frame>& frames) {
  Heard h;
  std::map<FrameTag, std::int64_t> last{{FrameTag::micPCM, -kPeriod}, {FrameTag::tapPCM, -kPeriod}};
  for (const Frame& f : frames) {
    if (f.tag == FrameTag::control) {
      if (h.firstControl.empty()) h.firstControl = f.text;
      const auto parsed = json::parse(f.text);
      const Value* message = std::get_if<Value>(&parsed);
      if (message == nullptr || !message->isObject()) continue;
      if (textAt(*message, "type") != "gap") continue;
      const std::string source = textAt(*message, "source");
      h.gaps.push_back(source + " " + textAt(*message, "reason"));
      h.gapTexts += "\n  " + f.text;
      const FrameTag tag = source == "mic" ? FrameTag::micPCM : FrameTag::tapPCM;
      h.gapsInPlace = h.gapsInPlace && intAt(*message, "at") == h.samples[tag];
      // (A source still starting may meet one too.)
      if (textAt(*message, "reason") == "dropout" || textAt(*message, "reason") == "start")
        h.dropouts[tag].emplace_back(intAt(*message, "at"), intAt(*message, "samples"));
      continue;
    }
    std::int64_t& position = h.samples[f.tag];
    for (std::size_t i = 0; i < f.samples.size(); ++i) {
      const std::int64_t at = position + static_cast<std::int64_t>(i);
      if (std::abs(f.samples[i]) > kClickLevel && at - last[f.tag] > kRefractory) {
        h.clicks[f.tag].push_back(at);
        last[f.tag] = at;
      }
    }
    position += static_cast<std::int64_t>(f.samples.size());
  }
  return h;
}

// How many of the system-audio clicks have a copy in the microphone's within half a spacing,
// and the largest distance between a click and its copy.
std::pair<std::size_t, std::int64_t> pairClicks(const std::vector<std::int64_t>& mic,
                                                const std::vector<std::int64_t>& system) {
  std::size_t paired = 0;
  std::int64_t worst = 0;
  for (const std::int64_t s : system) {
    const auto m = std::lower_bound(mic.begin(), mic.end(), s - kPeriod / 2);
    if (m == mic.end() || std::abs(*m - s) >= kPeriod / 2) continue;
    ++paired;
    worst = std::max(worst, std::abs(*m - s));
  }
  return {paired, worst};
}

// The largest distance of a stream's clicks from whole spacings after its first. Cycles the
// graph itself skipped (on a loaded machine) delay the player as much as the stream: the
// clicks after them are that much later. Those said as dropouts are allowed for; inside a
// stretch said for another reason (a backlog) they are not, so what is left over is judged
// modulo the graph's cycle.
std::int64_t offClock(const std::vector<std::int64_t>& clicks,
                      const std::vector<std::pair<std::int64_t, std::int64_t>>& dropouts) {
  constexpr double kCycle = 1024.0 / 3.0;  // a quantum of 1024 frames at 48 kHz, in samples
  double worst = 0;
  for (const std::int64_t c : clicks) {
    std::int64_t since = c - clicks.front();
    for (const auto& [at, samples] : dropouts)
      if (at > clicks.front() && at < c) since -= samples;
    const std::int64_t k = (since + kPeriod / 2) / kPeriod;
    const double off = static_cast<double>(since - k * kPeriod);
    worst = std::max(worst, std::abs(off - std::round(off / kCycle) * kCycle));
  }
  return static_cast<std::int64_t>(std::lround(worst));
}

TEST_F(E2ETest, TimelineKeepsClicksInPlaceThroughAStallAndAnUnpluggedMicrophone) {
  struct MicBackAfterwards {
    ~MicBackAfterwards() { PrivatePipeWire::run("mic-on"); }
  } micBack;
  const std::string clicks = dir_ + "/clicks.wav";
  writeClickWav(clicks, kSpacing, 40);
  HarkwellProcess h({}, Launch::direct, 0, {"--timeline"});
  ASSERT_TRUE(h.waitForReady(10)) << "no ready message";
  // One stream into the speaker and the microphone's feed: the same instants in both.
  auto player = Player::orphan(
      {"pw-play", "--target", "0", "-P", "{ node.name=harkwell-e2e-clicks }", clicks});
  const std::string linkMic =
      "pw-link harkwell-e2e-clicks:output_FR harkwell-test-mic-input:playback_MONO";
  ASSERT_EQ(shell("for i in $(seq 50); do pw-link -o | grep -q harkwell-e2e-clicks:output_FR "
                  "&& break; sleep 0.1; done; "
                  "pw-link harkwell-e2e-clicks:output_FL harkwell-test-speaker:playback_FL && "
                  "pw-link harkwell-e2e-clicks:output_FR harkwell-test-speaker:playback_FR && " +
                  linkMic),
            0)
      << "the click player could not be linked";
  sleepFor(3.0);
  h.setReading(false);  // the host stops reading for 5 s
  sleepFor(5.0);
  h.setReading(true);
  sleepFor(2.0);
  ASSERT_TRUE(PrivatePipeWire::run("mic-off"));
  sleepFor(3.0);
  ASSERT_TRUE(PrivatePipeWire::run("mic-on"));
  ASSERT_EQ(shell("for i in $(seq 50); do " + linkMic +
                  " 2>/dev/null && exit 0; sleep 0.1; "
                  "done; exit 1"),
            0)
      << "the microphone's feed came back without its link";
  sleepFor(4.0);
  h.closeStdin();
  ASSERT_EQ(h.waitExit(10), 0) << h.said();
  Heard heard = listen(h.frames());

  EXPECT_EQ(heard.firstControl, R"({"type":"ready"})");
  const auto& mic = heard.clicks.at(FrameTag::micPCM);
  const auto& system = heard.clicks.at(FrameTag::tapPCM);
  // The same click in both streams: at the same index within 20 ms.
  const auto [paired, worst] = pairClicks(mic, system);
  EXPECT_GE(paired, 20u) << "clicks heard: mic " << mic.size() << ", system " << system.size();
  EXPECT_LE(worst, kTolerance) << "samples between the streams' copies of one click";
  EXPECT_LE(offClock(mic, heard.dropouts[FrameTag::micPCM]), kClockTolerance)
      << "microphone clicks off the clock; clicks at " << ::testing::PrintToString(mic)
      << "; gaps:" << heard.gapTexts;
  EXPECT_LE(offClock(system, heard.dropouts[FrameTag::tapPCM]), kClockTolerance)
      << "system-audio clicks off the clock; clicks at " << ::testing::PrintToString(system)
      << "; gaps:" << heard.gapTexts;
  // Both streams end where the clock stands (the microphone's last buffer may be pending).
  EXPECT_NEAR(static_cast<double>(heard.samples.at(FrameTag::micPCM)),
              static_cast<double>(heard.samples.at(FrameTag::tapPCM)), 0.25 * 16000);
  auto said = [&](const std::string& gap) {
    return std::find(heard.gaps.begin(), heard.gaps.end(), gap) != heard.gaps.end();
  };
  EXPECT_TRUE(said("system backlog")) << "gaps said: " << ::testing::PrintToString(heard.gaps);
  EXPECT_TRUE(said("mic no_device")) << "gaps said: " << ::testing::PrintToString(heard.gaps);
  EXPECT_TRUE(heard.gapsInPlace) << "a gap's \"at\" is not where its source stood";
}

// A second speaker and microphone beside the session's own, to switch between.
std::unique_ptr<Player> secondDevices() {
  if (shell("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
            "node.name=harkwell-test-speaker2 media.class=Audio/Sink object.linger=true "
            "audio.position=[FL FR] audio.rate=48000 }' >/dev/null") != 0)
    return nullptr;
  auto loopback =
      Player::orphan({"pw-loopback", "-n", "harkwell-test-mic2", "-c", "1", "-m", "[MONO]",
                      "--capture-props=media.class=Audio/Sink node.name=harkwell-test-mic2-input "
                      "audio.position=[MONO]",
                      "--playback-props=media.class=Audio/Source node.name=harkwell-test-mic2 "
                      "audio.position=[MONO]"});
  if (shell("for i in $(seq 50); do pw-cli ls Node | grep -q '\"harkwell-test-mic2-input\"' && "
            "pw-cli ls Node | grep -q '\"harkwell-test-speaker2\"' && exit 0; sleep 0.1; done; "
            "exit 1") != 0)
    return nullptr;
  return loopback;
}

// The click player linked to every speaker and microphone feed there is.
std::unique_ptr<Player> clickPlayer(const std::string& clicks) {
  auto player = Player::orphan(
      {"pw-play", "--target", "0", "-P", "{ node.name=harkwell-e2e-clicks }", clicks});
  shell(
      "for i in $(seq 50); do pw-link -o | grep -q harkwell-e2e-clicks:output_FR && break; "
      "sleep 0.1; done; "
      "for s in harkwell-test-speaker harkwell-test-speaker2; do "
      "pw-link harkwell-e2e-clicks:output_FL $s:playback_FL; "
      "pw-link harkwell-e2e-clicks:output_FR $s:playback_FR; done; "
      "for m in harkwell-test-mic-input harkwell-test-mic2-input; do "
      "pw-link harkwell-e2e-clicks:output_FR $m:playback_MONO; done");
  return player;
}

void makeDefault(const std::string& speaker, const std::string& mic) {
  shell("pw-metadata -n default 0 default.configured.audio.sink '{\"name\":\"" + speaker +
        "\"}' Spa:String:JSON >/dev/null; pw-metadata -n default 0 "
        "default.configured.audio.source '{\"name\":\"" +
        mic + "\"}' Spa:String:JSON >/dev/null");
}

TEST_F(E2ETest, TimelineKeepsTheStreamsTogetherThroughSwitchesAndARestart) {
  struct FreshSessionAfterwards {
    ~FreshSessionAfterwards() {
      makeDefault("harkwell-test-speaker", "harkwell-test-mic");
      // WirePlumber 0.4.13 crashes later in a session that switched devices: the tests that
      // follow get a fresh one.
      PrivatePipeWire::run("kill-server");
      PrivatePipeWire::run("start");
    }
  } fresh;
  const std::string clicks = dir_ + "/clicks.wav";
  writeClickWav(clicks, kSpacing, 40);
  auto devices = secondDevices();
  ASSERT_NE(devices, nullptr) << "the second speaker and microphone did not appear";
  HarkwellProcess h({}, Launch::direct, 0, {"--timeline"});
  ASSERT_TRUE(h.waitForReady(10)) << "no ready message";
  auto player = clickPlayer(clicks);
  sleepFor(2.0);
  for (int i = 0; i < 10; ++i) {
    if (i % 2 == 0)
      makeDefault("harkwell-test-speaker2", "harkwell-test-mic2");
    else
      makeDefault("harkwell-test-speaker", "harkwell-test-mic");
    sleepFor(1.0);
  }
  // The server goes and comes back (with the session's own devices); the player and the
  // second devices die with it and are made again.
  player.reset();
  devices.reset();
  ASSERT_TRUE(PrivatePipeWire::run("kill-server"));
  ASSERT_TRUE(PrivatePipeWire::run("start"));
  devices = secondDevices();
  ASSERT_NE(devices, nullptr) << "the second devices did not come back";
  player = clickPlayer(clicks);
  sleepFor(5.0);
  h.closeStdin();
  ASSERT_EQ(h.waitExit(10), 0) << h.said();
  const Heard heard = listen(h.frames());

  const auto& mic = heard.clicks.at(FrameTag::micPCM);
  const auto& system = heard.clicks.at(FrameTag::tapPCM);
  const auto [paired, worst] = pairClicks(mic, system);
  EXPECT_GE(paired, 15u) << "clicks heard: mic " << mic.size() << ", system " << system.size();
  EXPECT_LE(worst, kTolerance) << "samples between the streams' copies of one click";
  EXPECT_NEAR(static_cast<double>(heard.samples.at(FrameTag::micPCM)),
              static_cast<double>(heard.samples.at(FrameTag::tapPCM)), 0.25 * 16000);
  auto said = [&](const std::string& gap) {
    return std::find(heard.gaps.begin(), heard.gaps.end(), gap) != heard.gaps.end();
  };
  for (const char* gap : {"system server_restart", "mic server_restart", "mic device_change"})
    EXPECT_TRUE(said(gap)) << gap << " not said; gaps:" << heard.gapTexts;
  EXPECT_TRUE(heard.gapsInPlace) << "a gap's \"at\" is not where its source stood";
}

}  // namespace
}  // namespace harkwell::test
