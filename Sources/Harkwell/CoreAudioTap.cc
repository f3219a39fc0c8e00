// SPDX-License-Identifier: MIT
#include "CoreAudioTap.h"

#include <unistd.h>

#include <cmath>
#include <optional>
#include <utility>

#include "AudioSystemProblem.h"
#include "DeviceName.h"
#include "HarkwellCore/NumberFormat.h"
#include "HarkwellCore/Protocol.h"

namespace harkwell {

using namespace platform;

namespace {

// Every property read and listener here uses the global scope and the main element; only the
// selector varies.
constexpr AudioObjectPropertyAddress address(AudioObjectPropertySelector selector) {
  return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

constexpr AudioObjectPropertyAddress kTapFormatAddress = address(kAudioTapPropertyFormat);
constexpr AudioObjectPropertyAddress kDefaultOutputAddress =
    address(kAudioHardwarePropertyDefaultOutputDevice);

// The code is either the failing OSStatus or one of -2, -3, -4 for start()'s own failures; the
// text becomes the localized description.
NSError tapError(std::int64_t code, std::string text) {
  return NSError("CoreAudioTap", code,
                 Value::Object{{std::string(NSLocalizedDescriptionKey), Value(std::move(text))}});
}

// For example "AudioDeviceStart failed (status=1)".
std::string statusText(std::string_view call, OSStatus status) {
  return std::string(call) + " failed (status=" + std::to_string(status) + ")";
}

// Formats that describe the same buffers. The rate and the channel count are not enough: a
// change of sample type or layout alone would make every later cycle misread.
bool sameLayout(const AVAudioFormat& a, const AVAudioFormat& b) {
  return a.sampleRate() == b.sampleRate() && a.channelCount() == b.channelCount() &&
         a.commonFormat() == b.commonFormat() && a.isInterleaved() == b.isInterleaved();
}

}  // namespace

// The constructor is private, so make_shared cannot reach it; the object must live in a shared_ptr
// because start() takes weak_from_this().
std::shared_ptr<CoreAudioTap> CoreAudioTap::make() {
  return std::shared_ptr<CoreAudioTap>(new CoreAudioTap());
}

// targetFormat is declared before output, so it is built first and can be passed to output's
// constructor.
CoreAudioTap::CoreAudioTap()
    : targetFormat(AVAudioCommonFormat::pcmFormatInt16, 16000.0, 1, true),
      ioQueue(DispatchQueue::makeSerial("quillet.velto.coreaudio.tap")),
      output(FrameTag::tapPCM, targetFormat, "tap convert", "system") {}

// A pid with no audio process object gives none, as does a failed read; 0 is never returned as an
// object.
std::optional<AudioObjectID> CoreAudioTap::processObject(std::int32_t pid) {
  const auto where = address(kAudioHardwarePropertyTranslatePIDToProcessObject);
  AudioObjectID object = 0;
  std::uint32_t size = sizeof(object);
  const OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &where, sizeof(pid),
                                                     &pid, &size, &object);
  if (status != noErr || object == 0) return std::nullopt;
  return object;
}

// Two reads: the default output device's id from the system object, then that device's UID string.
std::optional<std::string> CoreAudioTap::defaultOutputDeviceUID() {
  const auto outputWhere = address(kAudioHardwarePropertyDefaultOutputDevice);
  AudioObjectID device = 0;
  std::uint32_t size = sizeof(device);
  OSStatus status = AudioObjectGetPropertyData(kAudioObjectSystemObject, &outputWhere, 0, nullptr,
                                               &size, &device);
  if (status != noErr || device == 0) return std::nullopt;

  const auto uidWhere = address(kAudioDevicePropertyDeviceUID);
  CFStringRef uid = nullptr;
  size = sizeof(uid);
  status = AudioObjectGetPropertyData(device, &uidWhere, 0, nullptr, &size, &uid);
  // A success without a string is no UID either.
  if (status != noErr || uid == nullptr) return std::nullopt;
  return *uid;
}

std::optional<AVAudioFormat> CoreAudioTap::tapStreamFormat(AudioObjectID tap) {
  AudioStreamBasicDescription description{};
  std::uint32_t size = sizeof(description);
  const OSStatus status =
      AudioObjectGetPropertyData(tap, &kTapFormatAddress, 0, nullptr, &size, &description);
  if (status != noErr) {
    Log::error("kAudioTapPropertyFormat read failed (status=" + std::to_string(status) + ")");
    return std::nullopt;
  }
  return AVAudioFormat::fromStreamDescription(description);
}

void CoreAudioTap::start() {
  std::vector<AudioObjectID> excluded;
  // When the parent has no process object, nothing is excluded and the tap mixes every process.
  if (auto parent = processObject(static_cast<std::int32_t>(getppid())))
    excluded.push_back(*parent);

  auto description = CATapDescription::monoGlobalTapButExcludeProcesses(std::move(excluded));
  description->setName("Quillet System Audio Tap");
  description->setUUID(NSUUID());
  description->setPrivate(true);

  AudioObjectID newTap = 0;
  OSStatus status = AudioHardwareCreateProcessTap(description.get(), &newTap);
  if (status != noErr || newTap == 0)
    throw tapError(status,
                   withAudioSystemProblem(statusText("AudioHardwareCreateProcessTap", status)));
  // Stored at once so every later failure can destroy the tap through cleanupTap().
  tapID = newTap;

  // The aggregate device needs a real device as its main sub-device, whose clock it runs on.
  const auto outputUID = defaultOutputDeviceUID();
  if (!outputUID) {
    cleanupTap();
    throw tapError(-2, withAudioSystemProblem("No default output device for aggregate clock"));
  }

  // The tap joins the aggregate through the UUID set on its description above, while the aggregate
  // gets a fresh UUID of its own and a name carrying this process id; drift compensation is on for
  // the tap, and auto-start starts it with the device.
  const Value::Object aggregateDescription{
      {kAudioAggregateDeviceNameKey, Value("Quillet-Tap-" + std::to_string(getpid()))},
      {kAudioAggregateDeviceUIDKey, Value(NSUUID().UUIDString())},
      {kAudioAggregateDeviceMainSubDeviceKey, Value(*outputUID)},
      {kAudioAggregateDeviceIsPrivateKey, Value(true)},
      {kAudioAggregateDeviceIsStackedKey, Value(false)},
      {kAudioAggregateDeviceTapAutoStartKey, Value(true)},
      {kAudioAggregateDeviceSubDeviceListKey,
       Value(Value::Array{Value(Value::Object{{kAudioSubDeviceUIDKey, Value(*outputUID)}})})},
      {kAudioAggregateDeviceTapListKey,
       Value(Value::Array{
           Value(Value::Object{{kAudioSubTapDriftCompensationKey, Value(true)},
                               {kAudioSubTapUIDKey, Value(description->UUID().UUIDString())}})})},
  };

  AudioObjectID newDevice = 0;
  status = AudioHardwareCreateAggregateDevice(aggregateDescription, &newDevice);
  if (status != noErr || newDevice == 0) {
    cleanupTap();
    throw tapError(status, statusText("AudioHardwareCreateAggregateDevice", status));
  }
  aggregateID = newDevice;

  // Each failure from here on tears down in reverse order of creation: the aggregate device with
  // its I/O procedure first, then the tap and its listeners.
  auto format = tapStreamFormat(tapID);
  if (!format) {
    aggregateTeardown();
    cleanupTap();
    throw tapError(-3, "Could not read tap stream format");
  }
  inputFormat = format;

  converter = AVAudioConverter::make(*inputFormat, targetFormat);
  if (!converter) {
    aggregateTeardown();
    cleanupTap();
    throw tapError(-4, "Could not build tap AVAudioConverter");
  }
  // From the listener's registration on, ioQueue owns inputFormat and converter; the start line
  // reports the format that start() read.
  const double startRate = inputFormat->sampleRate();
  const std::uint32_t startChannels = inputFormat->channelCount();

  // The blocks hold only a weak reference: once the object is gone a late callback does nothing,
  // and the queue never keeps it alive.
  const std::weak_ptr<CoreAudioTap> weakSelf = weak_from_this();
  formatListener = std::make_shared<const AudioObjectPropertyListenerBlock>(
      [weakSelf](std::uint32_t, const AudioObjectPropertyAddress*) {
        if (auto self = weakSelf.lock()) self->rebuildConverterForCurrentTapFormat();
      });
  // The listener runs on ioQueue, the serial queue the I/O procedure also runs on, so a converter
  // rebuild never overlaps a cycle.
  AudioObjectAddPropertyListenerBlock(tapID, &kTapFormatAddress, ioQueue, formatListener);

  std::optional<AudioDeviceIOProcID> newProc;
  status = AudioDeviceCreateIOProcIDWithBlock(
      &newProc, aggregateID, ioQueue,
      [weakSelf](const AudioTimeStamp*, const AudioBufferList* inInputData,
                 const AudioTimeStamp* inInputTime, AudioBufferList*, const AudioTimeStamp*) {
        if (auto self = weakSelf.lock()) self->process(inInputData, inInputTime);
      });
  if (status != noErr || !newProc) {
    aggregateTeardown();
    cleanupTap();
    throw tapError(status, statusText("AudioDeviceCreateIOProcIDWithBlock", status));
  }
  ioProcID = newProc;

  // Only with the timeline: record the current output device's name and watch for changes of the
  // default output.
  if (SourceTimeline* timeline = output.timeline()) {
    if (auto name = defaultDeviceName(kAudioHardwarePropertyDefaultOutputDevice))
      timeline->device(*name);
    outputListener = std::make_shared<const AudioObjectPropertyListenerBlock>(
        [weakSelf](std::uint32_t, const AudioObjectPropertyAddress*) {
          if (auto self = weakSelf.lock()) self->defaultOutputChanged();
        });
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutputAddress, ioQueue,
                                        outputListener);
  }

