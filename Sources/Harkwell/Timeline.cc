// SPDX-License-Identifier: MIT
#include "Timeline.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

#include "HarkwellCore/NeverDestroyed.h"
#include "HarkwellCore/Protocol.h"
#include "Platform/AudioBackend.h"
#include "Platform/dispatch/Dispatch.h"

namespace harkwell {

namespace {

constexpr double kOutputRate = 16000.0;
// A piece that belongs this far after what was written starts a gap (10 ms); one that
// belongs this far before it overlaps and is cut. Closer than that is jitter or drift.
constexpr double kGapSamples = 160.0;
// A source's first cycles, and those of a stream made anew, may still run on another clock (a
// stream joins its driver after its first cycle): what they leave unexplained is part of its
// start, or of what made it anew.
constexpr double kStartingSamples = 8000.0;
// Where on the timeline, in output samples, the input's first frame was heard.
double heardAt(const InputStamp& input) {
  return static_cast<double>(input.hostTime - timeline::origin()) * kOutputRate / 1e9;
}

// Drift is taken up once the smoothed distance passes a millisecond.
constexpr double kSlipSamples = 16.0;
constexpr double kDriftSmoothing = 1.0 / 8.0;
// A distance past 2 ms that this many pieces in a row show is a step, taken up at once.
constexpr double kStepSamples = 32.0;
constexpr int kStepPieces = 3;
// A step behind the clock is filled with at most this much silence (10 ms) in one place.
constexpr std::uint64_t kMaxStepSilence = 160;
// A jump ahead of up to this many of a piece's own lengths, with no cause, may be a late stamp.
constexpr double kLateStampPieces = 1.5;
// Room for the piece that waits, so that waiting allocates nothing (a tap cycle or a
// microphone buffer is well under it).
constexpr std::size_t kWaitingRoom = 8192;
// How long after its cause a gap may still begin (the input heard after it, in ns): a device
// rebuild or a restart takes well under this to deliver again, or ends in a gap of its own.
constexpr std::int64_t kCauseLife = 2'000'000'000;

std::atomic<bool> enabledFlag{false};
std::atomic<std::int64_t> originTime{0};
std::atomic<bool> openFlag{false};

struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
};
NeverDestroyed<Gate> gate;

// Start-up writes "ready" well within this; a start that waits on a capture thread (which
// nothing does but a failing one removing its tap) cannot hang on it for longer.
constexpr auto kOpenWait = std::chrono::seconds(10);

void waitUntilOpen() {
  if (openFlag.load(std::memory_order_acquire)) return;
  std::unique_lock lock(gate->mutex);
  gate->opened.wait_for(lock, kOpenWait, [] { return openFlag.load(std::memory_order_acquire); });
}

// How strongly a pending cause explains a gap; a weaker one never replaces a stronger.
int strength(GapReason reason) {
  switch (reason) {
    case GapReason::serverRestart:
      return 4;
    case GapReason::noDevice:
      return 3;
    case GapReason::deviceChange:
      return 2;
    case GapReason::convertError:
      return 1;
    default:
      return 0;
  }
}

}  // namespace

std::string_view gapReasonName(GapReason reason) {
  switch (reason) {
    case GapReason::start:
      return "start";
    case GapReason::noDevice:
      return "no_device";
    case GapReason::deviceChange:
      return "device_change";
    case GapReason::serverRestart:
      return "server_restart";
    case GapReason::backlog:
      return "backlog";
    case GapReason::convertError:
      return "convert_error";
    case GapReason::dropout:
      return "dropout";
  }
  return "dropout";
}

namespace timeline {

void enable(std::int64_t origin) {
  originTime.store(origin, std::memory_order_release);
  enabledFlag.store(true, std::memory_order_release);
}

bool enabled() {
  return enabledFlag.load(std::memory_order_acquire);
}

std::int64_t origin() {
  return originTime.load(std::memory_order_acquire);
}

void open() {
  {
    std::lock_guard lock(gate->mutex);
    openFlag.store(true, std::memory_order_release);
  }
  gate->opened.notify_all();
}

}  // namespace timeline

SourceTimeline::SourceTimeline(FrameTag tag, std::string_view source)
    : tag_(tag), source_(source), restarts_(platform::audioBackend().audioSystemRestarts()) {
  waitingSamples_.reserve(kWaitingRoom);
}

void SourceTimeline::expect(GapReason reason, std::int64_t since) {
  int current = pendingReason_.load(std::memory_order_acquire);
  while (current < 0 || strength(reason) >= strength(static_cast<GapReason>(current))) {
    if (pendingReason_.compare_exchange_weak(current, static_cast<int>(reason),
                                             std::memory_order_acq_rel)) {
      pendingSince_.store(since, std::memory_order_release);
      return;
    }
  }
}

