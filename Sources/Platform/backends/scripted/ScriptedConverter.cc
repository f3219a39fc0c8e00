// SPDX-License-Identifier: MIT
// A converter that does what the test scripted and records what it was given.
#include <algorithm>

#include "ScriptedState.h"

namespace platform::scripted {

namespace {

// Gives the text of an input status for recorded calls; "?" is returned for a value outside the
// three enumerators, since the switch has no default.
const char* inputStatusText(AVAudioConverterInputStatus status) {
  switch (status) {
    case AVAudioConverterInputStatus::haveData:
      return "haveData";
    case AVAudioConverterInputStatus::noDataNow:
      return "noDataNow";
    case AVAudioConverterInputStatus::endOfStream:
      return "endOfStream";
  }
  return "?";
}

// Keeps its own copy of the script it was built with, so later changes to the backend's scripts
// don't alter a converter already made; the shared state is used only to record calls.
class ScriptedConverter final : public AVAudioConverter {
 public:
  ScriptedConverter(std::shared_ptr<ScriptedBackend::State> state, const AVAudioFormat& from,
                    const AVAudioFormat& to, ConverterScript script)
      : state_(std::move(state)), from_(from), to_(to), script_(std::move(script)) {}

  const AVAudioFormat& inputFormat() const override { return from_; }
  const AVAudioFormat& outputFormat() const override { return to_; }

  // Asks for input twice (as a resampler that wants more would) and records both answers.
  AVAudioConverterOutputStatus convertToBuffer(AVAudioPCMBuffer& outputBuffer,
                                               std::optional<NSError>* outError,
                                               AVAudioConverterInputBlock inputBlock) override {
    // Both statuses start as endOfStream, so an input block that never sets its status is read as
    // the end of the stream.
    auto first = AVAudioConverterInputStatus::endOfStream;
    const AVAudioPCMBuffer* input = inputBlock(outputBuffer.frameCapacity(), &first);
    auto second = AVAudioConverterInputStatus::endOfStream;
    const AVAudioPCMBuffer* again = inputBlock(outputBuffer.frameCapacity(), &second);

    // For example, capacity 160, a first answer of haveData with 320 frames and a second of
    // noDataNow record "capacity=160, input=haveData 320 frames, again=noDataNow".
    std::string args = "capacity=";
    args += std::to_string(outputBuffer.frameCapacity());
    args += ", input=";
    args += inputStatusText(first);
    if (input != nullptr) {
      args += ' ';
      args += std::to_string(input->frameLength());
      args += " frames";
    }
    args += ", again=";
    args += inputStatusText(second);
    if (again != nullptr) args += " with a buffer";
    state_->record("AVAudioConverter.convertToBuffer", std::move(args));

    // The call is recorded before the script is applied, so every kind, the error ones included,
    // leaves exactly one entry.
    switch (script_.kind) {
      case ConverterScript::Kind::errorWithNSError:
        // The error is copied only when the caller passed a slot.
        if (outError) *outError = script_.error;
        outputBuffer.setFrameLength(0);
        return AVAudioConverterOutputStatus::error;
      case ConverterScript::Kind::errorWithoutNSError:
        outputBuffer.setFrameLength(0);
        return AVAudioConverterOutputStatus::error;
      case ConverterScript::Kind::zeroFrames:
        outputBuffer.setFrameLength(0);
        return AVAudioConverterOutputStatus::haveData;
      default: {
        // At the end of the stream with nothing given, it holds nothing to give.
        if (input == nullptr && first == AVAudioConverterInputStatus::endOfStream) {
          outputBuffer.setFrameLength(0);
          return AVAudioConverterOutputStatus::endOfStream;
        }
        // Output is capped at the buffer's capacity: a script of 480 frames into a 160-frame
        // buffer writes 160. Only the first channel is filled, and with no int16 data the frame
        // length is still set.
        const std::uint32_t frames = std::min(script_.frames, outputBuffer.frameCapacity());
        if (auto channels = outputBuffer.int16ChannelData())
          std::fill_n(channels[0], frames, script_.value);
        outputBuffer.setFrameLength(frames);
        return AVAudioConverterOutputStatus::haveData;
      }
    }
  }

 private:
  std::shared_ptr<ScriptedBackend::State> state_;
  AVAudioFormat from_;
  AVAudioFormat to_;
  ConverterScript script_;
};

}  // namespace

// Builds a scripted converter that records its calls through the given shared state.
std::shared_ptr<AVAudioConverter> makeScriptedConverter(
    std::shared_ptr<ScriptedBackend::State> state, const AVAudioFormat& from,
    const AVAudioFormat& to, ConverterScript script) {
  return std::make_shared<ScriptedConverter>(std::move(state), from, to, std::move(script));
}

}  // namespace platform::scripted
