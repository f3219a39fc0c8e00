// SPDX-License-Identifier: MIT
// With the timeline on, system audio's cycles still convert, get placed and are written
// without a heap allocation once the first ones are through (the real resampling converter
// runs, each cycle stamped a cycle after the last).
#include <unistd.h>

#include <cmath>

#include "AllocationCounter.h"
#include "CaptureFixture.h"
#include "Harkwell/CoreAudioTap.h"
#include "Harkwell/Timeline.h"

namespace harkwell {
namespace {

using namespace platform;
using test::CaptureTest;
using test::FdCapture;

constexpr std::uint32_t kFrames = 1024;
constexpr int kWarmUpCycles = 20;
constexpr int kCountedCycles = 200;

class TimelineAllocationTest : public CaptureTest {};

TEST_F(TimelineAllocationTest, PlacedCyclesAllocateNothingAfterTheFirstOnes) {
  const std::int64_t origin = DispatchTime::now().nanoseconds;
  timeline::enable(origin);
  timeline::open();
  backend.setDefaultConverter({scripted::ConverterScript::Kind::resampling, 0, 0, {}});
  backend.setTapFormat(
      AVAudioFormat(AVAudioCommonFormat::pcmFormatFloat32, 48000.0, 1, true).streamDescription());
  test::InterleavedAudio audio(kFrames, 1);
  for (std::uint32_t i = 0; i < kFrames; ++i)
    audio.samples[i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * 440.0 * i / 48000.0));
  FdCapture log(STDERR_FILENO);
  auto tap = CoreAudioTap::make();
  tap->start();
  FdCapture out(STDOUT_FILENO);
  auto cycle = [&](int n) {
    const double frame = double{kFrames} * n;
    return backend.runIOCycle(
        audio.list, AudioTimeStamp{frame, static_cast<std::uint64_t>(
                                              origin + std::llround(frame / 48000.0 * 1e9))});
  };
  for (int n = 0; n < kWarmUpCycles; ++n) cycle(n);

  test::startCountingAllocations();
  std::size_t ran = 0;
  for (int n = kWarmUpCycles; n < kWarmUpCycles + kCountedCycles; ++n) ran += cycle(n);
  const std::size_t allocations = test::stopCountingAllocations();

  const auto frames = test::splitFrames(out.finish());
  tap->stop();
  log.finish();
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(ran, static_cast<std::size_t>(kCountedCycles));
  std::size_t controls = 0;
  for (const auto& f : frames) controls += f.tag == FrameTag::control ? 1 : 0;
  EXPECT_EQ(controls, 1u) << "the device message only: no gap in an unbroken stream";
}

}  // namespace
}  // namespace harkwell
