// SPDX-License-Identifier: MIT
// The audio engine and its input node on PipeWire: a capture stream on the default source,
// delivered to the input tap on a thread of the backend in buffers of the requested size.
//
// The engine posts its configuration-change notification when the default source changes,
// when the source disappears or appears, and when its format changes, and after the server
// came back from a restart.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "Platform/avfaudio/AVFAudio.h"
#include "Platform/backends/pipewire/CycleRing.h"
#include "Platform/backends/pipewire/EchoCanceller.h"
#include "Platform/backends/pipewire/PwApi.h"
#include "Platform/backends/pipewire/Wakeup.h"

namespace platform::pw {

class Connection;
class Graph;

// What the input node reports: the default source's name, rate and channels (rate 0: none).
struct SourceState {
  std::string name;
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
  bool monitor = false;   // the default "source" is a sink's monitor
  std::string reference;  // with voice processing: the default sink, what it works against
  friend bool operator==(const SourceState&, const SourceState&) = default;
};
SourceState currentSource(const Graph& graph);

class InputEngine final : public AVAudioEngine, public AVAudioInputNode {
 public:
  InputEngine(Connection& connection, Graph& graph);
  ~InputEngine() override;

  // AVAudioEngine
  AVAudioInputNode& inputNode() override { return *this; }
  bool isRunning() override { return running_.load(std::memory_order_acquire); }
  void stop() override;
  bool startAndReturnError(std::optional<NSError>* outError) override;

  // AVAudioInputNode
  void removeTapOnBus(AVAudioNodeBus bus) override;
  // The default source as the graph knows it. When it knows of none, it also asks the server
  // for the defaults afresh (Graph::rebindDefaults): a binding can miss the change that
  // plugged one in, and the fresh defaults arrive as a graph change that rebuilds the engine.
  AVAudioFormat outputFormatForBus(AVAudioNodeBus bus) override;
  void installTapOnBus(AVAudioNodeBus bus, std::uint32_t bufferSize, const AVAudioFormat& format,
                       AVAudioNodeTapBlock block) override;
  // Voice processing: the microphone, mono, with webrtc's echo canceller run against the
  // default sink's monitor (everything the speakers play), both captured in one node group so
  // that they run in the same graph cycles. Its rate is the graph's when webrtc takes it, else
  // 48 kHz. A change of the default sink rebuilds the engine, as one of the source does.
  bool setVoiceProcessingEnabled(bool enabled, std::optional<NSError>* outError) override;
  bool isVoiceProcessingEnabled() override { return voiceProcessing_.load(); }
  std::string voiceProcessingDescription() override;
  std::optional<VoiceProcessingReport> voiceProcessingReport() override;

  // Loop thread, loop lock held.
  void onGraphChanged();   // posts the notification when the source changed
  void onDisconnecting();  // the stream is gone with the connection
  void onReconnected();    // posts the notification

 private:
  // A start that found the server but no audio asks to be tried again later, by the
  // configuration-change notification a server restart gives: after 1 s, then twice as long
  // each time up to 32 s, until a start succeeds. The token outlives the engine for the
  // delayed post, which it stops once the engine has gone.
  void retryLater();
  struct RetryToken {
    std::mutex mutex;
    const AVAudioEngine* engine = nullptr;
  };
  std::shared_ptr<RetryToken> retry_ = std::make_shared<RetryToken>();
  double retryDelay_ = 1.0;  // main thread

  // The source as this engine follows it: with voice processing, the sink it works against.
  SourceState observed() const;  // loop lock held

  struct Tap {
    AVAudioNodeTapBlock block;
    std::unique_ptr<AVAudioPCMBuffer> buffer;  // used by the delivery thread only
    std::uint32_t bufferSize = 0;
    std::unique_ptr<EchoCanceller> canceller;  // with voice processing; the delivery thread's
  };
  // What the stream's real-time callback and the delivery thread reach (see ~InputEngine).
  struct Shared {
    CycleRing ring{1u << 18, 2048};
    Wakeup wakeup;
    std::atomic<bool> running{false};
    std::atomic<std::uint64_t> cycles{0};  // buffers with audio the current stream has had
    InputEngine* owner = nullptr;          // loop thread; the stream goes before the engine
    std::atomic<bool> reset{false};
    // Set by stop(): the delivery thread hands what arrived before it (the ring, and a
    // buffer filled only in part) to the tap, then clears it (under tapMutex).
    std::atomic<bool> drain{false};
    std::atomic<std::uint32_t> channels{1};
    std::atomic<std::uint32_t> rate{0};  // the stream's frames a second
    // The delivery thread is woken once this many frames have arrived (a tap buffer).
    std::atomic<std::uint32_t> wakeEvery{1};
    std::uint32_t framesSinceWake = 0;  // PipeWire's thread
    std::atomic<bool> alive{true};
    pw_stream* stream = nullptr;  // loop lock
    spa_hook listener{};

    // The tap is replaced under tapMutex, and each replacement counts in tapGeneration: the
    // delivery thread compares the count per cycle and takes the mutex only when it moved.
    std::mutex tapMutex;
    std::condition_variable tapIdle;
    std::shared_ptr<Tap> tap;  // tapMutex
    std::atomic<std::uint64_t> tapGeneration{0};
    // The delivery thread is inside the tap block; removeTapOnBus() waits for it to leave
    // (waiters counts who waits, so that leaving takes the mutex only when someone does).
    std::atomic<bool> inBlock{false};
    std::atomic<int> waiters{0};
    std::thread::id deliveryThread;

    // Voice processing's reference: the default sink's monitor, in its own ring; the delivery
    // thread waits (briefly) for the cycle that completes a buffer's reference, and asks for a
    // wake-up from the reference's callback while it does.
    CycleRing refRing{1u << 17, 1024};
    Wakeup refWakeup;
    std::atomic<bool> refAwaited{false};
    std::atomic<bool> refRunning{false};
    pw_stream* refStream = nullptr;  // loop lock
    spa_hook refListener{};
    std::atomic<std::uint32_t> refRate{0};
    // What the cancellers measured: those of earlier taps, and the current one's.
    std::mutex statsMutex;
    EchoStats earlierStats;
    EchoStats currentStats;
  };
  // On the delivery thread: removes the echo from the tap's buffer (its first `frames`).
  static void cancelEcho(Shared* shared, Tap& tap, std::uint32_t frames, std::int64_t time);
  static void onReferenceProcess(void* data);
  static const pw_stream_events kReferenceEvents;
  bool startReference(std::uint32_t rate, const std::string& group);  // loop lock held
  static void deliveryLoop(Shared* shared);

  static void onStateChanged(void* data, pw_stream_state old, pw_stream_state state,
                             const char* error);
  static void onProcess(void* data);
  static const pw_stream_events kStreamEvents;
  void destroyStream();  // loop lock held
  void drainToTap();     // loop lock not held
  void post();

  Connection& connection_;
  Graph& graph_;
  Shared* shared_;
  std::thread delivery_;

  std::atomic<bool> running_{false};
  std::optional<SourceState> reported_;       // loop lock; what the node last reported
  std::atomic<bool> voiceProcessing_{false};  // set while stopped
  std::string voiceDescription_;              // loop lock
};

}  // namespace platform::pw
