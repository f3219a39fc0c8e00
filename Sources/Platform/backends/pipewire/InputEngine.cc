// SPDX-License-Identifier: MIT
#include "Platform/backends/pipewire/InputEngine.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "HarkwellCore/Protocol.h"
#include "Platform/apps/ProcFiles.h"
#include "Platform/backends/pipewire/Connection.h"
#include "Platform/backends/pipewire/Graph.h"
#include "Platform/backends/pipewire/StreamFormat.h"
#include "Platform/dispatch/Dispatch.h"
#include "Platform/foundation/Foundation.h"

namespace platform::pw {

namespace {

// How long a started stream may take to deliver its first cycle.
constexpr int kFirstCycleMilliseconds = 2000;

constexpr double kBacklogSeconds = 2.0;
constexpr auto kTapRemovalWait = std::chrono::seconds(2);
// How long a buffer waits for the reference cycle that completes it (it comes in the same
// graph cycle as the microphone's, so a missing one is late only by the other stream's turn).
constexpr auto kReferenceWait = std::chrono::milliseconds(30);
const char* const kExceptionName = "com.apple.coreaudio.avfaudio";

// Channel positions of the ports the capture stream links to.
std::vector<std::uint32_t> sourcePositions(const Graph& graph, const GraphNode& node,
                                           bool monitor) {
  std::vector<std::uint32_t> positions;
  for (const auto& [id, port] : graph.ports()) {
    if (port.nodeId != node.id || !port.output || port.monitor != monitor) continue;
    positions.push_back(channelPosition(port.channel));
  }
  return positions;
}

// Voice processing runs at the graph's rate when webrtc takes it, else at 48 kHz.
std::uint32_t voiceRate(std::uint32_t graphRate) {
  return EchoCanceller::supportsRate(graphRate) ? graphRate : 48000;
}

}  // namespace

SourceState currentSource(const Graph& graph) {
  SourceState s;
  s.name = graph.defaultSource();
  const GraphNode* node = graph.nodeNamed(s.name);
  if (node == nullptr) return s;
  // A sink's monitor is what the speakers play, not a microphone: WirePlumber offers one as
  // the default source when no real source exists (none plugged in, or not back yet after a
  // restart). The engine then has no input, as it has with no device at all.
  s.monitor = !isSourceClass(node->mediaClass);
  if (s.monitor) return s;
  s.channels = static_cast<std::uint32_t>(sourcePositions(graph, *node, false).size());
  if (s.channels == 0 || s.channels > kMaxAudioBuffers) {
    s.channels = 0;
    return s;
  }
  s.rate = graph.graphRate();
  return s;
}

const pw_stream_events InputEngine::kStreamEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = &InputEngine::onStateChanged,
    .process = &InputEngine::onProcess,
};

const pw_stream_events InputEngine::kReferenceEvents = {
    .version = PW_VERSION_STREAM_EVENTS,
    .process = &InputEngine::onReferenceProcess,
};

SourceState InputEngine::observed() const {
  SourceState s = currentSource(graph_);
  if (!voiceProcessing_ || s.rate == 0) return s;
  s.rate = voiceRate(s.rate);
  s.channels = 1;
  s.reference = graph_.defaultSink();
  return s;
}

InputEngine::InputEngine(Connection& connection, Graph& graph)
    : connection_(connection), graph_(graph), shared_(new Shared) {
  retry_->engine = this;
  shared_->owner = this;
  delivery_ = std::thread(&InputEngine::deliveryLoop, shared_);
  shared_->deliveryThread = delivery_.get_id();
}

InputEngine::~InputEngine() {
  {
    std::lock_guard lock(retry_->mutex);
    retry_->engine = nullptr;
  }
  {
    Connection::Lock lock(connection_);
    destroyStream();
  }
  // The stream is gone, so PipeWire's thread no longer reaches the shared state (destroying a
  // stream waits for its data loop). The delivery thread ends after its current tap block.
  shared_->alive.store(false, std::memory_order_release);
  shared_->wakeup.signal();
  if (std::this_thread::get_id() == shared_->deliveryThread) {
    // Destroyed from its own tap block: the thread still runs on the shared state, which
    // therefore stays.
    delivery_.detach();
    return;
  }
  delivery_.join();
  delete shared_;
}

