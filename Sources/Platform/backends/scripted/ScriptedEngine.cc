// SPDX-License-Identifier: MIT
// The scripted audio engine and its input node.
#include <algorithm>

#include "ScriptedState.h"

namespace platform::scripted {

// Declared ahead so the input node can keep a reference to the engine that owns it and set its tap
// fields.
class ScriptedEngine;

// The input node of one scripted engine; it has no tap state of its own and stores the tap, its
// format and the last answered format in the engine's public fields, always under the shared
// state's mutex.
class ScriptedInputNode final : public AVAudioInputNode {
 public:
  // The engine builds this from its own state and itself; state_ is declared before input_ in the
  // engine, so *state_ is already set when this runs.
  ScriptedInputNode(ScriptedBackend::State& state, ScriptedEngine& engine)
      : state_(state), engine_(engine) {}

  void removeTapOnBus(AVAudioNodeBus bus) override;
  AVAudioFormat outputFormatForBus(AVAudioNodeBus bus) override;
  void installTapOnBus(AVAudioNodeBus bus, std::uint32_t bufferSize, const AVAudioFormat& format,
                       AVAudioNodeTapBlock block) override;
  bool setVoiceProcessingEnabled(bool enabled, std::optional<NSError>* outError) override;
  bool isVoiceProcessingEnabled() override;
  std::string voiceProcessingDescription() override;
  std::optional<VoiceProcessingReport> voiceProcessingReport() override;

 private:
  ScriptedBackend::State& state_;
  ScriptedEngine& engine_;
  // Only setVoiceProcessingEnabled changes it; while it is false the three voice-processing
  // queries give empty answers.
  bool voiceProcessing_ = false;  // guarded by state_.mutex
};

// Start outcomes come one by one from the state's engineStarts queue, and buffers reach the tap
// block only through deliver, which runs it on the state's tap thread.
class ScriptedEngine final : public AVAudioEngine {
 public:
  explicit ScriptedEngine(std::shared_ptr<ScriptedBackend::State> state)
      : state_(std::move(state)), input_(*state_, *this) {}

  // record() takes the mutex itself; each call answers the same node, which lives as long as the
  // engine.
  AVAudioInputNode& inputNode() override {
    state_->record("AVAudioEngine.inputNode", "");
    return input_;
  }

  bool isRunning() override {
    std::lock_guard lock(state_->mutex);
    state_->recordLocked("AVAudioEngine.isRunning", "", harkwell::Value(running));
    return running;
  }

  // Only clears running: the tap stays installed, so a later start can deliver to it again.
  void stop() override {
    std::lock_guard lock(state_->mutex);
    state_->recordLocked("AVAudioEngine.stop", "");
    running = false;
  }

  // With engineStarts empty, a default-constructed EngineStart decides the outcome; each call
  // consumes at most one queued entry, whether it succeeds, fails or throws.
  bool startAndReturnError(std::optional<NSError>* outError) override {
    EngineStart start;
    std::uint32_t deliverFrames = 0;
    {
      std::lock_guard lock(state_->mutex);
      state_->recordLocked("AVAudioEngine.startAndReturnError", "");
      if (!state_->engineStarts.empty()) {
        start = state_->engineStarts.front();
        state_->engineStarts.pop_front();
      }
      // The lock_guard releases the mutex as the exception unwinds, and running keeps its old
      // value.
      if (start.exception) throw *start.exception;
      if (start.error || start.failWithoutError) {
        // failWithoutError returns false and leaves outError untouched; an error is written only
        // when the caller passed somewhere to put it.
        if (start.error && outError) *outError = start.error;
        return false;
      }
      running = true;
      // The frame count is read under the lock, but the delivery below runs after it is released,
      // because deliver locks the same non-recursive mutex.
      if (tap) deliverFrames = state_->bufferOnEngineStart;
    }
    if (deliverFrames > 0) {
      // For example, with bufferOnEngineStart 480, the block receives one full 480-frame buffer in
      // the tap format; if make returns nothing, start still succeeds without a delivery.
      if (auto buffer = AVAudioPCMBuffer::make(*tapFormat, deliverFrames)) {
        buffer->setFrameLength(deliverFrames);
        deliver(*buffer, std::nullopt);
      }
    }
    return true;
  }