void SourceTimeline::device(const std::string& name) {
  pendingDevice_ = name;
}

void SourceTimeline::noticeRestart() {
  // A restart explains a gap after the input heard so far.
  const std::uint64_t restarts = platform::audioBackend().audioSystemRestarts();
  if (restarts == restarts_) return;
  restarts_ = restarts;
  expect(GapReason::serverRestart, lastHeard_);
}

void SourceTimeline::expireCauses(const InputStamp& input) {
  // A cause that no gap came of within a while of it explains nothing later.
  int pending = pendingReason_.load(std::memory_order_acquire);
  if (pending >= 0 && input.hostTime > pendingSince_.load(std::memory_order_acquire) + kCauseLife)
    pendingReason_.compare_exchange_strong(pending, -1, std::memory_order_acq_rel);
  lastHeard_ = input.hostTime;
}

GapReason SourceTimeline::reasonFor(const InputStamp& input, bool first) {
  // A pending cause explains the gap before the first input heard after it (what a source
  // still hands over from before it comes without a gap and leaves it pending).
  int pending = pendingReason_.load(std::memory_order_acquire);
  if (pending >= 0 && input.hostTime > pendingSince_.load(std::memory_order_acquire))
    pendingReason_.compare_exchange_strong(pending, -1, std::memory_order_acq_rel);
  else
    pending = -1;

  if (pending >= 0) return static_cast<GapReason>(pending);
  if (first || static_cast<double>(written_ - startedAt_) < kStartingSamples)
    return GapReason::start;
  // A stream made again after a restart or for another device settles the same way as at
  // start: a jump in its first cycles is still the work of that cause.
  if (settling_ && static_cast<double>(written_ - settledFrom_) < kStartingSamples)
    return settleReason_;
  if (input.deviceFrame > nextFrame_ + 0.5) return GapReason::backlog;
  return GapReason::dropout;
}

void SourceTimeline::write(std::span<const std::int16_t> samples, const InputStamp& input) {
  waitUntilOpen();
  if (!(input.rate > 0)) {
    writeTail(samples);
    return;
  }
  placeWaiting(&input);
  if (mayBeLateStamp(input)) {
    waitingSamples_.assign(samples.begin(), samples.end());
    waitingInput_ = input;
    waiting_ = true;
    return;
  }
  place(samples, input);
}

bool SourceTimeline::mayBeLateStamp(const InputStamp& input) const {
  // Only within a running stream whose device frames follow on, with no cause pending and no
  // restart since the last piece: anything else has its reason, and its gap is written at once.
  if (!started_ || static_cast<double>(written_ - startedAt_) < kStartingSamples) return false;
  if (input.deviceFrame > nextFrame_ + 0.5) return false;
  if (pendingReason_.load(std::memory_order_acquire) >= 0) return false;
  if (platform::audioBackend().audioSystemRestarts() != restarts_) return false;
  const double heard = heardAt(input);
  const double distance = heard - held_ - static_cast<double>(written_);
  const double length = input.frames * kOutputRate / input.rate;
  return distance >= kGapSamples && distance <= kLateStampPieces * length;
}

void SourceTimeline::placeWaiting(const InputStamp* next) {
  if (!waiting_) return;
  waiting_ = false;
  InputStamp input = waitingInput_;
  // The next piece heard less than half the waiting one's length after it: the waiting one's
  // stamp was late, and it follows what was written.
  const double length = input.frames * 1e9 / input.rate;
  if (next != nullptr && static_cast<double>(next->hostTime - input.hostTime) < 0.5 * length)
    input.hostTime = timeline::origin() +
                     std::llround((static_cast<double>(written_) + held_) * 1e9 / kOutputRate);
  place(waitingSamples_, input);
}