AVAudioFormat InputEngine::outputFormatForBus(AVAudioNodeBus bus) {
  Connection::Lock lock(connection_);
  SourceState s;
  if (connection_.ready()) {
    s = observed();
    // No microphone as far as this process knows: make sure that is the server's view too
    // (see the header).
    if (s.rate == 0) graph_.rebindDefaults();
  }
  reported_ = s;
  if (bus != 0 || s.rate == 0)
    return AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 0, 1, false);
  return AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, s.rate, s.channels, false);
}

void InputEngine::installTapOnBus(AVAudioNodeBus bus, std::uint32_t bufferSize,
                                  const AVAudioFormat& format, AVAudioNodeTapBlock block) {
  if (bus != 0) throw NSException(kExceptionName, "required condition is false: bus == 0");
  const AVAudioFormat hardware = outputFormatForBus(0);
  {
    std::lock_guard lock(shared_->tapMutex);
    if (shared_->tap != nullptr)
      throw NSException(kExceptionName, "required condition is false: nullptr == Tap()");
  }
  if (format.sampleRate() != hardware.sampleRate() ||
      format.channelCount() != hardware.channelCount() || hardware.sampleRate() <= 0)
    throw NSException(kExceptionName,
                      "required condition is false: format.sampleRate == hwFormat.sampleRate");
  if (bufferSize == 0) bufferSize = static_cast<std::uint32_t>(hardware.sampleRate() / 10);
  bufferSize = std::clamp<std::uint32_t>(bufferSize, 64, 1u << 16);
  auto tap = std::make_shared<Tap>();
  tap->block = std::move(block);
  tap->bufferSize = bufferSize;
  tap->buffer = AVAudioPCMBuffer::make(format, bufferSize);
  if (tap->buffer == nullptr)
    throw NSException(kExceptionName, "required condition is false: format is PCM");
  if (voiceProcessing_) {
    std::string why;
    tap->canceller = EchoCanceller::make(static_cast<std::uint32_t>(format.sampleRate()),
                                         EchoSettings::fromEnvironment(), &why);
    if (tap->canceller == nullptr)
      harkwell::Log::error("echo cancellation unavailable: " + why +
                           " \u2014 capturing the raw microphone");
  }
  std::lock_guard lock(shared_->tapMutex);
  shared_->wakeEvery.store(bufferSize, std::memory_order_relaxed);
  shared_->tap = std::move(tap);
  shared_->tapGeneration.fetch_add(1);
}

void InputEngine::removeTapOnBus(AVAudioNodeBus bus) {
  if (bus != 0) return;
  std::unique_lock lock(shared_->tapMutex);
  shared_->tap.reset();
  shared_->tapGeneration.fetch_add(1);
  // A tap block in progress ends before the tap counts as removed (unless it is the caller),
  // so the owner may replace what the block uses. Bounded, since a block stuck in a blocked
  // write must not hang the caller for good, and not waited for at all once nobody reads the
  // output any more (a block stuck writing to it never returns).
  if (std::this_thread::get_id() == shared_->deliveryThread) return;
  // Sequentially consistent with the delivery thread's entry: either it sees the new
  // generation and skips the block, or this sees it inside.
  shared_->waiters.fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + kTapRemovalWait;
  while (shared_->inBlock.load() && !harkwell::FrameWriter::outputAbandoned() &&
         std::chrono::steady_clock::now() < deadline)
    shared_->tapIdle.wait_for(lock, std::chrono::milliseconds(50));
  shared_->waiters.fetch_sub(1);
}