  // Runs the tap block with `buffer` on the tap thread when the engine runs with a tap.
  bool deliver(const AVAudioPCMBuffer& buffer, std::optional<AVAudioTime> when) {
    bool delivered = false;
    runAndWait(state_->tapThread, [&] {
      // Held for the whole run, so removeTapOnBus can wait for a block that is already running.
      std::lock_guard delivering(state_->tapDelivery);
      std::shared_ptr<AVAudioNodeTapBlock> block;
      {
        std::lock_guard lock(state_->mutex);
        if (!running || !tap) return;
        // The block runs on its own shared_ptr copy, outside the state mutex, so it survives a
        // concurrent removeTapOnBus and may call back into the engine without blocking on the
        // mutex.
        block = tap;
      }
      (*block)(buffer, when.value_or(AVAudioTime{
                           static_cast<std::uint64_t>(DispatchTime::now().nanoseconds), 0.0}));
      delivered = true;
    });
    return delivered;
  }
  // Unlike isRunning, this and hasTap read under the mutex without adding a call to the log.
  bool runningNow() const {
    std::lock_guard lock(state_->mutex);
    return running;
  }
  bool hasTap() const {
    std::lock_guard lock(state_->mutex);
    return tap != nullptr;
  }

  // Guarded by state_->mutex.
  bool running = false;
  // Set together with tapFormat by installTapOnBus and cleared together by removeTapOnBus.
  std::shared_ptr<AVAudioNodeTapBlock> tap;
  std::optional<AVAudioFormat> tapFormat;
  // The format outputFormatForBus last answered; installTapOnBus refuses any other format, so
  // callers must ask for the format before installing a tap.
  std::optional<AVAudioFormat> lastInputFormat;