void SourceTimeline::place(std::span<const std::int16_t> samples, const InputStamp& input) {
  // Where the input's first frame belongs, and where the first of these samples does: what
  // the converter held back of earlier input comes out first.
  const double heard = heardAt(input);
  const double heldBefore = held_;
  const double target = heard - heldBefore;
  held_ += input.frames * kOutputRate / input.rate - static_cast<double>(samples.size());
  const bool first = !started_;
  started_ = true;
  noticeRestart();
  const double distance = target - static_cast<double>(written_);
  const bool gap = distance >= (first ? 0.5 : kGapSamples);
  // The cause is looked up before the stale ones expire: a gap as long as a cause's life
  // still has its cause.
  const GapReason reason = gap ? reasonFor(input, first) : GapReason::dropout;
  expireCauses(input);
  nextFrame_ = input.deviceFrame + input.frames;

  if (gap) {
    // What the converter held of the input before the gap belongs before it.
    const auto tail = std::min<std::size_t>(
        static_cast<std::size_t>(std::max(0.0, std::round(heldBefore))), samples.size());
    writeSamples(samples.first(tail));
    samples = samples.subspan(tail);
    // The rest comes from the new input, whose first frame belongs at `heard`.
    const double rest = heard - static_cast<double>(written_);
    const auto silence = static_cast<std::uint64_t>(std::max(0.0, std::round(rest)));
    writeGap(silence, reason);
    drift_ = rest - static_cast<double>(silence);
    stepPieces_ = 0;
    settling_ = reason == GapReason::serverRestart || reason == GapReason::deviceChange ||
                reason == GapReason::noDevice;
    settleReason_ = reason;
    settledFrom_ = written_;
  } else if (distance <= (first ? -0.5 : -kGapSamples)) {
    // Input from before what was written (or from before t0): what overlaps is cut.
    const auto cut =
        std::min<std::size_t>(static_cast<std::size_t>(std::llround(-distance)), samples.size());
    samples = samples.subspan(cut);
    drift_ = distance + static_cast<double>(cut);
    stepPieces_ = 0;
    if (!first && cut > 0)
      Log::info(source_ + " timeline: " + std::to_string(cut) + " samples at " +
                std::to_string(written_) + " came again; cut");
  } else {
    drift_ += (distance - drift_) * kDriftSmoothing;
    // A distance of some milliseconds that several pieces in a row agree on is a step (a
    // stamp that came late before a gap made it too long), not drift: it is taken up at once,
    // in one place, rather than a sample a piece for a second or more.
    int side = 0;
    if (distance > kStepSamples)
      side = 1;
    else if (distance < -kStepSamples)
      side = -1;
    if (side == 0)
      stepPieces_ = 0;
    else
      stepPieces_ = side == stepSide_ ? stepPieces_ + 1 : 1;
    stepSide_ = side;
    if (stepPieces_ >= kStepPieces) {
      const auto step = static_cast<std::size_t>(std::llround(std::fabs(distance)));
      if (side > 0) {
        writeSilence(std::min<std::uint64_t>(step, kMaxStepSilence));
      } else {
        samples = samples.subspan(std::min(step, samples.size()));
      }
      drift_ = 0;
      stepPieces_ = 0;
      stepSide_ = 0;
      Log::info(source_ + " timeline: a step of " + std::to_string(step) + " samples at " +
                std::to_string(written_) + (side > 0 ? " filled" : " cut"));
    }
  }
  if (first) startedAt_ = written_;
  writeDevice();
  if (samples.empty()) return;
  if (drift_ > kSlipSamples) {
    writeSamples(samples.first(1));  // behind the clock: one sample said twice
    drift_ -= 1.0;
  } else if (drift_ < -kSlipSamples) {
    samples = samples.subspan(1);  // ahead of it: one sample left out
    drift_ += 1.0;
  }
  writeSamples(samples);
}

void SourceTimeline::writeTail(std::span<const std::int16_t> samples) {
  waitUntilOpen();
  placeWaiting(nullptr);
  held_ -= static_cast<double>(samples.size());
  writeSamples(samples);
}

void SourceTimeline::writeGap(std::uint64_t samples, GapReason reason) {
  if (samples == 0) return;
  FrameWriter::writeControl(Value::Object{
      {"type", Value("gap")},
      {"source", Value(source_)},
      {"at", Value(static_cast<std::int64_t>(written_))},
      {"samples", Value(static_cast<std::int64_t>(samples))},
      {"reason", Value(std::string(gapReasonName(reason)))},
  });
  writeSilence(samples);
}

void SourceTimeline::writeSilence(std::uint64_t samples) {
  // From a fixed block: a gap costs no memory, however long.
  static constexpr std::array<std::int16_t, 1600> kSilence{};
  while (samples > 0) {
    const std::size_t n = std::min<std::uint64_t>(samples, kSilence.size());
    writeSamples(std::span(kSilence).first(n));
    samples -= n;
  }
}

void SourceTimeline::writeDevice() {
  if (pendingDevice_.empty()) return;
  if (pendingDevice_ != saidDevice_) {
    FrameWriter::writeControl(Value::Object{
        {"type", Value("device")},
        {"source", Value(source_)},
        {"at", Value(static_cast<std::int64_t>(written_))},
        {"name", Value(pendingDevice_)},
    });
    saidDevice_ = pendingDevice_;
  }
  pendingDevice_.clear();
}

void SourceTimeline::writeSamples(std::span<const std::int16_t> samples) {
  if (samples.empty()) return;
  FrameWriter::write(tag_, std::span(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                     samples.size() * sizeof(std::int16_t)));
  written_ += samples.size();
}

}  // namespace harkwell