bool InputEngine::startAndReturnError(std::optional<NSError>* outError) {
  auto fail = [&](std::int64_t code, const char* text) {
    if (outError != nullptr)
      *outError = NSError("com.apple.coreaudio.avfaudio", code,
                          harkwell::Value::Object{{std::string(NSLocalizedDescriptionKey), text}});
    return false;
  };
  if (running_.load(std::memory_order_acquire)) return true;
  Connection::Lock lock(connection_);
  if (!connection_.ready()) return fail(kAudioHardwareNotRunningError, "PipeWire is not running");
  const SourceState s = observed();
  if (s.rate == 0) return fail(kAudioHardwareBadDeviceError, "No input device available");
  const GraphNode* node = graph_.nodeNamed(s.name);
  // With voice processing the stream takes the source mixed down to one channel.
  const std::vector<std::uint32_t> positions =
      voiceProcessing_ ? std::vector<std::uint32_t>{SPA_AUDIO_CHANNEL_MONO}
                       : sourcePositions(graph_, *node, false);
  const std::string group = "harkwell-voice-" + std::to_string(::getpid());

  destroyStream();
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  setCommonStreamProperties(props);
  const std::string name = "harkwell-mic-" + std::to_string(::getpid());
  pw_properties_set(props, PW_KEY_NODE_NAME, name.c_str());
  pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, "Harkwell microphone");
  pw_properties_set(props, "harkwell.role", "mic");
  // Bound to this source: if it goes, the server must not move the stream on to whatever it
  // offers instead (a sink's monitor, when no microphone is left). The configuration-change
  // notification rebuilds the engine on the new default.
  pw_properties_set(props, PW_KEY_TARGET_OBJECT, s.name.c_str());
  pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
  if (voiceProcessing_) pw_properties_set(props, PW_KEY_NODE_GROUP, group.c_str());
  pw_stream* stream = pw_stream_new(connection_.core(), name.c_str(), props);
  if (stream == nullptr)
    return fail(kAudioHardwareUnspecifiedError, "Could not create the capture stream");
  pw_stream_add_listener(stream, &shared_->listener, &kStreamEvents, shared_);
  std::uint8_t buffer[1024];
  const spa_pod* params[1] = {buildFloatFormat(buffer, sizeof buffer, positions, s.rate, true)};
  shared_->channels.store(s.channels, std::memory_order_release);
  shared_->rate.store(s.rate, std::memory_order_release);
  shared_->ring.setSampleLimit(static_cast<std::uint32_t>(kBacklogSeconds * s.rate * s.channels));
  shared_->reset.store(true, std::memory_order_release);
  shared_->running.store(true, std::memory_order_release);
  shared_->stream = stream;
  shared_->cycles.store(0, std::memory_order_relaxed);
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (const int res = pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1);
      res < 0) {
    destroyStream();
    const auto shortage = procfs::descriptorShortage();
    return fail(kAudioHardwareUnspecifiedError,
                ("Could not connect the capture stream: " + std::string(std::strerror(-res)) +
                 (shortage ? " (" + *shortage + ")" : ""))
                    .c_str());
  }
  // Started means flowing: the first cycle comes within the bound, or the start fails (the
  // server is overloaded, or this process has no file descriptor or memory left for the
  // stream's buffers) and is tried again a little later, as after a server restart.
  const char* streamError = nullptr;
  const bool flowing = connection_.waitFor(
      [&] {
        return shared_->stream != stream || shared_->cycles.load(std::memory_order_relaxed) > 0 ||
               pw_stream_get_state(stream, &streamError) == PW_STREAM_STATE_ERROR;
      },
      kFirstCycleMilliseconds);
  if (shared_->stream != stream)
    return fail(kAudioHardwareNotRunningError, connection_.lostReason().empty()
                                                   ? "PipeWire went away while the stream started"
                                                   : connection_.lostReason().c_str());
  if (!flowing || shared_->cycles.load(std::memory_order_relaxed) == 0) {
    const std::string why =
        streamError != nullptr
            ? "The capture stream failed: " + std::string(streamError)
            : "No audio from PipeWire within " + std::to_string(kFirstCycleMilliseconds) + " ms (" +
                  procfs::descriptorShortage().value_or(
                      "the server is overloaded, or this process is out of memory") +
                  ")";
    destroyStream();
    retryLater();
    return fail(kAudioHardwareNotRunningError, why.c_str());
  }
  reported_ = s;
  retryDelay_ = 1.0;
  if (voiceProcessing_) startReference(s.rate, group);
  running_.store(true, std::memory_order_release);
  return true;
}

