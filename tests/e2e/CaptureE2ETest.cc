// SPDX-License-Identifier: MIT
// System audio and the microphone captured from a private PipeWire by the production binary.
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <span>

#include "E2EFixture.h"

namespace harkwell::test {
namespace {

using harkwell::FrameTag;

TEST_F(E2ETest, ToneFromAnotherProcessReachesTapAtItsLevel) {
  auto h = startHarkwell();
  auto player = Player::orphan({"pw-play", tone(440, 2, 6)});
  const auto samples = oneSecondOf(*h, FrameTag::tapPCM, 1.5);
  ASSERT_EQ(samples.size(), 16000u);
  // A centred stereo tone keeps its level when mixed to one channel.
  EXPECT_NEAR(dbfs(toneAmplitude(samples, 440)), dbfs(kToneAmplitude), 1.0);
  EXPECT_LT(dbfs(toneAmplitude(samples, 1000)), -60.0);
  EXPECT_FALSE(h->corrupt());
}

TEST_F(E2ETest, LoopbackReplayingTheSinkMonitorIsNotCapturedTwice) {
  // A loopback that records the speaker's monitor and plays it into another sink: its
  // playback stream carries what the tap already hears.
  auto loopback = Player::orphan({"pw-loopback", "-n", "harkwell-test-replay",
                                  "--capture-props=stream.capture.sink=true",
                                  "--playback-props=target.object=harkwell-test-mic-input"});
  ASSERT_EQ(shell("for i in $(seq 50); do pw-cli ls Node | grep -q 'Stream/Output/Audio' && "
                  "exit 0; sleep 0.1; done; exit 1"),
            0)
      << "the loopback did not appear";
  auto h = startHarkwell();
  auto player = Player::orphan({"pw-play", tone(440, 2, 6)});
  const auto samples = oneSecondOf(*h, FrameTag::tapPCM, 1.5);
  ASSERT_EQ(samples.size(), 16000u);
  EXPECT_NEAR(dbfs(toneAmplitude(samples, 440)), dbfs(kToneAmplitude), 1.0);
}

TEST_F(E2ETest, SilenceKeepsComingAtTheOutputRate) {
  auto h = startHarkwell();
  sleepFor(1.0);
  const auto start = Clock::now();
  sleepFor(6.0);
  const StreamRate rate = rateSince(*h, FrameTag::tapPCM, start);
  ASSERT_GT(rate.seconds, 5.0) << "tapPCM frames stopped while nothing plays";
  EXPECT_NEAR(rate.samplesPerSecond, 16000.0, 160.0) << "over " << rate.seconds << " s";
  EXPECT_EQ(rate.loudest, 0);
  // The sizes the host guide gives: a microphone frame is one 100 ms buffer after the
  // resampler (about 1600 samples, 1468 and 1957 usual), a system-audio frame one graph cycle.
  for (const Frame& f : h->frames()) {
    if (f.tag == FrameTag::micPCM) {
      EXPECT_GE(f.samples.size(), 1300u);
      EXPECT_LE(f.samples.size(), 2100u);
    } else if (f.tag == FrameTag::tapPCM) {
      EXPECT_LE(f.samples.size(), 2731u);
    }
  }
}

TEST_F(E2ETest, NewDefaultSpeakerKeepsTheTapRunningWithoutAGap) {
  // Switching speakers (headphones plugged in during a meeting): the tap moves to the new
  // default sink's clock without missing a beat, and a tone that plays across the switch (its
  // player follows the default) comes through without a click or a dropout.
  struct SecondSpeaker {
    ~SecondSpeaker() {
      // The first speaker becomes the default again before the second one goes away.
      shell(
          "pw-metadata -n default 0 default.configured.audio.sink "
          "'{\"name\":\"harkwell-test-speaker\"}' Spa:String:JSON >/dev/null; "
          "for i in $(seq 50); do pw-metadata -n default | grep 'key:.default.audio.sink.' | "
          "grep -q speaker2 || break; sleep 0.1; done; "
          "pw-cli destroy harkwell-test-speaker2 >/dev/null 2>&1");
      // WirePlumber 0.4.13 crashes later in a session that went through this (on the next
      // change of default source), so tests that share the session get a fresh one.
      PrivatePipeWire::run("kill-server");
      PrivatePipeWire::run("start");
    }
  } speaker2;
  auto h = startHarkwell();
  sleepFor(1.0);
  const auto start = Clock::now();
  auto player = Player::orphan({"pw-play", tone(440, 2, 8)});
  sleepFor(1.0);
  ASSERT_EQ(shell("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                  "node.name=harkwell-test-speaker2 media.class=Audio/Sink object.linger=true "
                  "audio.position=[FL FR] audio.rate=48000 }' >/dev/null && "
                  "for i in $(seq 50); do pw-cli ls Node | grep -q '\"harkwell-test-speaker2\"' "
                  "&& exit 0; sleep 0.1; done; exit 1"),
            0)
      << "the second speaker did not appear";
  ASSERT_EQ(shell("pw-metadata -n default 0 default.configured.audio.sink "
                  "'{\"name\":\"harkwell-test-speaker2\"}' Spa:String:JSON >/dev/null && "
                  "for i in $(seq 50); do pw-metadata -n default | "
                  "grep 'key:.default.audio.sink.' | grep -q speaker2 && exit 0; sleep 0.1; done; "
                  "exit 1"),
            0)
      << "the default speaker did not change"
      << shellOutput("pw-metadata -n default; pw-cli ls Node | grep -E \"node.name|^\\tid\"");
  // Long enough after the switch that the window measured below passes 3.5 s however fast
  // the speaker came and the default changed.
  sleepFor(3.0);
  const StreamRate rate = rateSince(*h, FrameTag::tapPCM, start);
  const auto samples = h->samplesSince(FrameTag::tapPCM, start);
  // The tone from its onset (plus a little) to now, the switch in the middle.
  const auto onset = std::find_if(samples.begin(), samples.end(),
                                  [](std::int16_t s) { return std::abs(int{s}) > 8000; });
  ASSERT_GT(samples.end() - onset, 3 * 16000) << "the tone did not come through";
  const std::span tone(&*onset + 1600, static_cast<std::size_t>(samples.end() - onset - 1600));
  EXPECT_NEAR(dbfs(toneAmplitude(tone.last(16000), 440)), dbfs(kToneAmplitude), 1.0);
  // 440 Hz at half of full scale steps by at most 2831 between samples. Now and then (one
  // switch in a few hundred, more on a loaded machine) PipeWire hands the tap the player's
  // audio without one of its cycles while the graph moves to the new speaker's clock: one
  // break, no silence. A tap that lost its place would leave silence or several breaks; the
  // ten-switch scenario below counts breaks per switch.
  EXPECT_LE(breaks(tone, 4000), 1u) << clicks(tone, 4000) << " steps over 4000";
  EXPECT_LT(longestQuietRun(tone, 50), 20u);
  ASSERT_GT(rate.seconds, 3.5);
  // No audio time lost: no pause in the frames, and no fewer samples than the wall clock
  // says. The new speaker's clock may start with a cycle or two early, hence the looser
  // upper bound. Frames may arrive a little late on a busy machine (the suite runs two
  // scenarios at once); a rebuilt tap stream would stop them for longer.
  EXPECT_LT(rate.longestGap, 0.2);
  EXPECT_GT(rate.samplesPerSecond, 16000.0 - 160.0) << "over " << rate.seconds << " s";
  EXPECT_LT(rate.samplesPerSecond, 16000.0 + 400.0) << "over " << rate.seconds << " s";
  EXPECT_FALSE(h->corrupt());
}

TEST_F(E2ETest, SwitchesOfSpeakerAndMicrophoneGiveNoClickAndLoseOnlyTheRebuilds) {
  // A second speaker and microphone, and ten switches of both defaults 0.6 s apart (a
  // headset that keeps connecting and dropping out) while a tone plays to the default
  // speaker and another into each microphone.
  struct SecondDevices {
    ~SecondDevices() {
      shell(
          "pw-metadata -n default 0 default.configured.audio.sink "
          "'{\"name\":\"harkwell-test-speaker\"}' Spa:String:JSON >/dev/null; "
          "pw-metadata -n default 0 default.configured.audio.source "
          "'{\"name\":\"harkwell-test-mic\"}' Spa:String:JSON >/dev/null; "
          "for i in $(seq 50); do pw-metadata -n default | grep 'key:.default.audio.sink.' | "
          "grep -q speaker2 || break; sleep 0.1; done; "
          "pw-cli destroy harkwell-test-speaker2 >/dev/null 2>&1");
      mic2.reset();
      // As after the single switch above: WirePlumber 0.4.13 needs a fresh session.
      PrivatePipeWire::run("kill-server");
      PrivatePipeWire::run("start");
    }
    std::unique_ptr<Player> mic2;
  } devices;
  devices.mic2 =
      Player::orphan({"pw-loopback", "-n", "harkwell-test-mic2", "-c", "2", "-m", "[ FL FR ]",
                      "--capture-props=media.class=Audio/Sink node.name=harkwell-test-mic2-input",
                      "--playback-props=media.class=Audio/Source node.name=harkwell-test-mic2"});
  ASSERT_EQ(shell("pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
                  "node.name=harkwell-test-speaker2 media.class=Audio/Sink object.linger=true "
                  "audio.position=[FL FR] audio.rate=48000 }' >/dev/null && "
                  "for i in $(seq 50); do pw-cli ls Node | grep -q '\"harkwell-test-speaker2\"' "
                  "&& pw-cli ls Node | grep -q '\"harkwell-test-mic2\"' && exit 0; sleep 0.1; "
                  "done; exit 1"),
            0)
      << "the second speaker or microphone did not appear";
  auto h = startHarkwell();
  auto speaker = Player::orphan({"pw-play", tone(440, 2, 20)});
  // From this process, whose sound the tap leaves out: system audio carries 440 Hz alone.
  auto mic1 = Player::child({"pw-play", "--target", "harkwell-test-mic-input", tone(1000, 1, 20)});
  auto mic2 = Player::child({"pw-play", "--target", "harkwell-test-mic2-input", tone(1000, 2, 20)});
  sleepFor(2.0);
  constexpr int kSwitches = 10;
  const auto start = Clock::now();
  for (int i = 0; i < kSwitches; ++i) {
    const bool second = i % 2 == 0;
    ASSERT_EQ(shell(std::string("pw-metadata -n default 0 default.configured.audio.sink "
                                "'{\"name\":\"harkwell-test-speaker") +
                    (second ? "2" : "") +
                    "\"}' Spa:String:JSON >/dev/null && "
                    "pw-metadata -n default 0 default.configured.audio.source "
                    "'{\"name\":\"harkwell-test-mic" +
                    (second ? "2" : "") + "\"}' Spa:String:JSON >/dev/null"),
              0);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(600 * (i + 1)));
  }
  const auto end = Clock::now();
  sleepFor(1.5);
  const double seconds = std::chrono::duration<double>(end - start).count();
  std::size_t mic = 0;
  std::size_t system = 0;
  std::vector<std::int16_t> tone;
  for (const Frame& f : h->frames()) {
    if (f.arrival < start || f.arrival >= end) continue;
    if (f.tag == FrameTag::micPCM) mic += f.samples.size();
    if (f.tag != FrameTag::tapPCM) continue;
    system += f.samples.size();
    tone.insert(tone.end(), f.samples.begin(), f.samples.end());
  }
  const auto lines = h->stderrLines();
  const auto rebuilds = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("[velto] MicCapture reconfigured", 0) == 0;
  });

  EXPECT_GT(peak(tone), 15000) << "the speaker's tone did not come through";
  EXPECT_EQ(rebuilds, kSwitches);
  EXPECT_FALSE(h->corrupt());
  // Sanitized, a rebuild alone costs well over 100 ms.
  if (kSanitizedBuild) return;
  // 440 Hz at half of full scale steps by at most 2831 between samples. Without the tap's
  // cycle filter ten switches gave about eight breaks; with it most runs give none. About one
  // switch in two hundred loses one of the player's cycles before Harkwell sees it: the tap's
  // input, as PipeWire hands it over while the graph moves to the new speaker's clock, lacks
  // 1024 frames of the player's, the cycles around them whole. On a loaded machine (the suite
  // runs two scenarios at once) it comes more often: two such breaks in ten switches are
  // allowed, the eight that a tap without the filter gives are not.
  EXPECT_LE(breaks(tone, 4000), 2u);
  // System audio keeps time: moving to another speaker's clock can bring a player's next
  // cycle early (its own audio, kept), but never a gap or a repeated cycle.
  EXPECT_GT(static_cast<double>(system), (16000.0 - 160.0) * seconds)
      << system << " samples in " << seconds << " s";
  EXPECT_LT(static_cast<double>(system), 16000.0 * seconds + kSwitches * 512.0)
      << system << " samples in " << seconds << " s";
  // The microphone loses only what each rebuild must: the new stream's start (measured
  // near 60 ms), nothing of what came before the switch (which cost about 130 ms more).
  EXPECT_GT(static_cast<double>(mic), 16000.0 * (seconds - kSwitches * 0.1))
      << mic << " samples in " << seconds << " s";
}

