// SPDX-License-Identifier: MIT
#include "Platform/backends/pipewire/EchoCanceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace platform::pw {

namespace {

constexpr std::int64_t kNanos = 1'000'000'000;
// A reference that jumps by more than this from where it ended starts afresh.
constexpr std::int64_t kJumpNanos = 2'000'000;
// The reference ring holds two seconds of far-end audio: at 48000 Hz, 96000 frames.
constexpr std::uint32_t kReferenceSeconds = 2;
// A reference block below this mean square (-60 dBFS) counts as the speakers being silent.
constexpr double kSilentPower = 1e-6;
// The delay search: envelopes of 10 ms blocks over 2 s, delays up to 500 ms, a correlation of
// 0.6 to trust. webrtc's own search goes some 80 ms from where it was told to look within a
// second or two: only a delay beyond that is worth starting it afresh for.
constexpr std::uint32_t kEnvelopeBlocks = 200;
// Delays are tried in 10 ms steps from 0 to 50 blocks; each envelope keeps 200 + 50 blocks so that
// even the largest lag has data.
constexpr int kLatestBlocks = 50;
constexpr double kTrusted = 0.6;
constexpr int kMoveMs = 80;
constexpr double kConvergedDb = 20;
// With the speakers playing this many blocks (6 s) and no echo found, the input passes as it
// is; the change fades over 10 blocks.
constexpr std::uint32_t kNoEchoBlocks = 600;
// A step of 0.1 per 10 ms block completes a full change in 100 ms.
constexpr float kFadeStep = 0.1f;

// This returns a sum of squares, not a mean: callers divide by the block length to get power, or
// add the sums up for the statistics.
double energy(const float* samples, std::uint32_t frames) {
  double sum = 0;
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto s = static_cast<double>(samples[i]);
    sum += s * s;
  }
  return sum;
}

const char* suppressionName(EchoSettings::Suppression s) {
  switch (s) {
    case EchoSettings::Suppression::low:
      return "low";
    case EchoSettings::Suppression::moderate:
      return "moderate";
    case EchoSettings::Suppression::high:
      return "high";
  }
  // Reached only for a value outside the enumeration.
  return "moderate";
}

}  // namespace

std::string EchoSettings::describe() const {
  std::string s = std::string(suppressionName(suppression)) + " suppression";
  s += extendedFilter ? ", extended filter" : ", standard filter";
  s += delayAgnostic ? ", delay-agnostic" : ", reported delay";
  s += ", echo looked for from " + std::to_string(delayMs) + " ms";
  s += noiseSuppression ? ", noise suppression" : ", no noise suppression";
  s += gainControl ? ", gain control" : ", no gain control";
  s += highPass ? ", high-pass filter" : ", no high-pass filter";
  return s;
}

// Example: "delay=120,noise=0,foo" sets the delay to 120 ms and turns noise suppression off; pairs
// without '=' and unknown keys are skipped, and an unknown suppression word changes nothing.
EchoSettings EchoSettings::with(std::string_view text) const {
  EchoSettings s = *this;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view pair = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = pair.substr(0, equals);
    const std::string_view value = pair.substr(equals + 1);
    const bool on = value == "1";
    if (key == "delay") {
      int ms = 0;
      for (const char c : value)
        ms = c >= '0' && c <= '9' && ms <= 500 ? ms * 10 + (c - '0') : 1000;
      if (!value.empty() && ms <= 500) s.delayMs = ms;
    } else if (key == "suppression") {
      if (value == "low") s.suppression = Suppression::low;
      if (value == "moderate") s.suppression = Suppression::moderate;
      if (value == "high") s.suppression = Suppression::high;
    } else if (value != "0" && value != "1") {
      continue;
    } else if (key == "extended") {
      s.extendedFilter = on;
    } else if (key == "agnostic") {
      s.delayAgnostic = on;
    } else if (key == "noise") {
      s.noiseSuppression = on;
    } else if (key == "gain") {
      s.gainControl = on;
    } else if (key == "highpass") {
      s.highPass = on;
    }
  }
  return s;
}

EchoSettings EchoSettings::fromEnvironment() {
  const char* text = std::getenv("HARKWELL_ECHO_SETTINGS");
  // The text is parsed over the defaults, so any key it does not name keeps its default.
  return text != nullptr ? EchoSettings{}.with(text) : EchoSettings{};
}