 private:
  std::shared_ptr<ScriptedBackend::State> state_;
  ScriptedInputNode input_;
};

// Only bus 0 carries a tap; after clearing it, the node briefly takes tapDelivery to wait out a
// running block, except on the tap thread, where a block removing its own tap would wait on the
// lock its own delivery holds.
void ScriptedInputNode::removeTapOnBus(AVAudioNodeBus bus) {
  {
    std::lock_guard lock(state_.mutex);
    state_.recordLocked("AVAudioInputNode.removeTapOnBus", std::to_string(bus));
    if (bus != 0) return;
    engine_.tap.reset();
    engine_.tapFormat.reset();
  }
  // A buffer being delivered right now finishes before the tap counts as removed.
  if (!state_.tapThread->isCurrent()) std::lock_guard waitForBuffer(state_.tapDelivery);
}

// For example, with one 44100 Hz format queued, the first call answers it and later calls answer
// the standing 48000 Hz mono format; either answer becomes lastInputFormat.
AVAudioFormat ScriptedInputNode::outputFormatForBus(AVAudioNodeBus bus) {
  std::lock_guard lock(state_.mutex);
  state_.recordLocked("AVAudioInputNode.outputFormatForBus", std::to_string(bus));
  AVAudioFormat format = state_.inputFormat;
  if (!state_.inputFormats.empty()) {
    format = state_.inputFormats.front();
    state_.inputFormats.pop_front();
  }
  engine_.lastInputFormat = format;
  return format;
}

// A queued scripted exception is thrown before any real check, so it fires even for an otherwise
// valid call; bufferSize is only recorded.
void ScriptedInputNode::installTapOnBus(AVAudioNodeBus bus, std::uint32_t bufferSize,
                                        const AVAudioFormat& format, AVAudioNodeTapBlock block) {
  std::lock_guard lock(state_.mutex);
  state_.recordLocked(
      "AVAudioInputNode.installTapOnBus",
      std::to_string(bus) + ", " + std::to_string(bufferSize) + ", " + formatText(format));
  if (!state_.installTapExceptions.empty()) {
    NSException exception = state_.installTapExceptions.front();
    state_.installTapExceptions.pop_front();
    throw exception;
  }
  // What the real engine refuses: a second tap on a bus, or a format the node does not give.
  if (bus != 0 || engine_.tap)
    throw NSException("com.apple.coreaudio.avfaudio",
                      "required condition is false: nullptr == Tap()");
  // The format must equal the node's last answer exactly; if outputFormatForBus was never called,
  // every format is refused.
  if (!engine_.lastInputFormat || !(*engine_.lastInputFormat == format))
    throw NSException("com.apple.coreaudio.avfaudio",
                      "required condition is false: format.sampleRate == hwFormat.sampleRate");
  engine_.tap = std::make_shared<AVAudioNodeTapBlock>(std::move(block));
  engine_.tapFormat = format;
}

// Disabling always succeeds; enabling fails when voiceProcessingMissing holds a reason, which
// becomes the error's localized description, and the flag then stays unchanged.
bool ScriptedInputNode::setVoiceProcessingEnabled(bool enabled, std::optional<NSError>* outError) {
  std::lock_guard lock(state_.mutex);
  state_.recordLocked("AVAudioInputNode.setVoiceProcessingEnabled", enabled ? "true" : "false");
  if (enabled && state_.voiceProcessingMissing) {
    if (outError != nullptr)
      *outError = NSError("com.apple.coreaudio.avfaudio", kAudioHardwareUnsupportedOperationError,
                          harkwell::Value::Object{{std::string(NSLocalizedDescriptionKey),
                                                   *state_.voiceProcessingMissing}});
    return false;
  }
  voiceProcessing_ = enabled;
  return true;
}

bool ScriptedInputNode::isVoiceProcessingEnabled() {
  std::lock_guard lock(state_.mutex);
  return voiceProcessing_;
}

// With the default state this gives `reference "Scripted Speakers", scripted`; an ID missing from
// deviceNames gives an empty name, and std::map's operator[] adds that entry.
std::string ScriptedInputNode::voiceProcessingDescription() {
  std::lock_guard lock(state_.mutex);
  if (!voiceProcessing_) return {};
  return "reference \"" + state_.deviceNames[state_.defaultOutputDevice] + "\", scripted";
}

// While enabled, this answers the standing report as it is set, which may itself be empty.
std::optional<AVAudioInputNode::VoiceProcessingReport> ScriptedInputNode::voiceProcessingReport() {
  std::lock_guard lock(state_.mutex);
  if (!voiceProcessing_) return std::nullopt;
  return state_.voiceProcessingReport;
}

// The state keeps only weak references, so the returned shared_ptr owns the engine; dead entries
// are dropped before each addition so the list does not grow with them.
std::shared_ptr<AVAudioEngine> makeScriptedEngine(std::shared_ptr<ScriptedBackend::State> state) {
  auto engine = std::make_shared<ScriptedEngine>(state);
  std::lock_guard lock(state->mutex);
  std::erase_if(state->engines, [](const auto& weak) { return weak.expired(); });
  state->engines.push_back(engine);
  return engine;
}

// The returned shared_ptrs keep each engine alive after the mutex is released; expired entries are
// skipped here, not erased.
std::vector<std::shared_ptr<ScriptedEngine>> liveEngines(ScriptedBackend::State& state) {
  std::vector<std::shared_ptr<ScriptedEngine>> live;
  std::lock_guard lock(state.mutex);
  for (const auto& weak : state.engines)
    if (auto engine = weak.lock()) live.push_back(std::move(engine));
  return live;
}

// A count of 1 when the tap block ran and 0 otherwise.
std::size_t deliverToEngine(ScriptedEngine& engine, const AVAudioPCMBuffer& buffer,
                            std::optional<AVAudioTime> when) {
  return engine.deliver(buffer, when) ? 1 : 0;
}

bool engineIsRunning(const ScriptedEngine& engine) {
  return engine.runningNow();
}
bool engineHasTap(const ScriptedEngine& engine) {
  return engine.hasTap();
}

// The sender is the engine's AVAudioEngine base address, the same pointer that
// makeScriptedEngine's shared_ptr holds.
void postConfigurationChange(ScriptedEngine& engine) {
  NotificationCenter::defaultCenter().post(AVAudioEngineConfigurationChangeNotification,
                                           static_cast<const AVAudioEngine*>(&engine));
}

}  // namespace platform::scripted