TEST_F(E2ETest, ToneIntoTheVirtualMicrophoneReachesMicPCM) {
  auto h = startHarkwell();
  auto player =
      Player::orphan({"pw-play", "--target", "harkwell-test-mic-input", tone(1000, 1, 6)});
  const auto samples = oneSecondOf(*h, FrameTag::micPCM, 1.5);
  ASSERT_EQ(samples.size(), 16000u);
  EXPECT_NEAR(dbfs(toneAmplitude(samples, 1000)), dbfs(kToneAmplitude), 1.0);
}

TEST_F(E2ETest, ParentAndItsDescendantsAreLeftOut) {
  auto h = startHarkwell();
  // This process is Harkwell's parent: its own stream and its child's play 1 kHz, a process
  // outside its family plays 440 Hz. All start after Harkwell, as a host's would.
  InProcessTone own(1000, kToneAmplitude);
  ASSERT_TRUE(own.ok());
  auto child = Player::child({"pw-play", tone(1000, 2, 6)});
  auto other = Player::orphan({"pw-play", tone(440, 2, 6)});
  const auto samples = oneSecondOf(*h, FrameTag::tapPCM, 1.5);
  ASSERT_EQ(samples.size(), 16000u);
  const double wanted = toneAmplitude(samples, 440);
  EXPECT_NEAR(dbfs(wanted), dbfs(kToneAmplitude), 1.0);
  EXPECT_LT(dbfs(toneAmplitude(samples, 1000)), dbfs(wanted) - 60.0);
}

