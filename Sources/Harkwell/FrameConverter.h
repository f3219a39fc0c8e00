// SPDX-License-Identifier: MIT
// The step both capture paths end with: convert what the input gives to 16-bit 16000 Hz mono
// and write what comes out as one frame of the path's tag.
//
// The output buffer is kept from one call to the next (and grows only for a larger capacity),
// so after the first buffers a path converts and writes without allocating. One caller at a
// time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "HarkwellCore/Frame.h"
#include "Platform/avfaudio/AVFAudio.h"
#include "Timeline.h"

namespace harkwell {

// Output frames for `frames` input frames: target rate / input rate * frames + 1024 (slack),
// in double precision, cut toward zero. None when that is no frame count at all, as with an
// input rate of 0.
std::optional<std::uint32_t> outputCapacity(double targetRate, double inputRate,
                                            std::uint32_t frames);

class FrameConverter {
 public:
  // `logLabel` prefixes a conversion error on standard error ("tap convert", "mic convert").
  // With the timeline on (timeline::enabled()), output goes through a SourceTimeline named
  // `source`, in place; otherwise it is written as it comes.
  FrameConverter(FrameTag tag, const platform::AVAudioFormat& targetFormat,
                 std::string_view logLabel, std::string_view source);

  // Converts into at most `capacity` frames, pulling input from `inputBlock`, and writes them
  // when there are any. The converter's status; error also when no output buffer could be
  // made, the converter reported an error (logged) or the output holds no 16-bit samples.
  // `stamp` says when the input was heard (for the timeline); none for what a converter
  // still holds.
  platform::AVAudioConverterOutputStatus convertAndWrite(
      platform::AVAudioConverter& converter, std::uint32_t capacity,
      platform::AVAudioConverterInputBlock inputBlock, const InputStamp* stamp = nullptr);

  // The same with `input` given once, then no more data for now.
  platform::AVAudioConverterOutputStatus convertAndWrite(platform::AVAudioConverter& converter,
                                                         std::uint32_t capacity,
                                                         const platform::AVAudioPCMBuffer& input,
                                                         const InputStamp* stamp = nullptr);

  // The source's timeline; none without the option.
  SourceTimeline* timeline() const { return timeline_.get(); }

  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;

 private:
  platform::AVAudioPCMBuffer* outputWithCapacity(std::uint32_t capacity);

  const FrameTag tag_;
  const platform::AVAudioFormat targetFormat_;
  const std::string_view logLabel_;
  std::unique_ptr<platform::AVAudioPCMBuffer> output_;
  const std::unique_ptr<SourceTimeline> timeline_;
};

}  // namespace harkwell
