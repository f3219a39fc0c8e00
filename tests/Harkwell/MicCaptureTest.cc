// SPDX-License-Identifier: MIT
// The microphone path: start, its failures, per-buffer conversion and stop.
#include <cmath>

#include "CaptureFixture.h"
#include "Harkwell/MicCapture.h"

namespace harkwell {
namespace {

using namespace platform;
using platform::scripted::ConverterScript;
using platform::scripted::EngineStart;
using test::CaptureTest;
using test::FdCapture;
using test::micBuffer;
using test::splitFrames;
using test::splitLines;

// The scripted backend's default input when a test sets none, which is what the "sr=48000.0 ch=1"
// log lines show. kFormat48k is how recorded calls print it.
const AVAudioFormat kMic48k(AVAudioCommonFormat::pcmFormatFloat32, 48000.0, 1, false);
const std::string kFormat48k = "float32 48000.0 Hz 1 ch deinterleaved";

// What start does after the authorization check, in this order. It fetches the input node and
// checks whether the engine is running. It removes any old tap before reading the input format. It
// makes a converter to int16 mono at 16 kHz, installs a tap of 4800 frames (a tenth of 48000), and
// then starts the engine.
const std::vector<std::string> kBuildCalls = {
    "AVAudioEngine.inputNode()",
    "AVAudioEngine.isRunning()",
    "AVAudioInputNode.removeTapOnBus(0)",
    "AVAudioInputNode.outputFormatForBus(0)",
    "AVAudioConverter.make(" + kFormat48k + " -> int16 16000.0 Hz 1 ch interleaved)",
    "AVAudioInputNode.installTapOnBus(0, 4800, " + kFormat48k + ")",
    "AVAudioEngine.startAndReturnError()",
};

// The backend, main-queue draining and call recording all come from CaptureTest.
class MicCaptureTest : public CaptureTest {};

// A converter script whose produce kind yields 5 frames of value 7. For the error kinds, an
// optional NSError is given.
ConverterScript scripted(ConverterScript::Kind kind, std::optional<NSError> error = std::nullopt) {
  ConverterScript script;
  script.kind = kind;
  script.frames = 5;
  script.value = 7;
  script.error = std::move(error);
  return script;
}

TEST_F(MicCaptureTest, StartsTheEngineWithATapOf100Milliseconds) {
  FdCapture log(STDERR_FILENO);
  auto mic = MicCapture::make();
  mic->start();
  // Calls are read before clearCalls, so the calls from start and from stop are checked
  // separately.
  const auto calls = backend.callTexts();
  // Read while capture is live, since stop must bring both counts back to zero.
  const bool running = backend.runningEngines() == 1 && backend.installedInputTaps() == 1;
  backend.clearCalls();
  mic->stop();
  const auto stopCalls = backend.callTexts();
  const auto lines = splitLines(log.finish());

  // make creates the engine, and start checks authorization before the build steps.
  std::vector<std::string> expected = {"AVAudioEngine.make()",
                                       "AVCaptureDevice.authorizationStatusForAudio()"};
  expected.insert(expected.end(), kBuildCalls.begin(), kBuildCalls.end());
  EXPECT_EQ(calls, expected);
  EXPECT_TRUE(running);
  // stop removes the tap, checks whether the engine runs, and stops it only if it does.
  EXPECT_EQ(stopCalls, (std::vector<std::string>{
                           "AVAudioEngine.inputNode()", "AVAudioInputNode.removeTapOnBus(0)",
                           "AVAudioEngine.isRunning()", "AVAudioEngine.stop()"}));
  EXPECT_EQ(lines, (std::vector<std::string>{"[velto] MicCapture started (input sr=48000.0 ch=1)",
                                             "[velto] MicCapture stopped"}));
  EXPECT_EQ(backend.runningEngines() + backend.installedInputTaps(), 0u);
}

// A denied microphone only costs an error line. The engine still starts, with a 4410-frame tap for
// 44.1 kHz stereo.
TEST_F(MicCaptureTest, WarnsWhenNotAuthorizedAndStartsAnyway) {
  backend.setAuthorizationStatus(AVAuthorizationStatus::denied);
  backend.setInputFormat(AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 44100.0, 2, false));
  FdCapture log(STDERR_FILENO);
  auto mic = MicCapture::make();
  mic->start();
  const auto installs = backend.callTexts("AVAudioInputNode.installTapOnBus");
  const bool running = backend.runningEngines() == 1;
  mic->stop();
  const auto lines = splitLines(log.finish());