  // A failure here also stops and destroys the I/O procedure through aggregateTeardown().
  status = AudioDeviceStart(aggregateID, *ioProcID);
  if (status != noErr) {
    aggregateTeardown();
    cleanupTap();
    throw tapError(status, withAudioSystemProblem(statusText("AudioDeviceStart", status)));
  }

  Log::info("CoreAudio tap started (input sr=" + formatDouble(startRate) +
            " ch=" + std::to_string(startChannels) + ")");
}

void CoreAudioTap::aggregateTeardown() {
  // A second call, or a call before the device exists, does nothing.
  if (aggregateID == 0) return;
  if (ioProcID) {
    // The procedure is stopped before it is destroyed, and both before the device goes.
    AudioDeviceStop(aggregateID, *ioProcID);
    AudioDeviceDestroyIOProcID(aggregateID, *ioProcID);
    ioProcID.reset();
  }
  AudioHardwareDestroyAggregateDevice(aggregateID);
  aggregateID = 0;
}

void CoreAudioTap::cleanupTap() {
  // The listeners are removed while the tap still exists; each removal uses the same object, queue
  // and block its registration used.
  const AudioObjectID tap = tapID;
  if (tap == 0) return;
  if (formatListener) {
    AudioObjectRemovePropertyListenerBlock(tap, &kTapFormatAddress, ioQueue, formatListener);
    formatListener.reset();
  }
  if (outputListener) {
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutputAddress,
                                           ioQueue, outputListener);
    outputListener.reset();
  }
  AudioHardwareDestroyProcessTap(tap);
  tapID = 0;
}

