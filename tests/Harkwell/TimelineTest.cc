// SPDX-License-Identifier: MIT
// One timeline for both sources, on the scripted backend and the manual clock: where each
// piece goes, the silence and the "gap" message for each kind of loss, "device" messages, and
// drift taken up. The whole binary runs with the timeline on.
#include <unistd.h>

#include <cmath>
#include <functional>
#include <optional>
#include <tuple>

#include "CaptureFixture.h"
#include "Harkwell/CoreAudioTap.h"
#include "Harkwell/FrameConverter.h"
#include "Harkwell/MicCapture.h"
#include "Harkwell/Timeline.h"

namespace harkwell {
namespace {

using namespace platform;
using scripted::ConverterScript;
using test::CaptureTest;
using test::FdCapture;

const AVAudioFormat kMic48k(AVAudioCommonFormat::pcmFormatFloat32, 48000.0, 1, false);
const AVAudioFormat kNoInput(AVAudioCommonFormat::pcmFormatFloat32, 0.0, 1, false);
constexpr std::uint32_t kCycleFrames = 1440;  // 30 ms at 48 kHz: 480 samples at 16 kHz

// What was written, in order: each control message as its text, and runs of PCM as
// "<source> audio <n>" or "<source> silence <n>" (adjacent runs of one source merged).
std::vector<std::string> describe(const std::string& bytes) {
  std::vector<std::string> out;
  std::string lastKind;
  std::size_t run = 0;
  auto flush = [&] {
    if (run > 0) out.push_back(lastKind + " " + std::to_string(run));
    run = 0;
  };
  for (const auto& frame : test::splitFrames(bytes)) {
    if (frame.tag == FrameTag::control) {
      flush();
      out.emplace_back(frame.payload.begin(), frame.payload.end());
      continue;
    }
    const std::string source = frame.tag == FrameTag::micPCM ? "mic" : "system";
    for (std::size_t i = 0; i + 1 < frame.payload.size(); i += 2) {
      const bool silent = frame.payload[i] == 0 && frame.payload[i + 1] == 0;
      const std::string kind = source + (silent ? " silence" : " audio");
      if (kind != lastKind) {
        flush();
        lastKind = kind;
      }
      ++run;
    }
  }
  flush();
  return out;
}

// `runs` with adjacent runs of one kind joined, as describe() gives them.
std::vector<std::string> joined(const std::vector<std::string>& runs) {
  std::vector<std::string> out;
  for (const std::string& r : runs) {
    const auto space = r.rfind(' ');
    if (!out.empty() && r[0] != '{' && out.back()[0] != '{' &&
        out.back().compare(0, out.back().rfind(' '), r, 0, space) == 0) {
      const auto last = out.back().rfind(' ');
      out.back() =
          r.substr(0, space) + " " +
          std::to_string(std::stoul(out.back().substr(last + 1)) + std::stoul(r.substr(space + 1)));
      continue;
    }
    out.push_back(r);
  }
  return out;
}

std::string gap(std::string_view source, std::uint64_t at, std::uint64_t samples,
                std::string_view reason) {
  return "{\"type\":\"gap\",\"source\":\"" + std::string(source) +
         "\",\"at\":" + std::to_string(at) + ",\"samples\":" + std::to_string(samples) +
         ",\"reason\":\"" + std::string(reason) + "\"}";
}

std::string device(std::string_view source, std::uint64_t at, std::string_view name) {
  return "{\"type\":\"device\",\"source\":\"" + std::string(source) +
         "\",\"at\":" + std::to_string(at) + ",\"name\":\"" + std::string(name) + "\"}";
}

class TimelineTest : public CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    setClock(&clock);
    origin = DispatchTime::now().nanoseconds;
    timeline::enable(origin);
    timeline::open();
    backend.setTapFormat(
        AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 48000.0, 1, true).streamDescription());
    // Exact converters: a tap cycle makes 480 samples, a microphone buffer (100 ms) 1600.
    backend.setDefaultConverter({ConverterScript::Kind::produce, 480, 7, {}});
  }
  void TearDown() override {
    FdCapture quiet(STDERR_FILENO);
    if (tap) tap->stop();
    if (mic) mic->stop();
    quiet.finish();
    setClock(nullptr);
    CaptureTest::TearDown();
  }

  std::uint64_t at(double seconds) const {
    return static_cast<std::uint64_t>(origin + std::llround(seconds * 1e9));
  }
  void startTap() {
    FdCapture quiet(STDERR_FILENO);
    tap = CoreAudioTap::make();
    tap->start();
    quiet.finish();
  }
  void startMic() {
    FdCapture quiet(STDERR_FILENO);
    mic = MicCapture::make();
    try {
      mic->start();
    } catch (const NSError&) {
    }
    quiet.finish();
  }
  // One tap cycle heard `seconds` after t0, at device frame `frame`.
  void cycle(double seconds, double frame) {
    backend.runIOCycle(audio.list, AudioTimeStamp{frame, at(seconds)});
  }
  // Cycles back to back from `seconds` on, for `count` cycles; the next cycle's time and frame.
  std::pair<double, double> cycles(double seconds, double frame, int count) {
    for (int i = 0; i < count; ++i, seconds += 0.03, frame += kCycleFrames) cycle(seconds, frame);
    return {seconds, frame};
  }
  void micBuffer(double seconds, double frame) {
    backend.deliverInputBuffer(*micAudio, AVAudioTime{at(seconds), frame});
  }
  void rebuildMic() {
    FdCapture quiet(STDERR_FILENO);
    backend.postEngineConfigurationChange();
    drainMainQueue();
    clock.advance(0.3);
    drainMainQueue();
    quiet.finish();
  }

  ManualClock clock;
  std::int64_t origin = 0;
  test::InterleavedAudio audio{kCycleFrames, 1};
  std::unique_ptr<AVAudioPCMBuffer> micAudio = test::micBuffer(kMic48k, 4800);
  std::shared_ptr<CoreAudioTap> tap;
  std::shared_ptr<MicCapture> mic;
};