bool InputEngine::setVoiceProcessingEnabled(bool enabled, std::optional<NSError>* outError) {
  if (running_.load(std::memory_order_acquire)) {
    if (outError != nullptr)
      *outError = NSError("com.apple.coreaudio.avfaudio", kAudioHardwareIllegalOperationError,
                          harkwell::Value::Object{{std::string(NSLocalizedDescriptionKey),
                                                   "voice processing is set before the start"}});
    return false;
  }
  voiceProcessing_ = enabled;
  return true;
}

std::string InputEngine::voiceProcessingDescription() {
  Connection::Lock lock(connection_);
  return voiceProcessing_ ? voiceDescription_ : std::string();
}

std::optional<AVAudioInputNode::VoiceProcessingReport> InputEngine::voiceProcessingReport() {
  if (!voiceProcessing_) return std::nullopt;
  std::lock_guard lock(shared_->statsMutex);
  const EchoStats& a = shared_->earlierStats;
  const EchoStats& b = shared_->currentStats;
  const double far = a.farSeconds + b.farSeconds;
  const double out = a.outputEnergy + b.outputEnergy;
  if (far <= 0) return std::nullopt;
  VoiceProcessingReport report;
  report.farSeconds = far;
  report.reductionDb = 10.0 * std::log10((a.inputEnergy + b.inputEnergy + 1e-12) / (out + 1e-12));
  report.erleDb = b.erleAverage != 0 ? b.erleAverage : a.erleAverage;
  return report;
}

bool InputEngine::startReference(std::uint32_t rate, const std::string& group) {
  const std::string settings =
      std::to_string(rate) + " Hz, " + EchoSettings::fromEnvironment().describe();
  const std::string sink = graph_.defaultSink();
  const GraphNode* node = sink.empty() ? nullptr : graph_.nodeNamed(sink);
  if (node == nullptr) {
    voiceDescription_ = "no speakers to take a reference from yet, " + settings;
    return false;
  }
  pw_properties* props = pw_properties_new(nullptr, nullptr);
  setCommonStreamProperties(props);
  const std::string name = "harkwell-mic-reference-" + std::to_string(::getpid());
  pw_properties_set(props, PW_KEY_NODE_NAME, name.c_str());
  pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, "Harkwell echo reference");
  pw_properties_set(props, "harkwell.role", "reference");
  pw_properties_set(props, PW_KEY_STREAM_CAPTURE_SINK, "true");
  pw_properties_set(props, PW_KEY_TARGET_OBJECT, sink.c_str());
  pw_properties_set(props, PW_KEY_NODE_DONT_RECONNECT, "true");
  pw_properties_set(props, PW_KEY_NODE_GROUP, group.c_str());
  pw_stream* stream = pw_stream_new(connection_.core(), name.c_str(), props);
  if (stream == nullptr) {
    voiceDescription_ = "no reference (the stream could not be made), " + settings;
    return false;
  }
  pw_stream_add_listener(stream, &shared_->refListener, &kReferenceEvents, shared_);
  std::uint8_t buffer[1024];
  const spa_pod* params[1] = {buildFloatFormat(
      buffer, sizeof buffer, std::vector<std::uint32_t>{SPA_AUDIO_CHANNEL_MONO}, rate, true)};
  shared_->refRate.store(rate, std::memory_order_relaxed);
  shared_->refRing.setSampleLimit(static_cast<std::uint32_t>(kBacklogSeconds * rate));
  shared_->refStream = stream;
  shared_->refRunning.store(true, std::memory_order_release);
  const auto flags = static_cast<pw_stream_flags>(
      PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS);
  if (pw_stream_connect(stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) < 0) {
    shared_->refRunning.store(false, std::memory_order_release);
    spa_hook_remove(&shared_->refListener);
    pw_stream_destroy(stream);
    shared_->refStream = nullptr;
    voiceDescription_ = "no reference (the stream could not connect), " + settings;
    return false;
  }
  const std::string label = node->description.empty() ? sink : node->description;
  voiceDescription_ = "reference \"" + label + "\" (" + sink + "), " + settings;
  return true;
}

void InputEngine::stop() {
  {
    Connection::Lock lock(connection_);
    destroyStream();
    running_.store(false, std::memory_order_release);
  }
  drainToTap();
}