  EXPECT_TRUE(running);
  EXPECT_EQ(installs, std::vector<std::string>{
                          "AVAudioInputNode.installTapOnBus(0, 4410, float32 44100.0 Hz 2 ch "
                          "deinterleaved)"});
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{
          "[velto][ERROR] microphone not authorized (status=2) \u2014 capture may be silent; the "
          "audio server refused this program: grant microphone access in the desktop's privacy "
          "settings (a Flatpak app: `flatpak permission-set devices microphone <app-id> yes`)",
          "[velto] MicCapture started (input sr=44100.0 ch=2)", "[velto] MicCapture stopped"}));
}

// Traces: 44100.5 / 10 = 4410.05 is cut to 4410. 42949672960 / 10 = 4294967296 is one more than
// the largest uint32, so 0 is passed. 1e300 gives 0 in the same way.
TEST_F(MicCaptureTest, TapSizeIsATenthOfTheRateOrLeftToTheEngineWhenItDoesNotFit) {
  // A tenth of a second of input, as a 32-bit frame count; a rate so large that its tenth
  // does not fit asks the engine for its own size instead of converting out of range.
  struct Case {
    double rate;
    std::string size;
  };
  for (const Case& c : {Case{8000.0, "800"}, Case{192000.0, "19200"}, Case{44100.5, "4410"},
                        Case{42949672960.0, "0"}, Case{1e300, "0"}}) {
    SCOPED_TRACE(c.rate);
    backend.clearCalls();
    backend.setInputFormat(AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, c.rate, 1, false));
    FdCapture log(STDERR_FILENO);
    auto mic = MicCapture::make();
    mic->start();
    const auto installs = backend.callTexts("AVAudioInputNode.installTapOnBus");
    mic->stop();
    log.finish();
    ASSERT_EQ(installs.size(), 1u);
    // rfind with position 0 can only match at the start, so this is a starts-with check.
    EXPECT_EQ(installs[0].rfind("AVAudioInputNode.installTapOnBus(0, " + c.size + ", ", 0), 0u)
        << installs[0];
  }
}

// One failure of start(): how it is provoked, the error, and the calls after the last build
// step that ran.
struct MicFailure {
  const char* name;
  std::function<void(scripted::ScriptedBackend&)> script;
  std::string domain;
  std::int64_t code;
  std::string text;
  std::vector<std::string> lastCalls;  // the tail of the recorded calls
};

// Each row arms the scripted backend only for the next matching call. In the engine-start rows,
// the recorded calls end with removeTapOnBus, because start takes down the tap it had installed
// once the engine fails to start.
std::vector<MicFailure> micFailures() {
  const auto engineError =
      test::describedError("com.apple.coreaudio.avfaudio", -10868, "format not supported");
  return {
      {"no input device",
       [](auto& b) {
         // A rate of 0 from the input node counts as no device: error code 1 in domain MicCapture,
         // and no build step runs after the format query.
         b.answerNextInputFormat(
             AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 0.0, 1, false));
       },
       "MicCapture",
       1,
       "No microphone input available (sr=0)",
       {"AVAudioInputNode.outputFormatForBus(0)"}},
      {"no converter",
       [](auto& b) {
         // A converter of kind none makes converter creation fail, so no tap is installed.
         b.answerNextConverter({ConverterScript::Kind::none, 0, 0, {}});
       },
       "MicCapture",
       1,
       "Could not build mic AVAudioConverter",
       {"AVAudioConverter.make(" + kFormat48k + " -> int16 16000.0 Hz 1 ch interleaved)"}},
      {"tap installation raises",
       [](auto& b) {
         // Raised exceptions reach the caller as NSError in domain ObjCException with code 0. The
         // text is the exception's reason.
         b.raiseOnNextInstallTap(NSException("com.apple.coreaudio.avfaudio", "tap refused"));
       },
       "ObjCException",
       0,
       "tap refused",
       {"AVAudioInputNode.installTapOnBus(0, 4800, " + kFormat48k + ")"}},
      {"engine start fails",
       [=](auto& b) {
         b.answerNextEngineStart({engineError, {}, false});
       },
       "com.apple.coreaudio.avfaudio",
       -10868,
       "format not supported",
       {"AVAudioEngine.startAndReturnError()", "AVAudioInputNode.removeTapOnBus(0)"}},
      // A start that fails without saying why still fails, with an error of its own.
      {"engine start fails without an error",
       [](auto& b) {
         b.answerNextEngineStart({{}, {}, true});
       },
       "AVAudioEngine",
       0,
       "The audio engine could not be started",
       {"AVAudioEngine.startAndReturnError()", "AVAudioInputNode.removeTapOnBus(0)"}},
      {"engine start raises",
       [](auto& b) {
         // With no reason, the exception's name becomes the text.
         b.answerNextEngineStart(
             {{}, NSException("NSInternalInconsistencyException", std::nullopt), false});
       },
       "ObjCException",
       0,
       "NSInternalInconsistencyException",
       {"AVAudioEngine.startAndReturnError()", "AVAudioInputNode.removeTapOnBus(0)"}},
  };
}