bool EchoCanceller::supportsRate(std::uint32_t rate) {
  return rate == 16000 || rate == 32000 || rate == 48000;
}

std::unique_ptr<EchoCanceller> EchoCanceller::make(std::uint32_t rate, const EchoSettings& settings,
                                                   std::string* why) {
  auto fail = [&](std::string reason) -> std::unique_ptr<EchoCanceller> {
    if (why != nullptr) *why = std::move(reason);
    return nullptr;
  };
  // These are the rates supportsRate() accepts; any other rate fails, with the reason in `why`
  // when it is given.
  if (!supportsRate(rate))
    return fail("echo cancellation runs at 16000, 32000 or 48000 Hz, not " + std::to_string(rate) +
                " Hz");
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(settings.extendedFilter));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(settings.delayAgnostic));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  if (apm == nullptr) return fail("webrtc audio processing could not be created");

  const int hz = static_cast<int>(rate);
  // Capture input and output, and far-end input and output, are each one non-interleaved channel
  // at the same rate.
  webrtc::ProcessingConfig streams = {{
      webrtc::StreamConfig(hz, 1, false),
      webrtc::StreamConfig(hz, 1, false),
      webrtc::StreamConfig(hz, 1, false),
      webrtc::StreamConfig(hz, 1, false),
  }};
  if (apm->Initialize(streams) != webrtc::AudioProcessing::kNoError)
    return fail("webrtc audio processing refused " + std::to_string(rate) + " Hz mono");

  webrtc::EchoCancellation* aec = apm->echo_cancellation();
  aec->enable_drift_compensation(false);
  switch (settings.suppression) {
    case EchoSettings::Suppression::low:
      aec->set_suppression_level(webrtc::EchoCancellation::kLowSuppression);
      break;
    case EchoSettings::Suppression::moderate:
      aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
      break;
    case EchoSettings::Suppression::high:
      aec->set_suppression_level(webrtc::EchoCancellation::kHighSuppression);
      break;
  }
  // Metrics are enabled so that process() can read the echo return loss enhancement each second.
  aec->enable_metrics(true);
  if (aec->Enable(true) != webrtc::AudioProcessing::kNoError)
    return fail("webrtc's echo canceller could not be enabled");
  apm->high_pass_filter()->Enable(settings.highPass);
  // The noise suppression level and the gain mode are fixed; the settings only switch each one on
  // or off.
  apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate);
  apm->noise_suppression()->Enable(settings.noiseSuppression);
  apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
  apm->gain_control()->Enable(settings.gainControl);
  // release() hands the processor over only after every step above has succeeded; on an earlier
  // failure the unique_ptr frees it.
  return std::unique_ptr<EchoCanceller>(new EchoCanceller(rate, settings.delayMs, apm.release()));
}

// block_ is 10 ms of frames (480 at 48000 Hz), the unit process() works in; far_ and in_ each hold
// one block.
EchoCanceller::EchoCanceller(std::uint32_t rate, int delayMs, webrtc::AudioProcessing* apm)
    : rate_(rate),
      delayMs_(delayMs),
      block_(rate / 100),
      apm_(apm),
      ring_(std::size_t{rate} * kReferenceSeconds),
      far_(block_),
      in_(block_),
      farEnvelope_(kEnvelopeBlocks + kLatestBlocks),
      micEnvelope_(kEnvelopeBlocks + kLatestBlocks) {}

EchoCanceller::~EchoCanceller() = default;

std::int64_t EchoCanceller::headTime() const {
  return endTime_ - static_cast<std::int64_t>(std::uint64_t{size_} * kNanos / rate_);
}

// The count is clamped to what is held, so dropping more than that just empties the ring.
void EchoCanceller::drop(std::uint32_t frames) {
  frames = std::min(frames, size_);
  head_ = static_cast<std::uint32_t>((head_ + frames) % ring_.size());
  size_ -= frames;
}

void EchoCanceller::reference(const float* samples, std::uint32_t frames, std::int64_t time) {
  if (frames == 0) return;
  const auto capacity = static_cast<std::uint32_t>(ring_.size());
  // A chunk more than 2 ms from where the held reference ended does not line up with it, so the
  // held frames are discarded.
  if (time != 0 && endTime_ != 0 && std::llabs(time - endTime_) > kJumpNanos) {
    head_ = 0;
    size_ = 0;
  }
  // An empty ring takes its timing from this chunk; with time 0 the previous end time is kept and
  // just extended.
  if (time != 0 && size_ == 0) endTime_ = time;
  // Only the newest capacity frames of an oversized chunk can be kept.
  if (frames > capacity) {
    samples += frames - capacity;
    frames = capacity;
  }
  // The oldest frames make room, so the ring holds the most recent two seconds.
  if (size_ + frames > capacity) drop(size_ + frames - capacity);
  for (std::uint32_t i = 0; i < frames; ++i) ring_[(head_ + size_ + i) % capacity] = samples[i];
  size_ += frames;
  endTime_ += static_cast<std::int64_t>(std::uint64_t{frames} * kNanos / rate_);
}

