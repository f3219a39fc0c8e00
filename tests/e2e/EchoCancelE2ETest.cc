// SPDX-License-Identifier: MIT
// --echo-cancel on the private PipeWire, in a room: what the speaker plays reaches the
// microphone 40 ms later, 10 dB down, with a reverberant tail (PipeWire's convolver). Two
// Harkwells listen side by side, one with the option and one without, so that the echo the
// first removed is measured against the second's microphone over the same seconds.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>

#include "E2EFixture.h"

namespace harkwell::test {
namespace {

// The window of the near end's speech that is compared: from this long after its player
// starts, for this long (the speech lasts some 7 s).
constexpr double kNearFrom = 0.8;
constexpr double kNearSeconds = 5.0;
// The echo removed while only the far end talks, in dB. The optimized build is held to the
// goal; a sanitized one converges on a slowed delivery thread, and is held to less.
constexpr double kErleFloor = kSanitizedBuild ? 15.0 : 25.0;
// How much of the near end's level webrtc's suppressor may take while both talk, or while the
// speakers play with no echo path at all, before the canceller has found that there is none.
// The bench measures 3 to 6 dB and 2 to 2.5 dB.
constexpr double kDoubleTalkDb = 6.5;
constexpr double kNoEchoPathDb = 3.0;

// A 16-bit mono WAV of a room's impulse response: the direct echo `delaySeconds` late at
// `gain`, and a tail of decaying noise.
void writeImpulseResponse(const std::string& path, double delaySeconds, double gain,
                          unsigned seed) {
  constexpr int kRate = 48000;
  std::vector<std::int16_t> ir(kRate * 3 / 10, 0);
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const auto direct = static_cast<std::size_t>(delaySeconds * kRate);
  for (std::size_t i = direct; i < ir.size(); ++i) {
    const double t = static_cast<double>(i - direct) / kRate;
    const double v = (i == direct ? gain : 0.0) + 0.06 * gain * noise(random) * std::exp(-t / 0.05);
    ir[i] = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767));
  }
  std::ofstream out(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto bytes = static_cast<std::uint32_t>(ir.size() * 2);
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);
  u16(1);
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(bytes);
  out.write(reinterpret_cast<const char*>(ir.data()), bytes);
}

class EchoCancelE2ETest : public E2ETest {
 protected:
  // The room between `speaker` and the test microphone: a filter-chain of its own, running as
  // a child of this process until the returned player goes.
  std::unique_ptr<Player> room(const std::string& speaker, unsigned seed) {
    const std::string ir = dir_ + "/room-" + speaker + ".wav";
    const std::string conf = dir_ + "/room-" + speaker + ".conf";
    writeImpulseResponse(ir, 0.040, 0.316, seed);
    std::ofstream(conf)
        << "context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert "
           "support.* = support/libspa-support }\n"
           "context.modules = [\n"
           "  { name = libpipewire-module-protocol-native }\n"
           "  { name = libpipewire-module-client-node }\n"
           "  { name = libpipewire-module-adapter }\n"
           "  { name = libpipewire-module-filter-chain args = {\n"
           "      node.description = \"Harkwell test room\"\n"
           "      filter.graph = { nodes = [ { type = builtin name = room "
           "label = convolver config = { filename = \""
        << ir
        << "\" } } ] }\n"
           "      audio.channels = 1\n"
           "      audio.position = [ MONO ]\n"
           "      capture.props = { node.name = \"harkwell-test-room-"
        << speaker << "\" stream.capture.sink = true target.object = \"" << speaker
        << "\" node.dont-reconnect = true }\n"
           "      playback.props = { node.name = \"harkwell-test-room-out-"
        << speaker
        << "\" target.object = \"harkwell-test-mic-input\" "
           "node.dont-reconnect = true }\n"
           "  } }\n"
           "]\n";
    auto process = Player::child({"pipewire", "-c", conf});
    const bool linked = shell(
                            "for i in $(seq 50); do pw-link -l | grep -q "
                            "'harkwell-test-room-out-" +
                            speaker + ":' && exit 0; sleep 0.1; done; exit 1") == 0;
    EXPECT_TRUE(linked) << "the room did not link";
    return process;
  }

  // Some 20 s of speech from the far end, made once.
  std::string farSpeech() {
    const std::string path = dir_ + "/far-speech.wav";
    if (shell("test -s " + path + " || espeak-ng -v en-us -s 150 -w " + path +
              " 'The quarterly numbers look good and we expect the shipment to arrive on "
              "Tuesday. Please send the updated figures to the whole team before the meeting. "
              "We will review the plan, decide on the next steps together, and meet again on "
              "Friday to see where we stand with the budget and the schedule.'") != 0)
      ADD_FAILURE() << "espeak-ng could not make the far end's speech";
    return path;
  }

