// SPDX-License-Identifier: MIT
// The output room both paths give the converter for a buffer of input.
#include <gtest/gtest.h>

#include <limits>

#include "Harkwell/FrameConverter.h"

namespace harkwell {
namespace {

TEST(OutputCapacityTest, ResampledLengthPlusSlackOrNone) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double inputRate;
    std::uint32_t frames;
    std::optional<std::uint32_t> capacity;
  } kCases[] = {
      {48000.0, 512, 1194},   // 1194.67, cut toward zero
      {48000.0, 4800, 2624},  // a 100 ms microphone buffer
      {44100.0, 4410, 2624},     {16000.0, 0, 1024},       {0.0, 512, std::nullopt},
      {-48000.0, 512, 853},  // 1024 - 170.67 still counts frames
      {-1.0, 512, std::nullopt}, {nan, 512, std::nullopt}, {1e-6, 4'000'000'000u, std::nullopt},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(outputCapacity(16000.0, c.inputRate, c.frames), c.capacity)
        << c.inputRate << " Hz, " << c.frames << " frames";
}

}  // namespace
}  // namespace harkwell
