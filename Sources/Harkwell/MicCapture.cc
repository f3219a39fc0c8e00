// SPDX-License-Identifier: MIT
#include "MicCapture.h"

#include <cmath>
#include <optional>
#include <utility>

#include "AudioSystemProblem.h"
#include "DeviceName.h"
#include "HarkwellCore/NumberFormat.h"
#include "HarkwellCore/Protocol.h"
#include "ObjCException/ObjCException.h"

namespace harkwell {

using namespace platform;

namespace {

constexpr AVAudioNodeBus kBus = 0;
// A rebuild after a configuration change is tried at most six times; the waits between tries grow
// by kRetryStepSeconds: 0.25, 0.5, 0.75, 1.0 and 1.25 s.
constexpr int kAttempts = 6;
// Notifications that each come within this time of the previous one lead to a single rebuild.
constexpr double kDebounceSeconds = 0.3;
constexpr double kRetryStepSeconds = 0.25;
// A flush takes a few calls at most (the converter holds well under a buffer); bounded all
// the same.
constexpr int kFlushRounds = 8;

}  // namespace

// The constructor is private; the object lives in a shared_ptr because its callbacks hold
// weak_from_this().
std::shared_ptr<MicCapture> MicCapture::make(bool echoCancel) {
  return std::shared_ptr<MicCapture>(new MicCapture(echoCancel));
}

MicCapture::MicCapture(bool cancelEcho)
    : engine(AVAudioEngine::make()),
      echoCancel(cancelEcho),
      targetFormat(AVAudioCommonFormat::pcmFormatInt16, 16000.0, 1, true),
      output(FrameTag::micPCM, targetFormat, "mic convert", "mic") {}

// Every MicCapture failure has domain "MicCapture" and code 1; only the message differs.
NSError MicCapture::err(const std::string& message) {
  return NSError("MicCapture", 1,
                 Value::Object{{std::string(NSLocalizedDescriptionKey), Value(message)}});
}

void MicCapture::start() {
  const auto authorization = AVCaptureDevice::authorizationStatusForAudio();
  // Lacking authorization is only logged; capture goes ahead.
  if (authorization != AVAuthorizationStatus::authorized) {
    Log::error(
        "microphone not authorized (status=" + std::to_string(static_cast<int>(authorization)) +
        ") \u2014 capture may be silent; the audio server refused this program: grant "
        "microphone access in the desktop's privacy settings (a Flatpak app: `flatpak "
        "permission-set devices microphone <app-id> yes`)");
  }

  // The observer is registered whether or not the first build succeeds: a microphone that is
  // missing at start (none plugged in yet) comes up through the rebuild once one appears.
  // The failure is still reported to the caller.
  auto observe = [this] {
    const std::weak_ptr<MicCapture> weakSelf = weak_from_this();
    // Notifications arrive on the main queue; the token is stored under the lifecycle lock so
    // stop() finds and removes it.
    auto token = NotificationCenter::defaultCenter().addObserver(
        AVAudioEngineConfigurationChangeNotification, engine.get(), DispatchQueue::main(),
        [weakSelf] {
          if (auto self = weakSelf.lock()) self->handleConfigChange();
        });
    std::lock_guard lock(lifecycle);
    configObserver = std::move(token);
  };
  // Echo cancellation is asked for before the first build; when refused, it is only logged and the
  // raw microphone is captured.
  if (echoCancel) enableEchoCancellation();
  try {
    buildAndStart("started");
  } catch (const NSError&) {
    observe();
    throw;
  }
  observe();
}

void MicCapture::buildAndStart(const std::string& label) {
  AVAudioInputNode& input = engine->inputNode();
  // The engine stops and the old tap goes before the old converter is drained, and converter stays
  // null until a new one is set, so buffers arriving in between are dropped by handle().
  if (engine->isRunning()) engine->stop();
  input.removeTapOnBus(kBus);
  flushConverter();

  SourceTimeline* timeline = output.timeline();
  const AVAudioFormat inputFormat = input.outputFormatForBus(kBus);
  // The negated test also refuses a NaN rate; with the timeline, the silence that follows is
  // marked as having no device.
  if (!(inputFormat.sampleRate() > 0)) {
    if (timeline) timeline->expect(GapReason::noDevice, DispatchTime::now().nanoseconds);
    throw err(withAudioSystemProblem("No microphone input available (sr=0)"));
  }

  auto newConverter = AVAudioConverter::make(inputFormat, targetFormat);
  if (!newConverter) throw err("Could not build mic AVAudioConverter");

  // 100 ms of input; a rate too large for a 32-bit count leaves the size to the engine.
  const double tenth = inputFormat.sampleRate() / 10.0;
  const auto bufferSize = tenth < 4294967296.0 ? static_cast<std::uint32_t>(tenth) : 0u;

  if (timeline) {
    if (auto name = defaultDeviceName(kAudioHardwarePropertyDefaultInputDevice))
      timeline->device(*name);
  }

  const std::weak_ptr<MicCapture> weakSelf = weak_from_this();
  runCatchingObjCException([&] {
    input.installTapOnBus(kBus, bufferSize, inputFormat,
                          [weakSelf](const AVAudioPCMBuffer& buffer, const AVAudioTime& when) {
                            if (auto self = weakSelf.lock()) self->handle(buffer, when);
                          });
  });

  // The converter is set only after the tap is installed; a failure before this point leaves it
  // null.
  converter = std::move(newConverter);

  try {
    runCatchingObjCException([&] {
      std::optional<NSError> startError;
      if (!engine->startAndReturnError(&startError)) {
        if (startError) throw *startError;
        throw NSError("AVAudioEngine", 0,
                      Value::Object{{std::string(NSLocalizedDescriptionKey),
                                     Value("The audio engine could not be started")}});
      }
    });
  } catch (const NSError&) {
    // When the engine will not start, the new tap is removed again before the error goes on to the
    // caller.
    input.removeTapOnBus(kBus);
    throw;
  }

  Log::info("MicCapture " + label + " (input sr=" + formatDouble(inputFormat.sampleRate()) +
            " ch=" + std::to_string(inputFormat.channelCount()) + ")");
  if (input.isVoiceProcessingEnabled())
    Log::info("echo cancellation on: " + input.voiceProcessingDescription());
}

void MicCapture::enableEchoCancellation() {
  std::optional<NSError> error;
  bool enabled = false;
  std::string why;
  // A thrown NSError gives the reason first, then the error the call filled in, then a fixed text;
  // the failure is only logged, never thrown.
  try {
    runCatchingObjCException(
        [&] { enabled = engine->inputNode().setVoiceProcessingEnabled(true, &error); });
  } catch (const NSError& e) {
    why = e.localizedDescription();
  }
  if (enabled) return;
  if (why.empty()) why = error ? error->localizedDescription() : "the audio system refused it";
  Log::error("echo cancellation unavailable: " + why + " \u2014 capturing the raw microphone");
}

void MicCapture::reportEchoCancellation() {
  AVAudioInputNode& input = engine->inputNode();
  if (!input.isVoiceProcessingEnabled()) return;
  const auto report = input.voiceProcessingReport();
  // No report, or no time of speaker sound, means nothing was cancelled.
  if (!report || report->farSeconds <= 0) {
    Log::info("echo cancellation: the speakers played nothing, so there was no echo to remove");
    return;
  }
  // Values are rounded to one decimal: 12.34 dB becomes round(123.4) / 10 = 12.3.
  Log::info("echo cancellation removed " + formatDouble(std::round(report->reductionDb * 10) / 10) +
            " dB over " + formatDouble(std::round(report->farSeconds * 10) / 10) +
            " s of speaker sound (the canceller's own estimate: " + std::to_string(report->erleDb) +
            " dB)");
}

void MicCapture::handle(const AVAudioPCMBuffer& buffer, const AVAudioTime& when) {
  // The local copy keeps this converter alive for the whole call even if a rebuild replaces the
  // member meanwhile.
  const std::shared_ptr<AVAudioConverter> bufferConverter = converter;
  if (!bufferConverter) return;

  const auto capacity =
      outputCapacity(targetFormat.sampleRate(), buffer.format().sampleRate(), buffer.frameLength());
  if (!capacity) return;
  std::optional<InputStamp> stamp;
  if (output.timeline())
    stamp = InputStamp{static_cast<std::int64_t>(when.hostTime), when.sampleTime,
                       buffer.format().sampleRate(), buffer.frameLength()};
  (void)output.convertAndWrite(*bufferConverter, *capacity, buffer, stamp ? &*stamp : nullptr);
}

void MicCapture::flushConverter() {
  // What the converter still holds of the input it was given (its filter's delay) goes out
  // before it is replaced, so a rebuild keeps every word spoken before it.
  const std::shared_ptr<AVAudioConverter> old = std::exchange(converter, nullptr);
  if (!old) return;
  auto ended = [](std::uint32_t,
                  AVAudioConverterInputStatus* inputStatus) -> const AVAudioPCMBuffer* {
    *inputStatus = AVAudioConverterInputStatus::endOfStream;
    return nullptr;
  };
  // Each round pulls with end of stream and 1024 frames of room and writes the output unstamped;
  // it stops at the first round that does not report more data, or after kFlushRounds.
  for (int i = 0; i < kFlushRounds; ++i)
    if (output.convertAndWrite(*old, 1024, ended) != AVAudioConverterOutputStatus::haveData) break;
  // The timeline is told only after the old converter's tail is written.
  if (SourceTimeline* timeline = output.timeline()) timeline->converterReplaced();
}

void MicCapture::stop() {
  NotificationCenter::ObserverToken observer;
  {
    // Waits for a configuration change or rebuild in progress; none starts after this block.
    std::lock_guard lock(lifecycle);
    stopped = true;
    if (pendingReconfig) {
      pendingReconfig->cancel();
      pendingReconfig.reset();
    }
    observer = std::exchange(configObserver, nullptr);
  }
  // Outside the lock: an observer block in progress may be waiting for it.
  if (observer) NotificationCenter::defaultCenter().removeObserver(observer);
  engine->inputNode().removeTapOnBus(kBus);
  if (engine->isRunning()) engine->stop();
  // exchange keeps the report to a single time even if stop() is called twice.
  if (echoCancel && !echoReported.exchange(true)) reportEchoCancellation();
  Log::info("MicCapture stopped");
}

void MicCapture::handleConfigChange() {
  std::lock_guard lock(lifecycle);
  if (stopped) return;
  // Each notification raises the generation and cancels the pending rebuild, so a burst leads to
  // one rebuild 0.3 s after its last notification, and retries scheduled for an older generation
  // stop at their check.
  const std::int64_t gen = ++reconfigGen;
  if (pendingReconfig) pendingReconfig->cancel();

  const std::weak_ptr<MicCapture> weakSelf = weak_from_this();
  pendingReconfig = std::make_shared<DispatchWorkItem>([weakSelf, gen] {
    if (auto self = weakSelf.lock()) self->reconfigure(0, gen);
  });
  DispatchQueue::main()->asyncAfter(DispatchTime::now() + kDebounceSeconds, pendingReconfig);
}

void MicCapture::reconfigure(std::int64_t attempt, std::int64_t gen) {
  std::lock_guard lock(lifecycle);
  // A stop, or a newer notification, ends this chain of attempts.
  if (stopped || gen != reconfigGen) return;

  // On the timeline, what the rebuild interrupts is a change of device (or no device, said by
  // the build that finds none).
  if (SourceTimeline* timeline = output.timeline())
    timeline->expect(GapReason::deviceChange, DispatchTime::now().nanoseconds);
  std::string description;
  try {
    buildAndStart("reconfigured");
    return;
  } catch (const NSError& e) {
    description = e.localizedDescription();
  }

  // n counts the attempts made: the first failure (attempt 0) retries after 0.25 s, and the sixth
  // (attempt 5, n = 6) gives up.
  const std::int64_t n = attempt + 1;
  if (n >= kAttempts) {
    Log::error("MicCapture reconfigure gave up after " + std::to_string(kAttempts) + " attempts: " +
               description + " \u2014 mic capture inactive until the next input-device change");
    return;
  }
  const double delay = kRetryStepSeconds * static_cast<double>(n);
  Log::error("MicCapture reconfigure failed (attempt " + std::to_string(n) + "/" +
             std::to_string(kAttempts) + "): " + description + " \u2014 retrying in " +
             formatDouble(delay) + "s");

  const std::weak_ptr<MicCapture> weakSelf = weak_from_this();
  // Retries are not kept in pendingReconfig, so stop() does not cancel them; the stopped check at
  // the top ends them instead.
  DispatchQueue::main()->asyncAfter(DispatchTime::now() + delay, [weakSelf, attempt, gen] {
    if (auto self = weakSelf.lock()) self->reconfigure(attempt + 1, gen);
  });
}

}  // namespace harkwell