  // Some 7 s of speech from the near end, another voice, made once.
  std::string nearSpeech() {
    const std::string path = dir_ + "/near-speech.wav";
    if (shell("test -s " + path + " || espeak-ng -v en-gb+f3 -s 140 -w " + path +
              " 'I think we should wait for the final report before we commit to a date. Let me "
              "check with the design group tomorrow morning.'") != 0)
      ADD_FAILURE() << "espeak-ng could not make the near end's speech";
    return path;
  }

  // The microphone of both Harkwells over the same seconds of the wall clock.
  struct Pair {
    std::vector<std::int16_t> raw;
    std::vector<std::int16_t> cancelled;
  };
  static Pair window(const HarkwellProcess& raw, const HarkwellProcess& cancelled,
                     Clock::time_point from, double seconds) {
    const auto to =
        from + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto between = [&](const HarkwellProcess& h) {
      std::vector<std::int16_t> out;
      for (const Frame& f : h.frames())
        if (f.tag == FrameTag::micPCM && f.arrival >= from && f.arrival < to)
          out.insert(out.end(), f.samples.begin(), f.samples.end());
      return out;
    };
    return {between(raw), between(cancelled)};
  }

  static Clock::time_point after(double seconds) {
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  }
};

TEST_F(EchoCancelE2ETest, RemovesTheFarEndAndKeepsTheNearEnd) {
  auto speakerRoom = room("harkwell-test-speaker", 1);
  HarkwellProcess raw;
  HarkwellProcess cancelled({}, Launch::direct, 0, {"--echo-cancel"});
  ASSERT_TRUE(raw.waitForReady(10) && cancelled.waitForReady(10));
  EXPECT_TRUE(cancelled.waitForStderr(
      "[velto] echo cancellation on: reference \"Harkwell test speaker\" "
      "(harkwell-test-speaker), 48000 Hz, low suppression, extended filter, delay-agnostic, "
      "echo looked for from 0 ms, no noise suppression, no gain control, no high-pass filter",
      5))
      << cancelled.said();
  const std::string near = nearSpeech();

  // The near end alone: its level, the same through both.
  auto nearAlone = Player::orphan({"pw-play", "--target", "harkwell-test-mic-input", near});
  const auto aloneFrom = after(kNearFrom);
  sleepFor(kNearFrom + kNearSeconds + 0.5);
  const Pair alone = window(raw, cancelled, aloneFrom, kNearSeconds);
  // The far end alone: after a second to converge, its echo is gone from the microphone.
  auto far = Player::orphan({"pw-play", farSpeech()});
  const auto farFrom = after(2.0);
  sleepFor(6.3);
  const Pair farOnly = window(raw, cancelled, farFrom, 4.0);
  // Both talk: the near end comes through at its own level.
  auto nearAgain = Player::orphan({"pw-play", "--target", "harkwell-test-mic-input", near});
  const auto bothFrom = after(kNearFrom);
  sleepFor(kNearFrom + kNearSeconds + 0.3);
  const Pair both = window(raw, cancelled, bothFrom, kNearSeconds);
  cancelled.closeStdin();
  ASSERT_EQ(cancelled.waitExit(10), 0) << cancelled.said();

  ASSERT_GT(farOnly.cancelled.size(), 16000u * 3);
  const double echo = powerDbfs(farOnly.raw);
  EXPECT_GT(echo, -35.0) << "the room carries too little echo to judge";
  EXPECT_GT(echo - powerDbfs(farOnly.cancelled), kErleFloor)
      << "echo " << echo << " dBFS, after cancellation " << powerDbfs(farOnly.cancelled);
  const double nearLevel = powerDbfs(alone.raw);
  EXPECT_NEAR(powerDbfs(alone.cancelled), nearLevel, 1.0) << "the near end alone";
  EXPECT_NEAR(powerDbfs(both.cancelled), nearLevel, kDoubleTalkDb)
      << "the near end through double talk (with the echo, the raw microphone had "
      << powerDbfs(both.raw) << " dBFS)";
  bool reported = false;
  for (const std::string& line : cancelled.stderrLines())
    reported = reported || line.starts_with("[velto] echo cancellation removed ");
  EXPECT_TRUE(reported) << cancelled.said();
}