void CoreAudioTap::stop() {
  // exchange makes this run once even when stop() is called from two threads; teardown happens
  // only where the system supports process taps.
  if (stopped.exchange(true)) return;
  if (systemSupportsProcessTaps()) {
    aggregateTeardown();
    cleanupTap();
  }
  Log::info("CoreAudio tap stopped");
}

void CoreAudioTap::process(const AudioBufferList* inputData, const AudioTimeStamp* inputTime) {
  // Nothing is done until start() has set both the format and the converter.
  const std::optional<AVAudioFormat> format = inputFormat;
  const std::shared_ptr<AVAudioConverter> cycleConverter = converter;
  if (!format || !cycleConverter) return;

  // The view over the cycle's input is made once per format and pointed at each new cycle.
  if (!(cycleInput && cycleInput->format() == *format && cycleInput->rebindNoCopy(inputData))) {
    cycleInput = AVAudioPCMBuffer::makeNoCopy(*format, inputData);
    if (!cycleInput) return;
  }
  const std::uint32_t frames = cycleInput->frameLength();
  if (frames == 0) return;

  // For 480 frames at 48000 Hz: 16000 / 48000 * 480 + 1024 = 1184 frames of room.
  const auto capacity = outputCapacity(targetFormat.sampleRate(), format->sampleRate(), frames);
  if (!capacity) return;
  std::optional<InputStamp> stamp;
  // Stamped only with the timeline and when the device gives a time.
  if (output.timeline() && inputTime)
    stamp = InputStamp{static_cast<std::int64_t>(inputTime->mHostTime), inputTime->mSampleTime,
                       format->sampleRate(), frames};
  (void)output.convertAndWrite(*cycleConverter, *capacity, *cycleInput, stamp ? &*stamp : nullptr);
}

void CoreAudioTap::defaultOutputChanged() {
  // Registered only with the timeline, so timeline is never null here. The gap that follows is
  // marked as a device change starting now.
  if (stopped) return;
  SourceTimeline* timeline = output.timeline();
  timeline->expect(GapReason::deviceChange, DispatchTime::now().nanoseconds);
  if (auto name = defaultDeviceName(kAudioHardwarePropertyDefaultOutputDevice))
    timeline->device(*name);
}

void CoreAudioTap::rebuildConverterForCurrentTapFormat() {
  if (stopped) return;
  const auto format = tapStreamFormat(tapID);
  if (!format) return;
  // A notification that leaves the layout as it was keeps the converter, and with it what the
  // converter still holds.
  if (inputFormat && sameLayout(*inputFormat, *format)) return;

  auto rebuilt = AVAudioConverter::make(*format, targetFormat);
  // On failure the old format and converter stay in place.
  if (!rebuilt) {
    Log::error("tap reconfigure: could not rebuild converter for sr=" +
               formatDouble(format->sampleRate()));
    return;
  }
  inputFormat = format;
  converter = std::move(rebuilt);
  if (SourceTimeline* timeline = output.timeline()) timeline->converterReplaced();
  Log::info("CoreAudio tap reconfigured (input sr=" + formatDouble(format->sampleRate()) +
            " ch=" + std::to_string(format->channelCount()) + ")");
}

}  // namespace harkwell