// Whatever the failure, start throws, nothing is left running, and the only log line is the one
// stop writes.
TEST_F(MicCaptureTest, EachStartFailureLeavesTheEngineStoppedWithoutATap) {
  for (const MicFailure& row : micFailures()) {
    SCOPED_TRACE(row.name);
    row.script(backend);
    FdCapture log(STDERR_FILENO);
    auto mic = MicCapture::make();
    std::optional<NSError> error;
    try {
      mic->start();
    } catch (const NSError& e) {
      error = e;
    }
    const auto calls = backend.callTexts();
    const std::size_t running = backend.runningEngines();
    const std::size_t taps = backend.installedInputTaps();
    // The observer is there all the same, so that a later change can bring capture up.
    backend.postEngineConfigurationChange();
    // The count of main-queue work that ran. At least one shows that the configuration-change
    // observer is installed even after start failed.
    const std::size_t observed = drainMainQueue();
    mic->stop();
    const auto lines = splitLines(log.finish());
    backend.clearCalls();

    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), row.domain);
    EXPECT_EQ(error->code(), row.code);
    EXPECT_EQ(error->localizedDescription(), row.text);
    ASSERT_GE(calls.size(), row.lastCalls.size());
    EXPECT_EQ(std::vector<std::string>(
                  calls.end() - static_cast<std::ptrdiff_t>(row.lastCalls.size()), calls.end()),
              row.lastCalls);
    EXPECT_EQ(running, 0u);
    EXPECT_EQ(taps, 0u);
    EXPECT_GE(observed, 1u);
    EXPECT_EQ(lines, std::vector<std::string>{"[velto] MicCapture stopped"});
  }
}

// Capacity 2624 is the resampled length plus 1024 of slack: 4410 * 16000 / 44100 = 1600, and 1600
// + 1024 = 2624. Each convertToBuffer is given the buffer once (haveData), and the second ask gets
// noDataNow.
TEST_F(MicCaptureTest, WritesOneFrameForEachConvertedBuffer) {
  const AVAudioFormat mic44k(AVAudioCommonFormat::pcmFormatFloat32, 44100.0, 1, false);
  backend.setInputFormat(mic44k);
  FdCapture log(STDERR_FILENO);
  auto mic = MicCapture::make();
  mic->start();
  backend.clearCalls();
  auto buffer = micBuffer(mic44k, 4410);
  FdCapture out(STDOUT_FILENO);
  // Each delivery returns a count, which is one here for the single installed tap.
  const std::size_t first = backend.deliverInputBuffer(*buffer);
  const std::size_t second = backend.deliverInputBuffer(*buffer);
  const auto frames = splitFrames(out.finish());
  const auto converts = backend.callTexts("AVAudioConverter");
  mic->stop();
  log.finish();

  EXPECT_EQ(first + second, 2u);
  const std::string convert =
      "AVAudioConverter.convertToBuffer(capacity=2624, input=haveData 4410 frames, "
      "again=noDataNow)";
  EXPECT_EQ(converts, (std::vector<std::string>{convert, convert}));
  ASSERT_EQ(frames.size(), 2u);
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.tag, FrameTag::micPCM);
    // Five int16 samples of value 7, little-endian, make one micPCM frame per buffer.
    EXPECT_EQ(frame.payload, (std::vector<std::uint8_t>{7, 0, 7, 0, 7, 0, 7, 0, 7, 0}));
  }
}