void InputEngine::drainToTap() {
  // The stream is gone, so nothing more reaches the ring. What did (at most a buffer's worth
  // plus the cycles not yet taken) still belongs to the tap: a rebuild after a device change
  // must not cut off the last words spoken before it. Bounded as removeTapOnBus is.
  if (std::this_thread::get_id() == shared_->deliveryThread) return;
  std::unique_lock lock(shared_->tapMutex);
  if (shared_->tap == nullptr) return;
  shared_->drain.store(true);
  lock.unlock();
  shared_->wakeup.signal();
  lock.lock();
  const auto deadline = std::chrono::steady_clock::now() + kTapRemovalWait;
  while (shared_->drain.load() && !harkwell::FrameWriter::outputAbandoned() &&
         std::chrono::steady_clock::now() < deadline)
    shared_->tapIdle.wait_for(lock, std::chrono::milliseconds(50));
  shared_->drain.store(false);
}

void InputEngine::destroyStream() {
  shared_->running.store(false, std::memory_order_release);
  shared_->refRunning.store(false, std::memory_order_release);
  if (shared_->refStream != nullptr) {
    spa_hook_remove(&shared_->refListener);
    pw_stream_destroy(shared_->refStream);
    shared_->refStream = nullptr;
  }
  if (shared_->stream == nullptr) return;
  spa_hook_remove(&shared_->listener);
  pw_stream_destroy(shared_->stream);
  shared_->stream = nullptr;
}

void InputEngine::onDisconnecting() {
  destroyStream();
}

void InputEngine::onReconnected() {
  if (!reported_) return;
  // What the server offers now is the reference for the next change: the source it had
  // before the restart means nothing any more, and a change that came while connecting (while
  // changes are not followed) must still count as one.
  reported_ = observed();
  post();
}

void InputEngine::onGraphChanged() {
  if (!reported_ || !connection_.ready()) return;
  const SourceState now = observed();
  if (now == *reported_) return;
  // Reported once per change; the rebuild reads the new state.
  reported_ = now;
  post();
}

void InputEngine::retryLater() {
  const double delay = retryDelay_;
  retryDelay_ = std::min(retryDelay_ * 2.0, 32.0);
  DispatchQueue::main()->asyncAfter(DispatchTime::now() + delay, [token = retry_] {
    std::lock_guard lock(token->mutex);
    if (token->engine != nullptr)
      NotificationCenter::defaultCenter().post(AVAudioEngineConfigurationChangeNotification,
                                               token->engine);
  });
}

void InputEngine::post() {
  NotificationCenter::defaultCenter().post(AVAudioEngineConfigurationChangeNotification,
                                           static_cast<const AVAudioEngine*>(this));
}

void InputEngine::onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state,
                                 const char* error) {
  // A stream that fails after it started (its buffers could not be renegotiated when this
  // process ran out of file descriptors, say) is said, and rebuilt like after a change.
  if (state != PW_STREAM_STATE_ERROR) return;
  auto* shared = static_cast<Shared*>(data);
  harkwell::Log::error("microphone stream failed: " +
                       std::string(error != nullptr ? error : "no reason given"));
  if (InputEngine* engine = shared->owner) engine->post();
}

void InputEngine::onProcess(void* data) {
  auto* shared = static_cast<Shared*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(shared->stream);
  if (b == nullptr) return;
  // One plane per channel; the ring holds each cycle's planes one after another.
  const std::uint32_t channels = std::min<std::uint32_t>(
      {b->buffer->n_datas, shared->channels.load(std::memory_order_acquire), kMaxAudioBuffers});
  const float* planes[kMaxAudioBuffers] = {};
  const std::uint32_t frames = mapPlanes(*b->buffer, channels, planes);
  // Only a cycle that carried audio counts: buffers whose memory never arrived (the server
  // passes it as file descriptors, which a process at its limit loses) come as empty cycles.
  if (frames > 0) shared->cycles.fetch_add(1, std::memory_order_relaxed);
  if (frames > 0 && shared->running.load(std::memory_order_acquire)) {
    pw_time time{};
    const CycleRing::Timing timing =
        pw_stream_get_time_n(shared->stream, &time, sizeof time) == 0
            ? cycleTiming(time, shared->rate.load(std::memory_order_relaxed), true)
            : CycleRing::Timing{};
    shared->ring.push(frames, channels, timing, [&](float* out) {
      for (std::uint32_t c = 0; c < channels; ++c)
        std::memcpy(out + std::size_t{c} * frames, planes[c], std::size_t{frames} * sizeof(float));
    });
    // Woken once per buffer's worth, not every cycle: after each wake-up the delivery thread
    // holds less than a buffer, so this many more frames always complete one.
    shared->framesSinceWake += frames;
    if (shared->framesSinceWake >= shared->wakeEvery.load(std::memory_order_relaxed)) {
      shared->framesSinceWake = 0;
      shared->wakeup.signal();
    }
  }
  pw_stream_queue_buffer(shared->stream, b);
}