TEST_F(E2ETest, NewDefaultSourceRebuildsTheMicrophone) {
  auto h = startHarkwell();
  auto loopback =
      Player::orphan({"pw-loopback", "-n", "harkwell-test-mic2", "-c", "2", "-m", "[ FL FR ]",
                      "--capture-props=media.class=Audio/Sink node.name=harkwell-test-mic2-input",
                      "--playback-props=media.class=Audio/Source node.name=harkwell-test-mic2"});
  ASSERT_EQ(shell("for i in $(seq 50); do pw-cli ls Node | grep -q '\"harkwell-test-mic2\"' && "
                  "exit 0; sleep 0.1; done; exit 1"),
            0)
      << "the second microphone did not appear";
  ASSERT_EQ(shell("pw-metadata -n default 0 default.configured.audio.source "
                  "'{\"name\":\"harkwell-test-mic2\"}' Spa:String:JSON >/dev/null"),
            0);
  ASSERT_TRUE(h->waitForStderr("[velto] MicCapture reconfigured (input sr=48000.0 ch=2)", 8));
  auto player =
      Player::orphan({"pw-play", "--target", "harkwell-test-mic2-input", tone(1000, 2, 6)});
  const auto samples = oneSecondOf(*h, FrameTag::micPCM, 1.5);
  ASSERT_EQ(samples.size(), 16000u);
  EXPECT_GT(dbfs(toneAmplitude(samples, 1000)), dbfs(kToneAmplitude) - 6.0);
}

