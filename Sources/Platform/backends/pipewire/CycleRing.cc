// SPDX-License-Identifier: MIT
#include "Platform/backends/pipewire/CycleRing.h"

#include <cstdio>

namespace platform::pw {

// Storage is zero-filled, and the sample limit starts at the full capacity until setSampleLimit()
// lowers it.
CycleRing::CycleRing(std::uint32_t sampleCapacity, std::uint32_t cycleCapacity)
    : sampleCapacity_(sampleCapacity),
      sampleLimit_(sampleCapacity),
      cycleCapacity_(cycleCapacity),
      samples_(new float[sampleCapacity]()),
      slots_(new Slot[cycleCapacity]()) {}

float* CycleRing::reserve(std::uint32_t samples) {
  if (samples == 0 || samples > sampleCapacity_) return nullptr;
  const std::uint64_t cycles = publishedCycles_.load(std::memory_order_relaxed);
  // The cycle count is checked first: with every slot in use the cycle is refused even when its
  // samples would fit.
  if (cycles - releasedCycles_.load(std::memory_order_acquire) >= cycleCapacity_) return nullptr;
  // A cycle is contiguous: when it would wrap, it starts at the beginning of the storage and
  // the tail stays unused.
  std::uint64_t start = writeSample_;
  const std::uint64_t offset = start % sampleCapacity_;
  // Example: capacity 1000, write position 950, 100 samples: 950 + 100 overflows, so start moves
  // to 1000 (offset 0) and the 50-sample tail is skipped.
  if (offset + samples > sampleCapacity_) start += sampleCapacity_ - offset;
  const std::uint64_t held = start + samples - releasedSample_.load(std::memory_order_acquire);
  // Held counts from the end of the last released cycle, so it includes skipped tails; it must fit
  // both the storage and the current limit.
  if (held > sampleCapacity_ || held > sampleLimit_.load(std::memory_order_relaxed)) return nullptr;
  reservedStart_ = start;
  return samples_.get() + (start % sampleCapacity_);
}

void CycleRing::commit(std::uint32_t frames, std::uint32_t channels, Timing timing) {
  const std::uint64_t cycles = publishedCycles_.load(std::memory_order_relaxed);
  Slot& slot = slots_[cycles % cycleCapacity_];
  // The slot and the handed-over drop counts are written before the release store below, so a
  // consumer that acquires the new count sees the whole slot.
  slot = Slot{reservedStart_, frames, channels, framesSeen_, dropped_, droppedFrames_, timing};
  writeSample_ = reservedStart_ + std::uint64_t{frames} * channels;
  framesSeen_ += frames;
  dropped_ = 0;
  droppedFrames_ = 0;
  publishedCycles_.store(cycles + 1, std::memory_order_release);
}

bool CycleRing::peek(Cycle* out) const {
  const std::uint64_t released = releasedCycles_.load(std::memory_order_relaxed);
  if (publishedCycles_.load(std::memory_order_acquire) == released) return false;
  const Slot& slot = slots_[released % cycleCapacity_];
  *out = Cycle{samples_.get() + (slot.start % sampleCapacity_),
               slot.frames,
               slot.channels,
               slot.firstFrame,
               slot.droppedBefore,
               slot.droppedFrames,
               slot.timing.time,
               slot.timing.rate};
  return true;
}

void CycleRing::release() {
  const std::uint64_t released = releasedCycles_.load(std::memory_order_relaxed);
  const Slot& slot = slots_[released % cycleCapacity_];
  // Cycles are released in order, so the end of this one is the new boundary of the storage the
  // producer may reuse.
  releasedSample_.store(slot.start + std::uint64_t{slot.frames} * slot.channels,
                        std::memory_order_release);
  releasedCycles_.store(released + 1, std::memory_order_release);
}

void CycleRing::setSampleLimit(std::uint32_t samples) {
  // A limit below one cycle's samples makes reserve() refuse every cycle of that size.
  sampleLimit_.store(samples < sampleCapacity_ ? samples : sampleCapacity_,
                     std::memory_order_relaxed);
}

bool CycleRing::empty() const {
  return publishedCycles_.load(std::memory_order_acquire) ==
         releasedCycles_.load(std::memory_order_relaxed);
}

void CycleRing::clear() {
  Cycle c;
  while (peek(&c)) release();
}

std::string droppedText(const CycleRing::Cycle& cycle) {
  // With no rate, no seconds can be derived, so the count stays in the device's own frames.
  if (cycle.rate == 0) return std::to_string(cycle.droppedFrames) + " device frames (";
  const double seconds = static_cast<double>(cycle.droppedFrames) / cycle.rate;
  char text[96];
  // Example: 824319 frames dropped at 48000 Hz give 824319 × 16000 / 48000 = 274773 samples and
  // 17.17 s.
  std::snprintf(text, sizeof text, "%llu samples at 16 kHz (%.2f s",
                static_cast<unsigned long long>(cycle.droppedFrames * 16000 / cycle.rate), seconds);
  return text;
}

}  // namespace platform::pw