void EchoCanceller::takeReference(float* out, std::int64_t time) {
  std::uint32_t lead = 0;  // zeros before the reference starts
  if (time != 0 && size_ > 0) {
    // This is how many frames the oldest held reference lies before the block's start. Example at
    // 48000 Hz: -240 (head 5 ms late) gives 240 leading zeros and then 240 reference frames, while
    // +240 drops 240 stale frames first.
    const std::int64_t offset = (time - headTime()) * rate_ / kNanos;
    if (offset > 0) drop(static_cast<std::uint32_t>(std::min<std::int64_t>(offset, size_)));
    if (offset < 0) lead = static_cast<std::uint32_t>(std::min<std::int64_t>(-offset, block_));
  }
  std::fill(out, out + lead, 0.0f);
  // Whatever the ring lacks is padded with zeros, and the frames used are dropped so that the next
  // block continues after them.
  const std::uint32_t take = std::min(block_ - lead, size_);
  const auto capacity = static_cast<std::uint32_t>(ring_.size());
  for (std::uint32_t i = 0; i < take; ++i) out[lead + i] = ring_[(head_ + i) % capacity];
  std::fill(out + lead + take, out + block_, 0.0f);
  drop(take);
}

void EchoCanceller::process(float* samples, std::uint32_t frames, std::int64_t time) {
  const webrtc::StreamConfig mono(static_cast<int>(rate_), 1, false);
  // Only whole blocks are processed: at 48000 Hz, 1024 frames give two blocks and the last 64
  // frames are left as they are.
  for (std::uint32_t at = 0; at + block_ <= frames; at += block_) {
    const std::int64_t blockTime =
        time != 0 ? time + static_cast<std::int64_t>(std::uint64_t{at} * kNanos / rate_) : 0;
    // Each block's far end reaches webrtc before the capture block it may have echoed into.
    takeReference(far_.data(), blockTime);
    float* farPlanes[1] = {far_.data()};
    apm_->ProcessReverseStream(farPlanes, mono, mono, farPlanes);

    float* block = samples + at;
    // The raw input is copied because the output overwrites `samples` in place; the copy serves
    // the error fallback, the pass-through mix, the envelope and the statistics.
    std::memcpy(in_.data(), block, std::size_t{block_} * sizeof(float));
    const float* inPlanes[1] = {in_.data()};
    float* outPlanes[1] = {block};
    // The delay is given for every block because findDelay() may change delayMs_ between blocks.
    apm_->set_stream_delay_ms(delayMs_);
    // On failure the block keeps its raw input rather than whatever the call left in it.
    if (apm_->ProcessStream(inPlanes, mono, mono, outPlanes) != webrtc::AudioProcessing::kNoError)
      std::memcpy(block, in_.data(), std::size_t{block_} * sizeof(float));

    const bool farPlays = energy(far_.data(), block_) / block_ > kSilentPower;
    // Blocks with the speakers playing are counted until echo is heard; after 600 of them (6 s)
    // with none, the input passes through, and echo heard later ends that.
    if (farPlays && !echoHeard_ && farNoEcho_ < kNoEchoBlocks) ++farNoEcho_;
    passThrough_ = !echoHeard_ && farNoEcho_ >= kNoEchoBlocks;
    passInput(block);

    // Per-block RMS values of the reference and of the raw input go into 250-slot rings indexed by
    // block count; the raw input, not webrtc's output, is what carries the echo being searched
    // for.
    const std::size_t slot = blocks_ % farEnvelope_.size();
    farEnvelope_[slot] = static_cast<float>(std::sqrt(energy(far_.data(), block_) / block_));
    micEnvelope_[slot] = static_cast<float>(std::sqrt(energy(in_.data(), block_) / block_));

    // Only blocks with the speakers playing count, so the input-over-output ratio covers only time
    // when there was something to remove.
    if (farPlays) {
      stats_.farSeconds += 0.01;
      stats_.inputEnergy += energy(in_.data(), block_);
      stats_.outputEnergy += energy(block, block_);
      recentIn_ += energy(in_.data(), block_);
      recentOut_ += energy(block, block_);
    }
    // The delay is searched every 50 blocks (0.5 s), and webrtc's average ERLE is read every 100
    // blocks (1 s).
    if (++blocks_ % 50 == 0) findDelay();
    if (blocks_ % 100 == 0) {
      webrtc::EchoCancellation::Metrics metrics{};
      if (apm_->echo_cancellation()->GetMetrics(&metrics) == webrtc::AudioProcessing::kNoError)
        stats_.erleAverage = metrics.echo_return_loss_enhancement.average;
    }
  }
}