TEST_F(E2ETest, GraphRateChangeReconfiguresTheTapAndKeepsThePitch) {
  auto h = startHarkwell();
  auto player = Player::orphan({"pw-play", tone(440, 2, 12)});
  sleepFor(1.0);
  ASSERT_EQ(shell("pw-metadata -n settings 0 clock.force-rate 44100 >/dev/null"), 0);
  const bool reconfigured =
      h->waitForStderr("[velto] CoreAudio tap reconfigured (input sr=44100.0 ch=1)", 8);
  const auto samples = oneSecondOf(*h, FrameTag::tapPCM, 1.0);
  shell("pw-metadata -n settings 0 clock.force-rate 0 >/dev/null");
  ASSERT_TRUE(reconfigured);
  ASSERT_EQ(samples.size(), 16000u);
  const double wanted = toneAmplitude(samples, 440);
  EXPECT_NEAR(dbfs(wanted), dbfs(kToneAmplitude), 1.5);
  // 440 Hz read at the wrong rate would show up at 479 Hz.
  EXPECT_LT(dbfs(toneAmplitude(samples, 440.0 * 48000.0 / 44100.0)), dbfs(wanted) - 30.0);
}

TEST_F(E2ETest, HostThatStopsReadingGetsWholeFramesAndADropReport) {
  auto h = startHarkwell();
  sleepFor(1.0);
  h->setReading(false);
  sleepFor(5.0);
  h->setReading(true);
  const auto resumed = Clock::now();
  sleepFor(3.0);
  EXPECT_FALSE(h->corrupt());
  const auto lines = h->stderrLines();
  const auto report = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("[velto][ERROR] system audio backlog full: dropped ", 0) == 0;
  });
  ASSERT_NE(report, lines.end()) << "no drop report";
  // Once per episode.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("system audio backlog full") != std::string::npos;
                          }),
            1);
  // Counted in the stream's own samples and in seconds: 5 s unread, less the ~2 s backlog
  // and what the pipe held.
  std::smatch counted;
  ASSERT_TRUE(std::regex_search(
      *report, counted,
      std::regex(R"(dropped (\d+) samples at 16 kHz \((\d+\.\d\d) s, \d+ cycles\) while standard )"
                 R"(output was blocked$)")))
      << *report;
  const double seconds = std::stod(counted[2].str());
  EXPECT_NEAR(std::stod(counted[1].str()), seconds * 16000, 80.0) << *report;  // 0.005 s
  EXPECT_GT(seconds, 1.5) << *report;
  EXPECT_LT(seconds, 5.0) << *report;
  // Frames flow again: the last second after the backlog drained holds a second of audio.
  const auto recent = h->samplesSince(FrameTag::tapPCM, resumed + std::chrono::seconds(2));
  EXPECT_GT(recent.size(), 12000u);
}

}  // namespace
}  // namespace harkwell::test
