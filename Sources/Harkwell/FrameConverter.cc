// SPDX-License-Identifier: MIT
#include "FrameConverter.h"

#include <cmath>
#include <optional>
#include <span>
#include <string>

#include "HarkwellCore/Protocol.h"

namespace harkwell {

using namespace platform;

// Whether a timeline exists is fixed here, at construction, by timeline::enabled().
FrameConverter::FrameConverter(FrameTag tag, const AVAudioFormat& targetFormat,
                               std::string_view logLabel, std::string_view source)
    : tag_(tag),
      targetFormat_(targetFormat),
      logLabel_(logLabel),
      timeline_(timeline::enabled() ? std::make_unique<SourceTimeline>(tag, source) : nullptr) {}

std::optional<std::uint32_t> outputCapacity(double targetRate, double inputRate,
                                            std::uint32_t frames) {
  // For 441 frames at 44100 Hz: 16000 / 44100 * 441 = 160, plus 1024 = 1184. An input rate of 0
  // gives infinity and a NaN rate gives NaN, both refused, as is anything from 2^32 up.
  const double capacity = targetRate / inputRate * frames + 1024.0;
  if (!std::isfinite(capacity) || capacity < 0.0 || capacity >= 4294967296.0) return std::nullopt;
  return static_cast<std::uint32_t>(capacity);
}

AVAudioPCMBuffer* FrameConverter::outputWithCapacity(std::uint32_t capacity) {
  // The kept buffer is reused when it can take `capacity`; otherwise a new one replaces it, and a
  // null result makes the caller report an error.
  if (output_ == nullptr || !output_->reuseWithCapacity(capacity)) {
    output_ = AVAudioPCMBuffer::make(targetFormat_, capacity);
  }
  return output_.get();
}

AVAudioConverterOutputStatus FrameConverter::convertAndWrite(AVAudioConverter& converter,
                                                             std::uint32_t capacity,
                                                             AVAudioConverterInputBlock inputBlock,
                                                             const InputStamp* stamp) {
  // Input that makes no output is lost: on the timeline, the gap it leaves says why.
  auto lost = [&] {
    // Only stamped input leaves a timeline note, placed one host tick before the input's host
    // time; losses during a flush are not noted.
    if (timeline_ && stamp) timeline_->expect(GapReason::convertError, stamp->hostTime - 1);
    return AVAudioConverterOutputStatus::error;
  };
  AVAudioPCMBuffer* output = outputWithCapacity(capacity);
  if (output == nullptr) return lost();

  std::optional<NSError> error;
  const auto status = converter.convertToBuffer(*output, &error, inputBlock);
  if (error) {
    Log::error(std::string(logLabel_) + ": " + error->localizedDescription());
    return lost();
  }
  if (status == AVAudioConverterOutputStatus::error) return lost();

  const auto channels = output->int16ChannelData();
  if (!channels) return lost();
  const std::uint32_t produced = output->frameLength();
  // With the timeline, all output goes through it: stamped output, even empty, is placed by its
  // stamp, and unstamped output that a converter still held is appended with writeTail().
  if (timeline_) {
    const std::span<const std::int16_t> samples(channels[0], produced);
    if (stamp)
      timeline_->write(samples, *stamp);
    else if (produced > 0)
      timeline_->writeTail(samples);
    return status;
  }
  // Without the timeline nothing is written for empty output; the frame carries the first
  // channel's samples as bytes, two per frame.
  if (produced == 0) return status;
  FrameWriter::write(tag_, std::span(reinterpret_cast<const std::uint8_t*>(channels[0]),
                                     std::size_t{produced} * sizeof(std::int16_t)));
  return status;
}

AVAudioConverterOutputStatus FrameConverter::convertAndWrite(AVAudioConverter& converter,
                                                             std::uint32_t capacity,
                                                             const AVAudioPCMBuffer& input,
                                                             const InputStamp* stamp) {
  // The input is handed over on the first pull only; later pulls say no data now, so the converter
  // returns with what it could make instead of asking again.
  bool consumed = false;
  return convertAndWrite(
      converter, capacity,
      [&](std::uint32_t, AVAudioConverterInputStatus* inputStatus) -> const AVAudioPCMBuffer* {
        if (consumed) {
          *inputStatus = AVAudioConverterInputStatus::noDataNow;
          return nullptr;
        }
        consumed = true;
        *inputStatus = AVAudioConverterInputStatus::haveData;
        return &input;
      },
      stamp);
}

}  // namespace harkwell