TEST_F(MicCaptureTest, DropsBuffersThatGiveNothingToWrite) {
  struct Case {
    const char* name;
    ConverterScript converter;
    AVAudioFormat bufferFormat;
    // Whether convertToBuffer is called at all for this buffer.
    bool converts;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"conversion error with an error",
       scripted(ConverterScript::Kind::errorWithNSError, test::describedError("X", 1, "bad input")),
       kMic48k,
       true,
       {"[velto][ERROR] mic convert: bad input"}},
      {"conversion error without an error",
       scripted(ConverterScript::Kind::errorWithoutNSError),
       kMic48k,
       true,
       {}},
      {"no frames produced", scripted(ConverterScript::Kind::zeroFrames), kMic48k, true, {}},
      // A buffer that claims a rate of 0 cannot be sized: dropped quietly.
      {"buffer rate 0",
       scripted(ConverterScript::Kind::produce),
       AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 0.0, 1, false),
       false,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    backend.answerNextConverter(c.converter);
    // Keeps the start log out of the lines compared below.
    FdCapture quiet(STDERR_FILENO);
    auto mic = MicCapture::make();
    mic->start();
    quiet.finish();
    backend.clearCalls();
    auto buffer = micBuffer(c.bufferFormat, 480);
    FdCapture out(STDOUT_FILENO);
    FdCapture log(STDERR_FILENO);
    const std::size_t delivered = backend.deliverInputBuffer(*buffer);
    const auto lines = splitLines(log.finish());
    const auto bytes = out.finish();
    const auto converts = backend.callTexts("AVAudioConverter.convertToBuffer").size();
    FdCapture quietStop(STDERR_FILENO);
    mic->stop();
    quietStop.finish();

    EXPECT_EQ(delivered, 1u);
    EXPECT_EQ(bytes, "");
    EXPECT_EQ(converts, c.converts ? 1u : 0u);
    // Only a conversion error that carries an NSError is logged. The other drops write nothing.
    EXPECT_EQ(lines, c.log);
  }
}

// A second stop repeats the tap removal and the running check, but leaves out stop() on an engine
// that is not running, and it logs again.
TEST_F(MicCaptureTest, StopIsRepeatableAndLogsEachTime) {
  FdCapture log(STDERR_FILENO);
  auto mic = MicCapture::make();
  mic->start();
  mic->stop();
  backend.clearCalls();
  mic->stop();
  const auto secondStop = backend.callTexts();
  const auto lines = splitLines(log.finish());
  EXPECT_EQ(secondStop, (std::vector<std::string>{"AVAudioEngine.inputNode()",
                                                  "AVAudioInputNode.removeTapOnBus(0)",
                                                  "AVAudioEngine.isRunning()"}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"[velto] MicCapture started (input sr=48000.0 ch=1)",
                                      "[velto] MicCapture stopped", "[velto] MicCapture stopped"}));
}