TEST_F(EchoCancelE2ETest, WithoutAnEchoPathTheNearEndKeepsItsLevel) {
  // Headphones: the speaker plays, nothing of it reaches the microphone.
  HarkwellProcess raw;
  HarkwellProcess cancelled({}, Launch::direct, 0, {"--echo-cancel"});
  ASSERT_TRUE(raw.waitForReady(10) && cancelled.waitForReady(10));
  auto far = Player::orphan({"pw-play", farSpeech()});
  auto nearPlayer =
      Player::orphan({"pw-play", "--target", "harkwell-test-mic-input", nearSpeech()});
  const auto from = after(kNearFrom);
  sleepFor(kNearFrom + kNearSeconds + 0.3);
  const Pair both = window(raw, cancelled, from, kNearSeconds);
  ASSERT_GT(both.cancelled.size(), 16000u * 3);
  EXPECT_NEAR(powerDbfs(both.cancelled), powerDbfs(both.raw), kNoEchoPathDb);
  // Once the speakers have played some seconds with no echo heard, the microphone passes as
  // it came (the far end still talks).
  nearPlayer->stop();
  auto nearLater = Player::orphan({"pw-play", "--target", "harkwell-test-mic-input", nearSpeech()});
  const auto laterFrom = after(kNearFrom);
  sleepFor(kNearFrom + kNearSeconds + 0.3);
  const Pair later = window(raw, cancelled, laterFrom, kNearSeconds);
  ASSERT_GT(later.cancelled.size(), 16000u * 3);
  EXPECT_NEAR(powerDbfs(later.cancelled), powerDbfs(later.raw), 1.0) << cancelled.said();
  // With the speakers silent, the near end passes at its level.
  far->stop();
  nearLater->stop();
  sleepFor(1.0);
  auto nearAgain = Player::orphan({"pw-play", "--target", "harkwell-test-mic-input", nearSpeech()});
  const auto aloneFrom = after(kNearFrom);
  sleepFor(kNearFrom + kNearSeconds + 0.3);
  const Pair alone = window(raw, cancelled, aloneFrom, kNearSeconds);
  EXPECT_NEAR(powerDbfs(alone.cancelled), powerDbfs(alone.raw), 1.0);
}

TEST_F(EchoCancelE2ETest, ASwitchOfSpeakerConvergesAgain) {
  // A second speaker of this test's own. WirePlumber 0.4.13 crashes later in a session that
  // switched devices: the tests that follow (the session may be shared) get a fresh one, which
  // has no second speaker either.
  struct SecondSpeaker {
    SecondSpeaker() {
      shell(
          "pw-cli create-node adapter '{ factory.name=support.null-audio-sink "
          "node.name=harkwell-echo-speaker2 media.class=Audio/Sink object.linger=true "
          "audio.position=[FL FR] audio.rate=48000 }' >/dev/null");
    }
    ~SecondSpeaker() {
      shell(
          "pw-metadata -n default 0 default.configured.audio.sink "
          "'{\"name\":\"harkwell-test-speaker\"}' Spa:String:JSON >/dev/null");
      PrivatePipeWire::run("kill-server");
      PrivatePipeWire::run("start");
    }
  } secondSpeaker;
  ASSERT_EQ(shell("for i in $(seq 50); do pw-cli ls Node | grep -q '\"harkwell-echo-speaker2\"' "
                  "&& exit 0; sleep 0.1; done; exit 1"),
            0);
  auto firstRoom = room("harkwell-test-speaker", 1);
  auto secondRoom = room("harkwell-echo-speaker2", 2);
  HarkwellProcess raw;
  HarkwellProcess cancelled({}, Launch::direct, 0, {"--echo-cancel"});
  ASSERT_TRUE(raw.waitForReady(10) && cancelled.waitForReady(10));
  auto far = Player::orphan({"pw-play", "--target", "harkwell-test-speaker", farSpeech()});
  sleepFor(3.0);
  // The user picks other speakers; the far end goes on there.
  ASSERT_EQ(shell("pw-metadata -n default 0 default.configured.audio.sink "
                  "'{\"name\":\"harkwell-echo-speaker2\"}' Spa:String:JSON >/dev/null"),
            0);
  far->stop();
  auto farThere = Player::orphan({"pw-play", "--target", "harkwell-echo-speaker2", farSpeech()});
  // The engine is rebuilt against the new speaker within half a second, then converges.
  const auto from = after(2.0);
  sleepFor(6.2);
  const Pair later = window(raw, cancelled, from, 4.0);
  bool followed = false;
  for (const std::string& line : cancelled.stderrLines())
    followed = followed || (line.starts_with("[velto] echo cancellation on: reference ") &&
                            line.find("(harkwell-echo-speaker2)") != std::string::npos);
  EXPECT_TRUE(followed) << cancelled.said();
  ASSERT_GT(later.cancelled.size(), 16000u * 3);
  const double echo = powerDbfs(later.raw);
  EXPECT_GT(echo - powerDbfs(later.cancelled), kErleFloor)
      << "echo " << echo << " dBFS, after cancellation " << powerDbfs(later.cancelled);
}

}  // namespace
}  // namespace harkwell::test