TEST_F(TimelineTest, ALateSourceIsPrecededBySilenceUpToItsFirstSample) {
  startTap();
  FdCapture out(STDOUT_FILENO);
  cycles(0.05, 0, 2);
  const auto written = describe(out.finish());

  EXPECT_EQ(written, (std::vector<std::string>{gap("system", 0, 800, "start"), "system silence 800",
                                               device("system", 800, "Scripted Speakers"),
                                               "system audio 960"}));
}

// Each kind of loss in system audio, half a second into the stream (its start is over):
// what happens before the next cycle, and when and where that cycle was heard.
struct LossCase {
  const char* name;
  std::function<void(scripted::ScriptedBackend&)> meanwhile;
  double late;        // seconds after the cycle that was due
  double lostFrames;  // device frames between them, as its position counts
  std::vector<std::string> expected;
  std::optional<double> next = std::nullopt;  // one more cycle this long after, frames following
};

class TapLossTest : public TimelineTest, public ::testing::WithParamInterface<LossCase> {};

TEST_P(TapLossTest, IsFilledWithSilenceAndSaid) {
  const LossCase& c = GetParam();
  startTap();
  FdCapture out(STDOUT_FILENO);
  const auto [seconds, frame] = cycles(0.0, 0, 20);  // 9600 samples
  if (c.meanwhile) c.meanwhile(backend);
  cycle(seconds + c.late, frame + c.lostFrames);
  if (c.next) cycle(seconds + c.late + *c.next, frame + c.lostFrames + kCycleFrames);
  const auto written = describe(out.finish());

  std::vector<std::string> expected = {device("system", 0, "Scripted Speakers"),
                                       "system audio 9600"};
  expected.insert(expected.end(), c.expected.begin(), c.expected.end());
  EXPECT_EQ(written, joined(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, TapLossTest,
    ::testing::Values(
        LossCase{"OnTime", nullptr, 0.0, 0, {"system audio 480"}},
        LossCase{"JitterIsNoGap", nullptr, 0.005, 0, {"system audio 480"}},
        LossCase{"Dropout",
                 nullptr,
                 0.1,
                 0,
                 {gap("system", 9600, 1600, "dropout"), "system silence 1600", "system audio 480"}},
        LossCase{"Backlog",
                 nullptr,
                 0.1,
                 4800,
                 {gap("system", 9600, 1600, "backlog"), "system silence 1600", "system audio 480"}},
        LossCase{"ServerRestart",
                 [](scripted::ScriptedBackend& b) { b.restartAudioSystem(); },
                 0.5,
                 0,
                 {gap("system", 9600, 8000, "server_restart"), "system silence 8000",
                  "system audio 480"}},
        LossCase{"DeviceChange",
                 [](scripted::ScriptedBackend& b) {
                   b.setDeviceName(42, "USB Headset");
                   b.setDeviceUID(42, "USB-UID");
                   b.changeDefaultOutputDevice(42);
                 },
                 0.04,
                 0,
                 {gap("system", 9600, 640, "device_change"), "system silence 640",
                  device("system", 10240, "USB Headset"), "system audio 480"}},
        LossCase{"OverlapIsCut", nullptr, -0.02, 0, {"system audio 160"}},
        // A cycle that ran late carries the next one's time, which the next one then has
        // too: it follows on. A cycle really lost leaves its gap.
        LossCase{"LateStampFollowsOn", nullptr, 0.03, 0, {"system audio 960"}, 0.0},
        LossCase{"OneCycleLostStands",
                 nullptr,
                 0.03,
                 0,
                 {gap("system", 9600, 480, "dropout"), "system silence 480", "system audio 960"},
                 0.03}),
    [](const ::testing::TestParamInfo<LossCase>& param) { return std::string(param.param.name); });

TEST_F(TimelineTest, WhatASourceHandsOverFromBeforeARestartLeavesItToTheGapAfter) {
  startTap();
  FdCapture out(STDOUT_FILENO);
  auto [seconds, frame] = cycles(0.0, 0, 20);
  backend.restartAudioSystem();
  cycle(seconds, frame);     // heard before the server went, delivered after: no gap
  cycle(seconds + 1.03, 0);  // the new stream, a second later
  // A cause is used once; one that no gap came of expires (a change back to the same
  // speaker here): 3 s later an unexplained gap is a dropout.
  backend.changeDefaultOutputDevice(40);
  std::tie(seconds, frame) = cycles(seconds + 1.06, 1440, 100);
  cycle(seconds + 0.1, frame);
  const auto written = describe(out.finish());

  EXPECT_EQ(written, joined({device("system", 0, "Scripted Speakers"), "system audio 10080",
                             gap("system", 10080, 16000, "server_restart"), "system silence 16000",
                             "system audio 48480", gap("system", 74560, 1600, "dropout"),
                             "system silence 1600", "system audio 480"}));
}

// A stream made anew joins its driver within its first cycles: a jump then is still the work
// of what made it anew, not a dropout; once it has settled, a jump is a dropout again.
TEST_F(TimelineTest, AJumpWhileARemadeStreamSettlesKeepsItsCause) {
  const struct {
    const char* name;
    std::function<void(scripted::ScriptedBackend&)> cause;
    const char* reason;
  } cases[] = {
      {"restart", [](scripted::ScriptedBackend& b) { b.restartAudioSystem(); }, "server_restart"},
      {"device change", [](scripted::ScriptedBackend& b) { b.changeDefaultOutputDevice(40); },
       "device_change"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startTap();
    FdCapture out(STDOUT_FILENO);
    auto [seconds, frame] = cycles(0.0, 0, 20);  // 9600 samples
    c.cause(backend);
    std::tie(seconds, frame) = cycles(seconds + 0.3, frame, 5);  // after 4800 of silence
    std::tie(seconds, frame) = cycles(seconds + 0.1, frame, 20);
    cycle(seconds + 0.1, frame);
    const auto written = describe(out.finish());

    const std::vector<std::string> tail = {
        gap("system", 9600, 4800, c.reason),   "system silence 4800", "system audio 2400",
        gap("system", 16800, 1600, c.reason),  "system silence 1600", "system audio 9600",
        gap("system", 28000, 1600, "dropout"), "system silence 1600", "system audio 480"};
    ASSERT_GE(written.size(), tail.size()) << ::testing::PrintToString(written);
    EXPECT_EQ(std::vector<std::string>(written.end() - static_cast<std::ptrdiff_t>(tail.size()),
                                       written.end()),
              joined(tail));
    FdCapture quiet(STDERR_FILENO);
    tap->stop();
    tap.reset();
    quiet.finish();
  }
}

// Cycles that all stand 3 ms off where the stream has got to (a gap made too long by a late
// stamp, or too short) are a step: taken up at once, in one place, not a sample a cycle.
TEST_F(TimelineTest, AStepOfSomeMillisecondsIsTakenUpAtOnce) {
  const struct {
    const char* name;
    double offset;  // seconds the cycles come after where the stream has got to
    std::vector<std::string> expected;
  } cases[] = {
      // Three cycles show the step; the third one's first 48 samples are cut (10 cycles of
      // 480 after the 9600).
      {"early", -0.003, {"system audio 14352"}},
      // Or it goes in 48 samples later.
      {"late", 0.003, {"system audio 10560", "system silence 48", "system audio 3840"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startTap();
    FdCapture out(STDOUT_FILENO);
    auto [seconds, frame] = cycles(0.0, 0, 20);  // 9600 samples
    cycles(seconds + c.offset, frame, 10);
    auto written = describe(out.finish());
    ASSERT_FALSE(written.empty());
    written.erase(written.begin());  // the device
    EXPECT_EQ(written, joined(c.expected));
    FdCapture quiet(STDERR_FILENO);
    tap->stop();
    tap.reset();
    quiet.finish();
  }
}

TEST_F(TimelineTest, WhatTheConverterHeldBeforeAGapIsWrittenBeforeIt) {
  // A converter that gives 400 samples for each 480 of input holds 80 more every cycle: after
  // five, 400 samples of earlier input, which come out with the next cycle's conversion.
  backend.setDefaultConverter({ConverterScript::Kind::produce, 400, 7, {}});
  startTap();
  FdCapture out(STDOUT_FILENO);
  cycles(0.0, 0, 5);
  cycle(0.25, 5 * kCycleFrames);  // 100 ms late
  const auto written = describe(out.finish());

  EXPECT_EQ(written,
            (std::vector<std::string>{device("system", 0, "Scripted Speakers"), "system audio 2400",
                                      gap("system", 2400, 1600, "start"), "system silence 1600"}));
}

TEST_F(TimelineTest, ADeviceClockRunningFastStaysOnTheDispatchClock) {
  // The device's 48000 frames take 0.999 s of the dispatch clock: 16 samples a second too many.
  startTap();
  FdCapture out(STDOUT_FILENO);
  const int kCycles = 2000;  // a minute
  for (int i = 0; i < kCycles; ++i) cycle(i * 0.03 * 0.999, i * double{kCycleFrames});
  const auto written = describe(out.finish());

  ASSERT_EQ(written.size(), 2u) << "no gap, no cut: only samples left out one at a time";
  const double end = (kCycles - 1) * 0.03 * 0.999 * 16000.0 + 480.0;
  const double samples = std::stod(written[1].substr(std::string("system audio ").size()));
  EXPECT_NEAR(samples, end, 32.0) << "within 2 ms of the clock after a minute";
  EXPECT_LT(samples, kCycles * 480.0 - 900.0) << "the 960 extra samples were left out";
}

TEST_F(TimelineTest, AMicrophoneThatAppearsLaterStartsWhereItWasHeard) {
  backend.setDefaultConverter({ConverterScript::Kind::produce, 1600, 7, {}});
  backend.setInputFormat(kNoInput);
  startMic();  // no microphone: the start fails, the rebuild follows the device
  backend.setInputFormat(kMic48k);
  rebuildMic();
  FdCapture out(STDOUT_FILENO);
  micBuffer(2.0, 0);
  micBuffer(2.1, 4800);
  const auto written = describe(out.finish());

  EXPECT_EQ(written, (std::vector<std::string>{
                         gap("mic", 0, 32000, "no_device"), "mic silence 32000",
                         device("mic", 32000, "Scripted Microphone"), "mic audio 3200"}));
}

TEST_F(TimelineTest, AMicrophoneRebuiltOnAnotherDeviceSaysTheGapAndTheDevice) {
  backend.setDefaultConverter({ConverterScript::Kind::produce, 1600, 7, {}});
  backend.setInputFormat(kMic48k);
  startMic();
  FdCapture out(STDOUT_FILENO);
  micBuffer(0.0, 0);
  micBuffer(0.1, 4800);
  backend.setDeviceName(43, "USB Microphone");
  backend.setDeviceUID(43, "USB-Mic-UID");
  backend.setDefaultInputDevice(43);
  rebuildMic();
  micBuffer(0.5, 0);  // the new stream counts its frames afresh
  // The same device again after a later rebuild: no second message.
  rebuildMic();
  micBuffer(0.9, 0);
  const auto written = describe(out.finish());

  EXPECT_EQ(written,
            (std::vector<std::string>{device("mic", 0, "Scripted Microphone"), "mic audio 3200",
                                      gap("mic", 3200, 4800, "device_change"), "mic silence 4800",
                                      device("mic", 8000, "USB Microphone"), "mic audio 1600",
                                      gap("mic", 9600, 4800, "device_change"), "mic silence 4800",
                                      "mic audio 1600"}));
}

TEST_F(TimelineTest, InputTheConverterLostLeavesAConversionGap) {
  FrameConverter output(FrameTag::tapPCM,
                        AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000.0, 1, true),
                        "tap convert", "system");
  auto good = backend.makeConverter(
      kMic48k, AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000.0, 1, true));
  backend.setDefaultConverter({ConverterScript::Kind::errorWithoutNSError, 0, 0, {}});
  auto failing = backend.makeConverter(
      kMic48k, AVAudioFormat(AVAudioCommonFormat::pcmFormatInt16, 16000.0, 1, true));
  auto input = test::micBuffer(kMic48k, kCycleFrames);
  auto stamp = [&](double seconds, double frame) {
    return InputStamp{static_cast<std::int64_t>(at(seconds)), frame, 48000.0, kCycleFrames};
  };
  FdCapture out(STDOUT_FILENO);
  for (int i = 0; i < 20; ++i) {
    const InputStamp s = stamp(i * 0.03, i * double{kCycleFrames});
    output.convertAndWrite(*good, 1024, *input, &s);
  }
  const InputStamp lost = stamp(0.6, 20 * kCycleFrames);
  output.convertAndWrite(*failing, 1024, *input, &lost);
  const InputStamp next = stamp(0.63, 21 * kCycleFrames);
  output.convertAndWrite(*good, 1024, *input, &next);
  const auto written = describe(out.finish());

  EXPECT_EQ(written, (std::vector<std::string>{"system audio 9600",
                                               gap("system", 9600, 480, "convert_error"),
                                               "system silence 480", "system audio 480"}));
}

}  // namespace
}  // namespace harkwell