// --echo-cancel: voice processing is asked for once, before the first start; a backend
// without it costs one error line and leaves the raw microphone running.
TEST_F(MicCaptureTest, EchoCancelAsksForVoiceProcessingBeforeTheEngineStarts) {
  using Report = AVAudioInputNode::VoiceProcessingReport;
  // missing is the reason voice processing is unavailable, or nullopt when it works. report is
  // what the backend measured, and nullopt means the speakers played nothing.
  struct Case {
    const char* name;
    std::optional<std::string> missing;
    std::optional<Report> report;
    std::vector<std::string> log;
  };
  const std::string started = "[velto] MicCapture started (input sr=48000.0 ch=1)";
  const std::string stopped = "[velto] MicCapture stopped";
  const std::string on = "[velto] echo cancellation on: reference \"Scripted Speakers\", scripted";
  // Report fields traced from the log: 12.04 s and 31.46 dB are rounded to one decimal, and 28 is
  // the canceller's own estimate. The report line comes before the first stopped line and is not
  // repeated. When voice processing is unavailable, the error comes before started, and neither
  // the on line nor a report line appears.
  const std::vector<Case> cases = {
      {"measured",
       std::nullopt,
       Report{12.04, 31.46, 28},
       {started, on,
        "[velto] echo cancellation removed 31.5 dB over 12.0 s of speaker sound (the "
        "canceller's own estimate: 28 dB)",
        stopped, stopped}},
      {"speakers silent",
       std::nullopt,
       std::nullopt,
       {started, on,
        "[velto] echo cancellation: the speakers played nothing, so there was no echo to remove",
        stopped, stopped}},
      {"unavailable",
       "this audio system has no voice processing",
       Report{12.0, 30.0, 28},
       {"[velto][ERROR] echo cancellation unavailable: this audio system has no voice processing "
        "\u2014 capturing the raw microphone",
        started, stopped, stopped}},
  };
  for (const Case& c : cases) {
    backend.setVoiceProcessingMissing(c.missing);
    backend.setVoiceProcessingReport(c.report);
    FdCapture log(STDERR_FILENO);
    // make(true) turns echo cancellation on. Calls are cleared after make, so expected begins with
    // start's own calls. setVoiceProcessingEnabled(true) comes before every build step, even when
    // it then proves unavailable.
    auto mic = MicCapture::make(true);
    backend.clearCalls();
    mic->start();
    const auto calls = backend.callTexts();
    const bool running = backend.runningEngines() == 1;
    mic->stop();
    mic->stop();  // the report is said once
    const auto lines = splitLines(log.finish());

    std::vector<std::string> expected = {"AVCaptureDevice.authorizationStatusForAudio()",
                                         "AVAudioEngine.inputNode()",
                                         "AVAudioInputNode.setVoiceProcessingEnabled(true)"};
    expected.insert(expected.end(), kBuildCalls.begin(), kBuildCalls.end());
    EXPECT_EQ(calls, expected) << c.name;
    EXPECT_TRUE(running) << c.name;
    EXPECT_EQ(lines, c.log) << c.name;
  }
}

TEST_F(MicCaptureTest, WithoutEchoCancelVoiceProcessingIsNeverTouched) {
  auto mic = MicCapture::make();
  mic->start();
  mic->stop();
  EXPECT_EQ(backend.callTexts("AVAudioInputNode.setVoiceProcessing"), std::vector<std::string>{});
}

// A resampling script runs a real converter. A 1 kHz sine at amplitude 0.5 should peak near 0.5 *
// 32768 = 16384 in int16.
TEST_F(MicCaptureTest, TheRealConverterTurnsASineIntoSamples) {
  backend.setDefaultConverter({ConverterScript::Kind::resampling, 0, 0, {}});
  FdCapture log(STDERR_FILENO);
  auto mic = MicCapture::make();
  mic->start();
  auto buffer = micBuffer(kMic48k, 4800);
  float* samples = buffer->floatChannelData()[0];
  for (std::uint32_t i = 0; i < 4800; ++i)
    samples[i] =
        0.5f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 1000.0 * i / 48000.0));
  FdCapture out(STDOUT_FILENO);
  backend.deliverInputBuffer(*buffer);
  backend.deliverInputBuffer(*buffer);
  const auto frames = splitFrames(out.finish());
  mic->stop();
  log.finish();

  ASSERT_FALSE(frames.empty());
  std::size_t total = 0;
  int peak = 0;
  for (const auto& frame : frames) {
    EXPECT_EQ(frame.tag, FrameTag::micPCM);
    total += frame.payload.size() / 2;
    // Payload samples are little-endian int16: the low byte comes first, the high byte second.
    for (std::size_t i = 0; i + 1 < frame.payload.size(); i += 2)
      peak = std::max(peak, std::abs(static_cast<int>(static_cast<std::int16_t>(
                                frame.payload[i] | (frame.payload[i + 1] << 8)))));
  }
  // 200 ms of input: about 3200 samples, less what the resampler still holds back.
  EXPECT_GT(total, 2800u);
  // Two 4800-frame buffers are 200 ms, or 3200 samples at 16 kHz. The lower bound of 2800 allows
  // up to 400 samples, or 25 ms, still held inside the resampler.
  EXPECT_LE(total, 3200u);
  EXPECT_NEAR(peak, 16384, 600);
}

}  // namespace
}  // namespace harkwell