void InputEngine::onReferenceProcess(void* data) {
  auto* shared = static_cast<Shared*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(shared->refStream);
  if (b == nullptr) return;
  const float* planes[1] = {};
  const std::uint32_t frames = b->buffer->n_datas > 0 ? mapPlanes(*b->buffer, 1, planes) : 0;
  if (frames > 0 && shared->refRunning.load(std::memory_order_acquire)) {
    pw_time time{};
    const CycleRing::Timing timing =
        pw_stream_get_time_n(shared->refStream, &time, sizeof time) == 0
            ? cycleTiming(time, shared->refRate.load(std::memory_order_relaxed), false)
            : CycleRing::Timing{};
    shared->refRing.push(frames, 1, timing, [&](float* out) {
      std::memcpy(out, planes[0], std::size_t{frames} * sizeof(float));
    });
    if (shared->refAwaited.load(std::memory_order_acquire)) shared->refWakeup.signal();
  }
  pw_stream_queue_buffer(shared->refStream, b);
}

void InputEngine::cancelEcho(Shared* shared, Tap& tap, std::uint32_t frames, std::int64_t time) {
  EchoCanceller& canceller = *tap.canceller;
  float* const* planes = tap.buffer->floatChannelData();
  if (planes == nullptr || frames == 0) return;
  auto pull = [&] {
    CycleRing::Cycle c;
    while (shared->refRing.peek(&c)) {
      canceller.reference(c.samples, c.frames, c.time);
      shared->refRing.release();
    }
  };
  // The reference of the buffer's last moment comes in the same graph cycle as its microphone
  // samples, perhaps a moment after them: wait for it, within a bound.
  const std::int64_t end = time != 0
                               ? time + static_cast<std::int64_t>(std::uint64_t{frames} *
                                                                  1'000'000'000u / canceller.rate())
                               : 0;
  const auto deadline = std::chrono::steady_clock::now() + kReferenceWait;
  for (;;) {
    const std::uint32_t seen = shared->refWakeup.current();
    pull();
    if (end == 0 || canceller.referenceEnd() >= end ||
        !shared->refRunning.load(std::memory_order_acquire) ||
        std::chrono::steady_clock::now() >= deadline)
      break;
    shared->refAwaited.store(true, std::memory_order_release);
    shared->refWakeup.waitFor(seen, std::chrono::milliseconds(5));
  }
  shared->refAwaited.store(false, std::memory_order_release);
  const bool passing = canceller.passingThrough();
  canceller.process(planes[0], frames, time);
  if (canceller.passingThrough() != passing) {
    if (canceller.passingThrough())
      harkwell::Log::info(
          "echo cancellation: the speakers played with no echo heard; the microphone passes as "
          "it is until one is");
    else
      harkwell::Log::info("echo cancellation: an echo is heard " +
                          std::to_string(canceller.stats().delayMs) +
                          " ms after the speakers; cancelling it");
  }
  std::lock_guard lock(shared->statsMutex);
  shared->currentStats = canceller.stats();
}

void InputEngine::deliveryLoop(Shared* shared) {
  ::pthread_setname_np(::pthread_self(), "harkwell-mic");
  std::shared_ptr<Tap> tap;
  std::uint64_t generation = 0;  // of `tap`
  std::uint32_t filled = 0;      // frames in the tap's buffer
  std::uint32_t offset = 0;      // frames of the oldest cycle already taken
  // When the buffer's first frame was heard (0: unknown) and its position in the stream's
  // frames, dropped ones included.
  std::int64_t bufferTime = 0;
  std::uint64_t bufferFrame = 0;
  // Follows a new or removed tap; the mutex only when there was a change.
  auto followTap = [&] {
    if (shared->tapGeneration.load(std::memory_order_acquire) == generation) return;
    std::lock_guard lock(shared->tapMutex);
    tap = shared->tap;
    generation = shared->tapGeneration.load(std::memory_order_relaxed);
    filled = 0;
    // A new canceller starts its own figures; the old one's are kept.
    std::lock_guard stats(shared->statsMutex);
    const EchoStats done = std::exchange(shared->currentStats, EchoStats{});
    shared->earlierStats.farSeconds += done.farSeconds;
    shared->earlierStats.inputEnergy += done.inputEnergy;
    shared->earlierStats.outputEnergy += done.outputEnergy;
    if (done.erleAverage != 0) shared->earlierStats.erleAverage = done.erleAverage;
  };
  // Hands the tap's buffer (its first frames) to the tap block, unless the tap has gone.
  auto deliver = [&](std::uint32_t frames) {
    AVAudioPCMBuffer& buffer = *tap->buffer;
    buffer.setFrameLength(frames);
    const AVAudioTime when{
        static_cast<std::uint64_t>(bufferTime != 0 ? bufferTime : DispatchTime::now().nanoseconds),
        static_cast<double>(bufferFrame)};
    filled = 0;
    if (tap->canceller != nullptr) cancelEcho(shared, *tap, frames, bufferTime);
    // Sequentially consistent with removeTapOnBus(): see there.
    shared->inBlock.store(true);
    if (shared->tapGeneration.load() == generation) tap->block(buffer, when);
    shared->inBlock.store(false);
    if (shared->waiters.load() > 0) {
      std::lock_guard lock(shared->tapMutex);
      shared->tapIdle.notify_all();
    }
  };
  while (shared->alive.load(std::memory_order_acquire)) {
    const std::uint32_t seen = shared->wakeup.current();
    if (shared->reset.exchange(false, std::memory_order_acq_rel)) {
      shared->ring.clear();
      shared->refRing.clear();
      filled = 0;
      offset = 0;
    }
    const bool draining = shared->drain.load(std::memory_order_acquire);
    followTap();
    CycleRing::Cycle c;
    while (shared->ring.peek(&c)) {
      if (c.droppedBefore > 0 && offset == 0) {
        harkwell::Log::error("microphone backlog full: dropped " + droppedText(c) +
                             ") while standard output was blocked");
      }
      followTap();
      // Once the stream has stopped, what it left is taken only when asked for (stop()).
      const bool live =
          tap != nullptr && (draining || shared->running.load(std::memory_order_acquire));
      if (!live) {
        shared->ring.release();
        offset = 0;
        continue;
      }
      AVAudioPCMBuffer& buffer = *tap->buffer;
      const std::uint32_t channels = buffer.format().channelCount();
      const std::uint32_t take = std::min(c.frames - offset, tap->bufferSize - filled);
      if (filled == 0) {
        bufferFrame = c.firstFrame + offset;
        bufferTime = c.time != 0 && c.rate != 0
                         ? c.time + static_cast<std::int64_t>(std::uint64_t{offset} *
                                                              1'000'000'000u / c.rate)
                         : 0;
      }
      float* const* dst = buffer.floatChannelData();
      if (dst != nullptr) {
        // The cycle's planes lie one after another; a tap with more channels than the
        // source repeats its last one.
        for (std::uint32_t ch = 0; ch < channels; ++ch) {
          const std::uint32_t from = std::min(ch, c.channels - 1);
          std::memcpy(dst[ch] + filled, c.samples + std::size_t{from} * c.frames + offset,
                      std::size_t{take} * sizeof(float));
        }
      }
      filled += take;
      offset += take;
      if (offset == c.frames) {
        shared->ring.release();
        offset = 0;
      }
      if (filled == tap->bufferSize) deliver(filled);
    }
    if (draining) {
      if (tap != nullptr && filled > 0) deliver(filled);
      {
        std::lock_guard lock(shared->tapMutex);
        shared->drain.store(false, std::memory_order_release);
      }
      shared->tapIdle.notify_all();
      continue;
    }
    shared->wakeup.wait(seen);
  }
}

}  // namespace platform::pw
