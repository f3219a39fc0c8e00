// SPDX-License-Identifier: MIT
// Echo cancellation for the input node's voice processing: webrtc's audio processing run on
// the microphone against what the speakers played (the reference), both mono, in 10 ms
// blocks, lined up by the time each sample was heard or played.
//
// Used on one thread (the input engine's delivery thread); nothing here runs on PipeWire's
// real-time thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace platform::pw {

struct EchoSettings {
  enum class Suppression { low, moderate, high };
  Suppression suppression = Suppression::low;
  bool extendedFilter = true;  // a longer filter, for echo paths of a few hundred ms
  bool delayAgnostic = true;   // finds the delay itself instead of trusting reported latencies
  // Where webrtc starts its search for the echo, in ms after the reference, until the
  // canceller has found the echo's delay itself (its search is slow to go far from there).
  int delayMs = 0;
  bool noiseSuppression = false;
  bool gainControl = false;
  bool highPass = false;
  // In words, for the start-up line.
  std::string describe() const;
  // These settings changed by `text`: comma-separated key=value pairs (suppression=low,
  // moderate or high; extended, agnostic, noise, gain, highpass = 0 or 1; delay = ms from 0
  // to 500). What it does not
  // know is left as it was.
  EchoSettings with(std::string_view text) const;
  // The defaults, changed by HARKWELL_ECHO_SETTINGS when it is set: for measuring the modes.
  static EchoSettings fromEnvironment();
};

// What the canceller measured: while the speakers played, the input's power and the output's.
struct EchoStats {
  double farSeconds = 0;  // of microphone input processed while the reference was not silent
  double inputEnergy = 0;
  double outputEnergy = 0;
  int erleAverage = 0;  // webrtc's own long-term figure, dB (0 until it has one)
  int delayMs = -1;     // the echo's delay as found from the envelopes (-1: not yet)
};

class EchoCanceller {
 public:
  // Rates webrtc processes: 16000, 32000 and 48000 Hz.
  static bool supportsRate(std::uint32_t rate);
  // Null, with the reason in `why`, when webrtc cannot be set up at this rate.
  static std::unique_ptr<EchoCanceller> make(std::uint32_t rate, const EchoSettings& settings,
                                             std::string* why);
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  std::uint32_t rate() const { return rate_; }
  std::uint32_t blockFrames() const { return block_; }

  // What the speakers played: `frames` samples, the first one at `time` (monotonic ns; 0:
  // right after the previous ones). A jump of more than 2 ms from where the previous ones
  // ended starts the reference afresh. Holds up to 2 s; older samples make room.
  void reference(const float* samples, std::uint32_t frames, std::int64_t time);
  // The monotonic time just after the newest reference sample (0: none yet).
  std::int64_t referenceEnd() const { return endTime_; }

  // Removes the echo from `frames` microphone samples in place, the first one heard at `time`
  // (0: unknown, then the reference is taken in the order it came). Whole 10 ms blocks are
  // processed; a shorter tail (only at the end of a stream) passes unchanged.
  //
  // The echo comes some time after the reference (the speakers' and the microphone's
  // buffers, the room): webrtc's own search finds a few tens of ms in a second or two, but
  // takes tens of seconds to go as far as 150 ms. So the canceller finds the delay itself,
  // from the correlation of the two signals' envelopes, and tells webrtc where to look.
  //
  // Where the microphone never hears the speakers (headphones), webrtc's suppressor still
  // takes a decibel or two from the voice while the far end talks. Once the speakers have
  // played for a few seconds with no echo found, the microphone passes as it is (faded over
  // 100 ms), until an echo is found: from then on, for this canceller's life, it is
  // cancelled. webrtc keeps learning meanwhile.
  void process(float* samples, std::uint32_t frames, std::int64_t time);
  // The microphone passes as it is: the speakers played and no echo was heard.
  bool passingThrough() const { return passThrough_; }

  const EchoStats& stats() const { return stats_; }
  // How far after the reference webrtc is told to look for the echo now.
  int delayHintMs() const { return delayMs_; }

 private:
  EchoCanceller(std::uint32_t rate, int delayMs, webrtc::AudioProcessing* apm);
  // Fills `out` (one block) with the reference from `time` on; zeros where there is none.
  void takeReference(float* out, std::int64_t time);
  void drop(std::uint32_t frames);
  // webrtc's output in `block` with the input mixed in, as passing through asks.
  void passInput(float* block);
  // Every half second: the echo's delay from the envelopes of the last seconds.
  void findDelay();
  std::int64_t headTime() const;

  std::uint32_t rate_;
  int delayMs_;
  std::uint32_t block_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;
  std::vector<float> ring_;  // the reference, `size_` samples from `head_` on, wrapping
  std::uint32_t head_ = 0;
  std::uint32_t size_ = 0;
  std::int64_t endTime_ = 0;
  std::vector<float> far_;  // one block of reference
  std::vector<float> in_;   // one block of input, kept for the figures
  std::uint64_t blocks_ = 0;
  // One amplitude per block of the reference and of the input, the last few seconds.
  std::vector<float> farEnvelope_;
  std::vector<float> micEnvelope_;
  int candidateMs_ = -1;  // the last search's result, applied once the next one agrees
  double recentIn_ = 0;   // input and output energy since the last search, speakers playing
  double recentOut_ = 0;
  bool echoHeard_ = false;       // a search found the echo (for good)
  std::uint32_t farNoEcho_ = 0;  // blocks of the speakers playing before that
  bool passThrough_ = false;     // no echo heard while they played: the input goes out
  float rawShare_ = 0;           // of the input in the output, fading to 1 or to 0
  EchoStats stats_;
};

}  // namespace platform::pw