void EchoCanceller::passInput(float* block) {
  // Mixes the input into webrtc's output by `rawShare_`, which moves a step a block toward
  // where it should be: all input while passing through, none otherwise.
  const float target = passThrough_ ? 1.0f : 0.0f;
  const float from = rawShare_;
  const float to =
      from < target ? std::min(target, from + kFadeStep) : std::max(target, from - kFadeStep);
  rawShare_ = to;
  // With no raw share before or after, webrtc's output stands as it is.
  if (from == 0.0f && to == 0.0f) return;
  for (std::uint32_t i = 0; i < block_; ++i) {
    // The share ramps linearly across the block, for example from 0 to 0.1 over 480 samples, so
    // the mix changes without a step; at a share of 1 the block is the raw input.
    const float share = from + (to - from) * static_cast<float>(i) / static_cast<float>(block_);
    block[i] = share * in_[i] + (1.0f - share) * block[i];
  }
}

void EchoCanceller::findDelay() {
  // What the last half second removed while the speakers played.
  const bool converged =
      recentIn_ > 0 &&
      10.0 * std::log10((recentIn_ + 1e-12) / (recentOut_ + 1e-12)) >= kConvergedDb;
  recentIn_ = 0;
  recentOut_ = 0;
  const std::size_t size = farEnvelope_.size();
  // Until 250 blocks have passed the rings are not full, and the largest lag would read slots
  // never written.
  if (blocks_ < size) return;
  // Pearson correlation of the input's envelope over the last kEnvelopeBlocks with the
  // reference's `lag` blocks earlier.
  double best = -1;
  int bestLag = 0;
  for (int lag = 0; lag <= kLatestBlocks; ++lag) {
    double sf = 0, sm = 0, sff = 0, smm = 0, sfm = 0;
    for (std::uint32_t i = 0; i < kEnvelopeBlocks; ++i) {
      // Each mic block and its lagged far block lie within the last 250 blocks, so neither has
      // been overwritten in the ring.
      const std::uint64_t micBlock = blocks_ - 1 - i;
      const auto f =
          static_cast<double>(farEnvelope_[(micBlock - static_cast<std::uint64_t>(lag)) % size]);
      const auto m = static_cast<double>(micEnvelope_[micBlock % size]);
      sf += f;
      sm += m;
      sff += f * f;
      smm += m * m;
      sfm += f * m;
    }
    const double n = kEnvelopeBlocks;
    const double varF = sff - sf * sf / n;
    const double varM = smm - sm * sm / n;
    // A silent window ends the search and keeps the previous candidate, unlike a weak correlation,
    // which clears it.
    if (varF <= 1e-12 || varM <= 1e-12) return;  // one of them silent: nothing to learn
    const double r = (sfm - sf * sm / n) / std::sqrt(varF * varM);
    if (r > best) {
      best = r;
      bestLag = lag;
    }
  }
  if (best < kTrusted) {
    candidateMs_ = -1;
    return;
  }
  // Each lag is one 10 ms block, so lag 19 is 190 ms.
  const int found = bestLag * 10;
  // Acted on when two searches half a second apart agree.
  const bool agreed = candidateMs_ >= 0 && std::abs(candidateMs_ - found) <= 20;
  candidateMs_ = found;
  if (!agreed) return;
  stats_.delayMs = found;
  echoHeard_ = true;
  // Nor is one webrtc has already found: it removes echo well where it is.
  if (std::abs(found - delayMs_) < kMoveMs || converged) return;
  // webrtc takes the reported delay as its starting point only: it starts afresh from there.
  delayMs_ = found;
  apm_->Initialize();
}

}  // namespace platform::pw
