// SPDX-License-Identifier: MIT
// The ring that carries cycles from PipeWire's real-time thread to the consumer.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "Platform/backends/pipewire/CycleRing.h"

namespace platform::pw {
namespace {

// Fills every one of the cycle's `frames` slots with `value` inside the write callback and passes
// `{}` for timing, so tests can tell cycles apart by their sample values alone.
void pushValue(CycleRing& ring, std::uint32_t frames, float value) {
  ring.push(frames, 1, {}, [&](float* out) {
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = value;
  });
}

TEST(CycleRingTest, CyclesComeOutWholeAndInOrder) {
  // The first argument is the sample space and the second the cycle count. Here 1000 samples and 8
  // cycles are enough for two 300-frame cycles.
  CycleRing ring(1000, 8);
  pushValue(ring, 300, 1.0f);
  pushValue(ring, 300, 2.0f);
  CycleRing::Cycle c;
  ASSERT_TRUE(ring.peek(&c));
  EXPECT_EQ(c.frames, 300u);
  EXPECT_EQ(c.samples[0], 1.0f);
  EXPECT_EQ(c.samples[299], 1.0f);
  ring.release();
  ASSERT_TRUE(ring.peek(&c));
  EXPECT_EQ(c.samples[0], 2.0f);
  // The second cycle starts where the first ended. Frames 0 to 299 went first, so it begins at
  // frame 300.
  EXPECT_EQ(c.firstFrame, 300u);
  ring.release();
  EXPECT_FALSE(ring.peek(&c));
  EXPECT_TRUE(ring.empty());
}

TEST(CycleRingTest, EachCycleKeepsWhenAndAtWhatRateItWasHeard) {
  CycleRing ring(1000, 8);
  // Timing is the capture time in nanoseconds and the rate. The next push passes `{}`, which must
  // come out as 0 and 0.
  ring.push(10, 1, {5'000'000'000, 48000}, [](float* out) { std::fill_n(out, 10, 0.0f); });
  pushValue(ring, 10, 1.0f);
  CycleRing::Cycle c;
  ASSERT_TRUE(ring.peek(&c));
  EXPECT_EQ(c.time, 5'000'000'000);
  EXPECT_EQ(c.rate, 48000u);
  ring.release();
  ASSERT_TRUE(ring.peek(&c));
  EXPECT_EQ(c.time, 0) << "a cycle pushed without timing says it is unknown";
  EXPECT_EQ(c.rate, 0u);
}

TEST(CycleRingTest, CycleThatWouldWrapStartsAtTheBeginningUncut) {
  CycleRing ring(1000, 8);
  pushValue(ring, 600, 1.0f);
  CycleRing::Cycle c;
  ASSERT_TRUE(ring.peek(&c));
  ring.release();
  // The first 600 frames used 0 to 599. That leaves 400 at the end, so this cycle goes back to the
  // start whole and is not split across the end.
  pushValue(ring, 600, 2.0f);  // does not fit in the 400 left at the end
  ASSERT_TRUE(ring.peek(&c));
  EXPECT_EQ(c.frames, 600u);
  for (std::uint32_t i = 0; i < 600; ++i) ASSERT_EQ(c.samples[i], 2.0f);
}

TEST(CycleRingTest, FullRingDropsAndTheNextCycleCarriesTheCount) {
  CycleRing ring(1000, 8);
  pushValue(ring, 400, 1.0f);
  pushValue(ring, 400, 2.0f);
  // Two cycles of 400 fill 800 of 1000, leaving 200. A refused push must not call its writer.
  EXPECT_FALSE(ring.push(400, 1, {}, [](float*) { FAIL() << "a dropped cycle is never written"; }));
  EXPECT_FALSE(ring.push(300, 1, {}, [](float*) {}));
  CycleRing::Cycle c;
  ring.peek(&c);
  ring.release();
  ring.peek(&c);
  ring.release();
  pushValue(ring, 100, 3.0f);
  ASSERT_TRUE(ring.peek(&c));
  EXPECT_EQ(c.samples[0], 3.0f);
  // The two refused cycles hold 400 + 300 = 700 frames. `firstFrame` is 400 + 400 + 700 = 1500.
  EXPECT_EQ(c.droppedBefore, 2u);
  EXPECT_EQ(c.droppedFrames, 700u);
  // Positions count the dropped frames, so the stream's time stays true.
  EXPECT_EQ(c.firstFrame, 1500u);
  ring.release();
  // The drop counts go out only with the first cycle after the drops, then reset.
  pushValue(ring, 100, 4.0f);
  ASSERT_TRUE(ring.peek(&c));
  EXPECT_EQ(c.droppedBefore, 0u);
}

TEST(CycleRingTest, CycleCountAndSampleLimitBoundTheBacklog) {
  CycleRing byCycles(100000, 2);
  pushValue(byCycles, 10, 1.0f);
  pushValue(byCycles, 10, 1.0f);
  // With only 2 cycles allowed, the third is refused even though there is plenty of sample space.
  EXPECT_FALSE(byCycles.push(10, 1, {}, [](float*) {}));

  CycleRing bySamples(100000, 64);
  bySamples.setSampleLimit(250);
  pushValue(bySamples, 100, 1.0f);
  pushValue(bySamples, 100, 1.0f);
  EXPECT_FALSE(bySamples.push(100, 1, {}, [](float*) {}));
  // 100 + 100 + 100 = 300 would pass the 250 limit. Two million frames exceed both the limit and
  // the capacity.
  EXPECT_FALSE(bySamples.push(2000000, 1, {}, [](float*) {}));
}

TEST(CycleRingTest, ProducerAndConsumerThreadsSeeEverySampleIntact) {
  CycleRing ring(4096, 16);
  constexpr std::uint32_t kCycles = 20000;
  std::thread producer([&] {
    for (std::uint32_t n = 0; n < kCycles;) {
      // Lengths run from 1 to 300. For example, n = 50 gives 1 + 350 % 300 = 51. On a refused
      // push, `n` stays the same, so the consumer sees an unbroken sequence.
      const std::uint32_t frames = 1 + (n * 7) % 300;
      if (ring.push(frames, 1, {}, [&](float* out) {
            for (std::uint32_t i = 0; i < frames; ++i) out[i] = static_cast<float>(n);
          }))
        ++n;
      else
        std::this_thread::yield();
    }
  });
  std::uint32_t seen = 0;
  while (seen < kCycles) {
    CycleRing::Cycle c;
    if (!ring.peek(&c)) {
      std::this_thread::yield();
      continue;
    }
    ASSERT_EQ(c.frames, 1 + (seen * 7) % 300);
    for (std::uint32_t i = 0; i < c.frames; ++i) ASSERT_EQ(c.samples[i], static_cast<float>(seen));
    // The cycle is given back only after its length and every sample are checked.
    ring.release();
    ++seen;
  }
  producer.join();
}

}  // namespace
}  // namespace platform::pw
